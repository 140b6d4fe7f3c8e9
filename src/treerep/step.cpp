#include "treerep/step.hpp"

#include <optional>

#include "core/random_source.hpp"
#include "treerep/attachment.hpp"
#include "treerep/parallel_partition.hpp"
#include "treerep/partition.hpp"
#include "treerep/placement.hpp"

namespace kelvaran {
namespace {

// Benchmark builds can force the sequential partition to measure what the workers gain.
#ifdef KELVARAN_SEQUENTIAL_PARTITION
constexpr bool use_parallel_partition = false;
#else
constexpr bool use_parallel_partition = true;
#endif

// A step whose placement and partition are done, with the zones still to handle.
struct StepFrame {
  ZoneSet zones;
  Triple triple;
  std::int32_t hub;
  int next_action;
};

// The recursion phase's seven actions in their order: zones 0, 1, 3, 5 first kind, then the
// attachments of zones 2, 4, 6.
constexpr int action_count = 7;
constexpr std::size_t action_zone[action_count] = {0, 1, 3, 5, 2, 4, 6};

std::optional<StepFrame> begin_step(Graph& tree, CondensedMatrix& W,
                                    const std::vector<std::int32_t>& points, SteinerPool& pool,
                                    Triple t) {
  StepFrame frame{{}, t, 0, 0};
  bool merged = false;
  if (!place_steiner(tree, W, pool, t.x, t.y, t.z, frame.hub, merged)) return std::nullopt;
  if (!use_parallel_partition || points.size() < parallel_partition_threshold) {
    partition_zones(tree, W, points, pool, frame.zones, t.x, t.y, t.z, frame.hub, merged);
  } else {
    partition_zones_parallel(tree, W, points, pool, frame.zones, t.x, t.y, t.z, frame.hub, merged);
  }
  return frame;
}

// A first-kind zone with vertex s: one point is linked to s; more are shuffled, and the last
// two become y and z of a new step at s.
std::optional<Triple> recurse_first_kind(Graph& tree, std::vector<std::int32_t>& zone,
                                         std::int32_t s) {
  if (zone.empty()) return std::nullopt;
  if (zone.size() == 1) {
    const std::int32_t w = zone.back();
    zone.pop_back();
    tree.add_directed_edge(w, s);
    tree.add_directed_edge(s, w);
    return std::nullopt;
  }
  shuffle_ids(shared_rng(), zone.data(), zone.data() + zone.size());
  const std::int32_t a = zone.back();
  zone.pop_back();
  const std::int32_t b = zone.back();
  zone.pop_back();
  return Triple{s, a, b};
}

std::optional<Triple> next_triple(Graph& tree, const CondensedMatrix& W, StepFrame& frame,
                                  int action) {
  auto& zone = frame.zones[action_zone[action]];
  const Triple& t = frame.triple;
  switch (action) {
    case 0:
      return recurse_first_kind(tree, zone, frame.hub);
    case 1:
      return recurse_first_kind(tree, zone, t.z);
    case 2:
      return recurse_first_kind(tree, zone, t.x);
    case 3:
      return recurse_first_kind(tree, zone, t.y);
    case 4:
      return attach_second_kind(tree, W, zone, t.z, frame.hub);
    case 5:
      return attach_second_kind(tree, W, zone, t.x, frame.hub);
    default:
      return attach_second_kind(tree, W, zone, t.y, frame.hub);
  }
}

}  // namespace

void treerep_step(Graph& tree, CondensedMatrix& W, const std::vector<std::int32_t>& points,
                  SteinerPool& pool, std::int32_t x, std::int32_t y, std::int32_t z) {
  std::vector<StepFrame> pending;
  if (auto first = begin_step(tree, W, points, pool, Triple{x, y, z})) {
    pending.push_back(std::move(*first));
  }
  while (!pending.empty()) {
    StepFrame& frame = pending.back();
    if (frame.next_action == action_count) {
      pending.pop_back();
      continue;
    }
    const int action = frame.next_action++;
    const std::optional<Triple> triple = next_triple(tree, W, frame, action);
    if (!triple) continue;
    auto& zone = frame.zones[action_zone[action]];
    std::optional<StepFrame> child = begin_step(tree, W, zone, pool, *triple);
    // The child has partitioned the zone's points into its own zones; the list is spent.
    std::vector<std::int32_t>().swap(zone);
    if (child) pending.push_back(std::move(*child));  // invalidates `frame`
  }
}

}  // namespace kelvaran
