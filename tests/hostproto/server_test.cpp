// The host-file server core against an in-memory store: one table of request streams with the
// exact bytes expected back, each fed whole, byte by byte and in random pieces (the answers
// must not depend on the split), plus the write streaming bound and the request log.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <random>

#include "drive.h"
#include "frames.h"
#include "hostfs_server.h"

namespace drvuart::hostproto {
namespace {

using namespace drvuart::test::frames;
using drvuart::test::feed_all;

// Feeds request streams to HostFsServer over a MemFileStore and compares the bytes sent back, the
// counters and the files left behind. feed_all from drive.h alternates feed(), output() and sent()
// until the input is used up, since the server takes no input while an answer waits. The table
// test replays each stream under several splits with a new store and server each time. The later
// tests look at what the table cannot show: counters per request kind, the size of pieces handed
// to the store, memory held under a long backlog, and the log records.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// Printable form of a byte string for failure messages.
std::string show(std::string_view s) {
  std::string out;
  // The unsigned type matters: a negative char would be widened with its sign and print as
  // ffffffxx, which does not fit the buffer.
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Room for a backslash, an 'x', two digits and the closing NUL.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A step of 7 is odd, so the values do not repeat within 256 steps and the 100 bytes are all
// different. A read at a wrong offset therefore cannot return the right bytes by chance. The
// values wrap: index 36 gives 253 and index 37 gives 260, stored as 4.
const std::string kHundred = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>(i * 7 + 1);
  return s;
}();
// The longest path that is served and the shortest that is not; the pair pins the limit from both
// sides.
const std::string k255(255, 'p');
const std::string k256(256, 'p');

// One input stream and what must hold after it. The fields with defaults come last, so a row can
// stop at the expected bytes and thereby claim that nothing was garbage and nothing refused.
struct Case {
  const char* name;
  bool writable;
  std::string input;
  std::string expected;  // every byte the server sends back
  std::map<std::string, std::string> files_after = {};  // checked when not empty
  uint64_t garbage = 0;
  // Refused opens, writes and closes. A failed read is answered with FILE_ERROR and does not count
  // here, so the row of four injected failures expects 3.
  uint64_t refused = 0;
  std::vector<std::string> absent = {};  // files that must not exist afterwards
};

// Files every case starts with.
std::map<std::string, std::string> initial_files() {
  // "bad" is the file the fixture makes fail, and the name of 255 bytes holds four bytes, the
  // length its open reports.
  return {{"data.bin", kHundred}, {"empty", ""}, {k255, "long"}, {"bad", "x"}};
}

// Garbage counts are written as sums of the parts that were dropped. In the huge write they are
// keyword 10, path 8, separator 1, two numbers 16, payload digits 4 and the carriage return 1, so
// 40. A frame that breaks loses the bytes up to the point where a new keyword can start, and the
// whole request behind it must still be answered. An oversized read is no garbage: its frame is
// valid, it just gets no answer.
const Case kCases[] = {
    {"OpenAnswersTheLength", false, open_req("data.bin"), status(0xD0, 100)},
    {"OpenOfAMissingFileReadOnlyIsRefused", false, open_req("nope"), status(kStatusNotFound, ENOENT), {}, 0, 1},
    {"OpenOfAMissingFileWritableCreatesIt", true, open_req("new"), status(0xD0, 0), {{"new", ""}}},
    {"EmptyPathIsAPath", true, open_req(""), status(0xD0, 0), {{"", ""}}},
    {"PathOf255BytesIsServed", false, open_req(k255), status(0xD0, 4)},
    {"PathOf256BytesIsNotAFrame", false, open_req(k256), "", {}, 9 + 256 + 2},
    {"ReadWholeFile", false, read_req("data.bin", 0, 100), read_ok(kHundred)},
    {"ReadTheTailAtOffset90", false, read_req("data.bin", 90, 10), read_ok(kHundred.substr(90))},
    {"ReadOfZeroBytes", false, read_req("data.bin", 5, 0), read_ok("")},
    {"ReadPastTheEndIsFileError", false, read_req("data.bin", 95, 10), read_error(10)},
    {"ReadAtAnOffsetBeyondTheFileIsFileError", false, read_req("data.bin", 0xFFFFFFF0u, 4), read_error(4)},
    {"ReadOfAMissingFileIsFileError", false, read_req("nope", 0, 3), read_error(3)},
    {"WriteStoresTheBytesAndAnswersTheEndPosition", true, write_req("data.bin", 2, std::string("\x00\xff\x0a", 3)),
     status(0xD2, 5),
     {{"data.bin", kHundred.substr(0, 2) + std::string("\x00\xff\x0a", 3) + kHundred.substr(5)}}},
    {"WritePastTheEndGrowsTheFile", true, write_req("empty", 3, "ab"), status(0xD2, 5),
     {{"empty", std::string("\0\0\0ab", 5)}}},
    {"WriteOfZeroBytes", true, write_req("empty", 7, ""), status(0xD2, 7), {{"empty", ""}}},
    {"WriteReadOnlyIsRefusedAndItsPayloadConsumed", false, write_req("data.bin", 0, "zz") + open_req("empty"),
     status(kStatusRefused, EROFS) + status(0xD0, 0), {{"data.bin", kHundred}}, 0, 1},
    {"WriteToAMissingFileIsRefused", true, write_req("nope", 0, "a"), status(kStatusNotFound, ENOENT), {}, 0, 1},
    {"CloseAnswersTheLength", false, close_req("data.bin"), status(0xD1, 100)},
    {"CloseOfAMissingFileIsRefused", false, close_req("nope"), status(kStatusNotFound, ENOENT), {}, 0, 1},
    {"InjectedIoFailures", true,
     open_req("bad") + read_req("bad", 0, 1) + write_req("bad", 0, "q") + close_req("bad"),
     status(kStatusIoError, EIO) + read_error(1) + status(kStatusIoError, EIO) + status(kStatusIoError, EIO),
     {{"bad", "x"}}, 0, 3},
    {"SeveralRequestsInOneStream", true,
     open_req("empty") + write_req("empty", 0, "hello") + read_req("empty", 1, 3) + close_req("empty"),
     status(0xD0, 0) + status(0xD2, 5) + read_ok("ell") + status(0xD1, 5), {{"empty", "hello"}}},
    {"GarbageBeforeAFrameIsSkippedAndCounted", false, std::string("\x00\xff", 2) + "noise UART_" + open_req("empty"), status(0xD0, 0),
     {}, 13},
    {"KeywordPrefixThatTurnsIntoGarbage", false, "UART_OPUART_OPENempty|\r", status(0xD0, 0), {}, 7},
    {"CarriageReturnInsideAPathBreaksTheFrame", false, "UART_OPENa\r" + open_req("empty"), status(0xD0, 0), {},
     11},
    {"CutOffRequestFollowedByAWholeOne", false, "UART_READdata.bin|0000" + open_req("empty"), status(0xD0, 0), {},
     22},
    {"SeparatorInsideAPathBreaksOpen", false, "UART_OPENa|b|\r" + open_req("empty"), status(0xD0, 0), {}, 14},
    {"SeparatorInsideAPathBreaksRead", false,
     "UART_READa|b|" + hex8(0) + hex8(1) + "\r" + read_req("data.bin", 0, 1), read_ok(kHundred.substr(0, 1)), {},
     13 + 17},
    {"UppercaseHexInTheCountBreaksTheFrame", false, "UART_READdata.bin|000000000000000A\r", "", {}, 35},
    {"NonHexInTheOffsetBreaksTheFrame", false, "UART_READdata.bin|0000000g00000001\r" + close_req("empty"),
     status(0xD1, 0), {}, 35},
    {"MissingTerminatorAfterARead", false, "UART_READdata.bin|0000000000000001X" + close_req("empty"),
     status(0xD1, 0), {}, 35},
    {"HugeReadCountIsNotAnswered", false, read_req("data.bin", 0, 0xFFFFFFFFu) + open_req("empty"),
     status(0xD0, 0)},
    {"ReadAtTheDeviceLimitIsAnswered", false, read_req("data.bin", 0, kDefaultMaxReadCount),
     read_error(kDefaultMaxReadCount)},
    {"HugeWriteCountEndsAtTheFirstNonHexByte", true,
     "UART_WRITEdata.bin|00000000ffffffff0a0b\r" + open_req("empty"), status(0xD0, 0), {{"data.bin", kHundred}},
     10 + 8 + 1 + 16 + 4 + 1},
    {"WriteCutShortIsNotAnsweredNorWritten", true,
     "UART_WRITEdata.bin|0000000000000003" + hex_bytes("ab") + open_req("empty"), status(0xD0, 0),
     {{"data.bin", kHundred}}, 35 + 4},
    {"WriteWithoutItsTerminatorIsNotWritten", true, "UART_WRITEempty|0000000000000001" + hex_bytes("a") + "X",
     "", {{"empty", ""}}, 32 + 2 + 1},
    {"OddHexDigitInThePayload", true, "UART_WRITEempty|00000000000000014G\r", "", {{"empty", ""}}, 32 + 1 + 2},
    // A request cut off before its '|' (its device gave up on it): the next request's keyword
    // ends its path. The cut-off one gets no answer; the whole one gets its own, for its path.
    {"OpenCutOffBeforeItsSeparatorThenAWholeOpen", true, "UART_OPENf.txt" + open_req("f.txt"), status(0xD0, 0),
     {{"f.txt", ""}}, 14, 0, {"f.txtUART_OPENf.txt"}},
    {"ReadCutOffBeforeItsSeparatorThenAWholeRead", false, "UART_READdata.bin" + read_req("data.bin", 0, 1),
     read_ok(kHundred.substr(0, 1)), {}, 17},
    {"WriteCutOffBeforeItsSeparatorThenAWholeWrite", true, "UART_WRITEempty" + write_req("empty", 0, "hi"),
     status(0xD2, 2), {{"empty", "hi"}}, 15, 0, {"emptyUART_WRITEempty"}},
    {"CloseCutOffBeforeItsSeparatorThenAWholeClose", false, "FILE_CLOSEdata.bin" + close_req("data.bin"),
     status(0xD1, 100), {}, 18},
    {"KeywordRightAfterAKeyword", false, "UART_OPEN" + open_req("empty"), status(0xD0, 0), {}, 9},
    {"TwoCutOffRequestsThenAWholeOne", false, "UART_OPENaUART_READb" + read_req("data.bin", 0, 2),
     read_ok(kHundred.substr(0, 2)), {}, 20},
    // The same bytes as a path that contains a keyword: the host cannot tell them apart, so such
    // a path is never served as itself (its tail after the keyword is taken as the path).
    {"PathContainingAKeywordIsTakenForTwoFrames", false, open_req("logs/UART_OPENempty"), status(0xD0, 0), {}, 14},
    // Only a whole keyword ends a path.
    {"KeywordPrefixInsideAPathIsPartOfIt", true, open_req("xUART_REA"), status(0xD0, 0), {{"xUART_REA", ""}}},
};

// Makes GoogleTest name the row in failure messages instead of dumping the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServerTable : public ::testing::TestWithParam<Case> {
 protected:
  // Feeds `input` split at the given cut points; returns everything the server sent.
  std::string run(const Case& c, const std::vector<size_t>& cuts, ServerCounters* counters,
                  std::map<std::string, std::string>* files_after) {
    // Built anew for each split, so writes made under one split cannot influence the next.
    MemFileStore store(c.writable);
    for (const auto& [name, data] : initial_files()) store.files()[name] = bytes(data);
    store.fail_on("bad");
    HostFsServer server(store);
    std::vector<uint8_t> out;
    const std::vector<uint8_t> in = bytes(c.input);
    size_t at = 0;
    // The cuts must ascend and stay within the input, as cut - at is unsigned. The piece behind
    // the last cut is fed after the loop; with no cuts that piece is the whole input.
    for (const size_t cut : cuts) {
      feed_all(server, std::span<const uint8_t>(in.data() + at, cut - at), out);
      at = cut;
    }
    feed_all(server, std::span<const uint8_t>(in.data() + at, in.size() - at), out);
    *counters = server.counters();
    // Copied out because the store ends with this function.
    for (const auto& [name, data] : store.files()) (*files_after)[name] = text(data);
    return text(out);
  }
};

TEST_P(ServerTable, AnswersTheSameHoweverTheBytesAreSplit) {
  const Case& c = GetParam();
  std::vector<std::pair<std::string, std::vector<size_t>>> splits;
  splits.push_back({"whole", {}});
  std::vector<size_t> each;
  // A cut before every byte but the first, so each piece is one byte long and the parser has to
  // keep its state across calls at each position.
  for (size_t i = 1; i < c.input.size(); ++i) each.push_back(i);
  splits.push_back({"byte by byte", each});
  // Seeded with the input's length, so a failing split comes back on the next run.
  std::mt19937 rng(static_cast<uint32_t>(c.input.size()));
  for (int r = 0; r < 3; ++r) {
    std::vector<size_t> cuts;
    // Cuts at about one position in five, which gives pieces of some five bytes on average and
    // splits keywords, numbers and payloads at varying places.
    for (size_t i = 1; i < c.input.size(); ++i)
      if (rng() % 5 == 0) cuts.push_back(i);
    splits.push_back({"random " + std::to_string(r), cuts});
  }
  for (const auto& [how, cuts] : splits) {
    SCOPED_TRACE(how);
    ServerCounters counters;
    std::map<std::string, std::string> files;
    const std::string out = run(c, cuts, &counters, &files);
    EXPECT_EQ(show(out), show(c.expected));
    // Needed beside the comparison of the printable forms: the single byte 0x01 prints as \x01,
    // just like the four characters typed out, and only the length tells them apart.
    EXPECT_EQ(out.size(), c.expected.size());
    EXPECT_EQ(counters.garbage_bytes, c.garbage);
    EXPECT_EQ(counters.refused, c.refused);
    for (const auto& [name, data] : c.files_after) {
      // Checked before files[name] is used, because operator[] on a map adds an empty entry and
      // would make a missing file look like an empty one.
      ASSERT_TRUE(files.count(name)) << name;
      EXPECT_EQ(show(files[name]), show(data)) << name;
    }
    for (const std::string& name : c.absent) EXPECT_EQ(files.count(name), 0u) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerCounters, CountRequestsPerKindAndTheKindsOfTrouble) {
  MemFileStore store(true);
  store.files()["f"] = bytes("abc");
  HostFsServer server(store);
  std::vector<uint8_t> out;
  // The second read wants bytes 2 and 3 of a file of three, so it fails. The third is one above
  // the limit, so it is not answered. The write at offset 3 appends "de". The open without a
  // separator and the write with non-hex payload both break before the final close.
  const std::string in = "junk" + open_req("f") + read_req("f", 0, 3) + read_req("f", 2, 2) +
                         read_req("f", 0, kDefaultMaxReadCount + 1) + write_req("f", 3, "de") + "UART_OPENx\r" +
                         "UART_WRITEf|0000000000000002zz" + close_req("f");
  feed_all(server, bytes(in), out);
  const ServerCounters& c = server.counters();
  EXPECT_EQ(c.opens, 1u);
  // Good, failed and oversized reads all count as reads; the two counters below tell the last two
  // apart.
  EXPECT_EQ(c.reads, 3u);
  EXPECT_EQ(c.writes, 1u);
  EXPECT_EQ(c.closes, 1u);
  EXPECT_EQ(c.read_errors, 1u);
  EXPECT_EQ(c.oversized, 1u);
  // The broken open and the broken write; a write counts only once its frame is whole.
  EXPECT_EQ(c.broken_frames, 2u);
  // "junk" is 4 bytes. The broken open is 9 + 1 + 1 = 11, and the broken write is 10 + 1 + 1 + 16
  // + 2 = 30.
  EXPECT_EQ(c.garbage_bytes, 4u + 11u + 30u);
  // Only the first read delivered data; the failed one adds nothing although it was answered with
  // filler bytes.
  EXPECT_EQ(c.bytes_read, 3u);
  EXPECT_EQ(c.bytes_written, 2u);
  // One sync for one whole close request.
  EXPECT_EQ(store.syncs(), 1u);
}

// A store that records the pieces it is given, to show how much the server held at once.
class PieceStore final : public FileStore {
 public:
  MemFileStore inner{true, 8 << 20};
  // Size of each write in the order it arrived. The data itself goes on to the inner store, so its
  // final content can be compared as well.
  std::vector<size_t> pieces;
  size_t answered_after_pieces = 0;
  StoreResult open(std::string_view p, uint64_t* l) override { return inner.open(p, l); }
  StoreResult read(std::string_view p, uint64_t o, std::span<uint8_t> out) override { return inner.read(p, o, out); }
  StoreResult begin_write(std::string_view p) override { return inner.begin_write(p); }
  StoreResult write(std::string_view p, uint64_t o, std::span<const uint8_t> d) override {
    pieces.push_back(d.size());
    return inner.write(p, o, d);
  }
  StoreResult close(std::string_view p, uint64_t* l) override { return inner.close(p, l); }
};

TEST(ServerWrite, LargePayloadGoesToTheStoreInBoundedPiecesBeforeTheAnswer) {
  PieceStore store;
  // The file has to exist beforehand, since a write to a missing file is refused even when the
  // store is writable.
  store.inner.files()["big"] = {};
  ServerOptions options;
  // Set explicitly so that the limit checked further down does not depend on the default.
  options.write_piece = 4096;
  HostFsServer server(store, {}, options);
  std::string data(100000, '\0');
  std::mt19937 rng(7);
  for (char& ch : data) ch = static_cast<char>(rng());
  const std::string frame = write_req("big", 10, data);
  std::vector<uint8_t> out;
  // Fed in line-sized chunks; the answer may only come with the terminator.
  const std::vector<uint8_t> in = bytes(frame);
  // The frame is 10 + 3 + 1 + 16 + 200000 + 1 = 200031 bytes, as each data byte takes two hex
  // digits. That makes 200 full chunks and a last one of 31 bytes.
  for (size_t at = 0; at < in.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, in.size() - at);
    feed_all(server, std::span<const uint8_t>(in.data() + at, n), out);
    if (at + n < in.size()) {
      ASSERT_TRUE(out.empty()) << "answered before the frame was whole";
    }
  }
  // The answer carries the end position, offset 10 plus 100000 bytes.
  EXPECT_EQ(show(text(out)), show(status(0xD2, 100010)));
  ASSERT_FALSE(store.pieces.empty());
  size_t total = 0;
  // The limit on each piece shows that the payload was not collected first, and the total shows
  // that no part was dropped or stored twice. At 4096 bytes at most, 100000 bytes need at least 25
  // pieces.
  for (const size_t p : store.pieces) {
    EXPECT_LE(p, 4096u);
    total += p;
  }
  EXPECT_EQ(total, data.size());
  // The write began at offset 10 of an empty file, so the gap in front must read as ten zeros.
  EXPECT_EQ(text(store.inner.files()["big"]), std::string(10, '\0') + data);
}

// Thousands of the largest reads in one chunk: the core answers one at a time, taking exactly
// one request's bytes per answer, holds one answer's worth of memory however much input is
// waiting, and every answer comes out in order and byte-exact while the caller sends in the
// pieces a line takes.
TEST(ServerFlow, ThousandsOfReadsInOneChunkAreAnsweredOneAtATimeWithinOneAnswersMemory) {
  constexpr uint32_t kCount = kDefaultMaxReadCount;
  constexpr size_t kRequests = 3000;
  MemFileStore store(false, 1 << 20);
  // The extra 100 bytes keep each read inside the file: the largest offset is 99, and 99 + kCount
  // is still below the size.
  std::vector<uint8_t> file(kCount + 100);
  std::mt19937 rng(11);
  for (uint8_t& b : file) b = static_cast<uint8_t>(rng());
  store.files()["f"] = file;
  HostFsServer server(store);
  std::string chunk;
  // The offset moves on by one from request to request and wraps after 100, so neighbouring
  // answers differ and a skipped or repeated one is noticed.
  for (size_t i = 0; i < kRequests; ++i) chunk += read_req("f", static_cast<uint32_t>(i % 100), kCount);
  const std::vector<uint8_t> in = bytes(chunk);
  // The same for each request, because both numbers are written as eight hex digits whatever their
  // value: 9 + 1 + 1 + 16 + 1 = 28 bytes.
  const size_t request_size = read_req("f", 0, kCount).size();
  // One answer, plus what a header and the vectors' spare room may take.
  const size_t bound = kCount + kReadFrameOverhead + 4096;

  size_t at = 0;
  size_t answers = 0;
  size_t max_held = 0;
  std::vector<uint8_t> answer;
  while (at < in.size()) {
    const size_t took = server.feed(std::span<const uint8_t>(in).subspan(at));
    // Stopping right behind one request is what bounds the memory; the rest of the chunk stays
    // with the caller and is offered again.
    ASSERT_EQ(took, request_size) << "answer " << answers;
    at += took;
    max_held = std::max(max_held, server.held_bytes());
    ASSERT_LE(server.held_bytes(), bound) << "answer " << answers;
    // The line takes it in pieces; nothing more is taken meanwhile.
    answer.clear();
    while (!server.output().empty()) {
      ASSERT_EQ(server.feed(std::span<const uint8_t>(in).subspan(at)), 0u);
      // Fetched again on each round, because sent() below removes what was taken from the front.
      const auto rest = server.output();
      const size_t n = std::min<size_t>(rest.size(), 4000);
      answer.insert(answer.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
      server.sent(n);
    }
    // Repeats the i % 100 used when the requests were built, so answer 250 must start at offset
    // 50.
    const size_t offset = answers % 100;
    const std::string want =
        read_ok(std::string(file.begin() + static_cast<ptrdiff_t>(offset),
                            file.begin() + static_cast<ptrdiff_t>(offset + kCount)));
    // EXPECT-style printing of two strings this long would bury the message, so only the answer's
    // number is reported.
    ASSERT_TRUE(text(answer) == want) << "answer " << answers << " differs";
    ++answers;
  }
  EXPECT_EQ(answers, kRequests);
  EXPECT_EQ(server.counters().reads, kRequests);
  EXPECT_GE(max_held, kCount + kReadFrameOverhead);  // the bound is about one answer, not less
}

TEST(ServerLog, OneRecordPerRequestWithItsFieldsAndResult) {
  // Read-only, so the write in the stream has to end in a refusal.
  MemFileStore store(false);
  store.files()["f"] = bytes("abc");
  std::vector<RequestRecord> records;
  HostFsServer server(store, [&](const RequestRecord& r) { records.push_back(r); });
  std::vector<uint8_t> out;
  // Covers an answered open and read, a read past the end (2 + 9 in a file of 3), a refused write,
  // a read too large to answer and a close of a file that does not exist. The unanswered read must
  // leave a record too.
  feed_all(server,
           bytes(open_req("f") + read_req("f", 1, 2) + read_req("f", 2, 9) + write_req("f", 0, "x") +
                 read_req("f", 0, 0x7FFFFFFF) + close_req("g")),
           out);
  // Fatal on purpose: the loop runs over the records and uses the same index in want, which has
  // six entries.
  ASSERT_EQ(records.size(), 6u);
  struct Want {
    Op op;
    const char* path;
    uint64_t offset, count;
    bool ok;
    // Only the start of the text is fixed, which leaves the wording of the reason behind it free.
    const char* result_prefix;
  };
  const Want want[] = {
      {Op::open, "f", 0, 0, true, "ok length=3"},
      {Op::read, "f", 1, 2, true, "ok"},
      {Op::read, "f", 2, 9, false, "FILE_ERROR: "},
      {Op::write, "f", 0, 1, false, "refused: read-only"},
      {Op::read, "f", 0, 0x7FFFFFFF, false, "not answered: count above"},
      {Op::close, "g", 0, 0, false, "refused: "},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].op, want[i].op);
    EXPECT_EQ(records[i].path, want[i].path);
    EXPECT_EQ(records[i].offset, want[i].offset);
    EXPECT_EQ(records[i].count, want[i].count);
    EXPECT_EQ(records[i].ok, want[i].ok);
    EXPECT_EQ(records[i].result.rfind(want[i].result_prefix, 0), 0u) << records[i].result;
  }
}

}  // namespace
}  // namespace drvuart::hostproto
