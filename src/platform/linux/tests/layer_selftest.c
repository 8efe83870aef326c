// SPDX-License-Identifier: GPL-2.0
/*
 * The Linux layer's self-test: drvuart_layer_test.ko, the layer's OS units
 * linked with this table of cases, run once at load. Each case prints
 * "layer_selftest: ok NAME" or "layer_selftest: FAIL NAME: ..." (its first
 * failed check), then a summary line; the load fails (-EINVAL) unless every
 * case passed, so insmod's status tells.
 *
 * Hard interrupt context comes from an hrtimer in HARDIRQ mode, so no
 * device is needed. Every wait is bounded; a wait for another thread to be
 * asleep in the layer polls that thread's state up to a deadline.
 *
 * Three cases make the layer refuse calls on purpose; each such
 * refusal is an Assert report in the kernel log, and the cases count them.
 *
 * With trace_warn=1 the load runs no case: it WARNs once from under two
 * frames of C++ (trace_probe.cpp, built as the driver's C++ is) and prints
 * "layer_selftest: trace probe returned N". The WARN's trace in the log
 * shows whether the kernel's unwinder walks through C++ frames to the C
 * that called in.
 */
#define pr_fmt(fmt) "layer_selftest: " fmt

#include <linux/bug.h>
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/irqflags.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/preempt.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "layer.h"
#include "x_os.h"

/* ---- checks ---- */

static const char *case_name;
// Reset by the load loop before each case. It is plain unlocked data, so checks run only in the
// loading thread; helper threads and timer shots store their results in a struct for that thread
// to check.
static bool case_failed;

/* Reports the case's first failed check; later ones follow from it. */
static bool check(bool ok, const char *what, long expected, long got)
{
	if (!ok && !case_failed) {
		case_failed = true;
		pr_err("FAIL %s: expected %s %ld, got %ld\n", case_name, what, expected, got);
	}
	// The result goes back even when the report was suppressed, so a caller can still skip steps
	// that depend on this one check.
	return ok;
}

/* Each operand is evaluated once: most are the calls under test. */
#define CHECK_CMP(got, op, bound, what)							\
	({										\
		long __got = (long)(got), __bound = (long)(bound);			\
		check(__got op __bound, what, __bound, __got);				\
	})
// Both operands are cast to long, so status codes, bit masks and times all share one report
// format.
#define CHECK_EQ(got, expected, what) CHECK_CMP(got, ==, expected, what)
#define CHECK_GE(got, least, what) CHECK_CMP(got, >=, least, what " at least")
#define CHECK_LT(got, bound, what) CHECK_CMP(got, <, bound, what " below")
// The double negation turns a pointer or a flag of any width into 0 or 1 before the comparison.
#define CHECK_TRUE(cond, what) CHECK_CMP(!!(cond), ==, 1, what " (1 = true)")

// The division to milliseconds cuts the fraction: 50.9 ms reads as 50, and 49.9 ms reads as 49,
// which fails a check for at least 50.
static long ms_since(ktime_t t0)
{
	return (long)ktime_ms_delta(ktime_get(), t0);
}

/* Upper bound for a wait that should end at once or at a given time: far
 * above it, so only a wait that does not end is caught, not a slow guest. */
#define SLACK_MS 5000

/* ---- helpers: threads that wait in the layer, hard interrupt shots ---- */

struct waiter {
	// The creator fills in obj and is_sema before the thread starts; the thread writes the rest.
	// The struct sits on the creator's stack, so it must outlive the thread.
	HANDLE_T obj;
	bool is_sema;
	struct task_struct *task;	/* set as it starts */
	INT32 st;
	EV_GRP_EVENT_T got;
	bool done;
};

// The argument block is the layer's copy of a pointer, hence the double indirection: the struct
// itself stays shared with the creator.
static void waiter_main(VOID *arg)
{
	struct waiter *w = *(struct waiter **)arg;
	INT32 st;

	WRITE_ONCE(w->task, current);
	if (w->is_sema)
		st = x_sema_lock_timeout(w->obj, SLACK_MS);
	else
		st = x_ev_group_wait_event_timeout(w->obj, 0x1, &w->got, X_EV_OP_OR, SLACK_MS);
	w->st = st;
	// Set whatever the status was, so start_waiter stops polling at once when the wait ended early
	// instead of running to its deadline.
	WRITE_ONCE(w->done, true);
}

/* Starts a thread that waits on w->obj and waits until it sleeps there (an
 * idle wait is the layer's only TASK_NOLOAD sleep): 1 then, 0 when it did
 * not get there in time, -1 when there is no thread. */
static int start_waiter(struct waiter *w, HANDLE_T *thread)
{
	unsigned long deadline = jiffies + msecs_to_jiffies(SLACK_MS);
	struct task_struct *t;

	// sizeof(w) is the size of the pointer, so the layer copies the pointer and not the struct. A
	// copied struct would keep the results out of the creator's sight.
	if (!CHECK_EQ(x_thread_create(thread, "lt_waiter", 4096, 100, waiter_main, sizeof(w), &w),
		      OSR_OK, "x_thread_create"))
		return -1;
	while (time_before(jiffies, deadline) && !READ_ONCE(w->done)) {
		t = READ_ONCE(w->task);
		// The task pointer is NULL until the body runs, so the sleep of a new kthread before its
		// first wake-up is not taken for the wait. TASK_IDLE contains TASK_NOLOAD, while the usual
		// sleeps do not.
		if (t && (READ_ONCE(t->__state) & TASK_NOLOAD))
			return 1;
		usleep_range(500, 1000);
	}
	// Reached at the deadline or when the wait returned early. The thread exists in both cases, so
	// the caller still has to join it.
	CHECK_TRUE(false, "waiter asleep in the layer");
	return 0;
}

// One timed call in hard interrupt context. It lives on the caller's stack, so irq_shot_end has to
// run before the caller returns.
struct irq_shot {
	struct hrtimer timer;
	void (*fn)(struct irq_shot *s);
	HANDLE_T obj;
	INT32 st;
	// Written by shot_blocking_wait alone; the other shots leave it unset.
	int asserts;
	bool hardirq;
	struct completion done;
};

// The completion comes last because it releases the waiting thread to read hardirq and whatever fn
// stored.
static enum hrtimer_restart irq_shot_fire(struct hrtimer *t)
{
	struct irq_shot *s = container_of(t, struct irq_shot, timer);

	s->hardirq = in_hardirq();
	s->fn(s);
	complete(&s->done);
	return HRTIMER_NORESTART;
}

/* Runs fn in hard interrupt context after ms; the caller may wait in the
 * layer meanwhile, then calls irq_shot_end. */
static void irq_shot_start(struct irq_shot *s, void (*fn)(struct irq_shot *s), HANDLE_T obj,
			   unsigned int ms)
{
	s->fn = fn;
	s->obj = obj;
	s->st = 1;
	s->hardirq = false;
	init_completion(&s->done);
	// The HARD mode keeps the callback in hard interrupt context on a PREEMPT_RT kernel too, where
	// other hrtimers may expire in a softirq thread.
	hrtimer_init(&s->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	s->timer.function = irq_shot_fire;
	hrtimer_start(&s->timer, ms_to_ktime(ms), HRTIMER_MODE_REL_HARD);
}

// Returns whether the callback ran. Callers read the shot's results only when it did.
static bool irq_shot_end(struct irq_shot *s)
{
	bool fired = wait_for_completion_timeout(&s->done, msecs_to_jiffies(SLACK_MS)) != 0;

	// Removes a timer that has not fired and waits for a callback still returning, so nothing uses
	// the shot on the caller's stack afterwards.
	hrtimer_cancel(&s->timer);
	CHECK_TRUE(fired, "the hrtimer fired");
	CHECK_TRUE(s->hardirq, "in hard interrupt context");
	return fired;
}

static void shot_unlock(struct irq_shot *s)
{
	s->st = x_sema_unlock(s->obj);
}

static void shot_set_event(struct irq_shot *s)
{
	s->st = x_ev_group_set_event(s->obj, 0x10, X_EV_OP_OR);
}

static void shot_blocking_wait(struct irq_shot *s)
{
	int before = drvuart_assert_count();
	EV_GRP_EVENT_T got;
	void *p;

	/* The bit is set: a wait that is not refused would succeed. */
	s->st = x_ev_group_wait_event_timeout(s->obj, 0x1, &got, X_EV_OP_OR, 10);
	s->asserts = drvuart_assert_count() - before;
	/* Refused as well: the allocator's locks may sleep on PREEMPT_RT. */
	p = x_mem_alloc(64);
	if (p)
		s->st = 2;
	x_mem_free(p);
}

/* ---- the cases ---- */

static void case_sema_binary_unlocks_merge(void)
{
	// The flag goes from false to true at the first unlock and stays true at the second. The first
	// lock takes it back to false, so the second lock finds nothing: two unlocks are worth one
	// lock.
	HANDLE_T h;

	if (!CHECK_EQ(x_sema_create(&h, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK), OSR_OK, "create"))
		return;
	CHECK_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK, "lock NOWAIT of a locked one");
	CHECK_EQ(x_sema_unlock(h), OSR_OK, "unlock 1");
	CHECK_EQ(x_sema_unlock(h), OSR_OK, "unlock 2");
	CHECK_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_OK, "lock after two unlocks");
	CHECK_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK, "second lock (unlocks merged)");
	CHECK_EQ(x_sema_delete(h), OSR_OK, "delete");
}

// Nobody unlocks the semaphore or sets a bit, so each 50 ms wait has to run its full time; the
// upper bound only catches one that hangs.
static void case_timeouts_not_early(void)
{
	EV_GRP_EVENT_T got = 0;
	HANDLE_T s, g;
	ktime_t t0;
	long ms;

	if (!CHECK_EQ(x_sema_create(&s, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK), OSR_OK, "sema create") ||
	    !CHECK_EQ(x_ev_group_create(&g, "lt_ev", 0), OSR_OK, "ev create"))
		return;
	t0 = ktime_get();
	CHECK_EQ(x_sema_lock_timeout(s, 50), OSR_TIMEOUT, "x_sema_lock_timeout(50)");
	ms = ms_since(t0);
	CHECK_GE(ms, 50, "ms waited by the semaphore");
	CHECK_LT(ms, SLACK_MS, "ms waited by the semaphore");
	t0 = ktime_get();
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0x1, &got, X_EV_OP_OR, 50), OSR_TIMEOUT,
		 "x_ev_group_wait_event_timeout(50)");
	ms = ms_since(t0);
	CHECK_GE(ms, 50, "ms waited by the event group");
	CHECK_LT(ms, SLACK_MS, "ms waited by the event group");
	// A zero timeout still takes the waiting path of sema_lock, so it ends in OSR_TIMEOUT, where
	// the NOWAIT option gives OSR_WOULD_BLOCK.
	CHECK_EQ(x_sema_lock_timeout(s, 0), OSR_TIMEOUT, "x_sema_lock_timeout(0)");
	CHECK_EQ(x_sema_delete(s), OSR_OK, "sema delete");
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "ev delete");
}

struct mutex_probe {
	HANDLE_T m;
	INT32 unlock_st;
	INT32 lock_st;
};

// The order matters: the refused unlock must leave the mutex held, and the lock that follows shows
// this by timing out.
static void mutex_other_main(VOID *arg)
{
	struct mutex_probe *p = *(struct mutex_probe **)arg;

	p->unlock_st = x_sema_unlock(p->m);
	p->lock_st = x_sema_lock_timeout(p->m, 20);
}

static void case_mutex_owner(void)
{
	struct mutex_probe probe = { .unlock_st = 1, .lock_st = 1 };
	struct mutex_probe *pp = &probe;
	HANDLE_T th;

	if (!CHECK_EQ(x_sema_create(&probe.m, X_SEMA_TYPE_MUTEX, X_SEMA_STATE_UNLOCK), OSR_OK, "create"))
		return;
	// Unlike a binary semaphore, a mutex refuses an unlock while it is available; no pending
	// unlock is stored.
	CHECK_EQ(x_sema_unlock(probe.m), OSR_FAIL, "unlock of a free mutex");
	CHECK_EQ(x_sema_lock(probe.m, X_SEMA_OPTION_WAIT), OSR_OK, "lock");
	// sema_try recognises the owner on the first attempt, so OSR_FAIL comes back at once and the
	// 100 ms are not waited.
	CHECK_EQ(x_sema_lock_timeout(probe.m, 100), OSR_FAIL, "relock by the holder");
	if (CHECK_EQ(x_thread_create(&th, "lt_mutex", 4096, 100, mutex_other_main, sizeof(pp), &pp),
		     OSR_OK, "x_thread_create")) {
		// The join waits for the thread's completion; only then are the probe's results final. The
		// mutex stays held by this thread all the while.
		CHECK_EQ(x_thread_join(th), OSR_OK, "join");
		CHECK_EQ(probe.unlock_st, OSR_FAIL, "unlock by another thread");
		CHECK_EQ(probe.lock_st, OSR_TIMEOUT, "lock_timeout by another thread");
	}
	// Succeeds only if the other thread's refused unlock left the owner unchanged.
	CHECK_EQ(x_sema_unlock(probe.m), OSR_OK, "unlock by the holder");
	CHECK_EQ(x_sema_lock(probe.m, X_SEMA_OPTION_NOWAIT), OSR_OK, "lock after the release");
	CHECK_EQ(x_sema_unlock(probe.m), OSR_OK, "unlock");
	CHECK_EQ(x_sema_delete(probe.m), OSR_OK, "delete");
}

static void case_ev_group_semantics(void)
{
	EV_GRP_EVENT_T got;
	HANDLE_T g;

	if (!CHECK_EQ(x_ev_group_create(&g, "lt_ev", 0x1), OSR_OK, "create"))
		return;
	got = 0;
	// Bit 0x2 is missing, so AND fails while OR of the same mask passes. OR returns just the bits
	// that are set, 0x1, and leaves them set.
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0x3, &got, X_EV_OP_AND, 0), OSR_TIMEOUT,
		 "AND of 0x3 with 0x1 set");
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0x3, &got, X_EV_OP_OR, 0), OSR_OK, "OR of 0x3");
	CHECK_EQ(got, 0x1, "bits got by OR");
	got = 0;
	// This call has no timeout; it returns at once because plain OR left 0x1 set. It then clears
	// the bit, which the next wait confirms.
	CHECK_EQ(x_ev_group_wait_event(g, 0x1, &got, X_EV_OP_OR_CONSUME), OSR_OK,
		 "OR_CONSUME of 0x1 (kept by OR)");
	CHECK_EQ(got, 0x1, "bits got by OR_CONSUME");
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0x1, &got, X_EV_OP_OR, 0), OSR_TIMEOUT,
		 "OR of a consumed bit");
	CHECK_EQ(x_ev_group_set_event(g, 0x6, X_EV_OP_OR), OSR_OK, "set 0x6");
	got = 0;
	// Of the pending 0x6 only the requested 0x2 is returned and cleared, so 0x4 remains for the
	// next wait.
	CHECK_EQ(x_ev_group_wait_event(g, 0x2, &got, X_EV_OP_AND_CONSUME), OSR_OK, "AND_CONSUME of 0x2");
	CHECK_EQ(got, 0x2, "bits got by AND_CONSUME");
	got = 0;
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0xf, &got, X_EV_OP_OR, 0), OSR_OK, "OR of 0xf");
	CHECK_EQ(got, 0x4, "bits left after consuming 0x2");
	// Starting from the remaining 0x4: setting 0xf1 gives 0xf5, clearing 0x30 gives 0xc5, and AND
	// with 0x85 gives 0x85. CLEAR names the bits to drop, AND the bits to keep.
	CHECK_EQ(x_ev_group_set_event(g, 0xf1, X_EV_OP_OR), OSR_OK, "set 0xf1");
	CHECK_EQ(x_ev_group_set_event(g, 0x30, X_EV_OP_CLEAR), OSR_OK, "clear 0x30");
	CHECK_EQ(x_ev_group_set_event(g, 0x85, X_EV_OP_AND), OSR_OK, "and 0x85");
	got = 0;
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0xff, &got, X_EV_OP_OR, 0), OSR_OK, "OR of 0xff");
	CHECK_EQ(got, 0x85, "bits after set 0xf1, clear 0x30, and 0x85");
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "delete");
}

// Runs once for a semaphore and once for an event group: a thread sleeps on the object, the object
// is deleted, and the thread has to come back with OSR_INV_HANDLE.
static void case_delete_wakes_waiters(void)
{
	static const bool kinds[] = { true, false };
	unsigned int i;

	for (i = 0; i < ARRAY_SIZE(kinds) && !case_failed; i++) {
		// Fresh for each pass and shared with the waiter, so the join below must come before the
		// end of the block.
		struct waiter w = { .is_sema = kinds[i], .st = 1 };
		HANDLE_T th;
		int started;

		if (kinds[i])
			CHECK_EQ(x_sema_create(&w.obj, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK), OSR_OK,
				 "sema create");
		else
			CHECK_EQ(x_ev_group_create(&w.obj, "lt_ev", 0), OSR_OK, "ev create");
		if (case_failed)
			return;
		// The result is looked at only after the delete, so the object goes away even when no
		// thread was created.
		started = start_waiter(&w, &th);
		if (kinds[i])
			CHECK_EQ(x_sema_delete(w.obj), OSR_OK, "sema delete");
		else
			CHECK_EQ(x_ev_group_delete(w.obj), OSR_OK, "ev delete");
		if (started < 0)
			return;
		CHECK_EQ(x_thread_join(th), OSR_OK, "join of the waiter");
		// For the semaphore, sema_retire sets the deleted flag before it wakes everyone, so the
		// waiter's next sema_try sees the flag and ends the wait.
		CHECK_EQ(w.st, OSR_INV_HANDLE, kinds[i] ? "the waiter's lock of the deleted semaphore"
							 : "the waiter's wait on the deleted event group");
	}
}

struct thr_res {
	HANDLE_T go;
	INT32 go_st;
	u32 seen;
	const void *arg_addr;
	bool finished;
};

// This block is what the layer copies. The res pointer inside it still leads to the creator's
// struct, which carries the results back.
struct thr_arg {
	u32 value;
	struct thr_res *res;
};

static void arg_copy_main(VOID *arg)
{
	struct thr_arg *a = arg;
	struct thr_res *r = a->res;

	// Holds the thread until the creator has changed its own block, so the value read next tells a
	// copy from a shared block.
	r->go_st = x_sema_lock_timeout(r->go, SLACK_MS);
	r->seen = a->value;
	r->arg_addr = a;
	// Leaves a gap before the finished flag, so a join that did not wait for the thread's end
	// would find it still false.
	x_thread_delay(30);
	WRITE_ONCE(r->finished, true);
}

static void case_thread_arg_copy_and_join(void)
{
	struct thr_res r = { .go_st = 1 };
	struct thr_arg a = { .value = 1, .res = &r };
	HANDLE_T th;

	if (!CHECK_EQ(x_sema_create(&r.go, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK), OSR_OK, "create"))
		return;
	if (CHECK_EQ(x_thread_create(&th, "lt_argcopy", 4096, 100, arg_copy_main, sizeof(a), &a),
		     OSR_OK, "x_thread_create")) {
		/* The thread reads its block only after this change. */
		a.value = 2;
		CHECK_EQ(x_sema_unlock(r.go), OSR_OK, "unlock");
		CHECK_EQ(x_thread_join(th), OSR_OK, "join");
		CHECK_EQ(READ_ONCE(r.finished), true, "thread finished when join returned");
		CHECK_EQ(r.go_st, OSR_OK, "thread's lock");
		// 1 is the value at creation; 2 would mean that the thread read the creator's block.
		CHECK_EQ(r.seen, 1, "value in the thread's argument block");
		CHECK_TRUE(r.arg_addr != &a, "the thread's block is a copy");
		// The first join took the handle out of the table, so the second finds no thread.
		CHECK_EQ(x_thread_join(th), OSR_INV_HANDLE, "second join");
	}
	CHECK_EQ(x_sema_delete(r.go), OSR_OK, "delete");
}

/* Threads that never end by themselves: one in an untimed wait, one in
 * delays. Each join tells its thread to stop after the bound and the thread
 * leaves at its next wait. */
static void forever_wait_main(void *arg)
{
	HANDLE_T g = *(HANDLE_T *)arg;
	EV_GRP_EVENT_T got;

	for (;;)
		(void)x_ev_group_wait_event(g, 0x1, &got, X_EV_OP_OR_CONSUME);
}

static void forever_delay_main(void *arg)
{
	(void)arg;
	for (;;)
		x_thread_delay(5);
}

static void case_join_stops_a_thread_that_does_not_end(void)
{
	const unsigned int saved = drvuart_join_bound_ms;
	HANDLE_T g, th1, th2;
	ktime_t t0;
	s64 took1, took2;

	if (!CHECK_EQ(x_ev_group_create(&g, "lt_never", 0), OSR_OK, "create"))
		return;
	drvuart_join_bound_ms = 200;
	if (CHECK_EQ(x_thread_create(&th1, "lt_forever1", 4096, 100, forever_wait_main, sizeof(g), &g),
		     OSR_OK, "create the waiting thread") &&
	    CHECK_EQ(x_thread_create(&th2, "lt_forever2", 4096, 100, forever_delay_main, 0, NULL),
		     OSR_OK, "create the delaying thread")) {
		t0 = ktime_get();
		CHECK_EQ(x_thread_join(th1), OSR_OK, "join of the waiting thread");
		took1 = ktime_ms_delta(ktime_get(), t0);
		t0 = ktime_get();
		CHECK_EQ(x_thread_join(th2), OSR_OK, "join of the delaying thread");
		took2 = ktime_ms_delta(ktime_get(), t0);
		CHECK_TRUE(took1 >= 200 && took1 < 200 + SLACK_MS, "the first join took the bound");
		CHECK_TRUE(took2 >= 200 && took2 < 200 + SLACK_MS, "the second join took the bound");
	}
	drvuart_join_bound_ms = saved;
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "delete");
}

static void case_crit_nesting(void)
{
	int before = drvuart_assert_count();
	CRIT_STATE_T s1, s2;
	bool in1, in2, after;
	int refused;
	void *p;

	if (!CHECK_TRUE(!irqs_disabled(), "interrupts on before"))
		return;
	s1 = x_crit_start();
	in1 = irqs_disabled();
	s2 = x_crit_start();
	/* The allocator may sleep on PREEMPT_RT: refused under the raw lock. */
	p = x_mem_alloc(512);
	refused = drvuart_assert_count() - before;
	x_crit_end(s2);
	in2 = irqs_disabled();
	x_crit_end(s1);
	after = irqs_disabled();
	CHECK_TRUE(in1, "interrupts off in the section");
	CHECK_TRUE(in2, "interrupts off after the inner end");
	CHECK_TRUE(!after, "interrupts on after the outer end");
	CHECK_TRUE(p == NULL, "x_mem_alloc inside the section refused");
	CHECK_EQ(refused, 1, "Assert reports of the refusal");
	x_mem_free(p);
	p = x_mem_alloc(512);
	CHECK_TRUE(p != NULL, "x_mem_alloc after the section");
	if (p)
		memset(p, 0x5a, 512);
	x_mem_free(p);
	CHECK_EQ(drvuart_assert_count() - before, 1, "Assert reports");
}

static void case_blocking_refused_in_crit(void)
{
	INT32 st, nowait;
	CRIT_STATE_T s;
	int before, n;
	HANDLE_T h;

	if (!CHECK_EQ(x_sema_create(&h, X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK), OSR_OK, "create"))
		return;
	s = x_crit_start();
	before = drvuart_assert_count();
	/* Available: a lock that is not refused would succeed. */
	st = x_sema_lock(h, X_SEMA_OPTION_WAIT);
	// Read before the NOWAIT lock, so the count covers the refused call alone.
	n = drvuart_assert_count() - before;
	// NOWAIT skips the blocking check in sema_lock. It succeeds only because the refused lock did
	// not take the semaphore.
	nowait = x_sema_lock(h, X_SEMA_OPTION_NOWAIT);
	x_crit_end(s);
	CHECK_EQ(st, OSR_NOT_ALLOWED, "x_sema_lock(WAIT) in a critical section");
	CHECK_EQ(n, 1, "Assert reports");
	CHECK_EQ(nowait, OSR_OK, "x_sema_lock(NOWAIT) in a critical section");
	CHECK_EQ(x_sema_delete(h), OSR_OK, "delete");
}

static void case_blocking_refused_in_hardirq(void)
{
	struct irq_shot shot;
	HANDLE_T g;

	if (!CHECK_EQ(x_ev_group_create(&g, "lt_ev", 0x1), OSR_OK, "create"))
		return;
	irq_shot_start(&shot, shot_blocking_wait, g, 1);
	// Without a fired timer st and asserts hold no result, so they are checked only here.
	if (irq_shot_end(&shot)) {
		CHECK_EQ(shot.st, OSR_NOT_ALLOWED, "x_ev_group_wait_event_timeout in hard IRQ");
		CHECK_EQ(shot.asserts, 1, "Assert reports");
	}
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "delete");
}

static void case_hardirq_wakes_waiters(void)
{
	EV_GRP_EVENT_T got = 0;
	struct irq_shot shot;
	HANDLE_T s, g;

	if (!CHECK_EQ(x_sema_create(&s, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK), OSR_OK, "sema create"))
		return;
	// The 20 ms give this thread time to fall asleep in the lock first. An earlier unlock would
	// stay pending and satisfy the lock as well.
	irq_shot_start(&shot, shot_unlock, s, 20);
	CHECK_EQ(x_sema_lock_timeout(s, SLACK_MS), OSR_OK, "lock unlocked from hard IRQ");
	if (irq_shot_end(&shot))
		CHECK_EQ(shot.st, OSR_OK, "x_sema_unlock in hard IRQ");
	CHECK_EQ(x_sema_delete(s), OSR_OK, "sema delete");
	if (!CHECK_EQ(x_ev_group_create(&g, "lt_ev", 0), OSR_OK, "ev create"))
		return;
	// The shot can be set up again because irq_shot_end has cancelled the first timer.
	irq_shot_start(&shot, shot_set_event, g, 20);
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 0x10, &got, X_EV_OP_AND, SLACK_MS), OSR_OK,
		 "wait for the event set in hard IRQ");
	CHECK_EQ(got, 0x10, "bits got");
	if (irq_shot_end(&shot))
		CHECK_EQ(shot.st, OSR_OK, "x_ev_group_set_event in hard IRQ");
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "ev delete");
}

static void case_invalid_handles(void)
{
	EV_GRP_EVENT_T got;
	HANDLE_T s, g;

	if (!CHECK_EQ(x_sema_create(&s, X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK), OSR_OK, "sema create") ||
	    !CHECK_EQ(x_ev_group_create(&g, "lt_ev", 0), OSR_OK, "ev create"))
		return;
	/* Each kind's handle is no handle of the others. */
	CHECK_EQ(x_ev_group_set_event(s, 1, X_EV_OP_OR), OSR_INV_HANDLE, "a semaphore as event group");
	CHECK_EQ(x_sema_lock(g, X_SEMA_OPTION_NOWAIT), OSR_INV_HANDLE, "an event group as semaphore");
	CHECK_EQ(x_thread_join(s), OSR_INV_HANDLE, "a semaphore as thread");
	CHECK_EQ(x_sema_delete(s), OSR_OK, "sema delete");
	CHECK_EQ(x_ev_group_delete(g), OSR_OK, "ev delete");
	// No object is created after the deletes, so the old handles cannot have come to name a new
	// one.
	CHECK_EQ(x_sema_lock(s, X_SEMA_OPTION_NOWAIT), OSR_INV_HANDLE, "lock of a deleted semaphore");
	CHECK_EQ(x_sema_lock_timeout(s, 10), OSR_INV_HANDLE, "lock_timeout of a deleted semaphore");
	CHECK_EQ(x_sema_unlock(s), OSR_INV_HANDLE, "unlock of a deleted semaphore");
	CHECK_EQ(x_sema_delete(s), OSR_INV_HANDLE, "second delete of a semaphore");
	CHECK_EQ(x_ev_group_set_event(g, 1, X_EV_OP_OR), OSR_INV_HANDLE, "set of a deleted event group");
	CHECK_EQ(x_ev_group_wait_event_timeout(g, 1, &got, X_EV_OP_OR, 10), OSR_INV_HANDLE,
		 "wait of a deleted event group");
	CHECK_EQ(x_ev_group_delete(g), OSR_INV_HANDLE, "second delete of an event group");
	CHECK_EQ(x_sema_unlock(0), OSR_INV_HANDLE, "unlock of handle 0");
	CHECK_EQ(x_thread_join(0xffffffffu), OSR_INV_HANDLE, "join of 0xffffffff");
}

static void case_tick_advances(void)
{
	UINT32 t0, dt;

	CHECK_EQ(x_os_get_sys_tick_period(), 1, "tick period (ms)");
	t0 = x_os_get_sys_tick();
	x_thread_delay(100);
	// Unsigned subtraction survives the 32-bit wrap: from 0xfffffff0 to 0x54 it gives 100.
	dt = x_os_get_sys_tick() - t0;
	/* The tick is cut to whole ms: one less than the delay is the floor. */
	CHECK_GE(dt, 99, "ticks over x_thread_delay(100)");
	CHECK_LT(dt, 100 + SLACK_MS, "ticks over x_thread_delay(100)");
}

// The block count covers x_mem_alloc alone. The layer allocates its own objects with kzalloc, so
// those show up only through drvuart_obj_reclaim.
static void case_nothing_left_behind(void)
{
	CHECK_EQ(drvuart_obj_reclaim(), 0, "OS objects left");
	CHECK_EQ(drvuart_mem_blocks(), 0, "memory blocks left");
}

static const struct {
	const char *name;
	void (*run)(void);
} cases[] = {
	{ "sema_binary_unlocks_merge", case_sema_binary_unlocks_merge },
	{ "timeouts_not_early", case_timeouts_not_early },
	{ "mutex_owner", case_mutex_owner },
	{ "ev_group_semantics", case_ev_group_semantics },
	{ "delete_wakes_waiters", case_delete_wakes_waiters },
	{ "thread_arg_copy_and_join", case_thread_arg_copy_and_join },
	{ "join_stops_a_thread_that_does_not_end", case_join_stops_a_thread_that_does_not_end },
	{ "crit_nesting", case_crit_nesting },
	{ "blocking_refused_in_crit", case_blocking_refused_in_crit },
	{ "blocking_refused_in_hardirq", case_blocking_refused_in_hardirq },
	{ "hardirq_wakes_waiters", case_hardirq_wakes_waiters },
	{ "invalid_handles", case_invalid_handles },
	{ "tick_advances", case_tick_advances },
	/* Last: what the others created and did not delete. */
	{ "nothing_left_behind", case_nothing_left_behind },
};

/* ---- the trace probe ---- */

static bool trace_warn;
module_param(trace_warn, bool, 0444);
MODULE_PARM_DESC(trace_warn, "run no case: WARN once from under C++ frames, for the trace");

int layer_selftest_cxx_probe(int (*warn)(int depth));

/* Called from the C++; its caller's frames are C++. */
static noinline int trace_probe_warn(int depth)
{
	WARN(1, "trace probe: a WARN under %d C++ frames\n", depth);
	return depth;
}

static int __init layer_selftest_init(void)
{
	unsigned int i, passed = 0, failed = 0;

	if (trace_warn) {
		int got = layer_selftest_cxx_probe(trace_probe_warn);

		pr_info("trace probe returned %d\n", got);
		return 0;
	}

	for (i = 0; i < ARRAY_SIZE(cases); i++) {
		case_name = cases[i].name;
		case_failed = false;
		cases[i].run();
		if (case_failed) {
			failed++;
		} else {
			passed++;
			pr_info("ok %s\n", case_name);
		}
	}
	pr_info("%u passed, %u failed\n", passed, failed);
	return failed ? -EINVAL : 0;
}

// Empty because the cases clean up after themselves, yet needed: a module with an init function
// but no exit function cannot be unloaded.
static void __exit layer_selftest_exit(void)
{
}

module_init(layer_selftest_init);
module_exit(layer_selftest_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("drvuart: self-test of the Linux platform layer's OS calls");
