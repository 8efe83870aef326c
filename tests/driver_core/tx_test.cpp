// The transmit side against the model: the rules of a pass of the transmit
// thread, the kick's "exactly 15" rule, and UART_WriteByte.
#include <algorithm>

#include "core_fixture.h"

namespace drvuart::test {
namespace {

class TxTest : public CoreTest {
 protected:
  // Bytes the driver wrote to a port's data register during fn.
  std::vector<uint8_t> data_writes(int port, const std::function<void()>& fn) {
    std::vector<uint8_t> out;
    for (const Access& a : traced(fn)) {
      if (a.write && a.addr == reg(port, kOffData)) {
        out.push_back(static_cast<uint8_t>(a.value));
      }
    }
    return out;
  }
  // One pass of the thread, woken by hand. Port 2 is kept idle with free
  // room, so that its counter shows when the pass (port 1 first) is done.
  void one_pass() {
    const uint32_t passes = stats(2, true).u4IntCnt;
    ASSERT_EQ(x_ev_group_set_event(handles().hUartTxEvent, UART_EV_TX, X_EV_OP_OR), OSR_OK);
    ASSERT_TRUE(eventually([&] { return stats(2, true).u4IntCnt == passes + 1; }));
    wait_pass_done();
  }
};

struct PassCase {
  const char* name;
  unsigned primed;     // characters in port 1's transmitter before: free count 15, 14 or 0
  uint32_t queued;     // bytes in port 1's transmit ring
  bool client;         // a client registered on port 1
  uint32_t sent;       // bytes the pass writes to the hardware
  bool counted;        // u4IntCnt + 1
  bool woke_writers;   // _ahTxNotifySema[1] unlocked
  bool notified;       // RS_232_COND_XMT_EMPTY to the client
};
std::ostream& operator<<(std::ostream& os, const PassCase& c) { return os << c.name; }

class TxPassTest : public TxTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(TxPassTest, FollowsTheRules) {
  const PassCase& c = GetParam();
  freeze_tx(c.primed, 0);
  ASSERT_EQ((peek(reg(1, kOffFifoCnt)) >> 8) & 0x1f, c.primed <= 1 ? 15u : 16u - c.primed);
  // A transmit-empty status is pending; the pass acknowledges it when it runs.
  poke(reg(1, kOffIntSta), 0x08);
  const std::vector<uint8_t> data = pattern(c.queued, 4);
  ring_put(1, true, data);
  int tag = 0;
  if (c.client) {
    const DRV_CB_REG_INFO_T info{&Notices::client1, &tag};
    UART_SetNotifyFuc(1, &info);
  }
  const HANDLE_T notify = handles().ahTxNotifySema[1];
  (void)x_sema_lock(notify, X_SEMA_OPTION_NOWAIT);  // created unlocked: start from locked
  const uint32_t passes = stats(1, true).u4IntCnt;

  const std::vector<uint8_t> sent = data_writes(1, [&] { one_pass(); });

  EXPECT_EQ(sent, std::vector<uint8_t>(data.begin(), data.begin() + c.sent)) << "oldest first";
  const UART_DBG_RING_STATS_T st = stats(1, true);
  EXPECT_EQ(st.u4Occupancy, c.queued - c.sent);
  EXPECT_EQ(st.u4IntCnt, passes + (c.counted ? 1 : 0));
  EXPECT_EQ(st.u4TotalRWCnt, 0u) << "moving bytes to the hardware is not client traffic";
  EXPECT_EQ(peek(reg(1, kOffIntSta)) & 0x08, c.counted ? 0u : 0x08u) << "acknowledged only by a pass that ran";
  EXPECT_EQ(x_sema_lock(notify, X_SEMA_OPTION_NOWAIT), c.woke_writers ? OSR_OK : OSR_WOULD_BLOCK);
  ASSERT_TRUE(board().agent().wait_idle(static_cast<int>(kMustHappen.count())));
  const std::vector<Notice> notes = Notices::all();
  if (c.notified) {
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].fn, 1);
    EXPECT_EQ(notes[0].tag, &tag);
    EXPECT_EQ(notes[0].cond, static_cast<uint32_t>(RS_232_COND_XMT_EMPTY));
    EXPECT_EQ(notes[0].data, 0u);
  } else {
    EXPECT_TRUE(notes.empty());
  }
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TxPassTest,
    ::testing::Values(
        // A full transmitter: the port is done for this pass, nothing at all.
        PassCase{"no_room", 16, 5, false, 0, false, false, false},
        PassCase{"no_room_client", 16, 0, true, 0, false, false, false},
        // Room, nothing queued: counted, writers woken or the client told.
        PassCase{"empty_ring", 0, 0, false, 0, true, true, false},
        PassCase{"empty_ring_client", 0, 0, true, 0, true, true, true},
        // Room for 15, 40 queued: a burst of 15.
        PassCase{"burst_of_free_count", 1, 40, false, 15, true, true, false},
        // Part of the ring sent: a client hears nothing yet, writers re-check.
        PassCase{"partial", 2, 20, false, 14, true, true, false},
        PassCase{"partial_client", 2, 20, true, 14, true, true, false},
        // The rest fits: the ring runs empty and the client hears of it.
        PassCase{"drains_ring_client", 2, 10, true, 10, true, true, true}),
    [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

struct KickCase {
  const char* name;
  unsigned primed;  // free count 15 (0 or 1 primed), 14 (2), 0 (16)
  uint32_t queued_before;
  uint32_t written;
  bool kicked;
};
std::ostream& operator<<(std::ostream& os, const KickCase& c) { return os << c.name; }

class TxKickTest : public TxTest, public ::testing::WithParamInterface<KickCase> {};

TEST_P(TxKickTest, WritesTheFirstByteOnlyToAnEmptyHardwareFifo) {
  const KickCase& c = GetParam();
  freeze_tx(c.primed, 0);
  const std::vector<uint8_t> old = pattern(c.queued_before, 1);
  ring_put(1, true, old);
  const std::vector<uint8_t> data = pattern(c.written, 2);
  const uint32_t passes = stats(1, true).u4IntCnt;
  const std::vector<uint8_t> sent = data_writes(1, [&] {
    EXPECT_EQ(UART_Write(1, data.data(), static_cast<UINT32>(data.size()), FALSE), data.size());
  });
  std::vector<uint8_t> expect;
  if (c.kicked) {
    expect.push_back(c.queued_before != 0 ? old[0] : data[0]);
  }
  EXPECT_EQ(sent, expect);
  EXPECT_EQ(stats(1, true).u4Occupancy, c.queued_before + c.written - (c.kicked ? 1 : 0));
  EXPECT_EQ(stats(1, true).u4IntCnt, passes) << "the kick counts nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, TxKickTest,
                         ::testing::Values(KickCase{"free_15", 0, 0, 3, true},
                                           KickCase{"free_15_oldest_byte_first", 0, 4, 3, true},
                                           KickCase{"free_15_with_a_busy_shifter", 1, 0, 3, true},
                                           KickCase{"free_14", 2, 0, 3, false},
                                           KickCase{"free_0", 16, 0, 3, false}),
                         [](const ::testing::TestParamInfo<KickCase>& i) { return std::string(i.param.name); });

TEST_F(TxTest, WriteByteQueuesKicksAndDropsIntoAFullRing) {
  freeze_tx(0, 16);
  // Port 1 idle: the kick sends the byte at once.
  EXPECT_EQ(data_writes(1, [] { EXPECT_EQ(UART_WriteByte(1, 'a'), 1u); }), std::vector<uint8_t>{'a'});
  // Port 2 full: the byte waits in the ring.
  EXPECT_EQ(UART_WriteByte(2, 'b'), 1u);
  EXPECT_EQ(stats(2, true).u4Occupancy, 1u);
  EXPECT_EQ(ring_take(2, true, 1), std::vector<uint8_t>{'b'});
  // A full ring: the byte is dropped and counted, the ring is left as it was.
  ring_set(2, true, 100, 99);
  const UART_DBG_RING_STATS_T before = stats(2, true);
  EXPECT_EQ(UART_WriteByte(2, 'c'), 1u);
  const UART_DBG_RING_STATS_T after = stats(2, true);
  EXPECT_EQ(after.u4Wp, before.u4Wp);
  EXPECT_EQ(after.u4Rp, before.u4Rp);
  EXPECT_EQ(after.u4DiscardCnt, before.u4DiscardCnt + 1);
  EXPECT_EQ(after.u4TotalRWCnt, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(TxTest, WriteByteRefusesABadPort) {
  const auto accesses = traced([] { EXPECT_EQ(UART_WriteByte(3, 'x'), 0u); });
  EXPECT_TRUE(accesses.empty());
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"0"});
}

// The transmit ring's read position has two movers, the pass and the kick;
// bytes queued while passes run leave in order, none twice, none lost, also
// when each transmit-empty raise comes only once.
using TxStyledTest = EachIrqStyle<TxTest>;

TEST_P(TxStyledTest, KickAndPassesTogetherKeepTheOrder) {
  Endpoint& ep = board().connect_endpoint(1);
  std::vector<uint8_t> all;
  for (int i = 0; i < 400; ++i) {
    const std::vector<uint8_t> part = pattern(1 + static_cast<size_t>(i % 37), static_cast<uint32_t>(i));
    ASSERT_EQ(UART_Write(1, part.data(), static_cast<UINT32>(part.size()), TRUE), part.size());
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(ep.receive(all.size(), kMustHappen), all);
  EXPECT_EQ(stats(1, true).u4DiscardCnt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Styles, TxStyledTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
