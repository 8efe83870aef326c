// Both interrupt-driven ports full duplex on a cross-connected, paced line at
// 921600 bit/s: 256 KiB each way at once, nothing lost or reordered, no ring
// or hardware overrun. It holds whatever the host does: a handler that comes
// late pauses the line instead of losing characters, so slowed builds
// (sanitizers, emulation) run the same paced line, with less data. How close
// to the line rate it gets is the bench's business, not this test's.
#include <memory>
#include <numeric>
#include <thread>

#include "core_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

// Under both interrupt styles: per burst, a transmit-empty raise the
// transmit thread loses stalls its port.
using LineRateTest = EachIrqStyle<CoreTest>;

struct Direction {
  int from, to;
  std::vector<uint8_t> data;
  std::vector<uint8_t> got;
};

TEST_P(LineRateTest, FullDuplexAt921600OnBothPorts) {
  boot(styled(GetParam(), {.clock = sim::ClockMode::Paced}));
  UART_HwSetBaudRate(1, RS_232_SPEED_921600);
  UART_HwSetBaudRate(2, RS_232_SPEED_921600);
  ASSERT_EQ(board().serial().baud(1), 921600u);
  board().connect_cross();
  constexpr size_t kBytes = (DRVUART_SLOW_BUILD ? 64 : 256) * 1024;
  Direction dirs[2] = {{1, 2, pattern(kBytes, 12), {}}, {2, 1, pattern(kBytes, 21), {}}};

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Background<bool>>> work;
  for (Direction& d : dirs) {
    d.got.resize(kBytes);
    work.push_back(std::make_unique<Background<bool>>([&d] {
      const UINT8 u1Port = static_cast<UINT8>(d.to);
      for (size_t have = 0; have < kBytes;) {
        // A lost byte must fail the test, not leave a blocking read waiting
        // for it forever: the read asks only for what has arrived, and a
        // line that stops delivering ends the loop.
        if (!eventually([&] { return UART_GetRcvDataLen(u1Port) != 0; }, std::chrono::milliseconds(30000))) {
          return false;
        }
        const UINT32 part = static_cast<UINT32>(std::min<size_t>(kBytes - have, UART_GetRcvDataLen(u1Port)));
        if (UART_Read(u1Port, d.got.data() + have, part, TRUE) != part) return false;
        have += part;
      }
      return true;
    }));
    work.push_back(std::make_unique<Background<bool>>([&d] {
      for (size_t done = 0; done < kBytes;) {
        const UINT32 part = static_cast<UINT32>(std::min<size_t>(kBytes - done, 4096));
        // The reader is never more than 48 KiB behind, so the far ring cannot
        // overflow whatever the scheduler does; what is left to prove is
        // that the handler keeps up with the hardware FIFO.
        if (!eventually([&] { return done + part - stats(d.to, false).u4TotalRWCnt <= 48 * 1024; },
                        std::chrono::milliseconds(30000))) {
          return false;
        }
        if (UART_Write(static_cast<UINT8>(d.from), d.data.data() + done, part, TRUE) != part) return false;
        done += part;
      }
      return true;
    }));
  }
  for (auto& w : work) {
    ASSERT_TRUE(w->done_within(std::chrono::milliseconds(240000)));
    EXPECT_TRUE(w->get());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (const Direction& d : dirs) {
    SCOPED_TRACE(testing::Message() << "uart" << d.from << " -> uart" << d.to);
    EXPECT_EQ(std::accumulate(d.got.begin(), d.got.end(), uint64_t{0}),
              std::accumulate(d.data.begin(), d.data.end(), uint64_t{0}));
    EXPECT_TRUE(d.got == d.data) << "nothing lost or reordered";
    const UART_DBG_RING_STATS_T rx = stats(d.to, false);
    const UART_DBG_RING_STATS_T tx = stats(d.from, true);
    EXPECT_EQ(rx.u4DiscardCnt, 0u);
    EXPECT_EQ(rx.u4Overflow, 0u);
    EXPECT_EQ(tx.u4DiscardCnt, 0u);
    const sim::PortCounters hw = board().serial().counters(d.to);
    EXPECT_EQ(hw.rx_overruns, 0u);
    EXPECT_EQ(board().serial().counters(d.from).tx_overruns, 0u);
    EXPECT_EQ(hw.rx_chars, kBytes);
  }
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("paced 921600: 2 x %zu bytes full duplex in %.2f s (%.0f bytes/s per direction), dispatcher %s\n",
              kBytes, seconds, static_cast<double>(kBytes) / seconds,
              os().realtime_active() ? "real-time" : "normal priority");
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Styles, LineRateTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
