// How the console's command files take their words apart: a malformed word
// or a wrong number of words throws, and Console::run_line turns that into
// the command's one "error: ..." line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parse.h"

namespace drvuart::boardtool::words {

[[noreturn]] inline void fail(std::string message) { throw std::runtime_error(std::move(message)); }

// Between min and max words, the command's own word included.
inline void need(const std::vector<std::string>& w, size_t min, size_t max, const char* usage) {
  if (w.size() < min || w.size() > max) fail(std::string("usage: ") + usage);
}

// An unsigned 32-bit number; `what` names it in the error.
inline uint32_t number_word(const std::string& word, const char* what) {
  std::string error;
  auto v = parse_u32(word, &error);
  if (!v) fail(std::string(what) + ": " + error);
  return *v;
}

}  // namespace drvuart::boardtool::words
