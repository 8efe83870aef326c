// Fuzzes the capture reader and the serial decoder: any text, read as a VCD
// or a CSV, then decoded.
//
// The first two bytes choose the reading: byte 0 the channel and the sample
// rate, byte 1 the frame format and the rate. Beyond "does not crash, hang
// or grow without bound": a waveform's changes alternate in strictly
// increasing time up to its end, and its frames come in strictly increasing
// start order, each starting on a fall of the line, no earlier than the
// middle of the previous frame's last stop bit, with its data within its
// format and the rate the one given or one within the decoder's range.
// And the text fed in pieces of random sizes (cut by a generator seeded from
// the input) reads to the same waveform or refusal, and decodes to the same
// frames, as the whole text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "io/capture.h"

namespace {

using drvuart::sim::FrameFormat;
using drvuart::sim::Parity;
using drvuart::sim::WireFrame;
using namespace drvuart::sim::io;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "capture_fuzz: invariant broken: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

bool same(const WireFrame& a, const WireFrame& b) {
  return a.t_start_ns == b.t_start_ns && a.baud == b.baud && a.format == b.format && a.ch == b.ch &&
         a.framing_error == b.framing_error && a.parity_error == b.parity_error && a.break_bits == b.break_bits;
}

// Feeds `text` to `feed` in pieces of 0..2*mean bytes drawn from `seed`.
template <class Feed>
bool in_pieces(std::string_view text, uint64_t seed, Feed&& feed) {
  uint64_t x = seed | 1;
  const uint64_t mean = 1 + seed % 64;
  size_t at = 0;
  while (at < text.size()) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t n = std::min<size_t>(text.size() - at, x % (2 * mean + 1));
    if (!feed(text.substr(at, n))) return false;
    at += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0], shape = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  static const char* const kChannels[] = {"", "rx", "tx", "1", "2", "uart1_rx", "board.uart1_rx", "0"};
  static const uint64_t kRates[] = {0, 1000000, 1, UINT64_MAX};
  const ChannelChoice channel{kChannels[pick & 7]};
  const uint64_t rate = kRates[(pick >> 3) & 3];

  uint64_t seed = size;
  for (size_t i = 0; i < size; ++i) seed = seed * 131 + data[i];

  std::string error;
  auto wave = parse_capture(text, channel, rate, &error);
  {
    CaptureParser parser(channel, rate);
    const bool ok = in_pieces(text, seed, [&](std::string_view p) { return parser.feed(p); }) && parser.finish();
    check(ok == wave.has_value(), "pieces and the whole text are not both read or both refused");
    if (!ok) {
      check(parser.error() == error, "pieces are refused for another reason");
    } else {
      const auto changes = parser.take_changes();
      check(parser.initial() == wave->initial && parser.end_ns() == wave->end_ns &&
                parser.channel() == wave->channel && changes.size() == wave->changes.size(),
            "pieces read to another waveform");
      for (size_t i = 0; i < changes.size(); ++i) {
        check(changes[i].t_ns == wave->changes[i].t_ns && changes[i].level == wave->changes[i].level,
              "pieces read to other changes");
      }
    }
  }
  if (!wave) {
    check(!error.empty(), "a refusal without a message");
    return 0;
  }
  bool level = wave->initial;
  for (size_t i = 0; i < wave->changes.size(); ++i) {
    const auto& c = wave->changes[i];
    check(c.level != level, "a change that does not change the level");
    check(i == 0 || c.t_ns > wave->changes[i - 1].t_ns, "changes not in strictly increasing time");
    check(c.t_ns <= wave->end_ns, "a change after the capture's end");
    level = c.level;
  }

  static const uint32_t kBauds[] = {0, 9600, 115200, 10, 10000000, 1, 4000000, 300};
  static const Parity kParities[] = {Parity::None, Parity::Even, Parity::Odd, Parity::Mark, Parity::Space};
  UartDecodeOptions options;
  options.format.data_bits = static_cast<uint8_t>(5 + (shape & 3));
  options.format.parity = kParities[((shape >> 2) & 7) % 5];
  options.format.stop_bits = static_cast<uint8_t>(1 + ((shape >> 5) & 1));
  options.baud = kBauds[(shape >> 6) | ((pick >> 3) & 4)];
  check(parse_frame_format(format_name(options.format)) == options.format, "format names do not read back");

  auto frames = decode_uart(*wave, options, &error);
  if (wave->changes.size() < CaptureDecoder::kRateChanges) {
    // Text to frames in pieces measures the rate from the same changes.
    CaptureDecoder decoder(channel, rate, options);
    std::vector<WireFrame> got;
    const bool ok = in_pieces(text, seed >> 7, [&](std::string_view p) {
      const bool fed = decoder.feed(p);
      for (const WireFrame& f : decoder.take_frames()) got.push_back(f);
      return fed;
    }) && decoder.finish();
    for (const WireFrame& f : decoder.take_frames()) got.push_back(f);
    check(ok == frames.has_value(), "pieces and the whole waveform are not both decoded or both refused");
    if (ok) {
      check(got.size() == frames->size(), "pieces decode to another number of frames");
      for (size_t i = 0; i < got.size(); ++i) check(same(got[i], (*frames)[i]), "pieces decode to other frames");
    } else {
      check(decoder.error() == "channel " + wave->channel + ": " + error, "pieces are refused for another reason");
    }
  }
  if (!frames) {
    check(!error.empty(), "a refusal without a message");
    return 0;
  }
  const WireFrame* prev = nullptr;
  for (const WireFrame& f : *frames) {
    check(f.format == options.format, "a frame of another format");
    check(options.baud != 0 ? f.baud == options.baud : f.baud >= 10 && f.baud <= 10000000, "a frame's rate");
    check(f.ch < (1u << f.format.data_bits), "data beyond the format's bits");
    check(f.break_bits == 0 || (f.ch == 0 && f.framing_error), "a break with data or without its framing error");
    auto fall = std::lower_bound(wave->changes.begin(), wave->changes.end(), f.t_start_ns,
                                 [](const Waveform::Change& c, uint64_t t) { return c.t_ns < t; });
    check(fall != wave->changes.end() && fall->t_ns == f.t_start_ns && !fall->level, "a frame not on a fall");
    if (prev) {
      check(f.t_start_ns > prev->t_start_ns, "frames not in strictly increasing start order");
      // The previous frame's last stop bit's middle, in ns from its start.
      const uint64_t last = (2ull * (prev->format.bits() - 1) + 1) * 1000000000ull / (2ull * prev->baud);
      check(f.t_start_ns - prev->t_start_ns >= last, "a frame starting inside the one before");
    }
    prev = &f;
  }
  return 0;
}
