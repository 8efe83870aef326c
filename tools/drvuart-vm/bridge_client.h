// A client of the bridge server doing what QEMU and the guest's bridge
// driver do: takes the set-up messages and descriptors from the socket, maps
// the memory, makes register requests with the guest's hand-off and waits
// for the guest's interrupt. For the tests and the bench; every wait is
// bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "io/unique_fd.h"
#include "ivshmem_bridge_abi.h"

namespace drvuart::vm {

class BridgeClient {
 public:
  // Connects (recv_timeout bounds each message wait); connected() tells.
  BridgeClient(const std::string& socket_path, std::chrono::milliseconds recv_timeout);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool connected() const { return static_cast<bool>(sock_); }
  void disconnect() { sock_.reset(); }

  // One protocol message: its number, and the descriptor that came with it.
  struct Message {
    int64_t value = 0;
    sim::io::UniqueFd fd;
  };
  std::optional<Message> receive();

  // The five set-up messages, each checked (version 0, the guest's id, the
  // memory, the board as a peer with its doorbell, the interrupt set-up),
  // then the memory mapped. False with *error naming what was wrong.
  bool handshake(std::string* error);

  drvuart_bridge_shm& shm() { return *shm_; }
  // The shared words as the guest reads and writes them.
  static uint32_t load(const drvuart_bridge_u32& word);
  static void store(drvuart_bridge_u32& word, uint32_t value);

  struct Answer {
    bool answered = false;
    uint32_t value = 0;
    uint32_t status = 0;
  };
  // One request: the words, req_seq, a full barrier, the doorbell unless the
  // board polls, then a wait for rsp_seq of at most `deadline`.
  Answer request(uint32_t op, uint32_t addr, uint32_t value, std::chrono::milliseconds deadline);

  // Waits for the interrupt eventfd (the guest's vector 0) and takes it.
  bool interrupted(std::chrono::milliseconds deadline);
  // The guest handler's first step: a pending word exchanged with 0.
  uint32_t take_pending(uint32_t vector);
  // Doorbells rung so far.
  uint64_t rung() const { return rung_; }

 private:
  sim::io::UniqueFd sock_;
  drvuart_bridge_shm* shm_ = nullptr;
  sim::io::UniqueFd doorbell_, irq_;
  uint32_t seq_ = 0;
  uint64_t rung_ = 0;
};

}  // namespace drvuart::vm
