// Console commands for host files on uart2: the driver's exported x_uart_f*
// functions, called as a kernel client module of the board would call them.
// Each prints one line: "ret CODE" and the out-values the call wrote.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "console.h"
#include "console_progress.h"
#include "console_words.h"
#include "hostio/user_path.h"
#include "parse.h"

namespace drvuart::boardtool {

namespace {

// The largest transfer one command makes (the console holds it in memory).
constexpr uint32_t kMaxHostTransfer = 64u << 20;

using words::fail;
using words::need;
using words::number_word;

uint32_t handle_word(const std::string& word) {
  std::string error;
  auto v = parse_arg32(word, &error);
  if (!v) fail("H: " + error);
  return *v;
}

int32_t exported(std::optional<int32_t> ret, const char* fn) {
  if (!ret) fail(std::string(fn) + ": no loaded module exports it (insmod first)");
  return *ret;
}

// A redirection: "> FILE" as two words or ">FILE" as one, starting at w[at].
std::optional<std::string> redirect(const std::vector<std::string>& w, size_t at, char sign) {
  if (w.size() <= at || w[at].empty() || w[at][0] != sign) return std::nullopt;
  if (w[at].size() > 1) {
    if (w.size() != at + 1) fail(std::string("extra words after ") + sign + "LOCAL");
    return w[at].substr(1);
  }
  if (w.size() != at + 2) fail(std::string("expected one LOCAL file after ") + sign);
  return w[at + 1];
}

// Whether the call wrote its count: a read writes it once it has sent a
// request (0, or -6 and below), a write also when the host refused (-4).
// A count is never written by a call that sent nothing.
bool read_count_written(int32_t ret) { return ret == 0 || ret <= -6; }
bool write_count_written(int32_t ret) { return ret == 0 || ret == -4 || ret <= -6; }

// A local file of a redirection: a regular file, or a FIFO or a device (`fwrite 1 < /dev/stdin`,
// `fread 1 4 > FIFO`), whose waits for a peer end with a stop request.
hostio::UserFile open_local(const char* command, const std::string& path, int flags) {
  std::string error;
  hostio::UserFile file = hostio::open_user_path(path, flags, {hostio::kStreamKinds}, &error);
  if (!file) fail(std::string(command) + ": " + error);
  return file;
}

// The whole of `path`, at most kMaxHostTransfer bytes. A FIFO is read until its writer closes
// it (waiting for one to come, as `cat < FIFO` does).
std::vector<uint8_t> read_local(const std::string& path, const StopFlag& stop) {
  hostio::UserFile in = open_local("fwrite", path, O_RDONLY);
  std::vector<uint8_t> data;
  const auto stopped = [&stop] { return stop.requested(); };
  if (in.kind() == hostio::kRegularFile) {
    struct stat st {};
    if (::fstat(in.fd(), &st) != 0) fail("fwrite: " + hostio::user_path_error(path, errno));
    if (st.st_size > static_cast<off_t>(kMaxHostTransfer)) {
      fail("fwrite: " + path + " is larger than the console's limit of " + std::to_string(kMaxHostTransfer) + " bytes");
    }
    data.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = hostio::read_some(in.fd(), chunk, sizeof chunk, stopped);
    if (n < 0 && errno == ECANCELED) fail("fwrite: reading " + path + ": cut short by a shutdown signal");
    if (n < 0) fail("fwrite: cannot read " + hostio::user_path_error(path, errno));
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxHostTransfer) {
      fail("fwrite: " + path + " holds more than the console's limit of " + std::to_string(kMaxHostTransfer) + " bytes");
    }
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

}  // namespace

void Console::cmd_fopen(const Words& w) {
  need(w, 2, 2, "fopen PATH");
  std::string path = w[1];
  if (!path.empty() && path[0] == '"') {
    std::string error;
    auto bytes = parse_data(path, &error);
    if (!bytes) fail("PATH: " + error);
    path.assign(bytes->begin(), bytes->end());
  }
  // A NUL would end the path early: the device could only send a shorter one.
  if (path.find('\0') != std::string::npos) fail("PATH: a NUL cannot be part of a path");
  uint32_t handle = 0;
  int32_t ret = exported(machine_.host_fopen(path, &handle), "x_uart_fopen");
  result("ret " + std::to_string(ret) + (ret == 0 ? " handle " + std::to_string(handle) : std::string()));
}

void Console::cmd_fread(const Words& w) {
  need(w, 3, 5, "fread H N [> LOCAL]");
  uint32_t handle = handle_word(w[1]);
  uint32_t n = number_word(w[2], "N");
  auto local = redirect(w, 3, '>');
  if (!local && w.size() > 3) fail("usage: fread H N [> LOCAL]");
  if (n > kMaxHostTransfer) fail("fread: N above the console's limit of " + std::to_string(kMaxHostTransfer) + " bytes");

  // Opened first: a file that cannot take the data fails the command before the host's file
  // moves on.
  hostio::UserFile out;
  if (local) out = open_local("fread", *local, O_WRONLY | O_CREAT | O_TRUNC);

  std::vector<uint8_t> buf(n);
  uint32_t count = 0;
  // The answers' bytes arriving on uart2 stand for the data (a few header
  // bytes per 64 KiB aside).
  const uint64_t rx0 = machine_.wire_chars(2).rx;
  ConsoleProgress progress(out_, interactive_ && n > kProgressBytes, "fread", n,
                           [this, rx0] { return machine_.wire_chars(2).rx - rx0; });
  int32_t ret = exported(machine_.host_fread(handle, buf, &count), "x_uart_fread");
  progress.finish();
  std::string text = "ret " + std::to_string(ret);
  if (!read_count_written(ret)) return result(text);
  if (count > n) count = n;  // never more than asked for
  buf.resize(count);
  text += " count " + std::to_string(count);
  if (local) {
    // The bytes are read off the host's file already: the failure says how many were lost.
    int err = hostio::write_all(out.fd(), buf.data(), buf.size(), [this] { return stop_.requested(); });
    const int close_err = out.close();
    if (err == 0) err = close_err;
    if (err == ECANCELED) fail("fread: writing " + *local + ": cut short by a shutdown signal (" + text + ")");
    if (err != 0) fail("fread: cannot write " + hostio::user_path_error(*local, err) + " (" + text + ")");
  } else if (count > 0) {
    text += " " + hex_form(buf) + " " + quoted_form(buf);
  }
  result(text);
}

void Console::cmd_fwrite(const Words& w) {
  need(w, 3, 4, "fwrite H DATA | fwrite H < LOCAL");
  uint32_t handle = handle_word(w[1]);
  std::vector<uint8_t> data;
  if (auto local = redirect(w, 2, '<')) {
    data = read_local(*local, stop_);
  } else {
    if (w.size() != 3) fail("usage: fwrite H DATA | fwrite H < LOCAL");
    std::string error;
    auto d = parse_data(w[2], &error);
    if (!d) fail(error);
    data = std::move(*d);
  }
  uint32_t count = 0;
  // The data goes out in hex, two characters a byte.
  const uint64_t tx0 = machine_.wire_chars(2).tx;
  ConsoleProgress progress(out_, interactive_ && data.size() > kProgressBytes, "fwrite", data.size(),
                           [this, tx0] { return (machine_.wire_chars(2).tx - tx0) / 2; });
  int32_t ret = exported(machine_.host_fwrite(handle, data, &count), "x_uart_fwrite");
  progress.finish();
  result("ret " + std::to_string(ret) + (write_count_written(ret) ? " count " + std::to_string(count) : std::string()));
}

void Console::cmd_fclose(const Words& w) {
  need(w, 2, 2, "fclose H");
  result("ret " + std::to_string(exported(machine_.host_fclose(handle_word(w[1])), "x_uart_fclose")));
}

void Console::cmd_feof(const Words& w) {
  need(w, 2, 2, "feof H");
  bool eof = false;
  int32_t ret = exported(machine_.host_feof(handle_word(w[1]), &eof), "x_uart_feof");
  result("ret " + std::to_string(ret) + (ret == 0 ? std::string(eof ? " eof 1" : " eof 0") : std::string()));
}

void Console::cmd_flen(const Words& w) {
  need(w, 2, 2, "flen H");
  uint32_t length = 0;
  int32_t ret = exported(machine_.host_flength(handle_word(w[1]), &length), "x_uart_fGetlength");
  result("ret " + std::to_string(ret) + (ret == 0 ? " length " + std::to_string(length) : std::string()));
}

void Console::cmd_ftimeout(const Words& w) {
  need(w, 2, 2, "ftimeout MS");
  uint32_t ms = number_word(w[1], "MS");
  if (!machine_.host_ftimeout(ms)) fail("x_uart_fSetTimeout: no loaded module exports it (insmod first)");
  result("ret 0");
}

}  // namespace drvuart::boardtool
