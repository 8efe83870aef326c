// SPDX-License-Identifier: GPL-2.0
/*
 * The layer's waits: a list of sleeping tasks under the raw spinlock of the
 * object they wait on. A wake-up is wake_up_process() on each, which takes
 * only the scheduler's raw locks, so it is valid where the layer's objects
 * are signalled from: a hard interrupt inside the raw critical-section lock
 * (also on PREEMPT_RT, where a normal wait queue's lock would sleep).
 *
 * Who waits decides how. A user process in a timed wait sleeps
 * TASK_KILLABLE: SIGKILL ends the wait at once (it reports -EINTR and the
 * operation returns as timed out; the driver waits for a user in such
 * slices and looks at the process's signals between them). An untimed wait
 * ends only with what it waits for, as its callers rely on, and sleeps
 * TASK_IDLE, as the driver's own threads do (they wait for work, which is
 * neither load nor a hung task); a thread that x_thread_join told to stop
 * leaves at its next wait, whichever it is.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": waits: " fmt

#include <linux/sched.h>
#include <linux/sched/signal.h>

#include "layer.h"

void drvuart_waitq_init(struct drvuart_waitq *q)
{
	INIT_LIST_HEAD(&q->tasks);
}

void drvuart_waitq_wake_all(struct drvuart_waitq *q)
{
	struct drvuart_waiter *w;

	list_for_each_entry(w, &q->tasks, node)
		wake_up_process(w->task);
}

long drvuart_waitq_wait(struct drvuart_waitq *q, raw_spinlock_t *lock, unsigned long *flags,
			bool (*ready)(void *ctx), void *ctx, long timeout)
{
	struct drvuart_waiter w = { .task = current };
	bool kthread = current->flags & PF_KTHREAD;
	bool killable = !kthread && timeout != MAX_SCHEDULE_TIMEOUT;
	unsigned int state = killable ? TASK_KILLABLE : TASK_IDLE;
	long ret;

	list_add_tail(&w.node, &q->tasks);
	for (;;) {
		if (ready(ctx)) {
			ret = 1;
			break;
		}
		if (timeout == 0) {
			ret = 0;
			break;
		}
		if (kthread ? drvuart_thread_must_stop() : killable && fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		/* Set before the lock goes: a wake-up from here on finds the task
		 * no longer sleeping and schedule_timeout returns at once. */
		set_current_state(state);
		raw_spin_unlock_irqrestore(lock, *flags);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irqsave(lock, *flags);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&w.node);
	return ret;
}
