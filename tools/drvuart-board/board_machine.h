// The real Machine: the virtual board with its wires, the kernel layer with
// the drvuart module and its device node, and the console's user process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "io/trace_writer.h"
#include "io/vcd_writer.h"
#include "kernel.h"
#include "leftovers.h"
#include "machine.h"
#include "parse.h"
#include "console.h"

namespace drvuart::boardtool {

struct MachineOptions {
  sim::ClockMode clock = sim::ClockMode::Paced;
  sim::IrqStyle irq_style = sim::IrqStyle::Level;  // every port's
  std::array<WireSpec, 3> wires;  // cross on uart1 and uart2 is one connection
  std::string vcd_path;           // empty: no waveform
  std::array<std::string, 3> trace_paths;  // per port: its --trace file (empty: none)
};

inline constexpr unsigned kDeviceMajor = 451;
inline constexpr const char* kDeviceNode = "/dev/drvuart";
inline constexpr const char* kModuleName = "drvuart";

struct Uart2Shown;  // board_machine.cpp

class BoardMachine final : public Machine {
 public:
  // Boots the board and the kernel, creates the device node, connects the
  // wires and loads the module (load_result() tells how that went). Throws
  // std::runtime_error when a wire or the waveform file cannot be set up.
  explicit BoardMachine(const MachineOptions& options);
  // Closes the console's files, unloads the module, stops the board and
  // detaches every wire (PTY links are removed then).
  ~BoardMachine() override;

  std::string describe_wire(int port) const;
  // The PTY links the wires made (each with the slave it points to).
  const std::vector<LinkRecord>& pty_links() const { return pty_links_; }
  int32_t load_result() const { return load_result_; }
  // Waits until a client has opened the port's PTY (or connected to its
  // TCP wire), or `stop` is requested (false). Ports on other wires have no
  // clients: false and *error at once.
  bool wait_client(int port, const StopFlag& stop, std::string* error);
  bool module_loaded() const;
  // Before an ordinary end (the program's, quit, the script's): waits until
  // every port has sent what its ring and FIFO hold and each far end's
  // client has taken what was queued for it, so that nothing written last
  // is cut off. Bounded: the wire time of what the ports hold at their
  // rates, plus kClientAllowance for the clients; a client that takes
  // nothing for kClientAllowance once the ports are done ends it too, as
  // does `stop` (a shutdown signal), at once. A wait that takes a while is
  // announced in the kernel log. What arrives for the ports plays no part.
  static constexpr std::chrono::milliseconds kClientAllowance{2000};
  void drain_tx(const std::function<bool()>& stop = {});
  // After a drain: the far ends stop delivering and take back what their
  // clients have not read, and one line per port tells what was not
  // delivered (its ring, its FIFO, its far end's queue and what its client
  // had not taken): "uart1: 36 KiB still queued, not delivered".
  std::vector<std::string> shutdown_report();
  // The kernel layer, for serving the device node to other programs.
  kernel::Kernel& kernel() { return *kernel_; }

  uint32_t data_buffer() const override { return data_addr_; }
  uint32_t data_buffer_size() const override { return kDataSize; }
  uint32_t record_buffer() const override { return record_addr_; }
  bool user_write(uint32_t addr, std::span<const uint8_t> data) override;
  bool user_read(uint32_t addr, std::span<uint8_t> out) override;
  int32_t sys_open(const std::string& path) override;
  int32_t sys_close(int32_t fd) override;
  int32_t sys_read(int32_t fd, uint32_t addr, uint32_t n) override;
  int32_t sys_write(int32_t fd, uint32_t addr, uint32_t n) override;
  int32_t sys_ioctl(int32_t fd, uint32_t cmd, uint32_t arg) override;
  std::string device_path() const override { return kDeviceNode; }
  int32_t insmod() override;
  int32_t rmmod() override;
  void interrupt() override { process_->interrupt(); }
  uint32_t peek32(uint32_t addr) override;
  void poke32(uint32_t addr, uint32_t value) override;
  PortStats stats(int port) override;
  WireChars wire_chars(int port) override;
  bool vcd_flush(std::string* error) override;
  bool has_console_wire(int port) const override;
  size_t console_send(int port, std::span<const uint8_t> data, std::chrono::milliseconds deadline) override;
  std::vector<uint8_t> console_receive(int port, size_t n, std::chrono::milliseconds deadline) override;
  std::optional<int32_t> host_fopen(const std::string& path, uint32_t* handle) override;
  std::optional<int32_t> host_fclose(uint32_t handle) override;
  std::optional<int32_t> host_fread(uint32_t handle, std::span<uint8_t> buf, uint32_t* count) override;
  std::optional<int32_t> host_fwrite(uint32_t handle, std::span<const uint8_t> data, uint32_t* count) override;
  std::optional<int32_t> host_feof(uint32_t handle, bool* eof) override;
  std::optional<int32_t> host_flength(uint32_t handle, uint32_t* length) override;
  bool host_ftimeout(uint32_t ms) override;
  bool regaccess(bool on) override;
  bool regaccess_on() const override;
  std::optional<int32_t> uart2_init(uint32_t speed, uint32_t parity) override;
  void uart2_callback(Uart2Callback mode) override;
  std::vector<uint8_t> uart2_take_shown(uint64_t* lost) override;
  void uart2_write(uint8_t byte) override;
  SecondaryStats secondary_stats() override;

 private:
  static constexpr uint32_t kDataSize = 64 * 1024;
  static constexpr uint32_t kRecordSize = 4096;

  void connect_wires(const MachineOptions& options);

  // What uart2's byte callback keeps in show mode (the callback has no tag,
  // so it reaches the live machine's record through a pointer that the
  // machine sets while it lives).
  std::unique_ptr<Uart2Shown> uart2_shown_;

  std::unique_ptr<sim::io::VcdWriter> vcd_;
  std::vector<std::unique_ptr<sim::io::TraceWriter>> traces_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<kernel::Kernel> kernel_;
  std::unique_ptr<kernel::Process> process_;
  std::array<sim::Endpoint*, 3> endpoints_{};
  std::array<std::function<bool()>, 3> client_seen_;
  std::vector<LinkRecord> pty_links_;
  uint32_t data_addr_ = 0;
  uint32_t record_addr_ = 0;
  int32_t load_result_ = 0;
};

}  // namespace drvuart::boardtool
