// ZulAudioChannel against the test server's audio half over a real
// WebSocket/TLS connection on loopback: the session server confirms the
// channel, the audio server negotiates, plays its 440 Hz tone while the
// speakers are attached and records what the client's microphone sends.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/features/audio_channel.hpp>
#include <zul/testing/audio_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/channel_init.hpp>
#include <zul/testing/main_loop.hpp>

#include "capture/audio_grabber_ops.h"
#include "coordinator/audio_coordinator_ops.h"
#include "playback/audio_scheduler.h"
#include "playback/playback_test_support.h"
#include "playback/pulse_daemon.h"
#include "support/loopback.h"
#include "support/peer_skip.hpp"

namespace {

namespace ac = zul::features::audio_channel;
namespace srv = zul::testing;

using zul::testing::iterate_until;

class AudioServerTest : public ::testing::Test {
 protected:
  // `bind` sees the channel before its handshake (as the client's wiring
  // binds the coordinator).
  void start(srv::AudioChannelServer::Options options, std::function<void(ZulAudioChannel *)> bind = nullptr) {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    srv::SessionServer::Handlers handlers;
    handlers.on_channel_open = [this, options](WukStream *stream, const srv::ChannelRequest &request) {
      EXPECT_EQ(request.name, "audio");
      server_ = std::make_unique<srv::AudioChannelServer>(stream, options);
    };
    session_ = std::make_unique<srv::SessionServer>(std::move(handlers));
    session_->serve(WUK_STREAM(server_stream_));
    channel_ = ZUL_AUDIO_CHANNEL(g_object_new(ZUL_TYPE_AUDIO_CHANNEL, "stream", client_, "id", 3u, "session-id",
                                              "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    g_signal_connect(channel_, "play-audio-packet", G_CALLBACK(+[](ZulAudioChannel *, ZulAudioPacket *p, gpointer data) {
                       static_cast<std::vector<ZulAudioPacket *> *>(data)->push_back(zul_audio_packet_ref(p));
                     }),
                     &packets_);
    if (bind) bind(channel_);
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    ASSERT_TRUE(iterate_until([&] { return init_done && server_ != nullptr; }));
    // Payloads travel only between authenticated peers (the server marks its end).
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
  }
  void TearDown() override {
    for (auto *p : packets_) zul_audio_packet_unref(p);
    packets_.clear();
    if (channel_ != nullptr) {
      g_signal_handlers_disconnect_by_data(channel_, &packets_);
      EXPECT_TRUE(zul::testing::release_until_freed(channel_, [&] {
        server_.reset();
        session_.reset();
        g_clear_object(&server_stream_);
      }))
          << "the channel outlived its test";
    }
    server_.reset();
    session_.reset();
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
  }

  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::AudioChannelServer> server_;
  ZulAudioChannel *channel_ = nullptr;
  std::vector<ZulAudioPacket *> packets_;
};

TEST_F(AudioServerTest, TonePlaysWhileTheSpeakersAreAttached) {
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.tone_while_attached = true;
  start(o);
  // Handshake, Capabilities, Configuration, speakers Available: the
  // client attaches them and the tone starts.
  ASSERT_TRUE(iterate_until([&] { return packets_.size() >= 10; }))
      << server_->tone_error() << " (" << packets_.size() << " packets)";
  ASSERT_FALSE(server_->messages_of(10).empty());
  const auto attaches = server_->messages_of(20);
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].service, 0);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(zul_audio_packet_get_index(packets_[i]), static_cast<gint64>(i + 1));
    GBytes *bytes = zul_audio_packet_get_bytes(packets_[i]);
    gsize n = 0;
    const auto *data = static_cast<const std::uint8_t *>(g_bytes_get_data(bytes, &n));
    // Every packet is one 20 ms Opus frame.
    EXPECT_EQ(zul::features::audio::opus_packet_duration_us(data, n), 20000u) << "packet " << i + 1;
    g_bytes_unref(bytes);
  }
  // Real time: ten packets span about 180 ms of the sender's clock.
  const gint64 span = zul_audio_packet_get_timestamp(packets_[9]) - zul_audio_packet_get_timestamp(packets_[0]);
  EXPECT_GE(span, 100000);
  EXPECT_LE(span, 2000000);
  EXPECT_TRUE(server_->tone_playing());
  // Attached, then streaming: the speakers are active while the tone plays.
  EXPECT_EQ(zul_audio_channel_get_playback_status(channel_), ZUL_FEATURE_STATUS_ACTIVE);

  // Playback off: the client detaches the speakers and the tone stops.
  ac::set_playback_enabled(channel_, false);
  ASSERT_TRUE(iterate_until([&] { return !server_->tone_playing(); }));
  const auto detaches = server_->messages_of(21);
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0].service, 0);
  ASSERT_TRUE(iterate_until(
      [&] { return zul_audio_channel_get_playback_status(channel_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
}

TEST_F(AudioServerTest, MicrophonePacketsReachTheServer) {
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.statuses = {{1, 1}};
  start(o);
  ASSERT_TRUE(iterate_until([&] { return !server_->messages_of(10).empty(); }));
  ac::set_recording_enabled(channel_, true);
  ASSERT_TRUE(iterate_until([&] { return !server_->messages_of(20).empty(); }));
  EXPECT_EQ(server_->messages_of(20)[0].service, 1);
  server_->send(srv::audio::status_update({{1, 4}}));
  ASSERT_TRUE(iterate_until(
      [&] { return zul_audio_channel_get_recording_status(channel_) == ZUL_FEATURE_STATUS_ATTACHED; }));
  for (int i = 0; i < 3; ++i) {
    const std::string frame = "mic-frame-" + std::to_string(i);
    GBytes *bytes = g_bytes_new(frame.data(), frame.size());
    ZulAudioPacket *p = zul_audio_packet_new(bytes, 1000 + i, 0, 0.5f);
    g_bytes_unref(bytes);
    ac::send_audio_packet(channel_, p);
    zul_audio_packet_unref(p);
  }
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(40).size() == 3; }));
  const auto packets = server_->messages_of(40);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].payload, "mic-frame-" + std::to_string(i));
    EXPECT_EQ(packets[i].timestamp, 1000 + i);
    EXPECT_FLOAT_EQ(packets[i].strength, 0.5f);
  }
  // No speakers were offered: no tone.
  EXPECT_FALSE(server_->tone_playing());
  EXPECT_TRUE(packets_.empty());
}

}  // namespace

namespace {

namespace coordinator_ops = zul::features::audio_coordinator;

// As users hear it: the coordinator plays the test server's tone through
// its default sink into a sound server of the test's own; what that sink
// plays, recorded from its monitor, is the 440 Hz tone, and the anchor holds
// an offset while it plays and none once the channel goes.
TEST_F(AudioServerTest, ServersToneIsHeardOnTheSoundServer) {
  zul::features::playback_test::PulseDaemon daemon;
  if (!daemon.ready()) ZUL_SKIP_WITHOUT_PEER("pulseaudio and pactl (Debian pulseaudio, pulseaudio-utils) are needed");
  zul::features::playback_test::PulseRecorder recorder(daemon, "zul_a");
  if (!recorder.running()) ZUL_SKIP_WITHOUT_PEER("parec (Debian pulseaudio-utils) is needed");
  gst_init(nullptr, nullptr);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  auto anchor = std::make_shared<std::atomic<std::int64_t>>(coordinator_ops::kNoAudioPosition);
  coordinator_ops::set_audio_anchor(audio, anchor);
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.statuses = {{0, 0}};  // speakers active
  start(o, [audio](ZulAudioChannel *channel) { coordinator_ops::set_audio_channel(channel, audio); });
  ASSERT_TRUE(iterate_until([&] { return coordinator_ops::running(audio); }));
  ASSERT_TRUE(server_->start_tone()) << server_->tone_error();
  // A second of tone after the first sound (its start is silence).
  ASSERT_TRUE(iterate_until([&] {
    const auto &samples = recorder.read();
    std::size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) < 0.01) ++first;
    return samples.size() > first + 48000 + 4800;
  }));
  // The anchor is set once the player reports a position, which on a
  // loaded machine can come a little after the first samples.
  EXPECT_TRUE(iterate_until([&] { return anchor->load() != coordinator_ops::kNoAudioPosition; }));
  // Ten 100 ms windows of the last second (44 periods each): scheduling
  // hiccups of a loaded machine (underruns of the sound server) spoil some
  // of them, so the clearest one must be the tone.
  const auto &samples = recorder.read();
  std::vector<double> shares;
  for (int w = 0; w < 10; ++w) {
    const auto from = samples.end() - 48000 + w * 4800;
    shares.push_back(zul::features::playback_test::tone_share(std::vector<double>(from, from + 4800), 48000, 440));
  }
  std::sort(shares.begin(), shares.end());
  EXPECT_GT(shares.back(), 0.8) << "share of 440 Hz in the clearest window";

  server_->stop_tone();
  coordinator_ops::set_audio_channel(nullptr, audio);
  EXPECT_EQ(anchor->load(), coordinator_ops::kNoAudioPosition);
  g_object_unref(audio);
}

}  // namespace

namespace {

// The microphone as users have it: the coordinator's own grabber (a live
// 440 Hz source in place of a sound card) encodes what it captures and the
// packets reach the server over the channel, where they decode to the tone.
TEST_F(AudioServerTest, MicrophoneToneThroughTheGrabberReachesTheServer) {
  gst_init(nullptr, nullptr);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  zul::features::audio_grabber::set_source_string(coordinator_ops::grabber(audio), "audiotestsrc is-live=true");
  g_object_set(audio, "enable-microphone", TRUE, nullptr);
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.statuses = {{1, 0}};  // the microphone active, no speakers
  start(o, [audio](ZulAudioChannel *channel) { coordinator_ops::set_audio_channel(channel, audio); });
  ASSERT_TRUE(iterate_until([&] { return zul_audio_grabber_is_started(coordinator_ops::grabber(audio)); }));
  // Half a second of 20 ms packets after the first 100 ms (the encoder's
  // start is quieter).
  ASSERT_TRUE(iterate_until([&] { return server_->messages_of(40).size() >= 40; }));
  coordinator_ops::set_audio_channel(nullptr, audio);
  const auto received = server_->messages_of(40);
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto &m : received) packets.emplace_back(m.payload.begin(), m.payload.end());
  const auto samples = zul::features::playback_test::decode_opus_channel0(packets);
  ASSERT_GT(samples.size(), 4800u + 24000u);
  const std::vector<double> middle(samples.begin() + 4800, samples.begin() + 4800 + 24000);
  EXPECT_GT(zul::features::playback_test::tone_share(middle, 48000, 440), 0.8);
  // The capture times are estimates from the monotonic clock when each
  // buffer left the source, which a loaded machine can delay by a period or
  // so (one came 1.2 ms before its predecessor's), so only their span is
  // checked. (Outgoing packets carry no index.)
  const std::int64_t span_us = received.back().timestamp - received.front().timestamp;
  EXPECT_GT(span_us, static_cast<std::int64_t>(received.size() - 1) * 20'000 / 2);
  g_object_unref(audio);
}

}  // namespace

namespace {

// Both directions at once on a sound server of the test's own, as a user
// with speakers and a microphone has them: the server's tone is heard on the
// default sink while the microphone (the default source, an 880 Hz sine)
// sends its packets to the server, which decode to that sine. (A silent
// source would send nothing: the grabber's cutter drops silence.) The
// pipeline then runs on the capture source's clock, which often reads 0 when
// the pipeline starts playing: base time 0 must still count as playing.
TEST_F(AudioServerTest, BothDirectionsAtOnceOnTheSoundServer) {
  zul::features::playback_test::PulseDaemon daemon;
  if (!daemon.ready()) ZUL_SKIP_WITHOUT_PEER("pulseaudio and pactl (Debian pulseaudio, pulseaudio-utils) are needed");
  ASSERT_TRUE(daemon.pactl("load-module module-sine-source source_name=zul_mic frequency=880"));
  ASSERT_TRUE(daemon.pactl("set-default-source zul_mic"));
  zul::features::playback_test::PulseRecorder recorder(daemon, "zul_a");
  if (!recorder.running()) ZUL_SKIP_WITHOUT_PEER("parec (Debian pulseaudio-utils) is needed");
  gst_init(nullptr, nullptr);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  g_object_set(audio, "enable-microphone", TRUE, nullptr);
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.statuses = {{0, 0}, {1, 0}};  // speakers and microphone active
  start(o, [audio](ZulAudioChannel *channel) { coordinator_ops::set_audio_channel(channel, audio); });
  // Each direction is waited on until it shows (with a limit meant for a
  // loaded machine), not judged from a fixed stretch: a sound server
  // starved of the processor skips played and captured stretches now and
  // then, which spoils the windows across a skip, so the test waits for a
  // clear one.
  constexpr std::chrono::seconds kAudioServerBothLimit(60);
  ASSERT_TRUE(iterate_until([&] {
    return coordinator_ops::running(audio) && zul_audio_grabber_is_started(coordinator_ops::grabber(audio));
  }, kAudioServerBothLimit));
  ASSERT_TRUE(server_->start_tone()) << server_->tone_error();
  // The sink's 100 ms windows from 100 ms after the tone's first sample.
  std::optional<std::size_t> first;
  std::size_t measured = 0;
  double speakers = 0;
  ASSERT_TRUE(iterate_until([&] {
    const auto &samples = recorder.read();
    if (!first) {
      std::size_t i = 0;
      while (i < samples.size() && std::abs(samples[i]) < 0.01) ++i;
      if (i == samples.size()) return false;
      first = i;
    }
    for (; *first + (measured + 2) * 4800 <= samples.size(); ++measured) {
      const auto from = samples.begin() + static_cast<std::ptrdiff_t>(*first + (measured + 1) * 4800);
      speakers = std::max(speakers, zul::features::playback_test::tone_share(std::vector<double>(from, from + 4800),
                                                                             48000, 440));
    }
    return speakers > 0.8;
  }, kAudioServerBothLimit)) << "no clear 440 Hz window reached the sink while the microphone ran (clearest share "
                             << speakers << " of " << measured << " windows)";
  // The microphone's 50 ms windows after its first 100 ms, decoded again
  // as its packets come (every 20 more).
  std::size_t decoded = 0;
  std::size_t mic_samples = 0;
  double microphone = 0;
  ASSERT_TRUE(iterate_until([&] {
    const auto messages = server_->messages_of(40);
    if (messages.size() < 40 || messages.size() < decoded + 20) return false;
    decoded = messages.size();
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto &m : messages) packets.emplace_back(m.payload.begin(), m.payload.end());
    const auto mic = zul::features::playback_test::decode_opus_channel0(packets);
    mic_samples = mic.size();
    for (std::size_t from = 4800; from + 2400 <= mic.size(); from += 2400) {
      const auto at = mic.begin() + static_cast<std::ptrdiff_t>(from);
      microphone = std::max(microphone, zul::features::playback_test::tone_share(std::vector<double>(at, at + 2400),
                                                                                 48000, 880));
    }
    return microphone > 0.8;
  }, kAudioServerBothLimit)) << "no clear 880 Hz window in the microphone's packets (clearest share " << microphone
                             << " of " << mic_samples << " samples from " << decoded << " packets)";
  server_->stop_tone();
  coordinator_ops::set_audio_channel(nullptr, audio);
  g_object_unref(audio);
}

}  // namespace

namespace {

// The coordinator's echo cancellation joins player and grabber only when
// both directions are wanted: the player carries the probe and the grabber
// names it; with recording alone neither does.
TEST_F(AudioServerTest, EchoCancellationNeedsBothDirections) {
  struct Case {
    const char *what;
    std::vector<std::pair<std::int32_t, std::int32_t>> statuses;  // service, status (0 Active)
    double volume;
    bool probe;
  };
  const Case cases[] = {
      {"both directions", {{0, 0}, {1, 0}}, 1.0, true},
      {"recording only", {{0, 1}, {1, 0}}, 0.0, false},
  };
  const int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gst_init(nullptr, nullptr);
    ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
    const std::string sink = "audioconvert ! fdsink fd=" + std::to_string(devnull);
    zul::features::audio_player::set_sink_string(coordinator_ops::player(audio), sink.c_str());
    zul::features::audio_grabber::set_source_string(coordinator_ops::grabber(audio), "audiotestsrc is-live=true");
    g_object_set(audio, "enable-microphone", TRUE, "enable-echo-cancellation", TRUE, "playback-volume", c.volume,
                 nullptr);
    srv::AudioChannelServer::Options o;
    o.negotiate = true;
    o.statuses = c.statuses;
    start(o, [audio](ZulAudioChannel *channel) { coordinator_ops::set_audio_channel(channel, audio); });
    ASSERT_TRUE(iterate_until([&] {
      return coordinator_ops::running(audio) && zul_audio_grabber_is_started(coordinator_ops::grabber(audio));
    }));
    const std::string grabber_text = zul::features::audio_grabber::launch_description(coordinator_ops::grabber(audio));
    EXPECT_EQ(grabber_text.find("player_echoprobe") != std::string::npos, c.probe) << grabber_text;
    if (c.probe) {
      ASSERT_TRUE(zul_audio_player_is_started(coordinator_ops::player(audio)));
      auto player_text = zul::features::audio_player::launch_description(coordinator_ops::player(audio));
      ASSERT_TRUE(player_text.is_ok()) << player_text.error();
      EXPECT_NE(player_text.value().find("webrtcechoprobe name=player_echoprobe"), std::string::npos)
          << player_text.value();
    } else {
      EXPECT_FALSE(zul_audio_player_is_started(coordinator_ops::player(audio)));
    }
    coordinator_ops::set_audio_channel(nullptr, audio);
    g_object_unref(audio);
    TearDown();
  }
  ::close(devnull);
}

// Volume 0 with a channel bound withdraws the playback wish: the speakers
// are detached at the server, the player's volume is 0 and the property
// notifies.
TEST_F(AudioServerTest, VolumeZeroDetachesTheSpeakers) {
  gst_init(nullptr, nullptr);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  const std::string sink = "audioconvert ! fdsink fd=" + std::to_string(devnull);
  zul::features::audio_player::set_sink_string(coordinator_ops::player(audio), sink.c_str());
  srv::AudioChannelServer::Options o;
  o.negotiate = true;
  o.statuses = {{0, 1}};  // speakers available: the client attaches them
  o.tone_while_attached = true;  // and the server answers Attached, then Active
  start(o, [audio](ZulAudioChannel *channel) { coordinator_ops::set_audio_channel(channel, audio); });
  ASSERT_TRUE(iterate_until([&] { return !server_->messages_of(20).empty(); }));
  EXPECT_EQ(server_->messages_of(20)[0].service, 0);
  int notified = 0;
  g_signal_connect(audio, "notify::playback-volume",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }), &notified);
  g_object_set(audio, "playback-volume", 0.0, nullptr);
  EXPECT_EQ(notified, 1);
  double player_volume = 1.0;
  g_object_get(coordinator_ops::player(audio), "volume", &player_volume, nullptr);
  EXPECT_DOUBLE_EQ(player_volume, 0.0);
  ASSERT_TRUE(iterate_until([&] { return !server_->messages_of(21).empty(); }));
  EXPECT_EQ(server_->messages_of(21)[0].service, 0);
  // The speakers' next status finds playback unwanted: no player runs.
  server_->send(srv::audio::status_update({{0, 0}}));
  zul::testing::iterate_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(coordinator_ops::running(audio) && zul_audio_player_is_started(coordinator_ops::player(audio)));
  g_signal_handlers_disconnect_by_data(audio, &notified);
  coordinator_ops::set_audio_channel(nullptr, audio);
  g_object_unref(audio);
  ::close(devnull);
}

}  // namespace
