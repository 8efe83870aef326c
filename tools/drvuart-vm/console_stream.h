// The guest console as drvuart-vm reads it: bytes with marker lines of the
// guest's init among them (vm/init: "DRVUART-VM:<nonce>:<what>\n").
// Sans-I/O: fed with what QEMU printed, it returns the text in between and
// each marker, in order. Text that might be the start of a marker is held
// back until the next bytes tell.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drvuart::vm {

struct ConsoleEvent {
  enum class Kind { Text, Marker };
  Kind kind = Kind::Text;
  std::string data;  // Text: the bytes; Marker: <what> (without a trailing \r)
};

class ConsoleStream {
 public:
  explicit ConsoleStream(const std::string& nonce);
  std::vector<ConsoleEvent> feed(std::span<const uint8_t> bytes);
  // The end of the stream: whatever was held back, as text.
  std::vector<ConsoleEvent> finish();

 private:
  std::string token_;    // "DRVUART-VM:<nonce>:"
  std::string pending_;  // bytes not yet handed out
};

// A random nonce for the kernel command line (hex digits).
std::string make_nonce();

}  // namespace drvuart::vm
