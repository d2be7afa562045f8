// Playout scheduling through the real player on a GstTestClock (the
// pipeline's running time) with an injected monotonic clock, and the
// scheduler's resync rules on their own.
#include <fcntl.h>
#include <gst/check/gsttestclock.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>
#include <zul/zul-audio-player.h>

#include "playback/audio_engine.h"
#include "playback/audio_player_ops.h"
#include "playback/audio_scheduler.h"
#include "playback_test_support.h"

namespace {

namespace scheduling_ops = zul::features::audio_player;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using zul::features::audio::AudioDiscontinuity;
using zul::features::audio::AudioEngine;
using zul::features::audio::AudioScheduler;
using zul::features::audio::opus_packet_duration_us;
using zul::features::playback_test::AudioTestLoop;
using zul::features::playback_test::EncodedPacket;
using zul::features::playback_test::encode_tone;
using zul::features::playback_test::is_opus_header;
using zul::features::playback_test::make_packet;

constexpr guint64 kSchedulerMs = GST_MSECOND;

// One real 20 ms Opus packet (CELT, 20 ms configuration).
const std::vector<std::uint8_t> &scheduler_frame() {
  static const std::vector<std::uint8_t> frame = [] {
    for (const EncodedPacket &p : encode_tone(2, 3))
      if (!is_opus_header(p.bytes)) return p.bytes;
    return std::vector<std::uint8_t>{0xFC, 0xFF, 0xFE};
  }();
  return frame;
}

// A started player on a test engine whose pipeline runs on a GstTestClock
// (reading `clock_start` when the pipeline starts playing); the app source's
// pad is blocked, so nothing reaches the sink (and the queued time only
// grows) until `unblock`. Without `start_engine` only the player's bin plays
// and the pipeline stays in NULL, as between the coordinator's bin starts
// and its start of the pipeline.
struct SchedulerFixture {
  AudioTestLoop loop;
  std::unique_ptr<AudioEngine> engine;
  GstClock *clock;
  ZulAudioPlayer *player = zul_audio_player_new();
  GstElement *sink = nullptr;
  GstPad *src_pad = nullptr;
  gulong block = 0;
  int devnull = ::open("/dev/null", O_WRONLY);
  std::int64_t now_us = 7000000;
  std::int64_t index = 0;
  std::int64_t timestamp = 1000000;

  explicit SchedulerFixture(GstClockTime clock_start = GST_SECOND, bool start_engine = true)
      : clock(gst_test_clock_new_with_start_time(clock_start)) {
    auto created = AudioEngine::create();
    EXPECT_TRUE(created.is_ok());
    engine = std::move(created.value());
    gst_pipeline_use_clock(GST_PIPELINE(engine->pipeline()), clock);
    const std::string s = "audioconvert ! fdsink fd=" + std::to_string(devnull);
    scheduling_ops::set_sink_string(player, s.c_str());
    scheduling_ops::set_monotonic_clock(player, [this] { return now_us; });
    auto setup = scheduling_ops::setup_with_existing_engine(player, *engine);
    EXPECT_TRUE(setup.is_ok());
    sink = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_sink");
    GstElement *src = gst_bin_get_by_name(GST_BIN(engine->pipeline()), "player_src");
    src_pad = gst_element_get_static_pad(src, "src");
    gst_object_unref(src);
    block = gst_pad_add_probe(src_pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                              [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }, nullptr,
                              nullptr);
    zul_audio_player_start(player);
    if (!start_engine) return;
    engine->start();
    EXPECT_TRUE(loop.run_until([&] { return sink_has_clock(); }));
  }
  bool sink_has_clock() const {
    GstClock *sink_clock = gst_element_get_clock(sink);
    if (sink_clock != nullptr) gst_object_unref(sink_clock);
    return sink_clock != nullptr;
  }
  ~SchedulerFixture() {
    zul_audio_player_stop(player);
    engine->stop();
    gst_object_unref(src_pad);
    gst_object_unref(sink);
    g_object_unref(player);
    engine.reset();
    gst_object_unref(clock);
    ::close(devnull);
  }

  guint64 running_now() const { return gst_clock_get_time(clock) - gst_element_get_base_time(sink); }
  void advance(guint64 ms) {
    gst_test_clock_advance_time(GST_TEST_CLOCK(clock), ms * kSchedulerMs);
    now_us += static_cast<std::int64_t>(ms) * 1000;
  }
  void push(const std::vector<std::uint8_t> &bytes, std::int64_t ts, float strength = 0.0f) {
    ZulAudioPacket *packet = make_packet(bytes, ts, ++index, strength);
    zul_audio_player_push_packet(player, packet);
    zul_audio_packet_unref(packet);
  }
  // The next 20 ms packet, arriving on time.
  void push_next() {
    push(scheduler_frame(), timestamp);
    timestamp += 20000;
  }
  guint64 next_pts() const { return scheduling_ops::next_pts_ns(player); }
  void unblock() {
    if (block != 0) gst_pad_remove_probe(src_pad, block);
    block = 0;
  }
  // Lets the sink's clock waits that are due return (a test clock releases
  // nothing by itself).
  void release_due_waits() {
    while (GstClockID id = gst_test_clock_process_next_clock_id(GST_TEST_CLOCK(clock))) gst_clock_id_unref(id);
  }
};

TEST(PlaybackScheduling, FirstPacketPlaysTwentyOneMillisecondsAheadThenContinues) {
  SchedulerFixture f;
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  const guint64 now = f.running_now();
  f.push_next();
  EXPECT_EQ(scheduling_ops::ideal_delay_ns(f.player), 20000 * 1000u);
  EXPECT_EQ(f.next_pts() - 20 * kSchedulerMs, now + 21 * kSchedulerMs);
  EXPECT_STREQ(scheduling_ops::pending_discontinuity(f.player), "None");
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 20000);
  const auto first = logs.take_messages("ZUL:audio");
  EXPECT_THAT(first, Contains(HasSubstr("discontinuity = Silence")));
  EXPECT_THAT(first, Contains(HasSubstr("Playback resync after Silence discontinuity")));

  // One packet duration later: continues at next pts, nothing logged.
  const guint64 expected = f.next_pts();
  f.advance(20);
  f.push_next();
  EXPECT_EQ(f.next_pts() - 20 * kSchedulerMs, expected);
  EXPECT_THAT(logs.take_messages("ZUL:audio"), IsEmpty());
  EXPECT_EQ(zul_audio_player_get_dropped(f.player), 0u);
}

// The sink's base time is valid once a playing pipeline has given it a
// clock, whatever its value: a clock that reads 0 when the pipeline starts
// (a capture source's clock does, and the pipeline picks it while the
// microphone runs) gives base time 0, and packets are scheduled as usual.
// Before the pipeline plays, a packet is dropped uncounted with a warning.
TEST(PlaybackScheduling, BaseTimeCountsOnceThePipelinePlaysEvenWhenItIsZero) {
  {
    SchedulerFixture f(0);
    ASSERT_EQ(gst_element_get_base_time(f.sink), 0u);
    zul::testing::LogCapture logs(zul::log::Level::Warn);
    const guint64 now = f.running_now();
    f.push_next();
    EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 20000);
    EXPECT_EQ(f.next_pts() - 20 * kSchedulerMs, now + 21 * kSchedulerMs);
    EXPECT_THAT(logs.take_messages("ZUL:audio"), IsEmpty());
  }
  {
    SchedulerFixture f(GST_SECOND, false);
    ASSERT_FALSE(f.sink_has_clock());
    zul::testing::LogCapture logs(zul::log::Level::Warn);
    f.push_next();
    EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 0);
    EXPECT_EQ(zul_audio_player_get_dropped(f.player), 0u);
    EXPECT_THAT(logs.take_messages("ZUL:audio"),
                Contains("invalid playback base clock - pipeline is not playing?"));
  }
}

TEST(PlaybackScheduling, SilenceNoticeIsNeverPlayedAndTheNextPacketResyncs) {
  SchedulerFixture f;
  f.push_next();
  const std::int32_t queued = scheduling_ops::queued_time_us(f.player);
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  f.push(scheduler_frame(), f.timestamp, -1.0f);
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), queued);
  EXPECT_STREQ(scheduling_ops::pending_discontinuity(f.player), "Silence");
  f.advance(500);
  f.timestamp += 500000;
  f.push_next();
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains(HasSubstr("Playback resync after Silence discontinuity")));
  EXPECT_STREQ(scheduling_ops::pending_discontinuity(f.player), "None");
}

TEST(PlaybackScheduling, OverqueueingDropsUntilTheQueueDrainsToOneSecond) {
  SchedulerFixture f;
  // The sink is stuck: 2.1 s pile up, each packet continuing the last.
  while (scheduling_ops::queued_time_us(f.player) <= 2000000) {
    f.push_next();
    f.advance(20);
  }
  ASSERT_EQ(zul_audio_player_get_dropped(f.player), 0u);
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  for (int i = 0; i < 3; ++i) {
    f.push_next();
    f.advance(20);
  }
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains(HasSubstr("Playback pipeline overqueueing")));
  EXPECT_STREQ(scheduling_ops::pending_discontinuity(f.player), "Overqueueing");
  EXPECT_EQ(zul_audio_player_get_dropped(f.player), 3u);
  EXPECT_EQ(zul_audio_player_get_dropped(f.player), 0u);
  // The sink drains what it holds; then the next packet is resynchronised.
  f.unblock();
  ASSERT_TRUE(f.loop.run_until([&] {
    f.release_due_waits();
    return scheduling_ops::queued_time_us(f.player) <= 1000000;
  }));
  f.push_next();
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains(HasSubstr("Playback resync after Overqueueing discontinuity")));
  EXPECT_EQ(zul_audio_player_get_dropped(f.player), 0u);
}

TEST(PlaybackScheduling, OutOfOrderPacketsAreDroppedOnlyWhileAudioIsQueued) {
  SchedulerFixture f;
  zul::testing::LogCapture logs(zul::log::Level::Info);
  // Nothing queued yet (a header queues nothing): an older packet is only
  // noted, and played.
  f.push({'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0}, 5000000);
  f.push(scheduler_frame(), 4000000);
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains("Detected out-of-order packet with timestamp 4000000 and last packet timestamp 5000000"));
  // Audio queued: an older packet is dropped, not counted.
  const std::int32_t queued = scheduling_ops::queued_time_us(f.player);
  ASSERT_GT(queued, 0);
  f.push(scheduler_frame(), 3000000);
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains("Dropped out-of-order packet with timestamp 3000000 and last packet timestamp 4000000"));
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), queued);
  EXPECT_EQ(zul_audio_player_get_dropped(f.player), 0u);
}

TEST(PlaybackScheduling, HeadersAndTocDurations) {
  SchedulerFixture f;
  f.push({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0, 0}, 1);
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 0);
  EXPECT_EQ(f.next_pts(), 0u);
  // Code 3 with a frame count of 4, 20 ms CELT configuration: 80 ms.
  f.push({0xFB, 0x04, 0x00}, 2000000);
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 80000);
  // A one-byte code-3 packet lasts nothing: it queues no time.
  f.push({0xFB}, 2080000);
  EXPECT_EQ(scheduling_ops::queued_time_us(f.player), 80000);
}

TEST(PlaybackScheduling, SetupWhilePlayingIsRefused) {
  SchedulerFixture f;
  auto again = scheduling_ops::setup_with_existing_engine(f.player, *f.engine);
  ASSERT_TRUE(again.is_err());
  EXPECT_STREQ(again.error()->message, "Unable to configure player while playing audio");
  EXPECT_TRUE(zul_audio_player_is_started(f.player));
}

TEST(PlaybackScheduling, OpusTocDurations) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t us;
  };
  const Case cases[] = {
      {{}, 0},
      {{0xFB}, 0},                       // code 3 without its count byte
      {{0xFB, 0x04}, 80000},             // 20 ms x 4
      {{0x00}, 10000},                   // SILK 10 ms
      {{0x18}, 60000},                   // SILK 60 ms
      {{0x19}, 120000},                  // SILK 60 ms x 2
      {{0x60}, 10000},                   // hybrid 10 ms
      {{0x80}, 2500},                    // CELT 2.5 ms
      {{0xFA}, 40000},                   // CELT 20 ms x 2 (code 2)
      {{0x83, 0x43}, 7500},              // CELT 2.5 ms x 3 (padding flag ignored)
  };
  for (const auto &c : cases)
    EXPECT_EQ(opus_packet_duration_us(c.bytes.data(), c.bytes.size()), c.us)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
}

// The resync rules that need the queue to be empty, on the scheduler alone.
TEST(PlaybackScheduling, UnderflowAndOverflowResync) {
  const std::uint8_t frame[] = {0xFC, 0xFF, 0xFE};
  AudioScheduler s;
  std::int64_t now = 1000000;
  std::uint64_t running = 5 * GST_SECOND;
  auto first = s.schedule(now, running, 0, frame, sizeof frame);
  ASSERT_TRUE(first.play);
  EXPECT_EQ(first.pts_ns, running + 21 * kSchedulerMs);
  // Nothing queued and the clock past next pts: underflow, re-anchored.
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  now += 500000;
  running += 500 * kSchedulerMs;
  auto late = s.schedule(now, running, 500000, frame, sizeof frame);
  ASSERT_TRUE(late.play);
  EXPECT_EQ(late.pts_ns, running + 21 * kSchedulerMs);
  auto messages = logs.take_messages("ZUL:audio");
  EXPECT_THAT(messages, Contains(HasSubstr("Playback discontinuity detected: underflow = 460000 usec")));
  EXPECT_THAT(messages, Contains(HasSubstr("Playback resync after BufferUnderflow discontinuity")));
  // Queued audio far ahead of the clock: overflow, then a drop (its time is
  // already past what the queue holds).
  s.queued_time()->store(100000);
  auto ahead = s.schedule(now, running - 200 * kSchedulerMs, 520000, frame, sizeof frame);
  EXPECT_FALSE(ahead.play);
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains(HasSubstr("Playback discontinuity detected: overflow = ")));
  EXPECT_EQ(s.discontinuity(), AudioDiscontinuity::BufferOverflow);
  EXPECT_EQ(s.get_dropped_and_reset(), 1u);
  EXPECT_EQ(s.get_dropped_and_reset(), 0u);
}


// A network outage of 3 s on a reliable transport: nothing arrives, then
// everything sent meanwhile comes in one burst. The packets too late to
// play within the ideal delay are dropped (counted) rather than queued
// behind the clock, and the delay after the outage is what it was before:
// the stream does not stay seconds behind, and the burst is not taken for
// jitter that would raise the ideal delay. A sender that paused for as long
// (nothing sent, then fresh packets) loses nothing.
TEST(PlaybackScheduling, WhatAStallDeliversTooLateIsDroppedNotPlayedBehind) {
  const std::uint8_t frame[] = {0xFC, 0xFF, 0xFE};  // 20 ms
  struct Case {
    const char *what;
    bool sent_meanwhile;
  };
  const Case cases[] = {{"an outage, then what was sent meanwhile", true},
                        {"the sender paused, then fresh packets", false}};
  constexpr std::int64_t kOutageUs = 3000000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    AudioScheduler s;
    std::int64_t now = 1000000, ts = 0;
    std::uint64_t running = 5 * GST_SECOND, end = 0;
    std::uint32_t played = 0;
    // The sink plays what is ahead of the clock: the queued time.
    auto arrive = [&] {
      s.queued_time()->store(end > running ? static_cast<std::int32_t>((end - running) / 1000) : 0);
      const auto decision = s.schedule(now, running, ts, frame, sizeof frame);
      ts += 20000;
      if (!decision.play) return;
      ++played;
      end = decision.pts_ns + decision.duration_ns;
    };
    auto on_time = [&](int packets) {
      for (int i = 0; i < packets; ++i) {
        arrive();
        now += 20000;
        running += 20 * kSchedulerMs;
      }
    };
    on_time(200);
    const std::uint64_t delay_before = end - running;
    ASSERT_EQ(s.get_dropped_and_reset(), 0u);
    now += kOutageUs;
    running += static_cast<std::uint64_t>(kOutageUs) * 1000;
    zul::testing::LogCapture logs(zul::log::Level::Info);
    if (c.sent_meanwhile) {
      played = 0;
      const int burst = static_cast<int>(kOutageUs / 20000);
      for (int i = 0; i < burst; ++i) arrive();
      EXPECT_LE(played, 2u) << "of the " << burst << " packets sent during the outage";
      EXPECT_EQ(s.get_dropped_and_reset(), static_cast<std::uint32_t>(burst) - played);
      EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Playback after a stall of 3020000 usec: dropping the 2980000 usec of audio that "
                                                                "arrive too late to play"));
    } else {
      ts += kOutageUs;
    }
    played = 0;
    on_time(500);
    EXPECT_EQ(played, 500u);
    EXPECT_EQ(s.get_dropped_and_reset(), 0u);
    EXPECT_LE(end - running, delay_before + 20 * kSchedulerMs);
    EXPECT_LE(s.ideal_delay_ns(), 40 * kSchedulerMs);
  }
}

}  // namespace
