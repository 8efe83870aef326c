// A long console transfer's progress at the prompt: one line, redrawn every
// 200 ms while the transfer runs and cleared before its result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "hostio/progress.h"

namespace drvuart::boardtool {

// Transfers of more than this show progress.
inline constexpr uint64_t kProgressBytes = 4096;

class ConsoleProgress {
 public:
  static constexpr std::chrono::milliseconds kEvery{200};

  // `done` is sampled on a thread of its own while the transfer runs (it
  // must be safe to call from there); nothing is shown when `on` is false.
  ConsoleProgress(std::ostream& out, bool on, std::string label, uint64_t total, std::function<uint64_t()> done)
      : out_(out), label_(std::move(label)), total_(total), done_(std::move(done)),
        start_(std::chrono::steady_clock::now()) {
    if (on) thread_ = std::thread([this] { run(); });
  }
  ~ConsoleProgress() { finish(); }
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  // Stops the line and clears it (before the result is printed).
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (shown_) out_ << "\r\033[K" << std::flush;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!cv_.wait_for(lock, kEvery, [this] { return stop_; })) {
      const uint64_t done = std::min(done_(), total_);
      out_ << "\r" << label_ << ": "
           << hostio::progress_text(done, total_, std::chrono::steady_clock::now() - start_) << "\033[K"
           << std::flush;
      shown_ = true;
    }
  }

  std::ostream& out_;
  std::string label_;
  uint64_t total_;
  std::function<uint64_t()> done_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool shown_ = false;
  std::thread thread_;
};

}  // namespace drvuart::boardtool
