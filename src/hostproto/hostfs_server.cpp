// Host-file server core: parses the device's requests from a byte stream and produces the
// answers, with the file work done by a FileStore.
//
// State: `pending_` holds the bytes of a request header still being parsed (bounded by the
// longest header, keyword + 255-byte path + '|' + 16 digits); while a write's payload arrives,
// decoded bytes are collected in `piece_` (bounded by options_.write_piece) and handed on.
// The parse is restarted from the first pending byte whenever a byte arrives, so the outcome is
// a function of the byte sequence alone and does not depend on how the caller splits it.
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

HostFsServer::Parse HostFsServer::parse_header(Header* h) const {
  const size_t size = pending_.size();
  const Keyword* kw = nullptr;
  bool prefix = false;
  for (const Keyword& k : kKeywords) {
    const size_t n = std::min(size, k.text.size());
    if (std::memcmp(pending_.data(), k.text.data(), n) != 0) continue;
    if (n < k.text.size()) {
      prefix = true;
    } else {
      kw = &k;
      break;
    }
  }
  if (!kw) return prefix ? Parse::need_more : Parse::broken;
  h->op = kw->op;

  size_t pos = kw->text.size();
  size_t bar = pos;
  while (true) {
    if (bar - pos > kMaxPath) return Parse::broken;  // 256 bytes without a separator
    if (bar == size) return Parse::need_more;
    const uint8_t c = pending_[bar];
    if (c == kSeparator) break;
    if (c == kTerminator) return Parse::broken;
    ++bar;
  }
  h->path.assign(reinterpret_cast<const char*>(pending_.data()) + pos, bar - pos);
  pos = bar + 1;

  if (h->op == Op::read || h->op == Op::write) {
    uint32_t fields[2] = {0, 0};
    for (uint32_t& field : fields) {
      for (int i = 0; i < 8; ++i, ++pos) {
        if (pos == size) return Parse::need_more;
        const int v = hex_value(pending_[pos]);
        if (v < 0) return Parse::broken;
        field = field << 4 | static_cast<uint32_t>(v);
      }
    }
    h->offset = fields[0];
    h->count = fields[1];
    if (h->op == Op::write) {
      h->length = pos;
      return Parse::header_done;
    }
  }
  if (pos == size) return Parse::need_more;
  if (pending_[pos] != kTerminator) return Parse::broken;
  h->length = pos + 1;
  return Parse::header_done;
}

void HostFsServer::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  for (const uint8_t b : in) {
    if (in_payload_) {
      payload_byte(b, out);
      if (in_payload_) continue;
      if (!broken_byte_) continue;
      // The byte that broke the write may begin the next request.
      broken_byte_ = false;
    }
    pending_.push_back(b);
    drain_pending(out);
  }
}

void HostFsServer::drain_pending(std::vector<uint8_t>& out) {
  while (!pending_.empty()) {
    Header h;
    const Parse p = parse_header(&h);
    if (p == Parse::need_more) return;
    if (p == Parse::broken) {
      // Drop one byte and look again: a request may start inside the broken one.
      for (const Keyword& k : kKeywords) {
        if (pending_.size() >= k.text.size() && std::memcmp(pending_.data(), k.text.data(), k.text.size()) == 0) {
          ++counters_.broken_frames;
          break;
        }
      }
      ++counters_.garbage_bytes;
      pending_.erase(pending_.begin());
      continue;
    }
    // A whole header. Bytes after it (only there after a rescan) follow in order.
    std::vector<uint8_t> rest(pending_.begin() + static_cast<ptrdiff_t>(h.length), pending_.end());
    pending_.clear();
    if (h.op == Op::write) {
      start_write(h);
      size_t i = 0;
      while (in_payload_ && i < rest.size()) {
        payload_byte(rest[i], out);
        if (!in_payload_ && broken_byte_) {
          broken_byte_ = false;  // rest[i] broke the write and is scanned again
          break;
        }
        ++i;
      }
      pending_.assign(rest.begin() + static_cast<ptrdiff_t>(i), rest.end());
      continue;
    }
    serve(h, out);
    pending_ = std::move(rest);
  }
}

void HostFsServer::serve(const Header& h, std::vector<uint8_t>& out) {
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
        status_frame(failure_status(r.error), static_cast<uint32_t>(r.error), out);
        record(h, false, "refused: " + describe(r));
        return;
      }
      status_frame(kStatusOpened, static_cast<uint32_t>(length), out);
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
      const size_t at = out.size();
      append(out, kStart);
      out.resize(at + kStart.size() + h.count);
      const StoreResult r = files_.read(h.path, h.offset, std::span<uint8_t>(out.data() + at + kStart.size(), h.count));
      if (!r.ok()) {
        // Same length as a good answer, so the device's framing holds; the marker tells it
        // that the bytes are not data.
        std::memcpy(out.data() + at, kError.data(), kError.size());
        std::memset(out.data() + at + kStart.size(), 0, h.count);
        ++counters_.read_errors;
        append(out, kEnd);
        record(h, false, "FILE_ERROR: " + describe(r));
        return;
      }
      append(out, kEnd);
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
        status_frame(failure_status(r.error), static_cast<uint32_t>(r.error), out);
        record(h, false, "refused: " + describe(r));
        return;
      }
      status_frame(kStatusClosed, static_cast<uint32_t>(length), out);
      record(h, true, "ok length=" + std::to_string(length));
      return;
    }
    case Op::write:
      break;  // handled by start_write/finish_write
  }
}

void HostFsServer::start_write(const Header& h) {
  write_ = h;
  in_payload_ = true;
  awaiting_cr_ = h.count == 0;
  payload_digits_ = 2ull * h.count;
  write_pos_ = h.offset;
  high_nibble_ = -1;
  piece_.clear();
  payload_consumed_ = 0;
  written_early_ = 0;
  write_result_ = files_.begin_write(h.path);
}

void HostFsServer::payload_byte(uint8_t b, std::vector<uint8_t>& out) {
  if (awaiting_cr_) {
    if (b == kTerminator) {
      finish_write(out);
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
  // A byte that does not belong to the payload: the frame is cut off and is not answered.
  in_payload_ = false;
  broken_byte_ = true;
  ++counters_.broken_frames;
  counters_.garbage_bytes += write_.length + payload_consumed_;
  std::string result = "not answered: frame broken after " + std::to_string(payload_consumed_ / 2) + " payload bytes";
  if (written_early_ > 0) result += " (" + std::to_string(written_early_) + " already written to the file)";
  piece_.clear();
  record(write_, false, std::move(result));
}

void HostFsServer::flush_piece() {
  if (piece_.empty() || !write_result_.ok()) return;
  write_result_ = files_.write(write_.path, write_pos_, piece_);
  if (write_result_.ok()) {
    write_pos_ += piece_.size();
    if (in_payload_) written_early_ += piece_.size();
    counters_.bytes_written += piece_.size();
  }
  piece_.clear();
}

void HostFsServer::finish_write(std::vector<uint8_t>& out) {
  in_payload_ = false;
  ++counters_.writes;
  flush_piece();
  if (!write_result_.ok()) {
    ++counters_.refused;
    status_frame(failure_status(write_result_.error), static_cast<uint32_t>(write_result_.error), out);
    record(write_, false, "refused: " + describe(write_result_));
    return;
  }
  // Bytes 1-4: the position after the write (the device does not examine them).
  status_frame(kStatusWritten, static_cast<uint32_t>(uint64_t{write_.offset} + write_.count), out);
  record(write_, true, "ok");
}

void HostFsServer::status_frame(uint8_t status, uint32_t value, std::vector<uint8_t>& out) {
  append(out, kStart);
  out.push_back(status);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  append(out, kEnd);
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
