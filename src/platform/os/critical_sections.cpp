// Critical sections: x_crit_start/x_crit_end, provided as variables that
// hold the functions' addresses. A section is the CPU lock (cpu_lock.h:
// recursive, so sections nest, and held by every handler run, so no handler
// runs inside one); ending the outermost section takes the interrupts latched
// meanwhile (OsLayer::Impl::release_cpu). Callable from thread and interrupt
// context; nothing may wait inside one.
#include "os_layer_impl.h"
#include "x_dbg_drv.h"
#include "x_os.h"

namespace drvuart::os {
namespace {

CRIT_STATE_T crit_start_impl() { return static_cast<CRIT_STATE_T>(cpu_lock_acquire()); }

void crit_end_impl(CRIT_STATE_T old_level) {
  unsigned depth = cpu_lock_depth();
  if (depth == 0) {
    Assert("x_crit_end without a critical section", __FILE__, __LINE__);
    return;
  }
  if (old_level != depth - 1) {
    Assert("x_crit_end restores a state its x_crit_start did not return", __FILE__, __LINE__);
  }
  if (OsLayer::Impl* impl = live()) {
    impl->release_cpu();  // the end of the outermost section takes what was latched in it
  } else {
    cpu_lock_release();
  }
}

}  // namespace

bool OsLayer::cpu_lock_held() const { return cpu_lock_depth() > 0; }

}  // namespace drvuart::os

extern "C" {

x_crit_start_fct x_crit_start = &drvuart::os::crit_start_impl;
x_crit_end_fct x_crit_end = &drvuart::os::crit_end_impl;

}  // extern "C"
