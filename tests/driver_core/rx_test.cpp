// The receive interrupt: bytes from the wires into the receive rings, the
// accounting of what a full ring drops, the host file completion test and the
// receive-data event that wakes blocked readers or tells a client.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

// The receive paths under both interrupt styles: per burst, what arrives
// while the handler drains is its own to take.
using RxTest = EachIrqStyle<CoreTest>;

TEST_P(RxTest, BytesFromTheWireLandInOrderOnBothPorts) {
  for (int port : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "port " << port);
    Endpoint& ep = board().connect_endpoint(port);
    const std::vector<uint8_t> data = pattern(3000, static_cast<uint32_t>(port));
    ASSERT_EQ(ep.send(data, kMustHappen), data.size());
    ASSERT_TRUE(eventually([&] { return UART_GetRcvDataLen(static_cast<UINT8>(port)) == data.size(); }));
    const UART_DBG_RING_STATS_T st = stats(port, false);
    EXPECT_EQ(st.u4IntCnt, data.size());
    EXPECT_EQ(st.u4DiscardCnt, 0u);
    EXPECT_EQ(st.u4Overflow, 0u);
    std::vector<uint8_t> got(data.size());
    EXPECT_EQ(UART_Read(static_cast<UINT8>(port), got.data(), static_cast<UINT32>(got.size()), FALSE), data.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(stats(port, false).u4TotalRWCnt, data.size());
  }
  EXPECT_TRUE(assert_texts().empty());
}

TEST_P(RxTest, TransmitEmptyInterruptWakesTheThreadAndLeavesTheReceiveRingAlone) {
  board().connect_endpoint(1);
  const UART_DBG_RING_STATS_T rx_before = stats(1, false);
  ASSERT_EQ(UART_Write(1, reinterpret_cast<const UINT8*>("z"), 1, FALSE), 1u);
  // The kick sent the byte; the transmit-empty interrupt brings a pass.
  ASSERT_TRUE(eventually([] { return stats(1, true).u4IntCnt >= 1; }));
  const UART_DBG_RING_STATS_T rx_after = stats(1, false);
  EXPECT_EQ(rx_after.u4IntCnt, rx_before.u4IntCnt);
  EXPECT_EQ(rx_after.u4Wp, rx_before.u4Wp);
  EXPECT_EQ(rx_after.u4Rp, rx_before.u4Rp);
}

TEST_P(RxTest, BurstIntoAFullRingDropsTheNewBytesOnly) {
  Endpoint& ep = board().connect_endpoint(2);
  const std::vector<uint8_t> held = pattern(SW_FIFO_SIZE, 5);
  {
    CRIT_STATE_T s = x_crit_start();
    std::memcpy(ring(2, false).aData, held.data(), SW_FIFO_SIZE);
    ring(2, false).u4Rp = 10;
    ring(2, false).u4Wp = 9;
    x_crit_end(s);
  }
  ASSERT_EQ(ep.send("12345"), 5u);
  ASSERT_TRUE(eventually([] { return stats(2, false).u4IntCnt == 5; }));
  const UART_DBG_RING_STATS_T st = stats(2, false);
  EXPECT_EQ(st.u4Rp, 10u);
  EXPECT_EQ(st.u4Wp, 9u);
  EXPECT_EQ(st.u4DiscardCnt, 5u);
  EXPECT_EQ(st.u4Overflow, 1u);
  // Every held byte is intact; only the spare slot at the write position saw
  // the dropped bytes.
  for (uint32_t i = 0; i < SW_FIFO_SIZE; ++i) {
    if (i != 9) {
      ASSERT_EQ(ring(2, false).aData[i], held[i]) << "index " << i;
    }
  }
  EXPECT_EQ(ring(2, false).aData[9], '5');
}

// A reader that does not read while a paced line delivers more than the ring
// holds: what was dropped is counted, and what was kept is the data that
// arrived, in order.
TEST_P(RxTest, StalledReaderOnAPacedLineCountsWhatWasDropped) {
  boot(styled(GetParam(), {.clock = sim::ClockMode::Paced}));
  UART_HwSetBaudRate(1, DRVUART_SLOW_BUILD ? RS_232_SPEED_230400 : RS_232_SPEED_921600);
  Endpoint& ep = board().connect_endpoint(1);
  const std::vector<uint8_t> data = pattern(200000, 11);
  // Everything sent so far has arrived, or was lost in the hardware. Looked
  // at now and then only: the model's lock is the handler's too.
  auto all_arrived = [&](size_t sent) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120000);
    while (std::chrono::steady_clock::now() < until) {
      const sim::PortCounters hw = board().serial().counters(1);
      if (hw.rx_chars + hw.rx_overruns == sent && board().serial().rx_fifo_level(1) == 0 &&
          os().wait_irq_idle(kMustHappen)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // More than the ring holds; should a loaded machine make the hardware drop
  // some of it, more again until the ring is full.
  size_t sent = 0;
  for (size_t part = 65535 + 1000; part != 0 && sent + part <= data.size();) {
    ASSERT_EQ(ep.send(std::span(data).subspan(sent, part), std::chrono::milliseconds(120000)), part);
    sent += part;
    ASSERT_TRUE(all_arrived(sent));
    const uint32_t held = stats(1, false).u4Occupancy;
    part = held < 65535 ? 65535 - held + 100 : 0;
  }
  const sim::PortCounters hw = board().serial().counters(1);
  const UART_DBG_RING_STATS_T st = stats(1, false);
  ASSERT_EQ(st.u4Occupancy, 65535u);
  EXPECT_EQ(st.u4IntCnt, hw.rx_chars) << "every byte taken from the hardware is counted";
  EXPECT_EQ(st.u4DiscardCnt, hw.rx_chars - 65535) << "the ring dropped what it could not hold";
  EXPECT_EQ(st.u4DiscardCnt + hw.rx_overruns, sent - 65535);
  EXPECT_EQ(st.u4Overflow, 1u);
  std::vector<uint8_t> got(65535);
  ASSERT_EQ(UART_Read(1, got.data(), 65535, FALSE), 65535u);
  if (hw.rx_overruns == 0) {
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the unread data is intact";
  } else {
    // Bytes the hardware lost are missing; the kept ones are in the order
    // they were sent.
    auto it = data.begin();
    for (uint8_t b : got) {
      it = std::find(it, data.end(), b);
      ASSERT_NE(it, data.end());
      ++it;
    }
  }
}

// ---- the host file completion test ----

struct CompletionCase {
  const char* name;
  int port;               // where the bytes arrive
  uint32_t read_bytes;    // _fileOp.u4ReadBytes
  uint32_t already_held;  // bytes in the uart2 ring before
  std::vector<std::pair<uint32_t, bool>> steps;  // bytes sent, unlocked afterwards?
};
std::ostream& operator<<(std::ostream& os, const CompletionCase& c) { return os << c.name; }

class CompletionTest : public CoreTest, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionTest, UnlocksExactlyWhenTheUart2RingHoldsTheResponse) {
  const CompletionCase& c = GetParam();
  Endpoint& ep = board().connect_endpoint(c.port);
  if (c.already_held != 0) {
    ring_put(2, false, pattern(c.already_held, 3));
  }
  {
    CRIT_STATE_T s = x_crit_start();
    UART_DbgFileOp()->u4ReadBytes = c.read_bytes;
    x_crit_end(s);
  }
  const HANDLE_T sema = handles().hFileOpSema;
  const UINT8 port = static_cast<UINT8>(c.port);
  uint32_t sent = 0;
  for (const auto& [n, unlocked] : c.steps) {
    SCOPED_TRACE(testing::Message() << "after " << sent + n << " bytes");
    ASSERT_EQ(ep.send(pattern(n, sent), kMustHappen), n);
    sent += n;
    // Once the ring shows the bytes, the handler that stored them is done.
    const uint32_t held = (c.port == 2 ? c.already_held : 0) + sent;
    ASSERT_TRUE(eventually([&] { return UART_GetRcvDataLen(port) == held; }));
    EXPECT_EQ(x_sema_lock(sema, X_SEMA_OPTION_NOWAIT), unlocked ? OSR_OK : OSR_WOULD_BLOCK);
  }
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompletionTest,
    ::testing::Values(CompletionCase{"response_of_23", 2, 23, 0, {{22, false}, {1, true}, {1, false}}},
                      CompletionCase{"nothing_expected", 2, 0, 0, {{5, false}, {30, false}}},
                      CompletionCase{"counts_the_ring_not_the_burst", 2, 5, 3, {{2, true}}},
                      CompletionCase{"uart1_traffic_does_not_complete", 1, 5, 0, {{5, false}, {3, false}}}),
    [](const ::testing::TestParamInfo<CompletionCase>& i) { return std::string(i.param.name); });

// ---- the receive-data event ----

TEST_P(RxTest, BlockedReaderWakesWhenTheLastByteArrives) {
  Endpoint& ep = board().connect_endpoint(1);
  const std::vector<uint8_t> data = pattern(50, 8);
  std::vector<uint8_t> got(50);
  Background<UINT32> reader([&] { return UART_Read(1, got.data(), 50, TRUE); });
  ASSERT_EQ(ep.send(std::span(data).first(30), kMustHappen), 30u);
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 30; }));
  EXPECT_FALSE(reader.done_within(std::chrono::milliseconds(0))) << "30 of 50";
  ASSERT_EQ(ep.send(std::span(data).subspan(30), kMustHappen), 20u);
  ASSERT_TRUE(reader.done_within(kMustHappen));
  EXPECT_EQ(reader.get(), 50u);
  EXPECT_EQ(got, data);
}

TEST_P(RxTest, ClientHearsOfReceivedDataInsteadOfTheSemaphore) {
  Endpoint& ep = board().connect_endpoint(2);
  int tag = 0;
  const DRV_CB_REG_INFO_T reg_info{&Notices::client1, &tag};
  UART_SetNotifyFuc(2, &reg_info);
  ASSERT_EQ(ep.send("0123456789"), 10u);
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(2) == 10; }));
  ASSERT_TRUE(board().agent().wait_idle(static_cast<int>(kMustHappen.count())));
  // Each interrupt also brings a pass, whose empty ring the client hears of
  // as RS_232_COND_XMT_EMPTY; the receive reports are the others.
  std::vector<Notice> notes;
  for (const Notice& n : Notices::all()) {
    EXPECT_EQ(n.fn, 1);
    EXPECT_EQ(n.tag, &tag);
    if (n.cond != static_cast<uint32_t>(RS_232_COND_XMT_EMPTY)) {
      notes.push_back(n);
    }
  }
  ASSERT_FALSE(notes.empty());
  uint32_t last = 0;
  for (const Notice& n : notes) {
    EXPECT_EQ(n.cond, static_cast<uint32_t>(RS_232_COND_REC_BUFFER));
    EXPECT_GT(n.data, last) << "each report gives the bytes now waiting";
    last = n.data;
  }
  EXPECT_EQ(last, 10u);
  EXPECT_EQ(x_sema_lock(handles().ahRxNotifySema[2], X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);
}

INSTANTIATE_TEST_SUITE_P(Styles, RxTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
