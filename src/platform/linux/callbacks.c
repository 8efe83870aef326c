// SPDX-License-Identifier: GPL-2.0
/*
 * The callback agent: vCBAgent_Cb_Nfy copies a notification into a ring
 * of fixed-size records under a raw spinlock and wakes the agent there
 * (wake_up_process takes only raw locks), so it never blocks and is valid in
 * interrupt context and critical sections; the "cb_agent" kthread
 * calls the clients' functions in order, outside every lock. A drop (full
 * ring, a record over the limit, no function, no agent) is counted and
 * logged as the board's agent logs it.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": cb_agent: " fmt

#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "layer.h"
#include "x_dbg_drv.h"
#include "x_drv_cb.h"

#define CB_MAX_BYTES 32u
#define CB_RING 256u

struct cb_entry {
	x_drv_cb_nfy_fct fct;
	void *tag;
	u32 size;
	u8 data[CB_MAX_BYTES] __aligned(8);
};

static DEFINE_RAW_SPINLOCK(cb_lock);
static struct cb_entry cb_ring[CB_RING];
static unsigned int cb_head, cb_count;
static bool cb_running;			/* notifications are taken */
static unsigned long cb_dropped;
static struct task_struct *cb_task;

module_param_named(cb_dropped, cb_dropped, ulong, 0444);
MODULE_PARM_DESC(cb_dropped, "notifications the callback agent dropped since the load");

enum cb_outcome { CB_QUEUED, CB_NO_AGENT, CB_FULL, CB_TOO_BIG, CB_BAD_ARGS };

VOID vCBAgent_Cb_Nfy(x_drv_cb_nfy_fct pf_cb_nfy_fct, VOID *pv_nfy_tag, const VOID *pv_nfy_data,
		     UINT32 z_size)
{
	enum cb_outcome outcome;
	struct cb_entry *e;
	unsigned long flags;

	raw_spin_lock_irqsave(&cb_lock, flags);
	if (!cb_running) {
		outcome = CB_NO_AGENT;
	} else if (z_size > CB_MAX_BYTES) {
		outcome = CB_TOO_BIG;
	} else if (!pf_cb_nfy_fct || (z_size != 0 && !pv_nfy_data)) {
		outcome = CB_BAD_ARGS;
	} else if (cb_count == CB_RING) {
		outcome = CB_FULL;
	} else {
		e = &cb_ring[(cb_head + cb_count) % CB_RING];
		e->fct = pf_cb_nfy_fct;
		e->tag = pv_nfy_tag;
		e->size = z_size;
		if (z_size)
			memcpy(e->data, pv_nfy_data, z_size);
		cb_count++;
		outcome = CB_QUEUED;
		wake_up_process(cb_task);
	}
	if (outcome != CB_QUEUED)
		cb_dropped++;
	raw_spin_unlock_irqrestore(&cb_lock, flags);

	switch (outcome) {
	case CB_QUEUED:
		break;
	case CB_NO_AGENT:
		UTIL_Printf("callback agent: no agent running, notification dropped\n");
		break;
	case CB_FULL:
		UTIL_Printf("callback agent: queue full, notification dropped\n");
		break;
	case CB_TOO_BIG:
		UTIL_Printf("callback agent: notification of %u bytes exceeds the %u-byte limit, dropped\n",
			    (unsigned int)z_size, CB_MAX_BYTES);
		break;
	case CB_BAD_ARGS:
		UTIL_Printf("callback agent: notification without function or data, dropped\n");
		break;
	}
}

static bool cb_take(struct cb_entry *out)
{
	unsigned long flags;
	bool got = false;

	raw_spin_lock_irqsave(&cb_lock, flags);
	if (cb_running && cb_count) {
		*out = cb_ring[cb_head];	/* the copy the client sees, valid for the call */
		cb_head = (cb_head + 1) % CB_RING;
		cb_count--;
		got = true;
	}
	raw_spin_unlock_irqrestore(&cb_lock, flags);
	return got;
}

static int cb_agent_main(void *unused)
{
	struct cb_entry e;

	while (!kthread_should_stop()) {
		/* Sleeping is set before the look: a record queued after it wakes
		 * the agent, and schedule() then returns at once. */
		set_current_state(TASK_IDLE);
		if (!kthread_should_stop() && !READ_ONCE(cb_count))
			schedule();
		__set_current_state(TASK_RUNNING);
		while (cb_take(&e))
			e.fct(e.tag, e.size ? e.data : NULL);
	}
	return 0;
}

int drvuart_cb_agent_start(void)
{
	struct task_struct *task;
	unsigned long flags;

	task = kthread_run(cb_agent_main, NULL, "cb_agent");
	if (IS_ERR(task)) {
		pr_err("cannot start the agent thread (%ld)\n", PTR_ERR(task));
		return PTR_ERR(task);
	}
	cb_task = task;
	raw_spin_lock_irqsave(&cb_lock, flags);
	cb_head = 0;
	cb_count = 0;
	cb_dropped = 0;
	cb_running = true;
	raw_spin_unlock_irqrestore(&cb_lock, flags);
	return 0;
}

void drvuart_cb_agent_stop(void)
{
	unsigned int undelivered;
	unsigned long flags;

	raw_spin_lock_irqsave(&cb_lock, flags);
	cb_running = false;
	undelivered = cb_count;
	cb_count = 0;
	raw_spin_unlock_irqrestore(&cb_lock, flags);
	if (cb_task) {
		kthread_stop(cb_task);
		cb_task = NULL;
	}
	if (undelivered)
		UTIL_Printf("callback agent: %u notifications not delivered at shutdown\n",
			    undelivered);
}
