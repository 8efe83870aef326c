// libFuzzer target: the device's system calls through the kernel layer with
// random commands, arguments and user addresses, with a load and unload of
// the module per input. The input is a program of operations; each takes a few
// bytes:
//   op 0 open, 1 close FD, 2 ioctl FD CMD ARG, 3 read FD ADDR N, 4 write FD
//   ADDR N, 5 poke user memory.
// Addresses are drawn from the interesting ones: inside the buffer, at its
// end so a record crosses into the guard page, unmapped, read-only, zero and
// the top of the address space. Time-outs and line speeds are kept short so
// no call waits for long.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "board.h"
#include "board/board_services.h"
#include "bus.h"
#include "kernel.h"
#include "uart_hw.h"
#include "uart_mod.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
};

constexpr uint32_t kCommands[] = {1, 2, 3, 4, 5, 8, 16, 32, 64, 128, 136, 0, 7, 255};

// Every input starts from quiet ports. The board lives for the whole run, and
// an input can leave a loop's receive FIFO full with its cause acknowledged:
// on the instant clock the loop then holds the port's transmitter (lossless
// back-pressure) with no interrupt ever coming to drain it, so each polled
// write of every later input would wait out its full bound. With the module
// unloaded nothing else touches the registers; the loop is bounded by what
// the FIFOs and shifters can hold.
void quiet_ports(drvuart::sim::Bus& bus) {
  for (const uint32_t base : {UART1_BASE, UART2_BASE}) {
    for (int i = 0; i < 4 * 64; ++i) {
      const uint32_t cnt = bus.read32(base + UART_FIFO_CNT);
      const bool tx_empty = ((cnt & UART_FIFO_TX_FREE_MASK) >> 8) == 15u;
      if ((cnt & UART_FIFO_RX_CNT_MASK) == 0u) {
        if (tx_empty) break;
        continue;
      }
      (void)bus.read8(base + UART_DATA);
    }
    bus.write32(base + UART_INT_STA, 0xffffffffu);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  drvuart::board::KernelLog::instance().set_capacity(64);
  // The coverage counters of an instrumented image cannot follow it out of
  // the address space: the image stays mapped for the fuzzer's life, and a
  // load and unload run the module's init and exit on it.
  if (::dlopen(DRVUART_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) == nullptr) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One board and kernel for the run (booting one per input would be most
  // of the time); a load of the module and a process per input.
  static drvuart::sim::Board* board = [] {
    drvuart::sim::BoardConfig config;
    config.clock = drvuart::sim::ClockMode::Instant;
    config.realtime = false;
    auto* b = new drvuart::sim::Board(config);
    b->connect_loop(1);
    b->connect_loop(2);
    return b;
  }();
  static drvuart::kernel::Kernel* kernel = [] {
    auto* k = new drvuart::kernel::Kernel();
    k->mknod("/dev/drvuart", UART_DEV_MAJOR, 0);
    return k;
  }();
  if (kernel->insmod_file(DRVUART_MODULE_PATH) != 0) __builtin_trap();
  auto proc = kernel->create_process("fuzz");
  const uint32_t buf = proc->map(8192);
  const uint32_t ro = proc->map(4096, drvuart::kernel::kProtRead);
  const uint32_t addrs[] = {buf, buf + 100, buf + 8192 - 8, buf + 8192, ro, 0, 0xfffffff0u, 0x12345678u};
  std::vector<int> fds;

  Input in{data, size};
  for (int steps = 0; in.n > 0 && steps < 64; ++steps) {
    const uint8_t op = in.byte() % 6;
    const int fd = fds.empty() ? static_cast<int>(in.byte()) : fds[in.byte() % fds.size()];
    switch (op) {
      case 0: {
        if (fds.size() < 8) {
          int f = proc->open("/dev/drvuart");
          if (f >= 0) fds.push_back(f);
        }
        break;
      }
      case 1:
        proc->close(fd);
        break;
      case 2: {
        uint32_t cmd = kCommands[in.byte() % (sizeof kCommands / sizeof kCommands[0])];
        const uint8_t kind = in.byte();
        uint32_t arg = (kind & 1) ? addrs[(kind >> 1) % 8] : in.word();
        if (cmd == 136) arg %= 3;                           // time-out: a few ms at most
        if (cmd == 4) arg = 15 + arg % 6;                   // speed: the fast codes
        if (cmd == 16 && (kind & 1) == 0) arg = addrs[0];   // a record in the buffer
        proc->ioctl(fd, cmd, arg);
        break;
      }
      case 3:
      case 4: {
        const uint32_t addr = addrs[in.byte() % 8];
        const uint32_t n = in.word() % 1200;
        if (op == 3) {
          proc->read(fd, addr, n);
        } else {
          proc->write(fd, addr, n);
        }
        break;
      }
      case 5: {
        uint8_t bytes[16];
        for (auto& b : bytes) b = in.byte();
        proc->write_memory(buf + (in.byte() % 64) * 16, std::span<const uint8_t>(bytes, sizeof bytes));
        break;
      }
    }
  }
  proc.reset();  // closes its files
  if (kernel->rmmod("drvuart") != 0) __builtin_trap();
  quiet_ports(board->bus());
  drvuart::board::reset_asserts();
  return 0;
}
