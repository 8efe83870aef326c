// uart-regtool: reads and writes a board's registers and memory over the
// register-access word protocol on its debug port (port 0).
//
// A thin main over the protocol core (src/hostproto/regaccess_client) and
// the shared serial/TCP layer (src/hostio). Every run starts with the reset
// sequence, so whatever a previous run left half-done on the line cannot
// shift the framing of this one. Results go to standard output, errors as
// "uart-regtool: what failed: why" to standard error (exit 1; 2 for usage
// errors), progress of long transfers to standard error when it is a
// terminal.
//
// Threads: the main thread does all I/O; a signal thread waits for
// SIGINT/SIGTERM (blocked everywhere else) from the moment the command line
// is parsed, and cancels the stream once there is one, which makes the
// pending read or write fail at once; reading a load's file asks it
// between chunks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dump_format.h"
#include "hostio/progress.h"
#include "hostio/signal_watcher.h"
#include "hostio/stream.h"
#include "hostio/user_path.h"
#include "regaccess_client.h"

namespace {

using drvuart::hostio::SignalWatcher;
using drvuart::hostio::Stream;
using drvuart::hostproto::RegAccessClient;
namespace ra = drvuart::hostproto::regaccess;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// 128 plus SIGINT's number, 2, as shells report a death by that signal. The failed lambda in
// execute returns it once the watcher has stopped, so SIGTERM ends in the same status.
constexpr int kExitInterrupted = 130;
// Dumps and loads of more than this show progress (on a terminal).
constexpr uint64_t kProgressWords = 4 * ra::kMaxBlockWords;

struct UsageError {
  std::string what;
};
// A stop signal came before the line was opened.
struct Interrupted {
  std::string what;
};

// What a stop signal cancels: the stream, once it is open.
class StopTarget {
 public:
  void cancel() {
    std::lock_guard lock(mu_);
    if (stream_ != nullptr) stream_->cancel();
  }
  void set(Stream* stream) {
    std::lock_guard lock(mu_);
    stream_ = stream;
  }

 private:
  std::mutex mu_;
  Stream* stream_ = nullptr;
};

// Eight zero-padded digits, the prefix and the terminator take 11 bytes, so the 16-byte buffer
// cannot truncate the text.
std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, v);
  return text;
}

// A 32-bit number: decimal, or hexadecimal with 0x.
uint32_t parse_u32(const std::string& text, const char* what) {
  // Two characters are not enough for hex: a bare "0x" is taken as decimal and then fails the
  // digit check on its 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // The conversion loop does no checking of its own, so this test must come first. It also rejects
  // signs, blanks and trailing text, such as "-1" or "12k".
  if (digits.empty() ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    throw UsageError{std::string(what) + " '" + text + "' is not a number (decimal or 0x hex)"};
  }
  uint64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), and 'f' - 'a' +
    // 10 gives 15.
    const unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    v = v * (hex ? 16 : 10) + d;
    // Tested after each digit, not once at the end: v enters a step at no more than 0xFFFFFFFF, so
    // v * 16 + 15 stays far below 64 bits and a long string of digits cannot wrap round to a small
    // value.
    if (v > 0xFFFFFFFFu) throw UsageError{std::string(what) + " '" + text + "' does not fit in 32 bits"};
  }
  return static_cast<uint32_t>(v);
}

// Lets the protocol core's run() drive a hostio Stream. Results and error texts pass through
// unchanged. The stream is borrowed, so it has to outlive the channel; execute declares them in
// that order.
class StreamChannel : public drvuart::hostproto::ByteChannel {
 public:
  explicit StreamChannel(Stream& stream) : stream_(stream) {}
  bool send(std::span<const uint8_t> data, std::chrono::milliseconds timeout, std::string* error) override {
    return stream_.write_all(data, timeout, error);
  }
  ptrdiff_t receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout, std::string* error) override {
    return stream_.read_some(buf, timeout, error);
  }

 private:
  Stream& stream_;
};

// "\rdump 0xc0000000: 12288 of 65536 bytes (18%), 10.0 KiB/s, 0:05 left" on a terminal, at
// most every 100 ms.
class Progress {
 public:
  // Whether to show anything is settled once, here. A short transfer, or a standard error that is
  // no terminal, turns every update into an immediate return.
  Progress(std::string label, uint64_t total_words)
      : label_(std::move(label)), on_(total_words > kProgressWords && ::isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}
  // Returns to the first column and erases to the end of the line, so that later output starts
  // clean. Nothing is written if no progress was ever shown.
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r\033[K");
  }
  void update(const RegAccessClient& c) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    // The shown_ test lets the first update through at once, while last_ still holds its initial
    // value.
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    // The client counts words and the text is in bytes, hence the factor 4. The closing erase
    // sequence removes what is left of a longer previous line.
    std::fprintf(stderr, "\r%s: %s\033[K", label_.c_str(),
                 drvuart::hostio::progress_text(4 * c.words_done(), 4 * c.words_total(), now - start_).c_str());
  }

 private:
  std::string label_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_{};
};

// The device is read in whole words, so a dump may fetch up to three bytes too many, and len cuts
// them off: for 5 bytes, two words give 8 bytes and the last 3 are dropped. A len beyond the
// words' bytes would be padded with zeros.
std::vector<uint8_t> to_bytes(const std::vector<uint32_t>& words, size_t len) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) ra::append_word(bytes, w);
  bytes.resize(len);
  return bytes;
}

// One parsed command, ready for execute. Which fields count depends on the command: read and dump
// leave values empty, write and load leave count at 0, and the word count is worked out
// accordingly.
struct Request {
  std::string command;
  uint32_t addr = 0;
  uint64_t count = 0;            // read: words; dump: bytes
  std::vector<uint32_t> values;  // write, load
  std::string output;            // dump -o
  drvuart::regtool::DumpLayout layout;  // dump to standard output
  std::string label;             // "dump 0xc0000000" for messages
};

// A load's file: a regular file (a FIFO or a device would have no end, or
// keep the run waiting for a writer), whose bytes fit from `addr` to the end
// of the 32-bit address space. It is opened without blocking and judged by
// fstat before a byte is read; the read goes in chunks, and a stop signal
// ends it between two of them.
std::vector<uint8_t> read_load_file(const std::string& path, uint32_t addr, const SignalWatcher& watcher) {
  namespace hio = drvuart::hostio;
  std::string error;
  hio::UserFile file = hio::open_user_path(path, O_RDONLY, hio::UserPathOptions{.allow = hio::kRegularFile}, &error);
  if (!file) throw UsageError{"load: " + error};
  const uint64_t room = (uint64_t{1} << 32) - addr;
  auto too_big = [&](uint64_t size) {
    return UsageError{"load: " + path + ": " + std::to_string(size) + " bytes do not fit from " + hex32(addr) +
                      " to the end of the 32-bit address space (" + std::to_string(room) + " bytes)"};
  };
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw UsageError{"load: " + hio::user_path_error(path, errno)};
  if (static_cast<uint64_t>(st.st_size) > room) throw too_big(static_cast<uint64_t>(st.st_size));
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<uint8_t> bytes;
  // Room for the last read too, which finds the end.
  bytes.reserve(static_cast<size_t>(st.st_size) + kChunk);
  for (;;) {
    if (watcher.stopped()) throw Interrupted{"load " + hex32(addr)};
    const size_t at = bytes.size();
    bytes.resize(at + kChunk);
    const ssize_t n = ::read(file.fd(), bytes.data() + at, kChunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(at);
      continue;
    }
    if (n < 0) throw UsageError{"load: " + hio::user_path_error(path, errno)};
    bytes.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() > room) throw too_big(bytes.size());
  }
  return bytes;
}

Request parse_command(const std::vector<std::string>& args, const std::string& output,
                      const drvuart::regtool::DumpLayout& layout, const SignalWatcher& watcher) {
  Request r;
  r.command = args.at(0);
  const size_t n = args.size() - 1;
  auto need = [&](size_t lo, size_t hi, const char* usage) {
    if (n < lo || n > hi) throw UsageError{r.command + ": usage: " + usage};
  };
  if (!output.empty() && r.command != "dump") throw UsageError{"-o is for dump only"};
  if ((layout.words || !layout.squeeze) && r.command != "dump") {
    throw UsageError{std::string(layout.words ? "--words" : "--no-squeeze") + " is for dump only"};
  }
  if (r.command == "reset") {
    need(0, 0, "reset");
  } else if (r.command == "read") {
    need(1, 2, "read ADDR [COUNT]");
    r.addr = parse_u32(args[1], "ADDR");
    r.count = n == 2 ? parse_u32(args[2], "COUNT") : 1;
    if (r.count == 0) throw UsageError{"read: COUNT must be at least 1"};
  } else if (r.command == "write") {
    need(2, SIZE_MAX, "write ADDR VALUE [VALUE...]");
    r.addr = parse_u32(args[1], "ADDR");
    for (size_t i = 2; i < args.size(); ++i) r.values.push_back(parse_u32(args[i], "VALUE"));
  } else if (r.command == "dump") {
    need(2, 2, "dump ADDR LEN [-o FILE | --words] [--no-squeeze]");
    r.addr = parse_u32(args[1], "ADDR");
    r.count = parse_u32(args[2], "LEN");
    if (r.count == 0) throw UsageError{"dump: LEN must be at least 1"};
    r.output = output;
    r.layout = layout;
  } else if (r.command == "load") {
    need(2, 2, "load ADDR FILE");
    r.addr = parse_u32(args[1], "ADDR");
    try {
      const std::vector<uint8_t> bytes = read_load_file(args[2], r.addr, watcher);
      if (bytes.empty()) throw UsageError{"load: " + args[2] + " is empty"};
      if (bytes.size() % 4 != 0) {
        throw UsageError{"load: " + args[2] + " has " + std::to_string(bytes.size()) +
                         " bytes, not a whole number of 32-bit words"};
      }
      r.values.reserve(bytes.size() / 4);
      for (size_t i = 0; i < bytes.size(); i += 4) {
        r.values.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                           static_cast<uint32_t>(bytes[i + 3]) << 24);
      }
    } catch (const std::bad_alloc&) {
      throw UsageError{"load: " + args[2] + ": too large to hold in memory"};
    } catch (const std::length_error&) {
      throw UsageError{"load: " + args[2] + ": too large to hold in memory"};
    }
  } else {
    throw UsageError{"unknown command '" + r.command + "' (read, write, dump, load, reset)"};
  }
  r.label = r.command == "reset" ? r.command : r.command + " " + hex32(r.addr);
  // Alignment and range, as the core judges them, before the line is opened.
  if (r.command != "reset") {
    RegAccessClient probe;
    std::string why;
    const uint64_t words = r.command == "dump" ? (r.count + 3) / 4
                           : r.values.empty()  ? r.count
                                               : r.values.size();
    if (!probe.start_read(r.addr, words, &why)) throw UsageError{r.label + ": " + why};
  }
  return r;
}

// main binds the options straight to these fields, so the initial values are also the defaults
// shown in the help. baud both sets the line and gives the client its line_bps.
struct Settings {
  std::string device;
  uint32_t baud = 115200;
  unsigned timeout_ms = 1000;
  bool verbose = false;
};

int execute(const Settings& s, const Request& r, const SignalWatcher& watcher, StopTarget& stop) {
  std::string error;
  std::unique_ptr<Stream> stream = Stream::open(s.device, s.baud, &error);
  if (!stream) {
    std::cerr << "uart-regtool: " << error << "\n";
    return kExitFailed;
  }
  // Cleared before the stream goes, on every way out.
  struct Unset {
    StopTarget& stop;
    ~Unset() { stop.set(nullptr); }
  } unset{stop};
  stop.set(stream.get());
  // A signal that came before the stream was there cancels it now.
  if (watcher.stopped()) stream->cancel();
  StreamChannel channel(*stream);
  RegAccessClient client(
      RegAccessClient::Options{.line_bps = s.baud, .reply_timeout = std::chrono::milliseconds(s.timeout_ms)});
  auto failed = [&](const std::string& what, const std::string& why) {
    if (watcher.stopped()) {
      std::cerr << "uart-regtool: " << what << ": interrupted\n";
      return kExitInterrupted;
    }
    std::cerr << "uart-regtool: " << what << ": " << why << "\n";
    return kExitFailed;
  };

  if (!client.start_reset(&error) || !drvuart::hostproto::run(client, channel, &error)) {
    return failed("reset on " + s.device, error);
  }
  if (s.verbose) {
    std::string alignment;
    const unsigned filler = client.filler_bytes();
    if (filler % 4 != 0) {
      const unsigned off = 4 - filler % 4;
      alignment = ", after " + std::to_string(filler) + (filler == 1 ? " filler byte" : " filler bytes") +
                  ": port 0 was " + std::to_string(off) + (off == 1 ? " byte" : " bytes") +
                  " out of word alignment";
    } else if (filler != 0) {
      alignment = ", after " + std::to_string(filler) + " filler bytes: port 0 was in word alignment";
    }
    if (client.reset_confirmed()) alignment += ", confirmed by one more sequence";
    std::fprintf(stderr, "uart-regtool: reset acknowledged (%u %s%s, %" PRIu64 " stale bytes skipped)\n",
                 client.reset_attempts_used(), client.reset_attempts_used() == 1 ? "attempt" : "attempts",
                 alignment.c_str(), client.stale_bytes());
  }
  if (r.command == "reset") return 0;

  const bool reading = r.command == "read" || r.command == "dump";
  const uint64_t words = r.command == "dump" ? (r.count + 3) / 4 : reading ? r.count : r.values.size();
  const auto start = std::chrono::steady_clock::now();
  const bool started =
      reading ? client.start_read(r.addr, words, &error) : client.start_write(r.addr, r.values, &error);
  if (!started) return failed(r.label, error);
  {
    Progress progress(r.label, words);
    if (!drvuart::hostproto::run(client, channel, &error,
                                 [&](const RegAccessClient& c) { progress.update(c); })) {
      return failed(r.label, error);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s.verbose) {
    std::fprintf(stderr, "uart-regtool: %s: %" PRIu64 " words in %.3f s, %" PRIu64 " blocks\n",
                 r.label.c_str(), words, seconds, client.blocks_sent());
    if (r.command == "dump") {
      // The protocol's bound: the reply bytes at the line rate, 10 bits each.
      const uint64_t reply = ra::dump_reply_bytes(4 * words);
      const double bound = static_cast<double>(reply) * 10.0 / s.baud;
      std::fprintf(stderr,
                   "uart-regtool: %s: %" PRIu64 " reply bytes need %.3f s at %" PRIu32
                   " bit/s: %.3f of the protocol's bound\n",
                   r.label.c_str(), reply, bound, s.baud, seconds > 0 ? bound / seconds : 0.0);
    }
  }

  if (r.command == "read") {
    for (size_t i = 0; i < client.words().size(); ++i) {
      std::printf("%s: %s\n", hex32(static_cast<uint32_t>(r.addr + 4 * i)).c_str(),
                  hex32(client.words()[i]).c_str());
    }
  } else if (r.command == "dump") {
    const std::vector<uint8_t> bytes = to_bytes(client.words(), static_cast<size_t>(r.count));
    if (r.output.empty()) {
      const std::string text = drvuart::regtool::format_dump(r.addr, bytes, r.layout);
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      // Opened without blocking: a FIFO without a reader is refused at once
      // instead of holding the run (and its stop signals) in open(); a
      // FIFO's or device's slow reader is waited for in slices that a stop
      // signal ends.
      namespace hio = drvuart::hostio;
      hio::UserFile out = hio::open_user_path(r.output, O_WRONLY | O_CREAT | O_TRUNC,
                                              hio::UserPathOptions{.allow = hio::kStreamKinds}, &error);
      if (!out) return failed(r.label, "cannot write " + error);
      int err = hio::write_all(out.fd(), bytes.data(), bytes.size(), [&watcher] { return watcher.stopped(); });
      const int close_err = out.close();
      if (err == 0) err = close_err;
      if (err != 0) return failed(r.label, "cannot write " + hio::user_path_error(r.output, err));
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return failed(r.label, "cannot write the standard output");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that the signals reach only the watcher.
  SignalWatcher::block_in_this_thread();
  ::signal(SIGPIPE, SIG_IGN);

  Settings s;
  std::vector<std::string> args;
  std::string output;
  drvuart::regtool::DumpLayout layout;
  bool no_squeeze = false;
  CLI::App app{
      "Reads and writes a board's registers and memory over the register-access word protocol on\n"
      "its debug port (port 0). Every run starts with the protocol's reset sequence.",
      "uart-regtool"};
  app.set_version_flag("--version", std::string("uart-regtool ") + DRVUART_VERSION);
  app.add_option("-b,--baud", s.baud, "line speed of a tty in bit/s")->capture_default_str();
  app.add_option("--timeout", s.timeout_ms,
                 "time allowed for each reply beyond its wire time at the line speed, in ms")
      ->check(CLI::Range(1u, 3600000u))
      ->capture_default_str();
  app.add_flag("-v,--verbose", s.verbose, "report the reset and the transfer's time on standard error");
  auto* output_opt = app.add_option("-o,--output", output, "dump: write the raw bytes to FILE instead of a hexdump")
      ->type_name("FILE");
  auto* words_opt = app.add_flag("--words", layout.words,
                                 "dump: 32-bit little-endian words, as xxd -e shows them, instead of bytes");
  words_opt->excludes(output_opt);
  app.add_flag("--no-squeeze", no_squeeze,
               "dump: print every line (by default a run of lines equal to the one before is one *)");
  app.add_option("DEVICE", s.device, "tty/PTY path or tcp:[HOST:]PORT")->required();
  app.add_option("COMMAND", args, "command and its arguments (below)")->required()->expected(1, -1);
  app.footer(
      "Commands (ADDR, VALUE, COUNT and LEN are decimal or 0x hex; addresses are word-aligned):\n"
      "  read ADDR [COUNT]            words at a byte address; prints ADDR: VALUE lines\n"
      "  write ADDR VALUE [VALUE...]  one word, or a block write for several (each echo checked)\n"
      "  dump ADDR LEN [-o FILE]      LEN bytes as a hexdump (xxd style), or raw bytes to FILE;\n"
      "                               --words: 32-bit words (xxd -e style); lines equal to the one\n"
      "                               before become one * (as hexdump -C; a run at the end is closed by\n"
      "                               the end address), unless --no-squeeze (-v stays --verbose)\n"
      "  load ADDR FILE               a regular FILE's bytes (a whole number of words, fitting from ADDR\n"
      "                               to the end of the address space) in block writes\n"
      "  reset                        send the reset sequence and wait for the acknowledgement\n"
      "Addresses in the register window 0xfd000000..0xfd0fffff are read and written by register\n"
      "index, others by word address; several words go in blocks of 64.\n"
      "A tty or PTY is taken for this program alone (TIOCEXCL and the flock picocom and tio take):\n"
      "one that another program holds is refused with \"DEVICE is in use\" (status 1).\n"
      "\n"
      "Example, with the virtual board started as\n"
      "  drvuart-board --regaccess --uart0 pty:run/uart0\n"
      "  uart-regtool run/uart0 read 0xfd00c028              port 1's UART_CTRL\n"
      "  uart-regtool run/uart0 write 0xc0000000 0x12345678\n"
      "  uart-regtool run/uart0 dump 0xc0000000 65536 -o ram.bin\n"
      "\n"
      "Exit status: 0 done, 1 the device or line failed (no or short reply, echo mismatch),\n"
      "2 usage error, 130 interrupted.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitUsage;
  }
  if (s.baud == 0) {
    std::cerr << "uart-regtool: --baud: must be above 0\n";
    return kExitUsage;
  }
  // From here on a stop signal is heard: reading a load's file and the run.
  StopTarget stop;
  SignalWatcher watcher([&stop](int) { stop.cancel(); });
  Request r;
  try {
    layout.squeeze = !no_squeeze;
    r = parse_command(args, output, layout, watcher);
  } catch (const UsageError& e) {
    std::cerr << "uart-regtool: " << e.what << "\n";
    return kExitUsage;
  } catch (const Interrupted& e) {
    std::cerr << "uart-regtool: " << e.what << ": interrupted\n";
    return kExitInterrupted;
  }
  return execute(s, r, watcher, stop);
}
