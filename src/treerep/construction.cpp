#include "treerep/construction.hpp"

#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>

#include "treerep/attachment.hpp"
#include "treerep/parallel_partition.hpp"
#include "treerep/partition.hpp"
#include "treerep/placement.hpp"

namespace kelvaran {
namespace {

double edge_length(double cell) { return cell < 0.0 ? 0.0 : cell; }

// Vertices of the working matrix; the cell limit is checked before any allocation.
std::int32_t working_size(std::int32_t n) {
  const std::int64_t m = 2 * static_cast<std::int64_t>(n);
  if (m > std::numeric_limits<std::int32_t>::max()) throw std::length_error("vector too long");
  CondensedMatrix::cell_count_for(static_cast<std::int32_t>(m));
  return static_cast<std::int32_t>(m);
}

DenseCells working_matrix(std::int32_t n, const double* distances) {
  if (n < 2) return DenseCells(CondensedMatrix(0));
  // Read in place and taken over cell by cell when written: copying the input would cost as
  // much as the whole construction.
  return DenseCells::backed_by(n, distances, working_size(n));
}

// A step whose placement and partition are done, with its zones still to handle.
struct StepFrame {
  ZoneSet zones;
  Triple triple;
  std::int32_t hub;
  std::size_t next_action;
};

// The recursion's actions in their order: zones 0, 1, 3, 5 first kind, then the attachments of
// zones 2, 4, 6.
constexpr std::size_t action_count = 7;
constexpr Zone action_zone[action_count] = {at_hub,   z_first,  x_first, y_first,
                                            z_second, x_second, y_second};

}  // namespace

template <class Cells>
BasicConstruction<Cells>::BasicConstruction(Cells cells, std::int32_t n, double tol,
                                            RandomEngine& rng, Partition partition,
                                            InterruptCheck interrupted)
    : W(std::move(cells)),
      rng_(rng),
      tol_(tol),
      n_(n),
      partition_(partition),
      interrupted_(std::move(interrupted)),
      next_fresh_(n) {}

Construction::Construction(std::int32_t n, const double* distances, double tol, RandomEngine& rng,
                           Partition partition, InterruptCheck interrupted)
    : BasicConstruction(working_matrix(n, distances), n, tol, rng, partition,
                        std::move(interrupted)) {}

OnDemandConstruction::OnDemandConstruction(DistanceSource& source, double tol, RandomEngine& rng,
                                           InterruptCheck interrupted)
    : BasicConstruction(OnDemandCells(source), source.size(), tol, rng, Partition::one_thread,
                        std::move(interrupted)) {}

template <class Cells>
EdgeWeightMap BasicConstruction<Cells>::run() {
  EdgeWeightMap edges;
  // Fewer than three points: no triple to start from, so no Steiner vertex and no draw.
  if (n_ < 3) {
    if (n_ == 2) edges.emplace(std::make_pair(0, 1), edge_length(W.get(0, 1)));
    return edges;
  }
  std::vector<std::int32_t> points(static_cast<std::size_t>(n_));
  std::iota(points.begin(), points.end(), 0);
  shuffle_ids(rng_, points.data(), points.data() + points.size());
  Triple first{};
  first.x = points.back();
  points.pop_back();
  first.y = points.back();
  points.pop_back();
  first.z = points.back();
  points.pop_back();

  pool.clear();
  pool.reserve(static_cast<std::size_t>(n_));
  for (std::int32_t id = 2 * n_ - 1; id >= n_; --id) pool.push_back(id);
  treerep_step(points, first);

  // Each edge once, from its smaller end; ascending keys make every insertion a hint at the end.
  for (const auto& [k, neighbours] : tree.adjacency) {
    for (const std::int32_t l : neighbours) {
      if (l > k) edges.emplace_hint(edges.end(), std::make_pair(k, l), edge_length(W.get(k, l)));
    }
  }
  return edges;
}

template <class Cells>
void BasicConstruction<Cells>::treerep_step(const std::vector<std::int32_t>& points,
                                            const Triple& t) {
  const auto begin_step = [this](const std::vector<std::int32_t>& list,
                                 const Triple& triple) -> std::optional<StepFrame> {
    if (interrupted_) interrupted_();
    std::optional<Hub> hub = place_steiner(triple);
    if (!hub) return std::nullopt;
    StepFrame frame{{}, triple, 0, 0};
    partition(list, triple, *hub, frame.zones);
    frame.hub = hub->id;
    return frame;
  };

  std::vector<StepFrame> pending;
  if (auto first = begin_step(points, t)) pending.push_back(std::move(*first));
  while (!pending.empty()) {
    StepFrame& frame = pending.back();
    if (frame.next_action == action_count) {
      pending.pop_back();
      continue;
    }
    const std::size_t action = frame.next_action++;
    std::vector<std::int32_t>& zone = frame.zones[action_zone[action]];
    const Triple& own = frame.triple;
    std::optional<Triple> next;
    switch (action_zone[action]) {
      case at_hub:
        next = recurse_first_kind(zone, frame.hub);
        break;
      case z_first:
        next = recurse_first_kind(zone, own.z);
        break;
      case x_first:
        next = recurse_first_kind(zone, own.x);
        break;
      case y_first:
        next = recurse_first_kind(zone, own.y);
        break;
      case z_second:
        next = attach_second_kind(zone, own.z, frame.hub);
        break;
      case x_second:
        next = attach_second_kind(zone, own.x, frame.hub);
        break;
      case y_second:
        next = attach_second_kind(zone, own.y, frame.hub);
        break;
    }
    if (!next) continue;
    std::optional<StepFrame> child = begin_step(zone, *next);
    // The child has partitioned the zone's points into its own zones; the list is spent.
    std::vector<std::int32_t>().swap(zone);
    if (child) pending.push_back(std::move(*child));  // invalidates `frame`
  }
}

template <class Cells>
std::optional<Triple> BasicConstruction<Cells>::recurse_first_kind(std::vector<std::int32_t>& zone,
                                                                   std::int32_t s) {
  if (zone.empty()) return std::nullopt;
  if (zone.size() == 1) {
    const std::int32_t w = zone.back();
    zone.pop_back();
    tree.add_directed_edge(w, s);
    tree.add_directed_edge(s, w);
    return std::nullopt;
  }
  shuffle_ids(rng_, zone.data(), zone.data() + zone.size());
  const std::int32_t a = zone.back();
  zone.pop_back();
  const std::int32_t b = zone.back();
  zone.pop_back();
  return Triple{s, a, b};
}

OnDemandRun run_on_demand(DistanceSource& source, double tol, std::uint32_t seed,
                          InterruptCheck interrupted) {
  try {
    RandomEngine rng(seed);
    OnDemandConstruction c(source, tol, rng, std::move(interrupted));
    EdgeWeightMap edges = c.run();
    return {std::move(edges), c.W.stored_cells()};
  } catch (const std::bad_alloc&) {
    throw std::length_error("out of memory: the construction of " + std::to_string(source.size()) +
                            " points needs more memory than it could get (its memory grows with "
                            "the number of points times the depth of the tree)");
  }
}

// Every definition of the construction is visible here: the one instantiation per Cells type.
template class BasicConstruction<DenseCells>;
template class BasicConstruction<OnDemandCells>;

}  // namespace kelvaran
