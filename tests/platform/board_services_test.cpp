// Board services: assertion reports, the kernel log, the callback agent and
// pin routing.
#include "board/board_services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/os_layer.h"
#include "test_util.h"
#include "x_dbg_drv.h"
#include "x_drv_cb.h"
#include "x_hal_io.h"
#include "x_os.h"

namespace {

using drvuart::board::CallbackAgent;
using drvuart::board::KernelLog;
using drvuart::board::LogRecord;
using drvuart::test::eventually;
using drvuart::test::kMustHappen;

// The same limit as a plain int for wait_idle; wait_irq_idle takes kMustHappen itself.
const int kMustHappenMs = static_cast<int>(kMustHappen.count());

// Declared ahead because the fixture calls it, and defined at the end because it resets globals
// that are declared between the tests.
void reset_shared_state();

// Every case starts from an empty log, no reports and no deliveries, so the
// binary may also run all cases in one process.
class Board : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state(); }
};
using AssertReports = Board;
using KernelLogTest = Board;
using CallbackAgentTest = Board;
using PinRouting = Board;

// ------------------------------------------------------------------ Assert

TEST_F(AssertReports, AreRecordedLoggedAndReset) {
  Assert("u1Port <= 2", "src/driver/uart2/uart_drv.c", 123);
  Assert("0", "src/driver/uart2/uart_hw.c", 7);
  EXPECT_EQ(drvuart::board::assert_count(), 2u);
  auto last = drvuart::board::last_assert();
  EXPECT_EQ(last.expr, "0");
  EXPECT_EQ(last.file, "src/driver/uart2/uart_hw.c");
  EXPECT_EQ(last.line, 7);
  auto all = drvuart::board::asserts();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].expr, "u1Port <= 2");
  EXPECT_EQ(all[0].line, 123);
  auto recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 2u);
  // A report is also written to the kernel log as one message, with its own newline and no level
  // prefix.
  EXPECT_EQ(recs[0].text, "Assert fail: u1Port <= 2, file src/driver/uart2/uart_drv.c, line 123\n");
  EXPECT_EQ(recs[1].text, "Assert fail: 0, file src/driver/uart2/uart_hw.c, line 7\n");

  drvuart::board::reset_asserts();
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
  EXPECT_TRUE(drvuart::board::asserts().empty());
  // With no reports left, last_assert still returns a record, whose expression is empty.
  EXPECT_EQ(drvuart::board::last_assert().expr, "");
}

TEST_F(AssertReports, MacroEvaluatesOnceAndReportsItsText) {
  int calls = 0;
  auto fails = [&] {
    ++calls;
    return false;
  };
  // The condition has a side effect on purpose. If the macro evaluated it twice, calls would be 2,
  // the next ASSERT would report as well and the count would be 2 instead of 1.
  ASSERT(fails());
  ASSERT(calls == 1);  // holds: no report
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(drvuart::board::assert_count(), 1u);
  EXPECT_EQ(drvuart::board::last_assert().expr, "fails()");
  // The comparison is exact, so the path must reach the macro relative to the source root; an
  // absolute path fails here.
  EXPECT_EQ(drvuart::board::last_assert().file, "tests/platform/board_services_test.cpp");
}

TEST_F(AssertReports, NullTextsDoNotCrash) {
  Assert(nullptr, nullptr, 1);
  EXPECT_EQ(drvuart::board::last_assert().expr, "(null)");
}

// -------------------------------------------------------------- kernel log

TEST_F(KernelLogTest, KeepsTextVerbatimWithLevelPrefixes) {
  // The return value is the length without the terminator: sizeof gives 26 for the expanded
  // literal, so 25 is expected.
  EXPECT_EQ(UTIL_Printf("<6>drvuart: register %d\n", 451),
            static_cast<INT32>(sizeof "<6>drvuart: register 451\n" - 1));
  UTIL_Printf("<3>drvuart: unable to get major %d\n", 451);
  // The percent sign comes in through an argument, so it must come out unchanged and not be taken
  // as a new conversion.
  UTIL_Printf("no level, %s, no newline", "100%");
  UTIL_Printf("%s", "");  // an empty message is still a message
  auto recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].text, "<6>drvuart: register 451\n");
  EXPECT_EQ(recs[1].text, "<3>drvuart: unable to get major 451\n");
  EXPECT_EQ(recs[2].text, "no level, 100%, no newline");
  EXPECT_EQ(recs[3].text, "");
  EXPECT_EQ(recs[0].seq + 1, recs[1].seq);
  // Sequence numbers must step by one, but two messages may share a clock reading, so times only
  // must not go backwards.
  EXPECT_LE(recs[0].time_ns, recs[1].time_ns);
  // text() joins the records with nothing between them, so the third one ends without a newline
  // and the empty fourth adds nothing.
  EXPECT_EQ(KernelLog::instance().text(),
            "<6>drvuart: register 451\n<3>drvuart: unable to get major 451\nno level, 100%, no newline");
  EXPECT_EQ(KernelLog::instance().count("drvuart"), 2u);
  EXPECT_TRUE(KernelLog::instance().contains("major 451"));
  EXPECT_FALSE(KernelLog::instance().contains("<4>"));
  KernelLog::instance().clear();
  EXPECT_TRUE(KernelLog::instance().records().empty());
}

TEST_F(KernelLogTest, LongMessagesAreKeptWhole) {
  const std::string big(20000, 'x');
  // 20000 characters plus the two brackets; the text must not be cut to a fixed buffer size.
  EXPECT_EQ(UTIL_Printf("[%s]", big.c_str()), 20002);
  auto recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].text, "[" + big + "]");
}

TEST_F(KernelLogTest, IsBoundedAndDropsTheOldest) {
  // With 8200 messages and room for 8192, the first eight, m0 to m7, are pushed out and m8 becomes
  // the oldest.
  for (int i = 0; i < 8200; ++i) {
    UTIL_Printf("m%d\n", i);
  }
  auto recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 8192u);  // the default capacity
  const uint64_t seq_of_m8 = recs.front().seq;
  EXPECT_EQ(recs.front().text, "m8\n");
  EXPECT_EQ(recs.back().text, "m8199\n");

  // Shrinking discards the oldest records at once, without waiting for the next message: m8197,
  // m8198 and m8199 remain.
  KernelLog::instance().set_capacity(3);
  recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs.front().text, "m8197\n");
  UTIL_Printf("last\n");
  recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs.front().text, "m8198\n");
  EXPECT_EQ(recs.back().text, "last\n");
  // m8199 is 8191 after m8, and the last message is one more. Neither dropping nor shrinking
  // restarts the numbers.
  EXPECT_EQ(recs.back().seq, seq_of_m8 + 8192);  // numbering goes on across dropped messages
}

TEST_F(KernelLogTest, SinkSeesEveryMessageInOrderUntilRemoved) {
  std::vector<std::string> seen;
  // The sink holds a reference to the local vector, so it must be removed before this case
  // returns; the reset in SetUp would come too late.
  KernelLog::instance().set_sink([&](const LogRecord& r) { seen.push_back(r.text); });
  UTIL_Printf("one\n");
  Assert("x", "f", 1);
  KernelLog::instance().set_sink(nullptr);
  UTIL_Printf("after\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "Assert fail: x, file f, line 1\n"}));
}

TEST_F(KernelLogTest, ConcurrentPrintersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        UTIL_Printf("t%d-%d\n", t, i);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  auto recs = KernelLog::instance().records();
  ASSERT_EQ(recs.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> texts;
  for (size_t i = 0; i < recs.size(); ++i) {
    // Gapless numbers in list order show that taking a number and appending the record happen as
    // one step, even with four threads printing.
    EXPECT_EQ(recs[i].seq, recs[0].seq + i);
    texts.insert(recs[i].text);
  }
  // Every printed text is unique, so 2000 distinct texts in 2000 records means that none was lost,
  // repeated or mixed with another.
  EXPECT_EQ(texts.size(), recs.size());
}

// ----------------------------------------------------------- callback agent

// The 8-byte notification record the driver sends.
struct NfyRecord {
  uint32_t e_nfy_cond;
  uint32_t ui4_data;
};

// What a client callback saw during one call. data_ptr is kept only to compare addresses; the
// contents are in rec, copied while the call was running.
struct Delivery {
  void* tag;
  const void* data_ptr;
  NfyRecord rec;
  std::thread::id thread;
};

// Guards g_deliveries, which the agent thread fills while the test thread reads it.
std::mutex g_mu;
std::vector<Delivery> g_deliveries;

// Runs on the agent thread. It always reads sizeof(NfyRecord) bytes, so whoever sends to it must
// pass at least that much data.
void recording_nfy(void* tag, void* data) {
  Delivery d{tag, data, {}, std::this_thread::get_id()};
  std::memcpy(&d.rec, data, sizeof d.rec);
  std::lock_guard lk(g_mu);
  g_deliveries.push_back(d);
}

// Returns a copy made under the lock, so a test can index it without holding g_mu.
std::vector<Delivery> deliveries() {
  std::lock_guard lk(g_mu);
  return g_deliveries;
}

TEST_F(CallbackAgentTest, DeliversInOrderWithTagAndACopy) {
  CallbackAgent agent;
  // Constructing an agent makes it the current one; vCBAgent_Cb_Nfy takes no agent argument.
  EXPECT_EQ(CallbackAgent::current(), &agent);
  int tag_a = 0;
  int tag_b = 0;
  NfyRecord rec{};
  for (uint32_t i = 0; i < 50; ++i) {
    // Each record can be told apart: i = 5 gives condition 2, data 5 and tag_b.
    rec = {i % 3, i};
    vCBAgent_Cb_Nfy(recording_nfy, (i % 2) ? &tag_b : &tag_a, &rec, sizeof rec);
  }
  rec = {99, 99};  // the agent copied before returning
  // Delivery is asynchronous, so the list may be incomplete until the agent is idle.
  ASSERT_TRUE(agent.wait_idle(kMustHappenMs));
  auto ds = deliveries();
  ASSERT_EQ(ds.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) {
    EXPECT_EQ(ds[i].tag, (i % 2) ? static_cast<void*>(&tag_b) : static_cast<void*>(&tag_a));
    EXPECT_EQ(ds[i].rec.e_nfy_cond, i % 3);
    EXPECT_EQ(ds[i].rec.ui4_data, i);
    EXPECT_NE(ds[i].data_ptr, static_cast<const void*>(&rec));
    EXPECT_NE(ds[i].thread, std::this_thread::get_id());
  }
  EXPECT_EQ(agent.delivered(), 50u);
  EXPECT_EQ(agent.dropped(), 0u);
}

// The first gate tells the test that the agent thread is inside the callback; the second keeps it
// there until the test opens it.
drvuart::test::Gate g_block_entered;
drvuart::test::Gate g_block_release;
void blocking_nfy(void*, void*) {
  g_block_entered.open();
  g_block_release.wait();
}

TEST_F(CallbackAgentTest, FullQueueDropsAndReportsWithoutWaiting) {
  CallbackAgent agent(2);
  NfyRecord rec{1, 2};
  vCBAgent_Cb_Nfy(blocking_nfy, nullptr, &rec, sizeof rec);
  // Without this wait the blocking record could still occupy one of the two queue places, and the
  // counts below would vary.
  ASSERT_TRUE(g_block_entered.wait_for());
  // The agent is stuck in a client: two fit in the queue, the rest must be
  // dropped at once rather than wait for room.
  for (uint32_t i = 0; i < 5; ++i) {
    rec.ui4_data = i;
    vCBAgent_Cb_Nfy(recording_nfy, nullptr, &rec, sizeof rec);
  }
  // Records 0 and 1 are queued and 2, 3 and 4 are dropped. A full queue refuses the newest,
  // whereas the kernel log discards its oldest.
  EXPECT_EQ(agent.queued(), 2u);
  EXPECT_EQ(agent.dropped(), 3u);
  EXPECT_EQ(KernelLog::instance().count("callback agent: queue full, notification dropped"), 3u);
  // An empty queue is not enough for idle: the wait must time out while a client call is still in
  // progress.
  EXPECT_FALSE(agent.wait_idle(1));
  g_block_release.open();
  ASSERT_TRUE(agent.wait_idle(kMustHappenMs));
  auto ds = deliveries();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].rec.ui4_data, 0u);
  EXPECT_EQ(ds[1].rec.ui4_data, 1u);
  // The blocking call counts too, together with the two recorded ones.
  EXPECT_EQ(agent.delivered(), 3u);
}

TEST_F(CallbackAgentTest, OversizeOrIncompleteNotificationsAreDropped) {
  CallbackAgent agent;
  unsigned char big[drvuart::board::kMaxNotificationBytes + 1] = {};
  // Three separate reasons to refuse: one byte over the limit, no function, and no data despite a
  // size of 8.
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, big, sizeof big);
  vCBAgent_Cb_Nfy(nullptr, nullptr, big, 8);
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, nullptr, 8);
  EXPECT_EQ(agent.dropped(), 3u);
  EXPECT_TRUE(KernelLog::instance().contains("exceeds the 32-byte limit"));
  // The largest record still fits.
  NfyRecord full[drvuart::board::kMaxNotificationBytes / sizeof(NfyRecord)] = {{7, 8}};
  // Four records of 8 bytes make exactly 32, so the limit itself is allowed. The callback looks at
  // the first record only.
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, full, sizeof full);
  ASSERT_TRUE(agent.wait_idle(kMustHappenMs));
  auto ds = deliveries();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].rec.e_nfy_cond, 7u);
}

TEST_F(CallbackAgentTest, WithoutAnAgentNotificationsAreDroppedAndReported) {
  NfyRecord rec{1, 2};
  // reset_shared_state does not clear this counter, so the test compares with its starting value.
  const size_t before = drvuart::board::notifications_dropped_without_agent();
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, &rec, sizeof rec);
  EXPECT_EQ(drvuart::board::notifications_dropped_without_agent(), before + 1);
  EXPECT_TRUE(KernelLog::instance().contains("callback agent: no agent running"));
  {
    CallbackAgent agent;
    // Only one agent may exist at a time, so constructing a second one throws while the first is
    // alive.
    EXPECT_THROW(CallbackAgent second, std::logic_error);
  }
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, &rec, sizeof rec);  // after the agent went away
  EXPECT_EQ(drvuart::board::notifications_dropped_without_agent(), before + 2);
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(CallbackAgentTest, ShutdownDeliversNothingMore) {
  // The optional lets another thread destroy the agent at a chosen moment.
  std::optional<CallbackAgent> agent(std::in_place);
  NfyRecord rec{1, 2};
  vCBAgent_Cb_Nfy(blocking_nfy, nullptr, &rec, sizeof rec);
  ASSERT_TRUE(g_block_entered.wait_for());
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, &rec, sizeof rec);
  // Destruction waits for the blocked client call, so on the test thread it would never get as far
  // as opening the gate.
  std::thread stopper([&] { agent.reset(); });
  // The destructor has marked the agent stopped (it is no longer current)
  // and waits for the client call in progress; only then does that call end.
  ASSERT_TRUE(eventually([] { return CallbackAgent::current() == nullptr; }));
  g_block_release.open();
  stopper.join();
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(KernelLog::instance().contains("1 notifications not delivered at shutdown"));
}

// From the interrupt context and inside a critical section: both queue and
// return; the agent thread delivers later.
constexpr UINT16 kVec = 65;
int g_isr_tag = 0;
// The record is a local that is gone when the handler returns, so this relies on the agent's copy.
// It carries the vector number for the test to check.
void nfy_isr(UINT16 v) {
  NfyRecord rec{3, v};
  vCBAgent_Cb_Nfy(recording_nfy, &g_isr_tag, &rec, sizeof rec);
}

TEST_F(CallbackAgentTest, SafeFromInterruptContextAndCriticalSection) {
  drvuart::os::OsLayer os;
  CallbackAgent agent;
  ASSERT_EQ(x_reg_isr(kVec, nfy_isr, nullptr), OSR_OK);
  os.raise_irq(kVec);
  // Waiting for the handler to finish fixes the order: its record is queued before the one sent
  // from the critical section.
  ASSERT_TRUE(os.wait_irq_idle(kMustHappen));
  CRIT_STATE_T st = x_crit_start();
  NfyRecord rec{4, 4};
  vCBAgent_Cb_Nfy(recording_nfy, nullptr, &rec, sizeof rec);
  x_crit_end(st);
  ASSERT_TRUE(agent.wait_idle(kMustHappenMs));
  auto ds = deliveries();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].tag, &g_isr_tag);
  EXPECT_EQ(ds[0].rec.ui4_data, kVec);
  EXPECT_EQ(ds[1].rec.e_nfy_cond, 4u);
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
  // Registering a null handler removes nfy_isr from the vector again.
  ASSERT_EQ(x_reg_isr(kVec, nullptr, nullptr), OSR_OK);
}

// ------------------------------------------------------------- pin routing

TEST_F(PinRouting, RecordsEveryCallInOrder) {
  // A selector that has never been set reads as -1, which differs from any function number used
  // here.
  EXPECT_EQ(drvuart::board::pin_function(0xC8), -1);
  EXPECT_EQ(bsp_pinset(0xC8, 1), 0);
  EXPECT_EQ(bsp_pinset(0x114, 2), 0);
  EXPECT_EQ(bsp_pinset(0xC8, 3), 0);
  auto calls = drvuart::board::pinset_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].selector, 0xC8u);
  EXPECT_EQ(calls[0].function, 1u);
  EXPECT_EQ(calls[1].selector, 0x114u);
  EXPECT_EQ(calls[2].function, 3u);
  // The history keeps both calls for 0xC8, while the current function is that of the latest one, 3
  // and not 1.
  EXPECT_EQ(drvuart::board::pin_function(0xC8), 3);
  EXPECT_EQ(drvuart::board::pin_function(0x114), 2);
  drvuart::board::reset_pinset();
  EXPECT_TRUE(drvuart::board::pinset_calls().empty());
  EXPECT_EQ(drvuart::board::pin_function(0xC8), -1);
}

// Runs before each case. The capacity is restored because one case shrinks it to 3, and the gates
// are closed again because cases that block the agent leave them open.
void reset_shared_state() {
  drvuart::board::reset_asserts();
  drvuart::board::reset_pinset();
  KernelLog::instance().clear();
  KernelLog::instance().set_capacity(8192);
  KernelLog::instance().set_sink(nullptr);
  std::lock_guard lk(g_mu);
  g_deliveries.clear();
  g_block_entered.reset();
  g_block_release.reset();
}

}  // namespace
