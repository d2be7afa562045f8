// The gamepad component in C++: binding, its slot table, and the value
// rules (dead zone, direction pad, vibration levels).
#pragma once

#include <cstdint>
#include <optional>

#include <zul/zul-gamepad.h>
#include <zul/zul-input-channel.h>

namespace zul::input::gamepad {

inline constexpr std::uint32_t kSlots = 16;
inline constexpr std::uint32_t kVibrationMs = 200;

void set_input_channel(ZulGamepad *self, ZulInputChannel *channel);

// The slot masks (tests).
struct SlotState {
  std::uint16_t assigned = 0;
  std::uint16_t pending = 0;
  bool discovering = false;
};
SlotState slot_state(ZulGamepad *self);

// Values of magnitude 0.1 or less, and not-a-number, count as 0.
float dead_zone(float value);
// Bits 12 (up), 13 (down), 14 (left), 15 (right) of a direction pad at (x, y).
std::uint32_t dpad_bits(float x, float y);
// The level a motor plays at: clamped to 0..1; not finite or below the
// double epsilon: none (silence).
std::optional<double> vibration_level(double intensity);

}  // namespace zul::input::gamepad
