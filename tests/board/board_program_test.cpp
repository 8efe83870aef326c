// drvuart-board run as a subprocess: options, console scripts and their
// results, errors and the exit status, the kernel log, console wires, a
// pyserial client on a port's PTY in ring and polled mode, and clean
// shutdown.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"

namespace fs = std::filesystem;
using drvuart::testing::file_text;
using drvuart::testing::launcher_argv;
using drvuart::testing::TempDir;
using drvuart::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

// Slowed builds (sanitizers, emulation) get longer deadlines; deadlines only
// bound waits for things that must happen.
constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
std::chrono::milliseconds scaled(int ms) { return std::chrono::milliseconds(ms * kSlow); }
const std::chrono::milliseconds kLineDeadline = scaled(20000);
const std::chrono::milliseconds kExitDeadline = scaled(30000);

const char* const kPython = "/usr/bin/python3";

std::vector<std::string> board_argv(const std::vector<std::string>& args) {
  return launcher_argv(DRVUART_BOARD_LAUNCHER, DRVUART_BOARD_PROGRAM, args);
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::string to_hex(std::string_view text) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// "[   12.345678] text": seconds right-aligned in at least five places, six
// decimals, then the message.
bool is_stamped(const std::string& line) {
  if (line.size() < 16 || line[0] != '[') return false;
  size_t close = line.find("] ");
  size_t dot = line.find('.');
  if (close == std::string::npos || dot == std::string::npos || dot > close || close - dot != 7) return false;
  if (close < 13) return false;  // "[" + 5 + "." + 6
  for (size_t i = 1; i < close; ++i) {
    char c = line[i];
    bool ok = i == dot || (c >= '0' && c <= '9') || (c == ' ' && i < dot - 1);
    if (!ok) return false;
  }
  return line[dot - 1] != ' ';
}

// The bytes of a "ret N hex:... "..."" result line.
std::string result_bytes(const std::string& line) {
  size_t at = line.find(" hex:");
  if (at == std::string::npos) return {};
  size_t end = line.find(' ', at + 5);
  return from_hex(line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
}

// A running board fed line by line through its standard input.
class BoardRun {
 public:
  BoardRun(const TempDir& dir, std::vector<std::string> args)
      : stderr_path_(dir / "board.stderr"), child_(board_argv(args), stderr_path_) {
    ::signal(SIGPIPE, SIG_IGN);
    // Start-up: one line per wire, then the module line.
    while (auto line = child_.read_line(kLineDeadline)) {
      startup_.push_back(*line);
      if (starts_with(*line, "drvuart:") || starts_with(*line, "error:")) break;
    }
  }

  const std::vector<std::string>& startup() const { return startup_; }
  std::string startup_line(const std::string& prefix) const {
    for (const auto& l : startup_) {
      if (starts_with(l, prefix)) return l;
    }
    return {};
  }

  // Runs one command and returns its result line.
  std::string cmd(const std::string& line) {
    child_.write(line + "\n");
    return child_.read_line(kLineDeadline).value_or("<no result line for: " + line + ">");
  }

  // Reads from a ring-mode descriptor until `n` bytes came or the deadline.
  std::string read_bytes(int fd, size_t n, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    std::string got;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::string line = cmd("read " + std::to_string(fd) + " " + std::to_string(n - got.size()));
      if (!starts_with(line, "ret ")) {
        ADD_FAILURE() << "read gave " << line;
        break;
      }
      got += result_bytes(line);
      if (got.size() < n) cmd("sleep 2");  // ring mode does not wait for data
    }
    return got;
  }

  ChildProcess& child() { return child_; }

  // Closes its input (the end of the script) and returns its exit status.
  int finish() {
    child_.close_stdin();
    rest_ = child_.read_all(kExitDeadline);
    return child_.wait(kExitDeadline).value_or(-1);
  }
  const std::string& rest() const { return rest_; }
  std::string log() const { return file_text(stderr_path_); }

 private:
  std::string stderr_path_;
  ChildProcess child_;
  std::vector<std::string> startup_;
  std::string rest_;
};

// The pyserial client on a PTY.
class SerialPeer {
 public:
  SerialPeer(const TempDir& dir, const std::string& tty)
      : child_({kPython, DRVUART_SERIAL_PEER, tty}, dir / "peer.stderr") {
    EXPECT_EQ(child_.read_line(kLineDeadline).value_or("<none>"), "ready") << file_text(dir / "peer.stderr");
  }
  ~SerialPeer() {
    child_.write("quit\n");
    child_.wait(kExitDeadline);
  }
  void send(std::string_view text) {
    child_.write("send " + to_hex(text) + "\n");
    EXPECT_EQ(child_.read_line(kLineDeadline).value_or("<none>"), "ok");
  }
  std::string recv(size_t n, std::chrono::milliseconds deadline) {
    child_.write("recv " + std::to_string(n) + " " + std::to_string(deadline.count()) + "\n");
    std::string line = child_.read_line(deadline + kLineDeadline).value_or("<none>");
    EXPECT_TRUE(starts_with(line, "got ")) << line;
    return starts_with(line, "got ") ? from_hex(line.substr(4)) : std::string();
  }

 private:
  ChildProcess child_;
};

// Runs the board to its end with the given arguments and standard input.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};
Outcome run_board(const TempDir& dir, const std::vector<std::string>& args, const std::string& input = "") {
  ::signal(SIGPIPE, SIG_IGN);
  ChildProcess child(board_argv(args), dir / "run.stderr");
  child.write(input);
  child.close_stdin();
  Outcome o;
  o.out = child.read_all(kExitDeadline);
  o.status = child.wait(kExitDeadline).value_or(-1);
  o.err = file_text(dir / "run.stderr");
  return o;
}

// Result lines after the start-up lines.
std::vector<std::string> results_of(const std::string& out) {
  std::vector<std::string> lines;
  std::stringstream s(out);
  bool started = false;
  for (std::string line; std::getline(s, line);) {
    if (started) lines.push_back(line);
    if (starts_with(line, "drvuart:")) started = true;
  }
  return lines;
}

// ---- options ----

TEST(BoardProgram, HelpVersionAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;     // on standard output
    std::string err_has;     // on standard error
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: drvuart-board", ""},
      {{"--help"}, 0, "--uart1 WIRE", ""},
      {{"--help"}, 0, "pty[:LINK] | tcp:[HOST:]PORT | loop | cross | null | file:PATH | replay:FILE[,OPTION...] | console (default null)", ""},
      {{"--help"}, 0, "expect PORT DATA [MS]", ""},
      {{"--version"}, 0, std::string("drvuart-board ") + DRVUART_VERSION, ""},
      {{"--bogus"}, 2, "", "--bogus"},
      {{"--clock", "fast"}, 2, "", "fast"},
      {{"--log", "x.log", "--quiet"}, 2, "", "excludes"},
      {{"--uart1", "serial"}, 2, "", "unknown wire \"serial\""},
      {{"--uart0", "cross"}, 2, "", "cross"},
      {{"--uart1", "cross", "--uart2", "loop"}, 2, "", "cross"},
      {{"--uart2", "tcp:99999"}, 2, "", "tcp"},
      // Wires and files that cannot be set up: the board stops before the console.
      {{"--uart1", "pty:/proc/version"}, 2, "", "not a symlink"},
      {{"--vcd", "/nonexistent/dir/x.vcd"}, 2, "", "--vcd /nonexistent/dir/x.vcd"},
      {{"--log", "/nonexistent/dir/x.log"}, 2, "", "--log /nonexistent/dir/x.log"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Outcome o = run_board(dir, c.args);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << what << " printed:\n" << o.out;
    EXPECT_NE((o.err + o.out).find(c.err_has), std::string::npos) << what << " said:\n" << o.err;
    // A refused start never gets as far as booting the board.
    if (o.status != 0) {
      EXPECT_EQ(o.out.find("module loaded"), std::string::npos) << what;
    }
  }
}

// ---- console results ----

TEST(BoardProgram, CommandResults) {
  TempDir dir;
  BoardRun b(dir, {"--clock", "instant", "--uart1", "loop", "--uart2", "null", "--quiet", "-"});
  EXPECT_EQ(b.startup_line("uart1:"), "uart1: loop");
  EXPECT_EQ(b.startup_line("drvuart:"), "drvuart: module loaded, device node /dev/drvuart (major 451)");

  struct Step {
    const char* command;
    const char* result;  // exact, or a prefix when it ends in '*'
  };
  const Step steps[] = {
      // Descriptors number from 3 and are reused lowest first.
      {"open", "fd 3"},
      {"open", "fd 4"},
      {"close 4", "ret -1"},  // released without ever selecting a port
      {"close 4", "ret -9"},
      {"open /dev/nothing", "ret -2"},
      {"# a comment prints nothing", nullptr},
      {"", nullptr},
      // Mode 1, port 1: through the rings on a loop wire.
      {"ioctl 3 2 1", "ret 0"},
      {"ioctl 3 1 1", "ret 0"},
      {"ioctl 3 1 3", "ret -1"},
      {"write 3 \"ping\\r\\n\"", "ret 6"},
      // Sizes and bad user addresses.
      {"read 3 0", "ret -1"},
      {"read 3 1025", "ret -1"},
      {"write 3 hex:", "ret -1"},
      {"read 3 4 @0", "ret -14"},
      {"write 3 \"x\" @0x4", "ret -14"},
      {"ioctl 3 16 @0", "ret -14"},
      {"ioctl 3 64 @0x10", "ret -14"},
      {"ioctl 3 128 @0", "ret -14"},
      // Line parameters go in and come back: speed code 10 is 9600 bit/s.
      {"ioctl 3 64 setup 10 4 0 0", "ret 0"},
      {"ioctl 3 128", "ret 0 setup 10 *"},
      {"ioctl 3 64 setup 16 4 0 0", "ret 0"},
      // The bus debug view: plain register storage, and a bus error reads 0.
      {"poke 0xfd000100 0x12345678", "ok"},
      {"peek 0xfd000100", "val 0x12345678"},
      {"peek 0x00001000", "val 0x00000000"},
      // The module cannot go while a file is open; without it, no driver.
      {"rmmod", "ret -16"},
      {"close 3", "ret 0"},
      {"rmmod", "ret 0"},
      {"stats 1", "uart1 baud:* rings:none"},
      {"open", "ret -6"},
      {"insmod", "ret 0"},
      {"open", "fd 3"},
      {"stats uart1", "uart1 baud:115200 *"},
      {"sleep 1", "ok"},
      {"help", "commands: open [PATH] | close FD | *"},
      {"help expect", "expect PORT DATA [MS] *"},
  };
  for (const auto& s : steps) {
    if (!s.result) {
      // Nothing is printed: the next command's result comes next.
      b.child().write(std::string(s.command) + "\n");
      continue;
    }
    std::string got = b.cmd(s.command);
    std::string want = s.result;
    if (want.back() == '*') {
      want.pop_back();
      if (want.find('*') != std::string::npos) {
        std::string head = want.substr(0, want.find('*')), tail = want.substr(want.find('*') + 1);
        EXPECT_TRUE(starts_with(got, head) && got.find(tail) != std::string::npos) << s.command << " -> " << got;
      } else {
        EXPECT_TRUE(starts_with(got, want)) << s.command << " -> " << got;
      }
    } else if (want.find('*') != std::string::npos) {
      std::string head = want.substr(0, want.find('*')), tail = want.substr(want.find('*') + 1);
      EXPECT_TRUE(starts_with(got, head) && got.size() >= tail.size() &&
                  got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
          << s.command << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << s.command;
    }
  }
  EXPECT_EQ(b.cmd("quit"), "ok");
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(b.rest(), "");  // nothing after quit
}

TEST(BoardProgram, RingModeOnALoopWireReturnsWhatWasWritten) {
  TempDir dir;
  BoardRun b(dir, {"--clock", "instant", "--uart1", "loop", "--quiet", "-"});
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  EXPECT_EQ(b.cmd("write 3 \"ping\\r\\n\\x00\\xff\""), "ret 8");
  EXPECT_EQ(b.read_bytes(3, 8, kLineDeadline), std::string("ping\r\n\x00\xff", 8));
  std::string stats = b.cmd("stats 1");
  EXPECT_TRUE(starts_with(stats, "uart1 baud:115200 tx:8 rx:8 oe:0 ")) << stats;
  EXPECT_NE(stats.find(" rx_ring:0 tx_ring:0 buf_overrun:0 "), std::string::npos) << stats;
  EXPECT_EQ(b.finish(), 0);
}

TEST(BoardProgram, ErrorsAreReportedAndTheScriptGoesOn) {
  TempDir dir;
  std::string script = dir / "script.txt";
  std::ofstream(script) << "# a malformed line does not end the script\n"
                           "open\n"
                           "frobnicate 1\n"
                           "write 3 hello\n"
                           "read 3\n"
                           "expect 1 \"x\"\n"
                           "ioctl 3 2 1\n"
                           "close 3\n";
  Outcome o = run_board(dir, {"--clock", "instant", "--quiet", script});
  std::vector<std::string> r = results_of(o.out);
  ASSERT_EQ(r.size(), 7u) << o.out;
  EXPECT_EQ(r[0], "fd 3");
  EXPECT_EQ(r[1], "error: unknown command \"frobnicate\" (try help)");
  EXPECT_TRUE(starts_with(r[2], "error: DATA must be")) << r[2];
  EXPECT_TRUE(starts_with(r[3], "error: usage: read FD N")) << r[3];
  EXPECT_TRUE(starts_with(r[4], "error: uart1 is not on a console wire")) << r[4];
  EXPECT_EQ(r[5], "ret 0");
  EXPECT_EQ(r[6], "ret -1");  // a negative result is a result, not an error
  EXPECT_EQ(o.status, 1);

  // The same without the errors ends with status 0; -c commands run first.
  Outcome ok = run_board(dir, {"--clock", "instant", "--quiet", "-c", "open", "-c", "ioctl 3 136 5", "-"}, "close 3\n");
  EXPECT_EQ(results_of(ok.out), (std::vector<std::string>{"fd 3", "ret 0", "ret -1"})) << ok.out;
  EXPECT_EQ(ok.status, 0);

  // -c alone runs the commands and ends.
  Outcome only_c = run_board(dir, {"--clock", "instant", "--quiet", "-c", "open"});
  EXPECT_EQ(results_of(only_c.out), (std::vector<std::string>{"fd 3"})) << only_c.out;
  EXPECT_EQ(only_c.status, 0);

  // A script that is not there.
  Outcome missing = run_board(dir, {"--clock", "instant", "--quiet", dir / "none.txt"});
  EXPECT_NE(missing.out.find("error: script"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.status, 1);
}

// ---- the kernel log ----

TEST(BoardProgram, KernelLogHasOneTimestampedLinePerMessage) {
  TempDir dir;
  std::string log = dir / "kernel.log";
  Outcome o = run_board(dir, {"--clock", "instant", "--log", log, "-"}, "open\nioctl 3 2 1\nclose 3\n");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.err, "");  // the log went to the file
  std::string text = file_text(log);
  std::stringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(is_stamped(line)) << "line " << n << ": \"" << line << "\"";
  }
  EXPECT_GT(n, 0u);
  // The message's own newline ends its line, not an extra empty one.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] <6>uart device init success\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] <6>Set uart mode:  1 \n"), std::string::npos) << text;
  EXPECT_NE(text.find("] <6>uart device uninit sucess!\n"), std::string::npos) << text;

  // Default: the log on standard error; --quiet: none. Results stay on stdout.
  Outcome to_stderr = run_board(dir, {"--clock", "instant", "-c", "open"});
  EXPECT_NE(to_stderr.err.find("] <6>uart device init success\n"), std::string::npos) << to_stderr.err;
  EXPECT_EQ(to_stderr.out.find("<6>"), std::string::npos) << to_stderr.out;
  Outcome quiet = run_board(dir, {"--clock", "instant", "--quiet", "-c", "open"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(results_of(quiet.out), (std::vector<std::string>{"fd 3"}));
}

// ---- console wires ----

TEST(BoardProgram, ConsoleWireSendAndExpect) {
  TempDir dir;
  BoardRun b(dir, {"--clock", "instant", "--uart2", "console", "--quiet", "-"});
  EXPECT_EQ(b.startup_line("uart2:").rfind("uart2: ", 0), 0u);
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 2"), "ret 0");
  EXPECT_EQ(b.cmd("write 3 \"hello\\n\""), "ret 6");
  EXPECT_EQ(b.cmd("expect 2 \"hello\\n\""), "ret 6 hex:68656c6c6f0a \"hello\\n\"");
  EXPECT_EQ(b.cmd("send uart2 hex:00ff41"), "ret 3");
  EXPECT_EQ(b.read_bytes(3, 3, kLineDeadline), std::string("\x00\xff" "A", 3));

  // Nothing more comes: the expect fails at its deadline and says so.
  auto start = std::chrono::steady_clock::now();
  std::string failed = b.cmd("expect 2 \"more\" 300");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_TRUE(starts_with(failed, "error: expect uart2: got only 0 of 4 bytes within 300 ms")) << failed;
  // Data other than expected fails too.
  EXPECT_EQ(b.cmd("write 3 \"pang\""), "ret 4");
  failed = b.cmd("expect 2 \"pong\"");
  EXPECT_TRUE(starts_with(failed, "error: expect uart2: got different bytes")) << failed;
  EXPECT_EQ(b.cmd("send 1 \"x\""), "error: uart1 is not on a console wire (start with --uart1 console)");
  EXPECT_EQ(b.finish(), 1);
}

// ---- a pyserial client on a PTY ----

struct PtyCase {
  const char* name;
  int mode;
  bool paced;  // wall-clock line at 9600 bit/s, a rate every build keeps up with
};

class BoardPty : public ::testing::TestWithParam<PtyCase> {};

TEST_P(BoardPty, ExchangesDataBothWaysWithASerialClient) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not there";
  TempDir dir;
  std::string link = dir / "uart1";
  const PtyCase& c = GetParam();
  BoardRun b(dir, {"--clock", c.paced ? "paced" : "instant", "--uart1", "pty:" + link, "--quiet", "-"});
  std::string wire = b.startup_line("uart1:");
  EXPECT_NE(wire.find("/dev/pts/"), std::string::npos) << wire;
  EXPECT_NE(wire.find(link), std::string::npos) << wire;
  ASSERT_TRUE(exists_no_follow(link));
  SerialPeer peer(dir, link);

  const int mode = c.mode;
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 " + std::to_string(mode)), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  if (c.paced) {
    EXPECT_EQ(b.cmd("ioctl 3 4 10"), "ret 0");  // speed code 10: 9600 bit/s
    EXPECT_TRUE(starts_with(b.cmd("stats 1"), "uart1 baud:9600 "));
  }
  // Polled transfers wait for each character at most the file's time-out (ms).
  if (mode == 0) {
    EXPECT_EQ(b.cmd("ioctl 3 136 " + std::to_string(scaled(10000).count())), "ret 0");
    // Every open enables uart1's receive and transmit-empty interrupts, and
    // the handler of either drains the hardware receive FIFO into the ring,
    // under the polled read. With both masked (nothing has raised them yet:
    // no character has moved) the FIFO belongs to the polled read alone.
    EXPECT_EQ(b.cmd("peek 0xfd00c038"), "val 0x0000000a");
    EXPECT_EQ(b.cmd("poke 0xfd00c038 0"), "ok");
  }

  EXPECT_EQ(b.cmd("write 3 \"hello\""), "ret 5");
  EXPECT_EQ(peer.recv(5, kLineDeadline), "hello");

  // The client's bytes are on their way before the board reads, so the
  // polled read only waits for them to cross the wire.
  peer.send("world!\r\n");
  if (mode == 0) {
    std::string got = b.cmd("read 3 8");
    EXPECT_EQ(got, "ret 8 hex:776f726c64210d0a \"world!\\r\\n\"");
  } else {
    EXPECT_EQ(b.read_bytes(3, 8, kLineDeadline), "world!\r\n");
  }

  // A longer exchange: more than the hardware FIFOs hold, both ways.
  std::string block;
  for (int i = 0; i < 200; ++i) block.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(b.cmd("write 3 \"" + block + "\""), "ret 200");
  EXPECT_EQ(peer.recv(200, kLineDeadline), block);
  // Towards the port a polled read takes what the hardware FIFO holds: on
  // an instant line the wire waits for room, on a paced one it does not, so
  // there the client sends no more than the FIFO's 31 characters.
  std::string inbound = mode == 0 && c.paced ? block.substr(0, 31) : block;
  peer.send(inbound);
  if (mode == 0) {
    EXPECT_EQ(result_bytes(b.cmd("read 3 " + std::to_string(inbound.size()))), inbound);
  } else {
    EXPECT_EQ(b.read_bytes(3, inbound.size(), kLineDeadline), inbound);
  }

  EXPECT_EQ(b.cmd("close 3"), "ret 0");
  EXPECT_EQ(b.finish(), 0);
  EXPECT_FALSE(exists_no_follow(link)) << "the link outlived the board";
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardPty,
                         ::testing::Values(PtyCase{"RingMode1", 1, false}, PtyCase{"PolledMode0", 0, false},
                                           PtyCase{"RingMode1Paced", 1, true}, PtyCase{"PolledMode0Paced", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two boards never share a link: a second board refuses the link a live
// board holds, naming it, and leaves it working; the link a killed board
// left is replaced by the next board, which says so.
TEST(BoardProgram, ALiveBoardsLinkIsRefusedAndADeadOnesReplaced) {
  TempDir dir;
  // Owner records of these boards alone: a board another test starts
  // meanwhile would clear the killed one's link first.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string link = dir / "uart1";
  BoardRun first(dir, {"--clock", "instant", "--quiet", "--uart1", "pty:" + link, "-"});
  ASSERT_TRUE(starts_with(first.startup_line("uart1:"), "uart1: pty ")) << first.log();
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec);
  ASSERT_FALSE(ec) << ec.message();

  Outcome second = run_board(dir, {"--clock", "instant", "--quiet", "--uart1", "pty:" + link}, "quit\n");
  EXPECT_EQ(second.status, 2) << second.out << second.err;
  EXPECT_NE(second.err.find(link + " is the link of the board running as pid " +
                            std::to_string(first.child().pid())),
            std::string::npos)
      << second.err;
  EXPECT_EQ(std::filesystem::read_symlink(link, ec), target) << "the first board's link was touched";
  EXPECT_EQ(first.cmd("open"), "fd 3");

  first.child().signal(SIGKILL);
  first.child().wait(kExitDeadline);
  ASSERT_TRUE(exists_no_follow(link));  // kill -9 leaves it
  Outcome third = run_board(dir, {"--clock", "instant", "--quiet", "--uart1", "pty:" + link}, "quit\n");
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_NE(third.err.find(link + ": removed the stale link of board " + std::to_string(first.child().pid()) +
                           ", which has ended"),
            std::string::npos)
      << third.err;
}

// A capture of a serial line as a logic analyser's VCD: 8N1 at 115200 bit/s
// on one channel, each frame after its idle time; `bad` frames have a low
// stop bit.
std::string capture_of(const std::vector<std::tuple<uint64_t, char, bool>>& frames) {
  std::string text =
      "$timescale 1ns $end\n$scope module la $end\n$var wire 1 ! D0 $end\n$upscope $end\n"
      "$enddefinitions $end\n#0\n$dumpvars\n1!\n$end\n";
  int level = 1;
  uint64_t t = 0;
  auto bit = [](uint64_t start, unsigned k) { return start + (k * 1000000000ull + 57600) / 115200; };
  for (const auto& [idle, ch, bad] : frames) {
    const uint64_t start = t + idle;
    for (unsigned k = 0; k <= 10; ++k) {
      const int v = k == 0 ? 0 : k <= 8 ? (static_cast<uint8_t>(ch) >> (k - 1)) & 1 : k == 9 ? !bad : 1;
      if (v != level) text += "#" + std::to_string(bit(start, k)) + "\n" + std::to_string(v) + "!\n";
      level = v;
    }
    t = bit(start, bad ? 11 : 10);
  }
  return text + "#" + std::to_string(t + 1000000) + "\n";
}

// A replay wire feeds the capture to the driver; a capture that cannot be
// used is refused at start, with the reason, as a usage error.
TEST(BoardProgram, ReplayWireFeedsACaptureToTheDriver) {
  TempDir dir;
  const std::string capture = dir / "la.vcd";
  std::vector<std::tuple<uint64_t, char, bool>> frames;
  for (char c : std::string("replayed")) frames.emplace_back(frames.empty() ? 200000 : 0, c, false);
  frames.emplace_back(5000000, 'X', true);
  frames.emplace_back(1000000, '!', false);
  std::ofstream(capture) << capture_of(frames);

  BoardRun b(dir, {"--clock", "instant", "--uart1", "replay:" + capture, "--quiet", "-"});
  EXPECT_EQ(b.startup_line("uart1:"),
            "uart1: replay " + capture + " (channel D0): 10 frames at 115200 bit/s 8N1 (1 framing errors, 0 parity "
            "errors, 0 breaks)")
      << b.log();
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  EXPECT_EQ(b.read_bytes(3, 10, kLineDeadline), "replayedX!");
  const std::string stats = b.cmd("stats 1");
  EXPECT_NE(stats.find(" fe:1 pe:0 brk:0 "), std::string::npos) << stats;
  EXPECT_NE(stats.find(" oe:0 "), std::string::npos) << stats;
  EXPECT_EQ(b.finish(), 0) << b.log();

  struct Bad {
    std::string wire;
    const char* says;
  };
  const std::string two = dir / "two.vcd";
  std::ofstream(two) << "$timescale 1us $end\n$var wire 1 ! rx $end\n$var wire 1 \" tx $end\n$enddefinitions $end\n"
                        "#0\n1!\n1\"\n#100\n0!\n#204\n1!\n";
  const Bad bad[] = {
      {"replay:" + (dir / "none.vcd"), "none.vcd: No such file or directory"},
      {"replay:" + two, "several channels, choose one of: rx, tx"},
      {"replay:" + capture + ",format=9X1", "bad option 'format=9X1'"},
      {"replay:" + capture + ",channel=D7", "no channel D7 in the capture; it has: la.D0"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.wire);
    Outcome o = run_board(dir, {"--clock", "instant", "--quiet", "--uart1", c.wire}, "quit\n");
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
  }
}

TEST(BoardProgram, MakesTheMissingFoldersOfALink) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not there";
  TempDir dir;
  const std::string link = dir / "new/deeper/uart1";
  BoardRun b(dir, {"--clock", "instant", "--uart1", "pty:" + link, "--quiet", "-"});
  EXPECT_NE(b.startup_line("uart1:").find(link), std::string::npos);
  ASSERT_TRUE(exists_no_follow(link));
  SerialPeer peer(dir, link);
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  EXPECT_EQ(b.cmd("write 3 \"hello\""), "ret 5");
  EXPECT_EQ(peer.recv(5, kLineDeadline), "hello");
  peer.send("back");
  EXPECT_EQ(b.read_bytes(3, 4, kLineDeadline), "back");
  EXPECT_EQ(b.cmd("close 3"), "ret 0");
  EXPECT_EQ(b.finish(), 0);
  EXPECT_FALSE(exists_no_follow(link));
}

// ---- the interactive console on a terminal ----

// The board on a terminal of its own (a PTY that is its controlling
// terminal), typed at like a person would.
class Terminal {
 public:
  // `history`: the file the console keeps its history in (none by default,
  // so no test reads or writes the user's own).
  explicit Terminal(const std::vector<std::string>& args, const std::string& history = "") {
    ::setenv("DRVUART_HISTORY", history.c_str(), 1);
    std::vector<std::string> argv = board_argv(args);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execvp(cargs[0], cargs.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }
  void type(std::string_view keys) {
    seen_ = text_.size();
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Types a line once the prompt is there (keys typed ahead would reach the
  // terminal before the editor has taken it over, as no person types) and
  // tells whether `result` came back.
  bool command(std::string_view keys, const std::string& result) {
    if (!shows("drvuart> ", kLineDeadline)) return false;
    if (!editor_has_terminal(kLineDeadline)) return false;
    type(keys);
    return shows(result, kLineDeadline);
  }
  // The prompt is printed before the line editor switches the terminal out
  // of canonical mode; keys that arrive in between are cooked by the
  // terminal (escape sequences echoed, Backspace applied), so wait until
  // the editor owns the terminal. Without line editing the console reads
  // cooked lines and there is nothing to wait for.
  bool editor_has_terminal(std::chrono::milliseconds deadline) const {
#if DRVUART_BOARD_LINE_EDITING
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      termios tio{};
      if (::tcgetattr(master_, &tio) == 0 && (tio.c_lflag & ICANON) == 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 1);  // a millisecond between looks
    }
#else
    (void)deadline;
    return true;
#endif
  }
  // True once `text` showed up on the screen after what was last found or
  // typed.
  bool shows(const std::string& text, std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      size_t at = text_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1024];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n <= 0) return false;  // the board closed its terminal
      text_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& screen() const { return text_; }
  std::optional<int> wait(std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      // Keep reading: a board blocked on a full terminal would never end.
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char chunk[1024];
        ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n > 0) text_.append(chunk, static_cast<size_t>(n));
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string text_;
  size_t seen_ = 0;
  std::optional<int> status_;
};

TEST(BoardProgram, InteractiveConsoleWithHistoryEndsCleanlyOnCtrlC) {
  TempDir dir;
  std::string link = dir / "uart1";
  Terminal t({"--clock", "instant", "--quiet", "--uart1", "pty:" + link});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.shows("type help", kLineDeadline)) << t.screen();
  EXPECT_TRUE(t.command("open\r", "fd 3")) << t.screen();
  EXPECT_TRUE(t.command("ioctl 3 1 1\r", "ret 0")) << t.screen();
#if DRVUART_BOARD_LINE_EDITING
  // Up-arrow brings the last command back: the same port again is refused.
  EXPECT_TRUE(t.command("\x1b[A\r", "ret -2")) << t.screen();
  // Editing within the line: "rxad", Left, Left, Backspace, 'e', End: "read".
  EXPECT_TRUE(t.command("rxad\x1b[D\x1b[D\x7f" "e\x05 3 1\r", "ret 0")) << t.screen();
#endif
  EXPECT_TRUE(exists_no_follow(link));
  EXPECT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
  t.type("\x03");  // Ctrl-C
  EXPECT_EQ(t.wait(kExitDeadline), 0) << t.screen();
  EXPECT_FALSE(exists_no_follow(link));
}

#if DRVUART_BOARD_LINE_EDITING
// A kernel log line that comes while the prompt waits, half a command typed,
// is printed above the prompt, which is drawn again with what was typed;
// the command then runs as typed. The line comes from the board's own
// notice of a PTY client that turns its terminal's echo on.
TEST(BoardProgram, KernelLogLinesArePrintedAboveThePrompt) {
  TempDir dir;
  std::string link = dir / "uart1";
  Terminal t({"--clock", "instant", "--uart1", "pty:" + link});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.shows("kernel log: here, above the prompt", kLineDeadline)) << t.screen();
  ASSERT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
  ASSERT_TRUE(t.editor_has_terminal(kLineDeadline));
  t.type("ope");
  ASSERT_TRUE(t.shows("ope", kLineDeadline)) << t.screen();

  int client = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(client, 0) << std::strerror(errno);
  termios tio{};
  ASSERT_EQ(::tcgetattr(client, &tio), 0);
  tio.c_lflag |= ECHO;
  ASSERT_EQ(::tcsetattr(client, TCSANOW, &tio), 0);
  const std::string notice = "uart1: the client's terminal echoes; the line will see its own output";
  ASSERT_TRUE(t.shows(notice, kLineDeadline)) << t.screen();
  // The prompt's line was cleared for it (nothing typed sits in front of
  // the time stamp), and the prompt with the typed text follows it.
  const std::string& screen = t.screen();
  size_t at = screen.find(notice);
  size_t line_start = screen.rfind('[', at);
  ASSERT_NE(line_start, std::string::npos);
  EXPECT_EQ(screen.substr(line_start - 4, 4), "\r\x1b[K") << screen;
  EXPECT_TRUE(t.shows("drvuart> ope", kLineDeadline)) << t.screen();
  t.type("n\r");
  EXPECT_TRUE(t.shows("fd 3", kLineDeadline)) << t.screen();
  ::close(client);
  ASSERT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
  t.type("quit\r");
  EXPECT_EQ(t.wait(kExitDeadline), 0) << t.screen();
}
#endif

#if DRVUART_BOARD_LINE_EDITING
// What the prompt gives a person beyond a script: Tab completes commands and
// their keywords, help and stats are tables, a system call's error carries
// its errno's name, and the history outlives the board.
TEST(BoardProgram, PromptCompletesShowsTablesAndKeepsItsHistory) {
  TempDir dir;
  const std::string history = dir / "history";
  {
    Terminal t({"--clock", "instant", "--quiet", "--uart1", "loop"}, history);
    ASSERT_TRUE(t.started());
    // "rmm" + Tab completes the command (an unknown "rmm" would be an
    // error), "vcd f" + Tab its keyword (vcd flush, refused without a trace).
    EXPECT_TRUE(t.command("rmm\t\r", "\r\nret 0\r\n")) << t.screen();
    EXPECT_TRUE(t.command("insmod\r", "ret 0")) << t.screen();
    EXPECT_TRUE(t.command("vcd f\t\r", "error: no waveform trace")) << t.screen();
    EXPECT_TRUE(t.command("stats 1\r", "\r\nuart1\r\n  baud ")) << t.screen();
    EXPECT_TRUE(t.shows("  tx_fifo_oe  ", kLineDeadline)) << t.screen();
    EXPECT_TRUE(t.shows("writes lost at a full transmit FIFO", kLineDeadline)) << t.screen();
    EXPECT_TRUE(t.command("help\r", "\r\n  open [PATH]  ")) << t.screen();
    EXPECT_TRUE(t.shows("\r\n  quit  ", kLineDeadline)) << t.screen();
    EXPECT_TRUE(t.command("close 9\r", "ret -9 EBADF\r\n")) << t.screen();
    ASSERT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
    t.type("quit\r");
    ASSERT_EQ(t.wait(kExitDeadline), 0) << t.screen();
  }
  {
    // The next board's Up brings back the last board's last command but quit.
    Terminal t({"--clock", "instant", "--quiet"}, history);
    ASSERT_TRUE(t.started());
    EXPECT_TRUE(t.command("\x1b[A\x1b[A\r", "ret -9 EBADF")) << t.screen();
    ASSERT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
    t.type("quit\r");
    EXPECT_EQ(t.wait(kExitDeadline), 0) << t.screen();
  }
}
#endif

#if DRVUART_BOARD_LINE_EDITING
// A long host-file read at the prompt shows its progress while it runs (the
// share, the rate, the time left) and clears it before the result; the data
// comes through whole.
TEST(BoardProgram, LongTransferShowsProgressAtThePrompt) {
  TempDir dir;
  const std::string share = dir / "share";
  std::filesystem::create_directory(share);
  const size_t size = 256 * 1024;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  {
    std::ofstream out(share + "/data.bin", std::ios::binary);
    out << data;
  }
  const std::string copy = dir / "copy.bin";
  Terminal t({"--quiet", "--uart2", "hostfs:" + share});
  ASSERT_TRUE(t.started());
  // uart2 at 921600 bit/s: the read takes about three seconds on the paced clock.
  EXPECT_TRUE(t.command("open\r", "fd 3")) << t.screen();
  EXPECT_TRUE(t.command("ioctl 3 1 2\r", "ret 0")) << t.screen();
  EXPECT_TRUE(t.command("ioctl 3 64 setup 20 4 0 0\r", "ret 0")) << t.screen();
  EXPECT_TRUE(t.command("close 3\r", "ret 0")) << t.screen();
  EXPECT_TRUE(t.command("fopen data.bin\r", "ret 0 handle 1")) << t.screen();
  EXPECT_TRUE(t.command("fread 1 " + std::to_string(size) + " > " + copy + "\r", "\rfread: ")) << t.screen();
  EXPECT_TRUE(t.shows(" of 262144 bytes (", kLineDeadline)) << t.screen();
  EXPECT_TRUE(t.shows(" left", kLineDeadline)) << t.screen();
  EXPECT_TRUE(t.shows("\r\x1b[Kret 0 count 262144", kLineDeadline)) << t.screen();
  EXPECT_TRUE(file_text(copy) == data) << "the copy differs";
  ASSERT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
  t.type("quit\r");
  EXPECT_EQ(t.wait(kExitDeadline), 0) << t.screen();
}
#endif

// A mistyped command at the prompt is put right by typing it again: it is
// reported but is not the board's exit status. The same lines from a script
// (standard input that is not a terminal) or -c are, as they run unattended.
TEST(BoardProgram, MistypedCommandFailsAScriptButNotThePrompt) {
  TempDir dir;
  Terminal t({"--clock", "instant", "--quiet"});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.shows("type help", kLineDeadline)) << t.screen();
  EXPECT_TRUE(t.command("frobnicate 1\r", "error: unknown command \"frobnicate\"")) << t.screen();
  EXPECT_TRUE(t.command("open\r", "fd 3")) << t.screen();
  EXPECT_TRUE(t.shows("drvuart> ", kLineDeadline)) << t.screen();
  t.type("quit\r");
  EXPECT_EQ(t.wait(kExitDeadline), 0) << t.screen();

  Outcome script = run_board(dir, {"--clock", "instant", "--quiet"}, "frobnicate 1\nopen\nquit\n");
  EXPECT_EQ(results_of(script.out)[0], "error: unknown command \"frobnicate\" (try help)") << script.out;
  EXPECT_EQ(script.status, 1) << script.out;
  Outcome dash = run_board(dir, {"--clock", "instant", "--quiet", "-"}, "frobnicate 1\nquit\n");
  EXPECT_EQ(dash.status, 1) << dash.out;
  Outcome c = run_board(dir, {"--clock", "instant", "--quiet", "-c", "frobnicate 1", "-c", "quit"});
  EXPECT_EQ(c.status, 1) << c.out;
}

// ---- shutdown ----

struct ShutdownCase {
  const char* name;
  int signal;         // 0: no signal
  const char* input;  // what is written before the end
  bool close_input;
};

class BoardShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(BoardShutdown, ClosesFilesUnloadsAndRemovesTheLinks) {
  const ShutdownCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> links = {dir / "uart0", dir / "uart1", dir / "uart2"};
  BoardRun b(dir, {"--uart0", "pty:" + links[0], "--uart1", "pty:" + links[1], "--uart2", "pty:" + links[2], "-"});
  for (const auto& l : links) EXPECT_TRUE(exists_no_follow(l)) << l;
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 1 2"), "ret 0");  // a file that holds a port and the module

  b.child().write(c.input);
  if (c.signal != 0) b.child().signal(c.signal);
  int status = c.close_input || c.signal == 0 ? b.finish() : b.child().wait(kExitDeadline).value_or(-1);
  EXPECT_EQ(status, 0);
  for (const auto& l : links) EXPECT_FALSE(exists_no_follow(l)) << l << " left behind";
  std::string log = b.log();
  // The file was released before the module went.
  EXPECT_NE(log.find("<6>uart device uninit sucess!"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, BoardShutdown,
    ::testing::Values(ShutdownCase{"Quit", 0, "quit\n", true}, ShutdownCase{"EndOfScript", 0, "", true},
                      ShutdownCase{"Sigint", SIGINT, "", false}, ShutdownCase{"Sigterm", SIGTERM, "", false},
                      ShutdownCase{"SigintDuringSleep", SIGINT, "sleep 600000\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- standard descriptors ----

// The board started with one of its standard descriptors closed, as a
// careless script or a service manager may do: that number must not go to
// one of the board's own files.
std::vector<std::string> with_closed(const char* redirect, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$@\" ") + redirect, "sh"};
  for (const auto& a : board_argv(args)) argv.push_back(a);
  return argv;
}

TEST(BoardProgram, ClosedStandardInputIsAnEmptyScript) {
  TempDir dir;
  ChildProcess child(with_closed("<&-", {"--clock", "instant", "--quiet", "-"}), dir / "run.stderr");
  std::string out = child.read_all(kExitDeadline);
  EXPECT_EQ(child.wait(kExitDeadline), std::optional<int>(0)) << out;
  EXPECT_NE(out.find("drvuart: module loaded"), std::string::npos) << out;
}

TEST(BoardProgram, ClosedStandardOutputDoesNotReachAPort) {
  TempDir dir;
  std::string link = dir / "uart1";
  ChildProcess child(with_closed(">&-", {"--clock", "instant", "--quiet", "--uart1", "pty:" + link, "-"}),
                     dir / "run.stderr");
  auto until = std::chrono::steady_clock::now() + kLineDeadline;
  while (!exists_no_follow(link) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(exists_no_follow(link)) << file_text(dir / "run.stderr");
  int client = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(client, 0);

  // The port sends "ping"; the console's result lines (start-up lines
  // included) must not be on the line before it.
  ASSERT_TRUE(child.write("open\nioctl 3 2 1\nioctl 3 1 1\nwrite 3 \"ping\"\n"));
  std::string got;
  until = std::chrono::steady_clock::now() + kLineDeadline;
  while (got.size() < 4) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4];
    ssize_t n = ::read(client, chunk, 4 - got.size());
    if (n > 0) got.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "ping");
  ::close(client);
  child.close_stdin();
  EXPECT_EQ(child.wait(kExitDeadline), std::optional<int>(0));
  EXPECT_FALSE(exists_no_follow(link));
}

// ---- waveform ----

TEST(BoardProgram, VcdHasTheSixWires) {
  TempDir dir;
  std::string vcd = dir / "wires.vcd";
  Outcome o = run_board(dir, {"--clock", "instant", "--uart1", "loop", "--quiet", "--vcd", vcd, "-"},
                        "open\nioctl 3 1 1\nwrite 3 \"U\"\n");
  EXPECT_EQ(o.status, 0) << o.out;
  std::string text = file_text(vcd);
  for (const char* wire : {"uart0_tx", "uart0_rx", "uart1_tx", "uart1_rx", "uart2_tx", "uart2_rx"}) {
    EXPECT_NE(text.find(wire), std::string::npos) << wire << " missing in\n" << text;
  }
  // 'U' on the loop: a frame on uart1's TX and RX, so value changes after #0.
  EXPECT_NE(text.find("\n#0"), std::string::npos);
  bool later = false;
  for (size_t at = text.find("\n#"); at != std::string::npos; at = text.find("\n#", at + 1)) {
    if (text.compare(at, 4, "\n#0\n") != 0) later = true;
  }
  EXPECT_TRUE(later) << text;
}

// The running board's VCD, cut after its last complete line: the changes
// of the wire with identifier `id`, or -1 when the header is incomplete or
// timestamps do not grow.
int vcd_changes_so_far(const std::string& path, char id) {
  std::string text = file_text(path);
  text.erase(text.rfind('\n') + 1);
  const size_t body = text.find("$enddefinitions $end\n");
  if (body == std::string::npos) return -1;
  std::istringstream in(text.substr(body));
  std::string line;
  uint64_t now = 0;
  int changes = 0;
  while (std::getline(in, line)) {
    if (line.size() >= 2 && line[0] == '#' && std::isdigit(static_cast<unsigned char>(line[1]))) {
      uint64_t t = std::stoull(line.substr(1));
      if (t != 0 && t <= now) return -1;
      now = t;
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && line[1] == id && now != 0) {
      ++changes;
    }
  }
  return changes;
}

// While the board keeps running, a transfer reaches the file by itself
// within a deadline, and after `vcd flush` all of it shows while it runs.
TEST(BoardProgram, VcdIsReadableWhileTheBoardRuns) {
  TempDir dir;
  std::string vcd = dir / "live.vcd";
  BoardRun b(dir, {"--clock", "instant", "--uart1", "loop", "--quiet", "--vcd", vcd, "-"});
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 2 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  // Polls the file, with a deadline, until it shows `want` changes of uart1_tx.
  const auto changes_reach = [&](int want) {
    const auto until = std::chrono::steady_clock::now() + kLineDeadline;
    int seen = vcd_changes_so_far(vcd, '#');
    while (seen >= 0 && seen < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls the file
      seen = vcd_changes_so_far(vcd, '#');
    }
    return seen;
  };
  // 'U' = 0x55: every one of a frame's 10 bits changes uart1_tx (id '#').
  EXPECT_EQ(b.cmd("write 3 \"U\""), "ret 1");
  EXPECT_EQ(changes_reach(10), 10) << file_text(vcd);

  // Eight more, read back, then `vcd flush`: the file shows all nine frames
  // while the board still runs. The frames reach the tracer on the clock's
  // delivery, which may come after the bytes were read back, so the file is
  // polled; that flush() itself writes everything it has is shown by the
  // tracer's own tests.
  EXPECT_EQ(b.cmd("write 3 \"UUUUUUUU\""), "ret 8");
  EXPECT_EQ(b.read_bytes(3, 9, kLineDeadline), "UUUUUUUUU");
  EXPECT_EQ(b.cmd("vcd flush"), "ok");
  EXPECT_EQ(changes_reach(90), 90) << file_text(vcd);
  EXPECT_EQ(b.finish(), 0);
  EXPECT_EQ(vcd_changes_so_far(vcd, '#'), 90);
}

// --trace: what uart1 sent and what came back on its loop wire, one line
// each, in the file when the board has gone.
TEST(BoardProgram, TraceHasThePortsBurstsBothWays) {
  TempDir dir;
  const std::string trace = dir / "uart1.trace";
  Outcome o = run_board(dir, {"--clock", "instant", "--quiet", "--uart1", "loop", "--trace", "uart1:" + trace},
                        "open\nioctl 3 1 1\nwrite 3 \"hello\\r\\n\"\nread 3 7\nquit\n");
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::string text = file_text(trace);
  EXPECT_NE(text.find(" uart1 tx  68 65 6c 6c 6f 0d 0a "), std::string::npos) << text;
  EXPECT_NE(text.find(" uart1 rx  68 65 6c 6c 6f 0d 0a "), std::string::npos) << text;
  EXPECT_NE(text.find("|hello..|"), std::string::npos) << text;
  Outcome bad = run_board(dir, {"--quiet", "--trace", "uart3:" + trace}, "quit\n");
  EXPECT_EQ(bad.status, 2) << bad.err;
}

TEST(BoardProgram, VcdFlushWithoutATraceIsAnError) {
  TempDir dir;
  Outcome o = run_board(dir, {"--clock", "instant", "--quiet", "-"}, "vcd flush\nvcd dump\nvcd\n");
  EXPECT_EQ(results_of(o.out), (std::vector<std::string>{
                                   "error: no waveform trace (start the board with --vcd FILE)",
                                   "error: vcd takes flush, got dump",
                                   "error: usage: vcd flush  write every wire change so far to the --vcd "
                                   "file (it is also written every 200 ms)"}));
  EXPECT_NE(o.status, 0);
}

// ---- the secondary channel ----

// The word protocol on uart0 and the byte-callback set-up of uart2, driven
// through the board program's console with both far ends on console wires.
TEST(BoardProgram, RegisterAccessAndUart2ByteCallback) {
  TempDir dir;
  BoardRun b(dir, {"--clock", "instant", "--regaccess", "--uart0", "console", "--uart2", "console", "--quiet", "-"});
  // The board says that it gave the host the registers and memory.
  const std::string said = b.child().read_line(kLineDeadline).value_or("<none>");
  EXPECT_TRUE(starts_with(said, "regaccess: on uart0: ")) << said;
  EXPECT_NE(said.find("every register and all memory"), std::string::npos) << said;

  // Opcode 13 reads the word at word address 0x30000000 (byte 0xc0000000):
  // what the console's poke put there; opcode 0 reads port 1's UART_CTRL by
  // register index 0x300a, as peek shows it.
  EXPECT_EQ(b.cmd("poke 0xc0000000 0x11223344"), "ok");
  EXPECT_EQ(b.cmd("send 0 hex:0d00000000000030"), "ret 8");
  EXPECT_TRUE(starts_with(b.cmd("expect 0 hex:000400c044332211"), "ret 8 hex:000400c044332211 "));
  const std::string ctrl = b.cmd("peek 0xfd00c028");
  ASSERT_TRUE(starts_with(ctrl, "val 0x")) << ctrl;
  const uint32_t ctrl_value = static_cast<uint32_t>(std::stoul(ctrl.substr(6), nullptr, 16));
  std::string want = "000400c0";
  for (int i = 0; i < 4; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", (ctrl_value >> (8 * i)) & 0xff);
    want += hex;
  }
  EXPECT_EQ(b.cmd("send 0 hex:000000000a300000"), "ret 8");
  EXPECT_TRUE(starts_with(b.cmd("expect 0 hex:" + want), "ret 8 hex:" + want));
  // An address that maps nowhere reads 0 and shows in stats as a bus error.
  EXPECT_EQ(b.cmd("send 0 hex:0d00000000040000"), "ret 8");
  EXPECT_TRUE(starts_with(b.cmd("expect 0 hex:000400c000000000"), "ret 8 "));
  std::string stats = b.cmd("stats");
  EXPECT_NE(stats.find(" bus_errors:1 regaccess:on words:6 "), std::string::npos) << stats;

  // Stopped, the protocol answers nothing; started again, it does.
  EXPECT_EQ(b.cmd("regaccess off"), "ok");
  EXPECT_NE(b.cmd("stats").find(" regaccess:off "), std::string::npos);
  EXPECT_TRUE(starts_with(b.cmd("regaccess on"), "ok regaccess on: "));

  // uart2: a refused set-up leaves the main driver with it; the default
  // callback echoes, show keeps the bytes for the console, drop drops.
  EXPECT_EQ(b.cmd("uart2init 38400 off"), "ret -1");
  EXPECT_EQ(b.cmd("uart2init 115200 2"), "ret -3");
  EXPECT_EQ(b.cmd("uart2init 460800 on"), "ret 0");
  EXPECT_EQ(b.cmd("send 2 \"echo\""), "ret 4");
  EXPECT_EQ(b.cmd("expect 2 \"echo\""), "ret 4 hex:6563686f \"echo\"");
  EXPECT_EQ(b.cmd("uart2write 0x41"), "ok");
  EXPECT_EQ(b.cmd("expect 2 \"A\""), "ret 1 hex:41 \"A\"");
  EXPECT_EQ(b.cmd("uart2cb show"), "ret 0");
  EXPECT_EQ(b.cmd("send 2 \"xyz\""), "ret 3");
  std::string shown;
  const auto until = std::chrono::steady_clock::now() + kLineDeadline;
  while (shown.size() < 3 && std::chrono::steady_clock::now() < until) {
    const std::string line = b.cmd("uart2cb show");
    ASSERT_TRUE(starts_with(line, "ret ")) << line;
    shown += result_bytes(line);
  }
  EXPECT_EQ(shown, "xyz");
  EXPECT_EQ(b.cmd("uart2cb drop"), "ok");
  EXPECT_EQ(b.cmd("send 2 \"q\""), "ret 1");
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < until) {
    dropped = b.cmd("stats").find(" uart2cb_drops:1 ") != std::string::npos;
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(starts_with(b.cmd("expect 2 \"q\" 100"), "error: expect uart2: got only 0 of 1 bytes"));
  EXPECT_EQ(b.cmd("uart2cb echo"), "ok");
  EXPECT_EQ(b.cmd("send 2 \"e\""), "ret 1");
  EXPECT_EQ(b.cmd("expect 2 \"e\""), "ret 1 hex:65 \"e\"");

  EXPECT_TRUE(starts_with(b.cmd("uart2cb loud"), "error: "));
  EXPECT_TRUE(starts_with(b.cmd("uart2write 256"), "error: "));
  EXPECT_EQ(b.finish(), 1);  // the refused commands above
}

// Host files through the board's own in-process server on uart2: the console
// commands reach the driver's exported functions, the files are the
// directory's, and the wire is refused on the other ports.
TEST(BoardProgram, HostFilesOnTheInProcessWire) {
  TempDir dir;
  const std::string share = dir / "share";
  fs::create_directory(share);
  {
    std::ofstream(share + "/in.txt", std::ios::binary) << "host file";
    std::ofstream(dir / "local.bin", std::ios::binary) << std::string("\x00\x01\x7c\x0d", 4);
  }
  const std::string copy = dir / "copy.txt";
  Outcome o = run_board(dir, {"--quiet", "--clock", "instant", "--uart2", "hostfs:" + share + ",rw"},
                        "fopen in.txt\n"
                        "flen 1\n"
                        "fread 1 4\n"
                        "fread 1 100 > " + copy + "\n"
                        "feof 1\n"
                        "fopen out.bin\n"
                        "fwrite 2 < " + (dir / "local.bin") + "\n"
                        "fwrite 2 \"!\"\n"
                        "fclose 2\n"
                        "fclose 2\n"
                        "ftimeout 100\n"
                        "fopen ../escape\n");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("uart2: hostfs " + share + " (read-write)"), std::string::npos) << o.out;
  const std::vector<std::string> want = {"ret 0 handle 1", "ret 0 length 9", "ret 0 count 4 hex:686f7374 \"host\"",
                                         "ret 0 count 5", "ret 0 eof 1", "ret 0 handle 2", "ret 0 count 4",
                                         "ret 0 count 1", "ret 0", "ret -1", "ret 0", "ret -3"};
  EXPECT_EQ(results_of(o.out), want);
  EXPECT_EQ(file_text(copy), " file");
  EXPECT_EQ(file_text(share + "/out.bin"), std::string("\x00\x01\x7c\x0d!", 5));

  Outcome wrong = run_board(dir, {"--quiet", "--uart1", "hostfs:" + share}, "");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("host files are on uart2"), std::string::npos) << wrong.err;
  Outcome missing = run_board(dir, {"--quiet", "--uart2", "hostfs:" + (dir / "nothere")}, "");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot serve"), std::string::npos) << missing.err;
}

}  // namespace
