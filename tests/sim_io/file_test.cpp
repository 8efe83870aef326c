// file:PATH: appends what the port sends, flushes on detach and by itself
// while attached, creates the file 0644.
#include "io/file_far_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_services.h"
#include "io_test_util.h"

namespace drvuart::sim::io {
namespace {

using namespace test;

TEST(FileFarEnd, AppendsToWhatIsThereAndFlushesOnDetach) {
  TempDir dir;
  const std::string path = dir.file("capture.bin");
  { std::ofstream(path, std::ios::binary) << "earlier run\n"; }

  std::string expected = "earlier run\n";
  for (int run = 0; run < 2; ++run) {
    std::string error;
    auto file = FileFarEnd::open(path, &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->describe(), "file " + path);
    FakeLine line;
    file->attach(line);
    // More than one flush threshold, in port-sized pieces.
    const auto data = pattern_range(run * 100000, run * 100000 + 10000);
    for (size_t off = 0; off < data.size(); off += 7) {
      file->from_port(data.data() + off, std::min<size_t>(7, data.size() - off));
    }
    expected.append(data.begin(), data.end());
    file->detach();
    EXPECT_EQ(file->stats().written, data.size());
    EXPECT_EQ(file->stats().dropped, 0u);
    EXPECT_EQ(line.total(), 0u);  // a capture sends nothing to the port
    ASSERT_EQ(read_file(path).size(), expected.size());
    EXPECT_TRUE(read_file(path) == expected);
  }
}

TEST(FileFarEnd, FlushesBelowTheThresholdWithoutDetach) {
  TempDir dir;
  const std::string path = dir.file("capture.txt");
  std::string error;
  auto file = FileFarEnd::open(path, &error);
  ASSERT_TRUE(file) << error;
  FakeLine line;
  file->attach(line);
  file->from_port(reinterpret_cast<const uint8_t*>("login: "), 7);
  EXPECT_TRUE(eventually([&] { return read_file(path) == "login: "; }));
  file->from_port(reinterpret_cast<const uint8_t*>("root\n"), 5);
  EXPECT_TRUE(eventually([&] { return read_file(path) == "login: root\n"; }));
}

TEST(FileFarEnd, NewFileIsMode0644) {
  TempDir dir;
  const std::string path = dir.file("new.cap");
  const mode_t old = ::umask(0);
  std::string error;
  auto file = FileFarEnd::open(path, &error);
  ::umask(old);
  ASSERT_TRUE(file) << error;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A file that takes nothing (a full disk): every byte is counted as dropped,
// none as queued once the wire is gone, and the run of drops is logged once.
TEST(FileFarEnd, DropsOfAFullFileAreCountedAndLoggedOnce) {
  board::KernelLog::instance().clear();
  std::string error;
  auto file = FileFarEnd::open("/dev/full", &error);
  ASSERT_TRUE(file) << error;
  FakeLine line;
  file->attach(line);
  const auto data = pattern_range(0, 20000);
  for (size_t off = 0; off < data.size(); off += 1000) file->from_port(data.data() + off, 1000);
  // Sent = written + dropped + queued while the wire runs...
  EXPECT_TRUE(eventually([&] { return file->counts().dropped_failed > 0; }));
  FarEndCounts c = file->counts();
  EXPECT_EQ(c.delivered + c.dropped_failed + c.queued, data.size());
  file->detach();
  // ...and nothing is left in hand once it is gone.
  c = file->counts();
  EXPECT_EQ(c.delivered, 0u);
  EXPECT_EQ(c.dropped_failed, data.size());
  EXPECT_EQ(c.queued, 0u);
  EXPECT_EQ(file->stats().last_errno, ENOSPC);
  auto& log = board::KernelLog::instance();
  EXPECT_EQ(log.count("bytes dropped"), 1u) << log.text();
  EXPECT_EQ(log.count("file /dev/full: 20000 bytes dropped (write failed: "), 1u) << log.text();
}

TEST(FileFarEnd, UnwritablePathIsReported) {
  TempDir dir;
  const std::string path = dir.file("missing/dir/capture");
  std::string error;
  EXPECT_EQ(FileFarEnd::open(path, &error), nullptr);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// A FIFO: refused at once without a reader (an open that waits for one would hold the board);
// with one, every byte reaches it however slowly it reads.
TEST(FileFarEnd, AFifoNeedsAReaderAndGetsEveryByte) {
  TempDir dir;
  const std::string path = dir.file("capture.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string error;
  EXPECT_EQ(FileFarEnd::open(path, &error), nullptr);
  EXPECT_EQ(error, "file " + path + ": a FIFO with no reader (start the reader first)");

  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);  // full after a page: the writer has to wait
  auto file = FileFarEnd::open(path, &error);
  ASSERT_TRUE(file) << error;
  FakeLine line;
  file->attach(line);
  const auto data = pattern_range(0, 200000);
  for (size_t off = 0; off < data.size(); off += 1000) file->from_port(data.data() + off, 1000);
  std::vector<uint8_t> got;
  const auto until = std::chrono::steady_clock::now() + kMustHappen;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[1024];  // less than the writer offers each time
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  file->detach();
  ::close(reader);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
  EXPECT_EQ(file->stats().written, data.size());
  EXPECT_EQ(file->stats().dropped, 0u);
}

}  // namespace
}  // namespace drvuart::sim::io
