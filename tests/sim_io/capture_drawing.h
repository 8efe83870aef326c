// Captures drawn bit by bit for the tests of the capture reader and the
// replay wire: the wire bits of a frame, a waveform built from them, and
// that waveform as a one-channel VCD as a logic analyser writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/capture.h"
#include "line.h"

namespace drvuart::test {

// Edge k of a frame starting at t, as the board's trace rounds it.
inline uint64_t bit_edge(uint64_t t, uint32_t baud, uint64_t k) { return t + (k * 1000000000ull + baud / 2) / baud; }

// A waveform drawn level by level.
class Drawing {
 public:
  explicit Drawing(bool initial = true) { w_.initial = initial; }
  void set(uint64_t t, bool level) {
    const bool now = w_.changes.empty() ? w_.initial : w_.changes.back().level;
    if (level == now) return;
    if (!w_.changes.empty() && w_.changes.back().t_ns == t) w_.changes.pop_back();  // back to back
    else w_.changes.push_back({t, level});
    w_.end_ns = t;
  }
  // Wire bits ('0'/'1', in the order they are sent) from t on, then high;
  // returns the end of the last bit.
  uint64_t bits(uint64_t t, uint32_t baud, std::string_view wire) {
    for (size_t k = 0; k < wire.size(); ++k) set(bit_edge(t, baud, k), wire[k] == '1');
    const uint64_t end = bit_edge(t, baud, wire.size());
    set(end, true);
    return end;
  }
  sim::io::Waveform done(uint64_t end_ns) {
    w_.end_ns = std::max(w_.end_ns, end_ns);
    return w_;
  }

 private:
  sim::io::Waveform w_;
};

// The wire bits of one frame: start, data LSB first, parity (its right
// value, or `parity_bit` when that is 0 or 1), stop bits.
inline std::string wire_bits(uint8_t ch, const sim::FrameFormat& f, int parity_bit = -1) {
  using sim::Parity;
  std::string s = "0";
  int ones = 0;
  for (int k = 0; k < f.data_bits; ++k) {
    const bool b = (ch >> k) & 1;
    ones += b;
    s += b ? '1' : '0';
  }
  if (f.parity != Parity::None) {
    bool p = f.parity == Parity::Even ? ones % 2 == 1 : f.parity == Parity::Odd ? ones % 2 == 0
                                                                                : f.parity == Parity::Mark;
    if (parity_bit >= 0) p = parity_bit == 1;
    s += p ? '1' : '0';
  }
  s += std::string(f.stop_bits, '1');
  return s;
}

// The waveform as a VCD of one wire `name` in scope `la`, 1 ns timescale.
inline std::string vcd_of(const sim::io::Waveform& w, const std::string& name) {
  std::string text = "$timescale 1ns $end\n$scope module la $end\n$var wire 1 ! " + name +
                     " $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n" + (w.initial ? "1" : "0") +
                     "!\n$end\n";
  for (const auto& c : w.changes) text += "#" + std::to_string(c.t_ns) + "\n" + (c.level ? "1" : "0") + "!\n";
  return text + "#" + std::to_string(w.end_ns) + "\n";
}

}  // namespace drvuart::test
