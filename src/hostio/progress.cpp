/*
 * Builds the line in stages, count first, then rate and time left as the figures allow.
 */
#include "progress.h"

#include <cinttypes>
#include <cstdio>

namespace drvuart::hostio {

std::string progress_text(uint64_t done, uint64_t total, std::chrono::duration<double> elapsed) {
  char buf[160];
  // The division truncates: 65535 of 65536 shows 99%. A done beyond total gets the plain count.
  int n = total > 0 && done <= total
              ? std::snprintf(buf, sizeof buf, "%" PRIu64 " of %" PRIu64 " bytes (%u%%)", done, total,
                              static_cast<unsigned>(done * 100 / total))
              : std::snprintf(buf, sizeof buf, "%" PRIu64 " bytes", done);
  std::string text(buf, static_cast<size_t>(n));
  const double s = elapsed.count();
  // Zero done would give a zero rate, the divisor below.
  if (s < 0.1 || done == 0) return text;
  const double rate = static_cast<double>(done) / s;
  std::snprintf(buf, sizeof buf, ", %.1f KiB/s", rate / 1024.0);
  text += buf;
  if (total > 0 && done <= total) {
    // Adding 0.5 rounds to the nearest second; minutes don't carry into hours, so 3700 prints
    // 61:40.
    const auto left = static_cast<uint64_t>(static_cast<double>(total - done) / rate + 0.5);
    std::snprintf(buf, sizeof buf, ", %" PRIu64 ":%02" PRIu64 " left", left / 60, left % 60);
    text += buf;
  }
  return text;
}

}  // namespace drvuart::hostio
