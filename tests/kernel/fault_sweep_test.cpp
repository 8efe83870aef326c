// Fault sweeps: each call of each OS-layer operation that can fail fails
// once, in turn (a fresh board per call), while the module loads, while a
// file transfers through it and while it unloads. Every failure is reported
// through Assert, nothing crashes or hangs, and after a restart of the
// module (rmmod, insmod) the device works as before and nothing is left.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "board.h"
#include "board/board_services.h"
#include "kernel.h"
#include "os/os_layer.h"
#include "uart_mod.h"

namespace drvuart::test {
namespace {

using os::OsOp;

constexpr auto kDeadline = std::chrono::milliseconds(DRVUART_SLOW_BUILD ? 30000 : 10000);

// A board with uart1 looped back, the kernel and the device node, and a
// process with a buffer.
class Rig {
 public:
  Rig() {
    sim::BoardConfig config;
    config.clock = sim::ClockMode::Instant;
    board_ = std::make_unique<sim::Board>(config);
    board_->connect_loop(1);
    kernel_ = std::make_unique<kernel::Kernel>();
    EXPECT_EQ(kernel_->mknod("/dev/drvuart", UART_DEV_MAJOR, 0), 0);
    proc_ = kernel_->create_process("sweep");
    buf_ = proc_->map(8192);
  }
  ~Rig() {
    proc_.reset();
    kernel_.reset();
    board_.reset();
  }
  os::OsLayer& os() { return board_->os(); }
  kernel::Kernel& kern() { return *kernel_; }

  int load() { return kernel_->insmod_file(DRVUART_MODULE_PATH); }
  int unload() { return kernel_->rmmod("drvuart"); }
  bool loaded() const { return kernel_->module_loaded("drvuart"); }

  // Opens the device, attaches to uart1 in ring mode, writes 64 bytes and
  // reads them back from the loop; closes. True when they all came back in
  // order.
  bool transfer() {
    const int fd = proc_->open("/dev/drvuart");
    if (fd < 0) return false;
    bool ok = proc_->ioctl(fd, UART_IOCTL_SET_MODE, 1) == 0 && proc_->ioctl(fd, UART_IOCTL_SET_PORT, 1) == 0;
    std::string sent;
    for (int i = 0; i < 64; ++i) sent.push_back(static_cast<char>('A' + i % 26));
    ok = ok && proc_->write_memory(buf_, sent) && proc_->write(fd, buf_, sent.size()) == 64;
    std::string got;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (ok && got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
      const ssize_t n = proc_->read(fd, buf_ + 4096, sent.size() - got.size());
      if (n < 0) break;
      auto bytes = proc_->read_memory(buf_ + 4096, static_cast<uint32_t>(n));
      if (bytes) got.append(bytes->begin(), bytes->end());
      if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    proc_->close(fd);
    return ok && got == sent;
  }

 private:
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<kernel::Kernel> kernel_;
  std::unique_ptr<kernel::Process> proc_;
  kernel::UserAddr buf_ = 0;
};

enum class Phase { Load, Transfer, Unload };

// Brings the rig to the start of `phase` and runs it.
void before(Rig& r, Phase phase) {
  if (phase != Phase::Load) {
    ASSERT_EQ(r.load(), 0);
  }
  if (phase == Phase::Unload) {
    ASSERT_TRUE(r.transfer());
  }
}
// Runs the phase; false when a transfer did not bring its bytes back.
bool run(Rig& r, Phase phase) {
  switch (phase) {
    case Phase::Load:
      (void)r.load();
      break;
    case Phase::Transfer:
      return r.transfer();
    case Phase::Unload:
      (void)r.unload();
      break;
  }
  return true;
}

// Refusals the driver retries: the transfer they hit still completes.
bool retried(OsOp op) { return op == OsOp::SemaLock || op == OsOp::SemaUnlock || op == OsOp::EvGroupSetEvent; }

size_t reports_since(size_t from, std::string* text) {
  const auto all = board::asserts();
  for (size_t i = from; i < all.size(); ++i) *text += "\n  " + all[i].expr;
  return all.size() > from ? all.size() - from : 0;
}

struct OpName {
  OsOp op;
  const char* name;
};
constexpr OpName kOps[] = {
    {OsOp::SemaCreate, "SemaCreate"},         {OsOp::SemaDelete, "SemaDelete"},
    {OsOp::SemaLock, "SemaLock"},             {OsOp::SemaUnlock, "SemaUnlock"},
    {OsOp::EvGroupCreate, "EvGroupCreate"},   {OsOp::EvGroupDelete, "EvGroupDelete"},
    {OsOp::EvGroupSetEvent, "EvGroupSetEvent"}, {OsOp::EvGroupWaitEvent, "EvGroupWaitEvent"},
    {OsOp::ThreadCreate, "ThreadCreate"},     {OsOp::ThreadJoin, "ThreadJoin"},
    {OsOp::RegIsr, "RegIsr"},                 {OsOp::MemAlloc, "MemAlloc"},
};
struct PhaseName {
  Phase phase;
  const char* name;
};
constexpr PhaseName kPhases[] = {{Phase::Load, "Load"}, {Phase::Transfer, "Transfer"}, {Phase::Unload, "Unload"}};

void PrintTo(const OpName& o, std::ostream* os) { *os << o.name; }
void PrintTo(const PhaseName& p, std::ostream* os) { *os << p.name; }

class FaultSweep : public ::testing::TestWithParam<std::tuple<PhaseName, OpName>> {};

TEST_P(FaultSweep, EachCallFailsOnceInTurn) {
  const Phase phase = std::get<0>(GetParam()).phase;
  const OsOp op = std::get<1>(GetParam()).op;

  // How many calls of the operation the phase makes when nothing fails.
  uint64_t calls = 0;
  {
    Rig r;
    before(r, phase);
    const uint64_t c0 = r.os().calls(op);
    ASSERT_TRUE(run(r, phase));
    calls = r.os().calls(op) - c0;
  }
  // Nothing fails yet: a call that runs on another thread (the transmit
  // thread waits on its own schedule) may be made fewer times in a run.
  for (uint64_t k = 0; k < calls; ++k) {
    SCOPED_TRACE("call " + std::to_string(k + 1) + " of " + std::to_string(calls));
    Rig r;
    before(r, phase);
    board::reset_asserts();
    r.os().inject_failure(op, 1, OSR_FAIL, static_cast<int>(k));
    const bool completed = run(r, phase);
    if (retried(op)) {
      EXPECT_TRUE(completed) << "the transfer did not get over the refusal";
    }
    // The handler and the transmit thread make their calls on their own
    // time: let the last interrupt finish before looking.
    r.os().wait_irq_idle(kDeadline);
    const bool used = r.os().pending_failures(op) == 0;
    r.os().inject_failure(op, 0);
    if (used) {
      // A call made on another thread is reported just after it failed.
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (board::assert_count() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_GT(board::assert_count(), 0u) << "the failed call went unreported";
    }

    // A restart of the module: all as before, nothing left behind.
    if (r.loaded()) {
      EXPECT_EQ(r.unload(), 0);
    }
    const size_t mark = board::asserts().size();
    EXPECT_EQ(r.load(), 0);
    EXPECT_TRUE(r.transfer()) << "not usable after a restart";
    EXPECT_EQ(r.unload(), 0);
    std::string after;
    EXPECT_EQ(reports_since(mark, &after), 0u) << "after the restart:" << after;
    EXPECT_FALSE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH));
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::Combine(::testing::ValuesIn(kPhases), ::testing::ValuesIn(kOps)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace drvuart::test
