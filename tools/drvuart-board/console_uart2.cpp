// Console commands for the secondary channel: the register-access word
// protocol on uart0 and the byte-callback set-up of uart2. Each prints one
// line.
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "console.h"
#include "drv_uart2.h"
#include "console_words.h"
#include "parse.h"

namespace drvuart::boardtool {

namespace {

using words::fail;
using words::need;
using words::number_word;

}  // namespace

// Both bad arguments and a start the machine refuses go through fail(), which throws, so result()
// is reached only on success and the command still prints one line.
void Console::cmd_regaccess(const Words& w) {
  need(w, 2, 2, "regaccess on|off");
  if (w[1] == "on") {
    if (!machine_.regaccess(true)) fail("regaccess: the word protocol cannot start (insmod first)");
    result("ok regaccess on: the host on uart0 can read and write every register and all memory");
  } else if (w[1] == "off") {
    machine_.regaccess(false);
    result("ok");
  } else {
    fail("regaccess: on or off, got " + w[1]);
  }
}

// PARITY is on, off or a plain number, which goes to the driver unchecked, so its own answer to
// odd values can be seen.
void Console::cmd_uart2init(const Words& w) {
  need(w, 3, 3, "uart2init SPEED PARITY");
  const uint32_t speed = number_word(w[1], "SPEED");
  uint32_t parity;
  if (w[2] == "off") {
    parity = UART2_PARITY_OFF;
  } else if (w[2] == "on") {
    parity = UART2_PARITY_ON;
  } else {
    parity = number_word(w[2], "PARITY");
  }
  // An empty optional means the call could not be made and becomes an error. A code the call did
  // return, even a negative one, is printed as "ret N" and does not count as a failed command.
  const std::optional<int32_t> ret = machine_.uart2_init(speed, parity);
  if (!ret) fail("uart2init: the module is not loaded (insmod first)");
  result("ret " + std::to_string(*ret));
}

void Console::cmd_uart2cb(const Words& w) {
  need(w, 2, 2, "uart2cb echo|drop|show");
  if (w[1] == "echo") {
    machine_.uart2_callback(Machine::Uart2Callback::Echo);
    result("ok");
  } else if (w[1] == "drop") {
    machine_.uart2_callback(Machine::Uart2Callback::Drop);
    result("ok");
  } else if (w[1] == "show") {
    // Show both selects the mode and collects what has been kept. With three bytes waiting the
    // line starts "ret 3" and gives them in hex and quoted; with none it is just "ret 0". The lost
    // count appears only when it is not zero.
    machine_.uart2_callback(Machine::Uart2Callback::Show);
    uint64_t lost = 0;
    const std::vector<uint8_t> got = machine_.uart2_take_shown(&lost);
    std::string text = "ret " + std::to_string(got.size());
    if (!got.empty()) text += " " + hex_form(got) + " " + quoted_form(got);
    if (lost != 0) text += " lost " + std::to_string(lost);
    result(text);
  } else {
    fail("uart2cb: echo, drop or show, got " + w[1]);
  }
}

void Console::cmd_uart2write(const Words& w) {
  need(w, 2, 2, "uart2write BYTE");
  const uint32_t byte = number_word(w[1], "BYTE");
  // Checked before the cast, which would otherwise turn 256 into 0.
  if (byte > 0xff) fail("BYTE: 0..255, got " + w[1]);
  machine_.uart2_write(static_cast<uint8_t>(byte));
  result("ok");
}

std::string Console::secondary_stats_text() {
  const Machine::SecondaryStats s = machine_.secondary_stats();
  // With every counter at its widest the text is 176 characters, so it fits uncut; recount when
  // adding a field.
  char line[256];
  std::snprintf(line, sizeof line,
                "bus_errors:%" PRIu64 " regaccess:%s words:%" PRIu32 " acks:%" PRIu32 " word_drops:%" PRIu32
                " uart2cb_bytes:%" PRIu32 " uart2cb_drops:%" PRIu32 " uart2_tx_drops:%" PRIu32,
                s.bus_errors, s.regaccess ? "on" : "off", s.words, s.acks, s.word_drops, s.cb_bytes, s.cb_drops,
                s.uart2_tx_drops);
  return line;
}

}  // namespace drvuart::boardtool
