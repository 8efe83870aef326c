// Console commands for host files on uart2: the driver's exported x_uart_f*
// functions, called as a kernel client module of the board would call them.
// Each prints one line: "ret CODE" and the out-values the call wrote.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "console.h"
#include "console_progress.h"
#include "console_words.h"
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
    std::ofstream out(*local, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    if (!out) fail("fread: cannot write " + *local + ": " + std::strerror(errno) + " (" + text + ")");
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
    std::ifstream in(*local, std::ios::binary);
    if (!in) fail("fwrite: cannot read " + *local + ": " + std::strerror(errno));
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size > static_cast<std::streamoff>(kMaxHostTransfer)) {
      fail("fwrite: " + *local + " is not a regular file of at most " + std::to_string(kMaxHostTransfer) + " bytes");
    }
    in.seekg(0);
    data.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), size);
    if (!in) fail("fwrite: cannot read " + *local + ": " + std::strerror(errno));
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
