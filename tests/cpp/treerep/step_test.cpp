#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <random>

#include "fixtures.hpp"
#include "treerep/construction.hpp"

// Counts the threads the process starts, by interposing pthread_create. The sanitizers
// interpose it themselves, so the count is only taken in plain builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define KELVARAN_COUNT_THREADS 0
#else
#define KELVARAN_COUNT_THREADS 1
#endif

namespace {
std::atomic<int> threads_started{0};
}

#if KELVARAN_COUNT_THREADS
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  ++threads_started;
  return real(thread, attr, start, arg);
}
#endif

namespace kelvaran {
namespace {

// One step over `list` points in general position (random points in 4 dimensions): no
// nested step gets a list as long, so only the first partition may start workers.
int threads_for_one_step(std::int32_t list) {
  const std::int32_t n = list + 3;
  testing::TestRun run(n, 1e-9, {});
  std::mt19937 rng(static_cast<unsigned>(list));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<double, 4>> xs(static_cast<std::size_t>(n));
  for (auto& p : xs)
    for (auto& c : p) c = u(rng);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += (xs[i][k] - xs[j][k]) * (xs[i][k] - xs[j][k]);
      run.c.W.at(i, j) = std::sqrt(s);
    }
  for (std::int32_t id = 2 * n - 1; id >= n; --id) run.c.pool.push_back(id);
  std::vector<std::int32_t> points;
  for (std::int32_t p = 3; p < n; ++p) points.push_back(p);
  const int before = threads_started.load();
  run.c.treerep_step(points, {0, 1, 2});
  for (std::int32_t p = 0; p < n; ++p) {
    EXPECT_EQ(run.c.tree.adjacency().count(p), 1u) << "point " << p;
  }
  return threads_started.load() - before;
}

TEST(TreerepStep, ListsOf32OrMoreStartFourWorkers) {
  if (!KELVARAN_COUNT_THREADS) GTEST_SKIP() << "the sanitizer owns pthread_create";
  EXPECT_EQ(threads_for_one_step(31), 0);
  EXPECT_EQ(threads_for_one_step(32), 4);
  EXPECT_EQ(threads_for_one_step(33), 4);
}

}  // namespace
}  // namespace kelvaran
