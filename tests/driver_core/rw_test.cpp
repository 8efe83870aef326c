// Port read and write end to end through the wires, instant and paced;
// blocking and non-blocking modes; requests over 65535 bytes; port 0 on the
// ring path; and what calls that fail an assertion leave alone.
#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

#include "core_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

// Tests UART_Read and UART_Write with the simulated hardware at work, so bytes pass from a writer
// through the transmit ring, the wire and the receive ring to a reader. Blocking reads run on a
// Background thread while the test's own thread feeds the line, and eventually() polls for
// whatever arrives later. Later tests hold the driver's semaphores to show which calls take them,
// or snapshot the rings around calls that must be refused. The last ones cover port 0, whose bytes
// move between ring and hardware within the calls themselves.
class RwTest : public CoreTest {
 protected:
  static UINT32 write(int port, const std::vector<uint8_t>& d, bool blocking) {
    return UART_Write(static_cast<UINT8>(port), d.data(), static_cast<UINT32>(d.size()), blocking ? TRUE : FALSE);
  }
  // Both ports get the same rate, since in the crossed wiring one sends what the other receives.
  static void set_rate(RS_232_SPEED_T speed) {
    UART_HwSetBaudRate(1, static_cast<UINT8>(speed));
    UART_HwSetBaudRate(2, static_cast<UINT8>(speed));
  }
};

// A rate that the slowed builds sustain, and the fastest otherwise.
constexpr RS_232_SPEED_T kPacedSpeed = DRVUART_SLOW_BUILD ? RS_232_SPEED_115200 : RS_232_SPEED_921600;

enum class Wire { Loop, Cross };
struct E2eCase {
  const char* name;
  bool paced;
  Wire wire;
  // The writer's port and the reader's port; they are equal in the loop cases.
  int from, to;
};
std::ostream& operator<<(std::ostream& os, const E2eCase& c) { return os << c.name; }

// Under both interrupt styles: per burst, the receive handler must drain
// what arrives while it runs, and the transmit thread must not lose the
// transmit-empty raise that brings its next pass.
class RwEndToEndTest : public RwTest,
                       public ::testing::WithParamInterface<std::tuple<E2eCase, sim::IrqStyle>> {};

TEST_P(RwEndToEndTest, BytesComeOutInOrderOnTheOtherSide) {
  const E2eCase& c = std::get<0>(GetParam());
  boot(styled(std::get<1>(GetParam()), {.clock = c.paced ? sim::ClockMode::Paced : sim::ClockMode::Instant}));
  set_rate(kPacedSpeed);
  if (c.wire == Wire::Loop) {
    board().connect_loop(c.from);
  } else {
    board().connect_cross();
  }
  // The instant run sends 200000 bytes, about three times the ring size, so the ring positions
  // wrap. The paced run is kept shorter because its bytes take time on the line.
  const size_t n = c.paced ? (DRVUART_SLOW_BUILD ? 3000 : 30000) : 200000;
  const std::vector<uint8_t> data = pattern(n, 21);
  std::vector<uint8_t> got(n);
  // Blocking reads of parts, while blocking writes of random size feed the
  // line. The writer never has more on the way than the far ring can take,
  // so no byte is dropped however the reader is scheduled.
  Background<UINT32> reader([&] {
    size_t have = 0;
    while (have < n) {
      // Each part stays far below what the ring can hold; the last one is cut to what remains, as
      // a blocking read waits for its full count.
      const size_t part = std::min<size_t>(n - have, 20000);
      const UINT32 r = UART_Read(static_cast<UINT8>(c.to), got.data() + have, static_cast<UINT32>(part), TRUE);
      // A short blocking read ends the loop, so the failure shows as a wrong total below instead
      // of a reader that never stops.
      if (r != part) break;
      have += r;
    }
    return have;
  });
  size_t done = 0;
  uint32_t seed = 1;
  while (done < n) {
    // A fixed start value gives the same chunk sizes on every run. The shift drops the low bits,
    // which vary least in a generator of this kind, and the result is a size from 1 to 5000.
    seed = seed * 1103515245u + 12345u;
    const size_t part = std::min<size_t>(n - done, 1 + (seed >> 8) % 5000);
    // The receive total counts what the reader has taken, so the difference is what would be under
    // way after this chunk. With 70000 sent, a part of 3000 and 12000 read it is 61000, and the
    // writer waits until the reader reaches 13000. The limit of 60000 stays below the 65535 a ring
    // holds.
    ASSERT_TRUE(eventually([&] { return done + part - stats(c.to, false).u4TotalRWCnt <= 60000; },
                           std::chrono::milliseconds(120000)));
    const std::vector<uint8_t> chunk(data.begin() + static_cast<long>(done),
                                     data.begin() + static_cast<long>(done + part));
    ASSERT_EQ(write(c.from, chunk, true), part);
    done += part;
  }
  // The result is asked for only once the reader is known to have finished, so a stuck read fails
  // here.
  ASSERT_TRUE(reader.done_within(std::chrono::milliseconds(120000)));
  EXPECT_EQ(reader.get(), n);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(stats(c.from, true).u4TotalRWCnt, n);
  EXPECT_EQ(stats(c.from, true).u4DiscardCnt, 0u);
  EXPECT_EQ(stats(c.to, false).u4TotalRWCnt, n);
  EXPECT_EQ(stats(c.to, false).u4DiscardCnt, 0u);
  EXPECT_EQ(board().serial().counters(c.to).rx_overruns, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

// The instant cases cover both loops and both directions of the cross. The paced ones take one of
// each wiring, and every case runs again for each interrupt style.
const E2eCase kE2eCases[] = {{"instant_loop_uart1", false, Wire::Loop, 1, 1},
                              {"instant_loop_uart2", false, Wire::Loop, 2, 2},
                              {"instant_cross_1_to_2", false, Wire::Cross, 1, 2},
                              {"instant_cross_2_to_1", false, Wire::Cross, 2, 1},
                              {"paced_loop_uart1", true, Wire::Loop, 1, 1},
                              {"paced_cross_2_to_1", true, Wire::Cross, 2, 1}};

INSTANTIATE_TEST_SUITE_P(Table, RwEndToEndTest,
                         ::testing::Combine(::testing::ValuesIn(kE2eCases), ::testing::ValuesIn(kIrqStyles)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param).name) + "_" +
                                  style_name(std::get<1>(i.param));
                         });

TEST_F(RwTest, NonBlockingReadReturnsWhatHasArrived) {
  Endpoint& ep = board().connect_endpoint(2);
  uint8_t buf[10];
  EXPECT_EQ(UART_Read(2, buf, 10, FALSE), 0u);
  ASSERT_EQ(ep.send("seven!!"), 7u);
  // The bytes reach the ring through the receive interrupt, so the test waits for the level before
  // it reads. The request for 10 then returns the 7 that are there.
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(2) == 7; }));
  EXPECT_EQ(UART_Read(2, buf, 10, FALSE), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "seven!!");
  EXPECT_EQ(UART_GetRcvDataLen(2), 0u);
}

// A blocking write that does not fit waits for the thread to make room, on a
// port with or without a registered client.
class RwBlockingWriteTest : public RwTest,
                            public ::testing::WithParamInterface<std::tuple<bool, sim::IrqStyle>> {};

TEST_P(RwBlockingWriteTest, CompletesOnceTheThreadHasMadeRoom) {
  boot(styled(std::get<1>(GetParam()), {.clock = sim::ClockMode::Paced}));
  set_rate(DRVUART_SLOW_BUILD ? RS_232_SPEED_230400 : RS_232_SPEED_921600);
  Endpoint& ep = board().connect_endpoint(1);
  int tag = 0;
  // The client is optional because a writer waiting for room must be woken whether or not somebody
  // else is told of transmit events.
  if (std::get<0>(GetParam())) {
    const DRV_CB_REG_INFO_T info{&Notices::client2, &tag};
    UART_SetNotifyFuc(1, &info);
  }
  // Exactly what an empty ring can take, so the non-blocking write below accepts all of it.
  const std::vector<uint8_t> fill = pattern(65535, 1);
  const std::vector<uint8_t> more = pattern(3000, 2);
  ASSERT_EQ(write(1, fill, false), fill.size());
  // Proves that the next write cannot fit at once. If the line had already sent 3000 bytes or
  // more, the blocking path would not be exercised.
  ASSERT_LT(UART_GetTxFreeLen(1), more.size());
  EXPECT_EQ(write(1, more, true), more.size());
  EXPECT_EQ(stats(1, true).u4DiscardCnt, 0u);
  // The bytes of the waiting write must follow the earlier ones without a gap, so both are joined
  // in sending order.
  std::vector<uint8_t> all = fill;
  all.insert(all.end(), more.begin(), more.end());
  EXPECT_TRUE(ep.receive(all.size(), std::chrono::milliseconds(120000)) == all);
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Client, RwBlockingWriteTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kIrqStyles)),
                         [](const auto& i) {
                           return std::string(std::get<0>(i.param) ? "client_" : "no_client_") +
                                  style_name(std::get<1>(i.param));
                         });

TEST_F(RwTest, BlockingWriteOf65536QueuesAllOfIt) {
  Endpoint& ep = board().connect_endpoint(2);
  // One byte more than the ring can hold at a time. A non-blocking write into an idle ring would
  // drop that byte; the blocking one has to queue it after some room is made.
  const std::vector<uint8_t> data = pattern(SW_FIFO_SIZE, 3);
  EXPECT_EQ(write(2, data, true), data.size());
  EXPECT_EQ(stats(2, true).u4DiscardCnt, 0u);
  EXPECT_TRUE(ep.receive(data.size(), kMustHappen) == data);
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(RwTest, BlockingReadOf65536ReturnsExactlyThat) {
  Endpoint& ep = board().connect_endpoint(1);
  const std::vector<uint8_t> data = pattern(SW_FIFO_SIZE, 4);
  std::vector<uint8_t> got(data.size());
  Background<UINT32> reader([&] { return UART_Read(1, got.data(), SW_FIFO_SIZE, TRUE); });
  // As much as the ring holds; the reader takes a first part of it and waits
  // for the rest of the second.
  ASSERT_EQ(ep.send(std::span(data).first(65535), kMustHappen), 65535u);
  // The total stops at 32768, the first half of the request. Of the 65535 bytes sent, 32767 are
  // then left in the ring, one short of the second half, so the reader must still be waiting.
  ASSERT_TRUE(eventually([] { return stats(1, false).u4TotalRWCnt == SW_FIFO_SIZE / 2; }));
  EXPECT_FALSE(reader.done_within(std::chrono::milliseconds(0)));
  // This single byte completes the second half and lets the read return.
  ASSERT_EQ(ep.send(std::span(data).last(1), kMustHappen), 1u);
  ASSERT_TRUE(reader.done_within(kMustHappen));
  EXPECT_EQ(reader.get(), SW_FIFO_SIZE);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(stats(1, false).u4DiscardCnt, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(RwTest, OversizedBlockingReadIsReportedAndServedInParts) {
  Endpoint& ep = board().connect_endpoint(1);
  const size_t n = 100000;
  const std::vector<uint8_t> data = pattern(n, 5);
  std::vector<uint8_t> got(n);
  Background<UINT32> reader([&] { return UART_Read(1, got.data(), n, TRUE); });
  for (size_t done = 0; done < n;) {
    // Never more on the way than the ring can take.
    ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) < 50000; }));
    const size_t part = std::min<size_t>(n - done, 10000);
    ASSERT_EQ(ep.send(std::span(data).subspan(done, part), kMustHappen), part);
    done += part;
  }
  ASSERT_TRUE(reader.done_within(kMustHappen));
  EXPECT_EQ(reader.get(), n);
  EXPECT_TRUE(got == data);
  // The size check is reported once for the whole request, not once per part, and does not stop
  // the read. An oversized write is treated differently: it is refused and returns 0.
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"u4NumToRead <= SW_FIFO_SIZE"});
}

TEST_F(RwTest, ZeroBytesWriteTakesNoLockButAZeroBytesReadDoes) {
  const UART_DBG_HANDLES_T h = handles();
  // The test holds the writer semaphore itself. A zero-byte write that waited for it would block
  // on its own thread and never come back.
  ASSERT_EQ(x_sema_lock(h.ahTxProtectSema[1], X_SEMA_OPTION_WAIT), OSR_OK);
  const uint8_t byte = 0;
  const auto accesses = traced([&] {
    EXPECT_EQ(UART_Write(1, &byte, 0, FALSE), 0u);
    EXPECT_EQ(UART_Write(1, &byte, 0, TRUE), 0u);
  });
  EXPECT_TRUE(accesses.empty());
  ASSERT_EQ(x_sema_unlock(h.ahTxProtectSema[1]), OSR_OK);

  ASSERT_EQ(x_sema_lock(h.ahRxProtectSema[1], X_SEMA_OPTION_WAIT), OSR_OK);
  uint8_t buf[1];
  // This read needs a thread of its own, because it waits for a semaphore that the test's thread
  // holds and must later release.
  Background<UINT32> reader([&] { return UART_Read(1, buf, 0, FALSE); });
  EXPECT_FALSE(reader.done_within(std::chrono::milliseconds(20)))
      << "the read waits for the reader semaphore";
  ASSERT_EQ(x_sema_unlock(h.ahRxProtectSema[1]), OSR_OK);
  ASSERT_TRUE(reader.done_within(kMustHappen));
  EXPECT_EQ(reader.get(), 0u);
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(RwTest, ReadOfABadPortReturnsZeroSilently) {
  uint8_t buf[4];
  // The read is a blocking one, yet it must return at once. Unlike UART_Write with the same port
  // number, it records no assertion.
  const auto accesses = traced([&] { EXPECT_EQ(UART_Read(3, buf, 4, TRUE), 0u); });
  EXPECT_TRUE(accesses.empty());
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(RwTest, ReadInIsrTakesNoLock) {
  ring_put(1, false, pattern(8, 1));
  const UART_DBG_HANDLES_T h = handles();
  // With the reader semaphore held by this same thread, a read that tried to take it could not
  // hand out the 5 bytes. The other 3 of the 8 stay in the ring.
  ASSERT_EQ(x_sema_lock(h.ahRxProtectSema[1], X_SEMA_OPTION_WAIT), OSR_OK);
  uint8_t buf[5];
  EXPECT_EQ(UART_ReadDataInIsr(1, buf, 5), 5u);
  EXPECT_EQ(UART_GetRcvDataLen(1), 3u);
  ASSERT_EQ(x_sema_unlock(h.ahRxProtectSema[1]), OSR_OK);
}

// ---- after a failed assertion nothing is touched ----

struct RefusedCase {
  const char* name;
  // When set, UART_Uninit runs before the call, for the case that needs a driver no longer
  // initialised.
  bool stop_first;
  // The call gets the test's buffer, so any byte it hands out becomes visible there.
  std::function<uint32_t(std::vector<uint8_t>&)> call;
  const char* text;
};
std::ostream& operator<<(std::ostream& os, const RefusedCase& c) { return os << c.name; }

class RwRefusedTest : public RwTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RwRefusedTest, ReturnsZeroAndTouchesNothing) {
  const RefusedCase& c = GetParam();
  // With the hardware inert, nothing but the call under test should change the rings between the
  // two snapshots.
  make_inert();
  for (int port = 0; port < 3; ++port) {
    ring_put(port, false, pattern(10, 1));
    ring_set(port, true, 5, 5);
  }
  if (c.stop_first) {
    ASSERT_EQ(UART_Uninit(0), 1);
  }
  // The clearing and the snapshots come after the optional stop, so whatever that stop reports or
  // changes is not blamed on the refused call.
  clear_asserts();
  // One byte larger than the biggest valid request, so even the oversized cases name a length the
  // buffer really has.
  std::vector<uint8_t> buf(SW_FIFO_SIZE + 1, 0x33);
  std::vector<UART_DBG_RING_STATS_T> before;
  for (int port = 0; port < 3; ++port) {
    // Receive first, then transmit, for each port; the lookup below relies on this order. Port 2's
    // transmit ring is at 2 * 2 + 1 = 5.
    before.push_back(stats(port, false));
    before.push_back(stats(port, true));
  }
  const auto accesses = traced([&] { EXPECT_EQ(c.call(buf), 0u); });
  EXPECT_EQ(assert_texts(), std::vector<std::string>{c.text});
  EXPECT_EQ(board::last_assert().file, kDrvSource);
  EXPECT_TRUE(accesses.empty()) << "no register";
  for (int port = 0; port < 3; ++port) {
    for (bool tx : {false, true}) {
      const UART_DBG_RING_STATS_T& b = before[static_cast<size_t>(port * 2 + (tx ? 1 : 0))];
      const UART_DBG_RING_STATS_T a = stats(port, tx);
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "ring of port " << port << (tx ? " tx" : " rx");
    }
  }
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0x33; })) << "no byte handed out";
  // The semaphores are tried only while the driver is still set up, not after UART_Uninit.
  if (!c.stop_first) {
    // The semaphores were left as they were: all free.
    const UART_DBG_HANDLES_T h = handles();
    for (int port = 0; port < 3; ++port) {
      // NOWAIT turns a semaphore left locked into a failed check instead of a hang. Both are given
      // back at once, so the test leaves them free.
      EXPECT_EQ(x_sema_lock(h.ahTxProtectSema[port], X_SEMA_OPTION_NOWAIT), OSR_OK);
      EXPECT_EQ(x_sema_lock(h.ahRxProtectSema[port], X_SEMA_OPTION_NOWAIT), OSR_OK);
      EXPECT_EQ(x_sema_unlock(h.ahTxProtectSema[port]), OSR_OK);
      EXPECT_EQ(x_sema_unlock(h.ahRxProtectSema[port]), OSR_OK);
    }
  }
}

// The text is the asserted expression itself: "0" for a bad port number, the violated condition
// for the rest. Changing such a condition in the driver means changing it here too.
INSTANTIATE_TEST_SUITE_P(
    Table, RwRefusedTest,
    ::testing::Values(
        RefusedCase{"write_bad_port", false, [](auto& b) { return UART_Write(3, b.data(), 5, FALSE); }, "0"},
        RefusedCase{"write_oversized", false, [](auto& b) { return UART_Write(1, b.data(), SW_FIFO_SIZE + 1, TRUE); },
                    "u4NumberToWrite <= SW_FIFO_SIZE"},
        RefusedCase{"write_stopped_driver", true, [](auto& b) { return UART_Write(1, b.data(), 5, TRUE); },
                    "_fgUartInitialed == TRUE"},
        RefusedCase{"read_in_isr_bad_port", false, [](auto& b) { return UART_ReadDataInIsr(3, b.data(), 5); }, "0"},
        RefusedCase{"read_in_isr_oversized", false,
                    [](auto& b) { return UART_ReadDataInIsr(1, b.data(), SW_FIFO_SIZE + 1); },
                    "u4NumToRead <= SW_FIFO_SIZE"},
        RefusedCase{"write_byte_bad_port", false, [](auto&) { return UART_WriteByte(7, 1); }, "0"},
        RefusedCase{"rcv_len_bad_port", false, [](auto&) { return UART_GetRcvDataLen(3); }, "0"},
        RefusedCase{"tx_free_bad_port", false, [](auto&) { return UART_GetTxFreeLen(4); }, "0"}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// ---- port 0 on the ring path ----

TEST_F(RwTest, Port0WriteIsDrainedToTheDebugPortAtOnce) {
  Endpoint& ep = board().connect_endpoint(0);
  // The register gets a known value, so the check after the write can tell that it was put back.
  poke(kP0IntEn, 0x80);
  const std::string hello = "hello";
  EXPECT_EQ(UART_Write(0, reinterpret_cast<const UINT8*>(hello.data()), 5, FALSE), 5u);
  const UART_DBG_RING_STATS_T st = stats(0, true);
  // No waiting comes before this check: the ring must already be empty when UART_Write returns,
  // although the call was non-blocking.
  EXPECT_EQ(st.u4Occupancy, 0u) << "nothing left waiting in port 0's ring";
  EXPECT_EQ(st.u4TotalRWCnt, 5u);
  EXPECT_EQ(peek(kP0IntEn), 0x80u);
  EXPECT_EQ(ep.receive(5, kMustHappen), std::vector<uint8_t>(hello.begin(), hello.end()));

  const std::vector<uint8_t> big = pattern(3000, 9);
  EXPECT_EQ(write(0, big, true), big.size());
  EXPECT_TRUE(ep.receive(big.size(), kMustHappen) == big);
  EXPECT_TRUE(assert_texts().empty());
}

TEST_F(RwTest, Port0ReadTakesWhatTheHardwareHolds) {
  Endpoint& ep = board().connect_endpoint(0);
  ASSERT_EQ(ep.send("abc"), 3u);
  // The three bytes must sit in the hardware FIFO before the read, which on this port fetches them
  // itself.
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(0) == 3; }));
  // The order matters: the first pass empties the FIFO, so the second finds nothing and expects 0.
  // What it adds is that a register value of 0 is given back as well.
  for (uint32_t int_en : {0x80u, 0x00u}) {
    poke(kP0IntEn, int_en);
    uint8_t buf[10] = {};
    EXPECT_EQ(UART_Read(0, buf, 10, FALSE), int_en == 0x80u ? 3u : 0u);
    EXPECT_EQ(peek(kP0IntEn), int_en) << "the console's interrupt enable is given back";
    if (int_en == 0x80u) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
      EXPECT_EQ(stats(0, false).u4IntCnt, 3u);
    }
  }
  // Blocking: the read looks at the hardware until the request is complete.
  const std::vector<uint8_t> data = pattern(200, 6);
  std::vector<uint8_t> got(200);
  // The register still holds 0 from the loop's last pass, so the blocking read has to complete
  // with that setting.
  Background<UINT32> reader([&] { return UART_Read(0, got.data(), 200, TRUE); });
  ASSERT_EQ(ep.send(data, kMustHappen), data.size());
  ASSERT_TRUE(reader.done_within(kMustHappen));
  EXPECT_EQ(reader.get(), 200u);
  EXPECT_EQ(got, data);
  EXPECT_TRUE(assert_texts().empty());
}

}  // namespace
}  // namespace drvuart::test
