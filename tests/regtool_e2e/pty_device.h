// The emulated register-access device behind a real PTY: a thread serves
// the master side with the test's DeviceEmulator, and uart-regtool opens
// the slave like any serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_emulator.h"

namespace drvuart::test {

class PtyDevice {
 public:
  PtyDevice() {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    // Raw from the start, so nothing the device sends is echoed or
    // translated before the tool has set the line up itself. The slave stays
    // open here, so the master never sees a hang-up between tool runs.
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    thread_ = std::thread([this] { serve(); });
  }
  ~PtyDevice() {
    stop_ = true;
    thread_.join();
    ::close(master_);
    ::close(slave_);
  }
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  const std::string& path() const { return path_; }

  // Runs f on the emulator with the serving thread kept out.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(dev_);
  }
  // Bytes that go out to the tool before anything it asks for (what a
  // previous run left on the line).
  void inject(const std::vector<uint8_t>& bytes) { write_all(bytes); }
  // A line that chatters: `bytes` go out every `gap` besides the device's
  // replies, from now until the end.
  void chatter(std::vector<uint8_t> bytes, std::chrono::milliseconds gap) {
    std::lock_guard lock(mu_);
    chatter_ = std::move(bytes);
    chatter_gap_ = gap;
    chatter_next_ = std::chrono::steady_clock::now();
  }

 private:
  void serve() {
    std::vector<uint8_t> buf(4096), out;
    while (!stop_) {
      std::vector<uint8_t> noise;
      int wait_ms = 20;
      {
        std::lock_guard lock(mu_);
        if (!chatter_.empty()) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= chatter_next_) {
            noise = chatter_;
            chatter_next_ += chatter_gap_;
          }
          wait_ms = static_cast<int>(std::clamp<int64_t>(
              std::chrono::ceil<std::chrono::milliseconds>(chatter_next_ - now).count(), 0, 20));
        }
      }
      if (!noise.empty()) write_all(noise);
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n <= 0) continue;
      out.clear();
      {
        std::lock_guard lock(mu_);
        dev_.feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), out);
      }
      write_all(out);
    }
  }
  void write_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !stop_) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  std::mutex mu_;
  DeviceEmulator dev_;
  std::vector<uint8_t> chatter_;
  std::chrono::milliseconds chatter_gap_{0};
  std::chrono::steady_clock::time_point chatter_next_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace drvuart::test
