/*
 * Splits a byte stream into plain text and marker events, however the bytes are cut into chunks.
 * feed() appends to pending_, hands out what is certain and keeps the rest for the next call;
 * finish() releases what is left once the stream ends.
 */
#include "console_stream.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace drvuart::vm {

ConsoleStream::ConsoleStream(const std::string& nonce) : token_("DRVUART-VM:" + nonce + ":") {}

std::vector<ConsoleEvent> ConsoleStream::feed(std::span<const uint8_t> bytes) {
  pending_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<ConsoleEvent> events;
  // Joins adjacent text into one event and drops empty pieces.
  auto text = [&events](std::string s) {
    if (s.empty()) return;
    if (!events.empty() && events.back().kind == ConsoleEvent::Kind::Text) {
      events.back().data += s;
    } else {
      events.push_back({ConsoleEvent::Kind::Text, std::move(s)});
    }
  };
  for (;;) {
    size_t at = pending_.find(token_);
    if (at == std::string::npos) break;
    size_t end = pending_.find('\n', at + token_.size());
    if (end == std::string::npos) {
      // A marker still coming: hand out what comes before it.
      text(pending_.substr(0, at));
      // pending_ now begins with the token, so the next feed() finds it at 0 and only the newline
      // is awaited.
      pending_.erase(0, at);
      return events;
    }
    text(pending_.substr(0, at));
    std::string what = pending_.substr(at + token_.size(), end - at - token_.size());
    if (!what.empty() && what.back() == '\r') what.pop_back();
    events.push_back({ConsoleEvent::Kind::Marker, std::move(what)});
    pending_.erase(0, end + 1);
  }
  // Keep the longest tail that may begin the token.
  size_t keep = 0;
  // Tries the longest tail first, as a shorter match could give away the start of a marker. With
  // text ending in "DRVU", those four bytes stay. A whole token was already ruled out above, hence
  // size minus one.
  for (size_t n = std::min(pending_.size(), token_.size() - 1); n > 0; --n) {
    if (pending_.compare(pending_.size() - n, n, token_, 0, n) == 0) {
      keep = n;
      break;
    }
  }
  text(pending_.substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return events;
}

std::vector<ConsoleEvent> ConsoleStream::finish() {
  std::vector<ConsoleEvent> events;
  if (!pending_.empty()) events.push_back({ConsoleEvent::Kind::Text, std::move(pending_)});
  pending_.clear();
  return events;
}

std::string make_nonce() {
  std::random_device rd;
  std::uniform_int_distribution<uint64_t> dist;
  uint64_t a = dist(rd), b = dist(rd);
  char buf[40];
  // Two zero-padded 64-bit numbers make 32 digits, so the length is fixed.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

}  // namespace drvuart::vm
