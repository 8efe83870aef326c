#include "line_source.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"
#include "log_writer.h"

#if DRVUART_HAVE_LIBEDIT
#include <histedit.h>
#endif

namespace drvuart::boardtool {

namespace {

// Waits until `fd` has input or `wake_fd` fired: 1 input, 0 woken, -1 error;
// 2 when `other_fd` (if >= 0) became readable first.
int wait_input(int fd, int wake_fd, int other_fd = -1) {
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {other_fd, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);  // a negative fd is skipped
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (other_fd >= 0 && (fds[2].revents & POLLIN)) return 2;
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
  EditSource(const char* program, const char* prompt, int wake_fd, PromptLines* log)
      : prompt_(prompt), wake_fd_(wake_fd), log_(log) {
    history_ = history_init();
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, 1000);
    el_ = el_init(program, stdin, stdout, stderr);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_PROMPT, &EditSource::prompt_of);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_GETCFN, &EditSource::read_char);
    // The wide form keeps our own (static) strings: the narrow one copies
    // the name and the help and never frees the copies.
    el_wset(el_, EL_ADDFN, L"drvuart-complete", L"complete a command or keyword", &EditSource::complete);
    el_set(el_, EL_BIND, "^I", "drvuart-complete", nullptr);
    el_source(el_, nullptr);  // the user's ~/.editrc, if any
    history(history_, &ev, H_SETUNIQUE, 1);
    history_path_ = history_file();
    if (!history_path_.empty()) history(history_, &ev, H_LOAD, history_path_.c_str());  // none yet is fine
  }

  ~EditSource() override {
    el_end(el_);  // puts the terminal back as it was
    if (!history_path_.empty()) {
      HistEvent ev;
      history(history_, &ev, H_SAVE, history_path_.c_str());
    }
    history_end(history_);
  }

  std::optional<std::string> next() override {
    int count = 0;
    if (log_) log_->prompt_up();
    const char* line = el_gets(el_, &count);
    if (log_) print_log(log_->prompt_down());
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

  // Where the history is kept across runs: DRVUART_HISTORY when set (empty:
  // nowhere), else ~/.drvuart_history.
  static std::string history_file() {
    if (const char* path = std::getenv("DRVUART_HISTORY")) return path;
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.drvuart_history" : std::string();
  }

  // Tab: completes the word before the cursor as far as the candidates
  // agree (and a space after a single one), or lists them when they part.
  static unsigned char complete(EditLine* el, int) {
    const LineInfo* li = el_line(el);
    std::string before(li->buffer, static_cast<size_t>(li->cursor - li->buffer));
    std::vector<std::string> words;
    std::string prefix;
    for (char c : before) {
      if (c == ' ' || c == '\t') {
        if (!prefix.empty()) words.push_back(std::move(prefix));
        prefix.clear();
      } else {
        prefix += c;
      }
    }
    std::vector<std::string> options = Console::completions(words, prefix);
    if (options.empty()) return CC_REFRESH_BEEP;
    std::string common = options[0];
    for (const auto& o : options) {
      size_t n = 0;
      while (n < common.size() && n < o.size() && common[n] == o[n]) ++n;
      common.resize(n);
    }
    std::string insert = common.substr(prefix.size());
    if (options.size() == 1) insert += ' ';
    if (!insert.empty()) {
      el_insertstr(el, insert.c_str());
      return CC_REFRESH;
    }
    std::string list = "\n";
    for (const auto& o : options) list += o + "  ";
    list += "\n";
    std::fputs(list.c_str(), stdout);
    return CC_REDISPLAY;
  }

  static void print_log(const std::string& lines) {
    if (lines.empty()) return;
    std::fflush(stdout);
    std::fputs(lines.c_str(), stderr);
    std::fflush(stderr);
  }

  // Reads one character for the editor, giving up when woken. Log lines that
  // come meanwhile replace the prompt's line on the screen; the editor then
  // draws the prompt and the text typed so far again below them.
  static int read_char(EditLine* el, wchar_t* out) {
    void* self = nullptr;
    el_get(el, EL_CLIENTDATA, &self);
    auto* source = static_cast<EditSource*>(self);
    for (;;) {
      int ready = wait_input(STDIN_FILENO, source->wake_fd_, source->log_ ? source->log_->fd() : -1);
      if (ready == 2) {
        std::string lines = source->log_->take();
        if (lines.empty()) continue;
        std::fputs("\r\033[K", stdout);  // back to the prompt's column 0, the line cleared
        print_log(lines);
        el_set(el, EL_REFRESH);
        std::fflush(stdout);
        continue;
      }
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
  PromptLines* log_;
  std::string history_path_;
  History* history_ = nullptr;
  EditLine* el_ = nullptr;
};
#endif

}  // namespace

std::unique_ptr<LineSource> make_fd_source(int fd, int wake_fd) { return std::make_unique<FdSource>(fd, wake_fd); }

std::unique_ptr<LineSource> make_terminal_source(const char* program, const char* prompt, int wake_fd,
                                                 PromptLines* log) {
#if DRVUART_HAVE_LIBEDIT
  return std::make_unique<EditSource>(program, prompt, wake_fd, log);
#else
  (void)program;
  (void)log;
  return std::make_unique<FdSource>(STDIN_FILENO, wake_fd, prompt);
#endif
}

}  // namespace drvuart::boardtool
