// The device's host file operations on a freshly booted board, with uart2's
// far end in the test's hands: requests are taken off the wire whole and
// parsed, responses are built from their parts and put on the wire, and a
// scripted host thread can answer every request through a function.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "uart_drv.h"

namespace drvuart::test {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view text);
// The bytes of a literal, NULs included (its terminator not).
template <size_t N>
Bytes lit(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}
std::string text(const Bytes& b);

// One request as the device framed it.
struct Request {
  std::string keyword;  // UART_OPEN, UART_READ, UART_WRITE, FILE_CLOSE
  std::string path;
  uint32_t offset = 0;
  uint32_t count = 0;
  Bytes payload;  // decoded write payload
  Bytes raw;      // the frame as it came, terminator included
};
// nullopt when the frame breaks the request grammar (also a bad hex digit).
std::optional<Request> parse_request(const Bytes& raw);

// Responses.
Bytes status_response(uint8_t status, uint32_t length = 0);
Bytes read_response(const Bytes& data);
Bytes error_response(size_t n);  // what a host that cannot read sends

// The results the operations give, as signed values.
inline int32_t code(uint32_t ret) { return static_cast<int32_t>(ret); }

class HostFsTest : public CoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Takes the next request frame off uart2's wire (through its terminator);
  // an empty result when none came within the deadline.
  Bytes take_frame(std::chrono::milliseconds deadline = kMustHappen);
  // Puts bytes on uart2's wire towards the device.
  void answer(const Bytes& b);
  // True when the device has sent nothing since the last frame taken: once
  // the wires are idle its uart2 transmit ring is empty and no byte came.
  bool nothing_sent();

  // Opens PATH against an answer of D0 with LENGTH; the handle.
  HANDLE_T open_ok(const std::string& path, uint32_t length);

  // From here on a host thread answers every request with serve(request)
  // (an empty answer: none) until the test ends or stop_host() is called.
  void start_host(std::function<Bytes(const Request&)> serve);
  void stop_host();
  std::vector<Request> served();  // what the host thread took, in order

  sim::Endpoint* wire_ = nullptr;

 private:
  Bytes pending_;  // bytes taken off the wire past a frame's end
  std::thread host_;
  std::atomic<bool> host_stop_{false};
  std::mutex served_mu_;
  std::vector<Request> served_;
};

}  // namespace drvuart::test
