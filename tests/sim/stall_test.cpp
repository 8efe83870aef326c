// A host that keeps the board from running — the interrupt context held off
// by a long critical section, the clock thread not scheduled — pauses the
// line instead of losing characters; only a driver that leaves its FIFO
// unread (receive interrupt masked) overruns.
#include <string>

#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

constexpr size_t kBytes = 2000;   // about 22 ms at 921600 bit/s
constexpr size_t kStallAt = 200;  // characters received before the stall
constexpr auto kStall = std::chrono::milliseconds(30);

struct Drain {
  static inline std::mutex mu;
  static inline std::vector<uint8_t> got;
  static size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  static void isr(UINT16) {
    if ((sim_io_read32(reg(1, kIntSta)) & 0x2) == 0) return;
    sim_io_write32(reg(1, kIntSta), 0x2);
    std::lock_guard lk(mu);
    while (rx_count(1) != 0) got.push_back(sim_io_read8(reg(1, kData)));
  }
};

// Stalls the clock thread once, in the middle of the stream.
class StallingObserver : public sim::LineObserver {
 public:
  void on_frame(int port, bool tx, uint8_t, uint64_t, uint32_t) override {
    if (port == 1 && !tx && ++frames_ == kStallAt) std::this_thread::sleep_for(kStall);
  }

 private:
  size_t frames_ = 0;
};

enum class Stall { CriticalSection, ClockThread, InterruptMasked };
struct StallCase {
  const char* name;
  Stall stall;
};

class HostStall : public SimTest, public ::testing::WithParamInterface<StallCase> {
 protected:
  void SetUp() override {
    boot(paced());
    Drain::got.clear();
    ASSERT_EQ(x_reg_isr(sim::kVectorUart1, &Drain::isr, nullptr), OSR_OK);
    sim_io_write32(reg(1, kCtrl), 3u << 8);  // 921600 bit/s
  }
  void TearDown() override {
    x_reg_isr(sim::kVectorUart1, nullptr, nullptr);
    SimTest::TearDown();
  }
};

TEST_P(HostStall, PausesTheLineInsteadOfOverrunning) {
  const StallCase& c = GetParam();
  StallingObserver stalling;
  if (c.stall == Stall::ClockThread) board().add_observer(&stalling);
  if (c.stall != Stall::InterruptMasked) sim_io_write32(reg(1, kIntEn), 0x2);
  sim::Endpoint& far = board().connect_endpoint(1);
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));

  ASSERT_EQ(far.send(data, kMustHappen), kBytes);

  if (c.stall == Stall::InterruptMasked) {
    // Nobody reads: the FIFO fills and every further character is lost.
    ASSERT_TRUE(eventually([&] { return serial().counters(1).rx_overruns + 31 >= kBytes; }));
    EXPECT_EQ(serial().counters(1).rx_chars, 31u);
    board().remove_observer(&stalling);
    return;
  }
  if (c.stall == Stall::CriticalSection) {
    ASSERT_TRUE(eventually([] { return Drain::count() >= kStallAt; }));
    CRIT_STATE_T st = x_crit_start();
    std::this_thread::sleep_for(kStall);  // the held-off interrupt context
    x_crit_end(st);
  }
  ASSERT_TRUE(eventually([] { return Drain::count() >= kBytes; }));
  board().remove_observer(&stalling);

  EXPECT_EQ(serial().counters(1).rx_overruns, 0u);
  EXPECT_EQ(serial().counters(1).rx_chars, kBytes);
  std::lock_guard lk(Drain::mu);
  EXPECT_TRUE(Drain::got == data) << "nothing lost or reordered";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostStall,
                         ::testing::Values(StallCase{"CriticalSectionHeld", Stall::CriticalSection},
                                           StallCase{"ClockThreadStalled", Stall::ClockThread},
                                           StallCase{"InterruptMaskedStillOverruns", Stall::InterruptMasked}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stalls the clock thread once, at the given transmitted frame.
class TxStallObserver : public sim::LineObserver {
 public:
  void on_frame(int port, bool tx, uint8_t, uint64_t t_start_ns, uint32_t) override {
    if (port != 1 || !tx) return;
    std::lock_guard lk(mu_);
    starts_.push_back(t_start_ns);
    if (starts_.size() == 2) std::this_thread::sleep_for(kStall);
  }
  std::vector<uint64_t> starts() const {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> starts_;
};

// Frames that fell due while the clock could not run are not sent in a
// burst when it runs again: the line's timeline stood still for the stall,
// and they leave back to back at line rate from where they were.
TEST_F(SimTest, StalledClockPausesTheLineTimeline) {
  boot(paced());
  TxStallObserver stalling;
  board().add_observer(&stalling);
  constexpr unsigned kChars = 16;  // the shifter and a full TX FIFO: 1.4 ms at 115200 bit/s
  const auto wall0 = std::chrono::steady_clock::now();
  const uint64_t line0 = board().wire_time_ns(1);
  for (unsigned i = 0; i < kChars; ++i) sim_io_write8(reg(1, kData), static_cast<uint8_t>('a' + i));
  ASSERT_TRUE(eventually([&] { return stalling.starts().size() == kChars; }));
  const uint64_t wall = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wall0).count());
  const uint64_t line = board().wire_time_ns(1) - line0;
  board().remove_observer(&stalling);

  // The stall (30 ms) came off the timeline, less the millisecond the clock
  // may be late before lateness counts as a stall.
  EXPECT_GE(wall - line, 20000000u);
  const std::vector<uint64_t> starts = stalling.starts();
  const uint64_t frame = 10ull * 1000000000ull / 115200 + 1;
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], frame - 2) << "frame " << i << " overlaps its predecessor";
  }
  EXPECT_EQ(serial().counters(1).tx_overruns, 0u);
}

}  // namespace
}  // namespace drvuart::simtest
