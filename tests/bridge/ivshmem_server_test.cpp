// The bridge's host side against a client that plays QEMU's part: it connects
// to the server's socket, takes the protocol's messages and descriptors, maps
// the memory and makes the guest's register requests and interrupt waits.
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "board/board_services.h"
#include "bus.h"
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

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

struct Message {
  int64_t value = 0;
  Fd fd;
};

// QEMU's side of the socket and the memory, as the ivshmem-doorbell device
// and its guest driver use them.
class FakeQemu {
 public:
  explicit FakeQemu(const std::string& path) {
    sock_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(sock_.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{DRVUART_SLOW_BUILD ? 30 : 10, 0};
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeQemu() {
    if (shm_ != nullptr) ::munmap(shm_, DRVUART_BRIDGE_SHM_SIZE);
  }
  bool connected() const { return connected_; }
  void disconnect() { sock_ = Fd(); }

  std::optional<Message> receive() {
    uint8_t bytes[8];
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_.fd, &msg, MSG_CMSG_CLOEXEC);
    if (n != 8) return std::nullopt;
    Message m;
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    m.value = static_cast<int64_t>(v);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        m.fd = Fd(fd);
      }
    }
    return m;
  }

  // The five messages of the set-up, checked as QEMU reads them.
  void handshake() {
    auto version = receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value, 0);
    EXPECT_LT(version->fd.fd, 0);
    auto id = receive();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value, DRVUART_BRIDGE_GUEST_PEER);
    auto shm = receive();
    ASSERT_TRUE(shm);
    EXPECT_EQ(shm->value, -1);
    ASSERT_GE(shm->fd.fd, 0);
    auto peer = receive();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->value, DRVUART_BRIDGE_BOARD_PEER);
    ASSERT_GE(peer->fd.fd, 0);
    auto setup = receive();
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->value, DRVUART_BRIDGE_GUEST_PEER);
    ASSERT_GE(setup->fd.fd, 0);
    void* mem = ::mmap(nullptr, DRVUART_BRIDGE_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, shm->fd.fd, 0);
    ASSERT_NE(mem, MAP_FAILED);
    shm_ = static_cast<drvuart_bridge_shm*>(mem);
    doorbell_ = std::move(peer->fd);
    irq_ = std::move(setup->fd);
  }

  drvuart_bridge_shm& shm() { return *shm_; }
  static uint32_t load(drvuart_bridge_u32& w) {
    return std::atomic_ref<drvuart_bridge_u32>(w).load(std::memory_order_acquire);
  }
  static void store(drvuart_bridge_u32& w, uint32_t v) {
    std::atomic_ref<drvuart_bridge_u32>(w).store(v, std::memory_order_release);
  }

  struct Answer {
    bool answered = false;
    uint32_t value = 0;
    uint32_t status = 0;
  };
  // One request as the guest makes it: the words, req_seq, a full barrier,
  // the doorbell unless the board polls, then a bounded wait for rsp_seq.
  Answer request(uint32_t op, uint32_t addr, uint32_t value = 0) {
    drvuart_bridge_shm& s = *shm_;
    store(s.req_op, op);
    store(s.req_addr, addr);
    store(s.req_value, value);
    const uint32_t seq = ++seq_;
    store(s.req_seq, seq);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (load(s.board_polling) == 0) {
      uint64_t one = 1;
      EXPECT_EQ(::write(doorbell_.fd, &one, sizeof one), 8);
      ++rung_;
    }
    Answer a;
    const auto until = std::chrono::steady_clock::now() + kMustHappen;
    while (load(s.rsp_seq) != seq) {
      if (std::chrono::steady_clock::now() >= until) return a;
      std::this_thread::yield();
    }
    a.answered = true;
    a.value = load(s.rsp_value);
    a.status = load(s.rsp_status);
    return a;
  }
  uint32_t read32(uint32_t addr) {
    Answer a = request(DRVUART_BRIDGE_OP_READ32, addr);
    EXPECT_TRUE(a.answered);
    return a.value;
  }
  void write32(uint32_t addr, uint32_t v) { EXPECT_TRUE(request(DRVUART_BRIDGE_OP_WRITE32, addr, v).answered); }

  // Waits for the interrupt eventfd (QEMU's vector 0) and takes its count.
  bool interrupted(std::chrono::milliseconds deadline) {
    pollfd p{irq_.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
    uint64_t count;
    return ::read(irq_.fd, &count, sizeof count) == 8;
  }
  // The guest handler's step: take the pending word.
  uint32_t take_pending(uint32_t vector) {
    return std::atomic_ref<drvuart_bridge_u32>(shm_->irq_pending[vector / 32]).exchange(0);
  }
  uint64_t rung() const { return rung_; }

 private:
  Fd sock_;
  bool connected_ = false;
  drvuart_bridge_shm* shm_ = nullptr;
  Fd doorbell_, irq_;
  uint32_t seq_ = 0;
  uint64_t rung_ = 0;
};

struct BridgeTest : ::testing::Test {
  void start(std::chrono::microseconds spin = IvshmemServer::kDefaultSpin) {
    board = std::make_unique<sim::Board>();
    std::string error;
    server = IvshmemServer::start(*board, &error, spin);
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
                  Bad{DRVUART_BRIDGE_OP_IRQ_ENABLE, 70, 2}}) {
    auto a = qemu.request(bad.op, bad.addr, bad.value);
    EXPECT_TRUE(a.answered) << bad.op;
    EXPECT_EQ(a.status, DRVUART_BRIDGE_ST_BAD_REQUEST) << bad.op << " " << bad.addr;
  }
  EXPECT_EQ(server->stats().bad_requests, 4u);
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
