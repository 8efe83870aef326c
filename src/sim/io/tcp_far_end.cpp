/*
 * Offers a port's byte stream on a listening IPv4 TCP socket. open() resolves the address, binds
 * and listens, so a failure there is reported before any thread exists; attach() then lends the
 * socket to the StreamIo thread, which accepts clients and moves the bytes. This object owns the
 * listening socket and closes it in detach(), after which it cannot be attached again.
 */
#include "io/tcp_far_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drvuart::sim::io {

namespace {
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}
}  // namespace

// Writes the address in network byte order, and only on success. "localhost" is matched by hand,
// as inet_pton() takes only dotted addresses; no name lookup is done.
bool parse_ipv4_host(const std::string& host, uint32_t* addr_be) {
  in_addr addr{};
  if (host == "localhost") {
    addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) {
    return false;
  }
  *addr_be = addr.s_addr;
  return true;
}

std::unique_ptr<TcpFarEnd> TcpFarEnd::open(const std::string& host, uint16_t port,
                                           std::string* error, size_t queue_limit) {
  // An empty host means loopback, not all interfaces.
  const std::string name = host.empty() ? "127.0.0.1" : host;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!parse_ipv4_host(name, &sa.sin_addr.s_addr)) {
    set_error(error, "tcp host '" + name + "': not an IPv4 address or localhost");
    return nullptr;
  }
  char dotted[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
  const std::string where = std::string(dotted) + ":" + std::to_string(port);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    set_error(error, "tcp " + where + ": socket: " + std::strerror(errno));
    return nullptr;
  }
  // Lets a restarted program bind the port while old connections still sit in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    set_error(error, "tcp " + where + ": bind: " + std::strerror(errno));
    return nullptr;
  }
  if (::listen(fd.get(), 4) != 0) {
    set_error(error, "tcp " + where + ": listen: " + std::strerror(errno));
    return nullptr;
  }
  // With port 0 the kernel picks a free port, so the real number is read back for describe().
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    set_error(error, "tcp " + where + ": getsockname: " + std::strerror(errno));
    return nullptr;
  }
  std::unique_ptr<TcpFarEnd> tcp(
      new TcpFarEnd(std::move(fd), dotted, ntohs(bound.sin_port), queue_limit));
  if (!tcp->io_.ok()) {
    set_error(error, std::string("eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  return tcp;
}

TcpFarEnd::TcpFarEnd(UniqueFd listen, std::string host, uint16_t port, size_t queue_limit)
    : listen_(std::move(listen)), host_(std::move(host)), port_(port), io_(queue_limit) {}

TcpFarEnd::~TcpFarEnd() { detach(); }

void TcpFarEnd::attach(Line& line) {
  // Once detached, the listening socket is gone and there is nothing to start on.
  if (closed_) return;
  io_.start(line, -1, listen_.get(), "tcp-io");
}

void TcpFarEnd::from_port(const uint8_t* data, size_t n) { io_.push(data, n); }

void TcpFarEnd::detach() {
  // The thread polls and accepts on the listening socket, so it must be joined before that
  // descriptor is closed.
  io_.stop();
  if (closed_) return;
  closed_ = true;
  listen_.reset();
}

std::string TcpFarEnd::describe() const {
  return "tcp " + host_ + ":" + std::to_string(port_);
}

}  // namespace drvuart::sim::io
