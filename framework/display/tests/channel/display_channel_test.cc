// The display channel against the test server's display half over a real
// WebSocket/TLS pair on loopback: the setup handshake, the negotiation to
// Ready, the codec lists per protocol version, the version gates, the
// dispatch's edge cases (tiles are real LZ4 and H.264 pictures), the
// acknowledgements the server reads, the software fallback and the
// disconnection.
#include "channel_fixture.hpp"

#include <zul/zul-channel-enum-types.h>
#include "support/peer_skip.hpp"

namespace {

using namespace zul::display::testing;

TEST_F(DisplayChannelTest, HandshakeToReadyThenSettingsAndPong) {
  open(12);
  EXPECT_EQ(count_notified("supports-reconfigure"), 1u);
  negotiate(7);
  const auto *codecs = server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS)->client_codecs;
  EXPECT_EQ(codecs->negotiation_id, 7u);
  ASSERT_EQ(codecs->n_codecs, 3u);
  EXPECT_STREQ(codecs->codecs[0]->name, "h264");
  EXPECT_STREQ(codecs->codecs[1]->name, "jpeg");
  EXPECT_STREQ(codecs->codecs[2]->name, "lz4");
  EXPECT_EQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY)->ready->negotiation_id, 7u);
  const auto *settings = server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS)->settings;
  EXPECT_EQ(settings->min_quality, 0u);
  EXPECT_EQ(settings->max_quality, 0u);
  EXPECT_EQ(settings->enable_qu, 0u);
  EXPECT_TRUE(dc::core(channel).ready());
  EXPECT_EQ(count_notified("ready"), 1u);
  EXPECT_EQ(configurations, std::vector<bool>{false});

  server->send(sd::ping(4242));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG));
  EXPECT_EQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG)->pong->ping_timestamp, 4242);

  // Quality and QU now go out at once; Pause and Resume carry no head name.
  dc::core(channel).set_enable_qu(false);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS, 2));
  EXPECT_EQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS)->settings->enable_qu, 2u);
  dc::core(channel).resume();
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME));
  EXPECT_STREQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME)->resume->head_name, "");
}

struct CandidateCase {
  std::uint32_t minor;
  bool high;
  bool h264_full_range;
  bool h264_444;
  bool jpeg_tiles_group;
  bool jpeg_444;
};

class DisplayCandidateTest : public DisplayChannelTest, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(DisplayCandidateTest, ClientCodecsFollowTheVersionAndTheAccuracyAsked) {
  const CandidateCase c = GetParam();
  open(c.minor);
  dc::core(channel).request_configuration(c.high);  // not ready: kept for the negotiation
  server->send(sd::handshake_start(3));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  const auto &m = *server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS)->client_codecs;
  const auto h264 = caps_of(m, "h264"), jpeg = caps_of(m, "jpeg"), lz4 = caps_of(m, "lz4");
  EXPECT_EQ(has(h264, "colorrange_full"), c.h264_full_range);
  EXPECT_EQ(has(h264, "subsamp_444"), c.h264_444);
  EXPECT_EQ(has(jpeg, "codec_tiles_group"), c.jpeg_tiles_group);
  EXPECT_EQ(has(lz4, "codec_tiles_group"), c.jpeg_tiles_group);
  EXPECT_EQ(has(jpeg, "subsamp_444"), c.jpeg_444);
  // No lossless colour space: lz4 offers RGB only.
  EXPECT_TRUE(has(lz4, "colorspace_rgb"));
  EXPECT_FALSE(has(lz4, "subsamp_420"));
  EXPECT_FALSE(has(lz4, "colorspace_yuv_rec601"));
}

INSTANTIATE_TEST_SUITE_P(Versions, DisplayCandidateTest,
                         ::testing::Values(CandidateCase{5, false, false, false, false, false},
                                           CandidateCase{8, false, true, false, false, false},
                                           CandidateCase{12, false, true, false, true, false},
                                           CandidateCase{12, true, true, true, true, true}));

struct GateCase {
  std::uint32_t minor;
  bool reconfigure;
  bool timer;
};

class DisplayGateTest : public DisplayChannelTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(DisplayGateTest, ReconfigureAndTheResponsivenessTimerFollowTheVersion) {
  const GateCase c = GetParam();
  auto timers = std::make_shared<CountingTimers>();
  zul::display::set_display_environment({nullptr, timers});
  open(c.minor);
  zul::display::set_display_environment({});
  EXPECT_EQ(dc::core(channel).supports_reconfigure(), c.reconfigure);
  EXPECT_EQ(count_notified("supports-reconfigure"), c.reconfigure ? 1u : 0u);
  EXPECT_EQ(timers->delays, c.timer ? std::vector<std::uint32_t>{1000} : std::vector<std::uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Versions, DisplayGateTest,
                         ::testing::Values(GateCase{8, false, false}, GateCase{9, true, false}, GateCase{11, true, false},
                                           GateCase{12, true, true}));

TEST_F(DisplayChannelTest, TilesOfARealLz4StreamAreAcknowledgedAfterTheirSwap) {
  auto tile = sd::lz4_corpus_tile("rgb_8x4");
  ASSERT_TRUE(tile.has_value());
  open(12);
  negotiate();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  server->send(sd::stream_start(0, 1, 1));
  for (std::uint64_t frame = 1; frame <= 3; ++frame) {
    sd::Tile t;
    t.stream_id = 0;
    t.frame_index = frame;
    t.rect = sd::Rect{8, 8, tile->width, tile->height};
    server->send(sd::tile_update(t), tile->payload);
    server->send(sd::swap(frame, 2000 * static_cast<std::int64_t>(frame), 1000 * static_cast<std::int64_t>(frame), 5));
  }
  // Nobody draws here: the frames are taken off the receiver as they come.
  auto receiver = dc::received_frames(channel).frame_receiver();
  ASSERT_TRUE(loop.run_until([&] {
    while (auto ev = receiver.poll_next_event()) {
    }
    return server->acks().size() >= 3;
  }));
  const auto acks = server->acks();
  EXPECT_EQ(acks[0].first, 1u);
  EXPECT_EQ(acks[1].first, 2u);
  EXPECT_EQ(acks[2].first, 3u);
}

// A server that starts a head's stream and sends its tiles at once, behind a
// backlog of frames of the other head that fills the stream's queue (the
// server's writes wait for room): every tile of the new stream finds it
// started, and every frame is acknowledged. The server writes each message
// with a call of its own, none waiting for the earlier ones.
TEST_F(DisplayChannelTest, AStreamStartedWithItsTilesBehindABacklogDrawsItsTiles) {
  auto tile = sd::lz4_corpus_tile("rgb_8x4");
  if (!tile) ZUL_SKIP_WITHOUT_PEER("needs the LZ4 seed corpus");
  srv::LogCapture logs(zul::log::Level::Info);
  open(12);
  negotiate();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}, {"head-1", {64, 0, 64, 48}}}));
  server->send(sd::stream_start(1, 1, 1));
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel).stream_count() == 1; }));
  auto send_tile = [&](std::uint32_t stream, std::uint64_t frame) {
    sd::Tile t;
    t.stream_id = stream;
    t.frame_index = frame;
    t.rect = sd::Rect{stream == 1 ? 8u : 72u, 8, tile->width, tile->height};
    server->send(sd::tile_update(t), tile->payload);
  };
  auto send_swap = [&](std::uint64_t frame) {
    server->send(sd::swap(frame, 2000 * static_cast<std::int64_t>(frame), 1000 * static_cast<std::int64_t>(frame), 5));
  };
  // All of it in one go, as the server's frame timer does: 1500 frames of the
  // first head (3000 messages, far more than the queue holds), then the
  // second head's stream and its tiles, with a swap for each frame.
  constexpr std::uint64_t kBacklog = 1500, kFrames = kBacklog + 20;
  std::uint64_t frame = 1;
  for (; frame <= kBacklog; ++frame) {
    send_tile(1, frame);
    send_swap(frame);
  }
  server->send(sd::stream_start(2, 1, 1));
  for (; frame <= kFrames; ++frame) {
    send_tile(1, frame);
    send_tile(2, frame);
    send_swap(frame);
  }
  // Nobody draws here: the frames are taken off the receiver as they come.
  auto receiver = dc::received_frames(channel).frame_receiver();
  ASSERT_TRUE(loop.run_until(
      [&] {
        while (auto ev = receiver.poll_next_event()) {
        }
        return server->acks().size() >= kFrames;
      },
      std::chrono::seconds(30)))
      << server->acks().size() << " of " << kFrames << " frames acknowledged";
  EXPECT_EQ(dc::received_frames(channel).stream_count(), 2u);
  EXPECT_FALSE(has_message(logs, "Could not find the stream data for stream id: 2"));
  EXPECT_TRUE(has_message(logs, "Stream lz4.2 (layer tiles) started"));
}

// One table of what the dispatch does with tiles a server can send.
TEST_F(DisplayChannelTest, DispatchEdgeCases) {
  auto units = sd::h264_access_units(64, 48, 6);
  auto tile = sd::lz4_corpus_tile("rgb_8x4");
  if (units.size() < 6 || !tile) ZUL_SKIP_WITHOUT_PEER("needs the ffmpeg CLI (libx264) and the LZ4 seed corpus");
  srv::LogCapture logs(zul::log::Level::Trace);
  open(12);
  negotiate();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  server->send(sd::stream_start(0, 1, 1));
  server->send(sd::stream_start(3, 3, 0));
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel).stream_count() == 2; }));
  auto receiver = dc::received_frames(channel).frame_receiver();
  auto drain = [&] {
    while (auto ev = receiver.poll_next_event()) {
    }
  };
  auto tile_acks_for = [&](std::uint64_t codec_frame) {
    std::vector<bool> out;
    for (auto [id, stream, negative] : server->tile_acks())
      if (id == codec_frame) out.push_back(negative);
    return out;
  };
  auto acked = [&](std::uint64_t frame) {
    for (auto [index, ms] : server->acks())
      if (index == frame) return true;
    return false;
  };

  // Unreliable codec frames 1, 2, 4, 5 of a new stream, then 6 marked as a
  // recovery frame.
  struct Verdict {
    std::uint64_t codec_frame;
    bool recovery;
    std::vector<bool> tile_acks;  // negative flags
    bool acked;
  };
  const Verdict verdicts[] = {
      {1, false, {false}, true},  // processed: positive TileAck, forced swap
      {2, false, {false}, true},  // processed
      {4, false, {false}, true},  // gap: positive TileAck, forced swap
      {5, false, {false}, true},  // waiting: positive TileAck, discarded-frame Ack
      {6, true, {false}, true},   // recovery: processed, the waiting ends
  };
  for (const auto &v : verdicts) {
    sd::Tile t;
    t.stream_id = 3;
    t.frame_index = 100 + v.codec_frame;
    t.codec_frame_id = v.codec_frame;
    t.video_recovery = v.recovery;
    t.rect = sd::Rect{0, 0, 64, 48};
    dispatch(dd::kFlagUnreliable, sd::tile_update(t), units[v.codec_frame - 1]);
  }
  ASSERT_TRUE(loop.run_until([&] {
    drain();
    for (const auto &v : verdicts)
      if (!acked(100 + v.codec_frame)) return false;
    return true;
  }));
  for (const auto &v : verdicts) EXPECT_EQ(tile_acks_for(v.codec_frame), v.tile_acks) << v.codec_frame;
  EXPECT_FALSE(dc::received_frames(channel).stream(3)->unreliable.broken);

  // An incomplete unreliable codec frame: negative TileAck, discarded.
  {
    sd::Tile t;
    t.stream_id = 3;
    t.frame_index = 200;
    t.codec_frame_id = 7;
    t.rect = sd::Rect{0, 0, 64, 48};
    dispatch(dd::kFlagUnreliable | dd::kFlagReceivedIncomplete, sd::tile_update(t), units[0]);
    ASSERT_TRUE(loop.run_until([&] { return acked(200); }));
    EXPECT_EQ(tile_acks_for(7), std::vector<bool>{true});
  }

  // A slice one byte past the payload: nothing reaches the frame assembly.
  {
    const std::size_t frames_before = dc::received_frames(channel).open_frames();
    const auto n = static_cast<std::uint32_t>(tile->payload.size());
    std::vector<std::uint8_t> two = tile->payload;
    two.insert(two.end(), tile->payload.begin(), tile->payload.end());
    sd::Tile t;
    t.stream_id = 0;
    t.frame_index = 300;
    t.rect = sd::Rect{0, 0, 16, 4};
    t.clips = {{0, 0, 8, 4}, {8, 0, 8, 4}};
    t.units = {{0, n}, {n, n + 1}};
    dispatch(0, sd::tile_update(t), two);
    EXPECT_TRUE(has_message(logs, fmt::format("slice {}+{} exceeds payload size {}", n, n + 1, 2 * n)));
    EXPECT_EQ(dc::received_frames(channel).open_frames(), frames_before);
  }

  // A whole-payload tile: one piece of the rect's size, traced as "tile".
  {
    sd::Tile t;
    t.stream_id = 0;
    t.frame_index = 301;
    t.rect = sd::Rect{0, 0, tile->width, tile->height};
    logs.take();
    dispatch(0, sd::tile_update(t), tile->payload);
    EXPECT_TRUE(has_message(logs, "Processing frame 301, type tile, clips [\n    (0,0 8x4)\n]"));
    dispatch(0, sd::swap(301, 2, 1, 0));
    ASSERT_TRUE(loop.run_until([&] {
      drain();
      return acked(301);
    }));
  }

  // A message that arrived lost: the flow controller's reset, Ack(0, 0).
  {
    dispatch(dd::kFlagReceivedLost, sd::ping(1));
    ASSERT_TRUE(loop.run_until([&] { return acked(0); }));
    EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG), 0u);
  }

  // Subsampling decides the accuracy: 4:4:4 only is high, any other is not.
  {
    configurations.clear();
    server->send(sd::server_codecs({{1, "jpeg", {"subsamp_444"}}, {2, "h264", {"subsamp_444", "codec_profile_high"}}}));
    server->send(sd::server_codecs({{1, "jpeg", {"subsamp_444"}}, {2, "h264", {"subsamp_420"}}}));
    ASSERT_TRUE(loop.run_until([&] { return configurations.size() == 2; }));
    EXPECT_EQ(configurations, (std::vector<bool>{true, false}));
    // Both answered a live renegotiation: no second Ready.
    EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY), 1u);
  }
}

TEST_F(DisplayChannelTest, ACodecWithoutCapabilitiesIsAProtocolError) {
  srv::LogCapture logs(zul::log::Level::Warn);
  open(12);
  server->send(sd::handshake_start(1));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  server->send(sd::server_codecs({kServerCodecs[0], kServerCodecs[1], {3, "h264", {}}}));
  ASSERT_TRUE(loop.run_until([&] { return !disconnections.empty(); }));
  EXPECT_EQ(disconnections, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
  EXPECT_TRUE(has_message(logs, "for codec #2"));
  EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY), 0u);
  EXPECT_TRUE(configurations.empty());
}

TEST_F(DisplayChannelTest, SoftwareFallbackResetsAndRenegotiates) {
  srv::LogCapture logs(zul::log::Level::Warn);
  open(12);
  negotiate();
  notified.clear();
  dc::core(channel).trigger_software_fallback();
  EXPECT_TRUE(has_message(logs, "Triggering permanent software decoder fallback"));
  EXPECT_FALSE(dc::core(channel).ready());
  EXPECT_EQ(count_notified("ready"), 1u);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, 2));
  server->send(sd::server_codecs(kServerCodecs));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY, 2));
  EXPECT_TRUE(dc::core(channel).ready());
  EXPECT_TRUE(dc::core(channel).software_fallback());
  // A second decode error: a second reset and ClientCodecs.
  dc::core(channel).trigger_software_fallback();
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, 3));
  EXPECT_TRUE(dc::core(channel).software_fallback());
}

TEST_F(DisplayChannelTest, StatusUpdatesFollowTheHandshakeVersion) {
  open(10);
  server->send(sd::handshake_start(1));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE));
  ASSERT_TRUE(loop.run_until([&] { return dc::core(channel).protect_captures(); }));
  EXPECT_EQ(dc::core(channel).screenshot_download_status(), dd::FeatureStatus::Available);
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
  ASSERT_TRUE(loop.run_until([&] { return !dc::core(channel).protect_captures(); }));
  int tracking = 0;
  g_signal_connect(channel, "seamless-tracking-available",
                   G_CALLBACK(+[](GObject *, gpointer data) { ++*static_cast<int *>(data); }), &tracking);
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING, ZUL__DISPLAY__DISPLAY_STATUS__BUSY));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING, ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE));
  ASSERT_TRUE(loop.run_until([&] { return tracking == 1; }));
}

// The status lines name what the server sent: a status number the schema
// does not list reads "Unknown" for window tracking and is "not available"
// for screenshots.
TEST_F(DisplayChannelTest, StatusLinesNameTheServersStatuses) {
  srv::LogCapture logs(zul::log::Level::Info);
  open(10);
  server->send(sd::handshake_start(1));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING, 9));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__WINDOW_TRACKING, ZUL__DISPLAY__DISPLAY_STATUS__BUSY));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, 9));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__BUSY));
  ASSERT_TRUE(
      loop.run_until([&] { return dc::core(channel).screenshot_download_status() == dd::FeatureStatus::Busy; }));
  const auto lines = logs.take_messages("ZUL:display");
  for (const char *line :
       {"Status for seamless-windows tracking service: Unknown", "Status for seamless-windows tracking service: Busy",
        "Status for screenshot service received from server: not-available",
        "Status for screenshot service received from server: busy", "Screenshot download is busy"})
    EXPECT_TRUE(has(lines, line)) << line;
}

// The dispatch spells ZulFeatureStatus's nicks itself (it does not link the
// channel layer that registers them): they must stay the registered ones.
TEST(DisplayDispatchTexts, FeatureStatusNicksAreTheRegisteredOnes) {
  GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_FEATURE_STATUS));
  for (guint i = 0; i < klass->n_values; i++) {
    const auto status = static_cast<dd::FeatureStatus>(klass->values[i].value);
    EXPECT_STREQ(dd::feature_status_nick(status), klass->values[i].value_nick);
    const bool transitional = status == dd::FeatureStatus::Attaching || status == dd::FeatureStatus::Attached ||
                              status == dd::FeatureStatus::Detaching;
    EXPECT_STREQ(dd::screenshot_status_name(status), transitional ? "unknown" : klass->values[i].value_nick);
  }
  EXPECT_EQ(klass->n_values, 7u);
  g_type_class_unref(klass);
  const auto outside = static_cast<dd::FeatureStatus>(7);
  EXPECT_STREQ(dd::feature_status_nick(outside), "not-available");
  EXPECT_STREQ(dd::screenshot_status_name(outside), "unknown");
}

TEST_F(DisplayChannelTest, Protocol18NeverProtectsCaptures) {
  open(8);
  server->send(sd::handshake_start(1));
  server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE));
  ASSERT_TRUE(loop.run_until(
      [&] { return dc::core(channel).screenshot_download_status() == dd::FeatureStatus::Available; }));
  EXPECT_FALSE(dc::core(channel).protect_captures());
}

TEST_F(DisplayChannelTest, SeamlessWindowsComeHighestFirstWithTheirIcon) {
  open(12);
  std::vector<std::uint64_t> order;
  std::vector<std::string> icons;
  using Seen = std::pair<std::vector<std::uint64_t> *, std::vector<std::string> *>;
  Seen seen{&order, &icons};
  g_signal_connect(channel, "seamless-data-received", G_CALLBACK(+[](GObject *, gpointer boxed, gpointer data) {
                     auto &d = dc::seamless_window_data(boxed);
                     auto *out = static_cast<Seen *>(data);
                     out->first->push_back(d.window.id);
                     out->second->push_back(d.icon_large ? std::string(d.icon_large->begin(), d.icon_large->end()) : "-");
                   }),
                   &seen);
  const std::vector<std::uint8_t> payload = {'I', 'C', 'O', 'N'};
  server->send(sd::seamless_data({{10, 1, "a", "p", 1, std::make_pair(0u, 4u)},
                                  {11, 5, "b", "p", 1, std::make_pair(0xFFFFFFFFu, 2u)},
                                  {12, 5, "c", "p", 1, std::nullopt},
                                  {13, 2, "d", "p", 1, std::make_pair(2u, 3u)}}),
               payload);
  ASSERT_TRUE(loop.run_until([&] { return order.size() == 4; }));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{11, 12, 13, 10}));
  // An icon whose offset and length wrap 32 bits, or run past the payload, is none.
  EXPECT_EQ(icons, (std::vector<std::string>{"-", "-", "-", "ICON"}));
}

TEST_F(DisplayChannelTest, DisconnectionDropsTheGatesAndRefusesLaterSends) {
  open(12);
  negotiate();
  server->close();
  ASSERT_TRUE(loop.run_until([&] { return !disconnections.empty(); }));
  EXPECT_FALSE(dc::core(channel).supports_reconfigure());
  // Sends after the end fail at the closed stream; "disconnected" stays one.
  dc::core(channel).pause();
  dc::core(channel).resume();
  loop.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(disconnections.size(), 1u);
  EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE), 0u);
}

TEST_F(DisplayChannelTest, AZeroSizedHeadLeavesThePreviousLayout) {
  srv::LogCapture logs(zul::log::Level::Warn);
  open(12);
  negotiate();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel).layout().has_value(); }));
  server->send(sd::display_layout({{"a", {0, 0, 0, 48}}}));
  ASSERT_TRUE(loop.run_until([&] { return has_message(logs, "Ignoring display layout with an empty head"); }));
  EXPECT_EQ(dc::received_frames(channel).layout()->heads().front().rect.width, 64u);
}

// A layout past what the client holds ends the channel with a protocol
// error naming the cap; the frame assembly keeps the layout it had.
struct LayoutCapCase {
  const char *name;
  std::size_t heads;
  std::uint32_t width, height;
  const char *cap;
};

class DisplayLayoutCapTest : public DisplayChannelTest, public ::testing::WithParamInterface<LayoutCapCase> {};

TEST_P(DisplayLayoutCapTest, ALayoutPastACapIsAProtocolErrorNamingIt) {
  const LayoutCapCase c = GetParam();
  srv::LogCapture logs(zul::log::Level::Warn);
  open(12);
  negotiate();
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel).layout().has_value(); }));
  std::vector<sd::Head> heads;
  for (std::size_t i = 0; i < c.heads; ++i)
    heads.push_back({"h" + std::to_string(i), {static_cast<std::uint32_t>(i) * c.width, 0, c.width, c.height}});
  server->send(sd::display_layout(heads));
  ASSERT_TRUE(loop.run_until([&] { return !disconnections.empty(); })) << c.name;
  EXPECT_EQ(disconnections.front(), ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR) << c.name;
  EXPECT_TRUE(has_message(logs, std::string("Display layout refused: ") + c.cap)) << c.name;
  ASSERT_TRUE(dc::received_frames(channel).layout().has_value());
  EXPECT_EQ(dc::received_frames(channel).layout()->heads().size(), 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Caps, DisplayLayoutCapTest,
    ::testing::Values(
        LayoutCapCase{"24 heads of 65535x65535", 24, 65535, 65535, "the layout has 24 heads, more than the 16 a layout may have"},
        LayoutCapCase{"60000 small heads", 60000, 8, 8, "the layout has 60000 heads, more than the 16 a layout may have"},
        LayoutCapCase{"a head of 65535x65535", 1, 65535, 65535,
                      "head 0 has 4294836225 pixels, more than the 134217728 a head may have"},
        LayoutCapCase{"a head wider than a texture", 1, 70000, 48, "head 0 is 70000x48 px, more than the 65535 px a side"},
        LayoutCapCase{"three heads of 65535x2048", 3, 65535, 2048,
                      "the heads have 402647040 pixels in all, more than the 134217728 a layout may have"},
        // Inside every cap but the display's memory budget (it held 2.4 GB).
        LayoutCapCase{"16 heads of 4096x4096", 16, 4096, 4096,
                      "the heads have 268435456 pixels in all, more than the 134217728 a layout may have"}),
    [](const ::testing::TestParamInfo<LayoutCapCase> &info) {
      std::string name;
      for (const char *p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A server is held to the heads it announced (one of 3840x2160 here): a
// layout of more or larger heads ends the channel with a protocol error
// saying so, and the frame assembly keeps the layout it had; a head turned
// upright is the same monitor.
struct AnnouncedCase {
  const char *name;
  std::vector<sd::Head> heads;
  const char *refused;  // nullptr: taken
};

class DisplayAnnouncedTest : public DisplayChannelTest, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(DisplayAnnouncedTest, ALayoutPastWhatTheServerAnnouncedIsAProtocolError) {
  const AnnouncedCase &c = GetParam();
  srv::LogCapture logs(zul::log::Level::Warn);
  open(12);
  negotiate();
  server->send(sd::layout_capabilities(true, 1, 3840, 2160));
  server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel).layout().has_value(); }));
  server->send(sd::display_layout(c.heads));
  if (c.refused == nullptr) {
    ASSERT_TRUE(loop.run_until(
        [&] { return dc::received_frames(channel).layout()->heads().front().rect.width == c.heads[0].rect.width; }));
    EXPECT_TRUE(disconnections.empty());
    return;
  }
  ASSERT_TRUE(loop.run_until([&] { return !disconnections.empty(); }));
  EXPECT_EQ(disconnections.front(), ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
  EXPECT_TRUE(has_message(logs, std::string("Display layout refused: ") + c.refused));
  EXPECT_EQ(dc::received_frames(channel).layout()->heads().front().rect.width, 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Announced, DisplayAnnouncedTest,
    ::testing::Values(
        AnnouncedCase{"the_announced_head", {{"a", {0, 0, 3840, 2160}}}, nullptr},
        AnnouncedCase{"the_head_turned_upright", {{"a", {0, 0, 2160, 3840}}}, nullptr},
        AnnouncedCase{"two_heads", {{"a", {0, 0, 1920, 1080}}, {"b", {1920, 0, 1920, 1080}}},
                      "the layout has 2 heads, more than the 1 the server announced"},
        AnnouncedCase{"a_wider_head", {{"a", {0, 0, 3841, 2160}}},
                      "head 0 is 3841x2160 px, larger than the 3840x2160 the server announced"},
        AnnouncedCase{"a_square_head", {{"a", {0, 0, 2400, 2400}}}, "head 0 is 2400x2400 px, larger than the 3840x2160"}),
    [](const ::testing::TestParamInfo<AnnouncedCase> &info) { return std::string(info.param.name); });

// Fresh head names from the server are never interned as quarks.
TEST_F(DisplayChannelTest, LayoutsWithFreshHeadNamesInternNothing) {
  open(12);
  negotiate();
  for (int i = 0; i < 10000; ++i) {
    const std::string name = "fresh-head-" + std::to_string(i);
    dispatch(0, sd::display_layout({{name, {0, 0, 64, 48}}}));
  }
  for (int i = 0; i < 10000; i += 97)
    EXPECT_EQ(g_quark_try_string(("fresh-head-" + std::to_string(i)).c_str()), 0u) << i;
}

}  // namespace

// The dispatch fuzz target over its seeds (the sanitizer stage replays them
// under ASan and UBSan; here they run in every build).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

TEST(DisplayDispatchFuzzSeeds, EverySeedRunsWithinItsBudget) {
  GDir *dir = g_dir_open(ZUL_DISPLAY_FUZZ_CORPUS "/display_dispatch", 0, nullptr);
  ASSERT_NE(dir, nullptr);
  int n = 0;
  while (const char *name = g_dir_read_name(dir)) {
    gchar *contents = nullptr;
    gsize length = 0;
    gchar *path = g_build_filename(ZUL_DISPLAY_FUZZ_CORPUS, "display_dispatch", name, nullptr);
    ASSERT_TRUE(g_file_get_contents(path, &contents, &length, nullptr));
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(contents), length);
    g_free(contents);
    g_free(path);
    ++n;
  }
  g_dir_close(dir);
  EXPECT_GE(n, 10);
}

namespace {

using namespace zul::display::testing;

// A body that does not decode is skipped (logged); the next one is handled.
TEST_F(DisplayChannelTest, AnUndecodableMessageIsSkipped) {
  open(12);
  server->send(std::string("\x0a\x05\x08", 3));  // a truncated HandshakeStart
  server->send(sd::ping(77));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG));
  EXPECT_EQ(server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG)->pong->ping_timestamp, 77);
  EXPECT_EQ(server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS), 0u);
  EXPECT_TRUE(disconnections.empty());
}

}  // namespace
