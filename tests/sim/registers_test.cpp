// Register semantics of ports 1 and 2: FIFO counts, overruns, status bits,
// interrupt causes, speed codes.
#include <functional>
#include <tuple>

#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

class PortRegs : public SimTest, public ::testing::WithParamInterface<int> {
 protected:
  int port() const { return GetParam(); }
};

TEST_P(PortRegs, TxFreeCountAndOverrunAtTheSixteenthFifoWrite) {
  const int p = port();
  auto& ep = board().connect_endpoint(p);
  board().freeze_wires(true);  // nothing leaves the shifter meanwhile
  EXPECT_EQ(tx_free(p), 15u);
  for (unsigned i = 1; i <= 17; ++i) {
    SCOPED_TRACE(i);
    sim_io_write8(reg(p, kData), static_cast<uint8_t>('a' + i - 1));
    // The first character goes straight into the shifter and takes no FIFO
    // place; the next fifteen fill the FIFO; the one after is dropped.
    const unsigned want_free = i == 1 ? 15 : (i <= 16 ? 16 - i : 0);
    EXPECT_EQ(tx_free(p), want_free);
    EXPECT_EQ(serial().counters(p).tx_overruns, i <= 16 ? 0u : i - 16);
  }
  board().freeze_wires(false);
  ASSERT_TRUE(eventually([&] { return tx_free(p) == 15 && ep.available() == 16; }));
  EXPECT_EQ(ep.receive(16, 0ms), bytes_of("abcdefghijklmnop"));
  EXPECT_EQ(serial().counters(p).tx_chars, 16u);
  EXPECT_EQ(serial().tx_fifo_level(p), 0u);
}

TEST_P(PortRegs, TxEmptyStatusIsSetWhenTheFifoRunsEmpty) {
  const int p = port();
  board().connect_endpoint(p);
  board().freeze_wires(true);
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0u);
  sim_io_write8(reg(p, kData), 'a');  // idle transmitter: the FIFO runs empty at once
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0x8u);
  sim_io_write32(reg(p, kIntSta), 0x8);
  sim_io_write8(reg(p, kData), 'b');
  sim_io_write8(reg(p, kData), 'c');
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0u);  // 'b' and 'c' wait in the FIFO
  board().freeze_wires(false);
  ASSERT_TRUE(eventually([&] { return serial().tx_fifo_level(p) == 0; }));
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0x8u);  // 'c' moved into the shifter
}

TEST_P(PortRegs, StatusBitsClearByWritingOne) {
  const int p = port();
  const struct {
    uint32_t written;
    uint32_t left;
  } cases[] = {{0x0, 0xa}, {0x2, 0x8}, {0x8, 0x2}, {0xa, 0x0}, {0xffffffffu, 0x0}, {0x5, 0xa}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    bus().poke32(reg(p, kIntSta), 0xa);
    sim_io_write32(reg(p, kIntSta), c.written);
    EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), c.left);
  }
  // A byte write acknowledges on its own lane only.
  bus().poke32(reg(p, kIntSta), 0xa);
  sim_io_write8(reg(p, kIntSta), 0x2);
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0x8u);
  sim_io_write8(reg(p, kIntSta) + 1, 0x8);
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)), 0x8u);
}

TEST_P(PortRegs, RxFifoCountsAndPopsInOrderWithoutLossInInstantMode) {
  const int p = port();
  auto& ep = board().connect_endpoint(p);
  EXPECT_EQ(sim_io_read8(reg(p, kData)), 0);  // empty reads 0
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(ep.send(data, kMustHappen), data.size());
  // Back-pressure: the FIFO fills to 31 and the rest waits on the wire.
  ASSERT_TRUE(eventually([&] { return rx_count(p) == 31; }));
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(rx_count(p), 31u);
  EXPECT_EQ(sim_io_read32(reg(p, kFifoCnt)), 31u | (15u << 8));
  EXPECT_EQ(sim_io_read32(reg(p, kIntSta)) & 0x2, 0x2u);
  std::vector<uint8_t> got;
  while (got.size() < data.size()) {
    if (!eventually([&] { return rx_count(p) > 0; })) break;
    // 32-bit reads of the data register deliver the character in bits 0..7.
    got.push_back(static_cast<uint8_t>(got.size() % 2 ? sim_io_read8(reg(p, kData))
                                                      : sim_io_read32(reg(p, kData))));
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(serial().counters(p).rx_chars, 100u);
  EXPECT_EQ(serial().counters(p).rx_overruns, 0u);
}

TEST_P(PortRegs, PacedRxOverrunsAtTheThirtySecondCharacter) {
  boot(paced());
  const int p = port();
  auto& ep = board().connect_endpoint(p);
  std::vector<uint8_t> data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i);
  ASSERT_EQ(ep.send(data, kMustHappen), 32u);
  // Nobody drains the FIFO, so the count is exact whatever the timing.
  ASSERT_TRUE(eventually([&] {
    auto c = serial().counters(p);
    return c.rx_chars + c.rx_overruns == 32;
  }));
  EXPECT_EQ(serial().counters(p).rx_chars, 31u);
  EXPECT_EQ(serial().counters(p).rx_overruns, 1u);
  EXPECT_EQ(rx_count(p), 31u);
  for (size_t i = 0; i < 31; ++i) EXPECT_EQ(sim_io_read8(reg(p, kData)), data[i]) << i;
  EXPECT_EQ(rx_count(p), 0u);
}

TEST_P(PortRegs, EnabledCausesRaiseTheVectorAndDisabledOnesDoNot) {
  const int p = port();
  const uint16_t vec = vector_of(p);
  IrqCounter::install(vec);
  auto& ep = board().connect_endpoint(p);
  const struct {
    uint32_t int_en;
    bool rx;  // the cause: a received character (else a transmitted one)
    int raises;
  } cases[] = {{0x2, true, 1}, {0x8, true, 0}, {0x0, true, 0},  {0xa, true, 1},
               {0x8, false, 1}, {0x2, false, 0}, {0x0, false, 0}, {0xa, false, 1},
               {0xf5, true, 0}, {0xf5, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "int_en " << c.int_en << (c.rx ? " rx" : " tx"));
    board().freeze_wires(true);
    sim_io_write32(reg(p, kIntEn), c.int_en);
    sim_io_write32(reg(p, kIntSta), 0xa);
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    IrqCounter::calls[vec] = 0;
    if (c.rx) {
      ASSERT_EQ(ep.send("r"), 1u);
      board().freeze_wires(false);
      ASSERT_TRUE(eventually([&] { return rx_count(p) == 1; }));
      EXPECT_EQ(sim_io_read32(reg(p, kIntSta)) & 0x2, 0x2u);
    } else {
      sim_io_write8(reg(p, kData), 't');  // straight into the shifter: bit 3
      EXPECT_EQ(sim_io_read32(reg(p, kIntSta)) & 0x8, 0x8u);
    }
    // The raise is latched before the cause is visible, so this wait covers it.
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    EXPECT_EQ(IrqCounter::calls[vec].load(), c.raises);
    board().freeze_wires(false);
    (void)sim_io_read8(reg(p, kData));
    ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
    (void)ep.receive(ep.available(), 0ms);
  }
}

TEST_P(PortRegs, EnablingAPendingCauseRaisesAtOnce) {
  const int p = port();
  const uint16_t vec = vector_of(p);
  IrqCounter::install(vec);
  board().freeze_wires(true);
  sim_io_write8(reg(p, kData), 't');  // bit 3 set while disabled
  ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(IrqCounter::calls[vec].load(), 0);
  sim_io_write32(reg(p, kIntEn), 0x8);
  ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(IrqCounter::calls[vec].load(), 1);
  sim_io_write32(reg(p, kIntEn), 0x8);  // already enabled: no new edge
  ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
  EXPECT_EQ(IrqCounter::calls[vec].load(), 1);
}

TEST_P(PortRegs, SpeedCodesSelectTheirRates) {
  sim::BoardConfig cfg;
  cfg.user_rate = 31250;
  boot(cfg);
  const int p = port();
  const uint32_t want[16] = {115200, 230400, 460800, 921600, 57600, 38400, 19200, 9600,
                             4800,   2400,   1200,   300,    110,   31250, 31250, 31250};
  auto& ep = board().connect_endpoint(p);
  (void)ep;
  for (uint32_t code = 0; code < 16; ++code) {
    SCOPED_TRACE(code);
    // Bits outside 8..11 do not change the rate.
    sim_io_write32(reg(p, kCtrl), (code << 8) | 0x0f00a5u * (code == 13));
    EXPECT_EQ(serial().baud(p), want[code]);
  }
  sim_io_write32(reg(p, kCtrl), 0xffff00ffu);  // code 0 with every other bit set
  EXPECT_EQ(serial().baud(p), 115200u);
  EXPECT_EQ(sim_io_read32(reg(p, kCtrl)), 0xffff00ffu);  // plain storage otherwise
  // The default user rate.
  boot({});
  sim_io_write32(reg(p, kCtrl), 13u << 8);
  EXPECT_EQ(serial().baud(p), 1200u);
}

TEST_P(PortRegs, FifoCountIsReadOnlyAndUnusedOffsetsAreStorage) {
  const int p = port();
  sim_io_write32(reg(p, kFifoCnt), 0xffffffffu);
  EXPECT_EQ(sim_io_read32(reg(p, kFifoCnt)), 15u << 8);
  for (uint32_t r : {0x04u, 0x10u, 0x14u}) {
    sim_io_write32(reg(p, r), 0xc0ffee00u | r);
    EXPECT_EQ(sim_io_read32(reg(p, r)), 0xc0ffee00u | r);
  }
  EXPECT_EQ(bus().bus_errors(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Uarts, PortRegs, ::testing::Values(1, 2),
                         [](const auto& info) { return "uart" + std::to_string(info.param); });

// When each style raises: one sequence of register accesses and characters,
// with the raises each step adds under the level and the burst style. The
// handler only counts: it reads nothing and acknowledges nothing.
class StyleRaises : public SimTest, public ::testing::WithParamInterface<std::tuple<int, sim::IrqStyle>> {};

TEST_P(StyleRaises, EachStepRaisesAsItsStyleSays) {
  // Plain variables, not a structured binding: the lambdas below capture them.
  const int p = std::get<0>(GetParam());
  const sim::IrqStyle style = std::get<1>(GetParam());
  sim::BoardConfig config;
  config.irq_style[static_cast<size_t>(p)] = style;
  boot(config);
  const uint16_t vec = vector_of(p);
  IrqCounter::install(vec);
  auto& ep = board().connect_endpoint(p);
  sim_io_write32(reg(p, kIntEn), 0x0a);
  auto arrive = [&](const char* c) {
    const unsigned before = rx_count(p);
    ASSERT_EQ(ep.send(c), 1u);
    ASSERT_TRUE(eventually([&] { return rx_count(p) == before + 1; }));
  };
  const struct {
    const char* what;
    std::function<void()> act;
    int level, burst;
  } steps[] = {
      {"first character", [&] { arrive("a"); }, 1, 1},
      {"second character, bit 1 still set", [&] { arrive("b"); }, 1, 0},
      {"read that leaves one", [&] { (void)sim_io_read8(reg(p, kData)); }, 1, 0},
      {"read of the last", [&] { (void)sim_io_read8(reg(p, kData)); }, 0, 0},
      {"character into the empty FIFO, bit 1 still set", [&] { arrive("c"); }, 1, 0},
      {"acknowledge bit 1, read the last",
       [&] {
         sim_io_write32(reg(p, kIntSta), 0x2);
         (void)sim_io_read8(reg(p, kData));
       },
       0, 0},
      {"character after the acknowledgement", [&] { arrive("d"); }, 1, 1},
      {"write into the idle transmitter", [&] { sim_io_write8(reg(p, kData), 't'); }, 1, 1},
      {"FIFO runs empty again, bit 3 still set", [&] { sim_io_write8(reg(p, kData), 'u'); }, 1, 0},
      {"acknowledge bit 3, then write",
       [&] {
         sim_io_write32(reg(p, kIntSta), 0x8);
         sim_io_write8(reg(p, kData), 'v');
       },
       1, 1},
      {"receive enabled anew while bit 1 is set",
       [&] {
         sim_io_write32(reg(p, kIntEn), 0x08);
         sim_io_write32(reg(p, kIntEn), 0x0a);
       },
       1, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    const int before = IrqCounter::calls[vec].load();
    s.act();
    // The raise is latched within the access (or the clock's batch that
    // moved the character), so this wait covers it.
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    EXPECT_EQ(IrqCounter::calls[vec].load() - before, style == sim::IrqStyle::Burst ? s.burst : s.level);
  }
  x_os_isr_fct old = nullptr;
  x_reg_isr(vec, nullptr, &old);
}

INSTANTIATE_TEST_SUITE_P(UartsAndStyles, StyleRaises,
                         ::testing::Combine(::testing::Values(1, 2),
                                            ::testing::Values(sim::IrqStyle::Level, sim::IrqStyle::Burst)),
                         [](const auto& info) {
                           return "uart" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == sim::IrqStyle::Burst ? "_burst" : "_level");
                         });

}  // namespace
}  // namespace drvuart::simtest
