// Figures of the bench and how they are judged, printed and saved.
//
// A figure is a dimensionless ratio (or a count, like bytes lost) measured
// several times; it is printed as min / median / max with its target and
// marked MISS when the judged statistic falls short: the median for rate
// figures, the worst run for bounds such as "nothing lost". A figure that
// could not be measured carries the reason instead of samples, so a missing
// dependency is never shown as a number.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace drvuart::bench {

enum class Goal {
  AtLeast,   // the statistic must be >= target
  AtMost,    // the statistic must be <= target
  Reported,  // no target: printed for comparison only
};

enum class JudgeOn {
  Median,  // typical run (rates, CPU share)
  Worst,   // every run must meet it (bounds: nothing lost)
};

struct Stats {
  double min = 0;
  double median = 0;
  double max = 0;
};

struct Figure {
  std::string name;
  std::string unit = "ratio";  // "ratio", "bytes", "cores"
  Goal goal = Goal::Reported;
  double target = 0;
  JudgeOn judge = JudgeOn::Median;
  std::vector<double> samples;
  std::string not_measured;  // why there are no samples; empty when measured
  std::vector<std::string> notes;  // e.g. a run capped in time

  Stats stats() const;  // of the samples (zeros when there are none)
  // The statistic the target applies to: median, or the worst run (the
  // lowest for AtLeast, the highest for AtMost).
  double judged() const;
  // True when measured, with a target, and the judged statistic falls short.
  bool miss() const;
  std::string target_text() const;  // ">= 0.99", "<= 0", "reported"
};

// Median of an odd or even number of values (mean of the middle two).
double median(std::vector<double> values);

// Formats a value the way the figure's unit reads best: counts as integers,
// ratios with four decimals (one above 100).
std::string format_value(const Figure& f, double v);

// One line per figure: name, min / median / max, target, and MISS or "ok"
// (or "not measured: why").
std::string figure_line(const Figure& f);
void print_header(std::FILE* out);

// JSON text helpers (no JSON library is needed for what the bench writes).
std::string json_string(const std::string& s);
std::string json_number(double v);  // finite numbers; NaN/inf as null
std::string figure_json(const Figure& f);

}  // namespace drvuart::bench
