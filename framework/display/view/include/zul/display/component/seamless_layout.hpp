// The layout of the local screens that seamless mode requests instead of
// the application's: one head per screen of the snapshot (its visible
// frame), turned from the screens' bottom-left, y-up coordinates into the
// layout's top-down ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zul/display/display_layout.hpp>
#include <zul/seamless/geometry.hpp>

namespace zul::display::component {

// One local screen (bottom-left origin, y up): the seamless windows' record.
using ScreenSnapshot = zul::seamless::ScreenSnapshot;

// None for an empty snapshot. Coordinates that do not fit 32 bits saturate.
std::optional<DisplayLayout> local_screen_layout(const std::vector<ScreenSnapshot> &screens);

// The process-wide snapshot the platform layer records (any thread).
using zul::seamless::screen_snapshot;
using zul::seamless::set_screen_snapshot;
// The layout of the recorded snapshot.
std::optional<DisplayLayout> get_seamless_layout();

}  // namespace zul::display::component
