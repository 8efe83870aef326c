// The board's device node for programs outside the board: a umockdev testbed
// with the node, whose open/read/write/ioctl calls (made by an unmodified
// program under umockdev's preload library) become system calls of simulated
// processes in the board's kernel layer.
//
// Each open of the node is one simulated process with one open file, so two
// programs, or two opens, race for the ports as two processes on the target
// would. The run library (run_shim.c) makes an open a directory of the
// testbed that copies of the program's descriptor, children and exec'd
// programs share; their client connections attach to the same open file,
// which is released when the kernel reports the directory's last close. A
// connection without the run library is an open file of its own. A file's
// requests run in the order they arrive, on a worker thread of the file: a
// request that waits (a polled read) blocks that file only, never the
// testbed's own thread, which serves every connection.
//
// Records that carry pointers are translated from the program's layout into
// the 32-bit layout of the simulated process (see translate_* below); a
// pointer the program cannot back becomes an unmapped address, so the
// module's own copy fails and it answers -14 as it would on the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel.h"

namespace drvuart::boardtool {

class UmockdevDevice {
 public:
  // Creates the testbed with the node `path` (e.g. "/dev/drvuart") of the
  // given major and attaches the handler. Throws std::runtime_error with the
  // reason when umockdev refuses.
  UmockdevDevice(kernel::Kernel& kernel, const std::string& path, unsigned major);
  // Ends the requests in progress as a signal would (a polled read returns
  // what it has), then releases every connection's file and removes the
  // testbed.
  ~UmockdevDevice();
  UmockdevDevice(const UmockdevDevice&) = delete;
  UmockdevDevice& operator=(const UmockdevDevice&) = delete;

  // A stop: every wait in the device of the programs' simulated processes
  // ends now (a polled read returns what it has), and those of processes
  // that come later end at once, as for processes being killed. Any thread.
  void interrupt();

  // The key of the run library's size-only records (32 hex digits): for
  // the program's environment.
  std::string run_key() const;

  // The testbed directory: UMOCKDEV_DIR for the program.
  std::string root_dir() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drvuart::boardtool
