#include "io/pty_far_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <pthread.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "board/board_services.h"

namespace drvuart::sim::io {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string read_link(const std::string& path) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Points `link` at `target`, atomically (a temporary link renamed over it),
// so a client never sees the name missing or half made.
bool make_link(const std::string& link, const std::string& target, std::string* error) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    set_error(error, "pty link " + link + ": exists and is not a symlink (left alone)");
    return false;
  }
  // A link may name a folder that is not there yet (run/uart1 in a fresh clone): make it, as
  // `mkdir -p` would. The folders stay after the board: other files may go in them meanwhile.
  const std::filesystem::path parent = std::filesystem::path(link).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      set_error(error, "pty link " + link + ": cannot make its folder " + parent.string() + ": " + ec.message());
      return false;
    }
  }
  std::string tmp = link + ".tmp." + std::to_string(::getpid());
  // A leftover temporary link of ours goes; anything else by that name is
  // someone's file, and symlink() below refuses to replace it.
  if (::lstat(tmp.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    set_error(error, errno_text("pty link " + link));
    return false;
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    set_error(error, errno_text("pty link " + link));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<PtyFarEnd> PtyFarEnd::open(const std::string& link, std::string* error,
                                           size_t queue_limit) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    set_error(error, errno_text("openpty"));
    return nullptr;
  }
  UniqueFd master_fd(master), slave_fd(slave);
  char name[256];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    set_error(error, errno_text("ptsname"));
    return nullptr;
  }
  termios tio;
  if (::tcgetattr(slave, &tio) != 0) {
    set_error(error, errno_text("tcgetattr " + std::string(name)));
    return nullptr;
  }
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave, TCSANOW, &tio) != 0) {
    set_error(error, errno_text("tcsetattr " + std::string(name)));
    return nullptr;
  }
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    set_error(error, errno_text("fcntl " + std::string(name)));
    return nullptr;
  }
  std::unique_ptr<PtyFarEnd> pty(
      new PtyFarEnd(std::move(master_fd), std::move(slave_fd), name, queue_limit));
  if (!pty->io_.ok()) {
    set_error(error, errno_text("eventfd"));
    return nullptr;
  }
  if (!link.empty()) {
    if (!make_link(link, pty->slave_path_, error)) return nullptr;
    pty->link_ = link;
  }
  return pty;
}

PtyFarEnd::PtyFarEnd(UniqueFd master, UniqueFd slave, std::string slave_path, size_t queue_limit)
    : master_(std::move(master)),
      slave_(std::move(slave)),
      slave_path_(std::move(slave_path)),
      io_(queue_limit) {}

PtyFarEnd::~PtyFarEnd() { detach(); }

void PtyFarEnd::attach(Line& line) {
  if (closed_) return;
  io_.start(line, master_.get(), -1, "pty-io");
  if (!echo_thread_.joinable()) {
    echo_stop_ = false;
    echo_thread_ = std::thread([this, port = line.port()] { watch_echo(port); });
  }
}

void PtyFarEnd::watch_echo(int port) {
  ::pthread_setname_np(::pthread_self(), "pty-echo");
  bool echoing = false;
  std::unique_lock lock(echo_mutex_);
  while (!echo_cv_.wait_for(lock, kEchoCheckEvery, [this] { return echo_stop_; })) {
    // The slave is ours until detach() has stopped this thread.
    termios tio;
    if (::tcgetattr(slave_.get(), &tio) != 0) continue;
    const bool now = (tio.c_lflag & ECHO) != 0;
    if (now && !echoing) {
      board::KernelLog::instance().notice("uart" + std::to_string(port) + " echo", "uart" + std::to_string(port) +
                                         ": the client's terminal echoes; the line will see its own output\n");
    }
    echoing = now;
  }
}

void PtyFarEnd::stop_echo_watch() {
  if (!echo_thread_.joinable()) return;
  {
    std::lock_guard lock(echo_mutex_);
    echo_stop_ = true;
  }
  echo_cv_.notify_all();
  echo_thread_.join();
}

void PtyFarEnd::from_port(const uint8_t* data, size_t n) { io_.push(data, n); }

FarEndCounts PtyFarEnd::counts() const {
  FarEndCounts c = io_.counts();
  if (!slave_) return c;
  // FIONREAD counts only what the line discipline holds; bytes the master
  // wrote may still wait in the tty's flip buffer behind it. poll() on the
  // slave first lets that buffer through, so "nothing readable" is exact.
  pollfd p{slave_.get(), POLLIN, 0};
  const bool readable = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  int held = 0;
  if (::ioctl(slave_.get(), FIONREAD, &held) != 0 || held < 0) held = 0;
  uint64_t unread = static_cast<uint64_t>(held);
  if (readable && unread == 0) unread = 1;
  c.unread = std::min(unread, c.delivered);
  return c;
}

void PtyFarEnd::withdraw() {
  io_.stop();
  if (!slave_) return;
  // Our own open of the slave is a file description of its own: making it
  // non-blocking leaves the client's alone. A read that finds the line
  // discipline empty waits for the flip buffer first, so reading until
  // EAGAIN takes everything back.
  const int flags = ::fcntl(slave_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(slave_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return;
  uint64_t taken = 0;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(slave_.get(), buf, sizeof buf);
    if (n > 0) {
      taken += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      pollfd p{slave_.get(), POLLIN, 0};
      if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) continue;
      break;
    }
  }
  io_.take_back(taken);
}

void PtyFarEnd::detach() {
  io_.stop();
  stop_echo_watch();
  if (closed_) return;
  closed_ = true;
  remove_link();
  master_.reset();
  slave_.reset();
}

void PtyFarEnd::remove_link() {
  // Only our own link: another board may have taken the name over since.
  if (!link_.empty() && read_link(link_) == slave_path_) ::unlink(link_.c_str());
}

std::string PtyFarEnd::describe() const {
  std::string text = "pty " + slave_path_;
  if (!link_.empty()) text += " (link " + link_ + ")";
  return text;
}

}  // namespace drvuart::sim::io
