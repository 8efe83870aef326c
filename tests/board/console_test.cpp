// The console's command loop against a fake machine: what each command puts
// into the process's memory and passes to the system calls (the records
// that cross the user boundary), what it prints, and how malformed commands
// are reported.
#include "console.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

using namespace drvuart::boardtool;

namespace {

class FakeMachine : public Machine {
 public:
  static constexpr uint32_t kData = 0x00010000, kDataSize = 0x10000;
  static constexpr uint32_t kRecord = 0x00030000, kRecordSize = 0x1000;

  FakeMachine() : data_(kDataSize), record_(kRecordSize) {}

  struct Call {
    std::string name;
    int32_t fd = 0;
    uint32_t a = 0, b = 0;
    std::vector<uint8_t> memory;  // what the buffer held at the time of the call
  };
  std::vector<Call> calls;
  int32_t next_result = 0;
  std::vector<uint8_t> read_fill;  // what a read puts into the buffer
  std::deque<uint8_t> wire[3];     // what console_receive hands out
  std::vector<uint8_t> sent[3];
  bool console_wire[3] = {false, true, false};

  uint32_t data_buffer() const override { return kData; }
  uint32_t data_buffer_size() const override { return kDataSize; }
  uint32_t record_buffer() const override { return kRecord; }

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
    if (next_result > 0) user_write(addr, std::span(read_fill).first(static_cast<size_t>(next_result)));
    return next_result;
  }
  int32_t sys_write(int32_t fd, uint32_t addr, uint32_t n) override {
    calls.push_back({"write", fd, addr, n, memory(addr, n)});
    return next_result;
  }
  int32_t sys_ioctl(int32_t fd, uint32_t cmd, uint32_t arg) override {
    calls.push_back({"ioctl", fd, cmd, arg, memory(arg, 16)});
    if (cmd == 128 && next_result == 0) {
      const uint8_t rec[16] = {16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
      user_write(arg, rec);
    }
    return next_result;
  }
  std::string device_path() const override { return "/dev/drvuart"; }
  int32_t insmod() override { return next_result; }
  int32_t rmmod() override { return next_result; }
  uint32_t peek32(uint32_t addr) override { return addr ^ 0xffffffffu; }
  void poke32(uint32_t addr, uint32_t value) override { calls.push_back({"poke", 0, addr, value, {}}); }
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
  std::vector<uint8_t> console_receive(int port, size_t n, std::chrono::milliseconds) override {
    std::vector<uint8_t> out;
    while (out.size() < n && !wire[port].empty()) {
      out.push_back(wire[port].front());
      wire[port].pop_front();
    }
    return out;
  }

 private:
  std::vector<uint8_t> data_, record_;
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class BoardConsole : public ::testing::Test {
 protected:
  // Runs one line and returns what it printed.
  std::string run(std::string_view line) {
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
  EXPECT_FALSE(console.failed());
}

TEST_F(BoardConsole, ReadShowsTheBytesAsHexAndText) {
  m.read_fill = bytes("hi\r\n\x01");
  m.next_result = 5;
  EXPECT_EQ(run("read 3 10"), "ret 5 hex:68690d0a01 \"hi\\r\\n\\x01\"\n");
  EXPECT_EQ(m.calls.back().a, FakeMachine::kData);
  EXPECT_EQ(m.calls.back().b, 10u);
  m.next_result = 0;
  EXPECT_EQ(run("read 3 10"), "ret 0\n");
  m.next_result = -14;
  EXPECT_EQ(run("read 3 5 @0"), "ret -14\n");
  EXPECT_EQ(m.calls.back().a, 0u);
}

TEST_F(BoardConsole, WritePutsDataInTheBufferOrPassesARawAddress) {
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
  m.next_result = -14;
  EXPECT_EQ(run("write 3 \"x\" @0xdead0000"), "ret -14\n");
  EXPECT_EQ(m.calls.back().a, 0xdead0000u);
  EXPECT_EQ(m.calls.back().b, 1u);
}

TEST_F(BoardConsole, IoctlRecordsHaveTheTargetLayout) {
  // 16: {z_data_len, pui1_data} as two little-endian 32-bit words, the
  // address pointing at the bytes.
  EXPECT_EQ(run(R"(ioctl 3 16 data "abc")"), "ret 0\n");
  const auto& multi = m.calls.back();
  EXPECT_EQ(multi.a, 16u);
  EXPECT_EQ(multi.b, FakeMachine::kRecord);
  EXPECT_EQ(std::vector<uint8_t>(multi.memory.begin(), multi.memory.begin() + 8),
            (std::vector<uint8_t>{3, 0, 0, 0, 0x00, 0x00, 0x01, 0x00}));
  EXPECT_EQ(m.memory(FakeMachine::kData, 3), bytes("abc"));

  // 64: four 32-bit codes.
  EXPECT_EQ(run("ioctl 3 64 setup 16 4 0x2 1"), "ret 0\n");
  EXPECT_EQ(m.calls.back().memory, (std::vector<uint8_t>{16, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0}));

  // 128: the record that came back, codes and their meaning.
  EXPECT_EQ(run("ioctl 3 128"), "ret 0 setup 16 4 1 2 (115200 8E2)\n");
  EXPECT_EQ(m.calls.back().b, FakeMachine::kRecord);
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
    EXPECT_EQ(printed.rfind("error: ", 0), 0u) << line << " printed " << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << line;
    EXPECT_EQ(m.calls.size(), calls_before) << line << " reached the machine";
  }
  EXPECT_TRUE(console.failed());
  EXPECT_FALSE(console.quit());
}

TEST_F(BoardConsole, SendAndExpectOnAConsoleWire) {
  EXPECT_EQ(run(R"(send uart1 "ping\n")"), "ret 5\n");
  EXPECT_EQ(m.sent[1], bytes("ping\n"));

  for (uint8_t b : bytes("pong")) m.wire[1].push_back(b);
  EXPECT_EQ(run(R"(expect 1 "pong" 50)"), "ret 4 hex:706f6e67 \"pong\"\n");
  EXPECT_FALSE(console.failed());

  // Short and wrong data both fail, and say what came.
  m.wire[1].push_back('p');
  std::string printed = run(R"(expect 1 "pong" 30)");
  EXPECT_EQ(printed.rfind("error: expect uart1: got only 1 of 4 bytes", 0), 0u) << printed;
  EXPECT_TRUE(console.failed());
  for (uint8_t b : bytes("pang")) m.wire[1].push_back(b);
  printed = run(R"(expect 1 "pong" 30)");
  EXPECT_NE(printed.find("got different bytes"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\"pang\""), std::string::npos) << printed;
}

TEST_F(BoardConsole, ExpectEndsEarlyOnAStopRequest) {
  stop.request();
  auto start = std::chrono::steady_clock::now();
  std::string printed = run(R"(expect 1 "never" 60000)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(printed.rfind("error: ", 0), 0u) << printed;
}

TEST_F(BoardConsole, StatsIsOneLine) {
  std::string printed = run("stats");
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  EXPECT_NE(printed.find("uart0 baud:115200 tx:0"), std::string::npos) << printed;
  EXPECT_NE(printed.find("uart0 baud:115200 tx:0 rx:0 oe:0 tx_fifo_oe:0 rx_fifo:0 tx_fifo:0 rings:none"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("uart2 baud:115200 tx:20"), std::string::npos) << printed;
  printed = run("stats uart1");
  EXPECT_EQ(printed.rfind("uart1 baud:115200 tx:10 ", 0), 0u) << printed;
  EXPECT_NE(printed.find(" buf_overrun:7 tx_refused:0 "), std::string::npos) << printed;
}

}  // namespace
