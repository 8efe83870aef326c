// The directory store: every device path resolves beneath the root or is refused, with both
// resolvers (openat2 where the kernel has it, the component walk otherwise); read-only unless
// writable; files created 0644 on open; data synced on close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scratch_files.h"
#include "drive.h"
#include "frames.h"
#include "hostfs_server.h"

namespace drvuart::hostproto {
namespace {

namespace fs = std::filesystem;
using namespace drvuart::test::frames;

std::string slurp(const fs::path& p) { return drvuart::testing::file_text(p.string()); }

void put(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A scratch directory: TOP/root is served, TOP/outside.txt lies next to it.
class Tree {
 public:
  Tree() {
    std::string templ = (fs::temp_directory_path() / "hostfs-store-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    top_ = templ;
    root_ = top_ / "root";
    fs::create_directories(root_ / "sub");
    put(root_ / "a.txt", "hello");
    put(root_ / "sub" / "b.txt", "bee");
    put(top_ / "outside.txt", "secret");
    fs::create_symlink("a.txt", root_ / "in_link");
    fs::create_symlink("../a.txt", root_ / "sub" / "up_link");
    fs::create_symlink("../outside.txt", root_ / "out_link");
    fs::create_symlink(top_ / "outside.txt", root_ / "abs_link");
    fs::create_symlink("..", root_ / "sub_out");
    fs::create_symlink("../nowhere.txt", root_ / "dangling_out");
    ::mkfifo((root_ / "fifo").c_str(), 0644);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  const fs::path& top() const { return top_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path top_, root_;
};

enum class Resolver { openat2, walk };

struct PathCase {
  const char* name;
  std::string path;
  bool writable;
  // Expected open result per resolver: 0 = opened, else the errno.
  int open2_error;
  int walk_error;
  const char* content = nullptr;  // checked with a read when opened
};

const PathCase kPaths[] = {
    {"PlainName", "a.txt", false, 0, 0, "hello"},
    {"LeadingSlashIsRelativeToTheRoot", "/a.txt", false, 0, 0, "hello"},
    {"ManyLeadingSlashes", "///sub/b.txt", false, 0, 0, "bee"},
    {"Subdirectory", "sub/b.txt", false, 0, 0, "bee"},
    {"DotDotThatStaysInside", "sub/../a.txt", false, 0, 0, "hello"},
    {"DotComponents", "./sub/./b.txt", false, 0, 0, "bee"},
    {"DotDotOutOfTheRoot", "../outside.txt", false, EXDEV, EXDEV},
    {"DotDotOutAfterADescent", "sub/../../outside.txt", false, EXDEV, EXDEV},
    {"AbsoluteDotDotOut", "/../outside.txt", false, EXDEV, EXDEV},
    {"SymlinkInsideTheRoot", "in_link", false, 0, ELOOP, "hello"},
    {"SymlinkUpButStillInside", "sub/up_link", false, 0, ELOOP, "hello"},
    {"RelativeSymlinkOut", "out_link", false, EXDEV, ELOOP},
    {"AbsoluteSymlinkOut", "abs_link", false, EXDEV, ELOOP},
    {"DirectorySymlinkOut", "sub_out/outside.txt", false, EXDEV, ELOOP},
    {"DanglingSymlinkOutIsNotCreatedOutside", "dangling_out", true, EXDEV, ELOOP},
    {"CreationThroughDotDotOut", "../made.txt", true, EXDEV, EXDEV},
    {"ADirectory", "sub", false, EISDIR, EISDIR},
    {"TheRootItself", "", false, EISDIR, EISDIR},
    {"TheRootAsSlash", "/", true, EISDIR, EISDIR},
    {"AFifoDoesNotHang", "fifo", false, EISDIR, EISDIR},
    {"MissingReadOnly", "missing.txt", false, ENOENT, ENOENT},
    {"MissingInMissingDirectory", "nodir/x.txt", true, ENOENT, ENOENT},
    {"ThroughAFile", "a.txt/x", false, ENOTDIR, ENOTDIR},
    {"NulByte", std::string("a.txt\0x", 7), false, EINVAL, EINVAL},
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Confinement : public ::testing::TestWithParam<std::tuple<Resolver, PathCase>> {};

TEST_P(Confinement, ResolvesBeneathTheRootOrRefuses) {
  const auto& [resolver, c] = GetParam();
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), c.writable, &error);
  ASSERT_TRUE(store) << error;
  if (resolver == Resolver::openat2) {
    if (!store->uses_openat2()) GTEST_SKIP() << "this kernel (or emulator) has no openat2";
  } else {
    store->set_use_openat2(false);
    ASSERT_FALSE(store->uses_openat2());
  }
  const int want = resolver == Resolver::openat2 ? c.open2_error : c.walk_error;
  uint64_t length = 0;
  const StoreResult r = store->open(c.path, &length);
  EXPECT_EQ(r.error, want) << r.why;
  if (want == 0 && c.content) {
    EXPECT_EQ(length, std::string(c.content).size());
    std::string buf(length, '\0');
    ASSERT_TRUE(store->read(c.path, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())).ok());
    EXPECT_EQ(buf, c.content);
  }
  if (want != 0) {
    EXPECT_FALSE(r.why.empty());
    // Refused means refused for the other operations too, and nothing appeared outside.
    uint8_t b = 0;
    EXPECT_FALSE(store->read(c.path, 0, std::span<uint8_t>(&b, 1)).ok());
    EXPECT_FALSE(store->begin_write(c.path).ok());
    uint64_t l = 0;
    EXPECT_FALSE(store->close(c.path, &l).ok());
  }
  EXPECT_EQ(slurp(tree.top() / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(tree.top() / "made.txt"));
  EXPECT_FALSE(fs::exists(tree.top() / "nowhere.txt"));
}

INSTANTIATE_TEST_SUITE_P(Paths, Confinement,
                         ::testing::Combine(::testing::Values(Resolver::openat2, Resolver::walk),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Resolver::openat2 ? "Openat2_" : "Walk_") +
                                  std::get<1>(info.param).name;
                         });

TEST(DirStore, ReadOnlyRefusesWritesAndCreatesNothing) {
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), false, &error);
  ASSERT_TRUE(store) << error;
  uint64_t length = 0;
  ASSERT_TRUE(store->open("a.txt", &length).ok());
  const StoreResult w = store->begin_write("a.txt");
  EXPECT_EQ(w.error, EROFS);
  const uint8_t data[] = {'X'};
  EXPECT_FALSE(store->write("a.txt", 0, data).ok());
  EXPECT_EQ(store->open("new.txt", &length).error, ENOENT);
  EXPECT_FALSE(fs::exists(tree.root() / "new.txt"));
  EXPECT_TRUE(store->close("a.txt", &length).ok());
  EXPECT_EQ(slurp(tree.root() / "a.txt"), "hello");
}

TEST(DirStore, WritableCreatesWith0644WritesAtOffsetsAndSyncsOnClose) {
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), true, &error);
  ASSERT_TRUE(store) << error;
  const mode_t old_mask = ::umask(022);
  uint64_t length = 99;
  ASSERT_TRUE(store->open("sub/new.bin", &length).ok());
  ::umask(old_mask);
  EXPECT_EQ(length, 0u);
  struct stat st{};
  ASSERT_EQ(::stat((tree.root() / "sub" / "new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(store->begin_write("sub/new.bin").ok());
  const uint8_t tail[] = {'w', 'o', 'r', 'l', 'd'};
  const uint8_t head[] = {'h', 'i'};
  ASSERT_TRUE(store->write("sub/new.bin", 3, tail).ok());
  ASSERT_TRUE(store->write("sub/new.bin", 0, head).ok());
  ASSERT_TRUE(store->close("sub/new.bin", &length).ok());
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(slurp(tree.root() / "sub" / "new.bin"), std::string("hi\0world", 8));
  // Closing a file that is not open here (a server restarted since the device opened it) still
  // syncs it; reading one reopens it on demand.
  ASSERT_TRUE(store->close("a.txt", &length).ok());
  EXPECT_EQ(length, 5u);
  uint8_t b[2] = {};
  ASSERT_TRUE(store->read("a.txt", 3, b).ok());
  EXPECT_EQ(b[0], 'l');
  EXPECT_EQ(b[1], 'o');
  EXPECT_EQ(store->read("a.txt", 4, b).error, ENODATA);
}

TEST(DirStore, AFileWeMayNotWriteIsStillServedForReading) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Tree tree;
  fs::permissions(tree.root() / "a.txt", fs::perms::owner_read);
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), true, &error);
  ASSERT_TRUE(store) << error;
  uint64_t length = 0;
  ASSERT_TRUE(store->open("a.txt", &length).ok());
  EXPECT_EQ(store->begin_write("a.txt").error, EACCES);
}

TEST(DirStore, MissingRootIsAnError) {
  std::string error;
  EXPECT_FALSE(DirFileStore::create("/nonexistent/dir", true, &error));
  EXPECT_NE(error.find("/nonexistent/dir"), std::string::npos) << error;
}

// Through the server: a refused path gets a failure status and a logged reason, and the device
// keeps its framing (exactly 23 bytes back).
TEST(DirStore, ServerRefusesEscapesWithAFailureStatusAndLogsThem) {
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), true, &error);
  ASSERT_TRUE(store) << error;
  std::vector<RequestRecord> log;
  HostFsServer server(*store, [&](const RequestRecord& r) { log.push_back(r); });
  std::vector<uint8_t> out;
  const std::string in = open_req("../outside.txt") + write_req("../outside.txt", 0, "pwned") + open_req("a.txt") +
                         read_req("a.txt", 1, 3) + read_req("../outside.txt", 0, 6);
  drvuart::test::feed_all(server, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  const std::string expected = status(kStatusRefused, EXDEV) + status(kStatusRefused, EXDEV) + status(0xD0, 5) +
                               read_ok("ell") + read_error(6);
  EXPECT_EQ(std::string(out.begin(), out.end()), expected);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].result, "refused: escapes the root");
  EXPECT_EQ(log[4].result, "FILE_ERROR: escapes the root");
  EXPECT_EQ(slurp(tree.top() / "outside.txt"), "secret");
}

}  // namespace
}  // namespace drvuart::hostproto
