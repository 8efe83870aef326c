// SIGINT and SIGTERM for a whole program, taken on a thread of their own.
//
// Construct the watcher after block_in_this_thread() ran in the main thread
// and before any other thread starts, so that every thread inherits the
// blocked mask and the signals reach only the watcher (sigwait). The stop
// action then runs on the watcher's thread, where it may take locks and call
// anything, not in a signal handler.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace drvuart::hostio {

class SignalWatcher {
 public:
  // on_stop runs once for each SIGINT or SIGTERM, with the signal's number.
  explicit SignalWatcher(std::function<void(int)> on_stop) : on_stop_(std::move(on_stop)) {
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    done_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Whether a stop signal came.
  bool stopped() const { return stopped_.load(); }

  static void block_in_this_thread() {
    const sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);  // only to end the watcher
    return set;
  }

  void run() {
    const sigset_t set = watched();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2 && done_.load()) return;
      if (sig == SIGINT || sig == SIGTERM) {
        stopped_.store(true);
        if (on_stop_) on_stop_(sig);
      }
    }
  }

  std::function<void(int)> on_stop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

}  // namespace drvuart::hostio
