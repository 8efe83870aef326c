// Line parameters and capability on top of the register layer.
#include <algorithm>
#include <cstring>

#include "core_fixture.h"
#include "uart_hw.h"

namespace drvuart::test {
namespace {

class ParamsTest : public CoreTest {
 protected:
  // The speed code sits in bits 8 to 11 of the control register: a value of 0x0700 gives code 7,
  // which the table pairs with 9600.
  uint32_t speed_code(int port) { return (peek(reg(port, kOffCtrl)) >> 8) & 0xf; }
};

// A setup record and what must be seen after setting it: in the register, in the log, and through
// both read functions.
struct ParamCase {
  const char* name;
  int port;
  RS_232_SETUP_INFO_T setup;
  uint32_t code;           // speed code after
  const char* message;     // printed by the register layer, or ""
  uint32_t read_speed;     // e_speed that UART_GetParameter reports
  uint32_t capability_bps; // ui4_speed of UART_GetCapability
};
std::ostream& operator<<(std::ostream& os, const ParamCase& c) { return os << c.name; }

class ParamTableTest : public ParamsTest, public ::testing::WithParamInterface<ParamCase> {};

// Sets the record, then checks the result from three sides: the register, UART_GetParameter and
// UART_GetCapability. Fields other than the speed are accepted but do not come back.
TEST_P(ParamTableTest, OnlyTheSpeedReachesTheHardware) {
  const ParamCase& c = GetParam();
  const UINT8 port = static_cast<UINT8>(c.port);
  const uint32_t other = c.port == 1 ? 2 : 1;
  // The control register of the port not under test is saved to show that the call stays within
  // its own port.
  const uint32_t other_ctrl = peek(reg(static_cast<int>(other), kOffCtrl));

  EXPECT_EQ(UART_SetParameter(port, &c.setup), 1);

  EXPECT_EQ(speed_code(c.port), c.code);
  EXPECT_EQ(peek(reg(static_cast<int>(other), kOffCtrl)), other_ctrl);
  // An empty message means that nothing at all may be printed, so a supported speed has to be
  // silent.
  if (*c.message != '\0') {
    EXPECT_GE(log_count(c.message), 1u) << c.message;
  } else {
    EXPECT_TRUE(messages().empty());
  }
  RS_232_SETUP_INFO_T got;
  // The 0x5a fill makes sure that the zero fields checked below were written by the call and were
  // not zero by chance.
  std::memset(&got, 0x5a, sizeof got);
  EXPECT_EQ(UART_GetParameter(port, &got), 1);
  EXPECT_EQ(static_cast<uint32_t>(got.e_speed), c.read_speed);
  EXPECT_EQ(got.e_data_len, RS_232_DATA_LEN_4) << "the record is cleared; nothing else is read back";
  EXPECT_EQ(got.e_parity, RS_232_PARITY_NONE);
  EXPECT_EQ(got.e_stop_bit, RS_232_STOP_BIT_1);
  RS_232_CAPABILITY_INFO_T cap;
  std::memset(&cap, 0x5a, sizeof cap);
  UART_GetCapability(port, &cap);
  // The capability is the current rate in bit/s, not a maximum. It is 0 for the user-defined rate,
  // while e_speed still names that setting.
  EXPECT_EQ(cap.ui4_speed, c.capability_bps);
  EXPECT_EQ(cap.ui4_data_len, 0u);
  EXPECT_EQ(cap.ui4_parity, 0u);
  EXPECT_EQ(cap.ui4_stop_bit, 1u);
  EXPECT_TRUE(assert_texts().empty());
}

// Takes a plain number so that the table can pass values outside the named speeds, such as 272.
constexpr RS_232_SETUP_INFO_T setup(uint32_t speed) {
  return {static_cast<RS_232_SPEED_T>(speed), RS_232_DATA_LEN_8, RS_232_PARITY_NONE, RS_232_STOP_BIT_1};
}

// Only the low 8 bits of the speed count: 272 is 256 + 16, so it acts as 16 and gives 115200, and
// 0xffffff0a acts as 10 and gives 9600. Speeds that are not supported print a message and fall
// back to code 0, which reads back as 115200.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamTableTest,
    ::testing::Values(
        ParamCase{"uart1_9600_with_other_fields",
                  1,
                  {RS_232_SPEED_9600, RS_232_DATA_LEN_7, RS_232_PARITY_EVEN, RS_232_STOP_BIT_2},
                  7,
                  "",
                  RS_232_SPEED_9600,
                  9600},
        ParamCase{"low_8_bits_of_the_speed", 1, setup(272), 0, "", RS_232_SPEED_115200, 115200},
        ParamCase{"any_32_bit_speed_field", 1, setup(0xffffff0au), 7, "", RS_232_SPEED_9600, 9600},
        ParamCase{"uart1_110", 1, setup(RS_232_SPEED_110), 12, "", RS_232_SPEED_110, 110},
        ParamCase{"uart1_38400", 1, setup(RS_232_SPEED_38400), 5, "", RS_232_SPEED_38400, 38400},
        ParamCase{"uart2_921600", 2, setup(RS_232_SPEED_921600), 3, "", RS_232_SPEED_921600, 921600},
        ParamCase{"uart2_19200_not_supported", 2, setup(RS_232_SPEED_19200), 0, "BaudRate 12 not support\n",
                  RS_232_SPEED_115200, 115200},
        ParamCase{"uart1_128000_not_supported", 1, setup(RS_232_SPEED_128000), 0, "BaudRate 17 not support\n",
                  RS_232_SPEED_115200, 115200},
        ParamCase{"user_defined_rate", 1, setup(RS_232_SPEED_75), 13, "BaudRate set by user,CCR=0x",
                  RS_232_SPEED_75, 0}),
    [](const ::testing::TestParamInfo<ParamCase>& i) { return std::string(i.param.name); });

// Nothing is set first, so these are the values found after boot. Port 0 reports the same as the
// other two.
TEST_F(ParamsTest, AfterHardwareInitialisationAndOnPort0) {
  for (int port : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "port " << port);
    RS_232_SETUP_INFO_T got;
    EXPECT_EQ(UART_GetParameter(static_cast<UINT8>(port), &got), 1);
    EXPECT_EQ(got.e_speed, RS_232_SPEED_115200);
    RS_232_CAPABILITY_INFO_T cap;
    UART_GetCapability(static_cast<UINT8>(port), &cap);
    EXPECT_EQ(cap.ui4_speed, 115200u);
    EXPECT_EQ(cap.ui4_data_len, 0u);
    EXPECT_EQ(cap.ui4_parity, 0u);
    EXPECT_EQ(cap.ui4_stop_bit, 1u);
  }
  EXPECT_TRUE(assert_texts().empty());
}

// The setter and getter return 1 for a null record without a single register access. The
// capability call may read registers, so only writes are ruled out for it.
TEST_F(ParamsTest, NullRecordsTouchNothing) {
  const auto acc = traced([] {
    EXPECT_EQ(UART_SetParameter(1, nullptr), 1);
    EXPECT_EQ(UART_GetParameter(1, nullptr), 1);
  });
  EXPECT_TRUE(acc.empty());
  const auto cap_acc = traced([] { UART_GetCapability(2, nullptr); });
  EXPECT_TRUE(std::none_of(cap_acc.begin(), cap_acc.end(), [](const Access& a) { return a.write; }));
  EXPECT_TRUE(assert_texts().empty());
}

// The return value is 1 even for a bad port; the failure shows only as an assertion.
TEST_F(ParamsTest, BadPortFailsTheAssertionAndChangesNothing) {
  const RS_232_SETUP_INFO_T s = setup(RS_232_SPEED_9600);
  const auto acc = traced([&] { EXPECT_EQ(UART_SetParameter(3, &s), 1); });
  // Reads are allowed here; the rule is that no register is written.
  EXPECT_TRUE(std::none_of(acc.begin(), acc.end(), [](const Access& a) { return a.write; }));
  ASSERT_FALSE(board::asserts().empty());
  // The first entry is the one that matters, since later layers may assert as well.
  EXPECT_EQ(board::asserts().front().expr, "0");
  EXPECT_EQ(board::asserts().front().file, kDrvSource) << "the core checks first";
  // Without this the last check would find the setter's assertion instead of the getter's.
  clear_asserts();
  RS_232_SETUP_INFO_T got;
  EXPECT_EQ(UART_GetParameter(3, &got), 1);
  // A bad port still fills the record, with 115200.
  EXPECT_EQ(got.e_speed, RS_232_SPEED_115200);
  EXPECT_EQ(board::asserts().front().file, kDrvSource);
}

TEST_F(ParamsTest, ControlLines) {
  const auto acc = traced([] {
    EXPECT_EQ(UART_GetControlLine(1, nullptr), 1);
    // Starts at 0 so that the 1 below must come from the call.
    UINT8 v = 0;
    EXPECT_EQ(UART_GetControlLine(2, &v), 1);
    EXPECT_EQ(v, 1);
    // For a valid port the setter accepts the value and touches no register; only a bad port, as
    // below, has an effect, and that is the assertion.
    UART_SetControlLine(1, 5);
  });
  EXPECT_TRUE(acc.empty());
  EXPECT_TRUE(assert_texts().empty());
  UART_SetControlLine(3, 0);
  EXPECT_EQ(assert_texts(), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace drvuart::test
