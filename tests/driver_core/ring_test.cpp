// The software FIFOs through the core's API, with the hardware inert so that
// the test alone plays the other side of each ring: a table of edge cases and
// a randomised run against a reference queue.
#include <algorithm>
#include <cstring>
#include <deque>
#include <random>

#include "core_fixture.h"

namespace drvuart::test {
namespace {

// Drives the driver's software rings through the UART calls and checks results, positions,
// counters and recorded assertions. SetUp makes the hardware inert after the base set-up and
// clears the assertion list last, so what the list holds later comes from the test itself. The
// table tests force a ring's positions, make a single call and compare the state after it. The
// random run makes a long chain of calls and compares both rings of a port with a Model after
// every step. All of them rest on one rule: equal positions mean empty, so a ring of 65536 slots
// holds at most 65535 bytes.
class RingTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    make_inert();
    clear_asserts();
  }
};

// ---- edge cases ----

struct RingCase {
  const char* name;
  bool tx;               // transmit ring (UART_Write) or receive ring (UART_Read)
  uint32_t rp, wp;       // positions before
  uint32_t request;      // bytes asked for
  uint32_t level_before; // occupancy (receive) or free space (transmit) before
  uint32_t moved;        // result
  uint32_t rp_after, wp_after;
  // discard counts the bytes a write could not place, total only those that moved. A write of
  // 65536 bytes into an empty ring gives discard 1 and total 65535; a short read discards nothing.
  uint32_t discard, total;
};

std::ostream& operator<<(std::ostream& os, const RingCase& c) { return os << c.name; }

class RingEdgeTest : public RingTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingEdgeTest, MovesCountsAndPositions) {
  const RingCase& c = GetParam();
  const int port = 1;
  const std::vector<uint8_t> storage = pattern(SW_FIFO_SIZE, 7);
  {
    // The storage is filled under the critical section, and ring_set comes afterwards, so the
    // positions of the case describe bytes that are already in place.
    CRIT_STATE_T s = x_crit_start();
    std::memcpy(ring(port, c.tx).aData, storage.data(), SW_FIFO_SIZE);
    x_crit_end(s);
  }
  ring_set(port, c.tx, c.rp, c.wp);
  if (c.tx) {
    EXPECT_EQ(UART_GetTxFreeLen(port), c.level_before);
  } else {
    EXPECT_EQ(UART_GetRcvDataLen(port), c.level_before);
  }

  const std::vector<uint8_t> data = pattern(c.request, 99);
  // One byte longer than the request, so that out[moved] below is a valid index even when the
  // whole request is served or the request is zero.
  std::vector<uint8_t> out(c.request + 1, 0);
  const uint32_t moved = c.tx ? UART_Write(port, data.data(), c.request, FALSE)
                              : UART_Read(port, out.data(), c.request, FALSE);
  EXPECT_EQ(moved, c.moved);

  const UART_DBG_RING_STATS_T st = stats(port, c.tx);
  EXPECT_EQ(st.u4Rp, c.rp_after);
  EXPECT_EQ(st.u4Wp, c.wp_after);
  EXPECT_EQ(st.u4DiscardCnt, c.discard);
  EXPECT_EQ(st.u4TotalRWCnt, c.total);
  // The bytes moved are the oldest (read) or the head of the request (write),
  // wherever the storage ends.
  for (uint32_t i = 0; i < moved; ++i) {
    // The index wraps at the storage end. In read_across_the_end rp is 65530, so bytes 0 to 5 come
    // from slots 65530 to 65535 and byte 6 from slot 65536 % 65536 = 0.
    const uint32_t idx = ((c.tx ? c.wp : c.rp) + i) % SW_FIFO_SIZE;
    if (c.tx) {
      ASSERT_EQ(ring(port, true).aData[idx], data[i]) << "byte " << i;
    } else {
      ASSERT_EQ(out[i], storage[idx]) << "byte " << i;
    }
  }
  // This bears on reads: a write case never hands out to the driver, so the buffer is still all
  // zero there.
  EXPECT_EQ(out[moved], 0) << "nothing beyond the count is written";
  EXPECT_TRUE(assert_texts().empty());
}

// Occupancy is (wp - rp) modulo 65536, and free space is 65535 minus that. For
// write_10_with_4_free, 1000 - 1005 wraps to 65531 held and 4 free, so 4 bytes move, wp becomes
// 1004 and 6 are discarded. In read_full_ring rp catches up with wp at 65535, which leaves the
// ring empty.
INSTANTIATE_TEST_SUITE_P(
    Table, RingEdgeTest,
    ::testing::Values(
        RingCase{"read_empty", false, 100, 100, 10, 0, 0, 100, 100, 0, 0},
        RingCase{"read_zero_bytes", false, 0, 5, 0, 5, 0, 0, 5, 0, 0},
        RingCase{"read_more_than_held", false, 20, 24, 10, 4, 4, 24, 24, 0, 4},
        RingCase{"read_full_ring", false, 0, 65535, 65535, 65535, 65535, 65535, 65535, 0, 65535},
        RingCase{"read_request_of_65536", false, 1, 0, 65536, 65535, 65535, 0, 0, 0, 65535},
        RingCase{"read_ends_at_storage_end", false, 65526, 0, 10, 10, 10, 0, 0, 0, 10},
        RingCase{"read_across_the_end", false, 65530, 6, 12, 12, 12, 6, 6, 0, 12},
        RingCase{"read_part_across_the_end", false, 65530, 6, 8, 12, 8, 2, 6, 0, 8},
        RingCase{"write_into_empty", true, 0, 0, 10, 65535, 10, 0, 10, 0, 10},
        RingCase{"write_into_full", true, 1, 0, 1, 0, 0, 1, 0, 1, 0},
        RingCase{"write_10_with_4_free", true, 1005, 1000, 10, 4, 4, 1005, 1004, 6, 4},
        RingCase{"write_ends_at_storage_end", true, 65526, 65526, 10, 65535, 10, 65526, 0, 0, 10},
        RingCase{"write_across_the_end", true, 65530, 65530, 12, 65535, 12, 65530, 6, 0, 12},
        RingCase{"write_of_65536", true, 0, 0, 65536, 65535, 65535, 0, 65535, 1, 65535},
        RingCase{"write_zero_bytes", true, 3, 3, 0, 65535, 0, 3, 3, 0, 0}),
    [](const ::testing::TestParamInfo<RingCase>& i) { return std::string(i.param.name); });

// ---- invalid input ----

struct BadPortCase {
  const char* name;
  // The call is wrapped so that functions with different names and bad port numbers fit one table;
  // it returns the length that must be 0.
  std::function<uint32_t()> call;
};

std::ostream& operator<<(std::ostream& os, const BadPortCase& c) { return os << c.name; }

class RingBadPortTest : public RingTest, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(RingBadPortTest, AssertsAndReturnsZeroWithoutTouchingARing) {
  // Each of the six rings gets 10 bytes of occupancy, so a bad port number that changed the level
  // of a neighbouring ring would show at the end.
  for (int port = 0; port < 3; ++port) {
    ring_set(port, false, 10, 20);
    ring_set(port, true, 30, 40);
  }
  const auto accesses = traced([&] { EXPECT_EQ(GetParam().call(), 0u); });
  // Fatal on mismatch, because the file check after it makes sense only once exactly one assertion
  // is on record.
  ASSERT_EQ(assert_texts(), std::vector<std::string>{"0"});
  EXPECT_EQ(board::last_assert().file, kDrvSource);
  EXPECT_TRUE(accesses.empty());
  for (int port = 0; port < 3; ++port) {
    EXPECT_EQ(stats(port, false).u4Occupancy, 10u);
    EXPECT_EQ(stats(port, true).u4Occupancy, 10u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RingBadPortTest,
                         ::testing::Values(BadPortCase{"rcv_len_port3", [] { return UART_GetRcvDataLen(3); }},
                                           BadPortCase{"rcv_len_port255", [] { return UART_GetRcvDataLen(255); }},
                                           BadPortCase{"tx_free_port3", [] { return UART_GetTxFreeLen(3); }}),
                         [](const ::testing::TestParamInfo<BadPortCase>& i) { return std::string(i.param.name); });

TEST_F(RingTest, BrokenPositionIsReportedAndNothingMoves) {
  // Only the read position is out of range here. The read must stop before it moves or counts
  // anything, and it must leave the bad position as found rather than wrap it.
  ring_set(1, false, 70000, 5);
  uint8_t buf[16] = {};
  EXPECT_EQ(UART_Read(1, buf, sizeof buf, FALSE), 0u);
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"_arRxSWFIFO[u1Port].u4Rp < SW_FIFO_SIZE"});
  EXPECT_EQ(stats(1, false).u4TotalRWCnt, 0u);
  EXPECT_EQ(stats(1, false).u4Rp, 70000u);

  // Without this the second comparison would still find the first assertion's text in the list.
  clear_asserts();
  // 65536 is the smallest invalid position, one past the last slot 65535. The refused 16 bytes do
  // not count as discarded, so a discard means a full ring and not a failed check.
  ring_set(2, true, 0, 65536);
  EXPECT_EQ(UART_Write(2, buf, sizeof buf, FALSE), 0u);
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"_arTxSWFIFO[u1Port].u4Wp < SW_FIFO_SIZE"});
  EXPECT_EQ(stats(2, true).u4DiscardCnt, 0u);
  EXPECT_EQ(stats(2, true).u4TotalRWCnt, 0u);
}

TEST_F(RingTest, FifoInitClearsStorageAndCountersOfAllSixRings) {
  for (int port = 0; port < 3; ++port) {
    for (bool tx : {false, true}) {
      // Every field gets a non-zero value first, so that a zero found after the set-up proves it
      // was written.
      CRIT_STATE_T s = x_crit_start();
      SWFIFO_T& r = ring(port, tx);
      std::memset(r.aData, 0x5a, SW_FIFO_SIZE);
      r.u4Rp = 3;
      r.u4Wp = 900;
      r.u4DiscardCnt = 4;
      r.u4IntCnt = 5;
      r.u4Overflow = 1;
      r.u4TotalRWCnt = 6;
      x_crit_end(s);
    }
  }
  const size_t semaphores = os().live_semaphores();
  // A second set-up overwrites the first set's handles: those six are lost
  // to the core, and its unload finds them.
  expect_left_behind(6);
  EXPECT_EQ(_SWFifoInit(), 1);
  for (int port = 0; port < 3; ++port) {
    for (bool tx : {false, true}) {
      SCOPED_TRACE(testing::Message() << "port " << port << (tx ? " tx" : " rx"));
      const SWFIFO_T& r = ring(port, tx);
      EXPECT_EQ(r.u4Rp, 0u);
      EXPECT_EQ(r.u4Wp, 0u);
      EXPECT_EQ(r.u4DiscardCnt, 0u);
      EXPECT_EQ(r.u4IntCnt, 0u);
      EXPECT_EQ(r.u4Overflow, 0u);
      EXPECT_EQ(r.u4TotalRWCnt, 0u);
      EXPECT_TRUE(std::all_of(r.aData, r.aData + SW_FIFO_SIZE, [](UCHAR b) { return b == 0; }));
      EXPECT_NE(r.h_sema_hdl, NULL_HANDLE);
    }
  }
  EXPECT_EQ(os().live_semaphores(), semaphores + 6) << "one new semaphore per ring";
  EXPECT_TRUE(assert_texts().empty());
}

// ---- randomised run against a reference queue ----

struct Model {
  // Holds the unread bytes, oldest first. Positions are kept beside the deque because its size
  // alone cannot tell where in the storage the bytes lie.
  std::deque<uint8_t> bytes;
  uint32_t rp = 0, wp = 0, discard = 0, total = 0;
};

// Occupancy comes first, since a wrong level explains most mismatches after it. The function
// returns void because the ASSERT macros of gtest require that.
void expect_matches(const Model& m, const UART_DBG_RING_STATS_T& st) {
  ASSERT_EQ(st.u4Occupancy, m.bytes.size());
  ASSERT_EQ(st.u4Rp, m.rp);
  ASSERT_EQ(st.u4Wp, m.wp);
  ASSERT_EQ(st.u4DiscardCnt, m.discard);
  ASSERT_EQ(st.u4TotalRWCnt, m.total);
}

// Picks one of four ranges, so tiny requests stay frequent beside huge ones. The last range
// includes 65536, one byte more than a ring can ever hold.
uint32_t random_size(std::mt19937& gen) {
  switch (gen() % 4) {
    case 0: return gen() % 17;
    case 1: return gen() % 1025;
    case 2: return gen() % 20000;
    default: return gen() % (SW_FIFO_SIZE + 1);
  }
}

class RingRandomTest : public RingTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RingRandomTest, MatchesAReferenceQueue) {
  std::mt19937 gen(GetParam());
  // Odd seeds run on port 2 and even seeds on port 1.
  const int port = 1 + static_cast<int>(GetParam() % 2);
  Model tx, rx;
  uint64_t moved = 0;
  uint8_t next = 0;
  std::vector<uint8_t> buf(SW_FIFO_SIZE + 1);
  // Until every position has wrapped a few times.
  for (int op = 0; moved < 12ull * SW_FIFO_SIZE; ++op) {
    SCOPED_TRACE(testing::Message() << "op " << op);
    const uint32_t n = random_size(gen);
    std::vector<uint8_t> data(n);
    // The counter runs on from step to step, also through bytes that are dropped or not used, so
    // neighbouring bytes differ and a shifted or repeated stretch fails the comparison.
    for (auto& b : data) b = next++;
    switch (gen() % 4) {
      case 0: {  // the driver's writer
        // With 65000 bytes held and n = 1000, 535 fit and 465 go to the discard count.
        const uint32_t fits = std::min<uint32_t>(n, 65535u - static_cast<uint32_t>(tx.bytes.size()));
        ASSERT_EQ(UART_Write(port, data.data(), n, FALSE), fits);
        tx.bytes.insert(tx.bytes.end(), data.begin(), data.begin() + fits);
        tx.wp = (tx.wp + fits) % SW_FIFO_SIZE;
        tx.discard += n - fits;
        tx.total += fits;
        moved += fits;
        break;
      }
      case 1: {  // the test as the transmitter
        // Taking bytes out moves only the read position. The transmit total counts what UART_Write
        // accepted, so tx.total stays as it is.
        const std::vector<uint8_t> got = ring_take(port, true, n);
        ASSERT_EQ(got.size(), std::min<size_t>(n, tx.bytes.size()));
        ASSERT_TRUE(std::equal(got.begin(), got.end(), tx.bytes.begin()));
        tx.bytes.erase(tx.bytes.begin(), tx.bytes.begin() + static_cast<long>(got.size()));
        tx.rp = (tx.rp + static_cast<uint32_t>(got.size())) % SW_FIFO_SIZE;
        break;
      }
      case 2: {  // the test as the receiver
        // The request is cut to the free space before ring_put, so the receive ring never
        // overflows here and rx.discard stays 0. The receive total grows only when UART_Read takes
        // bytes.
        const size_t fits = std::min<size_t>(n, 65535u - rx.bytes.size());
        ring_put(port, false, std::span<const uint8_t>(data.data(), fits));
        rx.bytes.insert(rx.bytes.end(), data.begin(), data.begin() + static_cast<long>(fits));
        rx.wp = (rx.wp + static_cast<uint32_t>(fits)) % SW_FIFO_SIZE;
        break;
      }
      default: {  // the driver's reader
        const uint32_t expect = std::min<uint32_t>(n, static_cast<uint32_t>(rx.bytes.size()));
        ASSERT_EQ(UART_Read(port, buf.data(), n, FALSE), expect);
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + expect, rx.bytes.begin()));
        rx.bytes.erase(rx.bytes.begin(), rx.bytes.begin() + expect);
        rx.rp = (rx.rp + expect) % SW_FIFO_SIZE;
        rx.total += expect;
        moved += expect;
        break;
      }
    }
    // Both rings are compared although a step works on one of them, which catches a call that
    // disturbs the other direction.
    expect_matches(tx, stats(port, true));
    expect_matches(rx, stats(port, false));
    ASSERT_EQ(UART_GetTxFreeLen(port), 65535u - tx.bytes.size());
    ASSERT_EQ(UART_GetRcvDataLen(port), rx.bytes.size());
  }
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RingRandomTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace drvuart::test
