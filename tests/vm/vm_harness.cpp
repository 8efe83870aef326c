/*
 * Builds the command line for drvuart-vm, runs guest programs or host tools as child processes,
 * and judges the guest kernel log a run leaves. A test usually writes a script, passes its path to
 * run_vm, then checks the returned status and output and hands log_path to expect_clean_guest_log.
 * Tests that must talk to the guest while it runs start the child themselves from vm_argv and use
 * wait_for_link, run_tool and write_to_pty meanwhile. State passes between the helpers through
 * files in the caller's TempDir, which must therefore outlive the run and its checks.
 */
#include "vm_harness.h"

#include <sys/stat.h>
#include <termios.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "guest_log_check.h"
#include "test_wait.h"

namespace fs = std::filesystem;
using drvuart::testing::ChildProcess;
using drvuart::testing::file_text;

namespace drvuart::vmtest {

const std::string kVm = DRVUART_VM_PROGRAM;
const std::string kGuestBin = DRVUART_GUEST_BIN;  // the static guest programs (vm/build-guest.sh)
const std::string kHostfs = DRVUART_HOSTFS_PROGRAM;
const std::string kRegtool = DRVUART_REGTOOL_PROGRAM;
const std::string kClientModule = "/lib/drvuart/uart_fclient.ko";  // in the guest

// The pattern of loop_mib and uart_fclient: xorshift32 from the seed (1 for
// 0), each byte the state's low eight bits.
std::string pattern(uint32_t seed, size_t n) {
  // Xorshift maps a zero state to zero, so a zero seed would give nothing but zero bytes.
  uint32_t x = seed ? seed : 1;
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // With seed 1 the three steps give 0x2001, 0x2001 and 0x42021, so the first byte is 0x21.
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // A final newline adds no empty last line, and empty text gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one check every VM run's guest kernel log gets (vm_harness.h).
void expect_clean_guest_log(const std::string& log_path, const std::vector<std::string>& expected_asserts,
                            const std::vector<std::string>& expected_warnings) {
  const std::string log = file_text(log_path);
  // A fatal assertion leaves only this function; the calling test goes on.
  ASSERT_FALSE(log.empty()) << "no guest kernel log in " << log_path;
  EXPECT_NE(log.find("uart device init success"), std::string::npos) << log;
  // A kernel with kmemleak had its scan after the run (vm/init), or the
  // leak check would pass on nothing.
  if (log.find("kmemleak: Kernel memory leak detector initialized") != std::string::npos) {
    EXPECT_NE(log.find("kmemleak: the scan after the run: "), std::string::npos)
        << "kmemleak is on, but the guest log has no scan after the run:\n"
        << log;
  }
  std::string unexpected;
  size_t warnings = 0;
  for (const auto& report : kernel_reports(log)) {
    // Expected warnings are used up in order, one per report, so a repeated or out-of-order
    // warning lands in the unexpected list.
    if (report.check == kKernelWarning && warnings < expected_warnings.size() &&
        report.line.find(expected_warnings[warnings]) != std::string::npos) {
      ++warnings;
      continue;
    }
    unexpected += "  " + report.check + ": " + report.line + "\n";
  }
  EXPECT_TRUE(unexpected.empty()) << "the kernel's checkers reported, in the guest log:\n"
                                  << unexpected << "[the guest log]\n"
                                  << log;
  EXPECT_EQ(warnings, expected_warnings.size())
      << "of the expected warnings, the first not in the guest log (in order): \""
      << (warnings < expected_warnings.size() ? expected_warnings[warnings] : "") << "\"\n"
      << log;
  std::vector<std::string> asserts;
  for (const auto& line : split_lines(log)) {
    // Matches more loosely than the comparison below, so an Assert line in another form still
    // counts and fails the match.
    if (line.find("Assert") != std::string::npos) asserts.push_back(line);
  }
  bool match = asserts.size() == expected_asserts.size();
  for (size_t i = 0; match && i < asserts.size(); ++i) {
    const auto at = asserts[i].find("Assert fail: ");
    // 13 is the length of "Assert fail: ". Only the start of what follows is compared, so the
    // expected text may leave out the rest of the line.
    match = at != std::string::npos && asserts[i].compare(at + 13, expected_asserts[i].size(), expected_asserts[i]) == 0;
  }
  EXPECT_TRUE(match) << asserts.size() << " Assert lines, " << expected_asserts.size() << " expected, in the guest log:\n"
                     << log;
}

// A guest script (a host file that drvuart-vm copies into the guest).
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  // The temporary stream is closed at the end of this statement, so the script is completely
  // written before its mode changes and its path is returned.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The guest the suite runs on: DRVUART_VM_KERNEL (stock or debug) and
// DRVUART_VM_SMP (the CPU count) when set, drvuart-vm's defaults otherwise.
std::vector<std::string> guest_options() {
  std::vector<std::string> options;
  // A variable set to an empty string counts as unset.
  if (const char* kernel = std::getenv("DRVUART_VM_KERNEL"); kernel && *kernel) {
    options.insert(options.end(), {"--kernel", kernel});
  }
  if (const char* smp = std::getenv("DRVUART_VM_SMP"); smp && *smp) options.insert(options.end(), {"--smp", smp});
  return options;
}

std::vector<std::string> vm_argv(const std::vector<std::string>& options, const std::string& log, int timeout_s,
                                 const std::vector<std::string>& program) {
  std::vector<std::string> argv{kVm, "--log", log, "--timeout", std::to_string(timeout_s)};
  const auto guest = guest_options();
  argv.insert(argv.end(), guest.begin(), guest.end());
  argv.insert(argv.end(), options.begin(), options.end());
  // What follows "--" is the guest program with its own arguments, kept apart from drvuart-vm's
  // options.
  argv.push_back("run");
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// Runs PROGRAM in the VM to its end; drvuart-vm's own bound is timeout_s,
// the test's a minute more.
VmRun run_vm(const TempDir& dir, const std::vector<std::string>& options, int timeout_s,
             const std::vector<std::string>& program) {
  VmRun r;
  r.log_path = dir / "guest.log";
  ChildProcess vm(vm_argv(options, r.log_path, timeout_s, program), dir / "vm.err");
  vm.close_stdin();
  // A timeout_s of 300 gives 360000 ms, which leaves drvuart-vm time to reach its own bound and
  // report it first.
  const Ms bound(1000 * (timeout_s + 60));
  r.out = vm.read_all(bound);
  r.status = vm.wait(bound);
  // An empty status, with no exit code to show, also differs from 0 and so brings in the error
  // text.
  if (r.status != 0) r.out += "\n[drvuart-vm's standard error]\n" + file_text(dir / "vm.err");
  return r;
}

bool wait_for_link(const std::string& link, Ms deadline) {
  // The existence check follows symbolic links, so a link whose target is missing does not count
  // yet.
  return drvuart::test::wait_until([&] { return fs::exists(link); }, deadline, std::chrono::milliseconds(20));
}

ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& argv) {
  ChildProcess tool(argv, dir / "tool.err");
  tool.close_stdin();
  ToolRun t;
  t.out = tool.read_all(Ms(60000));
  t.status = tool.wait(Ms(60000));
  // Error text is added only on failure, so a test can compare a successful tool's output exactly.
  if (t.status != 0) t.out += file_text(dir / "tool.err");
  return t;
}

bool write_to_pty(const std::string& link, const std::string& text) {
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  termios t{};
  bool ok = ::tcgetattr(fd, &t) == 0;
  ::cfmakeraw(&t);
  // Raw mode stops the line discipline from rewriting bytes, such as a newline into carriage
  // return and newline.
  ok = ok && ::tcsetattr(fd, TCSANOW, &t) == 0;
  // A short write counts as failure; the remainder is not retried.
  ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ok && ::tcdrain(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace drvuart::vmtest
