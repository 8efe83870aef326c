// The guest kernel log's matcher on the lines the kernel's checkers print
// (as 6.1 words them) and on lines of clean boots of both guest kernels
// that look close but are no reports.
#include "guest_log_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using drvuart::vmtest::kernel_reports;
using drvuart::vmtest::kKernelWarning;

// One log line and the verdict kernel_reports must give for it. Both are plain pointers to string
// literals, so a row costs nothing to copy, and a null check can stand for silence.
struct Case {
  const char* line;
  // Compared by content with KernelReport::check, so the text has to match a name in the checks()
  // table letter for letter; renaming a table entry means changing its rows here too.
  const char* check;  // nullptr: no report
};

// Feeds each row to kernel_reports as a log of its own, so a wrong verdict can come only from that
// line and the order of the table.
TEST(GuestLogCheck, NamesTheCheckerOfEachReportLine) {
  // Rows keep the timestamps and prefixes in front of the message because the patterns are
  // searched for anywhere in the line. Several reports match two patterns and so pin the table's
  // order: "BUG: KASAN: ..." also matches the general "BUG:", and would be named "a kernel BUG" if
  // that entry came first. The clean lines at the end miss a pattern narrowly: "unwind_backtrace"
  // lacks the colon and space of "unwind: ", and "panic=-1" is not "Kernel panic".
  const Case cases[] = {
      {"[   12.1] WARNING: possible circular locking dependency detected", "lockdep: circular locking dependency"},
      {"[   12.1] [ BUG: Invalid wait context ]", "lockdep: invalid wait context"},
      {"[   12.1] WARNING: inconsistent lock state", "lockdep: inconsistent lock state"},
      {"[   12.1] WARNING: possible recursive locking detected", "lockdep: recursive locking"},
      {"[   12.1] WARNING: HARDIRQ-safe -> HARDIRQ-unsafe lock order detected", "lockdep: irq lock order"},
      {"[   12.1] WARNING: suspicious RCU usage", "lockdep: suspicious RCU usage"},
      {"[   12.1] WARNING: lock held when returning to user space!", "lockdep: lock held returning to user space"},
      {"[   12.1] WARNING: held lock freed!", "lockdep: held lock freed"},
      {"[   12.1] WARNING: insmod/93 still has locks held!", "lockdep: locks held at exit"},
      {"[   12.1] turning off the locking correctness validator.", "lockdep: turned off"},
      {"[   12.1] Disabling lock debugging due to kernel taint", "lockdep: turned off"},
      {"[   12.1] BUG: KASAN: slab-out-of-bounds in probe_init+0x40/0x60 [probe]", "KASAN"},
      {"[   12.1] UBSAN: shift-out-of-bounds in /tmp/probe/probe.c:12:9", "UBSAN"},
      {"[   12.1] BUG: sleeping function called from invalid context at kernel/locking/mutex.c:580",
       "sleep in atomic context"},
      {"[   12.1] BUG: scheduling while atomic: insmod/93/0x00000002", "sleep in atomic context"},
      {"[  130.0] INFO: task insmod:93 blocked for more than 10 seconds.", "hung task"},
      {"[   40.0] rcu: INFO: rcu_sched detected stalls on CPUs/tasks:", "RCU stall"},
      {"[   40.0] rcu: INFO: rcu_sched self-detected stall on CPU", "RCU stall"},
      {"[   40.0] rcu: INFO: rcu_sched detected expedited stalls on CPUs/tasks: {", "RCU stall"},
      {"[   30.0] watchdog: BUG: soft lockup - CPU#1 stuck for 22s! [insmod:93]", "soft lockup"},
      {"[   12.1] unwind: Index not found 7f0a1234", "unwinder failure"},
      {"[   12.1] unwind: Unknown symbol address 7f0a1234", "unwinder failure"},
      {"unreferenced object 0xc4a1b000 (size 64):", "kmemleak: unreferenced object"},
      {"[  600.0] kmemleak: 2 new suspected memory leaks (see /sys/kernel/debug/kmemleak)",
       "kmemleak: unreferenced object"},
      {"[   99.0] kmemleak: Kernel memory leak detector disabled", "kmemleak: turned off"},
      {"[   12.1] WARNING: CPU: 1 PID: 93 at src/probe.c:9 probe+0x1c/0x30 [probe]", kKernelWarning},
      {"[   12.1] WARNING: chain_key collision", kKernelWarning},
      {"[   12.1] kernel BUG at mm/slub.c:420!", "a kernel BUG"},
      {"[   12.1] Internal error: Oops: 805 [#1] SMP ARM", "an oops"},
      {"[   12.1] Kernel panic - not syncing: Fatal exception", "an oops"},
      {"[   12.1] BUG: spinlock recursion on CPU#0, insmod/93", "a kernel BUG"},
      {"Call trace:", "a call trace"},
      // Clean boots: close to a report, and none.
      {"[    1.9] kmemleak: Kernel memory leak detector initialized (mem pool available: 15887)", nullptr},
      {"kmemleak: the scan after the run: nothing unreferenced", nullptr},
      {"kmemleak: the scan after the run: unreferenced objects follow", nullptr},
      {"[    0.0] Running RCU self tests", nullptr},
      {"[    0.0] rcu: \tRCU lockdep checking is enabled.", nullptr},
      {"[    0.0] Lock dependency validator: Copyright (c) 2006 Red Hat, Inc., Ingo Molnar", nullptr},
      {"[    0.0] ... MAX_LOCKDEP_KEYS:        8192", nullptr},
      {"[    2.7] drvuart: loading out-of-tree module taints kernel.", nullptr},
      {"[    0.0] CPU0: Spectre v2: firmware did not set auxiliary control register IBE bit, system vulnerable",
       nullptr},
      {"[   12.1]  unwind_backtrace from show_stack+0x10/0x14", nullptr},
      {"[    0.0] Kernel command line: console=ttyAMA0 quiet panic=-1 drvuart_vm.mode=run", nullptr},
  };
  for (const auto& c : cases) {
    // The temporary string made from c.line is gone after this statement; the reports stay valid
    // because they hold their own copies of the text.
    const auto found = kernel_reports(c.line);
    // This branch has to come before the comparisons below, since comparing a std::string with a
    // null char pointer is undefined.
    if (!c.check) {
      // found[0] is evaluated only when the expectation fails, that is, when there is at least one
      // element.
      EXPECT_TRUE(found.empty()) << c.line << "\n  taken for: " << found[0].check;
      continue;
    }
    // A single line yields at most one report, as the matcher stops at its first hit, so a failure
    // here means nothing matched. It has to be an ASSERT: the next two lines index found[0]. It
    // also ends the test, leaving later rows unchecked.
    ASSERT_EQ(found.size(), 1u) << c.line;
    EXPECT_EQ(found[0].check, c.check) << c.line;
    // The whole line must come back, timestamp included, not just the part the pattern matched.
    EXPECT_EQ(found[0].line, c.line);
  }
}

// Covers what single lines cannot: splitting a log, skipping the lines between reports, and
// keeping the log's order.
TEST(GuestLogCheck, ReportsEveryReportLineOfALogInOrder) {
  // Four of the ten lines count. "end trace" is not "Call trace", and "unreferenced objects
  // follow" fails the pattern "unreferenced object 0x", which the line after it meets.
  const std::string log =
      "[    2.8] uart device init success\n"
      "[   12.0] ------------[ cut here ]------------\n"
      "[   12.0] WARNING: CPU: 0 PID: 93 at src/probe.c:9 probe+0x1c/0x30 [probe]\n"
      "[   12.0]  warn_slowpath_fmt from probe+0x1c/0x30 [probe]\n"
      "[   12.0] ---[ end trace 0000000000000000 ]---\n"
      "[   13.0] BUG: KASAN: slab-out-of-bounds in probe+0x40/0x60 [probe]\n"
      "[   13.0] Disabling lock debugging due to kernel taint\n"
      "kmemleak: the scan after the run: unreferenced objects follow\n"
      "unreferenced object 0xc4a1b000 (size 64):\n"
      "  comm \"insmod\", pid 93, jiffies 4294938585 (age 10.270s)\n";
  const auto found = kernel_reports(log);
  std::vector<std::string> checks;
  for (const auto& r : found) checks.push_back(r.check);
  // Comparing whole vectors catches a missing, extra or swapped report at once. KASAN's line and
  // the lockdep line after it stay two entries: reports are neither merged nor deduplicated.
  EXPECT_EQ(checks, (std::vector<std::string>{kKernelWarning, "KASAN", "lockdep: turned off",
                                              "kmemleak: unreferenced object"}));
  // With an empty log the first getline already fails, so no pattern is tried and the result is
  // empty.
  EXPECT_TRUE(kernel_reports("").empty());
}

}  // namespace
