// The OS abstraction layer of one virtual board, on host threads.
//
// The driver reaches it through the x_* C functions of x_os.h; those route to
// the one live OsLayer instance (OsLayer::current()). Without a live instance
// every status call returns an error status, never crashes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// Vectors the interrupt controller knows: 0 .. kMaxVectors-1.
inline constexpr unsigned kMaxVectors = 256;
// SCHED_FIFO priority of the interrupt dispatcher: in the middle of the
// range, so a board thread that must preempt it still can.
inline constexpr int kDispatcherRtPriority = 50;
// Host threads get at least this much stack whatever the caller asks for:
// the target's 2048 bytes are far too little for host libraries, formatted
// printing and sanitizer instrumentation.
inline constexpr size_t kMinThreadStackBytes = 1024 * 1024;

// Puts the calling thread under SCHED_FIFO at `priority` (1..99). False when
// the process may not (neither root nor CAP_SYS_NICE nor an RLIMIT_RTPRIO
// that allows it); the thread then keeps its normal priority.
bool make_current_thread_realtime(int priority);

// SCHED_FIFO priority of a thread made with x_thread_create at OS priority
// `os_priority` (0 the most urgent, 255 the least, as on the target's OS):
// 1 .. kDispatcherRtPriority - 1, so the interrupt context preempts every
// OS thread and a more urgent OS priority never maps below a less urgent one.
int thread_rt_priority(unsigned os_priority);

// Most handler runs one thread makes in one go before it leaves the rest to
// the dispatcher thread: a handler that raises its own vector each time
// cannot keep the thread that took the interrupt for ever.
inline constexpr unsigned kMaxDirectHandlerRuns = 64;

// Work an idle CPU does: the board's clock. On the target a CPU with every
// thread blocked sits idle until the timer's next interrupt and takes it
// itself; here a thread of the layer (made by x_thread_create) blocked in one
// of the layer's waits stands in for that CPU, so the clock's next batch runs
// on the thread that will most likely be woken by it, instead of one thread
// waking for the time and then waking the other.
class IdleWork {
 public:
  virtual ~IdleWork() = default;
  // Runs what is due now on the calling thread (no lock of the layer held)
  // and returns when the work is next due on the steady clock
  // (time_point::max(): nothing planned). The caller, the idle runner, calls
  // again by then unless its wait ends first; when it does not come back
  // the work must catch up by itself. `at_due`: this call is the runner's
  // wake-up for the time the previous call returned (so the work can learn
  // how late the host wakes it), not its entry into a wait.
  virtual std::chrono::steady_clock::time_point run_idle_work(bool at_due) = 0;
  // The idle runner's thread ended: the work has no idle CPU any more.
  virtual void idle_runner_gone() = 0;
};

// True when the calling thread is the layer's idle runner: it will call the
// idle work again as soon as it blocks in one of the layer's waits.
bool is_idle_runner();

struct OsConfig {
  // Run the interrupt context and the OS threads at real-time priority
  // (SCHED_FIFO) when the process may; when it may not, the layer logs one
  // line and goes on.
  bool realtime = true;
};

class OsLayer {
 public:
  explicit OsLayer(OsConfig config = {});
  // Joins threads that were never joined (each is reported in the kernel
  // log), then stops the dispatcher. Only one OsLayer is live at a time: a
  // second construction throws std::logic_error.
  ~OsLayer();
  OsLayer(const OsLayer&) = delete;
  OsLayer& operator=(const OsLayer&) = delete;

  static OsLayer* current();

  // Interrupt controller. raise_irq may be called from any thread, also with
  // device locks held: it only latches the vector's pending flag (raises
  // merge) and wakes the dispatcher.
  void raise_irq(uint16_t vector);
  // A device's raise, taken as a CPU takes an interrupt: latches the vector
  // without waking anyone. The device calls take_interrupts() as soon as it
  // holds no lock of its own; may be called with device locks held.
  void latch_irq(uint16_t vector);
  // Runs latched vectors' handlers at once on the calling thread (interrupt
  // context: CPU lock held, in_interrupt_context() true) when it may take
  // interrupts now. Inside a critical section they run when the outermost
  // section ends, inside a handler after it returns, and while another
  // thread holds the CPU lock that thread runs them when it lets go. After
  // kMaxDirectHandlerRuns runs the dispatcher thread takes the rest.
  void take_interrupts();
  // True while the vector is latched or its handler is running, with a
  // handler installed: the interrupt context owes the device a run.
  bool irq_owed(uint16_t vector) const;
  bool irq_pending(uint16_t vector) const;
  // A handler that hands the interrupt on to another CPU (the VM's bridge
  // forwards it to the guest) holds it owed until that CPU's handler has
  // run: irq_owed() is true meanwhile, so a full receive FIFO holds the line
  // as for a handler of this layer that has not run yet. Any context.
  void hold_irq(uint16_t vector, bool held);
  bool clear_irq(uint16_t vector);  // BIM_ClearIrq
  // Tests: called by x_reg_isr on its caller's thread as it starts, before
  // it waits for a running handler of the vector, with the vector and the
  // handler asked for (what a handler on another CPU may still do then can
  // be played there). Empty: none.
  void set_reg_isr_hook(std::function<void(uint16_t vector, x_os_isr_fct isr)> hook);
  // True once no vector is pending and no handler is running, or false when
  // the deadline passed first.
  bool wait_irq_idle(std::chrono::milliseconds deadline);

  // Installs the idle work (nullptr removes it). Removal waits until no
  // thread is running the work, so it may be destroyed afterwards; it must
  // not be called from inside run_idle_work.
  void set_idle_work(IdleWork* work);

  bool realtime_active() const;
  bool in_interrupt_context() const;  // the calling thread is running a handler
  bool cpu_lock_held() const;         // by the calling thread

  // The next `count` calls of `op` fail with `status` (and do nothing),
  // after `after` calls that pass.
  void inject_failure(OsOp op, int count, int32_t status = OSR_FAIL, int after = 0);
  // Failures of `op` armed and not yet used.
  int pending_failures(OsOp op) const;
  // Calls of `op` so far (failed ones included), for sweeping each in turn.
  uint64_t calls(OsOp op) const;

  // What a module made: a mark taken when it is loaded, and at its unload
  // every semaphore, event group, thread and interrupt handler made or
  // installed since that is still there. Each is reported through Assert as
  // "<owner> left ... behind"; semaphores and event groups are deleted and
  // handlers removed. A thread cannot be taken back: false when one is left,
  // so its code must stay mapped.
  struct ObjectMark {
    uint64_t serial = 0;
    std::array<x_os_isr_fct, kMaxVectors> isrs{};
  };
  ObjectMark mark_objects() const;
  bool reclaim_objects(const ObjectMark& mark, const std::string& owner);

  // Objects alive now (semaphores, event groups, threads not yet joined).
  size_t live_semaphores() const;
  size_t live_event_groups() const;
  size_t live_threads() const;
  // Blocks from x_mem_alloc not yet freed (process-wide).
  size_t live_mem_blocks() const;

  // Names given at creation ("" for a handle that names no such object).
  std::string event_group_name(uint32_t handle) const;
  std::string thread_name(uint32_t handle) const;
  // The handler installed on a vector now (nullptr: none). Waits for a
  // running handler to return.
  x_os_isr_fct isr(uint16_t vector) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drvuart::os
