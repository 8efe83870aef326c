#include "line_source.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"

#if DRVUART_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace drvuart::boardtool {

namespace {

// Waits until `fd` has input or `wake_fd` fired: 1 input, 0 woken, -1 error.
int wait_input(int fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
  }
}

class FdSource final : public LineSource {
 public:
  FdSource(int fd, int wake_fd, std::string prompt = {}) : fd_(fd), wake_fd_(wake_fd), prompt_(std::move(prompt)) {}

  std::optional<std::string> next() override {
    if (!prompt_.empty()) {
      std::fputs(prompt_.c_str(), stdout);
      std::fflush(stdout);
    }
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = overlong_ ? std::move(overlong_line_) : buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        overlong_ = false;
        overlong_line_.clear();
        return line;
      }
      if (!overlong_ && buffer_.size() > kMaxLineBytes) {
        // Too long to be a command: keep just enough to tell the console,
        // and let the rest of the line pass unstored.
        overlong_ = true;
        overlong_line_ = buffer_.substr(0, kMaxLineBytes + 1);
      }
      if (overlong_) buffer_.clear();
      scanned_ = buffer_.size();
      if (eof_) {
        if (buffer_.empty() && !overlong_) return std::nullopt;
        std::string line;
        line.swap(overlong_ ? overlong_line_ : buffer_);
        scanned_ = 0;
        overlong_ = false;
        return line;  // a last line without its newline
      }
      if (wait_input(fd_, wake_fd_) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  int wake_fd_;
  std::string prompt_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool overlong_ = false;      // the line in progress is past kMaxLineBytes
  std::string overlong_line_;  // its first kMaxLineBytes + 1 bytes
};

#if DRVUART_HAVE_LIBEDIT
class EditSource final : public LineSource {
 public:
  EditSource(const char* program, const char* prompt, int wake_fd) : prompt_(prompt), wake_fd_(wake_fd) {
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    el_ = el_init(program, stdin, stdout, stderr);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &EditSource::prompt_of);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_GETCFN, &EditSource::read_char);
    el_source(el_, nullptr);  // the user's ~/.editrc, if any
  }

  ~EditSource() override {
    el_end(el_);  // puts the terminal back as it was
    history_end(history_);
  }

  std::optional<std::string> next() override {
    int count = 0;
    const char* line = el_gets(el_, &count);
    if (line == nullptr || count <= 0) {
      std::fputc('\n', stdout);
      std::fflush(stdout);
      return std::nullopt;
    }
    std::string text(line, std::min(static_cast<size_t>(count), kMaxLineBytes + 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.find_first_not_of(" \t") != std::string::npos) {
      HistEvent ev;
      history(history_, &ev, H_ENTER, text.c_str());
    }
    return text;
  }

 private:
  static const char* prompt_of(EditLine* el) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    return static_cast<EditSource*>(self)->prompt_;
  }

  // Reads one character for the editor, giving up when woken.
  static int read_char(EditLine* el, wchar_t* out) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    int wake_fd = static_cast<EditSource*>(self)->wake_fd_;
    for (;;) {
      int ready = wait_input(STDIN_FILENO, wake_fd);
      if (ready <= 0) return ready < 0 ? -1 : 0;
      unsigned char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return n < 0 ? -1 : 0;
      *out = static_cast<wchar_t>(c);
      return 1;
    }
  }

  const char* prompt_;
  int wake_fd_;
  History* history_ = nullptr;
  EditLine* el_ = nullptr;
};
#endif

}  // namespace

std::unique_ptr<LineSource> make_fd_source(int fd, int wake_fd) { return std::make_unique<FdSource>(fd, wake_fd); }

std::unique_ptr<LineSource> make_terminal_source(const char* program, const char* prompt, int wake_fd) {
#if DRVUART_HAVE_LIBEDIT
  return std::make_unique<EditSource>(program, prompt, wake_fd);
#else
  (void)program;
  return std::make_unique<FdSource>(STDIN_FILENO, wake_fd, prompt);
#endif
}

}  // namespace drvuart::boardtool
