// make_far_end: what each spelling makes, and the error text of every
// malformed one.
#include "io/far_end_factory.h"

#include <gtest/gtest.h>

#include "io/file_far_end.h"
#include "io/pty_far_end.h"
#include "io/replay_far_end.h"
#include "io/tcp_far_end.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

TEST(MakeFarEnd, MakesEachKind) {
  TempDir dir;
  std::string error;

  auto pty = make_far_end("pty", &error);
  ASSERT_TRUE(pty) << error;
  auto* p = dynamic_cast<PtyFarEnd*>(pty.get());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->link().empty());

  const std::string link = dir.file("uart1");
  auto linked = make_far_end("pty:" + link, &error);
  ASSERT_TRUE(linked) << error;
  EXPECT_NE(linked->describe().find("(link " + link + ")"), std::string::npos);

  auto tcp = make_far_end("tcp:0", &error);
  ASSERT_TRUE(tcp) << error;
  auto* t = dynamic_cast<TcpFarEnd*>(tcp.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host(), "127.0.0.1");
  EXPECT_NE(t->port(), 0);

  auto tcp_host = make_far_end("tcp:localhost:0", &error);
  ASSERT_TRUE(tcp_host) << error;
  EXPECT_EQ(dynamic_cast<TcpFarEnd*>(tcp_host.get())->host(), "127.0.0.1");

  // A path may hold colons; only the first one ends the kind.
  const std::string path = dir.file("cap:1.bin");
  auto file = make_far_end("file:" + path, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->describe(), "file " + path);
}

TEST(MakeFarEnd, MalformedSpecsAreRefusedWithAReason) {
  struct Case {
    const char* spec;
    const char* reason;
  };
  const Case cases[] = {
      {"", "unknown kind"},
      {"serial:/dev/ttyS0", "unknown kind"},
      {"PTY", "unknown kind"},
      {"pty:", "empty link name"},
      {"tcp", "missing port"},
      {"tcp:", "missing port"},
      {"tcp:abc", "port 'abc' is not a number"},
      {"tcp:65536", "port '65536' is not a number"},
      {"tcp:-1", "port '-1' is not a number"},
      {"tcp:80x", "port '80x' is not a number"},
      {"tcp:127.0.0.1:", "port '' is not a number"},
      {"tcp::8080", "empty host"},
      {"tcp:300.0.0.1:8080", "not an IPv4 address"},
      {"tcp:1.2.3.4.5:0", "not an IPv4 address"},
      {"file", "missing path"},
      {"file:", "missing path"},
      {"file:/nonexistent-dir/x", "No such file"},
      {"loop", "board's own wiring"},
      {"cross", "board's own wiring"},
      {"null", "board's own wiring"},
      {"console", "board's own wiring"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(make_far_end(c.spec, &error), nullptr) << c.spec;
    EXPECT_NE(error.find(std::string("far end '") + c.spec + "'"), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.spec << " -> " << error;
  }
  // The unknown-kind text names what is accepted.
  std::string error;
  make_far_end("bogus", &error);
  EXPECT_NE(error.find("pty[:LINK], tcp:[HOST:]PORT, file:PATH or replay:FILE[,OPTION...]"), std::string::npos) << error;
}

// A replay's options are peeled off the end of its argument: a path may
// hold commas as long as what follows the last one is no option.
TEST(ReplaySpec, OptionsComeOffTheEndAndBadOnesAreNamed) {
  std::string path, error;
  ReplayOptions o;
  ASSERT_TRUE(ReplayFarEnd::parse_spec("cap,1.vcd,baud=9600,format=7e2,delay=5,rate=1000000,channel=D3", &path, &o,
                                       &error))
      << error;
  EXPECT_EQ(path, "cap,1.vcd");
  EXPECT_EQ(o.decode.baud, 9600u);
  EXPECT_TRUE(o.decode.format == (FrameFormat{7, Parity::Even, 2}));
  EXPECT_EQ(o.delay_ns, 5000000u);
  EXPECT_EQ(o.sample_rate_hz, 1000000u);
  EXPECT_EQ(o.channel.name, "D3");
  ASSERT_TRUE(ReplayFarEnd::parse_spec("a,b=c.vcd", &path, &o, &error)) << error;
  EXPECT_EQ(path, "a,b=c.vcd");

  struct Bad {
    const char* arg;
    const char* says;
  };
  const Bad bad[] = {
      {"", "missing path"},
      {",baud=9600", "missing path"},
      {"x.vcd,baud=0", "bad option 'baud=0'"},
      {"x.vcd,baud=fast", "bad option 'baud=fast'"},
      {"x.vcd,format=8X1", "bad option 'format=8X1'"},
      {"x.vcd,delay=-1", "bad option 'delay=-1'"},
      {"x.vcd,delay=86400001", "bad option 'delay=86400001'"},
      {"x.vcd,channel=", "bad option 'channel='"},
      {"x.vcd,rate=0", "bad option 'rate=0'"},
  };
  for (const auto& c : bad) {
    error.clear();
    EXPECT_FALSE(ReplayFarEnd::parse_spec(c.arg, &path, &o, &error)) << c.arg;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.arg << ": " << error;
  }
}

// Each frame waits the idle time the capture had after the frame before;
// one that starts before that one ended follows it back to back.
TEST(ReplaySpec, IdleTimesComeFromTheCapturesStartsAndLengths) {
  auto frame = [](uint64_t t, uint32_t baud, uint16_t break_bits = 0) {
    WireFrame f;
    f.t_start_ns = t;
    f.baud = baud;
    f.break_bits = break_bits;
    return f;
  };
  // 10 bits at 1 Mbit/s: 10 us a frame; a break of 30 bits lasts 31 us.
  const std::vector<WireFrame> frames = {frame(5000, 1000000), frame(15000, 1000000), frame(40000, 1000000, 30),
                                         frame(60000, 1000000), frame(100000, 1000000)};
  std::vector<uint64_t> idle;
  for (const auto& t : ReplayFarEnd::timed(frames, 2000000)) idle.push_back(t.idle_before_ns);
  EXPECT_EQ(idle, (std::vector<uint64_t>{2005000, 0, 15000, 0, 29000}));
}

}  // namespace
}  // namespace drvuart::sim::io
