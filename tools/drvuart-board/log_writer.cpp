/*
 * Moves kernel log lines from the printing context to a stream through a bounded queue and one
 * writer thread. The sink formats and queues a line; the thread takes the whole queue as a batch
 * and offers each line to the prompt, if there is one, before writing it itself. Each class guards
 * its state with its own mutex, and the writer calls into the prompt with its own mutex released.
 */
#include "log_writer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cinttypes>
#include <utility>

namespace drvuart::boardtool {

std::string format_log_line(uint64_t time_ns, const std::string& text) {
  char stamp[40];
  // Integer division truncates: 12345678901 ns gives 12 and 345678, and the last 901 ns are lost.
  std::snprintf(stamp, sizeof stamp, "[%5" PRIu64 ".%06" PRIu64 "] ", time_ns / 1000000000u,
                (time_ns / 1000u) % 1000000u);
  std::string line = stamp + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

// Non-blocking, so draining an eventfd that no line has signalled returns at once instead of
// hanging with mutex_ held. One read resets the count, however many lines were offered.
PromptLines::PromptLines() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void PromptLines::prompt_up() {
  std::lock_guard lock(mutex_);
  up_ = true;
}

std::string PromptLines::prompt_down() {
  std::lock_guard lock(mutex_);
  up_ = false;
  uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  return std::exchange(waiting_, {});
}

bool PromptLines::offer(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Tested under the same lock as the append, so no line can slip in after prompt_down() has
  // emptied waiting_.
  if (!up_) return false;
  waiting_ += line;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return true;
}

std::string PromptLines::take() {
  std::lock_guard lock(mutex_);
  uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  return std::exchange(waiting_, {});
}

LogWriter::LogWriter(std::FILE* out, size_t max_queued, PromptLines* prompt)
    : out_(out), max_queued_(max_queued), prompt_(prompt) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  if (started_) board::KernelLog::instance().set_sink(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void LogWriter::start() {
  started_ = true;
  board::KernelLog::instance().set_sink([this](const board::LogRecord& record) { enqueue(record); });
}

void LogWriter::enqueue(const board::LogRecord& record) {
  std::string line = format_log_line(record.time_ns, record.text);
  {
    std::lock_guard lock(mutex_);
    // A full queue loses the newest line, never a queued one, so the printing context does not
    // wait for room.
    if (queue_.size() >= max_queued_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(line));
  }
  cv_.notify_one();
}

void LogWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ != 0; });
    std::deque<std::string> batch;
    batch.swap(queue_);
    uint64_t dropped = dropped_;
    dropped_ = 0;
    bool stopping = stopping_;
    lock.unlock();
    for (const auto& line : batch) {
      if (prompt_ == nullptr || !prompt_->offer(line)) std::fputs(line.c_str(), out_);
    }
    if (dropped != 0) std::fprintf(out_, "(%" PRIu64 " kernel log lines dropped: the log output was too slow)\n", dropped);
    std::fflush(out_);
    lock.lock();
    // Uses the value of stopping_ copied before the unlocked writes; lines queued during them get
    // another pass first.
    if (stopping && queue_.empty()) return;
  }
}

}  // namespace drvuart::boardtool
