// The layout of the local screens that seamless mode requests instead of
// the application's: one head per screen of the snapshot, turned from the
// screens' bottom-left, y-up coordinates into the layout's top-down ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <zul/display/display_layout.hpp>

namespace zul::display::component {

// One local screen: its visible frame in points, origin at the bottom left
// of the primary screen, y pointing up.
struct ScreenSnapshot {
  std::string name;
  double x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1;
  bool primary = false;
};

// None for an empty snapshot. Coordinates that do not fit 32 bits saturate.
std::optional<DisplayLayout> local_screen_layout(const std::vector<ScreenSnapshot> &screens);

// The process-wide snapshot the platform layer records (any thread).
void set_screen_snapshot(std::vector<ScreenSnapshot> screens);
std::vector<ScreenSnapshot> screen_snapshot();
// The layout of the recorded snapshot.
std::optional<DisplayLayout> get_seamless_layout();

}  // namespace zul::display::component
