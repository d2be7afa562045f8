/*
 * Checks how a set of monitors becomes a remote layout: which neighbours touch, which may be
 * selected together, which is primary, and how heads are placed when scaled. mon builds a Monitor
 * from plain numbers, and heads_of turns a result back into numbers for comparison. Several of the
 * tested functions change the list they are given, so tests look at the same vector after the
 * call. Tables name each case through SCOPED_TRACE, which puts the name in a failure message.
 */
#include "session/model/monitor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace zul::viewer::session {
namespace {

Monitor mon(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, std::int64_t scale = 1,
            std::string name = {}) {
  auto screen = std::make_shared<ScreenDescription>();
  screen->name = std::move(name);
  // The same numbers go into the screen description and the Monitor, so a test gets the same
  // geometry from either.
  screen->x = static_cast<double>(x), screen->y = static_cast<double>(y);
  screen->width = static_cast<double>(w), screen->height = static_cast<double>(h);
  screen->scale = static_cast<double>(scale);
  Monitor m;
  m.screen = screen;
  m.x = x, m.y = y, m.width = w, m.height = h, m.scale = scale;
  return m;
}

using Rect = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
std::vector<Rect> heads_of(const Monitor::Layout &l) {
  std::vector<Rect> out;
  // Heads are held by pointer, and comparing those would compare identity; the tuples compare the
  // positions and sizes.
  for (const auto &h : l.layout->heads()) out.emplace_back(h->x, h->y, h->width, h->height);
  return out;
}

struct LayoutCase {
  const char *what;
  std::vector<Monitor> monitors;
  bool high_density;
  std::shared_ptr<ZulCocoaDisplayCaps> caps;
  // Whether the result should report scaling. It is true even when every scale is 1, and false
  // when the layout fell back to points.
  bool scaled;
  std::vector<Rect> heads;
};

TEST(MonitorLayout, BuildsHeadsByTheScalingRules) {
  auto caps = [](std::uint32_t w, std::uint32_t h) { return std::make_shared<ZulCocoaDisplayCaps>(4, w, h); };
  // A scaled head pushes its neighbour: 1920 * 2 = 3840 is where the second one starts. The caps
  // apply per head, as 7680 in total passes a cap of 4096, while 3840 against 3000 puts the whole
  // layout back in points. Heads left of 0 shift everything: x -1280 becomes 0 and x 0 becomes
  // 1280.
  const std::vector<LayoutCase> cases = {
      {"two 1080p screens side by side", {mon(0, 0, 1920, 1080), mon(1920, 0, 1920, 1080)}, true, nullptr, true,
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      {"both at scale 2 within caps 4096", {mon(0, 0, 1920, 1080, 2), mon(1920, 0, 1920, 1080, 2)}, true,
       caps(4096, 4096), true, {{0, 0, 3840, 2160}, {3840, 0, 3840, 2160}}},
      {"caps 3000 keep points", {mon(0, 0, 1920, 1080, 2), mon(1920, 0, 1920, 1080, 2)}, true, caps(3000, 3000),
       false, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      {"a zero cap keeps points", {mon(0, 0, 1920, 1080, 2), mon(1920, 0, 1920, 1080, 2)}, true, caps(0, 4096), false,
       {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      {"a zero cap with scale 1 still scales", {mon(0, 0, 1920, 1080), mon(1920, 0, 1920, 1080)}, true, caps(0, 0),
       true, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      {"A at scale 2 pushes B to 2000", {mon(0, 0, 1000, 800, 2), mon(1000, 0, 1000, 800)}, true, nullptr, true,
       {{0, 0, 2000, 1600}, {2000, 0, 1000, 800}}},
      {"scale 2 between neighbours joined above",
       {mon(1000, 300, 1000, 800, 2), mon(0, 300, 1000, 800), mon(2000, 300, 1000, 800), mon(0, 0, 3000, 300)},
       true, nullptr, false,
       {{1000, 300, 1000, 800}, {0, 300, 1000, 800}, {2000, 300, 1000, 800}, {0, 0, 3000, 300}}},
      {"scales 2 and 3 together", {mon(0, 0, 1000, 800, 2), mon(1000, 0, 1000, 800, 3)}, true, nullptr, false,
       {{0, 0, 1000, 800}, {1000, 0, 1000, 800}}},
      {"high density off", {mon(0, 0, 1000, 800, 2), mon(1000, 0, 1000, 800, 2)}, false, nullptr, false,
       {{0, 0, 1000, 800}, {1000, 0, 1000, 800}}},
      {"negative x starts heads at 0", {mon(-1280, 100, 1280, 720), mon(0, 0, 1920, 1080)}, true, nullptr, true,
       {{0, 100, 1280, 720}, {1280, 0, 1920, 1080}}},
      {"no monitors", {}, true, nullptr, false, {}},
  };
  // The case is copied because the table is const, and the copy's monitors are compared with their
  // state before the call.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = c.monitors;
    const auto result = Monitor::buildLayout(c.monitors, c.high_density, c.caps);
    EXPECT_EQ(result.scaled, c.scaled);
    EXPECT_EQ(heads_of(result), c.heads);
    // With high density off, building a layout must leave the monitors' widths alone.
    if (!c.high_density) {
      for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.monitors[i].width, before[i].width);
    }
  }
}

TEST(MonitorLayout, HeadsCarryNamePrimaryAndUnscaledDpi) {
  std::vector<Monitor> m = {mon(0, 0, 1000, 800, 2, "Built-in"), mon(1000, 0, 1000, 800, 2)};
  m[0].dpi = 220;
  // The primary must be assigned before the layout is built, since the heads take the flag over
  // from the monitors.
  Monitor::assignPrimary(m, m[1].screen);
  const auto r = Monitor::buildLayout(m, true);
  ASSERT_EQ(r.layout->heads().size(), 2u);
  EXPECT_EQ(r.layout->heads()[0]->name, std::optional<std::string>("Built-in"));
  EXPECT_EQ(r.layout->heads()[1]->name, std::optional<std::string>(""));
  EXPECT_FALSE(r.layout->heads()[0]->isPrimary);
  EXPECT_TRUE(r.layout->heads()[1]->isPrimary);
  // The value stays at 220 although the monitor has scale 2.
  EXPECT_EQ(r.layout->heads()[0]->dpi, 220u);
}

TEST(MonitorLayout, ValuesPastTheFieldAreClippedNotWrapped) {
  // 2^33 cut to 32 bits would be 0, a head without width; the expected value is the largest the
  // field holds.
  std::vector<Monitor> m = {mon(0, 0, std::int64_t{1} << 33, 100)};
  const auto r = Monitor::buildLayout(m, false);
  EXPECT_EQ(r.layout->heads()[0]->width, std::numeric_limits<std::uint32_t>::max());
}

TEST(MonitorAdjacency, CornersAreNotNeighbours) {
  // corner meets a in the single point (100, 100), while right shares the edge x = 100 from y 50
  // to 100, and below the edge y = 100 from x 50 to 100.
  const Monitor a = mon(0, 0, 100, 100), corner = mon(100, 100, 100, 100), right = mon(100, 50, 100, 100),
                below = mon(50, 100, 100, 100);
  EXPECT_FALSE(a.isAdjacent(corner));
  EXPECT_EQ(a.directionalAdjacency(corner), 0);
  // The answer tells where the argument lies as seen from the object, so swapping the two gives
  // the opposite direction.
  EXPECT_EQ(a.directionalAdjacency(right), kRightOf);
  EXPECT_EQ(right.directionalAdjacency(a), kLeftOf);
  EXPECT_EQ(a.directionalAdjacency(below), kBelow);
  EXPECT_EQ(below.directionalAdjacency(a), kAbove);
  for (std::uint8_t code : {kBelow, kLeftOf, kAbove, kRightOf})
    EXPECT_EQ(opposite_direction(opposite_direction(code)), code);
  EXPECT_EQ(opposite_direction(kBelow), kAbove);
  EXPECT_EQ(opposite_direction(kLeftOf), kRightOf);
}

TEST(MonitorSelection, StaysOneGroupOfNeighbours) {
  struct Case {
    const char *what;
    std::vector<bool> selected, frozen;
  };
  // The monitors stand in a row, and frozen means the selection of that one may not be changed.
  // Removing B from A B C would leave A and C apart; with only A selected, adding C would do the
  // same. With A and B selected, C touches B and may join.
  const std::vector<Case> cases = {
      {"A B C selected: B is a cut", {true, true, true}, {false, true, false}},
      {"A B selected: all free", {true, true, false}, {false, false, false}},
      {"only A: C is out of reach", {true, false, false}, {false, false, true}},
      {"nothing selected", {false, false, false}, {false, false, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Monitor> m = {mon(0, 0, 100, 100), mon(100, 0, 100, 100), mon(200, 0, 100, 100)};
    // frozen starts as the opposite of what is expected, so a value that constrainSelection fails
    // to write shows up as an error.
    for (std::size_t i = 0; i < 3; ++i) m[i].selected = c.selected[i], m[i].frozen = !c.frozen[i];
    Monitor::constrainSelection(m);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m[i].frozen, c.frozen[i]) << i;
  }
}

TEST(MonitorSelection, ARingHasNoCutVertex) {
  // 2×2 grid, all selected: every one can be removed.
  std::vector<Monitor> m = {mon(0, 0, 100, 100), mon(100, 0, 100, 100), mon(0, 100, 100, 100),
                            mon(100, 100, 100, 100)};
  // Taking out one corner leaves three monitors in an L, still joined by their edges; the diagonal
  // pair does not count as touching.
  for (auto &x : m) x.selected = true;
  Monitor::constrainSelection(m);
  for (const auto &x : m) EXPECT_FALSE(x.frozen);
}

TEST(MonitorPrimary, FallsBackToTheFirst) {
  std::vector<Monitor> m = {mon(0, 0, 10, 10), mon(10, 0, 10, 10)};
  m[1].isPrimary = true;
  // The new description belongs to no monitor in the list, so the first becomes primary and the
  // flag set on the second is cleared.
  Monitor::assignPrimary(m, std::make_shared<ScreenDescription>());
  EXPECT_TRUE(m[0].isPrimary);
  EXPECT_FALSE(m[1].isPrimary);
  Monitor::assignPrimary(m, m[1].screen);
  EXPECT_FALSE(m[0].isPrimary);
  EXPECT_TRUE(m[1].isPrimary);
}

TEST(MonitorScreens, DpiClampAndNotch) {
  EXPECT_EQ(monitor_dpi(1920, 0), 96u);
  EXPECT_EQ(monitor_dpi(1920, -3), 96u);
  // 1920 pixels over 508 mm, at 25.4 mm to the inch, are exactly 96. An unknown width, 0 or
  // negative, gives 96 as well.
  EXPECT_EQ(monitor_dpi(1920, 508), 96u);
  EXPECT_EQ(monitor_dpi(1920, 600), 82u);  // 81.28 rounds up
  // 10 pixels over 1000 mm come to about 0.25 and are raised to the lower bound of 10; the next
  // case is held at the upper bound of 10000. NaN ends at the lower bound.
  EXPECT_EQ(monitor_dpi(10, 1000), 10u);
  EXPECT_EQ(monitor_dpi(1e9, 1), 10000u);
  EXPECT_EQ(monitor_dpi(std::nan(""), 100), 10u);

  auto s = std::make_shared<ScreenDescription>();
  // Fractions are cut, not rounded: 1512.7 becomes 1512 and scale 2.5 becomes 2. The notch comes
  // off the height, 982 - 32 = 950.
  s->x = -1512, s->y = 0, s->width = 1512.7, s->height = 982, s->scale = 2.5, s->width_mm = 0, s->notch_height = 32;
  const auto all = Monitor::all({s});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].x, -1512);
  EXPECT_EQ(all[0].width, 1512);
  EXPECT_EQ(all[0].height, 950);
  EXPECT_EQ(all[0].scale, 2);
  EXPECT_EQ(all[0].dpi, 96u);
  EXPECT_FALSE(all[0].selected || all[0].frozen || all[0].isPrimary);
}

}  // namespace
}  // namespace zul::viewer::session
