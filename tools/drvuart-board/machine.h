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
  uint64_t fe = 0, pe = 0, brk = 0;  // faulty frames a replayed wire brought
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
  uint64_t wire_unread = 0;            // of delivered: not yet taken by the client (PTY, TCP)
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
  // Characters the port has sent and received on its wire so far; callable
  // from any thread (a progress line samples it while a command runs).
  struct WireChars {
    uint64_t tx = 0, rx = 0;
  };
  virtual WireChars wire_chars(int /*port*/) { return {}; }

  // `vcd flush`: writes every wire change so far to the --vcd file. False
  // and *error without a trace or when writing failed.
  virtual bool vcd_flush(std::string* error) {
    *error = "no waveform trace (start the board with --vcd FILE)";
    return false;
  }

  // Console wires: false when the port's wire is not a console wire.
  virtual bool has_console_wire(int port) const = 0;
  virtual size_t console_send(int port, std::span<const uint8_t> data,
                              std::chrono::milliseconds deadline) = 0;
  virtual std::vector<uint8_t> console_receive(int port, size_t n,
                                               std::chrono::milliseconds deadline) = 0;

  // The driver's exported host-file functions (x_uart_f*), called the way a
  // kernel client module calls them: looked up in the kernel's symbol table,
  // with a reference on their module for the length of the call. Results as
  // the functions give them (their UINT32 codes as signed values); nullopt
  // when no loaded module exports the function. An out-value is written only
  // where the function writes it.
  virtual std::optional<int32_t> host_fopen(const std::string& path, uint32_t* handle) = 0;
  virtual std::optional<int32_t> host_fclose(uint32_t handle) = 0;
  virtual std::optional<int32_t> host_fread(uint32_t handle, std::span<uint8_t> buf, uint32_t* count) = 0;
  virtual std::optional<int32_t> host_fwrite(uint32_t handle, std::span<const uint8_t> data, uint32_t* count) = 0;
  virtual std::optional<int32_t> host_feof(uint32_t handle, bool* eof) = 0;
  virtual std::optional<int32_t> host_flength(uint32_t handle, uint32_t* length) = 0;
  // The host allowance of the response wait, in ms; false when not exported.
  virtual bool host_ftimeout(uint32_t ms) = 0;

  // The secondary channel (console_uart2.cpp). The register-access word
  // protocol on port 0 gives the host every register and all memory; it
  // runs only when started. regaccess() starts or stops it; false when it
  // could not be started (module not loaded, handler refused).
  virtual bool regaccess(bool on) = 0;
  virtual bool regaccess_on() const = 0;
  // i4Uart2init(speed, 8 data bits, parity, 1 stop bit): its result, or
  // nullopt while the module (whose code it is) is not loaded.
  virtual std::optional<int32_t> uart2_init(uint32_t speed, uint32_t parity) = 0;
  // Where uart2's received bytes go in the byte-callback set-up: back out
  // (echo), nowhere (drop), or kept for uart2_take_shown (show).
  enum class Uart2Callback { Echo, Drop, Show };
  virtual void uart2_callback(Uart2Callback mode) = 0;
  // The bytes kept in show mode since the last call (and how many did not
  // fit and were lost).
  virtual std::vector<uint8_t> uart2_take_shown(uint64_t* lost) = 0;
  virtual void uart2_write(uint8_t byte) = 0;
  // Counters of the channel and the bus, for `stats`.
  struct SecondaryStats {
    uint64_t bus_errors = 0;  // accesses that mapped nowhere (read 0, write dropped)
    bool regaccess = false;
    uint32_t words = 0, acks = 0, word_drops = 0;            // word protocol on port 0
    uint32_t cb_bytes = 0, cb_drops = 0, uart2_tx_drops = 0;  // byte-callback set-up of uart2
  };
  virtual SecondaryStats secondary_stats() = 0;
};

}  // namespace drvuart::boardtool
