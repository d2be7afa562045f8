// ZulTimezone: the GObject shell around TimezoneCore. It watches the
// attached main channel's setting and failure reports (handlers hold the
// component weakly), drives the periodic check with a GLib timeout on the
// thread-default main context, and raises notices in the store.
#include <zul/features/timezone.hpp>

#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/timezone.hpp>
#include <zul/features/notification.hpp>
#include <zul/log.hpp>
#include <zul/session/main_channel.hpp>
#include <zul/zul-core-enum-types.h>

#include "timezone_core.h"

namespace tzc = zul::features::timezone;

namespace {

// Connects the time zone logic in TimezoneCore to GObject properties, a signal, a GLib timer and
// the main channel. Input reaches the core through property setters, channel signals and timer
// ticks. The core answers through TzHost, which sends the zone, starts or stops the timer,
// notifies properties and files notices. Callbacks that GLib may run later hold only a weak
// reference and take a strong one while they work, so neither the timer nor the channel keeps the
// component alive.
constexpr const char *kTzComponentTarget = "ZUL:timezone";
// The message catalogue of the client's texts.
constexpr const char *kTzTextDomain = "zul";

enum {
  // GObject reserves property id 0, so the real ids start at 1 and slot 0 of the table stays
  // empty.
  TZ_PROP_0,
  TZ_PROP_NOTIFICATION_STORE,
  TZ_PROP_SETTING,
  TZ_PROP_ENABLE,
  TZ_PROP_ALLOW,
  TZ_N_PROPS
};
// Kept so that changes can be announced by spec, without a lookup by name.
GParamSpec *tz_props[TZ_N_PROPS];

enum { TZ_SIGNAL_EVENT, TZ_N_SIGNALS };
guint tz_signals[TZ_N_SIGNALS];

class TzHost;

}  // namespace

// Held by pointer because GObject does not run C++ constructors for its instances. The host is
// declared before the core on purpose: members are destroyed in reverse order, so the core goes
// first, while the host it refers to still exists.
struct TimezonePrivate {
  std::unique_ptr<TzHost> host;
  std::unique_ptr<tzc::TimezoneCore> core;
  zul::channel::ChannelHandle<ZulMainChannel> main_channel;
  ZulNotificationStore *store = nullptr;  // owned
  GSource *timer = nullptr;               // owned
  // The identifier of the last notice filed, to file the same one once.
  std::uint64_t last_notice = 0;
};

struct _ZulTimezone {
  GObject parent_instance;
  TimezonePrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulTimezone, zul_timezone, G_TYPE_OBJECT)

namespace {

// GLib keeps track of a weak reference by its address, so it must not move; each callback gets its
// own on the heap, freed with tz_weak_free.
GWeakRef *tz_weak_new(ZulTimezone *self) {
  auto *w = new GWeakRef;
  g_weak_ref_init(w, self);
  return w;
}

void tz_weak_free(gpointer data) {
  auto *w = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(w);
  delete w;
}

// Gives a strong reference, or null once the component is gone. A caller that gets an object must
// unref it.
ZulTimezone *tz_upgrade(gpointer data) {
  gpointer o = g_weak_ref_get(static_cast<GWeakRef *>(data));
  return o != nullptr ? ZUL_TIMEZONE(o) : nullptr;
}

gboolean tz_on_tick(gpointer data) {
  ZulTimezone *self = tz_upgrade(data);
  // The component is gone, so the source removes itself.
  if (self == nullptr) return G_SOURCE_REMOVE;
  // The strong reference keeps the component alive through the tick, even if a handler it triggers
  // drops the last other one.
  self->priv->core->tick();
  g_object_unref(self);
  return G_SOURCE_CONTINUE;
}

// The core's way out to GLib and the channel. The plain pointer back is enough, since the
// component owns the host through its private data; a strong reference would be a cycle that kept
// both alive.
class TzHost final : public tzc::TimezoneHost {
 public:
  explicit TzHost(ZulTimezone *self) : self_(self) {}
  std::optional<std::string> local_timezone() override { return zul::local_timezone_in_iana(); }
  void send_timezone(std::optional<std::string_view> name) override {
    ZulMainChannel *channel = self_->priv->main_channel.channel();
    // Without a channel the zone is dropped here, not queued.
    if (channel == nullptr) return;
    zul::session::main_channel::send_timezone(channel, name);
    g_object_unref(channel);
  }
  void start_timer() override {
    TimezonePrivate &p = *self_->priv;
    // A second start while the timer runs changes nothing, so there is one source at most.
    if (p.timer != nullptr) return;
    p.timer = g_timeout_source_new(tzc::kCheckIntervalSeconds * 1000);
    g_source_set_callback(p.timer, tz_on_tick, tz_weak_new(self_), tz_weak_free);
    // The context takes its own reference and p.timer keeps the other. A null thread default means
    // the global default context, which attach accepts.
    g_source_attach(p.timer, g_main_context_get_thread_default());
  }
  void stop_timer() override {
    TimezonePrivate &p = *self_->priv;
    if (p.timer == nullptr) return;
    // Destroying takes the source off its context and lets go of the weak reference it carried.
    // Nulling the pointer then allows start_timer to make a new source.
    g_source_destroy(p.timer);
    g_clear_pointer(&p.timer, g_source_unref);
  }
  void notify(tzc::Property property) override {
    // The setting is the default; the two tests below pick out the other properties.
    guint id = TZ_PROP_SETTING;
    if (property == tzc::Property::EnableTimezoneRedirection) id = TZ_PROP_ENABLE;
    if (property == tzc::Property::AllowTimezoneRedirection) id = TZ_PROP_ALLOW;
    g_object_notify_by_pspec(G_OBJECT(self_), tz_props[id]);
  }
  void add_warning_notice(const char *heading, std::string_view text) override {
    ZulNotificationStore *store = self_->priv->store;
    // With no store set, the notice is dropped.
    if (store == nullptr) return;
    namespace nt = zul::features::notification;
    // Translated first, because the notice holds the translated heading and the comparison below
    // must be made with the same text.
    const std::string shown_heading = g_dgettext(kTzTextDomain, heading);
    // The same failure again while its notice is still shown says nothing
    // new: a server failing to apply the zone over and over filed one
    // notice a time, without end.
    if (ZulNotification *last = zul::features::notification_store::lookup(store, self_->priv->last_notice)) {
      // Both heading and text must match. Only the latest notice is compared, so failures A, B, A
      // file three notices: the second A is held against B, even if the first A is still shown.
      const bool same = nt::heading_text(last) == std::optional<std::string>(shown_heading) &&
                        nt::text(last) == std::optional<std::string>(std::string(text));
      g_object_unref(last);
      if (same) {
        ZUL_LOG_DEBUG(kTzComponentTarget, "Time zone notice already shown: {}", text);
        return;
      }
    }
    ZulNotification *n = nt::notification_new();
    nt::set_level(n, ZUL_NOTIFICATION_LEVEL_WARNING);
    nt::set_heading_text(n, shown_heading);
    nt::set_text(n, std::string(text));
    self_->priv->last_notice = nt::id(n);
    zul::features::notification_store::add(store, n);
  }
  void emit_event(std::string_view text) override {
    // A string_view need not end in a null byte, while the signal passes a C string.
    const std::string copy(text);
    g_signal_emit(self_, tz_signals[TZ_SIGNAL_EVENT], 0, copy.c_str());
  }

 private:
  ZulTimezone *self_;
};

void tz_on_setting_notify(GObject *channel, GParamSpec *, gpointer data) {
  ZulTimezone *self = tz_upgrade(data);
  if (self == nullptr) return;
  // The notification carries no value, so the new setting is read from the channel itself.
  self->priv->core->on_channel_setting_changed(
      zul_main_channel_get_timezone_redirection_setting(ZUL_MAIN_CHANNEL(channel)));
  g_object_unref(self);
}

void tz_on_timezone_changed(ZulMainChannel *, const char *message, gpointer data) {
  ZulTimezone *self = tz_upgrade(data);
  if (self == nullptr) return;
  self->priv->core->on_timezone_changed(message);
  g_object_unref(self);
}

// A closure's destroy function gets two arguments, so tz_weak_free cannot be passed to the connect
// calls directly.
void tz_weak_closure_free(gpointer data, GClosure *) { tz_weak_free(data); }

void tz_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_TIMEZONE(object);
  TimezonePrivate &p = *self->priv;
  switch (id) {
    case TZ_PROP_NOTIFICATION_STORE: {
      // The new reference is taken before the old one is dropped, so setting the same store again
      // cannot free it in between.
      auto *store = static_cast<ZulNotificationStore *>(g_value_dup_object(value));
      g_clear_object(&p.store);
      p.store = store;
      return;
    }
    // The new value only goes to the core; any notification comes back through TzHost::notify.
    case TZ_PROP_ENABLE: p.core->set_enable(g_value_get_boolean(value) != FALSE); return;
    case TZ_PROP_ALLOW: p.core->set_allow(g_value_get_boolean(value) != FALSE); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void tz_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_TIMEZONE(object);
  TimezonePrivate &p = *self->priv;
  switch (id) {
    case TZ_PROP_NOTIFICATION_STORE: g_value_set_object(value, p.store); return;
    case TZ_PROP_SETTING: g_value_set_enum(value, p.core->effective_setting()); return;
    case TZ_PROP_ENABLE: g_value_set_boolean(value, p.core->enable()); return;
    case TZ_PROP_ALLOW: g_value_set_boolean(value, p.core->allow()); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Dispose can run more than once, so each step leaves a null behind that the next run accepts. The
// core stays, since properties may still be read before finalize.
void tz_dispose(GObject *object) {
  auto *self = ZUL_TIMEZONE(object);
  TimezonePrivate &p = *self->priv;
  if (p.timer != nullptr) {
    g_source_destroy(p.timer);
    g_clear_pointer(&p.timer, g_source_unref);
  }
  p.main_channel.set(nullptr, {});
  g_clear_object(&p.store);
  ZUL_LOG_DEBUG(kTzComponentTarget, "Timezone component disposed");
  G_OBJECT_CLASS(zul_timezone_parent_class)->dispose(object);
}

void tz_finalize(GObject *object) {
  // The private data goes only here, because dispose and the property functions all reach through
  // it.
  delete ZUL_TIMEZONE(object)->priv;
  G_OBJECT_CLASS(zul_timezone_parent_class)->finalize(object);
}

}  // namespace

static void zul_timezone_class_init(ZulTimezoneClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = tz_set_property;
  object_class->get_property = tz_get_property;
  object_class->dispose = tz_dispose;
  object_class->finalize = tz_finalize;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // Explicit notify stops g_object_set from announcing each set by itself, which leaves it to the
  // core to say when the switches changed. The store property lacks the flag, so GObject announces
  // it on its own.
  const auto explicit_rw = static_cast<GParamFlags>(rw | G_PARAM_EXPLICIT_NOTIFY);
  tz_props[TZ_PROP_NOTIFICATION_STORE] = g_param_spec_object("notification-store", nullptr, nullptr,
                                                             ZUL_TYPE_NOTIFICATION_STORE, rw);
  tz_props[TZ_PROP_SETTING] =
      g_param_spec_enum("timezone-redirection-setting", nullptr, nullptr, zul_feature_setting_get_type(),
                        ZUL_FEATURE_SETTING_ALWAYS_OFF, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  tz_props[TZ_PROP_ENABLE] =
      g_param_spec_boolean("enable-timezone-redirection", nullptr, nullptr, FALSE, explicit_rw);
  // As a construct property this is set to TRUE while the object is being built, which calls
  // tz_set_property and so needs the core made in zul_timezone_init.
  tz_props[TZ_PROP_ALLOW] = g_param_spec_boolean("allow-timezone-redirection", nullptr, nullptr, TRUE,
                                                 static_cast<GParamFlags>(explicit_rw | G_PARAM_CONSTRUCT));
  g_object_class_install_properties(object_class, TZ_N_PROPS, tz_props);
  tz_signals[TZ_SIGNAL_EVENT] = g_signal_new("event", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                                             nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
}

// Runs before the construct properties are set. The host must come before the core, which is given
// a reference to it.
static void zul_timezone_init(ZulTimezone *self) {
  self->priv = new TimezonePrivate();
  self->priv->host = std::make_unique<TzHost>(self);
  self->priv->core = std::make_unique<tzc::TimezoneCore>(*self->priv->host);
}

namespace zul::features::timezone_component {

ZulTimezone *timezone_new() { return ZUL_TIMEZONE(g_object_new(ZUL_TYPE_TIMEZONE, nullptr)); }

void set_main_channel(ZulTimezone *self, ZulMainChannel *main_channel) {
  TimezonePrivate &p = *self->priv;
  // Remembered so that attaching or detaching announces the setting only when its effective value
  // really changed.
  const ZulFeatureSetting before = p.core->effective_setting();
  if (main_channel != nullptr) {
    // The current value is handed over at once, since the handler connected below hears only of
    // later changes.
    p.core->attach_main_channel(zul_main_channel_get_timezone_redirection_setting(main_channel));
  } else {
    p.core->detach_main_channel();
  }
  // What the server decided comes with the channel: those who show it (the
  // viewer's menu) hear of it even when it came before the channel did.
  if (p.core->effective_setting() != before) g_object_notify_by_pspec(G_OBJECT(self), tz_props[TZ_PROP_SETTING]);
  // The callback returns the ids of the handlers it connects. Each connection gets a weak
  // reference of its own, because each closure frees the one it was given.
  p.main_channel.set(main_channel, [self](ZulMainChannel *c) {
    return std::vector<gulong>{
        g_signal_connect_data(c, "notify::timezone-redirection-setting", G_CALLBACK(tz_on_setting_notify),
                              tz_weak_new(self), tz_weak_closure_free, GConnectFlags(0)),
        g_signal_connect_data(c, "timezone-changed", G_CALLBACK(tz_on_timezone_changed), tz_weak_new(self),
                              tz_weak_closure_free, GConnectFlags(0))};
  });
}

void set_notification_store(ZulTimezone *self, ZulNotificationStore *store) {
  // Going through the property reuses the reference handling in tz_set_property and notifies
  // listeners.
  g_object_set(self, "notification-store", store, nullptr);
}
// The pointer is borrowed: no reference is added, and it is null when no store is set.
ZulNotificationStore *notification_store(ZulTimezone *self) { return self->priv->store; }

void set_enable_timezone_redirection(ZulTimezone *self, bool enable) {
  // Set through the property, so code and property users take the same path into the core.
  g_object_set(self, "enable-timezone-redirection", enable ? TRUE : FALSE, nullptr);
}
bool enable_timezone_redirection(ZulTimezone *self) { return self->priv->core->enable(); }
void set_allow_timezone_redirection(ZulTimezone *self, bool allow) {
  g_object_set(self, "allow-timezone-redirection", allow ? TRUE : FALSE, nullptr);
}
bool allow_timezone_redirection(ZulTimezone *self) { return self->priv->core->allow(); }
ZulFeatureSetting timezone_redirection_setting(ZulTimezone *self) { return self->priv->core->effective_setting(); }

// These forwards let a caller drive the periodic check directly, without waiting for a tick.
void update_check_timeout(ZulTimezone *self) { self->priv->core->update_check_timeout(); }
void ensure_check_timeout(ZulTimezone *self) { self->priv->core->ensure_check_timeout(); }
void remove_check_timeout(ZulTimezone *self) { self->priv->core->remove_check_timeout(); }
void check_timezone_changed(ZulTimezone *self) { self->priv->core->check_timezone_changed(); }
bool check_running(ZulTimezone *self) { return self->priv->core->check_running(); }

}  // namespace zul::features::timezone_component
