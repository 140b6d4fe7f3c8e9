#include "core/random_source.hpp"

#include <utility>

namespace kelvaran {

RandomEngine seeded_engine() { return RandomEngine(1u); }

RandomEngine& shared_rng() {
  static RandomEngine engine = seeded_engine();
  return engine;
}

std::uint32_t draw_below(RandomEngine& rng, std::uint32_t bound) {
  constexpr std::uint32_t top = 0xFFFFFFFFu;
  for (;;) {
    const auto v = static_cast<std::uint32_t>(rng());
    if (v / bound < top / bound || top % bound == bound - 1) return v % bound;
  }
}

void shuffle_ids(RandomEngine& rng, std::int32_t* first, std::int32_t* last) {
  const auto n = static_cast<std::uint64_t>(last - first);
  for (std::uint64_t t = 1; t < n; ++t) {
    const std::uint32_t off = draw_below(rng, static_cast<std::uint32_t>(t + 1));
    if (off != t) std::swap(first[t], first[off]);
  }
}

}  // namespace kelvaran
