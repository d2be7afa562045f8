// The local monitors, the monitor picker's selection rules and the display
// layout asked of the server for a full-screen session over several
// monitors. Toolkit-free: the window layer describes each screen with a
// ScreenDescription (from GdkDisplay's monitors) and keeps it alive.
#pragma once

#include <zul/cocoa/value_objects.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zul::viewer::session {

// One local screen as the desktop reports it. Geometry in points, global
// coordinates with the origin at the top-left of the main display.
struct ScreenDescription {
  std::string name;       // the screen's localised name (may be empty)
  std::string connector;  // e.g. "HDMI-1"; identifies the screen
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;         // backing scale factor
  double width_mm = 0;      // physical width; 0 or less when unknown
  double notch_height = 0;  // camera housing at the top; 0 on ordinary screens
};
using Screen = std::shared_ptr<const ScreenDescription>;

// Direction codes: where another monitor lies relative to this one.
inline constexpr std::uint8_t kBelow = 1, kLeftOf = 2, kAbove = 4, kRightOf = 8;
constexpr std::uint8_t opposite_direction(std::uint8_t code) {
  return static_cast<std::uint8_t>((code >> 2) | ((code * 4) & 12));
}

// The screen's frame width and its height less the notch.
struct UsableSize {
  double width = 0, height = 0;
};
UsableSize usable_size(const ScreenDescription &screen);

struct Monitor {
  Screen screen;
  bool isPrimary = false;
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::int64_t scale = 1;
  std::uint32_t dpi = 96;
  bool selected = false;
  bool frozen = false;

  std::string name() const { return screen ? screen->name : std::string(); }

  // One monitor per screen, in the given order.
  static std::vector<Monitor> all(const std::vector<Screen> &screens);
  static void assignPrimary(std::vector<Monitor> &monitors, const Screen &screen = nullptr);
  static void constrainSelection(std::vector<Monitor> &monitors);
  struct Layout {
    std::shared_ptr<ZulCocoaDisplayLayout> layout;
    bool scaled = false;
  };
  static Layout buildLayout(std::vector<Monitor> &monitors, bool high_pixel_density,
                            const std::shared_ptr<ZulCocoaDisplayCaps> &caps = nullptr);

  bool isAdjacent(const Monitor &other) const;
  // Where `other` lies relative to this monitor (0 when not adjacent).
  std::uint8_t directionalAdjacency(const Monitor &other) const;
};

// Dots per inch from the bounds width in points and the physical width:
// clamped to 10 … 10000 and rounded up; 96 when the size is unknown.
std::uint32_t monitor_dpi(double bounds_width, double width_mm);

}  // namespace zul::viewer::session
