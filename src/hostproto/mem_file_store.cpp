// Files in memory for tests and the fuzzer: a map from the device's path to its bytes.
#include <cerrno>
#include <cstring>

#include "hostfs_server.h"

namespace drvuart::hostproto {

// Open is the one operation here that adds an entry to the map; read, begin_write, write and close
// answer ENOENT for a path without one. Write runs begin_write's checks again before it touches
// the bytes.
StoreResult MemFileStore::open(std::string_view path, uint64_t* length) {
  if (has_failing_ && path == failing_) return StoreResult::fail(EIO, "injected failure");
  auto it = files_.find(path);
  if (it == files_.end()) {
    if (!writable_) return StoreResult::fail(ENOENT, "no such file");
    it = files_.emplace(std::string(path), std::vector<uint8_t>{}).first;
  }
  *length = it->second.size();
  return {};
}

StoreResult MemFileStore::read(std::string_view path, uint64_t offset, std::span<uint8_t> out) {
  if (has_failing_ && path == failing_) return StoreResult::fail(EIO, "injected failure");
  const auto it = files_.find(path);
  if (it == files_.end()) return StoreResult::fail(ENOENT, "no such file");
  const auto& data = it->second;
  // Testing offset first keeps the subtraction from wrapping. With 6 bytes stored, offset 4 and
  // count 3 fail (3 > 2), while offset 6 with count 0 passes.
  if (offset > data.size() || out.size() > data.size() - offset)
    return StoreResult::fail(ENODATA, "file shorter than offset + count");
  if (!out.empty()) std::memcpy(out.data(), data.data() + offset, out.size());
  return {};
}

StoreResult MemFileStore::begin_write(std::string_view path) {
  // Checked first, so a read-only store answers EROFS even for the failing path.
  if (!writable_) return StoreResult::fail(EROFS, "read-only");
  if (has_failing_ && path == failing_) return StoreResult::fail(EIO, "injected failure");
  if (files_.find(path) == files_.end()) return StoreResult::fail(ENOENT, "no such file");
  return {};
}

StoreResult MemFileStore::write(std::string_view path, uint64_t offset, std::span<const uint8_t> data) {
  StoreResult r = begin_write(path);
  if (!r.ok()) return r;
  // begin_write found the entry, so the iterator is valid.
  auto& file = files_.find(path)->second;
  if (offset > max_size_ || data.size() > max_size_ - offset) return StoreResult::fail(EFBIG, "past the size limit");
  // resize fills a gap with zeros: 2 bytes at offset 5 of a 3-byte file make it 7 long, bytes 3
  // and 4 zero.
  if (file.size() < offset + data.size()) file.resize(offset + data.size());
  if (!data.empty()) std::memcpy(file.data() + offset, data.data(), data.size());
  return {};
}

StoreResult MemFileStore::close(std::string_view path, uint64_t* length) {
  if (has_failing_ && path == failing_) return StoreResult::fail(EIO, "injected failure");
  const auto it = files_.find(path);
  if (it == files_.end()) return StoreResult::fail(ENOENT, "no such file");
  // Counts successful closes only; the entry stays, so later reads need no reopening.
  ++syncs_;
  *length = it->second.size();
  return {};
}

}  // namespace drvuart::hostproto
