/*
 * Drives port 0 as a channel of 32-bit words. SetUp attaches the endpoint, starts the protocol and
 * takes the handler's word count as baseline; send() adds to that baseline and waits until the
 * handler's count equals it. A test that puts bytes on the endpoint directly must therefore
 * correct words_sent_ itself.
 */
#include "secondary_fixture.h"

namespace drvuart::test {

UART2_DBG_STATS_T uart2_stats() {
  UART2_DBG_STATS_T s{};
  UART2_DbgGetStats(&s);
  return s;
}

std::vector<uint8_t> to_bytes(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

std::vector<uint32_t> to_words(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> out;
  // Bytes after the last whole word are dropped: 6 bytes give one word, and an empty input gives
  // none.
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    out.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                  static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  return out;
}

void WordPortTest::SetUp() {
  CoreTest::SetUp();
  port0_ = &board().connect_endpoint(0);
  ASSERT_EQ(i4Uart2RegAccessStart(), 0);
  words_sent_ = uart2_stats().u4WordCnt;
}

void WordPortTest::TearDown() {
  vUart2RegAccessStop();
  CoreTest::TearDown();
}

void WordPortTest::send(const std::vector<uint32_t>& words) {
  const std::vector<uint8_t> bytes = to_bytes(words);
  ASSERT_EQ(port0_->send(bytes, kMustHappen), bytes.size());
  words_sent_ += static_cast<uint32_t>(words.size());
  ASSERT_TRUE(eventually([&] { return uart2_stats().u4WordCnt == words_sent_; }))
      << "the handler took " << uart2_stats().u4WordCnt << " of " << words_sent_ << " words";
  // The count can reach its target while the handler still runs, and replies() does not wait, so
  // both must settle first.
  ASSERT_TRUE(os().wait_irq_idle(kMustHappen));
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
}

std::vector<uint32_t> WordPortTest::replies() {
  const size_t n = port0_->available();
  EXPECT_EQ(n % 4, 0u) << "a reply was cut inside a word";
  return to_words(port0_->receive(n, std::chrono::milliseconds(0)));
}

}  // namespace drvuart::test
