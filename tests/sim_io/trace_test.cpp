// The traffic trace: bursts split by gaps and by the line width, the two
// directions kept apart, the line format, only the traced port, and a burst
// written once the line has gone quiet.
#include "io/trace_writer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

constexpr uint32_t kBaud = 115200;
constexpr uint64_t kFrameNs = 10000000000ull / kBaud;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(TraceWriter, LineShowsTimeDirectionHexAndText) {
  EXPECT_EQ(TraceWriter::format_line(1, true, 12345678912ull, {'h', 'i', 0x0d, 0x0a}),
            "12.345678 uart1 tx  68 69 0d 0a" + std::string(12 * 3, ' ') + "  |hi..|\n");
  EXPECT_EQ(TraceWriter::format_line(2, false, 5, {0x00, 0x7f, 0x20}),
            "0.000000 uart2 rx  00 7f 20" + std::string(13 * 3, ' ') + "  |.. |\n");
}

TEST(TraceWriter, BurstsSplitByGapsAndWidthAndKeepTheDirectionsApart) {
  TempDir dir;
  const std::string path = dir.file("trace.txt");
  {
    std::string error;
    auto trace = TraceWriter::open(1, path, &error);
    ASSERT_TRUE(trace) << error;
    uint64_t t = 1000000;
    // 20 characters back to back: 16 on a line, the other 4 on the next,
    // while the other direction's 3 characters interleave with them.
    for (int i = 0; i < 20; ++i) {
      trace->on_frame(1, true, static_cast<uint8_t>('a' + i), t, kBaud);
      if (i < 3) trace->on_frame(1, false, static_cast<uint8_t>('0' + i), t, kBaud);
      t += kFrameNs;
    }
    // Another port's traffic is not this trace's.
    trace->on_frame(2, true, 'X', t, kBaud);
    // A gap of three character times starts a new burst.
    t += 3 * kFrameNs;
    trace->on_frame(1, true, 'z', t, kBaud);
    // The last burst is written once the line is quiet, before the end.
    ASSERT_TRUE(eventually([&] { return read_file(path).find("|z|") != std::string::npos; })) << read_file(path);
  }
  // Each direction's lines in order; the two interleave by when their
  // bursts end, which the writer's idle pass decides.
  std::vector<std::string> tx, rx;
  for (const auto& l : lines_of(read_file(path))) (l.find(" uart1 tx ") != std::string::npos ? tx : rx).push_back(l);
  ASSERT_EQ(tx.size(), 3u) << read_file(path);
  ASSERT_EQ(rx.size(), 1u) << read_file(path);
  EXPECT_EQ(rx[0].rfind("0.001000 uart1 rx  30 31 32 ", 0), 0u) << rx[0];
  EXPECT_EQ(tx[0].rfind("0.001000 uart1 tx  61 62 ", 0), 0u) << tx[0];
  EXPECT_NE(tx[0].find("|abcdefghijklmnop|"), std::string::npos) << tx[0];
  EXPECT_NE(tx[1].find(" tx  71 72 73 74 "), std::string::npos) << tx[1];
  EXPECT_NE(tx[1].find("|qrst|"), std::string::npos) << tx[1];
  EXPECT_NE(tx[2].find("|z|"), std::string::npos) << tx[2];
  EXPECT_EQ(read_file(path).find('X'), std::string::npos);
}

}  // namespace
}  // namespace drvuart::sim::io
