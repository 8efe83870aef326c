// `drvuart-board run -- PROGRAM`: unmodified programs against the board's
// device node through umockdev. The examples against loop and cross wires,
// compared with the console doing the same steps; two programs racing for a
// port; programs that end in the middle of a read; bad user pointers; the
// board's exit status; every way a program reaches the node (copies of its
// descriptor, vector calls, children, exec'd programs, shell redirections,
// dd, socat, lrzsz) reaching the device.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"

namespace fs = std::filesystem;
using drvuart::testing::file_text;
using drvuart::testing::TempDir;
using drvuart::testing::ChildProcess;

namespace {

constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
std::chrono::milliseconds scaled(int ms) { return std::chrono::milliseconds(ms * kSlow); }
const std::chrono::milliseconds kDeadline = scaled(30000);

const char* const kPython = "/usr/bin/python3";
const std::string kBoard = DRVUART_BOARD_PROGRAM;
const std::string kExampleC = DRVUART_EXAMPLE_C;
const std::string kExamplePy = DRVUART_EXAMPLE_PY;
const std::string kProbe = DRVUART_DEVICE_PROBE;
const std::string kDrivers = DRVUART_TEST_DRIVERS;

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The board's own lines at start-up ("uartN: ...", "drvuart: module loaded ...").
bool is_banner(const std::string& line) {
  return (starts_with(line, "uart") && line.size() > 5 && line[5] == ':') || starts_with(line, "drvuart: module");
}

// The board's first line after its start-up lines (its program's first output), or nothing.
std::optional<std::string> first_line_after_banner(ChildProcess& board) {
  std::optional<std::string> line;
  while ((line = board.read_line(kDeadline)) && is_banner(*line)) {
  }
  return line;
}

struct Outcome {
  std::optional<int> status;
  std::vector<std::string> lines;  // standard output without the board's banner
  std::string errors;              // standard error (the kernel log unless --quiet or --log)
};

Outcome run_board(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> argv{kBoard};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string err = dir / "board.err";
  Outcome o;
  {
    ChildProcess board(argv, err);
    board.close_stdin();
    for (const auto& line : split_lines(board.read_all(kDeadline))) {
      if (!is_banner(line)) o.lines.push_back(line);
    }
    o.status = board.wait(kDeadline);
  }
  o.errors = file_text(err);
  return o;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// ---------------------------------------------------------------- the examples

struct ExampleCase {
  const char* name;
  bool python;
  std::vector<std::string> wires;
  unsigned port;       // written on
  unsigned read_port;  // read from
  const char* message;
};

class ExampleTest : public ::testing::TestWithParam<ExampleCase> {};

// The results the program printed ("open fd N" -> "fd", "... ret R" -> R),
// without the read, which the console cannot wait for.
std::vector<std::string> program_results(const std::vector<std::string>& lines, std::string* setup,
                                         std::string* read_line) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (starts_with(line, "open fd ")) {
      out.push_back("fd");
    } else if (starts_with(line, "read ")) {
      *read_line = line;
    } else if (auto at = line.find(" ret "); at != std::string::npos) {
      std::string rest = line.substr(at + 5);
      out.push_back(rest.substr(0, rest.find(' ')));
      if (auto s = rest.find("setup "); s != std::string::npos) *setup = rest.substr(s);
    }
  }
  return out;
}

// The console's results: "fd N" -> "fd", "ret R ..." -> R; its 128 line
// carries "setup A B C D (readable form)".
std::vector<std::string> console_results(const std::vector<std::string>& lines, std::string* setup) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (starts_with(line, "fd ")) {
      out.push_back("fd");
    } else if (starts_with(line, "ret ")) {
      std::string rest = line.substr(4);
      out.push_back(rest.substr(0, rest.find(' ')));
      if (auto s = rest.find("setup "); s != std::string::npos) {
        std::string text = rest.substr(s);
        *setup = text.substr(0, text.find(" ("));
      }
    }
  }
  return out;
}

TEST_P(ExampleTest, RunsAsTheConsoleDoesTheSameSteps) {
  const ExampleCase& c = GetParam();
  TempDir dir;
  const unsigned timeout_ms = static_cast<unsigned>(scaled(5000).count());
  const std::string debug_text = std::string("debug from ") + c.name;

  // The program.
  std::vector<std::string> args{"--quiet", "--uart0", "file:" + dir / "uart0-program"};
  args.insert(args.end(), c.wires.begin(), c.wires.end());
  args.push_back("run");
  args.push_back("--");
  if (c.python) {
    args.push_back(kPython);
    args.push_back(kExamplePy);
  } else {
    args.push_back(kExampleC);
  }
  const std::vector<std::string> example_args{"-p", std::to_string(c.port), "-r", std::to_string(c.read_port),
                                              "-t", std::to_string(timeout_ms), "-d", debug_text, c.message};
  args.insert(args.end(), example_args.begin(), example_args.end());
  Outcome program = run_board(args, dir);
  ASSERT_EQ(program.status, 0) << joined(program.lines) << program.errors;

  // The console, the same steps.
  std::vector<std::string> cargs{"--quiet", "--uart0", "file:" + dir / "uart0-console"};
  cargs.insert(cargs.end(), c.wires.begin(), c.wires.end());
  auto open_steps = [&](int fd, unsigned port) {
    const std::vector<std::string> steps{"open", "ioctl FD 1 " + std::to_string(port), "ioctl FD 2 1",
                                         "ioctl FD 4 16", "ioctl FD 136 " + std::to_string(timeout_ms)};
    for (std::string step : steps) {
      if (auto at = step.find("FD"); at != std::string::npos) step.replace(at, 2, std::to_string(fd));
      cargs.push_back("-c");
      cargs.push_back(step);
    }
  };
  open_steps(3, c.port);
  if (c.read_port != c.port) open_steps(4, c.read_port);
  const std::vector<std::string> steps{"write 3 \"" + std::string(c.message) + "\"",
                                       "ioctl 3 16 data \"" + debug_text + "\"", "ioctl 3 128"};
  for (const auto& step : steps) {
    cargs.push_back("-c");
    cargs.push_back(step);
  }
  Outcome console = run_board(cargs, dir);
  ASSERT_EQ(console.status, 0) << joined(console.lines) << console.errors;

  std::string program_setup, console_setup, read_line;
  EXPECT_EQ(program_results(program.lines, &program_setup, &read_line),
            console_results(console.lines, &console_setup))
      << "program:\n"
      << joined(program.lines) << "console:\n"
      << joined(console.lines);
  EXPECT_FALSE(program_setup.empty());
  EXPECT_EQ(program_setup, console_setup);
  // What came back through the wire (the console would read the same once
  // it has arrived).
  EXPECT_EQ(read_line, "read ret " + std::to_string(std::string(c.message).size()) + " \"" + c.message + "\"");
  // Command 16's bytes on the debug port, polled out by both.
  EXPECT_EQ(file_text(dir / "uart0-program"), debug_text);
  EXPECT_EQ(file_text(dir / "uart0-console"), debug_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExampleTest,
    ::testing::Values(ExampleCase{"c_loop_uart1", false, {"--uart1", "loop"}, 1, 1, "hello loop"},
                      ExampleCase{"c_loop_uart2", false, {"--uart2", "loop"}, 2, 2, "uart2 and back"},
                      ExampleCase{"c_cross_1_to_2", false, {"--uart1", "cross"}, 1, 2, "over the cross wire"},
                      ExampleCase{"python_loop_uart1", true, {"--uart1", "loop"}, 1, 1, "hello from python"},
                      ExampleCase{"python_cross_2_to_1", true, {"--uart1", "cross"}, 2, 1, "python 2 to 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- setup records

// Command 64 then 128 from the program give what the console gives for the
// same codes: the record crosses in both directions field by field.
TEST(UmockdevRun, SetupRecordsCrossBothWaysAsForTheConsole) {
  TempDir dir;
  Outcome program =
      run_board({"--quiet", "run", "--", kProbe, "params", "1", "10", "3", "0", "0"}, dir);
  ASSERT_EQ(program.status, 0) << joined(program.lines) << program.errors;
  Outcome console = run_board({"--quiet", "-c", "open", "-c", "ioctl 3 1 1", "-c", "ioctl 3 64 setup 10 3 0 0", "-c",
                               "ioctl 3 128"},
                              dir);
  ASSERT_EQ(console.status, 0) << joined(console.lines) << console.errors;
  ASSERT_EQ(console.lines.size(), 4u) << joined(console.lines);
  std::string console_setup;
  console_results({console.lines[3]}, &console_setup);
  EXPECT_EQ(console_setup, "setup 10 0 0 0") << "the speed that 64 set, read back by 128";
  EXPECT_EQ(program.lines, (std::vector<std::string>{"ioctl64 ret 0", "ioctl128 ret 0 " + console_setup}));
}

// ---------------------------------------------------------------- bad pointers

TEST(UmockdevRun, BadUserPointersGiveEfaultAndTheDeviceGoesOn) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "--uart0", "file:" + dir / "uart0", "run", "--", kProbe, "bad-pointers"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  const std::vector<std::string> expected = {
      "ioctl128-null ret -1 errno 14",
      "ioctl128-unmapped ret -1 errno 14",
      "ioctl128-readonly ret -1 errno 14",  // the answer could not be written there
      "ioctl128-straddle ret -1 errno 14",  // the record runs off the end of its page
      "ioctl64-null ret -1 errno 14",
      "ioctl64-unmapped ret -1 errno 14",
      "ioctl16-null ret -1 errno 14",
      "ioctl16-unmapped ret -1 errno 14",
      // The record is good: the write of its bytes fails inside, and command
      // 16 answers 0 whatever the write returned.
      "ioctl16-null-data ret 0",
      "ioctl16-unmapped-data ret 0",
      "ioctl16-oversize ret 0",
      // A buffer the program cannot read or write, whole or in part, is the
      // device's EFAULT, not an abort of the program.
      "read-null ret -1 errno 14",
      "read-unmapped ret -1 errno 14",
      "read-noaccess ret -1 errno 14",
      "read-straddle ret -1 errno 14",
      "read-readonly ret -1 errno 14",
      "write-null ret -1 errno 14",
      "write-unmapped ret -1 errno 14",
      "write-noaccess ret -1 errno 14",
      "write-straddle ret -1 errno 14",
      "ioctl128-good ret 0",
  };
  EXPECT_EQ(o.lines, expected);
  EXPECT_EQ(file_text(dir / "uart0"), "") << "nothing reaches the debug port from a bad buffer";
}

// ---------------------------------------------------------------- sizes and opens

// Sizes the device refuses by size alone get its answer (-1: errno 1), from
// a 64-byte buffer, whatever the size: nothing of that length is made or
// copied anywhere, the board stays up, and GLib has nothing to complain of.
TEST(UmockdevRun, RefusedSizesGetTheDevicesAnswerAndTheBoardStaysUp) {
  TempDir dir;
  const std::string log = dir / "kernel.log";
  Outcome o = run_board({"--log", log, "run", "--", kProbe, "sizes"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  std::vector<std::string> expected;
  for (const char* size : {"0", "1025", "2^31", "2^32+1", "max"}) {
    expected.push_back(std::string("read-") + size + " ret -1 errno 1");
    expected.push_back(std::string("write-") + size + " ret -1 errno 1");
  }
  expected.push_back("read-1 ret 0");
  expected.push_back("write-1 ret 1");
  EXPECT_EQ(o.lines, expected);
  EXPECT_EQ(o.errors.find("CRITICAL"), std::string::npos) << o.errors;
  // The device saw each size itself (its message names it).
  const std::string kernel_log = file_text(log);
  EXPECT_NE(kernel_log.find("Invalid data size = 0 !"), std::string::npos) << kernel_log;
  EXPECT_NE(kernel_log.find("Invalid data size = 1025 !"), std::string::npos) << kernel_log;
  EXPECT_NE(kernel_log.find("Invalid data size = -2147483648 !"), std::string::npos) << kernel_log;
}

// One program holds as many files on the node as umockdev can carry; the
// next open is refused with EMFILE, and a close or an fclose makes room.
TEST(UmockdevRun, OpensBeyondTheLimitAreRefusedWithEmfile) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "run", "--", kProbe, "opens"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(o.lines, (std::vector<std::string>{"opened 49 more, then errno " + std::to_string(EMFILE),
                                               "after a close: open ok", "after an fclose: fopen ok",
                                               "ioctl1 ret 0"}));
}

// ---------------------------------------------------------------- two programs

TEST(UmockdevRun, TwoProgramsRacingForUart1OneGetsIt) {
  TempDir dir;
  const int rounds = DRVUART_SLOW_BUILD ? 10 : 40;
  Outcome o = run_board(
      {"--quiet", "run", "--", kPython, kDrivers, "race", kProbe, std::to_string(rounds)}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  ASSERT_EQ(o.lines.size(), static_cast<size_t>(rounds)) << joined(o.lines);
  for (const auto& line : o.lines) {
    // Sorted by the driver: the loser's -1 (errno 2, "have been open") first.
    EXPECT_NE(line.find(": claim ret -1 errno 2 | claim ret 0"), std::string::npos) << line;
  }
}

// A program in a read that waits on the debug port does not hold up another
// program: the other runs the example to its end meanwhile. Only then does
// the test send the character the first one waits for.
TEST(UmockdevRun, AWaitingReadBlocksItsProgramOnly) {
  TempDir dir;
  const std::string link = dir / "uart0";
  ChildProcess board({kBoard, "--quiet", "--uart0", "pty:" + link, "--uart1", "loop", "run", "--", kPython, kDrivers,
                      "order", kProbe, kExampleC},
                     dir / "board.err");
  board.close_stdin();
  std::vector<std::string> seen;
  for (;;) {
    auto line = board.read_line(kDeadline);
    ASSERT_TRUE(line) << "no \"example done\"; output so far:\n" << joined(seen) << file_text(dir / "board.err");
    seen.push_back(*line);
    if (*line == "example done") break;
  }
  EXPECT_NE(joined(seen).find("example status 0"), std::string::npos) << joined(seen);
  EXPECT_NE(joined(seen).find("blocked: reading "), std::string::npos) << joined(seen);

  int pty = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0) << link;
  termios t {};
  ASSERT_EQ(::tcgetattr(pty, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(pty, TCSANOW, &t), 0);
  ASSERT_EQ(::write(pty, "x", 1), 1);
  auto line = board.read_line(kDeadline);
  EXPECT_EQ(line, std::optional<std::string>("blocked: read ret 1 first 78"));
  EXPECT_EQ(board.wait(kDeadline), 0);
  ::close(pty);
}

// ---------------------------------------------------------------- programs that end mid-read

struct EndCase {
  const char* name;
  int sig;
  const char* sig_name;
};

class EndMidReadTest : public ::testing::TestWithParam<EndCase> {};

// Ended by the signal while its polled read with the longest time-out (49
// days) is in the board: the board sees the program go, ends the read as a
// kernel ends the system call of a killed process, releases the file, keeps
// serving, and a new program gets the port.
TEST_P(EndMidReadTest, TheBoardReleasesItsFileAndKeepsServing) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "--uart1", "loop", "run", "--", kPython, kDrivers, "release", kProbe,
                         GetParam().sig_name, "4294967295"},
                        dir);
  EXPECT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_NE(joined(o.lines).find("victim status -" + std::to_string(GetParam().sig)), std::string::npos)
      << joined(o.lines);
  EXPECT_NE(joined(o.lines).find("claimed after the victim ended"), std::string::npos) << joined(o.lines);
}

// The program itself ends that way, in a read with the longest time-out:
// the board exits with its status as a shell gives it, at once and after a
// clean shutdown (the module unloads only once the program's file is
// released), and removes its link.
TEST_P(EndMidReadTest, TheBoardExitsWithTheProgramsStatus) {
  TempDir dir;
  const std::string log = dir / "kernel.log";
  const std::string link = dir / "uart1";
  ChildProcess board({kBoard, "--log", log, "--uart1", "pty:" + link, "run", "--", kProbe, "hold-read", "1", "0",
                      "4294967295"},
                     dir / "board.err");
  board.close_stdin();
  const std::optional<std::string> line = first_line_after_banner(board);
  ASSERT_TRUE(line && starts_with(*line, "reading ")) << (line ? *line : "no line") << file_text(dir / "board.err");
  const pid_t pid = std::stoi(line->substr(8));
  ASSERT_EQ(::kill(pid, GetParam().sig), 0);
  EXPECT_EQ(board.wait(scaled(5000)), 128 + GetParam().sig);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  const std::string kernel_log = file_text(log);
  EXPECT_NE(kernel_log.find("<6>Set uart port: uart1"), std::string::npos) << kernel_log;
  EXPECT_NE(kernel_log.find("<6>uart device uninit sucess!"), std::string::npos) << kernel_log;
}

INSTANTIATE_TEST_SUITE_P(Table, EndMidReadTest,
                         ::testing::Values(EndCase{"killed", SIGKILL, "SIGKILL"}, EndCase{"crashed", SIGSEGV, "SIGSEGV"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a program with a request in progress: its polled write at
// 1200 bit/s is on the wire (the first byte has arrived) when it is killed.
// As for a process killed on the target, the write stops waiting for the
// transmitter, ending with what it had sent; then the file is released and
// a new program gets the port.
TEST(UmockdevRun, AKilledProgramsRequestInProgressEndsThenItsFileIsReleased) {
  TempDir dir;
  const std::string link = dir / "uart1";
  const size_t n = 1024;  // 8.5 s at 1200 bit/s
  ChildProcess board({kBoard, "--quiet", "--uart1", "pty:" + link, "run", "--", kPython, kDrivers, "outlive", kProbe,
                      std::to_string(n)},
                     dir / "board.err");
  board.close_stdin();
  std::optional<std::string> line;
  while ((line = board.read_line(kDeadline)) && !starts_with(*line, "victim: ")) {
  }
  ASSERT_TRUE(line && starts_with(*line, "victim: writing ")) << (line ? *line : "no line")
                                                              << file_text(dir / "board.err");
  const pid_t victim = std::stoi(line->substr(16));

  int pty = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0) << link;
  termios t {};
  ASSERT_EQ(::tcgetattr(pty, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(pty, TCSANOW, &t), 0);
  std::string wire;
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (wire.empty() && std::chrono::steady_clock::now() < until) {
    pollfd p{pty, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t got = ::read(pty, buf, sizeof buf);
    if (got <= 0) break;
    wire.append(buf, static_cast<size_t>(got));
  }
  ASSERT_FALSE(wire.empty()) << "the write never began";
  ASSERT_EQ(::kill(victim, SIGKILL), 0);

  std::vector<std::string> rest;
  while ((line = board.read_line(kDeadline))) rest.push_back(*line);
  EXPECT_EQ(board.wait(kDeadline), 0) << joined(rest) << file_text(dir / "board.err");
  // The board's last word may be what this client left unread on the line.
  if (!rest.empty() && rest.back().find(" still queued, not delivered") != std::string::npos) rest.pop_back();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front(), "victim status -9");
  EXPECT_TRUE(starts_with(rest.back(), "claimed after the victim ended")) << joined(rest);
  // What reached the wire is a part of the write, nothing else.
  for (;;) {
    char buf[256];
    pollfd p{pty, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    ssize_t got = ::read(pty, buf, sizeof buf);
    if (got <= 0) break;
    wire.append(buf, static_cast<size_t>(got));
  }
  ::close(pty);
  EXPECT_LE(wire.size(), n);
  EXPECT_EQ(wire, std::string(wire.size(), 'w'));
}

// ---------------------------------------------------------------- every way to the device

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The PTY link of a board started with --wait-client: there once the board
// says it waits for its client.
bool board_waits_for_client(const std::string& err) {
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (file_text(err).find("waiting for a client on") != std::string::npos) return true;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
  return false;
}

// dd onto the node in blocks the device takes: every byte on the wire, and
// dd's count is the device's. A block larger than the device moves in a
// call is refused (errno 1), and nothing of it goes out.
TEST(UmockdevRun, DdToTheNodeIsByteExactAndBlocksItRefusesAreRefused) {
  TempDir dir;
  const std::string data = random_bytes(5000, 1);
  write_file(dir / "data", data);
  Outcome o = run_board({"--quiet", "--uart1", "file:" + dir / "wire", "run", "--", "dd", "if=" + dir / "data",
                         "of=/dev/drvuart", "bs=1024"},
                        dir);
  ASSERT_EQ(o.status, 0) << o.errors;
  EXPECT_EQ(file_text(dir / "wire"), data);
  EXPECT_NE(o.errors.find("5000 bytes"), std::string::npos) << o.errors;

  Outcome big = run_board({"--quiet", "--uart1", "file:" + dir / "wire-big", "run", "--", "dd",
                           "if=" + dir / "data", "of=/dev/drvuart", "bs=4096"},
                          dir);
  EXPECT_EQ(big.status, 1) << big.errors;
  EXPECT_NE(big.errors.find("Operation not permitted"), std::string::npos) << big.errors;
  EXPECT_EQ(file_text(dir / "wire-big"), "");
}

struct ReaderCase {
  const char* name;
  const char* script;  // $0: the file to fill
  bool ends_itself;    // or is stopped once the file is complete
};

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// A program reading the node gets what the far end sent. A read of the ring
// with nothing there returns 0 at once (end of file to dd), as on the
// target: dd reads until it has all, one dd per block; socat keeps reading
// past the ends (select says readable, as for the device) until stopped.
TEST_P(ReaderTest, GetsWhatTheFarEndSent) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const std::string data = random_bytes(3000, 2);
  const std::string got = dir / "got";
  write_file(got, "");
  const std::string link = dir / "uart1";
  const std::string err = dir / "board.err";
  ChildProcess board(
      {kBoard, "--quiet", "--uart1", "pty:" + link, "run", "--wait-client", "uart1", "--", "/bin/sh", "-c", c.script, got},
      err);
  board.close_stdin();
  ASSERT_TRUE(board_waits_for_client(err)) << file_text(err);
  int pty = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0) << link;
  termios t {};
  ASSERT_EQ(::tcgetattr(pty, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(pty, TCSANOW, &t), 0);
  ASSERT_EQ(::write(pty, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  if (!c.ends_itself) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (file_text(got).size() < data.size() && std::chrono::steady_clock::now() < until) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
    board.signal(SIGTERM);
  }
  EXPECT_EQ(board.wait(kDeadline), c.ends_itself ? 0 : 128 + SIGTERM) << file_text(err);
  ::close(pty);
  EXPECT_EQ(file_text(got), data);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderTest,
    ::testing::Values(ReaderCase{"dd",
                                 "while [ $(wc -c < \"$0\") -lt 3000 ]; do "
                                 "dd if=/dev/drvuart bs=1024 count=1 2>/dev/null >> \"$0\" || exit 1; done",
                                 true},
                      ReaderCase{"socat", "exec socat -b 1024 -u OPEN:/dev/drvuart,ignoreeof CREATE:\"$0\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct WayCase {
  const char* name;
  std::vector<std::string> program;  // "IN" stands for a file holding `text`
  const char* text;                  // what reaches uart2 (or uart1)
  const char* port;                  // the wire's option
};

class WayInTest : public ::testing::TestWithParam<WayCase> {};

// Programs that reach the node through a shell's redirection, an inherited
// descriptor of an exec'd program (its plain writes and its stdio), socat,
// and a forked child: all of it reaches the wire.
TEST_P(WayInTest, ReachesTheWire) {
  const WayCase& c = GetParam();
  TempDir dir;
  write_file(dir / "in", c.text);
  std::vector<std::string> args{"--quiet", c.port, "file:" + dir / "wire", "run", "--"};
  for (std::string word : c.program) {
    if (auto at = word.find("IN"); at != std::string::npos) word.replace(at, 2, dir / "in");
    if (auto at = word.find("PROBE"); at != std::string::npos) word.replace(at, 5, kProbe);
    args.push_back(word);
  }
  Outcome o = run_board(args, dir);
  EXPECT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(file_text(dir / "wire"), c.text) << joined(o.lines) << o.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WayInTest,
    ::testing::Values(
        WayCase{"shell_builtin", {"/bin/sh", "-c", "echo hi > /dev/drvuart"}, "hi\n", "--uart1"},
        WayCase{"exec_write", {"/bin/sh", "-c", "cat IN > /dev/drvuart"}, "through cat", "--uart1"},
        WayCase{"exec_stdio", {"/bin/sh", "-c", "/usr/bin/printf 'stdio %s' printf > /dev/drvuart"},
                "stdio printf", "--uart1"},
        WayCase{"exec_stdio_copy", {"/bin/sh", "-c", "exec 2>/dev/drvuart; /usr/bin/printf 'via 2' >&2"},
                "via 2", "--uart1"},
        // The exec'd probe selects uart2 on the shell's open file; the
        // shell's own write then goes there.
        WayCase{"exec_ioctl",
                {"/bin/sh", "-c", "exec 3<>/dev/drvuart; PROBE setup 3 2 1 0 && printf 'after exec' >&3"},
                "after exec", "--uart2"},
        WayCase{"socat", {"socat", "-u", "FILE:IN", "OPEN:/dev/drvuart"}, "socat's line\n", "--uart1"},
        WayCase{"fork", {"PROBE", "fork"}, "child parent", "--uart2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every kind of copy of one descriptor is the same open file: each piece
// reaches uart2, which only the original selected; the vector calls go one
// segment per device call, ending at the one the device refuses; the file
// stays open when the original is closed while a copy lives.
TEST(UmockdevRun, CopiesOfADescriptorAreTheSameOpenFile) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "--uart2", "file:" + dir / "wire", "run", "--", kProbe, "copies"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(o.lines, (std::vector<std::string>{"select ret 0", "original ret 1", "dup ret 1", "dup2 ret 1",
                                               "dup3 ret 1", "F_DUPFD ret 1", "F_DUPFD_CLOEXEC ret 1", "writev ret 4",
                                               "writev-over ret 1", "pwrite ret 1", "close-original ret 0",
                                               "after-close ret 1", "readv ret 0", "dup2-over ret 4", "still ret 1"}));
  EXPECT_EQ(file_text(dir / "wire"), "abcdefghhijklm");
}

// The port stays taken while any copy of the file's descriptor lives, in
// the program or in a child, and is free once the last one is closed or
// the child holding it is killed.
TEST(UmockdevRun, TheFileIsReleasedWithItsLastDescriptor) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "run", "--", kProbe, "release"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(o.lines, (std::vector<std::string>{"select ret 0", "claim-while-copy ret -1 errno 2",
                                               "claim-after-last-close ret 0", "select-again ret 0",
                                               "claim-while-child-holds ret -1 errno 2",
                                               "claim-after-child-killed ret 0"}));
}

// As a character device without a poll operation: poll and select say
// readable and writable at once, epoll refuses it (EPERM), fstat says the
// character device 451:0; a system call that bypasses the C library (and so the
// board) fails with an errno instead of succeeding.
TEST(UmockdevRun, PollSelectEpollAndRawCallsSeeTheNodeAsTheDevice) {
  TempDir dir;
  Outcome o = run_board({"--quiet", "--uart1", "file:" + dir / "wire", "run", "--", kProbe, "kinds"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(o.lines, (std::vector<std::string>{"poll ret 1 in 1 out 1", "select ret 2 in 1 out 1",
                                               "epoll_ctl ret -1 errno " + std::to_string(EPERM),
                                               "fstat original chr 451:0", "fstat copy chr 451:0",
                                               "raw-write ret -1 errno " + std::to_string(EBADF),
                                               "raw-read ret -1 errno " + std::to_string(EISDIR)}));
  EXPECT_EQ(file_text(dir / "wire"), "");
}

// A child killed in the middle of a polled read of the file it shares with
// its parent: that call ends, and only that one — the parent's next read
// waits out its own time-out, and the port is still the file's.
TEST(UmockdevRun, AChildKilledMidCallEndsOnlyItsCall) {
  TempDir dir;
  Outcome o =
      run_board({"--quiet", "--uart2", "file:" + dir / "wire", "run", "--", kProbe, "child-killed-mid-read"}, dir);
  ASSERT_EQ(o.status, 0) << joined(o.lines) << o.errors;
  EXPECT_EQ(o.lines, (std::vector<std::string>{"timeout ret 0", "read ret 0 waited its time-out", "write ret 5"}));
  EXPECT_EQ(file_text(dir / "wire"), "after");
}

struct LrzszCase {
  const char* name;
  bool program_sends;  // sz in the run mode, rz on the far end (or the other way)
};

class LrzszTest : public ::testing::TestWithParam<LrzszCase> {};

// A ZMODEM transfer between the run mode and the PTY's far end, both ways.
// The program side uses shell redirections onto the node; its reads go
// through socat, which keeps reading a ring that has nothing yet (a read
// then returns 0 at once, which lrzsz would take for a time-out), and
// hands lrzsz a 1024-byte block at most, as the device moves.
TEST_P(LrzszTest, TransfersAreByteExact) {
  const LrzszCase& c = GetParam();
  TempDir dir;
  const std::string from = dir / "from";
  const std::string to = dir / "to";
  fs::create_directories(from);
  fs::create_directories(to);
  const std::string data = random_bytes(6000, 3);
  write_file(from + "/data.bin", data);
  const std::string link = dir / "uart1";
  const std::string err = dir / "board.err";
  const std::string tool = c.program_sends ? "sz -q data.bin" : "rz -q -y";
  const std::string script =
      "cd \"$0\" && mkfifo ../from-port && "
      "{ socat -b 1024 -u OPEN:/dev/drvuart,ignoreeof PIPE:../from-port & relay=$!; } && " +
      tool + " < ../from-port > /dev/drvuart; status=$?; kill $relay; wait $relay; exit $status";
  ChildProcess board({kBoard, "--quiet", "--uart1", "pty:" + link, "run", "--wait-client", "uart1", "--", "/bin/sh",
                      "-c", script, c.program_sends ? from : to},
                     err);
  board.close_stdin();
  ASSERT_TRUE(board_waits_for_client(err)) << file_text(err);
  const std::string far_tool = c.program_sends ? "rz -q -y" : "sz -q data.bin";
  ChildProcess far({"/bin/sh", "-c", "cd \"$0\" && exec socat \"$1\",raw,echo=0 EXEC:\"$2\"",
                    c.program_sends ? to : from, link, far_tool},
                   dir / "far.err");
  far.close_stdin();
  EXPECT_EQ(far.wait(kDeadline), 0) << file_text(dir / "far.err") << file_text(err);
  EXPECT_EQ(board.wait(kDeadline), 0) << file_text(err);
  EXPECT_EQ(file_text(to + "/data.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Table, LrzszTest,
                         ::testing::Values(LrzszCase{"sz_in_the_run_mode", true},
                                           LrzszCase{"rz_in_the_run_mode", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- exit status and start-up

struct StatusCase {
  const char* name;
  std::vector<std::string> program;
  int status;
  const char* stderr_has;  // or empty
};

class ExitStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatusTest, BoardExitsAsAShellWould) {
  const StatusCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args{"--quiet", "run", "--"};
  args.insert(args.end(), c.program.begin(), c.program.end());
  Outcome o = run_board(args, dir);
  EXPECT_EQ(o.status, c.status) << o.errors;
  if (*c.stderr_has) {
    EXPECT_NE(o.errors.find(c.stderr_has), std::string::npos) << o.errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatusTest,
    ::testing::Values(
        StatusCase{"exit_0", {"/bin/true"}, 0, ""}, StatusCase{"exit_7", {"/bin/sh", "-c", "exit 7"}, 7, ""},
        StatusCase{"terminated", {"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        StatusCase{"not_found", {"/nonexistent/program"}, 127, "drvuart-board: run: cannot start /nonexistent/program"},
        StatusCase{"not_executable", {DRVUART_TEST_DRIVERS}, 126, "Permission denied"},
        // Arguments that look like the board's own options belong to the program.
        StatusCase{"program_options", {"/bin/sh", "-c", "test \"$1\" = --quiet", "sh", "--quiet"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UmockdevRun, SigtermToTheBoardEndsTheProgramAndTheBoard) {
  TempDir dir;
  ChildProcess board({kBoard, "--quiet", "run", "--", "/bin/sh", "-c", "echo started; exec sleep 600"},
                     dir / "board.err");
  board.close_stdin();
  const std::optional<std::string> line = first_line_after_banner(board);
  ASSERT_EQ(line, std::optional<std::string>("started"));
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(kDeadline), 128 + SIGTERM);
}

// The same in run mode: a link in folders that are not there yet is made, and the program finds it.
TEST(UmockdevRun, ALinkInAFolderNotYetThereIsMadeBeforeTheProgramStarts) {
  TempDir dir;
  const std::string link = dir / "fresh/run/uart1";
  const Outcome o = run_board({"--quiet", "--uart1", "pty:" + link, "run", "--", "/bin/sh", "-c",
                               "test -c \"$0\" && echo linked", link},
                              dir);
  EXPECT_EQ(o.status, 0) << o.errors;
  EXPECT_EQ(joined(o.lines), "linked\n") << o.errors;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
}

// --wait-client: the program starts only once a client has the port's PTY
// open, so the client sees what it sends first; a port without clients is
// refused.
TEST(UmockdevRun, WaitClientStartsTheProgramOnceTheLinkIsOpen) {
  TempDir dir;
  const std::string link = dir / "uart1";
  const std::string err = dir / "board.err";
  ChildProcess board({kBoard, "--quiet", "--uart1", "pty:" + link, "run", "--wait-client", "uart1", "--",
                      "/bin/sh", "-c", "echo started"},
                     err);
  board.close_stdin();
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (file_text(err).find("waiting for a client on uart1") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 5);
  }
  ASSERT_NE(file_text(err).find("waiting for a client on uart1"), std::string::npos) << file_text(err);
  // Not before the client: nothing of the program's within a while.
  std::optional<std::string> early;
  while ((early = board.read_line(std::chrono::milliseconds(300))) && is_banner(*early)) {
  }
  EXPECT_FALSE(early) << "the program ran before a client came: " << *early;
  const int client = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(client, 0) << std::strerror(errno);
  EXPECT_EQ(first_line_after_banner(board).value_or("<none>"), "started") << file_text(err);
  EXPECT_EQ(board.wait(kDeadline), 0) << file_text(err);
  ::close(client);

  const Outcome no_clients =
      run_board({"--quiet", "--uart1", "loop", "run", "--wait-client", "uart1", "--", "/bin/true"}, dir);
  EXPECT_EQ(no_clients.status, 2) << no_clients.errors;
  EXPECT_NE(no_clients.errors.find("which has no clients"), std::string::npos) << no_clients.errors;
}

// A stop while the program is in a polled read with the longest time-out
// (49 days): the read ends, the program gets SIGTERM, and the board is down
// well within its deadline, its link removed.
class StopMidReadTest : public ::testing::TestWithParam<int> {};

TEST_P(StopMidReadTest, TheBoardExitsAtOnceAndRemovesItsLink) {
  TempDir dir;
  const std::string link = dir / "uart1";
  ChildProcess board({kBoard, "--quiet", "--uart1", "pty:" + link, "run", "--", kProbe, "hold-read", "1", "0",
                      "4294967295"},
                     dir / "board.err");
  board.close_stdin();
  const std::optional<std::string> line = first_line_after_banner(board);
  ASSERT_TRUE(line && starts_with(*line, "reading ")) << (line ? *line : "no line") << file_text(dir / "board.err");
  ASSERT_TRUE(fs::is_symlink(link));
  board.signal(GetParam());
  EXPECT_EQ(board.wait(scaled(5000)), 128 + SIGTERM) << file_text(dir / "board.err");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Table, StopMidReadTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "sigterm" : "sigint"; });

// ---------------------------------------------------------------- a board that did not end cleanly

struct AbnormalEndCase {
  const char* name;
  int sig;
  bool link_removed_at_once;  // a handler could run (not SIGKILL)
};

class AbnormalEndTest : public ::testing::TestWithParam<AbnormalEndCase> {};

// A board that ends by a signal it cannot shut down cleanly on: a new board
// with the same link starts, clears what the old one left (its link, its
// testbed directory) and works.
TEST_P(AbnormalEndTest, TheNextBoardWithTheSameLinkStartsAndWorks) {
  const AbnormalEndCase& c = GetParam();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer reports a SIGSEGV itself and takes it for a fault of the
  // thread it reaches; sent from outside while that thread is inside the
  // sanitizer's runtime (creating a thread, allocating), the report can
  // deadlock there (seen with the thread sanitizer). The other signals
  // cover the handler in these builds.
  if (c.sig == SIGSEGV) GTEST_SKIP() << "a SIGSEGV sent to a sanitizer build can deadlock the sanitizer's report";
#endif
  // No core files from the crashes this test makes.
  rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  ::signal(c.sig, SIG_DFL);  // also when the test runs under nohup: the board gets it as a user would
  TempDir dir;
  const std::string link = dir / "uart0";
  std::string testbed;
  pid_t orphan = -1;
  struct KillAtEnd {
    pid_t& pid;
    ~KillAtEnd() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill_orphan{orphan};
  {
    // The program outlives its board (it sleeps); the test kills it.
    ChildProcess board({kBoard, "--quiet", "--uart0", "pty:" + link, "run", "--", "/bin/sh", "-c",
                        "echo \"$$ $UMOCKDEV_DIR\"; exec sleep 600"},
                       dir / "board1.err");
    const std::optional<std::string> line = first_line_after_banner(board);
    ASSERT_TRUE(line) << file_text(dir / "board1.err");
    std::istringstream words(*line);
    words >> orphan >> testbed;
    ASSERT_GT(orphan, 0) << *line;
    ASSERT_TRUE(fs::is_directory(testbed)) << *line;
    ASSERT_TRUE(fs::is_symlink(link));
    board.signal(c.sig);
    ASSERT_TRUE(board.wait(kDeadline).has_value());
  }
  bool handler_runs = c.link_removed_at_once;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes a signal sent from outside first and runs the
  // program's handler later, at a point of its own; on a loaded two-core
  // machine a board under it once ended by SIGABRT with its link still
  // there. The next board clears the link either way (below).
  handler_runs = false;
#endif
  if (handler_runs) {
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << "the fatal signal's handler removes the link";
  }

  ChildProcess board({kBoard, "--quiet", "--uart0", "pty:" + link, "run", "--", kProbe, "hold-read", "0", "0",
                      std::to_string(kDeadline.count()), "1"},
                     dir / "board2.err");
  board.close_stdin();
  std::optional<std::string> line = board.read_line(kDeadline);
  std::vector<std::string> banner;
  while (line && is_banner(*line)) {
    banner.push_back(*line);
    line = board.read_line(kDeadline);
  }
  ASSERT_TRUE(line && starts_with(*line, "reading ")) << (line ? *line : "no line") << file_text(dir / "board2.err");
  EXPECT_FALSE(fs::exists(testbed)) << "the dead board's testbed is cleared";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_NE(joined(banner).find("uart0: pty " + fs::read_symlink(link).string() + " (link "), std::string::npos)
      << joined(banner);
  int pty = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0) << link;
  termios t {};
  ASSERT_EQ(::tcgetattr(pty, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(pty, TCSANOW, &t), 0);
  ASSERT_EQ(::write(pty, "x", 1), 1);
  EXPECT_EQ(board.read_line(kDeadline), std::optional<std::string>("read ret 1 first 78"));
  EXPECT_EQ(board.wait(kDeadline), 0) << file_text(dir / "board2.err");
  ::close(pty);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
}

INSTANTIATE_TEST_SUITE_P(Table, AbnormalEndTest,
                         ::testing::Values(AbnormalEndCase{"sigkill", SIGKILL, false},
                                           AbnormalEndCase{"sigsegv", SIGSEGV, true},
                                           AbnormalEndCase{"sigabrt", SIGABRT, true},
                                           AbnormalEndCase{"sighup", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UmockdevRun, CommandLineMistakesAreRefused) {
  TempDir dir;
  Outcome no_program = run_board({"--quiet", "run"}, dir);
  EXPECT_NE(no_program.status, 0);
  EXPECT_NE(no_program.errors.find("PROGRAM"), std::string::npos) << no_program.errors;

  const std::string script = dir / "script.txt";
  std::ofstream(script) << "open\n";
  Outcome both = run_board({"--quiet", script, "run", "--", "/bin/true"}, dir);
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.errors.find("either SCRIPT or run"), std::string::npos) << both.errors;
}

}  // namespace
