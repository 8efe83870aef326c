// The kernel layer on its own: user copies against a process's mappings,
// descriptor numbering, the file-operation calls, the chrdev table, module
// load/unload with owner references and exported symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"
#include "x_kernel.h"
#include "x_module.h"

namespace {

using drvuart::kernel::Kernel;
using drvuart::kernel::kPageSize;
using drvuart::kernel::kProtRead;
using drvuart::kernel::kProtReadWrite;
using drvuart::kernel::kProtWrite;
using drvuart::kernel::Process;
using drvuart::kernel::UserAddr;

// The node made in SetUp and the registration in probe_mod_init must both use this major. It also
// has to stay clear of 241, which a test expects to have no driver, and of 254 and 253, which
// another expects as dynamic majors.
constexpr unsigned kProbeMajor = 240;

// ---- a probe device: its operations expose what the kernel hands them ----

struct Probe {
  // Guards the call list, the two read flags and the copy results, because file operations may run
  // on several threads at once. Tests read the copy results without it, but only after their own
  // system call has returned.
  std::mutex mu;
  std::vector<std::string> calls;  // "open", "flush", "release", ...
  // Handed back unchanged by probe_open and probe_release, so a test sets one before the system
  // call to play a device that refuses.
  int open_result = 0;
  int release_result = 0;
  // SetUp fills this with 0xa0 to 0xdf. No byte is zero, so copied data can't be mistaken for a
  // fresh mapping, which reads as zeros.
  uint8_t pattern[64] = {};
  uint8_t received[64] = {};
  // The copy function's own return value: 0 after a full copy, otherwise the bytes left over.
  // Tests expect the whole length on a fault, which shows that nothing was copied in part.
  unsigned long last_not_copied = 0;
  // A read of size 999 blocks until `unblock` is set.
  std::condition_variable cv;
  // Set under `mu` just before the read blocks, so a test that sees it knows the call is already
  // inside the device.
  bool in_read = false;
  bool unblock = false;
  void note(const std::string& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
  }
};
// The file operations are plain functions and reach the fixture's Probe through this pointer. It
// must stay set until the kernel is gone, since shutdown can still call flush and release.
Probe* g_probe = nullptr;

// The minor goes into the note, so opening the fixture's node records "open 7". The note comes
// before the result, so a refused open is recorded too.
int probe_open(struct inode* ino, struct file* f) {
  g_probe->note("open " + std::to_string(MINOR(ino->i_rdev)));
  f->private_data = g_probe;
  return g_probe->open_result;
}
// When release has to wait for a running operation, this 0 is what close returns.
int probe_flush(struct file*, fl_owner_t) {
  g_probe->note("flush");
  return 0;
}
int probe_release(struct inode*, struct file*) {
  g_probe->note("release");
  return g_probe->release_result;
}
// read: copy_to_user of `size` pattern bytes; returns size or -EFAULT.
ssize_t probe_read(struct file*, char __user* buf, size_t size, loff_t*) {
  // This path returns 0 without touching the user buffer or `last_not_copied`; it exists to hold a
  // system call open while another thread closes the descriptor.
  if (size == 999) {
    std::unique_lock lock(g_probe->mu);
    g_probe->in_read = true;
    g_probe->cv.notify_all();
    // The wait gives up `mu` while it sleeps, which lets the test take the lock and set `unblock`.
    // The predicate covers spurious wakeups and a flag set early.
    g_probe->cv.wait(lock, [] { return g_probe->unblock; });
    return 0;
  }
  // Copied without the lock, since `pattern` does not change once SetUp has filled it.
  const unsigned long left = copy_to_user(buf, g_probe->pattern, size);
  std::lock_guard lock(g_probe->mu);
  g_probe->last_not_copied = left;
  return left != 0 ? -EFAULT : static_cast<ssize_t>(size);
}
// write: copy_from_user of `size` bytes; `received` shows what the copy left.
ssize_t probe_write(struct file*, const char __user* buf, size_t size, loff_t*) {
  uint8_t local[sizeof(Probe::received)];
  // The filler makes untouched bytes visible: after a good 8-byte write, bytes 0 to 7 hold user
  // data and the other 56 are still 0xee.
  std::memset(local, 0xee, sizeof(local));
  const unsigned long left = copy_from_user(local, buf, std::min(size, sizeof(local)));
  std::lock_guard lock(g_probe->mu);
  g_probe->last_not_copied = left;
  std::memcpy(g_probe->received, local, sizeof(local));  // a fault must have left it untouched
  return left != 0 ? -EFAULT : static_cast<ssize_t>(size);
}
// ioctl: command 1 = access_ok(VERIFY_READ, arg, 16), 2 = VERIFY_WRITE.
int probe_ioctl(struct inode*, struct file*, unsigned int cmd, unsigned long arg) {
  // The access_ok result, 1 or 0, becomes the ioctl result. Any command other than 2 is checked as
  // a read, and the length is fixed at 16 bytes.
  return access_ok(cmd == 2 ? VERIFY_WRITE : VERIFY_READ, reinterpret_cast<const void*>(arg), 16);
}

// The module the probe belongs to, written as a module unit would be.
std::atomic<int> g_init_calls{0};
std::atomic<int> g_exit_calls{0};
// A nonzero value makes init return it before registering anything, so a refused load leaves no
// device entry behind.
std::atomic<int> g_init_result{0};
int probe_mod_init(void);
void probe_mod_exit(void);
extern "C" int probe_exported(int x) { return x + 1; }

// The owner field ties open files to this module's reference count; the unload tests rely on it to
// get -EBUSY while a descriptor is open.
const struct file_operations probe_fops = {
    .owner = THIS_MODULE,
    .llseek = nullptr,
    .read = probe_read,
    .write = probe_write,
    .poll = nullptr,
    .ioctl = probe_ioctl,
    .mmap = nullptr,
    .open = probe_open,
    .flush = probe_flush,
    .release = probe_release,
};

// Counted before the result is chosen, so refused loads show up in the counter as well.
int probe_mod_init(void) {
  ++g_init_calls;
  const int r = g_init_result.load();
  if (r != 0) return r;
  // With a fixed major, success is 0, which is also what a load needs. A dynamic major would
  // return its number, and insmod treats a positive init result as a failure.
  return register_chrdev(kProbeMajor, "probe", &probe_fops);
}
void probe_mod_exit(void) {
  ++g_exit_calls;
  unregister_chrdev(kProbeMajor, "probe");
}

}  // namespace

module_init(probe_mod_init);
module_exit(probe_mod_exit);
// Provides probe_module(), the descriptor the tests pass to insmod in place of a module file.
MODULE_DESCRIPTOR(probe_module, "probe");
EXPORT_SYMBOL(probe_exported);

namespace {

// Gives each test a booted kernel with the probe module loaded, a node for it and one process.
// Tests may drop `proc_` or `kernel_` early, because resetting an empty pointer again in TearDown
// does nothing.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe_;
    for (int i = 0; i < 64; ++i) probe_.pattern[i] = static_cast<uint8_t>(0xa0 + i);
    // The probe is linked into this program: its counters start over per
    // test, as a fresh load of a module image would.
    g_init_calls = 0;
    g_exit_calls = 0;
    g_init_result = 0;
    kernel_ = std::make_unique<Kernel>();
    // The node can be made before its driver is loaded, as only open looks for the driver. Minor 7
    // is what later appears in "open 7".
    ASSERT_EQ(kernel_->mknod("/dev/probe", kProbeMajor, 7), 0);
    ASSERT_EQ(kernel_->insmod(probe_module()), 0);
    proc_ = kernel_->create_process("test");
  }
  void TearDown() override {
    // The process goes first so that its files close while the kernel still runs. The kernel
    // follows and unloads the module, and `g_probe` is cleared last because both steps may call
    // into the probe.
    proc_.reset();
    kernel_.reset();
    g_probe = nullptr;
  }
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so a test can compare it while other threads go on
    // adding notes.
    std::lock_guard lock(probe_.mu);
    return probe_.calls;
  }

  Probe probe_;
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<Process> proc_;
};

// ---- user copies ----

struct CopyCase {
  const char* what;
  uint32_t map_size;
  unsigned prot;
  // Signed, so that a case can begin before the mapping: -1 with length 8 covers one unmapped byte
  // and seven mapped ones.
  int64_t offset;  // from the mapping's start
  uint32_t length;
  // Expected outcome for a device read, which needs write permission on the mapping; the next
  // field is for a device write, which needs read permission.
  bool ok_to_user;
  bool ok_from_user;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

// KernelTest has no parameter of its own, so the parameter interface is mixed in here and the
// fixture's SetUp and TearDown still apply.
class CopyRangeTest : public KernelTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyRangeTest, CopiesOnlyWhollyMappedRanges) {
  const CopyCase& c = GetParam();
  const UserAddr base = proc_->map(c.map_size, c.prot);
  ASSERT_NE(base, 0u);
  const int fd = proc_->open("/dev/probe");
  ASSERT_EQ(fd, 3);
  const UserAddr at = static_cast<UserAddr>(base + c.offset);

  // copy_to_user (device read): either all bytes land or none do.
  ssize_t r = proc_->read(fd, at, c.length);
  if (c.ok_to_user) {
    EXPECT_EQ(r, static_cast<ssize_t>(c.length));
    auto mem = proc_->read_memory(at, c.length);
    ASSERT_TRUE(mem.has_value());
    // The probe copies from the start of the pattern, so the comparison starts at its first byte
    // wherever `at` lies in the mapping.
    EXPECT_TRUE(std::equal(mem->begin(), mem->end(), probe_.pattern));
  } else {
    EXPECT_EQ(r, -EFAULT);
    EXPECT_EQ(probe_.last_not_copied, c.length);
    // Nothing written into the part that is mapped.
    auto whole = proc_->read_memory(base, ((c.map_size + kPageSize - 1) / kPageSize) * kPageSize);
    // The whole mapped area is read, not just the requested size: 100 bytes round up to (100 +
    // 4095) / 4096 = 1 page. This must succeed for the no-access mapping too, so read_memory does
    // not go by the protection bits.
    ASSERT_TRUE(whole.has_value());
    for (uint8_t b : *whole) ASSERT_EQ(b, 0);
  }

  // copy_from_user (device write).
  for (uint32_t i = 0; i < c.length && c.ok_from_user; ++i) {
    // Values from 0x30 up differ from both the pattern left by the read above and the 0xee filler.
    // The read-only case counts on write_memory storing them despite the protection.
    const uint8_t b = static_cast<uint8_t>(0x30 + i);
    proc_->write_memory(at + i, std::span<const uint8_t>(&b, 1));
  }
  std::memset(probe_.received, 0xee, sizeof(probe_.received));
  r = proc_->write(fd, at, c.length);
  if (c.ok_from_user) {
    EXPECT_EQ(r, static_cast<ssize_t>(c.length));
    for (uint32_t i = 0; i < c.length; ++i) EXPECT_EQ(probe_.received[i], 0x30 + i);
  } else {
    EXPECT_EQ(r, -EFAULT);
    EXPECT_EQ(probe_.last_not_copied, c.length);
    // `received` is taken from the probe's local buffer, so 0xee throughout means the failed copy
    // put no byte there, not even those from the mapped part of the range.
    for (uint8_t b : probe_.received) ASSERT_EQ(b, 0xee);
  }
}

// The edges are exact: 4064 + 32 = 4096 just fits, while 4065 + 32 = 4097 is one byte too long.
// The 100-byte mapping accepts 4080 + 16 = 4096 because mappings grow to whole pages, and a zero
// length passes even at an unmapped address.
INSTANTIATE_TEST_SUITE_P(
    KernelCopy, CopyRangeTest,
    ::testing::Values(
        CopyCase{"inside", 4096, kProtReadWrite, 100, 32, true, true},
        CopyCase{"ends_at_mapping_end", 4096, kProtReadWrite, 4096 - 32, 32, true, true},
        CopyCase{"one_byte_past_end", 4096, kProtReadWrite, 4096 - 31, 32, false, false},
        CopyCase{"starts_before_mapping", 4096, kProtReadWrite, -1, 8, false, false},
        CopyCase{"in_guard_page", 4096, kProtReadWrite, 4096, 1, false, false},
        CopyCase{"rounded_to_page", 100, kProtReadWrite, 4096 - 16, 16, true, true},
        CopyCase{"zero_length_anywhere", 4096, kProtReadWrite, 8192, 0, true, true},
        CopyCase{"read_only_mapping", 4096, kProtRead, 0, 16, false, true},
        CopyCase{"write_only_mapping", 4096, kProtWrite, 0, 16, true, false},
        CopyCase{"no_access_mapping", 4096, 0, 0, 16, false, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(KernelTest, CopiesAtAddressesNoProcessMappedFail) {
  const int fd = proc_->open("/dev/probe");
  for (UserAddr at : {0u, 0x8u, 0xfffffff0u, 0xbf000000u}) {
    EXPECT_EQ(proc_->read(fd, at, 32), -EFAULT) << at;
    // The probe recorded the full length, so the call did reach the device and it was the copy
    // that refused. The range at 0xfffffff0 also crosses the top: adding 32 gives 0x100000010.
    EXPECT_EQ(probe_.last_not_copied, 32u);
    EXPECT_EQ(proc_->write(fd, at, 32), -EFAULT) << at;
  }
  // A range that would run past the top of the 32-bit space.
  const UserAddr base = proc_->map(4096);
  // In 32-bit arithmetic base + 0xffffffff wraps to base - 1, an end below the start, so the range
  // check must not be fooled by the overflow.
  EXPECT_EQ(proc_->read(fd, base, 0xffffffffu), -EFAULT);
}

TEST_F(KernelTest, UnmappedMemoryFaultsAgain) {
  const UserAddr base = proc_->map(4096);
  const int fd = proc_->open("/dev/probe");
  EXPECT_EQ(proc_->read(fd, base, 16), 16);
  EXPECT_EQ(proc_->unmap(base), 0);
  EXPECT_EQ(proc_->read(fd, base, 16), -EFAULT);
  // The first unmap removed the mapping, so the same address no longer names one.
  EXPECT_EQ(proc_->unmap(base), -EINVAL);
  EXPECT_FALSE(proc_->read_memory(base, 1).has_value());
}

TEST_F(KernelTest, ProtectChangesWhatCopiesMayDo) {
  const UserAddr base = proc_->map(4096);
  const int fd = proc_->open("/dev/probe");
  ASSERT_EQ(proc_->protect(base, kProtRead), 0);
  EXPECT_EQ(proc_->read(fd, base, 16), -EFAULT);
  // Read permission is enough here, since a device write only takes bytes out of user memory.
  EXPECT_EQ(proc_->write(fd, base, 16), 16);
  ASSERT_EQ(proc_->protect(base, kProtReadWrite), 0);
  EXPECT_EQ(proc_->read(fd, base, 16), 16);
}

TEST_F(KernelTest, AccessOkChecksTheCallingProcessRange) {
  const UserAddr ro = proc_->map(4096, kProtRead);
  const UserAddr rw = proc_->map(4096, kProtReadWrite);
  const int fd = proc_->open("/dev/probe");
  EXPECT_EQ(proc_->ioctl(fd, 1, rw), 1);
  EXPECT_EQ(proc_->ioctl(fd, 2, rw), 1);
  EXPECT_EQ(proc_->ioctl(fd, 1, ro), 1);
  EXPECT_EQ(proc_->ioctl(fd, 2, ro), 0);
  // The 16 bytes start 15 before the end of the page, so the last one falls in the guard page and
  // the whole range is refused.
  EXPECT_EQ(proc_->ioctl(fd, 1, rw + 4096 - 15), 0);
  // Outside any system call there is no calling process.
  EXPECT_EQ(access_ok(VERIFY_READ, reinterpret_cast<const void*>(uintptr_t{rw}), 16), 0);
  uint8_t local[4] = {1, 2, 3, 4};
  // All 4 bytes are reported as not copied although `rw` is mapped in `proc_`: the address means
  // nothing without a calling process.
  EXPECT_EQ(copy_to_user(reinterpret_cast<void*>(uintptr_t{rw}), local, 4), 4u);
}

TEST_F(KernelTest, MappingsAreSeparatedByGuardPages) {
  const UserAddr a = proc_->map(4096);
  const UserAddr b = proc_->map(4096);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // One page for the mapping itself and at least one unmapped page after it, so an overrun of `a`
  // faults instead of landing in `b`.
  EXPECT_GE(b, a + 2 * kPageSize);
  EXPECT_FALSE(proc_->is_mapped(a, 2 * kPageSize));
  // An empty mapping is refused, with address 0 as the failure value.
  EXPECT_EQ(proc_->map(0), 0u);
}

TEST_F(KernelTest, EachProcessHasItsOwnAddressSpace) {
  auto other = kernel_->create_process("other");
  const UserAddr a = proc_->map(4096);
  const UserAddr b = other->map(4096);
  // Equal addresses are what give the test its force: if memory were shared, the device read into
  // `a` would overwrite the text stored at `b`.
  ASSERT_EQ(a, b);  // same address, different memory
  const int fa = proc_->open("/dev/probe");
  const int fb = other->open("/dev/probe");
  EXPECT_EQ(fa, 3);
  EXPECT_EQ(fb, 3);
  ASSERT_EQ(other->write_memory(b, "other"), true);
  EXPECT_EQ(proc_->read(fa, a, 8), 8);
  auto mine = proc_->read_memory(a, 8);
  auto theirs = other->read_memory(b, 5);
  ASSERT_TRUE(mine && theirs);
  EXPECT_EQ(0, std::memcmp(mine->data(), probe_.pattern, 8));
  EXPECT_EQ(std::string(theirs->begin(), theirs->end()), "other");
}

// ---- descriptors and file operations ----

TEST_F(KernelTest, DescriptorsAreTheLowestFreeFromThree) {
  EXPECT_EQ(proc_->open("/dev/probe"), 3);
  EXPECT_EQ(proc_->open("/dev/probe"), 4);
  EXPECT_EQ(proc_->open("/dev/probe"), 5);
  EXPECT_EQ(proc_->close(4), 0);
  EXPECT_EQ(proc_->open("/dev/probe"), 4);
  EXPECT_EQ(proc_->open_descriptors(), (std::vector<int>{3, 4, 5}));
  // Covers a negative number, the three low numbers that open does not hand out, the first free
  // one and one past the table. The user address is 0, yet the answer is -EBADF, so the descriptor
  // is judged before the buffer.
  for (int bad : {-1, 0, 1, 2, 6, drvuart::kernel::kMaxFiles}) {
    EXPECT_EQ(proc_->close(bad), -EBADF) << bad;
    EXPECT_EQ(proc_->read(bad, 0, 1), -EBADF) << bad;
    EXPECT_EQ(proc_->write(bad, 0, 1), -EBADF) << bad;
    EXPECT_EQ(proc_->ioctl(bad, 1, 0), -EBADF) << bad;
  }
}

TEST_F(KernelTest, TableFullGivesEmfileWithoutCallingOpen) {
  int opened = 0;
  while (proc_->open("/dev/probe") >= 0) ++opened;
  // Numbers 0 to 2 are kept back, which leaves kMaxFiles - 3 for the process.
  EXPECT_EQ(opened, drvuart::kernel::kMaxFiles - 3);
  const size_t open_calls = calls().size();
  EXPECT_EQ(proc_->open("/dev/probe"), -EMFILE);
  EXPECT_EQ(calls().size(), open_calls);
  // One reference per successful open; the two refused attempts left none behind.
  EXPECT_EQ(kernel_->module_refcount("probe"), static_cast<unsigned>(opened));
}

TEST_F(KernelTest, CloseCallsFlushThenReleaseAndReturnsReleaseResult) {
  const int fd = proc_->open("/dev/probe");
  probe_.release_result = -2;
  EXPECT_EQ(proc_->close(fd), -2);
  EXPECT_EQ(calls(), (std::vector<std::string>{"open 7", "flush", "release"}));
  // The descriptor is gone even though release returned an error, so a failed close is not to be
  // repeated.
  EXPECT_EQ(proc_->close(fd), -EBADF);
}

TEST_F(KernelTest, OpenFailures) {
  EXPECT_EQ(proc_->open("/dev/none"), -ENOENT);
  ASSERT_EQ(kernel_->mknod("/dev/nodriver", 241, 0), 0);
  // The node exists but no driver holds major 241, hence -ENXIO; a missing path gives -ENOENT
  // instead.
  EXPECT_EQ(proc_->open("/dev/nodriver"), -ENXIO);
  // register_chrdev covers minors 0 to 255, so 256 is the first one outside the probe's range.
  ASSERT_EQ(kernel_->mknod("/dev/probe256", kProbeMajor, 256), 0);
  EXPECT_EQ(proc_->open("/dev/probe256"), -ENXIO);
  EXPECT_EQ(kernel_->mknod("/dev/probe", kProbeMajor, 0), -EEXIST);
  // The device refuses: the error reaches the caller, no descriptor, no reference.
  probe_.open_result = -EIO;
  EXPECT_EQ(proc_->open("/dev/probe"), -EIO);
  EXPECT_TRUE(proc_->open_descriptors().empty());
  EXPECT_EQ(kernel_->module_refcount("probe"), 0u);
  probe_.open_result = 0;
  // The refused open gave its number back, so 3 is still the lowest free one.
  EXPECT_EQ(proc_->open("/dev/probe"), 3);
}

TEST_F(KernelTest, ReadOnlyDescriptorCannotWrite) {
  const UserAddr buf = proc_->map(4096);
  const int ro = proc_->open("/dev/probe", drvuart::kernel::kOpenReadOnly);
  const int wo = proc_->open("/dev/probe", drvuart::kernel::kOpenWriteOnly);
  EXPECT_EQ(proc_->write(ro, buf, 4), -EBADF);
  EXPECT_EQ(proc_->read(ro, buf, 4), 4);
  EXPECT_EQ(proc_->read(wo, buf, 4), -EBADF);
  EXPECT_EQ(proc_->write(wo, buf, 4), 4);
}

TEST_F(KernelTest, CloseDuringAReadDefersReleaseUntilTheReadReturns) {
  const UserAddr buf = proc_->map(4096);
  const int fd = proc_->open("/dev/probe");
  ssize_t read_result = -1;
  std::thread reader([&] { read_result = proc_->read(fd, buf, 999); });
  {
    std::unique_lock lock(probe_.mu);
    // Closing before the read is inside the device would test a different order, so the test waits
    // for the flag first.
    ASSERT_TRUE(probe_.cv.wait_for(lock, std::chrono::seconds(30), [&] { return probe_.in_read; }));
  }
  EXPECT_EQ(proc_->close(fd), 0);  // flush's result: release is still to come
  EXPECT_EQ(calls(), (std::vector<std::string>{"open 7", "flush"}));
  // The running read still holds the file, and with it the module reference, although the
  // descriptor is already closed.
  EXPECT_EQ(kernel_->module_refcount("probe"), 1u);
  {
    std::lock_guard lock(probe_.mu);
    probe_.unblock = true;
    probe_.cv.notify_all();
  }
  // Release runs as the read finishes, so after the join both the call list and `read_result` are
  // final and can be read without a race.
  reader.join();
  EXPECT_EQ(read_result, 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"open 7", "flush", "release"}));
  EXPECT_EQ(kernel_->module_refcount("probe"), 0u);
}

TEST_F(KernelTest, ProcessExitClosesItsFiles) {
  proc_->open("/dev/probe");
  proc_->open("/dev/probe");
  EXPECT_EQ(kernel_->module_refcount("probe"), 2u);
  // Dropping the handle ends the process, which closes both files and returns their module
  // references.
  proc_.reset();
  EXPECT_EQ(kernel_->module_refcount("probe"), 0u);
  auto c = calls();
  EXPECT_EQ(std::count(c.begin(), c.end(), "release"), 2);
  EXPECT_EQ(kernel_->rmmod("probe"), 0);
}

TEST_F(KernelTest, ProcessesOnThreadsCopyIntoTheirOwnMemory) {
  constexpr int kProcs = 4;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<Process>> procs;
  for (int i = 0; i < kProcs; ++i) procs.push_back(kernel_->create_process("p" + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kProcs; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest may be
    // captured by reference, since the threads are joined before those objects go away.
    threads.emplace_back([&, i] {
      Process& p = *procs[i];
      const UserAddr buf = p.map(4096);
      const int fd = p.open("/dev/probe");
      const std::string mark = "proc" + std::to_string(i);
      for (int r = 0; r < kRounds; ++r) {
        p.write_memory(buf, mark);
        if (p.write(fd, buf, mark.size()) != static_cast<ssize_t>(mark.size())) ++failures;
        // Reads land 100 bytes in, clear of the 5-byte mark at the start, so a changed mark can
        // only come from a copy that went to the wrong place.
        if (p.read(fd, buf + 100, 16) != 16) ++failures;
        auto back = p.read_memory(buf, static_cast<uint32_t>(mark.size()));
        if (!back || std::string(back->begin(), back->end()) != mark) ++failures;
      }
      p.close(fd);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kernel_->module_refcount("probe"), 0u);
}

// ---- character-device table ----

TEST_F(KernelTest, RegisterChrdevResults) {
  EXPECT_TRUE(kernel_->chrdev_registered(kProbeMajor));
  EXPECT_EQ(kernel_->chrdev_name(kProbeMajor), "probe");
  EXPECT_EQ(register_chrdev(kProbeMajor, "again", &probe_fops), -EBUSY);
  EXPECT_EQ(register_chrdev(CHRDEV_MAJOR_MAX, "big", &probe_fops), -EINVAL);
  EXPECT_EQ(register_chrdev(200, "nofops", nullptr), -EINVAL);
  // Major 0 asks for a free number, and the search runs downward from 254, so the second request
  // gets 253.
  EXPECT_EQ(register_chrdev(0, "dynamic", &probe_fops), 254);
  EXPECT_EQ(register_chrdev(0, "dynamic2", &probe_fops), 253);
  unregister_chrdev(254, "dynamic");
  unregister_chrdev(253, "dynamic2");
  EXPECT_FALSE(kernel_->chrdev_registered(254));
  EXPECT_EQ(register_chrdev(4095, "top", &probe_fops), 0);
  unregister_chrdev(4095, "top");
}

// Uses no fixture, so no kernel is booted while it runs and each interface has to cope with that
// by itself.
TEST(KernelNoBoot, InterfacesFailWithoutAKernel) {
  static const struct file_operations fops = {};
  EXPECT_EQ(Kernel::current(), nullptr);
  EXPECT_EQ(register_chrdev(10, "x", &fops), -ENODEV);
  // A null owner means there is no module to hold, which counts as success even without a kernel.
  EXPECT_EQ(try_module_get(nullptr), 1);
  EXPECT_EQ(__symbol_get("probe_exported"), nullptr);
}

// ---- modules ----

TEST_F(KernelTest, UnloadIsRefusedWhileAFileIsOpen) {
  const int fd = proc_->open("/dev/probe");
  EXPECT_EQ(kernel_->module_refcount("probe"), 1u);
  EXPECT_EQ(kernel_->rmmod("probe"), -EBUSY);
  EXPECT_TRUE(kernel_->module_loaded("probe"));
  EXPECT_EQ(g_exit_calls.load(), 0);
  EXPECT_EQ(proc_->close(fd), 0);
  const int before = g_exit_calls.load();
  EXPECT_EQ(kernel_->rmmod("probe"), 0);
  EXPECT_EQ(g_exit_calls.load(), before + 1);
  EXPECT_FALSE(kernel_->module_loaded("probe"));
  EXPECT_FALSE(kernel_->chrdev_registered(kProbeMajor));
  EXPECT_EQ(kernel_->rmmod("probe"), -ENOENT);
  // The node outlives the driver, so the error is -ENXIO and not -ENOENT.
  EXPECT_EQ(proc_->open("/dev/probe"), -ENXIO);
}

TEST_F(KernelTest, LoadKeepsTheModuleOnlyWhenInitReturnsZero) {
  EXPECT_EQ(kernel_->insmod(probe_module()), -EEXIST);
  ASSERT_EQ(kernel_->rmmod("probe"), 0);
  // The positive value is there to show that anything but 0 counts as a failed load, not just
  // negative error codes.
  for (int failure : {-EBUSY, -ENOMEM, 1}) {
    g_init_result = failure;
    const int calls_before = g_init_calls.load();
    EXPECT_EQ(kernel_->insmod(probe_module()), failure);
    EXPECT_EQ(g_init_calls.load(), calls_before + 1);
    EXPECT_FALSE(kernel_->module_loaded("probe"));
    EXPECT_EQ(kernel_->find_symbol("probe_exported"), nullptr);
  }
  g_init_result = 0;
  EXPECT_EQ(kernel_->insmod(probe_module()), 0);
  // Only the last load counts; the three refused ones left no entry in the list.
  EXPECT_EQ(kernel_->modules().size(), 1u);
  EXPECT_EQ(kernel_->insmod(nullptr), -EINVAL);
}

TEST_F(KernelTest, ExportedSymbolsLiveWhileTheModuleIsLoaded) {
  const void* sym = kernel_->find_symbol("probe_exported");
  ASSERT_NE(sym, nullptr);
  auto fn = reinterpret_cast<int (*)(int)>(const_cast<void*>(sym));
  EXPECT_EQ(fn(41), 42);
  EXPECT_EQ(kernel_->find_symbol("no_such_symbol"), nullptr);

  // A client's reference keeps the module in.
  EXPECT_EQ(__symbol_get("probe_exported"), sym);
  // __symbol_get took a reference on the owning module. The earlier find_symbol took none, which
  // is why a single put is enough for the unload to succeed.
  EXPECT_EQ(kernel_->rmmod("probe"), -EBUSY);
  __symbol_put("probe_exported");
  EXPECT_EQ(kernel_->rmmod("probe"), 0);
  EXPECT_EQ(kernel_->find_symbol("probe_exported"), nullptr);
  EXPECT_EQ(__symbol_get("probe_exported"), nullptr);
}

TEST_F(KernelTest, ModuleWithoutExitCannotBeUnloaded) {
  // Only the name is set. With no init the load succeeds, and with no exit the unload is refused.
  // It is static because the module stays loaded past the end of the test body, until TearDown.
  static struct module sticky = {"sticky", nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(kernel_->insmod(&sticky), 0);
  EXPECT_EQ(kernel_->rmmod("sticky"), -EBUSY);
  EXPECT_TRUE(kernel_->module_loaded("sticky"));
}

TEST_F(KernelTest, ShutdownEndsProcessesThenUnloads) {
  proc_->open("/dev/probe");
  const int exits = g_exit_calls.load();
  kernel_.reset();
  // Exit ran although a file was open at the start, so shutdown must have ended the process and
  // dropped its reference first.
  EXPECT_EQ(g_exit_calls.load(), exits + 1);
  auto c = calls();
  EXPECT_EQ(c.back(), "release");
  // The handle outlives the kernel harmlessly.
  EXPECT_EQ(proc_->open("/dev/probe"), -ESRCH);
  EXPECT_TRUE(proc_->open_descriptors().empty());
}

TEST_F(KernelTest, KernelMutexExcludes) {
  static DEFINE_MUTEX(lock);
  // A plain int on purpose: only the mutex keeps the increments apart, and a lost update would
  // leave the total below 4 * 10000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        mutex_lock(&lock);
        ++counter;
        mutex_unlock(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
