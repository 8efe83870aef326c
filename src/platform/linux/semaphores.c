// SPDX-License-Identifier: GPL-2.0
/*
 * Semaphores: a flag, its owner and a wait queue under a raw spinlock, so
 * an unlock works from a hard interrupt. A binary semaphore holds at most
 * one pending unlock (unlocks merge); a mutex knows its holder and refuses
 * a second lock by it and an unlock by anyone else with OSR_FAIL (an
 * interrupt handler is never the holder). Waits are TASK_IDLE: they neither
 * count as load nor set off the hung-task report while a driver thread
 * waits for work, and, as the OS layer's waits always were, a signal does
 * not end them (the driver waits in slices and looks at its signals).
 *
 * Also the driver's process-context mutex (x_kernel.h): one word that
 * needs no initialisation, slept on with wait_var_event.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": sema: " fmt

#include <linux/atomic.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/wait_bit.h>

#include "layer.h"
#include "timeouts.h"
#include "x_dbg_drv.h"
#include "x_kernel.h"
#include "x_os.h"

struct drvuart_sema {
	struct drvuart_obj obj;
	raw_spinlock_t lock;
	wait_queue_head_t wq;
	X_SEMA_TYPE_T type;
	bool available;
	bool deleted;
	struct task_struct *owner;	/* a mutex's holder */
};

/* The caller as a mutex holder: none in interrupt context. */
static struct task_struct *caller(void)
{
	return in_interrupt() ? NULL : current;
}

static void sema_retire(struct drvuart_obj *obj)
{
	struct drvuart_sema *s = container_of(obj, struct drvuart_sema, obj);
	unsigned long flags;

	raw_spin_lock_irqsave(&s->lock, flags);
	s->deleted = true;
	raw_spin_unlock_irqrestore(&s->lock, flags);
	wake_up_all(&s->wq);
}

static void sema_free(struct drvuart_obj *obj)
{
	kfree(container_of(obj, struct drvuart_sema, obj));
}

static const struct drvuart_obj_ops sema_ops = {
	.what = "semaphore",
	.retire = sema_retire,
	.free = sema_free,
};

INT32 x_sema_create(HANDLE_T *ph_sema_hdl, X_SEMA_TYPE_T e_type, UINT32 ui4_init_value)
{
	struct drvuart_sema *s;
	INT32 st;

	if (drvuart_refuse_blocking("x_sema_create"))
		return OSR_NOT_ALLOWED;
	if (!ph_sema_hdl || (e_type != X_SEMA_TYPE_BINARY && e_type != X_SEMA_TYPE_MUTEX) ||
	    (ui4_init_value != X_SEMA_STATE_LOCK && ui4_init_value != X_SEMA_STATE_UNLOCK))
		return OSR_INV_ARG;
	s = kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return OSR_NO_RESOURCE;
	raw_spin_lock_init(&s->lock);
	init_waitqueue_head(&s->wq);
	s->type = e_type;
	s->available = ui4_init_value == X_SEMA_STATE_UNLOCK;
	/* A mutex created locked is held by its creator. */
	if (e_type == X_SEMA_TYPE_MUTEX && !s->available)
		s->owner = current;
	st = drvuart_obj_add(&s->obj, DRVUART_KIND_SEMA, &sema_ops, ph_sema_hdl);
	if (st != OSR_OK)
		kfree(s);
	return st;
}

INT32 x_sema_delete(HANDLE_T h_sema_hdl)
{
	struct drvuart_obj *obj;

	if (drvuart_refuse_blocking("x_sema_delete"))
		return OSR_NOT_ALLOWED;
	obj = drvuart_obj_remove(h_sema_hdl, DRVUART_KIND_SEMA);
	if (!obj)
		return OSR_INV_HANDLE;
	sema_retire(obj);
	drvuart_obj_put(obj);
	return OSR_OK;
}

/* One attempt: OSR_OK when taken, OSR_INV_HANDLE once deleted, OSR_FAIL
 * for the holder of a mutex, OSR_WOULD_BLOCK when not available now. */
static INT32 sema_try(struct drvuart_sema *s)
{
	unsigned long flags;
	INT32 st;

	raw_spin_lock_irqsave(&s->lock, flags);
	if (s->deleted) {
		st = OSR_INV_HANDLE;
	} else if (s->type == X_SEMA_TYPE_MUTEX && !s->available && s->owner == caller()) {
		st = OSR_FAIL;	/* the holder would wait for itself forever */
	} else if (s->available) {
		s->available = false;
		if (s->type == X_SEMA_TYPE_MUTEX)
			s->owner = caller();
		st = OSR_OK;
	} else {
		st = OSR_WOULD_BLOCK;
	}
	raw_spin_unlock_irqrestore(&s->lock, flags);
	return st;
}

/* timeout: jiffies, or MAX_SCHEDULE_TIMEOUT for none; op NULL: no wait. */
static INT32 sema_lock(HANDLE_T h, long timeout, const char *op)
{
	struct drvuart_sema *s;
	struct drvuart_obj *obj;
	INT32 st;

	if (op && drvuart_refuse_blocking(op))
		return OSR_NOT_ALLOWED;
	obj = drvuart_obj_get(h, DRVUART_KIND_SEMA);
	if (!obj)
		return OSR_INV_HANDLE;
	s = container_of(obj, struct drvuart_sema, obj);
	st = sema_try(s);
	if (st == OSR_WOULD_BLOCK && op) {
		if (timeout == MAX_SCHEDULE_TIMEOUT)
			wait_event_idle(s->wq, (st = sema_try(s)) != OSR_WOULD_BLOCK);
		else if (!wait_event_idle_timeout(s->wq, (st = sema_try(s)) != OSR_WOULD_BLOCK,
						  timeout))
			st = OSR_TIMEOUT;
	}
	drvuart_obj_put(obj);
	return st;
}

INT32 x_sema_lock(HANDLE_T h_sema_hdl, X_SEMA_OPTION_T e_option)
{
	if (e_option == X_SEMA_OPTION_NOWAIT)
		return sema_lock(h_sema_hdl, 0, NULL);
	if (e_option != X_SEMA_OPTION_WAIT)
		return OSR_INV_ARG;
	return sema_lock(h_sema_hdl, MAX_SCHEDULE_TIMEOUT, "x_sema_lock");
}

INT32 x_sema_lock_timeout(HANDLE_T h_sema_hdl, UINT32 ui4_time_ms)
{
	return sema_lock(h_sema_hdl, drvuart_timeout_jiffies(ui4_time_ms), "x_sema_lock_timeout");
}

INT32 x_sema_unlock(HANDLE_T h_sema_hdl)
{
	struct drvuart_sema *s;
	struct drvuart_obj *obj;
	unsigned long flags;
	INT32 st = OSR_OK;

	obj = drvuart_obj_get(h_sema_hdl, DRVUART_KIND_SEMA);
	if (!obj)
		return OSR_INV_HANDLE;
	s = container_of(obj, struct drvuart_sema, obj);
	raw_spin_lock_irqsave(&s->lock, flags);
	if (s->deleted) {
		st = OSR_INV_HANDLE;
	} else if (s->type == X_SEMA_TYPE_MUTEX &&
		   (s->available || !s->owner || s->owner != caller())) {
		st = OSR_FAIL;	/* only the holder releases a mutex */
	} else {
		s->owner = NULL;
		s->available = true;	/* a pending unlock absorbs the next one */
	}
	raw_spin_unlock_irqrestore(&s->lock, flags);
	if (st == OSR_OK)
		wake_up(&s->wq);
	drvuart_obj_put(obj);
	return st;
}

/* ---- the driver's mutex ---- */

void drvuart_mutex_lock(struct drv_mutex *lock)
{
	might_sleep();
	if (cmpxchg(&lock->m_state, 0, 1) == 0)
		return;
	wait_var_event(&lock->m_state, cmpxchg(&lock->m_state, 0, 1) == 0);
}

void drvuart_mutex_unlock(struct drv_mutex *lock)
{
	/* xchg is a full barrier, which wake_up_var needs before it looks. */
	if (xchg(&lock->m_state, 0) != 1)
		Assert("mutex_unlock of a mutex that is not locked", __FILE__, __LINE__);
	wake_up_var(&lock->m_state);
}
