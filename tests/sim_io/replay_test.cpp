// The replay wire on the real board: a capture's frames reach the port's
// receiver with their bytes, their gaps, their format and their faults, and
// the board's own trace of them reads back the same. The port is driven
// through its registers, no driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "board.h"
#include "capture_drawing.h"
#include "bus.h"
#include "io/capture.h"
#include "io/far_end_factory.h"
#include "io/replay_far_end.h"
#include "io/trace_writer.h"
#include "io/vcd_writer.h"
#include "io_test_util.h"
#include "port_registers.h"
#include "serial_block.h"
#include "x_hal_io.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

constexpr uint64_t frame_ns_at(uint32_t baud) { return 10000000000ull / baud; }

BoardConfig config(ClockMode clock) {
  BoardConfig cfg;
  cfg.clock = clock;
  cfg.realtime = false;
  return cfg;
}

// Every frame each port sent and received, with its shape.
class Recorder : public LineObserver {
 public:
  void on_frame(int port, bool tx, uint8_t ch, uint64_t t_start_ns, uint32_t baud) override {
    WireFrame f;
    f.ch = ch;
    f.t_start_ns = t_start_ns;
    f.baud = baud;
    on_wire_frame(port, tx, f);
  }
  void on_wire_frame(int port, bool tx, const WireFrame& f) override {
    std::lock_guard lock(mu_);
    frames_[static_cast<size_t>(port * 2 + (tx ? 0 : 1))].push_back(f);
  }
  std::vector<WireFrame> get(int port, bool tx) const {
    std::lock_guard lock(mu_);
    return frames_[static_cast<size_t>(port * 2 + (tx ? 0 : 1))];
  }

 private:
  mutable std::mutex mu_;
  std::array<std::vector<WireFrame>, 6> frames_;
};

std::string bytes_of(const std::vector<WireFrame>& frames) {
  std::string s;
  for (const auto& f : frames) s += static_cast<char>(f.ch);
  return s;
}

// Start of each frame after the first, from the start of the one before.
std::vector<uint64_t> gaps_of(const std::vector<WireFrame>& frames) {
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i].t_start_ns - frames[i - 1].t_start_ns);
  return gaps;
}

std::vector<WireFrame> decode_file(const std::string& path, const std::string& channel, FrameFormat format = {}) {
  std::string error;
  auto wave = parse_capture(read_file(path), ChannelChoice{channel}, 0, &error);
  EXPECT_TRUE(wave) << error;
  if (!wave) return {};
  UartDecodeOptions options;
  options.format = format;
  auto frames = decode_uart(*wave, options, &error);
  EXPECT_TRUE(frames) << error;
  return frames ? *frames : std::vector<WireFrame>{};
}

// A transfer with gaps the host made (the test waits for each burst before
// the next), traced by the board; that trace replayed into a port of a new
// board brings the same bytes with the same gaps, to the nanosecond, on
// either clock, and the new board's trace decodes to them again.
class ReplayRoundTrip : public ::testing::TestWithParam<ClockMode> {};

TEST_P(ReplayRoundTrip, TheBoardsOwnTraceOfATransferReplaysWithTheSameBytesAndGaps) {
  TempDir dir;
  const std::string first_vcd = dir.file("first.vcd");
  const std::string second_vcd = dir.file("second.vcd");
  const std::vector<std::string> bursts = {"hello", " wide", " world!\n"};
  std::string sent;
  std::vector<WireFrame> sent_frames;
  {
    Board board(config(ClockMode::Paced));
    set_speed_code(1, 0);  // 115200
    Recorder rec;
    std::string error;
    auto vcd = VcdWriter::open(first_vcd, &error);
    ASSERT_TRUE(vcd) << error;
    board.add_observer(vcd.get());
    board.add_observer(&rec);
    Endpoint& peer = board.connect_endpoint(1);
    for (const auto& b : bursts) {
      ASSERT_TRUE(transmit(1, b));
      const auto got = peer.receive(b.size(), kMustHappen);
      ASSERT_EQ(std::string(got.begin(), got.end()), b);
      sent += b;
    }
    board.remove_observer(&rec);
    board.remove_observer(vcd.get());
    ASSERT_TRUE(vcd->close(&error)) << error;
    sent_frames = rec.get(1, true);
  }
  ASSERT_EQ(bytes_of(sent_frames), sent);
  const std::vector<uint64_t> sent_gaps = gaps_of(sent_frames);
  // The waits made the line idle between the bursts.
  EXPECT_GT(sent_gaps[bursts[0].size() - 1], frame_ns_at(115200) + 1000);

  std::vector<WireFrame> replayed;
  {
    Board board(config(GetParam()));
    set_speed_code(1, 0);
    Recorder rec;
    std::string error;
    auto vcd = VcdWriter::open(second_vcd, &error);
    ASSERT_TRUE(vcd) << error;
    board.add_observer(vcd.get());
    board.add_observer(&rec);
    auto far = make_far_end("replay:" + first_vcd + ",channel=uart1_tx", &error);
    ASSERT_TRUE(far) << error;
    board.connect(1, std::move(far));
    EXPECT_EQ(receive(1, sent.size()), sent);
    board.remove_observer(&rec);
    board.remove_observer(vcd.get());
    ASSERT_TRUE(vcd->close(&error)) << error;
    replayed = rec.get(1, false);
    const PortCounters c = board.serial().counters(1);
    EXPECT_EQ(c.rx_overruns + c.rx_framing_errors + c.rx_parity_errors + c.rx_breaks, 0u);
  }
  EXPECT_EQ(bytes_of(replayed), sent);
  EXPECT_EQ(gaps_of(replayed), sent_gaps);
  for (const auto& f : replayed) EXPECT_EQ(f.baud, 115200u);

  const std::vector<WireFrame> traced = decode_file(second_vcd, "uart1_rx");
  EXPECT_EQ(bytes_of(traced), sent);
  EXPECT_EQ(gaps_of(traced), sent_gaps);
}

// A logic analyser's capture of a 7E1 line at 9600 bit/s with one frame of
// each fault, written here bit by bit (1 ns timescale, one channel).
struct CaptureFrame {
  uint64_t idle_ns;  // before the start bit, after the frame before
  uint8_t ch;
  bool parity_error = false;
  bool framing_error = false;
  unsigned break_bits = 0;
};

std::string capture_vcd(const std::vector<CaptureFrame>& frames, uint32_t baud, std::vector<uint64_t>* starts) {
  const FrameFormat seven_even{7, Parity::Even, 1};
  Drawing d;
  uint64_t t = 0;
  for (const auto& f : frames) {
    const uint64_t start = t + f.idle_ns;
    starts->push_back(start);
    std::string bits;
    if (f.break_bits > 0) {
      bits.assign(f.break_bits, '0');
    } else {
      const bool right = (__builtin_popcount(f.ch & 0x7f) & 1) != 0;  // the even parity bit
      bits = wire_bits(f.ch, seven_even, f.parity_error ? !right : -1);
      if (f.framing_error) bits.back() = '0';
    }
    const uint64_t end = d.bits(start, baud, bits);
    // After a low stop bit the line is back at idle for a bit first.
    t = f.framing_error || f.break_bits > 0 ? bit_edge(end, baud, 1) : end;
  }
  return vcd_of(d.done(t + 5000000), "D0");
}

// Each fault arrives as captured: the port stores the data bits (a break a
// 0), counts the fault, its observers see the shape, the board's trace draws
// it so that it decodes to the same frames again, and the traffic log names it.
TEST(Replay, FaultyFramesKeepTheirFaultsTimingAndShape) {
  TempDir dir;
  const std::vector<CaptureFrame> frames = {
      {2000000, 'A'},
      {0, 'B', true},
      {3000000, 'C', false, true},
      {1500000, 0, false, false, 20},
      {400000, 'D'},
  };
  std::vector<uint64_t> starts;
  const std::string capture = dir.file("la.vcd");
  std::ofstream(capture) << capture_vcd(frames, 9600, &starts);
  const std::string board_vcd = dir.file("board.vcd");
  const std::string trace = dir.file("uart1.log");

  std::vector<WireFrame> seen;
  {
    Board board(config(ClockMode::Instant));
    set_speed_code(1, 7);  // 9600
    Recorder rec;
    std::string error;
    auto vcd = VcdWriter::open(board_vcd, &error);
    ASSERT_TRUE(vcd) << error;
    auto log = TraceWriter::open(1, trace, &error);
    ASSERT_TRUE(log) << error;
    board.add_observer(vcd.get());
    board.add_observer(log.get());
    board.add_observer(&rec);
    auto far = make_far_end("replay:" + capture + ",format=7E1", &error);
    ASSERT_TRUE(far) << error;
    EXPECT_NE(far->describe().find("5 frames at 9600 bit/s 7E1 (1 framing errors, 1 parity errors, 1 breaks)"),
              std::string::npos) << far->describe();
    board.connect(1, std::move(far));
    EXPECT_EQ(receive(1, 5), std::string("ABC\0D", 5));
    const PortCounters c = board.serial().counters(1);
    EXPECT_EQ(c.rx_framing_errors, 1u);
    EXPECT_EQ(c.rx_parity_errors, 1u);
    EXPECT_EQ(c.rx_breaks, 1u);
    EXPECT_EQ(c.rx_overruns, 0u);
    board.remove_observer(&rec);
    board.remove_observer(log.get());
    board.remove_observer(vcd.get());
    ASSERT_TRUE(vcd->close(&error)) << error;
    log.reset();
    seen = rec.get(1, false);
  }
  std::vector<uint64_t> capture_gaps;
  for (size_t i = 1; i < starts.size(); ++i) capture_gaps.push_back(starts[i] - starts[i - 1]);
  ASSERT_EQ(seen.size(), frames.size());
  EXPECT_EQ(gaps_of(seen), capture_gaps);
  auto check_faults = [&](const std::vector<WireFrame>& got, const char* what) {
    ASSERT_EQ(got.size(), frames.size()) << what;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(std::string(what) + ", frame " + std::to_string(i));
      EXPECT_EQ(got[i].ch, frames[i].ch);
      EXPECT_EQ(got[i].parity_error, frames[i].parity_error);
      EXPECT_EQ(got[i].framing_error, frames[i].framing_error || frames[i].break_bits > 0);
      EXPECT_EQ(got[i].break_bits, frames[i].break_bits);
      EXPECT_EQ(got[i].baud, 9600u);
      if (frames[i].break_bits == 0) {
        EXPECT_TRUE(got[i].format == (FrameFormat{7, Parity::Even, 1}));
      }
    }
  };
  check_faults(seen, "seen by the observers");
  const std::vector<WireFrame> traced = decode_file(board_vcd, "uart1_rx", FrameFormat{7, Parity::Even, 1});
  check_faults(traced, "the board's trace");
  EXPECT_EQ(gaps_of(traced), capture_gaps);

  // sigrok's own UART decoder reads the board's trace as it reads the
  // logic analyser's capture, faults and all.
  if (sigrok_cli() != nullptr) {
    auto sigrok = [&](const std::string& vcd, const std::string& wire) {
      const std::string err = dir.file("sigrok.err");
      Subprocess p({sigrok_cli(), "-I", "vcd:downsample=100", "-i", vcd, "-P",
                    "uart:rx=" + wire + ":baudrate=9600:data_bits=7:parity=even"},
                   err);
      EXPECT_EQ(p.wait(), 0) << read_file(err);
      return p.output();
    };
    const std::string from_capture = sigrok(capture, "D0");
    for (const char* fault : {"Parity error", "Frame error", "Break condition"}) {
      EXPECT_NE(from_capture.find(fault), std::string::npos) << fault << " in\n" << from_capture;
    }
    EXPECT_EQ(sigrok(board_vcd, "uart1_rx"), from_capture);
  }

  const std::string log_text = read_file(trace);
  EXPECT_NE(log_text.find("|B|  parity error"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("|C|  framing error"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("|.|  break, 20 bits"), std::string::npos) << log_text;
}

// The process's peak resident memory, KiB.
uint64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// Pops what the port has received until `n` characters came or the
// deadline passed; the count and a sum of them.
std::pair<uint64_t, uint64_t> drain(int port, uint64_t n, std::chrono::milliseconds deadline) {
  uint64_t count = 0, sum = 0;
  eventually(
      [&] {
        unsigned ready = sim_io_read32(kPortBase[port] + kFifoCnt) & 0x1f;
        for (unsigned i = 0; i < ready; ++i) {
          sum += sim_io_read8(kPortBase[port] + kData);
          ++count;
        }
        return count >= n;
      },
      deadline);
  return {count, sum};
}

// A sigrok CSV of ten million samples (40 MB) is replayed whole, and the
// replay's memory does not grow with it: the text is read in chunks as the
// line takes its frames.
TEST(Replay, ALongCaptureIsReplayedInMemoryThatDoesNotGrowWithTheCapture) {
  TempDir dir;
  const std::string path = dir.file("long.csv");
  constexpr uint64_t kFrames = 90909;  // 11 bits of 10 samples each: 9999990 samples
  uint64_t sum = 0;
  {
    std::ofstream out(path);
    out << "; Channels (2/2): rx, tx\n; Samplerate: 1152 kHz\nlogic,logic\n";
    std::string block;
    for (uint64_t i = 0; i < kFrames; ++i) {
      const uint8_t ch = pattern(i);
      sum += ch;
      for (char bit : "1" + wire_bits(ch, FrameFormat{})) {
        for (int sample = 0; sample < 10; ++sample) block += bit == '1' ? "1,1\n" : "0,1\n";
      }
      if (block.size() >= (size_t{1} << 20)) {
        out << block;
        block.clear();
      }
    }
    out << block;
    ASSERT_TRUE(out.flush());
  }
  const uint64_t before = peak_resident_kib();
  {
    Board board(config(ClockMode::Instant));
    std::string error;
    auto far = make_far_end("replay:" + path + ",channel=rx", &error);
    ASSERT_TRUE(far) << error;
    EXPECT_EQ(far->describe(), "replay " + path + " (channel rx): 90909 frames at 115200 bit/s 8N1");
    board.connect(1, std::move(far));
    const auto [count, got_sum] = drain(1, kFrames, std::chrono::minutes(3));
    EXPECT_EQ(count, kFrames);
    EXPECT_EQ(got_sum, sum);
  }
  const uint64_t growth_kib = peak_resident_kib() - before;
  EXPECT_LT(growth_kib, 32u * 1024u) << "the replay of a 40 MB capture raised the peak by " << growth_kib << " KiB";
}

// Runs `fn` on a thread of its own and tells whether it has ended by a
// deadline; the thread is joined at the end of the scope. (A thread and a
// condition variable rather than std::async: the ARMv6 C++ library has no
// futex-based futures.)
class Background {
 public:
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          fn();
          std::lock_guard lock(mu_);
          done_ = true;
          cv_.notify_all();
        }) {}
  ~Background() { thread_.join(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool done_within(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest is there
};

// A FIFO as the capture: the wire is made at once without a writer, a stop
// ends its wait for one, and a capture written into it is replayed as it
// comes (a fault in it ends the replay with a notice). What is neither a
// regular file nor a FIFO is refused.
TEST(Replay, AFifoIsReplayedAsItComesAndAStopEndsTheWaitForItsWriter) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string fifo = dir.file("la.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A wire made in a thread, so that a wire that waits for a writer fails
  // here rather than holding the test; a writer that comes and goes frees it.
  auto make = [&](const std::string& spec) {
    std::string error;
    decltype(make_far_end(spec, &error)) far;
    {
      Background task([&] { far = make_far_end(spec, &error); });
      if (!task.done_within(20s)) {
        ADD_FAILURE() << spec << ": the wire waits for a writer";
        ::close(::open(fifo.c_str(), O_WRONLY));
      }
    }
    return std::make_pair(std::move(far), error);
  };
  {
    auto [far, error] = make("replay:" + fifo);
    ASSERT_TRUE(far) << error;
    EXPECT_EQ(far->describe(), "replay " + fifo + " (a FIFO): frames as they come");
    auto board = std::make_unique<Board>(config(ClockMode::Instant));
    board->connect(1, std::move(far));
    Background gone([&board] { board.reset(); });
    const bool ended = gone.done_within(20s);
    EXPECT_TRUE(ended) << "the stop waits for the FIFO's writer";
    if (!ended) ::close(::open(fifo.c_str(), O_WRONLY));
  }

  const std::vector<CaptureFrame> frames = {{200000, 'f'}, {0, 'i'}, {3000000, 'f'}, {0, 'o'}};
  std::vector<uint64_t> starts;
  const std::string good = capture_vcd(frames, 9600, &starts);
  for (const bool faulty : {false, true}) {
    SCOPED_TRACE(faulty ? "a capture that goes bad" : "a capture");
    const std::string text = faulty ? good + "#1\n" : good;
    // A given rate: frames go on as they come, not after the changes that measure it.
    auto [far, error] = make("replay:" + fifo + ",format=7E1,baud=9600");
    ASSERT_TRUE(far) << error;
    auto* replay = static_cast<ReplayFarEnd*>(far.get());
    std::vector<std::string> notices;
    std::mutex notices_mu;
    replay->set_notice([&](const std::string& text) {
      std::lock_guard lock(notices_mu);
      notices.push_back(text);
    });
    Board board(config(ClockMode::Instant));
    board.connect(1, std::move(far));
    // The writer opens after the reader, as a shell's `cat capture > FIFO`.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // In pieces, so the reader sees the capture arrive bit by bit.
      for (size_t at = 0; at < text.size(); at += 100) {
        const size_t n = std::min<size_t>(100, text.size() - at);
        ASSERT_EQ(::write(fd, text.data() + at, n), static_cast<ssize_t>(n));
      }
      ::close(fd);
    });
    EXPECT_EQ(receive(1, 4), "fifo");
    writer.join();
    EXPECT_TRUE(eventually([&] { return replay->done(); }));
    if (faulty) {
      EXPECT_NE(replay->fault().find(fifo + ": line "), std::string::npos) << replay->fault();
      EXPECT_NE(replay->fault().find("goes backwards"), std::string::npos) << replay->fault();
      std::lock_guard lock(notices_mu);
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], "replay " + replay->fault() + "; the replay stops");
    } else {
      EXPECT_EQ(replay->fault(), "");
    }
  }

  std::string error;
  EXPECT_FALSE(make_far_end("replay:" + dir.path().string(), &error));
  EXPECT_NE(error.find("not a regular file or FIFO"), std::string::npos) << error;
  EXPECT_FALSE(make_far_end("replay:" + fifo + ",baud=20000000", &error));
  EXPECT_NE(error.find("rate 20000000 bit/s is outside 10..10000000"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Clocks, ReplayRoundTrip, ::testing::Values(ClockMode::Instant, ClockMode::Paced),
                         [](const auto& info) { return info.param == ClockMode::Instant ? "instant" : "paced"; });

}  // namespace
}  // namespace drvuart::sim::io
