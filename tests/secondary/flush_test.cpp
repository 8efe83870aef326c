// The main driver's flush after a transmit pass into an idle transmitter,
// beside the secondary channel's tests because it shares their fixture.
//
// The pass acknowledges the transmit-empty status before it refills the
// hardware FIFO; into an idle transmitter the first character passes
// straight into the shifter and sets the status again at once, while the
// rest of the burst waits in the FIFO. The next pass would acknowledge it
// (its interrupt comes under either style), but until it runs the status
// reads 1 with characters queued. Here that pass is held off (the port's
// interrupts masked), as a pass that is late on another CPU would be, and
// the wire is frozen so that the FIFO keeps what it holds.
#include "core_fixture.h"

namespace drvuart::test {
namespace {

using FlushTest = EachIrqStyle<CoreTest>;

TEST_P(FlushTest, AfterABurstIntoAnIdleTransmitterWaitsForTheFifo) {
  freeze_tx(0, 0);
  ring_put(1, true, pattern(10, 3));
  const uint32_t passes = stats(1, true).u4IntCnt;
  ASSERT_EQ(x_ev_group_set_event(handles().hUartTxEvent, UART_EV_TX, X_EV_OP_OR), OSR_OK);
  ASSERT_TRUE(eventually([&] { return stats(1, true).u4IntCnt != passes; }));
  wait_pass_done();
  ASSERT_EQ(peek(reg(1, kOffIntSta)) & 0x08u, 0x08u);
  ASSERT_EQ((peek(reg(1, kOffFifoCnt)) >> 8) & 0x1fu, 15u - 9u);

  // Held on the frozen wire, the flush waits its whole bound and says so,
  // instead of returning on the status with nine characters queued.
  clear_log();
  Background<int> flush([] { return UART_FlushBuffer(UART_PORT_1); });
  ASSERT_TRUE(flush.done_within(kMustHappen));
  EXPECT_EQ(flush.get(), 1);
  EXPECT_EQ(log_count("UART_HwWaitTxBufClear: uart1 transmitter not empty after"), 1u);

  // With the wire running it returns once the FIFO is empty.
  board().freeze_wires(false);
  EXPECT_EQ(UART_FlushBuffer(UART_PORT_1), 1);
  EXPECT_EQ((peek(reg(1, kOffFifoCnt)) >> 8) & 0x1fu, 15u);
  bus().write32(reg(1, kOffIntEn), 0x0au);
  bus().write32(reg(2, kOffIntEn), 0x0au);
}

INSTANTIATE_TEST_SUITE_P(Styles, FlushTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
