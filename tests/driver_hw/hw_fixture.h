// A freshly booted virtual board per test, with the register layer's
// observable effects at hand: bus trace, kernel log, assertion reports and
// pin routing calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "bus_access.h"
#include "board/board_services.h"
#include "bus.h"
#include "kernel.h"
#include "serial_block.h"

namespace drvuart::test {

using sim::Endpoint;

// Register addresses, from the chip's register map.
inline constexpr uint32_t kP0Data = 0xfd00c000u;
inline constexpr uint32_t kP0IntEn = 0xfd00c018u;
inline constexpr uint32_t kP1Data = 0xfd00c020u;
inline constexpr uint32_t kP1Ctrl = 0xfd00c028u;
inline constexpr uint32_t kP1FifoCnt = 0xfd00c02cu;
inline constexpr uint32_t kP1IntEn = 0xfd00c038u;
inline constexpr uint32_t kP1IntSta = 0xfd00c03cu;
inline constexpr uint32_t kP2Data = 0xfd00c060u;
inline constexpr uint32_t kP2Ctrl = 0xfd00c068u;
inline constexpr uint32_t kP2FifoCnt = 0xfd00c06cu;
inline constexpr uint32_t kP2IntEn = 0xfd00c078u;
inline constexpr uint32_t kP2IntSta = 0xfd00c07cu;
inline constexpr uint32_t kSysCfgC8 = 0xfd0000c8u;
inline constexpr uint32_t kSysCfg114 = 0xfd000114u;

inline uint32_t data_addr(int port) { return port == 1 ? kP1Data : kP2Data; }
inline uint32_t ctrl_addr(int port) { return port == 1 ? kP1Ctrl : kP2Ctrl; }
inline uint32_t fifo_cnt_addr(int port) { return port == 1 ? kP1FifoCnt : kP2FifoCnt; }
inline uint32_t int_en_addr(int port) { return port == 1 ? kP1IntEn : kP2IntEn; }
inline uint32_t int_sta_addr(int port) { return port == 1 ? kP1IntSta : kP2IntSta; }

// Source path that the register layer's assertion reports carry.
inline constexpr const char* kHwSource = "src/driver/uart2/uart_hw.cpp";

// Deadlines scale with slow builds (sanitizers, emulation); they are upper
// bounds for conditions, never waits in themselves.
inline constexpr int kSlow = DRVUART_SLOW_BUILD ? 5 : 1;

inline Access R32(uint32_t addr, uint32_t value) { return {addr, value, 4, false}; }
inline Access W32(uint32_t addr, uint32_t value) { return {addr, value, 4, true}; }
inline Access W8(uint32_t addr, uint32_t value) { return {addr, value, 1, true}; }

// Runs a call on a thread of its own, for calls that wait on the hardware.
// (A condition variable rather than std::future: the ARMv6 C++ library has
// no futex-based future.)
class Background {
 public:
  explicit Background(std::function<void()> fn);
  ~Background();  // joins: the calls run here are bounded
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // True once the call has returned; false when the deadline passed first.
  bool wait(std::chrono::milliseconds deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class HwTest : public ::testing::Test {
 protected:
  void SetUp() override { boot({}); }
  void TearDown() override {
    image_.reset();
    board_.reset();
  }

  // Replaces the board with a fresh one (only one board is live at a time)
  // and forgets what booting it logged, asserted or routed.
  void boot(sim::BoardConfig config);

  sim::Board& board() { return *board_; }
  sim::Bus& bus() { return board_->bus(); }
  uint32_t peek(uint32_t addr) { return bus().peek32(addr); }
  void poke(uint32_t addr, uint32_t value) { bus().poke32(addr, value); }

  // Runs fn with the bus trace on; returns the accesses it made, in order.
  std::vector<Access> traced(const std::function<void()>& fn);

  // Kernel log messages printed since boot (or the last clear), oldest
  // first, without the lines with which the assertion service reports.
  static std::vector<std::string> messages();
  static void clear_messages();

 private:
  std::unique_ptr<sim::Board> board_;
  std::shared_ptr<kernel::ModuleImage> image_;
};

}  // namespace drvuart::test
