// uart-regtool as a user runs it, on real PTYs: against an emulated device
// (output formats, files, every failure with its message and exit status)
// and against the virtual board started with --regaccess (the values it
// reads are the board's own, as its console's peek and stats show them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"
#include "pty_device.h"

namespace fs = std::filesystem;
using drvuart::testing::file_text;
using drvuart::testing::launcher_argv;
using drvuart::testing::TempDir;
namespace ra = drvuart::hostproto::regaccess;
using drvuart::test::PtyDevice;
using drvuart::testing::ChildProcess;
using namespace std::chrono_literals;

namespace {

constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
std::chrono::milliseconds scaled(int ms) { return std::chrono::milliseconds(ms * kSlow); }
const std::chrono::milliseconds kRunDeadline = scaled(30000);
// The tool's own wait for each reply: long enough for a loaded, slowed
// machine; only the failure cases wait it out, and they set a short one.
const std::string kReplyTimeout = std::to_string(2000 * kSlow);
// For the cases that must wait it out: still far above the emulator's
// answer time, so only a missing reply runs into it.
const std::string kShortTimeout = std::to_string(200 * kSlow);
constexpr uint32_t kRam = 0xC0000000u;

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  ChildProcess child(launcher_argv(DRVUART_TOOL_LAUNCHER, DRVUART_REGTOOL_PROGRAM, args),
                     dir / "tool.stderr");
  child.close_stdin();
  ToolRun r;
  r.out = child.read_all(kRunDeadline);
  r.status = child.wait(kRunDeadline).value_or(-1);
  r.err = file_text(dir / "tool.stderr");
  return r;
}

std::vector<std::string> with_device(const std::string& device, std::vector<std::string> command) {
  std::vector<std::string> args = {"--timeout", kReplyTimeout, device};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// ---- against the emulated device --------------------------------------------

class RegtoolOnEmulator : public ::testing::Test {
 protected:
  ToolRun tool(std::vector<std::string> command) {
    return run_tool(dir_, with_device(pty_.path(), std::move(command)));
  }
  void set(uint32_t addr, uint32_t v) {
    pty_.with([&](auto& d) { return d.mem[addr] = v; });
  }
  uint32_t get(uint32_t addr) {
    return pty_.with([&](auto& d) { return d.mem.count(addr) ? d.mem[addr] : 0u; });
  }
  TempDir dir_;
  PtyDevice pty_;
};

TEST_F(RegtoolOnEmulator, ReadPrintsOneLinePerWord) {
  set(0xFD00C028u, 0x00000013u);
  ToolRun r = tool({"read", "0xfd00c028"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xfd00c028: 0x00000013\n");
  EXPECT_EQ(r.err, "");  // quiet on success

  set(kRam + 4, 0xDEADBEEFu);
  r = tool({"read", "3221225472", "3"});  // decimal 0xc0000000
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xc0000000: 0x00000000\n0xc0000004: 0xdeadbeef\n0xc0000008: 0x00000000\n");
}

// A terminal program that holds the line (picocom and tio take this flock) keeps the tool off it
// until it lets go.
TEST_F(RegtoolOnEmulator, ALineAnotherProgramHoldsIsRefused) {
  set(0xFD00C028u, 0x00000013u);
  const int holder = ::open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ToolRun r = tool({"read", "0xfd00c028"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "uart-regtool: " + pty_.path() + " is in use\n");
  ::close(holder);
  r = tool({"read", "0xfd00c028"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xfd00c028: 0x00000013\n");
}

TEST_F(RegtoolOnEmulator, WriteOneWordOrABlock) {
  ToolRun r = tool({"write", "0xfd00c060", "0x5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(get(0xFD00C060u), 5u);

  r = tool({"write", "0xc0000100", "1", "0x2", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get(kRam + 0x100), 1u);
  EXPECT_EQ(get(kRam + 0x104), 2u);
  EXPECT_EQ(get(kRam + 0x108), 3u);
}

TEST_F(RegtoolOnEmulator, DumpAsHexdumpOrRawFile) {
  // "Hello, regtool!\n" and four more bytes, little-endian words.
  const std::string text = "Hello, regtool!\n\x01\x02\xff\x7f";
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t w = 0;
    for (size_t b = 0; b < 4; ++b) w |= static_cast<uint32_t>(static_cast<uint8_t>(text[i + b])) << (8 * b);
    set(kRam + 0x10 + static_cast<uint32_t>(i), w);
  }
  ToolRun r = tool({"dump", "0xc0000010", "19"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "c0000010: 4865 6c6c 6f2c 2072 6567 746f 6f6c 210a  Hello, regtool!.\n"
            "c0000020: 0102 ff                                  ...\n");

  r = tool({"dump", "--words", "0xc0000010", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "c0000010: 6c6c6548 72202c6f 6f746765 0a216c6f  Hello, regtool!.\n"
            "c0000020: 7fff0201                             ....\n");
  // Untouched memory reads zero: its repeated lines are one *, unless --no-squeeze.
  r = tool({"dump", "0xc0000100", "48"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "c0000100: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
            "*\n"
            "c0000130:\n");
  r = tool({"dump", "--no-squeeze", "0xc0000100", "48"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
  EXPECT_EQ(r.out.find('*'), std::string::npos) << r.out;

  r = tool({"dump", "0xc0000010", "20", "-o", dir_ / "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file_text(dir_ / "out.bin"), text);
}

TEST_F(RegtoolOnEmulator, LoadThenDumpGivesTheSameBytes) {
  const std::string data = random_bytes(4096, 1);
  write_file(dir_ / "in.bin", data);
  ToolRun r = tool({"load", "0xc0002000", dir_ / "in.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"dump", "0xc0002000", "4096", "-o", dir_ / "out.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(dir_ / "out.bin"), data);
  // In the device's memory as little-endian words, not only round-tripped.
  const uint32_t first = static_cast<uint8_t>(data[0]) | static_cast<uint8_t>(data[1]) << 8 |
                         static_cast<uint8_t>(data[2]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(data[3])) << 24;
  EXPECT_EQ(get(0xC0002000u), first);
}

TEST_F(RegtoolOnEmulator, StaleLineAndHalfDoneOperationAreSkipped) {
  // Half a word of an old reply on the line, and the device waiting for
  // the rest of a block write a killed run started.
  pty_.inject({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  pty_.with([](auto& d) {
    std::vector<uint8_t> drop, req;
    for (uint32_t w : {ra::kOpBlockWrite, kRam + 0x800, 100u, 0xAAAAAAAAu}) ra::append_word(req, w);
    d.feed(req, drop);
    return 0;
  });
  set(kRam + 0x40, 77);
  ToolRun r = tool({"-v", "read", "0xc0000040"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xc0000040: 0x0000004d\n");
  EXPECT_NE(r.err.find("reset acknowledged (1 attempt, 26 stale bytes skipped)"), std::string::npos) << r.err;
}

TEST_F(RegtoolOnEmulator, VerboseDumpReportsItsShareOfTheBound) {
  ToolRun r = tool({"-v", "dump", "0xc0000000", "1024", "-o", dir_ / "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("256 words in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1040 reply bytes need"), std::string::npos) << r.err;  // 4 * (256 + 4)
}

// Failures: a clear message on standard error, a non-zero status, nothing
// on standard output (never a value that was not read).
struct FailCase {
  const char* name;
  std::function<void(drvuart::test::DeviceEmulator&)> fault;
  std::vector<std::string> command;  // after DEVICE; "@" stands for a file in the test's directory
  int status;
  std::string message;
  bool line_untouched;  // refused before anything was sent
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class RegtoolFailure : public RegtoolOnEmulator, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RegtoolFailure, ExitsWithAClearError) {
  const FailCase& c = GetParam();
  pty_.with([&](auto& d) {
    if (c.fault) c.fault(d);
    return 0;
  });
  write_file(dir_ / "five.bin", "12345");
  write_file(dir_ / "twelve.bin", "0123456789ab");
  const std::string huge = dir_ / "huge.bin";
  write_file(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 4), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::vector<std::string> args = {"--timeout", kShortTimeout, pty_.path()};
  for (const auto& word : c.command) {
    if (word == "@") {
      args.push_back(dir_ / "five.bin");
    } else if (word == "fifo") {
      args.push_back(dir_ / "fifo");
    } else if (word == "twelve" || word == "huge") {
      args.push_back(dir_ / (word + ".bin"));
    } else {
      args.push_back(word);
    }
  }
  ToolRun r = run_tool(dir_, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("uart-regtool: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.line_untouched) {
    EXPECT_EQ(pty_.with([](auto& d) { return d.words_in(); }), 0u);
  }
}

void silent(drvuart::test::DeviceEmulator& d) { d.silent = true; }

INSTANTIATE_TEST_SUITE_P(
    Table, RegtoolFailure,
    ::testing::Values(
        FailCase{"ProtocolNotRunning", silent, {"read", "0xfd00c028"}, 1, "reset on /dev/pts/", false},
        FailCase{"ProtocolNotRunningSaysWhy",
                 silent,
                 {"reset"},
                 1,
                 "no acknowledgement of the reset sequence within " + kShortTimeout +
                     " ms (5 attempts at every byte alignment; is the register-access protocol running?)",
                 false},
        FailCase{"NoValueAfterTheHeader",
                 [](auto& d) { d.reply_budget = 1; },
                 {"read", "0xc0000000"},
                 1,
                 "read 0xc0000000: short reply: 0 of 1 words",
                 false},
        FailCase{"DumpCutShort",
                 [](auto& d) { d.reply_budget = 1 + 64 + 1 + 3; },
                 {"dump", "0xc0000000", "1024"},
                 1,
                 "dump 0xc0000000: short reply: 67 of 256 words",
                 false},
        FailCase{"EchoDiffers",
                 [](auto& d) { d.corrupt_echo = 2; },
                 {"write", "0xc0000000", "1", "2", "3", "4"},
                 1,
                 "write 0xc0000000: echo mismatch at 0xc0000008: sent 0x00000003, got 0x00010003 back",
                 false},
        FailCase{"UnalignedAddress", nullptr, {"read", "0xc0000002"}, 2, "not word-aligned", true},
        FailCase{"UnalignedWrite", nullptr, {"write", "0xfd00c029", "1"}, 2, "not word-aligned", true},
        FailCase{"NotANumber", nullptr, {"read", "0xc000zz00"}, 2, "ADDR '0xc000zz00' is not a number", true},
        FailCase{
            "TooBig", nullptr, {"write", "0xc0000000", "0x100000000"}, 2, "does not fit in 32 bits", true},
        FailCase{"PastTheTop", nullptr, {"dump", "0xfffffff0", "32"}, 2, "passes the end", true},
        FailCase{"UnknownCommand", nullptr, {"peek", "0xc0000000"}, 2, "unknown command 'peek'", true},
        FailCase{"MissingArgument",
                 nullptr,
                 {"dump", "0xc0000000"},
                 2,
                 "dump: usage: dump ADDR LEN [-o FILE | --words] [--no-squeeze]",
                 true},
        FailCase{
            "OutputForReads", nullptr, {"read", "0xc0000000", "-o", "x"}, 2, "-o is for dump only", true},
        FailCase{"LoadOfAPartWord",
                 nullptr,
                 {"load", "0xc0000000", "@"},
                 2,
                 "has 5 bytes, not a whole number",
                 true},
        FailCase{"LoadOfNoFile", nullptr, {"load", "0xc0000000", "/nonexistent/x"}, 2,
                 "load: /nonexistent/x: No such file or directory", true},
        // A load takes a regular file only: a device has no end (and /dev/zero
        // would fill the memory), a FIFO may have no writer for ever.
        FailCase{"LoadOfADevice", nullptr, {"load", "0xc0000000", "/dev/zero"}, 2,
                 "load: /dev/zero: not a regular file", true},
        FailCase{"LoadOfAFifoWithoutAWriter", nullptr, {"load", "0xc0000000", "fifo"}, 2,
                 "fifo: not a regular file", true},
        FailCase{"LoadOfADirectory", nullptr, {"load", "0xc0000000", "/"}, 2, "load: /: not a regular file", true},
        // 12 bytes from the last 8 of the address space; a sparse file of
        // 1 GiB + 4 from 0xc0000000: refused by its size, before it is read.
        FailCase{"LoadPastTheTop", nullptr, {"load", "0xfffffff8", "twelve"}, 2,
                 "twelve.bin: 12 bytes do not fit from 0xfffffff8 to the end of the 32-bit address space (8 bytes)",
                 true},
        FailCase{"LoadOfAHugeFile", nullptr, {"load", "0xc0000000", "huge"}, 2,
                 "huge.bin: 1073741828 bytes do not fit from 0xc0000000", true},
        // Opened without blocking: no reader is an error at once, not a
        // run that waits in open() where no signal can end it.
        FailCase{"DumpToAFifoWithoutAReader",
                 nullptr,
                 {"dump", "0xc0000000", "8", "-o", "fifo"},
                 1,
                 "/fifo: a FIFO with no reader",
                 false},
        FailCase{"DumpToNowhere",
                 nullptr,
                 {"dump", "0xc0000000", "8", "-o", "/nonexistent/x"},
                 1,
                 "cannot write /nonexistent/x",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A line that keeps talking must not keep the tool waiting: bytes that are
// not the reply never move a deadline. 35 bytes every 50 ms where the reset
// waits for its acknowledgement, and a device that answers the reset but
// then only repeats the acknowledgement, faster than the deadline would
// end it: the bound on those words does. At 921600 bit/s (a PTY ignores the
// speed) the reset's allowance for stale bytes is 0.72 s.
struct ChatterCase {
  const char* name;
  bool silent;  // the device takes no requests, only the chatter goes out
  std::vector<uint8_t> chatter;
  std::chrono::milliseconds gap;
  std::string message;
};
void PrintTo(const ChatterCase& c, std::ostream* os) { *os << c.name; }

class RegtoolOnAChattyLine : public RegtoolOnEmulator, public ::testing::WithParamInterface<ChatterCase> {};

TEST_P(RegtoolOnAChattyLine, GivesUpWithinItsDeadline) {
  const ChatterCase& c = GetParam();
  pty_.with([&](auto& d) {
    d.silent = c.silent;
    d.reply_budget = 0;  // acknowledgements only
    return 0;
  });
  pty_.chatter(c.chatter, c.gap);
  const auto start = std::chrono::steady_clock::now();
  ToolRun r = run_tool(dir_, {"-b", "921600", "--timeout", kShortTimeout, pty_.path(), "read", "0xc0000000"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("uart-regtool: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // The deadline (0.72 s of stale bytes and the time-out) and the tool's
  // start; a waiting that restarted with every byte would take 94 s for
  // the reset and for ever for the read.
  EXPECT_LT(took, 720ms + scaled(200) + scaled(5000));
}

std::vector<uint8_t> repeated(uint32_t word, size_t n) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) ra::append_word(bytes, word);
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegtoolOnAChattyLine,
    ::testing::Values(ChatterCase{"ResetAmidOtherData", true, std::vector<uint8_t>(35, 0x11), 50ms,
                                  "no acknowledgement of the reset sequence within " +
                                      std::to_string(718 + 200 * kSlow) + " ms of sending it"},
                      ChatterCase{"ReadAmidRepeatedAcknowledgements", false, repeated(ra::kAckWord, 1), 5ms,
                                  "read 0xc0000000: more than 8 acknowledgement words where the reply was "
                                  "expected (reading 0xc0000000)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop signal ends a run that waits on the line within a second: here the
// reset's wait on a device that never answers, with a minute allowed for it.
TEST_F(RegtoolOnEmulator, SigtermEndsAWaitingRunAtOnce) {
  pty_.with([](auto& d) { return d.silent = true; });
  ChildProcess child(launcher_argv(DRVUART_TOOL_LAUNCHER, DRVUART_REGTOOL_PROGRAM,
                                   {"--timeout", "60000", pty_.path(), "read", "0xc0000000"}),
                     dir_ / "tool.stderr");
  child.close_stdin();
  // Once the reset sequence has reached the device, the tool is waiting.
  const auto until = std::chrono::steady_clock::now() + kRunDeadline;
  while (pty_.with([](auto& d) { return d.words_in(); }) < 5 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(pty_.with([](auto& d) { return d.words_in(); }), 5u);
  const auto sent = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(kRunDeadline), 130);
  // It ends on the signal, not when the minute's wait runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s);
  EXPECT_NE(file_text(dir_ / "tool.stderr").find(": interrupted"), std::string::npos);
}

TEST(Regtool, CannotOpenTheDevice) {
  TempDir dir;
  ToolRun r = run_tool(dir, {dir / "no-such-tty", "reset"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("uart-regtool: cannot open " + dir / "no-such-tty"), std::string::npos) << r.err;
}

TEST(Regtool, HelpAndVersion) {
  TempDir dir;
  ToolRun r = run_tool(dir, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("uart-regtool run/uart0 read 0xfd00c028"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tcp:[HOST:]PORT"), std::string::npos);
  r = run_tool(dir, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("uart-regtool ") + DRVUART_VERSION + "\n");
}

// ---- against the board ---------------------------------------------------------

std::vector<std::string> board_argv(const std::vector<std::string>& args) {
  return launcher_argv(DRVUART_TOOL_LAUNCHER, DRVUART_BOARD_PROGRAM, args);
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The board program with uart0 on a PTY, its console fed line by line.
class BoardRun {
 public:
  BoardRun(const TempDir& dir, bool regaccess, const std::string& clock = "instant",
           const std::string& irq_style = "level")
      : link_(dir / "uart0"), child_(board_argv(args(regaccess, clock, irq_style)), dir / "board.stderr") {
    ::signal(SIGPIPE, SIG_IGN);
    // One line per wire, the module line, then the protocol's line.
    while (auto line = child_.read_line(kRunDeadline)) {
      startup_ += *line + "\n";
      if (starts_with(*line, "error:")) break;
      if (starts_with(*line, regaccess ? "regaccess:" : "drvuart:")) {
        ready_ = true;
        break;
      }
    }
  }
  ~BoardRun() {
    child_.close_stdin();
    child_.read_all(kRunDeadline);
    child_.wait(kRunDeadline);
  }
  bool ready() const { return ready_; }
  const std::string& startup() const { return startup_; }
  const std::string& link() const { return link_; }

  std::string cmd(const std::string& line) {
    child_.write(line + "\n");
    return child_.read_line(kRunDeadline).value_or("<no result line for: " + line + ">");
  }
  uint32_t peek(uint32_t addr) {
    char text[32];
    std::snprintf(text, sizeof text, "peek 0x%08x", addr);
    const std::string line = cmd(text);
    EXPECT_TRUE(starts_with(line, "val 0x")) << line;
    return static_cast<uint32_t>(std::stoul(line.substr(4), nullptr, 16));
  }
  uint64_t bus_errors() {
    const std::string line = cmd("stats");
    const size_t at = line.find("bus_errors:");
    EXPECT_NE(at, std::string::npos) << line;
    return at == std::string::npos ? 0 : std::stoull(line.substr(at + 11));
  }

 private:
  std::vector<std::string> args(bool regaccess, const std::string& clock,
                                const std::string& irq_style) const {
    std::vector<std::string> a = {"--clock", clock, "--irq-style", irq_style,
                                  "--quiet", "--uart0", "pty:" + link_};
    if (regaccess) a.push_back("--regaccess");
    a.push_back("-");
    return a;
  }
  std::string link_;
  ChildProcess child_;
  std::string startup_;
  bool ready_ = false;
};

class RegtoolOnBoard : public ::testing::Test {
 protected:
  ToolRun tool(const BoardRun& b, std::vector<std::string> command) {
    return run_tool(dir_, with_device(b.link(), std::move(command)));
  }
  // For a run whose reset must be acknowledged at its first attempt: a reply
  // allowance no stall of a loaded machine reaches, so only a device out of
  // step could need a second attempt. (It costs nothing: the reply comes.)
  ToolRun patient_tool(const BoardRun& b, std::vector<std::string> command) {
    std::vector<std::string> args = {"--timeout", std::to_string(20000 * kSlow), b.link()};
    args.insert(args.end(), command.begin(), command.end());
    return run_tool(dir_, args);
  }
  // The value of a one-word read's "ADDR: VALUE" line.
  static std::optional<uint32_t> value_of(const ToolRun& r) {
    const size_t at = r.out.find(": 0x");
    if (r.status != 0 || at == std::string::npos) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(r.out.substr(at + 2), nullptr, 16));
  }
  TempDir dir_;
};

TEST_F(RegtoolOnBoard, RegisterReadsMatchPeek) {
  BoardRun b(dir_, true);
  ASSERT_TRUE(b.ready()) << b.startup();
  // Port 1's UART_CTRL once the driver has set a speed there (select
  // uart1, command 4), so that the value is not the reset value 0.
  EXPECT_EQ(b.cmd("open"), "fd 3");
  EXPECT_EQ(b.cmd("ioctl 3 1 1"), "ret 0");
  EXPECT_EQ(b.cmd("ioctl 3 4 0"), "ret 0");
  const uint32_t ctrl = b.peek(0xFD00C028u);
  EXPECT_NE(ctrl, 0u);
  ToolRun r = tool(b, {"read", "0xfd00c028"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r), ctrl) << r.out;
  // A plain word of the window, by register index both ways.
  b.cmd("poke 0xfd000200 0x1234abcd");
  EXPECT_EQ(value_of(tool(b, {"read", "0xfd000200"})), 0x1234ABCDu);
  ASSERT_EQ(tool(b, {"write", "0xfd000204", "0x5a5a0001"}).status, 0);
  EXPECT_EQ(b.peek(0xFD000204u), 0x5A5A0001u);
}

TEST_F(RegtoolOnBoard, RamWordWriteThenRead) {
  BoardRun b(dir_, true);
  ASSERT_TRUE(b.ready()) << b.startup();
  ToolRun w = tool(b, {"write", "0xc0001000", "0xdeadbeef"});
  ASSERT_EQ(w.status, 0) << w.err;
  ToolRun r = tool(b, {"read", "0xc0001000"});
  EXPECT_EQ(r.out, "0xc0001000: 0xdeadbeef\n") << r.err;
  EXPECT_EQ(b.peek(0xC0001000u), 0xDEADBEEFu);
}

// Paced, the device's eight-word receive FIFO sees the pipelined requests
// at the real line rate; the slowed builds keep to the instant clock. Each
// clock under both interrupt styles: per burst, words left behind by one
// interrupt get no raise of their own.
struct LoadDumpCase {
  const char* clock;
  const char* irq_style;
};
class RegtoolLoadDump : public RegtoolOnBoard, public ::testing::WithParamInterface<LoadDumpCase> {};

TEST_P(RegtoolLoadDump, LoadThenDumpGivesTheSameBytes) {
  BoardRun b(dir_, true, GetParam().clock, GetParam().irq_style);
  ASSERT_TRUE(b.ready()) << b.startup();
  const std::string data = random_bytes(4096, 2);
  write_file(dir_ / "in.bin", data);
  ToolRun r = tool(b, {"load", "0xc0010000", dir_ / "in.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool(b, {"dump", "0xc0010000", "4096", "-o", dir_ / "out.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file_text(dir_ / "out.bin"), data);
  // In the board's memory, little-endian, at the right place.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
  EXPECT_EQ(b.peek(0xC0010FFCu), byte(4092) | byte(4093) << 8 | byte(4094) << 16 | byte(4095) << 24);
  EXPECT_EQ(b.peek(0xC0011000u), 0u);
}

std::vector<LoadDumpCase> load_dump_cases() {
  std::vector<LoadDumpCase> out;
  for (const char* clock : {"instant", "paced"}) {
    if (DRVUART_SLOW_BUILD && std::string(clock) == "paced") continue;
    for (const char* style : {"level", "burst"}) out.push_back({clock, style});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Clocks, RegtoolLoadDump, ::testing::ValuesIn(load_dump_cases()),
                         [](const auto& info) {
                           return std::string(info.param.clock) + "_" + info.param.irq_style;
                         });

// A block write cut off on the line (what a killed load leaves): the next
// run's reset words land in it as data, echoed and stored, and the
// acknowledgement brings the device back.
TEST_F(RegtoolOnBoard, ResetInTheMiddleOfABlockWriteRecovers) {
  BoardRun b(dir_, true);
  ASSERT_TRUE(b.ready()) << b.startup();
  {
    const int fd = ::open(b.link().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    std::vector<uint8_t> req;
    for (uint32_t w : {ra::kOpBlockWrite, 0xC0003000u, 100u, 0x11111111u, 0x22222222u})
      ra::append_word(req, w);
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    ::close(fd);
  }
  ToolRun r = patient_tool(b, {"-v", "read", "0xc0003000", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0xc0003000: 0x11111111\n0xc0003004: 0x22222222\n");
  // The reset words as the block's next data words.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(b.peek(0xC0003008u + 4 * i), ra::kResetWords[i]) << i;
  EXPECT_EQ(b.peek(0xC000301Cu), 0u);
  EXPECT_NE(r.err.find("reset acknowledged (1 attempt"), std::string::npos) << r.err;
  // And the next run finds the device idle.
  EXPECT_EQ(value_of(tool(b, {"read", "0xc0003018"})), ra::kResetWords[4]);
}

// Raw bytes written to the board's uart0 link, as a terminal program opened
// on the wrong port sends them.
void write_raw(const std::string& link, const std::string& bytes) {
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The rx_fifo count of `stats 0`, once it reads `want` (or the last one read).
unsigned port0_rx_fifo(BoardRun& b, unsigned want) {
  unsigned got = 0;
  const auto until = std::chrono::steady_clock::now() + kRunDeadline;
  do {
    const std::string line = b.cmd("stats 0");
    const size_t at = line.find(" rx_fifo:");
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) return ~0u;
    got = static_cast<unsigned>(std::stoul(line.substr(at + 9)));
  } while (got != want && std::chrono::steady_clock::now() < until);
  return got;
}

// 1 to 3 stray bytes leave part of a word in port 0's receive FIFO, and
// every word after it would be assembled across two of the host's words:
// the next run finds the alignment and says so, and the one after it needs
// no search. Under both interrupt styles.
class RegtoolStrayBytes : public RegtoolOnBoard,
                          public ::testing::WithParamInterface<std::tuple<unsigned, const char*>> {};

TEST_P(RegtoolStrayBytes, TheNextRunFindsTheAlignment) {
  const auto [stray, style] = GetParam();
  BoardRun b(dir_, true, "instant", style);
  ASSERT_TRUE(b.ready()) << b.startup();
  b.cmd("poke 0xfd000200 0x1234abcd");
  write_raw(b.link(), std::string(stray, '\r'));
  ASSERT_EQ(port0_rx_fifo(b, stray), stray);

  ToolRun r = tool(b, {"-v", "read", "0xfd000200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(value_of(r), 0x1234ABCDu);
  // "reset acknowledged (4 attempts, after 3 filler bytes: port 0 was 1 byte
  // out of word alignment, confirmed by one more sequence, ...)". (A stall of
  // the board past the time-out could make the search go round once more:
  // the filler count is judged modulo 4.)
  const size_t after = r.err.find("reset acknowledged (");
  ASSERT_NE(after, std::string::npos) << r.err;
  const size_t filler_at = r.err.find("attempts, after ", after);
  ASSERT_NE(filler_at, std::string::npos) << r.err;
  EXPECT_EQ(std::stoul(r.err.substr(filler_at + 16)) % 4, 4 - stray) << r.err;
  EXPECT_NE(r.err.find("port 0 was " + std::to_string(stray) + (stray == 1 ? " byte" : " bytes") +
                           " out of word alignment, confirmed by one more sequence",
                       after),
            std::string::npos)
      << r.err;
  EXPECT_EQ(port0_rx_fifo(b, 0), 0u);
  // Nothing the search sent was taken for a request that writes.
  EXPECT_EQ(b.peek(0xFD000200u), 0x1234ABCDu);

  r = patient_tool(b, {"-v", "read", "0xfd000200"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reset acknowledged (1 attempt, 0 stale bytes skipped)"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, RegtoolStrayBytes,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values("level", "burst")),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Bytes_" + std::get<1>(info.param);
                         });

// `regaccess off` and `on` at the console start port 0 clean: the part of a
// word that stray bytes left, and anything sent while the protocol was off,
// are gone, and the next run needs no search.
TEST_F(RegtoolOnBoard, RegaccessOffAndOnStartsPortZeroClean) {
  BoardRun b(dir_, true);
  ASSERT_TRUE(b.ready()) << b.startup();
  write_raw(b.link(), "\r");
  ASSERT_EQ(port0_rx_fifo(b, 1), 1u);
  EXPECT_EQ(b.cmd("regaccess off"), "ok");
  write_raw(b.link(), "ab");
  ASSERT_EQ(port0_rx_fifo(b, 3), 3u);
  EXPECT_EQ(b.cmd("regaccess on").rfind("ok", 0), 0u);
  EXPECT_EQ(port0_rx_fifo(b, 0), 0u);
  ToolRun r = patient_tool(b, {"-v", "read", "0xfd00c028"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reset acknowledged (1 attempt, 0 stale bytes skipped)"), std::string::npos) << r.err;
}

TEST_F(RegtoolOnBoard, UnmappedAddressReadsZeroAndCountsABusError) {
  BoardRun b(dir_, true);
  ASSERT_TRUE(b.ready()) << b.startup();
  const uint64_t before = b.bus_errors();
  ToolRun r = tool(b, {"read", "0x00001000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0x00001000: 0x00000000\n");
  EXPECT_EQ(b.bus_errors(), before + 1);
  r = tool(b, {"read", "0x00002000", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.bus_errors(), before + 4);
}

TEST_F(RegtoolOnBoard, ProtocolOffTimesOutWithAClearError) {
  BoardRun b(dir_, false);
  ASSERT_TRUE(b.ready()) << b.startup();
  auto expect_timeout = [&] {
    ToolRun r = run_tool(dir_, {"--timeout", kShortTimeout, b.link(), "read", "0xfd00c028"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");  // never a value that was not read
    EXPECT_NE(r.err.find("uart-regtool: reset on " + b.link() +
                         ": no acknowledgement of the reset sequence within " + kShortTimeout +
                         " ms (5 attempts at every byte alignment; is the register-access protocol running?)"),
              std::string::npos)
        << r.err;
  };
  expect_timeout();
  EXPECT_EQ(b.cmd("regaccess on").rfind("ok", 0), 0u);
  ToolRun on = tool(b, {"-v", "read", "0xfd00c028"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(value_of(on), b.peek(0xFD00C028u)) << on.out;
  EXPECT_EQ(b.cmd("regaccess off").rfind("ok", 0), 0u);
  expect_timeout();
}

}  // namespace
