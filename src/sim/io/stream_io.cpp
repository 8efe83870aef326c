#include "io/stream_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include "board/board_services.h"

namespace drvuart::sim::io {

namespace {
// How long one Line::to_port() call may block while the line is full: the
// bound on how late the thread notices stop() or output to write meanwhile.
constexpr std::chrono::milliseconds kDeliverSlice{20};
// A run of drops for a slow reader is one episode until the reader has
// caught up and a second passed without a drop: output in bursts does not
// log a line per burst.
constexpr std::chrono::milliseconds kEpisodeGap{1000};
}  // namespace

StreamIo::StreamIo(size_t queue_limit) : queue_(queue_limit) {}

StreamIo::~StreamIo() { stop(); }

void StreamIo::start(Line& line, int stream_fd, int listen_fd, const char* name) {
  if (running()) return;
  line_ = &line;
  port_ = line.port();
  fixed_fd_ = stream_fd;
  listen_fd_ = listen_fd;
  is_socket_ = listen_fd >= 0;
  name_ = name;
  stop_.store(false);
  thread_ = std::thread(&StreamIo::run, this);
}

void StreamIo::stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  wake_.signal();
  thread_.join();
  stream_fd_ = -1;
  std::string line;
  {
    std::lock_guard lock(mutex_);
    client_fd_.reset();
    stats_.connected = false;
    line = end_episode_locked(false);
  }
  log(line);
}

void StreamIo::log(const std::string& line) {
  // The line names its port first ("uart1: ..."): the kind a flood is held back by.
  if (!line.empty()) board::KernelLog::instance().notice(line.substr(0, line.find(':')), line);
}

std::string StreamIo::end_episode_locked(bool client_came) {
  if (episode_ == Episode::None) return {};
  std::string line = "uart" + std::to_string(port_) + ": " + std::to_string(episode_dropped_) + " bytes dropped ";
  if (episode_ == Episode::NoClient) {
    line += client_came ? "while no client was connected; the client that came missed them\n"
                        : "while no client was connected\n";
  } else {
    line += is_socket_ ? "for a client that did not keep up\n"
                       : "while the PTY was not read (no client, or one that did not keep up)\n";
  }
  episode_ = Episode::None;
  episode_dropped_ = 0;
  return line;
}

bool StreamIo::reader_gone_locked(std::chrono::steady_clock::time_point now) const {
  return !stats_.connected || now - last_progress_ >= kReaderGoneAfter;
}

size_t StreamIo::room() const {
  std::lock_guard lock(mutex_);
  const size_t free = queue_.capacity() - queue_.size();
  if (free > 0) return free;
  if (reader_gone_locked(std::chrono::steady_clock::now())) return SIZE_MAX;
  room_wanted_ = true;
  return 0;
}

void StreamIo::room_came() {
  {
    std::lock_guard lock(mutex_);
    if (!room_wanted_) return;
    room_wanted_ = false;
  }
  if (line_ != nullptr) line_->room_freed();
}

void StreamIo::push(const uint8_t* data, size_t n) {
  if (n == 0) return;
  bool wake;
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && stats_.in_flight == 0) last_progress_ = std::chrono::steady_clock::now();
    const size_t dropped = queue_.push(data, n);
    if (dropped > 0) {
      // A PTY master is always there: its drops are all for a reader that did
      // not read, whether it is absent or slow.
      const Episode kind = !is_socket_ || stats_.connected ? Episode::Slow : Episode::NoClient;
      const auto now = std::chrono::steady_clock::now();
      if (episode_ != kind || (caught_up_ && now - last_drop_ >= kEpisodeGap)) line = end_episode_locked(false);
      episode_ = kind;
      last_drop_ = now;
      caught_up_ = false;
      episode_dropped_ += dropped;
      stats_.dropped += dropped;
      (kind == Episode::Slow ? stats_.dropped_slow : stats_.dropped_no_client) += dropped;
    }
    stats_.queued = queue_.size();
    // Only a thread that ran out of output is woken, once: one that is busy
    // writing, waits for room or has no client finds the bytes by itself.
    wake = std::exchange(waiting_, false);
  }
  log(line);
  if (wake) wake_.signal();
}

StreamStats StreamIo::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

FarEndCounts StreamIo::counts() const {
  std::lock_guard lock(mutex_);
  FarEndCounts c;
  c.buffered = true;
  c.delivered = stats_.to_client;
  c.dropped_no_client = stats_.dropped_no_client;
  c.dropped_slow = stats_.dropped_slow;
  c.missed = stats_.missed;
  c.queued = stats_.queued + stats_.in_flight + stats_.taken_back;
  // What the client's side has not acknowledged is still in our socket's
  // send queue: not yet known to have reached it.
  int unacked = 0;
  if (is_socket_ && client_fd_ && ::ioctl(client_fd_.get(), SIOCOUTQ, &unacked) == 0 && unacked > 0) {
    c.unread = std::min<uint64_t>(static_cast<uint64_t>(unacked), c.delivered);
  }
  return c;
}

void StreamIo::take_back(uint64_t n) {
  std::lock_guard lock(mutex_);
  n = std::min(n, stats_.to_client);
  stats_.to_client -= n;
  stats_.taken_back += n;
}

bool StreamIo::refill(uint8_t* out, size_t& len, size_t& off) {
  std::string line;
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    len = queue_.pop(out, kChunk);
    off = 0;
    room = len > 0 && room_wanted_;
    waiting_ = len == 0;
    stats_.queued = queue_.size();
    stats_.in_flight = len;
    // A reader that caught up and kept up for a while ends its run of drops.
    if (len == 0 && episode_ == Episode::Slow) {
      caught_up_ = true;
      if (std::chrono::steady_clock::now() - last_drop_ >= kEpisodeGap) line = end_episode_locked(false);
    }
  }
  log(line);
  if (room) room_came();
  return len > 0;
}

void StreamIo::accept_client() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // the peer gave up already, or EINTR: nothing to do
  std::lock_guard lock(mutex_);
  if (stream_fd_ >= 0) {
    // One client at a time: a second one learns it at once (EOF) instead of
    // waiting in the backlog for a turn that may never come.
    ++stats_.rejected;
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  client_fd_.reset(fd);
  stream_fd_ = fd;
  ++stats_.clients;
  stats_.connected = true;
  stats_.stalled = false;
  // What was dropped since the last client left is what this one missed.
  stats_.missed = episode_ == Episode::NoClient ? episode_dropped_ : 0;
  log(end_episode_locked(true));
}

void StreamIo::drop_client() {
  // A PTY master that fails (it cannot while the slave is held open) is not
  // used again; output keeps going to the bounded queue.
  stream_fd_ = -1;
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (is_socket_) client_fd_.reset();
    waiting_ = false;
    stats_.connected = false;
    stats_.stalled = false;
    line = end_episode_locked(false);
  }
  log(line);
  room_came();
}

void StreamIo::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  {
    std::lock_guard lock(mutex_);
    stream_fd_ = fixed_fd_;
    stats_.connected = stream_fd_ >= 0;
  }
  uint8_t in[kChunk];
  size_t in_len = 0, in_off = 0;  // read from the stream, not yet taken by the line
  uint8_t out[kChunk];
  size_t out_len = 0, out_off = 0;  // taken from the queue, not yet written
  bool stalled = false;

  while (!stop_.load()) {
    if (in_off < in_len) {
      size_t took = line_->to_port(in + in_off, in_len - in_off, kDeliverSlice);
      in_off += took;
      if (took > 0) {
        std::lock_guard lock(mutex_);
        stats_.from_client += took;
      }
      if (in_off == in_len) in_off = in_len = 0;
    }

    // Write greedily until the stream refuses (EAGAIN) or nothing is left,
    // so a stall is seen as such and POLLOUT is asked for only then.
    bool gone = false;
    if (stream_fd_ >= 0 && !stalled) {
      while (out_off < out_len || refill(out, out_len, out_off)) {
        ssize_t n = is_socket_ ? ::send(stream_fd_, out + out_off, out_len - out_off, MSG_NOSIGNAL)
                               : ::write(stream_fd_, out + out_off, out_len - out_off);
        if (n > 0) {
          out_off += static_cast<size_t>(n);
          std::lock_guard lock(mutex_);
          last_progress_ = std::chrono::steady_clock::now();
          stats_.to_client += static_cast<uint64_t>(n);
          stats_.in_flight = out_len - out_off;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          stalled = true;
          break;
        } else {
          gone = true;
          break;
        }
      }
      std::lock_guard lock(mutex_);
      stats_.stalled = stalled;
    }
    if (gone) {
      drop_client();
      stalled = false;
      continue;
    }

    pollfd fds[3];
    nfds_t nfds = 0;
    fds[nfds++] = {wake_.fd(), POLLIN, 0};
    int listen_idx = -1, stream_idx = -1;
    if (listen_fd_ >= 0) {
      listen_idx = static_cast<int>(nfds);
      fds[nfds++] = {listen_fd_, POLLIN, 0};
    }
    if (stream_fd_ >= 0) {
      short events = 0;
      if (in_len == 0) events |= POLLIN;  // else: back-pressure, leave it in the kernel
      if (stalled) events |= POLLOUT;
      stream_idx = static_cast<int>(nfds);
      fds[nfds++] = {stream_fd_, events, 0};
    }
    // While the line still owes us room, come back to to_port() at once
    // (it blocks for up to one slice itself). While the port waits for room
    // in the queue, wake when the client counts as gone, to tell it.
    int timeout = in_len > 0 ? 0 : -1;
    bool gone_due = false;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (room_wanted_) {
        if (reader_gone_locked(now)) {
          gone_due = true;
        } else if (timeout != 0) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_progress_ + kReaderGoneAfter - now);
          timeout = static_cast<int>(std::max<int64_t>(1, left.count()));
        }
      }
    }
    if (gone_due) {
      room_came();
      continue;
    }
    int rc = ::poll(fds, nfds, timeout);
    {
      std::lock_guard lock(mutex_);
      ++stats_.wakeups;
    }
    if (rc < 0) continue;  // EINTR; nothing else is expected with valid fds

    if (fds[0].revents & POLLIN) wake_.drain();
    if (listen_idx >= 0 && (fds[listen_idx].revents & POLLIN)) accept_client();
    if (stream_idx >= 0 && stream_fd_ == fds[stream_idx].fd) {
      short re = fds[stream_idx].revents;
      if (re & POLLOUT) stalled = false;
      // A hang-up or error shows through read() (0 or an error), which also
      // picks up the last bytes a closing client sent.
      if (in_len == 0 && (re & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(stream_fd_, in, kChunk);
        if (n > 0) {
          in_len = static_cast<size_t>(n);
          in_off = 0;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop_client();
          stalled = false;
        }
      } else if (stalled && (re & (POLLHUP | POLLERR))) {
        stalled = false;  // let the write report what happened
      }
    }
  }
}

}  // namespace drvuart::sim::io
