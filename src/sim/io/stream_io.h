// The I/O thread shared by the byte-stream far ends (PTY master, TCP client).
//
// Towards the client: from_port() appends to a bounded queue and returns at
// once; the thread moves the queue to the stream as fast as the stream takes
// it. While nobody takes it (no TCP client; a PTY whose kernel buffer is
// full because no client reads) the queue keeps the newest `queue_limit`
// bytes and drops the oldest, counting them. The thread polls for POLLOUT
// only while it has bytes in hand, so a stalled reader costs no CPU.
//
// Towards the port: the thread reads a chunk from the stream and hands it to
// Line::to_port(); until the line has taken all of it the stream is not read
// again, so a full line pushes back on the client through the kernel buffers
// and nothing is dropped on this side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "io/byte_ring.h"
#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

inline constexpr size_t kDefaultQueueLimit = 64 * 1024;

struct StreamStats {
  uint64_t to_client = 0;     // bytes written to the stream
  uint64_t from_client = 0;   // bytes the line took from the stream
  uint64_t dropped = 0;       // oldest queued bytes dropped while nobody read (the two below)
  uint64_t dropped_no_client = 0;  // of those: while no client was connected (listen mode)
  uint64_t dropped_slow = 0;       // of those: while the stream was there but did not take them
  uint64_t missed = 0;        // no-client drops before the current (or last) client came
  size_t queued = 0;          // bytes in the queue
  size_t in_flight = 0;       // bytes taken from the queue, not yet written
  uint64_t taken_back = 0;    // written, then taken back unread at the end (take_back): not delivered
  bool stalled = false;       // the stream refused the last write (EAGAIN)
  bool connected = false;     // a stream (client) is there
  uint64_t clients = 0;       // connections accepted as the client
  uint64_t rejected = 0;      // connections closed because one was active
  uint64_t wakeups = 0;       // poll() returns of the I/O thread
};

class StreamIo {
 public:
  // Bytes moved per read or write; also the bound of the in-flight buffer.
  static constexpr size_t kChunk = 4096;
  // A client that has taken nothing for this long while output waited is
  // treated as gone (room() stops bounding the port's output).
  static constexpr std::chrono::milliseconds kReaderGoneAfter{2000};

  explicit StreamIo(size_t queue_limit);
  ~StreamIo();
  StreamIo(const StreamIo&) = delete;
  StreamIo& operator=(const StreamIo&) = delete;

  // False when the wake-up channel could not be made (no fds left).
  bool ok() const { return wake_.ok(); }

  // Exactly one of the two fds is >= 0: a stream that is always there (PTY
  // master) or a listening socket whose accepted connections become the
  // stream, one at a time. The fds stay owned by the caller and must outlive
  // stop(). `name` names the thread (at most 15 characters).
  void start(Line& line, int stream_fd, int listen_fd, const char* name);
  // Stops the thread; after it returns the line is not called again. An
  // accepted connection is closed; queued bytes stay (and are counted).
  void stop();
  bool running() const { return thread_.joinable(); }

  void push(const uint8_t* data, size_t n);
  // What push() takes without dropping (FarEnd::room): the queue's free
  // space while a client takes bytes. With no client, or one that has taken
  // nothing for kReaderGoneAfter while output waited, there is no bound and
  // the oldest bytes drop as described above, so an absent reader never
  // holds the port for ever.
  size_t room() const;
  StreamStats stats() const;
  // The same as FarEndCounts (delivered, the drops, what is still queued;
  // for a TCP client also what it has not acknowledged yet, as unread).
  FarEndCounts counts() const;
  // After stop(): `n` bytes written to the stream were taken back unread
  // (FarEnd::withdraw); they count as queued from now on, not delivered.
  void take_back(uint64_t n);

 private:
  void run();
  void accept_client();
  void drop_client();
  bool refill(uint8_t* out, size_t& len, size_t& off);
  // A drop episode (a run of drops of one kind) ends: its one log line.
  // mutex_ held; the line is printed by the caller after unlocking.
  std::string end_episode_locked(bool client_came);
  bool reader_gone_locked(std::chrono::steady_clock::time_point now) const;
  // After room() said 0: the line is told once room comes (or the reader is
  // given up on). Call without mutex_ held.
  void room_came();
  static void log(const std::string& line);

  Line* line_ = nullptr;
  int port_ = -1;  // of the line, for the log (the line may be gone at the last stop)
  int fixed_fd_ = -1;
  int listen_fd_ = -1;
  UniqueFd client_fd_;  // accepted connection (listen mode); changed with mutex_ held
  int stream_fd_ = -1;  // I/O thread only: current stream or -1
  bool is_socket_ = false;
  std::string name_;
  WakeFd wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // guards queue_, waiting_ and the counters below
  ByteRing queue_;
  bool waiting_ = false;  // the thread has a stream and found nothing to write
  StreamStats stats_;
  enum class Episode { None, NoClient, Slow };
  Episode episode_ = Episode::None;
  uint64_t episode_dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_{};
  bool caught_up_ = false;  // the queue ran empty since the last drop
  // The client last took bytes, or output began to wait for it.
  std::chrono::steady_clock::time_point last_progress_{};
  mutable bool room_wanted_ = false;  // room() said 0; the line waits for room_freed()
};

}  // namespace drvuart::sim::io
