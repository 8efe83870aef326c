#include "guest_log_check.h"

#include <regex>
#include <sstream>

namespace drvuart::vmtest {

const char* const kKernelWarning = "a kernel warning";

namespace {

struct Check {
  const char* name;
  std::regex pattern;
};

// Each pattern is the line the checker prints first in its report, as the
// 6.1 kernel words it; the report's further lines (its traces) follow from
// it. Order matters: lockdep's and KASAN's lines also start with WARNING:
// or BUG:, which the general checks at the end catch.
const std::vector<Check>& checks() {
  static const std::vector<Check> table = [] {
    const std::pair<const char*, const char*> texts[] = {
        {"lockdep: circular locking dependency", "WARNING: possible circular locking dependency detected"},
        {"lockdep: invalid wait context", "BUG: Invalid wait context"},
        {"lockdep: inconsistent lock state", "WARNING: inconsistent lock state"},
        {"lockdep: recursive locking", "WARNING: possible recursive locking detected"},
        {"lockdep: irq lock order", "WARNING: \\S+-safe -> \\S+-unsafe lock order detected"},
        {"lockdep: irq lock inversion", "WARNING: possible irq lock inversion dependency detected"},
        {"lockdep: bad unlock balance", "WARNING: bad unlock balance detected"},
        {"lockdep: nested lock not taken", "WARNING: Nested lock was not taken"},
        {"lockdep: suspicious RCU usage", "WARNING: suspicious RCU usage"},
        {"lockdep: lock held returning to user space", "WARNING: lock held when returning to user space"},
        {"lockdep: held lock freed", "WARNING: held lock freed"},
        {"lockdep: locks held at exit", "WARNING: \\S+ still has locks held"},
        // Lockdep off for the rest of the boot: what follows proves nothing.
        {"lockdep: turned off", "turning off the locking correctness validator|Disabling lock debugging due to kernel taint"},
        {"KASAN", "BUG: KASAN: "},
        {"UBSAN", "UBSAN: "},
        {"sleep in atomic context", "BUG: sleeping function called from invalid context|BUG: scheduling while atomic"},
        {"hung task", "INFO: task .* blocked for more than"},
        {"RCU stall", "INFO: \\S+ (self-)?detected (expedited )?stalls?"},
        {"soft lockup", "BUG: soft lockup"},
        {"unwinder failure", "unwind: "},
        {"kmemleak: unreferenced object", "unreferenced object 0x|new suspected memory leaks"},
        // kmemleak off (its pool ran out, or an error): the scan proves nothing.
        {"kmemleak: turned off", "Kernel memory leak detector disabled"},
        {kKernelWarning, "WARNING:"},
        {"a kernel BUG", "BUG:|kernel BUG at"},
        {"an oops", "Oops|Kernel panic"},
        {"a call trace", "Call [Tt]race"},
    };
    std::vector<Check> out;
    for (const auto& [name, text] : texts) out.push_back({name, std::regex(text)});
    return out;
  }();
  return table;
}

}  // namespace

std::vector<KernelReport> kernel_reports(const std::string& log) {
  std::vector<KernelReport> found;
  std::stringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& c : checks()) {
      if (std::regex_search(line, c.pattern)) {
        found.push_back({c.name, line});
        break;
      }
    }
  }
  return found;
}

}  // namespace drvuart::vmtest
