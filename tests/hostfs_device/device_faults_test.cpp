// What the device does when the host misbehaves or the counts are large:
// bounded waits (-6), checked markers (-7), a host that cannot read (-8),
// late and unasked bytes, requests split into parts, and several callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "hostfs_fixture.h"

namespace drvuart::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

uint32_t position(HANDLE_T h) {
  return static_cast<uint32_t>(UART_DbgFileOp()->i4FilePointer[uart_fGetOpInfo(h)]);
}

// ---- no answer ------------------------------------------------------------------------

struct SilentCase {
  const char* name;
  std::function<uint32_t(HANDLE_T)> op;
};

class NoAnswer : public HostFsTest, public ::testing::WithParamInterface<SilentCase> {};

// The wait ends with -6, and never before the host allowance has passed.
TEST_P(NoAnswer, TimesOutAfterTheAllowance) {
  HANDLE_T h = open_ok("quiet", 1000);
  const milliseconds allowance(150);
  x_uart_fSetTimeout(static_cast<UINT32>(allowance.count()));
  const auto start = Clock::now();
  Background<uint32_t> op([&] { return GetParam().op(h); });
  EXPECT_FALSE(take_frame().empty());
  ASSERT_TRUE(op.done_within(kMustHappen)) << "the wait did not end";
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, allowance);
}

uint8_t g_buf[64];
uint32_t g_count;

INSTANTIATE_TEST_SUITE_P(
    Table, NoAnswer,
    ::testing::Values(SilentCase{"Open", [](HANDLE_T) {
                                   HANDLE_T h2 = 0;
                                   return x_uart_fopen("other", &h2);
                                 }},
                      SilentCase{"Read", [](HANDLE_T h) { return x_uart_fread(h, g_buf, 64, &g_count); }},
                      SilentCase{"Write", [](HANDLE_T h) { return x_uart_fwrite(h, g_buf, 64, &g_count); }},
                      SilentCase{"Close", [](HANDLE_T h) { return x_uart_fclose(h); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostFsTest, TimedOutReadKeepsPositionAndHandle) {
  HANDLE_T h = open_ok("quiet", 1000);
  x_uart_fSetTimeout(50);
  uint8_t b[8];
  uint32_t got = 0x77;
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 8, &got); });
  EXPECT_FALSE(take_frame().empty());
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(position(h), 0u);
  EXPECT_EQ(uart_fGetOpInfo(h), 0);
}

// Only uart2 answers a host-file request: bytes arriving on uart1 during the
// wait, exactly as many as the response would have, must not end it (were
// they taken for the answer, the read would find uart2's ring empty: -7).
TEST_F(HostFsTest, TrafficOnUart1DoesNotCompleteTheWait) {
  HANDLE_T h = open_ok("quiet", 1000);
  sim::Endpoint& uart1 = board().connect_endpoint(UART_PORT_1);
  const milliseconds allowance(200);
  x_uart_fSetTimeout(static_cast<UINT32>(allowance.count()));
  uint8_t b[5];
  uint32_t got = 0;
  const auto start = Clock::now();
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
  EXPECT_FALSE(take_frame().empty());
  const Bytes response_sized = read_response(bytes("abcde"));  // 23 bytes
  ASSERT_EQ(uart1.send(response_sized, kMustHappen), response_sized.size());
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(UART_PORT_1) == 23; }));
  ASSERT_TRUE(op.done_within(kMustHappen)) << "the wait did not end";
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, allowance);
  EXPECT_EQ(got, 0u);
}

// A response that falls short never completes: a time-out, not a hang.
TEST_F(HostFsTest, ShortResponseTimesOut) {
  HANDLE_T h = open_ok("short", 1000);
  x_uart_fSetTimeout(50);
  uint8_t b[5];
  uint32_t got = 0;
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
  EXPECT_FALSE(take_frame().empty());
  Bytes r = read_response(bytes("abcde"));
  r.pop_back();
  answer(r);
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
}

// A response that comes after the wait ended must not be taken for the next
// one: its bytes are purged and its release of the semaphore taken back.
TEST_F(HostFsTest, LateResponseDoesNotAnswerTheNextRequest) {
  HANDLE_T h = open_ok("late", 1000);
  x_uart_fSetTimeout(50);
  uint8_t b[5] = {};
  uint32_t got = 0;
  {
    Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
    EXPECT_FALSE(take_frame().empty());
    ASSERT_TRUE(op.done_within(kMustHappen));
    ASSERT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  }
  // The late answer completes a ring of the same length: a release waits.
  answer(read_response(bytes("stale")));
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(UART_PORT_2) == 23; }));

  x_uart_fSetTimeout(UART_FILE_HOST_ALLOWANCE_MS);
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
  EXPECT_EQ(text(take_frame()), "UART_READlate|0000000000000005\r");
  answer(read_response(bytes("fresh")));
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), 0);
  EXPECT_EQ(text(Bytes(b, b + 5)), "fresh");
  EXPECT_EQ(got, 5u);
}

// A transmitter that stopped draining (here the wires are frozen; on the
// board the byte-callback set-up taking uart2's interrupt does the same)
// must not hold a request that does not fit the ring at once for ever: once
// the exchange's bound has passed, -6 with uart2's transmit ring purged, and
// whoever waits behind it goes on: another caller, the next request, the
// shutdown.
TEST_F(HostFsTest, StalledTransmitterEndsTheRequestWithinItsBound) {
  HANDLE_T h = open_ok("big", 0);
  UART_HwSetBaudRate(UART_PORT_2, RS_232_SPEED_921600);  // a bound of 1.6 s
  x_uart_fSetTimeout(200);
  // A 32 KiB part is 65536 hex digits: more than the ring holds.
  const milliseconds bound(UART_DbgFileWaitMs(28 + 3 + 2 * UART_FILE_WRITE_PART_MAX, 23));
  const Bytes data = pattern(200000, 5);
  board().freeze_wires(true);
  uint32_t wrote = 0x77;
  const auto start = Clock::now();
  Background<uint32_t> op([&] { return x_uart_fwrite(h, data.data(), 200000, &wrote); });
  BOOL eof = 2;
  Background<int32_t> other([&] { return x_uart_feof(h, &eof); });
  const bool ended = op.done_within(bound + kMustHappen);
  if (!ended) board().freeze_wires(false);  // a hung write then goes on, and the test ends
  ASSERT_TRUE(ended) << "the write waits for room for ever";
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  EXPECT_GE(Clock::now() - start, bound) << "gave up before its bound";
  EXPECT_EQ(wrote, 0u);
  EXPECT_EQ(position(h), 0u);
  EXPECT_EQ(stats(2, true).u4Occupancy, 0u) << "the cut-off frame is still queued";

  ASSERT_TRUE(other.done_within(kMustHappen)) << "the caller behind it still waits";
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(eof, TRUE);
  {
    Background<uint32_t> close([&] { return x_uart_fclose(h); });
    ASSERT_TRUE(close.done_within(kMustHappen)) << "the next request hangs";
    EXPECT_EQ(code(close.get()), UART_FILE_ERR_TIMEOUT);
  }
  Background<INT32> stop([] { return UART_Uninit(0); });
  ASSERT_TRUE(stop.done_within(kMustHappen)) << "the shutdown hangs";
  EXPECT_EQ(stop.get(), 1);
  EXPECT_TRUE(assert_texts().empty());
}

// The bound of an exchange: the allowance plus the wire time, never "for
// ever" (UART_WAIT_FOREVER, 0xffffffff) however large the allowance, and
// never shrinking as the allowance grows.
TEST_F(HostFsTest, BoundIsFiniteAndGrowsWithTheAllowance) {
  UART_HwSetBaudRate(UART_PORT_2, RS_232_SPEED_115200);
  // A read of 65517 bytes: 2 x 5.69 s on the wire at 115200 bit/s.
  const UINT32 request = 27 + 4, answer = 18 + UART_FILE_READ_PART_MAX;
  const UINT64 wire = (2ull * (request + answer) * 10 * 1000 + 115199) / 115200;
  const UINT32 allowances[] = {0, 1, 2000, 100000, 0xffffffffu - static_cast<UINT32>(wire),
                               0xffffffffu - 1000, 0xfffffffeu, 0xffffffffu};
  UINT32 last = 0;
  for (UINT32 allowance : allowances) {
    SCOPED_TRACE(allowance);
    x_uart_fSetTimeout(allowance);
    const UINT32 ms = UART_DbgFileWaitMs(request, answer);
    EXPECT_LT(ms, 0xffffffffu) << "a bound of for ever";
    EXPECT_EQ(ms, std::min<UINT64>(allowance + wire, 0xfffffffeu));
    EXPECT_GE(ms, last);
    last = ms;
  }
}

// ---- malformed answers ------------------------------------------------------------------

struct MalformedCase {
  const char* name;
  Bytes response;  // to a 5-byte read of "abcde"
  int32_t ret;
};

class Malformed : public HostFsTest, public ::testing::WithParamInterface<MalformedCase> {};

// Each is judged, leaves the position, and the next exchange works.
TEST_P(Malformed, IsJudgedAndTheNextExchangeWorks) {
  const MalformedCase& c = GetParam();
  HANDLE_T h = open_ok("m", 1000);
  uint8_t b[5] = {};
  uint32_t got = 0x77;
  {
    Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
    EXPECT_FALSE(take_frame().empty());
    answer(c.response);
    ASSERT_TRUE(op.done_within(kMustHappen));
    EXPECT_EQ(code(op.get()), c.ret);
  }
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(position(h), 0u);

  Background<uint32_t> op([&] { return x_uart_fread(h, b, 5, &got); });
  EXPECT_EQ(text(take_frame()), "UART_READm|0000000000000005\r");
  answer(read_response(bytes("abcde")));
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), 0);
  EXPECT_EQ(text(Bytes(b, b + 5)), "abcde");
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"WrongStartMarker", bytes("FILE_STARTabcdeFILE_EMD"), UART_FILE_ERR_MALFORMED},
        MalformedCase{"WrongEndMarker", bytes("FILE_STORTabcdeFILE_END"), UART_FILE_ERR_MALFORMED},
        MalformedCase{"LowercaseMarkers", bytes("file_startabcdefile_end"), UART_FILE_ERR_MALFORMED},
        MalformedCase{"GarbageFirst", cat({bytes("\x01\x02junk"), read_response(bytes("abcde"))}),
                      UART_FILE_ERR_MALFORMED},
        MalformedCase{"HostCannotRead", error_response(5), UART_FILE_ERR_HOST_READ},
        MalformedCase{"ErrorMarkerBadEnd", lit("FILE_ERROR\0\0\0\0\0FILE_EXD"), UART_FILE_ERR_MALFORMED}),
    [](const auto& info) { return std::string(info.param.name); });

// The error marker answers reads only: to an open it is malformed.
TEST_F(HostFsTest, ErrorMarkerToAnOpenIsMalformed) {
  HANDLE_T h = 0x55;
  Background<uint32_t> op([&] { return x_uart_fopen("e", &h); });
  EXPECT_FALSE(take_frame().empty());
  answer(lit("FILE_ERROR\xD0\x01\x00\x00\x00" "FILE_END"));
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_MALFORMED);
  EXPECT_EQ(h, 0x55u);
  EXPECT_EQ(UART_GetRcvDataLen(UART_PORT_2), 0u) << "ring not purged";
}

// Bytes nobody asked for, arriving between exchanges, are purged when the
// next exchange starts.
TEST_F(HostFsTest, UnaskedBytesBetweenExchangesArePurged) {
  HANDLE_T h = open_ok("u", 100);
  answer(bytes("FILE_STARTnoise, noise"));
  ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(UART_PORT_2) == 22; }));
  uint8_t b[3];
  uint32_t got = 0;
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 3, &got); });
  EXPECT_FALSE(take_frame().empty());
  answer(read_response(bytes("xyz")));
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), 0);
  EXPECT_EQ(text(Bytes(b, b + 3)), "xyz");
}

// ---- large counts ---------------------------------------------------------------------------

// A host over a byte vector: serves reads and writes at their offsets,
// optionally failing the nth request (counted from 1).
struct MemoryHost {
  Bytes file;
  int fail_at = 0;
  Bytes failure;
  int seen = 0;
  Bytes operator()(const Request& r) {
    ++seen;
    if (seen == fail_at) return failure.empty() ? Bytes{} : failure;
    if (r.keyword == "UART_OPEN") return status_response(FILE_STATUS_OPENED, static_cast<uint32_t>(file.size()));
    if (r.keyword == "FILE_CLOSE") return status_response(FILE_STATUS_CLOSED);
    if (r.keyword == "UART_READ") {
      Bytes d(r.count, 0);
      for (uint32_t i = 0; i < r.count && r.offset + i < file.size(); ++i) d[i] = file[r.offset + i];
      return read_response(d);
    }
    if (file.size() < r.offset + r.payload.size()) file.resize(r.offset + r.payload.size());
    std::copy(r.payload.begin(), r.payload.end(), file.begin() + r.offset);
    return status_response(FILE_STATUS_WRITTEN);
  }
};

TEST_F(HostFsTest, LargeReadGoesInPartsThatFitTheRing) {
  auto host = std::make_shared<MemoryHost>();
  host->file = pattern(200000, 7);
  start_host([host](const Request& r) { return (*host)(r); });
  HANDLE_T h = 0;
  ASSERT_EQ(code(x_uart_fopen("big", &h)), 0);
  Bytes buf(140000);
  uint32_t got = 0;
  ASSERT_EQ(code(x_uart_fread(h, buf.data(), 140000, &got)), 0);
  EXPECT_EQ(got, 140000u);
  EXPECT_EQ(position(h), 140000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), host->file.begin()));
  stop_host();
  auto reqs = served();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].offset, 0u);
  EXPECT_EQ(reqs[1].count, 65517u);
  EXPECT_EQ(reqs[2].offset, 65517u);
  EXPECT_EQ(reqs[2].count, 65517u);
  EXPECT_EQ(reqs[3].offset, 131034u);
  EXPECT_EQ(reqs[3].count, 140000u - 131034u);
}

TEST_F(HostFsTest, LargeWriteGoesInPartsOf32KiB) {
  auto host = std::make_shared<MemoryHost>();
  start_host([host](const Request& r) { return (*host)(r); });
  HANDLE_T h = 0;
  ASSERT_EQ(code(x_uart_fopen("big", &h)), 0);
  Bytes data = pattern(70000, 9);
  uint32_t wrote = 0;
  ASSERT_EQ(code(x_uart_fwrite(h, data.data(), 70000, &wrote)), 0);
  EXPECT_EQ(wrote, 70000u);
  EXPECT_EQ(position(h), 70000u);
  stop_host();
  EXPECT_EQ(host->file, data);
  auto reqs = served();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].count, 32768u);
  EXPECT_EQ(reqs[2].offset, 32768u);
  EXPECT_EQ(reqs[2].count, 32768u);
  EXPECT_EQ(reqs[3].offset, 65536u);
  EXPECT_EQ(reqs[3].count, 70000u - 65536u);
  EXPECT_EQ(os().live_mem_blocks(), 0u);
}

// The bound grows with the wire time: with the default allowance (2 s), a
// read whose answer alone takes longer than that on the wire (48 KiB at
// 115200 bit/s: 4.3 s) still arrives. The paced clock holds the line rather
// than losing bytes when the host runs late, so the line's time is what the
// bound has to cover.
TEST_F(HostFsTest, AnswerLongerOnTheWireThanTheAllowanceArrives) {
  boot({.clock = sim::ClockMode::Paced});
  wire_ = &board().connect_endpoint(2);
  x_uart_fSetTimeout(UART_FILE_HOST_ALLOWANCE_MS);
  const uint32_t n = 48 * 1024;
  auto host = std::make_shared<MemoryHost>();
  host->file = pattern(n, 13);
  start_host([host](const Request& r) { return (*host)(r); });
  HANDLE_T h = 0;
  ASSERT_EQ(code(x_uart_fopen("slow", &h)), 0);
  Bytes buf(n, 0);
  uint32_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(code(x_uart_fread(h, buf.data(), n, &got)), 0);
  EXPECT_GT(Clock::now() - start, milliseconds(UART_FILE_HOST_ALLOWANCE_MS)) << "the answer was not slower than that";
  EXPECT_EQ(got, n);
  EXPECT_TRUE(buf == host->file);
}

// A later part that fails gives its code with the count of the parts before.
// The failing part is a short one, so a missing answer is given up on soon
// after the allowance while the long first part has the whole bound. The
// allowance still has to cover the scripted host's turn-around, which the
// sanitizer builds on a loaded machine stretch past 100 ms.
TEST_F(HostFsTest, FailedLaterPartReportsWhatWentBefore) {
  struct Row {
    const char* name;
    bool read;
    uint32_t size;
    Bytes failure;  // the answer to the second part (empty: none)
    int32_t ret;
    uint32_t moved;
  };
  const Row rows[] = {
      {"read, host cannot", true, 65517 + 100, error_response(100), UART_FILE_ERR_HOST_READ, 65517},
      {"read, no answer", true, 65517 + 100, {}, UART_FILE_ERR_TIMEOUT, 65517},
      {"read, answer short", true, 65517 + 100, read_response(Bytes(99, 1)), UART_FILE_ERR_TIMEOUT, 65517},
      {"write, refused", false, 32768 + 100, status_response(0xE0), UART_FILE_ERR_STATUS, 32768},
      {"write, no answer", false, 32768 + 100, {}, UART_FILE_ERR_TIMEOUT, 32768},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto host = std::make_shared<MemoryHost>();
    host->file = pattern(70000, 3);
    host->fail_at = 3;  // open, first part, then the second part
    host->failure = r.failure;
    start_host([host](const Request& q) { return (*host)(q); });
    x_uart_fSetTimeout(DRVUART_SLOW_BUILD ? 1000 : 100);
    HANDLE_T h = 0;
    ASSERT_EQ(code(x_uart_fopen("p", &h)), 0);
    Bytes buf(r.size, 0);
    uint32_t moved = 0x77;
    uint32_t ret = r.read ? x_uart_fread(h, buf.data(), r.size, &moved) : x_uart_fwrite(h, buf.data(), r.size, &moved);
    EXPECT_EQ(code(ret), r.ret);
    EXPECT_EQ(moved, r.moved);
    EXPECT_EQ(position(h), r.moved);
    if (r.read) {
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r.moved, host->file.begin()));
    }
    stop_host();
    boot();
    wire_ = &board().connect_endpoint(2);
  }
}

// ---- several callers ---------------------------------------------------------------------

// Callers on several threads each get their own exchange: without the
// serialisation their frames would interleave on the wire and answers
// would reach the wrong caller.
TEST_F(HostFsTest, CallersOnSeveralThreadsGetTheirOwnAnswers) {
  std::mutex mu;
  std::map<std::string, Bytes> files;
  for (int i = 0; i < 4; ++i) files["t" + std::to_string(i)] = pattern(3000, static_cast<uint32_t>(i + 1));
  start_host([&](const Request& r) {
    std::lock_guard lk(mu);
    auto it = files.find(r.path);
    if (it == files.end()) return status_response(0);
    if (r.keyword == "UART_OPEN") return status_response(FILE_STATUS_OPENED, static_cast<uint32_t>(it->second.size()));
    if (r.keyword == "FILE_CLOSE") return status_response(FILE_STATUS_CLOSED);
    if (r.keyword == "UART_WRITE") return status_response(FILE_STATUS_WRITTEN);
    Bytes d(it->second.begin() + r.offset, it->second.begin() + r.offset + r.count);
    return read_response(d);
  });
  const int rounds = DRVUART_SLOW_BUILD ? 5 : 20;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      const std::string path = "t" + std::to_string(i);
      for (int round = 0; round < rounds; ++round) {
        HANDLE_T h = 0;
        if (x_uart_fopen(path.c_str(), &h) != 0) {
          ++bad;
          continue;
        }
        Bytes buf(3000);
        uint32_t got = 0;
        for (uint32_t at = 0; at < 3000; at += 1000) {
          if (x_uart_fread(h, buf.data() + at, 1000, &got) != 0 || got != 1000) ++bad;
        }
        if (buf != files.at(path)) ++bad;
        if (x_uart_fclose(h) != 0) ++bad;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const Request& r : served()) EXPECT_EQ(r.path.size(), 2u) << text(r.raw);
}

// Shutdown waits for an exchange in flight and then leaves no handle.
TEST_F(HostFsTest, ShutdownWaitsForTheExchangeInFlight) {
  HANDLE_T h = open_ok("s", 100);
  x_uart_fSetTimeout(200);
  uint8_t b[4];
  uint32_t got = 0;
  Background<uint32_t> op([&] { return x_uart_fread(h, b, 4, &got); });
  EXPECT_FALSE(take_frame().empty());
  EXPECT_EQ(UART_Uninit(0), 1);
  // The read gave up on its answer by itself: its semaphore was still there
  // (a deleted one would fail the wait with an assertion report).
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), UART_FILE_ERR_TIMEOUT);
  EXPECT_TRUE(assert_texts().empty());
  EXPECT_EQ(uart_fGetOpInfo(h), -1);
}

}  // namespace
}  // namespace drvuart::test
