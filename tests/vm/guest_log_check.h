// What the kernel's own checkers report in a guest kernel log: lockdep,
// KASAN, UBSAN, the atomic-sleep check, the hung-task and soft-lockup
// detectors, RCU's stall detector, the unwinder, kmemleak's scan after the
// run (vm/init prints it after dmesg), and warnings, BUGs and oopses in
// general. A pure function over the log's text.
#pragma once

#include <string>
#include <vector>

namespace drvuart::vmtest {

// One report: which check found it, and the log's line that shows it.
struct KernelReport {
  std::string check;
  std::string line;
};

// The check that names a plain kernel warning (a WARN); a run that provokes
// one on purpose tells expect_clean_guest_log to expect it.
extern const char* const kKernelWarning;

// Every line of LOG that shows a report, in the log's order, each under the
// first check that matches it (the specific ones come before the general).
std::vector<KernelReport> kernel_reports(const std::string& log);

}  // namespace drvuart::vmtest
