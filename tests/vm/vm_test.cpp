// The driver as a real kernel module in the VM (drvuart-vm): the device cases
// against the real /dev/drvuart, 1 MiB through a loop wire, host files over
// uart2 with uart-hostfs, the word protocol on uart0 with uart-regtool,
// 20 load/unload cycles that leave nothing behind, and the Linux layer's
// self-test module beside the loaded driver. Every run's guest kernel log is
// checked for assertions, warnings and oopses.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "vm_harness.h"
#include "scratch_files.h"
#include "test_wait.h"

namespace fs = std::filesystem;
using drvuart::testing::ChildProcess;
using drvuart::testing::file_text;
using drvuart::testing::TempDir;

namespace {

using namespace drvuart::vmtest;

// ---------------------------------------------------------------- a. device cases

TEST(Vm, DeviceCasesPassAgainstTheRealDevice) {
  TempDir dir;
  const VmRun r = run_vm(dir, {"--uart0", "null", "--uart1", "loop"}, 300, {kGuestBin + "/uart_cases"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> failed;
  for (const auto& line : split_lines(r.out)) {
    if (line.rfind("FAIL ", 0) == 0) failed.push_back(line);
  }
  EXPECT_TRUE(failed.empty()) << r.out;
  EXPECT_NE(r.out.find(" cases, 0 failed"), std::string::npos) << r.out;
  expect_clean_guest_log(r.log_path);
}

// ---------------------------------------------------------------- b. 1 MiB

TEST(Vm, OneMebibyteThroughALoopWireAt115200ComesBackWhole) {
  TempDir dir;
  const VmRun r = run_vm(dir, {"--uart1", "loop", "--clock", "paced"}, 600,
                         {kGuestBin + "/loop_mib", "-n", "1M", "-s", "16", "-r", "11"});
  std::cout << r.out;  // the figures (bytes, seconds, line utilisation), and what failed
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("loop_mib: sent 1048576, received 1048576, lost 0, changed 0, extra 0"), std::string::npos);
  EXPECT_NE(r.out.find("loop_mib: ok"), std::string::npos);
  expect_clean_guest_log(r.log_path);
}

// ---------------------------------------------------------------- c. host files

TEST(Vm, HostFileWriteAndReadBackThroughUartHostfs) {
  TempDir dir;
  const std::string share = dir / "share";
  fs::create_directory(share);
  // A file the guest reads first, again until the host answers: the host
  // tool attaches only once the VM has made the link.
  std::ofstream(share + "/ready.bin", std::ios::binary) << pattern(3, 16);
  const size_t n = 20000;
  const uint32_t seed = 12345;
  const std::string link = dir / "uart2";
  const std::string m = kClientModule;
  const std::string args = " path=out.bin bytes=" + std::to_string(n) + " seed=" + std::to_string(seed) +
                           " timeout_ms=10000";
  const std::string script = write_script(
      dir, "hostfile.sh",
      "i=0\n"
      "until insmod " + m + " op=read path=ready.bin bytes=16 seed=3 timeout_ms=1000 2>/dev/null; do\n"
      "  i=$((i+1)); if [ $i -ge 30 ]; then echo 'no host on uart2'; exit 1; fi\n"
      "done\n"
      "rmmod uart_fclient\n"
      "insmod " + m + " op=write" + args + "; w=$?\n"
      "echo \"write status $w\"\n"
      "rmmod uart_fclient 2>/dev/null\n"
      "insmod " + m + " op=read" + args + "; r=$?\n"
      "echo \"read status $r\"\n"
      "rmmod uart_fclient 2>/dev/null\n"
      "[ $w -eq 0 ] && [ $r -eq 0 ]\n");

  const std::string log = dir / "guest.log";
  ChildProcess vm(vm_argv({"--uart2", "pty:" + link}, log, 300, {script}), dir / "vm.err");
  vm.close_stdin();
  ASSERT_TRUE(wait_for_link(link, Ms(60000))) << file_text(dir / "vm.err");
  ChildProcess hostfs({kHostfs, "-q", "-r", share, "-w", "--log", dir / "hostfs.log", link}, dir / "hostfs.err");
  hostfs.close_stdin();
  const std::string out = vm.read_all(Ms(360000));
  const auto status = vm.wait(Ms(360000));
  // The host tool ends when the VM's line goes (end of stream) or at the signal.
  hostfs.signal(SIGTERM);
  EXPECT_TRUE(hostfs.wait(Ms(10000)).has_value());

  EXPECT_EQ(status, 0) << out << file_text(dir / "vm.err") << "[uart-hostfs]\n"
                       << file_text(dir / "hostfs.err") << file_text(dir / "hostfs.log");
  EXPECT_NE(out.find("write status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("read status 0"), std::string::npos) << out;
  const std::string written = file_text(share + "/out.bin");
  EXPECT_EQ(written.size(), n);
  EXPECT_TRUE(written == pattern(seed, n)) << "out.bin is not the seeded pattern";
  const std::string guest_log = file_text(log);
  EXPECT_NE(guest_log.find("uart_fclient: wrote 20000 bytes to out.bin"), std::string::npos) << guest_log;
  EXPECT_NE(guest_log.find("uart_fclient: read 20000 bytes from out.bin, pattern ok"), std::string::npos)
      << guest_log;
  expect_clean_guest_log(log);
}

// ---------------------------------------------------------------- d. word protocol

TEST(Vm, WordProtocolOnUart0WithUartRegtool) {
  TempDir dir;
  const std::string link0 = dir / "uart0";
  const std::string link1 = dir / "uart1";
  // The guest loads the module again with the protocol started (regaccess=1,
  // as the board's --regaccess), then waits for the host's "done" on uart1
  // (an unattached file reads uart1's ring and returns at once).
  const std::string script = write_script(
      dir, "regaccess.sh",
      "rmmod drvuart && insmod /lib/drvuart/drvuart.ko regaccess=1 || exit 1\n"
      "echo 'regaccess on'\n"
      "i=0\n"
      "until dd if=/dev/drvuart bs=64 count=1 2>/dev/null | grep -q done; do\n"
      "  i=$((i+1)); if [ $i -ge 240 ]; then echo 'no done from the host'; exit 1; fi\n"
      "  sleep 1\n"
      "done\n"
      "echo 'host done'\n");
  const std::string log = dir / "guest.log";
  ChildProcess vm(vm_argv({"--uart0", "pty:" + link0, "--uart1", "pty:" + link1}, log, 400, {script}),
                  dir / "vm.err");
  vm.close_stdin();
  std::optional<std::string> line;
  std::string before;
  while ((line = vm.read_line(Ms(300000))) && *line != "regaccess on") before += *line + "\n";
  ASSERT_TRUE(line) << "the guest did not start the protocol\n"
                    << before << file_text(dir / "vm.err") << file_text(log);

  const ToolRun w = run_tool(dir, {kRegtool, link0, "write", "0xc0000100", "0x5eed0001", "0xa5a5a5a5", "0x00000000",
                                   "0xffffffff"});
  EXPECT_EQ(w.status, 0) << w.out;
  const ToolRun rd = run_tool(dir, {kRegtool, link0, "read", "0xc0000100", "4"});
  EXPECT_EQ(rd.status, 0) << rd.out;
  EXPECT_EQ(rd.out,
            "0xc0000100: 0x5eed0001\n0xc0000104: 0xa5a5a5a5\n0xc0000108: 0x00000000\n0xc000010c: 0xffffffff\n");
  const std::string raw = dir / "dump.bin";
  const ToolRun d = run_tool(dir, {kRegtool, link0, "dump", "0xc0000100", "16", "-o", raw});
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(file_text(raw), std::string("\x01\x00\xed\x5e\xa5\xa5\xa5\xa5\x00\x00\x00\x00\xff\xff\xff\xff", 16));

  ASSERT_TRUE(write_to_pty(link1, "done\n"));
  const std::string rest = vm.read_all(Ms(300000));
  EXPECT_EQ(vm.wait(Ms(300000)), 0) << rest << file_text(dir / "vm.err");
  EXPECT_NE(rest.find("host done"), std::string::npos) << rest;
  EXPECT_NE(file_text(log).find("drvuart: regaccess: on uart0: the host there can read and write every register"),
            std::string::npos)
      << file_text(log);
  expect_clean_guest_log(log);
}

// ---------------------------------------------------------------- e. load and unload

TEST(Vm, TwentyLoadUnloadCyclesLeaveNothingBehind) {
  TempDir dir;
  const int cycles = 20;
  // Interrupt lines by number and name (the counts change); the driver's
  // threads by name.
  const std::string script = write_script(
      dir, "cycles.sh",
      "fail() { echo \"FAIL $*\"; exit 1; }\n"
      "irqs() { awk '{print $1, $NF}' /proc/interrupts; }\n"
      "threads() { ps | grep -E 'Uart2TxThread|cb_agent' | grep -v grep; }\n"
      "rmmod drvuart || fail 'rmmod of the loaded drvuart'\n"
      "irqs > /tmp/irq.before\n"
      "threads && fail 'a driver thread before loading'\n"
      "i=1\n"
      "while [ $i -le " + std::to_string(cycles) + " ]; do\n"
      "  insmod /lib/drvuart/drvuart.ko || fail \"insmod $i\"\n"
      "  if [ $i -eq 1 ]; then\n"
      "    irqs > /tmp/irq.loaded\n"
      "    threads >/dev/null || fail 'no driver thread while loaded'\n"
      "    grep -Eq '^ *451 drvuart$' /proc/devices || fail 'no 451 drvuart in /proc/devices while loaded'\n"
      "  fi\n"
      "  rmmod drvuart || fail \"rmmod $i\"\n"
      "  i=$((i+1))\n"
      "done\n"
      "irqs > /tmp/irq.after\n"
      "grep -q '^drvuart ' /proc/modules && fail 'drvuart still in /proc/modules'\n"
      "grep -Eq '^ *451 ' /proc/devices && fail '451 still in /proc/devices'\n"
      "threads && fail 'a driver thread is left'\n"
      "cmp -s /tmp/irq.before /tmp/irq.loaded && fail 'no interrupt line of the driver while loaded'\n"
      "cmp -s /tmp/irq.before /tmp/irq.after || { cat /tmp/irq.before /tmp/irq.after; fail 'interrupt lines left'; }\n"
      "echo 'cycles ok'\n");
  const VmRun r = run_vm(dir, {}, 400, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("cycles ok"), std::string::npos) << r.out;

  // The driver's load and unload messages, as it prints them: each load's
  // set (the transmit thread's line may come anywhere in it under a real
  // scheduler) and then its unload's line, for the boot's load and each
  // cycle; nothing else of them, no registration failure.
  const std::vector<std::string> load_set{"Init uart driver OK!", "Uart1 init OK!", "Uart2 init OK!",
                                          "uart device init success", "vUartTxDataThread running"};
  const std::string unload = "uart device uninit sucess!";
  std::vector<std::string> all = load_set;
  all.push_back(unload);
  all.push_back("Unable to register \"uart driver\" misc device");
  std::vector<std::vector<std::string>> loads(1);
  for (const auto& l : split_lines(file_text(r.log_path))) {
    for (const auto& m : all) {
      if (l.size() >= m.size() && l.compare(l.size() - m.size(), m.size(), m) == 0) {
        if (m == unload) {
          loads.emplace_back();
        } else {
          loads.back().push_back(m);
        }
      }
    }
  }
  ASSERT_EQ(loads.size(), static_cast<size_t>(cycles + 2)) << "unloads seen: " << loads.size() - 1 << "\n"
                                                           << file_text(r.log_path);
  EXPECT_TRUE(loads.back().empty()) << "messages after the last unload";
  for (size_t i = 0; i + 1 < loads.size(); ++i) {
    std::vector<std::string> got = loads[i];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, load_set) << "load " << i << " (0: the boot's)";
  }
  expect_clean_guest_log(r.log_path);
}

// ---------------------------------------------------------------- f. the layer's self-test

TEST(Vm, LayerSelfTestPassesBesideTheLoadedDriver) {
  TempDir dir;
  // drvuart stays loaded: the self-test's copy of the layer is its own
  // (module-local symbols), and both run side by side.
  const std::string script = write_script(
      dir, "layertest.sh",
      "grep -q '^drvuart ' /proc/modules || { echo 'drvuart not loaded'; exit 1; }\n"
      "insmod /lib/drvuart/drvuart_layer_test.ko; st=$?\n"
      "dmesg | grep 'layer_selftest: '\n"
      "echo \"layer test status $st\"\n"
      "[ $st -eq 0 ] || exit $st\n"
      "rmmod drvuart_layer_test\n");
  const VmRun r = run_vm(dir, {}, 300, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("layer test status 0"), std::string::npos) << r.out;
  unsigned passed = 0, failed = 0;
  bool summary = false;
  std::vector<std::string> fails;
  for (const auto& line : split_lines(r.out)) {
    const auto at = line.find("layer_selftest: ");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + 16);
    if (rest.rfind("FAIL ", 0) == 0) fails.push_back(rest);
    summary = summary || std::sscanf(rest.c_str(), "%u passed, %u failed", &passed, &failed) == 2;
  }
  EXPECT_TRUE(summary) << r.out;
  EXPECT_TRUE(fails.empty()) << r.out;
  EXPECT_EQ(failed, 0u) << r.out;
  EXPECT_GE(passed, 14u) << r.out;
  // The refusals the self-test provokes, and nothing else.
  expect_clean_guest_log(r.log_path, {"allocation in critical section: x_mem_alloc,",
                                      "blocking call in critical section: x_sema_lock,",
                                      "blocking call in interrupt context: x_ev_group_wait_event_timeout,",
                                      "allocation in interrupt context: x_mem_alloc,"});
}

}  // namespace
