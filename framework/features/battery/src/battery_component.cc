// ZulBattery: watches UPower's display device and the low-power mode while
// the server wants battery readings, and sends each reading that differs
// from the last one sent.
//
// UPower's and GIO's change notifications arrive on this thread's main
// context, so the component's own handlers play the platform callbacks'
// part directly: each change either schedules the one delayed reading or,
// when one is pending, is ignored.
#include <zul/features/battery.hpp>

#include <gio/gio.h>
#include <upower.h>

#include <optional>

#include <zul/channel/channel_handle.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/features/redirection_channel.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

#include "battery_description.h"

namespace bat = zul::features::battery;
namespace rdc = zul::features::redirection_channel;

namespace {

// Log target shared by this component's messages; the tests pick its lines out by this string.
constexpr const char *kBatTarget = "ZUL:battery";
// Counted from the first change, and later changes do not push it back. Changes at 0, 40 and 90 ms
// give one reading at 100 ms; one at 120 ms starts a new wait.
constexpr guint kBatDebounceMs = 100;
constexpr std::uint32_t kBatPeriodMs = 300000;

}  // namespace

// Kept behind a pointer and made with new because GObject hands out zeroed instance memory without
// running C++ constructors, which the members here need.
struct BatteryPrivate {
  zul::channel::ChannelHandle<ZulRedirectionChannel> channel;
  bool monitoring = false;
  bool debounce_pending = false;
  // The reading last handed to the channel. Empty until the first send after a start, and emptied
  // again by stop_monitoring, so a restart sends even an unchanged reading.
  std::optional<bat::BatteryReading> last;
  UpClient *client = nullptr;            // owned while monitoring
  UpDevice *display = nullptr;           // owned while monitoring
  GPowerProfileMonitor *power = nullptr;  // owned while monitoring
  // Object and handler id pairs. The pointers are borrowed from client, display and power, so the
  // handlers have to be disconnected before those references are dropped.
  std::vector<std::pair<GObject *, gulong>> handlers;
  GSource *periodic = nullptr;  // owned while monitoring
  std::uint32_t period_ms = kBatPeriodMs;
};

struct _ZulBattery {
  GObject parent_instance;
  BatteryPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulBattery, zul_battery, G_TYPE_OBJECT)

namespace {

// Every callback here gets its own weak reference instead of a plain pointer, so a timer or signal
// that outlives the component finds null rather than freed memory. It lives on the heap because a
// GWeakRef must keep its address while it is initialised.
GWeakRef *bat_weak_new(ZulBattery *self) {
  auto *w = new GWeakRef;
  g_weak_ref_init(w, self);
  return w;
}

void bat_weak_free(gpointer data) {
  auto *w = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(w);
  delete w;
}

// Signal closures pass a second argument to their destroy function and sources do not, hence this
// adapter around bat_weak_free.
void bat_weak_closure_free(gpointer data, GClosure *) { bat_weak_free(data); }

// Turns the weak reference into a strong one, or null once the component is being destroyed. A
// caller that gets an object must unref it.
ZulBattery *bat_upgrade(gpointer data) {
  gpointer o = g_weak_ref_get(static_cast<GWeakRef *>(data));
  return o != nullptr ? ZUL_BATTERY(o) : nullptr;
}

// The two statuses under which the server wants readings. It decides both whether monitoring runs
// and, in check_and_send, whether a reading may go out.
bool bat_status_wanted(ZulFeatureStatus s) { return s == ZUL_FEATURE_STATUS_AVAILABLE || s == ZUL_FEATURE_STATUS_ACTIVE; }

const char *bat_status_name(ZulFeatureStatus s) { return zul::enum_nick(ZUL_TYPE_FEATURE_STATUS, s); }

// The delayed reading: it survives a stop and reads once when it fires.
gboolean bat_on_debounce(gpointer data) {
  ZulBattery *self = bat_upgrade(data);
  if (self == nullptr) return G_SOURCE_REMOVE;
  // Cleared before the reading, so a change that arrives from here on schedules a fresh one
  // instead of being ignored.
  self->priv->debounce_pending = false;
  zul::features::battery_component::check_and_send(self);
  g_object_unref(self);
  return G_SOURCE_REMOVE;
}

void bat_on_platform_change(ZulBattery *self) {
  BatteryPrivate &p = *self->priv;
  if (!p.monitoring || p.debounce_pending) return;
  p.debounce_pending = true;
  ZUL_LOG_INFO(kBatTarget, "Power source changed, scheduling battery status update");
  GSource *s = g_timeout_source_new(kBatDebounceMs);
  // The source owns the weak reference and frees it through bat_weak_free when it is destroyed.
  g_source_set_callback(s, bat_on_debounce, bat_weak_new(self), bat_weak_free);
  g_source_attach(s, g_main_context_get_thread_default());
  // The context holds its own reference after the attach, so the timer still fires. No pointer is
  // kept, which is why stop_monitoring cannot cancel it.
  g_source_unref(s);
}

void bat_on_notify(GObject *, GParamSpec *, gpointer data) {
  ZulBattery *self = bat_upgrade(data);
  if (self == nullptr) return;
  bat_on_platform_change(self);
  g_object_unref(self);
}

// Reads without the debounce, and leaves it to check_and_send to drop an unchanged reading.
gboolean bat_on_period(gpointer data) {
  ZulBattery *self = bat_upgrade(data);
  if (self == nullptr) return G_SOURCE_REMOVE;
  zul::features::battery_component::check_and_send(self);
  g_object_unref(self);
  return G_SOURCE_CONTINUE;
}

// Monitoring follows the channel's status. Going from AVAILABLE to ACTIVE calls start_monitoring
// again, which returns at once; any status outside those two stops it.
void bat_on_status(GObject *channel, GParamSpec *, gpointer data) {
  ZulBattery *self = bat_upgrade(data);
  if (self == nullptr) return;
  const ZulFeatureStatus s = rdc::battery_redirection_status(ZUL_REDIRECTION_CHANNEL(channel));
  ZUL_LOG_INFO(kBatTarget, "Battery service status changed to {}", bat_status_name(s));
  if (bat_status_wanted(s)) {
    zul::features::battery_component::start_monitoring(self);
  } else {
    zul::features::battery_component::stop_monitoring(self);
  }
  g_object_unref(self);
}

// UPower's display device as one reading; none when UPower cannot be read.
std::optional<bat::BatteryReading> bat_read(BatteryPrivate &p) {
  if (p.client == nullptr || p.display == nullptr) return std::nullopt;
  bat::UpowerDisplayDevice d;
  // g_object_get writes through these pointers, so each variable must have the exact width of its
  // property: gboolean rather than bool, and gint64 for the times.
  gboolean present = FALSE;
  guint kind = 0, state = 0;
  gdouble percentage = 0;
  gint64 to_empty = 0, to_full = 0;
  g_object_get(p.display, "is-present", &present, "kind", &kind, "percentage", &percentage, "state", &state,
               "time-to-empty", &to_empty, "time-to-full", &to_full, nullptr);
  d.is_present = present != FALSE;
  d.type = kind;
  d.percentage = percentage;
  d.state = state;
  d.time_to_empty = to_empty;
  d.time_to_full = to_full;
  std::vector<bat::PowerSourceDescription> sources;
  // Without a usable battery the list stays empty and reading_from answers kNoBattery. That is
  // still a reading and gets sent, unlike the nullopt above, which sends nothing.
  if (auto s = bat::describe_upower(d, up_client_get_on_battery(p.client) != FALSE)) sources.push_back(*s);
  const bool saver = p.power != nullptr && g_power_profile_monitor_get_power_saver_enabled(p.power) != FALSE;
  return bat::reading_from(sources, saver);
}

void bat_release_platform(BatteryPrivate &p) {
  // Handlers go first, while the objects they are connected to are still referenced. Every field
  // is left null or empty, so a second call does nothing.
  for (auto &[object, id] : p.handlers) g_signal_handler_disconnect(object, id);
  p.handlers.clear();
  g_clear_object(&p.display);
  g_clear_object(&p.client);
  g_clear_object(&p.power);
  if (p.periodic != nullptr) {
    // Destroying detaches the timer from its context; the unref then drops the reference kept
    // since start_monitoring.
    g_source_destroy(p.periodic);
    g_clear_pointer(&p.periodic, g_source_unref);
  }
}

// GObject may run dispose more than once, so the stop depends on the monitoring flag and the
// release accepts cleared fields. The private struct must survive until finalize, since methods
// can still be called in between.
void bat_dispose(GObject *object) {
  auto *self = ZUL_BATTERY(object);
  if (self->priv->monitoring) zul::features::battery_component::stop_monitoring(self);
  bat_release_platform(*self->priv);
  self->priv->channel.set(nullptr, {});
  ZUL_LOG_DEBUG(kBatTarget, "Battery component disposed");
  G_OBJECT_CLASS(zul_battery_parent_class)->dispose(object);
}

void bat_finalize(GObject *object) {
  delete ZUL_BATTERY(object)->priv;
  G_OBJECT_CLASS(zul_battery_parent_class)->finalize(object);
}

}  // namespace

static void zul_battery_class_init(ZulBatteryClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = bat_dispose;
  object_class->finalize = bat_finalize;
}

static void zul_battery_init(ZulBattery *self) { self->priv = new BatteryPrivate(); }

namespace zul::features::battery_component {

ZulBattery *battery_new() { return ZUL_BATTERY(g_object_new(ZUL_TYPE_BATTERY, nullptr)); }

// Replaces the channel, or detaches it when given null. Monitoring on the old channel is stopped
// first, which also forgets the last reading, so the next channel does not miss one that equals
// what the old one was sent. Nothing is started here: that is left to bat_on_status when the
// status changes.
void set_redirection_channel(ZulBattery *self, ZulRedirectionChannel *channel) {
  BatteryPrivate &p = *self->priv;
  if (p.channel.is_set()) {
    stop_monitoring(self);
    if (channel != nullptr) {
      ZUL_LOG_INFO(kBatTarget, "Closing existing redirection channel (received new channel notification)");
    } else {
      ZUL_LOG_INFO(kBatTarget, "Closing existing redirection channel (disconnected)");
    }
  }
  p.channel.set(channel, [self](ZulRedirectionChannel *c) {
    return std::vector<gulong>{g_signal_connect_data(c, "notify::battery-redirection-status",
                                                     G_CALLBACK(bat_on_status), bat_weak_new(self),
                                                     bat_weak_closure_free, GConnectFlags(0))};
  });
}

void start_monitoring(ZulBattery *self) {
  BatteryPrivate &p = *self->priv;
  // A repeated start must not connect the handlers twice or send the reading again.
  if (p.monitoring) return;
  p.monitoring = true;
  bat_release_platform(p);
  GError *error = nullptr;
  p.client = up_client_new_full(nullptr, &error);
  // A failed client leaves display null, so bat_read gives no reading. The component still counts
  // as monitoring, and the rest of the setup goes on.
  if (p.client == nullptr) {
    ZUL_LOG_WARN(kBatTarget, "Failed to create UPower notification source: {}",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  } else {
    p.display = up_client_get_display_device(p.client);
  }
  p.power = g_power_profile_monitor_dup_default();
  // The first reading goes out at once, without waiting for a change or the debounce.
  check_and_send(self);
  if (p.display != nullptr) {
    // Connected without a property name, so a change of any property counts. One refresh by UPower
    // can notify several times, which the debounce folds together.
    p.handlers.emplace_back(G_OBJECT(p.display),
                            g_signal_connect_data(p.display, "notify", G_CALLBACK(bat_on_notify), bat_weak_new(self),
                                                  bat_weak_closure_free, GConnectFlags(0)));
    p.handlers.emplace_back(G_OBJECT(p.client), g_signal_connect_data(p.client, "notify::on-battery",
                                                                      G_CALLBACK(bat_on_notify), bat_weak_new(self),
                                                                      bat_weak_closure_free, GConnectFlags(0)));
    ZUL_LOG_INFO(kBatTarget, "Registered for UPower notifications");
  }
  if (p.power != nullptr) {
    p.handlers.emplace_back(G_OBJECT(p.power), g_signal_connect_data(p.power, "notify::power-saver-enabled",
                                                                     G_CALLBACK(bat_on_notify), bat_weak_new(self),
                                                                     bat_weak_closure_free, GConnectFlags(0)));
    ZUL_LOG_INFO(kBatTarget, "Registered for Low Power Mode notifications");
  }
  p.periodic = g_timeout_source_new(p.period_ms);
  // The source is kept as well as attached, so that bat_release_platform can destroy it.
  g_source_set_callback(p.periodic, bat_on_period, bat_weak_new(self), bat_weak_free);
  g_source_attach(p.periodic, g_main_context_get_thread_default());
  ZUL_LOG_INFO(kBatTarget, "Battery monitoring started");
}

void stop_monitoring(ZulBattery *self) {
  BatteryPrivate &p = *self->priv;
  ZUL_LOG_DEBUG(kBatTarget, "Stopping battery monitoring");
  p.monitoring = false;
  bat_release_platform(p);
  // A delayed reading may still be waiting. Clearing the flag lets a restart schedule its own; if
  // the old one fires while stopped, it finds no client and sends nothing.
  p.debounce_pending = false;
  p.last.reset();
  ZUL_LOG_INFO(kBatTarget, "Battery monitoring stopped");
}

// The one path by which readings are sent, shared by the start, the debounce and the period. It
// checks channel and status afresh because a delayed call can come after either has changed.
void check_and_send(ZulBattery *self) {
  BatteryPrivate &p = *self->priv;
  // A strong reference, which every return below has to drop.
  ZulRedirectionChannel *channel = p.channel.channel();
  if (channel == nullptr) return;
  if (!bat_status_wanted(rdc::battery_redirection_status(channel))) {
    g_object_unref(channel);
    return;
  }
  std::optional<bat::BatteryReading> reading = bat_read(p);
  if (!reading) {
    ZUL_LOG_DEBUG(kBatTarget, "No battery information available");
    g_object_unref(channel);
    return;
  }
  // Compares all fields, so a new time estimate or energy saver flag is sent even when the
  // percentage is the same.
  if (p.last && *p.last == *reading) {
    g_object_unref(channel);
    return;
  }
  rdc::send_battery_status_update(channel, rdc::BatteryReading{reading->battery_percent, reading->time_remaining_seconds,
                                                               reading->time_until_full_seconds,
                                                               static_cast<std::int32_t>(reading->state),
                                                               reading->energy_saver_on});
  p.last = *reading;
  g_object_unref(channel);
}

bool monitoring(ZulBattery *self) { return self->priv->monitoring; }

// Read by start_monitoring when it creates the timer, so it must be set before the start; a
// running timer keeps its period.
void set_period_ms_for_tests(ZulBattery *self, std::uint32_t period_ms) { self->priv->period_ms = period_ms; }

}  // namespace zul::features::battery_component
