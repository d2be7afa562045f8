// ZulStylus: graphics-tablet pen samples to the input channel.
#include <zul/input/components.hpp>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/fatal.hpp>
#include <zul/input/input_channel.hpp>

#include "component/component_status.h"
#include "protocol/protocol.h"

namespace {

constexpr const char *kStylusTarget = "ZUL:stylus";

enum { STYLUS_PROP_0, STYLUS_PROP_STATUS, STYLUS_PROP_SUPPORTS_MIDDLE_CLICK, STYLUS_N_PROPS };
GParamSpec *stylus_props[STYLUS_N_PROPS];

}  // namespace

struct StylusPrivate {
  zul::channel::ChannelHandle<ZulInputChannel> channel;
};

struct _ZulStylus {
  GObject parent_instance;
  StylusPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulStylus, zul_stylus, G_TYPE_OBJECT)

namespace {

StylusPrivate &stylus_priv(ZulStylus *self) { return *self->priv; }

ZulFeatureStatus stylus_status(ZulStylus *self) {
  ZulInputChannel *c = stylus_priv(self).channel.channel();
  if (c == nullptr) return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  ZulFeatureStatus s = zul_input_channel_get_stylus_status(c);
  g_object_unref(c);
  return s;
}

bool stylus_middle_click(ZulStylus *self) {
  ZulInputChannel *c = stylus_priv(self).channel.channel();
  if (c == nullptr) return false;
  const bool supported = zul::input::input_channel::supports_stylus_middle_click(c);
  g_object_unref(c);
  return supported;
}

// Truncation toward zero, saturating at the limits; not-a-number gives 0.
template <typename T>
T stylus_saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

void stylus_on_status(GObject *, GParamSpec *, gpointer data) {
  auto *self = ZUL_STYLUS(zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                            "notify::stylus-status"));
  if (self == nullptr) return;
  ZUL_LOG_INFO(kStylusTarget, "Notifying stylus status ({})",
               zul::input::detail::feature_status_nick(stylus_status(self)));
  g_object_notify_by_pspec(G_OBJECT(self), stylus_props[STYLUS_PROP_STATUS]);
  g_object_unref(self);
}

void stylus_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulStylus *self = ZUL_STYLUS(object);
  if (id == STYLUS_PROP_STATUS)
    g_value_set_enum(value, stylus_status(self));
  else if (id == STYLUS_PROP_SUPPORTS_MIDDLE_CLICK)
    g_value_set_boolean(value, stylus_middle_click(self));
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void stylus_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kStylusTarget, "Stylus component disposed");
  G_OBJECT_CLASS(zul_stylus_parent_class)->dispose(object);
}

void stylus_finalize(GObject *object) {
  delete ZUL_STYLUS(object)->priv;
  G_OBJECT_CLASS(zul_stylus_parent_class)->finalize(object);
}

}  // namespace

static void zul_stylus_init(ZulStylus *self) { self->priv = new StylusPrivate(); }

static void zul_stylus_class_init(ZulStylusClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = stylus_get_property;
  object_class->dispose = stylus_dispose;
  object_class->finalize = stylus_finalize;
  const auto read = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  stylus_props[STYLUS_PROP_STATUS] = g_param_spec_enum("status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, read);
  stylus_props[STYLUS_PROP_SUPPORTS_MIDDLE_CLICK] =
      g_param_spec_boolean("supports-middle-click", nullptr, nullptr, FALSE, read);
  g_object_class_install_properties(object_class, STYLUS_N_PROPS, stylus_props);
}

extern "C" {

ZulStylus *zul_stylus_new(void) { return ZUL_STYLUS(g_object_new(ZUL_TYPE_STYLUS, nullptr)); }

ZulFeatureStatus zul_stylus_get_status(ZulStylus *self) {
  ZUL_REQUIRE_THIS(self);
  return stylus_status(self);
}

gboolean zul_stylus_get_supports_middle_click(ZulStylus *self) {
  ZUL_REQUIRE_THIS(self);
  return stylus_middle_click(self);
}

}  // extern "C"

namespace zul::input {

std::string stylus_buttons_text(std::uint32_t buttons) {
  std::string out;
  auto add = [&out](const std::string &name) { out += out.empty() ? name : " | " + name; };
  if (buttons & kStylusButton1) add("BUTTON1");
  if (buttons & kStylusButton2) add("BUTTON2");
  if (buttons & kStylusButton3) add("BUTTON3");
  if (const std::uint32_t rest = buttons & ~std::uint32_t{7}) add(fmt::format("0x{:x}", rest));
  return out;
}

std::optional<StylusEvent> stylus_event_from_native(const NativeTabletSample &sample, std::int32_t x, std::int32_t y,
                                                    bool inverted) {
  if (!sample.tablet_point) return std::nullopt;
  StylusEvent event;
  if (sample.button_mask & 1) event.buttons |= kStylusButton1;
  if (sample.button_mask & 4) event.buttons |= kStylusButton2;
  if (sample.button_mask & 2) event.buttons |= kStylusButton3;
  event.pressure = static_cast<double>(sample.pressure);
  double rotation = std::fmod(sample.rotation_degrees, 360.0);
  if (rotation < 0) rotation += 360.0;
  event.rotation = stylus_saturate<std::uint32_t>(rotation);
  event.tilt_x = stylus_saturate<std::int32_t>(sample.tilt_x * 60.0);
  event.tilt_y = stylus_saturate<std::int32_t>(sample.tilt_y * -60.0);
  event.x = x;
  event.y = y;
  event.inverted = inverted;
  return event;
}

namespace stylus {

void set_input_channel(ZulStylus *self, ZulInputChannel *channel) {
  StylusPrivate &p = stylus_priv(self);
  detail::log_rebinding(kStylusTarget, p.channel.is_set(), channel != nullptr);
  p.channel.set(channel, [self](ZulInputChannel *c) {
    return std::vector<gulong>{g_signal_connect_data(c, "notify::stylus-status", G_CALLBACK(stylus_on_status),
                                                     zul::channel::weak_target_new(G_OBJECT(self), kStylusTarget),
                                                     zul::channel::weak_target_free, GConnectFlags(0))};
  });
  ZUL_LOG_INFO(kStylusTarget, "Notifying stylus status ({})", detail::feature_status_nick(stylus_status(self)));
  g_object_notify_by_pspec(G_OBJECT(self), stylus_props[STYLUS_PROP_STATUS]);
}

void send_event(ZulStylus *self, StylusEvent event) {
  if (!stylus_middle_click(self)) event.buttons &= ~std::uint32_t{kStylusButton2};
  if ((event.buttons & 7) == 0 && event.pressure && *event.pressure > 0) {
    ZUL_LOG_DEBUG(kStylusTarget, "Skipping stylus event with pressure != 0 but no button pressed");
    return;
  }
  ZulInputChannel *c = stylus_priv(self).channel.channel();
  if (c == nullptr) {
    ZUL_LOG_WARN(kStylusTarget, "No input channel for stylus event");
    return;
  }
  protocol::Stylus out;
  if (event.buttons & kStylusButton1) out.stylus_buttons.push_back(0);
  if (event.buttons & kStylusButton2) out.stylus_buttons.push_back(1);
  if (event.buttons & kStylusButton3) out.stylus_buttons.push_back(2);
  out.pointer_id = 0;
  out.x = event.x;
  out.y = event.y;
  out.inverted = event.inverted;
  out.in_air = (event.buttons & (kStylusButton1 | kStylusButton3)) == 0;
  out.has_pressure = event.pressure.has_value();
  out.pressure = event.pressure.value_or(0.0);
  out.has_rotation = event.rotation.has_value();
  out.rotation = event.rotation.value_or(0);
  out.has_tilt_x = event.tilt_x.has_value();
  out.tilt_x = event.tilt_x.value_or(0);
  out.has_tilt_y = event.tilt_y.has_value();
  out.tilt_y = event.tilt_y.value_or(0);
  if (zul_input_channel_get_stylus_status(c) == ZUL_FEATURE_STATUS_ACTIVE)
    input_channel::send_stylus_event(c, std::move(out));
  g_object_unref(c);
}

}  // namespace stylus
}  // namespace zul::input
