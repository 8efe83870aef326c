// Notifications and the debug-console input routing of port 0.
#include <atomic>
#include <mutex>
#include <thread>

#include "core_fixture.h"

namespace drvuart::test {
namespace {

// What the debug console's input callbacks received.
std::mutex g_input_mu;
// Guarded by g_input_mu. Entries stay in call order, so a test can compare the whole vector with
// the sequence it expects.
std::vector<std::pair<int, int32_t>> g_inputs;  // (1: MW, 2: factory), argument
void mw_input(INT32 c) {
  std::lock_guard lk(g_input_mu);
  g_inputs.emplace_back(1, c);
}
void factory_input(INT32 c) {
  std::lock_guard lk(g_input_mu);
  g_inputs.emplace_back(2, c);
}

// Starts each test with an empty input log and takes the registrations out again afterwards,
// because clients and callbacks are module state that the next test would inherit.
class NotifyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::lock_guard lk(g_input_mu);
    g_inputs.clear();
  }
  void TearDown() override {
    // The routing state outlives the core; leave it as the module loads.
    UART_DbgSetInputMode(UART_INPUT_MW);
    // FALSE clears the stored pointer whatever the second argument is; CallbackSetters checks that
    // with a real function.
    DBG_SetCallback(FALSE, nullptr);
    DBG_FactorySetCallback(FALSE, nullptr);
    // A record whose function is null removes the client. This also drops the tags, which point at
    // locals of the finished test body.
    for (UINT8 p = 0; p < 3; ++p) {
      const DRV_CB_REG_INFO_T none{nullptr, nullptr};
      UART_SetNotifyFuc(p, &none);
    }
    CoreTest::TearDown();
  }
  // Takes the semaphore without waiting, so a true result uses up the signal it reports. Ask once
  // per event; asking again is not a repeat of the same check.
  static bool rx_sema_signalled(int port) {
    return x_sema_lock(handles().ahRxNotifySema[port], X_SEMA_OPTION_NOWAIT) == OSR_OK;
  }
};

// Follows one port through register, null record, bad port, replace and remove. Each step relies
// on the registration left by the step before, so the order matters.
TEST_F(NotifyTest, RegistrationIsReplacedAsAWholeAndIgnoresBadInput) {
  int tag_a = 0, tag_b = 0;
  // The tags are told apart by address only; their values are not used.
  const DRV_CB_REG_INFO_T a{&Notices::client1, &tag_a};
  const DRV_CB_REG_INFO_T b{&Notices::client2, &tag_b};
  UART_SetNotifyFuc(1, &a);
  EXPECT_EQ(UART_DbgNotifyInfo(1).pf_cb_nfy_fct, &Notices::client1);
  UART_SetNotifyFuc(1, nullptr);
  EXPECT_EQ(UART_DbgNotifyInfo(1).pv_nfy_tag, &tag_a) << "a NULL record changes nothing";
  UART_SetNotifyFuc(3, &b);
  // Port 1 must still hold client1 from the first call, and ports 0 and 2 must hold nothing. A
  // write for port 3 that landed in a neighbour's slot would show here.
  for (UINT8 p = 0; p < 3; ++p) {
    EXPECT_EQ(UART_DbgNotifyInfo(p).pf_cb_nfy_fct, p == 1 ? &Notices::client1 : nullptr);
  }
  UART_SetNotifyFuc(1, &b);
  EXPECT_EQ(UART_DbgNotifyInfo(1).pf_cb_nfy_fct, &Notices::client2);
  EXPECT_EQ(UART_DbgNotifyInfo(1).pv_nfy_tag, &tag_b);
  // A record with no function removes the client: the semaphore is back.
  const DRV_CB_REG_INFO_T none{nullptr, &tag_a};
  // The tag is set on purpose: a null function alone has to be enough to remove the client.
  UART_SetNotifyFuc(1, &none);
  _SendRcvDataEvent(1, 4);
  EXPECT_TRUE(rx_sema_signalled(1));
  // Notifications arrive through the agent, so a count of zero proves something only once the
  // agent has run idle.
  ASSERT_TRUE(board().agent().wait_idle(static_cast<int>(kMustHappen.count())));
  EXPECT_EQ(Notices::count(), 0u);
}

// One receive event and its outcome. For ports 1 and 2 the table has either a notification or a
// semaphore signal, not both; port 3 gets neither and raises no assertion.
struct EventCase {
  const char* name;
  int port;
  bool client;
  bool notified;
  bool signalled;
};
std::ostream& operator<<(std::ostream& os, const EventCase& c) { return os << c.name; }

class ReceiveEventTest : public NotifyTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(ReceiveEventTest, NotifiesTheClientOrWakesReaders) {
  const EventCase& c = GetParam();
  int tag = 0;
  if (c.client) {
    const DRV_CB_REG_INFO_T info{&Notices::client1, &tag};
    UART_SetNotifyFuc(static_cast<UINT8>(c.port), &info);
  }
  // 77 is just a recognisable count: it has to come back unchanged as the data of the notice.
  _SendRcvDataEvent(static_cast<UINT8>(c.port), 77);
  ASSERT_TRUE(board().agent().wait_idle(static_cast<int>(kMustHappen.count())));
  const std::vector<Notice> notes = Notices::all();
  if (c.notified) {
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].tag, &tag);
    EXPECT_EQ(notes[0].cond, static_cast<uint32_t>(RS_232_COND_REC_BUFFER));
    EXPECT_EQ(notes[0].data, 77u);
  } else {
    EXPECT_TRUE(notes.empty());
  }
  // Only ports 0 to 2 are looked up in the semaphore handles, so the port3 case does not index
  // with its bad number.
  if (c.port <= 2) {
    EXPECT_EQ(rx_sema_signalled(c.port), c.signalled);
  }
  EXPECT_TRUE(assert_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveEventTest,
                         ::testing::Values(EventCase{"uart1_no_client", 1, false, false, true},
                                           EventCase{"uart1_client", 1, true, true, false},
                                           EventCase{"uart2_no_client", 2, false, false, true},
                                           EventCase{"uart2_client", 2, true, true, false},
                                           EventCase{"port3", 3, false, false, false}),
                         [](const ::testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

// ---- port-0 routing ----

struct RouteCase {
  const char* name;
  int mode;
  // Passed to the simulated board, not to the driver. With it off, MW mode leaves the input in the
  // ring and signals the readers.
  bool console_flag;
  bool mw_cb, factory_cb;
  // How many of the five test bytes are put in the ring before the event.
  uint32_t waiting;
  // Calls expected at each callback, and how often the complaint about a missing MW callback is
  // printed.
  size_t mw_calls, factory_calls, messages;
  uint32_t left;  // bytes in port 0's ring after
  bool signalled;
};
std::ostream& operator<<(std::ostream& os, const RouteCase& c) { return os << c.name; }

class RouteTest : public NotifyTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, RoutesPort0InputByMode) {
  const RouteCase& c = GetParam();
  board().serial().set_console_input_flag(c.console_flag);
  UART_DbgSetInputMode(c.mode);
  // The function is passed in either case; the first argument alone decides whether it is
  // registered.
  DBG_SetCallback(c.mw_cb ? TRUE : FALSE, &mw_input);
  DBG_FactorySetCallback(c.factory_cb ? TRUE : FALSE, &factory_input);
  // 0xff and 0x00 are there to catch sign extension and treating zero as an end mark: the callback
  // must see 255, not -1, and still get the bytes after the zero.
  const std::vector<uint8_t> bytes = {'h', 0xff, 'l', 0x00, 'o'};
  ring_put(0, false, std::span(bytes).first(c.waiting));

  _SendRcvDataEvent(0, 42);

  std::vector<std::pair<int, int32_t>> expect;
  // The MW callback gets the bytes themselves, in ring order, one per call.
  for (size_t i = 0; i < c.mw_calls; ++i) expect.emplace_back(1, bytes[i]);
  // The factory callback gets the event's argument, not a byte, so three waiting bytes give three
  // calls with 42 and all three stay in the ring.
  for (size_t i = 0; i < c.factory_calls; ++i) expect.emplace_back(2, 42);
  {
    std::lock_guard lk(g_input_mu);
    EXPECT_EQ(g_inputs, expect);
  }
  EXPECT_EQ(log_count("UART_INPUT_MW: MW RS232 notify function hasn't been set\n"), c.messages);
  EXPECT_EQ(UART_GetRcvDataLen(0), c.left);
  EXPECT_EQ(rx_sema_signalled(0), c.signalled);
  EXPECT_TRUE(assert_texts().empty());
}

// With five bytes waiting, the MW callback is called five times and the ring ends empty. Without a
// callback the five bytes are still taken out, with one message each. Factory mode without a
// factory callback behaves as MW mode: four bytes, four calls.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTest,
    ::testing::Values(
        RouteCase{"cli_mode_only_signals", UART_INPUT_CLI, true, true, false, 5, 0, 0, 0, 5, true},
        RouteCase{"mw_mode_without_console_flag", UART_INPUT_MW, false, true, false, 5, 0, 0, 0, 5, true},
        RouteCase{"mw_mode_to_the_callback", UART_INPUT_MW, true, true, false, 5, 5, 0, 0, 0, false},
        RouteCase{"mw_mode_without_callback", UART_INPUT_MW, true, false, false, 5, 0, 0, 5, 0, false},
        RouteCase{"mw_mode_nothing_waiting", UART_INPUT_MW, true, false, false, 0, 0, 0, 0, 0, false},
        RouteCase{"factory_mode_to_the_factory_callback", UART_INPUT_FACTORY, true, true, true, 3, 0, 3, 0, 3,
                  false},
        RouteCase{"factory_mode_without_it_as_mw", UART_INPUT_FACTORY, true, true, false, 4, 4, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

// The switch returns the mode it has just set. Mode 3 is not part of the alternation and goes to
// 1, as mode 2 does.
TEST_F(NotifyTest, InputSwitchAlternatesBetweenMwAndCli) {
  for (const auto& [from, to] : {std::pair{1, 2}, std::pair{2, 1}, std::pair{3, 1}}) {
    UART_DbgSetInputMode(from);
    EXPECT_EQ(UART_InputSwitch(), to) << "from " << from;
    EXPECT_EQ(UART_DbgInputMode(), to);
  }
}

struct MagicCase {
  const char* name;
  int mode;
  bool console_flag;
  uint8_t ch;
  bool result;
  std::vector<std::string> printed;
};
std::ostream& operator<<(std::ostream& os, const MagicCase& c) { return os << c.name; }

class MagicTest : public NotifyTest, public ::testing::WithParamInterface<MagicCase> {};

// The return value and the printout are separate answers: 0x0f returns TRUE and prints nothing,
// 0x11 prints the banner and returns FALSE.
TEST_P(MagicTest, AnswersAndPrintsTheBanner) {
  const MagicCase& c = GetParam();
  board().serial().set_console_input_flag(c.console_flag);
  UART_DbgSetInputMode(c.mode);
  EXPECT_EQ(UART_CheckMagicChar(c.ch), c.result ? TRUE : FALSE);
  EXPECT_EQ(messages(), c.printed);
  EXPECT_EQ(UART_DbgInputMode(), c.mode) << "the check never switches";
}

// The complete expected log, one element per message; only the input line differs between modes.
const std::vector<std::string> banner(const char* input) {
  return {"\n===================\n", input, "Output: CLI and MW\n", "===================\n"};
}

// Both codes are ignored without the console flag, and factory mode refuses 0x0f even with it.
INSTANTIATE_TEST_SUITE_P(
    Table, MagicTest,
    ::testing::Values(MagicCase{"switch_code", UART_INPUT_MW, true, 0x0f, true, {}},
                      MagicCase{"switch_code_in_cli_mode", UART_INPUT_CLI, true, 0x0f, true, {}},
                      MagicCase{"status_code_mw", UART_INPUT_MW, true, 0x11, false, banner("Input:  MW\n")},
                      MagicCase{"status_code_cli", UART_INPUT_CLI, true, 0x11, false, banner("Input:  CLI\n")},
                      MagicCase{"no_console_flag", UART_INPUT_MW, false, 0x0f, false, {}},
                      MagicCase{"no_console_flag_status", UART_INPUT_MW, false, 0x11, false, {}},
                      MagicCase{"factory_mode", UART_INPUT_FACTORY, true, 0x0f, false, {}},
                      MagicCase{"other_byte", UART_INPUT_MW, true, 'a', false, {}}),
    [](const ::testing::TestParamInfo<MagicCase>& i) { return std::string(i.param.name); });

TEST_F(NotifyTest, CallbackSetters) {
  EXPECT_EQ(DBG_SetCallback(TRUE, &mw_input), 1);
  EXPECT_EQ(UART_DbgInputCallback(), &mw_input);
  // A non-null function together with FALSE must still clear the callback.
  EXPECT_EQ(DBG_SetCallback(FALSE, &mw_input), 1);
  EXPECT_EQ(UART_DbgInputCallback(), nullptr);
  EXPECT_EQ(DBG_FactorySetCallback(TRUE, &factory_input), 1);
  EXPECT_EQ(UART_DbgFactoryCallback(), &factory_input);
  EXPECT_EQ(DBG_FactorySetCallback(FALSE, &factory_input), 1);
  EXPECT_EQ(UART_DbgFactoryCallback(), nullptr);
  // The factory flag is kept apart from the input mode, which the last check finds unchanged.
  UART_SetDebugPortFactory(TRUE);
  EXPECT_EQ(UART_DbgInputToFactoryFlag(), 1);
  UART_SetDebugPortFactory(FALSE);
  EXPECT_EQ(UART_DbgInputToFactoryFlag(), 0);
  EXPECT_EQ(UART_DbgInputMode(), UART_INPUT_MW) << "no setter changes the mode";
}

// While one client replaces another again and again, every notification that
// the receive event and the transmit thread send pairs a function with the
// tag that was registered with it.
TEST_F(NotifyTest, RegistrationsAreNeverMixed) {
  Endpoint& ep = board().connect_endpoint(2);
  int tag1 = 0, tag2 = 0;
  const DRV_CB_REG_INFO_T r1{&Notices::client1, &tag1};
  const DRV_CB_REG_INFO_T r2{&Notices::client2, &tag2};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      UART_SetNotifyFuc(2, &r1);
      UART_SetNotifyFuc(2, &r2);
    }
  });
  const std::vector<uint8_t> data = pattern(64, 1);
  std::vector<uint8_t> sink(64);
  // Each round moves 64 bytes in and 64 bytes out on port 2, so the receive event and the transmit
  // thread both notify while the swapper is running.
  for (int i = 0; i < 200 && ::testing::Test::HasFailure() == false; ++i) {
    ASSERT_EQ(ep.send(data, kMustHappen), data.size());
    ASSERT_EQ(UART_Write(2, data.data(), static_cast<UINT32>(data.size()), FALSE), data.size());
    // All 64 bytes must have arrived before the read, which does not block; otherwise leftovers
    // would pile up from round to round.
    ASSERT_TRUE(eventually([] { return UART_GetRcvDataLen(2) >= 64; }));
    (void)UART_Read(2, sink.data(), 64, FALSE);
    (void)ep.receive(64, kMustHappen);
  }
  // The swapper uses the records on this stack, so it has to be joined before they go away. Only
  // then is the agent drained and the list read.
  stop = true;
  swapper.join();
  ASSERT_TRUE(board().agent().wait_idle(static_cast<int>(kMustHappen.count())));
  const std::vector<Notice> notes = Notices::all();
  // Keeps the loop below from passing on an empty or very short list.
  EXPECT_GT(notes.size(), 100u);
  for (const Notice& n : notes) {
    // client1 must come with tag1 and client2 with tag2. A mixed pair would mean the record was
    // read halfway through a replacement.
    ASSERT_EQ(n.tag, n.fn == 1 ? static_cast<void*>(&tag1) : static_cast<void*>(&tag2));
  }
}

}  // namespace
}  // namespace drvuart::test
