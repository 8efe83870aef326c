// SPDX-License-Identifier: GPL-2.0
/*
 * Semaphores: a flag, its owner and the waiting tasks under a raw spinlock,
 * so an unlock works from a hard interrupt inside the critical-section lock
 * (waits.c). A binary semaphore holds at most one pending unlock (unlocks
 * merge); a mutex knows its holder and refuses a second lock by it and an
 * unlock by anyone else with OSR_FAIL (an interrupt handler is never the
 * holder). A user process's timed lock is killable: SIGKILL ends it as a
 * time-out (other signals do not: the driver waits for users in slices and
 * looks at their signals between them); an untimed lock ends only holding
 * the semaphore, and a driver thread's waits are TASK_IDLE (waits.c).
 *
 * lockdep sees a mutex as a sleeping lock from the lock to the unlock, and
 * a binary semaphore, which is as often a signal as a lock, as a sleeping
 * wait at each lock that may wait: so the order of waits and locks, a wait
 * inside a spinlock or an atomic section, and recursion are checked.
 *
 * Also the driver's process-context mutex (x_kernel.h): one word that
 * needs no initialisation, slept on with wait_var_event; lockdep knows each
 * one as a sleeping lock of its own class.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": sema: " fmt

#include <linux/atomic.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait_bit.h>

#include "layer.h"
#include "timeouts.h"
#include "x_dbg_drv.h"
#include "x_kernel.h"
#include "x_os.h"

struct drvuart_sema {
	struct drvuart_obj obj;
	raw_spinlock_t lock;
	struct drvuart_waitq waiters;
	X_SEMA_TYPE_T type;
	bool available;
	bool deleted;
	struct task_struct *owner;	/* a mutex's holder */
	bool dep_held;			/* lockdep saw its holder take it */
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
	drvuart_waitq_wake_all(&s->waiters);
	raw_spin_unlock_irqrestore(&s->lock, flags);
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
	drvuart_waitq_init(&s->waiters);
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

/* One attempt, with the lock held: OSR_OK when taken, OSR_INV_HANDLE once
 * deleted, OSR_FAIL for the holder of a mutex, OSR_WOULD_BLOCK when not
 * available now. */
static INT32 sema_try_locked(struct drvuart_sema *s)
{
	if (s->deleted)
		return OSR_INV_HANDLE;
	if (s->type == X_SEMA_TYPE_MUTEX && !s->available && s->owner == caller())
		return OSR_FAIL;	/* the holder would wait for itself forever */
	if (!s->available)
		return OSR_WOULD_BLOCK;
	s->available = false;
	if (s->type == X_SEMA_TYPE_MUTEX)
		s->owner = caller();
	return OSR_OK;
}

struct sema_wait {
	struct drvuart_sema *s;
	INT32 st;
};

static bool sema_ready(void *ctx)
{
	struct sema_wait *w = ctx;

	w->st = sema_try_locked(w->s);
	return w->st != OSR_WOULD_BLOCK;
}

/* timeout: jiffies, or MAX_SCHEDULE_TIMEOUT for none; op NULL: no wait. */
static INT32 sema_lock(HANDLE_T h, long timeout, const char *op)
{
	struct drvuart_obj *obj;
	struct sema_wait w;
	unsigned long flags;
	bool mutex;
	long r;

	if (op && drvuart_refuse_blocking(op))
		return OSR_NOT_ALLOWED;
	/* A call that may wait is a point where the scheduler may switch, also
	 * when it need not wait: a driver thread whose waits are always
	 * satisfied at once (a busy line) must not keep its CPU from the rest
	 * on a kernel without preemption. */
	if (op)
		cond_resched();
	obj = drvuart_obj_get(h, DRVUART_KIND_SEMA);
	if (!obj)
		return OSR_INV_HANDLE;
	w.s = container_of(obj, struct drvuart_sema, obj);
	mutex = w.s->type == X_SEMA_TYPE_MUTEX;
	/* Only the holder stores itself as owner, so this look needs no lock;
	 * the holder's second lock is refused before lockdep sees it. */
	if (mutex && READ_ONCE(w.s->owner) == caller() && caller()) {
		drvuart_obj_put(obj);
		return OSR_FAIL;
	}
	/* lockdep checks every lock that may wait, whether it waits this time
	 * or not (outside the raw lock, where a sleeping wait is valid). */
	if (op) {
		lock_map_acquire(&obj->dep_map);
		if (!mutex)
			lock_map_release(&obj->dep_map);
	}
	raw_spin_lock_irqsave(&w.s->lock, flags);
	w.st = sema_try_locked(w.s);
	if (w.st == OSR_WOULD_BLOCK && op) {
		r = drvuart_waitq_wait(&w.s->waiters, &w.s->lock, &flags, sema_ready, &w, timeout);
		if (r <= 0)
			w.st = (r == 0 || timeout != MAX_SCHEDULE_TIMEOUT) ? OSR_TIMEOUT : OSR_FAIL;
	}
	if (mutex && w.st == OSR_OK)
		w.s->dep_held = true;
	raw_spin_unlock_irqrestore(&w.s->lock, flags);
	if (mutex && op && w.st != OSR_OK)
		lock_map_release(&obj->dep_map);
	else if (mutex && !op && w.st == OSR_OK)
		lock_map_acquire_try(&obj->dep_map);
	drvuart_obj_put(obj);
	if (w.st == OSR_TIMEOUT || w.st == OSR_FAIL)
		drvuart_thread_leave_if_stopped();
	return w.st;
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
	/* The holder alone may unlock a mutex and it alone set dep_held (a
	 * mutex created locked was not taken in lockdep's sight). */
	if (s->type == X_SEMA_TYPE_MUTEX && caller() && READ_ONCE(s->owner) == caller() &&
	    s->dep_held) {
		s->dep_held = false;
		lock_map_release(&obj->dep_map);
	}
	raw_spin_lock_irqsave(&s->lock, flags);
	if (s->deleted) {
		st = OSR_INV_HANDLE;
	} else if (s->type == X_SEMA_TYPE_MUTEX &&
		   (s->available || !s->owner || s->owner != caller())) {
		st = OSR_FAIL;	/* only the holder releases a mutex */
	} else {
		s->owner = NULL;
		s->available = true;	/* a pending unlock absorbs the next one */
		drvuart_waitq_wake_all(&s->waiters);
	}
	raw_spin_unlock_irqrestore(&s->lock, flags);
	drvuart_obj_put(obj);
	return st;
}

/* ---- the driver's mutex ---- */

#ifdef CONFIG_DEBUG_LOCK_ALLOC
/* The driver's mutexes are static words without room for a lockdep map:
 * each gets one here at its first lock, with a class of its own. */
#define DRVUART_MUTEX_MAPS 8u

static DEFINE_RAW_SPINLOCK(mutex_maps_lock);
static struct drv_mutex *mutex_map_of[DRVUART_MUTEX_MAPS];
static struct lockdep_map mutex_maps[DRVUART_MUTEX_MAPS];
static struct lock_class_key mutex_keys[DRVUART_MUTEX_MAPS];

static struct lockdep_map *mutex_map(struct drv_mutex *lock)
{
	struct lockdep_map *map = NULL;
	unsigned long flags;
	unsigned int i;

	raw_spin_lock_irqsave(&mutex_maps_lock, flags);
	for (i = 0; i < DRVUART_MUTEX_MAPS && mutex_map_of[i]; i++) {
		if (mutex_map_of[i] == lock)
			break;
	}
	if (i < DRVUART_MUTEX_MAPS) {
		if (!mutex_map_of[i]) {
			lockdep_init_map_wait(&mutex_maps[i], "drvuart driver mutex", &mutex_keys[i], 0,
					      LD_WAIT_SLEEP);
			mutex_map_of[i] = lock;
		}
		map = &mutex_maps[i];
	}
	raw_spin_unlock_irqrestore(&mutex_maps_lock, flags);
	if (!map)
		pr_warn_once("more driver mutexes than lockdep maps: the rest go unchecked\n");
	return map;
}
#else
static inline struct lockdep_map *mutex_map(struct drv_mutex *lock)
{
	return NULL;
}
#endif

void drvuart_mutex_lock(struct drv_mutex *lock)
{
	struct lockdep_map *map = mutex_map(lock);

	might_sleep();
	if (map)
		lock_map_acquire(map);
	if (cmpxchg(&lock->m_state, 0, 1) == 0)
		return;
	wait_var_event(&lock->m_state, cmpxchg(&lock->m_state, 0, 1) == 0);
}

void drvuart_mutex_unlock(struct drv_mutex *lock)
{
	struct lockdep_map *map = mutex_map(lock);

	/* An unlock of a free mutex is reported below, not to lockdep. */
	if (map && READ_ONCE(lock->m_state) == 1)
		lock_map_release(map);
	/* xchg is a full barrier, which wake_up_var needs before it looks. */
	if (xchg(&lock->m_state, 0) != 1)
		Assert("mutex_unlock of a mutex that is not locked", __FILE__, __LINE__);
	wake_up_var(&lock->m_state);
}
