/*
 * Supplies repeatable random draws from two kinds of generator, a Mersenne Twister engine and a
 * small keyed stream. Both go through the same two templates, so bounded draws and shuffles follow
 * one rule whichever generator feeds them. A stream's key comes from a seed or from a parent key
 * and zone, so its draws don't depend on what other streams consumed.
 */
#include "core/random_source.hpp"

#include <utility>

namespace kelvaran {

RandomEngine seeded_engine() { return RandomEngine(1u); }

RandomEngine& shared_rng() {
  static RandomEngine engine = seeded_engine();
  return engine;
}

namespace {

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

constexpr std::uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

template <class Engine>
std::uint32_t draw_below_from(Engine& rng, std::uint32_t bound) {
  constexpr std::uint32_t top = 0xFFFFFFFFu;
  for (;;) {
    const auto v = static_cast<std::uint32_t>(rng());
    // The second test accepts everything when bound divides 2^32. For bound 3, top % 3 is 0, so
    // the last block holds only 4294967295, which is drawn again.
    if (v / bound < top / bound || top % bound == bound - 1) return v % bound;
  }
}

template <class Engine>
void shuffle_from(Engine& rng, std::int32_t* first, std::int32_t* last) {
  const auto n = static_cast<std::uint64_t>(last - first);
  for (std::uint64_t t = 1; t < n; ++t) {
    const std::uint32_t off = draw_below(rng, static_cast<std::uint32_t>(t + 1));
    if (off != t) std::swap(first[t], first[off]);
  }
}

}  // namespace

std::uint32_t draw_below(RandomEngine& rng, std::uint32_t bound) {
  return draw_below_from(rng, bound);
}

void shuffle_ids(RandomEngine& rng, std::int32_t* first, std::int32_t* last) {
  shuffle_from(rng, first, last);
}

std::uint32_t StepStream::operator()() {
  state += golden_gamma;
  return static_cast<std::uint32_t>(mix64(state) >> 32);
}

std::uint64_t root_stream_key(std::uint64_t seed) { return mix64(seed + golden_gamma); }

std::uint64_t child_stream_key(std::uint64_t parent, std::uint64_t zone) {
  // mix64(0) is 0, so without the + 1 zone 0 would leave the parent key unchanged before the outer
  // mix.
  return mix64(parent ^ mix64((zone + 1) * golden_gamma));
}

std::uint32_t draw_below(StepStream& rng, std::uint32_t bound) {
  return draw_below_from(rng, bound);
}

void shuffle_ids(StepStream& rng, std::int32_t* first, std::int32_t* last) {
  shuffle_from(rng, first, last);
}

}  // namespace kelvaran
