// The keyboard component: its properties and their defaults, key press and
// release bookkeeping with shortcut actions, the Control+Alt+End key map,
// sends without a channel; then a ZulClient against the test server: the
// key modes a macOS server's setup forces, key events and the secure
// attention sequence on the wire, the lock request, the mirrored statuses.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <zul/input/keyboard.hpp>
#include <zul/zul-input-enum-types.h>

#include "client_input_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/peer_skip.hpp"
#include "keys/keyboard_layout.hpp"
#include "keys/xkb_layout_service.hpp"

namespace kb = zul::input::keyboard;
namespace k = zul::input::keys;
using k::KeyboardLocation;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Exercises the keyboard component first alone and then inside a client connected to the test
// server. Key presses and releases go through the component, which keeps the list of held keys,
// matches shortcuts against it and answers whether the key should still be passed on. The
// connected tests read the messages the server received and wait in the main loop for what arrives
// there, since statuses and key modes change only when the server's messages are handled.
// Properties are read through one helper that takes enumerations and booleans alike as an int.
int keyboard_int_property(ZulKeyboard *keyboard, const char *name) {
  GValue v = G_VALUE_INIT;
  g_object_get_property(G_OBJECT(keyboard), name, &v);
  int out = G_VALUE_HOLDS_ENUM(&v) ? g_value_get_enum(&v) : g_value_get_boolean(&v);
  g_value_unset(&v);
  return out;
}

// Collects the actions of the "shortcut-action" signal. The signal hands back the pointer given at
// connection, so the recorder has to live as long as the keyboard can emit.
struct ActionRecorder {
  std::vector<int> actions;
  static void on_action(ZulKeyboard *, int action, gpointer data) {
    static_cast<ActionRecorder *>(data)->actions.push_back(action);
  }
};

TEST(Keyboard, PropertiesAndDefaults) {
  ZulKeyboard *keyboard = zul_keyboard_new();
  GObjectClass *klass = G_OBJECT_GET_CLASS(keyboard);
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  std::vector<std::string> names;
  for (guint i = 0; i < n; ++i) names.push_back(specs[i]->name);
  // Only the array belongs to the caller; the property descriptions in it stay with the class.
  g_free(specs);
  // ElementsAre fixes the complete list and its order, so a new property has to be entered here as
  // well.
  EXPECT_THAT(names, ElementsAre("keyboard-status", "sas-status", "lock-os-session-status", "raw-key-injection-enabled",
                                 "command-key-mode", "control-key-mode", "option-key-mode", "grab-all-keys",
                                 "map-control-alt-end-to-sas"));
  EXPECT_EQ(keyboard_int_property(keyboard, "keyboard-status"), 0);
  EXPECT_EQ(keyboard_int_property(keyboard, "raw-key-injection-enabled"), 0);
  // The option key mode is the one mode that does not start at 0, which the tests with a server
  // rely on to tell a forced mode from a default.
  EXPECT_EQ(keyboard_int_property(keyboard, "option-key-mode"), 1);
  EXPECT_EQ(keyboard_int_property(keyboard, "command-key-mode"), 0);
  EXPECT_EQ(keyboard_int_property(keyboard, "control-key-mode"), 0);
  EXPECT_EQ(keyboard_int_property(keyboard, "grab-all-keys"), 0);
  g_object_set(keyboard, "option-key-mode", 0, nullptr);
  EXPECT_EQ(keyboard_int_property(keyboard, "option-key-mode"), 0);

  // Taking a reference makes sure the enumeration class is loaded before its values are looked up;
  // each reference is given back after use.
  GEnumClass *modes = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_KEYBOARD_OPTION_KEY_MODE));
  EXPECT_STREQ(g_enum_get_value(modes, 0)->value_nick, "local");
  g_type_class_unref(modes);
  GEnumClass *actions = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_KEYBOARD_SHORTCUT_ACTION));
  EXPECT_STREQ(g_enum_get_value(actions, 1)->value_nick, "fullscreen-all");
  EXPECT_STREQ(g_enum_get_value(actions, 2)->value_name, "ZUL_KEYBOARD_SHORTCUT_OS_LOCK");
  g_type_class_unref(actions);
  GEnumClass *control = static_cast<GEnumClass *>(g_type_class_ref(ZUL_TYPE_KEYBOARD_CONTROL_KEY_MODE));
  EXPECT_STREQ(g_enum_get_value(control, 0)->value_nick, "command");
  g_type_class_unref(control);
  g_object_unref(keyboard);
}

TEST(Keyboard, ShiftF11PressRepeatRelease) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  ZulKeyboard *keyboard = zul_keyboard_new();
  ActionRecorder recorder;
  g_signal_connect(keyboard, "shortcut-action", G_CALLBACK(ActionRecorder::on_action), &recorder);
  ASSERT_TRUE(kb::register_shortcut(keyboard, "Shift+F11", k::ShortcutAction::Fullscreen));

  // Fn is passed on but not entered among the held keys: after Fn and two presses of Shift the
  // count is 1.
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "Fn", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "Shift", KeyboardLocation::Left));
  // A press equal to the latest one held is a repeat and adds no entry.
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "Shift", KeyboardLocation::Left));  // repeat
  EXPECT_EQ(kb::pressed_count(keyboard), 1u);
  // False means the shortcut has taken the key, so it must not be sent to the server.
  EXPECT_FALSE(kb::process_key_press_event(keyboard, "F11", KeyboardLocation::Standard));
  // The repeat is held back too, yet the action fires only once, as the recorder shows.
  EXPECT_FALSE(kb::process_key_press_event(keyboard, "F11", KeyboardLocation::Standard));  // repeat
  EXPECT_THAT(recorder.actions, ElementsAre(ZUL_KEYBOARD_SHORTCUT_FULLSCREEN));
  // The release of a key taken by a shortcut is held back as well; otherwise the server would see
  // a release without its press.
  EXPECT_FALSE(kb::process_key_release_event(keyboard, "F11", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "Fn", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "Shift", KeyboardLocation::Left));
  // Releasing a key that is not held is harmless to the list: it is passed on and the count stays
  // 0.
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "Shift", KeyboardLocation::Left));  // none held
  EXPECT_EQ(kb::pressed_count(keyboard), 0u);

  // In the other order nothing fires.
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "F11", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "Shift", KeyboardLocation::Right));
  // Still the single action from the first half: a shortcut needs its modifier held before its
  // main key goes down, and F11 was passed on here.
  EXPECT_EQ(recorder.actions.size(), 1u);
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "F11", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "Shift", KeyboardLocation::Right));

  // A key pressed twice while another was pressed after it is held twice.
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "a", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "b", KeyboardLocation::Standard));
  EXPECT_TRUE(kb::process_key_press_event(keyboard, "a", KeyboardLocation::Standard));
  // Only the latest press is checked for a repeat, so a, b, a makes three entries, and one release
  // of a then removes one of the two.
  EXPECT_EQ(kb::pressed_count(keyboard), 3u);
  EXPECT_TRUE(kb::process_key_release_event(keyboard, "a", KeyboardLocation::Standard));
  EXPECT_EQ(kb::pressed_count(keyboard), 2u);

  // Nothing logged names a typed key.
  for (const auto &record : logs.records()) EXPECT_EQ(record.message.find("\"a\""), std::string::npos) << record.message;
  g_object_unref(keyboard);
}

TEST(Keyboard, OsLockShortcutSendsTheRequestWithoutSignal) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  ZulKeyboard *keyboard = zul_keyboard_new();
  ActionRecorder recorder;
  g_signal_connect(keyboard, "shortcut-action", G_CALLBACK(ActionRecorder::on_action), &recorder);
  ASSERT_TRUE(kb::register_shortcut(keyboard, "F12", k::ShortcutAction::OsLock));
  EXPECT_FALSE(kb::process_key_press_event(keyboard, "F12", KeyboardLocation::Standard));
  // The lock action is carried out by the component itself and never reaches the signal's
  // listeners. The key is taken by the shortcut even though there is no channel to send the
  // request on, which leaves only the warning.
  EXPECT_TRUE(recorder.actions.empty());
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"), Contains("No input channel for send lock os session"));
  g_object_unref(keyboard);
}

TEST(Keyboard, ControlAltEndKeyMap) {
  ZulKeyboard *keyboard = zul_keyboard_new();
  // Goes through the normal press path, so the key map is judged on the same held keys as the
  // shortcuts.
  auto press = [&](const char *name, KeyboardLocation location) { kb::process_key_press_event(keyboard, name, location); };
  // Alt comes first and from the right side, which shows that neither the order of the modifiers
  // nor a left Alt is required.
  press("Alt", KeyboardLocation::Right);
  press("Control", KeyboardLocation::Left);
  press("End", KeyboardLocation::Standard);
  // The three keys are held, but the property is still off, so no combination is offered.
  EXPECT_FALSE(kb::triggered_key_map(keyboard));
  g_object_set(keyboard, "map-control-alt-end-to-sas", TRUE, nullptr);
  // Setting the property again must not add the mapping a second time: a single FALSE below has to
  // be enough to remove it.
  g_object_set(keyboard, "map-control-alt-end-to-sas", TRUE, nullptr);
  // The map is looked up against the keys held now, so switching the property on takes effect
  // without pressing them again.
  auto keys = kb::triggered_key_map(keyboard);
  ASSERT_TRUE(keys);
  // The answer is the replacement to send, the secure attention sequence, not the Control+Alt+End
  // that was typed.
  EXPECT_EQ(*keys, k::special_keys(k::secure_attention_sequence()));
  g_object_set(keyboard, "map-control-alt-end-to-sas", FALSE, nullptr);
  EXPECT_FALSE(kb::triggered_key_map(keyboard));
  g_object_unref(keyboard);
}

TEST(Keyboard, SendsWithoutChannelWarn) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  ZulKeyboard *keyboard = zul_keyboard_new();
  kb::send_sas(keyboard);
  kb::send_key_press_event(keyboard, k::Key{"x", KeyboardLocation::Standard, 7, false});
  kb::send_key_release_event(keyboard, k::Key{"x", KeyboardLocation::Standard, 7, false});
  // One warning for each send and nothing more; the texts name the kind of event but not the key.
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ElementsAre("No input channel to send a key combination", "No input channel for key press event",
                          "No input channel for key release event"));
  g_object_unref(keyboard);
}

class ClientKeyboard : public zul::input::test::ClientInputFixture {
 protected:
  // The client owns the component and is asked for it at each use, so the tests hold no reference
  // of their own.
  ZulKeyboard *keyboard() {
    return ZUL_KEYBOARD(zul::session::client::component(client_, zul::session::ClientComponent::Keyboard));
  }
};

TEST_F(ClientKeyboard, MacosServerForcesKeyModes) {
  // Has to be set before connecting, because the key modes follow from what the server says about
  // itself during setup.
  server_os_ = "Darwin 23.1.0";
  connect(8);
  ASSERT_NE(keyboard(), nullptr);
  // The mode changes while the loop runs, when the server's setup is handled, so it is waited for
  // and not read at once. Both modes end up different from their defaults: command goes from 0 to
  // 1, option from 1 to 0.
  ASSERT_TRUE(loop_.run_until([&] { return keyboard_int_property(keyboard(), "command-key-mode") == 1; }));
  EXPECT_EQ(keyboard_int_property(keyboard(), "option-key-mode"), 0);
}

TEST_F(ClientKeyboard, WindowsServerLeavesKeyModes) {
  server_os_ = "Windows 10";
  connect(8);
  ASSERT_NE(keyboard(), nullptr);
  activate(0);
  // Seeing the active status first shows that messages from the server have been handled, so the
  // unchanged modes below are not just read too early.
  EXPECT_EQ(keyboard_int_property(keyboard(), "keyboard-status"), ZUL_FEATURE_STATUS_ACTIVE);
  EXPECT_EQ(keyboard_int_property(keyboard(), "option-key-mode"), 1);
  EXPECT_EQ(keyboard_int_property(keyboard(), "command-key-mode"), 0);
}

TEST_F(ClientKeyboard, KeysAndTheSecureAttentionSequenceReachTheServer) {
  connect(8);
  activate(0);
  // Only caps lock is made known here; num lock has not been set yet and is therefore left out of
  // the list, which has one entry and not two.
  kb::set_caps_lock(keyboard(), true);
  kb::send_key_press_event(keyboard(), k::Key{"q", KeyboardLocation::Standard, 12, false});
  auto downs = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_DOWN_EVENT, 1);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_STREQ(downs[0]->key_down_event->character, "q");
  ASSERT_EQ(downs[0]->key_down_event->n_locks, 1u);
  EXPECT_TRUE(downs[0]->key_down_event->locks[0]->active);
  // Num Lock, once known, follows caps lock in the list.
  kb::set_num_lock(keyboard(), false);
  kb::send_key_release_event(keyboard(), k::Key{"q", KeyboardLocation::Standard, 12, false});
  auto released = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEY_UP_EVENT, 1);
  ASSERT_EQ(released.size(), 1u);
  ASSERT_EQ(released[0]->key_up_event->n_locks, 2u);
  EXPECT_EQ(released[0]->key_up_event->locks[0]->key, ZUL__INPUT__LOCK_KEY__CapsLock);
  EXPECT_EQ(released[0]->key_up_event->locks[1]->key, ZUL__INPUT__LOCK_KEY__NumLock);
  // A lock known to be off is listed as inactive, which is different from an unknown lock that is
  // not listed at all.
  EXPECT_FALSE(released[0]->key_up_event->locks[1]->active);

  kb::send_sas(keyboard());
  // The releases follow the presses on the same channel, so once three releases have arrived the
  // presses are there too and can be read without waiting.
  auto ups = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_UP_EVENT, 3);
  auto special_downs = input_server_->messages_of(ZUL__INPUT__CLIENT_MESSAGE__MSG_SPECIAL_KEY_DOWN_EVENT);
  ASSERT_EQ(special_downs.size(), 3u);
  ASSERT_EQ(ups.size(), 3u);
  const char *down_order[] = {"Control", "Alt", "Delete"};
  // Keys are released in the reverse order of their presses, so the modifiers are still down when
  // Delete goes up.
  const char *up_order[] = {"Delete", "Alt", "Control"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(special_downs[i]->special_key_down_event->key_name, down_order[i]);
    EXPECT_STREQ(ups[i]->special_key_up_event->key_name, up_order[i]);
    // Both locks are known to the keyboard by now, so an empty list shows that combinations leave
    // them out on purpose.
    EXPECT_EQ(special_downs[i]->special_key_down_event->n_locks, 0u) << "combinations carry unknown locks";
  }
  EXPECT_EQ(static_cast<int>(special_downs[0]->special_key_down_event->location), 1);
}

TEST_F(ClientKeyboard, LockRequestOnlyWhenTheServerAcceptsIt) {
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  connect(8);
  ASSERT_TRUE(kb::register_shortcut(keyboard(), "Shift+F12", k::ShortcutAction::OsLock));
  kb::process_key_press_event(keyboard(), "Shift", KeyboardLocation::Left);
  // The shortcut takes the key whether or not the server accepts the request.
  EXPECT_FALSE(kb::process_key_press_event(keyboard(), "F12", KeyboardLocation::Standard));
  // The refusal is logged under the input domain and not the keyboard's: there is a channel this
  // time, and the request is stopped there.
  EXPECT_THAT(logs.take_messages("ZUL:input"), Contains("Server does not accept lock OS session requests"));
  input_server_->send_status(11, zul::input::test::kActive);
  // The request may go out only after the status has come in, so the test waits for the mirrored
  // property before asking again.
  ASSERT_TRUE(loop_.run_until(
      [&] { return keyboard_int_property(keyboard(), "lock-os-session-status") == ZUL_FEATURE_STATUS_ACTIVE; }));
  kb::send_lock_os_session(keyboard());
  EXPECT_EQ(wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_LOCK_OS_SESSION, 1).size(), 1u);
}

}  // namespace

namespace {

// Builds a layout without any source. The language is looked up from the identifier and stays
// empty if the table does not know it. Any type other than Ansi gets the code of "ISO ", so only
// these two types give a consistent layout.
k::SystemKeyboardLayout layout_of(const char *identifier, k::KeyboardType type) {
  k::SystemKeyboardLayout layout;
  layout.identifier = identifier;
  layout.native_identifier = identifier;
  layout.language = k::KeyboardLanguage::from_input_source_id(identifier);
  layout.layout_type = type == k::KeyboardType::Ansi ? 0x414E5349 : 0x49534F20;
  layout.keyboard_type = type;
  return layout;
}

TEST_F(ClientKeyboard, LayoutAnnouncedOnceAndOnEveryNewChannel) {
  zul::testing::LogCapture logs(zul::log::Level::Info);
  ZulKeyboard *offline = zul_keyboard_new();
  // The language is missed before the channel matters: even a keyboard with no connection gives
  // the warning.
  kb::send_keyboard_layout_update(offline, layout_of("com.apple.keylayout.Nowhere", k::KeyboardType::Ansi));
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              Contains("Unable to retrieve language for layout \"com.apple.keylayout.Nowhere\""));
  g_object_unref(offline);

  connect(8);
  kb::send_keyboard_layout_update(keyboard(), layout_of("com.apple.keylayout.US", k::KeyboardType::Ansi));
  kb::send_keyboard_layout_update(keyboard(), layout_of("com.apple.keylayout.US", k::KeyboardType::Ansi));
  // Of the three calls the second repeats the first and is not sent; the third differs only in its
  // type, which is enough, so the server gets two updates.
  kb::send_keyboard_layout_update(keyboard(), layout_of("com.apple.keylayout.US", k::KeyboardType::Iso));
  auto updates = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT, 2);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_STREQ(updates[0]->keyboard_layout_update_event->language_code, "en");
  EXPECT_STREQ(updates[0]->keyboard_layout_update_event->country_code, "us");
  EXPECT_STREQ(updates[0]->keyboard_layout_update_event->native_layout_identifier_macos, "com.apple.keylayout.US");
  // The first layout is logged as the current one and a later one as a change.
  auto messages = logs.take_messages("ZUL:keyboard");
  EXPECT_THAT(messages, Contains(::testing::StartsWith("Current keyboard layout: \"English (United States)\"")));
  EXPECT_THAT(messages, Contains(::testing::HasSubstr("Keyboard layout changed to:")));

  // A new channel hears the stored layout at once.
  kb::set_input_channel(keyboard(), nullptr);
  // Taking the channel away puts the mirrored status back to 0 and does not leave the last value
  // the server sent.
  EXPECT_EQ(keyboard_int_property(keyboard(), "keyboard-status"), 0);
  kb::set_input_channel(keyboard(), channel_);
  // The count includes the two updates sent before. The third carries a layout that has not
  // changed since, so the check against repeats must not hold it back on a new channel.
  EXPECT_EQ(wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT, 3).size(), 3u);
}

// A layout the layout table does not know, as the X server's keymap names
// it, reaches the server with the language the system's XKB registry lists
// for it (Greek: el); without one it was stored and never announced.
TEST_F(ClientKeyboard, AnXkbLayoutOutsideTheTableIsAnnouncedWithItsRegistryLanguage) {
  // The language comes from this registry file, so without it the test has nothing to look up and
  // is skipped.
  if (!g_file_test("/usr/share/X11/xkb/rules/evdev.xml", G_FILE_TEST_IS_REGULAR))
    ZUL_SKIP_WITHOUT_PEER("the XKB registry is not installed (xkb-data)");
  k::XkbLayoutService service("C");
  k::XkbLayoutService::Names names;
  names.layout = "gr";
  ASSERT_TRUE(service.set_layout(names));
  // The service serves as the layout source here, and with no earlier layout to compare with, the
  // current one is always reported as new.
  auto layout = k::SystemKeyboardLayout::update(service, std::nullopt);
  ASSERT_TRUE(layout);
  zul::testing::LogCapture logs(zul::log::Level::Info);
  connect(8);
  kb::send_keyboard_layout_update(keyboard(), *layout);
  auto updates = wait_for(ZUL__INPUT__CLIENT_MESSAGE__MSG_KEYBOARD_LAYOUT_UPDATE_EVENT, 1);
  ASSERT_EQ(updates.size(), 1u);
  const auto *l = updates[0]->keyboard_layout_update_event;
  EXPECT_STREQ(l->language_code, "el");
  // The registry gives a language alone, and the missing country arrives as an empty string, not
  // as a null pointer, which would fail this comparison.
  EXPECT_STREQ(l->country_code, "");
  // An XKB layout name travels in the Linux field, where the Apple identifiers of the test above
  // used the macOS one.
  EXPECT_STREQ(l->native_layout_identifier_linux, "gr");
  EXPECT_THAT(logs.take_messages("ZUL:keyboard"),
              ::testing::Not(Contains(::testing::StartsWith("Unable to retrieve language for layout"))));
}

}  // namespace
