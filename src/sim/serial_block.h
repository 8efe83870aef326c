// The serial block model: ports 0, 1 and 2 with their registers, FIFOs and
// shifters. Register behaviour is documented in docs/hardware-model.md.
#pragma once

#include <cstdint>

#include "board.h"

namespace drvuart::sim {

inline constexpr uint16_t kVectorUart1 = 70;
inline constexpr uint16_t kVectorUart2 = 65;
inline constexpr uint16_t kVectorUart0 = 72;  // port 0 receive interrupt (UART_INT_EN bit 7)

class SerialBlock {
 public:
  virtual ~SerialBlock() = default;
  virtual PortCounters counters(int port) const = 0;
  virtual uint32_t baud(int port) const = 0;          // current rate in bit/s
  virtual unsigned rx_fifo_level(int port) const = 0; // characters waiting in the RX FIFO
  virtual unsigned tx_fifo_level(int port) const = 0; // characters queued in the TX FIFO
  virtual void set_console_input_flag(bool on) = 0;   // port 0 UART_STATUS bit 6
  virtual bool word_mode() const = 0;                 // port 0 in non-transparent (word) mode
};

}  // namespace drvuart::sim
