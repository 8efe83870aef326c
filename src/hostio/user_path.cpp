#include "hostio/user_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace drvuart::hostio {
namespace {

unsigned kind_of(mode_t mode) {
  if (S_ISREG(mode)) return kRegularFile;
  if (S_ISFIFO(mode)) return kFifo;
  if (S_ISCHR(mode)) return kCharDevice;
  return 0;
}

// "not a regular file", "not a regular file or FIFO", ...: what was wanted.
std::string refusal(unsigned allow) {
  std::string kinds;
  const char* names[] = {"regular file", "FIFO", "character device"};
  unsigned bits[] = {kRegularFile, kFifo, kCharDevice};
  unsigned count = 0;
  for (unsigned b : bits) count += (allow & b) != 0;
  unsigned seen = 0;
  for (size_t i = 0; i < 3; ++i) {
    if ((allow & bits[i]) == 0) continue;
    if (seen > 0) kinds += seen + 1 == count ? " or " : ", ";
    kinds += names[i];
    ++seen;
  }
  return "not a " + kinds;
}

// Waits until `fd` is ready for `events` or `stopped` says so; false (errno set) when stopped or
// the wait failed.
bool wait_ready(int fd, short events, const std::function<bool()>& stopped) {
  for (;;) {
    if (stopped && stopped()) {
      errno = ECANCELED;
      return false;
    }
    pollfd p{fd, events, 0};
    const int timeout = stopped ? static_cast<int>(kStopSlice.count()) : -1;
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return false;
    // Ready, hung up or in error: the next read or write says which.
    if (r > 0) return true;
  }
}

}  // namespace

UserFile::UserFile(UserFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(std::exchange(other.kind_, 0)) {}

UserFile& UserFile::operator=(UserFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    kind_ = std::exchange(other.kind_, 0);
  }
  return *this;
}

bool UserFile::nonblocking() const {
  if (fd_ < 0) return false;
  const int fl = ::fcntl(fd_, F_GETFL);
  return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

int UserFile::release() {
  kind_ = 0;
  return std::exchange(fd_, -1);
}

void UserFile::reset() { (void)close(); }

int UserFile::close() {
  const int fd = release();
  if (fd < 0) return 0;
  // Linux frees the descriptor even when close fails (EINTR included): never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

std::string user_path_error(const std::string& path, int err) {
  switch (err) {
    case ENXIO:
      return path + ": a FIFO with no reader (start the reader first)";
    case ELOOP:
      return path + ": a symbolic link (or a loop of them)";
    case ECANCELED:
      return path + ": stopped";
    default:
      return path + ": " + std::strerror(err);
  }
}

UserFile open_user_path(const std::string& path, int flags, const UserPathOptions& options, std::string* error) {
  int open_flags = flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (options.no_follow) open_flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags, options.create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // ENXIO also comes from a device node without its device: say "no reader" only for a FIFO.
    struct stat st{};
    if (err == ENXIO && !(::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))) {
      if (error) *error = path + ": " + std::strerror(err);
    } else if (error) {
      *error = user_path_error(path, err);
    }
    return {};
  }
  UserFile file(fd, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    if (error) *error = user_path_error(path, errno);
    return {};
  }
  const unsigned kind = kind_of(st.st_mode);
  if ((kind & options.allow) == 0) {
    if (error) *error = path + ": " + refusal(options.allow);
    return {};
  }
  if (kind == kRegularFile && options.blocking_regular) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      if (error) *error = user_path_error(path, errno);
      return {};
    }
  }
  return UserFile(file.release(), kind);
}

ssize_t read_some(int fd, void* buf, size_t n, const std::function<bool()>& stopped) {
  for (;;) {
    // Poll first: a read from a FIFO that no writer has opened yet returns 0 at once, as at its
    // end, while poll waits for the first writer's data (or its hang-up).
    if (!wait_ready(fd, POLLIN, stopped)) return -1;
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return r;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
}

namespace {

// The room left in a pipe, or 0 when `fd` is none (or it cannot be told).
size_t pipe_room(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  int queued = 0;
  if (size <= 0 || ::ioctl(fd, FIONREAD, &queued) != 0 || queued >= size) return 0;
  return static_cast<size_t>(size - queued);
}

}  // namespace

ssize_t write_what_fits(int fd, const void* data, size_t n) {
  const ssize_t w = ::write(fd, data, n);
  // A pipe takes a write of up to a page whole or not at all: with less room left than the
  // piece, put in what fits, so a slow reader's pipe fills to the brim and nothing waits in the
  // writer that the pipe could hold.
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const int saved = errno;
    if (const size_t room = pipe_room(fd); room > 0 && room < n) return ::write(fd, data, room);
    errno = saved;
  }
  return w;
}

int write_all(int fd, const void* data, size_t n, const std::function<bool()>& stopped) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = write_what_fits(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return ENOSPC;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (!wait_ready(fd, POLLOUT, stopped)) return errno;
  }
  return 0;
}

}  // namespace drvuart::hostio
