// A port's traffic as text (`--trace uartN:FILE`), like tio's timestamps
// with its hex view or picocom's --logfile: one line per burst, what the
// port sent ("tx") or received ("rx"),
//
//   12.345678 uart1 tx  68 65 6c 6c 6f 0d 0a                           |hello..|
//
// with the wire time of the burst's first start bit (seconds since the
// line's origin: boot on the paced clock, the line's own virtual time on
// the instant clock), up to 16 bytes in hex and the same bytes as printable
// ASCII ('.' for the rest). A faulty frame a replayed wire brought stands
// on a line of its own with what was wrong ("framing error", "parity error",
// "break, 23 bits"). A burst is a run of characters in one direction
// with less than two character times between them; a longer burst goes on
// on the next line. The directions are kept apart, so a full-duplex line
// shows each side's bursts whole; lines of the two directions interleave
// by when their bursts end.
//
// on_frame() runs in the clock's delivery context: it only appends to a
// queue (under a priority-inheriting lock); a writer thread of its own
// formats and writes, and ends a burst that has had no character for
// kIdleEnd of wall time, so a burst shows without waiting for the next.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "line.h"
#include "os/pi_mutex.h"

namespace drvuart::sim::io {

class TraceWriter : public LineObserver {
 public:
  static constexpr size_t kBytesPerLine = 16;
  static constexpr std::chrono::milliseconds kIdleEnd{50};

  // Creates (truncates) `path`; nullptr and *error on failure.
  static std::unique_ptr<TraceWriter> open(int port, const std::string& path, std::string* error);
  ~TraceWriter() override;  // writes what is pending and closes the file
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) override;
  void on_wire_frame(int port, bool tx, const WireFrame& f) override;

  const std::string& path() const { return path_; }

  // One trace line (exposed for tests).
  static std::string format_line(int port, bool tx, uint64_t t_start_ns, const std::vector<uint8_t>& bytes,
                                 const std::string& note = {});

 private:
  TraceWriter(int port, std::string path, std::FILE* file);
  struct Burst {
    std::vector<uint8_t> bytes;
    uint64_t start_ns = 0;
    uint64_t next_due_ns = 0;  // the end of its last character plus the gap that still continues it
    std::chrono::steady_clock::time_point last_wall{};
  };
  void end_burst_locked(bool tx);
  void run();

  const int port_;
  const std::string path_;
  std::FILE* file_;
  os::PiMutex mutex_;
  std::condition_variable_any cv_;
  std::array<Burst, 2> bursts_;  // [0] rx, [1] tx
  std::vector<std::string> lines_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace drvuart::sim::io
