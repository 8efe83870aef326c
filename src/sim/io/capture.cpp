// Capture readers and the asynchronous-serial decoder (see capture.h).
//
// Everything here is one pass over the text or the waveform: every loop
// moves a position forward through its input, so the work is linear in the
// input's size whatever the numbers in it say (huge times or timescales are
// refused as overflow, long breaks are measured from their edges rather than
// sampled bit by bit). Memory beyond the input: the changes kept, at most
// one per line of text.
#include "io/capture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace drvuart::sim::io {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kMinBaud = 10;
constexpr uint32_t kMaxBaud = 10000000;

constexpr uint32_t kStandardRates[] = {
    50,     75,     110,    134,    150,     200,     300,     600,     1200,    1800,
    2400,   4800,   7200,   9600,   14400,   19200,   28800,   38400,   57600,   76800,
    115200, 128000, 153600, 230400, 250000,  256000,  460800,  500000,  576000,  921600,
    1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// A piece of the input quoted in a message, cut short when long.
std::string quote(std::string_view text) {
  constexpr size_t kMax = 40;
  return "'" + std::string(text.substr(0, kMax)) + (text.size() > kMax ? "...'" : "'");
}

// (a * b + c / 2) / c for c > 0, exact; false when it does not fit 64 bits.
#if defined(__SIZEOF_INT128__)
bool mul_div_round(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  const unsigned __int128 v = (static_cast<unsigned __int128>(a) * b + c / 2) / c;
  if (v > std::numeric_limits<uint64_t>::max()) return false;
  *out = static_cast<uint64_t>(v);
  return true;
}
#else
// 32-bit targets have no 128-bit integer: the product in two words, then a
// division bit by bit.
bool mul_div_round(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  const uint64_t a_lo = a & 0xffffffffu, a_hi = a >> 32, b_lo = b & 0xffffffffu, b_hi = b >> 32;
  const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
  const uint64_t mid = (ll >> 32) + (lh & 0xffffffffu) + (hl & 0xffffffffu);
  uint64_t lo = (ll & 0xffffffffu) | (mid << 32);
  uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  const uint64_t half = c / 2;
  lo += half;
  if (lo < half) ++hi;
  if (hi >= c) return false;  // the quotient needs more than 64 bits
  uint64_t q = 0, r = hi;
  for (int i = 63; i >= 0; --i) {
    const bool carry = (r >> 63) != 0;
    r = (r << 1) | ((lo >> i) & 1u);
    q <<= 1;
    if (carry || r >= c) {
      r -= c;
      q |= 1;
    }
  }
  *out = q;
  return true;
}
#endif

std::string line_error(size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

bool parse_u64(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out.empty() ? "none" : out;
}

// Appends a level at time t to the waveform, keeping only real changes in
// strictly increasing time: a change back at the same instant as the last
// one undoes it (a zero-width glitch), the same level again is no change.
void add_level(Waveform& w, uint64_t t, bool level) {
  if (t == 0 && w.changes.empty()) {
    w.initial = level;
    return;
  }
  const bool current = w.changes.empty() ? w.initial : w.changes.back().level;
  if (level == current) return;
  if (!w.changes.empty() && w.changes.back().t_ns == t) {
    w.changes.pop_back();
    return;
  }
  w.changes.push_back({t, level});
}

// ---------------------------------------------------------------- VCD

// Whitespace-separated tokens with the line each starts on.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}
  // Empty at the end.
  std::string_view next() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      if (text_[pos_] == '\n') ++line_;
      ++pos_;
    }
    token_line_ = line_;
    const size_t start = pos_;
    while (pos_ < text_.size() && !is_space(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  size_t line() const { return token_line_; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t token_line_ = 1;
};

// A timescale as a fraction of nanoseconds: t_ns = t * num / den.
struct Scale {
  uint64_t num = 1;
  uint64_t den = 1;
};

std::optional<Scale> parse_timescale(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  uint64_t factor = 0;
  if (!parse_u64(text.substr(0, digits), &factor) || (factor != 1 && factor != 10 && factor != 100)) {
    return std::nullopt;
  }
  const std::string_view unit = trim(text.substr(digits));
  struct Unit {
    std::string_view name;
    uint64_t num, den;
  };
  static constexpr Unit kUnits[] = {{"s", kNsPerSecond, 1}, {"ms", 1000000, 1}, {"us", 1000, 1},
                                    {"ns", 1, 1},           {"ps", 1, 1000},    {"fs", 1, 1000000}};
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    Scale s{u.num * factor, u.den};
    // 10 ps is 1/100 ns: reduce so that den stays a power of ten >= 1.
    while (s.den > 1 && s.num % 10 == 0) {
      s.num /= 10;
      s.den /= 10;
    }
    return s;
  }
  return std::nullopt;
}

// t in the file's unit to ns, rounded to nearest; false on overflow.
bool scale_time(uint64_t t, const Scale& s, uint64_t* ns) { return mul_div_round(t, s.num, s.den, ns); }

struct VcdVar {
  std::string id;
  std::string path;  // scopes and reference joined by '.'
  std::string ref;
};

// Picks the variable the choice names; nullopt and *error when none or
// several fit.
std::optional<std::string> choose_vcd_var(const std::vector<VcdVar>& vars, const ChannelChoice& choice,
                                          std::string* name, std::string* error) {
  std::vector<std::string> paths;
  for (const VcdVar& v : vars) paths.push_back(v.path);
  if (vars.empty()) {
    set_error(error, "the capture has no one-bit variable");
    return std::nullopt;
  }
  if (choice.name.empty()) {
    // Several references to one identifier are one signal.
    for (const VcdVar& v : vars) {
      if (v.id != vars.front().id) {
        set_error(error, "the capture has several channels, choose one of: " + join(paths));
        return std::nullopt;
      }
    }
    *name = vars.front().ref;
    return vars.front().id;
  }
  for (const VcdVar& v : vars) {
    if (v.path == choice.name) {
      *name = v.ref;
      return v.id;
    }
  }
  const VcdVar* found = nullptr;
  for (const VcdVar& v : vars) {
    if (v.ref != choice.name) continue;
    if (found && found->id != v.id) {
      set_error(error, "channel " + choice.name + " is ambiguous, give its scope: " + join(paths));
      return std::nullopt;
    }
    found = &v;
  }
  if (!found) {
    set_error(error, "no channel " + choice.name + " in the capture; it has: " + join(paths));
    return std::nullopt;
  }
  *name = found->ref;
  return found->id;
}

// ---------------------------------------------------------------- CSV

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = line.find(',');
    out.push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return out;
}

// "1000000", "1 MHz", "12.5 kHz" to Hz; 0 when it is not a rate.
uint64_t parse_rate(std::string_view text) {
  text = trim(text);
  size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
  const std::string_view number = text.substr(0, n);
  const std::string_view unit = trim(text.substr(n));
  uint64_t mult = 0;
  if (unit.empty() || iequals(unit, "Hz")) mult = 1;
  else if (iequals(unit, "kHz")) mult = 1000;
  else if (iequals(unit, "MHz")) mult = 1000000;
  else if (iequals(unit, "GHz")) mult = 1000000000;
  else return 0;
  const size_t dot = number.find('.');
  uint64_t whole = 0;
  if (!parse_u64(number.substr(0, dot), &whole)) return 0;
  uint64_t hz = 0;
  if (__builtin_mul_overflow(whole, mult, &hz)) return 0;
  if (dot != std::string_view::npos) {
    // Fraction digits while they still matter at this unit.
    uint64_t scale = mult;
    for (char c : number.substr(dot + 1)) {
      if (c < '0' || c > '9') return 0;
      scale /= 10;
      if (__builtin_add_overflow(hz, static_cast<uint64_t>(c - '0') * scale, &hz)) return 0;
    }
  }
  return hz;
}

bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E') return false;
  }
  return s.front() != 'e' && s.front() != 'E';
}

// Sample i's time: i * 1e9 / rate, rounded, exact for any i and rate.
uint64_t sample_time(uint64_t i, uint64_t rate) {
  uint64_t t = 0;
  return mul_div_round(i, kNsPerSecond, rate, &t) ? t : std::numeric_limits<uint64_t>::max();
}

// ---------------------------------------------------------------- decoder

// Level lookups at non-decreasing times: a cursor over the changes. A time
// before the last one asked reads as that last one.
class Levels {
 public:
  explicit Levels(const Waveform& w) : w_(w) {}
  bool at(uint64_t t) {
    while (next_ < w_.changes.size() && w_.changes[next_].t_ns <= t) ++next_;
    return next_ == 0 ? w_.initial : w_.changes[next_ - 1].level;
  }
  // The first change after t to `level`, or nullopt. Moves the cursor to t.
  std::optional<uint64_t> first_after(uint64_t t, bool level) {
    at(t);
    for (size_t i = next_; i < w_.changes.size(); ++i) {
      if (w_.changes[i].level == level) return w_.changes[i].t_ns;
    }
    return std::nullopt;
  }

 private:
  const Waveform& w_;
  size_t next_ = 0;  // changes before it are at or before the last time asked
};

// Offset of the middle of bit k from the frame's start, ns, rounded.
uint64_t bit_middle(uint32_t baud, unsigned k) {
  return ((2ull * k + 1) * kNsPerSecond + baud) / (2ull * baud);
}

std::optional<uint32_t> measure_rate(const Waveform& w, std::string* error) {
  if (w.changes.size() < 2) {
    set_error(error, "the capture has no pulse to measure the rate from");
    return std::nullopt;
  }
  // A low pulse (start bit and data bits) never takes in idle line, which is
  // high: a stop bit followed by a little idle is a longer high pulse, not a
  // longer bit. So single-bit low pulses measure the rate when there are any;
  // otherwise pulses of both levels do.
  uint64_t shortest = std::numeric_limits<uint64_t>::max();
  uint64_t shortest_low = std::numeric_limits<uint64_t>::max();
  for (size_t i = 1; i < w.changes.size(); ++i) {
    const uint64_t width = w.changes[i].t_ns - w.changes[i - 1].t_ns;
    shortest = std::min(shortest, width);
    if (!w.changes[i - 1].level) shortest_low = std::min(shortest_low, width);
  }
  const bool low_only = shortest_low < shortest + shortest / 2;
  if (low_only) shortest = shortest_low;
  // Widths below 1.5 shortest are single bits; they are disjoint intervals
  // of the timeline, so their sum fits.
  const uint64_t limit = shortest + shortest / 2;
  uint64_t sum = 0, count = 0;
  for (size_t i = 1; i < w.changes.size(); ++i) {
    if (low_only && w.changes[i - 1].level) continue;
    const uint64_t width = w.changes[i].t_ns - w.changes[i - 1].t_ns;
    if (width < limit || width == shortest) {
      sum += width;
      ++count;
    }
  }
  double bit_ns = static_cast<double>(sum) / static_cast<double>(count);
  // Low pulses are whole numbers of bits: with the first estimate telling
  // how many each holds, all of them together give the bit time (a break's
  // long pulse is left out).
  uint64_t low_sum = 0, low_bits = 0;
  for (size_t i = 1; i < w.changes.size(); ++i) {
    if (w.changes[i - 1].level) continue;
    const uint64_t width = w.changes[i].t_ns - w.changes[i - 1].t_ns;
    const double k = std::round(static_cast<double>(width) / bit_ns);
    if (k >= 1 && k <= 12) {
      low_sum += width;
      low_bits += static_cast<uint64_t>(k);
    }
  }
  if (low_bits > 0) bit_ns = static_cast<double>(low_sum) / static_cast<double>(low_bits);
  const double measured = static_cast<double>(kNsPerSecond) / bit_ns;
  if (!(measured <= kMaxBaud + 0.5) || measured < kMinBaud - 0.5) {
    set_error(error, "the measured rate " + std::to_string(static_cast<uint64_t>(std::llround(measured))) +
                         " bit/s is outside 10..10000000");
    return std::nullopt;
  }
  uint32_t best = 0;
  double best_dev = 1.0;
  for (uint32_t r : kStandardRates) {
    const double dev = std::fabs(measured - r) / r;
    if (dev < best_dev) {
      best_dev = dev;
      best = r;
    }
  }
  if (best_dev <= 0.03) return best;
  return static_cast<uint32_t>(std::llround(measured));
}

bool parity_bit(uint8_t ch, Parity p) {
  const bool odd_ones = (__builtin_popcount(ch) & 1) != 0;
  switch (p) {
    case Parity::Even: return odd_ones;
    case Parity::Odd: return !odd_ones;
    case Parity::Mark: return true;
    case Parity::Space:
    case Parity::None: break;
  }
  return false;
}

}  // namespace

std::optional<Waveform> parse_vcd(std::string_view text, const ChannelChoice& channel, std::string* error) {
  Tokens tok(text);
  std::vector<std::string> scopes;
  std::vector<VcdVar> vars;
  Scale scale;
  bool in_body = false;
  std::string id;  // the chosen variable's identifier, once the definitions end
  Waveform w;
  uint64_t raw_now = 0;
  uint64_t now = 0;
  bool seen_time = false;

  auto enter_body = [&]() -> bool {
    if (in_body) return true;
    in_body = true;
    auto chosen = choose_vcd_var(vars, channel, &w.channel, error);
    if (!chosen) return false;
    id = *chosen;
    return true;
  };
  // The tokens of a $keyword ... $end section (not counting $end).
  auto section = [&](std::string_view keyword, std::vector<std::string_view>* out) -> bool {
    const size_t line = tok.line();
    for (;;) {
      std::string_view t = tok.next();
      if (t.empty()) {
        set_error(error, line_error(line, std::string(keyword) + " without $end"));
        return false;
      }
      if (t == "$end") return true;
      if (out) out->push_back(t);
    }
  };
  auto change = [&](char value, std::string_view ident, size_t line) -> bool {
    if (!in_body && !enter_body()) return false;
    if (ident.empty()) {
      set_error(error, line_error(line, "value change without an identifier"));
      return false;
    }
    bool level;
    switch (value) {
      case '0': level = false; break;
      case '1': case 'x': case 'X': case 'z': case 'Z': level = true; break;
      default:
        set_error(error, line_error(line, "bad value " + quote(std::string_view(&value, 1))));
        return false;
    }
    if (ident == id) add_level(w, now, level);
    return true;
  };

  for (;;) {
    std::string_view t = tok.next();
    if (t.empty()) break;
    const size_t line = tok.line();
    if (t.front() == '$') {
      if (t == "$end" || t == "$dumpvars" || t == "$dumpon" || t == "$dumpoff" || t == "$dumpall") {
        // The body's dump sections hold plain value changes.
        if (t != "$end" && !enter_body()) return std::nullopt;
        continue;
      }
      // Only these sections' words matter; the others' are skipped unkept.
      const bool wanted = t == "$timescale" || t == "$scope" || t == "$var";
      std::vector<std::string_view> args;
      if (!section(t, wanted ? &args : nullptr)) return std::nullopt;
      if (t == "$timescale") {
        std::string joined;
        for (std::string_view a : args) joined += a;
        auto s = parse_timescale(joined);
        if (!s) {
          set_error(error, line_error(line, "unknown timescale " + quote(joined)));
          return std::nullopt;
        }
        scale = *s;
      } else if (t == "$scope") {
        scopes.emplace_back(args.size() >= 2 ? args[1] : std::string_view("?"));
      } else if (t == "$upscope") {
        if (!scopes.empty()) scopes.pop_back();
      } else if (t == "$var") {
        // type size id reference [bit select]
        if (args.size() < 4) {
          set_error(error, line_error(line, "$var needs a type, size, identifier and reference"));
          return std::nullopt;
        }
        uint64_t size = 0;
        if (!parse_u64(args[1], &size)) {
          set_error(error, line_error(line, "bad $var size " + quote(args[1])));
          return std::nullopt;
        }
        if (size == 1 && !in_body) {
          VcdVar v{std::string(args[2]), "", std::string(args[3])};
          for (const std::string& s : scopes) v.path += s + ".";
          v.path += v.ref;
          vars.push_back(std::move(v));
        }
      } else if (t == "$enddefinitions") {
        if (!enter_body()) return std::nullopt;
      }
      // $comment, $date, $version and anything unknown: skipped.
      continue;
    }
    if (t.front() == '#') {
      if (!enter_body()) return std::nullopt;
      uint64_t raw = 0;
      if (!parse_u64(t.substr(1), &raw)) {
        set_error(error, line_error(line, "bad time " + quote(t) + " (too large or not a number)"));
        return std::nullopt;
      }
      if (seen_time && raw < raw_now) {
        set_error(error, line_error(line, "time " + std::to_string(raw) + " goes backwards from " +
                                              std::to_string(raw_now)));
        return std::nullopt;
      }
      if (!scale_time(raw, scale, &now)) {
        set_error(error, line_error(line, "time " + std::to_string(raw) + " overflows 64-bit nanoseconds"));
        return std::nullopt;
      }
      raw_now = raw;
      seen_time = true;
      w.end_ns = std::max(w.end_ns, now);
      continue;
    }
    const char c = t.front();
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
      std::string_view ident = tok.next();
      if (ident.empty()) {
        set_error(error, line_error(line, "vector change without an identifier"));
        return std::nullopt;
      }
      // Real values and wide vectors belong to variables that are no channel.
      if (c == 'r' || c == 'R' || t.size() < 2) {
        if (!in_body && !enter_body()) return std::nullopt;
        continue;
      }
      if (!change(t.back(), ident, line)) return std::nullopt;
      continue;
    }
    if (!change(c, t.substr(1), line)) return std::nullopt;
  }
  if (!in_body && !enter_body()) return std::nullopt;
  if (!w.changes.empty()) w.end_ns = std::max(w.end_ns, w.changes.back().t_ns);
  return w;
}

std::optional<Waveform> parse_sigrok_csv(std::string_view text, const ChannelChoice& channel,
                                         uint64_t sample_rate_hz, std::string* error) {
  std::vector<std::string> comment_names;  // from "; Channels (n/m): a, b"
  std::vector<std::string> label_names;    // from a label line of channel names
  uint64_t file_rate = 0;
  bool header_done = false;
  bool time_column = false;
  size_t columns = 0;  // fields per row, once known
  size_t pick = 0;     // index of the chosen field in a row
  uint64_t rows = 0;
  uint64_t rate = 0;
  Waveform w;

  // Settles the columns at the first data row (`fields` of it).
  auto settle = [&](size_t fields, size_t line) -> bool {
    if (header_done) return true;
    header_done = true;
    rate = sample_rate_hz != 0 ? sample_rate_hz : file_rate;
    if (rate == 0) {
      set_error(error, line_error(line, "the sample rate is unknown (no samplerate line); give one"));
      return false;
    }
    // Without a label line, one field more than the named channels is a time column.
    if (label_names.empty() && !comment_names.empty() && fields == comment_names.size() + 1) time_column = true;
    columns = fields;
    const size_t logic = fields - (time_column ? 1 : 0);
    std::vector<std::string> names = !label_names.empty() ? label_names : comment_names;
    if (names.size() != logic) {
      names.clear();
      for (size_t i = 1; i <= logic; ++i) names.push_back(std::to_string(i));
    }
    if (logic == 0) {
      set_error(error, line_error(line, "no logic column"));
      return false;
    }
    size_t index = 0;
    if (channel.name.empty()) {
      if (logic != 1) {
        set_error(error, "the capture has several channels, choose one of: " + join(names));
        return false;
      }
    } else {
      auto it = std::find(names.begin(), names.end(), channel.name);
      uint64_t number = 0;
      if (it != names.end()) {
        index = static_cast<size_t>(it - names.begin());
      } else if (parse_u64(channel.name, &number) && number >= 1 && number <= logic) {
        index = static_cast<size_t>(number - 1);
      } else {
        set_error(error, "no channel " + channel.name + " in the capture; it has: " + join(names));
        return false;
      }
    }
    w.channel = names[index];
    pick = index + (time_column ? 1 : 0);
    return true;
  };

  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line.front() == ';') {
      std::string_view body = trim(line.substr(1));
      if (body.substr(0, 8) == "Channels") {
        size_t colon = body.find(':');
        if (colon != std::string_view::npos && !header_done) {
          comment_names.clear();
          for (std::string_view n : split_fields(body.substr(colon + 1))) comment_names.emplace_back(n);
        }
      } else if (iequals(body.substr(0, 11), "Samplerate:")) {
        file_rate = parse_rate(body.substr(11));
        if (file_rate == 0) {
          set_error(error, line_error(line_no, "bad sample rate " + quote(trim(body.substr(11)))));
          return std::nullopt;
        }
      }
      continue;
    }
    if (line.substr(0, 5) == "META ") {
      std::string_view meta = trim(line.substr(5));
      if (iequals(meta.substr(0, 11), "samplerate:")) {
        file_rate = parse_rate(meta.substr(11));
        if (file_rate == 0) {
          set_error(error, line_error(line_no, "bad sample rate " + quote(trim(meta.substr(11)))));
          return std::nullopt;
        }
      }
      continue;
    }
    const std::vector<std::string_view> fields = split_fields(line);
    if (!header_done && rows == 0 && !is_number(fields.front())) {
      // A label line: "logic,logic" (units: the names come from the
      // comment), "Time,rx,tx" or "samples,logic" (a time column first).
      if (iequals(fields.front(), "time") || iequals(fields.front(), "samples")) time_column = true;
      label_names.clear();
      bool units = true;
      for (size_t i = time_column ? 1 : 0; i < fields.size(); ++i) {
        label_names.emplace_back(fields[i]);
        if (fields[i] != "logic") units = false;
      }
      if (units) label_names.clear();
      continue;
    }
    if (!settle(fields.size(), line_no)) return std::nullopt;
    if (fields.size() != columns) {
      set_error(error, line_error(line_no, std::to_string(fields.size()) + " fields where the first row has " +
                                               std::to_string(columns)));
      return std::nullopt;
    }
    for (size_t i = time_column ? 1 : 0; i < fields.size(); ++i) {
      if (fields[i] != "0" && fields[i] != "1") {
        set_error(error, line_error(line_no, "value " + quote(fields[i]) + " is not 0 or 1"));
        return std::nullopt;
      }
    }
    add_level(w, sample_time(rows, rate), fields[pick] == "1");
    ++rows;
  }
  if (!header_done) {
    set_error(error, "the capture has no samples");
    return std::nullopt;
  }
  // The last sample lasts one sample period.
  w.end_ns = sample_time(rows, rate);
  return w;
}

std::optional<Waveform> parse_capture(std::string_view text, const ChannelChoice& channel,
                                      uint64_t sample_rate_hz, std::string* error) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if ((first != std::string_view::npos && text[first] == '$') ||
      text.find("$enddefinitions") != std::string_view::npos) {
    return parse_vcd(text, channel, error);
  }
  return parse_sigrok_csv(text, channel, sample_rate_hz, error);
}

std::optional<std::vector<WireFrame>> decode_uart(const Waveform& wave, const UartDecodeOptions& options,
                                                  std::string* error) {
  const FrameFormat& fmt = options.format;
  if (fmt.data_bits < 5 || fmt.data_bits > 8 || fmt.stop_bits < 1 || fmt.stop_bits > 2 ||
      fmt.parity > Parity::Space) {
    set_error(error, "bad frame format");
    return std::nullopt;
  }
  bool level = wave.initial;
  for (size_t i = 0; i < wave.changes.size(); ++i) {
    if ((i > 0 && wave.changes[i].t_ns <= wave.changes[i - 1].t_ns) || wave.changes[i].level == level) {
      set_error(error, "the waveform's changes are not in strictly increasing time or do not alternate");
      return std::nullopt;
    }
    level = wave.changes[i].level;
  }
  uint32_t baud = options.baud;
  if (baud == 0) {
    auto measured = measure_rate(wave, error);
    if (!measured) return std::nullopt;
    baud = *measured;
  }
  if (baud < kMinBaud || baud > kMaxBaud) {
    set_error(error, "rate " + std::to_string(baud) + " bit/s is outside 10..10000000");
    return std::nullopt;
  }

  const unsigned parity_index = 1u + fmt.data_bits;  // when there is one
  const unsigned first_stop = parity_index + (fmt.parity == Parity::None ? 0u : 1u);
  const unsigned last_bit = first_stop + fmt.stop_bits - 1u;
  const uint64_t end = std::max(wave.end_ns, wave.changes.empty() ? 0 : wave.changes.back().t_ns);

  std::vector<WireFrame> frames;
  Levels levels(wave);
  // The first fall is after idle high: with alternating changes that is
  // the first change to low wherever the capture starts.
  std::optional<uint64_t> start;
  for (const Waveform::Change& c : wave.changes) {
    if (!c.level) {
      start = c.t_ns;
      break;
    }
  }
  while (start) {
    const uint64_t s = *start;
    const auto middle = [&](unsigned k) -> std::optional<uint64_t> {
      const uint64_t off = bit_middle(baud, k);
      if (off > end || s > end - off) return std::nullopt;  // past the capture's end
      return s + off;
    };
    if (!middle(last_bit)) break;  // cut off: nor can any later frame fit
    if (levels.at(*middle(0))) {
      // Back high by the start bit's middle: a glitch, not a frame.
      start = levels.first_after(*middle(0), false);
      continue;
    }
    WireFrame f;
    f.t_start_ns = s;
    f.baud = baud;
    f.format = fmt;
    bool all_low = true;
    for (unsigned k = 0; k < fmt.data_bits; ++k) {
      if (levels.at(*middle(1 + k))) {
        f.ch = static_cast<uint8_t>(f.ch | (1u << k));
        all_low = false;
      }
    }
    if (fmt.parity != Parity::None) {
      const bool p = levels.at(*middle(parity_index));
      if (p) all_low = false;
      f.parity_error = p != parity_bit(f.ch, fmt.parity);
    }
    bool stops_low = true;
    for (unsigned k = first_stop; k <= last_bit; ++k) {
      if (levels.at(*middle(k))) stops_low = false;
      else f.framing_error = true;
    }
    const uint64_t resume = *middle(last_bit);
    if (all_low && stops_low) {
      // A break: measured from its edges, then the line must go high.
      const std::optional<uint64_t> rise = levels.first_after(resume, true);
      const uint64_t low_ns = (rise ? *rise : end) - s;
      uint64_t bits = 0;
      if (!mul_div_round(low_ns, baud, kNsPerSecond, &bits)) bits = 0xffff;
      f.break_bits = static_cast<uint16_t>(std::min<uint64_t>(bits, 0xffff));
      if (f.break_bits == 0) f.break_bits = 1;
      f.ch = 0;
      f.framing_error = true;
      f.parity_error = false;
      frames.push_back(f);
      if (!rise) break;
      start = levels.first_after(*rise, false);
      continue;
    }
    frames.push_back(f);
    // The next start bit may begin right after the middle of the last stop
    // bit; after a framing error the first fall comes after the line is back
    // high, which first_after gives as well since changes alternate.
    start = levels.first_after(resume, false);
  }
  return frames;
}

std::optional<FrameFormat> parse_frame_format(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  FrameFormat f;
  if (text[0] < '5' || text[0] > '8') return std::nullopt;
  f.data_bits = static_cast<uint8_t>(text[0] - '0');
  switch (text[1]) {
    case 'N': case 'n': f.parity = Parity::None; break;
    case 'E': case 'e': f.parity = Parity::Even; break;
    case 'O': case 'o': f.parity = Parity::Odd; break;
    case 'M': case 'm': f.parity = Parity::Mark; break;
    case 'S': case 's': f.parity = Parity::Space; break;
    default: return std::nullopt;
  }
  if (text[2] != '1' && text[2] != '2') return std::nullopt;
  f.stop_bits = static_cast<uint8_t>(text[2] - '0');
  return f;
}

std::string format_name(const FrameFormat& format) {
  static constexpr char kParity[] = {'N', 'E', 'O', 'M', 'S'};
  const size_t p = static_cast<size_t>(format.parity);
  std::string out;
  out += static_cast<char>('0' + format.data_bits % 10);
  out += p < sizeof kParity ? kParity[p] : '?';
  out += static_cast<char>('0' + format.stop_bits % 10);
  return out;
}

}  // namespace drvuart::sim::io
