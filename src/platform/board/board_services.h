// Board services behind the platform headers: the kernel log (UTIL_Printf),
// assertion reports (Assert), the callback agent (vCBAgent_Cb_Nfy), pin
// routing (bsp_pinset). These are process-wide, as the C interfaces force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drvuart::board {

// ---- kernel log: a bounded ring of messages, like dmesg ----
// Thread-safe and callable from the interrupt context. With the environment
// variable DRVUART_LOG_ECHO=1 every message is also written to stderr with its
// time stamp (besides any sink), so a failing test's log can be watched live.
struct LogRecord {
  uint64_t seq;      // 1, 2, 3 ... in order of printing
  uint64_t time_ns;  // monotonic time since the log was first used
  std::string text;  // verbatim, including any "<6>"/"<3>" prefix and newlines
};

class KernelLog {
 public:
  static KernelLog& instance();
  void print(std::string_view text);            // one message (one UTIL_Printf call)
  // One of the board's own notices (a far end's drops, a client's echo, a
  // replay's fault), which a peer can set off as often as it likes: of each
  // kind a burst goes through per interval, repeats and the rest are held
  // back and counted in one "board: N similar messages suppressed (KIND)"
  // line. The driver's messages go through print() untouched.
  void notice(std::string_view kind, std::string_view text);
  // The counts still held back (at the end).
  void flush_notices();
  std::vector<LogRecord> records() const;       // oldest first
  std::string text() const;                     // all kept messages concatenated
  size_t count(std::string_view needle) const;  // messages containing needle
  bool contains(std::string_view needle) const;
  void clear();
  // Every new message is also passed to the sink (nullptr: none). The sink
  // runs in the printing context, which may be the interrupt context: keep it
  // short and non-blocking. It is called under the log's lock (so it sees
  // messages in order) and must not call back into the log.
  void set_sink(std::function<void(const LogRecord&)> sink);
  void set_capacity(size_t messages);  // default 8192; the oldest go first
};

// ---- assertion reports ----
struct AssertReport {
  std::string expr;
  std::string file;
  int line = 0;
};
size_t assert_count();
AssertReport last_assert();
std::vector<AssertReport> asserts();  // since the last reset (the most recent 4096)
void reset_asserts();

// ---- callback agent: a queue and a thread that calls clients ----
// Largest notification record the agent copies; a larger one is reported in
// the kernel log and dropped.
inline constexpr uint32_t kMaxNotificationBytes = 32;

// One live instance (the board owns it; a second construction throws
// std::logic_error). Its thread, "cb_agent", calls each queued notification's
// function in the order vCBAgent_Cb_Nfy queued them.
class CallbackAgent {
 public:
  explicit CallbackAgent(size_t queue_capacity = 256);
  ~CallbackAgent();  // delivers nothing more; joins the thread
  CallbackAgent(const CallbackAgent&) = delete;
  CallbackAgent& operator=(const CallbackAgent&) = delete;
  static CallbackAgent* current();
  size_t delivered() const;
  size_t dropped() const;  // queue was full, record too big, or no function
  size_t queued() const;   // waiting for delivery now
  // True once everything queued so far has been delivered (deadline in ms).
  bool wait_idle(int deadline_ms);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Notifications dropped because no agent was live (process-wide).
size_t notifications_dropped_without_agent();

// ---- pin routing ----
struct PinsetCall {
  uint32_t selector;
  uint32_t function;
};
std::vector<PinsetCall> pinset_calls();   // every call, in order
int64_t pin_function(uint32_t selector);  // last function routed, -1 if none
void reset_pinset();

}  // namespace drvuart::board
