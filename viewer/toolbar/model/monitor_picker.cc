/*
 * Lays out the local monitors as scaled tiles, tracks which are selected and hands back a single
 * answer. The selection lives in the items' own flags; toggle() and screens_changed() change it,
 * put it through constrainSelection and then report the lit screens. Apply, cancel and the loss of
 * the last screen all end in answer(), after which toggles and screen changes have no effect.
 */
#include "toolbar/model/monitor_picker.hpp"

#include <algorithm>

#include "platform/i18n.hpp"

namespace zul::viewer::toolbar {

// Fits the bounding box of the monitors into the inner box and centres it. Two 1920x1080 screens
// side by side span 3840x1080, so the width decides: scale 344 / 3840, about 0.09, drawn 344 by
// 96.75 at offset 8, 55.6.
PickerCanvas picker_canvas(const std::vector<session::Monitor> &items) {
  PickerCanvas c;
  std::int64_t minX = 0, minY = 0, maxX = 1, maxY = 1;
  if (!items.empty()) {
    minX = minY = INT64_MAX;
    maxX = maxY = INT64_MIN;
    for (const auto &m : items) {
      minX = std::min(minX, m.x);
      minY = std::min(minY, m.y);
      maxX = std::max(maxX, m.x + m.width);
      maxY = std::max(maxY, m.y + m.height);
    }
  }
  c.minX = minX, c.minY = minY;
  c.spanX = maxX - minX, c.spanY = maxY - minY;
  // A degenerate span (zero-sized screens) keeps the scale finite.
  const double sx = c.spanX > 0 ? kPickerBoxWidth / static_cast<double>(c.spanX) : 1;
  const double sy = c.spanY > 0 ? kPickerBoxHeight / static_cast<double>(c.spanY) : 1;
  // One scale for both axes keeps the proportions, and the smaller one makes both fit.
  c.scale = std::min(sx, sy);
  c.offsetX = (kPickerCanvasWidth - static_cast<double>(c.spanX) * c.scale) * 0.5;
  c.offsetY = (kPickerCanvasHeight - static_cast<double>(c.spanY) * c.scale) * 0.5;
  return c;
}

MonitorPickerModel::MonitorPickerModel(std::vector<session::Monitor> items, Completion completion,
                                       std::function<void(const std::vector<session::Screen> &)> highlight)
    : items_(std::move(items)), completion_(std::move(completion)), highlight_(std::move(highlight)) {}

std::vector<PickerTile> MonitorPickerModel::tiles() const {
  const PickerCanvas c = picker_canvas(items_);
  std::vector<PickerTile> out;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const auto &m = items_[i];
    PickerTile t;
    // A screen left of or above the origin has negative coordinates; subtracting the minimum
    // brings the outermost one to the offset.
    t.x = c.offsetX + static_cast<double>(m.x - c.minX) * c.scale;
    t.y = c.offsetY + static_cast<double>(m.y - c.minY) * c.scale;
    t.width = static_cast<double>(m.width) * c.scale;
    t.height = static_cast<double>(m.height) * c.scale;
    t.selected = m.selected;
    t.enabled = !m.frozen;
    // The format key takes three integers in order.
    std::string name = tr("Monitor %lld, %lldx%lld");
    // Each pass fills the first placeholder still left, so the order is number, width, height. A
    // translation with fewer placeholders ends the loop early.
    for (const std::int64_t v : {static_cast<std::int64_t>(i + 1), m.width, m.height}) {
      const auto at = name.find("%lld");
      if (at == std::string::npos) break;
      name.replace(at, 4, std::to_string(v));
    }
    t.accessible_name = name;
    out.push_back(std::move(t));
  }
  return out;
}

bool MonitorPickerModel::can_apply() const {
  return std::any_of(items_.begin(), items_.end(), [](const auto &m) { return m.selected; });
}

// The index is that of the tile, as tiles() keeps the order of the items.
void MonitorPickerModel::toggle(std::size_t index, bool on) {
  if (answered_ || index >= items_.size() || items_[index].frozen) return;
  items_[index].selected = on;
  // This may alter monitors other than the one toggled, so the lit screens are collected afresh
  // from the whole list.
  session::Monitor::constrainSelection(items_);
  std::vector<session::Screen> screens;
  for (const auto &m : items_)
    if (m.selected) screens.push_back(m.screen);
  if (highlight_) highlight_(screens);
}

void MonitorPickerModel::answer(std::optional<std::vector<session::Monitor>> value) {
  // One answer only: a later Apply, Cancel or screen change does nothing.
  if (answered_) return;
  // Set before calling out, so a callback that calls back into the model finds it already
  // answered. The highlight goes dark before the completion runs.
  answered_ = true;
  disappear();
  if (completion_) completion_(std::move(value));
}

void MonitorPickerModel::apply() {
  // With nothing selected the picker stays open and unanswered.
  if (!can_apply()) return;
  std::vector<session::Monitor> chosen;
  for (const auto &m : items_)
    if (m.selected) chosen.push_back(m);
  answer(std::move(chosen));
}

void MonitorPickerModel::cancel() { answer(std::nullopt); }

void MonitorPickerModel::screens_changed(std::vector<session::Monitor> fresh) {
  if (answered_) return;
  if (fresh.empty()) {
    answer(std::nullopt);
    return;
  }
  for (auto &f : fresh) {
    // Matched by position and size, so a screen that moved or changed resolution comes back
    // unselected.
    f.selected = std::any_of(items_.begin(), items_.end(), [&](const auto &m) {
      return m.selected && m.x == f.x && m.y == f.y && m.width == f.width && m.height == f.height;
    });
    f.frozen = false;
  }
  session::Monitor::constrainSelection(fresh);
  // Replaced only now, because the matching above reads the old list.
  items_ = std::move(fresh);
  // The lit monitors follow: one unplugged (or picked no more) is lit no
  // longer. Its highlight window stayed over the monitors left, holding
  // what was under it when it showed (the picker, as it was then).
  std::vector<session::Screen> screens;
  for (const auto &m : items_)
    if (m.selected) screens.push_back(m.screen);
  if (highlight_) highlight_(screens);
}

// Only clears the highlight; it gives no answer by itself.
void MonitorPickerModel::disappear() {
  if (highlight_) highlight_({});
}

}  // namespace zul::viewer::toolbar
