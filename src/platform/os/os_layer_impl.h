// Private to the OS layer's units (not for the board or the tests, which see
// os_layer.h): the objects behind handles and their table, the layer's state
// (OsLayer::Impl: the handle table, failure injection, the interrupt
// controller's latches, the idle work), and the helpers the services' calls
// share: the live layer, the checks every call makes first, and the wait
// that semaphores and event groups block in.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_lock.h"
#include "os_layer.h"
#include "pi_mutex.h"
#include "x_os.h"

namespace drvuart::os {

// Shared by the units, not exported by the library.
#pragma GCC visibility push(hidden)

using Clock = std::chrono::steady_clock;

inline constexpr size_t kOsOpCount = static_cast<size_t>(OsOp::MemAlloc) + 1;

// ---- objects behind handles ----

enum class Kind : uint32_t { Sema = 1, EvGroup = 2, Thread = 3 };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

// Handles: bits 28..31 the object kind, bits 16..27 the slot's generation,
// bits 0..15 the slot index + 1. A stale handle (its slot reused) or one of
// another kind never matches, so it is refused instead of reaching an object.
class HandleTable {
 public:
  static constexpr uint32_t kMaxSlots = 0xFFFF;
  static constexpr size_t kReuseDelay = 1024;

  HANDLE_T add(std::shared_ptr<Object> obj) {
    std::lock_guard lk(mu_);
    uint32_t index;
    // A freed slot is taken again only after kReuseDelay others were freed
    // (oldest first), so a stale handle matches a new object only after
    // millions of creations instead of the 4095 of one slot's generations.
    if (free_.size() > kReuseDelay || (!free_.empty() && slots_.size() >= kMaxSlots)) {
      index = free_.front();
      free_.pop_front();
    } else if (slots_.size() < kMaxSlots) {
      index = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    } else {
      return NULL_HANDLE;
    }
    Slot& s = slots_[index];
    s.obj = std::move(obj);
    s.serial = ++serial_;
    return (static_cast<uint32_t>(s.obj->kind) << 28) | (static_cast<uint32_t>(s.gen) << 16) | (index + 1);
  }

  std::shared_ptr<Object> get(HANDLE_T h, Kind kind) const {
    std::lock_guard lk(mu_);
    const Slot* s = find(h, kind);
    return s ? s->obj : nullptr;
  }

  std::shared_ptr<Object> remove(HANDLE_T h, Kind kind) {
    std::lock_guard lk(mu_);
    Slot* s = const_cast<Slot*>(find(h, kind));
    if (s == nullptr) {
      return nullptr;
    }
    std::shared_ptr<Object> obj = std::move(s->obj);
    s->obj.reset();
    s->gen = static_cast<uint16_t>(s->gen % 0xFFF + 1);  // 1..4095, never 0
    free_.push_back((h & 0xFFFF) - 1);
    return obj;
  }

  std::vector<std::shared_ptr<Object>> remove_all(Kind kind) {
    std::vector<std::shared_ptr<Object>> out;
    std::lock_guard lk(mu_);
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.obj && s.obj->kind == kind) {
        out.push_back(std::move(s.obj));
        s.obj.reset();
        s.gen = static_cast<uint16_t>(s.gen % 0xFFF + 1);
        free_.push_back(i);
      }
    }
    return out;
  }

  // Creation order: every object made later has a larger serial.
  uint64_t last_serial() const {
    std::lock_guard lk(mu_);
    return serial_;
  }

  // Handles of the objects alive now that were made after `serial`.
  std::vector<HANDLE_T> made_after(uint64_t serial) const {
    std::vector<HANDLE_T> out;
    std::lock_guard lk(mu_);
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.obj && s.serial > serial) {
        out.push_back((static_cast<uint32_t>(s.obj->kind) << 28) | (static_cast<uint32_t>(s.gen) << 16) | (i + 1));
      }
    }
    return out;
  }

  size_t count(Kind kind) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(),
                                             [&](const Slot& s) { return s.obj && s.obj->kind == kind; }));
  }

 private:
  struct Slot {
    uint16_t gen = 1;
    uint64_t serial = 0;
    std::shared_ptr<Object> obj;
  };

  const Slot* find(HANDLE_T h, Kind kind) const {
    uint32_t index1 = h & 0xFFFF;
    if (index1 == 0 || index1 > slots_.size() || (h >> 28) != static_cast<uint32_t>(kind)) {
      return nullptr;
    }
    const Slot& s = slots_[index1 - 1];
    if (!s.obj || s.gen != ((h >> 16) & 0xFFF)) {
      return nullptr;
    }
    return &s;
  }

  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::deque<uint32_t> free_;
  uint64_t serial_ = 0;
};

// ---- the layer's state ----

// Hidden by its own attribute: the pragma does not reach a member class.
struct __attribute__((visibility("hidden"))) OsLayer::Impl {
  explicit Impl(OsConfig c) : config(c) {}

  const OsConfig config;
  HandleTable table;

  // Failure injection. The flag keeps the common path free of the mutex.
  struct Injection {
    int count = 0;
    int skip = 0;  // calls that pass before the failures start
    int32_t status = OSR_FAIL;
  };
  std::mutex inj_mu;
  std::array<Injection, kOsOpCount> inj{};
  std::atomic<int> inj_armed{0};
  std::array<std::atomic<uint64_t>, kOsOpCount> calls{};

  // Interrupt controller: one latch per vector, under irq_mu. The handler
  // table is written only under the CPU lock and called only under it; the
  // device side reads it (irq_owed) without.
  // Held for a few instructions, never across a wait or a handler, also
  // under the model's register lock: no inheritance (see PiMutex).
  mutable PiMutex irq_mu{false};
  PiCondVar irq_cv;   // dispatcher: something is pending for it, or stop
  PiCondVar idle_cv;  // wait_irq_idle: nothing pending, nothing running
  // One latch bit per vector, written under irq_mu; latch also reads it
  // without (see there), and a handler run finds the next latched vector
  // word by word instead of vector by vector.
  std::array<std::atomic<uint64_t>, kMaxVectors / 64> pending{};
  static_assert(kMaxVectors % 64 == 0, "whole words of latch bits");
  std::array<bool, kMaxVectors> running_vec{};
  std::array<std::atomic<bool>, kMaxVectors> held_vec{};  // hold_irq(): owed on another CPU
  std::function<void(uint16_t, x_os_isr_fct)> reg_isr_hook;  // under irq_mu
  unsigned npending = 0;
  std::atomic<unsigned> latched{0};  // npending, for a look without irq_mu
  unsigned next_scan = 0;
  unsigned running = 0;              // handler runs in progress (any thread)
  bool dispatch_wanted = false;      // a raise or a hand-off for the dispatcher
  bool stop = false;
  bool reported_bad_raise = false;
  std::array<std::atomic<x_os_isr_fct>, kMaxVectors> handlers{};
  std::thread dispatcher;
  std::atomic<bool> realtime{false};
  std::atomic<bool> threads_fallback_logged{false};

  bool is_pending(unsigned v, std::memory_order order = std::memory_order_relaxed) const {
    return (pending[v / 64].load(order) >> (v % 64) & 1u) != 0;
  }
  void set_pending(unsigned v, bool on) {  // irq_mu held
    const uint64_t bit = uint64_t{1} << (v % 64);
    const uint64_t word = pending[v / 64].load(std::memory_order_relaxed);
    pending[v / 64].store(on ? word | bit : word & ~bit, std::memory_order_release);
  }
  // The first latched vector at or after `from`, wrapping round (irq_mu
  // held, npending > 0).
  unsigned next_pending(unsigned from) const {
    constexpr unsigned kWords = kMaxVectors / 64;
    for (unsigned i = 0; i <= kWords; ++i) {
      const unsigned w = (from / 64 + i) % kWords;
      uint64_t bits = pending[w].load(std::memory_order_relaxed);
      if (i == 0) {
        bits &= ~uint64_t{0} << (from % 64);
      }
      if (bits != 0) {
        return w * 64 + static_cast<unsigned>(std::countr_zero(bits));
      }
    }
    return from;  // not reached while npending > 0
  }

  // Idle work (the board's clock) and the one thread that runs it while it
  // waits. The runner keeps the role until its thread ends: between its
  // waits it runs for a moment and comes back. idle_mu is held while the
  // work runs, so removing the work waits for a run in progress.
  PiMutex idle_mu;
  IdleWork* idle_work = nullptr;  // under idle_mu
  std::atomic<bool> has_idle_work{false};  // idle_work is set, for a look without idle_mu
  std::atomic<const void*> idle_runner{nullptr};

  // For a thread about to block in a wait: runs the idle work when this
  // thread is (or now becomes) the runner and returns when it is next due;
  // time_point::max() for any other thread or with no work installed.
  Clock::time_point idle_step(bool at_due);
  void leave_idle_runner();
  // At shutdown: joins the threads never joined, each reported in the
  // kernel log.
  void join_leftover_threads();

  // The next injected status of `op`, if one is armed.
  std::optional<int32_t> injected(OsOp op) {
    calls[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    if (inj_armed.load(std::memory_order_acquire) == 0) {
      return std::nullopt;
    }
    std::lock_guard lk(inj_mu);
    Injection& i = inj[static_cast<size_t>(op)];
    if (i.count <= 0) {
      return std::nullopt;
    }
    if (i.skip > 0) {
      --i.skip;
      return std::nullopt;
    }
    if (--i.count == 0) {
      inj_armed.fetch_sub(1, std::memory_order_acq_rel);
    }
    return i.status;
  }

  // Set once the dispatcher has chosen its scheduling (under irq_mu).
  bool dispatcher_ready = false;

  void dispatch_loop();
  // Latches `vector`; false when it was latched already or is out of range.
  bool latch(uint16_t vector);
  // Runs latched handlers on the calling thread, which holds the CPU lock
  // once. At most `budget` runs; true when latched vectors remain after it.
  bool run_latched(unsigned budget);
  void take_interrupts();
  // Lets go of one level of the CPU lock; leaving the outermost level takes
  // the interrupts that were latched meanwhile.
  void release_cpu();
};

// Initial-exec: looked at after every register access (see cpu_lock.cpp).
// Constant-initialised, so the other units read it directly too. Defined
// in interrupts.cpp.
extern constinit thread_local bool t_in_irq __attribute__((tls_model("initial-exec")));
// Set on threads made by x_thread_create: only they stand in for an idle CPU,
// since their bodies come back to the layer's waits. Defined in threads.cpp.
extern constinit thread_local bool t_os_thread;

// The live layer's state, set once its dispatcher runs (nullptr: none).
extern std::atomic<OsLayer::Impl*> g_impl;

inline OsLayer::Impl* live() { return g_impl.load(std::memory_order_acquire); }

// A call that may wait, made where waiting is impossible: report it and
// refuse instead of blocking the interrupt context or a critical section.
bool refuse_blocking(const char* op);

// What every call checks before its own work, in this order: a layer that
// is not running (the call returns `without_layer`), an injected failure of
// `op`, and for a call that may wait (named by `blocking_name`; nullptr for
// one that never waits) a context where waiting is impossible. The status
// the call returns at once, or nothing when it goes on.
std::optional<INT32> refusal(OsLayer::Impl* impl, INT32 without_layer, OsOp op, const char* blocking_name);

// Removes the semaphore or event group behind `h` and wakes its waiters:
// they hold their own reference and fail.
template <class Waitable>
INT32 delete_waitable(OsLayer::Impl& impl, HANDLE_T h, Kind kind) {
  auto obj = impl.table.remove(h, kind);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& w = static_cast<Waitable&>(*obj);
  {
    std::lock_guard lk(w.mu);
    w.deleted = true;
  }
  w.cv.notify_all();
  return OSR_OK;
}

// Blocks on `cv` (with `lk`) until `ready` or the deadline; false on a time-out.
// The idle runner runs the board's idle work whenever it falls due while it
// waits, the way an idle CPU takes the timer's interrupt: a handler it runs
// there may be what makes `ready` true, and then no other thread had to
// wake for it.
template <class Ready>
bool wait_ready(OsLayer::Impl& impl, PiCondVar& cv, PiCondVar::Lock& lk, std::optional<Clock::time_point> deadline,
                Ready ready) {
  // Other threads, and every thread while no idle work is installed (the
  // instant clock has none), wait plainly.
  if (!t_os_thread || !impl.has_idle_work.load(std::memory_order_acquire)) {
    if (deadline) {
      return cv.wait_until(lk, *deadline, ready);
    }
    cv.wait(lk, ready);
    return true;
  }
  bool at_due = false;
  for (;;) {
    if (ready()) {
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      return false;
    }
    lk.unlock();
    const Clock::time_point due = impl.idle_step(at_due);
    lk.lock();
    if (ready()) {
      return true;
    }
    const Clock::time_point until = deadline ? std::min(*deadline, due) : due;
    at_due = false;
    if (until == Clock::time_point::max()) {
      cv.wait(lk);
    } else {
      at_due = cv.wait_until(lk, until) == std::cv_status::timeout && until == due;
    }
  }
}

#pragma GCC visibility pop

}  // namespace drvuart::os

// For the units' C functions, which stand outside the namespace.
using drvuart::os::Clock;
using drvuart::os::Kind;
using drvuart::os::OsLayer;
using drvuart::os::OsOp;
