// ZulPointer: mouse input to the input channel, the channel's pointer state
// mirrored, the server's cursor images kept in a cursor cache, the server's
// pointer position turned into virtual mode.
#include <zul/input/components.hpp>

#include <cstring>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/fatal.hpp>
#include <zul/input/cursor.hpp>
#include <zul/input/input_channel.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-input-enum-types.h>

#include "component/component_status.h"

namespace {

constexpr const char *kPointerTarget = "ZUL:pointer";

// As with any GObject, id 0 is reserved and the ids index pointer_props. POINTER_N_PROPS must stay
// last.
enum {
  POINTER_PROP_0,
  POINTER_PROP_MOUSE_STATUS,
  POINTER_PROP_POINTER_STATUS,
  POINTER_PROP_SUPPORTS_CLIENT_POINTER,
  POINTER_PROP_SUPPORTS_SERVER_POINTER,
  POINTER_PROP_SUPPORTS_RELATIVE_MOUSE,
  POINTER_PROP_CURSOR,
  POINTER_PROP_USES_RELATIVE_POSITION,
  POINTER_PROP_POINTER_MODE,
  POINTER_PROP_CONTROL_CLICK_AS_RIGHT_CLICK,
  POINTER_N_PROPS,
};
GParamSpec *pointer_props[POINTER_N_PROPS];
guint pointer_virtual_moved_signal;

}  // namespace

// The C++ state of the pointer, created in init and deleted in finalize. Which image shows depends
// on three fields together: hidden wins over current_cursor, and current_cursor needs an entry in
// the cache.
struct PointerPrivate {
  zul::channel::ChannelHandle<ZulInputChannel> channel;
  zul::input::CursorCache cursors;
  // The id that the server named last, or 0 for none. The image for it may not be in the cache
  // yet.
  std::uint64_t current_cursor = 0;
  // The server hid the pointer: `cursor` is the invisible cursor (no
  // pixels) until it names one again. Without a cursor named, `cursor` is
  // none and the desktop's own pointer shows, so that a person sees where
  // the pointer is before the server's image comes (or with a server that
  // never sends one).
  bool hidden = false;
  // Made on first use by zul_pointer_get_cursor and then reused, so each read while hidden returns
  // the same object.
  zul::input::Cursor invisible;
  bool uses_relative_position = false;
  ZulPointerMode mode = ZUL_POINTER_MODE_LOCAL;
  bool control_click_as_right_click = true;
};

struct _ZulPointer {
  GObject parent_instance;
  PointerPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulPointer, zul_pointer, G_TYPE_OBJECT)

namespace {

PointerPrivate &pointer_priv(ZulPointer *self) { return *self->priv; }

// Reads the bytes of an enumeration as an int, so a value outside the enumeration can be
// range-checked without first being used as that type. The assertion stops the build if the sizes
// differ.
template <typename E>
int pointer_c_enum_value(const E &value) {
  static_assert(sizeof(E) == sizeof(int));
  int out = 0;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

void pointer_notify(ZulPointer *self, int prop) { g_object_notify_by_pspec(G_OBJECT(self), pointer_props[prop]); }

// A new reference to the bound channel, released at the end of the scope.
struct PointerChannel {
  explicit PointerChannel(ZulPointer *self) : channel(pointer_priv(self).channel.channel()) {}
  ~PointerChannel() {
    if (channel != nullptr) g_object_unref(channel);
  }
  ZulInputChannel *channel;
};

// The status helpers ask the channel on each call and keep no copy. With no channel bound they
// report NOT_AVAILABLE, and the supports checks report false.
ZulFeatureStatus pointer_mouse_status(ZulPointer *self) {
  PointerChannel c(self);
  return c.channel != nullptr ? zul_input_channel_get_mouse_status(c.channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

ZulFeatureStatus pointer_pointer_status(ZulPointer *self) {
  PointerChannel c(self);
  return c.channel != nullptr ? zul_input_channel_get_pointer_status(c.channel) : ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

bool pointer_relative(ZulPointer *self) {
  PointerChannel c(self);
  return c.channel != nullptr && zul_input_channel_get_supports_relative_mouse(c.channel);
}

// Notifies on a real change only. Every way of setting the mode ends here, so repeated position
// events from the server do not repeat the notification.
void pointer_set_mode(ZulPointer *self, ZulPointerMode mode) {
  if (pointer_priv(self).mode == mode) return;
  pointer_priv(self).mode = mode;
  pointer_notify(self, POINTER_PROP_POINTER_MODE);
}

// The handlers hold the pointer weakly.
ZulPointer *pointer_upgrade(gpointer data, const char *signal) {
  return ZUL_POINTER(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data), signal));
}

// Runs when the channel's status changes. The upgraded reference keeps the pointer alive while
// listeners run, and it is released after the notification.
void pointer_on_mouse_status(GObject *, GParamSpec *, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "notify::mouse-status");
  if (self == nullptr) return;
  ZUL_LOG_INFO(kPointerTarget, "Notifying mouse status ({})",
               zul::input::detail::feature_status_nick(pointer_mouse_status(self)));
  pointer_notify(self, POINTER_PROP_MOUSE_STATUS);
  g_object_unref(self);
}

void pointer_on_pointer_status(GObject *, GParamSpec *, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "notify::pointer-status");
  if (self == nullptr) return;
  ZUL_LOG_INFO(kPointerTarget, "Notifying pointer status ({})",
               zul::input::detail::feature_status_nick(pointer_pointer_status(self)));
  pointer_notify(self, POINTER_PROP_POINTER_STATUS);
  g_object_unref(self);
}

// The value itself is not passed on. Listeners read the property, which asks the channel again.
void pointer_on_relative(GObject *, GParamSpec *, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "notify::supports-relative-mouse");
  if (self == nullptr) return;
  pointer_notify(self, POINTER_PROP_SUPPORTS_RELATIVE_MOUSE);
  g_object_unref(self);
}

// The server moved its pointer. The mode is switched before the signal goes out, so a handler of
// virtual-pointer-moved already reads the virtual mode. No channel event switches it back; that
// takes the setter or the property.
void pointer_on_position(ZulInputChannel *, gint x, gint y, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "pointer-position-changed");
  if (self == nullptr) return;
  pointer_set_mode(self, ZUL_POINTER_MODE_VIRTUAL);
  g_signal_emit(self, pointer_virtual_moved_signal, 0, x, y);
  g_object_unref(self);
}

// Drops one image, or the whole cache when the id is 0. current_cursor is kept, so if its image
// was dropped the property reads none until the server sends that image again.
void pointer_on_invalidated(ZulInputChannel *, guint64 id, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "cursor-invalidated");
  if (self == nullptr) return;
  if (id != 0)
    pointer_priv(self).cursors.remove(id);
  else
    pointer_priv(self).cursors.clear();
  pointer_notify(self, POINTER_PROP_CURSOR);
  g_object_unref(self);
}

// Caches the image and notifies without checking whether it is the current one. This completes a
// request made in pointer_on_update: once the image is in the cache, the getter finds it.
void pointer_on_received(ZulInputChannel *, ZulCursor *cursor, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "cursor-received");
  if (self == nullptr) return;
  ZUL_LOG_DEBUG(kPointerTarget, "Caching cursor id: {}", zul_cursor_get_id(cursor));
  pointer_priv(self).cursors.add(zul::input::Cursor::ref(cursor));
  pointer_notify(self, POINTER_PROP_CURSOR);
  g_object_unref(self);
}

// Applies what the server says about its pointer. Hiding forgets the current id. Showing takes the
// new id, then either notifies at once or first requests the image. If id 7 is named but not
// cached, 7 becomes current and is requested, the getter returns none meanwhile, and
// pointer_on_received notifies when the image arrives.
void pointer_on_update(ZulInputChannel *channel, guint64 id, gboolean hidden, gpointer data) {
  ZulPointer *self = pointer_upgrade(data, "cursor-update");
  if (self == nullptr) return;
  PointerPrivate &p = pointer_priv(self);
  p.hidden = hidden;
  if (hidden) {
    // Without this reset, a later update that shows the pointer with id 0 would bring back the
    // image used before the hiding.
    p.current_cursor = 0;
    pointer_notify(self, POINTER_PROP_CURSOR);
  } else {
    // An id of 0 on a visible pointer names no new cursor, so the previous one stays current.
    if (id != 0) p.current_cursor = id;
    if (p.cursors.get(p.current_cursor)) {
      pointer_notify(self, POINTER_PROP_CURSOR);
    } else if (p.current_cursor != 0) {
      // The request goes to the channel that emitted the signal.
      zul::input::input_channel::request_cursor(channel, p.current_cursor);
    } else {
      // No cursor has been named at all. The notification is still needed because the pointer may
      // have been hidden until now.
      pointer_notify(self, POINTER_PROP_CURSOR);
    }
  }
  g_object_unref(self);
}

// Each connection gets its own weak target, which GObject frees through weak_target_free when the
// handler is removed. Sharing one between handlers would free it more than once.
gulong pointer_connect(ZulInputChannel *channel, ZulPointer *self, const char *signal, GCallback callback) {
  return g_signal_connect_data(channel, signal, callback, zul::channel::weak_target_new(G_OBJECT(self), kPointerTarget),
                               zul::channel::weak_target_free, GConnectFlags(0));
}

// Sends through the bound channel, or warns and drops the event.
template <typename Send>
void pointer_send(ZulPointer *self, const char *missing, Send send) {
  // The reference is held until the send callback returns, so the channel cannot go away in the
  // middle of it.
  PointerChannel c(self);
  if (c.channel == nullptr) {
    ZUL_LOG_WARN(kPointerTarget, "{}", missing);
    return;
  }
  send(c.channel);
}

void pointer_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulPointer *self = ZUL_POINTER(object);
  PointerPrivate &p = pointer_priv(self);
  switch (id) {
    case POINTER_PROP_MOUSE_STATUS: g_value_set_enum(value, pointer_mouse_status(self)); break;
    case POINTER_PROP_POINTER_STATUS: g_value_set_enum(value, pointer_pointer_status(self)); break;
    case POINTER_PROP_SUPPORTS_CLIENT_POINTER: g_value_set_boolean(value, zul_pointer_get_supports_client_pointer(self)); break;
    case POINTER_PROP_SUPPORTS_SERVER_POINTER: g_value_set_boolean(value, zul_pointer_get_supports_server_pointer(self)); break;
    case POINTER_PROP_SUPPORTS_RELATIVE_MOUSE: g_value_set_boolean(value, pointer_relative(self)); break;
    // The getter returns a new reference, and take_boxed hands that reference to the value. Using
    // set_boxed here would copy it and leak the first one.
    case POINTER_PROP_CURSOR: g_value_take_boxed(value, zul_pointer_get_cursor(self)); break;
    case POINTER_PROP_USES_RELATIVE_POSITION: g_value_set_boolean(value, p.uses_relative_position); break;
    case POINTER_PROP_POINTER_MODE: g_value_set_enum(value, p.mode); break;
    case POINTER_PROP_CONTROL_CLICK_AS_RIGHT_CLICK: g_value_set_boolean(value, p.control_click_as_right_click); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void pointer_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulPointer *self = ZUL_POINTER(object);
  switch (id) {
    case POINTER_PROP_USES_RELATIVE_POSITION: zul_pointer_set_uses_relative_position(self, g_value_get_boolean(value)); break;
    // GObject checks the value against the enumeration before it calls this, so the range test of
    // the C setter is not repeated.
    case POINTER_PROP_POINTER_MODE: pointer_set_mode(self, static_cast<ZulPointerMode>(g_value_get_enum(value))); break;
    case POINTER_PROP_CONTROL_CLICK_AS_RIGHT_CLICK:
      // A plain store. This property has no explicit-notify flag, so GObject sends the
      // notification itself.
      pointer_priv(self).control_click_as_right_click = g_value_get_boolean(value);
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Dispose can run more than once, so it leaves the private state alone for calls that still come
// in before finalize.
void pointer_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kPointerTarget, "Pointer component disposed");
  G_OBJECT_CLASS(zul_pointer_parent_class)->dispose(object);
}

// Deleting the state releases the channel handle, the cursor cache and the invisible cursor
// through their destructors.
void pointer_finalize(GObject *object) {
  delete ZUL_POINTER(object)->priv;
  G_OBJECT_CLASS(zul_pointer_parent_class)->finalize(object);
}

}  // namespace

// Instance init runs before construct properties are written, and control-click-as-right-click is
// one of those. Its setter needs priv to exist by then.
static void zul_pointer_init(ZulPointer *self) { self->priv = new PointerPrivate(); }

static void zul_pointer_class_init(ZulPointerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = pointer_get_property;
  object_class->set_property = pointer_set_property;
  object_class->dispose = pointer_dispose;
  object_class->finalize = pointer_finalize;
  const auto read = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  // With explicit notify GObject stays silent after a set, and the setters notify only when the
  // value differs. Dropping the flag would announce sets that change nothing.
  const auto write_explicit =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);
  pointer_props[POINTER_PROP_MOUSE_STATUS] = g_param_spec_enum("mouse-status", nullptr, nullptr,
                                                               ZUL_TYPE_FEATURE_STATUS, 0, read);
  pointer_props[POINTER_PROP_POINTER_STATUS] = g_param_spec_enum("pointer-status", nullptr, nullptr,
                                                                 ZUL_TYPE_FEATURE_STATUS, 0, read);
  pointer_props[POINTER_PROP_SUPPORTS_CLIENT_POINTER] =
      g_param_spec_boolean("supports-client-pointer", nullptr, nullptr, FALSE, read);
  pointer_props[POINTER_PROP_SUPPORTS_SERVER_POINTER] =
      g_param_spec_boolean("supports-server-pointer", nullptr, nullptr, FALSE, read);
  pointer_props[POINTER_PROP_SUPPORTS_RELATIVE_MOUSE] =
      g_param_spec_boolean("supports-relative-mouse", nullptr, nullptr, FALSE, read);
  pointer_props[POINTER_PROP_CURSOR] = g_param_spec_boxed("cursor", nullptr, nullptr, ZUL_TYPE_CURSOR, read);
  pointer_props[POINTER_PROP_USES_RELATIVE_POSITION] =
      g_param_spec_boolean("uses-relative-position", nullptr, nullptr, FALSE, write_explicit);
  pointer_props[POINTER_PROP_POINTER_MODE] = g_param_spec_enum("pointer-mode", nullptr, nullptr, ZUL_TYPE_POINTER_MODE,
                                                               ZUL_POINTER_MODE_LOCAL, write_explicit);
  // As a construct property it is written with its default while the object is being created, so
  // TRUE here decides the initial value, over the one in PointerPrivate.
  pointer_props[POINTER_PROP_CONTROL_CLICK_AS_RIGHT_CLICK] = g_param_spec_boolean(
      "control-click-as-right-click", nullptr, nullptr, TRUE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  // Slot 0 is skipped, and every other entry must be filled before this call.
  g_object_class_install_properties(object_class, POINTER_N_PROPS, pointer_props);
  // The two integers are the x and y reported by the server.
  pointer_virtual_moved_signal = g_signal_new("virtual-pointer-moved", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                              nullptr, nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_INT);
}

extern "C" {

ZulPointer *zul_pointer_new(void) { return ZUL_POINTER(g_object_new(ZUL_TYPE_POINTER, nullptr)); }

ZulFeatureStatus zul_pointer_get_mouse_status(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_mouse_status(self);
}
ZulFeatureStatus zul_pointer_get_pointer_status(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_pointer_status(self);
}
gboolean zul_pointer_get_supports_client_pointer(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  PointerChannel c(self);
  return c.channel != nullptr && zul_input_channel_get_supports_client_pointer(c.channel);
}
gboolean zul_pointer_get_supports_server_pointer(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  PointerChannel c(self);
  return c.channel != nullptr && zul_input_channel_get_supports_server_pointer(c.channel);
}
gboolean zul_pointer_get_supports_relative_mouse(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_relative(self);
}
gboolean zul_pointer_get_uses_relative_position(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_priv(self).uses_relative_position;
}
gboolean zul_pointer_get_control_click_as_right_click(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_priv(self).control_click_as_right_click;
}
ZulPointerMode zul_pointer_get_pointer_mode(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  return pointer_priv(self).mode;
}
// Returns a reference that the caller must release, or null when the desktop's own pointer should
// show. The cases are tested in order: hidden gives the invisible cursor, no current id gives
// null, and an id whose image is not cached also gives null.
ZulCursor *zul_pointer_get_cursor(ZulPointer *self) {
  ZUL_REQUIRE_THIS(self);
  PointerPrivate &p = pointer_priv(self);
  if (p.hidden) {
    if (!p.invisible) {
      // The invisible cursor is built from zero bytes and zero sizes. The local reference to the
      // bytes is dropped once the cursor has been made.
      GBytes *none = g_bytes_new(nullptr, 0);
      p.invisible = zul::input::Cursor::adopt(zul_cursor_new(0, 0, 0, 0, 0, none));
      g_bytes_unref(none);
    }
    return zul_cursor_ref(p.invisible.get());
  }
  if (p.current_cursor == 0) return nullptr;
  // The handle returned by the cache covers this scope only, so the caller gets a reference of its
  // own.
  zul::input::Cursor c = p.cursors.get(p.current_cursor);
  return c ? zul_cursor_ref(c.get()) : nullptr;
}
// The value comes from C and may be any int. Anything other than the two known modes is ignored
// without a message.
void zul_pointer_set_pointer_mode(ZulPointer *self, ZulPointerMode mode) {
  ZUL_REQUIRE_THIS(self);
  const int mode_value = pointer_c_enum_value(mode);
  if (mode_value != ZUL_POINTER_MODE_LOCAL && mode_value != ZUL_POINTER_MODE_VIRTUAL) return;
  pointer_set_mode(self, static_cast<ZulPointerMode>(mode_value));
}
void zul_pointer_set_uses_relative_position(ZulPointer *self, gboolean value) {
  ZUL_REQUIRE_THIS(self);
  // A gboolean is an int, so it is reduced to a bool before comparing. A value of 2 counts as true
  // and does not look like a change.
  if (pointer_priv(self).uses_relative_position == bool(value)) return;
  pointer_priv(self).uses_relative_position = value;
  pointer_notify(self, POINTER_PROP_USES_RELATIVE_POSITION);
}
// Without a position the press carries only the button. The variants with a position send both in
// one event.
void zul_pointer_send_button_press_event(ZulPointer *self, guint button) {
  ZUL_REQUIRE_THIS(self);
  zul::input::pointer::send_button_press_event(self, button, std::nullopt);
}
void zul_pointer_send_button_release_event(ZulPointer *self, guint button) {
  ZUL_REQUIRE_THIS(self);
  zul::input::pointer::send_button_release_event(self, button, std::nullopt);
}
void zul_pointer_send_button_press_event_with_position(ZulPointer *self, guint button, gint x, gint y) {
  ZUL_REQUIRE_THIS(self);
  zul::input::pointer::send_button_press_event(self, button, std::make_pair(x, y));
}
void zul_pointer_send_button_release_event_with_position(ZulPointer *self, guint button, gint x, gint y) {
  ZUL_REQUIRE_THIS(self);
  zul::input::pointer::send_button_release_event(self, button, std::make_pair(x, y));
}
// Coordinates are absolute here, while the relative variant below sends a movement. Neither looks
// at uses_relative_position, so the caller has to choose the right one.
void zul_pointer_send_pointer_motion_event(ZulPointer *self, gint x, gint y) {
  ZUL_REQUIRE_THIS(self);
  pointer_send(self, "No input channel for pointer motion event", [&](ZulInputChannel *c) {
    zul::input::input_channel::send_pointer_motion_event(c, x, y);
  });
}
void zul_pointer_send_pointer_relative_motion_event(ZulPointer *self, gint dx, gint dy) {
  ZUL_REQUIRE_THIS(self);
  pointer_send(self, "No input channel for relative motion event", [&](ZulInputChannel *c) {
    zul::input::input_channel::send_pointer_relative_motion_event(c, dx, dy);
  });
}
// The axis is checked before the channel, so a bad axis is reported as such even when no channel
// is bound.
void zul_pointer_send_scroll_event(ZulPointer *self, ZulAxisType axis, gint value) {
  ZUL_REQUIRE_THIS(self);
  // A C caller may pass any int here, which the C++ enumeration cannot hold:
  // read it as the int it is.
  const int axis_value = pointer_c_enum_value(axis);
  // The test by range relies on the axis values from X to Z being consecutive.
  if (axis_value < ZUL_AXIS_TYPE_X || axis_value > ZUL_AXIS_TYPE_Z) {
    ZUL_LOG_WARN(kPointerTarget, "Dropping scroll event on unknown axis {}", axis_value);
    return;
  }
  pointer_send(self, "No input channel for scroll event", [&](ZulInputChannel *c) {
    zul::input::input_channel::send_scroll_event(c, axis_value, value);
  });
}

}  // extern "C"

namespace zul::input::pointer {

// Binds a new channel or, with null, unbinds the current one, and then announces the mirrored
// state. The swap comes first, so listeners that read a property during these notifications
// already see the new channel, or the fallback values if there is none.
void set_input_channel(ZulPointer *self, ZulInputChannel *channel) {
  PointerPrivate &p = pointer_priv(self);
  if (p.channel.is_set()) {
    if (channel != nullptr)
      ZUL_LOG_INFO(kPointerTarget, "Closing existing input channel (received new channel notification)");
    else
      ZUL_LOG_INFO(kPointerTarget, "Closing existing input channel (disconnected)");
  }
  // The ids returned here belong to the handlers on this channel and are kept by the handle. A new
  // channel signal that the pointer should follow is added to this list.
  p.channel.set(channel, [self](ZulInputChannel *c) {
    return std::vector<gulong>{
        pointer_connect(c, self, "notify::mouse-status", G_CALLBACK(pointer_on_mouse_status)),
        pointer_connect(c, self, "notify::pointer-status", G_CALLBACK(pointer_on_pointer_status)),
        pointer_connect(c, self, "notify::supports-relative-mouse", G_CALLBACK(pointer_on_relative)),
        pointer_connect(c, self, "pointer-position-changed", G_CALLBACK(pointer_on_position)),
        pointer_connect(c, self, "cursor-invalidated", G_CALLBACK(pointer_on_invalidated)),
        pointer_connect(c, self, "cursor-received", G_CALLBACK(pointer_on_received)),
        pointer_connect(c, self, "cursor-update", G_CALLBACK(pointer_on_update)),
    };
  });
  ZUL_LOG_INFO(kPointerTarget, "Notifying mouse status ({})",
               zul::input::detail::feature_status_nick(pointer_mouse_status(self)));
  pointer_notify(self, POINTER_PROP_MOUSE_STATUS);
  ZUL_LOG_INFO(kPointerTarget, "Notifying pointer status ({})",
               zul::input::detail::feature_status_nick(pointer_pointer_status(self)));
  pointer_notify(self, POINTER_PROP_POINTER_STATUS);
  // The relative support handler does not log, so this line records the value at the time of
  // binding.
  ZUL_LOG_INFO(kPointerTarget, "Notifying supports relative mouse ({})", pointer_relative(self));
  pointer_notify(self, POINTER_PROP_SUPPORTS_RELATIVE_MOUSE);
  // A new session's server says again whether its pointer is hidden.
  if (channel != nullptr && p.hidden) {
    // Hiding had already set current_cursor to 0, so from here the cursor property reads none and
    // the desktop's own pointer shows until the new server names a cursor. On a disconnect with
    // null the hidden state stays.
    p.hidden = false;
    pointer_notify(self, POINTER_PROP_CURSOR);
  }
}

// Shared by both C functions for a press. The optional position decides which channel call is
// made, so a missing position is not sent as 0, 0.
void send_button_press_event(ZulPointer *self, std::uint32_t button, std::optional<std::pair<int, int>> position) {
  pointer_send(self, "No input channel for button press event", [&](ZulInputChannel *c) {
    if (position)
      input_channel::send_button_press_event_with_position(c, static_cast<std::int32_t>(button), position->first,
                                                           position->second);
    else
      input_channel::send_button_press_event(c, static_cast<std::int32_t>(button));
  });
}

// Works like the press. Without a channel the release is dropped with a warning and is not sent
// later.
void send_button_release_event(ZulPointer *self, std::uint32_t button, std::optional<std::pair<int, int>> position) {
  pointer_send(self, "No input channel for button release event", [&](ZulInputChannel *c) {
    if (position)
      input_channel::send_button_release_event_with_position(c, static_cast<std::int32_t>(button), position->first,
                                                             position->second);
    else
      input_channel::send_button_release_event(c, static_cast<std::int32_t>(button));
  });
}

// Gives the id even if its image has not arrived yet, unlike zul_pointer_get_cursor. It is 0 while
// the server hides the pointer.
std::uint64_t current_cursor_id(ZulPointer *self) { return pointer_priv(self).current_cursor; }

}  // namespace zul::input::pointer
