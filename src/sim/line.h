// The wire of one serial port, seen from its far end, and observers of the
// characters that cross it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace drvuart::sim {

// The shape of a character frame on a wire: what the board's own ports
// send and receive is always 8 data bits, no parity, 1 stop bit; a frame
// replayed from a capture keeps the capture's format and faults.
enum class Parity : uint8_t { None, Even, Odd, Mark, Space };

struct FrameFormat {
  uint8_t data_bits = 8;   // 5..8
  Parity parity = Parity::None;
  uint8_t stop_bits = 1;   // 1 or 2
  bool operator==(const FrameFormat&) const = default;
  // Bit times of a whole frame: start, data, parity, stop.
  unsigned bits() const { return 1u + data_bits + (parity == Parity::None ? 0u : 1u) + stop_bits; }
};

// One frame as it crossed (or is to cross) a wire.
struct WireFrame {
  uint64_t t_start_ns = 0;      // leading edge of the start bit
  uint32_t baud = 0;            // bit/s
  FrameFormat format;
  uint8_t ch = 0;               // the data bits, LSB first (a break: 0)
  bool framing_error = false;   // the (first) stop bit was low
  bool parity_error = false;    // the parity bit did not match the data
  uint16_t break_bits = 0;      // > 0: a break, the line held low this many bit times
  // Bit times the frame occupies on the wire (a break: its low time plus
  // one bit of the line back at idle).
  unsigned bits() const { return break_bits > 0 ? break_bits + 1u : format.bits(); }
  uint64_t duration_ns() const { return baud == 0 ? 0 : (uint64_t{bits()} * 1000000000ull + baud / 2) / baud; }
  bool plain() const { return format == FrameFormat{} && !framing_error && !parity_error && break_bits == 0; }
};

// A frame a replaying far end queues towards the port: its shape (the start
// time is not used) and how long the line stays idle before its start bit,
// counted from the end of the frame before it (for the first frame on a
// wire: from when the port's receiver takes it up).
struct TimedFrame {
  WireFrame frame;
  uint64_t idle_before_ns = 0;
};

// What a far end may do with the wire it is attached to.
class Line {
 public:
  virtual ~Line() = default;
  // Queues characters towards the port's receiver. Blocks while the line's
  // inbound queue is full, at most `timeout`; returns how many it took.
  virtual size_t to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) = 0;
  // Queues frames with their own timing, rate and shape (a replayed
  // capture), the same way; a far end uses either this or to_port(). A line
  // that cannot time frames takes none.
  virtual size_t to_port_timed(const TimedFrame* frames, size_t n, std::chrono::milliseconds timeout) {
    (void)frames;
    (void)n;
    (void)timeout;
    return 0;
  }
  // Current line rate in bit/s (follows the port's speed code).
  virtual uint32_t baud() const = 0;
  virtual int port() const = 0;
  // The far end has room again for what the port sends, after its room()
  // said 0: on the instant clock a transmitter held for it moves on.
  virtual void room_freed() {}
};

// What a far end that holds the port's output for someone outside (a PTY or
// TCP client, a file) did with it. Every byte the port sent is delivered,
// dropped in exactly one of the drop counters, or still queued.
struct FarEndCounts {
  bool buffered = false;           // the far end holds output (else nothing below applies)
  uint64_t delivered = 0;          // handed to the client (stream, file)
  uint64_t dropped_no_client = 0;  // oldest queued bytes dropped while no client was connected
  uint64_t dropped_slow = 0;       // dropped while a client was there but did not take them (a PTY
                                   // cannot tell that from no client: its drops all count here)
  uint64_t dropped_failed = 0;     // lost by a file far end (its buffer full, or a failed write)
  uint64_t missed = 0;             // no-client drops that the current or last client missed
  uint64_t queued = 0;             // held, not yet delivered
  // Of `delivered`: handed on, but not yet taken by the client (what a PTY's
  // kernel buffer holds for it, which a closing PTY discards; what a TCP
  // client has not acknowledged). 0 once the client has it all.
  uint64_t unread = 0;
};

// The far end of a wire: a PTY, a TCP client, a file, another port, a test.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // Called once when connected; the far end may start threads that call
  // line.to_port(). The Line outlives the far end's attachment.
  virtual void attach(Line& line) = 0;
  // Characters the port has finished sending, in order. Called from the
  // thread running the board's clock (the clock thread or a driver thread
  // standing in for an idle CPU): must not block for long (buffer and return).
  virtual void from_port(const uint8_t* data, size_t n) = 0;
  // Stops the far end's threads; after it returns no call reaches the line.
  virtual void detach() = 0;
  // Human-readable connection, e.g. "pty /dev/pts/7 (link ./run/uart1)".
  virtual std::string describe() const = 0;
  // Any thread; a far end that holds no output keeps the default.
  virtual FarEndCounts counts() const { return {}; }
  // How many more characters from_port() takes without dropping any: the
  // instant clock sends no faster than this (the paced clock sends at line
  // rate whatever it says). Called with the model's lock held, so it must
  // not call into the line; after it returns 0 the far end calls
  // Line::room_freed() once it has room again. The default: no bound.
  virtual size_t room() const { return SIZE_MAX; }
  // At the board's end, once waiting for the client is over: stops handing
  // output on and takes back what was handed on that the client has not
  // taken, where the far end can (a PTY's kernel buffer, which the closing
  // line would discard). counts() afterwards show those bytes as queued,
  // not delivered, so they are told as not delivered; what the port still
  // sends is kept, not delivered. The default: nothing to take back.
  virtual void withdraw() {}
};

// Sees every character frame on every wire, on the wire's own timeline.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // port 0..2; tx: sent by the port (else received by it); t_start_ns: time
  // of the start bit's leading edge on the wire's timeline; baud: bit rate of
  // that frame (10 bit times: start, 8 data LSB first, stop).
  virtual void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) = 0;
  // A frame that is not a plain 8N1 character (a replayed frame with
  // another format, a framing or parity error, or a break). An observer
  // that draws or logs frames overrides it; the default sees its character.
  virtual void on_wire_frame(int port, bool tx, const WireFrame& f) {
    on_frame(port, tx, f.ch, f.t_start_ns, f.baud);
  }
};

}  // namespace drvuart::sim
