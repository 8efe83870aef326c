// The frames the device sends and what it makes of well-formed answers:
// request bytes compared byte for byte, results, out-values and positions,
// slots and handles, and requests that must not reach the wire at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostfs_fixture.h"
#include "kernel.h"
#include "os/os_layer.h"
#include "uart_mod.h"

namespace drvuart::test {
namespace {

// Returns a reference into the driver's own state, so a value written through it, as set_position
// does, is what the next operation works with.
FILE_UART_OP_T& file_op() { return *UART_DbgFileOp(); }
// Gives the slot index behind a handle, or -1 when no slot holds it. Handles run one ahead of
// slots: handle 1 sits in slot 0.
int32_t slot_of(HANDLE_T h) { return uart_fGetOpInfo(h); }
// The handle must be open. For one that no slot holds, slot_of gives -1, which is no valid index
// here.
uint32_t position(HANDLE_T h) { return static_cast<uint32_t>(file_op().i4FilePointer[slot_of(h)]); }
void set_position(HANDLE_T h, uint32_t pos) { file_op().i4FilePointer[slot_of(h)] = static_cast<INT32>(pos); }

// ---- one exchange on an open file ------------------------------------------------

struct ExchangeCase {
  const char* name;
  uint32_t length;      // the length the open reported
  uint32_t start;       // position before the operation
  enum Op { Read, Write, Close } op;
  Bytes data;           // write: the bytes; read: what the host sends
  uint32_t count;       // read: the count asked for
  std::string frame;    // the request expected on the wire (path "f.bin")
  Bytes response;       // empty: built from `data` for a read
  int32_t ret;
  uint32_t out;         // *pui4_read / *pui4_write
  uint32_t end;         // position afterwards
};

// Joins the host fixture with a table row, so each row runs as its own test on a freshly set up
// device.
class Exchange : public HostFsTest, public ::testing::WithParamInterface<ExchangeCase> {};

// Runs one row in full: open the file, place the position, start the operation, compare the
// request, answer it as the host, then check the result and what the call left behind.
TEST_P(Exchange, FrameResultAndPosition) {
  const ExchangeCase& c = GetParam();
  HANDLE_T h = open_ok("f.bin", c.length);
  ASSERT_EQ(h, 1u);
  // Writing the position directly lets a row start at 0x1234abcd without moving that many bytes
  // first.
  set_position(h, c.start);

  // The eight extra bytes and the 0xAA fill act as a guard. A read of 100 that yields 10 must
  // leave buf[10] at 0xAA, and the index stays in range even when the full count is delivered.
  Bytes buf(c.count + 8, 0xAA);
  // A start value that no row expects shows whether the call wrote the count. The refused read and
  // writes expect 0, so they must store it and not merely leave the variable alone.
  uint32_t out = 0xDEADBEEF;
  // The call waits for the host's answer, and this thread is the host. Run inline, it would block
  // before the answer below could be sent.
  Background<uint32_t> op([&]() -> uint32_t {
    switch (c.op) {
      case ExchangeCase::Read: return x_uart_fread(h, buf.data(), c.count, &out);
      case ExchangeCase::Write: return x_uart_fwrite(h, c.data.data(), static_cast<UINT32>(c.data.size()), &out);
      case ExchangeCase::Close: return x_uart_fclose(h);
    }
    // Not reached for the three operations above; it gives the lambda a return value on every
    // path.
    return 0;
  });
  EXPECT_EQ(text(take_frame()), c.frame);
  // Only reads with good data leave the response empty. Every other row has to bring its own
  // answer, since an empty one would be replaced by framed data.
  answer(c.response.empty() ? read_response(c.data) : c.response);
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), c.ret);

  // The file is the only one open, so a kept handle is still in slot 0. The position checks must
  // be skipped, because after a successful close the handle has no slot to look up.
  if (c.op == ExchangeCase::Close) {
    // A close that worked frees the handle; a refused one keeps it.
    EXPECT_EQ(slot_of(h), c.ret == 0 ? -1 : 0);
    return;
  }
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(position(h), c.end);
  if (c.op == ExchangeCase::Read && c.ret == 0) {
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.out), c.data);
    EXPECT_EQ(buf[c.out], 0xAA) << "read past the count";
  }
  EXPECT_TRUE(nothing_sent());
}

// Bytes that could be mistaken for framing: 0x0D ends a request, 0x7C separates the path, and F,
// I, L begin the FILE_END marker. They must arrive as plain data, also with the real end marker
// right behind them.
Bytes ten() { return {0, 1, 2, 3, 0x0D, 0x7C, 0xFF, 'F', 'I', 'L'}; }

// After the separator come the position and the count, each as eight lowercase hex digits, and for
// a write two digits per byte. With length 100 and position 90, a read of 100 becomes 100 - 90 =
// 10, sent as 0000005a and 0000000a, and the position ends at 100. The count field is left at 0
// for writes, which take their size from the data.
INSTANTIATE_TEST_SUITE_P(
    Table, Exchange,
    ::testing::Values(
        // The count is cut to what is left, and the frame says so.
        ExchangeCase{"ReadTailOfFile", 100, 90, ExchangeCase::Read, ten(), 100,
                     "UART_READf.bin|0000005a0000000a\r", {}, 0, 10, 100},
        ExchangeCase{"ReadFromStart", 0x1000, 0, ExchangeCase::Read, bytes("hello"), 5,
                     "UART_READf.bin|0000000000000005\r", {}, 0, 5, 5},
        ExchangeCase{"ReadHostCannotServe", 100, 90, ExchangeCase::Read, {}, 10,
                     "UART_READf.bin|0000005a0000000a\r", error_response(10), UART_FILE_ERR_HOST_READ, 0, 90},
        ExchangeCase{"WriteOneByte", 0, 0, ExchangeCase::Write, {0x0A}, 0,
                     "UART_WRITEf.bin|00000000000000010a\r", status_response(FILE_STATUS_WRITTEN), 0, 1, 1},
        ExchangeCase{"WriteTwoBytes", 0, 0, ExchangeCase::Write, {0x00, 0xFF}, 0,
                     "UART_WRITEf.bin|000000000000000200ff\r", status_response(FILE_STATUS_WRITTEN), 0, 2, 2},
        ExchangeCase{"WriteAtPosition", 0, 0x1234abcd, ExchangeCase::Write, {0x7C, 0x0D}, 0,
                     "UART_WRITEf.bin|1234abcd000000027c0d\r", status_response(FILE_STATUS_WRITTEN), 0, 2,
                     0x1234abcf},
        ExchangeCase{"WriteNothing", 0, 7, ExchangeCase::Write, {}, 0, "UART_WRITEf.bin|0000000700000000\r",
                     status_response(FILE_STATUS_WRITTEN), 0, 0, 7},
        // A refused write reports nothing written and keeps the position.
        ExchangeCase{"WriteRefused", 0, 3, ExchangeCase::Write, {1, 2, 3}, 0,
                     "UART_WRITEf.bin|0000000300000003010203\r", status_response(FILE_STATUS_OPENED),
                     UART_FILE_ERR_STATUS, 0, 3},
        ExchangeCase{"WriteStatusMissing", 0, 0, ExchangeCase::Write, {9}, 0, "UART_WRITEf.bin|000000000000000109\r",
                     status_response(0x00), UART_FILE_ERR_STATUS, 0, 0},
        ExchangeCase{"Close", 10, 0, ExchangeCase::Close, {}, 0, "FILE_CLOSEf.bin|\r",
                     status_response(FILE_STATUS_CLOSED), 0, 0, 0},
        ExchangeCase{"CloseRefused", 10, 0, ExchangeCase::Close, {}, 0, "FILE_CLOSEf.bin|\r",
                     status_response(FILE_STATUS_WRITTEN), UART_FILE_ERR_STATUS, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- open ---------------------------------------------------------------------------

TEST_F(HostFsTest, OpenFramesAndLength) {
  struct Row {
    std::string path;
    Bytes status;
    int32_t ret;
    uint32_t length;
  };
  // 255 characters is the longest path accepted; the test of unsendable paths shows 256 being
  // refused.
  const std::string longest(255, 'p');
  // The third answer is spelled out byte by byte to pin the layout without the builder: a status
  // byte, then the length with its lowest byte first, so 00 10 00 00 is 0x1000. Its literal is
  // split before FILE_END because the F would otherwise be read as another digit of the hex
  // escape.
  const Row rows[] = {
      {"", status_response(FILE_STATUS_OPENED, 0), 0, 0},
      {longest, status_response(FILE_STATUS_OPENED, 7), 0, 7},
      {"dir/a b.txt", lit("FILE_START\xD0\x00\x10\x00\x00" "FILE_END"), 0, 0x1000},
      {"big", status_response(FILE_STATUS_OPENED, 0xfedcba98), 0, 0xfedcba98},
      {"refused", status_response(FILE_STATUS_CLOSED, 0x1000), UART_FILE_ERR_OPEN, 0},
  };
  // Nothing is closed between rows, so successful rows use up slots. Four of them succeed, which
  // fits the five slots; adding more would need closes.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    HANDLE_T h = 0x55;
    Background<uint32_t> op([&] { return x_uart_fopen(r.path.c_str(), &h); });
    EXPECT_EQ(text(take_frame()), "UART_OPEN" + r.path + "|\r");
    answer(r.status);
    ASSERT_TRUE(op.done_within(kMustHappen));
    ASSERT_EQ(code(op.get()), r.ret);
    if (r.ret != 0) {
      EXPECT_EQ(h, 0x55u) << "a refused open wrote the handle";
      continue;
    }
    // Each open takes a fresh slot: earlier handles are still open.
    EXPECT_EQ(slot_of(h), static_cast<int32_t>(h) - 1);
    UINT32 length = 0;
    EXPECT_EQ(code(x_uart_fGetlength(h, &length)), 0);
    // The length 0xfedcba98 has its top bit set, so this also catches a length treated as signed
    // on the way.
    EXPECT_EQ(length, r.length);
    EXPECT_EQ(position(h), 0u);
    EXPECT_STREQ(file_op().cFileName[slot_of(h)], r.path.c_str());
  }
  EXPECT_TRUE(nothing_sent());
}

// With the driver stopped, the open itself has to start it before the request can go out, and the
// first handle is 1 as usual.
TEST_F(HostFsTest, OpenStartsAStoppedDriver) {
  (void)UART_Uninit(0);
  ASSERT_FALSE(UART_DbgInitialed());
  HANDLE_T h = open_ok("x", 1);
  EXPECT_TRUE(UART_DbgInitialed());
  EXPECT_EQ(h, 1u);
}

TEST_F(HostFsTest, UnsendablePathsAreRefusedWithNothingSent) {
  const std::string too_long(256, 'q');
  const struct {
    const char* name;
    const char* path;
  } rows[] = {
      {"null", nullptr},
      {"256 characters", too_long.c_str()},
      {"separator", "a|b"},
      {"terminator", "a\rb"},
      {"separator only", "|"},
  };
  // Stale bytes in both directions: a refused open still purges them.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    make_inert();
    // Both rings are filled so that the zero occupancies below can only come from the purge.
    ring_put(2, true, bytes("stale tx"));
    ring_put(2, false, bytes("stale rx"));
    HANDLE_T h = 0x55;
    EXPECT_EQ(code(x_uart_fopen(r.path, &h)), UART_FILE_ERR_PATH);
    EXPECT_EQ(h, 0x55u);
    EXPECT_EQ(stats(2, true).u4Occupancy, 0u);
    EXPECT_EQ(stats(2, false).u4Occupancy, 0u);
    // Occupancy alone could miss a frame that was queued and then purged or sent. The running
    // count would still show it.
    EXPECT_EQ(stats(2, true).u4TotalRWCnt, 0u) << "queued bytes";
    boot();
    // The endpoint is connected anew after each boot, as SetUp does, and the final nothing_sent
    // check uses it.
    wire_ = &board().connect_endpoint(2);
  }
  // The path is good here, so the refusal comes from the missing handle pointer, which shares the
  // path error code.
  EXPECT_EQ(code(x_uart_fopen("ok", nullptr)), UART_FILE_ERR_PATH);
  EXPECT_TRUE(nothing_sent());
}

// ---- slots and handles ------------------------------------------------------------------

TEST_F(HostFsTest, SlotsAreTakenLowestFirstAndFreedByClose) {
  // Each file gets its own length, 100 to 500, so that the checks below can tell the slots apart.
  for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(open_ok("file" + std::to_string(i), i * 100), i);

  // A sixth open finds no slot and sends nothing.
  HANDLE_T h = 0x55;
  // Called directly and not in the background, because a refused open returns without waiting for
  // any answer.
  EXPECT_EQ(code(x_uart_fopen("sixth", &h)), UART_FILE_ERR_OPEN);
  EXPECT_EQ(h, 0x55u);
  EXPECT_TRUE(nothing_sent());

  // Every handle keeps its own file: path and length.
  for (HANDLE_T k : {1u, 3u, 5u}) {
    uint8_t b = 0;
    uint32_t got = 0;
    Background<uint32_t> op([&] { return x_uart_fread(k, &b, 1, &got); });
    EXPECT_EQ(text(take_frame()), "UART_READfile" + std::to_string(k) + "|0000000000000001\r");
    answer(read_response({static_cast<uint8_t>(k)}));
    ASSERT_TRUE(op.done_within(kMustHappen));
    EXPECT_EQ(code(op.get()), 0);
    EXPECT_EQ(b, k);
    UINT32 len = 0;
    EXPECT_EQ(code(x_uart_fGetlength(k, &len)), 0);
    EXPECT_EQ(len, k * 100);
  }

  // Closing 3 frees its slot; the handle then resolves nowhere and the next
  // open gets slot 3 back.
  Background<uint32_t> close3([] { return x_uart_fclose(3); });
  EXPECT_EQ(text(take_frame()), "FILE_CLOSEfile3|\r");
  answer(status_response(FILE_STATUS_CLOSED));
  ASSERT_TRUE(close3.done_within(kMustHappen));
  EXPECT_EQ(code(close3.get()), 0);
  // The counter follows the open files: five, four after the close, five again once slot 3 is
  // reused.
  EXPECT_EQ(file_op().i4Counter, 4);
  EXPECT_EQ(open_ok("short", 1), 3u);
  EXPECT_EQ(file_op().i4Counter, 5);
  // Handle 3 is index 2, which must now hold the new path in place of file3.
  EXPECT_STREQ(file_op().cFileName[2], "short");
}

TEST_F(HostFsTest, HandlesNoSlotHoldsAnswerMinusOneWithNothingSent) {
  // Handle 1 is kept open for the checks at the end: their -1 must come from the null pointers and
  // not from an unknown handle.
  EXPECT_EQ(open_ok("only", 10), 1u);
  // Zero lies below the handles, 2 and 5 are in range but not open, 6 is just past the five slots,
  // and 0xffffffff is the largest value.
  for (HANDLE_T h : {0u, 2u, 5u, 6u, 0xffffffffu}) {
    SCOPED_TRACE(h);
    uint8_t buf[4] = {};
    UINT32 n = 0x77;
    // Neither TRUE nor FALSE, so a write of either value would be noticed.
    BOOL eof = 2;
    UINT32 len = 0x77;
    EXPECT_EQ(code(x_uart_fclose(h)), -1);
    EXPECT_EQ(code(x_uart_fread(h, buf, 4, &n)), -1);
    EXPECT_EQ(code(x_uart_fwrite(h, buf, 4, &n)), -1);
    EXPECT_EQ(x_uart_feof(h, &eof), -1);
    EXPECT_EQ(code(x_uart_fGetlength(h, &len)), -1);
    EXPECT_EQ(n, 0x77u);
    EXPECT_EQ(eof, 2);
    EXPECT_EQ(len, 0x77u);
  }
  // Missing out-parameters are refused before anything is sent.
  uint8_t b = 0;
  EXPECT_EQ(code(x_uart_fread(1, &b, 1, nullptr)), -1);
  EXPECT_EQ(code(x_uart_fwrite(1, &b, 1, nullptr)), -1);
  EXPECT_EQ(code(x_uart_fread(1, nullptr, 1, nullptr)), -1);
  EXPECT_EQ(x_uart_feof(1, nullptr), -1);
  EXPECT_EQ(code(x_uart_fGetlength(1, nullptr)), -1);
  EXPECT_TRUE(nothing_sent());
}

// The length is what the open reported and does not grow. Writing 10 bytes to a file of length 5
// moves the position to 10, past the end, so the next read fails locally.
TEST_F(HostFsTest, WritesPastTheLengthLeaveItAndReadsThenFindTheEnd) {
  HANDLE_T h = open_ok("w", 5);
  BOOL eof = 2;
  EXPECT_EQ(x_uart_feof(h, &eof), 0);
  EXPECT_EQ(eof, FALSE);

  const Bytes data(10, 0x42);
  uint32_t wrote = 0;
  Background<uint32_t> op([&] { return x_uart_fwrite(h, data.data(), 10, &wrote); });
  // Any frame will do here; the exact bytes of writes are compared in the table above.
  ASSERT_FALSE(take_frame().empty());
  answer(status_response(FILE_STATUS_WRITTEN));
  ASSERT_TRUE(op.done_within(kMustHappen));
  EXPECT_EQ(code(op.get()), 0);

  UINT32 len = 0;
  EXPECT_EQ(code(x_uart_fGetlength(h, &len)), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(x_uart_feof(h, &eof), 0);
  EXPECT_EQ(eof, TRUE);
  uint8_t b = 0;
  uint32_t got = 0x77;
  EXPECT_EQ(code(x_uart_fread(h, &b, 1, &got)), UART_FILE_ERR_EOF);
  // A read at the end leaves the count untouched, unlike a read the host cannot serve, which sets
  // it to 0.
  EXPECT_EQ(got, 0x77u);
  EXPECT_TRUE(nothing_sent());
}

// An empty file is at its end from the start: position 0 equals length 0.
TEST_F(HostFsTest, ReadAtTheEndFindsItWithoutTraffic) {
  HANDLE_T h = open_ok("r", 0);
  uint8_t b = 0;
  uint32_t got = 0x77;
  BOOL eof = 0;
  EXPECT_EQ(x_uart_feof(h, &eof), 0);
  EXPECT_EQ(eof, TRUE);
  EXPECT_EQ(code(x_uart_fread(h, &b, 1, &got)), UART_FILE_ERR_EOF);
  EXPECT_EQ(got, 0x77u);
  EXPECT_TRUE(nothing_sent());
}

TEST_F(HostFsTest, AfterShutdownNoHandleResolvesAndOpenStartsAgain) {
  EXPECT_EQ(open_ok("a", 1), 1u);
  EXPECT_EQ(open_ok("b", 2), 2u);
  (void)UART_Uninit(0);
  for (HANDLE_T h : {1u, 2u}) {
    UINT32 len = 0;
    BOOL eof = 0;
    uint8_t b = 0;
    EXPECT_EQ(code(x_uart_fGetlength(h, &len)), -1);
    EXPECT_EQ(x_uart_feof(h, &eof), -1);
    EXPECT_EQ(code(x_uart_fread(h, &b, 1, &len)), -1);
    EXPECT_EQ(code(x_uart_fwrite(h, &b, 1, &len)), -1);
    EXPECT_EQ(code(x_uart_fclose(h)), -1);
  }
  // Handle 1 again shows that the shutdown freed the slots of both files, though neither was
  // closed.
  EXPECT_EQ(open_ok("c", 3), 1u);
  EXPECT_TRUE(UART_DbgInitialed());
}

TEST_F(HostFsTest, WriteWithoutPayloadBufferQueuesNothing) {
  HANDLE_T h = open_ok("m", 0);
  const Bytes data(100, 1);
  uint32_t wrote = 0x77;
  // Armed after the open, so that the failure hits the write and not the setup.
  os().inject_failure(os::OsOp::MemAlloc, 1);
  EXPECT_EQ(code(x_uart_fwrite(h, data.data(), 100, &wrote)), UART_FILE_ERR_HANDLE);
  // The count is set to 0 even though no frame was built, so the caller never sees the old 0x77.
  EXPECT_EQ(wrote, 0u);
  EXPECT_EQ(position(h), 0u);
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(os().live_mem_blocks(), 0u);
}

TEST_F(HostFsTest, HexEncodingIsLowercaseHighNibbleFirst) {
  // All 256 values put every digit into both the high and the low place, 512 characters in all.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  Bytes out(512 + 4, 0);
  EXPECT_EQ(convertHexDataToAscii(out.data(), all.data(), 256), TRUE);
  std::string want;
  char two[3];
  for (int i = 0; i < 256; ++i) {
    std::snprintf(two, sizeof two, "%02x", i);
    want += two;
  }
  EXPECT_EQ(text(Bytes(out.begin(), out.begin() + 512)), want);
  EXPECT_EQ(out[512], 0) << "wrote past the pairs";
}

// Other modules reach the operations through the kernel's symbol table while
// the module is loaded (the functions of the image mapped now), and a
// reference on a symbol keeps it loaded.
TEST_F(HostFsTest, OperationsAreExportedWhileTheModuleIsLoaded) {
  kernel::Kernel k;
  ASSERT_EQ(k.insmod(drvuart_module()), 0);
  // Looked up after insmod, since the addresses belong to the image mapped by it. The order
  // matters: the reference check below takes x_uart_fread as entry 2.
  const std::pair<const char*, const void*> symbols[] = {
      {"x_uart_fopen", kernel::ModuleImage::find_in_mapped("x_uart_fopen")},
      {"x_uart_fclose", kernel::ModuleImage::find_in_mapped("x_uart_fclose")},
      {"x_uart_fread", kernel::ModuleImage::find_in_mapped("x_uart_fread")},
      {"x_uart_fwrite", kernel::ModuleImage::find_in_mapped("x_uart_fwrite")},
      {"x_uart_feof", kernel::ModuleImage::find_in_mapped("x_uart_feof")},
      {"x_uart_fGetlength", kernel::ModuleImage::find_in_mapped("x_uart_fGetlength")},
      {"x_uart_fSetTimeout", kernel::ModuleImage::find_in_mapped("x_uart_fSetTimeout")},
  };
  for (const auto& [name, fn] : symbols) EXPECT_EQ(k.find_symbol(name), fn) << name;
  ASSERT_EQ(__symbol_get("x_uart_fread"), symbols[2].second);
  EXPECT_EQ(k.rmmod("drvuart"), -EBUSY);
  // The reference has to be returned first; until then rmmod answers -EBUSY and the module stays.
  __symbol_put("x_uart_fread");
  EXPECT_EQ(k.rmmod("drvuart"), 0);
  for (const auto& [name, fn] : symbols) EXPECT_EQ(k.find_symbol(name), nullptr) << name;
}

}  // namespace
}  // namespace drvuart::test
