// A ZulClient with the display wired in, against our own server on loopback
// (WebSocket/TLS, certificate pinned): the announced display channel opens,
// binds to the display component, negotiates to Ready; a layout the server
// applies makes the client stream; the channel's end takes the client back
// to configuring and leaves the component without a channel.
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "client_fixture.hpp"

namespace {

using namespace zul::display::testing;

TEST_F(DisplayClientTest, HandshakeToReadyThenStreamingAndBackAfterTheChannelEnds) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NE(display(), nullptr);
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedConfiguring);
  ASSERT_NE(session->main_channel(), nullptr);
  session->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
  ASSERT_TRUE(loop.run_until([&] { return display_server != nullptr; }));
  ZulDisplayChannel *bound = nullptr;
  ASSERT_TRUE(loop.run_until([&] { return (bound = dcomp::display_channel(display())) != nullptr; }));
  g_object_unref(bound);

  display_server->send(sd::handshake_start(11));
  ASSERT_TRUE(loop.run_until([&] { return display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }));
  display_server->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
  ASSERT_TRUE(loop.run_until([&] {
    gboolean ready = FALSE;
    g_object_get(display(), "ready", &ready, nullptr);
    return ready;
  }));
  ASSERT_TRUE(loop.run_until([&] { return display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; }));
  EXPECT_EQ(display_server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY)->ready->negotiation_id, 11u);
  // The component's default quality reaches the server as Smooth 30 to 90.
  const auto *settings = display_server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS)->settings;
  EXPECT_EQ(settings->min_quality, 30u);
  EXPECT_EQ(settings->max_quality, 90u);

  // The server's first layout, with nothing asked and the render system
  // complete, makes the client stream; the same one again keeps it so.
  int received = 0;
  g_signal_connect(display(), "layout-received",
                   G_CALLBACK(+[](GObject *, gpointer, gpointer, gpointer n) { ++*static_cast<int *>(n); }), &received);
  display_server->send(sd::display_layout({{"head-0", {0, 0, 640, 480}}}));
  ASSERT_TRUE(loop.run_until([&] { return received == 1; }));
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedStreaming);
  display_server->send(sd::display_layout({{"head-0", {0, 0, 640, 480}}}));
  ASSERT_TRUE(loop.run_until([&] { return received == 2; }));
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedStreaming);

  // Streaming hands the main channel to the seamless component, whose
  // property the client leaves false: no client mode is sent.
  GObject *seamless = ss::client::component(client, ss::ClientComponent::Seamless);
  ASSERT_NE(seamless, nullptr);
  EXPECT_FALSE(dcomp::enable_seamless_windows(ZUL_SEAMLESS(seamless)));
  loop.run_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_TRUE(client_modes.empty());
  // Set, the next main channel given sends SeamlessWindows (1).
  dcomp::set_enable_seamless_windows(ZUL_SEAMLESS(seamless), true);
  ZulChannel *main = ss::connection_main_channel(reinterpret_cast<ZulConnection *>(ss::client::connection(client)));
  ASSERT_NE(main, nullptr);
  dcomp::set_main_channel(ZUL_SEAMLESS(seamless), ZUL_MAIN_CHANNEL(main));
  ASSERT_TRUE(loop.run_until([&] { return client_modes.size() == 1; }));
  EXPECT_EQ(client_modes[0], 1);

  // The input channel's timing record, left in the client's shared record,
  // reaches the display's estimate.
  {
    ZulDisplayChannel *dch = dcomp::display_channel(display());
    ASSERT_NE(dch, nullptr);
    auto signals = std::make_shared<zul::channel::InputSignals>();
    signals->record(5000, g_get_monotonic_time());
    ss::client_frame_responsiveness_state(client)->input_signals = signals;
    auto &core = zul::display::channel::core(dch);
    ASSERT_NE(core.frame_responsiveness_state(), nullptr);
    core.record_frame_responsiveness(3000, 1000, 0, false);
    EXPECT_EQ(core.frame_responsiveness_state()->last_client_input, 5000);
    g_object_unref(dch);
  }

  // The render system's completeness moves the client too.
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display()));
  ASSERT_NE(rs, nullptr);
  rs->set_complete(false);
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedConfiguring);
  rs->set_complete(true);
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedStreaming);

  display_server->close();
  ASSERT_TRUE(loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::ConnectedConfiguring; }));
  EXPECT_EQ(dcomp::display_channel(display()), nullptr);
  gint status = -1;
  g_object_get(display(), "status", &status, nullptr);
  EXPECT_EQ(status, ZUL_FEATURE_STATUS_NOT_AVAILABLE);
}

// A resize answered while the render system stays complete (a new layout
// and its first frame drawn in one go, so its status never changes): the
// layouts the server sends bring the client back to streaming, whatever
// order and sizes they come in. The session once stayed configuring after
// such an answer, and Connection > Display with it.
TEST_F(DisplayClientTest, LayoutRequestsAnsweredStreamAgainWhileTheRenderingStaysComplete) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(announce());
  display_server->send(sd::handshake_start(3));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  display_server->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
  display_server->send(sd::layout_capabilities(true, 1, 3840, 2160));
  ASSERT_TRUE(loop.run_until([&] {
    gboolean ready = FALSE, resize = FALSE;
    g_object_get(display(), "ready", &ready, "supports-resize", &resize, nullptr);
    return ready && resize;
  }));
  int received = 0;
  const gulong counting = g_signal_connect(
      display(), "layout-received", G_CALLBACK(+[](GObject *, gpointer, gpointer, gpointer n) { ++*static_cast<int *>(n); }),
      &received);
  // Streaming on the first layout (sent twice, as a server may).
  for (int i = 0; i < 2; ++i) display_server->send(sd::display_layout({{"head-0", {0, 0, 640, 480}}}));
  ASSERT_TRUE(loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::ConnectedStreaming; }));

  // The answers, by width: the size asked for (W), the size the desktop had
  // before (B) or another one; the height follows the width.
  struct Case {
    const char *what;
    std::uint32_t asked;
    std::vector<std::uint32_t> answers;
  } cases[] = {
      {"the size asked", 800, {800}},
      {"in-between sizes first, as a desktop's RandR reports them", 1024, {800, 1024, 800, 1024}},
      {"the size the server kept", 1280, {1024}},
      {"a size the server chose", 1600, {1440}},
      {"the size asked, after the previous one", 720, {1440, 720}},
  };
  std::uint32_t before = 640;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t requests = display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST);
    dcomp::request_layout(display(), zul::display::DisplayLayout::parse(fmt::format("{}x{}", c.asked, c.asked / 2)).value());
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST, requests + 1));
    ASSERT_TRUE(loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::ConnectedConfiguring; }));
    const int seen = received;
    for (std::uint32_t width : c.answers) display_server->send(sd::display_layout({{"head-0", {0, 0, width, width / 2}}}));
    ASSERT_TRUE(loop.run_until([&] { return received >= seen + static_cast<int>(c.answers.size()); }));
    EXPECT_TRUE(loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::ConnectedStreaming; },
                               std::chrono::milliseconds(500)))
        << "the client stayed configuring after the answer (it had " << before << " wide)";
    before = c.answers.back();
  }
  g_signal_handler_disconnect(display(), counting);
}

// The render system reports on the thread that draws; the client's status
// changes on its own context, after the layout requests and layouts handled
// there before it. It was set on the drawing thread, racing the requests'
// "configuring" on the client's context, and notified there.
TEST_F(DisplayClientTest, TheRenderingsStatusChangesTheClientOnItsOwnContext) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(announce());
  auto rs = std::dynamic_pointer_cast<dcomp::RecordingRenderSystem>(dcomp::render_system(display()));
  ASSERT_NE(rs, nullptr);
  std::vector<std::thread::id> changed_on;
  const gulong watch = g_signal_connect(client, "notify::status", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer ids) {
                     static_cast<std::vector<std::thread::id> *>(ids)->push_back(std::this_thread::get_id());
                   }),
                   &changed_on);
  struct Step {
    bool complete;
    ss::ClientStatus then;
  } steps[] = {{true, ss::ClientStatus::ConnectedStreaming},
               {false, ss::ClientStatus::ConnectedConfiguring},
               {true, ss::ClientStatus::ConnectedStreaming}};
  rs->complete = false;
  for (const Step &step : steps) {
    std::thread([&] { rs->set_complete(step.complete); }).join();
    EXPECT_TRUE(loop.run_until([&] { return ss::client::status(client) == step.then; }));
  }
  g_signal_handler_disconnect(client, watch);
  ASSERT_EQ(changed_on.size(), 3u);
  for (std::thread::id id : changed_on) EXPECT_EQ(id, std::this_thread::get_id());
}

// Two features' construction hooks both run, whichever registered first.
TEST(DisplayClientHooks, HooksOfTwoFeaturesBothRun) {
  dcomp::register_client_wiring();
  static int other_feature_runs = 0;
  ss::ClientFeatureHooks other;
  other.constructed = [](ZulClient *) { ++other_feature_runs; };
  ss::set_client_feature_hooks(other);
  ss::ClientSettings settings;
  settings.name = "hooks";
  settings.host = "localhost";
  settings.port = 1;
  ZulClient *client = ss::client_new(settings);
  EXPECT_EQ(other_feature_runs, 1);
  // The display's own construction step ran too: its clocks are set.
  GObject *display = ss::client::component(client, ss::ClientComponent::Display);
  ASSERT_NE(display, nullptr);
  EXPECT_NE(dcomp::server_clock(ZUL_DISPLAY(display)), nullptr);
  auto anchor = dcomp::audio_anchor(ZUL_DISPLAY(display));
  ASSERT_NE(anchor, nullptr);
  // The anchor is the client's cell, which the audio coordinator writes:
  // nothing playing reads as no offset, a published offset as itself.
  auto cell = ss::client_audio_anchor(client);
  ASSERT_NE(cell, nullptr);
  EXPECT_FALSE(anchor->offset().has_value());
  cell->store(-123456);
  EXPECT_EQ(anchor->offset(), std::optional<std::int64_t>(-123456));
  cell->store(std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(anchor->offset().has_value());
  g_object_unref(client);
}

}  // namespace

#include "demo_session.hpp"

namespace {

using namespace zul::display::testing;

// The demo server's display channel: a client with the display wired in
// gets the head of each test pattern and decodes its frames (the small LZ4
// one and the 1280x720 JPEG one).
TEST(DisplayDemoServer, AClientDrawsEachTestPattern) {
  struct Case {
    const char *pattern;
    bool jpeg;
    const char *head;
  };
  const Case cases[] = {{"lz4", false, "0,0 256x128"}, {"jpeg", true, "0,0 1280x720"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pattern);
    zul::testing::MainLoop loop;
    zul::set_main_context(loop.context());
    dcomp::register_client_wiring();
    std::vector<std::string> said;
    auto demo = std::make_unique<zul::demo::DemoSession>([&](const std::string &line) { said.push_back(line); });
    if (c.jpeg) demo->serve_jpeg_pattern();
    auto server = srv::TestServer::start();
    ASSERT_NE(server, nullptr);
    server->set_handler([&](WukNetworkStream *stream) { demo->serve(WUK_STREAM(stream)); });
    auto settings = zul::testing::client_settings_trusting(*server, "demo");
    ZulClient *client = ss::client_new(settings);
    bool done = false;
    ss::client::connect(client, std::nullopt, ss::ConnectTarget{"demo", "secret"}, [&](GError *) { done = true; });
    ASSERT_TRUE(loop.run_until([&] { return done; }));
    auto *display = ZUL_DISPLAY(ss::client::component(client, ss::ClientComponent::Display));
    std::shared_ptr<dcomp::RecordingFrameProvider> provider;
    ASSERT_TRUE(loop.run_until([&] {
      provider = std::dynamic_pointer_cast<dcomp::RecordingFrameProvider>(dcomp::frame_provider(display));
      return provider && provider->calls.pushed.size() >= 3;
    }));
    EXPECT_NE(std::find(said.begin(), said.end(), "display channel: ready, serving the test pattern"), said.end());
    ASSERT_FALSE(provider->calls.layouts.empty());
    EXPECT_NE(provider->calls.layouts.back().find(c.head), std::string::npos) << provider->calls.layouts.back();
    ss::client::disconnect(client);
    loop.run_until([&] { return ss::client::status(client) == ss::ClientStatus::Disconnected; });
    g_object_unref(client);
    demo.reset();
    server.reset();
    loop.run_until([] { return false; }, std::chrono::milliseconds(20));
    zul::set_main_context(nullptr);
  }
}

}  // namespace
