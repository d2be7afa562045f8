// The arithmetic of the session's display views and layout requests: where
// each remote head's view sits in the streaming view's container, what the
// resolution menu offers, what size a layout request asks for, and the
// debounce that collapses a drag-resize into one request per pause.
// Toolkit-free; the window layer creates the views from these frames.
#pragma once

#include "model/settings.hpp"
#include "platform/main_loop.hpp"

#include <zul/cocoa/value_objects.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zul::viewer::session {

inline constexpr std::chrono::milliseconds kResizeDelay{500};
inline constexpr std::uint32_t kDefaultDisplayDPI = 96;

struct ViewFrame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ViewFrame &) const = default;
};

// Container and head views, in points, top-left origin. A head reaching
// past the virtual size is clipped to it.
struct DisplayViewsPlan {
  double width = 0, height = 0;
  std::vector<ViewFrame> heads;  // in the layout's head order
};

// Remote pixels per window point: the backing scale when high pixel density
// is on (1 without a window), else 1.
double layout_scale_factor(bool high_pixel_density, std::optional<double> backing_scale);

// Whether High Pixel Density can act, and the words that say what it does
// or why it cannot. The window always draws remote pixels onto screen
// pixels; the switch sets the size a remote that follows the window is
// asked for (Auto, or a multi-monitor layout): the window's pixels instead
// of its points. At scale 1 they are the same (kept for a denser monitor
// when there is one), a remote that keeps its own size is asked nothing,
// nor one shared with others; with a resolution chosen it is kept for Auto.
struct HighPixelDensityUse {
  bool enabled = true;
  std::string subtitle;
  // Why it is greyed, short enough for a menu item's label ("no effect at
  // scale 1"); empty while enabled.
  std::string why_not{};
  bool operator==(const HighPixelDensityUse &) const = default;
};
struct HighPixelDensityFacts {
  double window_scale = 1, highest_monitor_scale = 1;
  bool supports_resize = false, is_exclusive = true, resolution_auto = true;
};
HighPixelDensityUse high_pixel_density_use(const HighPixelDensityFacts &facts);

DisplayViewsPlan plan_display_views(const ZulCocoaDisplayLayout &layout, double scale_factor);

// "1920×1080"; "2: 3200×1080" for two heads or more.
std::string resolution_label(std::uint32_t width, std::uint32_t height, std::size_t head_count);

// The built-in sizes within the caps (0 or none: no limit), less (W, H).
std::vector<Resolution> fixed_resolutions(std::uint32_t width, std::uint32_t height,
                                          const std::shared_ptr<ZulCocoaDisplayCaps> &caps);

// What the resolution setting becomes for a new layout of (W, H): `current`
// and a fixed (W, H) follow the label; `auto` and other sizes stay.
Resolution adjusted_resolution(const Resolution &setting, std::uint32_t width, std::uint32_t height,
                               const std::string &label);

// The size an automatic or fixed layout asks for; none for `current`.
// Window points times the factor, truncated toward zero.
struct PixelSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelSize &) const = default;
};
PixelSize window_pixels(double width_points, double height_points, double scale_factor);
std::optional<PixelSize> requested_size(const Resolution &setting, double width_points, double height_points,
                                        double scale_factor);

// The session window's first size and its minimum for a work area (the
// monitor less its panels; none: unknown): 1024x768 and 640x400 where they
// fit, else as much of the area as is left once the window manager's frame
// (`frame_height` for its title bar and borders) is counted.
struct WindowSizes {
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool operator==(const WindowSizes &) const = default;
};
WindowSizes session_window_sizes(std::optional<PixelSize> work_area, int frame_height = 40);

// One head "main", primary, at (0, 0), 96 dpi.
ZulCocoaDisplayLayout single_head_layout(PixelSize size);

// With the resolution on Auto the remote desktop follows the window: a
// remote that takes another size of its own accord (or answers a request
// with another) is asked for the window's size again, up to `limit` times
// within `period`, so that a server that keeps going back to its own size
// is not asked for ever while one that changes now and then is followed
// each time; the person's next resize (or a new setting) starts afresh.
class AutoSizeFollower {
 public:
  using Clock = MainLoop::Clock;
  explicit AutoSizeFollower(unsigned limit = 2, std::chrono::milliseconds period = std::chrono::seconds(30))
      : limit_(limit), period_(period) {}
  enum class Step { Matches, AskAgain, GiveUp, GaveUp };
  // The remote now shows `shown`; the window wants `wished`. GiveUp comes
  // once, when the asks are spent; GaveUp after it, until the remote
  // matches or `restart`.
  Step settled(PixelSize shown, PixelSize wished, Clock::time_point now);
  void restart() { asks_.clear(), gave_up_ = false; }

 private:
  unsigned limit_;
  std::chrono::milliseconds period_;
  std::vector<Clock::time_point> asks_;
  bool gave_up_ = false;
};

// Requests sent and not answered: only the answer to the last outstanding
// request is examined.
class PendingLayouts {
 public:
  void sent() { ++count_; }
  // True when this answer settles the last outstanding request.
  bool answered() {
    if (count_ > 0) --count_;
    return count_ == 0;
  }
  unsigned count() const { return count_; }

 private:
  unsigned count_ = 0;
};

// Each `schedule` restarts one timer of `delay`; the action runs once per
// pause in the events.
class Debouncer {
 public:
  Debouncer(MainLoop &loop, std::chrono::milliseconds delay, std::function<void()> action)
      : loop_(loop), delay_(delay), action_(std::move(action)) {}
  ~Debouncer() { cancel(); }
  Debouncer(const Debouncer &) = delete;
  Debouncer &operator=(const Debouncer &) = delete;
  void schedule();
  void cancel();

 private:
  MainLoop &loop_;
  std::chrono::milliseconds delay_;
  std::function<void()> action_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace zul::viewer::session
