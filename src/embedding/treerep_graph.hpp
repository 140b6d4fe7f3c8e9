#pragma once

#include "core/graph.hpp"
#include "core/interrupt_check.hpp"
#include "treerep/treerep.hpp"

namespace kelvaran {

// run_treerep on the unit-length shortest-path metric of G. A graph too large for the working
// matrix fails with "vector too long" before its metric is computed.
EdgeWeightMap treerep_graph(const Graph& G, double tol, const InterruptCheck& interrupted = {});

}  // namespace kelvaran
