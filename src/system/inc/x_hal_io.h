/* Register access and board services.
 *
 * The chip's registers live in the static I/O window at kernel virtual address
 * 0xfd000000. All driver register accesses go through these four macros. On the
 * virtual board they reach the bus model, which dispatches by address; a real
 * target would define them as volatile loads and stores at the same addresses. */
#ifndef X_HAL_IO_H
#define X_HAL_IO_H

#include "x_typedef.h"

#define IO_VIRT ((UINT32)0xfd000000u)

X_BEGIN_DECLS

#ifndef DRVUART_KERNEL
UINT32 sim_io_read32(UINT32 u4Addr);
VOID sim_io_write32(UINT32 u4Addr, UINT32 u4Value);
UINT8 sim_io_read8(UINT32 u4Addr);
VOID sim_io_write8(UINT32 u4Addr, UINT8 u1Value);
#endif

/* Interrupt controller: clears the pending latch of a vector; TRUE when done. */
BOOL BIM_ClearIrq(UINT32 u4Vector);

/* Pin routing: routes a signal group (selector) to a pin function. */
INT32 bsp_pinset(UINT32 u4Selector, UINT32 u4Function);

X_END_DECLS

#ifdef DRVUART_KERNEL
/* In the kernel module the accesses go to the Linux layer's hardware path,
 * which reaches the same addresses (through the VM's bridge, or a real
 * target's mapped window). */
#ifndef X_KERNEL_LAYER
X_BEGIN_DECLS
UINT32 drvuart_hw_read32(UINT32 u4Addr);
VOID drvuart_hw_write32(UINT32 u4Addr, UINT32 u4Value);
UINT8 drvuart_hw_read8(UINT32 u4Addr);
VOID drvuart_hw_write8(UINT32 u4Addr, UINT8 u1Value);
X_END_DECLS
#endif
#define IO_READ32(base, offset) drvuart_hw_read32((UINT32)(base) + (UINT32)(offset))
#define IO_WRITE32(base, offset, value) drvuart_hw_write32((UINT32)(base) + (UINT32)(offset), (UINT32)(value))
#define IO_READ8(base, offset) drvuart_hw_read8((UINT32)(base) + (UINT32)(offset))
#define IO_WRITE8(base, offset, value) drvuart_hw_write8((UINT32)(base) + (UINT32)(offset), (UINT8)(value))
#else
#define IO_READ32(base, offset) sim_io_read32((UINT32)(base) + (UINT32)(offset))
#define IO_WRITE32(base, offset, value) sim_io_write32((UINT32)(base) + (UINT32)(offset), (UINT32)(value))
#define IO_READ8(base, offset) sim_io_read8((UINT32)(base) + (UINT32)(offset))
#define IO_WRITE8(base, offset, value) sim_io_write8((UINT32)(base) + (UINT32)(offset), (UINT8)(value))
#endif

#endif /* X_HAL_IO_H */
