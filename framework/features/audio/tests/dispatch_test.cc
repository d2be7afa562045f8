// The audio channel's message handling and operations against a stand-in
// channel that records what would be queued, emitted and notified.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/dispatch.h"
#include "support/hex.hpp"

namespace {

namespace proto = zul::features::audio::protocol;
namespace dispatch = zul::features::audio::dispatch;
using dispatch::Status;

class StandIn final : public dispatch::ChannelHost {
 public:
  std::vector<std::string> sent;  // hex of each queued envelope, "+" and the payload's text when it has one
  std::vector<std::string> events;
  std::vector<std::int64_t> intervals;
  std::vector<ZulAudioPacket *> packets;
  std::int64_t clock = 1000000;

  ~StandIn() override {
    for (auto *p : packets) zul_audio_packet_unref(p);
  }
  void enqueue(proto::ClientMessage message, wuk::Bytes payload) override {
    sent.push_back(zul::test::to_hex(proto::encode(message), " ", true) +
                   (payload.empty() ? "" : "+" + std::string(payload.view())));
  }
  void protocol_error(const std::string &text) override { events.push_back("protocol error: " + text); }
  std::string remote_description() const override { return "server.test:443 (quic)"; }
  void notify(dispatch::Property p) override { events.push_back("notify " + std::to_string(static_cast<int>(p))); }
  void configure_audio(unsigned rate, unsigned playback, unsigned recording, unsigned inject) override {
    events.push_back("configure-audio " + std::to_string(rate) + " " + std::to_string(playback) + " " +
                     std::to_string(recording) + " " + std::to_string(inject));
  }
  void reconfigure_audio_playback(unsigned channels, bool av_sync) override {
    events.push_back("reconfigure " + std::to_string(channels) + (av_sync ? " sync" : " nosync"));
  }
  void play_audio_packet(ZulAudioPacket *packet) override { packets.push_back(zul_audio_packet_ref(packet)); }
  void configure_webcam(unsigned w, unsigned h, unsigned fps, const std::string &codec, unsigned bitrate) override {
    events.push_back("configure-webcam " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(fps) +
                     " " + codec + " " + std::to_string(bitrate));
  }
  void record_receive_interval(std::int64_t us) override { intervals.push_back(us); }
  std::int64_t monotonic_us() override { return clock; }
};

// Server messages built in place.
struct Msg {
  Zul__Audio__ServerMessage envelope = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  Zul__Audio__HandshakeStart handshake = ZUL__AUDIO__HANDSHAKE_START__INIT;
  Zul__Audio__Configuration configuration = ZUL__AUDIO__CONFIGURATION__INIT;
  Zul__Audio__Configuration__Codec codec = ZUL__AUDIO__CONFIGURATION__CODEC__INIT;
  std::vector<std::uint32_t> bitrates;
  Zul__Audio__StatusUpdate status = ZUL__AUDIO__STATUS_UPDATE__INIT;
  std::vector<Zul__Audio__StatusUpdate__ServiceStatus> entries;
  std::vector<Zul__Audio__StatusUpdate__ServiceStatus *> entry_pointers;
  Zul__Audio__AudioPacket packet = ZUL__AUDIO__AUDIO_PACKET__INIT;
  Zul__Webcam__StatusUpdate webcam_status = ZUL__WEBCAM__STATUS_UPDATE__INIT;
  Zul__Webcam__StreamConfiguration webcam_stream = ZUL__WEBCAM__STREAM_CONFIGURATION__INIT;
  Zul__Webcam__Resolution resolution = ZUL__WEBCAM__RESOLUTION__INIT;
  Zul__Webcam__Codec webcam_codec = ZUL__WEBCAM__CODEC__INIT;
  Zul__Webcam__ErrorResponse error = ZUL__WEBCAM__ERROR_RESPONSE__INIT;
  std::string codec_name;
};

void handshake(dispatch::ChannelCore &core, unsigned flags = 0) {
  Msg m;
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_HANDSHAKE_START;
  m.envelope.handshake_start = &m.handshake;
  core.handle_message(flags, m.envelope, {});
}

void configuration(dispatch::ChannelCore &core, const char *codec, int type, std::vector<std::uint32_t> bitrates,
                   std::uint32_t level, bool avsync) {
  Msg m;
  m.codec_name = codec ? codec : "";
  m.codec.name = m.codec_name.data();
  m.bitrates = std::move(bitrates);
  m.codec.n_bitrates = m.bitrates.size();
  m.codec.bitrates = m.bitrates.data();
  m.codec.level = level;
  m.configuration.codec = codec ? &m.codec : nullptr;
  m.configuration.type = static_cast<Zul__Audio__AudioType>(type);
  m.configuration.inject_frame_length = 20;
  m.configuration.av_sync_supported = avsync;
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_CONFIGURATION;
  m.envelope.configuration = &m.configuration;
  core.handle_message(0, m.envelope, {});
}

void status(dispatch::ChannelCore &core, std::vector<std::pair<int, int>> services) {
  Msg m;
  m.entries.resize(services.size());
  for (std::size_t i = 0; i < services.size(); ++i) {
    m.entries[i] = ZUL__AUDIO__STATUS_UPDATE__SERVICE_STATUS__INIT;
    m.entries[i].service = static_cast<Zul__Audio__AudioService>(services[i].first);
    m.entries[i].status = static_cast<Zul__Audio__AudioStatus>(services[i].second);
    m.entry_pointers.push_back(&m.entries[i]);
  }
  m.status.n_service = m.entry_pointers.size();
  m.status.service = m.entry_pointers.data();
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_STATUS_UPDATE;
  m.envelope.status_update = &m.status;
  core.handle_message(0, m.envelope, {});
}

void audio_packet(dispatch::ChannelCore &core, float strength, unsigned flags = 0, bool with_payload = true) {
  Msg m;
  m.packet.timestamp = 77;
  m.packet.index = 3;
  m.packet.strength = strength;
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_AUDIO_PACKET;
  m.envelope.audio_packet = &m.packet;
  core.handle_message(flags, m.envelope, with_payload ? wuk::Bytes::from_static("opus") : wuk::Bytes());
}

void webcam_status(dispatch::ChannelCore &core, int value) {
  Msg m;
  m.webcam_status.status = static_cast<Zul__Webcam__StatusUpdate__Status>(value);
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STATUS_UPDATE;
  m.envelope.webcam_status_update = &m.webcam_status;
  core.handle_message(0, m.envelope, {});
}

void webcam_stream(dispatch::ChannelCore &core, std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                   std::uint32_t bitrate, bool with_codec = true) {
  Msg m;
  m.resolution.width = w;
  m.resolution.height = h;
  m.codec_name = "vp8";
  m.webcam_codec.name = m.codec_name.data();
  m.webcam_stream.id = id;
  m.webcam_stream.resolution = &m.resolution;
  m.webcam_stream.codec = with_codec ? &m.webcam_codec : nullptr;
  m.webcam_stream.fps = fps;
  m.webcam_stream.bitrate = bitrate;
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_STREAMING_CONFIGURATION;
  m.envelope.webcam_streaming_configuration = &m.webcam_stream;
  core.handle_message(0, m.envelope, {});
}

void webcam_error(dispatch::ChannelCore &core, int code) {
  Msg m;
  m.codec_name = "refused";
  m.error.code = static_cast<Zul__Webcam__ErrorResponse__Code>(code);
  m.error.details = m.codec_name.data();
  m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_WEBCAM_ERROR_RESPONSE;
  m.envelope.webcam_error_response = &m.error;
  core.handle_message(0, m.envelope, {});
}

const char *kOpusCodec = "0A 16 0A 04 6F 70 75 73 12 07 67 65 6E 65 72 69 63 12 05 76 6F 69 63 65";

TEST(AudioDispatch, CapabilitiesByChannelsAndDatagrams) {
  struct Case {
    unsigned channels;
    bool datagrams;
    std::string tail;  // after the codec
  };
  const Case cases[] = {
      {0, false, " 28 01"},        {2, false, " 28 01"},        {2, true, ""},
      {3, true, " 52 02 04 01"},   {5, false, " 28 01 52 02 04 01"}, {6, true, " 52 02 06 01"},
      {7, true, " 52 02 06 01"},   {8, true, " 52 02 08 01"},   {9, true, " 52 02 08 01"},
  };
  for (const Case &c : cases) {
    StandIn host;
    dispatch::ChannelCore core(host);
    core.set_playback_channels(c.channels);
    core.set_datagrams_enabled(c.datagrams);
    handshake(core);
    const std::string body = std::string(kOpusCodec) + c.tail;
    const std::size_t length = (body.size() + 1) / 3;
    char head[16];
    std::snprintf(head, sizeof head, "52 %02X ", static_cast<unsigned>(length));
    ASSERT_EQ(host.sent.size(), 1u) << c.channels;
    EXPECT_EQ(host.sent[0], head + body) << c.channels << (c.datagrams ? " datagrams" : "");
  }
}

TEST(AudioDispatch, DroppedFlagsAndEmptyEnvelope) {
  StandIn host;
  dispatch::ChannelCore core(host);
  handshake(core, dispatch::kReceivedIncomplete);
  handshake(core, dispatch::kReceivedLost | 1);
  audio_packet(core, 1.0f, dispatch::kReceivedLost);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.packets.empty());
  Zul__Audio__ServerMessage empty = ZUL__AUDIO__SERVER_MESSAGE__INIT;
  core.handle_message(1, empty, {});
  EXPECT_EQ(host.events,
            std::vector<std::string>{"protocol error: Unexpected data on audio channel with server server.test:443 (quic)"});
}

TEST(AudioDispatch, StatusUpdatesAttachAndDetach) {
  StandIn host;
  dispatch::ChannelCore core(host);
  core.set_recording_enabled(true);  // not available yet: nothing sent
  EXPECT_TRUE(host.sent.empty());
  status(core, {{0, 1}, {1, 1}});  // both available
  EXPECT_EQ(host.sent, (std::vector<std::string>{"A2 01 00", "A2 01 02 08 01"}));
  status(core, {{0, 1}});  // repeated: nothing
  EXPECT_EQ(host.sent.size(), 2u);
  status(core, {{0, 4}, {1, 0}});  // attached, active
  core.set_playback_enabled(false);
  core.set_recording_enabled(false);
  EXPECT_EQ(host.sent, (std::vector<std::string>{"A2 01 00", "A2 01 02 08 01", "AA 01 00", "AA 01 02 08 01"}));
  // Status 7 is invalid: not available, nothing sent.
  status(core, {{0, 7}, {2, 1}});
  EXPECT_EQ(core.playback_status(), Status::NotAvailable);
  EXPECT_EQ(host.sent.size(), 4u);
  // A fresh channel already has playback enabled.
  StandIn fresh_host;
  dispatch::ChannelCore fresh(fresh_host);
  fresh.set_playback_enabled(true);
  EXPECT_TRUE(fresh_host.sent.empty());
  EXPECT_TRUE(fresh_host.events.empty());
}

// What the speakers are sent as the server's statuses and the user's
// choices come: one request per change, none again for a status that only
// shows the same request on its way (Attached, then Active once the sound
// flows; a stream configuration), a new one for a change of mind.
TEST(AudioDispatch, SpeakersRequestsAreSentOncePerChange) {
  // Steps: a wire status of the speakers (0 Active, 1 Available, 2 not
  // available, 3 busy, 4 Attached), "off"/"on" (the user's choice) or
  // "config" (a stream configuration from the server).
  struct Case {
    const char *name;
    std::vector<std::string> steps;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"turned off while attached, then active, then detached",
       {"1", "4", "off", "0", "1"},
       {"attach", "detach"}},
      {"turned off while active, a stream configuration before the answer",
       {"1", "4", "0", "off", "config", "1"},
       {"attach", "detach"}},
      {"a stream configuration before the attach's answer", {"1", "config", "4", "0"}, {"attach"}},
      {"off, on and off again before the answer", {"1", "4", "0", "off", "on", "off"}, {"attach", "detach", "detach"}},
      {"on again before the detach's answer: attached again after it",
       {"1", "4", "off", "on", "0", "1", "4"},
       {"attach", "detach", "attach"}},
      {"the service lost and offered again", {"1", "4", "2", "1"}, {"attach", "attach"}},
      {"off before it is offered, attached by the server all the same", {"off", "1", "4", "0"}, {"detach"}},
  };
  for (const Case &c : cases) {
    StandIn host;
    dispatch::ChannelCore core(host);
    for (const std::string &step : c.steps) {
      if (step == "off" || step == "on") {
        core.set_playback_enabled(step == "on");
      } else if (step == "config") {
        Msg m;
        Zul__Audio__StreamConfiguration config = ZUL__AUDIO__STREAM_CONFIGURATION__INIT;
        config.type = static_cast<Zul__Audio__AudioType>(1);
        config.frame_length = 20;
        m.envelope.msg_case = ZUL__AUDIO__SERVER_MESSAGE__MSG_STREAM_CONFIGURATION;
        m.envelope.stream_configuration = &config;
        core.handle_message(0, m.envelope, {});
      } else {
        status(core, {{0, std::stoi(step)}});
      }
    }
    std::vector<std::string> sent;
    for (const std::string &hex : host.sent)
      sent.push_back(hex == "A2 01 00" ? "attach" : hex == "AA 01 00" ? "detach" : hex);
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(AudioDispatch, ConfigurationCases) {
  struct Case {
    const char *name;
    const char *codec;
    int type;
    std::vector<std::uint32_t> bitrates;
    std::uint32_t level;
    const char *event;  // nullptr: ignored
  };
  const Case cases[] = {
      {"no codec", nullptr, 1, {}, 0, nullptr},
      {"OPUS in capitals", "OPUS", 1, {64}, 0, nullptr},
      {"type 3", "opus", 3, {64}, 0, nullptr},
      {"level past the bitrates", "opus", 6, {64}, 4, "configure-audio 48000 6 2 20"},
      {"type None", "opus", 0, {}, 0, "configure-audio 48000 0 2 20"},
      {"stereo", "opus", 1, {64, 128}, 1, "configure-audio 48000 2 2 20"},
  };
  for (const Case &c : cases) {
    StandIn host;
    dispatch::ChannelCore core(host);
    configuration(core, c.codec, c.type, c.bitrates, c.level, false);
    if (c.event) {
      EXPECT_EQ(host.events, std::vector<std::string>{c.event}) << c.name;
      EXPECT_TRUE(core.playback_configured()) << c.name;
    } else {
      EXPECT_TRUE(host.events.empty()) << c.name;
      EXPECT_FALSE(core.playback_configured()) << c.name;
    }
  }
}

TEST(AudioDispatch, AvsyncStatusAndSetAvsync) {
  StandIn host;
  dispatch::ChannelCore core(host);
  core.set_frame_length(10);
  core.set_avsync(true);  // not configured yet: nothing sent
  EXPECT_TRUE(host.sent.empty());
  status(core, {{0, 4}});  // attached, but the server does not support it yet
  EXPECT_EQ(core.avsync_status(), Status::NotAvailable);
  // Supported and wanted: active, and the stream configuration goes out.
  configuration(core, "opus", 1, {64}, 0, true);
  EXPECT_EQ(core.avsync_status(), Status::Active);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0], "F2 01 07 10 01 28 0A F0 01 01");
  core.set_avsync(false);
  EXPECT_EQ(host.sent.back(), "F2 01 04 10 01 28 0A");
  // set_avsync does not recompute the status itself.
  EXPECT_EQ(core.avsync_status(), Status::Active);
  // Without server support the wish goes out false.
  StandIn plain_host;
  dispatch::ChannelCore plain(plain_host);
  configuration(plain, "opus", 1, {64}, 0, false);
  plain.set_avsync(true);
  EXPECT_EQ(plain_host.sent, std::vector<std::string>{"F2 01 02 10 01"});
  EXPECT_EQ(plain.avsync_status(), Status::NotAvailable);
}

TEST(AudioDispatch, ReceiveIntervalsAndPackets) {
  StandIn host;
  dispatch::ChannelCore core(host);
  audio_packet(core, 0.5f);
  host.clock += 20000;
  audio_packet(core, 0.5f);
  host.clock += 20000;
  audio_packet(core, -1.0f);  // silence starts: measured, then the gap is not
  host.clock += 500000;
  audio_packet(core, 0.5f);
  host.clock += 20000;
  audio_packet(core, 0.5f, 0, false);  // no payload: dropped
  EXPECT_EQ(host.intervals, (std::vector<std::int64_t>{20000, 20000}));
  ASSERT_EQ(host.packets.size(), 4u);
  EXPECT_EQ(zul_audio_packet_get_timestamp(host.packets[0]), 77);
  EXPECT_EQ(zul_audio_packet_get_index(host.packets[0]), 3);
  EXPECT_FLOAT_EQ(zul_audio_packet_get_strength(host.packets[2]), -1.0f);
  GBytes *bytes = zul_audio_packet_get_bytes(host.packets[0]);
  gsize size = 0;
  const auto *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  EXPECT_EQ(std::string(data, size), "opus");
  g_bytes_unref(bytes);
}

TEST(AudioDispatch, WebcamRates) {
  struct Case {
    std::uint32_t fps, w, h, server, target;
    unsigned want_fps, want_bitrate;
  };
  const Case cases[] = {
      {0, 640, 480, 0, 0, 15, 643},      {30, 1280, 720, 0, 0, 30, 1577}, {500, 640, 480, 0, 0, 120, 1821},
      {30, 640, 480, 800, 500, 30, 500}, {30, 640, 480, 800, 0, 30, 800}, {30, 640, 480, 0, 300, 30, 300},
      {1, 1, 1, 0, 0, 1, 10},
  };
  for (const Case &c : cases) {
    const auto rates = dispatch::webcam_rates(c.fps, c.w, c.h, c.server, c.target);
    EXPECT_EQ(rates.fps, c.want_fps) << c.fps << " " << c.w << "x" << c.h;
    EXPECT_EQ(rates.bitrate, c.want_bitrate) << c.fps << " " << c.w << "x" << c.h;
  }
}

TEST(AudioDispatch, WebcamStreamsAndFrames) {
  StandIn host;
  dispatch::ChannelCore core(host);
  core.set_webcam_target_bitrate(500);
  webcam_stream(core, 3, 640, 480, 0, 0, false);  // no codec: ignored
  webcam_stream(core, 3, 0, 480, 0, 0);           // zero width: ignored
  webcam_stream(core, 3, 8192, 480, 0, 0);        // above the cap: ignored
  EXPECT_TRUE(host.events.empty());
  webcam_stream(core, 3, 640, 480, 0, 800);
  EXPECT_EQ(host.events, std::vector<std::string>{"configure-webcam 640x480 15 vp8 500"});
  GBytes *bytes = g_bytes_new("vp8", 3);
  ZulWebcamPacket *packet = zul_webcam_packet_new(bytes, 1234, 99);
  g_bytes_unref(bytes);
  core.send_webcam_packet(packet);
  core.send_webcam_packet(packet);
  webcam_stream(core, 4, 320, 240, 30, 0);
  core.send_webcam_packet(packet);
  zul_webcam_packet_unref(packet);
  EXPECT_EQ(host.sent, (std::vector<std::string>{"F2 03 07 08 01 10 03 18 D2 09+vp8",
                                                 "F2 03 07 08 02 10 03 18 D2 09+vp8",
                                                 "F2 03 07 08 01 10 04 18 D2 09+vp8"}));
}

TEST(AudioDispatch, WebcamAttachOutcomes) {
  struct Case {
    const char *name;
    bool status_message;
    int value;
    const char *outcome;  // nullptr: still pending
  };
  const Case cases[] = {
      {"attached", true, 3, "ok"},
      {"streaming", true, 4, "ok"},
      {"busy", true, 1, "2 Remote camera already attached to another connection"},
      {"available", true, 2, "1 Unable to attach camera (status Available)"},
      {"status 9", true, 9, "1 Unable to attach camera (status NotAvailable)"},
      {"code 1", false, 1, "0 refused"},
      {"code 4", false, 4, "0 refused"},
      {"code 5", false, 5, "2 refused"},
      {"code 6", false, 6, "4 refused"},
      {"code 0", false, 0, nullptr},
      {"code 9", false, 9, nullptr},
  };
  for (const Case &c : cases) {
    StandIn host;
    dispatch::ChannelCore core(host);
    std::string outcome;
    core.set_pending_attach([&outcome](dispatch::AttachOutcome o) {
      outcome = o.ok ? "ok" : std::to_string(static_cast<int>(o.code)) + " " + o.message;
    });
    if (c.status_message)
      webcam_status(core, c.value);
    else
      webcam_error(core, c.value);
    if (c.outcome) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
      EXPECT_FALSE(core.attach_pending()) << c.name;
    } else {
      EXPECT_TRUE(outcome.empty()) << c.name;
      EXPECT_TRUE(core.attach_pending()) << c.name;
    }
  }
}

TEST(AudioDispatch, WebcamStatusAndDetach) {
  StandIn host;
  dispatch::ChannelCore core(host);
  core.webcam_detach();  // nothing attached, nothing pending
  EXPECT_TRUE(host.sent.empty());
  webcam_status(core, 2);
  webcam_status(core, 4);  // streaming while only available: kept
  EXPECT_EQ(core.webcam_status(), Status::Available);
  webcam_status(core, 3);
  webcam_status(core, 4);
  EXPECT_EQ(core.webcam_status(), Status::Active);
  core.webcam_detach();
  EXPECT_EQ(host.sent, std::vector<std::string>{"EA 03 00"});
  // A pending attach is dropped without a result, and Detach still goes out.
  bool called = false;
  core.set_pending_attach([&called](dispatch::AttachOutcome) { called = true; });
  core.webcam_detach();
  EXPECT_FALSE(called);
  EXPECT_FALSE(core.attach_pending());
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST(AudioDispatch, OutgoingAudioPacket) {
  StandIn host;
  dispatch::ChannelCore core(host);
  GBytes *bytes = g_bytes_new("opus", 4);
  ZulAudioPacket *packet = zul_audio_packet_new_full(bytes, 1000, 42, 5, 6, -1.0f);
  g_bytes_unref(bytes);
  core.send_audio_packet(packet);
  zul_audio_packet_unref(packet);
  // The index is not sent.
  EXPECT_EQ(host.sent, std::vector<std::string>{"C2 02 08 08 E8 07 55 00 00 80 BF+opus"});
}

}  // namespace
