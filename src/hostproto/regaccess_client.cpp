// Host side of the register-access word protocol: see regaccess_client.h for
// what the core holds and the protocol facts it relies on.
#include "regaccess_client.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <cstdio>

namespace drvuart::hostproto {

namespace regaccess {

namespace {

// Opcode 2 means nothing to the device and takes one argument word: the pair
// is a no-op for the state machine, and as no reset word it clears the
// device's count of reset words matched so far.
constexpr std::array<uint32_t, 2> kNeutralPair = {2, 2};

}  // namespace

std::vector<uint32_t> single_read_request(uint32_t addr) {
  if (in_io_window(addr)) return {kOpReadReg, (addr - kIoWindowBase) / 4};
  return {kOpReadWord, addr / 4};
}

std::vector<uint32_t> single_write_request(uint32_t addr, uint32_t value) {
  if (in_io_window(addr)) return {kOpWriteReg, (addr - kIoWindowBase) / 4, value};
  return {kOpWriteWord, addr / 4, value};
}

std::vector<uint32_t> block_read_request(uint32_t addr, uint32_t n) { return {kOpBlockRead, addr, n}; }

void append_word(std::vector<uint8_t>& out, uint32_t w) {
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(w >> 8));
  out.push_back(static_cast<uint8_t>(w >> 16));
  out.push_back(static_cast<uint8_t>(w >> 24));
}

}  // namespace regaccess

using namespace regaccess;

namespace {

bool is_reset_word(uint32_t w) {
  return std::find(kResetWords.begin(), kResetWords.end(), w) != kResetWords.end();
}

// While waiting for the acknowledgement the device may first finish what a
// previous run left half-done: at most one block read of the largest count
// a header can announce, plus a pipelined block behind it. More than that is
// not a register-access device.
constexpr uint64_t kMaxStaleBytes = 4 * (uint64_t{kHeaderCountMask} + 1 + 2 * kMaxBlockWords + 16);

// Whole milliseconds, rounded up, for messages.
std::string ms_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count()) + " ms";
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, v);
  return text;
}

}  // namespace

RegAccessClient::RegAccessClient() : RegAccessClient(Options{}) {}

RegAccessClient::RegAccessClient(Options options) : options_(options) {
  options_.block_words = std::clamp<uint32_t>(options_.block_words, 1, kMaxBlockWords);
  options_.reset_attempts = std::max(1u, options_.reset_attempts);
  options_.write_window_words = std::max<uint32_t>(options_.write_window_words, 1);
  options_.line_bps = std::max<uint32_t>(options_.line_bps, 1);
  options_.reply_timeout = std::max(options_.reply_timeout, std::chrono::milliseconds(0));
}

bool RegAccessClient::begin(Op op, uint32_t addr, uint64_t count, std::string* error) {
  auto refuse = [&](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (busy()) return refuse("an operation is still in progress");
  if (op != Op::kReset) {
    if (addr % 4 != 0) return refuse("address " + hex32(addr) + " is not word-aligned");
    if (count == 0) return refuse("nothing to transfer (count 0)");
    if (uint64_t{addr} + 4 * count > (uint64_t{1} << 32)) {
      return refuse("range at " + hex32(addr) + " of " + std::to_string(count) +
                    " words passes the end of the 32-bit address space");
    }
  }
  op_ = op;
  status_ = Status::kBusy;
  error_.clear();
  addr_ = addr;
  total_ = count;
  done_ = 0;
  sent_ = 0;
  data_queued_ = 0;
  due_.clear();
  undated_ = 0;
  spare_acks_ = 0;
  words_.clear();
  inflight_n_ = 0;
  in_block_ = false;
  block_left_ = 0;
  blocks_sent_ = 0;
  return true;
}

bool RegAccessClient::start_reset(std::string* error) {
  if (!begin(Op::kReset, 0, 0, error)) return false;
  values_.clear();
  // Whatever arrived before is stale now, as is half a word of it.
  backlog_.clear();
  partial_n_ = 0;
  hist_.fill(0);
  ack_at_ = 0;
  stale_bytes_ = 0;
  scanned_ = 0;
  attempts_ = 1;
  filler_ = 0;
  shifts_sent_ = 0;
  confirming_ = false;
  acks_taken_ = 0;
  acks_may_follow_ = false;
  queue_reset_sequence();
  undated_ = 1;
  return true;
}

bool RegAccessClient::start_read(uint32_t addr, uint64_t count, std::string* error) {
  if (!begin(count == 1 ? Op::kSingleRead : Op::kBlockRead, addr, count, error)) return false;
  values_.clear();
  words_.reserve(static_cast<size_t>(std::min<uint64_t>(count, uint64_t{1} << 20)));
  if (count == 1) {
    queue_words(single_read_request(addr));
    inflight_[0] = 1;
    inflight_n_ = 1;
    sent_ = 1;
    blocks_sent_ = 1;
    undated_ = 1;
  } else {
    queue_next_block();
  }
  replay_backlog();
  return true;
}

bool RegAccessClient::start_write(uint32_t addr, std::vector<uint32_t> values, std::string* error) {
  const uint64_t count = values.size();
  if (!begin(count == 1 ? Op::kSingleWrite : Op::kBlockWrite, addr, count, error)) return false;
  values_ = std::move(values);
  if (count == 1) {
    // A single write has no reply; a reset sequence behind it is answered
    // only once the device has taken the write, so its acknowledgement
    // confirms the write. A value that is itself a reset word would leave
    // the device's recogniser mid-match and swallow the sequence: the
    // neutral pair clears the match first.
    queue_words(single_write_request(addr, values_[0]));
    if (is_reset_word(values_[0])) queue_words(kNeutralPair);
    queue_reset_sequence();
    sent_ = 1;
    undated_ = 1;
  } else {
    queue_write_window();
  }
  replay_backlog();
  return true;
}

// A block write is one stream of words: per block its three request words
// and its data words. The device takes them from an eight-word receive FIFO
// and echoes each data word as it takes it, so an echo shows that every
// word before it has left the FIFO. Words go out only while fewer than
// `write_window_words` of the stream are beyond the last echo: however late
// the device's handler runs, its FIFO cannot overflow (a lost word would
// shift every later one), and while it keeps up the line stays busy,
// blocks following one another without a gap.
void RegAccessClient::queue_write_window() {
  const uint64_t bw = options_.block_words;
  const uint64_t blocks = (total_ + bw - 1) / bw;
  const uint64_t length = total_ + 3 * blocks;
  const uint64_t taken = stream_taken();
  while (sent_ < length && sent_ < taken + options_.write_window_words) {
    const uint64_t b = sent_ / (bw + 3);
    const uint64_t off = sent_ % (bw + 3);
    const uint64_t first = b * bw;  // the block's first data word
    uint32_t w;
    if (off == 0) {
      w = kOpBlockWrite;
      ++blocks_sent_;
    } else if (off == 1) {
      w = static_cast<uint32_t>(addr_ + 4 * first);
    } else if (off == 2) {
      w = static_cast<uint32_t>(std::min(bw, total_ - first));
    } else {
      w = values_[static_cast<size_t>(first + off - 3)];
      ++data_queued_;
      ++undated_;  // its echo
    }
    append_word(out_, w);
    ++sent_;
  }
}

// Stream index just past the last data word echoed: every word before it
// has left the device's FIFO.
uint64_t RegAccessClient::stream_taken() const {
  const uint64_t bw = options_.block_words;
  return done_ == 0 ? 0 : (done_ - 1) + 3 * ((done_ - 1) / bw + 1) + 1;
}

// Reply bytes the device still owes for everything queued so far.
uint64_t RegAccessClient::owed_reply_bytes() const {
  switch (op_) {
    case Op::kReset:
      // Whatever a previous run left running, then the acknowledgement.
      return kMaxStaleBytes + 4;
    case Op::kSingleRead:
      return in_block_ ? 4 : 8;
    case Op::kBlockRead: {
      uint64_t owed = 0;
      for (size_t i = 0; i < inflight_n_; ++i) {
        owed += (i == 0 && in_block_) ? 4 * uint64_t{block_left_} : 4 * (uint64_t{inflight_[i]} + 1);
      }
      return owed;
    }
    case Op::kSingleWrite:
      return 4;
    case Op::kBlockWrite:
      return 4 * (data_queued_ - done_);
    case Op::kNone:
      return 0;
  }
  return 0;
}

void RegAccessClient::queue_words(std::span<const uint32_t> words) {
  for (uint32_t w : words) append_word(out_, w);
}

void RegAccessClient::queue_reset_sequence() {
  queue_words(kResetWords);
  if (op_ == Op::kReset) shifts_sent_ |= 1u << (filler_ % 4);
}

// One more byte ahead of the next sequence moves the device's word
// boundaries by one byte.
void RegAccessClient::queue_filler() {
  out_.push_back(kFillerByte);
  ++filler_;
}

void RegAccessClient::queue_next_block() {
  if (sent_ >= total_ || inflight_n_ >= inflight_.size()) return;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(options_.block_words, total_ - sent_));
  const uint32_t at = static_cast<uint32_t>(addr_ + 4 * sent_);
  queue_words(block_read_request(at, n));
  inflight_[inflight_n_++] = n;
  sent_ += n;
  ++blocks_sent_;
  ++undated_;
}

void RegAccessClient::take_output(std::vector<uint8_t>& out, TimePoint now) {
  if (undated_ > 0 && busy()) {
    // Request bytes still ahead of the device: what leaves now, and for a
    // block write every word of the stream it has not taken yet.
    const uint64_t request = op_ == Op::kBlockWrite ? 4 * (sent_ - stream_taken()) : out_.size();
    const TimePoint by = now + wire_time(request + owed_reply_bytes(), options_.line_bps) + options_.reply_timeout;
    if (op_ == Op::kReset) {
      // Only the latest attempt counts: an earlier one ended in silence.
      due_.clear();
      quiet_since_ = now;
    }
    for (; undated_ > 0; --undated_) due_.push_back(Due{now, by});
  }
  out.insert(out.end(), out_.begin(), out_.end());
  out_.clear();
}

RegAccessClient::TimePoint RegAccessClient::deadline() const {
  if (!busy() || due_.empty()) return TimePoint::max();
  TimePoint by = due_.front().by;
  if (op_ == Op::kReset) by = std::min(by, quiet_since_ + options_.reply_timeout);
  return by;
}

void RegAccessClient::feed(std::span<const uint8_t> in, TimePoint now) {
  if (busy() && op_ == Op::kReset && !in.empty()) quiet_since_ = std::max(quiet_since_, now);
  size_t i = 0;
  while (i < in.size()) {
    if (!busy()) {
      // Nothing is asked for: keep it for the next operation to judge.
      backlog_.insert(backlog_.end(), in.begin() + static_cast<ptrdiff_t>(i), in.end());
      return;
    }
    if (op_ == Op::kReset) {
      i += scan_for_ack(in.subspan(i));
      continue;
    }
    partial_[partial_n_++] = in[i++];
    if (partial_n_ == 4) {
      partial_n_ = 0;
      on_word(static_cast<uint32_t>(partial_[0]) | static_cast<uint32_t>(partial_[1]) << 8 |
              static_cast<uint32_t>(partial_[2]) << 16 | static_cast<uint32_t>(partial_[3]) << 24);
    }
  }
  check_deadline(now);
}

void RegAccessClient::replay_backlog() {
  if (backlog_.empty()) return;
  std::vector<uint8_t> bytes;
  bytes.swap(backlog_);
  // Bytes that came before this operation: no deadline of it can have passed.
  feed(bytes, TimePoint::min());
}

// The acknowledgement is looked for at every byte offset: a previous reader
// may have taken part of a word, shifting everything after it. The reset and
// acknowledgement words are chosen so that no two of them side by side hold
// the acknowledgement's bytes off a word boundary, so echoes of a reset that
// landed in a block write cannot fake one.
size_t RegAccessClient::scan_for_ack(std::span<const uint8_t> in) {
  static constexpr std::array<uint8_t, 4> kAck = {
      static_cast<uint8_t>(kAckWord), static_cast<uint8_t>(kAckWord >> 8), static_cast<uint8_t>(kAckWord >> 16),
      static_cast<uint8_t>(kAckWord >> 24)};
  for (size_t i = 0; i < in.size(); ++i) {
    std::copy(hist_.begin() + 1, hist_.end(), hist_.begin());
    hist_.back() = in[i];
    ++scanned_;
    if (scanned_ >= 4 && std::equal(kAck.begin(), kAck.end(), hist_.end() - 4)) {
      ack_at_ = scanned_;
      accept_ack();
      return i + 1;
    }
    if (scanned_ > kMaxStaleBytes + 4 + 4 * uint64_t{acks_taken_}) {
      stale_bytes_ = scanned_;
      fail("no acknowledgement of the reset sequence: " + std::to_string(scanned_) +
           " bytes of other data came instead (not the register-access port?)");
      return i + 1;
    }
  }
  return in.size();
}

void RegAccessClient::accept_ack() {
  ++acks_taken_;
  stale_bytes_ = ack_at_ - 4 * uint64_t{acks_taken_};
  if (!confirming_ && shifts_sent_ != 1u << (filler_ % 4)) {
    // Sequences went out at more than one byte alignment, and this may be
    // the late answer to one sent before the last filler byte: the device
    // would then be out of step again. Only a sequence sent now, at the
    // alignment the core stands at, tells.
    confirming_ = true;
    queue_reset_sequence();
    undated_ = 1;
    return;
  }
  // The one taken may not be ours: an earlier attempt's came late, or stale
  // words held a whole reset sequence. Ours may still be on its way.
  acks_may_follow_ = true;
  finish();
}

bool RegAccessClient::skip_spare_ack(uint32_t w) {
  // Only before the first word of the first reply after a reset: the device
  // answers in order, so no acknowledgement of that reset can come later.
  // An acknowledgement is never a reply header, so for a read this is
  // unambiguous; an echo is judged against the word sent before this.
  if (w != kAckWord || !acks_may_follow_ || done_ != 0 || in_block_) return false;
  if (++spare_acks_ > kMaxSpareAcks) {
    fail("more than " + std::to_string(kMaxSpareAcks) + " acknowledgement words where the reply was expected (" +
         (op_ == Op::kBlockWrite ? "writing " : "reading ") + hex32(addr_) +
         "): the line repeats them (not the register-access port?)");
  }
  return true;
}

void RegAccessClient::on_word(uint32_t w) {
  switch (op_) {
    case Op::kSingleRead:
    case Op::kBlockRead:
      if (!in_block_) {
        const uint32_t expected = reply_header(inflight_[0]);
        if (w != expected) {
          if (skip_spare_ack(w)) return;
          fail("unexpected word " + hex32(w) + " where the reply header " + hex32(expected) +
               " was expected (reading " + hex32(static_cast<uint32_t>(addr_ + 4 * done_)) + ")");
          return;
        }
        acks_may_follow_ = false;
        in_block_ = true;
        block_left_ = inflight_[0];
        // The device is now busy sending this block; the next request waits
        // in its receive FIFO and is answered right after it.
        queue_next_block();
        return;
      }
      words_.push_back(w);
      ++done_;
      break;
    case Op::kBlockWrite: {
      const uint32_t expected = values_[static_cast<size_t>(done_)];
      if (w != expected && skip_spare_ack(w)) return;
      if (w != expected) {
        fail("echo mismatch at " + hex32(static_cast<uint32_t>(addr_ + 4 * done_)) + ": sent " +
             hex32(expected) + ", got " + hex32(w) + " back");
        return;
      }
      acks_may_follow_ = false;
      if (!due_.empty()) due_.pop_front();
      if (++done_ == total_) {
        finish();
      } else {
        queue_write_window();
      }
      return;
    }
    case Op::kSingleWrite:
      if (w != kAckWord) {
        fail("unexpected word " + hex32(w) + " where the acknowledgement of the write to " + hex32(addr_) +
             " was expected");
        return;
      }
      acks_may_follow_ = false;
      done_ = 1;
      finish();
      return;
    case Op::kReset:
    case Op::kNone:
      return;
  }
  // A data word of a block read.
  if (--block_left_ == 0) {
    if (!due_.empty()) due_.pop_front();
    inflight_[0] = inflight_[1];
    --inflight_n_;
    in_block_ = false;
    if (done_ == total_) finish();
  }
}

void RegAccessClient::on_time(TimePoint now) { check_deadline(now); }

void RegAccessClient::check_deadline(TimePoint now) {
  if (!busy() || due_.empty()) return;
  const Due& due = due_.front();
  const bool late = now >= due.by;
  if (op_ == Op::kReset) {
    if (late) {
      fail("no acknowledgement of the reset sequence within " + ms_text(due.by - due.sent) + " of sending it (" +
           std::to_string(scanned_) + " bytes of other data came instead; not the register-access port?)");
      return;
    }
    if (now < quiet_since_ + options_.reply_timeout) return;
    if (attempts_ < options_.reset_attempts) {
      // Unanswered: the device may be out of word alignment (stray bytes
      // before this run left part of a word in its receive FIFO), or a
      // stale partial match spoilt the sequence. Each further attempt goes
      // one byte later; four in a row cover every alignment, the fifth is
      // back at the first with the device's match cleared. An unanswered
      // confirmation means the acknowledgement before it was a late one.
      ++attempts_;
      confirming_ = false;
      queue_filler();
      queue_reset_sequence();
      undated_ = 1;
      return;
    }
    fail("no acknowledgement of the reset sequence within " + ms_text(options_.reply_timeout) + " (" +
         std::to_string(attempts_) + (attempts_ == 1 ? " attempt" : " attempts") +
         (attempts_ >= 4 ? " at every byte alignment" : "") + "; is the register-access protocol running?)");
    return;
  }
  if (!late) return;
  const std::string within = " within " + ms_text(due.by - due.sent) + " of the request";
  if (op_ == Op::kSingleWrite) {
    fail("no acknowledgement after the write to " + hex32(addr_) + within);
    return;
  }
  const uint32_t at = static_cast<uint32_t>(addr_ + 4 * done_);
  const char* doing = op_ == Op::kBlockWrite ? "writing " : "reading ";
  if (done_ == 0 && !in_block_ && partial_n_ == 0) {
    fail("no reply" + within + " (" + doing + hex32(at) + ")");
    return;
  }
  std::string got = std::to_string(done_) + " of " + std::to_string(total_) + " words";
  if (partial_n_ != 0) got += " and " + std::to_string(partial_n_) + " bytes of the next";
  fail("short reply: " + got + within + " (" + doing + hex32(at) + ")");
}

void RegAccessClient::fail(std::string what) {
  status_ = Status::kFailed;
  error_ = std::move(what);
  due_.clear();
  undated_ = 0;
}

void RegAccessClient::finish() {
  status_ = Status::kDone;
  due_.clear();
  undated_ = 0;
}

bool run(RegAccessClient& client, ByteChannel& channel, std::string* error,
         const std::function<void(const RegAccessClient&)>& progress) {
  using std::chrono::milliseconds;
  std::vector<uint8_t> out;
  std::vector<uint8_t> in(4096);
  std::string why;
  const RegAccessClient::Options& options = client.options();
  for (;;) {
    out.clear();
    client.take_output(out, channel.now());
    if (!out.empty()) {
      const auto send_timeout = std::chrono::ceil<milliseconds>(
          regaccess::wire_time(out.size(), options.line_bps) + options.reply_timeout);
      if (!channel.send(out, send_timeout, &why)) {
        if (error) *error = why;
        return false;
      }
    }
    if (!client.busy()) break;
    // Up to the client's deadline, in whole milliseconds (at least one, so
    // that bytes already waiting are still taken).
    const RegAccessClient::TimePoint by = client.deadline();
    const RegAccessClient::TimePoint now = channel.now();
    milliseconds wait = std::chrono::hours(24);
    if (by != RegAccessClient::TimePoint::max()) {
      wait = std::clamp(std::chrono::ceil<milliseconds>(by - now), milliseconds(1), wait);
    }
    const ptrdiff_t n = channel.receive(in, wait, &why);
    if (n < 0) {
      if (error) *error = why;
      return false;
    }
    if (n == 0) {
      client.on_time(channel.now());
    } else {
      client.feed(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)), channel.now());
      if (progress) progress(client);
    }
  }
  if (client.status() != RegAccessClient::Status::kDone) {
    if (error) *error = client.error();
    return false;
  }
  return true;
}

}  // namespace drvuart::hostproto
