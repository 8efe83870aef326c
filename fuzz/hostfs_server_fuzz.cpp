// Fuzzes the host-file server core with an in-memory store.
//
// Beyond "does not crash": the input is fed twice, once whole and once in pieces whose sizes
// come from the input itself, and both runs must send the same bytes and leave the same files
// (the answers may not depend on how the line delivered the bytes). The bytes sent must also be
// exactly the frames the request log says were answered: 23 for an open/write/close, n + 18 for
// a read of n, nothing for a request that was not answered. The core is driven as the tools
// drive it (each answer sent before it takes more): every answer must be exactly the one frame
// of the one request just answered, nothing may be taken while it waits, and the core's buffers
// stay within one answer, one write piece and a header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hostfs_server.h"

namespace {

using namespace drvuart::hostproto;

constexpr size_t kPiece = 64;
// One read answer, one write piece (vector growth may double it), a header and its rescan.
constexpr size_t kHeldBound = kDefaultMaxReadCount + kReadFrameOverhead + 2 * kPiece + 4096;

struct Run {
  std::vector<uint8_t> out;
  std::map<std::string, std::vector<uint8_t>, std::less<>> files;
  uint64_t expected_out = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hostfs_server_fuzz: %s\n", what);
    std::abort();
  }
}

Run run(const uint8_t* data, size_t size, bool writable, const std::vector<size_t>& pieces) {
  MemFileStore store(writable, 1 << 16);
  store.files()["f"] = std::vector<uint8_t>(300, 0x5A);
  store.files()[""] = {1, 2, 3};
  store.fail_on("bad");
  store.files()["bad"] = {9};
  Run r;
  uint64_t answered = 0;       // requests answered since the last answer was sent
  uint64_t answer_length = 0;  // the frame length the last one answered needs
  HostFsServer server(store, [&](const RequestRecord& rec) {
    if (rec.result.rfind("not answered", 0) == 0) return;
    answer_length = rec.op == Op::read ? rec.count + kReadFrameOverhead : kStatusFrameSize;
    r.expected_out += answer_length;
    ++answered;
  }, ServerOptions{kDefaultMaxReadCount, kPiece});
  auto feed = [&](std::span<const uint8_t> in) {
    size_t at = 0;
    for (;;) {
      at += server.feed(in.subspan(at));
      check(server.held_bytes() <= kHeldBound, "the core holds more than one answer");
      const auto answer = server.output();
      if (answer.empty()) {
        check(at == in.size() && answered == 0, "feed() stopped without an answer");
        return;
      }
      check(answered == 1 && answer.size() == answer_length, "an answer is not exactly one request's frame");
      check(server.feed(in.subspan(at)) == 0, "input taken while an answer was waiting");
      // Sent in two parts, as a line may take it.
      const size_t half = answer.size() / 2;
      r.out.insert(r.out.end(), answer.begin(), answer.end());
      server.sent(half);
      check(server.output().size() == answer.size() - half, "a part of the answer was lost");
      server.sent(answer.size() - half);
      answered = 0;
    }
  };
  size_t at = 0;
  for (const size_t p : pieces) {
    if (at >= size) break;
    const size_t n = std::min(p, size - at);
    feed(std::span<const uint8_t>(data + at, n));
    at += n;
  }
  feed(std::span<const uint8_t>(data + at, size - at));
  r.files = store.files();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: bit 0 = writable store; the piece sizes of the split run cycle through the
  // low bits of the following bytes (1 to 16 bytes each).
  const bool writable = data[0] & 1;
  ++data;
  --size;
  std::vector<size_t> pieces;
  for (size_t i = 0, total = 0; total < size; ++i) {
    const size_t p = 1 + (data[i % size] & 0x0F);
    pieces.push_back(p);
    total += p;
  }
  const Run whole = run(data, size, writable, {});
  const Run split = run(data, size, writable, pieces);
  check(whole.out == split.out, "output depends on how the input was split");
  check(whole.files == split.files, "files depend on how the input was split");
  check(whole.out.size() == whole.expected_out, "bytes sent differ from the answered requests' frame lengths");
  return 0;
}
