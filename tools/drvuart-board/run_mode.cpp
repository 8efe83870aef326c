// Runs a program against the device node; see run_mode.h.
#include "run_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "console.h"
#include "leftovers.h"

#if DRVUART_HAVE_UMOCKDEV
#include "run_shim_abi.h"
#include "umockdev_device.h"
#endif

extern char** environ;

namespace drvuart::boardtool {

#if !DRVUART_HAVE_UMOCKDEV

bool run_mode_available() { return false; }

int run_program(kernel::Kernel&, const std::string&, unsigned, const std::vector<std::string>&, const StopFlag&, int,
                OwnerRecord*) {
  std::cerr << "drvuart-board: run: this build has no umockdev (it was not found for the target)\n";
  return 2;
}

#else

namespace {

constexpr int kExitNoNode = 2;
constexpr int kExitNotFound = 127;
constexpr int kExitCannotRun = 126;
constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kRunLibrary = "libdrvuart-run.so";

// The run library (run_shim.c) next to the board's executable, or empty.
std::string run_library() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::filesystem::path lib = exe.parent_path() / kRunLibrary;
  return ::access(lib.c_str(), R_OK) == 0 ? lib.string() : std::string();
}

// The program's environment: the board's, with the testbed directory and
// the node's path, and the run library and umockdev's preload library put
// in front of any the user preloads.
std::vector<std::string> program_environment(const std::string& root, const std::string& node,
                                             const std::string& key) {
  std::vector<std::string> env;
  std::string preload = kPreload;
  if (const std::string lib = run_library(); !lib.empty()) {
    preload = lib + ":" + preload;
  } else {
    std::cerr << "drvuart-board: run: " << kRunLibrary << " not found next to the board: a read or write of more "
              << "than 1024 bytes, or from a bad buffer, may abort the program or the board\n";
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("UMOCKDEV_DIR=", 0) == 0 || entry.rfind(DRVUART_RUN_NODE_ENV "=", 0) == 0 ||
        entry.rfind(DRVUART_RUN_KEY_ENV "=", 0) == 0) {
      continue;
    }
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      std::string_view rest = entry.substr(std::strlen("LD_PRELOAD="));
      if (!rest.empty()) preload += ":" + std::string(rest);
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("UMOCKDEV_DIR=" + root);
  env.push_back(std::string(DRVUART_RUN_NODE_ENV "=") + node);
  env.push_back(std::string(DRVUART_RUN_KEY_ENV "=") + key);
  env.push_back("LD_PRELOAD=" + preload);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Starts the program; returns its pid, or -errno when it could not be
// executed (the child reports the exec failure through a close-on-exec pipe).
pid_t start(std::vector<std::string> argv, std::vector<std::string> env) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -errno;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return -e;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec. The board blocks its
    // stop signals in every thread and ignores SIGPIPE; the program starts
    // with neither, and with none of the board's descriptors.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execvpe(args[0], args.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
    ::_exit(kExitNotFound);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -child_errno;
  }
  return pid;
}

int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits for the program to end while passing stop requests on to it. The
// first one also ends the waits of its simulated processes in the device:
// the program blocks signals while a call is in the board, so SIGTERM takes
// effect only once the call has returned.
int wait_program(pid_t pid, const StopFlag& stop, int wake_fd, UmockdevDevice& device) {
  int status = 0;
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) {
    // Without the pipe no stop request can be passed on; the program still ends.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return shell_status(status);
  }
  std::thread waiter([&] {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(ended[1], &byte, 1);
  });
  int stops = 0;
  for (;;) {
    pollfd fds[2] = {{ended[0], POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int nfds = wake_fd >= 0 ? 2 : 1;
    if (::poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (nfds == 2 && fds[1].revents != 0) {
      char bytes[16];
      ssize_t n = ::read(wake_fd, bytes, sizeof bytes);
      if (n <= 0) {
        wake_fd = -1;  // nobody can ask for a stop any more
        continue;
      }
      if (stop.requested()) {
        for (ssize_t i = 0; i < n; ++i) {
          if (stops == 0) device.interrupt();
          ::kill(pid, stops++ == 0 ? SIGTERM : SIGKILL);
        }
      }
    }
  }
  waiter.join();
  ::close(ended[0]);
  ::close(ended[1]);
  return shell_status(status);
}

}  // namespace

bool run_mode_available() { return true; }

int run_program(kernel::Kernel& kernel, const std::string& path, unsigned major, const std::vector<std::string>& argv,
                const StopFlag& stop, int wake_fd, OwnerRecord* record) {
  if (argv.empty()) {
    std::cerr << "drvuart-board: run: no PROGRAM given\n";
    return kExitNotFound;
  }
  std::unique_ptr<UmockdevDevice> device;
  try {
    device = std::make_unique<UmockdevDevice>(kernel, path, major);
  } catch (const std::exception& e) {
    std::cerr << "drvuart-board: run: cannot provide " << path << ": " << e.what() << "\n";
    return kExitNoNode;
  }
  if (record != nullptr) record->add_testbed(device->root_dir());
  pid_t pid = start(argv, program_environment(device->root_dir(), path, device->run_key()));
  if (pid < 0) {
    std::cerr << "drvuart-board: run: cannot start " << argv[0] << ": " << std::strerror(-pid) << "\n";
    return pid == -ENOENT ? kExitNotFound : kExitCannotRun;
  }
  int status = wait_program(pid, stop, wake_fd, *device);
  device.reset();  // the files its connections held are released here
  return status;
}

#endif

}  // namespace drvuart::boardtool
