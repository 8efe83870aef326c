// The layer's log. Assert and UTIL_Printf are the board's kernel log
// (board/kernel_log.cpp), which the driver and the board report through as
// well. Here is the report every waiting call shares: a blocking call made
// where waiting is impossible. The layer's other reports stand beside the
// check that finds them: through Assert a caller's fault (unbalanced
// critical sections; a thread joining itself or ending inside a critical
// section; a module's objects left at its unload), and through UTIL_Printf
// one "os: " line for what the host does differently (no real-time
// scheduling, a thread that cannot start or was never joined, a raise of a
// vector the controller does not have).
#include <string>

#include "os_layer_impl.h"
#include "x_dbg_drv.h"

namespace drvuart::os {

// A call that may wait, made where waiting is impossible: report it and
// refuse instead of blocking the interrupt context or a critical section.
bool refuse_blocking(const char* op) {
  if (!t_in_irq && cpu_lock_depth() == 0) {
    return false;
  }
  std::string expr =
      t_in_irq ? "blocking call in interrupt context: " : "blocking call in critical section: ";
  expr += op;
  Assert(expr.c_str(), __FILE__, __LINE__);
  return true;
}

}  // namespace drvuart::os
