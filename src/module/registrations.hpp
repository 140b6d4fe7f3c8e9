#pragma once

#include <pybind11/pybind11.h>

namespace kelvaran {

// Registers the Graph class with its constructor and methods.
void register_graph(pybind11::module_& m);
// Registers the module functions; the Graph class must already be registered.
void register_functions(pybind11::module_& m);

}  // namespace kelvaran
