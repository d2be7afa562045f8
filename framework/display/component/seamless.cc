/*
 * A GObject that holds the main channel and one boolean property, and tells the server about
 * seamless mode when a channel arrives. The property is read at that moment only: changing it
 * later just stores the value and sends nothing. It therefore has to be set before
 * set_main_channel for the mode to reach that channel.
 */
#include <zul/display/component/seamless.hpp>

#include <zul/channel/channel_handle.hpp>
#include <zul/log.hpp>
#include <zul/session/main_channel.hpp>

namespace {

constexpr const char *kSeamlessTarget = "ZUL:seamless";

// GObject reserves property id 0, so real ids start at 1 and slot 0 of the array stays null.
enum { SEAMLESS_PROP_0, SEAMLESS_PROP_ENABLE_SEAMLESS_WINDOWS, SEAMLESS_N_PROPS };
GParamSpec *seamless_props[SEAMLESS_N_PROPS];

}  // namespace

struct SeamlessData {
  zul::channel::ChannelHandle<ZulMainChannel> main_channel;
  bool enable = false;
};

struct _ZulSeamless {
  GObject parent_instance;
  // Held by pointer because GObject allocates the instance as raw memory and runs no C++
  // constructors or destructors; init creates it and finalize deletes it.
  SeamlessData *d;
};

G_DEFINE_FINAL_TYPE(ZulSeamless, zul_seamless, G_TYPE_OBJECT)

namespace {

void seamless_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  if (id == SEAMLESS_PROP_ENABLE_SEAMLESS_WINDOWS)
    g_value_set_boolean(value, ZUL_SEAMLESS(object)->d->enable);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void seamless_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  if (id == SEAMLESS_PROP_ENABLE_SEAMLESS_WINDOWS)
    ZUL_SEAMLESS(object)->d->enable = g_value_get_boolean(value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void seamless_finalize(GObject *object) {
  delete ZUL_SEAMLESS(object)->d;
  // Chaining up comes last, since the parent's finalize ends the GObject part of the instance.
  G_OBJECT_CLASS(zul_seamless_parent_class)->finalize(object);
}

}  // namespace

static void zul_seamless_init(ZulSeamless *self) { self->d = new SeamlessData(); }

static void zul_seamless_class_init(ZulSeamlessClass *klass) {
  GObjectClass *o = G_OBJECT_CLASS(klass);
  o->get_property = seamless_get_property;
  o->set_property = seamless_set_property;
  o->finalize = seamless_finalize;
  seamless_props[SEAMLESS_PROP_ENABLE_SEAMLESS_WINDOWS] = g_param_spec_boolean(
      "enable-seamless-windows", nullptr, nullptr, FALSE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(o, SEAMLESS_N_PROPS, seamless_props);
}

namespace zul::display::component {

void set_main_channel(ZulSeamless *self, ZulMainChannel *channel) {
  SeamlessData &d = *self->d;
  if (d.main_channel.is_set())
    ZUL_LOG_INFO(kSeamlessTarget, "Closing existing main channel ({})",
                 channel != nullptr ? "received new channel notification" : "disconnected");
  // The new channel replaces the old one before the property is checked, so it is held even when
  // seamless mode is off; null just drops the old one.
  d.main_channel.set(channel, nullptr);
  if (channel == nullptr) return;
  if (!enable_seamless_windows(self)) {
    ZUL_LOG_INFO(kSeamlessTarget, "Seamless mode disabled, not sending");
    return;
  }
  ZUL_LOG_INFO(kSeamlessTarget, "Sending seamless-windows client mode");
  zul::session::main_channel::send_client_mode(channel, zul::session::main_channel::ClientMode::SeamlessWindows);
  ZUL_LOG_INFO(kSeamlessTarget, "Successfully sent seamless client mode");
}

bool enable_seamless_windows(ZulSeamless *self) {
  // Must be a gboolean: g_object_get writes a whole int through the pointer, which would overrun a
  // bool.
  gboolean v = FALSE;
  g_object_get(self, "enable-seamless-windows", &v, nullptr);
  return v;
}

void set_enable_seamless_windows(ZulSeamless *self, bool enable) {
  g_object_set(self, "enable-seamless-windows", enable ? TRUE : FALSE, nullptr);
}

}  // namespace zul::display::component
