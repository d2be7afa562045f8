// Geometry between server pixels and local points, and the screen pairing.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <zul/seamless/geometry.hpp>
#include <zul/seamless/window_manager.hpp>

namespace {

namespace zs = zul::seamless;
namespace g = zul::seamless::geometry;

TEST(SeamlessGeometry, ConversionsFromDoubleSaturateAndNanIsZero) {
  EXPECT_EQ(zs::to_u32(std::nan("")), 0u);
  EXPECT_EQ(zs::to_u32(-5.5), 0u);
  EXPECT_EQ(zs::to_u32(1e12), 4294967295u);
  EXPECT_EQ(zs::to_u32(12.9), 12u);
  EXPECT_EQ(zs::to_i32(std::nan("")), 0);
  EXPECT_EQ(zs::to_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(zs::to_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(zs::to_i32(-3.7), -3);
  EXPECT_EQ(zs::to_i32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

TEST(SeamlessGeometry, CentreOnASharedEdgeBelongsToTheRightOrLowerHead) {
  const std::vector<zs::ServerRect> side{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  // Centre x = 1820 + 200/2 = 1920: the right head.
  EXPECT_EQ(g::find_display_for_window(1820, 100, 200, 100, side), 1u);
  EXPECT_EQ(g::find_display_for_window(1819, 100, 200, 100, side), 0u);
  const std::vector<zs::ServerRect> stacked{{0, 0, 1920, 1080}, {0, 1080, 1920, 1080}};
  EXPECT_EQ(g::find_display_for_window(0, 1030, 100, 100, stacked), 1u);
  EXPECT_FALSE(g::find_display_for_window(5000, 0, 10, 10, side));
  EXPECT_FALSE(g::find_display_for_window(0, 0, 10, 10, {}));
}

TEST(SeamlessGeometry, HugeValuesBehaveAsTheLargestSignedValue) {
  const std::vector<zs::ServerRect> huge{{0x80000000u, 0, 0xFFFFFFFFu, 100}};
  // The head starts at 2147483647 and ends there too (saturated): empty.
  EXPECT_FALSE(g::find_display_for_window(2147483647, 50, 0, 0, huge));
  // A window of the largest size: centre x = 0 + 2147483647 / 2.
  const std::vector<zs::ServerRect> wide{{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  EXPECT_EQ(g::find_display_for_window(2147483000, 2147483000, 0xFFFFFFFFu, 0xFFFFFFFFu, wide), std::nullopt);
  EXPECT_EQ(g::find_display_for_window(0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, wide), 0u);
  // Squares that overflow saturate; the first head wins the tie.
  const std::vector<zs::ServerRect> far{{0, 0, 1, 1}, {0, 0, 1, 1}};
  auto n = g::nearest_display_clamped(std::numeric_limits<std::int32_t>::min(), 2147483647, 0, 0, far);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, 0u);
}

TEST(SeamlessGeometry, NearestHeadAndTheLeastMoveIntoIt) {
  const std::vector<zs::ServerRect> heads{{0, 0, 1920, 1080}, {2920, 0, 1920, 1080}};
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    zs::geometry::NearestHead want;
  } cases[] = {
      {2000, 100, 400, 300, {0, 1520, 100}},  // centre 2200 nearer the first head: pushed in by the least
      {2500, 100, 400, 300, {1, 2920, 100}},  // centre 2700 nearer the second
      {2220, -50, 400, 300, {0, 1520, 0}},    // equally far (centre 2420): the first; y pulled to 0
      {100, 200, 3000, 300, {0, 0, 200}},     // wider than the head: its left edge
      {100, 200, 400, 300, {0, 100, 200}},    // already inside: unchanged
  };
  for (const Case &c : cases) {
    auto n = g::nearest_display_clamped(c.x, c.y, c.w, c.h, heads);
    ASSERT_TRUE(n) << c.x;
    EXPECT_EQ(*n, c.want) << c.x;
  }
  EXPECT_FALSE(g::nearest_display_clamped(0, 0, 1, 1, {}));
}

TEST(SeamlessGeometry, LocalFramesToServerRectangles) {
  // Empty map: the built-in 1800 x 1130 display.
  EXPECT_EQ(g::macos_frame_to_server_multi({}, 10, 20, 100, 100), (zs::WindowRect{10, 1010, 100, 100}));
  // Retina: 1440 x 900 points on 2880 x 1800 pixels.
  const std::vector<zs::StreamedHead> retina{{{0, 0, 2880, 1800}, {0, 0, 1440, 900}}};
  EXPECT_EQ(g::macos_frame_to_server_multi(retina, 0, 0, 1440, 900), (zs::WindowRect{0, 0, 2880, 1800}));
  // Centre outside every entry: the first entry, possibly negative.
  EXPECT_EQ(g::macos_frame_to_server_multi(retina, -1000, 0, 100, 100), (zs::WindowRect{-2000, 1600, 200, 200}));
  // NaN and huge frames stay in range.
  auto r = g::macos_frame_to_server_multi(retina, std::nan(""), 0, 1e20, -5);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.width, 4294967295u);
  EXPECT_EQ(r.height, 0u);
  // A local size of 0 maps 1:1.
  const std::vector<zs::StreamedHead> flat{{{0, 0, 100, 100}, {0, 0, 0, 0}}};
  EXPECT_EQ(g::macos_frame_to_server_multi(flat, 5, 5, 10, 10), (zs::WindowRect{5, 85, 10, 10}));
}

TEST(SeamlessGeometry, LocalPointsToServerPixels) {
  const std::vector<zs::StreamedHead> retina{{{0, 0, 2880, 1800}, {0, 0, 1440, 900}}};
  EXPECT_EQ(g::macos_point_to_server_multi(retina, 100, 800, 900), (g::ServerPoint{200, 200}));
  // The top edge (y = 900) is outside the half-open entry: the flip.
  EXPECT_EQ(g::macos_point_to_server_multi(retina, 100, 900, 1000), (g::ServerPoint{100, 100}));
  // Below the fallback: clamped to 0.
  EXPECT_EQ(g::macos_point_to_server_multi({}, -5, 2000, 1080), (g::ServerPoint{0, 0}));
}

zs::DisplayInfo pairing_screen(const char *label, double x, double y) {
  zs::ScreenSnapshot s{label, {x, y, 1440, 900}, {x, y, 1440, 875}, 1, false};
  return zs::display_info_of(s);
}

TEST(SeamlessGeometry, ScreensPairWithHeadsInReadingOrder) {
  // Side by side; heads given right first: (0,0) pairs with (0,0).
  std::vector<zs::DisplayInfo> two{pairing_screen("a-0", 0, 0), pairing_screen("b-1", 1440, 0)};
  std::vector<zs::HeadRecord> heads{{"r", 1920, 0, 1920, 1080, std::nullopt}, {"l", 0, 0, 1920, 1080, 120u}};
  auto pairs = zs::pair_screens_with_heads(two, heads);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(two[0].server_x, 0u);
  EXPECT_EQ(two[0].dpi, 120u);
  EXPECT_EQ(two[1].server_x, 1920u);
  EXPECT_EQ(two[1].dpi, 96u);
  // Same origin x: the higher screen first.
  std::vector<zs::DisplayInfo> column{pairing_screen("low-0", 0, 0), pairing_screen("high-1", 0, 900)};
  zs::pair_screens_with_heads(column, {{"top", 0, 0, 100, 100, std::nullopt}, {"bottom", 0, 100, 100, 100, std::nullopt}});
  EXPECT_EQ(column[1].server_y, 0u);
  EXPECT_EQ(column[0].server_y, 100u);
  // Three heads, two screens: the last head in order stays unpaired;
  // unsigned comparison puts a head with the top bit after x = 0.
  std::vector<zs::DisplayInfo> pair{pairing_screen("a-0", 0, 0), pairing_screen("b-1", 1440, 0)};
  auto p3 = zs::pair_screens_with_heads(
      pair, {{"big", 0x80000000u, 0, 10, 10, std::nullopt}, {"zero", 0, 0, 10, 10, std::nullopt},
             {"mid", 500, 0, 10, 10, std::nullopt}});
  ASSERT_EQ(p3.size(), 2u);
  EXPECT_EQ(pair[0].server_x, 0u);
  EXPECT_EQ(pair[1].server_x, 500u);
  // More screens than heads: the surplus stays unmatched, out of the map.
  std::vector<zs::DisplayInfo> many{pairing_screen("a-0", 0, 0), pairing_screen("b-1", 1440, 0)};
  zs::pair_screens_with_heads(many, {{"only", 0, 0, 10, 10, std::nullopt}});
  EXPECT_FALSE(many[1].matched);
  EXPECT_EQ(zs::streamed_heads_of(many).size(), 1u);
  // Unpaired defaults: the frame's size, truncated.
  EXPECT_EQ(many[1].server_width, 1440u);
}

}  // namespace
