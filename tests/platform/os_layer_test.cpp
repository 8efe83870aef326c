// The OS layer: semaphores, event groups, handles, threads, interrupt
// dispatch, critical sections, context checks and failure injection.
#include "os/os_layer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/board_services.h"
#include "test_util.h"
#include "x_dbg_drv.h"
#include "x_hal_io.h"
#include "x_os.h"

namespace {

using drvuart::board::KernelLog;
using drvuart::os::OsConfig;
using drvuart::os::OsLayer;
using drvuart::os::OsOp;
using drvuart::test::eventually;
using drvuart::test::kMustHappen;
using drvuart::test::kMustNotHappen;

// x_sema_lock_timeout takes a bare integer, so the shared deadline is unwrapped once here. count()
// drops the unit: the number is passed on as milliseconds, and a change of kMustHappen to another
// duration type would silently change these time-outs.
constexpr uint32_t kMustHappenMs = static_cast<uint32_t>(kMustHappen.count());

// Handlers and thread bodies are plain functions and report through globals;
// every case starts them afresh, so the binary may also run all cases in one
// process.
void reset_shared_state();

// Resets the globals but builds no layer. A second live OsLayer throws, so cases that pick their
// own OsConfig, or that need no layer at all, cannot use OsTest.
class OsLayerLife : public ::testing::Test {
 protected:
  void SetUp() override { reset_shared_state(); }
};

class OsTest : public ::testing::Test {
 protected:
  // The globals are reset before the layer exists, so nothing the layer starts can see or change
  // values left from an earlier case.
  void SetUp() override {
    reset_shared_state();
    os_.emplace();
  }
  // Ends the layer here instead of leaving it to the fixture's destructor, because members of a
  // derived fixture are destroyed before os_. If a case has already ended the layer itself,
  // reset() on the empty optional does nothing.
  void TearDown() override { os_.reset(); }
  OsLayer& os() { return *os_; }

  // Uses EXPECT_ because ASSERT_ macros work only in functions that return void. If the create
  // fails, the case goes on with the handle as the call left it and is already marked failed.
  HANDLE_T make_sema(X_SEMA_TYPE_T type, UINT32 init) {
    HANDLE_T h = NULL_HANDLE;
    EXPECT_EQ(x_sema_create(&h, type, init), OSR_OK);
    return h;
  }
  HANDLE_T make_group(EV_GRP_EVENT_T init = 0, const char* name = "TestEv") {
    HANDLE_T h = NULL_HANDLE;
    EXPECT_EQ(x_ev_group_create(&h, name, init), OSR_OK);
    return h;
  }

  // Optional so that SetUp decides when the layer starts and a case can destroy it half-way, as
  // the shutdown case does, to look at what the destructor reported.
  std::optional<OsLayer> os_;
};

// ---------------------------------------------------------------- semaphores

TEST_F(OsTest, BinarySemaphoreCoalescesUnlocks) {
  HANDLE_T h = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);  // created as a signal: nothing pending
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(x_sema_unlock(h), OSR_OK);
  }
  EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_OK);
  EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);  // three unlocks counted as one
  // The same empty semaphore gives a different status for each kind of call: OSR_WOULD_BLOCK for a
  // try, OSR_TIMEOUT once a limited wait has run out.
  EXPECT_EQ(x_sema_lock_timeout(h, 1), OSR_TIMEOUT);
}

TEST_F(OsTest, BinarySemaphoreCreatedUnlockedIsALock) {
  HANDLE_T h = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK);
  EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_WAIT), OSR_OK);
  EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);
  EXPECT_EQ(x_sema_unlock(h), OSR_OK);
  // A time-out of 0 still takes a semaphore that is free; it fails only if there is nothing to
  // take.
  EXPECT_EQ(x_sema_lock_timeout(h, 0), OSR_OK);
}

TEST_F(OsTest, UnlockWakesBlockedLocker) {
  HANDLE_T h = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(x_sema_lock(h, X_SEMA_OPTION_WAIT), OSR_OK);
    got = true;
  });
  // Absence can only be checked over a window of time: the poll has to give up without having seen
  // the flag. This shows the waiter is really held before the unlock, so the join below proves
  // that the unlock released it.
  EXPECT_FALSE(eventually([&] { return got.load(); }, kMustNotHappen));
  EXPECT_EQ(x_sema_unlock(h), OSR_OK);
  waiter.join();
  EXPECT_TRUE(got);
}

// A mutex tells its holder from other threads, which a binary semaphore does not. The same call
// therefore gives different results by caller: a try from another thread would block, while a
// second lock by the holder fails at once instead of hanging.
TEST_F(OsTest, MutexIsOwnedByItsHolder) {
  HANDLE_T m = make_sema(X_SEMA_TYPE_MUTEX, 1);  // 1: free
  ASSERT_EQ(x_sema_lock(m, X_SEMA_OPTION_WAIT), OSR_OK);
  EXPECT_EQ(x_sema_lock(m, X_SEMA_OPTION_WAIT), OSR_FAIL);  // the holder would wait for itself
  std::thread other([&] {
    EXPECT_EQ(x_sema_unlock(m), OSR_FAIL);  // not the holder
    EXPECT_EQ(x_sema_lock(m, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK);
  });
  other.join();

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(x_sema_lock(m, X_SEMA_OPTION_WAIT), OSR_OK);
    got = true;
    // The waiter has to unlock on its own thread, since it is now the holder. That leaves the
    // mutex free, which is what the last unlock of the case relies on to fail.
    EXPECT_EQ(x_sema_unlock(m), OSR_OK);
  });
  EXPECT_FALSE(eventually([&] { return got.load(); }, kMustNotHappen));
  EXPECT_EQ(x_sema_unlock(m), OSR_OK);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(x_sema_unlock(m), OSR_FAIL);  // already free
}

// An initial value of 0 creates the mutex locked, with the creating thread as its holder. Another
// thread therefore finds it taken, and the unlock from the creator succeeds without any lock call
// before it.
TEST_F(OsTest, MutexCreatedLockedBelongsToItsCreator) {
  HANDLE_T m = make_sema(X_SEMA_TYPE_MUTEX, 0);
  std::thread other([&] { EXPECT_EQ(x_sema_lock(m, X_SEMA_OPTION_NOWAIT), OSR_WOULD_BLOCK); });
  other.join();
  EXPECT_EQ(x_sema_unlock(m), OSR_OK);
}

TEST_F(OsTest, CreateRefusesBadArguments) {
  HANDLE_T h = NULL_HANDLE;
  EXPECT_EQ(x_sema_create(nullptr, X_SEMA_TYPE_BINARY, 0), OSR_INV_ARG);
  EXPECT_EQ(x_sema_create(&h, 0, 0), OSR_INV_ARG);
  EXPECT_EQ(x_sema_create(&h, 3, 0), OSR_INV_ARG);
  EXPECT_EQ(x_sema_create(&h, X_SEMA_TYPE_BINARY, 2), OSR_INV_ARG);
  EXPECT_EQ(x_ev_group_create(nullptr, "x", 0), OSR_INV_ARG);
  // A refused create must leave the caller's handle alone and register nothing, hence the
  // untouched NULL_HANDLE and the two zero counts.
  EXPECT_EQ(h, NULL_HANDLE);
  EXPECT_EQ(os().live_semaphores(), 0u);
  EXPECT_EQ(os().live_event_groups(), 0u);
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, 0);
  // Uses a live semaphore so that the refusal can only be about the option, not about the handle.
  EXPECT_EQ(x_sema_lock(s, 0), OSR_INV_ARG);
}

// -------------------------------------------------------------- event groups

struct EvCase {
  // Also the suffix of the generated test name, so it must be unique in the table and made of
  // letters, digits and underscores, as gtest requires.
  const char* name;
  EV_GRP_EVENT_T initial;
  // The mask passed to the wait. Bits of the group outside it must be neither reported nor
  // cleared.
  EV_GRP_EVENT_T wanted;
  EV_GRP_OPERATION_T op;
  EV_GRP_EVENT_T got;   // reported
  EV_GRP_EVENT_T left;  // bits in the group afterwards
};

// gtest finds this overload by argument lookup and prints the case's name in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const EvCase& c, std::ostream* os) { *os << c.name; }

class EvGroupWait : public OsTest, public ::testing::WithParamInterface<EvCase> {};

// Worked example: initial 0x16 has bits 1, 2 and 4 set and the mask 0x3 asks for bits 0 and 1. The
// wait reports 0x16 & 0x3 = 0x2, and the consuming form clears just that bit, leaving 0x14. Bits 2
// and 4 survive because nobody asked for them.
TEST_P(EvGroupWait, ReportsAndConsumes) {
  const EvCase& c = GetParam();
  HANDLE_T g = make_group(c.initial);
  // A value no case expects, so a wait that returns OSR_OK without writing its result is caught.
  EV_GRP_EVENT_T got = 0xDEAD;
  ASSERT_EQ(x_ev_group_wait_event_timeout(g, c.wanted, &got, c.op, 0), OSR_OK);
  EXPECT_EQ(got, c.got);
  // What is left: an OR wait on every bit reports exactly the group's bits.
  EV_GRP_EVENT_T left = 0;
  // A case that emptied the group would expect OSR_TIMEOUT here with left still 0. None of the
  // cases listed below does, so each of them ends with a successful second wait.
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, ~0u, &left, X_EV_OP_OR, 0), c.left ? OSR_OK : OSR_TIMEOUT);
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, EvGroupWait,
    ::testing::Values(EvCase{"OrLeavesBits", 0x6, 0x3, X_EV_OP_OR, 0x2, 0x6},
                      EvCase{"OrConsumeClearsOnlyWantedSetBits", 0x16, 0x3, X_EV_OP_OR_CONSUME, 0x2, 0x14},
                      EvCase{"OrConsumeReportsAllWantedSetBits", 0x7, 0x6, X_EV_OP_OR_CONSUME, 0x6, 0x1},
                      EvCase{"AndLeavesBits", 0x7, 0x5, X_EV_OP_AND, 0x5, 0x7},
                      EvCase{"AndConsumeClearsWanted", 0xF, 0x5, X_EV_OP_AND_CONSUME, 0x5, 0xA}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OsTest, EventGroupWaitBlocksUntilAWantedBit) {
  HANDLE_T g = make_group(0, "UartEv0");
  EXPECT_EQ(os().event_group_name(g), "UartEv0");
  // Shared with the waiter thread and not atomic. The test thread touches it before the thread
  // starts and again after join, so the two never overlap.
  EV_GRP_EVENT_T got = 0;
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, 0x3, &got, X_EV_OP_OR_CONSUME, 1), OSR_TIMEOUT);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    EXPECT_EQ(x_ev_group_wait_event(g, 0x3, &got, X_EV_OP_OR_CONSUME), OSR_OK);
    woke = true;
  });
  // Bit 2 is outside the mask 0x3, so it must not end the wait. It stays set in the group, and the
  // final check for exactly 0x2 also shows that it is not reported.
  EXPECT_EQ(x_ev_group_set_event(g, 0x4, X_EV_OP_OR), OSR_OK);  // not wanted
  EXPECT_FALSE(eventually([&] { return woke.load(); }, kMustNotHappen));
  EXPECT_EQ(x_ev_group_set_event(g, 0x2, X_EV_OP_OR), OSR_OK);
  waiter.join();
  EXPECT_EQ(got, 0x2u);
}

// With only bit 0 set an AND wait on 0x3 has to run out, although an OR wait would have succeeded.
// Adding bit 1 completes the mask, and then even a time-out of 0 is enough.
TEST_F(OsTest, EventGroupAndWaitNeedsEveryBit) {
  HANDLE_T g = make_group(0x1);
  EV_GRP_EVENT_T got = 0;
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, 0x3, &got, X_EV_OP_AND, 1), OSR_TIMEOUT);
  EXPECT_EQ(x_ev_group_set_event(g, 0x2, X_EV_OP_OR), OSR_OK);
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, 0x3, &got, X_EV_OP_AND, 0), OSR_OK);
  EXPECT_EQ(got, 0x3u);
}

TEST_F(OsTest, EventGroupSetOperations) {
  HANDLE_T g = make_group(0xF0);
  // CLEAR removes the given bits and leaves the others: 0xF0 without 0x30 is 0xC0, which the OR
  // wait on all bits then reads back.
  EXPECT_EQ(x_ev_group_set_event(g, 0x30, X_EV_OP_CLEAR), OSR_OK);
  EV_GRP_EVENT_T got = 0;
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, ~0u, &got, X_EV_OP_OR, 0), OSR_OK);
  EXPECT_EQ(got, 0xC0u);
  // Setting and waiting accept different operations: a consuming operation is refused for a set,
  // and CLEAR is refused for a wait. An empty mask is refused too, because no bit could ever end
  // such a wait. The last two calls have no time-out, so they must be turned down before they
  // block.
  EXPECT_EQ(x_ev_group_set_event(g, 0x1, X_EV_OP_OR_CONSUME), OSR_INV_ARG);
  EXPECT_EQ(x_ev_group_wait_event(g, 0, &got, X_EV_OP_OR), OSR_INV_ARG);
  EXPECT_EQ(x_ev_group_wait_event(g, 1, &got, X_EV_OP_CLEAR), OSR_INV_ARG);
}

// ------------------------------------------------------------------ handles

TEST_F(OsTest, BogusStaleAndWrongKindHandlesAreRefused) {
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK);
  HANDLE_T g = make_group();
  ASSERT_NE(s, NULL_HANDLE);
  ASSERT_NE(g, NULL_HANDLE);
  ASSERT_NE(s, g);

  // One handle of each kind is made and deleted to get values that were valid a moment ago. These
  // are harder to refuse than made-up numbers, since the slot behind them may be in use by another
  // object.
  HANDLE_T stale_s = make_sema(X_SEMA_TYPE_BINARY, 0);
  ASSERT_EQ(x_sema_delete(stale_s), OSR_OK);
  HANDLE_T stale_g = make_group();
  ASSERT_EQ(x_ev_group_delete(stale_g), OSR_OK);
  // The freed slots are taken again: the old handles must still not match.
  HANDLE_T again_s = make_sema(X_SEMA_TYPE_BINARY, 0);
  HANDLE_T again_g = make_group();
  EXPECT_NE(again_s, stale_s);
  EXPECT_NE(again_g, stale_g);

  // The list mixes numbers that were never handed out, a deleted semaphore and a live event group.
  // The last one shows that a handle must match in kind as well as in number.
  for (HANDLE_T bad : {NULL_HANDLE, HANDLE_T{1}, HANDLE_T{12345}, HANDLE_T{0xFFFFFFFFu}, stale_s, g}) {
    // Adds the handle's value to any failure message, since all turns of the loop share the same
    // lines.
    SCOPED_TRACE(bad);
    EXPECT_EQ(x_sema_lock(bad, X_SEMA_OPTION_NOWAIT), OSR_INV_HANDLE);
    EXPECT_EQ(x_sema_lock_timeout(bad, 0), OSR_INV_HANDLE);
    EXPECT_EQ(x_sema_unlock(bad), OSR_INV_HANDLE);
    EXPECT_EQ(x_sema_delete(bad), OSR_INV_HANDLE);
  }
  EV_GRP_EVENT_T got = 0;
  for (HANDLE_T bad : {NULL_HANDLE, HANDLE_T{1}, HANDLE_T{0xFFFFFFFFu}, stale_g, s}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(x_ev_group_set_event(bad, 1, X_EV_OP_OR), OSR_INV_HANDLE);
    EXPECT_EQ(x_ev_group_wait_event_timeout(bad, 1, &got, X_EV_OP_OR, 0), OSR_INV_HANDLE);
    EXPECT_EQ(x_ev_group_delete(bad), OSR_INV_HANDLE);
    // Neither an event group nor a semaphore can be joined, so this loop covers wrong kinds for
    // thread handles as well.
    EXPECT_EQ(x_thread_join(bad), OSR_INV_HANDLE);
  }
  // The live ones were not disturbed.
  EXPECT_EQ(x_sema_lock(s, X_SEMA_OPTION_NOWAIT), OSR_OK);
  EXPECT_EQ(x_ev_group_set_event(g, 1, X_EV_OP_OR), OSR_OK);
  // Two of each are left: the first pair and the pair that replaced the deleted ones. A delete
  // that had worked through a bad handle would show up as a lower count.
  EXPECT_EQ(os().live_semaphores(), 2u);
  EXPECT_EQ(os().live_event_groups(), 2u);
}

TEST_F(OsTest, HandlesStayDistinctOverManyReuses) {
  HANDLE_T first = make_sema(X_SEMA_TYPE_BINARY, 0);
  ASSERT_EQ(x_sema_delete(first), OSR_OK);
  // More cycles than one slot has generations.
  for (int i = 0; i < 10000; ++i) {
    // Each new semaphore is deleted before the next is created, so slots come round for reuse
    // again and again. The check is that the very first handle value does not come back within
    // these cycles and so cannot name a newer object.
    HANDLE_T h = make_sema(X_SEMA_TYPE_BINARY, 0);
    ASSERT_NE(h, first) << "after " << i << " reuses";
    ASSERT_EQ(x_sema_delete(h), OSR_OK);
  }
}

TEST_F(OsTest, DeleteWakesWaitersWithAnError) {
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  HANDLE_T g = make_group();
  // Counted just before each blocking call, so 2 means both threads are about to wait, not that
  // they already sleep. The expected status is the same either way, which keeps the case free of a
  // timing assumption.
  std::atomic<int> entered{0};
  // Both results start as OSR_OK, so a thread that took the semaphore or saw an event fails the
  // check below. They are plain integers because they are read only after the joins.
  INT32 sema_rc = OSR_OK;
  INT32 ev_rc = OSR_OK;
  std::thread a([&] {
    ++entered;
    sema_rc = x_sema_lock(s, X_SEMA_OPTION_WAIT);
  });
  std::thread b([&] {
    ++entered;
    EV_GRP_EVENT_T got = 0;
    ev_rc = x_ev_group_wait_event(g, 1, &got, X_EV_OP_OR_CONSUME);
  });
  ASSERT_TRUE(eventually([&] { return entered.load() == 2; }));
  EXPECT_EQ(x_sema_delete(s), OSR_OK);
  EXPECT_EQ(x_ev_group_delete(g), OSR_OK);
  a.join();
  b.join();
  // Whether the waiter was already asleep or arrived after the delete, it
  // fails instead of taking a semaphore that no longer exists.
  EXPECT_EQ(sema_rc, OSR_INV_HANDLE);
  EXPECT_EQ(ev_rc, OSR_INV_HANDLE);
  EXPECT_EQ(os().live_semaphores(), 0u);
}

// ------------------------------------------------------------------ threads

struct ThreadArg {
  // The argument holds its data inline and has no pointers, so a copy of its bytes carries
  // everything. The array has room for both strings the case writes into it.
  char text[24];
  int number;
};

// Raised as the last step of a body, so a non-zero count means the values recorded before it are
// complete. The plain g_seen_ variables are read after x_thread_join.
std::atomic<int> g_body_runs{0};
std::string g_seen_name;
ThreadArg g_seen_arg;
const void* g_seen_ptr = nullptr;
size_t g_seen_stack = 0;
HANDLE_T g_release = NULL_HANDLE;

// Records what the thread was given, then optionally waits for g_release before it counts itself
// as done. A case that wants to hold the thread must create g_release before it creates the
// thread; with NULL_HANDLE the body runs straight through.
void recording_body(void* arg) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  g_seen_name = name;
  g_seen_ptr = arg;
  // Any non-null argument is read as a whole ThreadArg, so this body may be started only with that
  // type or with a size of 0.
  if (arg != nullptr) {
    std::memcpy(&g_seen_arg, arg, sizeof g_seen_arg);
  }
  pthread_attr_t attr;
  // On success this call initialises attr, which is why the destroy belongs inside the branch.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &g_seen_stack);
    pthread_attr_destroy(&attr);
  }
  if (g_release != NULL_HANDLE) {
    EXPECT_EQ(x_sema_lock(g_release, X_SEMA_OPTION_WAIT), OSR_OK);
  }
  ++g_body_runs;
}

TEST_F(OsTest, ThreadIsNamedGetsACopyOfItsArgumentAndJoins) {
  g_release = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  ThreadArg arg{"hello", 42};
  HANDLE_T t = NULL_HANDLE;
  ASSERT_EQ(x_thread_create(&t, "Uart2TxThread", 2048, 120, recording_body, sizeof arg, &arg), OSR_OK);
  // The thread is still held at g_release or may not even have started, so changing the original
  // now would reach a body that was given the original instead of a copy.
  std::strcpy(arg.text, "overwritten");  // the thread must not see this
  arg.number = -1;
  EXPECT_EQ(os().live_threads(), 1u);
  EXPECT_EQ(os().thread_name(t), "Uart2TxThread");
  EXPECT_FALSE(eventually([] { return g_body_runs.load() != 0; }, kMustNotHappen));
  EXPECT_EQ(x_sema_unlock(g_release), OSR_OK);
  ASSERT_EQ(x_thread_join(t), OSR_OK);
  EXPECT_EQ(g_body_runs.load(), 1);  // join returned only after the body ended
  EXPECT_EQ(g_seen_name, "Uart2TxThread");
  EXPECT_STREQ(g_seen_arg.text, "hello");
  EXPECT_EQ(g_seen_arg.number, 42);
  // Catches a pointer handed straight through even when the body had already recorded its text
  // before the original was overwritten.
  EXPECT_NE(g_seen_ptr, static_cast<const void*>(&arg));
  EXPECT_GE(g_seen_stack, drvuart::os::kMinThreadStackBytes);  // not the 2048 bytes asked for
  EXPECT_EQ(os().live_threads(), 0u);
  EXPECT_EQ(x_thread_join(t), OSR_INV_HANDLE);  // the handle was released
}

// Linux limits a thread name to 16 bytes with its terminator, so the first 15 characters remain.
// The argument pointer is valid on purpose: with size 0 the body must still get null, because the
// size decides whether there is an argument.
TEST_F(OsTest, ThreadNameIsTruncatedAndNullArgumentPassedForSizeZero) {
  HANDLE_T t = NULL_HANDLE;
  int dummy = 7;
  ASSERT_EQ(x_thread_create(&t, "AVeryLongThreadNameIndeed", 0, 1, recording_body, 0, &dummy), OSR_OK);
  ASSERT_EQ(x_thread_join(t), OSR_OK);
  EXPECT_EQ(g_seen_name, "AVeryLongThread");  // 15 characters
  EXPECT_EQ(g_seen_ptr, nullptr);
}

TEST_F(OsTest, ThreadCreateRefusesBadArguments) {
  HANDLE_T t = NULL_HANDLE;
  EXPECT_EQ(x_thread_create(nullptr, "x", 0, 1, recording_body, 0, nullptr), OSR_INV_ARG);
  EXPECT_EQ(x_thread_create(&t, nullptr, 0, 1, recording_body, 0, nullptr), OSR_INV_ARG);
  EXPECT_EQ(x_thread_create(&t, "x", 0, 1, nullptr, 0, nullptr), OSR_INV_ARG);
  // A size of 4 with no data is a contradiction, since there is nothing to copy from. The three
  // calls above each have one required argument missing.
  EXPECT_EQ(x_thread_create(&t, "x", 0, 1, recording_body, 4, nullptr), OSR_INV_ARG);
  EXPECT_EQ(os().live_threads(), 0u);
}

// Global because the body needs its own handle, which is known only once x_thread_create has
// written it. The body waits on g_release first, as it could otherwise start running before that
// write.
HANDLE_T g_self = NULL_HANDLE;
INT32 g_self_join = OSR_OK;
void self_joining_body(void*) {
  EXPECT_EQ(x_sema_lock(g_release, X_SEMA_OPTION_WAIT), OSR_OK);  // g_self is written by now
  g_self_join = x_thread_join(g_self);
}

TEST_F(OsTest, ThreadCannotJoinItself) {
  g_release = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  ASSERT_EQ(x_thread_create(&g_self, "selfjoin", 0, 1, self_joining_body, 0, nullptr), OSR_OK);
  EXPECT_EQ(x_sema_unlock(g_release), OSR_OK);
  // Waits until the body's own attempt has been reported. Without this the join below could reach
  // the handle first, and the two joins would compete for the same thread.
  EXPECT_TRUE(eventually([] { return drvuart::board::assert_count() != 0; }));
  // The refused self-join must not use up the handle, so an ordinary join from outside still
  // works. It also makes the plain g_self_join readable on the next line.
  EXPECT_EQ(x_thread_join(g_self), OSR_OK);
  EXPECT_EQ(g_self_join, OSR_NOT_ALLOWED);
}

std::atomic<bool> g_forgotten_done{false};
// Waits to be released, then notes that it ended. The shutdown case uses it as the thread nobody
// joins, and BlockingRefused uses it as a thread that is certain to be alive while calls on it are
// refused.
void forgotten_body(void*) {
  EXPECT_EQ(x_sema_lock(g_release, X_SEMA_OPTION_WAIT), OSR_OK);
  g_forgotten_done = true;
}

TEST_F(OsTest, UnjoinedThreadIsReportedAndJoinedAtShutdown) {
  g_release = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  HANDLE_T t = NULL_HANDLE;
  ASSERT_EQ(x_thread_create(&t, "Forgotten", 0, 1, forgotten_body, 0, nullptr), OSR_OK);
  // Has to come before the layer is destroyed: shutdown joins the thread, and a body still waiting
  // for this semaphore could not have finished by itself.
  EXPECT_EQ(x_sema_unlock(g_release), OSR_OK);
  // Destroys the layer in the middle of the case so that the effects of its destructor can be
  // checked. KernelLog is a separate instance and still holds the message afterwards.
  os_.reset();
  EXPECT_TRUE(g_forgotten_done);  // joined: the body had ended before the layer went away
  EXPECT_TRUE(KernelLog::instance().contains("thread \"Forgotten\" was never joined"));
}

// Drops the returned state on purpose and ends with the section open.
void crit_leaking_body(void*) { (void)x_crit_start(); }

TEST_F(OsTest, ThreadEndingInsideACriticalSectionIsReportedAndReleased) {
  HANDLE_T t = NULL_HANDLE;
  ASSERT_EQ(x_thread_create(&t, "leaker", 0, 1, crit_leaking_body, 0, nullptr), OSR_OK);
  // The join itself succeeds; the open section is reported separately, through an assert that
  // carries the thread's name.
  ASSERT_EQ(x_thread_join(t), OSR_OK);
  EXPECT_EQ(drvuart::board::last_assert().expr, "thread ended inside a critical section: leaker");
  // The CPU lock is free again: another thread can enter a critical section.
  std::thread other([] {
    CRIT_STATE_T st = x_crit_start();
    x_crit_end(st);
  });
  // If the ended thread still owned the CPU lock, x_crit_start in the other thread could not
  // return and the case would hang here.
  other.join();
}

// --------------------------------------------------------------- interrupts

constexpr UINT16 kVec = 70;
// What the handlers saw. These are atomic because a handler usually runs on a different thread
// from the one that polls or checks the values.
std::atomic<int> g_isr_runs{0};
std::atomic<int> g_isr_vector{-1};
std::atomic<bool> g_isr_in_irq{false};
std::atomic<bool> g_isr_cpu_locked{false};
HANDLE_T g_isr_sema = NULL_HANDLE;

// Unlocks the semaphore as its last step, so a test thread woken by it finds every recorded value
// in place. g_isr_sema must exist before the vector is raised.
void signalling_isr(UINT16 v) {
  g_isr_vector = v;
  g_isr_in_irq = OsLayer::current()->in_interrupt_context();
  g_isr_cpu_locked = OsLayer::current()->cpu_lock_held();
  ++g_isr_runs;
  EXPECT_EQ(x_sema_unlock(g_isr_sema), OSR_OK);
}

void counting_isr(UINT16) { ++g_isr_runs; }

TEST_F(OsTest, UnlockFromInterruptContextWakesWaitingThread) {
  g_isr_sema = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  // Starts as a real handler so that the null checked below must have been written by x_reg_isr,
  // showing that the vector was free before.
  x_os_isr_fct old = counting_isr;
  ASSERT_EQ(x_reg_isr(kVec, signalling_isr, &old), OSR_OK);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(os().isr(kVec), signalling_isr);
  std::thread device([&] { os().raise_irq(kVec); });
  // A limited wait turns a lost wake-up into a failed check instead of a test that hangs.
  EXPECT_EQ(x_sema_lock_timeout(g_isr_sema, kMustHappenMs), OSR_OK);
  device.join();
  EXPECT_EQ(g_isr_vector.load(), kVec);
  EXPECT_TRUE(g_isr_in_irq);
  EXPECT_TRUE(g_isr_cpu_locked);
  // The interrupt context belongs to the thread that runs the handler, not to the whole layer, so
  // the test thread does not appear to be in it.
  EXPECT_FALSE(os().in_interrupt_context());
}

TEST_F(OsTest, CriticalSectionHoldsOffAVectorUntilItEnds) {
  g_isr_sema = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  ASSERT_EQ(x_reg_isr(kVec, signalling_isr, nullptr), OSR_OK);
  // Two levels show that sections nest. Ending the inner one returns to the state saved by the
  // second x_crit_start, which is still inside the outer section, so the vector raised in between
  // stays latched until the outer end.
  CRIT_STATE_T outer = x_crit_start();
  CRIT_STATE_T inner = x_crit_start();  // nested
  EXPECT_TRUE(os().cpu_lock_held());
  os().raise_irq(kVec);
  x_crit_end(inner);  // still inside the outer section
  EXPECT_FALSE(eventually([] { return g_isr_runs.load() != 0; }, kMustNotHappen));
  EXPECT_TRUE(os().irq_pending(kVec));
  x_crit_end(outer);
  EXPECT_FALSE(os().cpu_lock_held());
  EXPECT_EQ(x_sema_lock_timeout(g_isr_sema, kMustHappenMs), OSR_OK);
  // Being held off does not multiply the interrupt: the single raise gives a single run.
  EXPECT_EQ(g_isr_runs.load(), 1);
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
}

// A normal thread inside a critical section cannot be preempted by other
// host work while a real-time thread waits for the CPU lock: the waiter
// raises it to the interrupt context's priority until its outermost section
// ends. Without a real-time waiter it keeps its own policy.
TEST_F(OsTest, RealtimeWaiterRaisesANormalHolderUntilItLetsGo) {
  // Asks the system for the policy and priority of the calling thread, so it has to be called on
  // the thread in question. In this case that is the test thread, which holds the section.
  auto policy = [] {
    int pol = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &pol, &param);
    return std::make_pair(pol, param.sched_priority);
  };
  const auto normal = std::make_pair(SCHED_OTHER, 0);
  // A precondition: if the test thread already ran real-time, a later raise and return to normal
  // would prove nothing.
  ASSERT_EQ(policy(), normal);
  CRIT_STATE_T outer = x_crit_start();
  CRIT_STATE_T inner = x_crit_start();
  x_crit_end(inner);
  EXPECT_EQ(policy(), normal);  // nobody waits
  if (!os().realtime_active()) {
    // The skip below leaves the function at once, so the section has to be ended first or the
    // thread would go on holding the CPU lock.
    x_crit_end(outer);
    GTEST_SKIP() << "the host gives no real-time scheduling";
  }
  std::atomic<bool> entered{false};
  std::thread rt([&] {
    // An ASSERT_ inside the lambda leaves only the lambda. If it fails here the thread ends
    // without asking for the lock.
    ASSERT_TRUE(drvuart::os::make_current_thread_realtime(10));
    CRIT_STATE_T st = x_crit_start();
    entered = true;
    // The values are read while the section is held and compared after it has ended, so no
    // checking is done under the CPU lock.
    int pol = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &pol, &param);
    x_crit_end(st);
    EXPECT_EQ(pol, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, 10);  // its own priority, never lowered
  });
  // The target is the dispatcher's priority, not the 10 of the waiting thread. The poll runs on
  // this thread, still inside its outer section, and that is the thread whose policy has to
  // change.
  EXPECT_TRUE(eventually([&] { return policy() == std::make_pair(SCHED_FIFO, drvuart::os::kDispatcherRtPriority); }));
  EXPECT_FALSE(entered.load());
  x_crit_end(outer);
  rt.join();
  EXPECT_TRUE(entered.load());
  // The raise lasts no longer than the outermost section: once it ends, this thread has its old
  // policy back.
  EXPECT_EQ(policy(), normal);
}

TEST_F(OsTest, CriticalSectionStateIsTheNestingBefore) {
  CRIT_STATE_T a = x_crit_start();
  CRIT_STATE_T b = x_crit_start();
  // x_crit_start returns the nesting level found on entry, so two calls in a row differ by one.
  // Passing each value back in reverse order restores the level that held before it.
  EXPECT_EQ(b, a + 1);
  x_crit_end(b);
  x_crit_end(a);
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
  // The state value is a valid one, but no section is open any more. The call is reported and
  // returns.
  x_crit_end(a);  // no section is open
  EXPECT_EQ(drvuart::board::last_assert().expr, "x_crit_end without a critical section");
}

TEST_F(OsTest, RaisesMergeWhilePending) {
  ASSERT_EQ(x_reg_isr(kVec, counting_isr, nullptr), OSR_OK);
  CRIT_STATE_T st = x_crit_start();
  // A vector has one latch, not a counter. Five raises before the handler can start therefore
  // leave one pending interrupt and give one run.
  for (int i = 0; i < 5; ++i) {
    os().raise_irq(kVec);
  }
  x_crit_end(st);
  // Waits until nothing is latched or running before counting, so an unwanted second run would be
  // included in the count.
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(g_isr_runs.load(), 1);
}

// Number of further raises the handler still has to make. Starting from 2, the first run sees 2
// and raises, the second sees 1 and raises, and the third sees 0 and stops, which gives three
// runs.
std::atomic<int> g_reraise_left{0};
void reraising_isr(UINT16 v) {
  ++g_isr_runs;
  if (g_reraise_left-- > 0) {
    OsLayer::current()->raise_irq(v);  // the latch was cleared before the handler ran
  }
}

TEST_F(OsTest, RaiseDuringHandlerRunsItAgain) {
  g_reraise_left = 2;
  ASSERT_EQ(x_reg_isr(kVec, reraising_isr, nullptr), OSR_OK);
  os().raise_irq(kVec);
  ASSERT_TRUE(eventually([] { return g_isr_runs.load() == 3; }));
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(g_isr_runs.load(), 3);
}

TEST_F(OsTest, RaiseWithoutHandlerIsDropped) {
  // With no handler installed the raise is consumed without effect. Waiting for idle first makes
  // sure this has happened before a handler is put in place.
  os().raise_irq(kVec);
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_FALSE(os().irq_pending(kVec));
  // A handler installed later does not see the old raise.
  ASSERT_EQ(x_reg_isr(kVec, counting_isr, nullptr), OSR_OK);
  EXPECT_FALSE(eventually([] { return g_isr_runs.load() != 0; }, kMustNotHappen));
}

TEST_F(OsTest, ClearedLatchNeverReachesTheHandler) {
  ASSERT_EQ(x_reg_isr(kVec, counting_isr, nullptr), OSR_OK);
  // The section holds the interrupt off long enough for the latch to be seen and cleared. Outside
  // it the handler could run between the raise and BIM_ClearIrq.
  CRIT_STATE_T st = x_crit_start();
  os().raise_irq(kVec);
  EXPECT_TRUE(os().irq_pending(kVec));
  EXPECT_EQ(BIM_ClearIrq(kVec), TRUE);
  EXPECT_FALSE(os().irq_pending(kVec));
  x_crit_end(st);
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(g_isr_runs.load(), 0);
  EXPECT_EQ(BIM_ClearIrq(kVec), TRUE);  // nothing pending: still done
  // One past the last vector: FALSE is the answer for a vector that does not exist, while clearing
  // an idle but valid vector still gives TRUE.
  EXPECT_EQ(BIM_ClearIrq(drvuart::os::kMaxVectors), FALSE);
}

TEST_F(OsTest, VectorsAreBounded) {
  // Valid vectors run from 0 to kMaxVectors - 1. Both the highest valid value and the first
  // invalid one are tried, so a limit that is off by one in either direction is caught.
  const UINT16 last = drvuart::os::kMaxVectors - 1;
  EXPECT_EQ(x_reg_isr(last, counting_isr, nullptr), OSR_OK);
  EXPECT_EQ(x_reg_isr(last + 1, counting_isr, nullptr), OSR_INV_ARG);
  EXPECT_EQ(x_reg_isr(0xFFFF, counting_isr, nullptr), OSR_INV_ARG);
  os().raise_irq(last + 1);  // ignored, reported once
  os().raise_irq(last + 1);
  EXPECT_FALSE(os().irq_pending(last + 1));
  EXPECT_EQ(KernelLog::instance().count("ignored"), 1u);
  // The rejected raises must not have disturbed the neighbouring vector, which still reaches its
  // handler.
  os().raise_irq(last);
  EXPECT_TRUE(eventually([] { return g_isr_runs.load() == 1; }));
}

// Two gates make the handler's timing exact: the first tells the test that the handler is inside,
// the second keeps it there until the test lets it go.
drvuart::test::Gate g_slow_entered;
drvuart::test::Gate g_slow_release;
std::atomic<bool> g_slow_exited{false};
// Stops at the gate only on its first run; later runs go straight through. g_slow_exited is
// cleared on entry and set on leaving, so it is true only when the latest run has finished.
void slow_isr(UINT16) {
  g_slow_exited = false;
  if (++g_isr_runs == 1) {
    g_slow_entered.open();
    g_slow_release.wait();
  }
  g_slow_exited = true;
}

TEST_F(OsTest, RemovingAHandlerWaitsForItsRunAndItNeverRunsAgain) {
  ASSERT_EQ(x_reg_isr(kVec, slow_isr, nullptr), OSR_OK);
  os().raise_irq(kVec);
  // From here the handler is known to be inside its first run, so the removal started below is
  // sure to meet a running handler.
  ASSERT_TRUE(g_slow_entered.wait_for());
  os().raise_irq(kVec);  // latched again while the handler runs

  std::atomic<bool> removed{false};
  bool exited_when_removed = false;
  int runs_when_removed = 0;
  x_os_isr_fct old = nullptr;
  std::thread remover([&] {
    EXPECT_EQ(x_reg_isr(kVec, nullptr, &old), OSR_OK);
    // Sampled immediately after x_reg_isr returns on the same thread, so it shows whether the
    // handler had finished by the time the removal was complete.
    exited_when_removed = g_slow_exited.load();
    runs_when_removed = g_isr_runs.load();
    removed = true;
  });
  EXPECT_FALSE(eventually([&] { return removed.load(); }, kMustNotHappen));
  g_slow_release.open();
  remover.join();
  EXPECT_TRUE(exited_when_removed);
  EXPECT_EQ(old, slow_isr);
  // The second raise may have been served before the removal got the CPU
  // lock, never after it.
  os().raise_irq(kVec);
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(g_isr_runs.load(), runs_when_removed);
  EXPECT_LE(runs_when_removed, 2);
  EXPECT_EQ(os().isr(kVec), nullptr);
}

void crit_leaking_isr(UINT16) {
  ++g_isr_runs;
  (void)x_crit_start();
}

TEST_F(OsTest, HandlerLeavingACriticalSectionOpenIsReported) {
  ASSERT_EQ(x_reg_isr(kVec, crit_leaking_isr, nullptr), OSR_OK);
  os().raise_irq(kVec);
  ASSERT_TRUE(eventually([] { return g_isr_runs.load() == 1; }));
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(drvuart::board::last_assert().expr,
            "interrupt handler returned with unbalanced critical sections");
  // Besides reporting the open section, the layer has to release it. Otherwise this call would
  // wait for a lock the interrupt context never gives back.
  CRIT_STATE_T st = x_crit_start();  // the CPU lock is free again
  x_crit_end(st);
}

// ------------------------------------- interrupts taken where they are raised

std::atomic<pthread_t> g_isr_thread{};
// Counts its run last, so a run count of 1 means that the thread and both context flags have been
// recorded.
void thread_recording_isr(UINT16) {
  g_isr_thread = pthread_self();
  g_isr_in_irq = OsLayer::current()->in_interrupt_context();
  g_isr_cpu_locked = OsLayer::current()->cpu_lock_held();
  ++g_isr_runs;
}

// A device latches its vector and takes interrupts once its own locks are
// free; the handler runs on the thread that can take it first, as a CPU
// takes an interrupt between two instructions or when it enables them.
struct TakeCase {
  const char* name;
  bool in_section;     // the raising thread is inside a critical section
  bool other_holder;   // another thread holds the CPU lock during the raise
};

class InterruptTakeTest : public OsTest, public ::testing::WithParamInterface<TakeCase> {};

// The three cases differ in who can first run the handler. With no section held it is this thread
// inside take_interrupts; with its own section open it is this thread again, at x_crit_end; with
// the lock held elsewhere it is the holder, when its section ends.
TEST_P(InterruptTakeTest, HandlerRunsOnTheThreadThatCanTakeItFirst) {
  const TakeCase& c = GetParam();
  ASSERT_EQ(x_reg_isr(kVec, thread_recording_isr, nullptr), OSR_OK);
  drvuart::test::Gate holding, release;
  // Empty unless the case needs a second holder, so the other two cases start no extra thread.
  std::optional<std::thread> holder;
  pthread_t holder_id{};
  if (c.other_holder) {
    holder.emplace([&] {
      CRIT_STATE_T st = x_crit_start();
      holding.open();
      release.wait();
      x_crit_end(st);  // the interrupt latched meanwhile runs here
    });
    // Saved while the thread is still joinable, because after join the thread object no longer
    // refers to it.
    holder_id = holder->native_handle();
    ASSERT_TRUE(holding.wait_for());
  }
  CRIT_STATE_T st = 0;
  if (c.in_section) st = x_crit_start();
  // Split into two steps: the latch marks the vector as pending, and take_interrupts then lets
  // this thread serve it if the CPU lock is free. When the lock is taken it returns and leaves the
  // vector latched.
  os().latch_irq(kVec);
  os().take_interrupts();
  if (c.in_section || c.other_holder) {
    EXPECT_EQ(g_isr_runs.load(), 0) << "no handler runs while the CPU lock is held";
    EXPECT_TRUE(os().irq_pending(kVec));
  }
  if (c.in_section) x_crit_end(st);
  if (c.other_holder) {
    release.open();
    holder->join();
  }
  // Checked without polling. In each case the handler has finished by now: before take_interrupts
  // returned, before x_crit_end returned, or before the holder was joined.
  EXPECT_EQ(g_isr_runs.load(), 1);
  EXPECT_TRUE(pthread_equal(g_isr_thread.load(), c.other_holder ? holder_id : pthread_self()));
  EXPECT_TRUE(g_isr_in_irq);
  EXPECT_TRUE(g_isr_cpu_locked);
  EXPECT_FALSE(os().in_interrupt_context());
  EXPECT_FALSE(os().irq_pending(kVec));
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Where, InterruptTakeTest,
                         ::testing::Values(TakeCase{"NoSectionHeld", false, false},
                                           TakeCase{"AtTheEndOfTheSection", true, false},
                                           TakeCase{"ByTheThreadHoldingTheCpuLock", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs on the thread that called take_interrupts, counted apart from all runs. reset_shared_state
// does not cover the g_storm_ variables, so the case sets them itself before it installs the
// handler.
std::atomic<int> g_storm_runs_here{0};
std::atomic<bool> g_storm_stop{false};
std::atomic<pthread_t> g_storm_taker{};
// Latches its own vector again on each run until told to stop, so there is always another
// interrupt waiting when it returns.
void storming_isr(UINT16 v) {
  if (pthread_equal(pthread_self(), g_storm_taker.load())) ++g_storm_runs_here;
  ++g_isr_runs;
  if (!g_storm_stop) OsLayer::current()->latch_irq(v);  // its own vector, every time
}

TEST_F(OsTest, HandlerRaisingItsOwnVectorDoesNotKeepTheTakingThread) {
  g_storm_taker = pthread_self();
  g_storm_runs_here = 0;
  g_storm_stop = false;
  ASSERT_EQ(x_reg_isr(kVec, storming_isr, nullptr), OSR_OK);
  os().latch_irq(kVec);
  os().take_interrupts();  // returns: the rest goes to the dispatcher
  // The taking thread serves exactly its allowed number of runs and then returns although the
  // vector is latched again. The further runs polled for below have to come from elsewhere, as
  // this thread takes no more.
  EXPECT_EQ(g_storm_runs_here.load(), static_cast<int>(drvuart::os::kMaxDirectHandlerRuns));
  EXPECT_TRUE(eventually([] { return g_isr_runs.load() > static_cast<int>(drvuart::os::kMaxDirectHandlerRuns); }));
  // Must be set before waiting for idle: as long as the handler keeps latching its vector, that
  // state cannot be reached.
  g_storm_stop = true;
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
}

// A raise from another thread once the handler has started is a new one
// (its latch was cleared before the handler ran), however the raiser looks
// at the latch; raises after it merge with it.
TEST_F(OsTest, RaiseFromAnotherThreadWhileTheHandlerRunsRunsItAgain) {
  ASSERT_EQ(x_reg_isr(kVec, slow_isr, nullptr), OSR_OK);
  os().latch_irq(kVec);
  std::thread taker([&] { os().take_interrupts(); });
  ASSERT_TRUE(g_slow_entered.wait_for());
  // The first latch is a new interrupt, because the one being served was cleared before its
  // handler started. The second finds the latch already set and merges with it, so two runs in
  // total are expected.
  os().latch_irq(kVec);
  os().latch_irq(kVec);
  EXPECT_TRUE(os().irq_pending(kVec));
  g_slow_release.open();
  taker.join();
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(g_isr_runs.load(), 2);
}

// Guards g_order, since the recording handler can run on the test thread or on the dispatcher.
std::mutex g_order_mu;
std::vector<int> g_order;
void recording_isr(UINT16 v) {
  std::lock_guard lk(g_order_mu);
  g_order.push_back(v);
}

// Latched vectors are served round robin from after the last one served, in
// whichever word of the latch bits they sit and across the wrap at the last
// vector. Each batch is latched inside a section and served at its end.
TEST_F(OsTest, LatchedVectorsAreServedRoundRobin) {
  const struct {
    // Listed in an order unlike the expected one where possible, to show that the position after
    // the last served vector decides and not the order of latching.
    std::vector<UINT16> latched;
    std::vector<int> served;
  } batches[] = {
      {{200, 3, 64, 63, 255, 0}, {0, 3, 63, 64, 200, 255}},  // from 0: ascending, across every word
      {{128, 1}, {1, 128}},                                  // after 255: from 0 again
      {{127, 129, 192}, {129, 192, 127}},                    // after 128: 127 waits for the wrap
      {{128}, {128}},                                        // after 127: the first bit of a word
      {{129, 128}, {129, 128}},                              // after 128: 128 comes round last
  };
  for (unsigned v = 0; v < drvuart::os::kMaxVectors; ++v) {
    ASSERT_EQ(x_reg_isr(static_cast<UINT16>(v), recording_isr, nullptr), OSR_OK);
  }
  // The starting point for each batch is the last vector served in the batch before, so the
  // batches depend on their order. For instance, {127, 129, 192} starts with 129 because the
  // previous batch ended at 128.
  for (const auto& b : batches) {
    SCOPED_TRACE(::testing::PrintToString(b.latched));
    {
      // Released before x_crit_end below. The handlers may run inside that call on this same
      // thread and lock g_order_mu themselves, and a std::mutex cannot be locked twice by one
      // thread.
      std::lock_guard lk(g_order_mu);
      g_order.clear();
    }
    CRIT_STATE_T st = x_crit_start();
    for (UINT16 v : b.latched) os().latch_irq(v);
    x_crit_end(st);
    ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
    std::lock_guard lk(g_order_mu);
    EXPECT_EQ(g_order, b.served);
  }
}

// Something is owed if a handler is installed and the vector is either latched or being served. It
// covers the stretch irq_pending misses, between the clearing of the latch and the end of the
// handler.
TEST_F(OsTest, IrqIsOwedWhileLatchedOrRunningWithAHandler) {
  os().latch_irq(kVec);
  EXPECT_TRUE(os().irq_pending(kVec));
  EXPECT_FALSE(os().irq_owed(kVec)) << "no handler: nothing is owed";
  // Removes the old latch before a handler is installed, so that the first run seen below comes
  // from the latch made for it.
  EXPECT_EQ(BIM_ClearIrq(kVec), TRUE);
  ASSERT_EQ(x_reg_isr(kVec, slow_isr, nullptr), OSR_OK);
  os().latch_irq(kVec);
  EXPECT_TRUE(os().irq_owed(kVec));
  std::thread taker([&] { os().take_interrupts(); });
  ASSERT_TRUE(g_slow_entered.wait_for());
  EXPECT_FALSE(os().irq_pending(kVec));
  EXPECT_TRUE(os().irq_owed(kVec)) << "its handler is running";
  g_slow_release.open();
  taker.join();
  // The taker returns from take_interrupts only after the handler has ended, so once it is joined
  // nothing is latched or running.
  EXPECT_FALSE(os().irq_owed(kVec));
}

std::atomic<int> g_thread_policy{-1};
std::atomic<int> g_thread_prio{-1};
// Records the policy and priority the thread really runs with, as the system reports them, not
// what was asked for.
void policy_body(void*) {
  int policy = 0;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &policy, &p);
  g_thread_prio = p.sched_priority;
  g_thread_policy = policy;
}

struct ThreadPolicy {
  int policy;
  int priority;
};
// Starts one thread through the live layer and joins it before reading the results. The policy is
// set to -1 first, so a thread whose body did not run cannot pass with values from the call
// before.
ThreadPolicy run_policy_thread(UINT8 os_priority) {
  g_thread_policy = -1;
  HANDLE_T t = NULL_HANDLE;
  EXPECT_EQ(x_thread_create(&t, "policy", 2048, os_priority, policy_body, 0, nullptr), OSR_OK);
  EXPECT_EQ(x_thread_join(t), OSR_OK);
  return {g_thread_policy.load(), g_thread_prio.load()};
}

TEST_F(OsLayerLife, OsThreadsRunRealtimeBelowTheInterruptContextWhenPermitted) {
  OsLayer os(OsConfig{.realtime = true});
  // The two scales run in opposite directions: a lower OS number is more urgent, while a higher
  // SCHED_FIFO number is. So 10, 120 and 255 must come out in descending real-time order.
  const ThreadPolicy urgent = run_policy_thread(10);
  const ThreadPolicy driver = run_policy_thread(120);
  const ThreadPolicy idle = run_policy_thread(255);
  const size_t fallback_lines = KernelLog::instance().count("OS threads run at normal priority");
  // Both outcomes are accepted, because real-time scheduling depends on what the host permits.
  // Without it the threads must run normally and the log must say so once for all three.
  if (!os.realtime_active()) {
    EXPECT_EQ(driver.policy, SCHED_OTHER);
    EXPECT_EQ(fallback_lines, 1u) << "said once, not per thread";
    return;
  }
  EXPECT_EQ(fallback_lines, 0u);
  for (const ThreadPolicy& t : {urgent, driver, idle}) {
    EXPECT_EQ(t.policy, SCHED_FIFO);
    // 1 is the lowest SCHED_FIFO priority on Linux. The upper limit is strict: a thread equal to
    // the dispatcher could hold off interrupts by keeping the processor.
    EXPECT_GE(t.priority, 1);
    EXPECT_LT(t.priority, drvuart::os::kDispatcherRtPriority);
  }
  EXPECT_GT(urgent.priority, driver.priority) << "a more urgent OS priority runs first";
  EXPECT_GT(driver.priority, idle.priority);
}

TEST_F(OsLayerLife, OsThreadsKeepTheNormalPolicyWithRealtimeOff) {
  OsLayer os(OsConfig{.realtime = false});
  EXPECT_EQ(run_policy_thread(120).policy, SCHED_OTHER);
  // Normal priority was requested here, so it is not a fallback and nothing is logged about it.
  EXPECT_EQ(KernelLog::instance().count("OS threads run at normal priority"), 0u);
}

// ------------------------------------------------- where blocking is refused

struct BlockingCase {
  const char* name;
  // The API name exactly as it appears at the end of the assert text; the tests build the expected
  // message from it.
  const char* op;
  // A plain function pointer, so the table's lambdas capture nothing. Each takes the handles it
  // needs from the three passed in and ignores the others.
  INT32 (*call)(HANDLE_T locked_sema, HANDLE_T group, HANDLE_T thread);
};

void idle_body(void*) {}

// The semaphore passed in is locked, the group is empty and the thread is held, so the waits and
// the join in this table would really block if they were let through. Creating, deleting and
// installing a handler are refused in the same places.
const BlockingCase kBlockingCases[] = {
    {"SemaLock", "x_sema_lock",
     [](HANDLE_T s, HANDLE_T, HANDLE_T) { return x_sema_lock(s, X_SEMA_OPTION_WAIT); }},
    {"SemaLockTimeout", "x_sema_lock_timeout",
     [](HANDLE_T s, HANDLE_T, HANDLE_T) { return x_sema_lock_timeout(s, 60000); }},
    {"EvWait", "x_ev_group_wait_event",
     [](HANDLE_T, HANDLE_T g, HANDLE_T) {
       EV_GRP_EVENT_T got;
       return x_ev_group_wait_event(g, 1, &got, X_EV_OP_OR_CONSUME);
     }},
    {"EvWaitTimeout", "x_ev_group_wait_event_timeout",
     [](HANDLE_T, HANDLE_T g, HANDLE_T) {
       EV_GRP_EVENT_T got;
       return x_ev_group_wait_event_timeout(g, 1, &got, X_EV_OP_OR, 60000);
     }},
    {"ThreadJoin", "x_thread_join", [](HANDLE_T, HANDLE_T, HANDLE_T t) { return x_thread_join(t); }},
    {"ThreadCreate", "x_thread_create",
     [](HANDLE_T, HANDLE_T, HANDLE_T) {
       HANDLE_T t;
       return x_thread_create(&t, "never", 0, 1, idle_body, 0, nullptr);
     }},
    {"SemaCreate", "x_sema_create",
     [](HANDLE_T, HANDLE_T, HANDLE_T) {
       HANDLE_T h;
       return x_sema_create(&h, X_SEMA_TYPE_BINARY, 0);
     }},
    {"SemaDelete", "x_sema_delete", [](HANDLE_T s, HANDLE_T, HANDLE_T) { return x_sema_delete(s); }},
    {"EvCreate", "x_ev_group_create",
     [](HANDLE_T, HANDLE_T, HANDLE_T) {
       HANDLE_T h;
       return x_ev_group_create(&h, "never", 0);
     }},
    {"EvDelete", "x_ev_group_delete", [](HANDLE_T, HANDLE_T g, HANDLE_T) { return x_ev_group_delete(g); }},
    {"RegIsr", "x_reg_isr", [](HANDLE_T, HANDLE_T, HANDLE_T) { return x_reg_isr(5, counting_isr, nullptr); }},
};

void PrintTo(const BlockingCase& c, std::ostream* os) { *os << c.name; }

// Prepares one object of each kind before the forbidden context is entered, because creating them
// there would itself be refused.
class BlockingRefused : public OsTest, public ::testing::WithParamInterface<BlockingCase> {
 protected:
  void SetUp() override {
    OsTest::SetUp();
    sema_ = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
    group_ = make_group();
    // Keeps the sleeper thread alive during the refused call. It has to exist before the thread is
    // created, as the body waits on it at once.
    g_release = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
    ASSERT_EQ(x_thread_create(&thread_, "sleeper", 0, 1, forgotten_body, 0, nullptr), OSR_OK);
  }
  // Everything must still be there and usable: the refused call did nothing.
  void expect_untouched() {
    // Two semaphores are expected, the one offered to the call and g_release. A create that
    // slipped through would raise a count and a delete would lower one.
    EXPECT_EQ(os().live_semaphores(), 2u);
    EXPECT_EQ(os().live_event_groups(), 1u);
    EXPECT_EQ(os().live_threads(), 1u);
    // Vector 5 is the one the RegIsr case tries to install on. It differs from kVec, which the
    // interrupt test needs for its own handler.
    EXPECT_EQ(os().isr(5), nullptr);
    // Comes last because it uses up the sleeper: releasing and joining it proves that both handles
    // still work and leaves no unjoined thread for the layer to report.
    EXPECT_EQ(x_sema_unlock(g_release), OSR_OK);
    EXPECT_EQ(x_thread_join(thread_), OSR_OK);
  }
  HANDLE_T sema_ = NULL_HANDLE;
  HANDLE_T group_ = NULL_HANDLE;
  HANDLE_T thread_ = NULL_HANDLE;
};

TEST_P(BlockingRefused, InsideCriticalSection) {
  const BlockingCase& c = GetParam();
  CRIT_STATE_T st = x_crit_start();
  // The status is kept and checked after the section has ended, so that the checks themselves do
  // not run under the CPU lock.
  INT32 rc = c.call(sema_, group_, thread_);
  x_crit_end(st);
  EXPECT_EQ(rc, OSR_NOT_ALLOWED);
  ASSERT_EQ(drvuart::board::assert_count(), 1u);
  EXPECT_EQ(drvuart::board::last_assert().expr, std::string("blocking call in critical section: ") + c.op);
  // The report names the layer's own source file and not the caller's. The path is fixed text, so
  // moving the reporting code to another file means changing it here.
  EXPECT_EQ(drvuart::board::last_assert().file, "src/platform/os/log.cpp");
  expect_untouched();
}

// A handler receives nothing but its vector number, so the case and its handles are passed through
// globals that are filled in before the vector is raised.
const BlockingCase* g_irq_case = nullptr;
HANDLE_T g_irq_args[3];
// Holds 1 until the handler has stored a status; the test polls for a change from that value.
std::atomic<INT32> g_irq_rc{1};
void blocking_isr(UINT16) { g_irq_rc = g_irq_case->call(g_irq_args[0], g_irq_args[1], g_irq_args[2]); }

TEST_P(BlockingRefused, InInterruptContext) {
  g_irq_case = &GetParam();
  g_irq_args[0] = sema_;
  g_irq_args[1] = group_;
  g_irq_args[2] = thread_;
  ASSERT_EQ(x_reg_isr(kVec, blocking_isr, nullptr), OSR_OK);
  os().raise_irq(kVec);
  ASSERT_TRUE(eventually([] { return g_irq_rc.load() != 1; }));
  EXPECT_EQ(g_irq_rc.load(), OSR_NOT_ALLOWED);
  EXPECT_EQ(drvuart::board::last_assert().expr,
            std::string("blocking call in interrupt context: ") + g_irq_case->op);
  // Removing the handler waits for a run in progress, so the refused call and its handler are
  // completely finished before the objects are checked.
  ASSERT_EQ(x_reg_isr(kVec, nullptr, nullptr), OSR_OK);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Calls, BlockingRefused, ::testing::ValuesIn(kBlockingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// x_thread_delay gives no status to look at, so the refusal is seen from two sides: the clock
// shows that the call came back early, and the assert names it.
TEST_F(OsTest, DelayInsideCriticalSectionIsReportedAndReturnsAtOnce) {
  CRIT_STATE_T st = x_crit_start();
  const auto before = std::chrono::steady_clock::now();
  x_thread_delay(60000);
  const auto took = std::chrono::steady_clock::now() - before;
  x_crit_end(st);
  EXPECT_LT(took, kMustHappen);
  EXPECT_EQ(drvuart::board::last_assert().expr, "blocking call in critical section: x_thread_delay");
}

TEST_F(OsTest, SignallingIsAllowedInsideCriticalSection) {
  // Both objects are created before the section starts, since creating is one of the refused
  // calls.
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  HANDLE_T g = make_group();
  CRIT_STATE_T st = x_crit_start();
  EXPECT_EQ(x_sema_unlock(s), OSR_OK);
  EXPECT_EQ(x_sema_lock(s, X_SEMA_OPTION_NOWAIT), OSR_OK);  // a try never waits
  EXPECT_EQ(x_ev_group_set_event(g, 2, X_EV_OP_OR), OSR_OK);
  x_crit_end(st);
  EXPECT_EQ(drvuart::board::assert_count(), 0u);
  EV_GRP_EVENT_T got = 0;
  // Waiting is allowed again outside the section, and the bit set inside it is still there to be
  // consumed.
  EXPECT_EQ(x_ev_group_wait_event_timeout(g, 2, &got, X_EV_OP_OR_CONSUME, 0), OSR_OK);
}

// -------------------------------------------------------- failure injection

struct InjectCase {
  const char* name;
  // The operation to make fail. It has to belong to the API that call uses, otherwise the
  // injection would not touch the call.
  OsOp op;
  INT32 (*call)(HANDLE_T sema, HANDLE_T group);
};

const InjectCase kInjectCases[] = {
    {"SemaCreate", OsOp::SemaCreate,
     [](HANDLE_T, HANDLE_T) {
       HANDLE_T h = NULL_HANDLE;
       return x_sema_create(&h, X_SEMA_TYPE_BINARY, 0);
     }},
    {"SemaDelete", OsOp::SemaDelete, [](HANDLE_T s, HANDLE_T) { return x_sema_delete(s); }},
    {"SemaLock", OsOp::SemaLock, [](HANDLE_T s, HANDLE_T) { return x_sema_lock(s, X_SEMA_OPTION_WAIT); }},
    {"SemaUnlock", OsOp::SemaUnlock, [](HANDLE_T s, HANDLE_T) { return x_sema_unlock(s); }},
    {"EvGroupCreate", OsOp::EvGroupCreate,
     [](HANDLE_T, HANDLE_T) {
       HANDLE_T h = NULL_HANDLE;
       return x_ev_group_create(&h, "inj", 0);
     }},
    {"EvGroupDelete", OsOp::EvGroupDelete, [](HANDLE_T, HANDLE_T g) { return x_ev_group_delete(g); }},
    {"EvGroupSetEvent", OsOp::EvGroupSetEvent,
     [](HANDLE_T, HANDLE_T g) { return x_ev_group_set_event(g, 1, X_EV_OP_OR); }},
    {"EvGroupWaitEvent", OsOp::EvGroupWaitEvent,
     [](HANDLE_T, HANDLE_T g) {
       EV_GRP_EVENT_T got;
       return x_ev_group_wait_event(g, 1, &got, X_EV_OP_OR);
     }},
    {"ThreadCreate", OsOp::ThreadCreate,
     [](HANDLE_T, HANDLE_T) {
       HANDLE_T t = NULL_HANDLE;
       INT32 rc = x_thread_create(&t, "inj", 0, 1, idle_body, 0, nullptr);
       // Cleans up after the one call that is meant to succeed. The failed calls create no thread
       // and so have nothing to join.
       if (rc == OSR_OK) {
         EXPECT_EQ(x_thread_join(t), OSR_OK);
       }
       return rc;
     }},
    {"RegIsr", OsOp::RegIsr, [](HANDLE_T, HANDLE_T) { return x_reg_isr(5, counting_isr, nullptr); }},
};

void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class Injection : public OsTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(Injection, NextCallsFailWithTheStatusAndDoNothing) {
  const InjectCase& c = GetParam();
  // A semaphore that can be locked and a group with its bit set, so each
  // call would succeed at once without the injection.
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK);
  HANDLE_T g = make_group(1);
  // The next two calls of this operation are to return the given status. A status other than the
  // call's usual results shows that it is passed on unchanged.
  os().inject_failure(c.op, 2, OSR_NO_RESOURCE);
  EXPECT_EQ(c.call(s, g), OSR_NO_RESOURCE);
  EXPECT_EQ(c.call(s, g), OSR_NO_RESOURCE);
  // A failed create must add nothing and a failed delete must remove nothing. In the SemaLock case
  // the third call is the proof: it succeeds only because the first two did not take the
  // semaphore.
  EXPECT_EQ(os().live_semaphores(), 1u);
  EXPECT_EQ(os().live_event_groups(), 1u);
  EXPECT_EQ(os().isr(5), nullptr);
  EXPECT_EQ(c.call(s, g), OSR_OK);  // the injection is used up
}

INSTANTIATE_TEST_SUITE_P(Ops, Injection, ::testing::ValuesIn(kInjectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver-like start-up: statuses are checked with VERIFY and it goes on.
HANDLE_T g_drv_sema = NULL_HANDLE;
HANDLE_T g_drv_event = NULL_HANDLE;
// The injection test below finds the first VERIFY by counting six lines up from its own __LINE__.
// Adding or removing a line between the two, even a comment, makes its check of the reported line
// fail.
void drv_start() {
  VERIFY(x_sema_create(&g_drv_sema, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK);
  VERIFY(x_ev_group_create(&g_drv_event, "UartEv0", 0) == OSR_OK);
}

TEST_F(OsTest, InjectedFailureReachesAssertWithTheExpression) {
  os().inject_failure(OsOp::SemaCreate, 1);
  const int line = __LINE__ - 6;  // the first VERIFY in drv_start
  drv_start();
  // Exactly one report: the second VERIFY is reached and holds, because the injection covered a
  // single create of a semaphore.
  ASSERT_EQ(drvuart::board::assert_count(), 1u);
  const auto rep = drvuart::board::last_assert();
  // The text is the source of the VERIFY condition with its names unexpanded, so renaming anything
  // in drv_start or changing its spacing has to be repeated here.
  EXPECT_EQ(rep.expr, "x_sema_create(&g_drv_sema, X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK) == OSR_OK");
  EXPECT_EQ(rep.file, "tests/platform/os_layer_test.cpp");
  EXPECT_EQ(rep.line, line);
  EXPECT_EQ(g_drv_sema, NULL_HANDLE);
  EXPECT_NE(g_drv_event, NULL_HANDLE);  // it went on with the next step
  EXPECT_TRUE(KernelLog::instance().contains("Assert fail: x_sema_create(&g_drv_sema"));
}

TEST_F(OsTest, InjectedAllocationFailureGivesNull) {
  os().inject_failure(OsOp::MemAlloc, 1);
  EXPECT_EQ(x_mem_alloc(16), nullptr);
  void* p = x_mem_alloc(16);
  ASSERT_NE(p, nullptr);
  // Counts the second block alone; the refused allocation was not registered.
  EXPECT_EQ(os().live_mem_blocks(), 1u);
  x_mem_free(p);
  EXPECT_EQ(os().live_mem_blocks(), 0u);
}

TEST_F(OsTest, InjectionCanBeCancelled) {
  os().inject_failure(OsOp::SemaUnlock, 5);
  // A new count replaces the old one for the same operation, so 0 takes back the five failures
  // that were still to come.
  os().inject_failure(OsOp::SemaUnlock, 0);
  HANDLE_T s = make_sema(X_SEMA_TYPE_BINARY, 0);
  EXPECT_EQ(x_sema_unlock(s), OSR_OK);
}

// --------------------------------------------------- layer life and realtime

TEST_F(OsLayerLife, WithoutALiveLayerStatusCallsFailAndCriticalSectionsWork) {
  HANDLE_T h = NULL_HANDLE;
  EV_GRP_EVENT_T got = 0;
  EXPECT_EQ(OsLayer::current(), nullptr);
  EXPECT_NE(x_sema_create(&h, X_SEMA_TYPE_BINARY, 0), OSR_OK);
  EXPECT_NE(x_sema_lock(1, X_SEMA_OPTION_WAIT), OSR_OK);
  EXPECT_NE(x_sema_lock_timeout(1, 10), OSR_OK);
  EXPECT_NE(x_sema_unlock(1), OSR_OK);
  EXPECT_NE(x_sema_delete(1), OSR_OK);
  EXPECT_NE(x_ev_group_create(&h, "x", 0), OSR_OK);
  EXPECT_NE(x_ev_group_set_event(1, 1, X_EV_OP_OR), OSR_OK);
  EXPECT_NE(x_ev_group_wait_event(1, 1, &got, X_EV_OP_OR), OSR_OK);
  EXPECT_NE(x_ev_group_delete(1), OSR_OK);
  EXPECT_NE(x_thread_create(&h, "x", 0, 1, idle_body, 0, nullptr), OSR_OK);
  EXPECT_NE(x_thread_join(1), OSR_OK);
  EXPECT_NE(x_reg_isr(kVec, counting_isr, nullptr), OSR_OK);
  EXPECT_EQ(BIM_ClearIrq(kVec), FALSE);
  // None of the failed creates above may have written a handle.
  EXPECT_EQ(h, NULL_HANDLE);
  CRIT_STATE_T st = x_crit_start();
  x_crit_end(st);
  void* p = x_mem_alloc(8);
  EXPECT_NE(p, nullptr);
  x_mem_free(p);
  EXPECT_EQ(x_os_get_sys_tick_period(), 1u);
}

TEST_F(OsLayerLife, OnlyOneLayerIsLiveAtATime) {
  {
    OsLayer a;
    EXPECT_EQ(OsLayer::current(), &a);
    // The constructor throws, so b never comes into being and no destructor runs for it. The check
    // after it makes sure that the failed attempt did not unregister the first layer.
    EXPECT_THROW(OsLayer b, std::logic_error);
    EXPECT_EQ(OsLayer::current(), &a);
  }
  EXPECT_EQ(OsLayer::current(), nullptr);
  // Possible because the inner scope has ended and its layer has unregistered itself.
  OsLayer again;  // a new board in the same process
  HANDLE_T h = NULL_HANDLE;
  EXPECT_EQ(x_sema_create(&h, X_SEMA_TYPE_BINARY, 0), OSR_OK);
}

std::atomic<int> g_isr_policy{-1};
// Reports the policy of the thread that runs the handler. The value -1 set before each case means
// that no handler has run yet.
void policy_isr(UINT16) {
  int policy = 0;
  sched_param p{};
  pthread_getschedparam(pthread_self(), &policy, &p);
  g_isr_policy = policy;
}

TEST_F(OsLayerLife, DispatcherRunsRealtimeWhenPermittedOrSaysItFallsBack) {
  OsLayer os(OsConfig{.realtime = true});
  ASSERT_EQ(x_reg_isr(kVec, policy_isr, nullptr), OSR_OK);
  os.raise_irq(kVec);
  ASSERT_TRUE(eventually([] { return g_isr_policy.load() != -1; }));
  // Read after the handler has run, when the dispatcher has certainly started and any fallback
  // message has been written.
  const size_t fallback_lines = KernelLog::instance().count("interrupt dispatcher runs at normal priority");
  if (os.realtime_active()) {
    EXPECT_EQ(g_isr_policy.load(), SCHED_FIFO);
    EXPECT_EQ(fallback_lines, 0u);
  } else {
    EXPECT_EQ(g_isr_policy.load(), SCHED_OTHER);
    EXPECT_EQ(fallback_lines, 1u);
  }
}

TEST_F(OsLayerLife, RealtimeCanBeSwitchedOff) {
  OsLayer os(OsConfig{.realtime = false});
  ASSERT_EQ(x_reg_isr(kVec, policy_isr, nullptr), OSR_OK);
  os.raise_irq(kVec);
  ASSERT_TRUE(eventually([] { return g_isr_policy.load() != -1; }));
  EXPECT_FALSE(os.realtime_active());
  EXPECT_EQ(g_isr_policy.load(), SCHED_OTHER);
}

TEST_F(OsLayerLife, TickIsMonotonicMilliseconds) {
  const auto start = std::chrono::steady_clock::now();
  const UINT32 a = x_os_get_sys_tick();
  // The unsigned subtraction stays right even if the tick wraps during the test: from 0xFFFFFFF8
  // to 0xC the difference is 0x14, which is 20.
  ASSERT_TRUE(eventually([&] { return x_os_get_sys_tick() - a >= 20; }));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // 19 and not 20, because the tick counts whole milliseconds. Readings taken at 5.9 ms and 25.0
  // ms are 5 and 25, a difference of 20 after only 19.1 ms.
  EXPECT_GE(elapsed.count(), 19);  // the tick did not run ahead of the clock
}

// ---------------------------------------------------------------- idle work

// Stands in for the board's clock: records who runs it and when, plans the
// next run `plan_ms` after each one, and on the run at or after `fire_at`
// sets `bit` in `group`, as a handler the clock's batch ran would.
class FakeIdleWork final : public drvuart::os::IdleWork {
 public:
  using Clock = std::chrono::steady_clock;
  // The layer calls this from a waiting OS thread and uses the returned time as the next moment to
  // call again. time_point::max() stands for no planned run. at_due tells a wake-up at the planned
  // time from a call made on entering a wait.
  Clock::time_point run_idle_work(bool at_due) override {
    std::unique_lock lk(mu_);
    const auto now = Clock::now();
    runners_.push_back(std::this_thread::get_id());
    if (at_due) ++due_runs_;
    ++runs_;
    // Announces the run before it can be held, so that wait_runs returns while the runner is still
    // inside this function. The removal test depends on that.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    // Uses the time read on entry, so a run that was held does not fire because of time spent
    // being held. Clearing fire_at_ makes the signal happen once.
    if (fire_at_ && now >= *fire_at_) {
      fired_at_ = now;
      fire_at_.reset();
      EXPECT_EQ(x_ev_group_set_event(group_, bit_, X_EV_OP_OR), OSR_OK);
    }
    return plan_ms_ < 0 ? Clock::time_point::max() : now + std::chrono::milliseconds(plan_ms_);
  }
  // Called when the thread that has been running the work ends.
  void idle_runner_gone() override {
    std::lock_guard lk(mu_);
    ++gone_;
    cv_.notify_all();
  }

  void fire(HANDLE_T group, EV_GRP_EVENT_T bit, Clock::time_point at) {
    std::lock_guard lk(mu_);
    group_ = group;
    bit_ = bit;
    fire_at_ = at;
  }
  void plan(int ms) {
    std::lock_guard lk(mu_);
    plan_ms_ = ms;
  }
  void hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // The count covers the whole life of the object, so a caller that wants further runs must add to
  // the number already made. Returns false if the runs do not come in time.
  bool wait_runs(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kMustHappen, [&] { return runs_ >= n; });
  }
  // Returns a copy, so the caller can walk through it while the runner goes on adding entries.
  std::vector<std::thread::id> runners() const {
    std::lock_guard lk(mu_);
    return runners_;
  }
  std::optional<Clock::time_point> fired_at() const {
    std::lock_guard lk(mu_);
    return fired_at_;
  }
  int gone() const {
    std::lock_guard lk(mu_);
    return gone_;
  }
  int due_runs() const {
    std::lock_guard lk(mu_);
    return due_runs_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread::id> runners_;
  int runs_ = 0;
  int due_runs_ = 0;
  int gone_ = 0;
  // Milliseconds from one run to the next; a negative value plans none.
  int plan_ms_ = -1;
  bool hold_ = false;
  HANDLE_T group_ = NULL_HANDLE;
  EV_GRP_EVENT_T bit_ = 0;
  std::optional<Clock::time_point> fire_at_;
  std::optional<Clock::time_point> fired_at_;
};

// An OS thread that waits on one group for bit 1 (its own id through g_seen_*)
// and then reports what the wait returned.
HANDLE_T g_idle_group = NULL_HANDLE;
std::atomic<INT32> g_idle_wait_status{OSR_OK};
// A negative value selects the wait without a time-out. The body reads it once at its start, so it
// has to be set before the thread is created.
std::atomic<int> g_idle_timeout_ms{-1};
std::mutex g_idle_mu;
std::thread::id g_idle_thread_id;

// Publishes its thread id before it blocks, then keeps the status of the wait, and raises
// g_body_runs last, so a test that sees the count can rely on the status.
void idle_waiter_body(VOID*) {
  {
    std::lock_guard lk(g_idle_mu);
    g_idle_thread_id = std::this_thread::get_id();
  }
  EV_GRP_EVENT_T got = 0;
  const int ms = g_idle_timeout_ms.load();
  g_idle_wait_status = ms < 0 ? x_ev_group_wait_event(g_idle_group, 1, &got, X_EV_OP_OR_CONSUME)
                              : x_ev_group_wait_event_timeout(g_idle_group, 1, &got, X_EV_OP_OR_CONSUME,
                                                              static_cast<UINT32>(ms));
  ++g_body_runs;
}

std::thread::id idle_thread_id() {
  std::lock_guard lk(g_idle_mu);
  return g_idle_thread_id;
}

class IdleWorkTest : public OsTest {
 protected:
  // The work is attached after the base has built the layer, and the group exists before any
  // waiter thread can read g_idle_group.
  void SetUp() override {
    OsTest::SetUp();
    g_idle_group = make_group();
    g_idle_wait_status = OSR_OK;
    g_idle_timeout_ms = -1;
    os().set_idle_work(&work_);
  }
  void TearDown() override {
    // Detached before the base destroys the layer. work_ belongs to this derived fixture and the
    // layer must not keep a pointer to it while shutting down.
    os().set_idle_work(nullptr);
    OsTest::TearDown();
  }
  HANDLE_T start_waiter() {
    HANDLE_T t = NULL_HANDLE;
    EXPECT_EQ(x_thread_create(&t, "IdleWaiter", 2048, 120, idle_waiter_body, 0, nullptr), OSR_OK);
    return t;
  }
  FakeIdleWork work_;
};

// The thread blocked in the wait runs the work when it falls due; what the
// work's handler sets ends that same wait, with no other thread involved.
TEST_F(IdleWorkTest, WaitingOsThreadRunsTheWorkWhenDueAndItsSignalEndsTheWait) {
  const auto fire_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  work_.fire(g_idle_group, 1, fire_at);
  // A run every 5 ms with the signal due after 30 ms: several runs find it too early, and the
  // first one at or after that moment sets the bit and ends the wait.
  work_.plan(5);
  HANDLE_T t = start_waiter();
  ASSERT_TRUE(eventually([] { return g_body_runs.load() == 1; }));
  ASSERT_EQ(x_thread_join(t), OSR_OK);
  EXPECT_EQ(g_idle_wait_status.load(), OSR_OK);
  ASSERT_TRUE(work_.fired_at().has_value());
  EXPECT_GE(*work_.fired_at(), fire_at);  // not before it was due
  const auto runners = work_.runners();
  ASSERT_GE(runners.size(), 2u);  // on entering the wait, and when due
  for (const auto& id : runners) EXPECT_EQ(id, idle_thread_id());
  // Every run but the first came from a wake-up at the planned time.
  EXPECT_EQ(work_.due_runs(), static_cast<int>(runners.size()) - 1);
}

// A wait with a time-out still ends at its own deadline however the work
// plans, and a thread that is not the layer's never runs the work.
TEST_F(IdleWorkTest, OwnDeadlineHoldsAndOnlyOsThreadsRunTheWork) {
  struct Case {
    int plan_ms;  // the work's next run after each run (-1: none planned)
  };
  // The three plans stand for no further run, many runs within the 60 ms wait, and a next run far
  // beyond it. The frequent one shows that waking for work does not restart the wait's own
  // time-out; the far one shows that it does not prolong it.
  for (const Case c : {Case{-1}, Case{5}, Case{10000}}) {
    SCOPED_TRACE(c.plan_ms);
    // Sets g_body_runs back to 0 so that each turn waits for its own thread. The previous one has
    // been joined, so nothing else uses the globals now.
    reset_shared_state();
    work_.plan(c.plan_ms);
    g_idle_timeout_ms = 60;
    const auto start = std::chrono::steady_clock::now();
    HANDLE_T t = start_waiter();
    ASSERT_TRUE(eventually([] { return g_body_runs.load() == 1; }));
    ASSERT_EQ(x_thread_join(t), OSR_OK);
    EXPECT_EQ(g_idle_wait_status.load(), OSR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  }
  const size_t runs = work_.runners().size();
  // This (non-OS) thread's own waits never run the work.
  HANDLE_T sema = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  EXPECT_EQ(x_sema_lock_timeout(sema, 30), OSR_TIMEOUT);
  // The count matches the one taken before the 30 ms wait, although that wait was long enough for
  // work to run.
  EXPECT_EQ(work_.runners().size(), runs);
  EXPECT_EQ(x_sema_delete(sema), OSR_OK);
}

// One runner at a time: a second OS thread waiting meanwhile does not run
// the work. When the runner's thread ends the work hears of it once, and the
// next thread to wait takes over.
TEST_F(IdleWorkTest, OneRunnerWhoseEndIsReportedAndTheNextWaiterTakesOver) {
  work_.plan(2);
  HANDLE_T first = start_waiter();
  ASSERT_TRUE(work_.wait_runs(3));
  const std::thread::id first_id = idle_thread_id();
  g_release = make_sema(X_SEMA_TYPE_BINARY, X_SEMA_STATE_LOCK);
  HANDLE_T second = NULL_HANDLE;
  ASSERT_EQ(x_thread_create(&second, "Second", 2048, 120, recording_body, 0, nullptr), OSR_OK);
  // Asks for three runs beyond those already counted, to give the second thread an opportunity to
  // take part. All runner ids must still be the first thread's.
  ASSERT_TRUE(work_.wait_runs(static_cast<int>(work_.runners().size()) + 3));
  for (const auto& id : work_.runners()) EXPECT_EQ(id, first_id);
  EXPECT_EQ(work_.gone(), 0);

  ASSERT_EQ(x_ev_group_set_event(g_idle_group, 1, X_EV_OP_OR), OSR_OK);
  ASSERT_EQ(x_thread_join(first), OSR_OK);
  EXPECT_EQ(work_.gone(), 1);

  // The role is free again: the next OS thread to block in a wait takes it.
  const size_t before = work_.runners().size();
  // The second thread is still blocked in a wait it entered earlier and does not take the free
  // role. The check below expects every new run to come from the third thread, which enters its
  // wait afterwards.
  HANDLE_T third = start_waiter();
  ASSERT_TRUE(work_.wait_runs(static_cast<int>(before) + 2));
  const std::thread::id third_id = idle_thread_id();  // (the host may reuse the first one's id)
  const auto runners = work_.runners();
  for (size_t i = before; i < runners.size(); ++i) EXPECT_EQ(runners[i], third_id);

  ASSERT_EQ(x_ev_group_set_event(g_idle_group, 1, X_EV_OP_OR), OSR_OK);
  ASSERT_EQ(x_thread_join(third), OSR_OK);
  ASSERT_EQ(x_sema_unlock(g_release), OSR_OK);
  ASSERT_EQ(x_thread_join(second), OSR_OK);
  // Two ends are reported, for the first and the third thread. The second never ran the work, so
  // its end is not reported.
  EXPECT_EQ(work_.gone(), 2);
}

// Removing the work waits for a run in progress, and no run starts after.
TEST_F(IdleWorkTest, RemovalWaitsForARunInProgress) {
  // Set before the waiter starts, so that its very first run is the one caught inside the
  // function.
  work_.hold(true);
  HANDLE_T t = start_waiter();
  ASSERT_TRUE(work_.wait_runs(1));  // the runner is inside run_idle_work, held
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    os().set_idle_work(nullptr);
    removed = true;
  });
  EXPECT_FALSE(eventually([&] { return removed.load(); }, kMustNotHappen));
  work_.hold(false);
  remover.join();
  EXPECT_TRUE(removed.load());
  // Read after the removal is complete. The waiter is then woken and ended, and this number must
  // not have grown.
  const size_t runs = work_.runners().size();
  ASSERT_EQ(x_ev_group_set_event(g_idle_group, 1, X_EV_OP_OR), OSR_OK);
  ASSERT_EQ(x_thread_join(t), OSR_OK);
  EXPECT_EQ(work_.runners().size(), runs);
  EXPECT_EQ(work_.gone(), 0);  // removed before the runner ended
}

// Must run while no thread or handler of an earlier case is active, since several of these globals
// are plain strings, structs and handles. A new global that carries a result from one case to the
// next belongs here, unless its own test sets it first, as those for the idle work and the
// interrupt storm do.
void reset_shared_state() {
  drvuart::board::reset_asserts();
  KernelLog::instance().clear();
  g_body_runs = 0;
  g_seen_name.clear();
  g_seen_arg = {};
  g_seen_ptr = nullptr;
  g_seen_stack = 0;
  g_release = NULL_HANDLE;
  g_self = NULL_HANDLE;
  g_self_join = OSR_OK;
  g_forgotten_done = false;
  g_isr_runs = 0;
  g_isr_vector = -1;
  g_isr_in_irq = false;
  g_isr_cpu_locked = false;
  g_isr_sema = NULL_HANDLE;
  g_reraise_left = 0;
  // Closes the gates again. A gate left open would let slow_isr run through without stopping, and
  // the cases built on holding it would lose their timing.
  g_slow_entered.reset();
  g_slow_release.reset();
  g_slow_exited = false;
  g_irq_case = nullptr;
  g_irq_rc = 1;
  g_drv_sema = NULL_HANDLE;
  g_drv_event = NULL_HANDLE;
  g_isr_policy = -1;
}

}  // namespace
