// Text forms of the board console: numbers, DATA arguments, the splitting of
// a command line into words, WIRE arguments, and the printing of bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drvuart::boardtool {

// A 32-bit unsigned number: decimal or 0x hex ("42", "0x2a"). Nothing else:
// no sign, no octal, no trailing characters, no value above 0xffffffff.
std::optional<uint32_t> parse_u32(std::string_view text, std::string* error);

// A 32-bit argument that may also be written as a negative decimal number
// ("-1" is 0xffffffff), as a process would pass a signed value to ioctl.
std::optional<uint32_t> parse_arg32(std::string_view text, std::string* error);

// DATA: "quoted text" with \n \r \t \\ \" \xNN escapes, or hex:0a0b... (an
// even number of hex digits; "hex:" alone is no bytes). `text` is one word as
// split_words() returns it, quotes included.
std::optional<std::vector<uint8_t>> parse_data(std::string_view text, std::string* error);

// Splits a command line into words at blanks. A word that begins with a
// double quote runs to the matching unescaped quote (blanks and '#' inside
// are part of it) and keeps its quotes and escapes for parse_data(). A '#'
// that begins a word starts a comment: it and the rest of the line are
// dropped. Errors: unterminated quote, a quote inside a bare word, text
// right after a closing quote.
std::optional<std::vector<std::string>> split_words(std::string_view line, std::string* error);

// Bytes as the console shows them: hex:... and "quoted text" (both forms are
// valid DATA again).
std::string hex_form(std::span<const uint8_t> data);
std::string quoted_form(std::span<const uint8_t> data);

// Where one port's wire goes.
struct WireSpec {
  enum class Kind { Pty, Tcp, Loop, Cross, Null, File, Replay, Console, HostFs };
  Kind kind = Kind::Null;
  std::string text;  // the WIRE argument as given (pty, tcp, file and replay go to the io factory)
  std::string link;  // pty: optional symlink
  std::string host;  // tcp: listen address (default loopback)
  uint16_t tcp_port = 0;
  std::string path;  // file: capture file
  std::string hostfs_dir;       // hostfs: the directory served
  bool hostfs_writable = false; // hostfs: ",rw" given
};

// WIRE = pty[:LINK] | tcp:[HOST:]PORT | loop | cross | null | file:PATH | console
//        | replay:FILE[,OPTION...] (the capture is read when the wire is made)
//        | hostfs:DIR[,rw] (uart2 only: the host-file server in-process)
std::optional<WireSpec> parse_wire(std::string_view text, std::string* error);

}  // namespace drvuart::boardtool
