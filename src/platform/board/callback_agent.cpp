// The callback agent: vCBAgent_Cb_Nfy copies a notification into a bounded
// queue of fixed-size entries and returns; the agent thread calls the
// clients' functions in order, outside every lock.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "board_services.h"
#include "x_dbg_drv.h"
#include "x_drv_cb.h"

namespace drvuart::board {
namespace {

// Hands notifications from calling code to one worker thread through a fixed ring of entries.
// vCBAgent_Cb_Nfy finds the live agent through a global pointer, copies the record into the next
// free slot and wakes the worker; the worker copies the oldest entry out, drops the lock and calls
// the function. One mutex guards the pointer, the ring and the counters, so construction,
// shutdown, queuing and the queries are serialised against each other. The destructor must
// unpublish the agent before it joins the worker and the ring is freed.
struct Entry {
  x_drv_cb_nfy_fct fct = nullptr;
  void* tag = nullptr;
  uint32_t size = 0;
  // Clients get this address as an untyped pointer, so it is aligned for any ordinary record type
  // they may read through it.
  alignas(std::max_align_t) unsigned char data[kMaxNotificationBytes];
};

// One lock for the live-agent pointer and the queue, so a notification can
// never reach an agent that is being torn down. Held only for copying.
std::mutex g_mu;
CallbackAgent::Impl* g_agent = nullptr;
CallbackAgent* g_agent_owner = nullptr;
// Kept outside Impl because these drops happen when no Impl exists to count them; a later agent
// does not reset it.
size_t g_dropped_no_agent = 0;

}  // namespace

struct CallbackAgent::Impl {
  explicit Impl(size_t capacity) : ring(capacity) {}

  std::vector<Entry> ring;  // allocated once; notifications only copy into it
  size_t head = 0;
  size_t count = 0;
  bool stop = false;
  bool delivering = false;
  size_t delivered = 0;
  size_t dropped = 0;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::thread thread;
  std::thread::id thread_id;

  // Holds g_mu except during the client call. Since stop is tested before an entry is taken,
  // entries still queued at shutdown are left undelivered.
  void run() {
    pthread_setname_np(pthread_self(), "cb_agent");
    std::unique_lock lk(g_mu);
    for (;;) {
      work_cv.wait(lk, [&] { return stop || count > 0; });
      if (stop) {
        break;
      }
      // Once the lock is released the slot may be overwritten by a new notification, so the client
      // must not be given the ring's own storage.
      Entry e = ring[head];  // the copy the client sees, valid for the call
      head = (head + 1) % ring.size();
      --count;
      delivering = true;
      lk.unlock();
      e.fct(e.tag, e.size != 0 ? static_cast<void*>(e.data) : nullptr);
      lk.lock();
      delivering = false;
      ++delivered;
      // The client may have queued more while the lock was free, so count is read again; waiters
      // are woken only when the ring is really empty.
      if (count == 0) {
        idle_cv.notify_all();
      }
    }
  }
};

CallbackAgent::CallbackAgent(size_t queue_capacity)
    : impl_(std::make_unique<Impl>(queue_capacity != 0 ? queue_capacity : 1)) {
  {
    std::lock_guard lk(g_mu);
    if (g_agent != nullptr) {
      throw std::logic_error("a CallbackAgent is already live");
    }
    // Published before the thread exists: notifications arriving in between stay in the ring, and
    // run() tests count before it sleeps, so none is missed.
    g_agent = impl_.get();
    g_agent_owner = this;
  }
  try {
    impl_->thread = std::thread([this] { impl_->run(); });
  } catch (...) {
    // A throwing constructor frees impl_ without running the destructor, so the globals must be
    // cleared here or they would dangle.
    std::lock_guard lk(g_mu);
    g_agent = nullptr;
    g_agent_owner = nullptr;
    throw;
  }
  std::lock_guard lk(g_mu);
  impl_->thread_id = impl_->thread.get_id();
}

CallbackAgent::~CallbackAgent() {
  size_t undelivered;
  {
    std::lock_guard lk(g_mu);
    g_agent = nullptr;
    g_agent_owner = nullptr;
    impl_->stop = true;
    // Exact, because with the pointer cleared nothing can be added and with stop set the worker
    // takes nothing more.
    undelivered = impl_->count;
  }
  impl_->work_cv.notify_all();
  // Waits for a client call already in progress to return.
  impl_->thread.join();
  if (undelivered != 0) {
    UTIL_Printf("callback agent: %zu notifications not delivered at shutdown\n", undelivered);
  }
}

CallbackAgent* CallbackAgent::current() {
  std::lock_guard lk(g_mu);
  return g_agent_owner;
}

size_t CallbackAgent::delivered() const {
  std::lock_guard lk(g_mu);
  return impl_->delivered;
}

size_t CallbackAgent::dropped() const {
  std::lock_guard lk(g_mu);
  return impl_->dropped;
}

size_t CallbackAgent::queued() const {
  std::lock_guard lk(g_mu);
  return impl_->count;
}

// False means the time ran out first. An entry being delivered has already left count, hence the
// separate delivering flag.
bool CallbackAgent::wait_idle(int deadline_ms) {
  std::unique_lock lk(g_mu);
  auto idle = [&] { return impl_->count == 0 && !impl_->delivering; };
  if (std::this_thread::get_id() == impl_->thread_id) {
    return impl_->count == 0;  // a client waiting for its own agent would wait for itself
  }
  return impl_->idle_cv.wait_for(lk, std::chrono::milliseconds(deadline_ms), idle);
}

size_t notifications_dropped_without_agent() {
  std::lock_guard lk(g_mu);
  return g_dropped_no_agent;
}

}  // namespace drvuart::board

extern "C" VOID vCBAgent_Cb_Nfy(x_drv_cb_nfy_fct pf_cb_nfy_fct, VOID* pv_nfy_tag, const VOID* pv_nfy_data,
                                UINT32 z_size) {
  using namespace drvuart::board;
  enum class Outcome { Queued, NoAgent, Full, TooBig, BadArgs } outcome;
  {
    std::lock_guard lk(g_mu);
    // Must come first, as the other branches count their drops through g_agent.
    if (g_agent == nullptr) {
      ++g_dropped_no_agent;
      outcome = Outcome::NoAgent;
    } else if (z_size > kMaxNotificationBytes) {
      ++g_agent->dropped;
      outcome = Outcome::TooBig;
    } else if (pf_cb_nfy_fct == nullptr || (z_size != 0 && pv_nfy_data == nullptr)) {
      ++g_agent->dropped;
      outcome = Outcome::BadArgs;
    } else if (g_agent->count == g_agent->ring.size()) {
      ++g_agent->dropped;
      outcome = Outcome::Full;
    } else {
      CallbackAgent::Impl& a = *g_agent;
      // First free slot after the queued ones, wrapping: with 256 slots, head 254 and count 3,
      // entries sit in 254, 255 and 0, and this gives 1.
      Entry& e = a.ring[(a.head + a.count) % a.ring.size()];
      e.fct = pf_cb_nfy_fct;
      e.tag = pv_nfy_tag;
      e.size = z_size;
      if (z_size != 0) {
        std::memcpy(e.data, pv_nfy_data, z_size);
      }
      ++a.count;
      a.work_cv.notify_one();
      outcome = Outcome::Queued;
    }
  }
  // Reported after the queue's lock is let go: the log has a lock of its own.
  switch (outcome) {
    case Outcome::Queued:
      break;
    case Outcome::NoAgent:
      UTIL_Printf("callback agent: no agent running, notification dropped\n");
      break;
    case Outcome::Full:
      UTIL_Printf("callback agent: queue full, notification dropped\n");
      break;
    case Outcome::TooBig:
      UTIL_Printf("callback agent: notification of %u bytes exceeds the %u-byte limit, dropped\n",
                  static_cast<unsigned>(z_size), static_cast<unsigned>(kMaxNotificationBytes));
      break;
    case Outcome::BadArgs:
      UTIL_Printf("callback agent: notification without function or data, dropped\n");
      break;
  }
}
