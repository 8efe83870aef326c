// drvuart-board under hostile conditions, run as a subprocess: shutdown
// signals while a command waits, runaway console input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board_harness.h"
#include "child_process.h"

namespace {

using drvuart::testing::ChildProcess;
using drvuart::testing::ScratchDir;
using namespace std::chrono_literals;

const std::chrono::milliseconds kLine = drvuart::testing::slow_scaled(20000);
// A signal ends the board within a second on a normal build; slowed builds
// get more for the teardown itself, still far below any wait a command could
// have left running.
const std::chrono::milliseconds kSignalExit = 1000ms * (DRVUART_SLOW_BUILD ? 5 : 1);

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// Polls `pred` every few ms until it holds (true) or the deadline passed.
template <class Pred>
bool eventually_true(std::chrono::milliseconds deadline, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- a signal while a command waits ----

struct LongCommand {
  const char* name;
  const char* uart1;                  // the wire of uart1 (uart2 is always on a PTY)
  std::vector<std::string> setup;     // commands run first, each must not print error:
  std::string command;                // the one the signal cuts short ("" : the end of the script)
  const char* result;                 // what it prints when cut short (prefix; "" : nothing)
  int status;                         // exit status
  // Another wire for uart2 ({dir}: the test's directory); the PTY link is
  // then on uart1.
  std::string uart2 = "";
};

void PrintTo(const LongCommand& c, std::ostream* os) { *os << c.name; }

std::string hex_of(size_t n, char byte) {
  std::string text = "hex:";
  static const char* d = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    text.push_back(d[static_cast<unsigned char>(byte) >> 4]);
    text.push_back(d[byte & 15]);
  }
  return text;
}

const LongCommand kLongCommands[] = {
    // Mode 0 (polled), a time-out of 2^32-1 ms, nothing arrives.
    {"PolledRead", "null", {"open", "ioctl 3 2 0", "ioctl 3 1 1", "ioctl 3 136 4294967295"}, "read 3 5", "ret 0", 0},
    // Mode 0 at 75 bit/s: 1000 characters would take over two minutes.
    {"PolledWrite", "null", {"open", "ioctl 3 2 0", "ioctl 3 1 1", "ioctl 3 4 0"}, "write 3 " + hex_of(1000, 'U'),
     "ret ", 0},
    // 8000 bytes towards a port receiving at 75 bit/s: the wire's inbound queue stays full.
    {"Send", "console", {"open", "ioctl 3 1 1", "ioctl 3 4 0"}, "send 1 " + hex_of(8000, 'A'),
     "error: send uart1: cut short by a shutdown signal", 1},
    {"Expect", "console", {}, "expect 1 \"hello\" 30000",
     "error: expect uart1: cut short by a shutdown signal after 0 of 5 bytes", 1},
    {"Sleep", "null", {}, "sleep 600000", "ok", 0},
    // 1000 bytes queued at 75 bit/s, then the script ends: the board drains.
    // What the cut-short drain left is reported.
    {"EndOfScriptDrain", "null", {"open", "ioctl 3 1 1", "ioctl 3 4 0", "write 3 " + hex_of(1000, 'U')}, "",
     "uart1: ", 0},
    // A host allowance of 2^32-1 ms and no host on uart2's PTY: the open
    // waits for an answer that never comes.
    {"HostFileOpen", "null", {"ftimeout 4294967295"}, "fopen data.bin", "ret -6", 0},
    // 1 MiB to a host on uart2 at 115200 bit/s: three minutes of line time,
    // the request waits for room in the transmit ring.
    {"HostFileWrite", "pty", {"ftimeout 4294967295", "fopen out.bin"}, "fwrite 1 < {dir}/big.bin", "ret -6", 0,
     "hostfs:{dir},rw"},
};

std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class SignalDuringCommand : public ::testing::TestWithParam<std::tuple<int, LongCommand>> {};

TEST_P(SignalDuringCommand, EndsTheBoardWithinASecondAndRemovesTheLinks) {
  const int sig = std::get<0>(GetParam());
  const LongCommand& c = std::get<1>(GetParam());
  ScratchDir dir;
  const bool link_on_uart2 = c.uart2.empty();
  const std::string link = dir / (link_on_uart2 ? "uart2" : "uart1");
  if (!link_on_uart2) std::ofstream(dir / "big.bin", std::ios::binary) << std::string(1024 * 1024, 'B');
  ChildProcess child(drvuart::testing::board_command(
                         {"--clock", "paced", "--uart1", link_on_uart2 ? std::string(c.uart1) : "pty:" + link,
                          "--uart2", link_on_uart2 ? "pty:" + link : with_dir(c.uart2, dir.path()), "-"}),
                     dir / "board.stderr");
  while (auto line = child.read_line(kLine)) {
    if (starts_with(*line, "drvuart:") || starts_with(*line, "error:")) break;
  }
  ASSERT_TRUE(drvuart::testing::path_exists(link));
  for (const auto& cmd : c.setup) {
    child.write(with_dir(cmd, dir.path()) + "\n");
    std::string result = child.read_line(kLine).value_or("<none>");
    ASSERT_FALSE(starts_with(result, "error:") || result == "<none>") << cmd << ": " << result;
  }
  // The signal goes only once the command is seen under way: a signal that
  // came before the board took the command would end it before the command
  // ran (and the test would then see nothing of it). A command is taken once
  // the board has read its line; a signal from then on reaches it, since the
  // stop stays requested and the process stays interrupted. The end of the
  // script is seen when the board announces its wait for the rings.
  if (c.command.empty()) {
    child.close_stdin();
    ASSERT_TRUE(eventually_true(kLine, [&] {
      return drvuart::testing::whole_file(dir / "board.stderr").find("uart1: delivering the ") != std::string::npos;
    })) << "the board never began its wait for the rings";
  } else {
    child.write(with_dir(c.command, dir.path()) + "\n");
    ASSERT_TRUE(eventually_true(kLine, [&] { return child.stdin_unread() == std::optional<size_t>(0); }))
        << "the board never read the command";
  }
  ASSERT_TRUE(drvuart::testing::wait_command_in_progress(child.pid(), kLine))
      << "the board never waited in the command; it sleeps in " << drvuart::testing::main_thread_wait(child.pid());

  const auto t0 = std::chrono::steady_clock::now();
  child.signal(sig);
  std::string rest = child.read_all(kLine);
  std::optional<int> status = child.wait(kLine);
  const auto took = std::chrono::steady_clock::now() - t0;

  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_LT(took, kSignalExit) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                               << " ms";
  EXPECT_EQ(*status, c.status) << rest;
  if (*c.result != '\0') {
    EXPECT_TRUE(starts_with(rest, c.result)) << "printed: " << rest;
  } else {
    EXPECT_EQ(rest, "");
  }
  EXPECT_FALSE(drvuart::testing::path_exists(link)) << "link left behind";
  std::string log = drvuart::testing::whole_file(dir / "board.stderr");
  EXPECT_NE(log.find("uart device uninit sucess!"), std::string::npos) << "module not unloaded:\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Table, SignalDuringCommand,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM), ::testing::ValuesIn(kLongCommands)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == SIGINT ? "Sigint" : "Sigterm") +
                                  std::get<1>(info.param).name;
                         });

// ---- runaway console input ----

TEST(BoardInput, LinesLongerThanOneMebibyteAreRefusedWithoutEcho) {
  constexpr size_t kMax = 1024 * 1024;
  struct Case {
    const char* name;
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {"CommentOfExactlyTheLimit", "#" + std::string(kMax - 1, 'x'), false},
      {"OneByteOver", std::string(kMax + 1, 'x'), true},
      {"FortyMebibytes", std::string(40 * kMax, 'y'), true},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    ChildProcess child(drvuart::testing::board_command({"--clock", "instant", "--quiet", "-"}), dir / "board.stderr");
    while (auto line = child.read_line(kLine)) {
      if (starts_with(*line, "drvuart:")) break;
    }
    // The line, then a command that must still run.
    child.write(c.line + "\nopen\n");
    child.close_stdin();
    std::string out = child.read_all(kLine);
    std::optional<int> status = child.wait(kLine);
    ASSERT_TRUE(status.has_value()) << c.name;
    if (c.refused) {
      EXPECT_EQ(out, "error: line longer than 1 MiB (1048576 bytes) refused\nfd 3\n") << c.name;
      EXPECT_EQ(*status, 1) << c.name;
    } else {
      EXPECT_EQ(out, "fd 3\n") << c.name << ": " << out.substr(0, 200);
      EXPECT_EQ(*status, 0) << c.name;
    }
  }
}

TEST(BoardInput, AnOverlongLastLineWithoutNewlineIsRefusedToo) {
  ScratchDir dir;
  ChildProcess child(drvuart::testing::board_command({"--clock", "instant", "--quiet", "-"}), dir / "board.stderr");
  child.write("open\n" + std::string(3 * 1024 * 1024, 'z'));
  child.close_stdin();
  std::string out = child.read_all(kLine);
  EXPECT_NE(out.find("fd 3\nerror: line longer than 1 MiB"), std::string::npos) << out.substr(0, 300);
  EXPECT_LT(out.size(), 1000u);
  EXPECT_EQ(child.wait(kLine), std::optional<int>(1));
}

// ---- bytes a wire drops ----

uint64_t counter(const std::string& stats, const std::string& name) {
  size_t at = stats.find(" " + name + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(stats.substr(at + name.size() + 2));
}

// Output towards a PTY nobody reads: what the far end could not hold is
// dropped, and stats accounts for every byte the port sent.
TEST(BoardWireDrops, StatsAccountForEveryByteAndQuitTellsWhatIsLeft) {
  ScratchDir dir;
  const std::string link = dir / "uart1";
  ChildProcess child(drvuart::testing::board_command({"--clock", "instant", "--uart1", "pty:" + link, "-"}),
                     dir / "board.stderr");
  while (auto line = child.read_line(kLine)) {
    if (starts_with(*line, "drvuart:") || starts_with(*line, "error:")) break;
  }
  auto cmd = [&](const std::string& line) {
    child.write(line + "\n");
    return child.read_line(kLine).value_or("<none>");
  };
  ASSERT_EQ(cmd("open"), "fd 3");
  ASSERT_EQ(cmd("ioctl 3 1 1"), "ret 0");
  const std::string block = "write 3 " + hex_of(1024, 'D');
  // 300 KiB into the ring, as fast as it takes them.
  uint64_t accepted = 0;
  const auto fill_until = std::chrono::steady_clock::now() + kLine;
  while (accepted < 300u * 1024u && std::chrono::steady_clock::now() < fill_until) {
    std::string r = cmd(block);
    ASSERT_TRUE(starts_with(r, "ret ")) << r;
    const uint64_t n = std::stoull(r.substr(4));
    accepted += n;
    if (n == 0) cmd("sleep 5");  // the ring is full: the port is sending
  }
  // Until the port has sent everything and the far end has accounted for
  // it: a character the port finished reaches the far end when the clock's
  // thread next runs, which a busy host may delay past any pause of the
  // counters, so the wait is for the accounting itself (bounded).
  std::string stats;
  auto accounted = [&] {
    return counter(stats, "tx") == counter(stats, "delivered") + counter(stats, "drop_slow_client") +
                                       counter(stats, "queued");
  };
  const auto until = std::chrono::steady_clock::now() + kLine;
  while (std::chrono::steady_clock::now() < until) {
    stats = cmd("stats 1");
    if (counter(stats, "tx_ring") == 0 && counter(stats, "tx_fifo") == 0 && accounted()) break;
    cmd("sleep 20");
  }
  const uint64_t sent = counter(stats, "tx");
  const uint64_t delivered = counter(stats, "delivered");
  const uint64_t slow = counter(stats, "drop_slow_client");
  const uint64_t queued = counter(stats, "queued");
  ASSERT_NE(delivered, ~uint64_t{0}) << stats;
  EXPECT_EQ(sent, accepted) << stats;
  EXPECT_GT(slow, 0u) << stats;
  EXPECT_EQ(counter(stats, "drop_no_client"), 0u) << stats;
  EXPECT_EQ(sent, delivered + slow + queued) << stats;

  // The PTY still holds what it kept for a client: quit says so.
  child.write("quit\n");
  std::string rest = child.read_all(kLine);
  EXPECT_EQ(child.wait(kLine), std::optional<int>(0));
  EXPECT_NE(rest.find("ok\nuart1: "), std::string::npos) << rest;
  EXPECT_NE(rest.find(" KiB still queued, not delivered\n"), std::string::npos) << rest;
  std::string log = drvuart::testing::whole_file(dir / "board.stderr");
  size_t first = log.find("bytes dropped while the PTY was not read");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("bytes dropped", first + 1), std::string::npos) << "logged more than once:\n" << log;
}

// A PTY client that leaves in the middle of a transfer and comes back:
// it gets what the wire kept, the rest is counted, and the port goes on.
TEST(BoardWireDrops, APtyClientThatLeavesAndComesBackMidTransfer) {
  ScratchDir dir;
  const std::string link = dir / "uart1";
  ChildProcess child(drvuart::testing::board_command({"--clock", "instant", "--uart1", "pty:" + link, "-"}),
                     dir / "board.stderr");
  while (auto line = child.read_line(kLine)) {
    if (starts_with(*line, "drvuart:") || starts_with(*line, "error:")) break;
  }
  auto cmd = [&](const std::string& line) {
    child.write(line + "\n");
    return child.read_line(kLine).value_or("<none>");
  };
  auto send = [&](uint64_t bytes, char fill) {
    const std::string block = "write 3 " + hex_of(1024, fill);
    uint64_t accepted = 0;
    const auto until = std::chrono::steady_clock::now() + kLine;
    while (accepted < bytes && std::chrono::steady_clock::now() < until) {
      std::string r = cmd(block);
      if (!starts_with(r, "ret ")) return accepted;
      const uint64_t n = std::stoull(r.substr(4));
      accepted += n;
      if (n == 0) cmd("sleep 5");
    }
    return accepted;
  };
  auto open_client = [&] { return ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); };
  // Reads what comes until the line stays silent and the wire holds nothing.
  auto drain = [&](int fd, std::string& into) {
    const auto until = std::chrono::steady_clock::now() + kLine;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) > 0) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          into.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      std::string st = cmd("stats 1");
      if (counter(st, "queued") == 0 && counter(st, "tx_ring") == 0 && counter(st, "tx_fifo") == 0) return;
    }
  };
  ASSERT_EQ(cmd("open"), "fd 3");
  ASSERT_EQ(cmd("ioctl 3 1 1"), "ret 0");

  std::string got;
  int client = open_client();
  ASSERT_GE(client, 0);
  uint64_t sent = send(32 * 1024, 'a');
  drain(client, got);
  EXPECT_EQ(got.size(), sent) << "a client that reads loses nothing";
  ::close(client);

  // Nobody reads: the port goes on until the wire has had to drop. How much
  // the PTY itself buffers before that is the host's, so it is watched for,
  // not assumed.
  uint64_t dropped_away = 0;
  for (int i = 0; i < 64 && dropped_away == 0; ++i) {
    sent += send(64 * 1024, 'b');
    dropped_away = counter(cmd("stats 1"), "drop_slow_client");
  }
  ASSERT_GT(dropped_away, 0u) << "the wire never dropped with nobody reading";
  client = open_client();
  ASSERT_GE(client, 0);
  drain(client, got);
  sent += send(1024, 'c');  // the port goes on for the client that came back
  drain(client, got);
  ::close(client);

  const std::string st = cmd("stats 1");
  const uint64_t dropped = counter(st, "drop_slow_client");
  EXPECT_EQ(counter(st, "tx"), sent) << st;
  EXPECT_GT(dropped, 0u) << st;
  EXPECT_EQ(sent, got.size() + dropped) << st;
  EXPECT_EQ(got.substr(got.size() - 1024), std::string(1024, 'c'));
  EXPECT_EQ(got.substr(0, 32 * 1024), std::string(32 * 1024, 'a'));
  child.close_stdin();
  child.read_all(kLine);
  EXPECT_EQ(child.wait(kLine), std::optional<int>(0));
  EXPECT_FALSE(drvuart::testing::path_exists(link));
}

}  // namespace
