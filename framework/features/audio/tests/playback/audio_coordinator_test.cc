// The audio coordinator without a channel: its property rules, the restart
// policy on hand-fired timers, the anchor, and default-device changes (with
// and without a sound server).
#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/zul-audio.h>

#include "capture/audio_grabber_ops.h"
#include "coordinator/audio_coordinator_ops.h"
#include "playback_test_support.h"

namespace {

namespace coordinator_ops = zul::features::audio_coordinator;
using ::testing::Contains;
using ::testing::HasSubstr;
using zul::features::playback_test::AudioTestLoop;

// Timers the test fires by hand; remembers every delay asked for.
class CoordinatorHandTimers final : public coordinator_ops::RestartTimers {
 public:
  // Ids come from a pre-increment, so the first timer gets 1 and 0 is never handed out. No time
  // passes here: the callback waits in pending_ until the test calls fire() or the coordinator
  // removes it.
  unsigned add_oneshot(std::uint32_t delay_ms, std::function<void()> fire) override {
    const unsigned id = ++next_;
    pending_[id] = std::move(fire);
    delays.push_back(delay_ms);
    return id;
  }
  // Erasing an id that is no longer in the map does nothing, so cancelling a timer that has
  // already fired is harmless.
  void remove(unsigned id) override { pending_.erase(id); }
  std::size_t pending() const { return pending_.size(); }
  // Fires the one pending timer.
  void fire() {
    // Zero or two pending timers fail the test here; the assertion then leaves fire() without
    // calling anything, while the test body goes on.
    ASSERT_EQ(pending_.size(), 1u);
    // The callback is moved out and the map emptied before the call, because a restart check may
    // ask for its next timer while it runs. Clearing afterwards would erase that new timer, and
    // the later pending() checks would read 0.
    auto fn = std::move(pending_.begin()->second);
    pending_.clear();
    fn();
  }
  // Neither fire() nor remove() shortens this list, so back() is the delay asked for last, even
  // when that timer has already fired or been cancelled.
  std::vector<std::uint32_t> delays;

 private:
  unsigned next_ = 0;
  std::map<unsigned, std::function<void()>> pending_;
};

// Gives back the one reference that g_object_new returned, so the coordinator ends with its
// pointer at the end of a test.
struct CoordinatorUnref {
  void operator()(ZulAudio *a) const { g_object_unref(a); }
};
using CoordinatorPtr = std::unique_ptr<ZulAudio, CoordinatorUnref>;

CoordinatorPtr coordinator_new() {
  // No sound server for the listeners unless a test starts one.
  return CoordinatorPtr(ZUL_AUDIO(g_object_new(ZUL_TYPE_AUDIO, nullptr)));
}

// Counts the notifications sent while action runs. GObject emits them inside g_object_set, so no
// main loop is needed. The handler writes to a local through its address, hence the disconnect
// before the function returns.
int coordinator_count_notifies(ZulAudio *audio, const char *property, std::function<void()> action) {
  int count = 0;
  const std::string signal = std::string("notify::") + property;
  const gulong id = g_signal_connect(audio, signal.c_str(), G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) {
                                       ++*static_cast<int *>(n);
                                     }),
                                     &count);
  action();
  g_signal_handler_disconnect(audio, id);
  return count;
}

// Setting a property to the value it already has is silent for the four in the table, but not for
// volume and mute. The second half follows one volume through muting: 0.6 set, 0.0 while muted,
// 0.3 set on the player, 0.6 again after unmuting.
TEST(AudioCoordinator, PropertyRules) {
  AudioTestLoop loop;
  auto audio = coordinator_new();
  ZulAudio *a = audio.get();
  gdouble volume = 0;
  g_object_get(a, "playback-volume", &volume, nullptr);
  EXPECT_DOUBLE_EQ(volume, 1.0);
  // Unchanged values: no notify for these...
  struct Unchanged {
    const char *property;
    bool boolean;
  };
  // The first set passes FALSE or 0, expected to be the starting value, so no notify may come; the
  // second passes TRUE or 20 and must give exactly one. The flag picks the argument's type, which
  // g_object_set, being variadic, cannot convert by itself.
  for (const Unchanged &u : {Unchanged{"enable-microphone", true}, Unchanged{"enable-echo-cancellation", true},
                             Unchanged{"enable-datagrams", true}, Unchanged{"frame-length", false}}) {
    SCOPED_TRACE(u.property);
    EXPECT_EQ(coordinator_count_notifies(a, u.property,
                                         [&] {
                                           if (u.boolean)
                                             g_object_set(a, u.property, FALSE, nullptr);
                                           else
                                             g_object_set(a, u.property, 0u, nullptr);
                                         }),
              0);
    EXPECT_EQ(coordinator_count_notifies(a, u.property,
                                         [&] {
                                           if (u.boolean)
                                             g_object_set(a, u.property, TRUE, nullptr);
                                           else
                                             g_object_set(a, u.property, 20u, nullptr);
                                         }),
              1);
  }
  // ... but volume and mute always run and notify.
  EXPECT_EQ(coordinator_count_notifies(a, "playback-volume", [&] { g_object_set(a, "playback-volume", 1.0, nullptr); }),
            1);
  EXPECT_EQ(coordinator_count_notifies(a, "mute-playback", [&] { g_object_set(a, "mute-playback", FALSE, nullptr); }),
            1);
  // Mute and unmute restore the volume set before muting; a volume set while
  // muted applies at once and is forgotten on unmute.
  g_object_set(a, "playback-volume", 0.6, nullptr);
  // Muting shows in two places: the coordinator's own property reads 0.0, and the player it drives
  // gets 0.0 as well.
  g_object_set(a, "mute-playback", TRUE, nullptr);
  g_object_get(a, "playback-volume", &volume, nullptr);
  EXPECT_DOUBLE_EQ(volume, 0.0);
  // Starts at 1 so that the expected 0.0 has to come from the player and not from the initial
  // value.
  gdouble player_volume = 1;
  g_object_get(coordinator_ops::player(a), "volume", &player_volume, nullptr);
  EXPECT_DOUBLE_EQ(player_volume, 0.0);
  g_object_set(a, "playback-volume", 0.3, nullptr);
  g_object_get(coordinator_ops::player(a), "volume", &player_volume, nullptr);
  EXPECT_DOUBLE_EQ(player_volume, 0.3);
  // Unmuting brings back 0.6, the volume from before the mute, and not the 0.3 set in between.
  g_object_set(a, "mute-playback", FALSE, nullptr);
  g_object_get(a, "playback-volume", &volume, nullptr);
  EXPECT_DOUBLE_EQ(volume, 0.6);
  // "playback-channels" takes 0 to 8 only.
  g_object_set(a, "playback-channels", 6u, nullptr);
  guint channels = 0;
  g_object_get(a, "playback-channels", &channels, nullptr);
  EXPECT_EQ(channels, 6u);
  // Without a channel every status is not available.
  gint status = -1;
  // The variable starts at -1, so the 0 expected below can only have been written by the property.
  g_object_get(a, "playback-status", &status, nullptr);
  EXPECT_EQ(status, 0);
}

// Walks the restart policy in one sequence, each part building on the attempt count and pending
// timer left by the one before: failure, check, second failure, ten restarts, giving up, a
// completed check and a cancelled one.
TEST(AudioCoordinator, RestartsAfterFailuresThenGivesUpAfterTen) {
  AudioTestLoop loop;
  zul::testing::LogCapture logs(zul::log::Level::Debug);
  auto audio = coordinator_new();
  ZulAudio *a = audio.get();
  auto timers = std::make_shared<CoordinatorHandTimers>();
  // Handed over before the first failure, so that every check below lands in the hand-fired
  // timers. The test keeps its own pointer to read delays and pending().
  coordinator_ops::set_restart_timers(a, timers);
  ZulAudioGrabber *grabber = coordinator_ops::grabber(a);
  ASSERT_NE(grabber, nullptr);
  // A grabber that runs although nobody wants it: each check finds a
  // mismatch.
  g_object_set(grabber, "source", "audiotestsrc is-live=true", "silence-length", 0u, nullptr);
  // The source is chosen before setup, which then needs no recording hardware: audiotestsrc
  // generates its signal itself.
  ASSERT_TRUE(zul::features::audio_grabber::setup(grabber).is_ok());

  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "device lost");
  // Emitting the signal by hand takes the place of a real pipeline failure. The coordinator's
  // handler runs within the emission, so log and delay can be checked on the next lines without
  // running the loop.
  g_signal_emit_by_name(coordinator_ops::player(a), "pipeline-fail", error);
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains("Restarting audio player: playback failed with error device lost"));
  EXPECT_EQ(timers->delays, std::vector<std::uint32_t>({100}));

  // The first check: a mismatch, restart 1, next check after 500 ms.
  zul_audio_grabber_start(grabber);
  timers->fire();
  EXPECT_EQ(coordinator_ops::restart_attempts(a), 1u);
  EXPECT_EQ(timers->delays.back(), 500u);
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Restarting audio (retry: 1)"));
  // A failure now waits 200 ms (the pending check is replaced).
  g_signal_emit_by_name(grabber, "pipeline-fail", error);
  // The delays asked for so far are 100, 500 and 200. Only the last one is still pending, since a
  // failure removes the scheduled check before adding its own; two pending timers would make the
  // next fire() fail.
  EXPECT_EQ(timers->delays.back(), 200u);
  EXPECT_EQ(timers->pending(), 1u);
  EXPECT_THAT(logs.take_messages("ZUL:audio"),
              Contains("Restarting audio grabber: recording failed with error device lost"));
  g_error_free(error);

  // Restart 1 happened above, so nine more passes bring the count to 10. Starting at 2 also shows
  // that the grabber failure in between did not reset the count. The grabber is started again each
  // time so that the check finds a mismatch.
  for (std::uint32_t attempt = 2; attempt <= 10; ++attempt) {
    zul_audio_grabber_start(grabber);
    timers->fire();
    EXPECT_EQ(coordinator_ops::restart_attempts(a), attempt);
  }
  // The eleventh check gives up: attempts back to 0, nothing scheduled.
  zul_audio_grabber_start(grabber);
  timers->fire();
  EXPECT_EQ(coordinator_ops::restart_attempts(a), 0u);
  EXPECT_EQ(timers->pending(), 0u);
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Restart of audio aborted: too many retries"));
  // With the grabber stopped, nothing runs that is not wanted. Left running, it would make the
  // next check count a restart instead of reporting completion.
  zul_audio_grabber_stop(grabber);

  // A check that finds everything as wanted completes.
  GError *again = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "x");
  g_signal_emit_by_name(coordinator_ops::player(a), "pipeline-fail", again);
  g_error_free(again);
  // After giving up, a new player failure is handled like the very first one, with a check after
  // 100 ms.
  EXPECT_EQ(timers->delays.back(), 100u);
  timers->fire();
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Restart of audio completed"));
  // Any stop cancels a pending check.
  GError *third = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "y");
  g_signal_emit_by_name(coordinator_ops::player(a), "pipeline-fail", third);
  g_error_free(third);
  coordinator_ops::stop(a);
  EXPECT_EQ(timers->pending(), 0u);
}

TEST(AudioCoordinator, AnchorAndDefaultDevices) {
  AudioTestLoop loop;
  zul::testing::LogCapture logs(zul::log::Level::Info);
  auto audio = coordinator_new();
  ZulAudio *a = audio.get();
  // The second anchor, holding 7, is refused with a log line. That the first is still the one in
  // use shows after stop(), which overwrites its 42 with kNoAudioPosition.
  auto anchor = std::make_shared<std::atomic<std::int64_t>>(42);
  coordinator_ops::set_audio_anchor(a, anchor);
  coordinator_ops::set_audio_anchor(a, std::make_shared<std::atomic<std::int64_t>>(7));
  EXPECT_THAT(logs.take_messages("ZUL:audio"), Contains("Audio anchor already set"));
  coordinator_ops::stop(a);
  EXPECT_EQ(anchor->load(), coordinator_ops::kNoAudioPosition);

  // The flag tells output from input: false gives the input message, true the output message, and
  // only the latter speaks of a reset.
  coordinator_ops::default_device_changed(a, false);
  coordinator_ops::default_device_changed(a, true);
  const auto messages = logs.take_messages("ZUL:audio");
  EXPECT_THAT(messages, Contains("Received notification for changed default input device"));
  EXPECT_THAT(messages, Contains("Received notification for changed default output device, triggering reset"));
}

TEST(AudioCoordinator, NoSoundServerMeansNoListeners) {
  AudioTestLoop loop;
  zul::test::TempDir dir;
  // Points the PulseAudio client at a socket name in a fresh, empty directory, so connecting fails
  // even on a machine with a running sound server. It must be set before the coordinator is made,
  // as the listeners are registered during construction.
  g_setenv("PULSE_SERVER", ("unix:" + dir.path() + "/none").c_str(), TRUE);
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  {
    auto audio = coordinator_new();
    const auto messages = logs.take_messages("ZUL:audio");
    // Both messages are expected, so a failed output listener does not keep the input listener
    // from being tried. Only the text before the error code is compared.
    EXPECT_THAT(messages, Contains(HasSubstr("Unable to register DefaultDeviceChanged output listener: error code ")));
    EXPECT_THAT(messages, Contains(HasSubstr("Unable to register DefaultDeviceChanged input listener: error code ")));
  }
  // The environment belongs to the whole process; left set, the variable would send later tests to
  // a socket that does not exist.
  g_unsetenv("PULSE_SERVER");
}

}  // namespace
