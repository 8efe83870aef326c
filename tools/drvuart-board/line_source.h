// Where console lines come from: a script file or pipe, or the terminal with
// line editing and history. Every source returns early (no more lines) when
// the wake descriptor becomes readable, which is how a shutdown request
// reaches a console that waits for input.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace drvuart::boardtool {

class PromptLines;

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its newline; nullopt at the end of input or when
  // woken.
  virtual std::optional<std::string> next() = 0;
};

// Reads lines from a descriptor (not closed here), no prompt.
std::unique_ptr<LineSource> make_fd_source(int fd, int wake_fd);

// Interactive: a prompt, line editing and history on the terminal. Falls
// back to a plain prompt and line reading where the board is built without
// the line-editing library. With `log`, kernel log lines that come while the
// prompt waits are printed above it (on standard error) and the prompt and
// what was typed so far are drawn again below them.
std::unique_ptr<LineSource> make_terminal_source(const char* program, const char* prompt, int wake_fd,
                                                 PromptLines* log = nullptr);

}  // namespace drvuart::boardtool
