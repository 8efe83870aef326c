// The virtual board: owns the OS layer, the callback agent, the serial block
// and the bus, and the clock, and is the one live instance the C platform
// interfaces reach.
#include "board.h"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "board/board_services.h"
#include "bus_impl.h"
#include "os/os_layer.h"
#include "serial_model.h"

namespace drvuart::sim {

namespace {
std::atomic<Board*> g_board{nullptr};

// Real-time scheduling only for the paced clock, whose threads sleep between
// due times. On the instant clock the interrupt context and the driver's
// threads move characters as fast as the CPU lets them: under a real-time
// policy they would keep every other program of the host (the far ends'
// own tools among them) from running for as long as a transfer lasts.
os::OsConfig os_config(const BoardConfig& cfg) {
  return os::OsConfig{.realtime = cfg.realtime && cfg.clock == ClockMode::Paced};
}
}  // namespace

struct Board::Impl {
  explicit Impl(const BoardConfig& cfg)
      : config(cfg),
        os(std::make_unique<os::OsLayer>(os_config(cfg))),
        agent(std::make_unique<board::CallbackAgent>()),
        serial(std::make_unique<detail::SerialModel>(cfg, os.get())),
        bus(std::make_unique<BusImpl>(*serial)) {}

  BoardConfig config;
  // Construction order is dependency order; members are destroyed in reverse.
  std::unique_ptr<os::OsLayer> os;
  std::unique_ptr<board::CallbackAgent> agent;
  std::unique_ptr<detail::SerialModel> serial;
  std::unique_ptr<BusImpl> bus;
  std::mutex wires_mu;  // one wire change at a time
  // The far end each port is on (owned by the serial model; changed only
  // with wires_mu held), for withdraw_far_end().
  std::array<FarEnd*, 3> far{};
};

Board::Board(BoardConfig config) {
  Board* expected = nullptr;
  if (!g_board.compare_exchange_strong(expected, this)) {
    throw std::logic_error("a Board is already live");
  }
  try {
    impl_ = std::make_unique<Impl>(config);
  } catch (...) {
    g_board.store(nullptr);
    throw;
  }
  impl_->serial->start_clock();
  publish_bus(impl_->bus.get());
}

Board::~Board() {
  // Far ends first (their threads may still feed the lines), then the clock,
  // then the bus goes dark for the driver's macros before it is destroyed.
  impl_->far.fill(nullptr);
  impl_->serial->disconnect_all();
  impl_->serial->stop_clock();
  publish_bus(nullptr);
  impl_.reset();
  g_board.store(nullptr);
}

Board* Board::current() { return g_board.load(); }

os::OsLayer& Board::os() { return *impl_->os; }
board::CallbackAgent& Board::agent() { return *impl_->agent; }
Bus& Board::bus() { return *impl_->bus; }
SerialBlock& Board::serial() { return *impl_->serial; }
const BoardConfig& Board::config() const { return impl_->config; }

void Board::connect(int port, std::unique_ptr<FarEnd> far_end) {
  std::lock_guard lk(impl_->wires_mu);
  FarEnd* raw = far_end.get();
  if (!far_end) {
    impl_->serial->connect(port, detail::WireKind::Null, nullptr);
  } else {
    impl_->serial->connect(port, detail::WireKind::FarEnd, std::move(far_end));
  }
  impl_->far.at(static_cast<size_t>(port)) = raw;
}

void Board::connect_null(int port) {
  std::lock_guard lk(impl_->wires_mu);
  impl_->serial->connect(port, detail::WireKind::Null, nullptr);
  impl_->far.at(static_cast<size_t>(port)) = nullptr;
}

void Board::connect_loop(int port) {
  std::lock_guard lk(impl_->wires_mu);
  impl_->serial->connect(port, detail::WireKind::Loop, nullptr);
  impl_->far.at(static_cast<size_t>(port)) = nullptr;
}

void Board::connect_cross() {
  std::lock_guard lk(impl_->wires_mu);
  impl_->serial->connect_cross();
  impl_->far[1] = impl_->far[2] = nullptr;
}

Endpoint& Board::connect_endpoint(int port) {
  std::lock_guard lk(impl_->wires_mu);
  auto ep = std::make_unique<detail::EndpointImpl>();
  Endpoint& ref = *ep;
  impl_->serial->connect(port, detail::WireKind::FarEnd, std::move(ep));
  impl_->far.at(static_cast<size_t>(port)) = &ref;
  return ref;
}

std::string Board::describe(int port) const { return impl_->serial->describe(port); }

FarEndCounts Board::far_end_counts(int port) const { return impl_->serial->far_end_counts(port); }

void Board::set_faults(int port, bool towards_port, WireFaults faults) {
  impl_->serial->set_faults(port, towards_port, faults);
}

WireFaultCounts Board::fault_counts(int port, bool towards_port) const {
  return impl_->serial->fault_counts(port, towards_port);
}

void Board::add_observer(LineObserver* observer) { impl_->serial->add_observer(observer); }
void Board::remove_observer(LineObserver* observer) { impl_->serial->remove_observer(observer); }

uint64_t Board::wire_time_ns(int port) const { return impl_->serial->wire_time_ns(port); }

void Board::freeze_wires(bool frozen) { impl_->serial->freeze(frozen); }

bool Board::wait_wires_idle(std::chrono::milliseconds deadline) {
  return impl_->serial->wait_idle(deadline);
}

bool Board::tx_idle() const { return impl_->serial->tx_idle(); }

FarEndCounts Board::withdraw_far_end(int port) {
  {
    std::lock_guard lk(impl_->wires_mu);
    if (FarEnd* far = impl_->far.at(static_cast<size_t>(port)); far != nullptr) far->withdraw();
  }
  return far_end_counts(port);
}

}  // namespace drvuart::sim
