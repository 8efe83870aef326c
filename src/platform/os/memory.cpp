// Memory and string operations: x_mem_alloc/x_mem_free on the C heap (the
// blocks not yet freed are counted for live_mem_blocks), x_memcpy, x_memset,
// x_strlen, x_strncpy and x_snprintf as the C library's. x_mem_alloc takes
// injected failures; none of them waits.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os_layer_impl.h"
#include "x_os.h"

namespace drvuart::os {
namespace {

std::atomic<size_t> g_mem_blocks{0};

}  // namespace

size_t OsLayer::live_mem_blocks() const { return g_mem_blocks.load(); }

}  // namespace drvuart::os

extern "C" {

VOID* x_mem_alloc(SIZE_T z_size) {
  if (OsLayer::Impl* impl = drvuart::os::live()) {
    if (impl->injected(OsOp::MemAlloc)) {
      return nullptr;
    }
  }
  void* p = std::malloc(z_size != 0 ? z_size : 1);
  if (p != nullptr) {
    drvuart::os::g_mem_blocks.fetch_add(1);
  }
  return p;
}

VOID x_mem_free(VOID* pv_mem_block) {
  if (pv_mem_block != nullptr) {
    drvuart::os::g_mem_blocks.fetch_sub(1);
    std::free(pv_mem_block);
  }
}

VOID* x_memcpy(VOID* pv_to, const VOID* pv_from, SIZE_T z_len) { return std::memcpy(pv_to, pv_from, z_len); }
VOID* x_memset(VOID* pv_mem, UINT8 ui1_c, SIZE_T z_len) { return std::memset(pv_mem, ui1_c, z_len); }
SIZE_T x_strlen(const CHAR* ps_str) { return std::strlen(ps_str); }
CHAR* x_strncpy(CHAR* ps_to, const CHAR* ps_from, SIZE_T z_len) {
  return std::strncpy(ps_to, ps_from, z_len);
}

INT32 x_snprintf(CHAR* ps_str, SIZE_T z_size, const CHAR* ps_format, ...) {
  va_list ap;
  va_start(ap, ps_format);
  int n = std::vsnprintf(ps_str, z_size, ps_format, ap);
  va_end(ap);
  return n;
}

}  // extern "C"
