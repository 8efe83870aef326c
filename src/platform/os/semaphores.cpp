// Semaphores: binary ones (at most one pending unlock; unlocks coalesce) and
// mutexes (held by one thread, released only by it). x_sema_unlock (also
// called from interrupt context) and a lock with X_SEMA_OPTION_NOWAIT never
// wait; the other calls are for thread context and refuse in interrupt
// context or inside a critical section.
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "os_layer_impl.h"
#include "x_os.h"

namespace drvuart::os {
namespace {

struct Sema final : Object {
  Sema(X_SEMA_TYPE_T t, bool avail, std::thread::id own)
      : Object(Kind::Sema), type(t), available(avail), owner(own) {}
  PiMutex mu;
  PiCondVar cv;
  const X_SEMA_TYPE_T type;
  bool available;         // binary: one pending unlock; mutex: free
  std::thread::id owner;  // mutex only: the holder
  bool deleted = false;   // waiters wake and fail
};

INT32 sema_lock(HANDLE_T h, bool nowait, std::optional<Clock::time_point> deadline, const char* op) {
  OsLayer::Impl* impl = live();
  if (auto st = refusal(impl, OSR_INV_HANDLE, OsOp::SemaLock, nowait ? nullptr : op)) {
    return *st;
  }
  auto obj = impl->table.get(h, Kind::Sema);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& s = static_cast<Sema&>(*obj);
  const auto self = std::this_thread::get_id();
  std::unique_lock lk(s.mu);
  if (s.type == X_SEMA_TYPE_MUTEX && !s.available && s.owner == self) {
    return OSR_FAIL;  // the holder locking again would wait for itself forever
  }
  auto ready = [&] { return s.deleted || s.available; };
  if (nowait) {
    if (!ready()) {
      return OSR_WOULD_BLOCK;
    }
  } else if (!wait_ready(*impl, s.cv, lk, deadline, ready)) {
    return OSR_TIMEOUT;
  }
  if (s.deleted) {
    return OSR_INV_HANDLE;
  }
  s.available = false;
  if (s.type == X_SEMA_TYPE_MUTEX) {
    s.owner = self;
  }
  return OSR_OK;
}

}  // namespace
}  // namespace drvuart::os

using drvuart::os::Sema;

extern "C" {

INT32 x_sema_create(HANDLE_T* ph_sema_hdl, X_SEMA_TYPE_T e_type, UINT32 ui4_init_value) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_FAIL, OsOp::SemaCreate, "x_sema_create")) {
    return *st;
  }
  if (ph_sema_hdl == nullptr || (e_type != X_SEMA_TYPE_BINARY && e_type != X_SEMA_TYPE_MUTEX) ||
      (ui4_init_value != X_SEMA_STATE_LOCK && ui4_init_value != X_SEMA_STATE_UNLOCK)) {
    return OSR_INV_ARG;
  }
  const bool free = ui4_init_value == X_SEMA_STATE_UNLOCK;
  // A mutex created locked is held by its creator.
  std::thread::id owner =
      (e_type == X_SEMA_TYPE_MUTEX && !free) ? std::this_thread::get_id() : std::thread::id();
  HANDLE_T h = impl->table.add(std::make_shared<Sema>(e_type, free, owner));
  if (h == NULL_HANDLE) {
    return OSR_NO_RESOURCE;
  }
  *ph_sema_hdl = h;
  return OSR_OK;
}

INT32 x_sema_delete(HANDLE_T h_sema_hdl) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_INV_HANDLE, OsOp::SemaDelete, "x_sema_delete")) {
    return *st;
  }
  return drvuart::os::delete_waitable<Sema>(*impl, h_sema_hdl, Kind::Sema);
}

INT32 x_sema_lock(HANDLE_T h_sema_hdl, X_SEMA_OPTION_T e_option) {
  if (e_option != X_SEMA_OPTION_WAIT && e_option != X_SEMA_OPTION_NOWAIT) {
    return drvuart::os::live() == nullptr ? OSR_INV_HANDLE : OSR_INV_ARG;
  }
  return drvuart::os::sema_lock(h_sema_hdl, e_option == X_SEMA_OPTION_NOWAIT, std::nullopt, "x_sema_lock");
}

INT32 x_sema_lock_timeout(HANDLE_T h_sema_hdl, UINT32 ui4_time_ms) {
  return drvuart::os::sema_lock(h_sema_hdl, false, Clock::now() + std::chrono::milliseconds(ui4_time_ms),
                                "x_sema_lock_timeout");
}

INT32 x_sema_unlock(HANDLE_T h_sema_hdl) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_INV_HANDLE, OsOp::SemaUnlock, nullptr)) {
    return *st;
  }
  auto obj = impl->table.get(h_sema_hdl, Kind::Sema);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& s = static_cast<Sema&>(*obj);
  std::lock_guard lk(s.mu);
  if (s.deleted) {
    return OSR_INV_HANDLE;
  }
  if (s.type == X_SEMA_TYPE_MUTEX) {
    if (s.available || s.owner != std::this_thread::get_id()) {
      return OSR_FAIL;  // only the holder releases a mutex
    }
    s.owner = std::thread::id();
  }
  // A binary semaphore that is already unlocked stays so: unlocks coalesce.
  s.available = true;
  s.cv.notify_one();
  return OSR_OK;
}

}  // extern "C"
