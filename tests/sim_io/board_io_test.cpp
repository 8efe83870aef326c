// The outside-world far ends and the trace on the real board: the port is
// driven through its registers (UART_DATA, UART_CTRL, UART_FIFO_CNT), no
// driver; the instant clock keeps it fast and deterministic.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "board.h"
#include "bus.h"
#include "io/far_end_factory.h"
#include "io/pty_far_end.h"
#include "io/vcd_writer.h"
#include "io_test_util.h"
#include "port_registers.h"
#include "serial_block.h"
#include "x_hal_io.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

BoardConfig instant() {
  BoardConfig cfg;
  cfg.clock = ClockMode::Instant;
  cfg.realtime = false;
  return cfg;
}

using BoardPty = NeedsPyserial;

// A pyserial client on the symlink: what it types arrives in uart1's RX
// FIFO, what uart1 transmits reaches it; it closes and comes back twice.
// Replacing the wire removes the link.
TEST_F(BoardPty, PyserialClientRoundTripsThroughTheRegisters) {
  TempDir dir;
  const std::string link = dir.file("uart1");
  Board board(instant());
  set_speed_code(1, 0);
  std::string error;
  auto far = make_far_end("pty:" + link, &error);
  ASSERT_TRUE(far) << error;
  const std::string slave = dynamic_cast<PtyFarEnd&>(*far).slave_path();
  board.connect(1, std::move(far));
  EXPECT_EQ(board.describe(1), "pty " + slave + " (link " + link + ")");

  constexpr int kRounds = 3;
  Subprocess client({kPython, "-c", kRoundTripScript, link, std::to_string(kRounds),
                     "typed into uart1, round %d\n", "uart1 answers round %d\n"});
  for (int r = 0; r < kRounds; ++r) {
    const std::string typed = "typed into uart1, round " + std::to_string(r) + "\n";
    ASSERT_LE(typed.size(), 31u);  // fits the RX FIFO
    EXPECT_EQ(receive(1, typed.size()), typed);
    ASSERT_TRUE(transmit(1, "uart1 answers round " + std::to_string(r) + "\n"));
  }
  EXPECT_EQ(client.wait(), 0) << client.output();
  EXPECT_EQ(board.serial().counters(1).rx_overruns, 0u);

  board.connect_null(1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// On the instant clock the port sends faster than any client reads: a
// client that pauses holds the transmitter once the kernel's buffer and the
// far end's queue are full, instead of losing what overflows them.
TEST(BoardPtyPace, AClientThatPausesLosesNothingOnTheInstantClock) {
  Board board(instant());
  set_speed_code(1, 0);
  std::string error;
  auto far = PtyFarEnd::open("", &error);
  ASSERT_TRUE(far) << error;
  const std::string slave = far->slave_path();
  board.connect(1, std::move(far));
  UniqueFd client(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(static_cast<bool>(client));

  // Twice what the kernel's buffer and the far end's queue hold together.
  constexpr size_t kBytes = 256 * 1024;
  const std::vector<uint8_t> data = pattern_range(0, kBytes);
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    sent = transmit(1, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  });
  std::vector<uint8_t> got;
  // Two pauses, far shorter than the time after which a client counts as
  // gone: the writer meanwhile fills everything in front of the client.
  std::this_thread::sleep_for(500ms);
  bool paused_again = false;
  const auto until = Clock::now() + kMustHappen;
  while (got.size() < kBytes && Clock::now() < until) {
    if (!paused_again && got.size() >= kBytes / 2) {
      paused_again = true;
      std::this_thread::sleep_for(500ms);
    }
    pollfd p{client.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      uint8_t buf[4096];
      const ssize_t n = ::read(client.get(), buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  }
  writer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(got.size(), kBytes);
  EXPECT_TRUE(got == data) << "the client got other bytes than the port sent";
  EXPECT_EQ(board.far_end_counts(1).dropped_slow, 0u);
  // The far end counts a write once it has returned, maybe after the client read it.
  EXPECT_TRUE(eventually([&] { return board.far_end_counts(1).delivered == kBytes; }));
}

TEST(BoardFile, CaptureAppendsWhatThePortSends) {
  TempDir dir;
  const std::string path = dir.file("uart2.cap");
  { std::ofstream(path) << "previous session\n"; }
  const std::string text = "boot log line 1\nboot log line 2\n";
  {
    Board board(instant());
    set_speed_code(2, 0);
    std::string error;
    auto far = make_far_end("file:" + path, &error);
    ASSERT_TRUE(far) << error;
    board.connect(2, std::move(far));
    ASSERT_TRUE(transmit(2, text));
    ASSERT_TRUE(eventually([&] { return board.serial().counters(2).tx_chars == text.size(); }));
  }  // the board detaches the far end, which writes the rest
  EXPECT_EQ(read_file(path), "previous session\n" + text);
}

using BoardVcd = NeedsSigrok;

// Two ports at two rates, each on its own instant timeline, and a received
// text on a third wire: sigrok-cli decodes each wire to its text.
TEST_F(BoardVcd, TraceOfTransmittedTextDecodesAtTwoRates) {
  TempDir dir;
  const std::string path = dir.file("board.vcd");
  const std::string fast = "uart1 says hello at 115200 bit/s";
  const std::string slow = "and uart2 at 9600";
  const std::string inbound = "typed at uart1";
  std::string error;
  auto vcd = VcdWriter::open(path, &error);
  ASSERT_TRUE(vcd) << error;
  {
    Board board(instant());
    board.add_observer(vcd.get());
    set_speed_code(1, 0);  // 115200
    set_speed_code(2, 7);  // 9600
    Endpoint& peer = board.connect_endpoint(1);
    ASSERT_EQ(peer.send(inbound), inbound.size());
    ASSERT_TRUE(transmit(1, fast));
    ASSERT_TRUE(transmit(2, slow));
    EXPECT_EQ(receive(1, inbound.size()), inbound);
    ASSERT_TRUE(eventually([&] {
      return board.serial().counters(1).tx_chars == fast.size() &&
             board.serial().counters(2).tx_chars == slow.size();
    }));
    board.remove_observer(vcd.get());
  }
  ASSERT_TRUE(vcd->close(&error)) << error;
  EXPECT_EQ(vcd->frames(), fast.size() + slow.size() + inbound.size());
  ASSERT_EQ(parse_vcd(read_file(path)).error, "");

  EXPECT_EQ(sigrok_decode(path, "uart1_tx", 115200, dir), fast);
  EXPECT_EQ(sigrok_decode(path, "uart2_tx", 9600, dir), slow);
  EXPECT_EQ(sigrok_decode(path, "uart1_rx", 115200, dir), inbound);
  // A wire decoded at the wrong rate is not the text: the timing is real.
  EXPECT_NE(sigrok_decode(path, "uart2_tx", 115200, dir), slow);
}

// Value changes an 8N1 line makes for `text` (idle and stop bits are 1).
size_t changes_of(const std::string& text) {
  size_t n = 0;
  int prev = 1;
  for (unsigned char c : text) {
    for (int k = 0; k < 10; ++k) {
      int v = k == 0 ? 0 : k == 9 ? 1 : (c >> (k - 1)) & 1;
      n += v != prev;
      prev = v;
    }
  }
  return n;
}

// With the board's flush period and the board still running, the text
// reaches the file by itself, the file so far is well formed, and
// sigrok-cli decodes it from the running capture.
TEST_F(BoardVcd, RunningCaptureIsWrittenAndDecodes) {
  TempDir dir;
  const std::string path = dir.file("running.vcd");
  const std::string text = "written while the board runs";
  std::string error;
  auto vcd = VcdWriter::open(path, &error, VcdWriter::kDefaultChunkFrames, VcdWriter::kBoardFlushEvery);
  ASSERT_TRUE(vcd) << error;
  Board board(instant());
  board.add_observer(vcd.get());
  set_speed_code(1, 0);  // 115200
  board.connect_endpoint(1);
  ASSERT_TRUE(transmit(1, text));
  ParsedVcd v;
  ASSERT_TRUE(eventually([&] {
    std::string so_far = read_file(path);
    so_far.erase(so_far.rfind('\n') + 1);
    v = parse_vcd(so_far);
    size_t on_tx = 0;
    for (const auto& c : v.changes) on_tx += c.wire == 2;
    return !v.error.empty() || on_tx == changes_of(text);
  })) << "uart1_tx's changes not written";
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.names.size(), 6u);
  EXPECT_EQ(sigrok_decode(path, "uart1_tx", 115200, dir), text);
  EXPECT_EQ(vcd->late(), 0u);
  board.remove_observer(vcd.get());
}

}  // namespace
}  // namespace drvuart::sim::io
