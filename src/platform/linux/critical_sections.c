// SPDX-License-Identifier: GPL-2.0
/*
 * Critical sections: interrupts off on this CPU and one raw spinlock
 * against the others, taken once per CPU however deep the sections nest
 * (the owning CPU and the depth sit beside the lock). The interrupt
 * dispatch runs every handler inside the same lock, so no handler overlaps
 * a section on any CPU. A state handed out is the depth before the section;
 * x_crit_end checks that it gets that back.
 *
 * The owner may be read without the lock: only the CPU that holds the lock
 * stores its own number there, with interrupts off, so a CPU that reads
 * its own number holds the lock, and any other value means it does not.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": crit: " fmt

#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/smp.h>
#include <linux/spinlock.h>

#include "layer.h"
#include "x_dbg_drv.h"
#include "x_os.h"

static DEFINE_RAW_SPINLOCK(crit_lock);
static int crit_owner = -1;		/* the CPU holding crit_lock */
static unsigned int crit_nesting;	/* its depth */
static unsigned long crit_flags;	/* its interrupt state before the outermost */

unsigned int drvuart_crit_depth(void)
{
	if (READ_ONCE(crit_owner) != (int)raw_smp_processor_id())
		return 0;
	return crit_nesting;
}

CRIT_STATE_T drvuart_crit_enter(void)
{
	unsigned long flags;
	int cpu;

	local_irq_save(flags);
	cpu = smp_processor_id();
	if (READ_ONCE(crit_owner) == cpu)
		return crit_nesting++;
	raw_spin_lock(&crit_lock);
	WRITE_ONCE(crit_owner, cpu);
	crit_flags = flags;
	crit_nesting = 1;
	return 0;
}

static void crit_release(void)
{
	unsigned long flags = crit_flags;

	WRITE_ONCE(crit_owner, -1);
	crit_nesting = 0;
	raw_spin_unlock(&crit_lock);
	local_irq_restore(flags);
}

void drvuart_crit_leave(CRIT_STATE_T state)
{
	unsigned int depth = drvuart_crit_depth();

	if (depth == 0) {
		Assert("x_crit_end without a critical section", __FILE__, __LINE__);
		return;
	}
	if (state != depth - 1)
		Assert("x_crit_end restores a state its x_crit_start did not return",
		       __FILE__, __LINE__);
	if (depth > 1)
		crit_nesting--;
	else
		crit_release();
}

void drvuart_crit_unwind(unsigned int depth)
{
	unsigned int now = drvuart_crit_depth();

	if (now <= depth)
		return;
	if (depth > 0)
		crit_nesting = depth;
	else
		crit_release();
}

bool drvuart_refuse_blocking(const char *op)
{
	char expr[80];

	if (in_interrupt())
		snprintf(expr, sizeof(expr), "blocking call in interrupt context: %s", op);
	else if (drvuart_crit_depth() > 0 || irqs_disabled())
		snprintf(expr, sizeof(expr), "blocking call in critical section: %s", op);
	else
		return false;
	Assert(expr, __FILE__, __LINE__);
	return true;
}

/* Function variables, as the driver expects them. */
x_crit_start_fct x_crit_start = drvuart_crit_enter;
x_crit_end_fct x_crit_end = drvuart_crit_leave;
