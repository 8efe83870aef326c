// Wires: loop, cross, null, endpoints and other far ends, observers.
#include <string>

#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

using Wires = SimTest;

std::vector<uint8_t> pattern(size_t n, unsigned seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  return v;
}

TEST_F(Wires, EveryPortStartsOnNull) {
  for (int p = 0; p < 3; ++p) EXPECT_EQ(board().describe(p), "null") << p;
  sim_io_write8(reg(1, kData), 'x');
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(serial().counters(1).tx_chars, 1u);  // it left the port...
  EXPECT_EQ(serial().counters(1).rx_chars, 0u);  // ...and nothing came back
  EXPECT_EQ(rx_count(1), 0u);
}

TEST_F(Wires, LoopAndCrossDeliverInOrder) {
  const struct {
    const char* name;
    int tx, rx;
    bool cross;
  } cases[] = {{"loop uart1", 1, 1, false}, {"loop uart2", 2, 2, false},
               {"cross 1->2", 1, 2, true},  {"cross 2->1", 2, 1, true}};
  for (const sim::ClockMode mode : {sim::ClockMode::Instant, sim::ClockMode::Paced}) {
    sim::BoardConfig cfg;
    cfg.clock = mode;
    boot(cfg);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (mode == sim::ClockMode::Paced ? " paced" : " instant"));
      if (c.cross) {
        board().connect_cross();
      } else {
        board().connect_loop(c.tx);
      }
      // Paced at 115200: 600 characters take 52 ms of wire time.
      const auto data = pattern(mode == sim::ClockMode::Paced ? 600 : 5000, static_cast<unsigned>(c.tx));
      const auto before_tx = serial().counters(c.tx).tx_chars;
      EXPECT_EQ(pump(c.tx, c.rx, data), data);
      EXPECT_EQ(serial().counters(c.tx).tx_chars - before_tx, data.size());
      EXPECT_EQ(serial().counters(c.rx).rx_overruns, 0u);
      board().connect_null(1);
      board().connect_null(2);
    }
  }
}

TEST_F(Wires, InstantLoopHoldsTheTransmitterWhileTheReceiverIsFull) {
  board().connect_loop(1);
  // Write without reading: the receiver fills (31), the shifter holds one,
  // the FIFO fills (15) — 47 characters are taken and none is lost.
  const unsigned fits = 31 + 1 + 15;
  for (unsigned i = 0; i < fits; ++i) {
    ASSERT_TRUE(eventually([&] { return tx_free(1) > 0; })) << i;
    sim_io_write8(reg(1, kData), static_cast<uint8_t>(i));
  }
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(tx_free(1), 0u);
  EXPECT_EQ(rx_count(1), 31u);
  EXPECT_EQ(serial().counters(1).tx_chars, 31u);
  sim_io_write8(reg(1, kData), 0xee);  // the FIFO really is full: this one is dropped
  EXPECT_EQ(serial().counters(1).tx_overruns, 1u);
  for (unsigned i = 0; i < fits; ++i) {
    ASSERT_TRUE(eventually([&] { return rx_count(1) > 0; }));
    EXPECT_EQ(sim_io_read8(reg(1, kData)), static_cast<uint8_t>(i));
  }
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(rx_count(1), 0u);
  EXPECT_EQ(serial().counters(1).rx_overruns, 0u);
}

TEST_F(Wires, ReconnectingOneSideOfACrossLeavesTheOtherOnNull) {
  board().connect_cross();
  EXPECT_EQ(board().describe(1), "cross uart2");
  EXPECT_EQ(board().describe(2), "cross uart1");
  board().connect_loop(1);
  EXPECT_EQ(board().describe(1), "loop");
  EXPECT_EQ(board().describe(2), "null");
  board().connect_endpoint(2);
  EXPECT_EQ(board().describe(2), "endpoint");
}

TEST_F(Wires, EndpointSendsAndReceivesWithDeadlines) {
  auto& ep = board().connect_endpoint(2);
  EXPECT_EQ(ep.receive(1, 1ms).size(), 0u);  // nothing there: returns at the deadline
  for (char c : std::string("hello")) sim_io_write8(reg(2, kData), static_cast<uint8_t>(c));
  EXPECT_EQ(ep.receive(5, kMustHappen), bytes_of("hello"));
  EXPECT_EQ(ep.available(), 0u);
  for (char c : std::string("abc")) sim_io_write8(reg(2, kData), static_cast<uint8_t>(c));
  ASSERT_TRUE(eventually([&] { return ep.available() == 3; }));
  EXPECT_EQ(ep.receive(10, 1ms), bytes_of("abc"));  // fewer than asked: what there is
  ASSERT_EQ(ep.send("in"), 2u);
  ASSERT_TRUE(eventually([&] { return rx_count(2) == 2; }));
  EXPECT_EQ(sim_io_read8(reg(2, kData)), 'i');
  EXPECT_EQ(sim_io_read8(reg(2, kData)), 'n');
}

TEST_F(Wires, InboundQueueIsBoundedAndSendWaitsAtMostItsDeadline) {
  auto& ep = board().connect_endpoint(1);
  board().freeze_wires(true);  // nothing moves into the RX FIFO
  const auto big = pattern(6000);
  // The line takes what its queue holds, then waits for room until the deadline.
  EXPECT_EQ(ep.send(big, 20ms), 4096u);
  board().freeze_wires(false);
  // Draining the port makes room; the rest then goes through in order.
  std::vector<uint8_t> got;
  std::thread sender([&] {
    EXPECT_EQ(ep.send(std::span<const uint8_t>(big).subspan(4096), kMustHappen), big.size() - 4096);
  });
  const auto until = std::chrono::steady_clock::now() + kMustHappen;
  while (got.size() < big.size() && std::chrono::steady_clock::now() < until) {
    if (rx_count(1) > 0) {
      got.push_back(sim_io_read8(reg(1, kData)));
    } else {
      std::this_thread::sleep_for(20us);
    }
  }
  sender.join();
  EXPECT_EQ(got, big);
}

// A far end that records what the board does with it.
class RecordingFarEnd : public sim::FarEnd {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<uint8_t> bytes;
    sim::Line* line = nullptr;
  };
  explicit RecordingFarEnd(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void attach(sim::Line& line) override {
    std::lock_guard lk(log_->mu);
    log_->events.push_back("attach " + std::to_string(line.port()));
    log_->line = &line;
  }
  void from_port(const uint8_t* data, size_t n) override {
    std::lock_guard lk(log_->mu);
    log_->bytes.insert(log_->bytes.end(), data, data + n);
  }
  void detach() override {
    std::lock_guard lk(log_->mu);
    log_->events.push_back("detach");
  }
  std::string describe() const override { return "recorder"; }

 private:
  std::shared_ptr<Log> log_;
};

TEST_F(Wires, FarEndsAreAttachedFedAndDetached) {
  auto log = std::make_shared<RecordingFarEnd::Log>();
  board().connect(2, std::make_unique<RecordingFarEnd>(log));
  EXPECT_EQ(board().describe(2), "recorder");
  sim::Line* line = nullptr;
  {
    std::lock_guard lk(log->mu);
    ASSERT_EQ(log->events, std::vector<std::string>{"attach 2"});
    line = log->line;
  }
  EXPECT_EQ(line->baud(), 115200u);
  sim_io_write32(reg(2, kCtrl), 5u << 8);
  EXPECT_EQ(line->baud(), 38400u);  // follows the speed code
  sim_io_write32(reg(2, kCtrl), 0);
  const uint8_t in[] = {'o', 'k'};
  EXPECT_EQ(line->to_port(in, 2, kMustHappen), 2u);
  ASSERT_TRUE(eventually([&] { return rx_count(2) == 2; }));
  sim_io_write8(reg(2, kData), 'z');
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(log->mu);
    return log->bytes.size() == 1;
  }));
  // A wire change detaches the far end before it is destroyed.
  board().connect_loop(2);
  {
    std::lock_guard lk(log->mu);
    EXPECT_EQ(log->events, (std::vector<std::string>{"attach 2", "detach"}));
    EXPECT_EQ(log->bytes, std::vector<uint8_t>{'z'});
  }
  EXPECT_EQ(log.use_count(), 1);  // the far end is gone
  // So does the board's end.
  auto log2 = std::make_shared<RecordingFarEnd::Log>();
  board().connect(0, std::make_unique<RecordingFarEnd>(log2));
  boot({});
  std::lock_guard lk(log2->mu);
  EXPECT_EQ(log2->events, (std::vector<std::string>{"attach 0", "detach"}));
}

// A far end with a bounded queue: it takes only `room` more characters.
class RoomFarEnd : public sim::FarEnd {
 public:
  explicit RoomFarEnd(size_t room) : room_(room) {}
  void attach(sim::Line& line) override { line_ = &line; }
  void from_port(const uint8_t* data, size_t n) override {
    std::lock_guard lk(mu_);
    got_.insert(got_.end(), data, data + n);
    taken_ += n;
  }
  void detach() override {}
  std::string describe() const override { return "room"; }
  size_t room() const override {
    const size_t taken = taken_.load();
    return room_.load() > taken ? room_.load() - taken : 0;
  }
  void grow(size_t more) {
    room_ += more;
    line_->room_freed();
  }
  std::vector<uint8_t> got() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  sim::Line* line_ = nullptr;
  std::atomic<size_t> room_;
  std::atomic<size_t> taken_{0};
  mutable std::mutex mu_;
  std::vector<uint8_t> got_;
};

// On the instant clock the far end's room is the line's pace: what it has no
// room for stays in the shifter and the TX FIFO, and leaves once it has.
TEST_F(Wires, InstantFarEndHoldsTheTransmitterWhileItHasNoRoom) {
  auto owned = std::make_unique<RoomFarEnd>(20);
  RoomFarEnd& far = *owned;
  board().connect(1, std::move(owned));
  // 20 go out, one waits in the shifter and 15 in the FIFO.
  const auto data = pattern(20 + 1 + 15);
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return tx_free(1) > 0; })) << i;
    sim_io_write8(reg(1, kData), data[i]);
  }
  ASSERT_TRUE(eventually([&] { return far.got().size() == 20; }));
  EXPECT_EQ(tx_free(1), 0u);
  EXPECT_EQ(serial().counters(1).tx_chars, 20u);
  EXPECT_FALSE(board().wait_wires_idle(0ms)) << "held characters still have to move";
  far.grow(1000);
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));
  EXPECT_EQ(far.got(), data);
  EXPECT_EQ(tx_free(1), 15u);
  EXPECT_EQ(serial().counters(1).tx_overruns, 0u);
}

TEST_F(Wires, ObserversSeeEveryFrameOnTheLinesTimeline) {
  FrameLog frames;
  board().add_observer(&frames);
  board().connect_loop(1);
  auto& ep = board().connect_endpoint(2);
  const auto got = pump(1, 1, bytes_of("abc"));
  EXPECT_EQ(got, bytes_of("abc"));
  ASSERT_EQ(ep.send("XY"), 2u);
  ASSERT_TRUE(eventually([&] { return rx_count(2) == 2; }));
  ASSERT_TRUE(board().wait_wires_idle(kMustHappen));

  const uint64_t frame = 86806;  // 10 bit times at 115200, in ns
  const auto tx1 = frames.frames(1, true);
  const auto rx1 = frames.frames(1, false);
  const auto rx2 = frames.frames(2, false);
  ASSERT_EQ(tx1.size(), 3u);
  ASSERT_EQ(rx1.size(), 3u);
  ASSERT_EQ(rx2.size(), 2u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tx1[i].ch, "abc"[i]);
    EXPECT_EQ(rx1[i].ch, "abc"[i]);
    EXPECT_EQ(tx1[i].baud, 115200u);
    // Instant mode: one frame of virtual time per character, and a looped
    // frame is received at the time it is sent.
    EXPECT_EQ(tx1[i].t_start, i * frame);
    EXPECT_EQ(rx1[i].t_start, tx1[i].t_start);
  }
  EXPECT_EQ(rx2[0].ch, 'X');
  EXPECT_EQ(rx2[1].t_start - rx2[0].t_start, frame);
  EXPECT_EQ(board().wire_time_ns(1), 3 * frame);
  EXPECT_EQ(board().wire_time_ns(2), 2 * frame);

  board().remove_observer(&frames);
  const size_t seen = frames.size();
  EXPECT_EQ(pump(1, 1, bytes_of("d")), bytes_of("d"));
  EXPECT_EQ(frames.size(), seen);
}

}  // namespace
}  // namespace drvuart::simtest
