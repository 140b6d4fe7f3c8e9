#pragma once

#include <cstddef>
#include <functional>

#include "core/interrupt_check.hpp"

namespace kelvaran {

// The one rule for how many threads share `blocks` blocks of work: `requested` of them (below 1
// asks for one per hardware thread), never more than there are blocks, never fewer than one.
std::size_t thread_count(int requested, std::size_t blocks);

// Work on one block; `worker` < thread_count(threads, blocks) names the thread running it, so a
// caller can keep one scratch per worker.
using BlockTask = std::function<void(std::size_t block, std::size_t worker)>;

// Runs block(b, worker) once for every b in [0, blocks) on thread_count(threads, blocks) threads,
// the calling thread among them as worker 0. Which worker runs a block varies from run to run;
// a result stays independent of the thread count when each block writes its own slot and the
// slots are combined in block order. `interrupted` is called on the calling thread before each
// of its blocks. Once it or a block throws, no further block starts, every thread is joined and
// the error passes on (the calling thread's first).
void run_blocks(std::size_t blocks, int threads, const BlockTask& block,
                const InterruptCheck& interrupted = {});

}  // namespace kelvaran
