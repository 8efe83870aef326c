// The command-line options drvuart-board and drvuart-vm share: the three
// wires, the clock and the interrupt style, spelt and checked alike.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <string>

namespace drvuart::boardtool {

// `wire_kinds` lists the wires the program takes (for --uartN's help).
inline void add_line_options(CLI::App& app, std::array<std::string, 3>& wires, std::string& clock,
                             std::string& irq_style, const std::string& wire_kinds) {
  const std::string wire_help = "WIRE = " + wire_kinds + " (default null)";
  app.add_option("--uart0", wires[0], wire_help)->type_name("WIRE");
  app.add_option("--uart1", wires[1], wire_help)->type_name("WIRE");
  app.add_option("--uart2", wires[2], wire_help + "; uart2 also hostfs:DIR[,rw]")->type_name("WIRE");
  app.add_option("--clock", clock, "paced (wall-clock baud rate) or instant (as fast as driven)")
      ->check(CLI::IsMember({"paced", "instant"}))
      ->capture_default_str();
  app.add_option("--irq-style", irq_style,
                 "level (raised again while received data remains) or burst (raised once per burst), "
                 "on every port")
      ->check(CLI::IsMember({"level", "burst"}))
      ->capture_default_str();
}

}  // namespace drvuart::boardtool
