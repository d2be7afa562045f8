/*
 * Works out where a label band sits on an application tile, and keeps the label and badge of one
 * process-wide tile. The setters store the new value before calling the listener, which can then
 * read it back through the getters. A label also arms the refresher, without which appearance and
 * activation events count no redisplay.
 */
#include "app/dock_tile.hpp"

#include <cmath>

namespace zul::viewer {

TileLayout layout_tile_label(double width, double height, const std::string &label, const TileFont &font) {
  TileLayout out;
  const double inset_x = width * 100 / 1024;
  const double inset_y = height * 100 / 1024;
  out.icon_area = {inset_x, inset_y, width - 2 * inset_x, height - 2 * inset_y};
  out.corner_radius = out.icon_area.width * 185 / 824;
  const double p = out.icon_area.width * 0.07;
  const double text_width = out.icon_area.width - 2 * p;
  out.band = {out.icon_area.x, out.icon_area.y, out.icon_area.width, height * 0.288};
  // Line height per point, measured at 100 so that the rounding up in line_height weighs little.
  const double k = font.line_height(100) / 100;
  double size = (out.band.height + 2 * (-0.009 * height)) / k;
  const double minimum = height * 0.211;
  while (font.width(label, size) > text_width) {
    // At height 1000 the floor is 211: 211.5 stays, even if the text is still too wide.
    if (size - 1 < minimum) break;
    size -= 1;
  }
  out.font_size = size;
  const double line = font.line_height(size);
  out.text = {out.band.x + p, out.band.y + out.band.height / 2 - line / 2, text_width, line};
  return out;
}

bool tile_is_dark(const std::optional<std::string> &icon_appearance_theme) {
  return icon_appearance_theme == "RegularDark";
}

DockTile &DockTile::shared() {
  static DockTile tile;
  return tile;
}

void DockTile::set_label(std::optional<std::string> label) {
  label_ = std::move(label);
  ++redisplays_;
  refresher_ = label_.has_value();
  if (changed_) changed_();
}

void DockTile::set_badge_label(std::optional<std::string> badge) {
  // An equal badge does not reach the listener, whereas set_label notifies on every call.
  if (badge == badge_) return;
  badge_ = std::move(badge);
  if (changed_) changed_();
}

void DockTile::appearance_changed() {
  if (refresher_) ++redisplays_;
}

void DockTile::became_active() {
  if (refresher_) ++redisplays_;
}

}  // namespace zul::viewer
