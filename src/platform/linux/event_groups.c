// SPDX-License-Identifier: GPL-2.0
/*
 * Event groups: 32 event bits and a wait queue under a raw spinlock, so an
 * event can be set from a hard interrupt. Setting with X_EV_OP_OR wakes
 * every waiter (waiters for different bits share the group); each checks
 * its own condition and the _CONSUME forms clear exactly the wanted bits
 * they report. Waits are TASK_IDLE, as the semaphores' are.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": events: " fmt

#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>

#include "layer.h"
#include "timeouts.h"
#include "x_dbg_drv.h"
#include "x_os.h"

// Objects live in the shared handle table, and each call turns a handle into a counted reference
// that it drops before returning. Waiters sleep on the queue and re-run ev_ready, which tests and
// consumes bits in one hold of the lock; setters change the bits under that lock and wake the
// queue after releasing it. Deletion unlinks the handle, marks the group deleted and wakes
// everyone, so sleepers leave with OSR_INV_HANDLE. The memory goes with the last reference, which
// may be a waiter's.
struct drvuart_ev_group {
	struct drvuart_obj obj;
	raw_spinlock_t lock;
	wait_queue_head_t wq;
	EV_GRP_EVENT_T bits;
	bool deleted;
};

static void ev_retire(struct drvuart_obj *obj)
{
	struct drvuart_ev_group *g = container_of(obj, struct drvuart_ev_group, obj);
	unsigned long flags;

	raw_spin_lock_irqsave(&g->lock, flags);
	// Must be set before the wake-up: a woken waiter that still found it false would go back to
	// sleep on a group no handle reaches.
	g->deleted = true;
	raw_spin_unlock_irqrestore(&g->lock, flags);
	wake_up_all(&g->wq);
}

static void ev_free(struct drvuart_obj *obj)
{
	kfree(container_of(obj, struct drvuart_ev_group, obj));
}

static const struct drvuart_obj_ops ev_ops = {
	.what = "event group",
	.retire = ev_retire,
	.free = ev_free,
};

INT32 x_ev_group_create(HANDLE_T *ph_ev_grp_hdl, const CHAR *ps_name, EV_GRP_EVENT_T e_init_events)
{
	struct drvuart_ev_group *g;
	INT32 st;

	if (drvuart_refuse_blocking("x_ev_group_create"))
		return OSR_NOT_ALLOWED;
	if (!ph_ev_grp_hdl)
		return OSR_INV_ARG;
	g = kzalloc(sizeof(*g), GFP_KERNEL);
	if (!g)
		return OSR_NO_RESOURCE;
	raw_spin_lock_init(&g->lock);
	init_waitqueue_head(&g->wq);
	// Filled in before drvuart_obj_add publishes the handle, so no other caller sees a half-built
	// group.
	g->bits = e_init_events;
	if (ps_name)
		strscpy(g->obj.name, ps_name, sizeof(g->obj.name));
	st = drvuart_obj_add(&g->obj, DRVUART_KIND_EV_GROUP, &ev_ops, ph_ev_grp_hdl);
	// A failed add left nothing in the table, so no one else holds a reference and a plain kfree
	// is enough.
	if (st != OSR_OK)
		kfree(g);
	return st;
}

INT32 x_ev_group_delete(HANDLE_T h_ev_grp_hdl)
{
	struct drvuart_obj *obj;

	if (drvuart_refuse_blocking("x_ev_group_delete"))
		return OSR_NOT_ALLOWED;
	obj = drvuart_obj_remove(h_ev_grp_hdl, DRVUART_KIND_EV_GROUP);
	if (!obj)
		return OSR_INV_HANDLE;
	ev_retire(obj);
	// Drops the reference the table held. Callers still inside a wait or a set keep their own, so
	// ev_free may run later, from their put.
	drvuart_obj_put(obj);
	return OSR_OK;
}

INT32 x_ev_group_set_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_event, EV_GRP_OPERATION_T e_op)
{
	struct drvuart_ev_group *g;
	struct drvuart_obj *obj;
	unsigned long flags;
	INT32 st = OSR_OK;
	bool wake = false;

	if (e_op != X_EV_OP_OR && e_op != X_EV_OP_CLEAR && e_op != X_EV_OP_AND)
		return OSR_INV_ARG;
	obj = drvuart_obj_get(h_ev_grp_hdl, DRVUART_KIND_EV_GROUP);
	if (!obj)
		return OSR_INV_HANDLE;
	g = container_of(obj, struct drvuart_ev_group, obj);
	raw_spin_lock_irqsave(&g->lock, flags);
	// The reference may have been taken just before a delete, so a live object can already be
	// retired here.
	if (g->deleted) {
		st = OSR_INV_HANDLE;
	} else if (e_op == X_EV_OP_OR) {
		g->bits |= e_event;
		wake = true;
	} else if (e_op == X_EV_OP_CLEAR) {
		g->bits &= ~e_event;
	} else {
		// Keeps only the bits in e_event: 0x7 with e_event 0x5 leaves 0x5. Like the clear, this
		// can't satisfy a waiter, so neither wakes.
		g->bits &= e_event;
	}
	raw_spin_unlock_irqrestore(&g->lock, flags);
	if (wake)
		wake_up_all(&g->wq);
	drvuart_obj_put(obj);
	return st;
}

struct ev_wait {
	EV_GRP_EVENT_T req;
	EV_GRP_EVENT_T got;
	bool all;
	bool consume;
	INT32 st;
};

/* One look: true when the wait is over (w->st says how). */
static bool ev_ready(struct drvuart_ev_group *g, struct ev_wait *w)
{
	unsigned long flags;
	EV_GRP_EVENT_T have;
	bool done = true;

	raw_spin_lock_irqsave(&g->lock, flags);
	// With bits 0x6 and req 0x3, have is 0x2: an OR wait ends, and consuming leaves 0x4, while an
	// AND wait goes on because 0x2 is not 0x3.
	have = g->bits & w->req;
	if (g->deleted) {
		w->st = OSR_INV_HANDLE;
	} else if (w->all ? have == w->req : have != 0) {
		if (w->consume)
			g->bits &= ~have;
		w->got = have;
		w->st = OSR_OK;
	} else {
		done = false;
	}
	raw_spin_unlock_irqrestore(&g->lock, flags);
	return done;
}

/* timeout: jiffies, or MAX_SCHEDULE_TIMEOUT for none. */
static INT32 ev_wait(HANDLE_T h, EV_GRP_EVENT_T req, EV_GRP_EVENT_T *got, EV_GRP_OPERATION_T op,
		     long timeout, const char *name)
{
	struct ev_wait w = { .req = req };
	struct drvuart_ev_group *g;
	struct drvuart_obj *obj;

	if (drvuart_refuse_blocking(name))
		return OSR_NOT_ALLOWED;
	// An empty request would end an AND wait at once (0 == 0) and could never end an OR wait.
	if (req == 0 || (op != X_EV_OP_AND && op != X_EV_OP_OR && op != X_EV_OP_AND_CONSUME &&
			 op != X_EV_OP_OR_CONSUME))
		return OSR_INV_ARG;
	obj = drvuart_obj_get(h, DRVUART_KIND_EV_GROUP);
	if (!obj)
		return OSR_INV_HANDLE;
	g = container_of(obj, struct drvuart_ev_group, obj);
	w.all = op == X_EV_OP_AND || op == X_EV_OP_AND_CONSUME;
	w.consume = op == X_EV_OP_AND_CONSUME || op == X_EV_OP_OR_CONSUME;
	// ev_ready may consume bits, which is sound because the wait macros stop evaluating it once it
	// returns true. The timed form returns 0 only if the condition is still false at expiry; a
	// timeout of 0 makes a single check.
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		wait_event_idle(g->wq, ev_ready(g, &w));
	else if (!wait_event_idle_timeout(g->wq, ev_ready(g, &w), timeout))
		w.st = OSR_TIMEOUT;
	drvuart_obj_put(obj);
	// The caller's variable is left untouched on timeout or deletion.
	if (w.st == OSR_OK && got)
		*got = w.got;
	return w.st;
}

INT32 x_ev_group_wait_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req,
			    EV_GRP_EVENT_T *pe_events_got, EV_GRP_OPERATION_T e_op)
{
	return ev_wait(h_ev_grp_hdl, e_events_req, pe_events_got, e_op, MAX_SCHEDULE_TIMEOUT,
		       "x_ev_group_wait_event");
}

INT32 x_ev_group_wait_event_timeout(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req,
				    EV_GRP_EVENT_T *pe_events_got, EV_GRP_OPERATION_T e_op,
				    UINT32 ui4_time_ms)
{
	return ev_wait(h_ev_grp_hdl, e_events_req, pe_events_got, e_op,
		       drvuart_timeout_jiffies(ui4_time_ms), "x_ev_group_wait_event_timeout");
}
