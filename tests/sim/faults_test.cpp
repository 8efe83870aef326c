// Fault injection on the wires: drops and bit flips, every Nth or seeded.
#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

using Faults = SimTest;

std::vector<uint8_t> receive_all(int port, size_t n) {
  std::vector<uint8_t> got;
  while (got.size() < n && eventually([&] { return rx_count(port) > 0; }, 100ms)) {
    got.push_back(sim_io_read8(reg(port, kData)));
  }
  return got;
}

TEST_F(Faults, DropEveryNthTowardsThePort) {
  auto& ep = board().connect_endpoint(1);
  sim::WireFaults f;
  f.drop_every = 3;
  board().set_faults(1, true, f);
  std::vector<uint8_t> sent, want;
  for (uint8_t i = 1; i <= 30; ++i) {
    sent.push_back(i);
    if (i % 3 != 0) want.push_back(i);
  }
  ASSERT_EQ(ep.send(sent, kMustHappen), sent.size());
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(receive_all(1, 20), want);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(rx_count(1), 0u);
  EXPECT_EQ(board().fault_counts(1, true).dropped, 10u);
  EXPECT_EQ(board().fault_counts(1, true).flipped, 0u);
  EXPECT_EQ(board().fault_counts(1, false).dropped, 0u);  // the other direction is clean
  EXPECT_EQ(serial().counters(1).rx_chars, 20u);
}

TEST_F(Faults, FlipEveryNthFromThePortWhileObserversSeeTheSentFrame) {
  FrameLog frames;
  board().add_observer(&frames);
  auto& ep = board().connect_endpoint(2);
  sim::WireFaults f;
  f.flip_every = 2;
  f.flip_bit = 6;
  board().set_faults(2, false, f);
  for (char c : std::string("abcdef")) sim_io_write8(reg(2, kData), static_cast<uint8_t>(c));
  const auto got = ep.receive(6, kMustHappen);
  board().remove_observer(&frames);
  // Bit 6 of every second character is inverted on the wire.
  EXPECT_EQ(got, (std::vector<uint8_t>{'a', 'b' ^ 0x40, 'c', 'd' ^ 0x40, 'e', 'f' ^ 0x40}));
  EXPECT_EQ(board().fault_counts(2, false).flipped, 3u);
  const auto tx = frames.frames(2, true);
  ASSERT_EQ(tx.size(), 6u);
  EXPECT_EQ(tx[1].ch, 'b');
}

TEST_F(Faults, LoopAppliesBothDirectionsOfTheWire) {
  board().connect_loop(1);
  sim::WireFaults out;
  out.flip_every = 1;
  out.flip_bit = 0;
  board().set_faults(1, false, out);
  sim::WireFaults in;
  in.drop_every = 2;
  board().set_faults(1, true, in);
  for (uint8_t c : {0x10, 0x20, 0x30, 0x40}) sim_io_write8(reg(1, kData), c);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(receive_all(1, 2), (std::vector<uint8_t>{0x11, 0x31}));
  EXPECT_EQ(board().fault_counts(1, false).flipped, 4u);
  EXPECT_EQ(board().fault_counts(1, true).dropped, 2u);
  EXPECT_EQ(serial().counters(1).tx_chars, 4u);
}

// What a seeded random drop and flip do to 400 characters sent to port 1.
std::vector<uint8_t> seeded_run(uint64_t seed, sim::WireFaultCounts& counts) {
  sim::Board b;
  auto& ep = b.connect_endpoint(1);
  sim::WireFaults f;
  f.drop_probability = 0.2;
  f.flip_probability = 0.1;
  f.seed = seed;
  b.set_faults(1, true, f);
  std::vector<uint8_t> sent(400, 0x00);
  EXPECT_EQ(ep.send(sent, kMustHappen), sent.size());
  EXPECT_TRUE(b.wait_wires_idle(kMustHappen));
  std::vector<uint8_t> got;
  for (;;) {
    EXPECT_TRUE(b.wait_wires_idle(kMustHappen));
    if (rx_count(1) == 0) break;
    while (rx_count(1) > 0) got.push_back(sim_io_read8(reg(1, kData)));
  }
  counts = b.fault_counts(1, true);
  return got;
}

TEST(FaultsSeeded, ProbabilitiesAreReproducibleFromTheSeed) {
  sim::WireFaultCounts a{}, b{}, c{};
  const auto run_a = seeded_run(42, a);
  const auto run_b = seeded_run(42, b);
  const auto run_c = seeded_run(7, c);
  EXPECT_EQ(run_a, run_b);
  EXPECT_EQ(a.dropped, b.dropped);
  EXPECT_EQ(a.flipped, b.flipped);
  // What was counted is what happened: drops are missing, flips are the
  // characters that are no longer 0, each with exactly one bit set.
  EXPECT_EQ(run_a.size() + a.dropped, 400u);
  size_t flipped = 0;
  for (uint8_t ch : run_a) {
    if (ch != 0) {
      ++flipped;
      EXPECT_EQ(ch & (ch - 1), 0) << int{ch};
    }
  }
  EXPECT_EQ(flipped, a.flipped);
  // 20 % of 400 with a generous margin: the seed is fixed, so this is exact
  // for a given generator and only guards against a wrong probability.
  EXPECT_GT(a.dropped, 40u);
  EXPECT_LT(a.dropped, 120u);
  EXPECT_GT(a.flipped, 10u);
  EXPECT_NE(run_a, run_c);
}

}  // namespace
}  // namespace drvuart::simtest
