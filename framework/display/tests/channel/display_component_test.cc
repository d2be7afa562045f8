// The display component on a real display channel (WebSocket/TLS against the
// test server's display half) with a clock and timers moved by hand: layout
// and configuration requests, the re-request after a handshake, screenshots,
// drawing with the outstanding-frames limit, settings pushed into a channel;
// and the responsiveness estimate's arithmetic.
#include <cmath>

#include <zul/display/component/display.hpp>
#include <zul/zul-display-layout.h>

#include "channel_fixture.hpp"

namespace {

using namespace zul::display::testing;
namespace dcomp = zul::display::component;
using zul::display::DisplayLayout;

DisplayLayout layout_of(const char *text) { return DisplayLayout::parse(text).value(); }

class DisplayComponentTest : public DisplayChannelTest {
 protected:
  void SetUp() override {
    DisplayChannelTest::SetUp();
    zul::display::set_display_environment(timers->environment());
    display = ZUL_DISPLAY(g_object_new(ZUL_TYPE_DISPLAY, nullptr));
    g_signal_connect(display, "layout-requested", G_CALLBACK(+[](GObject *, gpointer n) { ++*static_cast<int *>(n); }),
                     &layout_requested);
  }
  void TearDown() override {
    dcomp::set_display_channel(display, nullptr, std::nullopt);
    g_object_unref(display);
    zul::display::set_display_environment({});
    DisplayChannelTest::TearDown();
  }
  // A ready channel that supports resizing, bound to the component.
  void bind_ready(std::uint32_t minor = 12) {
    open(minor);
    negotiate();
    server->send(sd::layout_capabilities(true, 4, 3840, 2160));
    ASSERT_TRUE(loop.run_until([&] { return dc::core(channel).display_caps().has_value(); }));
    dcomp::set_display_channel(display, channel, dcomp::InputComponents{});
  }
  std::size_t layout_requests() const { return server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST); }

  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  ZulDisplay *display = nullptr;
  int layout_requested = 0;
};

TEST_F(DisplayComponentTest, ThreeLayoutRequestsInASecondGoOutAsOne) {
  bind_ready();
  const std::size_t before = layout_requests();
  dcomp::request_layout(display, layout_of("800x600"));
  timers->advance(200);
  dcomp::request_layout(display, layout_of("1024x768"));
  timers->advance(200);
  dcomp::request_layout(display, layout_of("1280x720"));
  timers->advance(999);
  EXPECT_EQ(layout_requested, 0);
  timers->advance(1);
  EXPECT_EQ(layout_requested, 1);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST, before + 1));
  loop.run_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(layout_requests(), before + 1);
  const auto *r = server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST)->display_layout_request;
  ASSERT_EQ(r->n_display_heads, 1u);
  EXPECT_EQ(r->display_heads[0]->rect->width, 1280u);
  EXPECT_EQ(r->display_heads[0]->rect->height, 720u);
  EXPECT_FALSE(r->display_heads[0]->primary);
  EXPECT_EQ(r->display_heads[0]->dpi, 0u);
}

TEST_F(DisplayComponentTest, ALayoutAskedBeforeAChannelGoesOutWhenOneIsBound) {
  dcomp::request_layout(display, layout_of("640x480"));
  EXPECT_EQ(timers->armed(), 0u);
  bind_ready();
  // Bound, resize-capable, ready: sent at once, without "layout-requested".
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST));
  EXPECT_EQ(layout_requested, 0);
  // The timer firing after the channel went: logged, nothing emitted.
  srv::LogCapture logs(zul::log::Level::Info);
  dcomp::request_layout(display, layout_of("800x600"));
  dcomp::set_display_channel(display, nullptr, std::nullopt);
  timers->advance(1000);
  EXPECT_TRUE(has_message(logs, "Tried to request a layout when there is no display channel, scheduling request"));
  EXPECT_EQ(layout_requested, 0);
}

TEST_F(DisplayComponentTest, TheRequestedLayoutIsAskedAgainAfterAHandshakeUnlessTheServerIsWithinEightPixels) {
  bind_ready();
  dc::core(channel).request_layout(layout_of("1000x800"));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST));
  struct ReRequest {
    const char *server_head;
    std::uint32_t width;
    bool asked_again;
  };
  for (const ReRequest c : {ReRequest{"other-name", 996, false}, ReRequest{"head-0", 980, true}}) {
    const std::size_t before = layout_requests();
    server->send(sd::handshake_start(9));
    server->send(sd::server_codecs(kServerCodecs));
    // Ready re-sends the pending layout; the server's layout then decides.
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST, before + 1));
    server->send(sd::display_layout({{c.server_head, {0, 0, c.width, 800}}}));
    ASSERT_TRUE(loop.run_until([&] { return !dc::core(channel).layout_rerequest_pending(); }));
    // A request asked again may still be on its way to the server (a loaded
    // machine takes longer than the quiet spell below): wait for it first.
    if (c.asked_again) {
      EXPECT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST, before + 2)) << c.width;
    }
    loop.run_until([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(layout_requests(), before + 1 + (c.asked_again ? 1 : 0)) << c.width;
  }
}

TEST_F(DisplayComponentTest, SettingsReachEveryBoundChannel) {
  ZulDisplayQuality q{1, 40, 70};
  const char *codecs[] = {"jpeg", nullptr};
  g_object_set(display, "quality", &q, "enabled-codecs", codecs, "enable-qu", TRUE, nullptr);
  bind_ready();
  EXPECT_EQ(dc::core(channel).quality()->minimum, 40u);
  EXPECT_EQ(dc::core(channel).enable_qu(), 1u);
  guint caps = 0;
  g_object_set(display, "renderer-exclude-caps", 0x1ffu, nullptr);
  g_object_get(display, "renderer-exclude-caps", &caps, nullptr);
  EXPECT_EQ(caps, 0x1fau);
  // None: the channel gets Smooth 30 to 90, and a ready channel sends at once.
  auto last_range = [&] {
    const auto *m = server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS);
    return m ? std::make_pair(m->settings->min_quality, m->settings->max_quality) : std::make_pair(0u, 0u);
  };
  ASSERT_TRUE(loop.run_until([&] { return last_range() == std::make_pair(40u, 70u); }));
  g_object_set(display, "quality", nullptr, nullptr);
  ASSERT_TRUE(loop.run_until([&] { return last_range() == std::make_pair(30u, 90u); }));
  // Unbound: the mirrored values of no channel.
  dcomp::set_display_channel(display, nullptr, std::nullopt);
  gboolean protect = FALSE, resize = FALSE, ready = TRUE;
  g_object_get(display, "protect-captures", &protect, "supports-resize", &resize, "ready", &ready, nullptr);
  EXPECT_TRUE(protect);
  EXPECT_TRUE(resize);
  EXPECT_FALSE(ready);
}

struct ScreenshotOutcome {
  bool done = false;
  std::string bytes;
  int code = -1;
  std::string message;
};

void screenshot_into(ZulDisplay *display, ScreenshotOutcome &out) {
  dcomp::screenshot(display, [&out](std::optional<wuk::Bytes> bytes, const GError *error) {
    out.done = true;
    if (bytes) out.bytes.assign(bytes->view());
    if (error != nullptr) {
      out.code = error->code;
      out.message = error->message;
    }
  });
}

TEST_F(DisplayComponentTest, ScreenshotOutcomes) {
  ScreenshotOutcome no_channel;
  screenshot_into(display, no_channel);
  EXPECT_EQ(no_channel.message, "Channel not available");
  EXPECT_EQ(no_channel.code, ZUL_CONNECTION_ERROR_NO_CHANNEL);

  bind_ready();
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE));
  ASSERT_TRUE(loop.run_until(
      [&] { return dc::core(channel).screenshot_download_status() == dd::FeatureStatus::Available; }));
  ScreenshotOutcome available;
  screenshot_into(display, available);
  EXPECT_EQ(available.message, "Screenshot service is not active");

  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
  ASSERT_TRUE(
      loop.run_until([&] { return dc::core(channel).screenshot_download_status() == dd::FeatureStatus::Active; }));
  ScreenshotOutcome first, second;
  screenshot_into(display, first);
  screenshot_into(display, second);
  EXPECT_EQ(second.message, "Already requested");
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST));
  server->send(sd::screenshot_result(0, 2, 2), {'P', 'N', 'G'});
  ASSERT_TRUE(loop.run_until([&] { return first.done; }));
  EXPECT_EQ(first.bytes, "PNG");
  EXPECT_TRUE(first.message.empty());

  ScreenshotOutcome failed;
  screenshot_into(display, failed);
  server->send(sd::screenshot_result(1, 0, 0));
  ASSERT_TRUE(loop.run_until([&] { return failed.done; }));
  EXPECT_EQ(failed.message, "Failed");

  // A success without image bytes carries no image: nothing to save.
  ScreenshotOutcome no_image;
  screenshot_into(display, no_image);
  server->send(sd::screenshot_result(0, 2, 2));
  ASSERT_TRUE(loop.run_until([&] { return no_image.done; }));
  EXPECT_EQ(no_image.code, G_IO_ERROR_FAILED);
  EXPECT_EQ(no_image.message, "Failed");

  ScreenshotOutcome late;
  screenshot_into(display, late);
  timers->advance(19'999);
  EXPECT_FALSE(late.done);
  timers->advance(1);
  ASSERT_TRUE(late.done);
  EXPECT_EQ(late.code, G_IO_ERROR_TIMED_OUT);
  EXPECT_EQ(late.message, "Timed out");
  srv::LogCapture logs(zul::log::Level::Warn);
  server->send(sd::screenshot_result(0, 2, 2), {'P'});
  ASSERT_TRUE(loop.run_until([&] { return has_message(logs, "Screenshot received with no outstanding request, ignoring"); }));
}

// A frame passed straight through is due as it lands: it is flushed into
// the targets then, not at the display clock's next tick (which would leave
// its upload inside that frame, or a frame landing just after a tick for
// the one after). Held frames wait for the ticks that make them due.
TEST_F(DisplayComponentTest, FramesPassedThroughAreFlushedAsTheyLand) {
  bind_ready();
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display));
  auto provider = std::dynamic_pointer_cast<dcomp::RecordingFrameProvider>(dcomp::frame_provider(display));
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(provider, nullptr);
  struct Case {
    bool holding;
    int flushes;  // queued for three frames
  };
  std::uint64_t id = 1;
  for (const Case c : {Case{false, 3}, Case{true, 0}}) {
    SCOPED_TRACE(c.holding ? "held" : "passed through");
    provider->holding = c.holding;
    provider->outstanding = 0;
    const int before = rs->queued_flushes;
    for (int i = 0; i < 3; ++i, ++id) {
      zul::display::pipeline::DecompressedFrame frame(id, id, 1, 0, 0);
      dcomp::draw_frame(display, frame, id == 1);
    }
    EXPECT_EQ(rs->queued_flushes - before, c.flushes);
  }
}

// A render window counting its references through its own members.
struct CountingRenderWindow {
  ZulRenderWindow base{+[](ZulRenderWindow *w) {
                         ++reinterpret_cast<CountingRenderWindow *>(w)->refs;
                         return w;
                       },
                       +[](ZulRenderWindow *w) { --reinterpret_cast<CountingRenderWindow *>(w)->refs; }};
  int refs = 1;
};

TEST_F(DisplayComponentTest, ARenderWindowIsHeldUntilReplaced) {
  bind_ready();
  CountingRenderWindow a, b;
  dcomp::set_render_window(display, &a.base);
  EXPECT_EQ(a.refs, 2);
  dcomp::set_render_window(display, &b.base);
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 2);
  dcomp::set_render_window(display, nullptr);
  EXPECT_EQ(b.refs, 1);
}

TEST_F(DisplayComponentTest, NineOutstandingFramesForceOneFlush) {
  bind_ready();
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display));
  auto provider = std::dynamic_pointer_cast<dcomp::RecordingFrameProvider>(dcomp::frame_provider(display));
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(provider, nullptr);
  // Smooth playback holds the frames: only the backlog flushes.
  provider->holding = true;
  const int flushes = rs->queued_flushes;
  for (std::uint64_t i = 1; i <= 9; ++i) {
    zul::display::pipeline::DecompressedFrame frame(i, i, 1, 0, 0);
    dcomp::draw_frame(display, frame, i == 1);
  }
  EXPECT_EQ(rs->queued_flushes - flushes, 1);
  EXPECT_EQ(provider->calls.pushed.size(), 9u);
  // Binding again keeps the render system; a second clock is refused.
  dcomp::set_display_channel(display, channel, dcomp::InputComponents{});
  EXPECT_EQ(dcomp::render_system(display), rs);
  auto clock = dcomp::server_clock(display);
  srv::LogCapture logs(zul::log::Level::Warn);
  dcomp::set_server_clock(display, std::make_shared<zul::display::pipeline::ServerClock>());
  EXPECT_EQ(dcomp::server_clock(display), clock);
  EXPECT_TRUE(has_message(logs, "Server clock already set, keeping the one the playout uses"));
  // A presentation value beyond 32 bits changes nothing.
  auto state = std::make_shared<dd::FrameResponsivenessState>();
  dcomp::set_frame_responsiveness_state(display, state);
  rs->present(5'000'000'000ull);
  EXPECT_FALSE(state->client_processing.has_value);
  rs->present(25'000);
  EXPECT_TRUE(state->client_processing.has_value);
}

// ---- the responsiveness estimate ------------------------------------------

TEST(FrameResponsiveness, CaptureStalenessCases) {
  struct StalenessCase {
    std::int64_t interval;
    std::int64_t input_ago;  // 0: no input
    std::uint32_t distinct;
    double staleness;
  };
  const StalenessCase cases[] = {
      {10'000, 0, 0, 5'000},          // short interval: half of it
      {100'000, 30'000, 0, 15'000},   // input inside the interval: half its age
      {100'000, 0, 1, 0},             // no input, one distinct frame
      {100'000, 0, 2, 50'000},        // distinct frames: half the interval
      {3'000'000, 0, 2, 500'000},     // capped at 1 s
  };
  for (const auto &c : cases) {
    dd::FrameResponsivenessState s;
    s.distinct_frames = c.distinct;
    const std::int64_t now = 10'000'000;
    s.on_swap(1'000, 1'000, false, 0, 0, 0, now - 1000);
    const std::int64_t last_input = c.input_ago ? now - c.input_ago : 0;
    s.on_swap(1'000 + c.interval, 1'000 + c.interval, false, 0, 0, last_input, now);
    EXPECT_EQ(s.last_staleness, c.staleness) << c.interval << " " << c.input_ago << " " << c.distinct;
  }
}

TEST(FrameResponsiveness, ServerProcessingAckWaitAndAverages) {
  dd::FrameResponsivenessState s;
  s.on_swap(100, 0, false, 0, 0, 0, 1'000);
  // 2 s between grab and send: no sample; negative: sample 0.
  s.on_swap(2'000'010, 10, false, 0, 0, 0, 2'000);
  EXPECT_FALSE(s.server_processing.has_value);
  s.on_swap(10, 20, false, 0, 0, 0, 3'000);
  EXPECT_EQ(s.last_server_processing, 0);
  // Ack wait 40 ms against client processing 25 ms: the larger counts.
  s.record_frame_present(25'000, 4'000);
  const double total = s.on_swap(30, 30, true, 40'000, 0, 0, 5'000);
  EXPECT_EQ(s.last_ack_wait, 40'000);
  EXPECT_DOUBLE_EQ(total, (s.last_staleness + s.last_server_processing + 40'000) / 1000.0);
  dd::TimeDecayedAverage a;
  a.update(10'000, 0);
  a.update(20'000, 2'000'000);
  EXPECT_DOUBLE_EQ(a.value, 10'000 + 10'000 * (1 - std::exp(-1.0)));
}

TEST(FrameResponsiveness, TicksWithoutFrames) {
  const std::int64_t swap = 100'000'000;
  auto swapped = [&](std::uint32_t distinct, std::int64_t stats_at) {
    dd::FrameResponsivenessState s;
    s.record_server_stats(distinct, 0, stats_at);
    s.on_swap(1'000, 1'000, true, 30'000, 0, 0, swap - 1'000);
    s.on_swap(20'000, 12'000, true, 30'000, 0, 0, swap);
    return s;
  };
  // The server reports new frames but none arrive: nothing for two ticks,
  // then the time since the last update.
  {
    auto s = swapped(5, swap);
    EXPECT_FALSE(s.tick_no_frame(swap + 1'100'000, 0));
    EXPECT_FALSE(s.tick_no_frame(swap + 2'000'000, 0));
    auto v = s.tick_no_frame(swap + 2'900'000, 0);
    ASSERT_TRUE(v);
    EXPECT_DOUBLE_EQ(*v, 2'900.0);
  }
  // Fresh statistics, nothing new on the server: components shrink by
  // e^-0.5 a tick and vanish below 100 µs; then ticks report nothing.
  {
    auto s = swapped(0, swap);
    const double ack = s.last_ack_wait;
    s.record_server_stats(0, 0, swap + 1'000'000);
    auto v = s.tick_no_frame(swap + 1'000'000, 0);
    ASSERT_TRUE(v);
    EXPECT_NEAR(s.last_ack_wait, ack * 0.6065306597126334, 1e-6);
    int ticks = 1;
    for (std::optional<double> t = v; t; ++ticks) {
      s.record_server_stats(0, 0, swap + (ticks + 1) * 1'000'000);
      t = s.tick_no_frame(swap + (ticks + 1) * 1'000'000, 0);
    }
    EXPECT_EQ(s.last_ack_wait, 0);
    EXPECT_LT(ticks, 20);
  }
  // No statistics for over 3 s: each tick reports the time since the swap.
  {
    auto s = swapped(3, swap);
    auto a = s.tick_no_frame(swap + 3'500'000, 0);
    auto b = s.tick_no_frame(swap + 4'500'000, 0);
    ASSERT_TRUE(a && b);
    EXPECT_DOUBLE_EQ(*b - *a, 1'000.0);
  }
  // A tick held up by more than 2 s resets the timers and reports nothing.
  {
    auto s = swapped(3, swap);
    (void)s.tick_no_frame(swap + 1'000'000, 0);
    EXPECT_FALSE(s.tick_no_frame(swap + 3'500'000, 0));
    EXPECT_EQ(s.last_swap_us, swap + 3'500'000);
  }
}

}  // namespace

#include <zul/display/component/seamless_layout.hpp>

namespace {

// A screen whose visible frame is its whole frame.
zul::seamless::ScreenSnapshot screen(const char *name, double x, double y, double w, double h, double scale,
                                     bool primary) {
  return {name, {x, y, w, h}, {x, y, w, h}, scale, primary};
}

TEST(SeamlessLocalLayout, ScreensBecomeHeadsTopDownFromTheLeftmost) {
  namespace dc2 = zul::display::component;
  struct LayoutCase {
    std::vector<dc2::ScreenSnapshot> screens;
    std::vector<zul::display::Rect> heads;  // in snapshot order
  };
  const LayoutCase cases[] = {
      // Side by side, bottom edges aligned: the shorter one sits lower.
      {{screen("a-0", 0, 0, 1440, 900, 2, true), screen("b-1", 1440, 0, 1920, 1080, 1, false)},
       {{0, 180, 1440, 900}, {1440, 0, 1920, 1080}}},
      // A screen left of the primary one: x starts at 0 at the leftmost.
      {{screen("a-0", 0, 0, 1920, 1080, 1, true), screen("b-1", -1280, 100, 1280, 1024, 1, false)},
       {{1280, 44, 1920, 1080}, {0, 0, 1280, 1024}}},
      // Beyond 32 bits saturates.
      {{screen("a-0", 0, 0, 1e12, 100, 1, true)}, {{0, 0, 4294967295u, 100}}},
  };
  for (const auto &c : cases) {
    auto layout = dc2::local_screen_layout(c.screens);
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->heads().size(), c.heads.size());
    for (const auto &expected : c.heads) {
      bool found = false;
      for (const auto &h : layout->heads()) found = found || h.rect == expected;
      EXPECT_TRUE(found) << expected.x << "," << expected.y << " " << expected.width << "x" << expected.height;
    }
    EXPECT_EQ(layout->heads().front().dpi, 96u);
  }
  EXPECT_FALSE(dc2::local_screen_layout({}));
}

}  // namespace

#include <zul/display/component/seamless_mode.hpp>
#include <zul/seamless/recording_platform.hpp>

namespace {

namespace dcs = zul::display::component;

// The viewer's main thread: its tasks run on GLib's global default context.
void pump_viewer_main() {
  while (g_main_context_iteration(g_main_context_default(), FALSE)) {
  }
}

class DisplaySeamlessTest : public DisplayComponentTest {
 protected:
  void SetUp() override {
    DisplayComponentTest::SetUp();
    zul::seamless::record_main_thread();
    dcs::set_screen_snapshot({screen("built-in-0", 0, 0, 1440, 900, 2, true)});
  }
  void TearDown() override {
    pump_viewer_main();
    dcs::set_screen_snapshot({});
    DisplayComponentTest::TearDown();
    pump_viewer_main();
  }
  zul::seamless::MacosPlatformHandler *handler() {
    auto h = dcs::seamless_handle(display);
    if (!h) return nullptr;
    return zul::seamless::handler_of(h->id());
  }
  bool prop(const char *name) {
    gboolean v = FALSE;
    g_object_get(display, name, &v, nullptr);
    return v;
  }
  // Two windows with a size (shown) or without (records the windows ignore).
  void send_windows(bool sized = true) {
    const std::uint32_t w = sized ? 400 : 0, h = sized ? 300 : 0;
    server->send(sd::seamless_data({{10, 1, "a", "p", 1, std::nullopt, 0, 0, w, h, 1},
                                    {11, 2, "b", "p", 1, std::nullopt, 500, 0, w, h, 1}}));
    if (!sized) {
      loop.run_until([&] {
        pump_viewer_main();
        return false;
      }, std::chrono::milliseconds(100));
      return;
    }
    ASSERT_TRUE(loop.run_until([&] {
      pump_viewer_main();
      auto h = handler();
      return h && h->record_count() == 2;
    }));
  }
};

TEST_F(DisplaySeamlessTest, NoNativeWindowTenSecondsAfterRecordsFallsBackToClassic) {
  bind_ready();
  dcs::enable_seamless_live(display);
  EXPECT_TRUE(prop("seamless-active"));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_START_SERVICE));
  dcs::enable_seamless_live(display);  // already on: nothing new
  send_windows(false);  // records, but nothing to show
  timers->advance(10'000);
  ASSERT_TRUE(loop.run_until([&] {
    pump_viewer_main();
    return prop("seamless-failed");
  }));
  EXPECT_FALSE(prop("seamless-active"));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_STOP_SERVICE));
  EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_START_SERVICE), 1u);
  EXPECT_EQ(dcs::seamless_handle(display), nullptr);
  // Switching on again clears the failure.
  dcs::enable_seamless_live(display);
  EXPECT_FALSE(prop("seamless-failed"));
  EXPECT_TRUE(prop("seamless-active"));
}

TEST_F(DisplaySeamlessTest, WindowsShownOrNoRecordsMeanNoFallback) {
  bind_ready();
  dcs::enable_seamless_live(display);
  // No records within 10 s: nothing is judged.
  timers->advance(10'000);
  pump_viewer_main();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(prop("seamless-active"));
  // Records and a native window: no fallback either.
  dcs::enable_seamless(display);
  send_windows();
  ASSERT_EQ(handler()->native_window_count(), 2u);
  timers->advance(10'000);
  pump_viewer_main();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(prop("seamless-failed"));
}

TEST_F(DisplaySeamlessTest, ALivenessCheckOfAnEarlierGenerationIsVoid) {
  bind_ready();
  dcs::enable_seamless_live(display);
  send_windows();
  const auto first = dcs::seamless_handle(display);
  timers->advance(10'000);  // the check's window count is on its way
  dcs::enable_seamless(display);  // a new generation before it comes back
  EXPECT_FALSE(first->is_active());
  pump_viewer_main();
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  pump_viewer_main();
  EXPECT_FALSE(prop("seamless-failed"));
  EXPECT_TRUE(prop("seamless-active"));
}

TEST_F(DisplaySeamlessTest, ScreenChangesWithinHalfASecondGiveOneLayoutRequest) {
  bind_ready();
  dcs::enable_seamless_live(display);
  pump_viewer_main();  // the start task records the screen count
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  timers->advance(1000);
  ASSERT_TRUE(loop.run_until([&] { return layout_requested == 1; }));
  dcs::set_screen_snapshot({screen("built-in-0", 0, 0, 1440, 900, 2, true), screen("wide-1", 1440, 0, 1920, 1080, 1, false)});
  for (int i = 0; i < 3; ++i) {
    dcs::screens_changed(display);
    timers->advance(100);
  }
  timers->advance(400);  // 500 ms after the last change
  timers->advance(1000);  // the layout request's own delay
  EXPECT_EQ(layout_requested, 2);
  auto requested = dcomp::requested_layout(display);
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->heads().size(), 2u);
  // A screen removed closes the mirrored windows.
  send_windows();
  ASSERT_EQ(handler()->native_window_count(), 2u);
  dcs::set_screen_snapshot({screen("built-in-0", 0, 0, 1440, 900, 2, true)});
  dcs::screens_changed(display);
  pump_viewer_main();
  ASSERT_NE(handler(), nullptr);
  EXPECT_EQ(handler()->native_window_count(), 0u);
}

// Switching on reads the local screens as they are then: a second monitor
// plugged in since the snapshot was last taken is in the layout asked for.
TEST_F(DisplaySeamlessTest, SwitchingOnAsksForTheScreensAsTheyAreNow) {
  auto platform = std::make_shared<zul::seamless::RecordingPlatform>();
  platform->screen_list = {screen("built-in-0", 0, 0, 1440, 900, 2, true), screen("wide-1", 1440, 0, 1920, 1080, 1, false)};
  zul::seamless::set_platform(platform);
  ASSERT_EQ(dcs::screen_snapshot().size(), 1u);  // taken before the second monitor came
  bind_ready();
  dcs::enable_seamless_live(display);
  pump_viewer_main();  // the start task
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  timers->advance(1000);
  ASSERT_TRUE(loop.run_until([&] { return layout_requested == 1; }));
  auto requested = dcomp::requested_layout(display);
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->heads().size(), 2u);
  EXPECT_EQ(dcs::screen_snapshot().size(), 2u);
  zul::seamless::set_platform(nullptr);
}

// Frames held back for smooth playback reach the renderer on its clock,
// not as they are drawn: each tick that finds frames held asks the mirrored
// windows to draw, handing them the render system on the way.
TEST_F(DisplaySeamlessTest, HeldFramesReachTheMirroredWindowsOnTheRenderersTicks) {
  bind_ready();
  dcs::enable_seamless_live(display);
  send_windows();
  ASSERT_NE(handler(), nullptr);
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display));
  auto provider = std::dynamic_pointer_cast<dcomp::RecordingFrameProvider>(dcomp::frame_provider(display));
  ASSERT_NE(rs, nullptr);
  ASSERT_NE(provider, nullptr);
  GObject *object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  rs->object = object;
  auto settle = [&] {
    loop.run_until([&] {
      pump_viewer_main();
      return false;
    }, std::chrono::milliseconds(50));
    pump_viewer_main();
  };
  provider->holding = false;  // frames go with draw_frame: a tick adds nothing
  rs->tick();
  settle();
  EXPECT_EQ(handler()->render_system(), nullptr);
  provider->holding = true;
  rs->tick();
  ASSERT_TRUE(loop.run_until([&] {
    pump_viewer_main();
    return handler()->render_system() == object;
  })) << "a tick with frames held did not reach the mirrored windows";
  dcs::disable_seamless(display);
  settle();
  rs->object = nullptr;
  g_object_unref(object);
}

TEST_F(DisplaySeamlessTest, ACloseRequestReachesTheServerAndTheWindowStays) {
  bind_ready();
  dcs::enable_seamless_live(display);
  send_windows();
  auto *native = handler()->native(10);
  ASSERT_NE(native, nullptr);
  EXPECT_FALSE(native->window->should_close());
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND));
  const auto *m = server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SEAMLESS_COMMAND);
  EXPECT_EQ(m->seamless_command->window_id, 10u);
  EXPECT_EQ(static_cast<int>(m->seamless_command->command), 2);  // WINDOW_CLOSE
  EXPECT_NE(handler()->native(10), nullptr);  // until the server removes it
  // A server command reaches the handler: minimise.
  server->send(sd::seamless_server_command(11, 10));
  ASSERT_TRUE(loop.run_until([&] {
    pump_viewer_main();
    return handler()->native(10)->window->native->is_miniaturized();
  }));
}

TEST_F(DisplaySeamlessTest, WithoutAWindowSystemSeamlessStaysClassic) {
  auto none = std::make_shared<zul::seamless::RecordingPlatform>();
  none->is_available = false;
  zul::seamless::set_platform(none);
  bind_ready();
  dcs::enable_seamless_live(display);
  EXPECT_TRUE(prop("seamless-failed"));
  EXPECT_FALSE(prop("seamless-active"));
  EXPECT_EQ(dcs::seamless_handle(display), nullptr);
  zul::seamless::set_platform(nullptr);
  dcs::enable_seamless_live(display);  // a window system again: on
  EXPECT_TRUE(prop("seamless-active"));
  EXPECT_FALSE(prop("seamless-failed"));
}

TEST_F(DisplaySeamlessTest, DisableSwitchesBackOnlyFromSeamless) {
  bind_ready();
  dcs::disable_seamless(display);
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_STOP_SERVICE), 0u);
  dcs::enable_seamless_live(display);
  dcs::disable_seamless(display);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_STOP_SERVICE));
  EXPECT_FALSE(prop("seamless-active"));
  EXPECT_FALSE(prop("seamless-failed"));
}

}  // namespace

#include <zul/zul-metrics.h>

namespace {

// The 30 s summary of the responsiveness histograms, on a channel at 1.12
// whose clock the test moves (the metrics observer is process-wide: this
// test installs it).
TEST_F(DisplayComponentTest, ResponsivenessSummaryEveryThirtySeconds) {
  zul_metrics_initialize(nullptr);
  ASSERT_NE(zul_metrics_get_observer(), nullptr);
  open(12);
  auto state = std::make_shared<dd::FrameResponsivenessState>();
  dc::set_frame_responsiveness_state(channel, state);
  ASSERT_EQ(dc::core(channel).frame_responsiveness_state(), state);
  srv::LogCapture logs(zul::log::Level::Debug);
  auto &core = dc::core(channel);
  std::int64_t grab = 1'000'000;
  auto swap = [&] {
    grab += 16'000;
    core.record_frame_responsiveness(grab + 3'000, grab, 2'000, false);
  };
  // Undelivered frames the server reports before the period starts are not
  // counted in it; those after are.
  server->send(sd::stats(10, 4));
  server->send(sd::ping(1));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG, 1));
  swap();  // the first call only starts the period
  server->send(sd::stats(12, 3));
  server->send(sd::stats(5, 7));  // more sent than distinct: none undelivered
  server->send(sd::ping(2));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG, 2));
  swap();
  timers->advance(29'900);
  swap();
  EXPECT_FALSE(has_message(logs, "frame_responsiveness (last 30s)"));
  timers->advance(100);
  swap();
  EXPECT_TRUE(has_message(logs, "frame_responsiveness (last 30s): mean="));
  EXPECT_TRUE(has_message(logs, " samples, components over "));
  // Each component with its mean; "client_" is dropped from the names.
  EXPECT_TRUE(has_message(logs, " ack_wait=2.00"));
  EXPECT_TRUE(has_message(logs, " server_processing="));
  EXPECT_TRUE(has_message(logs, " input_delay=0.00 (mean ms), undelivered=9"));
}

}  // namespace

namespace {

TEST_F(DisplayComponentTest, SmoothPlaybackIsKeptUntilTheProviderExistsThenPassedAtOnce) {
  dcomp::set_smooth_playback(display, std::make_pair(1u, 40u));
  dcomp::set_audio_sync(display, true);
  EXPECT_EQ(dcomp::frame_provider(display), nullptr);
  bind_ready();
  auto provider = std::dynamic_pointer_cast<dcomp::RecordingFrameProvider>(dcomp::frame_provider(display));
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(provider->calls.smooth_playback.size(), 1u);
  EXPECT_EQ(provider->calls.smooth_playback[0], std::make_pair(1u, 40u));
  EXPECT_EQ(provider->calls.audio_sync, std::vector<bool>{true});
  dcomp::set_smooth_playback(display, std::nullopt);
  EXPECT_EQ(provider->calls.smooth_playback.size(), 2u);
}

TEST_F(DisplayComponentTest, TheStreamingTaskEndsWhenItsLayoutQueueCloses) {
  srv::LogCapture logs(zul::log::Level::Debug);
  bind_ready();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  ASSERT_TRUE(loop.run_until([&] { return dcomp::layout(display).has_value(); }));
  // A second layout stream replaces the task's, which then ends.
  auto replacement = dc::received_frames(channel).layout_events();
  ASSERT_TRUE(loop.run_until([&] { return has_message(logs, "streaming_events_polling_task exiting..."); }));
}

}  // namespace

// A pointer component as the input area would give it: a mode, a cursor and
// the virtual pointer's moves.
typedef struct {
  GObject parent_instance;
  gint mode;
  GObject *cursor;
} DisplayTestPointer;
typedef struct {
  GObjectClass parent_class;
} DisplayTestPointerClass;
G_DEFINE_TYPE(DisplayTestPointer, display_test_pointer, G_TYPE_OBJECT)
static void display_test_pointer_init(DisplayTestPointer *) {}
static void display_test_pointer_get(GObject *o, guint id, GValue *v, GParamSpec *) {
  auto *p = reinterpret_cast<DisplayTestPointer *>(o);
  if (id == 1) g_value_set_int(v, p->mode);
  if (id == 2) g_value_set_object(v, p->cursor);
}
static void display_test_pointer_set(GObject *o, guint id, const GValue *v, GParamSpec *) {
  auto *p = reinterpret_cast<DisplayTestPointer *>(o);
  if (id == 1) p->mode = g_value_get_int(v);
  if (id == 2) g_set_object(&p->cursor, G_OBJECT(g_value_get_object(v)));
}
static void display_test_pointer_class_init(DisplayTestPointerClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->get_property = display_test_pointer_get;
  o->set_property = display_test_pointer_set;
  g_object_class_install_property(o, 1, g_param_spec_int("pointer-mode", nullptr, nullptr, 0, 10, 0, G_PARAM_READWRITE));
  g_object_class_install_property(o, 2, g_param_spec_object("cursor", nullptr, nullptr, G_TYPE_OBJECT, G_PARAM_READWRITE));
  g_signal_new("virtual-pointer-moved", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
               G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
}

namespace {

TEST_F(DisplayComponentTest, ThePointerDrivesTheRenderSystemsVirtualPointer) {
  open(12);
  negotiate();
  GObject *pointer = G_OBJECT(g_object_new(display_test_pointer_get_type(), "pointer-mode", 1, nullptr));
  dcomp::set_display_channel(display, channel, dcomp::InputComponents{pointer, nullptr, nullptr, nullptr});
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display));
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->pointer_modes, std::vector<int>{1});
  EXPECT_EQ(rs->cursors, std::vector<bool>{false});
  g_object_set(pointer, "pointer-mode", 2, nullptr);
  GObject *cursor = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set(pointer, "cursor", cursor, nullptr);
  g_signal_emit_by_name(pointer, "virtual-pointer-moved", 3, 4);
  EXPECT_EQ(rs->pointer_modes, (std::vector<int>{1, 2}));
  EXPECT_EQ(rs->cursors, (std::vector<bool>{false, true}));
  EXPECT_EQ(rs->positions, (std::vector<std::pair<int, int>>{{3, 4}}));
  dcomp::set_display_channel(display, nullptr, std::nullopt);
  g_object_set(pointer, "cursor", nullptr, nullptr);
  g_object_unref(cursor);
  g_object_unref(pointer);
}

}  // namespace

namespace {

TEST_F(DisplayComponentTest, AnEqualLayoutKeepsItsNamesAndAnEqualConfigurationLogsOnce) {
  bind_ready();
  srv::LogCapture logs(zul::log::Level::Info);
  auto named = [](const char *name) {
    return DisplayLayout(std::vector<zul::display::DisplayHead>{
        zul::display::make_head(name, zul::display::Rect{0, 0, 800, 600}, true, std::nullopt)});
  };
  dcomp::request_layout(display, named("first"));
  timers->advance(500);
  logs.take();
  dcomp::request_layout(display, named("second"));  // same geometry, other name
  EXPECT_FALSE(has_message(logs, "Requesting new layout"));
  timers->advance(999);
  EXPECT_EQ(layout_requested, 0);  // the timer was armed again
  timers->advance(1);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST));
  EXPECT_STREQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST)
                   ->display_layout_request->display_heads[0]
                   ->name,
               "first");

  logs.take();
  dcomp::request_configuration(display, true);
  dcomp::request_configuration(display, true);
  int lines = 0;
  for (const auto &r : logs.records())
    lines += r.message == "Requesting new configuration (high color accuracy: enabled)";
  EXPECT_EQ(lines, 1);
  const std::size_t codecs = server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS);
  timers->advance(1000);
  // Ready and reconfigurable: a live renegotiation offering 4:4:4.
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, codecs + 1));
  EXPECT_TRUE(has(caps_of(*server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS)->client_codecs, "jpeg"),
                  "subsamp_444"));
}

}  // namespace

#include <zul/zul-pointer.h>

namespace {

// The input area's own pointer: its mode and (absent) cursor reach the
// render system when the channel is bound with it.
TEST_F(DisplayComponentTest, TheInputPointerIsWiredToTheRenderSystem) {
  open(12);
  negotiate();
  GObject *pointer = G_OBJECT(g_object_new(ZUL_TYPE_POINTER, nullptr));
  dcomp::set_display_channel(display, channel, dcomp::InputComponents{pointer, nullptr, nullptr, nullptr});
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display));
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->pointer_modes.size(), 1u);
  EXPECT_EQ(rs->cursors, std::vector<bool>{false});
  g_signal_emit_by_name(pointer, "virtual-pointer-moved", 7, 9);
  EXPECT_EQ(rs->positions, (std::vector<std::pair<int, int>>{{7, 9}}));
  dcomp::set_display_channel(display, nullptr, std::nullopt);
  g_object_unref(pointer);
}

}  // namespace
