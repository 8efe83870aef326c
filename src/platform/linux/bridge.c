// SPDX-License-Identifier: GPL-2.0
/*
 * The VM's hardware path: QEMU's ivshmem-doorbell device (PCI 1af4:1110),
 * whose server is the board program running the serial block's model on the
 * host (ivshmem_bridge_abi.h has the protocol).
 *
 * BAR0 holds the device's registers (the doorbell), BAR2 the shared memory
 * the requests and the interrupt bits live in, and MSI-X vector 0 is the
 * board's "a vector is pending" signal.
 *
 * Exclusion: one request at a time under bridge_lock (a raw spinlock taken
 * with interrupts off, so register accesses work in any context, also in
 * hard interrupt context and inside the layer's critical sections); the
 * pending words are the board's to change (the guest reads them and asks
 * the board to take bits). The
 * bound device is published in `bridge` once it is ready and withdrawn
 * before it goes.
 *
 * The device can go while the driver runs: its PCI driver unbound through
 * sysfs, or the device removed. From then on every register access is a bus
 * error (a read gives 0, a write is dropped, each is counted), the
 * character device answers reads and writes with EIO, and stopping a
 * vector's delivery succeeds, since nothing delivers any more; a device
 * bound again (bind, or a rescan) carries on where the board stands.
 *
 * With the module parameter kernel_memory=1, addresses outside the chip's
 * window reach this kernel's memory under a real target's rules (bus.c), as
 * the word protocol sees it there, instead of the board's model of RAM.
 */
#define pr_fmt(fmt) "drvuart: bridge: " fmt

#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/math64.h>
#include <linux/spinlock.h>
#include <linux/sysfs.h>

#include "hw.h"
#include "ivshmem_bridge_abi.h"

#define IVSHMEM_REG_IVPOSITION 8
#define IVSHMEM_REG_DOORBELL 12
#define IVSHMEM_BAR_REGS 0
#define IVSHMEM_BAR_SHM 2

/* The chip's I/O window as the driver addresses it. */
#define BRIDGE_WINDOW_BASE 0xfd000000u
#define BRIDGE_WINDOW_SIZE 0x00100000u

/* A request made while no device is bound; never the board's answer. */
#define BRIDGE_ST_NO_DEVICE 0x100u

/* How long a request may wait for the board's answer: far above any answer
 * a live board gives, short enough that a dead one shows as an error and not
 * as a hung CPU. Measured on the clock, since jiffies stand still with
 * interrupts off. */
#define BRIDGE_TIMEOUT_NS (1000ULL * NSEC_PER_MSEC)
/* An answer this late rings the doorbell (again): under QEMU's
 * single-threaded TCG the guest's barriers are no host barriers, so the
 * board may have looked at req_seq before our store reached it and gone to
 * sleep while we saw it polling. */
#define BRIDGE_RING_LATE_NS (20ULL * NSEC_PER_USEC)

struct drvuart_bridge {
	struct pci_dev *pdev;
	void __iomem *regs;
	struct drvuart_bridge_shm *shm;
	u32 seq;	/* req_seq of the last request, under bridge_lock */
	bool waiting;	/* the request `seq` timed out and is still unanswered */
};

static bool kernel_memory;
module_param(kernel_memory, bool, 0444);
MODULE_PARM_DESC(kernel_memory, "outside the chip's window, reach this kernel's memory as on a real target (writes only where the kernel's allocator hands out memory) instead of the board's model of RAM");

static DEFINE_RAW_SPINLOCK(bridge_lock);
static struct drvuart_bridge *bridge;
static bool bridge_reported;	/* a time-out, said once */
static bool bridge_unloading;	/* the module's own unload removes the device */

static void bridge_report_once(const char *what, u32 op, u32 addr)
{
	if (bridge_reported)
		return;
	bridge_reported = true;
	pr_err("%s (op %u at 0x%08x); register reads give 0 until the board answers\n",
	       what, op, addr);
}

static void bridge_ring(struct drvuart_bridge *b)
{
	writel((DRVUART_BRIDGE_BOARD_PEER << 16) | 0, b->regs + IVSHMEM_REG_DOORBELL);
}

/*
 * One request: the words, req_seq, a full barrier, the doorbell unless the
 * board is polling (the other half of the board's hand-off), then a bounded
 * spin on rsp_seq, ringing after all when the answer is late. After a time-out the next requests fail at once while the
 * board still owes the old answer, so a dead board costs one time-out, not
 * one per register access; once the answer comes the bridge goes on.
 */
static u32 bridge_request(u32 op, u32 addr, u32 value, u32 *status)
{
	struct drvuart_bridge *b;
	struct drvuart_bridge_shm *shm;
	unsigned long flags;
	u32 rsp = 0, seq;
	u64 start;
	unsigned int spins = 0;
	bool rung = false;

	*status = DRVUART_BRIDGE_ST_BAD_REQUEST;
	raw_spin_lock_irqsave(&bridge_lock, flags);
	b = bridge;
	if (!b) {
		/* The removal said so once; the callers count what is lost. */
		*status = BRIDGE_ST_NO_DEVICE;
		goto out;
	}
	shm = b->shm;
	if (b->waiting) {
		if (READ_ONCE(shm->rsp_seq) != b->seq)
			goto out;
		b->waiting = false;
	}

	WRITE_ONCE(shm->req_op, op);
	WRITE_ONCE(shm->req_addr, addr);
	WRITE_ONCE(shm->req_value, value);
	seq = b->seq + 1;
	b->seq = seq;
	smp_wmb();
	WRITE_ONCE(shm->req_seq, seq);
	smp_mb();
	if (!READ_ONCE(shm->board_polling)) {
		bridge_ring(b);
		rung = true;
	}

	start = ktime_get_ns();
	while (READ_ONCE(shm->rsp_seq) != seq) {
		u64 waited;

		cpu_relax();
		if ((++spins & 63) != 0)
			continue;
		waited = ktime_get_ns() - start;
		if (!rung && waited > BRIDGE_RING_LATE_NS) {
			bridge_ring(b);
			rung = true;
		}
		if (waited > BRIDGE_TIMEOUT_NS) {
			b->waiting = true;
			bridge_report_once("the board did not answer within 1 s", op, addr);
			goto out;
		}
	}
	smp_rmb();
	rsp = READ_ONCE(shm->rsp_value);
	*status = READ_ONCE(shm->rsp_status);
out:
	raw_spin_unlock_irqrestore(&bridge_lock, flags);
	return rsp;
}

static bool outside_window(u32 addr)
{
	return kernel_memory && addr - BRIDGE_WINDOW_BASE >= BRIDGE_WINDOW_SIZE;
}

/* A register access that found no device: a bus error, counted only (the
 * removal's line said why). */
static void bridge_access_done(u32 status, const char *what, u32 addr)
{
	if (status == BRIDGE_ST_NO_DEVICE)
		drvuart_bus_error(what, addr, NULL);
}

u32 drvuart_hw_read32(u32 addr)
{
	u32 status, value;

	if (outside_window(addr))
		return drvuart_ram_read32(addr);
	value = bridge_request(DRVUART_BRIDGE_OP_READ32, addr, 0, &status);
	bridge_access_done(status, "read32", addr);
	return value;
}

void drvuart_hw_write32(u32 addr, u32 value)
{
	u32 status;

	if (outside_window(addr)) {
		drvuart_ram_write32(addr, value);
		return;
	}
	bridge_request(DRVUART_BRIDGE_OP_WRITE32, addr, value, &status);
	bridge_access_done(status, "write32", addr);
}

u8 drvuart_hw_read8(u32 addr)
{
	u32 status, value;

	if (outside_window(addr))
		return drvuart_ram_read8(addr);
	value = bridge_request(DRVUART_BRIDGE_OP_READ8, addr, 0, &status) & 0xff;
	bridge_access_done(status, "read8", addr);
	return value;
}

void drvuart_hw_write8(u32 addr, u8 value)
{
	u32 status;

	if (outside_window(addr)) {
		drvuart_ram_write8(addr, value);
		return;
	}
	bridge_request(DRVUART_BRIDGE_OP_WRITE8, addr, value, &status);
	bridge_access_done(status, "write8", addr);
}

bool drvuart_hw_present(void)
{
	return READ_ONCE(bridge) != NULL;
}

int drvuart_hw_irq_enable(unsigned int vector, bool on)
{
	u32 status;

	if (vector >= DRVUART_BRIDGE_VECTORS)
		return -EINVAL;
	bridge_request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, on, &status);
	/* Without a device nothing is delivered: stopped is what was asked. */
	if (status == BRIDGE_ST_NO_DEVICE)
		return on ? -ENODEV : 0;
	return status == DRVUART_BRIDGE_ST_OK ? 0 : -EIO;
}

/*
 * The pending words are changed only by the board: under QEMU's
 * single-threaded TCG the guest's atomic instructions are plain loads and
 * stores to the host, so an exchange made here could lose a bit the board
 * sets meanwhile. The board takes bits for us (DRVUART_BRIDGE_OP_IRQ_TAKE).
 */
static u32 bridge_take(unsigned int word, u32 mask, bool *ok)
{
	u32 status, bits;

	bits = bridge_request(DRVUART_BRIDGE_OP_IRQ_TAKE, word, mask, &status);
	*ok = status == DRVUART_BRIDGE_ST_OK;
	return *ok ? bits : 0;
}

bool drvuart_hw_irq_clear(unsigned int vector)
{
	bool ok;

	if (vector >= DRVUART_BRIDGE_VECTORS)
		return false;
	bridge_take(vector / 32, BIT(vector % 32), &ok);
	return ok;
}

int drvuart_hw_pinset(u32 selector, u32 function)
{
	u32 status, rsp;

	rsp = bridge_request(DRVUART_BRIDGE_OP_PINSET, selector, function, &status);
	return status == DRVUART_BRIDGE_ST_OK ? (int)rsp : -EIO;
}

/*
 * MSI-X vector 0: the board set bits in irq_pending and rang. Each non-zero
 * word is taken whole, so a raise that comes after the take sets its bit
 * again and rings again instead of being lost; a word that reads 0 here and
 * gets a bit later comes with a ring of its own.
 */
static irqreturn_t bridge_irq(int irq, void *data)
{
	struct drvuart_bridge *b = data;
	unsigned int w;
	u32 taken, status;
	bool ok;

	for (w = 0; w < DRVUART_BRIDGE_VECTORS / 32; w++) {
		u32 bits;

		if (!READ_ONCE(b->shm->irq_pending[w]))
			continue;
		bits = bridge_take(w, ~0u, &ok);
		taken = bits;
		while (bits) {
			unsigned int bit = __ffs(bits);

			bits &= bits - 1;
			drvuart_irq_dispatch(w * 32 + bit);
		}
		/* The board holds a full receive FIFO's line until now. */
		if (taken)
			bridge_request(DRVUART_BRIDGE_OP_IRQ_DONE, w, taken, &status);
	}
	/* A ring whose bits an earlier run took finds nothing: still ours. */
	return IRQ_HANDLED;
}

/*
 * A device bound while the driver runs (bound again after an unbind or a
 * rescan) finds the board as the last one left it: interrupts the board
 * raised while no device was bound, whose ring nobody took, and the handlers
 * the last device had taken bits for but could not report done. A raise of
 * a bit still set rings no more, so those vectors would stay silent and a
 * held receive line held. So: nothing is owed to the new device (the board
 * holds again what is still pending), and one ring to ourselves runs the
 * interrupt handler for what is pending, in its own context. At a load
 * the driver has no handlers yet: bits an earlier load left are taken and
 * dropped, so their vectors ring again when next raised.
 */
static void bridge_catch_up(struct drvuart_bridge *b)
{
	unsigned int w;
	u32 status;

	for (w = 0; w < DRVUART_BRIDGE_VECTORS / 32; w++)
		bridge_request(DRVUART_BRIDGE_OP_IRQ_DONE, w, ~0u, &status);
	writel((DRVUART_BRIDGE_GUEST_PEER << 16) | 0, b->regs + IVSHMEM_REG_DOORBELL);
}

static int bridge_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct device *dev = &pdev->dev;
	struct drvuart_bridge *b;
	resource_size_t start, len;
	u32 magic, version, position;
	int err;

	if (bridge) {
		dev_err(dev, "a bridge device is bound already\n");
		return -EBUSY;
	}
	b = devm_kzalloc(dev, sizeof(*b), GFP_KERNEL);
	if (!b)
		return -ENOMEM;
	b->pdev = pdev;

	err = pcim_enable_device(pdev);
	if (err)
		return err;
	err = pcim_iomap_regions(pdev, BIT(IVSHMEM_BAR_REGS), "drvuart");
	if (err)
		return err;
	b->regs = pcim_iomap_table(pdev)[IVSHMEM_BAR_REGS];

	/* The shared memory is RAM on the host: mapped as normal memory. */
	start = pci_resource_start(pdev, IVSHMEM_BAR_SHM);
	len = pci_resource_len(pdev, IVSHMEM_BAR_SHM);
	if (len < sizeof(struct drvuart_bridge_shm)) {
		dev_err(dev, "shared memory of %llu bytes is too small\n",
			(unsigned long long)len);
		return -ENODEV;
	}
	if (!devm_request_mem_region(dev, start, len, "drvuart"))
		return -EBUSY;
	b->shm = devm_memremap(dev, start, len, MEMREMAP_WB);
	if (IS_ERR(b->shm))
		return PTR_ERR(b->shm);

	magic = READ_ONCE(b->shm->magic);
	version = READ_ONCE(b->shm->version);
	if (magic != DRVUART_BRIDGE_MAGIC || version != DRVUART_BRIDGE_VERSION) {
		dev_err(dev, "no board behind the device (magic 0x%08x, version %u; want 0x%08x, %u)\n",
			magic, version, DRVUART_BRIDGE_MAGIC, DRVUART_BRIDGE_VERSION);
		return -ENODEV;
	}
	position = readl(b->regs + IVSHMEM_REG_IVPOSITION);
	if (position != DRVUART_BRIDGE_GUEST_PEER) {
		dev_err(dev, "peer id %u, want %u: the device is not connected to the board\n",
			position, DRVUART_BRIDGE_GUEST_PEER);
		return -ENODEV;
	}

	pci_set_master(pdev);
	err = pci_alloc_irq_vectors(pdev, 1, 1, PCI_IRQ_MSIX);
	if (err < 0) {
		dev_err(dev, "no MSI-X vector: %d\n", err);
		return err;
	}
	err = devm_request_irq(dev, pci_irq_vector(pdev, 0), bridge_irq, 0,
			       "drvuart-bridge", b);
	if (err)
		return err;

	b->seq = READ_ONCE(b->shm->req_seq);
	pci_set_drvdata(pdev, b);
	raw_spin_lock_irq(&bridge_lock);
	bridge = b;
	bridge_reported = false;
	raw_spin_unlock_irq(&bridge_lock);
	bridge_catch_up(b);
	dev_info(dev, "bridge to the board's model ready (%llu bytes shared)\n",
		 (unsigned long long)len);
	return 0;
}

static void bridge_remove(struct pci_dev *pdev)
{
	raw_spin_lock_irq(&bridge_lock);
	bridge = NULL;
	raw_spin_unlock_irq(&bridge_lock);
	if (!bridge_unloading)
		dev_info(&pdev->dev, "bridge device gone: register accesses are bus errors (module parameter bus_errors) and the device's reads and writes fail until one is bound again\n");
}

/*
 * What one register access costs through the bridge, as the guest sees it:
 * reading the attribute read32_cost_ns makes BRIDGE_BENCH_READS reads of a
 * plain storage word of the I/O window (no side effects) and gives the mean
 * in ns. For the bench; the driver keeps running meanwhile.
 */
#define BRIDGE_BENCH_READS 10000
#define BRIDGE_BENCH_ADDR 0xfd000100u

static ssize_t read32_cost_ns_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	u64 start = ktime_get_ns();
	int i;

	for (i = 0; i < BRIDGE_BENCH_READS; i++)
		drvuart_hw_read32(BRIDGE_BENCH_ADDR);
	return sysfs_emit(buf, "%llu\n", div_u64(ktime_get_ns() - start, BRIDGE_BENCH_READS));
}
static DEVICE_ATTR_RO(read32_cost_ns);

static struct attribute *bridge_attrs[] = {
	&dev_attr_read32_cost_ns.attr,
	NULL
};
ATTRIBUTE_GROUPS(bridge);

static const struct pci_device_id bridge_ids[] = {
	{ PCI_DEVICE(0x1af4, 0x1110) },
	{ }
};
MODULE_DEVICE_TABLE(pci, bridge_ids);

static struct pci_driver bridge_driver = {
	.name = "drvuart-bridge",
	.id_table = bridge_ids,
	.probe = bridge_probe,
	.remove = bridge_remove,
	.dev_groups = bridge_groups,
};

int drvuart_hw_init(void)
{
	int err = pci_register_driver(&bridge_driver);

	if (err)
		return err;
	if (!READ_ONCE(bridge)) {
		pci_unregister_driver(&bridge_driver);
		pr_err("no ivshmem-doorbell device (PCI 1af4:1110) with the board behind it; start the VM with drvuart-vm\n");
		return -ENODEV;
	}
	return 0;
}

void drvuart_hw_exit(void)
{
	/* The driver has stopped: nothing is lost that needs saying. */
	bridge_unloading = true;
	pci_unregister_driver(&bridge_driver);
}
