/* drvuart_example: what an application on the target does with the serial
 * device, as plain C against "/dev/drvuart".
 *
 *   drvuart_example [-p PORT] [-r READ_PORT] [-m MODE] [-s SPEED_CODE]
 *                   [-t TIMEOUT_MS] [-d DEBUG_TEXT] MESSAGE
 *
 * It selects PORT (default 1) on one open file, sets the transfer mode
 * (default 1: through the driver's rings) and the speed code (default 16:
 * 115200 bit/s), writes MESSAGE, and reads as many bytes back from READ_PORT
 * (default PORT: a loop wire brings them back; with a cross wire between
 * uart1 and uart2 give the other port), waiting at most TIMEOUT_MS (default
 * 5000). Then it sends DEBUG_TEXT to the debug port with command 16 and reads
 * PORT's line parameters back with command 128. Each step prints one line;
 * the exit status is 0 when every step did what it should, else 1.
 *
 * Built for the host it runs unchanged against the virtual board:
 *   drvuart-board --uart1 loop run -- ./drvuart_example hello
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "drv_uart.h"

/* The device's control commands: plain numbers, not _IOW()-style codes. */
#define UART_IOCTL_SET_PORT 1
#define UART_IOCTL_SET_MODE 2
#define UART_IOCTL_SET_BAUDRATE 4
#define UART_IOCTL_WRITE_MULTI_DATA 16
#define UART_IOCTL_GET_PARAMETER 128
#define UART_IOCTL_SET_TIMEOUT 136

#define DEVICE "/dev/drvuart"
#define MAX_TRANSFER 1024

static int failed;

static void print_bytes(const char *what, long ret, const unsigned char *data, long n) {
  printf("%s ret %ld", what, ret);
  if (n > 0) {
    printf(" \"");
    for (long i = 0; i < n; i++) {
      if (data[i] >= 0x20 && data[i] < 0x7f && data[i] != '"' && data[i] != '\\') {
        putchar(data[i]);
      } else {
        printf("\\x%02x", data[i]);
      }
    }
    printf("\"");
  }
  printf("\n");
}

/* One control command with a plain value; prints "ioctl CMD ret R [errno E]". */
static int command(int fd, unsigned cmd, unsigned long arg) {
  errno = 0;
  int ret = ioctl(fd, cmd, arg);
  if (ret < 0) {
    printf("ioctl %u ret %d errno %d\n", cmd, ret, errno);
    failed = 1;
  } else {
    printf("ioctl %u ret %d\n", cmd, ret);
  }
  return ret;
}

/* Opens the device with the port selected, mode and speed set on it. */
static int open_port(unsigned port, unsigned mode, unsigned speed, unsigned timeout_ms) {
  int fd = open(DEVICE, O_RDWR);
  if (fd < 0) {
    printf("open %s failed: %s\n", DEVICE, strerror(errno));
    failed = 1;
    return -1;
  }
  printf("open fd %d\n", fd);
  /* Select the port first: the speed command programs the port of the
   * file's current setting. */
  command(fd, UART_IOCTL_SET_PORT, port);
  command(fd, UART_IOCTL_SET_MODE, mode);
  command(fd, UART_IOCTL_SET_BAUDRATE, speed);
  /* The polled modes wait this long for each character. */
  command(fd, UART_IOCTL_SET_TIMEOUT, timeout_ms);
  return fd;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Reads `want` bytes. A read through the rings returns at once with what has
 * arrived, so it is repeated until everything is there or the time-out. */
static long read_all(int fd, unsigned char *buf, long want, unsigned timeout_ms) {
  long got = 0;
  long long deadline = now_ms() + timeout_ms;
  while (got < want) {
    ssize_t n = read(fd, buf + got, (size_t)(want - got));
    if (n < 0) return -errno;
    got += n;
    if (got >= want || now_ms() >= deadline) break;
    if (n == 0) {
      struct timespec pause = {0, 2 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  return got;
}

static void usage(void) {
  fprintf(stderr,
          "usage: drvuart_example [-p PORT] [-r READ_PORT] [-m MODE] [-s SPEED_CODE] [-t TIMEOUT_MS]\n"
          "                       [-d DEBUG_TEXT] MESSAGE\n"
          "example: drvuart-board --uart1 loop run -- ./drvuart_example hello\n");
  exit(2);
}

int main(int argc, char **argv) {
  unsigned port = 1, read_port = 1, mode = 1, speed = RS_232_SPEED_115200, timeout_ms = 5000;
  int read_port_given = 0;
  const char *debug_text = "drvuart_example\r\n";
  int opt;
  while ((opt = getopt(argc, argv, "p:r:m:s:t:d:h")) != -1) {
    switch (opt) {
      case 'p': port = (unsigned)strtoul(optarg, NULL, 0); break;
      case 'r': read_port = (unsigned)strtoul(optarg, NULL, 0); read_port_given = 1; break;
      case 'm': mode = (unsigned)strtoul(optarg, NULL, 0); break;
      case 's': speed = (unsigned)strtoul(optarg, NULL, 0); break;
      case 't': timeout_ms = (unsigned)strtoul(optarg, NULL, 0); break;
      case 'd': debug_text = optarg; break;
      default: usage();
    }
  }
  if (optind != argc - 1) usage();
  const char *message = argv[optind];
  size_t len = strlen(message);
  if (len == 0 || len > MAX_TRANSFER) {
    fprintf(stderr, "drvuart_example: MESSAGE must have 1 to %d bytes\n", MAX_TRANSFER);
    return 2;
  }
  if (!read_port_given) read_port = port;

  int fd = open_port(port, mode, speed, timeout_ms);
  if (fd < 0) return 1;
  int rfd = fd;
  if (read_port != port) {
    rfd = open_port(read_port, mode, speed, timeout_ms);
    if (rfd < 0) return 1;
  }

  ssize_t wrote = write(fd, message, len);
  printf("write ret %ld\n", (long)wrote);
  if (wrote != (ssize_t)len) failed = 1;

  unsigned char buf[MAX_TRANSFER];
  long got = read_all(rfd, buf, (long)len, timeout_ms);
  print_bytes("read", got, buf, got > 0 ? got : 0);
  if (got != (long)len || memcmp(buf, message, len) != 0) failed = 1;

  /* Command 16: a counted buffer, sent to the debug port by polling. */
  RS_232_MULTI_DATA_INFO_T multi;
  multi.z_data_len = (UINT32)strlen(debug_text);
  multi.pui1_data = (UINT8 *)debug_text;
  errno = 0;
  int ret = ioctl(fd, UART_IOCTL_WRITE_MULTI_DATA, &multi);
  printf("ioctl %d ret %d\n", UART_IOCTL_WRITE_MULTI_DATA, ret);
  if (ret != 0) failed = 1;

  /* Command 128: the port's line parameters. */
  RS_232_SETUP_INFO_T setup;
  memset(&setup, 0xff, sizeof setup);
  ret = ioctl(fd, UART_IOCTL_GET_PARAMETER, &setup);
  if (ret == 0) {
    printf("ioctl %d ret 0 setup %u %u %u %u\n", UART_IOCTL_GET_PARAMETER, (unsigned)setup.e_speed,
           (unsigned)setup.e_data_len, (unsigned)setup.e_parity, (unsigned)setup.e_stop_bit);
  } else {
    printf("ioctl %d ret %d errno %d\n", UART_IOCTL_GET_PARAMETER, ret, errno);
    failed = 1;
  }

  if (rfd != fd) close(rfd);
  close(fd);
  return failed;
}
