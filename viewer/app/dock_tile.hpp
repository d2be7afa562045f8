// The application tile's label: while a connected window has an alias the
// tile shows the icon with the alias in a band across its lower part. This
// desktop's docks draw no label, so the label is recorded and its geometry
// computed as a tile would draw it; the count badge reaches the dock (its
// listener sends it on).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zul::viewer {

struct TileRect {
  double x = 0, y = 0, width = 0, height = 0;  // y grows upwards
  bool operator==(const TileRect &) const = default;
};

// Font measurement of the bold system font.
struct TileFont {
  // ceil(ascender - descender + leading) at the given size.
  std::function<double(double size)> line_height;
  std::function<double(const std::string &text, double size)> width;
};

struct TileLayout {
  TileRect icon_area;   // the artwork square
  double corner_radius = 0;
  TileRect band;
  double font_size = 0;
  TileRect text;        // centred, truncated in the middle when too long
};

// W x H tile bounds; the font shrinks one point at a time until the label
// fits or the next size would fall below 0.211 H.
TileLayout layout_tile_label(double width, double height, const std::string &label, const TileFont &font);

// Dark when the global icon appearance is "RegularDark".
bool tile_is_dark(const std::optional<std::string> &icon_appearance_theme);

class DockTile {
 public:
  static DockTile &shared();
  // With a text: show it (and keep a refresher); without: the plain icon.
  void set_label(std::optional<std::string> label);
  const std::optional<std::string> &label() const { return label_; }
  // The count badge ("2"), or none for no badge.
  void set_badge_label(std::optional<std::string> badge);
  const std::optional<std::string> &badge_label() const { return badge_; }
  bool has_refresher() const { return refresher_; }
  int redisplay_count() const { return redisplays_; }
  // The refresher's triggers: the appearance setting changed, or the
  // application became active.
  void appearance_changed();
  void became_active();
  // Told after the label or the badge changed (the desktop's dock follows).
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  std::function<void()> changed_;
  std::optional<std::string> label_;
  std::optional<std::string> badge_;
  bool refresher_ = false;
  int redisplays_ = 0;
};

}  // namespace zul::viewer
