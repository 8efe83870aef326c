// Bounded byte queue that keeps the newest bytes: what a far end holds for a
// reader that is not there (yet).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace drvuart::sim::io {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : buf_(capacity > 0 ? capacity : 1) {}

  size_t capacity() const { return buf_.size(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends all of data; when it does not fit, the oldest bytes make room.
  // Returns how many bytes were dropped.
  size_t push(const uint8_t* data, size_t n) {
    if (n == 0) return 0;
    const size_t cap = buf_.size();
    size_t dropped = 0;
    if (n >= cap) {
      // Only the last `cap` bytes of the input survive.
      dropped = size_ + (n - cap);
      data += n - cap;
      n = cap;
      head_ = 0;
      size_ = 0;
    } else if (size_ + n > cap) {
      const size_t excess = size_ + n - cap;
      head_ = (head_ + excess) % cap;
      size_ -= excess;
      dropped = excess;
    }
    size_t tail = (head_ + size_) % cap;
    size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
    return dropped;
  }

  // Moves up to max of the oldest bytes to dst; returns how many.
  size_t pop(uint8_t* dst, size_t max) {
    const size_t cap = buf_.size();
    size_t n = std::min(max, size_);
    if (n == 0) return 0;
    size_t first = std::min(n, cap - head_);
    std::memcpy(dst, buf_.data() + head_, first);
    std::memcpy(dst + first, buf_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace drvuart::sim::io
