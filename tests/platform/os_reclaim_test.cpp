// What a module leaves behind: the OS layer's mark at its load and the
// reclaim at its unload report every object made since and still there, and
// take back what can be taken back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "board/board_services.h"
#include "os/os_layer.h"
#include "x_os.h"

namespace {

using drvuart::os::OsLayer;

// Shared by the test thread and the thread it starts, hence atomic; it outlives each fixture, so
// SetUp has to clear it.
std::atomic<bool> g_release{false};
// Stays alive until the flag is set, so the thread is sure to be still running when the reclaim
// looks at it.
void waits_for_release(VOID*) {
  while (!g_release.load()) x_thread_delay(1);
}
void handler(UINT16) {}

// Texts of the recorded asserts in the order they were recorded, which lets the tests check
// reports by index.
std::vector<std::string> reports() {
  std::vector<std::string> out;
  for (const auto& r : drvuart::board::asserts()) out.push_back(r.expr);
  return out;
}

class OsReclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    g_release = false;
    drvuart::board::reset_asserts();
  }
  // Fresh for each test. The x_ calls are not passed it, yet what they create shows up in its
  // counts.
  OsLayer os_;
};

TEST_F(OsReclaim, ObjectsMadeBeforeTheMarkOrDeletedInTimeAreNotTheModules) {
  HANDLE_T before = NULL_HANDLE;
  ASSERT_EQ(x_sema_create(&before, X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK), OSR_OK);
  const OsLayer::ObjectMark mark = os_.mark_objects();
  HANDLE_T gone = NULL_HANDLE;
  ASSERT_EQ(x_sema_create(&gone, X_SEMA_TYPE_BINARY, X_SEMA_STATE_UNLOCK), OSR_OK);
  ASSERT_EQ(x_sema_delete(gone), OSR_OK);
  EXPECT_TRUE(os_.reclaim_objects(mark, "module m"));
  EXPECT_TRUE(reports().empty());
  // Only `before` is still counted: it predates the mark, so the reclaim left it alone and the
  // test deletes it itself.
  EXPECT_EQ(os_.live_semaphores(), 1u);
  EXPECT_EQ(x_sema_delete(before), OSR_OK);
}

TEST_F(OsReclaim, LeftoversAreReportedAndTakenBack) {
  x_os_isr_fct old = nullptr;
  const OsLayer::ObjectMark mark = os_.mark_objects();
  HANDLE_T sema = NULL_HANDLE, group = NULL_HANDLE;
  ASSERT_EQ(x_sema_create(&sema, X_SEMA_TYPE_MUTEX, X_SEMA_STATE_UNLOCK), OSR_OK);
  ASSERT_EQ(x_ev_group_create(&group, "LeftEv", 0), OSR_OK);
  ASSERT_EQ(x_reg_isr(40, handler, &old), OSR_OK);

  // True although three things were left: all of them could be taken back.
  EXPECT_TRUE(os_.reclaim_objects(mark, "module m"));
  const std::vector<std::string> r = reports();
  ASSERT_EQ(r.size(), 3u);
  // rfind with position 0 matches only at the start, so this is a prefix test; the handle's digits
  // after 0x vary.
  EXPECT_EQ(r[0].rfind("module m left semaphore 0x", 0), 0u) << r[0];
  EXPECT_EQ(r[1].rfind("module m left event group LeftEv (0x", 0), 0u) << r[1];
  EXPECT_EQ(r[2], "module m left the handler of vector 40 behind");
  EXPECT_EQ(os_.live_semaphores(), 0u);
  EXPECT_EQ(os_.live_event_groups(), 0u);
  EXPECT_EQ(os_.isr(40), nullptr);
  // Stale handles now: refused, not reaching anything.
  EXPECT_NE(x_sema_lock(sema, X_SEMA_OPTION_NOWAIT), OSR_OK);
}

TEST_F(OsReclaim, AThreadLeftBehindKeepsTheCodeMapped) {
  const OsLayer::ObjectMark mark = os_.mark_objects();
  HANDLE_T thread = NULL_HANDLE;
  ASSERT_EQ(x_thread_create(&thread, "Leftover", 2048, 100, waits_for_release, 0, nullptr), OSR_OK);
  // False because a running thread cannot be taken back: it is reported but still executes its
  // code.
  EXPECT_FALSE(os_.reclaim_objects(mark, "module m"));
  const std::vector<std::string> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("module m left thread Leftover (0x", 0), 0u) << r[0];
  // Must come before the join, which would otherwise wait forever on the polling loop.
  g_release = true;
  EXPECT_EQ(x_thread_join(thread), OSR_OK);
}

}  // namespace
