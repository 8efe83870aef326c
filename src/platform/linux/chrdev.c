// SPDX-License-Identifier: GPL-2.0
/*
 * The driver's character device on a real one, and the user copies.
 *
 * The driver registers a 2.6-style table (struct drv_file_operations, with
 * the inode-taking .ioctl). The layer registers its own file_operations for
 * the major (minors 0..255), owned by this module, whose entries call the
 * driver's through a per-open driver-side file: allocated at open with an
 * inode that carries the driver's device-number encoding, freed at
 * release. The driver's f_flags and f_pos follow the open file's.
 *
 * A 2.6 driver left its node to a mknod; here the registration also makes
 * a device class of the driver's name and minor 0's device in it, so
 * devtmpfs makes /dev/<name> while the major is registered and removes it
 * with the registration.
 *
 * Terminal commands (type 'T': TCGETS, TIOCGWINSZ, ...) get -ENOTTY here:
 * the device is no terminal, and the driver answers 0 to every command it
 * does not know, which would make isatty() true and let stty "set" it.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": chrdev: " fmt

#include <linux/device.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pagemap.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "hw.h"
#include "layer.h"
#include "x_dbg_drv.h"
#include "x_kernel.h"

#define DRVUART_MINORS 256u

struct drvuart_open_file {
	struct drv_file file;
	struct drv_inode inode;
};

static DEFINE_MUTEX(chrdev_lock);
static const struct drv_file_operations *chrdev_fops;	/* the driver's table */
static unsigned int chrdev_major;
static char chrdev_name[32];
static struct class *chrdev_class;	/* the node's, while registered */

static struct drvuart_open_file *open_file(struct file *filp)
{
	struct drvuart_open_file *of = filp->private_data;

	of->file.f_flags = filp->f_flags;
	return of;
}

static int chrdev_open(struct inode *inode, struct file *filp)
{
	const struct drv_file_operations *fops = READ_ONCE(chrdev_fops);
	struct drvuart_open_file *of;
	int ret = 0;

	if (!fops)
		return -ENXIO;
	of = kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		return -ENOMEM;
	of->inode.i_rdev = X_MKDEV(imajor(inode), iminor(inode));
	of->file.f_op = fops;
	of->file.f_flags = filp->f_flags;
	of->file.f_pos = filp->f_pos;
	filp->private_data = of;
	if (fops->open)
		ret = fops->open(&of->inode, &of->file);
	if (ret) {
		filp->private_data = NULL;
		kfree(of);
	}
	return ret;
}

static int chrdev_release(struct inode *inode, struct file *filp)
{
	struct drvuart_open_file *of = open_file(filp);
	int ret = 0;

	if (of->file.f_op->release)
		ret = of->file.f_op->release(&of->inode, &of->file);
	filp->private_data = NULL;
	kfree(of);
	return ret;
}

static ssize_t chrdev_read(struct file *filp, char __user *buf, size_t size, loff_t *ppos)
{
	struct drvuart_open_file *of = open_file(filp);

	if (!of->file.f_op->read)
		return -EINVAL;
	/* Hardware that has gone (an unbound bridge) answers nothing more: the
	 * caller hears so at once instead of waiting on a line that is dead. */
	if (!drvuart_hw_present())
		return -EIO;
	return of->file.f_op->read(&of->file, buf, size, ppos);
}

static ssize_t chrdev_write(struct file *filp, const char __user *buf, size_t size, loff_t *ppos)
{
	struct drvuart_open_file *of = open_file(filp);

	if (!of->file.f_op->write)
		return -EINVAL;
	if (!drvuart_hw_present())
		return -EIO;
	return of->file.f_op->write(&of->file, buf, size, ppos);
}

static long chrdev_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct drvuart_open_file *of = open_file(filp);

	/* The kernel answers the file's own type-'T' commands (FIONBIO,
	 * FIOCLEX, ...) before this; the rest are a terminal's. */
	if (_IOC_TYPE(cmd) == 'T')
		return -ENOTTY;
	/* The 2.6 entry ran under the big kernel lock; the driver locks for itself. */
	if (!of->file.f_op->ioctl)
		return -ENOTTY;
	return of->file.f_op->ioctl(&of->inode, &of->file, cmd, arg);
}

static int chrdev_flush(struct file *filp, fl_owner_t id)
{
	struct drvuart_open_file *of = open_file(filp);

	if (!of->file.f_op->flush)
		return 0;
	return of->file.f_op->flush(&of->file, id);
}

static loff_t chrdev_llseek(struct file *filp, loff_t offset, int whence)
{
	struct drvuart_open_file *of = open_file(filp);

	if (!of->file.f_op->llseek)
		return -ESPIPE;
	return of->file.f_op->llseek(&of->file, offset, whence);
}

static const struct file_operations chrdev_real_fops = {
	.owner = THIS_MODULE,
	.open = chrdev_open,
	.release = chrdev_release,
	.read = chrdev_read,
	.write = chrdev_write,
	.unlocked_ioctl = chrdev_ioctl,
	.flush = chrdev_flush,
	.llseek = chrdev_llseek,
};

/*
 * The class and minor 0's device, named as registered; devtmpfs makes and
 * removes the node as the device comes and goes, before these return.
 * Under chrdev_lock, with the major registered.
 */
static int chrdev_node_create(void)
{
	struct device *dev;
	int ret;

	chrdev_class = class_create(THIS_MODULE, chrdev_name);
	if (IS_ERR(chrdev_class)) {
		ret = PTR_ERR(chrdev_class);
		chrdev_class = NULL;
		pr_err("no device class %s (%d)\n", chrdev_name, ret);
		return ret;
	}
	dev = device_create(chrdev_class, NULL, MKDEV(chrdev_major, 0), NULL, "%s", chrdev_name);
	if (IS_ERR(dev)) {
		ret = PTR_ERR(dev);
		pr_err("no device %s for %u:0 (%d)\n", chrdev_name, chrdev_major, ret);
		class_destroy(chrdev_class);
		chrdev_class = NULL;
		return ret;
	}
	return 0;
}

static void chrdev_node_destroy(void)
{
	device_destroy(chrdev_class, MKDEV(chrdev_major, 0));
	class_destroy(chrdev_class);
	chrdev_class = NULL;
}

/* register_chrdev: __register_chrdev of minors 0..255 and the node of
 * minor 0; one device at a time. */
int drvuart_register_chrdev(unsigned int major, const char *name,
			    const struct drv_file_operations *fops)
{
	int ret;

	if (!fops || !name || major >= CHRDEV_MAJOR_MAX)
		return -EINVAL;
	mutex_lock(&chrdev_lock);
	if (chrdev_fops) {
		mutex_unlock(&chrdev_lock);
		return -EBUSY;
	}
	strscpy(chrdev_name, name, sizeof(chrdev_name));
	/* Published first: an open can follow the registration at once. */
	WRITE_ONCE(chrdev_fops, fops);
	ret = __register_chrdev(major, 0, DRVUART_MINORS, chrdev_name, &chrdev_real_fops);
	if (ret < 0)
		goto out_fops;
	chrdev_major = major ? major : (unsigned int)ret;
	ret = chrdev_node_create();
	if (ret)
		goto out_region;
	mutex_unlock(&chrdev_lock);
	return major ? 0 : (int)chrdev_major;

out_region:
	__unregister_chrdev(chrdev_major, 0, DRVUART_MINORS, chrdev_name);
	chrdev_major = 0;
out_fops:
	WRITE_ONCE(chrdev_fops, NULL);
	mutex_unlock(&chrdev_lock);
	return ret;
}

void drvuart_unregister_chrdev(unsigned int major, const char *name)
{
	mutex_lock(&chrdev_lock);
	if (chrdev_fops && major == chrdev_major) {
		/* The node first: no new open finds the major going. */
		chrdev_node_destroy();
		__unregister_chrdev(major, 0, DRVUART_MINORS, chrdev_name);
		WRITE_ONCE(chrdev_fops, NULL);
		chrdev_major = 0;
	}
	mutex_unlock(&chrdev_lock);
}

bool drvuart_chrdev_reclaim(void)
{
	bool left;

	mutex_lock(&chrdev_lock);
	left = chrdev_fops != NULL;
	mutex_unlock(&chrdev_lock);
	if (left) {
		Assert(DRVUART_NAME " left its character device registered", __FILE__, __LINE__);
		drvuart_unregister_chrdev(chrdev_major, chrdev_name);
	}
	return left;
}

/* The kernel's copies; they may copy a part before a fault, where the
 * board's copy nothing then. Both report what was not copied. */
unsigned long drvuart_copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n);
}

unsigned long drvuart_copy_from_user(void *to, const void __user *from, unsigned long n)
{
	return copy_from_user(to, from, n);
}

/*
 * The kernel's access_ok (two arguments since 5.0) only checks that the
 * range lies in user space. The driver relies on more: a range it found
 * good can be copied, so it takes bytes from a port only for a buffer that
 * can hold them. So the range's pages are also faulted in, writable for
 * VERIFY_WRITE, without touching their contents.
 */
int drvuart_access_ok(int type, const void __user *addr, unsigned long size)
{
	if (!access_ok(addr, size) || !current->mm)
		return 0;
	if (size == 0)
		return 1;
	if (type == VERIFY_WRITE)
		return fault_in_safe_writeable((const char __user *)addr, size) == 0;
	return fault_in_readable((const char __user *)addr, size) == 0;
}

int drvuart_signal_pending_current(void)
{
	return signal_pending(current);
}
