// The paths a user gives the board, run as a subprocess: FIFOs with no peer or a peer that takes
// nothing (a log, a file wire, a console redirection) neither hang the board nor its stop; local
// write errors fail the command; what sits in the owner-record folder cannot hold or mislead a
// new board; another spelling of a live board's link is still that board's.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_harness.h"
#include "child_process.h"
#include "scratch_files.h"

namespace {

using drvuart::testing::ChildProcess;
using drvuart::testing::ScratchDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::chrono::milliseconds kLine = drvuart::testing::slow_scaled(20000);
// A stop ends the board within about a second; the bound only has to tell that from a hang on
// a loaded machine under a sanitizer.
const std::chrono::milliseconds kStopBound = 5000ms * (DRVUART_SLOW_BUILD ? 2 : 1);

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string with_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

std::vector<std::string> with_dir(const std::vector<std::string>& words, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(with_dir(w, dir));
  return out;
}

std::string hex_bytes(size_t n) { return "hex:" + std::string(2 * n, '5'); }

// The read end of a FIFO held by the test and never read: a pipe of one page fills fast.
class StalledReader {
 public:
  explicit StalledReader(const std::string& fifo) : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) size_ = ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && size_ > 0; }
  // Whether the writer cannot put another line in (less than `slack` bytes free).
  bool full(int slack) const {
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 && queued > size_ - slack;
  }

 private:
  int fd_;
  int size_ = -1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// Whether the board's main thread sleeps in the kernel (not running, not gone).
bool main_thread_sleeps(pid_t pid) {
  const std::string where = drvuart::testing::main_thread_wait(pid);
  return !where.empty() && where != "0";
}

struct Ended {
  std::optional<int> status;
  std::chrono::milliseconds took;
  std::string out;
};

Ended stop_with_sigterm(ChildProcess& child) {
  const auto t0 = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  Ended e;
  e.out = child.read_all(kLine);
  e.status = child.wait(kLine);
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return e;
}

class UserPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "share");
    std::ofstream(dir / "share/f.txt") << "hello world\n";
    std::ofstream(dir / "share/big.bin", std::ios::binary) << std::string(65536, 'B');
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(drvuart::testing::board_command(with_dir(args, dir.path())),
                                          dir / "board.stderr");
  }
  std::string err() const { return drvuart::testing::whole_file(dir / "board.stderr"); }
  // The result lines up to and including the one that starts with `prefix`.
  static bool read_until(ChildProcess& child, const std::string& prefix, std::string* seen) {
    while (auto line = child.read_line(kLine)) {
      *seen += *line + "\n";
      if (line->rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

  ScratchDir dir;
};

// A FIFO with nobody at the other end: refused at once with the reason, or (a FIFO to read
// from) waited on until its writer comes, which a stop ends.
TEST_F(UserPaths, AFifoWithoutPeerIsRefusedOrWaitedOnUntilStopped) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* said;    // on stdout or stderr
    bool waits = false;  // waits in its last command until SIGTERM
  };
  const std::vector<Case> cases = {
      {"log", {"--log", "{dir}/fifo", "-c", "open"}, 2, "--log {dir}/fifo: a FIFO with no reader"},
      {"file wire", {"--uart1", "file:{dir}/fifo", "-c", "open"}, 2, "file {dir}/fifo: a FIFO with no reader"},
      {"fread >", {"--uart2", "hostfs:{dir}/share", "-c", "fopen f.txt", "-c", "fread 1 4 > {dir}/fifo"}, 1,
       "error: fread: {dir}/fifo: a FIFO with no reader"},
      {"fwrite <",
       {"--uart2", "hostfs:{dir}/share,rw", "-c", "fopen out.txt", "-c", "fwrite 1 < {dir}/fifo"},
       0,
       "error: fwrite: reading {dir}/fifo: cut short by a shutdown signal",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start(c.args);
    Ended e;
    if (c.waits) {
      std::string seen;
      if (!read_until(*child, "ret 0 handle", &seen)) {
        ADD_FAILURE() << "no open: " << seen << err();
        continue;
      }
      // After the open's result only the redirection is left to wait in.
      EXPECT_TRUE(wait_until([&] { return main_thread_sleeps(child->pid()); }, kLine));
      e = stop_with_sigterm(*child);
      EXPECT_LT(e.took, kStopBound);
    } else {
      e.out = child->read_all(kLine);
      e.status = child->wait(kLine);
    }
    if (!e.status) {
      ADD_FAILURE() << "still running: " << e.out << err();
      continue;
    }
    if (!c.waits) {
      EXPECT_EQ(*e.status, c.status) << e.out << err();
    }
    EXPECT_TRUE(contains(e.out + err(), with_dir(c.said, dir.path()))) << e.out << err();
  }
}

// A reader that opened the FIFO and takes nothing: the board writes what the pipe holds and
// still ends on SIGTERM, with what was cut short said.
TEST_F(UserPaths, AFifoReaderThatTakesNothingDoesNotHoldTheStop) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> script;
    int slack;           // the pipe is full once less than this is free
    const char* said;    // on stdout ("" : nothing asked)
  };
  std::vector<std::string> reloads;
  for (int i = 0; i < 40; ++i) {
    reloads.push_back("rmmod");
    reloads.push_back("insmod");
  }
  std::vector<std::string> writes = {"open", "ioctl 3 1 1"};
  for (int i = 0; i < 8; ++i) writes.push_back("write 3 " + hex_bytes(1000));
  const std::vector<Case> cases = {
      {"log", {"--clock", "instant", "--log", "{dir}/fifo", "-"}, reloads, 200, ""},
      {"file wire", {"--clock", "instant", "--uart1", "file:{dir}/fifo", "-"}, writes, 1, ""},
      {"fread >",
       {"--clock", "instant", "--uart2", "hostfs:{dir}/share", "-"},
       {"fopen big.bin", "fread 1 65536 > {dir}/fifo"},
       1,
       "error: fread: writing {dir}/fifo: cut short by a shutdown signal (ret 0 count 65536)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledReader reader(dir / "fifo");
    ASSERT_TRUE(reader.ok());
    auto child = start(c.args);
    for (const auto& line : c.script) child->write(with_dir(line, dir.path()) + "\n");
    EXPECT_TRUE(wait_until([&] { return reader.full(c.slack); }, kLine)) << err();
    const Ended e = stop_with_sigterm(*child);
    if (!e.status) {
      ADD_FAILURE() << "still running after SIGTERM: " << e.out << err();
      continue;
    }
    EXPECT_LT(e.took, kStopBound);
    if (*c.said != '\0') {
      EXPECT_TRUE(contains(e.out, with_dir(c.said, dir.path()))) << e.out;
    }
  }
}

// A write the host side cannot complete (a full device) is the command's failure, in a script
// its exit status; so are result lines the console cannot write out.
TEST_F(UserPaths, LocalWriteErrorsFailTheCommand) {
  auto child = start({"--quiet", "--uart2", "hostfs:{dir}/share", "-c", "fopen f.txt", "-c",
                      "fread 1 4 > /dev/full", "-c", "fread 1 4"});
  const std::string out = child->read_all(kLine);
  EXPECT_EQ(child->wait(kLine), 1) << out;
  EXPECT_TRUE(contains(out, "error: fread: cannot write /dev/full: No space left on device (ret 0 count 4)")) << out;
  // The four bytes are gone from the host's file: the next read goes on after them.
  EXPECT_TRUE(contains(out, "ret 0 count 4 hex:6f20776f \"o wo\"")) << out;

  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh"};
  for (auto& w : drvuart::testing::board_command({"--quiet", "--uart1", "null", "-c", "open"})) argv.push_back(w);
  ChildProcess full(argv, dir / "full.stderr");
  EXPECT_EQ(full.wait(kLine), 1);
  const std::string said = drvuart::testing::whole_file(dir / "full.stderr");
  EXPECT_TRUE(contains(said, "drvuart-board: console output: No space left on device")) << said;
}

// What sits in the owner-record folder: a FIFO and a link under records' names must not hold
// the next board, and a record without its start time (its pid a live process's, this test's)
// is not a live board whose link must be left alone.
TEST_F(UserPaths, PlantedOwnerRecordsNeitherHoldNorMisleadANewBoard) {
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string records = dir / ("drvuart-board-" + std::to_string(::getuid()));
  ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((records + "/999990.board").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "elsewhere").c_str(), 0600), 0);
  fs::create_symlink(dir / "elsewhere", records + "/999991.board");
  const std::string link = dir / "uart1";
  fs::create_symlink("/dev/pts/nonexistent", link);
  std::ofstream(records + "/" + std::to_string(::getpid()) + ".board")
      << "pid " << ::getpid() << "\nstart 0\nlink " << link << "\ntarget /dev/pts/nonexistent\n";

  auto child = start({"--clock", "instant", "--quiet", "--uart1", "pty:" + link, "-c", "open"});
  const std::string out = child->read_all(kLine);
  const auto status = child->wait(kLine);
  ASSERT_TRUE(status.has_value()) << "the board hung at start: " << err();
  EXPECT_EQ(*status, 0) << out << err();
  EXPECT_TRUE(contains(out, "fd 3")) << out;
  EXPECT_TRUE(contains(err(), link + ": removed the stale link of board " + std::to_string(::getpid())))
      << err();
}

// One board on run/u1; a second one asking for the same link spelt another way is refused,
// and the first board's link survives the attempt and the second board's exit. One board's two
// ports on one link are refused too.
TEST_F(UserPaths, AnotherSpellingOfALiveBoardsLinkIsRefused) {
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  fs::create_directory(dir / "run");
  fs::create_directory_symlink(dir / "run", dir / "alias");
  const std::string link = dir / "run/u1";
  auto first = start({"--clock", "instant", "--quiet", "--uart1", "pty:" + link, "-"});
  std::string seen;
  ASSERT_TRUE(read_until(*first, "drvuart:", &seen)) << seen << err();
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  ASSERT_FALSE(ec) << ec.message();

  for (const std::string& spelling : {link, std::string("./run/u1"), std::string("run//u1"),
                                     std::string("run/../run/u1"), std::string("alias/u1")}) {
    SCOPED_TRACE(spelling);
    ChildProcess second(drvuart::testing::board_command({"--clock", "instant", "--quiet", "--uart1",
                                                         "pty:" + spelling, "-c", "quit"}),
                        dir / "second.stderr");
    const std::string out = second.read_all(kLine);
    EXPECT_EQ(second.wait(kLine), 2) << out;
    const std::string said = drvuart::testing::whole_file(dir / "second.stderr");
    EXPECT_TRUE(contains(said, " is the link of the board running as pid " + std::to_string(first->pid()))) << said;
    EXPECT_EQ(fs::read_symlink(link, ec), target) << "the first board's link was touched";
  }
  // The VM launcher makes links too and keeps to the same rule; it refuses before it starts a
  // guest, so a folder with placeholder guest files serves.
  fs::create_directory(dir / "vm");
  std::ofstream(dir / "vm/vmlinuz").put('\0');
  std::ofstream(dir / "vm/initramfs.cpio.gz").put('\0');
  {
    ChildProcess vm(drvuart::testing::launcher_argv(DRVUART_BOARD_LAUNCHER, DRVUART_VM_PROGRAM,
                                                    {"--vm-dir", dir / "vm", "--uart1", "pty:./run//u1"}),
                    dir / "vm.stderr");
    vm.close_stdin();
    EXPECT_EQ(vm.wait(kLine), 2);
    const std::string said = drvuart::testing::whole_file(dir / "vm.stderr");
    EXPECT_TRUE(contains(said, " is the link of the board running as pid " + std::to_string(first->pid()))) << said;
    EXPECT_EQ(fs::read_symlink(link, ec), target) << "the VM launcher touched the first board's link";
  }
  // Nor do two ports of one board share a link.
  ChildProcess twice(drvuart::testing::board_command({"--quiet", "--uart1", "pty:run2/u1", "--uart2",
                                                      "pty:./run2//u1", "-c", "quit"}),
                     dir / "twice.stderr");
  EXPECT_EQ(twice.wait(kLine), 2);
  const std::string said = drvuart::testing::whole_file(dir / "twice.stderr");
  EXPECT_TRUE(contains(said, "--uart2 pty:./run2//u1: the link of --uart1 already")) << said;

  first->write("open\n");
  EXPECT_EQ(first->read_line(kLine).value_or("<none>"), "fd 3");
  first->close_stdin();
  EXPECT_EQ(first->wait(kLine), 0);
  EXPECT_FALSE(drvuart::testing::path_exists(link)) << "the first board left its link";
}

// The VM's log is written in one go (by QEMU, or at the guest's end): a FIFO there would hold
// it where no stop reaches, so it is refused before anything starts, as is a log that cannot
// take the bytes.
TEST_F(UserPaths, TheVmLogMustTakeItsBytesAtOnce) {
  fs::create_directory(dir / "vm");
  std::ofstream(dir / "vm/vmlinuz").put('\0');
  std::ofstream(dir / "vm/initramfs.cpio.gz").put('\0');
  const std::string fifo = dir / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  StalledReader reader(fifo);  // with a reader too: the VM must not wait for it
  ASSERT_TRUE(reader.ok());
  ChildProcess vm(
      drvuart::testing::launcher_argv(DRVUART_BOARD_LAUNCHER, DRVUART_VM_PROGRAM, {"--vm-dir", dir / "vm", "--log", fifo}),
      dir / "vm.stderr");
  vm.close_stdin();
  EXPECT_EQ(vm.wait(kStopBound), 2);
  const std::string said = drvuart::testing::whole_file(dir / "vm.stderr");
  EXPECT_TRUE(contains(said, "--log " + fifo + ": a FIFO")) << said;
}

}  // namespace
