/*
 * Drives the full-screen toolbar's model with pointer positions and sizes and checks where the bar
 * stands and whether it is revealed, peeking or hidden. Each pointer call takes the window size
 * and whether a button is pressed, and returns the new state, which depends on the state before
 * it. The place comes from set_position, center and size_changed, and displayedCentre fits it to
 * the window. PanTracker is tested on its own: it tells a click from a drag by the length of the
 * path.
 */
#include "toolbar/model/fullscreen_toolbar.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::toolbar {
namespace {

constexpr Size kWindow{1920, 1080};

// The model asks for the popover through a lambda that holds this, so a test can flip the flag
// between pointer calls. A copied Toolbar would still read the flag of the first one, hence one
// local object per test or case.
struct Toolbar {
  bool popover = false;
  FullScreenToolbarModel model{[this] { return popover; }};
  Toolbar() { model.size_changed({400, 38}, kWindow); }  // centred: x 760 … 1160, y 0 … 38
};

// The offset is the bar's top edge for a height of 38: peeking gives -26, which leaves 12 points
// in view, and hidden gives -50, 12 points past the window's edge.
TEST(FullScreenToolbarTest, OffsetsPerState) {
  EXPECT_EQ(reveal_offset(RevealState::Revealed, 38), 0);
  EXPECT_EQ(reveal_offset(RevealState::Peeking, 38), 12 - 38);
  EXPECT_EQ(reveal_offset(RevealState::Hidden, 38), -12 - 38);
}

// Three rules meet here. A revealed bar stays while the pointer is less than 40 points below it (y
// under 78). A hidden or peeking one reacts only to the top edge, where y 1 counts and 1.5 does
// not. A press or an open popover reveals it wherever the pointer is.
TEST(FullScreenToolbarTest, RevealTable) {
  struct Case {
    const char *what;
    RevealState from;
    Point p;
    bool pressing, popover;
    RevealState to;
  } cases[] = {
      {"39 below stays", RevealState::Revealed, {960, 38 + 39}, false, false, RevealState::Revealed},
      {"41 below hides", RevealState::Revealed, {960, 38 + 41}, false, false, RevealState::Hidden},
      {"zone edge exclusive", RevealState::Revealed, {960, 38 + 40}, false, false, RevealState::Hidden},
      {"top edge beside peeks", RevealState::Revealed, {100, 1}, false, false, RevealState::Peeking},
      {"edge at y 1.5 is not the edge", RevealState::Hidden, {960, 1.5}, false, false, RevealState::Hidden},
      {"edge over the toolbar reveals", RevealState::Hidden, {960, 1}, false, false, RevealState::Revealed},
      {"left edge exactly reveals", RevealState::Hidden, {760, 0}, false, false, RevealState::Revealed},
      {"right edge exactly reveals", RevealState::Hidden, {1160, 0}, false, false, RevealState::Revealed},
      {"one point out peeks", RevealState::Hidden, {1161, 0}, false, false, RevealState::Peeking},
      {"hidden over its place stays hidden", RevealState::Hidden, {960, 20}, false, false, RevealState::Hidden},
      {"peeking below the edge hides", RevealState::Peeking, {960, 20}, false, false, RevealState::Hidden},
      {"pressing reveals", RevealState::Hidden, {960, 900}, true, false, RevealState::Revealed},
      {"open popover keeps it", RevealState::Revealed, {960, 1079}, false, true, RevealState::Revealed},
      {"open popover reveals when hidden", RevealState::Hidden, {960, 1079}, false, true, RevealState::Revealed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Toolbar t;
    // Bring the model into the starting state.
    if (c.from == RevealState::Hidden) t.model.pointer({960, 900}, kWindow, false);
    // x 100 is left of the bar's 760, so the top edge there gives Peeking and not Revealed.
    if (c.from == RevealState::Peeking) t.model.pointer({100, 0}, kWindow, false);
    ASSERT_EQ(t.model.revealState(), c.from);
    // Set only after the starting state is reached: an open popover would reveal the bar and the
    // check above would fail for Hidden.
    t.popover = c.popover;
    EXPECT_EQ(t.model.pointer(c.p, kWindow, c.pressing), c.to);
  }
}

TEST(FullScreenToolbarTest, PositionClampingAndCenter) {
  Toolbar t;
  EXPECT_EQ(t.model.position(), (Point{960, 19}));
  // The stored centre may lie outside the window; only the displayed one is clamped, to 1920 less
  // half the width of 400, which is 1720.
  t.model.set_position(Point{5000, 19});
  EXPECT_EQ(t.model.displayedCentre(kWindow), (Point{1920 - 200, 19}));
  EXPECT_EQ(t.model.position(), (Point{5000, 19}));  // stored until the size changes
  // A size change clamps the stored centre as well: 1920 - 210 = 1710.
  t.model.size_changed({420, 38}, kWindow);
  EXPECT_EQ(t.model.position(), (Point{1920 - 210, 19}));
  t.model.center();
  EXPECT_EQ(t.model.displayedCentre(kWindow), (Point{960, 19}));
  // Wider than the window: the left edge sits on the window's.
  FullScreenToolbarModel wide;
  wide.size_changed({2000, 38}, kWindow);
  EXPECT_EQ(wide.displayedCentre(kWindow).x, 1000);
}

TEST(FullScreenToolbarTest, NewScreenSizeRecentresUnlessDragged) {
  // The screen's resolution changed under the full-screen window: the
  // toolbar at its default place follows the top centre (the reveal zone
  // too); one the user dragged keeps its place, within the new width.
  const struct {
    const char *what;
    std::optional<Point> dragged;
    Size screen;
    double centre;
  } cases[] = {
      {"default, smaller", std::nullopt, {1280, 720}, 640},
      {"default, larger", std::nullopt, {2560, 1440}, 1280},
      {"dragged, fits", Point{400, 19}, {1280, 720}, 400},
      {"dragged, clamped", Point{1700, 19}, {1280, 720}, 1280 - 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Toolbar t;
    if (c.dragged) t.model.set_position(c.dragged);
    t.model.size_changed({400, 38}, c.screen);
    EXPECT_EQ(t.model.displayedCentre(c.screen).x, c.centre);
    // The reveal zone must move with the bar. With the old zone of 760 to 1160, the pointer at 640
    // on the smaller screen would give Peeking.
    EXPECT_EQ(t.model.pointer({c.centre, 0}, c.screen, false), RevealState::Revealed);
  }
  // center() also ends the dragged state: the next size change goes to 1280 / 2 = 640 instead of
  // keeping 400.
  Toolbar t;
  t.model.set_position(Point{400, 19});
  t.model.center();
  t.model.size_changed({400, 38}, {1280, 720});
  EXPECT_EQ(t.model.displayedCentre({1280, 720}).x, 640);
}

TEST(PanTrackerTest, FourPointsOfPathIsStillAClick) {
  PanTracker pan;
  pan.press({100, 10}, {960, 19});
  EXPECT_FALSE(pan.motion({102, 10}));
  EXPECT_FALSE(pan.motion({100, 10}));  // back: 4 points of path in all
  EXPECT_FALSE(pan.dragging());
  EXPECT_FALSE(pan.release());

  // A new press starts the path at 0 again; the 4 points of the first one do not carry over.
  pan.press({100, 10}, {960, 19});
  EXPECT_FALSE(pan.motion({104, 10}));
  // The move counts from the press, not from where the limit was passed: 104.5 - 100 added to the
  // centre's 960 gives 964.5.
  const auto moved = pan.motion({104.5, 30});  // over 4: the whole displacement, x only
  ASSERT_TRUE(moved);
  EXPECT_DOUBLE_EQ(moved->x, 964.5);
  EXPECT_EQ(moved->y, 19);
  EXPECT_TRUE(pan.release());
  EXPECT_FALSE(pan.motion({200, 10}));  // nothing pressed
}

}  // namespace
}  // namespace zul::viewer::toolbar
