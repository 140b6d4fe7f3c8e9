#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/condensed_matrix.hpp"
#include "core/graph.hpp"
#include "core/interrupt_check.hpp"
#include "core/random_source.hpp"
#include "parallel/job_board.hpp"
#include "parallel/worker_threads.hpp"
#include "treerep/cells_view.hpp"
#include "treerep/dense_cells.hpp"
#include "treerep/on_demand_cells.hpp"
#include "treerep/tree_graph.hpp"
#include "treerep/zone_set.hpp"

namespace kelvaran {

// Tree edges (u, v), u < v, in ascending order, with their lengths.
using EdgeWeightMap = std::map<std::pair<std::int32_t, std::int32_t>, double>;

// An edge (u, v), u < v.
using EdgeKey = std::pair<std::int32_t, std::int32_t>;

// Tree edges (u, v), u < v, strictly ascending, with their lengths: the tree of a zoned run,
// whose millions of edges a map would allocate and free one by one.
using EdgeList = std::vector<std::pair<EdgeKey, double>>;

// A working distance as an edge's length: negative ones as 0.0.
inline double edge_length(double cell) { return cell < 0.0 ? 0.0 : cell; }

// The edges of a construction's tree, each once from its smaller end, lengths read from its
// working distances.
template <class Cells>
EdgeList tree_edges(const TreeGraph& tree, const Cells& W) {
  EdgeList edges;
  tree.for_each_vertex([&](std::int32_t k, const NeighbourList& neighbours) {
    for (const std::int32_t l : neighbours) {
      if (l > k) edges.emplace_back(std::make_pair(k, l), edge_length(W.get(k, l)));
    }
  });
  return edges;
}

// Lists of at least this many points are partitioned by four worker threads.
constexpr std::size_t parallel_partition_threshold = 32;

// How a run partitions point lists; every choice gives the same trees. The module's four
// workers start for every list of parallel_partition_threshold points or more. Starting four
// threads costs about as much as classifying a few thousand points, so a run alone does better
// to start them for lists of long_list_threshold points or more only, and runs side by side
// better with one thread each.
enum class Partition { four_workers, four_workers_on_long_lists, one_thread };
constexpr std::size_t long_list_threshold = 8192;
// Shared on-demand cells partition a long list on one worker per this many points, up to
// the construction's partition_workers.
constexpr std::size_t points_per_worker = 2048;

// One run of the TreeRep construction over n points: its working distances `W` (the input
// distances with room for the n Steiner vertices), the tree it grows, the pool of free Steiner
// ids, the random engine it draws from, the tolerance and the point count.
//
// `Cells` holds the working distances of 2n vertices: points 0..n-1, Steiner ids n..2n-1. It
// offers get(i, j) (0.0 on the diagonal), set(i, j, v) and current(i, j) (one shared scratch
// cell on the diagonal), inherit_cells(w, r, n) (cell (w, j) takes the current (r, j) for
// every Steiner j), N(), and `concurrent_writes`: whether workers may write disjoint cells at
// once. Unwritten cells read as the input distance between two points, else 0.0. Every Cells
// type returns the same values for the same operations, so the trees depend on the input
// distances alone: DenseCells stores every cell, OnDemandCells computes distances when
// they are read and stores what is written.
//
// The engine is borrowed: the shared one, or one the caller owns for this run. Results depend
// on (distances, tolerance, engine state) alone. A run is used by one thread at a time;
// separate runs share nothing and may go on at once, on different engines.
template <class Cells>
class BasicConstruction {
 public:
  BasicConstruction(Cells cells, std::int32_t n, double tol, RandomEngine& rng,
                    Partition partition = Partition::four_workers, InterruptCheck interrupted = {});
  // A worker of a zoned run (see run_zoned): it draws from no engine but from each step's own
  // stream, gives each step the hub id n + (the step's z, a point no other step starts from),
  // returns no id to the pool, and keeps the tree edits of the zones it ran in `tree` and
  // `detached`, so that workers may run zones of one run at once, in any order.
  BasicConstruction(Cells cells, std::int32_t n, double tol, Partition partition,
                    InterruptCheck interrupted);

  // Shuffles the points, grows the tree from the last three, and returns its edges with the
  // working distances as lengths (negative ones as 0.0). Runs once; fewer than three points
  // give their single edge or nothing, drawing nothing.
  EdgeWeightMap run();

  // One step and, depth first, every step it leads to, with pending steps on an explicit
  // stack: places the hub, partitions `points` around it, then handles zones 0, 1, 3, 5
  // (recursion) and 2, 4, 6 (attachment). Does nothing when the pool is empty.
  void treerep_step(const std::vector<std::int32_t>& points, const Triple& t);

  // Placement: pops a Steiner id as the hub, links it to x, y and z, stores its distance to
  // each side in turn and merges it into the first side within tol of zero. Empty pool: no hub.
  std::optional<Hub> place_steiner(const Triple& t);

  // Sorts `points` into `zones` around the hub, storing each point's distance to it; the first
  // point that coincides with the hub takes its place (while no merge happened). Sequential
  // below the threshold or when Cells forbid concurrent writes, else as partition_zones_parallel;
  // the results are the same.
  void partition(const std::vector<std::int32_t>& points, const Triple& t, Hub& hub,
                 ZoneSet& zones);
  void partition_zones(const std::vector<std::int32_t>& points, const Triple& t, Hub& hub,
                       ZoneSet& zones);
  // The same with four workers on fixed quarters of the list, whatever their timing: each
  // classifies its quarter and records it under the current hub up to its own first hub
  // candidate. After the join, the first candidate in list order takes the hub's place on the
  // calling thread, the rest of its quarter is recorded under the new hub, and later quarters
  // again, the old hub's cells given back their earlier values. The cells different workers
  // write are disjoint. Every started worker is joined before an error leaves; a thread that
  // cannot be started raises std::system_error. Exists only for Cells with concurrent writes.
  template <class C = Cells, class = std::enable_if_t<C::concurrent_writes>>
  void partition_zones_parallel(const std::vector<std::int32_t>& points, const Triple& t, Hub& hub,
                                ZoneSet& zones, const ThreadStarter& start = start_std_thread);

  // Point w takes the hub's place: it inherits the hub's distances to every Steiner id, the
  // hub's cells with x, y and z are zeroed, the hub is retracted into w and its id returns to
  // the pool. The hub becomes w.
  void merge_into_point(const Triple& t, Hub& hub, std::int32_t w);

  // A first-kind zone with vertex s: one point is linked to s; two or more are shuffled and
  // the last two become y and z of the step returned, the rest its points.
  std::optional<Triple> recurse_first_kind(std::vector<std::int32_t>& zone, std::int32_t s);

  // A second-kind zone on the side of vertex a at hub r: its point c nearest to r (the first on
  // ties) leaves the zone, the edge a-r is cut, and the step (a, r, c) returned places a new
  // Steiner vertex there with the rest of the zone as its points. Empty zone: no step.
  std::optional<Triple> attach_second_kind(std::vector<std::int32_t>& zone, std::int32_t a,
                                           std::int32_t r);

  // Zoned runs: the step on `points` from triple `t` whose stream key is `key`, and depth
  // first every step it leads to, each zone's step keyed by child_stream_key(step's key, zone).
  // A zone whose step `hand_off` takes (it returns true, and may move the list) is left to
  // whoever runs it.
  using HandOff =
      std::function<bool(std::vector<std::int32_t>& points, const Triple& t, std::uint64_t key)>;
  void zoned_step(const std::vector<std::int32_t>& points, const Triple& t, std::uint64_t key,
                  const HandOff& hand_off = {});

  std::int32_t n() const { return n_; }
  double tol() const { return tol_; }

  // Workers for a long list on shared on-demand cells; the other Cells types use four.
  std::size_t partition_workers = 4;
  // Zoned runs on shared on-demand cells: the board on which long lists are partitioned by the
  // run's own threads; without one, partition workers start threads of their own.
  JobBoard* board = nullptr;
  Cells W;
  TreeGraph tree;
  SteinerPool pool;
  // Zoned runs: edges this worker cut that it did not hold in `tree` (another worker does).
  std::vector<EdgeKey> detached;

 private:
  // The step on `points` from `t` and every step it leads to, depth first; both kinds of run.
  void run_steps(const std::vector<std::int32_t>& points, const Triple& t, std::uint64_t key,
                 const HandOff& hand_off);

  RandomEngine* rng_;
  double tol_;
  std::int32_t n_;
  Partition partition_;
  InterruptCheck interrupted_;
  // Lowest Steiner id never handed out; ids are first handed out in ascending order.
  std::int32_t next_fresh_;
  bool zoned_ = false;
  // Zoned runs: the key of the step the zone at hand leads to.
  std::uint64_t stream_ = 0;
};

// Compiled once per Cells type, in treerep/construction.cpp.
extern template class BasicConstruction<DenseCells>;
extern template class BasicConstruction<OnDemandCells>;
extern template class BasicConstruction<CellsView<DenseCells>>;
extern template class BasicConstruction<CellsView<OnDemandCells>>;

// Zones of at least this many points are handed to the run's pool of workers.
constexpr std::size_t zone_task_threshold = 256;
// A long list on the board is cut into up to this many parts per thread, so that threads
// that come to help late still find parts.
constexpr std::size_t parts_per_thread = 4;

// A zoned step for a pool of workers: its points in list order, its triple and stream key.
struct ZoneTask {
  std::vector<std::int32_t> points;
  Triple triple;
  std::uint64_t key;
};

// A seeded run whose tree depends on (distances, tol, seed) alone, whatever the number of
// threads and the order in which zones run: every step draws from its own stream, keyed from
// the seed and the step's place in the recursion; every step takes the hub id n + (its z);
// and at the end the Steiner ids left in the tree are renumbered n, n+1, ... in ascending
// order of those ids. `threads` workers (below 1: one per hardware thread) take zones of at
// least zone_task_threshold points from a shared queue; `partition` as for the construction.
// Runs the step on W's working distances of n points, which it writes. `interrupted` is called
// on the calling thread only. An error in any zone stops every worker; all are joined and the
// calling thread's error passes on, else the first another worker raised. A thread that cannot
// be started raises std::system_error.
template <class Cells>
EdgeList run_zoned(Cells& W, std::int32_t n, double tol, std::uint32_t seed, int threads,
                   Partition partition, const InterruptCheck& interrupted = {});
extern template EdgeList run_zoned(DenseCells&, std::int32_t, double, std::uint32_t, int, Partition,
                                   const InterruptCheck&);
extern template EdgeList run_zoned(OnDemandCells&, std::int32_t, double, std::uint32_t, int,
                                   Partition, const InterruptCheck&);

// The construction on a dense working matrix. The input distances (n points, condensed) are
// read in place and must stay alive and unchanged for the run's life; cells the construction
// writes are taken over one by one, so the input itself is never written. Throws
// std::length_error "vector too long" (before allocating) when n exceeds 16,384, the working
// matrix's limit.
class Construction : public BasicConstruction<DenseCells> {
 public:
  Construction(std::int32_t n, const double* distances, double tol, RandomEngine& rng,
               Partition partition = Partition::four_workers, InterruptCheck interrupted = {});
};

// The construction over a distance source (see core/distance_source.hpp): distances are computed
// when first read and only the written cells later steps read are kept, so memory grows with n.
// The source must outlive the run. Partitions run on the calling thread.
class OnDemandConstruction : public BasicConstruction<OnDemandCells> {
 public:
  OnDemandConstruction(DistanceSource& source, double tol, RandomEngine& rng,
                       InterruptCheck interrupted = {});
};

// run_zoned on a dense working matrix over the condensed distances of n points, read in place
// as Construction reads them.
EdgeList construct_seeded(std::int32_t n, const double* distances, double tol, std::uint32_t seed,
                          int threads, Partition partition, const InterruptCheck& interrupted = {});

// A seeded on-demand run: its tree and the cells it stored at the end.
struct OnDemandRun {
  EdgeList edges;
  std::size_t stored_cells;
};

// run_zoned over on-demand cells of `source`, giving construct_seeded's tree for the same
// distances. Threads run side by side only on a source that allows concurrent reads, and only
// then do lists go to partition workers as `partition` says. The limit is memory: running out
// raises std::length_error saying how many points were being embedded.
OnDemandRun run_on_demand(DistanceSource& source, double tol, std::uint32_t seed,
                          const InterruptCheck& interrupted = {}, int threads = 1,
                          Partition partition = Partition::four_workers_on_long_lists);

}  // namespace kelvaran
