// The session window's frame kept across starts: its place on the screen
// (where the display tells it), its size out of full screen and
// maximised, and whether it was maximised; and how a kept frame is put
// back on the monitors there are now: never larger than the monitor it
// opens on (one that was removed since, a smaller screen) and never off
// every monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/model/display_views.hpp"

namespace zul::viewer::session {

struct FramePoint {
  int x = 0, y = 0;
  bool operator==(const FramePoint &) const = default;
};

struct FrameRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const FrameRect &) const = default;
};

struct KeptFrame {
  // The window's top-left corner on the screen; none where the display
  // does not tell it (the compositor places windows there).
  std::optional<FramePoint> place;
  // Its size out of full screen and maximised (the size it goes back to).
  int width = 0, height = 0;
  bool maximised = false;
  bool operator==(const KeptFrame &) const = default;
};

// The user-defaults key the frame is kept under, for the window's
// autosave name (the application's name): "windowFrame@<name>".
std::string kept_frame_key(std::string_view autosave_name);

// The kept text: "X Y W H", or "W H" without a place, then " maximized"
// when it was. Read back by parse_kept_frame; anything else a person wrote
// there (a size of 0 or beyond 32767 points, a place beyond +-32767, words
// it does not know, missing numbers) reads as nothing kept.
std::string kept_frame_text(const KeptFrame &frame);
std::optional<KeptFrame> parse_kept_frame(std::string_view text);

// A monitor now: its whole area and its work area (without the desktop's
// panels; the whole area where the display does not tell it).
struct MonitorArea {
  FrameRect geometry;
  FrameRect work_area;
};

// What a new session window opens with.
struct RestoredFrame {
  WindowSizes sizes;                  // first size and minimum
  std::optional<FramePoint> place;    // moved there once mapped; none: the window manager's choice
  bool maximised = false;
  // What was made of the kept frame, for the log ("" when nothing was kept).
  std::string note;
  bool operator==(const RestoredFrame &) const = default;
};

// The frame for a new window. `kept`: what the last window closed left
// (none: the first size of the first monitor, session_window_sizes).
// `place_allowed`: false while another session window shows, so that a
// new one does not open exactly over it (the window manager places it).
// The kept place is used when the window's top edge lies on a monitor
// (at least 100 points of it, or all of a narrower window); the size is
// fitted into that monitor's work area (else the first monitor's), and the
// place moved so the whole window lies within that work area. The minimum
// is that of session_window_sizes for the same monitor.
RestoredFrame restored_frame(const std::optional<KeptFrame> &kept, const std::vector<MonitorArea> &monitors,
                             bool place_allowed = true);

// Where a shown window's frame goes once the monitors changed or it left
// full screen: none while at least half of it lies on the monitors there
// are now (where the person put it); else the place that brings it whole
// into the work area of the monitor it overlaps most (the first when it
// overlaps none), its top-left corner first where it is larger. A monitor
// unplugged left the window over nothing, and the window manager put back
// only a strip of it.
std::optional<FramePoint> frame_back_on_monitors(const FrameRect &frame, const std::vector<MonitorArea> &monitors);

}  // namespace zul::viewer::session
