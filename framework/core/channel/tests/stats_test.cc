// Connection statistics with a fake clock.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <zul/channel/stats.hpp>
#include <zul/core/main-context.hpp>

#include "support/log_capture.hpp"

namespace st = zul::channel::stats;

namespace {

class StatsTest : public testing::Test {
 protected:
  void SetUp() override {
    stats = st::create();
    // The clock callback reads `now` through this pointer at each call, so a test moves time,
    // forwards or backwards, just by assigning the member.
    st::set_clock(stats, [](void *data) { return *static_cast<std::int64_t *>(data); }, &now);
    // Without a detail after "notify" the handler runs for every property and counts by property
    // name. The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
    // cast.
    g_signal_connect(stats, "notify", G_CALLBACK(+[](GObject *, GParamSpec *pspec, gpointer data) {
                       (*static_cast<std::map<std::string, int> *>(data))[pspec->name]++;
                     }),
                     &notified);
  }
  // The object goes before the fixture's members are destroyed; its clock and its notify handler
  // hold pointers to `now` and `notified`.
  void TearDown() override { g_object_unref(stats); }
  // Calls the update directly instead of waiting for the timer, so no main loop has to run. The
  // time must be set first, because the update works with the clock's current value.
  void tick_at(std::int64_t us) {
    now = us;
    st::update(stats);
  }

  std::int64_t now = 1'000'000;
  ZulStats *stats = nullptr;
  // Looking up a name that was never notified creates an entry of 0, so the tests can compare
  // counts without checking for presence.
  std::map<std::string, int> notified;
};

TEST_F(StatsTest, FramesPerSecond) {
  for (int i = 0; i < 30; i++) zul_stats_increase_swaps(stats);
  tick_at(10'000'000);  // first tick: no period yet
  EXPECT_EQ(st::fps(stats), 0u);
  // These 30 swaps over the one second since the first tick give 30. The 30 counted before that
  // tick must be gone, or the result would be 60.
  for (int i = 0; i < 30; i++) zul_stats_increase_swaps(stats);
  tick_at(11'000'000);
  EXPECT_EQ(st::fps(stats), 30u);
  EXPECT_EQ(notified["fps"], 1);
  // No swaps since the last tick: the rate drops to 0, and the change is notified.
  tick_at(12'000'000);
  EXPECT_EQ(st::fps(stats), 0u);
  EXPECT_EQ(notified["fps"], 2);
  for (int i = 0; i < 45; i++) zul_stats_increase_swaps(stats);
  tick_at(13'500'000);  // 45 frames in 1.5 s
  EXPECT_EQ(st::fps(stats), 30u);
}

TEST_F(StatsTest, LatencyOverTheLastMinute) {
  st::add_latency_sample(stats, 0, 40'000);
  st::add_latency_sample(stats, 1'000'000, 1'060'000);
  // The two samples took 40,000 and 60,000 microseconds, so the mean is 50,000.
  tick_at(2'000'000);
  EXPECT_EQ(st::latency(stats), 50'000);
  EXPECT_EQ(notified["latency"], 1);
  tick_at(60'000'000);  // the sample sent at 0 is exactly 60 s old: gone
  EXPECT_EQ(st::latency(stats), 60'000);
  // Now the sample sent at 1,000,000 is 60 s old too. With no samples left the latency is 0, which
  // is the third change notified after 50,000 and 60,000.
  tick_at(61'000'000);
  EXPECT_EQ(st::latency(stats), 0);
  EXPECT_EQ(notified["latency"], 3);
  // Signed truncating division.
  st::add_latency_sample(stats, 61'000'000, 61'000'001);
  // The samples are 1 and 0 microseconds, and 1 / 2 truncates to 0.
  st::add_latency_sample(stats, 61'000'000, 61'000'000);
  tick_at(61'500'000);
  EXPECT_EQ(st::latency(stats), 0);
}

TEST_F(StatsTest, BytesReceivedNotifiedOnlyAtTicksWithNewBytes) {
  zul_stats_add_bytes_received(stats, 100);
  zul_stats_add_bytes_received(stats, 23);
  // The getter is up to date at once (100 + 23), while the notification waits for the next tick.
  EXPECT_EQ(zul_stats_get_bytes_received(stats), 123u);
  EXPECT_EQ(notified["bytes-received"], 0);
  tick_at(2'000'000);
  EXPECT_EQ(notified["bytes-received"], 1);
  tick_at(3'000'000);
  EXPECT_EQ(notified["bytes-received"], 1);
  guint64 value = 0;
  // g_object_get writes through an untyped variable argument, so the variable must have the
  // property's exact 64-bit width.
  g_object_get(stats, "bytes-received", &value, nullptr);
  EXPECT_EQ(value, 123u);
}

TEST_F(StatsTest, FrameResponsivenessGrades) {
  struct Step {
    double ms;
    double published;
    unsigned quality;
    int responsiveness_notes;
    int quality_notes;
  };
  // The steps run in order on one object, so each depends on the value published before it, and
  // the note counts are running totals. A move from 149.9 to 150.2 exceeds 0.1 and raises the
  // grade from 1 to 2, whereas 150.0 is still measured against 149.9 and changes nothing.
  const Step steps[] = {
      {100.0, 100.0, 1, 1, 1},  {100.05, 100.0, 1, 1, 1},  // within 0.1: ignored
      {149.9, 149.9, 1, 2, 1},  {150.0, 149.9, 1, 2, 1},   // within 0.1 of 149.9: not re-graded
      {150.2, 150.2, 2, 3, 2},  {250.0, 250.0, 3, 4, 3},  {10.0, 10.0, 1, 5, 4}, {0.0, 0.0, 0, 6, 5},
  };
  for (const Step &s : steps) {
    st::set_frame_responsiveness(stats, s.ms);
    EXPECT_DOUBLE_EQ(st::frame_responsiveness(stats), s.published) << s.ms;
    EXPECT_EQ(st::responsiveness_quality(stats), s.quality) << s.ms;
    EXPECT_EQ(notified["frame-responsiveness"], s.responsiveness_notes) << s.ms;
    EXPECT_EQ(notified["responsiveness-quality"], s.quality_notes) << s.ms;
  }
}

TEST_F(StatsTest, TimeToFirstFrame) {
  zul::testing::LogCapture logs{zul::log::Level::Info};
  st::register_first_frame(stats, "s1");  // no connection request yet
  EXPECT_EQ(st::time_to_first_frame(stats), 0);
  EXPECT_TRUE(logs.take_messages("ZUL:stats").empty());

  now = 5'000'000;
  st::register_connection_requested(stats);
  now = 6'000'000;
  st::register_connection_requested(stats);  // the first request time stays
  // The clock steps back on purpose: 5,750,999 less the first request's 5,000,000 is 750,999
  // microseconds, cut to 750 ms. Had the second request replaced the first, the difference would
  // be negative.
  now = 5'750'999;
  st::register_first_frame(stats, "s1");
  EXPECT_EQ(st::time_to_first_frame(stats), 750);
  now = 9'000'000;
  // Later frames leave the time, the notification count and the log as they were.
  st::register_first_frame(stats, std::nullopt);
  EXPECT_EQ(st::time_to_first_frame(stats), 750);
  EXPECT_EQ(notified["time-to-first-frame"], 1);
  EXPECT_EQ(logs.take_messages("ZUL:stats"),
            std::vector<std::string>{"First frame received for the connection (750 ms, version: 2026.0.15662, session: s1)"});
}

TEST_F(StatsTest, PropertiesAreReadOnly) {
  // The expectation must be registered before the set call, since GLib matches the warning when it
  // is logged. The assertion afterwards fails if no such warning came.
  g_test_expect_message("GLib-GObject", G_LOG_LEVEL_WARNING, "*not writable*");
  g_object_set(stats, "fps", 5u, nullptr);
  g_test_assert_expected_messages();
  EXPECT_EQ(st::fps(stats), 0u);
}

// The timer lives on the framework's main context, not GLib's global one,
// and is gone after disposal.
TEST(StatsTimer, RunsOnTheFrameworkMainContext) {
  GMainContext *context = g_main_context_new();
  // The context must be set before the object is created, because creation attaches the timer.
  zul::set_main_context(context);
  ZulStats *stats = st::create();
  GSource *timer = st::timer_source(stats);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(g_source_get_context(timer), context);
  EXPECT_FALSE(g_source_is_destroyed(timer));
  // This extra reference keeps the source valid to query after disposal has destroyed it and
  // dropped the object's own reference.
  g_source_ref(timer);
  // Runs disposal while the test still owns the object, so the timer's end is tied to dispose and
  // not to the last unref.
  g_object_run_dispose(G_OBJECT(stats));
  EXPECT_TRUE(g_source_is_destroyed(timer));
  g_source_unref(timer);
  g_object_unref(stats);
  // Resets the process-wide setting before the context is released, so no later test picks up a
  // dangling pointer.
  zul::set_main_context(nullptr);
  g_main_context_unref(context);
}

}  // namespace
