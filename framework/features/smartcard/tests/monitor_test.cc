// The reader monitor against the scripted service: deliveries, the reader
// list's reconciliation, and stop in each state the thread can be in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "pcsc/scard_monitor.hpp"
#include "pcsc/scard_status_change.hpp"
#include "scripted_pcsc.hpp"

namespace {

namespace sc = zul::features::smartcard;
using ::testing::Contains;
using ::testing::ElementsAre;

std::vector<std::string> monitor_test_names(const std::vector<sc::ReaderState> &states) {
  std::vector<std::string> out;
  for (const auto &s : states) out.push_back(s.reader_name);
  return out;
}

TEST(SmartcardMonitor, ReconcileDropsGoneReadersAndAppendsNewOnes) {
  const std::string pnp(sc::kPnpNotificationReader);
  std::vector<sc::ReaderState> states = {{pnp, 0, 0, {}}};
  EXPECT_TRUE(sc::reconcile_readers(states, {"B", "A"}));
  EXPECT_THAT(monitor_test_names(states), ElementsAre(pnp, "B", "A"));
  EXPECT_FALSE(sc::reconcile_readers(states, {"A", "B"}));
  states[1].event_state = 0x4;  // unknown: B is gone
  states[2].event_state = 0x1;  // ignore
  EXPECT_TRUE(sc::reconcile_readers(states, {}));
  EXPECT_THAT(monitor_test_names(states), ElementsAre(pnp));
}

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<sc::testing::ScriptedPcsc> pcsc = std::make_shared<sc::testing::ScriptedPcsc>();
  GMainContext *main = g_main_context_new();
  ~MonitorFixture() override { g_main_context_unref(main); }
  template <class F>
  void spin(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(main, FALSE), g_usleep(1000);
  }
};

TEST_F(MonitorFixture, DeliversReadersThenWaitsUntilStopped) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  pcsc->readers = {"B", "A"};
  pcsc->status_change_blocks = true;
  std::vector<std::vector<std::string>> seen;
  std::vector<std::string> calls;
  {
    sc::SCardMonitor monitor(pcsc, main);
    monitor.start([&](std::vector<sc::ReaderState> &states) { seen.push_back(monitor_test_names(states)); });
    spin([&] { return !seen.empty(); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0], ElementsAre(std::string(sc::kPnpNotificationReader), "B", "A"));
    // The next pass has nothing new and waits in the service.
    spin([&] {
      auto c = pcsc->take_calls();
      calls.insert(calls.end(), c.begin(), c.end());
      return std::find(calls.begin(), calls.end(), "status_change 4096 4294967295 3") != calls.end();
    });
    monitor.stop();
  }
  while (g_main_context_iteration(main, FALSE)) {
  }
  EXPECT_EQ(seen.size(), 1u);
  auto rest = pcsc->take_calls();
  calls.insert(calls.end(), rest.begin(), rest.end());
  EXPECT_THAT(calls, Contains("status_change 4096 4294967295 3"));
  EXPECT_THAT(calls, Contains("cancel 4096"));
  EXPECT_THAT(calls, Contains("release 4096"));
  auto messages = logs.take_messages("ZUL:smartcard");
  EXPECT_THAT(messages, Contains("Monitor context established"));
  EXPECT_THAT(messages, Contains("Wait for change completed"));
  EXPECT_THAT(messages, Contains("Wait for change cancelled"));
}

TEST_F(MonitorFixture, StopEndsAThreadWaitingForItsList) {
  pcsc->readers = {"A"};
  int calls = 0;
  sc::SCardMonitor monitor(pcsc, main);
  monitor.start([&](std::vector<sc::ReaderState> &) { ++calls; });
  // The thread has sent its first list; the main context never takes it.
  for (int i = 0; i < 1000; ++i) {
    auto c = pcsc->take_calls();
    if (std::find(c.begin(), c.end(), "list 4096") != c.end()) break;
    g_usleep(1000);
  }
  monitor.stop();
  while (g_main_context_iteration(main, FALSE)) {
  }
  EXPECT_EQ(calls, 0);
}

TEST_F(MonitorFixture, NoContextRetriesLaterAndStopCancelsIt) {
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  pcsc->establish_rv = 0x8010001D;
  sc::SCardMonitor monitor(pcsc, main);
  monitor.start([](std::vector<sc::ReaderState> &) {});
  EXPECT_THAT(pcsc->take_calls(), ElementsAre("establish 2"));
  monitor.stop();
  while (g_main_context_iteration(main, FALSE)) {
  }
  EXPECT_THAT(logs.take_messages("ZUL:smartcard"),
              ElementsAre("Starting smartcard monitor", "Stopping smartcard monitor", "Stopping smartcard monitor"));
}

}  // namespace
