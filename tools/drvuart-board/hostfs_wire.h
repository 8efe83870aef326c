// `hostfs:DIR[,rw]`: uart2's far end is a host-file server inside the board
// program. The bytes the port sends go to the same server core the
// `uart-hostfs` tool runs, over files beneath DIR; its answers go back on the
// line as a host's would.
//
// Threads: from_port() only queues (it runs on the board's clock thread);
// one serving thread of this far end feeds the core and puts its answers on
// the line, so the core is only ever used by that thread. The core answers
// one request at a time and takes no more bytes until its answer is on the
// line; what the port sends meanwhile waits in the queue, which is bounded
// as a host's receive buffer is: beyond kInboundLimit bytes arriving
// characters are dropped (and counted). A device that waits for each answer,
// as the driver does, never comes near it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostfs_server.h"
#include "line.h"

namespace drvuart::boardtool {

class HostFsWire final : public sim::FarEnd {
 public:
  // nullptr and *error when DIR cannot be served.
  static std::unique_ptr<HostFsWire> create(const std::string& dir, bool writable, std::string* error);
  ~HostFsWire() override;
  HostFsWire(const HostFsWire&) = delete;
  HostFsWire& operator=(const HostFsWire&) = delete;

  void attach(sim::Line& line) override;
  void from_port(const uint8_t* data, size_t n) override;
  void detach() override;
  std::string describe() const override;

  // What the server has done so far (a copy, taken between feeds).
  hostproto::ServerCounters counters() const;
  // Characters from the port dropped at a full queue.
  uint64_t inbound_dropped() const;

  static constexpr size_t kInboundLimit = 256 * 1024;

 private:
  HostFsWire(std::string dir, bool writable, std::unique_ptr<hostproto::DirFileStore> store);
  void serve();

  const std::string dir_;
  const bool writable_;
  std::unique_ptr<hostproto::DirFileStore> store_;
  hostproto::HostFsServer server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> inbound_;  // from the port, not yet fed (at most kInboundLimit)
  uint64_t inbound_dropped_ = 0;
  hostproto::ServerCounters counters_;
  bool stop_ = false;
  sim::Line* line_ = nullptr;
  std::thread thread_;
};

}  // namespace drvuart::boardtool
