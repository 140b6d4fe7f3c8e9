#include "fit/pair_sampler.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <queue>
#include <stdexcept>
#include <utility>

#include "fit/pair_set_sweep.hpp"
#include "fit/tree_layout.hpp"
#include "parallel/block_scheduler.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvaran {

namespace {

// splitmix64: a stream per point from (seed, point), cheap to start.
struct Stream {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound >= 1, up to a bias below bound / 2^64.
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

Stream stream_for(std::uint64_t seed, std::uint64_t point) {
  Stream s{seed ^ (point * 0xD1B54A32D192ED03ull)};
  s.next();
  return s;
}

constexpr std::size_t kBlocks = 64;

// Vertices one near search may look at, per partner sought.
constexpr std::size_t kLookPerPartner = 4;

struct Scratch {
  std::vector<std::uint32_t> stamp;  // per vertex: the search that last reached it
  std::vector<double> best;
  std::uint32_t search = 0;
};

// The `want` nearest other points of point i by tree path, into out (fewer when the bounded
// search runs out).
void nearest_points(const WeightedTree& tree, std::int32_t i, std::size_t want, Stream& rng,
                    Scratch& s, std::vector<std::int32_t>& out) {
  out.clear();
  if (want == 0) return;
  const auto V = static_cast<std::size_t>(tree.vertex_count());
  if (s.stamp.empty()) {
    s.stamp.assign(V, 0);
    s.best.assign(V, 0.0);
  }
  if (++s.search == 0) {
    std::fill(s.stamp.begin(), s.stamp.end(), 0);
    s.search = 1;
  }
  using Item = std::pair<double, std::int32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  const std::size_t budget = kLookPerPartner * want + 16;
  std::size_t looked = 0;
  const auto reach = [&](std::int32_t y, double dist) {
    const auto uy = static_cast<std::size_t>(y);
    if (s.stamp[uy] == s.search && s.best[uy] <= dist) return;
    s.stamp[uy] = s.search;
    s.best[uy] = dist;
    heap.emplace(dist, y);
  };
  reach(i, 0.0);
  while (!heap.empty() && out.size() < want) {
    const auto [dist, x] = heap.top();
    heap.pop();
    const auto ux = static_cast<std::size_t>(x);
    if (dist > s.best[ux]) continue;
    if (x != i && x < tree.n_points) out.push_back(x);
    const std::size_t from = tree.offset[ux], to = tree.offset[ux + 1];
    const std::size_t degree = to - from;
    if (degree == 0 || looked >= budget) continue;
    const std::size_t start = static_cast<std::size_t>(rng.below(degree));
    for (std::size_t t = 0; t < degree && looked < budget; ++t, ++looked) {
      const std::size_t k = from + (start + t) % degree;
      const double len = std::max(tree.length[static_cast<std::size_t>(tree.edge_of[k])], 0.0);
      reach(tree.neighbour[k], dist + len);
    }
  }
}

// The points in a depth-first preorder of the tree from vertex 0: searches from consecutive
// points in it read the same parts of the tree, where ids give them no locality at all.
std::vector<std::int32_t> points_in_preorder(const WeightedTree& tree) {
  const auto V = static_cast<std::size_t>(tree.vertex_count());
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(tree.n_points));
  std::vector<char> seen(V, 0);
  std::vector<std::int32_t> stack{0};
  seen[0] = 1;
  while (!stack.empty()) {
    const std::int32_t x = stack.back();
    stack.pop_back();
    if (x < tree.n_points) out.push_back(x);
    const auto ux = static_cast<std::size_t>(x);
    for (std::size_t k = tree.offset[ux]; k < tree.offset[ux + 1]; ++k) {
      const auto y = static_cast<std::size_t>(tree.neighbour[k]);
      if (seen[y]) continue;
      seen[y] = 1;
      stack.push_back(tree.neighbour[k]);
    }
  }
  return out;
}

bool holds(const std::int32_t* list, std::size_t count, std::int32_t x) {
  return std::find(list, list + count, x) != list + count;
}

}  // namespace

SampledPairs sample_pairs(const WeightedTree& tree, const PairSampling& sampling) {
  if (sampling.per_point < 1) throw std::invalid_argument("pairs per point must be at least 1");
  if (sampling.near < -1) throw std::invalid_argument("near partners must be >= 0, or -1");
  if (sampling.landmarks < 0) throw std::invalid_argument("landmarks must be >= 0");
  if (sampling.n_threads < 1) throw std::invalid_argument("n_threads must be at least 1");
  const std::int32_t n = tree.n_points;
  const auto N = static_cast<std::size_t>(n);
  SampledPairs out;
  if (n < 2) return out;
#if defined(__GLIBC__)
  // The pairs and the fit's arrays are too large for glibc to take from memory freed by the
  // construction before them, so hand that back first (10^6 points: 250 MB less at the peak).
  malloc_trim(0);
#endif
  if (sampling.per_point >= n - 1) {
    for (std::int32_t a = 0; a < n; ++a) {
      for (std::int32_t b = a + 1; b < n; ++b) {
        out.i.push_back(a);
        out.j.push_back(b);
      }
    }
    return out;
  }
  const auto K = static_cast<std::size_t>(sampling.per_point);
  const std::size_t k_near =
      sampling.near >= 0 ? std::min(K, static_cast<std::size_t>(sampling.near)) : (K + 7) / 8;
  std::vector<std::int32_t> pool;  // the landmarks, or empty for all points
  if (sampling.landmarks > 0 && sampling.landmarks < n) {
    Stream rng = stream_for(sampling.seed, ~std::uint64_t{0});
    std::vector<std::int32_t> ids(N);
    for (std::size_t k = 0; k < N; ++k) ids[k] = static_cast<std::int32_t>(k);
    for (std::size_t k = 0; k < static_cast<std::size_t>(sampling.landmarks); ++k) {
      std::swap(ids[k], ids[k + static_cast<std::size_t>(rng.below(N - k))]);
    }
    pool.assign(ids.begin(), ids.begin() + sampling.landmarks);
  }

  // near partners of every point, k_near slots each, -1 where none
  std::vector<std::int32_t> near(N * k_near, -1);
  std::vector<std::int32_t> chosen(N * K, -1);
  const std::size_t blocks = std::min(kBlocks, N);
  std::vector<Scratch> scratch(thread_count(sampling.n_threads, blocks));
  const std::vector<std::int32_t> walk = points_in_preorder(tree);
  run_blocks(blocks, sampling.n_threads, [&](std::size_t b, std::size_t th) {
    std::vector<std::int32_t> found;
    for (std::size_t w = N * b / blocks; w < N * (b + 1) / blocks; ++w) {
      const auto i = static_cast<std::size_t>(walk[w]);
      Stream rng = stream_for(sampling.seed, i);
      nearest_points(tree, static_cast<std::int32_t>(i), k_near, rng, scratch[th], found);
      std::copy(found.begin(), found.end(), near.begin() + static_cast<std::ptrdiff_t>(i * k_near));
    }
  });
  // per point: near partners not already taken from the other end, then uniform ones
  std::vector<std::size_t> count(N + 1, 0);
  run_blocks(blocks, sampling.n_threads, [&](std::size_t b, std::size_t) {
    std::vector<std::int32_t> ahead;
    for (std::size_t i = N * b / blocks; i < N * (b + 1) / blocks; ++i) {
      Stream rng = stream_for(sampling.seed ^ 0x5555555555555555ull, i);
      std::int32_t* mine = chosen.data() + i * K;
      std::size_t c = 0;
      const std::int32_t* my_near = near.data() + i * k_near;
      const auto me = static_cast<std::int32_t>(i);
      for (std::size_t q = 0; q < k_near && my_near[q] >= 0; ++q) {
        const std::int32_t j = my_near[q];
        const std::int32_t* their = near.data() + static_cast<std::size_t>(j) * k_near;
        if (j > me || !holds(their, k_near, me)) mine[c++] = j;
      }
      std::size_t near_taken = 0;
      for (std::size_t q = 0; q < k_near && my_near[q] >= 0; ++q) ++near_taken;
      const std::size_t target = c + K - near_taken;
      const std::size_t candidates = pool.empty() ? N : pool.size();
      // Partners are drawn a batch ahead, as many as are still wanted (each adds one at most,
      // so the stream is read as one draw at a time would), and their near lists fetched
      // while the batch is checked: each is a cache miss at 10^6 points.
      const std::size_t max_tries = 8 * K + 16;
      for (std::size_t tries = 0; c < target && tries < max_tries;) {
        const std::size_t draw = std::min(target - c, max_tries - tries);
        ahead.resize(draw);
        for (std::int32_t& j : ahead) {
          const std::size_t pick = static_cast<std::size_t>(rng.below(candidates));
          j = pool.empty() ? static_cast<std::int32_t>(pick) : pool[pick];
          __builtin_prefetch(near.data() + static_cast<std::size_t>(j) * k_near);
        }
        tries += draw;
        for (const std::int32_t j : ahead) {
          if (j == me || holds(my_near, k_near, j) || holds(mine, c, j)) continue;
          const std::int32_t* their = near.data() + static_cast<std::size_t>(j) * k_near;
          if (holds(their, k_near, me)) continue;
          mine[c++] = j;
        }
      }
      count[i + 1] = c;
    }
  });
  // in the order the fit sweeps them (stable: point by point within a key), so that it
  // need not reorder them into a copy of their distances
  const TreeLayout L = make_tree_layout(tree);
  const SweepTiles tiles(L);
  const auto key = [&](std::size_t i, std::int32_t j) {
    return tiles.key(L.point_pos[i], L.point_pos[static_cast<std::size_t>(j)]);
  };
  std::vector<std::size_t> at(tiles.keys() + 1, 0);
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t q = 0; q < count[i + 1]; ++q) ++at[key(i, chosen[i * K + q]) + 1];
  }
  for (std::size_t k = 0; k < tiles.keys(); ++k) at[k + 1] += at[k];
  out.i.resize(at.back());
  out.j.resize(at.back());
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t q = 0; q < count[i + 1]; ++q) {
      const std::int32_t j = chosen[i * K + q];
      const std::size_t slot = at[key(i, j)]++;
      out.i[slot] = static_cast<std::int32_t>(i);
      out.j[slot] = j;
    }
  }
  return out;
}

}  // namespace kelvaran
