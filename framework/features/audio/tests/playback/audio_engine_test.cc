// The engine's routing of bus messages to the bins they concern.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playback/audio_engine.h"
#include "playback_test_support.h"

namespace {

using zul::features::audio::AudioEngine;
using zul::features::playback_test::AudioTestLoop;

// A pipeline with two bins, each holding one element, and one element outside both. The loop is
// declared before the engine and so outlives it, keeping the main context available while the
// engine shuts down.
struct EngineFixture {
  AudioTestLoop loop;
  std::unique_ptr<AudioEngine> engine;
  GstElement *playback = nullptr;  // bins, owned by the pipeline
  GstElement *capture = nullptr;
  GstElement *playback_child = nullptr;
  GstElement *capture_child = nullptr;
  GstElement *foreign = nullptr;  // in the pipeline, in neither bin
  // Entries stand in the order in which the callbacks ran, and the expected lists compare that
  // order too.
  std::vector<std::string> seen;  // "<bin>:<message type>"

  EngineFixture() {
    auto created = AudioEngine::create();
    EXPECT_TRUE(created.is_ok());
    engine = std::move(created.value());
    playback = gst_bin_new("playback");
    capture = gst_bin_new("capture");
    playback_child = gst_element_factory_make("identity", "playback_child");
    capture_child = gst_element_factory_make("identity", "capture_child");
    gst_bin_add(GST_BIN(playback), playback_child);
    gst_bin_add(GST_BIN(capture), capture_child);
    foreign = gst_element_factory_make("identity", "foreign");
    gst_bin_add(GST_BIN(engine->pipeline()), foreign);
    // Playback is added first. An error that concerns both bins is expected as playback, then
    // capture, so swapping the two here would break those cases.
    for (GstElement *bin : {playback, capture}) {
      EXPECT_TRUE(engine->add_bin(bin, [this](GstElement *b, GstMessage *m) {
        seen.push_back(std::string(GST_OBJECT_NAME(b)) + ":" + GST_MESSAGE_TYPE_NAME(m));
      }).is_ok());
    }
  }

  // Posts the message, then a marker from the playback child, and waits
  // until the marker has been routed: every message before it has been.
  void post_and_settle(GstMessage *message) {
    // Returns a reference of the caller's own, given back below. Posting straight to the bus
    // avoids the bins' own message handling, so the engine receives the message exactly as it was
    // built.
    GstBus *bus = gst_element_get_bus(engine->pipeline());
    gst_bus_post(bus, message);
    // The marker's source lies in the playback bin, so it appears as "playback:application".
    // Messages leave the bus in the order posted, which also makes it possible to show that a
    // message reached nobody: the marker is then the only entry.
    gst_bus_post(bus, gst_message_new_application(GST_OBJECT(playback_child), gst_structure_new_empty("marker")));
    gst_object_unref(bus);
    ASSERT_TRUE(loop.run_until([&] { return !seen.empty() && seen.back() == "playback:application"; }));
    // Takes the marker off again, leaving only what the message under test caused.
    seen.pop_back();
  }
};

GstMessage *engine_error_from(GstElement *source) {
  GError *error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "boom");
  // The message keeps its own copy of the error, so the original is freed here. A null source
  // gives a message without one, as the "without a source" cases need.
  GstMessage *m = gst_message_new_error(source != nullptr ? GST_OBJECT(source) : nullptr, error, "debug text");
  g_error_free(error);
  return m;
}

GstMessage *engine_warning_from(GstElement *source) {
  GError *error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "careful");
  GstMessage *m = gst_message_new_warning(source != nullptr ? GST_OBJECT(source) : nullptr, error, "debug text");
  g_error_free(error);
  return m;
}

// Only builds the message; the element's real state is not touched.
GstMessage *engine_state_from(GstElement *source) {
  return gst_message_new_state_changed(source != nullptr ? GST_OBJECT(source) : nullptr, GST_STATE_NULL,
                                       GST_STATE_READY, GST_STATE_VOID_PENDING);
}

// The table sets errors apart from the rest: they reach both bins wherever they come from, even
// without a source. A warning goes only to the bin that contains its source, and a state change of
// the pipeline itself goes to neither.
TEST(AudioEngine, RoutesEachMessageToTheBinsItConcerns) {
  // Names the source instead of pointing to it, because the elements exist only once the case's
  // own fixture has been built; the switch below turns the name into an element.
  enum class Source { PlaybackBin, PlaybackChild, CaptureChild, Pipeline, Foreign, None };
  struct Case {
    const char *name;
    GstMessage *(*make)(GstElement *);
    Source source;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"error in the capture bin reaches both", engine_error_from, Source::CaptureChild,
       {"playback:error", "capture:error"}},
      {"error from the pipeline reaches both", engine_error_from, Source::Pipeline,
       {"playback:error", "capture:error"}},
      {"error without a source reaches both", engine_error_from, Source::None, {"playback:error", "capture:error"}},
      {"state change of the playback bin", engine_state_from, Source::PlaybackBin, {"playback:state-changed"}},
      {"state change of the pipeline reaches nobody", engine_state_from, Source::Pipeline, {}},
      {"warning inside the playback bin", engine_warning_from, Source::PlaybackChild, {"playback:warning"}},
      {"warning inside the capture bin", engine_warning_from, Source::CaptureChild, {"capture:warning"}},
      {"warning from neither bin reaches nobody", engine_warning_from, Source::Foreign, {}},
      {"warning without a source reaches nobody", engine_warning_from, Source::None, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for every case, so seen starts empty and no message from an earlier case can be
    // counted.
    EngineFixture f;
    GstElement *source = nullptr;
    switch (c.source) {
      case Source::PlaybackBin: source = f.playback; break;
      case Source::PlaybackChild: source = f.playback_child; break;
      case Source::CaptureChild: source = f.capture_child; break;
      case Source::Pipeline: source = f.engine->pipeline(); break;
      case Source::Foreign: source = f.foreign; break;
      case Source::None: source = nullptr; break;
    }
    f.post_and_settle(c.make(source));
    EXPECT_EQ(f.seen, c.expected);
  }
}

TEST(AudioEngine, RefusesABinItHoldsAlready) {
  EngineFixture f;
  // The fixture's constructor has already put this bin into the pipeline, so the second attempt
  // must come back as an error with domain, code and text set.
  auto again = f.engine->add_bin(f.playback, [](GstElement *, GstMessage *) {});
  ASSERT_TRUE(again.is_err());
  EXPECT_STREQ(again.error()->message, "Failed to add bin of audio elements to pipeline.");
  EXPECT_TRUE(g_error_matches(again.error().get(), G_IO_ERROR, G_IO_ERROR_FAILED));
}

TEST(AudioEngine, NoCallbackRunsOnceTheEngineIsDropped) {
  // The callback holds its own share of the counter, so the count stays valid however long the
  // engine keeps the callback.
  auto calls = std::make_shared<int>(0);
  AudioTestLoop loop;
  {
    auto created = AudioEngine::create();
    ASSERT_TRUE(created.is_ok());
    auto engine = std::move(created.value());
    GstElement *bin = gst_bin_new("only");
    ASSERT_TRUE(engine->add_bin(bin, [calls](GstElement *, GstMessage *) { ++*calls; }).is_ok());
    GstBus *bus = gst_element_get_bus(engine->pipeline());
    // The message is posted but the context is not iterated inside this scope, so it is still
    // undelivered when the engine is destroyed.
    gst_bus_post(bus, engine_error_from(bin));
    gst_object_unref(bus);
  }
  // FALSE makes each pass return at once when nothing is ready. Ten passes give a bus watch that
  // outlived the engine the chance to run and raise the count above 0.
  for (int i = 0; i < 10; ++i) g_main_context_iteration(loop.context(), FALSE);
  EXPECT_EQ(*calls, 0);
}

}  // namespace
