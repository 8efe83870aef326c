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

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "x_module.h"
#include "x_typedef.h"

#define __user

/* Device numbers: 12-bit major, 20-bit minor. */
typedef UINT32 x_dev_t;
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1u)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((x_dev_t)(((UINT32)(ma) << MINORBITS) | (UINT32)(mi)))
#define CHRDEV_MAJOR_MAX 4096u

struct file_operations;

struct inode {
  x_dev_t i_rdev;
};

struct file {
  const struct file_operations* f_op;
  unsigned int f_flags;
  loff_t f_pos;
  void* private_data;
};

typedef void* fl_owner_t;

/* Entries left NULL are not supported by the device. */
struct file_operations {
  struct module* owner;
  loff_t (*llseek)(struct file*, loff_t, int);
  ssize_t (*read)(struct file*, char __user*, size_t, loff_t*);
  ssize_t (*write)(struct file*, const char __user*, size_t, loff_t*);
  unsigned int (*poll)(struct file*, void*);
  int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long);
  int (*mmap)(struct file*, void*);
  int (*open)(struct inode*, struct file*);
  int (*flush)(struct file*, fl_owner_t id);
  int (*release)(struct inode*, struct file*);
};

/* access_ok types */
#define VERIFY_READ 0
#define VERIFY_WRITE 1

X_BEGIN_DECLS

/* Registers minors 0 to 255 of a major. major 0 asks for a free major, which
 * is returned. Otherwise 0 on success, -EBUSY when the major is taken,
 * -EINVAL when it is out of range or fops is NULL, -ENODEV with no kernel. */
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops);
void unregister_chrdev(unsigned int major, const char* name);

/* Both return the number of bytes not copied: 0 on success, n when the range
 * is not wholly mapped in the calling process (or, for copy_to_user, not
 * wholly writable); nothing is copied then. */
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);

/* Non-zero when the whole range is mapped in the calling process, and for
 * VERIFY_WRITE writable: a later copy of that range succeeds unless the
 * process changes its mappings in between. */
int access_ok(int type, const void __user* addr, unsigned long size);

/* Non-zero when a signal is pending for the process on whose behalf the
 * calling thread runs (0 outside a system call): a long wait gives up then
 * and the call returns what it has, as after an interruptible sleep. */
int signal_pending_current(void);

X_END_DECLS

/* A sleeping lock for process context, ready from the moment the module is
 * loaded: DEFINE_MUTEX(name) defines one, unlocked. */
struct mutex {
  pthread_mutex_t m_lock;
};
#define DEFINE_MUTEX(name) struct mutex name = {PTHREAD_MUTEX_INITIALIZER}

X_BEGIN_DECLS
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
X_END_DECLS

#endif /* X_KERNEL_H */
