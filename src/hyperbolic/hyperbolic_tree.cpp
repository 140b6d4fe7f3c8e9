#include "hyperbolic/hyperbolic_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/random_source.hpp"
#include "hyperbolic/float64_coordinates.hpp"
#include "hyperbolic/sphere_spread.hpp"
#include "parallel/block_scheduler.hpp"

namespace kelvaran {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLn2 = 0.69314718055994530942;

double wrap_angle(double x) { return std::remainder(x, 2 * kPi); }

// log(sinh x) for x > 0, without overflow: sinh x = e^x (1 - e^-2x) / 2.
double log_sinh(double x) {
  if (x < 20) return std::log(std::sinh(x));
  return x - kLn2 + std::log1p(-std::exp(-2 * x));
}

// sinh(a - b) / (cosh a sinh b) for a >= 0, b > 0, without overflow: the exponentials it is
// made of combine to e^{-2 min(a, b)}.
double skew_ratio(double a, double b) {
  const double gap = std::abs(a - b);
  const double value = 2 * std::exp(-2 * std::min(a, b)) * -std::expm1(-2 * gap) /
                       ((1 + std::exp(-2 * a)) * -std::expm1(-2 * b));
  return a >= b ? value : -value;
}

// The angle at the end of side `a` of a triangle with sides a >= 0, b > 0 enclosing the angle
// gamma in [0, pi], from the cotangent rule cosh a cos g = sinh a coth b - sin g cot(angle),
// divided through by cosh a and with tanh a coth b - cos g split into parts without
// cancellation.
double far_angle(double a, double b, double gamma) {
  const double s = std::sin(gamma / 2);
  const double y = std::sin(gamma) * 2 * std::exp(-a) / (1 + std::exp(-2 * a));
  return std::atan2(y, skew_ratio(a, b) + 2 * s * s);
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0;
  for (std::size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Half the angle between unit vectors a and b, from |a - b| and |a + b|: accurate at any
// angle, where an arcsine or arccosine loses half the digits near one end.
double half_angle(std::size_t d, const double* a, const double* b) {
  double minus = 0;
  double plus = 0;
  for (std::size_t k = 0; k < d; ++k) {
    minus += (a[k] - b[k]) * (a[k] - b[k]);
    plus += (a[k] + b[k]) * (a[k] + b[k]);
  }
  return std::atan2(std::sqrt(minus), std::sqrt(plus));
}

// How a viewer sees itself in dim > 2 dimensions: no direction, the identity turn (rho 0).
void own_view(std::size_t d, double* theta, double* turn) {
  std::fill(theta, theta + d, 0.0);
  std::fill(turn, turn + d * d, 0.0);
  for (std::size_t k = 0; k < d; ++k) turn[k * d + k] = 1.0;
}

// step_down in dim > 2 dimensions: from how w sees v's parent p (rho, theta, turn) to how it
// sees v, written to the *_v arguments, which must not alias the others; turn_v null leaves
// the rotation out, for a vertex whose view goes no further. The triangle w, p, v
// lies in the plane spanned at p by u1, the direction of w, and `out`, the direction of v.
void space_step(std::size_t d, double b, const double* out, double rho, const double* theta,
                const double* turn, double& rho_v, double* theta_v, double* turn_v) {
  if (b == 0) {
    rho_v = rho;
    std::copy(theta, theta + d, theta_v);
    if (turn_v) std::copy(turn, turn + d * d, turn_v);
    return;
  }
  if (rho == 0) {
    // The viewer coincides with v's parent and shares its frame.
    rho_v = b;
    if (turn_v) own_view(d, theta_v, turn_v);
    std::copy(out, out + d, theta_v);
    return;
  }
  thread_local std::vector<double> scratch;
  scratch.assign(6 * d, 0.0);
  double* u1 = scratch.data();
  double* a2 = u1 + d;
  double* m1 = a2 + d;
  double* m2 = m1 + d;
  double* back = m2 + d;
  double* turned = back + d;
  for (std::size_t i = 0; i < d; ++i) {
    for (std::size_t k = 0; k < d; ++k) u1[k] -= turn[i * d + k] * theta[i];
  }
  const double c = dot(u1, out, d);
  const double gamma = 2 * half_angle(d, u1, out);
  rho_v = opposite_side(rho, b, std::sin(gamma / 2));
  const double alpha = far_angle(rho, b, gamma);
  const double beta = far_angle(b, rho, gamma);
  for (std::size_t k = 0; k < d; ++k) a2[k] = out[k] - c * u1[k];
  const double n = std::sqrt(dot(a2, a2, d));
  for (std::size_t k = 0; k < d; ++k) back[k] = -std::cos(beta) * out[k];
  std::copy(back, back + d, turned);
  if (turn_v) std::copy(turn, turn + d * d, turn_v);
  if (n > 0) {
    for (std::size_t k = 0; k < d; ++k) {
      a2[k] /= n;
      back[k] += std::sin(beta) * (u1[k] - c * out[k]) / n;
    }
    // R, the turn by the triangle's area from u1 towards out: turn_v is turn R, and theta_v
    // is -turn_v back.
    const double area = std::max(0.0, kPi - alpha - beta - gamma);
    const double cos_1 = std::cos(area) - 1;
    const double sin_a = std::sin(area);
    const double along_1 = dot(back, u1, d);
    const double along_2 = dot(back, a2, d);
    for (std::size_t k = 0; k < d; ++k) {
      turned[k] = back[k] + cos_1 * (along_1 * u1[k] + along_2 * a2[k]) +
                  sin_a * (along_1 * a2[k] - along_2 * u1[k]);
    }
    if (turn_v) {
      for (std::size_t i = 0; i < d; ++i) {
        m1[i] = dot(turn + i * d, u1, d);
        m2[i] = dot(turn + i * d, a2, d);
      }
      for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t k = 0; k < d; ++k) {
          turn_v[i * d + k] +=
              m1[i] * (cos_1 * u1[k] - sin_a * a2[k]) + m2[i] * (cos_1 * a2[k] + sin_a * u1[k]);
        }
      }
    }
  }
  for (std::size_t i = 0; i < d; ++i) theta_v[i] = -dot(turn + i * d, turned, d);
}

// Rows of point pairs per block of the mean average precision.
constexpr std::size_t kRowsPerBlock = 16;

// run_blocks takes 0 and below as one thread per hardware thread.
int requested_threads(unsigned threads) {
  return static_cast<int>(std::min<unsigned>(threads, 1u << 16));
}

// The depth of the lowest common ancestor of u and v: ancestors at equal depths agree down to
// it and differ below.
std::int32_t common_depth(const HyperbolicTree& form, std::int32_t u, std::int32_t v) {
  const std::int32_t* au = form.ancestor.data() + form.first[static_cast<std::size_t>(u)];
  const std::int32_t* av = form.ancestor.data() + form.first[static_cast<std::size_t>(v)];
  std::int32_t low = 0;
  std::int32_t high =
      std::min(form.depth[static_cast<std::size_t>(u)], form.depth[static_cast<std::size_t>(v)]);
  while (low < high) {
    const std::int32_t mid = low + (high - low + 1) / 2;
    if (au[mid] == av[mid]) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

void check_point(const HyperbolicTree& form, std::int32_t id, const char* what) {
  if (id < 0 || id >= form.n_points) {
    throw std::invalid_argument(std::string(what) + " " + std::to_string(id) +
                                " is not a point (0.." + std::to_string(form.n_points - 1) + ")");
  }
}

std::int32_t dense_id(const std::vector<std::int64_t>& original_id, std::int32_t n_points,
                      std::int64_t id) {
  if (id >= 0 && id < n_points) return static_cast<std::int32_t>(id);
  const auto it = std::lower_bound(original_id.begin() + n_points, original_id.end(), id);
  if (id < 0 || it == original_id.end() || *it != id) {
    throw std::invalid_argument("vertex " + std::to_string(id) + " is not in the tree");
  }
  return static_cast<std::int32_t>(it - original_id.begin());
}

constexpr unsigned kMaxPolarThreads = 8;
constexpr std::size_t kSubtreesPerThread = 16;
constexpr std::size_t kPolarParallelFrom = 50000;

// Table entries filled between two interruption checks: each is a step down, a few logs.
constexpr std::size_t kEntriesPerCheck = std::size_t{1} << 18;

}  // namespace

void step_down(const HyperbolicTree& form, std::int32_t v, Seen& seen) {
  const auto x = static_cast<std::size_t>(v);
  const double b = form.edge[x];
  if (b == 0) return;
  if (seen.rho == 0) {
    // The viewer coincides with v's parent and shares its frame.
    seen = Seen{b, form.out[x], form.in[x]};
    return;
  }
  const double a = seen.rho;
  const double turn = wrap_angle(form.out[x] - seen.back);
  const double gamma = std::abs(turn);
  const double side = turn < 0 ? -1.0 : 1.0;
  seen.rho = opposite_side(a, b, std::sin(gamma / 2));
  seen.theta = wrap_angle(seen.theta - side * far_angle(a, b, gamma));
  seen.back = wrap_angle(form.in[x] + side * far_angle(b, a, gamma));
}

namespace {

// Subtrees shared out among threads: the largest whose size is at most a share (the vertices
// over kSubtreesPerThread times the threads) and at least 1 / kSmallestShare of it, each to a
// thread (`owner`, by its top), largest first, each to the least loaded. Every vertex in one
// has its top in `top`; the rest (-1), the vertices above them and the smaller subtrees off
// those, stay with the calling thread. A long path's view depends on all of it, so no split by
// depth alone can share out a tree hung from the end of a long spine. `tops` is empty when the
// pass is not worth sharing out.
struct SubtreeShare {
  unsigned threads = 1;
  std::vector<std::int32_t> tops;
  std::vector<std::int32_t> top;
  std::vector<unsigned> owner;
};

constexpr std::size_t kSmallestShare = 64;

SubtreeShare share_subtrees(const HyperbolicTree& form, const std::vector<std::int32_t>& order,
                            unsigned threads, const InterruptCheck& interrupted) {
  const std::size_t count = order.size();
  SubtreeShare share;
  share.threads =
      threads > 0 ? threads
                  : std::min(kMaxPolarThreads, std::max(1u, std::thread::hardware_concurrency()));
  if (share.threads < 2 || count < kPolarParallelFrom) return share;
  const std::size_t most = count / (kSubtreesPerThread * share.threads);
  std::vector<std::size_t> size(count, 1);
  for (std::size_t k = count; k-- > 0;) {
    check_every(interrupted, count - 1 - k);
    const auto x = static_cast<std::size_t>(order[k]);
    if (form.parent[x] >= 0) size[static_cast<std::size_t>(form.parent[x])] += size[x];
  }
  share.top.assign(count, -1);
  for (std::size_t k = 0; k < count; ++k) {
    check_every(interrupted, k);
    const auto x = static_cast<std::size_t>(order[k]);
    const std::int32_t p = form.parent[x];
    if (p < 0) continue;
    const auto px = static_cast<std::size_t>(p);
    if (share.top[px] >= 0) {
      share.top[x] = share.top[px];
    } else if (size[x] <= most && size[px] > most && size[x] * kSmallestShare >= most) {
      share.top[x] = order[k];
      share.tops.push_back(order[k]);
    }
  }
  std::sort(share.tops.begin(), share.tops.end(), [&](std::int32_t a, std::int32_t b) {
    return size[static_cast<std::size_t>(a)] > size[static_cast<std::size_t>(b)];
  });
  std::vector<std::size_t> load(share.threads, 0);
  share.owner.assign(count, 0);
  for (std::size_t k = 0; k < share.tops.size(); ++k) {
    check_every(interrupted, k);
    const auto t = static_cast<std::size_t>(share.tops[k]);
    const auto least =
        static_cast<unsigned>(std::min_element(load.begin(), load.end()) - load.begin());
    share.owner[t] = least;
    load[least] += size[t];
  }
  return share;
}

// Fills radius and angle from the edges, visiting `order` (parents before children). A vertex
// needs only its parent's values, so any split among threads gives the same values.
void polar_pass(HyperbolicTree& form, const std::vector<std::int32_t>& order, unsigned threads,
                const InterruptCheck& interrupted) {
  const std::size_t count = order.size();
  form.radius.assign(count, 0.0);
  form.angle.assign(count, 0.0);
  std::vector<double> back(count, 0.0);
  const auto place = [&](std::int32_t v) {
    const auto x = static_cast<std::size_t>(v);
    const std::int32_t p = form.parent[x];
    if (p < 0) return;
    const auto px = static_cast<std::size_t>(p);
    Seen seen{form.radius[px], form.angle[px], back[px]};
    step_down(form, v, seen);
    form.radius[x] = seen.rho;
    form.angle[x] = seen.theta;
    back[x] = seen.back;
  };
  const SubtreeShare share = share_subtrees(form, order, threads, interrupted);
  for (std::size_t k = 0; k < count; ++k) {
    check_every(interrupted, k);
    if (share.tops.empty() || share.top[static_cast<std::size_t>(order[k])] < 0) place(order[k]);
  }
  if (share.tops.empty()) return;
  // Only the calling thread (worker 0) may check; the others' groups are as short as its own.
  run_blocks(share.threads, static_cast<int>(share.threads),
             [&](std::size_t group, std::size_t worker) {
               for (std::size_t k = 0; k < count; ++k) {
                 if (worker == 0) check_every(interrupted, k);
                 const std::int32_t v = order[k];
                 const std::int32_t above = share.top[static_cast<std::size_t>(v)];
                 if (above >= 0 && share.owner[static_cast<std::size_t>(above)] == group) {
                   place(v);
                 }
               }
             });
}

// How the root sees each vertex on the current path of a depth-first walk in dim > 2
// dimensions, one slot per level, slot 0 the view of the walk's first vertex's parent: only
// the path's rotations are held.
struct PathViews {
  std::vector<double> theta;
  std::vector<double> turn;

  void reserve_levels(std::size_t levels, std::size_t d) {
    if (theta.size() < levels * d) {
      theta.resize(levels * d);
      turn.resize(levels * d * d);
    }
  }
};

// Places `first` and, depth first, the vertices below it, from the view of its parent in views
// slot 0 (unused for the root), calling tick() per vertex. A child for which skip(child) holds
// is left out, and its parent's view passed to hold(parent, theta, turn) once.
template <typename Tick, typename Skip, typename Hold>
void place_below(HyperbolicTree& form, const std::vector<std::size_t>& start,
                 const std::vector<std::int32_t>& children, std::int32_t first, PathViews& views,
                 std::vector<std::int32_t>& stack, Tick tick, Skip skip, Hold hold) {
  const auto d = static_cast<std::size_t>(form.dim);
  const auto base = static_cast<std::size_t>(form.depth[static_cast<std::size_t>(first)]);
  stack.assign(1, first);
  while (!stack.empty()) {
    tick();
    const std::int32_t v = stack.back();
    stack.pop_back();
    const auto x = static_cast<std::size_t>(v);
    const std::size_t level = static_cast<std::size_t>(form.depth[x]) - base + 1;
    views.reserve_levels(level + 1, d);
    double* theta = &views.theta[level * d];
    double* turn = &views.turn[level * d * d];
    const bool leaf = start[x] == start[x + 1];
    if (v == form.root) {
      own_view(d, theta, turn);
    } else {
      const auto px = static_cast<std::size_t>(form.parent[x]);
      space_step(d, form.edge[x], &form.out_dir[x * d], form.radius[px], theta - d, turn - d * d,
                 form.radius[x], theta, leaf ? nullptr : turn);
    }
    std::copy(theta, theta + d, &form.direction[x * d]);
    bool held = false;
    for (std::size_t c = start[x]; c < start[x + 1]; ++c) {
      if (!skip(children[c])) {
        stack.push_back(children[c]);
      } else if (!held) {
        hold(v, theta, turn);
        held = true;
      }
    }
  }
}

// polar_pass in dim > 2 dimensions, depth first. Shared out, the calling thread's walk keeps
// the views of the parents of the shared subtrees, from which each thread walks its own.
void polar_pass_space(HyperbolicTree& form, const std::vector<std::int32_t>& order,
                      unsigned threads, const InterruptCheck& interrupted) {
  const std::size_t count = form.parent.size();
  const auto d = static_cast<std::size_t>(form.dim);
  form.radius.assign(count, 0.0);
  form.direction.assign(count * d, 0.0);
  std::vector<std::size_t> start(count + 1, 0);
  for (std::size_t x = 0; x < count; ++x) {
    if (form.parent[x] >= 0) ++start[static_cast<std::size_t>(form.parent[x]) + 1];
  }
  for (std::size_t x = 0; x < count; ++x) start[x + 1] += start[x];
  std::vector<std::int32_t> children(start[count]);
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t x = 0; x < count; ++x) {
    check_every(interrupted, x);
    const std::int32_t p = form.parent[x];
    if (p >= 0) children[fill[static_cast<std::size_t>(p)]++] = static_cast<std::int32_t>(x);
  }
  const SubtreeShare share = share_subtrees(form, order, threads, interrupted);
  const std::size_t view_size = d + d * d;
  // The held views, by vertex: the slot of its view, or -1.
  std::vector<std::int32_t> held(share.tops.empty() ? 0 : count, -1);
  std::vector<double> held_views;
  std::size_t steps = 0;
  PathViews views;
  std::vector<std::int32_t> stack;
  place_below(
      form, start, children, form.root, views, stack, [&] { check_every(interrupted, steps++); },
      [&](std::int32_t c) {
        return !share.tops.empty() && share.top[static_cast<std::size_t>(c)] == c;
      },
      [&](std::int32_t v, const double* theta, const double* turn) {
        held[static_cast<std::size_t>(v)] =
            static_cast<std::int32_t>(held_views.size() / view_size);
        held_views.insert(held_views.end(), theta, theta + d);
        held_views.insert(held_views.end(), turn, turn + d * d);
      });
  if (share.tops.empty()) return;
  std::vector<std::vector<std::int32_t>> groups(share.threads);
  for (const std::int32_t t : share.tops) {
    groups[share.owner[static_cast<std::size_t>(t)]].push_back(t);
  }
  std::vector<PathViews> worker_views(share.threads);
  std::vector<std::vector<std::int32_t>> worker_stacks(share.threads);
  // Only the calling thread (worker 0) may check; the others' groups are as short as its own.
  run_blocks(share.threads, static_cast<int>(share.threads),
             [&](std::size_t group, std::size_t worker) {
               PathViews& mine = worker_views[worker];
               std::size_t ticks = 0;
               for (const std::int32_t t : groups[group]) {
                 const auto p = static_cast<std::size_t>(form.parent[static_cast<std::size_t>(t)]);
                 const double* view = &held_views[static_cast<std::size_t>(held[p]) * view_size];
                 mine.reserve_levels(1, d);
                 std::copy(view, view + d, mine.theta.begin());
                 std::copy(view + d, view + view_size, mine.turn.begin());
                 place_below(
                     form, start, children, t, mine, worker_stacks[worker],
                     [&] {
                       if (worker == 0) check_every(interrupted, ticks++);
                     },
                     [](std::int32_t) { return false; },
                     [](std::int32_t, const double*, const double*) {});
               }
             });
}

// On up to `threads` threads, 0 for up to kMaxPolarThreads, one per hardware thread.
void place_vertices(HyperbolicTree& form, const std::vector<std::int32_t>& order,
                    const InterruptCheck& interrupted, unsigned threads = 0) {
  if (form.dim == 2) {
    polar_pass(form, order, threads, interrupted);
  } else {
    polar_pass_space(form, order, threads, interrupted);
  }
}

// How w sees v in dim > 2 dimensions, walked from w down the path: rho returned, theta (dim
// values) written.
double walk_view(const HyperbolicTree& form, std::int32_t w, std::int32_t v, double* theta) {
  const auto d = static_cast<std::size_t>(form.dim);
  thread_local std::vector<std::int32_t> path;
  thread_local std::vector<double> views;
  path.clear();
  for (std::int32_t x = v; x != w; x = form.parent[static_cast<std::size_t>(x)]) path.push_back(x);
  views.resize(2 * (d + d * d));
  double* now = views.data();
  double* next = now + d + d * d;
  double rho = 0;
  own_view(d, now, now + d);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const auto x = static_cast<std::size_t>(*it);
    double rho_next = 0;
    space_step(d, form.edge[x], &form.out_dir[x * d], rho, now, now + d, rho_next, next,
               it + 1 == path.rend() ? nullptr : next + d);
    rho = rho_next;
    std::swap(now, next);
  }
  std::copy(now, now + d, theta);
  return rho;
}

// The distance between two vertices seen from a common ancestor at rho_u, rho_v in directions
// theta_u, theta_v of dim values.
double distance_from_views(std::size_t d, double rho_u, const double* theta_u, double rho_v,
                           const double* theta_v) {
  return opposite_side(rho_u, rho_v, std::sin(half_angle(d, theta_u, theta_v)));
}

// Calls visit(x, px) for every vertex x but the root in the rooted order (parents first), with
// its parent px, both as indices, checking for interruption.
template <typename Visit>
void for_each_child(const RootedOrder& rooted, const InterruptCheck& interrupted, Visit visit) {
  for (std::size_t k = 0; k < rooted.order.size(); ++k) {
    check_every(interrupted, k);
    const auto x = static_cast<std::size_t>(rooted.order[k]);
    const std::int32_t p = rooted.parent[x];
    if (p >= 0) visit(x, static_cast<std::size_t>(p));
  }
}

// The directions of every vertex's non-zero edges in the plane: each cluster's at equal angles.
void spread_edges_plane(HyperbolicTree& form, const RootedOrder& rooted,
                        const std::vector<std::int32_t>& anchor,
                        const std::vector<std::int32_t>& spread,
                        const InterruptCheck& interrupted) {
  const std::size_t count = form.parent.size();
  form.out.assign(count, 0.0);
  form.in.assign(count, 0.0);
  // Direction of the parent in each cluster's frame (the root's children start at angle 0),
  // and the next free slot around it.
  std::vector<double> base(count, 0.0);
  std::vector<std::int32_t> next_slot(count);
  for_each_child(rooted, interrupted, [&](std::size_t x, std::size_t px) {
    const auto cluster = static_cast<std::size_t>(anchor[px]);
    form.out[x] = base[cluster];
    form.in[x] = base[cluster];
    if (form.edge[x] > 0) {
      // Slot 0 is the parent's direction except around the root, which has no parent.
      if (next_slot[cluster] == 0 && cluster != static_cast<std::size_t>(form.root)) {
        next_slot[cluster] = 1;
      }
      form.out[x] = wrap_angle(base[cluster] + 2 * kPi * next_slot[cluster]++ / spread[cluster]);
      form.in[x] = wrap_angle(form.out[x] + kPi);
      base[x] = form.in[x];
    }
  });
}

// The share of its angle from the far side that a child's direction keeps: children squeezed
// towards the side opposite the parent bend the paths through their parent less, at the cost of
// closer siblings. Measured on the WordNet mammals at the float64 tau in 10 dimensions
// (bench/hyperbolic.py): distortion 0.34 unsqueezed, 0.21 at 0.6, MAP 0.999 and 0.986, and
// MAP falls to 0.88 at 0.55.
constexpr double kFarShare = 0.6;

// `from`, a unit vector at angle t from e_1, turned in its plane with e_1 to the angle
// kFarShare (pi - t) from -e_1.
void squeeze(std::size_t d, const double* from, double* to) {
  const double c = std::clamp(from[0], -1.0, 1.0);
  const double side = std::sqrt(std::max(0.0, 1 - c * c));
  const double far = kFarShare * (kPi - std::acos(c));
  to[0] = -std::cos(far);
  for (std::size_t j = 1; j < d; ++j) to[j] = side > 0 ? std::sin(far) * from[j] / side : 0.0;
}

// Directions of every vertex's non-zero edges in dim > 2 dimensions, clusters as in the plane:
// each cluster's edges take the rows of sphere_spread of its degree, squeezed, mapped by the
// reflection that takes e_1 onto the direction of its parent; the root's keep theirs.
void spread_edges(HyperbolicTree& form, const RootedOrder& rooted,
                  const std::vector<std::int32_t>& anchor, const std::vector<std::int32_t>& spread,
                  const InterruptCheck& interrupted) {
  const std::size_t count = form.parent.size();
  const auto d = static_cast<std::size_t>(form.dim);
  form.out_dir.assign(count * d, 0.0);
  std::vector<double> base(count * d, 0.0);
  base[static_cast<std::size_t>(form.root) * d] = 1.0;
  std::vector<std::int32_t> next_slot(count, 0);
  std::map<std::int32_t, std::vector<double>> spreads;
  std::vector<double> mirror(d);
  std::vector<double> squeezed(d);
  for_each_child(rooted, interrupted, [&](std::size_t x, std::size_t px) {
    const auto cluster = static_cast<std::size_t>(anchor[px]);
    const double* from = &base[cluster * d];
    double* to = &form.out_dir[x * d];
    if (form.edge[x] == 0) {
      std::copy(from, from + d, to);
      return;
    }
    if (next_slot[cluster] == 0 && cluster != static_cast<std::size_t>(form.root)) {
      next_slot[cluster] = 1;
    }
    auto found = spreads.find(spread[cluster]);
    if (found == spreads.end()) {
      found =
          spreads.emplace(spread[cluster], sphere_spread(form.dim, spread[cluster], interrupted))
              .first;
    }
    const double* spread_row = &found->second[static_cast<std::size_t>(next_slot[cluster]++) * d];
    if (cluster == static_cast<std::size_t>(form.root)) {
      std::copy(spread_row, spread_row + d, squeezed.begin());
    } else {
      squeeze(d, spread_row, squeezed.data());
    }
    const double* row = squeezed.data();
    for (std::size_t j = 0; j < d; ++j) mirror[j] = (j == 0 ? 1.0 : 0.0) - from[j];
    const double length = std::sqrt(dot(mirror.data(), mirror.data(), d));
    const double along = length > 0 ? 2 * dot(mirror.data(), row, d) / (length * length) : 0;
    for (std::size_t j = 0; j < d; ++j) to[j] = row[j] - along * mirror[j];
    const double norm = std::sqrt(dot(to, to, d));
    for (std::size_t j = 0; j < d; ++j) {
      to[j] /= norm;
      base[x * d + j] = -to[j];
    }
  });
}

}  // namespace

double opposite_side(double a, double b, double sin_half_gamma) {
  if (a == 0) return b;
  if (b == 0) return a;
  const double inf = std::numeric_limits<double>::infinity();
  const double log_gap = a == b ? -inf : 2 * log_sinh(std::abs(a - b) / 2);
  const double log_turn = sin_half_gamma == 0
                              ? -inf
                              : log_sinh(a) + log_sinh(b) + 2 * std::log(std::abs(sin_half_gamma));
  const double high = std::max(log_gap, log_turn);
  if (high == -inf) return 0.0;
  const double log_sum = high + std::log1p(std::exp(std::min(log_gap, log_turn) - high));
  // c = 2 asinh(e^{L/2}); for L >= 0, asinh y = log y + log(1 + sqrt(1 + 1/y^2)).
  if (log_sum < 0) return 2 * std::asinh(std::exp(log_sum / 2));
  return log_sum + 2 * std::log(1 + std::sqrt(1 + std::exp(-log_sum)));
}

namespace {

// Fills the ancestor table when it fits in kMaxHyperbolicFormBytes, visiting `order` (parents
// before children): each vertex's entries come from its parent's.
void add_table(HyperbolicTree& form, const std::vector<std::int32_t>& order,
               const InterruptCheck& interrupted) {
  const std::size_t count = form.parent.size();
  std::vector<std::size_t> first(count + 1, 0);
  for (std::size_t x = 0; x < count; ++x) {
    first[x + 1] = first[x] + static_cast<std::size_t>(form.depth[x]) + 1;
  }
  const int dim = form.dim;
  const auto d = static_cast<std::uint64_t>(dim);
  const std::uint64_t entry_bytes =
      sizeof(std::int32_t) + (dim == 2 ? 3 : 1 + d + d * d) * sizeof(double);
  if (first[count] > kMaxHyperbolicFormBytes / entry_bytes) return;
  const std::size_t entries = first[count];
  form.first = std::move(first);
  form.ancestor.resize(entries);
  form.rho.resize(entries);
  if (dim == 2) {
    form.theta.resize(entries);
    form.back.resize(entries);
  } else {
    form.theta_dir.resize(entries * d);
    form.turn.resize(entries * d * d);
  }
  std::size_t done = 0;
  std::size_t next_check = kEntriesPerCheck;
  for (const std::int32_t v : order) {
    const auto x = static_cast<std::size_t>(v);
    const std::size_t at = form.first[x];
    const std::int32_t p = form.parent[x];
    const std::size_t own = at + static_cast<std::size_t>(form.depth[x]);
    form.ancestor[own] = v;
    form.rho[own] = 0.0;
    if (dim == 2) {
      form.theta[own] = 0.0;
      form.back[own] = 0.0;
    } else {
      own_view(d, &form.theta_dir[own * d], &form.turn[own * d * d]);
    }
    if (p < 0) continue;
    // An entry costs a few logs in the plane, a rotation's dim^2 products beyond.
    done += static_cast<std::size_t>(form.depth[x]) * (dim == 2 ? 1 : d * d);
    if (interrupted && done >= next_check) {
      next_check = done + kEntriesPerCheck;
      interrupted();
    }
    // The parent's entries end with its own, (p, 0, 0, 0): v seen from p itself.
    const std::size_t from = form.first[static_cast<std::size_t>(p)];
    for (std::int32_t k = 0; k < form.depth[x]; ++k) {
      const std::size_t w = from + static_cast<std::size_t>(k);
      const std::size_t e = at + static_cast<std::size_t>(k);
      form.ancestor[e] = form.ancestor[w];
      if (dim == 2) {
        Seen seen{form.rho[w], form.theta[w], form.back[w]};
        step_down(form, v, seen);
        form.rho[e] = seen.rho;
        form.theta[e] = seen.theta;
        form.back[e] = seen.back;
      } else {
        space_step(d, form.edge[x], &form.out_dir[x * d], form.rho[w], &form.theta_dir[w * d],
                   &form.turn[w * d * d], form.rho[e], &form.theta_dir[e * d],
                   &form.turn[e * d * d]);
      }
    }
  }
}

// Vertices by depth, by counting: parents before children.
std::vector<std::int32_t> depth_order(const HyperbolicTree& form,
                                      const InterruptCheck& interrupted) {
  const std::size_t count = form.parent.size();
  const std::int32_t deepest = *std::max_element(form.depth.begin(), form.depth.end());
  std::vector<std::size_t> start(static_cast<std::size_t>(deepest) + 2, 0);
  for (const std::int32_t d : form.depth) ++start[static_cast<std::size_t>(d) + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  std::vector<std::int32_t> order(count);
  for (std::size_t x = 0; x < count; ++x) {
    check_every(interrupted, x);
    order[start[static_cast<std::size_t>(form.depth[x])]++] = static_cast<std::int32_t>(x);
  }
  return order;
}

}  // namespace

HyperbolicTree build_hyperbolic_tree(const WeightedTree& tree, double tau, std::int32_t root,
                                     const InterruptCheck& interrupted, bool table, int dim) {
  if (!std::isfinite(tau) || tau <= 0) {
    throw std::invalid_argument("tau must be finite and positive; got " + std::to_string(tau));
  }
  if (dim < 2 || dim > kMaxHyperbolicDim) {
    throw std::invalid_argument("dim must be from 2 to " + std::to_string(kMaxHyperbolicDim) +
                                "; got " + std::to_string(dim));
  }
  const std::int32_t vertices = tree.vertex_count();
  if (root < 0 || root >= vertices) {
    throw std::invalid_argument("root " + std::to_string(root) + " is not a vertex (0.." +
                                std::to_string(vertices - 1) + ")");
  }
  for (std::size_t k = 0; k < tree.edge_count(); ++k) {
    check_every(interrupted, k);
    const double scaled = tau * tree.length[k];
    if (!(tree.length[k] >= 0) || !std::isfinite(scaled)) {
      throw std::invalid_argument("edge " + std::to_string(k) + " has length " +
                                  std::to_string(tree.length[k]) +
                                  "; lengths must be finite and non-negative, also times tau");
    }
  }
  const RootedOrder rooted = root_tree(tree, root, interrupted);
  const auto count = static_cast<std::size_t>(vertices);
  HyperbolicTree form;
  form.tau = tau;
  form.dim = dim;
  form.root = root;
  form.n_points = tree.n_points;
  form.original_id = tree.original_id;
  form.depth.assign(count, 0);
  form.tree_depth.assign(count, 0.0);
  form.parent = rooted.parent;
  form.edge.assign(count, 0.0);

  // Clusters of vertices joined by zero-length edges, named by their highest member, each with
  // the number of non-zero edges it spreads.
  std::vector<std::int32_t> anchor(count);
  std::vector<std::int32_t> spread(count, 0);
  anchor[static_cast<std::size_t>(root)] = root;
  for_each_child(rooted, interrupted, [&](std::size_t x, std::size_t px) {
    const double length = tree.length[static_cast<std::size_t>(rooted.parent_edge[x])];
    form.edge[x] = tau * length;
    form.depth[x] = form.depth[px] + 1;
    form.tree_depth[x] = form.tree_depth[px] + length;
    if (length == 0) {
      anchor[x] = anchor[px];
    } else {
      anchor[x] = static_cast<std::int32_t>(x);
      ++spread[static_cast<std::size_t>(anchor[px])];
      ++spread[x];
    }
  });

  // Distances are at most 2 tau h, and the side solver adds two of them.
  const double height = *std::max_element(form.tree_depth.begin(), form.tree_depth.end());
  if (!std::isfinite(4 * tau * height)) {
    throw std::invalid_argument("tau times the tree's height is too large for float64");
  }

  if (dim == 2) {
    spread_edges_plane(form, rooted, anchor, spread, interrupted);
  } else {
    spread_edges(form, rooted, anchor, spread, interrupted);
  }
  place_vertices(form, rooted.order, interrupted);

  if (table) add_table(form, rooted.order, interrupted);
  return form;
}

HyperbolicTree embed_in_hyperbolic_plane(const WeightedTree& tree, std::optional<double> tau,
                                         std::optional<std::int64_t> root,
                                         const InterruptCheck& interrupted, int dim) {
  constexpr double kTauTarget = 1e-3;
  constexpr std::size_t kTauPairs = 2000;
  const std::int32_t at = root ? dense_vertex(tree, *root) : tree_centre(tree, interrupted);
  if (!tau) {
    Float64Scale found = largest_float64_scale(tree, at, interrupted, dim);
    if (found.form) {
      // The search's form at the tau it found is the one built at that tau.
      HyperbolicTree form = std::move(*found.form);
      add_table(form, depth_order(form, interrupted), interrupted);
      form.float64_exact = true;
      return form;
    }
  }
  const double scale = tau ? *tau : choose_tau(tree, at, kTauTarget, kTauPairs, interrupted, dim);
  HyperbolicTree form = build_hyperbolic_tree(tree, scale, at, interrupted, true, dim);
  if (interrupted) interrupted();
  form.float64_exact =
      tau && float64_error(form, float64_check_pairs(form, interrupted), interrupted) <= 1;
  return form;
}

HyperbolicTree rescaled(const HyperbolicTree& form, double tau, const InterruptCheck& interrupted,
                        unsigned threads) {
  if (!std::isfinite(tau) || tau <= 0) {
    throw std::invalid_argument("tau must be finite and positive; got " + std::to_string(tau));
  }
  const double height = *std::max_element(form.tree_depth.begin(), form.tree_depth.end());
  if (!std::isfinite(4 * tau * height)) {
    throw std::invalid_argument("tau times the tree's height is too large for float64");
  }
  HyperbolicTree out;
  out.tau = tau;
  out.dim = form.dim;
  out.root = form.root;
  out.n_points = form.n_points;
  out.original_id = form.original_id;
  out.depth = form.depth;
  out.tree_depth = form.tree_depth;
  out.parent = form.parent;
  out.out = form.out;
  out.in = form.in;
  out.out_dir = form.out_dir;
  const std::size_t count = form.parent.size();
  out.edge.resize(count);
  // From a form at tau 1 the lengths are the tree's own, so the result is the built one's.
  for (std::size_t x = 0; x < count; ++x) {
    check_every(interrupted, x);
    out.edge[x] = tau * (form.edge[x] / form.tau);
  }
  const std::vector<std::int32_t> order = depth_order(form, interrupted);
  place_vertices(out, order, interrupted, threads);
  return out;
}

ParentEdges parent_edges(const HyperbolicTree& form) {
  if (form.dim > 2) return ParentEdges{form.parent, form.depth, form.edge, form.out_dir};
  ParentEdges out{form.parent, form.depth, form.edge, form.out};
  out.direction[static_cast<std::size_t>(form.root)] = 0.0;
  return out;
}

std::int32_t dense_vertex(const HyperbolicTree& form, std::int64_t id) {
  return dense_id(form.original_id, form.n_points, id);
}

std::int32_t dense_vertex(const WeightedTree& tree, std::int64_t id) {
  return dense_id(tree.original_id, tree.n_points, id);
}

double choose_tau(const WeightedTree& tree, std::int32_t root, double target, std::size_t pairs,
                  const InterruptCheck& interrupted, int dim) {
  const std::int32_t n = tree.n_points;
  if (n < 2) return 1.0;
  const HyperbolicTree unit = build_hyperbolic_tree(tree, 1.0, root, interrupted, true, dim);
  RandomEngine rng = seeded_engine();
  std::vector<std::pair<std::int32_t, std::int32_t>> sample;
  std::vector<double> path;
  for (std::size_t k = 0; k < pairs; ++k) {
    check_every(interrupted, k);
    const auto i = static_cast<std::int32_t>(draw_below(rng, static_cast<std::uint32_t>(n)));
    const auto j = static_cast<std::int32_t>(draw_below(rng, static_cast<std::uint32_t>(n)));
    const double d = tree_distance(unit, i, j);
    if (d > 0) {
      sample.emplace_back(i, j);
      path.push_back(d);
    }
  }
  if (sample.empty()) return 1.0;
  constexpr int kMaxDoublings = 40;
  double tau = 1.0;
  for (int step = 0; step < kMaxDoublings; ++step, tau *= 2) {
    const HyperbolicTree form =
        step == 0 ? unit : build_hyperbolic_tree(tree, tau, root, interrupted, true, dim);
    double error = 0;
    for (std::size_t k = 0; k < sample.size(); ++k) {
      check_every(interrupted, k);
      const double d = hyperbolic_distance(form, sample[k].first, sample[k].second) / tau;
      error += std::abs(d - path[k]) / path[k];
    }
    if (error / static_cast<double>(sample.size()) < target) return tau;
  }
  return tau;
}

double hyperbolic_distance(const HyperbolicTree& form, std::int32_t u, std::int32_t v) {
  if (form.dim > 2) {
    const auto d = static_cast<std::size_t>(form.dim);
    if (!form.has_table()) {
      thread_local std::vector<double> theta;
      theta.resize(2 * d);
      const std::int32_t w = lowest_common_ancestor(form, u, v);
      const double rho_u = walk_view(form, w, u, theta.data());
      const double rho_v = walk_view(form, w, v, theta.data() + d);
      return distance_from_views(d, rho_u, theta.data(), rho_v, theta.data() + d);
    }
    const std::int32_t k = common_depth(form, u, v);
    const std::size_t eu = form.first[static_cast<std::size_t>(u)] + static_cast<std::size_t>(k);
    const std::size_t ev = form.first[static_cast<std::size_t>(v)] + static_cast<std::size_t>(k);
    return distance_from_views(d, form.rho[eu], &form.theta_dir[eu * d], form.rho[ev],
                               &form.theta_dir[ev * d]);
  }
  if (!form.has_table()) {
    const std::int32_t w = lowest_common_ancestor(form, u, v);
    const Seen a = seen_from(form, w, u);
    const Seen b = seen_from(form, w, v);
    return opposite_side(a.rho, b.rho, std::sin((a.theta - b.theta) / 2));
  }
  const std::int32_t k = common_depth(form, u, v);
  const std::size_t eu = form.first[static_cast<std::size_t>(u)] + static_cast<std::size_t>(k);
  const std::size_t ev = form.first[static_cast<std::size_t>(v)] + static_cast<std::size_t>(k);
  return opposite_side(form.rho[eu], form.rho[ev], std::sin((form.theta[eu] - form.theta[ev]) / 2));
}

double tree_distance(const HyperbolicTree& form, std::int32_t u, std::int32_t v) {
  const auto w = static_cast<std::size_t>(
      form.has_table() ? form.ancestor[form.first[static_cast<std::size_t>(u)] +
                                       static_cast<std::size_t>(common_depth(form, u, v))]
                       : lowest_common_ancestor(form, u, v));
  const double d = form.tree_depth[static_cast<std::size_t>(u)] +
                   form.tree_depth[static_cast<std::size_t>(v)] - 2 * form.tree_depth[w];
  return std::max(0.0, d);
}

std::int32_t lowest_common_ancestor(const HyperbolicTree& form, std::int32_t u, std::int32_t v) {
  const auto up = [&](std::int32_t x) { return form.parent[static_cast<std::size_t>(x)]; };
  const auto depth = [&](std::int32_t x) { return form.depth[static_cast<std::size_t>(x)]; };
  while (depth(u) > depth(v)) u = up(u);
  while (depth(v) > depth(u)) v = up(v);
  while (u != v) {
    u = up(u);
    v = up(v);
  }
  return u;
}

Seen seen_from(const HyperbolicTree& form, std::int32_t w, std::int32_t v) {
  thread_local std::vector<std::int32_t> path;
  path.clear();
  for (std::int32_t x = v; x != w; x = form.parent[static_cast<std::size_t>(x)]) path.push_back(x);
  Seen seen;
  for (auto it = path.rbegin(); it != path.rend(); ++it) step_down(form, *it, seen);
  return seen;
}

std::vector<double> point_distances(const HyperbolicTree& form, unsigned threads,
                                    const InterruptCheck& interrupted) {
  const auto n = static_cast<std::uint64_t>(form.n_points);
  const std::uint64_t pairs = n * (n - 1) / 2;
  if (pairs > kMaxDistanceBytes / sizeof(double)) {
    throw std::invalid_argument("distances between " + std::to_string(n) + " points need " +
                                std::to_string(pairs * sizeof(double)) + " bytes; at most " +
                                std::to_string(kMaxDistanceBytes) + " are allowed");
  }
  // Up to 1 GiB: zeroed in stretches, so that a check comes between them.
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(pairs));
  while (out.size() < pairs) {
    out.resize(
        std::min<std::size_t>(static_cast<std::size_t>(pairs), out.size() + 256 * kStepsPerCheck));
    if (interrupted) interrupted();
  }
  const auto rows = static_cast<std::size_t>(n);
  const auto start_of = [rows](std::size_t i) { return i * rows - i * (i + 1) / 2; };
  run_blocks(
      rows, requested_threads(threads),
      [&](std::size_t i, std::size_t) {
        double* row = out.data() + start_of(i);
        for (std::size_t j = i + 1; j < rows; ++j) {
          row[j - i - 1] =
              hyperbolic_distance(form, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
        }
      },
      interrupted);
  return out;
}

double mean_average_precision(const HyperbolicTree& form, const std::vector<std::int32_t>& rows,
                              const std::vector<std::size_t>& offset,
                              const std::vector<std::int32_t>& neighbour, unsigned threads,
                              const InterruptCheck& interrupted) {
  if (offset.size() != rows.size() + 1 || offset.front() != 0 ||
      offset.back() != neighbour.size() || !std::is_sorted(offset.begin(), offset.end())) {
    throw std::invalid_argument(
        "neighbour offsets must rise from 0 to the neighbour count, "
        "one more than the rows");
  }
  for (const std::int32_t r : rows) check_point(form, r, "row");
  for (const std::int32_t w : neighbour) check_point(form, w, "neighbour");
  const std::size_t n = static_cast<std::size_t>(form.n_points);
  const std::size_t blocks = (rows.size() + kRowsPerBlock - 1) / kRowsPerBlock;
  // Per block: its rows' summed precision and how many rows had neighbours.
  std::vector<double> sum(blocks, 0.0);
  std::vector<std::size_t> scored(blocks, 0);
  std::vector<std::vector<double>> near_of(thread_count(requested_threads(threads), blocks));
  std::vector<std::vector<std::size_t>> at_most_of(near_of.size());
  // A row ranks every point; only the calling thread (worker 0) may check, so the others
  // give up their block once it has been stopped.
  std::atomic<bool> stopped{false};
  run_blocks(
      blocks, requested_threads(threads),
      [&](std::size_t b, std::size_t worker) {
        std::vector<double>& near = near_of[worker];
        std::vector<std::size_t>& at_most = at_most_of[worker];
        const std::size_t end = std::min(rows.size(), (b + 1) * kRowsPerBlock);
        for (std::size_t r = b * kRowsPerBlock; r < end; ++r) {
          const std::int32_t u = rows[r];
          near.clear();
          for (std::size_t e = offset[r]; e < offset[r + 1]; ++e) {
            if (neighbour[e] != u) near.push_back(hyperbolic_distance(form, u, neighbour[e]));
          }
          if (near.empty()) continue;
          std::sort(near.begin(), near.end());
          // at_most[j]: points other than u no farther than the j-th nearest neighbour.
          at_most.assign(near.size(), 0);
          for (std::size_t w = 0; w < n; ++w) {
            if (w % kStepsPerCheck == 0 && worker == 0 && interrupted) {
              try {
                interrupted();
              } catch (...) {
                stopped = true;
                throw;
              }
            } else if (w % kStepsPerCheck == 0 && stopped.load(std::memory_order_relaxed)) {
              return;
            }
            if (w == static_cast<std::size_t>(u)) continue;
            const double d = hyperbolic_distance(form, u, static_cast<std::int32_t>(w));
            const auto j = std::lower_bound(near.begin(), near.end(), d) - near.begin();
            if (static_cast<std::size_t>(j) < near.size()) ++at_most[static_cast<std::size_t>(j)];
          }
          double precision = 0;
          std::size_t ranked = 0;
          for (std::size_t j = 0; j < near.size(); ++j) {
            ranked += at_most[j];
            const auto hits = std::upper_bound(near.begin(), near.end(), near[j]) - near.begin();
            precision += static_cast<double>(hits) / static_cast<double>(ranked);
          }
          sum[b] += precision / static_cast<double>(near.size());
          ++scored[b];
        }
      },
      interrupted);
  double total = 0;
  std::size_t count = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    total += sum[b];
    count += scored[b];
  }
  return count == 0 ? std::numeric_limits<double>::quiet_NaN() : total / static_cast<double>(count);
}

}  // namespace kelvaran
