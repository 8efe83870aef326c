// The virtual board in-process for the bench: a booted board with the driver
// core started, full-duplex transfers between uart1 and uart2 through the
// driver's own read/write API, and a busy host made of spinning processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace drvuart::bench {

// A fresh board with the driver core started; stops the core and the board
// when it goes. Only one is live at a time.
class BenchBoard {
 public:
  explicit BenchBoard(sim::BoardConfig config);
  ~BenchBoard();
  BenchBoard(const BenchBoard&) = delete;
  BenchBoard& operator=(const BenchBoard&) = delete;
  sim::Board& board() { return *board_; }
  bool started() const { return started_; }

 private:
  std::unique_ptr<sim::Board> board_;
  bool started_ = false;
};

// `count` processes at normal priority that spin until this object goes
// (they also die with the bench, should it be killed).
class Spinners {
 public:
  // `count` processes that spin at normal priority; with `cores`, spinner i
  // runs only on cores[i % cores.size()].
  explicit Spinners(unsigned count, std::vector<int> cores = {});
  ~Spinners();
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  size_t running() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct DuplexSpec {
  sim::ClockMode clock = sim::ClockMode::Paced;
  uint8_t speed_code = 0;  // RS_232_SPEED_T of both ports
  size_t bytes = 0;        // each way
  // The measurement ends after this: writers stop queueing, the spinners
  // stop, and the figure counts what was read by then.
  std::chrono::milliseconds cap{60000};
  unsigned spinners = 0;   // busy host: spinning processes during the run
  // Called once the wires are set up (tests inject wire faults here).
  std::function<void(sim::Board&)> on_board = nullptr;
};

struct DuplexResult {
  bool ok = false;          // false: the run itself failed (error says why)
  std::string error;
  uint32_t baud = 0;        // bit/s the model reports for uart1 and uart2
  double wall_s = 0;        // first byte queued until the last byte read (or the cap)
  double cpu_s = 0;         // user + system time of this process meanwhile
  uint64_t switches = 0;    // context switches of this process meanwhile (each a thread going off the CPU)
  uint64_t moved = 0;       // bytes delivered intact (by the cap), the lower of the two directions
  uint64_t lost = 0;        // bytes lost in both directions (counted or missing)
  bool capped = false;      // the time cap ended the run before `bytes` were queued
  bool realtime = false;    // the OS layer's real-time threads were granted
  uint64_t wire_faults = 0; // characters the wires' fault injection dropped or flipped
  std::string detail;       // loss break-down when something was lost
};

// uart1 <-> uart2 over a cross wire, each direction at once: a writer
// queueing blocking 4 KiB writes and a reader taking blocking reads of what
// has been queued. The reader never asks for more than was queued; when a
// lost byte leaves its last read waiting (writer through, line idle, nothing
// changing), the bytes that have not arrived are counted as lost and the line
// is padded so that the read returns. Delivered bytes are compared with what
// was sent.
DuplexResult run_duplex(const DuplexSpec& spec);

// Line capacity in characters per second: one frame is 10 bit times (8N1),
// which the model rounds to whole nanoseconds.
inline double line_bytes_per_s(uint32_t baud) {
  return baud == 0 ? 0 : 1e9 / static_cast<double>((10'000'000'000ull + baud / 2) / baud);
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed);

// What a wake-up costs this host: a bare thread, real-time where the host
// allows it (like the board's), sleeps to absolute deadlines `period` apart
// `count` times and does nothing else. Its CPU time per wake-up is what the
// host's scheduler takes for each one before any work is done; a paced line
// needs thousands a second.
struct WakeCost {
  uint64_t wakes = 0;
  double cpu_s = 0;   // CPU time of the sleeping thread
  double wall_s = 0;  // from the start of the first period to the last wake-up
  double per_wake_s() const { return wakes == 0 ? 0 : cpu_s / static_cast<double>(wakes); }
};
WakeCost measure_wakes(std::chrono::nanoseconds period, uint64_t count);

}  // namespace drvuart::bench
