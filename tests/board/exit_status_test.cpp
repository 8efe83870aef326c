// The programs agree on their exit statuses for what their argument
// parser refuses: 2 with a message on standard error, whatever CLI11's own
// code for the error; --help and --version are 0.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"

namespace {

using drvuart::testing::ChildProcess;
using drvuart::testing::file_text;
using drvuart::testing::launcher_argv;
using drvuart::testing::TempDir;

constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
const std::chrono::milliseconds kExitDeadline(30000 * kSlow);

TEST(ToolExitStatus, UsageErrorsAreTwoHelpIsZero) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    bool says_why;  // something on standard error
  };
  const char* board = DRVUART_BOARD_PROGRAM;
  const char* hostfs = DRVUART_HOSTFS_PROGRAM;
  const char* regtool = DRVUART_REGTOOL_PROGRAM;
  const char* vm = DRVUART_VM_PROGRAM;
  const Case cases[] = {
      // An unknown option.
      {board, {"--bogus"}, 2, true},
      {hostfs, {"--bogus", "/dev/null"}, 2, true},
      {regtool, {"--bogus", "/dev/null", "reset"}, 2, true},
      {vm, {"--bogus"}, 2, true},
      // A missing required argument.
      {board, {"run"}, 2, true},
      {hostfs, {}, 2, true},
      {regtool, {"/dev/null"}, 2, true},
      {vm, {"run"}, 2, true},
      // An option value the parser refuses.
      {board, {"--clock", "fast"}, 2, true},
      {hostfs, {"--baud", "fast", "/dev/null"}, 2, true},
      {regtool, {"--timeout", "0", "/dev/null", "reset"}, 2, true},
      {regtool, {"--baud", "fast", "/dev/null", "reset"}, 2, true},
      {vm, {"--clock", "fast"}, 2, true},
      {vm, {"--uart1", "bogus"}, 2, true},
      // drvuart-vm's own checks before it starts anything: a wire it has no
      // use for and a guest program that is not there are usage errors; a
      // folder without the VM's kernel is a failure.
      {vm, {"--uart1", "console"}, 2, true},
      {vm, {"run", "--", "/nonexistent/guest-program"}, 2, true},
      {vm, {"--vm-dir", "/nonexistent"}, 1, true},
      {vm, {"--kernel", "debug", "--vm-dir", "/nonexistent"}, 1, true},
      // The kernel and CPU count drvuart-vm knows, refused before the
      // missing folder would be noticed.
      {vm, {"--kernel", "old", "--vm-dir", "/nonexistent"}, 2, true},
      {vm, {"--smp", "0", "--vm-dir", "/nonexistent"}, 2, true},
      {vm, {"--smp", "5", "--vm-dir", "/nonexistent"}, 2, true},
      // Help and version.
      {board, {"--help"}, 0, false},
      {hostfs, {"--help"}, 0, false},
      {regtool, {"--help"}, 0, false},
      {board, {"--version"}, 0, false},
      {hostfs, {"--version"}, 0, false},
      {regtool, {"--version"}, 0, false},
      {vm, {"--help"}, 0, false},
      {vm, {"--version"}, 0, false},
  };
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    TempDir dir;
    ChildProcess child(launcher_argv(DRVUART_TOOL_LAUNCHER, c.program, c.args), dir / "stderr");
    child.close_stdin();
    const std::string out = child.read_all(kExitDeadline);
    const std::optional<int> status = child.wait(kExitDeadline);
    const std::string err = file_text(dir / "stderr");
    const std::string what = std::string(c.program) + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << what << "\n" << err;
    if (c.says_why) {
      EXPECT_NE(err, "") << what;
    } else {
      EXPECT_NE(out, "") << what;
    }
  }
}

}  // namespace
