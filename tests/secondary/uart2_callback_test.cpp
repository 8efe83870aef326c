// The byte-callback set-up of uart2: what i4Uart2init accepts and what it
// changes, where received bytes go (the default echo, a client's callback,
// nowhere), and that a refused set-up leaves uart2 with the main driver.
#include <mutex>
#include <string>

#include "secondary_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

constexpr uint32_t kP2Ctrl = 0xfd00c068u, kP2IntEn = 0xfd00c078u, kP2IntSta = 0xfd00c07cu, kP2Data = 0xfd00c060u;

struct InitCase {
  std::string name;
  // Raw integers rather than the driver's enums, so that a row can hold values no enumerator has,
  // such as 38400 or parity 2.
  uint32_t speed, bits, parity, stop;
  int32_t ret;
  // Lands at bit 8 of the control word: code 5 turns the all-ones start value into 0xFFFFED00.
  // Refused rows carry 0 here, which is not compared.
  uint32_t code;  // speed code written on success
};

std::ostream& operator<<(std::ostream& os, const InitCase& c) { return os << c.name; }

class Uart2Init : public CoreTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(Uart2Init, ResultAndRegisters) {
  const InitCase& c = GetParam();
  // Every bit set beforehand shows which ones the set-up clears and keeps.
  poke(kP2Ctrl, 0xFFFFFFFFu);
  poke(kP2IntEn, 0x02u);
  // The handler on uart2's vector before the call. It must not be null, or a refused set-up could
  // pass the comparison below with no handler installed at all.
  const x_os_isr_fct core_isr = os().isr(65);
  ASSERT_NE(core_isr, nullptr);

  const INT32 ret = i4Uart2init(static_cast<UART2_BANDRATE_T>(c.speed), static_cast<UART2_DATABITS_T>(c.bits),
                                static_cast<UART2_PARITY_T>(c.parity), static_cast<UART2_STOPBIT_T>(c.stop));
  EXPECT_EQ(ret, c.ret);
  if (c.ret == 0) {
    // Bits 0..10 and 12 replaced by the speed code; bit 11 and 13..31 kept.
    EXPECT_EQ(peek(kP2Ctrl), 0xFFFFE800u | (c.code << 8)) << std::hex << peek(kP2Ctrl);
    // 0x02 was set before, so 0x0A means that the set-up adds bit 3 and keeps bit 1.
    EXPECT_EQ(peek(kP2IntEn), 0x0Au);
    EXPECT_NE(os().isr(65), core_isr);
    EXPECT_NE(os().isr(65), nullptr);
  } else {
    EXPECT_EQ(peek(kP2Ctrl), 0xFFFFFFFFu);
    EXPECT_EQ(peek(kP2IntEn), 0x02u);
    EXPECT_EQ(os().isr(65), core_isr);
  }
  EXPECT_TRUE(assert_texts().empty());
}

// Speeds are given in bits per second, so 3, the code written for 921600, is refused as a speed.
// The row with parity on expects 0xFFFFEA00, the speed code alone. Where several arguments are
// bad, the return value names the check that failed first: 38400 with three more bad values gives
// -1, not -4.
INSTANTIATE_TEST_SUITE_P(
    Table, Uart2Init,
    ::testing::Values(InitCase{"At115200", UART2_BANDRATE_115200, 8, 0, 0, 0, 0},
                      InitCase{"At230400", UART2_BANDRATE_230400, 8, 0, 0, 0, 1},
                      InitCase{"At460800WithParityOn", UART2_BANDRATE_460800, 8, 1, 0, 0, 2},
                      InitCase{"At921600", UART2_BANDRATE_921600, 8, 0, 0, 0, 3},
                      InitCase{"At57600", UART2_BANDRATE_57600, 8, 0, 0, 0, 4},
                      InitCase{"At28800", UART2_BANDRATE_28800, 8, 0, 0, 0, 5},
                      InitCase{"Speed38400IsRefused", 38400, 8, 0, 0, -1, 0},
                      InitCase{"SpeedCodeNotBitsPerSecondIsRefused", 3, 8, 0, 0, -1, 0},
                      InitCase{"SevenDataBitsAreRefused", UART2_BANDRATE_115200, 7, 0, 0, -2, 0},
                      InitCase{"Parity2IsRefused", UART2_BANDRATE_115200, 8, 2, 0, -3, 0},
                      InitCase{"ParityIsComparedUnsigned", UART2_BANDRATE_115200, 8, 0x80000000u, 0, -3, 0},
                      InitCase{"StopBitCode1IsRefused", UART2_BANDRATE_115200, 8, 0, 1, -4, 0},
                      InitCase{"SpeedIsCheckedFirst", 38400, 7, 2, 1, -1, 0},
                      InitCase{"ParityIsCheckedBeforeStopBits", UART2_BANDRATE_115200, 8, 2, 1, -3, 0}),
    [](const auto& info) { return info.param.name; });

using Uart2CallbackTest = EachIrqStyle<CoreTest>;

TEST_P(Uart2CallbackTest, RefusedSetUpLeavesUart2ReceivingInTheMainDriver) {
  Endpoint& ep = board().connect_endpoint(2);
  ASSERT_EQ(i4Uart2init(static_cast<UART2_BANDRATE_T>(38400), UART2_DATABITS_8, UART2_PARITY_OFF, UART2_STOPBIT_1),
            -1);
  ASSERT_EQ(ep.send("hello"), 5u);
  // The length rises only if the main driver's handler is still the one taking the bytes.
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(2) == 5; }));
  UINT8 got[8] = {};
  EXPECT_EQ(UART_Read(2, got, sizeof got, FALSE), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "hello");
  EXPECT_EQ(ep.available(), 0u);

  // The set-up that succeeds takes uart2 over: the bytes come back instead.
  ASSERT_EQ(i4Uart2init(UART2_BANDRATE_115200, UART2_DATABITS_8, UART2_PARITY_OFF, UART2_STOPBIT_1), 0);
  ASSERT_EQ(ep.send("abc"), 3u);
  EXPECT_EQ(ep.receive(3, kMustHappen), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // "hello" was read out above, so anything counted here would be bytes of "abc" that also reached
  // the main driver.
  EXPECT_EQ(UART_GetRcvDataLen(2), 0u);
}

// What a client's callback saw, in order.
std::mutex g_seen_mu;
std::vector<uint8_t> g_seen;
// Registered as a plain function, it has no object to write to, hence the global list. The lock is
// needed because the driver may call it while the test thread reads or clears the list.
void record_byte(BYTE b) {
  std::lock_guard lk(g_seen_mu);
  g_seen.push_back(b);
}
std::vector<uint8_t> seen() {
  std::lock_guard lk(g_seen_mu);
  return g_seen;
}
// The list outlives a test case: without clearing it, the second interrupt style run in the same
// process would compare 1000 bytes with the 500 it sent.
void forget_seen() {
  std::lock_guard lk(g_seen_mu);
  g_seen.clear();
}

// Sends 500 bytes per row and checks the one place they may end up. The order of the rows matters:
// the echo is in force only until a callback is registered, and no row puts it back, so the
// default must come first.
TEST_P(Uart2CallbackTest, ReceivedBytesGoToTheCallbackInOrder) {
  enum class Cb { Default, Client, None };
  struct Row {
    const char* name;
    Cb cb;
  };
  Endpoint& ep = board().connect_endpoint(2);
  ASSERT_EQ(i4Uart2init(UART2_BANDRATE_921600, UART2_DATABITS_8, UART2_PARITY_OFF, UART2_STOPBIT_1), 0);
  // Each row gets its own seed, so bytes left over from an earlier row do not pass for the current
  // data.
  uint32_t seed = 1;
  for (const Row& r : {Row{"default echo", Cb::Default}, Row{"client callback", Cb::Client},
                       Row{"NULL drops", Cb::None}}) {
    SCOPED_TRACE(r.name);
    if (r.cb == Cb::Client) {
      forget_seen();  // what an earlier case in this process recorded
      vUart2RegCallback(record_byte);
    }
    if (r.cb == Cb::None) vUart2RegCallback(nullptr);
    // The counters run on across the rows, so only their growth since this point says anything
    // about this row.
    const UART2_DBG_STATS_T before = uart2_stats();
    // More than the receive FIFO holds, so several bytes wait per interrupt.
    const std::vector<uint8_t> data = pattern(500, seed++);
    ASSERT_EQ(ep.send(data, kMustHappen), data.size());
    ASSERT_TRUE(eventually([&] {
      const UART2_DBG_STATS_T s = uart2_stats();
      // A byte counts either as received or as dropped, so the sum fits all three rows. With NULL
      // registered the drop counter alone must grow by 500.
      return s.u4ByteRxCnt + s.u4ByteRxDropCnt - before.u4ByteRxCnt - before.u4ByteRxDropCnt == data.size();
    }));
    // The last byte can be counted before the handler returns and before its echo has left.
    // Checked earlier, an unwanted echo could still be on the wire and available() would wrongly
    // show 0.
    ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
    ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
    const UART2_DBG_STATS_T after = uart2_stats();
    EXPECT_EQ(board().serial().rx_fifo_level(2), 0u) << "every byte is read, also one that is dropped";
    switch (r.cb) {
      case Cb::Default:
        EXPECT_EQ(ep.receive(data.size(), kMustHappen), data);
        break;
      case Cb::Client:
        EXPECT_EQ(seen(), data);
        // A registered callback replaces the echo; it does not run beside it.
        EXPECT_EQ(ep.available(), 0u);
        break;
      case Cb::None:
        EXPECT_EQ(after.u4ByteRxDropCnt - before.u4ByteRxDropCnt, data.size());
        EXPECT_EQ(ep.available(), 0u);
        break;
    }
    EXPECT_EQ(UART_GetRcvDataLen(2), 0u);
  }
  // Covers the 1500 bytes of the three rows together: none was lost in a full FIFO.
  EXPECT_EQ(board().serial().counters(2).rx_overruns, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

// An interrupt of uart2 whose receive status is clear (a transmit-empty
// interrupt) is acknowledged at the controller and reads no byte.
TEST_P(Uart2CallbackTest, InterruptWithoutReceiveStatusReadsNothing) {
  ASSERT_EQ(i4Uart2init(UART2_BANDRATE_115200, UART2_DATABITS_8, UART2_PARITY_OFF, UART2_STOPBIT_1), 0);
  // With the status cleared by hand, the interrupt raised below gives the handler no reason to
  // touch the data register.
  poke(kP2IntSta, 0);
  // The wait belongs inside the traced call, so that the accesses the handler makes are recorded
  // before the trace ends.
  const std::vector<Access> seen_accesses = traced([&] {
    os().raise_irq(65);
    ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  });
  // Only a read of the data register fails the check, since it would take a byte that was never
  // announced; a write to the same address is let through.
  for (const Access& a : seen_accesses) {
    EXPECT_FALSE(a.addr == kP2Data && !a.write) << a;
  }
  EXPECT_FALSE(os().irq_pending(65));
  EXPECT_EQ(uart2_stats().u4ByteRxCnt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Styles, Uart2CallbackTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
