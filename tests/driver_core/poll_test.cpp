// Polled character I/O on the three ports (register sequences, time-outs,
// the port-0 interrupt-enable dance) and buffer control: purges, the polled
// drain of port 0's transmit ring and the receive-buffer flush.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>

#include "core_fixture.h"

namespace drvuart::test {
namespace {

class PollTest : public CoreTest {
 protected:
  // Port 1 and 2 characters stay in the hardware for the polled receive.
  void receive_interrupts_off() {
    // With both enables at 0 the handler no longer moves characters into the rings. The wait
    // afterwards lets a handler that is already running finish, as it could still take one.
    bus().write32(reg(1, kOffIntEn), 0);
    bus().write32(reg(2, kOffIntEn), 0);
    ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  }
};

// A bad port gives 0, not the -1 of a time-out. For a send, 0 is also the result of success, so
// the return value does not reveal a bad port.
TEST_F(PollTest, BadPortsReturnZeroAndTouchNothing) {
  const auto accesses = traced([] {
    EXPECT_EQ(SerPollSendChar(3, 65, 10), 0);
    EXPECT_EQ(SerPollReceiveChar(5, 10), 0);
  });
  EXPECT_TRUE(accesses.empty());
}

TEST_F(PollTest, Port0ReceiveTimesOutWithTheInterruptGivenBack) {
  // Starting with bit 7 clear shows that the receive sets it at the end even if it was not set on
  // entry.
  poke(kP0IntEn, 0x00);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Access> acc = traced([] { EXPECT_EQ(SerPollReceiveChar(0, 30), -1); });
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30)) << "never shorter than asked";
  EXPECT_EQ(peek(kP0IntEn), 0x80u);
  ASSERT_GE(acc.size(), 4u);
  EXPECT_EQ(acc[0], (Access{kP0IntEn, 0x00, 4, false}));
  EXPECT_EQ(acc[1], (Access{kP0IntEn, 0x00, 4, true})) << "bit 7 cleared before the wait";
  EXPECT_EQ(acc.back(), (Access{kP0IntEn, 0x80, 4, true}));
  // The first two accesses clear the enable bit and the last two, a read and a write, set it
  // again. The bounds skip both pairs and leave just the wait.
  for (size_t i = 2; i + 2 < acc.size(); ++i) {
    EXPECT_EQ(acc[i].addr, kP0Status) << "the wait only polls the status";
  }
}

TEST_F(PollTest, Port0ReceiveTakesAWaitingCharacter) {
  Endpoint& ep = board().connect_endpoint(0);
  poke(kP0IntEn, 0x81);
  ASSERT_EQ(ep.send("Q"), 1u);
  // The character must be in the FIFO before the trace starts, or the number of status reads would
  // depend on timing.
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(0) == 1; }));
  const std::vector<Access> acc = traced([] { EXPECT_EQ(SerPollReceiveChar(0, 100), 'Q'); });
  // The whole sequence: 0x81 loses bit 7 and becomes 0x01, one look at the status, one data read,
  // then 0x01 gets bit 7 back. Bit 0 is carried through both changes.
  const std::vector<Access> expect = {{kP0IntEn, 0x81, 4, false}, {kP0IntEn, 0x01, 4, true},
                                      {kP0Status, 0x43, 4, false}, {kP0Data, 'Q', 4, false},
                                      {kP0IntEn, 0x01, 4, false},  {kP0IntEn, 0x81, 4, true}};
  EXPECT_EQ(acc, expect);
}

TEST_F(PollTest, Port0ReceiveKeepsBits8To15OfAWord) {
  Endpoint& ep = board().connect_endpoint(0);
  bus().write32(kP0Status, 2);  // word mode: UART_DATA moves 32-bit words
  ASSERT_EQ(ep.send("ABCD"), 4u);
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(0) == 4; }));
  // The word holds 'A' (0x41) in its lowest byte and 'B' (0x42) in the next. The result keeps
  // these 16 bits and drops 'C' and 'D', though a single read took all four.
  EXPECT_EQ(SerPollReceiveChar(0, 100), 0x4241);
}

struct TimeoutZeroCase {
  int port;
  uint32_t polled;  // the one register the wait looks at
};

// A time-out of 0 still looks at the hardware once before it returns -1, so it works as a plain
// test for a waiting character.
TEST_F(PollTest, TimeOutZeroLooksOnce) {
  receive_interrupts_off();
  for (const TimeoutZeroCase& c : {TimeoutZeroCase{0, kP0Status}, TimeoutZeroCase{1, reg(1, kOffFifoCnt)},
                                   TimeoutZeroCase{2, reg(2, kOffFifoCnt)}}) {
    SCOPED_TRACE(testing::Message() << "port " << c.port);
    const auto acc = traced([&] { EXPECT_EQ(SerPollReceiveChar(static_cast<UINT8>(c.port), 0), -1); });
    EXPECT_EQ(std::count_if(acc.begin(), acc.end(), [&](const Access& a) { return a.addr == c.polled; }), 1);
    // Port 0 also switches its interrupt enable off and on around the look, so its total is
    // higher.
    if (c.port != 0) {
      EXPECT_EQ(acc.size(), 1u) << "nothing but the one look";
    }
  }
}

TEST_F(PollTest, Port1AcknowledgesBeforeTheReadAndPort2DoesNot) {
  receive_interrupts_off();
  Endpoint& ep1 = board().connect_endpoint(1);
  ASSERT_EQ(ep1.send("x"), 1u);
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(1) == 1; }));
  // Two bits are set so that the trace shows whether the receive acknowledges just its own or
  // everything it found.
  poke(reg(1, kOffIntSta), 0x0a);  // receive and transmit-empty pending
  const auto acc1 = traced([] { EXPECT_EQ(SerPollReceiveChar(1, 100), 'x'); });
  // The status is read and written back before the data register is read. The value written is the
  // one read, 0x0a, and so clears both bits.
  const std::vector<Access> expect1 = {{reg(1, kOffFifoCnt), 0x0f01, 4, false},
                                       {reg(1, kOffIntSta), 0x0a, 4, false},
                                       {reg(1, kOffIntSta), 0x0a, 4, true},
                                       {reg(1, kOffData), 'x', 4, false}};
  EXPECT_EQ(acc1, expect1);
  EXPECT_EQ(peek(reg(1, kOffIntSta)), 0u) << "the pending transmit-empty went with it";

  Endpoint& ep2 = board().connect_endpoint(2);
  ASSERT_EQ(ep2.send("y"), 1u);
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(2) == 1; }));
  const auto acc2 = traced([] { EXPECT_EQ(SerPollReceiveChar(2, 100), 'y'); });
  // Only the look and the data read: port 2 leaves its interrupt status alone.
  const std::vector<Access> expect2 = {{reg(2, kOffFifoCnt), 0x0f01, 4, false}, {reg(2, kOffData), 'y', 4, false}};
  EXPECT_EQ(acc2, expect2);
}

TEST_F(PollTest, SendWaitsForRoomAndWritesAWord) {
  receive_interrupts_off();  // the handler would show in the trace
  Endpoint& ep0 = board().connect_endpoint(0);
  Endpoint& ep1 = board().connect_endpoint(1);
  poke(kP0IntEn, 0x80);
  // The send returns 0 when the character was written. With room available it takes one look and
  // one write, so the 0 passed as time-out does not matter.
  const auto acc0 = traced([] { EXPECT_EQ(SerPollSendChar(0, 'A', 0), 0); });
  EXPECT_EQ(acc0, (std::vector<Access>{{kP0Status, 0x42, 4, false}, {kP0Data, 'A', 4, true}}))
      << "port 0's interrupt enable is left alone";
  const auto acc1 = traced([] { EXPECT_EQ(SerPollSendChar(1, 'B', 0), 0); });
  EXPECT_EQ(acc1, (std::vector<Access>{{reg(1, kOffFifoCnt), 0x0f00, 4, false}, {reg(1, kOffData), 'B', 4, true}}));
  EXPECT_EQ(ep0.receive(1, kMustHappen), std::vector<uint8_t>{'A'});
  EXPECT_EQ(ep1.receive(1, kMustHappen), std::vector<uint8_t>{'B'});
}

TEST_F(PollTest, SendToAStuckTransmitterGivesUp) {
  freeze_tx(16, 0);
  // One character goes to the shifter and 16 fill the FIFO, so 17 writes leave no room.
  for (int i = 0; i < 17; ++i) {
    bus().write32(kP0Data, 0xEE);  // port 0: shifter and FIFO full
  }
  for (int port : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "port " << port);
    const auto start = std::chrono::steady_clock::now();
    const auto acc = traced([&] { EXPECT_EQ(SerPollSendChar(static_cast<UINT8>(port), 'A', 0), -1); });
    // The call passes 0 as time-out, yet the send waits about UART_POLL_TX_WAIT_MS: its argument
    // does not shorten the wait. One millisecond is allowed for rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UART_POLL_TX_WAIT_MS - 1));
    // After giving up, the character must not have been written to the full transmitter.
    EXPECT_TRUE(std::none_of(acc.begin(), acc.end(), [](const Access& a) { return a.write; }));
  }
}

// ---- purges ----

struct PurgeCase {
  int port;
  bool tx;
  uint32_t int_en;
};
// The parameterised suite below also builds its test names from this text, so it has to stay
// within letters, digits and underscores.
std::ostream& operator<<(std::ostream& os, const PurgeCase& c) {
  return os << "port" << c.port << (c.tx ? "_tx" : "_rx");
}

class PurgeTest : public PollTest, public ::testing::WithParamInterface<PurgeCase> {};

// A purge clears positions and counters but keeps the semaphore handle and the stored bytes, and
// it must not disturb the port's other ring.
TEST_P(PurgeTest, EmptiesTheRingAndGivesTheInterruptEnableBack) {
  const PurgeCase& c = GetParam();
  make_inert();
  const std::vector<uint8_t> storage = pattern(SW_FIFO_SIZE, 2);
  {
    // The ring is filled in within a critical section, so nothing else can see a half-written
    // state.
    CRIT_STATE_T s = x_crit_start();
    SWFIFO_T& r = ring(c.port, c.tx);
    std::memcpy(r.aData, storage.data(), SW_FIFO_SIZE);
    // The read position is ahead of the write position, so the purge starts from a ring that has
    // wrapped. The counters are all non-zero so that each reset can be seen.
    r.u4Rp = 100;
    r.u4Wp = 30;
    r.u4DiscardCnt = 5;
    r.u4IntCnt = 6;
    r.u4Overflow = 1;
    r.u4TotalRWCnt = 7;
    x_crit_end(s);
  }
  ring_set(c.port, !c.tx, 2, 5);
  // Waiting threads depend on this handle, so a purge that cleared the whole structure would break
  // the ring.
  const HANDLE_T sema = ring(c.port, c.tx).h_sema_hdl;
  const uint32_t int_en = reg(c.port, kOffIntEn);
  poke(int_en, c.int_en);
  const auto acc = traced([&] {
    if (c.tx) {
      UART_PurgeTxClean(static_cast<UINT8>(c.port));
    } else {
      UART_PurgeRxClean(static_cast<UINT8>(c.port));
    }
  });
  // Restoring the enables may let the handler run; it never touches them.
  std::vector<Access> mine;
  std::copy_if(acc.begin(), acc.end(), std::back_inserter(mine), [&](const Access& a) { return a.addr == int_en; });
  // Read, zero, write back: the ring is reset while the port's interrupts are off, and the value
  // found is restored.
  EXPECT_EQ(mine, (std::vector<Access>{{int_en, c.int_en, 4, false}, {int_en, 0, 4, true}, {int_en, c.int_en, 4, true}}));
  const SWFIFO_T& r = ring(c.port, c.tx);
  EXPECT_EQ(r.u4Rp, 0u);
  EXPECT_EQ(r.u4Wp, 0u);
  EXPECT_EQ(r.u4DiscardCnt, 0u);
  EXPECT_EQ(r.u4IntCnt, 0u);
  EXPECT_EQ(r.u4Overflow, 0u);
  EXPECT_EQ(r.u4TotalRWCnt, 0u);
  EXPECT_EQ(r.h_sema_hdl, sema);
  EXPECT_EQ(std::memcmp(r.aData, storage.data(), SW_FIFO_SIZE), 0) << "the storage is left as it is";
  // The other ring of the port is untouched.
  EXPECT_EQ(stats(c.port, !c.tx).u4Rp, 2u);
  EXPECT_EQ(stats(c.port, !c.tx).u4Wp, 5u);
}

// The enable values differ between cases, so restoring a fixed value instead of the one found
// would fail.
INSTANTIATE_TEST_SUITE_P(Table, PurgeTest,
                         ::testing::Values(PurgeCase{0, false, 0x80}, PurgeCase{0, true, 0x81},
                                           PurgeCase{1, false, 0x0a}, PurgeCase{1, true, 0x02},
                                           PurgeCase{2, false, 0x0a}, PurgeCase{2, true, 0x0a}),
                         [](const ::testing::TestParamInfo<PurgeCase>& i) {
                           std::ostringstream s;
                           s << i.param;
                           return s.str();
                         });

// A bad port is ignored silently here, while UART_FlushBuffer raises an assertion for it.
TEST_F(PollTest, PurgeOfABadPortDoesNothing) {
  const auto acc = traced([] {
    UART_PurgeTxClean(3);
    UART_PurgeRxClean(3);
  });
  EXPECT_TRUE(acc.empty());
  EXPECT_TRUE(assert_texts().empty());
}

// ---- the polled drain of port 0's transmit ring ----

TEST_F(PollTest, Port0DrainSendsWhatIsQueued) {
  Endpoint& ep = board().connect_endpoint(0);
  const std::vector<uint8_t> data = pattern(10, 3);
  // An empty ring offers 65535 bytes, so ten bytes put in at 65530 run past the end of the storage
  // and the drain has to wrap.
  ring_set(0, true, 65530, 65530);
  ring_put(0, true, data);
  poke(kP0IntEn, 0x05);
  // Taken after the bytes were queued, so its write position is where the read position has to
  // end.
  const UART_DBG_RING_STATS_T before = stats(0, true);
  const auto acc = traced([] { UART_FlushTxSwFifo(0); });
  EXPECT_EQ(std::count_if(acc.begin(), acc.end(), [](const Access& a) { return a.write && a.addr == kP0Data; }), 10);
  // The first access is a write of 0 with no read before it. The 0x05 found there is therefore
  // lost, and 0x80 is what remains.
  EXPECT_EQ(acc.front(), (Access{kP0IntEn, 0, 4, true}));
  EXPECT_EQ(acc.back(), (Access{kP0IntEn, 0x80, 4, true}));
  EXPECT_EQ(peek(kP0IntEn), 0x80u) << "a fixed value, not the one found";
  const UART_DBG_RING_STATS_T after = stats(0, true);
  EXPECT_EQ(after.u4Rp, before.u4Wp);
  EXPECT_EQ(after.u4Wp, before.u4Wp);
  // The drain moves the read position but does not count its bytes in the total.
  EXPECT_EQ(after.u4TotalRWCnt, before.u4TotalRWCnt);
  EXPECT_EQ(ep.receive(10, kMustHappen), data);
}

TEST_F(PollTest, Port0DrainOfAStuckTransmitterKeepsTheRest) {
  board().freeze_wires(true);
  // The wires are held, so these 17 characters fill the shifter and the FIFO and the drain finds
  // no room for its first byte.
  for (int i = 0; i < 17; ++i) {
    bus().write32(kP0Data, 0xEE);
  }
  ring_put(0, true, pattern(3, 1));
  const uint32_t rp = stats(0, true).u4Rp;
  UART_FlushTxSwFifo(0);
  // The read position moves only for bytes that were sent, so a drain that gives up loses nothing.
  // The interrupt enable is set on this path too.
  EXPECT_EQ(stats(0, true).u4Rp, rp);
  EXPECT_EQ(stats(0, true).u4Occupancy, 3u);
  EXPECT_EQ(peek(kP0IntEn), 0x80u);
}

TEST_F(PollTest, Port0PurgeDuringADrainLeavesAnEmptyRing) {
  board().connect_endpoint(0);
  board().freeze_wires(true);
  // 40 bytes are more than the 17 the held transmitter can take, so the drain is sure to get stuck
  // partway.
  ring_put(0, true, pattern(40, 5));
  Background<bool> drain([] {
    UART_FlushTxSwFifo(0);
    return true;
  });
  // The drain now waits for room in the held transmitter.
  ASSERT_TRUE(eventually([&] { return (peek(kP0Status) & 0x02u) == 0u; }));
  // The purge resets the positions under a drain that is still waiting. When the wires are
  // released, the drain must not move the read position past the write position, or the ring would
  // look almost full.
  UART_PurgeTxClean(0);
  board().freeze_wires(false);
  ASSERT_TRUE(drain.done_within(kMustHappen));
  const UART_DBG_RING_STATS_T after = stats(0, true);
  // Only equality is checked, since a ring is empty wherever its two positions meet.
  EXPECT_EQ(after.u4Rp, after.u4Wp);
  EXPECT_EQ(after.u4Occupancy, 0u);
  EXPECT_EQ(UART_GetTxFreeLen(0), 65535u);
}

TEST_F(PollTest, Port0DrainRefusesOtherPortsAndAStoppedDriver) {
  // Bytes are queued first, so a drain that did not refuse would have something to send.
  ring_put(1, true, pattern(3, 1));
  auto acc = traced([] { UART_FlushTxSwFifo(1); });
  EXPECT_TRUE(acc.empty());
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"u1Port == UART_PORT_0"});

  // The new boot leaves the driver stopped. The drain then returns without an assertion or a
  // register access, and the three bytes stay queued.
  boot({}, false);
  ring_put(0, true, pattern(3, 1));
  acc = traced([] { UART_FlushTxSwFifo(0); });
  EXPECT_TRUE(acc.empty());
  EXPECT_EQ(stats(0, true).u4Occupancy, 3u);
}

// ---- the receive-buffer flush ----

TEST_F(PollTest, FlushBufferResetsTheReceivePositionsOnly) {
  // Unlike a purge, the flush resets just the two receive positions: the counters 9 and 4 must
  // survive, and so must the five transmit bytes between positions 3 and 8.
  for (int port : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "port " << port);
    {
      CRIT_STATE_T s = x_crit_start();
      ring(port, false).u4Rp = 7;
      ring(port, false).u4Wp = 70;
      ring(port, false).u4IntCnt = 9;
      ring(port, false).u4DiscardCnt = 4;
      x_crit_end(s);
    }
    ring_set(port, true, 3, 8);
    EXPECT_EQ(UART_FlushBuffer(static_cast<UINT8>(port)), 1);
    const UART_DBG_RING_STATS_T rx = stats(port, false);
    EXPECT_EQ(rx.u4Rp, 0u);
    EXPECT_EQ(rx.u4Wp, 0u);
    EXPECT_EQ(rx.u4IntCnt, 9u);
    EXPECT_EQ(rx.u4DiscardCnt, 4u);
    EXPECT_EQ(stats(port, true).u4Occupancy, 5u) << "the transmit ring stays as it is";
  }
  EXPECT_TRUE(assert_texts().empty()) << "the ring semaphores exist";
}

// The return value is 1 in both cases, so a caller cannot tell from it whether anything was
// flushed.
TEST_F(PollTest, FlushBufferOfABadPortOrAStoppedDriver) {
  EXPECT_EQ(UART_FlushBuffer(3), 1);
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"0"});

  // The positions are set after the driver is stopped, so the flush has something to reset and can
  // be seen to leave it.
  ASSERT_EQ(UART_Uninit(0), 1);
  clear_asserts();
  ring_set(1, false, 7, 70);
  EXPECT_EQ(UART_FlushBuffer(1), 1);
  EXPECT_EQ(stats(1, false).u4Rp, 7u) << "a stopped driver only waits for the transmitter";
  EXPECT_TRUE(assert_texts().empty());
}

}  // namespace
}  // namespace drvuart::test
