// What the robustness tests of the board program share: how to start it
// (under the emulator of a cross build), scratch directories, and a look at
// what its console thread is doing.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drvuart::testing {

// Slowed builds (sanitizers, emulation) get longer deadlines; deadlines only
// bound waits for things that must happen.
inline constexpr int kHarnessSlow = DRVUART_SLOW_BUILD ? 10 : 1;
inline std::chrono::milliseconds slow_scaled(int ms) { return std::chrono::milliseconds(ms * kHarnessSlow); }

inline std::vector<std::string> board_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  std::stringstream launcher(DRVUART_BOARD_LAUNCHER);
  for (std::string word; std::getline(launcher, word, ' ');) {
    if (!word.empty()) argv.push_back(word);
  }
  argv.push_back(DRVUART_BOARD_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drvuart-robust-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Where the main thread of `pid` sleeps in the kernel ("0" while it runs):
// the console waits for input in poll, a command waits elsewhere (a sleep, a
// condition variable).
inline std::string main_thread_wait(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/wchan";
  return whole_file(path);
}

// True once the console of `pid` is inside a command that waits: its main
// thread sleeps, and not in the wait for the next input line.
inline bool wait_command_in_progress(int pid, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    std::string where = main_thread_wait(pid);
    if (!where.empty() && where != "0" && where.find("poll") == std::string::npos &&
        where.find("pipe_read") == std::string::npos && where.find("select") == std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace drvuart::testing
