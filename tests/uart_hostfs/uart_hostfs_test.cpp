// uart-hostfs end to end: the program serves a scratch directory on a PTY made here, and this
// test plays the device on the master side, byte for byte as the driver frames its requests.
// Also over TCP, one server per line, and its command line: --help, --version, a device it cannot open, signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <cctype>

#include "loopback_listener.h"
#include "scratch_files.h"
#include "child_process.h"
#include "frames.h"
#include "hostfs_server.h"

namespace {

namespace fs = std::filesystem;
using namespace drvuart::test::frames;
using drvuart::testing::ChildProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough for an emulated or sanitised build on a loaded machine; a hang shows as a failure.
const milliseconds kDeadline{DRVUART_SLOW_BUILD ? 60000 : 20000};

std::string slurp(const fs::path& p) { return drvuart::testing::file_text(p.string()); }

void put(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

std::vector<std::string> command(std::initializer_list<std::string> args) {
  std::vector<std::string> argv;
  std::istringstream launcher(DRVUART_HOSTFS_LAUNCHER);
  for (std::string w; launcher >> w;) argv.push_back(w);
  argv.push_back(DRVUART_HOSTFS_PROGRAM);
  argv.insert(argv.end(), args);
  return argv;
}

// One end of a byte pipe to the program (PTY master or TCP connection), with deadlines.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    const auto until = Clock::now() + kDeadline;
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait(POLLOUT, until)) return false;
    }
    return true;
  }
  // Exactly n bytes, or what came before the deadline.
  std::string receive(size_t n) {
    const auto until = Clock::now() + kDeadline;
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
      if (!wait(POLLIN, until)) break;
    }
    return out;
  }
  // One request, its answer of known length.
  std::string ask(std::string_view request, size_t answer_length) {
    if (!send(request)) return "<send failed>";
    return receive(answer_length);
  }

 private:
  bool wait(short events, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
  int fd_;
};

// TIME OP "PATH" OFFSET COUNT RESULT, TIME as 2026-01-02T03:04:05.678Z (UTC, milliseconds).
bool well_formed_log_line(const std::string& l) {
  const std::string time_shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (l.size() < time_shape.size() + 1) return false;
  for (size_t i = 0; i < time_shape.size(); ++i) {
    if (time_shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != time_shape[i]) return false;
  }
  std::istringstream rest(l.substr(time_shape.size()));
  std::string op, path, offset, count, result;
  rest >> op >> path >> offset >> count;
  std::getline(rest, result);
  const auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  const bool op_ok = op == "open" || op == "read" || op == "write" || op == "close";
  const bool path_ok = path.size() >= 2 && path.front() == '"' && path.back() == '"';
  const bool result_ok = result.rfind(" ok", 0) == 0 || result.rfind(" refused: ", 0) == 0 ||
                         result.rfind(" FILE_ERROR: ", 0) == 0;
  return op_ok && path_ok && digits(offset) && digits(count) && result_ok;
}

class UartHostfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "uart-hostfs-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    top_ = templ;
    root_ = top_ / "root";
    fs::create_directories(root_ / "sub");
    put(top_ / "outside.txt", "secret");
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // A PTY whose slave the program serves. The slave is held open here too, in raw mode, so the
  // line discipline passes the device's bytes unchanged before the program has set it up.
  std::unique_ptr<Peer> make_pty(std::string* slave_path) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return nullptr;
    *slave_path = ::ptsname(master);
    slave_ = ::open(slave_path->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return nullptr;
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    return std::make_unique<Peer>(master);
  }

  void start(std::initializer_list<std::string> args) {
    server_ = std::make_unique<ChildProcess>(command(args), stderr_path().string());
  }
  fs::path stderr_path() const { return top_ / "stderr.txt"; }
  std::string stderr_text() const { return slurp(stderr_path()); }
  void TearDownPty() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }
  ~UartHostfs() override { TearDownPty(); }

  fs::path top_, root_;
  int slave_ = -1;
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(UartHostfs, ServesOpenReadWriteCloseOverAPtyAndLogsEachRequest) {
  std::string data(200000, '\0');
  std::mt19937 rng(3);
  for (char& c : data) c = static_cast<char>(rng());
  put(root_ / "data.bin", data);
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  const fs::path log = top_ / "requests.log";
  start({"-r", root_.string(), "-w", "--log", log.string(), slave});

  // Read the whole file in the largest pieces a device takes, as the driver splits it.
  ASSERT_EQ(dev->ask(open_req("data.bin"), 23), status(0xD0, 200000));
  std::string got;
  size_t requests = 1;
  for (uint32_t at = 0; at < data.size(); at += drvuart::hostproto::kDefaultMaxReadCount) {
    const uint32_t n = std::min<uint32_t>(drvuart::hostproto::kDefaultMaxReadCount, data.size() - at);
    const std::string answer = dev->ask(read_req("data.bin", at, n), n + 18);
    ASSERT_EQ(answer.size(), n + 18);
    ASSERT_EQ(answer.substr(0, 10), "FILE_START");
    ASSERT_EQ(answer.substr(10 + n), "FILE_END");
    got += answer.substr(10, n);
    ++requests;
  }
  EXPECT_TRUE(got == data) << "read data differs";
  ASSERT_EQ(dev->ask(close_req("data.bin"), 23), status(0xD1, 200000));

  // Write a new file in 32 KiB pieces; each answer comes after its bytes are in the file.
  ASSERT_EQ(dev->ask(open_req("sub/../copy.bin"), 23), status(0xD0, 0));
  requests += 2;
  for (uint32_t at = 0; at < data.size(); at += 32768) {
    const std::string piece = data.substr(at, 32768);
    ASSERT_EQ(dev->ask(write_req("sub/../copy.bin", at, piece), 23), status(0xD2, at + piece.size()));
    ++requests;
  }
  EXPECT_TRUE(slurp(root_ / "copy.bin") == data) << "written file differs";
  ASSERT_EQ(dev->ask(close_req("sub/../copy.bin"), 23), status(0xD1, 200000));
  ++requests;

  // A read past the end: same length, FILE_ERROR marker, zeros.
  EXPECT_EQ(dev->ask(read_req("data.bin", 199990, 20), 38), read_error(20));
  ++requests;

  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(kDeadline), 0);
  const std::string text = slurp(log);
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(well_formed_log_line(l)) << l;
  EXPECT_EQ(count, requests);
  EXPECT_NE(text.find(R"(read "data.bin" 65517 65517 ok)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(read "data.bin" 199990 20 FILE_ERROR: )"), std::string::npos) << text;
  // Quiet on success: the only line on standard error is the one about the failed read.
  const std::string err = stderr_text();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(UartHostfs, RefusesEscapesAndWritesWithoutWritableAndSaysSo) {
  put(root_ / "a.txt", "hello");
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  start({"--root", root_.string(), slave});
  EXPECT_EQ(dev->ask(open_req("../outside.txt"), 23), status(drvuart::hostproto::kStatusRefused, EXDEV));
  EXPECT_EQ(dev->ask(open_req("/a.txt"), 23), status(0xD0, 5));
  EXPECT_EQ(dev->ask(write_req("/a.txt", 0, "HE"), 23), status(drvuart::hostproto::kStatusRefused, EROFS));
  EXPECT_EQ(dev->ask(open_req("new.txt"), 23), status(drvuart::hostproto::kStatusRefused, EROFS));
  // Garbage, then a request: only the request is answered.
  EXPECT_EQ(dev->ask("\x01\x02 noise UART_READ/a.txt|0000" + read_req("/a.txt", 1, 3), 21), read_ok("ell"));
  server_->signal(SIGINT);
  EXPECT_EQ(server_->wait(kDeadline), 0);
  EXPECT_EQ(slurp(root_ / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  const std::string err = stderr_text();
  EXPECT_NE(err.find("open \"../outside.txt\": refused: escapes the root"), std::string::npos) << err;
  EXPECT_NE(err.find("write \"/a.txt\": refused: read-only (start with -w)"), std::string::npos) << err;
  EXPECT_NE(err.find("open \"new.txt\": refused: read-only (start with -w)"), std::string::npos) << err;
}

// How many failed requests the lines say: those shown, plus the counts of those held back.
size_t said_and_held_back(const std::string& text, const std::string& shown) {
  size_t n = 0;
  std::istringstream lines(text);
  const std::string held = "uart-hostfs: ";
  for (std::string l; std::getline(lines, l);) {
    if (l.find(shown) != std::string::npos) {
      ++n;
    } else if (const size_t at = l.find(held); at != std::string::npos && l.find(" similar messages suppressed") != std::string::npos) {
      n += std::stoul(l.substr(at + held.size()));
    }
  }
  return n;
}

// A peer that sends garbage and refused requests at the line's rate costs a few lines of stderr
// and of the log, not one per request; the lines say how many were held back, and a request
// served after the flood is logged as always.
TEST_F(UartHostfs, AFloodOfRefusedRequestsIsHeldBackInTheLogAndOnStderrWithItsCount) {
  put(root_ / "a.txt", "hello");
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  const fs::path log = top_ / "requests.log";
  start({"--root", root_.string(), "--log", log.string(), slave});
  constexpr size_t kRequests = 3000;
  constexpr size_t kBatch = 100;  // what the line holds while the answers wait to be read
  std::mt19937 rng(11);
  const std::string refused = status(drvuart::hostproto::kStatusRefused, EXDEV);
  for (size_t i = 0; i < kRequests; i += kBatch) {
    std::string flood;
    for (size_t k = i; k < i + kBatch; ++k) {
      std::string noise(rng() % 16, '\0');
      for (char& c : noise) c = static_cast<char>('a' + rng() % 26);  // no start marker in it
      flood += noise + open_req("../escape" + std::to_string(k));
    }
    ASSERT_TRUE(dev->send(flood));
    const std::string answers = dev->receive(kBatch * refused.size());
    ASSERT_EQ(answers.size(), kBatch * refused.size());
    ASSERT_EQ(answers.substr(answers.size() - refused.size()), refused);
  }
  EXPECT_EQ(dev->ask(read_req("a.txt", 1, 3), 21), read_ok("ell"));
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(kDeadline), 0);

  const std::string err = stderr_text();
  const std::string logged = slurp(log);
  // Every line is some 80 bytes: one per request would be 240 KB.
  EXPECT_LT(err.size(), 16384u) << err.substr(0, 2000);
  EXPECT_LT(logged.size(), 16384u) << logged.substr(0, 2000);
  EXPECT_NE(err.find("similar messages suppressed (open refused)"), std::string::npos) << err;
  EXPECT_EQ(said_and_held_back(err, "refused: escapes the root"), kRequests) << err;
  EXPECT_EQ(said_and_held_back(logged, "refused: escapes the root"), kRequests) << logged;
  EXPECT_NE(logged.find(R"(read "a.txt" 1 3 ok)"), std::string::npos) << logged;
}

// With -w, a file that refuses writing is still served for reading, as without -w: here a
// program being run (ETXTBSY; no privilege needed to make one).
TEST_F(UartHostfs, WritableServesARunningProgramForReading) {
  const fs::path prog = root_ / "prog";
  fs::copy_file("/bin/sleep", prog);
  fs::permissions(prog, fs::perms::owner_all);
  ChildProcess running({prog.string(), "60"});
  const int probe = ::open(prog.c_str(), O_RDWR);
  if (probe >= 0) {
    ::close(probe);
    running.signal(SIGKILL);
    GTEST_SKIP() << "this kernel lets a running program be opened for writing";
  }
  const std::string content = slurp(prog);
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  start({"-w", "-r", root_.string(), slave});
  EXPECT_EQ(dev->ask(open_req("prog"), 23), status(0xD0, static_cast<uint32_t>(content.size())));
  EXPECT_TRUE(dev->ask(read_req("prog", 0, 64), 82) == read_ok(content.substr(0, 64)));
  EXPECT_EQ(dev->ask(write_req("prog", 0, "x"), 23), status(drvuart::hostproto::kStatusRefused, ETXTBSY));
  running.signal(SIGKILL);
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(kDeadline), 0);
  EXPECT_NE(stderr_text().find("write \"prog\": refused: open for reading only, not writable: Text file busy"),
            std::string::npos)
      << stderr_text();
}

TEST_F(UartHostfs, ServesOverTcp) {
  put(root_ / "a.txt", "hello");
  drvuart::test::LoopbackListener listen_on;
  ASSERT_GE(listen_on.fd, 0);
  const int listener = listen_on.fd;
  start({"-r", root_.string(), "tcp:127.0.0.1:" + std::to_string(listen_on.port)});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kDeadline.count())), 1) << stderr_text();
  Peer dev(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  listen_on.close();
  EXPECT_EQ(dev.ask(open_req("a.txt"), 23), status(0xD0, 5));
  EXPECT_EQ(dev.ask(read_req("a.txt", 0, 5), 23), read_ok("hello"));
  // The device end going away ends the program with a message and status 1.
  dev.close();
  EXPECT_EQ(server_->wait(kDeadline), 1);
  EXPECT_NE(stderr_text().find("uart-hostfs: tcp:127.0.0.1:"), std::string::npos) << stderr_text();
}

// Peak resident memory of a process, from /proc (kB), or -1.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A thousand of the largest reads in one segment: answered in order and byte-exact, and the
// program's memory grows by far less than the answers it has not sent yet (it answers one at a
// time and reads no more while it writes).
TEST_F(UartHostfs, AThousandLargestReadsInOneWriteAreServedWithinBoundedMemory) {
  constexpr uint32_t kCount = drvuart::hostproto::kDefaultMaxReadCount;
  constexpr size_t kRequests = 1000;
  std::string data(kCount + 64, '\0');
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  put(root_ / "f", data);
  drvuart::test::LoopbackListener listen_on;
  ASSERT_GE(listen_on.fd, 0);
  const int listener = listen_on.fd;
  // An AddressSanitizer build keeps freed blocks in a quarantine (256 MiB by default), which
  // would show as growth here; a small one leaves the figure to what the program holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=4").c_str(), 1);
  start({"-q", "-r", root_.string(), "tcp:127.0.0.1:" + std::to_string(listen_on.port)});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kDeadline.count())), 1) << stderr_text();
  Peer dev(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  listen_on.close();
  // The baseline: the program with one answer of this size behind it.
  ASSERT_TRUE(dev.ask(read_req("f", 0, kCount), kCount + 18) == read_ok(data.substr(0, kCount)));
  const long before = peak_rss_kb(server_->pid());
  ASSERT_GT(before, 0);

  std::string requests;
  for (size_t i = 0; i < kRequests; ++i) requests += read_req("f", static_cast<uint32_t>(i % 64), kCount);
  // In one write (the program takes it in chunks of up to 64 KiB), from a thread of its own so
  // that neither side waits for the other's buffers.
  bool sent = false;
  std::thread sender([&] { sent = dev.send(requests); });
  size_t good = 0;
  for (size_t i = 0; i < kRequests; ++i) {
    const std::string answer = dev.receive(kCount + 18);
    if (answer != read_ok(data.substr(i % 64, kCount))) {
      ADD_FAILURE() << "answer " << i << " differs (" << answer.size() << " bytes)";
      break;
    }
    ++good;
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(good, kRequests);
  const long after = peak_rss_kb(server_->pid());
  // Held whole, the answers of one chunk would be 1000 x 64 KiB = 62.5 MiB.
  EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
  dev.close();
  EXPECT_EQ(server_->wait(kDeadline), 1);
}

TEST_F(UartHostfs, PtyPeerGoingAwayEndsItWithStatus1) {
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  start({"-r", root_.string(), slave});
  put(root_ / "a.txt", "x");
  ASSERT_EQ(dev->ask(open_req("a.txt"), 23), status(0xD0, 1));
  TearDownPty();
  dev->close();
  EXPECT_EQ(server_->wait(kDeadline), 1);
  EXPECT_NE(stderr_text().find("uart-hostfs: " + slave + ": read: "), std::string::npos) << stderr_text();
}

TEST_F(UartHostfs, ASecondServerOnTheSameLineIsRefusedAndTheFirstGoesOn) {
  put(root_ / "a.txt", "x");
  std::string slave;
  auto dev = make_pty(&slave);
  ASSERT_TRUE(dev);
  start({"-r", root_.string(), slave});
  // Answered: the first server has the line (and its lock) before the second starts.
  ASSERT_EQ(dev->ask(open_req("a.txt"), 23), status(0xD0, 1));
  const fs::path second_err = top_ / "second.txt";
  ChildProcess second(command({"-r", root_.string(), slave}), second_err.string());
  EXPECT_EQ(second.wait(kDeadline), 1);
  EXPECT_NE(slurp(second_err).find("uart-hostfs: " + slave + " is in use"), std::string::npos) << slurp(second_err);
  EXPECT_EQ(dev->ask(close_req("a.txt"), 23), status(0xD1, 1));
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait(kDeadline), 0);
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;  // "ROOT" stands for a directory that exists
  int status;
  const char* out;  // expected on standard output (substring), or ""
  const char* err;  // expected on standard error (substring), or ""
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class UartHostfsCli : public UartHostfs, public ::testing::WithParamInterface<CliCase> {};

TEST_P(UartHostfsCli, ExitStatusAndMessages) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv = command({});
  for (const std::string& a : c.args) argv.push_back(a == "ROOT" ? root_.string() : a);
  ChildProcess p(argv, stderr_path().string());
  const std::string out = p.read_all(kDeadline);
  EXPECT_EQ(p.wait(kDeadline), c.status);
  EXPECT_NE(out.find(c.out), std::string::npos) << out;
  EXPECT_NE(stderr_text().find(c.err), std::string::npos) << stderr_text();
  if (c.status != 0) {
    EXPECT_EQ(out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UartHostfsCli,
    ::testing::Values(
        CliCase{"Help", {"--help"}, 0, "uart-hostfs -r share -w --log run/hostfs.log run/uart2", ""},
        CliCase{"Version", {"--version"}, 0, "uart-hostfs " DRVUART_VERSION, ""},
        CliCase{"NoDevice", {}, 2, "", "DEVICE is required"},
        CliCase{"MissingTty", {"-r", "ROOT", "/nonexistent/tty"}, 1, "",
                "uart-hostfs: cannot open /nonexistent/tty: No such file or directory"},
        CliCase{"NotATty", {"-r", "ROOT", "/dev/null"}, 1, "", "uart-hostfs: cannot open /dev/null: "},
        CliCase{"BadTcpSpelling", {"-r", "ROOT", "tcp:localhost:http"}, 1, "",
                "uart-hostfs: cannot open tcp:localhost:http: bad port"},
        CliCase{"NobodyListening", {"-r", "ROOT", "tcp:1"}, 1, "", "uart-hostfs: cannot open tcp:1: "},
        CliCase{"MissingRoot", {"-r", "/nonexistent/root", "/dev/null"}, 1, "",
                "uart-hostfs: cannot open root /nonexistent/root: "},
        CliCase{"BadBaud", {"-b", "0", "/dev/null"}, 2, "", "--baud"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
