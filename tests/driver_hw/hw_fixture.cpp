#include "hw_fixture.h"

#include <ios>
#include <ostream>
#include <utility>

namespace drvuart::test {

namespace {
// How the assertion service prints a report into the kernel log.
constexpr const char* kAssertReportPrefix = "Assert fail: ";
}  // namespace

Background::Background(std::function<void()> fn)
    : thread_([this, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        cv_.notify_all();
      }) {}

Background::~Background() { thread_.join(); }

bool Background::wait(std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, deadline, [this] { return done_; });
}

void HwTest::boot(sim::BoardConfig config) {
  image_.reset();
  board_.reset();
  board_ = std::make_unique<sim::Board>(config);
  // A fresh image of the module: the register layer's statics start from
  // zero in every test.
  std::string error;
  image_ = kernel::ModuleImage::open(DRVUART_MODULE_PATH, &error);
  ASSERT_TRUE(image_) << error;
  clear_messages();
  board::reset_asserts();
  board::reset_pinset();
}

std::vector<Access> HwTest::traced(const std::function<void()>& fn) {
  return traced_accesses(bus(), fn);
}

std::vector<std::string> HwTest::messages() {
  std::vector<std::string> out;
  for (const board::LogRecord& r : board::KernelLog::instance().records()) {
    if (r.text.rfind(kAssertReportPrefix, 0) != 0) out.push_back(r.text);
  }
  return out;
}

void HwTest::clear_messages() { board::KernelLog::instance().clear(); }

}  // namespace drvuart::test
