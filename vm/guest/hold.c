/* hold: a client of "/dev/drvuart" that blocks inside the device until it
 * is killed.
 *
 *   hold write   polled writes on uart1 at 75 bit/s with a time-out of an
 *                hour: once the hardware FIFO is full each byte waits for room
 *   hold read    a polled read on uart1 with a time-out of an hour, nothing
 *                arriving
 *
 * It prints "blocking" just before the call that blocks. Exit status: 0 if
 * that call returned (it must not before the kill), 1 when the set-up failed,
 * 2 on a usage error.
 *
 * Wires: uart1 on a wire that sends nothing (null).
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define DEVICE "/dev/drvuart"
#define CMD_SET_PORT 1
#define CMD_SET_MODE_EX 3
#define CMD_SET_BAUDRATE 4
#define CMD_SET_TIMEOUT 136
#define MODE_POLLING 0UL
#define SPEED_75 0UL
#define HOUR_MS 3600000UL

int main(int argc, char **argv) {
  static char buf[1024];
  int writing;
  int fd;
  ssize_t r;

  if (argc != 2 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "read") != 0)) {
    fprintf(stderr, "usage: hold write|read\n");
    return 2;
  }
  writing = strcmp(argv[1], "write") == 0;
  fd = open(DEVICE, O_RDWR);
  if (fd < 0) {
    perror("hold: " DEVICE);
    return 1;
  }
  if (ioctl(fd, CMD_SET_PORT, 1UL) != 0 || ioctl(fd, CMD_SET_MODE_EX, MODE_POLLING) != 0 ||
      ioctl(fd, CMD_SET_BAUDRATE, SPEED_75) != 0 || ioctl(fd, CMD_SET_TIMEOUT, HOUR_MS) != 0) {
    perror("hold: set-up");
    return 1;
  }
  memset(buf, 0x55, sizeof buf);
  printf("blocking\n");
  fflush(stdout);
  r = writing ? write(fd, buf, sizeof buf) : read(fd, buf, 16);
  printf("returned %ld\n", (long)r);
  return 0;
}
