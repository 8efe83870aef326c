// Timing on the wire: paced characters take their frame time, instant ones
// advance each line's virtual time by one frame.
#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

using Timing = SimTest;

constexpr uint64_t kFrame115200 = 86806;          // ns, 10 bit times
constexpr uint64_t kKiBAt115200 = 1024 * kFrame115200;  // about 88.9 ms

void write_all(int port, const std::vector<uint8_t>& data) {
  for (uint8_t c : data) {
    ASSERT_TRUE(eventually([&] { return tx_free(port) > 0; }));
    sim_io_write8(reg(port, kData), c);
  }
}

TEST_F(Timing, InstantKiBTakesItsFramesOfVirtualTime) {
  auto& ep = board().connect_endpoint(1);
  write_all(1, std::vector<uint8_t>(1024, 'x'));
  EXPECT_EQ(ep.receive(1024, kMustHappen).size(), 1024u);
  EXPECT_EQ(board().wire_time_ns(1), kKiBAt115200);
  // The other lines' time did not move.
  EXPECT_EQ(board().wire_time_ns(2), 0u);
  // A slower rate: each frame takes longer.
  sim_io_write32(reg(1, kCtrl), 7u << 8);  // 9600
  write_all(1, {'y'});
  EXPECT_EQ(ep.receive(1, kMustHappen).size(), 1u);
  EXPECT_EQ(board().wire_time_ns(1), kKiBAt115200 + 1041667);
}

TEST_F(Timing, PacedKiBReceivedTakesAbout89MsOfWireTime) {
  boot(paced());
  FrameLog frames;
  board().add_observer(&frames);
  auto& ep = board().connect_endpoint(2);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ep.send(std::vector<uint8_t>(1024, 'r'), kMustHappen), 1024u);
  ASSERT_TRUE(eventually([&] {
    auto c = serial().counters(2);
    return c.rx_chars + c.rx_overruns == 1024;
  }));
  const auto wall = std::chrono::steady_clock::now() - t0;
  board().remove_observer(&frames);
  const auto rx = frames.frames(2, false);
  ASSERT_EQ(rx.size(), 1024u);
  // Queued characters follow back to back on the wire's timeline, so the
  // span is exact whatever the machine's load.
  for (size_t i = 1; i < rx.size(); ++i) {
    ASSERT_EQ(rx[i].t_start - rx[i - 1].t_start, kFrame115200) << i;
  }
  const uint64_t span = rx.back().t_start + kFrame115200 - rx.front().t_start;
  EXPECT_EQ(span, kKiBAt115200);
  // Nothing arrives before its time on the wall clock either.
  EXPECT_GE(wall, std::chrono::nanoseconds(kKiBAt115200 - 2 * kFrame115200));
}

TEST_F(Timing, PacedKiBSentNeverLeavesFasterThanTheRate) {
  boot(paced());
  FrameLog frames;
  board().add_observer(&frames);
  auto& ep = board().connect_endpoint(1);
  const auto t0 = std::chrono::steady_clock::now();
  write_all(1, std::vector<uint8_t>(1024, 't'));
  EXPECT_EQ(ep.receive(1024, kMustHappen).size(), 1024u);
  const auto wall = std::chrono::steady_clock::now() - t0;
  board().remove_observer(&frames);
  const auto tx = frames.frames(1, true);
  ASSERT_EQ(tx.size(), 1024u);
  // A slow writer may leave gaps; frames never overlap or shrink.
  for (size_t i = 1; i < tx.size(); ++i) {
    ASSERT_GE(tx[i].t_start - tx[i - 1].t_start, kFrame115200) << i;
  }
  EXPECT_GE(tx.back().t_start + kFrame115200 - tx.front().t_start, kKiBAt115200);
  EXPECT_GE(wall, std::chrono::nanoseconds(kKiBAt115200 - 2 * kFrame115200));
  // Paced lines run on the wall clock since boot.
  const uint64_t now = board().wire_time_ns(1);
  EXPECT_GE(now, tx.back().t_start + kFrame115200);
}

TEST_F(Timing, PacedFramesCarryThePortsRate) {
  boot(paced());
  FrameLog frames;
  board().add_observer(&frames);
  auto& ep = board().connect_endpoint(1);
  sim_io_write32(reg(1, kCtrl), 3u << 8);  // 921600
  board().freeze_wires(true);  // 'b' queues behind 'a' however slow this thread is
  write_all(1, {'a', 'b'});
  board().freeze_wires(false);
  EXPECT_EQ(ep.receive(2, kMustHappen).size(), 2u);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  sim_io_write32(reg(1, kCtrl), 4u << 8);  // 57600
  write_all(1, {'c'});
  EXPECT_EQ(ep.receive(1, kMustHappen).size(), 1u);
  board().remove_observer(&frames);
  const auto tx = frames.frames(1, true);
  ASSERT_EQ(tx.size(), 3u);
  EXPECT_EQ(tx[0].baud, 921600u);
  EXPECT_EQ(tx[1].baud, 921600u);
  EXPECT_EQ(tx[2].baud, 57600u);
  EXPECT_EQ(tx[1].t_start - tx[0].t_start, 10851u);  // back to back at 921600
  EXPECT_GE(tx[2].t_start, tx[1].t_start + 10851u);
}

}  // namespace
}  // namespace drvuart::simtest
