// The microphone level through a real GStreamer pipeline: a test source at
// a known volume gives its level on the main context.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include "devices/model/mic_monitor.hpp"
#include "support/log_capture.hpp"

namespace zul::viewer::devices {
namespace {

float first_level(const std::string &source) {
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  float got = -1.0f;
  {
    MicMonitor monitor(context, [&](float level) { got = level; });
    EXPECT_TRUE(monitor.start_with_source(source));
    gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (got < 0 && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
  }
  // Posts still queued after the monitor went are dropped.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return got;
}

TEST(MicMonitor, TestSourceAtKnownVolumes) {
  EXPECT_NEAR(first_level("audiotestsrc wave=square volume=0.1 num-buffers=20"), 0.5f, 0.01f);
  EXPECT_NEAR(first_level("audiotestsrc wave=square volume=1.0 num-buffers=20"), 1.0f, 0.01f);
  EXPECT_NEAR(first_level("audiotestsrc wave=silence num-buffers=20"), 0.0f, 0.001f);
}

TEST(MicMonitor, BadSourceDoesNotStart) {
  GMainContext *context = g_main_context_new();
  MicMonitor monitor(context, {});
  EXPECT_FALSE(monitor.start_with_source("no-such-element-here"));
  EXPECT_FALSE(monitor.running());
  g_main_context_unref(context);
}

// The input's format is judged before anything plays: a source of no audio
// starts nothing; one that cannot start says the error's own code.
TEST(MicMonitor, InputFormatCheckedBeforePlayingAndStartErrorsCoded) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  GMainContext *context = g_main_context_new();
  {
    MicMonitor monitor(context, {});
    EXPECT_FALSE(monitor.start_with_source("videotestsrc num-buffers=5"));
    EXPECT_FALSE(monitor.running());
    // A sound server that is not there.
    EXPECT_FALSE(monitor.start_with_source("pulsesrc server=/nonexistent/pulse-socket"));
  }
  g_main_context_unref(context);
  const auto said = logs.take_messages("ZUL:viewer");
  EXPECT_THAT(said, ::testing::Contains("Mic level monitor: invalid input format"));
  EXPECT_THAT(said, ::testing::Contains(::testing::MatchesRegex("Mic level engine start failed: [1-9][0-9]*")));
}

}  // namespace
}  // namespace zul::viewer::devices
