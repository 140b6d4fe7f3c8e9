#include <pybind11/pybind11.h>

#include "module/core_registrations.hpp"

PYBIND11_MODULE(_core, m) {
  kelvaran::register_construction(m);
  kelvaran::register_hyperbolic(m);
  kelvaran::register_fit(m);
  kelvaran::register_nj(m);
}
