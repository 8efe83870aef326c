// Concurrency stress of the core on both ports at once: several writers and
// readers per port, the receive handler and the transmit thread, requests of
// random size in both modes, and queries from yet another thread. Every byte
// is accounted for: the records of each writer arrive complete, in order and
// with the right contents. Run under ThreadSanitizer it also proves the
// exclusion between all these contexts.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "core_fixture.h"

namespace drvuart::test {
namespace {

constexpr int kWritersPerPort = 2;
constexpr int kReadersPerPort = 2;
constexpr size_t kCredit = 48000;  // bytes on the way per direction, at most
constexpr uint8_t kMagic = 0xA5;

// A record: magic, writer, seq (2 bytes), length (2 bytes), payload. The
// payload follows from (writer, seq), so the reader can check every byte.
std::vector<uint8_t> record(int writer, uint32_t seq, size_t len) {
  std::vector<uint8_t> r = {kMagic, static_cast<uint8_t>(writer), static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(len),
                            static_cast<uint8_t>(len >> 8)};
  const std::vector<uint8_t> payload = pattern(len, static_cast<uint32_t>(writer * 100000) + seq);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// One direction: writers on `from`, readers on `to`.
struct Direction {
  int from, to;
  std::vector<std::vector<std::vector<uint8_t>>> records;  // per writer
  size_t total = 0;

  std::mutex read_mu;  // held across a read: the order of reads is the stream's
  std::vector<uint8_t> stream;
  // Credit: writers reserve what they are about to write, readers give back
  // what they took (a lock of its own: a blocked reader holds read_mu).
  std::mutex credit_mu;
  std::condition_variable credit_cv;
  size_t written = 0;
  size_t consumed = 0;
  std::atomic<bool> failed{false};
};

using StressTest = EachIrqStyle<CoreTest>;

TEST_P(StressTest, WritersReadersHandlerAndThreadOnBothPorts) {
  board().connect_cross();
  const size_t per_writer = DRVUART_SLOW_BUILD ? 96 * 1024 : 512 * 1024;
  Direction dirs[2];
  dirs[0].from = 1;
  dirs[0].to = 2;
  dirs[1].from = 2;
  dirs[1].to = 1;
  std::mt19937 gen(2024);
  for (Direction& d : dirs) {
    d.records.resize(kWritersPerPort);
    for (int w = 0; w < kWritersPerPort; ++w) {
      for (uint32_t seq = 0, bytes = 0; bytes < per_writer; ++seq) {
        const size_t len = 1 + gen() % (gen() % 4 == 0 ? 6000 : 300);
        d.records[static_cast<size_t>(w)].push_back(record(w, seq & 0xffff, len));
        bytes += static_cast<uint32_t>(len + 6);
        d.total += len + 6;
      }
    }
  }

  std::vector<std::thread> threads;
  for (Direction& d : dirs) {
    for (int w = 0; w < kWritersPerPort; ++w) {
      threads.emplace_back([&d, w] {
        std::mt19937 g(static_cast<uint32_t>(d.from * 10 + w));
        for (const std::vector<uint8_t>& r : d.records[static_cast<size_t>(w)]) {
          {
            std::unique_lock lk(d.credit_mu);
            if (!d.credit_cv.wait_for(lk, kMustHappen,
                                      [&] { return d.written + r.size() - d.consumed <= kCredit; })) {
              d.failed = true;
              return;
            }
            d.written += r.size();
          }
          // Blocking: the whole record goes in with one call, so records of
          // the two writers never interleave.
          if (UART_Write(static_cast<UINT8>(d.from), r.data(), static_cast<UINT32>(r.size()), TRUE) != r.size()) {
            d.failed = true;
            return;
          }
          if (g() % 8 == 0) {
            std::this_thread::yield();
          }
        }
      });
    }
    for (int rd = 0; rd < kReadersPerPort; ++rd) {
      threads.emplace_back([&d, rd] {
        std::mt19937 g(static_cast<uint32_t>(d.to * 10 + rd));
        std::vector<uint8_t> buf(8192);
        const bool blocking = rd == 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(240000);
        for (;;) {
          std::unique_lock lk(d.read_mu);
          const size_t remaining = d.total - d.stream.size();
          if (remaining == 0 || d.failed) {
            return;
          }
          if (std::chrono::steady_clock::now() > deadline) {
            d.failed = true;
            return;
          }
          // A blocking read never asks for more than will come.
          const size_t part = std::min<size_t>(remaining, 1 + g() % buf.size());
          const UINT32 n =
              UART_Read(static_cast<UINT8>(d.to), buf.data(), static_cast<UINT32>(part), blocking ? TRUE : FALSE);
          if (blocking && n != part) {
            d.failed = true;
            return;
          }
          d.stream.insert(d.stream.end(), buf.begin(), buf.begin() + n);
          lk.unlock();
          {
            std::lock_guard credit(d.credit_mu);
            d.consumed += n;
          }
          d.credit_cv.notify_all();
          if (n == 0) {
            std::this_thread::yield();
          }
        }
      });
    }
  }
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop.load()) {
      for (UINT8 port = 0; port < 3; ++port) {
        (void)UART_GetRcvDataLen(port);
        (void)UART_GetTxFreeLen(port);
        UART_DBG_RING_STATS_T st;
        (void)UART_DbgRingStats(port, TRUE, &st);
        (void)UART_DbgRingStats(port, FALSE, &st);
      }
      std::this_thread::yield();
    }
  });
  for (std::thread& t : threads) {
    t.join();
  }
  stop = true;
  monitor.join();

  for (Direction& d : dirs) {
    SCOPED_TRACE(testing::Message() << "uart" << d.from << " -> uart" << d.to);
    ASSERT_FALSE(d.failed);
    ASSERT_EQ(d.stream.size(), d.total);
    // Parse the stream: each writer's records complete and in order.
    std::vector<size_t> next(kWritersPerPort, 0);
    size_t pos = 0;
    while (pos < d.stream.size()) {
      ASSERT_LE(pos + 6, d.stream.size());
      ASSERT_EQ(d.stream[pos], kMagic) << "at " << pos;
      const int w = d.stream[pos + 1];
      ASSERT_LT(w, kWritersPerPort);
      const std::vector<uint8_t>& want = d.records[static_cast<size_t>(w)][next[static_cast<size_t>(w)]++];
      ASSERT_LE(pos + want.size(), d.stream.size());
      ASSERT_TRUE(std::equal(want.begin(), want.end(), d.stream.begin() + static_cast<long>(pos)))
          << "record of writer " << w << " at " << pos;
      pos += want.size();
    }
    for (int w = 0; w < kWritersPerPort; ++w) {
      EXPECT_EQ(next[static_cast<size_t>(w)], d.records[static_cast<size_t>(w)].size());
    }
    EXPECT_EQ(stats(d.to, false).u4DiscardCnt, 0u);
    EXPECT_EQ(stats(d.from, true).u4DiscardCnt, 0u);
    EXPECT_EQ(stats(d.from, true).u4TotalRWCnt, d.total);
    EXPECT_EQ(stats(d.to, false).u4TotalRWCnt, d.total);
  }
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Styles, StressTest, ::testing::ValuesIn(kIrqStyles), StyleName());

}  // namespace
}  // namespace drvuart::test
