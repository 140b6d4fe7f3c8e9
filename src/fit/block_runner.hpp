#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "parallel/worker_threads.hpp"

namespace kelvaran {

// Runs fn(block, scratch index) for blocks 0..count-1 on up to `threads` threads, the calling
// one among them; block b goes to thread b mod threads. Every thread is joined before an
// error passes on.
template <typename Fn>
void for_blocks(std::size_t count, int threads, Fn&& fn) {
  const std::size_t t = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count));
  const auto work = [&](std::size_t k) {
    for (std::size_t b = k; b < count; b += t) fn(b, k);
  };
  std::vector<std::function<void()>> others;
  for (std::size_t k = 1; k < t; ++k) others.emplace_back([&work, k] { work(k); });
  run_alongside(std::move(others), [&] { work(0); });
}

}  // namespace kelvaran
