// The console's text forms: numbers, DATA, word splitting, wire specs.
#include "parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace drvuart::boardtool;

namespace {

// Copies the characters of `s` without a terminator. A literal passed here becomes a string_view
// that ends at its first NUL, so the expected data holding a 0x00 byte is spelled as a vector
// instead.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// nullopt means the text must be refused. The two columns part only at negative numbers:
// parse_arg32 takes them down to -2147483648 and gives the two's complement word, so "-1" is
// 0xffffffff, while parse_u32 refuses the sign.
struct NumberCase {
  const char* text;
  std::optional<uint32_t> u32;    // parse_u32
  std::optional<uint32_t> arg32;  // parse_arg32
};

TEST(BoardParse, Numbers) {
  const NumberCase cases[] = {
      {"0", 0u, 0u},
      {"42", 42u, 42u},
      {"0x2a", 42u, 42u},
      {"0X2A", 42u, 42u},
      {"0xfd00c000", 0xfd00c000u, 0xfd00c000u},
      {"4294967295", 0xffffffffu, 0xffffffffu},
      {"0xffffffff", 0xffffffffu, 0xffffffffu},
      {"4294967296", std::nullopt, std::nullopt},  // one above 32 bits
      {"0x100000000", std::nullopt, std::nullopt},
      {"-1", std::nullopt, 0xffffffffu},
      {"-2147483648", std::nullopt, 0x80000000u},
      {"-2147483649", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"0xg", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parse_u32(c.text, &error), c.u32) << "parse_u32(\"" << c.text << "\")";
    // Checked before parse_arg32 gets the same string, so the message found here is parse_u32's
    // own.
    if (!c.u32) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
    EXPECT_EQ(parse_arg32(c.text, &error), c.arg32) << "parse_arg32(\"" << c.text << "\")";
  }
}

// `text` includes the quotes or the hex: prefix. An empty vector is accepted data of no bytes,
// which differs from nullopt, a refusal.
struct DataCase {
  const char* text;
  std::optional<std::vector<uint8_t>> data;
};

TEST(BoardParse, Data) {
  // Raw strings hand the parser its backslashes untouched, whereas the escapes inside bytes("...")
  // are already turned into single bytes by C++. The first \n case thus compares two typed
  // characters with one byte, 0x0a.
  const DataCase cases[] = {
      {R"("hello")", bytes("hello")},
      {R"("")", bytes("")},
      {R"("a b#c")", bytes("a b#c")},
      {R"("\n\r\t\\\"")", bytes("\n\r\t\\\"")},
      {R"("\x00\xff\x41\x7F")", std::vector<uint8_t>{0x00, 0xff, 0x41, 0x7f}},
      {R"("line\r\n")", bytes("line\r\n")},
      {"hex:", bytes("")},
      {"hex:0a0B", std::vector<uint8_t>{0x0a, 0x0b}},
      {"hex:00ff", std::vector<uint8_t>{0x00, 0xff}},
      {"hex:0", std::nullopt},       // odd digit count
      {"hex:zz", std::nullopt},
      {"hello", std::nullopt},       // bare text is not DATA
      {R"("open)", std::nullopt},
      {R"("\q")", std::nullopt},     // unknown escape
      {R"("\x4")", std::nullopt},    // \x needs two digits
      {R"("\xg0")", std::nullopt},
      {R"("a\")", std::nullopt},     // the closing quote is escaped
      {R"("a"b")", std::nullopt},    // quote inside
      {"\"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = parse_data(c.text, &error);
    EXPECT_EQ(got, c.data) << "parse_data(" << c.text << ")";
    if (!c.data) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// Both printed forms must be readable as DATA for each of the 256 byte values, including NUL,
// quote and backslash. The null error pointer also exercises callers that want no message.
TEST(BoardParse, ShownBytesParseBackToThemselves) {
  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(parse_data(hex_form(all), nullptr), all);
  EXPECT_EQ(parse_data(quoted_form(all), nullptr), all);
  // The round trip alone would accept any readable spelling, so these two lines fix the exact
  // text: a newline becomes \n, byte 0x01 becomes \x01, and hex digits are lower case.
  EXPECT_EQ(quoted_form(bytes("hi\n\"\\\x01")), R"("hi\n\"\\\x01")");
  EXPECT_EQ(hex_form(bytes("hi\n")), "hex:68690a");
}

// Words keep their quotes and backslashes as typed, which leaves a quoted word in the form
// parse_data takes.
struct SplitCase {
  const char* line;
  std::optional<std::vector<std::string>> words;
};

// Blanks and # separate or end words only outside quotes, and a quoted part must be a whole word:
// text touching either quote is refused. A blank or comment line is a success with no words, not
// an error.
TEST(BoardParse, SplitWords) {
  using W = std::vector<std::string>;
  const SplitCase cases[] = {
      {"", W{}},
      {"   \t ", W{}},
      {"# a comment", W{}},
      {"  # indented comment", W{}},
      {"open", W{"open"}},
      {"  read  3\t5  ", W{"read", "3", "5"}},
      {"write 3 \"hello world\"", W{"write", "3", "\"hello world\""}},
      {"write 3 \"a # b\" # trailing comment", W{"write", "3", "\"a # b\""}},
      {R"(write 3 "say \"hi\"" @0x100)", W{"write", "3", R"("say \"hi\"")", "@0x100"}},
      {R"(write 3 "\\")", W{"write", "3", R"("\\")"}},
      {"read 3 5\r", W{"read", "3", "5"}},  // a script with CRLF line ends
      {"write 3 \"open", std::nullopt},
      {R"(write 3 "a\")", std::nullopt},     // the quote is escaped: unterminated
      {"write 3 \"a\"b", std::nullopt},
      {"write 3 a\"b\"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = split_words(c.line, &error);
    EXPECT_EQ(got, c.words) << "split_words(" << c.line << ")";
    if (!c.words) {
      EXPECT_FALSE(error.empty()) << c.line;
    }
  }
}

TEST(BoardParse, Wires) {
  using K = WireSpec::Kind;
  struct Case {
    const char* text;
    std::optional<K> kind;
  };
  // Keywords are case-sensitive, and a prefix with nothing after it is refused. Port 0 is
  // accepted, 65536 is not.
  const Case cases[] = {
      {"pty", K::Pty},          {"pty:run/uart1", K::Pty}, {"tcp:5000", K::Tcp},
      {"tcp:127.0.0.1:5000", K::Tcp}, {"tcp:localhost:1", K::Tcp}, {"loop", K::Loop},
      {"cross", K::Cross},      {"null", K::Null},         {"file:/tmp/x", K::File},
      {"console", K::Console},  {"pty:", std::nullopt},    {"tcp:", std::nullopt},
      {"tcp:0", K::Tcp},  {"tcp:65536", std::nullopt}, {"tcp::5000", std::nullopt},
      {"tcp:host:x", std::nullopt}, {"file:", std::nullopt}, {"serial", std::nullopt},
      {"", std::nullopt},       {"Loop", std::nullopt},
      {"hostfs:files", K::HostFs}, {"hostfs:/srv/x,rw", K::HostFs}, {"hostfs:", std::nullopt},
      {"hostfs:,rw", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string error;
    auto got = parse_wire(c.text, &error);
    // Has to stop the test on a mismatch: the branch below dereferences c.kind whenever a wire was
    // parsed.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text << ": " << error;
    if (got) {
      EXPECT_EQ(got->kind, *c.kind) << c.text;
      // The spec keeps the full original text beside the fields split out of it.
      EXPECT_EQ(got->text, c.text);
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  auto pty = parse_wire("pty:run/uart1", nullptr);
  EXPECT_EQ(pty->link, "run/uart1");
  auto tcp = parse_wire("tcp:10.0.0.2:4242", nullptr);
  EXPECT_EQ(tcp->host, "10.0.0.2");
  EXPECT_EQ(tcp->tcp_port, 4242);
  auto file = parse_wire("file:out/cap.bin", nullptr);
  EXPECT_EQ(file->path, "out/cap.bin");
  // Only a final ",rw" is an option; another comma belongs to the folder name, so "a,b" stays
  // whole and read-only, while "dir/x,rw" loses its suffix and becomes writable.
  auto ro = parse_wire("hostfs:a,b", nullptr);
  EXPECT_EQ(ro->hostfs_dir, "a,b");
  EXPECT_FALSE(ro->hostfs_writable);
  auto rw = parse_wire("hostfs:dir/x,rw", nullptr);
  EXPECT_EQ(rw->hostfs_dir, "dir/x");
  EXPECT_TRUE(rw->hostfs_writable);
}

}  // namespace
