// Helpers shared by the hardware model tests: register addresses, a board
// per test, condition waits with deadlines, an interrupt counter.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "bus.h"
#include "line.h"
#include "os/os_layer.h"
#include "serial_block.h"
#include "test_wait.h"
#include "x_hal_io.h"
#include "x_os.h"

namespace drvuart::simtest {

using namespace std::chrono_literals;

// Generous deadline for what must happen: only a hang reaches it.
inline constexpr std::chrono::milliseconds kMustHappen{DRVUART_SLOW_BUILD ? 30000 : 10000};

inline constexpr uint32_t kBlock = 0xfd00c000u;
inline constexpr uint32_t kPortOffset[3] = {0x00, 0x20, 0x60};
inline constexpr uint32_t kData = 0x00, kStatus = 0x04, kCtrl = 0x08, kFifoCnt = 0x0c,
                          kIntEn = 0x18, kIntSta = 0x1c;
inline constexpr uint32_t reg(int port, uint32_t r) { return kBlock + kPortOffset[port] + r; }
inline constexpr uint16_t vector_of(int port) {
  return port == 0 ? sim::kVectorUart0 : port == 1 ? sim::kVectorUart1 : sim::kVectorUart2;
}

inline unsigned rx_count(int port) { return sim_io_read32(reg(port, kFifoCnt)) & 0x1f; }
inline unsigned tx_free(int port) { return (sim_io_read32(reg(port, kFifoCnt)) >> 8) & 0x1f; }

// Polls pred until it holds or the deadline passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kMustHappen) {
  return test::wait_until(pred, deadline);
}

// Counts interrupt handler calls per vector (handlers registered with x_reg_isr).
struct IrqCounter {
  static inline std::array<std::atomic<int>, 256> calls{};
  static void isr(UINT16 vector) { calls[vector].fetch_add(1); }
  static void install(uint16_t vector) {
    calls[vector] = 0;
    x_os_isr_fct old = nullptr;
    ASSERT_EQ(x_reg_isr(vector, &IrqCounter::isr, &old), OSR_OK);
  }
};

// Records every frame the observers see.
struct Frame {
  int port;
  bool tx;
  uint8_t ch;
  uint64_t t_start;
  uint32_t baud;
};
class FrameLog : public sim::LineObserver {
 public:
  void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) override {
    std::lock_guard lk(mu_);
    frames_.push_back({port, tx, ch, t_start_ns, baud});
  }
  std::vector<Frame> frames(int port, bool tx) const {
    std::lock_guard lk(mu_);
    std::vector<Frame> out;
    for (const Frame& f : frames_) {
      if (f.port == port && f.tx == tx) out.push_back(f);
    }
    return out;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
};

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { boot({}); }
  void TearDown() override { board_.reset(); }
  void boot(sim::BoardConfig config) {
    board_.reset();
    board_ = std::make_unique<sim::Board>(config);
  }
  static sim::BoardConfig paced() {
    sim::BoardConfig c;
    c.clock = sim::ClockMode::Paced;
    return c;
  }
  sim::Board& board() { return *board_; }
  sim::Bus& bus() { return board_->bus(); }
  sim::SerialBlock& serial() { return board_->serial(); }

  // Drives a port from the test as a driver would: writes while the TX FIFO
  // has room and reads while the RX FIFO holds characters, keeping at most
  // `window` characters between write and read so that a slow test thread
  // can never overrun the receiver.
  std::vector<uint8_t> pump(int tx_port, int rx_port, const std::vector<uint8_t>& data,
                            size_t window = 31) {
    std::vector<uint8_t> got;
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + kMustHappen;
    while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
      bool progress = false;
      if (sent < data.size() && sent - got.size() < window && tx_free(tx_port) > 0) {
        sim_io_write8(reg(tx_port, kData), data[sent++]);
        progress = true;
      }
      if (rx_count(rx_port) > 0) {
        got.push_back(sim_io_read8(reg(rx_port, kData)));
        progress = true;
      }
      if (!progress) std::this_thread::sleep_for(20us);
    }
    return got;
  }

 private:
  std::unique_ptr<sim::Board> board_;
};

}  // namespace drvuart::simtest
