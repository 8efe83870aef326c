// Host side of the register-access word protocol on port 0: a sans-I/O
// client core and a small loop that drives it over any byte channel.
//
// What the core holds: the operation in progress (reset, read, write), the
// request words not yet handed out, the reply bytes not yet parsed, the
// deadline of every reply it waits for, and the results. It does no I/O and
// reads no clock: the caller hands it received bytes (`feed`), takes the
// bytes to send (`take_output`), tells it the time with both, and waits for
// bytes no longer than `deadline()`, telling it when that wait ran out
// (`on_time`). The same core runs in the tool, the tests and the bench.
//
// Deadlines: a reply must be complete by the time its request was handed
// out, plus the wire time (10 bits a byte at `line_bps`) of the request
// bytes in flight and of every reply byte the device owes up to the end of
// this reply (a pipelined block waits behind the rest of the previous one),
// plus `reply_timeout`. Bytes that keep coming do not move a deadline, so a
// line that chatters cannot keep an operation waiting. The reset allows for
// the longest reply a previous run can have left running (a block read of
// 16383 words, 5.7 s at 115200 bit/s) and sends its sequence again when the
// line has been quiet for `reply_timeout`, each time one filler byte later,
// so that a device whose word assembly is out of step (stray bytes left part
// of a word in its receive FIFO) is found at its alignment; an
// acknowledgement that may answer a sequence sent before a filler byte is
// checked with one more sequence. Acknowledgement words before a reply are
// skipped at most `kMaxSpareAcks` times.
//
// Protocol facts it relies on (the device answers in the order it was asked):
//  - words are 32 bits, four little-endian bytes on the wire;
//  - a reply that carries data starts with a header 0xC0000000 | n << 10;
//  - a block write echoes every data word before storing it;
//  - five reset words in a row return the device to idle from any state and
//    are answered with the acknowledgement word, after any reply the words
//    themselves triggered, and then nothing until asked. The reset is
//    therefore the one place where words that belong to nobody (replies of
//    an operation a previous run left half-done) are skipped; everywhere else
//    an unexpected word is an error.
//
// Block transfers go in blocks of at most `block_words` words, so that the
// line stays busy while the device's receive FIFO (eight words) never
// overflows. Reads keep at most two blocks in flight: the request of the
// next block leaves as soon as the header of the previous one arrives and
// waits in the FIFO while that block is sent. Writes stream their requests
// and data words, at most `write_window_words` beyond the last echo.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace drvuart::hostproto {

namespace regaccess {

// Reset sequence, in order, and the device's acknowledgement of it.
inline constexpr std::array<uint32_t, 5> kResetWords = {0x7E5A17C3u, 0x81A5E83Cu, 0x3CC35AA5u, 0x96E1B44Bu,
                                                        0x5AA5C33Cu};
inline constexpr uint32_t kAckWord = 0x6B2D9E71u;

// What the reset sends ahead of a sequence to move the device's word
// boundaries by one byte. The byte is in none of the six words above and
// in no reply header, so a word that holds it is none of them either (it
// can neither start nor continue a match, nor be taken for the
// acknowledgement in an echo); and as the last byte sent it is the top
// byte of the word it completes, so that word is no opcode the device
// knows: an idle device drops it with the word after it, whose part in the
// sequence the recogniser still sees.
inline constexpr uint8_t kFillerByte = 0xFF;

inline constexpr uint32_t kOpReadReg = 0;     // register index -> header(1), value
inline constexpr uint32_t kOpWriteReg = 1;    // register index, value
inline constexpr uint32_t kOpBlockWrite = 5;  // byte address, n, n words each echoed
inline constexpr uint32_t kOpBlockRead = 9;   // byte address, n -> header(n), n words
inline constexpr uint32_t kOpWriteWord = 12;  // word address, value
inline constexpr uint32_t kOpReadWord = 13;   // word address -> header(1), value

// The chip's register window, reached by register index (opcodes 0 and 1).
inline constexpr uint32_t kIoWindowBase = 0xFD000000u;
inline constexpr uint32_t kIoWindowSize = 0x00100000u;

inline constexpr uint32_t kHeaderBase = 0xC0000000u;
inline constexpr uint32_t kHeaderCountMask = 0x3FFFu;
inline constexpr unsigned kHeaderCountShift = 10;
constexpr uint32_t reply_header(uint32_t n) {
  return kHeaderBase | ((n & kHeaderCountMask) << kHeaderCountShift);
}

// The device answers a block from interrupt context, holding its other
// interrupts off while the words leave (64 words: 22 ms at 115200 bit/s).
inline constexpr uint32_t kMaxBlockWords = 64;

// Acknowledgement words that may come before a reply (the reset before it
// took the first one): late ones of this run's other sequences at the
// alignment that was found (at most two: the first or fifth attempt, and a
// confirmation), those of a run killed during its own reset (the device
// may take them after this run's first words; three by the same count),
// and one of a whole sequence in stale words (the eight-word receive FIFO
// holds one): six. The bound leaves room for more; beyond it the line
// repeats them.
inline constexpr unsigned kMaxSpareAcks = 8;

// Wire time of `bytes` at `bps`, 10 bits a byte (8N1), rounded up.
constexpr std::chrono::microseconds wire_time(uint64_t bytes, uint32_t bps) {
  return std::chrono::microseconds((bytes * 10 * 1000000 + bps - 1) / (bps == 0 ? 1 : bps));
}

constexpr bool in_io_window(uint32_t addr) {
  return addr >= kIoWindowBase && addr - kIoWindowBase < kIoWindowSize;
}

// Request words for one single-word read or write (the opcode follows from
// the address) and for one block read. `addr` must be word-aligned. (A block
// write is a stream of words paced by its echoes: RegAccessClient.)
std::vector<uint32_t> single_read_request(uint32_t addr);
std::vector<uint32_t> single_write_request(uint32_t addr, uint32_t value);
std::vector<uint32_t> block_read_request(uint32_t addr, uint32_t n);

// The bytes the device must send for a read of `len` bytes in blocks of
// `block_words`: 4 per word plus one header word per block. The line time of
// this many bytes (10 bits each) is the protocol's bound on a dump; that
// time divided by a measured dump's gives the dump's share of the bound.
// In process (no tool, no PTY): a ByteChannel over the board's port-0 wire,
// start_reset + run, then start_read(addr, len / 4) + run, timed.
constexpr uint64_t dump_reply_bytes(uint64_t len, uint32_t block_words = kMaxBlockWords) {
  const uint64_t words = (len + 3) / 4;
  if (words == 1) return 8;  // a single read: header and value
  const uint64_t blocks = (words + block_words - 1) / block_words;
  return 4 * (words + blocks);
}

void append_word(std::vector<uint8_t>& out, uint32_t w);

}  // namespace regaccess

class RegAccessClient {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  struct Options {
    uint32_t block_words = regaccess::kMaxBlockWords;  // 1..64
    // Reset sequences sent before giving up: the first as the line stands,
    // each further one a filler byte later (five: every byte alignment,
    // then the first again). A confirmation (below) is not counted.
    unsigned reset_attempts = 5;
    // Block-write words allowed beyond the last echo: the device's receive
    // FIFO holds eight words.
    uint32_t write_window_words = 8;
    // The line's speed (for the wire time in every deadline) and the time
    // allowed beyond it for each reply.
    uint32_t line_bps = 115200;
    std::chrono::milliseconds reply_timeout{1000};
  };
  enum class Status { kIdle, kBusy, kDone, kFailed };

  RegAccessClient();
  explicit RegAccessClient(Options options);

  // Start an operation (the previous one must be finished; after a failure
  // the device may be anywhere in an operation, so start with a reset). A
  // usage error (unaligned address, count 0, a range past the top of the
  // address space) returns false with *error and starts nothing.
  //  reset: the reset sequence, stale words skipped until the acknowledgement.
  //  read:  `count` words from `addr` (one: opcode 0 or 13; more: blocks of 9).
  //  write: one value (opcode 1 or 12, then a reset sequence whose
  //         acknowledgement shows the device took the write) or several
  //         (blocks of 5, every echo checked).
  bool start_reset(std::string* error = nullptr);
  bool start_read(uint32_t addr, uint64_t count, std::string* error);
  bool start_write(uint32_t addr, std::vector<uint32_t> values, std::string* error);

  // Appends the bytes to send now; the replies they ask for are due from
  // `now` on (the caller sends them at once).
  void take_output(std::vector<uint8_t>& out, TimePoint now);
  bool has_output() const { return !out_.empty(); }
  // Bytes that came from the device, at `now`. A deadline passed by then
  // ends the operation as on_time does, once the bytes are taken.
  void feed(std::span<const uint8_t> in, TimePoint now);
  // While busy: the time by which something must have come (TimePoint::max()
  // when nothing handed out is waiting for a reply).
  TimePoint deadline() const;
  // The caller's wait for bytes ended at `now` without any. A reset whose
  // line stayed quiet for the time-out sends a filler byte and its sequence
  // again until its attempts are used up; a passed deadline fails the
  // operation (a missing or short reply).
  void on_time(TimePoint now);

  Status status() const { return status_; }
  bool busy() const { return status_ == Status::kBusy; }
  const std::string& error() const { return error_; }
  const Options& options() const { return options_; }

  // Results of the last read, in address order (complete once kDone).
  const std::vector<uint32_t>& words() const { return words_; }
  uint32_t address() const { return addr_; }
  // Progress of the current transfer, in words.
  uint64_t words_done() const { return done_; }
  uint64_t words_total() const { return total_; }

  // Diagnostics: bytes skipped before the last reset's acknowledgement,
  // reset sequences it sent (confirmations aside), filler bytes sent ahead
  // of the sequence that was acknowledged (a multiple of four but 0: the
  // device was out of word alignment by the rest), whether that
  // acknowledgement was confirmed by one more sequence, blocks requested by
  // the current transfer.
  uint64_t stale_bytes() const { return stale_bytes_; }
  unsigned reset_attempts_used() const { return attempts_; }
  unsigned filler_bytes() const { return filler_; }
  bool reset_confirmed() const { return acks_taken_ > 1; }
  uint64_t blocks_sent() const { return blocks_sent_; }

 private:
  enum class Op { kNone, kReset, kSingleRead, kBlockRead, kSingleWrite, kBlockWrite };
  // A reply handed out and waited for: when its request left, and by when
  // it must be complete.
  struct Due {
    TimePoint sent;
    TimePoint by;
  };
  bool begin(Op op, uint32_t addr, uint64_t count, std::string* error);
  void queue_words(std::span<const uint32_t> words);
  void queue_reset_sequence();
  void queue_filler();
  void queue_next_block();
  void queue_write_window();
  uint64_t stream_taken() const;
  uint64_t owed_reply_bytes() const;
  void on_word(uint32_t w);
  size_t scan_for_ack(std::span<const uint8_t> in);  // bytes consumed
  void replay_backlog();
  void accept_ack();
  bool skip_spare_ack(uint32_t w);
  void check_deadline(TimePoint now);
  void fail(std::string what);
  void finish();

  Options options_;
  Status status_ = Status::kIdle;
  Op op_ = Op::kNone;
  std::string error_;

  std::vector<uint8_t> out_;          // bytes to send
  std::vector<uint8_t> backlog_;      // bytes that came while nothing was asked for
  std::array<uint8_t, 4> partial_{};  // bytes of a word not yet complete
  size_t partial_n_ = 0;
  // Waiting for the acknowledgement: the last bytes seen.
  std::array<uint8_t, 4> hist_{};
  uint64_t ack_at_ = 0;   // scanned_ at the end of the match
  uint64_t scanned_ = 0;  // bytes looked at by the current reset
  TimePoint quiet_since_{};  // reset: the later of the last byte and the last sequence handed out

  // Replies waited for, oldest first: one per block read, per block-write
  // data word, per single operation, per reset attempt (the latest).
  std::deque<Due> due_;
  size_t undated_ = 0;  // replies queued whose requests are not handed out yet

  uint32_t addr_ = 0;
  uint64_t total_ = 0;  // words of the transfer
  uint64_t done_ = 0;   // words read, or echoes checked
  uint64_t sent_ = 0;   // read: words requested; write: words of the stream (requests and data) queued
  uint64_t data_queued_ = 0;      // block write: data words among them
  std::vector<uint32_t> values_;  // what a write sends
  std::vector<uint32_t> words_;   // what a read got
  // Block reads in flight, oldest first: words of each (at most two).
  std::array<uint32_t, 2> inflight_{};
  size_t inflight_n_ = 0;
  bool in_block_ = false;    // the oldest block's header has arrived
  uint32_t block_left_ = 0;  // words of the oldest block still to come

  unsigned attempts_ = 0;
  unsigned filler_ = 0;        // reset: filler bytes sent so far
  unsigned shifts_sent_ = 0;   // reset: bit k, a sequence went out k (mod 4) filler bytes late
  bool confirming_ = false;    // reset: an acknowledgement came, one more sequence checks the alignment
  unsigned acks_taken_ = 0;    // reset: acknowledgements taken
  bool acks_may_follow_ = false;  // more acknowledgements of the last reset may still arrive
  unsigned spare_acks_ = 0;       // skipped by the current operation
  uint64_t stale_bytes_ = 0;
  uint64_t blocks_sent_ = 0;
};

// A byte channel for `run`: the tool's serial/TCP stream, a test's device
// emulator, the bench's in-process wire.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Sends every byte; false and *error on failure.
  virtual bool send(std::span<const uint8_t> data, std::chrono::milliseconds timeout, std::string* error) = 0;
  // Waits at most `timeout` for at least one byte: the count, 0 on time-out,
  // -1 and *error on failure.
  virtual ptrdiff_t receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout,
                            std::string* error) = 0;
  // The time the deadlines are measured in (a test's channel may keep its own).
  virtual RegAccessClient::TimePoint now() { return RegAccessClient::Clock::now(); }
};

// Drives `client` over `channel` until the started operation ends: sends
// what it has, waits for reply bytes until the client's deadline.
// `progress` (may be empty) is called after every received chunk. Returns
// true when the operation succeeded; otherwise client.error() (or *error
// for a channel failure) says why.
bool run(RegAccessClient& client, ByteChannel& channel, std::string* error,
         const std::function<void(const RegAccessClient&)>& progress = {});

}  // namespace drvuart::hostproto
