// The display channel's cases through a ZulClient against the test server
// over WebSocket/TLS: the codec candidates per protocol version, the version
// gates, one table of what the dispatch does with what a server can send
// (tiles are real H.264 and LZ4 pictures), the flow controller's reset, a
// decode error with its software fallback and renegotiation, and the client
// after the channel ends.
//
// WebSocket delivers every message reliably, so the rows that need the
// transport's unreliable, incomplete or lost delivery flags hand their
// message to the client's own channel with those flags; what the client
// answers still goes to the server over the wire.
#include <algorithm>
#include <functional>

#include "channel_fixture.hpp"
#include "client_fixture.hpp"
#include "support/peer_skip.hpp"

namespace {

using namespace zul::display::testing;
class DisplayClientEdgeTest : public DisplayClientTest {
 protected:
  // Connected, the display channel bound, negotiated to Ready.
  void ready() {
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(announce());
    g_signal_connect(channel(), "display-configuration-received",
                     G_CALLBACK(+[](GObject *, gboolean high, gpointer data) {
                       static_cast<std::vector<bool> *>(data)->push_back(high);
                     }),
                     &configurations);
    g_signal_connect(channel(), "disconnected", G_CALLBACK(+[](ZulChannel *, int reason, gpointer data) {
                       static_cast<std::vector<int> *>(data)->push_back(reason);
                     }),
                     &disconnections);
    display_server->send(sd::handshake_start(7));
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
    display_server->send(sd::server_codecs(kServerCodecs));
    ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY));
  }
  // Hands a message to the client's channel as its receive task would, with
  // delivery flags WebSocket cannot carry.
  void inject(std::uint32_t flags, const std::string &packed, const std::vector<std::uint8_t> &payload) {
    auto m = zul::display::protocol::decode_server_message(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(packed.data()), packed.size()));
    ASSERT_TRUE(m.is_ok());
    dc::core(channel()).dispatch_message(flags, *m.value(), wuk::Bytes::copy_from(payload.data(), payload.size()));
  }
  std::vector<bool> tile_acks_for(std::uint64_t codec_frame) {
    std::vector<bool> out;
    for (auto [id, stream, negative] : display_server->tile_acks())
      if (id == codec_frame) out.push_back(negative);
    return out;
  }
  bool acked(std::uint64_t frame) {
    for (auto [index, ms] : display_server->acks())
      if (index == frame) return true;
    return false;
  }

  std::vector<bool> configurations;
  std::vector<int> disconnections;
};

struct CandidateRow {
  std::uint32_t minor;
  bool high;
  bool h264_full_range;
  bool h264_444;
  bool tiles_group;
  bool jpeg_444;
};

class DisplayClientCandidateTest : public DisplayClientEdgeTest, public ::testing::WithParamInterface<CandidateRow> {};

// The high accuracy asked of the component before any channel exists goes
// into the first ClientCodecs of the channel bound later.
TEST_P(DisplayClientCandidateTest, ClientCodecsFollowTheVersionAndTheAccuracyAsked) {
  const CandidateRow c = GetParam();
  minor = c.minor;
  ASSERT_NO_FATAL_FAILURE(connect());
  dcomp::request_configuration(display(), c.high);
  ASSERT_NO_FATAL_FAILURE(announce());
  display_server->send(sd::handshake_start(3));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  const auto &m = *display_server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS)->client_codecs;
  EXPECT_EQ(m.negotiation_id, 3u);
  const auto h264 = caps_of(m, "h264"), jpeg = caps_of(m, "jpeg"), lz4 = caps_of(m, "lz4");
  ASSERT_FALSE(h264.empty());
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(lz4.empty());
  EXPECT_EQ(has(h264, "colorrange_full"), c.h264_full_range);
  EXPECT_EQ(has(h264, "subsamp_444"), c.h264_444);
  EXPECT_EQ(has(jpeg, "codec_tiles_group"), c.tiles_group);
  EXPECT_EQ(has(lz4, "codec_tiles_group"), c.tiles_group);
  EXPECT_EQ(has(jpeg, "subsamp_444"), c.jpeg_444);
  EXPECT_TRUE(has(lz4, "colorspace_rgb"));
  EXPECT_FALSE(has(lz4, "subsamp_420"));
}

INSTANTIATE_TEST_SUITE_P(Versions, DisplayClientCandidateTest,
                         ::testing::Values(CandidateRow{5, false, false, false, false, false},
                                           CandidateRow{8, false, true, false, false, false},
                                           CandidateRow{12, false, true, false, true, false},
                                           CandidateRow{12, true, true, true, true, true}));

struct GateRow {
  std::uint32_t minor;
  bool reconfigure;
  bool responsiveness;     // the 1 s timer and the client's estimate attached
  bool protect_captures;   // after Screenshot/Available
};

class DisplayClientGateTest : public DisplayClientEdgeTest, public ::testing::WithParamInterface<GateRow> {};

TEST_P(DisplayClientGateTest, VersionGatesFollowTheAcceptedVersion) {
  const GateRow c = GetParam();
  minor = c.minor;
  auto timers = std::make_shared<CountingTimers>();
  zul::display::set_display_environment({nullptr, timers});
  srv::LogCapture logs(zul::log::Level::Info);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_NO_FATAL_FAILURE(announce());
  auto &core = dc::core(channel());
  EXPECT_EQ(core.supports_reconfigure(), c.reconfigure);
  EXPECT_EQ(timers->delays, c.responsiveness ? std::vector<std::uint32_t>{1000} : std::vector<std::uint32_t>{});
  EXPECT_EQ(core.frame_responsiveness_state() != nullptr, c.responsiveness);
  EXPECT_EQ(has_message(logs, "Server does not support frame_responsiveness, not estimating it"), !c.responsiveness);
  gboolean reconfigure = FALSE;
  g_object_get(display(), "supports-reconfigure", &reconfigure, nullptr);
  EXPECT_EQ(reconfigure != FALSE, c.reconfigure);

  display_server->send(sd::handshake_start(1));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS));
  display_server->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__AVAILABLE));
  display_server->send(sd::ping(c.minor));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG));
  EXPECT_EQ(core.protect_captures(), c.protect_captures);
  gboolean protect = FALSE;
  g_object_get(display(), "protect-captures", &protect, nullptr);
  EXPECT_EQ(protect != FALSE, c.protect_captures);
}

INSTANTIATE_TEST_SUITE_P(Versions, DisplayClientGateTest,
                         ::testing::Values(GateRow{6, false, false, false}, GateRow{8, false, false, false},
                                           GateRow{9, true, false, false}, GateRow{10, true, false, true},
                                           GateRow{11, true, false, true}, GateRow{12, true, true, true}));

// One table of what the dispatch does with what a server sends. Each row is
// a message, sent over the wire or handed over with delivery flags, and
// what the server then reads back (or the client logs).
TEST_F(DisplayClientEdgeTest, DispatchEdgeCases) {
  auto units = sd::h264_access_units(64, 48, 6);
  auto tile = sd::lz4_corpus_tile("rgb_8x4");
  if (units.size() < 6 || !tile) ZUL_SKIP_WITHOUT_PEER("needs the ffmpeg CLI (libx264) and the LZ4 seed corpus");
  srv::LogCapture logs(zul::log::Level::Trace);
  ASSERT_NO_FATAL_FAILURE(ready());
  display_server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
  display_server->send(sd::stream_start(0, 1, 1));  // lz4 tiles
  display_server->send(sd::stream_start(3, 3, 0));  // h264 frames
  ASSERT_TRUE(loop.run_until([&] { return dc::received_frames(channel()).stream_count() == 2; }));

  const auto n = static_cast<std::uint32_t>(tile->payload.size());
  std::vector<std::uint8_t> two_tiles = tile->payload;
  two_tiles.insert(two_tiles.end(), tile->payload.begin(), tile->payload.end());
  auto video = [&](std::uint64_t frame, std::uint64_t codec_frame, bool recovery) {
    sd::Tile t;
    t.stream_id = 3;
    t.frame_index = frame;
    t.codec_frame_id = codec_frame;
    t.video_recovery = recovery;
    t.rect = sd::Rect{0, 0, 64, 48};
    return sd::tile_update(t);
  };
  sd::Tile past_end;
  past_end.stream_id = 0;
  past_end.frame_index = 300;
  past_end.rect = sd::Rect{0, 0, 16, 4};
  past_end.clips = {{0, 0, 8, 4}, {8, 0, 8, 4}};
  past_end.units = {{0, n}, {n, n + 1}};
  sd::Tile whole;
  whole.stream_id = 0;
  whole.frame_index = 301;
  whole.rect = sd::Rect{0, 0, tile->width, tile->height};

  constexpr std::uint32_t kWire = 0xFFFFFFFFu;  // sent by the server
  struct Row {
    const char *what;
    std::uint32_t flags;  // kWire, or the delivery flags it is handed over with
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> messages;
    std::function<bool()> done;   // what the server or client shows once handled
    std::function<void()> check;  // and what must hold then
  };
  configurations.clear();  // the negotiation's own
  const std::size_t pongs_before = display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG);
  const Row rows[] = {
      // Unreliable codec frames 1, 2, 4, 5 of a new stream, then 6 marked as
      // a recovery frame.
      {"codec frame 1: processed", dd::kFlagUnreliable, {{video(101, 1, false), units[0]}},
       [&] { return acked(101); }, [&] { EXPECT_EQ(tile_acks_for(1), std::vector<bool>{false}); }},
      {"codec frame 2: processed", dd::kFlagUnreliable, {{video(102, 2, false), units[1]}},
       [&] { return acked(102); }, [&] { EXPECT_EQ(tile_acks_for(2), std::vector<bool>{false}); }},
      {"codec frame 4: a gap, positive TileAck and a forced swap", dd::kFlagUnreliable, {{video(104, 4, false), units[3]}},
       [&] { return acked(104); },
       [&] {
         EXPECT_EQ(tile_acks_for(4), std::vector<bool>{false});
         EXPECT_TRUE(dc::received_frames(channel()).stream(3)->unreliable.broken);
       }},
      {"codec frame 5: waiting, positive TileAck and discarded", dd::kFlagUnreliable, {{video(105, 5, false), units[4]}},
       [&] { return acked(105); }, [&] { EXPECT_EQ(tile_acks_for(5), std::vector<bool>{false}); }},
      {"codec frame 6 with recovery: processed, the waiting ends", dd::kFlagUnreliable, {{video(106, 6, true), units[5]}},
       [&] { return acked(106); },
       [&] {
         EXPECT_EQ(tile_acks_for(6), std::vector<bool>{false});
         EXPECT_FALSE(dc::received_frames(channel()).stream(3)->unreliable.broken);
       }},
      {"an incomplete codec frame: negative TileAck, discarded", dd::kFlagUnreliable | dd::kFlagReceivedIncomplete,
       {{video(200, 7, false), units[0]}}, [&] { return acked(200); },
       [&] { EXPECT_EQ(tile_acks_for(7), std::vector<bool>{true}); }},
      {"a slice one byte past the payload: nothing reaches the frame assembly", kWire,
       {{sd::tile_update(past_end), two_tiles}},
       [&] { return has_message(logs, fmt::format("slice {}+{} exceeds payload size {}", n, n + 1, 2 * n)); },
       [&] { EXPECT_EQ(dc::received_frames(channel()).open_frames(), 0u); }},
      {"a whole-payload tile: one piece of the rect's size, traced as a tile", kWire,
       {{sd::tile_update(whole), tile->payload}, {sd::swap(301, 2, 1, 0), {}}}, [&] { return acked(301); },
       [&] { EXPECT_TRUE(has_message(logs, "Processing frame 301, type tile, clips [\n    (0,0 8x4)\n]")); }},
      {"a message received lost: the reset Ack(0, 0), the message dropped", dd::kFlagReceivedLost,
       {{sd::ping(1), {}}}, [&] { return acked(0); },
       [&] {
         for (auto [index, ms] : display_server->acks()) {
           if (index == 0) {
             EXPECT_EQ(ms, 0u);
           }
         }
         EXPECT_EQ(display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PONG), pongs_before);
       }},
      {"subsampling 4:4:4 only: high accuracy", kWire,
       {{sd::server_codecs({{1, "jpeg", {"subsamp_444"}}, {2, "h264", {"subsamp_444", "codec_profile_high"}}}), {}}},
       [&] { return configurations.size() == 1; }, [&] { EXPECT_TRUE(configurations.back()); }},
      {"one 4:2:0 anywhere: not high; a live renegotiation sends no second Ready", kWire,
       {{sd::server_codecs({{1, "jpeg", {"subsamp_444"}}, {2, "h264", {"subsamp_420"}}}), {}}},
       [&] { return configurations.size() == 2; },
       [&] {
         EXPECT_FALSE(configurations.back());
         EXPECT_EQ(display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY), 1u);
       }},
      {"a codec without capabilities: protocol error, no Ready", kWire,
       {{sd::server_codecs({kServerCodecs[0], kServerCodecs[1], {3, "h264", {}}}), {}}},
       [&] { return !disconnections.empty(); },
       [&] {
         EXPECT_EQ(disconnections, std::vector<int>{ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR});
         EXPECT_TRUE(has_message(logs, "for codec #2"));
         EXPECT_EQ(configurations.size(), 2u);
         EXPECT_EQ(display_server->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY), 1u);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto &[packed, payload] : row.messages) {
      if (row.flags == kWire)
        display_server->send(packed, payload);
      else
        ASSERT_NO_FATAL_FAILURE(inject(row.flags, packed, payload));
    }
    ASSERT_TRUE(loop.run_until(row.done, std::chrono::seconds(10)));
    row.check();
  }

  // The channel closed by the protocol error leaves the client connected,
  // configuring again, and the component without a channel.
  ASSERT_TRUE(loop.run_until([&] { return channel() == nullptr; }));
  EXPECT_EQ(ss::client::status(client), ss::ClientStatus::ConnectedConfiguring);
  gint status = -1;
  g_object_get(display(), "status", &status, nullptr);
  EXPECT_EQ(status, ZUL_FEATURE_STATUS_NOT_AVAILABLE);
}

// A tile the decoder cannot take (an H.264 frame cut into tile units, which
// a video decoder refuses) is a decode error: the channel falls back to
// software decoding for good, resets and negotiates again; a second one
// negotiates once more.
TEST_F(DisplayClientEdgeTest, ADecodeErrorFallsBackToSoftwareAndRenegotiates) {
  auto units = sd::h264_access_units(64, 48, 2);
  if (units.size() < 2) ZUL_SKIP_WITHOUT_PEER("needs the ffmpeg CLI (libx264)");
  srv::LogCapture logs(zul::log::Level::Warn);
  ASSERT_NO_FATAL_FAILURE(ready());
  std::vector<bool> readiness;
  g_signal_connect(display(), "notify::ready", G_CALLBACK(+[](GObject *o, GParamSpec *, gpointer data) {
                     gboolean ready = FALSE;
                     g_object_get(o, "ready", &ready, nullptr);
                     static_cast<std::vector<bool> *>(data)->push_back(ready != FALSE);
                   }),
                   &readiness);
  EXPECT_FALSE(dc::core(channel()).software_fallback());
  auto broken_frame = [&](std::uint64_t frame) {
    display_server->send(sd::display_layout({{"head-0", {0, 0, 64, 48}}}));
    display_server->send(sd::stream_start(3, 3, 0));
    sd::Tile t;
    t.stream_id = 3;
    t.frame_index = frame;
    t.rect = sd::Rect{0, 0, 64, 48};
    t.clips = {{0, 0, 64, 48}};
    t.units = {{0, static_cast<std::uint32_t>(units[0].size())}};
    display_server->send(sd::tile_update(t), units[0]);
    display_server->send(sd::swap(frame, 2, 1, 0));
  };

  broken_frame(1);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, 2));
  EXPECT_TRUE(has_message(logs, "Triggering permanent software decoder fallback"));
  EXPECT_TRUE(dc::core(channel()).software_fallback());
  EXPECT_FALSE(dc::core(channel()).ready());
  EXPECT_EQ(readiness, std::vector<bool>{false});
  display_server->send(sd::server_codecs(kServerCodecs));
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY, 2));
  ASSERT_TRUE(loop.run_until([&] { return readiness.size() == 2; }));
  EXPECT_EQ(readiness, (std::vector<bool>{false, true}));
  EXPECT_EQ(display_server->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_READY)->ready->negotiation_id, 7u);

  broken_frame(2);
  ASSERT_TRUE(wait_for(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS, 3));
  EXPECT_TRUE(dc::core(channel()).software_fallback());
}

}  // namespace
