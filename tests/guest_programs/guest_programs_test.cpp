// The VM's guest programs against the board's device node (`drvuart-board
// run --`): the device cases and the pattern through a loop wire pass here
// as they must in the VM, and the pattern run fails where bytes do not come
// back.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"

using drvuart::testing::ChildProcess;
using drvuart::testing::file_text;
using drvuart::testing::TempDir;

namespace {

constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
const std::chrono::milliseconds kDeadline(120000 * kSlow);

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string errors;
};

Outcome run_on_board(const std::vector<std::string>& wires, const std::vector<std::string>& program) {
  TempDir dir;
  std::vector<std::string> argv{DRVUART_BOARD_PROGRAM, "--quiet"};
  argv.insert(argv.end(), wires.begin(), wires.end());
  argv.push_back("run");
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  Outcome o;
  {
    ChildProcess board(argv, dir / "board.err");
    board.close_stdin();
    o.out = board.read_all(kDeadline);
    o.status = board.wait(kDeadline);
  }
  o.errors = file_text(dir / "board.err");
  return o;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// The slowed builds take the instant clock: the cases' bytes then do not
// race the line.
TEST(GuestPrograms, DeviceCasesAllPassOnTheBoard) {
  const Outcome o = run_on_board(
      {"--clock", DRVUART_SLOW_BUILD ? "instant" : "paced", "--uart0", "null", "--uart1", "loop"},
      {DRVUART_GUEST_UART_CASES});
  EXPECT_EQ(o.status, 0) << o.out << o.errors;
  EXPECT_TRUE(lines_starting(o.out, "FAIL ").empty()) << o.out;
  EXPECT_EQ(lines_starting(o.out, "uart_cases: ").size(), 1u) << o.out;
  EXPECT_NE(o.out.find(" cases, 0 failed\n"), std::string::npos) << o.out;
  // The cases that need the loop wire ran and passed.
  EXPECT_NE(o.out.find("ok loop-mode-0\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ok speed-16-loop\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ok speed-20-read-back\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("ok read-readonly\n"), std::string::npos) << o.out;
}

// 64 KiB at a rate the slowed builds sustain: every byte back, unchanged.
TEST(GuestPrograms, PatternComesBackWholeThroughTheLoopWire) {
  const std::string code = DRVUART_SLOW_BUILD ? "15" : "16";  // 57600 or 115200 bit/s
  const Outcome o = run_on_board({"--uart1", "loop"}, {DRVUART_GUEST_LOOP_MIB, "-n", "64K", "-s", code, "-r", "7"});
  EXPECT_EQ(o.status, 0) << o.out << o.errors;
  EXPECT_NE(o.out.find("loop_mib: sent 65536, received 65536, lost 0, changed 0, extra 0\n"), std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("loop_mib: ok\n"), std::string::npos) << o.out;
  std::cout << o.out;  // the figures
}

// Without the loop wire nothing comes back: the run ends at its limit and fails.
TEST(GuestPrograms, PatternRunFailsWhenNothingComesBack) {
  const Outcome o = run_on_board({"--uart1", "null"}, {DRVUART_GUEST_LOOP_MIB, "-n", "4K", "-t", "2"});
  EXPECT_EQ(o.status, 1) << o.out << o.errors;
  EXPECT_NE(o.out.find("loop_mib: FAIL 0 of 4096 bytes came back by the limit\n"), std::string::npos) << o.out;
}

}  // namespace
