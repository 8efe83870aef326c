// drvuart_bench: the figures of `make bench`, measured on the virtual board
// in-process (no PTY, no board program). Every figure runs at least three
// times and is printed as min / median / max of a ratio, never as a bare
// time, with its target and MISS where it falls short; all results, Google
// Benchmark's report included, go into one JSON file. The exit status is 0
// also when figures miss their targets (the bench reports); it is non-zero
// only when a run itself fails.
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_board.h"
#include "board.h"
#include "bridge_client.h"
#include "ivshmem_server.h"
#include "drv_uart.h"
#include "micro.h"
#include "protocol_figures.h"
#include "report.h"

namespace drvuart::bench {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kKiB = 1024;

// Each suite gets the same Context by reference, one after another. Figures and errors pile up in
// the order the suites run, and write_json and the exit status are worked out from them at the
// end.
struct Context {
  int runs = 3;
  double scale = 1.0;
  std::vector<Figure> figures;
  std::vector<std::string> errors;
  std::string gbench_json;
  // Taken from the latest duplex run that succeeded in run_duplex_figures. While realtime_known is
  // false no such run has been made and the JSON says null instead of true or false; suite_instant
  // does not set either field.
  bool realtime = false;
  bool realtime_known = false;
  double elapsed_s = 0;

  // Rounds down to whole 4096-byte steps and never goes below one of them. At scale 0.1, 256 KiB
  // gives 26214 and then 24576 bytes; at 0.01, 64 KiB gives 655, which would round to 0 and so
  // becomes 4096.
  size_t scaled(size_t bytes) const {
    const auto v = static_cast<size_t>(static_cast<double>(bytes) * scale);
    return std::max<size_t>(4096, v - v % 4096);
  }
  // Progress goes to stderr and only when that is a terminal, so redirected output holds just
  // figures and errors.
  void progress(const std::string& what) const {
    if (isatty(STDERR_FILENO)) {
      std::fprintf(stderr, "  ... %s\n", what.c_str());
    }
  }
  // The figure must be complete, notes and not_measured included, before it is passed in: the line
  // is printed at once and this stored copy is what the JSON and the count of misses use later.
  // The flush makes each result visible while long suites still run.
  void add(Figure f) {
    std::printf("%s\n", figure_line(f).c_str());
    std::fflush(stdout);
    figures.push_back(std::move(f));
  }
};

std::string size_text(size_t bytes) {
  char buf[32];
  // Volumes from scaled() are multiples of 4 KiB, so the KiB branch loses nothing for them: 4 MiB
  // at scale 0.1 is 417792 bytes and prints as 408 KiB.
  if (bytes % kMiB == 0) {
    std::snprintf(buf, sizeof buf, "%zu MiB", bytes / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%zu KiB", bytes / kKiB);
  }
  return buf;
}

// hardware_concurrency() may return 0 when the count is unknown; taking at least 1 keeps the busy
// suite from running without spinners.
unsigned host_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- full duplex on uart1 <-> uart2 ------------------------------------------

// Wake-ups that price one: a second's worth at the run's rate, within bounds
// that keep the price stable and the time short.
constexpr double kWakesMin = 200, kWakesMax = 8000, kWakePeriodMaxNs = 5e6;

struct DuplexFigures {
  // A bare pointer: the text must live until run_duplex_figures returns, because it is put into
  // the figure names there.
  const char* label;     // e.g. "921600 quiet"
  DuplexSpec spec;
  double rate_target;
  bool with_cpu;         // also the host CPU figure
};

// Makes ctx.runs transfers with the same spec and turns each result into one sample per figure.
// Loss is judged on the worst run, the other targets by their figures' own rule. The first failed
// run ends the series, and the figures are added all the same so that the output shows why they
// are absent.
void run_duplex_figures(Context& ctx, const DuplexFigures& def) {
  Figure rate, lost, cpu, wakes;
  const std::string head = "duplex " + std::string(def.label) + ", " + size_text(def.spec.bytes) + "/way: ";
  rate.name = head + "moved / line capacity";
  rate.goal = Goal::AtLeast;
  rate.target = def.rate_target;
  lost.name = head + "bytes lost";
  lost.unit = "bytes";
  lost.goal = Goal::AtMost;
  lost.target = 0;
  // A median would hide a single lossy run: losses of 0, 0 and 5 bytes have the median 0 but the
  // worst value 5, which misses the target of 0.
  lost.judge = JudgeOn::Worst;
  cpu.name = "host CPU of the " + std::string(def.label) + " runs, cores (user+sys / wall)";
  cpu.unit = "cores";
  cpu.goal = Goal::AtMost;
  cpu.target = 0.25;
  // How much of that CPU the host's scheduler takes: every context switch of
  // the run priced at what a bare wake-up costs this host. The rest is the
  // work of the model, the handlers and the rings.
  wakes.name = "... of which thread wake-ups, cores (switches x bare wake-up cost / wall)";
  wakes.unit = "cores";
  for (int i = 0; i < ctx.runs; ++i) {
    ctx.progress(head + "run " + std::to_string(i + 1) + "/" + std::to_string(ctx.runs));
    const DuplexResult r = run_duplex(def.spec);
    if (!r.ok) {
      ctx.errors.push_back(rate.name + ": " + r.error);
      // All four are marked here, whatever with_cpu says, since the choice of which to add is made
      // after the loop.
      rate.not_measured = lost.not_measured = cpu.not_measured = wakes.not_measured = "run failed: " + r.error;
      break;
    }
    ctx.realtime = r.realtime;
    ctx.realtime_known = true;
    // moved is the lower of the two directions, so the slower or lossier one sets the ratio. With
    // 4 MiB at 921600 a frame takes 10851 ns and the line needs 45.51 s; a run of 46 s scores
    // 0.989 and falls short of 0.99.
    rate.samples.push_back(static_cast<double>(r.moved) / (line_bytes_per_s(r.baud) * r.wall_s));
    lost.samples.push_back(static_cast<double>(r.lost));
    // CPU seconds per second of wall time, so 0.25 means a quarter of one core kept busy for the
    // whole run.
    cpu.samples.push_back(r.cpu_s / r.wall_s);
    // The pricing happens after run_duplex has returned: its board, threads and spinners are gone
    // by then and do not disturb the bare thread.
    if (def.with_cpu) {
      // A bare thread waking as often as the run's threads did.
      const double per_s = static_cast<double>(r.switches) / r.wall_s;
      // The count limits how long the pricing takes: 20000 switches a second are priced with 8000
      // wake-ups, 50 a second with 200.
      const double count = std::clamp(per_s, kWakesMin, kWakesMax);
      // The period follows the real rate, not the clamped count. At 20000 a second it is 50 us, so
      // 8000 wake-ups take 0.4 s; at 50 a second it would be 20 ms but is held to 5 ms, so 200
      // take 1 s. The inner max keeps a run without switches from dividing by zero.
      const double period_ns = std::min(1e9 / std::max(per_s, 1.0), kWakePeriodMaxNs);
      const WakeCost w = measure_wakes(std::chrono::nanoseconds(static_cast<int64_t>(period_ns)),
                                       static_cast<uint64_t>(count));
      // The unclamped rate is used here, because the bounds are for the pricing only. With 20000
      // switches a second at 5 us each the sample is 0.1 cores.
      wakes.samples.push_back(per_s * w.per_wake_s());
      char note[160];
      std::snprintf(note, sizeof note, "run %d: %.0f wake-ups/s, a bare one costs this host %.1f us of CPU", i + 1,
                    per_s, w.per_wake_s() * 1e6);
      wakes.notes.push_back(note);
    }
    // A capped run is still a valid sample: moved and wall_s both stop at the cap, so their ratio
    // stays a rate. The note tells the reader that less than the named volume was behind it.
    if (r.capped) {
      rate.notes.push_back("run " + std::to_string(i + 1) + " capped at " +
                           std::to_string(def.spec.cap.count() / 1000) + " s: judged on " +
                           std::to_string(r.moved / kKiB) + " KiB moved");
    }
    if (!r.detail.empty()) {
      lost.notes.push_back("run " + std::to_string(i + 1) + ": " + r.detail);
    }
    if (!r.realtime) {
      rate.notes.push_back("run " + std::to_string(i + 1) + ": real-time priority not granted by the host");
    }
  }
  ctx.add(rate);
  ctx.add(lost);
  if (def.with_cpu) {
    ctx.add(cpu);
    ctx.add(wakes);
  }
}

// The cap is 80 s at full scale against 45.5 s of line time, so it ends only a run far below the
// target. Its fixed 5 s do not shrink with the scale, which leaves short runs room for start-up
// and the final drain.
void suite_duplex_921600(Context& ctx) {
  run_duplex_figures(ctx, {"921600 quiet",
                           {.clock = sim::ClockMode::Paced,
                            .speed_code = RS_232_SPEED_921600,
                            .bytes = ctx.scaled(4 * kMiB),
                            .cap = std::chrono::milliseconds(static_cast<int64_t>(75000 * ctx.scale) + 5000)},
                           0.99,
                           true});
}

// At full scale the cap of 32 s is shorter than the 45.5 s that 4 MiB need on the line, so the
// rate is judged on what was read by then. At scale 0.1 the volume needs 4.5 s and the cap is 5 s,
// so a run near line rate can finish.
void suite_duplex_busy(Context& ctx) {
  const unsigned n = 4 * host_cores();
  // Held in a local because the figures' definition keeps only a pointer to the characters.
  const std::string label = "921600 busy (" + std::to_string(n) + " spinners)";
  run_duplex_figures(ctx, {label.c_str(),
                           {.clock = sim::ClockMode::Paced,
                            .speed_code = RS_232_SPEED_921600,
                            .bytes = ctx.scaled(4 * kMiB),
                            .cap = std::chrono::milliseconds(static_cast<int64_t>(30000 * ctx.scale) + 2000),
                            .spinners = n},
                           0.99,
                           false});
}

// The target is tighter than at 921600: 256 KiB take 22.755 s on the line, and 0.999 leaves about
// 23 ms for everything else, start and end of the transfer included.
void suite_duplex_115200(Context& ctx) {
  // 4 MiB would take six minutes a run at this rate: a quarter MiB keeps
  // the bench within its time and is still 23 s of line time per run.
  run_duplex_figures(ctx, {"115200 quiet",
                           {.clock = sim::ClockMode::Paced,
                            .speed_code = RS_232_SPEED_115200,
                            .bytes = ctx.scaled(256 * kKiB),
                            .cap = std::chrono::milliseconds(static_cast<int64_t>(60000 * ctx.scale) + 5000)},
                           0.999,
                           false});
}

// No CPU figures and no real-time note here; what counts is how far the instant clock outruns a
// real line. 16 MiB are 182 s of line time, so the target of 20 asks for about 9.1 s of wall time.
// The cap of 16 s lies beyond that: a full-scale run that reaches it scores under 12 and is below
// the target.
void suite_instant(Context& ctx) {
  const DuplexSpec spec{.clock = sim::ClockMode::Instant,
                        .speed_code = RS_232_SPEED_921600,
                        .bytes = ctx.scaled(16 * kMiB),
                        .cap = std::chrono::milliseconds(static_cast<int64_t>(15000 * ctx.scale) + 1000)};
  Figure f;
  f.name = "instant clock 921600, " + size_text(spec.bytes) + "/way, cross: line time / wall time";
  f.goal = Goal::AtLeast;
  f.target = 20;
  Figure lost;
  lost.name = "instant clock run: bytes lost";
  lost.unit = "bytes";
  lost.goal = Goal::AtMost;
  lost.target = 0;
  lost.judge = JudgeOn::Worst;
  for (int i = 0; i < ctx.runs; ++i) {
    ctx.progress(f.name + " run " + std::to_string(i + 1) + "/" + std::to_string(ctx.runs));
    const DuplexResult r = run_duplex(spec);
    if (!r.ok) {
      ctx.errors.push_back(f.name + ": " + r.error);
      f.not_measured = lost.not_measured = "run failed: " + r.error;
      break;
    }
    // Line time: what the moved bytes take on a line of this rate.
    const double line_s = static_cast<double>(r.moved) / line_bytes_per_s(r.baud);
    // Both times cover the same bytes, also in a capped run, so the ratio needs no correction for
    // the part that was not sent.
    f.samples.push_back(line_s / r.wall_s);
    lost.samples.push_back(static_cast<double>(r.lost));
    if (r.capped) {
      f.notes.push_back("run " + std::to_string(i + 1) + " capped at " + std::to_string(spec.cap.count() / 1000) +
                        " s: judged on " + std::to_string(r.moved / kKiB) + " KiB moved");
    }
    if (!r.detail.empty()) {
      lost.notes.push_back("run " + std::to_string(i + 1) + ": " + r.detail);
    }
  }
  ctx.add(f);
  ctx.add(lost);
}

Figure protocol_figure(const std::string& name, double target) {
  Figure f;
  f.name = name;
  f.goal = Goal::AtLeast;
  f.target = target;
  return f;
}

// The share of the protocol's bound: the line time of the bytes the protocol
// needs for the transfer over the time it took. A transfer that was made but
// failed (an error code, wrong data) moved nothing usable: it counts 0. Only a
// set-up that failed is a failed run.
void add_protocol_sample(Context& ctx, Figure& f, const ProtocolResult& r, int run) {
  // No sample is stored, so a broken set-up does not pull the median down; it goes to ctx.errors
  // instead and makes the exit status 1.
  if (!r.ran) {
    ctx.errors.push_back(f.name + ": run " + std::to_string(run) + ": " + r.error);
    f.notes.push_back("run " + std::to_string(run) + " could not be made: " + r.error);
    return;
  }
  // The zero is a real sample and lowers the figure, but nothing is added to ctx.errors, so the
  // exit status does not change.
  if (!r.ok) {
    f.samples.push_back(0);
    f.notes.push_back("run " + std::to_string(run) + " counts 0: " + r.error);
    return;
  }
  // Best possible time over measured time: a transfer bounded at 9.5 s that takes 10 s scores
  // 0.95.
  f.samples.push_back(r.bound_s / r.wall_s);
}

// One call of run_hostfs gives both a read and a write result, and each is judged separately: a
// failing write leaves the read's sample of the same run in place.
void suite_hostfs(Context& ctx) {
  const auto bytes = static_cast<uint32_t>(ctx.scaled(1 * kMiB));
  Figure read = protocol_figure("host files 921600: " + size_text(bytes) + " x_uart_fread / protocol bound", 0.95);
  Figure write =
      protocol_figure("host files 921600: " + size_text(bytes) + " x_uart_fwrite / protocol bound", 0.95);
  uint64_t read_bytes = 0, write_bytes = 0;
  for (int i = 0; i < ctx.runs; ++i) {
    ctx.progress("host files run " + std::to_string(i + 1) + "/" + std::to_string(ctx.runs));
    const HostFsResults r = run_hostfs(bytes);
    add_protocol_sample(ctx, read, r.read, i + 1);
    add_protocol_sample(ctx, write, r.write, i + 1);
    // Overwritten in each pass, so the notes below quote the last run's byte counts.
    read_bytes = r.read.line_bytes;
    write_bytes = r.write.line_bytes;
  }
  read.notes.push_back("bound: " + std::to_string(read_bytes) +
                       " line bytes (data, and per request of at most 65517 bytes its 27 + path bytes and the "
                       "response's 18)");
  write.notes.push_back("bound: " + std::to_string(write_bytes) +
                        " line bytes (data as hex, and per request of at most 32 KiB its 28 + path bytes and the "
                        "23-byte answer)");
  for (Figure* f : {&read, &write}) {
    // One usable run is enough for the figure to count as measured; the runs that could not be
    // made are then told by the notes.
    if (f->samples.empty()) {
      f->not_measured = "no run could be made (see notes in the JSON)";
    }
  }
  ctx.add(read);
  ctx.add(write);
}

// scaled() gives multiples of 4096 bytes, so a dump consists of whole blocks of 64 words. At full
// scale, by the formula in the note, 64 KiB are 16384 words in 256 blocks, and 65536 bytes of data
// plus 1024 of headers make 66560 line bytes.
void suite_regdump(Context& ctx) {
  const auto bytes = static_cast<uint32_t>(ctx.scaled(64 * kKiB));
  Figure f = protocol_figure("register dump 115200: " + size_text(bytes) + " over port 0 / protocol bound", 0.9);
  uint64_t line_bytes = 0;
  for (int i = 0; i < ctx.runs; ++i) {
    ctx.progress("register dump run " + std::to_string(i + 1) + "/" + std::to_string(ctx.runs));
    const ProtocolResult r = run_regdump(bytes);
    add_protocol_sample(ctx, f, r, i + 1);
    line_bytes = r.line_bytes;
  }
  f.notes.push_back("bound: " + std::to_string(line_bytes) +
                    " line bytes (4 per word and one header word per block of 64 words)");
  if (f.samples.empty()) {
    f.not_measured = "no run could be made (see notes in the JSON)";
  }
  ctx.add(f);
}

void suite_micro(Context& ctx) {
  ctx.progress("micro benchmarks (Google Benchmark)");
  // The first argument is at least 5 even with fewer runs asked for. The second stays at 0.1 down
  // to scale 0.25 and shrinks below that, to 0.04 at scale 0.1.
  MicroResult m = run_micro(std::max(ctx.runs, 5), 0.1 * std::min(1.0, ctx.scale * 4), "");
  if (!m.error.empty()) {
    ctx.errors.push_back("micro benchmarks: " + m.error);
  }
  // Kept as text and put into the JSON file unquoted, so it has to be one complete JSON value, or
  // empty for null. An error above does not stop the figures that did come back from being added.
  ctx.gbench_json = m.gbench_json;
  for (Figure& f : m.figures) {
    ctx.add(std::move(f));
  }
}

// ---- the VM's register bridge, host side -------------------------------------

// One register read through the bridge server as the guest makes it, from a
// client thread of this process (no QEMU, no guest): what the host adds to
// each register access of the module in the VM. Polled: the board spins
// between requests (a burst, as a handler's); doorbell: every request wakes
// the board (an access after a quiet spell).
double bridge_round_trip_ns(std::chrono::microseconds spin, uint32_t requests, std::string* error) {
  // Declared first so that it is destroyed last: the client goes before the server, and the server
  // before the board it was started on.
  sim::Board board;
  auto server = vm::IvshmemServer::start(board, error, spin);
  if (!server) return -1;
  vm::BridgeClient client(server->socket_path(), std::chrono::seconds(5));
  if (!client.handshake(error)) return -1;
  constexpr uint32_t kPlainWord = 0xfd000100u;
  // One request is outstanding at a time, since the next starts only after an answer or the 5 s
  // limit. The result is therefore a round trip, not a throughput.
  auto one = [&] { return client.request(DRVUART_BRIDGE_OP_READ32, kPlainWord, 0, std::chrono::seconds(5)).answered; };
  // These 1000 requests are not timed: they take the costs of the first accesses out of the mean.
  for (uint32_t i = 0; i < 1000; ++i) {
    if (!one()) {
      *error = "a request was not answered";
      return -1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < requests; ++i) {
    if (!one()) {
      *error = "a request was not answered";
      return -1;
    }
  }
  // The mean over all timed requests in nanoseconds. It cannot be negative on a steady clock,
  // which leaves -1 free as the sign of a failure for the caller.
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / requests;
}

void suite_vm_bridge(Context& ctx) {
  struct Way {
    const char* name;
    std::chrono::microseconds spin;
    uint32_t requests;
  };
  // The spin time is what separates the two ways: with 0 the board does not poll between requests.
  // That way gets a tenth of the requests.
  for (Way way : {Way{"vm bridge: one register read, board polling (ns)", vm::IvshmemServer::kDefaultSpin, 200000},
                  Way{"vm bridge: one register read, doorbell each time (ns)", std::chrono::microseconds(0), 20000}}) {
    Figure f;
    f.name = way.name;
    f.unit = "ns";
    // At least 1000 requests are timed at any scale: 20000 at 0.01 would be only 200.
    const auto n = static_cast<uint32_t>(std::max(1000.0, way.requests * ctx.scale));
    for (int i = 0; i < ctx.runs; ++i) {
      ctx.progress(std::string(way.name) + " run " + std::to_string(i + 1));
      std::string error;
      double ns = bridge_round_trip_ns(way.spin, n, &error);
      if (ns < 0) {
        ctx.errors.push_back(std::string(way.name) + ": " + error);
        // Goes on to the next run, unlike the duplex suites, so one failure costs one sample; the
        // error still makes the exit status 1.
        continue;
      }
      f.samples.push_back(ns);
    }
    f.notes.push_back("host side only: a client thread plays QEMU and the guest; " + std::to_string(n) +
                      " reads per run");
    if (f.samples.empty()) f.not_measured = "no run could be made (see errors in the JSON)";
    ctx.add(f);
  }
}

// ---- the module in the VM ------------------------------------------------------

// What a guest program printed (its standard output through drvuart-vm run),
// or nullopt when the VM could not run it; the VM's folder is the source
// tree's build-vm (make vm-image).
std::optional<std::string> run_in_vm(const std::vector<std::string>& vm_args, const std::string& guest_program,
                                     const std::string& guest_args, std::string* error,
                                     const std::string& launcher = "") {
  const std::string dir = DRVUART_VM_DIR;
  if (!std::filesystem::exists(dir + "/initramfs.cpio.gz")) {
    *error = "no guest image in " + dir + " (make vm-image)";
    return std::nullopt;
  }
  // The guest program's arguments go through a script: run takes a program and its words.
  const std::string script = (std::filesystem::temp_directory_path() / ("drvuart-bench-vm." + std::to_string(::getpid()))).string();
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << guest_program << " " << guest_args << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::string cmd = launcher + std::string(DRVUART_VM_PROGRAM) + " --vm-dir " + dir + " --timeout 600";
  for (const auto& a : vm_args) cmd += " " + a;
  cmd += " run -- " + script + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = ::pclose(p);
    std::filesystem::remove(script);
    if (st != 0) {
      *error = "drvuart-vm ended with status " + std::to_string(st) + ": " + out.substr(0, 400);
      return std::nullopt;
    }
    return out;
  }
  std::filesystem::remove(script);
  *error = std::string("cannot run drvuart-vm: ") + std::strerror(errno);
  return std::nullopt;
}

// The number after `key` in `text` (or -1).
double number_after(const std::string& text, const std::string& key) {
  // Only a missing key gives -1; a key with no number after it reads as 0. strtod stops at the
  // first character that does not fit, so ", lost 3, changed 1" gives 3 for the key ", lost ".
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

void suite_vm(Context& ctx) {
  // Full duplex: uart1 on a loop wire sends and receives at once, a writer
  // and a reader thread of the guest program on /dev/drvuart. The 115200
  // loop is judged with one and with two guest CPUs: with two, the guest's
  // interrupt and its transmit thread may sit on different vCPUs, so each
  // refill of the transmitter waits for a cross-CPU wake-up as well.
  struct Case {
    const char* label;
    int code;
    uint32_t bps;
    size_t bytes;
    int cpus;
    bool judged;
    bool busy;  // the VM on two host cores, each shared with a spinning process
  };
  // The busy host: the first two cores this bench may use (fewer if it has
  // fewer), as a loaded two-core machine.
  std::vector<int> busy_cores;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE && busy_cores.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) busy_cores.push_back(cpu);
      }
    }
  }
  for (const Case& c : {Case{"115200", 16, 115200, kMiB, 1, true, false}, Case{"115200", 16, 115200, kMiB, 2, true, false},
                        Case{"115200", 16, 115200, kMiB, 2, true, true},
                        Case{"921600", 20, 921600, kMiB, 2, false, false}}) {
    const size_t bytes = ctx.scaled(c.bytes);
    std::string cores_text;
    for (int cpu : busy_cores) cores_text += (cores_text.empty() ? "" : ",") + std::to_string(cpu);
    const std::string cpus = std::to_string(c.cpus) + (c.cpus == 1 ? " CPU" : " CPUs") +
                             (c.busy ? " on " + std::to_string(busy_cores.size()) + " busy host cores" : "");
    Figure util, lost;
    util.name = std::string("vm duplex ") + c.label + ", " + size_text(bytes) + " through uart1's loop, " + cpus +
                ", stock kernel: moved / line capacity";
    lost.name = std::string("vm duplex ") + c.label + ", " + cpus + " ... bytes lost";
    lost.unit = "bytes";
    if (c.judged) {
      util.goal = Goal::AtLeast;
      util.target = 0.99;
      lost.goal = Goal::AtMost;
      lost.target = 0;
      lost.judge = JudgeOn::Worst;
    }
    if (c.busy && busy_cores.empty()) {
      util.not_measured = lost.not_measured = "no CPU to pin the VM to";
      ctx.add(util);
      ctx.add(lost);
      continue;
    }
    for (int i = 0; i < ctx.runs; ++i) {
      ctx.progress(util.name + " run " + std::to_string(i + 1));
      std::string error;
      // Busy: one spinner per core, started before the VM and ended after it.
      std::optional<Spinners> spinners;
      if (c.busy) spinners.emplace(static_cast<unsigned>(busy_cores.size()), busy_cores);
      auto out = run_in_vm({"--uart1", "loop", "--smp", std::to_string(c.cpus)}, "/bin/loop_mib",
                           "-n " + std::to_string(bytes) + " -s " + std::to_string(c.code), &error,
                           c.busy ? "taskset -c " + cores_text + " " : "");
      spinners.reset();
      // A run that lost bytes ends with status 1: its figures still count.
      if (!out && error.find("loop_mib: sent ") != std::string::npos) out = error;
      if (!out) {
        ctx.errors.push_back(util.name + ": " + error);
        continue;
      }
      const double u = number_after(*out, "line utilisation ");
      const double l = number_after(*out, ", lost ");
      const double changed = number_after(*out, ", changed ");
      if (u < 0 || l < 0 || changed < 0) {
        ctx.errors.push_back(util.name + ": no figures in the guest's output: " + out->substr(0, 400));
        continue;
      }
      util.samples.push_back(u);
      lost.samples.push_back(l + changed);
    }
    util.notes.push_back("loop_mib in the guest (Debian's armmp kernel, -smp " + std::to_string(c.cpus) +
                         "), 10 bits a byte at " + std::string(c.label) +
                         " bit/s; QEMU and the bridge real-time where allowed (drvuart-vm's default)");
    if (c.busy) {
      util.notes.push_back("drvuart-vm, QEMU and the board pinned to cores " + cores_text +
                           " (taskset), each core shared with a process spinning at normal priority");
    }
    if (util.samples.empty()) util.not_measured = lost.not_measured = "no run could be made (see errors in the JSON)";
    ctx.add(util);
    ctx.add(lost);
  }
  Figure cost;
  cost.name = "vm: one register read from the guest through the bridge (ns)";
  cost.unit = "ns";
  std::string error;
  auto out = run_in_vm({}, "for i in 1 2 3 4 5; do cat /sys/bus/pci/drivers/drvuart-bridge/*/read32_cost_ns; done", "",
                       &error);
  if (out) {
    std::stringstream in(*out);
    for (double v; in >> v;) cost.samples.push_back(v);
  }
  if (cost.samples.empty()) {
    cost.not_measured = out ? "no figures in the guest's output" : error;
  }
  cost.notes.push_back("the mean of 10000 reads of a plain storage word (the bridge's read32_cost_ns), per run");
  ctx.add(cost);
}

struct Suite {
  const char* id;
  const char* what;
  void (*run)(Context&);
};

constexpr Suite kSuites[] = {
    {"duplex-921600", "uart1<->uart2 paced 921600, quiet host: rate, loss, host CPU", suite_duplex_921600},
    {"duplex-busy", "the same with 4 spinning processes per core", suite_duplex_busy},
    {"duplex-115200", "uart1<->uart2 paced 115200: rate, loss", suite_duplex_115200},
    {"instant", "instant clock through a cross wire: line time / wall time", suite_instant},
    {"hostfs", "host files over uart2: 1 MiB read and write against the protocol bound", suite_hostfs},
    {"regdump", "64 KiB register dump over port 0 against the protocol bound", suite_regdump},
    {"vm-bridge", "one register access through the VM's bridge server (host side): polled and by doorbell",
     suite_vm_bridge},
    {"vm", "the module in the VM: duplex 115200 (1 and 2 CPUs) and 921600 through uart1's loop, a register read's cost",
     suite_vm},
    {"micro", "ring primitives and read/write API against memcpy and spsc_queue", suite_micro},
};

std::string now_utc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The whole text is built in memory before the file is opened, and names, messages and the path of
// control characters in them pass through json_string, figure_json or json_number.
bool write_json(const Context& ctx, const std::string& path, std::string* error) {
  std::string j = "{\n  \"bench\": \"drvuart\",\n  \"when\": " + json_string(now_utc()) +
                  ",\n  \"runs\": " + std::to_string(ctx.runs) + ",\n  \"scale\": " + json_number(ctx.scale) + ",\n  \"elapsed_s\": " + json_number(ctx.elapsed_s) +
                  ",\n  \"host\": {\"cores\": " + std::to_string(host_cores()) + ", \"realtime\": " +
                  (ctx.realtime_known ? (ctx.realtime ? "true" : "false") : "null") + "},\n  \"figures\": [";
  for (size_t i = 0; i < ctx.figures.size(); ++i) {
    j += (i ? ",\n    " : "\n    ") + figure_json(ctx.figures[i]);
  }
  j += "\n  ],\n  \"errors\": [";
  for (size_t i = 0; i < ctx.errors.size(); ++i) {
    j += (i ? ", " : "") + json_string(ctx.errors[i]);
  }
  j += "],\n  \"google_benchmark\": " + (ctx.gbench_json.empty() ? std::string("null") : ctx.gbench_json) + "\n}\n";
  std::error_code ec;
  const std::filesystem::path p(path);
  if (p.has_parent_path()) {
    // The error code is not looked at: if the folder could not be made, opening the file fails and
    // is reported below.
    std::filesystem::create_directories(p.parent_path(), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << j;
  // Closed before the check, since buffered text may reach the disk only now and a full disk would
  // otherwise go unseen.
  out.close();
  if (!out) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace drvuart::bench

// Exit status: 2 for an unknown suite, 1 when the JSON cannot be written or ctx.errors holds
// anything, 0 otherwise; a bad command line gives the parser's own code.
int main(int argc, char** argv) {
  using namespace drvuart::bench;
  CLI::App app{
      "drvuart_bench: the drvuart figures on the in-process virtual board, each with its target.\n"
      "Example: drvuart_bench -o build/bench/results.json --only duplex-921600 --only micro"};
  std::string out = "build/bench/results.json";
  std::vector<std::string> only;
  Context ctx;
  bool list = false;
  app.add_option("-o,--out", out, "JSON file for all results")->capture_default_str();
  app.add_option("-n,--runs", ctx.runs, "runs per figure (at least 3)")->capture_default_str()->check(CLI::Range(3, 100));
  app.add_option("--only", only, "run only this suite (repeatable; see --list)");
  app.add_option("--scale", ctx.scale, "scale volumes and caps (a quick look: 0.1; figures then say so)")
      ->capture_default_str()
      ->check(CLI::Range(0.01, 1.0));
  app.add_flag("--list", list, "list the suites and exit");
  app.set_version_flag("--version", "drvuart_bench 0.1.0");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here too: CLI11 throws for them, and exit() prints their text
    // and returns 0.
    return app.exit(e);
  }
  if (list) {
    for (const Suite& s : kSuites) {
      std::printf("%-14s %s\n", s.id, s.what);
    }
    return 0;
  }
  // All names are checked before the first suite starts, so a misspelt one does not cost minutes
  // of measuring.
  for (const std::string& id : only) {
    if (std::none_of(std::begin(kSuites), std::end(kSuites), [&](const Suite& s) { return id == s.id; })) {
      std::fprintf(stderr, "drvuart_bench: unknown suite: %s (see --list)\n", id.c_str());
      return 2;
    }
  }
  if (ctx.scale != 1.0) {
    std::printf("volumes and caps scaled by %g: not the figures' full size\n", ctx.scale);
  }
  print_header(stdout);
  const auto started = std::chrono::steady_clock::now();
  for (const Suite& s : kSuites) {
    // Without --only every suite runs; an id given twice still runs its suite once.
    if (only.empty() || std::find(only.begin(), only.end(), s.id) != only.end()) {
      s.run(ctx);
    }
  }
  // Must be set before write_json, which puts it into the file.
  ctx.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t misses = 0;
  for (const Figure& f : ctx.figures) {
    misses += f.miss() ? 1 : 0;
  }
  std::string error;
  // Written also when runs have failed, with their errors in it, so the figures that were measured
  // are kept.
  if (!write_json(ctx, out, &error)) {
    std::fprintf(stderr, "drvuart_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("%zu figure(s) below target (%.0f s); results in %s\n", misses, ctx.elapsed_s, out.c_str());
  for (const std::string& e : ctx.errors) {
    std::fprintf(stderr, "drvuart_bench: run failed: %s\n", e.c_str());
  }
  return ctx.errors.empty() ? 0 : 1;
}
