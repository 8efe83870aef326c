// make_far_end: what each spelling makes, and the error text of every
// malformed one.
#include "io/far_end_factory.h"

#include <gtest/gtest.h>

#include "io/file_far_end.h"
#include "io/pty_far_end.h"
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
  EXPECT_NE(error.find("pty[:LINK], tcp:[HOST:]PORT or file:PATH"), std::string::npos) << error;
}

}  // namespace
}  // namespace drvuart::sim::io
