/*
 * Turns the raw values of UPower's display device into the reading that is sent, in two steps
 * without shared state. describe_upower rejects what is not a present battery and rounds and
 * clamps the rest into optional fields; reading_from takes the first complete description and
 * derives percentage, times and state. Out-of-range numbers are limited rather than wrapped.
 */
#include "battery_description.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <zul/core/enum_text.hpp>

namespace zul::features::battery {
namespace {

std::int32_t battery_clamp_int32(std::int64_t value) noexcept {
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Minutes to seconds; no estimate (missing, below 1) is 0, and a time too
// long for the wire's field is its largest value rather than a wrapped one.
std::uint32_t battery_minutes_to_seconds(std::optional<std::int32_t> minutes) noexcept {
  if (!minutes || *minutes < 1) return 0;
  // Multiplied in 64 bits: 2147483647 minutes are 128849018820 seconds, far above the 32-bit limit
  // tested next.
  const std::uint64_t seconds = static_cast<std::uint64_t>(*minutes) * 60u;
  if (seconds > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace

std::string_view debug_text(BatteryState state) noexcept {
  static constexpr auto kStateTexts = zul::enum_texts<BatteryState>({
      {BatteryState::Unknown, "Unknown"},
      {BatteryState::Charging, "Charging"},
      {BatteryState::Discharging, "Discharging"},
      {BatteryState::Full, "Full"},
      {BatteryState::NotPresent, "NotPresent"},
  });
  // Fails the build when a state in this range has no text.
  static_assert(kStateTexts.covers(BatteryState::Unknown, BatteryState::NotPresent));
  return kStateTexts.text(state, "Unknown");
}

std::optional<PowerSourceDescription> describe_upower(const UpowerDisplayDevice &device, bool on_battery) {
  if (!device.is_present || device.type != kUpowerKindBattery || !std::isfinite(device.percentage)) return std::nullopt;
  PowerSourceDescription d;
  // The clamp keeps llround within its range, and the finite check above has already turned NaN
  // away. 59.5 becomes 60.
  d.current_capacity = battery_clamp_int32(std::llround(std::clamp(device.percentage, -1e9, 1e9)));
  d.is_charging = device.state == kUpowerStateCharging;
  d.power_source_state = std::string(on_battery ? kBatteryPower : kAcPower);
  // Whole minutes, rounded down: 5700 seconds give 95, and 59 give 0, which later counts as no
  // estimate.
  d.time_to_empty_minutes = battery_clamp_int32(device.time_to_empty / 60);
  d.time_to_full_minutes = battery_clamp_int32(device.time_to_full / 60);
  return d;
}

BatteryReading reading_from(std::span<const PowerSourceDescription> sources, bool energy_saver_on) {
  for (const PowerSourceDescription &s : sources) {
    if (!s.current_capacity || !s.power_source_state) continue;
    const std::int32_t capacity = *s.current_capacity;
    BatteryReading r;
    // Limits to 0 to 100, so 104 is sent as 100 and -3 as 0.
    r.battery_percent = capacity < 0 ? 0u : static_cast<std::uint32_t>(std::min(capacity, 100));
    r.time_remaining_seconds = battery_minutes_to_seconds(s.time_to_empty_minutes);
    r.time_until_full_seconds = battery_minutes_to_seconds(s.time_to_full_minutes);
    // Charging wins over the power source. On AC without charging, 100 gives Full and 80 gives
    // Unknown; on battery it is Discharging.
    if (s.is_charging.value_or(false))
      r.state = BatteryState::Charging;
    else if (*s.power_source_state == kAcPower)
      r.state = capacity >= 100 ? BatteryState::Full : BatteryState::Unknown;
    else
      r.state = BatteryState::Discharging;
    r.energy_saver_on = energy_saver_on;
    return r;
  }
  // The energy saver flag is not carried over here, so toggling it on a machine without a battery
  // changes nothing.
  return kNoBattery;
}

}  // namespace zul::features::battery
