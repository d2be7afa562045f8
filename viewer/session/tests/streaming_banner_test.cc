#include "session/model/banner_fade.hpp"
#include "session/model/streaming_geometry.hpp"

#include <gtest/gtest.h>

namespace zul::viewer::session {
namespace {

TEST(StreamingView, CentresASmallDocumentAndScrollsALargeOne) {
  EXPECT_EQ(centring_offset(1600, 900, 1280, 720), (DocumentOffset{160, 90}));
  EXPECT_EQ(centring_offset(1600, 900, 3000, 720), (DocumentOffset{0, 90}));
  EXPECT_EQ(centring_offset(1600, 900, 1600, 900), (DocumentOffset{0, 0}));
  // A scrolled large axis keeps the scroller's origin.
  EXPECT_EQ(centre_document({700, 0, 1600, 900}, true, 3000, 720), (VisibleRect{700, -90, 1600, 900}));
  EXPECT_EQ(centre_document({5, 6, 1600, 900}, false, 10, 10), (VisibleRect{5, 6, 1600, 900}));
}

TEST(StreamingView, PlacesTheDocumentScaledToFitOrAtItsOwnSize) {
  struct Case {
    bool fit;
    double aw, ah, dw, dh;
    DocumentPlacement want;
  } cases[] = {
      // A larger remote shrinks into the window, letterboxed on the long axis.
      {true, 1366, 700, 2560, 1440, {700.0 / 1440, (1366 - 2560 * (700.0 / 1440)) / 2, 0}},
      // A smaller one grows to fill it.
      {true, 1920, 1080, 1280, 720, {1.5, 0, 0}},
      // Taller than wide: pillarboxed.
      {true, 1000, 500, 500, 500, {1, 250, 0}},
      // 1:1: centred where smaller, from the scroller's origin where larger.
      {false, 1920, 1080, 1280, 720, {1, 320, 180}},
      {false, 1024, 700, 2560, 1440, {1, 0, 0}},
      {false, 1024, 700, 800, 1440, {1, 112, 0}},
      // Nothing to show or nowhere to show it: identity, never a division by zero.
      {true, 0, 0, 1280, 720, {}},
      {true, 800, 600, 0, 720, {}},
  };
  for (const auto &c : cases) {
    const auto got = place_document(c.fit, c.aw, c.ah, c.dw, c.dh);
    EXPECT_DOUBLE_EQ(got.scale, c.want.scale) << c.aw << "x" << c.ah << " " << c.dw << "x" << c.dh;
    EXPECT_DOUBLE_EQ(got.x_offset, c.want.x_offset) << c.aw << "x" << c.ah << " " << c.dw << "x" << c.dh;
    EXPECT_DOUBLE_EQ(got.y_offset, c.want.y_offset) << c.aw << "x" << c.ah << " " << c.dw << "x" << c.dh;
  }
}

TEST(BannerFade, TheVisibleIdGuardsTheFadeOut) {
  using std::chrono::milliseconds;
  BannerFade f;
  EXPECT_EQ(f.show("a", 1.0), milliseconds(0));  // the first banner shows at once
  EXPECT_EQ(f.show("b", 1.0), milliseconds(0));  // a replacement swaps in place
  EXPECT_EQ(f.clear(), kBannerFade);
  EXPECT_TRUE(f.fade_out_finished());
  EXPECT_EQ(f.clear(), kBannerFade);
  // A banner during the fade-out fades back in over what is left.
  EXPECT_EQ(f.show("c", 0.4), milliseconds(180));
  EXPECT_FALSE(f.fade_out_finished());  // the pending completion leaves it on screen
  EXPECT_EQ(f.visible_id(), std::optional<std::string>("c"));
  EXPECT_EQ(f.show("d", 0.0), kBannerFade);
}

}  // namespace
}  // namespace zul::viewer::session

#include "session/model/popover_tracker.hpp"

namespace zul::viewer::session {
namespace {

TEST(PopoverTracker, CountsOpenPopoversAndNeverGoesNegative) {
  PopoverTracker t;
  bool told = false;
  t.count().track([&] { told = true; });
  t.closed();
  EXPECT_EQ(t.count().get(), 0);
  EXPECT_FALSE(told);
  EXPECT_FALSE(t.isActive());
  t.opened();
  t.opened();
  t.closed();
  EXPECT_TRUE(told);
  EXPECT_EQ(t.count().get(), 1);
  EXPECT_TRUE(t.isActive());

  // A popover already shown at first look is counted only once its flag changes.
  PopoverTracker u;
  PopoverTracker::Binding shown(&u, true);
  EXPECT_EQ(u.count().get(), 0);
  shown.set_presented(false);
  EXPECT_EQ(u.count().get(), 0);
  shown.set_presented(true);
  EXPECT_EQ(u.count().get(), 1);
  PopoverTracker::Binding untracked(nullptr, false);
  untracked.set_presented(true);
  EXPECT_TRUE(untracked.presented());
}

// An error stays as long as its text takes to read, 4 to 15 s; characters
// beyond ASCII count once; the other kinds keep their times.
TEST(BannerLifetime, AnErrorStaysAsLongAsItsTextTakesToRead) {
  using std::chrono::milliseconds;
  struct Case {
    Banner::Kind kind;
    std::string message;
    std::optional<std::string> submessage;
    std::optional<milliseconds> lifetime;
  };
  const Case cases[] = {
      {Banner::Kind::error, "Screenshot Failed", "May lack permissions", milliseconds(4000)},
      {Banner::Kind::error, std::string(50, 'a'), std::string(100, 'b'), milliseconds(9000)},
      {Banner::Kind::error, std::string(50, 'a'), std::nullopt, milliseconds(4000)},
      // 100 two-byte characters are 100 characters, not 200.
      {Banner::Kind::error, "", [] { std::string s; for (int i = 0; i < 100; ++i) s += "\u00e9"; return s; }(),
       milliseconds(6000)},
      {Banner::Kind::error, "", std::string(1000, 'c'), milliseconds(15000)},
      {Banner::Kind::info, "", std::string(1000, 'c'), milliseconds(2000)},
      {Banner::Kind::critical, "", std::string(1000, 'c'), std::nullopt},
  };
  for (const auto &c : cases) {
    const Banner b = Banner::make(c.kind, "", c.message, c.submessage);
    EXPECT_EQ(b.lifetime(), c.lifetime) << c.message.size() << " + " << (c.submessage ? c.submessage->size() : 0);
  }
}

}  // namespace
}  // namespace zul::viewer::session
