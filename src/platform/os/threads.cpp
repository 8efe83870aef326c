// Threads: x_thread_create (a host thread under SCHED_FIFO at a priority
// mapped from the OS priority where permitted), x_thread_join, x_thread_delay,
// the tick (x_os_get_sys_tick, in milliseconds), the joining of threads left
// at shutdown, and the idle runner: a thread of the layer blocked in one of
// its waits stands in for an idle CPU and runs the board's clock.
// x_thread_create, x_thread_join and x_thread_delay are for thread context:
// in interrupt context or inside a critical section they refuse.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os_layer_impl.h"
#include "x_dbg_drv.h"
#include "x_os.h"

namespace drvuart::os {

constinit thread_local bool t_os_thread = false;

namespace {

struct ThreadObj final : Object {
  ThreadObj() : Object(Kind::Thread) {}
  std::string name;
  UINT8 priority = 0;
  int rt_priority = 0;  // SCHED_FIFO priority it runs at (0: normal policy)
  x_os_thread_main_fct body = nullptr;
  std::unique_ptr<std::max_align_t[]> arg;  // the thread's own copy of the argument block
  size_t arg_size = 0;
  std::mutex mu;  // guards tid while the creator starts the thread
  pthread_t tid{};
  bool started = false;
};

// Its address names the calling thread as the idle runner.
thread_local char t_runner_token = 0;
// SCHED_FIFO priority the layer gave the calling thread (0: normal policy).
thread_local int t_rt_priority = 0;

}  // namespace

Clock::time_point OsLayer::Impl::idle_step(bool at_due) {
  if (!t_os_thread) {
    return Clock::time_point::max();
  }
  const void* const me = &t_runner_token;
  const void* cur = idle_runner.load(std::memory_order_acquire);
  if (cur != me && (cur != nullptr || !idle_runner.compare_exchange_strong(cur, me))) {
    return Clock::time_point::max();
  }
  std::lock_guard g(idle_mu);
  return idle_work != nullptr ? idle_work->run_idle_work(at_due) : Clock::time_point::max();
}

void OsLayer::Impl::leave_idle_runner() {
  if (idle_runner.load(std::memory_order_acquire) != &t_runner_token) {
    return;
  }
  std::lock_guard g(idle_mu);
  idle_runner.store(nullptr, std::memory_order_release);
  if (idle_work != nullptr) {
    idle_work->idle_runner_gone();
  }
}

void OsLayer::set_idle_work(IdleWork* work) {
  std::lock_guard g(impl_->idle_mu);
  impl_->idle_work = work;
  impl_->has_idle_work.store(work != nullptr, std::memory_order_release);
}

bool is_idle_runner() {
  OsLayer::Impl* impl = g_impl.load(std::memory_order_acquire);
  return impl != nullptr && impl->idle_runner.load(std::memory_order_relaxed) == &t_runner_token;
}

void OsLayer::Impl::join_leftover_threads() {
  for (auto& obj : table.remove_all(Kind::Thread)) {
    auto* t = static_cast<ThreadObj*>(obj.get());
    pthread_t tid;
    {
      std::lock_guard lk(t->mu);
      if (!t->started) {
        continue;
      }
      tid = t->tid;
    }
    UTIL_Printf("os: thread \"%s\" was never joined; joining it at shutdown\n", t->name.c_str());
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 10;
    if (pthread_timedjoin_np(tid, nullptr, &until) != 0) {
      UTIL_Printf("os: thread \"%s\" has not ended after 10 s; still waiting\n", t->name.c_str());
      pthread_join(tid, nullptr);
    }
  }
}

std::string OsLayer::thread_name(uint32_t handle) const {
  auto obj = impl_->table.get(handle, Kind::Thread);
  return obj ? static_cast<ThreadObj*>(obj.get())->name : std::string();
}

bool make_current_thread_realtime(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    return false;
  }
  t_rt_priority = priority;
  cpu_lock_policy_changed();
  return true;
}

int thread_rt_priority(unsigned os_priority) {
  const unsigned p = std::min(os_priority, 255u);
  return 1 + static_cast<int>((255u - p) * static_cast<unsigned>(kDispatcherRtPriority - 2) / 255u);
}

namespace {

struct ThreadStart {
  std::shared_ptr<ThreadObj> thread;
};

void* thread_trampoline(void* p) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(p));
  ThreadObj& t = *start->thread;
  char name[16];
  std::snprintf(name, sizeof name, "%s", t.name.c_str());
  pthread_setname_np(pthread_self(), name);
  t_rt_priority = t.rt_priority;
  t_os_thread = true;
  t.body(t.arg_size != 0 ? static_cast<void*>(t.arg.get()) : nullptr);
  if (OsLayer::Impl* impl = live()) {
    impl->leave_idle_runner();
  }
  if (cpu_lock_depth() > 0) {
    // A thread that ends holding the CPU lock would keep interrupts off for
    // good; report it and let go.
    std::string expr = "thread ended inside a critical section: " + t.name;
    Assert(expr.c_str(), __FILE__, __LINE__);
    while (cpu_lock_depth() > 1) {
      cpu_lock_release();
    }
    if (OsLayer::Impl* impl = live()) {
      impl->release_cpu();
    } else {
      cpu_lock_release();
    }
  }
  return nullptr;
}

const Clock::time_point g_tick_origin = Clock::now();

}  // namespace
}  // namespace drvuart::os

using drvuart::os::ThreadObj;

extern "C" {

INT32 x_thread_create(HANDLE_T* ph_th_hdl, const CHAR* ps_name, SIZE_T z_stack_size, UINT8 ui1_priority,
                      x_os_thread_main_fct pf_main_rtn, SIZE_T z_arg_size, VOID* pv_arg) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_FAIL, OsOp::ThreadCreate, "x_thread_create")) {
    return *st;
  }
  if (ph_th_hdl == nullptr || ps_name == nullptr || pf_main_rtn == nullptr ||
      (z_arg_size != 0 && pv_arg == nullptr)) {
    return OSR_INV_ARG;
  }
  auto t = std::make_shared<ThreadObj>();
  t->name = ps_name;
  t->priority = ui1_priority;
  t->body = pf_main_rtn;
  t->arg_size = z_arg_size;
  if (z_arg_size != 0) {
    const size_t n = (z_arg_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    t->arg = std::make_unique<std::max_align_t[]>(n);
    std::memcpy(t->arg.get(), pv_arg, z_arg_size);
  }
  HANDLE_T h = impl->table.add(t);
  if (h == NULL_HANDLE) {
    return OSR_NO_RESOURCE;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  constexpr size_t kGranule = 64 * 1024;
  size_t stack = std::max<size_t>(z_stack_size, drvuart::os::kMinThreadStackBytes);
  stack = (stack + kGranule - 1) / kGranule * kGranule;
  pthread_attr_setstacksize(&attr, stack);
  // As on the target, an OS thread runs under the real-time policy at its
  // priority: a busy host must not keep the thread that refills the
  // transmitter from running for milliseconds.
  const int rt = drvuart::os::thread_rt_priority(ui1_priority);
  bool want_rt = impl->config.realtime;
  if (want_rt) {
    sched_param param{};
    param.sched_priority = rt;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
  }
  t->rt_priority = want_rt ? rt : 0;
  auto start = std::make_unique<drvuart::os::ThreadStart>(drvuart::os::ThreadStart{t});
  int rc;
  {
    std::lock_guard lk(t->mu);
    rc = pthread_create(&t->tid, &attr, drvuart::os::thread_trampoline, start.get());
    if (rc == EPERM && want_rt) {
      // Not permitted here: the thread runs at normal priority, said once.
      if (!impl->threads_fallback_logged.exchange(true)) {
        UTIL_Printf("os: no permission for real-time scheduling; OS threads run at normal priority\n");
      }
      t->rt_priority = 0;
      pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
      rc = pthread_create(&t->tid, &attr, drvuart::os::thread_trampoline, start.get());
    }
    t->started = rc == 0;
  }
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    start.release();  // the new thread owns it now
  } else {
    impl->table.remove(h, Kind::Thread);
    UTIL_Printf("os: cannot start thread \"%s\" (%s)\n", ps_name, std::strerror(rc));
    return OSR_NO_RESOURCE;
  }
  *ph_th_hdl = h;
  return OSR_OK;
}

INT32 x_thread_join(HANDLE_T h_th_hdl) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_INV_HANDLE, OsOp::ThreadJoin, "x_thread_join")) {
    return *st;
  }
  auto obj = impl->table.get(h_th_hdl, Kind::Thread);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& t = static_cast<ThreadObj&>(*obj);
  pthread_t tid;
  {
    std::lock_guard lk(t.mu);
    tid = t.tid;
  }
  if (pthread_equal(tid, pthread_self())) {
    Assert("x_thread_join of the calling thread itself", __FILE__, __LINE__);
    return OSR_NOT_ALLOWED;
  }
  // Whoever takes the handle out of the table joins; a second joiner fails.
  if (!impl->table.remove(h_th_hdl, Kind::Thread)) {
    return OSR_INV_HANDLE;
  }
  pthread_join(tid, nullptr);
  return OSR_OK;
}

VOID x_thread_delay(UINT32 ui4_delay_ms) {
  if (drvuart::os::refuse_blocking("x_thread_delay")) {
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ui4_delay_ms));
}

UINT32 x_os_get_sys_tick(VOID) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - drvuart::os::g_tick_origin)
                .count();
  return static_cast<UINT32>(static_cast<uint64_t>(ms));
}

UINT32 x_os_get_sys_tick_period(VOID) { return 1; }

}  // extern "C"
