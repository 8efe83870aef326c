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
// The file is read and decoded when the wire is made, so a bad capture is
// refused at start with the reason; attach() starts a thread that queues
// the frames on the line as it takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/capture.h"
#include "line.h"

namespace drvuart::sim::io {

struct ReplayOptions {
  ChannelChoice channel;
  UartDecodeOptions decode;
  uint64_t sample_rate_hz = 0;
  uint64_t delay_ns = 0;
};

class ReplayFarEnd final : public FarEnd {
 public:
  static constexpr size_t kMaxCaptureBytes = size_t{512} << 20;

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

  const std::vector<WireFrame>& frames() const { return frames_; }
  size_t queued() const { return queued_.load(); }  // frames handed to the line so far

  // The frames as the line takes them: each one's idle time before it.
  static std::vector<TimedFrame> timed(const std::vector<WireFrame>& frames, uint64_t delay_ns);

 private:
  ReplayFarEnd(std::vector<WireFrame> frames, std::string name, uint64_t delay_ns);
  void feed(Line& line);

  const std::vector<WireFrame> frames_;
  const std::string name_;
  const uint64_t delay_ns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> queued_{0};
  std::thread feeder_;
};

}  // namespace drvuart::sim::io
