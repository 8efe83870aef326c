// The kernel layer of the virtual board: module loading with owner reference
// counts and exported symbols, the character-device table, device nodes, and
// processes with 32-bit user address spaces and descriptor tables.
//
// A module sees it only through the C interfaces of x_module.h and
// x_kernel.h; those route to the one live Kernel (Kernel::current()). The
// board program and the tests drive it through the classes below.
//
// Threads: every member may be called from any thread. A process's system
// calls run on the calling thread, which is that process's "current" context
// for the duration of the call (copy_to_user and friends act on it), so
// several processes can be in the device at once on different threads.
//
// Results follow the kernel's convention: a count or 0 on success, a negative
// errno (-EBADF, -ENOENT, -EBUSY, ...) on failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "x_module.h"

namespace drvuart::kernel {

using UserAddr = uint32_t;  // an address in a process's 32-bit user space

// Mapping protections (combine with |).
inline constexpr unsigned kProtNone = 0;
inline constexpr unsigned kProtRead = 1;
inline constexpr unsigned kProtWrite = 2;
inline constexpr unsigned kProtReadWrite = kProtRead | kProtWrite;

inline constexpr uint32_t kPageSize = 4096;
inline constexpr int kMaxFiles = 1024;  // descriptors per process: 0 .. 1023

// Open flags for Process::open (the usual values).
inline constexpr int kOpenReadOnly = 0;
inline constexpr int kOpenWriteOnly = 1;
inline constexpr int kOpenReadWrite = 2;

struct KernelState;
struct ProcessState;

class Process;

struct ModuleInfo {
  std::string name;
  unsigned refcount = 0;
};

struct ImageState;

// A module image: a shared object mapped with dlopen and unmapped with
// dlclose once its last handle goes, so that a module loaded again starts
// from its pristine static data, as after a real insmod. Its descriptor is
// the symbol __this_module.
//
// While an image is mapped, the OS objects made since it was opened belong
// to it: when it goes, every semaphore, event group, thread and interrupt
// handler still there is reported through Assert and taken back (a thread
// cannot be: the image then stays mapped, and that is reported too).
class ModuleImage {
 public:
  // nullptr and *error when the file cannot be loaded or has no descriptor.
  static std::shared_ptr<ModuleImage> open(const std::string& path, std::string* error);
  ~ModuleImage();
  ModuleImage(const ModuleImage&) = delete;
  ModuleImage& operator=(const ModuleImage&) = delete;

  struct module* descriptor() const;
  const std::string& path() const;
  void* symbol(const char* name) const;  // dlsym in this image only

  // The symbol in the most recently opened image still mapped that has it;
  // nullptr when none has. The generation changes with every open and
  // unmapping, so callers may cache a lookup until it moves.
  static void* find_in_mapped(const char* name);
  static uint64_t generation();
  // True while the file is mapped in this process (by anyone).
  static bool mapped(const std::string& path);

 private:
  explicit ModuleImage(std::unique_ptr<ImageState> state);
  std::unique_ptr<ImageState> state_;
};

class Kernel {
 public:
  Kernel();   // boots; becomes Kernel::current() (one live at a time)
  ~Kernel();  // ends every process (closing its files), then unloads every module
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel* current();

  // ---- device nodes (mknod-like) ----
  // 0, -EEXIST when the path exists, -EINVAL for an empty path.
  int mknod(std::string_view path, unsigned major, unsigned minor);
  int unlink(std::string_view path);  // 0 or -ENOENT

  // ---- modules ----
  // Runs the module's init; it stays loaded only when init returns 0, and
  // that result is returned. -EEXIST when a module of that name is loaded,
  // -EINVAL for NULL or a module without a name.
  int insmod(struct module* mod);
  // Loads the module image at `path` and then the module in it, as above:
  // -ENOENT when there is no such file, -ENOEXEC when it is no loadable
  // image. An unload (or a failed init) releases the image: the module's
  // statics do not survive into the next load.
  int insmod_file(const std::string& path);
  // 0 after the module's exit has run; -EBUSY while its owner reference count
  // is not 0 or it has no exit; -ENOENT when no such module is loaded.
  int rmmod(std::string_view name);
  bool module_loaded(std::string_view name) const;
  std::optional<unsigned> module_refcount(std::string_view name) const;
  std::vector<ModuleInfo> modules() const;  // like lsmod

  // ---- character devices (what register_chrdev put in the table) ----
  bool chrdev_registered(unsigned major) const;
  std::optional<std::string> chrdev_name(unsigned major) const;

  // ---- exported symbols of the loaded modules ----
  // Address of the symbol, or nullptr; takes no reference.
  const void* find_symbol(std::string_view name) const;

  // ---- processes ----
  // The process lives until its handle is destroyed (its files are closed
  // then) or the kernel shuts down, whichever comes first.
  std::unique_ptr<Process> create_process(std::string name = "proc");

 private:
  friend class Process;
  std::shared_ptr<KernelState> state_;
};

class Process {
 public:
  ~Process();  // exit: closes every open descriptor (flush, then release)
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;
  const std::string& name() const;

  // ---- memory (mmap-like) ----
  // Maps `size` bytes (rounded up to whole pages, zero-filled) at a fresh
  // address, with an unmapped guard page after it. Returns the address, or 0
  // when size is 0 or the address space is full.
  UserAddr map(uint32_t size, unsigned prot = kProtReadWrite);
  // Unmaps the mapping that starts at addr: 0 or -EINVAL.
  int unmap(UserAddr addr);
  // Changes the protection of the mapping that starts at addr: 0 or -EINVAL.
  int protect(UserAddr addr, unsigned prot);
  bool is_mapped(UserAddr addr, uint32_t size, unsigned prot = kProtRead) const;

  // The board's view of the process memory (ignores protections, as a
  // debugger would): false, nothing done, when the range is not wholly mapped.
  bool write_memory(UserAddr addr, std::span<const uint8_t> data);
  bool write_memory(UserAddr addr, std::string_view text);
  std::optional<std::vector<uint8_t>> read_memory(UserAddr addr, uint32_t size) const;

  // ---- system calls on descriptors (run on the calling thread) ----
  // The lowest free descriptor, from 3 (0 to 2 are taken as in a fresh
  // process). -ENOENT (no node), -ENXIO (no driver for the major, or its
  // module is being unloaded), -EMFILE, -ESRCH once the process has ended
  // (also by a kernel shutdown), or what the device's open returned.
  int open(std::string_view path, int flags = kOpenReadWrite);
  // Flush, then release, unless a system call of another thread still uses
  // the file: its release then runs when that call returns. Returns the
  // result of release, or of flush when release was left to the other call.
  // -EBADF for a descriptor that is not open.
  int close(int fd);
  ssize_t read(int fd, UserAddr buf, size_t count);
  ssize_t write(int fd, UserAddr buf, size_t count);
  int ioctl(int fd, unsigned int cmd, unsigned long arg);
  std::vector<int> open_descriptors() const;

  // ---- signals ----
  // Delivers a terminating signal: from now on the process's long waits in
  // the device (signal_pending_current()) give up and its system calls
  // return what they have. It stays pending: the process is on its way out.
  void interrupt();
  bool interrupted() const;
  // Withdraws it: the signal was meant to end one system call only (its
  // caller went away while other holders of the process's file go on).
  void clear_interrupt();

  // Runs fn on the calling thread as this process, the way its system calls
  // run: a module function the board calls for it (an exported host-file
  // operation, say) then sees the process's signals.
  void run_as(const std::function<void()>& fn);

 private:
  friend class Kernel;
  Process(std::shared_ptr<KernelState> kernel, std::shared_ptr<ProcessState> state);
  std::shared_ptr<KernelState> kernel_;
  std::shared_ptr<ProcessState> state_;
};

}  // namespace drvuart::kernel
