/*
 * Cuts a spec at its first colon into a kind and an argument, checks the argument as far as that
 * kind needs, and passes it to the matching class's open(). Each kind's branch ends in a return,
 * so the refusals at the bottom see only specs that no branch took. Reasons from open() or
 * parse_spec() arrive in a local string, and fail() puts the full spec in front of them for the
 * caller.
 */
#include "io/far_end_factory.h"

#include <charconv>
#include <cstdint>

#include "io/file_far_end.h"
#include "io/pty_far_end.h"
#include "io/replay_far_end.h"
#include "io/tcp_far_end.h"

namespace drvuart::sim::io {

namespace {

constexpr std::string_view kKinds = "expected pty[:LINK], tcp:[HOST:]PORT, file:PATH or replay:FILE[,OPTION...]";

// The null result lets a branch refuse in one return statement; with a null error pointer just the
// text is lost.
std::unique_ptr<FarEnd> fail(std::string* error, std::string_view spec, std::string_view why) {
  if (error) *error = "far end '" + std::string(spec) + "': " + std::string(why);
  return nullptr;
}

// Writes *port only on success. The whole text must be a number: "80x" stops from_chars early, and
// "65536" passes the length test but not the range test. 0 is accepted.
bool parse_port(std::string_view text, uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::unique_ptr<FarEnd> make_far_end(std::string_view spec, std::string* error) {
  const size_t colon = spec.find(':');
  const std::string_view kind = spec.substr(0, colon);
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? spec.substr(colon + 1) : std::string_view();
  std::string why;

  if (kind == "pty") {
    if (has_arg && arg.empty()) return fail(error, spec, "empty link name (use pty or pty:LINK)");
    auto pty = PtyFarEnd::open(std::string(arg), &why);
    if (!pty) return fail(error, spec, why);
    return pty;
  }
  if (kind == "tcp") {
    if (arg.empty()) return fail(error, spec, "missing port (use tcp:PORT or tcp:HOST:PORT)");
    // The last colon splits, so a host may hold colons itself: "tcp:::1:80" gives host "::1" and
    // port 80.
    const size_t sep = arg.rfind(':');
    std::string host;
    std::string_view port_text = arg;
    if (sep != std::string_view::npos) {
      host = std::string(arg.substr(0, sep));
      port_text = arg.substr(sep + 1);
      if (host.empty()) return fail(error, spec, "empty host (use tcp:PORT or tcp:HOST:PORT)");
    }
    uint16_t port = 0;
    if (!parse_port(port_text, &port)) {
      return fail(error, spec, "port '" + std::string(port_text) + "' is not a number 0..65535");
    }
    auto tcp = TcpFarEnd::open(host, port, &why);
    if (!tcp) return fail(error, spec, why);
    return tcp;
  }
  if (kind == "file") {
    if (arg.empty()) return fail(error, spec, "missing path (use file:PATH)");
    auto file = FileFarEnd::open(std::string(arg), &why);
    if (!file) return fail(error, spec, why);
    return file;
  }
  if (kind == "replay") {
    std::string path;
    ReplayOptions options;
    if (!ReplayFarEnd::parse_spec(arg, &path, &options, &why)) return fail(error, spec, why);
    auto replay = ReplayFarEnd::open(path, options, &why);
    if (!replay) return fail(error, spec, why);
    return replay;
  }
  // With an argument, as in "loop:x", these names are refused as an unknown kind instead.
  if (!has_arg && (kind == "loop" || kind == "cross" || kind == "null" || kind == "console")) {
    return fail(error, spec, "is the board's own wiring, not an outside far end");
  }
  return fail(error, spec, std::string("unknown kind; ") + std::string(kKinds));
}

}  // namespace drvuart::sim::io
