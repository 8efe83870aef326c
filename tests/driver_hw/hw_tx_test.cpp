// The transmitter side of the register layer: the bounded wait for an empty
// transmitter and the burst writer, which must never write to a full TX FIFO.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hw_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = std::chrono::milliseconds(10000 * kSlow);

uint32_t tx_free(uint32_t fifo_cnt) { return (fifo_cnt >> 8) & 0x1fu; }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

std::string wait_timeout_message(int port, uint32_t ms) {
  char text[128];
  std::snprintf(text, sizeof text,
                "UART_HwWaitTxBufClear: uart%d transmitter not empty after %u ms, giving up\n", port, ms);
  return text;
}

std::string write_timeout_message(int port, int left, int total) {
  char text[128];
  std::snprintf(text, sizeof text,
                "UART_HwWriteChars: uart%d TX FIFO stays full, %d of %d bytes not written\n", port, left,
                total);
  return text;
}

class UartHwTx : public HwTest {
 protected:
  // Queues n bytes on a frozen wire: the transmitter holds them, so the TX
  // FIFO stays as full as they make it. Leaves the transmit-empty status
  // acknowledged.
  void queue_held(int port, size_t n) {
    board().freeze_wires(true);
    for (uint8_t c : pattern(n)) bus().write8(data_addr(port), c);
    bus().write32(int_sta_addr(port), 0x08u);
    ASSERT_EQ(peek(int_sta_addr(port)) & 0x08u, 0u);
    ASSERT_LT(tx_free(peek(fifo_cnt_addr(port))), 15u);
  }
};

// Speed-code rows for the time-out bound: 4 x 16 frames of 10 bits at the
// rate, never under the floor; the rates the driver does not know are timed
// at the slowest one.
TEST_F(UartHwTx, WaitBoundFollowsThePortRate) {
  struct Row {
    uint32_t code;
    uint32_t ms;
  };
  const Row rows[] = {{0, 100},   {3, 100},   {7, 100},   {8, 134},  {10, 534},
                      {11, 2134}, {12, 5819}, {13, 5819}, {15, 5819}};
  for (int port : {1, 2}) {
    for (const Row& row : rows) {
      poke(ctrl_addr(port), row.code << 8);
      EXPECT_EQ(UART_HwGetTxWaitMs(static_cast<UINT8>(port)), row.ms)
          << "port " << port << ", code " << row.code;
    }
  }
  EXPECT_EQ(UART_HwGetTxWaitMs(0), 0u);
  EXPECT_EQ(UART_HwGetTxWaitMs(3), 0u);
}

TEST_F(UartHwTx, WaitIgnoresPortsWithoutTransmitStatus) {
  for (UINT8 port : {UINT8{0}, UINT8{3}, UINT8{255}}) {
    auto accesses = traced([&] { UART_HwWaitTxBufClear(port); });
    EXPECT_TRUE(accesses.empty()) << "port " << int{port};
  }
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(board::assert_count(), 0u);
}

// An idle transmitter whose transmit-empty status was already acknowledged
// (as the transmit thread does) must not hold the caller: the empty FIFO ends
// the wait.
TEST_F(UartHwTx, WaitEndsOnAnEmptyFifoWithStatusAcknowledged) {
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    Endpoint& far = board().connect_endpoint(port);
    const auto sent = pattern(20);
    for (uint8_t c : sent) {
      UART_HwWriteChars(static_cast<UINT8>(port), &c, 1);
    }
    ASSERT_EQ(far.receive(sent.size(), kDeadline), sent);
    ASSERT_TRUE(board().wait_wires_idle(kDeadline));
    bus().write32(int_sta_addr(port), 0x08u);
    ASSERT_EQ(peek(int_sta_addr(port)) & 0x08u, 0u);

    auto accesses = traced([&] { UART_HwWaitTxBufClear(static_cast<UINT8>(port)); });
    for (const Access& a : accesses) EXPECT_FALSE(a.write) << a;
  }
  EXPECT_TRUE(messages().empty());
}

// What the transmit thread leaves after a burst into an idle transmitter:
// it acknowledged the transmit-empty status before the burst, the first
// character passed straight into the shifter and set the status again, and
// the rest wait in the FIFO. The status does not end the wait while they
// do: held on a frozen wire, the wait runs its whole bound and says so, and
// it neither acknowledges the status nor writes anything else.
TEST_F(UartHwTx, WaitIsNotEndedByTheStatusWhileTheFifoHoldsCharacters) {
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    clear_messages();
    board().freeze_wires(true);
    bus().write32(int_sta_addr(port), 0x08u);
    for (uint8_t c : pattern(10)) bus().write8(data_addr(port), c);
    ASSERT_EQ(peek(int_sta_addr(port)) & 0x08u, 0x08u);
    ASSERT_EQ(tx_free(peek(fifo_cnt_addr(port))), 15u - 9u);

    std::vector<Access> accesses;
    Background waiter([&] { accesses = traced([&] { UART_HwWaitTxBufClear(static_cast<UINT8>(port)); }); });
    ASSERT_TRUE(waiter.wait(kDeadline));
    EXPECT_EQ(messages(), std::vector<std::string>{wait_timeout_message(port, UART_HwGetTxWaitMs(static_cast<UINT8>(port)))});
    for (const Access& a : accesses) EXPECT_FALSE(a.write) << a;
    EXPECT_EQ(peek(int_sta_addr(port)) & 0x08u, 0x08u);
    board().freeze_wires(false);
  }
}

// The wait follows a transmitter that drains while it waits. The port runs
// at the user-defined rate, whose bound is the longest, so that the board's
// scheduling cannot make it run out.
TEST_F(UartHwTx, WaitLastsUntilTheTransmitterDrains) {
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    Endpoint& far = board().connect_endpoint(port);
    UART_HwSetBaudRate(static_cast<UINT8>(port), RS_232_SPEED_75);
    clear_messages();
    queue_held(port, 15);

    Background waiter([port] { UART_HwWaitTxBufClear(static_cast<UINT8>(port)); });
    board().freeze_wires(false);
    ASSERT_TRUE(waiter.wait(kDeadline));

    EXPECT_EQ(tx_free(peek(fifo_cnt_addr(port))), 15u);
    EXPECT_EQ(far.receive(15, kDeadline), pattern(15));
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(UartHwTx, WaitGivesUpOnAStuckTransmitterAndSaysSo) {
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    clear_messages();
    queue_held(port, 15);
    const uint32_t bound = UART_HwGetTxWaitMs(static_cast<UINT8>(port));
    ASSERT_EQ(bound, UART_TX_WAIT_FLOOR_MS);  // the port runs at 115200

    const auto start = std::chrono::steady_clock::now();
    Background waiter([port] { UART_HwWaitTxBufClear(static_cast<UINT8>(port)); });
    ASSERT_TRUE(waiter.wait(kDeadline));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // It waited the whole bound (a lower bound: a loaded machine only adds).
    EXPECT_GE(elapsed, std::chrono::milliseconds(bound) - 2ms);
    EXPECT_EQ(messages(), std::vector<std::string>{wait_timeout_message(port, bound)});
    board().freeze_wires(false);
  }
}

// True when every byte write to the data register followed a read of the
// port's FIFO count that showed a free place, with no other byte write in
// between: no write was made to a full FIFO.
void expect_each_write_had_room(const std::vector<Access>& accesses, int port) {
  bool room = false;
  size_t writes = 0;
  for (const Access& a : accesses) {
    if (a.addr == fifo_cnt_addr(port) && !a.write) {
      room = tx_free(a.value) != 0;
    } else if (a.addr == data_addr(port) && a.write) {
      EXPECT_EQ(a.width, 1) << a;
      EXPECT_TRUE(room) << "write " << writes << " without a free place: " << a;
      room = false;
      ++writes;
    }
  }
}

TEST_F(UartHwTx, WriteCharsSelectsUart1OrElseUart2) {
  struct Row {
    unsigned port;
    int target;
  };
  const Row rows[] = {{1, 1}, {2, 2}, {0, 2}, {3, 2}, {255, 2}};
  Endpoint& far1 = board().connect_endpoint(1);
  Endpoint& far2 = board().connect_endpoint(2);
  const std::vector<uint8_t> text{'a', 'b', 'c'};
  for (const Row& row : rows) {
    SCOPED_TRACE("port " + std::to_string(row.port));
    auto accesses = traced([&] { UART_HwWriteChars(static_cast<UINT8>(row.port), text.data(), 3); });

    std::vector<Access> data_writes;
    for (const Access& a : accesses) {
      if (a.write) data_writes.push_back(a);
    }
    const uint32_t data = data_addr(row.target);
    EXPECT_EQ(data_writes, (std::vector<Access>{W8(data, 'a'), W8(data, 'b'), W8(data, 'c')}));
    expect_each_write_had_room(accesses, row.target);
    Endpoint& far = row.target == 1 ? far1 : far2;
    EXPECT_EQ(far.receive(3, kDeadline), text);
  }
  ASSERT_TRUE(board().wait_wires_idle(kDeadline));
  EXPECT_EQ(far1.available() + far2.available(), 0u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(UartHwTx, WriteCharsWithNothingToWriteTouchesNothing) {
  const uint8_t byte = 'x';
  auto accesses = traced([&] {
    UART_HwWriteChars(1, nullptr, 5);
    UART_HwWriteChars(1, &byte, 0);
    UART_HwWriteChars(2, nullptr, 0);
  });
  EXPECT_TRUE(accesses.empty());
}

// 255 bytes, far more than the FIFO holds, written against a transmitter
// that cannot keep up: every byte reaches the wire, in order, and the
// hardware never counts a write to a full FIFO.
class UartHwBurst : public UartHwTx, public testing::WithParamInterface<sim::ClockMode> {};

TEST_P(UartHwBurst, WriteCharsLosesNoByteBeyondTheFifo) {
  // The ports run at the user-defined rate, so each wait for room has the
  // longest bound; on the paced board the line really moves at 115200.
  sim::BoardConfig config;
  config.clock = GetParam();
  config.user_rate = 115200;
  boot(config);
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    Endpoint& far = board().connect_endpoint(port);
    UART_HwSetBaudRate(static_cast<UINT8>(port), RS_232_SPEED_75);
    clear_messages();
    const auto data = pattern(255);

    // The wire starts held, so the FIFO is certain to fill before it moves.
    board().freeze_wires(true);
    bus().clear_trace();
    bus().set_trace(true);
    Background writer(
        [&] { UART_HwWriteChars(static_cast<UINT8>(port), data.data(), static_cast<UINT8>(data.size())); });
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (board().serial().tx_fifo_level(port) < 15 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(board().serial().tx_fifo_level(port), 15u);
    board().freeze_wires(false);
    ASSERT_TRUE(writer.wait(kDeadline));
    bus().set_trace(false);

    EXPECT_EQ(far.receive(data.size(), kDeadline), data);
    EXPECT_EQ(board().serial().counters(port).tx_overruns, 0u);
    std::vector<Access> accesses;
    for (const sim::BusAccess& a : bus().trace()) accesses.push_back({a.addr, a.value, a.width, a.write});
    expect_each_write_had_room(accesses, port);
    EXPECT_TRUE(messages().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, UartHwBurst, testing::Values(sim::ClockMode::Instant, sim::ClockMode::Paced),
                         [](const auto& info) {
                           return info.param == sim::ClockMode::Instant ? std::string("Instant")
                                                                        : std::string("Paced");
                         });

// A transmitter that never makes room: the writer fills the FIFO, waits one
// bound, reports what it did not write and returns; nothing is dropped by
// the hardware, and what it wrote leaves once the line moves again.
TEST_F(UartHwTx, WriteCharsGivesUpOnAStuckTransmitterAndSaysSo) {
  for (int port : {1, 2}) {
    SCOPED_TRACE("port " + std::to_string(port));
    Endpoint& far = board().connect_endpoint(port);
    clear_messages();
    board().freeze_wires(true);
    const auto data = pattern(255);
    Background writer(
        [&] { UART_HwWriteChars(static_cast<UINT8>(port), data.data(), static_cast<UINT8>(data.size())); });
    ASSERT_TRUE(writer.wait(kDeadline));

    const unsigned queued = board().serial().tx_fifo_level(port);
    EXPECT_EQ(queued, 15u);
    EXPECT_EQ(board().serial().counters(port).tx_overruns, 0u);
    const auto logged = messages();
    ASSERT_EQ(logged.size(), 1u);
    // The shifter may hold one more than the FIFO, depending on when the
    // wire was held; the message says how many were left.
    int left = -1;
    ASSERT_EQ(std::sscanf(logged[0].c_str(), "UART_HwWriteChars: uart%*d TX FIFO stays full, %d of", &left),
              1)
        << logged[0];
    const int written = 255 - left;
    EXPECT_TRUE(written == 15 || written == 16) << written;
    EXPECT_EQ(logged[0], write_timeout_message(port, left, 255));

    board().freeze_wires(false);
    EXPECT_EQ(far.receive(static_cast<size_t>(written), kDeadline),
              std::vector<uint8_t>(data.begin(), data.begin() + written));
    ASSERT_TRUE(board().wait_wires_idle(kDeadline));
    EXPECT_EQ(far.available(), 0u);
  }
}

}  // namespace
}  // namespace drvuart::test
