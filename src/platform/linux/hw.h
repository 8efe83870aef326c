/* The hardware path of the Linux platform layer: how register accesses reach
 * the serial block and how its interrupts reach the layer. One switch picks
 * the path at build time: the VM's ivshmem bridge (bridge.c, the default) or
 * a real target's static I/O window and interrupt lines (io_window.c,
 * DRVUART_IO_WINDOW=1). Both implement this interface. */
#ifndef DRVUART_LINUX_HW_H
#define DRVUART_LINUX_HW_H

#include <linux/types.h>

/* Binds the hardware (probes the bridge device, or maps the window); 0 or a
 * negative errno. Called once at module load, before the driver starts. */
int drvuart_hw_init(void);
/* Releases it; called at unload after the driver has stopped. */
void drvuart_hw_exit(void);
/* Whether the hardware is there now: the bridge's device can be unbound or
 * removed while the module stays, and then every register access is a bus
 * error until a device is bound again. Any context. */
bool drvuart_hw_present(void);

/* Register accesses at the driver's addresses (the 0xfd000000 window and the
 * RAM region the word protocol reaches). Allowed in any context, also with
 * interrupts off; bounded even when the far side does not answer. */
u32 drvuart_hw_read32(u32 addr);
void drvuart_hw_write32(u32 addr, u32 value);
u8 drvuart_hw_read8(u32 addr);
void drvuart_hw_write8(u32 addr, u8 value);

/* Starts (on) or stops delivering a vector's interrupts; thread context. */
int drvuart_hw_irq_enable(unsigned int vector, bool on);
/* Clears the vector's pending latch; true when done. Any context. */
bool drvuart_hw_irq_clear(unsigned int vector);
/* Routes a pin group; the board's answer. Thread context. */
int drvuart_hw_pinset(u32 selector, u32 function);

/* Outside the chip's window (bus.c): the kernel's own memory, read through
 * the fault-safe copy and written only where the kernel's allocator hands
 * out memory (never its image: code, read-only data); any other access is a
 * bus error (a read gives 0). Any context. */
u32 drvuart_ram_read32(u32 addr);
u8 drvuart_ram_read8(u32 addr);
void drvuart_ram_write32(u32 addr, u32 value);
void drvuart_ram_write8(u32 addr, u8 value);
/* An access nothing answered: counted in the module parameter bus_errors
 * and, with why, logged (rate-limited); without why only counted, for a
 * cause the caller has said once already. */
void drvuart_bus_error(const char *what, u32 addr, const char *why);

/* Provided by the interrupts unit: runs the handler installed for the
 * vector. The hardware path calls it in hard interrupt context once per
 * raised vector. */
void drvuart_irq_dispatch(unsigned int vector);

#endif /* DRVUART_LINUX_HW_H */
