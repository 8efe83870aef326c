// Fuzzes the register-access word protocol: the driver's real handler on the
// virtual board, fed over port 0's wire in word mode.
//
// The input is the host's words (padded to whole words). Beyond "does not
// crash or hang": whatever state the input leaves, the reset sequence must
// bring the protocol back. The input may have written any register, also
// port 0's own (byte mode, its interrupt off), so port 0 is set back first
// the way an operator would; a byte-mode stretch may also have left part of a
// word in the FIFO, which is completed. Then the sequence is sent twice (the
// first may be spoilt by a match the input left half done): the last thing
// the device sends must be the acknowledgement, and the protocol must be idle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "bus.h"
#include "kernel.h"
#include "os/os_layer.h"
#include "serial_block.h"
#include "uart2_drv.h"
#include "uart_drv.h"

namespace {

using namespace std::chrono_literals;
using drvuart::sim::Board;
using drvuart::sim::Endpoint;

constexpr uint32_t kP0Status = 0xfd00c004u;
constexpr uint32_t kP0IntEn = 0xfd00c018u;
// Only a hang reaches it: an input of 16383-word block reads makes megabytes
// of replies.
constexpr auto kDeadline = 300s;

constexpr size_t kMaxInput = 128;

Board* g_board = nullptr;
Endpoint* g_port0 = nullptr;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "regaccess_fuzz: %s\n", what);
    std::abort();
  }
}

std::vector<uint8_t> to_bytes(const uint32_t* words, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
  }
  return out;
}

// Sends bytes towards port 0; a port whose interrupt the input switched off
// stops taking them, and is given its word mode and interrupt back.
void send_all(std::vector<uint8_t> bytes) {
  size_t at = 0;
  for (int tries = 0; at < bytes.size(); ++tries) {
    check(tries < 100, "port 0 does not take the input");
    at += g_port0->send(std::span<const uint8_t>(bytes).subspan(at), 20ms);
    if (at < bytes.size()) {
      g_board->bus().poke32(kP0Status, 2);
      g_board->bus().poke32(kP0IntEn, 0x80);
    }
  }
}

uint32_t words_taken() {
  UART2_DBG_STATS_T s{};
  UART2_DbgGetStats(&s);
  return s.u4WordCnt;
}

// Whether the handler still has words to take: port 0's receive interrupt
// is on and a word (a character in byte mode) is waiting. The handler takes
// at most eight words per interrupt and acknowledges the controller after
// them, so the rest of a longer burst waits for port 0's level-like raise,
// which comes only after a quiet millisecond and a wake of the board's
// clock thread: on a loaded machine that can take far longer.
bool handler_has_work() {
  const bool rx_on = (g_board->bus().peek32(kP0IntEn) & 0x80u) != 0;
  const bool waiting = (g_board->bus().peek32(kP0Status) & 0x1u) != 0;
  return rx_on && waiting;
}

// Waits until the handler has taken everything it will take: nothing moves
// on the wires, no interrupt is pending or running, and no word waits that
// the handler would take. Once that holds nothing can change it (only a
// received word, a register write or a raise for a waiting word starts the
// handler), so it is checked as a whole: a handler run that began meanwhile
// shows in the word count or in the interrupt state, and the round repeats.
void settle() {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(0));
  };
  for (;;) {
    const uint32_t words = words_taken();
    check(g_board->os().wait_irq_idle(left()), "the handler does not finish");
    check(g_board->wait_wires_idle(left()), "the wires do not settle");
    const bool work = handler_has_work();
    if (!work && g_board->os().wait_irq_idle(0ms) && words_taken() == words) return;
    check(std::chrono::steady_clock::now() < until, "port 0 does not settle");
    // Words wait for the level-like raise: look again a little later.
    if (work) std::this_thread::sleep_for(200us);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One board for the whole run, never torn down: the fuzzer ends the
  // process with exit().
  g_board = new Board({.clock = drvuart::sim::ClockMode::Instant, .realtime = false});
  g_port0 = &g_board->connect_endpoint(0);
  // The driver's image, mapped for the run: the calls below go into it.
  std::string error;
  static std::shared_ptr<drvuart::kernel::ModuleImage> image =
      drvuart::kernel::ModuleImage::open(DRVUART_MODULE_PATH, &error);
  check(image != nullptr, "the module image does not load");
  check(UART_Init() == 1, "the driver core does not start");
  check(i4Uart2RegAccessStart() == 0, "the word protocol does not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input as the host's words. Every state of the protocol is a few words
  // away, while each word may cost a block of 16383 reply words: longer
  // inputs add run time, not reach.
  size = std::min(size, kMaxInput);
  std::vector<uint8_t> in(data, data + size);
  in.resize((size + 3) / 4 * 4, 0);
  send_all(in);
  settle();

  // Port 0 set back to word mode with its interrupt on; a word left half
  // taken by a byte-mode stretch is completed with zero bytes, so that the
  // reset words arrive whole.
  g_board->bus().poke32(kP0Status, 2);
  g_board->bus().poke32(kP0IntEn, 0x80);
  const unsigned left = g_board->serial().rx_fifo_level(0) % 4;
  if (left != 0) send_all(std::vector<uint8_t>(4 - left, 0));
  settle();
  check(g_board->serial().rx_fifo_level(0) == 0, "words stay in port 0's FIFO");
  (void)g_port0->receive(g_port0->available(), 0ms);

  UART2_DBG_STATS_T before{};
  UART2_DbgGetStats(&before);
  const uint32_t reset[] = {UART2_RESET_WORD_1, UART2_RESET_WORD_2, UART2_RESET_WORD_3, UART2_RESET_WORD_4,
                            UART2_RESET_WORD_5, UART2_RESET_WORD_1, UART2_RESET_WORD_2, UART2_RESET_WORD_3,
                            UART2_RESET_WORD_4, UART2_RESET_WORD_5};
  send_all(to_bytes(reset, 10));
  settle();

  UART2_DBG_STATS_T after{};
  UART2_DbgGetStats(&after);
  check(after.u4WordCnt - before.u4WordCnt == 10, "the handler did not take the reset words");
  check(after.u4AckCnt - before.u4AckCnt >= 1, "no acknowledgement for two reset sequences");
  check(after.u4OpPos == 0, "not idle after the reset sequence");
  check(after.u4ResetMatch == 0, "a reset match is left after the acknowledgement");
  const std::vector<uint8_t> out = g_port0->receive(g_port0->available(), 0ms);
  check(out.size() >= 4, "nothing sent");
  const uint32_t last = static_cast<uint32_t>(out[out.size() - 4]) | static_cast<uint32_t>(out[out.size() - 3]) << 8 |
                        static_cast<uint32_t>(out[out.size() - 2]) << 16 |
                        static_cast<uint32_t>(out[out.size() - 1]) << 24;
  check(last == UART2_ACK_WORD, "the last word sent is not the acknowledgement");
  return 0;
}
