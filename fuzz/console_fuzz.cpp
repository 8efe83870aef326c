// libFuzzer target: the board console's parser and executor on a real
// board (null, loop and console wires, the module loaded), one fresh board
// per input. The input is console lines. A shutdown request is standing, so
// every wait of a command (sleep, expect, send, a polled transfer) ends at
// once: the commands run their whole parse and execute paths without the
// fuzzer waiting on the clock.
#include <cstddef>
#include <cstdint>
#include <memory>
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
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MachineOptions options;
  options.clock = drvuart::sim::ClockMode::Instant;
  std::string error;
  options.wires[0] = *parse_wire("null", &error);
  options.wires[1] = *parse_wire("console", &error);
  options.wires[2] = *parse_wire("loop", &error);
  auto machine = std::make_unique<BoardMachine>(options);
  StopFlag stop;
  stop.request();
  machine->interrupt();
  std::ostringstream out;
  Console console(*machine, out, stop);

  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty() && !console.quit()) {
    size_t nl = text.find('\n');
    console.run_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Every command printed one line at most: an error or its result.
  machine.reset();
  drvuart::board::reset_asserts();
  return 0;
}
