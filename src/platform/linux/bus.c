// SPDX-License-Identifier: GPL-2.0
/*
 * What the driver's addresses reach outside the chip's I/O window: the
 * kernel's own memory, which the register-access word protocol on uart0
 * reads and writes on a real target, and bus errors for the rest.
 *
 * Reads take whatever the kernel's fault-safe copy can read. Writes take
 * only memory the kernel hands out while it runs: a page of the direct
 * mapping of RAM that is not reserved. The kernel image (code, read-only
 * data, its own variables), the boot page tables and the firmware's tables
 * are reserved pages, so a host cannot patch the kernel's code or constants,
 * whether this kernel maps them read-only or not (a kernel built without
 * strict read-only mappings would take the store and run the damage). The
 * store itself is made with a fixup, so a page that is not mapped writable
 * after all costs a bus error, not an oops.
 *
 * Anything else is a bus error, as on the board: a read gives 0, a write
 * is dropped, and each is counted (the read-only module parameter
 * bus_errors) and logged. A host can ask for them as fast as the line
 * carries requests, so the lines are rate-limited, with the kernel's count
 * of what it held back.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/atomic.h>
#include <linux/mm.h>
#include <linux/moduleparam.h>
#include <linux/page-flags.h>
#include <linux/printk.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>

#include "hw.h"

static atomic_long_t bus_error_count = ATOMIC_LONG_INIT(0);

static int bus_errors_get(char *buf, const struct kernel_param *kp)
{
	return sysfs_emit(buf, "%ld\n", atomic_long_read(&bus_error_count));
}

static const struct kernel_param_ops bus_errors_ops = {
	.get = bus_errors_get,
};
module_param_cb(bus_errors, &bus_errors_ops, NULL, 0444);
MODULE_PARM_DESC(bus_errors, "register accesses nothing answered since the load (reads gave 0, writes were dropped)");

void drvuart_bus_error(const char *what, u32 addr, const char *why)
{
	atomic_long_inc(&bus_error_count);
	if (why)
		pr_err_ratelimited("bus error: %s at 0x%08x (%s)\n", what, addr, why);
}

/*
 * A reserved page is never compound, and a compound page's parts never carry
 * the flag, so the bit is tested on the page itself (PageReserved() insists
 * on a page that is not part of a compound one).
 */
static bool page_takes_writes(unsigned long addr)
{
	return virt_addr_valid((void *)addr) && !test_bit(PG_reserved, &virt_to_page((void *)addr)->flags);
}

static bool ram_takes_writes(u32 addr, u32 width)
{
	u32 last = addr + width - 1;

	/* Both ends: a word may straddle two pages. */
	return last >= addr && page_takes_writes(addr) && page_takes_writes(last);
}

u32 drvuart_ram_read32(u32 addr)
{
	u32 value;

	if (copy_from_kernel_nofault(&value, (const void *)(uintptr_t)addr, sizeof(value))) {
		drvuart_bus_error("read32", addr, "not readable");
		return 0;
	}
	return value;
}

u8 drvuart_ram_read8(u32 addr)
{
	u8 value;

	if (copy_from_kernel_nofault(&value, (const void *)(uintptr_t)addr, sizeof(value))) {
		drvuart_bus_error("read8", addr, "not readable");
		return 0;
	}
	return value;
}

/* The store with a fixup; false when it faulted. */
static bool store32_nofault(u32 addr, u32 value)
{
	bool done = false;

	pagefault_disable();
	__put_kernel_nofault((u32 *)(uintptr_t)addr, &value, u32, out);
	done = true;
out:
	pagefault_enable();
	return done;
}

static bool store8_nofault(u32 addr, u8 value)
{
	bool done = false;

	pagefault_disable();
	__put_kernel_nofault((u8 *)(uintptr_t)addr, &value, u8, out);
	done = true;
out:
	pagefault_enable();
	return done;
}

void drvuart_ram_write32(u32 addr, u32 value)
{
	unsigned int i;

	if (!ram_takes_writes(addr, 4)) {
		drvuart_bus_error("write32", addr, "not writable memory");
		return;
	}
	/* A word where words go is one store; an unaligned one goes byte by
	 * byte, as the board's memory takes it. */
	if ((addr & 3) == 0) {
		if (!store32_nofault(addr, value))
			drvuart_bus_error("write32", addr, "store faulted");
		return;
	}
	for (i = 0; i < 4; i++) {
		if (!store8_nofault(addr + i, (u8)(value >> (8 * i)))) {
			drvuart_bus_error("write32", addr, "store faulted");
			return;
		}
	}
}

void drvuart_ram_write8(u32 addr, u8 value)
{
	if (!ram_takes_writes(addr, 1)) {
		drvuart_bus_error("write8", addr, "not writable memory");
		return;
	}
	if (!store8_nofault(addr, value))
		drvuart_bus_error("write8", addr, "store faulted");
}
