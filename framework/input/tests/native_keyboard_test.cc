// The native keyboard translation on fixed XKB keymaps (never the
// machine's): a US Macintosh layout whose third level is Option's (dead
// acute on Option-e, pound on Option-3), a Korean source, and the edge
// cases of the translation as one table of native events to the keyboard
// messages they send.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keys/native_keyboard.hpp"
#include "keys/xkb_layout_service.hpp"
#include "keys/xkb_names.hpp"

namespace zul::input::keys {
namespace {

constexpr std::uint64_t kCaps = 1u << 16, kShift = 1u << 17, kControl = 1u << 18, kOption = 1u << 19,
                        kCommand = 1u << 20;
constexpr VKeyCode kA = 0, kF = 3, kX = 7, kC = 8, kE = 14, kQ = 12, k1 = 18, k3 = 20, kF11 = 103;
constexpr VKeyCode kCommandL = 55, kShiftL = 56, kCapsLock = 57, kOptionL = 58, kControlL = 59, kOptionR = 61,
                   kControlR = 62;

Key special(const char *name, KeyboardLocation location, std::uint32_t code = KEYCODE_INVALID) {
  return Key{name, location, code, true};
}
Key typed(const std::string &text, KeyboardLocation location = KeyboardLocation::Standard) {
  return Key{text, location, KEYCODE_INVALID, false};
}
KeyboardMessage press(Key k) { return KeyPressMessage{std::move(k)}; }
KeyboardMessage release(Key k) { return KeyReleaseMessage{std::move(k)}; }
KeyboardMessage caps(bool on = false) { return CapsLockStateMessage{on}; }

std::string describe(const std::vector<KeyboardMessage> &messages) {
  std::string out;
  for (const auto &m : messages) {
    if (auto *p = std::get_if<KeyPressMessage>(&m)) out += "press(" + p->key.name + "," + std::to_string(int(p->key.location)) + "," + std::to_string(p->key.physical_key_code) + (p->key.is_special ? ",special" : "") + ") ";
    else if (auto *r = std::get_if<KeyReleaseMessage>(&m)) out += "release(" + r->key.name + "," + std::to_string(int(r->key.location)) + "," + std::to_string(r->key.physical_key_code) + (r->key.is_special ? ",special" : "") + ") ";
    else if (auto *c = std::get_if<CapsLockStateMessage>(&m))
      out += std::string(c->on ? "caps(on" : "caps(off") + (c->num_lock ? *c->num_lock ? ",num on) " : ",num off) " : ") ");
    else if (std::holds_alternative<LayoutUpdateMessage>(m)) out += "layout ";
    else out += "other ";
  }
  return out;
}

class NativeKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<XkbLayoutService>("en_US.UTF-8");
    ASSERT_TRUE(service_->set_layout({"evdev", "pc105", "us", "mac", ""}).is_ok());
    keyboard_ = std::make_unique<NativeKeyboard>(
        [this](KeyboardMessage m) -> wuk::Result<wuk::Ok, std::string> {
          sent_.push_back(std::move(m));
          return wuk::Ok{};
        },
        service_, raw_);
    keyboard_->sync_keyboard_layout();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<LayoutUpdateMessage>(sent_[0]));
    sent_.clear();
  }

  // A modifier key goes down or up with the flags after the change.
  std::vector<KeyboardMessage> flags(VKeyCode code, std::uint64_t flags_after, bool down) {
    service_->set_key_pressed(code, down);
    return run({code, flags_after, std::nullopt, std::nullopt, false}, NativeKeyboard::FlagsChanged);
  }
  std::vector<KeyboardMessage> key(VKeyCode code, std::uint64_t flags, bool down, std::string characters,
                                   std::string ignoring) {
    service_->set_key_pressed(code, down);
    return run({code, flags, std::move(characters), std::move(ignoring), false},
               down ? NativeKeyboard::KeyDown : NativeKeyboard::KeyUp);
  }
  std::vector<KeyboardMessage> run(const NativeKeyEvent &event, int kind) {
    sent_.clear();
    keyboard_->send_keyboard_event(event, kind);
    return std::move(sent_);
  }

  std::shared_ptr<XkbLayoutService> service_;
  std::shared_ptr<std::atomic<bool>> raw_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<NativeKeyboard> keyboard_;
  std::vector<KeyboardMessage> sent_;
};

#define EXPECT_SENT(got, ...)                                       \
  do {                                                              \
    const std::vector<KeyboardMessage> want_{__VA_ARGS__};          \
    EXPECT_TRUE((got) == want_) << "sent " << describe(got)        \
                                << "\nwant " << describe(want_);    \
  } while (0)

TEST_F(NativeKeyboardTest, ShiftThenA) {
  EXPECT_SENT(flags(kShiftL, kShift, true), caps(), press(special("Shift", KeyboardLocation::Left)));
  EXPECT_SENT(key(kA, kShift, true, "A", "A"), caps(), press(typed("A")));
  EXPECT_SENT(flags(kShiftL, 0, false), caps(), release(special("Shift", KeyboardLocation::Left)));
  // The remembered "A", though Shift is up now.
  EXPECT_SENT(key(kA, 0, false, "a", "a"), caps(), release(typed("A")));
  EXPECT_EQ(keyboard_->pressed_key_count(), 0u);
}

// Control takes the unmodified character ("f" for Ctrl+Shift+F); let go
// before the letter, the letter's release must still name "f", not the
// "F" it types without Control, or a server typing characters keeps "f"
// down.
TEST_F(NativeKeyboardTest, ReleaseNamesWhatThePressSentWhenModifiersGoFirst) {
  flags(kControlL, kControl, true);
  flags(kShiftL, kControl | kShift, true);
  EXPECT_SENT(key(kF, kControl | kShift, true, "F", "f"), caps(), press(typed("f")));
  flags(kShiftL, kControl, false);
  flags(kControlL, 0, false);
  EXPECT_SENT(key(kF, 0, false, "f", "f"), caps(), release(typed("f")));
}

TEST_F(NativeKeyboardTest, DeadKeyWithOptionLocal) {
  keyboard_->set_option_key_mode(OptionKeyMode::Local);
  EXPECT_SENT(flags(kOptionL, kOption, true), caps(), press(special("Alt", KeyboardLocation::Left)));
  // Option-e is a dead key: the Control wrap with nothing inside.
  const Key control = special("Control", KeyboardLocation::Left);
  EXPECT_SENT(key(kE, kOption, true, "", "e"), caps(), press(control), release(control));
  EXPECT_NE(keyboard_->dead_key_state(), 0u);
  EXPECT_SENT(key(kE, kOption, false, "", "e"), caps());
  EXPECT_SENT(flags(kOptionL, 0, false), caps(), release(special("Alt", KeyboardLocation::Left)));
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(typed("\u00E9")));
  EXPECT_EQ(keyboard_->dead_key_state(), 0u);
  EXPECT_SENT(key(kE, 0, false, "e", "e"), caps(), release(typed("\u00E9")));
}

TEST_F(NativeKeyboardTest, DeadKeyThenAKeyItDoesNotComposeWith) {
  keyboard_->set_option_key_mode(OptionKeyMode::Local);
  flags(kOptionL, kOption, true);
  key(kE, kOption, true, "", "e");
  key(kE, kOption, false, "", "e");
  flags(kOptionL, 0, false);
  EXPECT_SENT(key(kX, 0, true, "x", "x"), caps(), press(typed("\u00B4")), release(typed("\u00B4")),
              press(typed("x")));
  EXPECT_SENT(key(kX, 0, false, "x", "x"), caps(), release(typed("x")));
}

// The key that completed a dead key, held: its repeats (presses while it
// is down) type the composed character again, and its release lets that go;
// the key after it is an ordinary key.
TEST_F(NativeKeyboardTest, KeyThatCompletedADeadKeyRepeatsItsCharacter) {
  keyboard_->set_option_key_mode(OptionKeyMode::Local);
  flags(kOptionL, kOption, true);
  key(kE, kOption, true, "", "e");
  key(kE, kOption, false, "", "e");
  flags(kOptionL, 0, false);
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(typed("\u00E9")));
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(typed("\u00E9")));
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(typed("\u00E9")));
  EXPECT_SENT(key(kE, 0, false, "e", "e"), caps(), release(typed("\u00E9")));
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(typed("e")));
  EXPECT_SENT(key(kE, 0, false, "e", "e"), caps(), release(typed("e")));
}

// Raw key injection: a character an input method composed (the Compose
// key's sequence) goes without the physical key that ended the sequence.
TEST_F(NativeKeyboardTest, RawKeyInjectionSendsAComposedCharacterWithoutItsKey) {
  raw_->store(true);
  EXPECT_SENT(key(kE, NativeKeyEvent::kComposedFlag, true, "\u00E9", "e"), caps(), press(typed("\u00E9")));
  EXPECT_SENT(key(kE, NativeKeyEvent::kComposedFlag, false, "\u00E9", "e"), caps(), release(typed("\u00E9")));
  EXPECT_SENT(key(kE, 0, true, "e", "e"), caps(), press(Key{"e", KeyboardLocation::Standard, kE, false}));
}

TEST_F(NativeKeyboardTest, OptionKeyModeAltSendsTheUnmodifiedCharacter) {
  flags(kOptionL, kOption, true);
  EXPECT_SENT(key(kE, kOption, true, "", "e"), caps(), press(typed("e")));
  EXPECT_EQ(keyboard_->dead_key_state(), 0u);
}

TEST_F(NativeKeyboardTest, OptionCharacterIsWrappedInControl) {
  keyboard_->set_option_key_mode(OptionKeyMode::Local);
  flags(kOptionL, kOption, true);
  const Key control = special("Control", KeyboardLocation::Left);
  EXPECT_SENT(key(k3, kOption, true, "\u00A3", "3"), caps(), press(control), press(typed("\u00A3")),
              release(control));
}

TEST_F(NativeKeyboardTest, CommandKeyModeControlSimulatesControl) {
  keyboard_->set_command_key_mode(CommandKeyMode::Control);
  // Command was held when the view gained focus: its press was never seen.
  service_->set_key_pressed(kCommandL, true);
  const Key control = special("Control", KeyboardLocation::Left, 59);
  EXPECT_SENT(key(kC, kCommand, true, "c", "c"), press(control), caps(), press(typed("c")));
  // The next event releases the simulated key first.
  EXPECT_SENT(key(kC, kCommand, false, "c", "c"), release(control), caps(), release(typed("c")));
}

TEST_F(NativeKeyboardTest, CapsLockOnAndOff) {
  const Key caps_lock = special("CapsLock", KeyboardLocation::Standard);
  EXPECT_SENT(flags(kCapsLock, kCaps, true), caps(true), press(caps_lock), release(caps_lock));
  EXPECT_SENT(flags(kCapsLock, 0, false), caps(false), press(caps_lock), release(caps_lock));
}

// The Num Lock state a Linux desktop adds to the flags travels with the
// key, in the normal form and in raw key injection alike; without it the
// state stays unknown.
TEST_F(NativeKeyboardTest, NumLockStateTravelsWithTheKey) {
  const std::uint64_t on = kNumLockKnownFlag | kNumLockOnFlag, off = kNumLockKnownFlag;
  const KeyboardMessage num_on = CapsLockStateMessage{false, true}, num_off = CapsLockStateMessage{false, false};
  EXPECT_SENT(key(kQ, on, true, "q", "q"), num_on, press(typed("q")));
  EXPECT_SENT(key(kQ, off, false, "q", "q"), num_off, release(typed("q")));
  EXPECT_SENT(key(kQ, 0, true, "q", "q"), caps(), press(typed("q")));
  EXPECT_SENT(key(kQ, 0, false, "q", "q"), caps(), release(typed("q")));
  raw_->store(true);
  const Key q{"q", KeyboardLocation::Standard, kQ, false};
  EXPECT_SENT(key(kQ, on, true, "q", "q"), num_on, press(q));
  EXPECT_SENT(key(kQ, off, false, "q", "q"), num_off, release(q));
}

TEST_F(NativeKeyboardTest, KeyUpWithoutKeyDownSendsNoKeyUp) {
  // Held when the keyboard came here (the press went to another window):
  // the server, which never saw the key go down, hears no key-up, only the
  // lock state.
  EXPECT_SENT(key(kQ, 0, false, "q", "q"), caps());
  EXPECT_SENT(flags(kShiftL, 0, false), caps());
  // Released on the server by a focus loss: the late release is not sent.
  key(kX, 0, true, "x", "x");
  keyboard_->release_all_keys();
  EXPECT_SENT(key(kX, 0, false, "x", "x"), caps());
  // Pressed and released here: both reach the server.
  EXPECT_SENT(key(kQ, 0, true, "q", "q"), caps(), press(typed("q")));
  EXPECT_SENT(key(kQ, 0, false, "q", "q"), caps(), release(typed("q")));
}

// Send Ctrl+Alt+Del names the Control and Alt the server has down (held
// for its key, Ctrl+Alt+End): pressed again they went down twice, and up
// at the sequence's end while still held. A focus loss let them go on the
// server, and the sequence then names none.
TEST_F(NativeKeyboardTest, SecureAttentionNamesTheModifiersTheServerHolds) {
  const auto held_by_sas = [this] {
    sent_.clear();
    keyboard_->send_sas();
    const auto *sas = sent_.size() == 1 ? std::get_if<SasMessage>(&sent_[0]) : nullptr;
    return sas ? sas->held : std::vector<std::string>{"(no sequence sent)"};
  };
  EXPECT_EQ(held_by_sas(), std::vector<std::string>{});
  flags(kControlR, kControl, true);
  flags(kOptionL, kControl | kOption, true);
  EXPECT_EQ(held_by_sas(), (std::vector<std::string>{"Control", "Alt"}));
  flags(kOptionL, kControl, false);
  EXPECT_EQ(held_by_sas(), std::vector<std::string>{"Control"});
  // Control still held here, let go on the server by the focus loss: the
  // sequence presses it.
  keyboard_->release_all_keys();
  EXPECT_EQ(held_by_sas(), std::vector<std::string>{});
  flags(kControlR, 0, false);
  EXPECT_EQ(held_by_sas(), std::vector<std::string>{});
}

TEST_F(NativeKeyboardTest, KoreanLayoutSendsEnglishLetters) {
  ASSERT_TRUE(service_->set_layout({"evdev", "pc105", "kr", "", ""}).is_ok());
  ASSERT_TRUE(service_->is_keyboard_korean());
  auto sent = key(kA, 0, true, "\u3141", "\u3141");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::holds_alternative<LayoutUpdateMessage>(sent[0]));  // the layout changed
  sent.erase(sent.begin());
  EXPECT_SENT(sent, caps(), press(typed("a")));
  // A digit is no letter: the event's own characters.
  EXPECT_SENT(key(k1, 0, true, "1", "1"), caps(), press(typed("1")));
}

TEST_F(NativeKeyboardTest, RawKeyInjectionWithCommandKeyModeControl) {
  keyboard_->set_command_key_mode(CommandKeyMode::Control);
  raw_->store(true);
  EXPECT_SENT(flags(kCommandL, kCommand, true), caps(), press(special("Control", KeyboardLocation::Left, 59)));
  EXPECT_SENT(key(kA, kCommand, true, "a", "a"), caps(), press(Key{"a", KeyboardLocation::Standard, kA, false}));
}

TEST_F(NativeKeyboardTest, ShortcutIsInterceptedAndSendsNothing) {
  int fired = 0;
  auto shortcut = Shortcut::from_str("Shift+F11");
  ASSERT_TRUE(shortcut.is_ok());
  ASSERT_TRUE(keyboard_->shortcuts().register_shortcut(shortcut.value(), [&] { ++fired; }));
  flags(kShiftL, kShift, true);
  EXPECT_SENT(key(kF11, kShift, true, "", ""));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(keyboard_->pressed_key_count(), 1u);  // Shift only
  // Held, the key repeats: nothing again, and the shortcut fires once.
  EXPECT_SENT(key(kF11, kShift, true, "", ""));
  EXPECT_EQ(fired, 1);
  // Its release is the shortcut's too: the server never saw F11 go down.
  EXPECT_SENT(key(kF11, kShift, false, "", ""));
  EXPECT_SENT(flags(kShiftL, 0, false), caps(), release(special("Shift", KeyboardLocation::Left)));
  // Pressed again on its own, F11 is a key of the remote desktop again.
  EXPECT_SENT(key(kF11, 0, true, "", ""), caps(), press(special("F11", KeyboardLocation::Standard)));
  EXPECT_SENT(key(kF11, 0, false, "", ""), caps(), release(special("F11", KeyboardLocation::Standard)));
}

TEST_F(NativeKeyboardTest, FocusLossReleasesKeysThatAreUp) {
  key(kA, 0, true, "a", "a");
  service_->set_key_pressed(kA, false);  // released while another window had the focus
  sent_.clear();
  keyboard_->sync_pressed_keys();
  EXPECT_SENT(sent_, release(Key{"a", KeyboardLocation::Standard, kA, false}));
  EXPECT_EQ(keyboard_->pressed_key_count(), 0u);
}

// The focus leaves while a modifier is down (Alt+Tab, Alt+F4, a Windows-key
// shortcut the local desktop takes): what the server gets at the loss. An
// Alt or Windows key whose press was the last key the server got would go
// up alone, which a Windows remote reads as a tap (the menu bar, the Start
// menu): a Control key goes down and up before it. Anything else is
// released as it is.
TEST_F(NativeKeyboardTest, FocusLossKeepsALoneAltOrWindowsKeyFromBeingATap) {
  const Key alt = special("Alt", KeyboardLocation::Left, kOptionL);
  const Key windows = special("OS", KeyboardLocation::Left, kCommandL);
  const Key control_l = special("Control", KeyboardLocation::Left), control_r = special("Control", KeyboardLocation::Right);
  const Key held_control_l = special("Control", KeyboardLocation::Left, kControlL);
  const Key held_control_r = special("Control", KeyboardLocation::Right, kControlR);
  const std::vector<KeyboardMessage> alt_tap_broken{press(control_l), release(control_l), release(alt)};
  struct Case {
    const char *what;
    std::function<void()> before;  // the keys pressed (and released) while the window has the focus
    std::vector<KeyboardMessage> at_loss;
  };
  const std::vector<Case> cases{
      {"Alt alone (Alt+Tab, Alt+F4)", [&] { flags(kOptionL, kOption, true); }, alt_tap_broken},
      {"the Windows key alone (a desktop's Super shortcut)", [&] { flags(kCommandL, kCommand, true); },
       {press(control_l), release(control_l), release(windows)}},
      {"right Alt alone", [&] { flags(kOptionR, kOption, true); },
       {press(control_l), release(control_l), release(special("Alt", KeyboardLocation::Right, kOptionR))}},
      {"a letter held, then Alt", [&] {
         key(k1, 0, true, "1", "1");
         flags(kOptionL, kOption, true);
       },
       {press(control_l), release(control_l), release(alt), release(Key{"1", KeyboardLocation::Standard, k1, false})}},
      {"Alt held after Alt+F (a key went down between)", [&] {
         flags(kOptionL, kOption, true);
         key(kF, kOption, true, "\u0192", "f");
         key(kF, kOption, false, "\u0192", "f");
       },
       {release(alt)}},
      {"Alt, then Control", [&] {
         flags(kOptionL, kOption, true);
         flags(kControlL, kOption | kControl, true);
       },
       {release(held_control_l), release(alt)}},
      {"left Control held, then Alt: the right one goes between", [&] {
         flags(kControlL, kControl, true);
         flags(kOptionL, kOption | kControl, true);
       },
       {press(control_r), release(control_r), release(alt), release(held_control_l)}},
      {"both Controls held, then Alt: a Control chord already", [&] {
         flags(kControlL, kControl, true);
         flags(kControlR, kControl, true);
         flags(kOptionL, kOption | kControl, true);
       },
       {release(alt), release(held_control_r), release(held_control_l)}},
      {"Alt tapped on purpose before the loss", [&] {
         flags(kOptionL, kOption, true);
         flags(kOptionL, 0, false);
       },
       {}},
      {"the Windows key sent as Control (command-key mode Control)", [&] {
         keyboard_->set_command_key_mode(CommandKeyMode::Control);
         flags(kCommandL, kCommand, true);
       },
       {release(special("Control", KeyboardLocation::Left, kCommandL))}},
      {"Shift alone", [&] { flags(kShiftL, kShift, true); }, {release(special("Shift", KeyboardLocation::Left, kShiftL))}},
      // Its press never went out (only the Control wrap, already up): a
      // release would be an up the server never saw go down.
      {"a dead key held (Option local, Option+e), Option released", [&] {
         keyboard_->set_option_key_mode(OptionKeyMode::Local);
         flags(kOptionL, kOption, true);
         key(kE, kOption, true, "", "e");
         flags(kOptionL, 0, false);
       },
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.before();
    sent_.clear();
    keyboard_->release_all_keys();
    EXPECT_SENT(sent_, c.at_loss);
    // Everything is up: a second loss sends nothing more.
    sent_.clear();
    keyboard_->release_all_keys();
    EXPECT_SENT(sent_);
  }
}

// The same with raw key injection: the Control between carries its
// physical key, as every key of that form does.
TEST_F(NativeKeyboardTest, FocusLossBreaksALoneAltWithRawKeyInjection) {
  raw_->store(true);
  flags(kOptionL, kOption, true);
  sent_.clear();
  keyboard_->release_all_keys();
  const Key control = special("Control", KeyboardLocation::Left, kControlL);
  EXPECT_SENT(sent_, press(control), release(control), release(special("Alt", KeyboardLocation::Left, kOptionL)));
}

// Alt pressed and released while the window keeps the focus is the user's
// own tap, and reaches the server as one, before and after a focus loss
// broke another.
TEST_F(NativeKeyboardTest, AltTappedWithTheFocusStaysATap) {
  const Key alt = special("Alt", KeyboardLocation::Left);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_SENT(flags(kOptionL, kOption, true), caps(), press(alt));
    EXPECT_SENT(flags(kOptionL, 0, false), caps(), release(alt));
    flags(kOptionL, kOption, true);
    keyboard_->release_all_keys();
    EXPECT_SENT(flags(kOptionL, 0, false), caps());  // its late release: the server has it up already
  }
}

TEST(XkbLayoutService, IdentifierTypeAndTranslation) {
  XkbLayoutService service("en_US.UTF-8");
  std::uint32_t dead = 0;
  EXPECT_EQ(service.translate(kA, KeyLayoutService::Action::Down, 0, false, dead).outcome,
            KeyLayoutService::Translation::Outcome::NoLayout);
  ASSERT_TRUE(service.set_layout({"evdev", "pc104", "de", "", ""}).is_ok());
  EXPECT_EQ(service.current_layout_identifier(), "com.apple.keylayout.German");
  EXPECT_EQ(service.current_layout_type(), xkb_layout_type("pc104"));
  // The German layout swaps Y and Z.
  EXPECT_EQ(service.translate(6 /* the Z position */, KeyLayoutService::Action::Down, 0, false, dead).text, "y");
  EXPECT_FALSE(service.set_layout({"evdev", "pc105", "no-such-layout", "", ""}).is_ok());
  EXPECT_EQ(service.current_layout_identifier(), "com.apple.keylayout.German");  // kept
  // What the server is told: the XKB name, as a Linux layout, with its variant.
  ASSERT_TRUE(service.current_native_layout().has_value());
  EXPECT_EQ(service.current_native_layout()->platform, "Linux");
  EXPECT_EQ(service.current_native_layout()->identifier, "de");
  ASSERT_TRUE(service.set_layout({"evdev", "pc105", "de", "nodeadkeys", ""}).is_ok());
  EXPECT_EQ(service.current_native_layout()->identifier, "de(nodeadkeys)");
  const auto layout = SystemKeyboardLayout::update(service, std::nullopt);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->native_platform, "Linux");
  EXPECT_EQ(layout->native_identifier, "de(nodeadkeys)");
  EXPECT_EQ(layout->language->language_code, "de");  // the language still found through the layout table
}

// Dead keys compose through the compose table of the locale named (the
// user's, in the viewer): Brazilian Portuguese has dead acute and c as "ç",
// in any of the ways its locale is written; the common table has "ć", also
// for a locale without a table of its own.
TEST(XkbLayoutService, DeadKeysComposeThroughTheLocalesTable) {
  constexpr VKeyCode kQuote = 39;  // the US apostrophe key: dead acute on US international
  const std::pair<const char *, const char *> cases[] = {
      {"pt_BR.UTF-8", "\u00E7"}, {"pt_BR.utf8", "\u00E7"}, {"pt_BR", "\u00E7"},     {"pt_BR.ISO-8859-1", "\u00E7"},
      {"de_DE.UTF-8", "\u0107"}, {"C", "\u0107"},          {"xx_YY.UTF-8", "\u0107"},
  };
  for (const auto &[locale, want] : cases) {
    XkbLayoutService service(locale);
    ASSERT_TRUE(service.set_layout({"evdev", "pc105", "us", "intl", ""}).is_ok());
    std::uint32_t dead = 0;
    EXPECT_EQ(service.translate(kQuote, KeyLayoutService::Action::Down, 0, false, dead).text, "") << locale;
    EXPECT_NE(dead, 0u) << locale;
    EXPECT_EQ(service.translate(kC, KeyLayoutService::Action::Down, 0, false, dead).text, want) << locale;
    EXPECT_EQ(dead, 0u) << locale;
  }
}

}  // namespace
}  // namespace zul::input::keys
