#include "cpu_lock.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace drvuart::os {
namespace {

class CpuLock {
 public:
  CpuLock() {
    // No priority inheritance: with it the kernel hands the lock at each
    // release to the next waiter, asleep or not, and normal threads taking
    // turns queue behind one another's wake-ups while the real-time threads
    // wait for a handler run one of them owes. A holder is kept from being
    // preempted instead (see cpu_lock_acquire), as interrupts-off code is on
    // the target.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&mutex_, &attr) != 0) {
      std::fputs("cpu lock: cannot initialise the mutex\n", stderr);
      std::abort();
    }
    pthread_mutexattr_destroy(&attr);
  }

  void lock() {
    int rc = pthread_mutex_lock(&mutex_);
    if (rc != 0) {
      // Going on without the lock would run a handler inside a critical
      // section; nothing sound can follow.
      std::fprintf(stderr, "cpu lock: lock failed (%d)\n", rc);
      std::abort();
    }
  }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_{};
};

CpuLock& cpu_lock() {
  // Never destroyed: critical sections may still be entered by threads that
  // outlive static destruction order.
  static CpuLock* lock = new CpuLock();
  return *lock;
}

// Looked at by every register access and critical section: initial-exec, so
// that reading it is one load instead of a call into the dynamic linker.
thread_local unsigned t_depth __attribute__((tls_model("initial-exec"))) = 0;

// SCHED_FIFO priority a thread under the normal policy holds the lock at
// (0: none, when the host gives no real-time scheduling).
std::atomic<int> g_boost_priority{0};
// The calling thread's policy as last looked at: -1 not known, 0 normal, 1
// real-time; and whether its outermost hold raised it.
thread_local int t_realtime = -1;
thread_local bool t_boosted = false;

// Before the outermost hold: a thread under the normal policy runs at the
// interrupt context's priority until it lets go, so no other host work can
// preempt it while a real-time thread waits for the lock.
void boost_for_hold() {
  const int prio = g_boost_priority.load(std::memory_order_relaxed);
  if (prio == 0) {
    return;
  }
  if (t_realtime < 0) {
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    t_realtime = (policy == SCHED_FIFO || policy == SCHED_RR) ? 1 : 0;
  }
  if (t_realtime != 0) {
    return;
  }
  sched_param param{};
  param.sched_priority = prio;
  t_boosted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void unboost_after_hold() {
  if (!t_boosted) {
    return;
  }
  t_boosted = false;
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

}  // namespace

unsigned cpu_lock_acquire() {
  if (t_depth == 0) {
    boost_for_hold();
  }
  cpu_lock().lock();
  return t_depth++;
}

bool cpu_lock_try_acquire() {
  if (t_depth == 0) {
    boost_for_hold();
  }
  if (!cpu_lock().try_lock()) {
    if (t_depth == 0) {
      unboost_after_hold();
    }
    return false;
  }
  ++t_depth;
  return true;
}

void cpu_lock_release() {
  if (t_depth == 0) {
    return;  // callers check this and report it; never unlock what we do not hold
  }
  --t_depth;
  cpu_lock().unlock();
  if (t_depth == 0) {
    unboost_after_hold();
  }
}

unsigned cpu_lock_depth() { return t_depth; }

void cpu_lock_set_boost(int rt_priority) { g_boost_priority.store(rt_priority, std::memory_order_relaxed); }

void cpu_lock_policy_changed() { t_realtime = -1; }

}  // namespace drvuart::os
