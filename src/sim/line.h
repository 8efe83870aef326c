// The wire of one serial port, seen from its far end, and observers of the
// characters that cross it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace drvuart::sim {

// What a far end may do with the wire it is attached to.
class Line {
 public:
  virtual ~Line() = default;
  // Queues characters towards the port's receiver. Blocks while the line's
  // inbound queue is full, at most `timeout`; returns how many it took.
  virtual size_t to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) = 0;
  // Current line rate in bit/s (follows the port's speed code).
  virtual uint32_t baud() const = 0;
  virtual int port() const = 0;
};

// The far end of a wire: a PTY, a TCP client, a file, another port, a test.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // Called once when connected; the far end may start threads that call
  // line.to_port(). The Line outlives the far end's attachment.
  virtual void attach(Line& line) = 0;
  // Characters the port has finished sending, in order. Called from the
  // board's clock thread: must not block for long (buffer and return).
  virtual void from_port(const uint8_t* data, size_t n) = 0;
  // Stops the far end's threads; after it returns no call reaches the line.
  virtual void detach() = 0;
  // Human-readable connection, e.g. "pty /dev/pts/7 (link ./run/uart1)".
  virtual std::string describe() const = 0;
};

// Sees every character frame on every wire, on the wire's own timeline.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // port 0..2; tx: sent by the port (else received by it); t_start_ns: time
  // of the start bit's leading edge on the wire's timeline; baud: bit rate of
  // that frame (10 bit times: start, 8 data LSB first, stop).
  virtual void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) = 0;
};

}  // namespace drvuart::sim
