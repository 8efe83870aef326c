// The kernel log (a bounded ring of messages, like dmesg), UTIL_Printf and
// Assert, which report into it.
//
// Echo: with the environment variable DRVUART_LOG_ECHO=1 every message is also
// written to stderr with its time stamp, independent of any sink the board
// sets. Handy when a test fails and its log should be seen as it was made.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "board_services.h"
#include "hostio/rate_limiter.h"
#include "x_dbg_drv.h"

namespace drvuart::board {
namespace {

// Counted in messages, not bytes: a long message takes one slot just as a short one does.
constexpr size_t kDefaultCapacity = 8192;
// Bounds the kept reports, not the count: after 5000 failures assert_count gives 5000 while
// asserts returns the latest 4096.
constexpr size_t kKeptAsserts = 4096;

struct LogState {
  std::mutex mu;
  std::deque<LogRecord> ring;
  size_t capacity = kDefaultCapacity;
  // Runs on through clear and through dropped messages, so an oldest record numbered 11 means that
  // ten went before it.
  uint64_t next_seq = 1;
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::function<void(const LogRecord&)> sink;
  bool echo = false;
  // The board's own notices (not the driver's messages): floods held back.
  std::mutex notice_mu;
  hostio::RateLimiter notices{"board"};

  // The environment is read once, when the log is first used; changing the variable later has no
  // effect, and a value other than exactly "1" leaves echo off.
  LogState() {
    const char* e = std::getenv("DRVUART_LOG_ECHO");
    echo = e != nullptr && std::strcmp(e, "1") == 0;
  }
};

LogState& log_state() {
  // Never destroyed: threads may still print while statics are torn down.
  static LogState* s = new LogState();
  return *s;
}

struct AssertState {
  std::mutex mu;
  size_t count = 0;
  AssertReport last;
  std::deque<AssertReport> kept;  // the most recent kKeptAsserts
};

AssertState& assert_state() {
  static AssertState* s = new AssertState();
  return *s;
}

}  // namespace

KernelLog& KernelLog::instance() {
  static KernelLog log;
  return log;
}

void KernelLog::print(std::string_view text) {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  // Number and time are taken under the lock, so ring order, number order and time order agree.
  LogRecord rec{s.next_seq++,
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - s.origin)
                                          .count()),
                std::string(text)};
  if (s.echo) {
    // Seconds, then microseconds: 1234567890 ns prints as 1.234567. The precision bounds the text
    // because a string_view need not end in a zero byte.
    std::fprintf(stderr, "[%5llu.%06llu] %.*s", static_cast<unsigned long long>(rec.time_ns / 1000000000ull),
                 static_cast<unsigned long long>(rec.time_ns / 1000ull % 1000000ull),
                 static_cast<int>(text.size()), text.data());
  }
  // Under the log's lock, so the sink sees messages in their order.
  if (s.sink) {
    // The sink must not call print, records or another function that takes this lock: the mutex is
    // not recursive, so the thread would block on itself.
    s.sink(rec);
  }
  s.ring.push_back(std::move(rec));
  while (s.ring.size() > s.capacity) {
    s.ring.pop_front();
  }
}

void KernelLog::notice(std::string_view kind, std::string_view text) {
  // One trailing newline goes, because each line the limiter hands back gets its own below.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  LogState& s = log_state();
  std::vector<std::string> lines;
  {
    // The lock covers just the limiter. Printing happens after it is dropped, so notice_mu is not
    // held while the sink runs.
    std::lock_guard lk(s.notice_mu);
    lines = s.notices.admit(kind, text);
  }
  for (std::string& line : lines) print(line + "\n");
}

void KernelLog::flush_notices() {
  LogState& s = log_state();
  std::vector<std::string> lines;
  {
    std::lock_guard lk(s.notice_mu);
    lines = s.notices.finish();
  }
  for (std::string& line : lines) print(line + "\n");
}

std::vector<LogRecord> KernelLog::records() const {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  return {s.ring.begin(), s.ring.end()};
}

std::string KernelLog::text() const {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  std::string out;
  for (const auto& r : s.ring) {
    out += r.text;
  }
  return out;
}

// Counts matching messages, not occurrences: "ab ab" adds one for the needle "ab". An empty needle
// matches every message in the ring.
size_t KernelLog::count(std::string_view needle) const {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  size_t n = 0;
  for (const auto& r : s.ring) {
    if (r.text.find(needle) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

bool KernelLog::contains(std::string_view needle) const { return count(needle) != 0; }

void KernelLog::clear() {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  // Numbering, capacity and sink stay as they are.
  s.ring.clear();
}

void KernelLog::set_sink(std::function<void(const LogRecord&)> sink) {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  s.sink = std::move(sink);
}

void KernelLog::set_capacity(size_t messages) {
  LogState& s = log_state();
  std::lock_guard lk(s.mu);
  // Zero is raised to 1, so the newest message is still kept.
  s.capacity = messages != 0 ? messages : 1;
  while (s.ring.size() > s.capacity) {
    s.ring.pop_front();
  }
}

size_t assert_count() {
  AssertState& a = assert_state();
  std::lock_guard lk(a.mu);
  return a.count;
}

AssertReport last_assert() {
  AssertState& a = assert_state();
  std::lock_guard lk(a.mu);
  return a.last;
}

std::vector<AssertReport> asserts() {
  AssertState& a = assert_state();
  std::lock_guard lk(a.mu);
  return {a.kept.begin(), a.kept.end()};
}

void reset_asserts() {
  AssertState& a = assert_state();
  std::lock_guard lk(a.mu);
  a.count = 0;
  a.last = AssertReport{};
  a.kept.clear();
}

}  // namespace drvuart::board

extern "C" {

VOID Assert(const CHAR* szExpress, const CHAR* szFile, INT32 i4Line) {
  using namespace drvuart::board;
  AssertReport rep{szExpress != nullptr ? szExpress : "(null)", szFile != nullptr ? szFile : "(null)",
                   static_cast<int>(i4Line)};
  {
    AssertState& a = assert_state();
    std::lock_guard lk(a.mu);
    ++a.count;
    a.last = rep;
    a.kept.push_back(rep);
    if (a.kept.size() > kKeptAsserts) {
      a.kept.pop_front();
    }
  }
  // Printed after the lock is dropped, since the sink may run here and ask for assert_count, which
  // takes the same lock.
  UTIL_Printf("Assert fail: %s, file %s, line %d\n", rep.expr.c_str(), rep.file.c_str(), rep.line);
}

INT32 UTIL_Printf(const CHAR* format, ...) {
  if (format == nullptr) {
    return 0;
  }
  char small[256];
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return n;
  }
  // n leaves out the terminating zero: 255 characters still fit in the buffer, 256 take the second
  // pass.
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    drvuart::board::KernelLog::instance().print(std::string_view(small, static_cast<size_t>(n)));
    return n;
  }
  std::string big(static_cast<size_t>(n), '\0');
  // A std::string has room for a zero after its n characters, so size() + 1 lets the last
  // character through.
  std::vsnprintf(big.data(), big.size() + 1, format, again);
  va_end(again);
  drvuart::board::KernelLog::instance().print(big);
  return n;
}

}  // extern "C"
