// Runs for the protocol figures: the host-file protocol on uart2 against the
// server core on the board's in-process wire, and a register dump over port
// 0's word protocol driven by the client core. Each result carries the
// protocol's bound: the line time of the bytes the protocol itself needs for
// the transfer, so that measured / bound is the share of it achieved.
#pragma once

#include <cstdint>
#include <string>

namespace drvuart::bench {

struct ProtocolResult {
  bool ran = false;  // the transfer was made (false: the set-up failed, error says why)
  bool ok = false;   // and it moved the data intact (false: error says what went wrong)
  std::string error;
  double wall_s = 0;   // the transfer's own time (open, reset and set-up excluded)
  double bound_s = 0;  // line time of the protocol's bytes for it
  uint64_t line_bytes = 0;  // those bytes
  uint32_t baud = 0;
};

struct HostFsResults {
  ProtocolResult read;
  ProtocolResult write;
};

// One x_uart_fread and one x_uart_fwrite of `bytes` on uart2 at 921600 bit/s,
// paced, against the server core over files in memory; the data is checked.
HostFsResults run_hostfs(uint32_t bytes);

// A dump of `bytes` from RAM over port 0 (fixed 115200 bit/s, paced) with
// the word protocol's handler on the board and the client core on the wire,
// in blocks of the client's default size; the words are checked.
ProtocolResult run_regdump(uint32_t bytes);

}  // namespace drvuart::bench
