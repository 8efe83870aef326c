/*
 * Plays the guest's side of the register bridge over a UNIX socket and shared memory. The
 * constructor connects, and a successful handshake() must come before request(), interrupted() or
 * take_pending(), because it fills in the mapping and the two eventfds they use. After that the
 * socket carries no requests: those go through the shared words, numbered by seq_, and the
 * doorbell is written only when the board is not polling.
 */
#include "bridge_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace drvuart::vm {

using Clock = std::chrono::steady_clock;

// Any failure returns early and leaves sock_ empty, which is what connected() reports.
BridgeClient::BridgeClient(const std::string& socket_path, std::chrono::milliseconds recv_timeout) {
  sim::io::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  // A path exactly as long as sun_path is refused too, since its terminating NUL would not fit.
  if (!sock || socket_path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const auto ms = recv_timeout.count();
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sock_ = std::move(sock);
}

BridgeClient::~BridgeClient() {
  if (shm_ != nullptr) ::munmap(shm_, DRVUART_BRIDGE_SHM_SIZE);
}

std::optional<BridgeClient::Message> BridgeClient::receive() {
  uint8_t bytes[8];
  iovec iov{bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock_.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  Message m;
  // Descriptors are taken before the length check, so one that came with a short message is owned
  // by m and closed on return.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      m.fd.reset(fd);
    }
  }
  // A timeout, a closed socket and a short read all end here.
  if (n != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
  uint64_t v = 0;
  // Little-endian, so the last byte goes in first; eight 0xff bytes give -1, the number of the
  // shared memory message.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  m.value = static_cast<int64_t>(v);
  return m;
}

bool BridgeClient::handshake(std::string* error) {
  struct Expect {
    const char* what;
    int64_t value;
    bool with_fd;
  };
  const Expect expected[] = {
      {"version", 0, false},
      {"own id", DRVUART_BRIDGE_GUEST_PEER, false},
      {"shared memory", -1, true},
      {"the board's connect notification", DRVUART_BRIDGE_BOARD_PEER, true},
      {"interrupt set-up", DRVUART_BRIDGE_GUEST_PEER, true},
  };
  // Indexed like expected: 2 is the memory, 3 the doorbell, 4 the interrupt. Those not moved out
  // close on return; the mapping outlives its descriptor.
  sim::io::UniqueFd fds[5];
  for (size_t i = 0; i < 5; ++i) {
    auto m = receive();
    if (!m) {
      *error = std::string("no ") + expected[i].what + " message";
      return false;
    }
    if (m->value != expected[i].value || static_cast<bool>(m->fd) != expected[i].with_fd) {
      *error = std::string(expected[i].what) + ": " + std::to_string(m->value) +
               (m->fd ? " with a descriptor" : " without a descriptor");
      return false;
    }
    fds[i] = std::move(m->fd);
  }
  void* mem = ::mmap(nullptr, DRVUART_BRIDGE_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fds[2].get(), 0);
  if (mem == MAP_FAILED) {
    *error = std::string("mmap: ") + std::strerror(errno);
    return false;
  }
  shm_ = static_cast<drvuart_bridge_shm*>(mem);
  doorbell_ = std::move(fds[3]);
  irq_ = std::move(fds[4]);
  // Continues from the number already in memory, so the first request differs from it and is seen
  // as new.
  seq_ = load(shm_->req_seq);
  return true;
}

uint32_t BridgeClient::load(const drvuart_bridge_u32& word) {
  return std::atomic_ref<drvuart_bridge_u32>(const_cast<drvuart_bridge_u32&>(word)).load(std::memory_order_acquire);
}

void BridgeClient::store(drvuart_bridge_u32& word, uint32_t value) {
  std::atomic_ref<drvuart_bridge_u32>(word).store(value, std::memory_order_release);
}

BridgeClient::Answer BridgeClient::request(uint32_t op, uint32_t addr, uint32_t value,
                                           std::chrono::milliseconds deadline) {
  drvuart_bridge_shm& s = *shm_;
  // The words must be in place before req_seq changes, as the board reads them once it sees a new
  // number.
  store(s.req_op, op);
  store(s.req_addr, addr);
  store(s.req_value, value);
  const uint32_t seq = ++seq_;
  // The guest's half: req_seq, a full barrier (the exchange), then the look
  // at board_polling.
  std::atomic_ref<drvuart_bridge_u32>(s.req_seq).exchange(seq, std::memory_order_seq_cst);
  if (std::atomic_ref<drvuart_bridge_u32>(s.board_polling).load(std::memory_order_seq_cst) == 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(doorbell_.get(), &one, sizeof one);
    ++rung_;
  }
  Answer a;
  const auto until = Clock::now() + deadline;
  unsigned spins = 0;
  // Compares for equality, so a late answer to an earlier request that timed out is not taken for
  // this one.
  while (load(s.rsp_seq) != seq) {
    // Spins as the guest does, but lets the board's thread run on a host
    // with fewer cores than threads.
    if (++spins % 64 == 0) {
      // The clock is read only on every 64th spin, so the wait can run slightly past the deadline.
      if (Clock::now() >= until) return a;
      std::this_thread::yield();
    }
  }
  a.answered = true;
  // Read after rsp_seq matched; its acquire load pairs with the server's release store, so these
  // belong to this request.
  a.value = load(s.rsp_value);
  a.status = load(s.rsp_status);
  return a;
}

bool BridgeClient::interrupted(std::chrono::milliseconds deadline) {
  pollfd p{irq_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return false;
  uint64_t count;
  // The read resets the eventfd's count, so several raises before it count as one interrupt.
  return ::read(irq_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

uint32_t BridgeClient::take_pending(uint32_t vector) {
  // Clears and returns the whole word, not one bit: vector 40 takes word 1, vectors 32 to 63, and
  // is bit 8 there.
  return std::atomic_ref<drvuart_bridge_u32>(shm_->irq_pending[vector / 32]).exchange(0);
}

}  // namespace drvuart::vm
