/*
 * Defines the native module `_core`: the interpreter lock's gate is registered first, then each
 * group of bindings in turn.
 */
#include <pybind11/pybind11.h>

#include "module/core_registrations.hpp"
#include "module/interpreter_lock.hpp"

PYBIND11_MODULE(_core, m) {
  kelvaran::register_lock_gate();
  kelvaran::register_construction(m);
  kelvaran::register_hyperbolic(m);
  kelvaran::register_fit(m);
  kelvaran::register_spanning(m);
  kelvaran::register_ranking(m);
  kelvaran::register_nj(m);
}
