// Waiting in tests: a condition polled until it holds, with a deadline.
// Each test area picks its own deadlines (how long a hang may take to show
// differs between a register poke and a subprocess); the waiting itself is
// the same everywhere and lives here.
#pragma once

#include <chrono>
#include <thread>

namespace drvuart::test {

// Polls pred every `poll` until it holds or `deadline` has passed; returns
// its last value, so a condition that comes true at the deadline still
// counts.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds deadline,
                std::chrono::microseconds poll = std::chrono::microseconds(200)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace drvuart::test
