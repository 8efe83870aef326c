/* A target program that writes to uart1 and ends: waits for one byte from
 * the client (so that the client has the line open before anything is
 * sent), writes COUNT bytes of a pattern in 1024-byte writes, closes the
 * device and exits 0. Byte i of the pattern is (i * 7 + i / 256) mod 256.
 *
 *   drain_writer COUNT
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define UART_IOCTL_SET_PORT 1

static void pause_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: drain_writer COUNT\n");
    return 2;
  }
  const long total = atol(argv[1]);
  int fd = open("/dev/drvuart", O_RDWR);
  if (fd < 0) {
    perror("drain_writer: open /dev/drvuart");
    return 1;
  }
  if (ioctl(fd, UART_IOCTL_SET_PORT, 1) != 0) {
    perror("drain_writer: select uart1");
    return 1;
  }
  /* A read in ring mode returns at once with what the ring holds: look again
   * every millisecond, for at most two minutes. */
  unsigned char buf[1024];
  ssize_t got = 0;
  for (long i = 0; i < 120000 && got == 0; ++i) {
    got = read(fd, buf, 1);
    if (got == 0) pause_ms(1);
  }
  if (got != 1) {
    fprintf(stderr, "drain_writer: no byte from the client\n");
    return 1;
  }
  long sent = 0;
  while (sent < total) {
    long n = total - sent > (long)sizeof buf ? (long)sizeof buf : total - sent;
    for (long i = 0; i < n; ++i) buf[i] = (unsigned char)((sent + i) * 7 + (sent + i) / 256);
    long off = 0;
    while (off < n) {
      ssize_t w = write(fd, buf + off, (size_t)(n - off));
      if (w < 0) {
        perror("drain_writer: write");
        return 1;
      }
      if (w == 0) pause_ms(1);
      off += w;
    }
    sent += n;
  }
  if (close(fd) != 0) {
    perror("drain_writer: close");
    return 1;
  }
  return 0;
}
