/* The register bridge between the Linux platform layer in a VM and the
 * board's hardware model on the host, over QEMU's ivshmem-doorbell device.
 *
 * The board program is the device's server (QEMU documents the server's
 * protocol in its specs/ivshmem-spec.txt): it hands the guest the shared memory below and two
 * eventfds, one the guest's doorbell rings (the board is peer
 * DRVUART_BRIDGE_BOARD_PEER, vector 0) and one the board writes to raise the
 * guest's MSI-X vector 0. Included by kernel C (__KERNEL__) and by the
 * board's C++; every field is a naturally aligned 32-bit word, so the layout
 * is the same on the 32-bit guest and the 64-bit host.
 *
 * Register access: one request at a time (the guest serialises them under
 * a spinlock with interrupts off). The guest fills op/addr/value, then stores
 * req_seq = previous + 1, issues a full barrier and rings the doorbell unless
 * board_polling is set; it then spins until rsp_seq equals req_seq and takes
 * rsp_value. The board, after finishing a request, may spin on req_seq for a
 * while with board_polling = 1; before it blocks on the doorbell it stores
 * board_polling = 0, issues a full barrier and looks at req_seq once more, so
 * a request is never left without a doorbell or a poll. That needs the
 * guest's barrier to be a real one, which under QEMU's single-threaded TCG
 * it is not (barriers are dropped, and the host may let the guest's load of
 * board_polling pass its store of req_seq); so a guest whose answer is late
 * (20 us) rings the doorbell anyway. A doorbell too many costs nothing.
 *
 * Interrupts: the board sets bit (v % 32) of irq_pending[v / 32] when the
 * model raises vector v (only vectors the guest enabled with
 * DRVUART_BRIDGE_OP_IRQ_ENABLE), and writes the guest's eventfd when the bit
 * was clear. The guest's MSI-X handler takes each non-zero word with
 * DRVUART_BRIDGE_OP_IRQ_TAKE and runs the handlers of the bits it took; a
 * raise after the take sets the bit again and rings again. The board makes
 * the exchange: a guest on single-threaded TCG emulates its atomic
 * instructions with plain loads and stores, which are not atomic against
 * the board's threads, so the guest never writes these words itself.
 * Once its handlers for the bits it took have run, the guest says so with
 * DRVUART_BRIDGE_OP_IRQ_DONE: until then the board's model counts each of
 * those interrupts as owed, so a full receive FIFO holds its line instead
 * of losing characters while the guest is slow to run (a host stall pauses
 * the line, as on the board). */
#ifndef DRVUART_IVSHMEM_BRIDGE_ABI_H
#define DRVUART_IVSHMEM_BRIDGE_ABI_H

#ifdef __KERNEL__
#include <linux/types.h>
typedef u32 drvuart_bridge_u32;
#else
#include <stdint.h>
typedef uint32_t drvuart_bridge_u32;
#endif

#define DRVUART_BRIDGE_MAGIC 0x42555244u /* "DRUB" little-endian */
#define DRVUART_BRIDGE_VERSION 1u
#define DRVUART_BRIDGE_SHM_SIZE (64u * 1024u)
#define DRVUART_BRIDGE_BOARD_PEER 0u
#define DRVUART_BRIDGE_GUEST_PEER 1u
#define DRVUART_BRIDGE_VECTORS 256u

/* Request operations. */
#define DRVUART_BRIDGE_OP_READ32 1u     /* rsp_value = bus read32(addr) */
#define DRVUART_BRIDGE_OP_WRITE32 2u    /* bus write32(addr, value) */
#define DRVUART_BRIDGE_OP_READ8 3u      /* rsp_value = bus read8(addr) */
#define DRVUART_BRIDGE_OP_WRITE8 4u     /* bus write8(addr, value & 0xff) */
#define DRVUART_BRIDGE_OP_IRQ_ENABLE 5u /* addr = vector, value 1: deliver it, 0: stop */
#define DRVUART_BRIDGE_OP_PINSET 6u     /* addr = selector, value = function; rsp_value = result */
#define DRVUART_BRIDGE_OP_IRQ_TAKE 7u   /* addr = word of irq_pending, value = mask: those bits cleared
                                         * at once; rsp_value = the ones of them that were set */
#define DRVUART_BRIDGE_OP_IRQ_DONE 8u   /* addr = word of irq_pending, value = the bits whose handlers
                                         * have run: no longer owed unless raised again */

/* rsp_status of a request the board could not carry out (unknown op, bad vector). */
#define DRVUART_BRIDGE_ST_OK 0u
#define DRVUART_BRIDGE_ST_BAD_REQUEST 1u

struct drvuart_bridge_shm {
	drvuart_bridge_u32 magic;         /* DRVUART_BRIDGE_MAGIC once the board is ready */
	drvuart_bridge_u32 version;       /* DRVUART_BRIDGE_VERSION */
	drvuart_bridge_u32 board_polling; /* non-zero: the board is spinning on req_seq */
	drvuart_bridge_u32 reserved0;
	/* request (written by the guest) */
	drvuart_bridge_u32 req_seq;
	drvuart_bridge_u32 req_op;
	drvuart_bridge_u32 req_addr;
	drvuart_bridge_u32 req_value;
	/* response (written by the board; rsp_seq last) */
	drvuart_bridge_u32 rsp_seq;
	drvuart_bridge_u32 rsp_value;
	drvuart_bridge_u32 rsp_status;
	drvuart_bridge_u32 reserved1;
	/* counters the board keeps for its stats */
	drvuart_bridge_u32 requests;
	drvuart_bridge_u32 doorbells;
	drvuart_bridge_u32 irqs_raised;
	drvuart_bridge_u32 reserved2;
	drvuart_bridge_u32 irq_pending[DRVUART_BRIDGE_VECTORS / 32u];
};

#endif /* DRVUART_IVSHMEM_BRIDGE_ABI_H */
