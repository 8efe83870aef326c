#include "cpu_lock.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace drvuart::os {
namespace {

class CpuLock {
 public:
  CpuLock() {
    // Plain, without priority inheritance: cpu_lock.h says why and what
    // keeps a holder from being preempted instead.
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
  // Waits for the lock until `until` (CLOCK_REALTIME, as the timed lock
  // takes it: a step of that clock only makes one look come early or late);
  // false on a time-out.
  bool lock_until(const timespec& until) {
    const int rc = pthread_mutex_timedlock(&mutex_, &until);
    if (rc == 0) {
      return true;
    }
    if (rc != ETIMEDOUT) {
      std::fprintf(stderr, "cpu lock: lock failed (%d)\n", rc);
      std::abort();
    }
    return false;
  }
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

// SCHED_FIFO priority a holder under the normal policy is raised to while
// a real-time thread waits for the lock (0: none, when the host gives no
// real-time scheduling).
std::atomic<int> g_boost_priority{0};
// The calling thread's policy as last looked at: -1 not known, 0 normal, 1
// real-time.
thread_local int t_realtime = -1;

bool calling_thread_is_normal() {
  if (t_realtime < 0) {
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    t_realtime = (policy == SCHED_FIFO || policy == SCHED_RR) ? 1 : 0;
  }
  return t_realtime == 0;
}

// Who holds the lock at depth 1, so that a real-time thread about to wait
// can raise a normal holder: then no other host work preempts it while the
// real-time thread waits, as interrupts-off code cannot be preempted on the
// target. Taken for a few instructions (and one system call when raising).
struct Owner {
  std::mutex mu;
  bool held = false;
  pthread_t thread{};
  bool normal = false;
  bool raised = false;
};
Owner& owner() {
  static Owner* o = new Owner();  // never destroyed, like the lock
  return *o;
}

void note_owner() {
  const bool normal = calling_thread_is_normal();
  Owner& o = owner();
  std::lock_guard g(o.mu);
  o.held = true;
  o.thread = pthread_self();
  o.normal = normal;
  o.raised = false;
}

// Raises the holder `thread` to `prio` unless it is raised already (o.mu
// held); its outermost release gives it the normal policy back.
void raise_owner_locked(Owner& o, pthread_t thread, int prio) {
  if (o.raised) {
    return;
  }
  sched_param param{};
  param.sched_priority = prio;
  o.raised = pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}

// Raises a normal holder for a real-time caller about to wait.
void raise_holder_for_wait() {
  const int prio = g_boost_priority.load(std::memory_order_relaxed);
  if (prio == 0 || calling_thread_is_normal()) {
    return;
  }
  Owner& o = owner();
  std::lock_guard g(o.mu);
  if (o.held && o.normal) {
    raise_owner_locked(o, o.thread, prio);
  }
}

// How long a real-time waiter sleeps before it looks again whom to raise: a
// normal thread may have taken the lock in between, without a waiter's raise.
constexpr long kRaiseRecheckNs = 200000;

}  // namespace

unsigned cpu_lock_acquire() {
  if (t_depth > 0) {
    cpu_lock().lock();  // nested: this thread holds it already
    return t_depth++;
  }
  while (!cpu_lock().try_lock()) {
    raise_holder_for_wait();
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kRaiseRecheckNs;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      ++until.tv_sec;
    }
    if (cpu_lock().lock_until(until)) {
      break;
    }
  }
  note_owner();
  return t_depth++;
}

bool cpu_lock_try_acquire() {
  if (!cpu_lock().try_lock()) {
    return false;
  }
  if (t_depth == 0) {
    note_owner();
  }
  ++t_depth;
  return true;
}

void cpu_lock_release() {
  if (t_depth == 0) {
    return;  // callers check this and report it; never unlock what we do not hold
  }
  --t_depth;
  if (t_depth > 0) {
    cpu_lock().unlock();
    return;
  }
  bool raised;
  {
    Owner& o = owner();
    std::lock_guard g(o.mu);
    raised = o.raised;
    o.held = false;
    o.raised = false;
  }
  cpu_lock().unlock();
  if (raised) {
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
  }
}

void cpu_lock_raise_holder() {
  const int prio = g_boost_priority.load(std::memory_order_relaxed);
  if (t_depth == 0 || prio == 0 || !calling_thread_is_normal()) {
    return;
  }
  Owner& o = owner();
  std::lock_guard g(o.mu);
  raise_owner_locked(o, pthread_self(), prio);
}

unsigned cpu_lock_depth() { return t_depth; }

void cpu_lock_set_boost(int rt_priority) { g_boost_priority.store(rt_priority, std::memory_order_relaxed); }

void cpu_lock_policy_changed() { t_realtime = -1; }

}  // namespace drvuart::os
