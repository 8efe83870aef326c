/* What the run library (run_shim.c, loaded into the program in front of
 * umockdev's preload library) and the board's device handler agree on. */
#ifndef DRVUART_RUN_SHIM_ABI_H
#define DRVUART_RUN_SHIM_ABI_H

#include <stdint.h>

/* The device moves at most this many bytes a call and refuses 0 and any
 * larger size before it looks at the buffer. */
#define DRVUART_RUN_MAX_TRANSFER 1024u

/* A read or write of a size the device refuses by size alone reaches the
 * board as a write of this record, whose key is the board's own for this run
 * (DRVUART_RUN_KEY: 32 hex digits): umockdev would otherwise make room for,
 * and copy, the whole length on both sides (2^31 bytes and more abort the
 * board; 0 makes GLib complain). */
struct drvuart_run_size_only {
  uint8_t key[16];
  uint32_t op; /* DRVUART_RUN_SIZE_READ or DRVUART_RUN_SIZE_WRITE */
  uint32_t reserved;
  uint64_t size;
};
#define DRVUART_RUN_SIZE_READ 1u
#define DRVUART_RUN_SIZE_WRITE 2u

/* The first request of each of the run library's connections: which open
 * file of the node it carries requests for. An open file is one directory
 * DRVUART_RUN_FILES/TOKEN of the testbed, held open by the program as its
 * descriptor of the node, so that the kernel shares it over dup, fork and
 * exec and tells the board (inotify: closed without writing) when its last
 * reference is gone; the board then releases the device's file.
 * - NEW: a new open of the node; the board opens the device for it and
 *   answers with the open's result (0, or -1 and the errno).
 * - ATTACH: a further connection for an open file that exists (a copy of the
 *   descriptor, one inherited by a child or an exec'd program): no new open.
 * A connection whose first request is not such a record is a file of its
 * own, released when the connection ends. */
struct drvuart_run_attach {
  uint8_t key[16];
  uint32_t op; /* DRVUART_RUN_NEW or DRVUART_RUN_ATTACH */
  uint32_t reserved;
  char token[32]; /* hex digits, not terminated */
};
#define DRVUART_RUN_NEW 3u
#define DRVUART_RUN_ATTACH 4u

/* The folder of the open files' directories, in the testbed (UMOCKDEV_DIR). */
#define DRVUART_RUN_FILES "/drvuart-files"

/* The environment the board gives the program: the node's path as the
 * program opens it (e.g. /dev/drvuart), and the key. */
#define DRVUART_RUN_NODE_ENV "DRVUART_RUN_NODE"
#define DRVUART_RUN_KEY_ENV "DRVUART_RUN_KEY"

/* umockdev 0.17's preload library keeps at most this many emulated
 * descriptors per program and aborts the program on one more; the run
 * library refuses that open with EMFILE instead. Its own connections for
 * copies of a descriptor count here too. */
#define DRVUART_RUN_MAX_OPEN 50

#endif
