// The OS abstraction layer of one virtual board, on host threads.
//
// The driver reaches it through the x_* C functions of x_os.h; those route to
// the one live OsLayer instance (OsLayer::current()). Without a live instance
// every status call returns an error status, never crashes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "u_os.h"

namespace drvuart::os {

// OS operations whose next calls a test can make fail.
enum class OsOp {
  SemaCreate,
  SemaDelete,
  SemaLock,
  SemaUnlock,
  EvGroupCreate,
  EvGroupDelete,
  EvGroupSetEvent,
  EvGroupWaitEvent,
  ThreadCreate,
  ThreadJoin,
  RegIsr,
  MemAlloc,
};

struct OsConfig {
  // Run the interrupt dispatcher at real-time priority (SCHED_FIFO) when the
  // process may; when it may not, the layer logs one line and goes on.
  bool realtime = true;
};

class OsLayer {
 public:
  explicit OsLayer(OsConfig config = {});
  ~OsLayer();  // stops the dispatcher; all threads created here must have ended
  OsLayer(const OsLayer&) = delete;
  OsLayer& operator=(const OsLayer&) = delete;

  static OsLayer* current();

  // Interrupt controller. raise_irq may be called from any thread, also with
  // device locks held: it only latches the vector's pending flag (raises
  // merge) and wakes the dispatcher.
  void raise_irq(uint16_t vector);
  bool irq_pending(uint16_t vector) const;
  bool clear_irq(uint16_t vector);  // BIM_ClearIrq
  // True once no vector is pending and no handler is running, or false when
  // the deadline passed first.
  bool wait_irq_idle(std::chrono::milliseconds deadline);

  bool realtime_active() const;
  bool in_interrupt_context() const;  // the calling thread is the dispatcher
  bool cpu_lock_held() const;         // by the calling thread

  // The next `count` calls of `op` fail with `status` (and do nothing).
  void inject_failure(OsOp op, int count, int32_t status = OSR_FAIL);

  // Objects alive now (semaphores, event groups, threads not yet joined).
  size_t live_semaphores() const;
  size_t live_event_groups() const;
  size_t live_threads() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drvuart::os
