/*
 * Turns the three --uartN texts into wire specs and then attaches a wire to each port of a board.
 * resolve_wires does the work that needs no board: it parses the texts, spreads a cross to its
 * partner port and refuses combinations that clash. connect_wires takes the specs it returns and
 * hands each wire to the board, collecting what the caller still needs afterwards: PTY links,
 * console endpoints and client probes. It does not look again for a half-named cross or a shared
 * link, so specs should come through resolve_wires first.
 */
#include "wires.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "board.h"
#include "hostfs_wire.h"
#include "io/far_end_factory.h"
#include "leftovers.h"
#include "io/pty_far_end.h"
#include "io/tcp_far_end.h"
#include "io/unique_fd.h"

namespace drvuart::boardtool {

namespace {

// Whether anyone has opened a PTY's slave since the watch began: the far
// end holds the slave open itself (so the master never sees a hang-up),
// which leaves the open as the one thing a client's coming shows. The
// kernel reports each open of the node to an inotify watch on it.
class SlaveOpenWatch {
 public:
  // Non-blocking, so that seen() can be polled: with no event queued its read fails at once
  // instead of waiting. Opens made before the watch is added are not reported.
  explicit SlaveOpenWatch(const std::string& slave)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() < 0 || ::inotify_add_watch(fd_.get(), slave.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch " + slave + " for a client: " + std::strerror(errno));
    }
  }
  bool seen() {
    alignas(inotify_event) char buf[4096];
    while (!seen_ && ::read(fd_.get(), buf, sizeof buf) > 0) seen_ = true;
    return seen_;
  }

 private:
  sim::io::UniqueFd fd_;
  bool seen_ = false;
};

}  // namespace

std::optional<std::array<WireSpec, 3>> resolve_wires(const std::array<std::string, 3>& named_wires,
                                                     std::string* error) {
  std::array<WireSpec, 3> specs;
  // Kept apart from the specs because an absent argument is parsed as "null" too. With uart1 on
  // cross, leaving uart2 out lets it join, while an explicit "--uart2 null" is refused.
  std::array<bool, 3> named{};
  for (int port = 0; port < 3; ++port) {
    named[port] = !named_wires[port].empty();
    std::string text = named[port] ? named_wires[port] : "null";
    std::string wire_error;
    auto spec = parse_wire(text, &wire_error);
    if (!spec) {
      *error = "--uart" + std::to_string(port) + ": " + wire_error;
      return std::nullopt;
    }
    specs[port] = *spec;
  }
  using K = WireSpec::Kind;
  if (specs[0].kind == K::Cross) {
    *error = "--uart0: cross connects uart1 and uart2; it is not for uart0";
    return std::nullopt;
  }
  for (int port : {1, 2}) {
    // The partner port: 3 - 1 = 2 and 3 - 2 = 1.
    int other = 3 - port;
    if (specs[port].kind != K::Cross) continue;
    if (named[other] && specs[other].kind != K::Cross) {
      *error = "--uart" + std::to_string(port) + " cross needs uart" + std::to_string(other) +
               " on cross too (or not named)";
      return std::nullopt;
    }
    specs[other] = specs[port];
  }
  // Two ports on one link, however spelt: the second would take the name
  // over from the first, whose clients would reach the wrong port.
  for (int port = 1; port < 3; ++port) {
    for (int before = 0; before < port; ++before) {
      const WireSpec& a = specs[static_cast<size_t>(before)];
      const WireSpec& b = specs[static_cast<size_t>(port)];
      // A PTY without a link has no name that another port could take over.
      if (a.kind != K::Pty || b.kind != K::Pty || a.link.empty() || b.link.empty()) continue;
      if (same_link(a.link, b.link)) {
        *error = "--uart" + std::to_string(port) + " " + b.text + ": the link of --uart" + std::to_string(before) +
                 " already";
        return std::nullopt;
      }
    }
  }
  return specs;
}

ConnectedWires connect_wires(sim::Board& board, const std::array<WireSpec, 3>& wires) {
  using K = WireSpec::Kind;
  ConnectedWires made;
  bool crossed = false;
  for (int port = 0; port < 3; ++port) {
    const WireSpec& spec = wires[static_cast<size_t>(port)];
    switch (spec.kind) {
      case K::Null:
        board.connect_null(port);
        break;
      case K::Loop:
        board.connect_loop(port);
        break;
      case K::Cross:
        if (port == 0) throw std::runtime_error("cross is for uart1 and uart2");
        // One call joins both ports, so the flag keeps uart2's turn from repeating what uart1's
        // did.
        if (!crossed) board.connect_cross();
        crossed = true;
        break;
      case K::Console:
        made.endpoints[static_cast<size_t>(port)] = &board.connect_endpoint(port);
        break;
      case K::HostFs: {
        if (port != 2) throw std::runtime_error("--uart" + std::to_string(port) + " hostfs: host files are on uart2");
        std::string error;
        auto wire = HostFsWire::create(spec.hostfs_dir, spec.hostfs_writable, &error);
        if (!wire) throw std::runtime_error("--uart2 " + spec.text + ": " + error);
        board.connect(port, std::move(wire));
        break;
      }
      case K::Pty:
      case K::Tcp:
      case K::File:
      case K::Replay: {
        std::string error;
        auto far_end = sim::io::make_far_end(spec.text, &error);
        if (!far_end) throw std::runtime_error("--uart" + std::to_string(port) + " " + spec.text + ": " + error);
        // File and replay wires match neither cast, so their client_seen stays empty and must be
        // tested before it is called.
        if (auto* pty = dynamic_cast<sim::io::PtyFarEnd*>(far_end.get()); pty != nullptr) {
          if (!pty->link().empty()) made.pty_links.push_back({pty->link(), pty->slave_path()});
          // Shared because std::function needs a copyable callable; its copies then use one
          // descriptor and one latched answer.
          auto watch = std::make_shared<SlaveOpenWatch>(pty->slave_path());
          made.client_seen[static_cast<size_t>(port)] = [watch] { return watch->seen(); };
        } else if (auto* tcp = dynamic_cast<sim::io::TcpFarEnd*>(far_end.get()); tcp != nullptr) {
          made.client_seen[static_cast<size_t>(port)] = [tcp] { return tcp->stats().clients > 0; };
        }
        // Comes last because the move empties far_end. The object itself stays where it is, so the
        // tcp pointer captured above holds for as long as the wire exists.
        board.connect(port, std::move(far_end));
        break;
      }
    }
  }
  return made;
}

}  // namespace drvuart::boardtool
