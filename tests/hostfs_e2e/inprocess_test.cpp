// The device's host file operations against the real server core on uart2's
// far end, in one process: the board's `hostfs:` wire over a directory. The
// edge cases that matter as one table of scenarios, files of the sizes that
// sit at the part boundaries, and wire faults from the model (drops, flips):
// an error code or the right data, never a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <variant>

#include "core_fixture.h"
#include "hostfs_wire.h"
#include "uart_drv.h"

namespace drvuart::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class ServedDir : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "hostfs-e2e.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    outside_ = root_.string() + "-outside";
    fs::create_directory(outside_);
    x_uart_fSetTimeout(UART_FILE_HOST_ALLOWANCE_MS);
  }
  void TearDown() override {
    CoreTest::TearDown();
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(outside_, ec);
  }
  void serve(bool writable) {
    std::string error;
    auto wire = boardtool::HostFsWire::create(root_.string(), writable, &error);
    ASSERT_NE(wire, nullptr) << error;
    board().connect(2, std::move(wire));
  }
  // Reads the whole of HANDLE in one call; the code, and the data in *out.
  int32_t read_all(HANDLE_T h, uint32_t n, Bytes* out) {
    out->assign(n, 0);
    uint32_t got = 0;
    int32_t ret = static_cast<int32_t>(x_uart_fread(h, out->data(), n, &got));
    out->resize(got);
    return ret;
  }

  fs::path root_;
  fs::path outside_;
};

// ---- the edge cases that matter, as scenarios over a served directory --------------------

// One step of a scenario: a call and what it must give. Handles are the
// ones the scenario's opens returned, by their order (1 = first open; a
// refused open counts too, with handle 0).
struct Step {
  enum Kind { Open, Read, Write, Close, Eof, Length } kind;
  std::string arg;  // Open: the path; Write: the data
  uint32_t handle_or_count = 0;  // Read: count; others: which open's handle
  int32_t ret = 0;
  int64_t out = -1;  // Read/Write: count; Eof: 0/1; Length: length; Open: the handle; -1: not checked
  std::string data;  // Read: the data expected
};

struct Scenario {
  const char* name;
  bool writable;
  std::vector<std::pair<std::string, std::string>> files;  // made before, beneath the root
  std::vector<Step> steps;
  std::vector<std::pair<std::string, std::string>> after;  // file contents expected afterwards
};

Step open(std::string path, int32_t ret, int64_t handle = -1) { return {Step::Open, std::move(path), 0, ret, handle, ""}; }
Step read(uint32_t which, uint32_t count, int32_t ret, std::string data = "", int64_t out = -2) {
  Step s{Step::Read, "", count, ret, out == -2 ? static_cast<int64_t>(data.size()) : out, std::move(data)};
  s.arg = std::to_string(which);
  return s;
}
Step write(uint32_t which, std::string data, int32_t ret, int64_t out) {
  return {Step::Write, std::move(data), which, ret, out, ""};
}
Step close(uint32_t which, int32_t ret) { return {Step::Close, "", which, ret, -1, ""}; }
Step eof(uint32_t which, int64_t value) { return {Step::Eof, "", which, 0, value, ""}; }
Step length(uint32_t which, int32_t ret, int64_t value) { return {Step::Length, "", which, ret, value, ""}; }

const std::string k255(255, 'n');
const std::string k256(256, 'n');
const std::string k100 = std::string(90, 'a') + "0123456789";

const Scenario kScenarios[] = {
    {"ReadTailThenEnd", false, {{"h.bin", k100}},
     {open("h.bin", 0, 1), read(1, 90, 0, std::string(90, 'a')), read(1, 100, 0, "0123456789"), eof(1, 1),
      read(1, 1, UART_FILE_ERR_EOF, "", -1), length(1, 0, 100), close(1, 0)},
     {}},
    {"EmptyFileIsAtItsEnd", false, {{"empty", ""}},
     {open("empty", 0, 1), eof(1, 1), length(1, 0, 0), read(1, 10, UART_FILE_ERR_EOF, "", -1)},
     {}},
    {"LongestPathOpens", false, {{k255, "x"}}, {open(k255, 0, 1), read(1, 5, 0, "x")}, {}},
    {"PathOver255Refused", false, {}, {open(k256, UART_FILE_ERR_PATH)}, {}},
    {"SeparatorInPathRefused", false, {{"a|b", "x"}}, {open("a|b", UART_FILE_ERR_PATH)}, {}},
    {"MissingFileRefusedReadOnly", false, {}, {open("nothere", UART_FILE_ERR_OPEN)}, {}},
    {"DotDotCannotLeaveTheRoot", false, {}, {open("../secret", UART_FILE_ERR_OPEN), open("d/../../secret", UART_FILE_ERR_OPEN)},
     {}},
    {"AbsolutePathIsBeneathTheRoot", false, {{"abs.txt", "inside"}}, {open("/abs.txt", 0, 1), read(1, 6, 0, "inside")},
     {}},
    {"SymlinkOutOfTheRootRefused", false, {}, {open("link", UART_FILE_ERR_OPEN)}, {}},
    {"WritesRefusedWithoutRw", false, {{"ro.txt", "keep"}},
     {open("ro.txt", 0, 1), write(1, "over", UART_FILE_ERR_STATUS, 0), read(1, 4, 0, "keep")}, {{"ro.txt", "keep"}}},
    {"WriteCreatesAndIsOnDisk", true, {},
     {open("new.txt", 0, 1), length(1, 0, 0), write(1, "hello", 0, 5), write(1, "", 0, 0), close(1, 0)},
     {{"new.txt", "hello"}}},
    // The length is the one the open reported: a write does not move it.
    {"WritePastTheLengthKeepsIt", true, {{"w.txt", "abc"}},
     {open("w.txt", 0, 1), write(1, "wxyz", 0, 4), length(1, 0, 3), eof(1, 1), read(1, 1, UART_FILE_ERR_EOF, "", -1),
      close(1, 0)},
     {{"w.txt", "wxyz"}}},
    {"FiveOpenAtOnceSixthRefused", false, {{"1", "one"}, {"2", "two"}, {"3", "three"}, {"4", "four"}, {"5", "five"}},
     {open("1", 0, 1), open("2", 0, 2), open("3", 0, 3), open("4", 0, 4), open("5", 0, 5), open("1", UART_FILE_ERR_OPEN),
      read(5, 4, 0, "five"), read(1, 3, 0, "one"), read(3, 5, 0, "three"), close(2, 0), open("3", 0, 2),
      read(7, 2, 0, "th"), read(3, 5, UART_FILE_ERR_EOF, "", -1)},
     {}},
    {"ClosedHandleIsGone", false, {{"c", "c"}},
     {open("c", 0, 1), close(1, 0), close(1, UART_FILE_ERR_HANDLE), read(1, 1, UART_FILE_ERR_HANDLE, "", -1),
      length(1, UART_FILE_ERR_HANDLE, -1)},
     {}},
};

class EdgeCases : public ServedDir, public ::testing::WithParamInterface<Scenario> {};

TEST_P(EdgeCases, Scenario) {
  const Scenario& sc = GetParam();
  for (const auto& [name, content] : sc.files) put_file(root_ / name, Bytes(content.begin(), content.end()));
  put_file(outside_ / "secret", {'s'});
  fs::create_symlink(outside_ / "secret", root_ / "link");
  serve(sc.writable);

  std::vector<HANDLE_T> handles;  // by the order of the opens
  auto handle = [&](uint32_t which) { return which <= handles.size() ? handles[which - 1] : HANDLE_T(which); };
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    switch (s.kind) {
      case Step::Open: {
        HANDLE_T h = 0;
        EXPECT_EQ(static_cast<int32_t>(x_uart_fopen(s.arg.c_str(), &h)), s.ret) << s.arg;
        handles.push_back(s.ret == 0 ? h : 0);
        if (s.out >= 0) {
          EXPECT_EQ(h, static_cast<HANDLE_T>(s.out));
        }
        break;
      }
      case Step::Read: {
        Bytes got;
        uint32_t which = static_cast<uint32_t>(std::stoul(s.arg));
        EXPECT_EQ(read_all(handle(which), s.handle_or_count, &got), s.ret);
        if (s.out >= 0) {
          EXPECT_EQ(got.size(), static_cast<size_t>(s.out));
          EXPECT_EQ(std::string(got.begin(), got.end()), s.data);
        }
        break;
      }
      case Step::Write: {
        uint32_t n = 0x77;
        EXPECT_EQ(static_cast<int32_t>(x_uart_fwrite(handle(s.handle_or_count), s.arg.data(),
                                                       static_cast<UINT32>(s.arg.size()), &n)),
                  s.ret);
        if (s.out >= 0) {
          EXPECT_EQ(n, static_cast<uint32_t>(s.out));
        }
        break;
      }
      case Step::Close:
        EXPECT_EQ(static_cast<int32_t>(x_uart_fclose(handle(s.handle_or_count))), s.ret);
        break;
      case Step::Eof: {
        BOOL e = 2;
        EXPECT_EQ(x_uart_feof(handle(s.handle_or_count), &e), 0);
        EXPECT_EQ(e, static_cast<BOOL>(s.out));
        break;
      }
      case Step::Length: {
        UINT32 len = 0x77;
        EXPECT_EQ(static_cast<int32_t>(x_uart_fGetlength(handle(s.handle_or_count), &len)), s.ret);
        if (s.out >= 0) {
          EXPECT_EQ(len, static_cast<uint32_t>(s.out));
        }
        break;
      }
    }
  }
  for (const auto& [name, content] : sc.after) {
    EXPECT_EQ(file_bytes(root_ / name), Bytes(content.begin(), content.end())) << name;
  }
  EXPECT_EQ(file_bytes(outside_ / "secret"), Bytes{'s'});
}

INSTANTIATE_TEST_SUITE_P(Table, EdgeCases, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sizes at the part boundaries ----------------------------------------------------------

class Sizes : public ServedDir, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Sizes, ReadAndWrittenByteExact) {
  const uint32_t n = GetParam();
  const Bytes data = pattern(n, n + 1);
  put_file(root_ / "src.bin", data);
  serve(true);

  HANDLE_T in = 0, out = 0;
  ASSERT_EQ(x_uart_fopen("src.bin", &in), 0u);
  UINT32 len = 0;
  ASSERT_EQ(x_uart_fGetlength(in, &len), 0u);
  EXPECT_EQ(len, n);
  Bytes got;
  if (n == 0) {
    EXPECT_EQ(read_all(in, 1, &got), UART_FILE_ERR_EOF);
  } else {
    // Asking for more than there is gives what there is.
    EXPECT_EQ(read_all(in, n + 100, &got), 0);
    EXPECT_EQ(got, data);
  }
  EXPECT_EQ(x_uart_fclose(in), 0u);

  ASSERT_EQ(x_uart_fopen("dst.bin", &out), 0u);
  uint32_t wrote = 0;
  EXPECT_EQ(x_uart_fwrite(out, data.data(), n, &wrote), 0u);
  EXPECT_EQ(wrote, n);
  EXPECT_EQ(x_uart_fclose(out), 0u);
  EXPECT_EQ(file_bytes(root_ / "dst.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Table, Sizes, ::testing::Values(0u, 1u, 65517u, 65518u, 1u << 20),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

// ---- wire faults ------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  bool towards_port;
  sim::WireFaults faults;
  bool data_checked;  // drops cannot turn a frame into another valid one; flips can
};

class WireFault : public ServedDir, public ::testing::WithParamInterface<FaultCase> {};

// Every call ends within its bound with a code of the family; where the
// fault cannot forge a frame (drops), a success carries the right data.
// Flips can: the protocol has no checksum, so a flipped data byte, or a
// flipped offset digit that is still a hex digit, passes as a success. Once
// the faults stop, the next exchange works.
TEST_P(WireFault, ErrorCodeOrRightDataNeverAHang) {
  const FaultCase& c = GetParam();
  const Bytes data = pattern(4096, 11);
  put_file(root_ / "f.bin", data);
  serve(true);
  // Long enough that no exchange the faults spared times out: its answer
  // would then come late and, having the length the next exchange expects,
  // pass for that one's (there are no sequence numbers).
  x_uart_fSetTimeout(DRVUART_SLOW_BUILD ? 2000 : 500);

  HANDLE_T h = 0;
  ASSERT_EQ(x_uart_fopen("f.bin", &h), 0u);
  board().set_faults(2, c.towards_port, c.faults);
  const int rounds = DRVUART_SLOW_BUILD ? 20 : 40;
  int ok = 0, failed = 0, undetected = 0;
  for (int i = 0; i < rounds; ++i) {
    const uint32_t at = static_cast<uint32_t>(i * 512) % 4096;
    UART_DbgFileOp()->i4FilePointer[uart_fGetOpInfo(h)] = static_cast<INT32>(at);
    Background<std::pair<int32_t, Bytes>> op([&] {
      Bytes got(512, 0);
      uint32_t n = 0;
      int32_t ret = static_cast<int32_t>(x_uart_fread(h, got.data(), 512, &n));
      got.resize(ret == 0 ? n : 0);
      return std::make_pair(ret, got);
    });
    ASSERT_TRUE(op.done_within(kMustHappen)) << "round " << i << " hangs";
    auto [ret, got] = op.get();
    if (ret == 0) {
      ++ok;
      if (got != Bytes(data.begin() + at, data.begin() + at + 512)) ++undetected;
    } else {
      ++failed;
      EXPECT_TRUE(ret == UART_FILE_ERR_TIMEOUT || ret == UART_FILE_ERR_MALFORMED || ret == UART_FILE_ERR_HOST_READ)
          << "round " << i << ": " << ret;
    }
  }
  EXPECT_GT(board().fault_counts(2, c.towards_port).dropped + board().fault_counts(2, c.towards_port).flipped, 0u);
  EXPECT_GT(ok, 0) << "no exchange got through";
  if (c.data_checked) {
    EXPECT_EQ(undetected, 0) << "a success with the wrong data";
    EXPECT_GT(failed, 0) << "the faults hit nothing";
  } else {
    // No checksum: a flipped data byte (or offset digit) passes as a success.
    EXPECT_GT(failed + undetected, 0) << "the faults hit nothing";
  }

  board().set_faults(2, c.towards_port, {});
  x_uart_fSetTimeout(UART_FILE_HOST_ALLOWANCE_MS);
  UART_DbgFileOp()->i4FilePointer[uart_fGetOpInfo(h)] = 0;
  Bytes got;
  EXPECT_EQ(read_all(h, 4096, &got), 0);
  EXPECT_EQ(got, data);
}

sim::WireFaults drops(double p, uint64_t seed) {
  sim::WireFaults f;
  f.drop_probability = p;
  f.seed = seed;
  return f;
}
sim::WireFaults flips(double p, uint64_t seed) {
  sim::WireFaults f;
  f.flip_probability = p;
  f.seed = seed;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireFault,
    ::testing::Values(FaultCase{"DropsTowardsHost", false, drops(0.02, 5), true},
                      FaultCase{"DropsTowardsDevice", true, drops(0.001, 6), true},
                      FaultCase{"FlipsTowardsHost", false, flips(0.02, 7), false},
                      FaultCase{"FlipsTowardsDevice", true, flips(0.002, 8), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the wire on its own: one answer at a time, a bounded queue -----------------------------

// A line that takes nothing until it is opened, and records what it took.
class GateLine final : public sim::Line {
 public:
  size_t to_port(const uint8_t* data, size_t n, std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    ++calls_;
    if (!cv_.wait_for(lk, timeout, [&] { return open_; })) return 0;
    taken_.insert(taken_.end(), data, data + n);
    return n;
  }
  uint32_t baud() const override { return 115200; }
  int port() const override { return 2; }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  Bytes taken() {
    std::lock_guard lk(mu_);
    return taken_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  size_t calls_ = 0;
  Bytes taken_;
};

// Many requests at once while the line does not take the first answer: the wire's core takes
// no more of them (one answer held), what the port sends beyond the queue's bound is dropped
// and counted, and once the line takes bytes every answer goes out, in order, byte-exact.
TEST(HostFsWireFlow, AnswersOneAtATimeAsTheLineTakesThemWithABoundedQueue) {
  std::string pattern_dir = (fs::temp_directory_path() / "hostfs-wire.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern_dir.data()), nullptr);
  const fs::path root = pattern_dir;
  const Bytes data = pattern(4096 + 100, 3);
  put_file(root / "f", data);
  std::string error;
  auto wire = boardtool::HostFsWire::create(root.string(), false, &error);
  ASSERT_NE(wire, nullptr) << error;
  GateLine line;
  wire->attach(line);

  constexpr size_t kRequests = 1000;
  std::string requests;
  Bytes expected;
  for (size_t i = 0; i < kRequests; ++i) {
    char fields[17];
    std::snprintf(fields, sizeof fields, "%08x%08x", static_cast<unsigned>(i % 100), 4096u);
    requests += std::string("UART_READf|") + fields + "\r";
    const std::string start = "FILE_START", end = "FILE_END";
    expected.insert(expected.end(), start.begin(), start.end());
    expected.insert(expected.end(), data.begin() + static_cast<ptrdiff_t>(i % 100),
                    data.begin() + static_cast<ptrdiff_t>(i % 100 + 4096));
    expected.insert(expected.end(), end.begin(), end.end());
  }
  wire->from_port(reinterpret_cast<const uint8_t*>(requests.data()), requests.size());
  // The first answer waits for the line (several hand-overs refused); no second request is taken.
  ASSERT_TRUE(eventually([&] { return line.calls() >= 3; }));
  EXPECT_EQ(wire->counters().reads, 1u);
  // Meanwhile more than the queue holds arrives. The serving thread took the requests out of
  // the queue before it answered the first, and takes nothing while it sends: the queue is
  // empty, so exactly the excess is dropped.
  const Bytes flood(boardtool::HostFsWire::kInboundLimit + 1000, 'x');
  wire->from_port(flood.data(), flood.size());
  EXPECT_EQ(wire->inbound_dropped(), 1000u);
  line.open();
  ASSERT_TRUE(eventually([&] { return line.taken().size() >= expected.size(); }));
  EXPECT_TRUE(line.taken() == expected) << "the answers differ";
  EXPECT_TRUE(eventually([&] { return wire->counters().garbage_bytes > 0; }));
  EXPECT_EQ(wire->counters().reads, kRequests);
  wire->detach();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace drvuart::test
