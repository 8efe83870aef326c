// Holds back a flood of messages, as the kernel's printk rate limit and journald do: of each
// kind of message a burst is let through per interval and the rest are counted; a message that
// repeats the last one let through of its kind is counted at once (one line says it, the count
// says how often). Once a kind's interval is over the count is told in one line,
// "PREFIX: 12345 similar messages suppressed (KIND)", before that kind's next message, at the
// next call that finds it due, or at the end.
//
// A peer that sends garbage at full rate then costs a few lines per interval, not one per
// event. Not synchronised: its owner serialises the calls. The clock is injectable, so a test
// steps it exactly. Header-only: the board's platform library and the host tools include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drvuart::hostio {

struct RateLimits {
  unsigned burst = 10;  // messages of one kind let through per interval
  std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
  size_t max_kinds = 256;  // more kinds than this share one
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Limits = RateLimits;

  explicit RateLimiter(std::string prefix, Limits limits = {}, Now now = &Clock::now)
      : prefix_(std::move(prefix)), limits_(limits), now_(std::move(now)) {}

  // The lines to write now for a message `text` of `kind`: the counts of messages held back
  // whose interval is over, then `text` when it is let through.
  std::vector<std::string> admit(std::string_view kind, std::string_view text) {
    const Clock::time_point now = now_();
    std::vector<std::string> out = due_at(now);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      if (kinds_.size() >= limits_.max_kinds) kind = {};
      it = kinds_.try_emplace(std::string(kind)).first;
    }
    Kind& k = it->second;
    if (k.passed == 0 || now - k.window_start >= limits_.interval) {
      if (k.held > 0) out.push_back(summary(it->first, k));
      k.window_start = now;
      k.passed = 0;
      k.last.clear();
    }
    if (k.passed > 0 && text == k.last) {
      hold(k);
    } else if (k.passed < limits_.burst) {
      ++k.passed;
      k.last.assign(text);
      out.emplace_back(text);
    } else {
      hold(k);
    }
    return out;
  }

  // The counts of the kinds whose interval is over (a flood that has ended).
  std::vector<std::string> due() { return due_at(now_()); }

  // The counts of every kind still holding messages back (at exit).
  std::vector<std::string> finish() {
    std::vector<std::string> out;
    for (auto& [name, k] : kinds_) {
      if (k.held > 0) out.push_back(summary(name, k));
    }
    return out;
  }

  uint64_t suppressed() const { return suppressed_; }  // held back so far, all kinds

 private:
  struct Kind {
    Clock::time_point window_start{};
    unsigned passed = 0;  // let through in this window
    uint64_t held = 0;    // held back since the last count was told
    std::string last;     // the last let through in this window
  };

  void hold(Kind& k) {
    ++k.held;
    ++suppressed_;
  }

  std::vector<std::string> due_at(Clock::time_point now) {
    std::vector<std::string> out;
    for (auto& [name, k] : kinds_) {
      if (k.held > 0 && now - k.window_start >= limits_.interval) out.push_back(summary(name, k));
    }
    return out;
  }

  std::string summary(const std::string& name, Kind& k) {
    std::string line = prefix_ + ": " + std::to_string(k.held) +
                       (k.held == 1 ? " similar message suppressed" : " similar messages suppressed");
    if (!name.empty()) line += " (" + name + ")";
    k.held = 0;
    return line;
  }

  std::string prefix_;
  Limits limits_;
  Now now_;
  std::map<std::string, Kind, std::less<>> kinds_;
  uint64_t suppressed_ = 0;
};

}  // namespace drvuart::hostio
