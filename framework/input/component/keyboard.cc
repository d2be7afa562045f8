// ZulKeyboard: key events, key combinations and the lock request to the
// input channel, the channel's keyboard statuses mirrored, the key modes of
// the native translation, the held keys matched against shortcuts and key
// maps. The held keys are never logged (they may be a password).
#include <zul/input/keyboard.hpp>

#include <algorithm>
#include <list>
#include <utility>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/fatal.hpp>
#include <zul/input/input_channel.hpp>
#include <wuk/runtime/quote.h>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-input-enum-types.h>

#include "component/component_status.h"

namespace {

constexpr const char *kKeyboardTarget = "ZUL:keyboard";

namespace keys = zul::input::keys;

// Property ids double as indexes into keyboard_props. GObject reserves id 0, so the first slot
// stays empty and real properties start at 1. A new property goes before KEYBOARD_N_PROPS, which
// sizes the array.
enum {
  KEYBOARD_PROP_0,
  KEYBOARD_PROP_KEYBOARD_STATUS,
  KEYBOARD_PROP_SAS_STATUS,
  KEYBOARD_PROP_LOCK_OS_SESSION_STATUS,
  KEYBOARD_PROP_RAW_KEY_INJECTION_ENABLED,
  KEYBOARD_PROP_COMMAND_KEY_MODE,
  KEYBOARD_PROP_CONTROL_KEY_MODE,
  KEYBOARD_PROP_OPTION_KEY_MODE,
  KEYBOARD_PROP_GRAB_ALL_KEYS,
  KEYBOARD_PROP_MAP_CONTROL_ALT_END_TO_SAS,
  KEYBOARD_N_PROPS,
};
GParamSpec *keyboard_props[KEYBOARD_N_PROPS];
// Filled in by class_init and used by process_key_press_event to emit the action of a matched
// shortcut.
guint keyboard_shortcut_action_signal;

// Lock states: none is unknown.
struct KeyboardLocks {
  std::optional<bool> caps_lock, num_lock, scroll_lock;
};

}  // namespace

// The C++ state behind the GObject. It lives on the heap because GObject allocates the instance as
// raw zeroed memory and runs no C++ constructors for its members.
struct KeyboardPrivate {
  zul::channel::ChannelHandle<ZulInputChannel> channel;
  // Keys held now, in the order they went down. The last entry is the one that can auto-repeat,
  // which is how a repeat is recognised.
  std::list<keys::Key> pressed_keys;
  // Goes up and down together with pressed_keys. Any code that adds or removes a key must change
  // both, because the shortcut manager is handed the list and this count side by side.
  std::size_t pressed_count = 0;
  // The key whose press completed a shortcut, kept until that key is released. While it is set,
  // the repeats and the release of that key are answered with false, like the press was.
  std::optional<keys::Key> action_key;
  keys::ShortcutManager shortcuts;
  KeyboardLocks locks;
  // These defaults must agree with the ones in the parameter specs of class_init. The specs are
  // not construct properties, so GObject never writes their defaults into this struct.
  ZulKeyboardCommandKeyMode command_key_mode = ZUL_KEYBOARD_COMMAND_KEY_CONTROL;
  ZulKeyboardControlKeyMode control_key_mode = ZUL_KEYBOARD_CONTROL_KEY_COMMAND;
  ZulKeyboardOptionKeyMode option_key_mode = ZUL_KEYBOARD_OPTION_KEY_ALT;
  bool grab_all_keys = false;
  bool map_control_alt_end_to_sas = false;
  // The last layout reported, kept even when it could not be sent, so that a channel bound later
  // can be told about it.
  std::optional<keys::SystemKeyboardLayout> current_layout;
};

struct _ZulKeyboard {
  GObject parent_instance;
  KeyboardPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulKeyboard, zul_keyboard, G_TYPE_OBJECT)

namespace {

KeyboardPrivate &keyboard_priv(ZulKeyboard *self) { return *self->priv; }

void keyboard_notify(ZulKeyboard *self, int prop) { g_object_notify_by_pspec(G_OBJECT(self), keyboard_props[prop]); }

// Holds a reference to the bound channel for one scope, so the channel stays alive during a call
// even if the component is given another one meanwhile. The pointer is null when no channel is
// bound, and each user must test it.
struct KeyboardChannel {
  explicit KeyboardChannel(ZulKeyboard *self) : channel(keyboard_priv(self).channel.channel()) {}
  ~KeyboardChannel() {
    if (channel != nullptr) g_object_unref(channel);
  }
  // A copy would release the same reference a second time in its destructor.
  KeyboardChannel(const KeyboardChannel &) = delete;
  KeyboardChannel &operator=(const KeyboardChannel &) = delete;
  ZulInputChannel *channel;
};

// Reads one status straight from the channel through the getter passed in. Nothing is cached here,
// so the value follows the channel and falls back to NOT_AVAILABLE as soon as none is bound.
ZulFeatureStatus keyboard_status_of(ZulKeyboard *self, ZulFeatureStatus (*read)(ZulInputChannel *)) {
  KeyboardChannel c(self);
  return c.channel != nullptr ? read(c.channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

bool keyboard_raw_injection(ZulKeyboard *self) {
  KeyboardChannel c(self);
  return c.channel != nullptr && zul_input_channel_get_raw_key_injection_enabled(c.channel);
}

// Logs the value as it reads at this moment, then emits the property notification. Both the
// channel's own notifications and set_input_channel come through here. A property without a case
// is notified without a log line.
void keyboard_announce_status(ZulKeyboard *self, int prop) {
  switch (prop) {
    case KEYBOARD_PROP_KEYBOARD_STATUS:
      ZUL_LOG_INFO(
          kKeyboardTarget, "Notifying keyboard status ({})",
          zul::input::detail::feature_status_nick(keyboard_status_of(self, zul_input_channel_get_keyboard_status)));
      break;
    case KEYBOARD_PROP_SAS_STATUS:
      ZUL_LOG_INFO(kKeyboardTarget, "Notifying SAS status ({})",
                   zul::input::detail::feature_status_nick(keyboard_status_of(self, zul_input_channel_get_sas_status)));
      break;
    case KEYBOARD_PROP_LOCK_OS_SESSION_STATUS:
      ZUL_LOG_INFO(kKeyboardTarget, "Notifying lock OS session status ({})",
                   zul::input::detail::feature_status_nick(
                       keyboard_status_of(self, zul_input_channel_get_lock_os_session_status)));
      break;
    case KEYBOARD_PROP_RAW_KEY_INJECTION_ENABLED:
      ZUL_LOG_INFO(kKeyboardTarget, "Notifying raw key injection enabled ({})", keyboard_raw_injection(self));
      break;
    default: break;
  }
  keyboard_notify(self, prop);
}

// One instance of this handler exists per mirrored property: the property is a template argument,
// so the handler need not look at which channel property fired.
template <int Prop>
void keyboard_on_channel_notify(GObject *, GParamSpec *, gpointer data) {
  auto *self = ZUL_KEYBOARD(
      zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data), "notify"));
  // The keyboard may be gone while the channel still emits. The upgrade then gives null and there
  // is nobody to notify.
  if (self == nullptr) return;
  keyboard_announce_status(self, Prop);
  // The upgrade returned a strong reference, which kept the keyboard alive through the
  // notification handlers. It is given back last.
  g_object_unref(self);
}

// Connects a handler whose data is a weak target, so the connection does not keep the keyboard
// alive. GObject calls weak_target_free when the handler is disconnected or the channel goes away,
// so each connection needs a target of its own. The returned id goes to the channel handle.
gulong keyboard_connect(ZulInputChannel *channel, ZulKeyboard *self, const char *signal, GCallback callback) {
  return g_signal_connect_data(channel, signal, callback,
                               zul::channel::weak_target_new(G_OBJECT(self), kKeyboardTarget),
                               zul::channel::weak_target_free, GConnectFlags(0));
}

// Converts a key of the shortcut and layout code into the form the input channel sends.
zul::input::Key keyboard_wire_key(const keys::Key &key) {
  zul::input::Key out;
  out.text = key.name;
  out.location = static_cast<int>(key.location);
  out.mac_virtual_key_code = key.physical_key_code;
  out.special = key.is_special;
  // The physical name is optional. When there is none, the field keeps its default rather than an
  // empty text. The name is copied into a string that the outgoing key owns.
  if (auto name = key.physical_key_name()) out.physical_key_name = std::string(*name);
  return out;
}

// Copies the three lock states one by one. A state that was never set stays without a value, so
// unknown is not turned into off.
zul::input::LockRecord keyboard_lock_record(const KeyboardLocks &locks) {
  zul::input::LockRecord record;
  record.caps_lock = locks.caps_lock;
  record.num_lock = locks.num_lock;
  record.scroll_lock = locks.scroll_lock;
  return record;
}

// Builds the shortcut used as the key of the key map. No key states a location, and the same value
// has to be built for registering and for unregistering.
keys::Shortcut control_alt_end() {
  const std::pair<std::string_view, std::optional<keys::KeyboardLocation>> cae[] = {
      {"Control", std::nullopt}, {"Alt", std::nullopt}, {"End", std::nullopt}};
  return keys::Shortcut::from_key_names(cae);
}

// Stores the flag and brings the key maps in line with it. This is the path that the property
// takes, so writing the field alone would leave the flag and the registered map out of step.
void keyboard_set_map_control_alt_end(ZulKeyboard *self, bool value) {
  KeyboardPrivate &p = keyboard_priv(self);
  p.map_control_alt_end_to_sas = value;
  keys::Shortcut shortcut = control_alt_end();
  // The old map is removed whatever the previous value was. Setting true twice therefore ends with
  // one registration, and setting false ends with none.
  p.shortcuts.unregister_key_map(shortcut);
  if (value) p.shortcuts.register_key_map(shortcut, keys::special_keys(keys::secure_attention_sequence()));
}

// The four statuses are read from the channel on each call. The modes and flags come from the
// private struct.
void keyboard_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulKeyboard *self = ZUL_KEYBOARD(object);
  KeyboardPrivate &p = keyboard_priv(self);
  switch (id) {
    case KEYBOARD_PROP_KEYBOARD_STATUS:
      g_value_set_enum(value, keyboard_status_of(self, zul_input_channel_get_keyboard_status));
      break;
    case KEYBOARD_PROP_SAS_STATUS: g_value_set_enum(value, keyboard_status_of(self, zul_input_channel_get_sas_status)); break;
    case KEYBOARD_PROP_LOCK_OS_SESSION_STATUS:
      g_value_set_enum(value, keyboard_status_of(self, zul_input_channel_get_lock_os_session_status));
      break;
    case KEYBOARD_PROP_RAW_KEY_INJECTION_ENABLED: g_value_set_boolean(value, keyboard_raw_injection(self)); break;
    case KEYBOARD_PROP_COMMAND_KEY_MODE: g_value_set_enum(value, p.command_key_mode); break;
    case KEYBOARD_PROP_CONTROL_KEY_MODE: g_value_set_enum(value, p.control_key_mode); break;
    case KEYBOARD_PROP_OPTION_KEY_MODE: g_value_set_enum(value, p.option_key_mode); break;
    case KEYBOARD_PROP_GRAB_ALL_KEYS: g_value_set_boolean(value, p.grab_all_keys); break;
    case KEYBOARD_PROP_MAP_CONTROL_ALT_END_TO_SAS: g_value_set_boolean(value, p.map_control_alt_end_to_sas); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The modes and the grab flag are plain stores. There is no notification in these cases because
// the properties lack G_PARAM_EXPLICIT_NOTIFY, so GObject notifies by itself after each set, even
// when the value is the same.
void keyboard_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulKeyboard *self = ZUL_KEYBOARD(object);
  KeyboardPrivate &p = keyboard_priv(self);
  switch (id) {
    case KEYBOARD_PROP_COMMAND_KEY_MODE:
      p.command_key_mode = static_cast<ZulKeyboardCommandKeyMode>(g_value_get_enum(value));
      break;
    case KEYBOARD_PROP_CONTROL_KEY_MODE:
      p.control_key_mode = static_cast<ZulKeyboardControlKeyMode>(g_value_get_enum(value));
      break;
    case KEYBOARD_PROP_OPTION_KEY_MODE:
      p.option_key_mode = static_cast<ZulKeyboardOptionKeyMode>(g_value_get_enum(value));
      break;
    case KEYBOARD_PROP_GRAB_ALL_KEYS: p.grab_all_keys = g_value_get_boolean(value); break;
    case KEYBOARD_PROP_MAP_CONTROL_ALT_END_TO_SAS: keyboard_set_map_control_alt_end(self, g_value_get_boolean(value)); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once and methods may still be called after it, so the private
// state is left in place here and freed in finalize.
void keyboard_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kKeyboardTarget, "Keyboard component disposed");
  G_OBJECT_CLASS(zul_keyboard_parent_class)->dispose(object);
}

// The state came from new, so it needs delete. That runs the destructors of the channel handle,
// the key list and the shortcut manager. The parent's finalize comes last.
void keyboard_finalize(GObject *object) {
  delete ZUL_KEYBOARD(object)->priv;
  G_OBJECT_CLASS(zul_keyboard_parent_class)->finalize(object);
}

}  // namespace

// Runs before any property can be set, so the accessors can rely on priv being there.
static void zul_keyboard_init(ZulKeyboard *self) { self->priv = new KeyboardPrivate(); }

static void zul_keyboard_class_init(ZulKeyboardClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = keyboard_get_property;
  object_class->set_property = keyboard_set_property;
  object_class->dispose = keyboard_dispose;
  object_class->finalize = keyboard_finalize;
  // The static-strings flag tells GObject to keep the name pointers instead of copying them. That
  // holds for string literals; a name built at run time would need the flag removed.
  const auto read = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const auto readwrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  keyboard_props[KEYBOARD_PROP_KEYBOARD_STATUS] =
      g_param_spec_enum("keyboard-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, read);
  keyboard_props[KEYBOARD_PROP_SAS_STATUS] =
      g_param_spec_enum("sas-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, read);
  keyboard_props[KEYBOARD_PROP_LOCK_OS_SESSION_STATUS] =
      g_param_spec_enum("lock-os-session-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, read);
  keyboard_props[KEYBOARD_PROP_RAW_KEY_INJECTION_ENABLED] =
      g_param_spec_boolean("raw-key-injection-enabled", nullptr, nullptr, FALSE, read);
  keyboard_props[KEYBOARD_PROP_COMMAND_KEY_MODE] =
      g_param_spec_enum("command-key-mode", nullptr, nullptr, ZUL_TYPE_KEYBOARD_COMMAND_KEY_MODE,
                        ZUL_KEYBOARD_COMMAND_KEY_CONTROL, readwrite);
  keyboard_props[KEYBOARD_PROP_CONTROL_KEY_MODE] =
      g_param_spec_enum("control-key-mode", nullptr, nullptr, ZUL_TYPE_KEYBOARD_CONTROL_KEY_MODE,
                        ZUL_KEYBOARD_CONTROL_KEY_COMMAND, readwrite);
  keyboard_props[KEYBOARD_PROP_OPTION_KEY_MODE] =
      g_param_spec_enum("option-key-mode", nullptr, nullptr, ZUL_TYPE_KEYBOARD_OPTION_KEY_MODE,
                        ZUL_KEYBOARD_OPTION_KEY_ALT, readwrite);
  keyboard_props[KEYBOARD_PROP_GRAB_ALL_KEYS] =
      g_param_spec_boolean("grab-all-keys", nullptr, nullptr, FALSE, readwrite);
  keyboard_props[KEYBOARD_PROP_MAP_CONTROL_ALT_END_TO_SAS] =
      g_param_spec_boolean("map-control-alt-end-to-sas", nullptr, nullptr, FALSE, readwrite);
  // Installs the whole array by index, skipping slot 0. Each id from 1 up to KEYBOARD_N_PROPS must
  // have its spec assigned above this call.
  g_object_class_install_properties(object_class, KEYBOARD_N_PROPS, keyboard_props);
  // The signal has one argument, the action, and returns nothing. It is emitted for actions other
  // than the OS lock, which the keyboard carries out itself.
  keyboard_shortcut_action_signal =
      g_signal_new("shortcut-action", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, ZUL_TYPE_KEYBOARD_SHORTCUT_ACTION);
}

extern "C" {

ZulKeyboard *zul_keyboard_new(void) { return ZUL_KEYBOARD(g_object_new(ZUL_TYPE_KEYBOARD, nullptr)); }

}  // extern "C"

namespace zul::input::keyboard {

// Binds a new channel, or unbinds with null, and then tells listeners to read the statuses again.
// The steps depend on their order: the channel is swapped first, so the announcements below
// already read from the new one.
void set_input_channel(ZulKeyboard *self, ZulInputChannel *channel) {
  KeyboardPrivate &p = keyboard_priv(self);
  if (p.channel.is_set()) {
    if (channel != nullptr)
      ZUL_LOG_INFO(kKeyboardTarget, "Closing existing input channel (received new channel notification)");
    else
      ZUL_LOG_INFO(kKeyboardTarget, "Closing existing input channel (disconnected)");
  }
  // The callback connects the handlers on the channel it is given and returns their ids to the
  // handle that manages the binding.
  p.channel.set(channel, [self](ZulInputChannel *c) {
    return std::vector<gulong>{
        keyboard_connect(c, self, "notify::keyboard-status",
                         G_CALLBACK(keyboard_on_channel_notify<KEYBOARD_PROP_KEYBOARD_STATUS>)),
        keyboard_connect(c, self, "notify::sas-status", G_CALLBACK(keyboard_on_channel_notify<KEYBOARD_PROP_SAS_STATUS>)),
        keyboard_connect(c, self, "notify::lock-os-session-status",
                         G_CALLBACK(keyboard_on_channel_notify<KEYBOARD_PROP_LOCK_OS_SESSION_STATUS>)),
        keyboard_connect(c, self, "notify::raw-key-injection-enabled",
                         G_CALLBACK(keyboard_on_channel_notify<KEYBOARD_PROP_RAW_KEY_INJECTION_ENABLED>)),
    };
  });
  // Listeners are told even when the channel is null. The statuses then read NOT_AVAILABLE, which
  // is how a disconnect becomes visible to them.
  keyboard_announce_status(self, KEYBOARD_PROP_KEYBOARD_STATUS);
  keyboard_announce_status(self, KEYBOARD_PROP_SAS_STATUS);
  keyboard_announce_status(self, KEYBOARD_PROP_LOCK_OS_SESSION_STATUS);
  // A new channel learns the layout at once.
  if (channel != nullptr) send_current_keyboard_layout(self);
}

// Remembers a layout and sends it when it differs from the last one. Reporting the same layout
// again does nothing, so callers may report it as often as they like.
void send_keyboard_layout_update(ZulKeyboard *self, const keys::SystemKeyboardLayout &layout) {
  KeyboardPrivate &p = keyboard_priv(self);
  if (p.current_layout && *p.current_layout == layout) return;
  if (!layout.language)
    ZUL_LOG_WARN(kKeyboardTarget, "Unable to retrieve language for layout {}", wuk::debug_quoted(layout.identifier));
  if (!p.current_layout)
    ZUL_LOG_INFO(kKeyboardTarget, "Current keyboard layout: {}", layout.text());
  else
    ZUL_LOG_INFO(kKeyboardTarget, "Keyboard layout changed to: {}", layout.text());
  // Stored before sending, because the send function reads the layout from here. It also stays
  // stored if no channel is bound, and set_input_channel then sends it later.
  p.current_layout = layout;
  send_current_keyboard_layout(self);
}

// Sends the remembered layout. It is called after a layout change and again for each new channel,
// which knows nothing of what an earlier channel was told.
void send_current_keyboard_layout(ZulKeyboard *self) {
  KeyboardPrivate &p = keyboard_priv(self);
  // A layout without a native identifier or a language is skipped silently. The missing language
  // was already logged when the layout was reported.
  if (!p.current_layout || !p.current_layout->native_identifier || !p.current_layout->language) return;
  std::string identifier = *p.current_layout->native_identifier;
  // The cast goes by number, so the two keyboard type enumerations must give the same value to the
  // same type.
  auto type = static_cast<KeyboardType>(static_cast<int>(p.current_layout->keyboard_type));
  KeyboardLanguage language{p.current_layout->language->language_code, p.current_layout->language->country_code,
                            p.current_layout->language->script_tag};
  KeyboardChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kKeyboardTarget, "No input channel for send keyboard layout update");
    return;
  }
  input_channel::send_keyboard_layout_update(c.channel, identifier, type, language,
                                             p.current_layout->native_platform);
}

// Sends one key press with the lock states known at this moment. Without a channel the event is
// dropped and not queued. The warning leaves the key out.
void send_key_press_event(ZulKeyboard *self, const keys::Key &key) {
  KeyboardChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kKeyboardTarget, "No input channel for key press event");
    return;
  }
  input_channel::send_key_press_event(c.channel, keyboard_wire_key(key), keyboard_lock_record(keyboard_priv(self).locks));
}

// The counterpart of the press, with the same conversion and lock record. It does not touch the
// list of held keys, which process_key_release_event maintains.
void send_key_release_event(ZulKeyboard *self, const keys::Key &key) {
  KeyboardChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kKeyboardTarget, "No input channel for key release event");
    return;
  }
  input_channel::send_key_release_event(c.channel, keyboard_wire_key(key),
                                        keyboard_lock_record(keyboard_priv(self).locks));
}

// Types a whole combination: every key goes down in the given order and comes up in reverse. For
// A, B, C the events are down A, down B, down C, up C, up B, up A. One channel reference serves
// the whole run, so presses and releases go to the same channel.
void send_key_combination(ZulKeyboard *self, std::span<const keys::NamedKey> entries) {
  KeyboardChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kKeyboardTarget, "No input channel to send a key combination");
    return;
  }
  std::vector<keys::Key> combination = keys::special_keys(entries);
  // A generated combination says nothing about the locks, so a record without values goes along
  // instead of the keyboard's current states.
  const LockRecord unknown;
  for (const keys::Key &key : combination) input_channel::send_key_press_event(c.channel, keyboard_wire_key(key), unknown);
  // Going backwards keeps the keys pressed first, normally the modifiers, down until the keys
  // pressed after them are up.
  for (auto it = combination.rbegin(); it != combination.rend(); ++it)
    input_channel::send_key_release_event(c.channel, keyboard_wire_key(*it), unknown);
}

// Sends the secure attention sequence without those leading keys that the caller names as held
// already. The remaining keys go through send_key_combination, so what is pressed here is also
// released here.
void send_sas(ZulKeyboard *self, std::span<const std::string> held) {
  ZUL_LOG_INFO(kKeyboardTarget, "Triggering keyboard shortcut (SAS)");
  // A modifier held for Ctrl+Alt+End went down twice on the server and up
  // at the sequence's end while still held here: the keys typed with it
  // next lost it, and its own release came as a second up.
  const auto sequence = keys::secure_attention_sequence();
  std::vector<keys::NamedKey> entries;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const bool last = i + 1 == sequence.size();
    // The last key is sent even if it is listed as held, because it completes the sequence. With a
    // sequence of three keys and the first two held, only the third goes down and up. The
    // comparison is by name, so the side of a modifier does not matter.
    if (!last && std::find(held.begin(), held.end(), sequence[i].name) != held.end()) continue;
    entries.push_back(sequence[i]);
  }
  send_key_combination(self, entries);
}

// Asks through the channel for the session lock. It is reached directly or through a shortcut
// whose action is OsLock.
void send_lock_os_session(ZulKeyboard *self) {
  KeyboardChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kKeyboardTarget, "No input channel for send lock os session");
    return;
  }
  input_channel::send_lock_os_session(c.channel);
}

// The lock setters only record the state. It travels with the next single key press or release;
// nothing is sent at the time of the change.
void set_caps_lock(ZulKeyboard *self, bool on) { keyboard_priv(self).locks.caps_lock = on; }
void set_num_lock(ZulKeyboard *self, bool on) { keyboard_priv(self).locks.num_lock = on; }
void set_scroll_lock(ZulKeyboard *self, bool on) { keyboard_priv(self).locks.scroll_lock = on; }

// Records a key press and looks for a shortcut among the held keys. It returns false when the key
// triggered an action, and true when the keyboard has no use for it. If Control, Alt and X are a
// shortcut, the first two presses give true and X gives false. A caller must report releases too,
// or keys stay in the held list.
bool process_key_press_event(ZulKeyboard *self, std::string_view name, keys::KeyboardLocation location) {
  std::optional<keys::ShortcutAction> action;
  {
    KeyboardPrivate &p = keyboard_priv(self);
    keys::Key key{std::string(name), location, 0, false};
    // Fn is not recorded at all, so it can neither be part of a shortcut nor stop one from
    // matching. The release side skips it in the same way.
    if (name == "Fn") return true;
    if (!p.pressed_keys.empty() && p.pressed_keys.back() == key) {
      // An auto-repeat of the key held last.
      if (!p.action_key) return true;
      // A repeat adds nothing to the list and triggers no action again, so holding a shortcut runs
      // it once. The repeat gets the same answer as the first press: false for the action key,
      // true for another key.
      return !(key == *p.action_key);
    }
    p.pressed_keys.push_back(key);
    ++p.pressed_count;
    std::vector<keys::Key> held(p.pressed_keys.begin(), p.pressed_keys.end());
    // The match runs after the new key was added, so the list includes the key that completes the
    // shortcut. The list is copied into a vector in press order.
    action = p.shortcuts.triggers_action(held, p.pressed_count);
    if (!action) return true;
    // Remembered before the action runs, because a handler may call back into the keyboard and
    // must find the state complete.
    p.action_key = std::move(key);
  }
  // Nothing of the keyboard's state is held here: a handler may call it again.
  if (*action == keys::ShortcutAction::OsLock)
    send_lock_os_session(self);
  else
    g_signal_emit(self, keyboard_shortcut_action_signal, 0, static_cast<int>(*action));
  return false;
}

// Takes a key out of the held list. It returns false when this is the key that triggered an
// action, so that a caller that held back the press can hold back the release as well, and true
// otherwise.
bool process_key_release_event(ZulKeyboard *self, std::string_view name, keys::KeyboardLocation location) {
  KeyboardPrivate &p = keyboard_priv(self);
  if (p.pressed_count == 0 || name == "Fn") return true;
  // Name and location must both match, so with both Shift keys down, releasing the left one leaves
  // the right one recorded.
  auto it = std::find_if(p.pressed_keys.begin(), p.pressed_keys.end(),
                         [&](const keys::Key &k) { return k.name == name && k.location == location; });
  // The release of a key whose press was never seen here changes nothing and is left to the
  // caller.
  if (it == p.pressed_keys.end()) return true;
  // The key is moved out before the erase, which destroys the list node, because it is still
  // compared with the action key below.
  keys::Key removed = std::move(*it);
  p.pressed_keys.erase(it);
  --p.pressed_count;
  if (p.action_key && *p.action_key == removed) {
    p.action_key.reset();
    return false;
  }
  return true;
}

// Looks up the key map that the held keys trigger, if any, for example the one registered for
// Ctrl+Alt+End. It changes no state, so the held keys must have been recorded by
// process_key_press_event first.
std::optional<std::vector<keys::Key>> triggered_key_map(ZulKeyboard *self) {
  KeyboardPrivate &p = keyboard_priv(self);
  std::vector<keys::Key> held(p.pressed_keys.begin(), p.pressed_keys.end());
  return p.shortcuts.triggered_key_map(held, p.pressed_count);
}

// The shortcut manager parses the accelerator and decides the result, which is passed on
// unchanged.
bool register_shortcut(ZulKeyboard *self, std::string_view accelerator, keys::ShortcutAction action) {
  return keyboard_priv(self).shortcuts.register_action(accelerator, action);
}

bool unregister_shortcut(ZulKeyboard *self, keys::ShortcutAction action) {
  return keyboard_priv(self).shortcuts.unregister_action(action);
}

std::size_t pressed_count(ZulKeyboard *self) { return keyboard_priv(self).pressed_count; }

}  // namespace zul::input::keyboard
