// What the VM tests share: drvuart-vm started on a guest program or script,
// the guest kernel log's check, guest scripts, host tools run to their end.
// The guest is DRVUART_VM_KERNEL (stock or debug) with DRVUART_VM_SMP CPUs
// when those are set, drvuart-vm's defaults otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scratch_files.h"

namespace drvuart::vmtest {

using Ms = std::chrono::milliseconds;
using drvuart::testing::TempDir;

extern const std::string kVm;
extern const std::string kGuestBin;  // the static guest programs (vm/build-guest.sh)
extern const std::string kHostfs;
extern const std::string kRegtool;
extern const std::string kClientModule;  // in the guest

// The pattern of loop_mib and uart_fclient: xorshift32 from the seed (1 for
// 0), each byte the state's low eight bits.
std::string pattern(uint32_t seed, size_t n);

std::vector<std::string> split_lines(const std::string& text);

// The one check every VM run's guest kernel log gets: the module was loaded
// (its message is there, so the log is the guest's), nothing in it is an
// assertion, and none of the kernel's checkers reported anything
// (guest_log_check.h: lockdep, KASAN, UBSAN, sleeps in atomic context, hung
// tasks, stalls, lockups, unwinder failures, kmemleak's scan after the run,
// warnings, BUGs, oopses). A run that provokes reports on purpose names
// them, each list in the log's order: the log's Assert lines must be
// exactly expected_asserts, one line each (each given as the start of what
// follows "Assert fail: "), and its plain kernel warnings (WARN) exactly
// expected_warnings (each given as a text its "WARNING:" line contains).
void expect_clean_guest_log(const std::string& log_path, const std::vector<std::string>& expected_asserts = {},
                            const std::vector<std::string>& expected_warnings = {});

// A guest script (a host file that drvuart-vm copies into the guest).
std::string write_script(const TempDir& dir, const std::string& name, const std::string& body);

struct VmRun {
  std::optional<int> status;
  std::string out;
  std::string log_path;
};

std::vector<std::string> guest_options();

std::vector<std::string> vm_argv(const std::vector<std::string>& options, const std::string& log, int timeout_s,
                                 const std::vector<std::string>& program);

// Runs PROGRAM in the VM to its end; drvuart-vm's own bound is timeout_s,
// the test's a minute more.
VmRun run_vm(const TempDir& dir, const std::vector<std::string>& options, int timeout_s,
             const std::vector<std::string>& program);

bool wait_for_link(const std::string& link, Ms deadline);

// A host tool run to its end: status and standard output.
struct ToolRun {
  std::optional<int> status;
  std::string out;
};

ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& argv);

bool write_to_pty(const std::string& link, const std::string& text);

}  // namespace drvuart::vmtest
