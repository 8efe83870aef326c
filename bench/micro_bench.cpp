// Micro figures on one board whose uart1 and uart2 are made inert (interrupts
// off, wires frozen, each transmitter full), so that no context but the
// benchmark touches their rings: the kick then finds the hardware full and
// sends nothing, and no character arrives.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <sstream>

#include "bench_board.h"
#include "micro.h"
#include "os/os_layer.h"
#include "ring_access.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"
#include "x_hal_io.h"
#include "x_os.h"

namespace drvuart::bench {
namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint8_t kPort = 1;

struct Buffers {
  std::array<uint8_t, kBlock> src{};
  std::array<uint8_t, kBlock> dst{};
  std::vector<uint8_t> middle = std::vector<uint8_t>(SW_FIFO_SIZE);
  Buffers() {
    const std::vector<uint8_t> p = pattern(kBlock, 7);
    std::copy(p.begin(), p.end(), src.begin());
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Positions of a ring set inside a critical section, as the debug view asks.
void ring_positions(uint8_t port, bool tx, uint32_t rp, uint32_t wp) {
  const CRIT_STATE_T s = x_crit_start();
  SWFIFO_T* r = UART_DbgRing(port, tx ? TRUE : FALSE);
  r->u4Rp = rp & (SW_FIFO_SIZE - 1);
  r->u4Wp = wp & (SW_FIFO_SIZE - 1);
  x_crit_end(s);
}

SWFIFO_T& ring_of(uint8_t port, bool tx) { return *UART_DbgRing(port, tx ? TRUE : FALSE); }

// The reference: 1 KiB copied into a 64 KiB buffer at a moving position and
// out again, as a ring does in the best case.
void BM_TwoMemcpy(benchmark::State& state) {
  Buffers& b = buffers();
  uint32_t at = 0;
  for (auto _ : state) {
    std::memcpy(b.middle.data() + at, b.src.data(), kBlock);
    benchmark::ClobberMemory();
    std::memcpy(b.dst.data(), b.middle.data() + at, kBlock);
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
    at = (at + kBlock) & (SW_FIFO_SIZE - 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_SpscQueue(benchmark::State& state) {
  Buffers& b = buffers();
  static boost::lockfree::spsc_queue<uint8_t, boost::lockfree::capacity<SW_FIFO_SIZE>> q;
  for (auto _ : state) {
    if (q.push(b.src.data(), kBlock) != kBlock || q.pop(b.dst.data(), kBlock) != kBlock) {
      state.SkipWithError("spsc_queue moved less than 1 KiB");
      break;
    }
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// _WriteSwFifo queueing 1 KiB into the transmit ring (the bytes are then
// dropped by moving the read position, which costs no copy).
void BM_RingQueueTx(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, true, 0, 0);
  SWFIFO_T& r = ring_of(kPort, true);
  for (auto _ : state) {
    if (ring::write_tx(kPort, b.src.data(), kBlock) != kBlock) {
      state.SkipWithError("transmit ring took less than 1 KiB");
      break;
    }
    benchmark::ClobberMemory();
    r.u4Rp = r.u4Wp;
  }
  ring_positions(kPort, true, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// _ReadSwFifo taking 1 KiB out of the receive ring (made to hold 1 KiB by
// moving the write position).
void BM_RingReadRx(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, false, 0, 0);
  SWFIFO_T& r = ring_of(kPort, false);
  for (auto _ : state) {
    r.u4Wp = (r.u4Rp + kBlock) & (SW_FIFO_SIZE - 1);
    benchmark::ClobberMemory();
    if (ring::read_rx(kPort, b.dst.data(), kBlock) != kBlock) {
      state.SkipWithError("receive ring gave less than 1 KiB");
      break;
    }
    benchmark::DoNotOptimize(b.dst.data());
  }
  ring_positions(kPort, false, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// The receive path's ring work for 1 KiB: the handler's store of each byte,
// then one _ReadSwFifo of the lot.
void BM_RingRxStoreAndRead(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, false, 0, 0);
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBlock; ++i) {
      (void)ring::store_rx(kPort, b.src[i]);
    }
    if (ring::read_rx(kPort, b.dst.data(), kBlock) != kBlock) {
      state.SkipWithError("receive ring gave less than 1 KiB");
      break;
    }
    benchmark::DoNotOptimize(b.dst.data());
    benchmark::ClobberMemory();
  }
  ring_positions(kPort, false, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// UART_Write of 1 KiB, non-blocking, into the inert port's transmit ring.
void BM_ApiWrite(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, true, 0, 0);
  for (auto _ : state) {
    if (UART_Write(kPort, b.src.data(), kBlock, FALSE) != kBlock) {
      state.SkipWithError("UART_Write queued less than 1 KiB");
      break;
    }
    const SWFIFO_T& r = ring_of(kPort, true);
    ring_positions(kPort, true, r.u4Wp, r.u4Wp);
  }
  ring_positions(kPort, true, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// UART_Read of 1 KiB, non-blocking, out of the inert port's receive ring.
void BM_ApiRead(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, false, 0, 0);
  for (auto _ : state) {
    const SWFIFO_T& r = ring_of(kPort, false);
    ring_positions(kPort, false, r.u4Rp, r.u4Rp + kBlock);
    if (UART_Read(kPort, b.dst.data(), kBlock, FALSE) != kBlock) {
      state.SkipWithError("UART_Read gave less than 1 KiB");
      break;
    }
    benchmark::DoNotOptimize(b.dst.data());
  }
  ring_positions(kPort, false, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

// 1 KiB in through UART_Write and 1 KiB out through UART_Read: the API's
// counterpart of the two memcpy.
void BM_ApiWriteThenRead(benchmark::State& state) {
  Buffers& b = buffers();
  ring_positions(kPort, true, 0, 0);
  ring_positions(kPort, false, 0, 0);
  for (auto _ : state) {
    if (UART_Write(kPort, b.src.data(), kBlock, FALSE) != kBlock) {
      state.SkipWithError("UART_Write queued less than 1 KiB");
      break;
    }
    const SWFIFO_T& t = ring_of(kPort, true);
    ring_positions(kPort, true, t.u4Wp, t.u4Wp);
    const SWFIFO_T& r = ring_of(kPort, false);
    ring_positions(kPort, false, r.u4Rp, r.u4Rp + kBlock);
    if (UART_Read(kPort, b.dst.data(), kBlock, FALSE) != kBlock) {
      state.SkipWithError("UART_Read gave less than 1 KiB");
      break;
    }
    benchmark::DoNotOptimize(b.dst.data());
  }
  ring_positions(kPort, true, 0, 0);
  ring_positions(kPort, false, 0, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

struct Measured {
  const char* id;     // Google Benchmark name
  const char* label;  // what the figure line says
  void (*fn)(benchmark::State&);
};

constexpr Measured kReferences[] = {
    {"ref/two_memcpy_1KiB", "two memcpy of 1 KiB", BM_TwoMemcpy},
    {"ref/spsc_queue_1KiB", "spsc_queue push+pop 1 KiB", BM_SpscQueue},
};

constexpr Measured kMeasured[] = {
    {"ring/queue_tx_1KiB", "ring: _WriteSwFifo 1 KiB", BM_RingQueueTx},
    {"ring/read_rx_1KiB", "ring: _ReadSwFifo 1 KiB", BM_RingReadRx},
    {"ring/store_rx_bytes_then_read_1KiB", "ring: 1024 handler stores + _ReadSwFifo", BM_RingRxStoreAndRead},
    {"api/write_1KiB", "API: UART_Write 1 KiB (non-blocking)", BM_ApiWrite},
    {"api/read_1KiB", "API: UART_Read 1 KiB (non-blocking)", BM_ApiRead},
    {"api/write_then_read_1KiB", "API: UART_Write + UART_Read 1 KiB", BM_ApiWriteThenRead},
};

// Keeps every repetition's time per iteration and Google Benchmark's JSON.
class CapturingReporter : public benchmark::JSONReporter {
 public:
  std::map<std::string, std::vector<double>> seconds;  // per benchmark, per repetition
  std::string errors;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) {
        continue;
      }
      if (run.error_occurred) {
        errors += run.benchmark_name() + ": " + run.error_message + "; ";
        continue;
      }
      if (run.iterations > 0) {
        seconds[run.run_name.function_name].push_back(run.real_accumulated_time /
                                                      static_cast<double>(run.iterations));
      }
    }
    JSONReporter::ReportRuns(runs);
  }
};

}  // namespace

MicroResult run_micro(int repetitions, double min_time_s, const std::string& filter) {
  MicroResult out;
  BenchBoard bb({.clock = sim::ClockMode::Instant});
  if (!bb.started()) {
    out.error = "UART_Init failed";
    return out;
  }
  // Inert uart1 and uart2: no interrupt, no character moves, and a full
  // transmitter, so that the kick of a write sends nothing.
  for (uint8_t port = 1; port <= 2; ++port) {
    IO_WRITE32(UART_PORT_BASE(port), UART_INT_EN, 0);
  }
  if (!bb.board().os().wait_irq_idle(std::chrono::seconds(10))) {
    out.error = "interrupts did not settle";
    return out;
  }
  bb.board().freeze_wires(true);
  for (uint8_t port = 1; port <= 2; ++port) {
    for (unsigned i = 0; i <= UART_TX_FIFO_DEPTH; ++i) {
      IO_WRITE8(UART_PORT_BASE(port), UART_DATA, 0xEE);
    }
    if (((IO_READ32(UART_PORT_BASE(port), UART_FIFO_CNT) & UART_FIFO_TX_FREE_MASK) >> UART_FIFO_TX_FREE_SHIFT) != 0) {
      out.error = "could not fill the transmitter of uart" + std::to_string(port);
      return out;
    }
  }

  static bool initialised = false;
  if (!initialised) {
    // Google Benchmark keeps argv[0] for its report: static storage.
    static char name[] = "drvuart_bench";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    benchmark::Initialize(&argc, argv);
    initialised = true;
  }
  for (const Measured& m : kReferences) {
    benchmark::RegisterBenchmark(m.id, m.fn)->Repetitions(repetitions)->MinTime(min_time_s);
  }
  for (const Measured& m : kMeasured) {
    benchmark::RegisterBenchmark(m.id, m.fn)->Repetitions(repetitions)->MinTime(min_time_s);
  }
  std::ostringstream json;
  std::ostringstream err;
  CapturingReporter reporter;
  reporter.SetOutputStream(&json);
  reporter.SetErrorStream(&err);
  // The references always run: every figure is a ratio to them.
  benchmark::RunSpecifiedBenchmarks(&reporter, filter.empty() ? std::string(".*") : "^ref/|" + filter);
  benchmark::ClearRegisteredBenchmarks();
  out.gbench_json = json.str();
  out.error = reporter.errors + err.str();

  // Each repetition of a benchmark is paired with the same repetition of the
  // reference, so that a slow phase of the host weighs on both.
  for (const Measured& ref : kReferences) {
    const auto rit = reporter.seconds.find(ref.id);
    for (const Measured& m : kMeasured) {
      Figure f;
      f.name = std::string(m.label) + " / " + ref.label;
      f.goal = Goal::Reported;
      const auto mit = reporter.seconds.find(m.id);
      if (mit == reporter.seconds.end() || rit == reporter.seconds.end()) {
        if (filter.empty()) {
          f.not_measured = "benchmark did not run";
          out.figures.push_back(f);
        }
        continue;
      }
      const size_t n = std::min(mit->second.size(), rit->second.size());
      for (size_t i = 0; i < n; ++i) {
        if (rit->second[i] > 0) {
          f.samples.push_back(mit->second[i] / rit->second[i]);
        }
      }
      if (f.samples.empty()) {
        f.not_measured = "no usable repetition";
      }
      out.figures.push_back(f);
    }
  }
  return out;
}

}  // namespace drvuart::bench
