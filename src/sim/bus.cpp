// The bus: address decoding with a fast path for the I/O window, plain
// register storage, sparse RAM, bus errors, the debug view and the access
// trace; and the sim_io_* functions behind the driver's register macros.
#include "bus_impl.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "board/board_services.h"
#include "serial_model.h"
#include "x_hal_io.h"

namespace drvuart::sim {

namespace {

constexpr uint32_t kSerialOffset = kSerialBase - kIoBase;

// True when [addr, addr + width) lies inside the region [base, base + size).
inline bool inside(uint32_t addr, uint32_t width, uint32_t base, uint32_t size) {
  const uint32_t off = addr - base;
  return off < size && size - off >= width;
}

}  // namespace

BusImpl::BusImpl(detail::SerialModel& serial)
    : serial_(serial),
      io_(new std::atomic<uint32_t>[kIoSize / 4]),
      pages_(kRamSize >> kPageBits) {
  for (uint32_t i = 0; i < kIoSize / 4; ++i) io_[i].store(0, std::memory_order_relaxed);
}

BusImpl::~BusImpl() = default;

void BusImpl::bus_error(const char* what, uint32_t addr) {
  errors_.fetch_add(1, std::memory_order_relaxed);
  char line[96];
  std::snprintf(line, sizeof line, "sim: bus error: %s at 0x%08" PRIx32 "\n", what, addr);
  board::KernelLog::instance().print(line);
}

void BusImpl::record(uint32_t addr, uint32_t value, uint8_t width, bool write) {
  std::lock_guard lk(trace_mu_);
  const uint64_t seq = ++trace_seq_;
  if (trace_.size() < kTraceCapacity) trace_.push_back(BusAccess{seq, addr, value, width, write});
}

uint8_t BusImpl::ram_get(uint32_t off) const {
  const auto& page = pages_[off >> kPageBits];
  return page ? page[off & (kPageSize - 1)] : 0;
}

void BusImpl::ram_set(uint32_t off, uint8_t value) {
  auto& page = pages_[off >> kPageBits];
  if (!page) {
    if (value == 0) return;  // an untouched page reads 0 anyway
    page = std::make_unique<uint8_t[]>(kPageSize);  // zero-filled
  }
  page[off & (kPageSize - 1)] = value;
}

uint32_t BusImpl::ram_load32(uint32_t off) const {
  std::lock_guard lk(ram_mu_);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(ram_get(off + i)) << (8 * i);
  return v;
}

void BusImpl::ram_store32(uint32_t off, uint32_t value) {
  std::lock_guard lk(ram_mu_);
  for (uint32_t i = 0; i < 4; ++i) ram_set(off + i, static_cast<uint8_t>(value >> (8 * i)));
}

// The fast path: two compares decide between the serial block, the plain
// window and everything else; no map lookup, no bus-wide lock.
uint32_t BusImpl::load32(uint32_t addr) {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize && (addr & 3) == 0) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) return serial_.read32(soff);
    return io_[off >> 2].load(std::memory_order_relaxed);
  }
  if (inside(addr, 4, kRamBase, kRamSize)) return ram_load32(addr - kRamBase);
  bus_error("read32", addr);
  return 0;
}

void BusImpl::store32(uint32_t addr, uint32_t value) {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize && (addr & 3) == 0) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) {
      serial_.write32(soff, value);
      return;
    }
    io_[off >> 2].store(value, std::memory_order_relaxed);
    return;
  }
  if (inside(addr, 4, kRamBase, kRamSize)) {
    ram_store32(addr - kRamBase, value);
    return;
  }
  bus_error("write32", addr);
}

uint8_t BusImpl::load8(uint32_t addr) {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) return serial_.read8(soff);
    return static_cast<uint8_t>(io_[off >> 2].load(std::memory_order_relaxed) >> (8 * (addr & 3)));
  }
  if (inside(addr, 1, kRamBase, kRamSize)) {
    std::lock_guard lk(ram_mu_);
    return ram_get(addr - kRamBase);
  }
  bus_error("read8", addr);
  return 0;
}

void BusImpl::store8(uint32_t addr, uint8_t value) {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) {
      serial_.write8(soff, value);
      return;
    }
    // A byte store changes the addressed byte of the little-endian word.
    const unsigned shift = 8 * (addr & 3);
    auto& word = io_[off >> 2];
    uint32_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, (old & ~(0xffu << shift)) | (uint32_t{value} << shift),
                                       std::memory_order_relaxed)) {
    }
    return;
  }
  if (inside(addr, 1, kRamBase, kRamSize)) {
    std::lock_guard lk(ram_mu_);
    ram_set(addr - kRamBase, value);
    return;
  }
  bus_error("write8", addr);
}

uint32_t BusImpl::read32(uint32_t addr) {
  const uint32_t v = load32(addr);
  if (trace_on_.load(std::memory_order_relaxed)) record(addr, v, 4, false);
  return v;
}

void BusImpl::write32(uint32_t addr, uint32_t value) {
  if (trace_on_.load(std::memory_order_relaxed)) record(addr, value, 4, true);
  store32(addr, value);
}

uint8_t BusImpl::read8(uint32_t addr) {
  const uint8_t v = load8(addr);
  if (trace_on_.load(std::memory_order_relaxed)) record(addr, v, 1, false);
  return v;
}

void BusImpl::write8(uint32_t addr, uint8_t value) {
  if (trace_on_.load(std::memory_order_relaxed)) record(addr, value, 1, true);
  store8(addr, value);
}

uint32_t BusImpl::peek32(uint32_t addr) const {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize && (addr & 3) == 0) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) return serial_.peek32(soff);
    return io_[off >> 2].load(std::memory_order_relaxed);
  }
  if (inside(addr, 4, kRamBase, kRamSize)) return ram_load32(addr - kRamBase);
  return 0;  // the debug view neither logs nor counts
}

void BusImpl::poke32(uint32_t addr, uint32_t value) {
  const uint32_t off = addr - kIoBase;
  if (off < kIoSize && (addr & 3) == 0) {
    const uint32_t soff = off - kSerialOffset;
    if (soff < detail::kSerialBlockSize) {
      serial_.poke32(soff, value);
      return;
    }
    io_[off >> 2].store(value, std::memory_order_relaxed);
    return;
  }
  if (inside(addr, 4, kRamBase, kRamSize)) ram_store32(addr - kRamBase, value);
}

uint64_t BusImpl::bus_errors() const { return errors_.load(std::memory_order_relaxed); }

void BusImpl::set_trace(bool on) { trace_on_.store(on, std::memory_order_relaxed); }

std::vector<BusAccess> BusImpl::trace() const {
  std::lock_guard lk(trace_mu_);
  return trace_;
}

void BusImpl::clear_trace() {
  std::lock_guard lk(trace_mu_);
  trace_.clear();
}

// ------------------------------------------------------------ sim_io_*

namespace {

std::atomic<BusImpl*> g_bus{nullptr};
std::atomic<uint64_t> g_orphan_errors{0};

// Accesses that loaded g_bus and have not finished; unpublishing waits for
// them so the bus is never destroyed under a running access. Each thread
// that accesses registers marks its accesses in a slot of its own: one
// atomic store per access, on a line no other thread writes, where a shared
// count would take two read-modify-writes of a line every accessing thread
// pulls over. A thread that finds no free slot counts in g_in_flight.
struct alignas(64) AccessSlot {
  std::atomic<bool> busy{false};   // an access of the owner is running
  std::atomic<bool> taken{false};  // a thread owns the slot
};
constexpr unsigned kAccessSlots = 64;
AccessSlot g_slots[kAccessSlots];
std::atomic<uint32_t> g_in_flight{0};

// The calling thread's slot (nullptr until its first access, and when none
// was free) and how deep it is in accesses: a handler that a register
// access runs makes accesses of its own inside it. Initial-exec: these are
// read twice per access, and the general model costs a call each time.
#define DRVUART_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local AccessSlot* t_slot DRVUART_FAST_TLS = nullptr;
thread_local bool t_slot_tried DRVUART_FAST_TLS = false;
thread_local unsigned t_access_depth DRVUART_FAST_TLS = 0;

// A thread gives its slot back when it ends, through a thread-specific key
// rather than a thread_local with a destructor: registering such a
// destructor makes the C library allocate a record that only the thread's
// own TLS points to, so a leak check that misses a running thread's TLS
// (as the exit check at the end of a long fuzz run did) reports it as lost.
// The key holds no memory of its own; its value is the slot.
// Runs on the ending thread itself.
void release_slot(void* slot) {
  static_cast<AccessSlot*>(slot)->taken.store(false, std::memory_order_release);
  t_slot = nullptr;
}

pthread_key_t slot_key() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    if (pthread_key_create(&k, release_slot) != 0) std::abort();
    return k;
  }();
  return key;
}

void claim_slot() {
  t_slot_tried = true;
  const pthread_key_t key = slot_key();
  for (AccessSlot& s : g_slots) {
    if (!s.taken.load(std::memory_order_relaxed) && !s.taken.exchange(true, std::memory_order_acquire)) {
      if (pthread_setspecific(key, &s) != 0) {
        // Without the key the slot would never come back: count in g_in_flight instead.
        s.taken.store(false, std::memory_order_release);
        return;
      }
      t_slot = &s;
      return;
    }
  }
}

class BusRef {
 public:
  BusRef() : outer_(t_access_depth++ == 0) {
    if (outer_) {
      if (!t_slot_tried) claim_slot();
      mark(true);
    }
    bus_ = g_bus.load();
    // An outermost access that found no bus uses none: it stops counting at
    // once, so its bus error (a kernel-log line) does not hold up the end of
    // a board. A nested one keeps the outer access's mark.
    if (outer_ && bus_ == nullptr) {
      mark(false);
      outer_ = false;
    }
  }
  ~BusRef() {
    --t_access_depth;
    if (outer_) mark(false);
  }
  BusRef(const BusRef&) = delete;
  BusRef& operator=(const BusRef&) = delete;
  BusImpl* get() const { return bus_; }

 private:
  // Marked before g_bus is loaded (both sequentially consistent), so
  // unpublishing either sees the mark or the load sees nullptr.
  static void mark(bool busy) {
    if (t_slot != nullptr) {
      t_slot->busy.store(busy, busy ? std::memory_order_seq_cst : std::memory_order_release);
    } else if (busy) {
      g_in_flight.fetch_add(1);
    } else {
      g_in_flight.fetch_sub(1);
    }
  }

  bool outer_;
  BusImpl* bus_;
};

void orphan_access(const char* what, uint32_t addr) {
  g_orphan_errors.fetch_add(1, std::memory_order_relaxed);
  char line[96];
  std::snprintf(line, sizeof line, "sim: bus error: %s at 0x%08" PRIx32 " without a board\n", what,
                addr);
  board::KernelLog::instance().print(line);
}

}  // namespace

void publish_bus(BusImpl* bus) {
  g_bus.store(bus);
  if (bus == nullptr) {
    // Register accesses never block, so this wait is a few instructions long.
    for (const AccessSlot& s : g_slots) {
      while (s.busy.load()) std::this_thread::yield();
    }
    while (g_in_flight.load() != 0) std::this_thread::yield();
  }
}

uint64_t bus_errors_without_board() { return g_orphan_errors.load(std::memory_order_relaxed); }

namespace {

// Runs one register access on the published bus, holding it for the
// access; without a board the access is a reported bus error and a read
// gives 0.
template <class Access>
auto on_bus(const char* what, uint32_t addr, Access access) {
  BusRef ref;
  using Result = decltype(access(*ref.get()));
  if (ref.get() == nullptr) {
    orphan_access(what, addr);
    return Result();
  }
  return access(*ref.get());
}

}  // namespace

}  // namespace drvuart::sim

using drvuart::sim::BusImpl;
using drvuart::sim::on_bus;

UINT32 sim_io_read32(UINT32 u4Addr) {
  return on_bus("read32", u4Addr, [&](BusImpl& bus) { return bus.read32(u4Addr); });
}

VOID sim_io_write32(UINT32 u4Addr, UINT32 u4Value) {
  on_bus("write32", u4Addr, [&](BusImpl& bus) { bus.write32(u4Addr, u4Value); });
}

UINT8 sim_io_read8(UINT32 u4Addr) {
  return on_bus("read8", u4Addr, [&](BusImpl& bus) { return bus.read8(u4Addr); });
}

VOID sim_io_write8(UINT32 u4Addr, UINT8 u1Value) {
  on_bus("write8", u4Addr, [&](BusImpl& bus) { bus.write8(u4Addr, u1Value); });
}
