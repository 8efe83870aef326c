// What the console drives: one user process on the virtual board (its
// descriptors and its 32-bit user memory), the module, the bus debug view,
// the port counters and the console-owned wires.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace drvuart::boardtool {

// Counters of one port, hardware and driver rings, like /proc/tty/driver.
struct PortStats {
  uint32_t baud = 0;
  uint64_t tx = 0, rx = 0;           // characters on the wire
  uint64_t oe = 0;                   // hardware RX overruns
  uint64_t tx_fifo_oe = 0;           // writes to a full TX FIFO
  unsigned rx_fifo = 0, tx_fifo = 0; // hardware FIFO levels
  bool rings = false;                // the driver's rings are there (module loaded)
  uint32_t rx_ring = 0, tx_ring = 0; // ring occupancy
  uint32_t buf_overrun = 0;          // receive ring discards
  uint32_t tx_refused = 0;           // bytes a non-blocking write could not queue (the caller keeps them)
  uint32_t rx_irq = 0, tx_irq = 0;   // ring activity on the hardware side
  uint32_t rx_total = 0, tx_total = 0; // bytes through the ring's client side
  bool rx_overflow = false;          // the receive handler has had to drop a byte
  // The far end beyond the wire, where it holds output for a client (PTY,
  // TCP, file): every byte the port sent is delivered, dropped in exactly
  // one drop counter, or still queued.
  bool wire_buffered = false;
  uint64_t wire_delivered = 0;
  uint64_t wire_drop_no_client = 0;    // while no client was connected
  uint64_t wire_drop_slow_client = 0;  // while the client did not read (a PTY: absent or slow)
  uint64_t wire_drop_file = 0;         // a file's buffer full or a failed write
  uint64_t wire_missed = 0;            // no-client drops the current or last client missed
  uint64_t wire_queued = 0;            // held for the client, not yet delivered
};

class Machine {
 public:
  virtual ~Machine() = default;

  // The console process's own buffers in its user address space.
  virtual uint32_t data_buffer() const = 0;  // address of the transfer buffer
  virtual uint32_t data_buffer_size() const = 0;
  virtual uint32_t record_buffer() const = 0;  // address of a small area for ioctl records (>= 64 bytes)

  // User memory of the console process; false when the range is not wholly mapped.
  virtual bool user_write(uint32_t addr, std::span<const uint8_t> data) = 0;
  virtual bool user_read(uint32_t addr, std::span<uint8_t> out) = 0;

  // System calls of the console process: results as the kernel returns them
  // (a descriptor or a count, or a negative errno).
  virtual int32_t sys_open(const std::string& path) = 0;
  virtual int32_t sys_close(int32_t fd) = 0;
  virtual int32_t sys_read(int32_t fd, uint32_t addr, uint32_t n) = 0;
  virtual int32_t sys_write(int32_t fd, uint32_t addr, uint32_t n) = 0;
  virtual int32_t sys_ioctl(int32_t fd, uint32_t cmd, uint32_t arg) = 0;
  virtual std::string device_path() const = 0;

  virtual int32_t insmod() = 0;
  virtual int32_t rmmod() = 0;

  // A shutdown signal arrived: waits in the device on the console process's
  // behalf give up, so that the command in progress returns. Any thread.
  virtual void interrupt() {}

  virtual uint32_t peek32(uint32_t addr) = 0;
  virtual void poke32(uint32_t addr, uint32_t value) = 0;

  virtual PortStats stats(int port) = 0;

  // Console wires: false when the port's wire is not a console wire.
  virtual bool has_console_wire(int port) const = 0;
  virtual size_t console_send(int port, std::span<const uint8_t> data,
                              std::chrono::milliseconds deadline) = 0;
  virtual std::vector<uint8_t> console_receive(int port, size_t n,
                                               std::chrono::milliseconds deadline) = 0;
};

}  // namespace drvuart::boardtool
