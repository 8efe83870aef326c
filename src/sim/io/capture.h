// Captures of a serial line read back as frames: a Value Change Dump (the
// board's own `--vcd`, sigrok's or another logic analyser's) or sigrok's CSV
// export, turned into the level of one channel over time, then decoded as
// an asynchronous serial line (idle high, start bit low, data LSB first,
// optional parity, stop bits high).
//
// Pure functions over text in memory: no I/O, so the replay wire, tests and
// fuzzers drive the same code. Errors are returned as text that names the
// input's line where there is one ("line 12: ...").
#pragma once

#include <cstdint>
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

// Either of the two, chosen by content (a VCD has '$' keywords; anything
// else is taken as CSV).
std::optional<Waveform> parse_capture(std::string_view text, const ChannelChoice& channel,
                                      uint64_t sample_rate_hz, std::string* error);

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

// "8N1"-style text: data bits 5..8, parity N/E/O/M/S (either case), stop bits
// 1 or 2. nullopt when malformed.
std::optional<FrameFormat> parse_frame_format(std::string_view text);
std::string format_name(const FrameFormat& format);

}  // namespace drvuart::sim::io
