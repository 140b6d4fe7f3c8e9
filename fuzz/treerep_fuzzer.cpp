// The construction on arbitrary distances and tolerances: it must end, name only ids
// u < v < 2N, and give a tree (connected, one edge fewer than its vertices). With the four
// partition workers and with one thread it must give the very same tree, bit for bit.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "core/random_source.hpp"
#include "fuzz_input.hpp"
#include "treerep/treerep.hpp"

namespace {

double tolerance(kelvaran::fuzz::ByteReader& in) {
  switch (in.byte() % 8) {
    case 0:
      return 0.0;
    case 1:
      return -0.5;
    case 2:
      return std::numeric_limits<double>::quiet_NaN();
    case 3:
      return 1e-9;
    case 4:
      return in.raw_double();
    case 5:
      return 1.0;
    default:
      return 0.1;
  }
}

void check_tree(const kelvaran::EdgeWeightMap& edges, std::int32_t n) {
  std::map<std::int32_t, std::vector<std::int32_t>> adj;
  for (const auto& [key, length] : edges) {
    (void)length;
    if (!(key.first < key.second && key.second < 2 * n && key.first >= 0)) std::abort();
    adj[key.first].push_back(key.second);
    adj[key.second].push_back(key.first);
  }
  if (edges.empty()) return;
  if (edges.size() + 1 != adj.size()) std::abort();
  std::set<std::int32_t> seen{adj.begin()->first};
  std::vector<std::int32_t> stack{adj.begin()->first};
  while (!stack.empty()) {
    const std::int32_t u = stack.back();
    stack.pop_back();
    for (const std::int32_t v : adj[u])
      if (seen.insert(v).second) stack.push_back(v);
  }
  if (seen.size() != adj.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelvaran::fuzz::ByteReader in(data, size);
  const std::int32_t n = 2 + in.byte() % 80;
  const double tol = tolerance(in);
  std::vector<double> metric(static_cast<std::size_t>(n) * (n - 1) / 2);
  for (double& d : metric) d = in.distance();
  check_tree(kelvaran::treerep(metric.data(), metric.size(), n, tol), n);

  const auto seeded_run = [&](kelvaran::Partition partition) {
    kelvaran::RandomEngine rng = kelvaran::seeded_engine();
    return kelvaran::Construction(n, metric.data(), tol, rng, partition).run();
  };
  const kelvaran::EdgeWeightMap four = seeded_run(kelvaran::Partition::four_workers);
  const kelvaran::EdgeWeightMap one = seeded_run(kelvaran::Partition::one_thread);
  if (four.size() != one.size()) std::abort();
  for (auto a = four.begin(), b = one.begin(); a != four.end(); ++a, ++b) {
    if (a->first != b->first || std::memcmp(&a->second, &b->second, sizeof(double)) != 0) {
      std::abort();
    }
  }
  return 0;
}
