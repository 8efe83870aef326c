// The bounded queue that holds output nobody reads: keeps the newest bytes,
// in order, and counts exactly what it dropped.
#include "io/byte_ring.h"

#include <gtest/gtest.h>

#include <deque>

#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using test::pattern;

// Against a plain model (a deque trimmed from the front), across pushes
// that wrap, overflow partly, and exceed the whole capacity at once.
TEST(ByteRing, KeepsNewestBytesAndCountsDrops) {
  struct Step {
    size_t push;  // bytes pushed (next from the pattern)
    size_t pop;   // then popped
  };
  const Step steps[] = {{5, 0}, {3, 4}, {6, 0}, {2, 0}, {25, 3}, {10, 10}, {7, 2}, {9, 9}, {0, 1}};
  constexpr size_t kCap = 10;
  ByteRing ring(kCap);
  std::deque<uint8_t> model;
  uint64_t next = 0, model_dropped = 0, dropped = 0;
  for (const Step& s : steps) {
    std::vector<uint8_t> in = test::pattern_range(next, next + s.push);
    next += s.push;
    dropped += ring.push(in.data(), in.size());
    for (uint8_t b : in) model.push_back(b);
    while (model.size() > kCap) {
      model.pop_front();
      ++model_dropped;
    }
    std::vector<uint8_t> out(s.pop);
    size_t got = ring.pop(out.data(), s.pop);
    out.resize(got);
    std::vector<uint8_t> want;
    for (size_t i = 0; i < s.pop && !model.empty(); ++i) {
      want.push_back(model.front());
      model.pop_front();
    }
    ASSERT_EQ(out, want) << "after pushing " << s.push;
    ASSERT_EQ(dropped, model_dropped);
    ASSERT_EQ(ring.size(), model.size());
  }
  EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace drvuart::sim::io
