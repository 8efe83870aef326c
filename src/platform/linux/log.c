// SPDX-License-Identifier: GPL-2.0
/*
 * The kernel log: UTIL_Printf on printk, and Assert, which reports there
 * and counts (the count is the module's read-only parameter "asserts").
 *
 * A text that starts with "<N>" (N 0..7) is logged at level N without the
 * prefix, as printk itself did before the prefix became KERN_SOH: dmesg
 * shows exactly the driver's text. Any other text goes at the default
 * level. Both are safe in interrupt context.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": log: " fmt

#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>
#include <linux/sysfs.h>

#include "layer.h"
#include "x_dbg_drv.h"

static atomic_t assert_count = ATOMIC_INIT(0);

static int asserts_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&assert_count));
}

static const struct kernel_param_ops asserts_ops = {
	.get = asserts_get,
};
module_param_cb(asserts, &asserts_ops, NULL, 0444);
MODULE_PARM_DESC(asserts, "failed assertions reported since the load");

INT32 UTIL_Printf(const CHAR *format, ...)
{
	struct va_format vaf;
	va_list ap, again;
	char level = 0;
	int n;

	if (!format)
		return 0;
	va_start(ap, format);
	va_copy(again, ap);
	n = vsnprintf(NULL, 0, format, again);
	va_end(again);
	if (format[0] == '<' && format[1] >= '0' && format[1] <= '7' && format[2] == '>') {
		level = format[1];
		vaf.fmt = format + 3;
	} else {
		vaf.fmt = format;
	}
	vaf.va = &ap;
	/* The level goes in as text: printk reads it from the formatted message. */
	if (level)
		printk("%c%c%pV", KERN_SOH_ASCII, level, &vaf);
	else
		printk("%pV", &vaf);
	va_end(ap);
	return n;
}

int drvuart_assert_count(void)
{
	return atomic_read(&assert_count);
}

VOID Assert(const CHAR *szExpress, const CHAR *szFile, INT32 i4Line)
{
	atomic_inc(&assert_count);
	UTIL_Printf("<3>Assert fail: %s, file %s, line %d\n", szExpress ? szExpress : "(null)",
		    szFile ? szFile : "(null)", (int)i4Line);
}
