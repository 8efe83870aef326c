// Port control of the register layer: initialisation of uart1 and uart2 with
// the system registers, transmit-interrupt switching, pin groups and the line
// features the hardware does not offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

using UartHwPort = HwTest;

// Each pair holds the value poked in before the init call and the value the register must hold
// after it.
struct SysCfgRow {
  uint32_t c8_before, c8_after;
  uint32_t r114_before, r114_after;
};

// A row shows both what init forces and what it leaves alone. Starting from 0xffffffff, SYS_CFG_C8
// loses bits 0..3 and its bits 20..22 become 010 while bit 23 stays set, which gives 0xffaffff0.
// Starting from 0x0fbfffff, SYS_CFG_114 lacks just bits 22 and 28, so setting them gives
// 0x1fffffff.
TEST_F(UartHwPort, InitProgramsBothPortsAndTheSystemRegisters) {
  const SysCfgRow rows[] = {
      // SYS_CFG_C8: bits 0..3 cleared, bits 20..22 = 2; SYS_CFG_114: bits 22 and 28 set.
      {0x00000000u, 0x00200000u, 0x00000000u, 0x10400000u},
      {0xffffffffu, 0xffaffff0u, 0xffffffffu, 0xffffffffu},
      {0x0050000au, 0x00200000u, 0x0fbfffffu, 0x1fffffffu},
  };
  // The rows share one board, so every register that init touches is seeded again for each row;
  // otherwise a row would start from the results of the one before.
  for (const SysCfgRow& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "SYS_CFG_C8 0x" << row.c8_before << ", SYS_CFG_114 0x"
                                    << row.r114_before);
    poke(kP1Ctrl, 0x12345678u);
    poke(kP2Ctrl, 0x9abcdef0u);
    poke(kP1IntEn, 0x80000104u);  // other enables of uart1 survive
    poke(kP2IntEn, 0x000000f5u);  // uart2's are replaced
    // Port 0 is seeded with a nonzero value so that the check after init can tell an untouched
    // register from a cleared one.
    poke(kP0IntEn, 0x80u);
    poke(kSysCfgC8, row.c8_before);
    poke(kSysCfg114, row.r114_before);
    clear_messages();

    auto accesses = traced([] { UART_HwInit(); });

    // The whole sequence is compared, so an added, missing or reordered access fails. The enable
    // register of uart1 is read and gets 0x0a ORed in (0x80000104 becomes 0x8000010e), while that
    // of uart2 is written with 0x0a without a read, so nothing of 0xf5 remains.
    EXPECT_EQ(accesses, (std::vector<Access>{
                            W32(kP1Ctrl, 0),
                            R32(kP1IntEn, 0x80000104u),
                            W32(kP1IntEn, 0x8000010eu),
                            R32(kSysCfgC8, row.c8_before),
                            W32(kSysCfgC8, row.c8_after),
                            R32(kSysCfg114, row.r114_before),
                            W32(kSysCfg114, row.r114_after),
                            W32(kP2Ctrl, 0),
                            W32(kP2IntEn, 0x0au),
                        }));
    EXPECT_EQ(peek(kP1Ctrl), 0u);
    EXPECT_EQ(peek(kP2Ctrl), 0u);
    EXPECT_EQ(peek(kP1IntEn), 0x8000010eu);
    EXPECT_EQ(peek(kP2IntEn), 0x0au);
    EXPECT_EQ(peek(kP0IntEn), 0x80u);
    EXPECT_EQ(peek(kSysCfgC8), row.c8_after);
    EXPECT_EQ(peek(kSysCfg114), row.r114_after);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Uart1 init OK!\n", "Uart2 init OK!\n"}));
  }
  EXPECT_EQ(board::assert_count(), 0u);
}

// Both ports are first moved to other speeds, so the result must come from this init call. The
// speed is then checked from two sides: what the register layer reports and what the board's
// serial block uses.
TEST_F(UartHwPort, InitReturnsBothPortsTo115200) {
  UART_HwSetBaudRate(1, RS_232_SPEED_9600);
  UART_HwSetBaudRate(2, RS_232_SPEED_75);
  UART_HwInit();
  for (UINT8 port : {UINT8{1}, UINT8{2}}) {
    RS_232_SETUP_INFO_T rec{};
    UART_HwGetBaudRate(port, &rec);
    EXPECT_EQ(rec.e_speed, RS_232_SPEED_115200) << "port " << int{port};
    EXPECT_EQ(board().serial().baud(port), 115200u) << "port " << int{port};
  }
}

// Disabling starts from the enabled value, not from the first one, so a bit 3 that was set at the
// start does not come back: 0x0a stays 0x0a when enabled and ends as 0x02.
struct TxIntrRow {
  uint32_t before;
  uint32_t enabled;   // after UART_HwEnableTxIntr
  uint32_t disabled;  // after UART_HwDiableTxIntr from there
};

TEST_F(UartHwPort, TxInterruptSwitchTouchesBitThreeOnly) {
  const TxIntrRow rows[] = {
      {0x00000000u, 0x00000008u, 0x00000000u},
      {0x00000002u, 0x0000000au, 0x00000002u},
      {0xfffffff7u, 0xffffffffu, 0xfffffff7u},
      {0x0000000au, 0x0000000au, 0x00000002u},
  };
  for (int port : {1, 2}) {
    for (const TxIntrRow& row : rows) {
      SCOPED_TRACE(testing::Message() << "port " << port << std::hex << ", INT_EN 0x" << row.before);
      const uint32_t reg = int_en_addr(port);
      poke(reg, row.before);
      auto accesses = traced([&] { UART_HwEnableTxIntr(static_cast<UINT8>(port)); });
      // One read and one write are expected even when bit 3 is already set, as in the last row;
      // the write is not skipped.
      EXPECT_EQ(accesses, (std::vector<Access>{R32(reg, row.before), W32(reg, row.enabled)}));
      UART_HwDiableTxIntr(static_cast<UINT8>(port));
      EXPECT_EQ(peek(reg), row.disabled);
    }
  }
}

// Other ports are ignored silently: no register access, no message and no assertion report.
TEST_F(UartHwPort, TxInterruptSwitchIgnoresOtherPorts) {
  poke(kP0IntEn, 0x80u);
  for (UINT8 port : {UINT8{0}, UINT8{3}, UINT8{255}}) {
    auto accesses = traced([&] {
      UART_HwEnableTxIntr(port);
      UART_HwDiableTxIntr(port);
    });
    EXPECT_TRUE(accesses.empty()) << "port " << int{port};
  }
  EXPECT_EQ(peek(kP0IntEn), 0x80u);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(board::assert_count(), 0u);
}

constexpr const char* kBadGroup = "ERROR:The second parameter is not right!!!\n";
// The text is expected as one log record, although it prints as three lines.
constexpr const char* kBadPort =
    "ERROR:The first parameter is not right!!!\n\t\tUART_PORT_1--uart1\n\t\tUART_PORT_2--uart2\n";

// The selector is wider than the 32-bit value it is compared with, so -1 cannot collide with a
// real selector.
struct PinRow {
  unsigned port;
  uint32_t group;
  int64_t selector;  // -1: bsp_pinset is not called
  uint32_t function;
  const char* error;  // message after the first line, or nullptr
};

// A group is valid only together with its port: group 0 routes on port 1 but is refused on port 2,
// and each port refuses the other's groups and the end markers.
TEST_F(UartHwPort, PinGroupsRouteOrReport) {
  const PinRow rows[] = {
      {1, 0, 92, 0, nullptr},
      {1, UART1_GPIO3_GPIO2, 92, 1, nullptr},
      {1, UART1_VOUTD9_VOUTD8, 92, 5, nullptr},
      {1, UART1_AOSDATA4_AOSDATA3, 92, 8, nullptr},
      {1, UART1_PIN_GRP_MAX, -1, 0, kBadGroup},
      {1, UART2_GPIO7_GPIO6, -1, 0, kBadGroup},
      {1, UART_PIN_GRP_FORCE_32BIT, -1, 0, kBadGroup},
      {2, 0, -1, 0, kBadGroup},
      {2, UART1_AOSDATA4_AOSDATA3, -1, 0, kBadGroup},
      {2, UART1_PIN_GRP_MAX, -1, 0, kBadGroup},
      {2, UART2_GPIO7_GPIO6, 84, 1, nullptr},
      {2, UART2_VOUTD11_VOUTD10, 84, 4, nullptr},
      {2, UART2_AOSDATA2_AOSDATA1, 84, 6, nullptr},
      {2, UART2_PIN_GRP_MAX, -1, 0, kBadGroup},
      {2, UART_PIN_GRP_FORCE_32BIT, -1, 0, kBadGroup},
      {0, UART1_NFRBN2_NFCEN2, -1, 0, kBadPort},
      {3, UART2_GPIO7_GPIO6, -1, 0, kBadPort},
      {255, UART1_GPIO3_GPIO2, -1, 0, kBadPort},
  };
  for (const PinRow& row : rows) {
    SCOPED_TRACE("port " + std::to_string(row.port) + ", group " + std::to_string(row.group));
    clear_messages();
    // Recorded calls add up until reset, and the check below wants exactly one for this row.
    board::reset_pinset();
    auto accesses = traced(
        [&] { UART_HwSelectPin(static_cast<UINT8>(row.port), static_cast<UART_PIN_GRP_T>(row.group)); });

    // This first line is logged for refused calls too, so a routed call leaves one record and a
    // refused one leaves two, the error last.
    std::vector<std::string> expected{"UART_HwSelectPin, u1Port=" + std::to_string(row.port) +
                                      ", t_uart_pin_group=" + std::to_string(row.group) + "\n"};
    if (row.error) expected.push_back(row.error);
    EXPECT_EQ(messages(), expected);

    const auto calls = board::pinset_calls();
    if (row.selector < 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].selector, static_cast<uint32_t>(row.selector));
      EXPECT_EQ(calls[0].function, row.function);
    }
    EXPECT_TRUE(accesses.empty());  // routing is the board's, not a register of the serial block
  }
  EXPECT_EQ(board::assert_count(), 0u);
}

// The line features the hardware does not offer: the setters and two of the
// getters check the port, nothing touches a register or the record.
TEST_F(UartHwPort, UnofferedLineFeaturesCheckThePortOnly) {
  // The lambdas capture nothing, so they convert to plain function pointers; those for the setters
  // ignore the record.
  struct Op {
    const char* name;
    bool checks_port;
    void (*call)(UINT8 port, RS_232_SETUP_INFO_T* rec);
  };
  const Op ops[] = {
      {"SetParity", true, [](UINT8 p, RS_232_SETUP_INFO_T*) { UART_HwSetParity(p, RS_232_PARITY_ODD); }},
      {"SetStopBit", true, [](UINT8 p, RS_232_SETUP_INFO_T*) { UART_HwSetStopBit(p, RS_232_STOP_BIT_2); }},
      {"SetDataLen", true, [](UINT8 p, RS_232_SETUP_INFO_T*) { UART_HwSetDataLen(p, RS_232_DATA_LEN_7); }},
      {"GetParity", false, [](UINT8 p, RS_232_SETUP_INFO_T* r) { UART_HwGetParity(p, r); }},
      {"GetStopBit", true, [](UINT8 p, RS_232_SETUP_INFO_T* r) { UART_HwGetStopBit(p, r); }},
      {"GetDataLen", true, [](UINT8 p, RS_232_SETUP_INFO_T* r) { UART_HwGetDataLen(p, r); }},
  };
  for (const Op& op : ops) {
    for (UINT8 port : {UINT8{0}, UINT8{1}, UINT8{2}, UINT8{3}, UINT8{255}}) {
      SCOPED_TRACE(std::string(op.name) + " on port " + std::to_string(port));
      board::reset_asserts();
      // The record is filled with known values so that a getter writing any field would be
      // noticed.
      RS_232_SETUP_INFO_T rec{RS_232_SPEED_1800, RS_232_DATA_LEN_6, RS_232_PARITY_MARK, RS_232_STOP_BIT_1_5};
      auto accesses = traced([&] { op.call(port, &rec); });
      EXPECT_TRUE(accesses.empty());
      EXPECT_EQ(rec.e_speed, RS_232_SPEED_1800);
      EXPECT_EQ(rec.e_data_len, RS_232_DATA_LEN_6);
      EXPECT_EQ(rec.e_parity, RS_232_PARITY_MARK);
      EXPECT_EQ(rec.e_stop_bit, RS_232_STOP_BIT_1_5);
      // Only ports above 2 are reported, so port 0 passes the check quietly. SetParity on port 3
      // gives one report, on port 0 none, and GetParity gives none even on port 255.
      if (op.checks_port && port > 2) {
        ASSERT_EQ(board::assert_count(), 1u);
        EXPECT_EQ(board::last_assert().expr, "0");
        EXPECT_EQ(board::last_assert().file, kHwSource);
      } else {
        EXPECT_EQ(board::assert_count(), 0u);
      }
    }
  }
  // The log was not cleared between calls, so this covers every operation and port; messages()
  // leaves out the lines of the assertion reports raised above.
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace drvuart::test
