// Stream over Boost.Asio: one io_context per stream, run only inside the calls.
//
// Each read or write starts the operation, a deadline timer and a wait on a wake-up pipe, and
// runs the io_context until the operation has completed; the timer or the pipe cancel it. The
// pipe is what makes cancel() usable from a signal handler: it only stores an atomic flag and
// writes one byte (both async-signal-safe), and the byte stays in the pipe, so every later call
// sees it at once. Calls on one Stream must not overlap (one thread does the I/O).
#include "stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <type_traits>

namespace drvuart::hostio {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kConnectTimeout{5};

// A pipe whose read end becomes readable once cancel() has run.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  bool ok() const { return read_ >= 0; }
  // Hands the read end to Asio (which then owns it).
  int release_read() {
    const int fd = read_;
    read_ = -1;
    return fd;
  }
  void signal() const {
    const char b = 1;
    // Ignoring the result is right: a full pipe is already readable.
    [[maybe_unused]] const ssize_t n = ::write(write_, &b, 1);
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

template <class Device>
class AsioStream final : public Stream {
 public:
  AsioStream() : device_(io_), timer_(io_), wake_(io_) {}
  ~AsioStream() override {
    // Give the line back as we took it: the exclusive flag belongs to the tty, not to our
    // descriptor, so it is cleared before the descriptor (and with it the flock) goes.
    if constexpr (std::is_same_v<Device, asio::serial_port>) {
      if (exclusive_ && device_.is_open()) ::ioctl(device_.native_handle(), TIOCNXCL);
    }
  }
  // Marks the tty as made exclusive here (so only then is the flag cleared on the way out: a
  // refused open must not clear the holder's).
  void mark_exclusive() { exclusive_ = true; }
  // Takes over the wake-up pipe; false when the pipe could not be made.
  bool init(std::string* error) {
    if (!pipe_.ok()) {
      if (error) *error = std::string("wake-up pipe: ") + std::strerror(errno);
      return false;
    }
    wake_.assign(pipe_.release_read());
    return true;
  }
  Device& device() { return device_; }
  const error_code& last_error() const { return last_error_; }
  asio::io_context& io() { return io_; }

  bool write_all(std::span<const uint8_t> data, std::chrono::milliseconds timeout, std::string* error) override {
    size_t n = 0;
    const Outcome o = run(
        [&](auto done) { asio::async_write(device_, asio::buffer(data.data(), data.size()), done); }, timeout, &n);
    if (o == Outcome::done && n == data.size()) return true;
    if (error) *error = describe(o, "write");
    return false;
  }

  ptrdiff_t read_some(std::span<uint8_t> buf, std::chrono::milliseconds timeout, std::string* error) override {
    if (buf.empty()) return 0;
    size_t n = 0;
    const Outcome o = run([&](auto done) { device_.async_read_some(asio::buffer(buf.data(), buf.size()), done); },
                          timeout, &n);
    if (o == Outcome::done) return static_cast<ptrdiff_t>(n);
    if (o == Outcome::timed_out) return 0;
    if (error) *error = describe(o, "read");
    return -1;
  }

  void cancel() override {
    cancelled_.store(true);
    pipe_.signal();
  }

  // Runs an operation until it completes, the deadline passes or cancel() is called.
  enum class Outcome { done, timed_out, cancelled, failed };
  template <class Start>
  Outcome run(Start start, std::chrono::milliseconds timeout, size_t* n) {
    if (cancelled_.load()) return Outcome::cancelled;
    io_.restart();
    bool finished = false;
    bool timed_out = false;
    bool woken = false;
    last_error_ = {};
    start([&](const error_code& ec, size_t count) {
      finished = true;
      last_error_ = ec;
      *n = count;
    });
    // A "forever" such as milliseconds::max() would overflow the clock: a year is forever here.
    timer_.expires_after(std::clamp(timeout, std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(std::chrono::hours(24 * 365))));
    timer_.async_wait([&](const error_code& ec) {
      if (!ec) {
        timed_out = true;
        error_code ignored;
        device_.cancel(ignored);
      }
    });
    wake_.async_wait(asio::posix::stream_descriptor::wait_read, [&](const error_code& ec) {
      if (!ec) {
        woken = true;
        error_code ignored;
        device_.cancel(ignored);
      }
    });
    while (!finished) {
      if (io_.run_one() == 0) break;  // nothing left to run: cannot happen while the op is pending
    }
    timer_.cancel();
    wake_.cancel();
    io_.run();  // let the cancelled timer and wait complete before their captures go away
    // A transfer that completed counts even when the deadline or cancel() came at the same time.
    if (finished && !last_error_) return Outcome::done;
    if (timed_out) return Outcome::timed_out;
    if (woken || cancelled_.load()) return Outcome::cancelled;
    return Outcome::failed;
  }

 private:
  std::string describe(Outcome o, const char* what) const {
    switch (o) {
      case Outcome::done:
        return std::string(what) + ": short transfer";
      case Outcome::timed_out:
        return std::string(what) + ": timed out";
      case Outcome::cancelled:
        return std::string(what) + ": cancelled";
      case Outcome::failed:
        break;
    }
    if (last_error_ == asio::error::eof) return std::string(what) + ": end of stream";
    return std::string(what) + ": " + last_error_.message();
  }

  asio::io_context io_;
  Device device_;
  asio::steady_timer timer_;
  asio::posix::stream_descriptor wake_;
  WakePipe pipe_;
  std::atomic<bool> cancelled_{false};
  error_code last_error_;
  bool exclusive_ = false;
};

using SerialStream = AsioStream<asio::serial_port>;
using TcpStream = AsioStream<asio::ip::tcp::socket>;

bool parse_port(std::string_view s, uint16_t* port) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::unique_ptr<Stream> open_tcp(const std::string& device, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Stream> {
    if (error) *error = "cannot open " + device + ": " + why;
    return nullptr;
  };
  const std::string spec = device.substr(4);
  std::string host = "127.0.0.1";
  std::string port_text = spec;
  const size_t colon = spec.rfind(':');
  if (colon != std::string::npos) {
    host = spec.substr(0, colon);
    port_text = spec.substr(colon + 1);
    // [v6::addr]:port
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return fail("empty host (expected tcp:[HOST:]PORT)");
  }
  uint16_t port = 0;
  if (!parse_port(port_text, &port)) return fail("bad port \"" + port_text + "\" (expected tcp:[HOST:]PORT, 1-65535)");

  auto s = std::make_unique<TcpStream>();
  std::string why;
  if (!s->init(&why)) return fail(why);
  error_code ec;
  asio::ip::tcp::resolver resolver(s->io());
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail("cannot resolve " + host + ": " + ec.message());
  size_t unused = 0;
  const auto o = s->run(
      [&](auto done) {
        asio::async_connect(s->device(), endpoints,
                            [done](const error_code& e, const asio::ip::tcp::endpoint&) mutable { done(e, 0); });
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout), &unused);
  if (o == TcpStream::Outcome::timed_out) return fail("connect timed out");
  if (o != TcpStream::Outcome::done) return fail(s->last_error().message());
  s->device().set_option(asio::ip::tcp::no_delay(true), ec);
  return s;
}

std::unique_ptr<Stream> open_serial(const std::string& device, uint32_t baud, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Stream> {
    if (error) *error = "cannot open " + device + ": " + why;
    return nullptr;
  };
  auto in_use = [&]() -> std::unique_ptr<Stream> {
    if (error) *error = device + " is in use";
    return nullptr;
  };
  if (device.empty()) return fail("empty device name");
  auto s = std::make_unique<SerialStream>();
  std::string why;
  if (!s->init(&why)) return fail(why);
  error_code ec;
  // Asio's open puts the line into raw mode (no echo, no line editing, no CR/LF mapping, 8 bits).
  s->device().open(device, ec);
  // EBUSY: another program holds the tty with TIOCEXCL and we are not root.
  if (ec == error_code(EBUSY, boost::system::system_category())) return in_use();
  if (ec) return fail(ec.message());
  // One program at a time on a line, as picocom and tio do it: the flock is the lock those tools
  // take and test, so each refuses a line the other serves. TIOCEXCL also makes the tty refuse
  // later opens, but root (and anyone with CAP_SYS_ADMIN) passes it, so for a root user the
  // flock alone is what makes a second tool refuse.
  const int fd = s->device().native_handle();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return in_use();
    return fail(std::string("cannot lock: ") + std::strerror(errno));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail(std::string("cannot take exclusive use: ") + std::strerror(errno));
  s->mark_exclusive();
  using sp = asio::serial_port_base;
  s->device().set_option(sp::baud_rate(baud), ec);
  if (ec) return fail("cannot set " + std::to_string(baud) + " bit/s: " + ec.message());
  s->device().set_option(sp::character_size(8), ec);
  if (!ec) s->device().set_option(sp::parity(sp::parity::none), ec);
  if (!ec) s->device().set_option(sp::stop_bits(sp::stop_bits::one), ec);
  if (!ec) s->device().set_option(sp::flow_control(sp::flow_control::none), ec);
  if (ec) return fail("cannot set 8N1: " + ec.message());
  return s;
}

}  // namespace

Stream::~Stream() = default;

std::unique_ptr<Stream> Stream::open(const std::string& device, uint32_t baud, std::string* error) {
  if (device.rfind("tcp:", 0) == 0) return open_tcp(device, error);
  return open_serial(device, baud, error);
}

}  // namespace drvuart::hostio
