#include <pybind11/pybind11.h>

#include "module/registrations.hpp"

// The class comes first so that the functions' signatures render it by its Python name.
PYBIND11_MODULE(__kelvaran_embedding, m) {
  // The signature lines are part of the module's interface, written out in the registrations
  // rather than rendered, so that they do not follow the binding library's typing style.
  pybind11::options options;
  options.disable_function_signatures();
  kelvaran::register_graph(m);
  kelvaran::register_functions(m);
  m.attr("__version__") = "dev";
}
