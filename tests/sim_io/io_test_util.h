// Helpers of the far-end and trace tests: a fake line, temporary
// directories, subprocesses with deadlines, raw PTY/TCP clients.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "line.h"
#include "test_wait.h"

namespace drvuart::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous deadline for things that must happen; only a hang reaches it.
inline constexpr std::chrono::milliseconds kMustHappen{DRVUART_SLOW_BUILD ? 60000 : 20000};
// Window in which something that must NOT happen gets its chance to show: a
// correct implementation passes whatever the load, a faulty one is caught on
// an idle machine.
inline constexpr std::chrono::milliseconds kMustNotHappen{200};

// Polls pred until it holds or the deadline passes; returns its last value.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds deadline = kMustHappen) {
  return wait_until(pred, deadline, 1ms);
}

// A reproducible byte stream: byte i of a test's output.
inline uint8_t pattern(uint64_t i) {
  uint64_t x = i * 0x9e3779b97f4a7c15ull;
  return static_cast<uint8_t>((x >> 56) ^ (x >> 29) ^ i);
}
inline std::vector<uint8_t> pattern_range(uint64_t from, uint64_t to) {
  std::vector<uint8_t> v;
  v.reserve(to - from);
  for (uint64_t i = from; i < to; ++i) v.push_back(pattern(i));
  return v;
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<uint8_t> joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Sends bytes [from, to) of the pattern to the far end, `piece` at a time
// as a port would.
inline void send_pattern(sim::FarEnd& far, uint64_t from, uint64_t to, uint64_t piece) {
  for (uint64_t off = from; off < to; off += piece) {
    const auto chunk = pattern_range(off, std::min(to, off + piece));
    far.from_port(chunk.data(), chunk.size());
  }
}

// The port side of a wire: takes what the far end sends, holding at most
// `capacity` bytes until the test takes them (a full RX path).
class FakeLine : public sim::Line {
 public:
  explicit FakeLine(size_t capacity = 1 << 20, int port = 1, uint32_t baud = 115200)
      : capacity_(capacity), port_(port), baud_(baud) {}

  size_t to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    ++calls_;
    if (detached_) ++calls_after_detach_;
    cv_.wait_for(lock, timeout, [&] { return held_.size() < capacity_; });
    size_t take = std::min(n, capacity_ - std::min(capacity_, held_.size()));
    held_.insert(held_.end(), data, data + take);
    total_ += take;
    cv_.notify_all();
    return take;
  }
  uint32_t baud() const override { return baud_; }
  int port() const override { return port_; }

  // Waits until n bytes are held (or the deadline passed); removes and
  // returns what is held, at most n.
  std::vector<uint8_t> take(size_t n, std::chrono::milliseconds deadline = kMustHappen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return held_.size() >= n; });
    size_t k = std::min(n, held_.size());
    std::vector<uint8_t> out(held_.begin(), held_.begin() + static_cast<long>(k));
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(k));
    cv_.notify_all();
    return out;
  }
  bool wait_held(size_t n, std::chrono::milliseconds deadline = kMustHappen) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return held_.size() >= n; });
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  uint64_t total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // From now on every to_port() call is a fault (the far end was detached).
  void mark_detached() {
    std::lock_guard lock(mu_);
    detached_ = true;
  }
  uint64_t calls_after_detach() const {
    std::lock_guard lock(mu_);
    return calls_after_detach_;
  }

 private:
  const size_t capacity_;
  const int port_;
  const uint32_t baud_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> held_;
  uint64_t total_ = 0;
  uint64_t calls_ = 0;
  bool detached_ = false;
  uint64_t calls_after_detach_ = 0;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "drvuart-io-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its output collected; killed if it outlives its
// deadline.
class Subprocess {
 public:
  // stdout is collected (output()); stderr too, unless `stderr_path` names a
  // file to take it (for programs whose stdout is binary data).
  explicit Subprocess(std::vector<std::string> argv, const std::string& stderr_path = "") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (stderr_path.empty()) {
      posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_fd_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      output_ = "spawn " + argv[0] + " failed: " + std::strerror(rc);
    }
  }
  ~Subprocess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Exit status (0..255), or -1 when it had to be killed at the deadline or
  // did not start.
  int wait(std::chrono::milliseconds deadline = kMustHappen) {
    if (pid_ <= 0) return -1;
    const auto until = Clock::now() + deadline;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r > 0) {
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n > 0) {
          output_.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) {  // output closed: the child is ending
          int status;
          if (::waitpid(pid_, &status, 0) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          }
        }
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    drain();
    output_ += "\n[killed at the deadline]";
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  void drain() {
    char buf[4096];
    int fl = ::fcntl(out_fd_, F_GETFL);
    ::fcntl(out_fd_, F_SETFL, fl | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
};

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool python_serial_available() {
  if (::access(kPython, X_OK) != 0) return false;
  Subprocess p({kPython, "-c", "import serial"});
  return p.wait() == 0;
}

inline const char* sigrok_cli() {
  for (const char* p : {"/usr/bin/sigrok-cli", "/usr/local/bin/sigrok-cli"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Fixtures of the tests that need an outside program: skipped without it.
class NeedsPyserial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_serial_available()) GTEST_SKIP() << "/usr/bin/python3 with the serial module is absent";
  }
};
class NeedsSigrok : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sigrok_cli()) GTEST_SKIP() << "sigrok-cli is absent";
  }
};

// A pyserial client that opens the port, sends a line, expects the answer
// and closes, `rounds` times: every round needs the far end to survive the
// client's going. Arguments: path, rounds, the line it sends and the answer
// it expects, each with %d for the round.
inline constexpr const char* kRoundTripScript = R"PY(
import sys, serial
path, rounds = sys.argv[1], int(sys.argv[2])
send, answer = sys.argv[3].encode(), sys.argv[4].encode()
for r in range(rounds):
    s = serial.Serial(path, 115200, timeout=30)
    s.write(send % r)
    s.flush()
    want = answer % r
    got = s.read(len(want))
    if got != want:
        print("round %d: got %r, want %r" % (r, got, want))
        sys.exit(1)
    s.close()
print("ok")
)PY";

// Reads exactly n bytes from a non-blocking fd, or fewer at the deadline.
inline std::vector<uint8_t> read_exact(int fd, size_t n,
                                       std::chrono::milliseconds deadline = kMustHappen) {
  std::vector<uint8_t> out;
  const auto until = Clock::now() + deadline;
  uint8_t buf[4096];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.insert(out.end(), buf, buf + r);
    else if (r == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return out;
}

// Nothing more arrives within the window (true), or something did (false).
inline bool stays_silent(int fd, std::chrono::milliseconds window = kMustNotHappen) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(window.count())) == 0;
}

inline bool write_all(int fd, const void* data, size_t n,
                      std::chrono::milliseconds deadline = kMustHappen) {
  const auto until = Clock::now() + deadline;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, static_cast<int>(left.count()));
  }
  return true;
}

// A client writes `total` bytes of the pattern into a far end whose line
// holds at most `capacity` while the port takes them `capacity` at a time:
// the line fills, the client is held back, and every byte arrives, in order.
inline ::testing::AssertionResult crosses_full_line(int client_fd, FakeLine& line, size_t capacity,
                                                    size_t total) {
  const auto sent = pattern_range(0, total);
  bool wrote = false;
  std::thread writer([&] { wrote = write_all(client_fd, sent.data(), sent.size()); });
  const bool filled = line.wait_held(capacity);
  std::vector<uint8_t> got;
  while (filled && got.size() < total) {
    auto part = line.take(std::min(capacity, total - got.size()));
    if (part.empty()) break;
    got.insert(got.end(), part.begin(), part.end());
  }
  writer.join();  // write_all gives up at its deadline if the far end stalled
  if (!filled) return ::testing::AssertionFailure() << "the line never filled";
  if (got.size() < total) return ::testing::AssertionFailure() << "stalled after " << got.size();
  if (!wrote) return ::testing::AssertionFailure() << "the client's write failed";
  if (got != sent) return ::testing::AssertionFailure() << "bytes changed or out of order";
  return ::testing::AssertionSuccess();
}

}  // namespace drvuart::test

namespace drvuart::test {

// Decodes one wire of a VCD with sigrok-cli's UART decoder; returns the
// bytes it found (and fails the test if sigrok-cli fails).
inline std::string sigrok_decode(const std::string& vcd, const std::string& wire, uint32_t baud,
                                 const TempDir& dir) {
  // About 100 samples per bit: plenty for the decoder, few enough to be fast.
  const uint64_t bit_ns = 1000000000ull / baud;
  const uint64_t downsample = std::max<uint64_t>(1, bit_ns / 100);
  const std::string err = dir.file("sigrok.err");
  Subprocess p({sigrok_cli(), "-I", "vcd:downsample=" + std::to_string(downsample), "-i", vcd, "-P",
                "uart:rx=" + wire + ":baudrate=" + std::to_string(baud), "-B", "uart=rx"},
               err);
  int rc = p.wait();
  if (rc != 0) {
    ADD_FAILURE() << "sigrok-cli exited " << rc << ": " << read_file(err);
  }
  return p.output();
}

// A VCD as this project writes it, read back: the variables in order, the
// initial values, and every value change; timestamps must grow strictly.
struct ParsedVcd {
  std::string timescale;
  std::vector<std::string> names;  // by declaration order
  std::vector<int> initial;        // by declaration order
  struct Change {
    uint64_t t;
    int wire;
    int value;
    bool operator<(const Change& o) const {
      return std::tie(t, wire, value) < std::tie(o.t, o.wire, o.value);
    }
    bool operator==(const Change& o) const {
      return t == o.t && wire == o.wire && value == o.value;
    }
  };
  std::vector<Change> changes;
  uint64_t last_time = 0;
  std::string error;  // empty when well formed
};

inline ParsedVcd parse_vcd(const std::string& text) {
  ParsedVcd v;
  std::istringstream in(text);
  std::string line;
  std::map<char, int> ids;
  bool body = false, in_dump = false, seen_time = false;
  uint64_t now = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!body) {
      std::istringstream ls(line);
      std::string kw;
      ls >> kw;
      if (kw == "$timescale") ls >> v.timescale;
      if (kw == "$var") {
        std::string type, id, name;
        int width;
        ls >> type >> width >> id >> name;
        ids[id[0]] = static_cast<int>(v.names.size());
        v.names.push_back(name);
      }
      if (kw == "$enddefinitions") {
        body = true;
        v.initial.assign(v.names.size(), -1);
      }
      continue;
    }
    if (line == "$dumpvars") {
      in_dump = true;
      continue;
    }
    if (line == "$end") {
      in_dump = false;
      continue;
    }
    if (line[0] == '#') {
      uint64_t t = std::stoull(line.substr(1));
      if (seen_time && t <= now && v.error.empty()) {
        v.error = "timestamp #" + std::to_string(t) + " after #" + std::to_string(now);
      }
      now = t;
      seen_time = true;
      v.last_time = t;
      continue;
    }
    if ((line[0] == '0' || line[0] == '1') && line.size() == 2 && ids.count(line[1])) {
      int wire = ids[line[1]], value = line[0] - '0';
      if (in_dump) {
        if (now != 0 && v.error.empty()) v.error = "initial values not at #0";
        v.initial[static_cast<size_t>(wire)] = value;
      } else {
        v.changes.push_back({now, wire, value});
      }
      continue;
    }
    if (v.error.empty()) v.error = "unexpected line: " + line;
  }
  if (!body && v.error.empty()) v.error = "no $enddefinitions";
  return v;
}

}  // namespace drvuart::test
