// SPDX-License-Identifier: GPL-2.0
/*
 * The module's entry and exit. Kbuild's generated part owns the kernel's
 * descriptor (__this_module); the driver's own descriptor, which its
 * accessor drvuart_module() hands over, names the driver's entry and exit.
 * The load binds the hardware path and starts the callback agent before
 * the driver's entry runs, and undoes both when it fails; the unload runs
 * the driver's exit and then takes back, with a report, whatever the
 * driver left behind.
 *
 * The driver's exported functions are exported here: the kernel's symbol
 * versions are computed from C declarations, and the driver is C++. The
 * build checks that this list is the driver's own EXPORT_SYMBOL list.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/init.h>
#include <linux/module.h>
#include <linux/printk.h>

#include "hw.h"
#include "layer.h"
#include "x_module.h"

#include "uart_drv.h"
#include "uart_drv_dbg.h"

struct drv_module *drvuart_module(void);

static void drvuart_reclaim(void)
{
	long blocks;

	drvuart_isr_reclaim();
	drvuart_obj_reclaim();
	drvuart_chrdev_reclaim();
	blocks = drvuart_mem_blocks();
	if (blocks)
		pr_err("%ld memory blocks of the driver not freed\n", blocks);
}

static int __init drvuart_load(void)
{
	struct drv_module *drv = drvuart_module();
	int ret;

	ret = drvuart_hw_init();
	if (ret) {
		pr_err("no serial block reachable (%d); not loaded\n", ret);
		return ret;
	}
	ret = drvuart_cb_agent_start();
	if (ret)
		goto out_hw;
	ret = drv->init ? drv->init() : 0;
	if (ret) {
		/* The driver's own message said why. */
		drvuart_reclaim();
		goto out_agent;
	}
	return 0;

out_agent:
	drvuart_cb_agent_stop();
out_hw:
	drvuart_hw_exit();
	return ret;
}

static void __exit drvuart_unload(void)
{
	struct drv_module *drv = drvuart_module();

	if (drv->exit)
		drv->exit();
	drvuart_reclaim();
	drvuart_cb_agent_stop();
	drvuart_hw_exit();
}

module_init(drvuart_load);
module_exit(drvuart_unload);

EXPORT_SYMBOL(UART_Init);
EXPORT_SYMBOL(UART_Uninit);
EXPORT_SYMBOL(x_uart_fopen);
EXPORT_SYMBOL(x_uart_fclose);
EXPORT_SYMBOL(x_uart_fread);
EXPORT_SYMBOL(x_uart_fwrite);
EXPORT_SYMBOL(x_uart_feof);
EXPORT_SYMBOL(x_uart_fGetlength);
EXPORT_SYMBOL(x_uart_fSetTimeout);
EXPORT_SYMBOL(UART_DbgInitialed);
EXPORT_SYMBOL(UART_DbgRingStats);
