// Line-speed coding: what UART_HwSetBaudRate writes into UART_CTRL for every
// speed value on both ports, what UART_HwGetBaudRate reads back, and what the
// two do with port 0 and bad ports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hw_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

constexpr int kNone = -1;  // the port does not run at this speed
constexpr int kUser = 13;  // the user-defined rate

struct SpeedRow {
  unsigned value;  // RS_232_SPEED_T value, as the 8 bits the setter takes
  int code1;       // speed code on uart1
  int code2;       // speed code on uart2
};

// The speed coding of the two ports; value 0 selects the user-defined rate.
const SpeedRow kSpeedRows[] = {
    {RS_232_SPEED_75, kUser, kUser},
    {RS_232_SPEED_110, 12, kNone},
    {RS_232_SPEED_134, kNone, kNone},
    {RS_232_SPEED_150, kNone, kNone},
    {RS_232_SPEED_300, 11, kNone},
    {RS_232_SPEED_600, kNone, kNone},
    {RS_232_SPEED_1200, 10, kNone},
    {RS_232_SPEED_1800, kNone, kNone},
    {RS_232_SPEED_2400, 9, kNone},
    {RS_232_SPEED_4800, 8, 8},
    {RS_232_SPEED_9600, 7, 7},
    {RS_232_SPEED_14400, kNone, kNone},
    {RS_232_SPEED_19200, 6, kNone},
    {RS_232_SPEED_28800, kNone, kNone},
    {RS_232_SPEED_38400, 5, 5},
    {RS_232_SPEED_57600, 4, 4},
    {RS_232_SPEED_115200, 0, 0},
    {RS_232_SPEED_128000, kNone, kNone},
    {RS_232_SPEED_230400, 1, 1},
    {RS_232_SPEED_460800, 2, 2},
    {RS_232_SPEED_921600, 3, 3},
    {21, kNone, kNone},
    {22, kNone, kNone},
    {128, kNone, kNone},
    {255, kNone, kNone},
};

// A UART_CTRL value with every field busy: low byte 0xc3, speed code 5,
// user-rate field 0xa5 and the unused bits 12..15 and 24..31 set.
constexpr uint32_t kBusyCtrl = 0xa5a5f5c3u;
constexpr uint32_t kBusyLowByte = 0xc3u;

// A record whose every field differs from what a getter might write.
RS_232_SETUP_INFO_T marked_record() {
  return {RS_232_SPEED_1800, RS_232_DATA_LEN_6, RS_232_PARITY_MARK, RS_232_STOP_BIT_1_5};
}

void expect_only_speed_written(const RS_232_SETUP_INFO_T& rec, RS_232_SPEED_T speed) {
  EXPECT_EQ(rec.e_speed, speed);
  EXPECT_EQ(rec.e_data_len, RS_232_DATA_LEN_6);
  EXPECT_EQ(rec.e_parity, RS_232_PARITY_MARK);
  EXPECT_EQ(rec.e_stop_bit, RS_232_STOP_BIT_1_5);
}

std::string not_supported(unsigned value) { return "BaudRate " + std::to_string(value) + " not support\n"; }

std::string user_rate_message(uint32_t ctrl) {
  char text[64];
  std::snprintf(text, sizeof text, "BaudRate set by user,CCR=0x%x\n", ctrl);
  return text;
}

using UartHwSpeed = HwTest;

// Every speed value on both ports, from a UART_CTRL with every field busy:
// the register value (low byte kept, other fields cleared), its accesses,
// the message, and the speed read back.
TEST_F(UartHwSpeed, EverySpeedOnBothPortsCodesAndReadsBack) {
  for (int port : {1, 2}) {
    for (const SpeedRow& row : kSpeedRows) {
      const int code = port == 1 ? row.code1 : row.code2;
      SCOPED_TRACE("port " + std::to_string(port) + ", speed value " + std::to_string(row.value));
      const uint32_t ctrl = ctrl_addr(port);
      poke(ctrl, kBusyCtrl);
      clear_messages();

      auto accesses =
          traced([&] { UART_HwSetBaudRate(static_cast<UINT8>(port), static_cast<UINT8>(row.value)); });

      RS_232_SETUP_INFO_T rec = marked_record();
      UART_HwGetBaudRate(static_cast<UINT8>(port), &rec);

      if (code == kNone) {
        EXPECT_EQ(peek(ctrl), kBusyCtrl);
        EXPECT_TRUE(accesses.empty());
        EXPECT_EQ(messages(), std::vector<std::string>{not_supported(row.value)});
        // The previous speed (code 5 of kBusyCtrl) stays.
        expect_only_speed_written(rec, RS_232_SPEED_38400);
      } else if (code == kUser) {
        const uint32_t with_code = kBusyLowByte | (13u << 8);
        const uint32_t with_field = with_code | (0x0fu << 16);
        EXPECT_EQ(peek(ctrl), with_field);
        EXPECT_EQ(accesses,
                  (std::vector<Access>{R32(ctrl, kBusyCtrl), W32(ctrl, with_code), R32(ctrl, with_code),
                                       W32(ctrl, with_field), R32(ctrl, with_field)}));
        EXPECT_EQ(messages(), std::vector<std::string>{user_rate_message(with_field)});
        // The user-defined rate has no speed value: the record keeps its own.
        expect_only_speed_written(rec, RS_232_SPEED_1800);
      } else {
        const uint32_t expected = kBusyLowByte | (static_cast<uint32_t>(code) << 8);
        EXPECT_EQ(peek(ctrl), expected);
        EXPECT_EQ(accesses, (std::vector<Access>{R32(ctrl, kBusyCtrl), W32(ctrl, expected)}));
        EXPECT_TRUE(messages().empty());
        expect_only_speed_written(rec, static_cast<RS_232_SPEED_T>(row.value));
      }
      EXPECT_EQ(board::assert_count(), 0u);
    }
  }
}

TEST_F(UartHwSpeed, UserRateMessageIsLowerCaseHexWithoutLeadingZeros) {
  poke(kP1Ctrl, 0);
  UART_HwSetBaudRate(1, RS_232_SPEED_75);
  EXPECT_EQ(peek(kP1Ctrl), 0x000f0d00u);
  EXPECT_EQ(messages(), std::vector<std::string>{"BaudRate set by user,CCR=0xf0d00\n"});

  // A table speed afterwards leaves the register at its low byte alone.
  UART_HwSetBaudRate(1, RS_232_SPEED_115200);
  EXPECT_EQ(peek(kP1Ctrl), 0u);
}

TEST_F(UartHwSpeed, TheSpeedDecidesTheLineRate) {
  UART_HwSetBaudRate(1, RS_232_SPEED_9600);
  UART_HwSetBaudRate(2, RS_232_SPEED_460800);
  EXPECT_EQ(board().serial().baud(1), 9600u);
  EXPECT_EQ(board().serial().baud(2), 460800u);
}

struct CodeRow {
  uint32_t code;
  int speed;  // kNone: the getter writes nothing
};

// Each code reads back as the speed that the setter programs with it.
const CodeRow kCodeRows[] = {
    {0, RS_232_SPEED_115200},
    {1, RS_232_SPEED_230400},
    {2, RS_232_SPEED_460800},
    {3, RS_232_SPEED_921600},
    {4, RS_232_SPEED_57600},
    {5, RS_232_SPEED_38400},
    {6, RS_232_SPEED_19200},
    {7, RS_232_SPEED_9600},
    {8, RS_232_SPEED_4800},
    {9, RS_232_SPEED_2400},
    {10, RS_232_SPEED_1200},
    {11, RS_232_SPEED_300},
    {12, RS_232_SPEED_110},
    {13, kNone},
    {14, kNone},
    {15, kNone},
};

TEST_F(UartHwSpeed, EveryCodeReadsBackOnBothPorts) {
  for (int port : {1, 2}) {
    for (const CodeRow& row : kCodeRows) {
      SCOPED_TRACE("port " + std::to_string(port) + ", code " + std::to_string(row.code));
      // The other fields are busy: only bits 8..11 may decide.
      poke(ctrl_addr(port), 0xfffff0ffu | (row.code << 8));
      RS_232_SETUP_INFO_T rec = marked_record();
      UART_HwGetBaudRate(static_cast<UINT8>(port), &rec);
      expect_only_speed_written(
          rec, row.speed == kNone ? RS_232_SPEED_1800 : static_cast<RS_232_SPEED_T>(row.speed));
    }
  }
  EXPECT_EQ(board::assert_count(), 0u);
}

TEST_F(UartHwSpeed, SetterIgnoresPortZeroAndAssertsOnBadPorts) {
  const uint32_t before1 = peek(kP1Ctrl), before2 = peek(kP2Ctrl);
  auto accesses = traced([] { UART_HwSetBaudRate(0, RS_232_SPEED_115200); });
  EXPECT_TRUE(accesses.empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(board::assert_count(), 0u);

  for (UINT8 bad : {UINT8{3}, UINT8{255}}) {
    SCOPED_TRACE("port " + std::to_string(bad));
    board::reset_asserts();
    accesses = traced([&] { UART_HwSetBaudRate(bad, RS_232_SPEED_75); });
    EXPECT_TRUE(accesses.empty());
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(board::assert_count(), 1u);
    EXPECT_EQ(board::last_assert().expr, "0");
    EXPECT_EQ(board::last_assert().file, kHwSource);
  }
  EXPECT_EQ(peek(kP1Ctrl), before1);
  EXPECT_EQ(peek(kP2Ctrl), before2);
}

TEST_F(UartHwSpeed, GetterReportsCodeZeroForPortZeroAndBadPorts) {
  poke(kP1Ctrl, 7u << 8);
  poke(kP2Ctrl, 7u << 8);
  for (UINT8 port : {UINT8{0}, UINT8{3}, UINT8{255}}) {
    SCOPED_TRACE("port " + std::to_string(port));
    board::reset_asserts();
    RS_232_SETUP_INFO_T rec = marked_record();
    auto accesses = traced([&] { UART_HwGetBaudRate(port, &rec); });
    EXPECT_TRUE(accesses.empty());
    expect_only_speed_written(rec, RS_232_SPEED_115200);
    if (port == 0) {
      EXPECT_EQ(board::assert_count(), 0u);
    } else {
      ASSERT_EQ(board::assert_count(), 1u);
      EXPECT_EQ(board::last_assert().expr, "0");
      EXPECT_EQ(board::last_assert().file, kHwSource);
    }
  }
}

TEST_F(UartHwSpeed, GetterWithoutRecordWritesNothing) {
  UART_HwGetBaudRate(1, nullptr);
  UART_HwGetBaudRate(3, nullptr);
  EXPECT_EQ(board::assert_count(), 1u);  // the bad port only
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace drvuart::test
