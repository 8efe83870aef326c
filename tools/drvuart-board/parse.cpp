/*
 * Turns console and command-line text into numbers, bytes, words and wire descriptions, and turns
 * bytes back into text. The parsers share one convention: failure is an empty optional plus a
 * message in `*error`, and success leaves `*error` untouched. A command line is first cut up by
 * split_words(), which only finds where quoted text ends; parse_data() later decodes the escapes
 * inside, so the two must agree on how a backslash hides a quote. No state is kept between calls.
 */
#include "parse.h"


namespace drvuart::boardtool {

namespace {

// A null `error` drops the message, so a caller that only needs the outcome may pass nullptr.
void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Counting '\r' as a blank keeps a stray carriage return out of the last word when a line ends in
// CR LF.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<uint32_t> parse_u32(std::string_view text, std::string* error) {
  std::string_view digits = text;
  int base = 10;
  // The size must exceed 2, so a bare "0x" stays decimal and is refused at the 'x'. The empty
  // check below therefore only catches empty input.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  if (digits.empty()) {
    set_error(error, "expected a number, got \"" + std::string(text) + "\"");
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    int d = base == 16 ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) {
      set_error(error, "not a number: \"" + std::string(text) + "\" (decimal or 0x hex)");
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked after every digit, not once at the end: the value entering the next step is at most
    // 0xffffffff, and that times 16 plus 15 fits easily in 64 bits, so no length of input can wrap
    // round to a small number.
    if (value > 0xffffffffull) {
      set_error(error, "number out of 32-bit range: " + std::string(text));
      return std::nullopt;
    }
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parse_arg32(std::string_view text, std::string* error) {
  if (!text.empty() && text[0] == '-') {
    // The magnitude may be hex too: "-0x10" gives 0xfffffff0. A second sign is refused because
    // parse_u32() takes none.
    auto magnitude = parse_u32(text.substr(1), error);
    if (!magnitude) return std::nullopt;
    // The limit is the magnitude of the lowest signed 32-bit value: "-2147483648" passes and
    // becomes 0x80000000, one further is an error.
    if (*magnitude > 0x80000000u) {
      set_error(error, "number out of 32-bit range: " + std::string(text));
      return std::nullopt;
    }
    return static_cast<uint32_t>(0u - *magnitude);
  }
  return parse_u32(text, error);
}

std::optional<std::vector<uint8_t>> parse_data(std::string_view text, std::string* error) {
  std::vector<uint8_t> out;
  if (text.substr(0, 4) == "hex:") {
    std::string_view hex = text.substr(4);
    if (hex.size() % 2 != 0) {
      set_error(error, "hex DATA needs an even number of digits: " + std::string(text));
      return std::nullopt;
    }
    // The even length checked above keeps hex[i + 1] in range. "hex:1f" gives hi 1 and lo 15, so 1
    // * 16 + 15 = 31.
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hex_digit(hex[i]);
      int lo = hex_digit(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        set_error(error, "bad hex digit in DATA: " + std::string(text));
        return std::nullopt;
      }
      out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
  }
  // The length test comes first because a lone quote is both front and back; without it, size() -
  // 2 below would wrap.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    set_error(error, "DATA must be \"quoted text\" or hex:..., got " + std::string(text));
    return std::nullopt;
  }
  std::string_view body = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Escaped quotes are consumed together with their backslash further down, so a quote seen here
    // is a bare one.
    if (c == '"') {
      set_error(error, "unescaped quote inside DATA: " + std::string(text));
      return std::nullopt;
    }
    if (c != '\\') {
      out.push_back(static_cast<uint8_t>(c));
      continue;
    }
    if (i + 1 >= body.size()) {
      set_error(error, "DATA ends in a lone backslash: " + std::string(text));
      return std::nullopt;
    }
    char e = body[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        // `i` stands on the 'x'. A digit past the end counts as -1, so a cut-off "\x4" fails like
        // a bad digit. Exactly two digits are taken: "\x414" is the byte 0x41 followed by the
        // character '4'.
        int hi = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        int lo = i + 2 < body.size() ? hex_digit(body[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          set_error(error, "\\x needs two hex digits in DATA: " + std::string(text));
          return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        // Leaves `i` on the second digit; the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default:
        set_error(error, std::string("unknown escape \\") + e + " in DATA (use \\n \\r \\t \\\\ \\\" \\xNN)");
        return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> split_words(std::string_view line, std::string* error) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (is_blank(line[i])) {
      ++i;
      continue;
    }
    // Tested only where a word starts, so "a#b" remains one word.
    if (line[i] == '#') break;
    size_t start = i;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          i += 2;
          continue;
        }
        if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        ++i;
      }
      if (!closed) {
        set_error(error, "unterminated quote");
        return std::nullopt;
      }
      if (i < line.size() && !is_blank(line[i])) {
        set_error(error, "text right after a closing quote");
        return std::nullopt;
      }
    } else {
      while (i < line.size() && !is_blank(line[i])) {
        if (line[i] == '"') {
          set_error(error, "quote inside a word (quote the whole DATA)");
          return std::nullopt;
        }
        ++i;
      }
    }
    words.emplace_back(line.substr(start, i - start));
  }
  // A blank or comment-only line is a success with no words, so callers must allow for an empty
  // vector.
  return words;
}

std::string hex_form(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "hex:";
  out.reserve(4 + data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Bytes outside 0x20..0x7e without a short escape become \x with two digits. The fixed width keeps
// a following digit separate: 0x01 then '2' prints as \x012 and parses back to the same two bytes.
std::string quoted_form(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (uint8_t b : data) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (b >= 0x20 && b < 0x7f) {
          out.push_back(static_cast<char>(b));
        } else {
          out += "\\x";
          out.push_back(kDigits[b >> 4]);
          out.push_back(kDigits[b & 15]);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Checks the syntax alone: the port is not known here, so limits such as hostfs being for uart2
// only are not enforced.
std::optional<WireSpec> parse_wire(std::string_view text, std::string* error) {
  WireSpec spec;
  spec.text = std::string(text);
  auto word = [&](std::string_view w) { return text == w; };
  if (word("loop")) {
    spec.kind = WireSpec::Kind::Loop;
  } else if (word("cross")) {
    spec.kind = WireSpec::Kind::Cross;
  } else if (word("null")) {
    spec.kind = WireSpec::Kind::Null;
  } else if (word("console")) {
    spec.kind = WireSpec::Kind::Console;
  } else if (word("pty")) {
    spec.kind = WireSpec::Kind::Pty;
  } else if (text.substr(0, 4) == "pty:") {
    spec.kind = WireSpec::Kind::Pty;
    spec.link = std::string(text.substr(4));
    // An empty link in the spec means a plain "pty" without a symlink, so "pty:" is refused rather
    // than taken for that.
    if (spec.link.empty()) {
      set_error(error, "pty:LINK needs a link path");
      return std::nullopt;
    }
  } else if (text.substr(0, 5) == "file:") {
    spec.kind = WireSpec::Kind::File;
    spec.path = std::string(text.substr(5));
    if (spec.path.empty()) {
      set_error(error, "file:PATH needs a path");
      return std::nullopt;
    }
  } else if (text.substr(0, 7) == "replay:") {
    spec.kind = WireSpec::Kind::Replay;
    // Only a missing remainder is refused here; the file name and options are not split out and
    // travel on in `spec.text`.
    if (text.size() == 7) {
      set_error(error, "replay:FILE needs a capture file");
      return std::nullopt;
    }
  } else if (text.substr(0, 7) == "hostfs:") {
    spec.kind = WireSpec::Kind::HostFs;
    std::string_view dir = text.substr(7);
    // The length guard keeps size() - 3 from wrapping, which would make substr() throw.
    // "hostfs:,rw" loses its suffix and then fails the empty-directory check.
    if (dir.size() >= 3 && dir.substr(dir.size() - 3) == ",rw") {
      spec.hostfs_writable = true;
      dir.remove_suffix(3);
    }
    if (dir.empty()) {
      set_error(error, "hostfs:DIR[,rw] needs a directory");
      return std::nullopt;
    }
    spec.hostfs_dir = std::string(dir);
  } else if (text.substr(0, 4) == "tcp:") {
    spec.kind = WireSpec::Kind::Tcp;
    std::string_view rest = text.substr(4);
    // Splitting at the last colon lets the host contain colons itself: "tcp:::1:5000" gives host
    // "::1" and port 5000.
    size_t colon = rest.rfind(':');
    std::string_view port_text = rest;
    if (colon != std::string_view::npos) {
      spec.host = std::string(rest.substr(0, colon));
      port_text = rest.substr(colon + 1);
      if (spec.host.empty()) {
        set_error(error, "tcp:HOST:PORT has an empty host");
        return std::nullopt;
      }
    }
    // The number parser's own message is discarded in favour of one that states the port range and
    // quotes the whole argument.
    std::string number_error;
    auto port = parse_u32(port_text, &number_error);
    if (!port || *port > 65535) {
      set_error(error, "tcp needs a port 0..65535 (0: any free one): " + std::string(text));
      return std::nullopt;
    }
    spec.tcp_port = static_cast<uint16_t>(*port);
  } else {
    set_error(error, "unknown wire \"" + std::string(text) +
                         "\" (pty[:LINK], tcp:[HOST:]PORT, loop, cross, null, file:PATH, replay:FILE[,OPTION...], console, hostfs:DIR[,rw])");
    return std::nullopt;
  }
  return spec;
}

}  // namespace drvuart::boardtool
