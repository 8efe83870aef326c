/*
 * Times a host-file read, a host-file write and a register dump on simulated boards with a paced
 * clock, and sets each wall time beside the least time the line needs for the bytes counted. For
 * the file figures a ServerEnd on uart2 answers the driver's calls from an in-memory store, using
 * a thread of its own; for the dump the roles turn round, and a client core here drives the device
 * through an EndpointChannel on port 0. Setup and teardown stay outside the timed calls. A result
 * ends up ok only when the data also matches what was prepared, otherwise its error says which
 * step failed.
 */
#include "protocol_figures.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_board.h"
#include "bus.h"
#include "hostfs_server.h"
#include "line.h"
#include "regaccess_client.h"
#include "serial_block.h"
#include "uart2_drv.h"
#include "uart_drv.h"
#include "uart_drv_dbg.h"
#include "uart_hw.h"

namespace drvuart::bench {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// uart2's far end: the host-file server core. from_port() runs on the
// board's clock thread and only queues; one thread feeds the core and puts
// its answers on the line, as a host would.
class ServerEnd final : public sim::FarEnd {
 public:
  explicit ServerEnd(hostproto::FileStore& files) : server_(files) {}
  ~ServerEnd() override { detach(); }

  // line_ is set before the thread starts, so serve() can read it without the lock.
  void attach(sim::Line& line) override {
    line_ = &line;
    thread_ = std::thread([this] { serve(); });
  }
  void from_port(const uint8_t* data, size_t n) override {
    std::lock_guard lk(mu_);
    inbound_.insert(inbound_.end(), data, data + n);
    cv_.notify_one();
  }
  void detach() override {
    {
      // stop_ changes under mu_ so that serve() cannot miss the wake-up between testing its
      // condition and going to sleep. The lock is dropped before the join, because serve() needs
      // it to see stop_. The destructor may call this again: joinable() is then false.
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::string describe() const override { return "bench host-file server"; }

 private:
  void serve() {
    std::vector<uint8_t> in;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !inbound_.empty(); });
        // Stopping wins over queued input, which is then dropped unanswered.
        if (stop_) {
          return;
        }
        in.clear();
        // The swap hands the queue over whole and leaves an empty vector behind, so the port's
        // thread is never held up while the core works.
        in.swap(inbound_);
      }
      const std::span<const uint8_t> chunk(in);
      size_t taken = 0;
      // feed() may take part of the chunk, so feeding and answering alternate until no answer is
      // left. Bytes still untaken at that point would be lost: the loop relies on feed() holding
      // back only while an answer is pending.
      for (;;) {
        taken += server_.feed(chunk.subspan(taken));
        const std::span<const uint8_t> answer = server_.output();
        if (answer.empty()) {
          break;
        }
        for (size_t at = 0; at < answer.size();) {
          // The line may accept only part of the answer. The short timeout brings the loop back to
          // test stop_, so a blocked line cannot hold detach() for long.
          at += line_->to_port(answer.data() + at, answer.size() - at, std::chrono::milliseconds(100));
          std::lock_guard lk(mu_);
          if (stop_) {
            return;
          }
        }
        // Reported only once the whole answer is on the line, since answer is a view of the core's
        // own output.
        server_.sent(answer.size());
      }
    }
  }

  hostproto::HostFsServer server_;
  sim::Line* line_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_, as stop_ is.
  std::vector<uint8_t> inbound_;
  bool stop_ = false;
  std::thread thread_;
};

// Read parts and write parts as the device splits large counts.
constexpr uint32_t kReadPart = hostproto::kDefaultMaxReadCount;
constexpr uint32_t kWritePart = 32 * 1024;

// What uart2's hardware and rings lost so far, for a failed exchange.
std::string uart2_losses(sim::Board& board) {
  const sim::PortCounters c = board.serial().counters(2);
  // Zeroed first because the call's result is ignored.
  UART_DBG_RING_STATS_T rx{};
  (void)UART_DbgRingStats(2, FALSE, &rx);
  return " (uart2: " + std::to_string(c.rx_overruns) + " receive overruns, " + std::to_string(c.tx_overruns) +
         " transmit overruns, receive ring discards " + std::to_string(rx.u4DiscardCnt) + ")";
}

// Rounds up, and counts an empty transfer as one part: 100000 bytes in parts of 32768 make 4, and
// 65536 make exactly 2.
uint64_t parts(uint64_t bytes, uint64_t part) { return bytes == 0 ? 1 : (bytes + part - 1) / part; }

}  // namespace

HostFsResults run_hostfs(uint32_t bytes) {
  HostFsResults r;
  const std::string in_path = "bench-in.bin";
  const std::string out_path = "bench-out.bin";
  // Declared before the board, so it outlives the server end that works on it.
  hostproto::MemFileStore files(true, 2 * static_cast<size_t>(bytes) + 4096);
  const std::vector<uint8_t> data = pattern(bytes, 33);
  files.files()[in_path] = data;

  BenchBoard bb({.clock = sim::ClockMode::Paced});
  if (!bb.started()) {
    r.read.error = r.write.error = "UART_Init failed";
    return r;
  }
  UART_HwSetBaudRate(2, RS_232_SPEED_921600);
  // Read back from the port, so that the bound rests on the rate in force.
  const uint32_t baud = bb.board().serial().baud(2);
  r.read.baud = r.write.baud = baud;
  bb.board().connect(2, std::make_unique<ServerEnd>(files));
  const double line = line_bytes_per_s(baud);

  // Read.
  HANDLE_T h = 0;
  if (const auto rc = static_cast<INT32>(x_uart_fopen(in_path.c_str(), &h)); rc != 0) {
    r.read.error = "x_uart_fopen(" + in_path + ") returned " + std::to_string(rc);
  } else {
    std::vector<uint8_t> got(bytes);
    UINT32 n = 0;
    const auto t0 = Clock::now();
    const auto rc2 = static_cast<INT32>(x_uart_fread(h, got.data(), bytes, &n));
    r.read.wall_s = seconds_since(t0);
    r.read.ran = true;
    const uint64_t p = in_path.size();
    // Each part: its request (27 + P) and then its response (n + 18); the
    // two cannot overlap, the response answers the whole request.
    r.read.line_bytes = bytes + parts(bytes, kReadPart) * (27 + p + hostproto::kReadFrameOverhead);
    r.read.bound_s = static_cast<double>(r.read.line_bytes) / line;
    if (rc2 != 0 || n != bytes) {
      r.read.error = "x_uart_fread returned " + std::to_string(rc2) + " with " + std::to_string(n) + " bytes" +
                     uart2_losses(bb.board());
    } else if (got != data) {
      r.read.error = "x_uart_fread delivered different data";
    } else {
      r.read.ok = true;
    }
    (void)x_uart_fclose(h);
  }

  // Write.
  h = 0;
  if (const auto rc = static_cast<INT32>(x_uart_fopen(out_path.c_str(), &h)); rc != 0) {
    r.write.error = "x_uart_fopen(" + out_path + ") returned " + std::to_string(rc);
  } else {
    UINT32 n = 0;
    const auto t0 = Clock::now();
    const auto rc2 = static_cast<INT32>(x_uart_fwrite(h, data.data(), bytes, &n));
    r.write.wall_s = seconds_since(t0);
    r.write.ran = true;
    const uint64_t p = out_path.size();
    // Each part: its request (28 + P + 2 x count, the payload in hex) and
    // then its 23-byte answer.
    r.write.line_bytes = 2ull * bytes + parts(bytes, kWritePart) * (28 + p + hostproto::kStatusFrameSize);
    r.write.bound_s = static_cast<double>(r.write.line_bytes) / line;
    const auto rc3 = static_cast<INT32>(x_uart_fclose(h));
    if (rc2 != 0 || n != bytes) {
      r.write.error = "x_uart_fwrite returned " + std::to_string(rc2) + " with " + std::to_string(n) + " bytes" +
                      uart2_losses(bb.board());
    } else if (rc3 != 0) {
      r.write.error = "x_uart_fclose after the write returned " + std::to_string(rc3);
    } else {
      r.write.ok = true;
    }
  }
  // The server thread is stopped before its store is looked at.
  bb.board().connect_null(2);
  // The driver's success codes are not enough: ok is withdrawn if the stored bytes differ.
  if (r.write.ok && files.files()[out_path] != data) {
    r.write.ok = false;
    r.write.error = "the file written differs from the data";
  }
  return r;
}

namespace {

// The client core's byte channel over port 0's in-process endpoint.
class EndpointChannel final : public hostproto::ByteChannel {
 public:
  explicit EndpointChannel(sim::Endpoint& ep) : ep_(ep) {}
  bool send(std::span<const uint8_t> data, std::chrono::milliseconds timeout, std::string* error) override {
    if (ep_.send(data, timeout) != data.size()) {
      *error = "port 0 took only part of a request";
      return false;
    }
    return true;
  }
  // Waits for one byte, then adds what has already arrived without waiting again. Returns 0 on a
  // timeout or an empty buffer.
  ptrdiff_t receive(std::span<uint8_t> buf, std::chrono::milliseconds timeout, std::string*) override {
    if (buf.empty()) {
      return 0;
    }
    std::vector<uint8_t> got = ep_.receive(1, timeout);
    if (got.empty()) {
      return 0;
    }
    // One place is already taken by the first byte: with 200 bytes waiting and a buffer of 64, 63
    // more are fetched.
    const size_t more = std::min(ep_.available(), buf.size() - 1);
    if (more != 0) {
      const std::vector<uint8_t> rest = ep_.receive(more, std::chrono::milliseconds(0));
      got.insert(got.end(), rest.begin(), rest.end());
    }
    std::memcpy(buf.data(), got.data(), got.size());
    return static_cast<ptrdiff_t>(got.size());
  }

 private:
  sim::Endpoint& ep_;
};

}  // namespace

ProtocolResult run_regdump(uint32_t bytes) {
  ProtocolResult r;
  BenchBoard bb({.clock = sim::ClockMode::Paced});
  if (!bb.started()) {
    r.error = "UART_Init failed";
    return r;
  }
  sim::Board& board = bb.board();
  // bytes has to be a multiple of 4: this division rounds down, while the copy below moves all of
  // bytes.
  const uint32_t words = bytes / 4;
  std::vector<uint32_t> expect(words);
  const std::vector<uint8_t> p = pattern(bytes, 44);
  std::memcpy(expect.data(), p.data(), bytes);
  for (uint32_t i = 0; i < words; ++i) {
    board.bus().poke32(sim::kRamBase + 4 * i, expect[i]);
  }
  r.baud = board.serial().baud(0);
  sim::Endpoint& ep = board.connect_endpoint(0);
  if (i4Uart2RegAccessStart() != 0) {
    r.error = "i4Uart2RegAccessStart failed";
    return r;
  }
  EndpointChannel channel(ep);
  hostproto::RegAccessClient client(hostproto::RegAccessClient::Options{
      .line_bps = r.baud, .reply_timeout = std::chrono::milliseconds(2000)});
  std::string error;
  // The reset exchange completes before the clock starts, so the wall time covers the dump alone.
  if (!client.start_reset(&error) || !hostproto::run(client, channel, &error)) {
    r.error = "reset: " + (error.empty() ? client.error() : error);
    vUart2RegAccessStop();
    return r;
  }
  const auto t0 = Clock::now();
  const bool started = client.start_read(sim::kRamBase, words, &error);
  // A read that could not start skips the exchange and leaves ran false.
  const bool done = started && hostproto::run(client, channel, &error);
  r.wall_s = seconds_since(t0);
  r.ran = started;
  vUart2RegAccessStop();
  r.line_bytes = hostproto::regaccess::dump_reply_bytes(bytes);
  r.bound_s = static_cast<double>(r.line_bytes) / line_bytes_per_s(r.baud);
  if (!done) {
    r.error = "dump: " + (error.empty() ? client.error() : error);
  } else if (client.words() != expect) {
    r.error = "the dump differs from the memory";
  } else {
    r.ok = true;
  }
  return r;
}

}  // namespace drvuart::bench
