// Captures of a serial line read back as frames: a Value Change Dump (the
// board's own `--vcd`, sigrok's or another logic analyser's) or sigrok's CSV
// export, turned into the level of one channel over time, then decoded as
// an asynchronous serial line (idle high, start bit low, data LSB first,
// optional parity, stop bits high).
//
// Pure code over text: no I/O, so the replay wire, tests and fuzzers drive
// the same code. The readers take the text in chunks of any size (the
// whole-text functions below feed it as one) and hand on each level change
// as soon as it is final, so a capture of any length is read in memory that
// does not grow with it (see CaptureParser and CaptureDecoder). Errors are
// returned as text that names the input's line where there is one
// ("line 12: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line.h"

namespace drvuart::sim::io {

// One channel's level over time: `initial` from t = 0 up to the first
// change, then each change (strictly increasing times, each a real change
// of level). `end_ns` is the capture's last timestamp (at least the last
// change's time).
struct Waveform {
  struct Change {
    uint64_t t_ns;
    bool level;
  };
  std::string channel;  // the channel's name as the capture gives it
  bool initial = true;
  std::vector<Change> changes;
  uint64_t end_ns = 0;
};

// Which channel to take. Empty: the capture's only channel (an error naming
// the channels when it has several). Otherwise the channel's name as the
// capture gives it (a VCD variable's reference, with or without its scope
// path joined by '.'; a CSV column's label) or, for CSV, a 1-based column
// number among the logic columns.
struct ChannelChoice {
  std::string name;
};

// VCD: $timescale (1/10/100 s, ms, us, ns, ps, fs), $scope/$upscope, $var of
// one-bit wires (other variables are skipped), $dumpvars/$dumpon/$dumpoff,
// #time, scalar changes 0/1/x/z (x and z read as high, the idle level) and
// one-bit vector changes (b0 ID). Times that go backwards are an error, as is
// a time that does not fit 64-bit nanoseconds; times below 1 ns round to the
// nearest. Without $timescale the unit is 1 ns. Values before the first
// time (or at time 0) are `initial`; a channel with no value yet reads high.
// Two changes at one instant that return to the level before are dropped.
std::optional<Waveform> parse_vcd(std::string_view text, const ChannelChoice& channel,
                                  std::string* error);

// sigrok's CSV export (sigrok-cli -O csv): comment lines starting with ';'
// (";  Channels (2/2): rx, tx" names the columns; "; Samplerate: 1 MHz" gives
// the rate), a "META samplerate: N" line, an optional label line (its first
// field not a number: "logic,logic", "Time,rx,tx", "samples,..."; a first
// column headed Time or samples is a time column and skipped), then one row
// per sample of 0/1 values (without a label line, a row with one field more
// than the named channels starts with a time column). Sample i is at
// i * 1e9 / rate ns, rounded; `end_ns` is the end of the last sample.
// `sample_rate_hz` overrides the file's rate; one of them must be known.
std::optional<Waveform> parse_sigrok_csv(std::string_view text, const ChannelChoice& channel,
                                         uint64_t sample_rate_hz, std::string* error);

// Either of the two, chosen by content as CaptureParser does (a VCD starts
// with a '$' keyword or has "$enddefinitions" near its start; anything else
// is taken as CSV).
std::optional<Waveform> parse_capture(std::string_view text, const ChannelChoice& channel,
                                      uint64_t sample_rate_hz, std::string* error);

// Reads a capture fed in chunks of any size, cut anywhere: the same
// changes come out whatever the cuts. Each change is handed to the sink as
// soon as it is final (a change waits for the next later timestamp, since a
// change back at its instant undoes it); `initial()` is final once the first
// one is handed on. What the parser holds: the text of one unfinished line
// (at most kMaxLine bytes, else the capture is refused), a VCD's variable
// definitions and a CSV's column names; never the changes.
//
// The kind is told from the text: a VCD when its first non-blank character
// is '$' or "$enddefinitions" comes within its first kDetectBytes, else
// sigrok's CSV.
class CaptureParser {
 public:
  enum class Kind { kDetect, kVcd, kSigrokCsv };
  static constexpr size_t kMaxLine = size_t{1} << 20;
  static constexpr size_t kDetectBytes = size_t{64} << 10;
  // Returns false to stop the reading (the sink's own failure); the parser
  // then fails with an empty error() and takes no more text.
  using Sink = std::function<bool(const Waveform::Change&)>;
  // Told that the capture has reached `t_ns` with no change before it that
  // the sink has not had: the level is known up to then. A live capture's
  // last frame is complete once its time has passed, not only at the next
  // change.
  using Progress = std::function<void(uint64_t t_ns)>;

  // An empty sink keeps the changes for take_changes().
  CaptureParser(ChannelChoice channel, uint64_t sample_rate_hz, Kind kind = Kind::kDetect, Sink sink = {},
                Progress progress = {});
  ~CaptureParser();
  CaptureParser(const CaptureParser&) = delete;
  CaptureParser& operator=(const CaptureParser&) = delete;

  // False once the capture is refused (then and after: see error()).
  bool feed(std::string_view chunk);
  // The text has ended: the last change and the end time are final.
  bool finish();

  bool failed() const;
  const std::string& error() const;
  // The chosen channel's name, once the header has been read.
  const std::string& channel() const;
  bool initial() const;
  uint64_t end_ns() const;  // after finish()
  // The changes kept so far (without a sink), moved out.
  std::vector<Waveform::Change> take_changes();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct UartDecodeOptions {
  uint32_t baud = 0;    // 0: measured from the capture (see below)
  FrameFormat format;   // 8N1 by default
};

// Decodes the waveform into frames, in time order, each with its start time
// (the falling edge after idle), the rate used, the format, the data bits as
// a receiver samples them at the middle of each bit, and its faults: a low
// first stop bit is a framing error; a frame whose every bit (start, data,
// parity, stop) is low is a break, reported once with its low length in bit
// times (rounded, at most 65535; ch 0, framing_error set, parity_error not),
// after which the decoder waits for the line to go high; a break still low
// at the capture's end is measured up to the end. A low second stop bit is a
// framing error too. A wrong parity bit is a parity error (Mark: must be 1,
// Space: 0). A start bit back high at its middle is noise, not a frame. The
// next start bit is the first fall after the middle of the last stop bit;
// after a framing error that is one after the line is back high. A frame
// cut off by the capture's end (its last stop bit's middle after `end_ns`)
// is not reported. The waveform's changes must alternate in strictly
// increasing time (as the parsers give them), else it is an error.
//
// baud 0: the rate is measured from the pulses between two changes: the
// mean width of those shorter than 1.5 times the shortest is one bit time
// (so a coarse sample grid averages out). Low pulses alone count when there
// are single-bit ones, since idle time after a stop bit lengthens only high
// pulses; otherwise both levels do. That estimate then counts the bits of
// every low pulse of up to 12 bits, and their total width over their total
// count is the bit time, so an unusual rate comes out exact too. It is snapped to the nearest standard rate (the rates
// of the board's speed codes and the usual 50..4000000 series) when within
// 3 %, else taken as measured; no pulse at all is an error. A rate,
// measured or given, above 10 Mbit/s or below 10 bit/s is an error.
std::optional<std::vector<WireFrame>> decode_uart(const Waveform& wave, const UartDecodeOptions& options,
                                                  std::string* error);

// decode_uart() at a known rate, one change at a time: each frame comes out
// once the line's level at its last stop bit's middle is known (a later
// change, or the end), and the decoder keeps no changes, only the frame
// being sampled.
class UartDecoder {
 public:
  // `baud` within 10..10000000 and `format` valid (see check_decode_options()).
  UartDecoder(uint32_t baud, const FrameFormat& format, bool initial);
  // False (and *error) when `c` is not later than the change before or
  // does not change the level.
  bool push(const Waveform::Change& c, std::string* error);
  // No change comes before `t_ns`: the bits whose middles lie before it
  // are sampled.
  void advance(uint64_t t_ns);
  // The capture ends at `end_ns` (at least the last change's time).
  void finish(uint64_t end_ns);
  // The frames complete so far, moved out.
  std::vector<WireFrame> take_frames();

 private:
  enum class State { kSeekFall, kFrame, kSeekRise, kDone };
  void on_change(const Waveform::Change& c);
  void sample_until(uint64_t t, bool inclusive);
  void frame_sampled();
  uint64_t middle(unsigned k) const;

  uint32_t baud_;
  FrameFormat format_;
  unsigned parity_index_, first_stop_, last_bit_;
  bool level_;
  bool any_ = false;
  uint64_t last_t_ = 0;
  State state_ = State::kSeekFall;
  bool has_after_ = false;
  uint64_t after_ = 0;  // the next start is a fall strictly after it
  uint64_t start_ = 0;
  unsigned next_bit_ = 0;
  bool all_low_ = true, stops_low_ = true;
  WireFrame frame_;
  std::vector<WireFrame> frames_;
};

// Text to frames in one go, fed in chunks: CaptureParser into UartDecoder.
// With baud 0 the rate is measured (as decode_uart() does) from the first
// kRateChanges changes (all of them in a shorter capture), which are held
// until then; after that only the frames not yet taken are held. The
// result does not depend on how the text is cut.
class CaptureDecoder {
 public:
  static constexpr size_t kRateChanges = 65536;

  CaptureDecoder(const ChannelChoice& channel, uint64_t sample_rate_hz, const UartDecodeOptions& options);
  bool feed(std::string_view chunk);
  bool finish();
  bool failed() const { return failed_; }
  // "line 3: ..." for a capture that cannot be read, "channel rx: ..." for
  // one whose channel cannot be decoded.
  const std::string& error() const { return error_; }
  const std::string& channel() const { return parser_.channel(); }
  std::vector<WireFrame> take_frames();

 private:
  bool on_change(const Waveform::Change& c);
  bool start_decoder();
  bool fail_decode(const std::string& why);
  bool after_parser(bool ok);

  UartDecodeOptions options_;
  std::optional<UartDecoder> decoder_;
  Waveform rate_changes_;  // the changes held while the rate is measured
  std::vector<WireFrame> frames_;
  bool failed_ = false;
  std::string error_;
  CaptureParser parser_;  // last: its sink reaches the members above
};

// The format's and the given rate's faults, as decode_uart() names them
// (an empty text when both are valid; baud 0 is valid: measured).
std::string check_decode_options(const UartDecodeOptions& options);

// "8N1"-style text: data bits 5..8, parity N/E/O/M/S (either case), stop bits
// 1 or 2. nullopt when malformed.
std::optional<FrameFormat> parse_frame_format(std::string_view text);
std::string format_name(const FrameFormat& format);

}  // namespace drvuart::sim::io
