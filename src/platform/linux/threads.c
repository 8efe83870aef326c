// SPDX-License-Identifier: GPL-2.0
/*
 * Threads on kthreads, under the real-time policy at a priority mapped
 * from the OS priority (0 most urgent .. 255 least onto SCHED_FIFO 49 .. 1,
 * below the kernel's own threaded interrupt handlers at 50); the delay and
 * the millisecond tick.
 *
 * A thread's object holds the copy of its argument block and a completion
 * that the thread completes as it exits (kthread_complete_and_exit, so no
 * module code runs after it): a join waits for that and frees the object.
 * The wait is bounded: a thread that has not ended by then is told to stop
 * and leaves at its next wait of the layer (woken if it sleeps in one), and
 * each further bound without its end is logged as an error: its code is
 * the module's, so an unload cannot go on before it ends.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": threads: " fmt

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/sched/prio.h>
#include <linux/sched/task.h>
#include <linux/sched/types.h>
#include <linux/slab.h>
#include <linux/timekeeping.h>
#include <uapi/linux/sched/types.h>

#include "layer.h"
#include "x_dbg_drv.h"
#include "x_os.h"

struct drvuart_thread {
	struct drvuart_obj obj;
	struct task_struct *task;
	struct completion done;
	x_os_thread_main_fct body;
	void *arg;			/* the thread's copy, or NULL */
	u8 priority;
	bool stop;			/* a join told it to stop */
};

/* How long a join waits before it tells the thread to stop, and then
 * between its reports. */
unsigned int drvuart_join_bound_ms = 5000;
module_param_named(join_bound_ms, drvuart_join_bound_ms, uint, 0644);
MODULE_PARM_DESC(join_bound_ms, "how long a thread's join waits before it tells the thread to stop (ms)");

static int thread_rt_priority(unsigned int os_priority)
{
	unsigned int top = MAX_RT_PRIO / 2 - 1;

	return 1 + (int)((255u - min(os_priority, 255u)) * (top - 1) / 255u);
}

static int thread_main(void *data);

/* The calling task's thread object, when it is one of this layer's. */
static struct drvuart_thread *current_thread(void)
{
	if (!(current->flags & PF_KTHREAD) || kthread_func(current) != thread_main)
		return NULL;
	return kthread_data(current);
}

bool drvuart_thread_must_stop(void)
{
	struct drvuart_thread *t = current_thread();

	return t && READ_ONCE(t->stop);
}

void drvuart_thread_leave_if_stopped(void)
{
	struct drvuart_thread *t = current_thread();

	if (!t || !READ_ONCE(t->stop))
		return;
	pr_warn("thread %s told to stop: it leaves at its wait\n", t->obj.name);
	drvuart_crit_unwind(0);
	kthread_complete_and_exit(&t->done, 0);
}

/* Waits for the thread's end, bounded as said above. */
static void thread_wait_end(struct drvuart_thread *t)
{
	const unsigned int step = max(READ_ONCE(drvuart_join_bound_ms), 1u);
	const unsigned long bound = msecs_to_jiffies(step);
	unsigned int waited = step;

	if (wait_for_completion_timeout(&t->done, bound))
		return;
	pr_err("thread %s has not ended %u ms after its join began: told to stop\n", t->obj.name,
	       waited);
	WRITE_ONCE(t->stop, true);
	wake_up_process(t->task);
	while (!wait_for_completion_timeout(&t->done, bound)) {
		waited += step;
		pr_err("thread %s still runs %u ms after its join began, outside the layer's waits: the join waits for its end\n",
		       t->obj.name, waited);
	}
}

static int thread_main(void *data)
{
	struct drvuart_thread *t = data;
	char expr[64];

	t->body(t->arg);
	if (drvuart_crit_depth() > 0) {
		/* It would keep interrupts off for good: report it and let go. */
		snprintf(expr, sizeof(expr), "thread ended inside a critical section: %s",
			 t->obj.name);
		Assert(expr, __FILE__, __LINE__);
		drvuart_crit_unwind(0);
	}
	kthread_complete_and_exit(&t->done, 0);
}

static void thread_retire(struct drvuart_obj *obj)
{
	struct drvuart_thread *t = container_of(obj, struct drvuart_thread, obj);

	thread_wait_end(t);
}

static void thread_free(struct drvuart_obj *obj)
{
	struct drvuart_thread *t = container_of(obj, struct drvuart_thread, obj);

	if (t->task)
		put_task_struct(t->task);
	kfree(t->arg);
	kfree(t);
}

static const struct drvuart_obj_ops thread_ops = {
	.what = "thread",
	.retire = thread_retire,
	.free = thread_free,
};

INT32 x_thread_create(HANDLE_T *ph_th_hdl, const CHAR *ps_name, SIZE_T z_stack_size,
		      UINT8 ui1_priority, x_os_thread_main_fct pf_main_rtn, SIZE_T z_arg_size,
		      VOID *pv_arg)
{
	struct sched_attr attr = { .size = sizeof(attr), .sched_policy = SCHED_FIFO };
	struct drvuart_thread *t;
	struct task_struct *task;
	HANDLE_T h;
	INT32 st;
	int err;

	(void)z_stack_size;	/* kthreads have the kernel's fixed stack */
	if (drvuart_refuse_blocking("x_thread_create"))
		return OSR_NOT_ALLOWED;
	if (!ph_th_hdl || !ps_name || !pf_main_rtn || (z_arg_size != 0 && !pv_arg))
		return OSR_INV_ARG;
	t = kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return OSR_NO_RESOURCE;
	if (z_arg_size != 0) {
		t->arg = kmemdup(pv_arg, z_arg_size, GFP_KERNEL);
		if (!t->arg) {
			kfree(t);
			return OSR_NO_RESOURCE;
		}
	}
	strscpy(t->obj.name, ps_name, sizeof(t->obj.name));
	t->body = pf_main_rtn;
	t->priority = ui1_priority;
	init_completion(&t->done);
	task = kthread_create(thread_main, t, "%s", t->obj.name);
	if (IS_ERR(task)) {
		UTIL_Printf("os: cannot start thread \"%s\" (%ld)\n", ps_name, PTR_ERR(task));
		thread_free(&t->obj);
		return OSR_NO_RESOURCE;
	}
	/* Held for the object's life: a stop request may wake the task after
	 * it has ended. */
	get_task_struct(task);
	t->task = task;
	attr.sched_priority = thread_rt_priority(ui1_priority);
	err = sched_setattr_nocheck(task, &attr);
	if (err)
		pr_warn("thread %s runs at normal priority (%d)\n", t->obj.name, err);
	st = drvuart_obj_add(&t->obj, DRVUART_KIND_THREAD, &thread_ops, &h);
	if (st != OSR_OK) {
		/* Never woken, so kthread_stop ends it without running the body. */
		kthread_stop(task);
		thread_free(&t->obj);
		return st;
	}
	*ph_th_hdl = h;
	wake_up_process(task);
	return OSR_OK;
}

INT32 x_thread_join(HANDLE_T h_th_hdl)
{
	struct drvuart_thread *t;
	struct drvuart_obj *obj;

	if (drvuart_refuse_blocking("x_thread_join"))
		return OSR_NOT_ALLOWED;
	obj = drvuart_obj_get(h_th_hdl, DRVUART_KIND_THREAD);
	if (!obj)
		return OSR_INV_HANDLE;
	t = container_of(obj, struct drvuart_thread, obj);
	if (t->task == current) {
		drvuart_obj_put(obj);
		Assert("x_thread_join of the calling thread itself", __FILE__, __LINE__);
		return OSR_NOT_ALLOWED;
	}
	/* Whoever takes the handle out of the table joins; a second joiner fails. */
	if (!drvuart_obj_remove(h_th_hdl, DRVUART_KIND_THREAD)) {
		drvuart_obj_put(obj);
		return OSR_INV_HANDLE;
	}
	thread_wait_end(t);
	drvuart_obj_put(obj);
	drvuart_obj_put(obj);
	return OSR_OK;
}

VOID x_thread_delay(UINT32 ui4_delay_ms)
{
	if (drvuart_refuse_blocking("x_thread_delay"))
		return;
	/* msleep rounds up to whole jiffies and adds one: never shorter. */
	if (ui4_delay_ms == 0)
		cond_resched();
	else
		msleep(ui4_delay_ms);
	drvuart_thread_leave_if_stopped();
}

UINT32 x_os_get_sys_tick(VOID)
{
	/* Milliseconds since boot, cut to 32 bits: wraps at 2^32 as it should. */
	return (UINT32)ktime_to_ms(ktime_get());
}

UINT32 x_os_get_sys_tick_period(VOID)
{
	return 1;
}
