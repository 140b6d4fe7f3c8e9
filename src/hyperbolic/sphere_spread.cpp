#include "hyperbolic/sphere_spread.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/random_source.hpp"

namespace kelvaran {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Multiply-adds the pushing steps may take for one set.
constexpr double kStepBudget = 4e7;
constexpr int kMaxSteps = 300;
constexpr double kNudge = 0.05;

double dot(const double* a, const double* b, int dim) {
  double s = 0;
  for (int k = 0; k < dim; ++k) s += a[k] * b[k];
  return s;
}

void normalise(double* a, int dim) {
  const double length = std::sqrt(dot(a, a, dim));
  for (int k = 0; k < dim; ++k) a[k] /= length;
}

// A standard normal draw by Box-Muller from two uniform 32-bit draws, so that the values do
// not depend on the standard library's distributions.
double gaussian(RandomEngine& rng) {
  const double u = (static_cast<double>(rng()) + 0.5) / 4294967296.0;
  const double v = static_cast<double>(rng()) / 4294967296.0;
  return std::sqrt(-2 * std::log(u)) * std::cos(2 * kPi * v);
}

}  // namespace

double smallest_angle(const std::vector<double>& vectors, int dim) {
  const std::size_t count = vectors.size() / static_cast<std::size_t>(dim);
  double largest = -1;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      largest = std::max(largest, dot(&vectors[i * static_cast<std::size_t>(dim)],
                                      &vectors[j * static_cast<std::size_t>(dim)], dim));
    }
  }
  return count < 2 ? kPi : std::acos(std::clamp(largest, -1.0, 1.0));
}

std::vector<double> sphere_spread(int dim, std::int32_t count, const InterruptCheck& interrupted) {
  const auto d = static_cast<std::size_t>(dim);
  const auto n = static_cast<std::size_t>(std::max<std::int32_t>(count, 0));
  std::vector<double> x(n * d, 0.0);
  RandomEngine rng = seeded_engine();
  for (std::size_t i = 0; i < n; ++i) {
    double* row = &x[i * d];
    if (i < 2 * d) {
      row[i / 2] = i % 2 == 0 ? 1.0 : -1.0;
    } else {
      for (std::size_t k = 0; k < d; ++k) row[k] = gaussian(rng);
      normalise(row, dim);
    }
  }
  const double per_step = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(d);
  const int steps = static_cast<int>(std::min<double>(kMaxSteps, kStepBudget / per_step));
  if (n < 3 || steps == 0) return x;
  std::vector<double> best = x;
  double best_angle = smallest_angle(x, dim);
  // The cross-polytope is a balance of the pulls below; a nudge lets them find more.
  for (std::size_t i = 1; i < std::min(n, 2 * d); ++i) {
    for (std::size_t k = 0; k < d; ++k) x[i * d + k] += kNudge * gaussian(rng);
    normalise(&x[i * d], dim);
  }
  std::vector<double> pull(n * d);
  // Large powers weigh the nearest neighbours most, as the smallest angle does.
  const double power = dim + 1.0;
  for (int step = 0; step < steps; ++step) {
    if (interrupted) interrupted();
    std::fill(pull.begin(), pull.end(), 0.0);
    double nearest = 2;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double gap = std::sqrt(std::max(2 - 2 * dot(&x[i * d], &x[j * d], dim), 1e-300));
        nearest = std::min(nearest, gap);
        const double weight = std::pow(gap, -power - 2);
        for (std::size_t k = 0; k < d; ++k) {
          const double f = weight * (x[i * d + k] - x[j * d + k]);
          pull[i * d + k] += f;
          pull[j * d + k] -= f;
        }
      }
    }
    // Tangential part, the step scaled so that the largest move is a share of the nearest gap.
    double largest = 0;
    for (std::size_t i = 1; i < n; ++i) {
      const double radial = dot(&pull[i * d], &x[i * d], dim);
      for (std::size_t k = 0; k < d; ++k) pull[i * d + k] -= radial * x[i * d + k];
      largest = std::max(largest, std::sqrt(dot(&pull[i * d], &pull[i * d], dim)));
    }
    if (!(largest > 0)) break;
    const double move = 0.25 * nearest * (1 - static_cast<double>(step) / steps) / largest;
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t k = 0; k < d; ++k) x[i * d + k] += move * pull[i * d + k];
      normalise(&x[i * d], dim);
    }
    const double angle = smallest_angle(x, dim);
    if (angle > best_angle) {
      best_angle = angle;
      best = x;
    }
  }
  return best;
}

}  // namespace kelvaran
