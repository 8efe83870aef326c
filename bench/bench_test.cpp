// The bench's own logic: how a figure is judged and printed, the JSON text it
// writes, and whether a full-duplex run counts what the line lost or spoiled
// (a bench that cannot see a loss would report "0 lost" for ever).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "bench_board.h"
#include "drv_uart.h"
#include "report.h"

namespace drvuart::bench {
namespace {

Figure make(Goal goal, double target, JudgeOn judge, std::vector<double> samples, std::string unit = "ratio") {
  Figure f;
  f.name = "f";
  f.unit = std::move(unit);
  f.goal = goal;
  f.target = target;
  f.judge = judge;
  f.samples = std::move(samples);
  return f;
}

struct JudgeCase {
  const char* name;
  Figure figure;
  double judged;
  bool miss;
};

TEST(BenchReportTest, JudgesTheRightStatistic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const JudgeCase cases[] = {
      {"median above a floor", make(Goal::AtLeast, 0.99, JudgeOn::Median, {0.5, 0.995, 0.999}), 0.995, false},
      {"median below a floor", make(Goal::AtLeast, 0.99, JudgeOn::Median, {0.98, 0.985, 1.0}), 0.985, true},
      {"median exactly at the floor", make(Goal::AtLeast, 0.99, JudgeOn::Median, {0.99, 0.99, 0.99}), 0.99, false},
      {"even count: mean of the middle two", make(Goal::AtLeast, 0.9, JudgeOn::Median, {0.8, 0.9, 1.0, 0.95}), 0.925,
       false},
      {"one lossy run misses a bound", make(Goal::AtMost, 0, JudgeOn::Worst, {0, 0, 5}, "bytes"), 5, true},
      {"no run lost anything", make(Goal::AtMost, 0, JudgeOn::Worst, {0, 0, 0}, "bytes"), 0, false},
      {"worst of a floor is the lowest run", make(Goal::AtLeast, 20, JudgeOn::Worst, {25, 19, 30}), 19, true},
      {"CPU ceiling, median under it", make(Goal::AtMost, 0.25, JudgeOn::Median, {0.1, 0.2, 3.0}, "cores"), 0.2, false},
      {"CPU ceiling, median over it", make(Goal::AtMost, 0.25, JudgeOn::Median, {2.1, 1.76, 2.75}, "cores"), 2.1,
       true},
      {"reported figures never miss", make(Goal::Reported, 0, JudgeOn::Median, {4.6, 4.2, 4.8}), 4.6, false},
      {"a NaN sample is no pass", make(Goal::AtLeast, 0.99, JudgeOn::Median, {nan}), nan, true},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::isnan(c.judged)) {
      EXPECT_TRUE(std::isnan(c.figure.judged()));
    } else {
      EXPECT_DOUBLE_EQ(c.figure.judged(), c.judged);
    }
    EXPECT_EQ(c.figure.miss(), c.miss);
    const std::string line = figure_line(c.figure);
    EXPECT_EQ(line.find("MISS") != std::string::npos, c.miss) << line;
  }
}

TEST(BenchReportTest, UnmeasuredFigureShowsWhyAndNoNumber) {
  Figure f = make(Goal::AtLeast, 0.95, JudgeOn::Median, {});
  f.name = "host files";
  f.not_measured = "server core not built";
  EXPECT_FALSE(f.miss());
  EXPECT_NE(figure_line(f).find("not measured: server core not built"), std::string::npos) << figure_line(f);
  const std::string j = figure_json(f);
  EXPECT_NE(j.find("\"not_measured\": \"server core not built\""), std::string::npos) << j;
  EXPECT_EQ(j.find("samples"), std::string::npos) << j;
  EXPECT_EQ(j.find("\"median\":"), std::string::npos) << j;
}

TEST(BenchReportTest, LineShowsMinMedianMaxAndTarget) {
  const Figure f = make(Goal::AtLeast, 0.99, JudgeOn::Median, {0.9512, 0.7761, 0.66});
  const std::string line = figure_line(f);
  const size_t lo = line.find("0.6600"), mid = line.find("0.7761"), hi = line.find("0.9512");
  ASSERT_NE(lo, std::string::npos) << line;
  ASSERT_NE(mid, std::string::npos) << line;
  ASSERT_NE(hi, std::string::npos) << line;
  EXPECT_LT(lo, mid);
  EXPECT_LT(mid, hi);
  EXPECT_NE(line.find(">= 0.99"), std::string::npos) << line;
  const std::string counts = figure_line(make(Goal::AtMost, 0, JudgeOn::Worst, {0, 12, 3}, "bytes"));
  EXPECT_NE(counts.find(" 12 "), std::string::npos) << "counts print as integers: " << counts;
  EXPECT_EQ(counts.find("12."), std::string::npos) << counts;
}

TEST(BenchReportTest, JsonTextIsEscapedAndComplete) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "uart1<->uart2", "\"uart1<->uart2\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"new line and tab", "a\nb\tc", "\"a\\nb\\tc\""},
      {"other control characters", std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_string(c.in), c.out);
  }
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_number(0.25), "0.25");

  Figure f = make(Goal::AtMost, 0, JudgeOn::Worst, {0, 3}, "bytes");
  f.name = "lost";
  f.notes = {"run 2: 3 missing"};
  EXPECT_EQ(figure_json(f),
            "{\"name\": \"lost\", \"unit\": \"bytes\", \"target\": {\"op\": \"<=\", \"value\": 0, \"judged_on\": "
            "\"worst run\"}, \"samples\": [0, 3], \"min\": 0, \"median\": 1.5, \"max\": 3, \"miss\": true, "
            "\"notes\": [\"run 2: 3 missing\"]}");
}

TEST(BenchLineTest, CapacityFollowsTheModelsFrameTime) {
  // 10 bit times rounded to whole nanoseconds: 86806 ns at 115200.
  EXPECT_NEAR(line_bytes_per_s(115200), 1e9 / 86806, 1e-9);
  EXPECT_NEAR(line_bytes_per_s(921600), 1e9 / 10851, 1e-9);
  EXPECT_EQ(line_bytes_per_s(0), 0);
}

// The price of a bare wake-up is only meaningful if the thread really sleeps
// to each deadline: a loop that returned early, or spun, would put the
// host's share of the CPU figure at nothing or at everything.
TEST(BenchHostTest, WakeCostSleepsToEveryDeadline) {
  constexpr auto kPeriod = std::chrono::microseconds(200);
  constexpr uint64_t kCount = 100;
  const WakeCost w = measure_wakes(kPeriod, kCount);
  EXPECT_EQ(w.wakes, kCount);
  // Absolute deadlines: the last wake-up cannot come before the last deadline.
  EXPECT_GE(w.wall_s, static_cast<double>(kCount) * std::chrono::duration<double>(kPeriod).count());
  EXPECT_GT(w.cpu_s, 0);
  EXPECT_LT(w.cpu_s, w.wall_s / 2);
  EXPECT_DOUBLE_EQ(w.per_wake_s(), w.cpu_s / kCount);
}

// A full-duplex run on the instant clock, with faults on the wire from uart1
// to uart2: what the run reports as lost must be exactly what the wire
// dropped or spoiled, and the other direction must not be blamed.
struct FaultCase {
  const char* name;
  sim::WireFaults faults;
  uint64_t lost;
};

TEST(BenchLineTest, DuplexRunCountsWhatTheLineLost) {
  // Less than a receive ring holds: on the instant clock nothing holds the
  // sender back from a full ring, so a reader the host keeps from running
  // for the whole transfer would otherwise lose bytes at the ring and the
  // count would not be the wire's alone.
  constexpr size_t kBytes = 48 * 1024;
  const FaultCase cases[] = {
      {"clean line", {}, 0},
      {"every 1000th character dropped", {.drop_every = 1000}, kBytes / 1000},
      {"every 4096th character flipped", {.flip_every = 4096}, kBytes / 4096},
      // More missing than one part of padding makes up for.
      {"every 2nd character dropped", {.drop_every = 2}, kBytes / 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    DuplexSpec spec;
    spec.clock = sim::ClockMode::Instant;
    spec.speed_code = RS_232_SPEED_921600;
    spec.bytes = kBytes;
    spec.cap = std::chrono::milliseconds(120000);
    spec.on_board = [&c](sim::Board& b) { b.set_faults(2, true, c.faults); };
    const DuplexResult r = run_duplex(spec);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.baud, 921600u);
    // The wire goes on dropping in the padding that frees the last read.
    EXPECT_GE(r.wire_faults, c.lost);
    EXPECT_EQ(r.wire_faults == 0, c.lost == 0);
    EXPECT_EQ(r.lost, c.lost) << r.detail;
    EXPECT_EQ(r.moved, kBytes - c.lost);
    EXPECT_FALSE(r.capped);
    EXPECT_GT(r.wall_s, 0);
    EXPECT_EQ(r.detail.find("uart2->uart1"), std::string::npos) << r.detail;
    if (c.lost != 0) {
      EXPECT_NE(r.detail.find("uart1->uart2"), std::string::npos) << r.detail;
    }
  }
}

}  // namespace
}  // namespace drvuart::bench
