// The "drvuart" device on the virtual board: load and unload, the file
// operations and the control commands, seen from a process.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mod_fixture.h"
#include "uart_drv.h"
#include "x_kernel.h"

namespace drvuart::test {
namespace {

// Exercises the character device through open, ioctl, read, write and close, and checks each step
// by return value, device log lines, setting records and the virtual board's registers and
// counters. A file starts on a shared ungrouped record and moves to the record of one of three
// ports once command 1 attaches it, so many tests compare settings() before and after a call.
// Order matters: an open resets the ungrouped port, mode and speed, and the log is cleared after
// the set-up because message lists are compared whole. Tables of cases drive the parameterised
// tests, and data tests wait for characters to arrive before they act on them.
constexpr uint32_t kP2IntEn = 0xfd00c078u;
constexpr uint32_t kP1Ctrl = 0xfd00c028u;
constexpr uint32_t kP1Data = 0xfd00c020u;

// Packs each word low byte first, whatever the host's byte order: the word 5 becomes 05 00 00 00.
// Four words give the 16-byte parameter block, two give the 8-byte header of command 16.
std::string bytes(std::initializer_list<uint32_t> words) {
  std::string out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
  }
  return out;
}

// ---------------------------------------------------------------- load, unload

TEST_F(ModTest, LoadRegistersTheDeviceAndStartsTheCore) {
  EXPECT_EQ(kern().chrdev_name(UART_DEV_MAJOR), "drvuart");
  // Handlers 70 and 65 serve throughout as the sign that the core is up: set after a load, null
  // after an unload or a refused load.
  EXPECT_NE(os().isr(70), nullptr);
  EXPECT_NE(os().isr(65), nullptr);
  EXPECT_GE(os().live_threads(), 1u);
  EXPECT_NE(kern().find_symbol("UART_Init"), nullptr);
  EXPECT_NE(kern().find_symbol("UART_Uninit"), nullptr);
  const Settings s = settings();
  // The five values are port, mode, speed code, open count and time-out. After a load the
  // ungrouped record already names port 1, mode 1 and code 16 (115200 bit/s), while the port
  // records are zero even in their port number.
  EXPECT_SETTING(s.ungroup, setting(1, 1, 16, 0, 0));
  for (const auto& p : s.port) EXPECT_SETTING(p, setting(0, 0, 0, 0, 0));
}

TEST_F(ModTest, LoadMessageAndUnloadStopsEverything) {
  ASSERT_EQ(kern().rmmod("drvuart"), 0);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>uart device uninit sucess!\n"});
  EXPECT_FALSE(kern().chrdev_registered(UART_DEV_MAJOR));
  EXPECT_EQ(os().isr(70), nullptr);
  EXPECT_EQ(os().isr(65), nullptr);
  // The counts must be exactly zero: a thread or handler that outlived the module would run code
  // that is no longer there.
  EXPECT_EQ(os().live_threads(), 0u);
  EXPECT_EQ(os().live_event_groups(), 0u);
  EXPECT_EQ(kern().find_symbol("UART_Init"), nullptr);
  EXPECT_EQ(proc().open("/dev/drvuart"), -ENXIO);

  // The unload line has to go first, since the comparison below expects the load message to be the
  // only one.
  clear_log();
  ASSERT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), 0);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>uart device init success\n"});
}

TEST_F(ModTest, ReloadStartsFromZeroedRecords) {
  // Closing this file leaves port 2, mode 3 and the speed code in the record, as a release clears
  // only the open count and time-out. The zeros checked below can therefore come only from the
  // reload.
  const int fd = open_on(2, 3);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 9), 0);
  // The file must be closed before rmmod, which gives -EBUSY while one is open.
  ASSERT_EQ(proc().close(fd), 0);
  ASSERT_EQ(kern().rmmod("drvuart"), 0);
  ASSERT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), 0);
  const Settings s = settings();
  for (const auto& p : s.port) EXPECT_SETTING(p, setting(0, 0, 0, 0, 0));
  EXPECT_SETTING(s.ungroup, setting(1, 1, 16, 0, 0));
}

TEST_F(ModTest, UnloadIsRefusedWhileAFileIsOpen) {
  const int fd = open_dev();
  ASSERT_GE(fd, 3);
  EXPECT_EQ(kern().rmmod("drvuart"), -EBUSY);
  EXPECT_TRUE(kern().module_loaded("drvuart"));
  // The refusal has to come before the module's exit code runs. An "uninit" line here would mean
  // that the driver was torn down under an open file.
  EXPECT_EQ(logged("uninit"), 0u);
  EXPECT_NE(os().isr(70), nullptr);
  // Still fully working.
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 1), 0);
  // The close gives 0 only because port 1 was selected just above; a file without a port gets -1.
  EXPECT_EQ(proc().close(fd), 0);
  EXPECT_EQ(kern().rmmod("drvuart"), 0);
}

class ModLoadTest : public ModTest {
 protected:
  // Set in the constructor because googletest runs it before SetUp, where the fixture would
  // otherwise load the module. The test can then occupy the major first.
  ModLoadTest() { load_in_setup_ = false; }
};

TEST_F(ModLoadTest, LoadWithTheMajorTakenFailsCleanly) {
  // Static, so that the table outlives any use the registration makes of its address.
  static const struct file_operations other_fops = {};
  ASSERT_EQ(register_chrdev(UART_DEV_MAJOR, "other", &other_fops), 0);
  clear_log();
  // The error of the failed registration comes out as the result of the load, and the first holder
  // keeps the major.
  EXPECT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), -EBUSY);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<3>Unable to register \"uart driver\" misc device\n"});
  EXPECT_FALSE(kern().module_loaded("drvuart"));
  EXPECT_EQ(kern().chrdev_name(UART_DEV_MAJOR), "other");
  // No core left behind: no thread, no handler, no OS object.
  EXPECT_EQ(os().isr(70), nullptr);
  EXPECT_EQ(os().isr(65), nullptr);
  EXPECT_EQ(os().live_threads(), 0u);
  EXPECT_EQ(os().live_event_groups(), 0u);
  EXPECT_EQ(os().live_semaphores(), 0u);
  EXPECT_EQ(kern().find_symbol("UART_Init"), nullptr);

  // Once the major is free the same module loads.
  unregister_chrdev(UART_DEV_MAJOR, "other");
  EXPECT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), 0);
  EXPECT_NE(os().isr(70), nullptr);
}

// ---------------------------------------------------------------- open, release

TEST_F(ModTest, OpenReinitialisesThePortsAndResetsTheUngroupedSetting) {
  const int fd = open_dev();
  // Mode 3 and time-out 55 differ from the defaults 1 and 0, so the check at the end can tell a
  // field that was reset from one that was left.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_MODE, 3), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 55), 0);
  // Both registers are spoiled by hand. The second open has to bring them back to 0x0a and 0,
  // which shows that an open programs the ports afresh even while another file is open.
  board().bus().poke32(kP2IntEn, 0);
  board().bus().poke32(kP1Ctrl, 0x0f00);
  clear_log();

  const int second = open_dev();
  EXPECT_EQ(second, fd + 1);
  EXPECT_EQ(logged("Uart1 init OK!"), 1u);
  EXPECT_EQ(board().bus().peek32(kP2IntEn), 0x0au);
  EXPECT_EQ(board().bus().peek32(kP1Ctrl), 0u);
  // Port, mode and speed reset; the time-out is not touched.
  EXPECT_SETTING(settings().ungroup, setting(1, 1, 16, 0, 55));
}

TEST_F(ModTest, ReleaseFreesThePortAndClearsItsTimeout) {
  const int fd = open_on(2, 3);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, 15), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 70), 0);
  EXPECT_SETTING(settings().port[2], setting(2, 3, 15, 1, 70));
  clear_log();
  EXPECT_EQ(proc().close(fd), 0);
  EXPECT_TRUE(device_messages().empty());
  // Only the last two fields change on release: the open count goes from 1 to 0 and the time-out
  // from 70 to 0. Port, mode and speed code stay.
  EXPECT_SETTING(settings().port[2], setting(2, 3, 15, 0, 0));
  // Free for the next selection.
  const int next = open_dev();
  EXPECT_EQ(proc().ioctl(next, UART_IOCTL_SET_PORT, 2), 0);
}

TEST_F(ModTest, ClosingAFileThatNeverSelectedAPortGivesMinusOne) {
  const int fd = open_dev();
  clear_log();
  EXPECT_EQ(proc().close(fd), -1);
  EXPECT_EQ(device_messages(), std::vector<std::string>{kNotSet});
  // The file is gone in spite of the -1. A reference kept here would block a later rmmod with
  // -EBUSY.
  EXPECT_EQ(kern().module_refcount("drvuart"), 0u);
}

// ---------------------------------------------------------------- control commands

struct CommandCase {
  const char* name;
  unsigned cmd;
  unsigned long arg;
  int result;
  std::vector<std::string> messages;
  // A null effect means that the command must leave the record as it was.
  std::function<void(UART_SETTING&)> effect;  // on the ungrouped record
};
// Googletest calls this to name the case in failure output; without it the struct would be printed
// as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandTest : public ModTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, OnAFileNotAttached) {
  const CommandCase& c = GetParam();
  const int fd = open_dev();
  // Taken after the open, which itself resets the ungrouped record.
  const Settings before = settings();
  clear_log();
  EXPECT_EQ(proc().ioctl(fd, c.cmd, c.arg), c.result);
  EXPECT_EQ(device_messages(), c.messages);
  const Settings after = settings();
  // The expected record is the snapshot plus the one change the case names, so a command that
  // alters a further field fails as well.
  UART_SETTING expected = before.ungroup;
  if (c.effect) c.effect(expected);
  EXPECT_SETTING(after.ungroup, expected);
  for (int p = 0; p < 3; ++p) EXPECT_SETTING(after.port[p], before.port[p]);
}

// Mode, tx and port use the low 8 bits: 0x103 gives mode 3, 0x1ff gives 255. The time-out is kept
// whole. A result of 0 does not prove that a command was known or its value accepted: 6 and 0x4004
// do nothing silently, and mode_ex 4 only logs. The low byte of 0x4004 is 4, the speed command, so
// its lack of effect shows that command numbers are not cut to 8 bits.
INSTANTIATE_TEST_SUITE_P(
    DevCommands, CommandTest,
    ::testing::Values(
        CommandCase{"mode_7", 2, 7, 0, {"<6>Set uart mode:  7 \n"}, [](UART_SETTING& s) { s.m_bMode = 7; }},
        CommandCase{"mode_low_8_bits", 2, 0x103, 0, {"<6>Set uart mode:  3 \n"},
                    [](UART_SETTING& s) { s.m_bMode = 3; }},
        CommandCase{"mode_ex_2", 3, 2, 0, {"<6>Set uart mode_ex:  2 \n"}, [](UART_SETTING& s) { s.m_bMode = 2; }},
        CommandCase{"mode_ex_0", 3, 0, 0, {"<6>Set uart mode_ex:  0 \n"}, [](UART_SETTING& s) { s.m_bMode = 0; }},
        CommandCase{"mode_ex_invalid", 3, 4, 0, {"<6>SET INVALID MODE(4)!  \n"}, nullptr},
        CommandCase{"baudrate", 4, 10, 0, {"<6>Set uart baudrate:  10 \n"},
                    [](UART_SETTING& s) { s.m_eBaudrate = RS_232_SPEED_9600; }},
        CommandCase{"pin", 5, 2, 0, {"<6>Set uart pin value:  2 \n"}, nullptr},
        CommandCase{"tx", 8, 0x1ff, 0, {"<6>Set uart tx:  255 \n"}, nullptr},
        CommandCase{"purge", 32, 0, 0, {}, nullptr},
        CommandCase{"timeout", 136, 0x12345678, 0, {}, [](UART_SETTING& s) { s.m_timeout = 0x12345678; }},
        CommandCase{"unknown_6", 6, 1, 0, {}, nullptr},
        CommandCase{"unknown_large", 0x4004, 1, 0, {}, nullptr},
        CommandCase{"port_not_exist", 1, 3, -1,
                    {"<6>Set uart port: uart3 not exist!! pls reset the port number! \n"}, nullptr},
        CommandCase{"port_not_exist_255", 1, 0x1ff, -1,
                    {"<6>Set uart port: uart255 not exist!! pls reset the port number! \n"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModTest, BaudrateProgramsThePortTheCurrentSettingNames) {
  const int fd = open_dev();
  // No port is selected yet, so the command acts on port 1, which the open put into the ungrouped
  // record.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, RS_232_SPEED_9600), 0);
  EXPECT_EQ(board().serial().baud(1), 9600u);
  // Selecting port 2 carries the code into its record but does not program it.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 2), 0);
  EXPECT_EQ(settings().port[2].m_eBaudrate, RS_232_SPEED_9600);
  EXPECT_EQ(board().serial().baud(2), 115200u);
  // Now the file is attached, so the same command programs port 2 and updates that port's record.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, RS_232_SPEED_57600), 0);
  EXPECT_EQ(board().serial().baud(2), 57600u);
  EXPECT_EQ(settings().port[2].m_eBaudrate, RS_232_SPEED_57600);
}

TEST_F(ModTest, PinCommandRoutesThePortOfTheCurrentSetting) {
  const int fd = open_on(1);
  // Clears the routing, after which pin 92 reads -1 until something is routed. The function seen
  // below can then come only from the command.
  board::reset_pinset();
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PIN, UART1_GPIO5_GPIO4), 0);
  EXPECT_EQ(board::pin_function(92), UART1_GPIO5_GPIO4);
}

// ---- port selection (command 1) ----

TEST_F(ModTest, SelectionTakesTheLowEightBitsAndCarriesModeAndSpeed) {
  const int fd = open_dev();
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_MODE, 3), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, RS_232_SPEED_19200), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 40), 0);
  clear_log();
  // 257 is 0x101, whose low 8 bits are 1, so port 1 is selected.
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 257), 0);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Set uart port: uart1 \n"});
  const Settings s = settings();
  // The time-out stays with the ungrouped record; the port's starts at 0.
  EXPECT_SETTING(s.port[1], setting(1, 3, RS_232_SPEED_19200, 1, 0));
  // Attaching does not count as an open of the ungrouped record: its count stays 0, and the port's
  // becomes 1.
  EXPECT_SETTING(s.ungroup, setting(1, 3, RS_232_SPEED_19200, 0, 40));
  // Later commands act on the attached record.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 25), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_MODE, 0), 0);
  EXPECT_SETTING(settings().port[1], setting(1, 0, RS_232_SPEED_19200, 1, 25));
  EXPECT_SETTING(settings().ungroup, setting(1, 3, RS_232_SPEED_19200, 0, 40));
}

TEST_F(ModTest, NotExistingPortLeavesAnAttachedFileOnItsPort) {
  const int fd = open_on(2);
  clear_log();
  // The number is refused before the old port is given up, so the record keeps its open count of
  // 1.
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 3), -1);
  EXPECT_SETTING(settings().port[2], setting(2, 1, 16, 1, 0));
}

TEST_F(ModTest, PortHeldByAnotherFileFromAnUnattachedFile) {
  // The descriptor is not needed; the file just has to stay open, as that is what holds port 2.
  open_on(2);
  const int other = open_dev();  // resets the ungrouped record to port 1
  // Mode 2 differs from the holder's mode 1, so a refused selection that wrote into the held
  // record would show in the check of port 2.
  ASSERT_EQ(proc().ioctl(other, UART_IOCTL_SET_MODE, 2), 0);
  clear_log();
  // The result -2 means that the port is held, while -1 means that there is no such port.
  EXPECT_EQ(proc().ioctl(other, UART_IOCTL_SET_PORT, 2), -2);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Port2 have been open! \n"});
  const Settings s = settings();
  EXPECT_SETTING(s.port[2], setting(2, 1, 16, 1, 0));
  // The refused selection still leaves the port in the ungrouped record, so
  // unattached files now use port 2.
  EXPECT_SETTING(s.ungroup, setting(2, 2, 16, 0, 0));
}

// Decision: a second selection by an attached file.
TEST_F(ModTest, AttachedFileSelectingTheSamePortAgainIsRefused) {
  const int fd = open_on(1);
  const Settings before = settings();
  clear_log();
  // The file's own hold counts like that of another file: the open count is already 1, so the
  // selection is refused and the file stays attached.
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 1), -2);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Port1 have been open! \n"});
  const Settings after = settings();
  for (int p = 0; p < 3; ++p) EXPECT_SETTING(after.port[p], before.port[p]);
}

TEST_F(ModTest, AttachedFileMovingToAFreePortReleasesItsOldPort) {
  const int fd = open_on(1, 3);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, RS_232_SPEED_38400), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 33), 0);
  clear_log();
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 2), 0);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Set uart port: uart2 \n"});
  const Settings s = settings();
  EXPECT_SETTING(s.port[1], setting(1, 3, RS_232_SPEED_38400, 0, 0));  // as a release leaves it
  // Mode 3 and the speed code come over from the old port's record, not from the ungrouped one,
  // which still holds the defaults 1 and 16. The time-out of 33 does not move with them.
  EXPECT_SETTING(s.port[2], setting(2, 3, RS_232_SPEED_38400, 1, 0));
  // The old port is free for another file; the moved file works on port 2.
  const int other = open_dev();
  EXPECT_EQ(proc().ioctl(other, UART_IOCTL_SET_PORT, 1), 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 5), 0);
  EXPECT_EQ(settings().port[2].m_timeout, 5u);
  EXPECT_EQ(settings().port[1].m_timeout, 0u);
  EXPECT_EQ(proc().close(fd), 0);
  // The close has to release the port the file moved to. If it still went by the old number, it
  // would clear port 1, which now belongs to the other file and must keep its count of 1.
  EXPECT_EQ(settings().port[2].m_iOpenTimes, 0);
  EXPECT_EQ(settings().port[1].m_iOpenTimes, 1);
}

TEST_F(ModTest, AttachedFileAskingForAPortHeldByAnotherChangesNothing) {
  const int a = open_on(1);
  const int b = open_on(2);
  // A nonzero time-out makes a wrong order visible: giving up port 1 before finding port 2 held
  // would clear it to 0.
  ASSERT_EQ(proc().ioctl(a, UART_IOCTL_SET_TIMEOUT, 12), 0);
  const Settings before = settings();
  clear_log();
  EXPECT_EQ(proc().ioctl(a, UART_IOCTL_SET_PORT, 2), -2);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Port2 have been open! \n"});
  const Settings after = settings();
  for (int p = 0; p < 3; ++p) EXPECT_SETTING(after.port[p], before.port[p]);
  // Unlike a refusal to an unattached file, which leaves the port number in the ungrouped record,
  // this one leaves that record alone too.
  EXPECT_SETTING(after.ungroup, before.ungroup);
  // a is still on port 1.
  ASSERT_EQ(proc().ioctl(a, UART_IOCTL_SET_TIMEOUT, 13), 0);
  EXPECT_EQ(settings().port[1].m_timeout, 13u);
  (void)b;
}

// ---- line parameters (commands 64 and 128) ----

TEST_F(ModTest, SetAndGetParameterCrossTheUserBoundaryAs16Bytes) {
  const int fd = open_on(1);
  // The words are speed code, data length, parity and stop bits, in the order the command reads
  // them.
  put(buf_, bytes({RS_232_SPEED_9600, RS_232_DATA_LEN_7, RS_232_PARITY_EVEN, RS_232_STOP_BIT_2}));
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PARAMETER, buf_), 0);
  EXPECT_EQ(board().serial().baud(1), 9600u);
  EXPECT_EQ(settings().port[1].m_eBaudrate, RS_232_SPEED_115200);  // not updated by 64

  // The filler marks what the driver writes: 16 of the 20 bytes must be replaced and the last four
  // must still be 0xee.
  put(buf_ + 100, std::string(20, '\xee'));
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_GET_PARAMETER, buf_ + 100), 0);
  EXPECT_EQ(get(buf_ + 100, 20), bytes({RS_232_SPEED_9600, 0, 0, 0}) + std::string(4, '\xee'));
}

// A process can pass any 32-bit value where a speed code, a pin group or a
// line-setting field is expected; the device takes it as it is (the low 8
// bits where it programs the hardware) and nothing in the driver breaks on it.
TEST_F(ModTest, CodesFromUserSpaceMayUseAll32Bits) {
  const int fd = open_dev();
  clear_log();
  // Command 4: the whole value is recorded and logged, its low 8 bits (10,
  // 9600 bit/s) program the port, and the selection carries it on.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_BAUDRATE, 0x8000000aul), 0);
  EXPECT_EQ(board().serial().baud(1), 9600u);
  // The cast compares the bit pattern. As a signed number 0x8000000a is -2147483638, which is how
  // the log line below prints it.
  EXPECT_EQ(static_cast<uint32_t>(settings().ungroup.m_eBaudrate), 0x8000000au);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PORT, 1), 0);
  EXPECT_EQ(static_cast<uint32_t>(settings().port[1].m_eBaudrate), 0x8000000au);
  // Command 5: a group far out of range is refused by the register layer.
  board::reset_pinset();
  // All bits set is printed as -1 in the log.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PIN, 0xfffffffful), 0);
  EXPECT_EQ(board::pin_function(92), -1) << "nothing routed";
  // Command 64: only the low 8 bits of each field count (16: 115200 bit/s).
  put(buf_, bytes({0xffffff10u, 0xffffffffu, 0x80000001u, 0xfffffffeu}));
  // The low bytes are 16, 255, 1 and 254. The port ran at 9600 until now, so reading back 115200
  // shows that the first field was applied.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PARAMETER, buf_), 0);
  EXPECT_EQ(board().serial().baud(1), 115200u);
  EXPECT_EQ(device_messages(), (std::vector<std::string>{
                                   "<6>Set uart baudrate:  -2147483638 \n",
                                   "<6>Set uart port: uart1 \n",
                                   "<6>Set uart pin value:  -1 \n",
                               }));
  EXPECT_EQ(logged("UART_HwSelectPin, u1Port=1, t_uart_pin_group=-1\n"), 1u);
  EXPECT_EQ(logged("ERROR:The second parameter is not right!!!\n"), 1u);
  EXPECT_EQ(logged("not support"), 0u);
  EXPECT_EQ(board::assert_count(), 0u);
}

TEST_F(ModTest, ParameterCommandsWithBadAddressesGiveMinus14) {
  const int fd = open_on(1);
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PARAMETER, unmapped()), -EFAULT);
  // The block starts 8 bytes before the end of the mapping, so only half of its 16 bytes can be
  // read. The speed check that follows shows that the readable half, which holds the speed code,
  // was not applied.
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_SET_PARAMETER, buf_ + 8192 - 8), -EFAULT);  // half mapped
  EXPECT_EQ(board().serial().baud(1), 115200u);
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_GET_PARAMETER, unmapped()), -EFAULT);
  // The get command writes to user space, so an address that can only be read has to fail like an
  // unmapped one and keep its zeros.
  const UserAddr ro = proc().map(4096, kernel::kProtRead);
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_GET_PARAMETER, ro), -EFAULT);
  EXPECT_EQ(get(ro, 16), std::string(16, '\0'));
}

// ---- purge (command 32) ----

TEST_F(ModTest, PurgeDiscardsWhatTheReceiveRingHolds) {
  auto& far = board().connect_endpoint(1);
  const int fd = open_on(1);
  ASSERT_EQ(far.send("junk"), 4u);
  // The characters must be in the ring before the purge; any that arrived later would survive it
  // and turn up in the read below.
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 4; }));
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_PURGE, 0), 0);
  EXPECT_EQ(UART_GetRcvDataLen(1), 0u);
  EXPECT_EQ(proc().read(fd, buf_, 16), 0);
  ASSERT_EQ(far.send("ok"), 2u);
  EXPECT_EQ(read_all(fd, 2), "ok");
}

// ---------------------------------------------------------------- read and write

struct SizeCase {
  const char* name;
  bool is_read;
  // Valid sizes run from 1 to 1024; both ends and their neighbours outside are in the table.
  size_t size;
  ssize_t result;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeTest : public ModTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, TransferSizeLimits) {
  const SizeCase& c = GetParam();
  auto& far = board().connect_endpoint(1);
  const int fd = open_on(1);
  clear_log();
  // No data is sent to the port, so a read of valid size returns 0 at once in the ring mode used
  // here. A result of -1 can then come only from the size check.
  const ssize_t r = c.is_read ? proc().read(fd, buf_, c.size) : proc().write(fd, buf_, c.size);
  EXPECT_EQ(r, c.result);
  if (c.result < 0) {
    EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>Invalid data size = " + std::to_string(c.size) + " !\n"});
  } else {
    EXPECT_TRUE(device_messages().empty());
  }
  if (!c.is_read && c.result > 0) {
    EXPECT_EQ(far.receive(c.size, kDeadline).size(), c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(DevSizes, SizeTest,
                         ::testing::Values(SizeCase{"read_0", true, 0, -1}, SizeCase{"read_1", true, 1, 0},
                                           SizeCase{"read_1024", true, 1024, 0},
                                           SizeCase{"read_1025", true, 1025, -1},
                                           SizeCase{"write_0", false, 0, -1}, SizeCase{"write_1", false, 1, 1},
                                           SizeCase{"write_1024", false, 1024, 1024},
                                           SizeCase{"write_1025", false, 1025, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModTest, RingModeMovesDataBothWays) {
  auto& far = board().connect_endpoint(1);
  const int fd = open_on(1);
  put(buf_, "hello");
  EXPECT_EQ(proc().write(fd, buf_, 5), 5);
  auto out = far.receive(5, kDeadline);
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  ASSERT_EQ(far.send("world"), 5u);
  EXPECT_EQ(read_all(fd, 5), "world");
}

TEST_F(ModTest, UnattachedFileReadsPortOneThroughItsRingWithAMessage) {
  auto& far = board().connect_endpoint(1);
  const int fd = open_dev();
  clear_log();
  EXPECT_EQ(proc().read(fd, buf_, 16), 0);
  EXPECT_EQ(device_messages(), std::vector<std::string>{kNotSet});
  ASSERT_EQ(far.send("abc"), 3u);
  // Waiting for all three characters lets the single read below expect exactly 3.
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 3; }));
  clear_log();
  EXPECT_EQ(proc().read(fd, buf_, 16), 3);
  EXPECT_EQ(get(buf_, 3), "abc");
  EXPECT_EQ(logged(kNotSet), 1u);
  put(buf_, "xy");
  EXPECT_EQ(proc().write(fd, buf_, 2), 2);
  // The log was not cleared after the read, so the message of the write makes it two: each
  // transfer by an unattached file logs it once.
  EXPECT_EQ(logged(kNotSet), 2u);
  auto out = far.receive(2, kDeadline);
  EXPECT_EQ(std::string(out.begin(), out.end()), "xy");
}

// The two paths leave different traces: a polled read that gets nothing
// ends with the time-out message while the ring read returns at once, and a
// polled send stores each character as a 32-bit word into UART_DATA while
// the ring path (kick and transmit thread) stores bytes.
struct ModePathCase {
  int mode;
  bool polled_read;
  bool polled_write;
};

void PrintTo(const ModePathCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ModePathTest : public ModTest, public ::testing::WithParamInterface<ModePathCase> {};

TEST_P(ModePathTest, ModeChoosesPolledOrRingPath) {
  const ModePathCase& c = GetParam();
  auto& far = board().connect_endpoint(1);
  const int fd = open_on(1, c.mode);
  // Bounds the polled read, which gets no data here, and is the number its message quotes.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 20), 0);
  clear_log();
  EXPECT_EQ(proc().read(fd, buf_, 1), 0);
  if (c.polled_read) {
    EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>UART1 read data timeout<timeout is 20> !\n"});
  } else {
    EXPECT_TRUE(device_messages().empty());
  }

  put(buf_, "zqwert");
  board().bus().clear_trace();
  // Tracing covers just the write, so that register accesses of the open and the read do not enter
  // the counts.
  board().bus().set_trace(true);
  EXPECT_EQ(proc().write(fd, buf_, 6), 6);
  auto out = far.receive(6, kDeadline);
  // Switched off only once all six characters have arrived, because on the ring path the transmit
  // thread may still be storing bytes after write has returned.
  board().bus().set_trace(false);
  EXPECT_EQ(std::string(out.begin(), out.end()), "zqwert");
  int words = 0, bytes_written = 0;
  for (const auto& a : board().bus().trace()) {
    // Sorts the stores to port 1's data register by width. For six characters a polled write gives
    // 6 words and 0 bytes, the ring path 0 words and 6 bytes.
    if (a.write && a.addr == kP1Data) ++(a.width == 4 ? words : bytes_written);
  }
  EXPECT_EQ(words, c.polled_write ? 6 : 0);
  EXPECT_EQ(bytes_written, c.polled_write ? 0 : 6);
}

// Mode 0 polls both ways and mode 2 polls only for writing; modes 1, 3 and 7 use the ring both
// ways.
INSTANTIATE_TEST_SUITE_P(DevModes, ModePathTest,
                         ::testing::Values(ModePathCase{0, true, true}, ModePathCase{1, false, false},
                                           ModePathCase{2, false, true}, ModePathCase{3, false, false},
                                           ModePathCase{7, false, false}),
                         [](const auto& info) { return "mode_" + std::to_string(info.param.mode); });

class PolledTimeoutTest : public ModTest, public ::testing::WithParamInterface<int> {};

TEST_P(PolledTimeoutTest, PolledReadDeliversWhatCameBeforeTheTimeout) {
  const int k = GetParam();
  auto& far = board().connect_endpoint(0);
  const int fd = open_on(0, 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 20), 0);
  const std::string sent = std::string("abcdefgh").substr(0, static_cast<size_t>(k));
  if (k > 0) {
    ASSERT_EQ(far.send(sent), sent.size());
  }
  // On port 0 the characters stay in the FIFO until they are polled, so its level tells when all k
  // have arrived.
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(0) == static_cast<unsigned>(k); }));
  clear_log();
  // Ten characters are asked for and at most three were sent, so the read always runs into its
  // time-out. It returns what it got, 3 for k = 3, and still logs the message.
  EXPECT_EQ(proc().read(fd, buf_, 10), k);
  EXPECT_EQ(get(buf_, static_cast<uint32_t>(k)), sent);
  EXPECT_EQ(device_messages(), std::vector<std::string>{"<6>UART0 read data timeout<timeout is 20> !\n"});
}

INSTANTIATE_TEST_SUITE_P(DevPolled, PolledTimeoutTest, ::testing::Values(0, 1, 3),
                         [](const auto& info) { return "after_" + std::to_string(info.param); });

// ---- bad user buffers ----

// Decision: a read refuses a bad destination before it takes anything.
TEST_F(ModTest, RingReadIntoABadBufferLosesNoData) {
  auto& far = board().connect_endpoint(1);
  const int fd = open_on(1);
  ASSERT_EQ(far.send("keep"), 4u);
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 4; }));
  const UserAddr ro = proc().map(4096, kernel::kProtRead);
  // Three kinds of bad destination: not mapped, mapped for only 2 of the 4 bytes, and mapped
  // without write permission.
  for (UserAddr bad : {unmapped(), buf_ + 8192 - 2, ro}) {
    EXPECT_EQ(proc().read(fd, bad, 4), -EFAULT) << bad;
    // Checked after each attempt, since a character taken from the ring for a failed copy would be
    // lost to the next read.
    EXPECT_EQ(UART_GetRcvDataLen(1), 4u);
  }
  EXPECT_EQ(proc().read(fd, buf_, 10), 4);
  EXPECT_EQ(get(buf_, 4), "keep");
}

TEST_F(ModTest, PolledReadIntoABadBufferLeavesTheCharacterWaiting) {
  auto& far = board().connect_endpoint(0);
  const int fd = open_on(0, 0);
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 20), 0);
  ASSERT_EQ(far.send("p"), 1u);
  ASSERT_TRUE(eventually([&] { return board().serial().rx_fifo_level(0) == 1; }));
  EXPECT_EQ(proc().read(fd, unmapped(), 1), -EFAULT);
  // Reading a character removes it from the FIFO, so the address has to be refused before the data
  // register is touched.
  EXPECT_EQ(board().serial().rx_fifo_level(0), 1u);
  EXPECT_EQ(proc().read(fd, buf_, 1), 1);
  EXPECT_EQ(get(buf_, 1), "p");
}

TEST_F(ModTest, WriteFromABadBufferSendsNothing) {
  const int fd = open_on(1);
  const uint32_t free_before = UART_GetTxFreeLen(1);
  EXPECT_EQ(proc().write(fd, unmapped(), 5), -EFAULT);
  // Only 3 of the 5 bytes can be read, and not even those may go out.
  EXPECT_EQ(proc().write(fd, buf_ + 8192 - 3, 5), -EFAULT);
  // An unchanged free length shows that nothing was queued, and the transmit counter below that
  // nothing left the port.
  EXPECT_EQ(UART_GetTxFreeLen(1), free_before);
  EXPECT_EQ(board().serial().counters(1).tx_chars, 0u);
  // A write-only mapping cannot be read from either.
  const UserAddr wo = proc().map(4096, kernel::kProtWrite);
  EXPECT_EQ(proc().write(fd, wo, 5), -EFAULT);
}

// The transfers do not hold a whole request on the kernel stack: the polled
// ones go in parts, the ring ones through the driver's staging buffer. A
// request still acts as one: a source whose end cannot be read sends none
// of its start, and a polled read longer than a part comes back whole.
TEST_F(ModTest, WriteWhoseSourceEndsInAHoleSendsNothingOnEitherPath) {
  for (int mode : {0, 1}) {
    const int fd = open_on(1, mode);
    const uint32_t free_before = UART_GetTxFreeLen(1);
    // The first 700 bytes are readable and the last 324 are not, so sending in parts without
    // checking the whole source first would let the start out.
    EXPECT_EQ(proc().write(fd, buf_ + 8192 - 700, 1024), -EFAULT) << "mode " << mode;
    EXPECT_EQ(UART_GetTxFreeLen(1), free_before) << "mode " << mode;
    EXPECT_EQ(board().serial().counters(1).tx_chars, 0u) << "mode " << mode;
    // Port 1 has to be free again, or the open_on of the next mode would be refused.
    ASSERT_EQ(proc().close(fd), 0);
  }
}

TEST_F(ModTest, WholeRequestsArriveInOrderOnEitherPath) {
  std::string pattern;
  // Steps through the alphabet by 7, giving a, h, o, v and so on. Neighbours always differ, so
  // swapped, doubled or dropped characters show in the comparison.
  for (int i = 0; i < 1024; ++i) pattern.push_back(static_cast<char>('a' + (i * 7) % 26));
  for (int mode : {0, 1}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    auto& far = board().connect_endpoint(1);
    const int fd = open_on(1, mode);
    put(buf_, pattern);
    EXPECT_EQ(proc().write(fd, buf_, 1024), 1024);
    auto out = far.receive(1024, kDeadline);
    EXPECT_EQ(std::string(out.begin(), out.end()), pattern);
    // Only the ring path is read back here; a long polled read needs port 0 and a paced sender, as
    // in the next test.
    if (mode != 0) {
      ASSERT_EQ(far.send(pattern.substr(0, 700)), 700u);
      ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(1) == 700; }));
      EXPECT_EQ(proc().read(fd, buf_, 1024), 700);
      EXPECT_EQ(get(buf_, 700), pattern.substr(0, 700));
    }
    ASSERT_EQ(proc().close(fd), 0);
  }
}

// A polled read of more than a part: port 0 has no receive interrupt, so the
// characters wait in its FIFO; they are fed a few at a time as the reader
// takes them, so the FIFO never overflows.
TEST_F(ModTest, PolledReadLongerThanAPartComesBackWhole) {
  std::string pattern;
  for (int i = 0; i < 700; ++i) pattern.push_back(static_cast<char>('A' + (i * 11) % 26));
  auto& far = board().connect_endpoint(0);
  const int fd = open_on(0, 0);
  // Long enough for the feeding loop to keep up, yet finite, so that the reader ends by itself if
  // the loop stops early.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 30000), 0);
  ssize_t r = 0;
  // The read blocks until its 700 characters have come or its time-out ends it, so it needs its
  // own thread while this one feeds the port.
  std::thread reader([&] { r = proc().read(fd, buf_, 700); });
  // Sends 175 groups of four, each only after the FIFO has run empty.
  for (size_t at = 0; at < pattern.size(); at += 4) {
    const bool drained = eventually([&] { return board().serial().rx_fifo_level(0) == 0; });
    EXPECT_TRUE(drained);
    if (!drained || far.send(pattern.substr(at, 4)) != 4u) break;  // the reader's time-out ends it
  }
  // The result and the buffer are looked at only after the join, which puts the reader's writes
  // before the checks.
  reader.join();
  EXPECT_EQ(r, 700);
  EXPECT_EQ(get(buf_, 700), pattern);
}

// ---- command 16: polled write to the debug port ----

TEST_F(ModTest, MultiDataFromAnUnattachedFileSwitchesTheUngroupedSettingToPortZero) {
  auto& far = board().connect_endpoint(0);
  const int fd = open_dev();
  put(buf_ + 64, "hello");
  // The header is two words, the length and the address of the data. The data lies 64 bytes
  // further on, clear of the 8-byte header.
  put(buf_, bytes({5, buf_ + 64}));
  clear_log();
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_WRITE_MULTI_DATA, buf_), 0);
  auto out = far.receive(5, kDeadline);
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  EXPECT_TRUE(device_messages().empty());
  // Port and mode both become 0, while speed code 16 stays.
  EXPECT_SETTING(settings().ungroup, setting(0, 0, 16, 0, 0));
  // Plain writes of the unattached file now go to port 0 by polling.
  put(buf_ + 64, "!");
  EXPECT_EQ(proc().write(fd, buf_ + 64, 1), 1);
  out = far.receive(1, kDeadline);
  EXPECT_EQ(std::string(out.begin(), out.end()), "!");
  // Until the next open.
  open_dev();
  EXPECT_SETTING(settings().ungroup, setting(1, 1, 16, 0, 0));
}

// Decision: an attached file's record is left alone.
TEST_F(ModTest, MultiDataFromAnAttachedFileLeavesItsRecordAlone) {
  auto& far = board().connect_endpoint(0);
  const int fd = open_on(1, 1);
  // With port 1, mode 1 and time-out 40 in the record, a switch to port 0 or a reset would show in
  // the comparison below.
  ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 40), 0);
  const Settings before = settings();
  put(buf_ + 64, "to port 0");
  put(buf_, bytes({9, buf_ + 64}));
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_WRITE_MULTI_DATA, buf_), 0);
  auto out = far.receive(9, kDeadline);
  EXPECT_EQ(std::string(out.begin(), out.end()), "to port 0");
  const Settings after = settings();
  for (int p = 0; p < 3; ++p) EXPECT_SETTING(after.port[p], before.port[p]);
  EXPECT_SETTING(after.ungroup, before.ungroup);
}

struct MultiCase {
  const char* name;
  uint32_t len;
  bool header_ok;
  bool data_ok;
  int result;
  std::vector<std::string> messages;
  // Tells whether the ungrouped record must have moved to port 0, mode 0 even though nothing was
  // sent.
  bool switches_to_port0;
};
void PrintTo(const MultiCase& c, std::ostream* os) { *os << c.name; }

class MultiDataTest : public ModTest, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(MultiDataTest, ResultsAndMessages) {
  const MultiCase& c = GetParam();
  board().connect_endpoint(0);
  const int fd = open_dev();
  const UserAddr data = c.data_ok ? buf_ + 64 : unmapped();
  put(buf_, bytes({c.len, data}));
  const UserAddr header = c.header_ok ? buf_ : unmapped();
  clear_log();
  EXPECT_EQ(proc().ioctl(fd, UART_IOCTL_WRITE_MULTI_DATA, header), c.result);
  EXPECT_EQ(device_messages(), c.messages);
  EXPECT_SETTING(settings().ungroup, c.switches_to_port0 ? setting(0, 0, 16, 0, 0) : setting(1, 1, 16, 0, 0));
  // None of the cases may transmit, whatever result the command gives.
  EXPECT_EQ(board().serial().counters(0).tx_chars, 0u);
}

// Only an unreadable header reaches the caller as an error, and it leaves the setting alone. Once
// the header is read, the setting moves to port 0 before the data is looked at, so a bad data
// address or a length of 0 or 1025 still gives 0. A bad length is logged; a bad data address
// leaves no message.
INSTANTIATE_TEST_SUITE_P(
    DevMultiData, MultiDataTest,
    ::testing::Values(MultiCase{"header_unmapped", 5, false, true, -EFAULT, {}, false},
                      MultiCase{"data_unmapped", 5, true, false, 0, {}, true},
                      MultiCase{"length_0", 0, true, true, 0, {"<6>Invalid data size = 0 !\n"}, true},
                      MultiCase{"length_1025", 1025, true, true, 0, {"<6>Invalid data size = 1025 !\n"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drvuart::test
