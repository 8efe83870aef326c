// `pty[:LINK]`: the port's wire on a pseudo-terminal.
//
// The master is raw and non-blocking; this far end also holds the slave open
// itself, so the master never reads EIO (nor hangs up) while no client is
// there and clients may come and go at will. The slave is raw (cfmakeraw) so
// a client that does not configure it still gets the bytes unchanged.
//
// Output while no client reads: the kernel's PTY buffer fills first (its
// size depends on the kernel, typically some KiB up to 64 KiB), then up to
// `queue_limit` bytes (64 KiB) in user space plus one chunk (4 KiB) in hand;
// beyond that the oldest user-space bytes are dropped and counted
// (stats().dropped). On the instant clock a full queue holds the port's
// transmitter instead (room()), until the client has taken nothing for
// StreamIo::kReaderGoneAfter; then the drops above apply. A client that
// flushes its input when it opens the port (pyserial does) discards what
// the kernel held, as a real port discards what arrived before it was
// opened; it then receives the user-space part.
//
// What was written to the master stays in the kernel until the client reads
// it, and closing the master (the board's end) discards it: counts().unread
// tells how much is still there, withdraw() takes it back at the end.
//
// Input: bytes the client writes go to Line::to_port(); while the line is
// full the master is not read, so the client blocks in the kernel: nothing
// is dropped.
//
// A client that turns echo on (a `cat` or a shell redirection leaves the
// tty's default settings; stty, a terminal program's local-echo option) makes
// the slave's line discipline send everything the port transmits straight
// back as received data. The far end looks at the slave's settings every
// kEchoCheckEvery while attached and logs one line each time echo goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "io/stream_io.h"
#include "io/unique_fd.h"
#include "line.h"

namespace drvuart::sim::io {

class PtyFarEnd : public FarEnd {
 public:
  // Opens the PTY and, when `link` is not empty, makes the symlink `link`
  // to its slave (a symlink already there is replaced, any other file is
  // left alone and refused). nullptr and *error on failure.
  static constexpr std::chrono::milliseconds kEchoCheckEvery{200};

  static std::unique_ptr<PtyFarEnd> open(const std::string& link, std::string* error,
                                         size_t queue_limit = kDefaultQueueLimit);
  ~PtyFarEnd() override;

  void attach(Line& line) override;
  void from_port(const uint8_t* data, size_t n) override;
  // Stops the I/O thread, removes the symlink (if it still points to this
  // PTY) and closes the PTY. The far end is not attached again after it.
  void detach() override;
  std::string describe() const override;

  const std::string& slave_path() const { return slave_path_; }
  const std::string& link() const { return link_; }
  StreamStats stats() const { return io_.stats(); }
  // With `unread`: what the kernel still holds for the client (0 exactly
  // when nothing; a client in canonical mode hides an unfinished line).
  FarEndCounts counts() const override;
  size_t room() const override { return io_.room(); }
  // Stops the I/O thread and reads back, through its own hold of the slave,
  // what no client has read: the closing master would discard it.
  void withdraw() override;

 private:
  PtyFarEnd(UniqueFd master, UniqueFd slave, std::string slave_path, size_t queue_limit);
  void remove_link();
  void watch_echo(int port);
  void stop_echo_watch();

  UniqueFd master_;
  UniqueFd slave_;
  std::string slave_path_;
  std::string link_;
  bool closed_ = false;
  StreamIo io_;
  std::mutex echo_mutex_;
  std::condition_variable echo_cv_;
  bool echo_stop_ = false;
  std::thread echo_thread_;
};

}  // namespace drvuart::sim::io
