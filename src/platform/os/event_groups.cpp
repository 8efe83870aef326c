// Event groups: a named set of event bits that threads wait on (all or any
// of the wanted bits, consuming them or not). x_ev_group_set_event never
// waits and is also called from interrupt context; the other calls are for
// thread context and refuse in interrupt context or inside a critical
// section.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os_layer_impl.h"
#include "x_os.h"

namespace drvuart::os {
namespace {

// mu guards bits and deleted. A call that fetched the group before its deletion can still be using
// it, so waiters and setters look at deleted under mu before they trust bits.
struct EvGroup final : Object {
  EvGroup(std::string n, EV_GRP_EVENT_T init) : Object(Kind::EvGroup), name(std::move(n)), bits(init) {}
  const std::string name;
  PiMutex mu;
  PiCondVar cv;
  EV_GRP_EVENT_T bits;
  bool deleted = false;
};

bool valid_wait_op(EV_GRP_OPERATION_T op) {
  return op == X_EV_OP_AND || op == X_EV_OP_OR || op == X_EV_OP_AND_CONSUME || op == X_EV_OP_OR_CONSUME;
}

INT32 ev_wait(HANDLE_T h, EV_GRP_EVENT_T req, EV_GRP_EVENT_T* got, EV_GRP_OPERATION_T op,
              std::optional<Clock::time_point> deadline, const char* name) {
  OsLayer::Impl* impl = live();
  if (auto st = refusal(impl, OSR_INV_HANDLE, OsOp::EvGroupWaitEvent, name)) {
    return *st;
  }
  // With no wanted bits an OR wait could never be satisfied and an AND wait would succeed at once,
  // so zero is refused before the handle is looked up.
  if (req == 0 || !valid_wait_op(op)) {
    return OSR_INV_ARG;
  }
  auto obj = impl->table.get(h, Kind::EvGroup);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& g = static_cast<EvGroup&>(*obj);
  const bool all = op == X_EV_OP_AND || op == X_EV_OP_AND_CONSUME;
  const bool consume = op == X_EV_OP_AND_CONSUME || op == X_EV_OP_OR_CONSUME;
  std::unique_lock lk(g.mu);
  // Deletion also counts as ready, so a waiter need not sit out its deadline on a dead group. With
  // bits 0x5 and req 0x6, an OR wait is ready through 0x4, while an AND wait goes on until 0x2 is
  // set too.
  auto ready = [&] { return g.deleted || (all ? (g.bits & req) == req : (g.bits & req) != 0); };
  if (!wait_ready(*impl, g.cv, lk, deadline, ready)) {
    return OSR_TIMEOUT;
  }
  if (g.deleted) {
    return OSR_INV_HANDLE;
  }
  // Read and consumed under the same hold of mu, so two consuming waiters cannot both take one
  // bit. With bits 0x7 and req 0x3, have is 0x3 and consuming leaves 0x4.
  const EV_GRP_EVENT_T have = g.bits & req;
  if (consume) {
    g.bits &= ~have;  // only the wanted bits that were reported
  }
  if (got != nullptr) {
    *got = have;
  }
  return OSR_OK;
}

}  // namespace

// Needs no lock on the group because name is const. A handle that is not found gives an empty
// string, the same as a group created without a name.
std::string OsLayer::event_group_name(uint32_t handle) const {
  auto obj = impl_->table.get(handle, Kind::EvGroup);
  return obj ? static_cast<EvGroup*>(obj.get())->name : std::string();
}

}  // namespace drvuart::os

using drvuart::os::EvGroup;

extern "C" {

// Bits set in e_init_events can satisfy the first wait at once. The caller's handle is written
// only on success.
INT32 x_ev_group_create(HANDLE_T* ph_ev_grp_hdl, const CHAR* ps_name, EV_GRP_EVENT_T e_init_events) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_FAIL, OsOp::EvGroupCreate, "x_ev_group_create")) {
    return *st;
  }
  if (ph_ev_grp_hdl == nullptr) {
    return OSR_INV_ARG;
  }
  HANDLE_T h = impl->table.add(std::make_shared<EvGroup>(ps_name != nullptr ? ps_name : "", e_init_events));
  if (h == NULL_HANDLE) {
    return OSR_NO_RESOURCE;
  }
  *ph_ev_grp_hdl = h;
  return OSR_OK;
}

INT32 x_ev_group_delete(HANDLE_T h_ev_grp_hdl) {
  OsLayer::Impl* impl = drvuart::os::live();
  if (auto st = drvuart::os::refusal(impl, OSR_INV_HANDLE, OsOp::EvGroupDelete, "x_ev_group_delete")) {
    return *st;
  }
  return drvuart::os::delete_waitable<EvGroup>(*impl, h_ev_grp_hdl, Kind::EvGroup);
}

INT32 x_ev_group_set_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_event, EV_GRP_OPERATION_T e_op) {
  OsLayer::Impl* impl = drvuart::os::live();
  // The null name skips the check for a context that cannot wait, which lets interrupt handlers
  // set events.
  if (auto st = drvuart::os::refusal(impl, OSR_INV_HANDLE, OsOp::EvGroupSetEvent, nullptr)) {
    return *st;
  }
  if (e_op != X_EV_OP_OR && e_op != X_EV_OP_CLEAR && e_op != X_EV_OP_AND) {
    return OSR_INV_ARG;
  }
  auto obj = impl->table.get(h_ev_grp_hdl, Kind::EvGroup);
  if (!obj) {
    return OSR_INV_HANDLE;
  }
  auto& g = static_cast<EvGroup&>(*obj);
  std::lock_guard lk(g.mu);
  if (g.deleted) {
    return OSR_INV_HANDLE;
  }
  // Only OR can add bits and so make a waiter ready; the other two operations only take bits away
  // and wake no one.
  if (e_op == X_EV_OP_OR) {
    g.bits |= e_event;
    g.cv.notify_all();  // waiters for different bits share the group
  } else if (e_op == X_EV_OP_CLEAR) {
    g.bits &= ~e_event;
  } else {
    // AND keeps just the bits named in e_event: 0x7 with 0x5 leaves 0x5, where CLEAR would leave
    // 0x2.
    g.bits &= e_event;
  }
  return OSR_OK;
}

INT32 x_ev_group_wait_event(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req, EV_GRP_EVENT_T* pe_events_got,
                            EV_GRP_OPERATION_T e_op) {
  return drvuart::os::ev_wait(h_ev_grp_hdl, e_events_req, pe_events_got, e_op, std::nullopt,
                              "x_ev_group_wait_event");
}

INT32 x_ev_group_wait_event_timeout(HANDLE_T h_ev_grp_hdl, EV_GRP_EVENT_T e_events_req,
                                    EV_GRP_EVENT_T* pe_events_got, EV_GRP_OPERATION_T e_op,
                                    UINT32 ui4_time_ms) {
  // The time-out becomes a fixed point in time here, so wake-ups for other waiters' bits do not
  // extend it.
  return drvuart::os::ev_wait(h_ev_grp_hdl, e_events_req, pe_events_got, e_op,
                              Clock::now() + std::chrono::milliseconds(ui4_time_ms),
                              "x_ev_group_wait_event_timeout");
}

}  // extern "C"
