// The three wires of a board from the command line: the --uartN arguments
// resolved into one spec per port, and the board's ports connected to them.
// Shared by drvuart-board and drvuart-vm, which take the same wires.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "leftovers.h"
#include "parse.h"

namespace drvuart::sim {
class Board;
class Endpoint;
}  // namespace drvuart::sim

namespace drvuart::boardtool {

// `named[port]` is the --uartN argument ("" when not given: null). Ports not
// named are on null, except that cross on one of uart1/uart2 takes the other
// one along. Errors name the option.
std::optional<std::array<WireSpec, 3>> resolve_wires(const std::array<std::string, 3>& named, std::string* error);

// What connect_wires made that the caller keeps track of.
struct ConnectedWires {
  std::vector<LinkRecord> pty_links;       // PTY links (each with its slave)
  std::array<sim::Endpoint*, 3> endpoints{};  // console wires' endpoints (valid while the wire is)
  // PTY and TCP wires: whether a client has opened the PTY's slave (or
  // connected) since the wire was made; empty for wires without clients.
  // Valid while the wire is.
  std::array<std::function<bool()>, 3> client_seen;
};

// Connects every port of the board to its wire. Throws std::runtime_error
// naming the option when a wire cannot be set up.
ConnectedWires connect_wires(sim::Board& board, const std::array<WireSpec, 3>& wires);

}  // namespace drvuart::boardtool
