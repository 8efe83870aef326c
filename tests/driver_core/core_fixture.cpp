/*
 * Runs the driver core against a simulated board for the tests, one board and one module image at
 * a time. The boot helper tears down the previous board, opens a new image and clears the log,
 * assertion reports and notices; power-off stops the core, unloads the image and compares the
 * objects left behind with what the test announced. Client callbacks add to a file-wide list under
 * one mutex, on whose condition variable waiting tests sleep. Ring helpers edit the core's rings
 * inside critical sections, and the freezing helpers need a started core, because they use its
 * event group and transmit mutex.
 */
#include "core_fixture.h"

#include <condition_variable>
#include <cstring>
#include <ios>
#include <random>
#include <thread>

#include "drv_uart.h"
#include "test_wait.h"
#include "x_drv_cb.h"

namespace drvuart::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  return wait_until(pred, deadline);
}

// Takes the low byte of each generator output. The sequence of mt19937 is fixed by the C++
// standard, so the same n and seed give the same bytes on every platform.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<uint8_t>(gen());
  }
  return v;
}

const char* style_name(sim::IrqStyle style) { return style == sim::IrqStyle::Burst ? "Burst" : "Level"; }

sim::BoardConfig styled(sim::IrqStyle style, sim::BoardConfig config) {
  config.irq_style.fill(style);
  return config;
}

// ---- notifications ----

namespace {
std::mutex g_notice_mu;
std::condition_variable g_notice_cv;
std::vector<Notice> g_notices;

// Copies the payload with memcpy, so data needs no particular alignment and may go away once the
// callback returns.
void record(int fn, void* tag, void* data) {
  RS_232_NFY_FCT_DATA_T rec;
  std::memcpy(&rec, data, sizeof rec);
  std::lock_guard lk(g_notice_mu);
  g_notices.push_back({fn, tag, static_cast<uint32_t>(rec.e_nfy_cond), rec.ui4_data});
  g_notice_cv.notify_all();
}
}  // namespace

void Notices::client1(void* tag, void* data) { record(1, tag, data); }
void Notices::client2(void* tag, void* data) { record(2, tag, data); }

std::vector<Notice> Notices::all() {
  std::lock_guard lk(g_notice_mu);
  return g_notices;
}

size_t Notices::count() {
  std::lock_guard lk(g_notice_mu);
  return g_notices.size();
}

void Notices::clear() {
  std::lock_guard lk(g_notice_mu);
  g_notices.clear();
}

// Notices that arrived before the call count too, and more than n also satisfy it. A test that
// needs an exact number has to check count() afterwards.
bool Notices::wait_count(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lk(g_notice_mu);
  return g_notice_cv.wait_for(lk, deadline, [&] { return g_notices.size() >= n; });
}

// ---- fixture ----

void CoreTest::boot(sim::BoardConfig config, bool start_core) {
  power_off();
  board_ = std::make_unique<sim::Board>(config);
  // A fresh image of the module per boot: no static of the core survives
  // from an earlier test, as after a real insmod.
  std::string error;
  image_ = kernel::ModuleImage::open(DRVUART_MODULE_PATH, &error);
  ASSERT_TRUE(image_) << error;
  clear_log();
  clear_asserts();
  Notices::clear();
  if (start_core) {
    ASSERT_EQ(UART_Init(), 1);
    // The thread announces itself once it runs; wait so that its message
    // does not land in a test's view of the log.
    ASSERT_TRUE(eventually([] { return log_count("vUartTxDataThread running\n") == 1; }));
    clear_log();
  }
}

void CoreTest::power_off() {
  if (!board_) {
    return;
  }
  if (image_) {
    if (UART_DbgInitialed()) {
      board_->freeze_wires(false);
      (void)UART_Uninit(0);
    }
    // As the module's unload does: the rings' semaphores go too.
    (void)_SWFifoUninit();
    // Anything the core left is reported (through Assert) and taken back
    // when the image goes.
    const size_t before = board::asserts().size();
    // Reports made from here on have an index of at least `before`, which separates the unload's
    // findings from those the test caused itself.
    image_.reset();
    std::vector<std::string> left;
    for (size_t i = before; i < board::asserts().size(); ++i) left.push_back(board::asserts()[i].expr);
    if (left.size() != expected_left_behind_) {
      std::string all;
      for (const auto& l : left) all += "\n  " + l;
      ADD_FAILURE() << "at power-off the unload reported " << left.size() << " objects left behind, expected "
                    << expected_left_behind_ << ":" << all;
    }
    // An announced number holds for one power-off; a later boot in the same test starts from 0
    // again.
    expected_left_behind_ = 0;
  }
  board_.reset();
}

std::vector<Access> CoreTest::traced(const std::function<void()>& fn) {
  return traced_accesses(bus(), fn);
}

UART_DBG_RING_STATS_T CoreTest::stats(int port, bool tx) {
  UART_DBG_RING_STATS_T s{};
  EXPECT_TRUE(UART_DbgRingStats(static_cast<UINT8>(port), tx ? TRUE : FALSE, &s));
  return s;
}

UART_DBG_HANDLES_T CoreTest::handles() {
  UART_DBG_HANDLES_T h{};
  UART_DbgGetHandles(&h);
  return h;
}

// Both positions must be below SW_FIFO_SIZE, since the other helpers index aData with them
// directly. Equal positions mean an empty ring.
void CoreTest::ring_set(int port, bool tx, uint32_t rp, uint32_t wp) {
  CRIT_STATE_T s = x_crit_start();
  ring(port, tx).u4Rp = rp;
  ring(port, tx).u4Wp = wp;
  x_crit_end(s);
}

void CoreTest::ring_put(int port, bool tx, std::span<const uint8_t> bytes) {
  CRIT_STATE_T s = x_crit_start();
  SWFIFO_T& r = ring(port, tx);
  // There is no check for a full ring: the caller must leave at least one slot free, or u4Wp
  // catches up with u4Rp and the ring reads as empty.
  for (uint8_t b : bytes) {
    r.aData[r.u4Wp] = b;
    r.u4Wp = (r.u4Wp + 1) % SW_FIFO_SIZE;
  }
  x_crit_end(s);
}

std::vector<uint8_t> CoreTest::ring_take(int port, bool tx, size_t n) {
  std::vector<uint8_t> out;
  CRIT_STATE_T s = x_crit_start();
  SWFIFO_T& r = ring(port, tx);
  // Stops early when the ring runs empty, so the result may be shorter than n.
  while (out.size() < n && r.u4Rp != r.u4Wp) {
    out.push_back(r.aData[r.u4Rp]);
    r.u4Rp = (r.u4Rp + 1) % SW_FIFO_SIZE;
  }
  x_crit_end(s);
  return out;
}

void CoreTest::freeze_tx(unsigned primed1, unsigned primed2) {
  // Interrupts go off before the idle wait, so that no handler can wake the thread again after it.
  bus().write32(reg(1, kOffIntEn), 0);
  bus().write32(reg(2, kOffIntEn), 0);
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  // A wake-up that an earlier interrupt left for the thread is used up by
  // one pass of ours, which the idle port 2 makes visible in its counter.
  const uint32_t passes = stats(2, true).u4IntCnt;
  ASSERT_EQ(x_ev_group_set_event(handles().hUartTxEvent, UART_EV_TX, X_EV_OP_OR), OSR_OK);
  ASSERT_TRUE(eventually([&] { return stats(2, true).u4IntCnt != passes; }));
  // The counter may move while the pass is still under way, so its end is awaited before the wires
  // freeze and the data registers are filled.
  wait_pass_done();
  board().freeze_wires(true);
  for (unsigned i = 0; i < primed1; ++i) {
    bus().write8(reg(1, kOffData), 0xEE);
  }
  for (unsigned i = 0; i < primed2; ++i) {
    bus().write8(reg(2, kOffData), 0xEE);
  }
}

void CoreTest::make_inert() {
  freeze_tx(16, 16);
  // Bits 8 to 12 hold the transmit free count. Of the 16 characters one sits in the shifter and 15
  // in the FIFO, which leaves 0.
  ASSERT_EQ((peek(reg(1, kOffFifoCnt)) >> 8) & 0x1f, 0u);
  ASSERT_EQ((peek(reg(2, kOffFifoCnt)) >> 8) & 0x1f, 0u);
}

void CoreTest::wait_pass_done() {
  HANDLE_T mutex = handles().hUartTxSema;
  // Getting the mutex proves that the pass which held it has ended. It is released at once, so a
  // later wake-up can start another pass.
  ASSERT_EQ(x_sema_lock(mutex, X_SEMA_OPTION_WAIT), OSR_OK);
  ASSERT_EQ(x_sema_unlock(mutex), OSR_OK);
}

std::vector<std::string> CoreTest::assert_texts() {
  std::vector<std::string> out;
  for (const board::AssertReport& r : board::asserts()) {
    out.push_back(r.expr);
  }
  return out;
}

std::vector<std::string> CoreTest::messages() {
  std::vector<std::string> out;
  for (const board::LogRecord& r : board::KernelLog::instance().records()) {
    out.push_back(r.text);
  }
  return out;
}

}  // namespace drvuart::test
