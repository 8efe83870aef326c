// Drives the server core as the tools do: feeds the input, sends each answer as soon as it is
// there (here: appends it to `out`), feeds on. Checks on the way that the core never holds more
// than one answer.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "hostfs_server.h"

namespace drvuart::test {

inline void feed_all(hostproto::HostFsServer& server, std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t at = 0;
  for (;;) {
    at += server.feed(in.subspan(at));
    const auto answer = server.output();
    if (answer.empty()) {
      EXPECT_EQ(at, in.size()) << "feed() stopped with no answer waiting";
      return;
    }
    EXPECT_LE(answer.size(), hostproto::kDefaultMaxReadCount + hostproto::kReadFrameOverhead);
    EXPECT_EQ(server.feed(in.subspan(at)), 0u) << "took input while an answer was waiting";
    out.insert(out.end(), answer.begin(), answer.end());
    server.sent(answer.size());
  }
}

}  // namespace drvuart::test
