/*
 * Feeds a port's line with the frames of a serial capture, each with its idle time, from a thread
 * of its own. open() vets the source: a regular file is decoded once for its counts and rewound,
 * while a FIFO is only set up; from_frames() needs no file. attach() starts the feeder, which
 * paces frames through ReplayPacer and passes them to hand_on(). detach() sets stop_ and joins the
 * feeder, so the Line given to attach() must stay alive until detach() returns.
 */
#include "io/replay_far_end.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "board/board_services.h"

namespace drvuart::sim::io {

namespace {

// Frames offered to the line per call; stop_ is looked at between calls.
constexpr size_t kFeedChunk = 256;
constexpr std::chrono::milliseconds kFeedWait{100};

// The whole text must be the number: "9600x" fails because parsing ends at the x, and a value too
// large for T fails through ec.
template <typename T>
bool parse_number(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads what is there now: a regular file's read never waits; a FIFO's
// waits for its writer in slices that ask `stop`.
ssize_t read_chunk(const hostio::UserFile& file, char* buf, size_t n, const std::atomic<bool>& stop) {
  if (file.nonblocking()) return hostio::read_some(file.fd(), buf, n, [&stop] { return stop.load(); });
  for (;;) {
    const ssize_t got = ::read(file.fd(), buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// Works from the right: "a,b.vcd,baud=9600" gives up "baud=9600", then stops at "b.vcd", so the
// path is "a,b.vcd". When a key is repeated, the leftmost one is handled last and wins. *path and
// *options change only on success; error must not be null here, unlike in open().
bool ReplayFarEnd::parse_spec(std::string_view arg, std::string* path, ReplayOptions* options,
                              std::string* error) {
  ReplayOptions opts;
  std::string_view rest = arg;
  for (;;) {
    const size_t comma = rest.rfind(',');
    if (comma == std::string_view::npos) break;
    const std::string_view item = rest.substr(comma + 1);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    // An item without '=' or with an unknown key is no error: it and all to its left belong to the
    // path.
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
      // The limit is 86,400,000 ms, so the product below is at most 8.64e13 ns and cannot overflow
      // 64 bits.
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
  // ",baud=9600" ends here; "baud=9600" alone has no comma and is taken as the path.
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
  std::string why;
  hostio::UserPathOptions how;
  how.allow = hostio::kRegularFile | hostio::kFifo;
  hostio::UserFile file = hostio::open_user_path(path, O_RDONLY, how, &why);
  if (!file) {
    if (error) *error = why;
    return nullptr;
  }
  std::unique_ptr<ReplayFarEnd> far(new ReplayFarEnd(path, options.delay_ns));
  far->path_ = path;
  far->options_ = options;
  if (file.kind() == hostio::kFifo) {
    // Read once, as it comes: the name and counts are not known yet, but a rate or format the
    // decoder cannot take is known now.
    if (const std::string bad = check_decode_options(options.decode); !bad.empty()) {
      if (error) *error = path + ": " + bad;
      return nullptr;
    }
    far->streamed_ = true;
    far->name_ = path + " (a FIFO" + (options.channel.name.empty() ? "" : ", channel " + options.channel.name) + ")";
    far->file_ = std::move(file);
    return far;
  }
  // A first pass that keeps only counts: a bad capture is refused now.
  CaptureDecoder decoder(options.channel, options.sample_rate_hz, options.decode);
  std::vector<char> buf(kReadChunk);
  const std::atomic<bool> never{false};
  for (;;) {
    const ssize_t n = read_chunk(file, buf.data(), buf.size(), never);
    if (n < 0) {
      if (error) *error = hostio::user_path_error(path, errno);
      return nullptr;
    }
    // A read of 0 is the end of the capture; finish() may still yield frames or an error, so the
    // loop ends only after both are dealt with.
    const bool ok = n == 0 ? decoder.finish() : decoder.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!ok) {
      if (error) *error = path + ": " + decoder.error();
      return nullptr;
    }
    far->summary_.add(decoder.take_frames());
    if (n == 0) break;
  }
  // feed_stream() reads on from this same descriptor; without the rewind it would start at the end
  // of the file.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) {
    if (error) *error = hostio::user_path_error(path, errno);
    return nullptr;
  }
  far->name_ = path + " (channel " + decoder.channel() + ")";
  far->file_ = std::move(file);
  return far;
}

std::unique_ptr<ReplayFarEnd> ReplayFarEnd::from_frames(std::vector<WireFrame> frames, std::string name,
                                                        uint64_t delay_ns) {
  std::unique_ptr<ReplayFarEnd> far(new ReplayFarEnd(std::move(name), delay_ns));
  // Count before the move below empties the vector. file_ stays unset, which makes feed() use
  // frames_.
  far->summary_.add(frames);
  far->frames_ = std::move(frames);
  return far;
}

ReplayFarEnd::ReplayFarEnd(std::string name, uint64_t delay_ns)
    : name_(std::move(name)), delay_ns_(delay_ns), notice_([](const std::string& text) {
        board::KernelLog::instance().notice("replay", text);
      }) {}

// The feeder uses the members, so it must be joined before they are destroyed.
ReplayFarEnd::~ReplayFarEnd() { detach(); }

// Rate and format come from the first frame only. A break that also has a framing error counts
// just as a break, but a parity error is counted besides either.
void ReplayFarEnd::Summary::add(const std::vector<WireFrame>& more) {
  for (const WireFrame& f : more) {
    if (frames++ == 0) {
      baud = f.baud;
      format = f.format;
    }
    if (f.break_bits > 0) {
      ++breaks;
    } else if (f.framing_error) {
      ++framing;
    }
    if (f.parity_error) ++parity;
  }
}

// With a delay of 50, a first frame at 1000 lasting 100 gets 1050 idle and sets end_ to 1100; one
// starting at 1300 then gets 200, and one at 1050 would get 0. The delay shifts no later gap, as
// end_ stays on the capture's own timeline.
TimedFrame ReplayPacer::next(const WireFrame& f) {
  // A frame that starts before the one before it has ended (a decoder
  // rounding a bit time, a break's length) follows it back to back.
  uint64_t idle = f.t_start_ns > end_ ? f.t_start_ns - end_ : 0;
  if (first_) idle += delay_ns_;
  first_ = false;
  // The maximum keeps end_ from moving back when a short frame lies inside a longer one.
  end_ = std::max(end_, f.t_start_ns + f.duration_ns());
  return TimedFrame{f, idle};
}

std::vector<TimedFrame> ReplayFarEnd::timed(const std::vector<WireFrame>& frames, uint64_t delay_ns) {
  std::vector<TimedFrame> out;
  out.reserve(frames.size());
  ReplayPacer pacer(delay_ns);
  for (const WireFrame& f : frames) out.push_back(pacer.next(f));
  return out;
}

void ReplayFarEnd::attach(Line& line) {
  // Both flags are reset before the thread exists, so it cannot see an earlier detach(). A feeder
  // still joinable must be detached first: assigning over a joinable std::thread ends the process.
  stop_ = false;
  done_ = false;
  feeder_ = std::thread([this, &line] {
    feed(line);
    done_ = true;
  });
}

// The line may take part of a batch; next moves on by what it took, so no frame is skipped or sent
// twice.
bool ReplayFarEnd::hand_on(Line& line, const std::vector<TimedFrame>& frames) {
  size_t next = 0;
  while (next < frames.size()) {
    if (stop_.load()) return false;
    const size_t k = std::min(kFeedChunk, frames.size() - next);
    // The time tells a full line from a closed one: no frames within 50 ms ends the replay, no
    // frames after longer is tried again.
    const auto asked = std::chrono::steady_clock::now();
    const size_t took = line.to_port_timed(frames.data() + next, k, kFeedWait);
    // A full line takes nothing for the whole wait; nothing at once means
    // it is closed (the wire is going), and nothing more will be taken.
    if (took == 0 && std::chrono::steady_clock::now() - asked < kFeedWait / 2) return false;
    next += took;
    queued_.fetch_add(took);
  }
  return true;
}

void ReplayFarEnd::feed(Line& line) {
  ::pthread_setname_np(::pthread_self(), "replay");
  if (file_) {
    feed_stream(line);
    return;
  }
  hand_on(line, timed(frames_, delay_ns_));
}

void ReplayFarEnd::feed_stream(Line& line) {
  CaptureDecoder decoder(options_.channel, options_.sample_rate_hz, options_.decode);
  // One pacer serves the whole capture, so gaps across chunk borders come out right and the delay
  // is applied once.
  ReplayPacer pacer(delay_ns_);
  std::vector<char> buf(kReadChunk);
  std::vector<TimedFrame> timed_frames;
  while (!stop_.load()) {
    const ssize_t n = read_chunk(file_, buf.data(), buf.size(), stop_);
    if (n < 0) {
      // ECANCELED means the wait was given up because stop_ was set, which is no fault.
      if (errno != ECANCELED) report(hostio::user_path_error(path_, errno));
      return;
    }
    const bool ok = n == 0 ? decoder.finish() : decoder.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    // Frames decoded before a fault are replayed, as a line would have
    // carried them.
    timed_frames.clear();
    for (const WireFrame& f : decoder.take_frames()) timed_frames.push_back(pacer.next(f));
    if (!hand_on(line, timed_frames)) return;
    if (!ok) {
      report(path_ + ": " + decoder.error());
      return;
    }
    if (n == 0) return;
  }
}

// Runs on the feeder thread. The lock is released before the callback, which may therefore call
// fault() without deadlock.
void ReplayFarEnd::report(const std::string& what) {
  {
    std::lock_guard lock(fault_mu_);
    fault_ = what;
  }
  if (notice_) notice_("replay " + what + "; the replay stops");
}

std::string ReplayFarEnd::fault() const {
  std::lock_guard lock(fault_mu_);
  return fault_;
}

// May be called repeatedly, or with no attach() before it: with nothing to join it only sets the
// flag.
void ReplayFarEnd::detach() {
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
}

std::string ReplayFarEnd::describe() const {
  if (streamed_) return "replay " + name_ + ": frames as they come";
  const Summary& c = summary_;
  std::string text = "replay " + name_ + ": " + std::to_string(c.frames) + " frames";
  // Without frames there is no first one to take a rate and format from, so they are left out.
  if (c.frames > 0) text += " at " + std::to_string(c.baud) + " bit/s " + format_name(c.format);
  if (c.framing + c.parity + c.breaks > 0) {
    text += " (" + std::to_string(c.framing) + " framing errors, " + std::to_string(c.parity) + " parity errors, " +
            std::to_string(c.breaks) + " breaks)";
  }
  return text;
}

}  // namespace drvuart::sim::io
