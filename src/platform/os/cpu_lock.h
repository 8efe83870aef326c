// The CPU lock: the one process-wide lock that stands for "interrupts off".
//
// Critical sections (x_crit_start/x_crit_end) and every handler run (on
// the dispatcher or on the thread that took the interrupt) take it, so a
// handler never runs inside a critical section. It is recursive
// (critical sections nest, and a handler may open one) and uses priority
// inheritance, so a normal thread that holds it while the real-time
// dispatcher waits is boosted instead of being preempted indefinitely.
//
// It exists with or without a live OsLayer, and is never destroyed, so code
// that enters a critical section during static destruction still works.
#pragma once

namespace drvuart::os {

// Takes the lock for the calling thread; returns the nesting depth before.
unsigned cpu_lock_acquire();
// Takes the lock only when no other thread holds it; returns whether it did.
bool cpu_lock_try_acquire();
// Releases one level taken by cpu_lock_acquire.
void cpu_lock_release();
// Nesting depth held by the calling thread (0: not held).
unsigned cpu_lock_depth();
// True when the lock uses priority inheritance (the host supports it).
bool cpu_lock_priority_inheritance();

}  // namespace drvuart::os
