// The interrupt path as the driver uses it: a handler on the port's vector
// acknowledges the receive cause and drains the RX FIFO; a transmit thread
// woken by the transmit-empty cause refills the TX FIFO up to its free count,
// started by a kick that writes one byte when the free count reads 15.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>

#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

struct Driver {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool tx_wake = false;
  static inline std::vector<uint8_t> received;

  static void isr(UINT16 vector) {
    const int p = vector == sim::kVectorUart1 ? 1 : 2;
    const uint32_t sta = sim_io_read32(reg(p, kIntSta));
    if (sta & 0x2) {
      sim_io_write32(reg(p, kIntSta), 0x2);
      std::lock_guard lk(mu);
      while (rx_count(p) != 0) received.push_back(sim_io_read8(reg(p, kData)));
    }
    std::lock_guard lk(mu);
    tx_wake = true;
    cv.notify_all();
  }
};

class IrqPath : public SimTest, public ::testing::WithParamInterface<sim::ClockMode> {
 protected:
  void SetUp() override {
    sim::BoardConfig cfg;
    cfg.clock = GetParam();
    boot(cfg);
    Driver::received.clear();
    Driver::tx_wake = false;
    x_os_isr_fct old = nullptr;
    ASSERT_EQ(x_reg_isr(sim::kVectorUart1, &Driver::isr, &old), OSR_OK);
    ASSERT_EQ(x_reg_isr(sim::kVectorUart2, &Driver::isr, &old), OSR_OK);
    for (int p : {1, 2}) sim_io_write32(reg(p, kIntEn), 0xa);
  }
  void TearDown() override {
    x_os_isr_fct old = nullptr;
    x_reg_isr(sim::kVectorUart1, nullptr, &old);
    x_reg_isr(sim::kVectorUart2, nullptr, &old);
    SimTest::TearDown();
  }
};

TEST_P(IrqPath, CrossTransferDrivenByInterrupts) {
  board().connect_cross();
  std::vector<uint8_t> data(GetParam() == sim::ClockMode::Paced ? 1500 : 20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));

  size_t sent = 0;
  // The kick: one byte, only into an empty transmitter.
  ASSERT_EQ(tx_free(1), 15u);
  sim_io_write8(reg(1, kData), data[sent++]);
  const auto until = std::chrono::steady_clock::now() + kMustHappen;
  while (sent < data.size() && std::chrono::steady_clock::now() < until) {
    {
      std::unique_lock lk(Driver::mu);
      Driver::cv.wait_until(lk, until, [] { return Driver::tx_wake; });
      Driver::tx_wake = false;
    }
    // One pass: as many bytes as the FIFO has room for, then acknowledge.
    unsigned n = tx_free(1);
    while (n-- > 0 && sent < data.size()) sim_io_write8(reg(1, kData), data[sent++]);
    if (sim_io_read32(reg(1, kIntSta)) & 0x8) sim_io_write32(reg(1, kIntSta), 0x8);
  }
  ASSERT_EQ(sent, data.size());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(Driver::mu);
    return Driver::received.size() + serial().counters(2).rx_overruns == data.size();
  }));
  std::vector<uint8_t> got;
  {
    std::lock_guard lk(Driver::mu);
    got = Driver::received;
  }
  EXPECT_EQ(serial().counters(1).tx_overruns, 0u);  // never more than the free count
  EXPECT_EQ(serial().counters(1).tx_chars, data.size());
  if (GetParam() == sim::ClockMode::Instant) {
    EXPECT_EQ(got, data);  // lossless
    EXPECT_EQ(serial().counters(2).rx_overruns, 0u);
  } else {
    // Paced: a starved handler may lose characters, exactly as counted;
    // what arrived is in order.
    size_t j = 0;
    for (size_t i = 0; i < data.size() && j < got.size(); ++i) {
      if (data[i] == got[j]) ++j;
    }
    EXPECT_EQ(j, got.size()) << "received bytes are not an in-order subsequence";
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, IrqPath,
                         ::testing::Values(sim::ClockMode::Instant, sim::ClockMode::Paced),
                         [](const auto& info) {
                           return info.param == sim::ClockMode::Paced ? "paced" : "instant";
                         });

// The board's threads under each clock. The instant clock moves characters
// as fast as the CPU lets it, so nothing of it runs under a real-time policy
// (it would keep the host's other programs from running); the paced clock's
// interrupt context and OS threads do, when the host permits.
struct Policy {
  static int of_this_thread() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
  }
  static inline std::atomic<int> isr{-1};
  static inline std::atomic<int> thread{-1};
  static void on_isr(UINT16) { isr = of_this_thread(); }
  static void on_thread(VOID*) { thread = of_this_thread(); }
};

using BoardPolicy = SimTest;

TEST_F(BoardPolicy, OnlyThePacedClockRunsTheBoardRealtime) {
  for (const sim::ClockMode mode : {sim::ClockMode::Instant, sim::ClockMode::Paced}) {
    const bool paced = mode == sim::ClockMode::Paced;
    SCOPED_TRACE(paced ? "paced" : "instant");
    sim::BoardConfig cfg;
    cfg.clock = mode;
    boot(cfg);
    Policy::isr = -1;
    Policy::thread = -1;
    x_os_isr_fct old = nullptr;
    ASSERT_EQ(x_reg_isr(sim::kVectorUart1, &Policy::on_isr, &old), OSR_OK);
    board().os().raise_irq(sim::kVectorUart1);  // run by the dispatcher thread
    HANDLE_T th = NULL_HANDLE;
    ASSERT_EQ(x_thread_create(&th, "policy", 4096, 120, &Policy::on_thread, 0, nullptr), OSR_OK);
    ASSERT_EQ(x_thread_join(th), OSR_OK);
    ASSERT_TRUE(eventually([] { return Policy::isr.load() != -1; }));
    x_reg_isr(sim::kVectorUart1, nullptr, &old);
    if (paced && !board().os().realtime_active()) {
      continue;  // the host gives no real-time scheduling: nothing to tell apart
    }
    EXPECT_EQ(board().os().realtime_active(), paced);
    EXPECT_EQ(Policy::isr.load(), paced ? SCHED_FIFO : SCHED_OTHER);
    EXPECT_EQ(Policy::thread.load(), paced ? SCHED_FIFO : SCHED_OTHER);
  }
}

}  // namespace
}  // namespace drvuart::simtest

namespace drvuart::simtest {
namespace {

// A handler that takes one character per interrupt and never acknowledges
// the receive cause: it acknowledges the controller first, then reads one
// byte. The level style (the default) still calls it for every character.
struct OneBytePerIrq {
  static inline std::mutex mu;
  static inline std::vector<uint8_t> got;
  static void isr(UINT16 vector) {
    BIM_ClearIrq(vector);
    if ((sim_io_read32(reg(2, kIntSta)) & 0x2) == 0) return;
    const uint8_t c = sim_io_read8(reg(2, kData));
    std::lock_guard lk(mu);
    got.push_back(c);
  }
  static std::vector<uint8_t> taken() {
    std::lock_guard lk(mu);
    return got;
  }
};

using IrqOneByte = SimTest;

TEST_F(IrqOneByte, EveryCharacterIsHandledThoughRaisesMerge) {
  OneBytePerIrq::got.clear();
  x_os_isr_fct old = nullptr;
  ASSERT_EQ(x_reg_isr(sim::kVectorUart2, &OneBytePerIrq::isr, &old), OSR_OK);
  sim_io_write32(reg(2, kIntEn), 0x0a);
  auto& ep = board().connect_endpoint(2);
  std::vector<uint8_t> data;
  for (int i = 1; i <= 60; ++i) data.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(ep.send(data, kMustHappen), data.size());
  ASSERT_TRUE(eventually([&] { return OneBytePerIrq::taken().size() >= data.size(); }));
  ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
  // Each byte exactly once: no raise went missing, none read an empty FIFO.
  EXPECT_EQ(OneBytePerIrq::taken(), data);
  x_reg_isr(sim::kVectorUart2, nullptr, &old);
}

}  // namespace
}  // namespace drvuart::simtest
