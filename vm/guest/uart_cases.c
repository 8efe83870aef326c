/* uart_cases: the device cases of "/dev/drvuart", as plain C, one line per
 * case ("ok NAME" or "FAIL NAME: expected ..., got ..."); the exit status is
 * 0 only when every case passed, 1 otherwise, 2 on a usage error.
 *
 *   uart_cases
 *
 * Wires: uart1 on a loop wire (what it sends comes back to it) for the data
 * cases; uart0 quiet (nothing arriving on it: null, a file, an idle PTY) for
 * the polled time-out cases. uart2 is not used. No other program may have the
 * device open.
 *
 * The same program runs against a real kernel's device node and against the
 * board's node under umockdev. One thing differs between them and is tested
 * as such: a real Linux kernel answers command 2 itself for every file (it is
 * FIGETBSZ there, which stores the block size through the argument) before a
 * driver sees it, so this program sets modes with command 3 everywhere and
 * checks command 2 for what the kernel in front of it does with it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "drv_uart.h"

/* The device's control commands: plain numbers, not _IOW()-style codes. */
#define CMD_SET_PORT 1
#define CMD_SET_MODE 2
#define CMD_SET_MODE_EX 3
#define CMD_SET_BAUDRATE 4
#define CMD_SET_PIN 5
#define CMD_SET_TX 8
#define CMD_WRITE_MULTI_DATA 16
#define CMD_PURGE 32
#define CMD_SET_PARAMETER 64
#define CMD_GET_PARAMETER 128
#define CMD_SET_TIMEOUT 136

#define DEVICE "/dev/drvuart"
#define TRANSFER_MAX 1024
/* How long a data case waits for its bytes to come back before it fails. */
#define DATA_DEADLINE_MS 10000

static int failures;
static int cases;

/* ------------------------------------------------------------ reporting */

static void pass(const char *name) {
  printf("ok %s\n", name);
  fflush(stdout);
  cases++;
}

static void fail(const char *name, const char *expected, const char *got) {
  printf("FAIL %s: expected %s, got %s\n", name, expected, got);
  fflush(stdout);
  failures++;
  cases++;
}

/* A call's result as the program sees it: "R" or "-1 errno E". */
static void describe(char *out, size_t n, long ret, int err) {
  if (ret < 0) {
    snprintf(out, n, "%ld errno %d", ret, err);
  } else {
    snprintf(out, n, "%ld", ret);
  }
}

/* Checks a result against the expected one; the errno counts only for a
 * negative result. Returns 1 when it matched. */
static int expect_ret(const char *name, long ret, int err, long want, int want_errno) {
  char got[64], exp[64];
  describe(got, sizeof got, ret, err);
  describe(exp, sizeof exp, want, want_errno);
  if (ret == want && (want >= 0 || err == want_errno)) {
    pass(name);
    return 1;
  }
  fail(name, exp, got);
  return 0;
}

#define CALL(expr) (errno = 0, (long)(expr))

/* The last call's result and errno, taken in that order. */
static long call_ret;
static int call_err;
#define EXPECT(name, expr, want, want_errno) \
  (errno = 0, call_ret = (long)(expr), call_err = errno, expect_ret(name, call_ret, call_err, want, want_errno))

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, NULL);
}

/* ------------------------------------------------------------ helpers */

static int open_device(void) {
  int fd = open(DEVICE, O_RDWR);
  if (fd < 0) {
    printf("FAIL open: expected a file of %s, got errno %d (%s)\n", DEVICE, errno, strerror(errno));
    fflush(stdout);
    exit(1);
  }
  return fd;
}

/* A ring-mode read until n bytes have come or the deadline passed; the
 * count taken, or the failing call's result. */
static long read_until(int fd, unsigned char *buf, size_t n, long deadline_ms) {
  size_t got = 0;
  long until = now_ms() + deadline_ms;
  while (got < n) {
    size_t want = n - got > TRANSFER_MAX ? TRANSFER_MAX : n - got;
    ssize_t r = read(fd, buf + got, want);
    if (r < 0) return (long)r;
    got += (size_t)r;
    if (r == 0) {
      if (now_ms() > until) break;
      pause_ms(2);
    }
  }
  return (long)got;
}

/* Writes all n bytes, again and again where the ring took fewer. */
static long write_all(int fd, const unsigned char *buf, size_t n, long deadline_ms) {
  size_t put = 0;
  long until = now_ms() + deadline_ms;
  while (put < n) {
    size_t want = n - put > TRANSFER_MAX ? TRANSFER_MAX : n - put;
    ssize_t r = write(fd, buf + put, want);
    if (r < 0) return (long)r;
    put += (size_t)r;
    if (r == 0) {
      if (now_ms() > until) break;
      pause_ms(2);
    }
  }
  return (long)put;
}

static void pattern(unsigned char *buf, size_t n, unsigned seed) {
  uint32_t x = seed * 2654435761u + 1u;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    buf[i] = (unsigned char)(x >> 24);
  }
}

/* Sends n pattern bytes through fd's port (a loop wire brings them back)
 * and reads them back in ring mode; one result line. */
static void loop_case(const char *name, int fd, size_t n, unsigned seed) {
  unsigned char out[4096], in[4096];
  char got[96], exp[96];
  if (n > sizeof out) n = sizeof out;
  pattern(out, n, seed);
  memset(in, 0, sizeof in);
  long w = CALL(write_all(fd, out, n, DATA_DEADLINE_MS));
  if (w != (long)n) {
    describe(got, sizeof got, w, errno);
    snprintf(exp, sizeof exp, "write of %zu", n);
    fail(name, exp, got);
    return;
  }
  /* Modes 0 and 2 send by polling; the bytes come back through the
   * receive ring, which a ring-mode read takes. */
  ioctl(fd, CMD_SET_MODE_EX, 1UL);
  long r = CALL(read_until(fd, in, n, DATA_DEADLINE_MS));
  if (r != (long)n) {
    describe(got, sizeof got, r, errno);
    snprintf(exp, sizeof exp, "%zu bytes back", n);
    fail(name, exp, got);
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (in[i] != out[i]) {
      snprintf(exp, sizeof exp, "byte %zu = %02x", i, out[i]);
      snprintf(got, sizeof got, "%02x", in[i]);
      fail(name, exp, got);
      return;
    }
  }
  /* Nothing beyond what was sent. */
  unsigned char extra[16];
  long more = read(fd, extra, sizeof extra);
  if (more != 0) {
    describe(got, sizeof got, more, errno);
    fail(name, "nothing after the bytes sent", got);
    return;
  }
  pass(name);
}

/* ------------------------------------------------------------ the cases */

/* Selection: the codes of a port that does not exist, of a port another
 * file holds, of the same port again; moving and releasing. */
static void selection_cases(void) {
  int a = open_device();
  int b = open_device();
  int c = open_device();
  EXPECT("select-port-3", ioctl(a, CMD_SET_PORT, 3UL), -1, EPERM);
  EXPECT("select-port-255", ioctl(a, CMD_SET_PORT, 0x1ffUL), -1, EPERM);
  EXPECT("select-port-257-is-1", ioctl(a, CMD_SET_PORT, 257UL), 0, 0);
  EXPECT("select-same-port-again", ioctl(a, CMD_SET_PORT, 1UL), -1, ENOENT);
  EXPECT("select-port-held-by-another", ioctl(b, CMD_SET_PORT, 1UL), -1, ENOENT);
  EXPECT("select-free-port-2", ioctl(b, CMD_SET_PORT, 2UL), 0, 0);
  EXPECT("select-port-2-held", ioctl(c, CMD_SET_PORT, 2UL), -1, ENOENT);
  /* a moves to port 0: port 1 is free again. */
  EXPECT("move-to-port-0", ioctl(a, CMD_SET_PORT, 0UL), 0, 0);
  EXPECT("select-port-1-after-move", ioctl(c, CMD_SET_PORT, 1UL), 0, 0);
  /* A closed file's port is free for the next selection. */
  EXPECT("close-holder", close(b), 0, 0);
  int d = open_device();
  EXPECT("select-port-2-after-close", ioctl(d, CMD_SET_PORT, 2UL), 0, 0);
  close(a);
  close(c);
  close(d);
  /* Every port free once all are closed. */
  int e = open_device();
  int ok = ioctl(e, CMD_SET_PORT, 0UL) == 0 && ioctl(e, CMD_SET_PORT, 1UL) == 0 && ioctl(e, CMD_SET_PORT, 2UL) == 0;
  if (ok) {
    pass("all-ports-free-after-close");
  } else {
    fail("all-ports-free-after-close", "0 for ports 0, 1, 2", "a refusal");
  }
  close(e);
}

/* Commands that take any value and answer 0, on an attached file. */
static void command_cases(void) {
  static const struct {
    const char *name;
    unsigned cmd;
    unsigned long arg;
  } cases[] = {
      {"mode-ex-0", CMD_SET_MODE_EX, 0},
      {"mode-ex-3", CMD_SET_MODE_EX, 3},
      {"mode-ex-invalid-4", CMD_SET_MODE_EX, 4},
      {"mode-ex-invalid-large", CMD_SET_MODE_EX, 0x12345678UL},
      {"baudrate-9600", CMD_SET_BAUDRATE, RS_232_SPEED_9600},
      {"baudrate-high-bits", CMD_SET_BAUDRATE, 0x8000000aUL},
      {"pin-group", CMD_SET_PIN, UART1_GPIO5_GPIO4},
      {"pin-group-out-of-range", CMD_SET_PIN, 0xffffffffUL},
      {"tx", CMD_SET_TX, 0x1ffUL},
      {"purge", CMD_PURGE, 0},
      {"timeout", CMD_SET_TIMEOUT, 0x12345678UL},
      {"unknown-6", 6, 1},
      {"unknown-0x4004", 0x4004, 1},
      /* Beside the terminals' type 'T': still the driver's answer. */
      {"unknown-type-U", 0x5501, 0},
      {"unknown-type-S", 0x5301, 0},
  };
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0) {
    fail("commands", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    EXPECT(cases[i].name, ioctl(fd, cases[i].cmd, cases[i].arg), 0, 0);
  }
  close(fd);
}

/* The device is no terminal: isatty() says so, and the terminal commands
 * (type 'T') are refused as on any file that is not one, on a file with or
 * without a port. The file's own 'T' commands that the kernel answers for
 * every file (FIONBIO) still work. */
static void terminal_cases(void) {
  static const struct {
    const char *name;
    unsigned long cmd;
  } refused[] = {
      {"tcgets", TCGETS},         {"tcsets", TCSETS},         {"tcsetsw", TCSETSW},
      {"tiocgwinsz", TIOCGWINSZ}, {"tiocswinsz", TIOCSWINSZ}, {"tcflsh", TCFLSH},
      {"tiocmget", TIOCMGET},     {"fionread", FIONREAD},     {"tiocsctty", TIOCSCTTY},
  };
  for (int attached = 0; attached <= 1; attached++) {
    int fd = open_device();
    if (attached && ioctl(fd, CMD_SET_PORT, 1UL) != 0) {
      fail("terminal", "port 1 selected", "a refusal");
      close(fd);
      return;
    }
    const char *file = attached ? "port-1" : "no-port";
    char name[64];
    snprintf(name, sizeof name, "isatty-%s", file);
    EXPECT(name, isatty(fd) ? 1 : -1, -1, ENOTTY);
    struct termios t;
    snprintf(name, sizeof name, "tcgetattr-%s", file);
    EXPECT(name, tcgetattr(fd, &t), -1, ENOTTY);
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
      /* Room for any of their records, zeroed: TCSETS sets nothing. */
      unsigned char record[128] = {0};
      snprintf(name, sizeof name, "%s-%s", refused[i].name, file);
      EXPECT(name, ioctl(fd, refused[i].cmd, record), -1, ENOTTY);
    }
    int on = 1;
    snprintf(name, sizeof name, "fionbio-%s", file);
    if (EXPECT(name, ioctl(fd, FIONBIO, &on), 0, 0)) {
      snprintf(name, sizeof name, "fionbio-sets-nonblock-%s", file);
      EXPECT(name, fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK, 0);
    }
    close(fd);
  }
  /* The descriptor's close-on-exec both ways; FIOASYNC passes only when it
   * changes nothing, the device having no way to signal. */
  int fd = open_device();
  if (EXPECT("fioclex", ioctl(fd, FIOCLEX), 0, 0)) {
    EXPECT("fioclex-sets-cloexec", fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC, 0);
  }
  if (EXPECT("fionclex", ioctl(fd, FIONCLEX), 0, 0)) {
    EXPECT("fionclex-clears-cloexec", fcntl(fd, F_GETFD) & FD_CLOEXEC, 0, 0);
  }
  int off = 0, on = 1;
  EXPECT("fioasync-off-unchanged", ioctl(fd, FIOASYNC, &off), 0, 0);
  EXPECT("fioasync-on-refused", ioctl(fd, FIOASYNC, &on), -1, ENOTTY);
  close(fd);
}

/* Command 2 as the kernel in front of the program delivers it. */
static void mode_command_case(void) {
  int fd = open_device();
  int umockdev = getenv("UMOCKDEV_DIR") != NULL;
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0) {
    fail("mode-cmd2", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  if (umockdev) {
    /* The board's node hands every number to the driver. */
    EXPECT("mode-cmd2-reaches-driver", ioctl(fd, CMD_SET_MODE, 1UL), 0, 0);
  } else {
    /* Linux answers FIGETBSZ for any file: the block size through the
     * pointer, and a bad pointer is its EFAULT. The driver never sees it. */
    int block = 0;
    long r = CALL(ioctl(fd, CMD_SET_MODE, (unsigned long)(uintptr_t)&block));
    char got[64];
    snprintf(got, sizeof got, "ret %ld errno %d block %d", r, r < 0 ? errno : 0, block);
    if (r == 0 && block > 0) {
      pass("mode-cmd2-is-the-kernels-figetbsz");
    } else {
      fail("mode-cmd2-is-the-kernels-figetbsz", "ret 0 and a block size", got);
    }
    EXPECT("mode-cmd2-value-is-a-bad-pointer", ioctl(fd, CMD_SET_MODE, 1UL), -1, EFAULT);
  }
  close(fd);
}

/* Modes 0 to 3 each send through the loop wire and get it back. */
static void mode_cases(void) {
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_PURGE, 0UL) != 0) {
    fail("modes", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  ioctl(fd, CMD_SET_TIMEOUT, 2000UL);
  for (unsigned mode = 0; mode <= 3; mode++) {
    char name[32];
    snprintf(name, sizeof name, "loop-mode-%u", mode);
    ioctl(fd, CMD_SET_MODE_EX, (unsigned long)mode);
    loop_case(name, fd, 300, mode);
  }
  close(fd);
}

/* Speeds: each set with command 4 and read back with command 128; bytes
 * through the loop at the speeds up to 115200 (a loop wire carries any
 * speed the port has, so the bytes show that the port still works, and
 * above 115200 they would test how fast a loaded host's VM answers an
 * interrupt rather than the device); then command 64's record read back. */
static void speed_cases(void) {
  static const struct {
    RS_232_SPEED_T code;
    size_t bytes;
  } speeds[] = {
      {RS_232_SPEED_1200, 24},   {RS_232_SPEED_9600, 100},  {RS_232_SPEED_57600, 500},
      {RS_232_SPEED_115200, 1024}, {RS_232_SPEED_230400, 0}, {RS_232_SPEED_460800, 0},
      {RS_232_SPEED_921600, 0},
  };
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, 1UL) != 0) {
    fail("speeds", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  for (size_t i = 0; i < sizeof speeds / sizeof speeds[0]; i++) {
    char name[48], got[64], exp[64];
    unsigned code = (unsigned)speeds[i].code;
    snprintf(name, sizeof name, "speed-%u-set", code);
    EXPECT(name, ioctl(fd, CMD_SET_BAUDRATE, (unsigned long)code), 0, 0);
    RS_232_SETUP_INFO_T setup;
    memset(&setup, 0xff, sizeof setup);
    long r = CALL(ioctl(fd, CMD_GET_PARAMETER, &setup));
    snprintf(name, sizeof name, "speed-%u-read-back", code);
    snprintf(got, sizeof got, "ret %ld speed %u", r, (unsigned)setup.e_speed);
    snprintf(exp, sizeof exp, "ret 0 speed %u", code);
    if (r == 0 && (unsigned)setup.e_speed == code) {
      pass(name);
    } else {
      fail(name, exp, got);
    }
    if (speeds[i].bytes > 0) {
      snprintf(name, sizeof name, "speed-%u-loop", code);
      loop_case(name, fd, speeds[i].bytes, 100 + code);
    }
  }

  RS_232_SETUP_INFO_T in = {RS_232_SPEED_57600, RS_232_DATA_LEN_8, RS_232_PARITY_NONE, RS_232_STOP_BIT_1};
  EXPECT("setup-64", ioctl(fd, CMD_SET_PARAMETER, &in), 0, 0);
  RS_232_SETUP_INFO_T out;
  memset(&out, 0xff, sizeof out);
  long r = CALL(ioctl(fd, CMD_GET_PARAMETER, &out));
  char got[96];
  snprintf(got, sizeof got, "ret %ld setup %u %u %u %u", r, (unsigned)out.e_speed, (unsigned)out.e_data_len,
           (unsigned)out.e_parity, (unsigned)out.e_stop_bit);
  if (r == 0 && out.e_speed == RS_232_SPEED_57600) {
    pass("setup-128-after-64");
  } else {
    fail("setup-128-after-64", "ret 0 setup 15 ...", got);
  }
  loop_case("setup-64-loop", fd, 200, 7);
  ioctl(fd, CMD_SET_BAUDRATE, (unsigned long)RS_232_SPEED_115200);
  close(fd);
}

/* A polled read on a quiet line ends at the file's time-out with nothing;
 * the time taken is at least the time-out (less some slack for the tick)
 * and bounded (20 s more: a loaded machine may be slow to answer, a read
 * that ignores its time-out is not). */
static void timeout_cases(void) {
  static const unsigned long timeouts[] = {50, 300};
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 0UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, 0UL) != 0) {
    fail("timeouts", "port 0 selected in mode 0", "a refusal");
    close(fd);
    return;
  }
  for (size_t i = 0; i < sizeof timeouts / sizeof timeouts[0]; i++) {
    char name[48], got[64], exp[64];
    unsigned char buf[8];
    ioctl(fd, CMD_SET_TIMEOUT, timeouts[i]);
    long start = now_ms();
    long r = CALL(read(fd, buf, sizeof buf));
    long took = now_ms() - start;
    snprintf(name, sizeof name, "polled-read-timeout-%lu", timeouts[i]);
    snprintf(got, sizeof got, "ret %ld after %ld ms", r, took);
    snprintf(exp, sizeof exp, "ret 0 after %lu to %lu ms", timeouts[i] - 20, timeouts[i] + 20000);
    if (r == 0 && took >= (long)timeouts[i] - 20 && took <= (long)timeouts[i] + 20000) {
      pass(name);
    } else {
      fail(name, exp, got);
    }
  }
  close(fd);
}

/* Sizes: 1 to 1024 bytes per call; 0 and 1025 are the device's -1. */
static void size_cases(void) {
  static unsigned char out[TRANSFER_MAX + 1], in[TRANSFER_MAX + 1];
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, 1UL) != 0 || ioctl(fd, CMD_PURGE, 0UL) != 0) {
    fail("sizes", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  pattern(out, sizeof out, 42);
  EXPECT("write-0", write(fd, out, 0), -1, EPERM);
  EXPECT("write-1025", write(fd, out, TRANSFER_MAX + 1), -1, EPERM);
  EXPECT("read-0", read(fd, in, 0), -1, EPERM);
  EXPECT("read-1025", read(fd, in, TRANSFER_MAX + 1), -1, EPERM);
  EXPECT("read-empty-ring", read(fd, in, TRANSFER_MAX), 0, 0);
  EXPECT("write-1024", write(fd, out, TRANSFER_MAX), TRANSFER_MAX, 0);
  /* All of it comes back, and one read of 1024 can take it all. */
  long r = CALL(read_until(fd, in, TRANSFER_MAX, DATA_DEADLINE_MS));
  if (expect_ret("read-1024-back", r, errno, TRANSFER_MAX, 0)) {
    if (memcmp(in, out, TRANSFER_MAX) == 0) {
      pass("read-1024-same-bytes");
    } else {
      fail("read-1024-same-bytes", "the bytes written", "other bytes");
    }
  }
  EXPECT("write-1", write(fd, out, 1), 1, 0);
  r = CALL(read_until(fd, in, 1, DATA_DEADLINE_MS));
  expect_ret("read-1-back", r, errno, 1, 0);
  close(fd);
}

/* A ring-mode read of 4 bytes into a bad buffer while 4 bytes are there to
 * be delivered (a read with nothing to deliver copies nothing, and a kernel
 * that checks only the address range would have nothing to refuse): EFAULT.
 * The board's device refuses such a buffer before it takes anything; a
 * kernel that cannot tell takes the bytes and then fails to copy them. A
 * marker sent afterwards drains what is left either way, and a note says
 * which it was. */
static long bad_read(const char *name, int fd, void *buf) {
  static const unsigned char bad[4] = {'b', 'a', 'd', '!'}, end[4] = {'e', 'n', 'd', '.'};
  unsigned char rest[16];
  size_t got = 0;
  long until = now_ms() + DATA_DEADLINE_MS;
  long r;
  int err;
  if (write(fd, bad, sizeof bad) != (ssize_t)sizeof bad) return -2;
  while ((r = (long)read(fd, buf, sizeof bad)) == 0 && now_ms() < until) pause_ms(2);
  err = errno;
  if (write(fd, end, sizeof end) != (ssize_t)sizeof end) return -2;
  while (now_ms() < until && !(got >= 4 && memcmp(rest + got - 4, end, 4) == 0)) {
    ssize_t n = read(fd, rest + got, sizeof rest - got);
    if (n < 0) break;
    if (n == 0) pause_ms(2);
    got += (size_t)n;
    if (got == sizeof rest) break;
  }
  printf("note %s: the waiting bytes were %s\n", name,
         got == 8 && memcmp(rest, bad, 4) == 0 ? "kept" : got == 4 ? "taken" : "neither kept nor taken whole");
  errno = err;
  return r;
}

/* Bad user pointers: every one is EFAULT (command 16 answers 0 for a good
 * record whose bytes are bad), and the device answers afterwards. */
static void pointer_cases(void) {
  long page = sysconf(_SC_PAGESIZE);
  unsigned char *unmapped = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *noaccess = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  unsigned char *readonly = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (unmapped == MAP_FAILED || noaccess == MAP_FAILED || readonly == MAP_FAILED) {
    fail("pointers", "three mappings", "mmap failed");
    return;
  }
  munmap(unmapped, (size_t)page);

  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, 1UL) != 0 || ioctl(fd, CMD_PURGE, 0UL) != 0) {
    fail("pointers", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  /* Kept from the compiler, which would warn about a NULL buffer. */
  void *volatile nothing = NULL;
  RS_232_MULTI_DATA_INFO_T unmapped_data = {4, unmapped};
  RS_232_MULTI_DATA_INFO_T noaccess_data = {4, noaccess};

  EXPECT("ioctl128-null", ioctl(fd, CMD_GET_PARAMETER, nothing), -1, EFAULT);
  EXPECT("ioctl128-unmapped", ioctl(fd, CMD_GET_PARAMETER, unmapped), -1, EFAULT);
  EXPECT("ioctl128-readonly", ioctl(fd, CMD_GET_PARAMETER, readonly), -1, EFAULT);
  EXPECT("ioctl128-straddle", ioctl(fd, CMD_GET_PARAMETER, readonly + page - 8), -1, EFAULT);
  EXPECT("ioctl64-null", ioctl(fd, CMD_SET_PARAMETER, nothing), -1, EFAULT);
  EXPECT("ioctl64-unmapped", ioctl(fd, CMD_SET_PARAMETER, unmapped), -1, EFAULT);
  EXPECT("ioctl64-noaccess", ioctl(fd, CMD_SET_PARAMETER, noaccess), -1, EFAULT);
  EXPECT("ioctl16-null", ioctl(fd, CMD_WRITE_MULTI_DATA, nothing), -1, EFAULT);
  EXPECT("ioctl16-unmapped", ioctl(fd, CMD_WRITE_MULTI_DATA, unmapped), -1, EFAULT);
  EXPECT("ioctl16-unmapped-data", ioctl(fd, CMD_WRITE_MULTI_DATA, &unmapped_data), 0, 0);
  EXPECT("ioctl16-noaccess-data", ioctl(fd, CMD_WRITE_MULTI_DATA, &noaccess_data), 0, 0);
  EXPECT("read-null", bad_read("read-null", fd, nothing), -1, EFAULT);
  EXPECT("read-unmapped", bad_read("read-unmapped", fd, unmapped), -1, EFAULT);
  EXPECT("read-noaccess", bad_read("read-noaccess", fd, noaccess), -1, EFAULT);
  EXPECT("read-readonly", bad_read("read-readonly", fd, readonly), -1, EFAULT);
  EXPECT("write-null", write(fd, nothing, 4), -1, EFAULT);
  EXPECT("write-unmapped", write(fd, unmapped, 4), -1, EFAULT);
  EXPECT("write-noaccess", write(fd, noaccess, 4), -1, EFAULT);

  RS_232_SETUP_INFO_T setup;
  EXPECT("ioctl128-good-after-bad", ioctl(fd, CMD_GET_PARAMETER, &setup), 0, 0);
  loop_case("loop-after-bad-pointers", fd, 64, 9);
  close(fd);
  munmap(noaccess, (size_t)page);
  munmap(readonly, (size_t)page);
}

/* Command 16 from an attached file: a polled write to the debug port with a
 * good record; answers 0 and leaves the file on its port. */
static void debug_port_cases(void) {
  int fd = open_device();
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, 1UL) != 0) {
    fail("debug-port", "port 1 selected", "a refusal");
    close(fd);
    return;
  }
  ioctl(fd, CMD_SET_TIMEOUT, 2000UL);
  static unsigned char text[] = "uart_cases: command 16\r\n";
  RS_232_MULTI_DATA_INFO_T rec = {(UINT32)(sizeof text - 1), text};
  EXPECT("ioctl16-good", ioctl(fd, CMD_WRITE_MULTI_DATA, &rec), 0, 0);
  loop_case("loop-after-ioctl16", fd, 64, 16);
  close(fd);
}

int main(int argc, char **argv) {
  (void)argv;
  if (argc != 1) {
    fprintf(stderr,
            "usage: uart_cases\n"
            "  runs the device cases of " DEVICE ", one line per case; exit 0 when all pass\n"
            "  wires: uart1 on a loop wire, uart0 quiet (nothing arriving on it)\n");
    return 2;
  }
  selection_cases();
  command_cases();
  terminal_cases();
  mode_command_case();
  mode_cases();
  speed_cases();
  timeout_cases();
  size_cases();
  pointer_cases();
  debug_port_cases();
  printf("uart_cases: %d cases, %d failed\n", cases, failures);
  return failures == 0 ? 0 : 1;
}
