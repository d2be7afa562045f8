/*
 * Turns native key, mouse, scroll, tablet and focus records into calls on one keyboard and one
 * pointer translator, which share a reference-counted handle. The C entry points take the handle
 * for the length of the call, copy the caller's record into the C++ event types and pass it on.
 * Seamless windows reach the same two translators through an adapter with its own reference.
 * Shortcuts go the other way: a match queues the user's callback on a main context instead of
 * running it inside the call. The layout reader runs outside the take, before the keys that depend
 * on it.
 */
#include <zul/input/cocoa_input.hpp>

#include <atomic>

#include <zul/core/fatal.hpp>
#include <zul/core/main-context.hpp>

#include "keys/compose_sequence.hpp"
#include "keys/shortcut.hpp"
#include <zul/seamless/conn_state.hpp>
#include <zul/seamless/platform.hpp>

struct _ZulCocoaInput {
  // The pointer is built with a reference to the keyboard, so keyboard has to be declared before
  // pointer: members are constructed in declaration order and destroyed in reverse. A null
  // shortcut_context falls back to the viewer's main context, and either one is kept by a
  // reference of its own.
  explicit _ZulCocoaInput(zul::input::CocoaInputConfig config)
      : keyboard(std::move(config.keyboard_sink), config.layout, config.raw_key_injection),
        pointer(std::move(config.pointer_sink), keyboard, config.platform),
        read_layout(std::move(config.read_layout)),
        shortcut_context(g_main_context_ref(config.shortcut_context != nullptr ? config.shortcut_context
                                                                                : zul::main_context())) {}
  ~_ZulCocoaInput() { g_main_context_unref(shortcut_context); }
  _ZulCocoaInput(const _ZulCocoaInput &) = delete;
  _ZulCocoaInput &operator=(const _ZulCocoaInput &) = delete;
  // Starts at one for the caller of cocoa_input_new. Only this count is atomic; the other fields
  // rely on calls that do not overlap.
  std::atomic<int> refs{1};
  // Taken by each call; a call from inside another on the same handle is a
  // programming error.
  bool taken = false;
  zul::input::keys::NativeKeyboard keyboard;
  zul::input::NativePointerInput pointer;
  std::function<void()> read_layout;
  // The keyboard group of the last key event (-1: none since the focus came).
  int group = -1;
  GMainContext *shortcut_context;
};

namespace zul::input {

namespace {

// The exclusive take of the cell for one call.
class CocoaInputTake {
 public:
  // The take is a check, not a lock: a second take on the same handle ends in zul::fatal rather
  // than waiting. Code that runs synchronously inside a call must therefore not use the entry
  // points that take the handle.
  explicit CocoaInputTake(ZulCocoaInput *input) : input_(input) {
    ZUL_REQUIRE_NON_NULL(input);
    if (input->taken) zul::fatal("ZulCocoaInput re-entered");
    input->taken = true;
  }
  ~CocoaInputTake() { input_->taken = false; }
  CocoaInputTake(const CocoaInputTake &) = delete;
  CocoaInputTake &operator=(const CocoaInputTake &) = delete;

 private:
  ZulCocoaInput *input_;
};

keys::NativeKeyEvent key_event_of(const ZulNativeKeyEvent *e) {
  keys::NativeKeyEvent out;
  out.key_code = e->key_code;
  out.modifier_flags = e->modifier_flags;
  if (e->characters) out.characters = e->characters;
  if (e->characters_ignoring_modifiers) out.characters_ignoring_modifiers = e->characters_ignoring_modifiers;
  out.is_repeat = e->is_repeat != FALSE;
  return out;
}

NativeMouseEvent mouse_event_of(const ZulNativeMouseEvent *e) {
  NativeMouseEvent out;
  out.modifier_flags = e->modifier_flags;
  out.subtype = e->subtype;
  out.delta_x = e->delta_x;
  out.delta_y = e->delta_y;
  out.scroll.has_precise_deltas = e->has_precise_scrolling_deltas != FALSE;
  out.scroll.phase = e->scroll_phase;
  out.scroll.scrolling_delta_x = e->scrolling_delta_x;
  out.scroll.scrolling_delta_y = e->scrolling_delta_y;
  out.scroll.delta_x = e->delta_x;
  out.scroll.delta_y = e->delta_y;
  // Only subtype 1 marks the event as a tablet point. The pressure, tilt and rotation are copied
  // for other subtypes too, so this flag has to be consulted before they mean anything.
  out.tablet.tablet_point = e->subtype == 1;
  out.tablet.pressure = e->pressure;
  out.tablet.rotation_degrees = e->rotation_degrees;
  out.tablet.tilt_x = e->tilt_x;
  out.tablet.tilt_y = e->tilt_y;
  out.tablet.button_mask = e->button_mask;
  out.entering_proximity = e->entering_proximity != FALSE;
  out.pointing_device_type = e->pointing_device_type;
  out.button_number = e->button_number;
  return out;
}

// A shortcut's callback, shared by every firing: each firing schedules one
// call on the viewer's main context.
struct CocoaInputShortcutBlock {
  // Owns user_data from construction on. Copying is deleted so that destroy runs once, when the
  // last shared_ptr goes: after the shortcut has been dropped and each queued firing has run or
  // been discarded.
  CocoaInputShortcutBlock(ZulCocoaInputShortcutFunc f, gpointer data, GDestroyNotify d)
      : func(f), user_data(data), destroy(d) {}
  CocoaInputShortcutBlock(const CocoaInputShortcutBlock &) = delete;
  CocoaInputShortcutBlock &operator=(const CocoaInputShortcutBlock &) = delete;
  ZulCocoaInputShortcutFunc func;
  gpointer user_data;
  GDestroyNotify destroy;
  ~CocoaInputShortcutBlock() {
    if (destroy) destroy(user_data);
  }
};

// Runs the callback once per firing. The heap-held shared_ptr is not freed here but by the
// source's destroy notify, which GLib also calls if the source is removed before it runs.
gboolean cocoa_input_run_shortcut(gpointer data) {
  auto *held = static_cast<std::shared_ptr<CocoaInputShortcutBlock> *>(data);
  (*held)->func((*held)->user_data);
  return G_SOURCE_REMOVE;
}

// A shortcut's action runs soon after its key, at the default priority: at
// the idle one (a new idle source's), a main loop drawing without a pause
// never ran it.
void cocoa_input_schedule(const std::shared_ptr<CocoaInputShortcutBlock> &block, GMainContext *context) {
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, cocoa_input_run_shortcut, new std::shared_ptr<CocoaInputShortcutBlock>(block),
                        [](gpointer data) { delete static_cast<std::shared_ptr<CocoaInputShortcutBlock> *>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

std::optional<keys::KeyboardLocation> cocoa_input_location(int location) {
  return keys::location_from_code(location);
}

}  // namespace

ZulCocoaInput *cocoa_input_new(CocoaInputConfig config) { return new _ZulCocoaInput(std::move(config)); }

ZulCocoaInput *cocoa_input_ref(ZulCocoaInput *input) {
  ZUL_REQUIRE_NON_NULL(input);
  input->refs.fetch_add(1, std::memory_order_relaxed);
  return input;
}

keys::NativeKeyboard &cocoa_input_keyboard(ZulCocoaInput *input) {
  ZUL_REQUIRE_NON_NULL(input);
  return input->keyboard;
}

NativePointerInput &cocoa_input_pointer(ZulCocoaInput *input) {
  ZUL_REQUIRE_NON_NULL(input);
  return input->pointer;
}

// Reads the layout again when the group changes or a dead key comes. After a focus gain the group
// is -1, so a key in group 0 triggers a read, a plain one after it in group 0 does not, and one in
// group 1 does again. The handle is not taken here, so read_layout may call into it.
void cocoa_input_note_key_layout(ZulCocoaInput *input, int group, bool dead_key) {
  ZUL_REQUIRE_NON_NULL(input);
  const bool switched = group != input->group;
  input->group = group;
  if ((switched || dead_key) && input->read_layout) input->read_layout();
}

namespace {

// The seamless windows' keys and scrolls through the connection's
// translator, exactly as a display view's: one take of the cell per call.
class CocoaSeamlessInput final : public zul::seamless::SeamlessInput {
 public:
  explicit CocoaSeamlessInput(ZulCocoaInput *input) : input_(cocoa_input_ref(input)) {}
  ~CocoaSeamlessInput() override { zul_cocoa_input_free(input_); }
  CocoaSeamlessInput(const CocoaSeamlessInput &) = delete;
  CocoaSeamlessInput &operator=(const CocoaSeamlessInput &) = delete;

  void send_keyboard_event(const zul::seamless::KeyEventRecord &event, std::uint8_t kind) override {
    // This comes before the send, so that the key is translated with the current layout. Kind 2
    // and a negative group leave the layout alone.
    if (kind != 2 && event.layout_group >= 0) cocoa_input_note_key_layout(input_, event.layout_group, event.dead_key);
    ZulNativeKeyEvent record{};
    record.key_code = event.key_code;
    record.modifier_flags = event.modifier_flags;
    // The record only borrows these strings from event, so it must not be kept beyond this call.
    record.characters = event.characters ? event.characters->c_str() : nullptr;
    record.characters_ignoring_modifiers =
        event.characters_ignoring_modifiers ? event.characters_ignoring_modifiers->c_str() : nullptr;
    record.is_repeat = event.is_repeat ? TRUE : FALSE;
    // There is no take here, since the function called takes the handle itself and a second take
    // would be fatal.
    zul_cocoa_input_send_keyboard_event(input_, &record, kind);
  }
  void release_held_keys() override {
    // As a display view's focus loss: a sequence begun does not end in
    // another program's window.
    zul::input::keys::compose_keys().forget();
    CocoaInputTake take(input_);
    input_->keyboard.release_all_keys();
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> compute_scroll_wheel_event(
      const zul::seamless::ScrollEventRecord &event) override {
    CocoaInputTake take(input_);
    NativeMouseEvent e;
    e.delta_x = event.delta_x;
    e.delta_y = event.delta_y;
    e.scroll.has_precise_deltas = event.precise;
    e.scroll.phase = event.gesture_begins ? 1 : 0;
    // Both delta pairs get the same values, so the result does not depend on which pair the
    // translator reads for precise or coarse scrolling.
    e.scroll.delta_x = e.scroll.scrolling_delta_x = event.delta_x;
    e.scroll.delta_y = e.scroll.scrolling_delta_y = event.delta_y;
    return input_->pointer.compute_scroll_wheel_event(e);
  }

 private:
  ZulCocoaInput *input_;
};

}  // namespace

std::shared_ptr<zul::seamless::SeamlessInput> cocoa_seamless_input_new(ZulCocoaInput *input) {
  ZUL_REQUIRE_NON_NULL(input);
  return std::make_shared<CocoaSeamlessInput>(input);
}

}  // namespace zul::input

using zul::input::CocoaInputTake;

extern "C" {

// Drops one reference and deletes the handle with the last. The acquire-release order makes writes
// by earlier holders visible before the destructor runs.
void zul_cocoa_input_free(ZulCocoaInput *input) {
  ZUL_REQUIRE_NON_NULL(input);
  if (input->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete input;
}

void zul_cocoa_input_send_keyboard_event(ZulCocoaInput *input, const ZulNativeKeyEvent *event, int kind) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(event);
  input->keyboard.send_keyboard_event(zul::input::key_event_of(event), kind);
}

void zul_cocoa_input_send_mouse_event(ZulCocoaInput *input, uint64_t position, const ZulNativeMouseEvent *event,
                                      int32_t kind) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(event);
  // The low 32 bits of position hold x and the high 32 bits y, both in two's complement:
  // 0x00000005FFFFFFFE gives x = -2 and y = 5.
  const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(position & 0xffffffffu));
  const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(position >> 32));
  input->pointer.send_mouse_event(x, y, zul::input::mouse_event_of(event), kind);
}

void zul_cocoa_input_send_scroll_wheel_event(ZulCocoaInput *input, const ZulNativeMouseEvent *event) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(event);
  input->pointer.send_scroll_wheel_event(zul::input::mouse_event_of(event));
}

void zul_cocoa_input_process_focus_changed_event(ZulCocoaInput *input, gconstpointer view, gboolean focused) {
  ZUL_REQUIRE_NON_NULL(input);
  // The user may have switched layouts while another window had the focus:
  // the layout is read again before the keys are synchronised.
  if (focused != FALSE) {
    // Runs before the take, so the reader may use this handle. Setting the group to -1 makes the
    // next key that reports a group read the layout once more.
    if (input->read_layout) input->read_layout();
    input->group = -1;
  }
  CocoaInputTake take(input);
  input->pointer.process_focus_changed_event(view, focused != FALSE);
  // Keys held when the focus went are released on the server: their
  // releases go to whatever has the keyboard now.
  if (focused == FALSE) input->keyboard.release_all_keys();
}

void zul_cocoa_input_process_tablet_proximity_event(ZulCocoaInput *input, const ZulNativeMouseEvent *event) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(event);
  input->pointer.process_tablet_proximity_event(zul::input::mouse_event_of(event));
}

void zul_cocoa_input_inject_key_press(ZulCocoaInput *input, const char *name, gboolean special, int location) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(name);
  // A location code with no match is treated as Standard rather than refused.
  input->keyboard.inject_key_press(name, special != FALSE,
                                   zul::input::cocoa_input_location(location).value_or(zul::input::keys::KeyboardLocation::Standard));
}

void zul_cocoa_input_inject_key_release(ZulCocoaInput *input, const char *name, gboolean special, int location) {
  CocoaInputTake take(input);
  ZUL_REQUIRE_NON_NULL(name);
  input->keyboard.inject_key_release(name, special != FALSE,
                                     zul::input::cocoa_input_location(location).value_or(zul::input::keys::KeyboardLocation::Standard));
}

gboolean zul_cocoa_input_register_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut,
                                                    ZulCocoaInputShortcutFunc callback, gpointer user_data,
                                                    GDestroyNotify destroy) {
  CocoaInputTake take(input);
  if (callback == nullptr) zul::fatal("null callback");
  // The block is made before the shortcut is parsed, so a shortcut that fails to parse still has
  // its user_data released through destroy. That happens while the handle is taken, so destroy
  // must not call into it.
  auto block = std::make_shared<zul::input::CocoaInputShortcutBlock>(callback, user_data, destroy);
  auto parsed = zul::input::keys::Shortcut::from_raw(shortcut);
  if (parsed.is_err()) return FALSE;
  return input->keyboard.shortcuts().register_shortcut(std::move(parsed).value(),
                                                       [block, context = input->shortcut_context] {
                                                         // A shortcut fires from inside a key event, while
                                                         // the handle is taken. The callback is queued
                                                         // instead of called, because run here it could not
                                                         // use the handle.
                                                         zul::input::cocoa_input_schedule(block, context);
                                                       })
             ? TRUE
             : FALSE;
}

gboolean zul_cocoa_input_unregister_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut) {
  CocoaInputTake take(input);
  auto parsed = zul::input::keys::Shortcut::from_raw(shortcut);
  if (parsed.is_err()) return FALSE;
  return input->keyboard.shortcuts().unregister_shortcut(parsed.value()) ? TRUE : FALSE;
}

void zul_cocoa_input_trigger_keyboard_shortcut(ZulCocoaInput *input, const ZulShortcutRecord *shortcut) {
  CocoaInputTake take(input);
  auto parsed = zul::input::keys::Shortcut::from_raw(shortcut);
  if (parsed.is_err()) return;
  auto keys = zul::input::keys::NativeShortcuts::trigger_keys(parsed.value());
  if (!keys) return;
  for (const auto &k : *keys) input->keyboard.inject_key_press(k.name, k.is_special, k.location);
  // Keys go down in list order and come up in reverse: A, B, C pressed, then C, B, A released. The
  // keys pressed first are thus held around the later ones for the whole chord.
  for (auto it = keys->rbegin(); it != keys->rend(); ++it)
    input->keyboard.inject_key_release(it->name, it->is_special, it->location);
}

}  // extern "C"
