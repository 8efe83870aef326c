/*
 * Turns a capture file into a list of frames and plays it onto a port's line from a thread of its
 * own. parse_spec() splits the argument, then open() reads, parses and decodes the file before it
 * builds an object, so a bad capture yields null and a reason. attach() starts the feeder, which
 * turns capture times into idle gaps and hands frames over in chunks. The frame list is const;
 * what changes while the feeder runs is the atomics stop_ and queued_, and detach() sets the first
 * and joins.
 */
#include "io/replay_far_end.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "io/unique_fd.h"

namespace drvuart::sim::io {

namespace {

constexpr size_t kFeedChunk = 256;
// Also sets how soon detach() gets through: the feeder looks at stop_ only between calls that may
// wait this long.
constexpr std::chrono::milliseconds kFeedWait{100};

// Succeeds only if the number uses up the whole text: "9600" passes, while "9600x", " 9600" and
// "+9600" fail, as does a value too large for T.
template <typename T>
bool parse_number(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool read_file(const std::string& path, std::string* text, std::string* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // st_size tells the length of the content only for a regular file, so this comes before the size
  // test.
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > ReplayFarEnd::kMaxCaptureBytes) {
    *error = path + ": larger than " + std::to_string(ReplayFarEnd::kMaxCaptureBytes >> 20) + " MiB";
    return false;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // The file may grow after fstat(), so the limit is checked again on the bytes really read,
    // before they are appended.
    if (text->size() + static_cast<size_t>(n) > ReplayFarEnd::kMaxCaptureBytes) {
      *error = path + ": larger than " + std::to_string(ReplayFarEnd::kMaxCaptureBytes >> 20) + " MiB";
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Needs non-null pointers. Works on a local copy, so *path and *options change only on success.
bool ReplayFarEnd::parse_spec(std::string_view arg, std::string* path, ReplayOptions* options,
                              std::string* error) {
  ReplayOptions opts;
  std::string_view rest = arg;
  for (;;) {
    // Peels from the right: "a,b.vcd,baud=9600,delay=5" gives up delay, then baud, and stops at
    // "b.vcd", which has no '=', leaving "a,b.vcd" as the path. For a repeated key the leftmost
    // one wins, as it is read last.
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) break;
    const std::string_view item = rest.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    // An unknown key ends the options too, and its text stays in the path; only a known key with a
    // bad value is an error.
    if (eq == std::string_view::npos ||
        (key != "channel" && key != "baud" && key != "format" && key != "rate" && key != "delay")) {
      break;
    }
    const std::string_view value = item.substr(eq + 1);
    bool ok = true;
    if (key == "channel") {
      ok = !value.empty();
      opts.channel.name = std::string(value);
    } else if (key == "baud") {
      ok = parse_number(value, &opts.decode.baud) && opts.decode.baud > 0;
    } else if (key == "format") {
      auto format = parse_frame_format(value);
      ok = format.has_value();
      if (ok) opts.decode.format = *format;
    } else if (key == "rate") {
      ok = parse_number(value, &opts.sample_rate_hz) && opts.sample_rate_hz > 0;
    } else {
      uint64_t ms = 0;
      // A day is 86,400,000 ms, or 8.64e13 ns, so an accepted delay cannot overflow the
      // multiplication below.
      ok = parse_number(value, &ms) && ms <= 24ull * 3600 * 1000;
      opts.delay_ns = ms * 1000000ull;
    }
    if (!ok) {
      *error = "bad option '" + std::string(item) +
               "' (channel=NAME, baud=N, format=8N1, rate=HZ, delay=MS up to a day)";
      return false;
    }
    rest = rest.substr(0, comma);
  }
  if (rest.empty()) {
    *error = "missing path (use replay:FILE[,channel=NAME][,baud=N][,format=8N1][,rate=HZ][,delay=MS])";
    return false;
  }
  *path = std::string(rest);
  *options = opts;
  return true;
}

std::unique_ptr<ReplayFarEnd> ReplayFarEnd::open(const std::string& path, const ReplayOptions& options,
                                                 std::string* error) {
  std::string text;
  // The helpers always get this string to write to, which lets the caller pass a null error.
  std::string why;
  if (!read_file(path, &text, &why)) {
    if (error) *error = why;
    return nullptr;
  }
  auto wave = parse_capture(text, options.channel, options.sample_rate_hz, &why);
  if (!wave) {
    if (error) *error = path + ": " + why;
    return nullptr;
  }
  auto frames = decode_uart(*wave, options.decode, &why);
  if (!frames) {
    if (error) *error = path + ": channel " + wave->channel + ": " + why;
    return nullptr;
  }
  return std::unique_ptr<ReplayFarEnd>(
      new ReplayFarEnd(std::move(*frames), path + " (channel " + wave->channel + ")", options.delay_ns));
}

std::unique_ptr<ReplayFarEnd> ReplayFarEnd::from_frames(std::vector<WireFrame> frames, std::string name,
                                                        uint64_t delay_ns) {
  return std::unique_ptr<ReplayFarEnd>(new ReplayFarEnd(std::move(frames), std::move(name), delay_ns));
}

ReplayFarEnd::ReplayFarEnd(std::vector<WireFrame> frames, std::string name, uint64_t delay_ns)
    : frames_(std::move(frames)), name_(std::move(name)), delay_ns_(delay_ns) {}

ReplayFarEnd::~ReplayFarEnd() { detach(); }

// Turns absolute start times into gaps. Two frames of 100 ns starting at 100 and 250 get idle
// times of 100 and 50; a delay_ns of 1000 makes the first 1100 and leaves the second alone.
std::vector<TimedFrame> ReplayFarEnd::timed(const std::vector<WireFrame>& frames, uint64_t delay_ns) {
  std::vector<TimedFrame> out;
  out.reserve(frames.size());
  uint64_t end = 0;  // end of the frame before, on the capture's timeline
  for (size_t i = 0; i < frames.size(); ++i) {
    const WireFrame& f = frames[i];
    // A frame that starts before the one before it has ended (a decoder
    // rounding a bit time, a break's length) follows it back to back.
    uint64_t idle = f.t_start_ns > end ? f.t_start_ns - end : 0;
    if (i == 0) idle += delay_ns;
    out.push_back(TimedFrame{f, idle});
    // The maximum keeps a short frame that lies inside a longer one from moving the end back,
    // which would give the next frame too much idle time.
    end = std::max(end, f.t_start_ns + f.duration_ns());
  }
  return out;
}

// Replays from the first frame each time. The thread keeps a reference to the line, so the line
// must outlive detach(), and a second attach() needs a detach() first: assigning over a joinable
// std::thread terminates the program.
void ReplayFarEnd::attach(Line& line) {
  stop_ = false;
  feeder_ = std::thread([this, &line] { feed(line); });
}

void ReplayFarEnd::feed(Line& line) {
  ::pthread_setname_np(::pthread_self(), "replay");
  const std::vector<TimedFrame> frames = timed(frames_, delay_ns_);
  size_t next = 0;
  while (next < frames.size() && !stop_.load()) {
    // 600 frames go as 256, 256 and 88 if the line takes each chunk whole; after a partial take
    // the next call resumes at the first frame not taken.
    const size_t k = std::min(kFeedChunk, frames.size() - next);
    const auto asked = std::chrono::steady_clock::now();
    const size_t took = line.to_port_timed(frames.data() + next, k, kFeedWait);
    // A full line takes nothing for the whole wait; nothing at once means
    // it is closed (the wire is going), and nothing more will be taken.
    if (took == 0 && std::chrono::steady_clock::now() - asked < kFeedWait / 2) break;
    next += took;
    queued_.store(next);
  }
}

// May be called again, as the destructor does: once joined, the thread is no longer joinable.
void ReplayFarEnd::detach() {
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
}

std::string ReplayFarEnd::describe() const {
  uint64_t framing = 0, parity = 0, breaks = 0;
  for (const WireFrame& f : frames_) {
    // A break counts as a break even if it also carries a framing error. Parity is counted on its
    // own, so one frame can appear in two of the totals.
    if (f.break_bits > 0) {
      ++breaks;
    } else if (f.framing_error) {
      ++framing;
    }
    if (f.parity_error) ++parity;
  }
  std::string text = "replay " + name_ + ": " + std::to_string(frames_.size()) + " frames";
  // The rate and format shown are those of the first frame; later frames may differ.
  if (!frames_.empty()) {
    text += " at " + std::to_string(frames_.front().baud) + " bit/s " + format_name(frames_.front().format);
  }
  if (framing + parity + breaks > 0) {
    text += " (" + std::to_string(framing) + " framing errors, " + std::to_string(parity) + " parity errors, " +
            std::to_string(breaks) + " breaks)";
  }
  return text;
}

}  // namespace drvuart::sim::io
