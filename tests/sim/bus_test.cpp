// The bus: plain storage, sparse RAM, bus errors, the debug view, the trace,
// and register accesses without a board.
#include "board/board_services.h"
#include "sim_test_util.h"

namespace drvuart::simtest {
namespace {

using BusTest = SimTest;

TEST_F(BusTest, PlainWindowIsZeroAtResetAndKeepsWordsAndBytes) {
  // System configuration registers and other words of the window: plain storage.
  for (uint32_t addr : {0xfd0000c8u, 0xfd000114u, 0xfd000000u, 0xfd0ffffcu, 0xfd00c044u}) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(sim_io_read32(addr), 0u);
    sim_io_write32(addr, 0x12345678u);
    EXPECT_EQ(sim_io_read32(addr), 0x12345678u);
    // A byte store changes only the addressed byte of the little-endian word.
    sim_io_write8(addr + 2, 0xab);
    EXPECT_EQ(sim_io_read32(addr), 0x12ab5678u);
    EXPECT_EQ(sim_io_read8(addr + 0), 0x78);
    EXPECT_EQ(sim_io_read8(addr + 3), 0x12);
  }
  EXPECT_EQ(bus().bus_errors(), 0u);
}

TEST_F(BusTest, SparseRamReadsZeroUntilWrittenAndKeepsData) {
  EXPECT_EQ(sim_io_read32(0xc0000000u), 0u);
  EXPECT_EQ(sim_io_read32(0xcffffffcu), 0u);
  sim_io_write32(0xc8000000u, 0xdeadbeefu);
  EXPECT_EQ(sim_io_read32(0xc8000000u), 0xdeadbeefu);
  EXPECT_EQ(sim_io_read8(0xc8000001u), 0xbe);
  // A word across a page boundary, unaligned (byte addresses of the word protocol).
  sim_io_write32(0xc000fffeu, 0x11223344u);
  EXPECT_EQ(sim_io_read32(0xc000fffeu), 0x11223344u);
  EXPECT_EQ(sim_io_read8(0xc0010000u), 0x22);
  EXPECT_EQ(bus().peek32(0xc8000000u), 0xdeadbeefu);
  bus().poke32(0xc0000100u, 7);
  EXPECT_EQ(sim_io_read32(0xc0000100u), 7u);
  EXPECT_EQ(bus().bus_errors(), 0u);
}

TEST_F(BusTest, WildAddressesAreCountedBusErrorsThatNeverTouchHostMemory) {
  // Host-looking pointers, the zero page, the end of the address space, the
  // edges of the regions, unaligned device words and words crossing an edge.
  const uint32_t wild[] = {0x00000000u, 0x00001000u, 0x08048000u, 0x7fff0000u, 0xbffffffcu,
                           0xd0000000u, 0xfcfffffcu, 0xfd100000u, 0xfffffffcu, 0xcffffffeu,
                           0xfd0000c9u, 0xfd00c022u};
  board::KernelLog::instance().clear();
  uint64_t errors = 0;
  for (uint32_t addr : wild) {
    SCOPED_TRACE(addr);
    sim_io_write32(addr, 0xffffffffu);
    EXPECT_EQ(sim_io_read32(addr), 0u);
    errors += 2;
    EXPECT_EQ(bus().bus_errors(), errors);
  }
  EXPECT_EQ(board::KernelLog::instance().count("bus error"), errors);
  // Byte accesses: only the bytes outside every region fail.
  sim_io_write8(0xfcffffffu, 1);
  EXPECT_EQ(sim_io_read8(0xd0000000u), 0);
  EXPECT_EQ(bus().bus_errors(), errors + 2);
  EXPECT_EQ(sim_io_read8(0xcfffffffu), 0);  // last byte of RAM: fine
  EXPECT_EQ(bus().bus_errors(), errors + 2);
  // Nothing of the failed writes landed anywhere in the model.
  EXPECT_EQ(sim_io_read32(0xfd0000c8u), 0u);
  EXPECT_EQ(sim_io_read32(0xfd00c020u), 0u);
  EXPECT_EQ(sim_io_read32(0xcffffffcu), 0u);
}

TEST_F(BusTest, DebugViewHasNoSideEffects) {
  auto& ep = board().connect_endpoint(1);
  ASSERT_EQ(ep.send("AB"), 2u);
  ASSERT_TRUE(eventually([&] { return serial().rx_fifo_level(1) == 2; }));
  sim_io_write32(reg(1, kIntSta), 0xa);  // acknowledge what the arrivals set

  // Peeking the data register shows the oldest character and pops nothing.
  EXPECT_EQ(bus().peek32(reg(1, kData)), uint32_t{'A'});
  EXPECT_EQ(bus().peek32(reg(1, kData)), uint32_t{'A'});
  EXPECT_EQ(bus().peek32(reg(1, kFifoCnt)), 2u | (15u << 8));
  EXPECT_EQ(serial().rx_fifo_level(1), 2u);

  // Poking the status sets the stored value: it acknowledges nothing and
  // raises nothing; reading it back shows what was poked.
  bus().poke32(reg(1, kIntSta), 0x8);
  EXPECT_EQ(bus().peek32(reg(1, kIntSta)), 0x8u);
  EXPECT_FALSE(board().os().irq_pending(sim::kVectorUart1));
  bus().poke32(reg(1, kCtrl), 0x0700);
  EXPECT_EQ(serial().baud(1), 9600u);
  // Poking the data register queues nothing.
  board().freeze_wires(true);
  bus().poke32(reg(1, kData), 'Z');
  EXPECT_EQ(serial().tx_fifo_level(1), 0u);
  EXPECT_EQ(serial().counters(1).tx_chars, 0u);
  board().freeze_wires(false);

  // The real reads then see both characters in order.
  EXPECT_EQ(sim_io_read8(reg(1, kData)), 'A');
  EXPECT_EQ(sim_io_read8(reg(1, kData)), 'B');
  EXPECT_EQ(sim_io_read8(reg(1, kData)), 0);  // empty reads 0
  // The debug view of a wild address neither counts nor logs.
  EXPECT_EQ(bus().peek32(0x1000u), 0u);
  bus().poke32(0x1000u, 1);
  EXPECT_EQ(bus().bus_errors(), 0u);
}

TEST_F(BusTest, TraceRecordsSideEffectAccessesInOrderOnlyWhileOn) {
  sim_io_write32(0xfd000100u, 1);  // before: not recorded
  bus().set_trace(true);
  sim_io_write32(0xfd0000c8u, 0x200000u);
  (void)sim_io_read32(0xfd0000c8u);
  sim_io_write8(reg(2, kData), 'x');
  (void)sim_io_read8(reg(2, kData));
  (void)bus().peek32(0xfd0000c8u);   // the debug view is not traced
  (void)sim_io_read32(0x10u);        // a bus error is
  bus().set_trace(false);
  sim_io_write32(0xfd000100u, 2);    // after: not recorded

  const auto t = bus().trace();
  ASSERT_EQ(t.size(), 5u);
  const struct {
    uint32_t addr, value;
    uint8_t width;
    bool write;
  } want[] = {{0xfd0000c8u, 0x200000u, 4, true},
              {0xfd0000c8u, 0x200000u, 4, false},
              {reg(2, kData), 'x', 1, true},
              {reg(2, kData), 0, 1, false},
              {0x10u, 0, 4, false}};
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].addr, want[i].addr);
    EXPECT_EQ(t[i].value, want[i].value);
    EXPECT_EQ(t[i].width, want[i].width);
    EXPECT_EQ(t[i].write, want[i].write);
    if (i > 0) {
      EXPECT_GT(t[i].seq, t[i - 1].seq);
    }
  }
  bus().clear_trace();
  EXPECT_TRUE(bus().trace().empty());
}

TEST(BusWithoutBoard, AccessesCountAsBusErrorsAndReadZero) {
  const uint64_t before = sim::bus_errors_without_board();
  EXPECT_EQ(sim_io_read32(0xfd00c020u), 0u);
  sim_io_write32(0xfd0000c8u, 5);
  EXPECT_EQ(sim_io_read8(0xfd00c020u), 0);
  sim_io_write8(0xfd00c020u, 5);
  EXPECT_EQ(sim::bus_errors_without_board(), before + 4);
  EXPECT_TRUE(board::KernelLog::instance().contains("without a board"));
  // A board booted afterwards starts from reset: nothing of those writes.
  sim::Board b;
  EXPECT_EQ(sim_io_read32(0xfd0000c8u), 0u);
  EXPECT_EQ(b.bus().bus_errors(), 0u);
}

// Accesses racing the end of a board, from more threads than have a slot of
// their own for marking accesses in flight: each access reaches the live bus
// or none (a bus error without a board), never a bus being destroyed (the
// sanitizer builds catch that), and the board's end waits for none of them
// for ever.
TEST(BoardLifetime, AccessesRacingTheBoardsEndReachTheLiveBusOrNone) {
  constexpr int kThreads = 80;
  constexpr uint32_t kWord = 0xfd000114u;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::array<std::atomic<uint64_t>, kThreads> reads{};
  auto board = std::make_unique<sim::Board>();
  sim_io_write32(kWord, 7);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        const uint32_t v = sim_io_read32(kWord);
        if (v != 7 && v != 0) ++wrong;
        ++reads[static_cast<size_t>(i)];
      }
    });
  }
  auto every_thread_read_since = [&](const std::array<uint64_t, kThreads>& mark) {
    for (int i = 0; i < kThreads; ++i) {
      if (reads[static_cast<size_t>(i)].load() <= mark[static_cast<size_t>(i)]) return false;
    }
    return true;
  };
  std::array<uint64_t, kThreads> mark{};
  EXPECT_TRUE(eventually([&] { return every_thread_read_since(mark); }));
  const uint64_t orphans = sim::bus_errors_without_board();
  board.reset();
  for (int i = 0; i < kThreads; ++i) mark[static_cast<size_t>(i)] = reads[static_cast<size_t>(i)].load();
  EXPECT_TRUE(eventually([&] { return every_thread_read_since(mark); }));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(sim::bus_errors_without_board(), orphans + kThreads);
  // Threads that ended gave their slots back: a new board and new threads
  // work as before.
  sim::Board again;
  sim_io_write32(kWord, 9);
  std::thread late([&] { EXPECT_EQ(sim_io_read32(kWord), 9u); });
  late.join();
  EXPECT_EQ(again.bus().bus_errors(), 0u);
}

TEST(BoardLifetime, OneLiveBoardAtATime) {
  EXPECT_EQ(sim::Board::current(), nullptr);
  {
    sim::Board b;
    EXPECT_EQ(sim::Board::current(), &b);
    EXPECT_THROW(sim::Board second, std::logic_error);
    EXPECT_EQ(sim::Board::current(), &b);
  }
  EXPECT_EQ(sim::Board::current(), nullptr);
  sim::Board again;  // a new one after the first died
  EXPECT_EQ(sim::Board::current(), &again);
}

}  // namespace
}  // namespace drvuart::simtest
