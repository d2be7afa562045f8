/*
 * Tests how a session handles the keyboard: resolving and registering shortcuts, grabbing all
 * keys, spotting the Control and Alt release chord, counting who has released the hide shortcut,
 * prompting before an action, and hiding and restoring the window. The objects under test reach
 * the desktop through callbacks or the ShortcutKeyboard interface, so the fixtures record requests
 * and the tests report the outcomes by hand. Shortcuts are resolved first and registered later,
 * which a successful grab does. The hide sequence moves on only when it is told that a window step
 * has finished.
 */
#include "session/model/session_keyboard.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace zul::viewer::session {
namespace {

// Each message ends in a newline, so a searched text without one cannot match across two records.
std::string all_logs(zul::testing::LogCapture &capture) {
  std::string out;
  for (const auto &r : capture.records()) out += r.message + "\n";
  return out;
}
bool logged(zul::testing::LogCapture &capture, const std::string &text) {
  return all_logs(capture).find(text) != std::string::npos;
}

// Joins the names in the shortcut's own key order, as in "Shift+Control+F8". The recording
// keyboard uses this text to look up handlers and refusals, so a test must spell the keys in the
// same order.
std::string keys_of(const ZulCocoaShortcut &s) {
  std::string out;
  for (const auto &k : s.keys()) out += (out.empty() ? "" : "+") + k->keyName();
  return out;
}

// The framework keyboard, recording what it is asked.
class RecordingKeyboard final : public ShortcutKeyboard {
 public:
  std::vector<std::string> registered, unregistered;
  std::map<std::string, std::function<void()>> handlers;
  // Joined key names that register_shortcut turns down. A refused shortcut is recorded nowhere, so
  // registered and handlers hold accepted ones only.
  std::set<std::string> refuse;
  bool grab_result = true;
  std::vector<bool> grabs;
  int sas = 0, lock = 0;
  bool register_shortcut(const ZulCocoaShortcut &s, std::function<void()> handler) override {
    const auto k = keys_of(s);
    if (refuse.count(k)) return false;
    registered.push_back(k);
    // Kept so that a test can press the shortcut by calling the handler.
    handlers[k] = std::move(handler);
    return true;
  }
  bool unregister_shortcut(const ZulCocoaShortcut &s) override {
    unregistered.push_back(keys_of(s));
    return true;
  }
  bool set_grab_all_keys(bool grab) override {
    grabs.push_back(grab);
    // Only taking the grab can fail; letting go succeeds whatever grab_result says. The request is
    // recorded in both cases.
    return grab ? grab_result : true;
  }
  void send_sas() override { ++sas; }
  void send_lock_session() override { ++lock; }
};

using Text = std::optional<std::string>;
// An empty optional leaves that shortcut out. SAS takes a flag instead of a text because its keys
// are fixed.
ShortcutSources sources(bool sas, Text os_lock, Text fullscreen, Text all) {
  ShortcutSources s;
  s.sas = sas, s.os_lock = std::move(os_lock), s.fullscreen = std::move(fullscreen), s.fullscreen_all = std::move(all);
  return s;
}

// The actions keep a reference to hits, so the map must outlive the last use of a handler made
// from them.
ShortcutActions counting(std::map<std::string, int> &hits) {
  return {[&] { ++hits["relative"]; }, [&] { ++hits["sas"]; }, [&] { ++hits["lock"]; },
          [&] { ++hits["fullscreen"]; }, [&] { ++hits["all"]; }};
}

TEST(SessionShortcutsTest, OnlyRelativeModeByDefault) {
  SessionShortcuts shortcuts;
  std::map<std::string, int> hits;
  shortcuts.resolve({}, counting(hits));
  // Relative mode has no entry among the sources, so it is resolved even when they are all empty.
  EXPECT_EQ(shortcuts.resolved_names(), std::vector<std::string>{"relative mode"});
  EXPECT_EQ(shortcuts.texts().relative_mode, "\u21E7\u2303F8");
  EXPECT_FALSE(shortcuts.texts().sas);
  EXPECT_FALSE(shortcuts.texts().fullscreen);
}

TEST(SessionShortcutsTest, SasShortcutReadsControlOptionEnd) {
  SessionShortcuts shortcuts;
  std::map<std::string, int> hits;
  shortcuts.resolve(sources(true, {}, {}, {}), counting(hits));
  // The symbols are Control, Option and End, in that order.
  EXPECT_EQ(shortcuts.texts().sas, "\u2303\u2325\u2913");
  EXPECT_EQ(shortcuts.resolved_names(), (std::vector<std::string>{"relative mode", "SAS"}));
}

// The keys a menu shows are the ones kept: a shortcut skipped for its
// overlap shows none (it would name a key that does another thing), and a
// clear leaves none.
TEST(SessionShortcutsTest, MenuKeysOfTheKeptShortcuts) {
  SessionShortcuts shortcuts;
  std::map<std::string, int> hits;
  // Shift+F9 is asked for twice. The lock is resolved before full screen on all monitors, so it
  // keeps the keys and the later one ends up with none. OS in a source text becomes Super in the
  // menu text.
  shortcuts.resolve(sources(true, "Shift+F9", "Shift+OS+F11", "Shift+F9"), counting(hits));
  const auto &m = shortcuts.menu_keys();
  EXPECT_EQ(m.relative_mode, "<Shift><Control>F8");
  EXPECT_EQ(m.sas, "<Control><Alt>End");
  EXPECT_EQ(m.os_lock, "<Shift>F9");
  EXPECT_EQ(m.fullscreen, "<Shift><Super>F11");
  EXPECT_FALSE(m.fullscreen_all);
  shortcuts.clear();
  EXPECT_EQ(shortcuts.menu_keys(), ShortcutTexts{});
}

TEST(SessionShortcutsTest, AcceleratorTable) {
  struct Case {
    const char *what;
    ShortcutSources sources;
    std::vector<std::string> names;
    // An empty text means that the row does not look at the log, not that the log must be silent.
    const char *log;  // a warning that must be there ("" none)
  } cases[] = {
      {"fullscreen on Shift+F11", sources(false, {}, "Shift+F11", {}), {"relative mode", "fullscreen"}, ""},
      {"same keys twice: the later is skipped",
       sources(false, {}, "Shift+F11", "Shift+F11"),
       {"relative mode", "fullscreen"},
       "Skipping fullscreen all shortcut: overlaps with an existing shortcut"},
      {"a single letter is no accelerator", sources(false, {}, "A", {}), {"relative mode"}, "Invalid fullscreen shortcut 'A'"},
      {"lock and all monitors", sources(false, "Shift+F9", {}, "Shift+F12"),
       {"relative mode", "OS lock", "fullscreen all"}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zul::testing::LogCapture capture;
    SessionShortcuts shortcuts;
    std::map<std::string, int> hits;
    shortcuts.resolve(c.sources, counting(hits));
    EXPECT_EQ(shortcuts.resolved_names(), c.names);
    if (*c.log) {
      EXPECT_TRUE(logged(capture, c.log)) << all_logs(capture);
    }
  }
}

TEST(SessionShortcutsTest, OverlongAndControlBytesAreCutAndEscaped) {
  zul::testing::LogCapture capture;
  SessionShortcuts shortcuts;
  std::map<std::string, int> hits;
  // The text is 1007 characters long: six for "Shift+", the newline and 1000 letters. The newline
  // must reach the log as the visible characters \x0a, so that a setting cannot break a log line
  // in two.
  std::string text = "Shift+\n" + std::string(1000, 'x');
  shortcuts.resolve(sources(false, {}, text, {}), counting(hits));
  EXPECT_EQ(shortcuts.resolved_names(), std::vector<std::string>{"relative mode"});
  EXPECT_TRUE(logged(capture, "Invalid fullscreen shortcut 'Shift+\\x0a")) << all_logs(capture);
  // Bounds how much of the refused text is logged without pinning the exact length of the cut.
  EXPECT_FALSE(logged(capture, std::string(300, 'x')));
}

TEST(SessionShortcutsTest, UnknownKeyNamesShowUpperCase) {
  // Names are matched whatever their case: "shift" still gets its symbol, while "f8" has none and
  // is shown in upper case.
  KeyboardShortcut s({ZulCocoaShorcutKeyItem::initWith("shift", 4), ZulCocoaShorcutKeyItem::initWith("f8", 0)}, "x");
  EXPECT_EQ(s.displayString(), "\u21E7F8");
  KeyboardShortcut os({ZulCocoaShorcutKeyItem::initWith("OS", 4), ZulCocoaShorcutKeyItem::initWith("End", 0)}, "y");
  EXPECT_EQ(os.displayString(), "\u2318\u2913");
}

TEST(SessionShortcutsTest, RegistersOncePerGrabAndUnregistersOnlyWhatWasAccepted) {
  zul::testing::LogCapture capture;
  SessionShortcuts shortcuts;
  std::map<std::string, int> hits;
  shortcuts.resolve(sources(true, {}, "Shift+F11", {}), counting(hits));
  RecordingKeyboard keyboard;
  // The refused shortcut sits between the two accepted ones, so this also shows that registration
  // goes on after a failure.
  keyboard.refuse = {"Control+Alt+End"};
  shortcuts.register_all(&keyboard);
  EXPECT_EQ(shortcuts.registered_names(), (std::vector<std::string>{"relative mode", "fullscreen"}));
  EXPECT_TRUE(logged(capture, "Failed to register SAS shortcut"));
  shortcuts.register_all(&keyboard);  // again: nothing
  EXPECT_EQ(keyboard.registered.size(), 2u);
  // The handler given to the keyboard leads to the action passed to resolve, and it works for
  // repeated presses.
  keyboard.handlers["Shift+Control+F8"]();
  keyboard.handlers["Shift+Control+F8"]();
  EXPECT_EQ(hits["relative"], 2);
  shortcuts.unregister_all(&keyboard);
  // Only the two accepted shortcuts are handed back, in the order of their registration; the
  // refused Control+Alt+End is left out.
  EXPECT_EQ(keyboard.unregistered, (std::vector<std::string>{"Shift+Control+F8", keyboard.registered[1]}));
  shortcuts.unregister_all(&keyboard);  // nothing registered: nothing
  EXPECT_EQ(keyboard.unregistered.size(), 2u);
}

struct GrabFixture {
  SessionShortcuts shortcuts;
  // The second counter rises only when an alert was really up, so a dismiss call with nothing
  // showing does not count.
  int raised = 0, dismissed = 0;
  bool alert = false;
  // Built after shortcuts, which it takes in its constructor. The callbacks raise the alert,
  // dismiss it and tell whether it is up, all through the flag above.
  KeyboardGrab grab{shortcuts,
                    {[this] { ++raised, alert = true; }, [this] { if (alert) ++dismissed; alert = false; },
                     [this] { return alert; }}};
  RecordingKeyboard keyboard;
  GrabFixture() {
    std::map<std::string, int> hits;
    // Empty sources leave relative mode as the one shortcut, so one registered name means that the
    // grab was taken. The actions are empty because no grab test presses a key.
    shortcuts.resolve({}, {});
  }
};

TEST(KeyboardGrabTest, WantedMatrix) {
  using M = GrabKeyboardMode;
  // Three modes and four flags make 48 combinations. Each gets a fresh fixture, so an earlier grab
  // cannot colour the next result.
  for (const M mode : {M::Never, M::OnFullscreen, M::Always})
    for (int key = 0; key < 2; ++key)
      for (int fs = 0; fs < 2; ++fs)
        for (int conn = 0; conn < 2; ++conn)
          for (int several = 0; several < 2; ++several) {
            // Across several windows (one per monitor) no grab, in any mode.
            const bool expected = several ? false
                                  : mode == M::Always       ? key && conn
                                  : mode == M::OnFullscreen ? key && fs && conn
                                                            : false;
            SCOPED_TRACE(::testing::Message() << int(mode) << key << fs << conn << several);
            GrabFixture f;
            f.grab.update({mode, key == 1, fs == 1, conn == 1, true, several == 1}, &f.keyboard);
            // An update passes its decision to the keyboard exactly once, also when no grab is
            // wanted; it then asks for false.
            ASSERT_EQ(f.keyboard.grabs, std::vector<bool>{expected});
            EXPECT_EQ(f.shortcuts.registered_names().size(), expected ? 1u : 0u);
          }
}

TEST(KeyboardGrabTest, ARefusedGrabIsReportedOnceAndWithdrawnOnSuccess) {
  GrabFixture f;
  f.keyboard.grab_result = false;
  // The mode is Always, so the grab is wanted although the third value says that the window is not
  // in full screen. The flag for several windows is left at its default.
  const KeyboardGrab::Inputs in{GrabKeyboardMode::Always, true, false, true, true};
  f.grab.update(in, &f.keyboard);
  f.grab.update(in, &f.keyboard);
  EXPECT_EQ(f.raised, 1);
  EXPECT_TRUE(f.shortcuts.registered_names().empty());
  f.keyboard.grab_result = true;
  // The same inputs succeed now: the alert goes away, and only at this point is the shortcut
  // registered.
  f.grab.update(in, &f.keyboard);
  EXPECT_EQ(f.dismissed, 1);
  EXPECT_EQ(f.shortcuts.registered_names().size(), 1u);
}

TEST(KeyboardGrabTest, UntrustedRefusalRaisesNothingAndReleaseKeepsTheAlert) {
  GrabFixture f;
  f.keyboard.grab_result = false;
  // The fifth value is false here, which keeps the refused grab quiet. The next update sets it to
  // true and the alert appears, so the quiet refusal was not remembered as already reported.
  f.grab.update({GrabKeyboardMode::Always, true, false, true, false}, &f.keyboard);
  EXPECT_EQ(f.raised, 0);
  f.grab.update({GrabKeyboardMode::Always, true, false, true, true}, &f.keyboard);
  EXPECT_EQ(f.raised, 1);
  f.grab.update({GrabKeyboardMode::Never, true, false, true, true}, &f.keyboard);
  EXPECT_TRUE(f.alert);  // not wanted: the alert stays
  f.grab.update({GrabKeyboardMode::Always, true, false, true, true}, nullptr);
  EXPECT_FALSE(f.alert);  // no client while wanted withdraws it
}

TEST(ReleaseChordTest, CtrlAndAltAloneReleaseOnceAndAnyOtherKeySpoilsTheChord) {
  using K = ReleaseChord::Key;
  // C/A/X: Control, Alt, any other key; lower case a press, upper a release
  // ("c" Control down, "C" Control up). `fires` marks the events that act.
  struct Case {
    // Both strings run in step, one mark for each event. In "caAC" the two presses give "__", the
    // first release fires with "^" and the second gives "_".
    const char *name, *events, *fires;
  };
  // Firing happens on the first release, whichever modifier it is, and another key pressed in
  // between spoils the chord. It can fire again only after both modifiers are up: in "caAaAC"
  // Control stays down, so the second release of Alt does nothing.
  const Case cases[] = {
      {"ctrl then alt, alt up first", "caAC", "__^_"},
      {"alt then ctrl, ctrl up first", "acCA", "__^_"},
      {"ctrl then alt, ctrl up first", "caCA", "__^_"},
      {"held keys repeat", "ccaaAC", "____^_"},
      {"ctrl+alt+del", "caxXAC", "______"},
      {"ctrl+c then alt", "cxXaAC", "______"},
      {"a key while both are down", "caxAXC", "______"},
      {"alt alone", "aA", "__"},
      {"ctrl alone", "cC", "__"},
      {"twice in a row", "caACcaAC", "__^___^_"},
      {"a key between two chords", "caACxXcaAC", "__^_____^_"},
      {"the second modifier re-pressed after firing", "caAaAC", "__^___"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseChord chord;
    std::string fired;
    for (const char *e = c.events; *e; ++e) {
      // The cast matters because tolower is undefined for negative values other than EOF, and char
      // may be signed. An event equal to its lower-case form is a press.
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*e)));
      const K key = lower == 'c' ? K::Control : lower == 'a' ? K::Alt : K::Other;
      fired += chord.key(key, *e == lower) ? '^' : '_';
    }
    EXPECT_EQ(fired, c.fires);
  }
  // Focus lost mid-chord: nothing held is remembered.
  ReleaseChord chord;
  chord.key(K::Control, true);
  chord.key(K::Alt, true);
  // Without the reset the next release of Alt would fire, as it does in "caAC".
  chord.reset();
  EXPECT_FALSE(chord.key(K::Alt, false));
  EXPECT_FALSE(chord.key(K::Control, false));
}

TEST(ReleaseChordTest, OnlyTheKeyRightAfterTheChordFollowsIt) {
  using K = ReleaseChord::Key;
  // As above; `follows` marks the other keys' presses that come right after
  // the chord (the viewer's own F10 there).
  struct Case {
    const char *name, *events, *follows;
  };
  // Releasing the second modifier keeps the state alive, and pressing a modifier ends it: "caACxX"
  // marks the x, while "caACcCxX" does not.
  const Case cases[] = {
      {"the key after the chord", "caACxX", "____^_"},
      {"the chord's second release comes after the key", "caAxCX", "___^__"},
      {"only the first key after it", "caACxXxX", "____^___"},
      {"no chord before", "xXcCxX", "______"},
      {"a spoilt chord", "caxXACxX", "________"},
      {"a modifier pressed again between", "caACcCxX", "________"},
      {"the chord again after a key", "caACxXcaACxX", "____^_____^_"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseChord chord;
    std::string follows;
    for (const char *e = c.events; *e; ++e) {
      const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(*e)));
      const K key = lower == 'c' ? K::Control : lower == 'a' ? K::Alt : K::Other;
      const bool press = *e == lower;
      // Asked before the event is fed in, because the key itself uses up the state. In "caACxXxX"
      // the first x is marked and the second is not; asking after key() would miss the first as
      // well.
      follows += key == K::Other && press && chord.just_acted() ? '^' : '_';
      chord.key(key, press);
    }
    EXPECT_EQ(follows, c.follows);
  }
  // The window left between the chord and the key: the key is the remote's.
  ReleaseChord chord;
  chord.key(K::Control, true);
  chord.key(K::Alt, true);
  EXPECT_TRUE(chord.key(K::Alt, false));
  chord.key(K::Control, false);
  // Releasing Control alone would leave just_acted true, as the first row shows, so it is the
  // reset that clears it.
  chord.reset();
  EXPECT_FALSE(chord.just_acted());
}

TEST(AppHideShortcutTest, CountOverTwoSeamlessWindows) {
  std::vector<bool> applied;
  // The callback gets true when the shortcut is released and false when it is restored. It runs
  // only when the count leaves zero or returns to it, not for the steps between.
  AppHideShortcut h([&](bool released) { applied.push_back(released); });
  // The count must not drop below zero here. At minus one, the first real release would only bring
  // it back to zero and would not be applied.
  h.set_enabled(true);  // nothing held: nothing
  EXPECT_TRUE(applied.empty());
  h.set_enabled(false);  // first window releases
  h.set_enabled(false);  // second only counts
  EXPECT_EQ(applied, std::vector<bool>{true});
  EXPECT_EQ(h.count(), 2);
  h.set_enabled(true);  // one leaves: still released
  EXPECT_EQ(applied, std::vector<bool>{true});
  h.set_enabled(true);  // both left: restored
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.count(), 0);
}

TEST(AccessibilityGateTest, PromptOnceThenActionAfterItCloses) {
  bool dismissed = false;
  std::function<void()> closed;
  std::vector<std::function<void()>> posted;
  int sheets_cleared = 0, runs = 0;
  // The first callback answers false throughout, so the dismissed flag alone decides: the first
  // run shows the prompt and holds the action back, the second runs its action at once.
  AccessibilityGate gate({[] { return false; }, [&] { return dismissed; }, [&] { dismissed = true; },
                          [&](std::function<void()> c) { closed = std::move(c); }, [&] { ++sheets_cleared; },
                          [&](std::function<void()> w) { posted.push_back(std::move(w)); }});
  gate.run([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(closed);
  // Closing the sheet clears it and posts the held action instead of calling it directly.
  closed();
  EXPECT_EQ(sheets_cleared, 1);
  EXPECT_EQ(runs, 0);  // posted: after the sheet has gone
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(runs, 1);
  // Emptied so that a second prompt would show up as closed being set again.
  closed = nullptr;
  gate.run([&] { ++runs; });
  EXPECT_FALSE(closed);
  EXPECT_EQ(runs, 2);
}

// The window callbacks only record what was asked. A test reports that a step has finished through
// the did_ methods, so it controls the order and can leave a report out.
struct HideFixture {
  std::vector<std::string> calls;
  bool seamless = false, multi = false, client = true, remembered = false, restores = true;
  // The request to return to several monitors is kept here in remembered; the sequence sets, reads
  // and clears it through callbacks. The callbacks are matched by position, so their order must
  // follow the constructor's.
  HideSequence seq{{[this] { return seamless; }, [this] { calls.push_back("hide_app"); }, [this] { return multi; },
                    [this] { calls.push_back("exit_multi"); }, [this] { calls.push_back("exit_full"); },
                    [this] { calls.push_back("miniaturize"); }, [this] { calls.push_back("enter_full"); },
                    [this] { return client; }, [this] { remembered = true; }, [this] { return remembered; },
                    [this] {
                      // Recorded before the answer is given, so a failed attempt shows in calls
                      // too.
                      calls.push_back("restore");
                      return restores;
                    },
                    [this] { remembered = false; }}};
};

TEST(HideSequenceTest, FullScreenHideAndRestore) {
  HideFixture f;
  f.seq.hideApp();
  f.seq.hideApp();  // twice quickly: one sequence
  EXPECT_EQ(f.calls, std::vector<std::string>{"exit_full"});
  // Each report triggers the next request: leaving full screen leads to miniaturize, and the
  // sequence then waits until the window is brought back, which leads to enter_full.
  f.seq.did_exit_full_screen();
  f.seq.did_miniaturize();
  EXPECT_EQ(f.seq.step(), HideSequence::Step::WaitingForRestore);
  f.seq.did_deminiaturize();
  f.seq.did_enter_full_screen();
  EXPECT_FALSE(f.seq.running());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"exit_full", "miniaturize", "enter_full"}));
}

TEST(HideSequenceTest, MultiMonitorRestoresTheSameMonitorsOrFallsBack) {
  for (const bool restores : {true, false}) {
    HideFixture f;
    f.multi = true;
    f.restores = restores;
    f.seq.hideApp();
    f.seq.did_exit_full_screen();
    f.seq.did_miniaturize();
    f.seq.did_deminiaturize();
    std::vector<std::string> expected{"exit_multi", "miniaturize", "restore"};
    // When the monitors cannot be restored, full screen is asked for after the failed attempt.
    if (!restores) expected.push_back("enter_full");
    EXPECT_EQ(f.calls, expected);
    // The sequence is over as soon as the window is back, without a did_enter_full_screen report,
    // even when the fallback has just asked for full screen.
    EXPECT_FALSE(f.seq.running());
  }
}

// A hide in multi-monitor mode that the session's end cut short leaves no
// request behind: the next hide, out of the mode, comes back to full screen
// on its own monitor, not to the monitors of the earlier one.
TEST(HideSequenceTest, AHideOutOfMultiMonitorForgetsAnEarlierRequest) {
  HideFixture f;
  f.multi = true;
  f.seq.hideApp();
  f.seq.cancel();
  f.multi = false;
  // Drops the exit_multi of the first hide, so that only the second one is compared.
  f.calls.clear();
  f.seq.hideApp();
  f.seq.did_exit_full_screen();
  f.seq.did_miniaturize();
  f.seq.did_deminiaturize();
  // Had the earlier request survived the cancel, the last call would be restore instead of
  // enter_full.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"exit_full", "miniaturize", "enter_full"}));
}

TEST(HideSequenceTest, SeamlessHidesTheApplicationAndCancelStops) {
  HideFixture f;
  f.seamless = true;
  f.seq.hideApp();
  // A seamless session hides the whole application, so none of the window steps are asked for.
  EXPECT_EQ(f.calls, std::vector<std::string>{"hide_app"});
  HideFixture g;
  g.seq.hideApp();
  g.seq.cancel();
  // The exit was requested before the cancel, so its report can still arrive. It must not carry
  // the sequence on to miniaturize.
  g.seq.did_exit_full_screen();
  EXPECT_EQ(g.calls, std::vector<std::string>{"exit_full"});
}

}  // namespace
}  // namespace zul::viewer::session
