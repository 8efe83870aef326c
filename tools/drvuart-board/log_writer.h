// Writes the kernel log to a stream, one line per message with a timestamp
// ("[   12.345678] text"), from a thread of its own: the log sink runs in the
// printing context (maybe the interrupt context), which must never wait for
// a slow terminal or a full pipe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "board/board_services.h"
#include "io/unique_fd.h"

namespace drvuart::boardtool {

// "[%5u.%06u] " + text, and a newline unless the text ends in one.
std::string format_log_line(uint64_t time_ns, const std::string& text);

// The kernel log and an interactive prompt on one terminal. While the prompt
// is up, the log writer hands its lines over instead of writing them into
// the line being edited; the line editor, woken through fd(), prints them
// above the prompt and redraws it. While a command runs there is no prompt
// and the writer writes as usual.
class PromptLines {
 public:
  PromptLines();
  PromptLines(const PromptLines&) = delete;
  PromptLines& operator=(const PromptLines&) = delete;
  int fd() const { return wake_.get(); }  // readable while lines wait
  void prompt_up();
  // The prompt goes; what waits is returned for the caller to write.
  std::string prompt_down();
  // The log writer's side: true when the prompt is up and the line was
  // taken (the caller then must not write it).
  bool offer(const std::string& line);
  // The lines waiting now (and fd() quiet again).
  std::string take();

 private:
  sim::io::UniqueFd wake_;
  std::mutex mutex_;
  bool up_ = false;
  std::string waiting_;
};

class LogWriter {
 public:
  // How long the end waits for a FIFO's reader to take what is queued.
  static constexpr std::chrono::milliseconds kEndGrace{500};

  // Writes to `out_fd` (not closed here), e.g. stderr or an opened --log
  // file (a FIFO's stays non-blocking: a reader that takes nothing holds
  // only this thread, the queue meanwhile dropping what overflows, and the
  // end at most kEndGrace); `name` names it in the one message a failed
  // write gives on stderr. With `prompt`, lines that come while it is up go
  // through it.
  explicit LogWriter(int out_fd, std::string name = "stderr", size_t max_queued = 20000,
                     PromptLines* prompt = nullptr);
  ~LogWriter();  // uninstalls the sink, writes what is queued, ends the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Installs the sink on the kernel log.
  void start();

 private:
  void enqueue(const board::LogRecord& record);
  void run();
  void put(const std::string& text);

  int out_fd_;
  std::string name_;
  bool write_failed_ = false;  // (the writer thread's) said once on stderr
  std::chrono::steady_clock::time_point stop_at_;  // set with stopping_
  size_t max_queued_;
  PromptLines* prompt_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace drvuart::boardtool
