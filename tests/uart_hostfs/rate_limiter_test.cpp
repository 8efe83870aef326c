// The limiter that holds back floods of messages in the host tools and the board's notices,
// on a clock the test steps.
#include "hostio/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board_services.h"

namespace {

using drvuart::hostio::RateLimiter;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

class FakeClock {
 public:
  RateLimiter::Clock::time_point now() const { return t_; }
  void step(RateLimiter::Clock::duration d) { t_ += d; }

 private:
  RateLimiter::Clock::time_point t_{std::chrono::hours(1)};
};

RateLimiter limiter(FakeClock& clock, unsigned burst = 3) {
  return RateLimiter("tool", {burst, 5s, 4}, [&clock] { return clock.now(); });
}

// A burst of different messages goes through, the rest of the interval's are counted, and the
// count is told before the kind's first message of the next interval.
TEST(RateLimiter, ABurstPerIntervalThenOneLineWithTheCount) {
  FakeClock clock;
  RateLimiter r = limiter(clock);
  EXPECT_EQ(r.admit("open refused", "a"), Lines{"a"});
  EXPECT_EQ(r.admit("open refused", "b"), Lines{"b"});
  EXPECT_EQ(r.admit("open refused", "c"), Lines{"c"});
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(r.admit("open refused", "x" + std::to_string(i)), Lines{});
  clock.step(4999ms);
  EXPECT_EQ(r.admit("open refused", "late"), Lines{});
  EXPECT_EQ(r.due(), Lines{}) << "the interval is not over yet";
  clock.step(1ms);
  EXPECT_EQ(r.admit("open refused", "next"),
            (Lines{"tool: 1001 similar messages suppressed (open refused)", "next"}));
  EXPECT_EQ(r.suppressed(), 1001u);
  EXPECT_EQ(r.finish(), Lines{}) << "the count was told";
}

// Kinds are limited apart: one kind's flood does not silence another's first message. A repeat
// of the last message let through is held back at once, and a flood that ends is counted by
// due() or, at the end, by finish(), once.
TEST(RateLimiter, KindsApartRepeatsAtOnceAndTheCountAtTheFloodsEndOrAtExit) {
  FakeClock clock;
  RateLimiter r = limiter(clock);
  EXPECT_EQ(r.admit("read", "same"), Lines{"same"});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(r.admit("read", "same"), Lines{});
  EXPECT_EQ(r.admit("read", "other"), Lines{"other"}) << "a repeat takes no place of the burst";
  EXPECT_EQ(r.admit("write", "w"), Lines{"w"});
  clock.step(6s);
  EXPECT_EQ(r.due(), Lines{"tool: 50 similar messages suppressed (read)"});
  EXPECT_EQ(r.due(), Lines{});
  EXPECT_EQ(r.admit("read", "same"), Lines{"same"}) << "a new interval lets it through again";
  EXPECT_EQ(r.admit("read", "same"), Lines{});
  EXPECT_EQ(r.finish(), Lines{"tool: 1 similar message suppressed (read)"});
  EXPECT_EQ(r.finish(), Lines{});

  // More kinds than it keeps share one, so a flood of made-up kinds stays bounded too.
  RateLimiter many = limiter(clock, 1);
  size_t said = 0;
  for (int i = 0; i < 100; ++i) said += many.admit("kind" + std::to_string(i), "m" + std::to_string(i)).size();
  EXPECT_EQ(said, 5u);  // four kinds of their own, one shared
  EXPECT_EQ(many.finish(), Lines{"tool: 95 similar messages suppressed"});
}

// The board's notices go through one limiter; the driver's messages (print) never do.
TEST(BoardNotices, AFloodOfNoticesIsHeldBackAndCountedButDriverMessagesAreNot) {
  auto& log = drvuart::board::KernelLog::instance();
  log.clear();
  for (int i = 0; i < 5000; ++i) log.notice("uart1", "uart1: 3 bytes dropped (no client)\n");
  for (int i = 0; i < 5000; ++i) log.print("drv: message " + std::to_string(i) + "\n");
  log.flush_notices();
  EXPECT_EQ(log.count("uart1: 3 bytes dropped"), 1u);
  EXPECT_EQ(log.count("board: 4999 similar messages suppressed (uart1)\n"), 1u) << log.text().substr(0, 400);
  EXPECT_EQ(log.count("drv: message"), 5000u);
}

}  // namespace
