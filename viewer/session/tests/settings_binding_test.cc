#include "session/model/settings_binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.h"

namespace zul::viewer::session {
namespace {

// Turns each setter call into one string of name and value in a single list, so that order and
// repeats across different setters can be compared at once. The two queries, for the OS family and
// the webcam list, answer from public fields and leave no record.
class RecordingControls final : public SessionControls {
 public:
  // Tests that need another server kind set this before bindSettings; 3 is the value the Mac test
  // uses.
  std::int32_t os_family = 1;
  std::vector<std::string> calls;
  std::vector<std::string> devices{"FaceTime", "USB Camera"};
  std::int32_t server_os_family() override { return os_family; }
  void set_command_key_mode(std::uint32_t m) override { add("commandKeyMode", m); }
  void set_option_key_mode(std::uint32_t m) override { add("optionKeyMode", m); }
  void set_control_click_as_right_click(bool v) override { add("controlClick", v); }
  void set_timezone_redirection(bool v) override { add("timezone", v); }
  void set_streaming_mode(std::uint32_t m) override { add("streamingMode", m); }
  void set_enhanced_avsync(bool v) override { add("avsync", v); }
  void set_playback_volume(double v) override { add("playbackVolume", v); }
  void set_microphone(bool v) override { add("microphone", v); }
  void set_echo_cancellation(bool v) override { add("echoCancellation", v); }
  void set_prefers_relative_position(bool v) override { add("relative", v); }
  void set_image_scaling(std::int32_t v) override { add("imageScaling", v); }
  void request_configuration(bool v) override { add("requestConfiguration", v); }
  std::vector<std::string> webcam_devices() override { return devices; }
  void webcam_attach(const std::string &d) override { calls.push_back("attach " + d); }
  void webcam_detach() override { calls.push_back("detach"); }
  void smartcard_attach() override { calls.push_back("smartcard attach"); }
  void smartcard_detach() override { calls.push_back("smartcard detach"); }

 private:
  // The text depends on the type that std::to_string sees: a bool is promoted to int, so true
  // gives "microphone 1", while a double gets six decimals, so 1.0 gives "playbackVolume
  // 1.000000". Changing a setter's parameter type therefore changes the strings expected below.
  template <class T>
  void add(const char *what, T v) {
    calls.push_back(std::string(what) + " " + std::to_string(v));
  }
};

// Holds one set of collaborators for each test. The order of the members matters: each one is
// built from those above it, and the binding comes last, so it is destroyed before the settings,
// the loop and the values its callbacks read through the captured this.
class SettingsBindingTest : public ::testing::Test {
 protected:
  zul::test::TempDir dir;
  UserDefaults defaults{dir.path() + "/defaults.ini"};
  Settings settings{CommandLineOptions{}, defaults};
  ManualMainLoop loop;
  std::shared_ptr<RecordingControls> client = std::make_shared<RecordingControls>();
  // These values are read by the callbacks when the binding calls them, not copied at
  // construction, so a test can change them halfway and see the next decision follow.
  bool multi_requested = false, exclusive = true;
  std::uint32_t smartcard_status = 0;
  // Requests that go to the session rather than to the client. take() does not empty this list;
  // tests clear it by hand between steps.
  std::vector<std::string> session_calls;
  // The callbacks are given by position, so a slot added or moved in the session struct must be
  // matched here and in the other positional lists below. The slots for asking the smart card and
  // sound services are left empty, and then a switch-on goes straight to the client without
  // waiting for an answer.
  SettingsBinding binding{settings, loop,
                          {[this] { return client.get(); }, [this] { return multi_requested; },
                           [this] { session_calls.push_back("verify"); }, [this] { session_calls.push_back("exit_multi"); },
                           [this] { session_calls.push_back("rebuild"); },
                           [this] { session_calls.push_back("schedule_if_auto"); },
                           [this] { session_calls.push_back("schedule"); }, [this] { return exclusive; },
                           [this] { return smartcard_status; }, {}, {}, {}, {}, {}, {}, {}}};
  // Runs the posted work first, since a changed setting reaches the client through the loop, then
  // hands over the list and leaves it empty. Each result thus covers only what happened since the
  // previous take(). It needs a live client, because it goes through the client pointer.
  std::vector<std::string> take() {
    loop.run_posted();
    return std::exchange(client->calls, {});
  }
};

TEST_F(SettingsBindingTest, ThirteenBindingsAndWhichRunAtOnce) {
  binding.bindSettings(client);
  // One observation for each setting, not for each row of the table below: the table has fifteen
  // rows, but playback takes three of them.
  EXPECT_EQ(binding.settings_observations(), 13u);
  // Only the six initial bindings send at connection time, in table order
  // (Super as the remote's Windows key, Ctrl+click left alone).
  EXPECT_EQ(take(), (std::vector<std::string>{"commandKeyMode 1", "optionKeyMode 1", "controlClick 0", "timezone 0",
                                              "streamingMode 0", "avsync 0"}));
  // One change to the settings and the exact client calls it must cause. An empty list marks the
  // row that only prepares the playback setting for the two rows after it.
  struct Change {
    std::function<void(Settings &)> change;
    std::vector<std::string> client_calls;
  } changes[] = {
      {[](Settings &s) { s.set_command_key_mode(CommandKeyMode::Control); }, {"commandKeyMode 0"}},
      {[](Settings &s) { s.set_option_key_mode(OptionKeyMode::Local); }, {"optionKeyMode 0"}},
      {[](Settings &s) { s.set_control_click_as_right_click(true); }, {"controlClick 1"}},
      {[](Settings &s) { s.set_timezone_redirection(true); }, {"timezone 1"}},
      {[](Settings &s) { s.set_streaming_mode(StreamingMode::Sharp); }, {"streamingMode 1"}},
      {[](Settings &s) { s.set_enhanced_avsync(true); }, {"avsync 1"}},
      {[](Settings &s) { s.set_playback(!s.playback().get()); }, {}},
      {[](Settings &s) { s.set_playback(false); }, {"playbackVolume 0.000000"}},
      {[](Settings &s) { s.set_playback(true); }, {"playbackVolume 1.000000"}},
      {[](Settings &s) { s.set_microphone(true); }, {"microphone 1"}},
      {[](Settings &s) { s.set_echo_cancellation(true); }, {"echoCancellation 1"}},
      {[](Settings &s) { s.set_relative_mode(true); }, {"relative 1"}},
      {[](Settings &s) { s.set_webcam(std::string("USB Camera")); }, {"detach", "attach USB Camera"}},
      {[](Settings &s) { s.set_high_pixel_density(true); }, {"imageScaling 1"}},
      {[](Settings &s) { s.set_high_color_accuracy(true); }, {"requestConfiguration 1"}},
  };
  // The rows act on the same settings one after another, so each starts from what the earlier ones
  // left behind. Moving a row can turn its change into no change at all.
  for (auto &c : changes) {
    c.change(settings);
    // If playback starts on, the row switches it off and the line below switches it on again; if
    // it starts off, the row alone switches it on. Either way the next row's false is a real
    // change and must send volume 0.
    if (c.client_calls.empty()) {  // brings playback to "on" whatever it was
      if (!settings.playback().get()) settings.set_playback(true);
      take();
      continue;
    }
    EXPECT_EQ(take(), c.client_calls);
  }
  // Both entries come from the pixel density row: with no multi-monitor session requested, it asks
  // for a rebuild and then for a resize if the resolution is automatic. The other rows must not
  // reach the session.
  EXPECT_EQ(session_calls, (std::vector<std::string>{"rebuild", "schedule_if_auto"}));
  binding.unbind();
  // The table left the microphone on, so this is a real change, and silence shows that unbind
  // dropped the observation.
  settings.set_microphone(false);
  EXPECT_TRUE(take().empty());
}

TEST_F(SettingsBindingTest, MacServerForcesKeyModesOnce) {
  // Must be set before bindSettings, which picks the key modes and decides whether to observe them
  // at that moment.
  client->os_family = 3;
  binding.bindSettings(client);
  // Two fewer than the usual thirteen: the command and option key modes are sent once and then not
  // followed.
  EXPECT_EQ(binding.settings_observations(), 11u);
  const auto first = take();
  // An ASSERT rather than an EXPECT, because the next lines index into the list and the test must
  // stop if it is too short.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0], "commandKeyMode 1");
  // With the same untouched settings, the first test sends optionKeyMode 1, so the 0 here comes
  // from the server kind and not from the stored choice.
  EXPECT_EQ(first[1], "optionKeyMode 0");
  settings.set_command_key_mode(CommandKeyMode::Meta);
  settings.set_option_key_mode(OptionKeyMode::Local);
  EXPECT_TRUE(take().empty());
}

TEST_F(SettingsBindingTest, HighPixelDensityDuringMultiMonitorVerifiesTheTopology) {
  binding.bindSettings(client);
  take();
  // Switched on only after binding, which shows that the request is looked up when the density
  // changes and not remembered from bindSettings.
  multi_requested = true;
  settings.set_high_pixel_density(true);
  take();
  // The topology check replaces the rebuild and the resize that the same change causes outside
  // multi-monitor. The scaling call to the client is not of interest here and was dropped by the
  // take() above.
  EXPECT_EQ(session_calls, std::vector<std::string>{"verify"});
}

TEST_F(SettingsBindingTest, ResolutionFollowedWhileExclusive) {
  binding.bindLayoutSettings();
  binding.bindLayoutSettings();  // twice: one observation, one rebuild
  EXPECT_EQ(binding.layout_observations(), 1u);
  // Recorded without running the loop, so the first binding acts at once; the second call neither
  // adds an observation nor repeats the requests.
  EXPECT_EQ(session_calls, (std::vector<std::string>{"rebuild", "schedule"}));
  session_calls.clear();
  multi_requested = true;
  settings.set_resolution(Resolution::fixed(1280, 720));
  loop.run_posted();
  // A fixed size cannot go with the multi-monitor request, so leaving it comes first and the
  // resize second.
  EXPECT_EQ(session_calls, (std::vector<std::string>{"exit_multi", "schedule"}));
  session_calls.clear();
  // The recorded exit does not clear multi_requested, so it is still true here. An automatic
  // resolution nevertheless asks only for the resize, which shows that the exit depends on the new
  // resolution being fixed.
  settings.set_resolution(Resolution::automatic());
  loop.run_posted();
  EXPECT_EQ(session_calls, std::vector<std::string>{"schedule"});
  // Binding again is how a lost exclusive state takes effect: the call drops the observation it
  // made earlier instead of leaving it in place.
  exclusive = false;
  binding.bindLayoutSettings();
  EXPECT_EQ(binding.layout_observations(), 0u);
}

TEST_F(SettingsBindingTest, SmartcardFollowsTheFeatureStatus) {
  settings.set_smartcard(true);
  // In these tests 2 is the status that lets the readers be attached and 0 the one that does not.
  // It must be set before the bind call, which reads it.
  smartcard_status = 2;
  binding.bindSmartcardSettings();
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard attach"});
  smartcard_status = 0;
  binding.bindSmartcardSettings();
  EXPECT_FALSE(binding.smartcard_observed());
  smartcard_status = 2;
  binding.bindSmartcardSettings();
  // This covers both bind calls since the last take(), so it shows two things: binding with status
  // 0 sent no detach, and binding again with status 2 sent a new attach.
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard attach"});
  settings.set_smartcard(false);
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard detach"});
}

// The readers are attached only once the local PC/SC service gave a
// context; without one the setting shows off (the stored choice kept), the
// user is told with the service's code, and no attach goes out. An answer
// that comes after the user changed the setting again counts for nothing.
TEST_F(SettingsBindingTest, SmartcardAttachesOnlyWhenTheServiceAnswers) {
  // Keeps each completion callback instead of calling it, so the test plays the service and
  // chooses when every question is answered. An index is the number of the question, in the order
  // asked.
  std::vector<std::function<void(std::uint32_t)>> asked;
  std::vector<std::uint32_t> told;
  // A second binding over the fixture's settings and loop. The fixture's own binding is never
  // bound in this test, so what the client records comes from this one. The captured lists are
  // declared above it and so outlive it.
  SettingsBinding checked{settings, loop,
                          {[this] { return client.get(); }, {}, {}, {}, {}, {}, {}, [] { return true; },
                           [] { return std::uint32_t{2}; },
                           [&](std::function<void(std::uint32_t)> done) { asked.push_back(std::move(done)); },
                           [&](std::uint32_t rv) { told.push_back(rv); }, {}, {}, {}, {}, {}}};
  settings.set_smartcard(true);
  checked.bindSmartcardSettings();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(take(), std::vector<std::string>{}) << "attached before the service answered";
  // A code of 0 means the service gave a context; the attach follows once the loop has run.
  asked[0](0);
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard attach"});
  EXPECT_TRUE(told.empty());

  settings.set_smartcard(false);
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard detach"});
  settings.set_smartcard(true);
  take();
  // Two questions after three changes: switching off went to the client without asking, and only
  // the second switch-on asked again.
  ASSERT_EQ(asked.size(), 2u);
  asked[1](0x8010001D);
  // The loop is run directly rather than through take(), so the recorded calls stay in the list
  // for the check on attaches at the end of this step.
  loop.run_posted();
  EXPECT_EQ(told, std::vector<std::uint32_t>{0x8010001D});
  EXPECT_FALSE(settings.smartcard().get()) << "the menu still says the readers are shared";
  // Opens the file anew, so it checks what was really written out. The shown value is off while
  // the stored key is still true, which lets a later session try again.
  EXPECT_TRUE(UserDefaults(dir.path() + "/defaults.ini").boolean("connectionSmartcardRedirection"))
      << "the user's stored choice was overwritten";
  // Only an attach is ruled out; other calls after a failed answer are left open.
  for (const auto &call : take()) EXPECT_NE(call, "smartcard attach");

  // Off while the service is being asked: its late yes attaches nothing.
  settings.set_smartcard(true);
  take();
  ASSERT_EQ(asked.size(), 3u);
  settings.set_smartcard(false);
  take();
  // The answer is a success, so the only thing that can hold back the attach is that the setting
  // was switched off after the question.
  asked[2](0);
  EXPECT_EQ(take(), std::vector<std::string>{});
}

// A smart card service that stops during the session: asked again while the
// readers are attached, two failed answers in a row detach them and say so;
// one failure between successes does not; detached, it is asked no more.
TEST_F(SettingsBindingTest, SmartcardLetGoWhenTheServiceGoesAway) {
  std::vector<std::function<void(std::uint32_t)>> asked;
  std::vector<std::uint32_t> told;
  SettingsBinding checked{settings, loop,
                          {[this] { return client.get(); }, {}, {}, {}, {}, {}, {}, [] { return true; },
                           [] { return std::uint32_t{2}; },
                           [&](std::function<void(std::uint32_t)> done) { asked.push_back(std::move(done)); },
                           [&](std::uint32_t rv) { told.push_back(rv); }, {}, {}, {}, {}, {}}};
  settings.set_smartcard(true);
  checked.bindSmartcardSettings();
  ASSERT_EQ(asked.size(), 1u);
  asked.back()(0);
  EXPECT_EQ(take(), std::vector<std::string>{"smartcard attach"});
  constexpr std::uint32_t kNoService = 0x8010001D;
  // The count of failures must start again after a success: failing answers in the second, fourth
  // and fifth steps give counts of 1, 1 and 2, and only the 2 detaches. If the success between
  // them did not reset the count, the fourth step would already switch off.
  struct Step {
    std::uint32_t answer;
    bool still_on;
  } steps[] = {{0, true}, {kNoService, true}, {0, true}, {kNoService, true}, {kNoService, false}};
  for (const auto &step : steps) {
    const std::size_t before = asked.size();
    // The watch on the smart card service runs on the same interval as the one on the sound
    // server.
    loop.advance(SettingsBinding::kAudioWatchInterval);
    take();
    // Exactly one question for each interval; the ASSERT also protects the answer below from going
    // to an old callback.
    ASSERT_EQ(asked.size(), before + 1) << "the service was not asked again while the readers are attached";
    asked.back()(step.answer);
    const auto calls = take();
    EXPECT_EQ(settings.smartcard().get(), step.still_on);
    EXPECT_EQ(calls, step.still_on ? std::vector<std::string>{} : std::vector<std::string>{"smartcard detach"});
  }
  // The code is reported once, with the detach. The two single failures before it must not reach
  // the user.
  EXPECT_EQ(told, std::vector<std::uint32_t>{kNoService}) << "the loss was not said once";
  const std::size_t after = asked.size();
  // Three intervals are enough to show a timer that is still running, since each one would add a
  // question.
  loop.advance(SettingsBinding::kAudioWatchInterval * 3);
  take();
  EXPECT_EQ(asked.size(), after);
  checked.unbind();
}

// The speakers and the microphone are switched on only once the sound
// server opened them. A stored "on" was given to the client with the
// session, so a failing first answer switches it off there; the item shows
// off (the stored choice kept) and the user is told; a later switch-on asks
// again and goes out once the server answers; a late answer to a wish the
// user took back does nothing.
TEST_F(SettingsBindingTest, SpeakersAndMicrophoneOnlyOnceTheSoundServerOpensThem) {
  // One row for each direction, so the same steps run for the speakers and the microphone. The
  // capture flag is what the binding passes to its callbacks to tell the two apart.
  struct Case {
    bool capture;
    std::function<void(Settings &, bool)> set;
    std::function<bool(const Settings &)> get;
    const char *stored_key;
    std::string on, off;
  } cases[] = {
      {false, [](Settings &s, bool v) { s.set_playback(v); }, [](const Settings &s) { return s.playback().get(); },
       "connectionPlayback", "playbackVolume 1.000000", "playbackVolume 0.000000"},
      {true, [](Settings &s, bool v) { s.set_microphone(v); }, [](const Settings &s) { return s.microphone().get(); },
       "connectionMicrophone", "microphone 1", "microphone 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.stored_key);
    // A folder and settings for each case, so the choice stored by one case cannot influence the
    // other.
    zul::test::TempDir folder;
    UserDefaults stored{folder.path() + "/defaults.ini"};
    Settings own{CommandLineOptions{}, stored};
    std::vector<std::pair<bool, std::function<void(std::string)>>> asked;
    std::vector<std::pair<bool, std::string>> told;
    SettingsBinding checked{own, loop,
                            {[this] { return client.get(); }, {}, {}, {}, {}, {}, {}, [] { return true; },
                             [] { return std::uint32_t{0}; }, {}, {},
                             [&](bool capture, std::function<void(std::string)> done) {
                               asked.emplace_back(capture, std::move(done));
                             },
                             [&](bool capture, const std::string &failure, bool) { told.emplace_back(capture, failure); }, {}, {}, {}}};
    // Set before bindSettings, so it counts as a choice stored earlier and not as a change made
    // during the session.
    c.set(own, true);
    checked.bindSettings(client);
    take();
    std::size_t mine = 0;
    // Binding may ask about both directions, so only the questions of this case are counted; each
    // comparison adds 0 or 1.
    for (const auto &a : asked) mine += a.first == c.capture;
    ASSERT_EQ(mine, 1u) << "the stored choice was not checked with the session";
    // Searches from the end, so the newest question of this direction gets the answer, even if the
    // other direction asked later. The text is the failure as the sound server reports it.
    auto answer = [&](const std::string &failure) {
      for (auto it = asked.rbegin(); it != asked.rend(); ++it)
        if (it->first == c.capture) return it->second(failure);
    };
    answer("pulsesink: Failed to connect: Connection refused");
    EXPECT_EQ(take(), std::vector<std::string>{c.off}) << "the client was left on with no sound server";
    EXPECT_FALSE(c.get(own)) << "the menu still says the sound is shared";
    EXPECT_TRUE(UserDefaults(folder.path() + "/defaults.ini").boolean(c.stored_key))
        << "the user's stored choice was overwritten";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_pair(c.capture, std::string("pulsesink: Failed to connect: Connection refused")));

    // Tried again once the server runs.
    c.set(own, true);
    EXPECT_EQ(take(), std::vector<std::string>{}) << "switched on before the sound server answered";
    answer("");
    EXPECT_EQ(take(), std::vector<std::string>{c.on});
    EXPECT_TRUE(c.get(own));

    // Off while the server is being asked: its late yes switches nothing on.
    c.set(own, false);
    // Switching off needs no permission from the sound server, so the call goes out at once.
    EXPECT_EQ(take(), std::vector<std::string>{c.off});
    c.set(own, true);
    take();
    c.set(own, false);
    take();
    answer("");
    EXPECT_EQ(take(), std::vector<std::string>{});
    // Still only the first failure: neither the successful retry nor the late answer to a
    // withdrawn wish tells the user anything.
    EXPECT_EQ(told.size(), 1u);
    checked.unbind();
  }
}

// A sound server that goes away during the session: asked again while the
// speakers or the microphone are on, two failed answers in a row let them go
// and say so (one failure between successes, a restart the player rides
// out, does not); switched off, the sound server is asked no more.
TEST_F(SettingsBindingTest, SpeakersAndMicrophoneLetGoWhenTheSoundServerGoesAway) {
  struct Case {
    bool capture;
    std::function<void(Settings &, bool)> set;
    std::function<bool(const Settings &)> get;
    std::string off;
  } cases[] = {
      {false, [](Settings &s, bool v) { s.set_playback(v); }, [](const Settings &s) { return s.playback().get(); },
       "playbackVolume 0.000000"},
      {true, [](Settings &s, bool v) { s.set_microphone(v); }, [](const Settings &s) { return s.microphone().get(); },
       "microphone 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.capture ? "microphone" : "speakers");
    zul::test::TempDir folder;
    UserDefaults stored{folder.path() + "/defaults.ini"};
    Settings own{CommandLineOptions{}, stored};
    std::vector<std::function<void(std::string)>> asked;
    std::vector<std::string> told;
    SettingsBinding checked{own, loop,
                            {[this] { return client.get(); }, {}, {}, {}, {}, {}, {}, [] { return true; },
                             [] { return std::uint32_t{0}; }, {}, {},
                             [&](bool capture, std::function<void(std::string)> done) {
                               // Questions about the other direction are dropped unanswered, so
                               // the counts below rise only through the direction under test.
                               if (capture == c.capture) asked.push_back(std::move(done));
                             },
                             [&](bool, const std::string &failure, bool) { told.push_back(failure); }, {}, {}, {}}};
    c.set(own, true);
    checked.bindSettings(client);
    take();
    ASSERT_EQ(asked.size(), 1u);
    asked.back()("");
    take();
    const std::string gone = "pulsesink: Failed to connect: Connection refused";
    // Each step: the watch's interval passes, the server answers.
    struct Step {
      const char *answer;
      bool still_on;
    } steps[] = {{"", true}, {"x", true}, {"", true}, {"x", true}, {"x", false}};
    for (const auto &step : steps) {
      const std::size_t before = asked.size();
      loop.advance(SettingsBinding::kAudioWatchInterval);
      take();
      ASSERT_EQ(asked.size(), before + 1) << "the sound server was not asked again while on";
      asked.back()(std::string(step.answer).empty() ? "" : gone);
      const auto calls = take();
      EXPECT_EQ(c.get(own), step.still_on);
      EXPECT_EQ(calls, step.still_on ? std::vector<std::string>{} : std::vector<std::string>{c.off});
    }
    EXPECT_EQ(told, std::vector<std::string>{gone}) << "the loss was not said once";
    // Off now: nothing more is asked.
    const std::size_t after = asked.size();
    loop.advance(SettingsBinding::kAudioWatchInterval * 3);
    take();
    EXPECT_EQ(asked.size(), after);
    checked.unbind();
  }
}

// The stored choices reach a new client (the session's start, each
// reconnection), which plays the speakers and records nothing until told:
// speakers stored off are turned off at once; a microphone stored on is
// switched on when the recording status first becomes available
// (`restoreMicrophone`), once the sound server opens it, with the stored
// echo cancellation. The microphone stayed off while the menu showed it on,
// and the speakers played while it showed them off.
TEST_F(SettingsBindingTest, StoredSpeakersAndMicrophoneReachANewClient) {
  // The at_bind list holds audio calls only, since bindSettings also sends key modes and other
  // values. The at_restore list holds everything that restoreMicrophone causes.
  struct Case {
    bool speakers, microphone;
    std::vector<std::string> at_bind, at_restore;
  } cases[] = {
      {true, false, {}, {"echoCancellation 0"}},
      {false, false, {"playbackVolume 0.000000"}, {"echoCancellation 0"}},
      {true, true, {}, {"echoCancellation 0", "microphone 1"}},
      {false, true, {"playbackVolume 0.000000"}, {"echoCancellation 0", "microphone 1"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("speakers ") + (c.speakers ? "on" : "off") + ", microphone " + (c.microphone ? "on" : "off"));
    zul::test::TempDir folder;
    UserDefaults stored{folder.path() + "/defaults.ini"};
    Settings own{CommandLineOptions{}, stored};
    own.set_playback(c.speakers);
    own.set_microphone(c.microphone);
    std::vector<std::function<void(std::string)>> asked;
    SettingsBinding checked{own, loop,
                            {[this] { return client.get(); }, {}, {}, {}, {}, {}, {}, [] { return true; },
                             [] { return std::uint32_t{0}; }, {}, {},
                             [&](bool, std::function<void(std::string)> done) { asked.push_back(std::move(done)); },
                             {}, {}, {}, {}}};
    // Twice: the session's start, then a reconnection's new client.
    for (int connection = 0; connection < 2; ++connection) {
      SCOPED_TRACE(connection == 0 ? "start" : "reconnection");
      // Also runs before the very first bind, so unbinding a binding that was never bound must do
      // nothing. In the second round it drops the observations of the previous connection.
      checked.unbind();
      checked.bindSettings(client);
      std::vector<std::string> audio;
      // A search backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      for (const auto &call : take())
        if (call.rfind("playbackVolume", 0) == 0 || call.rfind("microphone", 0) == 0) audio.push_back(call);
      EXPECT_EQ(audio, c.at_bind);
      // Takes the list out before answering, so a question raised by an answer goes into a new
      // list and cannot disturb the loop.
      for (auto &done : std::exchange(asked, {})) done("");
      take();
      checked.restoreMicrophone();
      std::vector<std::string> restored = take();
      // The microphone goes on only after this answer, so the calls from before and after it are
      // joined into one list. For a stored "on" that gives echoCancellation 0 first and microphone
      // 1 second.
      for (auto &done : std::exchange(asked, {})) done("");
      for (auto &call : take()) restored.push_back(call);
      EXPECT_EQ(restored, c.at_restore);
      EXPECT_EQ(own.playback().get(), c.speakers);
      EXPECT_EQ(own.microphone().get(), c.microphone);
    }
    checked.unbind();
  }
}

// Looks for single parts of the message rather than the whole text, so the wording around them may
// change. The server's own failure text must appear in it.
TEST(AudioServiceFailure, SaysWhatFailedAndWhatToDo) {
  const auto speakers = audio_service_failure(false, "pulsesink: Failed to connect: Connection refused");
  EXPECT_EQ(speakers.title, "Speakers Not Shared");
  for (const char *part : {"sound server", "Connection refused", "pulseaudio --start", "Speakers again"})
    EXPECT_NE(speakers.text.find(part), std::string::npos) << part << " missing in: " << speakers.text;
  const auto microphone = audio_service_failure(true, "pulsesrc: Failed to connect");
  EXPECT_EQ(microphone.title, "Microphone Not Shared");
  for (const char *part : {"microphone input", "pulsesrc: Failed to connect", "Microphone again"})
    EXPECT_NE(microphone.text.find(part), std::string::npos) << part << " missing in: " << microphone.text;
}

TEST(SmartcardServiceFailure, SaysWhatFailedAndWhatToDo) {
  const auto no_service = smartcard_service_failure(0x8010001D);
  EXPECT_EQ(no_service.title, "Smartcard Not Shared");
  for (const char *part : {"pcscd", "is not running", "0x8010001D", "systemctl start pcscd.socket", "Smartcard again"})
    EXPECT_NE(no_service.text.find(part), std::string::npos) << part << " missing in: " << no_service.text;
  // For another code the message still shows the number in hexadecimal, but it must not claim that
  // the service is not running, because this code does not say so.
  const auto other = smartcard_service_failure(0x80100001);
  EXPECT_NE(other.text.find("0x80100001"), std::string::npos) << other.text;
  EXPECT_EQ(other.text.find("is not running"), std::string::npos) << other.text;
}

TEST_F(SettingsBindingTest, WebcamByAnUnknownNameStaysDetached) {
  zul::testing::LogCapture logs;
  // Calls the handler directly, without bindSettings, so the detach is the only call to expect.
  // The old camera is let go before the new name is looked up, which is why an unknown name still
  // detaches.
  binding.handleWebcamDeviceChange(std::string("Nope"));
  EXPECT_EQ(take(), std::vector<std::string>{"detach"});
  bool found = false;
  for (const auto &r : logs.records()) found |= r.message == "Webcam device not found: Nope";
  EXPECT_TRUE(found);
  binding.handleWebcamDeviceChange(std::nullopt);
  EXPECT_EQ(take(), std::vector<std::string>{"detach"});
}

TEST_F(SettingsBindingTest, AGoneClientMakesHandlersDoNothing) {
  binding.bindSettings(client);
  take();
  // From here the client callback returns null. The loop must be run directly, since take() would
  // go through the empty pointer.
  client.reset();
  settings.set_microphone(true);
  settings.set_high_pixel_density(true);
  loop.run_posted();  // nothing to reach, nothing sent (and nothing freed is touched)
  // The density change still reaches the session, because these requests do not go through the
  // client.
  EXPECT_EQ(session_calls, (std::vector<std::string>{"rebuild", "schedule_if_auto"}));
}

// The chosen camera gone from the session's list after it was listed is an
// unplug: said once and shown as no camera, the stored choice kept. A list
// that never held it, a camera not chosen, or a list emptied while the
// session is not connected (as it ends) say nothing.
// The camera chosen before (stored) is attached again when a new
// connection's camera status first becomes available (the session's start,
// each reconnection): it stayed detached while the menu named it.
TEST(SettingsBindingWebcam, StoredCameraAttachedAgainForANewConnection) {
  struct Case {
    const char *what;
    std::optional<std::string> stored;
    bool in_use_elsewhere;
    std::vector<std::string> calls;
    std::optional<std::string> shown;
  };
  // The camera in use elsewhere is neither attached nor detached and stays named in the menu,
  // while one that is not listed is detached and no longer shown. In both cases the stored name
  // must survive.
  const std::vector<Case> cases = {
      {"listed", "USB Camera", false, {"detach", "attach USB Camera"}, "USB Camera"},
      {"in use by another window", "USB Camera", true, {}, "USB Camera"},
      {"not listed", "Old Camera", false, {"detach"}, std::nullopt},
      {"none stored", std::nullopt, false, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    zul::test::TempDir dir;
    UserDefaults defaults{dir.path() + "/defaults.ini"};
    Settings settings{CommandLineOptions{}, defaults};
    if (c.stored) settings.set_webcam(c.stored);
    ManualMainLoop loop;
    auto client = std::make_shared<RecordingControls>();
    Observable<std::vector<std::string>> webcams{{"FaceTime", "USB Camera"}};
    SettingsBinding::Session session;
    session.client = [&] { return client.get(); };
    session.webcams = &webcams;
    SettingsBinding binding{settings, loop, std::move(session)};
    binding.bindSettings(client);
    loop.run_posted();
    // Drops what bindSettings sent, so the comparison covers restoreWebcam alone.
    client->calls.clear();
    binding.restoreWebcam(c.in_use_elsewhere);
    loop.run_posted();
    EXPECT_EQ(client->calls, c.calls);
    EXPECT_EQ(settings.webcam().get(), c.shown);
    EXPECT_EQ(UserDefaults(dir.path() + "/defaults.ini").string("connectionWebcam").value_or(""),
              c.stored.value_or("")) << "the stored choice was changed";
    binding.unbind();
  }
}

TEST(SettingsBindingWebcam, UnpluggedCameraIsSaidOnce) {
  struct Case {
    const char *what;
    std::optional<std::string> chosen;
    std::vector<std::vector<std::string>> lists;  // in turn, after the first
    bool connected;
    int said;
    bool chosen_in_the_session = false;  // else before it
  };
  // In the first row both lists lack the camera, yet only the first one is a change from present
  // to absent, so it is reported once. In the last row the list is just as empty, but the session
  // is not connected, so nothing is said.
  const std::vector<Case> cases = {
      {"unplugged", "USB Camera", {{"FaceTime"}, {}}, true, 1},
      {"chosen in the session, unplugged", "USB Camera", {{"FaceTime"}}, true, 1, true},
      {"another camera unplugged", "USB Camera", {{"USB Camera"}}, true, 0},
      {"never listed", "Old Camera", {{"FaceTime"}, {}}, true, 0},
      {"none chosen", std::nullopt, {{"FaceTime"}, {}}, true, 0},
      {"the session ending", "USB Camera", {{}}, false, 0},
  };
  for (const Case &c : cases) {
    zul::test::TempDir dir;
    UserDefaults defaults{dir.path() + "/defaults.ini"};
    Settings settings{CommandLineOptions{}, defaults};
    if (c.chosen && !c.chosen_in_the_session) settings.set_webcam(c.chosen);
    ManualMainLoop loop;
    auto client = std::make_shared<RecordingControls>();
    Observable<std::vector<std::string>> webcams{{"FaceTime", "USB Camera"}};
    bool connected = true;
    std::vector<std::string> said;
    SettingsBinding::Session session;
    session.client = [&] { return client.get(); };
    session.webcams = &webcams;
    session.webcam_unplugged = [&](const std::string &name) { said.push_back(name); };
    session.connected = [&] { return connected; };
    SettingsBinding binding{settings, loop, std::move(session)};
    binding.bindSettings(client);
    loop.run_posted();
    if (c.chosen_in_the_session) {
      settings.set_webcam(c.chosen);
      loop.run_posted();
    }
    // Changed after binding and before the lists, so the state must be looked up when a list
    // arrives.
    connected = c.connected;
    for (const auto &list : c.lists) {
      webcams.set(list);
      loop.run_posted();
    }
    EXPECT_EQ(static_cast<int>(said.size()), c.said) << c.what;
    if (c.said > 0) {
      EXPECT_EQ(said[0], *c.chosen) << c.what;
      EXPECT_EQ(settings.webcam().get(), std::nullopt) << c.what;
      EXPECT_EQ(defaults.string("connectionWebcam"), c.chosen) << c.what << ": the stored choice stays";
    } else {
      // Where nothing is said, the shown choice stays as it was, even for a camera that was never
      // in a list. Here only a loss seen while connected clears it.
      EXPECT_EQ(settings.webcam().get(), c.chosen) << c.what;
    }
    binding.unbind();
  }
}

}  // namespace
}  // namespace zul::viewer::session
