/* Kernel interfaces of a character-device module: device numbers, the file
 * and inode objects, the file-operations table with the old-style ioctl
 * entry, character-device registration, user copies and a process-context
 * mutex.
 *
 * User space is 32 bits wide. A pointer marked __user carries a user address
 * of the calling process in its value; it is never dereferenced, only handed
 * to copy_to_user, copy_from_user or access_ok, which check the range against
 * the calling process's mappings. */
#ifndef X_KERNEL_H
#define X_KERNEL_H

#include "x_typedef.h"

#ifndef DRVUART_KERNEL
#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>
#endif

#include "x_module.h"

/* The kernel flavour. The driver's tables and calls keep their names in
 * the driver's sources; the kernel's headers own those names too (the
 * struct tags, and functions or macros of their own), so the symbols the
 * module links by are the layer's: drvuart_register_chrdev for
 * register_chrdev, and so on. The layer's kernel C (X_KERNEL_LAYER) sees
 * the driver's records as struct drv_file, drv_inode, drv_file_operations
 * and drv_mutex, with the same layout. */
#ifdef DRVUART_KERNEL
#ifdef X_KERNEL_LAYER
#include <linux/fs.h>
#else
#define register_chrdev drvuart_register_chrdev
#define unregister_chrdev drvuart_unregister_chrdev
#define copy_to_user drvuart_copy_to_user
#define copy_from_user drvuart_copy_from_user
#define access_ok drvuart_access_ok
#define signal_pending_current drvuart_signal_pending_current
#define mutex_lock drvuart_mutex_lock
#define mutex_unlock drvuart_mutex_unlock
/* The kernel's numbers, which user space sees. */
#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define ENODEV 19
#define EINVAL 22
#define ENOTTY 25
typedef int ssize_t;
typedef long long loff_t;
#endif
#endif

#ifndef X_KERNEL_LAYER
#define __user
#endif

/* Device numbers: 12-bit major, 20-bit minor. */
typedef UINT32 x_dev_t;
#define X_MINORBITS 20
#define X_MKDEV(ma, mi) ((x_dev_t)(((UINT32)(ma) << X_MINORBITS) | (UINT32)(mi)))
#ifndef X_KERNEL_LAYER
#define MINORBITS X_MINORBITS
#define MINORMASK ((1u << MINORBITS) - 1u)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) X_MKDEV(ma, mi)
/* In the kernel flavour the layer checks against the kernel's own bound. */
#define CHRDEV_MAJOR_MAX 4096u
#endif

struct X_KTAG(file_operations);

struct X_KTAG(inode) {
  x_dev_t i_rdev;
};

struct X_KTAG(file) {
  const struct X_KTAG(file_operations)* f_op;
  unsigned int f_flags;
  loff_t f_pos;
  void* private_data;
};

#ifndef X_KERNEL_LAYER
typedef void* fl_owner_t;
#endif

/* Entries left NULL are not supported by the device. */
struct X_KTAG(file_operations) {
  struct X_KTAG(module)* owner;
  loff_t (*llseek)(struct X_KTAG(file)*, loff_t, int);
  ssize_t (*read)(struct X_KTAG(file)*, char __user*, size_t, loff_t*);
  ssize_t (*write)(struct X_KTAG(file)*, const char __user*, size_t, loff_t*);
  unsigned int (*poll)(struct X_KTAG(file)*, void*);
  int (*ioctl)(struct X_KTAG(inode)*, struct X_KTAG(file)*, unsigned int, unsigned long);
  int (*mmap)(struct X_KTAG(file)*, void*);
  int (*open)(struct X_KTAG(inode)*, struct X_KTAG(file)*);
  int (*flush)(struct X_KTAG(file)*, fl_owner_t id);
  int (*release)(struct X_KTAG(inode)*, struct X_KTAG(file)*);
};

/* access_ok types */
#define VERIFY_READ 0
#define VERIFY_WRITE 1

X_BEGIN_DECLS

/* Registers minors 0 to 255 of a major. major 0 asks for a free major, which
 * is returned. Otherwise 0 on success, -EBUSY when the major is taken,
 * -EINVAL when it is out of range or fops is NULL, -ENODEV with no kernel. */
#ifdef X_KERNEL_LAYER
int drvuart_register_chrdev(unsigned int major, const char* name, const struct drv_file_operations* fops);
void drvuart_unregister_chrdev(unsigned int major, const char* name);
#else
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops);
void unregister_chrdev(unsigned int major, const char* name);
#endif

/* Both return the number of bytes not copied: 0 on success, n when the range
 * is not wholly mapped in the calling process (or, for copy_to_user, not
 * wholly writable); nothing is copied then. */
#ifdef X_KERNEL_LAYER
unsigned long drvuart_copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long drvuart_copy_from_user(void* to, const void __user* from, unsigned long n);
#else
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
#endif

/* Non-zero when the whole range is mapped in the calling process, and for
 * VERIFY_WRITE writable: a later copy of that range succeeds unless the
 * process changes its mappings in between. */
#ifdef X_KERNEL_LAYER
int drvuart_access_ok(int type, const void __user* addr, unsigned long size);
#else
int access_ok(int type, const void __user* addr, unsigned long size);
#endif

/* Non-zero when a signal is pending for the process on whose behalf the
 * calling thread runs (0 outside a system call): a long wait gives up then
 * and the call returns what it has, as after an interruptible sleep. */
#ifdef X_KERNEL_LAYER
int drvuart_signal_pending_current(void);
#else
int signal_pending_current(void);
#endif

X_END_DECLS

/* A sleeping lock for process context, ready from the moment the module is
 * loaded: DEFINE_MUTEX(name) defines one, unlocked. In the kernel it is one
 * word that needs no initialisation: 0 free, 1 held (the layer sleeps on
 * its address until it is let go). */
#ifdef DRVUART_KERNEL
struct X_KTAG(mutex) {
  int m_state;
};
#ifndef X_KERNEL_LAYER
#define DEFINE_MUTEX(name) struct mutex name = {0}
#endif
#else
struct mutex {
  pthread_mutex_t m_lock;
};
#define DEFINE_MUTEX(name) struct mutex name = {PTHREAD_MUTEX_INITIALIZER}
#endif

X_BEGIN_DECLS
#ifdef X_KERNEL_LAYER
void drvuart_mutex_lock(struct drv_mutex* lock);
void drvuart_mutex_unlock(struct drv_mutex* lock);
#else
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
#endif
X_END_DECLS

#endif /* X_KERNEL_H */
