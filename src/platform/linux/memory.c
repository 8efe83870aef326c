// SPDX-License-Identifier: GPL-2.0
/*
 * Memory and strings: x_mem_alloc on kmalloc in thread context (atomic
 * where interrupts are off), refused with a report in interrupt context and
 * inside critical sections; the string services on the kernel's own. The live blocks
 * are counted, so the unload can say when the driver kept some.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": memory: " fmt

#include <linux/atomic.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "layer.h"
#include "x_dbg_drv.h"
#include "x_os.h"

static atomic_long_t mem_blocks = ATOMIC_LONG_INIT(0);

VOID *x_mem_alloc(SIZE_T z_size)
{
	char expr[80];
	gfp_t gfp;
	void *p;

	/* The allocator's own locks may sleep on PREEMPT_RT: not under the
	 * critical section's raw lock (every interrupt handler runs in it). */
	if (in_interrupt() || drvuart_crit_depth() > 0) {
		snprintf(expr, sizeof(expr), "allocation in %s: x_mem_alloc",
			 in_interrupt() ? "interrupt context" : "critical section");
		Assert(expr, __FILE__, __LINE__);
		return NULL;
	}
	gfp = irqs_disabled() ? GFP_ATOMIC : GFP_KERNEL;
	p = kmalloc(z_size ? z_size : 1, gfp);

	if (p)
		atomic_long_inc(&mem_blocks);
	return p;
}

VOID x_mem_free(VOID *pv_mem_block)
{
	if (!pv_mem_block)
		return;
	atomic_long_dec(&mem_blocks);
	kfree(pv_mem_block);
}

long drvuart_mem_blocks(void)
{
	return atomic_long_read(&mem_blocks);
}

VOID *x_memcpy(VOID *pv_to, const VOID *pv_from, SIZE_T z_len)
{
	return memcpy(pv_to, pv_from, z_len);
}

VOID *x_memset(VOID *pv_mem, UINT8 ui1_c, SIZE_T z_len)
{
	return memset(pv_mem, ui1_c, z_len);
}

SIZE_T x_strlen(const CHAR *ps_str)
{
	return strlen(ps_str);
}

CHAR *x_strncpy(CHAR *ps_to, const CHAR *ps_from, SIZE_T z_len)
{
	return strncpy(ps_to, ps_from, z_len);
}

INT32 x_snprintf(CHAR *ps_str, SIZE_T z_size, const CHAR *ps_format, ...)
{
	va_list ap;
	int n;

	va_start(ap, ps_format);
	n = vsnprintf(ps_str, z_size, ps_format, ap);
	va_end(ap);
	return n;
}
