// The hardware path's edges in the VM: the bridge's PCI device lost while
// traffic runs (its driver unbound through sysfs, or the device removed) and
// got back, and the word protocol on uart0 under a real target's memory
// rules (kernel_memory=1), where the kernel's code and constants take no
// writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_files.h"
#include "vm_harness.h"

using drvuart::testing::ChildProcess;
using drvuart::testing::file_text;
using drvuart::testing::TempDir;

namespace {

using namespace drvuart::vmtest;

// ---------------------------------------------------------------- losing the device

struct Loss {
  const char* name;
  const char* lose;    // shell: the device goes ($addr is its PCI address)
  const char* regain;  // shell, with the module loaded: the device comes back
  const char* after_unload;  // shell, with the module unloaded: the device is there for the next load
};

// Guest helpers: the bridge's PCI address; the interrupt count of its
// vector; a bounded wait until traffic has raised that many more.
const char* const kLossHelpers =
    "fail() { echo \"loss case failed: $*\"; exit 1; }\n"
    "addr=$(ls /sys/bus/pci/drivers/drvuart-bridge | grep ':')\n"
    "[ -n \"$addr\" ] || fail 'no bridge device bound'\n"
    "irqs() { awk '/drvuart-bridge/ { s = 0; for (i = 2; i <= NF && $i ~ /^[0-9]+$/; i++) s += $i; print s }' "
    "/proc/interrupts; }\n"
    "bus_errors() { cat /sys/module/drvuart/parameters/bus_errors; }\n"
    // A short run that must come back whole.
    "loop_ok() { /bin/loop_mib -n 16K -s 16 -r $1 -t 120 > /tmp/ok.out 2>&1 || { cat /tmp/ok.out; fail \"$2\"; }; }\n";

std::string loss_script(const Loss& loss) {
  std::string s = kLossHelpers;
  s += "loop_ok 3 'traffic before the device went'\n";
  // 1 MiB takes 91 s at 115200 and may run 300 s: only the loss ends it early.
  s += "before=$(irqs)\n"
       "/bin/loop_mib -n 1M -s 16 -r 5 -t 300 > /tmp/loop.out 2>&1 &\n"
       "pid=$!\n"
       "i=0\n"
       "while [ $(irqs) -lt $((before + 200)) ]; do\n"
       "  i=$((i+1)); [ $i -ge 1200 ] && fail 'no traffic within 120 s'\n"
       "  sleep 0.1\n"
       "done\n"
       "t0=$(date +%s)\n";
  s += loss.lose;
  s += "\nwait $pid; status=$?\n"
       "echo \"traffic ended with status $status after $(( $(date +%s) - t0 )) s\"\n"
       "cat /tmp/loop.out\n"
       "dd if=/dev/drvuart of=/dev/null bs=64 count=1 2>/dev/null && fail 'a read without the device succeeded'\n"
       "echo x | dd of=/dev/drvuart 2>/dev/null && fail 'a write without the device succeeded'\n"
       "e0=$(bus_errors)\n";
  // The set-up's ioctls reach registers that are not there any more.
  s += "/bin/loop_mib -n 1K -s 16 -t 30 > /tmp/gone.out 2>&1 && fail 'traffic without the device'\n"
       "grep -q 'Input/output error' /tmp/gone.out || { cat /tmp/gone.out; fail 'no EIO without the device'; }\n"
       "[ $(bus_errors) -gt $e0 ] || fail 'register accesses without the device were not counted'\n";
  s += loss.regain;
  // What the line held at the loss (the model's FIFOs, the bytes on the
  // wire) comes in once the device is back, after the next transfer's purge
  // of the rings, as stale bytes after a purge do on the board: a first
  // transfer takes them, whatever it makes of them, and the next must be whole.
  s += "\n/bin/loop_mib -n 4K -s 16 -r 6 -t 60 > /tmp/stale.out 2>&1\n"
       "cat /tmp/stale.out\n"
       "loop_ok 7 'traffic once the device was back, without a reload'\n";
  s += loss.lose;
  s += "\nrmmod drvuart || fail 'rmmod without the device'\n";
  s += loss.after_unload;
  s += "\ninsmod /lib/drvuart/drvuart.ko || fail 'insmod with the device back'\n"
       "loop_ok 9 'traffic after the reload'\n"
       "echo 'loss cases done'\n";
  return s;
}

void PrintTo(const Loss& loss, std::ostream* os) { *os << loss.name; }

class BridgeLoss : public ::testing::TestWithParam<Loss> {};

TEST_P(BridgeLoss, TrafficEndsWithErrorsAtOnceAndComesBack) {
  const Loss& loss = GetParam();
  TempDir dir;
  const std::string script = write_script(dir, "loss.sh", loss_script(loss));
  const VmRun r = run_vm(dir, {"--uart1", "loop"}, 600, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("loss cases done"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("loss case failed"), std::string::npos) << r.out;
  // The transfer in flight fails with EIO within seconds, instead of
  // running to its 300 s limit.
  const auto at = r.out.find("traffic ended with status ");
  ASSERT_NE(at, std::string::npos) << r.out;
  int status = -1, seconds = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "traffic ended with status %d after %d s", &status, &seconds), 2);
  EXPECT_NE(status, 0) << r.out;
  EXPECT_LE(seconds, 30) << r.out;
  EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;

  const std::string log = file_text(r.log_path);
  // Stopping delivery without a device is what was asked, not an error.
  EXPECT_EQ(log.find("delivery not"), std::string::npos) << log;
  EXPECT_NE(log.find("bridge device gone"), std::string::npos) << log;
  expect_clean_guest_log(r.log_path);
}

INSTANTIATE_TEST_SUITE_P(
    Vm, BridgeLoss,
    ::testing::Values(
        Loss{"Unbind", "echo $addr > /sys/bus/pci/drivers/drvuart-bridge/unbind",
             "echo $addr > /sys/bus/pci/drivers/drvuart-bridge/bind",
             // The next load binds the device itself.
             ":"},
        Loss{"Remove", "echo 1 > /sys/bus/pci/devices/$addr/remove", "echo 1 > /sys/bus/pci/rescan",
             "echo 1 > /sys/bus/pci/rescan"}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the word protocol's writes

// Starts the protocol with the real target's memory rules and prints the
// addresses the host is to try: a word of kernel code, one of read-only
// data (the page after the code's end: the kernel lists no data symbols
// here), and a page of a guest process (ram_word) that waits for 0x5eed0002.
const char* const kMemoryScript =
    "echo 0 > /proc/sys/kernel/kptr_restrict\n"
    "rmmod drvuart && insmod /lib/drvuart/drvuart.ko regaccess=1 kernel_memory=1 || exit 1\n"
    "sym() { awk -v n=$1 '$3 == n { print $1; exit }' /proc/kallsyms; }\n"
    "printf 'text 0x%08x\\n' $(( 0x$(sym vfs_read) & ~3 ))\n"
    "printf 'rodata 0x%08x\\n' $(( ((0x$(sym _etext) + 0xfff) & ~0xfff) + 0x100 ))\n"
    "/bin/ram_word 0x5eed0002 300 > /tmp/ram.out &\n"
    "pid=$!\n"
    "i=0\n"
    "until grep -q '^page ' /tmp/ram.out; do\n"
    "  i=$((i+1)); [ $i -ge 600 ] && { echo 'no page from ram_word'; exit 1; }\n"
    "  sleep 0.1\n"
    "done\n"
    "grep '^page ' /tmp/ram.out\n"
    "echo 'regaccess on'\n"
    "wait $pid; status=$?\n"
    "grep '^word ' /tmp/ram.out\n"
    "echo \"ram_word status $status\"\n"
    "echo \"bus_errors $(cat /sys/module/drvuart/parameters/bus_errors)\"\n";

std::string value_after(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(Vm, WordProtocolWritesOnlyWritableMemoryAndTheWindow) {
  TempDir dir;
  const std::string link0 = dir / "uart0";
  const std::string script = write_script(dir, "memory.sh", kMemoryScript);
  const std::string log = dir / "guest.log";
  ChildProcess vm(vm_argv({"--uart0", "pty:" + link0, "--uart1", "null"}, log, 600, {script}), dir / "vm.err");
  vm.close_stdin();
  std::optional<std::string> line;
  std::string out = "\n";
  while ((line = vm.read_line(Ms(300000))) && *line != "regaccess on") out += *line + "\n";
  ASSERT_TRUE(line) << "the guest did not start the protocol\n" << out << file_text(dir / "vm.err") << file_text(log);

  auto read_word = [&](const std::string& addr) {
    const ToolRun rd = run_tool(dir, {kRegtool, link0, "read", addr});
    EXPECT_EQ(rd.status, 0) << rd.out;
    return rd.out;
  };
  // The kernel's code and constants: the write is refused, the word stays.
  for (const char* key : {"text", "rodata"}) {
    const std::string addr = value_after(out, key);
    ASSERT_EQ(addr.rfind("0xc", 0), 0u) << key << " address from the guest:" << out;
    const std::string before = read_word(addr);
    ASSERT_EQ(before.rfind(addr + ": 0x", 0), 0u) << before;
    const unsigned long old_value = std::stoul(before.substr(addr.size() + 2), nullptr, 16);
    const ToolRun w = run_tool(dir, {kRegtool, link0, "write", addr, std::to_string(~old_value & 0xffffffffu)});
    EXPECT_EQ(read_word(addr), before) << key << " changed; the write said: " << w.out;
  }
  // The chip's window takes writes as before.
  const ToolRun ww = run_tool(dir, {kRegtool, link0, "write", "0xfd000100", "0x5eed0001"});
  EXPECT_EQ(ww.status, 0) << ww.out;
  EXPECT_EQ(read_word("0xfd000100"), "0xfd000100: 0x5eed0001\n");
  // So does memory the kernel handed out: the process sees the word change.
  const std::string page = value_after(out, "page");
  ASSERT_EQ(page.rfind("0xc", 0), 0u) << "page address from the guest:" << out;
  const ToolRun wp = run_tool(dir, {kRegtool, link0, "write", page, "0x5eed0002"});
  EXPECT_EQ(wp.status, 0) << wp.out;

  const std::string rest = vm.read_all(Ms(300000));
  EXPECT_EQ(vm.wait(Ms(300000)), 0) << rest << file_text(dir / "vm.err");
  EXPECT_NE(rest.find("word 0x5eed0002"), std::string::npos) << rest;
  EXPECT_NE(rest.find("ram_word status 0"), std::string::npos) << rest;
  // Each refused write is one bus error, counted and logged with its address.
  EXPECT_NE(rest.find("bus_errors 2"), std::string::npos) << rest;
  const std::string klog = file_text(log);
  for (const char* key : {"text", "rodata"}) {
    const std::string addr = value_after(out, key);
    EXPECT_NE(klog.find("drvuart: bus error: write32 at " + addr + " (not writable memory)"), std::string::npos)
        << key << " " << addr << "\n"
        << klog;
  }
  expect_clean_guest_log(log);
}

}  // namespace
