// A freshly booted virtual board with the driver core started, per test, and
// the core's observable state at hand: its debugging interface (rings,
// handles), the bus trace, the kernel log, assertion reports and the
// notifications that reach registered clients.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "bus_access.h"
#include "board/board_services.h"
#include "bus.h"
#include "kernel.h"
#include "os/os_layer.h"
#include "serial_block.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "x_os.h"

namespace drvuart::test {

using sim::Endpoint;

// Register addresses of the serial block.
inline constexpr uint32_t kP0Data = 0xfd00c000u;
inline constexpr uint32_t kP0Status = 0xfd00c004u;
inline constexpr uint32_t kP0IntEn = 0xfd00c018u;
inline constexpr uint32_t kP1Base = 0xfd00c020u;
inline constexpr uint32_t kP2Base = 0xfd00c060u;
inline constexpr uint32_t kOffData = 0x00u;
inline constexpr uint32_t kOffCtrl = 0x08u;
inline constexpr uint32_t kOffFifoCnt = 0x0cu;
inline constexpr uint32_t kOffIntEn = 0x18u;
inline constexpr uint32_t kOffIntSta = 0x1cu;
inline uint32_t port_base(int port) { return port == 0 ? kP0Data : (port == 1 ? kP1Base : kP2Base); }
inline uint32_t reg(int port, uint32_t off) { return port_base(port) + off; }

// Source path that the core's assertion reports carry.
inline constexpr const char* kDrvSource = "src/driver/uart2/uart_drv.cpp";

// Upper bound for a condition that must come true; only a hang reaches it.
inline constexpr std::chrono::milliseconds kMustHappen{DRVUART_SLOW_BUILD ? 60000 : 15000};


// Polls pred until it holds or the deadline passes; returns its last value.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kMustHappen);

// Deterministic test data.
std::vector<uint8_t> pattern(size_t n, uint32_t seed);

// Runs fn on a thread of its own; the result can be awaited with a deadline.
// (std::async's futures need atomics that the ARMv6 target lacks.) The
// destructor joins the thread.
template <class T>
class Background {
 public:
  explicit Background(std::function<T()> fn)
      : thread_([this, fn = std::move(fn)] {
          T v = fn();
          std::lock_guard lk(mu_);
          value_ = v;
          cv_.notify_all();
        }) {}
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool done_within(std::chrono::milliseconds deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, deadline, [&] { return value_.has_value(); });
  }
  T get() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  std::thread thread_;  // last: starts once the rest exists
};

// What registered clients heard through the callback agent. Two client
// functions, so that a test can tell which registration a call came from.
struct Notice {
  int fn;  // 1 or 2
  void* tag;
  uint32_t cond;
  uint32_t data;
};
class Notices {
 public:
  static void client1(void* tag, void* data);
  static void client2(void* tag, void* data);
  static std::vector<Notice> all();
  static size_t count();
  static void clear();
  static bool wait_count(size_t n, std::chrono::milliseconds deadline = kMustHappen);
};

// Both interrupt styles of the board: the handlers must hold under each, and
// under Burst one that leaves characters (words) to a raise that never comes
// loses them.
inline constexpr sim::IrqStyle kIrqStyles[] = {sim::IrqStyle::Level, sim::IrqStyle::Burst};
const char* style_name(sim::IrqStyle style);
// `config` with every port in `style`.
sim::BoardConfig styled(sim::IrqStyle style, sim::BoardConfig config = {});

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { boot(board_config()); }
  void TearDown() override { power_off(); }
  // The board SetUp boots.
  virtual sim::BoardConfig board_config() const { return {}; }

  // Boots a fresh board (only one is live at a time), forgets what was logged
  // and asserted, and starts the core unless told not to.
  void boot(sim::BoardConfig config = {}, bool start_core = true);
  // Stops the core if it runs, then the board.
  void power_off();

  sim::Board& board() { return *board_; }
  sim::Bus& bus() { return board_->bus(); }
  os::OsLayer& os() { return board_->os(); }
  uint32_t peek(uint32_t addr) { return bus().peek32(addr); }
  void poke(uint32_t addr, uint32_t value) { bus().poke32(addr, value); }

  // Runs fn with the bus trace on; returns the accesses it made, in order.
  std::vector<Access> traced(const std::function<void()>& fn);

  static SWFIFO_T& ring(int port, bool tx) { return *UART_DbgRing(static_cast<UINT8>(port), tx ? TRUE : FALSE); }
  static UART_DBG_RING_STATS_T stats(int port, bool tx);
  static UART_DBG_HANDLES_T handles();

  // Ring set-up as a producer or consumer of the other side would do it,
  // inside a critical section: positions, bytes appended at u4Wp, bytes
  // taken from u4Rp.
  static void ring_set(int port, bool tx, uint32_t rp, uint32_t wp);
  static void ring_put(int port, bool tx, std::span<const uint8_t> bytes);
  static std::vector<uint8_t> ring_take(int port, bool tx, size_t n);

  // Makes the hardware of ports 1 and 2 inert, so that no context but the
  // test moves a ring: interrupts of both ports off, wires frozen, each
  // transmitter full (free count 0, so neither the kick nor a pass sends).
  void make_inert();
  // Wires frozen and interrupts of ports 1 and 2 off, with `primed[p]`
  // characters written to port p (1 goes into the shifter, the rest into the
  // FIFO): transmit free count 15 for 0 or 1, 14 for 2, 0 for 16.
  void freeze_tx(unsigned primed1, unsigned primed2);
  // Waits until no transmit pass is running (the thread holds the transmit
  // mutex for a whole pass).
  void wait_pass_done();

  // The unload at power-off must report exactly n OS objects that the core
  // left behind (default 0).
  void expect_left_behind(size_t n) { expected_left_behind_ = n; }

  // Assertion report texts since boot (or the last clear).
  static std::vector<std::string> assert_texts();
  static void clear_asserts() { board::reset_asserts(); }
  static size_t log_count(std::string_view needle) { return board::KernelLog::instance().count(needle); }
  static std::vector<std::string> messages();
  static void clear_log() { board::KernelLog::instance().clear(); }

 private:
  std::unique_ptr<sim::Board> board_;
  std::shared_ptr<kernel::ModuleImage> image_;
  size_t expected_left_behind_ = 0;
};

// Fixture Base once per interrupt style (parameter: the style; instantiate
// with ::testing::ValuesIn(kIrqStyles) and StyleName).
template <class Base>
class EachIrqStyle : public Base, public ::testing::WithParamInterface<sim::IrqStyle> {
 protected:
  sim::BoardConfig board_config() const override { return styled(this->GetParam()); }
};
struct StyleName {
  std::string operator()(const ::testing::TestParamInfo<sim::IrqStyle>& info) const {
    return style_name(info.param);
  }
};

}  // namespace drvuart::test
