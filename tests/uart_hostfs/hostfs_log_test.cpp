// uart-hostfs's --log on what is not a plain file: a FIFO nobody reads is refused at once (not
// waited on in an open that no signal ends), and a log that cannot be written is said.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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

TEST(UartHostfsLog, AFailedLogWriteIsSaid) {
  TempDir dir;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  // Held raw here too, so the request passes unchanged before the program set the line up.
  const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  termios t{};
  ::tcgetattr(held, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(held, TCSANOW, &t);
  {
    std::ofstream(dir / "a.txt") << "hello";
  }
  ChildProcess p(command({"-r", dir.path().string(), "--log", "/dev/full", slave}), dir / "err");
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
  ::close(held);
  ::close(master);
}

}  // namespace
