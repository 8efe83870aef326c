// drvuart-board: boots the virtual board, loads the drvuart module, connects
// the three wires and runs the board console (a script, -c commands, or an
// interactive prompt).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board_machine.h"
#include "console.h"
#include "leftovers.h"
#include "line_source.h"
#include "line_options.h"
#include "log_writer.h"
#include "parse.h"
#include "run_mode.h"
#include "wires.h"
#include "hostio/signal_watcher.h"
#include "hostio/user_path.h"

#ifndef DRVUART_VERSION
#define DRVUART_VERSION "0.0.0"
#endif

namespace drvuart::boardtool {

using hostio::SignalWatcher;
namespace {

constexpr int kExitCommandFailed = 1;
constexpr int kExitStartFailed = 2;

// The machine as the signal watcher's thread sees it: interrupted under a
// lock, never after clear().
class InterruptTarget {
 public:
  explicit InterruptTarget(Machine* machine) : machine_(machine) {}
  void interrupt() {
    std::lock_guard lock(mutex_);
    if (machine_ != nullptr) machine_->interrupt();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    machine_ = nullptr;
  }

 private:
  std::mutex mutex_;
  Machine* machine_;
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

struct Options {
  std::array<std::string, 3> wires{"", "", ""};
  std::string clock = "paced";
  std::string irq_style = "level";
  std::string vcd;
  std::string log;
  bool quiet = false;
  std::vector<std::string> commands;
  std::string script;
  std::vector<std::string> run;  // run -- PROGRAM [ARGS...]
  bool regaccess = false;        // start the word protocol on uart0
  std::string wait_client;       // run: start the program once this port's client is there
  std::vector<std::string> traces;  // --trace uartN:FILE
};

// A standard descriptor that the board was started without would be handed
// out again by the first open (a PTY master, the wake-up pipe): the console
// would then print its results into a port's line or read its own wake-ups
// as input. Each missing one is parked on /dev/null.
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

int run_board(const Options& o, const char* program) {
  std::string error;
  auto wires = resolve_wires(o.wires, &error);
  if (!wires) {
    std::cerr << "drvuart-board: " << error << "\n";
    return kExitStartFailed;
  }

  // A regular file, or a FIFO or device a reader already has open (a FIFO
  // without one is refused: nothing would take the log).
  hostio::UserFile log_file;
  if (!o.log.empty()) {
    log_file = hostio::open_user_path(o.log, O_WRONLY | O_CREAT | O_TRUNC, {hostio::kStreamKinds}, &error);
    if (!log_file) {
      std::cerr << "drvuart-board: --log " << error << "\n";
      return kExitStartFailed;
    }
  }
  // At the interactive prompt the kernel log shares the terminal with it:
  // its lines are printed above the prompt, never into the line being typed.
  const bool prompt_session = o.script.empty() && o.commands.empty() && o.run.empty() && ::isatty(STDIN_FILENO);
  std::optional<PromptLines> prompt_lines;
  if (prompt_session && !o.quiet && !log_file && ::isatty(STDERR_FILENO)) prompt_lines.emplace();
  std::optional<LogWriter> log;
  if (!o.quiet) {
    log.emplace(log_file ? log_file.fd() : STDERR_FILENO, log_file ? o.log : std::string("stderr"), 20000,
                prompt_lines ? &*prompt_lines : nullptr);
    log->start();
  }

  int status = 0;
  {
    // Before any link is made: what boards killed earlier left goes first.
    // It outlives the machine, whose end removes the links.
    OwnerRecord record;
    // A link another live board holds is its own: taking it over would cut
    // that board's client off, and its exit would remove ours.
    for (int port = 0; port < 3 && status == 0; ++port) {
      const WireSpec& w = (*wires)[static_cast<size_t>(port)];
      if (w.kind != WireSpec::Kind::Pty || w.link.empty()) continue;
      if (pid_t pid = record.holder(w.link)) {
        std::cerr << "drvuart-board: --uart" << port << " " << w.text << ": " << w.link
                  << " is the link of the board running as pid " << pid << " (stop it, or give another LINK)\n";
        status = kExitStartFailed;
      }
    }
    if (status != 0) return status;
    MachineOptions mo;
    mo.clock = o.clock == "instant" ? sim::ClockMode::Instant : sim::ClockMode::Paced;
    mo.irq_style = o.irq_style == "burst" ? sim::IrqStyle::Burst : sim::IrqStyle::Level;
    mo.wires = *wires;
    mo.vcd_path = o.vcd;
    for (const auto& t : o.traces) mo.trace_paths[static_cast<size_t>(t[4] - '0')] = t.substr(6);
    std::unique_ptr<BoardMachine> machine;
    try {
      machine = std::make_unique<BoardMachine>(mo);
    } catch (const std::exception& e) {
      std::cerr << "drvuart-board: " << e.what() << "\n";
      status = kExitStartFailed;
    }
    if (machine) {
      record.add_links(machine->pty_links());
      StopFlag stop;
      Pipe wake;
      // A signal also ends a command that waits in the device (a polled read
      // with a long time-out) or on a wire, so the board is down within a
      // second whatever the console is doing. The machine goes before the
      // watcher: the watcher reaches it only through `target`, which is
      // emptied first.
      InterruptTarget target(machine.get());
      // A stop signal asks the console to stop, ends the command in progress
      // and wakes the console's input.
      SignalWatcher watcher([&stop, &target, wake_fd = wake.fds[1]](int) {
        stop.request();
        target.interrupt();
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &byte, 1);
      });
      Console console(*machine, std::cout, stop);

      for (int port = 0; port < 3; ++port) std::cout << "uart" << port << ": " << machine->describe_wire(port) << "\n";
      bool failed = false;
      if (machine->load_result() == 0) {
        std::cout << "drvuart: module loaded, device node " << kDeviceNode << " (major " << kDeviceMajor << ")\n";
      } else {
        std::cout << "error: loading the module failed: ret " << machine->load_result() << "\n";
        failed = true;
      }
      if (o.regaccess && !failed) {
        if (machine->regaccess(true)) {
          std::cout << "regaccess: on uart0: the host there can read and write every register and all memory\n";
        } else {
          std::cout << "error: --regaccess: the word protocol on uart0 cannot start\n";
          failed = true;
        }
      }
      std::cout.flush();

      for (const auto& command : o.commands) {
        if (stop.requested() || console.quit()) break;
        console.run_line(command);
      }

      std::optional<int> run_status;
      if (!o.run.empty() && !failed && !stop.requested() && !console.quit()) {
        bool go = true;
        if (!o.wait_client.empty()) {
          const int port = o.wait_client.back() - '0';
          std::cerr << "drvuart-board: waiting for a client on uart" << port << " (" << machine->describe_wire(port)
                    << ") before starting " << o.run[0] << "; Ctrl-C ends\n";
          std::string why;
          go = machine->wait_client(port, stop, &why);
          if (!go && !why.empty()) {
            std::cerr << "drvuart-board: --wait-client: " << why << "\n";
            run_status = kExitStartFailed;
          }
        }
        if (go) {
          run_status = run_program(machine->kernel(), kDeviceNode, kDeviceMajor, o.run, stop, wake.fds[0], &record);
        }
      }

      std::unique_ptr<LineSource> source;
      // A mistyped command at the prompt is put right by typing it again; a
      // script or -c commands run unattended, so their errors are the status.
      bool interactive = false;
      int script_fd = -1;
      if (o.run.empty() && !stop.requested() && !console.quit()) {
        if (o.script == "-") {
          source = make_fd_source(STDIN_FILENO, wake.fds[0]);
        } else if (!o.script.empty()) {
          // A FIFO is waited on in the source's poll, which a stop ends,
          // not in a blocking open.
          std::string why;
          script_fd = hostio::open_user_path(o.script, O_RDONLY, {hostio::kStreamKinds}, &why).release();
          if (script_fd < 0) {
            std::cout << "error: script " << why << "\n";
            failed = true;
          } else {
            source = make_fd_source(script_fd, wake.fds[0]);
          }
        } else if (o.commands.empty()) {
          if (::isatty(STDIN_FILENO)) {
            std::cout << "type help for the commands; quit or Ctrl-C shuts the board down\n";
            if (o.quiet) {
              std::cout << "kernel log: off (--quiet)\n";
            } else if (log_file) {
              std::cout << "kernel log: " << o.log << "\n";
            } else {
              std::cout << "kernel log: here, above the prompt (--log FILE sends it to a file)\n";
            }
            std::cout.flush();
            source = make_terminal_source(program, "drvuart> ", wake.fds[0], prompt_lines ? &*prompt_lines : nullptr);
            interactive = true;
            console.set_interactive(true);
          } else {
            source = make_fd_source(STDIN_FILENO, wake.fds[0]);
          }
        }
      }
      while (source && !stop.requested() && !console.quit()) {
        auto line = source->next();
        if (!line) break;
        console.run_line(*line);
      }
      source.reset();
      if (script_fd >= 0) ::close(script_fd);

      // What the program, a script or the console wrote last still reaches
      // the clients before the links go; a Ctrl-C means now.
      if (!stop.requested()) {
        machine->drain_tx([&stop] { return stop.requested(); });
        // What did not leave is lost with the board: say how much.
        for (const auto& line : machine->shutdown_report()) std::cout << line << "\n";
        std::cout.flush();
      }
      target.clear();
      machine.reset();
      // Notices held back in a flood that lasted to the end are counted before the log goes.
      board::KernelLog::instance().flush_notices();
      if (failed || (console.failed() && !interactive)) status = kExitCommandFailed;
      if (run_status) status = *run_status;
    }
  }
  log.reset();
  if (const int err = log_file.close(); err != 0) {
    std::cerr << "drvuart-board: --log " << hostio::user_path_error(o.log, err) << "\n";
  }
  return status;
}

}  // namespace
}  // namespace drvuart::boardtool

int main(int argc, char** argv) {
  using namespace drvuart::boardtool;
  keep_standard_descriptors();
  // Before any thread exists, so that every thread the board starts inherits
  // the mask and the signals reach only the watcher.
  SignalWatcher::block_in_this_thread();
  ::signal(SIGPIPE, SIG_IGN);

  Options o;
  CLI::App app{
      "Boots the virtual board, loads the drvuart module (device node /dev/drvuart, major 451),\n"
      "connects the three wires and runs the board console: -c commands, then SCRIPT (or - for\n"
      "standard input), or without either an interactive prompt when standard input is a terminal.",
      "drvuart-board"};
  app.set_version_flag("--version", std::string("drvuart-board ") + DRVUART_VERSION);
  add_line_options(app, o.wires, o.clock, o.irq_style,
                   "pty[:LINK] | tcp:[HOST:]PORT | loop | cross | null | file:PATH | replay:FILE[,OPTION...] | console");
  app.add_option("--vcd", o.vcd, "write a waveform of all six wires (uart0_tx ... uart2_rx), brought up to date every 200 ms and on vcd flush")->type_name("FILE");
  app.add_option("--trace", o.traces,
                 "write PORT's traffic to FILE, one line per burst: wire time, tx or rx, hex and text (repeatable)")
      ->type_name("uartN:FILE")
      ->check([](const std::string& v) -> std::string {
        if (v.size() > 6 && v.rfind("uart", 0) == 0 && v[4] >= '0' && v[4] <= '2' && v[5] == ':') return {};
        return "--trace takes uart0:FILE, uart1:FILE or uart2:FILE, got " + v;
      })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* log_opt = app.add_option("--log", o.log,
                                 "kernel log to FILE instead of standard error (a FIFO once its reader has it open)")
                      ->type_name("FILE");
  auto* quiet_opt = app.add_flag("--quiet", o.quiet, "no kernel log");
  app.add_flag("--regaccess", o.regaccess,
               "start the register-access word protocol on uart0 (the host there gets every register and all "
               "memory; console: regaccess on|off)");
  log_opt->excludes(quiet_opt);
  app.add_option("-c", o.commands, "run one console command (repeatable; before SCRIPT)")
      ->type_name("CMD")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("SCRIPT", o.script, "console script file, or - for standard input");
  auto* run_cmd = app.add_subcommand(
      "run", "after the -c commands, run PROGRAM with the device node (through umockdev); exit with its status");
  run_cmd->add_option("--wait-client", o.wait_client,
                      "start PROGRAM only once a client has PORT's PTY open (or is connected to its TCP wire), so "
                      "that it sees the program's first bytes")
      ->type_name("PORT")
      ->check(CLI::IsMember({"uart0", "uart1", "uart2", "0", "1", "2"}));
  run_cmd->add_option("PROGRAM", o.run, "the program and its arguments, after --")->required()->expected(-1);
  app.footer(
      "Wires: pty makes a PTY (LINK: a symlink to its slave, in folders made when missing, removed at\n"
      "exit, by a crash too, or by the next start after kill -9); tcp listens (loopback by default,\n"
      "one client at a time); loop feeds a port's TX back to its RX; cross joins uart1 and uart2\n"
      "(naming it on one of them takes the other along); null discards TX and receives nothing; file\n"
      "appends TX to PATH (a file, a device, or a FIFO whose reader has it open); console hands the\n"
      "far end to the send/expect commands; hostfs (uart2 only) serves the files beneath DIR to the\n"
      "fopen/fread/fwrite commands (,rw: writable; fread > and fwrite < take a FIFO too: fwrite <\n"
      "waits for its writer, fread > needs its reader first).\n"
      "\n"
      "Console commands (one per line, # comments; each prints one result line, a malformed or\n"
      "failed command prints error: ... and, in a script or -c, makes the exit status 1; at the\n"
      "prompt help and stats print tables, errors carry their errno's name, Tab completes and the\n"
      "history is kept in ~/.drvuart_history, or DRVUART_HISTORY, empty for none):\n  " +
      Console::command_summary() +
      "\nDATA is \"quoted text\" (\\n \\r \\t \\\\ \\\" \\xNN) or hex:0a0b...; numbers are decimal or 0x hex.\n"
      "Ctrl-C, SIGTERM, quit or the end of the script shut the board down cleanly.\n"
      "\n"
      "A program of your own against the device node (unmodified; it opens /dev/drvuart):\n"
      "  drvuart-board --uart1 pty:run/uart1 run -- ./myapp ARGS\n"
      "  drvuart-board --uart1 pty:run/uart1 run --wait-client uart1 -- ./myapp   (after picocom opened run/uart1)\n"
      "The board exits with its status; see docs/umockdev.md.\n"
      "\n"
      "What a device sent, again: replay:FILE feeds a port's receive line from a capture (a VCD, e.g.\n"
      "the board's own --vcd, or sigrok's CSV export) with its gaps, framing and parity errors and breaks.\n"
      "Options after the file: channel=NAME, baud=N (else measured), format=8N1 (the capture's),\n"
      "rate=HZ (a CSV's sample rate), delay=MS (more idle before the first frame):\n"
      "  drvuart-board --uart1 replay:la.vcd,channel=D0,format=7E1 run -- ./myapp\n"
      "\n"
      "Exit status: 0 done; 1 a command of a script or -c failed, the script cannot be read or the\n"
      "module did not load; 2 a usage error, or a wire or file the board cannot start with.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105 and up) would tell a usage error from a failure
    // by a number no other tool uses: --help and --version are 0, the rest 2.
    return app.exit(e) == 0 ? 0 : kExitStartFailed;
  }
  if (!o.run.empty() && !o.script.empty()) {
    std::cerr << "drvuart-board: run: give either SCRIPT or run -- PROGRAM, not both\n";
    return kExitStartFailed;
  }
  if (!o.run.empty() && !run_mode_available()) {
    std::cerr << "drvuart-board: run: this build has no umockdev (it was not found for the target)\n";
    return kExitStartFailed;
  }
  return run_board(o, argv[0]);
}
