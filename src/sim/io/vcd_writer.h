// Waveform trace of the board's wires as a Value Change Dump (`--vcd FILE`).
//
// Six one-bit wires, uart0_tx, uart0_rx, uart1_tx, uart1_rx, uart2_tx,
// uart2_rx (tx: what the port sends), idle high, all 1 at #0. Each frame is
// drawn at its real bit times from on_frame()'s start time and rate: start
// bit 0, 8 data bits LSB first, stop bit 1. Timescale 1 ns (a bit at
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
// at open, the value changes at close.
//
// Thread-safe: on_frame() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

class VcdWriter : public LineObserver {
 public:
  static constexpr size_t kDefaultChunkFrames = size_t{1} << 20;
  static constexpr int kWires = 6;
  static constexpr uint64_t kLeadInNs = 1000000;

  // Creates (truncates) `path` and writes the header. nullptr and *error on
  // failure.
  static std::unique_ptr<VcdWriter> open(const std::string& path, std::string* error,
                                         size_t chunk_frames = kDefaultChunkFrames);
  ~VcdWriter() override;  // close(), when not done yet
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) override;

  // Writes every value change and closes the file; frames reported after it
  // are ignored (counted). False and *error when something could not be
  // written (the file then ends early, or misses spilled frames).
  bool close(std::string* error = nullptr);

  uint64_t frames() const;       // frames taken
  uint64_t ignored() const;      // frames refused: bad port or rate, or after close
  size_t spilled_chunks() const;
  const std::string& path() const { return path_; }

  // "uart<port>_tx" / "uart<port>_rx" of wire port*2 + (tx ? 0 : 1).
  static std::string wire_name(int wire);

 private:
  struct Frame {
    uint64_t t;     // start bit's leading edge, ns
    uint32_t baud;
    uint8_t wire;
    uint8_t ch;
  };
  static_assert(sizeof(Frame) == 16, "spilled records are 16 bytes");

  VcdWriter(UniqueFd fd, std::string path, size_t chunk_frames);
  bool spill_locked();
  bool write_all(int fd, const void* data, size_t n);
  bool write_body(std::string* error);

  UniqueFd fd_;
  std::string path_;
  size_t chunk_frames_;

  mutable std::mutex mutex_;
  std::vector<Frame> chunk_;
  UniqueFd spill_fd_;
  std::vector<std::pair<uint64_t, uint64_t>> runs_;  // (first record, count) in spill_fd_
  uint64_t frames_ = 0;
  uint64_t ignored_ = 0;
  bool closed_ = false;
  std::string error_;  // first failure while tracing
};

}  // namespace drvuart::sim::io
