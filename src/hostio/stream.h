// The one serial/TCP layer of the host tools, on Boost.Asio.
//
// A Stream is a byte pipe to a device: a tty or PTY path (Asio serial_port, raw 8N1 at the given
// speed) or "tcp:[HOST:]PORT" (an Asio TCP client; HOST defaults to 127.0.0.1). Every call has a
// deadline; cancel() may come from any thread or a signal handler and makes pending and later
// calls fail promptly. One thread does the reads and writes (the same or another, not both at
// once per direction).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace drvuart::hostio {

class Stream {
 public:
  // nullptr and *error ("cannot open DEVICE: why") when it cannot be opened or the spelling is bad.
  static std::unique_ptr<Stream> open(const std::string& device, uint32_t baud, std::string* error);
  virtual ~Stream();
  // Writes every byte; false and *error on failure or when `timeout` passes first.
  virtual bool write_all(std::span<const uint8_t> data, std::chrono::milliseconds timeout, std::string* error) = 0;
  // Waits at most `timeout` for at least one byte; returns the count (> 0), 0 on time-out,
  // -1 and *error on end of stream / failure / cancel().
  virtual ptrdiff_t read_some(std::span<uint8_t> buf, std::chrono::milliseconds timeout, std::string* error) = 0;
  // Thread- and signal-handler-safe (e.g. called from a signal-watching thread): pending and later
  // reads/writes return -1/false promptly.
  virtual void cancel() = 0;
};

}  // namespace drvuart::hostio
