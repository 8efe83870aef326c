// Request and answer frames of the host-file protocol, spelled out byte by byte for tests
// (independently of the server's parser, so a test states the wire format it expects).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace drvuart::test::frames {

inline std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

inline std::string hex_bytes(std::string_view data) {
  std::string out;
  for (const unsigned char c : data) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

inline std::string open_req(std::string_view path) { return "UART_OPEN" + std::string(path) + "|\r"; }
inline std::string close_req(std::string_view path) { return "FILE_CLOSE" + std::string(path) + "|\r"; }
inline std::string read_req(std::string_view path, uint32_t offset, uint32_t count) {
  return "UART_READ" + std::string(path) + "|" + hex8(offset) + hex8(count) + "\r";
}
inline std::string write_req(std::string_view path, uint32_t offset, std::string_view data) {
  return "UART_WRITE" + std::string(path) + "|" + hex8(offset) + hex8(static_cast<uint32_t>(data.size())) +
         hex_bytes(data) + "\r";
}

// "FILE_START" status[5] "FILE_END": byte 0 the status, bytes 1-4 `value` little-endian.
inline std::string status(uint8_t code, uint32_t value) {
  std::string s = "FILE_START";
  s += static_cast<char>(code);
  for (int i = 0; i < 4; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
  return s + "FILE_END";
}
inline std::string read_ok(std::string_view data) { return "FILE_START" + std::string(data) + "FILE_END"; }
inline std::string read_error(size_t n) { return "FILE_ERROR" + std::string(n, '\0') + "FILE_END"; }

}  // namespace drvuart::test::frames
