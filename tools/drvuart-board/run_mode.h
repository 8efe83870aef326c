// `drvuart-board ... run -- PROGRAM [ARGS...]`: an unmodified program run
// against the board's device node, which umockdev provides to it.
#pragma once

#include <string>
#include <vector>

#include "kernel.h"

namespace drvuart::boardtool {

class StopFlag;
class OwnerRecord;

// Whether this build has umockdev (a cross build has none for its target).
bool run_mode_available();

// Provides the node `path` (major `major`) of `kernel` through umockdev,
// runs argv[0] (a path, or a name looked up in PATH) with umockdev's preload
// library, and returns its exit status as a shell reports it: the status it
// exited with, 128 + the signal that ended it, 127 when it was not found and
// 126 when it could not be started otherwise; 2 when the node cannot be
// provided. Each stop request (Ctrl-C, SIGTERM to the board; `wake_fd`
// becomes readable once per request) is passed on: the first as SIGTERM, any
// later one as SIGKILL; the first also ends the program's waits in the
// device, as the console's stop ends the console's. Returns once the program has ended and every file it
// had open on the node is released. The testbed directory goes into
// `record` (when given) for as long as it exists.
int run_program(kernel::Kernel& kernel, const std::string& path, unsigned major, const std::vector<std::string>& argv,
                const StopFlag& stop, int wake_fd, OwnerRecord* record);

}  // namespace drvuart::boardtool
