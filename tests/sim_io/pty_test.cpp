// pty[:LINK] against a fake line: raw bytes both ways, clients leaving and
// coming back, the bounded buffer while nobody reads, back-pressure from a
// full line, prompt detach, the symlink, and a pyserial client.
#include "io/pty_far_end.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include "board/board_services.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

std::unique_ptr<PtyFarEnd> open_pty(const std::string& link = "",
                                    size_t limit = kDefaultQueueLimit) {
  std::string error;
  auto pty = PtyFarEnd::open(link, &error, limit);
  EXPECT_NE(pty, nullptr) << error;
  return pty;
}

// A client on the slave side, non-blocking (or an fd of -1).
UniqueFd open_client(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
}

std::vector<uint8_t> all_byte_values() {
  std::vector<uint8_t> v(256);
  for (int i = 0; i < 256; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  return v;
}

TEST(PtyFarEnd, RawBytesCrossBothWays) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty->describe(), "pty " + pty->slave_path());
  FakeLine line;
  pty->attach(line);

  UniqueFd client = open_client(pty->slave_path());
  ASSERT_GE(client.get(), 0) << std::strerror(errno);
  ASSERT_TRUE(::isatty(client.get()));
  termios tio{};
  ASSERT_EQ(::tcgetattr(client.get(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);

  // Every byte value, control characters included, unchanged either way.
  const auto values = all_byte_values();
  ASSERT_TRUE(write_all(client.get(), values.data(), values.size()));
  EXPECT_EQ(line.take(values.size()), values);

  pty->from_port(values.data(), values.size());
  EXPECT_EQ(read_exact(client.get(), values.size()), values);
  EXPECT_TRUE(stays_silent(client.get()));  // no echo, no translation extras
  EXPECT_EQ(pty->stats().dropped, 0u);
}

// A client whose terminal echoes gets one warning when it turns echo on,
// not one per check while it stays on.
TEST(PtyFarEnd, ClientThatTurnsEchoOnIsLoggedOnce) {
  auto& log = board::KernelLog::instance();
  log.clear();
  const std::string warning = "uart1: the client's terminal echoes; the line will see its own output\n";
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line;
  pty->attach(line);
  UniqueFd client = open_client(pty->slave_path());
  ASSERT_GE(client.get(), 0) << std::strerror(errno);

  // The raw default draws no warning.
  EXPECT_FALSE(eventually([&] { return log.contains("echoes"); }, kMustNotHappen));
  termios tio{};
  ASSERT_EQ(::tcgetattr(client.get(), &tio), 0);
  tio.c_lflag |= ECHO;
  ASSERT_EQ(::tcsetattr(client.get(), TCSANOW, &tio), 0);
  ASSERT_TRUE(eventually([&] { return log.count(warning) == 1; })) << log.text();
  EXPECT_FALSE(eventually([&] { return log.count(warning) > 1; }, kMustNotHappen)) << log.text();
  pty->detach();
  // That exact line, once, and nothing else about echo.
  EXPECT_EQ(log.count("echoes"), 1u);
}

TEST(PtyFarEnd, ClientMayLeaveAndComeBack) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line;
  pty->attach(line);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Sent while no client is there: held in the kernel for the next one.
    const auto away = bytes("while away " + std::to_string(round));
    pty->from_port(away.data(), away.size());

    UniqueFd client = open_client(pty->slave_path());
    ASSERT_GE(client.get(), 0);
    EXPECT_EQ(read_exact(client.get(), away.size()), away);
    const auto up = bytes("up" + std::to_string(round));
    ASSERT_TRUE(write_all(client.get(), up.data(), up.size()));
    EXPECT_EQ(line.take(up.size()), up);
    const auto down = bytes("dn" + std::to_string(round));
    pty->from_port(down.data(), down.size());
    EXPECT_EQ(read_exact(client.get(), down.size()), down);
    client.reset();
  }
  EXPECT_EQ(pty->stats().dropped, 0u);
}

// Pushes the pattern from byte 0 on, a little at a time, until the kernel
// refuses more (no client reads): then the kernel holds [0, to_client), the
// chunk in hand is [to_client, to_client + in_flight) and the queue the rest
// of [0, *pushed). Returns the stats at that point.
StreamStats fill_kernel(PtyFarEnd& pty, uint64_t* pushed) {
  *pushed = 0;
  for (;;) {
    auto chunk = pattern_range(*pushed, *pushed + 1000);
    pty.from_port(chunk.data(), chunk.size());
    *pushed += chunk.size();
    bool ok = eventually([&] {
      StreamStats st = pty.stats();
      return st.stalled || (st.queued == 0 && st.in_flight == 0 && st.to_client == *pushed);
    });
    if (!ok) ADD_FAILURE() << "the far end neither wrote nor stalled";
    StreamStats st = pty.stats();
    if (st.stalled || !ok) return st;
  }
}

// No client: the kernel buffer fills, then 64 KiB in user space (plus the
// chunk in hand); beyond that the oldest user-space bytes are dropped and
// counted, and the thread sleeps. A client that does not flush then gets
// the kernel's part and the chunk in hand, then the newest 64 KiB.
TEST(PtyFarEnd, OutputWithoutClientIsBoundedAndKeepsTheNewest) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line;
  pty->attach(line);

  uint64_t pushed = 0;
  const StreamStats full = fill_kernel(*pty, &pushed);
  ASSERT_TRUE(full.stalled);
  EXPECT_EQ(full.dropped, 0u);
  constexpr uint64_t kTotal = 1024 * 1024;
  send_pattern(*pty, pushed, kTotal, 1000);
  const uint64_t kept_head = full.to_client + full.in_flight;
  const StreamStats st = pty->stats();
  EXPECT_EQ(st.queued, kDefaultQueueLimit);
  EXPECT_EQ(st.dropped, kTotal - kDefaultQueueLimit - kept_head);

  // Stalled means asleep: no wake-ups while nothing changes.
  const uint64_t wakeups = st.wakeups;
  std::this_thread::sleep_for(kMustNotHappen);
  EXPECT_LE(pty->stats().wakeups - wakeups, 1u) << "the I/O thread spins while no client reads";

  UniqueFd client = open_client(pty->slave_path());
  ASSERT_GE(client.get(), 0);
  const auto want = joined(pattern_range(0, kept_head), pattern_range(kTotal - kDefaultQueueLimit, kTotal));
  auto got = read_exact(client.get(), want.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "not the kernel's part and the chunk in hand, then the newest 64 KiB";
  EXPECT_TRUE(stays_silent(client.get()));
  EXPECT_EQ(pty->stats().dropped, st.dropped);
}

// A full line stops the reading of the master: the client's bytes wait in
// the kernel and all of them arrive, in order, once the port takes them.
TEST(PtyFarEnd, FullLinePushesBackWithoutLoss) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line(/*capacity=*/100);
  pty->attach(line);
  UniqueFd client = open_client(pty->slave_path());
  ASSERT_GE(client.get(), 0);

  constexpr size_t kTotal = 64 * 1024;
  ASSERT_TRUE(crosses_full_line(client.get(), line, 100, kTotal));
  // (counted just after the line took the bytes)
  EXPECT_TRUE(eventually([&] { return pty->stats().from_client == kTotal; }));
}

TEST(PtyFarEnd, DetachDoesNotWaitForAFullLine) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line(/*capacity=*/1);
  pty->attach(line);
  UniqueFd client = open_client(pty->slave_path());
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_all(client.get(), "0123456789", 10));
  ASSERT_TRUE(line.wait_held(1));

  // The thread is inside to_port() waiting for room that never comes:
  // detach() must not wait for the line (a hang ends the test at its time-out).
  pty->detach();
  line.mark_detached();
  std::this_thread::sleep_for(kMustNotHappen);
  EXPECT_EQ(line.calls_after_detach(), 0u);
}

// ---- the symlink ----

TEST(PtyLink, IsMadeAndRemovedOnDetach) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  auto pty = open_pty(link);
  ASSERT_TRUE(pty);
  EXPECT_EQ(pty->describe(), "pty " + pty->slave_path() + " (link " + link + ")");
  EXPECT_EQ(std::filesystem::read_symlink(link), pty->slave_path());
  FakeLine line;
  pty->attach(line);

  // The link opens the PTY.
  UniqueFd client = open_client(link);
  ASSERT_GE(client.get(), 0);
  pty->from_port(reinterpret_cast<const uint8_t*>("via link"), 8);
  EXPECT_EQ(read_exact(client.get(), 8), bytes("via link"));

  pty->detach();
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
}

TEST(PtyLink, IsRemovedWhenDestroyedWithoutAttach) {
  TempDir dir;
  const std::string link = dir.file("uart2");
  {
    auto pty = open_pty(link);
    ASSERT_TRUE(pty);
    ASSERT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(PtyLink, StaleSymlinkIsReplaced) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  std::filesystem::create_symlink("/nonexistent/pts/99", link);
  auto pty = open_pty(link);
  ASSERT_TRUE(pty);
  EXPECT_EQ(std::filesystem::read_symlink(link), pty->slave_path());
}

TEST(PtyLink, OtherFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  { std::ofstream(link) << "precious"; }
  std::string error;
  EXPECT_EQ(PtyFarEnd::open(link, &error), nullptr);
  EXPECT_NE(error.find("not a symlink"), std::string::npos) << error;
  EXPECT_NE(error.find(link), std::string::npos) << error;
  EXPECT_EQ(read_file(link), "precious");
}

// The link is made under a temporary name first; a file of the user's that
// happens to have that name is not deleted to make room.
TEST(PtyLink, FileAtTheTemporaryNameIsLeftAlone) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  const std::string tmp = link + ".tmp." + std::to_string(::getpid());
  { std::ofstream(tmp) << "precious"; }
  std::string error;
  auto pty = PtyFarEnd::open(link, &error);
  EXPECT_EQ(read_file(tmp), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(tmp)));
  if (!pty) {
    EXPECT_NE(error.find(link), std::string::npos) << error;
  }
}

TEST(PtyLink, LinkTakenOverByAnotherIsNotRemoved) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  auto pty = open_pty(link);
  ASSERT_TRUE(pty);
  // Another board took the name meanwhile.
  std::filesystem::remove(link);
  std::filesystem::create_symlink("/dev/pts/elsewhere", link);
  pty.reset();
  EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/pts/elsewhere");
}

TEST(PtyLink, MissingFoldersAreMadeAndOneThatCannotBeIsReported) {
  TempDir dir;
  const std::string link = dir.file("no/such/dir/uart1");
  std::string error;
  auto pty = PtyFarEnd::open(link, &error);
  ASSERT_TRUE(pty) << error;
  EXPECT_EQ(std::filesystem::read_symlink(link), pty->slave_path());
  pty.reset();
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(link)));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("no/such/dir")));

  // A file where a folder of the path should be stays as it is.
  const std::string plain = dir.file("plain");
  { std::ofstream(plain) << "precious"; }
  const std::string blocked = plain + "/uart1";
  EXPECT_EQ(PtyFarEnd::open(blocked, &error), nullptr);
  EXPECT_NE(error.find(blocked), std::string::npos) << error;
  EXPECT_NE(error.find("cannot make its folder"), std::string::npos) << error;
  EXPECT_EQ(read_file(plain), "precious");
}

// ---- a real serial client: /usr/bin/python3 with pyserial ----

using PtyPyserial = NeedsPyserial;

TEST_F(PtyPyserial, RoundTripAcrossReattach) {
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line;
  pty->attach(line);
  constexpr int kRounds = 3;
  Subprocess client({kPython, "-c", kRoundTripScript, pty->slave_path(), std::to_string(kRounds),
                     "ping-%d\n", "pong-%d\n"});
  for (int r = 0; r < kRounds; ++r) {
    const auto ping = bytes("ping-" + std::to_string(r) + "\n");
    ASSERT_EQ(line.take(ping.size()), ping) << "round " << r;
    const auto pong = bytes("pong-" + std::to_string(r) + "\n");
    pty->from_port(pong.data(), pong.size());
  }
  EXPECT_EQ(client.wait(), 0) << client.output();
}

// pyserial flushes its input when it opens the port, which discards what the
// kernel held; what this far end kept in user space (the chunk in hand and
// the queue of the newest bytes) reaches it. The client reads until the last
// byte sent arrives.
constexpr const char* kCatchUpScript = R"PY(
import sys, serial
path, marker, out = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
s = serial.Serial(path, 115200, timeout=30)
got = b""
while not got.endswith(marker):
    part = s.read(max(1, s.in_waiting))
    if not part:
        break
    got += part
s.timeout = 0.2
got += s.read(1)
open(out, "wb").write(got)
print("got %d bytes" % len(got))
sys.exit(0 if got.endswith(marker) else 1)
)PY";

TEST_F(PtyPyserial, ClientGetsTheOutputKeptWhileNobodyRead) {
  TempDir dir;
  auto pty = open_pty();
  ASSERT_TRUE(pty);
  FakeLine line;
  pty->attach(line);
  uint64_t pushed = 0;
  const StreamStats full = fill_kernel(*pty, &pushed);
  ASSERT_TRUE(full.stalled);
  constexpr uint64_t kTotal = 512 * 1024;
  send_pattern(*pty, pushed, kTotal, 4096);
  EXPECT_GT(pty->stats().dropped, 0u);
  const auto want = joined(pattern_range(full.to_client, full.to_client + full.in_flight),
                           pattern_range(kTotal - kDefaultQueueLimit, kTotal));

  std::string marker;
  char hex[3];
  for (uint8_t b : pattern_range(kTotal - 16, kTotal)) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    marker += hex;
  }
  const std::string out = dir.file("received");
  Subprocess client({kPython, "-c", kCatchUpScript, pty->slave_path(), marker, out});
  ASSERT_EQ(client.wait(), 0) << client.output();
  const auto got = bytes(read_file(out));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "not the chunk in hand followed by the newest 64 KiB";
}

}  // namespace
}  // namespace drvuart::sim::io
