// The word-protocol client core: the request words it builds for each
// address and count, usage errors, whole operations against an emulated
// device (results, echo checks, short and missing replies, the reset with
// stale words and retries), and how blocks are pipelined.
#include "regaccess_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "device_emulator.h"

namespace ra = drvuart::hostproto::regaccess;
using drvuart::hostproto::RegAccessClient;
using drvuart::test::DeviceEmulator;
using drvuart::test::EmulatorChannel;
using namespace std::chrono_literals;
using Words = std::vector<uint32_t>;

namespace {

constexpr uint32_t R1 = ra::kResetWords[0], R2 = ra::kResetWords[1], R3 = ra::kResetWords[2],
                   R4 = ra::kResetWords[3], R5 = ra::kResetWords[4];
constexpr uint32_t kRam = 0xC0000000u;

Words to_words(const std::vector<uint8_t>& bytes) {
  Words w;
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    w.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  return w;
}

std::vector<uint8_t> to_bytes(const Words& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) ra::append_word(b, w);
  return b;
}

Words ramp(size_t n, uint32_t seed) {
  Words w(n);
  for (size_t i = 0; i < n; ++i) w[i] = seed * 0x9E3779B9u + static_cast<uint32_t>(i) * 0x01000193u;
  return w;
}

Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Words kReset = {R1, R2, R3, R4, R5};
// Time for the tests that drive the core by hand and never reach a deadline.
const RegAccessClient::TimePoint kT0{};

// ---- the first request of each operation ----------------------------------

struct RequestCase {
  const char* name;
  uint32_t addr;
  uint64_t read_count;  // 0: a write of `values`
  Words values;
  Words expected;  // the words handed out before any reply
};

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, FirstRequestWords) {
  const RequestCase& c = GetParam();
  RegAccessClient client;
  std::string error;
  ASSERT_TRUE(c.read_count ? client.start_read(c.addr, c.read_count, &error)
                           : client.start_write(c.addr, c.values, &error))
      << error;
  std::vector<uint8_t> out;
  client.take_output(out, kT0);
  ASSERT_EQ(out.size() % 4, 0u);
  EXPECT_EQ(to_words(out), c.expected);
  EXPECT_TRUE(client.busy());
}

const Words k64 = ramp(64, 1);
const Words k100 = ramp(100, 1);
const Words k3 = ramp(3, 1);

INSTANTIATE_TEST_SUITE_P(
    Table, RequestTest,
    ::testing::Values(
        // Inside the register window: opcode 0 with the index from the window's base.
        RequestCase{"ReadRegisterByIndex", 0xFD00C028u, 1, {}, {0, 0x300A}},
        RequestCase{"ReadFirstWordOfWindow", 0xFD000000u, 1, {}, {0, 0}},
        RequestCase{"ReadLastWordOfWindow", 0xFD0FFFFCu, 1, {}, {0, 0x3FFFF}},
        // Outside it: opcode 13 with a word address.
        RequestCase{"ReadJustAboveWindowByWordAddress", 0xFD100000u, 1, {}, {13, 0x3F440000}},
        RequestCase{"ReadJustBelowWindowByWordAddress", 0xFCFFFFFCu, 1, {}, {13, 0x3F3FFFFF}},
        RequestCase{"ReadRam", kRam, 1, {}, {13, 0x30000000}},
        RequestCase{"ReadTopWord", 0xFFFFFFFCu, 1, {}, {13, 0x3FFFFFFF}},
        // More than one word: block read by byte address, in the window too.
        RequestCase{"ReadTwoWordsIsABlock", kRam + 8, 2, {}, {9, kRam + 8, 2}},
        RequestCase{"ReadBlockInWindow", 0xFD00C000u, 8, {}, {9, 0xFD00C000u, 8}},
        RequestCase{"LongReadStartsWithOneFullBlock", kRam, 200, {}, {9, kRam, 64}},
        // Single writes are followed by a reset sequence whose acknowledgement confirms them.
        RequestCase{"WriteRegisterByIndex", 0xFD00C028u, 0, {0x11}, concat({{1, 0x300A, 0x11}, kReset})},
        RequestCase{"WriteRamByWordAddress", kRam + 4, 0, {0x22}, concat({{12, 0x30000001, 0x22}, kReset})},
        RequestCase{"WriteOfAResetWordClearsTheMatchFirst",
                    kRam,
                    0,
                    {R1},
                    concat({{12, 0x30000000, R1, 2, 2}, kReset})},
        RequestCase{"WriteSeveralIsABlockWrite", kRam, 0, k3, concat({{5, kRam, 3}, k3})},
        RequestCase{"WriteSeveralInWindowIsABlockWrite", 0xFD00C020u, 0, k3,
                    concat({{5, 0xFD00C020u, 3}, k3})},
        // A long write sends what the device's FIFO holds, then one word per echo.
        RequestCase{"LongWriteStartsWithAFifoOfWords", kRam, 0, k100,
                    concat({{5, kRam, 64}, Words(k64.begin(), k64.begin() + 5)})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- usage errors ----------------------------------------------------------

struct UsageCase {
  const char* name;
  std::function<bool(RegAccessClient&, std::string*)> start;
  const char* message;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, RefusedWithoutSendingAnything) {
  RegAccessClient client;
  std::string error;
  EXPECT_FALSE(GetParam().start(client, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_EQ(client.status(), RegAccessClient::Status::kIdle);
  EXPECT_FALSE(client.has_output());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsageTest,
    ::testing::Values(
        UsageCase{"UnalignedRead", [](auto& c, auto* e) { return c.start_read(kRam + 2, 1, e); },
                  "0xc0000002 is not word-aligned"},
        UsageCase{"UnalignedRegister", [](auto& c, auto* e) { return c.start_read(0xFD00C029u, 1, e); },
                  "not word-aligned"},
        UsageCase{"UnalignedWrite",
                  [](auto& c, auto* e) {
                    return c.start_write(kRam + 1, {1, 2}, e);
                  },
                  "not word-aligned"},
        UsageCase{"ReadOfNothing", [](auto& c, auto* e) { return c.start_read(kRam, 0, e); }, "count 0"},
        UsageCase{"WriteOfNothing", [](auto& c, auto* e) { return c.start_write(kRam, {}, e); }, "count 0"},
        UsageCase{"ReadPastTheTop", [](auto& c, auto* e) { return c.start_read(0xFFFFFFFCu, 2, e); },
                  "passes the end of the 32-bit address space"},
        UsageCase{"WritePastTheTop",
                  [](auto& c, auto* e) {
                    return c.start_write(0xFFFFFFF8u, {1, 2, 3}, e);
                  },
                  "passes the end"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- whole operations against the emulated device -------------------------

struct Scenario {
  DeviceEmulator dev;
  EmulatorChannel chan;
  RegAccessClient client;
  explicit Scenario(size_t chunk) : chan(dev, chunk) {}
  bool reset(std::string* error) { return client.start_reset(error) && run(error); }
  bool read(uint32_t addr, uint64_t n, std::string* error) {
    return client.start_read(addr, n, error) && run(error);
  }
  bool write(uint32_t addr, Words v, std::string* error) {
    return client.start_write(addr, std::move(v), error) && run(error);
  }
  bool run(std::string* error) { return drvuart::hostproto::run(client, chan, error); }
};

struct OpCase {
  const char* name;
  std::function<void(Scenario&)> arrange;  // device state and faults before the run
  std::function<bool(Scenario&, std::string*)> act;
  const char* error;  // nullptr: succeeds
  std::function<void(Scenario&)> check;
};

// Every case runs with the replies cut into 3-byte pieces (words split
// across reads) and whole.
class OperationTest : public ::testing::TestWithParam<std::tuple<OpCase, size_t>> {};

TEST_P(OperationTest, Runs) {
  const auto& [c, chunk] = GetParam();
  Scenario s(chunk);
  c.arrange(s);
  std::string error;
  const bool ok = c.act(s, &error);
  if (c.error == nullptr) {
    EXPECT_TRUE(ok) << error;
  } else {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(s.client.status(), RegAccessClient::Status::kFailed);
  }
  if (c.check) c.check(s);
}

void no_faults(Scenario&) {}

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

const Words kBlockData = ramp(200, 7);

INSTANTIATE_TEST_SUITE_P(
    Table, OperationTest,
    ::testing::Combine(
        ::testing::Values(
            OpCase{"ReadRegister", [](Scenario& s) { s.dev.mem[0xFD00C028u] = 0x1234ABCDu; },
                   [](Scenario& s, std::string* e) { return s.read(0xFD00C028u, 1, e); }, nullptr,
                   [](Scenario& s) { EXPECT_EQ(s.client.words(), Words{0x1234ABCDu}); }},
            OpCase{"ReadRamWord", [](Scenario& s) { s.dev.mem[kRam + 0x40] = 0xCAFEF00Du; },
                   [](Scenario& s, std::string* e) { return s.read(kRam + 0x40, 1, e); }, nullptr,
                   [](Scenario& s) { EXPECT_EQ(s.client.words(), Words{0xCAFEF00Du}); }},
            OpCase{"ReadAcrossFourBlocks",
                   [](Scenario& s) {
                     for (size_t i = 0; i < kBlockData.size(); ++i) s.dev.mem[kRam + 4 * i] = kBlockData[i];
                   },
                   [](Scenario& s, std::string* e) { return s.read(kRam, kBlockData.size(), e); }, nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.client.words(), kBlockData);
                     EXPECT_EQ(s.client.blocks_sent(), 4u);  // 64 + 64 + 64 + 8
                   }},
            OpCase{"WriteSingleIsConfirmed", no_faults,
                   [](Scenario& s, std::string* e) { return s.write(kRam + 8, {0x55AA00FFu}, e); }, nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.dev.mem[kRam + 8], 0x55AA00FFu);
                     EXPECT_EQ(s.dev.acks(), 1u);
                     EXPECT_EQ(s.dev.op_pos(), 0u);
                   }},
            OpCase{"WriteSingleRegister", no_faults,
                   [](Scenario& s, std::string* e) { return s.write(0xFD00C060u, {7}, e); }, nullptr,
                   [](Scenario& s) { EXPECT_EQ(s.dev.mem[0xFD00C060u], 7u); }},
            OpCase{"WriteOfEachResetWordStillAcknowledged", no_faults,
                   [](Scenario& s, std::string* e) {
                     for (uint32_t i = 0; i < 5; ++i) {
                       if (!s.write(kRam + 4 * i, {ra::kResetWords[i]}, e)) return false;
                     }
                     return true;
                   },
                   nullptr,
                   [](Scenario& s) {
                     for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(s.dev.mem[kRam + 4 * i], ra::kResetWords[i]);
                   }},
            OpCase{"WriteAcrossThreeBlocks", no_faults,
                   [](Scenario& s, std::string* e) {
                     return s.write(kRam, Words(kBlockData.begin(), kBlockData.begin() + 130), e);
                   },
                   nullptr,
                   [](Scenario& s) {
                     for (size_t i = 0; i < 130; ++i) ASSERT_EQ(s.dev.mem[kRam + 4 * i], kBlockData[i]) << i;
                     EXPECT_FALSE(s.dev.mem.count(kRam + 4 * 130));
                     EXPECT_EQ(s.client.blocks_sent(), 3u);
                     EXPECT_EQ(s.dev.op_pos(), 0u);
                   }},
            OpCase{"EchoMismatchNamesTheAddress", [](Scenario& s) { s.dev.corrupt_echo = 70; },
                   [](Scenario& s, std::string* e) { return s.write(kRam, kBlockData, e); },
                   "echo mismatch at 0xc0000118", [](Scenario& s) { EXPECT_EQ(s.client.words_done(), 70u); }},
            OpCase{"CorruptHeader", [](Scenario& s) { s.dev.corrupt_header = 1; },
                   [](Scenario& s, std::string* e) { return s.read(kRam, 100, e); },
                   "unexpected word 0xc0009400 where the reply header 0xc0009000 was expected (reading "
                   "0xc0000100)",
                   nullptr},
            OpCase{"SilentDeviceOnRead", [](Scenario& s) { s.dev.silent = true; },
                   [](Scenario& s, std::string* e) { return s.read(0xFD00C028u, 1, e); },
                   "no reply within 1002 ms of the request (reading 0xfd00c028)",
                   [](Scenario& s) { EXPECT_TRUE(s.client.words().empty()); }},
            OpCase{"ValueMissingIsAShortReply", [](Scenario& s) { s.dev.reply_budget = 1; },
                   [](Scenario& s, std::string* e) { return s.read(kRam, 1, e); },
                   "short reply: 0 of 1 words", [](Scenario& s) { EXPECT_TRUE(s.client.words().empty()); }},
            OpCase{"BlockStopsMidway", [](Scenario& s) { s.dev.reply_budget = 1 + 64 + 1 + 10; },
                   [](Scenario& s, std::string* e) { return s.read(kRam, 128, e); },
                   "short reply: 74 of 128 words within ",
                   [](Scenario& s) { EXPECT_EQ(s.client.words().size(), 74u); }},
            OpCase{"EchoesStopMidway", [](Scenario& s) { s.dev.reply_budget = 5; },
                   [](Scenario& s, std::string* e) { return s.write(kRam, ramp(10, 2), e); },
                   "short reply: 5 of 10 words", nullptr},
            OpCase{"SingleWriteUnconfirmed", [](Scenario& s) { s.dev.silent = true; },
                   [](Scenario& s, std::string* e) { return s.write(kRam, {1}, e); },
                   "no acknowledgement after the write to 0xc0000000", nullptr},
            // The reset: stale words skipped, retries, giving up.
            OpCase{"ResetSkipsStaleWords",
                   [](Scenario& s) {
                     for (uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) s.chan.pending.push_back(b);
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 8u);
                     EXPECT_EQ(s.chan.timeouts, 0u);  // taken as soon as it came
                     return s.read(kRam, 2, e);
                   },
                   nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.client.words(), (Words{0, 0}));
                   }},
            // Half a word left by a reader that died shifts everything after it.
            OpCase{"ResetAfterHalfAWord",
                   [](Scenario& s) {
                     for (uint8_t b : {1, 2, 3, 4, 5, 6, 7}) s.chan.pending.push_back(b);
                     s.dev.mem[kRam + 4] = 0x12345678u;
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 7u);
                     EXPECT_EQ(s.chan.timeouts, 0u);
                     return s.read(kRam, 2, e);
                   },
                   nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.client.words(), (Words{0, 0x12345678u}));
                   }},
            // The echoes of the reset words arrive shifted by two bytes: the
            // byte-wise scan must pass over all of them, not take one of them
            // (or a shifted pair) for the acknowledgement.
            OpCase{"ResetMidBlockWriteAfterHalfAWord",
                   [](Scenario& s) {
                     for (uint8_t b : {1, 2}) s.chan.pending.push_back(b);
                     std::vector<uint8_t> drop;
                     s.dev.feed(to_bytes({5, kRam, 10}), drop);
                     s.dev.mem[kRam + 0x100] = 42;
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 2u + 4 * 5);
                     return s.read(kRam + 0x100, 1, e);
                   },
                   nullptr, [](Scenario& s) { EXPECT_EQ(s.client.words(), Words{42}); }},
            // Four words left in the block: the fifth reset word is an opcode,
            // and the acknowledgement follows the echo of the fourth.
            OpCase{"ResetWithFourWordsLeftInABlockWrite",
                   [](Scenario& s) {
                     std::vector<uint8_t> drop;
                     s.dev.feed(to_bytes({5, kRam, 4}), drop);
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 4u * 4);
                     return s.read(kRam, 4, e);
                   },
                   nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.client.words(), (Words{R1, R2, R3, R4}));
                   }},
            // A load cut off after one word: the echoes of that word and of
            // the five reset words come before the acknowledgement, and none
            // of them is taken for it.
            OpCase{"ResetMidBlockWriteRecovers",
                   [](Scenario& s) {
                     std::vector<uint8_t> drop;
                     s.dev.feed(to_bytes({5, kRam, 10, 0xAAAAAAAAu}), drop);  // a load cut off after one word
                     s.chan.pending.insert(s.chan.pending.end(), drop.begin(), drop.end());
                     s.dev.mem[kRam + 0x100] = 42;
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 4u * 6);  // one echo before, five of the reset words
                     return s.read(kRam + 0x100, 1, e);
                   },
                   nullptr,
                   [](Scenario& s) {
                     EXPECT_EQ(s.client.words(), Words{42});
                     EXPECT_EQ(s.dev.op_pos(), 0u);
                   }},
            OpCase{"ResetMidRegisterReadRecovers",
                   [](Scenario& s) {
                     std::vector<uint8_t> drop;
                     s.dev.feed(to_bytes({0}), drop);  // the opcode of a read whose index never came
                   },
                   [](Scenario& s, std::string* e) {
                     if (!s.reset(e)) return false;
                     EXPECT_EQ(s.client.stale_bytes(), 8u);  // header and value of that read
                     return s.read(kRam, 3, e);
                   },
                   nullptr, nullptr},
            OpCase{"ResetRetriesAfterAStaleMatch",
                   [](Scenario& s) {
                     std::vector<uint8_t> drop;
                     s.dev.feed(to_bytes({R1, R2}), drop);  // half a sequence from a run that died
                     ASSERT_EQ(s.dev.reset_match(), 2u);
                   },
                   [](Scenario& s, std::string* e) { return s.reset(e) && s.read(kRam, 1, e); }, nullptr,
                   [](Scenario& s) {
                     // The retries go a byte later each time; the fifth is
                     // back at the device's alignment, its match cleared.
                     EXPECT_EQ(s.client.reset_attempts_used(), 5u);
                     EXPECT_EQ(s.client.filler_bytes(), 4u);
                     EXPECT_EQ(s.dev.acks(), 2u);  // and the confirmation's
                   }},
            OpCase{"LateAcknowledgementIsNotAReply",
                   [](Scenario& s) {
                     s.chan.hold = 1;  // the first ack comes after the client has given up on it
                     s.dev.mem[kRam] = 99;
                   },
                   [](Scenario& s, std::string* e) { return s.reset(e) && s.read(kRam, 1, e); }, nullptr,
                   [](Scenario& s) {
                     // The late one answered the first sequence, which was at
                     // the device's alignment, and came after the filler byte
                     // of the second: taken on trust it would leave the device
                     // a byte out of step. Its confirmation goes unanswered,
                     // and the alignment is found again four bytes on.
                     EXPECT_EQ(s.client.filler_bytes(), 4u);
                     EXPECT_TRUE(s.client.reset_confirmed());
                     EXPECT_EQ(s.dev.acks(), 3u);
                     EXPECT_EQ(s.client.words(), Words{99});
                   }},
            // Stale words that held a whole reset sequence (sent while the
            // protocol was off, taken when it came on) left an extra one.
            OpCase{"StaleAcknowledgementBeforeOurs",
                   [](Scenario& s) {
                     for (uint8_t b : to_bytes({0x1234, ra::kAckWord})) s.chan.pending.push_back(b);
                     s.dev.mem[kRam] = 5;
                   },
                   [](Scenario& s, std::string* e) { return s.reset(e) && s.read(kRam, 1, e); }, nullptr,
                   [](Scenario& s) { EXPECT_EQ(s.client.words(), Words{5}); }},
            OpCase{"LateAcknowledgementBeforeABlockWrite", [](Scenario& s) { s.chan.hold = 1; },
                   [](Scenario& s, std::string* e) {
                     return s.reset(e) && s.write(kRam, {1, 2, 3}, e);
                   },
                   nullptr, [](Scenario& s) { EXPECT_EQ(s.dev.mem[kRam + 8], 3u); }},
            OpCase{"ResetGivesUpAfterItsAttempts", [](Scenario& s) { s.dev.silent = true; },
                   [](Scenario& s, std::string* e) { return s.reset(e); },
                   "no acknowledgement of the reset sequence within 1000 ms (5 attempts at every byte alignment",
                   [](Scenario& s) {
                     EXPECT_EQ(s.dev.words_in(), (5 * 20 + 4) / 4u);  // five sequences, four filler bytes
                     // Bounded: five quiet time-outs and the sequences' wire time.
                     EXPECT_LE(s.chan.now().time_since_epoch(), 5 * 1000ms + ra::wire_time(5 * 21, 115200));
                   }},
            OpCase{"ResetOnAChattyLineGivesUp", [](Scenario& s) { s.chan.junk_forever = true; },
                   [](Scenario& s, std::string* e) { return s.reset(e); }, "bytes of other data came instead",
                   nullptr}),
        ::testing::Values(size_t{3}, size_t{4096})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_chunk" + std::to_string(std::get<1>(info.param));
    });

// ---- stray bytes before a run ---------------------------------------------------

// 1 to 3 bytes that reached the device before this run (a terminal program
// on the wrong port) leave part of a word in its FIFO: every word after it
// is assembled across two of the host's words. The reset finds the
// alignment a filler byte at a time, checks it with one more sequence, and
// the words the filler bytes and the shifted sequences make do nothing on
// the device: it stores nothing, and ends idle.
class StrayBytesTest : public ::testing::TestWithParam<std::tuple<unsigned, size_t>> {};

TEST_P(StrayBytesTest, ResetFindsTheAlignment) {
  const auto [stray, chunk] = GetParam();
  Scenario s(chunk);
  std::vector<uint8_t> drop;
  s.dev.feed(std::vector<uint8_t>(stray, '\r'), drop);
  std::string error;
  ASSERT_TRUE(s.reset(&error)) << error;
  EXPECT_EQ(s.client.filler_bytes(), 4 - stray);
  EXPECT_EQ(s.client.reset_attempts_used(), 5 - stray);
  EXPECT_TRUE(s.client.reset_confirmed());
  EXPECT_EQ(s.dev.op_pos(), 0u);
  EXPECT_TRUE(s.dev.mem.empty()) << "the device stored " << s.dev.mem.size() << " words";

  s.dev.mem[kRam + 4] = 0x600DF00Du;
  ASSERT_TRUE(s.read(kRam + 4, 1, &error)) << error;
  EXPECT_EQ(s.client.words(), Words{0x600DF00Du});
  ASSERT_TRUE(s.write(kRam + 8, {1, 2, 3}, &error)) << error;
  EXPECT_EQ(s.dev.mem[kRam + 16], 3u);
}

INSTANTIATE_TEST_SUITE_P(Table, StrayBytesTest,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(size_t{3}, size_t{4096})),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "Bytes_chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

// ---- pipelining -------------------------------------------------------------

// The next block's request leaves when the previous block's reply starts
// (its header for a read, its first echo for a write), never earlier, so at
// most two blocks are in flight.
TEST(Pipelining, ReadRequestsFollowHeaders) {
  RegAccessClient client;
  std::string error;
  ASSERT_TRUE(client.start_read(kRam, 150, &error)) << error;
  std::vector<uint8_t> out;
  client.take_output(out, kT0);
  EXPECT_EQ(to_words(out), (Words{9, kRam, 64}));

  auto feed = [&](const Words& w) {
    client.feed(to_bytes(w), kT0);
    out.clear();
    client.take_output(out, kT0);
    return to_words(out);
  };
  EXPECT_EQ(feed({ra::reply_header(64)}), (Words{9, kRam + 256, 64}));
  EXPECT_EQ(feed(ramp(64, 1)), Words{});  // block 1 complete; block 3 waits for block 2's header
  EXPECT_EQ(feed({ra::reply_header(64)}), (Words{9, kRam + 512, 22}));
  EXPECT_EQ(feed(ramp(63, 2)), Words{});
  EXPECT_TRUE(client.busy());
  EXPECT_EQ(feed({0, ra::reply_header(22)}), Words{});
  EXPECT_EQ(feed(ramp(22, 3)), Words{});
  EXPECT_EQ(client.status(), RegAccessClient::Status::kDone);
  EXPECT_EQ(client.words().size(), 150u);
}

// A write streams its blocks, request words and data, one word per echo
// once eight are beyond the last echo: the next block's request leaves
// before the previous block's last echo, and the whole stream is the
// blocks in order.
TEST(Pipelining, WriteWordsFollowEchoes) {
  RegAccessClient client;
  std::string error;
  const Words data = ramp(140, 4);
  ASSERT_TRUE(client.start_write(kRam, data, &error)) << error;
  std::vector<uint8_t> out;
  client.take_output(out, kT0);
  Words stream = to_words(out);
  EXPECT_EQ(stream.size(), 8u);
  size_t header2_after_echo = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    client.feed(to_bytes({data[i]}), kT0);
    out.clear();
    client.take_output(out, kT0);
    const Words more = to_words(out);
    stream.insert(stream.end(), more.begin(), more.end());
    // Words beyond the last echo: the stream position of data word i is
    // i + 3 per block begun.
    const size_t taken = i + 3 * (i / 64 + 1) + 1;
    const size_t expected_sent = std::min<size_t>(taken + 8, 140 + 9);
    ASSERT_EQ(stream.size(), expected_sent) << "after echo " << i;
    if (header2_after_echo == 0 && stream.size() > 67) header2_after_echo = i;
  }
  EXPECT_EQ(client.status(), RegAccessClient::Status::kDone);
  EXPECT_EQ(stream, concat({{5, kRam, 64},
                            Words(data.begin(), data.begin() + 64),
                            {5, kRam + 256, 64},
                            Words(data.begin() + 64, data.begin() + 128),
                            {5, kRam + 512, 12},
                            Words(data.begin() + 128, data.end())}));
  EXPECT_EQ(header2_after_echo, 56u);  // with seven echoes of block 1 still to come
  EXPECT_EQ(client.blocks_sent(), 3u);
}

// A device whose handler runs late: what the client sends must fit its
// eight-word FIFO whatever the handler's pace, or words are lost and every
// later word shifts.
struct SlowCase {
  const char* name;
  std::function<bool(RegAccessClient&, std::string*)> start;
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowHandlerTest : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowHandlerTest, FifoNeverOverflows) {
  DeviceEmulator dev;
  EmulatorChannel chan(dev, 4);
  chan.fifo_words = 8;
  chan.handler_words = 1;
  for (uint32_t i = 0; i < 300; ++i) dev.mem[kRam + 4 * i] = i * 3;
  RegAccessClient client;
  std::string error;
  ASSERT_TRUE(client.start_reset(&error));
  ASSERT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  ASSERT_TRUE(GetParam().start(client, &error)) << error;
  EXPECT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  EXPECT_EQ(chan.lost_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlowHandlerTest,
    ::testing::Values(SlowCase{"Load", [](auto& c, auto* e) { return c.start_write(kRam, ramp(300, 9), e); }},
                      SlowCase{"Dump", [](auto& c, auto* e) { return c.start_read(kRam, 300, e); }},
                      SlowCase{"SingleWrite", [](auto& c, auto* e) { return c.start_write(kRam, {7}, e); }},
                      SlowCase{"SingleRead", [](auto& c, auto* e) { return c.start_read(kRam + 8, 1, e); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The same device with a write window wider than its FIFO loses words: the
// model above can catch the fault.
TEST(SlowHandler, AWiderWindowOverflows) {
  DeviceEmulator dev;
  EmulatorChannel chan(dev, 4);
  chan.fifo_words = 8;
  RegAccessClient client(RegAccessClient::Options{.write_window_words = 67});
  std::string error;
  ASSERT_TRUE(client.start_write(kRam, ramp(300, 9), &error));
  EXPECT_FALSE(drvuart::hostproto::run(client, chan, &error));
  EXPECT_GT(chan.lost_bytes, 0u);
}

// Against the emulator, replies taken a word at a time: each block read
// request after the first leaves right after the previous block's header,
// long before that block's data has arrived.
TEST(Pipelining, OneRequestAheadOfTheReply) {
  DeviceEmulator dev;
  EmulatorChannel chan(dev, 4);
  RegAccessClient client;
  std::string error;
  ASSERT_TRUE(client.start_read(kRam, 64 * 5, &error));
  ASSERT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  // Reply bytes the host had received at each send: nothing, then header 1,
  // then header 2 after block 1's 256 bytes, and so on.
  const std::vector<uint64_t> expected = {0, 4, 264, 524, 784};
  EXPECT_EQ(chan.received_at_send, expected);
}

// ---- deadlines ----------------------------------------------------------------

// A line that never gives the reply, fed to the core by hand on a clock of
// the test's own: a chunk of bytes every `gap`. The core must give up by
// the bound the deadline sets, however long the chunks keep coming.
struct StallCase {
  const char* name;
  bool reset_first;  // a reset acknowledged before the operation
  std::function<bool(RegAccessClient&, std::string*)> start;
  Words first;  // what the line sends at once
  Words chunk;  // and then every gap
  std::chrono::milliseconds gap;
  const char* error;
  std::chrono::microseconds by;  // the latest moment the core may give up, from the start
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallTest, GivesUpByItsBound) {
  const StallCase& c = GetParam();
  RegAccessClient client;  // 115200 bit/s, 1000 ms
  std::string error;
  RegAccessClient::TimePoint t{};
  std::vector<uint8_t> out;
  if (c.reset_first) {
    ASSERT_TRUE(client.start_reset(&error));
    client.take_output(out, t);
    client.feed(to_bytes({ra::kAckWord}), t);
    ASSERT_EQ(client.status(), RegAccessClient::Status::kDone);
  }
  ASSERT_TRUE(c.start(client, &error)) << error;
  const RegAccessClient::TimePoint start = t;
  const std::vector<uint8_t> chunk = to_bytes(c.chunk);
  client.take_output(out, t);
  client.feed(to_bytes(c.first), t);
  while (client.busy() && t - start < 200s) {
    client.take_output(out, t);
    ASSERT_LE(client.deadline() - start, c.by);
    t += c.gap;
    client.feed(chunk, t);
  }
  EXPECT_EQ(client.status(), RegAccessClient::Status::kFailed);
  EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
  EXPECT_LE(t - start, c.by + c.gap);
}

// Stale bytes the reset must sit out: a block read of 16383 words (65536
// bytes with its header) and a pipelined block of 64 behind it, 16 words
// spare, then the sequence (20 bytes) and the acknowledgement (4), at
// 115200 bit/s; plus the time-out.
constexpr auto kResetBound = ra::wire_time(4 * (16384 + 2 * 64 + 16) + 20 + 4, 115200) + 1000ms;

INSTANTIATE_TEST_SUITE_P(
    Table, StallTest,
    ::testing::Values(
        // 35 bytes every 50 ms (a console printing): as stale bytes this
        // would take 94 s to pass the reset's byte bound.
        StallCase{"ResetOnAChatteringLine", false, [](auto& c, auto* e) { return c.start_reset(e); },
                  {}, Words(9, 0x11111111u), 50ms,
                  "no acknowledgement of the reset sequence within 6741 ms of sending it", kResetBound},
        // The acknowledgement over and over: skipped eight times, then refused.
        StallCase{"ReadWhileTheAcknowledgementRepeats", true,
                  [](auto& c, auto* e) { return c.start_read(kRam, 1, e); }, {}, Words{ra::kAckWord}, 50ms,
                  "more than 8 acknowledgement words where the reply was expected (reading 0xc0000000)",
                  std::chrono::microseconds(1002ms)},
        StallCase{"BlockWriteWhileTheAcknowledgementRepeats", true,
                  [](auto& c, auto* e) { return c.start_write(kRam, {1, 2, 3}, e); }, {}, Words{ra::kAckWord},
                  50ms, "more than 8 acknowledgement words where the reply was expected (writing 0xc0000000)",
                  ra::wire_time(4 * 6 + 4 * 3, 115200) + 1000ms},
        // Slow enough for the count to stay below its bound: the deadline ends it.
        StallCase{"ReadWhileSlowAcknowledgementsRepeat", true,
                  [](auto& c, auto* e) { return c.start_read(kRam, 1, e); }, {}, Words{ra::kAckWord}, 300ms,
                  "no reply within 1002 ms of the request (reading 0xc0000000)",
                  std::chrono::microseconds(1002ms)},
        // A block whose words trickle in, one every 100 ms: each word is
        // welcome, but the block is due 1024 ms after its request.
        StallCase{"BlockTrickles", false, [](auto& c, auto* e) { return c.start_read(kRam, 64, e); },
                  {ra::reply_header(64)}, Words{0x5A5A5A5Au}, 100ms,
                  "short reply: 11 of 64 words within 1024 ms of the request (reading 0xc000002c)",
                  ra::wire_time(12 + 4 * 65, 115200) + 1000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// What the deadlines must allow: a device that sends at exactly the line
// rate, with a time-out far below the transfers' wire time. A reset behind
// the longest reply a killed run can leave running, and block transfers
// whose next request is answered only after the previous block's reply:
// their deadlines must count what is still to come ahead of them.
TEST(Deadlines, ALineAtItsRateMeetsThem) {
  DeviceEmulator dev;
  EmulatorChannel chan(dev, 4);
  chan.bps = 115200;
  for (uint32_t i = 0; i < 300; ++i) dev.mem[kRam + 4 * i] = i * 7;
  std::vector<uint8_t> drop;
  dev.feed(to_bytes({ra::kOpBlockRead, kRam, 0x3FFF}), drop);  // 5.7 s of reply
  chan.pending.insert(chan.pending.end(), drop.begin(), drop.end());
  RegAccessClient client(RegAccessClient::Options{.reply_timeout = 5ms});
  std::string error;
  ASSERT_TRUE(client.start_reset(&error));
  ASSERT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  EXPECT_EQ(client.stale_bytes(), 4u * 16384);
  EXPECT_EQ(client.reset_attempts_used(), 1u);

  ASSERT_TRUE(client.start_read(kRam, 300, &error));
  ASSERT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  EXPECT_EQ(client.words()[299], 299u * 7);
  ASSERT_TRUE(client.start_write(kRam + 0x1000, ramp(300, 5), &error));
  EXPECT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
  EXPECT_EQ(chan.timeouts, 0u);
}

// The same read with the deadlines measured from each block's own reply
// alone would fail: the model above can catch that fault. Block 2's
// request leaves when block 1's header arrives, and its reply ends 64
// words of block 1 and 65 of its own later.
TEST(Deadlines, PipelinedBlockWaitsBehindThePreviousOne) {
  DeviceEmulator dev;
  EmulatorChannel chan(dev, 4);
  chan.bps = 115200;
  RegAccessClient client(RegAccessClient::Options{.reply_timeout = 5ms});
  std::string error;
  ASSERT_TRUE(client.start_read(kRam, 128, &error));
  std::vector<uint8_t> out;
  client.take_output(out, chan.now());
  const auto t0 = chan.now();
  EXPECT_EQ(client.deadline() - t0, ra::wire_time(12 + 4 * 65, 115200) + 5ms);
  client.feed(to_bytes({ra::reply_header(64)}), t0);
  out.clear();
  client.take_output(out, t0);
  EXPECT_EQ(to_words(out), (Words{9, kRam + 256, 64}));
  // Block 1 is due first; block 2 after block 1's 64 words and its own 65.
  EXPECT_EQ(client.deadline() - t0, ra::wire_time(12 + 4 * 65, 115200) + 5ms);
  client.feed(to_bytes(ramp(64, 1)), t0 + ra::wire_time(4 * 65, 115200));
  EXPECT_EQ(client.deadline() - t0, ra::wire_time(12 + 4 * 64 + 4 * 65, 115200) + 5ms);
  EXPECT_TRUE(client.busy());
}

// ---- the bound the bench measures against ---------------------------------

TEST(DumpBound, MatchesWhatTheDeviceSends) {
  for (uint32_t len : {4u, 8u, 256u, 260u, 65536u}) {
    DeviceEmulator dev;
    EmulatorChannel chan(dev);
    RegAccessClient client;
    std::string error;
    ASSERT_TRUE(client.start_read(kRam, len / 4, &error));
    ASSERT_TRUE(drvuart::hostproto::run(client, chan, &error)) << error;
    EXPECT_EQ(dev.bytes_out(), ra::dump_reply_bytes(len)) << len;
  }
  EXPECT_EQ(ra::dump_reply_bytes(65536), 4u * (16384 + 256));
}

}  // namespace

// ---- any reply bytes at all ---------------------------------------------------

// Random bytes and time-outs, at random points of random operations, with
// now and then a valid header or echo so that the deeper states are reached:
// every operation ends (done or failed), never reads or sends beyond what it
// was asked for. Run under the sanitizers, this is the core's fuzz test.
TEST(RandomReplies, EveryOperationEndsWithinBounds) {
  std::mt19937 gen(12345);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
  int completed[3] = {0, 0, 0};  // per kind: reset, read, write
  for (int round = 0; round < 400; ++round) {
    const uint32_t bw = 1 + pick(64);
    RegAccessClient client(RegAccessClient::Options{.block_words = bw, .write_window_words = 1 + pick(8)});
    std::string error;
    const uint32_t kind = pick(3);
    const uint64_t n = 1 + pick(200);
    const Words data = ramp(static_cast<size_t>(n), static_cast<uint32_t>(round));
    bool started = kind == 0   ? client.start_reset(&error)
                   : kind == 1 ? client.start_read(kRam, n, &error)
                               : client.start_write(kRam, data, &error);
    ASSERT_TRUE(started) << error;
    RegAccessClient::TimePoint t{};
    uint64_t sent_bytes = 0;
    uint64_t fed_words = 0;
    const bool noisy = pick(2) == 0;  // the other half only gets what a device would send
    for (int step = 0; step < 2000 && client.busy(); ++step) {
      std::vector<uint8_t> out;
      client.take_output(out, t);
      sent_bytes += out.size();
      const uint32_t what = noisy ? pick(100) : 100;
      if (what < 3) {
        t += 2s;  // past every deadline of what is waiting
        client.on_time(t);
      } else if (what < 8) {
        std::vector<uint8_t> junk(1 + pick(9));
        for (auto& b : junk) b = static_cast<uint8_t>(gen());
        client.feed(junk, t);
      } else {
        // What a device would send next, roughly: for a read a header at
        // the start of each block and data words, for a write the next
        // echo, the acknowledgement for the rest.
        uint32_t w = ra::kAckWord;
        if (kind == 1) {
          const uint64_t left = n - client.words_done();
          w = (fed_words++ % (bw + 1) == 0)
                  ? ra::reply_header(n == 1 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(bw, left)))
                  : static_cast<uint32_t>(gen());
        } else if (kind == 2 && n > 1) {
          w = data[std::min<size_t>(client.words_done(), data.size() - 1)];
        }
        client.feed(to_bytes({w}), t);
      }
      ASSERT_LE(client.words().size(), client.words_total());
      ASSERT_LE(client.words_done(), client.words_total());
    }
    // Time always ends what is left: a deadline fails it.
    for (int i = 0; i < 4 && client.busy(); ++i) {
      std::vector<uint8_t> out;
      client.take_output(out, t);
      t += 10s;
      client.on_time(t);
    }
    EXPECT_FALSE(client.busy()) << "round " << round;
    if (client.status() == RegAccessClient::Status::kDone) ++completed[kind];
    // Requests never exceed the transfer: its words, a header per block and
    // for a reset or a single write the reset sequences sent (a reset: five
    // attempts with their filler bytes, and a confirmation after each).
    EXPECT_LE(sent_bytes, 4 * (n + 3 * n) + 10 * 21) << "round " << round;
  }
  // The random replies reach the ends of all three, not only early failures.
  for (int done : completed) EXPECT_GT(done, 20);
}
