/*
 * Keeps the distances between points and Steiner ids sparsely: a cell that is not stored is
 * answered by the distance source for two points and as zero otherwise. A stored cell lives in the
 * hash row of its larger id, in the link lists of two Steiner ids, or in the placement slots of
 * its point. Placing a point under a hub drops its cells with earlier hubs that are not among the
 * calling thread's anchors, so each thread sets its anchors first. After share(), striped locks
 * guard rows, links and memos; placement slots take no lock.
 */
#include "treerep/on_demand_cells.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "parallel/block_scheduler.hpp"

namespace kelvaran {
namespace {

// Marks a free slot of a row. Vertex ids are not negative, so no key equals it.
constexpr std::int32_t empty_key = -1;
// Must stay even: the remainders in guard() and memo_guard() then keep their parity, and the two
// never pick the same lock.
constexpr std::size_t lock_count = std::size_t{1} << 14;

// Ids start at 1, so the owner 0 of a thread that has set no anchors matches no object.
std::atomic<std::uint64_t> cells_ids{0};

// The anchors a thread set last, and for which cells.
struct AnchorSlot {
  std::uint64_t owner = 0;
  std::array<std::int32_t, 3> anchors{-1, -1, -1};
};
// One slot per thread for all objects: setting anchors for one object discards the thread's
// anchors for another.
thread_local AnchorSlot anchored;

}  // namespace

// Probes linearly from the key's home slot. The loop ends at an empty slot, which exists because
// put() and reserve() leave at least a quarter of the slots free. A row of size 0 may have no
// block, so it is answered first.
const double* CellRow::find(std::int32_t key) const {
  if (size_ == 0) return nullptr;
  const std::uint32_t mask = (std::uint32_t{1} << log_capacity_) - 1;
  const std::int32_t* k = keys();
  for (std::uint32_t s = slot_of(key);; s = (s + 1) & mask) {
    if (k[s] == key) return values() + s;
    if (k[s] == empty_key) return nullptr;
  }
}

void CellRow::put(std::int32_t key, double value) {
  // Keeps the row at most three quarters full: 4 slots hold 3 cells, and the next put finds 16 >
  // 12 and doubles them. Without a block, 4 > 3 forces the first allocation. The key counts as new
  // before it is looked up, so overwriting a cell at the limit grows the row too.
  if (4 * (static_cast<std::uint64_t>(size_) + 1) > (std::uint64_t{3} << log_capacity_)) {
    // A row holds at most one cell per vertex, and vertex ids are below 2**31.
    if (log_capacity_ >= 31) throw std::length_error("a row of stored distances is full");
    rehash(log_capacity_ == 0 ? 2 : log_capacity_ + 1);
  }
  // Taken only now, since a rehash changes both the capacity and the block.
  const std::uint32_t mask = (std::uint32_t{1} << log_capacity_) - 1;
  std::int32_t* k = keys();
  std::uint32_t s = slot_of(key);
  while (k[s] != key && k[s] != empty_key) s = (s + 1) & mask;
  if (k[s] == empty_key) {
    k[s] = key;
    ++size_;
  }
  values()[s] = value;
}

void CellRow::erase(std::int32_t key) {
  if (size_ == 0) return;
  const std::uint32_t mask = (std::uint32_t{1} << log_capacity_) - 1;
  std::int32_t* k = keys();
  double* v = values();
  std::uint32_t hole = slot_of(key);
  while (k[hole] != key) {
    if (k[hole] == empty_key) return;
    hole = (hole + 1) & mask;
  }
  // Backward shift: a later key of the probe run moves into the hole when its home slot does
  // not lie between the hole and its place, so that every key stays reachable from its home.
  for (std::uint32_t s = (hole + 1) & mask; k[s] != empty_key; s = (s + 1) & mask) {
    // Both distances are taken modulo the capacity, so runs that wrap work too. With 8 slots, a
    // hole at 6 and a key at slot 0: home 6 gives 2 >= 2 and the key moves, home 7 gives 1 < 2 and
    // it stays.
    if (((s - slot_of(k[s])) & mask) >= ((s - hole) & mask)) {
      k[hole] = k[s];
      v[hole] = v[s];
      hole = s;
    }
  }
  k[hole] = empty_key;
  --size_;
  // An emptied row gives its block back. Otherwise the row halves only when less than a sixteenth
  // full, far from the growth limit, so alternating puts and erases do not rehash each time: 64
  // slots with 3 cells become 32.
  if (size_ == 0) {
    block_.reset();
    log_capacity_ = 0;
  } else if (log_capacity_ > 2 && std::uint64_t{16} * size_ < (std::uint64_t{1} << log_capacity_)) {
    rehash(log_capacity_ - 1);
  }
}

// Copies keys and values as one block of the same capacity, so each key keeps its slot and nothing
// is hashed again.
CellRow CellRow::copy() const {
  CellRow row;
  if (size_ == 0) return row;
  const std::size_t bytes =
      (std::size_t{1} << log_capacity_) * (sizeof(std::int32_t) + sizeof(double));
  row.block_.reset(static_cast<unsigned char*>(std::malloc(bytes)));
  if (!row.block_) throw std::bad_alloc();
  std::copy_n(block_.get(), bytes, row.block_.get());
  row.size_ = size_;
  row.log_capacity_ = log_capacity_;
  return row;
}

// Makes room for `extra` further keys with one rehash at most. For 10 keys in an empty row, 40
// exceeds 12 and 24 but not 48, so it gets 16 slots.
void CellRow::reserve(std::size_t extra) {
  const std::uint64_t wanted = static_cast<std::uint64_t>(size_) + extra;
  std::uint32_t log = log_capacity_ == 0 ? 2 : log_capacity_;
  while (4 * wanted > (std::uint64_t{3} << log)) {
    if (log >= 31) throw std::length_error("a row of stored distances is full");
    ++log;
  }
  if (log != log_capacity_) rehash(log);
}

void CellRow::erase_marked(const std::vector<std::uint64_t>& marked) {
  if (size_ == 0) return;
  const std::size_t capacity = std::size_t{1} << log_capacity_;
  const std::int32_t* k = keys();
  const double* v = values();
  // Bit u % 64 of word u / 64 marks key u. Keys past the end of the bitmap count as unmarked and
  // are kept.
  const auto kept = [&](std::size_t s) {
    if (k[s] == empty_key) return false;
    const auto u = static_cast<std::uint32_t>(k[s]);
    return (u >> 6) >= marked.size() || ((marked[u >> 6] >> (u & 63)) & 1) == 0;
  };
  std::size_t survivors = 0;
  for (std::size_t s = 0; s < capacity; ++s) survivors += kept(s) ? 1 : 0;
  if (survivors == size_) return;
  // The survivors go to a separate row because k and v point into the old block until the final
  // move. If none survive, the new row stays without a block.
  CellRow row;
  if (survivors > 0) row.reserve(survivors);
  for (std::size_t s = 0; s < capacity; ++s) {
    if (kept(s)) row.put(k[s], v[s]);
  }
  *this = std::move(row);
}

// Allocates the new block before giving up the old one, so a failed allocation leaves the row as
// it was. Values start right after the keys, at 4 * capacity bytes; callers pass a new_log of at
// least 2, which makes that a multiple of 16 and keeps the doubles aligned.
void CellRow::rehash(std::uint32_t new_log) {
  const std::uint32_t old_log = log_capacity_;
  const std::size_t capacity = std::size_t{1} << new_log;
  std::unique_ptr<unsigned char[], FreeDeleter> block(
      static_cast<unsigned char*>(std::malloc(capacity * (sizeof(std::int32_t) + sizeof(double)))));
  if (!block) throw std::bad_alloc();
  std::fill_n(reinterpret_cast<std::int32_t*>(block.get()), capacity, empty_key);
  std::unique_ptr<unsigned char[], FreeDeleter> old = std::move(block_);
  const std::int32_t* old_keys = reinterpret_cast<const std::int32_t*>(old.get());
  const double* old_values =
      reinterpret_cast<const double*>(old.get() + (std::size_t{4} << old_log));
  const std::size_t old_capacity = old_log == 0 ? 0 : std::size_t{1} << old_log;
  block_ = std::move(block);
  log_capacity_ = new_log;
  size_ = 0;
  // put() counts the cells again from 0. It does not grow the row here, because callers choose a
  // capacity that holds them all.
  for (std::size_t s = 0; s < old_capacity; ++s) {
    if (old_keys[s] != empty_key) put(old_keys[s], old_values[s]);
  }
}

namespace {

// Sizes `v` to `count` entries, its pages first touched on `threads` threads: the arrays of a
// large run take hundreds of MiB, which the kernel clears page by page as they are touched.
template <class T>
void resize_touched(LargeVector<T>& v, std::size_t count, int threads) {
  // The storage must be in place before the threads write to it, and the final resize then
  // constructs the entries in pages already touched.
  v.reserve(count);
  constexpr std::size_t block_bytes = std::size_t{1} << 22;
  const std::size_t bytes = count * sizeof(T);
  auto* storage = reinterpret_cast<unsigned char*>(v.data());
  run_blocks((bytes + block_bytes - 1) / block_bytes, threads, [&](std::size_t b, std::size_t) {
    const std::size_t begin = b * block_bytes;
    std::memset(storage + begin, 0, std::min(block_bytes, bytes - begin));
  });
  v.resize(count);
}

}  // namespace

// Ids below n are points and n to 2n - 1 are Steiner ids, so rows cover 2n ids, while links are
// indexed by id - n and memos and placements by point. When the source's reads are cheap, memos_
// stays empty, which source_distance() takes as the sign to ask the source directly.
OnDemandCells::OnDemandCells(DistanceSource& source, int threads)
    : source_(&source), n_(source.size()), id_(++cells_ids) {
  if (n_ < 0 || n_ > std::numeric_limits<std::int32_t>::max() / 2) {
    throw std::length_error("too many points: vertex ids must stay below 2**31");
  }
  size_ = 2 * n_;
  const auto n = static_cast<std::size_t>(n_);
  resize_touched(rows_, 2 * n, threads);
  resize_touched(links_, n, threads);
  if (!source.cheap_reads()) resize_touched(memos_, n, threads);
  resize_touched(placed_, n, threads);
}

void OnDemandCells::prefetch(std::int32_t w) const {
  // The unsigned comparison turns away negative ids as well as Steiner ids, which have no
  // placement or memo entry.
  if (static_cast<std::uint32_t>(w) >= static_cast<std::uint32_t>(n_)) return;
  const auto at = static_cast<std::size_t>(w);
  // A point's placement cells may straddle two cache lines.
  __builtin_prefetch(&placed_[at]);
  __builtin_prefetch(reinterpret_cast<const char*>(&placed_[at]) + sizeof(Placed) - 1);
  __builtin_prefetch(&rows_[at]);
  if (!memos_.empty()) __builtin_prefetch(&memos_[at]);
  source_->prefetch(w);
}

void OnDemandCells::anchor(std::int32_t x, std::int32_t y, std::int32_t z) {
  anchored = {id_, {x, y, z}};
}

// Comparing the owner keeps anchors set for another object from counting here. Anchors set on
// another thread are not seen either.
bool OnDemandCells::is_anchor(std::int32_t v) const {
  const AnchorSlot& a = anchored;
  return a.owner == id_ && (v == a.anchors[0] || v == a.anchors[1] || v == a.anchors[2]);
}

// Must run before other threads use the object, since locks_ itself is read without
// synchronisation. Until then the guards return empty locks and cost no locking.
void OnDemandCells::share() {
  if (!locks_) locks_.reset(new std::mutex[lock_count]);
}

// Guards the row and links of v. Vertices 8192 apart share a lock (5 and 8197 both give 10), so a
// thread must not hold two of these guards at once: it could wait for itself.
std::unique_lock<std::mutex> OnDemandCells::guard(std::int32_t v) const {
  if (!locks_) return {};
  return std::unique_lock<std::mutex>(locks_[(2 * static_cast<std::size_t>(v)) % lock_count]);
}

std::unique_lock<std::mutex> OnDemandCells::memo_guard(std::int32_t v) const {
  if (!locks_) return {};
  return std::unique_lock<std::mutex>(locks_[(2 * static_cast<std::size_t>(v) + 1) % lock_count]);
}

void OnDemandCells::check(std::int32_t i, std::int32_t j) const {
  if (static_cast<std::uint32_t>(i) >= static_cast<std::uint32_t>(size_) ||
      static_cast<std::uint32_t>(j) >= static_cast<std::uint32_t>(size_)) {
    throw std::invalid_argument("index out of bounds");
  }
}

// With n = 10, cell (3, 12) is sought in the slots of point 3 and then in row 12 under key 3, cell
// (12, 15) in the links of 12, and cell (3, 7) in row 7 before the source is asked. The diagonal
// reads 0, not the scratch cell.
double OnDemandCells::get(std::int32_t i, std::int32_t j) const {
  check(i, j);
  if (i == j) return 0.0;
  const std::int32_t a = std::min(i, j);
  const std::int32_t b = std::max(i, j);
  if (a >= n_) {
    const auto lock = guard(a);
    for (const Link& link : links_[static_cast<std::size_t>(a - n_)]) {
      if (link.other == b) return link.value;
    }
    return 0.0;
  }
  if (b >= n_) {
    if (const double* placed = placed_value(b, a)) return *placed;
  }
  {
    const auto lock = guard(b);
    if (const double* stored = rows_[static_cast<std::size_t>(b)].find(a)) return *stored;
  }
  return b < n_ ? source_distance(a, b) : 0.0;
}

// Takes no lock, so a point's slots must not be changed by one thread while another uses them.
// Callers ask only for Steiner hubs: a slot naming a point hub has its value in a row.
double* OnDemandCells::placed_value(std::int32_t v, std::int32_t w) const {
  Placed& p = placed_[static_cast<std::size_t>(w)];
  for (std::size_t k = 0; k < p.hub.size(); ++k) {
    if (p.hub[k] == v) return &p.value[k];
  }
  return nullptr;
}

namespace {

// Finds `other` in the memo and moves it to the front.
template <class Memo>
const double* recall(Memo& memo, std::int32_t other) {
  // Moving a hit to the front keeps the others in order: 7, 3, 9 becomes 9, 7, 3 after a hit on 9.
  // The returned pointer is into the memo, so it must be read while the memo's lock is held.
  for (std::size_t k = 0; k < Memo::size; ++k) {
    if (memo.other[k] != other) continue;
    for (; k > 0; --k) {
      std::swap(memo.other[k], memo.other[k - 1]);
      std::swap(memo.value[k], memo.value[k - 1]);
    }
    return &memo.value[0];
  }
  return nullptr;
}

template <class Memo>
void remember(Memo& memo, std::int32_t other, double value) {
  // Shifts from the back so that no entry is overwritten before it is copied; the least recently
  // used one falls out.
  for (std::size_t k = Memo::size - 1; k > 0; --k) {
    memo.other[k] = memo.other[k - 1];
    memo.value[k] = memo.value[k - 1];
  }
  memo.other[0] = other;
  memo.value[0] = value;
}

}  // namespace

// Looks in the memos of both ends, then asks the source with no lock held, so a slow read does not
// block others. With lock_memos false, the caller must make sure that no other thread uses the
// memos touched here.
double OnDemandCells::source_distance(std::int32_t i, std::int32_t j, bool lock_memos) const {
  if (memos_.empty()) return source_->distance(i, j);
  const auto memo_guard = [this, lock_memos](std::int32_t v) {
    return lock_memos ? this->memo_guard(v) : std::unique_lock<std::mutex>();
  };
  Memo& at_i = memos_[static_cast<std::size_t>(i)];
  Memo& at_j = memos_[static_cast<std::size_t>(j)];
  const bool i_anchor = is_anchor(i);
  const bool j_anchor = is_anchor(j);
  // Shared, an anchor's memo, which every point of the step would lock, is left alone unless
  // both ends are anchors: the other end keeps the distance, and a miss only asks the source
  // again for the same value.
  if (!(locks_ && i_anchor && !j_anchor)) {
    const auto lock = memo_guard(i);
    if (const double* v = recall(at_i, j)) return *v;
  }
  if (!(locks_ && j_anchor && !i_anchor)) {
    const auto lock = memo_guard(j);
    if (const double* v = recall(at_j, i)) return *v;
  }
  // When just one end is an anchor, the other end's memo keeps the distance and the anchor is
  // passed to the source first. This branch swaps the arguments for that; below, i is already
  // first if it is the only anchor.
  if (j_anchor && !i_anchor) {
    const double d = source_->distance(j, i);
    const auto lock = memo_guard(i);
    remember(at_i, j, d);
    return d;
  }
  const double d = source_->distance(i, j);
  {
    const auto lock = memo_guard(j);
    remember(at_j, i, d);
  }
  if (i_anchor && j_anchor) {
    const auto lock = memo_guard(i);
    remember(at_i, j, d);
  }
  return d;
}

// Replaces the value of an existing link, so an id appears at most once in a list.
void OnDemandCells::put_link(std::vector<Link>& links, std::int32_t other, double value) {
  for (Link& link : links) {
    if (link.other == other) {
      link.value = value;
      return;
    }
  }
  links.push_back({other, value});
}

void OnDemandCells::set(std::int32_t i, std::int32_t j, double value) {
  check(i, j);
  if (i == j) {
    scratch_ = value;
    return;
  }
  const std::int32_t a = std::min(i, j);
  const std::int32_t b = std::max(i, j);
  // Two Steiner ids keep the value in both lists: get() reads the smaller id's, and
  // inherit_cells() needs every link of its id in one place.
  if (a >= n_) {
    {
      const auto lock = guard(a);
      put_link(links_[static_cast<std::size_t>(a - n_)], b, value);
    }
    // Taken only after the lock of `a` is released, as both ids may map to the same mutex.
    const auto lock = guard(b);
    put_link(links_[static_cast<std::size_t>(b - n_)], a, value);
    return;
  }
  store(a, b, value);
}

// Needs a < b with a being a point. The placement slot is tried first, as in get(); a value put in
// the row instead would be hidden behind the slot.
void OnDemandCells::store(std::int32_t a, std::int32_t b, double value) {
  if (b >= n_) {
    if (double* placed = placed_value(b, a)) {
      *placed = value;
      return;
    }
  }
  const auto lock = guard(b);
  rows_[static_cast<std::size_t>(b)].put(a, value);
}

// Removes only the row's cell. Two points then read from the source again, and a point and a
// Steiner id read 0 unless a placement slot holds their cell.
void OnDemandCells::erase(std::int32_t i, std::int32_t j) {
  const std::int32_t a = std::min(i, j);
  const std::int32_t b = std::max(i, j);
  const auto lock = guard(b);
  rows_[static_cast<std::size_t>(b)].erase(a);
}

// Prepares the slots of w for a placement under the hub. Slots of hubs that are neither this hub
// nor an anchor are freed, then the hub's own slot is found or claimed. An index of -1 tells the
// caller to store nothing, and `fresh` that the slot was claimed just now.
template <class Drop>
OnDemandCells::Slot OnDemandCells::settle(std::int32_t hub, std::int32_t w, bool first_kind,
                                          const Drop& drop) {
  check(hub, w);
  if (w >= n_ || hub == w) throw std::invalid_argument("a placement puts a point under a hub");
  Placed& held = placed_[static_cast<std::size_t>(w)];
  for (std::int32_t& v : held.hub) {
    if (v >= 0 && v != hub && !is_anchor(v)) {
      // A point hub's slot only records that a row holds the cell, so that cell has to be dropped
      // separately. A Steiner hub's value goes with its slot.
      if (v < n_) drop(v);
      v = -1;
    }
  }
  if (first_kind && !is_anchor(hub)) return {-1, false};
  const auto at = std::find(held.hub.begin(), held.hub.end(), hub);
  if (at != held.hub.end()) return {static_cast<int>(at - held.hub.begin()), false};
  const auto free = std::find(held.hub.begin(), held.hub.end(), -1);
  // At most the three anchors and the hub are left after the drop.
  if (free == held.hub.end())
    throw std::logic_error("a point holds more than four placement cells");
  *free = hub;
  return {static_cast<int>(free - held.hub.begin()), true};
}

void OnDemandCells::place(std::int32_t hub, std::int32_t w, double value, bool first_kind) {
  const Slot slot = settle(hub, w, first_kind, [&](std::int32_t v) { erase(v, w); });
  if (slot.index < 0) return;
  // For a point hub the value goes to the row of the larger id; the slot just remembers it for a
  // later drop.
  if (hub < n_) {
    set(hub, w, value);
    return;
  }
  // The slot now answers reads for this cell. An older row cell must still go when the slot is
  // fresh, or get() would find the outdated value once the slot is freed.
  placed_[static_cast<std::size_t>(w)].value[static_cast<std::size_t>(slot.index)] = value;
  // A cell written before w was placed under the hub is now kept with w.
  if (slot.fresh) erase(hub, w);
}

// Does what place() does for many points under one hub, but collects the row cells to drop in
// `drops` instead of erasing them. The caller must pass these to drop_all(); until then the cells
// still read as stored, and a value set on one of them in between would be erased as well.
void OnDemandCells::place_all(std::int32_t hub, const std::vector<Placement>& placements,
                              Drops& drops) {
  // A step's points mostly drop their cells with the same few earlier hubs.
  const auto drop_from = [&drops](std::int32_t row) -> std::vector<std::int32_t>& {
    // The returned list is used at once, since adding another row may move the lists.
    for (auto& [r, keys] : drops) {
      if (r == row) return keys;
    }
    return drops.emplace_back(row, std::vector<std::int32_t>()).second;
  };
  std::vector<std::int32_t> fresh;
  for (std::size_t i = 0; i < placements.size(); ++i) {
    if (i + prefetch_distance < placements.size())
      prefetch(placements[i + prefetch_distance].point);
    const Placement& p = placements[i];
    const Slot slot = settle(hub, p.point, p.first_kind, [&](std::int32_t v) {
      drop_from(std::max(v, p.point)).push_back(std::min(v, p.point));
    });
    if (slot.index < 0) continue;
    if (hub < n_) {
      set(hub, p.point, p.value);
      continue;
    }
    placed_[static_cast<std::size_t>(p.point)].value[static_cast<std::size_t>(slot.index)] =
        p.value;
    if (slot.fresh) fresh.push_back(p.point);
  }
  // Also the way out for a point hub, whose placements never enter `fresh`.
  if (fresh.empty()) return;
  const auto lock = guard(hub);
  CellRow& cells = rows_[static_cast<std::size_t>(hub)];
  // Cells written before the points were placed under the hub are now kept with them. A step's
  // own new hub holds only its cells with the triple, so this is quick.
  for (const std::int32_t w : fresh) cells.erase(w);
}

void OnDemandCells::drop_all(const std::vector<Drops>& drops) {
  // Erasing keys one by one from a row that loses many costs a search and a shift each; one
  // pass over the row's slots costs less.
  constexpr std::size_t one_pass = 256;
  // Several parts may name the same row. Sorting the rows and removing repeats lets each row be
  // locked once and the choice between the two ways of erasing rest on its total over all parts.
  std::vector<std::int32_t> rows;
  for (const Drops& part : drops) {
    for (const auto& [row, keys] : part) rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::uint64_t> marked;
  for (const std::int32_t row : rows) {
    std::vector<const std::vector<std::int32_t>*> lists;
    std::size_t total = 0;
    for (const Drops& part : drops) {
      for (const auto& [r, keys] : part) {
        if (r != row) continue;
        lists.push_back(&keys);
        total += keys.size();
      }
    }
    const auto lock = guard(row);
    CellRow& cells = rows_[static_cast<std::size_t>(row)];
    if (total < one_pass) {
      for (const auto* keys : lists) {
        for (const std::int32_t key : *keys) cells.erase(key);
      }
      continue;
    }
    // Dropped cells all have a point end, so their keys are points.
    marked.resize((static_cast<std::size_t>(n_) + 63) / 64);
    // Clearing just the bits that were set lets the next row reuse the bitmap without wiping it
    // whole. For 100 points it has 2 words, and key 70 is bit 6 of word 1.
    const auto mark = [&marked, &lists](bool on) {
      for (const auto* keys : lists) {
        for (const std::int32_t key : *keys) {
          const auto u = static_cast<std::uint32_t>(key);
          const std::uint64_t bit = std::uint64_t{1} << (u & 63);
          marked[u >> 6] = on ? marked[u >> 6] | bit : marked[u >> 6] & ~bit;
        }
      }
    };
    mark(true);
    cells.erase_marked(marked);
    mark(false);
  }
}

// Copies the rows of the three vertices under their locks, so later reads of these rows need none.
// Writes made to the rows or to the three pair distances afterwards are not seen.
OnDemandCells::TripleReads::TripleReads(const OnDemandCells& cells, std::int32_t x, std::int32_t y,
                                        std::int32_t z)
    : cells_(&cells), vertex_{x, y, z}, pair_{cells.get(x, y), cells.get(y, z), cells.get(z, x)} {
  for (std::size_t k = 0; k < 3; ++k) {
    // A vertex named again is read through its first copy.
    if (std::find(vertex_.begin(), vertex_.begin() + k, vertex_[k]) != vertex_.begin() + k) {
      continue;
    }
    const auto lock = cells.guard(vertex_[k]);
    row_[k] = cells.rows_[static_cast<std::size_t>(vertex_[k])].copy();
  }
}

// Index 3 from `at` means that the id is not in the triple. For two triple vertices, (x, y) gives
// a = 0, b = 1 and pair 0, while (x, z) gives a = 0, b = 2 and pair 2.
double OnDemandCells::TripleReads::get(std::int32_t i, std::int32_t j) const {
  const auto at = [this](std::int32_t v) {
    return static_cast<std::size_t>(std::find(vertex_.begin(), vertex_.end(), v) - vertex_.begin());
  };
  const std::size_t a = at(i);
  const std::size_t b = at(j);
  if (a < 3 && b < 3 && a != b) {
    // The pairs in the order (x, y), (y, z), (z, x), either way round.
    return pair_[(a + 1) % 3 == b ? a : b];
  }
  // The cell of a triple vertex v and a point w lives in v's row when v is the larger.
  const bool i_vertex = a < 3;
  const std::int32_t v = i_vertex ? i : j;
  const std::int32_t w = i_vertex ? j : i;
  // Anything but one triple vertex and one point takes the general, locking read. A negative w
  // passes this test and is caught by the check that follows.
  if ((a < 3) == (b < 3) || w >= cells_->n_) return cells_->get(i, j);
  cells_->check(i, j);
  // The cell is in the row of w, which is read in place without a lock, as is the memo. No other
  // thread may write that row or use that memo meanwhile.
  if (v < w) {
    if (const double* stored = cells_->rows_[static_cast<std::size_t>(w)].find(v)) return *stored;
    return cells_->source_distance(v, w, false);
  }
  if (v >= cells_->n_) {
    if (const double* placed = cells_->placed_value(v, w)) return *placed;
  }
  if (const double* stored = row_[i_vertex ? a : b].find(w)) return *stored;
  return v < cells_->n_ ? cells_->source_distance(w, v, false) : 0.0;
}

// Gives point w the cells that Steiner id r has with its linked Steiner ids. The cell (w, r)
// itself takes the scratch value, so a set(r, r, value) has to come first.
void OnDemandCells::inherit_cells(std::int32_t w, std::int32_t r, std::int32_t first) {
  check(w, r);
  if (w >= n_ || r < n_ || first != n_) {
    throw std::invalid_argument("inherit_cells takes a point and a Steiner id");
  }
  // Copied out because store() may lock the row of a linked id, which can share its mutex with r.
  std::vector<Link> links;
  {
    const auto lock = guard(r);
    links = links_[static_cast<std::size_t>(r - n_)];
  }
  for (const Link& link : links) store(w, link.other, link.value);
  store(w, r, scratch_);
}

// A link between two Steiner ids counts twice, once in each list. Slots of point hubs are left out
// because their cells are already counted in the rows, and memos are not counted.
std::size_t OnDemandCells::stored_cells() const {
  std::size_t total = 0;
  for (const CellRow& row : rows_) total += row.size();
  for (const auto& links : links_) total += links.size();
  for (const Placed& p : placed_) {
    total += static_cast<std::size_t>(
        std::count_if(p.hub.begin(), p.hub.end(), [this](std::int32_t v) { return v >= n_; }));
  }
  return total;
}

// Frees the blocks of rows and links on several threads before the arrays themselves go. 100,000
// points have 200,000 rows, which makes 4 blocks; links exist for only half as many indices, hence
// the inner test.
void OnDemandCells::release(int threads) {
  constexpr std::size_t rows_per_block = std::size_t{1} << 16;
  const std::size_t blocks = (rows_.size() + rows_per_block - 1) / rows_per_block;
  run_blocks(blocks, threads, [this](std::size_t b, std::size_t) {
    const std::size_t end = std::min(rows_.size(), (b + 1) * rows_per_block);
    for (std::size_t i = b * rows_per_block; i < end; ++i) {
      rows_[i] = CellRow();
      if (i < links_.size()) std::vector<Link>().swap(links_[i]);
    }
  });
  LargeVector<CellRow>().swap(rows_);
  LargeVector<std::vector<Link>>().swap(links_);
  LargeVector<Placed>().swap(placed_);
  // From here on check() rejects every id, so get() and set() throw instead of indexing the
  // emptied arrays.
  size_ = 0;
}

}  // namespace kelvaran
