// The register-access protocol on port 0: request words in over port 0's
// wire in word mode, reply words out, and what the requests did to the
// registers and memory behind the bus.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "secondary_fixture.h"

namespace drvuart::test {
namespace {

using Poke = std::pair<uint32_t, uint32_t>;  // address, value

struct ExchangeCase {
  std::string name;
  std::vector<Poke> before;     // bus words set up first
  std::vector<uint32_t> in;     // words the host sends
  std::vector<uint32_t> out;    // words the device must send back, in order
  std::vector<Poke> after;      // bus words expected afterwards
  uint64_t bus_errors = 0;      // bus errors the exchange adds
};

std::ostream& operator<<(std::ostream& os, const ExchangeCase& c) { return os << c.name; }

constexpr uint32_t kP1CtrlIndex = (0xfd00c028u - 0xfd000000u) >> 2;  // port 1's UART_CTRL
constexpr uint32_t kPlainIndex = 0x80;                              // 0xfd000200, plain storage
constexpr uint32_t kPlainReg = 0xfd000200u;
constexpr uint32_t kRamWord = kRam >> 2;
constexpr uint32_t s1 = UART2_RESET_WORD_1, s2 = UART2_RESET_WORD_2, s3 = UART2_RESET_WORD_3,
                   s4 = UART2_RESET_WORD_4, s5 = UART2_RESET_WORD_5;

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint32_t> counting(uint32_t first, size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + static_cast<uint32_t>(i);
  return v;
}

std::vector<Poke> ram_words(uint32_t addr, const std::vector<uint32_t>& values) {
  std::vector<Poke> out;
  for (size_t i = 0; i < values.size(); ++i) out.push_back({addr + 4 * static_cast<uint32_t>(i), values[i]});
  return out;
}

std::vector<ExchangeCase> exchange_cases() {
  const std::vector<uint32_t> block64 = counting(0x1000, 64);
  // A reset sent while a block read still waits for its count: the first
  // reset word is that count, and its low 14 bits say how many words come.
  const std::vector<uint32_t> announced(s1 & 0x3FFFu, 0u);
  return {
      {"ReadRegisterIndex", {{0xfd00c028u, 0x305u}}, {0, kP1CtrlIndex}, {header(1), 0x305u}, {}, 0},
      {"RegisterIndexKeepsOnlyItsLow18Bits",
       {{0xfd00c028u, 0x305u}},
       {0, 0xFFFC0000u | kP1CtrlIndex},
       {header(1), 0x305u},
       {},
       0},
      {"WriteRegisterIndexKeepsOnlyItsLow18Bits",
       {},
       {1, 0x00040000u | kPlainIndex, 0xCAFEF00Du},
       {},
       {{kPlainReg, 0xCAFEF00Du}},
       0},
      {"WriteThenReadWordAddress",
       {},
       {12, kRamWord, 0x11223344u, 13, kRamWord},
       {header(1), 0x11223344u},
       {{kRam, 0x11223344u}},
       0},
      {"WordAddressLosesItsTopTwoBits", {}, {12, 0x40000000u | kRamWord, 7}, {}, {{kRam, 7}}, 0},
      {"WordAddressIsNotTheRegisterWindow",
       {{kPlainReg, 0x55}},
       {13, kPlainIndex},  // the word at 0x200, which maps nowhere
       {header(1), 0},
       {{kPlainReg, 0x55}},
       1},
      {"BlockWriteEchoesEachWordAndStoresIt",
       {},
       {5, kRam, 2, 0xD1, 0xD2, 13, kRamWord + 1},
       {0xD1, 0xD2, header(1), 0xD2},
       {{kRam, 0xD1}, {kRam + 4, 0xD2}},
       0},
      {"Opcode28IsTheSameBlockWrite",
       {},
       {28, kRam + 8, 2, 0xE1, 0xE2},
       {0xE1, 0xE2},
       {{kRam + 8, 0xE1}, {kRam + 12, 0xE2}},
       0},
      {"BlockWriteOfZeroWordsEndsAfterTheCount",
       {{kRam, 0x99}},
       {5, kRam, 0, 13, kRamWord},
       {header(1), 0x99},
       {{kRam, 0x99}},
       0},
      {"BlockReadSendsTheAnnouncedWords",
       ram_words(kRam, {1, 2, 3}),
       {9, kRam, 3, 13, kRamWord},
       {header(3), 1, 2, 3, header(1), 1},
       {},
       0},
      {"BlockReadCountIsItsLow14Bits", ram_words(kRam, {1, 2, 3}), {9, kRam, 0xFFFF0002u}, {header(2), 1, 2}, {}, 0},
      {"BlockReadOfZeroWordsSendsTheHeaderAlone",
       ram_words(kRam, {1}),
       {9, kRam, 0, 13, kRamWord},
       {0xC0000000u, header(1), 1},
       {},
       0},
      {"BlockReadAtAnUnalignedRamAddress",
       ram_words(kRam, {0x44332211u, 0x88776655u}),
       {9, kRam + 1, 1},
       {header(1), 0x55443322u},
       {},
       0},
      {"TwoBlockReadsBackToBack",
       ram_words(kRam, block64),
       {9, kRam, 64, 9, kRam, 64},
       cat({{header(64)}, block64, {header(64)}, block64}),
       {},
       0},
      {"UnmappedBlockReadGivesZerosAndBusErrors", {}, {9, kUnmapped, 2}, {header(2), 0, 0}, {}, 2},
      {"UnmappedBlockWriteEchoesAndCountsABusError", {}, {5, kUnmapped, 1, 0xABCD}, {0xABCD}, {}, 1},
      {"UnknownOpcodeIsDroppedWithTheNextWord", ram_words(kRam, {5}), {2, 0, 13, kRamWord}, {header(1), 5}, {}, 0},
      // Reset sequence.
      {"ResetSequenceFromIdleIsAcknowledged", {}, {s1, s2, s3, s4, s5}, {kAck}, {}, 0},
      {"ResetSequenceWithAWordBetweenIsNotAcknowledged", {}, {s1, s2, 0x11111111u, s3, s4, s5}, {}, {}, 0},
      {"FirstResetWordTwiceClearsTheMatch", {}, {s1, s1, s2, s3, s4, s5}, {}, {}, 0},
      {"ResetWordsAsBlockDataAreEchoedStoredAndEndTheBlock",
       {},
       {5, kRam, 100, 0xD1, s1, s2, s3, s4, s5, 13, kRamWord + 1},
       {0xD1, s1, s2, s3, s4, s5, kAck, header(1), s1},
       ram_words(kRam, {0xD1, s1, s2, s3, s4, s5}),
       0},
      {"ResetAfterHalfABlockReadFirstGetsTheBlockItsFirstWordAnnounces",
       {},
       {9, kRam, s1, s2, s3, s4, s5},
       cat({{header(s1)}, announced, {kAck}}),
       {},
       0},
      {"ResetAfterHalfARegisterWriteStoresTheFirstResetWord",
       {},
       {1, kPlainIndex, s1, s2, s3, s4, s5},
       {kAck},
       {{kPlainReg, s1}},
       0},
  };
}

// Every exchange under both interrupt styles: the handler must take each
// word that waits, also those that completed while it ran.
class Exchange : public WordPortTest,
                 public ::testing::WithParamInterface<std::tuple<ExchangeCase, sim::IrqStyle>> {
 protected:
  sim::BoardConfig board_config() const override { return styled(std::get<1>(GetParam())); }
};

TEST_P(Exchange, RepliesAndEffects) {
  const ExchangeCase& c = std::get<0>(GetParam());
  for (const Poke& p : c.before) poke(p.first, p.second);
  const uint64_t errors_before = bus().bus_errors();

  send(c.in);

  EXPECT_EQ(replies(), c.out);
  for (const Poke& p : c.after) {
    EXPECT_EQ(peek(p.first), p.second) << std::hex << "at 0x" << p.first;
  }
  EXPECT_EQ(bus().bus_errors() - errors_before, c.bus_errors);
  // Every exchange ends with the protocol idle: the next word is an opcode.
  EXPECT_EQ(uart2_stats().u4OpPos, 0u);
  EXPECT_EQ(uart2_stats().u4WordTxDropCnt, 0u);
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Exchange,
                         ::testing::Combine(::testing::ValuesIn(exchange_cases()),
                                            ::testing::ValuesIn(kIrqStyles)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + style_name(std::get<1>(info.param));
                         });

using RegAccessTest = EachIrqStyle<WordPortTest>;

// An interrupt of port 0 without a whole word waiting reads nothing and
// changes no state: were a missing word taken as 0, the next request would
// be read as the index of a register read.
TEST_P(RegAccessTest, InterruptWithoutAWordReadsNothing) {
  poke(kRam, 0x77);
  // Three bytes of a word: not yet a word.
  ASSERT_EQ(port0_->send(std::vector<uint8_t>{13, 0, 0}, kMustHappen), 3u);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  const std::vector<Access> seen = traced([&] {
    os().raise_irq(72);
    ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  });
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Access& a) { return a.addr == kP0Data; }), 0);
  EXPECT_EQ(uart2_stats().u4WordCnt, 0u);
  EXPECT_FALSE(os().irq_pending(72));

  ASSERT_EQ(port0_->send(std::vector<uint8_t>{0}, kMustHappen), 1u);
  words_sent_ = 1;
  send({kRamWord});
  EXPECT_EQ(replies(), (std::vector<uint32_t>{header(1), 0x77}));
}

// Opcode 0 sends its header before it reads the register, opcode 13 reads
// the word before it sends the header: what a read of a port-0 register or
// of a register with read side effects shows depends on it.
TEST_P(RegAccessTest, HeaderAndReadOrder) {
  struct Row {
    const char* name;
    std::vector<uint32_t> request;
    uint32_t target;
    bool header_first;
  };
  const Row rows[] = {
      {"register index", {0, kPlainIndex}, kPlainReg, true},
      {"word address", {13, kRamWord}, kRam, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Access> seen = traced([&] { send(r.request); });
    auto header_write = std::find(seen.begin(), seen.end(), Access{kP0Data, header(1), 4, true});
    auto target_read = std::find_if(seen.begin(), seen.end(),
                                    [&](const Access& a) { return a.addr == r.target && !a.write; });
    ASSERT_NE(header_write, seen.end());
    ASSERT_NE(target_read, seen.end());
    EXPECT_EQ(header_write < target_read, r.header_first);
    (void)replies();
  }
}

// Starting gives port 0 to the protocol (word mode, the handler on its
// receive vector, the receive interrupt on); stopping gives it back as it was.
TEST_P(RegAccessTest, StopGivesPortZeroBackAsItWas) {
  struct Row {
    const char* name;
    uint32_t int_en_before;
  };
  clear_log();
  for (const Row& r : {Row{"console interrupt off", 0x00u}, Row{"console interrupt on", 0x80u}}) {
    SCOPED_TRACE(r.name);
    vUart2RegAccessStop();
    EXPECT_EQ(os().isr(72), nullptr);
    poke(kP0IntEn, r.int_en_before | 0x01u);
    ASSERT_EQ(i4Uart2RegAccessStart(), 0);
    EXPECT_NE(os().isr(72), nullptr);
    EXPECT_TRUE(board().serial().word_mode());
    EXPECT_EQ(peek(kP0IntEn), 0x81u);
    EXPECT_TRUE(uart2_stats().fgRegAccessOn);
    // A second start changes nothing.
    ASSERT_EQ(i4Uart2RegAccessStart(), 0);
    vUart2RegAccessStop();
    EXPECT_EQ(os().isr(72), nullptr);
    EXPECT_FALSE(board().serial().word_mode());
    EXPECT_EQ(peek(kP0IntEn), r.int_en_before | 0x01u);
    EXPECT_FALSE(uart2_stats().fgRegAccessOn);
  }
  EXPECT_EQ(log_count("Register access on port 0 started"), 2u);

  // Stopped, a request is not answered: its bytes wait in port 0's FIFO.
  ASSERT_EQ(port0_->send(to_bytes({13, kRamWord}), kMustHappen), 8u);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(board().serial().rx_fifo_level(0), 8u);
  EXPECT_EQ(port0_->available(), 0u);
  EXPECT_EQ(uart2_stats().u4WordCnt, 0u);
  ASSERT_EQ(i4Uart2RegAccessStart(), 0);  // for TearDown's stop
}

// The handler enables port 0's receive interrupt anew by reading UART_INT_EN
// and writing the value back; on another CPU it can read before the stop
// restores the enable and write after. The stop must take the handler away
// first: x_reg_isr waits for a running handler, so once it returns nothing
// can write the enable back on. The hook plays that late write at the
// moment the stop comes to remove the handler, the last moment a running
// handler can still make it.
TEST_P(RegAccessTest, StopLeavesNoEnableBehindALateHandler) {
  ASSERT_EQ(peek(kP0IntEn) & 0x80u, 0x80u);
  const uint32_t read_by_the_handler = peek(kP0IntEn);
  os().set_reg_isr_hook([&](uint16_t vector, x_os_isr_fct isr) {
    if (vector == 72 && isr == nullptr) poke(kP0IntEn, read_by_the_handler);
  });
  vUart2RegAccessStop();
  os().set_reg_isr_hook({});
  EXPECT_EQ(os().isr(72), nullptr);
  EXPECT_EQ(peek(kP0IntEn) & 0x80u, 0u) << "the receive interrupt is on with no handler";
  ASSERT_EQ(i4Uart2RegAccessStart(), 0);  // for TearDown's stop
}

// A start reads out what waits in port 0's receive FIFO: a part of a word
// left there (stray bytes while the protocol was off) would put every word
// after it out of step.
TEST_P(RegAccessTest, StartDiscardsWhatWaitsInTheFifo) {
  poke(kRam, 0x42);
  vUart2RegAccessStop();
  ASSERT_EQ(port0_->send(std::vector<uint8_t>{'\r', 13, 0, 0, 0, 7}, kMustHappen), 6u);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  ASSERT_EQ(board().serial().rx_fifo_level(0), 6u);
  ASSERT_EQ(i4Uart2RegAccessStart(), 0);
  EXPECT_EQ(board().serial().rx_fifo_level(0), 0u);
  EXPECT_EQ(uart2_stats().u4WordCnt, 0u);
  send({13, kRamWord});
  EXPECT_EQ(replies(), (std::vector<uint32_t>{header(1), 0x42}));
}

// A start begins idle, whatever a stopped session left half done.
TEST_P(RegAccessTest, StartBeginsIdle) {
  poke(kRam, 0x42);
  // A block write of three words with one stored, that word the first of
  // the reset sequence.
  send({5, kRam + 4, 3, s1});
  EXPECT_EQ(replies(), (std::vector<uint32_t>{s1}));
  EXPECT_EQ(uart2_stats().u4OpPos, 4u);
  EXPECT_EQ(uart2_stats().u4ResetMatch, 1u);
  vUart2RegAccessStop();
  ASSERT_EQ(i4Uart2RegAccessStart(), 0);
  EXPECT_EQ(uart2_stats().u4OpPos, 0u);
  EXPECT_EQ(uart2_stats().u4ResetMatch, 0u);
  send({13, kRamWord});
  EXPECT_EQ(replies(), (std::vector<uint32_t>{header(1), 0x42}));
}

INSTANTIATE_TEST_SUITE_P(Styles, RegAccessTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
