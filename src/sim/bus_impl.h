// The concrete bus of the virtual board. Board builds it; the sim_io_*
// functions behind the driver's register macros reach the published one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bus.h"

namespace drvuart::sim {
namespace detail {
class SerialModel;
}

class BusImpl final : public Bus {
 public:
  explicit BusImpl(detail::SerialModel& serial);
  ~BusImpl() override;

  uint32_t read32(uint32_t addr) override;
  void write32(uint32_t addr, uint32_t value) override;
  uint8_t read8(uint32_t addr) override;
  void write8(uint32_t addr, uint8_t value) override;
  uint32_t peek32(uint32_t addr) const override;
  void poke32(uint32_t addr, uint32_t value) override;
  uint64_t bus_errors() const override;
  void set_trace(bool on) override;
  std::vector<BusAccess> trace() const override;
  void clear_trace() override;

  // Entries the trace keeps; later accesses are not recorded.
  static constexpr size_t kTraceCapacity = size_t{1} << 20;

 private:
  static constexpr uint32_t kPageBits = 16;
  static constexpr uint32_t kPageSize = 1u << kPageBits;

  uint32_t load32(uint32_t addr);
  void store32(uint32_t addr, uint32_t value);
  uint8_t load8(uint32_t addr);
  void store8(uint32_t addr, uint8_t value);
  uint8_t ram_get(uint32_t off) const;  // ram_mu_ held
  void ram_set(uint32_t off, uint8_t value);  // ram_mu_ held
  // A little-endian word of RAM at offset off (takes ram_mu_).
  uint32_t ram_load32(uint32_t off) const;
  void ram_store32(uint32_t off, uint32_t value);
  void bus_error(const char* what, uint32_t addr);
  void record(uint32_t addr, uint32_t value, uint8_t width, bool write);

  detail::SerialModel& serial_;
  std::unique_ptr<std::atomic<uint32_t>[]> io_;  // the I/O window, one word per 4 bytes
  mutable std::mutex ram_mu_;
  std::vector<std::unique_ptr<uint8_t[]>> pages_;
  std::atomic<uint64_t> errors_{0};
  std::atomic<bool> trace_on_{false};
  mutable std::mutex trace_mu_;
  std::vector<BusAccess> trace_;
  uint64_t trace_seq_ = 0;
};

// Makes `bus` the target of sim_io_* (nullptr: none). Unpublishing waits
// until no access that still saw the old bus is running.
void publish_bus(BusImpl* bus);

}  // namespace drvuart::sim
