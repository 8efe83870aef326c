#include "bench_board.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>

#include "os/os_layer.h"
#include "serial_block.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"

namespace drvuart::bench {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<uint8_t>(gen());
  }
  return v;
}

// ---- board -----------------------------------------------------------------

BenchBoard::BenchBoard(sim::BoardConfig config) : board_(std::make_unique<sim::Board>(config)) {
  started_ = UART_Init() == 1;
  // The rings are the module's and outlive a board: leave nothing of an
  // earlier run in them.
  for (const UINT8 port : {UINT8{1}, UINT8{2}}) {
    UART_PurgeRxClean(port);
    UART_PurgeTxClean(port);
  }
}

BenchBoard::~BenchBoard() {
  if (UART_DbgInitialed()) {
    board_->freeze_wires(false);
    (void)UART_Uninit(0);
  }
  board_.reset();
}

// ---- busy host -------------------------------------------------------------

Spinners::Spinners(unsigned count, std::vector<int> cores) {
  const pid_t parent = getpid();
  for (unsigned i = 0; i < count; ++i) {
    cpu_set_t pin;
    CPU_ZERO(&pin);
    if (!cores.empty()) CPU_SET(cores[i % cores.size()], &pin);
    const pid_t pid = fork();
    if (pid < 0) {
      break;  // fewer spinners; running() tells
    }
    if (pid == 0) {
      // Only async-signal-safe calls here: the parent has threads.
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(0);
      }
      if (!cores.empty()) (void)sched_setaffinity(0, sizeof pin, &pin);
      volatile uint64_t n = 0;
      for (;;) {
        n = n + 1;
      }
    }
    pids_.push_back(pid);
  }
}

Spinners::~Spinners() {
  for (const pid_t pid : pids_) {
    (void)kill(pid, SIGKILL);
  }
  for (const pid_t pid : pids_) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// ---- full duplex -----------------------------------------------------------

namespace {

struct Usage {
  double cpu_s = 0;
  uint64_t switches = 0;
};

Usage usage() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {sec(ru.ru_utime) + sec(ru.ru_stime), static_cast<uint64_t>(ru.ru_nvcsw) + static_cast<uint64_t>(ru.ru_nivcsw)};
}

constexpr uint32_t kPart = 4096;
constexpr uint32_t kRingCapacity = SW_FIFO_SIZE - 1;  // what a ring holds at most

struct Direction {
  uint8_t from = 0, to = 0;
  std::vector<uint8_t> data;
  std::vector<uint8_t> got;
  std::atomic<uint64_t> queued{0};   // bytes handed to UART_Write (or being handed)
  std::atomic<bool> writer_done{false};
  std::atomic<uint64_t> have{0};     // bytes the reader holds
  std::atomic<bool> reader_done{false};
  std::atomic<int64_t> last_read_ns{0};  // since the run's start
  std::atomic<uint64_t> short_writes{0};
};

}  // namespace

DuplexResult run_duplex(const DuplexSpec& spec) {
  DuplexResult r;
  std::unique_ptr<Spinners> busy;
  if (spec.spinners != 0) {
    busy = std::make_unique<Spinners>(spec.spinners);
    if (busy->running() != spec.spinners) {
      r.error = "could start only " + std::to_string(busy->running()) + " of " + std::to_string(spec.spinners) +
                " spinning processes";
      return r;
    }
  }
  BenchBoard bb({.clock = spec.clock});
  if (!bb.started()) {
    r.error = "UART_Init failed";
    return r;
  }
  sim::Board& board = bb.board();
  r.realtime = board.os().realtime_active();
  UART_HwSetBaudRate(1, spec.speed_code);
  UART_HwSetBaudRate(2, spec.speed_code);
  r.baud = board.serial().baud(1);
  if (board.serial().baud(2) != r.baud) {
    r.error = "uart1 and uart2 run at different rates";
    return r;
  }
  board.connect_cross();
  // Ring counters are the module's and count on from earlier runs.
  UART_DBG_RING_STATS_T rx_ring0[3]{}, tx_ring0[3]{};
  for (const UINT8 port : {UINT8{1}, UINT8{2}}) {
    (void)UART_DbgRingStats(port, FALSE, &rx_ring0[port]);
    (void)UART_DbgRingStats(port, TRUE, &tx_ring0[port]);
  }
  if (spec.on_board) {
    spec.on_board(board);
  }

  Direction dirs[2];
  dirs[0].from = 1;
  dirs[0].to = 2;
  dirs[1].from = 2;
  dirs[1].to = 1;
  for (int i = 0; i < 2; ++i) {
    dirs[i].data = pattern(spec.bytes, 12 + 9 * static_cast<uint32_t>(i));
    dirs[i].got.assign(spec.bytes, 0);
  }
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  const Usage use0 = usage();

  std::vector<std::thread> threads;
  for (Direction& d : dirs) {
    threads.emplace_back([&d, &stop, &spec] {
      for (uint64_t done = 0; done < spec.bytes && !stop.load();) {
        const auto part = static_cast<uint32_t>(std::min<uint64_t>(kPart, spec.bytes - done));
        d.queued.store(done + part);
        if (UART_Write(d.from, d.data.data() + done, part, TRUE) != part) {
          d.short_writes.fetch_add(1);
        }
        done += part;
      }
      d.writer_done.store(true);
    });
    threads.emplace_back([&d, t0] {
      for (;;) {
        const uint64_t have = d.have.load();
        const uint64_t queued = d.queued.load();
        if (have == queued) {
          if (d.writer_done.load() && d.queued.load() == have) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        // Only what has been queued: a read for more could wait for ever.
        const auto want = static_cast<uint32_t>(std::min<uint64_t>(kPart, queued - have));
        const UINT32 n = UART_Read(d.to, d.got.data() + have, want, TRUE);
        d.have.store(have + n);
        d.last_read_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      }
      d.reader_done.store(true);
    });
  }

  auto all_read = [&] { return dirs[0].reader_done.load() && dirs[1].reader_done.load(); };

  // A reader left waiting for bytes that will never come: its writer is
  // through, nothing is queued for its line any more, the wires are idle and
  // nothing has changed for a while. Bytes that have not arrived by then were
  // lost; padding the line then lets the reader's last reads return: a part
  // each time the line has gone idle again, since more may be missing than
  // one part holds (and the wire may drop some of the padding too).
  struct Watch {
    std::array<uint64_t, 3> last{};
    Clock::time_point still_since{};
    Clock::time_point read_at{};  // padded: when the reader last got bytes
    uint64_t read_have = 0;
    bool padded = false;
    uint64_t missing = 0;
  };
  auto snapshot = [&](const Direction& d) {
    return std::array<uint64_t, 3>{d.have.load(), UART_GetRcvDataLen(d.to), UART_GetTxFreeLen(d.from)};
  };
  auto stuck = [&](const Direction& d) {
    return !d.reader_done.load() && d.writer_done.load() && UART_GetTxFreeLen(d.from) == kRingCapacity &&
           board.wait_wires_idle(std::chrono::milliseconds(0));
  };
  constexpr auto kStill = std::chrono::seconds(2);
  constexpr auto kPadDeadline = std::chrono::seconds(10);
  Watch watch[2];
  for (int i = 0; i < 2; ++i) {
    watch[i].last = snapshot(dirs[i]);
    watch[i].still_since = Clock::now();
  }
  const std::vector<uint8_t> pad(kPart, 0x55);
  int64_t cap_ns = 0;
  uint64_t read_at_cap[2] = {0, 0};
  while (!all_read()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    if (!stop.load() && now - t0 >= spec.cap) {
      // The measurement ends here: what has been read by now, in this time.
      // The host is then quiet again so that the rest drains quickly.
      stop.store(true);
      r.capped = dirs[0].queued.load() < spec.bytes || dirs[1].queued.load() < spec.bytes;
      if (r.capped) {
        cap_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count();
        for (int i = 0; i < 2; ++i) {
          read_at_cap[i] = dirs[i].have.load();
        }
        busy.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      Direction& d = dirs[i];
      Watch& w = watch[i];
      if (w.padded) {
        if (d.reader_done.load()) {
          continue;
        }
        if (d.have.load() != w.read_have) {
          w.read_have = d.have.load();
          w.read_at = now;
        }
        const uint64_t want = std::min<uint64_t>(kPart, d.queued.load() - std::min(d.queued.load(), w.read_have));
        if (stuck(d) && UART_GetRcvDataLen(d.to) < want) {
          (void)UART_Write(d.from, pad.data(), kPart, FALSE);
        }
        if (now - w.read_at > kPadDeadline) {
          // Threads stuck in the driver cannot be joined; the run is broken.
          r.error = "a reader is still waiting after its line was padded: transfer stuck";
          std::fprintf(stderr, "drvuart_bench: %s\n", r.error.c_str());
          std::fflush(nullptr);
          _exit(2);
        }
        continue;
      }
      const std::array<uint64_t, 3> snap = snapshot(d);
      if (snap != w.last || !stuck(d)) {
        w.last = snap;
        w.still_since = now;
        continue;
      }
      if (now - w.still_since >= kStill) {
        const uint64_t arrived = d.have.load() + UART_GetRcvDataLen(d.to);
        w.missing = d.queued.load() - std::min<uint64_t>(d.queued.load(), arrived);
        w.padded = true;
        w.read_have = d.have.load();
        w.read_at = now;
        (void)UART_Write(d.from, pad.data(), kPart, FALSE);
      }
    }
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // A padded direction ended when it stalled, not when the pad arrived.
  int64_t end_ns = 0;
  for (int i = 0; i < 2; ++i) {
    const int64_t e = watch[i].padded
                          ? std::chrono::duration_cast<std::chrono::nanoseconds>(watch[i].still_since - t0).count()
                          : dirs[i].last_read_ns.load();
    end_ns = std::max(end_ns, e);
  }
  r.wall_s = static_cast<double>(r.capped ? cap_ns : end_ns) / 1e9;
  const Usage use1 = usage();
  r.cpu_s = use1.cpu_s - use0.cpu_s;
  r.switches = use1.switches - use0.switches;

  for (int port = 1; port <= 2; ++port) {
    for (const bool towards_port : {false, true}) {
      const sim::WireFaultCounts f = board.fault_counts(port, towards_port);
      r.wire_faults += f.dropped + f.flipped;
    }
  }
  r.moved = spec.bytes;
  for (int i = 0; i < 2; ++i) {
    Direction& d = dirs[i];
    const uint64_t queued = d.queued.load();
    const sim::PortCounters rx = board.serial().counters(d.to);
    const sim::PortCounters tx = board.serial().counters(d.from);
    UART_DBG_RING_STATS_T rx_ring{}, tx_ring{};
    (void)UART_DbgRingStats(d.to, FALSE, &rx_ring);
    (void)UART_DbgRingStats(d.from, TRUE, &tx_ring);
    const uint32_t rx_discards = rx_ring.u4DiscardCnt - rx_ring0[d.to].u4DiscardCnt;
    const uint32_t tx_discards = tx_ring.u4DiscardCnt - tx_ring0[d.from].u4DiscardCnt;
    uint64_t wrong = 0;
    for (uint64_t k = 0; k < queued; ++k) {
      wrong += d.got[k] != d.data[k];
    }
    // Missing bytes shift everything after them, so differing bytes count
    // as lost only when none went missing (delivered, but wrong).
    const uint64_t missing = watch[i].missing;
    const uint64_t lost = missing != 0 ? missing : wrong;
    r.lost += lost;
    const uint64_t delivered = r.capped ? read_at_cap[i] : queued;
    r.moved = std::min<uint64_t>(r.moved, delivered - std::min(delivered, lost));
    if (lost != 0) {
      // After a missing byte everything is shifted: "differing" says nothing then.
      char buf[320];
      std::snprintf(buf, sizeof buf,
                    "uart%d->uart%d: %llu %s; rx overruns %llu, rx ring discards %u, tx ring discards %u, "
                    "tx overruns %llu%s; ",
                    d.from, d.to, static_cast<unsigned long long>(lost), missing != 0 ? "missing" : "delivered wrong",
                    static_cast<unsigned long long>(rx.rx_overruns), rx_discards, tx_discards,
                    static_cast<unsigned long long>(tx.tx_overruns), watch[i].padded ? ", line padded" : "");
      r.detail += buf;
    }
  }
  if (r.detail.size() >= 2) {
    r.detail.resize(r.detail.size() - 2);  // the last "; "
  }
  r.ok = true;
  return r;
}

// ---- host wake-up cost ------------------------------------------------------

WakeCost measure_wakes(std::chrono::nanoseconds period, uint64_t count) {
  WakeCost w;
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  // Its own thread, so that the real-time policy stays with it.
  std::thread sleeper([&] {
    (void)os::make_current_thread_realtime(os::kDispatcherRtPriority);
    const double cpu0 = thread_cpu();
    const auto t0 = Clock::now();
    auto next = t0;
    for (uint64_t i = 0; i < count; ++i) {
      next += period;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
      const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
    }
    w.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    w.cpu_s = thread_cpu() - cpu0;
    w.wakes = count;
  });
  sleeper.join();
  return w;
}

}  // namespace drvuart::bench
