// Every byte a PTY or TCP far end gets from the port is delivered to the
// client, counted in exactly one drop counter, or still queued: with no
// client (one that comes later) and with a client that does not keep up.
// Each run of drops is logged once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>

#include "board/board_services.h"
#include "io/pty_far_end.h"
#include "io/tcp_far_end.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

enum class Kind { Pty, Tcp };

// A far end of either kind, and how a client reaches it.
struct Wire {
  std::unique_ptr<FarEnd> far;
  std::function<UniqueFd()> connect;
};

Wire open_wire(Kind kind) {
  std::string error;
  Wire w;
  if (kind == Kind::Pty) {
    auto pty = PtyFarEnd::open("", &error);
    EXPECT_NE(pty, nullptr) << error;
    if (!pty) return w;
    std::string slave = pty->slave_path();
    w.connect = [slave] { return UniqueFd(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)); };
    w.far = std::move(pty);
  } else {
    auto tcp = TcpFarEnd::open("", 0, &error);
    EXPECT_NE(tcp, nullptr) << error;
    if (!tcp) return w;
    uint16_t port = tcp->port();
    w.connect = [port] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
      return fd;
    };
    w.far = std::move(tcp);
  }
  return w;
}

// Reads until the far end holds nothing more and the client has stayed
// silent for a while; returns how many bytes came.
uint64_t read_everything(int fd, FarEnd& far) {
  uint64_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  const auto until = Clock::now() + kMustHappen;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kMustNotHappen.count())) > 0) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        got += static_cast<uint64_t>(n);
        continue;
      }
    }
    if (far.counts().queued == 0) break;  // silent, and nothing left to send
  }
  return got;
}

struct DropCase {
  const char* name;
  Kind kind;
  bool client_first;  // connected (not reading) before the output, else only after it
  uint64_t total;     // bytes from the port
  // Where the drops must be counted.
  bool no_client_drops;
  bool slow_client_drops;
  const char* log_text;  // in the one log line of the episode
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DropAccounting : public ::testing::TestWithParam<DropCase> {};

TEST_P(DropAccounting, SentIsDeliveredPlusCountedAndEachEpisodeIsLoggedOnce) {
  const DropCase& c = GetParam();
  Wire w = open_wire(c.kind);
  ASSERT_TRUE(w.far);
  FakeLine line(1 << 20, 1);
  w.far->attach(line);
  board::KernelLog::instance().clear();

  UniqueFd client;
  if (c.client_first) {
    client = w.connect();
    ASSERT_GE(client.get(), 0);
    // The far end has taken the TCP client before any output comes.
    if (c.kind == Kind::Tcp) {
      ASSERT_TRUE(eventually([&] { return static_cast<TcpFarEnd&>(*w.far).stats().connected; }));
    }
  }
  // Pushed much faster than anyone takes it.
  send_pattern(*w.far, 0, c.total, 4096);
  if (!c.client_first) {
    client = w.connect();
    ASSERT_GE(client.get(), 0);
  }
  const uint64_t received = read_everything(client.get(), *w.far);
  const FarEndCounts n = w.far->counts();

  EXPECT_EQ(n.queued, 0u);
  EXPECT_EQ(n.delivered, received);
  EXPECT_EQ(c.total, received + n.dropped_no_client + n.dropped_slow)
      << "received " << received << ", no client " << n.dropped_no_client << ", slow " << n.dropped_slow;
  EXPECT_EQ(n.dropped_no_client > 0, c.no_client_drops) << n.dropped_no_client;
  EXPECT_EQ(n.dropped_slow > 0, c.slow_client_drops) << n.dropped_slow;
  if (c.kind == Kind::Tcp && !c.client_first) {
    EXPECT_EQ(n.missed, n.dropped_no_client);
  }
  // A slow client's episode ends when it has caught up; the far end is
  // detached to end any other.
  w.far->detach();
  auto& log = board::KernelLog::instance();
  EXPECT_EQ(log.count("bytes dropped"), 1u) << log.text();
  EXPECT_EQ(log.count(c.log_text), 1u) << log.text();
  const uint64_t dropped = n.dropped_no_client + n.dropped_slow;
  EXPECT_EQ(log.count("uart1: " + std::to_string(dropped) + " bytes dropped"), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, DropAccounting,
    ::testing::Values(
        // The PTY cannot tell an absent reader from a slow one.
        DropCase{"PtyNoClientThenOne", Kind::Pty, false, 1 << 20, false, true, "while the PTY was not read"},
        DropCase{"PtySlowClient", Kind::Pty, true, 1 << 20, false, true, "while the PTY was not read"},
        DropCase{"TcpNoClientThenOne", Kind::Tcp, false, 1 << 20, true, false,
                 "while no client was connected; the client that came missed them"},
        // Loopback socket buffers take some MiB before the far end must drop.
        DropCase{"TcpSlowClient", Kind::Tcp, true, 64 << 20, false, true, "for a client that did not keep up"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drvuart::sim::io
