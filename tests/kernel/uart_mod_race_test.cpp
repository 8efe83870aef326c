// Processes on different threads competing for one port of "drvuart".
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mod_fixture.h"

namespace drvuart::test {
namespace {

// Starts both bodies together on two threads and waits for them.
template <class A, class B>
void race(A&& a, B&& b) {
  std::atomic<int> ready{0};
  auto start = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
  };
  std::thread ta([&] { start(); a(); });
  std::thread tb([&] { start(); b(); });
  ta.join();
  tb.join();
}

constexpr int kRounds = DRVUART_SLOW_BUILD ? 100 : 400;

TEST_F(ModTest, TwoProcessesSelectingTheSamePortExactlyOneWins) {
  auto p1 = kern().create_process("p1");
  auto p2 = kern().create_process("p2");
  for (int round = 0; round < kRounds; ++round) {
    const int f1 = p1->open("/dev/drvuart");
    const int f2 = p2->open("/dev/drvuart");
    ASSERT_EQ(f1, 3);
    ASSERT_EQ(f2, 3);
    int r1 = 99, r2 = 99;
    race([&] { r1 = p1->ioctl(f1, UART_IOCTL_SET_PORT, 1); }, [&] { r2 = p2->ioctl(f2, UART_IOCTL_SET_PORT, 1); });
    ASSERT_TRUE((r1 == 0 && r2 == -2) || (r1 == -2 && r2 == 0)) << "round " << round << ": " << r1 << ", " << r2;
    ASSERT_EQ(settings().port[1].m_iOpenTimes, 1) << "round " << round;
    // The loser is not attached: its close reports the not-set case.
    ASSERT_EQ(p1->close(f1), r1 == 0 ? 0 : -1);
    ASSERT_EQ(p2->close(f2), r2 == 0 ? 0 : -1);
    ASSERT_EQ(settings().port[1].m_iOpenTimes, 0) << "round " << round;
  }
}

TEST_F(ModTest, ReleaseRacingASelectionNeverLosesTheCount) {
  auto holder = kern().create_process("holder");
  auto taker = kern().create_process("taker");
  int taken = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int fh = holder->open("/dev/drvuart");
    ASSERT_EQ(holder->ioctl(fh, UART_IOCTL_SET_PORT, 2), 0);
    const int ft = taker->open("/dev/drvuart");
    int rc = 99, rt = 99;
    race([&] { rc = holder->close(fh); }, [&] { rt = taker->ioctl(ft, UART_IOCTL_SET_PORT, 2); });
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(rt == 0 || rt == -2) << rt;
    taken += rt == 0;
    ASSERT_EQ(settings().port[2].m_iOpenTimes, rt == 0 ? 1 : 0) << "round " << round;
    ASSERT_EQ(taker->close(ft), rt == 0 ? 0 : -1);
    ASSERT_EQ(settings().port[2].m_iOpenTimes, 0);
  }
  RecordProperty("taken", taken);
}

// Two threads of one process on one file: a transfer racing the file's own
// port selection. Whether the transfer goes through the ungrouped record or
// the port's record, its not-set message must go with the ungrouped record
// (told apart here by its time-out, 1 against the port record's 0).
TEST_F(ModTest, TransferRacingItsFilesSelectionReportsTheRecordItUsed) {
  for (int round = 0; round < kRounds; ++round) {
    const int fd = open_dev();
    ASSERT_EQ(fd, 3);
    ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_MODE, 0), 0);  // polled: the time-out shows in the log
    ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 1), 0);
    clear_log();
    ssize_t rr = 99;
    int rs = 99;
    race([&] { rr = proc().read(fd, buf_, 1); }, [&] { rs = proc().ioctl(fd, UART_IOCTL_SET_PORT, 1); });
    ASSERT_EQ(rr, 0) << "round " << round << ": nothing to receive";
    ASSERT_EQ(rs, 0) << "round " << round;
    const size_t via_ungrouped = logged("<6>UART1 read data timeout<timeout is 1> !\n");
    const size_t via_port = logged("<6>UART1 read data timeout<timeout is 0> !\n");
    ASSERT_EQ(via_ungrouped + via_port, 1u) << "round " << round;
    ASSERT_EQ(logged(kNotSet), via_ungrouped) << "round " << round;
    ASSERT_EQ(proc().close(fd), 0);
  }
}

}  // namespace
}  // namespace drvuart::test
