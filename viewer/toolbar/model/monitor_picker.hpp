// The monitor picker: the local monitors drawn to scale in their real
// arrangement inside a 360 × 208 canvas, toggles that keep the selection one
// edge-connected group, the highlight of the chosen screens, and one answer
// (the chosen monitors, or none when cancelled or when no screen is left).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "session/model/monitor.hpp"

namespace zul::viewer::toolbar {

inline constexpr double kPickerCanvasWidth = 360, kPickerCanvasHeight = 208;
inline constexpr double kPickerBoxWidth = 344, kPickerBoxHeight = 192;

struct PickerCanvas {
  std::int64_t minX = 0, minY = 0, spanX = 1, spanY = 1;
  double scale = 1, offsetX = 0, offsetY = 0;
};
PickerCanvas picker_canvas(const std::vector<session::Monitor> &items);

struct PickerTile {
  double x = 0, y = 0, width = 0, height = 0;  // in the canvas, before the 2-point padding
  bool selected = false;
  bool enabled = true;
  std::string accessible_name;  // "Monitor 1, 1920x1080"
};

class MonitorPickerModel {
 public:
  using Completion = std::function<void(std::optional<std::vector<session::Monitor>>)>;
  // `highlight` shows overlays on the given screens (empty: none).
  MonitorPickerModel(std::vector<session::Monitor> items, Completion completion,
                     std::function<void(const std::vector<session::Screen> &)> highlight);

  const std::vector<session::Monitor> &items() const { return items_; }
  std::vector<PickerTile> tiles() const;
  bool can_apply() const;
  bool answered() const { return answered_; }

  void toggle(std::size_t index, bool on);
  void apply();
  void cancel();
  // The desktop's screens changed: same-geometry monitors stay selected.
  void screens_changed(std::vector<session::Monitor> fresh);
  // The picker goes away (any way): the highlight goes too.
  void disappear();

 private:
  void answer(std::optional<std::vector<session::Monitor>> value);
  std::vector<session::Monitor> items_;
  Completion completion_;
  std::function<void(const std::vector<session::Screen> &)> highlight_;
  bool answered_ = false;
};

}  // namespace zul::viewer::toolbar
