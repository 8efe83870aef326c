// `tcp:[HOST:]PORT`: the port's wire on a TCP listening socket.
//
// Listens on 127.0.0.1 unless HOST names another local IPv4 address (dotted
// quad or "localhost"); SO_REUSEADDR, so a restarted board gets its port
// back at once. One client at a time: a connection made while one is active
// is accepted and closed at once (the second client reads EOF rather than
// waiting unseen in the backlog). When the client disconnects the next one
// may connect.
//
// Output while no client is connected: up to `queue_limit` bytes (64 KiB)
// plus one chunk (4 KiB) in hand are kept and sent to the next client; beyond
// that the oldest are dropped and counted (stats().dropped). With a client
// connected, on the instant clock a full queue holds the port's transmitter
// instead (room()), as on the PTY. Input: as on the PTY, a full line stops
// reading the socket (TCP flow control), nothing is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/stream_io.h"
#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

class TcpFarEnd : public FarEnd {
 public:
  // Binds and listens now, so a busy port or a bad address is reported to
  // the caller. port 0 picks a free port (see port()).
  static std::unique_ptr<TcpFarEnd> open(const std::string& host, uint16_t port,
                                         std::string* error,
                                         size_t queue_limit = kDefaultQueueLimit);
  ~TcpFarEnd() override;

  void attach(Line& line) override;
  void from_port(const uint8_t* data, size_t n) override;
  // Stops the I/O thread, closes the client and the listening socket.
  void detach() override;
  std::string describe() const override;

  const std::string& host() const { return host_; }  // dotted quad
  uint16_t port() const { return port_; }            // the bound port
  StreamStats stats() const { return io_.stats(); }
  FarEndCounts counts() const override { return io_.counts(); }
  size_t room() const override { return io_.room(); }

 private:
  TcpFarEnd(UniqueFd listen, std::string host, uint16_t port, size_t queue_limit);

  UniqueFd listen_;
  std::string host_;
  uint16_t port_;
  bool closed_ = false;
  StreamIo io_;
};

// Parses an IPv4 dotted quad or "localhost" (127.0.0.1). False if neither.
bool parse_ipv4_host(const std::string& host, uint32_t* addr_be);

}  // namespace drvuart::sim::io
