// A port of the real board driven through its registers, no driver:
// UART_DATA, UART_CTRL and UART_FIFO_CNT of ports 0..2.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bus.h"
#include "io_test_util.h"
#include "x_hal_io.h"

namespace drvuart::test {

inline constexpr uint32_t kPortBase[3] = {sim::kSerialBase + 0x00, sim::kSerialBase + 0x20,
                                          sim::kSerialBase + 0x60};
inline constexpr uint32_t kData = 0x00, kCtrl = 0x08, kFifoCnt = 0x0c;

inline void set_speed_code(int port, unsigned code) { sim_io_write32(kPortBase[port] + kCtrl, code << 8); }

// Queues text in the port's TX FIFO, waiting for room before each byte.
inline ::testing::AssertionResult transmit(int port, std::string_view text) {
  for (char c : text) {
    if (!eventually([&] { return ((sim_io_read32(kPortBase[port] + kFifoCnt) >> 8) & 0x1f) > 0; })) {
      return ::testing::AssertionFailure() << "TX FIFO of port " << port << " stays full";
    }
    sim_io_write8(kPortBase[port] + kData, static_cast<uint8_t>(c));
  }
  return ::testing::AssertionSuccess();
}

// Pops n characters from the port's RX FIFO as they arrive.
inline std::string receive(int port, size_t n) {
  std::string out;
  eventually([&] {
    unsigned count = sim_io_read32(kPortBase[port] + kFifoCnt) & 0x1f;
    for (unsigned i = 0; i < count && out.size() < n; ++i) {
      out += static_cast<char>(sim_io_read8(kPortBase[port] + kData));
    }
    return out.size() >= n;
  });
  return out;
}

}  // namespace drvuart::test
