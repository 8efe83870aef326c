// tcp:[HOST:]PORT against a fake line: exchange, disconnect and reconnect,
// one client at a time, the bounded buffer while no client is connected,
// and the errors of a bad host or a busy port.
#include "io/tcp_far_end.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

// Drives TcpFarEnd through real loopback sockets, with a FakeLine in the port's place. Opening on
// port 0 lets the kernel pick a free port, which clients learn from port(). What a client writes
// comes out of the line, and what goes into from_port() is read back on the client's socket.
// Clients are served by an I/O thread, so tests wait on stats() before relying on a connect or
// disconnect. A failed open is only a non-fatal failure here, so callers assert the pointer
// themselves.
std::unique_ptr<TcpFarEnd> open_tcp(const std::string& host = "", size_t limit = kDefaultQueueLimit) {
  std::string error;
  auto tcp = TcpFarEnd::open(host, 0, &error, limit);
  EXPECT_NE(tcp, nullptr) << error;
  return tcp;
}

// A connected, non-blocking client socket (or an fd of -1).
UniqueFd connect_to(uint16_t port, const std::string& host = "127.0.0.1") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  // Connecting while the socket still blocks finishes the handshake before returning; a
  // non-blocking connect could give EINPROGRESS. Success does not mean the I/O thread has accepted
  // the client yet.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return fd;
}

// True when the peer closed the connection (EOF) before the deadline.
bool sees_eof(int fd) {
  const auto until = Clock::now() + kMustHappen;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is checked again; a timeout or an interrupted poll
    // just goes round.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    // A reset counts as closed too: TCP may send one instead of a plain end when the closing side
    // had unread data.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) return false;
  }
  return false;
}

TEST(TcpFarEnd, ExchangeDisconnectAndReconnect) {
  auto tcp = open_tcp();
  ASSERT_TRUE(tcp);
  ASSERT_NE(tcp->port(), 0);
  EXPECT_EQ(tcp->describe(), "tcp 127.0.0.1:" + std::to_string(tcp->port()));
  FakeLine line;
  tcp->attach(line);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    UniqueFd c = connect_to(tcp->port());
    ASSERT_GE(c.get(), 0);
    const auto up = bytes("client says " + std::to_string(round));
    ASSERT_TRUE(write_all(c.get(), up.data(), up.size()));
    EXPECT_EQ(line.take(up.size()), up);
    const auto down = bytes("port says " + std::to_string(round));
    tcp->from_port(down.data(), down.size());
    EXPECT_EQ(read_exact(c.get(), down.size()), down);
    c.reset();
    // The next round's client could be turned away as a second one if this disconnect had not been
    // noticed yet.
    ASSERT_TRUE(eventually([&] { return !tcp->stats().connected; }));
  }
  EXPECT_EQ(tcp->stats().clients, 3u);
  EXPECT_EQ(tcp->stats().dropped, 0u);
}

TEST(TcpFarEnd, SecondClientIsClosedAtOnceAndTheFirstGoesOn) {
  auto tcp = open_tcp();
  ASSERT_TRUE(tcp);
  FakeLine line;
  tcp->attach(line);
  UniqueFd first = connect_to(tcp->port());
  ASSERT_GE(first.get(), 0);
  ASSERT_TRUE(eventually([&] { return tcp->stats().connected; }));

  UniqueFd second = connect_to(tcp->port());
  // The kernel completes the handshake even for a client that will be refused, so refusal shows as
  // EOF, not as a failed connect.
  ASSERT_GE(second.get(), 0);
  EXPECT_TRUE(sees_eof(second.get()));
  EXPECT_EQ(tcp->stats().rejected, 1u);

  tcp->from_port(reinterpret_cast<const uint8_t*>("still here"), 10);
  EXPECT_EQ(read_exact(first.get(), 10), bytes("still here"));
  ASSERT_TRUE(write_all(first.get(), "and me", 6));
  EXPECT_EQ(line.take(6), bytes("and me"));
}

// No client: everything stays in user space, so the next client gets
// exactly the newest `limit` bytes; the rest is counted as dropped, and the
// thread sleeps meanwhile.
TEST(TcpFarEnd, OutputWithoutClientKeepsTheNewest) {
  constexpr size_t kLimit = 1000;
  auto tcp = open_tcp("", kLimit);
  ASSERT_TRUE(tcp);
  FakeLine line;
  tcp->attach(line);

  constexpr uint64_t kTotal = 5500;
  send_pattern(*tcp, 0, kTotal, 100);
  StreamStats st = tcp->stats();
  // 5500 bytes against a limit of 1000 leave 1000 queued and 4500 dropped, so the client below
  // must read pattern bytes 4500 to 5499.
  EXPECT_EQ(st.queued, kLimit);
  EXPECT_EQ(st.dropped, kTotal - kLimit);

  const uint64_t wakeups = tcp->stats().wakeups;
  std::this_thread::sleep_for(kMustNotHappen);
  // One wakeup is tolerated, as the sending above may still cause one after the first count.
  EXPECT_LE(tcp->stats().wakeups - wakeups, 1u) << "the I/O thread spins while no client is there";

  UniqueFd c = connect_to(tcp->port());
  ASSERT_GE(c.get(), 0);
  EXPECT_EQ(read_exact(c.get(), kLimit), pattern_range(kTotal - kLimit, kTotal));
  EXPECT_TRUE(stays_silent(c.get()));
}

TEST(TcpFarEnd, FullLinePushesBackWithoutLoss) {
  auto tcp = open_tcp();
  ASSERT_TRUE(tcp);
  FakeLine line(/*capacity=*/64);
  tcp->attach(line);
  UniqueFd c = connect_to(tcp->port());
  ASSERT_GE(c.get(), 0);
  // 262144 bytes are 4096 times the line's capacity of 64.
  constexpr size_t kTotal = 256 * 1024;
  ASSERT_TRUE(crosses_full_line(c.get(), line, 64, kTotal));
}

TEST(TcpFarEnd, ListensOnTheNamedLocalAddress) {
  for (const char* host : {"localhost", "127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    auto tcp = open_tcp(host);
    ASSERT_TRUE(tcp);
    // connect_to() parses with inet_pton, which takes no names, so localhost needs its dotted
    // form.
    const std::string dotted = std::string(host) == "localhost" ? "127.0.0.1" : host;
    EXPECT_EQ(tcp->host(), dotted);
    FakeLine line;
    tcp->attach(line);
    UniqueFd c = connect_to(tcp->port(), dotted);
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(write_all(c.get(), "hi", 2));
    EXPECT_EQ(line.take(2), bytes("hi"));
  }
}

TEST(TcpFarEnd, BadHostAndBusyPortAreReported) {
  // An octet above 255, a name, an IPv6 address and a three-part address must all give the same
  // error.
  for (const char* host : {"300.1.1.1", "example.invalid", "::1", "1.2.3"}) {
    std::string error;
    EXPECT_EQ(TcpFarEnd::open(host, 0, &error), nullptr) << host;
    EXPECT_NE(error.find("not an IPv4 address"), std::string::npos) << error;
  }
  auto first = open_tcp();
  ASSERT_TRUE(first);
  std::string error;
  // The first far end holds its port from open() on, without a line attached.
  EXPECT_EQ(TcpFarEnd::open("", first->port(), &error), nullptr);
  EXPECT_NE(error.find("bind"), std::string::npos) << error;
  EXPECT_NE(error.find(std::to_string(first->port())), std::string::npos) << error;
}

TEST(TcpFarEnd, PortIsFreeAgainAfterDetach) {
  auto tcp = open_tcp();
  ASSERT_TRUE(tcp);
  FakeLine line;
  tcp->attach(line);
  const uint16_t port = tcp->port();
  {
    UniqueFd c = connect_to(port);
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(eventually([&] { return tcp->stats().connected; }));
    tcp->detach();
    EXPECT_TRUE(sees_eof(c.get()));
  }
  std::string error;
  // The old object still exists, so detach() itself must have released the port. Having closed
  // first, the server side may linger in TIME_WAIT, which must not block this bind.
  auto again = TcpFarEnd::open("", port, &error);
  EXPECT_NE(again, nullptr) << error;
}

}  // namespace
}  // namespace drvuart::sim::io
