// The platform handler on the recording window system: lifecycle and
// reveal, layout, z-order, rendering and the server's window commands.
#include <cmath>

#include <gtest/gtest.h>

#include <support/log_capture.hpp>

#include "seamless_fixture.hpp"

namespace {

using namespace seamless_test;

class SeamlessHandler : public SeamlessFixture {};

TEST_F(SeamlessHandler, ThreeWindowsAreRevealedBackToFront) {
  auto &h = handler();
  h.create_or_update_window(record(1, 0, 0, 400, 300, 2), 0);
  clock->advance(200);
  h.create_or_update_window(record(2, 100, 0, 400, 300, 1), 0);
  clock->advance(200);
  h.create_or_update_window(record(3, 200, 0, 400, 300, 0), 0);
  // Created and ordered out, overlays too, until the reveal.
  EXPECT_TRUE(platform->stack.empty());
  EXPECT_FALSE(state->revealed.load());
  clock->advance(499);  // every creation restarted the wait
  EXPECT_FALSE(state->revealed.load());
  clock->advance(1);
  const std::uint64_t start = clock->now;
  EXPECT_TRUE(state->revealed.load());
  EXPECT_TRUE(state->focus_command_suppressed.load());
  EXPECT_EQ(state->zorder_suppress_until_ms.load(), start + 950);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{1}));  // the back-most at 0 ms
  clock->advance(150);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{1, 2}));
  clock->advance(150);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(platform->key, window_of(3));  // the front-most is made key
  EXPECT_TRUE(take_commands().empty());   // ... without a foreground command
  clock->advance(449);
  EXPECT_TRUE(state->focus_command_suppressed.load());
  clock->advance(1);  // 750 ms after the reveal started
  EXPECT_FALSE(state->focus_command_suppressed.load());
  EXPECT_EQ(state->zorder_suppress_until_ms.load(), 0u);
  // Each overlay sits directly above its window.
  auto &stack = platform->stack;
  for (std::uint64_t id : {1, 2, 3}) {
    auto it = std::find(stack.begin(), stack.end(), window_of(id));
    ASSERT_NE(it + 1, stack.end());
    EXPECT_EQ(*(it + 1), overlay_of(id));
  }
  // Revealed: a new window comes forward at once, key, without a command.
  h.create_or_update_window(record(4, 300, 0, 400, 300, 0), 0);
  EXPECT_EQ(platform->key, window_of(4));
  EXPECT_TRUE(take_commands().empty());
}

TEST_F(SeamlessHandler, MinimisedRecordsAreCreatedMiniaturisedAndUpdatesFollowTheServer) {
  auto &h = handler();
  h.create_or_update_window(record(7, 0, 0, 400, 300, 0, 2), 0);
  ASSERT_NE(window_of(7), nullptr);
  EXPECT_TRUE(window_of(7)->miniaturized);
  h.create_or_update_window(record(7, 0, 0, 400, 300, 0, 1), 0);
  EXPECT_FALSE(window_of(7)->miniaturized);
  EXPECT_EQ(platform->key, window_of(7));
  EXPECT_EQ(window_of(7)->title, "title — app.exe [Standard] (400x300 @ 0,0) [wid:7]");
  // Titles pass the display sanitiser.
  auto r = record(7, 0, 0, 400, 300);
  r.title = "a\x01\x1b[31mb\n c";
  h.create_or_update_window(r, 8);
  EXPECT_EQ(window_of(7)->title.rfind("a [31mb c — app.exe", 0), 0u) << window_of(7)->title;
  // Hidden by the server: the window and overlay go, untracked.
  const void *win = handler().native(7)->window.get();
  auto gone = record(7, 0, 0, 400, 300, 0, 4);
  h.create_or_update_window(gone, 0);
  EXPECT_EQ(h.native(7), nullptr);
  EXPECT_FALSE(state->has_window(win));
  EXPECT_EQ(state->tracked_count(), 0u);
}

TEST_F(SeamlessHandler, OneHeadMapsOntoTheVisibleFrameAndFallsBack) {
  auto &h = handler();
  // No matched screen, a main screen 900 points high: 1:1 about it.
  EXPECT_EQ(h.server_to_macos_frame(record(1, 100, 200, 800, 600)), (zs::LocalRect{100, 100, 800, 600}));
  layout_one_head();
  EXPECT_EQ(h.server_to_macos_frame(record(1, 100, 200, 800, 600)), (zs::LocalRect{50, 475, 400, 300}));
  EXPECT_EQ(state->streamed_heads().size(), 1u);
  // A parked window takes the fallback and is never nudged.
  h.create_or_update_window(record(2, -32000, 0, 800, 600), 0);
  EXPECT_EQ(window_of(2)->frame(), (zs::LocalRect{-32000, 300, 800, 600}));
  EXPECT_TRUE(take_commands().empty());
}

TEST_F(SeamlessHandler, AWindowBetweenHeadsIsBouncedAndNudgedOnce) {
  auto &h = handler();
  platform->screen_list = {{"a-0", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, true},
                           {"b-1", {1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}, 1, false}};
  h.set_head_size(4840, 1080);
  h.set_server_layout({{"l", 0, 0, 1920, 1080, std::nullopt}, {"r", 2920, 0, 1920, 1080, std::nullopt}});
  h.create_or_update_window(record(5, 2000, 100, 400, 300), 0);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRect, 5, zs::WindowRect{1520, 100, 400, 300}}}));
  EXPECT_EQ(window_of(5)->frame().x, 1520);  // drawn on the nearest head already
  h.create_or_update_window(record(5, 2000, 100, 400, 300), 0);
  EXPECT_TRUE(take_commands().empty());
  h.create_or_update_window(record(5, 100, 100, 400, 300), 0);  // inside
  h.create_or_update_window(record(5, 2000, 100, 400, 300), 0);  // and out again
  EXPECT_EQ(take_commands().size(), 1u);
  // Minimised windows are never nudged.
  h.create_or_update_window(record(6, 2000, 100, 400, 300, 0, 2), 0);
  EXPECT_TRUE(take_commands().empty());
}

TEST_F(SeamlessHandler, LayoutChangeRecreatesAfterWindowsWereTornDown) {
  auto &h = handler();
  layout_one_head();
  h.create_or_update_window(record(1, 0, 0, 400, 300), 0);
  h.create_or_update_window(record(2, 500, 0, 400, 300), 0);
  const auto gen = state->window_generation.load();
  h.cleanup_windows_only();
  EXPECT_EQ(h.native_window_count(), 0u);
  EXPECT_EQ(h.record_count(), 2u);
  h.after_layout_change();
  EXPECT_EQ(h.native_window_count(), 2u);
  EXPECT_NE(state->window_generation.load(), gen);
  // Now windows exist: frames are re-applied, nothing is made anew.
  auto *w1 = window_of(1);
  h.after_layout_change();
  EXPECT_EQ(window_of(1), w1);
  EXPECT_TRUE(take_commands().empty());  // programmatic moves are not echoed
}

TEST_F(SeamlessHandler, ZOrderChangesCoalesceAndWaitForTheReveal) {
  auto &h = handler();
  for (std::uint64_t id : {5, 3, 9}) h.create_or_update_window(record(id, 0, 0, 100, 100, id == 9 ? 0 : 1), 0);
  // Before the reveal a request is dropped.
  h.create_or_update_window(record(9, 0, 0, 100, 100, 2), 128);
  clock->advance(16);
  clock->advance(500);  // the reveal starts; suppressed until +950
  const auto started = clock->now;
  h.create_or_update_window(record(9, 0, 0, 100, 100, 0), 128);
  clock->advance(10);
  h.create_or_update_window(record(5, 0, 0, 100, 100, 2), 128);  // 10 ms later: one apply
  zul::testing::LogCapture logs(zul::log::Level::Info);
  clock->advance(16);
  int applies = 0, retries = 0;
  for (auto &r : logs.take()) {
    applies += r.message.starts_with("z-order apply: reordering");
    retries += r.message.starts_with("z-order apply: suppressed, retrying in");
  }
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(retries, 1);
  clock->advance(started + 950 - clock->now);
  for (auto &r : logs.take()) applies += r.message.starts_with("z-order apply: reordering 3 windows");
  EXPECT_EQ(applies, 1);
  // Back to front: 5 (z 2), then 3 (z 1), then 9 (z 0) on top.
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{5, 3, 9}));
}

TEST_F(SeamlessHandler, ZOrderApplyOrdersByServerAndPromotion) {
  auto &h = handler();
  for (std::uint64_t id : {5, 3, 9}) h.create_or_update_window(record(id, 0, 0, 100, 100, id == 9 ? 0 : 1), 0);
  clock->advance(2000);
  state->clear_promotions();
  h.apply_z_order(std::nullopt);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{3, 5, 9}));
  h.apply_z_order(3);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{5, 3, 9}));
  state->bump_promotion_seq(5);  // the most recently promoted goes on top of its z-order
  h.apply_z_order(std::nullopt);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{3, 5, 9}));
  // The dragged window keeps its place.
  state->drag_window_id.store(5);
  window_of(5)->order_front();
  h.apply_z_order(3);
  EXPECT_EQ(stacking(), (std::vector<std::uint64_t>{5, 3, 9}));
  state->drag_window_id.store(0);
}

TEST_F(SeamlessHandler, ContentsRectanglesCutEachWindowOutOfItsHead) {
  const auto c = zs::contents_rect(record(1, 100, 50, 400, 300), {0, 0, 1920, 1080});
  EXPECT_NEAR(c.x, 0.0521, 5e-5);
  EXPECT_NEAR(c.y, 0.6759, 5e-5);
  EXPECT_NEAR(c.width, 0.2083, 5e-5);
  EXPECT_NEAR(c.height, 0.2778, 5e-5);
}

TEST_F(SeamlessHandler, RenderFrameDrawsOncePerHeadAndPointsWindowsAtIt) {
  auto &h = handler();
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  int sentinel = 0;
  h.create_or_update_window(record(1, 100, 50, 400, 300), 0);
  // No render system: one warning however many frames.
  h.render_frame();
  h.render_frame();
  h.set_render_system(&sentinel);
  h.render_frame();  // head size not set
  h.render_frame();
  int warnings = 0;
  for (auto &r : logs.take()) warnings += r.message.starts_with("SEAMLESS: render_frame:");
  EXPECT_EQ(warnings, 2);
  // No matched head: the whole desktop once, into the first chain.
  h.set_head_size(1920, 1080);
  h.render_frame();
  auto *r = platform->last_renderer;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->draws, (std::vector<zs::ServerRect>{{0, 0, 1920, 1080}}));
  EXPECT_EQ(r->frozen, 0);
  EXPECT_NEAR(window_of(1)->contents.x, 0.0521, 5e-5);
  EXPECT_EQ(window_of(1)->scale, 2.0);  // no screen scale known
  EXPECT_EQ(r->released.size(), 1u);
  // Two heads side by side: a window on the second takes its picture.
  platform->screen_list = {{"a-0", {0, 0, 960, 540}, {0, 0, 960, 540}, 1, true},
                           {"b-1", {960, 0, 960, 540}, {960, 0, 960, 540}, 1, false}};
  h.set_server_layout({{"l", 0, 0, 1920, 1080, std::nullopt}, {"r", 1920, 0, 1920, 1080, std::nullopt}});
  h.create_or_update_window(record(2, 1800, 0, 400, 300), 0);  // centre 2000: the second head
  r->draws.clear();
  r->released.clear();
  h.render_frame();
  EXPECT_EQ(r->draws.size(), 2u);
  EXPECT_EQ(window_of(2)->surface, 1u);
  EXPECT_EQ(window_of(1)->surface, 0u);
  EXPECT_EQ(r->released.size(), 2u);  // each head's token once
  // While resizing nothing is drawn; the server-dragged window keeps its picture.
  state->resize_active.store(true);
  r->draws.clear();
  h.render_frame();
  EXPECT_TRUE(r->draws.empty());
  state->resize_active.store(false);
  state->drag_frozen.store(true);
  state->drag_window_id.store(2);
  const int before = window_of(2)->contents_set;
  h.render_frame();
  EXPECT_EQ(window_of(2)->contents_set, before);
  state->drag_frozen.store(false);
  state->drag_window_id.store(0);
  // A renderer that is not complete: warned once, unbound and thawed.
  r->result.complete = false;
  h.render_frame();
  EXPECT_EQ(r->frozen, 0);
}

TEST_F(SeamlessHandler, ServerDragHandOverParksTheWindowOffScreen) {
  auto &h = handler();
  EXPECT_EQ(zs::drag_offscreen_target(0, 0), std::make_pair(2420, 1580));
  EXPECT_EQ(zs::drag_offscreen_target(2560, 1440), std::make_pair(3060, 1940));
  h.create_or_update_window(record(1, 0, 0, 640, 480), 0);
  clock->advance(2000);
  take_commands();
  // Without a native window, or with the button already up: nothing sent.
  h.handle_seamless_command(zs::kServerDragMove, 77);
  h.handle_seamless_command(zs::kServerDragMove, 1);
  EXPECT_TRUE(take_commands().empty());
  state->mouse_down.store(true);
  h.handle_seamless_command(zs::kServerDragMove, 1);
  EXPECT_EQ(take_commands(), (std::vector<SentCommand>{{zs::kWindowRect, 1, zs::WindowRect{2420, 1580, 640, 480}}}));
  EXPECT_EQ(mouse, (std::vector<SentMouse>{{zs::MouseEventType::Release, 2420, 1580, 1}}));
  EXPECT_TRUE(state->drag_frozen.load());
  EXPECT_FALSE(window_of(1)->visible);
  EXPECT_TRUE(window_of(1)->surface_hidden);
  ASSERT_NE(state->wireframe(), nullptr);
  // A second command replaces the wireframe.
  auto first = std::static_pointer_cast<zs::PlatformWindow>(state->wireframe());
  h.handle_seamless_command(zs::kServerDragMove, 1);
  EXPECT_NE(state->wireframe(), first);
  EXPECT_FALSE(first->is_visible());
  // The safety check re-schedules while the drag is active, then restores.
  clock->advance(2000);
  EXPECT_FALSE(window_of(1)->visible);
  state->reset_drag_flags();
  clock->advance(4000);
  EXPECT_TRUE(window_of(1)->visible);
  EXPECT_FALSE(window_of(1)->surface_hidden);
  EXPECT_EQ(state->wireframe(), nullptr);
}

TEST_F(SeamlessHandler, CleanupsKeepWhatTheySay) {
  auto &h = handler();
  h.create_or_update_window(record(1, 0, 0, 400, 300), 0);
  h.store_icon_data(1, {1, 2, 3});
  h.cleanup_windows_only();
  EXPECT_EQ(h.record_count(), 1u);
  EXPECT_EQ(h.window_icons.size(), 1u);
  EXPECT_EQ(state->tracked_count(), 0u);
  h.create_or_update_window(record(1, 0, 0, 400, 300), 0);  // a later update recreates
  EXPECT_NE(h.native(1), nullptr);
  EXPECT_FALSE(window_of(1)->visible);
  h.cleanup_all();
  EXPECT_EQ(h.record_count(), 0u);
  EXPECT_TRUE(h.window_icons.empty());
  EXPECT_FALSE(state->revealed.load());
}

}  // namespace
