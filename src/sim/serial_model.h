// Internals of the serial block model: the three ports' registers, FIFOs and
// shifters, their wires, and the clock thread that moves characters. Only
// the sim library includes this; everyone else uses board.h / serial_block.h.
//
// Locking: one mutex (mu_) guards every port's registers, FIFOs, shifters and
// wire kinds. Register accesses hold it for a few instructions; the clock
// holds it while it moves a batch of characters. Far ends and observers are
// called only by the thread running a clock batch (the clock thread, or paced
// the idle runner: one batch at a time), without mu_, under deliver_mu_ (so a wire
// change cannot pull a far end away in the middle of a call). A line's
// inbound queue has a mutex of its own, taken after mu_ and never before it.
// The interrupt controller's latch is taken under mu_ (it is a leaf lock);
// handlers run only once every model lock is released (take_irqs), since
// they read registers. All these locks inherit priority: the real-time clock
// and interrupt context wait for them behind normal threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "os/os_layer.h"
#include "os/pi_mutex.h"
#include "line.h"
#include "serial_block.h"

namespace drvuart::os {
class OsLayer;
}

namespace drvuart::sim::detail {

inline constexpr unsigned kNumPorts = 3;
inline constexpr unsigned kTxDepth = 15;        // ports 1, 2
inline constexpr unsigned kRxDepth = 31;
inline constexpr unsigned kPort0TxDepth = 16;   // bytes: four words
inline constexpr unsigned kPort0RxDepth = 32;   // bytes: eight words
inline constexpr size_t kInboundQueueBytes = 4096;
inline constexpr uint32_t kPort0Baud = 115200;
// How long received data may wait on port 0, with its interrupt enabled and
// nothing happening, before the vector is raised again.
inline constexpr uint64_t kPort0LevelRecheckNs = 1000000;
// Paced clock: a frame that should have ended this much before the clock got
// to it means the host stalled the board; the line's timeline pauses for the
// stall instead of delivering what it owes in one burst.
inline constexpr uint64_t kStallNs = 1000000;
// Paced clock: how often a line held by a full receiver looks again whether
// the interrupt context still owes the receiver a run.
inline constexpr uint64_t kHoldRecheckNs = 200000;
// Paced clock: frames are taken in quanta of this many frame times of the
// fastest busy line, at most kMaxQuantumNs.
inline constexpr uint64_t kQuantumFrames = 8;
inline constexpr uint64_t kMaxQuantumNs = 250000;
inline constexpr int kClockRtPriority = os::kDispatcherRtPriority + 10;
// Paced clock with an idle runner (a driver thread that runs the clock's
// batches while it waits): how late past the plan the clock thread looks for
// itself, in case the runner is kept from coming back to its wait.
inline constexpr uint64_t kRunnerBackstopNs = 1000000;
// The most the runner wakes ahead of a TX FIFO running empty and waits out
// on the CPU, whatever lateness it has seen.
inline constexpr uint64_t kRunnerMaxLeadNs = 100000;

// Register offsets inside a port block.
inline constexpr uint32_t kRegData = 0x00;
inline constexpr uint32_t kRegStatus = 0x04;
inline constexpr uint32_t kRegCtrl = 0x08;
inline constexpr uint32_t kRegFifoCnt = 0x0c;
inline constexpr uint32_t kRegIntEn = 0x18;
inline constexpr uint32_t kRegIntSta = 0x1c;
inline constexpr uint32_t kSerialBlockSize = 0x80;

inline constexpr uint32_t kStaRx = 1u << 1;
inline constexpr uint32_t kStaTxEmpty = 1u << 3;
inline constexpr uint32_t kPort0IntEnRx = 1u << 7;
inline constexpr uint32_t kPort0StatusRx = 1u << 0;
inline constexpr uint32_t kPort0StatusTx = 1u << 1;
inline constexpr uint32_t kPort0StatusConsole = 1u << 6;

// Rate of a speed code (UART_CTRL bits 8..11) in bit/s.
uint32_t baud_for_code(unsigned code, uint32_t user_rate);

// Frame time (10 bit times) in ns.
inline uint64_t frame_ns(uint32_t baud) {
  return baud == 0 ? 0 : (10ull * 1000000000ull + baud / 2) / baud;
}


// A small byte FIFO of fixed capacity (at most 32).
class ByteFifo {
 public:
  explicit ByteFifo(unsigned capacity) : cap_(capacity) {}
  unsigned size() const { return count_; }
  unsigned capacity() const { return cap_; }
  unsigned room() const { return cap_ - count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == cap_; }
  void push(uint8_t c) {
    buf_[(head_ + count_) % kMax] = c;
    ++count_;
  }
  uint8_t pop() {
    uint8_t c = buf_[head_];
    head_ = (head_ + 1) % kMax;
    --count_;
    return c;
  }
  uint8_t at(unsigned i) const { return buf_[(head_ + i) % kMax]; }

 private:
  static constexpr unsigned kMax = 32;
  std::array<uint8_t, kMax> buf_{};
  unsigned cap_;
  unsigned head_ = 0;
  unsigned count_ = 0;
};

class SerialModel;

// The Line a far end gets: a bounded inbound queue towards the port.
class LineImpl final : public Line {
 public:
  LineImpl(SerialModel& model, int port) : model_(model), port_(port) {}
  size_t to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) override;
  size_t to_port_timed(const TimedFrame* frames, size_t n, std::chrono::milliseconds timeout) override;
  uint32_t baud() const override;
  int port() const override { return port_; }
  void room_freed() override;

  bool pop(uint8_t& c);   // clock side; never blocks
  bool pop_timed(TimedFrame& f);
  bool has_data() const;
  size_t queued() const;
  void close();           // to_port takes nothing more and returns at once

 private:
  // Both queues are bounded: a far end waits for room, at most `timeout`.
  template <typename T>
  size_t push(std::deque<T>& queue, const T* data, size_t n, std::chrono::milliseconds timeout);
  template <typename T>
  bool pop_from(std::deque<T>& queue, T& out);

  SerialModel& model_;
  int port_;
  mutable os::PiMutex mu_;
  os::PiCondVar cv_;
  std::deque<uint8_t> queue_;
  std::deque<TimedFrame> timed_;  // bounded by kInboundQueueBytes frames
  bool closed_ = false;
};

// The in-process far end.
class EndpointImpl final : public Endpoint {
 public:
  void attach(Line& line) override;
  void from_port(const uint8_t* data, size_t n) override;
  void detach() override;
  std::string describe() const override { return "endpoint"; }

  using Endpoint::send;
  size_t send(std::span<const uint8_t> data, std::chrono::milliseconds deadline) override;
  std::vector<uint8_t> receive(size_t n, std::chrono::milliseconds deadline) override;
  size_t available() const override;

 private:
  mutable os::PiMutex mu_;
  os::PiCondVar cv_;
  std::deque<uint8_t> rx_;
  Line* line_ = nullptr;
  bool detached_ = false;
  unsigned senders_ = 0;  // sends inside line_->to_port
};

enum class WireKind { Null, Loop, Cross, FarEnd };

// One direction of a wire's fault injection with its state.
struct FaultState {
  WireFaults cfg;
  WireFaultCounts counts;
  uint64_t seen = 0;
  std::mt19937_64 rng{1};
  bool active() const {
    return cfg.drop_every || cfg.flip_every || cfg.drop_probability > 0 || cfg.flip_probability > 0;
  }
  // Applies the faults to one character; false when it is dropped. Inline
  // for the common case of a wire without faults: it runs twice for every
  // character a crossed or looped line moves.
  bool apply(uint8_t& ch) { return !active() || apply_active(ch); }
  bool apply_active(uint8_t& ch);  // apply, with faults configured
};

struct Port {
  explicit Port(int idx);
  int index;
  uint16_t vector;
  ByteFifo tx;
  ByteFifo rx;

  // Registers.
  uint32_t ctrl = 0;
  uint32_t int_en = 0;
  uint32_t int_sta = 0;
  bool word_mode = false;                 // port 0 only
  // IrqStyle::Burst: a raise only when an enabled cause goes from clear to
  // set (port 0: when data comes to wait), never for data that remains.
  bool burst = false;
  std::array<uint32_t, 8> plain{};        // words of the block that are not modelled

  // Transmitter: the character in the shifter and its frame on the wire.
  bool shifter_busy = false;
  uint8_t shifter_ch = 0;
  uint32_t shifter_baud = 0;
  uint64_t tx_start_ns = 0;
  uint64_t tx_end_ns = 0;
  uint64_t tx_line_ns = 0;  // end of the last transmitted frame (instant: virtual time)
  bool tx_held = false;     // paced: the frame has ended but its receiver cannot take it yet

  // Receiver side of the line: a frame from the far end in flight (paced).
  bool rx_busy = false;
  uint8_t rx_ch = 0;
  uint32_t rx_baud = 0;
  uint64_t rx_start_ns = 0;
  uint64_t rx_end_ns = 0;
  uint64_t rx_line_ns = 0;  // end of the last received frame (instant: virtual time)
  uint64_t rx_frame_ns = 0; // length of the frame in flight
  bool rx_held = false;     // paced: the frame has ended but the RX FIFO cannot take it yet
  // A replayed frame in flight keeps its shape; once a wire has replayed a
  // frame, each next one is timed from the end of the one before.
  bool rx_shaped = false;
  WireFrame rx_shape;
  bool rx_timed = false;

  PortCounters counters;
  FaultState faults_out;  // towards the wire (what the port sends)
  FaultState faults_in;   // towards the port

  // Wire.
  WireKind kind = WireKind::Null;
  int peer = -1;                      // cross: the other port
  std::unique_ptr<FarEnd> far;
  std::unique_ptr<LineImpl> line;
  uint64_t generation = 0;            // bumped on every wire change
  uint64_t far_owed = 0;              // sent towards the far end, not yet handed to it
};

// What the clock hands to far ends and observers once mu_ is released.
struct Delivery {
  int port;
  bool tx;            // a frame sent by `port` (else received by it)
  uint8_t ch;         // as the observer sees it on the wire
  uint64_t t_start;
  uint32_t baud;
  bool to_far;        // tx frame: pass far_ch to the far end of `port`
  uint8_t far_ch;     // after the outbound faults
  uint64_t generation;
  // A received frame that is not plain 8N1: observers get its shape.
  bool shaped = false;
  WireFrame shape{};
};

class SerialModel final : public SerialBlock, private os::IdleWork {
 public:
  SerialModel(const BoardConfig& config, os::OsLayer* os);
  ~SerialModel() override;

  // SerialBlock
  PortCounters counters(int port) const override;
  uint32_t baud(int port) const override;
  unsigned rx_fifo_level(int port) const override;
  unsigned tx_fifo_level(int port) const override;
  void set_console_input_flag(bool on) override;
  bool word_mode() const override;

  // Register accesses at an offset inside the serial block (0 .. 0x7f).
  uint32_t read32(uint32_t off);
  void write32(uint32_t off, uint32_t value);
  uint8_t read8(uint32_t off);
  void write8(uint32_t off, uint8_t value);
  uint32_t peek32(uint32_t off) const;
  void poke32(uint32_t off, uint32_t value);

  // Wires (called by Board, serialised by it).
  void connect(int port, WireKind kind, std::unique_ptr<FarEnd> far);
  void connect_cross();
  void disconnect_all();
  std::string describe(int port) const;
  FarEndCounts far_end_counts(int port) const;
  void set_faults(int port, bool towards_port, const WireFaults& faults);
  WireFaultCounts fault_counts(int port, bool towards_port) const;
  void add_observer(LineObserver* o);
  void remove_observer(LineObserver* o);
  uint64_t wire_time_ns(int port) const;
  void freeze(bool frozen);
  bool wait_idle(std::chrono::milliseconds deadline);
  // Every port's transmitter is done: FIFO and shifter empty, and every
  // finished frame handed to its far end. What arrives does not matter.
  bool tx_idle() const;

  // Clock.
  void start_clock();
  void stop_clock();
  void kick();  // something changed that the clock may act on
  uint64_t now_ns() const;

 private:
  friend class LineImpl;

  Port& port_at(int port);
  const Port& port_at(int port) const;
  static int port_of_offset(uint32_t off);
  uint32_t baud_locked(const Port& p) const;
  uint8_t read8_access(uint32_t off);   // take mu_ themselves; the caller takes interrupts
  void write8_access(uint32_t off, uint8_t value);
  uint32_t read_locked(Port& p, uint32_t reg, bool side_effects, bool byte);
  void write_locked(Port& p, uint32_t reg, uint32_t value, bool byte);
  void queue_tx_locked(Port& p, uint8_t ch);
  void after_rx_pop_locked(Port& p, bool was_full);
  void load_shifter_locked(Port& p, uint64_t start);
  void receive_locked(Port& p, uint8_t ch);
  // A frame has arrived at the port's receiver from its wire (after the
  // inbound faults): counts a replayed frame's faults, tells the observers,
  // stores the character.
  void arrive_locked(Port& p, uint8_t ch, uint64_t start, uint32_t baud, const WireFrame* shape,
                     std::vector<Delivery>& out);
  void set_status_locked(Port& p, uint32_t bits);
  void raise_locked(const Port& p);
  void take_irqs();
  bool rx_hold_locked(const Port& dest) const;
  Port* loop_dest_locked(Port& src);
  uint64_t overdue_locked() const;
  // When the clock must next look (model time). `urgent`, when given, gets
  // the soonest TX FIFO running empty with its interrupt enabled (kNever:
  // none): what the driver waits for without looking.
  uint64_t next_wake_locked(uint64_t now, uint64_t* urgent = nullptr) const;
  // Paced, before an access: finishes every frame that has ended by now, so
  // the access sees the FIFOs as they are at this moment. Instant, after an
  // access: moves what the access let move.
  void advance_locked(bool after_access);
  bool port0_rx_ready_locked(const Port& p) const;
  bool can_accept_locked(const Port& src) const;
  // Instant clock: characters the port may still send to its far end
  // before the far end's room is used up (what is owed to it counts).
  size_t far_room_locked(const Port& p) const;
  void complete_tx_locked(Port& p, std::vector<Delivery>& out);
  void start_rx_locked(Port& p, uint64_t start);
  bool step_locked(uint64_t now, std::vector<Delivery>& out);
  uint64_t next_event_locked(uint64_t now) const;
  bool idle_locked() const;
  void deliver(const std::vector<Delivery>& out);
  void teardown_wire_locked(Port& p, std::vector<std::unique_ptr<FarEnd>>& far_ends,
                            std::vector<std::unique_ptr<LineImpl>>& lines);
  // Takes the wires off `ports`, then lets `attach_locked` set up the new
  // ones, under both locks; finishes the old far ends after.
  void rewire(std::initializer_list<int> ports, const std::function<void()>& attach_locked);
  void kick_locked();
  // A kick from a register access: the idle runner plans again itself when
  // it next waits, so only another thread's access wakes the clock thread.
  void kick_access_locked();
  // One batch of the clock: finishes what is due, delivers it, takes the
  // interrupts it raised (mu_ let go meanwhile). True when another batch
  // should follow at once.
  bool clock_batch_locked(std::unique_lock<os::PiMutex>& lk, std::vector<Delivery>& out);
  // When the clock next has work (model time; kNever: none), raising port
  // 0's level-like interrupt when it is due.
  uint64_t plan_locked(uint64_t* urgent = nullptr);
  std::chrono::steady_clock::time_point wall_of(uint64_t model_ns) const;
  std::chrono::steady_clock::time_point run_idle_work(bool at_due) override;
  void idle_runner_gone() override;
  void flush_deliveries();  // waits until the clock has delivered what is finished
  uint64_t port0_level_check_locked();
  void clock_main();

  const BoardConfig config_;
  os::OsLayer* const os_;
  const std::chrono::steady_clock::time_point boot_;
  const bool paced_;

  // Without priority inheritance: the hottest lock of the board, held for a
  // register access or a clock batch, by the real-time clock and interrupt
  // context or by driver code inside a critical section (a normal thread
  // there is raised once a real-time thread waits for the CPU lock); a PI
  // lock here costs a system call per contended access.
  mutable os::PiMutex mu_{false};
  os::PiCondVar clock_cv_;   // wakes the clock (with mu_)
  os::PiCondVar idle_cv_;    // the clock finished a batch (with mu_)
  std::array<std::unique_ptr<Port>, kNumPorts> ports_;
  std::array<uint32_t, 8> gap_{};      // +0x40 .. +0x5f of the block: plain storage
  bool console_flag_;
  bool work_ = false;
  bool stop_ = false;
  bool frozen_ = false;
  bool delivering_ = false;
  uint64_t port0_activity_ns_ = 0;     // last raise or data read of port 0
  bool raised_ = false;                // a vector was latched since the clock last took interrupts
  uint64_t wake_at_ = 0;               // when the sleeping clock wakes (0: awake; model time)
  std::vector<Delivery> pending_out_;  // finished frames the clock has still to deliver
  bool clock_ready_ = false;           // the clock thread has chosen its scheduling
  bool observed_ = false;              // an observer is installed: every frame is a delivery
  std::atomic<uint64_t> paused_ns_{0}; // paced: time the lines stood still for host stalls
  std::thread clock_;
  // Paced: a driver thread runs the clock's batches while it waits (see
  // os::IdleWork) and will look again by runner_until_ (model time); the
  // clock thread then sleeps past that by kRunnerBackstopNs only.
  bool runner_active_ = false;
  uint64_t runner_until_ = 0;
  // How late the host has lately woken the runner (a slowly decaying
  // maximum): it wakes that much ahead of a TX FIFO running empty.
  uint64_t runner_late_ns_ = 0;
  std::vector<Delivery> runner_out_;  // the runner's batch buffer (used under the batch protocol)

  mutable os::PiMutex deliver_mu_;     // held while far ends and observers are called
  std::vector<LineObserver*> observers_;
};

}  // namespace drvuart::sim::detail
