#include "board_machine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "board/board_services.h"
#include "bus.h"
#include "io/vcd_writer.h"
#include "serial_block.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_mod.h"
#include "uart2_drv.h"
#include "wires.h"
#include "x_module.h"

namespace drvuart::boardtool {

// ---- secondary channel: uart2's byte callback ----

struct Uart2Shown {
  // Upper bound of the record, 65536 bytes. Once it is full the oldest bytes stay and each new one
  // only raises lost, until uart2_take_shown() empties it.
  static constexpr size_t kKeep = 64 * 1024;
  // Guards bytes and lost together: the uart2 callback fills them while uart2_take_shown() drains
  // them from another context.
  std::mutex mu;
  std::vector<uint8_t> bytes;
  uint64_t lost = 0;
};

namespace {

// The driver's callback gets a byte and no context pointer, so the record has to be found through
// a global. It holds one pointer: the record of the machine constructed last, or null.
std::atomic<Uart2Shown*> g_uart2_shown{nullptr};

// Both run in interrupt context: short, and nothing that blocks for long.
void uart2_echo_byte(BYTE b) { vUart2Write(b); }
void uart2_show_byte(BYTE b) {
  // Acquire pairs with the release store in the constructor, so a non-null pointer leads to a
  // fully built record. With null, the byte is dropped and not counted as lost.
  Uart2Shown* shown = g_uart2_shown.load(std::memory_order_acquire);
  if (shown == nullptr) return;
  std::lock_guard lock(shown->mu);
  if (shown->bytes.size() < Uart2Shown::kKeep) {
    shown->bytes.push_back(b);
  } else {
    ++shown->lost;
  }
}

}  // namespace

// If anything here throws, ~BoardMachine does not run, so each step must leave the members fit for
// plain destruction. A module that fails to load is no exception: its code is kept in load_result_
// and the machine stays usable without it.
BoardMachine::BoardMachine(const MachineOptions& options) : uart2_shown_(std::make_unique<Uart2Shown>()) {
  sim::BoardConfig config;
  config.clock = options.clock;
  config.irq_style.fill(options.irq_style);
  board_ = std::make_unique<sim::Board>(config);

  // The recorders join before the wires are connected and the module is loaded, so they are
  // already attached when the driver initialises the ports.
  if (!options.vcd_path.empty()) {
    std::string error;
    vcd_ = sim::io::VcdWriter::open(options.vcd_path, &error, sim::io::VcdWriter::kDefaultChunkFrames,
                                    sim::io::VcdWriter::kBoardFlushEvery);
    if (!vcd_) throw std::runtime_error("--vcd " + options.vcd_path + ": " + error);
    board_->add_observer(vcd_.get());
  }
  for (int port = 0; port < 3; ++port) {
    const std::string& path = options.trace_paths[static_cast<size_t>(port)];
    if (path.empty()) continue;
    std::string error;
    auto trace = sim::io::TraceWriter::open(port, path, &error);
    if (!trace) {
      // The board holds raw pointers to the observers, and the destructor will not run after this
      // throw, so those added so far are taken off by hand.
      for (auto& t : traces_) board_->remove_observer(t.get());
      if (vcd_) board_->remove_observer(vcd_.get());
      throw std::runtime_error("--trace uart" + std::to_string(port) + ":" + path + ": " + error);
    }
    // The board gets the raw pointer and traces_ the ownership. Growth of the vector moves the
    // unique_ptr but not the writer, so the board's pointer stays valid.
    board_->add_observer(trace.get());
    traces_.push_back(std::move(trace));
  }
  connect_wires(options);

  kernel_ = std::make_unique<kernel::Kernel>();
  int node = kernel_->mknod(kDeviceNode, kDeviceMajor, 0);
  if (node != 0) throw std::runtime_error("mknod " + std::string(kDeviceNode) + ": " + std::to_string(node));
  process_ = kernel_->create_process("console");
  data_addr_ = process_->map(kDataSize);
  record_addr_ = process_->map(kRecordSize);
  // A mapping address of 0 means failure.
  if (data_addr_ == 0 || record_addr_ == 0) throw std::runtime_error("cannot map the console's buffers");

  load_result_ = insmod();
  // Last: a constructor that throws leaves no pointer to its record behind.
  g_uart2_shown.store(uart2_shown_.get(), std::memory_order_release);
}

BoardMachine::~BoardMachine() {
  // Files first (an open file holds the module), then the module, then the
  // board with its wires: detaching a PTY removes its link. The module's
  // functions are there only while it is loaded.
  if (kernel_ && module_loaded()) vUart2RegAccessStop();
  process_.reset();
  // Asked again because rmmod() may have unloaded the module earlier in the machine's life.
  if (kernel_ && kernel_->module_loaded(kModuleName)) kernel_->rmmod(kModuleName);
  kernel_.reset();
  // The observers come off while both they and the board still exist; only then may the board go
  // and the writers after it.
  if (vcd_) board_->remove_observer(vcd_.get());
  for (auto& t : traces_) board_->remove_observer(t.get());
  board_.reset();
  traces_.clear();
  // Cleared only after the kernel and the board are gone, yet before the member that owns the
  // record is destroyed, so a late callback finds either a live record or null.
  g_uart2_shown.store(nullptr, std::memory_order_release);
  if (vcd_) {
    std::string error;
    // A destructor has no caller to hand the error to, so a failed close is printed.
    if (!vcd_->close(&error)) std::fprintf(stderr, "drvuart-board: --vcd %s: %s\n", vcd_->path().c_str(), error.c_str());
    vcd_.reset();
  }
}

void BoardMachine::connect_wires(const MachineOptions& options) {
  // The qualified name is needed: inside the class, the member connect_wires hides the free
  // function of the same name.
  ConnectedWires made = boardtool::connect_wires(*board_, options.wires);
  endpoints_ = made.endpoints;
  pty_links_ = std::move(made.pty_links);
  client_seen_ = std::move(made.client_seen);
}

// Waits without a time limit until the port's wire has seen a client, looking every 20 ms. False
// has two meanings: with *error set, the wire cannot have clients; with *error untouched, the wait
// was stopped. A client already seen gives true even if a stop is pending.
bool BoardMachine::wait_client(int port, const StopFlag& stop, std::string* error) {
  const auto& seen = client_seen_.at(static_cast<size_t>(port));
  if (!seen) {
    *error = "uart" + std::to_string(port) + " is on " + describe_wire(port) + ", which has no clients (pty or tcp)";
    return false;
  }
  while (!seen()) {
    if (stop.wait_for(std::chrono::milliseconds(20))) return false;
  }
  return true;
}

std::string BoardMachine::describe_wire(int port) const {
  if (has_console_wire(port)) return "console (send/expect on port " + std::to_string(port) + ")";
  return board_->describe(port);
}

bool BoardMachine::module_loaded() const { return kernel_->module_loaded(kModuleName); }

bool BoardMachine::user_write(uint32_t addr, std::span<const uint8_t> data) {
  // An empty span succeeds without looking at the address, so a zero-length transfer never fails
  // on a bad one.
  if (data.empty()) return true;
  return process_->write_memory(addr, data);
}

bool BoardMachine::user_read(uint32_t addr, std::span<uint8_t> out) {
  if (out.empty()) return true;
  auto data = process_->read_memory(addr, static_cast<uint32_t>(out.size()));
  // A missing or short result leaves out untouched; the caller never sees a partly filled buffer.
  if (!data || data->size() != out.size()) return false;
  std::copy(data->begin(), data->end(), out.begin());
  return true;
}

int32_t BoardMachine::sys_open(const std::string& path) { return process_->open(path); }
int32_t BoardMachine::sys_close(int32_t fd) { return process_->close(fd); }
int32_t BoardMachine::sys_read(int32_t fd, uint32_t addr, uint32_t n) {
  return static_cast<int32_t>(process_->read(fd, addr, n));
}
int32_t BoardMachine::sys_write(int32_t fd, uint32_t addr, uint32_t n) {
  return static_cast<int32_t>(process_->write(fd, addr, n));
}
int32_t BoardMachine::sys_ioctl(int32_t fd, uint32_t cmd, uint32_t arg) { return process_->ioctl(fd, cmd, arg); }

// The image of the module is loaded afresh by every insmod, as on the target.
int32_t BoardMachine::insmod() { return kernel_->insmod_file(DRVUART_MODULE_PATH); }
// The word protocol's handler is module code: the module's exit stops it.
int32_t BoardMachine::rmmod() { return kernel_->rmmod(kModuleName); }

uint32_t BoardMachine::peek32(uint32_t addr) { return board_->bus().peek32(addr); }
void BoardMachine::poke32(uint32_t addr, uint32_t value) { board_->bus().poke32(addr, value); }

bool BoardMachine::vcd_flush(std::string* error) {
  if (!vcd_) return Machine::vcd_flush(error);
  return vcd_->flush(error);
}

Machine::WireChars BoardMachine::wire_chars(int port) {
  const sim::PortCounters c = board_->serial().counters(port);
  return {c.tx_chars, c.rx_chars};
}

PortStats BoardMachine::stats(int port) {
  PortStats s;
  sim::SerialBlock& serial = board_->serial();
  sim::PortCounters c = serial.counters(port);
  s.baud = serial.baud(port);
  s.tx = c.tx_chars;
  s.rx = c.rx_chars;
  s.oe = c.rx_overruns;
  s.tx_fifo_oe = c.tx_overruns;
  s.fe = c.rx_framing_errors;
  s.pe = c.rx_parity_errors;
  s.brk = c.rx_breaks;
  s.rx_fifo = serial.rx_fifo_level(port);
  s.tx_fifo = serial.tx_fifo_level(port);

  // The ring counters through the module's exports, while it is loaded.
  UART_DBG_RING_STATS_T rx{}, tx{};
  auto initialed = reinterpret_cast<decltype(&UART_DbgInitialed)>(const_cast<void*>(kernel_->find_symbol("UART_DbgInitialed")));
  auto ring_stats = reinterpret_cast<decltype(&UART_DbgRingStats)>(const_cast<void*>(kernel_->find_symbol("UART_DbgRingStats")));
  if (initialed != nullptr && ring_stats != nullptr && initialed() &&
      ring_stats(static_cast<UINT8>(port), FALSE, &rx) && ring_stats(static_cast<UINT8>(port), TRUE, &tx)) {
    s.rings = true;
    s.rx_ring = rx.u4Occupancy;
    s.tx_ring = tx.u4Occupancy;
    s.buf_overrun = rx.u4DiscardCnt;
    s.tx_refused = tx.u4DiscardCnt;
    s.rx_irq = rx.u4IntCnt;
    s.tx_irq = tx.u4IntCnt;
    s.rx_total = rx.u4TotalRWCnt;
    s.tx_total = tx.u4TotalRWCnt;
    s.rx_overflow = rx.u4Overflow != 0;
  }
  sim::FarEndCounts w = board_->far_end_counts(port);
  s.wire_buffered = w.buffered;
  s.wire_delivered = w.delivered;
  s.wire_drop_no_client = w.dropped_no_client;
  s.wire_drop_slow_client = w.dropped_slow;
  s.wire_drop_file = w.dropped_failed;
  s.wire_missed = w.missed;
  s.wire_queued = w.queued;
  s.wire_unread = w.unread;
  return s;
}

namespace {

// Bit times of a character the ports send (8N1).
constexpr uint64_t kFrameBits = 10;

std::string amount_text(uint64_t bytes) {
  return bytes < 10 * 1024 ? std::to_string(bytes) + " bytes" : std::to_string((bytes + 512) / 1024) + " KiB";
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  return text;
}

// What a port has not delivered yet: in its ring, its TX FIFO, its far
// end's queue, or handed on and not yet taken by the client.
uint64_t undelivered(const PortStats& s) {
  return uint64_t{s.rings ? s.tx_ring : 0} + s.tx_fifo + s.wire_queued + s.wire_unread;
}

}  // namespace

void BoardMachine::drain_tx(const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  auto stopped = [&] { return stop && stop(); };

  // The bound: the longest time a port needs to send what it holds at its
  // rate, plus the clients' allowance. The instant clock is faster than its
  // rate says; a client that reads slowly paces it, within the same bound.
  std::chrono::nanoseconds wire{0};
  std::vector<std::string> notices;
  for (int port = 0; port < 3; ++port) {
    const PortStats s = stats(port);
    const uint64_t held = undelivered(s);
    if (held == 0) continue;
    // (A port without a rate sends nothing: only the allowance applies.)
    if (s.baud != 0) wire = std::max(wire, std::chrono::nanoseconds(held * kFrameBits * 1000000000ull / s.baud));
    notices.push_back("uart" + std::to_string(port) + ": delivering the " + amount_text(held) + " still queued");
  }
  const auto bound = std::chrono::ceil<std::chrono::milliseconds>(wire) + kClientAllowance;
  const auto until = Clock::now() + bound;
  for (const auto& n : notices) {
    board::KernelLog::instance().print(n + " before the board goes down (at most " + duration_text(bound) +
                                       "; a stop signal ends the wait)\n");
  }

  // Done once no byte is anywhere on its way out. Each look goes from the
  // rings to the clients, the way bytes move, so a byte moving meanwhile is
  // seen at least once. A driver pass moves bytes from a ring to its FIFO
  // inside the critical section that the ring's counters are read in.
  struct Look {
    bool ports_done = true;  // rings, FIFOs and shifters empty, every frame handed on
    bool done = true;
    uint64_t sent = 0, delivered = 0, unread = 0;
    bool operator==(const Look& o) const {
      return sent == o.sent && delivered == o.delivered && unread == o.unread;
    }
  };
  auto look = [this] {
    Look l;
    for (int port = 0; port < 3; ++port) {
      const PortStats s = stats(port);
      if (s.rings && s.tx_ring != 0) l.ports_done = false;
      l.sent += s.tx;
    }
    if (!board_->tx_idle()) l.ports_done = false;
    l.done = l.ports_done;
    for (int port = 0; port < 3; ++port) {
      const sim::FarEndCounts w = board_->far_end_counts(port);
      if (w.queued != 0 || w.unread != 0) l.done = false;
      l.delivered += w.delivered;
      l.unread += w.unread;
    }
    return l;
  };
  Look last = look();
  auto last_progress = Clock::now();
  while (!last.done && !stopped()) {
    const auto now = Clock::now();
    if (now >= until) return;
    // The ports are done and no client has taken anything for the
    // allowance: nobody is there to take the rest.
    if (last.ports_done && now - last_progress >= kClientAllowance) return;
    // The rings have no wake-up for an observer: look every few ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Look next = look();
    if (!(next == last)) last_progress = Clock::now();
    last = next;
  }
}

std::vector<std::string> BoardMachine::shutdown_report() {
  std::vector<std::string> lines;
  for (int port = 0; port < 3; ++port) {
    // The ring and FIFO before the far end, which takes back what its client
    // has not read: a byte moving on meanwhile is counted, at worst twice.
    PortStats s = stats(port);
    const sim::FarEndCounts w = board_->withdraw_far_end(port);
    s.wire_queued = w.queued;
    s.wire_unread = w.unread;
    const uint64_t pending = undelivered(s);
    if (pending == 0) continue;
    lines.push_back("uart" + std::to_string(port) + ": " + amount_text(pending) + " still queued, not delivered");
  }
  return lines;
}

// Accepts any int, so it can serve as the check before console_send() and console_receive().
bool BoardMachine::has_console_wire(int port) const {
  return port >= 0 && port < 3 && endpoints_[static_cast<size_t>(port)] != nullptr;
}

// The port must be one for which has_console_wire() is true. A port outside the array throws from
// at(), but a null endpoint is not tested for.
size_t BoardMachine::console_send(int port, std::span<const uint8_t> data, std::chrono::milliseconds deadline) {
  return endpoints_.at(static_cast<size_t>(port))->send(data, deadline);
}

std::vector<uint8_t> BoardMachine::console_receive(int port, size_t n, std::chrono::milliseconds deadline) {
  return endpoints_.at(static_cast<size_t>(port))->receive(n, deadline);
}

// ---- host files, as a kernel client module calls them ----

namespace {

// A reference on an exported symbol for the length of one call: the module
// cannot be unloaded under it.
template <class Fn>
class SymbolRef {
 public:
  explicit SymbolRef(const char* name) : name_(name), value_(__symbol_get(name)) {}
  // Gives the reference back only if the lookup took one.
  ~SymbolRef() {
    if (value_) __symbol_put(name_);
  }
  // A copy would release the same reference twice.
  SymbolRef(const SymbolRef&) = delete;
  SymbolRef& operator=(const SymbolRef&) = delete;
  explicit operator bool() const { return value_ != nullptr; }
  Fn* get() const { return reinterpret_cast<Fn*>(const_cast<void*>(value_)); }

 private:
  // Kept as a pointer and used again in the destructor, so the string must outlive the object; the
  // callers pass literals.
  const char* name_;
  const void* value_;
};

// The board's own process makes the call, as its system calls run: a
// shutdown signal for the board (interrupt()) then ends the call's long waits.
int32_t call_as(kernel::Process& process, const std::function<int32_t()>& call) {
  int32_t ret = 0;
  process.run_as([&] { ret = call(); });
  return ret;
}

// Forms the rest of a function body: both paths return, nullopt if the symbol is not exported,
// otherwise the call's own result. Type and looked-up name both come from fn, so they cannot
// disagree. The reference is held until the call has returned.
#define DRVUART_HOST_CALL(fn, ...)                                                               \
  do {                                                                                           \
    SymbolRef<decltype(fn)> ref(#fn);                                                            \
    if (!ref) return std::nullopt;                                                               \
    return call_as(*process_, [&] { return static_cast<int32_t>(ref.get()(__VA_ARGS__)); });     \
  } while (0)

}  // namespace

// Written out instead of using the macro because work follows the call: *handle is set only when
// the result is 0. Nullopt means that the module does not export the function, as opposed to an
// error code from it.
std::optional<int32_t> BoardMachine::host_fopen(const std::string& path, uint32_t* handle) {
  HANDLE_T h = 0;
  SymbolRef<decltype(x_uart_fopen)> ref("x_uart_fopen");
  if (!ref) return std::nullopt;
  const int32_t ret = call_as(*process_, [&] { return static_cast<int32_t>(ref.get()(path.c_str(), &h)); });
  if (ret == 0) *handle = h;
  return ret;
}

std::optional<int32_t> BoardMachine::host_fclose(uint32_t handle) { DRVUART_HOST_CALL(x_uart_fclose, handle); }

std::optional<int32_t> BoardMachine::host_fread(uint32_t handle, std::span<uint8_t> buf, uint32_t* count) {
  // The module writes into the caller's buffer and count directly, so both must stay valid until
  // the call returns.
  DRVUART_HOST_CALL(x_uart_fread, handle, buf.data(), static_cast<UINT32>(buf.size()), count);
}

std::optional<int32_t> BoardMachine::host_fwrite(uint32_t handle, std::span<const uint8_t> data, uint32_t* count) {
  DRVUART_HOST_CALL(x_uart_fwrite, handle, data.data(), static_cast<UINT32>(data.size()), count);
}

std::optional<int32_t> BoardMachine::host_feof(uint32_t handle, bool* eof) {
  // The driver's BOOL is a type of its own, so it goes through a local and is turned into bool
  // only on success.
  BOOL b = FALSE;
  SymbolRef<decltype(x_uart_feof)> ref("x_uart_feof");
  if (!ref) return std::nullopt;
  const int32_t ret = call_as(*process_, [&] { return static_cast<int32_t>(ref.get()(handle, &b)); });
  if (ret == 0) *eof = b != FALSE;
  return ret;
}

std::optional<int32_t> BoardMachine::host_flength(uint32_t handle, uint32_t* length) {
  DRVUART_HOST_CALL(x_uart_fGetlength, handle, length);
}

// The result tells only whether the function was found. Unlike the other host file calls, this one
// runs outside the process's context.
bool BoardMachine::host_ftimeout(uint32_t ms) {
  SymbolRef<decltype(x_uart_fSetTimeout)> ref("x_uart_fSetTimeout");
  if (!ref) return false;
  ref.get()(ms);
  return true;
}

#undef DRVUART_HOST_CALL

// ---- secondary channel ----

bool BoardMachine::regaccess(bool on) {
  // Switching off succeeds even without a module, while switching on needs one.
  if (!on) {
    if (module_loaded()) vUart2RegAccessStop();  // an unload stopped it already
    return true;
  }
  if (!module_loaded()) return false;
  return i4Uart2RegAccessStart() == 0;
}

bool BoardMachine::regaccess_on() const {
  if (!module_loaded()) return false;
  UART2_DBG_STATS_T s{};
  UART2_DbgGetStats(&s);
  return s.fgRegAccessOn != FALSE;
}

// Speed and parity are cast to the driver's enums unchecked, so their validity is left to the
// caller and the driver. Data bits and stop bit are fixed at 8 and 1.
std::optional<int32_t> BoardMachine::uart2_init(uint32_t speed, uint32_t parity) {
  if (!module_loaded()) return std::nullopt;
  return i4Uart2init(static_cast<UART2_BANDRATE_T>(speed), UART2_DATABITS_8, static_cast<UART2_PARITY_T>(parity),
                     UART2_STOPBIT_1);
}

void BoardMachine::uart2_callback(Uart2Callback mode) {
  if (!module_loaded()) return;  // the next load starts without one
  switch (mode) {
    case Uart2Callback::Echo: vUart2RegCallback(uart2_echo_byte); break;
    case Uart2Callback::Drop: vUart2RegCallback(nullptr); break;
    case Uart2Callback::Show: vUart2RegCallback(uart2_show_byte); break;
  }
}

std::vector<uint8_t> BoardMachine::uart2_take_shown(uint64_t* lost) {
  // Bytes and loss count are taken and reset under one lock, so the count belongs to just these
  // bytes and no byte is handed out twice.
  std::lock_guard lock(uart2_shown_->mu);
  *lost = std::exchange(uart2_shown_->lost, 0);
  return std::exchange(uart2_shown_->bytes, {});
}

void BoardMachine::uart2_write(uint8_t byte) {
  if (module_loaded()) vUart2Write(byte);
}

Machine::SecondaryStats BoardMachine::secondary_stats() {
  // Zeroed first: without a module every driver figure reads 0 and regaccess false, while the bus
  // errors still come from the board.
  UART2_DBG_STATS_T d{};
  if (module_loaded()) UART2_DbgGetStats(&d);
  SecondaryStats s;
  s.bus_errors = board_->bus().bus_errors();
  s.regaccess = d.fgRegAccessOn != FALSE;
  s.words = d.u4WordCnt;
  s.acks = d.u4AckCnt;
  s.word_drops = d.u4WordTxDropCnt;
  s.cb_bytes = d.u4ByteRxCnt;
  s.cb_drops = d.u4ByteRxDropCnt;
  s.uart2_tx_drops = d.u4ByteTxDropCnt;
  return s;
}

}  // namespace drvuart::boardtool
