// A mutex with priority inheritance and a condition variable for it.
//
// The board's real-time threads (interrupt context, the driver's threads,
// the paced clock) wait for locks that normal threads hold for a moment: a
// semaphore's state, a model register, a wire's queue. With a plain mutex a
// normal holder preempted by a busy host keeps such a thread waiting for a
// whole time slice; with priority inheritance the holder runs at the
// waiter's priority until it lets go. Where the host has no PI futexes (some
// emulators) the mutex falls back to a plain one.
//
// Priority inheritance costs a system call on every contended lock and
// unlock, so a lock that only real-time threads and critical sections
// (whose normal holder a real-time waiter for the CPU lock raises) hold for
// a few instructions is made without it: `PiMutex(false)`.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace drvuart::os {

class PiMutex {
 public:
  explicit PiMutex(bool inherit = true) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (!inherit || pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) != 0 || pthread_mutex_init(&m_, &attr) != 0) {
      pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
      if (pthread_mutex_init(&m_, &attr) != 0) {
        std::fputs("os: cannot initialise a mutex\n", stderr);
        std::abort();
      }
    }
    pthread_mutexattr_destroy(&attr);
  }
  ~PiMutex() { pthread_mutex_destroy(&m_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() {
    const int rc = pthread_mutex_lock(&m_);
    if (rc != 0) {
      std::fprintf(stderr, "os: mutex lock failed (%d)\n", rc);
      std::abort();
    }
  }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t* native_handle() { return &m_; }

 private:
  pthread_mutex_t m_{};
};

// std::condition_variable's interface for std::unique_lock<PiMutex>, timed
// on the monotonic clock like std::chrono::steady_clock.
class PiCondVar {
 public:
  using Lock = std::unique_lock<PiMutex>;
  using Clock = std::chrono::steady_clock;

  PiCondVar() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~PiCondVar() { pthread_cond_destroy(&c_); }
  PiCondVar(const PiCondVar&) = delete;
  PiCondVar& operator=(const PiCondVar&) = delete;

  void notify_one() { pthread_cond_signal(&c_); }
  void notify_all() { pthread_cond_broadcast(&c_); }

  void wait(Lock& lk) { pthread_cond_wait(&c_, lk.mutex()->native_handle()); }
  template <class Pred>
  void wait(Lock& lk, Pred pred) {
    while (!pred()) wait(lk);
  }

  // steady_clock and CLOCK_MONOTONIC are the same clock on Linux.
  std::cv_status wait_until(Lock& lk, Clock::time_point until) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    const int rc = pthread_cond_timedwait(&c_, lk.mutex()->native_handle(), &ts);
    return rc == ETIMEDOUT ? std::cv_status::timeout : std::cv_status::no_timeout;
  }
  template <class Pred>
  bool wait_until(Lock& lk, Clock::time_point until, Pred pred) {
    while (!pred()) {
      if (wait_until(lk, until) == std::cv_status::timeout) return pred();
    }
    return true;
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(Lock& lk, std::chrono::duration<Rep, Period> d, Pred pred) {
    return wait_until(lk, Clock::now() + std::chrono::duration_cast<Clock::duration>(d), pred);
  }

 private:
  pthread_cond_t c_{};
};

}  // namespace drvuart::os
