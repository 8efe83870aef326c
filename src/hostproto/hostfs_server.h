// Host side of the host-file protocol on uart2: a sans-I/O server core.
//
// What it holds: the bytes of the request header being parsed (at most 282 bytes), a few bytes
// to scan again after a broken frame (fewer than a header), one answer waiting to be sent (at
// most max_read_count + 18 bytes), the pieces of a write's payload on their way to the store
// (at most write_piece bytes; a payload is never collected whole), the counters, and a
// reference to the FileStore that does the file work. No I/O of its own.
//
// Frames (device to host):   "UART_OPEN"  path '|' CR
//                            "UART_READ"  path '|' offset count CR
//                            "UART_WRITE" path '|' offset count payload CR
//                            "FILE_CLOSE" path '|' CR
// offset/count: 8 lowercase hex digits each; payload: 2 lowercase hex digits per byte.
// Answers (host to device): "FILE_START" status[5] "FILE_END" (23 bytes) for open/write/close,
//                           "FILE_START" data[n] "FILE_END" (n + 18 bytes) for a read of n,
//                           "FILE_ERROR" zero[n] "FILE_END" for a read that cannot be served.
//
// Flow: feed() takes the device's bytes until a request has been answered, and then takes no
// more until the caller has sent that answer (output(), sent()). So however many requests one
// chunk of input holds, the core holds one answer at a time, and a caller that sends before it
// feeds on keeps the line's pace.
//
// Rules: a frame is answered only when it was parsed whole; a frame that breaks (a byte that
// does not fit where it stands, a path without '|' within 255 bytes, a request keyword inside
// the path) is counted as garbage and is not answered. Scanning resumes one byte after the
// start of its keyword, so a request behind a cut-off one is still found, also when the cut-off
// one lacks its '|' (the next request's keyword ends its path). A write broken inside its
// payload resumes at the byte that broke it, since the payload is not kept. The answers depend
// only on the byte sequence, never on how it was split into feed() calls. A single HostFsServer
// is not thread-safe; use it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drvuart::hostproto {

// Status byte 0 of the 5-byte status block.
inline constexpr uint8_t kStatusOpened = 0xD0;
inline constexpr uint8_t kStatusClosed = 0xD1;
inline constexpr uint8_t kStatusWritten = 0xD2;
// Failure statuses this server sends (the device treats every value but D0/D1/D2 as a failure;
// the distinct values only help a person reading a line trace). Bytes 1-4 then carry the errno
// value, little-endian.
inline constexpr uint8_t kStatusRefused = 0xE1;   // path outside the root, or not allowed (read-only)
inline constexpr uint8_t kStatusNotFound = 0xE2;  // no such file (and creation not allowed)
inline constexpr uint8_t kStatusIoError = 0xE3;   // the file system failed

inline constexpr size_t kMaxPath = 255;
inline constexpr size_t kStatusFrameSize = 23;
inline constexpr size_t kReadFrameOverhead = 18;
// The largest read a device with a 65535-byte receive ring can take in one response.
inline constexpr uint32_t kDefaultMaxReadCount = 65535 - kReadFrameOverhead;

enum class Op { open, read, write, close };
const char* op_name(Op op);

// Outcome of a store operation: error 0 = done; otherwise an errno value and a short reason
// that goes into the request log ("escapes the root", "read-only (start with -w)").
struct StoreResult {
  int error = 0;
  std::string why;
  bool ok() const { return error == 0; }
  static StoreResult fail(int error, std::string why) { return StoreResult{error, std::move(why)}; }
};

// What the server does with files. Paths are the device's bytes, unchanged (up to 255 bytes,
// no '|' or CR). Every request names its path, so a store keeps files open by path between
// open and close and reopens on demand (a device may read after the server restarted).
class FileStore {
 public:
  virtual ~FileStore() = default;
  // Opens PATH (creating a missing file when the store is writable); *length = its length.
  virtual StoreResult open(std::string_view path, uint64_t* length) = 0;
  // Fills `out` exactly from `offset`; a file shorter than offset + out.size() is a failure.
  virtual StoreResult read(std::string_view path, uint64_t offset, std::span<uint8_t> out) = 0;
  // Whether a write to PATH may go ahead (checked before the payload arrives).
  virtual StoreResult begin_write(std::string_view path) = 0;
  // Writes `data` at `offset` (the bytes are in the file when it returns ok).
  virtual StoreResult write(std::string_view path, uint64_t offset, std::span<const uint8_t> data) = 0;
  // Puts the file's data on disk and closes it; *length = its length.
  virtual StoreResult close(std::string_view path, uint64_t* length) = 0;
};

// Files beneath a root directory. Every path resolves beneath the root or is refused: a leading
// '/' is taken relative to the root; '..' and symbolic links may not leave it (openat2 with
// RESOLVE_BENEATH where the kernel has it, otherwise a walk one component at a time from the
// root descriptor that refuses '..' above the root and every symbolic link).
class DirFileStore final : public FileStore {
 public:
  // nullptr and *error when ROOT cannot be opened as a directory.
  static std::unique_ptr<DirFileStore> create(const std::string& root, bool writable, std::string* error);
  // Forces the component-wise fallback (tests run both resolvers).
  void set_use_openat2(bool use) { use_openat2_ = use && openat2_available_; }
  // How a user makes the store writable, for the refusals of a read-only one (uart-hostfs:
  // "start with -w"); they then say "read-only (HINT)".
  void set_writable_hint(std::string hint) { writable_hint_ = std::move(hint); }
  bool uses_openat2() const { return use_openat2_; }
  ~DirFileStore() override;
  DirFileStore(const DirFileStore&) = delete;
  DirFileStore& operator=(const DirFileStore&) = delete;

  StoreResult open(std::string_view path, uint64_t* length) override;
  StoreResult read(std::string_view path, uint64_t offset, std::span<uint8_t> out) override;
  StoreResult begin_write(std::string_view path) override;
  StoreResult write(std::string_view path, uint64_t offset, std::span<const uint8_t> data) override;
  StoreResult close(std::string_view path, uint64_t* length) override;

 private:
  DirFileStore(int root_fd, bool writable);
  // Resolves PATH beneath the root and opens it (*write_error: why it is open for reading only
  // in a writable store, else 0); a refusal otherwise.
  StoreResult resolve(std::string_view path, bool create, int* fd, int* write_error);
  StoreResult resolve_openat2(const std::string& rel, int flags, int* fd);
  StoreResult resolve_walk(const std::string& rel, int flags, int* fd);
  // The open file for PATH, opening it when needed.
  struct OpenFile {
    int fd = -1;
    int write_error = 0;  // why a writable store opened it for reading only (EACCES, EPERM, ETXTBSY, ...)
  };
  StoreResult file(std::string_view path, bool create, OpenFile** f);
  StoreResult read_only_refusal(std::string what) const;

  int root_fd_;
  bool writable_;
  bool openat2_available_;
  bool use_openat2_;
  std::string writable_hint_;
  std::map<std::string, OpenFile, std::less<>> open_;  // path -> its open file
};

// Files in memory, for tests and the fuzzer. Paths are plain names (no confinement needed);
// a file grows on write up to `max_size` bytes (writes beyond are refused with EFBIG).
class MemFileStore final : public FileStore {
 public:
  explicit MemFileStore(bool writable = true, size_t max_size = 1 << 20)
      : writable_(writable), max_size_(max_size) {}
  std::map<std::string, std::vector<uint8_t>, std::less<>>& files() { return files_; }
  // Makes the next operations on PATH fail with EIO (tests of the failure answers).
  void fail_on(std::string path) {
    failing_ = std::move(path);
    has_failing_ = true;
  }
  size_t syncs() const { return syncs_; }

  StoreResult open(std::string_view path, uint64_t* length) override;
  StoreResult read(std::string_view path, uint64_t offset, std::span<uint8_t> out) override;
  StoreResult begin_write(std::string_view path) override;
  StoreResult write(std::string_view path, uint64_t offset, std::span<const uint8_t> data) override;
  StoreResult close(std::string_view path, uint64_t* length) override;

 private:
  bool writable_;
  size_t max_size_;
  std::map<std::string, std::vector<uint8_t>, std::less<>> files_;
  std::string failing_;
  bool has_failing_ = false;
  size_t syncs_ = 0;
};

// One line of the request log: what the device asked and how it was answered.
struct RequestRecord {
  Op op = Op::open;
  std::string path;
  uint64_t offset = 0;
  uint64_t count = 0;
  bool ok = false;
  std::string result;  // "ok length=N", "ok", "refused: why", "failed: why", "FILE_ERROR: why"
};
using RequestLog = std::function<void(const RequestRecord&)>;

struct ServerCounters {
  uint64_t opens = 0, reads = 0, writes = 0, closes = 0;  // requests parsed whole, per kind
  uint64_t refused = 0;        // open/write/close answered with a failure status
  uint64_t read_errors = 0;    // reads answered with FILE_ERROR
  uint64_t garbage_bytes = 0;  // bytes that belonged to no whole request
  uint64_t broken_frames = 0;  // requests cut off by a byte that did not fit
  uint64_t oversized = 0;      // reads above the read limit, dropped unanswered
  uint64_t bytes_read = 0, bytes_written = 0;
};

struct ServerOptions {
  // A read above this count is not answered: no device can take the response, and a corrupted
  // count must not make the server stream gigabytes down the line (the device's bounded wait
  // then reports the failure and its next exchange starts clean).
  uint32_t max_read_count = kDefaultMaxReadCount;
  // A write's payload is passed to the store in pieces of at most this many bytes. A frame that
  // breaks after a piece was passed leaves those bytes in the file (it is not answered).
  size_t write_piece = 64 * 1024;
};

class HostFsServer {
 public:
  explicit HostFsServer(FileStore& files, RequestLog log = {}, ServerOptions options = {});
  // Takes bytes that came from the device and returns how many it took: all of `in`, or fewer
  // when a request was answered before the end (the rest is for a later call). While an answer
  // is waiting (output() not empty) it takes nothing and returns 0. When it returns with no
  // answer waiting, all of `in` was taken.
  size_t feed(std::span<const uint8_t> in);
  // The answer (or what is left of it) waiting to be sent; empty when there is none.
  std::span<const uint8_t> output() const {
    return std::span<const uint8_t>(out_).subspan(out_sent_);
  }
  // The first n bytes of output() have been sent.
  void sent(size_t n);
  // Bytes the core's buffers hold now (their capacity): bounded by one answer, one write
  // piece and a header, whatever the input.
  size_t held_bytes() const;
  const ServerCounters& counters() const { return counters_; }

 private:
  enum class Stage { keyword, path, fields, terminator, payload };
  struct Header {
    Op op = Op::open;
    std::string path;
    uint32_t offset = 0;
    uint32_t count = 0;
    size_t length = 0;  // bytes of the header including the CR (open/read/close) or up to the payload
  };
  void step(uint8_t b);
  void header_byte(uint8_t b);
  void break_frame();
  void rescan(std::span<const uint8_t> bytes);
  void serve(const Header& h);
  void start_write();
  void payload_byte(uint8_t b);
  void finish_write();
  void flush_piece();
  void status_frame(uint8_t status, uint32_t value);
  void record(const Header& h, bool ok, std::string result);

  FileStore& files_;
  RequestLog log_;
  ServerOptions options_;
  ServerCounters counters_;

  // The header being parsed, from the first byte of its keyword.
  Stage stage_ = Stage::keyword;
  std::vector<uint8_t> pending_;
  size_t keyword_size_ = 0;
  int digits_ = 0;  // offset and count digits parsed
  Header header_;

  // Bytes to scan again (after a broken frame) before the next input byte.
  std::vector<uint8_t> backlog_;
  size_t backlog_at_ = 0;

  // The answer waiting to be sent.
  std::vector<uint8_t> out_;
  size_t out_sent_ = 0;

  // A write whose header was parsed and whose payload is arriving.
  Header write_;
  StoreResult write_result_;  // first failure of begin_write/write (further pieces are dropped)
  uint64_t payload_digits_ = 0;  // hex digits still expected
  uint64_t write_pos_ = 0;       // file offset of the next piece
  int high_nibble_ = -1;
  std::vector<uint8_t> piece_;
  bool awaiting_cr_ = false;
  uint64_t payload_consumed_ = 0;  // payload digits consumed (for counting and the log)
  uint64_t written_early_ = 0;     // bytes passed to the store before the terminator came
};

}  // namespace drvuart::hostproto
