// Micro figures (Google Benchmark): the driver's ring primitives and its
// read/write API moving 1 KiB, each as a ratio of the cost of two memcpy of
// 1 KiB (a copy into a buffer and out again) and of a
// boost::lockfree::spsc_queue moving 1 KiB through push and pop.
#pragma once

#include <string>
#include <vector>

#include "report.h"

namespace drvuart::bench {

struct MicroResult {
  std::vector<Figure> figures;
  std::string gbench_json;  // Google Benchmark's own JSON report
  std::string error;        // non-empty when a benchmark failed
};

MicroResult run_micro(int repetitions, double min_time_s, const std::string& filter);

}  // namespace drvuart::bench
