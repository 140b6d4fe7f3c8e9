/*
 * Converts the polar coordinates of an embedded tree to float64 model coordinates, bounds the
 * relative error of distances computed from them, and searches for the largest scale tau that
 * keeps the bound within tolerance. The search builds a form at tau 1, picks the vertex pairs to
 * test once, then rescales that form for each trial and passes it with the same pairs to the error
 * bound. Walks and pair checks run in blocks that write to slots of their own, so the thread count
 * does not change the result.
 */
#include "hyperbolic/float64_coordinates.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/random_source.hpp"
#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

// Half the gap between 1 and the next double, 2^-53: the largest relative error of one rounding to
// nearest.
constexpr double kEps = std::numeric_limits<double>::epsilon() / 2;
constexpr double kTolerance = 1e-9;
constexpr std::size_t kNearest = 3;
constexpr std::size_t kWalk = 32;
// Limits of the search in log2(tau), as is the bracket width kPrecision at which it stops.
constexpr int kRange = 40;
constexpr double kPrecision = 1.0 / 128;
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kPairsPerBlock = 8192;
// A walk takes up to kWalk steps.
constexpr std::size_t kWalksPerBlock = kStepsPerCheck / kWalk;

// `half` holds each vertex's cosh^2(r/2), `sheet` its float64 hyperboloid coordinates.
double pair_error(const HyperbolicTree& form, const std::vector<double>& half,
                  const std::vector<double>& sheet, std::int32_t u, std::int32_t v) {
  const double d = hyperbolic_distance(form, u, v);
  const auto x = static_cast<std::size_t>(u);
  const auto y = static_cast<std::size_t>(v);
  const double cu = half[x];
  const double cv = half[y];
  // With s = sinh(d/2), a relative error in s moves d = 2 asinh(s) by 2 tanh(d/2) times as much.
  // The first term comes from the factors 1 - |x|^2 = 1 / cosh^2(r/2), which lose digits near the
  // boundary. The second comes from |x - y| = s / sqrt(cu cv), where the tanh and the division by
  // s combine to 1 / cosh(d/2).
  const double poincare =
      2 *
      (2 * kEps * (cu + cv) * std::tanh(d / 2) + 6 * kEps * std::sqrt(cu * cv) / std::cosh(d / 2)) /
      d;
  // Each coordinate rounds by up to eps cosh r; the difference's Minkowski square,
  // 4 sinh^2(d/2), moves by up to 2 (dim + 1) eps (cosh r_u + cosh r_v) times its largest
  // component.
  const auto width = static_cast<std::size_t>(form.dim) + 1;
  const double* a = &sheet[x * width];
  const double* b = &sheet[y * width];
  double spread = std::abs(a[0] - b[0]);
  for (std::size_t k = 1; k < width; ++k) spread = std::max(spread, std::abs(a[k] - b[k]));
  const double terms = 2.0 * (form.dim + 1);
  // The derivative of 4 sinh^2(d/2) is 2 sinh d, so dividing by it turns a shift of the square
  // into a shift of d, and the further division by d makes it relative.
  const double hyperboloid = 2 * terms * kEps * (a[0] + b[0]) * spread / (2 * d * std::sinh(d));
  const double worst = std::max(poincare, hyperboloid);
  // The std::max in float64_error would drop a NaN passed as its second argument and the pair
  // would count as exact, so NaN becomes infinity.
  return std::isnan(worst) ? std::numeric_limits<double>::infinity() : worst;
}

}  // namespace

std::vector<double> float64_coordinates(const HyperbolicTree& form, HyperbolicModel model,
                                        const InterruptCheck& interrupted) {
  const auto count = static_cast<std::size_t>(form.vertex_count());
  const auto dim = static_cast<std::size_t>(form.dim);
  const std::size_t width = model == HyperbolicModel::poincare ? dim : dim + 1;
  std::vector<double> out(count * width);
  for (std::size_t x = 0; x < count; ++x) {
    check_every(interrupted, x);
    const double r = form.radius[x];
    // Above two dimensions the form holds unit direction vectors and leaves `angle` empty, so this
    // branch must come before the reads of `angle`.
    if (dim > 2) {
      const double t = model == HyperbolicModel::poincare ? std::tanh(r / 2) : std::sinh(r);
      // Points at the first spatial coordinate, leaving row[-1] for cosh r in the hyperboloid.
      // With dim 3 and x = 2 the width is 4, so row starts at index 9 and row[-1] is index 8.
      double* row = out.data() + x * width + (width - dim);
      if (model == HyperbolicModel::hyperboloid) row[-1] = std::cosh(r);
      for (std::size_t k = 0; k < dim; ++k) row[k] = t * form.direction[x * dim + k];
      continue;
    }
    const double c = std::cos(form.angle[x]);
    const double s = std::sin(form.angle[x]);
    double* row = out.data() + x * width;
    if (model == HyperbolicModel::poincare) {
      const double t = std::tanh(r / 2);
      row[0] = t * c;
      row[1] = t * s;
    } else {
      const double h = std::sinh(r);
      row[0] = std::cosh(r);
      row[1] = h * c;
      row[2] = h * s;
    }
  }
  return out;
}

std::vector<std::pair<std::int32_t, std::int32_t>> float64_check_pairs(
    const HyperbolicTree& form, const InterruptCheck& interrupted) {
  const auto count = static_cast<std::size_t>(form.vertex_count());
  // Taken from tree_depth, which is not scaled by tau. The child must not be the root, whose
  // parent is -1.
  const auto length = [&](std::size_t child) {
    return form.tree_depth[child] - form.tree_depth[static_cast<std::size_t>(form.parent[child])];
  };
  // Each vertex's parent and its kWalk + 1 shortest child edges: a walk that stops after
  // kWalk vertices never takes a longer one, as that many siblings come first.
  std::vector<std::vector<std::int32_t>> children(count);
  for (std::size_t x = 0; x < count; ++x) {
    check_every(interrupted, x);
    if (form.parent[x] >= 0) {
      children[static_cast<std::size_t>(form.parent[x])].push_back(static_cast<std::int32_t>(x));
    }
  }
  std::size_t sorted = 0;
  for (auto& list : children) {
    check_every(interrupted, sorted++);
    if (list.size() <= kWalk + 1) continue;
    // Puts the kWalk + 1 shortest edges first, in no particular order, without a full sort: of 100
    // children 33 stay. Breaking ties by id makes the kept set well defined when lengths are
    // equal.
    std::nth_element(list.begin(), list.begin() + kWalk, list.end(),
                     [&](std::int32_t a, std::int32_t b) {
                       const double la = length(static_cast<std::size_t>(a));
                       const double lb = length(static_cast<std::size_t>(b));
                       return la != lb ? la < lb : a < b;
                     });
    list.resize(kWalk + 1);
    list.shrink_to_fit();
  }
  using Item = std::pair<double, std::int32_t>;
  // The standard heap functions keep the largest item on top; with `greater` that is the nearest
  // vertex, and the lower id among equals.
  const auto later = std::greater<Item>();
  const std::size_t blocks = (count + kWalksPerBlock - 1) / kWalksPerBlock;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> found_in(blocks);
  const unsigned threads = std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
  // Heaps and seen lists belong to a worker and are reused from walk to walk, while pairs go to
  // the block's own list, so no two threads write to the same vector.
  std::vector<std::vector<Item>> heaps(thread_count(static_cast<int>(threads), blocks));
  std::vector<std::vector<std::int32_t>> seens(heaps.size());
  run_blocks(
      blocks, static_cast<int>(threads),
      [&](std::size_t b, std::size_t worker) {
        std::vector<Item>& heap = heaps[worker];
        std::vector<std::int32_t>& seen = seens[worker];
        auto& pairs = found_in[b];
        for (std::size_t x = b * kWalksPerBlock; x < std::min(count, (b + 1) * kWalksPerBlock);
             ++x) {
          const auto u = static_cast<std::int32_t>(x);
          heap.assign(1, Item{0.0, u});
          seen.clear();
          std::size_t found = 0;
          // Vertices at distance 0, u itself included, use up the kWalk budget but are not counted
          // as found. A vertex with 40 neighbours on zero-length edges therefore sees 32 vertices
          // at distance 0 and adds no pair.
          while (!heap.empty() && seen.size() < kWalk && found < kNearest) {
            std::pop_heap(heap.begin(), heap.end(), later);
            // Named copies: a lambda may not capture a structured binding in C++17.
            const double d = heap.back().first;
            const std::int32_t v = heap.back().second;
            heap.pop_back();
            seen.push_back(v);
            if (d > 0) {
              // Ordered ids make the pair found from u and the same pair found from v equal, so
              // that the final unique removes one of them.
              pairs.emplace_back(std::min(u, v), std::max(u, v));
              ++found;
            }
            const auto y = static_cast<std::size_t>(v);
            const auto visit = [&](std::int32_t w, double step) {
              // In a tree the one neighbour already seen is the vertex the walk came from. Any
              // other is reached by a single path, so d + step is its path length and no heap
              // entry ever needs lowering.
              if (std::find(seen.begin(), seen.end(), w) != seen.end()) return;
              heap.emplace_back(d + step, w);
              std::push_heap(heap.begin(), heap.end(), later);
            };
            if (form.parent[y] >= 0) visit(form.parent[y], length(y));
            for (const std::int32_t w : children[y]) visit(w, length(static_cast<std::size_t>(w)));
          }
        }
      },
      interrupted);
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (auto& block : found_in) {
    pairs.insert(pairs.end(), block.begin(), block.end());
    block = {};
  }
  if (interrupted && pairs.size() >= kStepsPerCheck) interrupted();
  // Duplicates may come from different blocks, and std::unique removes adjacent ones only, so the
  // sort must come first.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

double float64_error(const HyperbolicTree& form,
                     const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                     const InterruptCheck& interrupted) {
  const double infinity = std::numeric_limits<double>::infinity();
  std::vector<double> half(form.radius.size());
  for (std::size_t x = 0; x < form.radius.size(); ++x) {
    check_every(interrupted, x);
    const double r = form.radius[x];
    const double t = std::tanh(r / 2);
    // Written as negations so that a NaN radius fails too. The disk gives out first: tanh(r/2)
    // rounds to 1 a little past r = 38, while cosh r overflows near 710.
    if (!(t < 1) || !(1 - t * t > 0) || !std::isfinite(std::cosh(r))) return infinity;
    // Equals 1 / (1 - t * t), but computed without the cancellation that difference suffers when t
    // is near 1.
    half[x] = std::cosh(r / 2) * std::cosh(r / 2);
  }
  // Once per vertex rather than once per pair.
  const std::vector<double> sheet =
      float64_coordinates(form, HyperbolicModel::hyperboloid, interrupted);
  // The largest of the blocks' maxima: the same on any number of threads.
  const std::size_t blocks = (pairs.size() + kPairsPerBlock - 1) / kPairsPerBlock;
  // At least one slot, so that max_element has something to point at when there are no pairs; the
  // result is then 0.
  std::vector<double> worst(std::max<std::size_t>(blocks, 1), 0.0);
  const int threads =
      static_cast<int>(std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency())));
  run_blocks(
      blocks, threads,
      [&](std::size_t b, std::size_t) {
        const std::size_t end = std::min(pairs.size(), (b + 1) * kPairsPerBlock);
        for (std::size_t k = b * kPairsPerBlock; k < end; ++k) {
          worst[b] =
              std::max(worst[b], pair_error(form, half, sheet, pairs[k].first, pairs[k].second));
        }
      },
      interrupted);
  return *std::max_element(worst.begin(), worst.end()) / kTolerance;
}

Float64Scale largest_float64_scale(const WeightedTree& tree, std::int32_t root,
                                   const InterruptCheck& interrupted, int dim) {
  HyperbolicTree unit = build_hyperbolic_tree(tree, 1.0, root, interrupted, false, dim);
  const auto pairs = float64_check_pairs(unit, interrupted);
  if (pairs.empty()) return {1.0, std::move(unit)};
  // The form at the last tau tried, kept only where exact, and at exp2(low) once low has moved
  // off 0, where the unit form is the one.
  std::optional<HyperbolicTree> probe;
  std::optional<HyperbolicTree> at_low_form;
  // log of the error ratio at log2(tau): exact where <= 0.
  const auto excess = [&](double log_tau) {
    // Stays infinite if `rescaled` throws, so an overflowing tau counts as inexact. `probe` may
    // then still hold an earlier form, which the reset below discards.
    double value = std::numeric_limits<double>::infinity();
    try {
      probe = rescaled(unit, std::exp2(log_tau), interrupted);
      value = std::log(float64_error(*probe, pairs, interrupted));
    } catch (const std::invalid_argument&) {
      // tau times the height overflows: far past exact.
    }
    if (!(value <= 0)) probe.reset();
    return value;
  };
  // Moves the form out of its argument, or out of `unit` if that is empty, so it may be called
  // once, as the last step.
  const auto found = [&](double log_tau, std::optional<HyperbolicTree>& form) {
    return Float64Scale{std::exp2(log_tau), form ? std::move(*form) : std::move(unit)};
  };
  double low = 0;
  double high = 0;
  double at_low = std::log(float64_error(unit, pairs, interrupted));
  double at_high = at_low;
  // Tau 1 is exact, so double it until a trial fails. If 2 and 4 hold and 8 fails, low ends at 2
  // and high at 3, with at_low_form holding the form for tau 4.
  if (at_low <= 0) {
    while (at_high <= 0) {
      if (high >= kRange) return found(high, probe);
      low = high;
      at_low = at_high;
      at_low_form = std::move(probe);
      at_high = excess(++high);
    }
  } else {
    // Tau 1 fails, so halve it until a trial holds, which leaves high one step above low.
    while (at_low > 0) {
      if (low <= -kRange) return {std::numeric_limits<double>::quiet_NaN(), std::nullopt};
      high = low;
      at_high = at_low;
      at_low = excess(--low);
    }
    at_low_form = std::move(probe);
  }
  // The log error is nearly linear in tau: interpolate, kept off the ends so that both move.
  while (high - low > kPrecision) {
    const double width = high - low;
    double mid = low + width / 2;
    if (std::isfinite(at_high) && std::isfinite(at_low) && at_high > at_low) {
      // The zero of the line through both ends, taken in tau and not in its log. With low 2, high
      // 3 and log errors -1 and 3, t = 4 + 4 * 1/4 = 5, so mid starts at log2(5), about 2.32.
      const double t =
          std::exp2(low) + (std::exp2(high) - std::exp2(low)) * -at_low / (at_high - at_low);
      mid = std::clamp(std::log2(t), low + width / 8, high - width / 8);
      // Just past the estimate, so that a good guess closes the bracket from above.
      if (mid + kPrecision / 2 < high) mid = std::min(mid + kPrecision / 2, high - width / 8);
    }
    const double value = excess(mid);
    if (value <= 0) {
      low = mid;
      at_low = value;
      at_low_form = std::move(probe);
    } else {
      high = mid;
      at_high = value;
    }
  }
  // Returns the lower end because its form has passed the test; high has failed it.
  return found(low, at_low_form);
}

double largest_float64_tau(const WeightedTree& tree, std::int32_t root,
                           const InterruptCheck& interrupted, int dim) {
  return largest_float64_scale(tree, root, interrupted, dim).tau;
}

double largest_float64_tau(const HyperbolicTree& form, const InterruptCheck& interrupted) {
  std::vector<std::int64_t> u, v;
  std::vector<double> length;
  for (std::size_t x = 0; x < form.parent.size(); ++x) {
    check_every(interrupted, x);
    const std::int32_t p = form.parent[x];
    if (p < 0) continue;
    u.push_back(form.original_id[static_cast<std::size_t>(p)]);
    v.push_back(form.original_id[x]);
    length.push_back(form.tree_depth[x] - form.tree_depth[static_cast<std::size_t>(p)]);
  }
  const WeightedTree tree = make_weighted_tree(form.n_points, u.data(), v.data(), length.data(),
                                               length.size(), interrupted);
  return largest_float64_tau(tree, form.root, interrupted, form.dim);
}

double added_distortion(const HyperbolicTree& form, std::size_t pairs) {
  const std::int32_t n = form.n_points;
  if (n < 2) return 0.0;
  RandomEngine rng = seeded_engine();
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < pairs; ++k) {
    const auto i = static_cast<std::int32_t>(draw_below(rng, static_cast<std::uint32_t>(n)));
    const auto j = static_cast<std::int32_t>(draw_below(rng, static_cast<std::uint32_t>(n)));
    const double d = tree_distance(form, i, j);
    // Skips a point drawn twice and distinct points at distance 0, which would divide by zero; the
    // mean is over the draws that remain.
    if (d <= 0) continue;
    // Dividing by tau brings the distance back to the tree's units: at tau 4, a distance of 11.6
    // against a path of 3 gives |2.9 - 3| / 3, about 0.033.
    sum += std::abs(hyperbolic_distance(form, i, j) / form.tau - d) / d;
    ++count;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

}  // namespace kelvaran
