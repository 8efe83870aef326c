// The ordinary ends of the board (a program's end, quit) deliver what is
// still on its way out: a pyserial client on a PTY link (or a TCP client)
// gets every byte the program or the console wrote last, on both clocks,
// before the link goes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "board_harness.h"
#include "child_process.h"
#include "scratch_files.h"

namespace {

using drvuart::testing::ChildProcess;
using drvuart::testing::ScratchDir;

const char* const kPython = "/usr/bin/python3";
const std::chrono::milliseconds kLine = drvuart::testing::slow_scaled(30000);
constexpr size_t kTotal = 100 * 1024;
// The client stops reading for a moment near the end: the board then still
// holds the last bytes when its program or script is done.
constexpr size_t kPauseAfter = 90 * 1024;
constexpr int kPauseMs = 300;

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Byte i of what the writers send (drain_writer.c's pattern).
std::string pattern(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) out.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return out;
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(d[c >> 4]);
    text.push_back(d[c & 15]);
  }
  return text;
}

// Index of the first byte where the two differ (their common length when one is a prefix).
size_t first_difference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// The board's command line, under the launcher of a cross build.
std::vector<std::string> board_argv(const std::vector<std::string>& args) {
  return drvuart::testing::launcher_argv(DRVUART_BOARD_LAUNCHER, DRVUART_BOARD_PROGRAM, args);
}

// Reads the board's start-up lines up to the module's; false (and why) when
// it did not load.
// `uart1` gets uart1's line ("uart1: tcp 127.0.0.1:40123").
::testing::AssertionResult past_banner(ChildProcess& board, std::string* uart1 = nullptr) {
  std::optional<std::string> line;
  while ((line = board.read_line(kLine)) && !starts_with(*line, "drvuart:") && !starts_with(*line, "error:")) {
    if (uart1 != nullptr && starts_with(*line, "uart1: ")) *uart1 = *line;
  }
  if (line && starts_with(*line, "drvuart: module loaded")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << line.value_or("<no output>");
}

std::vector<std::string> client_argv(const ScratchDir& dir, const std::string& link, size_t pause_after,
                                     int pause_ms) {
  return {kPython, DRVUART_DRAIN_CLIENT, link, dir / "got.bin", std::to_string(pause_after),
          std::to_string(pause_ms)};
}

// A console command and its one result line.
std::string command(ChildProcess& board, const std::string& text) {
  board.write(text + "\n");
  return board.read_line(kLine).value_or("<none>");
}

// Writes `bytes` of the pattern to fd 3 from the console, 1024 a command;
// what the ring did not take goes again. Returns how many it took.
size_t console_write(ChildProcess& board, size_t bytes) {
  size_t sent = 0;
  const auto until = std::chrono::steady_clock::now() + kLine;
  while (sent < bytes && std::chrono::steady_clock::now() < until) {
    const std::string r = command(board, "write 3 hex:" + hex(pattern(sent, std::min(bytes, sent + 1024))));
    if (!starts_with(r, "ret ")) {
      ADD_FAILURE() << r;
      break;
    }
    const size_t n = std::stoul(r.substr(4));
    if (n == 0) command(board, "sleep 5");  // the ring is full: the port is sending
    sent += n;
  }
  return sent;
}

struct DrainCase {
  const char* name;
  const char* clock;
  bool program;  // the program ends (else the console writes and quits)
  bool tcp = false;  // uart1 on a TCP wire (else a PTY)
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class BoardDrain : public ::testing::TestWithParam<DrainCase> {};

TEST_P(BoardDrain, TheClientGetsEveryByteBeforeTheLinkGoes) {
  const DrainCase& c = GetParam();
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not there";
#ifndef DRVUART_DRAIN_WRITER
  if (c.program) GTEST_SKIP() << "this build has no run mode (no umockdev for the target)";
#endif
  ScratchDir dir;
  const std::string link = dir / "uart1";
  std::vector<std::string> args = {"--clock", c.clock, "--uart1", c.tcp ? std::string("tcp:0") : "pty:" + link};
  if (c.program) {
#ifdef DRVUART_DRAIN_WRITER
    args.insert(args.end(), {"run", "--", DRVUART_DRAIN_WRITER, std::to_string(kTotal)});
#endif
  } else {
    args.push_back("-");
  }
  ChildProcess board(board_argv(args), dir / "board.stderr");
  std::string uart1;
  ASSERT_TRUE(past_banner(board, &uart1));
  const std::string where = c.tcp ? "tcp:" + uart1.substr(uart1.rfind(':') + 1) : link;
  ChildProcess client(client_argv(dir, where, kPauseAfter, kPauseMs), dir / "client.stderr");
  ASSERT_EQ(client.read_line(kLine), std::optional<std::string>("ready"))
      << drvuart::testing::whole_file(dir / "client.stderr");

  if (!c.program) {
    ASSERT_EQ(command(board, "open"), "fd 3");
    ASSERT_EQ(command(board, "ioctl 3 1 1"), "ret 0");
    ASSERT_EQ(console_write(board, kTotal), kTotal);
    board.write("quit\n");
  }
  const std::string rest = board.read_all(kLine);
  EXPECT_EQ(board.wait(kLine), std::optional<int>(0)) << rest;
  EXPECT_EQ(rest.find("still queued"), std::string::npos) << rest;

  EXPECT_TRUE(starts_with(client.read_line(kLine).value_or(""), "paused after "));
  ASSERT_EQ(client.read_line(kLine), std::optional<std::string>("got " + std::to_string(kTotal)))
      << "board:\n" << rest << drvuart::testing::whole_file(dir / "board.stderr");
  const std::string got = drvuart::testing::whole_file(dir / "got.bin");
  const std::string want = pattern(0, kTotal);
  EXPECT_TRUE(got == want) << "differs from byte " << first_difference(got, want) << " of " << got.size();
  EXPECT_FALSE(drvuart::testing::path_exists(link)) << "link left behind";
}

// Paced at 115200 bit/s: 100 KiB take 9 s, and the program or the console is
// done with 64 KiB still in the ring.
const DrainCase kCases[] = {
    {"ProgramEndsPaced", "paced", true},
    {"ProgramEndsInstant", "instant", true},
    {"QuitPaced", "paced", false},
    {"QuitInstant", "instant", false},
    // A TCP client: the ring's last 64 KiB, through the socket.
    {"ProgramEndsTcpPaced", "paced", true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, BoardDrain, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that stops reading keeps the board no longer than the clients'
// allowance, and the board then says exactly what it did not take: what the
// PTY held for it counts too, not only what the board still queued.
TEST(BoardDrain, QuitTellsExactlyWhatAClientThatStoppedReadingDidNotTake) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not there";
  ScratchDir dir;
  const std::string link = dir / "uart1";
  ChildProcess board(board_argv({"--clock", "instant", "--uart1", "pty:" + link, "-"}), dir / "board.stderr");
  ASSERT_TRUE(past_banner(board));
  // It takes some, then reads nothing more for longer than the board waits.
  ChildProcess client(client_argv(dir, link, 1000, 600000), dir / "client.stderr");
  ASSERT_EQ(client.read_line(kLine), std::optional<std::string>("ready"))
      << drvuart::testing::whole_file(dir / "client.stderr");
  ASSERT_EQ(command(board, "open"), "fd 3");
  ASSERT_EQ(command(board, "ioctl 3 1 1"), "ret 0");
  // Less than the PTY holds: nothing is dropped, the rest waits there.
  constexpr size_t kSent = 8000;
  ASSERT_EQ(console_write(board, kSent), kSent);
  const std::string paused = client.read_line(kLine).value_or("");
  ASSERT_TRUE(starts_with(paused, "paused after ")) << paused;
  const size_t taken = std::stoul(paused.substr(13));
  ASSERT_LT(taken, kSent);

  board.write("quit\n");
  const std::string rest = board.read_all(kLine);
  EXPECT_EQ(board.wait(kLine), std::optional<int>(0)) << rest;
  EXPECT_EQ(rest, "ok\nuart1: " + std::to_string(kSent - taken) + " bytes still queued, not delivered\n");
  EXPECT_FALSE(drvuart::testing::path_exists(link)) << "link left behind";
}

}  // namespace
