// The bridge's host side against a client that plays QEMU's part: it connects
// to the server's socket, takes the protocol's messages and descriptors, maps
// the memory and makes the guest's register requests and interrupt waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "board/board_services.h"
#include "bus.h"
#include "bridge_client.h"
#include "ivshmem_bridge_abi.h"
#include "ivshmem_server.h"
#include "os/os_layer.h"
#include "serial_block.h"
#include "test_wait.h"

namespace drvuart::vm {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kMustHappen{DRVUART_SLOW_BUILD ? 30000 : 10000};
constexpr uint32_t kPlainWord = 0xfd000100u;
constexpr uint32_t kPort1 = 0xfd00c020u;
constexpr uint32_t kData = 0x00, kFifoCnt = 0x0c, kIntEn = 0x18, kIntSta = 0x1c;

// The client with the test's deadline on every wait.
class FakeQemu : public BridgeClient {
 public:
  explicit FakeQemu(const std::string& path) : BridgeClient(path, kMustHappen) {}
  void handshake() {
    std::string error;
    ASSERT_TRUE(BridgeClient::handshake(&error)) << error;
  }
  Answer request(uint32_t op, uint32_t addr, uint32_t value = 0) {
    return BridgeClient::request(op, addr, value, kMustHappen);
  }
  uint32_t read32(uint32_t addr) {
    Answer a = request(DRVUART_BRIDGE_OP_READ32, addr);
    EXPECT_TRUE(a.answered);
    return a.value;
  }
  void write32(uint32_t addr, uint32_t v) { EXPECT_TRUE(request(DRVUART_BRIDGE_OP_WRITE32, addr, v).answered); }
  uint32_t take_pending(uint32_t vector) {
    auto bits = BridgeClient::take_pending(vector, kMustHappen);
    EXPECT_TRUE(bits);
    return bits.value_or(0);
  }
};

struct BridgeTest : ::testing::Test {
  void start(std::chrono::microseconds spin = IvshmemServer::kDefaultSpin, sim::BoardConfig config = {},
             int rt_priority = 0) {
    board = std::make_unique<sim::Board>(config);
    std::string error;
    server = IvshmemServer::start(*board, &error, spin, rt_priority);
    ASSERT_TRUE(server) << error;
  }
  void TearDown() override {
    server.reset();
    board.reset();
  }
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<IvshmemServer> server;
};

TEST_F(BridgeTest, RegisterRequestsReachTheModelsBus) {
  start();
  FakeQemu qemu(server->socket_path());
  ASSERT_TRUE(qemu.connected());
  ASSERT_NO_FATAL_FAILURE(qemu.handshake());
  EXPECT_EQ(qemu.load(qemu.shm().magic), DRVUART_BRIDGE_MAGIC);
  EXPECT_EQ(qemu.load(qemu.shm().version), DRVUART_BRIDGE_VERSION);

  // Plain storage of the I/O window keeps what was written, on the model too.
  qemu.write32(kPlainWord, 0x12345678u);
  EXPECT_EQ(qemu.read32(kPlainWord), 0x12345678u);
  EXPECT_EQ(board->bus().peek32(kPlainWord), 0x12345678u);
  // Byte lanes of the same little-endian word.
  auto b = qemu.request(DRVUART_BRIDGE_OP_READ8, kPlainWord + 1);
  EXPECT_TRUE(b.answered);
  EXPECT_EQ(b.value, 0x56u);
  EXPECT_TRUE(qemu.request(DRVUART_BRIDGE_OP_WRITE8, kPlainWord + 3, 0x1a9).answered);
  EXPECT_EQ(qemu.read32(kPlainWord), 0xa9345678u);
  // A serial-block register: an idle port 1 shows 15 free TX places, no RX.
  EXPECT_EQ(qemu.read32(kPort1 + kFifoCnt), 15u << 8);

  // Pin routing goes to the board's bsp_pinset.
  board::reset_pinset();
  auto pin = qemu.request(DRVUART_BRIDGE_OP_PINSET, 7, 3);
  EXPECT_TRUE(pin.answered);
  EXPECT_EQ(pin.status, DRVUART_BRIDGE_ST_OK);
  EXPECT_EQ(board::pin_function(7), 3);

  // What the board cannot do is answered, not dropped.
  struct Bad {
    uint32_t op, addr, value;
  };
  for (Bad bad : {Bad{0, 0, 0}, Bad{99, kPlainWord, 0}, Bad{DRVUART_BRIDGE_OP_IRQ_ENABLE, 256, 1},
                  Bad{DRVUART_BRIDGE_OP_IRQ_ENABLE, 70, 2}, Bad{DRVUART_BRIDGE_OP_IRQ_TAKE, 8, ~0u}}) {
    auto a = qemu.request(bad.op, bad.addr, bad.value);
    EXPECT_TRUE(a.answered) << bad.op;
    EXPECT_EQ(a.status, DRVUART_BRIDGE_ST_BAD_REQUEST) << bad.op << " " << bad.addr;
  }
  EXPECT_EQ(server->stats().bad_requests, 5u);
  EXPECT_EQ(qemu.load(qemu.shm().requests), server->stats().requests);
}

TEST_F(BridgeTest, EnabledVectorSetsItsPendingBitAndRingsOncePerTake) {
  start();
  board->connect_loop(1);
  FakeQemu qemu(server->socket_path());
  ASSERT_NO_FATAL_FAILURE(qemu.handshake());
  const uint32_t vector = sim::kVectorUart1;
  const uint32_t bit = 1u << (vector % 32);

  ASSERT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, 1).status, DRVUART_BRIDGE_ST_OK);
  EXPECT_NE(board->os().isr(static_cast<uint16_t>(vector)), nullptr);
  qemu.write32(kPort1 + kIntEn, 1u << 1);  // receive interrupt
  qemu.write32(kPort1 + kData, 'A');        // looped back to port 1's receiver
  ASSERT_TRUE(qemu.interrupted(kMustHappen));
  EXPECT_EQ(qemu.load(qemu.shm().irq_pending[vector / 32]), bit);

  // While the bit is set, further raises ring no more.
  qemu.write32(kPort1 + kData, 'B');
  ASSERT_TRUE(test::wait_until([&] { return (qemu.read32(kPort1 + kFifoCnt) & 0x1f) == 2; }, kMustHappen));
  EXPECT_FALSE(qemu.interrupted(0ms));
  EXPECT_EQ(server->stats().irqs_raised, 1u);

  // After the guest took the word, the next raise rings again.
  EXPECT_EQ(qemu.take_pending(vector), bit);
  qemu.write32(kPort1 + kIntSta, 1u << 1);
  qemu.write32(kPort1 + kData, 'C');
  ASSERT_TRUE(qemu.interrupted(kMustHappen));
  EXPECT_EQ(qemu.take_pending(vector), bit);
  EXPECT_EQ(qemu.load(qemu.shm().irqs_raised), 2u);
  EXPECT_EQ(qemu.read32(kPort1 + kData), 'A');

  // Disabled: the model's raises no longer reach the guest. (The read above
  // left 'B' and 'C' behind, which may have raised again meanwhile.)
  ASSERT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, 0).status, DRVUART_BRIDGE_ST_OK);
  EXPECT_EQ(board->os().isr(static_cast<uint16_t>(vector)), nullptr);
  qemu.take_pending(vector);
  qemu.interrupted(0ms);
  qemu.write32(kPort1 + kData, 'D');
  ASSERT_TRUE(test::wait_until([&] { return (qemu.read32(kPort1 + kFifoCnt) & 0x1f) == 3; }, kMustHappen));
  EXPECT_FALSE(qemu.interrupted(0ms));
  EXPECT_EQ(qemu.load(qemu.shm().irq_pending[vector / 32]), 0u);
}

// An interrupt forwarded to the guest stays owed until the guest says its
// handler has run: on the paced clock a full receive FIFO then holds its
// line, as for a handler of the host that has not run yet, so a slow guest
// costs time, never characters. After the guest's handler has run the line
// goes on.
TEST_F(BridgeTest, ForwardedInterruptHoldsAFullReceiveFifoUntilTheGuestIsDone) {
  sim::BoardConfig paced;
  paced.clock = sim::ClockMode::Paced;
  paced.realtime = false;
  start(IvshmemServer::kDefaultSpin, paced);
  board->connect_loop(1);
  FakeQemu qemu(server->socket_path());
  ASSERT_NO_FATAL_FAILURE(qemu.handshake());
  const uint32_t vector = sim::kVectorUart1;
  ASSERT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, 1).status, DRVUART_BRIDGE_ST_OK);
  qemu.write32(kPort1 + kIntEn, 1u << 1);
  // 45 characters at 115200 bit/s into a receive FIFO of 31 that nobody reads.
  auto tx_empty = [&] { return ((qemu.read32(kPort1 + kFifoCnt) >> 8) & 0x1f) == 15; };
  for (int batch = 0; batch < 3; ++batch) {
    if (batch > 0) {
      ASSERT_TRUE(test::wait_until(tx_empty, kMustHappen));
    }
    for (int i = 0; i < 15; ++i) qemu.write32(kPort1 + kData, static_cast<uint32_t>('a' + batch * 15 + i));
  }
  ASSERT_TRUE(qemu.interrupted(kMustHappen));
  ASSERT_TRUE(test::wait_until([&] { return (qemu.read32(kPort1 + kFifoCnt) & 0x1f) == 31; }, kMustHappen));
  // The rest waits on the wire while the guest owes its run (the time of a
  // dozen characters and more).
  EXPECT_FALSE(test::wait_until([&] { return board->serial().counters(1).rx_overruns > 0; }, 200ms));
  // The guest's handler: take, drain what is there, done.
  const uint32_t word = vector / 32, bit = 1u << (vector % 32);
  EXPECT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_TAKE, word, ~0u).value, bit);
  std::string got;
  for (int i = 0; i < 31; ++i) got.push_back(static_cast<char>(qemu.read32(kPort1 + kData)));
  qemu.write32(kPort1 + kIntSta, 1u << 1);
  ASSERT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_DONE, word, bit).status, DRVUART_BRIDGE_ST_OK);
  // The held characters come; each raise is owed again until its done.
  while (got.size() < 45) {
    ASSERT_TRUE(test::wait_until([&] { return (qemu.read32(kPort1 + kFifoCnt) & 0x1f) > 0; }, kMustHappen)) << got;
    qemu.request(DRVUART_BRIDGE_OP_IRQ_TAKE, word, ~0u);
    while ((qemu.read32(kPort1 + kFifoCnt) & 0x1f) > 0) got.push_back(static_cast<char>(qemu.read32(kPort1 + kData)));
    qemu.request(DRVUART_BRIDGE_OP_IRQ_DONE, word, bit);
  }
  std::string want;
  for (int i = 0; i < 45; ++i) want.push_back(static_cast<char>('a' + i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(board->serial().counters(1).rx_overruns, 0u);
}

// A take clears only the bits of its mask (a clear of one vector's latch)
// and answers those of them that were set.
TEST_F(BridgeTest, TakeClearsOnlyItsMask) {
  start();
  board->connect_loop(1);
  board->connect_loop(2);
  FakeQemu qemu(server->socket_path());
  ASSERT_NO_FATAL_FAILURE(qemu.handshake());
  constexpr uint32_t kPort2 = 0xfd00c060u;
  static_assert(sim::kVectorUart1 / 32 == sim::kVectorUart2 / 32, "both vectors in one word");
  const uint32_t word = sim::kVectorUart1 / 32;
  const uint32_t bit1 = 1u << (sim::kVectorUart1 % 32), bit2 = 1u << (sim::kVectorUart2 % 32);
  for (uint32_t port : {kPort1, kPort2}) {
    const uint32_t vector = port == kPort1 ? sim::kVectorUart1 : sim::kVectorUart2;
    ASSERT_EQ(qemu.request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, 1).status, DRVUART_BRIDGE_ST_OK);
    qemu.write32(port + kIntEn, 1u << 1);
    qemu.write32(port + kData, 'q');
  }
  ASSERT_TRUE(test::wait_until([&] { return qemu.load(qemu.shm().irq_pending[word]) == (bit1 | bit2); },
                               kMustHappen));
  auto a = qemu.request(DRVUART_BRIDGE_OP_IRQ_TAKE, word, bit1 | 0x1u);
  EXPECT_EQ(a.status, DRVUART_BRIDGE_ST_OK);
  EXPECT_EQ(a.value, bit1);
  EXPECT_EQ(qemu.load(qemu.shm().irq_pending[word]), bit2);
}

// Each request is answered whichever way the hand-off goes: always by the
// doorbell (no spin), by a mix where the spin ends between requests, and
// always by polling (a spin longer than the run).
TEST_F(BridgeTest, HandOffLosesNoRequestWhateverTheSpin) {
  struct Case {
    const char* name;
    std::chrono::microseconds spin;
  };
  for (Case c : {Case{"doorbell only", 0us}, Case{"short spin", 2us}, Case{"default", IvshmemServer::kDefaultSpin},
                 Case{"polling only", 600s}}) {
    SCOPED_TRACE(c.name);
    start(c.spin);
    {
      FakeQemu qemu(server->socket_path());
      ASSERT_NO_FATAL_FAILURE(qemu.handshake());
      constexpr uint32_t kRounds = 2000;
      for (uint32_t i = 0; i < kRounds; ++i) {
        auto w = qemu.request(DRVUART_BRIDGE_OP_WRITE32, kPlainWord, i * 2654435761u);
        ASSERT_TRUE(w.answered) << i;
        auto r = qemu.request(DRVUART_BRIDGE_OP_READ32, kPlainWord);
        ASSERT_TRUE(r.answered) << i;
        ASSERT_EQ(r.value, i * 2654435761u) << i;
      }
      BridgeStats s = server->stats();
      EXPECT_EQ(s.requests, 2 * kRounds);
      if (c.spin == 0us) {
        EXPECT_EQ(qemu.rung(), 2 * kRounds);
      }
      // Polling: only the first request needed the doorbell.
      if (c.spin == 600s) {
        EXPECT_EQ(qemu.rung(), 1u);
      }
    }
    server.reset();
    board.reset();
  }
}

// Threads of this process under SCHED_FIFO at `priority`.
int fifo_threads_at(int priority) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stoi(e.path().filename().string()));
    sched_param p{};
    if (::sched_getscheduler(tid) == SCHED_FIFO && ::sched_getparam(tid, &p) == 0 && p.sched_priority == priority) ++n;
  }
  return n;
}

// Whether this process may make a thread real-time (root, CAP_SYS_NICE).
bool may_use_realtime() {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// Asked for it, the service thread runs under SCHED_FIFO at the priority
// given (and says so) and serves as before; not asked, it keeps the normal
// policy.
TEST_F(BridgeTest, ServiceThreadRunsRealTimeOnlyWhenAsked) {
  if (!may_use_realtime()) GTEST_SKIP() << "no permission for real-time scheduling here";
  for (int rt : {0, IvshmemServer::kServiceRtPriority}) {
    SCOPED_TRACE(rt);
    sim::BoardConfig quiet;
    quiet.realtime = false;  // only the service thread may be real-time
    start(IvshmemServer::kDefaultSpin, quiet, rt);
    {
      FakeQemu qemu(server->socket_path());
      ASSERT_NO_FATAL_FAILURE(qemu.handshake());
      qemu.write32(kPlainWord, 0x5a5a1234u);
      EXPECT_EQ(qemu.read32(kPlainWord), 0x5a5a1234u);
      // It has served, so it has set its policy by now.
      EXPECT_EQ(server->stats().realtime, rt != 0);
      EXPECT_EQ(fifo_threads_at(IvshmemServer::kServiceRtPriority), rt != 0 ? 1 : 0);
    }
    server.reset();
    board.reset();
  }
}

TEST_F(BridgeTest, ClientThatGoesAwayMidWayLeavesTheServerServing) {
  start();
  const uint16_t vector = sim::kVectorUart1;
  {
    // Gone during the set-up.
    FakeQemu early(server->socket_path());
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.receive());
    ASSERT_TRUE(early.receive());
  }
  {
    // Gone after enabling a vector: its forwarding handler is removed.
    FakeQemu late(server->socket_path());
    ASSERT_NO_FATAL_FAILURE(late.handshake());
    ASSERT_EQ(late.request(DRVUART_BRIDGE_OP_IRQ_ENABLE, vector, 1).status, DRVUART_BRIDGE_ST_OK);
    late.write32(kPlainWord, 0xabcd);
    EXPECT_NE(board->os().isr(vector), nullptr);
  }
  ASSERT_TRUE(test::wait_until([&] { return board->os().isr(vector) == nullptr && !server->client_connected(); },
                               kMustHappen));
  // A model raise with no guest reaches nothing.
  board->connect_loop(1);
  board->bus().write32(kPort1 + kIntEn, 1u << 1);
  board->bus().write32(kPort1 + kData, 'x');

  // The next client gets fresh memory and is served.
  FakeQemu next(server->socket_path());
  ASSERT_NO_FATAL_FAILURE(next.handshake());
  EXPECT_EQ(next.load(next.shm().requests), 0u);
  EXPECT_EQ(next.load(next.shm().irq_pending[vector / 32]), 0u);
  EXPECT_EQ(next.read32(kPlainWord), 0xabcdu);  // the model kept its state
  EXPECT_TRUE(server->wait_clients(2, kMustHappen));

  // A second client while one is connected is turned away.
  FakeQemu extra(server->socket_path());
  EXPECT_FALSE(extra.receive());
  EXPECT_EQ(next.read32(kPlainWord), 0xabcdu);
}

}  // namespace
}  // namespace drvuart::vm
