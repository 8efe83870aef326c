// Host-file server core: parses the device's requests from a byte stream and produces the
// answers, with the file work done by a FileStore.
//
// The parse is a byte machine: `pending_` holds the header from the first byte of its keyword
// (bounded by the longest header, keyword + 255-byte path + '|' + 16 digits); while a write's
// payload arrives, decoded bytes are collected in `piece_` (bounded by options_.write_piece) and
// handed on. When a frame breaks, its first byte is dropped and the rest is scanned again
// (`backlog_`) before any new byte, so the outcome is a function of the byte sequence alone and
// does not depend on how the caller splits it. An answer stops the machine until it is sent.
#include "hostfs_server.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace drvuart::hostproto {
namespace {

constexpr uint8_t kSeparator = 0x7C;
constexpr uint8_t kTerminator = 0x0D;
constexpr std::string_view kStart = "FILE_START";
constexpr std::string_view kError = "FILE_ERROR";
constexpr std::string_view kEnd = "FILE_END";

struct Keyword {
  std::string_view text;
  Op op;
};
constexpr Keyword kKeywords[] = {
    {"UART_OPEN", Op::open},
    {"UART_READ", Op::read},
    {"UART_WRITE", Op::write},
    {"FILE_CLOSE", Op::close},
};

// Lowercase hex only: the device formats with "%08x"/"%02x", and a byte that is anything else
// is a line fault, which must break the frame rather than be read as a different number.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

uint8_t failure_status(int error) {
  switch (error) {
    case ENOENT:
      return kStatusNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EXDEV:
    case ELOOP:
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
    case ENOTDIR:
      return kStatusRefused;
    default:
      return kStatusIoError;
  }
}

std::string describe(const StoreResult& r) {
  return r.why.empty() ? std::string(std::strerror(r.error)) : r.why;
}

}  // namespace

const char* op_name(Op op) {
  switch (op) {
    case Op::open: return "open";
    case Op::read: return "read";
    case Op::write: return "write";
    case Op::close: return "close";
  }
  return "?";
}

HostFsServer::HostFsServer(FileStore& files, RequestLog log, ServerOptions options)
    : files_(files), log_(std::move(log)), options_(options) {
  if (options_.write_piece == 0) options_.write_piece = 1;
}

size_t HostFsServer::feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (out_.empty()) {
    if (backlog_at_ < backlog_.size()) {
      const uint8_t b = backlog_[backlog_at_++];
      if (backlog_at_ == backlog_.size()) {
        backlog_.clear();
        backlog_at_ = 0;
      }
      step(b);
      continue;
    }
    if (used == in.size()) break;
    step(in[used++]);
  }
  return used;
}

void HostFsServer::sent(size_t n) {
  out_sent_ += std::min(n, out_.size() - out_sent_);
  if (out_sent_ == out_.size()) {
    out_.clear();  // the capacity stays: the next answer needs no allocation up to this size
    out_sent_ = 0;
  }
}

size_t HostFsServer::held_bytes() const {
  return pending_.capacity() + backlog_.capacity() + out_.capacity() + piece_.capacity() + header_.path.capacity() +
         write_.path.capacity();
}

void HostFsServer::step(uint8_t b) {
  if (stage_ == Stage::payload) {
    payload_byte(b);
  } else {
    header_byte(b);
  }
}

void HostFsServer::header_byte(uint8_t b) {
  pending_.push_back(b);
  const size_t size = pending_.size();
  switch (stage_) {
    case Stage::keyword: {
      for (const Keyword& k : kKeywords) {
        if (size > k.text.size() || std::memcmp(pending_.data(), k.text.data(), size) != 0) continue;
        if (size == k.text.size()) {
          header_ = Header{};
          header_.op = k.op;
          keyword_size_ = size;
          stage_ = Stage::path;
        }
        return;  // a keyword or a prefix of one (no keyword is a prefix of another)
      }
      break_frame();
      return;
    }
    case Stage::path: {
      if (b == kSeparator) {
        header_.path.assign(reinterpret_cast<const char*>(pending_.data()) + keyword_size_, size - 1 - keyword_size_);
        digits_ = 0;
        stage_ = header_.op == Op::read || header_.op == Op::write ? Stage::fields : Stage::terminator;
        return;
      }
      const size_t path_size = size - keyword_size_;
      if (b == kTerminator || path_size > kMaxPath) {
        break_frame();
        return;
      }
      // A request keyword inside the path: this frame lost its '|' (and whatever followed)
      // and the next request has begun. The device never sends such a path (it cannot tell
      // where the path ends either), so the frame is broken and scanning resumes at the keyword.
      for (const Keyword& k : kKeywords) {
        if (path_size >= k.text.size() &&
            std::memcmp(pending_.data() + size - k.text.size(), k.text.data(), k.text.size()) == 0) {
          break_frame();
          return;
        }
      }
      return;
    }
    case Stage::fields: {
      const int v = hex_value(b);
      if (v < 0) {
        break_frame();
        return;
      }
      uint32_t& field = digits_ < 8 ? header_.offset : header_.count;
      field = field << 4 | static_cast<uint32_t>(v);
      if (++digits_ < 16) return;
      if (header_.op == Op::write) {
        header_.length = size;
        pending_.clear();
        start_write();
        return;
      }
      stage_ = Stage::terminator;
      return;
    }
    case Stage::terminator: {
      if (b != kTerminator) {
        break_frame();
        return;
      }
      header_.length = size;
      pending_.clear();
      stage_ = Stage::keyword;
      serve(header_);
      return;
    }
    case Stage::payload:
      break;  // not a header byte
  }
}

void HostFsServer::break_frame() {
  // Drop one byte and look again: a request may start inside the broken one.
  if (stage_ != Stage::keyword) ++counters_.broken_frames;
  ++counters_.garbage_bytes;
  stage_ = Stage::keyword;
  std::vector<uint8_t> rest(pending_.begin() + 1, pending_.end());
  pending_.clear();
  rescan(rest);
}

void HostFsServer::rescan(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  std::vector<uint8_t> again(bytes.begin(), bytes.end());
  again.insert(again.end(), backlog_.begin() + static_cast<ptrdiff_t>(backlog_at_), backlog_.end());
  backlog_ = std::move(again);
  backlog_at_ = 0;
}

void HostFsServer::serve(const Header& h) {
  switch (h.op) {
    case Op::open: {
      ++counters_.opens;
      uint64_t length = 0;
      StoreResult r = files_.open(h.path, &length);
      if (r.ok() && length > std::numeric_limits<uint32_t>::max()) {
        uint64_t ignored = 0;
        files_.close(h.path, &ignored);
        r = StoreResult::fail(EFBIG, "longer than 4 GiB - 1 (the length field has 32 bits)");
      }
      if (!r.ok()) {
        ++counters_.refused;
        status_frame(failure_status(r.error), static_cast<uint32_t>(r.error));
        record(h, false, "refused: " + describe(r));
        return;
      }
      status_frame(kStatusOpened, static_cast<uint32_t>(length));
      record(h, true, "ok length=" + std::to_string(length));
      return;
    }
    case Op::read: {
      ++counters_.reads;
      if (h.count > options_.max_read_count) {
        // No answer: see ServerOptions::max_read_count.
        ++counters_.oversized;
        record(h, false, "not answered: count above " + std::to_string(options_.max_read_count));
        return;
      }
      // Built in place at its full size: one allocation that later answers reuse.
      out_.reserve(kReadFrameOverhead + h.count);
      append(out_, kStart);
      out_.resize(kStart.size() + h.count);
      const StoreResult r = files_.read(h.path, h.offset, std::span<uint8_t>(out_.data() + kStart.size(), h.count));
      if (!r.ok()) {
        // Same length as a good answer, so the device's framing holds; the marker tells it
        // that the bytes are not data.
        std::memcpy(out_.data(), kError.data(), kError.size());
        std::memset(out_.data() + kStart.size(), 0, h.count);
        ++counters_.read_errors;
        append(out_, kEnd);
        record(h, false, "FILE_ERROR: " + describe(r));
        return;
      }
      append(out_, kEnd);
      counters_.bytes_read += h.count;
      record(h, true, "ok");
      return;
    }
    case Op::close: {
      ++counters_.closes;
      uint64_t length = 0;
      const StoreResult r = files_.close(h.path, &length);
      if (!r.ok()) {
        ++counters_.refused;
        status_frame(failure_status(r.error), static_cast<uint32_t>(r.error));
        record(h, false, "refused: " + describe(r));
        return;
      }
      status_frame(kStatusClosed, static_cast<uint32_t>(length));
      record(h, true, "ok length=" + std::to_string(length));
      return;
    }
    case Op::write:
      break;  // handled by start_write/finish_write
  }
}

void HostFsServer::start_write() {
  write_ = header_;
  stage_ = Stage::payload;
  awaiting_cr_ = write_.count == 0;
  payload_digits_ = 2ull * write_.count;
  write_pos_ = write_.offset;
  high_nibble_ = -1;
  piece_.clear();
  payload_consumed_ = 0;
  written_early_ = 0;
  write_result_ = files_.begin_write(write_.path);
}

void HostFsServer::payload_byte(uint8_t b) {
  if (awaiting_cr_) {
    if (b == kTerminator) {
      finish_write();
      return;
    }
  } else {
    const int v = hex_value(b);
    if (v >= 0) {
      ++payload_consumed_;
      if (--payload_digits_ == 0) awaiting_cr_ = true;
      if (high_nibble_ < 0) {
        high_nibble_ = v;
        return;
      }
      const uint8_t byte = static_cast<uint8_t>(high_nibble_ << 4 | v);
      high_nibble_ = -1;
      if (!write_result_.ok()) return;  // refused: the payload is only consumed
      piece_.push_back(byte);
      // The last piece waits for the terminator: a whole frame is written only once it is whole.
      if (piece_.size() >= options_.write_piece && !awaiting_cr_) flush_piece();
      return;
    }
  }
  // A byte that does not belong to the payload: the frame is cut off and is not answered. The
  // byte may begin the next request.
  stage_ = Stage::keyword;
  ++counters_.broken_frames;
  counters_.garbage_bytes += write_.length + payload_consumed_;
  std::string result = "not answered: frame broken after " + std::to_string(payload_consumed_ / 2) + " payload bytes";
  if (written_early_ > 0) result += " (" + std::to_string(written_early_) + " already written to the file)";
  piece_.clear();
  record(write_, false, std::move(result));
  const uint8_t again[] = {b};
  rescan(again);
}

void HostFsServer::flush_piece() {
  if (piece_.empty() || !write_result_.ok()) return;
  write_result_ = files_.write(write_.path, write_pos_, piece_);
  if (write_result_.ok()) {
    write_pos_ += piece_.size();
    if (stage_ == Stage::payload) written_early_ += piece_.size();
    counters_.bytes_written += piece_.size();
  }
  piece_.clear();
}

void HostFsServer::finish_write() {
  stage_ = Stage::keyword;
  ++counters_.writes;
  flush_piece();
  if (!write_result_.ok()) {
    ++counters_.refused;
    status_frame(failure_status(write_result_.error), static_cast<uint32_t>(write_result_.error));
    record(write_, false, "refused: " + describe(write_result_));
    return;
  }
  // Bytes 1-4: the position after the write (the device does not examine them).
  status_frame(kStatusWritten, static_cast<uint32_t>(uint64_t{write_.offset} + write_.count));
  record(write_, true, "ok");
}

void HostFsServer::status_frame(uint8_t status, uint32_t value) {
  out_.reserve(kStatusFrameSize);
  append(out_, kStart);
  out_.push_back(status);
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  append(out_, kEnd);
}

void HostFsServer::record(const Header& h, bool ok, std::string result) {
  if (!log_) return;
  RequestRecord r;
  r.op = h.op;
  r.path = h.path;
  r.offset = h.offset;
  r.count = h.count;
  r.ok = ok;
  r.result = std::move(result);
  log_(r);
}

}  // namespace drvuart::hostproto
