/*
 * Appends the bytes a port sends to a file through a bounded buffer, so the sending side does not
 * wait on the file. from_port() fills the buffer under the mutex, and the thread started by
 * attach() swaps it out and writes it with the mutex released. Bytes that find no room or fail to
 * be written are counted, and a run of such drops is logged as one notice. detach() stops the
 * thread, writes what is left and closes the descriptor for good.
 */
#include "io/file_far_end.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/board_services.h"
#include "hostio/user_path.h"

namespace drvuart::sim::io {

std::unique_ptr<FileFarEnd> FileFarEnd::open(const std::string& path, std::string* error) {
  std::string why;
  hostio::UserFile file = hostio::open_user_path(path, O_WRONLY | O_APPEND | O_CREAT, {hostio::kStreamKinds}, &why);
  if (!file) {
    if (error) *error = "file " + why;
    return nullptr;
  }
  return std::unique_ptr<FileFarEnd>(new FileFarEnd(UniqueFd(file.release()), path));
}

FileFarEnd::FileFarEnd(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

FileFarEnd::~FileFarEnd() { detach(); }

void FileFarEnd::attach(Line&) {
  // A second attach must not replace a running thread, and after detach() the descriptor is gone.
  if (closed_ || thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&FileFarEnd::run, this);
}

void FileFarEnd::from_port(const uint8_t* data, size_t n) {
  if (n == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The buffer never grows past kBufferLimit, so this cannot wrap. With room for 10, a call with
    // 16 bytes keeps the first 10 and counts 6 as dropped.
    size_t room = kBufferLimit - buffer_.size();
    size_t take = n < room ? n : room;
    stats_.dropped += n - take;
    episode_dropped_ += n - take;
    if (buffer_.empty() && take > 0) {
      oldest_ = std::chrono::steady_clock::now();
      wake = true;  // the writer now has a deadline to keep
    }
    buffer_.insert(buffer_.end(), data, data + take);
    if (buffer_.size() >= kFlushBytes) wake = true;
  }
  if (wake) cv_.notify_one();
}

void FileFarEnd::run() {
  pthread_setname_np(pthread_self(), "file-io");
  std::vector<uint8_t> chunk;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sleep without a time-out while there is nothing to write.
    cv_.wait(lock, [&] { return stop_ || !buffer_.empty(); });
    if (!stop_) {
      // The deadline runs from the oldest buffered byte, so a steady trickle cannot postpone the
      // write.
      cv_.wait_until(lock, oldest_ + kFlushInterval,
                     [&] { return stop_ || buffer_.size() >= kFlushBytes; });
    }
    chunk.swap(buffer_);
    in_write_ = chunk.size();
    // Taken under the same lock as the swap: bytes arriving during the final write leave the
    // buffer non-empty and cause another round.
    bool last = stop_;
    lock.unlock();
    write_out(chunk);
    chunk.clear();
    lock.lock();
    if (last && buffer_.empty()) return;
  }
}

// Polls in short slices because the condition variable cannot interrupt poll(); each slice
// rechecks whether the grace after stop has run out.
bool FileFarEnd::wait_writable() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_ && std::chrono::steady_clock::now() - stop_at_ > kEndGrace) return false;
    }
    pollfd p{fd_.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(hostio::kStopSlice.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void FileFarEnd::write_out(std::vector<uint8_t>& chunk) {
  size_t off = 0;
  while (off < chunk.size()) {
    ssize_t n = hostio::write_what_fits(fd_.get(), chunk.data() + off, chunk.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A FIFO whose reader is slow: wait for it while the wire lives (the
    // buffer meanwhile takes the port's bytes), at the end for the grace.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_writable()) continue;
      // The wait may have changed errno, and the drop below records it.
      errno = EAGAIN;
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      std::lock_guard lock(mutex_);
      stats_.dropped += chunk.size() - off;
      episode_dropped_ += chunk.size() - off;
      stats_.last_errno = err;
      episode_errno_ = err;
      // The rest of the chunk is now counted as dropped, so it must leave the queued count too.
      in_write_ = 0;
      return;
    }
    off += static_cast<size_t>(n);
    std::lock_guard lock(mutex_);
    stats_.written += static_cast<uint64_t>(n);
    in_write_ -= static_cast<size_t>(n);
  }
  // The file takes data again: the run of drops before it is over.
  end_episode();
}

// Takes the mutex itself, so callers must not hold it; the notice is sent after it is released.
void FileFarEnd::end_episode() {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (episode_dropped_ == 0) return;
    line = "file " + path_ + ": " + std::to_string(episode_dropped_) + " bytes dropped (" +
           (episode_errno_ != 0 ? std::string("write failed: ") + std::strerror(episode_errno_)
                                : std::string("the file did not keep up")) +
           ")\n";
    episode_dropped_ = 0;
    episode_errno_ = 0;
  }
  board::KernelLog::instance().notice("file " + path_, line);
}

void FileFarEnd::detach() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      stop_at_ = std::chrono::steady_clock::now();
    }
    cv_.notify_one();
    thread_.join();
  }
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mutex_);
    // After a joined thread stop_ is already set, so the last write shares that thread's grace
    // period instead of starting a new one.
    if (!stop_) stop_at_ = std::chrono::steady_clock::now();
    stop_ = true;
  }
  // Bytes that came without a writer thread (never attached) still belong
  // in the capture.
  std::vector<uint8_t> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(buffer_);
    in_write_ = rest.size();
  }
  write_out(rest);
  fd_.reset();
  end_episode();  // also a run that no write ended
}

std::string FileFarEnd::describe() const { return "file " + path_; }

FileStats FileFarEnd::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

FarEndCounts FileFarEnd::counts() const {
  std::lock_guard lock(mutex_);
  FarEndCounts c;
  c.buffered = true;
  c.delivered = stats_.written;
  c.dropped_failed = stats_.dropped;
  // A chunk being written has left buffer_ but is still queued: after 60 of 100 bytes, in_write_
  // holds 40.
  c.queued = buffer_.size() + in_write_;
  return c;
}

}  // namespace drvuart::sim::io
