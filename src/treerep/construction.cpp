#include "treerep/construction.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "parallel/block_scheduler.hpp"
#include "treerep/attachment.hpp"
#include "treerep/parallel_partition.hpp"
#include "treerep/partition.hpp"
#include "treerep/placement.hpp"
#include "treerep/zone_split.hpp"

namespace kelvaran {
namespace {

// The tree of fewer than three points: no triple to start from, so no Steiner vertex and no
// draw.
template <class Cells>
EdgeList tree_of_fewer_than_three(Cells& W, std::int32_t n) {
  EdgeList edges;
  if (n == 2) edges.emplace_back(std::make_pair(0, 1), edge_length(W.get(0, 1)));
  return edges;
}

// Fills `points` with 0..n-1 shuffled by `engine` and takes the last three off as the first
// triple.
template <class Engine>
Triple first_triple(std::int32_t n, Engine& engine, std::vector<std::int32_t>& points) {
  points.resize(static_cast<std::size_t>(n));
  std::iota(points.begin(), points.end(), 0);
  shuffle_ids(engine, points.data(), points.data() + points.size());
  Triple first{};
  first.x = points.back();
  points.pop_back();
  first.y = points.back();
  points.pop_back();
  first.z = points.back();
  points.pop_back();
  return first;
}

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
  std::uint64_t key;  // the stream key of zoned runs
};

// The recursion's actions in their order: zones 0, 1, 3, 5 first kind, then the attachments of
// zones 2, 4, 6.
constexpr std::size_t action_count = 7;
constexpr Zone action_zone[action_count] = {at_hub,   z_first,  x_first, y_first,
                                            z_second, x_second, y_second};

// The frame's next action on its zone: the step it leads to, if any.
template <class C>
std::optional<Triple> zone_action(C& c, StepFrame& frame, std::size_t action) {
  std::vector<std::int32_t>& zone = frame.zones[action_zone[action]];
  const Triple& own = frame.triple;
  switch (action_zone[action]) {
    case at_hub:
      return c.recurse_first_kind(zone, frame.hub);
    case z_first:
      return c.recurse_first_kind(zone, own.z);
    case x_first:
      return c.recurse_first_kind(zone, own.x);
    case y_first:
      return c.recurse_first_kind(zone, own.y);
    case z_second:
      return c.attach_second_kind(zone, own.z, frame.hub);
    case x_second:
      return c.attach_second_kind(zone, own.x, frame.hub);
    case y_second:
      return c.attach_second_kind(zone, own.y, frame.hub);
  }
  return std::nullopt;
}

}  // namespace

template <class Cells>
BasicConstruction<Cells>::BasicConstruction(Cells cells, std::int32_t n, double tol,
                                            RandomEngine& rng, Partition partition,
                                            InterruptCheck interrupted)
    : W(std::move(cells)),
      rng_(&rng),
      tol_(tol),
      n_(n),
      partition_(partition),
      interrupted_(std::move(interrupted)),
      next_fresh_(n) {}

template <class Cells>
BasicConstruction<Cells>::BasicConstruction(Cells cells, std::int32_t n, double tol,
                                            Partition partition, InterruptCheck interrupted)
    : W(std::move(cells)),
      rng_(nullptr),
      tol_(tol),
      n_(n),
      partition_(partition),
      interrupted_(std::move(interrupted)),
      next_fresh_(n),
      zoned_(true) {}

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
  if (n_ < 3) {
    const EdgeList few = tree_of_fewer_than_three(W, n_);
    return EdgeWeightMap(few.begin(), few.end());
  }
  std::vector<std::int32_t> points;
  const Triple first = first_triple(n_, *rng_, points);

  pool.clear();
  pool.reserve(static_cast<std::size_t>(n_));
  for (std::int32_t id = 2 * n_ - 1; id >= n_; --id) pool.push_back(id);
  treerep_step(points, first);
  const EdgeList edges = tree_edges(tree, W);
  return EdgeWeightMap(edges.begin(), edges.end());
}

template <class Cells>
void BasicConstruction<Cells>::treerep_step(const std::vector<std::int32_t>& points,
                                            const Triple& t) {
  run_steps(points, t, 0, {});
}

template <class Cells>
void BasicConstruction<Cells>::zoned_step(const std::vector<std::int32_t>& points, const Triple& t,
                                          std::uint64_t key, const HandOff& hand_off) {
  run_steps(points, t, key, hand_off);
}

template <class Cells>
void BasicConstruction<Cells>::run_steps(const std::vector<std::int32_t>& points, const Triple& t,
                                         std::uint64_t key, const HandOff& hand_off) {
  const auto begin_step = [this](const std::vector<std::int32_t>& list, const Triple& triple,
                                 std::uint64_t step_key) -> std::optional<StepFrame> {
    if (interrupted_) interrupted_();
    anchor_reads(W, triple);
    std::optional<Hub> hub = place_steiner(triple);
    if (!hub) return std::nullopt;
    StepFrame frame{{}, triple, 0, 0, step_key};
    partition(list, triple, *hub, frame.zones);
    frame.hub = hub->id;
    return frame;
  };

  std::vector<StepFrame> pending;
  if (auto first = begin_step(points, t, key)) pending.push_back(std::move(*first));
  while (!pending.empty()) {
    StepFrame& frame = pending.back();
    if (frame.next_action == action_count) {
      pending.pop_back();
      continue;
    }
    const std::size_t action = frame.next_action++;
    std::vector<std::int32_t>& zone = frame.zones[action_zone[action]];
    // Only zoned runs draw from the stream; the shared engine's runs ignore it.
    stream_ = child_stream_key(frame.key, action_zone[action]);
    const std::optional<Triple> next = zone_action(*this, frame, action);
    if (!next) continue;
    const std::uint64_t child_key = stream_;
    if (hand_off && hand_off(zone, *next, child_key)) {
      std::vector<std::int32_t>().swap(zone);
      continue;
    }
    std::optional<StepFrame> child = begin_step(zone, *next, child_key);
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
  if (zoned_) {
    StepStream stream{stream_};
    shuffle_ids(stream, zone.data(), zone.data() + zone.size());
  } else {
    shuffle_ids(*rng_, zone.data(), zone.data() + zone.size());
  }
  const std::int32_t a = zone.back();
  zone.pop_back();
  const std::int32_t b = zone.back();
  zone.pop_back();
  return Triple{s, a, b};
}

namespace {

// Thrown into a worker's steps once another worker failed.
struct Stopped {};

// The zone tasks of one run and how the workers stand. A task is taken by one worker; the run
// is over when no task is queued and none is running.
struct ZoneQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ZoneTask> tasks;
  std::size_t running = 0;
  std::atomic<bool> stop{false};
  std::exception_ptr error;

  void fail(std::exception_ptr e) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::move(e);
    stop = true;
    changed.notify_all();
  }
  void halt() {
    const std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    changed.notify_all();
  }
};

}  // namespace

template <class Cells>
std::vector<ZonePart> run_zone_tasks(Cells& W, std::int32_t n, double tol,
                                     std::vector<ZoneTask> tasks, int threads, Partition partition,
                                     const InterruptCheck& interrupted) {
  using Worker = BasicConstruction<CellsView<Cells>>;
  std::size_t listed = 0;
  for (const ZoneTask& task : tasks) listed += task.points.size();
  const std::size_t worker_count = thread_count(threads, listed / zone_task_threshold + 1);
  ZoneQueue queue;
  JobBoard board;
  board.posted = [&queue] {
    const std::lock_guard<std::mutex> lock(queue.mutex);
    queue.changed.notify_all();
  };
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::size_t k = 0; k < worker_count; ++k) {
    // Every step begins here, so a long partition waits for the next step at most. The step
    // anchors its reads after the check, over those of the parts helped.
    InterruptCheck check = [&queue, &interrupted, &board, k] {
      if (queue.stop) throw Stopped{};
      if (k == 0 && interrupted) interrupted();
      if (board.wanted()) board.help();
    };
    workers.push_back(
        std::make_unique<Worker>(CellsView<Cells>{&W}, n, tol, partition, std::move(check)));
    Worker& worker = *workers.back();
    if (worker_count > 1 && std::is_same_v<Cells, OnDemandCells>) {
      worker.board = &board;
      worker.partition_workers = parts_per_thread * worker_count;
    } else {
      worker.partition_workers = std::max<std::size_t>(worker_count, 2);
    }
  }

  if (worker_count == 1) {
    for (ZoneTask& task : tasks) {
      workers[0]->zoned_step(task.points, task.triple, task.key);
      std::vector<std::int32_t>().swap(task.points);
    }
  } else {
    const typename Worker::HandOff hand_off = [&queue](std::vector<std::int32_t>& zone,
                                                       const Triple& t, std::uint64_t key) {
      if (zone.size() < zone_task_threshold) return false;
      const std::lock_guard<std::mutex> lock(queue.mutex);
      queue.tasks.push_back({std::move(zone), t, key});
      queue.changed.notify_one();
      return true;
    };
    // The first tasks go last, as they are taken newest first.
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
      queue.tasks.push_back(std::move(*task));
    }
    const auto work = [&](std::size_t k) {
      try {
        for (;;) {
          ZoneTask task;
          {
            std::unique_lock<std::mutex> lock(queue.mutex);
            while (queue.tasks.empty() && queue.running > 0 && !queue.stop) {
              if (board.wanted()) {
                lock.unlock();
                board.help();
                lock.lock();
              } else if (k == 0 && interrupted) {
                // The calling thread keeps answering interruptions while it waits.
                lock.unlock();
                interrupted();
                lock.lock();
                queue.changed.wait_for(lock, std::chrono::milliseconds(20));
              } else {
                queue.changed.wait(lock);
              }
            }
            if (queue.stop || queue.tasks.empty()) return;
            // The newest task first: the run goes depth first, as one thread does.
            task = std::move(queue.tasks.back());
            queue.tasks.pop_back();
            ++queue.running;
          }
          workers[k]->zoned_step(task.points, task.triple, task.key, hand_off);
          std::vector<std::int32_t>().swap(task.points);
          const std::lock_guard<std::mutex> lock(queue.mutex);
          --queue.running;
          if (queue.tasks.empty() && queue.running == 0) queue.changed.notify_all();
        }
      } catch (const Stopped&) {
      } catch (...) {
        if (k != 0) {
          queue.fail(std::current_exception());
          return;
        }
        // The calling thread's error, or the unwinding of a thread the interpreter ends while
        // it waits for the lock, goes on as it is once the others have stopped.
        queue.halt();
        throw;
      }
    };
    std::vector<std::function<void()>> others;
    for (std::size_t k = 1; k < worker_count; ++k) others.emplace_back([&work, k] { work(k); });
    run_alongside(std::move(others), [&] { work(0); });
    if (queue.error) std::rethrow_exception(queue.error);
  }

  // The lengths are read from shared cells, which take reads at once.
  std::vector<ZonePart> parts(workers.size());
  run_blocks(workers.size(), static_cast<int>(workers.size()),
             [&](std::size_t b, std::size_t) { parts[b] = zone_part(*workers[b]); });
  // A large run's trees are millions of small blocks to free.
  run_blocks(workers.size(), static_cast<int>(workers.size()),
             [&](std::size_t b, std::size_t) { workers[b].reset(); });
  return parts;
}

template <class Cells>
EdgeList run_zoned(Cells& W, std::int32_t n, double tol, std::uint32_t seed, int threads,
                   Partition partition, const InterruptCheck& interrupted) {
  if (n < 3) return tree_of_fewer_than_three(W, n);
  const std::uint64_t root = root_stream_key(seed);
  StepStream stream{root};
  std::vector<std::int32_t> points;
  const Triple first = first_triple(n, stream, points);
  std::vector<ZoneTask> tasks;
  tasks.push_back({std::move(points), first, root});
  std::vector<ZonePart> parts =
      run_zone_tasks(W, n, tol, std::move(tasks), threads, partition, interrupted);
  const auto workers = static_cast<int>(parts.size());
  EdgeList edges = stitch_zones(n, parts, workers);
  run_blocks(parts.size(), workers, [&](std::size_t b, std::size_t) { parts[b] = ZonePart(); });
  return edges;
}

EdgeList construct_seeded(std::int32_t n, const double* distances, double tol, std::uint32_t seed,
                          int threads, Partition partition, const InterruptCheck& interrupted) {
  DenseCells W = working_matrix(n, distances);
  return run_zoned(W, n, tol, seed, threads, partition, interrupted);
}

OnDemandRun run_on_demand(DistanceSource& source, double tol, std::uint32_t seed,
                          const InterruptCheck& interrupted, int threads, Partition partition) {
  try {
    if (!source.concurrent_reads()) threads = 1;
    OnDemandCells W(source, threads);
    // Shared cells take the writes of partition workers too.
    if (threads != 1) W.share();
    EdgeList edges = run_zoned(W, source.size(), tol, seed, threads,
                               threads != 1 ? partition : Partition::one_thread, interrupted);
    OnDemandRun run{std::move(edges), W.stored_cells()};
    W.release(threads);
    return run;
  } catch (const std::bad_alloc&) {
    throw std::length_error("out of memory: the construction of " + std::to_string(source.size()) +
                            " points needs more memory than it could get (its memory grows with "
                            "the number of points)");
  }
}

SplitRun split_zoned(DistanceSource& source, double tol, std::uint32_t seed,
                     std::size_t zone_points, int threads, const InterruptCheck& interrupted) {
  OnDemandCells W(source, source.concurrent_reads() ? threads : 1);
  const std::int32_t n = source.size();
  SplitRun split;
  if (n < 3) {
    split.top.held = tree_of_fewer_than_three(W, n);
    return split;
  }
  if (!source.concurrent_reads()) threads = 1;
  if (threads != 1) W.share();
  using Worker = BasicConstruction<CellsView<OnDemandCells>>;
  // Called once as each step begins, on this thread.
  InterruptCheck step_begins = [&split, &interrupted] {
    ++split.top_steps;
    if (interrupted) interrupted();
  };
  Worker top(CellsView<OnDemandCells>{&W}, n, tol,
             threads != 1 ? Partition::four_workers_on_long_lists : Partition::one_thread,
             std::move(step_begins));
  // Read when handed: the cells are final then, as no later step here writes a zone's cells.
  const Worker::HandOff hand_off = [&](std::vector<std::int32_t>& zone, const Triple& t,
                                       std::uint64_t key) {
    if (zone.size() > zone_points) return false;
    HandedZone handed{std::move(zone), t, key, {}, {}};
    std::int32_t vertices[3] = {t.x, t.y, t.z};
    std::sort(vertices, vertices + 3);
    const auto distinct = static_cast<std::size_t>(std::unique(vertices, vertices + 3) - vertices);
    handed.cells.reserve(distinct * (handed.points.size() + distinct));
    std::vector<std::int32_t> others;
    for (std::size_t a = 0; a < distinct; ++a) {
      const std::int32_t u = vertices[a];
      for (const std::int32_t w : handed.points) handed.cells.push_back({u, w, W.get(u, w)});
      for (std::size_t b = a + 1; b < distinct; ++b) {
        handed.cells.push_back({u, vertices[b], W.get(u, vertices[b])});
      }
      others.push_back(u < n ? u : u - n);
    }
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    handed.ids = handed.points;
    handed.ids.insert(handed.ids.end(), others.begin(), others.end());
    split.zones.push_back(std::move(handed));
    return true;
  };
  std::vector<std::int32_t> points;
  StepStream stream{root_stream_key(seed)};
  const Triple first = first_triple(n, stream, points);
  top.zoned_step(points, first, root_stream_key(seed), hand_off);
  split.top = zone_part(top);
  return split;
}

// Every definition of the construction is visible here: the one instantiation per Cells type.
template class BasicConstruction<DenseCells>;
template class BasicConstruction<OnDemandCells>;
template class BasicConstruction<CellsView<DenseCells>>;
template class BasicConstruction<CellsView<OnDemandCells>>;
template std::vector<ZonePart> run_zone_tasks(DenseCells&, std::int32_t, double,
                                              std::vector<ZoneTask>, int, Partition,
                                              const InterruptCheck&);
template std::vector<ZonePart> run_zone_tasks(OnDemandCells&, std::int32_t, double,
                                              std::vector<ZoneTask>, int, Partition,
                                              const InterruptCheck&);
template EdgeList run_zoned(DenseCells&, std::int32_t, double, std::uint32_t, int, Partition,
                            const InterruptCheck&);
template EdgeList run_zoned(OnDemandCells&, std::int32_t, double, std::uint32_t, int, Partition,
                            const InterruptCheck&);

}  // namespace kelvaran
