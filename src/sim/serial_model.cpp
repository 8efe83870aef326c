// The serial block model: registers, FIFOs, shifters and the clock that moves
// characters between the shifters, the wires and the receivers.
#include "serial_model.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "board/board_services.h"
#include "os/os_layer.h"

namespace drvuart::sim {
namespace detail {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Characters one port moves per clock batch before the lock is let go, so a
// long catch-up never keeps the driver's register accesses waiting long.
constexpr unsigned kBatchPerPort = 64;

uint16_t vector_of(int port) {
  switch (port) {
    case 0: return kVectorUart0;
    case 1: return kVectorUart1;
    default: return kVectorUart2;
  }
}

}  // namespace

uint32_t baud_for_code(unsigned code, uint32_t user_rate) {
  static constexpr uint32_t kTable[13] = {115200, 230400, 460800, 921600, 57600, 38400, 19200,
                                          9600,   4800,   2400,   1200,   300,   110};
  if (code < 13) return kTable[code];
  // 13 selects the user-defined rate; 14 and 15 are reserved codes that the
  // rate generator treats like 13.
  return user_rate;
}

bool FaultState::apply_active(uint8_t& ch) {
  ++seen;
  bool drop = cfg.drop_every != 0 && seen % cfg.drop_every == 0;
  if (!drop && cfg.drop_probability > 0) {
    drop = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < cfg.drop_probability;
  }
  if (drop) {
    ++counts.dropped;
    return false;
  }
  bool flip = cfg.flip_every != 0 && seen % cfg.flip_every == 0;
  if (!flip && cfg.flip_probability > 0) {
    flip = std::uniform_real_distribution<double>(0.0, 1.0)(rng) < cfg.flip_probability;
  }
  if (flip) {
    int bit = cfg.flip_bit;
    if (bit < 0 || bit > 7) bit = static_cast<int>(rng() % 8);
    ch = static_cast<uint8_t>(ch ^ (1u << bit));
    ++counts.flipped;
  }
  return true;
}

Port::Port(int idx)
    : index(idx),
      vector(vector_of(idx)),
      tx(idx == 0 ? kPort0TxDepth : kTxDepth),
      rx(idx == 0 ? kPort0RxDepth : kRxDepth) {}

// ---------------------------------------------------------------- LineImpl

template <typename T>
size_t LineImpl::push(std::deque<T>& queue, const T* data, size_t n, std::chrono::milliseconds timeout) {
  if (n == 0 || data == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t taken = 0;
  std::unique_lock lk(mu_);
  while (taken < n && !closed_) {
    size_t room = kInboundQueueBytes - queue.size();
    if (room > 0) {
      size_t k = std::min(room, n - taken);
      queue.insert(queue.end(), data + taken, data + taken + k);
      taken += k;
      lk.unlock();
      model_.kick();
      lk.lock();
      continue;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && queue.size() >= kInboundQueueBytes) {
      break;
    }
  }
  return taken;
}

template <typename T>
bool LineImpl::pop_from(std::deque<T>& queue, T& out) {
  std::lock_guard lk(mu_);
  if (queue.empty()) return false;
  bool was_full = queue.size() >= kInboundQueueBytes;
  out = queue.front();
  queue.pop_front();
  if (was_full) cv_.notify_all();
  return true;
}

size_t LineImpl::to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) {
  return push(queue_, data, n, timeout);
}

size_t LineImpl::to_port_timed(const TimedFrame* frames, size_t n, std::chrono::milliseconds timeout) {
  return push(timed_, frames, n, timeout);
}

uint32_t LineImpl::baud() const { return model_.baud(port_); }

void LineImpl::room_freed() { model_.kick(); }

bool LineImpl::pop(uint8_t& c) { return pop_from(queue_, c); }

bool LineImpl::pop_timed(TimedFrame& f) { return pop_from(timed_, f); }

bool LineImpl::has_data() const {
  std::lock_guard lk(mu_);
  return !queue_.empty() || !timed_.empty();
}

size_t LineImpl::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size() + timed_.size();
}

void LineImpl::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  queue_.clear();
  timed_.clear();
  cv_.notify_all();
}

// ------------------------------------------------------------- SerialModel

SerialModel::SerialModel(const BoardConfig& config, os::OsLayer* os)
    : config_(config),
      os_(os),
      boot_(std::chrono::steady_clock::now()),
      paced_(config.clock == ClockMode::Paced),
      console_flag_(config.console_input_flag) {
  for (unsigned i = 0; i < kNumPorts; ++i) {
    ports_[i] = std::make_unique<Port>(static_cast<int>(i));
    ports_[i]->burst = config.irq_style[i] == IrqStyle::Burst;
  }
}

SerialModel::~SerialModel() {
  stop_clock();
  disconnect_all();
}

uint64_t SerialModel::now_ns() const {
  const auto wall = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - boot_).count());
  return wall - paused_ns_.load(std::memory_order_relaxed);
}

Port& SerialModel::port_at(int port) {
  if (port < 0 || port >= static_cast<int>(kNumPorts)) throw std::out_of_range("no such serial port");
  return *ports_[static_cast<unsigned>(port)];
}

const Port& SerialModel::port_at(int port) const {
  if (port < 0 || port >= static_cast<int>(kNumPorts)) throw std::out_of_range("no such serial port");
  return *ports_[static_cast<unsigned>(port)];
}

int SerialModel::port_of_offset(uint32_t off) {
  switch (off >> 5) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 2;
    default: return -1;  // +0x40 .. +0x5f belong to no port
  }
}

uint32_t SerialModel::baud_locked(const Port& p) const {
  if (p.index == 0) return kPort0Baud;
  return baud_for_code((p.ctrl >> 8) & 0xf, config_.user_rate);
}

PortCounters SerialModel::counters(int port) const {
  std::lock_guard lk(mu_);
  return port_at(port).counters;
}

uint32_t SerialModel::baud(int port) const {
  std::lock_guard lk(mu_);
  return baud_locked(port_at(port));
}

unsigned SerialModel::rx_fifo_level(int port) const {
  std::lock_guard lk(mu_);
  return port_at(port).rx.size();
}

unsigned SerialModel::tx_fifo_level(int port) const {
  std::lock_guard lk(mu_);
  return port_at(port).tx.size();
}

void SerialModel::set_console_input_flag(bool on) {
  std::lock_guard lk(mu_);
  console_flag_ = on;
}

bool SerialModel::word_mode() const {
  std::lock_guard lk(mu_);
  return ports_[0]->word_mode;
}

// ------------------------------------------------------------- registers

bool SerialModel::port0_rx_ready_locked(const Port& p) const {
  return p.word_mode ? p.rx.size() >= 4 : !p.rx.empty();
}

void SerialModel::set_status_locked(Port& p, uint32_t bits) {
  // Per burst only a cause that was clear raises: a character that joins a
  // burst already flagged, or a FIFO that runs empty again before its last
  // empty was acknowledged, adds nothing for the handler to hear.
  const uint32_t raising = p.burst ? bits & ~p.int_sta : bits;
  p.int_sta |= bits;
  if ((p.int_en & raising) != 0) raise_locked(p);
}

void SerialModel::raise_locked(const Port& p) {
  if (os_ == nullptr) return;
  // Only latched here: the handler reads registers, so it runs once this
  // thread has let go of mu_ (take_irqs).
  os_->latch_irq(p.vector);
  raised_ = true;
}

void SerialModel::take_irqs() {
  if (os_ != nullptr) os_->take_interrupts();
}

uint32_t SerialModel::read_locked(Port& p, uint32_t reg, bool side_effects, bool byte) {
  if (reg == kRegData) {
    const bool word = p.index == 0 && p.word_mode && !byte;
    if (word) {
      if (p.rx.size() < 4) return 0;
      uint32_t w = 0;
      for (unsigned i = 0; i < 4; ++i) w |= static_cast<uint32_t>(p.rx.at(i)) << (8 * i);
      if (side_effects) {
        const bool was_full = p.rx.full();
        for (unsigned i = 0; i < 4; ++i) p.rx.pop();
        after_rx_pop_locked(p, was_full);
      }
      return w;
    }
    if (p.rx.empty()) return 0;
    if (!side_effects) return p.rx.at(0);
    const bool was_full = p.rx.full();
    uint8_t c = p.rx.pop();
    after_rx_pop_locked(p, was_full);
    return c;
  }
  if (p.index == 0) {
    switch (reg) {
      case kRegStatus: {
        uint32_t s = 0;
        if (port0_rx_ready_locked(p)) s |= kPort0StatusRx;
        if (p.tx.room() >= (p.word_mode ? 4u : 1u)) s |= kPort0StatusTx;
        if (console_flag_) s |= kPort0StatusConsole;
        return s;
      }
      case kRegIntEn: return p.int_en;
      default: return p.plain[reg >> 2];
    }
  }
  switch (reg) {
    case kRegCtrl: return p.ctrl;
    case kRegFifoCnt: return (p.rx.size() & 0x1fu) | ((p.tx.room() & 0x1fu) << 8);
    case kRegIntEn: return p.int_en;
    case kRegIntSta: return p.int_sta;
    default: return p.plain[reg >> 2];
  }
}

void SerialModel::after_rx_pop_locked(Port& p, bool was_full) {
  // Room in a full FIFO lets held characters move again: paced when the clock
  // looks, instant at the end of this access.
  if (was_full && paced_) kick_access_locked();
  // A read that leaves characters behind while the receive cause is still
  // pending raises again, so a handler that takes one character (or word)
  // per interrupt is called again for the rest instead of losing the raises
  // that merged while it was pending.
  // Per burst, what remains is the handler's to take: nothing raises.
  if (os_ == nullptr || p.burst) return;
  if (p.index == 0) {
    port0_activity_ns_ = now_ns();
    if ((p.int_en & kPort0IntEnRx) != 0 && port0_rx_ready_locked(p)) raise_locked(p);
  } else if (!p.rx.empty() && (p.int_sta & p.int_en & kStaRx) != 0) {
    raise_locked(p);
  }
}

void SerialModel::load_shifter_locked(Port& p, uint64_t start) {
  p.shifter_busy = true;
  p.shifter_baud = baud_locked(p);
  p.tx_start_ns = start;
  p.tx_end_ns = start + frame_ns(p.shifter_baud);
}

void SerialModel::queue_tx_locked(Port& p, uint8_t ch) {
  if (!p.shifter_busy) {
    // An idle transmitter: the character passes the FIFO straight into the
    // shifter, so the FIFO has run empty at once.
    p.shifter_ch = ch;
    load_shifter_locked(p, paced_ ? std::max(now_ns(), p.tx_line_ns) : p.tx_line_ns);
    if (p.index != 0) set_status_locked(p, kStaTxEmpty);
    // Paced, the clock plans its next wake with this frame; instant, the
    // end of this access moves it.
    if (paced_) kick_access_locked();
    return;
  }
  if (p.tx.full()) {
    ++p.counters.tx_overruns;
    return;
  }
  p.tx.push(ch);
}

void SerialModel::write_locked(Port& p, uint32_t reg, uint32_t value, bool byte) {
  if (reg == kRegData) {
    if (p.index == 0 && p.word_mode && !byte) {
      if (p.tx.room() < 4) {
        ++p.counters.tx_overruns;  // the whole word is dropped
        return;
      }
      for (unsigned i = 0; i < 4; ++i) queue_tx_locked(p, static_cast<uint8_t>(value >> (8 * i)));
      return;
    }
    queue_tx_locked(p, static_cast<uint8_t>(value));
    return;
  }
  if (p.index == 0) {
    switch (reg) {
      case kRegStatus:
        // 2 selects word ("non-transparent") mode; 0 returns to byte mode;
        // other values change nothing.
        if (value == 2) p.word_mode = true;
        if (value == 0) p.word_mode = false;
        return;
      case kRegIntEn: {
        const uint32_t old = p.int_en;
        p.int_en = value;
        if ((old & kPort0IntEnRx) == 0 && (value & kPort0IntEnRx) != 0 && port0_rx_ready_locked(p) &&
            os_ != nullptr) {
          port0_activity_ns_ = now_ns();
          raise_locked(p);
        }
        return;
      }
      default: p.plain[reg >> 2] = value; return;
    }
  }
  switch (reg) {
    case kRegCtrl: p.ctrl = value; return;
    case kRegFifoCnt: return;  // read only
    case kRegIntEn: {
      const uint32_t old = p.int_en;
      p.int_en = value;
      // A cause that is already pending interrupts as soon as it is enabled.
      const uint32_t now_enabled = value & ~old & p.int_sta & (kStaRx | kStaTxEmpty);
      if (now_enabled != 0) raise_locked(p);
      return;
    }
    case kRegIntSta: p.int_sta &= ~value; return;
    default: p.plain[reg >> 2] = value; return;
  }
}

// Each register access takes the interrupts it raised once mu_ is free: on
// this thread at once, or at the end of its critical section.
uint32_t SerialModel::read32(uint32_t off) {
  uint32_t v;
  {
    std::lock_guard lk(mu_);
    const int pi = port_of_offset(off);
    if (pi < 0) return gap_[(off - 0x40) >> 2];
    advance_locked(false);
    v = read_locked(*ports_[static_cast<unsigned>(pi)], off & 0x1c, true, false);
    advance_locked(true);
  }
  take_irqs();
  return v;
}

void SerialModel::write32(uint32_t off, uint32_t value) {
  {
    std::lock_guard lk(mu_);
    const int pi = port_of_offset(off);
    if (pi < 0) {
      gap_[(off - 0x40) >> 2] = value;
      return;
    }
    advance_locked(false);
    write_locked(*ports_[static_cast<unsigned>(pi)], off & 0x1c, value, false);
    advance_locked(true);
  }
  take_irqs();
}

uint8_t SerialModel::read8(uint32_t off) {
  const uint8_t v = read8_access(off);
  take_irqs();
  return v;
}

uint8_t SerialModel::read8_access(uint32_t off) {
  std::lock_guard lk(mu_);
  const int pi = port_of_offset(off);
  const unsigned shift = 8 * (off & 3);
  if (pi < 0) return static_cast<uint8_t>(gap_[(off - 0x40) >> 2] >> shift);
  advance_locked(false);
  Port& p = *ports_[static_cast<unsigned>(pi)];
  const uint32_t reg = off & 0x1c;
  uint8_t v;
  if (reg == kRegData) {
    // UART_DATA moves one character per byte access at its lowest byte; its
    // other byte lanes read 0.
    v = shift == 0 ? static_cast<uint8_t>(read_locked(p, reg, true, true)) : 0;
  } else {
    v = static_cast<uint8_t>(read_locked(p, reg, true, true) >> shift);
  }
  advance_locked(true);
  return v;
}

void SerialModel::write8(uint32_t off, uint8_t value) {
  write8_access(off, value);
  take_irqs();
}

void SerialModel::write8_access(uint32_t off, uint8_t value) {
  std::lock_guard lk(mu_);
  const int pi = port_of_offset(off);
  const unsigned shift = 8 * (off & 3);
  const uint32_t lane = 0xffu << shift;
  const uint32_t v = static_cast<uint32_t>(value) << shift;
  if (pi < 0) {
    uint32_t& w = gap_[(off - 0x40) >> 2];
    w = (w & ~lane) | v;
    return;
  }
  advance_locked(false);
  Port& p = *ports_[static_cast<unsigned>(pi)];
  const uint32_t reg = off & 0x1c;
  if (reg == kRegData) {
    if (shift == 0) write_locked(p, reg, value, true);
  } else if (p.index != 0 && reg == kRegIntSta) {
    write_locked(p, reg, v, true);  // write-1-to-clear acts on this lane only
  } else {
    const uint32_t old = read_locked(p, reg, false, false);
    write_locked(p, reg, (old & ~lane) | v, true);
  }
  advance_locked(true);
}

uint32_t SerialModel::peek32(uint32_t off) const {
  std::lock_guard lk(mu_);
  const int pi = port_of_offset(off);
  if (pi < 0) return gap_[(off - 0x40) >> 2];
  // read_locked without side effects does not change the port.
  return const_cast<SerialModel*>(this)->read_locked(*ports_[static_cast<unsigned>(pi)], off & 0x1c,
                                                     false, false);
}

void SerialModel::poke32(uint32_t off, uint32_t value) {
  std::lock_guard lk(mu_);
  const int pi = port_of_offset(off);
  if (pi < 0) {
    gap_[(off - 0x40) >> 2] = value;
    return;
  }
  Port& p = *ports_[static_cast<unsigned>(pi)];
  const uint32_t reg = off & 0x1c;
  // Poking sets the stored state: no character is queued or popped, no
  // status is acknowledged, no interrupt is raised.
  if (reg == kRegData) {
    return;  // the data register has no stored value
  }
  if (p.index == 0) {
    switch (reg) {
      case kRegStatus:
        if (value == 2) p.word_mode = true;
        if (value == 0) p.word_mode = false;
        return;
      case kRegIntEn: p.int_en = value; return;
      default: p.plain[reg >> 2] = value; return;
    }
  }
  switch (reg) {
    case kRegCtrl: p.ctrl = value; return;
    case kRegFifoCnt: return;
    case kRegIntEn: p.int_en = value; return;
    case kRegIntSta: p.int_sta = value & (kStaRx | kStaTxEmpty); return;
    default: p.plain[reg >> 2] = value; return;
  }
}

// ------------------------------------------------------------------ wires

void SerialModel::receive_locked(Port& p, uint8_t ch) {
  if (p.index == 0) {
    if (p.rx.full()) {
      ++p.counters.rx_overruns;
      return;
    }
    p.rx.push(ch);
    ++p.counters.rx_chars;
    // Byte mode interrupts per character, word mode per completed word; per
    // burst only the character (word) that finds none waiting.
    const unsigned unit = p.word_mode ? 4u : 1u;
    const bool raises = p.burst ? p.rx.size() == unit : p.rx.size() % unit == 0;
    if ((p.int_en & kPort0IntEnRx) != 0 && raises && os_ != nullptr) {
      port0_activity_ns_ = now_ns();
      raise_locked(p);
    }
    return;
  }
  if (p.rx.full()) {
    ++p.counters.rx_overruns;
  } else {
    p.rx.push(ch);
    ++p.counters.rx_chars;
  }
  // The receiver flags every character whose stop bit it saw, also one it
  // had to drop: the handler then finds a full FIFO to drain.
  set_status_locked(p, kStaRx);
}

void SerialModel::arrive_locked(Port& p, uint8_t ch, uint64_t start, uint32_t baud, const WireFrame* shape,
                                std::vector<Delivery>& out) {
  if (shape != nullptr) {
    if (shape->break_bits > 0) {
      ++p.counters.rx_breaks;
    } else if (shape->framing_error) {
      ++p.counters.rx_framing_errors;
    }
    if (shape->parity_error) ++p.counters.rx_parity_errors;
  }
  if (observed_) {
    Delivery d{p.index, false, ch, start, baud, false, ch, 0};
    if (shape != nullptr) {
      d.shaped = true;
      d.shape = *shape;
      d.shape.ch = ch;
      d.shape.t_start_ns = start;
      d.shape.baud = baud;
    }
    out.push_back(d);
  }
  receive_locked(p, ch);
}

bool SerialModel::rx_hold_locked(const Port& dest) const {
  // A full RX FIFO whose receive interrupt is enabled and still owed by the
  // interrupt context (latched, or its handler running): the host has not
  // run the handler yet, and the line waits for it as if the far end
  // honoured flow control. With the interrupt masked, or no handler, the
  // driver has left the FIFO unread and the character is lost (overrun).
  if (!dest.rx.full() || os_ == nullptr) return false;
  const uint32_t enable = dest.index == 0 ? kPort0IntEnRx : kStaRx;
  return (dest.int_en & enable) != 0 && os_->irq_owed(dest.vector);
}

Port* SerialModel::loop_dest_locked(Port& src) {
  switch (src.kind) {
    case WireKind::Loop: return &src;
    case WireKind::Cross: return ports_[static_cast<unsigned>(src.peer)].get();
    default: return nullptr;
  }
}

bool SerialModel::can_accept_locked(const Port& src) const {
  switch (src.kind) {
    case WireKind::Loop: return !src.rx.full();
    case WireKind::Cross: return !ports_[static_cast<unsigned>(src.peer)]->rx.full();
    case WireKind::FarEnd: return far_room_locked(src) > 0;
    default: return true;
  }
}

size_t SerialModel::far_room_locked(const Port& p) const {
  if (paced_ || p.kind != WireKind::FarEnd || !p.far) return SIZE_MAX;
  const size_t room = p.far->room();
  return room > p.far_owed ? room - p.far_owed : 0;
}

void SerialModel::complete_tx_locked(Port& p, std::vector<Delivery>& out) {
  const uint8_t ch = p.shifter_ch;
  const uint64_t start = p.tx_start_ns;
  const uint32_t baud = p.shifter_baud;
  p.shifter_busy = false;
  p.tx_line_ns = std::max(p.tx_line_ns, p.tx_end_ns);
  ++p.counters.tx_chars;

  Delivery d{p.index, true, ch, start, baud, false, ch, p.generation};
  uint8_t c = ch;
  const bool survived = p.faults_out.apply(c);
  if (p.kind == WireKind::FarEnd) {
    d.to_far = survived;
    d.far_ch = c;
    if (survived) ++p.far_owed;
  }
  if (d.to_far || observed_) out.push_back(d);
  if ((p.kind == WireKind::Loop || p.kind == WireKind::Cross) && survived) {
    Port& dest = p.kind == WireKind::Loop ? p : *ports_[static_cast<unsigned>(p.peer)];
    if (dest.faults_in.apply(c)) {
      // The receiver sees the same frame on the same wire; in instant mode
      // its own timeline may be ahead, and the frame starts no earlier than
      // the end of its previous one.
      const uint64_t rx_start = paced_ ? start : std::max(start, dest.rx_line_ns);
      dest.rx_line_ns = std::max(dest.rx_line_ns, rx_start + frame_ns(baud));
      arrive_locked(dest, c, rx_start, baud, nullptr, out);
    }
  }
  if (!p.tx.empty()) {
    p.shifter_ch = p.tx.pop();
    load_shifter_locked(p, p.tx_line_ns);  // back to back with the frame that ended
    if (p.tx.empty() && p.index != 0) set_status_locked(p, kStaTxEmpty);
  }
}

void SerialModel::start_rx_locked(Port& p, uint64_t start) {
  if (!p.line) return;
  TimedFrame tf;
  uint8_t c = 0;
  if (p.line->pop_timed(tf)) {
    // A replayed frame keeps the capture's rate, shape and idle time before
    // it; the next one is timed from this one's end even when it is queued
    // late, so the gaps on the wire stay as they were captured.
    if (p.rx_timed) start = p.rx_line_ns;
    p.rx_timed = true;
    start += tf.idle_before_ns;
    p.rx_ch = tf.frame.ch;
    p.rx_baud = tf.frame.baud;
    p.rx_frame_ns = tf.frame.duration_ns();
    p.rx_shaped = !tf.frame.plain();
    p.rx_shape = tf.frame;
  } else if (p.line->pop(c)) {
    p.rx_ch = c;
    p.rx_baud = baud_locked(p);
    p.rx_frame_ns = frame_ns(p.rx_baud);
    p.rx_shaped = false;
  } else {
    return;
  }
  p.rx_busy = true;
  p.rx_start_ns = start;
  p.rx_end_ns = start + p.rx_frame_ns;
}

bool SerialModel::step_locked(uint64_t now, std::vector<Delivery>& out) {
  bool more = false;
  for (auto& pp : ports_) {
    Port& p = *pp;
    unsigned moved = 0;
    if (paced_) {
      bool progressed = true;
      while (progressed && moved < kBatchPerPort) {
        progressed = false;
        if (p.shifter_busy && p.tx_end_ns <= now) {
          Port* dest = loop_dest_locked(p);
          const bool was_held = p.tx_held;
          p.tx_held = dest != nullptr && rx_hold_locked(*dest);
          if (!p.tx_held) {
            if (was_held) {
              // The frame ends now, and what follows leaves back to back
              // from here instead of in a burst.
              p.tx_end_ns = now;
              p.tx_start_ns = now - frame_ns(p.shifter_baud);
            }
            complete_tx_locked(p, out);
            progressed = true;
            ++moved;
          }
        }
        if (p.rx_busy && p.rx_end_ns <= now) {
          const bool was_held = p.rx_held;
          p.rx_held = rx_hold_locked(p);
          if (!p.rx_held) {
            if (was_held) {
              p.rx_end_ns = now;
              p.rx_start_ns = now - p.rx_frame_ns;
            }
            p.rx_busy = false;
            p.rx_line_ns = std::max(p.rx_line_ns, p.rx_end_ns);
            uint8_t c = p.rx_ch;
            if (p.faults_in.apply(c)) {
              arrive_locked(p, c, p.rx_start_ns, p.rx_baud, p.rx_shaped ? &p.rx_shape : nullptr, out);
            }
            progressed = true;
            ++moved;
            // Queued characters follow back to back.
            if (p.kind == WireKind::FarEnd) start_rx_locked(p, p.rx_line_ns);
          }
        }
        if (!p.rx_busy && p.kind == WireKind::FarEnd && p.line && p.line->has_data()) {
          start_rx_locked(p, std::max(now, p.rx_line_ns));
          progressed = p.rx_busy && p.rx_end_ns <= now;
        }
      }
    } else {
      if (p.kind == WireKind::FarEnd) {
        // A far end takes what it has room for (asked once per step): a
        // client that reads slower than the model sends holds the
        // transmitter instead of losing what overflows its queue.
        size_t room = far_room_locked(p);
        while (p.shifter_busy && room > 0 && moved < kBatchPerPort) {
          const uint64_t owed = p.far_owed;
          complete_tx_locked(p, out);
          if (p.far_owed != owed) --room;
          ++moved;
        }
      } else {
        while (p.shifter_busy && can_accept_locked(p) && moved < kBatchPerPort) {
          complete_tx_locked(p, out);
          ++moved;
        }
      }
      uint8_t c = 0;
      TimedFrame tf;
      while (p.kind == WireKind::FarEnd && p.line && !p.rx.full() && moved < kBatchPerPort) {
        uint32_t baud = 0;
        uint64_t start = p.rx_line_ns;
        const WireFrame* shape = nullptr;
        if (p.line->pop_timed(tf)) {
          // On the line's own timeline a replayed frame's idle time before
          // it is kept as it was captured.
          c = tf.frame.ch;
          baud = tf.frame.baud;
          start += tf.idle_before_ns;
          p.rx_line_ns = start + tf.frame.duration_ns();
          if (!tf.frame.plain()) shape = &tf.frame;
        } else if (p.line->pop(c)) {
          baud = baud_locked(p);
          p.rx_line_ns = start + frame_ns(baud);
        } else {
          break;
        }
        if (p.faults_in.apply(c)) arrive_locked(p, c, start, baud, shape, out);
        ++moved;
      }
    }
    if (moved >= kBatchPerPort) more = true;
  }
  return more;
}

uint64_t SerialModel::next_event_locked(uint64_t now) const {
  uint64_t next = kNever;
  for (const auto& pp : ports_) {
    const Port& p = *pp;
    // A held frame moves when the receiver's FIFO is read (which wakes the
    // clock) or once the interrupt is no longer owed (looked at again soon).
    if (p.shifter_busy) next = std::min(next, p.tx_held ? now + kHoldRecheckNs : p.tx_end_ns);
    if (p.rx_busy) next = std::min(next, p.rx_held ? now + kHoldRecheckNs : p.rx_end_ns);
    else if (p.kind == WireKind::FarEnd && p.line && p.line->has_data()) next = std::min(next, now);
  }
  return next;
}

uint64_t SerialModel::next_wake_locked(uint64_t now, uint64_t* urgent_out) const {
  if (urgent_out != nullptr) *urgent_out = kNever;
  const uint64_t next = next_event_locked(now);
  if (next == kNever) return kNever;
  // Frames end every few microseconds with several lines busy; the clock
  // takes them in quanta of a few frame times instead, since a register
  // access brings the state up to date by itself. What it must not be late
  // for is what the driver waits for without looking: a TX FIFO running
  // empty with its interrupt enabled (the transmitter idles once the
  // shifter is done) and, within a quantum, received characters.
  uint64_t fastest = kNever;
  uint64_t urgent = kNever;
  for (const auto& pp : ports_) {
    const Port& p = *pp;
    if (p.shifter_busy) {
      fastest = std::min(fastest, frame_ns(p.shifter_baud));
      if (p.index != 0 && !p.tx_held && !p.tx.empty() && (p.int_en & kStaTxEmpty) != 0) {
        urgent = std::min(urgent, p.tx_end_ns + (p.tx.size() - 1) * frame_ns(baud_locked(p)));
      }
    }
    if (p.rx_busy) fastest = std::min(fastest, p.rx_frame_ns);
  }
  const uint64_t quantum = fastest == kNever ? 0 : std::min(kMaxQuantumNs, kQuantumFrames * fastest);
  if (urgent_out != nullptr) *urgent_out = urgent;
  return std::min(urgent, std::max(next, now + quantum));
}

void SerialModel::advance_locked(bool after_access) {
  // Paced, time moves between accesses: catch up before this one. Instant,
  // only accesses move things: let go after this one what it unblocked.
  if (frozen_ || after_access == paced_) return;
  // Instant: the model moves as fast as it is driven, so an access moves
  // whatever can move now, instead of waiting for the clock thread to be
  // scheduled for every FIFO's worth.
  const uint64_t now = paced_ ? now_ns() : 0;
  while (step_locked(now, pending_out_)) {
  }
  // Finished frames reach far ends and observers from the clock thread:
  // paced within a quantum, instant as soon as it runs again.
  if (!pending_out_.empty() && wake_at_ != 0 && (!paced_ || wake_at_ > now + kMaxQuantumNs)) kick_access_locked();
}

uint64_t SerialModel::overdue_locked() const {
  uint64_t due = kNever;
  for (const auto& pp : ports_) {
    const Port& p = *pp;
    if (p.shifter_busy && !p.tx_held) due = std::min(due, p.tx_end_ns);
    if (p.rx_busy && !p.rx_held) due = std::min(due, p.rx_end_ns);
  }
  return due;
}

bool SerialModel::idle_locked() const {
  if (delivering_ || work_ || !pending_out_.empty()) return false;
  if (frozen_) return true;
  for (const auto& pp : ports_) {
    const Port& p = *pp;
    const bool inbound = p.kind == WireKind::FarEnd && p.line && p.line->has_data();
    if (paced_) {
      if (p.shifter_busy || p.rx_busy || inbound) return false;
    } else {
      // A transmitter held for its far end moves once the far end has room,
      // without a register access.
      if (p.shifter_busy && (p.kind == WireKind::FarEnd || can_accept_locked(p))) return false;
      if (inbound && !p.rx.full()) return false;
    }
  }
  return true;
}

void SerialModel::deliver(const std::vector<Delivery>& out) {
  std::lock_guard lk(deliver_mu_);
  for (const Delivery& d : out) {
    if (d.to_far) {
      Port& p = *ports_[static_cast<unsigned>(d.port)];
      // Wire fields change only with deliver_mu_ held, so they are stable here.
      if (p.far && p.generation == d.generation) p.far->from_port(&d.far_ch, 1);
    }
    if (d.shaped) {
      for (LineObserver* o : observers_) o->on_wire_frame(d.port, d.tx, d.shape);
    } else {
      for (LineObserver* o : observers_) o->on_frame(d.port, d.tx, d.ch, d.t_start, d.baud);
    }
  }
}

void SerialModel::kick_locked() {
  work_ = true;
  clock_cv_.notify_one();
}

void SerialModel::kick_access_locked() {
  work_ = true;
  if (runner_active_ && os::is_idle_runner()) return;
  clock_cv_.notify_one();
}

void SerialModel::kick() {
  std::lock_guard lk(mu_);
  kick_locked();
}

void SerialModel::teardown_wire_locked(Port& p, std::vector<std::unique_ptr<FarEnd>>& far_ends,
                                       std::vector<std::unique_ptr<LineImpl>>& lines) {
  if (p.far) far_ends.push_back(std::move(p.far));
  if (p.line) lines.push_back(std::move(p.line));
  if (p.kind == WireKind::Cross && p.peer >= 0) {
    Port& other = *ports_[static_cast<unsigned>(p.peer)];
    if (other.kind == WireKind::Cross) {
      other.kind = WireKind::Null;
      other.peer = -1;
      ++other.generation;
    }
  }
  p.kind = WireKind::Null;
  p.peer = -1;
  p.far_owed = 0;
  p.rx_busy = false;  // a frame from the old far end is cut off
  p.rx_held = false;
  p.rx_shaped = false;
  p.rx_timed = false;
  ++p.generation;
}

namespace {
void finish_old_wires(std::vector<std::unique_ptr<FarEnd>>& far_ends,
                      std::vector<std::unique_ptr<LineImpl>>& lines) {
  // Close the lines first so that far-end threads blocked in to_port return,
  // then stop the far ends, then drop them before the lines they used.
  for (auto& l : lines) l->close();
  for (auto& f : far_ends) f->detach();
  far_ends.clear();
  lines.clear();
}
}  // namespace

void SerialModel::flush_deliveries() {
  // Frames a register access finished wait for the clock thread to deliver
  // them; a wire change or an observer's removal lets it do so first, so
  // what left the port before the change still reaches the old far end.
  std::unique_lock lk(mu_);
  if (stop_ || !clock_.joinable() || std::this_thread::get_id() == clock_.get_id()) return;
  if (pending_out_.empty() && !delivering_) return;
  kick_locked();
  idle_cv_.wait(lk, [&] { return (pending_out_.empty() && !delivering_) || stop_; });
}

void SerialModel::rewire(std::initializer_list<int> ports, const std::function<void()>& attach_locked) {
  std::vector<std::unique_ptr<FarEnd>> old_fars;
  std::vector<std::unique_ptr<LineImpl>> old_lines;
  flush_deliveries();
  {
    // Both locks: the clock neither steps nor delivers to a half-changed wire.
    std::lock_guard dl(deliver_mu_);
    std::lock_guard lk(mu_);
    for (int port : ports) teardown_wire_locked(*ports_[static_cast<unsigned>(port)], old_fars, old_lines);
    attach_locked();
    kick_locked();
  }
  // Outside the locks: stopping a far end waits for its threads, which may
  // be calling into this model.
  finish_old_wires(old_fars, old_lines);
}

void SerialModel::connect(int port, WireKind kind, std::unique_ptr<FarEnd> far) {
  port_at(port);  // range check
  std::unique_ptr<LineImpl> line;
  if (far) {
    line = std::make_unique<LineImpl>(*this, port);
    far->attach(*line);
  }
  rewire({port}, [&] {
    Port& p = *ports_[static_cast<unsigned>(port)];
    p.kind = far ? WireKind::FarEnd : kind;
    p.far = std::move(far);
    p.line = std::move(line);
  });
}

void SerialModel::connect_cross() {
  rewire({1, 2}, [&] {
    Port& a = *ports_[1];
    Port& b = *ports_[2];
    a.kind = WireKind::Cross;
    a.peer = 2;
    b.kind = WireKind::Cross;
    b.peer = 1;
  });
}

void SerialModel::disconnect_all() {
  static_assert(kNumPorts == 3, "every port is listed");
  rewire({0, 1, 2}, [] {});
}

std::string SerialModel::describe(int port) const {
  std::lock_guard dl(deliver_mu_);
  const Port& p = port_at(port);
  switch (p.kind) {
    case WireKind::Null: return "null";
    case WireKind::Loop: return "loop";
    case WireKind::Cross: return "cross uart" + std::to_string(p.peer);
    case WireKind::FarEnd: return p.far ? p.far->describe() : "null";
  }
  return "null";
}

FarEndCounts SerialModel::far_end_counts(int port) const {
  std::lock_guard dl(deliver_mu_);
  const Port& p = port_at(port);
  return p.kind == WireKind::FarEnd && p.far ? p.far->counts() : FarEndCounts{};
}

void SerialModel::set_faults(int port, bool towards_port, const WireFaults& faults) {
  std::lock_guard lk(mu_);
  Port& p = port_at(port);
  FaultState& f = towards_port ? p.faults_in : p.faults_out;
  f.cfg = faults;
  f.seen = 0;
  f.rng.seed(faults.seed);
}

WireFaultCounts SerialModel::fault_counts(int port, bool towards_port) const {
  std::lock_guard lk(mu_);
  const Port& p = port_at(port);
  return towards_port ? p.faults_in.counts : p.faults_out.counts;
}

void SerialModel::add_observer(LineObserver* o) {
  std::lock_guard dl(deliver_mu_);
  if (o != nullptr && std::find(observers_.begin(), observers_.end(), o) == observers_.end()) {
    observers_.push_back(o);
    std::lock_guard lk(mu_);
    observed_ = true;
  }
}

void SerialModel::remove_observer(LineObserver* o) {
  flush_deliveries();
  std::lock_guard dl(deliver_mu_);
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
  std::lock_guard lk(mu_);
  observed_ = !observers_.empty();
}

uint64_t SerialModel::wire_time_ns(int port) const {
  std::lock_guard lk(mu_);
  const Port& p = port_at(port);
  if (paced_) return now_ns();
  return std::max(p.tx_line_ns, p.rx_line_ns);
}

void SerialModel::freeze(bool frozen) {
  std::lock_guard lk(mu_);
  if (frozen_ == frozen) return;
  frozen_ = frozen;
  if (!frozen && paced_) {
    // Frames that were held restart now: the time they were frozen never
    // passed on the wire.
    const uint64_t now = now_ns();
    for (auto& pp : ports_) {
      Port& p = *pp;
      if (p.shifter_busy && p.tx_start_ns < now) load_shifter_locked(p, now);
      if (p.rx_busy && p.rx_start_ns < now) {
        p.rx_start_ns = now;
        p.rx_end_ns = now + p.rx_frame_ns;
      }
    }
  }
  kick_locked();
}

bool SerialModel::wait_idle(std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, deadline, [&] { return idle_locked(); });
}

bool SerialModel::tx_idle() const {
  std::lock_guard lk(mu_);
  // A finished frame waits in pending_out_ (or is being delivered) until its
  // far end has it.
  if (delivering_ || !pending_out_.empty()) return false;
  for (const auto& pp : ports_) {
    if (pp->shifter_busy || !pp->tx.empty()) return false;
  }
  return true;
}

// ------------------------------------------------------------------ clock

void SerialModel::start_clock() {
  {
    std::unique_lock lk(mu_);
    if (clock_.joinable()) return;
    stop_ = false;
    clock_ready_ = false;
    clock_ = std::thread([this] { clock_main(); });
    // The clock's scheduling, and the log line when it falls back, are settled
    // before the board goes on: the line never lands in a log a test has just
    // cleared.
    idle_cv_.wait(lk, [&] { return clock_ready_; });
  }
  // Paced, a driver thread blocked in a wait takes the clock's next batch
  // itself, the way an idle CPU takes the timer's interrupt.
  if (paced_ && os_ != nullptr) os_->set_idle_work(this);
}

void SerialModel::stop_clock() {
  // First: a runner in the middle of a batch finishes it, and none starts.
  if (os_ != nullptr) os_->set_idle_work(nullptr);
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    runner_active_ = false;
    clock_cv_.notify_all();
    idle_cv_.notify_all();
  }
  if (clock_.joinable()) clock_.join();
}

uint64_t SerialModel::port0_level_check_locked() {
  // Port 0's receive interrupt behaves like a level: while received data
  // waits with bit 7 set and nothing has happened on the port for a while
  // (no raise, no read), the vector is raised again. A handler that takes
  // one word per call and acknowledges the controller after its read would
  // otherwise leave a word that completed during its run waiting until the
  // next one arrives.
  const Port& p = *ports_[0];
  if (os_ == nullptr || p.burst || (p.int_en & kPort0IntEnRx) == 0 || !port0_rx_ready_locked(p)) {
    return kNever;
  }
  const uint64_t now = now_ns();
  const uint64_t due = port0_activity_ns_ + kPort0LevelRecheckNs;
  if (now < due) return due;
  if (!os_->irq_pending(p.vector)) raise_locked(p);
  port0_activity_ns_ = now;
  return now + kPort0LevelRecheckNs;
}

std::chrono::steady_clock::time_point SerialModel::wall_of(uint64_t model_ns) const {
  // The model's time runs behind the wall clock by the stalls it paused for.
  return boot_ + std::chrono::nanoseconds(model_ns + paused_ns_.load(std::memory_order_relaxed));
}

bool SerialModel::clock_batch_locked(std::unique_lock<os::PiMutex>& lk, std::vector<Delivery>& out) {
  out.clear();
  work_ = false;
  wake_at_ = 0;  // awake
  bool more = false;
  if (!frozen_ && paced_) {
    // A host stall (the clock kept from running) pauses every line for as
    // long as it lasted: frames resume at line rate where they were, and no
    // receiver is flooded with what the stall held up.
    const uint64_t now = now_ns();
    const uint64_t due = overdue_locked();
    if (due != kNever && now > due + kStallNs) {
      paused_ns_.fetch_add(now - due, std::memory_order_relaxed);
    }
  }
  if (!frozen_) more = step_locked(paced_ ? now_ns() : 0, pending_out_);
  // Frames that register accesses finished since the last batch go out
  // first, in wire order.
  out.swap(pending_out_);
  if (!out.empty() || raised_) {
    raised_ = false;
    // One batch at a time delivers: frames reach far ends and observers in
    // wire order whichever thread runs the clock.
    delivering_ = true;
    lk.unlock();
    if (!out.empty()) deliver(out);
    // The clock is where a device raise meets the CPU: handlers run here,
    // with no model lock held, before the next batch.
    take_irqs();
    lk.lock();
    for (const Delivery& d : out) {
      Port& p = *ports_[static_cast<unsigned>(d.port)];
      if (d.to_far && p.generation == d.generation && p.far_owed > 0) --p.far_owed;
    }
    delivering_ = false;
    idle_cv_.notify_all();
    return true;  // the state may have changed while the lock was free
  }
  idle_cv_.notify_all();
  return more || work_;
}

uint64_t SerialModel::plan_locked(uint64_t* urgent) {
  if (urgent != nullptr) *urgent = kNever;
  const uint64_t next = (frozen_ || !paced_) ? kNever : next_wake_locked(now_ns(), urgent);
  return std::min(next, port0_level_check_locked());
}

namespace {
// A spin-wait hint where the CPU has one (plain ARMv6 has none: the loop's
// clock reads pace it there).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || (defined(__ARM_ARCH) && __ARM_ARCH >= 7)
  asm volatile("yield");
#endif
}
}  // namespace

std::chrono::steady_clock::time_point SerialModel::run_idle_work(bool at_due) {
  std::unique_lock lk(mu_);
  runner_active_ = true;
  if (at_due && runner_until_ != kNever) {
    // How late the host woke the runner for its plan.
    const uint64_t now = now_ns();
    const uint64_t late = now > runner_until_ ? now - runner_until_ : 0;
    runner_late_ns_ = std::max(late, runner_late_ns_ - runner_late_ns_ / 64);
  }
  bool ran = false;  // a batch of this call delivered or took interrupts
  for (;;) {
    if (stop_ || delivering_) {
      // Stopping, or the clock thread is in a batch: it plans for itself.
      runner_until_ = kNever;
      return std::chrono::steady_clock::time_point::max();
    }
    if (clock_batch_locked(lk, runner_out_)) {
      ran = true;
      continue;
    }
    uint64_t urgent = kNever;
    const uint64_t next = plan_locked(&urgent);
    if (raised_) continue;  // the level check raised: take it now
    uint64_t wake = next;
    if (urgent != kNever && urgent <= next) {
      // A TX FIFO runs empty then, and the driver refills it only once told:
      // the transmitter idles from one frame later. The host wakes a thread
      // late, so the runner wakes as much ahead and waits out the rest here.
      // Only a runner that woke for it, and whose batch gave it nothing to
      // do, waits on the CPU: a handler may have just given it the refill.
      const uint64_t lead = std::min(kRunnerMaxLeadNs, runner_late_ns_);
      const uint64_t now = now_ns();
      if (at_due && !ran && urgent <= now + lead) {
        lk.unlock();
        while (now_ns() < urgent) cpu_relax();
        lk.lock();
        continue;  // the next batch finds the FIFO empty and raises
      }
      wake = urgent > lead ? urgent - lead : 0;
    }
    runner_until_ = wake;
    wake_at_ = next;
    return wake == kNever ? std::chrono::steady_clock::time_point::max() : wall_of(wake);
  }
}

void SerialModel::idle_runner_gone() {
  std::lock_guard lk(mu_);
  runner_active_ = false;
  runner_until_ = kNever;
  kick_locked();
}

void SerialModel::clock_main() {
  if (paced_ && config_.realtime) {
    if (!os::make_current_thread_realtime(kClockRtPriority)) {
      board::KernelLog::instance().print("sim: paced clock runs without real-time priority\n");
    }
  }
  std::vector<Delivery> out;
  out.reserve(256);
  std::unique_lock lk(mu_);
  clock_ready_ = true;
  idle_cv_.notify_all();
  while (!stop_) {
    if (delivering_) {
      // The idle runner is in a batch; the plan is made after it.
      idle_cv_.wait(lk, [&] { return !delivering_ || stop_; });
      continue;
    }
    if (clock_batch_locked(lk, out)) continue;
    const uint64_t next = plan_locked();
    if (raised_) continue;  // the level check raised: take it before sleeping
    wake_at_ = next;
    // With an idle runner that will look by then, this thread only stands
    // by, in case the runner is kept from coming back to its wait.
    uint64_t until = next;
    if (runner_active_ && next != kNever && runner_until_ <= next) until = next + kRunnerBackstopNs;
    auto pred = [this] { return work_ || stop_; };
    if (until == kNever) {
      clock_cv_.wait(lk, pred);
    } else {
      // Absolute deadlines: the wire timeline does not drift with how late
      // each wake-up comes.
      clock_cv_.wait_until(lk, wall_of(until), pred);
    }
  }
}

}  // namespace detail
}  // namespace drvuart::sim
