// Kernel layer of the virtual board; see kernel.h.
//
// Locks: KernelState::mu guards the module, chrdev, node, symbol and process
// tables; it is never held while module code (init, exit, file operations)
// runs, because that code calls back into register_chrdev and friends.
// ProcessState::mem_mu guards one address space, ProcessState::fd_mu one
// descriptor table; neither is held across a file operation either, so a
// blocking read in one thread never stalls the other threads of the process.
#include "kernel.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "os/os_layer.h"
#include "x_dbg_drv.h"
#include "x_kernel.h"

namespace drvuart::kernel {

namespace {

// Top of the user address space (as on the 32-bit target with a 3 GiB split
// less the module area) and the lowest address a mapping may take.
constexpr uint64_t kUserTop = 0xbf000000u;
// Being above zero, it lets map return 0 for failure without clashing with a real address.
constexpr uint64_t kUserBottom = 0x00010000u;

// Rounds up to whole pages: 1 byte becomes one page, a full page stays one, one byte more becomes
// two. The 64-bit type keeps a size close to 4 GiB from wrapping to a small one.
uint64_t round_to_pages(uint64_t size) { return (size + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace

// ---------------------------------------------------------------- ModuleImage

struct ImageState {
  std::string path;
  void* handle = nullptr;
  struct module* mod = nullptr;
  // True when mark was taken at open; without it the destructor takes nothing back from the OS
  // layer.
  bool marked = false;
  os::OsLayer::ObjectMark mark;
};

namespace {

std::mutex g_images_mu;
// Holds plain pointers into the ImageState each ModuleImage owns. The destructor takes its entry
// out before the handle is closed, so a search under the lock meets open handles.
std::vector<ImageState*> g_images;  // mapped images, oldest first
// Changes whenever an image is added or removed. A caller that remembers a looked-up address can
// compare the number to learn that the address may be out of date.
std::atomic<uint64_t> g_image_generation{1};

}  // namespace

// Maps the file and finds its descriptor. On failure it returns null with the reason in *error, so
// error must point to a string. The result owns one dlopen reference, given back by the
// destructor.
std::shared_ptr<ModuleImage> ModuleImage::open(const std::string& path, std::string* error) {
  struct stat st;
  // Checked first so that a missing file is reported with the system's own reason.
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The OS objects made from here on are the image's: mark before any of
  // its code runs (its static constructors included).
  auto state = std::make_unique<ImageState>();
  state->path = path;
  // A second open of a mapped image only takes another reference: what is
  // made meanwhile is not this handle's.
  const bool already = mapped(path);
  // A null layer, either because the image was mapped before or because no OS layer exists, means
  // that no mark is taken.
  os::OsLayer* layer = already ? nullptr : os::OsLayer::current();
  if (layer != nullptr) {
    state->mark = layer->mark_objects();
    state->marked = true;
  }
  // RTLD_LOCAL: the image's symbols reach nobody but through its descriptor,
  // its export table and dlsym, as a module's reach the kernel.
  state->handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (state->handle == nullptr) {
    const char* why = ::dlerror();
    *error = why != nullptr ? why : path + ": cannot be loaded";
    return nullptr;
  }
  state->mod = static_cast<struct module*>(::dlsym(state->handle, "__this_module"));
  if (state->mod == nullptr) {
    ::dlclose(state->handle);
    *error = path + ": no module descriptor (__this_module)";
    return nullptr;
  }
  {
    std::lock_guard lock(g_images_mu);
    // The pointer stays good when state is moved below: moving a unique_ptr hands over the object
    // without changing its address.
    g_images.push_back(state.get());
    g_image_generation.fetch_add(1);
  }
  return std::shared_ptr<ModuleImage>(new ModuleImage(std::move(state)));
}

ModuleImage::ModuleImage(std::unique_ptr<ImageState> state) : state_(std::move(state)) {}

// Takes the image down in a fixed order: off the list, then the OS objects made since the mark are
// reclaimed, then the code is unmapped. Unmapping earlier would pull the code from under threads
// the module had started.
ModuleImage::~ModuleImage() {
  {
    std::lock_guard lock(g_images_mu);
    g_images.erase(std::remove(g_images.begin(), g_images.end(), state_.get()), g_images.end());
    g_image_generation.fetch_add(1);
  }
  bool code_free = true;
  if (state_->marked) {
    if (os::OsLayer* layer = os::OsLayer::current()) {
      // The name lies in the image itself, so it is copied into the string while the image is
      // still mapped.
      const char* name = state_->mod->name != nullptr ? state_->mod->name : "module";
      code_free = layer->reclaim_objects(state_->mark, std::string("module ") + name);
    }
  }
  if (!code_free) {
    // A thread of the module may still run its code: keep the image mapped.
    Assert("module image kept mapped: a thread of it is still there", __FILE__, __LINE__);
    // Skipping dlclose leaves the dlopen reference in place, although this object and its list
    // entry are gone.
    return;
  }
  ::dlclose(state_->handle);
}

struct module* ModuleImage::descriptor() const { return state_->mod; }
const std::string& ModuleImage::path() const { return state_->path; }
void* ModuleImage::symbol(const char* name) const { return ::dlsym(state_->handle, name); }

// Searches the newest image first, so when two images define the same name the one opened last
// wins. The address holds no reference on the image and goes stale once that image is unmapped.
void* ModuleImage::find_in_mapped(const char* name) {
  std::lock_guard lock(g_images_mu);
  for (auto it = g_images.rbegin(); it != g_images.rend(); ++it) {
    if (void* p = ::dlsym((*it)->handle, name)) return p;
  }
  return nullptr;
}

uint64_t ModuleImage::generation() { return g_image_generation.load(); }

bool ModuleImage::mapped(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but it does take a reference when the image is there. That
  // reference is given back at once so that the question does not keep the image mapped.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

// A module is Coming while its init runs, Live once init has returned 0 and Going from the moment
// rmmod accepts it. References can be taken in the first two states but not in the last.
enum class ModuleLife { Coming, Live, Going };

struct ModuleRec {
  struct module* mod = nullptr;
  ModuleLife life = ModuleLife::Coming;
  // Counts open files, symbol users and try_module_get callers together; rmmod refuses while it is
  // not 0.
  unsigned refs = 0;
  // The names this module put into the symbol table, so that unloading or a failed init removes
  // exactly those.
  std::vector<std::string> symbols;
  std::shared_ptr<ModuleImage> image;  // the image the module came in, if any
};

struct ChrdevRec {
  std::string name;
  const struct file_operations* fops = nullptr;
};

// The tables of one kernel, held by shared_ptr: a Process or a running C call can keep them alive
// after the Kernel object has gone.
struct KernelState {
  mutable std::mutex mu;
  std::map<struct module*, ModuleRec> modules;
  // Modules whose init succeeded, oldest first. The shutdown walks it backwards, so a module goes
  // before those it was loaded on top of.
  std::vector<struct module*> load_order;
  std::map<unsigned, ChrdevRec> chrdevs;
  // std::less<> allows a lookup by string_view without building a std::string first.
  std::map<std::string, x_dev_t, std::less<>> nodes;
  std::map<std::string, const struct kernel_symbol*, std::less<>> symbols;
  // Live processes, for the shutdown; a process that ends removes itself.
  std::map<ProcessState*, std::weak_ptr<ProcessState>> processes;
  int next_pid = 1;

  // Modules are keyed by descriptor address, so a search by name walks them all. The caller holds
  // mu and must not use the result after dropping it, as an unload may erase the record.
  ModuleRec* find_module_locked(std::string_view name) {
    for (auto& [mod, rec] : modules) {
      if (mod->name != nullptr && name == mod->name) return &rec;
    }
    return nullptr;
  }
  const ModuleRec* find_module_locked(std::string_view name) const {
    // The cast is harmless because the search changes nothing and the result becomes const again
    // on return.
    return const_cast<KernelState*>(this)->find_module_locked(name);
  }
};

// One successful open. Its file and inode are what the driver's operations receive, so private
// data the driver stores there lasts until release. Each running call holds a shared_ptr as well
// as one count in users.
struct OpenFile {
  struct file f {};
  struct inode ino {};
  // The open holds one reference on this module, and put_file gives it back after release has run.
  struct module* owner = nullptr;
  // A plain pointer, so whoever drops the last user must still hold the process state; close and
  // the kernel's shutdown both do.
  ProcessState* proc = nullptr;
  // System calls using the file, plus one for the descriptor table entry;
  // release runs when it drops to 0.
  std::atomic<int> users{1};
};

struct Mapping {
  uint32_t length = 0;  // whole pages
  unsigned prot = kProtReadWrite;
  // The contents of the user memory, length bytes long and zero at first. User addresses are
  // offsets into such buffers, not host pointers.
  std::vector<uint8_t> bytes;
};

struct ProcessState {
  int pid = 0;
  std::string name;

  mutable std::mutex mem_mu;
  std::map<uint32_t, Mapping> maps;  // by start address
  // Where map tries first. It moves on past each new mapping, so a freed address is not reused at
  // once and a stale pointer tends to hit unmapped space.
  uint64_t next_addr = kUserBottom;

  mutable std::mutex fd_mu;
  std::vector<std::shared_ptr<OpenFile>> fds = std::vector<std::shared_ptr<OpenFile>>(kMaxFiles);
  // Marks a descriptor chosen by an open whose driver call is still running. Without it a second
  // thread could pick the same number, since fd_mu is free during that call.
  std::vector<bool> reserved = std::vector<bool>(kMaxFiles, false);
  // Set under fd_mu when the process or the kernel shuts down; open then answers -ESRCH.
  bool exited = false;
  std::atomic<bool> signal_pending{false};

  // Calls fn(mapping, offset in mapping, chunk length) for each piece of
  // [addr, addr + size) when the range is wholly mapped with `prot`; false,
  // and no call, otherwise. mem_mu must be held.
  template <typename Fn>
  bool for_range_locked(uint64_t addr, uint64_t size, unsigned prot, Fn&& fn) {
    if (size == 0) return true;
    if (addr + size > (uint64_t{1} << 32)) return false;
    // Check first, so that a bad range copies nothing.
    for (int pass = 0; pass < 2; ++pass) {
      uint64_t cur = addr;
      const uint64_t end = addr + size;
      while (cur < end) {
        // upper_bound finds the first mapping that starts after cur, so the one before it is the
        // sole candidate. For cur 0x10800 and a mapping at 0x10000 that is the mapping at 0x10000,
        // with offset 0x800.
        auto it = maps.upper_bound(static_cast<uint32_t>(cur));
        if (it == maps.begin()) return false;
        --it;
        const uint64_t start = it->first;
        const uint64_t stop = start + it->second.length;
        // Fails in a gap or when a wanted right is missing. As map leaves an unmapped page behind
        // each mapping, a range that runs off the end of one fails here too.
        if (cur >= stop || (it->second.prot & prot) != prot) return false;
        const uint64_t chunk = std::min(end, stop) - cur;
        if (pass == 1) fn(it->second, static_cast<size_t>(cur - start), static_cast<size_t>(chunk));
        cur += chunk;
      }
    }
    return true;
  }
  bool range_ok(uint64_t addr, uint64_t size, unsigned prot) const {
    std::lock_guard lock(mem_mu);
    return const_cast<ProcessState*>(this)->for_range_locked(addr, size, prot,
                                                             [](Mapping&, size_t, size_t) {});
  }
};

namespace {

std::mutex g_current_mu;
std::shared_ptr<KernelState> g_current_state;
Kernel* g_current_kernel = nullptr;

// How copy_to_user, copy_from_user, access_ok and signal_pending_current learn whose memory and
// signals are meant. It is null in a thread that no ProcessContext has entered, such as one the
// module started itself.
thread_local ProcessState* t_current_process = nullptr;

// Returns a shared_ptr copy, so the tables stay valid for the caller even if the Kernel is
// destroyed meanwhile.
std::shared_ptr<KernelState> current_state() {
  std::lock_guard lock(g_current_mu);
  return g_current_state;
}

// The calling thread runs in the process's context for the scope's life.
class ProcessContext {
 public:
  // The earlier process is remembered, so scopes may nest: a read inside run_as puts back the
  // outer context when it ends.
  explicit ProcessContext(ProcessState* p) : prev_(t_current_process) { t_current_process = p; }
  ~ProcessContext() { t_current_process = prev_; }
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

 private:
  ProcessState* prev_;
};

// Returns 1 with a reference taken, or 0 when the module is unknown or Going. A null module counts
// as success without a reference, for operations that have no owner.
int get_module(KernelState& k, struct module* mod) {
  if (mod == nullptr) return 1;
  std::lock_guard lock(k.mu);
  auto it = k.modules.find(mod);
  if (it == k.modules.end() || it->second.life == ModuleLife::Going) return 0;
  ++it->second.refs;
  return 1;
}

void put_module(KernelState& k, struct module* mod) {
  if (mod == nullptr) return;
  std::lock_guard lock(k.mu);
  auto it = k.modules.find(mod);
  // The test for 0 keeps a surplus put from wrapping the unsigned count, which would block rmmod
  // for good.
  if (it != k.modules.end() && it->second.refs > 0) --it->second.refs;
}

// Drops one user of the file; the last one runs release in the context of
// the process that owns the file. Returns release's result, or 0 when the
// file is still in use.
int put_file(KernelState& k, const std::shared_ptr<OpenFile>& of, bool* released = nullptr) {
  if (released) *released = false;
  // fetch_sub returns the old value, so 1 means this was the last user. If a read is under way
  // when another thread closes, the count goes from 2 to 1 there, and the read's own put_file runs
  // release.
  if (of->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return 0;
  int result = 0;
  if (of->f.f_op != nullptr && of->f.f_op->release != nullptr) {
    ProcessContext ctx(of->proc);
    result = of->f.f_op->release(&of->ino, &of->f);
  }
  // After release, not before: release is module code, and with the reference gone rmmod could
  // unmap it while it runs.
  put_module(k, of->owner);
  if (released) *released = true;
  return result;
}

// The two lowest bits of the flags hold the access mode; the others do not matter here.
bool readable(int flags) { return (flags & 3) == kOpenReadOnly || (flags & 3) == kOpenReadWrite; }
bool writable(int flags) { return (flags & 3) == kOpenWriteOnly || (flags & 3) == kOpenReadWrite; }

}  // namespace

// ---------------------------------------------------------------- Kernel

Kernel::Kernel() : state_(std::make_shared<KernelState>()) {
  std::lock_guard lock(g_current_mu);
  // The newest kernel becomes the one the C interfaces work on.
  g_current_state = state_;
  g_current_kernel = this;
}

// Shuts down in order of dependence: open files, then modules, then the current-kernel entry. That
// entry stays until last because a module's exit calls unregister_chrdev, which finds the tables
// through it.
Kernel::~Kernel() {
  // Processes first: their files hold references on the modules.
  std::vector<std::shared_ptr<ProcessState>> procs;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [raw, weak] : state_->processes) {
      // The strong reference keeps the state alive after mu is dropped, which must happen before
      // flush and release can run.
      if (auto p = weak.lock()) procs.push_back(std::move(p));
    }
  }
  for (auto& sp : procs) {
    ProcessState* p = sp.get();
    std::vector<std::shared_ptr<OpenFile>> files;
    {
      std::lock_guard lock(p->fd_mu);
      p->exited = true;
      for (auto& slot : p->fds) {
        // Moving the entry out empties the slot, so a later close from the Process object finds
        // nothing and gets -EBADF.
        if (slot) files.push_back(std::move(slot));
      }
    }
    for (auto& of : files) {
      if (of->f.f_op != nullptr && of->f.f_op->flush != nullptr) {
        ProcessContext ctx(p);
        of->f.f_op->flush(&of->f, p);
      }
      put_file(*state_, of);
    }
  }
  std::vector<struct module*> order;
  {
    std::lock_guard lock(state_->mu);
    order = state_->load_order;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if ((*it)->name != nullptr) rmmod((*it)->name);
  }
  std::lock_guard lock(g_current_mu);
  if (g_current_kernel == this) {
    // Cleared just when it still names this kernel; a newer one that has taken the place keeps it.
    g_current_kernel = nullptr;
    g_current_state.reset();
  }
}

Kernel* Kernel::current() {
  std::lock_guard lock(g_current_mu);
  return g_current_kernel;
}

// Creates a name for a device number; no driver needs to be registered yet. A minor above 255 is
// accepted here, but open answers -ENXIO for it.
int Kernel::mknod(std::string_view path, unsigned major, unsigned minor) {
  if (path.empty() || major >= CHRDEV_MAJOR_MAX || minor > MINORMASK) return -EINVAL;
  std::lock_guard lock(state_->mu);
  if (state_->nodes.count(path) != 0) return -EEXIST;
  state_->nodes.emplace(std::string(path), MKDEV(major, minor));
  return 0;
}

int Kernel::unlink(std::string_view path) {
  std::lock_guard lock(state_->mu);
  auto it = state_->nodes.find(path);
  if (it == state_->nodes.end()) return -ENOENT;
  // Files already open carry on, because the path is looked up in open and not again.
  state_->nodes.erase(it);
  return 0;
}

namespace {

// Loads `mod` (from `image`, or linked into the program when it is null).
int load_module(KernelState& k, struct module* mod, std::shared_ptr<ModuleImage> image) {
  if (mod == nullptr || mod->name == nullptr || mod->name[0] == '\0') return -EINVAL;
  {
    std::lock_guard lock(k.mu);
    // Both tests are needed: the same descriptor loaded twice, and a different module that bears
    // the same name.
    if (k.modules.count(mod) != 0 || k.find_module_locked(mod->name) != nullptr) return -EEXIST;
    ModuleRec rec;
    rec.mod = mod;
    for (const kernel_symbol* s = mod->syms; s != nullptr && s < mod->syms_end; ++s) {
      if (s->owner != mod || s->name == nullptr) continue;  // another module's entry in the same program
      auto known = k.symbols.find(std::string_view(s->name));
      if (known != k.symbols.end() && known->second->owner == mod && known->second->value == s->value) {
        continue;  // the same export written in two units of the module
      }
      if (known != k.symbols.end()) {
        // Another loaded module exports the same name: refuse the load
        // rather than let a lookup reach the wrong code.
        for (const auto& name : rec.symbols) k.symbols.erase(name);
        return -EEXIST;
      }
      k.symbols.emplace(s->name, s);
      // Recorded as it is added, so a later clash in this loop can undo just this module's share.
      rec.symbols.emplace_back(s->name);
    }
    rec.image = std::move(image);
    k.modules.emplace(mod, std::move(rec));
  }
  const int result = mod->init != nullptr ? mod->init() : 0;
  // Declared before the lock guard, hence destroyed after it. The image destructor can call back
  // into the kernel, which needs mu to be free.
  std::shared_ptr<ModuleImage> released;  // unmapped after the lock is dropped
  std::lock_guard lock(k.mu);
  auto it = k.modules.find(mod);
  if (result != 0) {
    for (const auto& name : it->second.symbols) k.symbols.erase(name);
    released = std::move(it->second.image);
    k.modules.erase(it);
    return result;
  }
  it->second.life = ModuleLife::Live;
  // Entered after init has succeeded, so the shutdown never meets a module whose init failed.
  k.load_order.push_back(mod);
  return 0;
}

}  // namespace

int Kernel::insmod(struct module* mod) { return load_module(*state_, mod, nullptr); }

// A missing file gives -ENOENT and one that cannot be mapped or has no descriptor gives -ENOEXEC.
// Otherwise the result is that of the load, so a failing init passes its own code through.
int Kernel::insmod_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -ENOENT;
  std::string error;
  std::shared_ptr<ModuleImage> image = ModuleImage::open(path, &error);
  if (!image) {
    UTIL_Printf("insmod: %s\n", error.c_str());
    return -ENOEXEC;
  }
  // Read before the call: arguments may be evaluated in either order, and image could already be
  // moved from.
  struct module* mod = image->descriptor();
  return load_module(*state_, mod, std::move(image));
}

// Unloads in three steps: mark Going under the lock, run exit without it, then remove the records
// under it again. name may point into the module's own image, as in the shutdown, so it is not
// read after the first step.
int Kernel::rmmod(std::string_view name) {
  struct module* mod = nullptr;
  {
    std::lock_guard lock(state_->mu);
    ModuleRec* rec = state_->find_module_locked(name);
    if (rec == nullptr) return -ENOENT;
    // A module still in init, already leaving, in use or without an exit function cannot go.
    if (rec->life != ModuleLife::Live || rec->refs != 0 || rec->mod->exit == nullptr) return -EBUSY;
    rec->life = ModuleLife::Going;  // from here no open or symbol_get takes a reference
    mod = rec->mod;
  }
  mod->exit();
  std::shared_ptr<ModuleImage> image;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->modules.find(mod);
    // The table points at descriptors inside the image, so these entries must leave before the
    // image does.
    for (const auto& sym : it->second.symbols) state_->symbols.erase(sym);
    image = std::move(it->second.image);
    state_->modules.erase(it);
    state_->load_order.erase(std::remove(state_->load_order.begin(), state_->load_order.end(), mod),
                             state_->load_order.end());
  }
  // The last reference to the image: it is unmapped here, outside the lock
  // (taking back what the module left may wait for a handler).
  image.reset();
  return 0;
}

// Also true while init or exit is still running, since the record exists from before init until
// after exit.
bool Kernel::module_loaded(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  return state_->find_module_locked(name) != nullptr;
}

std::optional<unsigned> Kernel::module_refcount(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  const ModuleRec* rec = state_->find_module_locked(name);
  if (rec == nullptr) return std::nullopt;
  return rec->refs;
}

std::vector<ModuleInfo> Kernel::modules() const {
  std::lock_guard lock(state_->mu);
  std::vector<ModuleInfo> out;
  // A module still in init is not in load_order and so not listed. at() finds its record because
  // rmmod erases both entries under one lock.
  for (struct module* m : state_->load_order) out.push_back({m->name, state_->modules.at(m).refs});
  return out;
}

bool Kernel::chrdev_registered(unsigned major) const {
  std::lock_guard lock(state_->mu);
  return state_->chrdevs.count(major) != 0;
}

std::optional<std::string> Kernel::chrdev_name(unsigned major) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->chrdevs.find(major);
  if (it == state_->chrdevs.end()) return std::nullopt;
  return it->second.name;
}

// Takes no reference, unlike __symbol_get, so the caller must see to it that the module stays
// loaded.
const void* Kernel::find_symbol(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->symbols.find(name);
  return it == state_->symbols.end() ? nullptr : it->second->value;
}

std::unique_ptr<Process> Kernel::create_process(std::string name) {
  auto ps = std::make_shared<ProcessState>();
  ps->name = std::move(name);
  {
    std::lock_guard lock(state_->mu);
    ps->pid = state_->next_pid++;
    // The table holds a weak reference, so it does not keep a process alive by itself; the Process
    // destructor removes the entry.
    state_->processes.emplace(ps.get(), ps);
  }
  return std::unique_ptr<Process>(new Process(state_, std::move(ps)));
}

// ---------------------------------------------------------------- Process

Process::Process(std::shared_ptr<KernelState> kernel, std::shared_ptr<ProcessState> state)
    : kernel_(std::move(kernel)), state_(std::move(state)) {}

Process::~Process() {
  // A copied list, because close takes fd_mu itself. Closing runs flush and release before the
  // process leaves the kernel's table.
  std::vector<int> fds = open_descriptors();
  for (int fd : fds) close(fd);
  {
    std::lock_guard lock(state_->fd_mu);
    state_->exited = true;
  }
  std::lock_guard lock(kernel_->mu);
  kernel_->processes.erase(state_.get());
}

int Process::pid() const { return state_->pid; }
const std::string& Process::name() const { return state_->name; }

// Returns the start of a zeroed mapping, or 0 when size is 0 or no gap is large enough. With one
// page mapped at 0x10000, the next search starts two pages higher, leaving a guard page between.
UserAddr Process::map(uint32_t size, unsigned prot) {
  if (size == 0) return 0;
  const uint64_t length = round_to_pages(size);
  std::lock_guard lock(state_->mem_mu);
  auto fits = [&](uint64_t at) {
    // Comes first: it keeps at below kUserTop, so the narrowing to 32 bits below loses nothing.
    if (at + length + kPageSize > kUserTop) return false;
    // The first mapping at or after at, and the one before it, are the two neighbours that could
    // be too close; others lie farther off.
    auto next = state_->maps.lower_bound(static_cast<uint32_t>(at));
    if (next != state_->maps.end() && at + length + kPageSize > next->first) return false;
    if (next != state_->maps.begin()) {
      auto prev = std::prev(next);
      if (uint64_t{prev->first} + prev->second.length + kPageSize > at) return false;
    }
    return true;
  };
  uint64_t at = state_->next_addr;
  if (!fits(at)) {
    // Wrapped: first fit from the bottom, each mapping followed by a guard page.
    at = kUserBottom;
    for (const auto& [start, m] : state_->maps) {
      if (fits(at)) break;
      // Moves past this mapping and its guard page. max keeps at from stepping back.
      at = std::max<uint64_t>(at, uint64_t{start} + m.length + kPageSize);
    }
    if (!fits(at)) return 0;
  }
  Mapping m;
  m.length = static_cast<uint32_t>(length);
  m.prot = prot;
  m.bytes.assign(static_cast<size_t>(length), 0);
  state_->maps.emplace(static_cast<uint32_t>(at), std::move(m));
  state_->next_addr = at + length + kPageSize;
  return static_cast<UserAddr>(at);
}

int Process::unmap(UserAddr addr) {
  std::lock_guard lock(state_->mem_mu);
  // Works on a whole mapping, named by its start address; an address inside one gives -EINVAL.
  return state_->maps.erase(addr) != 0 ? 0 : -EINVAL;
}

int Process::protect(UserAddr addr, unsigned prot) {
  std::lock_guard lock(state_->mem_mu);
  auto it = state_->maps.find(addr);
  if (it == state_->maps.end()) return -EINVAL;
  it->second.prot = prot;
  return 0;
}

bool Process::is_mapped(UserAddr addr, uint32_t size, unsigned prot) const {
  return state_->range_ok(addr, size, prot);
}

bool Process::write_memory(UserAddr addr, std::span<const uint8_t> data) {
  std::lock_guard lock(state_->mem_mu);
  size_t done = 0;
  // Asks for no access right, so a test can fill a buffer that the driver itself may not write to.
  // done tracks the place in data while off is the place in the mapping.
  return state_->for_range_locked(addr, data.size(), kProtNone, [&](Mapping& m, size_t off, size_t n) {
    std::memcpy(m.bytes.data() + off, data.data() + done, n);
    done += n;
  });
}

bool Process::write_memory(UserAddr addr, std::string_view text) {
  return write_memory(addr, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<uint8_t>> Process::read_memory(UserAddr addr, uint32_t size) const {
  std::vector<uint8_t> out(size);
  std::lock_guard lock(state_->mem_mu);
  size_t done = 0;
  if (!state_->for_range_locked(addr, size, kProtNone, [&](Mapping& m, size_t off, size_t n) {
        std::memcpy(out.data() + done, m.bytes.data() + off, n);
        done += n;
      })) {
    return std::nullopt;
  }
  return out;
}

// Finds the driver, takes a module reference, reserves a descriptor, calls the driver's open
// without locks and then fills the slot. Each failure after the reference was taken gives it back.
int Process::open(std::string_view path, int flags) {
  {
    std::lock_guard lock(state_->fd_mu);
    if (state_->exited) return -ESRCH;
  }
  auto of = std::make_shared<OpenFile>();
  of->proc = state_.get();
  of->f.f_flags = static_cast<unsigned>(flags);
  {
    std::lock_guard lock(kernel_->mu);
    auto node = kernel_->nodes.find(path);
    if (node == kernel_->nodes.end()) return -ENOENT;
    auto dev = kernel_->chrdevs.find(MAJOR(node->second));
    // register_chrdev covers minors 0 to 255 of its major.
    if (dev == kernel_->chrdevs.end() || MINOR(node->second) > 255) return -ENXIO;
    of->ino.i_rdev = node->second;
    of->f.f_op = dev->second.fops;
    of->owner = dev->second.fops->owner;
    if (of->owner != nullptr) {
      auto mod = kernel_->modules.find(of->owner);
      // A module still Coming may be opened, since its init can register the device before it
      // returns; one that is Going may not.
      if (mod == kernel_->modules.end() || mod->second.life == ModuleLife::Going) return -ENXIO;
      // Taken under the same lock as the lookup, so rmmod cannot get in between and unload the
      // operations just found.
      ++mod->second.refs;
    }
  }
  int fd = -1;
  {
    std::lock_guard lock(state_->fd_mu);
    if (!state_->exited) {
      // Picks the lowest free number from 3 up; 0 to 2 are not handed out.
      for (int i = 3; i < kMaxFiles; ++i) {
        if (!state_->fds[i] && !state_->reserved[i]) {
          fd = i;
          state_->reserved[i] = true;
          break;
        }
      }
    }
  }
  if (fd < 0) {
    put_module(*kernel_, of->owner);
    return state_->exited ? -ESRCH : -EMFILE;
  }
  int result = 0;
  if (of->f.f_op->open != nullptr) {
    ProcessContext ctx(state_.get());
    result = of->f.f_op->open(&of->ino, &of->f);
  }
  std::lock_guard lock(state_->fd_mu);
  state_->reserved[fd] = false;
  if (result != 0) {
    // The driver refused, so its release is not called; the module reference is all there is to
    // undo.
    put_module(*kernel_, of->owner);
    return result;
  }
  state_->fds[fd] = std::move(of);
  return fd;
}

namespace {

std::shared_ptr<OpenFile> get_file(ProcessState& p, int fd) {
  if (fd < 0 || fd >= kMaxFiles) return nullptr;
  std::lock_guard lock(p.fd_mu);
  std::shared_ptr<OpenFile> of = p.fds[fd];
  // Counted under fd_mu, which close also takes to empty the slot. So either the caller has its
  // count before close drops the table's, or it finds no file.
  if (of) of->users.fetch_add(1, std::memory_order_acq_rel);
  return of;
}

}  // namespace

int Process::close(int fd) {
  std::shared_ptr<OpenFile> of;
  if (fd >= 0 && fd < kMaxFiles) {
    std::lock_guard lock(state_->fd_mu);
    // Emptying the slot under the lock lets just one of two racing closes go on; the other gets
    // -EBADF.
    of = std::move(state_->fds[fd]);
  }
  if (!of) return -EBADF;
  int flushed = 0;
  if (of->f.f_op->flush != nullptr) {
    ProcessContext ctx(state_.get());
    // flush runs on each close, while release waits for the last user, which may be a read in
    // another thread.
    flushed = of->f.f_op->flush(&of->f, state_.get());
  }
  bool released = false;
  const int result = put_file(*kernel_, of, &released);
  return released ? result : flushed;
}

ssize_t Process::read(int fd, UserAddr buf, size_t count) {
  auto of = get_file(*state_, fd);
  if (!of) return -EBADF;
  ssize_t result;
  if (!readable(static_cast<int>(of->f.f_flags))) {
    result = -EBADF;
  } else if (of->f.f_op->read == nullptr) {
    result = -EINVAL;
  } else {
    ProcessContext ctx(state_.get());
    // buf is a number in the process's address space dressed as a pointer. The driver must hand it
    // to copy_to_user and not dereference it. The position pointer is the one write uses too, so
    // both share one file position.
    result = of->f.f_op->read(&of->f, reinterpret_cast<char*>(static_cast<uintptr_t>(buf)), count, &of->f.f_pos);
  }
  put_file(*kernel_, of);
  return result;
}

ssize_t Process::write(int fd, UserAddr buf, size_t count) {
  auto of = get_file(*state_, fd);
  if (!of) return -EBADF;
  ssize_t result;
  if (!writable(static_cast<int>(of->f.f_flags))) {
    result = -EBADF;
  } else if (of->f.f_op->write == nullptr) {
    result = -EINVAL;
  } else {
    ProcessContext ctx(state_.get());
    result = of->f.f_op->write(&of->f, reinterpret_cast<const char*>(static_cast<uintptr_t>(buf)), count,
                               &of->f.f_pos);
  }
  put_file(*kernel_, of);
  return result;
}

int Process::ioctl(int fd, unsigned int cmd, unsigned long arg) {
  auto of = get_file(*state_, fd);
  if (!of) return -EBADF;
  int result;
  if (of->f.f_op->ioctl == nullptr) {
    result = -ENOTTY;
  } else {
    ProcessContext ctx(state_.get());
    result = of->f.f_op->ioctl(&of->ino, &of->f, cmd, arg);
  }
  put_file(*kernel_, of);
  return result;
}

// Sets a flag and wakes nobody: a waiting driver notices when it next asks signal_pending_current.
// The flag stays set until clear_interrupt.
void Process::interrupt() { state_->signal_pending.store(true); }

bool Process::interrupted() const { return state_->signal_pending.load(); }

void Process::clear_interrupt() { state_->signal_pending.store(false); }

// Lets a caller run driver code directly, with user copies reaching this process's memory.
void Process::run_as(const std::function<void()>& fn) {
  ProcessContext ctx(state_.get());
  fn();
}

std::vector<int> Process::open_descriptors() const {
  std::lock_guard lock(state_->fd_mu);
  std::vector<int> out;
  for (int i = 0; i < kMaxFiles; ++i) {
    if (state_->fds[i]) out.push_back(i);
  }
  return out;
}

}  // namespace drvuart::kernel

// ---------------------------------------------------------------- C interfaces

using drvuart::kernel::ChrdevRec;
using drvuart::kernel::kProtRead;
using drvuart::kernel::kProtWrite;
using drvuart::kernel::ModuleLife;

namespace {

drvuart::kernel::ProcessState* calling_process() { return drvuart::kernel::t_current_process; }

}  // namespace

extern "C" {

// A fixed major returns 0 and major 0 returns the number chosen: 254 at first, then 253 if that is
// taken. fops is kept by pointer, so it must stay valid until unregister_chrdev.
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops) {
  auto k = drvuart::kernel::current_state();
  if (!k) return -ENODEV;
  if (fops == nullptr || major >= CHRDEV_MAJOR_MAX) return -EINVAL;
  std::lock_guard lock(k->mu);
  if (major == 0) {
    // As the kernel does: the highest free major below 255.
    for (unsigned m = 254; m > 0; --m) {
      if (k->chrdevs.count(m) == 0) {
        k->chrdevs.emplace(m, ChrdevRec{name != nullptr ? name : "", fops});
        return static_cast<int>(m);
      }
    }
    return -EBUSY;
  }
  if (k->chrdevs.count(major) != 0) return -EBUSY;
  k->chrdevs.emplace(major, ChrdevRec{name != nullptr ? name : "", fops});
  return 0;
}

void unregister_chrdev(unsigned int major, const char* name) {
  (void)name;  // the registration is found by its major, as in the kernel
  auto k = drvuart::kernel::current_state();
  if (!k) return;
  std::lock_guard lock(k->mu);
  // Files already open keep their own operations pointer; just new opens fail.
  k->chrdevs.erase(major);
}

// Returns the number of bytes not copied, which is 0 or the full n and never a part. A thread
// without a process gets n.
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
  auto* p = calling_process();
  if (p == nullptr) return n;
  const uint64_t addr = reinterpret_cast<uintptr_t>(to);
  const auto* src = static_cast<const uint8_t*>(from);
  size_t done = 0;
  std::lock_guard lock(p->mem_mu);
  const bool ok = p->for_range_locked(addr, n, kProtWrite, [&](drvuart::kernel::Mapping& m, size_t off, size_t len) {
    std::memcpy(m.bytes.data() + off, src + done, len);
    done += len;
  });
  return ok ? 0 : n;
}

unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
  auto* p = calling_process();
  if (p == nullptr) return n;
  const uint64_t addr = reinterpret_cast<uintptr_t>(from);
  auto* dst = static_cast<uint8_t*>(to);
  size_t done = 0;
  std::lock_guard lock(p->mem_mu);
  // Needs the read right where copy_to_user needs the write right, so a buffer can be good for one
  // direction alone.
  const bool ok = p->for_range_locked(addr, n, kProtRead, [&](drvuart::kernel::Mapping& m, size_t off, size_t len) {
    std::memcpy(dst + done, m.bytes.data() + off, len);
    done += len;
  });
  return ok ? 0 : n;
}

// The answer holds for the moment of the call, as another thread may unmap the range afterwards;
// the copy functions check again for themselves.
int access_ok(int type, const void __user* addr, unsigned long size) {
  auto* p = calling_process();
  if (p == nullptr) return 0;
  const unsigned prot = type == VERIFY_WRITE ? kProtWrite : kProtRead;
  return p->range_ok(reinterpret_cast<uintptr_t>(addr), size, prot) ? 1 : 0;
}

int signal_pending_current(void) {
  auto* p = calling_process();
  // A thread without a process has no signals, so it gets 0.
  return (p != nullptr && p->signal_pending.load()) ? 1 : 0;
}

void mutex_lock(struct mutex* lock) { pthread_mutex_lock(&lock->m_lock); }
void mutex_unlock(struct mutex* lock) { pthread_mutex_unlock(&lock->m_lock); }

int try_module_get(struct module* mod) {
  if (mod == nullptr) return 1;
  auto k = drvuart::kernel::current_state();
  if (!k) return 0;
  return drvuart::kernel::get_module(*k, mod);
}

void module_put(struct module* mod) {
  if (mod == nullptr) return;
  auto k = drvuart::kernel::current_state();
  if (k) drvuart::kernel::put_module(*k, mod);
}

unsigned int module_refcount(struct module* mod) {
  auto k = drvuart::kernel::current_state();
  if (!k || mod == nullptr) return 0;
  std::lock_guard lock(k->mu);
  auto it = k->modules.find(mod);
  return it == k->modules.end() ? 0 : it->second.refs;
}

// Takes a reference on the exporting module, so the returned address stays valid until the
// matching __symbol_put. A module that is Going gives null.
const void* __symbol_get(const char* name) {
  auto k = drvuart::kernel::current_state();
  if (!k || name == nullptr) return nullptr;
  std::lock_guard lock(k->mu);
  auto it = k->symbols.find(std::string_view(name));
  if (it == k->symbols.end()) return nullptr;
  auto mod = k->modules.find(it->second->owner);
  if (mod == k->modules.end() || mod->second.life == ModuleLife::Going) return nullptr;
  ++mod->second.refs;
  return it->second->value;
}

void __symbol_put(const char* name) {
  auto k = drvuart::kernel::current_state();
  if (!k || name == nullptr) return;
  std::lock_guard lock(k->mu);
  auto it = k->symbols.find(std::string_view(name));
  if (it == k->symbols.end()) return;
  auto mod = k->modules.find(it->second->owner);
  // The reference is found through the symbol's owner, so __symbol_put needs the same name that
  // was passed to __symbol_get.
  if (mod != k->modules.end() && mod->second.refs > 0) --mod->second.refs;
}

}  // extern "C"
