// The launcher's reading of the guest console: markers found wherever the
// bytes are cut, text around them kept byte for byte, and nothing without
// the run's nonce taken for a marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_stream.h"

namespace drvuart::vm {
namespace {

void flush_text(std::string& out, std::string& text) {
  if (text.empty()) return;
  out.append("T(").append(text).append(")");
  text.clear();
}

// Feeds `input` in pieces of `chunk` bytes and writes the events as
// "T(text)" and "M(what)", merging adjacent text.
std::string replay(const std::string& input, size_t chunk) {
  ConsoleStream stream("n0nce");
  std::vector<ConsoleEvent> all;
  for (size_t at = 0; at < input.size(); at += chunk) {
    std::string part = input.substr(at, chunk);
    for (auto& ev : stream.feed({reinterpret_cast<const uint8_t*>(part.data()), part.size()})) all.push_back(ev);
  }
  for (auto& ev : stream.finish()) all.push_back(ev);
  std::string out, text;
  for (const auto& ev : all) {
    if (ev.kind == ConsoleEvent::Kind::Text) {
      text += ev.data;
      continue;
    }
    flush_text(out, text);
    out.append("M(").append(ev.data).append(")");
  }
  flush_text(out, text);
  return out;
}

TEST(ConsoleStream, MarkersAndTextWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const std::string binary("\0\xff\n", 3);
  std::string binary_want = "T(";
  binary_want.append(binary).append(")M(dmesg-begin)");
  const std::vector<Case> cases = {
      {"boot noise, markers, output without a final newline",
       "[ 0.1] boot\nDRVUART-VM:n0nce:module:ok\nDRVUART-VM:n0nce:start\nhello\nno newline"
       "DRVUART-VM:n0nce:exit:7\n",
       "T([ 0.1] boot\n)M(module:ok)M(start)T(hello\nno newline)M(exit:7)"},
      {"a cooked terminal's \\r\\n", "DRVUART-VM:n0nce:shell\r\n$ ", "M(shell)T($ )"},
      {"another nonce is text", "DRVUART-VM:other:exit:0\nDRVUART-VM:n0nce:exit:1\n",
       "T(DRVUART-VM:other:exit:0\n)M(exit:1)"},
      {"a token's beginning at the end is text after all", "abcDRVUART-VM:n0n", "T(abcDRVUART-VM:n0n)"},
      {"a marker cut off by the end is text", "xDRVUART-VM:n0nce:exi", "T(xDRVUART-VM:n0nce:exi)"},
      {"binary bytes pass", binary + "DRVUART-VM:n0nce:dmesg-begin\n", binary_want},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{17}, size_t{4096}}) {
      EXPECT_EQ(replay(c.input, chunk), c.want) << c.name << ", pieces of " << chunk;
    }
  }
}

TEST(ConsoleStream, NoncesDiffer) {
  std::string a = make_nonce(), b = make_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace drvuart::vm
