// The in-process far end: tests and built-in peers send bytes towards the
// port and take what the port transmitted, each with a deadline.
#include <algorithm>

#include "serial_model.h"

namespace drvuart::sim::detail {

void EndpointImpl::attach(Line& line) {
  std::lock_guard lk(mu_);
  line_ = &line;
  detached_ = false;
}

void EndpointImpl::from_port(const uint8_t* data, size_t n) {
  std::lock_guard lk(mu_);
  rx_.insert(rx_.end(), data, data + n);
  cv_.notify_all();
}

void EndpointImpl::detach() {
  std::unique_lock lk(mu_);
  detached_ = true;
  cv_.notify_all();
  // The board closed the line before this call, so a send still inside
  // to_port returns at once; wait for it so no call reaches the line later.
  cv_.wait(lk, [&] { return senders_ == 0; });
  line_ = nullptr;
}

size_t EndpointImpl::send(std::span<const uint8_t> data, std::chrono::milliseconds deadline) {
  Line* line = nullptr;
  {
    std::lock_guard lk(mu_);
    if (detached_ || line_ == nullptr) return 0;
    line = line_;
    ++senders_;
  }
  const size_t n = line->to_port(data.data(), data.size(), deadline);
  std::lock_guard lk(mu_);
  if (--senders_ == 0) cv_.notify_all();
  return n;
}

std::vector<uint8_t> EndpointImpl::receive(size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, deadline, [&] { return rx_.size() >= n || detached_; });
  const size_t k = std::min(n, rx_.size());
  std::vector<uint8_t> out(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(k));
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

size_t EndpointImpl::available() const {
  std::lock_guard lk(mu_);
  return rx_.size();
}

}  // namespace drvuart::sim::detail
