/*
 * Groups the characters of one port into bursts, one open burst per direction, and writes each as
 * a line of text. The observer callbacks fill the bursts and queue finished lines under mutex_.
 * The thread in run() ends idle bursts, takes the whole queue and does the file I/O with the lock
 * released. Destruction sets stopping_ and joins that thread before closing the file, so pending
 * bursts still get written.
 */
#include "io/trace_writer.h"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>

namespace drvuart::sim::io {

std::unique_ptr<TraceWriter> TraceWriter::open(int port, const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TraceWriter>(new TraceWriter(port, path, file));
}

TraceWriter::TraceWriter(int port, std::string path, std::FILE* file)
    : port_(port), path_(std::move(path)), file_(file) {
  thread_ = std::thread([this] { run(); });
}

TraceWriter::~TraceWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::fclose(file_);
}

std::string TraceWriter::format_line(int port, bool tx, uint64_t t_start_ns, const std::vector<uint8_t>& bytes,
                                     const std::string& note) {
  char head[64];
  // Microseconds are truncated, not rounded: 12345678900 ns gives 12.345678.
  std::snprintf(head, sizeof head, "%" PRIu64 ".%06" PRIu64 " uart%d %s ", t_start_ns / 1000000000u,
                (t_start_ns / 1000u) % 1000000u, port, tx ? "tx" : "rx");
  std::string line = head;
  std::string text;
  for (size_t i = 0; i < kBytesPerLine; ++i) {
    if (i < bytes.size()) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
      line += hex;
      text += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
    } else {
      // As wide as one " %02x", so the text column lines up after a short burst.
      line += "   ";
    }
  }
  line += "  |" + text + "|";
  if (!note.empty()) line += "  " + note;
  return line + "\n";
}

void TraceWriter::end_burst_locked(bool tx) {
  Burst& b = bursts_[tx ? 1 : 0];
  if (b.bytes.empty()) return;
  lines_.push_back(format_line(port_, tx, b.start_ns, b.bytes));
  b.bytes.clear();
}

void TraceWriter::on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) {
  if (port != port_) return;
  // A character takes ten bit times; one that starts within two character
  // times of the last one's end goes on with its burst.
  const uint64_t frame_ns = baud > 0 ? 10000000000ull / baud : 0;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    Burst& b = bursts_[tx ? 1 : 0];
    // Tested before the append: a full burst stays open until the next character or the idle end,
    // so a 17th byte starts a new line.
    if (!b.bytes.empty() && (t_start_ns > b.next_due_ns || b.bytes.size() == kBytesPerLine)) {
      end_burst_locked(tx);
      wake = true;
    }
    if (b.bytes.empty()) b.start_ns = t_start_ns;
    b.bytes.push_back(ch);
    // Its own length plus a gap of two: at 115200 baud frame_ns is 86805, so a start up to 260415
    // ns after this one continues the burst.
    b.next_due_ns = t_start_ns + 3 * frame_ns;
    b.last_wall = std::chrono::steady_clock::now();
  }
  if (wake) cv_.notify_one();
}

void TraceWriter::on_wire_frame(int port, bool tx, const WireFrame& f) {
  if (port != port_) return;
  std::string note;
  if (f.break_bits > 0) {
    note = "break, " + std::to_string(f.break_bits) + " bits";
  } else {
    if (f.framing_error) note = "framing error";
    if (f.parity_error) note += note.empty() ? "parity error" : ", parity error";
  }
  if (note.empty()) {
    on_frame(port, tx, f.ch, f.t_start_ns, f.baud);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Ending the open burst first keeps its line ahead of the faulty frame's.
    end_burst_locked(tx);
    lines_.push_back(format_line(port_, tx, f.t_start_ns, {f.ch}, note));
  }
  cv_.notify_one();
}

void TraceWriter::run() {
  ::pthread_setname_np(::pthread_self(), "trace-writer");
  std::unique_lock lock(mutex_);
  for (;;) {
    // A time-out matters too: ordinary characters don't notify, so idle bursts are found by this
    // periodic wake-up.
    cv_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !lines_.empty(); });
    const auto now = std::chrono::steady_clock::now();
    for (bool tx : {false, true}) {
      const Burst& b = bursts_[tx ? 1 : 0];
      if (stopping_ || (!b.bytes.empty() && now - b.last_wall >= kIdleEnd)) end_burst_locked(tx);
    }
    std::vector<std::string> lines;
    lines.swap(lines_);
    // Read under the same lock as the swap: if stopping_ is set during the write below, another
    // pass still ends the open bursts.
    const bool stopping = stopping_;
    lock.unlock();
    for (const auto& l : lines) std::fputs(l.c_str(), file_);
    if (!lines.empty()) std::fflush(file_);
    lock.lock();
    if (stopping && lines_.empty()) return;
  }
}

}  // namespace drvuart::sim::io
