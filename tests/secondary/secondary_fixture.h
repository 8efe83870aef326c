// The secondary channel on a freshly booted board with the driver core
// started: port 0 on an in-process endpoint with helpers that speak words,
// and the channel's debugging view.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core_fixture.h"
#include "uart2_drv.h"

namespace drvuart::test {

inline constexpr uint32_t kResetWords[5] = {UART2_RESET_WORD_1, UART2_RESET_WORD_2, UART2_RESET_WORD_3,
                                            UART2_RESET_WORD_4, UART2_RESET_WORD_5};
inline constexpr uint32_t kAck = UART2_ACK_WORD;
inline constexpr uint32_t header(uint32_t n) { return 0xC0000000u | ((n & 0x3FFFu) << 10); }

// A RAM area the tests use, and an address the bus maps nowhere.
inline constexpr uint32_t kRam = 0xC0010000u;
inline constexpr uint32_t kUnmapped = 0x00001000u;

UART2_DBG_STATS_T uart2_stats();

// Words as the wire carries them: four little-endian bytes each.
std::vector<uint8_t> to_bytes(const std::vector<uint32_t>& words);
std::vector<uint32_t> to_words(const std::vector<uint8_t>& bytes);

class WordPortTest : public CoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sends the words towards port 0 and waits until the protocol handler has
  // taken all of them and every reply has left the port.
  void send(const std::vector<uint32_t>& words);
  // Everything port 0 sent so far (after send() it is complete).
  std::vector<uint32_t> replies();

  Endpoint* port0_ = nullptr;
  uint32_t words_sent_ = 0;
};

}  // namespace drvuart::test
