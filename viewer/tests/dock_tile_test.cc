/*
 * Checks the dock tile's label arithmetic on a 128 by 128 tile with a made-up linear font, so that
 * each expected number can be worked out by hand, and then the redraw count and refresher as
 * labels come and go.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "app/dock_tile.hpp"

namespace zul::viewer {
namespace {

// A font whose line is 1.2 points per point (ceiled) and whose glyphs are
// 0.6 points wide per point.
TileFont tile_test_font() {
  // At size 28.8, "ab" gets a line of ceil(34.56) = 35 and a width of 2 * 28.8 * 0.6 = 34.56.
  return {[](double size) { return std::ceil(size * 1.2); },
          [](const std::string &text, double size) { return static_cast<double>(text.size()) * size * 0.6; }};
}

TEST(ViewerDockTile, Geometry) {
  const auto layout = layout_tile_label(128, 128, "ab", tile_test_font());
  EXPECT_DOUBLE_EQ(layout.icon_area.x, 12.5);
  EXPECT_DOUBLE_EQ(layout.icon_area.width, 103);
  EXPECT_DOUBLE_EQ(layout.corner_radius, 103.0 * 185 / 824);
  EXPECT_DOUBLE_EQ(layout.band.height, 128 * 0.288);
  EXPECT_DOUBLE_EQ(layout.band.y, 12.5);
  // Start size (band + 2 * -0.009 H) / 1.2, which fits two glyphs.
  EXPECT_DOUBLE_EQ(layout.font_size, (128 * 0.288 - 2 * 0.009 * 128) / 1.2);
  EXPECT_DOUBLE_EQ(layout.text.x, 12.5 + 103 * 0.07);
  EXPECT_DOUBLE_EQ(layout.text.width, 103 - 2 * 103 * 0.07);
  EXPECT_DOUBLE_EQ(layout.text.height, std::ceil(layout.font_size * 1.2));
}

TEST(ViewerDockTile, LongLabelStopsAtTheMinimumSize) {
  // Even at the floor of 128 * 0.211 = 27.008, 60 glyphs are about 972 wide, so the size ends in
  // [27.008, 28.008).
  const auto layout = layout_tile_label(128, 128, std::string(60, 'w'), tile_test_font());
  EXPECT_GE(layout.font_size, 128 * 0.211);
  EXPECT_LT(layout.font_size - 1, 128 * 0.211);
}

TEST(ViewerDockTile, RecorderAndRefresher) {
  DockTile tile;
  tile.set_label(std::string("A"));
  EXPECT_TRUE(tile.has_refresher());
  tile.set_label(std::string("B"));
  EXPECT_EQ(tile.label(), "B");
  EXPECT_TRUE(tile.has_refresher());
  tile.became_active();
  EXPECT_EQ(tile.redisplay_count(), 3);
  tile.set_label(std::nullopt);
  EXPECT_FALSE(tile.has_refresher());
  tile.appearance_changed();
  // Clearing the label and the appearance change after it add one redisplay between them, not two.
  EXPECT_EQ(tile.redisplay_count(), 4);
  EXPECT_TRUE(tile_is_dark(std::string("RegularDark")));
  EXPECT_FALSE(tile_is_dark(std::nullopt));
  EXPECT_FALSE(tile_is_dark(std::string("regulardark")));
}

}  // namespace
}  // namespace zul::viewer
