/*
 * Checks the arithmetic between a remote display layout and the window that shows it, and the
 * small state machines that decide when a new size is asked for. The first tests call plain
 * functions with fixed numbers and compare whole results. The later ones drive PendingLayouts,
 * Debouncer and AutoSizeFollower through a sequence, where each expectation depends on the calls
 * before it. Time is passed in or advanced by hand, so no test waits.
 */
#include "session/model/display_views.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::session {
namespace {

std::shared_ptr<ZulCocoaDisplayHead> head(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto p = std::make_shared<ZulCocoaDisplayHead>();
  p->x = x, p->y = y, p->width = w, p->height = h;
  return p;
}

TEST(DisplayViews, FramesFollowHeadsAndTheFactor) {
  const ZulCocoaDisplayLayout one({head(0, 0, 1920, 1080)});
  // With the first argument false the 2.0 is ignored and frames keep the remote's pixels; with
  // true, below, 1920x1080 is divided by 2 to 960x540. An unknown factor counts as 1.
  auto plan = plan_display_views(one, layout_scale_factor(false, 2.0));
  EXPECT_EQ(plan.width, 1920);
  EXPECT_EQ(plan.height, 1080);
  EXPECT_EQ(plan.heads, (std::vector<ViewFrame>{{0, 0, 1920, 1080}}));

  plan = plan_display_views(one, layout_scale_factor(true, 2.0));
  EXPECT_EQ(plan.width, 960);
  EXPECT_EQ(plan.height, 540);
  EXPECT_EQ(plan.heads, (std::vector<ViewFrame>{{0, 0, 960, 540}}));
  EXPECT_EQ(layout_scale_factor(true, std::nullopt), 1);

  // Top-left coordinates: the second head's origin is its own (1920, 0).
  const ZulCocoaDisplayLayout two({head(0, 0, 1920, 1080), head(1920, 0, 1280, 720)});
  plan = plan_display_views(two, 1);
  EXPECT_EQ(plan.width, 3200);
  EXPECT_EQ(plan.heads[1], (ViewFrame{1920, 0, 1280, 720}));
}

TEST(DisplayViews, AHeadPastTheVirtualSizeIsClipped) {
  ZulCocoaDisplayLayout layout({head(0, 0, 100, 100), head(50, 80, 100, 100)});
  layout.setVirtualSize({100, 100});
  const auto plan = plan_display_views(layout, 1);
  // The second head reaches 150x180, past the virtual 100x100, so 100 - 50 = 50 columns and 100 -
  // 80 = 20 rows are left.
  EXPECT_EQ(plan.heads[1], (ViewFrame{50, 80, 50, 20}));
  // An origin of 4000000000 fits an unsigned 32-bit field but not a signed one. The expected
  // result is an empty frame at the far corner, which relies on the virtual size still being
  // 100x100 after setHeads.
  layout.setHeads({head(4000000000u, 4000000000u, 10, 10)});
  EXPECT_EQ(plan_display_views(layout, 1).heads[0], (ViewFrame{100, 100, 0, 0}));
}

TEST(DisplayViews, ResolutionLabelsAndOffers) {
  EXPECT_EQ(resolution_label(1920, 1080, 1), "1920\u00d71080");
  // The head count is put in front for two heads, and left out for one or none.
  EXPECT_EQ(resolution_label(3200, 1080, 2), "2: 3200\u00d71080");
  EXPECT_EQ(resolution_label(0, 0, 0), "0\u00d70");

  auto sizes = [](const std::vector<Resolution> &v) {
    std::vector<Pair> out;
    // std::get throws when the entry holds another kind of value, so this also checks that the
    // offers are all fixed sizes.
    for (const auto &r : v) out.push_back(std::get<Pair>(r.value));
    return out;
  };
  // The current size, 1920x1080, is left out of the offers.
  EXPECT_EQ(sizes(fixed_resolutions(1920, 1080, nullptr)),
            (std::vector<Pair>{{3840, 2160}, {2560, 1440}, {1280, 720}, {1024, 768}, {800, 600}}));
  // 640x480 is no offered size, so nothing is dropped for being current. The caps remove 3840x2160
  // and 2560x1440, while a size equal to the caps stays.
  EXPECT_EQ(sizes(fixed_resolutions(640, 480, std::make_shared<ZulCocoaDisplayCaps>(1, 1920, 1080))),
            (std::vector<Pair>{{1920, 1080}, {1280, 720}, {1024, 768}, {800, 600}}));
  // Caps of 0 limit nothing: all six sizes are offered.
  EXPECT_EQ(sizes(fixed_resolutions(640, 480, std::make_shared<ZulCocoaDisplayCaps>(1, 0, 0))).size(), 6u);
}

TEST(DisplayViews, TheSettingFollowsALayoutOfItsOwnSize) {
  const std::string label = "1280\u00d7720";
  // A fixed setting turns into the current one once the layout has exactly that size; with another
  // size it stays fixed. An automatic setting stays automatic even on a match.
  EXPECT_EQ(adjusted_resolution(Resolution::fixed(1280, 720), 1280, 720, label), Resolution::current(label));
  EXPECT_EQ(adjusted_resolution(Resolution::fixed(1280, 720), 1920, 1080, "1920\u00d71080"),
            Resolution::fixed(1280, 720));
  EXPECT_EQ(adjusted_resolution(Resolution::current("old"), 1280, 720, label), Resolution::current(label));
  EXPECT_EQ(adjusted_resolution(Resolution::automatic(), 1280, 720, label), Resolution::automatic());
}

TEST(DisplayViews, RequestedSizes) {
  EXPECT_EQ(requested_size(Resolution::current("x"), 800, 600, 1), std::nullopt);
  EXPECT_EQ(requested_size(Resolution::automatic(), 1001.6, 700.4, 1), (PixelSize{1001, 700}));
  // Scaling comes before the cut to whole pixels: 1001.6 * 2 = 2003.2 gives 2003, where cutting
  // first would give 2002.
  EXPECT_EQ(requested_size(Resolution::automatic(), 1001.6, 700.4, 2), (PixelSize{2003, 1400}));
  // A fixed size takes neither the window's size nor the factor into account.
  EXPECT_EQ(requested_size(Resolution::fixed(1280, 720), 1001.6, 700.4, 2), (PixelSize{1280, 720}));
  // Out-of-range values are held at the ends of the 32-bit range; a plain cast of such a double
  // would be undefined behaviour.
  EXPECT_EQ(window_pixels(-5, 1e12, 1), (PixelSize{0, 4294967295u}));

  const auto layout = single_head_layout({1001, 700});
  ASSERT_EQ(layout.heads().size(), 1u);
  const auto &h = *layout.heads()[0];
  EXPECT_EQ(h.name, std::optional<std::string>("main"));
  EXPECT_TRUE(h.isPrimary);
  EXPECT_EQ(std::tie(h.x, h.y, h.width, h.height, h.dpi), std::make_tuple(0u, 0u, 1001u, 700u, 96u));
}

TEST(DisplayViews, TheWindowFitsTheWorkArea) {
  // Each want lists width, height, minimum width and minimum height. The height gives up 40 points
  // for the frame, as in 768 - 40 = 728, while the width gives up none. An area of 0x0 is treated
  // like an unknown one.
  struct Case {
    std::optional<PixelSize> area;
    WindowSizes want;
  } cases[] = {
      {PixelSize{1920, 1050}, {1024, 768, 640, 400}},
      // A 1366x768 laptop with a 32-point panel: 736 left, less the frame.
      {PixelSize{1366, 736}, {1024, 696, 640, 400}},
      {PixelSize{1024, 768}, {1024, 728, 640, 400}},
      // Smaller than the minimum: the minimum gives way.
      {PixelSize{600, 380}, {600, 340, 600, 340}},
      {std::nullopt, {1024, 768, 640, 400}},
      {PixelSize{0, 0}, {1024, 768, 640, 400}},
  };
  for (const auto &c : cases) {
    const auto got = session_window_sizes(c.area);
    EXPECT_EQ(got, c.want) << (c.area ? c.area->width : 0) << "x" << (c.area ? c.area->height : 0) << ": "
                           << got.width << "x" << got.height << " min " << got.min_width << "x" << got.min_height;
  }
}

TEST(DisplayViews, OnlyTheLastOfThreeAnswersCounts) {
  PendingLayouts p;
  for (int i = 0; i < 3; ++i) p.sent();
  // Three requests are out, so the first two answers are stale and only the third, which brings
  // the count to 0, may be acted on.
  EXPECT_FALSE(p.answered());
  EXPECT_FALSE(p.answered());
  EXPECT_TRUE(p.answered());
  EXPECT_TRUE(p.answered());  // an unasked answer never goes below 0
  EXPECT_EQ(p.count(), 0u);
}

TEST(DisplayViews, ResizingSendsOneRequestPerPause) {
  ManualMainLoop loop;
  int fired = 0;
  Debouncer d(loop, kResizeDelay, [&] { ++fired; });
  for (int i = 0; i < 10; ++i) {
    d.schedule();
    // Each 100 ms step is followed by another schedule, which starts the wait again, so a whole
    // second of resizing fires nothing.
    loop.advance(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(fired, 0);
  // The last schedule is now 500 ms old, and the single call has come.
  loop.advance(std::chrono::milliseconds(400));
  EXPECT_EQ(fired, 1);
  loop.advance(std::chrono::seconds(2));
  EXPECT_EQ(fired, 1);
  // A cancel before the delay has run out drops the pending call.
  d.schedule();
  d.cancel();
  loop.advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
}

// A remote that keeps going back to its own size is asked twice within the
// period, then left (said once); one that changes now and then is asked
// each time; the person's resize asks afresh.
TEST(DisplayViews, AutoAsksAgainABoundedNumberOfTimes) {
  using Step = AutoSizeFollower::Step;
  const PixelSize own{1280, 720}, window{1014, 679};
  AutoSizeFollower f;
  // The clock is a plain value that the += in the calls moves forward, so each later call sees the
  // time reached so far.
  MainLoop::Clock::time_point t{};
  EXPECT_EQ(f.settled(window, window, t), Step::Matches);
  EXPECT_EQ(f.settled(own, window, t), Step::AskAgain);
  EXPECT_EQ(f.settled(own, window, t += std::chrono::seconds(1)), Step::AskAgain);
  // Asks went out at 0 s and 1 s, so at 2 s the limit of two is reached. GiveUp comes once, and
  // the next call reports GaveUp.
  EXPECT_EQ(f.settled(own, window, t += std::chrono::seconds(1)), Step::GiveUp);
  EXPECT_EQ(f.settled(own, window, t += std::chrono::seconds(1)), Step::GaveUp);
  // Taking the window's size in between does not refill the asks: a
  // server that flips back each time is not asked for ever.
  EXPECT_EQ(f.settled(window, window, t), Step::Matches);
  // The match let GiveUp be reported anew, but the two earlier asks still count.
  EXPECT_EQ(f.settled(own, window, t), Step::GiveUp);
  // Half a minute later it is followed again.
  EXPECT_EQ(f.settled(own, window, t += std::chrono::seconds(30)), Step::AskAgain);
  // A restart forgets the earlier asks, so two more are allowed even though the clock stands
  // still.
  f.restart();
  EXPECT_EQ(f.settled(own, window, t), Step::AskAgain);
  EXPECT_EQ(f.settled(own, window, t), Step::AskAgain);
  EXPECT_EQ(f.settled(own, window, t), Step::GiveUp);
}

// Where High Pixel Density acts, and what the row says otherwise.
TEST(DisplayViews, HighPixelDensityOnlyWhereItActs) {
  struct Case {
    HighPixelDensityFacts facts;
    bool enabled;
    // Only a part of the subtitle, so that the test does not fix the full wording.
    const char *says;
  } cases[] = {
      {{1, 1, true, true, true}, false, "No effect on this screen (scale 1)"},
      {{1, 1, false, true, true}, false, "No effect on this screen (scale 1)"},
      {{1, 2, true, true, true}, true, "Used on the high-density monitors"},
      {{1, 2, false, true, true}, false, "keeps its own size"},
      {{2, 2, true, true, true}, true, "(scale 2)"},
      {{3, 3, true, true, true}, true, "(scale 3)"},
      {{2, 2, false, true, true}, false, "keeps its own size"},
      {{2, 2, true, false, true}, false, "Not available while collaborating."},
      {{2, 2, true, true, false}, true, "Used while the resolution is Auto"},
  };
  for (const auto &c : cases) {
    const auto use = high_pixel_density_use(c.facts);
    EXPECT_EQ(use.enabled, c.enabled) << c.says;
    EXPECT_NE(use.subtitle.find(c.says), std::string::npos) << use.subtitle;
    // A greyed item says why on its own line too.
    EXPECT_EQ(use.why_not.empty(), c.enabled) << c.says;
  }
}

}  // namespace
}  // namespace zul::viewer::session
