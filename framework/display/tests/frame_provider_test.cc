// The frame provider with a clock moved by hand: pass-through, the server
// clock's lock on the 12th offset sample, holding by grab time, the overflow
// drain, the adaptive and fixed buffers, audio synchronisation with its
// warnings and fallback, the 10 s statistics record, and the C pull result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <zul/display/component/render_glue.hpp>
#include <zul/display/pipeline/frame_provider.hpp>
#include <zul/zul-frame-provider.h>

#include "support.h"

namespace {

using zul::display::DisplayLayout;
using zul::display::pipeline::DecompressedData;
using zul::display::pipeline::DecompressedFrame;
using zul::display::pipeline::FrameProvider;
using zul::display::pipeline::ServerClock;
using zul::display::pipeline::SmoothPlaybackMode;
using zul::display::test::LogCapture;
using zul::display::test::messages_of;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr std::int64_t kPull = 16667;           // 60 Hz
constexpr std::int64_t kServerAhead = 1'000'000;  // grab time - arrival of an on-time frame
constexpr const char *kTarget = "ZUL:frame-provider";

std::vector<std::string> provider_logs(LogCapture &log) { return messages_of(log, kTarget); }
bool any_starts_with(const std::vector<std::string> &m, const std::string &prefix) {
  return std::any_of(m.begin(), m.end(), [&](const std::string &s) { return s.rfind(prefix, 0) == 0; });
}

class RecordingHistogram final : public zul::metrics::HistogramFn {
 public:
  std::vector<double> values;
  void record(double v) override { values.push_back(v); }
};

class FrameProviderTest : public ::testing::Test {
 protected:
  std::int64_t now = 5'000'000'000;
  std::shared_ptr<ServerClock> server = std::make_shared<ServerClock>();
  std::shared_ptr<ServerClock> audio = std::make_shared<ServerClock>();
  FrameProvider p{server, audio, [this] { return now; }};
  std::uint64_t next_id = 1;

  // A frame grabbed at `grab` (server time); content frames carry a frame-layer piece.
  DecompressedFrame frame(std::int64_t grab, bool content = true, bool first = false) {
    DecompressedFrame f(next_id, next_id, 1, 0, static_cast<std::uint64_t>(grab));
    ++next_id;
    auto d = std::make_unique<DecompressedData>();
    d->layer = content ? ZUL_DISPLAY_LAYER_FRAME : ZUL_DISPLAY_LAYER_QUALITY_UPDATES;
    d->origin_layer = d->layer;
    f.add_decompressed_data(std::move(d));
    if (first) f.mark_first_frame();
    return f;
  }
  // One on-time frame arriving now, `late` µs after its due arrival.
  void push_at(std::int64_t late = 0, bool content = true) { p.push(frame(now + kServerAhead - late, content)); }
  std::vector<std::uint64_t> pull_ids() {
    std::vector<std::uint64_t> ids;
    for (auto &f : p.pull().frames) ids.push_back(f.frame_id());
    return ids;
  }
  // Frames and pulls at 60 Hz until the server clock has locked.
  void lock_clock() {
    for (int i = 0; i < 13 && !server->offset(); ++i) {
      now += kPull;
      push_at();
      p.pull();
    }
    ASSERT_TRUE(server->offset());
  }
};

TEST_F(FrameProviderTest, PassThroughReturnsEverythingInPushOrder) {
  for (int i = 0; i < 3; ++i) push_at();
  p.push(frame(0, false));
  EXPECT_THAT(pull_ids(), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(p.len(), 0u);
  EXPECT_EQ(p.buffer_us(), 41000);
  EXPECT_FALSE(server->offset());
  EXPECT_FALSE(p.is_holding());
}

// Offsets of 12 samples, sorted index 10 of which is the lock; the first
// frame gives no sample.
TEST_F(FrameProviderTest, ClockLocksOnTheTwelfthSampleAtTheNinetyFifthPercentile) {
  LogCapture log;
  p.set_smooth_playback(SmoothPlaybackMode::adaptive());
  const std::vector<std::int64_t> offsets = {900, 100, 1200, 300, 700, 1100, 500, 200, 1000, 400, 800, 600};
  p.push(frame(now + kServerAhead));
  EXPECT_THAT(pull_ids(), ElementsAre(1));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    now += kPull;
    p.push(frame(now + kServerAhead + offsets[i]));
    const auto ids = pull_ids();
    if (i < 10) {
      EXPECT_FALSE(server->offset()) << i;
      EXPECT_EQ(ids.size(), 1u) << "collecting passes frames through, sample " << i + 1;
    }
  }
  ASSERT_TRUE(server->offset());
  EXPECT_EQ(*server->offset(), kServerAhead + 1100);
  EXPECT_TRUE(p.is_holding());
  EXPECT_THAT(provider_logs(log), Contains(fmt::format("Smooth playback locked: offset={}us, buffer=16666us",
                                                       kServerAhead + 1100)));
}

TEST_F(FrameProviderTest, HoldingReleasesByGrabTimeAndStopsAtTheFirstFrameNotDue) {
  p.set_smooth_playback(SmoothPlaybackMode::fixed(30000));
  lock_clock();
  p.clear();  // the clock and the pull intervals stay
  const std::int64_t o = *server->offset();
  // Deadline = now + O + H - buffer; H = 8333 at 60 Hz pulls.
  const std::int64_t at = now + kPull;
  const std::int64_t deadline = at + o + 8333 - 30000;
  p.push(frame(deadline + 1));  // not due
  p.push(frame(deadline - 5));  // due, but behind one that is not
  now = at;
  EXPECT_TRUE(pull_ids().empty());
  EXPECT_EQ(p.buffer_us(), 30000);
  now += kPull;
  EXPECT_EQ(pull_ids().size(), 2u);
}

TEST_F(FrameProviderTest, OverflowDrainsPastSixteenContentFrames) {
  struct Case { int content, quality_only; bool drains; };
  for (const Case &c : {Case{16, 5, false}, Case{17, 0, true}, Case{17, 3, true}}) {
    LogCapture log;
    FrameProvider q(std::make_shared<ServerClock>(), std::make_shared<ServerClock>(), [this] { return now; });
    q.set_smooth_playback(SmoothPlaybackMode::fixed(30000));
    q.server_clock()->set_offset(0);
    // Grab times far in the future: nothing is due.
    for (int i = 0; i < c.content; ++i) q.push(frame(now + 1'000'000'000));
    for (int i = 0; i < c.quality_only; ++i) q.push(frame(now + 1'000'000'000, false));
    const auto r = q.pull();
    EXPECT_EQ(r.frames.size(), c.drains ? std::size_t(c.content + c.quality_only) : 0u) << c.content;
    const auto m = provider_logs(log);
    EXPECT_EQ(std::count(m.begin(), m.end(), fmt::format("Queue overflow ({} frames), draining", c.content)),
              c.drains ? 1 : 0);
  }
}

TEST_F(FrameProviderTest, BacklogLimitIsTheCallersUnlessHolding) {
  for (int i = 0; i < 8; ++i) push_at();
  push_at(0, false);
  EXPECT_FALSE(p.is_backlogged(8));
  push_at();
  EXPECT_TRUE(p.is_backlogged(8));
  p.set_smooth_playback(SmoothPlaybackMode::adaptive());
  EXPECT_FALSE(p.is_backlogged(8)) << "holding: the limit is 16";
  EXPECT_EQ(p.queue_limit(), 16u);
}

// Buffer control: fixed takes the value; adaptive starts at M on lock and
// climbs 500 a pull toward p90 lateness + H (at most 70000), falls 200 a pull.
TEST_F(FrameProviderTest, AdaptiveBufferRampsTowardTheLatenessTarget) {
  p.set_smooth_playback(SmoothPlaybackMode::adaptive());
  lock_clock();
  EXPECT_EQ(p.buffer_us(), 16666);
  // One frame in five arrives 80 ms late: p90 of the lateness is 80 ms, the target 70000.
  std::vector<std::int64_t> buffers;
  for (int i = 0; i < 150; ++i) {
    now += kPull;
    push_at(i % 5 == 4 ? 80000 : 0);
    p.pull();
    buffers.push_back(p.buffer_us());
  }
  EXPECT_EQ(buffers.back(), 70000);
  for (std::size_t i = 1; i < buffers.size(); ++i) EXPECT_LE(buffers[i] - buffers[i - 1], 500);
  EXPECT_EQ(*std::max_element(buffers.begin(), buffers.end()), 70000);
  // All on time again: once the late samples leave the 10 s window, down 200 a pull to M.
  buffers.clear();
  for (int i = 0; i < 1200; ++i) {
    now += kPull;
    push_at();
    p.pull();
    buffers.push_back(p.buffer_us());
  }
  EXPECT_EQ(buffers.back(), 16666);
  for (std::size_t i = 1; i < buffers.size(); ++i) EXPECT_GE(buffers[i] - buffers[i - 1], -200);
  p.set_smooth_playback(SmoothPlaybackMode::fixed(45000));
  now += kPull;
  p.pull();
  EXPECT_EQ(p.buffer_us(), 45000);
}

TEST_F(FrameProviderTest, AudioSyncLocksWarnsAndFallsBack) {
  LogCapture log;
  auto hist = std::make_shared<RecordingHistogram>();
  p.set_sync_histogram(zul::metrics::Histogram(hist));
  p.set_audio_sync(true);
  // The audio anchor moves by 1 µs a pull; its p95 sits 151.5 ms under the server clock.
  const std::int64_t base = kServerAhead - 151500;
  int step = 0;
  auto tick = [&] {
    now += kPull;
    audio->set_offset(base + step++);
    push_at();
    p.pull();
  };
  for (int i = 0; i < 20; ++i) tick();
  ASSERT_TRUE(p.is_holding());
  auto m = provider_logs(log);
  EXPECT_THAT(m, Contains("Frame provider: audio sync enabled"));
  EXPECT_TRUE(any_starts_with(m, "Audio sync locked: buffer=1514")) << ::testing::PrintToString(m);
  EXPECT_EQ(std::count(m.begin(), m.end(),
                       "Audio sync holds video 151ms to follow the audio delay, input will feel sluggish"),
            1);
  EXPECT_GE(p.queue_limit(), 16u + 151000 / kPull - 1) << "the queue limit follows the audio buffer";
  // (now - grab) + audio clock + 5 s: the frames' 1 s lead and the anchor's lag.
  ASSERT_FALSE(hist->values.empty());
  for (double v : hist->values) {
    EXPECT_GE(v, 5'000'000.0 - 151500);
    EXPECT_LT(v, 5'000'000.0);
  }

  // The anchor is lost: fallback, buffer at most 70000, no new lock for 2 s.
  log.clear();
  now += kPull;
  audio->unset();
  p.pull();
  m = provider_logs(log);
  EXPECT_THAT(m, Contains("Audio sync fallback: audio_delay=Noneus buffer=70000us"));
  EXPECT_LE(p.buffer_us(), 70000);
  EXPECT_FALSE(p.is_holding());
  const std::int64_t lost_at = now;
  while (now < lost_at + 1'900'000) tick();
  EXPECT_FALSE(p.is_holding());
  while (now < lost_at + 2'100'000) tick();
  EXPECT_TRUE(p.is_holding());

  log.clear();
  p.set_audio_sync(false);
  EXPECT_THAT(provider_logs(log), ElementsAre("Frame provider: audio sync disabled"));
  EXPECT_FALSE(p.is_holding());
  EXPECT_EQ(p.buffer_us(), 16666);
}

TEST_F(FrameProviderTest, SynchronisationSampleIsClampedToThirtyTwoBits) {
  struct Case { std::int64_t audio; double want; };
  for (const Case &c : {Case{-10'000'000'000, 0.0}, Case{10'000'000'000, 4294967295.0}}) {
    auto hist = std::make_shared<RecordingHistogram>();
    FrameProvider q(std::make_shared<ServerClock>(), std::make_shared<ServerClock>(), [this] { return now; });
    q.set_sync_histogram(zul::metrics::Histogram(hist));
    q.set_audio_sync(true);
    q.audio_clock()->set_offset(c.audio);
    q.push(frame(now));
    q.pull();
    EXPECT_THAT(hist->values, ElementsAre(c.want)) << c.audio;
  }
}

TEST_F(FrameProviderTest, StatisticsRecordEveryTenSecondsThenIdle) {
  LogCapture log;
  p.set_smooth_playback(SmoothPlaybackMode::adaptive());
  lock_clock();
  log.clear();
  for (int i = 0; i < 600; ++i) {
    now += kPull;
    push_at();
    p.pull();
  }
  auto m = provider_logs(log);
  ASSERT_EQ(std::count_if(m.begin(), m.end(), [](const std::string &s) { return s.rfind("Smooth playback stats", 0) == 0; }),
            1);
  const std::string stats = *std::find_if(m.begin(), m.end(), [](const std::string &s) {
    return s.rfind("Smooth playback stats (last 10s): input_jitter(max=0.0ms, mean=0.0ms, var=0.0ms²) "
                   "grab_interval(max=16.7ms, mean=16.67ms, var=0.0ms²)", 0) == 0;
  });
  EXPECT_NE(stats.find("pull_interval(max=16.7ms, mean=16.67ms, var=0.0ms²) lateness(p90=0.0ms, max=0.0ms, n="), std::string::npos) << stats;
  EXPECT_NE(stats.find("presentation=0.0ms sync=off audio_delay=n/a buffer="), std::string::npos) << stats;
  log.clear();
  p.set_presentation_delay(12345, true);
  for (int i = 0; i < 601; ++i) {
    now += kPull;
    p.pull();
  }
  m = provider_logs(log);
  EXPECT_THAT(m, Contains(fmt::format("Smooth playback idle: buffer={:.1f}ms queue=0", p.buffer_us() / 1000.0)));
  EXPECT_FALSE(any_starts_with(m, "Playout queue never drained"));
}

TEST_F(FrameProviderTest, LayoutsAreHandedOverOnceAndClearTheQueue) {
  LogCapture log;
  for (int i = 0; i < 3; ++i) push_at();
  p.push_layout(DisplayLayout::parse("640x480").value());
  p.push_layout(DisplayLayout::parse("800x600").value());
  EXPECT_EQ(p.len(), 0u);
  auto r = p.pull();
  ASSERT_TRUE(r.layout);
  EXPECT_EQ(r.layout->bounding_rect().width, 800u);
  EXPECT_TRUE(r.has_content());
  EXPECT_FALSE(p.pull().has_content());
  EXPECT_THAT(provider_logs(log), Contains("Layout set, render queue cleared"));
}

TEST_F(FrameProviderTest, CPullResult) {
  ZulPullResult *empty = zul_pull_result_new();
  EXPECT_FALSE(zul_pull_result_has_content(empty));
  EXPECT_EQ(zul_pull_result_get_first_frame_index(empty), 0u);
  EXPECT_EQ(zul_pull_result_get_layout(empty), nullptr);
  zul_pull_result_free(empty);

  // The first frame marked first gives its index; an unmarked pull gives 0.
  ZulFrameProvider *c = p.ref_c();
  push_at();
  DecompressedFrame first = frame(now, true, true);
  const std::uint64_t index = first.index();
  p.push(first);
  p.push(frame(now, true, true));
  ZulPullResult *r = zul_frame_provider_pull(c);
  EXPECT_EQ(zul_pull_result_get_frame_count(r), 3u);
  EXPECT_EQ(zul_pull_result_get_first_frame_index(r), index);
  EXPECT_EQ(zul_pull_result_get_frame(r, 1), first.c_ptr());
  zul_pull_result_free(r);
  p.push_layout(DisplayLayout::parse("640x480").value());
  r = zul_frame_provider_pull(c);
  EXPECT_TRUE(zul_pull_result_has_content(r));
  EXPECT_NE(zul_pull_result_get_layout(r), nullptr);
  EXPECT_EQ(zul_pull_result_get_first_frame_index(r), 0u);
  zul_pull_result_free(r);
  zul_frame_provider_set_presentation_delay(c, 5, TRUE);
  zul_frame_provider_unref(c);
  EXPECT_DEATH(zul_pull_result_get_frame(zul_pull_result_new(), 0), "index out of bounds");
}

// The display component's two words: tag 0 adaptive, 1 fixed (µs), 2 or none off.
TEST(PipelineFrameProvider, SmoothPlaybackWordsSelectTheMode) {
  LogCapture log;
  zul::display::component::PipelineFrameProvider p(std::make_shared<ServerClock>(), std::make_shared<ServerClock>());
  p.set_smooth_playback(std::make_pair(1u, 40000u));
  EXPECT_TRUE(p.is_holding());
  p.set_smooth_playback(std::make_pair(2u, 0u));
  EXPECT_FALSE(p.is_holding());
  p.set_smooth_playback(std::make_pair(0u, 0u));
  p.set_smooth_playback(std::nullopt);
  EXPECT_THAT(provider_logs(log), ElementsAre("Frame provider: smooth playback enabled, buffer=40ms fixed",
                                              "Frame provider: smooth playback disabled",
                                              "Frame provider: smooth playback enabled, buffer=adaptive",
                                              "Frame provider: smooth playback disabled"));
}

}  // namespace
