/*
 * Plays the host at the other end of the wire. A test either takes each frame and answers it by
 * hand, or starts a thread that cuts frames, parses them and sends what a callback returns. Both
 * ways go through pending_, which keeps received bytes not yet cut into a frame and has no lock,
 * so only one thread may take frames at a time.
 */
#include "hostfs_fixture.h"

#include <algorithm>

#include "test_wait.h"

namespace drvuart::test {

namespace {

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the device writes lowercase only
}

// Reads eight digits, highest first, so 0000005a gives 90. Too few bytes or a bad digit give no
// value.
std::optional<uint32_t> hex_field(const Bytes& raw, size_t at) {
  if (at + 8 > raw.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + 8; ++i) {
    int d = hex_value(raw[i]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

Bytes bytes(std::string_view t) { return Bytes(t.begin(), t.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Accepts a request only if every byte is accounted for, so a stray or lacking byte fails the
// parse.
std::optional<Request> parse_request(const Bytes& raw) {
  Request r;
  r.raw = raw;
  if (raw.empty() || raw.back() != 0x0D) return std::nullopt;
  std::string all = text(raw);
  for (const char* k : {"UART_OPEN", "UART_READ", "UART_WRITE", "FILE_CLOSE"}) {
    if (all.rfind(k, 0) == 0) r.keyword = k;
  }
  if (r.keyword.empty()) return std::nullopt;
  size_t bar = all.find('|', r.keyword.size());
  if (bar == std::string::npos) return std::nullopt;
  r.path = all.substr(r.keyword.size(), bar - r.keyword.size());
  size_t at = bar + 1;
  if (r.keyword == "UART_READ" || r.keyword == "UART_WRITE") {
    auto off = hex_field(raw, at);
    auto cnt = hex_field(raw, at + 8);
    if (!off || !cnt) return std::nullopt;
    r.offset = *off;
    r.count = *cnt;
    at += 16;
  }
  if (r.keyword == "UART_WRITE") {
    // Checked before the payload is read, so the loop stays inside the frame. One byte for f.bin:
    // 32 + 2 + 1 = 35, the frame's size. The 64-bit factor keeps a huge count from wrapping.
    if (at + 2ull * r.count + 1 != raw.size()) return std::nullopt;
    for (uint32_t i = 0; i < r.count; ++i) {
      int hi = hex_value(raw[at + 2 * i]), lo = hex_value(raw[at + 2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      r.payload.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    at += 2ull * r.count;
  }
  if (at + 1 != raw.size()) return std::nullopt;
  return r;
}

Bytes status_response(uint8_t status, uint32_t length) {
  Bytes out;
  append(out, "FILE_START");
  out.push_back(status);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  append(out, "FILE_END");
  return out;
}

Bytes read_response(const Bytes& data) {
  Bytes out;
  append(out, "FILE_START");
  out.insert(out.end(), data.begin(), data.end());
  append(out, "FILE_END");
  return out;
}

// Both start markers have ten characters, so this is as long as a read answer carrying n bytes.
Bytes error_response(size_t n) {
  Bytes out;
  append(out, "FILE_ERROR");
  out.resize(out.size() + n, 0);
  append(out, "FILE_END");
  return out;
}

void HostFsTest::SetUp() {
  CoreTest::SetUp();
  wire_ = &board().connect_endpoint(2);
  x_uart_fSetTimeout(UART_FILE_HOST_ALLOWANCE_MS);
}

void HostFsTest::TearDown() {
  // The host thread uses wire_, so it must end before the base class cleans up.
  stop_host();
  CoreTest::TearDown();
}

// Returns one frame with its terminator and keeps later bytes for the next call. Empty means the
// deadline passed or the host is stopping.
Bytes HostFsTest::take_frame(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto end = std::find(pending_.begin(), pending_.end(), uint8_t{0x0D});
    if (end != pending_.end()) {
      Bytes frame(pending_.begin(), end + 1);
      pending_.erase(pending_.begin(), end + 1);
      return frame;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= until || host_stop_.load()) return {};
    // Short slices let a stop be noticed. Rounding up avoids a zero wait in the last millisecond.
    auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(until - now), std::chrono::milliseconds(50));
    Bytes part = wire_->receive(std::max<size_t>(1, wire_->available()), slice);
    pending_.insert(pending_.end(), part.begin(), part.end());
  }
}

void HostFsTest::answer(const Bytes& b) {
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(wire_->send(b, kMustHappen), b.size());
}

bool HostFsTest::nothing_sent() {
  // Bytes still travelling would be missed, so the wires must settle before the three places are
  // checked.
  if (!board().wait_wires_idle(kMustHappen)) return false;
  return stats(2, true).u4Occupancy == 0 && wire_->available() == 0 && pending_.empty();
}

HANDLE_T HostFsTest::open_ok(const std::string& path, uint32_t length) {
  HANDLE_T h = 0;
  Background<uint32_t> op([&] { return x_uart_fopen(path.c_str(), &h); });
  Bytes frame = take_frame();
  EXPECT_EQ(text(frame), "UART_OPEN" + path + "|\r");
  answer(status_response(FILE_STATUS_OPENED, length));
  EXPECT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), 0);
  return h;
}

// Any earlier host must be stopped first, since assigning over a running std::thread ends the
// program.
void HostFsTest::start_host(std::function<Bytes(const Request&)> serve) {
  host_stop_.store(false);
  host_ = std::thread([this, serve = std::move(serve)] {
    while (!host_stop_.load()) {
      Bytes frame = take_frame(std::chrono::milliseconds(50));
      if (frame.empty()) continue;
      auto req = parse_request(frame);
      if (!req) {
        ADD_FAILURE() << "unparsable request: " << text(frame);
        continue;
      }
      {
        std::lock_guard lk(served_mu_);
        // Recorded before the answer goes out, so a request is listed by the time its operation
        // succeeds.
        served_.push_back(*req);
      }
      Bytes out = serve(*req);
      // An empty result from the callback leaves the request unanswered.
      if (!out.empty() && wire_->send(out, kMustHappen) != out.size()) ADD_FAILURE() << "wire took no answer";
    }
  });
}

void HostFsTest::stop_host() {
  if (!host_.joinable()) return;
  host_stop_.store(true);
  host_.join();
  // Cleared again because take_frame gives up early while the flag is set.
  host_stop_.store(false);
}

std::vector<Request> HostFsTest::served() {
  std::lock_guard lk(served_mu_);
  return served_;
}

}  // namespace drvuart::test
