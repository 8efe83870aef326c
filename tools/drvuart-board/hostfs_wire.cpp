/*
 * Serves host files to the port from a thread of its own: bytes from the port are queued under a
 * mutex, the thread takes the whole queue at once, feeds it to the server core and puts each
 * answer on the line. The mutex guards the queue, the stop flag, the line pointer and the
 * published counters, while the core is used without it. Attaching starts the thread; detaching
 * stops and joins it before letting go of the line.
 */
#include "hostfs_wire.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace drvuart::boardtool {

namespace {
// How long one hand-over to the line may block before the serving thread
// looks at its stop request again.
constexpr std::chrono::milliseconds kSendSlice{100};
}  // namespace

std::unique_ptr<HostFsWire> HostFsWire::create(const std::string& dir, bool writable, std::string* error) {
  std::string why;
  auto store = hostproto::DirFileStore::create(dir, writable, &why);
  if (!store) {
    if (error) *error = "cannot serve " + dir + ": " + why;
    return nullptr;
  }
  store->set_writable_hint("serve with hostfs:DIR,rw");
  return std::unique_ptr<HostFsWire>(new HostFsWire(dir, writable, std::move(store)));
}

// The server works on the store owned here, so store_ must stay declared before server_: it is
// built first and destroyed last.
HostFsWire::HostFsWire(std::string dir, bool writable, std::unique_ptr<hostproto::DirFileStore> store)
    : dir_(std::move(dir)), writable_(writable), store_(std::move(store)), server_(*store_) {}

HostFsWire::~HostFsWire() { detach(); }

void HostFsWire::attach(sim::Line& line) {
  std::lock_guard lk(mu_);
  // A second attach without a detach between keeps the first line and thread.
  if (thread_.joinable()) return;
  line_ = &line;
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
}

void HostFsWire::from_port(const uint8_t* data, size_t n) {
  {
    std::lock_guard lk(mu_);
    // With 262000 bytes queued, room is 144: of 200 arriving, the first 144 are kept and 56
    // counted as dropped.
    const size_t room = kInboundLimit - std::min(kInboundLimit, inbound_.size());
    const size_t take = std::min(room, n);
    inbound_.insert(inbound_.end(), data, data + take);
    inbound_dropped_ += n - take;
  }
  cv_.notify_one();
}

void HostFsWire::detach() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // Joined without holding mu_, which serve() needs to see the stop.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  line_ = nullptr;
}

std::string HostFsWire::describe() const {
  return "hostfs " + dir_ + (writable_ ? " (read-write)" : " (read-only)");
}

hostproto::ServerCounters HostFsWire::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

uint64_t HostFsWire::inbound_dropped() const {
  std::lock_guard lk(mu_);
  return inbound_dropped_;
}

void HostFsWire::serve() {
  std::vector<uint8_t> in;
  sim::Line* line = nullptr;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !inbound_.empty(); });
      if (stop_) return;
      in.clear();
      // Swapping keeps the lock short, so the port can queue more while the core works.
      in.swap(inbound_);
      line = line_;
    }
    const std::span<const uint8_t> chunk(in);
    size_t at = 0;
    for (;;) {
      // The core may take only part of the chunk, so `at` marks where the next feed resumes once
      // the answer is out.
      at += server_.feed(chunk.subspan(at));
      {
        std::lock_guard lk(mu_);
        counters_ = server_.counters();
      }
      // Each answer goes whole before the core takes more; a full line holds it back, a stop
      // ends it.
      const std::span<const uint8_t> answer = server_.output();
      if (answer.empty()) break;
      size_t sent = 0;
      while (sent < answer.size()) {
        {
          std::lock_guard lk(mu_);
          if (stop_) return;
        }
        // May take only part, or nothing, within the slice; the loop offers the rest after
        // checking for a stop.
        sent += line->to_port(answer.data() + sent, answer.size() - sent, kSendSlice);
      }
      server_.sent(sent);
    }
  }
}

}  // namespace drvuart::boardtool
