/*
 * Turns repeated measurements into min, median and max, judges them against a target, and renders
 * the outcome as table text or JSON. Both renderers take their numbers from stats() and their
 * verdict from miss(), which goes through judged(), so the two outputs agree. Nothing is cached:
 * the statistics are recomputed from the samples on each call, and samples may be added between
 * calls.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace drvuart::bench {

// Sorts its own copy, so the caller's samples keep their run order, which figure_json writes out.
// For 4, 1, 3, 2 the sorted middle pair is 2 and 3, giving 2.5.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Stats Figure::stats() const {
  if (samples.empty()) {
    return {};
  }
  // The empty case must return first, because these iterators are dereferenced below.
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  return {*lo, median(samples), *hi};
}

double Figure::judged() const {
  const Stats s = stats();
  if (judge == JudgeOn::Median) {
    return s.median;
  }
  return goal == Goal::AtMost ? s.max : s.min;
}

bool Figure::miss() const {
  if (samples.empty() || goal == Goal::Reported) {
    return false;
  }
  const double v = judged();
  // The negated comparisons make a NaN count as a miss; a plain v < target would be false for it
  // and let it pass.
  return goal == Goal::AtLeast ? !(v >= target) : !(v <= target);
}

std::string Figure::target_text() const {
  if (goal == Goal::Reported) {
    return "reported";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", target);
  return std::string(goal == Goal::AtLeast ? ">= " : "<= ") + buf;
}

std::string format_value(const Figure& f, double v) {
  char buf[64];
  if (!std::isfinite(v)) {
    return "n/a";
  }
  if (f.unit == "bytes") {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (std::fabs(v) >= 100) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.4f", v);
  }
  return buf;
}

void print_header(std::FILE* out) {
  std::fprintf(out, "%-72s %10s %10s %10s  %-10s %s\n", "figure", "min", "median", "max", "target", "");
}

std::string figure_line(const Figure& f) {
  char buf[512];
  if (!f.not_measured.empty()) {
    std::snprintf(buf, sizeof buf, "%-72s not measured: %s", f.name.c_str(), f.not_measured.c_str());
    return buf;
  }
  const Stats s = f.stats();
  const char* verdict = f.goal == Goal::Reported ? "" : (f.miss() ? "MISS" : "ok");
  std::snprintf(buf, sizeof buf, "%-72s %10s %10s %10s  %-10s %s", f.name.c_str(), format_value(f, s.min).c_str(),
                format_value(f, s.median).c_str(), format_value(f, s.max).c_str(), f.target_text().c_str(), verdict);
  std::string line = buf;
  for (const std::string& n : f.notes) {
    line += "\n    (" + n + ")";
  }
  return line;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; as
    // unsigned they are copied through, so UTF-8 text stays intact.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  if (!std::isfinite(v)) {
    return "null";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string figure_json(const Figure& f) {
  std::string j = "{\"name\": " + json_string(f.name) + ", \"unit\": " + json_string(f.unit);
  if (f.goal == Goal::Reported) {
    j += ", \"target\": null";
  } else {
    j += ", \"target\": {\"op\": " + json_string(f.goal == Goal::AtLeast ? ">=" : "<=") +
         ", \"value\": " + json_number(f.target) +
         ", \"judged_on\": " + json_string(f.judge == JudgeOn::Median ? "median" : "worst run") + "}";
  }
  // Shared by both return paths; the text brings its own leading comma and is empty without notes,
  // so it can be appended directly.
  auto notes = [&f] {
    std::string n;
    if (!f.notes.empty()) {
      n += ", \"notes\": [";
      for (size_t i = 0; i < f.notes.size(); ++i) {
        n += (i ? ", " : "") + json_string(f.notes[i]);
      }
      n += "]";
    }
    return n;
  };
  // Ends the object before the statistics, since stats() would give zeros that read like
  // measurements.
  if (!f.not_measured.empty()) {
    return j + ", \"not_measured\": " + json_string(f.not_measured) + notes() + "}";
  }
  const Stats s = f.stats();
  j += ", \"samples\": [";
  for (size_t i = 0; i < f.samples.size(); ++i) {
    j += (i ? ", " : "") + json_number(f.samples[i]);
  }
  j += "], \"min\": " + json_number(s.min) + ", \"median\": " + json_number(s.median) +
       ", \"max\": " + json_number(s.max);
  if (f.goal != Goal::Reported) {
    j += std::string(", \"miss\": ") + (f.miss() ? "true" : "false");
  }
  return j + notes() + "}";
}

}  // namespace drvuart::bench
