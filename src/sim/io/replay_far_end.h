// `replay:FILE[,OPTION...]`: feeds a port's receive line from a capture of
// a serial line (a VCD, the board's own `--vcd` or a logic analyser's, or
// sigrok's CSV export), frame by frame with the capture's timing: each
// frame keeps its rate, format, framing or parity error and break, and the
// line stays idle between frames as long as it did in the capture (and,
// before the first, as long as from the capture's start). What the port
// sends goes nowhere.
//
// Options: channel=NAME (which signal of the capture; needed when it has
// several), baud=N (else measured), format=8N1 (data bits, parity
// N/E/O/M/S, stop bits), rate=HZ (a CSV's sample rate when its header has
// none), delay=MS (more idle before the first frame).
//
// The capture is read as a stream, in chunks, while the line takes its
// frames: what is held is one chunk of text, the frames decoded from it
// and the line's own bounded queue, however long the capture. The file is
// opened without blocking and must be a regular file or a FIFO. A regular
// file is read through once when the wire is made, keeping only counts, so
// a bad capture is refused at start with the reason and the start-up line
// tells its frames and faults; it is then read again as it is replayed. A
// FIFO can be read only once: its capture is decoded as it comes, and a
// fault found in it ends the replay with a notice. A stop ends the wait for
// a FIFO's writer or data within a short slice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hostio/user_path.h"
#include "io/capture.h"
#include "line.h"

namespace drvuart::sim::io {

struct ReplayOptions {
  ChannelChoice channel;
  UartDecodeOptions decode;
  uint64_t sample_rate_hz = 0;
  uint64_t delay_ns = 0;
};

// Gives each frame its idle time before it, from the end of the one before
// on the capture's timeline.
class ReplayPacer {
 public:
  explicit ReplayPacer(uint64_t delay_ns) : delay_ns_(delay_ns) {}
  TimedFrame next(const WireFrame& f);

 private:
  uint64_t delay_ns_;
  bool first_ = true;
  uint64_t end_ = 0;
};

class ReplayFarEnd final : public FarEnd {
 public:
  static constexpr size_t kReadChunk = size_t{64} << 10;

  // "FILE[,KEY=VALUE...]" as given after "replay:". Options are peeled off
  // the end, so a path with commas still works when what follows its last
  // comma is not an option.
  static bool parse_spec(std::string_view arg, std::string* path, ReplayOptions* options, std::string* error);
  static std::unique_ptr<ReplayFarEnd> open(const std::string& path, const ReplayOptions& options,
                                            std::string* error);
  // From frames already decoded (tests).
  static std::unique_ptr<ReplayFarEnd> from_frames(std::vector<WireFrame> frames, std::string name,
                                                   uint64_t delay_ns = 0);
  ~ReplayFarEnd() override;

  void attach(Line& line) override;
  void from_port(const uint8_t*, size_t) override {}
  void detach() override;
  std::string describe() const override;

  size_t queued() const { return queued_.load(); }  // frames handed to the line so far
  // Whether the feeder has read and handed on all it will (the capture's
  // end, a fault, or the line closed).
  bool done() const { return done_.load(); }
  // A fault met while replaying ("" when none): a FIFO's capture that turns
  // out bad, a read that failed, a file changed since it was checked.
  std::string fault() const;
  // Where a fault is told besides fault(); by default the kernel log, as
  // the board's other notices.
  void set_notice(std::function<void(const std::string&)> notice) { notice_ = std::move(notice); }

  // The frames as the line takes them: each one's idle time before it.
  static std::vector<TimedFrame> timed(const std::vector<WireFrame>& frames, uint64_t delay_ns);

 private:
  struct Summary {
    uint64_t frames = 0, framing = 0, parity = 0, breaks = 0;
    uint32_t baud = 0;
    FrameFormat format;
    void add(const std::vector<WireFrame>& frames);
  };

  ReplayFarEnd(std::string name, uint64_t delay_ns);
  void feed(Line& line);
  void feed_stream(Line& line);
  // Hands the frames to the line, waiting while it is full; false once the
  // line is closed or the wire stops.
  bool hand_on(Line& line, const std::vector<TimedFrame>& frames);
  void report(const std::string& what);

  std::string name_;
  uint64_t delay_ns_;
  std::vector<WireFrame> frames_;  // from_frames()
  hostio::UserFile file_;          // else the capture
  std::string path_;
  ReplayOptions options_;
  bool streamed_ = false;  // a FIFO: no counts before the replay
  Summary summary_;
  std::function<void(const std::string&)> notice_;
  mutable std::mutex fault_mu_;
  std::string fault_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<size_t> queued_{0};
  std::thread feeder_;
};

}  // namespace drvuart::sim::io
