// Pin routing: every bsp_pinset call is recorded so tests and the board can
// show how the signal groups were routed.
#include <mutex>

#include "board_services.h"
#include "x_hal_io.h"

namespace drvuart::board {
namespace {

std::mutex g_mu;
std::vector<PinsetCall> g_calls;

}  // namespace

std::vector<PinsetCall> pinset_calls() {
  std::lock_guard lk(g_mu);
  return g_calls;
}

int64_t pin_function(uint32_t selector) {
  std::lock_guard lk(g_mu);
  for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it) {
    if (it->selector == selector) {
      return it->function;
    }
  }
  return -1;
}

void reset_pinset() {
  std::lock_guard lk(g_mu);
  g_calls.clear();
}

}  // namespace drvuart::board

extern "C" INT32 bsp_pinset(UINT32 u4Selector, UINT32 u4Function) {
  std::lock_guard lk(drvuart::board::g_mu);
  drvuart::board::g_calls.push_back({u4Selector, u4Function});
  return 0;
}
