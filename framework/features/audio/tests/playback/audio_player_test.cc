// The audio player: property conversions, launch texts, setup failures, and
// a 440 Hz Opus stream played through `audioconvert ! wavenc ! fdsink` into a
// WAV file that must hold the tone, for 2, 4, 6 and 8 channels.
#include <fcntl.h>
#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/check/gsttestclock.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/temp_dir.h>
#include <zul/zul-audio-player.h>

#include "playback/audio_engine.h"
#include "playback/audio_player_ops.h"
#include "playback_test_support.h"

namespace {

namespace player_ops = zul::features::audio_player;
using zul::features::audio::AudioEngine;
using zul::features::playback_test::AudioTestLoop;
using zul::features::playback_test::encode_tone;
using zul::features::playback_test::is_opus_header;
using zul::features::playback_test::make_packet;
using zul::features::playback_test::tone_share;

// Tests the player from its property values up to the sound it writes to disk. Most tests only
// read back properties, generated text or errors. The bus error and tone tests join a player to an
// AudioEngine they own, start the player before the engine, and reach into the pipeline through
// the element names player_src and player_sink. Both tear down in a fixed order: the player goes
// before its engine, and the descriptor given to fdsink is closed last, when nothing can write to
// it any more.
struct PlayerUnref {
  void operator()(ZulAudioPlayer *p) const { g_object_unref(p); }
};
using PlayerPtr = std::unique_ptr<ZulAudioPlayer, PlayerUnref>;

// Works only for guint properties, because g_object_get writes through the pointer with the
// property's own type.
guint player_test_get_uint(ZulAudioPlayer *player, const char *name) {
  guint v = 0;
  g_object_get(player, name, &v, nullptr);
  return v;
}

TEST(AudioPlayer, PropertyConversions) {
  AudioTestLoop loop;
  struct Case {
    const char *property;
    guint set;
    guint read_back;
  };
  // Zero picks the default for the buffer time (20) and the resync interval (10000). The sink
  // buffer is set in milliseconds and read in microseconds, so 10 is raised to 40000 and 100 reads
  // 100000. The value 4294967 is the largest whose product with 1000 still fits in 32 bits; it is
  // held at 10000000.
  const Case cases[] = {
      {"buffer-time", 0, 20},       {"buffer-time", 1000, 1000},        {"buffer-time", 35, 35},
      {"buffer-resync-interval", 0, 10000}, {"buffer-resync-interval", 250, 250},
      // The sink buffer reads back in microseconds: at least 40 ms, at most 10 s.
      {"sink-buffer", 10, 40000},   {"sink-buffer", 100, 100000},       {"sink-buffer", 0, 40000},
      {"sink-buffer", 4294967, 10000000},
      {"sample-rate", 44100, 44100}, {"num-channels", 6, 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + std::to_string(c.set));
    // A fresh player for each row keeps an earlier row's setting from influencing the next.
    PlayerPtr player(zul_audio_player_new());
    g_object_set(player.get(), c.property, c.set, nullptr);
    EXPECT_EQ(player_test_get_uint(player.get(), c.property), c.read_back);
  }
  PlayerPtr player(zul_audio_player_new());
  EXPECT_EQ(player_test_get_uint(player.get(), "buffer-time"), 20u);
  EXPECT_EQ(player_test_get_uint(player.get(), "sink-buffer"), 40000u);
  // g_object_get hands out a copy of the string, which the test has to free.
  gchar *sink = nullptr;
  g_object_get(player.get(), "sink", &sink, nullptr);
  EXPECT_STREQ(sink, "pulsesink");
  g_free(sink);
}

TEST(AudioPlayer, VolumeChangesOnlyBeyondAThousandthAndNotifiesOnce) {
  AudioTestLoop loop;
  PlayerPtr player(zul_audio_player_new());
  int notified = 0;
  g_signal_connect(player.get(), "notify::volume", G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                     ++*static_cast<int *>(n);
                   }),
                   &notified);
  // Within a thousandth of the stored 1.0: no change.
  g_object_set(player.get(), "volume", 0.9996, nullptr);
  EXPECT_EQ(notified, 0);
  g_object_set(player.get(), "volume", 0.5, nullptr);
  // Exactly one notification is expected, so the setter and the property system must not both
  // announce the same change.
  EXPECT_EQ(notified, 1);
  gdouble v = 0;
  g_object_get(player.get(), "volume", &v, nullptr);
  EXPECT_DOUBLE_EQ(v, 0.5);
  // The C setter refuses a value outside the range and keeps the volume.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*volume*");
  zul_audio_player_set_volume(player.get(), 1.5);
  // Fails if the critical message was not logged, so the refusal must be reported and not just
  // silently ignored.
  g_test_assert_expected_messages();
  g_object_get(player.get(), "volume", &v, nullptr);
  EXPECT_DOUBLE_EQ(v, 0.5);
}

// The mapping has to add up: the stream count plus the coupled count equals the channels, as in 4
// + 2 = 6, 2 + 2 = 4 and 5 + 3 = 8. Two channels use mapping family 0, which needs no table. An
// odd count gives an empty text.
TEST(AudioPlayer, CapsTexts) {
  EXPECT_EQ(player_ops::caps_text(2, 48000), "audio/x-opus,channels=2,rate=48000,channel-mapping-family=0");
  EXPECT_EQ(player_ops::caps_text(6, 48000),
            "audio/x-opus,channels=6,channel-mask=(bitmask)0x3F,rate=48000,channel-mapping-family=(int)1, "
            "stream-count=4, coupled-count=(int)2, channel-mapping=(int)< 0, 4, 1, 2, 3, 5 >");
  EXPECT_EQ(player_ops::caps_text(4, 24000),
            "audio/x-opus,channels=4,channel-mask=(bitmask)0x33,rate=24000,channel-mapping-family=(int)1, "
            "stream-count=2, coupled-count=(int)2, channel-mapping=(int)< 0, 1, 2, 3 >");
  EXPECT_EQ(player_ops::caps_text(8, 48000),
            "audio/x-opus,channels=8,channel-mask=(bitmask)0x63F,rate=48000,channel-mapping-family=(int)1, "
            "stream-count=5, coupled-count=(int)3, channel-mapping=(int)< 0, 4, 1, 2, 3, 6, 7, 5 >");
  for (unsigned odd : {1u, 3u, 5u, 7u}) EXPECT_EQ(player_ops::caps_text(odd, 48000), "");
}

TEST(AudioPlayer, LaunchDescriptions) {
  AudioTestLoop loop;
  PlayerPtr player(zul_audio_player_new());
  const std::string caps = "audio/x-opus,channels=2,rate=48000,channel-mapping-family=0";
  // The part before the sink is the same in all three cases below; only the echo probe and the
  // sink text change behind it.
  const std::string head = "appsrc is-live=1 do-timestamp=true format=time caps=\"" + caps +
                           "\" name=\"player_src\" ! opusdec plc=false name=player_decoder ! audioconvert "
                           "name=player_convert ! audioresample name=player_resample ! volume name=player_volume "
                           "! queue max-size-buffers=1 silent=true name=player_queue ! ";
  // The default sink gets its buffer-time from the 40 ms sink buffer, in microseconds, and half of
  // that as latency-time. The two custom sinks below get neither added.
  EXPECT_EQ(player_ops::launch_description(player.get()).value(),
            head + " pulsesink buffer-time=40000 latency-time=20000 sync=true name=\"player_sink\"");
  player_ops::set_echo_probe_name(player.get(), "player_echoprobe");
  player_ops::set_sink_string(player.get(), "alsasink buffer-time=1000");
  EXPECT_EQ(player_ops::launch_description(player.get()).value(),
            head + "webrtcechoprobe name=player_echoprobe ! alsasink buffer-time=1000 sync=true name=\"player_sink\"");
  // A null name takes the probe out again, so this player goes back to the plain head.
  player_ops::set_echo_probe_name(player.get(), nullptr);
  player_ops::set_sink_string(player.get(), "audioconvert ! fdsink fd=3");
  // The sync setting and the name are appended at the very end, so in a chain they belong to the
  // last element. That is why the tests below find the fdsink as player_sink.
  EXPECT_EQ(player_ops::launch_description(player.get()).value(),
            head + " audioconvert ! fdsink fd=3 sync=true name=\"player_sink\"");
}

TEST(AudioPlayer, SetupFailures) {
  AudioTestLoop loop;
  struct Case {
    const char *name;
    // Null also replaces the default pulsesink, which a new player would otherwise have.
    const char *sink;  // nullptr: no sink
    guint channels;
    const char *message;
  };
  const Case cases[] = {
      {"no sink", nullptr, 2, "Sink string not set"},
      {"odd channel count", "fakesink buffer-time=1", 5, "Unsupported number of channels (5)"},
      {"one channel", "fakesink buffer-time=1", 1, "Unsupported number of channels (1)"},
      // A parse error comes back unchanged (GStreamer's own domain).
      {"unknown sink element", "nosuchaudiosink", 2, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PlayerPtr player(zul_audio_player_new());
    g_object_set(player.get(), "num-channels", c.channels, nullptr);
    player_ops::set_sink_string(player.get(), c.sink);
    GError *error = nullptr;
    EXPECT_FALSE(zul_audio_player_setup(player.get(), &error));
    ASSERT_NE(error, nullptr);
    // GStreamer words its own parse errors, so for those only the error domain is compared.
    if (c.message != nullptr) {
      EXPECT_STREQ(error->message, c.message);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
    } else {
      EXPECT_EQ(error->domain, GST_PARSE_ERROR);
    }
    g_error_free(error);
    // A failed setup must leave the player stopped.
    EXPECT_FALSE(zul_audio_player_is_started(player.get()));
  }
  // A NULL error argument: FALSE, nothing leaks.
  PlayerPtr player(zul_audio_player_new());
  player_ops::set_sink_string(player.get(), nullptr);
  EXPECT_FALSE(zul_audio_player_setup(player.get(), nullptr));
}

TEST(AudioPlayer, StartWithoutEngineStaysStopped) {
  AudioTestLoop loop;
  PlayerPtr player(zul_audio_player_new());
  zul_audio_player_start(player.get());
  // Start on a player that was never set up returns quietly, so a caller has to ask is_started to
  // learn that nothing plays.
  EXPECT_FALSE(zul_audio_player_is_started(player.get()));
  EXPECT_EQ(player_ops::playback_position(player.get()).kind, player_ops::PlaybackPosition::Kind::NotAvailable);
}

// An error on the player's pipeline stops it and is reported once; errors
// that reach it once it is stopped (the rest of a burst) emit nothing.
TEST(AudioPlayer, BusErrorStopsOnceAndIsIgnoredWhileStopped) {
  AudioTestLoop loop;
  auto created = AudioEngine::create();
  ASSERT_TRUE(created.is_ok());
  auto engine = std::move(created.value());
  const int devnull = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  PlayerPtr player(zul_audio_player_new());
  // The audio is discarded, but the sink is a real one, so the pipeline can play without a sound
  // device.
  const std::string sink_text = "audioconvert ! fdsink fd=" + std::to_string(devnull);
  player_ops::set_sink_string(player.get(), sink_text.c_str());
  // Joining an engine owned by the test gives it access to the pipeline in which the error is
  // posted.
  ASSERT_TRUE(player_ops::setup_with_existing_engine(player.get(), *engine).is_ok());
  std::vector<std::string> failures;
  // The message is copied out, because the error belongs to the emission and may be gone
  // afterwards.
  g_signal_connect(player.get(), "pipeline-fail", G_CALLBACK(+[](ZulAudioPlayer *, GError *error, gpointer out) {
                     static_cast<std::vector<std::string> *>(out)->push_back(error != nullptr ? error->message : "");
                   }),
                   &failures);
  zul_audio_player_start(player.get());
  engine->start();
  ASSERT_TRUE(zul_audio_player_is_started(player.get()));
  GstElement *sink = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_sink");
  ASSERT_NE(sink, nullptr);
  // Both errors are on the bus before the loop runs, so the second is already waiting when the
  // first one stops the player.
  for (const char *text : {"first", "second"}) {
    GError *error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    gst_element_post_message(sink, gst_message_new_error(GST_OBJECT(sink), error, nullptr));
    // The message holds its own copy of the error, so this one is freed here.
    g_error_free(error);
  }
  ASSERT_TRUE(loop.run_until([&] { return !failures.empty(); }));
  // The condition is never true: this just gives the second error 100 ms to be handled, and the
  // timeout is the expected outcome.
  loop.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(failures, std::vector<std::string>{"first"});
  EXPECT_FALSE(zul_audio_player_is_started(player.get()));
  gst_object_unref(sink);
  // The player is released while the engine it joined still exists.
  player.reset();
  engine.reset();
  ::close(devnull);
}

// Reads a WAV file's format and channel-0 samples (16-bit PCM).
struct PlayerWav {
  // Stays 0 when the file is not RIFF or has no format chunk, so the caller's channel check also
  // catches an unreadable file.
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned bits = 0;
  // Scaled to the range from -1 to just below 1.
  std::vector<std::vector<double>> samples;  // per channel
};

// Walks the RIFF chunks and stops at the first data chunk. The format chunk must come before it,
// since the sample layout is taken from there; otherwise the samples stay empty.
PlayerWav player_read_wav(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PlayerWav wav;
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0) return wav;
  // WAV numbers are little-endian. Each byte is made unsigned first, or one above 0x7F would be
  // sign-extended and spoil the upper bits: 0x80 0xBB has to read as 0xBB80, which is 48000.
  auto u16 = [&](std::size_t at) { return unsigned(std::uint8_t(data[at])) | unsigned(std::uint8_t(data[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::size_t at = 12;
  while (at + 8 <= data.size()) {
    const std::string id(data.data() + at, 4);
    std::size_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      wav.channels = u16(body + 2);
      wav.rate = u32(body + 4);
      wav.bits = u16(body + 14);
    } else if (id == "data") {
      // Whatever size the header declares, only bytes really in the file are read.
      size = std::min(size, data.size() - body);
      if (wav.bits != 16 || wav.channels == 0) return wav;
      wav.samples.resize(wav.channels);
      // One frame is two bytes for each channel, 12 for six channels; an incomplete last frame is
      // left out.
      const std::size_t frames = size / (2 * wav.channels);
      for (std::size_t f = 0; f < frames; ++f)
        for (unsigned ch = 0; ch < wav.channels; ++ch)
          wav.samples[ch].push_back(static_cast<std::int16_t>(u16(body + (f * wav.channels + ch) * 2)) / 32768.0);
      return wav;
    }
    // Chunks are padded to an even length that their size does not include, so a 5-byte body moves
    // the position by 6.
    at = body + size + (size & 1);
  }
  return wav;
}

// Runs on a streaming thread while the test waits on the main loop, hence the atomic flag. It only
// observes: returning OK lets the event continue to the sink.
GstPadProbeReturn player_test_eos_probe(GstPad *, GstPadProbeInfo *info, gpointer flag) {
  if (GstEvent *e = GST_PAD_PROBE_INFO_EVENT(info); e != nullptr && GST_EVENT_TYPE(e) == GST_EVENT_EOS)
    static_cast<std::atomic<bool> *>(flag)->store(true);
  return GST_PAD_PROBE_OK;
}

class AudioPlayerTone : public ::testing::TestWithParam<unsigned> {};

// Plays an encoded tone through the real pipeline into a WAV file and measures each channel of the
// result. A wrong channel mapping or a lost channel would therefore show up as a missing tone.
TEST_P(AudioPlayerTone, WavHoldsTheTone) {
  const unsigned channels = GetParam();
  AudioTestLoop loop;
  zul::test::TempDir dir;
  const std::string path = dir.path() + "/out.wav";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  const auto packets = encode_tone(channels, 25);
  ASSERT_GT(packets.size(), 20u);

  auto created = AudioEngine::create();
  ASSERT_TRUE(created.is_ok());
  auto engine = std::move(created.value());
  // This clock moves only when the test advances it, so the schedule does not depend on how fast
  // the machine runs.
  GstClock *clock = gst_test_clock_new_with_start_time(GST_SECOND);
  gst_pipeline_use_clock(GST_PIPELINE(engine->pipeline()), clock);

  PlayerPtr player(zul_audio_player_new());
  g_object_set(player.get(), "num-channels", channels, nullptr);
  const std::string sink = "audioconvert ! wavenc ! fdsink fd=" + std::to_string(fd);
  player_ops::set_sink_string(player.get(), sink.c_str());
  std::int64_t now_us = 5000000;
  // The time is captured by reference, so each later increase of now_us is what the player reads
  // next.
  player_ops::set_monotonic_clock(player.get(), [&now_us] { return now_us; });
  auto setup = player_ops::setup_with_existing_engine(player.get(), *engine);
  ASSERT_TRUE(setup.is_ok()) << setup.error()->message;

  // The file is written as fast as it is decoded: the scheduler still runs
  // on the test clock, the sink does not wait for it.
  GstElement *fdsink = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_sink");
  ASSERT_NE(fdsink, nullptr);
  // Overrides the sync=true that the launch text gives the sink, and does so before anything
  // plays.
  g_object_set(fdsink, "sync", FALSE, nullptr);
  std::atomic<bool> eos{false};
  GstPad *pad = gst_element_get_static_pad(fdsink, "sink");
  // Installed before the start, so the end of the stream cannot slip past unseen.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &player_test_eos_probe, &eos, nullptr);
  gst_object_unref(pad);

  guint64 injected = 0;
  g_signal_connect(player.get(), "sample-injected",
                   G_CALLBACK(+[](ZulAudioPlayer *, guint64, guint64, gpointer n) { ++*static_cast<guint64 *>(n); }),
                   &injected);

  zul_audio_player_start(player.get());
  engine->start();
  ASSERT_TRUE(zul_audio_player_is_started(player.get()));

  std::int64_t index = 0;
  for (const auto &p : packets) {
    // Headers take an index too, so the index is not the number of audio packets.
    ZulAudioPacket *packet = make_packet(p.bytes, p.timestamp_us, ++index);
    zul_audio_player_push_packet(player.get(), packet);
    zul_audio_packet_unref(packet);
    // A header carries no sound, so time must not move on for it.
    if (is_opus_header(p.bytes)) continue;
    if (index == 8) {
      // A packet without bytes, as a server may send one, plays nothing
      // and the tone goes on.
      ZulAudioPacket *empty = make_packet({}, p.timestamp_us, 1000 + index);
      zul_audio_player_push_packet(player.get(), empty);
      zul_audio_packet_unref(empty);
    }
    if (index <= 3) {
      // Reports come only once the player knows it plays: the sink prerolls
      // on the first packet, then let its state change reach the player.
      ASSERT_TRUE(loop.run_until([&] { return GST_STATE(fdsink) == GST_STATE_PLAYING; }));
      // Handles whatever is already pending without blocking, and ends once nothing is left.
      while (g_main_context_iteration(loop.context(), FALSE)) {
      }
    }
    // Both clocks advance by one packet length together. If only one moved, the packets would seem
    // to arrive early or late, and the scheduler could resync or drop them.
    gst_test_clock_advance_time(GST_TEST_CLOCK(clock), 20 * GST_MSECOND);
    now_us += 20000;
    g_main_context_iteration(loop.context(), FALSE);
  }
  EXPECT_EQ(zul_audio_player_get_dropped(player.get()), 0u);
  GstElement *src = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_src");
  // The end of stream queues behind the packets already pushed, so it reaches the sink after the
  // last audio.
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);
  // Stopping before this point could cut off audio that is still on its way to the file.
  ASSERT_TRUE(loop.run_until([&] { return eos.load(); }));
  // Every scheduled buffer that reached the sink while playing was reported.
  loop.run_until([&] { return injected > 0; }, std::chrono::seconds(2));
  EXPECT_GT(injected, 0u);

  zul_audio_player_stop(player.get());
  engine->stop();
  gst_object_unref(fdsink);
  player.reset();
  engine.reset();
  gst_object_unref(clock);
  ::close(fd);

  // Read only after the pipeline is gone and the descriptor closed, so the file can no longer
  // change.
  const PlayerWav wav = player_read_wav(path);
  // Asserted, not just expected, because the loop below indexes the samples by channel.
  ASSERT_EQ(wav.channels, channels);
  EXPECT_EQ(wav.rate, 48000u);
  ASSERT_EQ(wav.samples.size(), channels);
  for (unsigned ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const auto &s = wav.samples[ch];
    // 14400 samples, exactly the 4800 skipped plus the 9600 measured below, so the slice stays
    // inside the vector.
    ASSERT_GT(s.size(), 48000u * 3 / 10);
    // The middle of the stream, clear of the decoder's start.
    const std::vector<double> middle(s.begin() + 4800, s.begin() + 4800 + 9600);
    EXPECT_GT(tone_share(middle, 48000, 440), 0.8);
    EXPECT_LT(tone_share(middle, 48000, 1000), 0.05);
  }
}

// These are the even counts for which CapsTexts expects a caps text; SetupFailures covers the
// refusal of odd ones.
INSTANTIATE_TEST_SUITE_P(Channels, AudioPlayerTone, ::testing::Values(2u, 4u, 6u, 8u));

}  // namespace
