#pragma once

#include <pybind11/pybind11.h>

namespace kelvaran {

// Registrations of the package's native module kelvaran._core, one per concept.
void register_construction(pybind11::module_& m);
void register_hyperbolic(pybind11::module_& m);
void register_fit(pybind11::module_& m);
void register_spanning(pybind11::module_& m);
void register_ranking(pybind11::module_& m);
void register_nj(pybind11::module_& m);

}  // namespace kelvaran
