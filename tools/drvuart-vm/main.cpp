// drvuart-vm: boots a QEMU guest (Debian's armmp kernel or the debug kernel
// built from Debian's source, an initramfs with busybox and the drvuart
// module) whose serial block is the board's model,
// running here and reached over the ivshmem bridge; gives a shell on the
// guest's console or runs one program there and exits with its status.
//
// Threads: the main thread relays the console and waits for QEMU; the board
// and the bridge server have their own; the signal watcher only sets a flag
// and wakes the main thread through a pipe.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "console_stream.h"
#include "cpio.h"
#include "hostio/signal_watcher.h"
#include "hostio/user_path.h"
#include "io/unique_fd.h"
#include "io/vcd_writer.h"
#include "ivshmem_server.h"
#include "leftovers.h"
#include "line_options.h"
#include "wires.h"

#ifndef DRVUART_VERSION
#define DRVUART_VERSION "0.0.0"
#endif
#ifndef DRVUART_VM_DIR
#define DRVUART_VM_DIR "build-vm"
#endif
#ifndef DRVUART_VM_DEBUG_DIR
#define DRVUART_VM_DEBUG_DIR "build-vm-debug"
#endif

namespace drvuart::vm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sim::io::UniqueFd;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kTool = "drvuart-vm";
// After the program's end the guest prints its kernel log and powers off.
constexpr auto kShutdownGrace = std::chrono::seconds(30);
// Ctrl-] on a terminal ends drvuart-vm at once (telnet's escape), killing the
// guest; `exit` in the guest's shell powers it off cleanly.
constexpr uint8_t kEscapeByte = 0x1d;

struct Options {
  std::array<std::string, 3> wires{"", "", ""};
  std::string clock = "paced";
  std::string irq_style = "level";
  std::string vcd;
  std::string log;
  std::string kernel = "stock";  // stock: Debian's armmp; debug: lockdep, KASAN, ...
  std::string vm_dir;            // empty: the kernel's own folder
  int smp = 2;
  std::string priority = "realtime";  // realtime: QEMU and the bridge's service thread, where allowed
  double timeout = -1;  // < 0: the mode's default
  std::vector<std::string> run;
};

void fail(const std::string& what) { std::cerr << kTool << ": " << what << "\n"; }

// A directory of our own for the files QEMU gets (the combined initramfs,
// QEMU's error output), removed with everything in it.
class TempDir {
 public:
  static std::optional<TempDir> make(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/drvuart-vm-run-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      *error = "cannot make a directory " + templ + ": " + std::strerror(errno);
      return std::nullopt;
    }
    return TempDir(templ);
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Standard input in raw mode while the shell runs on a terminal, so that
// keys (Ctrl-C among them) go to the guest, which echoes and edits itself.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_oflag |= OPOST | ONLCR;
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// SCHED_RR priority of all of QEMU's threads with --priority realtime: the
// lowest, so the board's clock and interrupt context and the bridge's
// service thread (IvshmemServer::kServiceRtPriority) preempt them, and
// normal work on the host does not. The guest's transmitter is fed by its
// interrupt handler and a thread, which must run within one character time
// (87 us at 115200) of the FIFO's last character; behind other work for a
// time slice the line idles, and with two vCPUs the guest's cross-CPU
// wake-ups make it wait for two such threads. A vCPU whose guest idles
// halts and costs nothing; one that spins is bounded by the kernel's
// real-time throttling, which leaves the rest of the host its share.
constexpr int kQemuRtPriority = 1;

// QEMU as a child: its console on two pipes, its stderr in a file. Killed
// and reaped by the destructor on every way out; PR_SET_PDEATHSIG takes it
// down with us should we be killed outright. `realtime`: QEMU and every
// thread it makes run under SCHED_RR at kQemuRtPriority where the process
// may (otherwise at the caller's priority).
class Qemu {
 public:
  static std::unique_ptr<Qemu> start(const std::vector<std::string>& argv, const std::string& err_path,
                                     bool realtime, std::string* error) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return nullptr;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      *error = std::string("fork: ") + std::strerror(errno);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      return nullptr;
    }
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t all;
      sigfillset(&all);
      ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      if (realtime) {
        sched_param param{};
        param.sched_priority = kQemuRtPriority;
        ::sched_setscheduler(0, SCHED_RR, &param);  // refused without the right: QEMU runs as before
      }
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err >= 0) ::dup2(err, 2);
      ::execvp(args[0], args.data());
      const char msg[] = "exec of qemu-system-arm failed\n";
      [[maybe_unused]] ssize_t n = ::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto q = std::unique_ptr<Qemu>(new Qemu());
    q->pid_ = pid;
    q->in_.reset(in[1]);
    q->out_.reset(out[0]);
    ::fcntl(q->out_.get(), F_SETFL, O_NONBLOCK);
    return q;
  }
  ~Qemu() { kill(); }

  int out_fd() const { return out_.get(); }
  int in_fd() const { return in_.get(); }
  void close_in() { in_.reset(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // Reaps QEMU when it has ended (or waits for it: `block`); true once reaped.
  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid_ = -1;
    status_ = status;
    return true;
  }
  int wait_status() const { return status_; }

 private:
  Qemu() = default;
  pid_t pid_ = -1;
  int status_ = 0;
  UniqueFd in_, out_;
};

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The guest's command for `run`: the program and its arguments, each quoted
// for sh.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool read_file(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *data = ss.str();
  return static_cast<bool>(in) || in.eof();
}

// The base initramfs with the program of `run` appended as a second archive
// (the kernel unpacks one after the other; an uncompressed one must start at
// a multiple of four bytes).
bool make_run_initrd(const std::string& base, const std::vector<std::string>& run, const std::string& out_path,
                     std::string* error) {
  std::string image, program;
  if (!read_file(base, &image)) {
    *error = base + ": " + std::strerror(errno);
    return false;
  }
  if (!read_file(run[0], &program)) {
    *error = "run: " + run[0] + ": " + std::strerror(errno);
    return false;
  }
  std::string name = fs::path(run[0]).filename().string();
  std::string cmd = "exec /run/prog/" + shell_quote(name);
  for (size_t i = 1; i < run.size(); ++i) cmd += " " + shell_quote(run[i]);
  cmd += "\n";
  std::vector<CpioEntry> entries = {
      {"run", S_IFDIR | 0755, ""},
      {"run/prog", S_IFDIR | 0755, ""},
      {"run/prog/" + name, S_IFREG | 0755, program},
      {"run/cmd", S_IFREG | 0644, cmd},
  };
  while (image.size() % 4 != 0) image.push_back('\0');
  image += cpio_newc(entries);
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  out.close();
  if (!out) {
    *error = out_path + ": cannot write";
    return false;
  }
  return true;
}

std::optional<sim::IrqStyle> irq_style_of(const std::string& s) {
  if (s == "level") return sim::IrqStyle::Level;
  if (s == "burst") return sim::IrqStyle::Burst;
  return std::nullopt;
}

// How long the bridge's service thread polls for the guest's next request
// before it sleeps on the doorbell: the default where this process may run
// on more host CPUs than the guest has vCPUs plus one for the poll, the
// short spin where the poll would take a CPU a vCPU needs.
std::chrono::microseconds bridge_spin(int guest_cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int host_cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return host_cpus > guest_cpus + 1 ? IvshmemServer::kDefaultSpin : IvshmemServer::kShortSpin;
}

// Where the guest is, as its markers tell.
enum class Phase { Boot, Shell, Program, AfterProgram, Dmesg, Done };

int run_vm(const Options& o) {
  const bool run_mode = !o.run.empty();
  std::string error;
  auto wires = boardtool::resolve_wires(o.wires, &error);
  if (!wires) {
    fail(error);
    return kExitUsage;
  }
  for (int port = 0; port < 3; ++port) {
    if ((*wires)[static_cast<size_t>(port)].kind == boardtool::WireSpec::Kind::Console) {
      fail("--uart" + std::to_string(port) + " console: the VM has no board console (use loop, pty, tcp, ...)");
      return kExitUsage;
    }
  }
  if (run_mode && ::access(o.run[0].c_str(), R_OK) != 0) {
    fail("run: " + o.run[0] + ": " + std::strerror(errno));
    return kExitUsage;
  }
  const std::string vm_dir =
      !o.vm_dir.empty() ? o.vm_dir : (o.kernel == "debug" ? DRVUART_VM_DEBUG_DIR : DRVUART_VM_DIR);
  const std::string kernel = vm_dir + "/vmlinuz";
  const std::string initramfs = vm_dir + "/initramfs.cpio.gz";
  for (const auto& f : {kernel, initramfs}) {
    if (::access(f.c_str(), R_OK) != 0) {
      fail(f + ": " + std::strerror(errno) +
           (o.kernel == "debug" ? " (make vm-image-debug builds it)" : " (vm/mkinitramfs.sh builds it; make vm)"));
      return kExitFailed;
    }
  }
  // The log's path is checked without blocking: QEMU (shell mode) or this
  // program (run mode) writes it in one go, so it must be a file that takes
  // the bytes at once; a FIFO there would hold either of them for as long
  // as nobody reads it, where no stop signal reaches.
  hostio::UserFile log;
  if (!o.log.empty()) {
    struct stat st {};
    if (::stat(o.log.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      fail("--log " + o.log + ": a FIFO (the guest's log is written in one go: give a regular file)");
      return kExitUsage;
    }
    log = hostio::open_user_path(o.log, O_WRONLY | O_CREAT | O_TRUNC,
                                 {hostio::kRegularFile | hostio::kCharDevice}, &error);
    if (!log) {
      fail("--log " + error);
      return kExitUsage;
    }
  }
  const double timeout_s = o.timeout >= 0 ? o.timeout : (run_mode ? 600.0 : 0.0);

  // Before any link is made: what dead boards left goes first. It outlives
  // the board, whose end removes the links.
  boardtool::OwnerRecord record;
  sim::BoardConfig config;
  config.clock = o.clock == "instant" ? sim::ClockMode::Instant : sim::ClockMode::Paced;
  config.irq_style.fill(*irq_style_of(o.irq_style));
  auto board = std::make_unique<sim::Board>(config);
  std::unique_ptr<sim::io::VcdWriter> vcd;
  if (!o.vcd.empty()) {
    vcd = sim::io::VcdWriter::open(o.vcd, &error, sim::io::VcdWriter::kDefaultChunkFrames,
                                   sim::io::VcdWriter::kBoardFlushEvery);
    if (!vcd) {
      fail("--vcd " + o.vcd + ": " + error);
      return kExitUsage;
    }
    board->add_observer(vcd.get());
  }
  // The board's teardown order: the observer off, the board (its wires and
  // their links) down, then the waveform closed.
  struct BoardDown {
    std::unique_ptr<sim::Board>& board;
    std::unique_ptr<sim::io::VcdWriter>& vcd;
    ~BoardDown() {
      if (vcd) board->remove_observer(vcd.get());
      board.reset();
      if (vcd) {
        std::string e;
        if (!vcd->close(&e)) fail("--vcd " + vcd->path() + ": " + e);
      }
    }
  } board_down{board, vcd};
  // A link another live board (or VM) holds is its own: taking it over
  // would cut that board's client off, and its exit would remove ours.
  for (int port = 0; port < 3; ++port) {
    const auto& w = (*wires)[static_cast<size_t>(port)];
    if (w.kind != boardtool::WireSpec::Kind::Pty || w.link.empty()) continue;
    if (pid_t pid = record.holder(w.link)) {
      fail("--uart" + std::to_string(port) + " " + w.text + ": " + w.link + " is the link of the board running as pid " +
           std::to_string(pid) + " (stop it, or give another LINK)");
      return kExitUsage;
    }
  }
  try {
    auto made = boardtool::connect_wires(*board, *wires);
    record.add_links(made.pty_links);
  } catch (const std::exception& e) {
    fail(e.what());
    return kExitUsage;
  }

  const bool realtime = o.priority == "realtime";
  auto server = IvshmemServer::start(*board, &error, bridge_spin(o.smp),
                                     realtime ? IvshmemServer::kServiceRtPriority : 0);
  if (!server) {
    fail("bridge: " + error);
    return kExitFailed;
  }
  auto tmp = TempDir::make(&error);
  if (!tmp) {
    fail(error);
    return kExitFailed;
  }
  std::string initrd = initramfs;
  if (run_mode) {
    initrd = tmp->path() + "/initrd";
    if (!make_run_initrd(initramfs, o.run, initrd, &error)) {
      fail(error);
      return kExitFailed;
    }
  }

  // Shell mode with --log: the kernel log streams as it comes through a
  // virtio console into the file (QEMU writes it); run mode takes the log
  // the guest prints at its end.
  const bool stream_log = !run_mode && static_cast<bool>(log);
  const std::string nonce = make_nonce();
  const std::string append = "console=ttyAMA0 quiet panic=-1 drvuart_vm.nonce=" + nonce +
                             " drvuart_vm.mode=" + (run_mode ? "run" : "shell") +
                             (stream_log ? " drvuart_vm.klog=1" : "");
  std::vector<std::string> argv = {
      "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256", "-smp", std::to_string(o.smp),
      "-nic", "none", "-nographic", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-kernel", kernel,
      "-initrd", initrd, "-append", append, "-chardev", "socket,path=" + server->socket_path() + ",id=ivs",
      "-device", "ivshmem-doorbell,chardev=ivs,vectors=1"};
  if (stream_log) {
    for (const std::string& a : {std::string("-device"), std::string("virtio-serial-device"), std::string("-chardev"),
                                 "file,id=klog,path=" + o.log, std::string("-device"),
                                 std::string("virtconsole,chardev=klog")}) {
      argv.push_back(a);
    }
  }

  // Signals wake the relay loop through a pipe.
  int sig_pipe[2];
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fail(std::string("pipe: ") + std::strerror(errno));
    return kExitFailed;
  }
  UniqueFd sig_rd(sig_pipe[0]), sig_wr(sig_pipe[1]);
  std::atomic<int> stop_signal{0};
  hostio::SignalWatcher watcher([&stop_signal, fd = sig_wr.get()](int sig) {
    stop_signal.store(sig);
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  });

  const std::string qemu_err = tmp->path() + "/qemu.err";
  auto qemu = Qemu::start(argv, qemu_err, realtime, &error);
  if (!qemu) {
    fail("qemu-system-arm: " + error);
    return kExitFailed;
  }
  std::optional<RawTerminal> raw;
  if (!run_mode) raw.emplace(STDIN_FILENO);

  ConsoleStream stream(nonce);
  Phase phase = Phase::Boot;
  std::string boot_text;   // kept for a report when the VM does not come up
  std::string dmesg_text;
  std::optional<int> program_status;
  std::optional<std::string> module_failure;
  bool log_streamed = false;
  bool stdin_open = !run_mode;
  bool escaped = false;
  bool timed_out = false;
  const auto started = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (timeout_s > 0) deadline = started + std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));

  auto handle = [&](const ConsoleEvent& ev) {
    if (ev.kind == ConsoleEvent::Kind::Text) {
      switch (phase) {
        case Phase::Boot:
          boot_text += ev.data;
          if (boot_text.size() > 64 * 1024) boot_text.erase(0, boot_text.size() - 32 * 1024);
          if (!run_mode) write_all(STDOUT_FILENO, ev.data.data(), ev.data.size());
          break;
        case Phase::Shell:
        case Phase::Program:
          write_all(STDOUT_FILENO, ev.data.data(), ev.data.size());
          break;
        case Phase::Dmesg:
          dmesg_text += ev.data;
          break;
        case Phase::AfterProgram:
        case Phase::Done:
          break;
      }
      return;
    }
    const std::string& what = ev.data;
    if (what == "module:ok") return;
    if (what == "klog:stream") {
      log_streamed = true;
      return;
    }
    if (what == "module:absent") {
      fail("warning: the initramfs has no drvuart.ko (make module, then vm/mkinitramfs.sh)");
    } else if (what.rfind("module:failed:", 0) == 0) {
      module_failure = what.substr(14);
      if (!run_mode) fail("the drvuart module did not load in the guest (insmod status " + *module_failure + ")");
    } else if (what == "shell") {
      phase = Phase::Shell;
    } else if (what == "start") {
      phase = Phase::Program;
    } else if (what.rfind("exit:", 0) == 0) {
      program_status = std::atoi(what.c_str() + 5);
      phase = Phase::AfterProgram;
      // From here the guest only reports and powers off.
      deadline = Clock::now() + kShutdownGrace;
    } else if (what == "dmesg-begin") {
      phase = Phase::Dmesg;
    } else if (what == "dmesg-end") {
      phase = Phase::Done;
    }
  };

  bool qemu_ended = false;
  while (!qemu_ended) {
    if (stop_signal.load() != 0 || escaped) break;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left, 1000));
    }
    std::array<pollfd, 3> fds{};
    fds[0] = {qemu->out_fd(), POLLIN, 0};
    fds[1] = {sig_rd.get(), POLLIN, 0};
    nfds_t n = 2;
    // Input waits until the guest's shell is there: what reaches its serial
    // port before the console is open is lost.
    const bool take_input = stdin_open && phase == Phase::Shell;
    if (take_input) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    if (::poll(fds.data(), n, wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[4096];
      ssize_t got = ::read(qemu->out_fd(), buf, sizeof buf);
      if (got > 0) {
        for (const auto& ev : stream.feed(std::span<const uint8_t>(buf, static_cast<size_t>(got)))) handle(ev);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        qemu_ended = true;
      }
    }
    if (take_input && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) {
        size_t len = static_cast<size_t>(got);
        if (raw && raw->active()) {
          if (const void* esc = std::memchr(buf, kEscapeByte, len)) {
            len = static_cast<size_t>(static_cast<const char*>(esc) - buf);
            escaped = true;
          }
        }
        if (len > 0 && qemu->in_fd() >= 0 && !write_all(qemu->in_fd(), buf, len)) qemu->close_in();
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The end of piped input is the end of the shell: an `exit` after
        // it. (A Ctrl-D that comes in one go with the last line is lost in
        // the guest's terminal when the shell's line editor switches modes.)
        stdin_open = false;
        const char exit_line[] = "\nexit\n";
        if (!(raw && raw->active()) && qemu->in_fd() >= 0) write_all(qemu->in_fd(), exit_line, sizeof exit_line - 1);
      }
    }
  }
  for (const auto& ev : stream.finish()) handle(ev);
  raw.reset();
  if (qemu_ended) {
    qemu->reap(true);
  } else {
    qemu->kill();
  }
  const int qemu_status = qemu->wait_status();
  qemu.reset();
  if (log && !(stream_log && log_streamed)) {
    // Without the stream (no virtio console in the guest), what the guest
    // printed at its end.
    int err = hostio::write_all(log.fd(), dmesg_text.data(), dmesg_text.size(), {});
    if (err == 0) err = log.close();
    if (err != 0) fail("--log " + hostio::user_path_error(o.log, err));
  }
  std::string qemu_errors;
  read_file(qemu_err, &qemu_errors);
  auto show_tail = [](const std::string& what, const std::string& text) {
    if (text.empty()) return;
    size_t from = text.size() > 4000 ? text.size() - 4000 : 0;
    std::cerr << what << ":\n" << text.substr(from);
    if (text.back() != '\n') std::cerr << "\n";
  };

  if (stop_signal.load() != 0) {
    fail(std::string("stopped by ") + (stop_signal.load() == SIGINT ? "SIGINT" : "SIGTERM"));
    return kExitFailed;
  }
  if (escaped) return 0;
  if (module_failure) {
    fail("the drvuart module did not load in the guest (insmod status " + *module_failure + ")" +
         (o.log.empty() ? "; --log FILE keeps the guest's kernel log" : "; see " + o.log));
    return kExitFailed;
  }
  if (timed_out && !program_status) {
    fail("time-out after " + std::to_string(static_cast<int64_t>(timeout_s)) + " s; qemu killed");
    return kExitFailed;
  }
  if (run_mode) {
    if (program_status) return *program_status;
    fail(phase == Phase::Boot ? "the VM did not boot" : "the VM ended before the program did");
    show_tail("qemu-system-arm said", qemu_errors);
    show_tail("the guest's console said", boot_text);
    return kExitFailed;
  }
  if (phase == Phase::Boot) {
    fail("the VM did not boot");
    show_tail("qemu-system-arm said", qemu_errors);
    return kExitFailed;
  }
  if (!WIFEXITED(qemu_status) || WEXITSTATUS(qemu_status) != 0) {
    fail("qemu-system-arm ended with status " + std::to_string(qemu_status));
    show_tail("qemu-system-arm said", qemu_errors);
    return kExitFailed;
  }
  return 0;
}

// A standard descriptor we were started without would be handed out again
// by the first open (a pipe to QEMU, a PTY master) and then be taken for the
// console: each missing one is parked on /dev/null.
void keep_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace
}  // namespace drvuart::vm

int main(int argc, char** argv) {
  using namespace drvuart::vm;
  keep_standard_descriptors();
  // Before any thread exists: every thread inherits the mask, and the
  // signals reach only the watcher.
  drvuart::hostio::SignalWatcher::block_in_this_thread();
  ::signal(SIGPIPE, SIG_IGN);

  Options o;
  CLI::App app{
      "Boots a QEMU guest (Debian's armmp kernel, or with --kernel debug one with the kernel's checkers on)\n"
      "whose serial block is the board's model, running here behind QEMU's ivshmem-doorbell device; the\n"
      "guest loads drvuart.ko, makes /dev/drvuart (major 451) and gives a shell on its console, or with\n"
      "run -- runs one program there.",
      "drvuart-vm"};
  app.set_version_flag("--version", std::string("drvuart-vm ") + DRVUART_VERSION);
  drvuart::boardtool::add_line_options(app, o.wires, o.clock, o.irq_style,
                              "pty[:LINK] | tcp:[HOST:]PORT | loop | cross | null | file:PATH | replay:FILE[,OPTION...]");
  app.add_option("--vcd", o.vcd, "write a waveform of all six wires")->type_name("FILE");
  app.add_option("--log", o.log,
                 "write the guest's kernel log (dmesg) to FILE: as it comes without run, when the guest powers off "
                 "with run")
      ->type_name("FILE");
  app.add_option("--kernel", o.kernel,
                 "stock: Debian's armmp kernel (" DRVUART_VM_DIR "); debug: the one built from Debian's source "
                 "with lockdep, KASAN, kmemleak and the lockup detectors (" DRVUART_VM_DEBUG_DIR ")")
      ->check(CLI::IsMember({"stock", "debug"}))
      ->capture_default_str();
  app.add_option("--vm-dir,--kernel-dir", o.vm_dir,
                 "where vmlinuz and initramfs.cpio.gz are (default: the --kernel's folder)")
      ->type_name("DIR");
  app.add_option("--smp", o.smp, "the guest's CPUs (the debug kernel is built for at most 4)")
      ->check(CLI::Range(1, 4))
      ->capture_default_str();
  app.add_option("--priority", o.priority,
                 "realtime: QEMU under SCHED_RR at the lowest priority and the bridge's service thread under "
                 "SCHED_FIFO above it, where allowed (root or CAP_SYS_NICE), so the guest keeps its line fed on a "
                 "busy host; normal: both at this program's priority")
      ->check(CLI::IsMember({"realtime", "normal"}))
      ->capture_default_str();
  app.add_option("--timeout", o.timeout, "kill the VM and fail after SECONDS (default: 600 with run, none without)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  auto* run_cmd = app.add_subcommand(
      "run", "run GUEST_PROGRAM (a static guest binary or a #!/bin/sh script) in the guest; exit with its status");
  run_cmd->add_option("GUEST_PROGRAM", o.run, "the program and its arguments, after --")->required()->expected(-1);
  app.footer(
      "Wires as drvuart-board's: pty makes a PTY (LINK: a symlink to its slave, removed at exit); tcp\n"
      "listens; loop feeds a port's TX back to its RX; cross joins uart1 and uart2; null discards;\n"
      "file appends TX to PATH; hostfs (uart2 only) serves the files beneath DIR.\n"
      "\n"
      "Without run: the guest's shell on this terminal (input is passed on once the shell is up);\n"
      "`exit` there powers the guest off, Ctrl-] leaves at once; piped input is followed by an\n"
      "exit. With run: only the program's output appears (its stdin is /dev/null), e.g.\n"
      "  drvuart-vm --uart1 loop --log run/guest.log run -- build-vm/guest/bin/uart_cases\n"
      "\n"
      "Exit status: run: the program's; otherwise 0 when the guest powered off. 1: the VM did not\n"
      "boot, the module did not load, a time-out or a signal; 2: a usage error, or a wire or file it\n"
      "cannot start with.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
  try {
    return run_vm(o);
  } catch (const std::exception& e) {
    fail(e.what());
    return kExitFailed;
  }
}
