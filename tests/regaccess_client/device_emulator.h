// A register-access device in a few lines, for driving the client core and
// the tool without a board: the word state machine and the reset-sequence
// recogniser as the device runs them (opcode 9 sends its announced words,
// a count of 0 in a block write ends it), over a map of words, plus the
// faults a real line shows: silence, replies that stop, a corrupted echo or
// header, a late acknowledgement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "regaccess_client.h"

namespace drvuart::test {

class DeviceEmulator {
 public:
  // Words by byte address; anything never written reads 0.
  std::map<uint32_t, uint32_t> mem;

  bool silent = false;  // the protocol is not running: words go nowhere
  int64_t reply_budget =
      -1;  // reply words (acknowledgements aside) sent before it falls silent (-1: no limit)
  std::optional<uint64_t> corrupt_echo;    // index (over all block-write data words) of an echo sent wrong
  std::optional<uint64_t> corrupt_header;  // index (over all headers) of a header sent wrong

  uint32_t op_pos() const { return pos_; }
  uint32_t reset_match() const { return match_; }
  uint64_t acks() const { return acks_; }
  uint64_t words_in() const { return words_in_; }
  uint64_t bytes_out() const { return bytes_out_; }

  void feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    for (uint8_t b : in) {
      partial_ = partial_ >> 8 | static_cast<uint32_t>(b) << 24;
      if (++partial_n_ == 4) {
        partial_n_ = 0;
        word(partial_, out);
      }
    }
  }

  void word(uint32_t w, std::vector<uint8_t>& out) {
    namespace ra = hostproto::regaccess;
    ++words_in_;
    if (silent) return;
    out_ = &out;
    if (pos_ == 0) {
      opcode_ = w;
      pos_ = 1;
    } else {
      ++pos_;
      switch (opcode_) {
        case ra::kOpReadReg:
          addr_ = w;
          send(header(1));
          send(load(reg(addr_)));
          pos_ = 0;
          break;
        case ra::kOpWriteReg:
          if (pos_ == 2) {
            addr_ = w;
          } else {
            mem[reg(addr_)] = w;
            pos_ = 0;
          }
          break;
        case ra::kOpBlockWrite:
        case 28:
          if (pos_ == 2) {
            addr_ = w;
          } else if (pos_ == 3) {
            len_ = w;
            if (len_ == 0) pos_ = 0;
          } else {
            send(corrupt_echo && *corrupt_echo == echoes_ ? w ^ 0x00010000u : w);
            ++echoes_;
            mem[addr_] = w;
            addr_ += 4;
            if (--len_ == 0) pos_ = 0;
          }
          break;
        case ra::kOpBlockRead:
          if (pos_ == 2) {
            addr_ = w;
          } else {
            const uint32_t n = w & ra::kHeaderCountMask;
            send(header(n));
            for (uint32_t i = 0; i < n; ++i) send(load(addr_ + 4 * i));
            pos_ = 0;
          }
          break;
        case ra::kOpWriteWord:
          if (pos_ == 2) {
            addr_ = w;
          } else {
            mem[addr_ * 4] = w;
            pos_ = 0;
          }
          break;
        case ra::kOpReadWord:
          addr_ = w;
          send(header(1));
          send(load(w * 4));
          pos_ = 0;
          break;
        default:
          pos_ = 0;
          break;
      }
    }
    // The recogniser sees every word, after whatever the operation sent.
    if (match_ < 4 && w == ra::kResetWords[match_]) {
      ++match_;
    } else if (match_ == 4 && w == ra::kResetWords[4]) {
      match_ = 0;
      ++acks_;
      send(ra::kAckWord, true);
      pos_ = 0;
    } else {
      match_ = 0;
    }
  }

 private:
  static uint32_t reg(uint32_t index) { return hostproto::regaccess::kIoWindowBase + (index & 0x3FFFFu) * 4; }
  uint32_t load(uint32_t addr) const {
    auto it = mem.find(addr);
    return it == mem.end() ? 0 : it->second;
  }
  uint32_t header(uint32_t n) {
    const uint32_t h = hostproto::regaccess::reply_header(n);
    return corrupt_header && *corrupt_header == headers_++ ? h ^ 0x400u : h;
  }
  void send(uint32_t w, bool ack = false) {
    if (!ack && reply_budget == 0) return;
    if (!ack && reply_budget > 0) --reply_budget;
    bytes_out_ += 4;
    hostproto::regaccess::append_word(*out_, w);
  }

  uint32_t pos_ = 0, opcode_ = 0, addr_ = 0, len_ = 0, match_ = 0;
  uint32_t partial_ = 0;
  unsigned partial_n_ = 0;
  uint64_t acks_ = 0, words_in_ = 0, bytes_out_ = 0, echoes_ = 0, headers_ = 0;
  std::vector<uint8_t>* out_ = nullptr;
};

// The emulator as the client's byte channel, on a clock of its own that
// moves only as the channel says. It answers at once, so an empty queue
// means nothing more will come: receive reports a time-out without waiting,
// and the clock moves on by the time-out. `hold` makes that many receives
// time out first even with bytes queued (a reply later than the time-out).
// With `bps` set, the clock moves by each chunk's wire time: the device
// sends at the line rate.
class EmulatorChannel : public hostproto::ByteChannel {
 public:
  explicit EmulatorChannel(DeviceEmulator& device, size_t chunk = 4096) : device_(device), chunk_(chunk) {}

  std::deque<uint8_t> pending;  // device bytes not yet received by the host
  int hold = 0;
  bool junk_forever = false;  // a line that never stops sending other data
  // A line that chatters: `junk_forever` bytes come `junk_bytes` at a time,
  // one chunk every `junk_gap`.
  size_t junk_bytes = 0;
  std::chrono::microseconds junk_gap{0};
  uint32_t bps = 0;  // 0: bytes take no time
  uint64_t timeouts = 0;
  uint64_t received = 0;                   // bytes handed to the host so far
  std::vector<uint64_t> received_at_send;  // `received` at each send
  hostproto::RegAccessClient::TimePoint clock{};

  hostproto::RegAccessClient::TimePoint now() override { return clock; }

  // A device with a receive FIFO of `fifo_words` words whose handler is
  // slow: the line delivers everything sent at once, a byte that finds the
  // FIFO full is lost, and the handler takes `handler_words` words between
  // two receives. 0: the device takes every word as it comes.
  size_t fifo_words = 0;
  size_t handler_words = 1;
  uint64_t lost_bytes = 0;

  bool send(std::span<const uint8_t> data, std::chrono::milliseconds, std::string*) override {
    received_at_send.push_back(received);
    if (fifo_words > 0) {
      for (uint8_t b : data) {
        if (fifo_.size() < 4 * fifo_words) {
          fifo_.push_back(b);
        } else {
          ++lost_bytes;
        }
      }
      return true;
    }
    std::vector<uint8_t> out;
    device_.feed(data, out);
    pending.insert(pending.end(), out.begin(), out.end());
    return true;
  }
  ptrdiff_t receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout, std::string*) override {
    if (junk_forever) {
      const size_t n = std::min(junk_bytes != 0 ? junk_bytes : chunk_, buf.size());
      std::fill_n(buf.begin(), n, uint8_t{0x11});
      clock += junk_gap;
      return static_cast<ptrdiff_t>(n);
    }
    // The handler's turn: until it has said something or has nothing left.
    do {
      std::vector<uint8_t> in, out;
      for (size_t i = 0; i < 4 * handler_words && !fifo_.empty(); ++i) {
        in.push_back(fifo_.front());
        fifo_.pop_front();
      }
      device_.feed(in, out);
      pending.insert(pending.end(), out.begin(), out.end());
    } while (pending.empty() && !fifo_.empty());
    if (hold > 0 || pending.empty()) {
      if (hold > 0) --hold;
      ++timeouts;
      clock += timeout;
      return 0;
    }
    const size_t n = std::min({chunk_, buf.size(), pending.size()});
    for (size_t i = 0; i < n; ++i) {
      buf[i] = pending.front();
      pending.pop_front();
    }
    received += n;
    if (bps != 0) clock += hostproto::regaccess::wire_time(n, bps);
    return static_cast<ptrdiff_t>(n);
  }

 private:
  DeviceEmulator& device_;
  size_t chunk_;
  std::deque<uint8_t> fifo_;
};

}  // namespace drvuart::test
