// The OS layer's lifetime and what spans its services: construction (one
// live layer, its dispatcher started) and shutdown (threads left joined, the
// dispatcher stopped), current(), the checks every call makes first (a live
// layer, an injected failure, a wait where none is possible), failure
// injection and the object marks a module's unload reclaims by. The services
// are in their own units: threads, semaphores, event_groups,
// critical_sections, interrupts, memory and log; os_layer_impl.h holds
// what they share.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "os_layer_impl.h"
#include "x_dbg_drv.h"
#include "x_os.h"

namespace drvuart::os {
namespace {

std::atomic<OsLayer*> g_current{nullptr};

}  // namespace

std::atomic<OsLayer::Impl*> g_impl{nullptr};

// ---- OsLayer ----

OsLayer::OsLayer(OsConfig config) : impl_(std::make_unique<Impl>(config)) {
  OsLayer* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    throw std::logic_error("an OsLayer is already live");
  }
  try {
    impl_->dispatcher = std::thread([this] { impl_->dispatch_loop(); });
  } catch (...) {
    g_current.store(nullptr);
    throw;
  }
  {
    // realtime_active() and the fallback line are settled before the board goes on.
    std::unique_lock lk(impl_->irq_mu);
    impl_->idle_cv.wait(lk, [this] { return impl_->dispatcher_ready; });
  }
  g_impl.store(impl_.get(), std::memory_order_release);
}

OsLayer::~OsLayer() {
  if (cpu_lock_depth() > 0) {
    Assert("OsLayer destroyed inside a critical section", __FILE__, __LINE__);
  }
  // Threads first: they may still need semaphores and interrupts to finish.
  impl_->join_leftover_threads();
  {
    std::lock_guard lk(impl_->irq_mu);
    impl_->stop = true;
  }
  impl_->irq_cv.notify_all();
  impl_->dispatcher.join();
  g_impl.store(nullptr, std::memory_order_release);
  g_current.store(nullptr, std::memory_order_release);
}

OsLayer* OsLayer::current() { return g_current.load(std::memory_order_acquire); }

bool OsLayer::realtime_active() const { return impl_->realtime.load(); }

void OsLayer::inject_failure(OsOp op, int count, int32_t status, int after) {
  std::lock_guard lk(impl_->inj_mu);
  Impl::Injection& i = impl_->inj[static_cast<size_t>(op)];
  bool was = i.count > 0;
  i.count = std::max(count, 0);
  i.skip = std::max(after, 0);
  i.status = status;
  bool now = i.count > 0;
  if (now && !was) {
    impl_->inj_armed.fetch_add(1, std::memory_order_acq_rel);
  } else if (was && !now) {
    impl_->inj_armed.fetch_sub(1, std::memory_order_acq_rel);
  }
}

int OsLayer::pending_failures(OsOp op) const {
  std::lock_guard lk(impl_->inj_mu);
  return impl_->inj[static_cast<size_t>(op)].count;
}

uint64_t OsLayer::calls(OsOp op) const { return impl_->calls[static_cast<size_t>(op)].load(); }

OsLayer::ObjectMark OsLayer::mark_objects() const {
  ObjectMark m;
  m.serial = impl_->table.last_serial();
  cpu_lock_acquire();
  for (unsigned v = 0; v < kMaxVectors; ++v) m.isrs[v] = impl_->handlers[v].load(std::memory_order_relaxed);
  cpu_lock_release();
  return m;
}

bool OsLayer::reclaim_objects(const ObjectMark& mark, const std::string& owner) {
  bool code_free = true;
  auto report = [&](const std::string& what) {
    std::string expr = owner + " left " + what + " behind";
    Assert(expr.c_str(), __FILE__, __LINE__);
  };
  char hex[16];
  for (HANDLE_T h : impl_->table.made_after(mark.serial)) {
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(h));
    switch (static_cast<Kind>(h >> 28)) {
      case Kind::Sema:
        report(std::string("semaphore ") + hex);
        (void)x_sema_delete(h);
        break;
      case Kind::EvGroup:
        report("event group " + event_group_name(h) + " (" + hex + ")");
        (void)x_ev_group_delete(h);
        break;
      case Kind::Thread:
        // Still running module code, or at least never joined: it cannot be
        // stopped from here, so its code has to stay where it is.
        report("thread " + thread_name(h) + " (" + hex + ")");
        code_free = false;
        break;
    }
  }
  std::array<x_os_isr_fct, kMaxVectors> now{};
  cpu_lock_acquire();
  for (unsigned v = 0; v < kMaxVectors; ++v) now[v] = impl_->handlers[v].load(std::memory_order_relaxed);
  cpu_lock_release();
  for (unsigned v = 0; v < kMaxVectors; ++v) {
    if (now[v] != nullptr && now[v] != mark.isrs[v]) {
      report("the handler of vector " + std::to_string(v));
      x_os_isr_fct old = nullptr;
      (void)x_reg_isr(static_cast<UINT16>(v), mark.isrs[v], &old);
    }
  }
  return code_free;
}

size_t OsLayer::live_semaphores() const { return impl_->table.count(Kind::Sema); }
size_t OsLayer::live_event_groups() const { return impl_->table.count(Kind::EvGroup); }
size_t OsLayer::live_threads() const { return impl_->table.count(Kind::Thread); }

// ---- the C interface ----

// What every call checks before its own work, in this order: a layer that
// is not running (the call returns `without_layer`), an injected failure of
// `op`, and for a call that may wait (named by `blocking_name`; nullptr for
// one that never waits) a context where waiting is impossible. The status
// the call returns at once, or nothing when it goes on.
std::optional<INT32> refusal(OsLayer::Impl* impl, INT32 without_layer, OsOp op, const char* blocking_name) {
  if (impl == nullptr) {
    return without_layer;
  }
  if (auto st = impl->injected(op)) {
    return *st;
  }
  if (blocking_name != nullptr && refuse_blocking(blocking_name)) {
    return OSR_NOT_ALLOWED;
  }
  return std::nullopt;
}

}  // namespace drvuart::os
