// The time-zone component's rules on a recording host that reads the real
// local time zone (TZ switched between checks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <zul/core/timezone.hpp>

#include "timezone_core.h"

namespace {

namespace tz = zul::features::timezone;
using tz::Property;

// Stands in for the component around the core: each outgoing call is appended to a list or
// counted, so tests can compare whole sequences, order included.
class RecordingTimezoneHost final : public tz::TimezoneHost {
 public:
  // Reads the real process zone, so a test changes the answer by setting TZ and then calling
  // tick().
  std::optional<std::string> local_timezone() override { return zul::local_timezone_in_iana(); }
  void send_timezone(std::optional<std::string_view> name) override {
    sent.push_back(name ? std::string(*name) : std::string("<none>"));
  }
  // No timer runs behind these counters; tests call tick() themselves, so checks happen only at
  // chosen points.
  void start_timer() override { ++timer_starts; }
  void stop_timer() override { ++timer_stops; }
  void notify(Property p) override { notified.push_back(p); }
  void add_warning_notice(const char *heading, std::string_view text) override {
    notices.push_back(std::string(heading) + "|" + std::string(text));
  }
  void emit_event(std::string_view text) override { events.emplace_back(text); }

  std::vector<std::string> sent, notices, events;
  std::vector<Property> notified;
  int timer_starts = 0, timer_stops = 0;
};

class TimezoneCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // Copied because the later setenv may invalidate the pointer from getenv; the optional stays
    // empty when TZ was unset, so TearDown unsets it again.
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "Europe/Paris", 1);
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  RecordingTimezoneHost host;
  // Must stay declared after host: members are built in declaration order and destroyed in
  // reverse, so the reference the core receives outlives it.
  tz::TimezoneCore core{host};

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(TimezoneCoreTest, ClientDecidesFollowsTheUsersChoice) {
  core.attach_main_channel(ZUL_FEATURE_SETTING_ALWAYS_OFF);
  core.on_channel_setting_changed(ZUL_FEATURE_SETTING_CLIENT_DECIDES);
  EXPECT_FALSE(core.check_running());
  EXPECT_EQ(core.effective_setting(), ZUL_FEATURE_SETTING_CLIENT_DECIDES);
  // The rule stopped a check that was not running: an empty time zone still goes out.
  EXPECT_EQ(host.sent, (std::vector<std::string>{"<none>"}));
  host.sent.clear();

  core.set_enable(true);  // sends at once
  EXPECT_TRUE(core.check_running());
  EXPECT_EQ(host.sent, (std::vector<std::string>{"Europe/Paris"}));
  core.tick();  // no change, nothing
  EXPECT_EQ(host.sent.size(), 1u);
  ::setenv("TZ", "America/New_York", 1);
  core.tick();
  core.tick();
  EXPECT_EQ(host.sent, (std::vector<std::string>{"Europe/Paris", "America/New_York"}));

  core.set_enable(false);  // stops and clears the server's time zone
  EXPECT_FALSE(core.check_running());
  EXPECT_EQ(host.sent.back(), "<none>");
  EXPECT_EQ(host.timer_starts, 1);
  EXPECT_EQ(host.timer_stops, 1);

  core.set_enable(true);  // the remembered name was forgotten: sent again
  EXPECT_EQ(host.sent.back(), "America/New_York");
}

TEST_F(TimezoneCoreTest, AlwaysOnRunsWhateverTheChoiceUntilDisallowed) {
  core.attach_main_channel(ZUL_FEATURE_SETTING_ALWAYS_OFF);
  core.on_channel_setting_changed(ZUL_FEATURE_SETTING_ALWAYS_ON);
  EXPECT_TRUE(core.check_running());
  EXPECT_EQ(host.sent, (std::vector<std::string>{"Europe/Paris"}));
  // Drops what the setting change announced, so the comparison below sees only the notifications
  // of set_allow(false).
  host.notified.clear();
  core.set_allow(false);
  EXPECT_FALSE(core.check_running());
  EXPECT_EQ(core.effective_setting(), ZUL_FEATURE_SETTING_ALWAYS_OFF);
  EXPECT_EQ(host.notified,
            (std::vector<Property>{Property::AllowTimezoneRedirection, Property::TimezoneRedirectionSetting}));
  EXPECT_EQ(host.sent.back(), "<none>");
}

TEST_F(TimezoneCoreTest, SameValueWritesAreSilent) {
  core.set_enable(false);
  core.set_allow(true);
  EXPECT_TRUE(host.notified.empty());
  core.set_enable(true);  // no channel: stored and notified, nothing started
  EXPECT_EQ(host.notified, (std::vector<Property>{Property::EnableTimezoneRedirection}));
  EXPECT_FALSE(core.check_running());
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(TimezoneCoreTest, ReplacedChannelGetsNoResendAndDetachedChangesAreRemembered) {
  core.attach_main_channel(ZUL_FEATURE_SETTING_ALWAYS_OFF);
  core.on_channel_setting_changed(ZUL_FEATURE_SETTING_ALWAYS_ON);
  // Attaching does not forget the last name sent: "Europe/Paris" still equals the local zone, so
  // the tick that follows sends nothing to the new channel.
  core.attach_main_channel(ZUL_FEATURE_SETTING_ALWAYS_ON);  // a new main channel
  core.tick();
  EXPECT_EQ(host.sent.size(), 1u);
  core.detach_main_channel();
  ::setenv("TZ", "Asia/Tokyo", 1);
  core.tick();  // seen and remembered, nothing sent
  core.attach_main_channel(ZUL_FEATURE_SETTING_ALWAYS_ON);
  core.tick();
  // Tokyo is missing because the detached tick already stored it; after attaching again, the local
  // zone equals the remembered one and no change is seen.
  EXPECT_EQ(host.sent, (std::vector<std::string>{"Europe/Paris"}));
}

TEST_F(TimezoneCoreTest, RefusalRaisesANoticeAndAnEvent) {
  // A null text stands for a change that was applied, so neither a notice nor an event may follow.
  core.on_timezone_changed(nullptr);  // applied: nothing
  EXPECT_TRUE(host.events.empty());
  core.on_timezone_changed("The setting could not be saved. Please try again.");
  EXPECT_EQ(host.notices,
            (std::vector<std::string>{"Time Zone Redirection.|The setting could not be saved. Please try again."}));
  EXPECT_EQ(host.events, (std::vector<std::string>{"The setting could not be saved. Please try again."}));
}

}  // namespace
