// SPDX-License-Identifier: GPL-2.0
/*
 * Event groups: 32 event bits and a wait queue under a raw spinlock, so an
 * event can be set from a hard interrupt. Setting with X_EV_OP_OR wakes
 * every waiter (waiters for different bits share the group); each checks
 * its own condition and the _CONSUME forms clear exactly the wanted bits
 * they report. The waiting tasks sit under the group's raw lock and are
 * woken there (waits.c), so setting an event is valid in a hard interrupt
 * inside the critical-section lock; waits are as the semaphores' (a user
 * process's timed wait killable, the others TASK_IDLE), and lockdep sees each
 * wait as a sleeping wait on the group.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": events: " fmt

#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "layer.h"
#include "timeouts.h"
#include "x_dbg_drv.h"
#include "x_os.h"

struct drvuart_ev_group {
	struct drvuart_obj obj;
	raw_spinlock_t lock;
	struct drvuart_waitq waiters;
	EV_GRP_EVENT_T bits;
	bool deleted;
};

static void ev_retire(struct drvuart_obj *obj)
{
	struct drvuart_ev_group *g = container_of(obj, struct drvuart_ev_group, obj);
	unsigned long flags;

	raw_spin_lock_irqsave(&g->lock, flags);
	g->deleted = true;
	drvuart_waitq_wake_all(&g->waiters);
	raw_spin_unlock_irqrestore(&g->lock, flags);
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
	drvuart_waitq_init(&g->waiters);
	g->bits = e_init_events;
	if (ps_name)
		strscpy(g->obj.name, ps_name, sizeof(g->obj.name));
	st = drvuart_obj_add(&g->obj, DRVUART_KIND_EV_GROUP, &ev_ops, ph_ev_grp_hdl);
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

	if (e_op != X_EV_OP_OR && e_op != X_EV_OP_CLEAR && e_op != X_EV_OP_AND)
		return OSR_INV_ARG;
	obj = drvuart_obj_get(h_ev_grp_hdl, DRVUART_KIND_EV_GROUP);
	if (!obj)
		return OSR_INV_HANDLE;
	g = container_of(obj, struct drvuart_ev_group, obj);
	raw_spin_lock_irqsave(&g->lock, flags);
	if (g->deleted) {
		st = OSR_INV_HANDLE;
	} else if (e_op == X_EV_OP_OR) {
		g->bits |= e_event;
		drvuart_waitq_wake_all(&g->waiters);
	} else if (e_op == X_EV_OP_CLEAR) {
		g->bits &= ~e_event;
	} else {
		g->bits &= e_event;
	}
	raw_spin_unlock_irqrestore(&g->lock, flags);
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

struct ev_look {
	struct drvuart_ev_group *g;
	struct ev_wait *w;
};

/* One look, with the group's lock held: true when the wait is over (w->st
 * says how). */
static bool ev_ready(void *ctx)
{
	struct ev_look *l = ctx;
	struct drvuart_ev_group *g = l->g;
	struct ev_wait *w = l->w;
	EV_GRP_EVENT_T have = g->bits & w->req;

	if (g->deleted) {
		w->st = OSR_INV_HANDLE;
	} else if (w->all ? have == w->req : have != 0) {
		if (w->consume)
			g->bits &= ~have;
		w->got = have;
		w->st = OSR_OK;
	} else {
		return false;
	}
	return true;
}

/* timeout: jiffies, or MAX_SCHEDULE_TIMEOUT for none. */
static INT32 ev_wait(HANDLE_T h, EV_GRP_EVENT_T req, EV_GRP_EVENT_T *got, EV_GRP_OPERATION_T op,
		     long timeout, const char *name)
{
	struct ev_wait w = { .req = req };
	struct ev_look look = { .w = &w };
	struct drvuart_obj *obj;
	unsigned long flags;
	long r;

	if (drvuart_refuse_blocking(name))
		return OSR_NOT_ALLOWED;
	/* A point where the scheduler may switch even when no wait is needed
	 * (see sema_lock). */
	cond_resched();
	if (req == 0 || (op != X_EV_OP_AND && op != X_EV_OP_OR && op != X_EV_OP_AND_CONSUME &&
			 op != X_EV_OP_OR_CONSUME))
		return OSR_INV_ARG;
	obj = drvuart_obj_get(h, DRVUART_KIND_EV_GROUP);
	if (!obj)
		return OSR_INV_HANDLE;
	look.g = container_of(obj, struct drvuart_ev_group, obj);
	w.all = op == X_EV_OP_AND || op == X_EV_OP_AND_CONSUME;
	w.consume = op == X_EV_OP_AND_CONSUME || op == X_EV_OP_OR_CONSUME;
	lock_map_acquire(&obj->dep_map);
	lock_map_release(&obj->dep_map);
	raw_spin_lock_irqsave(&look.g->lock, flags);
	r = drvuart_waitq_wait(&look.g->waiters, &look.g->lock, &flags, ev_ready, &look, timeout);
	if (r <= 0)
		w.st = (r == 0 || timeout != MAX_SCHEDULE_TIMEOUT) ? OSR_TIMEOUT : OSR_FAIL;
	raw_spin_unlock_irqrestore(&look.g->lock, flags);
	drvuart_obj_put(obj);
	if (w.st == OSR_TIMEOUT || w.st == OSR_FAIL)
		drvuart_thread_leave_if_stopped();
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
