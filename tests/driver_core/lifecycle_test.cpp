// Start-up and shutdown of the core: what they create and delete, what a
// restart keeps, a shutdown while the transmit thread is busy, and the
// assertion texts that OS-layer failures produce.
#include <algorithm>
#include <cstring>
#include <thread>

#include "core_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

// Boots the board without starting the core, so that each test can take its baseline counts first
// and call UART_Init itself. The inherited TearDown still stops the core if the test left it
// running.
class LifecycleTest : public CoreTest {
 protected:
  void SetUp() override { boot({}, false); }
};

// Semaphores of one start-up: four per port, the transmit mutex and the host
// file semaphore; the six ring semaphores come with the first one only.
constexpr size_t kStartupSemaphores = 12 + 1 + 1;
// Kept apart from kStartupSemaphores because a shutdown leaves these in place: the count is the
// baseline plus 20 after a first start, plus 6 after a shutdown, and plus 20 again after a
// restart.
constexpr size_t kRingSemaphores = 6;

// Object counts are compared as differences from a baseline taken before the start, so whatever
// the board itself holds does not matter.
TEST_F(LifecycleTest, FirstStartCreatesEverythingAndInitialisesTheHardware) {
  const size_t semaphores = os().live_semaphores();
  const size_t groups = os().live_event_groups();
  const size_t threads = os().live_threads();
  EXPECT_FALSE(UART_DbgInitialed());

  EXPECT_EQ(UART_Init(), 1);

  EXPECT_TRUE(UART_DbgInitialed());
  EXPECT_EQ(os().live_semaphores(), semaphores + kStartupSemaphores + kRingSemaphores);
  EXPECT_EQ(os().live_event_groups(), groups + 1);
  EXPECT_EQ(os().live_threads(), threads + 1);
  const UART_DBG_HANDLES_T h = handles();
  for (int port = 0; port < 3; ++port) {
    EXPECT_NE(h.ahTxNotifySema[port], NULL_HANDLE);
    EXPECT_NE(h.ahRxNotifySema[port], NULL_HANDLE);
    EXPECT_NE(h.ahTxProtectSema[port], NULL_HANDLE);
    EXPECT_NE(h.ahRxProtectSema[port], NULL_HANDLE);
    EXPECT_NE(h.ahTxRingSema[port], NULL_HANDLE);
    EXPECT_NE(h.ahRxRingSema[port], NULL_HANDLE);
  }
  EXPECT_NE(h.hUartTxSema, NULL_HANDLE);
  EXPECT_NE(h.hUartTxEvent, NULL_HANDLE);
  EXPECT_NE(h.hUart2TxThread, NULL_HANDLE);
  EXPECT_NE(h.hFileOpSema, NULL_HANDLE);
  // The notify semaphores start as the callers expect: a first blocking write
  // passes at once, a first blocking read waits.
  EXPECT_EQ(x_sema_lock(h.ahTxNotifySema[1], X_SEMA_OPTION_NOWAIT), OSR_OK);
  EXPECT_EQ(x_sema_lock(h.ahRxNotifySema[1], X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);
  // The host file semaphore is created locked as well, so whoever waits on it sleeps until a
  // completed transfer unlocks it.
  EXPECT_EQ(x_sema_lock(h.hFileOpSema, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);

  // The thread writes this line in its own time, possibly after UART_Init has returned, so the log
  // is copied only once the line is there.
  EXPECT_TRUE(eventually([] { return log_count("vUartTxDataThread running\n") == 1; }));
  const std::vector<std::string> log = messages();
  const auto init_ok = std::find(log.begin(), log.end(), "Init uart driver OK!\n");
  const auto uart1_ok = std::find(log.begin(), log.end(), "Uart1 init OK!\n");
  const auto uart2_ok = std::find(log.begin(), log.end(), "Uart2 init OK!\n");
  // The order check below compares positions in the log. A missing message would give end(), which
  // lies behind every real entry and could let that check pass, so presence is asserted first.
  ASSERT_NE(init_ok, log.end());
  ASSERT_NE(uart1_ok, log.end());
  ASSERT_NE(uart2_ok, log.end());
  EXPECT_LT(init_ok, uart1_ok) << "the hardware is initialised after the objects exist";
  EXPECT_EQ(peek(reg(1, kOffCtrl)), 0u);
  EXPECT_EQ(peek(reg(2, kOffCtrl)), 0u);
  EXPECT_EQ(peek(reg(2, kOffIntEn)), 0x0au);
  EXPECT_TRUE(assert_texts().empty());
}

// Disturbs speeds and interrupt enables between two starts, so that the checks can tell a repeated
// hardware initialisation from one that was skipped, while handles and object counts must stay as
// they were.
TEST_F(LifecycleTest, SecondStartCreatesNothingAndReinitialisesTheHardware) {
  ASSERT_EQ(UART_Init(), 1);
  ASSERT_TRUE(eventually([] { return log_count("vUartTxDataThread running\n") == 1; }));
  const UART_DBG_HANDLES_T before = handles();
  const size_t semaphores = os().live_semaphores();
  const size_t threads = os().live_threads();
  UART_HwSetBaudRate(1, RS_232_SPEED_9600);
  UART_HwSetBaudRate(2, RS_232_SPEED_57600);
  // The two presets show that the ports are treated differently: port 1 goes from 0x40 to 0x4a, so
  // the bit already set survives and 0x0a is added, while port 2 goes from 0x42 to 0x0a, so its
  // 0x40 is dropped.
  bus().write32(reg(1, kOffIntEn), 0x40);
  bus().write32(reg(2, kOffIntEn), 0x42);
  clear_log();

  EXPECT_EQ(UART_Init(), 1);

  // These two counts separate the halves of the start-up: the message for object creation must be
  // absent, the one for the hardware must appear once.
  EXPECT_EQ(log_count("Init uart driver OK!"), 0u);
  EXPECT_EQ(log_count("Uart1 init OK!\n"), 1u);
  EXPECT_EQ(os().live_semaphores(), semaphores);
  EXPECT_EQ(os().live_threads(), threads);
  const UART_DBG_HANDLES_T after = handles();
  // Compares the whole struct bytewise, so a change in any one handle shows.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "same objects";
  EXPECT_EQ(peek(reg(1, kOffCtrl)), 0u) << "port 1 back at its post-initialisation speed";
  EXPECT_EQ(peek(reg(2, kOffCtrl)), 0u) << "port 2 back at 115200";
  EXPECT_EQ(peek(reg(1, kOffIntEn)), 0x4au);
  EXPECT_EQ(peek(reg(2, kOffIntEn)), 0x0au);
  EXPECT_TRUE(assert_texts().empty());
}

// Follows one driver through start, reception, shutdown, a second shutdown and a restart. The 100
// bytes received at the beginning are read only at the very end, which proves that both ring
// contents and positions outlive the shutdown.
TEST_F(LifecycleTest, ShutdownDeletesWhatStartupMadeAndRestartKeepsTheRings) {
  const size_t semaphores = os().live_semaphores();
  ASSERT_EQ(UART_Init(), 1);
  Endpoint& ep = board().connect_endpoint(1);
  const std::vector<uint8_t> first = pattern(100, 1);
  ASSERT_EQ(ep.send(first, kMustHappen), first.size());
  // Sending ends when the bytes have left the endpoint; the handler moves them to the receive ring
  // on its own, so the snapshot has to wait until all 100 are stored.
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 100; }));
  const UART_DBG_RING_STATS_T ring_before = stats(1, false);
  const UART_DBG_HANDLES_T h_before = handles();

  EXPECT_EQ(UART_Uninit(0), 1);

  EXPECT_FALSE(UART_DbgInitialed());
  // Threads and event groups are compared with 0 and not with a baseline: once the core has
  // stopped, none may be live at all.
  EXPECT_EQ(os().live_threads(), 0u);
  EXPECT_EQ(os().live_event_groups(), 0u);
  EXPECT_EQ(os().live_semaphores(), semaphores + kRingSemaphores) << "the ring semaphores live on";
  const UART_DBG_HANDLES_T h = handles();
  for (int port = 0; port < 3; ++port) {
    EXPECT_EQ(h.ahTxNotifySema[port], NULL_HANDLE);
    EXPECT_EQ(h.ahRxNotifySema[port], NULL_HANDLE);
    EXPECT_EQ(h.ahTxProtectSema[port], NULL_HANDLE);
    EXPECT_EQ(h.ahRxProtectSema[port], NULL_HANDLE);
  }
  EXPECT_EQ(h.hUartTxSema, NULL_HANDLE);
  EXPECT_EQ(h.hUartTxEvent, NULL_HANDLE);
  EXPECT_EQ(h.hUart2TxThread, NULL_HANDLE);
  EXPECT_EQ(h.hFileOpSema, NULL_HANDLE);

  // The handler is gone: what arrives now stays in the hardware.
  ASSERT_EQ(ep.send("abc"), 3u);
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(1) == 3; }));
  // An unchanged counter shows that the handler did not run for the three bytes now waiting in the
  // hardware FIFO.
  EXPECT_EQ(stats(1, false).u4IntCnt, ring_before.u4IntCnt);

  // A second shutdown does nothing.
  clear_log();
  // An empty log and an unchanged semaphore count show that the call returned without going
  // through the deletions again.
  EXPECT_EQ(UART_Uninit(0), 1);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(os().live_semaphores(), semaphores + kRingSemaphores);

  // Restart: new objects, the host file record cleared again, rings kept.
  UART_DbgFileOp()->i4Counter = 3;
  EXPECT_EQ(UART_Init(), 1);
  EXPECT_EQ(log_count("Init uart driver OK!\n"), 1u);
  EXPECT_TRUE(eventually([] { return log_count("vUartTxDataThread running\n") == 1; }));
  // The sum is 6 surviving ring semaphores plus 14 new ones, the same total as after a first
  // start.
  EXPECT_EQ(os().live_semaphores(), semaphores + kRingSemaphores + kStartupSemaphores);
  EXPECT_EQ(os().live_threads(), 1u);
  // The counter was set to 3 while the driver was stopped, so 0 here can only come from the
  // restart.
  EXPECT_EQ(UART_DbgFileOp()->i4Counter, 0);
  EXPECT_EQ(handles().ahRxRingSema[1], h_before.ahRxRingSema[1]) << "ring semaphores are not re-created";
  const UART_DBG_RING_STATS_T ring_after = stats(1, false);
  // Equal positions and an equal handler count also show that the three bytes sent during the stop
  // have not entered the ring, so the read below gets exactly the first 100.
  EXPECT_EQ(ring_after.u4Wp, ring_before.u4Wp);
  EXPECT_EQ(ring_after.u4Rp, ring_before.u4Rp);
  EXPECT_EQ(ring_after.u4IntCnt, ring_before.u4IntCnt);
  std::vector<uint8_t> got(100);
  EXPECT_EQ(UART_Read(1, got.data(), 100, FALSE), 100u);
  EXPECT_EQ(got, first);
  // The ring semaphore that the receive-buffer flush locks exists.
  EXPECT_EQ(UART_FlushBuffer(1), 1);
  EXPECT_TRUE(assert_texts().empty());
}

// Covers a core that was never started in this image. The bus trace must stay empty, so the
// shutdown has to notice the stopped state before it touches a register.
TEST_F(LifecycleTest, ShutdownOnAStoppedDriverDoesNothing) {
  const size_t semaphores = os().live_semaphores();
  const auto accesses = traced([] { EXPECT_EQ(UART_Uninit(0), 1); });
  EXPECT_TRUE(accesses.empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(assert_texts().empty());
  EXPECT_EQ(os().live_semaphores(), semaphores);
}

// Shutdown while the thread is busy sending and the handler runs: the thread
// ends before its objects go (clean under ThreadSanitizer), every time.
TEST_F(LifecycleTest, ShutdownWhileTheThreadIsBusyIsClean) {
  // Replaces the board from SetUp with one on a paced clock; boot powers the earlier one off
  // first.
  boot({.clock = sim::ClockMode::Paced}, false);
  board().connect_loop(1);
  board().connect_endpoint(2);
  const std::vector<uint8_t> data = pattern(4000, 3);
  // All rounds share one board and one module image, so rings and ring semaphores carry over from
  // round to round while the thread and event group are made anew.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(UART_Init(), 1);
    UART_HwSetBaudRate(1, RS_232_SPEED_921600);
    UART_HwSetBaudRate(2, RS_232_SPEED_921600);
    // Each write must be accepted whole, which needs room for 4000 bytes in the transmit ring at
    // the start of every round.
    ASSERT_EQ(UART_Write(1, data.data(), static_cast<UINT32>(data.size()), FALSE), data.size());
    ASSERT_EQ(UART_Write(2, data.data(), static_cast<UINT32>(data.size()), FALSE), data.size());
    // Until the thread has made a few passes.
    ASSERT_TRUE(eventually([] { return stats(1, true).u4IntCnt >= 3; }));
    EXPECT_EQ(UART_Uninit(0), 1);
    EXPECT_EQ(os().live_threads(), 0u);
    EXPECT_EQ(os().live_event_groups(), 0u);
    // Drops what the stopped thread had not sent. The rings outlive a shutdown, so leftovers would
    // otherwise add up and a later round's write might no longer fit.
    UART_PurgeTxClean(1);
    UART_PurgeTxClean(2);
  }
  EXPECT_TRUE(assert_texts().empty());
}

// ---- OS-layer failures ----

struct FailureCase {
  // One row of the failure table. `count` is the number of calls of `op` to refuse and may exceed
  // the calls really made; `texts` lists the assertion reports expected, in order. The name
  // becomes part of the test's name.
  const char* name;
  os::OsOp op;
  int count;
  bool at_shutdown;  // else at start-up
  std::vector<std::string> texts;
};
// GoogleTest prints a parameter through this operator; without it, a failing case would be shown
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

// Expected reports when every semaphore creation of a first start is refused, in creation order:
// four for each of three ports, a transmit and a receive ring semaphore for each port, then the
// transmit mutex and the host file semaphore, 20 in all. The texts are the asserted expressions as
// spelled in the core, so renaming a variable or reordering creations there means changing this
// list.
const std::vector<std::string> kAllCreations = {
    "x_sema_create(&(_ahTxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK",
    "x_sema_create(&(_ahTxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahTxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK",
    "x_sema_create(&(_ahTxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahTxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxNotifySema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK",
    "x_sema_create(&(_ahTxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_ahRxProtectSema[i4Index]), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arTxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arRxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arTxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arRxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arTxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_arRxSWFIFO[i4Index].h_sema_hdl), X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&_ahUartTxSema, X_SEMA_TYPE_MUTEX, X_SEMA_STATE_UNLOCK) == OSR_OK",
    "x_sema_create(&(_fileOp.hFileOpSema), X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK",
};

// Keeps the unstarted boot of LifecycleTest, so that a failure can be injected before the very
// first UART_Init.
class LifecycleFailureTest : public LifecycleTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs one table row. For handler_removal, the core is started, two removals are refused,
// UART_Uninit must still return 1 with two reports, and the unload at power-off must find two
// objects. For a start-up row, the failure hits UART_Init, and the partly built core must then
// stop normally.
TEST_P(LifecycleFailureTest, ReachesAssertWithTheExpression) {
  const FailureCase& c = GetParam();
  if (c.at_shutdown) {
    ASSERT_EQ(UART_Init(), 1);
    ASSERT_TRUE(eventually([] { return log_count("vUartTxDataThread running\n") == 1; }));
  }
  // What a refused removal or deletion kept stays the module's: the unload
  // reports it and takes it back.
  if (c.at_shutdown) {
    // Two refused handler removals leave two registrations, and one refused deletion leaves one
    // object. A refused signal or join leaves nothing. The check itself happens in power_off.
    expect_left_behind(c.op == os::OsOp::RegIsr ? 2u
                       : (c.op == os::OsOp::SemaDelete || c.op == os::OsOp::EvGroupDelete) ? 1u
                                                                                          : 0u);
  }
  // Armed after the start-up of a shutdown case, so that the refusals fall on calls of UART_Uninit
  // and not on those of UART_Init.
  os().inject_failure(c.op, c.count);
  // Either call returns 1 in spite of the failure; the assertion reports are what tells a failed
  // run from a good one.
  EXPECT_EQ(c.at_shutdown ? UART_Uninit(0) : UART_Init(), 1);
  // Compares the complete list, so a missing, additional or reordered report fails the test.
  EXPECT_EQ(assert_texts(), c.texts);
  EXPECT_EQ(board::last_assert().file, kDrvSource);
  if (c.at_shutdown) {
    // Neither a refused signal nor a refused join leaves the thread running.
    EXPECT_EQ(os().live_threads(), 0u);
    // A group whose deletion was refused still counts as live, hence 1 in that single case.
    EXPECT_EQ(os().live_event_groups(), c.op == os::OsOp::EvGroupDelete ? 1u : 0u);
  } else {
    // The core runs on with whatever could be made, and stops cleanly.
    EXPECT_TRUE(UART_DbgInitialed());
    clear_asserts();
    // Stopping has to cope with handles that were not created, for example no thread to join in
    // the thread case or no semaphores in every_semaphore.
    EXPECT_EQ(UART_Uninit(0), 1);
    EXPECT_EQ(os().live_threads(), 0u);
  }
}

// The failures come in two halves, start-up and shutdown. A name may contain only letters, digits
// and underscores and must be unique, because the generator at the end turns it into the test
// name. every_semaphore asks for 100 refusals to cover all 20 creations without depending on their
// number.
INSTANTIATE_TEST_SUITE_P(
    Table, LifecycleFailureTest,
    ::testing::Values(
        FailureCase{"first_semaphore", os::OsOp::SemaCreate, 1, false, {kAllCreations[0]}},
        FailureCase{"every_semaphore", os::OsOp::SemaCreate, 100, false, kAllCreations},
        FailureCase{"handler_registration",
                    os::OsOp::RegIsr,
                    2,
                    false,
                    {"x_reg_isr(VECTOR_RS232_2, _UartIsr, &pfOldIsr) == OSR_OK",
                     "x_reg_isr(VECTOR_RS232_3, _UartIsr, &pfOldIsr) == OSR_OK"}},
        FailureCase{"event_group",
                    os::OsOp::EvGroupCreate,
                    1,
                    false,
                    {"x_ev_group_create(&hUartTxEvent, \"UartEv0\", UART_EV_INITIAL) == OSR_OK"}},
        FailureCase{"thread",
                    os::OsOp::ThreadCreate,
                    1,
                    false,
                    {"x_thread_create(&_hUart2TxThread, \"Uart2TxThread\", 2048, 120, vUartTxDataThread, 0, NULL) "
                     "== OSR_OK"}},
        FailureCase{"handler_removal",
                    os::OsOp::RegIsr,
                    2,
                    true,
                    {"x_reg_isr(VECTOR_RS232_2, NULL, &pfOldIsr) == OSR_OK",
                     "x_reg_isr(VECTOR_RS232_3, NULL, &pfOldIsr) == OSR_OK"}},
        FailureCase{"end_signal",
                    os::OsOp::EvGroupSetEvent,
                    1,
                    true,
                    {"x_ev_group_set_event(hUartTxEvent, UART_EV_DEL_THREAD, X_EV_OP_OR) == OSR_OK"}},
        FailureCase{"join", os::OsOp::ThreadJoin, 1, true, {"x_thread_join(_hUart2TxThread) == OSR_OK"}},
        FailureCase{"semaphore_deletion",
                    os::OsOp::SemaDelete,
                    1,
                    true,
                    {"x_sema_delete(_ahTxNotifySema[i4Index]) == OSR_OK"}},
        FailureCase{"event_group_deletion",
                    os::OsOp::EvGroupDelete,
                    1,
                    true,
                    {"x_ev_group_delete(hUartTxEvent) == OSR_OK"}}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// Failures while the core runs, in the handler, the thread and a read.
class RuntimeFailureTest : public CoreTest {};

// The failure is armed before the byte is sent, so that it meets the event that the handler sets
// on reception. The handler runs in its own context, so the report is awaited.
TEST_F(RuntimeFailureTest, HandlerEventSet) {
  Endpoint& ep = board().connect_endpoint(1);
  os().inject_failure(os::OsOp::EvGroupSetEvent, 1);
  ASSERT_EQ(ep.send("x"), 1u);
  ASSERT_TRUE(eventually([] { return board::assert_count() == 1; }));
  EXPECT_EQ(board::last_assert().expr, "x_ev_group_set_event(hUartTxEvent, UART_EV_TX, X_EV_OP_OR) == OSR_OK");
  EXPECT_EQ(UART_GetRcvDataLen(1), 1u) << "the byte is stored all the same";
}

TEST_F(RuntimeFailureTest, HostFileCompletionUnlock) {
  Endpoint& ep = board().connect_endpoint(2);
  {
    // Makes the host file record expect one more byte, so that the single byte sent below
    // completes the transfer and leads to the unlock. The handler shares this record, hence the
    // critical section.
    CRIT_STATE_T s = x_crit_start();
    UART_DbgFileOp()->u4ReadBytes = 1;
    x_crit_end(s);
  }
  os().inject_failure(os::OsOp::SemaUnlock, 1);
  ASSERT_EQ(ep.send("x"), 1u);
  ASSERT_TRUE(eventually([] { return board::assert_count() == 1; }));
  EXPECT_EQ(board::last_assert().expr, "x_sema_unlock(_fileOp.hFileOpSema) == OSR_OK");
}

// Injects two failures into the transmit thread in turn, first in its event wait and then in the
// unlock that follows a pass, and checks in between that data still flows.
TEST_F(RuntimeFailureTest, ThreadWaitAndNotifyUnlock) {
  board().connect_endpoint(1);
  Endpoint& ep = board().connect_endpoint(2);
  // The thread sits in its wait; the failure hits its next one, after a pass.
  os().inject_failure(os::OsOp::EvGroupWaitEvent, 1);
  ASSERT_EQ(UART_Write(2, reinterpret_cast<const UINT8*>("ab"), 2, FALSE), 2u);
  ASSERT_TRUE(eventually([] { return board::assert_count() >= 1; }));
  // Takes the first report, since the condition above allows for more than one by the time it is
  // read.
  EXPECT_EQ(assert_texts().front(),
            "x_ev_group_wait_event(hUartTxEvent, UART_EV_TX | UART_EV_DEL_THREAD, &eEvent, X_EV_OP_OR_CONSUME) == "
            "OSR_OK");
  // The thread goes on serving the ports.
  ASSERT_EQ(ep.receive(2, kMustHappen).size(), 2u);
  // The first two bytes may have gone out before the wait failed, so a second write is needed to
  // show that the thread still reacts afterwards.
  ASSERT_EQ(UART_Write(2, reinterpret_cast<const UINT8*>("cd"), 2, FALSE), 2u);
  EXPECT_EQ(ep.receive(2, kMustHappen), (std::vector<uint8_t>{'c', 'd'}));

  // Everything must be at rest before the next failure is armed. A pass still running, or the
  // unlock inside wait_pass_done, could otherwise use up the one refusal meant for the pass
  // started below.
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  wait_pass_done();
  clear_asserts();
  // A pass woken by hand: its first unlock is the one for port 1's writers.
  os().inject_failure(os::OsOp::SemaUnlock, 1);
  ASSERT_EQ(x_ev_group_set_event(handles().hUartTxEvent, UART_EV_TX, X_EV_OP_OR), OSR_OK);
  ASSERT_TRUE(eventually([] { return board::assert_count() >= 1; }));
  EXPECT_EQ(assert_texts().front(), "x_sema_unlock(_ahTxNotifySema[u1Port]) == OSR_OK");
}

// Comparing the whole list makes sure that the read reports the refused lock and nothing else,
// such as an unlock of a semaphore it did not get.
TEST_F(RuntimeFailureTest, ReadProtectLock) {
  os().inject_failure(os::OsOp::SemaLock, 1);
  uint8_t buf[4];
  EXPECT_EQ(UART_Read(1, buf, sizeof buf, FALSE), 0u);
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"x_sema_lock(_ahRxProtectSema[u1Port], X_SEMA_OPTION_WAIT) == OSR_OK"});
}

}  // namespace
}  // namespace drvuart::test
