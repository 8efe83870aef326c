// The interrupt controller: one latch per vector (raises merge), x_reg_isr's
// handler table, BIM_ClearIrq, and the handler runs. A device raises from any
// thread, also with its own locks held; a latched vector's handler runs in
// interrupt context (the CPU lock held, in_interrupt_context() true) on the
// first thread that can take the interrupt: the raising thread once it holds
// no lock, the end of the outermost critical section, the return of the
// handler running now. The dispatcher thread (SCHED_FIFO at
// kDispatcherRtPriority where permitted) takes raise_irq's vectors and what a
// thread leaves after kMaxDirectHandlerRuns runs. x_reg_isr is for thread
// context.
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "os_layer_impl.h"
#include "x_dbg_drv.h"
#include "x_hal_io.h"

namespace drvuart::os {

constinit thread_local bool t_in_irq __attribute__((tls_model("initial-exec"))) = false;

namespace {

// Bumped by every thread that lets go of the CPU lock and by every device
// raise that finds the lock taken. The two read-modify-writes on one
// variable order a raise that could not take the lock before the holder's
// look at the latches, or after its release (and then the raise's own try
// finds the lock free): a latched vector is never left with no one to run it.
std::atomic<uint64_t> g_cpu_release_seq{0};

}  // namespace

void OsLayer::Impl::dispatch_loop() {
  pthread_setname_np(pthread_self(), "irq_dispatch");
  if (config.realtime) {
    bool ok = make_current_thread_realtime(kDispatcherRtPriority);
    realtime.store(ok);
    cpu_lock_set_boost(ok ? kDispatcherRtPriority : 0);
    if (!ok) {
      UTIL_Printf(
          "os: no permission for real-time scheduling; the interrupt dispatcher runs at normal priority\n");
    }
  }
  std::unique_lock lk(irq_mu);
  dispatcher_ready = true;
  idle_cv.notify_all();
  for (;;) {
    irq_cv.wait(lk, [&] { return stop || (dispatch_wanted && npending > 0); });
    if (stop) {
      break;
    }
    lk.unlock();
    cpu_lock_acquire();
    (void)run_latched(kMaxVectors);
    release_cpu();
    lk.lock();
    if (npending == 0) {
      dispatch_wanted = false;
    }
  }
}

bool OsLayer::Impl::latch(uint16_t vector) {
  // A device raises for every character it moves, mostly while the vector
  // is latched already: that raise merges at the cost of one load. The
  // clear that would make it a new raise is stored before the handler runs,
  // so whoever has seen the handler start sees the clear too; so does a
  // device raising under its register lock, since the handler's register
  // reads wait for that lock.
  if (vector < kMaxVectors && is_pending(vector, std::memory_order_acquire)) {
    return false;
  }
  std::lock_guard lk(irq_mu);
  if (vector >= kMaxVectors) {
    bool first = !reported_bad_raise;
    reported_bad_raise = true;
    if (first) {
      UTIL_Printf("os: raise of vector %u ignored (the controller has %u vectors)\n",
                  static_cast<unsigned>(vector), kMaxVectors);
    }
    return false;
  }
  if (is_pending(vector)) {
    return false;  // merges with the raise already latched
  }
  set_pending(vector, true);
  latched.store(++npending, std::memory_order_seq_cst);
  return true;
}

bool OsLayer::Impl::run_latched(unsigned budget) {
  // A handler runs at real-time priority, whichever thread took the
  // interrupt: a normal thread that takes one must not be preempted by the
  // host's other work with the device waiting for its handler. It stays
  // raised until it lets go of the CPU lock.
  cpu_lock_raise_holder();
  const unsigned depth = cpu_lock_depth();
  t_in_irq = true;
  bool more = false;
  for (unsigned n = 0;; ++n) {
    unsigned v;
    {
      // Cleared under the CPU lock: a raise from here on latches again and is
      // served after this handler. A latch cleared by task code while this
      // thread waited for the CPU lock means the interrupt went away.
      std::lock_guard g(irq_mu);
      if (npending == 0) {
        break;
      }
      if (n == budget) {
        more = true;
        break;
      }
      // Round robin from after the last vector served, so a vector raised
      // without pause cannot starve the others.
      v = next_pending(next_scan);
      next_scan = (v + 1) % kMaxVectors;
      set_pending(v, false);
      latched.store(--npending, std::memory_order_seq_cst);
      running_vec[v] = true;
      ++running;
    }
    if (x_os_isr_fct handler = handlers[v].load(std::memory_order_relaxed)) {
      handler(static_cast<UINT16>(v));
    }
    if (cpu_lock_depth() != depth) {
      // The handler left a critical section open (or closed one too many):
      // report it and put the lock back to the level the run started with.
      Assert("interrupt handler returned with unbalanced critical sections", __FILE__, __LINE__);
      while (cpu_lock_depth() > depth) {
        cpu_lock_release();
      }
      while (cpu_lock_depth() < depth) {
        cpu_lock_acquire();
      }
    }
    std::lock_guard g(irq_mu);
    running_vec[v] = false;
    if (--running == 0 && npending == 0) {
      idle_cv.notify_all();
    }
  }
  t_in_irq = false;
  return more;
}

void OsLayer::Impl::take_interrupts() {
  if (t_in_irq || cpu_lock_depth() > 0) {
    return;  // the running handler's loop, or the end of the section, takes them
  }
  for (;;) {
    if (latched.load(std::memory_order_seq_cst) == 0) {
      return;
    }
    if (!cpu_lock_try_acquire()) {
      // Another thread holds the CPU lock; it takes them when it lets go.
      g_cpu_release_seq.fetch_add(1, std::memory_order_seq_cst);
      if (!cpu_lock_try_acquire()) {
        return;
      }
    }
    const bool more = run_latched(kMaxDirectHandlerRuns);
    if (more) {
      {
        std::lock_guard g(irq_mu);
        dispatch_wanted = true;
      }
      irq_cv.notify_one();
      cpu_lock_release();
      return;
    }
    cpu_lock_release();
    g_cpu_release_seq.fetch_add(1, std::memory_order_seq_cst);
  }
}

void OsLayer::Impl::release_cpu() {
  cpu_lock_release();
  if (cpu_lock_depth() == 0 && !t_in_irq) {
    g_cpu_release_seq.fetch_add(1, std::memory_order_seq_cst);
    take_interrupts();
  }
}

void OsLayer::raise_irq(uint16_t vector) {
  if (!impl_->latch(vector)) {
    return;
  }
  {
    std::lock_guard lk(impl_->irq_mu);
    impl_->dispatch_wanted = true;
  }
  impl_->irq_cv.notify_one();
}

void OsLayer::latch_irq(uint16_t vector) { (void)impl_->latch(vector); }

void OsLayer::take_interrupts() { impl_->take_interrupts(); }

bool OsLayer::irq_owed(uint16_t vector) const {
  if (vector >= kMaxVectors || impl_->handlers[vector].load(std::memory_order_relaxed) == nullptr) {
    return false;
  }
  if (impl_->held_vec[vector].load(std::memory_order_acquire)) return true;
  std::lock_guard lk(impl_->irq_mu);
  return impl_->is_pending(vector) || impl_->running_vec[vector];
}

void OsLayer::set_reg_isr_hook(std::function<void(uint16_t, x_os_isr_fct)> hook) {
  std::lock_guard lk(impl_->irq_mu);
  impl_->reg_isr_hook = std::move(hook);
}

void OsLayer::hold_irq(uint16_t vector, bool held) {
  if (vector < kMaxVectors) impl_->held_vec[vector].store(held, std::memory_order_release);
}

bool OsLayer::irq_pending(uint16_t vector) const {
  if (vector >= kMaxVectors) {
    return false;
  }
  std::lock_guard lk(impl_->irq_mu);
  return impl_->is_pending(vector);
}

bool OsLayer::clear_irq(uint16_t vector) {
  if (vector >= kMaxVectors) {
    return false;
  }
  std::lock_guard lk(impl_->irq_mu);
  if (impl_->is_pending(vector)) {
    impl_->set_pending(vector, false);
    impl_->latched.store(--impl_->npending, std::memory_order_seq_cst);
    if (impl_->npending == 0 && impl_->running == 0) {
      impl_->idle_cv.notify_all();
    }
  }
  return true;
}

bool OsLayer::wait_irq_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lk(impl_->irq_mu);
  // Only this thread's own handler runs may be in progress when it is in
  // interrupt context; it cannot wait for itself.
  auto idle = [&] { return impl_->npending == 0 && impl_->running == (t_in_irq ? 1u : 0u); };
  if (t_in_irq || cpu_lock_depth() > 0) {
    return idle();  // no handler can make progress while we hold the CPU lock
  }
  return impl_->idle_cv.wait_for(lk, deadline, idle);
}

bool OsLayer::in_interrupt_context() const { return t_in_irq; }

x_os_isr_fct OsLayer::isr(uint16_t vector) const {
  if (vector >= kMaxVectors) {
    return nullptr;
  }
  cpu_lock_acquire();
  x_os_isr_fct h = impl_->handlers[vector].load(std::memory_order_relaxed);
  impl_->release_cpu();
  return h;
}

}  // namespace drvuart::os

extern "C" {

INT32 x_reg_isr(UINT16 ui2_vec_id, x_os_isr_fct pf_isr, x_os_isr_fct* ppf_old_isr) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_FAIL, OsOp::RegIsr, "x_reg_isr")) {
    return *st;
  }
  if (ui2_vec_id >= drvuart::os::kMaxVectors) {
    return OSR_INV_ARG;
  }
  std::function<void(uint16_t, x_os_isr_fct)> hook;
  {
    std::lock_guard lk(impl->irq_mu);
    hook = impl->reg_isr_hook;
  }
  if (hook) hook(ui2_vec_id, pf_isr);
  // Swapped under the CPU lock, which the dispatcher holds for the whole
  // handler run: once this returns, the old handler is not running and the
  // dispatcher will not pick it up again.
  drvuart::os::cpu_lock_acquire();
  x_os_isr_fct old = impl->handlers[ui2_vec_id].load(std::memory_order_relaxed);
  impl->handlers[ui2_vec_id].store(pf_isr, std::memory_order_relaxed);
  impl->release_cpu();
  if (ppf_old_isr != nullptr) {
    *ppf_old_isr = old;
  }
  return OSR_OK;
}

BOOL BIM_ClearIrq(UINT32 u4Vector) {
  OsLayer* layer = OsLayer::current();
  if (layer == nullptr || u4Vector >= drvuart::os::kMaxVectors) {
    return FALSE;
  }
  return layer->clear_irq(static_cast<uint16_t>(u4Vector)) ? TRUE : FALSE;
}

}  // extern "C"
