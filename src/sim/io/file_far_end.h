// `file:PATH`: appends every character the port sends to a file (capture);
// nothing is ever received.
//
// from_port() only copies into a buffer; a writer thread appends it to the
// file when 4 KiB have gathered or 100 ms after the oldest unwritten byte,
// whichever comes first, and everything on detach(). The buffer holds at
// most 1 MiB: if the file stops taking data (a stalled disk) the newest
// bytes beyond that are dropped and counted rather than blocking the
// board's clock, so the capture stays an unbroken prefix plus a count.
// Each run of drops is logged once, when the file takes data again or the
// wire goes.
//
// PATH may also be a FIFO (a reader must have it open already: one without
// is refused at open) or a character device. A FIFO's reader that takes
// nothing holds only the writer thread, as a stalled disk would; at the end
// it is given kEndGrace to take the rest, and what it leaves counts as
// dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

struct FileStats {
  uint64_t written = 0;  // bytes appended to the file
  uint64_t dropped = 0;  // bytes lost: buffer full or a failed write
  int last_errno = 0;    // of the last failed write, 0 if none
};

class FileFarEnd : public FarEnd {
 public:
  static constexpr size_t kFlushBytes = 4096;
  static constexpr std::chrono::milliseconds kFlushInterval{100};
  static constexpr size_t kBufferLimit = 1024 * 1024;
  static constexpr std::chrono::milliseconds kEndGrace{500};

  // Opens (creates, mode 0644 less the umask) `path` for appending: a
  // regular file, a FIFO with a reader, or a character device.
  static std::unique_ptr<FileFarEnd> open(const std::string& path, std::string* error);
  ~FileFarEnd() override;

  void attach(Line& line) override;
  void from_port(const uint8_t* data, size_t n) override;
  // Writes what is buffered, stops the writer and closes the file.
  void detach() override;
  std::string describe() const override;

  const std::string& path() const { return path_; }
  FileStats stats() const;
  // Bytes in hand (buffered or being written) count as queued.
  FarEndCounts counts() const override;

 private:
  FileFarEnd(UniqueFd fd, std::string path);
  void run();
  void write_out(std::vector<uint8_t>& chunk);
  // Waits until a non-blocking file takes data again; false once the end's
  // grace is over.
  bool wait_writable();
  void end_episode();  // logs the run of drops so far, if any, and starts a new one

  UniqueFd fd_;
  std::string path_;
  std::thread thread_;
  bool closed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> buffer_;
  std::chrono::steady_clock::time_point oldest_;  // when buffer_ became non-empty
  bool stop_ = false;
  std::chrono::steady_clock::time_point stop_at_;  // when stop_ was set
  FileStats stats_;
  size_t in_write_ = 0;          // bytes of the chunk being written, not yet in the file
  uint64_t episode_dropped_ = 0; // dropped since the last logged run of drops
  int episode_errno_ = 0;        // the write failure of this run, 0: the buffer was full
};

}  // namespace drvuart::sim::io
