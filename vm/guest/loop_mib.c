/* loop_mib: a seeded byte pattern through uart1 and back on a loop wire, a
 * writer and a reader thread at once on one file of "/dev/drvuart", compared
 * byte by byte.
 *
 *   loop_mib [-n BYTES] [-s SPEED_CODE] [-r SEED] [-t SECONDS]
 *
 * BYTES (default 1048576, a suffix K or M multiplies by 1024 or 1048576) go
 * out at the line speed SPEED_CODE (command 4's code, default 16: 115200
 * bit/s) in ring mode. The run ends when every byte has come back, or after
 * SECONDS (default: twice the line time plus 30 s). It prints the bytes sent
 * and received, the seconds from the first write to the last byte read and
 * the line utilisation (10 bits per byte against the line's rate), and exits
 * 0 only when every byte came back unchanged and nothing else came; 1
 * otherwise, 2 on a usage error.
 *
 * Wires: uart1 on a loop wire, nothing else on it.
 *
 * The pattern: x = SEED (1 when SEED is 0); for each byte x ^= x << 13,
 * x ^= x >> 17, x ^= x << 5 (32-bit) and the byte is x's low eight bits.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define DEVICE "/dev/drvuart"
#define CMD_SET_PORT 1
#define CMD_SET_MODE_EX 3
#define CMD_SET_BAUDRATE 4
#define CMD_PURGE 32
#define TRANSFER_MAX 1024
/* A thread that finds the device with nothing for it (the transmit ring
 * full, the receive ring empty) waits for the line time of this many bytes:
 * a few dozen wake-ups a second at any rate instead of one every few
 * milliseconds, which on a guest whose other CPU takes the port's interrupts
 * would keep that CPU busy for nothing. Far below either ring's 64 KiB, so
 * the transmitter never runs dry and the receive ring never fills. */
#define PACE_BYTES 512

/* Line rates of command 4's codes 0 to 20. */
static const unsigned kRates[] = {75,    110,   134,   150,    300,    600,    1200,
                                  1800,  2400,  4800,  9600,   14400,  19200,  28800,
                                  38400, 57600, 115200, 128000, 230400, 460800, 921600};

struct run {
  int fd;
  size_t bytes;
  long idle_ms; /* how long a thread waits when the device has nothing for it */
  uint32_t seed;
  double deadline; /* monotonic seconds */
  /* writer */
  size_t sent;
  long write_error; /* errno of a failed write, or 0 */
  double first_write;
  /* reader */
  size_t received;
  size_t extra;        /* bytes beyond the count */
  size_t first_diff;   /* index of the first byte that differs, or SIZE_MAX */
  size_t differ;       /* bytes that differ */
  long read_error;
  double last_read;
};

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, NULL);
}

static uint32_t next_byte(uint32_t *x) {
  *x ^= *x << 13;
  *x ^= *x >> 17;
  *x ^= *x << 5;
  return *x & 0xffu;
}

static void *writer(void *arg) {
  struct run *r = arg;
  unsigned char buf[TRANSFER_MAX];
  uint32_t x = r->seed;
  size_t filled = 0, at = 0; /* buf[at..filled) not yet taken by the device */
  r->first_write = now_s();
  while (r->sent < r->bytes) {
    if (at == filled) {
      size_t n = r->bytes - r->sent < sizeof buf ? r->bytes - r->sent : sizeof buf;
      for (size_t i = 0; i < n; i++) buf[i] = (unsigned char)next_byte(&x);
      filled = n;
      at = 0;
    }
    ssize_t w = write(r->fd, buf + at, filled - at);
    if (w < 0) {
      r->write_error = errno;
      return NULL;
    }
    at += (size_t)w;
    r->sent += (size_t)w;
    if (w == 0) {
      /* The transmit ring is full: the line drains it at its own pace. */
      if (now_s() > r->deadline) return NULL;
      pause_ms(r->idle_ms);
    }
  }
  return NULL;
}

static void *reader(void *arg) {
  struct run *r = arg;
  unsigned char buf[TRANSFER_MAX];
  uint32_t x = r->seed;
  for (;;) {
    ssize_t n = read(r->fd, buf, sizeof buf);
    if (n < 0) {
      r->read_error = errno;
      return NULL;
    }
    if (n == 0) {
      if (r->received >= r->bytes || now_s() > r->deadline) return NULL;
      /* Near the end the wait shrinks, so the last byte is seen soon after it arrives. */
      pause_ms(r->bytes - r->received < PACE_BYTES ? 2 : r->idle_ms);
      continue;
    }
    r->last_read = now_s();
    for (ssize_t i = 0; i < n; i++) {
      if (r->received >= r->bytes) {
        r->extra++;
        continue;
      }
      if (buf[i] != (unsigned char)next_byte(&x)) {
        if (r->differ == 0) r->first_diff = r->received;
        r->differ++;
      }
      r->received++;
    }
    if (r->received >= r->bytes) {
      /* Anything already behind the last byte counts as extra. */
      n = read(r->fd, buf, sizeof buf);
      if (n > 0) r->extra += (size_t)n;
      return NULL;
    }
  }
}

static int usage(void) {
  fprintf(stderr,
          "usage: loop_mib [-n BYTES[K|M]] [-s SPEED_CODE] [-r SEED] [-t SECONDS]\n"
          "  a seeded pattern through uart1 and back (wire: uart1 on a loop wire);\n"
          "  exit 0 when every byte came back unchanged\n");
  return 2;
}

static int parse_size(const char *s, size_t *out) {
  char *end;
  unsigned long long v = strtoull(s, &end, 0);
  if (end == s) return 0;
  if (*end == 'K' || *end == 'k') {
    v *= 1024;
    end++;
  } else if (*end == 'M' || *end == 'm') {
    v *= 1024 * 1024;
    end++;
  }
  if (*end != '\0' || v == 0) return 0;
  *out = (size_t)v;
  return 1;
}

int main(int argc, char **argv) {
  struct run r;
  memset(&r, 0, sizeof r);
  r.bytes = 1024 * 1024;
  r.seed = 1;
  r.first_diff = SIZE_MAX;
  unsigned code = 16;
  double limit = 0;
  for (int i = 1; i < argc; i++) {
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    char *end;
    if (strcmp(argv[i - 1], "-n") == 0) {
      if (!parse_size(v, &r.bytes)) return usage();
    } else if (strcmp(argv[i - 1], "-s") == 0) {
      code = (unsigned)strtoul(v, &end, 0);
      if (*end != '\0' || code >= sizeof kRates / sizeof kRates[0]) return usage();
    } else if (strcmp(argv[i - 1], "-r") == 0) {
      r.seed = (uint32_t)strtoul(v, &end, 0);
      if (*end != '\0') return usage();
    } else if (strcmp(argv[i - 1], "-t") == 0) {
      limit = strtod(v, &end);
      if (*end != '\0' || limit <= 0) return usage();
    } else {
      return usage();
    }
  }
  if (r.seed == 0) r.seed = 1;
  const unsigned rate = kRates[code];
  const double line_time = (double)r.bytes * 10.0 / rate;
  if (limit == 0) limit = 2 * line_time + 30;
  r.idle_ms = (long)(PACE_BYTES * 10.0 * 1000.0 / rate);
  if (r.idle_ms < 2) r.idle_ms = 2;

  r.fd = open(DEVICE, O_RDWR);
  if (r.fd < 0) {
    fprintf(stderr, "loop_mib: open %s: %s\n", DEVICE, strerror(errno));
    return 1;
  }
  if (ioctl(r.fd, CMD_SET_PORT, 1UL) != 0 || ioctl(r.fd, CMD_SET_MODE_EX, 1UL) != 0 ||
      ioctl(r.fd, CMD_SET_BAUDRATE, (unsigned long)code) != 0 || ioctl(r.fd, CMD_PURGE, 0UL) != 0) {
    fprintf(stderr, "loop_mib: setting up uart1: %s\n", strerror(errno));
    return 1;
  }
  printf("loop_mib: %zu bytes through uart1 at %u bit/s (line time %.1f s, limit %.0f s), seed %u\n", r.bytes,
         rate, line_time, limit, (unsigned)r.seed);
  fflush(stdout);
  r.deadline = now_s() + limit;

  pthread_t tw, tr;
  if (pthread_create(&tr, NULL, reader, &r) != 0 || pthread_create(&tw, NULL, writer, &r) != 0) {
    fprintf(stderr, "loop_mib: cannot start the threads\n");
    return 1;
  }
  pthread_join(tw, NULL);
  pthread_join(tr, NULL);
  close(r.fd);

  const double seconds = r.last_read > r.first_write ? r.last_read - r.first_write : 0;
  const double utilisation = seconds > 0 ? (double)r.received * 10.0 / ((double)rate * seconds) : 0;
  printf("loop_mib: sent %zu, received %zu, lost %zu, changed %zu, extra %zu\n", r.sent, r.received,
         r.bytes - r.received, r.differ, r.extra);
  printf("loop_mib: %.3f s, %.0f bytes/s, line utilisation %.4f\n", seconds,
         seconds > 0 ? (double)r.received / seconds : 0, utilisation);
  int ok = 1;
  if (r.write_error) {
    printf("loop_mib: FAIL write: %s\n", strerror((int)r.write_error));
    ok = 0;
  }
  if (r.read_error) {
    printf("loop_mib: FAIL read: %s\n", strerror((int)r.read_error));
    ok = 0;
  }
  if (r.sent != r.bytes || r.received != r.bytes) {
    printf("loop_mib: FAIL %zu of %zu bytes came back by the limit\n", r.received, r.bytes);
    ok = 0;
  }
  if (r.differ) {
    printf("loop_mib: FAIL %zu bytes differ, the first at %zu\n", r.differ, r.first_diff);
    ok = 0;
  }
  if (r.extra) {
    printf("loop_mib: FAIL %zu bytes more than were sent\n", r.extra);
    ok = 0;
  }
  if (ok) printf("loop_mib: ok\n");
  return ok ? 0 : 1;
}
