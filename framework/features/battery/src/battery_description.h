// The battery reading as pure functions: UPower's display device turned
// into a power-source description (the keys a reading is taken from), and a
// list of descriptions turned into the one reading the channel sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zul::features::battery {

// The component's charging state; the same numbers as the wire's.
enum class BatteryState : std::uint8_t { Unknown = 0, Charging = 1, Discharging = 2, Full = 3, NotPresent = 4 };
std::string_view debug_text(BatteryState state) noexcept;

struct BatteryReading {
  std::uint32_t battery_percent = 0;
  std::uint32_t time_remaining_seconds = 0;
  std::uint32_t time_until_full_seconds = 0;
  BatteryState state = BatteryState::Unknown;
  bool energy_saver_on = false;
  bool operator==(const BatteryReading &) const = default;
};

// The reading of a machine without a battery.
inline constexpr BatteryReading kNoBattery{0, 0, 0, BatteryState::NotPresent, false};

// One power source's description; an absent key is none.
struct PowerSourceDescription {
  std::optional<std::int32_t> current_capacity;      // "Current Capacity", percent
  std::optional<bool> is_charging;                   // "Is Charging"
  std::optional<std::string> power_source_state;     // "Power Source State": "AC Power" or "Battery Power"
  std::optional<std::int32_t> time_to_empty_minutes;  // "Time to Empty"
  std::optional<std::int32_t> time_to_full_minutes;   // "Time to Full Charge"
};

inline constexpr std::string_view kAcPower = "AC Power";
inline constexpr std::string_view kBatteryPower = "Battery Power";

// The properties of UPower's display device and daemon that a reading uses.
struct UpowerDisplayDevice {
  bool is_present = false;
  std::uint32_t type = 0;       // UpDeviceKind: 2 is a battery
  double percentage = 0;        // 0-100
  std::uint32_t state = 0;      // UpDeviceState: 1 charging, 2 discharging, 4 fully charged, ...
  std::int64_t time_to_empty = 0;  // seconds, 0 when UPower has no estimate
  std::int64_t time_to_full = 0;   // seconds, 0 when UPower has no estimate
};

inline constexpr std::uint32_t kUpowerKindBattery = 2;
inline constexpr std::uint32_t kUpowerStateCharging = 1;

// The display device as a description: none when it is no present battery.
// "Current Capacity" is the rounded percentage, "Is Charging" whether it
// charges, "AC Power" unless the daemon runs on battery, times in whole
// minutes.
std::optional<PowerSourceDescription> describe_upower(const UpowerDisplayDevice &device, bool on_battery);

// The reading from the sources in the platform's order: the first with a
// capacity and a power-source state is the battery; none gives kNoBattery.
BatteryReading reading_from(std::span<const PowerSourceDescription> sources, bool energy_saver_on);

}  // namespace zul::features::battery
