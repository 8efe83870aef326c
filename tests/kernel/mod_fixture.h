// A virtual board with the kernel layer booted, the node /dev/drvuart
// (major 451) made and the drvuart module loaded, and one process with a
// mapped buffer: what a user of the device sees.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board/board_services.h"
#include "bus.h"
#include "kernel.h"
#include "os/os_layer.h"
#include "serial_block.h"
#include "uart_mod.h"

namespace drvuart::test {

using kernel::Kernel;
using kernel::Process;
using kernel::UserAddr;

// Every wait on another thread ends as soon as its condition holds, so the long limit costs time
// just when something fails. Slow builds get 30 s in place of 10 s.
inline constexpr auto kDeadline = std::chrono::milliseconds(DRVUART_SLOW_BUILD ? 30000 : 10000);
// How long something that must not happen is given to show itself.
inline constexpr auto kMustNotHappen = std::chrono::milliseconds(50);

// Tests compare whole log records with this text, so the level prefix, the spelling and the final
// newline must match the driver's message exactly.
inline constexpr const char* kNotSet =
    "<6>[UART]may be you have not setting the uart port number,pls set port number firstly !\n";

struct Settings {
  UART_SETTING port[3];
  UART_SETTING ungroup;
};

// Compares field by field, so padding bytes cannot cause a difference. A field added to
// UART_SETTING has to be added here and in show(), or a change in it goes unnoticed.
inline bool same(const UART_SETTING& a, const UART_SETTING& b) {
  return a.m_bPort == b.m_bPort && a.m_bMode == b.m_bMode && a.m_eBaudrate == b.m_eBaudrate &&
         a.m_iOpenTimes == b.m_iOpenTimes && a.m_timeout == b.m_timeout;
}

inline std::string show(const UART_SETTING& s) {
  return "{port " + std::to_string(s.m_bPort) + ", mode " + std::to_string(s.m_bMode) + ", speed " +
         std::to_string(static_cast<int>(s.m_eBaudrate)) + ", open " + std::to_string(s.m_iOpenTimes) +
         ", timeout " + std::to_string(s.m_timeout) + "}";
}

inline UART_SETTING setting(int port, int mode, int speed, int open, uint32_t timeout) {
  UART_SETTING s{};
  s.m_bPort = static_cast<BYTE>(port);
  s.m_bMode = static_cast<BYTE>(mode);
  s.m_eBaudrate = static_cast<RS_232_SPEED_T>(speed);
  s.m_iOpenTimes = static_cast<BYTE>(open);
  s.m_timeout = timeout;
  return s;
}

// A macro, so that a failure is reported at the caller's line. On failure each argument is
// evaluated a second time for show(): an argument like settings() is then read again and may print
// newer values than those compared.
#define EXPECT_SETTING(actual, expected) \
  EXPECT_TRUE(::drvuart::test::same((actual), (expected))) \
      << "actual " << ::drvuart::test::show(actual) << "\nexpected " << ::drvuart::test::show(expected)

class ModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::BoardConfig config;
    config.clock = sim::ClockMode::Instant;
    board_ = std::make_unique<sim::Board>(config);
    board::reset_asserts();
    board::reset_pinset();
    kernel_ = std::make_unique<Kernel>();
    ASSERT_EQ(kernel_->mknod("/dev/drvuart", UART_DEV_MAJOR, 0), 0);
    // A derived fixture clears the flag in its constructor, which GoogleTest runs before SetUp(),
    // and then loads the module itself.
    if (load_in_setup_) {
      board::KernelLog::instance().clear();
      ASSERT_EQ(kernel_->insmod_file(DRVUART_MODULE_PATH), 0);
    }
    proc_ = kernel_->create_process("test");
    buf_ = proc_->map(8192);
    ASSERT_NE(buf_, 0u);
    // Drops the messages of the load, so a test that looks at the log first sees what it caused
    // itself.
    board::KernelLog::instance().clear();
  }
  void TearDown() override {
    // The process goes first, then the kernel it came from, then the board below both: the reverse
    // of the order in SetUp().
    proc_.reset();
    kernel_.reset();
    board_.reset();
  }

  sim::Board& board() { return *board_; }
  os::OsLayer& os() { return board_->os(); }
  Kernel& kern() { return *kernel_; }
  Process& proc() { return *proc_; }

  int open_dev() { return proc_->open("/dev/drvuart"); }
  // An open file attached to `port` after the given mode (command 2).
  int open_on(int port, int mode = 1) {
    // These checks are EXPECT because GoogleTest's ASSERT macros need a function returning void.
    // After a failure the helper goes on and still returns fd.
    const int fd = open_dev();
    EXPECT_GE(fd, 3);
    // The mode is set before the port: it goes into the ungrouped record, and the selection then
    // carries it into the port's record.
    EXPECT_EQ(proc_->ioctl(fd, UART_IOCTL_SET_MODE, static_cast<unsigned long>(mode)), 0);
    EXPECT_EQ(proc_->ioctl(fd, UART_IOCTL_SET_PORT, static_cast<unsigned long>(port)), 0);
    return fd;
  }

  static Settings settings() {
    Settings s{};
    UART_ModGetSettings(s.port, &s.ungroup);
    return s;
  }

  // Kernel log
  static void clear_log() { board::KernelLog::instance().clear(); }
  static size_t logged(const std::string& needle) { return board::KernelLog::instance().count(needle); }
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : board::KernelLog::instance().records()) out.push_back(r.text);
    return out;
  }
  // Messages of the device itself (its "<N>" level prefix), in order.
  static std::vector<std::string> device_messages() {
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      // rfind with position 0 tests for a prefix. Lines without a level, such as the
      // "UART_HwSelectPin" trace, are dropped here but still counted by logged().
      if (m.rfind("<6>", 0) == 0 || m.rfind("<3>", 0) == 0) out.push_back(m);
    }
    return out;
  }

  // User memory
  UserAddr put(UserAddr at, std::string_view bytes) {
    EXPECT_TRUE(proc_->write_memory(at, bytes));
    return at;
  }
  std::string get(UserAddr at, uint32_t n) {
    auto m = proc_->read_memory(at, n);
    return m ? std::string(m->begin(), m->end()) : std::string("<unmapped>");
  }
  // An address no mapping covers (the guard page after the buffer).
  UserAddr unmapped() const { return buf_ + 8192; }

  // Reads until n bytes have come or the deadline passed.
  std::string read_all(int fd, size_t n) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      // Asks just for what is missing, so got never grows past n: with n = 5 and 2 bytes read, the
      // next request is 3. The data lands in the upper half of the buffer and leaves the lower
      // half alone. Keep n within 1..1024, the sizes the device accepts.
      const ssize_t r = proc_->read(fd, buf_ + 4096, n - got.size());
      // An error ends the loop early, and the caller sees it as a string that is too short.
      if (r < 0) break;
      got += get(buf_ + 4096, static_cast<uint32_t>(r));
      if (r == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
  }

  bool load_in_setup_ = true;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<Process> proc_;
  UserAddr buf_ = 0;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    // One last look after the deadline, for a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace drvuart::test
