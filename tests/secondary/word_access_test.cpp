// Port 0's word access and the channel's transmitter waits: the register
// accesses of the small functions, and what a stuck transmitter costs (one
// bounded wait, then drops that are counted and logged once per episode).
#include <functional>
#include <string>

#include "secondary_fixture.h"

namespace drvuart::test {
namespace {

class WordAccessTest : public CoreTest {};

TEST_F(WordAccessTest, ModeSelectionWritesPortZeroStatusOnly) {
  struct Row {
    const char* name;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"Register_UART2_ISR", [] { Register_UART2_ISR(); }},
      {"UART2_Init", [] { EXPECT_EQ(UART2_Init(), 1); }},
      {"Init_UART2", [] { Init_UART2(); }},
      {"vRs232NonTransparentMode", [] { vRs232NonTransparentMode(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    vRs232TransparentMode();
    ASSERT_FALSE(board().serial().word_mode());
    EXPECT_EQ(traced(r.call), (std::vector<Access>{{kP0Status, 2, 4, true}}));
    EXPECT_TRUE(board().serial().word_mode());
    EXPECT_EQ(os().isr(72), nullptr) << "no handler is registered";
  }
}

TEST_F(WordAccessTest, WordReadWriteAndStatus) {
  Endpoint& ep = board().connect_endpoint(0);
  vRs232NonTransparentMode();
  ASSERT_EQ(ep.send(to_bytes({0x04030201u}), kMustHappen), 4u);
  ASSERT_TRUE(eventually([] { return fgIsRs232RdAllow() == TRUE; }));
  EXPECT_EQ(dRs232Status() & 0x43u, 0x43u) << "word waiting, room to send, console flag";
  // The read is preceded by a read of port 1's UART_CTRL, whose value is
  // not used.
  UINT32 w = 0;
  EXPECT_EQ(traced([&] { w = dRs232ReadData(); }),
            (std::vector<Access>{{0xfd00c028u, 0, 4, false}, {kP0Data, 0x04030201u, 4, false}}));
  EXPECT_EQ(w, 0x04030201u);
  EXPECT_FALSE(fgIsRs232RdAllow());

  vRs232WriteData(0xA1B2C3D4u);
  vRs232Write(0x01020304u);
  EXPECT_EQ(to_words(ep.receive(8, kMustHappen)), (std::vector<uint32_t>{0xA1B2C3D4u, 0x01020304u}));
}

struct StuckCase {
  std::string name;
  std::function<void()> prepare;
  std::function<void()> write_one;
  int port;
  uint32_t accepted_bytes;  // what the frozen transmitter takes (shifter + FIFO)
  uint32_t bytes_per_write;
  std::function<uint32_t()> drops;
  const char* log_text;
};

std::ostream& operator<<(std::ostream& os, const StuckCase& c) { return os << c.name; }

class StuckTransmitter : public CoreTest, public ::testing::WithParamInterface<StuckCase> {};

// 1000 writes into a transmitter that sends nothing: they all return,
// although a write that waited its whole time-out each time would take
// minutes; what did not fit is counted, and the log has one line for it.
// Once the line moves again the next write goes out, and a new episode is
// logged again.
TEST_P(StuckTransmitter, WritesAreBoundedCountedAndLoggedOnce) {
  const StuckCase& c = GetParam();
  Endpoint& ep = board().connect_endpoint(c.port);
  c.prepare();
  constexpr uint32_t kWrites = 1000;
  const uint32_t fit = c.accepted_bytes / c.bytes_per_write;

  for (uint64_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(testing::Message() << "episode " << episode);
    const uint32_t drops_before = c.drops();
    const uint64_t sent_before = board().serial().counters(c.port).tx_chars;
    board().freeze_wires(true);
    Background<bool> writer([&] {
      for (uint32_t i = 0; i < kWrites; ++i) c.write_one();
      return true;
    });
    ASSERT_TRUE(writer.done_within(kMustHappen));
    EXPECT_EQ(c.drops() - drops_before, kWrites - fit);
    EXPECT_EQ(log_count(c.log_text), episode);

    board().freeze_wires(false);
    ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
    EXPECT_EQ(board().serial().counters(c.port).tx_chars - sent_before, fit * c.bytes_per_write);
    EXPECT_EQ(board().serial().counters(c.port).tx_overruns, 0u) << "nothing was stored into a full FIFO";
    (void)ep.receive(ep.available(), std::chrono::milliseconds(0));

    c.write_one();  // the line moves again: this one goes out
    ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
    EXPECT_EQ(ep.available(), c.bytes_per_write);
    EXPECT_EQ(c.drops() - drops_before, kWrites - fit);
    (void)ep.receive(ep.available(), std::chrono::milliseconds(0));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StuckTransmitter,
    ::testing::Values(
        StuckCase{"PortZeroWords", [] { vRs232NonTransparentMode(); }, [] { vRs232Write(0x5A5A5A5Au); }, 0, 16, 4,
                  [] { return uart2_stats().u4WordTxDropCnt; }, "vRs232Write: port 0 transmitter full"},
        StuckCase{"Uart2Bytes",
                  [] {
                    ASSERT_EQ(i4Uart2init(UART2_BANDRATE_921600, UART2_DATABITS_8, UART2_PARITY_OFF,
                                          UART2_STOPBIT_1),
                              0);
                  },
                  [] { vUart2Write(0x5A); }, 2, 16, 1, [] { return uart2_stats().u4ByteTxDropCnt; },
                  "vUart2Write: uart2 transmitter full"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace drvuart::test
