// Capture readers and the asynchronous-serial decoder (see capture.h).
//
// Everything here is one pass over the text or the waveform: every loop
// moves a position forward through its input, so the work is linear in the
// input's size whatever the numbers in it say (huge times or timescales are
// refused as overflow, long breaks are measured from their edges rather than
// sampled bit by bit). The parser holds one unfinished line and the header's
// facts, the decoder the frame it is sampling: neither grows with the
// capture's length.
#include "io/capture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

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

// Into `out`, which keeps its room from row to row.
void split_fields(std::string_view line, std::vector<std::string_view>* out) {
  out->clear();
  for (;;) {
    size_t comma = line.find(',');
    out->push_back(trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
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

// ---------------------------------------------------------------- parser

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of a kept section are few ($var has at most six); a section
// that runs on without $end is refused rather than held.
constexpr size_t kMaxSectionWords = 64;

}  // namespace

class CaptureParser::Impl {
 public:
  Impl(ChannelChoice choice, uint64_t rate, Kind kind, Sink sink, Progress progress)
      : choice_(std::move(choice)),
        given_rate_(rate),
        kind_(kind),
        sink_(std::move(sink)),
        progress_(std::move(progress)) {}

  bool feed(std::string_view chunk) {
    if (failed_ || finished_) return !failed_;
    if (kind_ == Kind::kDetect) {
      const bool buffered = !head_.empty();
      if (buffered) head_.append(chunk);
      const std::string_view text = buffered ? std::string_view(head_) : chunk;
      if (!detect(text, false)) {
        if (!buffered) head_.assign(chunk);
        return true;
      }
      const bool ok = lines(text);
      head_.clear();
      head_.shrink_to_fit();
      return ok;
    }
    return lines(chunk);
  }

  bool finish() {
    if (failed_ || finished_) return !failed_;
    if (kind_ == Kind::kDetect) {
      detect(head_, true);
      const bool ok = lines(head_);
      head_.clear();
      if (!ok) return false;
    }
    finished_ = true;
    if (!partial_.empty()) {
      std::string last;
      last.swap(partial_);
      if (!on_line(last)) return false;
    }
    return kind_ == Kind::kVcd ? vcd_finish() : csv_finish();
  }

  // What the owner reads.
  bool failed_ = false;
  std::string error_;
  std::string channel_;
  bool initial_ = true;
  uint64_t end_ns_ = 0;
  std::vector<Waveform::Change> kept_;

 private:
  bool fail(std::string text) {
    failed_ = true;
    error_ = std::move(text);
    return false;
  }

  // Decides the kind from the text so far; false while undecided.
  bool detect(std::string_view text, bool final) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '$') {
      kind_ = Kind::kVcd;
      return true;
    }
    constexpr std::string_view kMark = "$enddefinitions";
    const size_t window = kDetectBytes + kMark.size() - 1;  // a mark starting within kDetectBytes
    if (text.substr(0, window).find(kMark) != std::string_view::npos) {
      kind_ = Kind::kVcd;
      return true;
    }
    if (final || text.size() >= window) {
      kind_ = Kind::kSigrokCsv;
      return true;
    }
    return false;
  }

  // Splits the text into lines, keeping an unfinished one for the next chunk.
  bool lines(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        partial_.append(text.substr(pos));
        if (partial_.size() > kMaxLine) return too_long(line_no_ + 1);
        break;
      }
      bool ok;
      if (partial_.empty()) {
        ok = on_line(text.substr(pos, nl - pos));
      } else {
        partial_.append(text.substr(pos, nl - pos));
        ok = on_line(partial_);
        partial_.clear();
      }
      if (!ok) return false;
      pos = nl + 1;
    }
    return true;
  }

  bool too_long(size_t line) {
    return fail(line_error(line, "longer than " + std::to_string(kMaxLine) + " bytes"));
  }

  bool on_line(std::string_view text) {
    ++line_no_;
    if (text.size() > kMaxLine) return too_long(line_no_);
    return kind_ == Kind::kVcd ? vcd_line(text) : csv_line(text);
  }

  // A level at time t, keeping only real changes in strictly increasing
  // time: a change back at the same instant as the last one undoes it (a
  // zero-width glitch), the same level again is no change. So the last
  // change is held until a later time comes.
  bool add_level(uint64_t t, bool level) {
    if (t == 0 && !held_ && !emitted_any_) {
      initial_ = level;
      return true;
    }
    const bool current = held_ ? held_->level : emitted_any_ ? last_emitted_.level : initial_;
    if (level == current) return true;
    if (held_ && held_->t_ns == t) {
      held_.reset();
      return true;
    }
    if (held_ && !emit()) return false;
    held_ = Waveform::Change{t, level};
    return true;
  }

  bool emit() {
    const Waveform::Change c = *held_;
    held_.reset();
    emitted_any_ = true;
    last_emitted_ = c;
    if (!sink_) {
      kept_.push_back(c);
      return true;
    }
    if (!sink_(c)) {
      failed_ = true;
      return false;
    }
    return true;
  }

  bool flush() { return !held_ || emit(); }

  // The capture's time is now t: a change held from before it is final.
  bool advance(uint64_t t) {
    if (held_ && held_->t_ns < t && !emit()) return false;
    if (progress_ && !held_) progress_(t);
    return true;
  }

  // ------------------------------------------------------------ VCD

  bool vcd_line(std::string_view text) {
    size_t pos = 0;
    for (;;) {
      while (pos < text.size() && is_space(text[pos])) ++pos;
      if (pos == text.size()) return true;
      const size_t start = pos;
      while (pos < text.size() && !is_space(text[pos])) ++pos;
      if (!vcd_token(text.substr(start, pos - start), line_no_)) return false;
    }
  }

  bool enter_body() {
    if (in_body_) return true;
    in_body_ = true;
    std::string why;
    auto chosen = choose_vcd_var(vars_, choice_, &channel_, &why);
    if (!chosen) return fail(why);
    id_ = *chosen;
    return true;
  }

  bool change(char value, std::string_view ident, size_t line) {
    if (!in_body_ && !enter_body()) return false;
    if (ident.empty()) return fail(line_error(line, "value change without an identifier"));
    bool level;
    switch (value) {
      case '0': level = false; break;
      case '1': case 'x': case 'X': case 'z': case 'Z': level = true; break;
      default: return fail(line_error(line, "bad value " + quote(std::string_view(&value, 1))));
    }
    if (ident == id_) return add_level(now_, level);
    return true;
  }

  bool vcd_token(std::string_view t, size_t line) {
    if (in_section_) {
      if (t == "$end") {
        in_section_ = false;
        return section_done();
      }
      if (section_wanted_) {
        if (section_args_.size() == kMaxSectionWords) {
          return fail(line_error(section_line_, section_ + " has more than " + std::to_string(kMaxSectionWords) +
                                                    " words"));
        }
        section_args_.emplace_back(t);
      }
      return true;
    }
    if (vector_pending_) {
      // The identifier of a vector change is the next word, whatever it is.
      vector_pending_ = false;
      if (vector_skipped_) return in_body_ || enter_body();
      return change(vector_value_, t, vector_line_);
    }
    if (t.front() == '$') {
      if (t == "$end" || t == "$dumpvars" || t == "$dumpon" || t == "$dumpoff" || t == "$dumpall") {
        // The body's dump sections hold plain value changes.
        return t == "$end" || enter_body();
      }
      // Only these sections' words matter; the others' are skipped unkept.
      in_section_ = true;
      section_ = std::string(t);
      section_wanted_ = t == "$timescale" || t == "$scope" || t == "$var";
      section_line_ = line;
      section_args_.clear();
      return true;
    }
    if (t.front() == '#') {
      if (!enter_body()) return false;
      uint64_t raw = 0;
      if (!parse_u64(t.substr(1), &raw)) {
        return fail(line_error(line, "bad time " + quote(t) + " (too large or not a number)"));
      }
      if (seen_time_ && raw < raw_now_) {
        return fail(line_error(line, "time " + std::to_string(raw) + " goes backwards from " +
                                         std::to_string(raw_now_)));
      }
      if (!scale_time(raw, scale_, &now_)) {
        return fail(line_error(line, "time " + std::to_string(raw) + " overflows 64-bit nanoseconds"));
      }
      raw_now_ = raw;
      seen_time_ = true;
      end_ns_ = std::max(end_ns_, now_);
      return advance(now_);
    }
    const char c = t.front();
    if (c == 'b' || c == 'B' || c == 'r' || c == 'R') {
      vector_pending_ = true;
      // Real values and wide vectors belong to variables that are no channel.
      vector_skipped_ = c == 'r' || c == 'R' || t.size() < 2;
      vector_value_ = t.back();
      vector_line_ = line;
      return true;
    }
    return change(c, t.substr(1), line);
  }

  bool section_done() {
    const std::vector<std::string>& args = section_args_;
    const size_t line = section_line_;
    if (section_ == "$timescale") {
      std::string joined;
      for (const std::string& a : args) joined += a;
      auto s = parse_timescale(joined);
      if (!s) return fail(line_error(line, "unknown timescale " + quote(joined)));
      scale_ = *s;
    } else if (section_ == "$scope") {
      scopes_.push_back(args.size() >= 2 ? args[1] : std::string("?"));
    } else if (section_ == "$upscope") {
      if (!scopes_.empty()) scopes_.pop_back();
    } else if (section_ == "$var") {
      // type size id reference [bit select]
      if (args.size() < 4) return fail(line_error(line, "$var needs a type, size, identifier and reference"));
      uint64_t size = 0;
      if (!parse_u64(args[1], &size)) return fail(line_error(line, "bad $var size " + quote(args[1])));
      if (size == 1 && !in_body_) {
        VcdVar v{args[2], "", args[3]};
        for (const std::string& s : scopes_) v.path += s + ".";
        v.path += v.ref;
        vars_.push_back(std::move(v));
      }
    } else if (section_ == "$enddefinitions") {
      return enter_body();
    }
    // $comment, $date, $version and anything unknown: skipped.
    return true;
  }

  bool vcd_finish() {
    if (in_section_) return fail(line_error(section_line_, section_ + " without $end"));
    if (vector_pending_) return fail(line_error(vector_line_, "vector change without an identifier"));
    if (!in_body_ && !enter_body()) return false;
    if (!flush()) return false;
    if (emitted_any_) end_ns_ = std::max(end_ns_, last_emitted_.t_ns);
    return true;
  }

  // ------------------------------------------------------------ CSV

  // Settles the columns at the first data row (`fields` of it).
  bool settle(size_t fields, size_t line) {
    if (header_done_) return true;
    header_done_ = true;
    rate_ = given_rate_ != 0 ? given_rate_ : file_rate_;
    if (rate_ == 0) return fail(line_error(line, "the sample rate is unknown (no samplerate line); give one"));
    // Without a label line, one field more than the named channels is a time column.
    if (label_names_.empty() && !comment_names_.empty() && fields == comment_names_.size() + 1) time_column_ = true;
    columns_ = fields;
    const size_t logic = fields - (time_column_ ? 1 : 0);
    std::vector<std::string> names = !label_names_.empty() ? label_names_ : comment_names_;
    if (names.size() != logic) {
      names.clear();
      for (size_t i = 1; i <= logic; ++i) names.push_back(std::to_string(i));
    }
    if (logic == 0) return fail(line_error(line, "no logic column"));
    size_t index = 0;
    if (choice_.name.empty()) {
      if (logic != 1) return fail("the capture has several channels, choose one of: " + join(names));
    } else {
      auto it = std::find(names.begin(), names.end(), choice_.name);
      uint64_t number = 0;
      if (it != names.end()) {
        index = static_cast<size_t>(it - names.begin());
      } else if (parse_u64(choice_.name, &number) && number >= 1 && number <= logic) {
        index = static_cast<size_t>(number - 1);
      } else {
        return fail("no channel " + choice_.name + " in the capture; it has: " + join(names));
      }
    }
    channel_ = names[index];
    pick_ = index + (time_column_ ? 1 : 0);
    return true;
  }

  bool csv_line(std::string_view raw) {
    const std::string_view text = trim(raw);
    if (text.empty()) return true;
    if (text.front() == ';') {
      std::string_view body = trim(text.substr(1));
      if (body.substr(0, 8) == "Channels") {
        size_t colon = body.find(':');
        if (colon != std::string_view::npos && !header_done_) {
          comment_names_.clear();
          split_fields(body.substr(colon + 1), &fields_);
          for (std::string_view n : fields_) comment_names_.emplace_back(n);
        }
      } else if (iequals(body.substr(0, 11), "Samplerate:")) {
        file_rate_ = parse_rate(body.substr(11));
        if (file_rate_ == 0) return fail(line_error(line_no_, "bad sample rate " + quote(trim(body.substr(11)))));
      }
      return true;
    }
    if (text.substr(0, 5) == "META ") {
      std::string_view meta = trim(text.substr(5));
      if (iequals(meta.substr(0, 11), "samplerate:")) {
        file_rate_ = parse_rate(meta.substr(11));
        if (file_rate_ == 0) return fail(line_error(line_no_, "bad sample rate " + quote(trim(meta.substr(11)))));
      }
      return true;
    }
    split_fields(text, &fields_);
    const std::vector<std::string_view>& fields = fields_;
    if (!header_done_ && rows_ == 0 && !is_number(fields.front())) {
      // A label line: "logic,logic" (units: the names come from the
      // comment), "Time,rx,tx" or "samples,logic" (a time column first).
      if (iequals(fields.front(), "time") || iequals(fields.front(), "samples")) time_column_ = true;
      label_names_.clear();
      bool units = true;
      for (size_t i = time_column_ ? 1 : 0; i < fields.size(); ++i) {
        label_names_.emplace_back(fields[i]);
        if (fields[i] != "logic") units = false;
      }
      if (units) label_names_.clear();
      return true;
    }
    if (!settle(fields.size(), line_no_)) return false;
    if (fields.size() != columns_) {
      return fail(line_error(line_no_, std::to_string(fields.size()) + " fields where the first row has " +
                                           std::to_string(columns_)));
    }
    for (size_t i = time_column_ ? 1 : 0; i < fields.size(); ++i) {
      if (fields[i] != "0" && fields[i] != "1") {
        return fail(line_error(line_no_, "value " + quote(fields[i]) + " is not 0 or 1"));
      }
    }
    const uint64_t t = sample_time(rows_, rate_);
    if (!advance(t) || !add_level(t, fields[pick_] == "1")) return false;
    ++rows_;
    return true;
  }

  bool csv_finish() {
    if (!header_done_) return fail("the capture has no samples");
    if (!flush()) return false;
    // The last sample lasts one sample period.
    end_ns_ = sample_time(rows_, rate_);
    return true;
  }

  const ChannelChoice choice_;
  const uint64_t given_rate_;
  Kind kind_;
  const Sink sink_;
  const Progress progress_;
  bool finished_ = false;
  std::string head_;     // the text read while the kind is undecided
  std::string partial_;  // an unfinished line
  size_t line_no_ = 0;   // lines completed
  std::optional<Waveform::Change> held_;
  bool emitted_any_ = false;
  Waveform::Change last_emitted_{0, true};

  // VCD
  std::vector<std::string> scopes_;
  std::vector<VcdVar> vars_;
  Scale scale_;
  bool in_body_ = false;
  std::string id_;  // the chosen variable's identifier, once the definitions end
  uint64_t raw_now_ = 0;
  uint64_t now_ = 0;
  bool seen_time_ = false;
  bool in_section_ = false;  // inside $keyword ... $end
  std::string section_;
  bool section_wanted_ = false;
  size_t section_line_ = 0;
  std::vector<std::string> section_args_;
  bool vector_pending_ = false;  // "b0" read, its identifier next
  bool vector_skipped_ = false;
  char vector_value_ = 0;
  size_t vector_line_ = 0;

  // CSV
  std::vector<std::string> comment_names_;  // from "; Channels (n/m): a, b"
  std::vector<std::string> label_names_;    // from a label line of channel names
  uint64_t file_rate_ = 0;
  bool header_done_ = false;
  bool time_column_ = false;
  size_t columns_ = 0;  // fields per row, once known
  size_t pick_ = 0;     // index of the chosen field in a row
  uint64_t rows_ = 0;
  uint64_t rate_ = 0;
  std::vector<std::string_view> fields_;  // the row being read
};

CaptureParser::CaptureParser(ChannelChoice channel, uint64_t sample_rate_hz, Kind kind, Sink sink,
                             Progress progress)
    : impl_(std::make_unique<Impl>(std::move(channel), sample_rate_hz, kind, std::move(sink), std::move(progress))) {}
CaptureParser::~CaptureParser() = default;
bool CaptureParser::feed(std::string_view chunk) { return impl_->feed(chunk); }
bool CaptureParser::finish() { return impl_->finish(); }
bool CaptureParser::failed() const { return impl_->failed_; }
const std::string& CaptureParser::error() const { return impl_->error_; }
const std::string& CaptureParser::channel() const { return impl_->channel_; }
bool CaptureParser::initial() const { return impl_->initial_; }
uint64_t CaptureParser::end_ns() const { return impl_->end_ns_; }
std::vector<Waveform::Change> CaptureParser::take_changes() { return std::exchange(impl_->kept_, {}); }

namespace {

std::optional<Waveform> parse_whole(std::string_view text, const ChannelChoice& channel, uint64_t rate,
                                    CaptureParser::Kind kind, std::string* error) {
  CaptureParser parser(channel, rate, kind);
  if (!parser.feed(text) || !parser.finish()) {
    set_error(error, parser.error());
    return std::nullopt;
  }
  Waveform w;
  w.channel = parser.channel();
  w.initial = parser.initial();
  w.changes = parser.take_changes();
  w.end_ns = parser.end_ns();
  return w;
}

}  // namespace

std::optional<Waveform> parse_vcd(std::string_view text, const ChannelChoice& channel, std::string* error) {
  return parse_whole(text, channel, 0, CaptureParser::Kind::kVcd, error);
}

std::optional<Waveform> parse_sigrok_csv(std::string_view text, const ChannelChoice& channel,
                                         uint64_t sample_rate_hz, std::string* error) {
  return parse_whole(text, channel, sample_rate_hz, CaptureParser::Kind::kSigrokCsv, error);
}

std::optional<Waveform> parse_capture(std::string_view text, const ChannelChoice& channel,
                                      uint64_t sample_rate_hz, std::string* error) {
  return parse_whole(text, channel, sample_rate_hz, CaptureParser::Kind::kDetect, error);
}

// ---------------------------------------------------------------- decoder

std::string check_decode_options(const UartDecodeOptions& options) {
  const FrameFormat& fmt = options.format;
  if (fmt.data_bits < 5 || fmt.data_bits > 8 || fmt.stop_bits < 1 || fmt.stop_bits > 2 ||
      fmt.parity > Parity::Space) {
    return "bad frame format";
  }
  if (options.baud != 0 && (options.baud < kMinBaud || options.baud > kMaxBaud)) {
    return "rate " + std::to_string(options.baud) + " bit/s is outside 10..10000000";
  }
  return {};
}

UartDecoder::UartDecoder(uint32_t baud, const FrameFormat& format, bool initial)
    : baud_(baud),
      format_(format),
      parity_index_(1u + format.data_bits),
      first_stop_(parity_index_ + (format.parity == Parity::None ? 0u : 1u)),
      last_bit_(first_stop_ + format.stop_bits - 1u),
      level_(initial) {}

uint64_t UartDecoder::middle(unsigned k) const {
  const uint64_t off = bit_middle(baud_, k);
  // Past any time a capture can hold: never sampled by a change.
  return start_ > std::numeric_limits<uint64_t>::max() - off ? std::numeric_limits<uint64_t>::max()
                                                             : start_ + off;
}

bool UartDecoder::push(const Waveform::Change& c, std::string* error) {
  if ((any_ && c.t_ns <= last_t_) || c.level == level_) {
    set_error(error, "the waveform's changes are not in strictly increasing time or do not alternate");
    return false;
  }
  on_change(c);
  any_ = true;
  last_t_ = c.t_ns;
  level_ = c.level;
  return true;
}

// The level holds from one change to the next: each bit whose middle comes
// before `t` (or at it, when inclusive) reads the level now.
void UartDecoder::sample_until(uint64_t t, bool inclusive) {
  while (state_ == State::kFrame && next_bit_ <= last_bit_) {
    const uint64_t m = middle(next_bit_);
    if (inclusive ? m > t : m >= t) return;
    const unsigned k = next_bit_++;
    const bool high = level_;
    if (k == 0) {
      if (high) {
        // Back high by the start bit's middle: a glitch, not a frame.
        state_ = State::kSeekFall;
        has_after_ = true;
        after_ = m;
      }
    } else if (k <= format_.data_bits) {
      if (high) {
        frame_.ch = static_cast<uint8_t>(frame_.ch | (1u << (k - 1)));
        all_low_ = false;
      }
    } else if (k == parity_index_ && format_.parity != Parity::None) {
      if (high) all_low_ = false;
      frame_.parity_error = high != parity_bit(frame_.ch, format_.parity);
    } else if (high) {
      stops_low_ = false;
    } else {
      frame_.framing_error = true;
    }
  }
  if (state_ == State::kFrame) frame_sampled();
}

void UartDecoder::frame_sampled() {
  frame_.t_start_ns = start_;
  frame_.baud = baud_;
  frame_.format = format_;
  has_after_ = true;
  after_ = middle(last_bit_);
  if (all_low_ && stops_low_) {
    // A break: measured from its edges, so the line must go high first.
    state_ = State::kSeekRise;
    return;
  }
  frames_.push_back(frame_);
  // The next start bit may begin right after the middle of the last stop
  // bit; after a framing error the first fall comes after the line is back
  // high, which the next fall is as well since changes alternate.
  state_ = State::kSeekFall;
}

namespace {

void end_break(WireFrame* f, uint64_t low_ns, uint32_t baud) {
  uint64_t bits = 0;
  if (!mul_div_round(low_ns, baud, kNsPerSecond, &bits)) bits = 0xffff;
  f->break_bits = static_cast<uint16_t>(std::min<uint64_t>(bits, 0xffff));
  if (f->break_bits == 0) f->break_bits = 1;
  f->ch = 0;
  f->framing_error = true;
  f->parity_error = false;
}

}  // namespace

void UartDecoder::on_change(const Waveform::Change& c) {
  // A change may end one state and be the event the next one waits for
  // (the fall after a frame): each state passes it on.
  for (;;) {
    switch (state_) {
      case State::kSeekFall:
        if (!c.level && (!has_after_ || c.t_ns > after_)) {
          state_ = State::kFrame;
          start_ = c.t_ns;
          next_bit_ = 0;
          all_low_ = stops_low_ = true;
          frame_ = WireFrame{};
        }
        return;
      case State::kFrame:
        sample_until(c.t_ns, false);
        if (state_ == State::kFrame) return;
        continue;
      case State::kSeekRise:
        if (c.level && c.t_ns > after_) {
          end_break(&frame_, c.t_ns - start_, baud_);
          frames_.push_back(frame_);
          state_ = State::kSeekFall;
          after_ = c.t_ns;
        }
        return;
      case State::kDone:
        return;
    }
  }
}

void UartDecoder::advance(uint64_t t_ns) {
  if (state_ == State::kFrame) sample_until(t_ns, false);
}

void UartDecoder::finish(uint64_t end_ns) {
  const uint64_t end = std::max(end_ns, any_ ? last_t_ : 0);
  if (state_ == State::kFrame) {
    // A frame cut off by the capture's end is not reported; nor can any
    // later frame fit.
    const uint64_t off = bit_middle(baud_, last_bit_);
    if (off > end || start_ > end - off) {
      state_ = State::kDone;
      return;
    }
    sample_until(end, true);
  }
  if (state_ == State::kSeekRise) {
    // Still low at the end: measured up to the end.
    end_break(&frame_, end - start_, baud_);
    frames_.push_back(frame_);
  }
  state_ = State::kDone;
}

std::vector<WireFrame> UartDecoder::take_frames() { return std::exchange(frames_, {}); }

std::optional<std::vector<WireFrame>> decode_uart(const Waveform& wave, const UartDecodeOptions& options,
                                                  std::string* error) {
  UartDecodeOptions given = options;
  given.baud = 0;
  std::string bad = check_decode_options(given);
  if (!bad.empty()) {
    set_error(error, std::move(bad));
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
  given.baud = baud;
  bad = check_decode_options(given);
  if (!bad.empty()) {
    set_error(error, std::move(bad));
    return std::nullopt;
  }
  UartDecoder decoder(baud, options.format, wave.initial);
  for (const Waveform::Change& c : wave.changes) decoder.push(c, error);
  decoder.finish(wave.end_ns);
  return decoder.take_frames();
}

CaptureDecoder::CaptureDecoder(const ChannelChoice& channel, uint64_t sample_rate_hz,
                               const UartDecodeOptions& options)
    : options_(options),
      parser_(
          channel, sample_rate_hz, CaptureParser::Kind::kDetect,
          [this](const Waveform::Change& c) { return on_change(c); },
          [this](uint64_t t) {
            if (decoder_) decoder_->advance(t);
          }) {}

bool CaptureDecoder::fail_decode(const std::string& why) {
  failed_ = true;
  error_ = "channel " + parser_.channel() + ": " + why;
  return false;
}

bool CaptureDecoder::on_change(const Waveform::Change& c) {
  if (!decoder_) {
    rate_changes_.changes.push_back(c);
    if (options_.baud == 0 && rate_changes_.changes.size() < kRateChanges) return true;
    return start_decoder();
  }
  std::string why;
  return decoder_->push(c, &why) || fail_decode(why);
}

bool CaptureDecoder::start_decoder() {
  UartDecodeOptions given = options_;
  given.baud = 0;
  std::string why = check_decode_options(given);
  if (!why.empty()) return fail_decode(why);
  uint32_t baud = options_.baud;
  if (baud == 0) {
    rate_changes_.initial = parser_.initial();
    auto measured = measure_rate(rate_changes_, &why);
    if (!measured) return fail_decode(why);
    baud = *measured;
  }
  given.baud = baud;
  why = check_decode_options(given);
  if (!why.empty()) return fail_decode(why);
  decoder_.emplace(baud, options_.format, parser_.initial());
  for (const Waveform::Change& c : rate_changes_.changes) {
    if (!decoder_->push(c, &why)) return fail_decode(why);
  }
  rate_changes_ = Waveform{};
  return true;
}

bool CaptureDecoder::after_parser(bool ok) {
  // The frames complete before a fault are given too: a live capture's
  // frames up to where it went wrong.
  if (decoder_) {
    std::vector<WireFrame> more = decoder_->take_frames();
    if (frames_.empty()) frames_ = std::move(more);
    else frames_.insert(frames_.end(), more.begin(), more.end());
  }
  if (!ok) {
    failed_ = true;
    if (error_.empty()) error_ = parser_.error();
  }
  return ok;
}

bool CaptureDecoder::feed(std::string_view chunk) {
  if (failed_) return false;
  return after_parser(parser_.feed(chunk));
}

bool CaptureDecoder::finish() {
  if (failed_) return false;
  if (!parser_.finish()) return after_parser(false);
  if (!decoder_ && !start_decoder()) return false;
  decoder_->finish(parser_.end_ns());
  return after_parser(true);
}

std::vector<WireFrame> CaptureDecoder::take_frames() { return std::exchange(frames_, {}); }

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
