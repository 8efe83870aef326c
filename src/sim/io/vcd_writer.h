// Waveform trace of the board's wires as a Value Change Dump (`--vcd FILE`).
//
// Six one-bit wires, uart0_tx, uart0_rx, uart1_tx, uart1_rx, uart2_tx,
// uart2_rx (tx: what the port sends), idle high, all 1 at #0. Each frame is
// drawn at its real bit times from on_frame()'s start time and rate: start
// bit 0, 8 data bits LSB first, stop bit 1. A frame replayed from a capture
// (on_wire_frame()) is drawn in its own format with its faults: a parity
// bit (inverted for a parity error), a low stop bit for a framing error, a
// break as the line held low for its length. Timescale 1 ns (a bit at
// 921600 bit/s is 1085 ns, so rounding moves an edge by at most 0.05 % of a
// bit). Wire time t is written at #(t + kLeadInNs): the trace opens with a
// millisecond of idle line, so that a frame at a timeline's very origin (the
// instant clock starts every line at 0) still shows a decoder its falling
// edge after idle.
//
// Lines keep independent timelines (in the instant clock each has its own
// virtual time) and frames of different ports arrive in any interleaving,
// so no frame can be written before every frame that might precede it is
// known: frames are kept in memory, in chunks of `chunk_frames` records of
// 16 bytes (default 1 Mi frames = 16 MiB). A full chunk is sorted and
// spilled to an unnamed temporary file beside the output; close() merges
// the chunks into the file in time order, with strictly increasing
// timestamps. Memory: one chunk while tracing; at close one chunk plus
// 16 KiB per spilled chunk. The header (and the initial values) is written
// at open.
//
// Readable while running: flush() writes every change known so far; with
// a `flush_every` period a flusher thread does it on its own. It sleeps
// while nothing is unwritten (on_frame() wakes it once per period, not per
// frame) and, when frames keep coming, writes only up to a guard of
// 50 ms + two of the longest frames before the latest frame end, since a
// frame of another line still in flight may start before that; once no
// frame has come for a period it writes the rest. A frame reported after
// the file has passed its start cannot go in its place any more: it is
// moved to just after the last written timestamp (keeping its bit times)
// and counted by late(). On the paced clock that needs a frame delivered
// more than the guard late; on the instant clock, lines whose virtual times
// run far apart.
//
// Thread-safe: on_frame() may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/pi_mutex.h"

#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

class VcdWriter : public LineObserver {
 public:
  static constexpr size_t kDefaultChunkFrames = size_t{1} << 20;
  static constexpr int kWires = 6;
  static constexpr uint64_t kLeadInNs = 1000000;
  static constexpr uint32_t kMaxBaud = (1u << 24) - 1;

  static constexpr std::chrono::milliseconds kBoardFlushEvery{200};

  // Creates (truncates) `path` and writes the header. nullptr and *error on
  // failure. `flush_every` > 0 starts the flusher thread with that period.
  static std::unique_ptr<VcdWriter> open(const std::string& path, std::string* error,
                                         size_t chunk_frames = kDefaultChunkFrames,
                                         std::chrono::milliseconds flush_every = std::chrono::milliseconds{0});
  ~VcdWriter() override;  // close(), when not done yet
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) override;
  void on_wire_frame(int port, bool tx, const WireFrame& f) override;

  // Writes every value change and closes the file; frames reported after it
  // are ignored (counted). False and *error when something could not be
  // written (the file then ends early, or misses spilled frames).
  bool close(std::string* error = nullptr);

  // Writes every change reported so far (the file then parses up to its
  // last timestamp). False and *error when writing failed.
  bool flush(std::string* error = nullptr);

  uint64_t frames() const;       // frames taken
  uint64_t ignored() const;      // frames refused: bad port or rate, or after close
  size_t spilled_chunks() const;
  uint64_t late() const;         // frames moved after the written part (see above)
  uint64_t flushes() const;      // flushes that wrote something, by either path
  const std::string& path() const { return path_; }

  // "uart<port>_tx" / "uart<port>_rx" of wire port*2 + (tx ? 0 : 1).
  static std::string wire_name(int wire);

 private:
  struct Frame {
    uint64_t t;             // start bit's leading edge, ns
    uint32_t baud : 24;     // rates above 16 Mbit/s are refused
    uint32_t shape : 8;     // 0: 8N1; else the format and faults (vcd_writer.cpp)
    uint8_t wire;
    uint8_t ch;
    uint16_t break_bits;    // > 0: a break this many bit times long
  };
  static_assert(sizeof(Frame) == 16, "spilled records are 16 bytes");

  struct Edge {
    uint64_t t;
    uint64_t seq;
    uint8_t wire;
    uint8_t value;
    bool operator>(const Edge& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };

  VcdWriter(UniqueFd fd, std::string path, size_t chunk_frames);
  void take_locked(const Frame& f, unsigned bits);
  bool spill_locked();
  bool write_all(int fd, const void* data, size_t n);
  // Writes every edge before file time `limit`; what lies after stays.
  bool write_until_locked(uint64_t limit, std::string* error);
  bool unwritten_locked() const { return !chunk_.empty() || !runs_.empty() || !pending_.empty(); }
  void flusher_loop(std::chrono::milliseconds every);

  UniqueFd fd_;
  std::string path_;
  size_t chunk_frames_;

  // The paced clock's real-time thread reports frames under this lock while
  // the flusher, a normal thread, holds it for a whole write: with priority
  // inheritance the flusher runs at the clock's priority until it lets go,
  // so a busy host cannot keep the clock waiting behind it.
  mutable os::PiMutex mutex_;
  std::vector<Frame> chunk_;
  UniqueFd spill_fd_;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // (first record, count) in spill_fd_
  uint64_t frames_ = 0;
  uint64_t ignored_ = 0;
  bool closed_ = false;
  std::string error_;  // first failure while tracing

  // What the file holds so far.
  uint64_t now_ = 0;              // its last timestamp
  uint8_t state_[kWires];         // each wire's last written value
  std::vector<Edge> pending_;     // edges at or after the last limit, of frames already taken
  uint64_t seq_ = 0;
  uint64_t end_ = 0;              // end of the last stop bit taken into the file
  uint64_t latest_end_ = 0;       // of every frame taken
  uint64_t longest_ = 0;          // frame length, file ns
  uint64_t arrived_ = 0;          // frames since the last flush
  uint64_t late_ = 0;
  uint64_t flushes_ = 0;

  bool stop_ = false;
  os::PiCondVar wake_;
  std::chrono::steady_clock::time_point last_flush_;
  std::thread flusher_;  // last: started once everything above exists
};

}  // namespace drvuart::sim::io
