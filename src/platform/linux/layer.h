/* What the units of the Linux platform layer share: the critical-section
 * lock, the refusal of blocking calls where nothing may wait, the table of
 * OS objects behind the handles, and the start and stop of the layer's own
 * services. Kernel C; the driver never sees this header. */
#ifndef DRVUART_LINUX_LAYER_H
#define DRVUART_LINUX_LAYER_H

#include <linux/kref.h>
#include <linux/list.h>
#include <linux/lockdep.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#include "u_os.h"

#define DRVUART_NAME "drvuart"

/* ---- critical_sections.c ---- */

/* The section's depth on this CPU; 0 when this CPU holds no section. */
unsigned int drvuart_crit_depth(void);
CRIT_STATE_T drvuart_crit_enter(void);
void drvuart_crit_leave(CRIT_STATE_T state);
/* Closes every section this CPU holds (a thread or handler that ended
 * inside one). */
void drvuart_crit_unwind(unsigned int depth);

/* True, after reporting it through Assert, when a call that may wait is
 * made where nothing may: in interrupt context or inside a critical
 * section. */
bool drvuart_refuse_blocking(const char *op);

/* ---- handles.c ---- */

enum drvuart_kind {
	DRVUART_KIND_SEMA = 1,
	DRVUART_KIND_EV_GROUP = 2,
	DRVUART_KIND_THREAD = 3,
};

struct drvuart_obj;

struct drvuart_obj_ops {
	const char *what;		/* "semaphore", ... for reports */
	/* Ends the object's use once it is out of the table: wakes its
	 * waiters (which fail) or waits for the thread's end. */
	void (*retire)(struct drvuart_obj *obj);
	void (*free)(struct drvuart_obj *obj);
};

struct drvuart_obj {
	struct kref ref;
	HANDLE_T handle;
	enum drvuart_kind kind;
	const struct drvuart_obj_ops *ops;
	char name[16];
	/* What lockdep knows of the object as a lock or a wait (empty without
	 * lockdep); set up by drvuart_obj_add. */
	struct lockdep_map dep_map;
};

/* Puts the object into the table with one reference held by it: OSR_OK or
 * OSR_NO_RESOURCE. Thread context. Each slot of the table is a lockdep
 * class of its own, so the order of waits and locks is checked between the
 * driver's objects, not merely between kinds. */
INT32 drvuart_obj_add(struct drvuart_obj *obj, enum drvuart_kind kind,
		      const struct drvuart_obj_ops *ops, HANDLE_T *handle);
/* The live object behind the handle with a reference for the caller, or
 * NULL. Any context. */
struct drvuart_obj *drvuart_obj_get(HANDLE_T handle, enum drvuart_kind kind);
/* Takes the object out of the table; the table's reference passes to the
 * caller. NULL when it is not there (any more). Any context. */
struct drvuart_obj *drvuart_obj_remove(HANDLE_T handle, enum drvuart_kind kind);
void drvuart_obj_put(struct drvuart_obj *obj);
/* At unload: reports every object the driver left behind and retires it.
 * Returns how many there were. */
unsigned int drvuart_obj_reclaim(void);

/* ---- waits.c ---- */

/* The tasks waiting on an object, under the object's raw spinlock. */
struct drvuart_waitq {
	struct list_head tasks;
};

struct drvuart_waiter {
	struct list_head node;
	struct task_struct *task;
};

void drvuart_waitq_init(struct drvuart_waitq *q);
/* Wakes every waiter (each looks at its own condition again); with the
 * object's lock held. Any context. */
void drvuart_waitq_wake_all(struct drvuart_waitq *q);
/* With *lock held (taken with raw_spin_lock_irqsave, its flags in *flags),
 * waits until ready(ctx), called with the lock held, is true; the lock is
 * held again on return. timeout: jiffies or MAX_SCHEDULE_TIMEOUT. 1 when
 * ready, 0 when the time is over, -EINTR when a fatal signal (a user
 * process in a timed wait) or a stop request (a driver thread) ended it. */
long drvuart_waitq_wait(struct drvuart_waitq *q, raw_spinlock_t *lock, unsigned long *flags,
			bool (*ready)(void *ctx), void *ctx, long timeout);

/* ---- threads.c ---- */

/* How long a join waits before it tells the thread to stop (ms). */
extern unsigned int drvuart_join_bound_ms;
/* True in a driver thread that a join has told to stop. */
bool drvuart_thread_must_stop(void);
/* In such a thread: ends it here (never returns); otherwise nothing. The
 * layer calls it where a wait of the thread has ended without success. */
void drvuart_thread_leave_if_stopped(void);

/* ---- interrupts.c ---- */

/* At unload: reports and removes every handler still installed. */
unsigned int drvuart_isr_reclaim(void);

/* ---- callbacks.c ---- */

int drvuart_cb_agent_start(void);
void drvuart_cb_agent_stop(void);

/* ---- log.c ---- */

/* Assert reports since the load (the parameter "asserts"). */
int drvuart_assert_count(void);

/* ---- memory.c ---- */

long drvuart_mem_blocks(void);

/* ---- chrdev.c ---- */

/* At unload: removes a registration the driver left behind. */
bool drvuart_chrdev_reclaim(void);

#endif /* DRVUART_LINUX_LAYER_H */
