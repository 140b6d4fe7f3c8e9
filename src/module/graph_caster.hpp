#pragma once

#include <pybind11/pybind11.h>

#include "core/graph.hpp"

// Graph.__new__(Graph) makes an instance whose __init__ never ran. The binding library would
// hand such an instance's storage to native code unconstructed; this caster refuses it, so the
// call fails with the usual TypeError. Every file that converts a Graph includes this header.
namespace pybind11::detail {

template <>
class type_caster<kelvaran::Graph> : public type_caster_base<kelvaran::Graph> {
 public:
  bool load(handle src, bool convert) {
    if (isinstance<kelvaran::Graph>(src)) {
      auto* inst = reinterpret_cast<instance*>(src.ptr());
      const value_and_holder held =
          inst->get_value_and_holder(get_type_info(typeid(kelvaran::Graph)), false);
      if (!held || !held.holder_constructed()) return false;
    }
    return type_caster_base<kelvaran::Graph>::load(src, convert);
  }
};

}  // namespace pybind11::detail
