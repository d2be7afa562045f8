// The network monitor with hand-fired timers and a scripted connectivity
// monitor.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include <zul/channel/network_monitor.hpp>

#include "support/log_capture.hpp"

namespace nm = zul::channel::network_monitor;

// A GNetworkMonitor whose "network-changed" the test emits.
typedef struct {
  GObject parent_instance;
} TestConnectivity;
typedef struct {
  GObjectClass parent_class;
} TestConnectivityClass;

static void test_connectivity_initable_init(GInitableIface *) {}
static void test_connectivity_monitor_init(GNetworkMonitorInterface *) {}
G_DEFINE_TYPE_WITH_CODE(TestConnectivity, test_connectivity, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, test_connectivity_initable_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, test_connectivity_monitor_init))

enum { PROP_AVAILABLE = 1, PROP_METERED, PROP_CONNECTIVITY };

static void test_connectivity_get_property(GObject *, guint id, GValue *value, GParamSpec *) {
  if (id == PROP_CONNECTIVITY)
    g_value_set_enum(value, G_NETWORK_CONNECTIVITY_FULL);
  else
    g_value_set_boolean(value, id == PROP_AVAILABLE);
}
static void test_connectivity_init(TestConnectivity *) {}
static void test_connectivity_class_init(TestConnectivityClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = test_connectivity_get_property;
  g_object_class_override_property(object_class, PROP_AVAILABLE, "network-available");
  g_object_class_override_property(object_class, PROP_METERED, "network-metered");
  g_object_class_override_property(object_class, PROP_CONNECTIVITY, "connectivity");
}

namespace {

class ManualTimers final : public nm::TimerDriver {
 public:
  unsigned add_repeating(std::uint32_t interval_ms, std::function<void()> tick) override {
    unsigned id = next_++;
    timers_[id] = {interval_ms, std::move(tick)};
    return id;
  }
  void remove(unsigned id) override { timers_.erase(id); }
  // Fires every running timer once (as if its interval passed).
  void fire_all() {
    auto copy = timers_;
    for (auto &[id, timer] : copy) timer.second();
  }
  std::size_t running() const { return timers_.size(); }
  std::uint32_t interval() const { return timers_.empty() ? 0 : timers_.begin()->second.first; }

 private:
  unsigned next_ = 1;
  std::map<unsigned, std::pair<std::uint32_t, std::function<void()>>> timers_;
};

void monitor_run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class NetworkMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    connectivity = g_object_new(test_connectivity_get_type(), nullptr);
  }
  void TearDown() override {
    if (monitor != nullptr) g_object_unref(monitor);
    monitor_run_pending();
    g_object_unref(connectivity);
  }
  void start(std::uint32_t timeout_ms) {
    monitor = nm::with_timeout(timeout_ms, {G_NETWORK_MONITOR(connectivity), timers});
    g_signal_connect(monitor, "notify::status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                       ++*static_cast<int *>(data);
                     }),
                     &notifications);
    monitor_run_pending();
  }
  void network_changed(bool available) {
    g_signal_emit_by_name(connectivity, "network-changed", available ? TRUE : FALSE);
  }
  void ping() { EXPECT_FALSE(nm::ping_received(monitor)); }

  zul::testing::LogCapture logs{zul::log::Level::Debug};
  gpointer connectivity = nullptr;
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  ZulNetworkMonitor *monitor = nullptr;
  int notifications = 0;
};

TEST_F(NetworkMonitorTest, MissingPingsGiveOneWarning) {
  start(10000);
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(nm::network_warning_timeout_ms(monitor), 10000u);
  EXPECT_EQ(timers->interval(), 10000u);
  timers->fire_all();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);  // only the event task changes it
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_WARNING);
  EXPECT_EQ(timers->running(), 0u);  // no timer runs in Warning
  EXPECT_EQ(notifications, 1);
  ping();
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(notifications, 2);
  auto lines = logs.take_messages("ZUL:network-monitor");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Network status is: Warning"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Online timeout (1) of 10s has begun"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Online timeout (1) has been removed"), lines.end());
}

TEST_F(NetworkMonitorTest, PingsRestartTheCountDown) {
  start(10000);
  for (int i = 0; i < 3; i++) {
    ping();
    monitor_run_pending();
    EXPECT_EQ(timers->running(), 1u);
  }
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(notifications, 0);
  auto lines = logs.take_messages("ZUL:network-monitor");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Online timeout (3) has been removed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Online timeout (4) of 10s has begun"), lines.end());
}

TEST_F(NetworkMonitorTest, ZeroTimeoutAndConnectivityReports) {
  start(0);
  EXPECT_EQ(timers->running(), 0u);
  network_changed(false);
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_CRITICAL);  // online to critical directly
  EXPECT_EQ(notifications, 1);
  network_changed(true);  // available again: still critical until a ping
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_CRITICAL);
  ping();
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(notifications, 2);
  auto lines = logs.take_messages("ZUL:network-monitor");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Network warning timeout is disabled"), lines.end());
}

TEST_F(NetworkMonitorTest, WarningThenCritical) {
  start(500);
  timers->fire_all();
  monitor_run_pending();
  timers->fire_all();  // nothing runs in Warning
  network_changed(false);
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_CRITICAL);
  EXPECT_EQ(notifications, 2);
  auto lines = logs.take_messages("ZUL:network-monitor");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Online timeout (1) of 500ms has begun"), lines.end());
}

TEST_F(NetworkMonitorTest, EleventhQueuedEventIsRefused) {
  start(10000);
  for (int i = 0; i < 10; i++) network_changed(false);
  logs.take();
  network_changed(false);
  EXPECT_EQ(logs.take_messages("ZUL:network-monitor"),
            std::vector<std::string>{"Discard of message NetworkUnavailable, channel is FULL"});
  auto refusal = nm::ping_received(monitor);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, nm::Refusal::Reason::Full);
  EXPECT_EQ(refusal->event, nm::Event::PingReceived);
  monitor_run_pending();  // the ten queued are handled in order
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_CRITICAL);
  EXPECT_EQ(notifications, 1);
}

TEST_F(NetworkMonitorTest, EventsQueuedBeforeTheTaskRunsAreHandledInOrder) {
  monitor = nm::with_timeout(10000, {G_NETWORK_MONITOR(connectivity), timers});
  g_signal_connect(monitor, "notify::status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer data) {
                     ++*static_cast<int *>(data);
                   }),
                   &notifications);
  network_changed(false);  // critical
  ping();                  // online
  monitor_run_pending();
  EXPECT_EQ(nm::status(monitor), ZUL_NETWORK_STATUS_ONLINE);
  EXPECT_EQ(notifications, 2);
  auto lines = logs.take_messages("ZUL:network-monitor");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Starting network monitoring");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting network monitor event handling"), lines.end());
}

TEST_F(NetworkMonitorTest, DisposalStopsHandlerAndTask) {
  start(10000);
  network_changed(false);  // queued, not handled yet
  g_object_unref(monitor);
  monitor = nullptr;
  EXPECT_EQ(timers->running(), 0u);
  logs.take();
  network_changed(false);  // reaches nothing
  monitor_run_pending();
  auto lines = logs.take_messages("ZUL:network-monitor");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "End of network monitor event handling"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Network status is: Critical"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Discard of message NetworkUnavailable, channel is CLOSED"), 0);
}

TEST_F(NetworkMonitorTest, PropertiesAndDefaults) {
  ZulNetworkMonitor *defaults = nm::create_default();
  guint timeout = 0;
  ZulNetworkStatus status = ZUL_NETWORK_STATUS_CRITICAL;
  g_object_get(defaults, "network-warning-timeout-ms", &timeout, "status", &status, nullptr);
  EXPECT_EQ(timeout, 10000u);
  EXPECT_EQ(status, ZUL_NETWORK_STATUS_ONLINE);
  g_object_unref(defaults);
  monitor_run_pending();
}

}  // namespace
