// Waits a user can end and unloads that end: a process blocked inside the
// device (a polled write on a full FIFO at 75 bit/s, a polled read with
// nothing arriving, each with an hour's time-out) ends on SIGKILL within a
// bound, and the driver unloads right after, 20 times over.
#include <gtest/gtest.h>

#include <string>

#include "vm_harness.h"

namespace {

using namespace drvuart::vmtest;

TEST(VmKill, BlockedWritersAndReadersEndOnSigkillAndTheDriverUnloadsRightAfter) {
  TempDir dir;
  const int cycles = 20;
  // A process is inside the call once it sleeps (S or D) after "blocking";
  // a killed one is a zombie until it is waited for, or gone once the shell
  // has reaped it.
  const std::string script = write_script(
      dir, "kills.sh",
      "fail() { echo \"FAIL $*\"; exit 1; }\n"
      "state() { sed -n 's/^State:[[:space:]]*\\([A-Z]\\).*/\\1/p' /proc/$1/status 2>/dev/null; }\n"
      "until_state() {  # PID STATES WHAT: up to 10 s (X: no such process)\n"
      "  n=0\n"
      "  while ! { s=$(state $1); echo \"${s:-X}\" | grep -q \"[$2]\"; }; do\n"
      "    n=$((n+1)); [ $n -gt 200 ] && fail \"$3 (state $(state $1))\"\n"
      "    sleep 0.05\n"
      "  done\n"
      "}\n"
      "i=1\n"
      "while [ $i -le " + std::to_string(cycles) + " ]; do\n"
      "  for what in write read; do\n"
      "    /bin/hold $what > /tmp/hold.out 2>&1 & pid=$!\n"
      "    n=0\n"
      "    until grep -q blocking /tmp/hold.out; do\n"
      "      n=$((n+1)); [ $n -gt 200 ] && { cat /tmp/hold.out; fail \"hold $what did not start ($i)\"; }\n"
      "      sleep 0.05\n"
      "    done\n"
      "    until_state $pid SD \"hold $what not asleep in the device ($i)\"\n"
      "    kill -9 $pid\n"
      "    until_state $pid ZX \"hold $what still alive 10 s after SIGKILL ($i)\"\n"
      "    wait $pid\n"
      "    grep -q returned /tmp/hold.out && fail \"hold $what returned before the kill ($i)\"\n"
      "    rmmod drvuart || fail \"rmmod right after the kill of hold $what ($i)\"\n"
      "    insmod /lib/drvuart/drvuart.ko || fail \"insmod ($i)\"\n"
      "  done\n"
      "  i=$((i+1))\n"
      "done\n"
      "echo 'kills ok'\n");
  const VmRun r = run_vm(dir, {"--uart1", "null"}, 400, {script});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("kills ok"), std::string::npos) << r.out;
  expect_clean_guest_log(r.log_path);
}

}  // namespace
