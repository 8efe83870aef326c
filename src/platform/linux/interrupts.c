// SPDX-License-Identifier: GPL-2.0
/*
 * Interrupt handlers: a table of one handler per vector, read and written
 * only inside the critical-section lock. The hardware path calls
 * drvuart_irq_dispatch() in hard interrupt context for each raised vector;
 * the handler runs inside the lock, so it never overlaps a critical
 * section on another CPU, and x_reg_isr, which swaps a handler inside the
 * same lock, returns only once the old one is not running.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": irq: " fmt

#include <linux/kernel.h>
#include <linux/printk.h>

#include "hw.h"
#include "layer.h"
#include "x_dbg_drv.h"
#include "x_os.h"

#define DRVUART_VECTORS 256u

static x_os_isr_fct handlers[DRVUART_VECTORS];

void drvuart_irq_dispatch(unsigned int vector)
{
	CRIT_STATE_T state;
	x_os_isr_fct isr;

	if (vector >= DRVUART_VECTORS)
		return;
	state = drvuart_crit_enter();
	isr = handlers[vector];
	/* A raise that overtook the removal of its handler finds none. */
	if (isr)
		isr((UINT16)vector);
	if (drvuart_crit_depth() != state + 1) {
		Assert("interrupt handler returned with unbalanced critical sections",
		       __FILE__, __LINE__);
		drvuart_crit_unwind(state + 1);
	}
	drvuart_crit_leave(state);
}

INT32 x_reg_isr(UINT16 ui2_vec_id, x_os_isr_fct pf_isr, x_os_isr_fct *ppf_old_isr)
{
	CRIT_STATE_T state;
	x_os_isr_fct old;
	int err = 0;

	if (drvuart_refuse_blocking("x_reg_isr"))
		return OSR_NOT_ALLOWED;
	if (ui2_vec_id >= DRVUART_VECTORS)
		return OSR_INV_ARG;
	state = drvuart_crit_enter();
	old = handlers[ui2_vec_id];
	handlers[ui2_vec_id] = pf_isr;
	drvuart_crit_leave(state);
	/* Delivery follows the table: on with the first handler, off with the last. */
	if (pf_isr && !old)
		err = drvuart_hw_irq_enable(ui2_vec_id, true);
	else if (!pf_isr && old)
		err = drvuart_hw_irq_enable(ui2_vec_id, false);
	if (err) {
		pr_err("vector %u: delivery not %s (%d)\n", ui2_vec_id,
		       pf_isr ? "started" : "stopped", err);
		if (pf_isr) {
			state = drvuart_crit_enter();
			handlers[ui2_vec_id] = old;
			drvuart_crit_leave(state);
			return OSR_FAIL;
		}
	}
	if (ppf_old_isr)
		*ppf_old_isr = old;
	return OSR_OK;
}

unsigned int drvuart_isr_reclaim(void)
{
	x_os_isr_fct old;
	unsigned int v, n = 0;
	char expr[64];

	for (v = 0; v < DRVUART_VECTORS; v++) {
		if (!READ_ONCE(handlers[v]))
			continue;
		snprintf(expr, sizeof(expr), DRVUART_NAME " left the handler of vector %u behind",
			 v);
		Assert(expr, __FILE__, __LINE__);
		(void)x_reg_isr((UINT16)v, NULL, &old);
		n++;
	}
	return n;
}
