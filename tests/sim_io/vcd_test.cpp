// The VCD writer on its own: exact edges of a frame, decoding by sigrok-cli
// at two rates from frames reported out of time order across wires, the
// spill-and-merge path giving the same file as the in-memory one,
// concurrent reporters, and the file readable while tracing.
#include "io/vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;
constexpr uint64_t kLead = VcdWriter::kLeadInNs;

struct Report {
  int port;
  bool tx;
  uint8_t ch;
  uint64_t t;
  uint32_t baud;
};

uint64_t frame_ns(uint32_t baud) { return (10ull * 1000000000ull + baud / 2) / baud; }

// Back-to-back frames of `text` on one wire, from `t0` on.
std::vector<Report> frames_of(const std::string& text, int port, bool tx, uint32_t baud,
                              uint64_t t0, uint64_t gap_ns = 0) {
  std::vector<Report> out;
  uint64_t t = t0;
  for (char c : text) {
    out.push_back({port, tx, static_cast<uint8_t>(c), t, baud});
    t += frame_ns(baud) + gap_ns;
  }
  return out;
}

// Interleaves several wires' reports at random, keeping each wire's order
// (as a clock thread serving independent timelines may).
std::vector<Report> interleave(std::vector<std::vector<Report>> wires, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Report> out;
  std::vector<size_t> pos(wires.size(), 0);
  for (;;) {
    std::vector<size_t> open;
    for (size_t i = 0; i < wires.size(); ++i)
      if (pos[i] < wires[i].size()) open.push_back(i);
    if (open.empty()) break;
    size_t w = open[rng() % open.size()];
    out.push_back(wires[w][pos[w]++]);
  }
  return out;
}

std::unique_ptr<VcdWriter> open_vcd(const std::string& path, size_t chunk = VcdWriter::kDefaultChunkFrames) {
  std::string error;
  auto vcd = VcdWriter::open(path, &error, chunk);
  EXPECT_TRUE(vcd) << error;
  return vcd;
}

void feed(VcdWriter& vcd, const std::vector<Report>& reports) {
  for (const Report& r : reports) vcd.on_frame(r.port, r.tx, r.ch, r.t, r.baud);
}

TEST(VcdWriter, HeaderInitialValuesAndTheExactEdgesOfAFrame) {
  TempDir dir;
  const std::string path = dir.file("one.vcd");
  auto vcd = open_vcd(path);
  ASSERT_TRUE(vcd);
  // 0x4b = 0100 1011: LSB first 1 1 0 1 0 0 1 0; 1 bit = 1000 ns.
  vcd->on_frame(1, true, 0x4b, 5000, 1000000);
  std::string error;
  ASSERT_TRUE(vcd->close(&error)) << error;

  ParsedVcd v = parse_vcd(read_file(path));
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.timescale, "1ns");
  EXPECT_EQ(v.names, (std::vector<std::string>{"uart0_tx", "uart0_rx", "uart1_tx", "uart1_rx",
                                               "uart2_tx", "uart2_rx"}));
  EXPECT_EQ(v.initial, std::vector<int>(6, 1));
  const int w = 2;  // uart1_tx
  const std::vector<ParsedVcd::Change> want = {
      {kLead + 5000, w, 0},  {kLead + 6000, w, 1},  {kLead + 8000, w, 0}, {kLead + 9000, w, 1},
      {kLead + 10000, w, 0}, {kLead + 12000, w, 1}, {kLead + 13000, w, 0}, {kLead + 14000, w, 1}};
  EXPECT_EQ(v.changes, want);
  EXPECT_EQ(v.last_time, kLead + 15000);  // the end of the stop bit
}

class VcdSigrok : public NeedsSigrok {
 protected:
  TempDir dir_;
};

TEST_F(VcdSigrok, DecodesEachWireAtItsRateFromScrambledReports) {
  const std::string fast = "Hello from uart1 at 115200!";
  const std::string slow = "uart2 at 9600 bit/s";
  const std::string reply = "rx line of uart1";
  // uart1's line starts at its origin (0), uart2's later, with gaps: each
  // its own timeline; a tiny chunk makes the writer spill and merge.
  auto reports = interleave({frames_of(fast, 1, true, 115200, 0),
                             frames_of(slow, 2, true, 9600, 3000000, 12345),
                             frames_of(reply, 1, false, 115200, 40000, 777)},
                            7);
  const std::string path = dir_.file("scrambled.vcd");
  auto vcd = open_vcd(path, 8);
  ASSERT_TRUE(vcd);
  feed(*vcd, reports);
  EXPECT_GT(vcd->spilled_chunks(), 2u);
  std::string error;
  ASSERT_TRUE(vcd->close(&error)) << error;
  EXPECT_EQ(vcd->frames(), reports.size());
  ASSERT_EQ(parse_vcd(read_file(path)).error, "");

  EXPECT_EQ(sigrok_decode(path, "uart1_tx", 115200, dir_), fast);
  EXPECT_EQ(sigrok_decode(path, "uart2_tx", 9600, dir_), slow);
  EXPECT_EQ(sigrok_decode(path, "uart1_rx", 115200, dir_), reply);
}

TEST(VcdWriter, SpilledChunksMergeToTheSameFileAsOneChunk) {
  TempDir dir;
  // Frames of equal start time on different wires, overlapping frames of
  // different rates, and a wire whose frames come long after the others'.
  auto reports = interleave({frames_of("abcdefghij", 0, true, 115200, 0),
                             frames_of("ABCDEFGHIJ", 0, false, 115200, 0),
                             frames_of("0123456789", 1, true, 921600, 100, 50),
                             frames_of("xyz", 2, false, 300, 0),
                             frames_of("late", 2, true, 1200, 900000000)},
                            11);
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = dir.file("merge" + std::to_string(i) + ".vcd");
    auto vcd = open_vcd(files[i], i == 0 ? VcdWriter::kDefaultChunkFrames : 3);
    ASSERT_TRUE(vcd);
    feed(*vcd, reports);
    EXPECT_EQ(vcd->spilled_chunks() > 0, i == 1);
    ASSERT_TRUE(vcd->close());
  }
  const std::string a = read_file(files[0]), b = read_file(files[1]);
  ASSERT_EQ(parse_vcd(a).error, "");
  EXPECT_GT(parse_vcd(a).changes.size(), 100u);
  EXPECT_TRUE(a == b) << "the merged file differs from the in-memory one";
}

TEST(VcdWriter, ConcurrentReportersGiveTheSameWaveform) {
  TempDir dir;
  const uint32_t rates[6] = {115200, 9600, 921600, 57600, 2400, 460800};
  std::vector<std::vector<Report>> wires;
  for (int w = 0; w < 6; ++w) {
    std::string text(300, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(pattern(w * 1000 + i));
    wires.push_back(frames_of(text, w / 2, w % 2 == 0, rates[w], static_cast<uint64_t>(w) * 1000, 100));
  }
  const std::string serial_path = dir.file("serial.vcd"), threaded_path = dir.file("threads.vcd");
  {
    auto vcd = open_vcd(serial_path);
    ASSERT_TRUE(vcd);
    for (auto& w : wires) feed(*vcd, w);
  }
  {
    auto vcd = open_vcd(threaded_path, 64);
    ASSERT_TRUE(vcd);
    std::vector<std::thread> threads;
    for (auto& w : wires) threads.emplace_back([&vcd, &w] { feed(*vcd, w); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(vcd->frames(), 6u * 300u);
  }
  ParsedVcd a = parse_vcd(read_file(serial_path)), b = parse_vcd(read_file(threaded_path));
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  std::sort(a.changes.begin(), a.changes.end());
  std::sort(b.changes.begin(), b.changes.end());
  EXPECT_TRUE(a.changes == b.changes);
  EXPECT_EQ(a.last_time, b.last_time);
}

TEST(VcdWriter, RefusesBadFramesAndFramesAfterClose) {
  TempDir dir;
  const std::string path = dir.file("bad.vcd");
  auto vcd = open_vcd(path);
  ASSERT_TRUE(vcd);
  vcd->on_frame(-1, true, 'a', 0, 115200);
  vcd->on_frame(3, true, 'a', 0, 115200);
  vcd->on_frame(1, true, 'a', 0, 0);
  vcd->on_frame(0, false, 'a', 0, 115200);
  ASSERT_TRUE(vcd->close());
  vcd->on_frame(0, false, 'b', 100000, 115200);
  EXPECT_EQ(vcd->frames(), 1u);
  EXPECT_EQ(vcd->ignored(), 4u);
  ParsedVcd v = parse_vcd(read_file(path));
  ASSERT_EQ(v.error, "");
  for (const auto& c : v.changes) EXPECT_EQ(v.names[static_cast<size_t>(c.wire)], "uart0_rx");
}

TEST(VcdWriter, UnwritablePathIsReported) {
  std::string error;
  EXPECT_EQ(VcdWriter::open("/nonexistent-dir/trace.vcd", &error), nullptr);
  EXPECT_NE(error.find("/nonexistent-dir/trace.vcd"), std::string::npos) << error;
}

// ---- readable while tracing ----

// The file as a reader sees it mid-run: cut after its last complete line.
ParsedVcd parse_so_far(const std::string& path) {
  std::string text = read_file(path);
  text.erase(text.rfind('\n') + 1);
  return parse_vcd(text);
}

// flush() in the middle (the spill path too) writes exactly the first part,
// and leaves a file that ends the same as one written only at close.
TEST(VcdWriter, FlushWritesEverythingSoFarAndTheFileEndsTheSame) {
  TempDir dir;
  const uint64_t second_part = 50000000;  // after every frame of the first
  auto first = interleave({frames_of("abcdefghij", 0, true, 115200, 0),
                           frames_of("ABCDEFGHIJ", 0, false, 115200, 0),
                           frames_of("0123456789", 1, true, 921600, 100, 50),
                           frames_of("xyz", 2, false, 9600, 0)},
                          5);
  auto second = interleave({frames_of("later", 1, false, 115200, second_part),
                            frames_of("LATER", 2, true, 57600, second_part + 7)},
                           6);
  const std::string ref = dir.file("ref.vcd");
  {
    auto vcd = open_vcd(ref);
    ASSERT_TRUE(vcd);
    feed(*vcd, first);
    feed(*vcd, second);
    ASSERT_TRUE(vcd->close());
  }
  const ParsedVcd want = parse_vcd(read_file(ref));
  ASSERT_EQ(want.error, "");
  for (size_t chunk : {VcdWriter::kDefaultChunkFrames, size_t{4}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    const std::string path = dir.file("flushed" + std::to_string(chunk) + ".vcd");
    auto vcd = open_vcd(path, chunk);
    ASSERT_TRUE(vcd);
    feed(*vcd, first);
    EXPECT_TRUE(parse_so_far(path).changes.empty()) << "nothing before a flush without the flusher";
    std::string error;
    ASSERT_TRUE(vcd->flush(&error)) << error;
    const ParsedVcd mid = parse_so_far(path);
    ASSERT_EQ(mid.error, "");
    EXPECT_EQ(mid.names.size(), 6u);
    std::vector<ParsedVcd::Change> want_mid;
    for (const auto& c : want.changes) {
      if (c.t < kLead + second_part) want_mid.push_back(c);
    }
    EXPECT_EQ(mid.changes, want_mid);
    feed(*vcd, second);
    ASSERT_TRUE(vcd->close(&error)) << error;
    EXPECT_EQ(vcd->late(), 0u);
    EXPECT_TRUE(read_file(path) == read_file(ref)) << "the flushed file differs from the one written at close";
  }
}

// A frame reported after the file passed its start: it goes right after
// the written part, whole, and the file stays well formed.
TEST(VcdWriter, AFrameBehindTheWrittenPartIsMovedAfterIt) {
  TempDir dir;
  const std::string path = dir.file("late.vcd");
  auto vcd = open_vcd(path);
  ASSERT_TRUE(vcd);
  vcd->on_frame(0, true, 0x55, 1000000, 1000000);  // 1 bit = 1000 ns
  ASSERT_TRUE(vcd->flush());
  const uint64_t written = parse_so_far(path).last_time;
  EXPECT_EQ(written, kLead + 1000000 + 9000);  // the stop bit's rising edge
  vcd->on_frame(1, true, 0x55, 0, 1000000);
  EXPECT_EQ(vcd->late(), 1u);
  ASSERT_TRUE(vcd->close());
  ParsedVcd v = parse_vcd(read_file(path));
  ASSERT_EQ(v.error, "");
  std::vector<ParsedVcd::Change> moved;
  for (const auto& c : v.changes) {
    if (c.wire == 2) moved.push_back(c);
  }
  ASSERT_EQ(moved.size(), 10u);
  EXPECT_EQ(moved.front().t, written + 1);
  EXPECT_EQ(moved.back().t, written + 1 + 9000);
}

// With the board's period the flusher writes on its own: while frames keep
// coming (all but a guard behind the latest) and once they stop (the rest),
// each within a deadline, the file always parsing up to its last line.
TEST(VcdWriter, FlusherWritesWhileFramesComeAndTheTailOnceTheyStop) {
  TempDir dir;
  const std::string path = dir.file("live.vcd");
  std::string error;
  auto vcd = VcdWriter::open(path, &error, VcdWriter::kDefaultChunkFrames, VcdWriter::kBoardFlushEvery);
  ASSERT_TRUE(vcd) << error;
  const uint32_t baud = 115200;
  uint64_t t = 0;
  auto one = [&] {
    vcd->on_frame(1, true, 'U', t, baud);
    t += 1000000;  // a frame per ms of wire time
  };
  for (int i = 0; i < 200; ++i) one();
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  // Frames keep coming: the first ones show up, the newest are held back.
  ParsedVcd v;
  for (;;) {
    one();
    v = parse_so_far(path);
    ASSERT_EQ(v.error, "");
    if (!v.changes.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "nothing written while frames came";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the reports, not a wait
  }
  EXPECT_EQ(v.names.size(), 6u);
  EXPECT_LT(v.last_time, kLead + t);
  // They stop: everything follows.
  const uint64_t frames = vcd->frames();
  for (;;) {
    v = parse_so_far(path);
    ASSERT_EQ(v.error, "");
    if (v.changes.size() == frames * 10) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << v.changes.size() << " of " << frames * 10 << " changes written";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(vcd->late(), 0u);
  ASSERT_TRUE(vcd->close(&error)) << error;
}

}  // namespace
}  // namespace drvuart::sim::io
