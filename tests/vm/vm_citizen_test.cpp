// The module as the kernel's other drivers behave: its device node comes
// from the kernel (devtmpfs, through the module's device class) and goes
// with the module; nothing of it is left after many reloads. It is no
// terminal, and a terminal tool sees that.
#include <gtest/gtest.h>

#include <string>

#include "scratch_files.h"
#include "vm_harness.h"

using drvuart::testing::TempDir;

namespace {

using namespace drvuart::vmtest;

TEST(VmCitizen, TheNodeComesAndGoesWithTheModule) {
  TempDir dir;
  const int cycles = 20;
  // node: what /dev/drvuart is ("char 451:0", "none"); nodes: every node of
  // 451:0 under /dev; classes: the /sys/class entries of drvuart. busybox
  // stat prints the device numbers in hex: 451 is 0x1c3.
  const std::string script = write_script(
      dir, "citizen.sh",
      "fail() { echo \"FAIL $*\"; exit 1; }\n"
      "node() {\n"
      "  if [ -e /dev/drvuart ]; then stat -c '%F %t:%T' /dev/drvuart; else echo none; fi\n"
      "}\n"
      "nodes() { find /dev -type c | while read -r n; do\n"
      "  [ \"$(stat -c '%t:%T' \"$n\")\" = 1c3:0 ] && echo \"$n\"; done; }\n"
      "classes() { ls /sys/class | grep drvuart; }\n"
      "expect_node() {\n"
      "  [ \"$(node)\" = 'character special file 1c3:0' ] || fail \"$1: /dev/drvuart is $(node)\"\n"
      "  [ \"$(nodes)\" = /dev/drvuart ] || fail \"$1: nodes of 451:0: $(nodes)\"\n"
      "  [ -n \"$(classes)\" ] || fail \"$1: no drvuart class\"\n"
      "}\n"
      "expect_none() {\n"
      "  [ \"$(node)\" = none ] || fail \"$1: /dev/drvuart is $(node)\"\n"
      "  [ -z \"$(nodes)\" ] || fail \"$1: nodes of 451:0 left: $(nodes)\"\n"
      "  [ -z \"$(classes)\" ] || fail \"$1: class left: $(classes)\"\n"
      "}\n"
      "expect_node boot\n"
      "( : </dev/drvuart ) || fail 'the node does not open'\n"
      "stty -F /dev/drvuart >/dev/null 2>&1 && fail 'stty takes the node for a terminal'\n"
      "rmmod drvuart || fail 'rmmod of the loaded drvuart'\n"
      "expect_none rmmod\n"
      "i=1\n"
      "while [ $i -le " + std::to_string(cycles) + " ]; do\n"
      "  insmod /lib/drvuart/drvuart.ko || fail \"insmod $i\"\n"
      "  expect_node \"insmod $i\"\n"
      "  rmmod drvuart || fail \"rmmod $i\"\n"
      "  expect_none \"rmmod $i\"\n"
      "  i=$((i+1))\n"
      "done\n"
      "insmod /lib/drvuart/drvuart.ko || fail 'the last insmod'\n"
      "expect_node 'after the cycles'\n"
      "echo 'citizen ok'\n");
  const VmRun r = run_vm(dir, {}, 400, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("citizen ok"), std::string::npos) << r.out;
  expect_clean_guest_log(r.log_path);
}

}  // namespace
