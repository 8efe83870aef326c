// The console's command loop against a fake machine: what each command puts
// into the process's memory and passes to the system calls (the records
// that cross the user boundary), what it prints, and how malformed commands
// are reported.
#include "console.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

using namespace drvuart::boardtool;

namespace {

// Stands in for the board: the system calls append an entry to `calls` and return whatever the
// test put in `next_result`, while two byte vectors play the process's memory. A test sets the
// result, runs a console line, then checks both the printed text and the recorded call. Reads of
// registers, the statistics and the module load and unload leave no entry in `calls`.
class FakeMachine : public Machine {
 public:
  // Mapped addresses are 0x10000 to 0x1ffff for data and 0x30000 to 0x30fff for records. The rest
  // is unmapped, so 0 and 0xdead0000 serve the tests as bad pointers.
  static constexpr uint32_t kData = 0x00010000, kDataSize = 0x10000;
  static constexpr uint32_t kRecord = 0x00030000, kRecordSize = 0x1000;

  FakeMachine() : data_(kDataSize), record_(kRecordSize) {}

  // The meaning of `a` and `b` depends on the call: address and count for read and write, command
  // and argument for ioctl, address and value for poke. Paths are joined to `name`, as in
  // "open:/dev/drvuart".
  struct Call {
    std::string name;
    int32_t fd = 0;
    uint32_t a = 0, b = 0;
    std::vector<uint8_t> memory;  // what the buffer held at the time of the call
  };
  std::vector<Call> calls;
  // Shared by the system calls, insmod and rmmod, and kept until a test changes it, so one setting
  // can serve several lines.
  int32_t next_result = 0;
  std::vector<uint8_t> read_fill;  // what a read puts into the buffer
  std::deque<uint8_t> wire[3];     // what console_receive hands out
  std::vector<uint8_t> sent[3];
  // Only port 1 has a wire, which is why "send 0" has to fail in the tests below.
  bool console_wire[3] = {false, true, false};

  uint32_t data_buffer() const override { return kData; }
  uint32_t data_buffer_size() const override { return kDataSize; }
  uint32_t record_buffer() const override { return kRecord; }

  // Finds the vector behind an address range and the offset into it. The whole range must fit: 2
  // bytes at 0x1fffe are found, 3 bytes there are not. `off` is set only when the result is not
  // null, so callers test the pointer first.
  std::vector<uint8_t>* region(uint32_t addr, size_t n, size_t* off) {
    if (addr >= kData && addr - kData + n <= kDataSize) {
      *off = addr - kData;
      return &data_;
    }
    if (addr >= kRecord && addr - kRecord + n <= kRecordSize) {
      *off = addr - kRecord;
      return &record_;
    }
    return nullptr;
  }
  bool user_write(uint32_t addr, std::span<const uint8_t> d) override {
    size_t off;
    auto* r = region(addr, d.size(), &off);
    if (!r) return false;
    std::copy(d.begin(), d.end(), r->begin() + static_cast<long>(off));
    return true;
  }
  bool user_read(uint32_t addr, std::span<uint8_t> out) override {
    size_t off;
    auto* r = region(addr, out.size(), &off);
    if (!r) return false;
    std::copy_n(r->begin() + static_cast<long>(off), out.size(), out.begin());
    return true;
  }
  // Gives an empty vector for an unmapped range, so a call recorded with a bad pointer has empty
  // `memory` instead of stopping the test.
  std::vector<uint8_t> memory(uint32_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    if (!user_read(addr, out)) out.clear();
    return out;
  }

  int32_t sys_open(const std::string& path) override {
    calls.push_back({"open:" + path, 0, 0, 0, {}});
    return next_result;
  }
  int32_t sys_close(int32_t fd) override {
    calls.push_back({"close", fd, 0, 0, {}});
    return next_result;
  }
  int32_t sys_read(int32_t fd, uint32_t addr, uint32_t n) override {
    calls.push_back({"read", fd, addr, n, {}});
    // Delivers as many bytes as the result claims, so `read_fill` must hold at least `next_result`
    // bytes. Zero and negative results leave the buffer alone, and an unmapped address does not
    // change the result.
    if (next_result > 0) user_write(addr, std::span(read_fill).first(static_cast<size_t>(next_result)));
    return next_result;
  }
  int32_t sys_write(int32_t fd, uint32_t addr, uint32_t n) override {
    // The buffer is copied at the time of the call because a later command may overwrite it.
    calls.push_back({"write", fd, addr, n, memory(addr, n)});
    return next_result;
  }
  int32_t sys_ioctl(int32_t fd, uint32_t cmd, uint32_t arg) override {
    // Takes 16 bytes whatever the command, enough for the four-word record; a shorter record is
    // followed by whatever lies behind it. A plain number such as 0x101 is not a mapped address
    // and records no bytes.
    calls.push_back({"ioctl", fd, cmd, arg, memory(arg, 16)});
    // Only a successful 128 fills in a record: the little-endian words 16, 4, 1 and 2. The four
    // values differ, so fields printed in the wrong order would show.
    if (cmd == 128 && next_result == 0) {
      const uint8_t rec[16] = {16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
      user_write(arg, rec);
    }
    return next_result;
  }
  std::string device_path() const override { return "/dev/drvuart"; }
  int32_t insmod() override { return next_result; }
  int32_t rmmod() override { return next_result; }
  // The value is the address with all its bits inverted, so a test can tell which address was
  // read: 0xfd00c000 gives 0x02ff3fff.
  uint32_t peek32(uint32_t addr) override { return addr ^ 0xffffffffu; }
  void poke32(uint32_t addr, uint32_t value) override { calls.push_back({"poke", 0, addr, value, {}}); }
  // The tx count is ten times the port number, so 0, 10 and 20 tell the ports apart in the printed
  // line. Port 0 reports no rings.
  PortStats stats(int port) override {
    PortStats s;
    s.baud = 115200;
    s.tx = static_cast<uint64_t>(port) * 10;
    s.rings = port != 0;
    s.buf_overrun = 7;
    return s;
  }
  bool has_console_wire(int port) const override { return console_wire[port]; }
  size_t console_send(int port, std::span<const uint8_t> d, std::chrono::milliseconds) override {
    sent[port].insert(sent[port].end(), d.begin(), d.end());
    return d.size();
  }
  // Hands out what is queued, up to n bytes, and returns at once without regard to the timeout.
  // Tests must therefore queue the bytes before they run the command.
  std::vector<uint8_t> console_receive(int port, size_t n, std::chrono::milliseconds) override {
    std::vector<uint8_t> out;
    while (out.size() < n && !wire[port].empty()) {
      out.push_back(wire[port].front());
      wire[port].pop_front();
    }
    return out;
  }

  // Host files: each call is recorded; `host_ret` is the result (nullopt:
  // not exported), `host_out` the out-value written when the call writes it
  // (for a read: how many bytes of `read_fill` it delivers).
  std::optional<int32_t> host_ret = 0;
  uint32_t host_out = 0;
  bool write_out = true;
  std::vector<uint8_t> host_data;  // what the last fwrite passed
  std::optional<int32_t> host_fopen(const std::string& path, uint32_t* handle) override {
    calls.push_back({"fopen:" + path, 0, 0, 0, {}});
    if (write_out) *handle = host_out;
    return host_ret;
  }
  std::optional<int32_t> host_fclose(uint32_t handle) override {
    calls.push_back({"fclose", static_cast<int32_t>(handle), 0, 0, {}});
    return host_ret;
  }
  std::optional<int32_t> host_fread(uint32_t handle, std::span<uint8_t> buf, uint32_t* count) override {
    calls.push_back({"fread", static_cast<int32_t>(handle), static_cast<uint32_t>(buf.size()), 0, {}});
    if (write_out) {
      // The copy stops at the smallest of the claimed count, the caller's buffer and `read_fill`,
      // so a row may claim more than there is. The count itself is reported unchanged: with "abc"
      // and a claim of 7, three bytes are copied and 7 is reported.
      std::copy_n(read_fill.begin(), std::min<size_t>({host_out, buf.size(), read_fill.size()}), buf.begin());
      *count = host_out;
    }
    return host_ret;
  }
  std::optional<int32_t> host_fwrite(uint32_t handle, std::span<const uint8_t> data, uint32_t* count) override {
    calls.push_back({"fwrite", static_cast<int32_t>(handle), static_cast<uint32_t>(data.size()), 0, {}});
    host_data.assign(data.begin(), data.end());
    if (write_out) *count = host_out;
    return host_ret;
  }
  std::optional<int32_t> host_feof(uint32_t handle, bool* eof) override {
    calls.push_back({"feof", static_cast<int32_t>(handle), 0, 0, {}});
    if (write_out) *eof = host_out != 0;
    return host_ret;
  }
  std::optional<int32_t> host_flength(uint32_t handle, uint32_t* length) override {
    calls.push_back({"flen", static_cast<int32_t>(handle), 0, 0, {}});
    if (write_out) *length = host_out;
    return host_ret;
  }
  bool host_ftimeout(uint32_t ms) override {
    calls.push_back({"ftimeout", 0, ms, 0, {}});
    // This call has no result code, so only the presence of `host_ret` counts: false stands for a
    // function that is not exported.
    return host_ret.has_value();
  }

  // Secondary channel.
  bool regaccess_ok = true;
  bool regaccess_state = false;
  std::optional<int32_t> uart2_ret = 0;
  std::vector<uint8_t> shown;
  uint64_t shown_lost = 0;
  bool regaccess(bool on) override {
    calls.push_back({on ? "regaccess:on" : "regaccess:off", 0, 0, 0, {}});
    // A refusal leaves `regaccess_state` as it was, so a channel that was already on stays on.
    if (on && !regaccess_ok) return false;
    regaccess_state = on;
    return true;
  }
  bool regaccess_on() const override { return regaccess_state; }
  std::optional<int32_t> uart2_init(uint32_t speed, uint32_t parity) override {
    calls.push_back({"uart2init", 0, speed, parity, {}});
    return uart2_ret;
  }
  void uart2_callback(Uart2Callback mode) override {
    calls.push_back({"uart2cb", static_cast<int32_t>(mode), 0, 0, {}});
  }
  std::vector<uint8_t> uart2_take_shown(uint64_t* lost) override {
    *lost = shown_lost;
    // Taking the bytes empties `shown`, so a second take returns nothing; the lost count stays
    // until the test changes it.
    return std::exchange(shown, {});
  }
  void uart2_write(uint8_t byte) override { calls.push_back({"uart2write", 0, byte, 0, {}}); }
  SecondaryStats secondary_stats() override {
    SecondaryStats s;
    s.bus_errors = 3;
    s.regaccess = regaccess_state;
    s.words = 12;
    return s;
  }

 private:
  std::vector<uint8_t> data_, record_;
};

// A literal passed here ends at its first zero byte, so data with a zero in it is written as a
// brace list instead.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A new fake and console are made for each test, so no result or failure carries over. `console`
// is declared last because it is built from the three members above it, and members are
// constructed in order of declaration.
class BoardConsole : public ::testing::Test {
 protected:
  // Runs one line and returns what it printed.
  std::string run(std::string_view line) {
    // Emptied first so that the result holds the output of this line alone.
    out.str("");
    console.run_line(line);
    return out.str();
  }
  FakeMachine m;
  std::ostringstream out;
  StopFlag stop;
  Console console{m, out, stop};
};

TEST_F(BoardConsole, BlankAndCommentLinesPrintNothing) {
  EXPECT_EQ(run(""), "");
  EXPECT_EQ(run("   "), "");
  EXPECT_EQ(run("# open"), "");
  EXPECT_TRUE(m.calls.empty());
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, ResultLines) {
  m.next_result = 3;
  EXPECT_EQ(run("open"), "fd 3\n");
  EXPECT_EQ(m.calls.back().name, "open:/dev/drvuart");
  // The same command prints "fd" for a descriptor and "ret" for a negative result.
  m.next_result = -2;
  EXPECT_EQ(run("open /dev/none"), "ret -2\n");
  m.next_result = 0;
  EXPECT_EQ(run("close 3"), "ret 0\n");
  EXPECT_EQ(run("peek 0xfd00c000"), "val 0x02ff3fff\n");
  EXPECT_EQ(run("poke 0xfd00c004 0x12"), "ok\n");
  EXPECT_EQ(m.calls.back().a, 0xfd00c004u);
  EXPECT_EQ(m.calls.back().b, 0x12u);
  m.next_result = -16;
  EXPECT_EQ(run("rmmod"), "ret -16\n");
  EXPECT_EQ(run("quit"), "ok\n");
  EXPECT_TRUE(console.quit());
  // The -2 and -16 above are answers from the machine and do not count as console failures.
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, ReadShowsTheBytesAsHexAndText) {
  // Five bytes with a carriage return, a newline and a control character, so the text form has to
  // use both the short escapes and \x01.
  m.read_fill = bytes("hi\r\n\x01");
  m.next_result = 5;
  EXPECT_EQ(run("read 3 10"), "ret 5 hex:68690d0a01 \"hi\\r\\n\\x01\"\n");
  EXPECT_EQ(m.calls.back().a, FakeMachine::kData);
  EXPECT_EQ(m.calls.back().b, 10u);
  m.next_result = 0;
  EXPECT_EQ(run("read 3 10"), "ret 0\n");
  m.next_result = -14;
  // "@0" replaces the console's own buffer with address 0, which must reach the call as it stands.
  EXPECT_EQ(run("read 3 5 @0"), "ret -14\n");
  EXPECT_EQ(m.calls.back().a, 0u);
}

TEST_F(BoardConsole, WritePutsDataInTheBufferOrPassesARawAddress) {
  // The \n in the raw string is two characters that the console decodes to one byte, so "hello\n"
  // is 6 bytes.
  m.next_result = 6;
  EXPECT_EQ(run(R"(write 3 "hello\n")"), "ret 6\n");
  EXPECT_EQ(m.calls.back().a, FakeMachine::kData);
  EXPECT_EQ(m.calls.back().b, 6u);
  EXPECT_EQ(m.calls.back().memory, bytes("hello\n"));

  // A mapped raw buffer gets the data, an unmapped one is passed on as is.
  m.next_result = 2;
  EXPECT_EQ(run("write 4 hex:0102 @0x10100"), "ret 2\n");
  EXPECT_EQ(m.calls.back().a, 0x10100u);
  EXPECT_EQ(m.calls.back().memory, (std::vector<uint8_t>{1, 2}));
  // Nothing can be stored at 0xdead0000, yet the call must still be made with that address and the
  // length 1, so that the driver's own answer to a bad pointer can be seen.
  m.next_result = -14;
  EXPECT_EQ(run("write 3 \"x\" @0xdead0000"), "ret -14\n");
  EXPECT_EQ(m.calls.back().a, 0xdead0000u);
  EXPECT_EQ(m.calls.back().b, 1u);
}

TEST_F(BoardConsole, IoctlRecordsHaveTheTargetLayout) {
  // 16: {z_data_len, pui1_data} as two little-endian 32-bit words, the
  // address pointing at the bytes.
  EXPECT_EQ(run(R"(ioctl 3 16 data "abc")"), "ret 0\n");
  // This reference is good only until the next call is recorded, since growing `calls` may move
  // its entries. It must not be used after the next run.
  const auto& multi = m.calls.back();
  EXPECT_EQ(multi.a, 16u);
  EXPECT_EQ(multi.b, FakeMachine::kRecord);
  // Only the first 8 of the 16 recorded bytes belong to this record: the length 3, then the
  // address 0x00010000 stored low byte first as 00 00 01 00.
  EXPECT_EQ(std::vector<uint8_t>(multi.memory.begin(), multi.memory.begin() + 8),
            (std::vector<uint8_t>{3, 0, 0, 0, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(m.memory(FakeMachine::kData, 3), bytes("abc"));

  // 64: four 32-bit codes.
  EXPECT_EQ(run("ioctl 3 64 setup 16 4 0x2 1"), "ret 0\n");
  EXPECT_EQ(m.calls.back().memory, (std::vector<uint8_t>{16, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));

  // 128: the record that came back, codes and their meaning.
  EXPECT_EQ(run("ioctl 3 128"), "ret 0 setup 16 4 1 2 (115200 8E2)\n");
  EXPECT_EQ(m.calls.back().b, FakeMachine::kRecord);
  // On an error there is no record to show, so only the result is printed.
  m.next_result = -14;
  EXPECT_EQ(run("ioctl 3 128 @0"), "ret -14\n");
  EXPECT_EQ(m.calls.back().b, 0u);

  // Plain numbers, negative ones as the 32-bit pattern.
  m.next_result = 0;
  EXPECT_EQ(run("ioctl 3 136 -1"), "ret 0\n");
  EXPECT_EQ(m.calls.back().b, 0xffffffffu);
  EXPECT_EQ(run("ioctl 3 1 0x101"), "ret 0\n");
  EXPECT_EQ(m.calls.back().b, 0x101u);
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, MalformedCommandsPrintOneErrorLineAndCallNothing) {
  // Some entries sit at a limit: 0x1ffff is 131071, above the 65536-byte data buffer, and
  // 0x100000000 is one more than the largest 32-bit value.
  const char* lines[] = {
      "frobnicate",                 // unknown command
      "open a b",                   // too many words
      "close",                      // missing FD
      "close x",                    // FD not a number
      "read 3",                     // missing N
      "read 3 0x1ffff",             // N above the console buffer
      "read 3 5 0x100",             // buffer not given as @ADDR
      "write 3 hello",              // DATA not quoted
      "write 3 \"unterminated",     // split error
      "write 3 \"\\q\"",            // bad escape
      "ioctl 3 1",                  // missing ARG
      "ioctl 3 64 data \"x\"",      // data goes with 16
      "ioctl 3 16 setup 1 2 3 4",   // setup goes with 64
      "ioctl 3 64 setup 16 4 0",    // one code short
      "ioctl 3 2 seven",            // ARG not a number
      "peek 0x100000000",           // above 32 bits
      "poke 0x10",                  // missing VALUE
      "send 1",                     // missing DATA
      "send 0 \"x\"",               // uart0 is not on a console wire
      "send 3 \"x\"",               // no such port
      "stats 4",
      "sleep",
      "help nothing",
  };
  for (const char* line : lines) {
    size_t calls_before = m.calls.size();
    std::string printed = run(line);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with "error: ".
    EXPECT_EQ(printed.rfind("error: ", 0), 0u) << line << " printed " << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << line;
    EXPECT_EQ(m.calls.size(), calls_before) << line << " reached the machine";
  }
  EXPECT_TRUE(console.failed());
  // A bad command is reported but does not end the session.
  EXPECT_FALSE(console.quit());
}

TEST_F(BoardConsole, SendAndExpectOnAConsoleWire) {
  EXPECT_EQ(run(R"(send uart1 "ping\n")"), "ret 5\n");
  EXPECT_EQ(m.sent[1], bytes("ping\n"));

  // Queued before the run because the fake does not wait for data.
  for (uint8_t b : bytes("pong")) m.wire[1].push_back(b);
  EXPECT_EQ(run(R"(expect 1 "pong" 50)"), "ret 4 hex:706f6e67 \"pong\"\n");
  EXPECT_FALSE(console.failed());

  // Short and wrong data both fail, and say what came.
  m.wire[1].push_back('p');
  std::string printed = run(R"(expect 1 "pong" 30)");
  EXPECT_EQ(printed.rfind("error: expect uart1: got only 1 of 4 bytes", 0), 0u) << printed;
  EXPECT_TRUE(console.failed());
  // The lone 'p' was used up by the short attempt above. Had it stayed queued, these bytes would
  // arrive as "ppan" and the check for "pang" below would fail.
  for (uint8_t b : bytes("pang")) m.wire[1].push_back(b);
  printed = run(R"(expect 1 "pong" 30)");
  EXPECT_NE(printed.find("got different bytes"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"pang\""), std::string::npos) << printed;
}

TEST_F(BoardConsole, ExpectEndsEarlyOnAStopRequest) {
  // The stop is requested before the command runs and the wire is empty, so only the stop flag can
  // end the 60-second wait early.
  stop.request();
  auto start = std::chrono::steady_clock::now();
  std::string printed = run(R"(expect 1 "never" 60000)");
  // Half the command's own timeout: loose enough for a slow machine, yet a run that ignored the
  // stop would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(printed.rfind("error: ", 0), 0u) << printed;
}

TEST_F(BoardConsole, StatsIsOneLine) {
  std::string printed = run("stats");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("uart0 baud:115200 tx:0"), std::string::npos) << printed;
  // Checks the order of the fields as well as their values, up to "rings:none", which comes from
  // the fake's port 0 having no rings.
  EXPECT_NE(printed.find("uart0 baud:115200 tx:0 rx:0 oe:0 tx_fifo_oe:0 rx_fifo:0 tx_fifo:0 rings:none"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("uart2 baud:115200 tx:20"), std::string::npos) << printed;
  printed = run("stats uart1");
  EXPECT_EQ(printed.rfind("uart1 baud:115200 tx:10 ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" buf_overrun:7 tx_refused:0 "), std::string::npos) << printed;
}

// ---- host files ----

TEST_F(BoardConsole, HostFileCommandsPrintTheCodeAndWhatTheCallWrote) {
  // One row is a command, what the fake answers, the text expected and the call expected. `ret`
  // and `out` are set separately so that a row can combine an error code with a written value.
  struct Row {
    const char* line;
    std::optional<int32_t> ret;
    uint32_t out;
    const char* printed;
    const char* call;
    int32_t handle;  // as recorded
    uint32_t a;      // fread: buffer size; fwrite: data size; ftimeout: ms
  };
  m.read_fill = bytes("abc");
  // The rows fix which codes still show a count: -4, -6, -7 and -8 do, while -1 and -5 print the
  // code alone. The fake writes the out-value in each case, so a 9 or 7 beside a failing code
  // proves that the console leaves it out.
  const Row rows[] = {
      {"fopen data.bin", 0, 1, "ret 0 handle 1\n", "fopen:data.bin", 0, 0},
      {R"(fopen "a b|c")", -2, 9, "ret -2\n", "fopen:a b|c", 0, 0},
      {"fopen x", -3, 9, "ret -3\n", "fopen:x", 0, 0},
      {"fread 1 10", 0, 3, "ret 0 count 3 hex:616263 \"abc\"\n", "fread", 1, 10},
      {"fread 2 0", 0, 0, "ret 0 count 0\n", "fread", 2, 0},
      {"fread 1 10", -5, 7, "ret -5\n", "fread", 1, 10},
      {"fread 1 10", -1, 7, "ret -1\n", "fread", 1, 10},
      {"fread 1 10", -6, 2, "ret -6 count 2 hex:6162 \"ab\"\n", "fread", 1, 10},
      {"fread 1 10", -8, 0, "ret -8 count 0\n", "fread", 1, 10},
      {"fwrite 1 \"hi\"", 0, 2, "ret 0 count 2\n", "fwrite", 1, 2},
      {"fwrite 3 hex:00ff", -4, 0, "ret -4 count 0\n", "fwrite", 3, 2},
      {"fwrite 3 hex:00ff", -7, 0, "ret -7 count 0\n", "fwrite", 3, 2},
      {"fwrite 3 hex:", -1, 5, "ret -1\n", "fwrite", 3, 0},
      {"fclose 1", 0, 0, "ret 0\n", "fclose", 1, 0},
      {"fclose -1", -1, 0, "ret -1\n", "fclose", -1, 0},
      {"feof 1", 0, 1, "ret 0 eof 1\n", "feof", 1, 0},
      {"feof 1", 0, 0, "ret 0 eof 0\n", "feof", 1, 0},
      {"feof 9", -1, 1, "ret -1\n", "feof", 9, 0},
      {"flen 1", 0, 65518, "ret 0 length 65518\n", "flen", 1, 0},
      {"ftimeout 500", 0, 0, "ret 0\n", "ftimeout", 0, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    m.host_ret = r.ret;
    m.host_out = r.out;
    EXPECT_EQ(run(r.line), r.printed);
    // ASSERT ends the test here if nothing was recorded, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls.back().name, r.call);
    // Handles are 32-bit unsigned and recorded as signed, so "fclose -1" arrives as 0xffffffff and
    // compares equal to -1.
    EXPECT_EQ(m.calls.back().fd, r.handle);
    EXPECT_EQ(m.calls.back().a, r.a);
  }
  // The last fwrite row passes "hex:" with no digits, which is valid empty data, so the bytes of
  // the earlier rows must have been replaced by none.
  EXPECT_EQ(m.host_data, std::vector<uint8_t>{});
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, HostFileDataGoesToAndComesFromLocalFiles) {
  const std::string dir = ::testing::TempDir();
  const std::string out_path = dir + "/console_hostfs_out.bin";
  const std::string in_path = dir + "/console_hostfs_in.bin";
  // A zero, a carriage return, a newline and 0xff would show a file that was cut short or
  // converted as text.
  m.read_fill = {0x00, 0x0d, 0x0a, 0xff};
  m.host_out = 4;
  EXPECT_EQ(run("fread 1 100 > " + out_path), "ret 0 count 4\n");
  // The space after ">" is optional. This second run also shows that the file is replaced:
  // appending would leave 8 bytes where the check below expects 4.
  EXPECT_EQ(run("fread 1 100 >" + out_path), "ret 0 count 4\n");
  {
    std::ifstream in(out_path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, m.read_fill);
  }
  {
    // The block closes the stream, which flushes the bytes to disk before the fwrite command reads
    // the file.
    std::ofstream out(in_path, std::ios::binary);
    // The length is given because the third byte is zero and would end a plain C string.
    out.write("\x01\x02\x00\x7c", 4);
  }
  m.host_out = 4;
  EXPECT_EQ(run("fwrite 2 < " + in_path), "ret 0 count 4\n");
  EXPECT_EQ(m.host_data, (std::vector<uint8_t>{1, 2, 0, 0x7c}));
  EXPECT_EQ(run("fwrite 2 <" + in_path), "ret 0 count 4\n");
  std::remove(out_path.c_str());
  std::remove(in_path.c_str());
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, MalformedHostFileCommandsPrintOneErrorLineAndCallNothing) {
  // The doubled backslash in the NUL entry leaves \x00 for the console to decode. 0x4000001 is one
  // byte more than 64 MiB.
  const char* lines[] = {
      "fopen",                       // missing PATH
      "fopen a b",                   // two paths
      "fopen \"a\\x00b\"",            // a NUL in the path
      "fopen \"unterminated",         // split error
      "fread 1",                     // missing N
      "fread x 10",                  // H not a number
      "fread 1 ten",                 // N not a number
      "fread 1 10 >",                // no LOCAL
      "fread 1 10 > a b",            // two LOCALs
      "fread 1 10 extra",            // not a redirection
      "fread 1 0x4000001",           // above the console's limit
      "fwrite 1",                    // missing DATA
      "fwrite 1 hello",              // DATA not quoted
      "fwrite 1 < /nonexistent/dir/file",
      "fwrite 1 \"a\" \"b\"",
      "fclose",
      "feof 1 2",
      "flen x",
      "ftimeout -1",
      "ftimeout",
  };
  for (const char* line : lines) {
    size_t calls_before = m.calls.size();
    std::string printed = run(line);
    EXPECT_EQ(printed.rfind("error: ", 0), 0u) << line << " printed " << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << line;
    EXPECT_EQ(m.calls.size(), calls_before) << line << " reached the machine";
  }
  EXPECT_TRUE(console.failed());
}

TEST_F(BoardConsole, HostFileCommandsWithoutTheModuleSaySo) {
  // An empty result makes each host call answer as if its function were not exported; for ftimeout
  // the fake turns it into false.
  m.host_ret = std::nullopt;
  for (const char* line : {"fopen a", "fread 1 1", "fwrite 1 \"x\"", "fclose 1", "feof 1", "flen 1", "ftimeout 1"}) {
    std::string printed = run(line);
    EXPECT_EQ(printed.rfind("error: ", 0), 0u) << line << " printed " << printed;
    // The message has to name the command that loads the module, so the user knows what to do
    // next.
    EXPECT_NE(printed.find("insmod"), std::string::npos) << printed;
  }
}

// ---- secondary channel ----

TEST_F(BoardConsole, SecondaryChannelCommands) {
  struct Row {
    const char* line;
    const char* printed;
    const char* call;  // nullptr: nothing reaches the machine
    uint32_t a, b;
  };
  // An unusual result, so that "ret -3" can only have come from the fake. The other commands in
  // the table print "ok" and do not use it.
  m.uart2_ret = -3;
  // "on" and "off" become 1 and 0 in the second argument, and a number such as 2 is passed
  // through. The uart2cb mode is recorded in `fd`, so its row has zeros here.
  const Row rows[] = {
      {"uart2init 460800 on", "ret -3\n", "uart2init", 460800, 1},
      {"uart2init 115200 off", "ret -3\n", "uart2init", 115200, 0},
      {"uart2init 38400 2", "ret -3\n", "uart2init", 38400, 2},
      {"uart2write 0x41", "ok\n", "uart2write", 0x41, 0},
      {"uart2cb drop", "ok\n", "uart2cb", 0, 0},
      {"regaccess off", "ok\n", "regaccess:off", 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(run(r.line), r.printed);
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls.back().name, r.call);
    EXPECT_EQ(m.calls.back().a, r.a);
    EXPECT_EQ(m.calls.back().b, r.b);
  }
  EXPECT_EQ(m.calls.back().name, "regaccess:off");

  // The start says what it gives away; a refused start is an error.
  const std::string on = run("regaccess on");
  EXPECT_EQ(on.rfind("ok regaccess on: ", 0), 0u) << on;
  EXPECT_NE(on.find("every register and all memory"), std::string::npos) << on;
  // Register access is already on at this point and the refusal leaves it on, which the statistics
  // check at the end of this test depends on.
  m.regaccess_ok = false;
  EXPECT_EQ(run("regaccess on").rfind("error: ", 0), 0u);
  EXPECT_TRUE(console.failed());

  // show prints what was kept since the last show, and what was lost.
  m.shown = bytes("hi");
  EXPECT_EQ(run("uart2cb show"), "ret 2 hex:6869 \"hi\"\n");
  // The first show took the bytes, so nothing is left and only the zero count is printed.
  EXPECT_EQ(run("uart2cb show"), "ret 0\n");
  m.shown = bytes("x");
  // A count of lost bytes is added to the line only when it is not zero, as the two shows above
  // have no "lost" part.
  m.shown_lost = 5;
  EXPECT_EQ(run("uart2cb show"), "ret 1 hex:78 \"x\" lost 5\n");

  // Without the module the set-up cannot run.
  m.uart2_ret = std::nullopt;
  EXPECT_EQ(run("uart2init 115200 0").rfind("error: uart2init: ", 0), 0u);

  // The bus errors and the channel's counters are on the all-ports line.
  const std::string stats = run("stats");
  // The 3 and 12 are the fake's fixed counters; "on" is left from the start that succeeded.
  EXPECT_NE(stats.find(" | bus_errors:3 regaccess:on words:12 "), std::string::npos) << stats;
  // A line for a single port leaves out the counters that belong to no port.
  EXPECT_EQ(run("stats 1").find("bus_errors"), std::string::npos);
}

TEST_F(BoardConsole, MalformedSecondaryCommandsCallNothing) {
  // 256 is one more than a byte can hold, and "odd" is neither on, off nor a number.
  for (const char* line : {"regaccess", "regaccess maybe", "regaccess on off", "uart2init 115200",
                           "uart2init fast off", "uart2init 115200 odd", "uart2cb", "uart2cb loud", "uart2write",
                           "uart2write 256", "uart2write x"}) {
    const size_t calls_before = m.calls.size();
    const std::string printed = run(line);
    EXPECT_EQ(printed.rfind("error: ", 0), 0u) << line << " printed " << printed;
    // The count is compared with the one taken before the line, so a command that acted first and
    // reported the error afterwards would fail.
    EXPECT_EQ(m.calls.size(), calls_before) << line << " reached the machine";
  }
}

}  // namespace
