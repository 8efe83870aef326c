#include "ivshmem_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "board.h"
#include "bus.h"
#include "io/unique_fd.h"
#include "os/os_layer.h"
#include "x_hal_io.h"
#include "x_os.h"

namespace drvuart::vm {

using sim::io::UniqueFd;
using sim::io::WakeFd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kProtocolVersion = 0;
constexpr auto kSendTimeout = std::chrono::seconds(1);

// Every word of the shared memory is also the guest's: reached only through
// atomic_ref, so that neither side's compiler may tear, merge or cache it.
uint32_t load(const drvuart_bridge_u32& word, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<drvuart_bridge_u32>(const_cast<drvuart_bridge_u32&>(word)).load(order);
}
void store(drvuart_bridge_u32& word, uint32_t value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<drvuart_bridge_u32>(word).store(value, order);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__arm__) && (__ARM_ARCH >= 7 || defined(__ARM_ARCH_6K__)))
  asm volatile("yield" ::: "memory");
#else
  // ARMv6 before 6K has no yield hint: the loop just spins.
  asm volatile("" ::: "memory");
#endif
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// One protocol message: the 8-byte little-endian number, with a descriptor
// when fd >= 0.
bool send_message(int sock, int64_t value, int fd) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  iovec iov{bytes, sizeof bytes};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof bytes)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void drain_eventfd(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

}  // namespace

struct IvshmemServer::Impl {
  sim::Board& board;
  std::chrono::microseconds spin;
  int rt_priority;
  std::string dir;
  std::string socket_path;
  UniqueFd shm_fd;
  drvuart_bridge_shm* shm = nullptr;
  UniqueFd doorbell_fd;  // the guest rings it (we read)
  UniqueFd irq_fd;       // we write it to raise the guest's vector 0
  UniqueFd listen_fd;
  UniqueFd client_fd;
  WakeFd stop;
  std::atomic<bool> stopping{false};
  std::thread thread;

  uint32_t last_seq = 0;  // service thread only
  std::bitset<DRVUART_BRIDGE_VECTORS> enabled;  // service thread only

  std::atomic<uint64_t> requests{0}, doorbells{0}, polled{0}, irqs_raised{0}, bad_requests{0};
  std::atomic<bool> realtime{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t clients = 0;     // under mu
  bool connected = false;   // under mu

  Impl(sim::Board& b, std::chrono::microseconds s, int rt) : board(b), spin(s), rt_priority(rt) {}
  ~Impl();

  void run();
  void accept_client();
  void check_client();
  void drop_client();
  void reset_shared_memory();
  bool serve_one();
  void perform(uint32_t op, uint32_t addr, uint32_t value, uint32_t* rsp_value, uint32_t* rsp_status);
  void enable_vector(uint32_t vector, bool on);
  void disable_all_vectors();
  void raise(uint16_t vector);
};

namespace {

// The forwarding handler is a plain function (x_reg_isr's handlers take only
// the vector): it finds the one live server here.
std::atomic<IvshmemServer::Impl*> g_live{nullptr};

void forward_irq(UINT16 vector) {
  IvshmemServer::Impl* server = g_live.load(std::memory_order_acquire);
  if (server != nullptr) server->raise(vector);
}

}  // namespace

IvshmemServer::Impl::~Impl() {
  if (shm != nullptr) ::munmap(shm, DRVUART_BRIDGE_SHM_SIZE);
  listen_fd.reset();
  if (!socket_path.empty()) ::unlink(socket_path.c_str());
  if (!dir.empty()) ::rmdir(dir.c_str());
}

// Interrupt context of the host's OS layer, on whichever thread took the
// model's raise: an atomic bit and at most one eventfd write, nothing that
// blocks.
void IvshmemServer::Impl::raise(uint16_t vector) {
  const uint32_t bit = 1u << (vector % 32u);
  std::atomic_ref<drvuart_bridge_u32> word(shm->irq_pending[vector / 32u]);
  const bool was_set = (word.fetch_or(bit, std::memory_order_seq_cst) & bit) != 0;
  // Owed until the guest's handler has run (DRVUART_BRIDGE_OP_IRQ_DONE).
  board.os().hold_irq(vector, true);
  if (was_set) return;  // the guest owes a run already
  std::atomic_ref<drvuart_bridge_u32>(shm->irqs_raised).fetch_add(1, std::memory_order_relaxed);
  irqs_raised.fetch_add(1, std::memory_order_relaxed);
  uint64_t one = 1;
  while (::write(irq_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void IvshmemServer::Impl::enable_vector(uint32_t vector, bool on) {
  if (enabled[vector] == on) return;
  ::x_reg_isr(static_cast<UINT16>(vector), on ? forward_irq : nullptr, nullptr);
  if (!on) board.os().hold_irq(static_cast<uint16_t>(vector), false);  // no guest runs it any more
  enabled[vector] = on;
}

void IvshmemServer::Impl::disable_all_vectors() {
  for (uint32_t v = 0; v < DRVUART_BRIDGE_VECTORS; ++v) enable_vector(v, false);
}

void IvshmemServer::Impl::reset_shared_memory() {
  store(shm->magic, 0, std::memory_order_seq_cst);
  std::memset(reinterpret_cast<char*>(shm) + sizeof shm->magic, 0, DRVUART_BRIDGE_SHM_SIZE - sizeof shm->magic);
  store(shm->version, DRVUART_BRIDGE_VERSION);
  last_seq = 0;
  store(shm->magic, DRVUART_BRIDGE_MAGIC, std::memory_order_seq_cst);
}

void IvshmemServer::Impl::perform(uint32_t op, uint32_t addr, uint32_t value, uint32_t* rsp_value,
                                  uint32_t* rsp_status) {
  sim::Bus& bus = board.bus();
  *rsp_value = 0;
  *rsp_status = DRVUART_BRIDGE_ST_OK;
  switch (op) {
    case DRVUART_BRIDGE_OP_READ32:
      *rsp_value = bus.read32(addr);
      return;
    case DRVUART_BRIDGE_OP_WRITE32:
      bus.write32(addr, value);
      return;
    case DRVUART_BRIDGE_OP_READ8:
      *rsp_value = bus.read8(addr);
      return;
    case DRVUART_BRIDGE_OP_WRITE8:
      bus.write8(addr, static_cast<uint8_t>(value & 0xffu));
      return;
    case DRVUART_BRIDGE_OP_IRQ_ENABLE:
      if (addr < DRVUART_BRIDGE_VECTORS && value <= 1) {
        enable_vector(addr, value != 0);
        return;
      }
      break;
    case DRVUART_BRIDGE_OP_IRQ_TAKE:
      if (addr < DRVUART_BRIDGE_VECTORS / 32u) {
        std::atomic_ref<drvuart_bridge_u32> word(shm->irq_pending[addr]);
        *rsp_value = word.fetch_and(~value, std::memory_order_seq_cst) & value;
        return;
      }
      break;
    case DRVUART_BRIDGE_OP_IRQ_DONE:
      if (addr < DRVUART_BRIDGE_VECTORS / 32u) {
        // Released first, then looked at again: a raise in between sets
        // its bit before it holds, so it is held whichever comes last.
        for (uint32_t b = 0; b < 32; ++b) {
          if ((value & (1u << b)) != 0) board.os().hold_irq(static_cast<uint16_t>(addr * 32 + b), false);
        }
        const uint32_t again = load(shm->irq_pending[addr], std::memory_order_seq_cst) & value;
        for (uint32_t b = 0; b < 32; ++b) {
          if ((again & (1u << b)) != 0) board.os().hold_irq(static_cast<uint16_t>(addr * 32 + b), true);
        }
        return;
      }
      break;
    case DRVUART_BRIDGE_OP_PINSET:
      *rsp_value = static_cast<uint32_t>(::bsp_pinset(addr, value));
      return;
    default:
      break;
  }
  *rsp_status = DRVUART_BRIDGE_ST_BAD_REQUEST;
  bad_requests.fetch_add(1, std::memory_order_relaxed);
}

// The guest's request words are read only after req_seq (acquire), and the
// answer is published by rsp_seq (release) after its words.
bool IvshmemServer::Impl::serve_one() {
  const uint32_t seq = load(shm->req_seq, std::memory_order_acquire);
  if (seq == last_seq) return false;
  uint32_t rsp_value = 0, rsp_status = 0;
  perform(load(shm->req_op), load(shm->req_addr), load(shm->req_value), &rsp_value, &rsp_status);
  store(shm->rsp_value, rsp_value);
  store(shm->rsp_status, rsp_status);
  store(shm->requests, load(shm->requests) + 1);
  // Polling from before the answer is seen: a guest quick with its next
  // request (it asks again as soon as it has this answer) finds the board
  // polling and needs no doorbell.
  if (spin.count() != 0) store(shm->board_polling, 1, std::memory_order_seq_cst);
  store(shm->rsp_seq, seq, std::memory_order_release);
  last_seq = seq;
  requests.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void IvshmemServer::Impl::accept_client() {
  UniqueFd fd(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  if (client_fd) check_client();
  if (client_fd) return;  // one guest at a time: a second one is turned away (closed)
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendTimeout).count();
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  reset_shared_memory();
  drain_eventfd(doorbell_fd.get());
  drain_eventfd(irq_fd.get());
  const int64_t id = DRVUART_BRIDGE_GUEST_PEER;
  bool ok = send_message(fd.get(), kProtocolVersion, -1) && send_message(fd.get(), id, -1) &&
            send_message(fd.get(), -1, shm_fd.get()) &&
            send_message(fd.get(), DRVUART_BRIDGE_BOARD_PEER, doorbell_fd.get()) &&
            send_message(fd.get(), id, irq_fd.get());
  if (!ok) return;  // gone half-way: closed, the next one may come
  client_fd = std::move(fd);
  std::lock_guard lock(mu);
  ++clients;
  connected = true;
  cv.notify_all();
}

// QEMU sends nothing: a readable socket means it has gone (or sent
// garbage, which is dropped).
void IvshmemServer::Impl::check_client() {
  char buf[64];
  ssize_t got = ::recv(client_fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) drop_client();
}

void IvshmemServer::Impl::drop_client() {
  client_fd.reset();
  disable_all_vectors();
  store(shm->board_polling, 0);
  std::lock_guard lock(mu);
  connected = false;
  cv.notify_all();
}

// After each request the thread spins on req_seq for `spin` (50 us by
// default, renewed by each request it finds) before it sleeps on the
// doorbell: a driver's accesses come in bursts (an interrupt handler reads a
// status, a count and a FIFO's worth of data), and within a burst a poll
// answers in well under a microsecond where a doorbell costs an eventfd
// write in QEMU and a wake-up here. A quiet guest costs nothing.
//
// The spin's tail, after a burst's last request, holds a host CPU for
// nothing, which matters where the host has no CPU to spare beside the
// guest's vCPUs (drvuart-vm then asks for kShortSpin): on two host cores
// with two vCPUs busy (the guest's interrupt handler on one, the thread it
// woke on the other) one of them waited behind it. Pinned to two loaded
// cores, with that placement the 1 MiB loop at 115200 moved 0.77 of the
// line with 50 us and 0.94 with 15 us; with the handler and the thread on
// one vCPU about 0.99 either way. With CPUs to spare the longer spin is
// better: at 921600, where bursts come every FIFO's worth (163 us), 0.74-0.77
// against 0.63-0.66.
//
// Real-time (drvuart-vm asks for it): the guest's vCPU busy-waits for each
// answer with its interrupts off, so a service thread that has to wait for
// a time slice behind other work on a busy host (QEMU's other vCPU, a build)
// stalls the guest for a whole slice per register access; under SCHED_FIFO a
// doorbell gets the thread a CPU at once. Its spin is bounded by `spin`
// after the last request, so it holds a CPU from normal work for at most
// that long once the guest goes quiet.
void IvshmemServer::Impl::run() {
  // Before the first access: the host layer's lock looks at the policy of
  // its holders once per thread.
  if (rt_priority > 0) realtime.store(os::make_current_thread_realtime(rt_priority));
  for (;;) {
    if (client_fd && serve_one()) {
      while (serve_one()) {
      }
      if (spin.count() == 0) continue;  // never polls: every request rings
      auto until = Clock::now() + spin;
      while (!stopping.load(std::memory_order_relaxed)) {
        if (serve_one()) {
          polled.fetch_add(1, std::memory_order_relaxed);
          until = Clock::now() + spin;
        } else if (Clock::now() >= until) {
          break;
        } else {
          cpu_relax();
        }
      }
      // The board's half of the hand-off: polling off, a full barrier, one
      // more look. A guest that saw board_polling set has stored req_seq
      // before it looked, so its request is seen here; one that saw it clear
      // rings the doorbell.
      // (An exchange is a full barrier on every host, as the guest's smp_mb.)
      std::atomic_ref<drvuart_bridge_u32>(shm->board_polling).exchange(0, std::memory_order_seq_cst);
      if (load(shm->req_seq, std::memory_order_seq_cst) != last_seq) continue;
    }

    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {stop.fd(), POLLIN, 0};
    fds[n++] = {listen_fd.get(), POLLIN, 0};
    if (client_fd) {
      fds[n++] = {client_fd.get(), POLLIN, 0};
      fds[n++] = {doorbell_fd.get(), POLLIN, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0 || stopping.load()) return;
    // A client's end before a new one's connection: the new one takes its place.
    if (client_fd && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) check_client();
    if (fds[1].revents & POLLIN) accept_client();
    if (client_fd && (fds[3].revents & POLLIN)) {
      drain_eventfd(doorbell_fd.get());
      doorbells.fetch_add(1, std::memory_order_relaxed);
      store(shm->doorbells, load(shm->doorbells) + 1);
    }
  }
}

std::unique_ptr<IvshmemServer> IvshmemServer::start(sim::Board& board, std::string* error,
                                                    std::chrono::microseconds spin, int rt_priority) {
  static_assert(kServiceRtPriority > 0 && kServiceRtPriority < os::kDispatcherRtPriority);
  auto impl = std::make_unique<Impl>(board, spin, rt_priority);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/drvuart-vm-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    *error = errno_text(("cannot make a directory " + templ).c_str());
    return nullptr;
  }
  impl->dir = templ;
  impl->socket_path = impl->dir + "/ivshmem.sock";
  sockaddr_un addr{};
  if (impl->socket_path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + impl->socket_path + " (set TMPDIR to a shorter folder)";
    return nullptr;
  }

  impl->shm_fd.reset(::memfd_create("drvuart-bridge", MFD_CLOEXEC));
  if (!impl->shm_fd || ::ftruncate(impl->shm_fd.get(), DRVUART_BRIDGE_SHM_SIZE) != 0) {
    *error = errno_text("shared memory");
    return nullptr;
  }
  void* mem = ::mmap(nullptr, DRVUART_BRIDGE_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, impl->shm_fd.get(), 0);
  if (mem == MAP_FAILED) {
    *error = errno_text("mmap of the shared memory");
    return nullptr;
  }
  impl->shm = static_cast<drvuart_bridge_shm*>(mem);
  impl->reset_shared_memory();

  impl->doorbell_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->irq_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->doorbell_fd || !impl->irq_fd || !impl->stop.ok()) {
    *error = errno_text("eventfd");
    return nullptr;
  }

  impl->listen_fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, impl->socket_path.c_str(), impl->socket_path.size() + 1);
  if (!impl->listen_fd || ::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd.get(), 4) != 0) {
    *error = errno_text(("socket " + impl->socket_path).c_str());
    return nullptr;
  }

  Impl* expected = nullptr;
  if (!g_live.compare_exchange_strong(expected, impl.get())) {
    *error = "another bridge server is live in this process";
    return nullptr;
  }
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<IvshmemServer>(new IvshmemServer(std::move(impl)));
}

IvshmemServer::IvshmemServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IvshmemServer::~IvshmemServer() {
  impl_->stopping.store(true);
  impl_->stop.signal();
  impl_->thread.join();
  // Removing a handler waits until it is not running, so after this no raise
  // reaches the memory that goes below.
  impl_->disable_all_vectors();
  impl_->client_fd.reset();
  g_live.store(nullptr, std::memory_order_release);
}

const std::string& IvshmemServer::socket_path() const { return impl_->socket_path; }
const std::string& IvshmemServer::dir() const { return impl_->dir; }

BridgeStats IvshmemServer::stats() const {
  BridgeStats s;
  {
    std::lock_guard lock(impl_->mu);
    s.clients = impl_->clients;
  }
  s.requests = impl_->requests.load();
  s.doorbells = impl_->doorbells.load();
  s.polled = impl_->polled.load();
  s.irqs_raised = impl_->irqs_raised.load();
  s.bad_requests = impl_->bad_requests.load();
  s.realtime = impl_->realtime.load();
  return s;
}

bool IvshmemServer::client_connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connected;
}

bool IvshmemServer::wait_clients(uint64_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, deadline, [&] { return impl_->clients >= count; });
}

}  // namespace drvuart::vm
