// SPDX-License-Identifier: GPL-2.0
/*
 * The board's services to the driver: the interrupt controller's pending
 * latches and the pin routing, both on the hardware path (hw.h), which
 * reaches the board's own model in the VM and the SoC on a real target.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": board: " fmt

#include <linux/types.h>

#include "hw.h"
#include "x_hal_io.h"

BOOL BIM_ClearIrq(UINT32 u4Vector)
{
	return drvuart_hw_irq_clear(u4Vector) ? TRUE : FALSE;
}

INT32 bsp_pinset(UINT32 u4Selector, UINT32 u4Function)
{
	return drvuart_hw_pinset(u4Selector, u4Function);
}
