/* ram_word: one word of this process's memory at the kernel's address for
 * it, so that a host can write it through the kernel (the word protocol on
 * uart0) and this process can see whether the write landed.
 *
 *   ram_word EXPECTED SECONDS
 *
 * Takes a locked page, stores 0 in its first word and prints
 * "page 0xADDR" (the page's address in the kernel's direct mapping of RAM:
 * PAGE_OFFSET plus the page's physical address less the start of RAM, from
 * /proc/self/pagemap and /proc/iomem, so run it as root). It then waits
 * until the word reads EXPECTED, or SECONDS have passed, and prints
 * "word 0xVALUE"; exit 0 when the word became EXPECTED, 1 otherwise, 2 on a
 * usage error.
 */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* The guest kernels' split: the direct mapping of RAM starts here. */
#define PAGE_OFFSET 0xc0000000u

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The physical address where RAM starts: the first "System RAM" range. */
static int ram_start(uint64_t *start) {
  FILE *f = fopen("/proc/iomem", "r");
  char line[256];
  int found = 0;
  if (!f) return 0;
  while (!found && fgets(line, sizeof line, f)) {
    unsigned long long from;
    if (strstr(line, "System RAM") && sscanf(line, " %llx-", &from) == 1) {
      *start = from;
      found = 1;
    }
  }
  fclose(f);
  return found;
}

static int page_frame(const void *p, uint64_t *pfn) {
  const long page = sysconf(_SC_PAGESIZE);
  uint64_t entry;
  int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return 0;
  const off_t at = (off_t)((uintptr_t)p / (uintptr_t)page) * (off_t)sizeof entry;
  const ssize_t n = pread(fd, &entry, sizeof entry, at);
  close(fd);
  /* Bit 63: present; bits 0..54: the frame (0 for a reader without the right to see it). */
  if (n != (ssize_t)sizeof entry || !(entry >> 63) || (entry & ((1ull << 55) - 1)) == 0) return 0;
  *pfn = entry & ((1ull << 55) - 1);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ram_word EXPECTED SECONDS\n");
    return 2;
  }
  char *end;
  const uint32_t expected = (uint32_t)strtoul(argv[1], &end, 0);
  if (*end != '\0') return 2;
  const double seconds = strtod(argv[2], &end);
  if (*end != '\0' || seconds <= 0) return 2;

  const long page = sysconf(_SC_PAGESIZE);
  volatile uint32_t *word;
  if (posix_memalign((void **)&word, (size_t)page, (size_t)page) != 0 || mlock((void *)word, (size_t)page) != 0) {
    fprintf(stderr, "ram_word: no locked page: %s\n", strerror(errno));
    return 1;
  }
  *word = 0;
  uint64_t pfn, start;
  if (!page_frame((const void *)word, &pfn) || !ram_start(&start)) {
    fprintf(stderr, "ram_word: the page's physical address is unknown (run as root)\n");
    return 1;
  }
  const uint64_t phys = pfn * (uint64_t)page;
  printf("page 0x%08" PRIx64 "\n", (uint64_t)PAGE_OFFSET + phys - start);
  fflush(stdout);

  const double deadline = now_s() + seconds;
  struct timespec pause = {0, 10 * 1000 * 1000};
  while (*word != expected && now_s() < deadline) nanosleep(&pause, NULL);
  const uint32_t value = *word;
  printf("word 0x%08" PRIx32 "\n", value);
  return value == expected ? 0 : 1;
}
