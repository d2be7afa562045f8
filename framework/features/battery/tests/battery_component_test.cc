// ZulBattery against python3-dbusmock's upower and power_profiles_daemon
// templates on a private bus (the process's system bus), with a real
// redirection channel and the test server's half on loopback: what each
// display-device state sends, the debounce of a burst of changes, busy
// forgetting the last reading, and the periodic reading (its period
// shortened for the test).
#include <gio/gio.h>
#include <signal.h>

#include <cstdlib>

#include <zul/features/battery.hpp>

#include "redirection_test_fixture.hpp"
#include "support/peer_skip.hpp"

namespace {

using namespace zul::features::redirection::test;
namespace bc = zul::features::battery_component;

// Plain numbers as the server sends them. Available and active make the component monitor, busy
// makes it stop.
constexpr std::int32_t kBatteryService = 2, kAvailable = 1, kActive = 2, kBusy = 3;

// A private bus with the two mocks, for the whole program: GIO's system bus
// is a process singleton, so its address is set before anything opens it.
class BatteryBus : public ::testing::Environment {
 public:
  static GDBusConnection *bus() { return bus_; }
  // False when SetUp failed at any step, since each failure leaves the connection null. The
  // fixture then skips its tests.
  static bool ready() { return bus_ != nullptr; }

  // The order matters: the daemon must print its address before the variable can be set, the
  // variable must be set before the mocks and GIO connect, and both mocks must own their names
  // before a test calls them.
  void SetUp() override {
    // The address goes to descriptor 1, which the spawn below connects to a pipe. Without forking,
    // the pid we get is the daemon's own and can be killed in TearDown.
    gchar *argv[] = {const_cast<gchar *>("dbus-daemon"), const_cast<gchar *>("--session"),
                     const_cast<gchar *>("--nofork"), const_cast<gchar *>("--print-address=1"), nullptr};
    gint out = -1;
    GError *error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon_, nullptr,
                                  &out, nullptr, &error)) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_error_free(error);
      return;
    }
    std::string address;
    // Read byte by byte up to the newline, because the daemon keeps the pipe open and a read to
    // the end would hang. If it exits early the address stays empty.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    if (address.empty()) {
      ADD_FAILURE() << "dbus-daemon printed no address";
      return;
    }
    // The mocks inherit this variable too, so their system bus is the same private daemon.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    for (const char *tmpl : {"upower", "power_profiles_daemon"}) {
      gchar *mock[] = {const_cast<gchar *>("/usr/bin/python3"), const_cast<gchar *>("-m"),
                       const_cast<gchar *>("dbusmock"), const_cast<gchar *>("--system"),
                       const_cast<gchar *>("--template"), const_cast<gchar *>(tmpl), nullptr};
      GPid pid = 0;
      if (!g_spawn_async(nullptr, mock, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << "dbusmock: " << error->message;
        g_error_free(error);
        return;
      }
      mocks_.push_back(pid);
    }
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus_ == nullptr) {
      ADD_FAILURE() << "system bus: " << error->message;
      g_error_free(error);
      return;
    }
    // Spawning returns before a mock has claimed its name, so each name is polled every 20 ms for
    // up to 20 seconds. A failed call counts as not owned yet and is tried again.
    for (const char *name : {"org.freedesktop.UPower", "net.hadess.PowerProfiles"}) {
      const gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
      bool owned = false;
      while (!owned && g_get_monotonic_time() < deadline) {
        GVariant *r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r != nullptr) {
          gboolean b = FALSE;
          g_variant_get(r, "(b)", &b);
          owned = b != FALSE;
          g_variant_unref(r);
        }
        if (!owned) g_usleep(20000);
      }
      if (!owned) {
        ADD_FAILURE() << name << " did not appear on the private bus";
        // Back to null, so that ready() reports false although the connection itself worked.
        g_clear_object(&bus_);
        return;
      }
    }
  }

  // Also has to work after a SetUp that stopped halfway: the connection may be null, and the list
  // holds just the mocks that were started.
  void TearDown() override {
    g_clear_object(&bus_);
    for (GPid pid : mocks_) {
      ::kill(pid, SIGTERM);
      g_spawn_close_pid(pid);
    }
    // Without this check a daemon that never started would mean kill(0), which signals the test's
    // own process group.
    if (daemon_ != 0) {
      ::kill(daemon_, SIGTERM);
      g_spawn_close_pid(daemon_);
    }
  }

 private:
  static inline GDBusConnection *bus_ = nullptr;
  GPid daemon_ = 0;
  std::vector<GPid> mocks_;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the environment.
const auto *const battery_bus_env = ::testing::AddGlobalTestEnvironment(new BatteryBus);

// Calls a mock and waits for the answer, so the mock has handled the change on return. The
// component sees it later, when the main context runs. The args may be a floating variant, which
// the call takes over. An error is recorded as a test failure and the test goes on.
void battery_call(const char *name, const char *path, const char *iface, const char *method, GVariant *args) {
  GError *error = nullptr;
  GVariant *r = g_dbus_connection_call_sync(BatteryBus::bus(), name, path, iface, method, args, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (r == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
    return;
  }
  g_variant_unref(r);
}

// The display device: type 2 is a battery; state 1 charging, 2
// discharging, 4 fully charged; times in seconds.
void battery_display(std::uint32_t type, std::uint32_t state, double percentage, std::int64_t to_empty,
                     std::int64_t to_full, bool present) {
  // The signature stands for eleven values, and each argument must have the width of its letter
  // because they are passed as varargs: u is 32-bit unsigned, x is 64-bit signed. The fixed
  // numbers and strings fill properties that a reading does not use.
  battery_call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Mock",
               "SetupDisplayDevice",
               g_variant_new("(uuddddxxbsu)", type, state, percentage, 50.0, 100.0, 10.0, to_empty, to_full,
                             present ? TRUE : FALSE, "battery", 1u));
}

// Sets the daemon's property behind the component's on_battery flag, which tells AC Power from
// Battery Power.
void battery_on_battery(bool on) {
  battery_call("org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", "org.freedesktop.UPower", "OnBattery", g_variant_new_boolean(on)));
}

// The profile "power-saver" turns the low-power mode on; "balanced" turns it off.
void battery_profile(const char *profile) {
  battery_call("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "org.freedesktop.DBus.Properties", "Set",
               g_variant_new("(ssv)", "net.hadess.PowerProfiles", "ActiveProfile", g_variant_new_string(profile)));
}

class BatteryComponent : public RdChannelFixture {
 protected:
  void SetUp() override {
    if (!BatteryBus::ready())
      ZUL_SKIP_WITHOUT_PEER("no private bus with the UPower mock (Debian dbus, python3-dbusmock)");
    // The mocks live as long as the program, so whatever the previous test set is put back to no
    // battery, on AC and balanced before the component exists.
    battery_display(0, 0, 0, 0, 0, false);
    battery_on_battery(false);
    battery_profile("balanced");
    RdChannelFixture::SetUp();
    battery_ = bc::battery_new();
  }
  // Runs after a skipped SetUp as well, when battery_ is still null. The channel is detached
  // before the base fixture takes its side down.
  void TearDown() override {
    if (battery_ != nullptr) {
      bc::set_redirection_channel(battery_, nullptr);
      g_clear_object(&battery_);
    }
    RdChannelFixture::TearDown();
  }

  std::vector<zul::testing::RedirectionClientRecord> readings() { return server_->messages_of(40); }

  // Waits for the `n`th reading.
  bool wait_readings(std::size_t n, int seconds = 10) {
    // Counts all readings since the test began, so a caller passes the total it expects and not
    // the number of new ones.
    return zul::testing::iterate_until([&] { return readings().size() >= n; }, std::chrono::seconds(seconds));
  }

  // Lets the main context run for `ms` milliseconds.
  void run_for(int ms) { zul::testing::iterate_for(std::chrono::milliseconds(ms)); }

  void start(std::int32_t status = kAvailable) {
    // Attached before the status is sent, so the component's handler is connected when the change
    // arrives and starts the monitoring.
    bc::set_redirection_channel(battery_, channel_);
    server_->send_status(kBatteryService, status);
    settle();
  }

  ZulBattery *battery_ = nullptr;
};

TEST_F(BatteryComponent, NoBatterySentOnceAtStart) {
  start();
  ASSERT_TRUE(wait_readings(1));
  // Longer than the 100 ms debounce, so a second reading caused by a late change would show in the
  // count.
  run_for(300);
  const auto r = readings();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].battery_state, 4);  // NotPresent
  EXPECT_EQ(r[0].battery_percent, 0u);
  EXPECT_EQ(r[0].device_id, "internal_battery");
  EXPECT_EQ(r[0].device_name, "client");
}

// Each case must differ from the reading sent before it: an equal one is dropped and the wait
// would time out. The times are whole minutes because seconds beyond a minute are lost on the way,
// so 5700 comes back as 5700.
TEST_F(BatteryComponent, DisplayDeviceStatesBecomeReadings) {
  struct Case {
    const char *what;
    std::uint32_t state;
    double percentage;
    std::int64_t to_empty;
    bool on_battery;
    std::uint32_t percent;
    std::int32_t wire_state;
    std::uint32_t remaining;
  };
  const Case cases[] = {
      {"AC at 100", 4, 100.0, 0, false, 100, 3, 0},     // Full
      {"AC at 80", 0, 80.0, 0, false, 80, 0, 0},        // Unknown
      {"95 minutes", 2, 60.0, 5700, true, 60, 2, 5700},  // Discharging
      {"no estimate", 2, 59.0, 0, true, 59, 2, 0},
      {"104 percent", 4, 104.0, 0, false, 100, 3, 0},
  };
  start();
  ASSERT_TRUE(wait_readings(1));
  std::size_t seen = readings().size();
  for (const Case &c : cases) {
    // Two separate calls, so a reading may fall between them, such as 80 percent already
    // discharging. That is why the checks below look at the last reading and the count is taken
    // anew for each case.
    battery_on_battery(c.on_battery);
    battery_display(2, c.state, c.percentage, c.to_empty, 0, true);
    ASSERT_TRUE(wait_readings(seen + 1)) << c.what;
    // The burst's one reading comes after every change of it.
    run_for(250);
    const auto r = readings();
    seen = r.size();
    EXPECT_EQ(r.back().battery_percent, c.percent) << c.what;
    EXPECT_EQ(r.back().battery_state, c.wire_state) << c.what;
    EXPECT_EQ(r.back().time_remaining_seconds, c.remaining) << c.what;
  }
  // Charging with an estimate.
  battery_display(2, 1, 40.0, 0, 1800, true);
  ASSERT_TRUE(wait_readings(seen + 1));
  run_for(250);
  EXPECT_EQ(readings().back().battery_state, 1);
  // 1800 seconds become 30 minutes in the description and 1800 seconds again in the reading.
  EXPECT_EQ(readings().back().time_until_full_seconds, 1800u);
}

TEST_F(BatteryComponent, ABurstOfChangesGivesOneReadingAboutAHundredMillisecondsLater) {
  // Set before the start, so the first reading is already 50 percent discharging and the burst is
  // the one later change.
  battery_display(2, 2, 50.0, 600, 0, true);
  battery_on_battery(true);
  start();
  ASSERT_TRUE(wait_readings(1));
  // Drops what the start logged, so that the count at the end covers just the burst.
  logs_.clear();
  records_.clear();
  const gint64 t0 = g_get_monotonic_time();
  // SetupDisplayDevice sets eleven properties, each with its own change
  // signal; only the percentage differs.
  battery_display(2, 2, 49.0, 600, 0, true);
  ASSERT_TRUE(wait_readings(2));
  // Taken before the extra wait below, which would otherwise be part of the measured time.
  const gint64 elapsed_ms = (g_get_monotonic_time() - t0) / 1000;
  run_for(300);
  // Holds even when two delayed readings run: only the percentage differs, so the second equals
  // the first and is not sent.
  EXPECT_EQ(readings().size(), 2u);
  EXPECT_EQ(readings().back().battery_percent, 49u);
  // A little under the 100 ms of the debounce, to leave room for timer rounding.
  EXPECT_GE(elapsed_ms, 90);
  // Eleven property changes arrive within a few milliseconds: one delayed
  // reading (two at most when a loaded machine spreads them past 100 ms).
  const std::size_t scheduled =
      count_of("ZUL:battery", zul::log::Level::Info, "Power source changed, scheduling battery status update");
  EXPECT_GE(scheduled, 1u);
  EXPECT_LE(scheduled, 2u);
}

TEST_F(BatteryComponent, LowPowerModeIsTheEnergySaverFlag) {
  // A battery has to be present, because the reading without one has the energy saver flag off
  // whatever the profile is.
  battery_display(2, 2, 70.0, 0, 0, true);
  battery_on_battery(true);
  start();
  ASSERT_TRUE(wait_readings(1));
  EXPECT_FALSE(readings().back().energy_saver_on);
  battery_profile("power-saver");
  ASSERT_TRUE(wait_readings(2));
  EXPECT_TRUE(readings().back().energy_saver_on);
}

// Follows the status through available, active, busy and available again. Active must not restart
// anything, while busy must clear the remembered reading, or the final start would find it
// unchanged and send nothing.
TEST_F(BatteryComponent, BusyStopsAndForgetsSoTheSameReadingIsSentAgain) {
  start();
  ASSERT_TRUE(wait_readings(1));
  EXPECT_TRUE(bc::monitoring(battery_));
  server_->send_status(kBatteryService, kActive);  // already monitoring: nothing new
  settle();
  // Twice the debounce, enough for an unwanted delayed reading to appear.
  run_for(200);
  EXPECT_EQ(readings().size(), 1u);
  server_->send_status(kBatteryService, kBusy);
  settle();
  EXPECT_FALSE(bc::monitoring(battery_));
  server_->send_status(kBatteryService, kAvailable);
  settle();
  ASSERT_TRUE(wait_readings(2));
  EXPECT_EQ(readings()[0].battery_state, readings()[1].battery_state);

  // Detaching while monitoring stops first, then says why.
  bc::set_redirection_channel(battery_, nullptr);
  // Adds the lines logged since the last collection, which include those of the detach just above.
  for (auto &r : logs_.take()) records_.push_back(r);
  std::vector<std::string> lines;
  for (const auto &r : records_)
    if (r.target == "ZUL:battery") lines.push_back(r.message);
  // Searched from the end, because the busy status earlier in the test logged the same line and
  // the latest one is meant.
  const auto stopped = std::find(lines.rbegin(), lines.rend(), "Battery monitoring stopped");
  const auto closing = std::find(lines.rbegin(), lines.rend(), "Closing existing redirection channel (disconnected)");
  ASSERT_NE(stopped, lines.rend());
  ASSERT_NE(closing, lines.rend());
  EXPECT_LT(closing, stopped);  // reverse order: closing is the later line
}

TEST_F(BatteryComponent, PeriodicReadingSendsOnlyChanges) {
  // Must come before start(), as the period is read when monitoring begins. At 150 ms the timer
  // fires at about 150 and 300 ms within the 400 ms wait below.
  bc::set_period_ms_for_tests(battery_, 150);
  battery_display(2, 2, 30.0, 0, 0, true);
  battery_on_battery(true);
  start();
  ASSERT_TRUE(wait_readings(1));
  run_for(400);  // two periods, no change: nothing
  EXPECT_EQ(readings().size(), 1u);
}

}  // namespace
