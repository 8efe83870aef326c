#include "io/vcd_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

namespace drvuart::sim::io {

namespace {

constexpr char kIds[VcdWriter::kWires] = {'!', '"', '#', '$', '%', '&'};
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr size_t kReadFrames = 1024;       // per spilled chunk while merging (16 KiB)
constexpr size_t kOutFlush = 64 * 1024;

// File time of edge k (0 = start bit, 10 = end of the stop bit) of a frame,
// rounded to ns.
uint64_t edge(uint64_t t, uint32_t baud, unsigned k) {
  return VcdWriter::kLeadInNs + t + (k * kNsPerSecond + baud / 2) / baud;
}

// A frame's shape byte (0 for a plain 8N1 frame): 8 - data bits (bits 0..1), parity (2..4), two stop
// bits (5), framing error (6), parity error (7).
uint8_t shape_of(const WireFrame& f) {
  return static_cast<uint8_t>(((8u - f.format.data_bits) & 3u) | (static_cast<unsigned>(f.format.parity) & 7u) << 2 |
                              (f.format.stop_bits == 2 ? 1u << 5 : 0u) | (f.framing_error ? 1u << 6 : 0u) |
                              (f.parity_error ? 1u << 7 : 0u));
}

// The level of each bit time of a frame (start bit first), then idle.
void frame_levels(uint8_t shape, uint8_t ch, std::vector<uint8_t>& levels) {
  levels.clear();
  const unsigned data_bits = 8u - (shape & 3u);
  const auto parity = static_cast<Parity>((shape >> 2) & 7u);
  const unsigned stop_bits = (shape & (1u << 5)) != 0 ? 2u : 1u;
  levels.push_back(0);
  unsigned ones = 0;
  for (unsigned k = 0; k < data_bits; ++k) {
    const uint8_t b = (ch >> k) & 1u;
    ones += b;
    levels.push_back(b);
  }
  if (parity != Parity::None) {
    uint8_t bit = 0;
    switch (parity) {
      case Parity::Even: bit = ones & 1u; break;
      case Parity::Odd: bit = (ones & 1u) ^ 1u; break;
      case Parity::Mark: bit = 1; break;
      default: bit = 0; break;
    }
    if ((shape & (1u << 7)) != 0) bit ^= 1u;
    levels.push_back(bit);
  }
  for (unsigned k = 0; k < stop_bits; ++k) levels.push_back(k == 0 && (shape & (1u << 6)) != 0 ? 0 : 1);
  levels.push_back(1);  // back at idle after a low stop bit
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string VcdWriter::wire_name(int wire) {
  return "uart" + std::to_string(wire / 2) + (wire % 2 == 0 ? "_tx" : "_rx");
}

std::unique_ptr<VcdWriter> VcdWriter::open(const std::string& path, std::string* error,
                                           size_t chunk_frames, std::chrono::milliseconds flush_every) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    if (error) *error = "vcd " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::unique_ptr<VcdWriter> vcd(
      new VcdWriter(std::move(fd), path, chunk_frames > 0 ? chunk_frames : 1));
  std::string header =
      "$version drvuart virtual board $end\n"
      "$comment each port's wires: tx is what the port sends, rx what it receives; "
      "idle high, 8N1 frames (a replayed one keeps its capture's format); wire time 0 is at #" + std::to_string(kLeadInNs) + " $end\n"
      "$timescale 1ns $end\n"
      "$scope module board $end\n";
  for (int w = 0; w < kWires; ++w) {
    header += std::string("$var wire 1 ") + kIds[w] + " " + wire_name(w) + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (int w = 0; w < kWires; ++w) header += std::string("1") + kIds[w] + "\n";
  header += "$end\n";
  if (!vcd->write_all(vcd->fd_.get(), header.data(), header.size())) {
    if (error) *error = "vcd " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flush_every.count() > 0) {
    vcd->last_flush_ = std::chrono::steady_clock::now();
    vcd->flusher_ = std::thread([v = vcd.get(), flush_every] { v->flusher_loop(flush_every); });
  }
  return vcd;
}

void VcdWriter::flusher_loop(std::chrono::milliseconds every) {
  std::unique_lock<os::PiMutex> lock(mutex_);
  while (!stop_) {
    wake_.wait(lock, [this] { return stop_ || unwritten_locked(); });
    if (stop_) break;
    if (wake_.wait_until(lock, last_flush_ + every, [this] { return stop_; })) break;
    // While frames keep coming, one still in flight on another line may
    // start a little before the latest end: hold that much back.
    uint64_t limit = UINT64_MAX;
    if (arrived_ > 0) {
      const uint64_t guard = 50000000ull + 2 * longest_;
      limit = latest_end_ > guard ? latest_end_ - guard : 0;
    }
    std::string error;
    if (!write_until_locked(limit, &error) && error_.empty()) error_ = error;
  }
}

VcdWriter::VcdWriter(UniqueFd fd, std::string path, size_t chunk_frames)
    : fd_(std::move(fd)), path_(std::move(path)), chunk_frames_(chunk_frames) {
  std::fill(std::begin(state_), std::end(state_), uint8_t{1});
}

VcdWriter::~VcdWriter() { close(); }

void VcdWriter::on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) {
  std::lock_guard lock(mutex_);
  if (closed_ || port < 0 || port > 2 || baud == 0 || baud > kMaxBaud) {
    ++ignored_;
    return;
  }
  take_locked(Frame{t_start_ns, baud, 0, static_cast<uint8_t>(port * 2 + (tx ? 0 : 1)), ch, 0}, 10);
}

void VcdWriter::on_wire_frame(int port, bool tx, const WireFrame& f) {
  std::lock_guard lock(mutex_);
  if (closed_ || port < 0 || port > 2 || f.baud == 0 || f.baud > kMaxBaud || f.format.data_bits < 5 ||
      f.format.data_bits > 8) {
    ++ignored_;
    return;
  }
  const uint8_t shape = f.break_bits > 0 ? 0 : shape_of(f);
  take_locked(Frame{f.t_start_ns, f.baud, shape, static_cast<uint8_t>(port * 2 + (tx ? 0 : 1)),
                    f.break_bits > 0 ? uint8_t{0} : f.ch, f.break_bits},
              f.bits() + (f.framing_error ? 1u : 0u));
}

void VcdWriter::take_locked(const Frame& frame, unsigned bits) {
  Frame f = frame;
  if (edge(f.t, f.baud, 0) <= now_) {
    // The file is past its start already: right after what is written.
    f.t = now_ + 1 - kLeadInNs;
    ++late_;
  }
  const bool was_clean = !unwritten_locked();
  chunk_.push_back(f);
  ++frames_;
  ++arrived_;
  latest_end_ = std::max(latest_end_, edge(f.t, f.baud, bits));
  longest_ = std::max(longest_, edge(0, f.baud, bits) - kLeadInNs);
  if (chunk_.size() >= chunk_frames_) spill_locked();
  if (was_clean && flusher_.joinable()) wake_.notify_one();
}

bool VcdWriter::write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool VcdWriter::spill_locked() {
  if (!spill_fd_) {
    const std::string dir = dir_of(path_);
    spill_fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill_fd_) {
      // File systems without O_TMPFILE: a named file, unlinked at once.
      std::string name = dir + "/.vcd-spill-XXXXXX";
      spill_fd_.reset(::mkostemp(name.data(), O_CLOEXEC));
      if (spill_fd_) ::unlink(name.c_str());
    }
    if (!spill_fd_) {
      if (error_.empty()) error_ = "vcd spill file in " + dir + ": " + std::strerror(errno);
      chunk_.clear();
      return false;
    }
  }
  std::stable_sort(chunk_.begin(), chunk_.end(),
                   [](const Frame& a, const Frame& b) { return a.t < b.t; });
  uint64_t first = runs_.empty() ? 0 : runs_.back().first + runs_.back().second;
  if (!write_all(spill_fd_.get(), chunk_.data(), chunk_.size() * sizeof(Frame))) {
    if (error_.empty()) error_ = std::string("vcd spill file: ") + std::strerror(errno);
    // Whatever part of the chunk made it is not counted as a run: rewind.
    const off_t keep = static_cast<off_t>(first * sizeof(Frame));
    if (::ftruncate(spill_fd_.get(), keep) != 0 || ::lseek(spill_fd_.get(), keep, SEEK_SET) != keep) {
      spill_fd_.reset();  // unusable: later chunks try a new file
      runs_.clear();
    }
    chunk_.clear();
    return false;
  }
  runs_.emplace_back(first, chunk_.size());
  chunk_.clear();
  return true;
}

bool VcdWriter::flush(std::string* error) {
  std::lock_guard lock(mutex_);
  std::string flush_error;
  bool ok = closed_ || write_until_locked(UINT64_MAX, &flush_error);
  if (!ok && error_.empty()) error_ = flush_error;
  if (error) *error = ok ? std::string() : flush_error;
  return ok;
}

bool VcdWriter::close(std::string* error) {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  std::lock_guard lock(mutex_);
  if (closed_) {
    if (error) *error = error_;
    return error_.empty();
  }
  closed_ = true;
  std::string body_error;
  bool ok = write_until_locked(UINT64_MAX, &body_error);
  // The trace ends with the last stop bit, so its whole length is visible.
  if (ok && end_ > now_) {
    const std::string tail = "#" + std::to_string(end_) + "\n";
    if (!write_all(fd_.get(), tail.data(), tail.size())) {
      ok = false;
      body_error = "vcd " + path_ + ": " + std::strerror(errno);
    }
  }
  if (!ok && error_.empty()) error_ = body_error;
  if (::close(fd_.release()) != 0 && error_.empty()) {
    error_ = "vcd " + path_ + ": " + std::strerror(errno);
  }
  spill_fd_.reset();
  std::vector<Frame>().swap(chunk_);
  if (error) *error = error_;
  return error_.empty();
}

bool VcdWriter::write_until_locked(uint64_t limit, std::string* error) {
  if (!fd_) return true;
  last_flush_ = std::chrono::steady_clock::now();
  arrived_ = 0;
  if (!unwritten_locked()) return true;
  std::stable_sort(chunk_.begin(), chunk_.end(),
                   [](const Frame& a, const Frame& b) { return a.t < b.t; });

  // One source per spilled chunk plus the chunk in memory (the last, being
  // the newest: ties between sources go to the earlier one, which keeps the
  // order in which frames of equal time arrived).
  struct Source {
    uint64_t next = 0;       // next record in the spill file
    uint64_t remaining = 0;  // records not yet read from it
    std::vector<Frame> buf;
    size_t pos = 0;
  };
  std::vector<Source> sources(runs_.size() + 1);
  for (size_t i = 0; i < runs_.size(); ++i) {
    sources[i].next = runs_[i].first;
    sources[i].remaining = runs_[i].second;
  }
  sources.back().buf = std::move(chunk_);
  bool read_failed = false;
  auto fill = [&](size_t i) -> bool {
    Source& s = sources[i];
    if (s.pos < s.buf.size()) return true;
    if (s.remaining == 0) return false;
    size_t n = static_cast<size_t>(std::min<uint64_t>(s.remaining, kReadFrames));
    s.buf.resize(n);
    size_t bytes = n * sizeof(Frame);
    size_t got = 0;
    while (got < bytes) {
      ssize_t r = ::pread(spill_fd_.get(), reinterpret_cast<char*>(s.buf.data()) + got, bytes - got,
                          static_cast<off_t>(s.next * sizeof(Frame) + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        read_failed = true;
        s.remaining = 0;
        s.buf.clear();
        s.pos = 0;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    s.next += n;
    s.remaining -= n;
    s.pos = 0;
    return true;
  };

  using Head = std::pair<uint64_t, size_t>;  // (time, source)
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (fill(i)) heads.emplace(sources[i].buf[sources[i].pos].t, i);
  }

  // Frames come out by start time, but a frame's later edges may fall after
  // the start of the next frames (of other wires): edges wait in a heap and
  // leave it once no frame still to come can start before them.
  std::priority_queue<Edge, std::vector<Edge>, std::greater<Edge>> edges(std::greater<Edge>{},
                                                                         std::move(pending_));
  pending_.clear();

  std::string out;
  out.reserve(kOutFlush + 256);
  std::vector<uint8_t> levels;
  bool write_failed = false;
  const uint64_t now_before = now_;

  auto flush = [&] {
    if (!write_failed && !write_all(fd_.get(), out.data(), out.size())) write_failed = true;
    out.clear();
  };
  auto emit = [&](const Edge& e) {
    if (state_[e.wire] == e.value) return;
    state_[e.wire] = e.value;
    if (e.t != now_) {
      out += '#';
      out += std::to_string(e.t);
      out += '\n';
      now_ = e.t;
    }
    out += static_cast<char>('0' + e.value);
    out += kIds[e.wire];
    out += '\n';
    if (out.size() >= kOutFlush) flush();
  };

  while (!heads.empty() && !write_failed && heads.top().first + kLeadInNs < limit) {
    size_t i = heads.top().second;
    heads.pop();
    Source& s = sources[i];
    const Frame f = s.buf[s.pos++];
    if (fill(i)) heads.emplace(s.buf[s.pos].t, i);

    const uint64_t start = edge(f.t, f.baud, 0);
    while (!edges.empty() && edges.top().t < start) {
      emit(edges.top());
      edges.pop();
    }
    if (f.break_bits > 0) {
      edges.push(Edge{start, seq_++, f.wire, 0});
      edges.push(Edge{edge(f.t, f.baud, f.break_bits), seq_++, f.wire, 1});
      end_ = std::max(end_, edge(f.t, f.baud, f.break_bits + 1u));
    } else if (f.shape != 0) {
      frame_levels(static_cast<uint8_t>(f.shape), f.ch, levels);
      for (unsigned k = 0; k < levels.size(); ++k) edges.push(Edge{edge(f.t, f.baud, k), seq_++, f.wire, levels[k]});
      // The frame ends with its last stop bit; after a low stop bit the
      // trace runs one bit further, so that the rise back to idle shows.
      const unsigned bits = static_cast<unsigned>(levels.size()) - ((f.shape & (1u << 6)) != 0 ? 0u : 1u);
      end_ = std::max(end_, edge(f.t, f.baud, bits));
    } else {
      for (unsigned k = 0; k < 10; ++k) {
        uint8_t v = k == 0 ? 0 : k == 9 ? 1 : static_cast<uint8_t>((f.ch >> (k - 1)) & 1);
        edges.push(Edge{edge(f.t, f.baud, k), seq_++, f.wire, v});
      }
      end_ = std::max(end_, edge(f.t, f.baud, 10));
    }
  }
  while (!edges.empty() && edges.top().t < limit) {
    emit(edges.top());
    edges.pop();
  }
  flush();
  if (now_ != now_before) ++flushes_;

  // What lies after the limit stays for the next time: the edges, and the
  // frames not yet taken (in memory, as the new chunk; the spill file is
  // spent).
  while (!edges.empty()) {
    pending_.push_back(edges.top());
    edges.pop();
  }
  std::vector<Frame> rest;
  for (size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    while (s.pos < s.buf.size() || fill(i)) {
      rest.insert(rest.end(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.pos), s.buf.end());
      s.pos = s.buf.size();
    }
  }
  runs_.clear();
  spill_fd_.reset();
  chunk_ = std::move(rest);

  if (write_failed) {
    *error = "vcd " + path_ + ": " + std::strerror(errno);
    return false;
  }
  if (read_failed) {
    *error = "vcd spill file: read failed, frames missing";
    return false;
  }
  return true;
}

uint64_t VcdWriter::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

uint64_t VcdWriter::ignored() const {
  std::lock_guard lock(mutex_);
  return ignored_;
}

uint64_t VcdWriter::late() const {
  std::lock_guard lock(mutex_);
  return late_;
}

uint64_t VcdWriter::flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

size_t VcdWriter::spilled_chunks() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

}  // namespace drvuart::sim::io
