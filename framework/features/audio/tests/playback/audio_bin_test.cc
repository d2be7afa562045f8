// The player and the grabber run their bins the same way: on real
// pipelines (an app source into a file sink, a live test tone into the
// encoder), each is started and stopped before its setup, twice over, and
// on an engine of its own, and says so in the same words with its own name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/log_capture.hpp>
#include <zul/zul-audio-grabber.h>
#include <zul/zul-audio-player.h>

#include "playback/audio_player_ops.h"
#include "playback_test_support.h"

namespace {

using zul::features::playback_test::AudioTestLoop;

struct BinOwnerCase {
  const char *name;   // "player"
  const char *title;  // "Player"
  // Makes the owner on a test pipeline; the rest drive it.
  std::function<GObject *(int devnull)> make;
  std::function<bool(GObject *)> setup;
  std::function<void(GObject *)> start, stop;
  std::function<bool(GObject *)> started;
  // What a start logs before the switch, and after it.
  std::vector<std::string> starting;
};

// True when `want` appears in `seen` in that order (other lines between).
bool bin_test_in_order(const std::vector<std::string> &seen, const std::vector<std::string> &want) {
  auto at = seen.begin();
  for (const std::string &w : want) {
    at = std::find(at, seen.end(), w);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

TEST(AudioBinOwners, StartAndStopSayTheSameForBoth) {
  const BinOwnerCase cases[] = {
      {"player", "Player",
       [](int devnull) {
         ZulAudioPlayer *p = zul_audio_player_new();
         // A sink that does not wait for a first buffer: the pipeline plays at once.
         const std::string sink = "audioconvert ! fdsink fd=" + std::to_string(devnull) + " async=false";
         zul::features::audio_player::set_sink_string(p, sink.c_str());
         return G_OBJECT(p);
       },
       [](GObject *o) { return zul_audio_player_setup(ZUL_AUDIO_PLAYER(o), nullptr) == TRUE; },
       [](GObject *o) { zul_audio_player_start(ZUL_AUDIO_PLAYER(o)); },
       [](GObject *o) { zul_audio_player_stop(ZUL_AUDIO_PLAYER(o)); },
       [](GObject *o) { return zul_audio_player_is_started(ZUL_AUDIO_PLAYER(o)) == TRUE; },
       {"Starting audio player with volume = 1."}},
      {"grabber", "Grabber",
       [](int) {
         ZulAudioGrabber *g = zul_audio_grabber_new();
         g_object_set(g, "source", "audiotestsrc is-live=true freq=440 wave=sine", nullptr);
         return G_OBJECT(g);
       },
       [](GObject *o) { return zul_audio_grabber_setup(ZUL_AUDIO_GRABBER(o), nullptr) == TRUE; },
       [](GObject *o) { zul_audio_grabber_start(ZUL_AUDIO_GRABBER(o)); },
       [](GObject *o) { zul_audio_grabber_stop(ZUL_AUDIO_GRABBER(o)); },
       [](GObject *o) { return zul_audio_grabber_is_started(ZUL_AUDIO_GRABBER(o)) == TRUE; },
       {"Starting audio grabber.", "Triggered grabber bin start"}},
  };
  for (const BinOwnerCase &c : cases) {
    SCOPED_TRACE(c.name);
    AudioTestLoop loop;
    zul::testing::LogCapture logs(zul::log::Level::Debug);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(devnull, 0);
    GObject *owner = c.make(devnull);
    const std::string name = c.name, title = c.title;
    auto messages = [&] {
      std::vector<std::string> out;
      for (const auto &r : logs.records())
        if (r.target == "ZUL:audio") out.push_back(r.message);
      return out;
    };

    c.start(owner);
    c.stop(owner);
    EXPECT_FALSE(c.started(owner));
    ASSERT_TRUE(c.setup(owner));
    const std::vector<std::string> set_up = messages();
    EXPECT_TRUE(std::any_of(set_up.begin(), set_up.end(),
                            [&](const std::string &m) { return m.rfind(title + " pipeline: ", 0) == 0; }));
    c.start(owner);
    EXPECT_TRUE(c.started(owner));
    c.start(owner);
    const std::string started = "Audio " + name + " pipeline started";
    EXPECT_TRUE(loop.run_until([&] {
      const auto seen = messages();
      return std::find(seen.begin(), seen.end(), started) != seen.end();
    }));
    c.stop(owner);
    EXPECT_FALSE(c.started(owner));
    c.stop(owner);

    std::vector<std::string> want = {"Unable to start audio " + name + ": audio engine not configured.",
                                     title + " already stopped."};
    want.insert(want.end(), c.starting.begin(), c.starting.end());
    for (const std::string &line : {title + " already started.", started, "Stopping audio " + name + ".",
                                    title + " already stopped."})
      want.push_back(line);
    const std::vector<std::string> seen = messages();
    EXPECT_TRUE(bin_test_in_order(seen, want)) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const std::string &m) {
      return m.rfind("Audio " + name + " pipeline state changed: ", 0) == 0;
    }));
    g_object_unref(owner);
    ::close(devnull);
  }
}

}  // namespace
