// The text of `uart-regtool dump`: xxd's layout (16 bytes a line, ASCII
// column), in bytes or in 32-bit little-endian words as `xxd -e` shows
// them, with runs of repeated lines squeezed to one `*` as `hexdump -C`
// does. No I/O, so every layout can be checked against its text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace drvuart::regtool {

struct DumpLayout {
  bool words = false;   // four 8-digit little-endian words a line instead of eight 2-byte groups
  bool squeeze = true;  // a line equal to the one before it becomes `*`, once per run
};

// `bytes` as read from `addr` on: one line per 16 bytes, each ending in '\n'.
// A run squeezed up to the end is closed by the address just past the last
// byte on a line of its own (hexdump's closing offset), so the reader sees
// where the repeats stop.
std::string format_dump(uint32_t addr, std::span<const uint8_t> bytes, const DumpLayout& layout);

}  // namespace drvuart::regtool
