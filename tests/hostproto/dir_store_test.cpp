// The directory store: every device path resolves beneath the root or is refused, with both
// resolvers (openat2 where the kernel has it, the component walk otherwise); read-only unless
// writable; files created 0644 on open; data synced on close.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Runs DirFileStore on real files in a temporary tree and compares the errno, reason, length and
// bytes it returns with literal expectations. Tests that need files build their own Tree, so what
// one creates cannot reach another. A table-driven test takes each path through both resolvers,
// and a fixture makes files the system itself will not open for writing. A write goes through
// open, begin_write, write and close in that order. Two tests put HostFsServer in front of the
// store, so the errno is also checked as it appears in answer frames and log lines.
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
    // mkdtemp overwrites the six X characters in place, which is why the template is a mutable
    // string and is read back afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    top_ = templ;
    root_ = top_ / "root";
    fs::create_directories(root_ / "sub");
    put(root_ / "a.txt", "hello");
    put(root_ / "sub" / "b.txt", "bee");
    put(top_ / "outside.txt", "secret");
    // A relative link target is resolved from the directory that holds the link: "a.txt" here and
    // "../a.txt" in sub both end at root/a.txt, while "../outside.txt" in root ends next to the
    // root, outside it.
    fs::create_symlink("a.txt", root_ / "in_link");
    fs::create_symlink("../a.txt", root_ / "sub" / "up_link");
    fs::create_symlink("../outside.txt", root_ / "out_link");
    fs::create_symlink(top_ / "outside.txt", root_ / "abs_link");
    // The target is TOP itself, so "sub_out/outside.txt" has no ".." in its text and yet names the
    // file outside. A check on the path string alone would let it through.
    fs::create_symlink("..", root_ / "sub_out");
    // The target does not exist. An open that creates files and follows this link would make
    // TOP/nowhere.txt, which the confinement test looks for.
    fs::create_symlink("../nowhere.txt", root_ / "dangling_out");
    fs::create_hard_link(top_ / "outside.txt", root_ / "hard_out");
    ::mkfifo((root_ / "fifo").c_str(), 0644);
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  const fs::path& top() const { return top_; }
  const fs::path& root() const { return root_; }

 private:
  fs::path top_, root_;
};

enum class Resolver { openat2, walk };

// One path with the outcome wanted from each resolver. The two differ where a symlink is involved,
// so a single errno would not do.
struct PathCase {
  const char* name;
  std::string path;
  bool writable;
  // Expected open result per resolver: 0 = opened, else the errno.
  int open2_error;
  int walk_error;
  // Stays null in rows that expect a refusal, since there is nothing to read.
  const char* content = nullptr;  // checked with a read when opened
};

// openat2 follows links that stay beneath the root and answers EXDEV for those that leave it; the
// walk answers ELOOP for a link wherever it points. A missing file in a read-only store gives
// EROFS, not ENOENT, because opening it would have meant creating it. The NulByte row passes its
// length of 7 (five characters, the NUL and an 'x') because a plain C string would stop at the NUL
// and turn into the valid name "a.txt".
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
    {"MissingReadOnlyIsNotCreated", "missing.txt", false, EROFS, EROFS},
    {"MissingInMissingDirectory", "nodir/x.txt", true, ENOENT, ENOENT},
    {"ThroughAFile", "a.txt/x", false, ENOTDIR, ENOTDIR},
    {"NulByte", std::string("a.txt\0x", 7), false, EINVAL, EINVAL},
    // A trailing '/' (or "/.") says the name is a directory.
    {"TrailingSlashAfterAFile", "a.txt/", false, ENOTDIR, ENOTDIR},
    {"TrailingSlashAfterAFileWritable", "a.txt/", true, ENOTDIR, ENOTDIR},
    {"TrailingSlashDotAfterAFile", "sub/b.txt/.", false, ENOTDIR, ENOTDIR},
    {"TrailingSlashesAfterAFile", "a.txt//", false, ENOTDIR, ENOTDIR},
    {"TrailingSlashAfterAMissingFileCreatesNothing", "new.txt/", true, ENOENT, ENOENT},
    {"TrailingSlashAfterADirectory", "sub/", false, EISDIR, EISDIR},
    {"TrailingSlashAfterALinkToAFile", "in_link/", false, ENOTDIR, ELOOP},
    // A hard link is the file itself: one made inside the root to a file outside is served
    // (nothing in the name tells it apart).
    {"HardLinkToAFileOutsideIsServed", "hard_out", false, 0, 0, "secret"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Confinement : public ::testing::TestWithParam<std::tuple<Resolver, PathCase>> {};

TEST_P(Confinement, ResolvesBeneathTheRootOrRefuses) {
  const auto& [resolver, c] = GetParam();
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), c.writable, &error);
  ASSERT_TRUE(store) << error;
  // The store picks its resolver in create(), so the openat2 half can run only if it was picked;
  // otherwise the case is skipped, not failed.
  if (resolver == Resolver::openat2) {
    if (!store->uses_openat2()) GTEST_SKIP() << "this kernel (or emulator) has no openat2";
  } else {
    // Forces the walk even on a kernel that has openat2, so one machine can exercise both
    // resolvers.
    store->set_use_openat2(false);
    ASSERT_FALSE(store->uses_openat2());
  }
  const int want = resolver == Resolver::openat2 ? c.open2_error : c.walk_error;
  uint64_t length = 0;
  const StoreResult r = store->open(c.path, &length);
  EXPECT_EQ(r.error, want) << r.why;
  // The length reported by open sizes the buffer, so a wrong length shows up before the bytes are
  // compared.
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
    // Each operation takes the path afresh, so a refusal by open alone would not prove that read,
    // begin_write and close resolve it in the same strict way.
    EXPECT_FALSE(store->read(c.path, 0, std::span<uint8_t>(&b, 1)).ok());
    EXPECT_FALSE(store->begin_write(c.path).ok());
    uint64_t l = 0;
    EXPECT_FALSE(store->close(c.path, &l).ok());
  }
  // These checks run after opened and refused cases alike. Each absent name belongs to a row that
  // would create it if confinement failed: "../made.txt" gives made.txt, the dangling link gives
  // nowhere.txt, and "new.txt/" would give new.txt if its trailing slash were dropped.
  EXPECT_EQ(slurp(tree.top() / "outside.txt"), "secret");
  EXPECT_FALSE(fs::exists(tree.top() / "made.txt"));
  EXPECT_FALSE(fs::exists(tree.top() / "nowhere.txt"));
  EXPECT_FALSE(fs::exists(tree.root() / "new.txt"));
  EXPECT_FALSE(fs::exists(tree.root() / "missing.txt"));
}

INSTANTIATE_TEST_SUITE_P(Paths, Confinement,
                         ::testing::Combine(::testing::Values(Resolver::openat2, Resolver::walk),
                                            ::testing::ValuesIn(kPaths)),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the rows
                           // use CamelCase names, giving for example "Walk_PlainName".
                           return std::string(std::get<0>(info.param) == Resolver::openat2 ? "Openat2_" : "Walk_") +
                                  std::get<1>(info.param).name;
                         });

TEST(DirStore, ReadOnlyRefusesWritesAndCreatesNothingAndSaysHowToAllowThem) {
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), false, &error);
  ASSERT_TRUE(store) << error;
  // The hint is the text that ends up in brackets after "read-only" in the reasons checked below.
  store->set_writable_hint("start with -w");
  uint64_t length = 0;
  ASSERT_TRUE(store->open("a.txt", &length).ok());
  const StoreResult w = store->begin_write("a.txt");
  EXPECT_EQ(w.error, EROFS);
  EXPECT_EQ(w.why, "read-only (start with -w)");
  const uint8_t data[] = {'X'};
  // Writing without a successful begin_write has to fail as well; the file's content is compared
  // at the end.
  EXPECT_FALSE(store->write("a.txt", 0, data).ok());
  const StoreResult created = store->open("new.txt", &length);
  EXPECT_EQ(created.error, EROFS);
  // rfind with position 0 matches only at the start, so this is a prefix test. What follows the
  // prefix is left open.
  EXPECT_EQ(created.why.rfind("read-only (start with -w): ", 0), 0u) << created.why;
  EXPECT_FALSE(fs::exists(tree.root() / "new.txt"));
  // A read of a missing file is not about writing.
  uint8_t b = 0;
  EXPECT_EQ(store->read("new.txt", 0, std::span<uint8_t>(&b, 1)).error, ENOENT);
  EXPECT_TRUE(store->close("a.txt", &length).ok());
  EXPECT_EQ(slurp(tree.root() / "a.txt"), "hello");
}

// Files that refuse writing although the read-only store would serve them: the writable store
// serves them for reading and refuses their writes, saying why.
class WriteRefusingFile : public ::testing::TestWithParam<std::string> {
 protected:
  // Runs before the fixture's members are destroyed, so the attribute is gone by the time ~Tree
  // deletes the directory. An immutable or append-only file cannot be unlinked and would leave the
  // scratch tree behind.
  void TearDown() override {
    if (flags_set_) {
      // Opened for reading because the attribute still blocks opening for writing; changing the
      // flags needs no write access on the descriptor.
      const int fd = ::open((tree_.root() / "f").c_str(), O_RDONLY);
      int none = 0;
      if (fd >= 0) {
        ::ioctl(fd, FS_IOC_SETFLAGS, &none);
        ::close(fd);
      }
    }
    // The test for a positive pid matters: child_ starts at -1, and kill(-1, SIGKILL) would signal
    // every process the user may signal. The waitpid afterwards reaps the child so that no zombie
    // stays.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  // Makes TREE/root/f refuse writing; the reason to skip where this system cannot.
  std::string make(const std::string& kind, std::string* content) {
    const fs::path f = tree_.root() / "f";
    if (kind == "running program") {
      // A program being run cannot be opened for writing (ETXTBSY); no privilege needed.
      fs::copy_file("/bin/sleep", f);
      // Gives the owner read, write and execute, so that a refusal to write can come only from the
      // program running and not from the mode bits.
      fs::permissions(f, fs::perms::owner_all);
      char* argv[] = {const_cast<char*>(f.c_str()), const_cast<char*>("60"), nullptr};
      if (::posix_spawn(&child_, f.c_str(), nullptr, nullptr, argv, environ) != 0) return "cannot run a copy of /bin/sleep";
      // Tries the condition for real instead of assuming it. If the open succeeds the test is
      // skipped, and TearDown still ends the child.
      const int probe = ::open(f.c_str(), O_RDWR);
      if (probe >= 0) {
        ::close(probe);
        return "this kernel lets a running program be opened for writing";
      }
      *content = slurp(f);
      return "";
    }
    put(f, "fixed");
    *content = "fixed";
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) return "cannot open the file";
    int flags = 0;
    const int got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // Added to the flags just read, so attributes the file system set by itself are kept.
    flags |= kind == "immutable" ? FS_IMMUTABLE_FL : FS_APPEND_FL;
    const int set = got == 0 ? ::ioctl(fd, FS_IOC_SETFLAGS, &flags) : -1;
    // Saved before close(), which may change errno, because the skip message below reports it.
    const int e = errno;
    ::close(fd);
    if (set != 0) {
      return "cannot make the file " + kind + " here (" + std::strerror(e) +
             "): the file system lacks the attribute, or we lack CAP_LINUX_IMMUTABLE";
    }
    // Set only once the attribute is in place, so TearDown undoes nothing that was not done.
    flags_set_ = true;
    return "";
  }
  Tree tree_;
  pid_t child_ = -1;
  bool flags_set_ = false;
};

TEST_P(WriteRefusingFile, IsServedForReadingAndItsWritesAreRefused) {
  std::string content;
  const std::string skip = make(GetParam(), &content);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Opening a running program for writing gives ETXTBSY. An immutable file, or an append-only one
  // opened without O_APPEND, gives EPERM.
  const int want = GetParam() == "running program" ? ETXTBSY : EPERM;
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    std::string error;
    auto store = DirFileStore::create(tree_.root().string(), true, &error);
    ASSERT_TRUE(store) << error;
    // Moves on to the walk pass; GTEST_SKIP would leave the test and lose it.
    if (openat2 && !store->uses_openat2()) continue;
    store->set_use_openat2(openat2);
    std::vector<RequestRecord> log;
    HostFsServer server(*store, [&](const RequestRecord& r) { log.push_back(r); });
    std::vector<uint8_t> out;
    const std::string in = open_req("f") + read_req("f", 0, 5) + write_req("f", 0, "XY") + close_req("f");
    drvuart::test::feed_all(server, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()),
                            out);
    // The open succeeds with the file's length although the store is writable, the read gives the
    // first five bytes, the write carries the errno in its status value, and the close reports the
    // unchanged length.
    const std::string expected = status(0xD0, static_cast<uint32_t>(content.size())) + read_ok(content.substr(0, 5)) +
                                 status(kStatusRefused, static_cast<uint32_t>(want)) +
                                 status(0xD1, static_cast<uint32_t>(content.size()));
    EXPECT_TRUE(std::string(out.begin(), out.end()) == expected);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].result, std::string("refused: open for reading only, not writable: ") + std::strerror(want));
    // Compared inside EXPECT_TRUE so that a mismatch does not print a whole executable.
    EXPECT_TRUE(slurp(tree_.root() / "f") == content);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteRefusingFile, ::testing::Values("running program", "immutable", "append-only"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Turns "append-only" into "append_only", as test names may not hold
                           // spaces or hyphens.
                           for (char& c : n)
                             if (c == ' ' || c == '-') c = '_';
                           return n;
                         });

TEST(DirStore, WritableCreatesWith0644WritesAtOffsetsAndSyncsOnClose) {
  Tree tree;
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), true, &error);
  ASSERT_TRUE(store) << error;
  // The kernel strips umask bits from the mode of a new file, so a user's mask of 077 would turn
  // 0644 into 0600. Fixing it at 022 makes the mode check independent of the environment.
  const mode_t old_mask = ::umask(022);
  // Starts at a wrong value, so that 0 afterwards proves open stored the length.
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
  // The later bytes go first: five at offset 3, then two at offset 0. Offset 2 is never written
  // and reads as zero, which gives "hi\0world" and a length of 3 + 5 = 8.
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
  // Two bytes from offset 4 would end at 6 in a file of 5. The store reports ENODATA and does not
  // hand back the one byte that is there.
  EXPECT_EQ(store->read("a.txt", 4, b).error, ENODATA);
}

TEST(DirStore, AFileWeMayNotWriteIsStillServedForReading) {
  // Mode bits do not stop root (CAP_DAC_OVERRIDE), so EACCES cannot be made here as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file whatever its mode bits";
  Tree tree;
  fs::permissions(tree.root() / "a.txt", fs::perms::owner_read);
  std::string error;
  auto store = DirFileStore::create(tree.root().string(), true, &error);
  ASSERT_TRUE(store) << error;
  uint64_t length = 0;
  ASSERT_TRUE(store->open("a.txt", &length).ok());
  // The open above succeeded, so the lack of write permission surfaces only when a write begins.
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
  // Both refusals carry EXDEV as their value, and "ell" is three bytes of "hello" from offset 1.
  // The refused read still gets the six bytes it asked for, as zeros behind FILE_ERROR, so the
  // device can count its way to FILE_END.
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
