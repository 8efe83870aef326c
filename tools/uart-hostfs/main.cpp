// uart-hostfs: the host end of the host-file protocol. A thin loop over the server core
// (src/hostproto) and the serial/TCP layer (src/hostio): bytes read from the device are fed to
// the core, each answer is written back before the core takes more. The request log, the progress line and the warnings
// are made here from the core's request records.
//
// Threads: the main thread does all I/O and file work; a signal thread waits for SIGINT/SIGTERM
// (blocked everywhere else) and cancels the stream, which ends the loop. A signal-requested stop
// exits 0; a device that cannot be opened, fails or goes away exits 1 (or, with --reconnect, is
// waited for).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hostfs_server.h"
#include "signal_watcher.h"
#include "progress.h"
#include "stream.h"
#include "hostio/rate_limiter.h"
#include "hostio/user_path.h"

#ifndef DRVUART_VERSION
#define DRVUART_VERSION "0.0.0"
#endif

namespace {

using drvuart::hostio::SignalWatcher;
using drvuart::hostio::Stream;
using drvuart::hostio::UserFile;
using drvuart::hostio::kStreamKinds;
using drvuart::hostio::open_user_path;
using drvuart::hostio::user_path_error;
using namespace drvuart::hostproto;
using Clock = std::chrono::steady_clock;

constexpr const char* kTool = "uart-hostfs";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// An answer goes out in pieces, each with its wire time (10 bits a byte) plus this allowance:
// the deadline catches a peer that stopped taking bytes, not one whose line is slower than -b
// says (a PTY's far end sets its own pace).
constexpr size_t kSendPiece = 1024;
constexpr std::chrono::milliseconds kStallAllowance{10000};

struct Options {
  std::string device;
  std::string root = ".";
  bool writable = false;
  uint32_t baud = 115200;
  std::string log;
  bool quiet = false;
  bool reconnect = false;
};

// How often a device that is not there (yet, or again) is tried with --reconnect.
constexpr std::chrono::milliseconds kReconnectPause{250};

// A device path in a log line: printable ASCII as is, everything else (and '"', '\') escaped.
std::string printable(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// "read PATH: N of L bytes (P%), R KiB/s, M:SS left" on one line of a terminal, for the reads or
// writes of one file in a row; finished with a newline when another file or another kind of
// request comes.
class Progress {
 public:
  explicit Progress(bool enabled) : enabled_(enabled) {}
  ~Progress() { finish(); }
  void on(const RequestRecord& r) {
    if (!enabled_) return;
    if (r.op == Op::open && r.ok && r.result.rfind("ok length=", 0) == 0) {
      lengths_[r.path] = std::strtoull(r.result.c_str() + 10, nullptr, 10);
    }
    if (r.op != Op::read && r.op != Op::write) {
      finish();
      return;
    }
    const auto now = Clock::now();
    if (!active_ || r.op != op_ || r.path != path_) {
      finish();
      active_ = true;
      op_ = r.op;
      path_ = r.path;
      bytes_ = 0;
      start_ = now;
      shown_ = {};
      first_offset_ = r.offset;
      auto known = lengths_.find(r.path);
      length_ = known == lengths_.end() ? 0 : known->second;
    }
    if (r.ok) bytes_ += r.count;
    last_ = now;
    if (now - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = now;
    show(now);
  }
  void finish() {
    if (!active_) return;
    show(last_);
    std::fputc('\n', stderr);
    active_ = false;
  }

 private:
  void show(Clock::time_point now) {
    // The rate over the time from the first request to the last one seen (the first answer's
    // bytes count, so a single request shows none).
    const double s = std::chrono::duration<double>(now - start_).count();
    // A read's share is of the file's length as its open reported it, counted from where the
    // run of reads began; a write grows its file, so it has none.
    const uint64_t total = op_ == Op::read && length_ > first_offset_ ? length_ - first_offset_ : 0;
    std::fprintf(stderr, "\r%s %s: %s\x1b[K", op_name(op_), printable(path_).c_str(),
                 drvuart::hostio::progress_text(bytes_, total, std::chrono::duration<double>(s)).c_str());
    std::fflush(stderr);
  }
  bool enabled_;
  bool active_ = false;
  Op op_ = Op::read;
  std::string path_;
  uint64_t bytes_ = 0;
  uint64_t first_offset_ = 0;
  uint64_t length_ = 0;  // of path_, from its open (0: not known)
  std::map<std::string, uint64_t> lengths_;
  Clock::time_point start_{};
  Clock::time_point shown_{};
  Clock::time_point last_{};
};

bool send_answer(Stream& stream, std::span<const uint8_t> out, uint32_t baud, std::string* error) {
  for (size_t at = 0; at < out.size(); at += kSendPiece) {
    const auto piece = out.subspan(at, std::min(kSendPiece, out.size() - at));
    const auto wire = std::chrono::milliseconds(piece.size() * 10 * 1000 / std::max<uint32_t>(baud, 1));
    if (!stream.write_all(piece, wire + kStallAllowance, error)) return false;
  }
  return true;
}

// Answers requests on one open stream until it fails or a stop signal came;
// false and *error when the stream failed.
bool serve_stream(Stream& stream, HostFsServer& server, uint32_t baud, std::string* error) {
  // Flow control: the core answers one request at a time, and nothing more is read from the
  // line while an answer is being written, so a chunk full of requests costs one answer's
  // memory and the device (or the kernel's buffer in between) waits for the line.
  std::vector<uint8_t> in(64 * 1024);
  for (;;) {
    const ptrdiff_t n = stream.read_some(in, std::chrono::milliseconds(1000), error);
    if (n < 0) return false;
    const std::span<const uint8_t> chunk(in.data(), static_cast<size_t>(n));
    size_t at = 0;
    for (;;) {
      at += server.feed(chunk.subspan(at));
      const std::span<const uint8_t> answer = server.output();
      if (answer.empty()) break;  // the whole chunk is taken
      if (!send_answer(stream, answer, baud, error)) return false;
      server.sent(answer.size());
    }
  }
}

// What a stop signal reaches: the stream being served (cancelled) or the
// wait for the device (ended).
class StopPoint {
 public:
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (stream_) stream_->cancel();
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // False when a stop came first (the stream is then not taken on).
  bool serving(Stream* stream) {
    std::lock_guard lock(mutex_);
    stream_ = stream;
    return !stopped_;
  }
  // Waits `pause` or until a stop; true when stopped.
  bool pause(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, pause, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Stream* stream_ = nullptr;
  bool stopped_ = false;
};

int serve(const Options& o) {
  std::string error;
  auto store = DirFileStore::create(o.root, o.writable, &error);
  if (!store) {
    std::cerr << kTool << ": " << error << "\n";
    return kExitFailed;
  }
  store->set_writable_hint("start with -w");
  // A regular file, or a FIFO or device a reader already has open (a FIFO without one is refused:
  // nothing would take the log). A slow reader holds the serving; a stop ends that wait.
  UserFile log;
  bool log_failed = false;  // said once
  if (!o.log.empty()) {
    log = open_user_path(o.log, O_WRONLY | O_APPEND | O_CREAT, {kStreamKinds}, &error);
    if (!log) {
      std::cerr << kTool << ": cannot open log " << error << "\n";
      return kExitFailed;
    }
  }
  StopPoint stop;
  const bool tty = ::isatty(STDERR_FILENO) == 1;
  Progress progress(tty && !o.quiet);
  auto write_log = [&](const std::string& line) {
    if (!log) return;
    const int err = drvuart::hostio::write_all(log.fd(), line.data(), line.size(), [&stop] { return stop.stopped(); });
    if (err != 0 && err != ECANCELED && !log_failed) {
      progress.finish();
      std::cerr << kTool << ": log " << user_path_error(o.log, err) << ": request lines lost\n";
      log_failed = true;
    }
  };
  // A failed request is what a peer's garbage sets off at the line's rate: of each kind
  // (operation and outcome) a burst is said, the rest counted in one line, in both the log
  // and on stderr. Requests served are logged each.
  drvuart::hostio::RateLimiter limiter(kTool);
  auto say_held_back = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      write_log(utc_now() + " " + line + "\n");
      progress.finish();
      std::cerr << line << "\n";
    }
  };
  auto on_request = [&](const RequestRecord& r) {
    const std::string line = utc_now() + " " + op_name(r.op) + " " + printable(r.path) + " " +
                             std::to_string(r.offset) + " " + std::to_string(r.count) + " " + r.result + "\n";
    if (r.ok) {
      say_held_back(limiter.due());
      write_log(line);
    } else {
      const std::string kind = std::string(op_name(r.op)) + " " + r.result.substr(0, r.result.find(':'));
      const std::string text = std::string(op_name(r.op)) + " " + printable(r.path) + ": " + r.result;
      for (const std::string& said : limiter.admit(kind, text)) {
        if (said != text) {
          say_held_back({said});
          continue;
        }
        write_log(line);
        progress.finish();
        std::cerr << kTool << ": " << text << "\n";
      }
    }
    progress.on(r);
  };

  int status = 0;
  // SIGINT/SIGTERM (blocked in every thread) cancel the stream or end the wait for it.
  SignalWatcher watcher([&stop](int) { stop.stop(); });
  bool announced = false;
  std::string waiting_for;  // the reason last reported while waiting for the device
  for (;;) {
    auto stream = Stream::open(o.device, o.baud, &error);
    if (!stream) {
      if (!o.reconnect) {
        std::cerr << kTool << ": " << error << "\n";
        status = kExitFailed;
        break;
      }
      // Waiting for a board that has not made its link yet, or that holds it for another
      // program: the reason once, then quietly until it changes.
      if (error != waiting_for) {
        std::cerr << kTool << ": waiting for " << o.device << " (" << error << ")\n";
        waiting_for = error;
      }
      if (stop.pause(kReconnectPause)) break;
      continue;
    }
    if (!stop.serving(stream.get())) break;
    if (!waiting_for.empty()) std::cerr << kTool << ": " << o.device << " is back\n";
    waiting_for.clear();
    if (tty && !o.quiet && !announced) {
      std::cerr << kTool << ": serving " << o.root << (o.writable ? " (writable)" : " (read-only)") << " on "
                << o.device << "; Ctrl-C ends\n";
      announced = true;
    }
    // A new connection starts from a new core: a device that came back (a board restarted)
    // has lost its handles, and half a request of the old one must not run into its first.
    HostFsServer server(*store, on_request);
    const bool ok = serve_stream(*stream, server, o.baud, &error);
    stop.serving(nullptr);
    progress.finish();
    if (ok || stop.stopped()) break;
    if (!o.reconnect) {
      std::cerr << kTool << ": " << o.device << ": " << error << "\n";
      status = kExitFailed;
      break;
    }
    std::cerr << kTool << ": " << o.device << ": " << error << "; waiting for it to come back\n";
    waiting_for = error;
  }
  progress.finish();
  say_held_back(limiter.finish());
  if (const int err = log.close(); err != 0 && !log_failed) {
    std::cerr << kTool << ": log " << user_path_error(o.log, err) << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that the signals reach only the watcher.
  SignalWatcher::block_in_this_thread();
  ::signal(SIGPIPE, SIG_IGN);

  Options o;
  CLI::App app{
      "Serves the files of a host directory to the device's host-file operations (x_uart_fopen and\n"
      "its companions) on uart2. DEVICE is a tty or PTY path, or tcp:[HOST:]PORT.",
      kTool};
  app.set_version_flag("--version", std::string(kTool) + " " + DRVUART_VERSION);
  app.add_option("DEVICE", o.device, "tty or PTY path, or tcp:[HOST:]PORT (HOST default 127.0.0.1)")->required();
  app.add_option("-r,--root", o.root, "serve this directory (default: the current one)")->type_name("DIR");
  app.add_flag("-w,--writable", o.writable, "allow writes and the creation of missing files (default: read-only)");
  app.add_option("-b,--baud", o.baud, "line speed for a real tty")
      ->type_name("N")
      ->check(CLI::Range(1u, 4000000u))
      ->capture_default_str();
  app.add_option("--log", o.log,
                 "append one line per request: time, operation, path, offset, count, result (FILE may be a "
                 "FIFO once its reader has it open)")
      ->type_name("FILE");
  app.add_flag("-q,--quiet", o.quiet, "no progress display");
  app.add_flag("--reconnect", o.reconnect,
               "wait for DEVICE when it is not there (or is in use), and again when it goes away, as a board "
               "that restarts makes it anew");
  app.footer(
      "Device paths are confined to DIR: a leading / is taken relative to it, and neither '..' nor a\n"
      "symbolic link may lead out of it; such requests are refused (and reported here). A hard link\n"
      "inside DIR is served whatever file it links to.\n"
      "A tty or PTY is taken for this program alone (TIOCEXCL and the flock picocom and tio take):\n"
      "one that another program holds is refused with \"DEVICE is in use\".\n"
      "Ctrl-C or SIGTERM ends it (exit status 0); a device that cannot be opened, is in use or goes\n"
      "away ends it with status 1 (with --reconnect it waits for the device instead, trying every\n"
      "250 ms); a usage error gives 2.\n"
      "\n"
      "Example, beside `make run` (the board's uart2 on the PTY link run/uart2):\n"
      "  uart-hostfs -r share -w --log run/hostfs.log run/uart2\n"
      "then at the board console:  fopen data.bin   fread 1 65536 > copy.bin   fclose 1");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105 and up) would tell a usage error from a failure
    // by a number no other tool uses: --help and --version are 0, the rest 2.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  return serve(o);
}
