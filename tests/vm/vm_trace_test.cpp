// Traces through the driver's C++: a WARN from under two C++ frames (the
// layer's self-test module with trace_warn=1, whose trace_probe.cpp is built
// by the driver's C++ rule and flags) must show a trace that the kernel's
// unwinder walked through both C++ frames to the C that called in, with no
// unwinder failure. Without unwind tables in the C++ it stops at the first
// C++ frame.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "scratch_files.h"
#include "vm_harness.h"

namespace {

using drvuart::testing::file_text;
using namespace drvuart::vmtest;

// The lines of LOG's WARN trace: from its "WARNING:" line that contains
// WHERE to the end of that trace.
std::vector<std::string> warn_trace(const std::string& log, const std::string& where) {
  std::vector<std::string> trace;
  bool in = false;
  for (const auto& line : split_lines(log)) {
    if (!in && line.find("WARNING:") != std::string::npos && line.find(where) != std::string::npos) in = true;
    if (!in) continue;
    trace.push_back(line);
    if (line.find("---[ end trace") != std::string::npos) break;
  }
  return trace;
}

TEST(VmTrace, WarnUnderDriverCxxFramesTracesBackToItsCCaller) {
  TempDir dir;
  const std::string script = write_script(dir, "trace.sh",
                                          "insmod /lib/drvuart/drvuart_layer_test.ko trace_warn=1; st=$?\n"
                                          "dmesg | grep 'layer_selftest: '\n"
                                          "echo \"trace probe status $st\"\n"
                                          "[ $st -eq 0 ] || exit $st\n"
                                          "rmmod drvuart_layer_test\n");
  const VmRun r = run_vm(dir, {}, 300, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  // The probe's C++ ran to its end after the WARN: 2 from the C that
  // WARNed, one more from each C++ frame.
  EXPECT_NE(r.out.find("layer_selftest: trace probe returned 4"), std::string::npos) << r.out;

  const std::string log = file_text(r.log_path);
  const auto trace = warn_trace(log, "trace_probe_warn");
  ASSERT_FALSE(trace.empty()) << "no WARNING from trace_probe_warn in the guest log:\n" << log;
  // Each frame as "CALLEE from CALLER+0x...", the kernel's form (with
  // addresses around the names in its verbose form). The C++ frame in the
  // middle has its mangled name.
  const struct {
    const char* callee;
    const char* caller;
  } frames[] = {
      {"trace_probe_warn", "_ZN13drvuart_trace12nested_frame"},  // the C that WARNs, called from C++
      {"_ZN13drvuart_trace12nested_frame", "layer_selftest_cxx_probe"},  // C++ from C++
      {"layer_selftest_cxx_probe", "layer_selftest_init"},  // the C++ entry and its C caller
  };
  for (const auto& f : frames) {
    const std::regex frame(std::string("\\b") + f.callee + "\\S* .*from .*\\b" + f.caller + "\\S*\\+0x");
    bool found = false;
    for (const auto& line : trace) found = found || std::regex_search(line, frame);
    EXPECT_TRUE(found) << "no frame \"" << f.callee << " from " << f.caller << "\" in the WARN's trace:\n" << log;
  }
  // Besides the one WARN, nothing: no unwinder failure above all.
  expect_clean_guest_log(r.log_path, {}, {"trace_probe_warn"});
}

}  // namespace
