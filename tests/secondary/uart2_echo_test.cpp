// The default echo of the byte-callback set-up at line rate: 64 KiB in on
// uart2 and the same 64 KiB back, nothing lost. The paced run needs the
// handler to keep up with the wire, which slowed builds (sanitizers,
// emulation) cannot promise; they run the same traffic on the instant clock.
#include <span>
#include <string>
#include <vector>

#include "secondary_fixture.h"

namespace drvuart::test {
namespace {

struct EchoCase {
  std::string name;
  UART2_BANDRATE_T speed;
  sim::ClockMode clock;
  sim::IrqStyle style;
};

std::ostream& operator<<(std::ostream& os, const EchoCase& c) { return os << c.name; }

class Uart2Echo : public CoreTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Uart2Echo, EveryByteComesBack) {
  const EchoCase& c = GetParam();
  boot(styled(c.style, {.clock = c.clock}));
  Endpoint& ep = board().connect_endpoint(2);
  ASSERT_EQ(i4Uart2init(c.speed, UART2_DATABITS_8, UART2_PARITY_OFF, UART2_STOPBIT_1), 0);
  ASSERT_EQ(board().serial().baud(2), static_cast<uint32_t>(c.speed));

  constexpr size_t kBytes = 64 * 1024;
  const std::vector<uint8_t> data = pattern(kBytes, 64);
  // The host sends a block and waits for its echo before the next: an
  // echo at the rate it receives can never catch up on a delay, so a
  // continuous stream would let every stall of the handler add to the
  // backlog until the FIFOs overflow; a pause between blocks lets the line
  // catch up, as any real host's turn-around does. 64 KiB take 5.7 s at
  // 115200 bit/s; the deadlines only catch a lost byte or a hang.
  constexpr size_t kBlock = 1024;
  constexpr std::chrono::milliseconds kDeadline{10000};
  std::vector<uint8_t> got;
  for (size_t at = 0; at < kBytes; at += kBlock) {
    const std::span<const uint8_t> block(data.data() + at, kBlock);
    ASSERT_EQ(ep.send(block, kDeadline), kBlock);
    const size_t want = at + kBlock;
    while (got.size() < want) {
      const std::vector<uint8_t> part = ep.receive(want - got.size(), kDeadline);
      if (part.empty()) break;
      got.insert(got.end(), part.begin(), part.end());
    }
    if (got.size() < want) break;
  }

  const sim::PortCounters hw = board().serial().counters(2);
  const UART2_DBG_STATS_T s = uart2_stats();
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == data) << "bytes lost, changed or reordered";
  EXPECT_EQ(hw.rx_overruns, 0u);
  EXPECT_EQ(hw.tx_overruns, 0u);
  EXPECT_EQ(s.u4ByteRxCnt, kBytes);
  EXPECT_EQ(s.u4ByteTxDropCnt, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

constexpr sim::ClockMode kLineClock = DRVUART_SLOW_BUILD ? sim::ClockMode::Instant : sim::ClockMode::Paced;

// Each rate under both interrupt styles: per burst, characters that arrive
// while the handler runs are its own to take.
std::vector<EchoCase> echo_cases() {
  std::vector<EchoCase> out;
  for (sim::IrqStyle style : kIrqStyles) {
    const std::string suffix = std::string("_") + style_name(style);
    out.push_back({"At115200PacedUnlessSlowBuild" + suffix, UART2_BANDRATE_115200, kLineClock, style});
    out.push_back({"InstantAt921600" + suffix, UART2_BANDRATE_921600, sim::ClockMode::Instant, style});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rates, Uart2Echo, ::testing::ValuesIn(echo_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace drvuart::test
