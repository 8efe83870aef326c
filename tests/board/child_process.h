// A program run as a subprocess with its standard input and output on pipes
// (standard error to a file), every read and wait bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drvuart::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH) with the arguments; standard error goes to
  // `stderr_path`. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null");
  ~ChildProcess();  // a child still running is killed and reaped
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  bool write(std::string_view text);  // to its standard input
  void close_stdin();
  // What was written to its standard input that it has not read yet (0:
  // it has taken everything), or nullopt once that input is closed.
  std::optional<size_t> stdin_unread() const;

  // The next line of its standard output (without the newline), or nullopt
  // at the end of the output or when the deadline passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline);
  // Everything up to the end of its output (or what came before the deadline).
  std::string read_all(std::chrono::milliseconds deadline);

  void signal(int sig);
  // The exit status (or 128 + the signal that ended it), or nullopt when
  // it was still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace drvuart::testing
