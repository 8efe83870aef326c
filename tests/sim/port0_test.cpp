// Port 0, the debug port: status bits, byte and word ("non-transparent")
// mode, its receive interrupt.
#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

using Port0 = SimTest;

constexpr uint32_t kStRx = 0x1, kStTx = 0x2, kStConsole = 0x40;

uint32_t status() { return sim_io_read32(reg(0, kStatus)); }

TEST_F(Port0, StatusBitsInByteMode) {
  auto& ep = board().connect_endpoint(0);
  EXPECT_EQ(status(), kStTx | kStConsole);
  serial().set_console_input_flag(false);
  EXPECT_EQ(status(), kStTx);
  serial().set_console_input_flag(true);
  ASSERT_EQ(ep.send("xy"), 2u);
  ASSERT_TRUE(eventually([&] { return serial().rx_fifo_level(0) == 2; }));
  EXPECT_EQ(status(), kStRx | kStTx | kStConsole);
  EXPECT_EQ(sim_io_read32(reg(0, kData)), uint32_t{'x'});  // a 32-bit read moves one byte
  EXPECT_EQ(sim_io_read8(reg(0, kData)), 'y');
  EXPECT_EQ(status() & kStRx, 0u);
  EXPECT_EQ(sim_io_read32(reg(0, kData)), 0u);
  sim_io_write32(reg(0, kData), 0x1234u | 'q');  // only the low byte leaves
  sim_io_write8(reg(0, kData), 'r');
  EXPECT_EQ(ep.receive(2, kMustHappen), (std::vector<uint8_t>{0x34 | 'q', 'r'}));
  EXPECT_FALSE(serial().word_mode());
  EXPECT_EQ(serial().baud(0), 115200u);
  sim_io_write32(reg(0, kCtrl), 7u << 8);  // port 0 has no speed code
  EXPECT_EQ(serial().baud(0), 115200u);
}

TEST_F(Port0, ConsoleFlagIsABoardSetting) {
  sim::BoardConfig cfg;
  cfg.console_input_flag = false;
  boot(cfg);
  EXPECT_EQ(status() & kStConsole, 0u);
  sim_io_write32(reg(0, kStatus), kStConsole);  // not writable from the bus
  EXPECT_EQ(status() & kStConsole, 0u);
}

TEST_F(Port0, WordModeMovesLittleEndianWords) {
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kStatus), 2);
  EXPECT_TRUE(serial().word_mode());
  EXPECT_EQ(status(), kStTx | kStConsole);

  // Receive: bit 0 waits for a whole word; an early read pops nothing.
  ASSERT_EQ(ep.send(std::vector<uint8_t>{0x11, 0x22, 0x33}, kMustHappen), 3u);
  ASSERT_TRUE(eventually([&] { return serial().rx_fifo_level(0) == 3; }));
  EXPECT_EQ(status() & kStRx, 0u);
  EXPECT_EQ(sim_io_read32(reg(0, kData)), 0u);
  EXPECT_EQ(serial().rx_fifo_level(0), 3u);
  ASSERT_EQ(ep.send(std::vector<uint8_t>{0x44, 0xaa, 0xbb, 0xcc, 0xdd}, kMustHappen), 5u);
  ASSERT_TRUE(eventually([&] { return serial().rx_fifo_level(0) == 8; }));
  EXPECT_EQ(status() & kStRx, kStRx);
  EXPECT_EQ(bus().peek32(reg(0, kData)), 0x44332211u);  // the debug view pops nothing
  EXPECT_EQ(sim_io_read32(reg(0, kData)), 0x44332211u);
  EXPECT_EQ(sim_io_read32(reg(0, kData)), 0xddccbbaau);
  EXPECT_EQ(status() & kStRx, 0u);

  // Transmit: a word leaves as four bytes, lowest first.
  sim_io_write32(reg(0, kData), 0x04030201u);
  sim_io_write32(reg(0, kData), 0xc0000400u);
  EXPECT_EQ(ep.receive(8, kMustHappen),
            (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x00, 0x04, 0x00, 0xc0}));
  EXPECT_EQ(serial().counters(0).tx_chars, 8u);
  EXPECT_EQ(serial().counters(0).rx_chars, 8u);

  // Writing 0 returns to byte mode.
  sim_io_write32(reg(0, kStatus), 0);
  EXPECT_FALSE(serial().word_mode());
}

TEST_F(Port0, WordModeTransmitterTakesWholeWordsOnly) {
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kStatus), 2);
  board().freeze_wires(true);
  // 16-byte FIFO and the shifter: four words fit (the first byte sits in
  // the shifter), the fifth does not and is dropped whole.
  for (uint32_t w = 1; w <= 4; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(status() & kStTx, kStTx);
    sim_io_write32(reg(0, kData), 0x01010101u * w);
  }
  EXPECT_EQ(status() & kStTx, 0u);
  sim_io_write32(reg(0, kData), 0x55555555u);
  EXPECT_EQ(serial().counters(0).tx_overruns, 1u);
  board().freeze_wires(false);
  const auto got = ep.receive(16, kMustHappen);
  ASSERT_EQ(got.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], i / 4 + 1) << i;
  EXPECT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(ep.available(), 0u);
}

// A handler shaped like the word protocol's: one unit (byte or word) per
// call, read without looking at the status, the controller acknowledged
// last.
struct Port0Handler {
  static inline std::mutex mu;
  static inline std::vector<uint32_t> got;
  static inline std::atomic<int> calls{0};
  static void isr(UINT16 vector) {
    calls.fetch_add(1);
    const uint32_t v = sim_io_read32(reg(0, kData));
    {
      std::lock_guard lk(mu);
      got.push_back(v);
    }
    BIM_ClearIrq(vector);
  }
  static std::vector<uint32_t> taken() {
    std::lock_guard lk(mu);
    return got;
  }
};

class Port0Irq : public Port0 {
 protected:
  void SetUp() override {
    Port0::SetUp();
    Port0Handler::got.clear();
    Port0Handler::calls = 0;
    x_os_isr_fct old = nullptr;
    ASSERT_EQ(x_reg_isr(sim::kVectorUart0, &Port0Handler::isr, &old), OSR_OK);
  }
  void TearDown() override {
    x_os_isr_fct old = nullptr;
    x_reg_isr(sim::kVectorUart0, nullptr, &old);
    Port0::TearDown();
  }
  // Sends bytes, waits until they are in the FIFO, and until no interrupt
  // is pending or running.
  void arrive(sim::Endpoint& ep, std::vector<uint8_t> bytes) {
    const size_t before = serial().rx_fifo_level(0);
    ASSERT_EQ(ep.send(bytes, kMustHappen), bytes.size());
    ASSERT_TRUE(eventually([&] { return serial().rx_fifo_level(0) == before + bytes.size(); }));
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
  }
};

TEST_F(Port0Irq, DisabledOrOtherEnableBitsRaiseNothing) {
  auto& ep = board().connect_endpoint(0);
  arrive(ep, {1});
  sim_io_write32(reg(0, kIntEn), 0x7f);  // every bit but 7
  arrive(ep, {2});
  sim_io_write32(reg(0, kStatus), 2);
  arrive(ep, {3, 4});  // a whole word waits now
  EXPECT_EQ(Port0Handler::calls.load(), 0);
  EXPECT_EQ(serial().rx_fifo_level(0), 4u);
}

TEST_F(Port0Irq, ByteModeRaisesForEveryCharacter) {
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kIntEn), 0x80);
  ASSERT_EQ(ep.send("hello"), 5u);
  ASSERT_TRUE(eventually([] { return Port0Handler::taken().size() == 5; }));
  EXPECT_EQ(Port0Handler::taken(), (std::vector<uint32_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(Port0Irq, WordModeRaisesForCompletedWordsOnly) {
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kIntEn), 0x80);
  sim_io_write32(reg(0, kStatus), 2);
  arrive(ep, {1, 2, 3});
  EXPECT_EQ(Port0Handler::calls.load(), 0);
  ASSERT_EQ(ep.send(std::vector<uint8_t>{4}, kMustHappen), 1u);
  ASSERT_TRUE(eventually([] { return Port0Handler::taken().size() == 1; }));
  EXPECT_EQ(Port0Handler::taken()[0], 0x04030201u);
}

TEST_F(Port0Irq, WordsArrivingTogetherAreEachHandled) {
  // Ten words at once: more than the FIFO holds, and most of them complete
  // while the handler runs or the vector is pending.
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kIntEn), 0x80);
  sim_io_write32(reg(0, kStatus), 2);
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> words;
  for (uint32_t w = 0; w < 10; ++w) {
    words.push_back(0xa0b0c000u + w);
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(words.back() >> (8 * i)));
  }
  ASSERT_EQ(ep.send(bytes, kMustHappen), bytes.size());
  ASSERT_TRUE(eventually([&] { return Port0Handler::taken().size() >= words.size(); }));
  EXPECT_EQ(Port0Handler::taken(), words);
}

TEST_F(Port0Irq, EnablingWhileAWordWaitsRaises) {
  auto& ep = board().connect_endpoint(0);
  sim_io_write32(reg(0, kStatus), 2);
  arrive(ep, {5, 6, 7, 8});
  EXPECT_EQ(Port0Handler::calls.load(), 0);
  sim_io_write32(reg(0, kIntEn), 0x80);
  ASSERT_TRUE(eventually([] { return Port0Handler::taken().size() == 1; }));
  EXPECT_EQ(Port0Handler::taken()[0], 0x08070605u);
}

// Per burst, port 0 raises only when data comes to wait: a handler that
// takes one unit per call gets one call for a burst, and the rest waits for
// it until it enables its interrupt anew (which raises while data waits).
class Port0BurstIrq : public Port0Irq {
 protected:
  void SetUp() override {
    sim::BoardConfig config;
    config.irq_style[0] = sim::IrqStyle::Burst;
    boot(config);
    Port0Handler::got.clear();
    Port0Handler::calls = 0;
    x_os_isr_fct old = nullptr;
    ASSERT_EQ(x_reg_isr(sim::kVectorUart0, &Port0Handler::isr, &old), OSR_OK);
  }
};

TEST_F(Port0BurstIrq, OneCallPerBurstUntilEnabledAnew) {
  struct Row {
    const char* name;
    bool word_mode;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> first, second;  // taken by the burst's call, then after re-enabling
  };
  const Row rows[] = {
      {"byte mode", false, bytes_of("hello"), {'h'}, {'h', 'e'}},
      {"word mode", true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x04030201u}, {0x04030201u, 0x08070605u}},
  };
  auto& ep = board().connect_endpoint(0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    sim_io_write32(reg(0, kIntEn), 0);
    while (serial().rx_fifo_level(0) > 0) (void)sim_io_read8(reg(0, kData));
    sim_io_write32(reg(0, kStatus), r.word_mode ? 2 : 0);
    sim_io_write32(reg(0, kIntEn), 0x80);
    Port0Handler::got.clear();
    ASSERT_EQ(ep.send(r.bytes, kMustHappen), r.bytes.size());
    ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    EXPECT_EQ(Port0Handler::taken(), r.first) << "what remains raises nothing";
    sim_io_write32(reg(0, kIntEn), 0);
    sim_io_write32(reg(0, kIntEn), 0x80);
    ASSERT_TRUE(board().os().wait_irq_idle(kMustHappen));
    EXPECT_EQ(Port0Handler::taken(), r.second);
  }
}

}  // namespace
}  // namespace drvuart::simtest
