/* The run library: loaded into a program run by `drvuart-board run --`, in
 * front of umockdev's preload library (LD_PRELOAD=this:umockdev's), it keeps
 * the calls on the device node within what umockdev can carry, so that the
 * program gets the device's answer where umockdev would abort it or the
 * board:
 *
 * - a read or write of a size the device refuses by size alone (0, or more
 *   than it moves in a call) travels as its size only (run_shim_abi.h):
 *   umockdev would make room for, and copy, the whole length (and a length
 *   of 0 makes GLib complain in the board);
 * - a buffer the program cannot read (unmapped, PROT_NONE, running off its
 *   mapping) is passed on as NULL, so the device's own copy fails (EFAULT):
 *   umockdev's library would copy it inside the program and abort;
 * - an open of the node beyond the number of descriptors umockdev's library
 *   can keep fails with EMFILE instead of aborting the program.
 *
 * Everything else goes on to the next library unchanged. Descriptors of the
 * node are known from the opens made through here (open, openat, fopen and
 * their variants, the ones umockdev emulates); the node is recognised by its
 * identity (the testbed's node, given by UMOCKDEV_DIR and DRVUART_RUN_NODE).
 * A read or write on any other descriptor costs one look at a small table,
 * none while no node is open. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "run_shim_abi.h"

#define EXPORT __attribute__((visibility("default")))

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef int (*close_fn)(int);
typedef int (*fclose_fn)(FILE *);

static struct {
  read_fn read;
  write_fn write;
  open_fn open, open64;
  openat_fn openat, openat64;
  open2_fn open_2, open64_2;
  fopen_fn fopen, fopen64;
  close_fn close;
  fclose_fn fclose;
} next;

static struct drvuart_run_size_only size_template; /* the key filled in */
static int have_key;

/* The node's identity: the file the testbed's node resolves to (umockdev's
 * stat() reports the device numbers of the emulated node, not its own, so
 * those are not compared). */
static struct {
  int known;
  dev_t dev;
  ino_t ino;
} node;

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void *lookup(const char *name) { return dlsym(RTLD_NEXT, name); }

static void init(void) {
  next.read = (read_fn)lookup("read");
  next.write = (write_fn)lookup("write");
  next.open = (open_fn)lookup("open");
  next.open64 = (open_fn)lookup("open64");
  next.openat = (openat_fn)lookup("openat");
  next.openat64 = (openat_fn)lookup("openat64");
  next.open_2 = (open2_fn)lookup("__open_2");
  next.open64_2 = (open2_fn)lookup("__open64_2");
  next.fopen = (fopen_fn)lookup("fopen");
  next.fopen64 = (fopen_fn)lookup("fopen64");
  next.close = (close_fn)lookup("close");
  next.fclose = (fclose_fn)lookup("fclose");

  const char *key = getenv(DRVUART_RUN_KEY_ENV);
  if (key != NULL && strlen(key) == 2 * sizeof size_template.key) {
    have_key = 1;
    for (size_t i = 0; i < sizeof size_template.key; ++i) {
      unsigned byte = 0;
      if (sscanf(key + 2 * i, "%2x", &byte) != 1) have_key = 0;
      size_template.key[i] = (uint8_t)byte;
    }
  }

  const char *root = getenv("UMOCKDEV_DIR");
  const char *path = getenv(DRVUART_RUN_NODE_ENV);
  char full[4096];
  struct stat st;
  if (root != NULL && path != NULL && (size_t)snprintf(full, sizeof full, "%s%s", root, path) < sizeof full &&
      stat(full, &st) == 0 && S_ISCHR(st.st_mode)) {
    node.dev = st.st_dev;
    node.ino = st.st_ino;
    node.known = 1;
  }
}

static void ready(void) { pthread_once(&once, init); }

static int same_node(const struct stat *st) {
  return node.known && S_ISCHR(st->st_mode) && st->st_dev == node.dev && st->st_ino == node.ino;
}

/* Whether the program's path names the node: umockdev redirects /dev paths
 * only, and its stat() follows the same redirection as its open(). */
static int names_node(const char *path) {
  struct stat st;
  if (!node.known || path == NULL || strncmp(path, "/dev/", 5) != 0) return 0;
  int saved = errno;
  int yes = stat(path, &st) == 0 && same_node(&st);
  errno = saved;
  return yes;
}

static int is_node_fd(int fd) {
  struct stat st;
  int saved = errno;
  int yes = fstat(fd, &st) == 0 && same_node(&st);
  errno = saved;
  return yes;
}

/* ---- the node's descriptors: a slot per open, fd + 1 in it (0: free) ---- */

static int slots[DRVUART_RUN_MAX_OPEN];
static int taken; /* slots reserved or in use */

/* A slot for an open about to be made, or 0 when all are taken. */
static int reserve(void) {
  if (__atomic_add_fetch(&taken, 1, __ATOMIC_SEQ_CST) > DRVUART_RUN_MAX_OPEN) {
    __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  return 1;
}

static void unreserve(void) { __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST); }

/* After the open made with a reserved slot: the descriptor takes it, or the
 * slot goes back when the open failed or did not give the node. */
static void settle(int fd) {
  if (fd < 0 || !is_node_fd(fd)) {
    unreserve();
    return;
  }
  for (int i = 0; i < DRVUART_RUN_MAX_OPEN; ++i) {
    int expected = 0;
    if (__atomic_compare_exchange_n(&slots[i], &expected, fd + 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return;
  }
}

static int is_marked(int fd) {
  if (fd < 0 || __atomic_load_n(&taken, __ATOMIC_SEQ_CST) == 0) return 0;
  for (int i = 0; i < DRVUART_RUN_MAX_OPEN; ++i) {
    if (__atomic_load_n(&slots[i], __ATOMIC_SEQ_CST) == fd + 1) return 1;
  }
  return 0;
}

/* After the descriptor was closed (by then umockdev has let go of it). Two
 * slots can hold the same number for a moment (closed here, opened again on
 * another thread); either one goes, the count stays right. */
static void forget(int fd) {
  if (fd < 0 || __atomic_load_n(&taken, __ATOMIC_SEQ_CST) == 0) return;
  for (int i = 0; i < DRVUART_RUN_MAX_OPEN; ++i) {
    int expected = fd + 1;
    if (__atomic_compare_exchange_n(&slots[i], &expected, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      unreserve();
      return;
    }
  }
}

static int refuse_open(void) {
  errno = EMFILE;
  return -1;
}

static mode_t mode_of(int flags, va_list ap) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

/* ---- transfers ---- */

/* Whether the program can read [buf, buf + n), n <= the transfer limit,
 * asked of the kernel (a copy from this process to itself), which answers
 * EFAULT where a plain copy would crash. When the kernel will not say, the
 * buffer is taken as it is. */
static int readable(const void *buf, size_t n) {
  unsigned char scratch[DRVUART_RUN_MAX_TRANSFER];
  struct iovec local = {scratch, n};
  struct iovec remote = {(void *)buf, n};
  if (buf == NULL) return 0;
  int saved = errno;
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  int yes = got == (ssize_t)n || (got < 0 && errno != EFAULT);
  errno = saved;
  return yes;
}

/* Only the size goes to the board; so does the device's answer come back. */
static ssize_t size_only(int fd, unsigned op, size_t n) {
  struct drvuart_run_size_only rec = size_template;
  rec.op = op;
  rec.size = n;
  return next.write(fd, &rec, sizeof rec);
}

static int refused_by_size(size_t n) { return have_key && (n == 0 || n > DRVUART_RUN_MAX_TRANSFER); }

EXPORT ssize_t read(int fd, void *buf, size_t n) {
  ready();
  if (is_marked(fd)) {
    if (refused_by_size(n)) return size_only(fd, DRVUART_RUN_SIZE_READ, n);
    if (!readable(buf, n)) buf = NULL;
  }
  return next.read(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
  ready();
  if (is_marked(fd)) {
    if (refused_by_size(n)) return size_only(fd, DRVUART_RUN_SIZE_WRITE, n);
    if (!readable(buf, n)) buf = NULL;
  }
  return next.write(fd, buf, n);
}

/* ---- opens and closes ---- */

#define GUARDED_OPEN(path, call)          \
  do {                                    \
    if (!names_node(path)) return call;   \
    if (!reserve()) return refuse_open(); \
    int fd_ = call;                       \
    settle(fd_);                          \
    return fd_;                           \
  } while (0)

EXPORT int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  GUARDED_OPEN(path, next.open(path, flags, mode));
}

EXPORT int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  GUARDED_OPEN(path, next.open64(path, flags, mode));
}

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  GUARDED_OPEN(path, next.openat(dirfd, path, flags, mode));
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  GUARDED_OPEN(path, next.openat64(dirfd, path, flags, mode));
}

EXPORT int __open_2(const char *path, int flags) {
  ready();
  GUARDED_OPEN(path, next.open_2(path, flags));
}

EXPORT int __open64_2(const char *path, int flags) {
  ready();
  GUARDED_OPEN(path, next.open64_2(path, flags));
}

static FILE *guarded_fopen(fopen_fn fn, const char *path, const char *mode) {
  if (!names_node(path)) return fn(path, mode);
  if (!reserve()) {
    errno = EMFILE;
    return NULL;
  }
  FILE *f = fn(path, mode);
  settle(f != NULL ? fileno(f) : -1);
  return f;
}

EXPORT FILE *fopen(const char *path, const char *mode) {
  ready();
  return guarded_fopen(next.fopen, path, mode);
}

EXPORT FILE *fopen64(const char *path, const char *mode) {
  ready();
  return guarded_fopen(next.fopen64, path, mode);
}

EXPORT int close(int fd) {
  ready();
  int ret = next.close(fd);
  int saved = errno;
  forget(fd);
  errno = saved;
  return ret;
}

EXPORT int fclose(FILE *f) {
  ready();
  int fd = f != NULL ? fileno(f) : -1;
  int ret = next.fclose(f);
  int saved = errno;
  forget(fd);
  errno = saved;
  return ret;
}
