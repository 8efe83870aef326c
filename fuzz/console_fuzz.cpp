// libFuzzer target: the board console's parser and executor on a real
// board (null, loop and console wires, the module loaded), kept for the
// run. The input is console lines. A shutdown request is standing, so
// every wait of a command (sleep, expect, send, a polled transfer) ends at
// once: the commands run their whole parse and execute paths without the
// fuzzer waiting on the clock.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "board/board_services.h"
#include "board_machine.h"
#include "console.h"

using namespace drvuart::boardtool;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The kernel log would otherwise fill with every run's messages.
  drvuart::board::KernelLog::instance().set_capacity(64);
  // The coverage counters of an instrumented image cannot follow it out of
  // the address space: the image stays mapped for the fuzzer's life, and a
  // load and unload run the module's init and exit on it.
  if (::dlopen(DRVUART_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board for the run (booting one per input would be most of the
  // time); each input starts with no file open and the module loaded.
  static BoardMachine* machine = [] {
    MachineOptions options;
    options.clock = drvuart::sim::ClockMode::Instant;
    std::string error;
    options.wires[0] = *parse_wire("null", &error);
    options.wires[1] = *parse_wire("console", &error);
    options.wires[2] = *parse_wire("loop", &error);
    auto* m = new BoardMachine(options);
    m->interrupt();
    return m;
  }();
  static StopFlag stop;
  stop.request();
  std::ostringstream out;
  Console console(*machine, out, stop);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && !console.quit()) {
    size_t nl = text.find('\n');
    console.run_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (int32_t fd = 3; fd < 64; ++fd) machine->sys_close(fd);
  if (!machine->module_loaded() && machine->insmod() != 0) __builtin_trap();
  drvuart::board::reset_asserts();
  return 0;
}
