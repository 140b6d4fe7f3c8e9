#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/distance_source.hpp"
#include "core/huge_page_allocator.hpp"

namespace kelvaran {

// An open-addressing table from vertex id to double: one row of stored cells. Ids and values
// live in one block of a power-of-two capacity, kept at most three quarters full.
class CellRow {
 public:
  const double* find(std::int32_t key) const;
  void put(std::int32_t key, double value);
  // Removes the key if present; the block shrinks when it is mostly empty.
  void erase(std::int32_t key);
  std::size_t size() const { return size_; }
  CellRow copy() const;
  // Room for `extra` more keys without a rehash.
  void reserve(std::size_t extra);
  // Removes every key whose bit is set in `marked` (bit k of word k / 64 for key k).
  void erase_marked(const std::vector<std::uint64_t>& marked);

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::uint32_t slot_of(std::int32_t key) const {
    return (static_cast<std::uint32_t>(key) * 2654435761u) >> (32 - log_capacity_);
  }
  std::int32_t* keys() const { return reinterpret_cast<std::int32_t*>(block_.get()); }
  double* values() const {
    return reinterpret_cast<double*>(block_.get() + (std::size_t{4} << log_capacity_));
  }
  void rehash(std::uint32_t new_log);

  std::uint32_t size_ = 0;
  std::uint32_t log_capacity_ = 0;
  std::unique_ptr<unsigned char[], FreeDeleter> block_;
};

// The working distances of a construction over a distance source, for points 0..n-1 and
// Steiner ids n..2n-1 (see treerep/construction.hpp for the operations). Nothing is stored up
// front: an unwritten cell between two points is asked of the source when read, and of what
// the construction writes only the cells a later step reads again are kept (see place()), so
// memory grows with n.
//
// The source is asked once per pair a step reads: a step reads every point's distance to each
// of its three triple vertices (its anchors), and the steps below it read the same distances to
// the anchors they inherit. So every point keeps the last few source distances it read, with
// the points at the other end; a distance between an anchor and another point is asked of the
// source anchor first (a graph source then searches from the anchor, reaching the whole zone
// with one search) and kept by the other point. These memos only ever hold source distances,
// so they change no value read; a source whose reads are cheap (coordinates, arrays) is asked
// again instead.
//
// Cells with a point end live in the row of their larger end (a Steiner id's row holds its
// cells with points); cells between Steiner ids, a handful per step, are kept in short lists
// on both ends so that a merge can copy a hub's Steiner cells without looking at every id.
//
// inherit_cells(w, r, n) takes a point w and a Steiner id r; it copies r's stored Steiner cells
// and the scratch cell into w's. A cell (w, j) stored before, for a Steiner id j r never met,
// is left in place although the dense matrix would read 0.0 there: w has then left every point
// list, and the steps after it pair w only with r's neighbours (whose cells are copied) and
// with hubs that write their cell with w before reading it, so no run reads such a cell.
//
// One run, one thread, unless share() was called: then the workers of a zoned run may read and
// write at once, each step on its own thread (the anchors are the calling thread's), the
// writes of different zones going to different cells; rows, links and memos are then guarded
// by sharded locks, held one at a time. Partition workers never write (concurrent_writes is
// false). Allocation failures raise std::bad_alloc.
class OnDemandCells {
 public:
  static constexpr bool concurrent_writes = false;

  // 2 * source.size() vertices; throws std::length_error when that exceeds the id range. The
  // arrays are set up on `threads` threads (as run_blocks counts them).
  explicit OnDemandCells(DistanceSource& source, int threads = 1);

  double get(std::int32_t i, std::int32_t j) const;
  double current(std::int32_t i, std::int32_t j) const {
    check(i, j);
    return i == j ? scratch_ : get(i, j);
  }
  void set(std::int32_t i, std::int32_t j, double value);
  void inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first);
  // A step's placement of point w under `hub` (the triple is the last anchored) into a zone of
  // the first kind or not. It drops the cells of w's earlier placements under vertices neither
  // in the triple nor the hub: a point in a step's list is nobody's tree neighbour yet, and the
  // steps below read its cells with their triple vertices and hubs alone, drawn from this
  // triple, this hub and later vertices; so no step reads a dropped cell again (a reissued
  // Steiner id writes its cell before any read), and each point holds at most four such cells.
  // The steps below a first-kind zone never have the hub in their triple unless it merged into
  // a triple vertex, so there the cell is stored only in that case.
  //
  // A placement cell under a Steiner hub lives with the point, in no row: a step's reads and
  // drops then touch the listed point's own few cells instead of the large rows of earlier hubs.
  void place(std::int32_t hub, std::int32_t w, double value, bool first_kind);
  // Placements under one hub of points no other thread places meanwhile, for workers of one
  // step: place() for each, except that the cells to drop from rows are added to `drops`, by
  // row, for drop_all() to erase once the step's placements are done (no step reads them
  // meanwhile).
  struct Placement {
    std::int32_t point;
    double value;
    bool first_kind;
  };
  using Drops = std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>>;
  void place_all(std::int32_t hub, const std::vector<Placement>& placements, Drops& drops);
  void drop_all(const std::vector<Drops>& drops);

  // get() for the pairs a step's classification reads, the triple (x, y, z) and a point of
  // its list, on many threads at once: the triple's pair cells and rows are copied once, so
  // that no read locks a row every thread of the step would lock, and the point's own row and
  // memo, which only the step that lists it touches, are read without locks. Valid while the
  // step's list is classified or one of its zones is searched, on threads that anchored the
  // triple, each point read by one thread: no other step writes those cells then. (x, x, x)
  // reads the cells of x alone.
  class TripleReads {
   public:
    TripleReads(const OnDemandCells& cells, std::int32_t x, std::int32_t y, std::int32_t z);
    double get(std::int32_t i, std::int32_t j) const;

   private:
    const OnDemandCells* cells_;
    std::array<std::int32_t, 3> vertex_;
    std::array<double, 3> pair_;  // (x, y), (y, z), (z, x)
    std::array<CellRow, 3> row_;
  };
  // Hints that point w's cells will soon be read or written: a step walks its list in an order
  // that memory does not follow.
  void prefetch(std::int32_t w) const;
  // How many points ahead of the one at hand a walk over a list prefetches.
  static constexpr std::size_t prefetch_distance = 8;
  // The triple of the step that reads next on this thread.
  void anchor(std::int32_t x, std::int32_t y, std::int32_t z);
  // Lets threads read and write at once from here on; the source must then allow
  // concurrent reads.
  void share();

  std::int32_t N() const { return size_; }
  // Cells held now (both copies of a cell between Steiner ids count once each).
  std::size_t stored_cells() const;
  // Frees every stored cell on `threads` threads: a large run leaves millions of rows, which
  // take a while to free one by one. The cells are empty afterwards.
  void release(int threads);

 private:
  struct Link {
    std::int32_t other;
    double value;
  };
  // A point's last source distances, the most recent first.
  struct Memo {
    static constexpr std::size_t size = 3;
    std::array<std::int32_t, size> other{-1, -1, -1};
    std::array<double, size> value{};
  };
  void check(std::int32_t i, std::int32_t j) const;
  void erase(std::int32_t i, std::int32_t j);
  bool is_anchor(std::int32_t v) const;
  // The lock of vertex v's row and links, and of point v's memo; none when unshared.
  std::unique_lock<std::mutex> guard(std::int32_t v) const;
  std::unique_lock<std::mutex> memo_guard(std::int32_t v) const;
  // Without lock_memos, the caller knows that no other thread reads or writes the memos it
  // touches: a non-anchor's alone while the other end is an anchor.
  double source_distance(std::int32_t i, std::int32_t j, bool lock_memos = true) const;
  static void put_link(std::vector<Link>& links, std::int32_t other, double value);
  // A point's placement cells: the vertices it was placed under, -1 where none, and for Steiner
  // ids the cell's value, which is kept here alone.
  struct Placed {
    std::array<std::int32_t, 4> hub{-1, -1, -1, -1};
    std::array<double, 4> value{};
  };
  // Where the value of cell (v, w) is kept with point w, for a Steiner id v; null if elsewhere.
  double* placed_value(std::int32_t v, std::int32_t w) const;
  // set() of a cell (a, b) with a point a < b.
  void store(std::int32_t a, std::int32_t b, double value);
  // place()'s bookkeeping for w: passes each row cell (v, w) to drop, clears w's other dropped
  // cells, and gives the slot of w's placement under the hub (-1 when nothing is stored) and
  // whether the hub is new to w.
  struct Slot {
    int index;
    bool fresh;
  };
  template <class Drop>
  Slot settle(std::int32_t hub, std::int32_t w, bool first_kind, const Drop& drop);

  DistanceSource* source_;
  std::int32_t n_;
  std::int32_t size_;
  double scratch_ = 0.0;
  LargeVector<CellRow> rows_;
  LargeVector<std::vector<Link>> links_;  // indexed by Steiner id - n
  // Tells this object's anchors apart in a thread's slot; never reused.
  std::uint64_t id_;
  std::unique_ptr<std::mutex[]> locks_;
  mutable LargeVector<Memo> memos_;     // indexed by point; none for a source with cheap reads
  mutable LargeVector<Placed> placed_;  // indexed by point
};

}  // namespace kelvaran
