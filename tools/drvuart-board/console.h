// The board console: one command per line, one result line per command.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "machine.h"

namespace drvuart::boardtool {

// The longest console line taken: a command with the largest data word the
// console buffer holds is far shorter. A longer line is refused whole, and
// line sources keep no more of it than this (plus one byte), so a runaway
// input costs bounded memory.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;

// A shutdown request (Ctrl-C, SIGTERM) that ends waits early.
class StopFlag {
 public:
  void request();
  bool requested() const;
  // Waits up to `timeout`; true when a stop was requested first.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool requested_ = false;
};

class Console {
 public:
  static constexpr std::chrono::milliseconds kDefaultExpectDeadline{2000};
  static constexpr std::chrono::milliseconds kSendDeadline{5000};

  Console(Machine& machine, std::ostream& out, const StopFlag& stop);

  // Runs one line. Blank and comment lines print nothing; every command
  // prints exactly one line: its result or "error: ...".
  void run_line(std::string_view line);

  bool failed() const { return failed_; }  // some command printed "error:"
  bool quit() const { return quit_; }      // `quit` was given

  // One-line usage of every command, for `help` and --help.
  static std::string command_summary();
  // `help` at the prompt: one command per line with what it does.
  static std::string command_table();
  // Tab completion: the command names (no word before the cursor's) or the
  // keywords the command in `before` takes at that position, that start
  // with `prefix`.
  static std::vector<std::string> completions(const std::vector<std::string>& before, std::string_view prefix);

  // At an interactive prompt: `help` and `stats` print tables and system
  // call results carry their errno's name ("ret -9 EBADF"). Scripts keep
  // the one-line results they parse.
  void set_interactive(bool on) { interactive_ = on; }

 private:
  struct Failure {
    std::string message;
  };
  using Words = std::vector<std::string>;

  void dispatch(const Words& w);
  void cmd_open(const Words& w);
  void cmd_close(const Words& w);
  void cmd_read(const Words& w);
  void cmd_write(const Words& w);
  void cmd_ioctl(const Words& w);
  void cmd_send(const Words& w);
  void cmd_expect(const Words& w);
  void cmd_peek(const Words& w);
  void cmd_poke(const Words& w);
  void cmd_stats(const Words& w);
  void cmd_vcd(const Words& w);
  void cmd_insmod(const Words& w);
  void cmd_rmmod(const Words& w);
  void cmd_sleep(const Words& w);
  void cmd_quit(const Words& w);
  void cmd_help(const Words& w);
  // Host files (console_hostfs.cpp)
  void cmd_fopen(const Words& w);
  void cmd_fread(const Words& w);
  void cmd_fwrite(const Words& w);
  void cmd_fclose(const Words& w);
  void cmd_feof(const Words& w);
  void cmd_flen(const Words& w);
  void cmd_ftimeout(const Words& w);
  // Secondary channel (console_uart2.cpp)
  void cmd_regaccess(const Words& w);
  void cmd_uart2init(const Words& w);
  void cmd_uart2cb(const Words& w);
  void cmd_uart2write(const Words& w);
  std::string secondary_stats_text();

  int console_port(const std::string& word) const;
  void result(const std::string& line);
  std::string data_result(int32_t ret, uint32_t addr);
  // "ret N" of a system call (and at the prompt its errno's name).
  std::string sys_ret(int32_t ret) const;

  Machine& machine_;
  std::ostream& out_;
  const StopFlag& stop_;
  bool failed_ = false;
  bool output_failed_ = false;  // the results could not be written (said once)
  bool quit_ = false;
  bool interactive_ = false;
};

}  // namespace drvuart::boardtool
