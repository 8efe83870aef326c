// Captures read back as frames: the board's own VCD and sigrok-cli's CSV of
// a VCD decoded to the bytes and start times that made them, the decoder's
// faults and formats over waveforms drawn bit by bit, levels and timescales
// of the VCD reader, and malformed inputs refused with their line.
#include "io/capture.h"

#include <gtest/gtest.h>

#include <random>

#include "capture_drawing.h"
#include "io/vcd_writer.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;
// Nanoseconds per second. Dividing it by a rate gives a bit time truncated to whole nanoseconds,
// 104166 at 9600 bit/s, so exact bit positions come from bit_edge() instead.
constexpr uint64_t kNs = 1000000000ull;

// With baud left at 0 the rate is measured from the waveform. A refusal is recorded as a test
// failure but does not stop the test: the caller gets an empty list, so it must check the size
// before it indexes a frame.
std::vector<WireFrame> decode(const Waveform& w, uint32_t baud = 0, FrameFormat fmt = {}) {
  std::string error;
  auto frames = decode_uart(w, UartDecodeOptions{baud, fmt}, &error);
  EXPECT_TRUE(frames) << error;
  return frames ? *frames : std::vector<WireFrame>{};
}

// Zero bytes stay in the string, so compare the result with strings built with an explicit length.
// Error flags are not looked at: a break adds a zero byte like any character.
std::string bytes_of(const std::vector<WireFrame>& frames) {
  std::string out;
  for (const WireFrame& f : frames) out += static_cast<char>(f.ch);
  return out;
}

// ------------------------------------------------------------ the board's VCD

TEST(Capture, TheBoardsOwnTraceDecodesToItsBytesStartTimesAndRates) {
  TempDir dir;
  const std::string path = dir.file("board.vcd");
  std::string error;
  auto vcd = VcdWriter::open(path, &error);
  ASSERT_TRUE(vcd) << error;

  struct Wire {
    int port;
    uint32_t baud;
    std::vector<std::pair<uint8_t, uint64_t>> sent;  // (byte, start time)
  };
  std::vector<Wire> wires = {{0, 9600, {}}, {1, 115200, {}}, {2, 921600, {}}};
  std::mt19937 rng(7);
  const std::vector<uint8_t> fixed = {0x00, 0xff, 0x55, 0xaa, 0x80, 0x01};
  for (Wire& w : wires) {
    uint64_t t = 0;  // a frame at the timeline's very origin, as the instant clock gives
    // A frame is ten bits: start, eight data and stop. At 9600 bit/s that is about 1.04 ms.
    const uint64_t frame = bit_edge(0, w.baud, 10);
    for (int i = 0; i < 60; ++i) {
      // The fixed bytes come first on each wire, for the longest and shortest pulses a frame can
      // hold. The rest come from a generator with a constant seed, so that a failure repeats.
      const uint8_t ch = i < static_cast<int>(fixed.size()) ? fixed[i] : static_cast<uint8_t>(rng());
      w.sent.emplace_back(ch, t);
      vcd->on_frame(w.port, false, ch, t, w.baud);
      // Back to back, a fraction of a bit apart, or several frames apart.
      const uint64_t gaps[] = {0, 0, frame / 37, frame * 3 + 11};
      // Half the draws leave no gap. At 9600 bit/s frame / 37 is 28153 ns, about a quarter of a
      // bit, so the next start edge falls off the bit grid of the frame before and the decoder
      // must align anew on each start.
      t += frame + gaps[rng() % 4];
    }
  }
  // The file is read back only after close() has succeeded, so the text parsed below is the
  // complete trace.
  ASSERT_TRUE(vcd->close(&error)) << error;
  const std::string text = read_file(path);

  for (const Wire& w : wires) {
    SCOPED_TRACE("uart" + std::to_string(w.port) + "_rx");
    // Only port 1 is asked for with its scope in front, so both spellings of a channel are tried.
    // The waveform reports the bare name in either case. The odd wire index is where on_frame()
    // with false put the frames.
    const std::string name = (w.port == 1 ? "board." : "") + VcdWriter::wire_name(w.port * 2 + 1);
    auto wave = parse_capture(text, ChannelChoice{name}, 0, &error);
    ASSERT_TRUE(wave) << error;
    EXPECT_EQ(wave->channel, VcdWriter::wire_name(w.port * 2 + 1));
    // No rate is passed, so the baud compared below is the one measured from the edges of the
    // trace.
    const auto frames = decode(*wave);
    ASSERT_EQ(frames.size(), w.sent.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(frames[i].ch, w.sent[i].first);
      // The trace writes each start edge at exactly t + its lead-in.
      EXPECT_EQ(frames[i].t_start_ns, w.sent[i].second + VcdWriter::kLeadInNs);
      EXPECT_EQ(frames[i].baud, w.baud);
      EXPECT_TRUE(frames[i].plain());
    }
  }
}

// ------------------------------------------------------------ sigrok's CSV

// A VCD at a 1 us timescale of two wires at 9600 bit/s, rx and tx.
std::string two_wire_vcd(const std::string& rx, const std::string& tx) {
  // Both wires are drawn one after the other, but a VCD needs its times in ascending order. The
  // map sorts the changes by time and joins those of both wires that fall on the same microsecond.
  std::map<uint64_t, std::string> at;  // us -> changes
  uint64_t end = 0;
  // Draws one wire from its idle high level and records only the bits that differ from the one
  // before. The id must be the one the header below gives that wire.
  auto draw = [&](const std::string& text, char id, uint64_t t0) {
    uint64_t t = t0;
    bool level = true;
    for (char c : text) {
      const std::string w = wire_bits(static_cast<uint8_t>(c), FrameFormat{});
      for (size_t k = 0; k < w.size(); ++k) {
        const bool b = w[k] == '1';
        // Edges are worked out in ns and rounded to the nearest microsecond. The first bit of rx
        // ends about 604167 ns into the trace, and (604167 + 500) / 1000 gives 604. Each edge is
        // rounded from the exact time, so the error does not add up over a frame.
        if (b != level) at[(bit_edge(t, 9600, k) + 500) / 1000] += std::string(1, b ? '1' : '0') + id + "\n";
        level = b;
      }
      t = bit_edge(t, 9600, 10) + 3000;
    }
    // Leaves about two bit times of idle after the later of the two wires, so that the last stop
    // bit lies wholly inside the capture.
    end = std::max(end, t / 1000 + 200);
  };
  // The wires start 230 us apart, a little over two bits at 9600, so their frames overlap and a
  // reader that mixed up the columns would not get either text.
  draw(rx, '!', 500000);
  draw(tx, '"', 730000);
  std::string out =
      "$timescale 1 us $end\n$scope module top $end\n$var wire 1 ! rx $end\n$var wire 1 \" tx $end\n"
      "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n$end\n";
  for (const auto& [t, changes] : at) out += "#" + std::to_string(t) + "\n" + changes;
  // A last time with no change after it sets where the capture ends; without it the trace would
  // stop at the last edge.
  out += "#" + std::to_string(end) + "\n";
  return out;
}

class SigrokCsv : public NeedsSigrok {};

TEST_F(SigrokCsv, EveryLabelAndTimeVariantDecodesLikeTheVcdItCameFrom) {
  TempDir dir;
  // The length of 17 is needed because the text holds a zero byte, where a plain literal would be
  // cut: 14 characters up to the space, then the three bytes.
  const std::string rx = std::string("Hello, sigrok \x00\xff\x7f", 17), tx = "the other wire";
  const std::string vcd_text = two_wire_vcd(rx, tx);
  const std::string vcd = dir.file("in.vcd");
  std::ofstream(vcd) << vcd_text;

  std::string error;
  auto from_vcd = parse_vcd(vcd_text, ChannelChoice{"rx"}, &error);
  ASSERT_TRUE(from_vcd) << error;
  // The VCD is checked on its own first. It is the reference for the CSV below, so a failure here
  // points at the drawing or the VCD reader and not at the CSV.
  ASSERT_EQ(bytes_of(decode(*from_vcd)), rx);

  // The same choices and the same refusal are expected of each variant. With label=off too, the
  // channels must be found by name, so the reader cannot depend on a row of labels.
  const std::string variants[] = {"csv", "csv:label=channel", "csv:time=true", "csv:label=channel:time=true",
                                  "csv:label=off", "csv:label=off:time=true"};
  for (const std::string& v : variants) {
    SCOPED_TRACE(v);
    Subprocess p({sigrok_cli(), "-I", "vcd", "-i", vcd, "-O", v}, dir.file("err"));
    ASSERT_EQ(p.wait(), 0) << read_file(dir.file("err"));
    const std::string csv = p.output();
    // A channel can be chosen by name or by its position counted from 1. The first entry is
    // spelled as std::pair because the element type of the list is deduced from it; the others
    // convert to it.
    for (const auto& [choice, want] : {std::pair{"rx", rx}, {"tx", tx}, {"1", rx}, {"2", tx}}) {
      SCOPED_TRACE(choice);
      auto wave = parse_capture(csv, ChannelChoice{choice}, 0, &error);
      ASSERT_TRUE(wave) << error;
      EXPECT_EQ(bytes_of(decode(*wave)), want);
      if (want == rx) {
        // One sample per microsecond: the same edges as the VCD's.
        ASSERT_EQ(wave->changes.size(), from_vcd->changes.size());
        for (size_t i = 0; i < wave->changes.size(); ++i) {
          EXPECT_EQ(wave->changes[i].t_ns, from_vcd->changes[i].t_ns) << i;
        }
      }
    }
    // Two channels, no choice: refused, naming both.
    EXPECT_FALSE(parse_capture(csv, ChannelChoice{}, 0, &error));
    // The message must list the channels in the order of their columns, so that the user can pick
    // one from it.
    EXPECT_NE(error.find("rx, tx"), std::string::npos) << error;
  }
}

// 115200 bit/s sampled at 1 MHz: each bit is 8 or 9 samples, and the rate
// still comes out as 115200.
TEST(Capture, CoarseSamplesSnapToTheTrueRate) {
  // A lone bit seen as 8 samples reads as 125000 bit/s and as 9 samples as 111111, both more than
  // 3 % away from 115200. One short pulse is therefore not enough to find the rate.
  const uint32_t baud = 115200;
  const uint64_t rate = 1000000;
  std::mt19937 rng(3);
  std::string sent;
  Drawing d;
  uint64_t t = 20000;
  for (int i = 0; i < 200; ++i) {
    const uint8_t ch = static_cast<uint8_t>(rng());
    sent += static_cast<char>(ch);
    // The gap is 0, 4 or 8 us, less than one bit of 8.68 us, so start edges keep shifting against
    // the 1 us sample grid.
    t = d.bits(t, baud, wire_bits(ch, FrameFormat{})) + (rng() % 3) * 4000;
  }
  const Waveform truth = d.done(t + 20000);
  std::string csv = "; Channels (1/1): rx\nlogic\n";
  size_t next = 0;
  bool level = truth.initial;
  // Samples the true waveform at fixed instants: each row holds the level after the last change at
  // or before its time, as a logic analyser would see it. Multiplying before dividing keeps the
  // sample times exact for rates that do not divide a second evenly.
  for (uint64_t i = 0; i * kNs / rate < truth.end_ns; ++i) {
    const uint64_t ts = i * kNs / rate;
    while (next < truth.changes.size() && truth.changes[next].t_ns <= ts) level = truth.changes[next++].level;
    csv += level ? "1\n" : "0\n";
  }
  std::string error;
  // The text names a channel but no rate, and a rate argument of 0 means none was given, so the
  // rows cannot be placed in time. The next call reads the same text with the rate supplied.
  EXPECT_FALSE(parse_sigrok_csv(csv, {}, 0, &error)) << "no rate anywhere";
  EXPECT_NE(error.find("sample rate"), std::string::npos) << error;
  auto wave = parse_sigrok_csv(csv, {}, rate, &error);
  ASSERT_TRUE(wave) << error;
  EXPECT_EQ(wave->channel, "rx");
  const auto frames = decode(*wave);
  EXPECT_EQ(bytes_of(frames), sent);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].baud, baud);
}

// ------------------------------------------------------------ the decoder

struct Piece {
  uint64_t gap_bits;  // idle high before it
  std::string wire;   // its bits as sent; "glitch": low for a sixth of a bit
};
struct Want {
  uint8_t ch;
  bool framing = false;
  bool parity = false;
  uint16_t break_bits = 0;
  int piece = -1;  // its start is that piece's first bit
};
// The tables fill this by position and leave out the trailing fields, so a new field belongs at
// the end with a default that keeps the existing rows as they are.
struct DecodeCase {
  const char* name;
  FrameFormat fmt;
  std::vector<Piece> pieces;
  std::vector<Want> want;
  bool starts_low = false;  // low for the first 5 bits, as if cut into a frame
  int64_t tail_bits = 3;    // of the capture after the last piece (negative: cut into it)
  bool ends_low = false;    // the last piece does not return high before the end
};

// The text must be a valid format name, because the result is dereferenced without a check. Use it
// only with literals such as those in the table below.
FrameFormat fmt(const char* text) { return *parse_frame_format(text); }

TEST(Capture, DecoderFaultsFormatsAndEdgesOfTheCapture) {
  const FrameFormat n81 = fmt("8N1");
  const std::string A = wire_bits('A', n81), B = wire_bits('B', n81);
  // An 8N1 frame is ten characters, so the first nine are the start bit and the data, and the
  // added 0 takes the place of the stop bit.
  const std::string A_fe = A.substr(0, 9) + "0";  // stop bit low
  // A third argument to wire_bits() forces the parity bit. 0x03 has two ones, so odd parity needs
  // a 1 and the forced 0 is an error. A break needs the whole frame low, parity and stop included,
  // and its length counts the full low run from the start edge: 50 low bits give 50. With odd
  // parity the byte 0 carries a high parity bit, so a low stop makes it a framing error only.
  const DecodeCase cases[] = {
      {"back to back", n81, {{2, A}, {0, B}, {0, A}}, {{'A', 0, 0, 0, 0}, {'B', 0, 0, 0, 1}, {'A', 0, 0, 0, 2}}},
      {"framing error, then resync on the next fall after high", n81,
       {{2, A_fe + "00"}, {1, B}}, {{'A', true, 0, 0, 0}, {'B', 0, 0, 0, 1}}},
      {"a break with its length, then a frame", n81,
       {{2, std::string(50, '0')}, {4, A}}, {{0, true, false, 50, 0}, {'A', 0, 0, 0, 1}}},
      {"all-zero data with a high stop is a character", n81, {{1, wire_bits(0, n81)}}, {{0, 0, 0, 0, 0}}},
      {"even parity right and wrong", fmt("8E1"),
       {{1, wire_bits(0x03, fmt("8E1"))}, {1, wire_bits(0x01, fmt("8E1"), 0)}},
       {{0x03, 0, false, 0, 0}, {0x01, 0, true, 0, 1}}},
      {"odd parity right and wrong", fmt("8O1"),
       {{1, wire_bits(0x03, fmt("8O1"))}, {1, wire_bits(0x03, fmt("8O1"), 0)}},
       {{0x03, 0, false, 0, 0}, {0x03, 0, true, 0, 1}}},
      {"mark parity must be 1", fmt("8M1"),
       {{1, wire_bits(0x10, fmt("8M1"))}, {1, wire_bits(0x10, fmt("8M1"), 0)}},
       {{0x10, 0, false, 0, 0}, {0x10, 0, true, 0, 1}}},
      {"space parity must be 0", fmt("8S1"),
       {{1, wire_bits(0x10, fmt("8S1"))}, {1, wire_bits(0x10, fmt("8S1"), 1)}},
       {{0x10, 0, false, 0, 0}, {0x10, 0, true, 0, 1}}},
      {"a high parity bit in a low frame is no break", fmt("8O1"), {{1, wire_bits(0, fmt("8O1")).substr(0, 10) + "0"}},
       {{0, true, false, 0, 0}}},
      {"a break with parity", fmt("8E1"), {{1, std::string(40, '0')}}, {{0, true, false, 40, 0}}},
      {"7E1 keeps 7 data bits", fmt("7E1"),
       {{1, wire_bits(0x7f, fmt("7E1"))}, {0, wire_bits(0x2a, fmt("7E1"))}},
       {{0x7f, 0, 0, 0, 0}, {0x2a, 0, 0, 0, 1}}},
      {"8N2: a low second stop bit is a framing error", fmt("8N2"),
       {{1, wire_bits('A', fmt("8N2"))}, {0, wire_bits('B', fmt("8N2")).substr(0, 10) + "0"}, {1, wire_bits('A', fmt("8N2"))}},
       {{'A', 0, 0, 0, 0}, {'B', true, 0, 0, 1}, {'A', 0, 0, 0, 2}}},
      {"a capture starting low waits for idle", n81, {{2, A}}, {{'A', 0, 0, 0, 0}}, true},
      {"a frame cut off by the end is not reported", n81, {{1, A}, {1, B}}, {{'A', 0, 0, 0, 0}}, false, -2},
      {"a break still low at the end runs to it", n81, {{1, A}, {1, std::string(30, '0')}},
       {{'A', 0, 0, 0, 0}, {0, true, false, 30, 1}}, false, 0, true},
      {"a start bit back high by its middle is noise", n81, {{2, "glitch"}, {3, A}}, {{'A', 0, 0, 0, 1}}},
  };
  const uint32_t baud = 9600;
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Drawing d(!c.starts_low);
    std::vector<uint64_t> starts;
    uint64_t t = 0;
    // The line is low for five bits before it first goes high. The decoder has not seen that frame
    // start, so it must not take the opening low level for a start bit.
    if (c.starts_low) {
      t = bit_edge(t, baud, 5);
      d.set(t, true);
    }
    const uint64_t bit = kNs / baud;
    for (const Piece& p : c.pieces) {
      t += p.gap_bits * bit;
      // Recorded for a glitch as well, so that the index in Want::piece counts all pieces: the
      // character after the glitch is piece 1, not 0.
      starts.push_back(t);
      if (p.wire == "glitch") {
        d.set(t, false);
        // At 9600 bit/s the low lasts 17361 ns, well short of the middle of a start bit at about
        // 52083 ns, so the line is high again when the start bit would be confirmed.
        d.set(t + bit / 6, true);
        t += bit / 6;
        continue;
      }
      t = d.bits(t, baud, p.wire);
    }
    Waveform w = d.done(0);
    if (c.ends_low) w.changes.pop_back();  // the return high that bits() drew
    // The end is set here and not by done(), since it can lie before the last edge drawn. The sum
    // is signed because tail_bits may be negative: -2 takes 208332 ns off, which cuts away the
    // last data bit and the stop bit.
    w.end_ns = static_cast<uint64_t>(static_cast<int64_t>(t) + c.tail_bits * static_cast<int64_t>(bit));
    // The rate is given and not measured, because a glitch or a lone break has no pulse that shows
    // the true bit time.
    const auto frames = decode(w, baud, c.fmt);
    ASSERT_EQ(frames.size(), c.want.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      const WireFrame& f = frames[i];
      EXPECT_EQ(f.ch, c.want[i].ch);
      EXPECT_EQ(f.framing_error, c.want[i].framing);
      EXPECT_EQ(f.parity_error, c.want[i].parity);
      EXPECT_EQ(f.break_bits, c.want[i].break_bits);
      EXPECT_EQ(f.format, c.fmt);
      EXPECT_EQ(f.baud, baud);
      if (c.want[i].piece >= 0) {
        EXPECT_EQ(f.t_start_ns, starts[static_cast<size_t>(c.want[i].piece)]);
      }
    }
  }
}

TEST(Capture, RateMeasurementAndItsLimits) {
  // Draws text with 1 ms of idle before and after it. idle_ns goes before each character, so
  // between two characters it lengthens the high level of the stop bit.
  auto line = [](uint32_t baud, const std::string& text, uint64_t idle_ns = 0) {
    Drawing d;
    uint64_t t = 1000000;
    for (char c : text) t = d.bits(t + idle_ns, baud, wire_bits(static_cast<uint8_t>(c), FrameFormat{}));
    return d.done(t + 1000000);
  };
  std::string error;
  // Within 3 % of a standard rate: snapped; further off: taken as measured.
  for (const auto& [true_baud, want] : std::vector<std::pair<uint32_t, uint32_t>>{
           {9600, 9600}, {9800, 9600}, {10000, 10000}, {1200, 1200}, {3000000, 3000000}, {31250, 31250}}) {
    // 9800 is 2.1 % above 9600 and snaps to it, while 10000 is 4.2 % above and stays as measured.
    // 31250 has a bit of exactly 32000 ns, so measuring it loses nothing.
    SCOPED_TRACE(true_baud);
    const auto frames = decode(line(true_baud, "Uh?"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].baud, want);
    EXPECT_EQ(bytes_of(frames), "Uh?");
  }
  // Idle high a fraction of a bit after each stop bit lengthens those high
  // pulses, not the low ones: a rate off the standard ones still comes out
  // exact. Without single-bit low pulses (every start bit followed by a 0
  // bit) the low pulses of several bits give it, counted in the bit time
  // that pulses of both levels suggest.
  for (const char* text : {"Uh?Uh?", "\x02\x04\x02"}) {
    SCOPED_TRACE(text);
    // The extra 1000 ns turns a stop bit of 32000 ns into 33000, which alone would read as 30303
    // bit/s. The second text has low pulses of 2, 6, 3 and 5 bits and none of one bit, so the
    // decoder must work out how many bits each one holds.
    const auto idle = decode(line(31250, text, 1000));
    ASSERT_EQ(bytes_of(idle), text);
    EXPECT_EQ(idle[0].baud, 31250u);
  }
  // Too fast, too slow, nothing to measure, a given rate out of range.
  EXPECT_FALSE(decode_uart(line(20000000, "U"), {}, &error));
  EXPECT_NE(error.find("outside"), std::string::npos) << error;
  EXPECT_FALSE(decode_uart(line(5, "U"), {}, &error));
  EXPECT_NE(error.find("outside"), std::string::npos) << error;
  // A line without edges cannot give a rate, so measuring is refused. With a valid rate given, the
  // same line is a good capture that holds no frames, while a rate of 5 is refused whatever the
  // waveform holds.
  Waveform flat;
  flat.end_ns = 1000;
  EXPECT_FALSE(decode_uart(flat, {}, &error));
  EXPECT_NE(error.find("no pulse"), std::string::npos) << error;
  EXPECT_FALSE(decode_uart(flat, UartDecodeOptions{5, {}}, &error));
  EXPECT_TRUE(decode(flat, 9600).empty());

  // A break far longer than 16 bits of count: saturated, and found without
  // walking its bits.
  Waveform huge;
  // The low level lasts about 4.6e18 ns. At 250 ns a bit that is some 1.8e16 bits, far too many to
  // step through one by one, and the count must stop at 65535 instead of wrapping.
  huge.changes = {{1000, false}, {uint64_t{1} << 62, true}};
  huge.end_ns = (uint64_t{1} << 62) + 1000000;
  const auto frames = decode(huge, 4000000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].break_bits, 0xffff);
}

// ------------------------------------------------------------ the VCD reader

TEST(Capture, VcdLevelsTimescalesAndScopes) {
  struct Case {
    const char* name;
    std::string text;
    std::string channel;
    bool initial;
    std::vector<std::pair<uint64_t, bool>> changes;
    uint64_t end_ns;
  };
  // Two scopes hold a wire called rx with different identifiers, so the cases choose by path. The
  // eight-bit bus is there to be skipped, though its changes stand among those of the wires.
  const std::string head = "$scope module a $end $var wire 1 ! rx $end $scope module b $end "
                           "$var wire 1 # rx $end $var wire 8 % bus $end $upscope $end $upscope $end "
                           "$enddefinitions $end\n";
  // Times round half up to whole ns: 1499 ps gives 1, 1500 gives 2 and 2500 gives 3. A value set
  // at time 0 becomes the initial level and is not listed as a change. In the x and z case the
  // line is low at 0, high from 5 because x reads as high, and low at 9; the values at 6, 7 and 8
  // leave the level as it was.
  const Case cases[] = {
      {"ps round to nearest ns", "$timescale 1 ps $end\n" + head + "#0 1! #1499 0! #1500 1! #2500 0!",
       "a.rx", true, {{1, false}, {2, true}, {3, false}}, 3},
      {"100ps and 10 us", "$timescale 100ps $end " + head + "#15 0! #16", "a.rx", true, {{2, false}}, 2},
      {"10 us", "$timescale 10 us $end " + head + "#3 0!", "a.rx", true, {{30000, false}}, 30000},
      {"fs", "$timescale 1fs $end " + head + "#999999999 0!", "a.rx", true, {{1000, false}}, 1000},
      {"x and z are high, repeats and zero-width glitches vanish", head + "#0 0! #5 x! #6 1! #7 0! 1! #8 z! #9 0! 0!",
       "a.rx", false, {{5, true}, {9, false}}, 9},
      {"one-bit vectors, a wide one beside, the inner scope by path", head + "#0 b0 # b10101010 % #4 b1 # b0 !",
       "a.b.rx", false, {{4, true}}, 4},
      {"no timescale: ns; a value before any time is the initial one", head + "0! #7 1! #9", "a.rx", false,
       {{7, true}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto w = parse_vcd(c.text, ChannelChoice{c.channel}, &error);
    ASSERT_TRUE(w) << error;
    EXPECT_EQ(w->initial, c.initial);
    std::vector<std::pair<uint64_t, bool>> got;
    for (const auto& ch : w->changes) got.emplace_back(ch.t_ns, ch.level);
    EXPECT_EQ(got, c.changes);
    EXPECT_EQ(w->end_ns, c.end_ns);
  }
}

TEST(Capture, MalformedInputsAreRefusedWithTheirLine) {
  const std::string two = "$var wire 1 ! rx $end\n$var wire 1 \" tx $end\n$enddefinitions $end\n";
  const std::string csv_head = "; Channels (2/2): rx, tx\nMETA samplerate: 1000000\nlogic,logic\n";
  struct Case {
    const char* name;
    std::string text;
    std::string channel;
    uint64_t rate;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {"time going backwards", two + "#10\n1!\n#5\n", "rx", 0, "line 6: time 5 goes backwards from 10"},
      {"unknown timescale", "$timescale\n 3 ns $end\n" + two, "rx", 0, "line 1: unknown timescale '3ns'"},
      {"unknown unit", "$timescale 1 min $end\n" + two, "rx", 0, "unknown timescale"},
      {"unknown channel names those there are", two, "rx2", 0, "no channel rx2 in the capture; it has: rx, tx"},
      {"several channels and no choice", two, "", 0, "choose one of: rx, tx"},
      {"a reference in two scopes", "$scope module a $end $var wire 1 ! rx $end $upscope $end "
       "$scope module b $end $var wire 1 \" rx $end $upscope $end", "rx", 0, "ambiguous, give its scope: a.rx, b.rx"},
      {"no one-bit variable", "$var wire 4 ! bus $end $enddefinitions $end", "", 0, "no one-bit variable"},
      {"time beyond 64 bits", two + "\n#18446744073709551616\n", "rx", 0, "line 5: bad time"},
      {"time times timescale overflows", "$timescale 100 s $end\n" + two + "#184467440738\n", "rx", 0,
       "line 5: time 184467440738 overflows"},
      {"section never ended", "$comment\nforever\n", "", 0, "line 1: $comment without $end"},
      {"bad value", two + "#1\nq!\n", "rx", 0, "line 5: bad value 'q'"},
      {"$var without enough fields", "$var wire 1 ! $end", "", 0, "line 1: $var needs"},
      {"CSV without a rate", "; Channels (1/1): rx\nlogic\n0\n1\n", "", 0, "line 3: the sample rate is unknown"},
      {"CSV with a bad rate", "META samplerate: fast\n0\n", "", 0, "line 1: bad sample rate 'fast'"},
      {"CSV value not 0 or 1", csv_head + "1,1\n1,2\n", "rx", 0, "line 5: value '2' is not 0 or 1"},
      {"CSV row of another width", csv_head + "1,1\n1\n", "rx", 0, "line 5: 1 fields where the first row has 2"},
      {"CSV unknown channel", csv_head + "1,1\n", "3", 0, "no channel 3 in the capture; it has: rx, tx"},
      {"CSV without samples", csv_head, "rx", 0, "no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(parse_capture(c.text, ChannelChoice{c.channel}, c.rate, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// What a reading gave: the waveform or the refusal, and the frames.
struct Reading {
  bool ok = false;
  std::string error;
  std::string channel;
  bool initial = true;
  std::vector<std::pair<uint64_t, bool>> changes;
  uint64_t end_ns = 0;
  bool decoded = false;
  std::string decode_error;
  std::vector<std::string> frames;  // as frame_text() gives them
  std::string bytes;
  // The comparison covers each field, error texts and partial results included, so a field added
  // here is compared between whole and split readings without further work.
  bool operator==(const Reading&) const = default;
};

std::string frame_text(const WireFrame& f) {
  // All that the tests check of a frame goes into one line of text, so two lists of frames compare
  // with a plain == and a mismatch prints readably.
  return std::to_string(f.t_start_ns) + " " + std::to_string(f.baud) + " " + format_name(f.format) + " " +
         std::to_string(f.ch) + (f.framing_error ? " fe" : "") + (f.parity_error ? " pe" : "") + " brk " +
         std::to_string(f.break_bits);
}

std::vector<std::string> frame_texts(const std::vector<WireFrame>& frames) {
  std::vector<std::string> out;
  for (const WireFrame& f : frames) out.push_back(frame_text(f));
  return out;
}

// The text fed in pieces that end at `cuts` (positions into it), through
// the parser and, separately, through the decoder.
Reading read_in_pieces(std::string_view text, const std::vector<size_t>& cuts, const ChannelChoice& channel,
                       uint64_t rate, const UartDecodeOptions& options) {
  Reading r;
  // Cuts must be in ascending order, since each piece runs from the last cut to the next. A cut at
  // 0 or at the end gives an empty piece, which feed() must accept. Feeding stops at the first
  // refusal.
  auto pieces = [&](auto&& feed) {
    size_t at = 0;
    for (size_t cut : cuts) {
      if (!feed(text.substr(at, cut - at))) return false;
      at = cut;
    }
    return feed(text.substr(at));
  };
  CaptureParser parser(channel, rate);
  // finish() is reached only if no piece was refused, so the error kept is the one from the piece
  // that failed.
  r.ok = pieces([&](std::string_view p) { return parser.feed(p); }) && parser.finish();
  r.error = parser.error();
  if (r.ok) {
    r.channel = parser.channel();
    r.initial = parser.initial();
    r.end_ns = parser.end_ns();
    for (const auto& c : parser.take_changes()) r.changes.emplace_back(c.t_ns, c.level);
  }
  CaptureDecoder decoder(channel, rate, options);
  std::vector<WireFrame> frames;
  // Moves finished frames out after each piece. Collecting them as they come shows that frames
  // handed out early are the same as those of a whole reading.
  auto take = [&] {
    for (const WireFrame& f : decoder.take_frames()) frames.push_back(f);
  };
  r.decoded = pieces([&](std::string_view p) {
    // The frames are taken before the result is returned, so those completed ahead of a refusal in
    // the same piece are kept and compared too.
    const bool ok = decoder.feed(p);
    take();
    return ok;
  }) && decoder.finish();
  // Collects what finish() itself released, such as a frame that only the end of the text
  // completes.
  take();
  r.decode_error = decoder.error();
  r.frames = frame_texts(frames);
  r.bytes = bytes_of(frames);
  return r;
}

// Reading a capture in pieces cut anywhere gives what reading it whole
// gives, and that is what the whole-text functions give: the same changes
// (a zero-width glitch split across pieces still vanishes), the same frames
// (a frame or a break split across pieces), the same refusal and line.
TEST(Capture, ReadingInPiecesGivesWhatTheWholeTextGives) {
  const FrameFormat fmt8n1{};
  Drawing d;
  uint64_t t = 30000;
  for (char c : std::string("Hi!")) t = d.bits(t, 115200, wire_bits(static_cast<uint8_t>(c), fmt8n1)) + 3000;
  t = d.bits(t, 115200, "0000000000000000000000");                              // a break
  t = d.bits(t + 5000, 115200, "0111111110") + 20000;                            // a framing error
  // A pulse of 100 ns against a bit of about 8681 ns: it must show up as two changes in the
  // waveform but give no byte.
  d.set(t, false);                                                               // a glitch
  d.set(t + 100, true);
  t = d.bits(t + 9000, 115200, wire_bits('z', fmt8n1));
  const std::string vcd = vcd_of(d.done(t + 50000), "rx");
  // 1152 kHz is ten samples per bit at 115200, which is why each bit below is written as ten rows.
  // The tx column stays high throughout.
  std::string csv = "; Channels (2/2): rx, tx\n; Samplerate: 1152 kHz\nlogic,logic\n";
  for (char c : std::string("ok")) {
    for (char bit : "1" + wire_bits(static_cast<uint8_t>(c), fmt8n1) + "11") {
      for (int sample = 0; sample < 10; ++sample) csv += std::string(1, bit) + ",1\n";
    }
  }
  struct Case {
    const char* name;
    std::string text;
    std::string channel;
    bool ok;
  };
  const Case cases[] = {
      {"a VCD of frames, a break, a framing error and a glitch", vcd, "rx", true},
      {"sections across lines, a vector's identifier on the next line, a glitch at one instant",
       "$timescale\n 10\nns $end $var wire 1 ! rx\n$end\n$enddefinitions $end\n#0 1! #3 0! #5 b1\n! #5 0! #6 1!\n"
       "#9 0!\n#12",
       "", true},
      {"a sigrok CSV", csv, "rx", true},
      {"a CSV whose last line has no newline", csv.substr(0, csv.size() - 1), "1", true},
      {"a refusal names its line", "$var wire 1 ! rx $end\n$enddefinitions $end\n#10\n1!\n#5\n", "", false},
      {"a section never ended", "$comment\nforever\n", "", false},
      {"a CSV value that is no level", "META samplerate: 10\n0\n1\n2\n", "", false},
      {"a line longer than the reader holds", "META samplerate: 10\n0\n" + std::string(CaptureParser::kMaxLine + 5, '1'),
       "", false},
  };
  UartDecodeOptions options;
  options.baud = 115200;  // the glitch would measure as the bit time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChannelChoice channel{c.channel};
    const Reading whole = read_in_pieces(c.text, {}, channel, 0, options);
    EXPECT_EQ(whole.ok, c.ok) << whole.error;
    auto wave = parse_capture(c.text, channel, 0, nullptr);
    // From here the whole reading stands for the correct answer, so it is first checked against
    // the functions that take the full text at once.
    ASSERT_EQ(wave.has_value(), whole.ok);
    if (wave) {
      std::vector<std::pair<uint64_t, bool>> changes;
      for (const auto& ch : wave->changes) changes.emplace_back(ch.t_ns, ch.level);
      EXPECT_EQ(changes, whole.changes);
      std::string error;
      auto frames = decode_uart(*wave, options, &error);
      ASSERT_EQ(frames.has_value(), whole.decoded) << error << whole.decode_error;
      if (frames) {
        EXPECT_EQ(frame_texts(*frames), whole.frames);
      }
    } else {
      // A refused capture must fail in the decoder with the very message the parser gives, its
      // line number included.
      EXPECT_FALSE(whole.decoded);
      EXPECT_EQ(whole.decode_error, whole.error);
    }
    // The loop below reads the text again for each position in it, so its cost grows with the
    // square of the length. Only the case with the overlong line is this big; it gets a single cut
    // in the middle, and the check of its message assumes no other case passes this size.
    if (c.text.size() > 100000) {
      EXPECT_EQ(read_in_pieces(c.text, {c.text.size() / 2}, channel, 0, options), whole);
      EXPECT_NE(whole.error.find("line 3: longer than"), std::string::npos) << whole.error;
      continue;
    }
    // Both ends are included, so an empty first piece and an empty last one are tried as well.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      ASSERT_EQ(read_in_pieces(c.text, {cut}, channel, 0, options), whole) << "cut at " << cut;
    }
    std::vector<size_t> every;
    // Cuts at 1 up to the size less one leave pieces of exactly one byte.
    for (size_t i = 1; i < c.text.size(); ++i) every.push_back(i);
    EXPECT_EQ(read_in_pieces(c.text, every, channel, 0, options), whole) << "byte by byte";
  }
  const Reading vcd_reading = read_in_pieces(vcd, {}, ChannelChoice{"rx"}, 0, options);
  // The break reads as byte 0 and the frame with the low stop bit as 0xff, while the glitch adds
  // nothing, which makes six bytes.
  EXPECT_EQ(vcd_reading.bytes, std::string("Hi!\0\xff" "z", 6));
  const Reading csv_reading = read_in_pieces(csv, {}, ChannelChoice{"rx"}, 0, options);
  EXPECT_EQ(csv_reading.bytes, "ok");
}

TEST(Capture, FrameFormatNames) {
  for (const char* good : {"8N1", "7E1", "5O2", "8M1", "6S2"}) {
    auto f = parse_frame_format(good);
    ASSERT_TRUE(f) << good;
    EXPECT_EQ(format_name(*f), good);
  }
  auto lower = parse_frame_format("7e2");
  ASSERT_TRUE(lower);
  // Lower case is accepted on input, while format_name() gives upper case. The length counts the
  // whole frame: 1 start, 7 data, 1 parity and 2 stop bits make 11.
  EXPECT_EQ(*lower, (FrameFormat{7, Parity::Even, 2}));
  EXPECT_EQ(lower->bits(), 11u);
  // Just outside the accepted range on either side: 4 and 9 data bits, 0 and 3 stop bits. Text
  // left over after a valid name, even one space, is refused too.
  for (const char* bad : {"", "8N", "9N1", "4N1", "8X1", "8N3", "8N1 ", "8N0"}) {
    EXPECT_FALSE(parse_frame_format(bad)) << bad;
  }
}

}  // namespace
}  // namespace drvuart::sim::io
