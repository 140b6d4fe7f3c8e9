#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/distance_source.hpp"
#include "core/interrupt_check.hpp"
#include "treerep/construction.hpp"

namespace kelvaran {

// A zoned run split across processes: the steps above a size run in one place, and every zone
// of at most that many points goes, with what its steps read, to a run of its own elsewhere.
// A zone's steps read the distances between its points, the cells between its points and the
// three vertices of its step's triple, and the cells among those three; they write cells no
// other zone reads. So a run over the zone's points alone, given those cells, makes the same
// tree edits as the whole run makes for that zone.

// The cell W(u, v) of a run.
struct HandedCell {
  std::int32_t u;
  std::int32_t v;
  double value;
};

// A zone's step, in the ids of the whole run of n points: its points in list order, its
// triple and stream key, the cells of its triple with the points and with each other, and the
// points whose coordinates its run needs in its own order: the zone's points, then the points
// of the triple and the points z of its Steiner vertices n + z.
struct HandedZone {
  std::vector<std::int32_t> points;
  Triple triple;
  std::uint64_t key;
  std::vector<HandedCell> cells;
  std::vector<std::int32_t> ids;
};

// A part of a zoned run's tree: the edges it holds with their lengths, and the edges it cut
// that another part holds.
struct ZonePart {
  EdgeList held;
  std::vector<EdgeKey> detached;
};

// The part a worker of a zoned run made, lengths read from its working distances.
template <class Worker>
ZonePart zone_part(const Worker& worker) {
  ZonePart part;
  part.held = tree_edges(worker.tree, worker.W);
  part.detached = worker.detached;
  return part;
}

// The steps of `tasks` and every step they lead to, as run_zoned runs them from its first step:
// on `threads` workers (below 1: one per hardware thread) over W's working distances of n
// points, which they write. Returns each worker's part, lengths read at the end; the tree the
// parts stitch to depends on neither `threads` nor the order of `tasks`. Errors and
// interruptions as for run_zoned.
template <class Cells>
std::vector<ZonePart> run_zone_tasks(Cells& W, std::int32_t n, double tol,
                                     std::vector<ZoneTask> tasks, int threads, Partition partition,
                                     const InterruptCheck& interrupted = {});
extern template std::vector<ZonePart> run_zone_tasks(DenseCells&, std::int32_t, double,
                                                     std::vector<ZoneTask>, int, Partition,
                                                     const InterruptCheck&);
extern template std::vector<ZonePart> run_zone_tasks(OnDemandCells&, std::int32_t, double,
                                                     std::vector<ZoneTask>, int, Partition,
                                                     const InterruptCheck&);

// The tree the parts add up to: an edge is in it when more parts hold it than cut it, with the
// length of the last part that holds it; the Steiner ids left are renumbered n, n+1, ... in
// ascending order, as run_zoned does. Parts of one run give the same tree in any grouping.
// Each part's held edges must be strictly ascending. Ranges of edges are stitched on `threads`
// threads (as run_blocks counts them); the tree does not depend on it.
EdgeList stitch_zones(std::int32_t n, const std::vector<ZonePart>& parts, int threads = 1);

// Puts held edges (u, v), u < v, given in any order into the order stitch_zones needs; of an
// edge given more than once the first stays.
void order_held_edges(EdgeList& held);

// The split: the seeded zoned run over `source` (as run_on_demand runs it for `seed`) with
// every zone of at most `zone_points` points handed off instead of run. Returns the part of
// the steps run here, how many there were, and the handed zones in the order they were handed.
// `threads` as for run_on_demand; the split does not depend on it.
struct SplitRun {
  ZonePart top;
  std::size_t top_steps = 0;
  std::vector<HandedZone> zones;
};
SplitRun split_zoned(DistanceSource& source, double tol, std::uint32_t seed,
                     std::size_t zone_points, int threads = 1,
                     const InterruptCheck& interrupted = {});

// The parts the steps of handed zones make, run together over `local`, whose rows are the
// points `ids` names in that order: every point the zones list and every point their vertices
// name. `cells` holds the cells the zones read, those of each zone's triple with its points and
// with each other (the zones' own ids and cells are not read). On `threads` workers (below 1:
// one per hardware thread), one part each, in the ids of the whole run of n points; the tree
// does not depend on `threads`. Throws std::invalid_argument when `local` does not match
// `ids` or `ids` misses a vertex a zone or a cell names.
std::vector<ZonePart> run_handed_zones(DistanceSource& local, std::int32_t n,
                                       const std::vector<std::int32_t>& ids,
                                       const std::vector<HandedCell>& cells,
                                       const std::vector<HandedZone>& zones, double tol,
                                       int threads = 1, const InterruptCheck& interrupted = {});

// The part one handed zone's steps make, on one thread over `local`, whose rows are the points
// zone.ids names; as run_handed_zones.
ZonePart run_handed_zone(DistanceSource& local, std::int32_t n, const HandedZone& zone, double tol,
                         const InterruptCheck& interrupted = {});

}  // namespace kelvaran
