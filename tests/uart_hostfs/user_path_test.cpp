// Opening user-given paths: the kinds each caller accepts, FIFOs without a peer, symbolic links,
// and transfers that a stop request ends.
#include "hostio/user_path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scratch_files.h"

namespace drvuart::hostio {
namespace {

using drvuart::testing::TempDir;

// A `stopped` that says yes on its n-th question: a wait ends after a bounded number of slices
// whatever the machine's speed.
std::function<bool()> stop_after(int n) {
  return [count = 0, n]() mutable { return ++count >= n; };
}

class UserPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "plain") << "abc";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");
    std::filesystem::create_symlink(dir / "plain", dir / "link");
  }
  TempDir dir;
};

TEST_F(UserPathTest, KindsAreCheckedAgainstWhatTheCallerAllows) {
  struct Case {
    const char* name;
    std::string path;
    int flags;
    UserPathOptions options;
    const char* error;  // nullptr: opens
    unsigned kind;
  };
  UserPathOptions regular;
  UserPathOptions streams{kStreamKinds};
  UserPathOptions fifo_only{kFifo};
  UserPathOptions no_follow{kRegularFile, true};
  const std::vector<Case> cases = {
      {"regular file", dir / "plain", O_RDONLY, regular, nullptr, kRegularFile},
      {"FIFO where a file is meant", dir / "fifo", O_RDONLY, regular, ": not a regular file", 0},
      {"FIFO where a stream is meant", dir / "fifo", O_RDONLY, streams, nullptr, kFifo},
      {"device where a file is meant", "/dev/null", O_RDONLY, regular, ": not a regular file", 0},
      {"device where a stream is meant", "/dev/null", O_WRONLY, streams, nullptr, kCharDevice},
      {"folder", dir / "folder", O_RDONLY, streams, ": not a regular file, FIFO or character device", 0},
      {"file where only a FIFO is meant", dir / "plain", O_RDONLY, fifo_only, ": not a FIFO", 0},
      {"link followed", dir / "link", O_RDONLY, regular, nullptr, kRegularFile},
      {"link refused", dir / "link", O_RDONLY, no_follow, ": a symbolic link", 0},
      {"missing", dir / "none", O_RDONLY, regular, ": No such file or directory", 0},
      {"created", dir / "new", O_WRONLY | O_CREAT | O_TRUNC, regular, nullptr, kRegularFile},
      {"FIFO for writing without a reader", dir / "fifo", O_WRONLY, streams, ": a FIFO with no reader", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    UserFile f = open_user_path(c.path, c.flags, c.options, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(f) << error;
      EXPECT_EQ(f.kind(), c.kind);
      EXPECT_TRUE(::fcntl(f.fd(), F_GETFD) & FD_CLOEXEC);
      // A regular file is handed back for plain blocking I/O; a FIFO or device stays
      // non-blocking, so no read or write can hold its caller.
      EXPECT_EQ(f.nonblocking(), c.kind != kRegularFile);
    } else {
      EXPECT_FALSE(f);
      EXPECT_EQ(error.rfind(c.path, 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST_F(UserPathTest, ReadFromAFifoWithoutWriterWaitsUntilStopped) {
  std::string error;
  UserFile f = open_user_path(dir / "fifo", O_RDONLY, {kStreamKinds}, &error);
  ASSERT_TRUE(f) << error;
  char buf[8];
  // Not the end of the input (as a bare read would say): no writer came yet.
  EXPECT_EQ(read_some(f.fd(), buf, sizeof buf, stop_after(3)), -1);
  EXPECT_EQ(errno, ECANCELED);

  // A writer that comes, writes and goes: its bytes, then the end.
  const int w = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "hi", 2), 2);
  ::close(w);
  EXPECT_EQ(read_some(f.fd(), buf, sizeof buf, stop_after(1000)), 2);
  EXPECT_EQ(read_some(f.fd(), buf, sizeof buf, stop_after(1000)), 0);
}

TEST_F(UserPathTest, WriteToAFifoWhoseReaderTakesNothingEndsWhenStopped) {
  const int r = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(r, 0);
  std::string error;
  UserFile f = open_user_path(dir / "fifo", O_WRONLY, {kStreamKinds}, &error);
  ASSERT_TRUE(f) << error;
  const std::vector<char> big(4 << 20, 'x');  // far more than a pipe holds
  EXPECT_EQ(write_all(f.fd(), big.data(), big.size(), stop_after(3)), ECANCELED);
  // The reader going is a failure of the write (the programs ignore SIGPIPE, as here).
  ::signal(SIGPIPE, SIG_IGN);
  ::close(r);
  EXPECT_EQ(write_all(f.fd(), "x", 1, stop_after(1000)), EPIPE);
}

// A pipe takes a piece of up to a page whole or not at all; the writer still fills it to the
// brim when less room is left than its piece.
TEST_F(UserPathTest, AWriteFillsASlowReadersPipeToTheBrim) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const int size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  const std::vector<char> first(static_cast<size_t>(size) - 900, 'a');
  ASSERT_EQ(::write(fds[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const std::vector<char> piece(2000, 'b');
  EXPECT_EQ(write_all(fds[1], piece.data(), piece.size(), stop_after(3)), ECANCELED);
  int queued = 0;
  ASSERT_EQ(::ioctl(fds[0], FIONREAD, &queued), 0);
  EXPECT_EQ(queued, size);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(UserPathTest, AFullDeviceIsAWriteFailure) {
  std::string error;
  UserFile f = open_user_path("/dev/full", O_WRONLY, {kStreamKinds}, &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(write_all(f.fd(), "abcd", 4, {}), ENOSPC);
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace drvuart::hostio
