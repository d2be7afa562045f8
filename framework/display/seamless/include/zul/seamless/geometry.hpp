// Geometry of the mirrored windows: the server places windows in desktop
// pixels (origin top left, y down); local windows live in points with the
// origin at the bottom left of the primary screen and y up. Pure functions;
// every overflow saturates, NaN converts to 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zul::seamless {

// A local rectangle in points (bottom-left origin, y up).
struct LocalRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const LocalRect &, const LocalRect &) = default;
};

// A server rectangle in desktop pixels.
struct ServerRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ServerRect &, const ServerRect &) = default;
};

// A window rectangle as the server gives it (signed origin).
struct WindowRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const WindowRect &, const WindowRect &) = default;
};

// One matched head: the server rectangle and the local screen's visible frame.
struct StreamedHead {
  ServerRect server;
  LocalRect local;
  friend bool operator==(const StreamedHead &, const StreamedHead &) = default;
};

// One local screen of the platform's list.
struct ScreenSnapshot {
  std::string name;  // "<localised name>-<index>"
  LocalRect frame;
  LocalRect visible_frame;
  double scale = 1;
  bool primary = false;
};

// Conversions from double: truncation toward zero, NaN gives 0, values
// beyond the range give its nearest end.
std::uint32_t to_u32(double v);
std::int32_t to_i32(double v);
std::int32_t clamp_to_i32(std::uint32_t v);
std::int32_t saturating_add(std::int32_t a, std::int32_t b);

namespace geometry {

// The first head containing the window's centre (half-open ranges).
std::optional<std::size_t> find_display_for_window(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height, const std::vector<ServerRect> &heads);

struct NearestHead {
  std::size_t index = 0;
  std::int32_t x = 0, y = 0;
  friend bool operator==(const NearestHead &, const NearestHead &) = default;
};
// The head nearest to the window's centre (ties to the earlier one) and the
// least move that puts the window inside it.
std::optional<NearestHead> nearest_display_clamped(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height, const std::vector<ServerRect> &heads);

// A local frame to a server rectangle through the display map.
WindowRect macos_frame_to_server_multi(const std::vector<StreamedHead> &map, double x, double y, double width,
                                       double height);

struct ServerPoint {
  std::uint32_t x = 0, y = 0;
  friend bool operator==(const ServerPoint &, const ServerPoint &) = default;
};
// A local point to server pixels; without a containing entry, a flip of the
// y axis about fallback_height.
ServerPoint macos_point_to_server_multi(const std::vector<StreamedHead> &map, double x, double y,
                                        double fallback_height);

}  // namespace geometry

// The process-wide snapshot of the local screens (any thread).
void set_screen_snapshot(std::vector<ScreenSnapshot> screens);
std::vector<ScreenSnapshot> screen_snapshot();

}  // namespace zul::seamless
