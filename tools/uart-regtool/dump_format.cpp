#include "dump_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace drvuart::regtool {
namespace {

void append_address(std::string& out, uint32_t addr) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32 ":", addr);
  out += text;
}

void append_hex_byte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// " 4865 6c6c ..." : two bytes a group, in memory order.
void append_byte_groups(std::string& out, std::span<const uint8_t> line) {
  for (size_t i = 0; i < 16; ++i) {
    if (i % 2 == 0) out += ' ';
    if (i < line.size()) {
      append_hex_byte(out, line[i]);
    } else {
      out += "  ";
    }
  }
}

// " 64636261 ..." : four bytes a group, most significant first; a word cut
// short by the end keeps its digits to the right, as xxd -e shows it.
void append_word_groups(std::string& out, std::span<const uint8_t> line) {
  for (size_t w = 0; w < 4; ++w) {
    out += ' ';
    const size_t first = 4 * w;
    const size_t have = line.size() > first ? std::min<size_t>(4, line.size() - first) : 0;
    out.append(2 * (4 - have), ' ');
    for (size_t b = have; b > 0; --b) append_hex_byte(out, line[first + b - 1]);
  }
}

}  // namespace

std::string format_dump(uint32_t addr, std::span<const uint8_t> bytes, const DumpLayout& layout) {
  std::string out;
  bool in_run = false;
  for (size_t at = 0; at < bytes.size(); at += 16) {
    const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
    // Only whole lines repeat: a short last line differs from a full one.
    if (layout.squeeze && at >= 16 && line.size() == 16 &&
        std::memcmp(line.data(), bytes.data() + at - 16, 16) == 0) {
      if (!in_run) out += "*\n";
      in_run = true;
      continue;
    }
    in_run = false;
    append_address(out, static_cast<uint32_t>(addr + at));
    if (layout.words) {
      append_word_groups(out, line);
    } else {
      append_byte_groups(out, line);
    }
    out += "  ";
    for (uint8_t c : line) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    out += '\n';
  }
  if (in_run) {
    append_address(out, static_cast<uint32_t>(addr + bytes.size()));
    out += '\n';
  }
  return out;
}

}  // namespace drvuart::regtool
