// The input components in C++: binding to the input channel, the pointer's
// optional-position buttons, the stylus event record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <zul/zul-input-channel.h>
#include <zul/zul-pointer.h>
#include <zul/zul-stylus.h>
#include <zul/zul-touch.h>

namespace zul::input {

namespace pointer {
// Binds (or, with null, unbinds) the input channel.
void set_input_channel(ZulPointer *self, ZulInputChannel *channel);
void send_button_press_event(ZulPointer *self, std::uint32_t button, std::optional<std::pair<int, int>> position);
void send_button_release_event(ZulPointer *self, std::uint32_t button, std::optional<std::pair<int, int>> position);
// The current cursor id (0: none).
std::uint64_t current_cursor_id(ZulPointer *self);
}  // namespace pointer

namespace touch {
void set_input_channel(ZulTouch *self, ZulInputChannel *channel);
}

// The pen buttons held (bits), as the stylus component numbers them.
enum StylusButtons : std::uint32_t {
  kStylusButton1 = 1,  // the tip
  kStylusButton2 = 2,  // the upper side button
  kStylusButton3 = 4,  // the lower side button
};
// "BUTTON1 | BUTTON3", unnamed bits in hexadecimal ("0x8").
std::string stylus_buttons_text(std::uint32_t buttons);

struct StylusEvent {
  std::optional<double> pressure;
  std::optional<std::uint32_t> rotation;
  std::optional<std::int32_t> tilt_x, tilt_y;
  std::int32_t x = 0, y = 0;
  std::uint32_t buttons = 0;
  bool inverted = false;
};

// The native tablet sample a stylus event is made from: the pressure 0..1,
// the barrel rotation in degrees, the tilt point (-1..1 each, y as the
// native API reports it) and the native button mask (1 tip, 2 lower side,
// 4 upper side). `tablet_point` false (a plain mouse event) gives none.
struct NativeTabletSample {
  bool tablet_point = false;
  float pressure = 0.0f;
  double rotation_degrees = 0.0;
  double tilt_x = 0.0, tilt_y = 0.0;
  std::uint32_t button_mask = 0;
};
std::optional<StylusEvent> stylus_event_from_native(const NativeTabletSample &sample, std::int32_t x, std::int32_t y,
                                                    bool inverted);

namespace stylus {
void set_input_channel(ZulStylus *self, ZulInputChannel *channel);
void send_event(ZulStylus *self, StylusEvent event);
}  // namespace stylus

}  // namespace zul::input
