// The board program and the uart-hostfs tool as subprocesses, uart2 between
// them on a PTY: the board's console driven line by line, the tool serving a
// directory, its request log showing what it has served.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_wait.h"

namespace hostfs_pty {

namespace fs = std::filesystem;
using drvuart::testing::ChildProcess;
using namespace std::chrono_literals;


constexpr int kSlow = DRVUART_SLOW_BUILD ? 10 : 1;
inline std::chrono::milliseconds scaled(int ms) { return std::chrono::milliseconds(ms * kSlow); }
// Bounds for things that must happen; only a hang reaches them.
const std::chrono::milliseconds kLineDeadline = scaled(20000);
const std::chrono::milliseconds kExitDeadline = scaled(30000);

inline bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

inline std::vector<std::string> launcher_argv(const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  std::stringstream launcher(DRVUART_LAUNCHER);  // the emulator of a cross build
  for (std::string word; std::getline(launcher, word, ' ');) {
    if (!word.empty()) argv.push_back(word);
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

inline std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

inline size_t line_count(const fs::path& p) {
  std::string t = file_text(p);
  return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hostfs-pty.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The board, its console on standard input and output; uart2 on a PTY at
// link(), or on the wire `uart2` names (e.g. "hostfs:DIR,rw").
class Board {
 public:
  Board(const TempDir& dir, const std::string& clock, const std::string& uart2 = "")
      : link_(dir.path() / "uart2"),
        stderr_(dir.path() / "board.stderr"),
        child_(launcher_argv(DRVUART_BOARD_PROGRAM, {"--quiet", "--clock", clock, "--uart2",
                                                     uart2.empty() ? "pty:" + link_.string() : uart2, "-"}),
               stderr_.string()) {
    ::signal(SIGPIPE, SIG_IGN);
    while (auto line = child_.read_line(kLineDeadline)) {
      if (starts_with(*line, "drvuart:") || starts_with(*line, "error:")) {
        loaded_ = starts_with(*line, "drvuart: module loaded");
        break;
      }
    }
  }
  bool loaded() const { return loaded_; }
  const fs::path& link() const { return link_; }

  std::string cmd(const std::string& line, std::chrono::milliseconds deadline = kLineDeadline) {
    child_.write(line + "\n");
    return child_.read_line(deadline).value_or("<no result line for: " + line + ">");
  }
  void send(const std::string& line) { child_.write(line + "\n"); }
  std::string result(std::chrono::milliseconds deadline = kLineDeadline) {
    return child_.read_line(deadline).value_or("<no result line>");
  }
  // uart2 at another rate: through the device node, as a process would set it.
  void set_uart2_speed(unsigned code) {
    std::string fd = cmd("open");
    ASSERT_TRUE(starts_with(fd, "fd ")) << fd;
    fd = fd.substr(3);
    ASSERT_EQ(cmd("ioctl " + fd + " 1 2"), "ret 0");
    ASSERT_EQ(cmd("ioctl " + fd + " 64 setup " + std::to_string(code) + " 4 0 0"), "ret 0");
    ASSERT_EQ(cmd("close " + fd), "ret 0");
  }
  // Ends the script; the exit status (0: no command failed).
  int finish() {
    child_.close_stdin();
    rest_ = child_.read_all(kExitDeadline);
    return child_.wait(kExitDeadline).value_or(-1);
  }
  // What it printed after the last result read, and on standard error.
  std::string rest() const { return rest_ + file_text(stderr_); }

 private:
  fs::path link_;
  fs::path stderr_;
  ChildProcess child_;
  bool loaded_ = false;
  std::string rest_;
};

// uart-hostfs on the board's uart2 link.
class Host {
 public:
  Host(const TempDir& dir, const fs::path& root, const fs::path& link, bool writable,
       const std::vector<std::string>& options = {})
      : log_(dir.path() / "hostfs.log"), stderr_(dir.path() / "hostfs.stderr") {
    std::vector<std::string> args = {"-q", "-r", root.string(), "--log", log_.string()};
    if (writable) args.push_back("-w");
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(link.string());
    child_ = std::make_unique<ChildProcess>(launcher_argv(DRVUART_HOSTFS_PROGRAM, args), stderr_.string());
  }
  ~Host() { stop(); }
  void signal(int sig) { child_->signal(sig); }
  void kill() {
    child_->signal(SIGKILL);
    child_->wait(kExitDeadline);
  }
  // Ends it as a person would (SIGTERM): exit status 0.
  int stop() {
    if (!child_) return -1;
    child_->signal(SIGCONT);
    child_->signal(SIGTERM);
    int status = child_->wait(kExitDeadline).value_or(-1);
    child_.reset();
    return status;
  }
  // Requests served so far (lines of its log).
  size_t served() const { return line_count(log_); }
  bool wait_served(size_t n) {
    return drvuart::test::wait_until([&] { return served() >= n; }, kLineDeadline, 1ms);
  }
  std::string errors() const { return file_text(stderr_); }
  bool running() { return child_ && !child_->wait(std::chrono::milliseconds(0)); }
  // Its exit status once it has ended by itself.
  int exit_status() { return child_->wait(kExitDeadline).value_or(-1); }

 private:
  fs::path log_;
  fs::path stderr_;
  std::unique_ptr<ChildProcess> child_;
};

class HostFsPty : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "share";
    fs::create_directory(root_);
  }
  TempDir dir_;
  fs::path root_;
};

// A file read into a local file and a local file written to the host: both
// byte for byte the same as the source. The board is on `clock`, uart2 at
// `speed_code` (RS_232_SPEED_T; 0: the driver's default, 115200 bit/s).
inline void transfer_byte_exact(const TempDir& dir, const fs::path& root, const std::string& clock,
                                unsigned speed_code, uint32_t bps, uint32_t size) {
  const std::string data = random_bytes(size, size + 7);
  put_file(root / "src.bin", data);
  Board board(dir, clock);
  ASSERT_TRUE(board.loaded());
  if (speed_code != 0) board.set_uart2_speed(speed_code);
  Host host(dir, root, board.link(), true);
  // The wait is bounded by the wire time anyway; the allowance only covers a
  // slow start of the tool.
  ASSERT_EQ(board.cmd("ftimeout " + std::to_string(10000 * kSlow)), "ret 0");

  // Twice the wire time of the hex-encoded payload, plus the usual bound.
  const auto transfer_deadline = kLineDeadline + std::chrono::milliseconds(uint64_t{size} * 40000 / bps);
  const fs::path copy = dir.path() / "copy.bin";
  ASSERT_EQ(board.cmd("fopen src.bin"), "ret 0 handle 1");
  ASSERT_EQ(board.cmd("flen 1"), "ret 0 length " + std::to_string(size));
  if (size == 0) {
    EXPECT_EQ(board.cmd("fread 1 1 > " + copy.string()), "ret -5");
    put_file(copy, "");
  } else {
    // Asking for more than there is gives what there is.
    EXPECT_EQ(board.cmd("fread 1 " + std::to_string(size + 1) + " > " + copy.string(), transfer_deadline),
              "ret 0 count " + std::to_string(size));
  }
  EXPECT_EQ(board.cmd("feof 1"), "ret 0 eof 1");
  EXPECT_EQ(board.cmd("fclose 1"), "ret 0");
  EXPECT_TRUE(file_text(copy) == data) << "the copy differs from the source";

  ASSERT_EQ(board.cmd("fopen dst.bin"), "ret 0 handle 1");
  EXPECT_EQ(board.cmd("fwrite 1 < " + copy.string(), transfer_deadline), "ret 0 count " + std::to_string(size));
  EXPECT_EQ(board.cmd("fclose 1"), "ret 0");
  EXPECT_TRUE(file_text(root / "dst.bin") == data) << "the written file differs from the source";
  // The tool first: once the board has gone, the tool's device is gone too.
  EXPECT_EQ(host.stop(), 0) << host.errors();
  EXPECT_EQ(board.finish(), 0) << board.rest();
}

}  // namespace hostfs_pty
