// The module as an image: every insmod maps it afresh (no static survives an
// unload), every rmmod unmaps it and takes back what it left, its exports
// come from its own table, and what cannot be loaded is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mod_fixture.h"
#include "uart_drv_dbg.h"

namespace drvuart::test {
namespace {

std::vector<std::string> left_behind() {
  std::vector<std::string> out;
  for (const auto& r : board::asserts()) {
    if (r.expr.find(" behind") != std::string::npos) out.push_back(r.expr);
  }
  return out;
}

struct Census {
  size_t semaphores, event_groups, threads;
  bool handlers;
};

TEST_F(ModTest, InsmodRmmodCyclesLeaveNothingBehindAndStartFresh) {
  ASSERT_EQ(kern().rmmod("drvuart"), 0);
  const Census idle{os().live_semaphores(), os().live_event_groups(), os().live_threads(),
                    os().isr(65) != nullptr || os().isr(70) != nullptr};
  EXPECT_FALSE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH));
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), 0);
    EXPECT_TRUE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH));
    // Fresh statics: the records a file set in the last cycle are zero.
    const Settings s = settings();
    for (const auto& p : s.port) EXPECT_SETTING(p, setting(0, 0, 0, 0, 0));
    EXPECT_SETTING(s.ungroup, setting(1, 1, 16, 0, 0));

    const int fd = open_on(1);
    ASSERT_EQ(proc().ioctl(fd, UART_IOCTL_SET_TIMEOUT, 1234), 0);
    ASSERT_EQ(proc().write_memory(buf_, "cycle"), true);
    EXPECT_EQ(proc().write(fd, buf_, 5), 5);
    ASSERT_EQ(proc().close(fd), 0);
    ASSERT_EQ(kern().rmmod("drvuart"), 0);

    EXPECT_FALSE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH)) << "the image stayed mapped";
    EXPECT_EQ(os().live_semaphores(), idle.semaphores);
    EXPECT_EQ(os().live_event_groups(), idle.event_groups);
    EXPECT_EQ(os().live_threads(), idle.threads);
    EXPECT_EQ(os().isr(65) != nullptr || os().isr(70) != nullptr, idle.handlers);
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
  }
}

// A semaphore the driver fails to delete at its unload is still the
// module's: the unload reports it as a fault and takes it back.
TEST_F(ModTest, WhatAnUnloadLeavesIsReportedAndTakenBack) {
  const int fd = open_on(1);
  ASSERT_EQ(proc().close(fd), 0);
  os().inject_failure(os::OsOp::SemaDelete, 1);
  board::reset_asserts();
  ASSERT_EQ(kern().rmmod("drvuart"), 0);
  const std::vector<std::string> left = left_behind();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("module drvuart left semaphore 0x", 0), 0u) << left[0];
  EXPECT_EQ(os().live_semaphores(), 0u);
  EXPECT_FALSE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH));
  // And the next load is as good as ever.
  ASSERT_EQ(kern().insmod_file(DRVUART_MODULE_PATH), 0);
  EXPECT_GE(open_on(2), 3);
}

TEST_F(ModTest, ExportsComeFromTheImageAndGoWithIt) {
  const void* stats = kern().find_symbol("UART_DbgRingStats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats, kernel::ModuleImage::find_in_mapped("UART_DbgRingStats"));
  EXPECT_NE(kern().find_symbol("UART_Init"), nullptr);
  // Only what the module exports: its other functions are not symbols.
  EXPECT_EQ(kern().find_symbol("UART_Read"), nullptr);
  ASSERT_EQ(kern().rmmod("drvuart"), 0);
  EXPECT_EQ(kern().find_symbol("UART_DbgRingStats"), nullptr);
  EXPECT_EQ(kern().find_symbol("UART_Init"), nullptr);
}

TEST_F(ModTest, WhatIsNoModuleImageIsRefused) {
  struct Case {
    const char* name;
    std::string path;
    int result;
  };
  const Case cases[] = {
      {"no such file", "/nonexistent/drvuart.so", -ENOENT},
      {"not an object file", DRVUART_SOURCE_DIR "/README.md", -ENOEXEC},
      {"a library without a descriptor", DRVUART_NOT_A_MODULE, -ENOEXEC},
      // The same module a second time: the one loaded stays as it is.
      {"loaded already", DRVUART_MODULE_PATH, -EEXIST},
  };
  for (const auto& c : cases) {
    board::reset_asserts();
    EXPECT_EQ(kern().insmod_file(c.path), c.result) << c.name;
    EXPECT_EQ(left_behind(), std::vector<std::string>{}) << c.name;
  }
  EXPECT_TRUE(kern().module_loaded("drvuart"));
  EXPECT_GE(open_on(1), 3);
  EXPECT_TRUE(kernel::ModuleImage::mapped(DRVUART_MODULE_PATH));
}

}  // namespace
}  // namespace drvuart::test
