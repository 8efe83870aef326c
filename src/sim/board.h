// The virtual board: OS layer with interrupt controller, callback agent, bus
// with the serial block model, the clock that moves characters on the wires,
// and one wire per port. One Board is live at a time (the register access
// macros and the x_* functions reach it).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "line.h"

namespace drvuart::os {
class OsLayer;
}
namespace drvuart::board {
class CallbackAgent;
}

namespace drvuart::sim {

class Bus;
class SerialBlock;

enum class ClockMode {
  Paced,    // characters take their frame time on the wall clock, whatever the driver does
  Instant,  // as fast as the model is driven; lossless back-pressure from RX FIFO to wire
};

// When a port raises its interrupt vector (docs/hardware-model.md,
// "Interrupt styles").
enum class IrqStyle {
  Level,  // for every event, and again while received data remains after a read
  Burst,  // once per burst: only when an enabled cause goes from clear to set
};

struct BoardConfig {
  ClockMode clock = ClockMode::Instant;
  std::array<IrqStyle, 3> irq_style{};  // per port 0, 1, 2; Level by default
  bool realtime = true;             // paced clock only: RT priority for the interrupt context, the
                                    // OS threads and the clock, when allowed (instant: never)
  uint32_t user_rate = 1200;        // bit/s of speed code 13 (user-defined rate)
  bool console_input_flag = true;   // port 0 UART_STATUS bit 6
};

// Fault injection on one direction of a wire.
struct WireFaults {
  uint32_t drop_every = 0;     // drop every Nth character (0: never)
  uint32_t flip_every = 0;     // flip one bit of every Nth character
  double drop_probability = 0; // seeded random drops
  double flip_probability = 0;
  uint64_t seed = 1;
  int flip_bit = -1;           // bit a flip inverts (0..7); -1: a bit drawn from the seeded generator
};

// What fault injection did on one direction of a wire.
struct WireFaultCounts {
  uint64_t dropped = 0;
  uint64_t flipped = 0;
};

// In-process far end for tests and built-in peers.
class Endpoint : public FarEnd {
 public:
  // Towards the port (blocks while the wire is full, bounded by the deadline).
  virtual size_t send(std::span<const uint8_t> data, std::chrono::milliseconds deadline) = 0;
  size_t send(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                deadline);
  }
  // What the port transmitted: waits until n bytes are there or the deadline
  // passed; returns what it has (maybe fewer) and removes it.
  virtual std::vector<uint8_t> receive(size_t n, std::chrono::milliseconds deadline) = 0;
  virtual size_t available() const = 0;
};

class Board {
 public:
  explicit Board(BoardConfig config = {});
  ~Board();  // detaches every far end, stops the clock, then the OS layer
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  static Board* current();

  os::OsLayer& os();
  board::CallbackAgent& agent();
  Bus& bus();
  SerialBlock& serial();
  const BoardConfig& config() const;

  // Wires. Every port starts on `null`.
  void connect(int port, std::unique_ptr<FarEnd> far_end);
  void connect_null(int port);
  void connect_loop(int port);
  void connect_cross();            // uart1 TX -> uart2 RX and uart2 TX -> uart1 RX
  // The endpoint stays valid until the port's wire changes or the Board dies.
  Endpoint& connect_endpoint(int port);
  std::string describe(int port) const;
  // What the port's far end did with its output (default counts for a wire
  // that holds none: null, loop, cross, endpoint).
  FarEndCounts far_end_counts(int port) const;
  void set_faults(int port, bool towards_port, WireFaults faults);
  WireFaultCounts fault_counts(int port, bool towards_port) const;

  void add_observer(LineObserver* observer);  // not owned; remove before it dies
  void remove_observer(LineObserver* observer);

  // Current wire-time of a port's line in ns (paced: wall clock since boot;
  // instant: the line's own virtual time).
  uint64_t wire_time_ns(int port) const;

  // For deterministic tests: while frozen no character moves on any wire
  // (shifters hold, inbound queues wait); register accesses work as usual.
  void freeze_wires(bool frozen);
  // True once no character can move without a register access (every TX
  // FIFO and shifter empty or held by a full receiver, every inbound queue
  // empty or held by a full RX FIFO), or false when the deadline passed.
  bool wait_wires_idle(std::chrono::milliseconds deadline);
  // True while nothing is left to send: every TX FIFO and shifter empty and
  // every finished frame handed to its wire's far end. Inbound traffic does
  // not count. Any thread.
  bool tx_idle() const;
  // At the end, once the wait for the clients is over: the port's far end
  // stops delivering and takes back what it handed on that its client has
  // not taken (FarEnd::withdraw); returns its counts after that. A port
  // without a far end that holds output gives the default counts.
  FarEndCounts withdraw_far_end(int port);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Per-port counters the board shows (like /proc/tty/driver).
struct PortCounters {
  uint64_t tx_chars = 0;      // characters that left the port on the wire
  uint64_t rx_chars = 0;      // characters that arrived in the RX FIFO
  uint64_t rx_overruns = 0;   // arrived at a full RX FIFO: lost (hardware "oe")
  uint64_t tx_overruns = 0;   // written to a full TX FIFO: dropped
  // Faulty frames a replayed wire brought (the chip reports none of them to
  // the driver; each still delivers its data bits, a break a 0 character).
  uint64_t rx_framing_errors = 0;  // a low stop bit (breaks not counted here)
  uint64_t rx_parity_errors = 0;   // a parity bit that did not match the data
  uint64_t rx_breaks = 0;          // the line held low for a whole frame or longer
};

}  // namespace drvuart::sim
