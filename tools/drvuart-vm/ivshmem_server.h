// The host side of the register bridge: an ivshmem-doorbell server (QEMU's
// ivshmem client-server protocol) whose one peer is the board's model.
//
// It owns the shared memory (a memfd laid out as struct drvuart_bridge_shm),
// two eventfds (the guest's doorbell towards the board, and the board's
// interrupt towards the guest's MSI-X vector 0) and a listening UNIX socket in
// a private temporary directory. One service thread does everything: it
// accepts the client (QEMU), hands it the memory and the eventfds, answers
// the guest's register requests on the model's bus, and notices the client
// going away. The model's interrupts reach the guest through a forwarding
// handler installed with x_reg_isr for each vector the guest enables.
//
// Exclusion: the request words are the guest's until it bumps req_seq and the
// board's until it bumps rsp_seq; only the service thread reads requests, so
// they need no lock. irq_pending is changed only here, by atomic
// read-modify-writes: the forwarding handler sets bits, the service thread
// takes them on the guest's request (the guest only reads the words).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ivshmem_bridge_abi.h"

namespace drvuart::sim {
class Board;
}

namespace drvuart::vm {

struct BridgeStats {
  uint64_t clients = 0;      // clients accepted so far
  uint64_t requests = 0;     // register requests answered
  uint64_t doorbells = 0;    // wake-ups by the guest's doorbell
  uint64_t polled = 0;       // requests found while spinning (no doorbell needed)
  uint64_t irqs_raised = 0;  // guest eventfd writes for a vector raise
  uint64_t bad_requests = 0;
  bool realtime = false;     // the service thread runs under SCHED_FIFO
};

class IvshmemServer {
 public:
  // How long the service thread spins on req_seq after a request before it
  // sleeps on the doorbell (see the comment in ivshmem_server.cpp).
  static constexpr std::chrono::microseconds kDefaultSpin{50};
  // A shorter spin for a host with no CPU to spare beside the guest's vCPUs
  // (see the comment in ivshmem_server.cpp).
  static constexpr std::chrono::microseconds kShortSpin{15};
  // SCHED_FIFO priority of the service thread when it is asked to run
  // real-time: above every OS thread of the host's layer and above QEMU's
  // threads (see drvuart-vm), below the interrupt dispatcher and the clock.
  static constexpr int kServiceRtPriority = 40;

  // Makes the memory, the eventfds and the socket (in a fresh directory under
  // $TMPDIR or /tmp, mode 0700) and starts the service thread, under
  // SCHED_FIFO at `rt_priority` when it is not 0 and the process may (it
  // keeps the normal policy otherwise; stats().realtime says which). One
  // server is live at a time (the forwarding handler has no argument to find
  // it by). nullptr with *error set when something cannot be made.
  static std::unique_ptr<IvshmemServer> start(sim::Board& board, std::string* error,
                                              std::chrono::microseconds spin = kDefaultSpin, int rt_priority = 0);
  // Stops the service thread, removes the forwarding handlers, closes the
  // client and removes the socket and its directory.
  ~IvshmemServer();
  IvshmemServer(const IvshmemServer&) = delete;
  IvshmemServer& operator=(const IvshmemServer&) = delete;

  const std::string& socket_path() const;
  // The private directory the socket is in (a launcher may put its own
  // temporary files there; they go with it).
  const std::string& dir() const;
  BridgeStats stats() const;
  // True while a client is connected.
  bool client_connected() const;
  // Waits until `count` clients have been accepted (true) or the deadline passed.
  bool wait_clients(uint64_t count, std::chrono::milliseconds deadline) const;

  struct Impl;

 private:
  explicit IvshmemServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drvuart::vm
