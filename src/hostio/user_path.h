// Opening a path the user gave (a log, a capture file, a console redirection, a record file) so
// that whatever is there cannot hold the program: a FIFO without a peer, a device, a symbolic
// link planted where a record belongs.
//
// Every open adds O_NONBLOCK and O_CLOEXEC, so the open itself never waits (a FIFO opened for
// reading without a writer returns at once; one opened for writing without a reader fails with
// ENXIO, reported as "no reader"). The kind of file is then checked against what the caller
// allows. A regular file gets plain blocking I/O back (its reads and writes never wait for a
// peer); a FIFO or a character device keeps O_NONBLOCK, and the caller moves its bytes with
// read_some() / write_all() below, which wait in short slices and give up when `stopped` says so:
// a stop request ends them within one slice.
//
// Plain POSIX, no Boost: the board's far ends link it as well as the host tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace drvuart::hostio {

// The kinds a caller may accept, as bits.
inline constexpr unsigned kRegularFile = 1u << 0;
inline constexpr unsigned kFifo = 1u << 1;
inline constexpr unsigned kCharDevice = 1u << 2;
inline constexpr unsigned kStreamKinds = kRegularFile | kFifo | kCharDevice;

struct UserPathOptions {
  unsigned allow = kRegularFile;   // the kinds accepted; anything else is refused
  bool no_follow = false;          // a symbolic link as the last component is refused (O_NOFOLLOW)
  bool blocking_regular = true;    // a regular file gets O_NONBLOCK cleared
  mode_t create_mode = 0644;       // with O_CREAT, less the umask
};

// An open user path: owns its descriptor.
class UserFile {
 public:
  UserFile() = default;
  UserFile(int fd, unsigned kind) : fd_(fd), kind_(kind) {}
  ~UserFile() { reset(); }
  UserFile(UserFile&& other) noexcept;
  UserFile& operator=(UserFile&& other) noexcept;
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  unsigned kind() const { return kind_; }  // one of the k* bits, 0 when not open
  // Whether reads and writes may return EAGAIN (a FIFO, a device, or a regular file the caller
  // kept non-blocking): use read_some() / write_all().
  bool nonblocking() const;
  int release();  // the descriptor, no longer owned
  void reset();
  // close(2) with its result: 0, or the errno of a failed close (a write-back that failed late).
  int close();

 private:
  int fd_ = -1;
  unsigned kind_ = 0;
};

// Opens `path` with `flags` (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...; O_NONBLOCK and
// O_CLOEXEC are added). On failure the result is empty and *error is "PATH: why", e.g.
// "run/x.log: not a regular file", "run/x.log: a FIFO with no reader", "x: a symbolic link".
UserFile open_user_path(const std::string& path, int flags, const UserPathOptions& options, std::string* error);

// What to name `path`'s failure with `err` (an errno of open_user_path or of a transfer).
std::string user_path_error(const std::string& path, int err);

// How long a wait for a peer sleeps before it asks `stopped` again.
inline constexpr std::chrono::milliseconds kStopSlice{100};

// Reads at most `n` bytes, waiting for some while the descriptor has none yet (EAGAIN; a FIFO
// that no writer has opened yet is waited on until one writes or closes again, as `cat < FIFO`).
// Returns the count, 0 at the end of the input, -1 with errno set on failure (ECANCELED once
// `stopped` returned true). An empty `stopped` waits until data or the end come.
ssize_t read_some(int fd, void* buf, size_t n, const std::function<bool()>& stopped);

// One write(2) that, where a pipe has less room than `n` (and so takes none of a piece of up
// to a page), puts in what fits; otherwise as write(2).
ssize_t write_what_fits(int fd, const void* data, size_t n);

// Writes all `n` bytes, waiting while the descriptor takes none (EAGAIN, a slow reader).
// Returns 0, or the errno of the failure (EPIPE when the reader went, with SIGPIPE ignored, ECANCELED once `stopped`
// returned true, ENOSPC for a write that took nothing).
int write_all(int fd, const void* data, size_t n, const std::function<bool()>& stopped);

}  // namespace drvuart::hostio
