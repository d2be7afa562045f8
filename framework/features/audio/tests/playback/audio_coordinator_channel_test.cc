// The audio coordinator with a real "audio" channel over a WebSocket/TLS
// pair on loopback, the server end scripted here: the statuses start the
// player and the grabber, the microphone's packets reach the server and
// decode to the tone, the server's tone plays and the anchor holds an
// offset while it plays, no position after the channel goes.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>
#include <support/loopback.h>
#include <wuk/wuk-network-stream.h>
#include <zul/metrics/facade.h>
#include <zul/setup.pb-c.h>
#include <zul/zul-audio.h>

#include "capture/audio_grabber_ops.h"
#include "coordinator/audio_coordinator_ops.h"
#include "playback/audio_player_ops.h"
#include "playback_test_support.h"

namespace {

namespace channel_coordinator_ops = zul::features::audio_coordinator;
using ::testing::Contains;
using zul::features::playback_test::AudioTestLoop;

// Base-128 varint: seven bits per byte, lowest group first, with the top bit set on every byte but
// the last. 1000000 becomes C0 84 3D; 0 still writes one byte.
void peer_varint(std::string &out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// ServerMessage{audio_packet(50): AudioPacket{timestamp, index}}.
std::string peer_audio_packet_body(std::int64_t timestamp, std::int64_t index) {
  std::string inner;
  // A protobuf tag is the field number times 8 plus the wire type: 0x08 is field 1 and 0x10 is
  // field 2, both varints.
  inner.push_back(0x08);
  peer_varint(inner, static_cast<std::uint64_t>(timestamp));
  inner.push_back(0x10);
  peer_varint(inner, static_cast<std::uint64_t>(index));
  // Field 50 with a length gives the tag 50 * 8 + 2 = 402, which as a varint is 92 03. For
  // timestamp 1000000 and index 1 the inner part is 6 bytes, and the whole body is 92 03 06 08 C0
  // 84 3D 10 01.
  std::string body = "\x92\x03";
  peer_varint(body, inner.size());
  return body + inner;
}

// Takes ints so that values above 0x7F can stand in the braces without a narrowing error. Zero
// bytes are kept, which building from a C string would not do.
std::string peer_bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Gives each test a channel that has finished its handshake. The channel sits on client_, while
// the test plays the server by hand on server_; both ends are driven by the one loop, so any wait
// has to run that loop.
class CoordinatorChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_));
    channel_ = ZUL_AUDIO_CHANNEL(g_object_new(ZUL_TYPE_AUDIO_CHANNEL, "stream", client_, "id", 3u, "session-id",
                                              "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    handshake();
  }
  void TearDown() override {
    // A read may still be pending with a bare pointer to this fixture. Clearing the flag stops its
    // callback from starting another, and the loop turns below give callbacks a chance to run
    // while the fixture still exists. The turns do not block, so an idle loop costs nothing.
    reading_ = false;
    g_clear_object(&channel_);
    g_clear_object(&server_);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(loop_.context(), FALSE);
    g_clear_object(&client_);
    if (devnull_ >= 0) ::close(devnull_);
  }

  // Reads the next client message (body and payload) into `messages_`;
  // keeps reading in the background.
  void start_reading() {
    wuk_stream_read_async(WUK_STREAM(server_), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            auto *self = static_cast<CoordinatorChannelTest *>(data);
                            WukMessage *message = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                            // A failed read gives no message and ends the chain of reads; nothing
                            // restarts it.
                            if (message == nullptr) return;
                            GBytes *body = wuk_message_body(message);
                            GBytes *payload = wuk_message_payload(message);
                            gsize n = 0, m = 0;
                            const char *b = static_cast<const char *>(g_bytes_get_data(body, &n));
                            // A message may come without a payload. Then p stays null and m stays
                            // 0, and the range below makes an empty vector.
                            const auto *p = payload ? static_cast<const std::uint8_t *>(g_bytes_get_data(payload, &m))
                                                    : nullptr;
                            // Both vectors grow by one for every message, payload or not, so the
                            // same index in each belongs to the same message.
                            self->bodies_.emplace_back(b != nullptr ? b : "", n);
                            self->payloads_.emplace_back(p, p + m);
                            g_bytes_unref(body);
                            if (payload) g_bytes_unref(payload);
                            g_object_unref(message);
                            // The next read starts only once this one has finished, so one read at
                            // most is pending and messages are stored in arrival order.
                            if (self->reading_ && self->server_ != nullptr) self->start_reading();
                          },
                          this);
  }
  // Runs the loop until the write has completed, so successive calls go out in order and `done` is
  // still in scope when the callback sets it. An empty payload is sent as no payload at all.
  void peer_write(const std::string &body, const std::vector<std::uint8_t> &payload = {}) {
    WukMessage *message = wuk_message_new(
        g_bytes_new(body.data(), body.size()),
        payload.empty() ? nullptr : g_bytes_new(payload.data(), payload.size()), WUK_DELIVERY_STRATEGY_RELIABLE);
    bool done = false;
    wuk_stream_write_async(WUK_STREAM(server_), message, nullptr,
                           +[](GObject *source, GAsyncResult *result, gpointer data) {
                             EXPECT_TRUE(wuk_stream_write_finish(WUK_STREAM(source), result, nullptr));
                             *static_cast<bool *>(data) = true;
                           },
                           &done);
    EXPECT_TRUE(loop_.run_until([&] { return done; }));
  }
  void handshake() {
    // Initialisation is only started here. It cannot be waited for yet, because it completes on
    // the confirmation that this same function sends further down.
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    WukMessage *request = nullptr;
    wuk_stream_read_async(WUK_STREAM(server_), nullptr,
                          +[](GObject *source, GAsyncResult *result, gpointer data) {
                            *static_cast<WukMessage **>(data) = wuk_stream_read_finish(WUK_STREAM(source), result, nullptr);
                          },
                          &request);
    // The first message from the client is taken as its request; its content is not looked at.
    ASSERT_TRUE(loop_.run_until([&] { return request != nullptr; }));
    g_object_unref(request);
    Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
    version.major = 1;
    version.minor = 4;
    Zul__Setup__ChannelConnectionConfirm c = ZUL__SETUP__CHANNEL_CONNECTION_CONFIRM__INIT;
    c.channel_connection_id = 77;
    c.protocol_version = &version;
    Zul__Setup__ServerMessage m = ZUL__SETUP__SERVER_MESSAGE__INIT;
    // The case picks which member of the union gets packed; setting the pointer alone would send
    // nothing.
    m.msg_case = ZUL__SETUP__SERVER_MESSAGE__MSG_CHANNEL_CONNECTION_CONFIRM;
    m.channel_connection_confirm = &c;
    // The packed size is asked for first because pack writes into the buffer without a bounds
    // check. The message points at locals of this function, but packing copies them into `out`.
    std::string out(zul__setup__server_message__get_packed_size(&m), '\0');
    zul__setup__server_message__pack(&m, reinterpret_cast<uint8_t *>(out.data()));
    peer_write(out);
    ASSERT_TRUE(loop_.run_until([&] { return init_done; }));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(server_));
  }

  AudioTestLoop loop_;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_ = nullptr;
  ZulAudioChannel *channel_ = nullptr;
  // Opened before SetUp runs. It is -1 on failure, which is why TearDown tests it before closing.
  int devnull_ = ::open("/dev/null", O_WRONLY);
  bool reading_ = true;
  std::vector<std::string> bodies_;
  std::vector<std::vector<std::uint8_t>> payloads_;
};

TEST_F(CoordinatorChannelTest, PlaysTheServersToneAndSendsTheMicrophone) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  // The decoded sound is written to /dev/null, so no sound device is needed.
  const std::string sink = "audioconvert ! fdsink fd=" + std::to_string(devnull_);
  zul::features::audio_player::set_sink_string(channel_coordinator_ops::player(audio), sink.c_str());
  zul::features::audio_grabber::set_source_string(channel_coordinator_ops::grabber(audio),
                                                  "audiotestsrc is-live=true freq=440 wave=sine volume=0.5");
  g_object_set(channel_coordinator_ops::grabber(audio), "silence-length", 0u, nullptr);
  // Shared with the audio object: the test keeps its own pointer to watch the value that the
  // coordinator publishes. It starts at the "no position" mark, so any other value later means
  // that playback has set it.
  auto anchor = std::make_shared<std::atomic<std::int64_t>>(channel_coordinator_ops::kNoAudioPosition);
  channel_coordinator_ops::set_audio_anchor(audio, anchor);
  // The two buffer times differ so that the checks below can tell which one the player was given.
  g_object_set(audio, "enable-microphone", TRUE, "buffer-time", 30u, "avsync-buffer-time", 80u, nullptr);

  channel_coordinator_ops::set_audio_channel(channel_, audio);
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Notifying Speakers playback status: NotAvailable"));
  start_reading();
  // Configuration {Stereo, inject 20, "opus"}, then both services active.
  peer_write(peer_bytes({0x52, 0x0C, 0x10, 0x14, 0x18, 0x01, 0x52, 0x06, 0x0A, 0x04, 'o', 'p', 'u', 's'}));
  // Field 20, 6 bytes long, holds field 1 twice: an empty entry, whose members all have their
  // defaults, and an entry with its own field 1 set to 1.
  peer_write(peer_bytes({0xA2, 0x01, 0x06, 0x0A, 0x00, 0x0A, 0x02, 0x08, 0x01}));
  ASSERT_TRUE(loop_.run_until([&] { return channel_coordinator_ops::running(audio); }));
  EXPECT_TRUE(zul_audio_player_is_started(channel_coordinator_ops::player(audio)));
  EXPECT_TRUE(zul_audio_grabber_is_started(channel_coordinator_ops::grabber(audio)));
  gint status = 0;
  g_object_get(audio, "playback-status", &status, nullptr);
  EXPECT_EQ(status, 6);
  // Reads the property afresh at each call, since the checks below expect it to change.
  auto player_buffer_time = [&] {
    guint ms = 0;
    g_object_get(channel_coordinator_ops::player(audio), "buffer-time", &ms, nullptr);
    return ms;
  };
  EXPECT_EQ(player_buffer_time(), 30u);
  // With A/V sync the player gets the A/V-sync buffer time; a new
  // configuration switches back.
  channel_coordinator_ops::reconfigure_player(audio, 2, true);
  EXPECT_EQ(player_buffer_time(), 80u);
  channel_coordinator_ops::configure_audio(audio, 48000, 2, 2, 20);
  EXPECT_EQ(player_buffer_time(), 30u);
  // Both reconfigurations must leave audio running, or the tone below would have nowhere to go.
  ASSERT_TRUE(channel_coordinator_ops::running(audio));

  // The server's tone, paced as it would arrive.
  const auto tone = zul::features::playback_test::encode_tone(2, 30);
  std::int64_t index = 0;
  std::int64_t timestamp = 1000000;
  for (const auto &p : tone) {
    // Header packets carry no sound, so they are skipped without using up an index or a timestamp.
    if (zul::features::playback_test::is_opus_header(p.bytes)) continue;
    // The index is raised before use, so the first packet sent has index 1.
    peer_write(peer_audio_packet_body(timestamp, ++index), p.bytes);
    timestamp += 20000;
    // The condition is never true, so this simply runs the loop for 20 ms. That matches the
    // timestamp step of 20000 microseconds and keeps the stream at about real-time speed, while
    // both ends go on being served.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(loop_.run_until([&] { return anchor->load() != channel_coordinator_ops::kNoAudioPosition; }));

  // The microphone's packets reached the server as AudioPacket (field 40)
  // with the Opus frame as payload, and decode to the tone.
  ASSERT_TRUE(loop_.run_until([&] {
    // C2 02 is the tag of field 40 with a length (40 * 8 + 2 = 322), and rfind at position 0 tests
    // for a prefix. Other client messages land in the same vectors, so they have to be filtered
    // out here.
    std::size_t n = 0;
    for (std::size_t i = 0; i < bodies_.size(); ++i)
      if (bodies_[i].rfind("\xC2\x02", 0) == 0 && !payloads_[i].empty()) ++n;
    return n >= 30;
  }));
  std::vector<std::vector<std::uint8_t>> microphone;
  // The same filter as in the wait, keeping arrival order: an Opus decoder carries state from one
  // packet to the next.
  for (std::size_t i = 0; i < bodies_.size(); ++i)
    if (bodies_[i].rfind("\xC2\x02", 0) == 0 && !payloads_[i].empty()) microphone.push_back(payloads_[i]);
  const auto samples = zul::features::playback_test::decode_opus_channel0(microphone);
  // Guards the iterators below, which reach 14400 samples into the vector.
  ASSERT_GT(samples.size(), 4800u + 9600u);
  // Leaves out the first 4800 samples, 0.1 s at 48000 Hz, where the codec and the pipeline are
  // still settling. The 9600 after them last 0.2 s and hold exactly 88 periods of 440 Hz.
  const std::vector<double> middle(samples.begin() + 4800, samples.begin() + 4800 + 9600);
  // Opus is lossy, so the tone need only dominate, not make up the whole signal.
  EXPECT_GT(zul::features::playback_test::tone_share(middle, 48000, 440), 0.8);

  // The same channel again: the old one is closed first, the statuses are
  // told again.
  channel_coordinator_ops::set_audio_channel(channel_, audio);
  const auto again = logs.take_messages("ZUL:audio");
  EXPECT_THAT(again, Contains("Closing existing audio channel (received new channel notification)"));
  EXPECT_THAT(again, Contains("Notifying Speakers playback status: Active"));

  // The channel goes: audio stops and the anchor holds no position.
  channel_coordinator_ops::set_audio_channel(nullptr, audio);
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Closing existing audio channel (disconnected)"));
  // Checked straight after the call without running the loop: closing must clear the anchor before
  // it returns.
  EXPECT_EQ(anchor->load(), channel_coordinator_ops::kNoAudioPosition);
  EXPECT_FALSE(channel_coordinator_ops::running(audio));
  g_object_unref(audio);
}

// Keeps every value recorded into a histogram, by metric name.
class InjectedRecorder final : public zul::metrics::Recorder {
 public:
  struct Values final : zul::metrics::HistogramFn {
    std::vector<double> seen;
    void record(double value) override { seen.push_back(value); }
  };
  void describe_counter(std::string_view, std::optional<zul::metrics::Unit>, std::string_view) override {}
  void describe_gauge(std::string_view, std::optional<zul::metrics::Unit>, std::string_view) override {}
  void describe_histogram(std::string_view, std::optional<zul::metrics::Unit>, std::string_view) override {}
  // The empty handle has nothing behind it, so counters, like the gauges below, are not kept.
  zul::metrics::Counter register_counter(const zul::metrics::Key &, const zul::metrics::Metadata &) override {
    return {};
  }
  zul::metrics::Gauge register_gauge(const zul::metrics::Key &, const zul::metrics::Metadata &) override { return {}; }
  zul::metrics::Histogram register_histogram(const zul::metrics::Key &key, const zul::metrics::Metadata &) override {
    // Slots go by name alone, so histograms that differ only in labels share one list. Registering
    // a name again returns the existing slot and keeps what it has seen.
    auto &slot = histograms[key.name()];
    if (!slot) slot = std::make_shared<Values>();
    // The handle shares ownership of the slot, so the values stay readable here after the handle
    // has gone.
    return zul::metrics::Histogram(slot);
  }
  // An unknown name gives an empty list, the same as a histogram with no values. A test that
  // expects "nothing recorded" must therefore first check that the name was registered.
  std::vector<double> values(const std::string &name) const {
    const auto it = histograms.find(name);
    return it != histograms.end() ? it->second->seen : std::vector<double>{};
  }
  std::map<std::string, std::shared_ptr<Values>> histograms;
};

// Each report of an injected sample publishes the position; a report whose
// latency is 0 records into neither histogram, any other into both.
TEST_F(CoordinatorChannelTest, InjectedSampleWithZeroLatencyPublishesButRecordsNothing) {
  // Declared before the guard and so destroyed after it: the recorder outlives its installation.
  // The guard in turn has to be in place before the channel is set.
  InjectedRecorder recorder;
  zul::metrics::LocalRecorderGuard guard(recorder);
  ZulAudio *audio = ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr));
  auto anchor = std::make_shared<std::atomic<std::int64_t>>(channel_coordinator_ops::kNoAudioPosition);
  channel_coordinator_ops::set_audio_anchor(audio, anchor);
  // The histograms come with the channel.
  channel_coordinator_ops::set_audio_channel(channel_, audio);
  // Without these two checks, the empty lists expected in the first rows would also pass if the
  // histograms did not exist.
  ASSERT_EQ(recorder.histograms.count("audio_playback_time"), 1u);
  ASSERT_EQ(recorder.histograms.count("audio_inject_queue_time"), 1u);
  ZulAudioPlayer *player = channel_coordinator_ops::player(audio);
  ASSERT_NE(player, nullptr);

  struct Report {
    guint64 latency;
    guint64 queue_length;
    std::vector<double> playback_time;
    std::vector<double> inject_queue_time;
  };
  // The expected lists add up over the rows, as the recorder is never cleared. The fourth row
  // repeats the third row's lists because its latency is 0. The last row shows that a queue length
  // of 0 is still recorded, as 0.0, when the latency is not 0.
  const Report reports[] = {
      {0, 4000, {}, {}},
      {0, 0, {}, {}},
      {1500, 40000, {1500.0}, {40000.0}},
      {0, 9000, {1500.0}, {40000.0}},
      {2500, 0, {1500.0, 2500.0}, {40000.0, 0.0}},
  };
  for (const Report &r : reports) {
    SCOPED_TRACE(::testing::Message() << "latency " << r.latency << ", queue " << r.queue_length);
    // A stale offset: the player plays nothing, so publishing stores no
    // position.
    anchor->store(123456);
    // Emission calls the handlers before it returns, so the results can be checked at once. The
    // arguments pass through varargs unconverted, so the Report members need to be exactly as wide
    // as the signal's parameters.
    g_signal_emit_by_name(player, "sample-injected", r.latency, r.queue_length);
    EXPECT_EQ(anchor->load(), channel_coordinator_ops::kNoAudioPosition);
    EXPECT_EQ(recorder.values("audio_playback_time"), r.playback_time);
    EXPECT_EQ(recorder.values("audio_inject_queue_time"), r.inject_queue_time);
  }
  channel_coordinator_ops::set_audio_channel(nullptr, audio);
  g_object_unref(audio);
}

}  // namespace
