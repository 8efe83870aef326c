// The board program against the `uart-hostfs` tool over a PTY, each as a
// subprocess: uart2 on `pty:LINK`, the tool serving a directory on LINK, the
// board's console driven line by line. Files of the sizes at the part
// boundaries read and written byte-exact (paced and instant clock), five
// files open at once, the host killed in the middle of a read, and garbage
// injected on uart2. Also, on the board's own hostfs: wire, a write on a
// transmitter that stopped draining.
#include "pty_harness.h"

using namespace hostfs_pty;
using namespace std::chrono_literals;

namespace {

// ---- transfers ---------------------------------------------------------------------------

struct TransferCase {
  const char* clock;
  unsigned speed_code;  // RS_232_SPEED_T of uart2; 0: the driver's 115200
  uint32_t bps;
  uint32_t size;
};

class Transfer : public HostFsPty, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(Transfer, ReadAndWrittenByteExact) {
  const TransferCase& c = GetParam();
  transfer_byte_exact(dir_, root_, c.clock, c.speed_code, c.bps, c.size);
}

// Paced: small files at 9600 bit/s, and one file of two read responses at
// 115200 bit/s. A host that falls behind pauses the line instead of
// overrunning the receive FIFO, so a loaded machine costs time, not data.
INSTANTIATE_TEST_SUITE_P(
    Table, Transfer,
    ::testing::Values(TransferCase{"instant", 0, 115200, 0}, TransferCase{"instant", 0, 115200, 1},
                      TransferCase{"instant", 0, 115200, 65517}, TransferCase{"instant", 0, 115200, 65518},
                      TransferCase{"instant", 0, 115200, 1u << 20}, TransferCase{"paced", 10, 9600, 0},
                      TransferCase{"paced", 10, 9600, 1}, TransferCase{"paced", 10, 9600, 4096},
                      TransferCase{"paced", 0, 115200, 65518}),
    [](const auto& info) { return std::string(info.param.clock) + "_" + std::to_string(info.param.size); });

// ---- several files, refusals ---------------------------------------------------------------

TEST_F(HostFsPty, FiveFilesOpenAtOnceAndRefusals) {
  for (int i = 1; i <= 5; ++i) put_file(root_ / ("f" + std::to_string(i)), "file number " + std::to_string(i));
  Board board(dir_, "instant");
  ASSERT_TRUE(board.loaded());
  Host host(dir_, root_, board.link(), false);
  ASSERT_EQ(board.cmd("ftimeout " + std::to_string(10000 * kSlow)), "ret 0");
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(board.cmd("fopen f" + std::to_string(i)), "ret 0 handle " + std::to_string(i));
  }
  EXPECT_EQ(board.cmd("fopen f1"), "ret -3");
  // Interleaved reads: each handle keeps its own file and position.
  for (int i : {5, 2, 4, 1, 3}) {
    EXPECT_EQ(board.cmd("fread " + std::to_string(i) + " 5"), "ret 0 count 5 hex:66696c6520 \"file \"");
  }
  for (int i : {1, 2, 3, 4, 5}) {
    std::string tail = "number " + std::to_string(i);
    std::string line = board.cmd("fread " + std::to_string(i) + " 100");
    EXPECT_TRUE(starts_with(line, "ret 0 count 8 ")) << line;
    EXPECT_NE(line.find("\"" + tail + "\""), std::string::npos) << line;
  }
  // Read-only: a write is refused and nothing changes.
  EXPECT_EQ(board.cmd("fwrite 3 \"x\""), "ret -4 count 0");
  EXPECT_EQ(file_text(root_ / "f3"), "file number 3");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(board.cmd("fclose " + std::to_string(i)), "ret 0");
  // Escapes and unsendable paths.
  EXPECT_EQ(board.cmd("fopen ../share/f1"), "ret -3");
  EXPECT_EQ(board.cmd("fopen \"a|b\""), "ret -2");
  EXPECT_EQ(board.cmd("fopen /f2"), "ret 0 handle 1");
  EXPECT_EQ(board.finish(), 0) << board.rest();
}

// ---- the host goes away in the middle of a read ------------------------------------------------

// With --reconnect the tool waits for a link that is not there yet, and
// again when its board goes: the next board on the same link is served.
// Without it, a missing link ends it at once with status 1.
TEST_F(HostFsPty, ReconnectWaitsForTheBoardAndServesTheNextOne) {
  put_file(root_ / "a.txt", "abc");
  const fs::path link = dir_.path() / "uart2";
  {
    Host plain(dir_, root_, link, false);
    EXPECT_EQ(plain.exit_status(), 1) << plain.errors();
  }
  Host host(dir_, root_, link, false, {"--reconnect"});
  ASSERT_TRUE(drvuart::test::wait_until([&] { return host.errors().find("waiting for") != std::string::npos; },
                                        kLineDeadline, 1ms))
      << host.errors();
  for (int board_run = 0; board_run < 2; ++board_run) {
    Board board(dir_, "instant");
    ASSERT_TRUE(board.loaded());
    ASSERT_EQ(board.cmd("ftimeout " + std::to_string(10000 * kSlow)), "ret 0");
    EXPECT_EQ(board.cmd("fopen a.txt"), "ret 0 handle 1") << host.errors();
    EXPECT_TRUE(starts_with(board.cmd("fread 1 3"), "ret 0 count 3 hex:616263")) << host.errors();
    EXPECT_EQ(board.finish(), 0) << board.rest();
    EXPECT_TRUE(host.running()) << host.errors();
  }
  EXPECT_EQ(host.stop(), 0) << host.errors();
  EXPECT_NE(host.errors().find("is back"), std::string::npos) << host.errors();
  EXPECT_NE(host.errors().find("waiting for it to come back"), std::string::npos) << host.errors();
}

TEST_F(HostFsPty, HostKilledMidReadTimesOutAndTheNextOpenWorks) {
  const uint32_t size = 4 * 65517;
  const std::string data = random_bytes(size, 99);
  put_file(root_ / "big.bin", data);
  Board board(dir_, "instant");
  ASSERT_TRUE(board.loaded());
  // The response wait follows uart2's rate: at 921600 bit/s a part's is
  // 1.4 s plus the allowance.
  board.set_uart2_speed(20);
  ASSERT_EQ(board.cmd("ftimeout 500"), "ret 0");
  std::string moved_line;
  std::string handle;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Host host(dir_, root_, board.link(), false);
    std::string opened = board.cmd("fopen big.bin");
    ASSERT_TRUE(starts_with(opened, "ret 0 handle ")) << opened;
    handle = opened.substr(13);
    const size_t before = host.served();
    board.send("fread " + handle + " " + std::to_string(size));
    // The second part's request came: the first part is through.
    ASSERT_TRUE(host.wait_served(before + 2)) << host.errors();
    host.kill();
    moved_line = board.result();
    // A read that got through whole before the kill proves nothing: again.
    if (moved_line != "ret 0 count " + std::to_string(size)) break;
  }
  ASSERT_TRUE(starts_with(moved_line, "ret -6 count ")) << moved_line;
  const uint32_t moved = static_cast<uint32_t>(std::stoul(moved_line.substr(13)));
  EXPECT_EQ(moved % 65517, 0u) << "a part was cut";
  EXPECT_GE(moved, 65517u);
  EXPECT_LT(moved, size);

  // A request the dead host never read is still in the PTY; a new host
  // would answer it, and that answer would meet the device's next request
  // (no sequence numbers). A restarted host starts clean, as a serial
  // program that flushes its input on open does.
  {
    int fd = ::open(board.link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  // Back again: a new open works, and the old handle reads on from where
  // the parts that arrived left it.
  Host host(dir_, root_, board.link(), false);
  ASSERT_EQ(board.cmd("ftimeout " + std::to_string(10000 * kSlow)), "ret 0");
  EXPECT_TRUE(starts_with(board.cmd("fopen big.bin"), "ret 0 handle "));
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (uint32_t i = moved; i < moved + 3; ++i) {
    hex.push_back(d[static_cast<uint8_t>(data[i]) >> 4]);
    hex.push_back(d[static_cast<uint8_t>(data[i]) & 15]);
  }
  std::string line = board.cmd("fread " + handle + " 3");
  EXPECT_TRUE(starts_with(line, "ret 0 count 3 hex:" + hex)) << line;
  EXPECT_EQ(board.finish(), 0) << board.rest();
}

// ---- a transmitter that stopped draining --------------------------------------------------

// The byte-callback set-up takes uart2's interrupt, so the main driver's
// transmit ring no longer drains. A write whose 32 KiB part cannot fit the
// ring at once ends with -6 once its bound has passed (1.6 s at 921600
// bit/s with an allowance of 200 ms), as does the next request, and the
// module unloads.
TEST_F(HostFsPty, WriteOnAStoppedTransmitterTimesOutAndTheModuleUnloads) {
  put_file(dir_.path() / "big.bin", random_bytes(200000, 17));
  Board board(dir_, "instant", "hostfs:" + root_.string() + ",rw");
  ASSERT_TRUE(board.loaded()) << board.rest();
  ASSERT_EQ(board.cmd("fopen a.txt"), "ret 0 handle 1");
  ASSERT_EQ(board.cmd("uart2init 921600 off"), "ret 0");
  ASSERT_EQ(board.cmd("ftimeout 200"), "ret 0");
  ASSERT_EQ(board.cmd("fwrite 1 < " + (dir_.path() / "big.bin").string()), "ret -6 count 0");
  EXPECT_EQ(board.cmd("fopen a.txt"), "ret -6");
  EXPECT_EQ(board.cmd("rmmod"), "ret 0");
  EXPECT_EQ(board.finish(), 0) << board.rest();
  EXPECT_EQ(file_text(root_ / "a.txt"), "");
}

// ---- garbage on uart2 -----------------------------------------------------------------------

TEST_F(HostFsPty, GarbageInjectedOnTheLineGivesMalformedAndRecovers) {
  put_file(root_ / "a.txt", "hello, world");
  Board board(dir_, "instant");
  ASSERT_TRUE(board.loaded());
  Host host(dir_, root_, board.link(), false);
  ASSERT_EQ(board.cmd("ftimeout " + std::to_string(10000 * kSlow)), "ret 0");
  ASSERT_EQ(board.cmd("fopen a.txt"), "ret 0 handle 1");
  ASSERT_TRUE(host.wait_served(1));

  // A second writer on the line: the test, through the PTY's slave side.
  int fd = ::open(board.link().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  host.signal(SIGSTOP);
  board.send("fread 1 5");
  // The request is on the line (the stopped host has not taken it): the
  // exchange has started and purged what was there before.
  const size_t request = std::string("UART_READa.txt|0000000000000005\r").size();
  EXPECT_TRUE(drvuart::test::wait_until(
      [&] {
        int n = 0;
        return ::ioctl(fd, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= request;
      },
      kLineDeadline, 1ms));
  const std::string garbage = "FILE_STARThello\x01\x02\x03\x04\x05\x06\x07\x08";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  EXPECT_EQ(board.result(), "ret -7 count 0");
  ::close(fd);

  // The host answers the old request late. Once that answer is in the
  // device's ring (a request made while it is still on its way would take it
  // for its own: there are no sequence numbers), the next exchange purges it.
  host.signal(SIGCONT);
  ASSERT_TRUE(host.wait_served(2));
  const auto until = std::chrono::steady_clock::now() + kLineDeadline;
  std::string stats;
  do {
    stats = board.cmd("stats 2");
  } while (stats.find(" rx_ring:23 ") == std::string::npos && std::chrono::steady_clock::now() < until);
  ASSERT_NE(stats.find(" rx_ring:23 "), std::string::npos) << stats;
  EXPECT_EQ(board.cmd("fread 1 5"), "ret 0 count 5 hex:68656c6c6f \"hello\"");
  EXPECT_EQ(board.cmd("fread 1 100"), "ret 0 count 7 hex:2c20776f726c64 \", world\"");
  EXPECT_EQ(board.finish(), 0) << board.rest();
}

}  // namespace
