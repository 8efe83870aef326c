// Owner records and the clearing of dead boards' leftovers; see leftovers.h.
#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

#include "hostio/user_path.h"

namespace drvuart::boardtool {

namespace {

constexpr const char* kRecordSuffix = ".board";
// How far an owner's own reading of its start time may be from the kernel's
// (clock ticks, 10 ms each): see owner_alive().
constexpr unsigned long long kStartSlackTicks = 5;

std::string record_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp == '/') ? tmp : "/tmp";
  return base + "/drvuart-board-" + std::to_string(::getuid());
}

// The directory, made if need be; empty unless it is ours and no one
// else's to write (it may sit in a shared /tmp).
std::string usable_record_dir(std::string* why) {
  const std::string dir = record_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = dir + ": " + std::strerror(errno);
    return {};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    *why = dir + ": not a directory of this user's alone (left alone)";
    return {};
  }
  return dir;
}

// From a /proc/PID/stat file: the state (field 3) and when the process
// started (field 22).
struct ProcStat {
  char state = '?';
  unsigned long long start = 0;
};
std::optional<ProcStat> proc_stat(const std::string& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name (field 2) may hold spaces and parentheses: count from its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  ProcStat out;
  std::string field;
  for (int i = 3; rest >> field; ++i) {
    if (i == 3) out.state = field.empty() ? '?' : field[0];
    if (i == 22) {
      out.start = std::strtoull(field.c_str(), nullptr, 10);
      return out;
    }
  }
  return std::nullopt;
}

std::string read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

struct Record {
  pid_t pid = 0;
  unsigned long long start = 0;
  std::vector<LinkRecord> links;
  std::vector<std::string> testbeds;
};

// A record is at most this long (three links and a few testbeds).
constexpr size_t kMaxRecordBytes = 64 * 1024;

// The text of a record: a regular file, never through a link, so that
// whatever else sits under a record's name (a FIFO, a link to a device)
// neither holds the board nor is read as a record.
std::optional<std::string> record_text(const std::string& file) {
  hostio::UserFile f = hostio::open_user_path(file, O_RDONLY, {hostio::kRegularFile, true}, nullptr);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxRecordBytes) {
    const ssize_t n = hostio::read_some(f.fd(), buf, sizeof buf, {});
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

bool parse_record(const std::string& file, Record* r) {
  const auto text = record_text(file);
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  LinkRecord link;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "pid") {
      r->pid = static_cast<pid_t>(std::atoll(value.c_str()));
    } else if (key == "start") {
      r->start = std::strtoull(value.c_str(), nullptr, 10);
    } else if (key == "link") {
      link.path = value;
    } else if (key == "target") {
      link.target = value;
      if (!link.path.empty()) r->links.push_back(link);
      link = {};
    } else if (key == "testbed") {
      r->testbeds.push_back(value);
    }
  }
  return r->pid > 0;
}

// A testbed directory of umockdev's, owned by this user.
bool is_our_testbed(const std::string& dir) {
  struct stat st {};
  const std::string name = std::filesystem::path(dir).filename().string();
  return name.rfind("umockdev.", 0) == 0 && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid();
}

// The owner records in the directory.
std::vector<std::string> record_files(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return files;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > std::strlen(kRecordSuffix) &&
        name.compare(name.size() - std::strlen(kRecordSuffix), std::string::npos, kRecordSuffix) == 0) {
      files.push_back(dir + "/" + name);
    }
  }
  ::closedir(d);
  return files;
}

void clear_dead(const std::string& dir) {
  for (const auto& file : record_files(dir)) {
    Record r;
    if (!parse_record(file, &r) || owner_alive(r.pid, r.start)) continue;
    // Only what still is as the dead board left it: a link that now points
    // elsewhere belongs to someone else.
    for (const auto& link : r.links) {
      if (read_link(link.path) == link.target && ::unlink(link.path.c_str()) == 0) {
        std::cerr << "drvuart-board: " << link.path << ": removed the stale link of board " << r.pid
                  << ", which has ended\n";
      }
    }
    for (const auto& testbed : r.testbeds) {
      if (!is_our_testbed(testbed)) continue;
      std::error_code ec;
      std::filesystem::remove_all(testbed, ec);
    }
    ::unlink(file.c_str());
  }
}

// ---- fatal signals ----
//
// The one state of the board a signal handler reads: the links to remove,
// filled in before the handlers are installed and only read in them.
struct FatalLink {
  char path[4096];
  char target[256];
};
constexpr size_t kMaxFatalLinks = 3;  // one per port
FatalLink g_fatal_links[kMaxFatalLinks];
std::atomic<size_t> g_fatal_count{0};
constexpr int kFatalSignals[] = {SIGHUP, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGXCPU, SIGXFSZ, SIGSYS};
struct sigaction g_old_actions[NSIG];
std::atomic<bool> g_installed{false};

// Only async-signal-safe calls: readlink, unlink, raise (and the handler
// that was there before, which is a sanitizer's and made for this).
void on_fatal(int sig, siginfo_t* info, void* context) {
  const size_t n = g_fatal_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    char buf[sizeof g_fatal_links[i].target];
    ssize_t len = ::readlink(g_fatal_links[i].path, buf, sizeof buf);
    if (len > 0 && static_cast<size_t>(len) < sizeof buf &&
        std::strncmp(buf, g_fatal_links[i].target, static_cast<size_t>(len)) == 0 &&
        g_fatal_links[i].target[len] == '\0') {
      ::unlink(g_fatal_links[i].path);
    }
  }
  // The signal goes on as it would have without this handler: to the
  // handler that was there (a sanitizer's report), or, the default action
  // being back (SA_RESETHAND), a fault happens again when the instruction
  // runs again and a sent or raised signal is raised again, to arrive once
  // this handler returns.
  const struct sigaction& old = g_old_actions[sig];
  if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
    old.sa_sigaction(sig, info, context);
  } else if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
  } else if (info == nullptr || info->si_code <= 0) {
    ::raise(sig);
  }
}

void install_fatal_handlers() {
  if (g_installed.exchange(true)) return;
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup stays nohup
    g_old_actions[sig] = old;
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

unsigned long long own_start_time() {
  const auto st = proc_stat("/proc/self/stat");
  return st ? st->start : 0;
}

bool owner_alive(pid_t pid, unsigned long long start_time) {
  // Every process has started after boot: a record without its start time
  // cannot tell its board from another process under the same pid.
  if (pid <= 0 || start_time == 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto st = proc_stat("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return true;  // cannot tell: taken as alive
  // A zombie has ended (nobody has collected its status yet); a different
  // start time is another process under a pid given out again.
  if (st->state == 'Z' || st->state == 'X') return false;
  // The recorded time is what the owner read of its own start; an emulator
  // of its own (qemu's user mode) answers /proc/self/stat itself, a tick or
  // so after the kernel's count. A pid given out again starts later than that.
  const unsigned long long diff = st->start > start_time ? st->start - start_time : start_time - st->start;
  return diff <= kStartSlackTicks;
}

OwnerRecord::OwnerRecord() {
  std::string why;
  dir_ = usable_record_dir(&why);
  if (dir_.empty()) {
    std::cerr << "drvuart-board: owner records: " << why << ": what a board killed earlier left is not cleared\n";
    return;
  }
  clear_dead(dir_);
  file_ = dir_ + "/" + std::to_string(::getpid()) + kRecordSuffix;
  write();
}

std::optional<LinkPlace> link_place(const std::string& path) {
  // The folder is what comes before the last name; trailing slashes are
  // not part of a link's name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  struct stat st {};
  // stat, not lstat: a symlinked folder is the folder it leads to.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return LinkPlace{st.st_dev, st.st_ino, name};
}

bool same_link(const std::string& a, const std::string& b) {
  const auto pa = link_place(a), pb = link_place(b);
  if (pa && pb) return *pa == *pb;
  if (pa || pb) return false;
  std::error_code ec;
  const auto na = std::filesystem::absolute(a, ec).lexically_normal();
  const auto nb = std::filesystem::absolute(b, ec).lexically_normal();
  return !ec && na == nb;
}

pid_t OwnerRecord::holder(const std::string& path) const {
  if (dir_.empty()) return 0;
  const auto place = link_place(path);
  if (!place) return 0;  // its folder is not there yet: no board has a link in it
  for (const auto& file : record_files(dir_)) {
    if (file == file_) continue;
    Record r;
    if (!parse_record(file, &r) || r.pid == ::getpid() || !owner_alive(r.pid, r.start)) continue;
    for (const auto& link : r.links) {
      if (link_place(link.path) == place && read_link(link.path) == link.target) return r.pid;
    }
  }
  return 0;
}

OwnerRecord::~OwnerRecord() {
  g_fatal_count.store(0, std::memory_order_release);
  if (!file_.empty()) ::unlink(file_.c_str());
}

void OwnerRecord::add_links(const std::vector<LinkRecord>& links) {
  for (const auto& link : links) {
    std::error_code ec;
    LinkRecord abs{std::filesystem::absolute(link.path, ec).string(), link.target};
    if (ec) abs.path = link.path;
    links_.push_back(abs);
    const size_t i = g_fatal_count.load(std::memory_order_relaxed);
    if (i < kMaxFatalLinks && abs.path.size() < sizeof g_fatal_links[i].path &&
        abs.target.size() < sizeof g_fatal_links[i].target) {
      std::memcpy(g_fatal_links[i].path, abs.path.c_str(), abs.path.size() + 1);
      std::memcpy(g_fatal_links[i].target, abs.target.c_str(), abs.target.size() + 1);
      g_fatal_count.store(i + 1, std::memory_order_release);
    }
  }
  if (!links_.empty()) install_fatal_handlers();
  write();
}

void OwnerRecord::add_testbed(const std::string& dir) {
  testbeds_.push_back(dir);
  write();
}

// Written whole under a temporary name, then renamed over the record: a
// board that clears at the same moment reads the old record or the new one.
void OwnerRecord::write() {
  if (file_.empty()) return;
  std::ostringstream text;
  text << "pid " << ::getpid() << "\nstart " << own_start_time() << "\n";
  for (const auto& link : links_) text << "link " << link.path << "\ntarget " << link.target << "\n";
  for (const auto& testbed : testbeds_) text << "testbed " << testbed << "\n";
  // Made anew, never opened through whatever sits under the temporary name
  // (a FIFO would hold the board, a link would write elsewhere).
  const std::string tmp = file_ + ".tmp";
  ::unlink(tmp.c_str());
  hostio::UserFile out =
      hostio::open_user_path(tmp, O_WRONLY | O_CREAT | O_EXCL, {hostio::kRegularFile, true, true, 0600}, nullptr);
  if (!out) return;
  const std::string data = text.str();
  const int err = hostio::write_all(out.fd(), data.data(), data.size(), {});
  if (out.close() != 0 || err != 0) {
    ::unlink(tmp.c_str());
    return;
  }
  ::rename(tmp.c_str(), file_.c_str());
}

}  // namespace drvuart::boardtool
