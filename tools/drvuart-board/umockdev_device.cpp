// The device node through umockdev; see umockdev_device.h.
//
// Threads and what they may touch:
// - the testbed's own thread runs the handler's GLib main context: every
//   umockdev and GLib object (clients, argument data, the hang-up sources) is
//   used on it and nowhere else. It never waits for the kernel layer.
// - one worker thread per open file owns that file's simulated process and
//   makes its system calls, one request after the other, whichever of the
//   file's connections they came from.
// - the board's main thread only creates and destroys the whole; a stop
//   (interrupt()) may come from any thread.
// - the signal monitor thread looks at the programs of the calls in
//   progress and signals their processes (DeviceFile::interrupt_call).
// Requests go to a worker through its queue and come back through the done
// queue plus a wake-up of the main context; both queues are under mutexes of
// this unit, so every hand-over is ordered by them (GLib's own locks are not
// visible to the thread sanitizer).
//
// Lock order: Impl::mu, then DeviceFile::mu or DeviceFile::process_mu. None is
// held across a system call of a simulated process or a call into umockdev.
#include "umockdev_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drv_uart.h"
#include "run_shim_abi.h"

namespace drvuart::boardtool {

namespace {

// Command numbers whose argument is an address, and the transfer limit of
// the device (a larger size is refused before any byte is looked at).
constexpr unsigned kCmdWriteMulti = 16;
constexpr unsigned kCmdSetParameter = 64;
constexpr unsigned kCmdGetParameter = 128;
constexpr size_t kMaxTransfer = 1024;
constexpr uint32_t kBufferSize = 4096;  // per open file: transfer bytes, and a record
constexpr uint32_t kUnmapped = 0;       // below the first mapping of every process

// The record of command 16 as the program lays it out: the driver's type,
// compiled for this host (a 64-bit program has a 64-bit pointer at offset 8).
constexpr size_t kHostMultiSize = sizeof(RS_232_MULTI_DATA_INFO_T);
constexpr size_t kHostMultiPtrOffset = offsetof(RS_232_MULTI_DATA_INFO_T, pui1_data);
constexpr size_t kSetupSize = sizeof(RS_232_SETUP_INFO_T);  // plain 32-bit fields in both layouts
static_assert(kSetupSize == 16);

uint64_t le_value(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Whether [addr, addr + len) lies in mappings of process `pid` that allow
// reading (and writing when `write`). umockdev's preload library copies a
// resolved range in the program itself and aborts the program on a bad one,
// so every range is checked here before it is resolved. The answer can be
// stale when another thread of the program changes its mappings meanwhile.
// Without a known peer (its socket was not found) only NULL is caught.
bool client_range_ok(pid_t pid, uint64_t addr, uint64_t len, bool write) {
  if (addr == 0 || addr + len < addr) return false;
  if (len == 0 || pid <= 0) return true;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  uint64_t cur = addr;
  const uint64_t end = addr + len;
  std::string line;
  while (cur < end && std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= cur) continue;
    if (lo > cur) return false;  // a hole (the lines come in address order)
    if (perms[0] != 'r' || (write && perms[1] != 'w')) return false;
    cur = hi;
  }
  return cur >= end;
}

// umockdev 0.17 reports these when a program dies while one of its requests
// is outstanding: the connection's stream is gone before the request is
// answered (or just as it is). Here that is an expected event, a program
// killed in the middle of a read, not a fault to show the user.
void filter_glib_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && (std::strstr(message, "Destroying IoctlClient with open stream") != nullptr ||
                             (std::strstr(message, "umockdev-ioctl") != nullptr &&
                              std::strstr(message, "Broken pipe") != nullptr))) {
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

// Whether the program has a signal pending that will end it: one it neither
// catches nor ignores, whose default action is to terminate. umockdev's
// preload library blocks every signal while a call is in the board, so the
// kernel's wake-up of a process killed in an interruptible wait is made
// here: the board looks while a call is in progress. A signal the program
// blocks itself, outside a call, cannot be told apart and counts as well.
bool fatal_signal_pending(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  uint64_t pending = 0, ignored = 0, caught = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto field = [&](const char* name, uint64_t* value) {
      const size_t n = std::strlen(name);
      if (line.compare(0, n, name) == 0) *value |= std::strtoull(line.c_str() + n, nullptr, 16);
    };
    field("SigPnd:", &pending);
    field("ShdPnd:", &pending);
    field("SigIgn:", &ignored);
    field("SigCgt:", &caught);
  }
  uint64_t harmless = 0;  // by default ignored, or stopping the process
  for (int sig : {SIGCHLD, SIGURG, SIGWINCH, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
    harmless |= uint64_t{1} << (sig - 1);
  }
  return (pending & ~ignored & ~caught & ~harmless) != 0;
}

bool hung_up(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

struct Session;
struct DeviceFile;
struct HupWatch;

struct Job {
  enum class Kind { Read, Write, Ioctl, Open, Release };
  Kind kind = Kind::Ioctl;
  bool prompt = false;  // a release of a file with nothing outstanding
  std::shared_ptr<Session> session;  // the connection that asked (none for a release)
  std::shared_ptr<DeviceFile> file;
  // Handler thread only: the request (a reference held) and where output
  // bytes go back to the program (a reference held, or null).
  UMockdevIoctlClient* client = nullptr;
  UMockdevIoctlData* reply = nullptr;

  unsigned int cmd = 0;
  unsigned long value = 0;   // a plain argument, passed on unchanged
  size_t count = 0;          // read and write size as the program gave it
  bool bad_pointer = false;  // the buffer or the record cannot be used
  bool bad_data = false;     // the bytes named by command 16's record cannot be used
  uint32_t multi_len = 0;    // command 16's z_data_len
  std::vector<uint8_t> in;   // bytes for the process: write data, 64's record, 16's bytes

  long result = 0;           // what the system call returned
  std::vector<uint8_t> out;  // read data, 128's record
};

// One open file of the device: a simulated process that opened the node,
// and the worker thread that makes its system calls. A file of the run
// library (keyed) may have several connections (copies of the program's
// descriptor, children) and lives until the program's last reference to its
// directory is closed; any other lives as long as its one connection.
struct DeviceFile {
  int id = 0;
  bool keyed = false;
  std::string token;

  // Delivers a terminating signal to the file's simulated process, now or
  // as soon as it exists: its waits in the device give up for good (the
  // file is being released, or the board stops). Any thread.
  void interrupt() {
    std::lock_guard lock(process_mu);
    interrupted = true;
    if (live_process != nullptr) live_process->interrupt();
  }
  // Ends the system call in progress only, as for its caller being killed
  // while other holders of the file go on. Any thread.
  void interrupt_call() {
    std::lock_guard lock(process_mu);
    if (!calling || live_process == nullptr) return;
    call_interrupted = true;
    live_process->interrupt();
  }
  std::mutex process_mu;
  bool interrupted = false;                 // guarded by process_mu
  bool calling = false;                     // guarded by process_mu: a system call runs
  bool call_interrupted = false;            // guarded by process_mu
  kernel::Process* live_process = nullptr;  // guarded by process_mu: the worker's process while it lives
  std::atomic<bool> in_call{false};         // the worker is in a system call for a program
  std::atomic<pid_t> caller{-1};            // the program of that call

  // Handler thread only.
  int outstanding = 0;  // requests queued or running, until answered
  bool released = false;
  int watch = -1;       // the inotify watch of a keyed file's directory

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> queue;  // guarded by mu

  // The worker thread only.
  std::unique_ptr<kernel::Process> process;
  int fd = -1;
  int open_error = 0;
  uint32_t data_addr = 0;
  uint32_t record_addr = 0;
};

// One connection of umockdev's preload library (one open in the program,
// or one of the run library's connections for an open file).
struct Session {
  pid_t pid = -1;  // the program that connected: where its pointers are checked

  // Handler thread only.
  std::shared_ptr<DeviceFile> file;  // from its first request on
  bool vanished = false;
  int outstanding = 0;  // requests queued or running, until answered
  int hup_fd = -1;
  GSource* hup_source = nullptr;
  HupWatch* hup_watch = nullptr;
};

struct UmockdevDevice::Impl {
  Impl(kernel::Kernel& k, std::string p) : kernel(k), path(std::move(p)) {}

  kernel::Kernel& kernel;
  std::string path;
  std::array<uint8_t, 16> run_key{};  // set once before the testbed serves anyone
  std::string socket_path;  // where the testbed listens for the node's connections (guarded by mu)
  std::string files_dir;    // the open files' directories (set before the testbed serves anyone)
  int inotify_fd = -1;      // their last closes
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  guint log_handler = 0;

  std::mutex mu;
  std::condition_variable idle_cv;                              // workers ended, wake-ups ran
  GMainContext* ctx = nullptr;                                  // the handler's context (a reference)
  std::map<UMockdevIoctlClient*, std::shared_ptr<Session>> sessions;
  std::deque<std::unique_ptr<Job>> done;                        // answered, waiting for the handler thread
  int live_workers = 0;
  int pending_wakeups = 0;
  int prompt_releases = 0;  // releases that every later request waits for
  int next_id = 1;
  bool stopping = false;
  bool interrupting = false;                      // a stop: every process, also later ones, is signalled
  std::set<std::shared_ptr<DeviceFile>> workers;  // files whose worker runs
  // The signal monitor: while calls are in progress it looks for a signal
  // that will end their program (fatal_signal_pending).
  std::thread monitor;
  std::condition_variable monitor_cv;
  int calls = 0;              // workers in a system call
  bool monitor_stop = false;
  std::vector<UMockdevIoctlClient*> closing;  // connections the shutdown ends

  // Handler thread only: sockets of connections already taken (a socket's
  // inode number is not given out again), the connections that ended, the
  // keyed files by token and by watch, and the watch of their closes.
  std::set<ino_t> known_sockets;
  std::set<UMockdevIoctlClient*> gone;
  std::map<std::string, std::shared_ptr<DeviceFile>> keyed_files;
  std::map<int, std::shared_ptr<DeviceFile>> watches;
  GSource* close_source = nullptr;

  // Any thread: ends every wait in the device, now and from now on.
  void interrupt_all();
  void monitor_main();

  // ---- handler thread ----
  std::shared_ptr<Session> connect(UMockdevIoctlClient* client);
  std::shared_ptr<DeviceFile> start_file(bool keyed, const std::string& token);
  void release_file(const std::shared_ptr<DeviceFile>& f);
  void vanish(UMockdevIoctlClient* client, bool from_hup_source);
  void reap_hangups();
  void reap_closes();
  bool first_request(const std::shared_ptr<Session>& s, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                     Job::Kind kind);
  gboolean request(UMockdevIoctlClient* client, Job::Kind kind);
  void translate_ioctl(Job& job, UMockdevIoctlData* arg, pid_t pid);
  void answer(Job& job);
  void drain_done();
  void watch_connection(Session& s);
  void enqueue(std::unique_ptr<Job> job);

  // ---- worker threads ----
  void worker_main(const std::shared_ptr<DeviceFile>& f);
  void run(DeviceFile& f, Job& job);
  void finish(std::unique_ptr<Job> job);
};

struct HupWatch {
  UmockdevDevice::Impl* impl;
  UMockdevIoctlClient* client;
};

namespace {

gboolean on_hangup(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<HupWatch*>(data);
  w->impl->vanish(w->client, true);
  return G_SOURCE_REMOVE;
}

void on_client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  static_cast<UmockdevDevice::Impl*>(data)->connect(client);
}

void on_client_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  static_cast<UmockdevDevice::Impl*>(data)->vanish(client, false);
}

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  return static_cast<UmockdevDevice::Impl*>(data)->request(client, Job::Kind::Ioctl);
}

gboolean on_handle_read(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  return static_cast<UmockdevDevice::Impl*>(data)->request(client, Job::Kind::Read);
}

gboolean on_file_closed(gint, GIOCondition, gpointer data) {
  static_cast<UmockdevDevice::Impl*>(data)->reap_closes();
  return G_SOURCE_CONTINUE;
}

gboolean on_handle_write(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  return static_cast<UmockdevDevice::Impl*>(data)->request(client, Job::Kind::Write);
}

gboolean on_closing(gpointer data) {
  auto* impl = static_cast<UmockdevDevice::Impl*>(data);
  std::vector<UMockdevIoctlClient*> clients;
  {
    std::lock_guard lock(impl->mu);
    clients.swap(impl->closing);
  }
  for (auto* client : clients) impl->vanish(client, false);
  // The files that outlive their connections (the program's descriptors of
  // them, in processes that stay after it) go as well.
  std::vector<std::shared_ptr<DeviceFile>> files;
  {
    std::lock_guard lock(impl->mu);
    files.assign(impl->workers.begin(), impl->workers.end());
  }
  for (const auto& f : files) impl->release_file(f);
  if (impl->close_source != nullptr) {
    g_source_destroy(impl->close_source);
    g_source_unref(impl->close_source);
    impl->close_source = nullptr;
  }
  std::lock_guard lock(impl->mu);
  --impl->pending_wakeups;
  impl->idle_cv.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean on_wakeup(gpointer data) {
  auto* impl = static_cast<UmockdevDevice::Impl*>(data);
  impl->drain_done();
  std::lock_guard lock(impl->mu);
  --impl->pending_wakeups;
  impl->idle_cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---------------------------------------------------------------- handler thread

// Inodes of the accepted (not listening) Unix sockets bound to `path`.
std::set<ino_t> accepted_sockets(const std::string& path) {
  constexpr unsigned long kListening = 0x10000;  // __SO_ACCEPTCON in the flags column
  std::set<ino_t> out;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    unsigned long flags = 0, inode = 0;
    int at = 0;
    if (std::sscanf(line.c_str(), "%*s %*x %*x %lx %*x %*x %lu %n", &flags, &inode, &at) < 2 || at <= 0) continue;
    if ((flags & kListening) == 0 && line.compare(static_cast<size_t>(at), std::string::npos, path) == 0) {
      out.insert(static_cast<ino_t>(inode));
    }
  }
  return out;
}

// The connection's socket among this process's descriptors: the testbed has
// just accepted it on this thread, so it is the one socket bound to the
// node's path that is not listening and not known yet. It is found by the
// kernel's tables (/proc/net/unix, /proc/self/fd) without touching any other
// descriptor of the process. A duplicate of it tells when the program
// closes the node or dies (umockdev 0.17 emits client-vanished for neither),
// and its peer is the program whose pointers the requests carry.
void UmockdevDevice::Impl::watch_connection(Session& s) {
  std::string listening_at;
  {
    // Set by the constructor after the testbed's thread had started.
    std::lock_guard lock(mu);
    listening_at = socket_path;
  }
  const std::set<ino_t> candidates = accepted_sockets(listening_at);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
    const auto ino = static_cast<ino_t>(inode);
    if (candidates.count(ino) == 0 || known_sockets.count(ino) != 0) continue;
    known_sockets.insert(ino);
    found = std::atoi(e->d_name);
    break;
  }
  ::closedir(dir);
  if (found < 0) return;

  ucred peer {};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(found, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) == 0) s.pid = peer.pid;
  s.hup_fd = ::fcntl(found, F_DUPFD_CLOEXEC, 3);
  if (s.hup_fd < 0) return;
  s.hup_source = g_unix_fd_source_new(s.hup_fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  auto* watch = new HupWatch{this, nullptr};
  g_source_set_callback(s.hup_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_hangup)), watch,
                        [](gpointer p) { delete static_cast<HupWatch*>(p); });
  // The client is filled in by the caller, which knows it.
  s.hup_watch = watch;
  g_source_attach(s.hup_source, g_main_context_get_thread_default());
}

std::shared_ptr<Session> UmockdevDevice::Impl::connect(UMockdevIoctlClient* client) {
  auto s = std::make_shared<Session>();
  watch_connection(*s);
  if (s->hup_watch != nullptr) s->hup_watch->client = client;
  gone.erase(client);
  bool refused = false;
  bool first = false;
  {
    // One look at `stopping` and the registration together: the shutdown
    // either sees this connection or none is registered after it looked.
    std::lock_guard lock(mu);
    refused = stopping;
    if (!refused) {
      if (ctx == nullptr) {
        ctx = g_main_context_ref_thread_default();
        first = true;
      }
      sessions[client] = s;
    }
  }
  if (first && inotify_fd >= 0) {
    close_source = g_unix_fd_source_new(inotify_fd, G_IO_IN);
    g_source_set_callback(close_source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_file_closed)),
                          this, nullptr);
    g_source_attach(close_source, g_main_context_get_thread_default());
  }
  if (refused) {
    if (s->hup_source != nullptr) {
      g_source_destroy(s->hup_source);
      g_source_unref(s->hup_source);
    }
    if (s->hup_fd >= 0) ::close(s->hup_fd);
    return nullptr;
  }
  return s;
}

// A new open file: its worker opens the device in a new simulated process.
std::shared_ptr<DeviceFile> UmockdevDevice::Impl::start_file(bool keyed, const std::string& token) {
  auto f = std::make_shared<DeviceFile>();
  f->keyed = keyed;
  f->token = token;
  {
    std::lock_guard lock(mu);
    if (stopping) return nullptr;
    f->id = next_id++;
    workers.insert(f);
    ++live_workers;
    if (interrupting) f->interrupt();
  }
  std::thread([this, f] { worker_main(f); }).detach();
  return f;
}

// The file's last holder is gone: as for a process killed in a system call,
// what is in progress stops waiting (a polled read or write returns what it
// has), and the device's file is released after it.
void UmockdevDevice::Impl::release_file(const std::shared_ptr<DeviceFile>& f) {
  if (f->released) return;
  f->released = true;
  if (f->watch >= 0) {
    ::inotify_rm_watch(inotify_fd, f->watch);
    watches.erase(f->watch);
    f->watch = -1;
  }
  if (f->keyed) {
    keyed_files.erase(f->token);
    ::rmdir((files_dir + "/" + f->token).c_str());
  }
  f->interrupt();
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::Release;
  job->file = f;
  job->prompt = f->outstanding == 0;
  if (job->prompt) {
    std::lock_guard lock(mu);
    ++prompt_releases;
  }
  std::lock_guard lock(f->mu);
  f->queue.push_back(std::move(job));
  f->cv.notify_one();
}

void UmockdevDevice::Impl::vanish(UMockdevIoctlClient* client, bool from_hup_source) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(client);
    if (it == sessions.end()) return;
    s = std::move(it->second);
    sessions.erase(it);
  }
  gone.insert(client);
  s->vanished = true;
  if (s->hup_source != nullptr) {
    // From its own callback the source is removed by returning
    // G_SOURCE_REMOVE; destroying it there as well is harmless.
    if (!from_hup_source) g_source_destroy(s->hup_source);
    g_source_unref(s->hup_source);
    s->hup_source = nullptr;
    s->hup_watch = nullptr;
  }
  if (s->hup_fd >= 0) {
    ::close(s->hup_fd);
    s->hup_fd = -1;
  }
  if (!s->file) return;
  if (!s->file->keyed) {
    release_file(s->file);
  } else if (s->outstanding > 0) {
    // The caller went away in the middle of a call (killed, say); the file
    // stays for its other holders, only the call ends.
    s->file->interrupt_call();
  }
}

// A program that closed the node (or ended) before another one makes a
// request must find the port free, as after a close on the target: the
// hang-ups (and the keyed files' last closes, reap_closes) that have
// happened are taken before each request, and the request waits for the
// releases of files that had nothing in progress. A file with a request in
// progress is released when that request has ended, as a kernel does with a
// process that dies in a system call.
void UmockdevDevice::Impl::reap_hangups() {
  std::vector<std::pair<UMockdevIoctlClient*, int>> watched;
  {
    std::lock_guard lock(mu);
    for (auto& [client, s] : sessions) {
      if (s->hup_fd >= 0) watched.emplace_back(client, s->hup_fd);
    }
  }
  if (watched.empty()) return;
  std::vector<pollfd> fds;
  for (auto& w : watched) fds.push_back({w.second, 0, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) vanish(watched[i].first, false);
  }
}


// The last reference to a keyed file's directory went (a close, the end of
// the last process that held it): the kernel reports that close on the
// directory. Taken before each request, as the hang-ups are, and whenever
// the report comes.
void UmockdevDevice::Impl::reap_closes() {
  if (inotify_fd < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if (ev.len != 0) continue;  // about an entry inside, not the directory
      auto it = watches.find(ev.wd);
      if (it == watches.end()) continue;
      std::shared_ptr<DeviceFile> f = it->second;
      if ((ev.mask & IN_IGNORED) != 0) {
        watches.erase(it);
        f->watch = -1;
      }
      release_file(f);
    }
  }
}

// The first request of a connection of the run library: a new open of the
// node, or a connection for an open file that exists. Returns whether the
// request was such a record (and has been answered or queued).
bool UmockdevDevice::Impl::first_request(const std::shared_ptr<Session>& s, UMockdevIoctlClient* client,
                                         UMockdevIoctlData* arg, Job::Kind kind) {
  if (kind != Job::Kind::Write || arg->client_addr == 0 ||
      static_cast<size_t>(arg->data_len) != sizeof(drvuart_run_attach)) {
    return false;
  }
  drvuart_run_attach rec;
  std::memcpy(&rec, arg->data, sizeof rec);
  if (std::memcmp(rec.key, run_key.data(), sizeof rec.key) != 0 ||
      (rec.op != DRVUART_RUN_NEW && rec.op != DRVUART_RUN_ATTACH)) {
    return false;
  }
  const std::string token(rec.token, sizeof rec.token);
  if (!std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return true;
  }
  if (rec.op == DRVUART_RUN_ATTACH) {
    auto it = keyed_files.find(token);
    if (it == keyed_files.end()) {
      umockdev_ioctl_client_complete(client, -1, EBADF);
    } else {
      s->file = it->second;
      umockdev_ioctl_client_complete(client, 0, 0);
    }
    return true;
  }
  const std::string dir = files_dir + "/" + token;
  std::shared_ptr<DeviceFile> f = keyed_files.count(token) == 0 ? start_file(true, token) : nullptr;
  if (!f) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return true;
  }
  s->file = f;
  keyed_files[token] = f;
  // Watched by path: the board itself never opens the directory.
  f->watch = ::inotify_add_watch(inotify_fd, dir.c_str(), IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (f->watch >= 0) {
    watches[f->watch] = f;
  }
  if (f->watch < 0) {
    // Gone already (or never made): nobody holds the file.
    umockdev_ioctl_client_complete(client, -1, EIO);
    release_file(f);
    return true;
  }
  auto job = std::make_unique<Job>();
  job->kind = Job::Kind::Open;
  job->file = f;
  job->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  job->session = s;
  enqueue(std::move(job));
  return true;
}

void UmockdevDevice::Impl::enqueue(std::unique_ptr<Job> job) {
  if (job->session) ++job->session->outstanding;
  ++job->file->outstanding;
  DeviceFile& f = *job->file;
  std::lock_guard lock(f.mu);
  f.queue.push_back(std::move(job));
  f.cv.notify_one();
}

gboolean UmockdevDevice::Impl::request(UMockdevIoctlClient* client, Job::Kind kind) {
  reap_hangups();
  reap_closes();
  std::shared_ptr<Session> s;
  bool stop = false;
  {
    std::lock_guard lock(mu);
    stop = stopping;
    auto it = sessions.find(client);
    if (it != sessions.end()) s = it->second;
  }
  // A request that was still on its way when its connection ended has
  // nobody to answer to; it must not start a connection of its own.
  if (stop || gone.count(client) != 0) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }
  if (!s) s = connect(client);  // a request without a connection signal first
  if (!s) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
  }

  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (!s->file) {
    if (first_request(s, client, arg, kind)) return TRUE;
    s->file = start_file(false, "");
    if (!s->file) {
      umockdev_ioctl_client_complete(client, -1, EIO);
      return TRUE;
    }
  }
  if (s->file->released) {
    umockdev_ioctl_client_complete(client, -1, EBADF);
    return TRUE;
  }
  auto job = std::make_unique<Job>();
  // A read or write whose size the device refuses by size alone (0, or
  // more than it moves in a call) comes from the run library as a write of
  // a record with this run's key that carries only the size: no buffer of
  // that size is made on either side.
  bool size_only = false;
  if (kind == Job::Kind::Write && arg->client_addr != 0 &&
      static_cast<size_t>(arg->data_len) == sizeof(drvuart_run_size_only)) {
    drvuart_run_size_only rec;
    std::memcpy(&rec, arg->data, sizeof rec);
    if (std::memcmp(rec.key, run_key.data(), sizeof rec.key) == 0 &&
        (rec.op == DRVUART_RUN_SIZE_READ || rec.op == DRVUART_RUN_SIZE_WRITE)) {
      kind = rec.op == DRVUART_RUN_SIZE_READ ? Job::Kind::Read : Job::Kind::Write;
      job->count = static_cast<size_t>(rec.size);
      job->bad_pointer = true;  // never looked at: the size check comes first
      size_only = true;
    }
  }
  job->kind = kind;
  job->session = s;
  job->file = s->file;
  job->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
  switch (size_only ? Job::Kind::Release : kind) {  // nothing more to take from a size-only request
    case Job::Kind::Read:
      // The program's buffer (its bytes came along); the answer's bytes go
      // back into it.
      job->count = arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
      job->bad_pointer = !client_range_ok(s->pid, arg->client_addr, job->count, true);
      if (!job->bad_pointer) job->reply = umockdev_ioctl_data_ref(arg);
      break;
    case Job::Kind::Write:
      job->count = arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0;
      // The preload library has copied the bytes already; a NULL buffer
      // arrives as zeros from address 0.
      job->bad_pointer = arg->client_addr == 0;
      if (!job->bad_pointer) job->in.assign(arg->data, arg->data + std::min<size_t>(job->count, kBufferSize));
      break;
    case Job::Kind::Ioctl:
      job->cmd = static_cast<unsigned int>(umockdev_ioctl_client_get_request(client));
      translate_ioctl(*job, arg, s->pid);
      break;
    case Job::Kind::Open:
    case Job::Kind::Release:
      break;
  }
  enqueue(std::move(job));
  return TRUE;
}

// Fills the job from the program's argument: the plain value, or for the
// commands that take an address the record (and command 16's bytes) read
// from the program, each range checked first.
void UmockdevDevice::Impl::translate_ioctl(Job& job, UMockdevIoctlData* arg, pid_t pid) {
  const uint64_t value = le_value(arg->data, arg->data_len > 0 ? static_cast<size_t>(arg->data_len) : 0);
  job.value = static_cast<unsigned long>(value);
  auto resolve = [&](UMockdevIoctlData* parent, size_t offset, size_t len) -> UMockdevIoctlData* {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, len, &error);
    if (error != nullptr) g_error_free(error);
    if (d != nullptr && static_cast<size_t>(d->data_len) < len) {
      umockdev_ioctl_data_unref(d);
      d = nullptr;
    }
    return d;
  };

  switch (job.cmd) {
    case kCmdWriteMulti: {
      UMockdevIoctlData* rec = client_range_ok(pid, value, kHostMultiSize, false) ? resolve(arg, 0, kHostMultiSize)
                                                                                   : nullptr;
      if (rec == nullptr) {
        job.bad_pointer = true;
        return;
      }
      job.multi_len = static_cast<uint32_t>(le_value(rec->data, 4));
      // Outside 1..1024 the write refuses by size before it looks at the
      // bytes, so they are not fetched.
      if (job.multi_len >= 1 && job.multi_len <= kMaxTransfer) {
        const uint64_t data_ptr = le_value(rec->data + kHostMultiPtrOffset, sizeof(void*));
        UMockdevIoctlData* bytes = client_range_ok(pid, data_ptr, job.multi_len, false)
                                       ? resolve(rec, kHostMultiPtrOffset, job.multi_len)
                                       : nullptr;
        if (bytes == nullptr) {
          job.bad_data = true;
        } else {
          job.in.assign(bytes->data, bytes->data + job.multi_len);
          umockdev_ioctl_data_unref(bytes);
        }
      }
      umockdev_ioctl_data_unref(rec);
      return;
    }
    case kCmdSetParameter: {
      UMockdevIoctlData* rec = client_range_ok(pid, value, kSetupSize, false) ? resolve(arg, 0, kSetupSize) : nullptr;
      if (rec == nullptr) {
        job.bad_pointer = true;
        return;
      }
      job.in.assign(rec->data, rec->data + kSetupSize);
      umockdev_ioctl_data_unref(rec);
      return;
    }
    case kCmdGetParameter: {
      // Resolved now so that the answer can be written into it.
      UMockdevIoctlData* rec = client_range_ok(pid, value, kSetupSize, true) ? resolve(arg, 0, kSetupSize) : nullptr;
      if (rec == nullptr) job.bad_pointer = true;
      job.reply = rec;
      return;
    }
    default:
      return;
  }
}

void UmockdevDevice::Impl::answer(Job& job) {
  --job.file->outstanding;
  Session* s = job.session.get();
  if (s != nullptr) {
    --s->outstanding;
    if (!s->vanished && hung_up(s->hup_fd)) vanish(job.client, false);
  }
  if (s != nullptr && !s->vanished) {
    if (job.reply != nullptr && job.result >= 0 && !job.out.empty()) {
      umockdev_ioctl_data_update(job.reply, 0, job.out.data(), static_cast<gint>(job.out.size()));
    }
    if (job.result >= 0) {
      umockdev_ioctl_client_complete(job.client, job.result, 0);
    } else {
      umockdev_ioctl_client_complete(job.client, -1, static_cast<gint>(-job.result));
    }
  }
  // The device refused the open: nobody will hold this file.
  if (job.kind == Job::Kind::Open && job.result < 0) release_file(job.file);
  // A program that went away meanwhile gets no answer: its connection is gone.
  if (job.reply != nullptr) umockdev_ioctl_data_unref(job.reply);
  if (job.client != nullptr) g_object_unref(job.client);
  job.reply = nullptr;
  job.client = nullptr;
}

void UmockdevDevice::Impl::drain_done() {
  std::deque<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(mu);
    jobs.swap(done);
  }
  for (auto& job : jobs) answer(*job);
}

// ---------------------------------------------------------------- worker threads

void UmockdevDevice::Impl::worker_main(const std::shared_ptr<DeviceFile>& s) {
  s->process = kernel.create_process("umockdev-" + std::to_string(s->id));
  {
    std::lock_guard lock(s->process_mu);
    s->live_process = s->process.get();
    if (s->interrupted) s->live_process->interrupt();
  }
  s->data_addr = s->process->map(kBufferSize);
  s->record_addr = s->process->map(kBufferSize);
  if (s->data_addr == 0 || s->record_addr == 0) {
    s->open_error = -ENOMEM;
  } else {
    s->fd = s->process->open(path);
    if (s->fd < 0) s->open_error = s->fd;
  }
  bool prompt = false;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return !s->queue.empty(); });
      job = std::move(s->queue.front());
      s->queue.pop_front();
    }
    if (job->kind == Job::Kind::Release) {
      prompt = job->prompt;
      break;
    }
    {
      std::unique_lock lock(mu);
      idle_cv.wait(lock, [&] { return prompt_releases == 0; });
      ++calls;
      s->caller.store(job->session ? job->session->pid : -1);
      s->in_call.store(true);
    }
    monitor_cv.notify_one();
    {
      std::lock_guard lock(s->process_mu);
      s->calling = true;
    }
    run(*s, *job);
    {
      // A signal meant for this call only (its caller went away) is spent.
      std::lock_guard lock(s->process_mu);
      s->calling = false;
      if (s->call_interrupted && !s->interrupted) s->process->clear_interrupt();
      s->call_interrupted = false;
    }
    {
      std::lock_guard lock(mu);
      --calls;
      s->in_call.store(false);
    }
    finish(std::move(job));
  }
  // Ending the process closes its file: release runs now.
  {
    std::lock_guard lock(s->process_mu);
    s->live_process = nullptr;
  }
  s->process.reset();
  std::lock_guard lock(mu);
  if (prompt) --prompt_releases;
  workers.erase(s);
  --live_workers;
  idle_cv.notify_all();
}

void UmockdevDevice::Impl::run(DeviceFile& s, Job& job) {
  if (s.open_error != 0) {
    job.result = s.open_error;
    return;
  }
  kernel::Process& p = *s.process;
  switch (job.kind) {
    case Job::Kind::Read: {
      const uint32_t addr = job.bad_pointer ? kUnmapped : s.data_addr;
      job.result = p.read(s.fd, addr, job.count);
      if (job.result > 0 && !job.bad_pointer) {
        if (auto data = p.read_memory(s.data_addr, static_cast<uint32_t>(job.result))) job.out = std::move(*data);
      }
      return;
    }
    case Job::Kind::Write: {
      if (!job.in.empty()) p.write_memory(s.data_addr, job.in);
      job.result = p.write(s.fd, job.bad_pointer ? kUnmapped : s.data_addr, job.count);
      return;
    }
    case Job::Kind::Ioctl:
      break;
    case Job::Kind::Open:
      job.result = 0;  // opened as the worker started (open_error above otherwise)
      return;
    case Job::Kind::Release:
      return;
  }
  switch (job.cmd) {
    case kCmdWriteMulti: {
      uint32_t arg = kUnmapped;
      if (!job.bad_pointer) {
        // The record in the process's own layout: 32-bit length, 32-bit address.
        std::vector<uint8_t> rec;
        put_le32(rec, job.multi_len);
        put_le32(rec, job.bad_data ? kUnmapped : s.data_addr);
        static_assert(sizeof(RS_232_MULTI_DATA_INFO_USER_T) == 8);
        if (!job.in.empty()) p.write_memory(s.data_addr, job.in);
        p.write_memory(s.record_addr, rec);
        arg = s.record_addr;
      }
      job.result = p.ioctl(s.fd, job.cmd, arg);
      return;
    }
    case kCmdSetParameter:
      if (!job.bad_pointer) p.write_memory(s.record_addr, job.in);
      job.result = p.ioctl(s.fd, job.cmd, job.bad_pointer ? kUnmapped : s.record_addr);
      return;
    case kCmdGetParameter:
      job.result = p.ioctl(s.fd, job.cmd, job.bad_pointer ? kUnmapped : s.record_addr);
      if (job.result == 0 && !job.bad_pointer) {
        if (auto rec = p.read_memory(s.record_addr, kSetupSize)) job.out = std::move(*rec);
      }
      return;
    default:
      job.result = p.ioctl(s.fd, job.cmd, job.value);
      return;
  }
}

void UmockdevDevice::Impl::finish(std::unique_ptr<Job> job) {
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(mu);
    done.push_back(std::move(job));
    ++pending_wakeups;
    context = ctx;
  }
  g_main_context_invoke(context, on_wakeup, this);
}

void UmockdevDevice::Impl::monitor_main() {
  constexpr auto kLookEvery = std::chrono::milliseconds(50);
  std::unique_lock lock(mu);
  for (;;) {
    monitor_cv.wait(lock, [&] { return monitor_stop || calls > 0; });
    if (monitor_stop) return;
    std::vector<std::shared_ptr<DeviceFile>> busy;
    for (const auto& s : workers) {
      if (s->in_call.load() && s->caller.load() > 0) busy.push_back(s);
    }
    lock.unlock();
    for (const auto& s : busy) {
      if (const pid_t pid = s->caller.load(); pid > 0 && fatal_signal_pending(pid)) s->interrupt_call();
    }
    busy.clear();
    lock.lock();
    monitor_cv.wait_for(lock, kLookEvery, [&] { return monitor_stop; });
  }
}

void UmockdevDevice::Impl::interrupt_all() {
  std::lock_guard lock(mu);
  interrupting = true;
  for (const auto& s : workers) s->interrupt();
}

// ---------------------------------------------------------------- sanitizers

// GLib and umockdev are not instrumented: their own hand-overs between the
// board's main thread and the testbed's thread (futexes, atomics) are
// invisible to the thread sanitizer, which then reports the strings and
// objects they pass along as races. What those libraries do inside is left
// out; the board's own code, including everything it hands to and takes from
// them (through this unit's mutexes), is still checked.
#if defined(__SANITIZE_THREAD__)
#define DRVUART_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRVUART_TSAN 1
#endif
#endif
#ifdef DRVUART_TSAN
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libumockdev.so.0\n";
}
#endif

// ---------------------------------------------------------------- UmockdevDevice

UmockdevDevice::UmockdevDevice(kernel::Kernel& kernel, const std::string& path, unsigned major)
    : impl_(std::make_unique<Impl>(kernel, path)) {
  // The run library's size-only records carry this key; a program cannot
  // come upon it by chance.
  for (size_t got = 0; got < impl_->run_key.size();) {
    ssize_t n = ::getrandom(impl_->run_key.data() + got, impl_->run_key.size() - got, 0);
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    if (n > 0) got += static_cast<size_t>(n);
  }
  impl_->log_handler = g_log_set_handler(
      nullptr,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      filter_glib_log, nullptr);
  impl_->testbed = umockdev_testbed_new();
  // A node line and DEVNAME make the testbed create the node (the list form
  // of add_device does not); the dev attribute gives its stat the device
  // numbers.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string description = "P: /devices/" + name + "\nN: " + name + "\nE: DEVNAME=" + path +
                                  "\nE: MAJOR=" + std::to_string(major) + "\nE: MINOR=0\nE: SUBSYSTEM=" + name + "\nA: dev=" + std::to_string(major) + ":0" +
                                  "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->testbed, description.c_str(), &error)) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    g_object_unref(impl_->testbed);
    g_log_remove_handler(nullptr, impl_->log_handler);
    throw std::runtime_error("umockdev: cannot add " + path + ": " + why);
  }
  impl_->handler = umockdev_ioctl_base_new();
  g_signal_connect(impl_->handler, "client-connected", G_CALLBACK(on_client_connected), impl_.get());
  g_signal_connect(impl_->handler, "client-vanished", G_CALLBACK(on_client_vanished), impl_.get());
  g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), impl_.get());
  g_signal_connect(impl_->handler, "handle-read", G_CALLBACK(on_handle_read), impl_.get());
  g_signal_connect(impl_->handler, "handle-write", G_CALLBACK(on_handle_write), impl_.get());
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  {
    std::lock_guard lock(impl_->mu);
    impl_->socket_path = std::string(root) + "/ioctl" + path;
  }
  // The run library's open files are directories here; the kernel tells
  // when the last reference to one is gone.
  impl_->files_dir = std::string(root) + DRVUART_RUN_FILES;
  g_free(root);
  if (::mkdir(impl_->files_dir.c_str(), 0700) != 0 ||
      (impl_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) {
    const std::string why = std::strerror(errno);
    g_signal_handlers_disconnect_by_data(impl_->handler, impl_.get());
    g_object_unref(impl_->handler);
    g_object_unref(impl_->testbed);
    g_log_remove_handler(nullptr, impl_->log_handler);
    throw std::runtime_error("cannot watch the open files in " + impl_->files_dir + ": " + why);
  }
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, path.c_str(), impl_->handler, &error)) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    g_signal_handlers_disconnect_by_data(impl_->handler, impl_.get());
    g_object_unref(impl_->handler);
    g_object_unref(impl_->testbed);
    g_log_remove_handler(nullptr, impl_->log_handler);
    ::close(impl_->inotify_fd);
    throw std::runtime_error("umockdev: cannot attach a handler to " + path + ": " + why);
  }
  impl_->monitor = std::thread([impl = impl_.get()] { impl->monitor_main(); });
}

UmockdevDevice::~UmockdevDevice() {
  Impl& impl = *impl_;
  // The board is going down: what the simulated processes still wait for
  // in the device (a polled read left by a child of the program) ends now,
  // as their files would be closed under them.
  impl.interrupt_all();
  // New requests are refused from here; every connection gets its release
  // after what it has queued. vanish() touches GLib sources, so it runs on
  // the handler thread; the list goes there under mu (GLib's own hand-over
  // is not one the thread sanitizer can see).
  GMainContext* context = nullptr;
  {
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
    for (auto& [client, s] : impl.sessions) impl.closing.push_back(client);
    context = impl.ctx;
    if (context != nullptr) ++impl.pending_wakeups;
  }
  if (context != nullptr) g_main_context_invoke(context, on_closing, &impl);
  {
    // Workers end after their release; each answer they queued has its
    // wake-up pending until the handler thread has run it.
    std::unique_lock lock(impl.mu);
    impl.idle_cv.wait(lock, [&] { return impl.live_workers == 0 && impl.pending_wakeups == 0; });
    impl.monitor_stop = true;
  }
  impl.monitor_cv.notify_all();
  impl.monitor.join();
  g_signal_handlers_disconnect_by_data(impl.handler, impl_.get());
  g_object_unref(impl.testbed);  // stops its thread and removes the directory
  g_object_unref(impl.handler);
  if (impl.ctx != nullptr) g_main_context_unref(impl.ctx);
  g_log_remove_handler(nullptr, impl.log_handler);
  ::close(impl.inotify_fd);
}

void UmockdevDevice::interrupt() { impl_->interrupt_all(); }

std::string UmockdevDevice::run_key() const {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : impl_->run_key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

std::string UmockdevDevice::root_dir() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  std::string text = root != nullptr ? root : "";
  g_free(root);
  return text;
}

}  // namespace drvuart::boardtool
