// The battery reading from UPower's display device: the description it
// becomes and the reading that description gives.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "battery_description.h"

namespace {

namespace bat = zul::features::battery;
using bat::BatteryState;

// Pushes invented device snapshots through describe_upower and then reading_from, so a row fixes
// the joint result of both steps and not which of them made it. A device that gives no description
// leaves the source list empty, and the reading must then be kNoBattery. The second test leaves
// out the first step and builds descriptions by hand, to fix which one is chosen when several are
// offered.
struct ReadingCase {
  const char *name;
  bat::UpowerDisplayDevice device;
  bool on_battery;
  bool power_saver;
  bat::BatteryReading expected;
};

TEST(BatteryDescription, UpowerDisplayDeviceReadings) {
  // The device values are positional: the fifth comes out as time remaining and the sixth as time
  // until full, both in seconds. Times pass through whole minutes: 95 * 60 + 59 = 5759 seconds is
  // 95 minutes, which gives back 5700, and 59 seconds is 0 minutes.
  const std::vector<ReadingCase> cases = {
      {"on AC, full at 100", {true, 2, 100.0, 4, 0, 0}, false, false, {100, 0, 0, BatteryState::Full, false}},
      {"on AC, not charging at 80", {true, 2, 80.0, 5, 0, 0}, false, false, {80, 0, 0, BatteryState::Unknown, false}},
      {"charging wins over AC", {true, 2, 50.0, 1, 0, 1800}, false, true, {50, 0, 1800, BatteryState::Charging, true}},
      {"95 minutes to empty", {true, 2, 64.0, 2, 95 * 60, 0}, true, false,
       {64, 5700, 0, BatteryState::Discharging, false}},
      {"seconds round down to whole minutes", {true, 2, 64.0, 2, 95 * 60 + 59, 0}, true, false,
       {64, 5700, 0, BatteryState::Discharging, false}},
      {"no estimate below one minute", {true, 2, 64.0, 2, 59, 0}, true, false,
       {64, 0, 0, BatteryState::Discharging, false}},
      {"a negative time is no estimate", {true, 2, 64.0, 2, -60, -600}, true, false,
       {64, 0, 0, BatteryState::Discharging, false}},
      {"104 percent is 100", {true, 2, 104.0, 4, 0, 0}, false, false, {100, 0, 0, BatteryState::Full, false}},
      {"percentage rounds", {true, 2, 79.5, 2, 0, 0}, true, false, {80, 0, 0, BatteryState::Discharging, false}},
      {"a negative percentage is 0", {true, 2, -3.0, 2, 0, 0}, true, false,
       {0, 0, 0, BatteryState::Discharging, false}},
      // Far beyond what the wire's 32 bits hold: its largest value, not a wrapped one.
      {"huge time saturates", {true, 2, 10.0, 2, std::int64_t{1} << 40, 0}, true, false,
       {10, 0xFFFFFFFFu, 0, BatteryState::Discharging, false}},
      {"no battery present", {false, 2, 0.0, 0, 0, 0}, false, true, bat::kNoBattery},
      {"a line power device is no battery", {true, 1, 100.0, 0, 0, 0}, false, false, bat::kNoBattery},
      {"a percentage that is no number", {true, 2, std::numeric_limits<double>::quiet_NaN(), 2, 0, 0}, true, false,
       bat::kNoBattery},
  };
  // The two rows without a usable device pass power_saver once as true and once as false and
  // expect the same constant, so the flag must not show in a reading without a battery.
  for (const ReadingCase &c : cases) {
    std::vector<bat::PowerSourceDescription> sources;
    if (auto d = bat::describe_upower(c.device, c.on_battery)) sources.push_back(*d);
    EXPECT_EQ(bat::reading_from(sources, c.power_saver), c.expected) << c.name;
  }
}

// The first two sources each lack one of the two fields a battery needs, a capacity or a state, so
// the third is the first that qualifies. The fourth differs from it only by its capacity of 99,
// which would show if a later source won.
TEST(BatteryDescription, FirstQualifyingSourceIsTheBattery) {
  bat::PowerSourceDescription no_state;
  no_state.current_capacity = 10;
  bat::PowerSourceDescription no_capacity;
  no_capacity.power_source_state = std::string(bat::kBatteryPower);
  bat::PowerSourceDescription battery;
  battery.current_capacity = 42;
  battery.power_source_state = std::string(bat::kBatteryPower);
  // A negative estimate must become 0 seconds; carried into the unsigned field it would wrap to a
  // huge time.
  battery.time_to_empty_minutes = -1;
  bat::PowerSourceDescription second = battery;
  second.current_capacity = 99;
  const std::vector<bat::PowerSourceDescription> sources = {no_state, no_capacity, battery, second};
  EXPECT_EQ(bat::reading_from(sources, false), (bat::BatteryReading{42, 0, 0, BatteryState::Discharging, false}));
  // Missing "Is Charging" is false; nothing qualifies: the no-battery reading.
  EXPECT_EQ(bat::reading_from(std::vector<bat::PowerSourceDescription>{no_state, no_capacity}, true), bat::kNoBattery);
  EXPECT_EQ(bat::debug_text(BatteryState::NotPresent), "NotPresent");
}

}  // namespace
