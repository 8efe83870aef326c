// uart-hostfs's --log on what is not a plain file: a FIFO nobody reads is refused at once (not
// waited on in an open that no signal ends), one whose reader takes nothing does not hold the
// stop, and a log that cannot be written is said.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "frames.h"
#include "scratch_files.h"

namespace {

using drvuart::testing::ChildProcess;
using drvuart::testing::TempDir;
using std::chrono::milliseconds;
const milliseconds kDeadline{DRVUART_SLOW_BUILD ? 60000 : 20000};

std::vector<std::string> command(const std::vector<std::string>& args) {
  return drvuart::testing::launcher_argv(DRVUART_HOSTFS_LAUNCHER, DRVUART_HOSTFS_PROGRAM, args);
}

TEST(UartHostfsLog, AFifoWithoutReaderIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ChildProcess p(command({"-r", dir.path().string(), "--log", dir / "fifo", "/dev/null"}), dir / "err");
  const auto status = p.wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "hangs in the log's open";
  EXPECT_EQ(*status, 1);
  const std::string err = drvuart::testing::file_text(dir / "err");
  EXPECT_NE(err.find("uart-hostfs: cannot open log " + (dir / "fifo") + ": a FIFO with no reader"), std::string::npos)
      << err;
}

// A PTY whose slave the program serves, the slave held raw here too so that requests pass
// unchanged before the program set the line up.
struct Pty {
  int master = -1;
  int held = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::ptsname(master);
    held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(held, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(held, TCSANOW, &t);
  }
  ~Pty() {
    if (held >= 0) ::close(held);
    if (master >= 0) ::close(master);
  }
  bool ok() const { return held >= 0; }
};

// A log reader that takes nothing holds the serving, but not the stop.
TEST(UartHostfsLog, AStalledFifoReaderDoesNotHoldTheStop) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int size = ::fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  Pty pty;
  ASSERT_TRUE(pty.ok());
  {
    std::ofstream(dir / "a.txt") << "hello";
  }
  ChildProcess p(command({"-r", dir.path().string(), "--log", dir / "fifo", pty.slave}), dir / "err");
  // Far more log lines than the pipe holds.
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += drvuart::test::frames::open_req("a.txt");
  ASSERT_EQ(::write(pty.master, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  int queued = 0;
  while (std::chrono::steady_clock::now() < until && (::ioctl(reader, FIONREAD, &queued) != 0 || queued < size - 100)) {
    ::usleep(2000);
  }
  ASSERT_GE(queued, size - 100) << "the log never filled its pipe";
  const auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGTERM);
  const auto status = p.wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(DRVUART_SLOW_BUILD ? 10000 : 5000));
  ::close(reader);
}

TEST(UartHostfsLog, AFailedLogWriteIsSaid) {
  TempDir dir;
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int master = pty.master;
  {
    std::ofstream(dir / "a.txt") << "hello";
  }
  ChildProcess p(command({"-r", dir.path().string(), "--log", "/dev/full", pty.slave}), dir / "err");
  const std::string req = drvuart::test::frames::open_req("a.txt");
  ASSERT_EQ(::write(master, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The answer comes after the request's log line was tried.
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (answer.size() < 23 && std::chrono::steady_clock::now() < until) {
    pollfd pf{master, POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer, drvuart::test::frames::status(0xD0, 5));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(kDeadline), 0);
  const std::string err = drvuart::testing::file_text(dir / "err");
  EXPECT_NE(err.find("uart-hostfs: log /dev/full: No space left on device"), std::string::npos) << err;
}

}  // namespace
