// Small helpers shared by the platform tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_wait.h"

namespace drvuart::test {

// Generous deadline for things that must happen; only a hang reaches it.
inline constexpr std::chrono::milliseconds kMustHappen{DRVUART_SLOW_BUILD ? 30000 : 10000};
// Window in which something that must NOT happen gets its chance to show.
// A correct implementation passes whatever the machine's load; a faulty one
// is caught on an idle machine.
inline constexpr std::chrono::milliseconds kMustNotHappen{50};

// Polls pred until it holds or the deadline passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kMustHappen) {
  return wait_until(pred, deadline);
}

// A one-shot signal between threads (std::promise needs futex support that
// the ARMv6 C++ library lacks).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds deadline = kMustHappen) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return open_; });
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void reset() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace drvuart::test
