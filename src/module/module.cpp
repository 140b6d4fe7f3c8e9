#include <pybind11/pybind11.h>

#include "module/registrations.hpp"

// The class comes first so that the functions' signatures render it by its Python name.
PYBIND11_MODULE(__kelvaran_embedding, m) {
  kelvaran::register_graph(m);
  kelvaran::register_functions(m);
  m.attr("__version__") = "dev";
}
