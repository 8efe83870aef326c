// SPDX-License-Identifier: GPL-2.0
/*
 * A real target's hardware path (built with DRVUART_IO_WINDOW=1 instead of
 * the VM's bridge): the chip's 1 MiB I/O window mapped from its physical
 * address, and the serial block's interrupt vectors requested as the SoC's
 * interrupt lines.
 *
 * The window's physical address and the line of each vector are the
 * board's: module parameters io_window_phys= and irq_lines= (one
 * "VECTOR:LINE" pair per vector; a vector without a pair uses the line of
 * its own number, as on an interrupt controller numbered like the chip's).
 * Addresses outside the window are the kernel's own memory, which the word
 * protocol reaches, under bus.c's rules: reads through the fault-safe copy,
 * writes only into memory the kernel's allocator hands out, never into the
 * kernel's code or constants; any other access is a bus error. A word
 * access in the window must be aligned (the bus faults on one that is not,
 * as the board's model refuses it).
 *
 * Exclusion: register accesses need none (the driver's read-modify-writes
 * take no lock on the target either); the line table changes only in thread
 * context, under irq_mutex.
 */
#define pr_fmt(fmt) "drvuart: io window: " fmt

#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>

#include "hw.h"

#define IO_WINDOW_VIRT 0xfd000000u
#define IO_WINDOW_SIZE 0x00100000u
#define IO_VECTORS 256
#define IO_MAX_LINES 8

static ulong io_window_phys;
module_param(io_window_phys, ulong, 0444);
MODULE_PARM_DESC(io_window_phys, "physical address of the chip's I/O window (required)");

static char *irq_lines[IO_MAX_LINES];
static int irq_lines_count;
module_param_array(irq_lines, charp, &irq_lines_count, 0444);
MODULE_PARM_DESC(irq_lines, "VECTOR:LINE pairs: the interrupt line of a vector (default: the vector's number)");

static void __iomem *io_base;
static DEFINE_MUTEX(irq_mutex);
static bool irq_requested[IO_VECTORS];

/* Word accesses aligned: an unaligned one would fault on device memory. */
static bool in_window(u32 addr, u32 width)
{
	return addr >= IO_WINDOW_VIRT && addr - IO_WINDOW_VIRT <= IO_WINDOW_SIZE - width &&
	       (addr & (width - 1)) == 0;
}

/* Inside the window at all: a word there that in_window() refuses is
 * unaligned, a bus error as on the board's model. */
static bool in_window_span(u32 addr)
{
	return addr >= IO_WINDOW_VIRT && addr - IO_WINDOW_VIRT < IO_WINDOW_SIZE;
}

u32 drvuart_hw_read32(u32 addr)
{
	if (in_window(addr, 4))
		return readl(io_base + (addr - IO_WINDOW_VIRT));
	if (in_window_span(addr)) {
		drvuart_bus_error("read32", addr, "unaligned in the window");
		return 0;
	}
	return drvuart_ram_read32(addr);
}

void drvuart_hw_write32(u32 addr, u32 value)
{
	if (in_window(addr, 4))
		writel(value, io_base + (addr - IO_WINDOW_VIRT));
	else if (in_window_span(addr))
		drvuart_bus_error("write32", addr, "unaligned in the window");
	else
		drvuart_ram_write32(addr, value);
}

u8 drvuart_hw_read8(u32 addr)
{
	if (in_window(addr, 1))
		return readb(io_base + (addr - IO_WINDOW_VIRT));
	return drvuart_ram_read8(addr);
}

void drvuart_hw_write8(u32 addr, u8 value)
{
	if (in_window(addr, 1))
		writeb(value, io_base + (addr - IO_WINDOW_VIRT));
	else
		drvuart_ram_write8(addr, value);
}

/* The window is mapped for the module's whole life. */
bool drvuart_hw_present(void)
{
	return io_base != NULL;
}

static int line_of(unsigned int vector)
{
	int i;

	for (i = 0; i < irq_lines_count; i++) {
		unsigned int v, line;

		if (sscanf(irq_lines[i], "%u:%u", &v, &line) == 2 && v == vector)
			return line;
	}
	return vector;
}

static irqreturn_t io_window_irq(int irq, void *data)
{
	drvuart_irq_dispatch((unsigned int)(uintptr_t)data);
	return IRQ_HANDLED;
}

int drvuart_hw_irq_enable(unsigned int vector, bool on)
{
	int err = 0;

	if (vector >= IO_VECTORS)
		return -EINVAL;
	mutex_lock(&irq_mutex);
	if (on && !irq_requested[vector]) {
		err = request_irq(line_of(vector), io_window_irq, 0, "drvuart",
				  (void *)(uintptr_t)vector);
		if (err)
			pr_err("vector %u: line %d: request_irq: %d\n", vector, line_of(vector), err);
		else
			irq_requested[vector] = true;
	} else if (!on && irq_requested[vector]) {
		free_irq(line_of(vector), (void *)(uintptr_t)vector);
		irq_requested[vector] = false;
	}
	mutex_unlock(&irq_mutex);
	return err;
}

/* The kernel's interrupt controller driver acknowledges the line itself. */
bool drvuart_hw_irq_clear(unsigned int vector)
{
	return vector < IO_VECTORS;
}

/* Pin groups are the target's BSP's; this kernel has no call for them. */
int drvuart_hw_pinset(u32 selector, u32 function)
{
	pr_warn_once("pin routing (group %u to function %u) is left to the boot loader\n",
		     selector, function);
	return 0;
}

int drvuart_hw_init(void)
{
	if (!io_window_phys) {
		pr_err("io_window_phys= not given: the chip's I/O window is unknown\n");
		return -ENODEV;
	}
	io_base = ioremap(io_window_phys, IO_WINDOW_SIZE);
	if (!io_base) {
		pr_err("cannot map the I/O window at 0x%lx\n", io_window_phys);
		return -ENOMEM;
	}
	return 0;
}

void drvuart_hw_exit(void)
{
	unsigned int v;

	mutex_lock(&irq_mutex);
	for (v = 0; v < IO_VECTORS; v++) {
		if (irq_requested[v]) {
			free_irq(line_of(v), (void *)(uintptr_t)v);
			irq_requested[v] = false;
		}
	}
	mutex_unlock(&irq_mutex);
	iounmap(io_base);
	io_base = NULL;
}
