// Register accesses as tests compare them: what the bus trace recorded,
// reduced to address, value, width and direction.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "bus.h"

namespace drvuart::test {

struct Access {
  uint32_t addr;
  uint32_t value;
  int width;
  bool write;
  bool operator==(const Access&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.write ? "W" : "R") << a.width * 8 << "(0x" << std::hex << a.addr << ", 0x" << a.value
            << std::dec << ")";
}

// Runs fn with the bus trace on; returns the accesses it made, in order.
inline std::vector<Access> traced_accesses(sim::Bus& bus, const std::function<void()>& fn) {
  bus.clear_trace();
  bus.set_trace(true);
  fn();
  bus.set_trace(false);
  std::vector<Access> out;
  for (const sim::BusAccess& a : bus.trace()) {
    out.push_back({a.addr, a.value, a.width, a.write});
  }
  bus.clear_trace();
  return out;
}

}  // namespace drvuart::test
