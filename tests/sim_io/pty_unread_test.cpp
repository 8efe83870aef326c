// What a PTY far end has handed to the kernel that its client has not read
// yet: counted as unread until the client has it (the board's end waits
// for that), and taken back at the end so that it counts as not delivered.
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "io/pty_far_end.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

struct Attached {
  std::unique_ptr<PtyFarEnd> pty;
  FakeLine line;
  UniqueFd client;
};

std::unique_ptr<Attached> attach_with_client() {
  auto a = std::make_unique<Attached>();
  std::string error;
  a->pty = PtyFarEnd::open("", &error);
  EXPECT_NE(a->pty, nullptr) << error;
  if (!a->pty) return nullptr;
  a->pty->attach(a->line);
  a->client = UniqueFd(::open(a->pty->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_GE(a->client.get(), 0) << std::strerror(errno);
  return a;
}

// More than the line discipline holds: the rest waits in the flip buffer,
// and moves on only after the client has read what the discipline held.
// Unread stays above 0 right after each such read while anything is left,
// and is 0 exactly when the client has it all.
TEST(PtyUnread, UnreadEndsExactlyWhenTheClientHasEverything) {
  auto a = attach_with_client();
  ASSERT_TRUE(a && a->client);
  const auto data = pattern_range(0, 10000);
  a->pty->from_port(data.data(), data.size());
  ASSERT_TRUE(eventually([&] { return a->pty->counts().queued == 0; }));
  std::vector<uint8_t> got;
  int rounds = 0;
  while (got.size() < data.size() && ++rounds < 10000) {
    // Just what the discipline holds now, so the flip buffer has had no
    // time to move on when the far end is asked.
    int held = 0;
    ASSERT_EQ(::ioctl(a->client.get(), FIONREAD, &held), 0);
    if (held == 0) {
      pollfd p{a->client.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    std::vector<uint8_t> part(static_cast<size_t>(held));
    const ssize_t n = ::read(a->client.get(), part.data(), part.size());
    ASSERT_GT(n, 0);
    got.insert(got.end(), part.begin(), part.begin() + n);
    if (got.size() < data.size()) {
      EXPECT_GT(a->pty->counts().unread, 0u) << "after " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(a->pty->counts().unread, 0u);
}

// At the end the far end takes back what the client has not read: it then
// counts as queued, not delivered, every byte still accounted once, and the
// client gets nothing more, also of what the port sends after.
TEST(PtyUnread, WithdrawTakesBackWhatTheClientDidNotRead) {
  auto a = attach_with_client();
  ASSERT_TRUE(a && a->client);
  const auto data = pattern_range(0, 9000);
  a->pty->from_port(data.data(), data.size());
  ASSERT_TRUE(eventually([&] { return a->pty->counts().queued == 0; }));
  ASSERT_EQ(read_exact(a->client.get(), 1000), pattern_range(0, 1000));

  a->pty->withdraw();
  FarEndCounts c = a->pty->counts();
  EXPECT_EQ(c.delivered, 1000u);
  EXPECT_EQ(c.queued, 8000u);
  EXPECT_EQ(c.unread, 0u);
  EXPECT_EQ(c.dropped_no_client + c.dropped_slow, 0u);

  const uint8_t late[3] = {1, 2, 3};
  a->pty->from_port(late, sizeof late);
  c = a->pty->counts();
  EXPECT_EQ(c.delivered, 1000u);
  EXPECT_EQ(c.queued, 8003u);
  EXPECT_TRUE(stays_silent(a->client.get()));
}

}  // namespace
}  // namespace drvuart::sim::io
