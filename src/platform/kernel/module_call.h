// A call into the module image mapped now, for code that calls driver
// functions by name although the module is not linked into it (it is loaded
// and unloaded with dlopen/dlclose): the generated forwarding definitions
// use one ImageCall each.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernel.h"

namespace drvuart::kernel {

class ImageCall {
 public:
  explicit constexpr ImageCall(const char* name) : name_(name) {}

  // The function in the image mapped now; a call with none mapped is a
  // fault of the caller (no module loaded), reported and fatal.
  void* target() {
    const uint64_t gen = ModuleImage::generation();
    if (gen_.load(std::memory_order_acquire) != gen) {
      fn_.store(ModuleImage::find_in_mapped(name_), std::memory_order_relaxed);
      gen_.store(gen, std::memory_order_release);
    }
    void* fn = fn_.load(std::memory_order_relaxed);
    if (fn == nullptr) {
      std::fprintf(stderr, "driver function %s called while no module image that has it is mapped\n", name_);
      std::abort();
    }
    return fn;
  }

 private:
  const char* name_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<void*> fn_{nullptr};
};

}  // namespace drvuart::kernel
