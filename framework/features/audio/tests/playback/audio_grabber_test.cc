// The audio grabber: launch texts, packets built from buffers and their
// metas, the hand-over queue, and a live `audiotestsrc` whose packets decode
// (opusdec) to the 440 Hz tone.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/audio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zul/zul-audio-enum-types.h>
#include <zul/zul-audio-grabber.h>

#include "capture/audio_grabber_ops.h"
#include "playback/audio_handoff_queue.h"
#include "playback_test_support.h"

namespace {

namespace grabber_ops = zul::features::audio_grabber;
using zul::features::audio::AudioHandoffQueue;
using zul::features::playback_test::AudioTestLoop;
using zul::features::playback_test::tone_share;

// Checks the grabber at three depths: the launch text it derives from its properties, single
// operations called without a pipeline, and one live capture decoded back to sound. Tests that
// need a grabber make their own under an AudioTestLoop; the smart pointer is declared after the
// loop, so its reference is dropped before the loop is destroyed. Results come back as return
// values from grabber_ops or through the "new-sample" signal, whose handlers write into locals of
// the test. The hand-over queue is tested alone, with plain integers.
struct GrabberTestUnref {
  void operator()(ZulAudioGrabber *g) const { g_object_unref(g); }
};
using GrabberTestPtr = std::unique_ptr<ZulAudioGrabber, GrabberTestUnref>;

TEST(AudioGrabber, DefaultLaunchText) {
  AudioTestLoop loop;
  GrabberTestPtr grabber(zul_audio_grabber_new());
  // The whole text is compared, double spaces included, so a change of order, element name,
  // default or even spacing fails here.
  EXPECT_EQ(grabber_ops::launch_description(grabber.get()),
            "pulsesrc do-timestamp=true name=grabber_src !  queue name=grabber_queue ! audioconvert "
            "name=grabber_convert  ! audioresample name=grabber_resample ! "
            "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=2 ! level audio-level-meta=true "
            "post-messages=false ! cutter threshold-dB=-90 leaky=true pre-length=5000000 run-length=5000000000 "
            "name=grabber_cutter !  opusenc frame-size=40 bitrate=64000  name=grabber_encoder ! appsink "
            "caps=\"audio/x-opus\" sync=false async=false name=grabber_sink");
}

TEST(AudioGrabber, LaunchTextParts) {
  AudioTestLoop loop;
  // One row changes one setting on a fresh grabber and then searches the text for a fragment, so
  // the rows stay valid when unrelated parts of the text change.
  struct Case {
    const char *name;
    const char *property;  // a uint property, or "flags", or "echo"
    // Ignored by the echo row, which sets a probe name instead of a number.
    guint value;
    const char *present;   // must appear (or nullptr)
    const char *absent;    // must not appear (or nullptr)
  };
  // The masks have one bit per channel: 0x33 has four, 0x3F six, 0x63F eight. Channel counts 0, 2
  // and 7 get no mask. The bitrate follows the channels at 32000 each, so 6 give 192000 just as
  // the default 2 give 64000, while an explicit 96 is in kbit/s. A silence length of 2000 ms
  // becomes a run-length of 2000000000 ns, and 0 removes the cutter altogether.
  const Case cases[] = {
      {"4 device channels", "device-channels", 4, " ! audio/x-raw,channels=4,channel-mask=(bitmask)0x33 ! ", nullptr},
      {"6 device channels", "device-channels", 6, " ! audio/x-raw,channels=6,channel-mask=(bitmask)0x3F ! ", nullptr},
      {"8 device channels", "device-channels", 8, " ! audio/x-raw,channels=8,channel-mask=(bitmask)0x63F ! ",
       nullptr},
      {"0 device channels", "device-channels", 0, nullptr, "channel-mask"},
      {"2 device channels", "device-channels", 2, nullptr, "channel-mask"},
      {"7 device channels", "device-channels", 7, nullptr, "channel-mask"},
      {"bitrate from channels", "num-channels", 6, "bitrate=192000 ", nullptr},
      {"bitrate 96 kbit/s", "bitrate", 96, "bitrate=96000 ", nullptr},
      {"no silence detection", "silence-length", 0, nullptr, "cutter"},
      {"silence of 2 s", "silence-length", 2000, "run-length=2000000000 name=grabber_cutter", nullptr},
      {"frame length rounded down", "frame-length", 25, "opusenc frame-size=20 ", nullptr},
      {"voice profile", "flags", ZUL_AUDIO_GRABBER_FLAG_VOICE_PROFILE, " audio-type=voice name=grabber_encoder",
       nullptr},
      {"echo cancellation", "echo", 0,
       "grabber_src ! webrtcdsp name=grabber_webrtcdsp probe=player_echoprobe echo-cancel=true "
       "high-pass-filter=true noise-suppression=false gain-control=false ! queue name=grabber_queue",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    GrabberTestPtr grabber(zul_audio_grabber_new());
    if (std::string(c.property) == "echo") {
      grabber_ops::set_echo_probe_name(grabber.get(), "player_echoprobe");
    } else if (std::string(c.property) == "flags") {
      // g_value_set_flags needs a value already initialised with a flags type, so the registered
      // type goes in first.
      GValue v = G_VALUE_INIT;
      g_value_init(&v, ZUL_TYPE_AUDIO_GRABBER_FLAGS);
      g_value_set_flags(&v, c.value);
      g_object_set_property(G_OBJECT(grabber.get()), "flags", &v);
      g_value_unset(&v);
    } else {
      // g_object_set reads the value from varargs by the property's own type, so a row that takes
      // this branch must name a guint property.
      g_object_set(grabber.get(), c.property, c.value, nullptr);
    }
    const std::string text = grabber_ops::launch_description(grabber.get());
    if (c.present != nullptr) {
      EXPECT_NE(text.find(c.present), std::string::npos) << text;
    }
    if (c.absent != nullptr) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

// A length is rounded down to the nearest listed size: 59 gives 40, and 9 gives 5. The ends are
// special: 0 selects the default 40, 1 is raised to the smallest size 2, and 100 is held at the
// largest, 60.
TEST(AudioGrabber, OpusFrameSizes) {
  const std::pair<unsigned, unsigned> cases[] = {{0, 40},  {1, 2},   {2, 2},   {3, 2},   {5, 5},   {9, 5},
                                                 {10, 10}, {25, 20}, {40, 40}, {59, 40}, {60, 60}, {100, 60}};
  for (const auto &[ms, size] : cases) EXPECT_EQ(grabber_ops::opus_frame_size(ms), size) << ms;
}

// Returns a buffer the caller must unref. Without a pts the buffer keeps GST_CLOCK_TIME_NONE,
// which is how the missing presentation time is produced.
GstBuffer *grabber_test_buffer(std::optional<guint64> pts) {
  static const guint8 payload[] = {0xfc, 0x11, 0x22};
  GstBuffer *buffer = gst_buffer_new_memdup(payload, sizeof payload);
  if (pts) GST_BUFFER_PTS(buffer) = *pts;
  return buffer;
}

// All three times are in microseconds. The meta name has to be registered with GStreamer before
// this runs, otherwise adding it returns null; the assertion then leaves only this helper, and the
// calling test carries on.
void grabber_test_add_capture_meta(GstBuffer *buffer, gint64 pts, gint64 duration, gint64 ts) {
  GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, "zul-audio-in-meta");
  ASSERT_NE(meta, nullptr);
  gst_structure_set(gst_custom_meta_get_structure(meta), "pts", G_TYPE_INT64, pts, "duration", G_TYPE_INT64, duration,
                    "ts", G_TYPE_INT64, ts, nullptr);
}

TEST(AudioGrabber, PacketsFromBuffersAndTheirMetas) {
  AudioTestLoop loop;
  GrabberTestPtr grabber(zul_audio_grabber_new());
  // The smallest capture stamp before the sink time wins; the smallest
  // level is the strength.
  GstBuffer *buffer = grabber_test_buffer(40 * GST_MSECOND);
  grabber_test_add_capture_meta(buffer, 20000, 10000, 900000);
  grabber_test_add_capture_meta(buffer, 30000, 10000, 800000);
  grabber_test_add_capture_meta(buffer, 0, 10000, 2000000);  // after the sink time: ignored
  // Audio levels count decibels below full scale, so the smallest number is the loudest part of
  // the buffer.
  gst_buffer_add_audio_level_meta(buffer, 40, FALSE);
  gst_buffer_add_audio_level_meta(buffer, 12, TRUE);
  // The last argument is the sink time in microseconds. Stamps 900000 and 800000 lie before
  // 1000000 and compete; 2000000 does not. The buffer stays with the caller, which unrefs it
  // below.
  ZulAudioPacket *packet = grabber_ops::create_packet(grabber.get(), buffer, 1000000);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(zul_audio_packet_get_index(packet), 1);
  EXPECT_EQ(zul_audio_packet_get_source_timestamp(packet), 800000);
  EXPECT_EQ(zul_audio_packet_get_sink_timestamp(packet), 1000000);
  // ts - (pts + duration) + buffer pts in µs.
  EXPECT_EQ(zul_audio_packet_get_timestamp(packet), 800000 - 40000 + 40000);
  EXPECT_FLOAT_EQ(zul_audio_packet_get_strength(packet), 12.0f);
  GBytes *bytes = zul_audio_packet_get_bytes(packet);
  EXPECT_EQ(g_bytes_get_size(bytes), 3u);
  g_bytes_unref(bytes);
  zul_audio_packet_unref(packet);
  gst_buffer_unref(buffer);

  // No presentation time, or no capture stamp: no packet, the index stays.
  buffer = grabber_test_buffer(std::nullopt);
  // The stamp 500 is well before the sink time, so the missing presentation time is the only
  // reason left for refusing the buffer.
  grabber_test_add_capture_meta(buffer, 0, 10000, 500);
  EXPECT_EQ(grabber_ops::create_packet(grabber.get(), buffer, 1000000), nullptr);
  gst_buffer_unref(buffer);
  buffer = grabber_test_buffer(GST_MSECOND);
  EXPECT_EQ(grabber_ops::create_packet(grabber.get(), buffer, 1000000), nullptr);
  gst_buffer_unref(buffer);
  // One packet was made, with index 1, so the next is still 2 after the two refusals.
  EXPECT_EQ(grabber_ops::get_next_index(grabber.get()), 2);
}

TEST(AudioGrabber, SilenceNoticeBeforeAnyPacketCarriesOneZeroByte) {
  AudioTestLoop loop;
  GrabberTestPtr grabber(zul_audio_grabber_new());
  std::vector<ZulAudioPacket *> seen;
  // The handler takes a reference of its own, so the packets outlive the emission and must be
  // unreffed at the end of the test.
  g_signal_connect(grabber.get(), "new-sample", G_CALLBACK(+[](ZulAudioGrabber *, ZulAudioPacket *p, gpointer v) {
                     static_cast<std::vector<ZulAudioPacket *> *>(v)->push_back(zul_audio_packet_ref(p));
                   }),
                   &seen);
  grabber_ops::notify_silence_start(grabber.get());
  // The loop is not run between the call and this check, so the notice has to be emitted before
  // notify_silence_start returns.
  ASSERT_EQ(seen.size(), 1u);
  GBytes *bytes = zul_audio_packet_get_bytes(seen[0]);
  gsize size = 0;
  const auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, &size));
  ASSERT_EQ(size, 1u);
  EXPECT_EQ(data[0], 0);
  g_bytes_unref(bytes);
  // A negative strength is what tells a notice from real audio; the live test below sorts packets
  // by it.
  EXPECT_FLOAT_EQ(zul_audio_packet_get_strength(seen[0]), -1.0f);
  EXPECT_EQ(zul_audio_packet_get_index(seen[0]), 1);
  EXPECT_EQ(zul_audio_packet_get_source_timestamp(seen[0]), 0);
  EXPECT_EQ(zul_audio_packet_get_sink_timestamp(seen[0]), 0);
  for (auto *p : seen) zul_audio_packet_unref(p);
  // Stopping a grabber that never started emits nothing.
  zul_audio_grabber_stop(grabber.get());
  // The packets were released above, so only the count may be read from here on.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(AudioGrabber, HandOverQueueDropsItsOldestWhenFull) {
  AudioHandoffQueue<int> queue(100);
  // Values 0 to 100 go into 100 places. The last push displaces 0 and still reports success.
  for (int i = 0; i < 101; ++i) EXPECT_TRUE(queue.push_displacing(i));
  EXPECT_EQ(queue.size(), 100u);
  wuk::rt::Waker waker;
  wuk::rt::Context cx(waker);
  auto first = queue.poll_next(cx);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(first.value(), std::optional<int>(1));
  queue.close();
  // Closing refuses new items but keeps the queued ones: 2 to 100 still come out in order. Only
  // then does a poll return ready with no value, which marks the end, as opposed to pending.
  EXPECT_FALSE(queue.push_displacing(7));
  for (int i = 2; i <= 100; ++i) ASSERT_EQ(queue.poll_next(cx).take(), std::optional<int>(i));
  auto end = queue.poll_next(cx);
  ASSERT_TRUE(end.ready());
  EXPECT_EQ(end.value(), std::nullopt);
}

// Runs the real pipeline with a test source in place of the microphone, collects the encoded
// packets from the signal and decodes them, so capture, encoding, stamping and numbering are
// checked together.
TEST(AudioGrabber, LiveToneBecomesPacketsThatDecodeToTheTone) {
  AudioTestLoop loop;
  GrabberTestPtr grabber(zul_audio_grabber_new());
  g_object_set(grabber.get(), "source", "audiotestsrc is-live=true freq=440 wave=sine volume=0.5", "frame-length", 20u,
               nullptr);
  struct Seen {
    std::vector<std::vector<guint8>> packets;
    std::vector<gint64> indexes;
    int notices = 0;
    bool stamps_ordered = true;
  } seen;
  g_signal_connect(grabber.get(), "new-sample", G_CALLBACK(+[](ZulAudioGrabber *, ZulAudioPacket *p, gpointer v) {
                     auto *s = static_cast<Seen *>(v);
                     // Notices are counted and left out of the packet list, since their single
                     // zero byte is not part of the tone and would go to the decoder.
                     if (zul_audio_packet_get_strength(p) < 0) {
                       ++s->notices;
                       return;
                     }
                     GBytes *b = zul_audio_packet_get_bytes(p);
                     gsize n = 0;
                     const auto *d = static_cast<const guint8 *>(g_bytes_get_data(b, &n));
                     s->packets.emplace_back(d, d + n);
                     g_bytes_unref(b);
                     s->indexes.push_back(zul_audio_packet_get_index(p));
                     // Audio cannot reach the sink before it was captured, so a source time later
                     // than the sink time means the stamps are wrong.
                     if (zul_audio_packet_get_source_timestamp(p) > zul_audio_packet_get_sink_timestamp(p) ||
                         zul_audio_packet_get_timestamp(p) <= 0)
                       s->stamps_ordered = false;
                   }),
                   &seen);
  GError *error = nullptr;
  ASSERT_TRUE(zul_audio_grabber_setup(grabber.get(), &error)) << error->message;
  zul_audio_grabber_start(grabber.get());
  ASSERT_TRUE(zul_audio_grabber_is_started(grabber.get()));
  // A second start changes nothing; setup while started is refused.
  zul_audio_grabber_start(grabber.get());
  auto again = grabber_ops::setup(grabber.get());
  ASSERT_TRUE(again.is_err());
  EXPECT_STREQ(again.error()->message, "Unable to configure grabber while playing audio");

  // 30 packets of 20 ms hold 0.6 s, or 28800 samples at 48 kHz, comfortably above the 14400 that
  // the tone check needs.
  ASSERT_TRUE(loop.run_until([&] { return seen.packets.size() >= 30; }));
  zul_audio_grabber_stop(grabber.get());
  EXPECT_FALSE(zul_audio_grabber_is_started(grabber.get()));
  // Stopping a running grabber ends the stream with a silence notice, unlike stopping one that
  // never started. The loop is not run after the stop, so the notice must be out by the time it
  // returns.
  EXPECT_EQ(seen.notices, 1);
  EXPECT_TRUE(seen.stamps_ordered);
  // Indexes start at 1 and rise by one without gaps, so a lost or reordered packet shows up here.
  for (std::size_t i = 0; i < seen.indexes.size(); ++i) EXPECT_EQ(seen.indexes[i], static_cast<gint64>(i + 1));

  const auto samples = zul::features::playback_test::decode_opus_channel0(seen.packets);
  ASSERT_GT(samples.size(), 9600u + 4800u);
  // Skips the first 0.1 s, where the codec is settling, and takes the next 0.2 s: 9600 samples,
  // exactly 88 periods of 440 Hz.
  const std::vector<double> middle(samples.begin() + 4800, samples.begin() + 4800 + 9600);
  EXPECT_GT(tone_share(middle, 48000, 440), 0.8);
  // The 1000 Hz share is the counter-check: noise or a distorted signal that spreads its energy
  // cannot pass as the tone.
  EXPECT_LT(tone_share(middle, 48000, 1000), 0.05);
}

}  // namespace
