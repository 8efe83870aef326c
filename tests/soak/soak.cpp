// Soak: a long stream through both ports (uart1 and uart2 crossed, both
// directions at once) in random chunk sizes, with random reader and writer
// pauses, on the instant and on the paced clock.
//
//   drvuart-soak [--bytes N] [--clock instant|paced] [--seed S]
//
// Two phases per run. Below capacity the readers' pauses are short enough
// for the receive rings: every byte must arrive, in order (what arrives is
// checked against the stream; a byte the hardware dropped on a late
// interrupt is reported with it and fails the phase). Above capacity
// the readers stop for a while so the rings overflow: every byte sent must
// then be received or counted in exactly one drop counter (the hardware's
// overruns or the receive ring's discards). Prints the figures; exit status
// 1 when a check failed.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "drv_uart.h"
#include "kernel.h"
#include "serial_block.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest run of dropped bytes the order check looks past (below
// capacity a drop is a FIFO overrun: a few bytes).
constexpr uint64_t kSkipWindow = 4096;

uint8_t stream_byte(uint64_t i, uint32_t salt) {
  uint64_t x = (i + salt) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x ^ (x >> 17));
}

struct Direction {
  int from = 1, to = 2;
  uint64_t total = 0;
  uint32_t salt = 0;
  std::atomic<uint64_t> sent{0}, received{0}, mismatches{0};
  // The reader's place in the sent stream: a byte the line dropped is left
  // out of what arrives (a receiver drops the newest), so what arrives must
  // be the stream with exactly the dropped bytes skipped.
  uint64_t expect_at = 0, skipped = 0;
  std::atomic<bool> writer_done{false};
};

struct Pauses {
  int writer_max_us;
  int reader_max_us;
  int reader_stall_ms;  // one long stop of the reader (above capacity); 0: none
};

void writer(Direction& d, uint32_t seed, const Pauses& p) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> chunk;
  while (d.sent < d.total) {
    size_t n = std::uniform_int_distribution<size_t>(1, 4096)(rng);
    n = static_cast<size_t>(std::min<uint64_t>(n, d.total - d.sent));
    chunk.resize(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = stream_byte(d.sent + i, d.salt);
    size_t done = 0;
    while (done < n) {
      UINT32 took = UART_Write(static_cast<UINT8>(d.from), chunk.data() + done, static_cast<UINT32>(n - done), FALSE);
      done += took;
      d.sent += took;
      if (took == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (p.writer_max_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, p.writer_max_us)(rng)));
    }
  }
  d.writer_done = true;
}

// Reads until the writer is done and nothing more arrives for `quiet`.
void reader(Direction& d, uint32_t seed, const Pauses& p, bool check_order, std::chrono::milliseconds quiet) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> buf(8192);
  auto last = Clock::now();
  bool stalled = p.reader_stall_ms == 0;
  for (;;) {
    if (!stalled && d.sent > d.total / 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(p.reader_stall_ms));
      stalled = true;
    }
    size_t n = std::uniform_int_distribution<size_t>(1, buf.size())(rng);
    UINT32 got = UART_Read(static_cast<UINT8>(d.to), buf.data(), static_cast<UINT32>(n), FALSE);
    if (got > 0) {
      if (check_order) {
        for (UINT32 i = 0; i < got; ++i) {
          // Skip ahead over dropped bytes; a byte found nowhere near is
          // changed or out of order.
          // A place counts when the next bytes at hand match there too, so
          // a chance match of one byte does not pass for the resumption.
          auto fits = [&](uint64_t k) {
            for (UINT32 j = 0; j < 3 && i + j < got; ++j) {
              if (buf[i + j] != stream_byte(d.expect_at + k + j, d.salt)) return false;
            }
            return true;
          };
          uint64_t k = 0;
          while (k < kSkipWindow && !fits(k)) ++k;
          if (k == kSkipWindow) {
            ++d.mismatches;
            ++d.expect_at;
          } else {
            d.skipped += k;
            d.expect_at += k + 1;
          }
        }
      }
      d.received += got;
      last = Clock::now();
    } else {
      if (d.writer_done && Clock::now() - last > quiet) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (p.reader_max_us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, p.reader_max_us)(rng)));
    }
  }
}

struct Counted {
  uint64_t oe = 0, ring_drop = 0;
};
Counted drops(drvuart::sim::Board& board, int port) {
  Counted c;
  c.oe = board.serial().counters(port).rx_overruns;
  UART_DBG_RING_STATS_T rx{};
  if (UART_DbgRingStats(static_cast<UINT8>(port), FALSE, &rx)) c.ring_drop = rx.u4DiscardCnt;
  return c;
}

bool run_phase(const char* clock_name, drvuart::sim::ClockMode clock, uint64_t bytes, uint32_t seed, bool above) {
  drvuart::sim::BoardConfig config;
  config.clock = clock;
  auto board = std::make_unique<drvuart::sim::Board>(config);
  std::string error;
  auto image = drvuart::kernel::ModuleImage::open(DRVUART_MODULE_PATH, &error);
  if (!image) {
    std::fprintf(stderr, "drvuart-soak: %s\n", error.c_str());
    return false;
  }
  board->connect_cross();
  UART_Init();
  for (int port : {1, 2}) UART_HwSetBaudRate(static_cast<UINT8>(port), RS_232_SPEED_921600);
  const Counted base1 = drops(*board, 1), base2 = drops(*board, 2);

  Direction d12, d21;
  d12.from = 1, d12.to = 2, d12.total = bytes / 2, d12.salt = seed;
  d21.from = 2, d21.to = 1, d21.total = bytes - bytes / 2, d21.salt = seed ^ 0x5555;
  // Below capacity: pauses far below what a 64 KiB ring holds at line rate.
  // Above: one stop of each reader long enough to overflow its ring.
  const bool paced = clock == drvuart::sim::ClockMode::Paced;
  Pauses p{above ? 50 : 200, above ? 50 : 200, above ? (paced ? 2000 : 3000) : 0};
  const auto quiet = std::chrono::milliseconds(paced ? 500 : 200);
  const auto t0 = Clock::now();
  {
    std::thread w1(writer, std::ref(d12), seed + 1, std::cref(p));
    std::thread w2(writer, std::ref(d21), seed + 2, std::cref(p));
    std::thread r2(reader, std::ref(d12), seed + 3, std::cref(p), !above, quiet);
    std::thread r1(reader, std::ref(d21), seed + 4, std::cref(p), !above, quiet);
    w1.join();
    w2.join();
    r1.join();
    r2.join();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const Counted c2 = drops(*board, 2), c1 = drops(*board, 1);
  UART_Uninit(0);
  _SWFifoUninit();
  image.reset();
  board.reset();

  bool ok = true;
  for (auto [d, c, b] : {std::tuple{&d12, c2, base2}, std::tuple{&d21, c1, base1}}) {
    const uint64_t oe = c.oe - b.oe, ring = c.ring_drop - b.ring_drop;
    const uint64_t lost = d->sent - d->received;
    // Every byte that did not arrive is counted once, and what arrived is
    // the stream in order with just those left out (a coincidental match
    // while skipping can only make the skip count differ, never hide a loss).
    const bool accounted = lost == oe + ring && (above || (d->mismatches == 0 && d->skipped == lost));
    const bool good = above ? accounted : (accounted && lost == 0);
    ok = ok && good;
    std::printf("%-7s %-5s uart%d->uart%d: sent %" PRIu64 " received %" PRIu64 " lost %" PRIu64
                " (hardware overrun %" PRIu64 ", ring discard %" PRIu64 "; left out of the stream %" PRIu64 ")%s%s\n",
                clock_name, above ? "above" : "below", d->from, d->to, d->sent.load(), d->received.load(), lost, oe,
                ring, d->skipped, d->mismatches ? (" " + std::to_string(d->mismatches.load()) + " REORDERED/CHANGED").c_str() : "",
                good ? "" : "  FAILED");
  }
  std::printf("%-7s %-5s %.1f s, %.2f MB/s through both ports\n", clock_name, above ? "above" : "below", secs,
              static_cast<double>(d12.received + d21.received) / secs / 1e6);
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 100000000ull;
  std::string clock = "both";
  uint32_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc) {
      bytes = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--clock" && i + 1 < argc) {
      clock = argv[++i];
    } else if (a == "--seed" && i + 1 < argc) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else {
      std::fprintf(stderr,
                   "usage: drvuart-soak [--bytes N] [--clock instant|paced|both] [--seed S]\n"
                   "example: drvuart-soak --bytes 100000000 --clock instant\n");
      return 2;
    }
  }
  bool ok = true;
  for (auto [name, mode] : {std::pair{"instant", drvuart::sim::ClockMode::Instant},
                            std::pair{"paced", drvuart::sim::ClockMode::Paced}}) {
    if (clock != "both" && clock != name) continue;
    ok = run_phase(name, mode, bytes, seed, false) && ok;
    // The overflow phase needs no long stream to show its accounting.
    ok = run_phase(name, mode, std::min<uint64_t>(bytes, 8000000), seed + 7, true) && ok;
  }
  std::printf("%s\n", ok ? "soak: 0 bytes lost or reordered below capacity; every drop above it counted"
                         : "soak: FAILED");
  return ok ? 0 : 1;
}
