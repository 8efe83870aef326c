#include "cpu_lock.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace drvuart::os {
namespace {

class CpuLock {
 public:
  CpuLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Priority inheritance needs the kernel's PI futexes; glibc refuses the
    // attribute where they are missing (some emulators), and a plain
    // recursive lock is then the best available.
    if (pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0 &&
        pthread_mutex_init(&mutex_, &attr) == 0) {
      priority_inheritance_ = true;
    } else {
      pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_NONE);
      if (pthread_mutex_init(&mutex_, &attr) != 0) {
        std::fputs("cpu lock: cannot initialise the mutex\n", stderr);
        std::abort();
      }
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
  bool priority_inheritance() const { return priority_inheritance_; }

 private:
  pthread_mutex_t mutex_{};
  bool priority_inheritance_ = false;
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

}  // namespace

unsigned cpu_lock_acquire() {
  cpu_lock().lock();
  return t_depth++;
}

bool cpu_lock_try_acquire() {
  if (!cpu_lock().try_lock()) {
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
}

unsigned cpu_lock_depth() { return t_depth; }

bool cpu_lock_priority_inheritance() { return cpu_lock().priority_inheritance(); }

}  // namespace drvuart::os
