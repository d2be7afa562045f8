// ZulTouch: the touches that are down, sent as one set after every change.
#include <zul/input/components.hpp>

#include <map>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/fatal.hpp>
#include <zul/input/input_channel.hpp>

#include "component/component_status.h"
#include "protocol/protocol.h"

namespace {

constexpr const char *kTouchTarget = "ZUL:touch";

enum { TOUCH_PROP_0, TOUCH_PROP_STATUS, TOUCH_N_PROPS };
GParamSpec *touch_props[TOUCH_N_PROPS];

enum class TouchState { Begin, Update, End };

struct TouchRecord {
  double pressure = 0.0;
  std::uint32_t id = 0;
  std::int32_t x = 0, y = 0;
  TouchState state = TouchState::Begin;
  bool has_pressure = false;
};

}  // namespace

struct TouchPrivate {
  zul::channel::ChannelHandle<ZulInputChannel> channel;
  std::map<std::uint64_t, TouchRecord> touches;
  std::uint32_t counter = 0;
  std::uint32_t group = 0;
};

struct _ZulTouch {
  GObject parent_instance;
  TouchPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulTouch, zul_touch, G_TYPE_OBJECT)

namespace {

TouchPrivate &touch_priv(ZulTouch *self) { return *self->priv; }

ZulFeatureStatus touch_status(ZulTouch *self) {
  ZulInputChannel *c = touch_priv(self).channel.channel();
  if (c == nullptr) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  ZulFeatureStatus s = zul_input_channel_get_touch_status(c);
  g_object_unref(c);
  return s;
}

std::int32_t touch_wire_status(TouchState state) {
  switch (state) {
    case TouchState::Begin: return 1;   // Down
    case TouchState::Update: return 0;  // Motion
    case TouchState::End: return 2;     // Up
  }
  return 0;
}

void touch_send_current(ZulTouch *self) {
  TouchPrivate &p = touch_priv(self);
  ZulInputChannel *c = p.channel.channel();
  if (c == nullptr) {
    ZUL_LOG_WARN(kTouchTarget, "No input channel for touch event");
    return;
  }
  if (zul_input_channel_get_touch_status(c) != ZUL_FEATURE_STATUS_ACTIVE) {
    ZUL_LOG_DEBUG(kTouchTarget, "Touch is not active, touch event not sent");
    g_object_unref(c);
    return;
  }
  std::vector<zul::input::protocol::SingleTouch> touches;
  for (const auto &[producer_id, t] : p.touches) {
    zul::input::protocol::SingleTouch out;
    out.id = t.id;
    out.x = static_cast<std::uint32_t>(t.x);
    out.y = static_cast<std::uint32_t>(t.y);
    out.status = touch_wire_status(t.state);
    out.top = out.bottom = t.y;
    out.left = out.right = t.x;
    out.has_pressure = t.has_pressure;
    out.pressure = t.pressure;
    touches.push_back(out);
  }
  zul::input::input_channel::send_touch_event(c, p.group, std::move(touches));
  g_object_unref(c);
}

void touch_set(TouchRecord &t, std::int32_t x, std::int32_t y, bool has_pressure, double pressure) {
  t.x = x;
  t.y = y;
  t.has_pressure = has_pressure;
  t.pressure = has_pressure ? pressure : 0.0;
}

void touch_on_status(GObject *, GParamSpec *, gpointer data) {
  auto *self = ZUL_TOUCH(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                           "notify::touch-status"));
  if (self == nullptr) return;
  ZUL_LOG_INFO(kTouchTarget, "Notifying touch status ({})", zul::input::detail::feature_status_nick(touch_status(self)));
  g_object_notify_by_pspec(G_OBJECT(self), touch_props[TOUCH_PROP_STATUS]);
  g_object_unref(self);
}

void touch_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  if (id == TOUCH_PROP_STATUS)
    g_value_set_enum(value, touch_status(ZUL_TOUCH(object)));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void touch_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kTouchTarget, "Touch component disposed");
  G_OBJECT_CLASS(zul_touch_parent_class)->dispose(object);
}

void touch_finalize(GObject *object) {
  delete ZUL_TOUCH(object)->priv;
  G_OBJECT_CLASS(zul_touch_parent_class)->finalize(object);
}

}  // namespace

static void zul_touch_init(ZulTouch *self) { self->priv = new TouchPrivate(); }

static void zul_touch_class_init(ZulTouchClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = touch_get_property;
  object_class->dispose = touch_dispose;
  object_class->finalize = touch_finalize;
  touch_props[TOUCH_PROP_STATUS] =
      g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, TOUCH_N_PROPS, touch_props);
}

extern "C" {

ZulTouch *zul_touch_new(void) { return ZUL_TOUCH(g_object_new(ZUL_TYPE_TOUCH, nullptr)); }

ZulFeatureStatus zul_touch_get_status(ZulTouch *self) {
  ZUL_REQUIRE_THIS(self);
  return touch_status(self);
}

void zul_touch_begin(ZulTouch *self, guint64 id, gint x, gint y, gboolean has_pressure, gdouble pressure) {
  ZUL_REQUIRE_THIS(self);
  ZUL_LOG_DEBUG(kTouchTarget, "Touch event begin");
  TouchPrivate &p = touch_priv(self);
  if (p.touches.empty()) p.group = (p.group & 0x7F) + 1;
  TouchRecord t;
  t.id = ++p.counter;
  t.state = TouchState::Begin;
  touch_set(t, x, y, has_pressure, pressure);
  p.touches[id] = t;
  touch_send_current(self);
}

void zul_touch_update(ZulTouch *self, guint64 id, gint x, gint y, gboolean has_pressure, gdouble pressure) {
  ZUL_REQUIRE_THIS(self);
  ZUL_LOG_DEBUG(kTouchTarget, "Touch event update");
  TouchPrivate &p = touch_priv(self);
  auto it = p.touches.find(id);
  if (it == p.touches.end()) {
    ZUL_LOG_WARN(kTouchTarget, "Received touch event for untracked touch");
    return;
  }
  touch_set(it->second, x, y, has_pressure, pressure);
  it->second.state = TouchState::Update;
  touch_send_current(self);
}

void zul_touch_end(ZulTouch *self, guint64 id) {
  ZUL_REQUIRE_THIS(self);
  ZUL_LOG_DEBUG(kTouchTarget, "Touch event end/cancel");
  TouchPrivate &p = touch_priv(self);
  auto it = p.touches.find(id);
  if (it == p.touches.end()) {
    ZUL_LOG_WARN(kTouchTarget, "Received touch event for untracked touch");
    return;
  }
  it->second.state = TouchState::End;
  touch_send_current(self);
  p.touches.erase(id);
}

}  // extern "C"

namespace zul::input::touch {

void set_input_channel(ZulTouch *self, ZulInputChannel *channel) {
  TouchPrivate &p = touch_priv(self);
  detail::log_rebinding(kTouchTarget, p.channel.is_set(), channel != nullptr);
  p.touches.clear();
  p.channel.set(channel, [self](ZulInputChannel *c) {
    return std::vector<gulong>{g_signal_connect_data(c, "notify::touch-status", G_CALLBACK(touch_on_status),
                                                     zul::channel::weak_target_new(G_OBJECT(self), kTouchTarget),
                                                     zul::channel::weak_target_free, GConnectFlags(0))};
  });
  ZUL_LOG_INFO(kTouchTarget, "Notifying touch status ({})", detail::feature_status_nick(touch_status(self)));
  g_object_notify_by_pspec(G_OBJECT(self), touch_props[TOUCH_PROP_STATUS]);
}

}  // namespace zul::input::touch
