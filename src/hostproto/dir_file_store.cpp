// Files beneath a root directory, for the host-file server.
//
// Confinement is the point of this unit: a device path never names anything outside the root.
// Paths are resolved from the root's descriptor, never as strings: with openat2(RESOLVE_BENEATH)
// the kernel refuses '..' above the root, absolute symbolic links and links that lead out; where
// openat2 is missing (old kernels, user-mode emulators) a walk one component at a time with
// O_NOFOLLOW refuses every symbolic link and every '..' above the root. Both refuse rather than
// guess. Only regular files are served (O_NONBLOCK on open, so a FIFO cannot hang the server).
//
// Open descriptors are kept per device path between open and close (the protocol names the path
// in every request); at most kMaxOpen are kept (a stream of opens without closes must not use up
// the process's descriptors): beyond that one of them is synced and closed, and reopened on
// demand by its next request.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hostfs_server.h"

namespace drvuart::hostproto {
namespace {

constexpr size_t kMaxOpen = 64;

StoreResult from_errno(int error, const std::string& what) {
  return StoreResult::fail(error, what + ": " + std::strerror(error));
}

long sys_openat2(int dirfd, const char* path, open_how* how) {
#ifdef SYS_openat2
  return syscall(SYS_openat2, dirfd, path, how, sizeof(*how));
#else
  (void)dirfd;
  (void)path;
  (void)how;
  errno = ENOSYS;
  return -1;
#endif
}

// The device's path as a path relative to the root: leading '/' dropped, nothing else changed.
StoreResult relative(std::string_view path, std::string* rel) {
  if (path.find('\0') != std::string_view::npos) return StoreResult::fail(EINVAL, "NUL byte in the path");
  size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  rel->assign(path.substr(start));
  if (rel->empty()) *rel = ".";
  return {};
}

}  // namespace

std::unique_ptr<DirFileStore> DirFileStore::create(const std::string& root, bool writable, std::string* error) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open root " + root + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DirFileStore>(new DirFileStore(fd, writable));
}

DirFileStore::DirFileStore(int root_fd, bool writable) : root_fd_(root_fd), writable_(writable) {
  // Probe once: a kernel (or emulator) without openat2 answers ENOSYS, one that does not know
  // a flag EINVAL/E2BIG; either way the walk is used.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  const long fd = sys_openat2(root_fd_, ".", &how);
  openat2_available_ = fd >= 0;
  if (fd >= 0) ::close(static_cast<int>(fd));
  use_openat2_ = openat2_available_;
}

DirFileStore::~DirFileStore() {
  for (auto& [path, f] : open_) {
    ::fsync(f.fd);
    ::close(f.fd);
  }
  ::close(root_fd_);
}

StoreResult DirFileStore::read_only_refusal(std::string what) const {
  std::string why = "read-only";
  if (!writable_hint_.empty()) why += " (" + writable_hint_ + ")";
  if (!what.empty()) why += ": " + what;
  return StoreResult::fail(EROFS, why);
}

StoreResult DirFileStore::resolve_openat2(const std::string& rel, int flags, int* fd) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) ? 0644 : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long r = sys_openat2(root_fd_, rel.c_str(), &how);
  if (r >= 0) {
    *fd = static_cast<int>(r);
    return {};
  }
  const int e = errno;
  if (e == EXDEV) return StoreResult::fail(EXDEV, "escapes the root");
  if (e == ELOOP) return StoreResult::fail(ELOOP, "too many symbolic links");
  return from_errno(e, "cannot open");
}

StoreResult DirFileStore::resolve_walk(const std::string& rel, int flags, int* fd) {
  std::vector<std::string> parts;
  for (size_t pos = 0; pos <= rel.size();) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(pos, slash - pos));
    pos = slash + 1;
  }
  // Directories from the root down; the root itself is not owned here.
  std::vector<int> dirs;
  auto current = [&] { return dirs.empty() ? root_fd_ : dirs.back(); };
  auto release = [&] {
    for (int d : dirs) ::close(d);
  };
  // Empty and "." components are skipped; a trailing one names the directory reached, so the
  // last name before it must be a directory ("a.txt/" is refused with ENOTDIR, as the kernel
  // does, and nothing is created).
  size_t last = parts.size();
  while (last > 0 && (parts[last - 1].empty() || parts[last - 1] == ".")) --last;
  if (last < parts.size()) flags = (flags & ~O_CREAT) | O_DIRECTORY;
  for (size_t i = 0; i < last; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dirs.empty()) {
        release();
        return StoreResult::fail(EXDEV, "escapes the root");
      }
      ::close(dirs.back());
      dirs.pop_back();
      continue;
    }
    const bool final = i + 1 == last;
    const int f = final ? flags | O_NOFOLLOW : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int d = final ? ::openat(current(), part.c_str(), f, 0644) : ::openat(current(), part.c_str(), f);
    if (d < 0) {
      const int e = errno;
      // O_NOFOLLOW on a link gives ELOOP (or ENOTDIR for O_DIRECTORY on some systems): tell
      // a link apart from the other causes.
      struct stat st{};
      const bool link = (e == ELOOP || e == ENOTDIR) &&
                        ::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      release();
      if (link) return StoreResult::fail(ELOOP, "symbolic link (not followed without openat2)");
      return from_errno(e, "cannot open");
    }
    if (final) {
      release();
      *fd = d;
      return {};
    }
    dirs.push_back(d);
  }
  // The path named a directory (the root or one beneath it): open it so the caller reports it.
  const int d = ::openat(current(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int e = errno;
  release();
  if (d < 0) return from_errno(e, "cannot open");
  *fd = d;
  return {};
}

StoreResult DirFileStore::resolve(std::string_view path, bool create, int* fd, int* write_error) {
  std::string rel;
  StoreResult r = relative(path, &rel);
  if (!r.ok()) return r;
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= writable_ ? O_RDWR : O_RDONLY;
  // A name that ends in '/' or "/." names a directory: never a file to create.
  const bool names_directory = rel.back() == '/' || rel == "." || rel.ends_with("/.");
  if (create && writable_ && !names_directory) flags |= O_CREAT;
  int d = -1;
  *write_error = 0;
  r = use_openat2_ ? resolve_openat2(rel, flags, &d) : resolve_walk(rel, flags, &d);
  if (!r.ok() && writable_ &&
      (r.error == EACCES || r.error == EROFS || r.error == EISDIR || r.error == EPERM || r.error == ETXTBSY)) {
    // A file that refuses writing (mode bits, a read-only mount, an immutable or append-only
    // file, a running program) can still be read, as the read-only store would serve it.
    flags = (flags & ~(O_RDWR | O_CREAT)) | O_RDONLY;
    const StoreResult again = use_openat2_ ? resolve_openat2(rel, flags, &d) : resolve_walk(rel, flags, &d);
    if (again.ok()) {
      *write_error = r.error;
      r = again;
    }
  }
  if (!r.ok()) {
    if (create && !writable_ && r.error == ENOENT) return read_only_refusal("no such file, and none is created");
    return r;
  }
  struct stat st{};
  if (::fstat(d, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(d);
    return StoreResult::fail(EISDIR, S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
  }
  // Regular files do not block; the flag was only there for opening.
  ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) & ~O_NONBLOCK);
  *fd = d;
  return {};
}

StoreResult DirFileStore::file(std::string_view path, bool create, OpenFile** f) {
  const auto it = open_.find(path);
  if (it != open_.end()) {
    *f = &it->second;
    return {};
  }
  OpenFile opened;
  StoreResult r = resolve(path, create, &opened.fd, &opened.write_error);
  if (!r.ok()) return r;
  if (open_.size() >= kMaxOpen) {
    auto oldest = open_.begin();
    ::fsync(oldest->second.fd);
    ::close(oldest->second.fd);
    open_.erase(oldest);
  }
  *f = &open_.emplace(std::string(path), opened).first->second;
  return {};
}

StoreResult DirFileStore::open(std::string_view path, uint64_t* length) {
  OpenFile* f = nullptr;
  StoreResult r = file(path, true, &f);
  if (!r.ok()) return r;
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return from_errno(errno, "cannot stat");
  *length = static_cast<uint64_t>(st.st_size);
  return {};
}

StoreResult DirFileStore::read(std::string_view path, uint64_t offset, std::span<uint8_t> out) {
  OpenFile* f = nullptr;
  StoreResult r = file(path, false, &f);
  if (!r.ok()) return r;
  const int fd = f->fd;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno, "cannot read");
    }
    if (n == 0) return StoreResult::fail(ENODATA, "file shorter than offset + count");
    done += static_cast<size_t>(n);
  }
  return {};
}

StoreResult DirFileStore::begin_write(std::string_view path) {
  if (!writable_) return read_only_refusal("");
  OpenFile* f = nullptr;
  StoreResult r = file(path, false, &f);
  if (!r.ok()) return r;
  if (f->write_error != 0) return from_errno(f->write_error, "open for reading only, not writable");
  const int fl = ::fcntl(f->fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY) return StoreResult::fail(EACCES, "the file is not writable");
  return {};
}

StoreResult DirFileStore::write(std::string_view path, uint64_t offset, std::span<const uint8_t> data) {
  StoreResult r = begin_write(path);
  if (!r.ok()) return r;
  const int fd = open_.find(path)->second.fd;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno, "cannot write");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

StoreResult DirFileStore::close(std::string_view path, uint64_t* length) {
  int fd = -1;
  bool cached = false;
  const auto it = open_.find(path);
  if (it != open_.end()) {
    fd = it->second.fd;
    cached = true;
  } else {
    // Not open here (e.g. the server was restarted since the device opened it): sync the file
    // anyway, so the answer still means "on disk".
    int write_error = 0;
    StoreResult r = resolve(path, false, &fd, &write_error);
    if (!r.ok()) return r;
  }
  struct stat st{};
  const bool synced = ::fsync(fd) == 0 || errno == EINVAL;  // EINVAL: a file system without sync
  const int sync_errno = errno;
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (cached) open_.erase(it);
  if (!synced) return from_errno(sync_errno, "cannot sync");
  *length = stated ? static_cast<uint64_t>(st.st_size) : 0;
  return {};
}

}  // namespace drvuart::hostproto
