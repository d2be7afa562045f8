/*
 * Table-driven checks of a window frame's life between runs: its text form, its restoring at
 * start, and its rescue once monitors go. Kept text is parsed into a place, a size and a maximised
 * flag; that frame is then fitted to the work areas of the monitors present, and a frame already
 * on screen is moved only when too little of it is left there. Each test runs one loop over its
 * own table, and the failure message names the case. The monitor list is ordered: its first entry
 * is the fallback.
 */
#include "session/model/window_frame.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::session {
namespace {

// A monitor at (x, y) of w x h whose work area leaves a 32-point panel at the top.
MonitorArea monitor(int x, int y, int w, int h, int panel = 32) {
  // The second rectangle is lowered by the panel and shortened by as much, so the bottom edge
  // stays put: a 768-high monitor at y 0 has a work area from 32 to 768, 736 high. A panel of 0
  // makes both rectangles equal.
  return MonitorArea{{x, y, w, h}, {x, y + panel, w, h - panel}};
}

// Two numbers are a size, four are a place and then a size, and one trailing word may mark the
// frame maximised. Three or five numbers are refused, as is a leading plus sign. A place may be
// negative, since a monitor can lie left of the origin, but a size may not.
TEST(WindowFrame, KeptTextReadsBackAndHandWrittenJunkIsNothingKept) {
  struct Case {
    const char *text;
    // Empty means the whole text is refused; no part of a bad text is used.
    std::optional<KeptFrame> want;
  };
  const Case cases[] = {
      {"200 120 1600 1000", KeptFrame{FramePoint{200, 120}, 1600, 1000, false}},
      {"-1280 0 800 600 maximized", KeptFrame{FramePoint{-1280, 0}, 800, 600, true}},
      {"1600 1000", KeptFrame{std::nullopt, 1600, 1000, false}},
      {"  1600\t1000  maximized ", KeptFrame{std::nullopt, 1600, 1000, true}},
      {"", std::nullopt},
      {"maximized", std::nullopt},
      {"1600", std::nullopt},
      {"1 2 3", std::nullopt},
      {"0 0 0 600", std::nullopt},        // no width
      {"0 0 800 -600", std::nullopt},     // a negative height
      {"1600x1000", std::nullopt},        // another notation
      {"0 0 800 600 fullscreen", std::nullopt},
      {"0 0 800 600 maximized maximized", std::nullopt},
      {"0 0 99999 600", std::nullopt},    // beyond what X11 can hold
      {"0 0 800 600 7", std::nullopt},
      {"0x10 0 800 600", std::nullopt},
      {"+5 0 800 600", std::nullopt},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_kept_frame(c.text), c.want) << '"' << c.text << '"';
    if (c.want) {
      // The round trip compares frames, not texts, because writing need not give back the spacing
      // that was read, as with the case padded by blanks and a tab.
      EXPECT_EQ(parse_kept_frame(kept_frame_text(*c.want)), c.want) << kept_frame_text(*c.want);
    }
  }
  EXPECT_EQ(kept_frame_key("Belvar ZUL"), "windowFrame@Belvar ZUL");
}

// Size is settled before place. A 1600x1000 frame at (200, 40) shrinks to the laptop's 1366x736
// work area, which leaves x no room but 0 and y none but 32. A frame half past the right edge
// slides in to 1920 - 800 = 1120, while one showing just 70 points of its top edge loses its
// place.
TEST(WindowFrame, RestoredOnTheMonitorsThereAreNow) {
  const auto laptop = monitor(0, 0, 1366, 768);
  const auto big = monitor(0, 0, 1920, 1080);
  const auto right = monitor(1920, 0, 1280, 1024, 0);
  struct Case {
    const char *what;
    std::optional<KeptFrame> kept;
    std::vector<MonitorArea> monitors;
    // False drops the place only; the size and the maximised flag are still restored.
    bool place_allowed;
    WindowSizes sizes;
    // Empty leaves the placing to the window manager.
    std::optional<FramePoint> place;
    bool maximised;
  };
  const Case cases[] = {
      {"nothing kept: the first size of the first monitor", std::nullopt, {big}, true, {1024, 768, 640, 400},
       std::nullopt, false},
      {"kept size and place on the same monitor", KeptFrame{FramePoint{100, 80}, 1600, 1000, false}, {big}, true,
       {1600, 1000, 640, 400}, FramePoint{100, 80}, false},
      {"maximised is kept with the size it goes back to", KeptFrame{FramePoint{100, 80}, 1200, 900, true}, {big},
       true, {1200, 900, 640, 400}, FramePoint{100, 80}, true},
      {"larger than the smaller screen now: fitted, moved onto it",
       KeptFrame{FramePoint{200, 40}, 1600, 1000, false}, {laptop}, true, {1366, 736, 640, 400}, FramePoint{0, 32},
       false},
      {"on a monitor removed since: the first monitor, the window manager's place",
       KeptFrame{FramePoint{2000, 100}, 1200, 1000, false}, {laptop}, true, {1200, 736, 640, 400}, std::nullopt,
       false},
      {"on the second monitor, still there", KeptFrame{FramePoint{2000, 100}, 1200, 900, false}, {big, right}, true,
       {1200, 900, 640, 400}, FramePoint{2000, 100}, false},
      {"the second monitor's height is its own", KeptFrame{FramePoint{2000, 100}, 1200, 1024, false}, {big, right},
       true, {1200, 1024, 640, 400}, FramePoint{2000, 0}, false},
      {"far off every monitor", KeptFrame{FramePoint{-9000, -9000}, 800, 600, false}, {big}, true,
       {800, 600, 640, 400}, std::nullopt, false},
      {"top edge above the screen: off", KeptFrame{FramePoint{100, -50}, 800, 600, false}, {big}, true,
       {800, 600, 640, 400}, std::nullopt, false},
      {"only a sliver of the top edge on the monitor", KeptFrame{FramePoint{1850, 100}, 800, 600, false}, {big},
       true, {800, 600, 640, 400}, std::nullopt, false},
      {"half of it beyond the right edge: moved in", KeptFrame{FramePoint{1500, 100}, 800, 600, false}, {big}, true,
       {800, 600, 640, 400}, FramePoint{1120, 100}, false},
      {"another window shows: size only", KeptFrame{FramePoint{100, 80}, 1600, 1000, true}, {big}, false,
       {1600, 1000, 640, 400}, std::nullopt, true},
      {"kept without a place", KeptFrame{std::nullopt, 1600, 1000, false}, {laptop}, true, {1366, 736, 640, 400},
       std::nullopt, false},
      {"smaller than the minimum: the minimum", KeptFrame{FramePoint{10, 40}, 200, 100, false}, {big}, true,
       {640, 400, 640, 400}, FramePoint{10, 40}, false},
      {"no monitor known: the kept size, no place", KeptFrame{FramePoint{10, 40}, 1600, 1000, false}, {}, true,
       {1600, 1000, 640, 400}, std::nullopt, false},
  };
  for (const auto &c : cases) {
    const auto got = restored_frame(c.kept, c.monitors, c.place_allowed);
    EXPECT_EQ(got.sizes, c.sizes) << c.what << ": " << got.sizes.width << "x" << got.sizes.height << " min "
                                  << got.sizes.min_width << "x" << got.sizes.min_height;
    EXPECT_EQ(got.place, c.place) << c.what << ": " << (got.place ? got.place->x : -1) << ","
                                  << (got.place ? got.place->y : -1);
    EXPECT_EQ(got.maximised, c.maximised) << c.what;
    // A note is expected exactly when a frame was kept, even if its place was then dropped.
    EXPECT_EQ(got.note.empty(), !c.kept) << c.what << ": " << got.note;
  }
}

// Half on screen is still enough: at x 768 a 1024-wide frame shows 512 points of itself on a
// 1280-wide monitor and stays. At x 1178 it shows 102, so it moves to 1280 - 1024 = 256 and keeps
// its y. The size is never changed here, so a frame too large for the work area gets that area's
// top-left corner.
TEST(WindowFrame, BroughtBackOnceMostOfItLiesOffTheMonitors) {
  const auto left = monitor(0, 0, 1280, 1024);
  const auto wide = monitor(1280, 0, 1920, 1080);
  struct Case {
    const char *what;
    FrameRect frame;
    std::vector<MonitorArea> monitors;
    // Empty means the frame is to be left where it is.
    std::optional<FramePoint> place;
  };
  const Case cases[] = {
      {"wholly on its monitor: left alone", {100, 100, 1024, 768}, {left, wide}, std::nullopt},
      {"across two monitors: left alone", {800, 100, 1024, 768}, {left, wide}, std::nullopt},
      {"half over the edge: where the person put it", {768, 100, 1024, 768}, {left}, std::nullopt},
      {"a strip left after its monitor went: brought whole onto the one there is", {1178, 100, 1024, 768}, {left},
       FramePoint{256, 100}},
      {"over nothing at all: onto the first monitor", {4000, 2000, 1024, 768}, {left, wide}, FramePoint{256, 256}},
      {"larger than the monitor: its top-left corner on it", {1200, 50, 1600, 1200}, {left}, FramePoint{0, 32}},
      {"no monitor known: left alone", {1178, 100, 1024, 768}, {}, std::nullopt},
  };
  for (const auto &c : cases) {
    const auto got = frame_back_on_monitors(c.frame, c.monitors);
    EXPECT_EQ(got, c.place) << c.what << ": " << (got ? got->x : -1) << "," << (got ? got->y : -1);
  }
}

}  // namespace
}  // namespace zul::viewer::session
