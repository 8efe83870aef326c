// Writes the kernel log to a stream, one line per message with a timestamp
// ("[   12.345678] text"), from a thread of its own: the log sink runs in the
// printing context (maybe the interrupt context), which must never wait for
// a slow terminal or a full pipe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "board/board_services.h"

namespace drvuart::boardtool {

// "[%5u.%06u] " + text, and a newline unless the text ends in one.
std::string format_log_line(uint64_t time_ns, const std::string& text);

class LogWriter {
 public:
  // Writes to `out` (not closed here), e.g. stderr or an opened --log file.
  explicit LogWriter(std::FILE* out, size_t max_queued = 20000);
  ~LogWriter();  // uninstalls the sink, writes what is queued, ends the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Installs the sink on the kernel log.
  void start();

 private:
  void enqueue(const board::LogRecord& record);
  void run();

  std::FILE* out_;
  size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace drvuart::boardtool
