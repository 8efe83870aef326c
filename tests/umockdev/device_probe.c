/* A program run under `drvuart-board run --` by the tests: small steps on
 * "/dev/drvuart" that the examples do not take, one result line each.
 *
 *   device_probe claim PORT            select PORT, print the result, hold it until stdin ends
 *   device_probe hold-read PORT MODE MS [N]  select PORT, mode, time-out; print "reading PID", read N
 *                                           bytes (default 1024)
 *   device_probe slow-write PORT N     select PORT at 1200 bit/s, mode 0; print "writing PID", write N
 *                                      bytes, then stay (at most a minute) until killed
 *   device_probe params PORT S L P B   command 64 with {S, L, P, B}, then 128; print both
 *   device_probe bad-pointers          the calls with bad user pointers, one line per case
 *   device_probe sizes                 reads and writes of sizes the device refuses, one line per case
 *   device_probe opens                 opens the node until an open fails; closes one, opens again
 *   device_probe setup FD PORT MODE MS on an inherited descriptor FD of the node: select PORT, MODE,
 *                                      time-out MS (errors on stderr, exit status 1)
 *   device_probe copies                uart2 through copies of one descriptor: each writes a piece
 *   device_probe fork                  uart2 selected, then a child writes through the inherited descriptor
 *   device_probe release               the port stays taken while a copy lives (in a child too), and
 *                                      is free once the last copy is closed or its holder killed
 *   device_probe kinds                 what poll, select, epoll, fstat and raw system calls say of the node
 *   device_probe child-killed-mid-read a child killed in a polled read of the shared file: only its
 *                                      call ends; the parent's next read waits out its time-out
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "drv_uart.h"

static int open_device(void) {
  int fd = open("/dev/drvuart", O_RDWR);
  if (fd < 0) {
    printf("open failed errno %d\n", errno);
    fflush(stdout);
    exit(1);
  }
  return fd;
}

static void result(const char *name, long ret) {
  if (ret < 0) {
    printf("%s ret %ld errno %d\n", name, ret, errno);
  } else {
    printf("%s ret %ld\n", name, ret);
  }
  fflush(stdout);
}

static int claim(unsigned port) {
  int fd = open_device();
  errno = 0;
  result("claim", ioctl(fd, 1, (unsigned long)port));
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  close(fd);
  return 0;
}

static int hold_read(unsigned port, unsigned mode, unsigned long ms, size_t count) {
  int fd = open_device();
  if (ioctl(fd, 1, (unsigned long)port) != 0 || ioctl(fd, 2, (unsigned long)mode) != 0 ||
      ioctl(fd, 136, ms) != 0) {
    printf("setup failed errno %d\n", errno);
    return 1;
  }
  printf("reading %ld\n", (long)getpid());
  fflush(stdout);
  unsigned char buf[1024];
  errno = 0;
  ssize_t n = read(fd, buf, count < sizeof buf ? count : sizeof buf);
  if (n > 0) {
    printf("read ret %ld first %02x\n", (long)n, buf[0]);
    fflush(stdout);
  } else {
    result("read", (long)n);
  }
  close(fd);
  return 0;
}

/* A polled write at 1200 bit/s: N bytes keep the request in the board for
 * N / 120 seconds, and the first one on the wire shows that it has begun. */
static int slow_write(unsigned port, size_t n) {
  int fd = open_device();
  if (ioctl(fd, 1, (unsigned long)port) != 0 || ioctl(fd, 2, 0UL) != 0 || ioctl(fd, 4, (unsigned long)RS_232_SPEED_1200) != 0) {
    printf("setup failed errno %d\n", errno);
    return 1;
  }
  unsigned char buf[1024];
  if (n > sizeof buf) n = sizeof buf;
  memset(buf, 'w', n);
  printf("writing %ld\n", (long)getpid());
  fflush(stdout);
  errno = 0;
  result("write", (long)write(fd, buf, n));
  /* Still there to be killed should the test come late; bounded. */
  sleep(60);
  close(fd);
  return 0;
}

/* The 16-byte setup record both ways: four 32-bit codes in this program's
 * layout, the same as the device's. */
static int params(unsigned port, char **codes) {
  int fd = open_device();
  if (ioctl(fd, 1, (unsigned long)port) != 0) return 1;
  RS_232_SETUP_INFO_T in;
  in.e_speed = (RS_232_SPEED_T)strtoul(codes[0], NULL, 0);
  in.e_data_len = (RS_232_DATA_LEN_T)strtoul(codes[1], NULL, 0);
  in.e_parity = (RS_232_PARITY_T)strtoul(codes[2], NULL, 0);
  in.e_stop_bit = (RS_232_STOP_BIT_T)strtoul(codes[3], NULL, 0);
  errno = 0;
  result("ioctl64", ioctl(fd, 64, &in));
  RS_232_SETUP_INFO_T out;
  memset(&out, 0xff, sizeof out);
  errno = 0;
  int ret = ioctl(fd, 128, &out);
  printf("ioctl128 ret %d setup %u %u %u %u\n", ret, (unsigned)out.e_speed, (unsigned)out.e_data_len,
         (unsigned)out.e_parity, (unsigned)out.e_stop_bit);
  close(fd);
  return 0;
}

/* Pages of each kind: unmapped (mapped, then unmapped again), read-only, and a
 * good one holding text for command 16. */
static int bad_pointers(void) {
  long page = sysconf(_SC_PAGESIZE);
  unsigned char *unmapped = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *readonly = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *noaccess = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  /* A good page followed by a hole: a buffer that runs off its mapping. */
  unsigned char *edge = mmap(NULL, 2 * (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (unmapped == MAP_FAILED || readonly == MAP_FAILED || noaccess == MAP_FAILED || edge == MAP_FAILED) return 1;
  munmap(unmapped, (size_t)page);
  munmap(edge + page, (size_t)page);
  unsigned char *straddle = edge + page - 2;

  int fd = open_device();
  /* Port 1, ring mode: a read returns at once. */
  if (ioctl(fd, 1, 1UL) != 0) return 1;

  /* Kept from the compiler, which would warn about a NULL buffer. */
  void *volatile nothing = NULL;
  RS_232_MULTI_DATA_INFO_T null_data = {4, NULL};
  RS_232_MULTI_DATA_INFO_T unmapped_data = {4, unmapped};
  RS_232_MULTI_DATA_INFO_T oversize = {1025, unmapped};  /* refused by size before the bytes are looked at */

  errno = 0; result("ioctl128-null", ioctl(fd, 128, NULL));
  errno = 0; result("ioctl128-unmapped", ioctl(fd, 128, unmapped));
  errno = 0; result("ioctl128-readonly", ioctl(fd, 128, readonly));
  errno = 0; result("ioctl128-straddle", ioctl(fd, 128, readonly + page - 8));
  errno = 0; result("ioctl64-null", ioctl(fd, 64, NULL));
  errno = 0; result("ioctl64-unmapped", ioctl(fd, 64, unmapped));
  errno = 0; result("ioctl16-null", ioctl(fd, 16, NULL));
  errno = 0; result("ioctl16-unmapped", ioctl(fd, 16, unmapped));
  errno = 0; result("ioctl16-null-data", ioctl(fd, 16, &null_data));
  errno = 0; result("ioctl16-unmapped-data", ioctl(fd, 16, &unmapped_data));
  errno = 0; result("ioctl16-oversize", ioctl(fd, 16, &oversize));
  errno = 0; result("read-null", read(fd, nothing, 4));
  errno = 0; result("read-unmapped", read(fd, unmapped, 4));
  errno = 0; result("read-noaccess", read(fd, noaccess, 4));
  errno = 0; result("read-straddle", read(fd, straddle, 4));
  errno = 0; result("read-readonly", read(fd, readonly, 4));
  errno = 0; result("write-null", write(fd, nothing, 4));
  errno = 0; result("write-unmapped", write(fd, unmapped, 4));
  errno = 0; result("write-noaccess", write(fd, noaccess, 4));
  errno = 0; result("write-straddle", write(fd, straddle, 4));

  /* And the device still answers. */
  RS_232_SETUP_INFO_T setup;
  errno = 0; result("ioctl128-good", ioctl(fd, 128, &setup));
  close(fd);
  return 0;
}

/* Sizes the device refuses before it looks at the buffer (which is small:
 * nothing may be copied for them), then one it takes, on port 1's ring. */
static int sizes(void) {
  static const struct {
    const char *name;
    size_t n;
  } cases[] = {
      {"0", 0},
      {"1025", 1025},
      {"2^31", (size_t)1 << 31},
      {"2^32+1", ((size_t)1 << 32) + 1},
      {"max", (size_t)-1},
  };
  unsigned char buf[64];
  char name[64];
  int fd = open_device();
  if (ioctl(fd, 1, 1UL) != 0) return 1;
  memset(buf, 'z', sizeof buf);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    snprintf(name, sizeof name, "read-%s", cases[i].name);
    errno = 0; result(name, read(fd, buf, cases[i].n));
    snprintf(name, sizeof name, "write-%s", cases[i].name);
    errno = 0; result(name, write(fd, buf, cases[i].n));
  }
  /* Nothing arrived: the ring read returns 0; the write queues its byte. */
  errno = 0; result("read-1", read(fd, buf, 1));
  errno = 0; result("write-1", write(fd, buf, 1));
  close(fd);
  return 0;
}

/* The first through fopen, the rest through open, until one fails. */
static int opens(void) {
  int fds[256];
  int n = 0;
  FILE *first = fopen("/dev/drvuart", "r+");
  if (first == NULL) {
    printf("fopen failed errno %d\n", errno);
    return 1;
  }
  errno = 0;
  while (n < 256 && (fds[n] = open("/dev/drvuart", O_RDWR)) >= 0) ++n;
  printf("opened %d more, then errno %d\n", n, n < 256 ? errno : 0);
  /* A slot comes free with a close, and with an fclose. */
  if (n > 0) close(fds[--n]);
  int again = open("/dev/drvuart", O_RDWR);
  printf("after a close: %s\n", again >= 0 ? "open ok" : "open failed");
  if (again >= 0) fds[n++] = again;
  fclose(first);
  FILE *f = fopen("/dev/drvuart", "r+");
  printf("after an fclose: %s\n", f != NULL ? "fopen ok" : "fopen failed");
  errno = 0;
  result("ioctl1", f != NULL ? ioctl(fileno(f), 1, 1UL) : -1);
  if (f != NULL) fclose(f);
  while (n > 0) close(fds[--n]);
  return 0;
}

static int setup(int fd, unsigned port, unsigned mode, unsigned long ms) {
  if (ioctl(fd, 1, (unsigned long)port) != 0 || ioctl(fd, 2, (unsigned long)mode) != 0 || ioctl(fd, 136, ms) != 0) {
    fprintf(stderr, "device_probe: setup of descriptor %d: %s\n", fd, strerror(errno));
    return 1;
  }
  return 0;
}

static void put(const char *name, int fd, const char *text) {
  errno = 0;
  result(name, write(fd, text, strlen(text)));
}

/* Every kind of copy of one descriptor, each writing its piece to uart2,
 * which only the original selected; the vector calls take several pieces. */
static int copies(void) {
  int fd = open_device();
  errno = 0;
  result("select", ioctl(fd, 1, 2UL));
  put("original", fd, "a");
  int d = dup(fd);
  put("dup", d, "b");
  put("dup2", dup2(fd, 10), "c");
  put("dup3", dup3(fd, 11, O_CLOEXEC), "d");
  put("F_DUPFD", fcntl(fd, F_DUPFD, 20), "e");
  put("F_DUPFD_CLOEXEC", fcntl(fd, F_DUPFD_CLOEXEC, 20), "f");
  struct iovec pieces[] = {{"g", 1}, {"", 0}, {"hh", 2}, {"i", 1}};
  errno = 0;
  result("writev", writev(d, pieces, 4));
  /* The device's own limit holds per segment: the first goes, the second
   * is refused, and the call returns what went. */
  static char big[1025];
  memset(big, 'x', sizeof big);
  struct iovec over[] = {{"j", 1}, {big, sizeof big}};
  errno = 0;
  result("writev-over", writev(11, over, 2));
  errno = 0;
  result("pwrite", pwrite(20, "k", 1, 12345));
  /* Copies are the same open file: closing the original leaves it open
   * and the port selected. */
  errno = 0;
  result("close-original", close(fd));
  put("after-close", d, "l");
  /* A copy's read: the ring has nothing, so 0; the vector form the same. */
  char buf[8];
  struct iovec in[] = {{buf, 4}, {buf + 4, 4}};
  errno = 0;
  result("readv", readv(d, in, 2));
  /* dup2 over a copy replaces it; the file lives on in the others. */
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 10);
  put("dup2-over", 10, "lost");
  put("still", 20, "m");
  return 0;
}

/* A child writes through the descriptor it inherited, from memory only the
 * child has (its pointers are its own), then the parent. */
static int forked(void) {
  int fd = open_device();
  errno = 0;
  result("select", ioctl(fd, 1, 2UL));
  pid_t pid = fork();
  if (pid == 0) {
    char *own = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (own == MAP_FAILED) _exit(2);
    /* The ring has nothing yet: 0, not EFAULT (the buffer is the child's). */
    ssize_t got = read(fd, own, 4);
    memcpy(own, "child ", 6);
    ssize_t n = write(fd, own, 6);
    _exit(got == 0 && n == 6 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  put("parent", fd, "parent");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

/* uart2 is taken by the file as long as any copy of its descriptor lives,
 * here or in a child; a new open's claim says so (-1, errno 2). */
static int claim_port2(const char *name) {
  int other = open_device();
  errno = 0;
  result(name, ioctl(other, 1, 2UL));
  close(other);
  return 0;
}

static int release(void) {
  int fd = open_device();
  errno = 0;
  result("select", ioctl(fd, 1, 2UL));
  int copy = dup(fd);
  close(fd);
  claim_port2("claim-while-copy");
  close(copy);
  claim_port2("claim-after-last-close");
  fd = open_device();
  errno = 0;
  result("select-again", ioctl(fd, 1, 2UL));
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause(); /* holds the file until killed */
  }
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) return 1;
  close(fd);
  claim_port2("claim-while-child-holds");
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  claim_port2("claim-after-child-killed");
  return 0;
}

/* A character device without a poll operation: always readable and
 * writable for poll and select, refused by epoll; a system call that
 * bypasses the C library fails with an errno. */
static int kinds(void) {
  int fd = open_device();
  struct pollfd p = {fd, POLLIN | POLLOUT, 0};
  int n = poll(&p, 1, 0);
  printf("poll ret %d in %d out %d\n", n, (p.revents & POLLIN) != 0, (p.revents & POLLOUT) != 0);
  fd_set r, w;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_SET(fd, &r);
  FD_SET(fd, &w);
  struct timeval now = {0, 0};
  n = select(fd + 1, &r, &w, NULL, &now);
  printf("select ret %d in %d out %d\n", n, FD_ISSET(fd, &r) != 0, FD_ISSET(fd, &w) != 0);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {EPOLLIN, {0}};
  errno = 0;
  result("epoll_ctl", epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev));
  struct stat st;
  int copy = dup(fd);
  for (int i = 0; i < 2; ++i) {
    int which = i == 0 ? fd : copy;
    if (fstat(which, &st) == 0 && S_ISCHR(st.st_mode)) {
      printf("fstat %s chr %u:%u\n", i == 0 ? "original" : "copy", major(st.st_rdev), minor(st.st_rdev));
    } else {
      printf("fstat %s not chr\n", i == 0 ? "original" : "copy");
    }
  }
  char buf[4] = "raw";
  errno = 0;
  result("raw-write", syscall(SYS_write, copy, buf, 3));
  errno = 0;
  result("raw-read", syscall(SYS_read, copy, buf, 3));
  return 0;
}

/* Whether process pid is in a call that waits for the board (umockdev's
 * library waits for the answer in recvfrom). */
static int waits_for_board(pid_t pid) {
  char path[64], text[64] = {0};
  snprintf(path, sizeof path, "/proc/%ld/syscall", (long)pid);
  FILE *f = fopen(path, "r");
  if (f == NULL) return 0;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  return n > 3 && strncmp(text, "45 ", 3) == 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static int child_killed_mid_read(void) {
  int fd = open_device();
  if (setup(fd, 2, 0, 4294967295ul) != 0) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    _exit(read(fd, &c, 1) >= 0 ? 0 : 1);
  }
  double until = now_ms() + 60000.0;
  while (!waits_for_board(pid) && now_ms() < until) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
  errno = 0;
  result("timeout", ioctl(fd, 136, 300UL));
  char c;
  double start = now_ms();
  errno = 0;
  ssize_t n = read(fd, &c, 1);
  printf("read ret %ld waited %s\n", (long)n, now_ms() - start >= 250.0 ? "its time-out" : "less");
  put("write", fd, "after");
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "claim") == 0) return claim((unsigned)atoi(argv[2]));
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "hold-read") == 0) {
    return hold_read((unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]), strtoul(argv[4], NULL, 0),
                     argc == 6 ? (size_t)atoi(argv[5]) : 1024);
  }
  if (argc == 4 && strcmp(argv[1], "slow-write") == 0) return slow_write((unsigned)atoi(argv[2]), (size_t)atoi(argv[3]));
  if (argc == 7 && strcmp(argv[1], "params") == 0) return params((unsigned)atoi(argv[2]), argv + 3);
  if (argc == 2 && strcmp(argv[1], "bad-pointers") == 0) return bad_pointers();
  if (argc == 2 && strcmp(argv[1], "sizes") == 0) return sizes();
  if (argc == 2 && strcmp(argv[1], "opens") == 0) return opens();
  if (argc == 6 && strcmp(argv[1], "setup") == 0) {
    return setup(atoi(argv[2]), (unsigned)atoi(argv[3]), (unsigned)atoi(argv[4]), strtoul(argv[5], NULL, 0));
  }
  if (argc == 2 && strcmp(argv[1], "copies") == 0) return copies();
  if (argc == 2 && strcmp(argv[1], "fork") == 0) return forked();
  if (argc == 2 && strcmp(argv[1], "release") == 0) return release();
  if (argc == 2 && strcmp(argv[1], "kinds") == 0) return kinds();
  if (argc == 2 && strcmp(argv[1], "child-killed-mid-read") == 0) return child_killed_mid_read();
  fprintf(stderr, "usage: device_probe claim PORT | hold-read PORT MODE MS [N] | slow-write PORT N | params PORT S L P B | bad-pointers | sizes | opens | setup FD PORT MODE MS | copies | fork | release | kinds | child-killed-mid-read\n");
  return 2;
}
