// The serial/TCP layer on its own: bytes both ways on a PTY and a TCP connection, deadlines,
// cancel() from another thread, and the device spellings it refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "loopback_listener.h"
#include "progress.h"
#include "stream.h"

namespace drvuart::hostio {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
const milliseconds kDeadline{DRVUART_SLOW_BUILD ? 60000 : 20000};

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A PTY master; the Stream under test opens the slave.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
    slave = ::ptsname(master);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
  }
  std::string read_exactly(size_t n) {
    std::string out;
    const auto until = Clock::now() + kDeadline;
    while (out.size() < n && Clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t r = ::read(master, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

TEST(HostioSerial, BytesPassUnchangedBothWaysInRawMode) {
  Pty pty;
  std::string error;
  auto s = Stream::open(pty.slave, 921600, &error);
  ASSERT_TRUE(s) << error;
  // CR, LF, ^C, ^D, 0xFF and NUL would all be changed or eaten by a cooked line.
  const std::string special("a\r\n\x03\x04\xff\x00z", 8);
  ASSERT_TRUE(s->write_all(bytes(special), kDeadline, &error)) << error;
  EXPECT_EQ(pty.read_exactly(special.size()), special);
  ASSERT_EQ(::write(pty.master, special.data(), special.size()), static_cast<ssize_t>(special.size()));
  std::string got;
  uint8_t buf[64];
  while (got.size() < special.size()) {
    const ptrdiff_t n = s->read_some(buf, kDeadline, &error);
    ASSERT_GT(n, 0) << error;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, special);
}

TEST(HostioSerial, ReadWithNothingToReadTimesOutWithZero) {
  Pty pty;
  std::string error;
  auto s = Stream::open(pty.slave, 115200, &error);
  ASSERT_TRUE(s) << error;
  uint8_t buf[16];
  const auto t0 = Clock::now();
  EXPECT_EQ(s->read_some(buf, milliseconds(30), &error), 0);
  EXPECT_GE(Clock::now() - t0, milliseconds(30));
}

TEST(HostioSerial, WriteThatNobodyTakesTimesOut) {
  Pty pty;  // the master is never read, so the line fills up
  std::string error;
  auto s = Stream::open(pty.slave, 115200, &error);
  ASSERT_TRUE(s) << error;
  const std::string lots(4 << 20, 'x');
  EXPECT_FALSE(s->write_all(bytes(lots), milliseconds(200), &error));
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST(HostioSerial, CancelFromAnotherThreadEndsAPendingReadAndEveryLaterCall) {
  Pty pty;
  std::string error;
  auto s = Stream::open(pty.slave, 115200, &error);
  ASSERT_TRUE(s) << error;
  // The read would wait three deadlines; only cancel() can end it within one (whether it
  // comes before or during the wait).
  ptrdiff_t result = 0;
  Clock::duration took{};
  std::thread reader([&] {
    uint8_t buf[16];
    std::string e;
    const auto t0 = Clock::now();
    result = s->read_some(buf, 3 * kDeadline, &e);
    took = Clock::now() - t0;
  });
  s->cancel();
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_LT(took, kDeadline);
  uint8_t buf[16];
  EXPECT_EQ(s->read_some(buf, std::chrono::hours(1), &error), -1);
  EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
  EXPECT_FALSE(s->write_all(bytes("x"), std::chrono::hours(1), &error));
}

// The tty's exclusive flag as another descriptor of it sees it; nullopt where
// the flag cannot be read (qemu's user-mode emulation does not carry
// TIOCGEXCL, so the ARM build checks the lock alone).
std::optional<bool> exclusive(int fd) {
  int on = -1;
  if (::ioctl(fd, TIOCGEXCL, &on) != 0) return std::nullopt;
  return on != 0;
}

TEST(HostioSerial, TakesTheLineExclusivelyAndGivesItBack) {
  Pty pty;
  const int other = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const bool flag_visible = exclusive(other).has_value();
  std::string error;
  {
    auto s = Stream::open(pty.slave, 115200, &error);
    ASSERT_TRUE(s) << error;
    if (flag_visible) {
      EXPECT_EQ(exclusive(other), true);
    }
    // A second open is refused, and the refusal leaves the holder's lock and flag in place.
    EXPECT_FALSE(Stream::open(pty.slave, 115200, &error));
    EXPECT_EQ(error, pty.slave + " is in use");
    if (flag_visible) {
      EXPECT_EQ(exclusive(other), true);
    }
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(s->write_all(bytes("still mine"), kDeadline, &error)) << error;
    EXPECT_EQ(pty.read_exactly(10), "still mine");
  }
  if (flag_visible) {
    EXPECT_EQ(exclusive(other), false);
  }
  // Another program's flock (picocom's and tio's lock) keeps it out the same way.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(Stream::open(pty.slave, 115200, &error));
  EXPECT_EQ(error, pty.slave + " is in use");
  ASSERT_EQ(::flock(other, LOCK_UN), 0);
  EXPECT_TRUE(Stream::open(pty.slave, 115200, &error)) << error;
  ::close(other);
}

TEST(HostioTcp, ConnectsExchangesAndReportsTheEndOfTheStream) {
  drvuart::test::LoopbackListener listen_on;
  ASSERT_GE(listen_on.fd, 0);
  const int listener = listen_on.fd;
  const std::string port = std::to_string(listen_on.port);
  for (const std::string& device : {"tcp:" + port, "tcp:127.0.0.1:" + port, "tcp:localhost:" + port}) {
    SCOPED_TRACE(device);
    std::string error;
    auto s = Stream::open(device, 115200, &error);
    ASSERT_TRUE(s) << error;
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(s->write_all(bytes("ping"), kDeadline, &error)) << error;
    char buf[8] = {};
    ASSERT_EQ(::recv(peer, buf, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    ::close(peer);
    std::string got;
    uint8_t in[8];
    ptrdiff_t n = 0;
    while ((n = s->read_some(in, kDeadline, &error)) > 0) got.append(reinterpret_cast<char*>(in), static_cast<size_t>(n));
    EXPECT_EQ(got, "pong");
    EXPECT_EQ(n, -1);
    EXPECT_NE(error.find("end of stream"), std::string::npos) << error;
  }
  listen_on.close();
}

TEST(HostioOpen, RefusesWhatItCannotOpenNamingTheDevice) {
  struct Bad {
    const char* device;
    const char* why;
  };
  const Bad bad[] = {
      {"tcp:", "bad port"},        {"tcp:0", "bad port"},         {"tcp:65536", "bad port"},
      {"tcp:x:", "bad port"},      {":80", "No such file"},      {"tcp::80", "empty host"},
      {"tcp:12ab", "bad port"},    {"/nonexistent/tty", "No such file"},
      {"/dev/null", ""},           {"", "empty device name"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.device);
    std::string error;
    EXPECT_FALSE(Stream::open(b.device, 115200, &error));
    EXPECT_EQ(error.rfind(std::string("cannot open ") + b.device + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(b.why), std::string::npos) << error;
  }
}

TEST(Progress, TextShowsShareRateAndTimeLeft) {
  using std::chrono::duration;
  struct Case {
    uint64_t done, total;
    double seconds;
    const char* text;
  } cases[] = {
      {12288, 65536, 1.2, "12288 of 65536 bytes (18%), 10.0 KiB/s, 0:05 left"},
      {65536, 65536, 2.0, "65536 of 65536 bytes (100%), 32.0 KiB/s, 0:00 left"},
      {1024, 1048576, 1.0, "1024 of 1048576 bytes (0%), 1.0 KiB/s, 17:03 left"},
      {12288, 0, 1.2, "12288 bytes, 10.0 KiB/s"},             // total not known
      {100, 200, 0.05, "100 of 200 bytes (50%)"},             // too early for a rate
      {0, 200, 3.0, "0 of 200 bytes (0%)"},                   // nothing yet: no rate, no guess
      {300, 200, 1.0, "300 bytes, 0.3 KiB/s"},                // more than announced: no share
  };
  for (const auto& c : cases) EXPECT_EQ(progress_text(c.done, c.total, duration<double>(c.seconds)), c.text);
}

}  // namespace
}  // namespace drvuart::hostio
