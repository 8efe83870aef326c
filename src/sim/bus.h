// The bus: dispatches the driver's register accesses by address.
//
//   0xfd000000 .. 0xfd0fffff  I/O window: the serial block at 0xfd00c000
//                             (ports at +0x00, +0x20, +0x60); every other
//                             word plain 32-bit storage, 0 at reset
//   0xc0000000 .. 0xcfffffff  sparse RAM (256 MiB, pages made on first write)
//   anything else             bus error: logged, counted, reads 0, writes dropped
#pragma once

#include <cstdint>
#include <vector>

namespace drvuart::sim {

struct BusAccess {
  uint64_t seq;
  uint32_t addr;
  uint32_t value;
  uint8_t width;  // 1 or 4
  bool write;
};

inline constexpr uint32_t kIoBase = 0xfd000000u;
inline constexpr uint32_t kIoSize = 0x00100000u;
inline constexpr uint32_t kSerialBase = 0xfd00c000u;
inline constexpr uint32_t kRamBase = 0xc0000000u;
inline constexpr uint32_t kRamSize = 0x10000000u;

class Bus {
 public:
  virtual ~Bus() = default;
  // Accesses with their side effects (what the driver's macros do).
  virtual uint32_t read32(uint32_t addr) = 0;
  virtual void write32(uint32_t addr, uint32_t value) = 0;
  virtual uint8_t read8(uint32_t addr) = 0;
  virtual void write8(uint32_t addr, uint8_t value) = 0;
  // Debug view: no side effects (peeking UART_DATA pops nothing; poking a
  // status register acknowledges nothing, it sets the stored value).
  virtual uint32_t peek32(uint32_t addr) const = 0;
  virtual void poke32(uint32_t addr, uint32_t value) = 0;
  virtual uint64_t bus_errors() const = 0;
  // Optional access trace of the side-effect accesses.
  virtual void set_trace(bool on) = 0;
  virtual std::vector<BusAccess> trace() const = 0;
  virtual void clear_trace() = 0;
};

// Register accesses through sim_io_* while no Board is live: each is a bus
// error (one kernel-log line, reads 0, writes dropped), counted here for the
// whole process.
uint64_t bus_errors_without_board();

}  // namespace drvuart::sim
