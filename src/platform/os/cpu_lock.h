// The CPU lock: the one process-wide lock that stands for "interrupts off".
//
// Critical sections (x_crit_start/x_crit_end) and every handler run (on
// the dispatcher or on the thread that took the interrupt) take it, so a
// handler never runs inside a critical section. It is recursive
// (critical sections nest, and a handler may open one). It has no priority
// inheritance: with it the kernel hands the lock at each release to the
// next waiter, asleep or not, and normal threads taking turns queue behind
// one another's wake-ups. Instead a real-time thread about to wait raises a
// holder under the normal policy to the interrupt context's priority until
// it lets go (once the OS layer has real-time scheduling), so other host work
// cannot preempt it meanwhile, as interrupts-off code cannot be on the target.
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
// The SCHED_FIFO priority a normal holder is raised to (0: never, when the
// host gives no real-time scheduling).
void cpu_lock_set_boost(int rt_priority);
// Raises the calling holder under the normal policy until its outermost
// release (a handler run: the device waits for it).
void cpu_lock_raise_holder();
// The calling thread changed its own scheduling policy.
void cpu_lock_policy_changed();

}  // namespace drvuart::os
