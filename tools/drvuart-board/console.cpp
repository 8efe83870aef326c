/*
 * Turns a line of text into a command on the Machine and prints what came of it. run_line splits
 * the line into words, dispatch picks the handler by the first word, and the handler checks its
 * words, calls the machine and hands the answer to result, which writes and flushes it. A handler
 * gives up by throwing through fail; run_line catches that, marks the run as failed and prints an
 * error line. The usage table serves the usage errors, help and completion. The stop flag is
 * shared with whoever requests a shutdown and cuts the waits of send, expect and sleep short.
 */
#include "console.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>

#include "console_progress.h"
#include "drv_uart.h"
#include "parse.h"

namespace drvuart::boardtool {

// ---- StopFlag ----

void StopFlag::request() {
  {
    // Set under the mutex, so that a waiter cannot test the flag, find it false and fall asleep
    // just after the notification went out.
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  // The lock is released by now, so a woken waiter can take it without blocking on this thread.
  cv_.notify_all();
}

bool StopFlag::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

// True once a stop is requested, at once if it was requested before the call; false when the
// timeout passes first. The predicate also absorbs spurious wakeups.
bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return requested_; });
}

// ---- helpers ----

namespace {

// The text is a synopsis, two spaces, then the description. The help functions cut at the first
// double space, so a synopsis must not contain one. An entry without a double space, such as
// "close FD", is all synopsis.
struct Usage {
  const char* name;
  const char* text;
};

// The order here is the order in help and completion. Dispatch does not read this table: a new
// command needs an entry here and a branch there, or help offers a word that is then refused as
// unknown.
constexpr std::array kUsage = {
    Usage{"open", "open [PATH]  open the device (default its node), prints fd N"},
    Usage{"close", "close FD"},
    Usage{"read", "read FD N [@ADDR]  read up to N bytes (into the console buffer or at ADDR)"},
    Usage{"write", "write FD DATA [@ADDR]  write DATA (from the console buffer, or from ADDR)"},
    Usage{"ioctl",
          "ioctl FD CMD ARG  ARG: a number | @ADDR | for 16: data DATA | for 64: setup SPEED LEN PARITY "
          "STOP | for 128 none (the record is printed)"},
    Usage{"send", "send PORT DATA  put DATA on a console wire towards the port"},
    Usage{"expect", "expect PORT DATA [MS]  wait (default 2000 ms) for DATA from the port on a console wire"},
    Usage{"peek", "peek ADDR  read a bus word without side effects"},
    Usage{"poke", "poke ADDR VALUE  store a bus word without side effects"},
    Usage{"stats", "stats [PORT]  hardware and ring counters of PORT, or of every port (a table at the prompt)"},
    Usage{"vcd", "vcd flush  write every wire change so far to the --vcd file (it is also written every 200 ms)"},
    Usage{"insmod", "insmod  load the module"},
    Usage{"rmmod", "rmmod  unload the module (-16 while a file is open)"},
    Usage{"sleep", "sleep MS"},
    Usage{"quit", "quit  shut the board down"},
    Usage{"help", "help [COMMAND]"},
    Usage{"fopen", "fopen PATH  open a host file on uart2 (PATH bare or \"quoted\"), prints ret CODE handle H"},
    Usage{"fread", "fread H N [> LOCAL]  read up to N bytes of host file H (shown like read, or saved to LOCAL)"},
    Usage{"fwrite", "fwrite H DATA | fwrite H < LOCAL  write DATA (or the bytes of LOCAL) to host file H"},
    Usage{"fclose", "fclose H  close host file H"},
    Usage{"feof", "feof H  prints ret CODE eof 0|1"},
    Usage{"flen", "flen H  prints ret CODE length L (as the host reported it at the open)"},
    Usage{"ftimeout", "ftimeout MS  host allowance of the host-file response wait (default 2000)"},
    Usage{"regaccess", "regaccess on|off  the register-access word protocol on uart0 (gives the host every "
                       "register and all memory)"},
    Usage{"uart2init", "uart2init SPEED PARITY  byte-callback set-up of uart2 (SPEED in bit/s, PARITY off|on), "
                       "prints ret N"},
    Usage{"uart2cb", "uart2cb echo|drop|show  where uart2's bytes go (show: keep them; each show prints those "
                     "since the last)"},
    Usage{"uart2write", "uart2write BYTE  send one byte on uart2 by polling"},
};

// Being noreturn, it lets callers use an optional right after the failed check without testing it
// again.
[[noreturn]] void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// The counts include the command word itself: 3 to 4 means two or three arguments. The list must
// not be empty. A word without a usage entry, such as the alias exit, gets the general message
// instead.
void need_words(const std::vector<std::string>& w, size_t min, size_t max) {
  if (w.size() >= min && w.size() <= max) return;
  for (const auto& u : kUsage) {
    if (w[0] == u.name) fail(std::string("usage: ") + u.text);
  }
  fail("wrong number of arguments");
}

// The label goes in front of the parser's message, so that the error line tells which argument was
// bad.
uint32_t number(const std::string& word, const char* what) {
  std::string error;
  auto v = parse_u32(word, &error);
  if (!v) fail(std::string(what) + ": " + error);
  return *v;
}

// The 32 bits are taken as signed: 0xffffffff becomes -1. Negative descriptors are not refused
// here but go on to the machine, whose return value is then shown.
int32_t descriptor(const std::string& word) {
  std::string error;
  auto v = parse_arg32(word, &error);
  if (!v) fail("FD: " + error);
  return static_cast<int32_t>(*v);
}

// Empty means the word is not in @ form, and the caller decides what that means. A word that
// starts with @ but has a bad number after it throws instead.
std::optional<uint32_t> at_address(const std::string& word) {
  if (word.empty() || word[0] != '@') return std::nullopt;
  return number(word.substr(1), "@ADDR");
}

std::vector<uint8_t> data_word(const std::string& word) {
  std::string error;
  auto d = parse_data(word, &error);
  if (!d) fail(error);
  return std::move(*d);
}

// Built byte by byte, so the record has the same layout whatever the host's byte order: 0x12345678
// is appended as 78 56 34 12.
void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit. The caller guarantees four readable bytes.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Each of these commands takes the address of a record in user memory: 16 a byte count and a data
// address, 64 and 128 the four setup words, which 64 passes in and 128 gets back.
constexpr uint32_t kCmdWriteMulti = 16;
constexpr uint32_t kCmdSetParameter = 64;
constexpr uint32_t kCmdGetParameter = 128;

// Speed codes in the order of RS_232_SPEED_T.
constexpr std::array<uint32_t, 21> kSpeedBits = {75,    110,   134,   150,    300,    600,    1200,
                                                 1800,  2400,  4800,  9600,   14400,  19200,  28800,
                                                 38400, 57600, 115200, 128000, 230400, 460800, 921600};
// The speed code is the index into the table, so the table must end exactly at the last code. This
// checks the size only; the order of the entries has to be kept by hand.
static_assert(kSpeedBits.size() == RS_232_SPEED_921600 + 1);
// describe_setup relies on these values: the length is shown as code plus 4, and the parity and
// stop codes index its letter and stop bit tables.
static_assert(RS_232_DATA_LEN_9 == 5 && RS_232_PARITY_SPACE == 4 && RS_232_STOP_BIT_2 == 2);

// Reads 16 bytes as four little-endian words and prints the raw codes, then their meaning: 16, 4,
// 0, 0 gives "setup 16 4 0 0 (115200 8N1)". A code outside its table shows as "?", so whatever the
// record holds can be printed without reading past a table.
std::string describe_setup(const uint8_t* rec) {
  uint32_t speed = get_le32(rec), len = get_le32(rec + 4), parity = get_le32(rec + 8), stop = get_le32(rec + 12);
  std::string text = "setup " + std::to_string(speed) + " " + std::to_string(len) + " " + std::to_string(parity) +
                     " " + std::to_string(stop) + " (";
  text += speed < kSpeedBits.size() ? std::to_string(kSpeedBits[speed]) : std::string("?");
  text += " ";
  text += len <= RS_232_DATA_LEN_9 ? std::to_string(len + 4) : std::string("?");
  text += parity <= RS_232_PARITY_SPACE ? "NEOMS"[parity] : '?';
  static constexpr const char* kStop[] = {"1", "1.5", "2"};
  text += stop <= RS_232_STOP_BIT_2 ? kStop[stop] : "?";
  text += ")";
  return text;
}

}  // namespace

// ---- Console ----

Console::Console(Machine& machine, std::ostream& out, const StopFlag& stop)
    : machine_(machine), out_(out), stop_(stop) {}

// Keeps the part of each usage text before the double space. Where there is none, find gives npos
// and substr keeps the whole text.
std::string Console::command_summary() {
  std::string text;
  for (const auto& u : kUsage) {
    if (!text.empty()) text += " | ";
    std::string_view usage = u.text;
    text += usage.substr(0, usage.find("  "));
  }
  return text;
}

// Scripts get the bare number, the prompt also the errno name: "ret -16" against "ret -16 EBUSY".
// The name lookup gives null for a number it does not know, and then only the number is shown.
std::string Console::sys_ret(int32_t ret) const {
  std::string text = "ret " + std::to_string(ret);
  if (interactive_ && ret < 0) {
    // What errno a program would see for it.
    if (const char* name = ::strerrorname_np(-ret)) text += std::string(" ") + name;
  }
  return text;
}

std::string Console::command_table() {
  size_t width = 0;
  for (const auto& u : kUsage) {
    std::string_view usage = u.text;
    // Capped at 28 characters, so that one long synopsis does not push every description to the
    // right. In a column of 28, insmod (6 characters) is followed by 24 spaces.
    width = std::max(width, std::min<size_t>(usage.find("  "), 28));
  }
  std::string text = "commands (help COMMAND for one; Tab completes; Up/Down walk the history):";
  for (const auto& u : kUsage) {
    std::string_view usage = u.text;
    size_t gap = usage.find("  ");
    std::string_view synopsis = usage.substr(0, gap);
    std::string_view what = gap == std::string_view::npos ? std::string_view() : usage.substr(gap + 2);
    text += "\n  " + std::string(synopsis);
    if (!what.empty()) {
      // A synopsis wider than the column puts its description on a line of its own.
      text += synopsis.size() <= width ? std::string(width - synopsis.size() + 2, ' ') : "\n    " + std::string(width, ' ');
      text += what;
    }
  }
  text += "\nDATA: \"text\" (\\n \\r \\t \\\\ \\\" \\xNN) or hex:0a0b...; numbers decimal or 0x hex";
  return text;
}

// The words already finished are in before, so its size is the position of the word being typed:
// with ioctl, 3, 64 before it, the prefix "s" completes to setup. The command code is compared as
// text, so 0x40 offers nothing. An empty prefix matches every option of that position.
std::vector<std::string> Console::completions(const std::vector<std::string>& before, std::string_view prefix) {
  std::vector<std::string> options;
  if (before.empty()) {
    for (const auto& u : kUsage) options.emplace_back(u.name);
  } else {
    // The keywords a command takes, at the position they go.
    const std::string& c = before[0];
    const size_t at = before.size();
    if (c == "help" && at == 1) {
      for (const auto& u : kUsage) options.emplace_back(u.name);
    } else if (c == "stats" && at == 1) {
      options = {"uart0", "uart1", "uart2"};
    } else if (c == "vcd" && at == 1) {
      options = {"flush"};
    } else if (c == "regaccess" && at == 1) {
      options = {"on", "off"};
    } else if (c == "uart2cb" && at == 1) {
      options = {"echo", "drop", "show"};
    } else if (c == "uart2init" && at == 2) {
      options = {"off", "on"};
    } else if (c == "ioctl" && at == 3 && before[2] == "64") {
      options = {"setup"};
    } else if (c == "ioctl" && at == 3 && before[2] == "16") {
      options = {"data"};
    }
  }
  std::vector<std::string> matches;
  for (auto& o : options) {
    if (o.compare(0, prefix.size(), prefix) == 0) matches.push_back(std::move(o));
  }
  return matches;
}

void Console::result(const std::string& line) {
  // Each result is a fresh attempt, whatever an earlier write to the stream met.
  out_.clear();
  // Cleared first, so that a value found after a failure belongs to this write. If it is still 0,
  // the message falls back to "write failed".
  errno = 0;
  out_ << line << '\n';
  // Flushed for each result, so that a failed write shows up here, with the command that caused
  // it, and a reader on a pipe is not kept waiting.
  out_.flush();
  // The results are the command's local output too: one they cannot reach (a full disk, a reader
  // gone) fails the command. Said once on stderr, where it can still be read.
  if (!out_) {
    // Saved before the message is printed, since that call may change errno.
    const int err = errno;
    failed_ = true;
    if (!output_failed_) {
      std::fprintf(stderr, "drvuart-board: console output: %s\n",
                   err != 0 ? std::strerror(err) : "write failed");
    }
    output_failed_ = true;
  }
}

// No std::exception from a command leaves this method; it becomes an error line, and the next line
// can be run as usual. The failed mark stays set even when later commands succeed.
void Console::run_line(std::string_view line) {
  if (line.size() > kMaxLineBytes) {
    // Nothing of it is echoed: the line may be anything, of any size.
    failed_ = true;
    result("error: line longer than 1 MiB (" + std::to_string(kMaxLineBytes) + " bytes) refused");
    return;
  }
  std::string error;
  auto words = split_words(line, &error);
  if (!words) {
    failed_ = true;
    result("error: " + error);
    return;
  }
  // A blank line prints nothing and is no failure. This also guarantees dispatch its first word.
  if (words->empty()) return;
  try {
    dispatch(*words);
  } catch (const std::exception& e) {
    failed_ = true;
    result(std::string("error: ") + e.what());
  }
}

// Needs at least one word. Names match exactly, case included. The aliases exit and ? exist only
// here, so completion does not offer them.
void Console::dispatch(const Words& w) {
  const std::string& c = w[0];
  if (c == "open") return cmd_open(w);
  if (c == "close") return cmd_close(w);
  if (c == "read") return cmd_read(w);
  if (c == "write") return cmd_write(w);
  if (c == "ioctl") return cmd_ioctl(w);
  if (c == "send") return cmd_send(w);
  if (c == "expect") return cmd_expect(w);
  if (c == "peek") return cmd_peek(w);
  if (c == "poke") return cmd_poke(w);
  if (c == "stats") return cmd_stats(w);
  if (c == "vcd") return cmd_vcd(w);
  if (c == "insmod") return cmd_insmod(w);
  if (c == "rmmod") return cmd_rmmod(w);
  if (c == "sleep") return cmd_sleep(w);
  if (c == "quit" || c == "exit") return cmd_quit(w);
  if (c == "help" || c == "?") return cmd_help(w);
  if (c == "fopen") return cmd_fopen(w);
  if (c == "fread") return cmd_fread(w);
  if (c == "fwrite") return cmd_fwrite(w);
  if (c == "fclose") return cmd_fclose(w);
  if (c == "feof") return cmd_feof(w);
  if (c == "flen") return cmd_flen(w);
  if (c == "ftimeout") return cmd_ftimeout(w);
  if (c == "regaccess") return cmd_regaccess(w);
  if (c == "uart2init") return cmd_uart2init(w);
  if (c == "uart2cb") return cmd_uart2cb(w);
  if (c == "uart2write") return cmd_uart2write(w);
  fail("unknown command \"" + c + "\" (try help)");
}

// The first word tells the outcome: "fd 3" for a descriptor, "ret -2" for a refusal. A negative
// return from the machine, here and in the other system call commands, is a result to show and
// does not mark the run as failed.
void Console::cmd_open(const Words& w) {
  need_words(w, 1, 2);
  int32_t fd = machine_.sys_open(w.size() == 2 ? w[1] : machine_.device_path());
  result(fd >= 0 ? "fd " + std::to_string(fd) : sys_ret(fd));
}

void Console::cmd_close(const Words& w) {
  need_words(w, 2, 2);
  result(sys_ret(machine_.sys_close(descriptor(w[1]))));
}

// The return value of the read is the number of bytes to fetch back from user memory. At 0 or
// below nothing is fetched, and if the address cannot be read the count stands alone.
std::string Console::data_result(int32_t ret, uint32_t addr) {
  std::string text = sys_ret(ret);
  if (ret > 0) {
    std::vector<uint8_t> data(static_cast<size_t>(ret));
    if (machine_.user_read(addr, data)) text += " " + hex_form(data) + " " + quoted_form(data);
  }
  return text;
}

void Console::cmd_read(const Words& w) {
  need_words(w, 3, 4);
  int32_t fd = descriptor(w[1]);
  uint32_t n = number(w[2], "N");
  uint32_t addr = machine_.data_buffer();
  if (w.size() == 4) {
    auto raw = at_address(w[3]);
    if (!raw) fail("read: the buffer is given as @ADDR, got " + w[3]);
    addr = *raw;
  } else if (n > machine_.data_buffer_size()) {
    // Only the console's own buffer has a known size to check against. With @ADDR, N goes to the
    // device as given.
    fail("read: N above the console buffer of " + std::to_string(machine_.data_buffer_size()) +
         " bytes (give @ADDR for a raw buffer)");
  }
  result(data_result(machine_.sys_read(fd, addr, n), addr));
}

void Console::cmd_write(const Words& w) {
  need_words(w, 3, 4);
  int32_t fd = descriptor(w[1]);
  std::vector<uint8_t> data = data_word(w[2]);
  uint32_t addr = machine_.data_buffer();
  if (w.size() == 4) {
    auto raw = at_address(w[3]);
    if (!raw) fail("write: the buffer is given as @ADDR, got " + w[3]);
    addr = *raw;
    // A raw buffer gets the data where it can hold it; an unmapped one is
    // passed on as it is, to show what the device makes of it.
    machine_.user_write(addr, data);
  } else {
    if (data.size() > machine_.data_buffer_size()) fail("write: DATA larger than the console buffer");
    // With the console's own buffer a failed copy ends the command, since the device would
    // otherwise send whatever the buffer held before.
    if (!machine_.user_write(addr, data)) fail("write: console buffer not writable");
  }
  result(sys_ret(machine_.sys_write(fd, addr, static_cast<uint32_t>(data.size()))));
}

// The words after the command code choose the form: none (128 only, into the console's record),
// data or setup (a record is built in user memory and its address passed), or a plain number or
// @ADDR passed on as it is.
void Console::cmd_ioctl(const Words& w) {
  // With fewer than three words this check cannot pass, so it throws the usage text. The upper
  // limit differs by form and is checked in the branches.
  if (w.size() < 3) need_words(w, 3, 3);
  int32_t fd = descriptor(w[1]);
  uint32_t cmd = number(w[2], "CMD");
  uint32_t arg = 0;
  std::optional<uint32_t> record_at;  // where a record to print comes back

  if (w.size() == 3) {
    if (cmd != kCmdGetParameter) fail("usage: ioctl FD CMD ARG (only 128 may leave ARG out)");
    arg = machine_.record_buffer();
    record_at = arg;
  } else if (w[3] == "data") {
    if (cmd != kCmdWriteMulti) fail("ioctl: \"data DATA\" goes with command 16");
    need_words(w, 5, 5);
    std::vector<uint8_t> data = data_word(w[4]);
    if (data.size() > machine_.data_buffer_size()) fail("ioctl: DATA larger than the console buffer");
    uint32_t data_addr = machine_.data_buffer();
    std::vector<uint8_t> rec;
    // The record is put together by hand from two words, so a change in the size of the driver's
    // structure has to stop the build here.
    static_assert(sizeof(RS_232_MULTI_DATA_INFO_USER_T) == 8);
    // Byte count first, then the address of the data: for "hello" the record starts 05 00 00 00,
    // followed by the address of the console buffer.
    put_le32(rec, static_cast<uint32_t>(data.size()));
    put_le32(rec, data_addr);
    if (!machine_.user_write(data_addr, data) || !machine_.user_write(machine_.record_buffer(), rec)) {
      fail("ioctl: console buffers not writable");
    }
    arg = machine_.record_buffer();
  } else if (w[3] == "setup") {
    if (cmd != kCmdSetParameter) fail("ioctl: \"setup SPEED LEN PARITY STOP\" goes with command 64");
    need_words(w, 8, 8);
    std::vector<uint8_t> rec;
    static_assert(sizeof(RS_232_SETUP_INFO_T) == 16);
    // These are the driver's codes, not the values they mean: 115200 bit/s is entered as 16. They
    // are not checked for range, so the device gets to judge a bad code.
    put_le32(rec, number(w[4], "SPEED"));
    put_le32(rec, number(w[5], "LEN"));
    put_le32(rec, number(w[6], "PARITY"));
    put_le32(rec, number(w[7], "STOP"));
    if (!machine_.user_write(machine_.record_buffer(), rec)) fail("ioctl: console buffers not writable");
    arg = machine_.record_buffer();
  } else {
    need_words(w, 4, 4);
    if (auto raw = at_address(w[3])) {
      arg = *raw;
    } else {
      std::string error;
      auto v = parse_arg32(w[3], &error);
      if (!v) fail("ARG: " + error);
      arg = *v;
    }
    // With an address of the user's own, the record is read back from there instead of from the
    // console's record buffer.
    if (cmd == kCmdGetParameter) record_at = arg;
  }

  int32_t ret = machine_.sys_ioctl(fd, cmd, arg);
  std::string text = sys_ret(ret);
  // Printed only on success. The setup form uses the same record buffer, so after a failed call it
  // could still hold the codes of an earlier command.
  if (ret == 0 && record_at) {
    std::array<uint8_t, 16> rec{};
    if (machine_.user_read(*record_at, rec)) text += " " + describe_setup(rec.data());
  }
  result(text);
}

// Takes "1" as well as "uart1"; rfind from position 0 is a prefix test. The range is checked
// before the machine is asked about the wire, so it sees only ports 0 to 2.
int Console::console_port(const std::string& word) const {
  std::string digits = word.rfind("uart", 0) == 0 ? word.substr(4) : word;
  std::string error;
  auto port = parse_u32(digits, &error);
  if (!port || *port > 2) fail("PORT must be 0, 1 or 2 (or uart0..uart2), got " + word);
  if (!machine_.has_console_wire(static_cast<int>(*port))) {
    fail("uart" + std::to_string(*port) + " is not on a console wire (start with --uart" + std::to_string(*port) +
         " console)");
  }
  return static_cast<int>(*port);
}

void Console::cmd_send(const Words& w) {
  need_words(w, 3, 3);
  int port = console_port(w[1]);
  std::vector<uint8_t> data = data_word(w[2]);
  // Taken in short slices so that a shutdown request ends the wait early.
  auto until = std::chrono::steady_clock::now() + kSendDeadline;
  // Declared before the progress display, which holds a reference to it through the callback, so
  // it outlives the display on every way out, exceptions included. Atomic, so that the count may
  // be read while this loop stores it.
  std::atomic<size_t> taken_so_far{0};
  ConsoleProgress progress(out_, interactive_ && data.size() > kProgressBytes, "send", data.size(),
                           [&taken_so_far] { return taken_so_far.load(); });
  size_t taken = 0;
  while (taken < data.size() && !stop_.requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Rounded up, so that a remainder below a millisecond becomes 1 ms rather than a wait of zero.
    // With 250 ms left the slice is 100 ms, which bounds how long a stop request can go unnoticed.
    auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(100));
    // The wire may take only part of the data; the next slice goes on after the bytes it has
    // taken.
    taken += machine_.console_send(port, std::span<const uint8_t>(data).subspan(taken), slice);
    taken_so_far.store(taken);
  }
  // Ended before the result or an error is printed, since both go to the same stream.
  progress.finish();
  // Tested before the deadline message, so that a shutdown is not reported as a slow wire. If
  // every byte was taken, a stop request makes no difference.
  if (taken != data.size() && stop_.requested()) {
    fail("send uart" + std::to_string(port) + ": cut short by a shutdown signal: the wire took " +
         std::to_string(taken) + " of " + std::to_string(data.size()) + " bytes");
  }
  if (taken != data.size()) {
    fail("send uart" + std::to_string(port) + ": the wire took " + std::to_string(taken) + " of " +
         std::to_string(data.size()) + " bytes within " + std::to_string(kSendDeadline.count()) + " ms");
  }
  result("ret " + std::to_string(taken));
}

// Takes as many bytes as DATA has and compares them; it does not search the stream. If the port
// sent "xOK", expecting "OK" gets "xO" and fails.
void Console::cmd_expect(const Words& w) {
  need_words(w, 3, 4);
  int port = console_port(w[1]);
  std::vector<uint8_t> want = data_word(w[2]);
  auto deadline_ms = w.size() == 4 ? std::chrono::milliseconds(number(w[3], "MS")) : kDefaultExpectDeadline;

  // Taken in short slices so that a shutdown request ends the wait early.
  auto until = std::chrono::steady_clock::now() + deadline_ms;
  std::vector<uint8_t> got;
  while (got.size() < want.size() && !stop_.requested()) {
    auto now = std::chrono::steady_clock::now();
    // With MS given as 0 this ends the loop before anything is received, so only an empty DATA can
    // succeed.
    if (now >= until) break;
    auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(100));
    // Asks just for the bytes still missing, so that what follows DATA is left for the next
    // expect.
    auto part = machine_.console_receive(port, want.size() - got.size(), slice);
    got.insert(got.end(), part.begin(), part.end());
  }
  if (got.size() < want.size() && stop_.requested()) {
    fail("expect uart" + std::to_string(port) + ": cut short by a shutdown signal after " + std::to_string(got.size()) +
         " of " + std::to_string(want.size()) + " bytes: " + hex_form(got) + " " + quoted_form(got) + ", wanted " +
         quoted_form(want));
  }
  // Covers both ways to fail: too few bytes when the time ran out, or enough bytes with other
  // contents. The message shows what did arrive.
  if (got != want) {
    std::string what = got.size() < want.size() ? "got only " + std::to_string(got.size()) + " of " +
                                                      std::to_string(want.size()) + " bytes"
                                                : std::string("got different bytes");
    fail("expect uart" + std::to_string(port) + ": " + what + " within " + std::to_string(deadline_ms.count()) +
         " ms: " + hex_form(got) + " " + quoted_form(got) + ", wanted " + quoted_form(want));
  }
  result("ret " + std::to_string(got.size()) + " " + hex_form(got) + " " + quoted_form(got));
}

void Console::cmd_peek(const Words& w) {
  need_words(w, 2, 2);
  uint32_t addr = number(w[1], "ADDR");
  char text[32];
  std::snprintf(text, sizeof text, "val 0x%08" PRIx32, machine_.peek32(addr));
  result(text);
}

void Console::cmd_poke(const Words& w) {
  need_words(w, 3, 3);
  uint32_t addr = number(w[1], "ADDR");
  std::string error;
  auto value = parse_arg32(w[2], &error);
  if (!value) fail("VALUE: " + error);
  machine_.poke32(addr, *value);
  result("ok");
}

namespace {

// One counter of `stats`: its name (the word scripts read), value and what
// it counts (the table at the prompt shows that too).
struct Counter {
  // The name and meaning point to string literals and are not owned. The value is text, so that it
  // can also be a word such as "none".
  const char* name;
  std::string value;
  const char* meaning;
};

// Which counters appear depends on the state: the three fault counters come together once one of
// them is not 0, the ring counters only while the rings exist, and the wire counters only for a
// wire that buffers. Scripts therefore have to find a counter by name, not by position.
std::vector<Counter> port_counters(const PortStats& s) {
  auto n = [](uint64_t v) { return std::to_string(v); };
  std::vector<Counter> c = {
      {"baud", n(s.baud), "bit/s the port runs at"},
      {"tx", n(s.tx), "characters sent on the wire"},
      {"rx", n(s.rx), "characters received into the receive FIFO"},
      {"oe", n(s.oe), "characters lost at a full receive FIFO (hardware overrun)"},
      {"tx_fifo_oe", n(s.tx_fifo_oe), "writes lost at a full transmit FIFO"},
      {"rx_fifo", n(s.rx_fifo), "characters in the receive FIFO now"},
      {"tx_fifo", n(s.tx_fifo), "free places in the transmit FIFO now"},
  };
  if (s.fe + s.pe + s.brk > 0) {
    // Only a replayed capture brings faulty frames; the chip stores their
    // data bits and tells the driver nothing.
    c.insert(c.end(), {
        {"fe", n(s.fe), "frames received with a low stop bit (framing error)"},
        {"pe", n(s.pe), "frames received with a wrong parity bit"},
        {"brk", n(s.brk), "breaks received (line low for a frame or longer; a 0 character)"},
    });
  }
  if (s.rings) {
    c.insert(c.end(), {
        {"rx_ring", n(s.rx_ring), "bytes in the driver's receive ring"},
        {"tx_ring", n(s.tx_ring), "bytes in the driver's transmit ring"},
        {"buf_overrun", n(s.buf_overrun), "bytes lost at a full receive ring"},
        {"tx_refused", n(s.tx_refused), "bytes a non-blocking write could not queue (not lost)"},
        {"rx_irq", n(s.rx_irq), "bytes the receive handler moved into the ring"},
        {"tx_irq", n(s.tx_irq), "bytes the transmit side moved out of the ring"},
        {"rx_total", n(s.rx_total), "bytes read by clients"},
        {"tx_total", n(s.tx_total), "bytes written by clients"},
        {"rx_overflow", s.rx_overflow ? "1" : "0", "the receive handler has had to drop a byte"},
    });
  } else {
    // Takes the place of all the ring counters, so that a module that is not loaded is not
    // mistaken for empty rings.
    c.push_back({"rings", "none", "the driver's rings are not there (module not loaded)"});
  }
  if (s.wire_buffered) {
    c.insert(c.end(), {
        {"delivered", n(s.wire_delivered), "bytes handed to the wire's client or file"},
        {"drop_no_client", n(s.wire_drop_no_client), "bytes dropped while no client was connected"},
        {"drop_slow_client", n(s.wire_drop_slow_client), "bytes dropped while the client did not read"},
        {"drop_file", n(s.wire_drop_file), "bytes a file wire could not write"},
        {"missed_on_attach", n(s.wire_missed), "no-client drops the last client missed"},
        {"queued", n(s.wire_queued), "bytes held for the client, not yet delivered"},
    });
  }
  return c;
}

// Gives "baud:9600 tx:12 rx:0", one space between counters and none inside, so that a script can
// split at spaces and then at the colon.
std::string counters_line(const std::vector<Counter>& counters) {
  std::string text;
  for (const auto& c : counters) {
    if (!text.empty()) text += ' ';
    text += std::string(c.name) + ":" + c.value;
  }
  return text;
}

// The first pass finds the widest name and value, the second pads to them: names to the left,
// values to the right. With widths 10 and 4, "tx" is followed by 10 spaces and "12" gets 2 more in
// front. Each row starts with a line break, so the caller's port title stands on its own line
// above.
std::string counters_table(const std::vector<Counter>& counters) {
  size_t name_w = 0, value_w = 0;
  for (const auto& c : counters) {
    name_w = std::max(name_w, std::strlen(c.name));
    value_w = std::max(value_w, c.value.size());
  }
  std::string text;
  for (const auto& c : counters) {
    std::string name = c.name;
    text += "\n  " + name + std::string(name_w - name.size() + 2, ' ') +
            std::string(value_w - c.value.size(), ' ') + c.value + "  " + c.meaning;
  }
  return text;
}

}  // namespace

// Reads the port itself instead of using console_port, because counters are available for a port
// on any wire, not just a console wire.
void Console::cmd_stats(const Words& w) {
  need_words(w, 1, 2);
  int first = 0, last = 2;
  if (w.size() == 2) {
    std::string digits = w[1].rfind("uart", 0) == 0 ? w[1].substr(4) : w[1];
    std::string error;
    auto port = parse_u32(digits, &error);
    if (!port || *port > 2) fail("PORT must be 0, 1 or 2 (or uart0..uart2), got " + w[1]);
    first = last = static_cast<int>(*port);
  }
  std::string text;
  for (int port = first; port <= last; ++port) {
    const std::vector<Counter> counters = port_counters(machine_.stats(port));
    if (interactive_) {
      if (!text.empty()) text += '\n';
      text += "uart" + std::to_string(port) + counters_table(counters);
    } else {
      if (!text.empty()) text += " | ";
      text += "uart" + std::to_string(port) + " " + counters_line(counters);
    }
  }
  // Only the form without PORT adds these, as a further line at the prompt or a further " | " part
  // for scripts.
  if (w.size() == 1) text += (interactive_ ? "\n" : " | ") + secondary_stats_text();
  result(text);
}

void Console::cmd_vcd(const Words& w) {
  need_words(w, 2, 2);
  if (w[1] != "flush") fail("vcd takes flush, got " + w[1]);
  std::string error;
  if (!machine_.vcd_flush(&error)) fail(error);
  result("ok");
}

void Console::cmd_insmod(const Words& w) {
  need_words(w, 1, 1);
  result(sys_ret(machine_.insmod()));
}

void Console::cmd_rmmod(const Words& w) {
  need_words(w, 1, 1);
  result(sys_ret(machine_.rmmod()));
}

void Console::cmd_sleep(const Words& w) {
  need_words(w, 2, 2);
  uint32_t ms = number(w[1], "MS");
  // Waits on the stop flag rather than simply sleeping, so that a shutdown request ends it early.
  // The result is "ok" either way.
  stop_.wait_for(std::chrono::milliseconds(ms));
  result("ok");
}

void Console::cmd_quit(const Words& w) {
  need_words(w, 1, 1);
  // Only a mark is set here; the board is not shut down inside the command, so the "ok" can still
  // be printed.
  quit_ = true;
  result("ok");
}

void Console::cmd_help(const Words& w) {
  need_words(w, 1, 2);
  if (w.size() == 1) {
    // The table spans many lines, so it is for the prompt only; scripts get the commands on a
    // single line.
    if (interactive_) return result(command_table());
    result("commands: " + command_summary() + "; DATA: \"text\" (\\n \\r \\t \\\\ \\\" \\xNN) or hex:0a0b");
    return;
  }
  for (const auto& u : kUsage) {
    if (w[1] == u.name) return result(u.text);
  }
  fail("no command \"" + w[1] + "\" (try help)");
}

}  // namespace drvuart::boardtool
