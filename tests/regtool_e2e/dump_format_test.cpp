// The dump text against what xxd, xxd -e and hexdump -C make of the same
// bytes.
#include "dump_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using drvuart::regtool::DumpLayout;
using drvuart::regtool::format_dump;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(DumpFormat, LayoutsAndSqueezedRuns) {
  const std::string lower = "abcdefghijklmnop";
  const std::string upper = "ABCDEFGHIJKLMNOP";
  struct Case {
    const char* name;
    uint32_t addr;
    std::string bytes;
    DumpLayout layout;
    std::string want;
  };
  const Case cases[] = {
      {"PartialLastLine", 0xc0000010, std::string("Hello, regtool!\n\x01\x02\xff", 19), {},
       "c0000010: 4865 6c6c 6f2c 2072 6567 746f 6f6c 210a  Hello, regtool!.\n"
       "c0000020: 0102 ff                                  ...\n"},
      // Two repeats of the second line: one * for the run, then the short line.
      {"RunThenShortLine", 0, lower + upper + upper + upper + "xyz", {},
       "00000000: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
       "00000010: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50  ABCDEFGHIJKLMNOP\n"
       "*\n"
       "00000040: 7879 7a                                  xyz\n"},
      // A run up to the end is closed by the end address.
      {"RunToTheEnd", 0xc0000000, std::string(64, '\0'), {},
       "c0000000: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
       "*\n"
       "c0000040:\n"},
      {"NoSqueeze", 0xc0000000, std::string(48, '\0'), {.words = false, .squeeze = false},
       "c0000000: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
       "c0000010: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
       "c0000020: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"},
      // Two runs, each squeezed on its own; a line that differs ends a run.
      {"TwoRuns", 0x100, lower + lower + upper + upper + upper + lower, {},
       "00000100: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
       "*\n"
       "00000120: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50  ABCDEFGHIJKLMNOP\n"
       "*\n"
       "00000150: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"},
      {"Words", 0, lower + upper + upper + upper + "xyz", {.words = true, .squeeze = false},
       "00000000: 64636261 68676665 6c6b6a69 706f6e6d  abcdefghijklmnop\n"
       "00000010: 44434241 48474645 4c4b4a49 504f4e4d  ABCDEFGHIJKLMNOP\n"
       "00000020: 44434241 48474645 4c4b4a49 504f4e4d  ABCDEFGHIJKLMNOP\n"
       "00000030: 44434241 48474645 4c4b4a49 504f4e4d  ABCDEFGHIJKLMNOP\n"
       "00000040:   7a7978                             xyz\n"},
      // A word cut short keeps its digits to the right; missing words are blank.
      {"WordsCutShort", 0xfd00c000, "abcdef", {.words = true, .squeeze = true},
       "fd00c000: 64636261     6665                    abcdef\n"},
      {"WordsSqueezed", 0, std::string(32, '\xff').append("\x01\x02\x03\x04"), {.words = true, .squeeze = true},
       "00000000: ffffffff ffffffff ffffffff ffffffff  ................\n"
       "*\n"
       "00000020: 04030201                             ....\n"},
      // A short last line equal to the start of the line before is not a repeat.
      {"ShortLineIsNoRepeat", 0, lower + "abcd", {},
       "00000000: 6162 6364 6566 6768 696a 6b6c 6d6e 6f70  abcdefghijklmnop\n"
       "00000010: 6162 6364                                abcd\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_dump(c.addr, bytes_of(c.bytes), c.layout), c.want) << c.name;
  }
}

}  // namespace
