/*
 * Turns kernel log records into stamped lines and writes them out on a thread of its own, so that
 * a slow output does not hold up whoever logs. A record goes from the sink through enqueue() into
 * a bounded queue; run() takes the queue in batches and hands each line to the prompt if one is
 * up, otherwise to put(). PromptLines holds lines back while a prompt waits, and its eventfd wakes
 * the editor to fetch them with take().
 */
#include "log_writer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <utility>

#include "hostio/user_path.h"

namespace drvuart::boardtool {

std::string format_log_line(uint64_t time_ns, const std::string& text) {
  char stamp[40];
  // 1234567890 ns gives "[    1.234567] ": whole seconds padded to five places, then microseconds,
  // the rest cut off and not rounded.
  std::snprintf(stamp, sizeof stamp, "[%5" PRIu64 ".%06" PRIu64 "] ", time_ns / 1000000000u,
                (time_ns / 1000u) % 1000000u);
  std::string line = stamp + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

PromptLines::PromptLines() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void PromptLines::prompt_up() {
  std::lock_guard lock(mutex_);
  up_ = true;
}

std::string PromptLines::prompt_down() {
  std::lock_guard lock(mutex_);
  up_ = false;
  // Resets the eventfd, so that the next prompt is not woken for lines handed back here; being
  // non-blocking, it returns at once when nothing was offered.
  uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  return std::exchange(waiting_, {});
}

bool PromptLines::offer(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Checked under the lock prompt_down() takes: a line is either in what that call returns or
  // refused here and written by the caller.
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

LogWriter::LogWriter(int out_fd, std::string name, size_t max_queued, PromptLines* prompt)
    : out_fd_(out_fd), name_(std::move(name)), max_queued_(max_queued), prompt_(prompt) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  // The sink captures this object, so it is removed before anything else is torn down.
  if (started_) board::KernelLog::instance().set_sink(nullptr);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stop_at_ = std::chrono::steady_clock::now();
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
    // When full, the new line is lost and the older ones stay; run() reports the count after its
    // next batch.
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
    // put() locks mutex_ again in its callback, so it must be released before writing.
    lock.unlock();
    // One write per line: a line fits a pipe's atomic write, so a FIFO whose reader is slow
    // fills up to the last line that fits instead of stalling on a batch larger than the room
    // left, and its reader never sees half a line while the board runs.
    for (const auto& line : batch) {
      if (prompt_ == nullptr || !prompt_->offer(line)) put(line);
    }
    if (dropped != 0) {
      char note[120];
      std::snprintf(note, sizeof note, "(%" PRIu64 " kernel log lines dropped: the log output was too slow)\n", dropped);
      put(note);
    }
    lock.lock();
    // Uses the value read before the batch was written: a stop that came during the writing gets
    // one more pass.
    if (stopping && queue_.empty()) return;
  }
}

void LogWriter::put(const std::string& text) {
  if (text.empty()) return;
  // Waits for a slow FIFO reader while the board runs; once it stops, only
  // for the grace.
  const int err = hostio::write_all(out_fd_, text.data(), text.size(), [this] {
    std::lock_guard lock(mutex_);
    return stopping_ && std::chrono::steady_clock::now() - stop_at_ > kEndGrace;
  });
  if (err == 0 || write_failed_) return;
  write_failed_ = true;
  const std::string note = "drvuart-board: kernel log to " + name_ + ": " +
                           (err == ECANCELED ? std::string("its reader took nothing at the end") : std::strerror(err)) +
                           ": lines lost\n";
  if (out_fd_ != STDERR_FILENO) (void)!::write(STDERR_FILENO, note.data(), note.size());
}

}  // namespace drvuart::boardtool
