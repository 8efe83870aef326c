// The board program with a FIFO as its replay capture: it starts without a writer on the FIFO,
// SIGTERM ends it while it waits for one, and a capture written into it reaches the driver.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_drawing.h"
#include "child_process.h"
#include "io_test_util.h"
#include "scratch_files.h"

namespace {

using drvuart::testing::ChildProcess;
using namespace std::chrono_literals;

// Long enough for a sanitised build on a loaded machine; a board that waits for the FIFO's
// writer shows as a failure, not a hang.
const std::chrono::milliseconds kDeadline{DRVUART_SLOW_BUILD ? 60000 : 20000};

std::vector<std::string> board(const std::vector<std::string>& args) {
  return drvuart::testing::launcher_argv(DRVUART_BOARD_LAUNCHER, DRVUART_BOARD_PROGRAM, args);
}

// The line of the start-up listing that names uart1's wire.
std::string wire_line(ChildProcess& p) {
  for (;;) {
    auto line = p.read_line(kDeadline);
    if (!line) return "<no start-up line>";
    if (line->rfind("uart1:", 0) == 0) return *line;
  }
}

TEST(ReplayProgram, AFifoWithoutAWriterHoldsNeitherTheStartNorSigterm) {
  drvuart::test::TempDir dir;
  const std::string fifo = dir.file("la");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess p(board({"--clock", "instant", "--quiet", "--uart1", "replay:" + fifo + ",baud=9600", "-"}),
                 dir.file("stderr.txt"));
  EXPECT_EQ(wire_line(p), "uart1: replay " + fifo + " (a FIFO): frames as they come");
  p.signal(SIGTERM);
  const auto status = p.wait(kDeadline);
  if (!status) {
    // Free a board that waits in the open, so the test ends.
    std::ofstream{fifo};
  }
  EXPECT_EQ(status, 0) << drvuart::test::read_file(dir.file("stderr.txt"));
}

TEST(ReplayProgram, ACaptureWrittenIntoTheFifoReachesTheDriver) {
  drvuart::test::TempDir dir;
  const std::string fifo = dir.file("la");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildProcess p(board({"--clock", "instant", "--quiet", "--uart1", "replay:" + fifo + ",baud=115200,delay=200", "-"}),
                 dir.file("stderr.txt"));
  ASSERT_EQ(wire_line(p), "uart1: replay " + fifo + " (a FIFO): frames as they come");
  // The bytes as a logic analyser saw them, one channel.
  drvuart::test::Drawing d;
  uint64_t t = 100000;
  for (char c : std::string("piped")) {
    t = d.bits(t, 115200, drvuart::test::wire_bits(static_cast<uint8_t>(c), drvuart::sim::FrameFormat{})) + 20000;
  }
  const std::string capture = drvuart::test::vcd_of(d.done(t + 100000), "rx");
  std::ofstream(fifo) << capture;  // opens once the board reads it, as `cat capture > FIFO`
  for (const char* c : {"open", "ioctl 3 2 1", "ioctl 3 1 1"}) {
    ASSERT_TRUE(p.write(std::string(c) + "\n"));
    EXPECT_NE(p.read_line(kDeadline).value_or(""), "") << c;
  }
  // Ring mode does not wait for data: read until the bytes came ("ret 2 hex:7069 \"pi\"").
  std::string got;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (got.size() < 5 && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(p.write("read 3 16\n"));
    const std::string line = p.read_line(kDeadline).value_or("");
    ASSERT_EQ(line.rfind("ret ", 0), 0u) << line;
    const size_t open = line.find('"'), close = line.rfind('"');
    if (open != std::string::npos && close > open) got += line.substr(open + 1, close - open - 1);
    if (got.size() < 5) {
      ASSERT_TRUE(p.write("sleep 2\n"));
      p.read_line(kDeadline);
    }
  }
  EXPECT_EQ(got, "piped");
  ASSERT_TRUE(p.write("quit\n"));
  EXPECT_EQ(p.wait(kDeadline), 0) << drvuart::test::read_file(dir.file("stderr.txt"));
}

}  // namespace
