// What a board leaves outside itself while it runs — its PTY links and the
// umockdev testbed of `run` — and how it is cleared when the board ends
// abnormally.
//
// Each live board keeps an owner record in a directory of the user's
// (${TMPDIR:-/tmp}/drvuart-board-UID, mode 0700): its pid and start time,
// each link with the PTY it points to, and the testbed directory. Records
// are read only as regular files and never through a link, so nothing
// planted in the folder can hold or mislead a board. A board
// that starts first clears what every dead owner left (a link still
// pointing where its record says, the testbed directory), then writes its
// own record; a clean exit removes the record after the links and the
// testbed are gone. A fatal signal (a crash, an abort, SIGHUP, SIGQUIT)
// removes the links on its way out; the testbed directory waits for the next
// start. After SIGKILL the next start clears both.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace drvuart::boardtool {

struct LinkRecord {
  std::string path;    // the link (absolute)
  std::string target;  // what it points to (the PTY's slave)
};

class OwnerRecord {
 public:
  // Clears what dead boards of this user left, then starts this board's
  // record (empty). Without a usable record directory nothing is cleared or
  // recorded (a warning on stderr says why).
  OwnerRecord();
  // Removes the record: call it after the links and the testbed are gone.
  ~OwnerRecord();
  OwnerRecord(const OwnerRecord&) = delete;
  OwnerRecord& operator=(const OwnerRecord&) = delete;

  // The links of this board: recorded, and removed by a fatal signal.
  void add_links(const std::vector<LinkRecord>& links);
  void add_testbed(const std::string& dir);

  // The record directory and this board's file in it (empty when unusable).
  const std::string& dir() const { return dir_; }

  // The pid of another live board whose link `path` is (the same place,
  // however it is spelt, and the link still points where that board's
  // record says), or 0.
  pid_t holder(const std::string& path) const;

 private:
  void write();

  std::string dir_;
  std::string file_;
  std::vector<LinkRecord> links_;
  std::vector<std::string> testbeds_;
};

// Where a link is: its folder as the file system knows it (device and
// inode, after resolving every link on the way) and its name. Two spellings
// of one link (run/u1, ./run/u1, run//u1, run/../run/u1, a symlinked
// folder) have the same place; nullopt when the folder is not there.
struct LinkPlace {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator==(const LinkPlace&) const = default;
};
std::optional<LinkPlace> link_place(const std::string& path);
// Whether two link paths name one link: by their places, or (a folder not
// made yet) by their absolute, normalised spellings.
bool same_link(const std::string& a, const std::string& b);

// Whether the process `pid` is alive and is the one that started at
// `start_time` (field 22 of /proc/PID/stat; 0, unknown, is taken as ended:
// it cannot tell the board from a later process under its pid).
bool owner_alive(pid_t pid, unsigned long long start_time);
// This process's start time as owner_alive() compares it.
unsigned long long own_start_time();

}  // namespace drvuart::boardtool
