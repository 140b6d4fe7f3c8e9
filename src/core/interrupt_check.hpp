#pragma once

#include <functional>

namespace kelvaran {

// Gives the caller of a long computation a way to stop it: the computation calls it on its own
// thread between units of work (a construction step, a search from one vertex), and the
// check stops the computation by throwing. Empty means never stop. The computation is
// exception-safe at those points: it releases what it holds and leaves its inputs unchanged.
using InterruptCheck = std::function<void()>;

}  // namespace kelvaran
