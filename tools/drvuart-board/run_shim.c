/* The run library: loaded into a program run by `drvuart-board run --`, in
 * front of umockdev's preload library (LD_PRELOAD=this:umockdev's), it makes
 * every way the program reaches the device node reach the device, and keeps
 * the calls within what umockdev can carry.
 *
 * An open file of the node is a directory of the testbed (run_shim_abi.h),
 * and the program's descriptor of the node is that directory, opened. The
 * kernel then shares the open file over dup, fork and exec by itself, poll
 * and select see what they see on a character device without a poll
 * operation (always readable and writable), epoll refuses it (EPERM) as it
 * refuses such a device, and a call that bypasses this library (a raw
 * system call, io_uring, sendfile) fails loudly on a directory (EISDIR,
 * EBADF, EINVAL) instead of moving bytes nowhere.
 *
 * Requests travel over umockdev's connections: the descriptor umockdev
 * returned at the open is both the program's (the directory is put onto
 * its number) and, in this process, the transport of that file. Any other
 * descriptor of the node (a copy, one inherited over fork or exec) has its
 * calls sent over a connection of this process for its file, opened on
 * first use (a hidden descriptor, close-on-exec) and attached to the file.
 * A forked child forgets its parent's connections, so the two never share
 * one; an exec'd program finds its inherited descriptors of the node at
 * start.
 *
 * Besides that, as before:
 * - a read or write of a size the device refuses by size alone (0, or more
 *   than it moves in a call) travels as its size only;
 * - a buffer the program cannot read is passed on as NULL, so the device's
 *   own copy fails (EFAULT): umockdev's library would abort the program;
 * - an open beyond the number of descriptors umockdev's library can keep
 *   fails with EMFILE instead of aborting the program.
 *
 * A call on any other descriptor costs one look at a table, none while no
 * descriptor of the node exists in the process. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "run_shim_abi.h"

#define EXPORT __attribute__((visibility("default")))

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef int (*open_fn)(const char *, int, ...);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);
typedef int (*fclose_fn)(FILE *);
typedef size_t (*fread_fn)(void *, size_t, size_t, FILE *);
typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*statx_fn)(int, const char *, int, unsigned, struct statx *);

static struct {
  read_fn read;
  write_fn write;
  open_fn open;
  ioctl_fn ioctl;
  close_fn close;
  statx_fn statx;
  open_fn open64, open_2, open64_2;
  int (*openat)(int, const char *, int, ...);
  int (*openat64)(int, const char *, int, ...);
  int (*fstatat)(int, const char *, struct stat *, int);
  int (*fstatat64)(int, const char *, struct stat *, int);
  FILE *(*fopen)(const char *, const char *);
  FILE *(*fopen64)(const char *, const char *);
  FILE *(*fdopen)(int, const char *);
  fread_fn fread;
  fwrite_fn fwrite;
  fclose_fn fclose;
  /* The C library's own, for the streams made here: umockdev's would take
   * them for its own by their descriptor. */
  fread_fn libc_fread;
  fwrite_fn libc_fwrite;
  fclose_fn libc_fclose;
} next;

static struct drvuart_run_size_only size_template; /* the key filled in */
static int have_key;
static char node_path[PATH_MAX];  /* as the program opens it: /dev/drvuart */
static char files_dir[PATH_MAX];  /* $UMOCKDEV_DIR/drvuart-files */
static char ioctl_socket[sizeof(((struct sockaddr_un *)0)->sun_path)];
static struct stat node_stat;     /* stat of the node as umockdev reports it */
static int node_known;

static pthread_once_t once = PTHREAD_ONCE_INIT;

static void *lookup(const char *name) { return dlsym(RTLD_NEXT, name); }

/* ---- system calls made past every library ---- */

static int sys_close(int fd) { return (int)syscall(SYS_close, fd); }
static int sys_dup3(int from, int to, int flags) { return (int)syscall(SYS_dup3, from, to, flags); }
static int sys_fcntl(int fd, int cmd, long arg) { return (int)syscall(SYS_fcntl, fd, cmd, arg); }

/* ---- the tables ----
 * fd_file[fd]: the slot + 1 of the open file that descriptor `fd` of the
 * program is, 0 for any other. hidden[fd]: a connection of this library that
 * the program does not know of. Written under `mu`, read without it. */

#define MAX_FDS 65536
#define MAX_FILES 256

struct nfile {
  int used;
  char token[32];
  int transport;  /* the descriptor carrying its requests here, or -1 */
  int nfds;       /* the program's descriptors of it in this process */
  int status;     /* file status flags as opened or set (F_GETFL) */
};

static struct nfile files[MAX_FILES];
static uint16_t fd_file[MAX_FDS];
static uint8_t hidden[MAX_FDS];
static int active;  /* descriptors in the tables */
static int taken;   /* umockdev descriptors in use or reserved */
static pthread_mutex_t mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static void lock(void) { pthread_mutex_lock(&mu); }
static void unlock(void) { pthread_mutex_unlock(&mu); }

/* The file that descriptor fd is, or NULL. */
static struct nfile *file_of(int fd) {
  if (fd < 0 || fd >= MAX_FDS || __atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0) return NULL;
  unsigned slot = __atomic_load_n(&fd_file[fd], __ATOMIC_ACQUIRE);
  return slot != 0 ? &files[slot - 1] : NULL;
}

static int is_hidden(int fd) {
  return fd >= 0 && fd < MAX_FDS && __atomic_load_n(&active, __ATOMIC_ACQUIRE) != 0 &&
         __atomic_load_n(&hidden[fd], __ATOMIC_ACQUIRE) != 0;
}

static int bad_descriptor(void) {
  errno = EBADF;
  return -1;
}

/* Under mu. */
static void set_fd(int fd, struct nfile *f) {
  __atomic_store_n(&fd_file[fd], (uint16_t)(f - files + 1), __ATOMIC_RELEASE);
  ++f->nfds;
  __atomic_add_fetch(&active, 1, __ATOMIC_SEQ_CST);
}

static struct nfile *new_file(const char *token) {
  for (int i = 0; i < MAX_FILES; ++i) {
    if (!files[i].used) {
      files[i].used = 1;
      memcpy(files[i].token, token, sizeof files[i].token);
      files[i].transport = -1;
      files[i].nfds = 0;
      files[i].status = O_RDWR;
      return &files[i];
    }
  }
  return NULL;
}

static struct nfile *find_file(const char *token) {
  for (int i = 0; i < MAX_FILES; ++i) {
    if (files[i].used && memcmp(files[i].token, token, sizeof files[i].token) == 0) return &files[i];
  }
  return NULL;
}

/* ---- umockdev's descriptors: at most DRVUART_RUN_MAX_OPEN ---- */

static int reserve(void) {
  if (__atomic_add_fetch(&taken, 1, __ATOMIC_SEQ_CST) > DRVUART_RUN_MAX_OPEN) {
    __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  return 1;
}

static void unreserve(void) { __atomic_sub_fetch(&taken, 1, __ATOMIC_SEQ_CST); }

/* Closes the connection on descriptor t through umockdev (which closes its
 * socket). A hidden connection's number is free again; on the program's own
 * descriptor umockdev forgets the number and the program keeps the
 * directory on it. */
static void close_transport(int t) {
  if (__atomic_load_n(&hidden[t], __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&hidden[t], 0, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&active, 1, __ATOMIC_SEQ_CST);
    next.close(t);
  } else {
    int keep = sys_fcntl(t, F_DUPFD_CLOEXEC, 0);
    int cloexec = sys_fcntl(t, F_GETFD, 0) & FD_CLOEXEC;
    next.close(t);
    if (keep >= 0) {
      sys_dup3(keep, t, cloexec ? O_CLOEXEC : 0);
      sys_close(keep);
    }
  }
}

/* Ends this process's connection of f. Under mu. */
static void drop_transport(struct nfile *f) {
  int t = f->transport;
  if (t < 0) return;
  f->transport = -1;
  int saved = errno;
  close_transport(t);
  unreserve();
  errno = saved;
}

/* The program's descriptor fd of f goes: the file is forgotten here once
 * none is left. Under mu; the descriptor itself is closed by the caller. */
static void forget_fd(int fd, struct nfile *f) {
  __atomic_store_n(&fd_file[fd], 0, __ATOMIC_RELEASE);
  __atomic_sub_fetch(&active, 1, __ATOMIC_SEQ_CST);
  --f->nfds;
  if (f->transport == fd) {
    /* umockdev closes the descriptor with its connection. */
    f->transport = -1;
    int saved = errno;
    next.close(fd);
    unreserve();
    errno = saved;
  } else {
    sys_close(fd);
  }
  if (f->nfds == 0) {
    drop_transport(f);
    f->used = 0;
  }
}

/* ---- the records of a connection's start ---- */

static int send_attach(int transport, unsigned op, const char *token) {
  struct drvuart_run_attach rec;
  memset(&rec, 0, sizeof rec);
  memcpy(rec.key, size_template.key, sizeof rec.key);
  rec.op = op;
  memcpy(rec.token, token, sizeof rec.token);
  ssize_t n = next.write(transport, &rec, sizeof rec);
  if (n < 0) return -1;
  return 0;
}

static int open_transport(void) {
  if (!reserve()) {
    errno = EMFILE;
    return -1;
  }
  int t = next.open(node_path, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (t < 0) {
    int e = errno;
    unreserve();
    errno = e;
  }
  return t;
}

/* The descriptor that carries f's requests in this process, opened now if
 * there is none yet; -1 with errno when none can be had. Under mu. */
static int transport_of(struct nfile *f) {
  if (f->transport >= 0) return f->transport;
  int t = open_transport();
  if (t < 0) return -1;
  if (t >= MAX_FDS || send_attach(t, DRVUART_RUN_ATTACH, f->token) != 0) {
    int e = t >= MAX_FDS ? EMFILE : errno;
    next.close(t);
    unreserve();
    errno = e;
    return -1;
  }
  __atomic_store_n(&hidden[t], 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&active, 1, __ATOMIC_SEQ_CST);
  f->transport = t;
  return t;
}

static int route(int fd) {
  lock();
  struct nfile *f = file_of(fd);
  int t = f != NULL ? transport_of(f) : bad_descriptor();
  unlock();
  return t;
}

/* ---- start-up ---- */

static int token_of_path(const char *target, char *token) {
  size_t n = strlen(files_dir);
  if (n == 0 || strncmp(target, files_dir, n) != 0 || target[n] != '/') return 0;
  const char *name = target + n + 1;
  if (strlen(name) != 32) return 0;
  memcpy(token, name, 32);
  return 1;
}

/* After an exec: the program's inherited descriptors of the node are
 * directories of the files folder; the connections its parent had (umockdev
 * does not make them close-on-exec) belong to no one here and go. */
static void adopt_inherited(void) {
  int dir = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  DIR *d = fdopendir(dir);
  if (d == NULL) {
    sys_close(dir);
    return;
  }
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    char *end;
    long fd = strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd < 0 || fd >= MAX_FDS || fd == dirfd(d)) continue;
    char target[PATH_MAX];
    ssize_t n = (ssize_t)syscall(SYS_readlinkat, dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    char token[32];
    if (token_of_path(target, token)) {
      struct nfile *f = find_file(token);
      if (f == NULL) f = new_file(token);
      if (f != NULL) set_fd((int)fd, f);
    } else if (strncmp(target, "socket:", 7) == 0 && ioctl_socket[0] != '\0') {
      struct sockaddr_un peer;
      socklen_t len = sizeof peer;
      memset(&peer, 0, sizeof peer);
      if (getpeername((int)fd, (struct sockaddr *)&peer, &len) == 0 && peer.sun_family == AF_UNIX &&
          strncmp(peer.sun_path, ioctl_socket, sizeof peer.sun_path) == 0) {
        sys_close((int)fd);
      }
    }
  }
  closedir(d);
}

static void bind_std_streams(void);
static void atfork_prepare(void) { lock(); }
static void atfork_parent(void) { unlock(); }

/* A forked child: its parent's connections are not its own (their requests
 * would interleave with the parent's); its descriptors attach afresh. */
static void atfork_child(void) {
  __atomic_store_n(&taken, 0, __ATOMIC_SEQ_CST);
  for (int i = 0; i < MAX_FILES; ++i) {
    if (!files[i].used || files[i].transport < 0) continue;
    int t = files[i].transport;
    files[i].transport = -1;
    close_transport(t);
  }
  /* Held since the prepare handler, by a thread whose id the child's one
   * no longer has: a fresh lock, as the C library does with its own. */
  pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  mu = fresh;
}

static void init(void) {
  next.read = (read_fn)lookup("read");
  next.write = (write_fn)lookup("write");
  next.open = (open_fn)lookup("open");
  next.ioctl = (ioctl_fn)lookup("ioctl");
  next.close = (close_fn)lookup("close");
  next.statx = (statx_fn)lookup("statx");
  next.open64 = (open_fn)lookup("open64");
  next.open_2 = (open_fn)lookup("__open_2");
  next.open64_2 = (open_fn)lookup("__open64_2");
  next.openat = (int (*)(int, const char *, int, ...))lookup("openat");
  next.openat64 = (int (*)(int, const char *, int, ...))lookup("openat64");
  next.fstatat = (int (*)(int, const char *, struct stat *, int))lookup("fstatat");
  next.fstatat64 = (int (*)(int, const char *, struct stat *, int))lookup("fstatat64");
  next.fopen = (FILE * (*)(const char *, const char *)) lookup("fopen");
  next.fopen64 = (FILE * (*)(const char *, const char *)) lookup("fopen64");
  next.fdopen = (FILE * (*)(int, const char *)) lookup("fdopen");
  next.fread = (fread_fn)lookup("fread");
  next.fwrite = (fwrite_fn)lookup("fwrite");
  next.fclose = (fclose_fn)lookup("fclose");
  void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc != NULL) {
    next.libc_fread = (fread_fn)dlsym(libc, "fread");
    next.libc_fwrite = (fwrite_fn)dlsym(libc, "fwrite");
    next.libc_fclose = (fclose_fn)dlsym(libc, "fclose");
  }
  if (next.libc_fread == NULL) next.libc_fread = fread_unlocked;
  if (next.libc_fwrite == NULL) next.libc_fwrite = fwrite_unlocked;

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
  if (root != NULL && path != NULL && strlen(path) < sizeof node_path &&
      (size_t)snprintf(files_dir, sizeof files_dir, "%s" DRVUART_RUN_FILES, root) < sizeof files_dir &&
      (size_t)snprintf(ioctl_socket, sizeof ioctl_socket, "%s/ioctl%s", root, path) < sizeof ioctl_socket) {
    strcpy(node_path, path);
    /* umockdev's stat: the emulated node (a character device 451:0). */
    if (stat(node_path, &node_stat) == 0 && S_ISCHR(node_stat.st_mode)) node_known = 1;
  }
  if (!node_known || !have_key) {
    files_dir[0] = '\0';
    ioctl_socket[0] = '\0';
    return;
  }
  pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  lock();
  adopt_inherited();
  unlock();
  bind_std_streams();
}

static void ready(void) { pthread_once(&once, init); }

__attribute__((constructor)) static void start(void) { ready(); }

/* Whether the program's path names the node: umockdev redirects /dev paths
 * only, and its stat() follows the same redirection as its open(). */
static int names_node(const char *path) {
  struct stat st;
  if (!node_known || path == NULL || strncmp(path, "/dev/", 5) != 0) return 0;
  int saved = errno;
  int yes = stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == node_stat.st_rdev &&
            st.st_ino == node_stat.st_ino && st.st_dev == node_stat.st_dev;
  errno = saved;
  return yes;
}

/* ---- opens ---- */

/* The open of the node: umockdev's descriptor, a new directory for the
 * file put onto its number, and the board told (NEW). */
static int open_node(int flags) {
  if (!reserve()) {
    errno = EMFILE;
    return -1;
  }
  int fd = next.open(node_path, (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_TMPFILE)) | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    unreserve();
    errno = e;
    return -1;
  }
  int e = 0;
  char token[33];
  char dirpath[PATH_MAX + 40];
  int dir = -1;
  uint8_t raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) got += (size_t)n;
  }
  for (size_t i = 0; i < sizeof raw; ++i) snprintf(token + 2 * i, 3, "%02x", raw[i]);
  snprintf(dirpath, sizeof dirpath, "%s/%.32s", files_dir, token);
  if (fd >= MAX_FDS) {
    e = EMFILE;
  } else if (got < sizeof raw || syscall(SYS_mkdirat, AT_FDCWD, dirpath, 0700) != 0) {
    e = EIO;
  } else if ((dir = (int)syscall(SYS_openat, AT_FDCWD, dirpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
    e = EIO;
    syscall(SYS_unlinkat, AT_FDCWD, dirpath, AT_REMOVEDIR);
  } else if (send_attach(fd, DRVUART_RUN_NEW, token) != 0) {
    /* The device refused the open (or the board is going down). */
    e = errno;
  }
  lock();
  struct nfile *f = e == 0 ? new_file(token) : NULL;
  if (e == 0 && f == NULL) e = EMFILE;
  if (e != 0) {
    unlock();
    next.close(fd);
    unreserve();
    if (dir >= 0) sys_close(dir);  /* the board removes the directory */
    errno = e;
    return -1;
  }
  sys_dup3(dir, fd, (flags & O_CLOEXEC) ? O_CLOEXEC : 0);
  sys_close(dir);
  f->transport = fd;
  f->status = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_TMPFILE);
  set_fd(fd, f);
  unlock();
  return fd;
}

static mode_t mode_of(int flags, va_list ap) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? (mode_t)va_arg(ap, int) : 0;
}

EXPORT int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  if (names_node(path)) return open_node(flags);
  return next.open(path, flags, mode);
}

EXPORT int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  if (names_node(path)) return open_node(flags);
  return next.open64(path, flags, mode);
}

EXPORT int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  if (names_node(path)) return open_node(flags);
  return next.openat(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  ready();
  if (names_node(path)) return open_node(flags);
  return next.openat64(dirfd, path, flags, mode);
}

EXPORT int __open_2(const char *path, int flags) {
  ready();
  if (names_node(path)) return open_node(flags);
  return next.open_2(path, flags);
}

EXPORT int __open64_2(const char *path, int flags) {
  ready();
  if (names_node(path)) return open_node(flags);
  return next.open64_2(path, flags);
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
static ssize_t size_only(int t, unsigned op, size_t n) {
  struct drvuart_run_size_only rec = size_template;
  rec.op = op;
  rec.size = n;
  return next.write(t, &rec, sizeof rec);
}

static int refused_by_size(size_t n) { return have_key && (n == 0 || n > DRVUART_RUN_MAX_TRANSFER); }

static ssize_t node_read(int fd, void *buf, size_t n) {
  int t = route(fd);
  if (t < 0) return -1;
  if (refused_by_size(n)) return size_only(t, DRVUART_RUN_SIZE_READ, n);
  if (!readable(buf, n)) buf = NULL;
  return next.read(t, buf, n);
}

static ssize_t node_write(int fd, const void *buf, size_t n) {
  int t = route(fd);
  if (t < 0) return -1;
  if (refused_by_size(n)) return size_only(t, DRVUART_RUN_SIZE_WRITE, n);
  if (!readable(buf, n)) buf = NULL;
  return next.write(t, buf, n);
}

EXPORT ssize_t read(int fd, void *buf, size_t n) {
  ready();
  if (file_of(fd) != NULL) return node_read(fd, buf, n);
  if (is_hidden(fd)) return bad_descriptor();
  return next.read(fd, buf, n);
}

EXPORT ssize_t write(int fd, const void *buf, size_t n) {
  ready();
  if (file_of(fd) != NULL) return node_write(fd, buf, n);
  if (is_hidden(fd)) return bad_descriptor();
  return next.write(fd, buf, n);
}

EXPORT ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  ready();
  if (n > buflen) {
    fputs("*** buffer overflow detected ***: terminated\n", stderr);
    abort();
  }
  return read(fd, buf, n);
}

/* The offset is the device's to ignore: it has no positions. */
EXPORT ssize_t pread(int fd, void *buf, size_t n, off_t off) {
  ready();
  if (file_of(fd) != NULL) return node_read(fd, buf, n);
  if (is_hidden(fd)) return bad_descriptor();
  return (ssize_t)syscall(SYS_pread64, fd, buf, n, off);
}

EXPORT ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  ready();
  if (file_of(fd) != NULL) return node_write(fd, buf, n);
  if (is_hidden(fd)) return bad_descriptor();
  return (ssize_t)syscall(SYS_pwrite64, fd, buf, n, off);
}

EXPORT ssize_t pread64(int fd, void *buf, size_t n, off_t off) { return pread(fd, buf, n, off); }
EXPORT ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

/* The kernel's loop for a device without vector operations: one read or
 * write per segment, ending at a short one, or at an error once some bytes
 * have moved. */
static ssize_t node_vector(int fd, const struct iovec *iov, int count, int writing) {
  if (count < 0 || count > IOV_MAX) {
    errno = EINVAL;
    return -1;
  }
  ssize_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (iov[i].iov_len == 0) continue;
    ssize_t r = writing ? node_write(fd, iov[i].iov_base, iov[i].iov_len) : node_read(fd, iov[i].iov_base, iov[i].iov_len);
    if (r < 0) return total > 0 ? total : -1;
    total += r;
    if ((size_t)r < iov[i].iov_len) break;
  }
  return total;
}

#define VECTOR_CALL(name, writing, sysno, ...)                                 \
  ready();                                                                     \
  if (file_of(fd) != NULL) return node_vector(fd, iov, count, writing);       \
  if (is_hidden(fd)) return bad_descriptor();                                  \
  return (ssize_t)syscall(sysno, fd, iov, count, ##__VA_ARGS__)

EXPORT ssize_t readv(int fd, const struct iovec *iov, int count) { VECTOR_CALL(readv, 0, SYS_readv); }
EXPORT ssize_t writev(int fd, const struct iovec *iov, int count) { VECTOR_CALL(writev, 1, SYS_writev); }
/* The position travels as two halves, as the kernel takes it. */
EXPORT ssize_t preadv(int fd, const struct iovec *iov, int count, off_t off) {
  VECTOR_CALL(preadv, 0, SYS_preadv, (unsigned long)off, 0ul);
}
EXPORT ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t off) {
  VECTOR_CALL(pwritev, 1, SYS_pwritev, (unsigned long)off, 0ul);
}
EXPORT ssize_t preadv64(int fd, const struct iovec *iov, int count, off_t off) { return preadv(fd, iov, count, off); }
EXPORT ssize_t pwritev64(int fd, const struct iovec *iov, int count, off_t off) { return pwritev(fd, iov, count, off); }
EXPORT ssize_t preadv2(int fd, const struct iovec *iov, int count, off_t off, int flags) {
  VECTOR_CALL(preadv2, 0, SYS_preadv2, (unsigned long)off, 0ul, flags);
}
EXPORT ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t off, int flags) {
  VECTOR_CALL(pwritev2, 1, SYS_pwritev2, (unsigned long)off, 0ul, flags);
}
EXPORT ssize_t preadv64v2(int fd, const struct iovec *iov, int count, off_t off, int flags) {
  return preadv2(fd, iov, count, off, flags);
}
EXPORT ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off_t off, int flags) {
  return pwritev2(fd, iov, count, off, flags);
}

/* The int a command's argument points to, asked of the kernel as
 * readable() does: 0 where the program could not read it. */
static int user_int(const void *arg, int *out) {
  struct iovec local = {out, sizeof *out};
  struct iovec remote = {(void *)arg, sizeof *out};
  if (arg == NULL) return 0;
  int saved = errno;
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  errno = saved;
  if (got == (ssize_t)sizeof *out) return 1;
  if (got >= 0 || errno == EFAULT) return 0;
  memcpy(out, arg, sizeof *out);  /* the kernel will not say: taken as it is */
  return 1;
}

/* A command of type 'T' on the node gets what a Linux kernel answers for a
 * character device that is no terminal, before any device sees it: the
 * file's own commands act on the descriptor and its status flags as for
 * every file (FIOASYNC needs a device that signals, which this one is not,
 * so only a request that changes nothing passes); every other one
 * (TCGETS, TIOCGWINSZ, FIONREAD, ...) is ENOTTY, so isatty() and stty see
 * no terminal either way. */
static int terminal_command(int fd, struct nfile *f, unsigned long request, void *arg) {
  int on;
  switch (request) {
    case FIOCLEX:
    case FIONCLEX:
      return sys_fcntl(fd, F_SETFD, request == FIOCLEX ? FD_CLOEXEC : 0);
    case FIONBIO:
    case FIOASYNC: {
      if (!user_int(arg, &on)) {
        errno = EFAULT;
        return -1;
      }
      int ret = 0;
      lock();
      if (request == FIONBIO) {
        f->status = on ? f->status | O_NONBLOCK : f->status & ~O_NONBLOCK;
      } else if ((on != 0) != ((f->status & O_ASYNC) != 0)) {
        ret = -1;
      }
      unlock();
      if (ret < 0) errno = ENOTTY;
      return ret;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  ready();
  struct nfile *f = file_of(fd);
  if (f != NULL && _IOC_TYPE(request) == 'T') return terminal_command(fd, f, request, arg);
  if (f != NULL) {
    int t = route(fd);
    return t < 0 ? -1 : next.ioctl(t, request, arg);
  }
  if (is_hidden(fd)) return bad_descriptor();
  return next.ioctl(fd, request, arg);
}

/* ---- copies and closes ---- */

/* A copy of descriptor `from` landed on `to` (dup, dup2, dup3, F_DUPFD). */
static void note_copy(int from, int to) {
  if (to < 0 || to >= MAX_FDS) return;
  struct nfile *f = file_of(from);
  if (f != NULL) set_fd(to, f);
}

/* Whatever descriptor `to` was goes before a dup2/dup3 puts a copy there. */
static void clear_target(int to) {
  if (to < 0 || to >= MAX_FDS || __atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0) return;
  struct nfile *f = file_of(to);
  if (f != NULL) {
    /* Kept open until the dup replaces it, as the kernel does: only the
     * bookkeeping goes. A transport on that number is handed over first. */
    __atomic_store_n(&fd_file[to], 0, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&active, 1, __ATOMIC_SEQ_CST);
    --f->nfds;
    if (f->transport == to || f->nfds == 0) drop_transport(f);
    if (f->nfds == 0) f->used = 0;
  } else if (is_hidden(to)) {
    for (int i = 0; i < MAX_FILES; ++i) {
      if (files[i].used && files[i].transport == to) drop_transport(&files[i]);
    }
  }
}

static int dup_to(int from, int to, int flags, int is_dup2) {
  ready();
  if (is_hidden(from)) return bad_descriptor();
  if (__atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0) {
    return is_dup2 ? (int)syscall(SYS_dup2, from, to) : sys_dup3(from, to, flags);
  }
  lock();
  int ret;
  if (from == to) {
    ret = is_dup2 ? (int)syscall(SYS_dup2, from, to) : sys_dup3(from, to, flags);
  } else if (sys_fcntl(from, F_GETFD, 0) < 0) {
    ret = -1;  /* EBADF from the kernel; `to` stays as it is */
  } else {
    clear_target(to);
    ret = is_dup2 ? (int)syscall(SYS_dup2, from, to) : sys_dup3(from, to, flags);
    if (ret >= 0) note_copy(from, ret);
  }
  unlock();
  return ret;
}

EXPORT int dup(int fd) {
  ready();
  if (is_hidden(fd)) return bad_descriptor();
  if (file_of(fd) == NULL) return (int)syscall(SYS_dup, fd);
  lock();
  int ret = (int)syscall(SYS_dup, fd);
  if (ret >= 0) note_copy(fd, ret);
  unlock();
  return ret;
}

EXPORT int dup2(int from, int to) { return dup_to(from, to, 0, 1); }
EXPORT int dup3(int from, int to, int flags) { return dup_to(from, to, flags, 0); }

static int fcntl_any(int fd, int cmd, void *arg) {
  ready();
  if (is_hidden(fd)) return bad_descriptor();
  struct nfile *f = file_of(fd);
  if (f == NULL) return (int)syscall(SYS_fcntl, fd, cmd, arg);
  switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      lock();
      int ret = sys_fcntl(fd, cmd, (long)(intptr_t)arg);
      if (ret >= 0) note_copy(fd, ret);
      unlock();
      return ret;
    }
    case F_GETFL:
      return f->status;
    case F_SETFL: {
      const int settable = O_APPEND | O_ASYNC | O_DIRECT | O_NOATIME | O_NONBLOCK;
      f->status = (f->status & ~settable) | ((int)(intptr_t)arg & settable);
      return 0;
    }
    default:
      return (int)syscall(SYS_fcntl, fd, cmd, arg);
  }
}

EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl_any(fd, cmd, arg);
}

EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return fcntl_any(fd, cmd, arg);
}

EXPORT int close(int fd) {
  ready();
  if (__atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0) return next.close(fd);
  if (is_hidden(fd)) return bad_descriptor();
  lock();
  struct nfile *f = file_of(fd);
  if (f == NULL) {
    unlock();
    return next.close(fd);
  }
  forget_fd(fd, f);
  unlock();
  return 0;
}

static void close_node_fds(unsigned first, unsigned last) {
  lock();
  for (unsigned fd = first; fd <= last && fd < MAX_FDS; ++fd) {
    struct nfile *f = file_of((int)fd);
    if (f != NULL) {
      forget_fd((int)fd, f);
    } else if (is_hidden((int)fd)) {
      for (int i = 0; i < MAX_FILES; ++i) {
        if (files[i].used && files[i].transport == (int)fd) drop_transport(&files[i]);
      }
    }
  }
  unlock();
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
  ready();
  /* With CLOSE_RANGE_CLOEXEC nothing is closed now. */
  if ((flags & 4) == 0 && first <= last && __atomic_load_n(&active, __ATOMIC_ACQUIRE) != 0) {
    close_node_fds(first, last);
  }
  return (int)syscall(SYS_close_range, first, last, flags);
}

EXPORT void closefrom(int lowfd) {
  ready();
  if (lowfd < 0) lowfd = 0;
  if (__atomic_load_n(&active, __ATOMIC_ACQUIRE) != 0) close_node_fds((unsigned)lowfd, ~0u);
  syscall(SYS_close_range, (unsigned)lowfd, ~0u, 0);
}

/* ---- what the program learns of the node ---- */

EXPORT int fstat(int fd, struct stat *st) {
  ready();
  if (file_of(fd) != NULL) {
    *st = node_stat;
    return 0;
  }
  if (is_hidden(fd)) return bad_descriptor();
  return (int)syscall(SYS_fstat, fd, st);
}

EXPORT int fstat64(int fd, struct stat64 *st) { return fstat(fd, (struct stat *)st); }

EXPORT int __fxstat(int ver, int fd, struct stat *st) {
  (void)ver;
  return fstat(fd, st);
}

EXPORT int __fxstat64(int ver, int fd, struct stat64 *st) {
  (void)ver;
  return fstat(fd, (struct stat *)st);
}

static int fstatat_any(int (*fn)(int, const char *, struct stat *, int), int dirfd, const char *path, struct stat *st, int flags) {
  ready();
  if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0') {
    if (file_of(dirfd) != NULL) {
      *st = node_stat;
      return 0;
    }
    if (is_hidden(dirfd)) return bad_descriptor();
  }
  return fn(dirfd, path, st, flags);
}

EXPORT int fstatat(int dirfd, const char *path, struct stat *st, int flags) {
  return fstatat_any(next.fstatat, dirfd, path, st, flags);
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags) {
  return fstatat_any(next.fstatat64, dirfd, path, (struct stat *)st, flags);
}

EXPORT int statx(int dirfd, const char *path, int flags, unsigned mask, struct statx *stx) {
  ready();
  if ((flags & AT_EMPTY_PATH) != 0 && path[0] == '\0') {
    if (file_of(dirfd) != NULL) return next.statx(AT_FDCWD, node_path, flags & ~AT_EMPTY_PATH, mask, stx);
    if (is_hidden(dirfd)) return bad_descriptor();
  }
  return next.statx(dirfd, path, flags, mask, stx);
}

/* ---- streams ----
 * The C library's streams write and read through its own internal calls,
 * which no preload library sees; a stream on the node is therefore one whose
 * callbacks go through here, with fileno() kept. */

#define MAX_STREAMS 64
static FILE *streams[MAX_STREAMS]; /* under mu */

static int is_stream(FILE *f) {
  if (f == NULL || __atomic_load_n(&active, __ATOMIC_ACQUIRE) == 0) return 0;
  lock();
  int yes = 0;
  for (int i = 0; i < MAX_STREAMS && !yes; ++i) yes = streams[i] == f;
  unlock();
  return yes;
}

static ssize_t stream_read(void *cookie, char *buf, size_t n) {
  int fd = (int)(intptr_t)cookie;
  if (n > DRVUART_RUN_MAX_TRANSFER) n = DRVUART_RUN_MAX_TRANSFER;
  return read(fd, buf, n);
}

/* A stream takes a short write for an error: the rest is sent until all has
 * gone (the device takes what its ring has room for). */
static ssize_t stream_write(void *cookie, const char *buf, size_t n) {
  int fd = (int)(intptr_t)cookie;
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < DRVUART_RUN_MAX_TRANSFER ? n - done : DRVUART_RUN_MAX_TRANSFER;
    ssize_t r = write(fd, buf + done, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) sched_yield();
    done += (size_t)r;
  }
  return (ssize_t)done;
}

static int stream_close(void *cookie) { return close((int)(intptr_t)cookie); }

static FILE *node_stream(int fd, const char *mode) {
  cookie_io_functions_t io = {stream_read, stream_write, NULL, stream_close};
  FILE *f = fopencookie((void *)(intptr_t)fd, mode, io);
  if (f == NULL) return NULL;
  f->_fileno = fd;
  lock();
  int stored = 0;
  for (int i = 0; i < MAX_STREAMS && !stored; ++i) {
    if (streams[i] == NULL) {
      streams[i] = f;
      stored = 1;
    }
  }
  unlock();
  return f;
}

static void bind_std_streams(void) {
  if (file_of(0) != NULL) {
    FILE *f = node_stream(0, "r");
    if (f != NULL) stdin = f;
  }
  if (file_of(1) != NULL) {
    FILE *f = node_stream(1, "w");
    if (f != NULL) stdout = f;
  }
  if (file_of(2) != NULL) {
    FILE *f = node_stream(2, "w");
    if (f != NULL) {
      setvbuf(f, NULL, _IONBF, 0);
      stderr = f;
    }
  }
}

static int mode_flags(const char *mode) {
  int flags = strchr(mode, '+') != NULL ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
  if (strchr(mode, 'e') != NULL) flags |= O_CLOEXEC;
  return flags;
}

static FILE *fopen_node(const char *mode) {
  int fd = open_node(mode_flags(mode));
  if (fd < 0) return NULL;
  FILE *f = node_stream(fd, mode);
  if (f == NULL) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

EXPORT FILE *fopen(const char *path, const char *mode) {
  ready();
  if (names_node(path)) return fopen_node(mode);
  return next.fopen(path, mode);
}

EXPORT FILE *fopen64(const char *path, const char *mode) {
  ready();
  if (names_node(path)) return fopen_node(mode);
  return next.fopen64(path, mode);
}

EXPORT FILE *fdopen(int fd, const char *mode) {
  ready();
  if (file_of(fd) != NULL) return node_stream(fd, mode);
  return next.fdopen(fd, mode);
}

EXPORT size_t fread(void *buf, size_t size, size_t n, FILE *f) {
  ready();
  if (is_stream(f)) return next.libc_fread(buf, size, n, f);
  return next.fread(buf, size, n, f);
}

EXPORT size_t fwrite(const void *buf, size_t size, size_t n, FILE *f) {
  ready();
  if (is_stream(f)) return next.libc_fwrite(buf, size, n, f);
  return next.fwrite(buf, size, n, f);
}

EXPORT int fclose(FILE *f) {
  ready();
  if (is_stream(f)) {
    lock();
    for (int i = 0; i < MAX_STREAMS; ++i) {
      if (streams[i] == f) streams[i] = NULL;
    }
    unlock();
    if (next.libc_fclose != NULL) return next.libc_fclose(f);
  }
  return next.fclose(f);
}
