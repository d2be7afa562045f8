// ZulConnection: the live session to one server.
#include <zul/session/connection.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include <zul/channel/channel_handle.hpp>
#include <zul/channel/network_monitor.hpp>
#include <zul/channel/session_end.hpp>
#include <zul/channel/stats.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/gobject.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-channel-enums.h>

#include "connection_internal.hpp"
#include "connection_private.hpp"

namespace zul::session {
namespace {

// Holds one live session to a server as a GObject: a main channel, the data channels opened under
// it, registered custom channels and the relays of extension channels. Events of the main channel
// reach handlers that open channels, start downloads, record round-trip times or begin the
// shutdown. The "closed" signal waits until the main channel and the data channels are gone, and
// carries the main channel's reason when it is known. State sits in one private struct without a
// lock, while component hooks and the class table are process-wide and each have a mutex. The main
// channel must be given at construction, and closing cancels pending work before it closes the
// channels.
constexpr std::string_view kMetadataTarget = "ZUL:connection-metadata";

// Guards the hooks in hooks_storage(); set_component_hooks, component_hooks and the test reset
// take it for the length of an assignment or copy.
std::mutex g_hooks_mutex;
// A function-local static is built at first use, so a component may install its hooks during
// static initialisation without depending on the order of source files. Callers must hold
// g_hooks_mutex while they use the returned reference.
ComponentHooks &hooks_storage() {
  static ComponentHooks hooks;
  return hooks;
}

}  // namespace

// Merges the given hooks into the process-wide set. An empty member means "leave what is there",
// so this call can replace a hook but cannot clear one.
void set_component_hooks(const ComponentHooks &hooks) {
  std::lock_guard lock(g_hooks_mutex);
  ComponentHooks &held = hooks_storage();
  // Member by member: each component sets its own and keeps the others'.
  if (hooks.send_custom_message) held.send_custom_message = hooks.send_custom_message;
  // The type hook has no empty state of its own, so G_TYPE_INVALID stands for "not given" here,
  // and connection_open_extensions_virtual_channel tests the same value to see whether extension
  // channels are available.
  if (hooks.extensions_virtual_channel_type != G_TYPE_INVALID)
    held.extensions_virtual_channel_type = hooks.extensions_virtual_channel_type;
  if (hooks.relay_path) held.relay_path = hooks.relay_path;
  if (hooks.relay_auth_token) held.relay_auth_token = hooks.relay_auth_token;
  if (hooks.relay_close) held.relay_close = hooks.relay_close;
  if (hooks.set_main_channel) held.set_main_channel = hooks.set_main_channel;
}

// Assigns a whole empty set, which the member-by-member merge in set_component_hooks cannot do.
void reset_component_hooks_for_tests() {
  std::lock_guard lock(g_hooks_mutex);
  hooks_storage() = ComponentHooks{};
}

// Returns a copy, so callers run the hooks after the lock is released. A hook may therefore call
// set_component_hooks or come back into this code without deadlocking on the non-recursive mutex.
ComponentHooks component_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return hooks_storage();
}

// --- The table of built-in data-channel classes ---

namespace {
std::mutex g_registered_mutex;
// Keyed by the text form of the channel name, so a lookup needs an equal name and not the same
// name object. Access requires g_registered_mutex.
std::map<std::string, GType> &registered_storage() {
  static std::map<std::string, GType> table;
  return table;
}
}  // namespace

// Reads the name out of the class structure, so no instance is needed. A type that is not a
// channel, or a channel class without a name, is a programming error and ends in zul::fatal. The
// returned name belongs to the class and is not the caller's to free.
const ZulChannelName *channel_name(GType type) {
  if (!g_type_is_a(type, ZUL_TYPE_CHANNEL)) zul::fatal("cannot get channel class");
  auto *klass = static_cast<ZulChannelClass *>(g_type_class_ref(type));
  const ZulChannelName *name = klass->channel_name;
  g_type_class_unref(klass);
  if (name == nullptr) zul::fatal("channel class has no channel name");
  return name;
}

// The name is resolved before the lock is taken, which keeps class initialisation outside the
// mutex. Registering a second type under the same name replaces the first.
void register_data_channel_class(GType type) {
  const ZulChannelName *name = channel_name(type);
  std::lock_guard lock(g_registered_mutex);
  registered_storage()[zul_channel_name_get_representation(name)] = type;
}

// G_TYPE_INVALID tells the caller that no built-in class serves this name.
GType registered_data_channel_class(const ZulChannelName *name) {
  std::lock_guard lock(g_registered_mutex);
  auto found = registered_storage().find(zul_channel_name_get_representation(name));
  return found != registered_storage().end() ? found->second : G_TYPE_INVALID;
}

// --- ConnectionMetadata ---

ConnectionMetadata::ConnectionMetadata() : entries_(std::make_shared<std::map<std::string, std::string>>()) {}

// Inserting a key that is already present overwrites its value.
void ConnectionMetadata::insert(std::string_view key, std::string_view value) {
  (*entries_)[std::string(key)] = std::string(value);
}

// Gives compact JSON of at most `limit` bytes. nullopt stands for both "nothing to send" (no
// entries) and "could not be converted"; the latter also logs a warning.
std::optional<std::string> ConnectionMetadata::to_json(std::size_t limit) const {
  if (entries_->empty()) return std::nullopt;
  std::string text;
  try {
    nlohmann::json object = nlohmann::json::object();
    for (const auto &[key, value] : *entries_) object[key] = value;
    text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception &e) {
    ZUL_LOG_WARN(kMetadataTarget, "Failed to convert metadata to string: {}", e.what());
    return std::nullopt;
  }
  if (text.size() <= limit) return text;
  ZUL_LOG_WARN(kMetadataTarget, "Truncating connection metadata as it is bigger than the size limit {}", limit);
  constexpr std::string_view kMark = "[truncated]";
  // Reserves room for the marker inside the limit. With limit 20 the 11-byte marker leaves a cut
  // at 9, giving 9 + 11 = 20 bytes; if byte 9 is the second byte of a character, the cut moves to
  // 8 and the result has 19. Since the text is longer than the limit here, text[cut] is within
  // bounds.
  std::size_t cut = limit >= kMark.size() ? limit - kMark.size() : 0;
  // Never split a UTF-8 sequence: back up to the start of the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // For a limit below 11 the cut is 0 and the marker itself is shortened: a limit of 5 gives
  // "[trun".
  text.append(kMark.substr(0, std::min(kMark.size(), limit)));
  return text;
}

}  // namespace zul::session

// --- SessionTarget ---

struct _ZulSessionTarget {
  // Starts at 1: that first reference belongs to whoever called zul_session_target_new.
  std::atomic<int> refs{1};
  std::string session_id;
  std::string authentication_token;
};

extern "C" {

// A null argument is stored as an empty string, so the getters return a valid C string in every
// case. The strings are not changed after this point, which lets holders of a reference read them
// without a lock.
ZulSessionTarget *zul_session_target_new(const char *session_id, const char *authentication_token) {
  auto *target = new ZulSessionTarget();
  target->session_id = session_id != nullptr ? session_id : "";
  target->authentication_token = authentication_token != nullptr ? authentication_token : "";
  return target;
}

ZulSessionTarget *zul_session_target_ref(ZulSessionTarget *target) {
  ZUL_REQUIRE_NON_NULL(target);
  // Relaxed order is enough for an increment, because the caller already holds a reference that
  // keeps the object alive and no other data is published by it.
  target->refs.fetch_add(1, std::memory_order_relaxed);
  return target;
}

// Accepts null, unlike the ref function and the getters, so cleanup code can call it without a
// check.
void zul_session_target_unref(ZulSessionTarget *target) {
  if (target == nullptr) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order makes work done by other threads through their references visible before
  // the delete.
  if (target->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete target;
}

// The pointer is borrowed from the target and stays valid while the caller holds a reference.
const char *zul_session_target_get_session_id(const ZulSessionTarget *target) {
  ZUL_REQUIRE_NON_NULL(target);
  return target->session_id.c_str();
}

// Borrowed in the same way as the session id; a target built without a token gives an empty
// string, not null.
const char *zul_session_target_get_authentication_token(const ZulSessionTarget *target) {
  ZUL_REQUIRE_NON_NULL(target);
  return target->authentication_token.c_str();
}

// Registers ref as the boxed copy and unref as the boxed free, so g_value_dup_boxed in the
// property setter shares the same target instead of duplicating its strings.
ZUL_DEFINE_BOXED_GET_TYPE(zul_session_target_get_type, "ZulSessionTarget", zul_session_target_ref,
                          zul_session_target_unref)

}  // extern "C"

// --- ZulConnection ---

namespace {

using zul::session::ChannelNotification;
using zul::session::ComponentHooks;
using zul::session::CustomChannelDefinition;
using zul::session::FrameResponsivenessState;
using zul::session::ResourceDownloader;
using zul::session::StreamOpener;
using zul::session::kConnectionTarget;
using ChannelSlot = zul::channel::ChannelHandle<ZulChannel>;

// The one conversion from a name to a map key. channels, custom_channels, pending_notifications,
// relays and unavailable_channels are all keyed by this text, so entries about one channel can be
// matched across them.
std::string name_text(const ZulChannelName *name) { return zul_channel_name_get_representation(name); }

// The connection's whole state. Raw GObject pointers here are owned references unless noted, and
// have to be released by dispose or finalize, while the C++ members are cleaned up when the struct
// is destroyed. There is no lock, so callers must not use it from several threads at once.
struct ZulConnectionPrivate {
  std::optional<std::string> extension_data;
  // An owned reference, null from the moment the connection is closed or the main channel has
  // disconnected. Most operations test it to learn whether the session still has a main channel.
  ZulChannel *main_channel = nullptr;
  // Handler ids on main_channel, kept so that take_main_channel can detach them. An id has meaning
  // only on the channel it was made for, so the two fields change together.
  std::vector<gulong> main_handlers;
  ZulSessionTarget *session_target = nullptr;
  std::shared_ptr<StreamOpener> connector;
  GObject *notification_store = nullptr;
  GObject *collaboration = nullptr;
  GObject *timezone = nullptr;
  ZulStats *stats = nullptr;
  std::shared_ptr<ResourceDownloader> resource_handler;
  std::uint32_t failure_retry_attempts = 0;
  std::uint32_t block_retry_attempts = 0;
  std::uint32_t network_warning_timeout_ms = 0;
  int network_status = ZUL_NETWORK_STATUS_ONLINE;
  // Created in constructed and cancelled by connection_close_with_reason; the code that opens
  // channels receives it through connection_internals.
  GCancellable *cancellable = nullptr;
  ZulNetworkMonitor *network_monitor = nullptr;
  // Not an owned reference: the binding is ended with g_binding_unbind, so this pointer is cleared
  // right after and not unreferenced.
  GBinding *status_binding = nullptr;
  std::shared_ptr<FrameResponsivenessState> frame_responsiveness;
  // Keyed by the channel name's text form, so names compare by text.
  std::map<std::string, std::unique_ptr<ChannelSlot>> channels;
  // Which component owns each custom channel name. Sending and unregistering compare against the
  // stored definition before they act.
  std::map<std::string, CustomChannelDefinition> custom_channels;
  // Announcements that were put off because the channel could not be opened yet, at most one for
  // each name. connection_register_custom_channel takes them out again.
  std::map<std::string, ChannelNotification> pending_notifications;
  std::map<std::string, GObject *> relays;
  // Channels told "unavailable" that have not opened since: their opening
  // tells "restored".
  std::set<std::string> unavailable_channels;
  // Set when the main channel disconnects while data channels are still open, and consumed by the
  // last of those to go, so that "closed" reports the main channel's reason.
  std::optional<ZulDisconnectionReason> main_disconnection_reason;
  // Empty until constructed registers it, because the histogram's labels come from the main
  // channel.
  std::optional<zul::metrics::Histogram> rtt_histogram;
  guint traffic_report_source = 0;
  // The running traffic report's interval (10 ms or 1 s).
  guint traffic_report_interval_ms = 0;
  // The context the connection lives on (thread-default at construction).
  GMainContext *context = nullptr;
  // close() ran and the main channel's disconnection has not arrived yet.
  bool main_closing = false;
  // Monotonic clock of the round-trip bookkeeping (tests replace it).
  std::int64_t (*clock)() = &g_get_monotonic_time;
};

// Property ids start at 1, since GObject reserves 0. A new property goes before CONNECTION_N_PROPS
// and needs a spec in class_init as well as a case in the getter, the setter or both.
enum {
  CONNECTION_PROP_0,
  CONNECTION_PROP_SERVER_EXTENSION_DATA,
  CONNECTION_PROP_EXTENSIONS_ENABLED,
  CONNECTION_PROP_SESSION_TARGET,
  CONNECTION_PROP_CONNECTOR,
  CONNECTION_PROP_NOTIFICATION_STORE,
  CONNECTION_PROP_COLLABORATION,
  CONNECTION_PROP_TIMEZONE,
  CONNECTION_PROP_STATS,
  CONNECTION_PROP_RESOURCE_HANDLER,
  CONNECTION_PROP_EXTENSION_DATA,
  CONNECTION_PROP_MAIN_CHANNEL,
  CONNECTION_PROP_CONNECTION_FAILURE_RETRY_ATTEMPTS,
  CONNECTION_PROP_CONNECTION_BLOCK_RETRY_ATTEMPTS,
  CONNECTION_PROP_NETWORK_WARNING_TIMEOUT_MS,
  CONNECTION_PROP_NETWORK_STATUS,
  CONNECTION_N_PROPS
};
// Filled in class_init and kept so that handlers can notify by spec, which avoids a lookup by
// name.
GParamSpec *connection_properties[CONNECTION_N_PROPS];

// Unlike properties, signals have no reserved first value: these are plain indexes into
// connection_signals, whose entries hold the ids given by g_signal_new.
enum {
  CONNECTION_SIGNAL_CLOSED,
  CONNECTION_SIGNAL_DATA_CHANNEL_CONNECTED,
  CONNECTION_SIGNAL_DATA_CHANNEL_DISCONNECTED,
  CONNECTION_SIGNAL_MAIN_CHANNEL_ROUND_TRIP,
  CONNECTION_SIGNAL_IDLE_WARNING_NOTIFICATION,
  CONNECTION_SIGNAL_CHANNEL_TROUBLE,
  CONNECTION_N_SIGNALS
};
guint connection_signals[CONNECTION_N_SIGNALS];

}  // namespace

struct _ZulConnection {
  GObject parent_instance;
};

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(ZulConnection, zul_connection, G_TYPE_OBJECT)

namespace {

// Returns the same struct for the life of the object; it is usable from zul_connection_init until
// finalize destroys it.
ZulConnectionPrivate *priv_of(ZulConnection *self) {
  return static_cast<ZulConnectionPrivate *>(zul_connection_get_instance_private(self));
}

// A handler's weak reference to the connection.
struct WeakConnection {
  // A GWeakRef is registered by its address and must not be moved or copied while in use, hence
  // the heap allocation in weak_new.
  GWeakRef ref;
};
// Made once for each signal handler. The closure owns it and frees it through weak_free, so the
// handler does not keep the connection alive and there is no reference cycle between connection
// and channel.
WeakConnection *weak_new(ZulConnection *self) {
  auto *weak = new WeakConnection{};
  g_weak_ref_init(&weak->ref, self);
  return weak;
}
// Has the two-argument shape of GClosureNotify. It runs when the closure is released, either by
// disconnecting the handler or with the emitting object.
void weak_free(gpointer data, GClosure *) {
  auto *weak = static_cast<WeakConnection *>(data);
  g_weak_ref_clear(&weak->ref);
  delete weak;
}
// A strong reference, or null when the connection is gone.
ZulConnection *weak_get(gpointer data) {
  // g_weak_ref_get returns a new strong reference. Callers wrap it in ConnectionRef, which keeps
  // the connection alive until the handler returns even if a signal listener drops the last
  // outside reference.
  return static_cast<ZulConnection *>(g_weak_ref_get(&static_cast<WeakConnection *>(data)->ref));
}
// Lets unique_ptr release a reference instead of deleting the object; unique_ptr skips the call
// for null.
struct Unref {
  void operator()(ZulConnection *c) const { g_object_unref(c); }
};
using ConnectionRef = std::unique_ptr<ZulConnection, Unref>;

// Reads the property afresh at each call. Starting from 0 gives a defined result if the read
// leaves the variable untouched.
std::uint32_t main_connection_id(ZulChannel *main_channel) {
  guint id = 0;
  g_object_get(main_channel, "connection-id", &id, nullptr);
  return id;
}

const char *string_or_empty(const char *text) { return text != nullptr ? text : ""; }

const char *reason_name(ZulDisconnectionReason reason) {
  return zul::enum_nick(ZUL_TYPE_DISCONNECTION_REASON, reason);
}

// Tells the collaboration and timezone components that the main channel is gone by passing null.
// It can run twice in one shutdown, from connection_close_with_reason and again from
// on_main_disconnected, so the hook has to accept a repeated null.
void detach_components(ZulConnectionPrivate *priv) {
  ComponentHooks hooks = zul::session::component_hooks();
  if (!hooks.set_main_channel) return;
  if (priv->collaboration != nullptr) hooks.set_main_channel(priv->collaboration, nullptr);
  if (priv->timezone != nullptr) hooks.set_main_channel(priv->timezone, nullptr);
}

// Drops the held main channel and its handlers.
ZulChannel *take_main_channel(ZulConnectionPrivate *priv) {
  // The field is emptied before the handlers are detached, and the reference moves to the caller,
  // who must release a non-null result. A second call returns null and does nothing.
  ZulChannel *main_channel = std::exchange(priv->main_channel, nullptr);
  if (main_channel != nullptr) {
    for (gulong id : std::exchange(priv->main_handlers, {})) g_signal_handler_disconnect(main_channel, id);
  }
  return main_channel;
}

void emit_closed(ZulConnection *self, ZulDisconnectionReason reason) {
  g_signal_emit(self, connection_signals[CONNECTION_SIGNAL_CLOSED], 0, reason);
}

// Main-channel disconnection: close every data channel with the same reason;
// "closed" follows when the last one is gone (at once when there is none).
void on_main_disconnected(ZulChannel *main_channel, ZulDisconnectionReason reason, gpointer data) {
  ConnectionRef self(weak_get(data));
  // The connection may already have been finalised while the channel lives on; then there is
  // nothing left to update.
  if (!self) return;
  ZulConnectionPrivate *priv = priv_of(self.get());
  priv->main_closing = false;
  ZUL_LOG_DEBUG(kConnectionTarget, "Disconnected main channel with reason {}", reason_name(reason));
  // The open channels are collected first, with a strong reference to each, because closing one
  // can lead to on_data_channel_disconnected, which erases from priv->channels and would
  // invalidate an iterator over it.
  std::vector<ZulChannel *> open;
  for (auto &[name, slot] : priv->channels) {
    if (ZulChannel *channel = slot->channel(); channel != nullptr) open.push_back(channel);
  }
  // Uses the channel passed by the signal: after connection_close_with_reason priv->main_channel
  // is already null.
  const guint main_id = zul_channel_get_id(main_channel);
  if (!open.empty()) {
    // Stored before the first close, so it is there for whichever data channel turns out to be the
    // last. With two open channels, the first to disconnect leaves it alone and the second reports
    // it with "closed".
    priv->main_disconnection_reason = reason;
    for (ZulChannel *channel : open) {
      ZulChannelName *name = zul_channel_get_name(channel);
      ZUL_LOG_DEBUG(kConnectionTarget, "Closing data channel {} ({}) for connection {}",
                    name != nullptr ? name_text(name) : "<null>", zul_channel_get_id(channel), main_id);
      // The server closes or cuts the data channels with the main one: the
      // session's end, told once by the main channel, not a failure of each.
      zul::channel::expect_end(channel, reason);
      zul_channel_close(channel, reason);
      g_object_unref(channel);
    }
  } else {
    ZUL_LOG_INFO(kConnectionTarget, "Connection closed (last disconnected channel: main)");
    emit_closed(self.get(), reason);
  }
  detach_components(priv);
  // Does nothing after a requested close, which has already taken the field. When the main channel
  // went down by itself, this drops the reference and lets the last data channel see that no main
  // channel remains.
  if (ZulChannel *main_channel = take_main_channel(priv); main_channel != nullptr) g_object_unref(main_channel);
}

// Feeds one round-trip measurement to the consumers that exist (statistics, histogram,
// responsiveness state, network monitor), then signals it to listeners.
void on_rtt_sample(ZulChannel *, gint64 sent, gint64 received, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (!self) return;
  ZulConnectionPrivate *priv = priv_of(self.get());
  if (priv->stats != nullptr) zul::channel::stats::add_latency_sample(priv->stats, sent, received);
  // Divides microseconds by 1000 to record milliseconds: a difference of 25000 is recorded as
  // 25.0.
  if (priv->rtt_histogram) priv->rtt_histogram->record(static_cast<double>(received - sent) / 1000.0);
  if (priv->frame_responsiveness) {
    FrameResponsivenessState &state = *priv->frame_responsiveness;
    // Clamps the span to the range of the 32-bit field: a negative difference counts as 0, and one
    // above G_MAXUINT32 is held at that maximum instead of wrapping to a small value that would
    // pass for a new minimum.
    const std::int64_t span = std::max<std::int64_t>(received - sent, 0);
    const auto d = static_cast<std::uint32_t>(std::min<std::int64_t>(span, G_MAXUINT32));
    const std::int64_t now = priv->clock();
    // Keeps the lowest round trip of roughly the last ten seconds. With a minimum of 20000 taken
    // at second 1, a sample of 35000 at second 5 is ignored, but at second 12 the minimum is 11
    // seconds old and 35000 replaces it. Without the expiry, one quick sample would hold the
    // minimum down for good after the route got slower. A sample time of 0 marks an empty state.
    if (state.min_rtt_sample_time_us == 0 || now - state.min_rtt_sample_time_us > 10 * G_USEC_PER_SEC ||
        d < state.min_rtt_us) {
      state.min_rtt_us = d;
      state.min_rtt_sample_time_us = now;
    }
  }
  if (priv->network_monitor != nullptr) {
    // A returned refusal means the monitor could not take the event. It is logged and dropped, and
    // the round-trip signal below is still emitted.
    if (auto refusal = zul::channel::network_monitor::ping_received(priv->network_monitor)) {
      const auto event = zul::channel::network_monitor::event_text(refusal->event);
      if (refusal->reason == zul::channel::network_monitor::Refusal::Reason::Full)
        ZUL_LOG_WARN(kConnectionTarget, "Discard of message {}, channel is FULL", event);
      else
        ZUL_LOG_WARN(kConnectionTarget, "Discard of message {}, channel is CLOSED", event);
    }
  }
  g_signal_emit(self.get(), connection_signals[CONNECTION_SIGNAL_MAIN_CHANNEL_ROUND_TRIP], 0, sent);
}

// Turns the server's announcement of a data channel into a ChannelNotification and hands it to the
// opening code. The notification carries connection id, session id and token text, so the opening
// does not have to read them from the main channel later.
void on_channel_notified(ZulChannel *main_channel, ZulChannelName *name, gpointer token, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (!self || name == nullptr) return;
  const auto &calls = zul::session::detail::main_channel_calls();
  const std::uint32_t id = main_connection_id(main_channel);
  const char *session_id = string_or_empty(zul_channel_get_session_id(main_channel));
  ZUL_LOG_INFO(kConnectionTarget, "Channel '{}' notified for connection {} to session '{}'", name_text(name), id,
               session_id);
  // A missing token, or no function to render one, becomes an empty string.
  ChannelNotification notification(name, id, session_id,
                                   calls.auth_token_text && token != nullptr ? calls.auth_token_text(token) : "");
  zul::session::spawn_open_channel(self.get(), std::move(notification));
}

// Passes an announced resource to the download handler together with the connection's extension
// data. Without a handler the announcement is logged and dropped; a download that fails to start
// is a warning and does not affect the session.
void on_resource_notified(ZulChannel *main_channel, gpointer resource, gpointer token, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (!self) return;
  ZulConnectionPrivate *priv = priv_of(self.get());
  const auto &calls = zul::session::detail::main_channel_calls();
  const std::uint32_t id = main_connection_id(main_channel);
  ZUL_LOG_DEBUG(kConnectionTarget, "Resource '{}' notified for connection {} to session '{}'",
                calls.resource_text && resource != nullptr ? calls.resource_text(resource) : std::string(), id,
                string_or_empty(zul_channel_get_session_id(main_channel)));
  if (!priv->resource_handler) return;
  // The token is rendered after the handler check, so it is not turned into text when nobody will
  // use it.
  std::string token_text = calls.auth_token_text && token != nullptr ? calls.auth_token_text(token) : "";
  auto started = priv->resource_handler->download_resource(id, resource, token_text, priv->extension_data);
  if (started.is_err()) {
    ZUL_LOG_WARN(kConnectionTarget, "Failed to handle notification: {}",
                 started.error() != nullptr ? started.error()->message : "unknown error");
  }
}

// The getter reads the value from the main channel on demand, so nothing is stored here:
// forwarding the change notification is enough to keep listeners current.
void on_main_server_extension_data(GObject *, GParamSpec *, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (self)
    g_object_notify_by_pspec(G_OBJECT(self.get()), connection_properties[CONNECTION_PROP_SERVER_EXTENSION_DATA]);
}

// Same forwarding as for the extension data; the flag itself also stays with the main channel.
void on_main_extensions_enabled(GObject *, GParamSpec *, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (self) g_object_notify_by_pspec(G_OBJECT(self.get()), connection_properties[CONNECTION_PROP_EXTENSIONS_ENABLED]);
}

// Re-emits the main channel's warning on the connection, so listeners do not need to attach to the
// channel itself.
void on_idle_warning(ZulChannel *, GDateTime *when, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (self) g_signal_emit(self.get(), connection_signals[CONNECTION_SIGNAL_IDLE_WARNING_NOTIFICATION], 0, when);
}

// Connects a handler that receives a WeakConnection as its data. Each call makes its own one,
// because the closure frees it when that handler goes away.
gulong connect_weak(ZulConnection *self, ZulChannel *main_channel, const char *signal, GCallback callback) {
  return g_signal_connect_data(main_channel, signal, callback, weak_new(self), weak_free, GConnectFlags(0));
}

void free_weak_ref(gpointer data);

// The traffic report's cadence: every 10 ms while datagram flow statistics
// come in, once a second while none do (datagrams off, or nothing moving),
// so that an idle session does not wake its thread a hundred times a
// second for nothing. The first report after a quiet spell waits at most
// the second; the records wait in the streams' queues meanwhile.
constexpr guint kTrafficReportBusyMs = 10;
constexpr guint kTrafficReportQuietMs = 1000;

gboolean traffic_report_tick(gpointer data);

// Starts a repeating timer at the given interval and records its id. It does not stop an earlier
// timer: the caller must be in the construction step or about to end the current one.
void attach_traffic_report(ZulConnection *self, guint interval_ms) {
  ZulConnectionPrivate *priv = priv_of(self);
  // A bare GWeakRef and not a WeakConnection, because a source's destroy function takes one
  // argument while weak_free has the closure form with two.
  auto *weak = new GWeakRef;
  g_weak_ref_init(weak, self);
  GSource *source = g_timeout_source_new(interval_ms);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, traffic_report_tick, weak, free_weak_ref);
  // Attached to the connection's own context, so the report runs on the thread that iterates it.
  // g_timeout_add would use the global default context instead.
  priv->traffic_report_source = g_source_attach(source, priv->context);
  priv->traffic_report_interval_ms = interval_ms;
  // The context now holds its own reference to the source, so this releases the creation reference
  // without stopping the timer.
  g_source_unref(source);
}

// Sends one report and picks the next cadence from the outcome. For example, when the 1000 ms
// timer finds records, a 10 ms timer is attached and the slow one ends by returning
// G_SOURCE_REMOVE; the first empty report switches back.
gboolean traffic_report_tick(gpointer data) {
  ConnectionRef self(static_cast<ZulConnection *>(g_weak_ref_get(static_cast<GWeakRef *>(data))));
  if (!self) return G_SOURCE_REMOVE;
  const bool sent = zul::session::connection_unreliable_traffic_report(self.get());
  ZulConnectionPrivate *priv = priv_of(self.get());
  const guint wanted = sent ? kTrafficReportBusyMs : kTrafficReportQuietMs;
  // An id of 0 means dispose has already destroyed the source, so no replacement may be started
  // here.
  if (priv->traffic_report_source == 0 || wanted == priv->traffic_report_interval_ms) return G_SOURCE_CONTINUE;
  // This source ends (its id is given up with it) and one at the other
  // cadence takes its place.
  attach_traffic_report(self.get(), wanted);
  return G_SOURCE_REMOVE;
}

void free_weak_ref(gpointer data) {
  auto *ref = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

// Runs once the construct-only properties are in place, and so is the first point where the main
// channel can be used. It wires up the signals, the network monitor, the histogram and the traffic
// timer.
void zul_connection_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_connection_parent_class)->constructed(object);
  auto *self = ZUL_CONNECTION(object);
  ZulConnectionPrivate *priv = priv_of(self);
  g_clear_object(&priv->cancellable);
  priv->cancellable = g_cancellable_new();
  ZulChannel *main_channel = priv->main_channel;
  // The connection has no use without its main channel, so leaving out the property is treated as
  // a programming error.
  if (main_channel == nullptr) zul::fatal("main channel not set");

  priv->main_handlers.push_back(connect_weak(self, main_channel, "channel-notified", G_CALLBACK(on_channel_notified)));
  priv->main_handlers.push_back(
      connect_weak(self, main_channel, "resource-notified", G_CALLBACK(on_resource_notified)));
  priv->main_handlers.push_back(
      connect_weak(self, main_channel, "notify::server-extension-data", G_CALLBACK(on_main_server_extension_data)));
  priv->main_handlers.push_back(
      connect_weak(self, main_channel, "idle-warning-notification", G_CALLBACK(on_idle_warning)));
  priv->main_handlers.push_back(
      connect_weak(self, main_channel, "notify::extensions-enabled", G_CALLBACK(on_main_extensions_enabled)));

  if (priv->network_monitor == nullptr) {
    priv->network_monitor = zul::channel::network_monitor::with_timeout(priv->network_warning_timeout_ms);
  } else {
    ZUL_LOG_WARN(kConnectionTarget, "Unable to create Network Monitor");
  }
  // SYNC_CREATE copies the monitor's current status at once, so "network-status" is right before
  // the first change arrives. Later changes go through the normal property setter and notify
  // listeners.
  priv->status_binding = g_object_bind_property(priv->network_monitor, "status", self, "network-status",
                                                G_BINDING_SYNC_CREATE);

  // Connected after the monitor exists, since on_rtt_sample reports each ping to it.
  priv->main_handlers.push_back(connect_weak(self, main_channel, "rtt-sample", G_CALLBACK(on_rtt_sample)));
  priv->main_handlers.push_back(connect_weak(self, main_channel, "disconnected", G_CALLBACK(on_main_disconnected)));

  if (priv->rtt_histogram) zul::fatal("RTT histogram already set");
  // The session id and remote address become labels, which keeps the series of different
  // connections apart. A missing value is labelled with an empty string.
  priv->rtt_histogram = zul::metrics::register_histogram(
      zul::metrics::Key("rtt", {{"session", string_or_empty(zul_channel_get_session_id(main_channel))},
                                {"connection", string_or_empty(zul_message_stream_get_remote_address(
                                                   ZUL_MESSAGE_STREAM(main_channel)))}}),
      zul::metrics::Metadata{kConnectionTarget, "connection"});

  // Starts at the fast cadence; if the first tick finds no statistics, it moves to the slow one by
  // itself.
  attach_traffic_report(self, kTrafficReportBusyMs);
}

// GObject may run dispose more than once, so each field released here is emptied or nulled as it
// goes. Only links to other objects are cut; plain values and the context stay for finalize.
void zul_connection_dispose(GObject *object) {
  auto *self = ZUL_CONNECTION(object);
  ZulConnectionPrivate *priv = priv_of(self);
  ZUL_LOG_DEBUG(kConnectionTarget, "Disposing connection {}", static_cast<void *>(self));
  // Clearing the slots first detaches the data channels, so their later disconnections do not
  // arrive at a connection that is being taken apart.
  priv->channels.clear();
  if (priv->resource_handler) priv->resource_handler->stop_downloads();
  if (priv->traffic_report_source != 0) {
    // The id is looked up in the connection's own context, because g_source_remove searches the
    // global default one. Destroying the source also frees its weak reference through
    // free_weak_ref.
    GSource *source = g_main_context_find_source_by_id(priv->context, priv->traffic_report_source);
    if (source != nullptr) g_source_destroy(source);
    priv->traffic_report_source = 0;
  }
  // The map is swapped for an empty one before the references are dropped, so code run by a
  // relay's destruction does not find half-released entries.
  for (auto &[name, relay] : std::exchange(priv->relays, {})) g_object_unref(relay);
  if (ZulChannel *main_channel = take_main_channel(priv); main_channel != nullptr) g_object_unref(main_channel);
  if (priv->status_binding != nullptr) {
    // Unbound before the monitor is released, so that no status change is written to the
    // connection during teardown.
    g_binding_unbind(priv->status_binding);
    priv->status_binding = nullptr;
  }
  g_clear_object(&priv->network_monitor);
  G_OBJECT_CLASS(zul_connection_parent_class)->dispose(object);
}

// Releases what the C++ destructors do not know about: raw GObject pointers, the boxed target and
// the context.
void zul_connection_finalize(GObject *object) {
  ZulConnectionPrivate *priv = priv_of(ZUL_CONNECTION(object));
  g_clear_object(&priv->cancellable);
  g_clear_object(&priv->notification_store);
  g_clear_object(&priv->collaboration);
  g_clear_object(&priv->timezone);
  g_clear_object(&priv->stats);
  g_clear_pointer(&priv->session_target, zul_session_target_unref);
  // The context outlives dispose because dispose needs it to find the timer. It is released here,
  // before the private struct that holds the pointer is destroyed.
  g_main_context_unref(priv->context);
  // The counterpart of construct_private: GObject frees the memory but knows nothing of the
  // strings, maps and shared pointers inside. `priv` must not be used after this line.
  zul::destroy_private<ZulConnectionPrivate>(priv);
  G_OBJECT_CLASS(zul_connection_parent_class)->finalize(object);
}

// A value stored once: a second store is a programming error.
template <typename T>
void store_once_object(T **slot, const GValue *value, const char *name) {
  // The test looks at the stored pointer, so a null value leaves the slot empty and does not count
  // as a store. Construct-only properties that the caller left out arrive here as null.
  if (*slot != nullptr) zul::fatal(std::string("property set twice: ") + name);
  *slot = static_cast<T *>(g_value_dup_object(value));
}

// Takes its own reference or copy of each value. The properties marked construct-only in
// class_init arrive once, during construction; extension-data and network-status may be set later.
void zul_connection_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_CONNECTION(object);
  ZulConnectionPrivate *priv = priv_of(self);
  switch (prop_id) {
    case CONNECTION_PROP_SESSION_TARGET: {
      if (priv->session_target != nullptr) zul::fatal("property set twice: session-target");
      priv->session_target = static_cast<ZulSessionTarget *>(g_value_dup_boxed(value));
      break;
    }
    case CONNECTION_PROP_CONNECTOR: {
      auto *connector = static_cast<std::shared_ptr<StreamOpener> *>(g_value_get_pointer(value));
      // The pointer property defaults to null when the caller passes none; the connector then
      // stays empty.
      if (connector == nullptr) break;
      if (priv->connector) zul::fatal("property set twice: connector");
      // Copying the shared_ptr shares ownership, so the caller's own shared_ptr, whose address was
      // passed, need only live until the property has been set.
      priv->connector = *connector;
      break;
    }
    case CONNECTION_PROP_NOTIFICATION_STORE:
      store_once_object(&priv->notification_store, value, "notification-store");
      break;
    case CONNECTION_PROP_COLLABORATION: store_once_object(&priv->collaboration, value, "collaboration"); break;
    case CONNECTION_PROP_TIMEZONE: store_once_object(&priv->timezone, value, "timezone"); break;
    case CONNECTION_PROP_STATS: store_once_object(&priv->stats, value, "stats"); break;
    case CONNECTION_PROP_RESOURCE_HANDLER: {
      auto *handler = static_cast<std::shared_ptr<ResourceDownloader> *>(g_value_get_pointer(value));
      if (handler == nullptr) break;
      if (priv->resource_handler) zul::fatal("property set twice: resource-handler");
      priv->resource_handler = *handler;
      break;
    }
    case CONNECTION_PROP_EXTENSION_DATA: {
      const char *text = g_value_get_string(value);
      priv->extension_data = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
      // The property is declared with EXPLICIT_NOTIFY, so without this call listeners would hear
      // nothing. It notifies on every set, even if the text is unchanged.
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    case CONNECTION_PROP_MAIN_CHANNEL: {
      // The new channel is referenced before the old one is released, so setting the same object
      // again could not destroy it in between.
      ZulChannel *previous = take_main_channel(priv);
      priv->main_channel = static_cast<ZulChannel *>(g_value_dup_object(value));
      if (previous != nullptr) g_object_unref(previous);
      break;
    }
    case CONNECTION_PROP_CONNECTION_FAILURE_RETRY_ATTEMPTS:
      priv->failure_retry_attempts = g_value_get_uint(value);
      break;
    case CONNECTION_PROP_CONNECTION_BLOCK_RETRY_ATTEMPTS: priv->block_retry_attempts = g_value_get_uint(value); break;
    case CONNECTION_PROP_NETWORK_WARNING_TIMEOUT_MS: priv->network_warning_timeout_ms = g_value_get_uint(value); break;
    // Written by the binding to the network monitor. The value is only cached here; GObject sends
    // the notification after the setter returns.
    case CONNECTION_PROP_NETWORK_STATUS: priv->network_status = g_value_get_enum(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

// Some values come from private fields and others are fetched from the main channel. Once that
// channel is gone, the fetched ones fall back to null or FALSE.
void zul_connection_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_CONNECTION(object);
  ZulConnectionPrivate *priv = priv_of(self);
  switch (prop_id) {
    case CONNECTION_PROP_SERVER_EXTENSION_DATA: {
      char *text = nullptr;
      if (priv->main_channel != nullptr) g_object_get(priv->main_channel, "server-extension-data", &text, nullptr);
      // g_object_get has already made a copy of the string, so the value takes it over;
      // g_value_set_string would copy again and leak the first.
      g_value_take_string(value, text);
      break;
    }
    case CONNECTION_PROP_EXTENSIONS_ENABLED: {
      gboolean enabled = FALSE;
      if (priv->main_channel != nullptr) g_object_get(priv->main_channel, "extensions-enabled", &enabled, nullptr);
      g_value_set_boolean(value, enabled);
      break;
    }
    case CONNECTION_PROP_SESSION_TARGET: g_value_set_boxed(value, priv->session_target); break;
    // Gives the address of the shared_ptr inside the private struct. A reader should copy the
    // shared_ptr at once, as the address is valid only while the connection lives.
    case CONNECTION_PROP_CONNECTOR: g_value_set_pointer(value, priv->connector ? &priv->connector : nullptr); break;
    case CONNECTION_PROP_NOTIFICATION_STORE: g_value_set_object(value, priv->notification_store); break;
    case CONNECTION_PROP_COLLABORATION: g_value_set_object(value, priv->collaboration); break;
    case CONNECTION_PROP_TIMEZONE: g_value_set_object(value, priv->timezone); break;
    case CONNECTION_PROP_STATS: g_value_set_object(value, priv->stats); break;
    case CONNECTION_PROP_RESOURCE_HANDLER:
      g_value_set_pointer(value, priv->resource_handler ? &priv->resource_handler : nullptr);
      break;
    case CONNECTION_PROP_EXTENSION_DATA:
      g_value_set_string(value, priv->extension_data ? priv->extension_data->c_str() : nullptr);
      break;
    case CONNECTION_PROP_MAIN_CHANNEL: g_value_set_object(value, priv->main_channel); break;
    case CONNECTION_PROP_CONNECTION_FAILURE_RETRY_ATTEMPTS:
      g_value_set_uint(value, priv->failure_retry_attempts);
      break;
    case CONNECTION_PROP_CONNECTION_BLOCK_RETRY_ATTEMPTS: g_value_set_uint(value, priv->block_retry_attempts); break;
    case CONNECTION_PROP_NETWORK_WARNING_TIMEOUT_MS: g_value_set_uint(value, priv->network_warning_timeout_ms); break;
    case CONNECTION_PROP_NETWORK_STATUS: g_value_set_enum(value, priv->network_status); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

}  // namespace

// GObject hands out zero-filled memory, which is not a valid std::map or std::string, so the
// struct must be constructed before any property setter touches it.
static void zul_connection_init(ZulConnection *self) {
  ZulConnectionPrivate *priv = zul::construct_private<ZulConnectionPrivate>(zul_connection_get_instance_private(self));
  // Takes a reference to the creating thread's default context, or to the global one if the thread
  // has none. The traffic timer runs there, so the connection should be created on the thread that
  // is to serve it.
  priv->context = g_main_context_ref_thread_default();
}

static void zul_connection_class_init(ZulConnectionClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zul_connection_constructed;
  object_class->dispose = zul_connection_dispose;
  object_class->finalize = zul_connection_finalize;
  object_class->set_property = zul_connection_set_property;
  object_class->get_property = zul_connection_get_property;

  const auto r = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  // Construct-only properties are fixed before constructed runs, and this is what lets the
  // handlers and the monitor be set up once from values that do not change.
  const auto rwco = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  connection_properties[CONNECTION_PROP_SERVER_EXTENSION_DATA] =
      g_param_spec_string("server-extension-data", "", "", nullptr, r);
  connection_properties[CONNECTION_PROP_EXTENSIONS_ENABLED] =
      g_param_spec_boolean("extensions-enabled", "", "", FALSE, r);
  connection_properties[CONNECTION_PROP_SESSION_TARGET] =
      g_param_spec_boxed("session-target", "", "", ZUL_TYPE_SESSION_TARGET, rwco);
  // A pointer to a std::shared_ptr<StreamOpener>, copied when set.
  connection_properties[CONNECTION_PROP_CONNECTOR] = g_param_spec_pointer("connector", "", "", rwco);
  connection_properties[CONNECTION_PROP_NOTIFICATION_STORE] =
      g_param_spec_object("notification-store", "", "", G_TYPE_OBJECT, rwco);
  connection_properties[CONNECTION_PROP_COLLABORATION] =
      g_param_spec_object("collaboration", "", "", G_TYPE_OBJECT, rwco);
  connection_properties[CONNECTION_PROP_TIMEZONE] = g_param_spec_object("timezone", "", "", G_TYPE_OBJECT, rwco);
  connection_properties[CONNECTION_PROP_STATS] = g_param_spec_object("stats", "", "", ZUL_TYPE_STATS, rwco);
  // A pointer to a std::shared_ptr<ResourceDownloader>, copied when set.
  connection_properties[CONNECTION_PROP_RESOURCE_HANDLER] = g_param_spec_pointer("resource-handler", "", "", rwco);
  // CONSTRUCT without ONLY: the value is set at creation, null by default, and may be changed
  // later through connection_set_extension_data.
  connection_properties[CONNECTION_PROP_EXTENSION_DATA] =
      g_param_spec_string("extension-data", "", "", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_EXPLICIT_NOTIFY |
                                                   G_PARAM_STATIC_STRINGS));
  connection_properties[CONNECTION_PROP_MAIN_CHANNEL] =
      g_param_spec_object("main-channel", "", "", ZUL_TYPE_CHANNEL, rwco);
  connection_properties[CONNECTION_PROP_CONNECTION_FAILURE_RETRY_ATTEMPTS] =
      g_param_spec_uint("connection-failure-retry-attempts", "", "", 0, G_MAXUINT32, 0, rwco);
  connection_properties[CONNECTION_PROP_CONNECTION_BLOCK_RETRY_ATTEMPTS] =
      g_param_spec_uint("connection-block-retry-attempts", "", "", 0, G_MAXUINT32, 0, rwco);
  connection_properties[CONNECTION_PROP_NETWORK_WARNING_TIMEOUT_MS] =
      g_param_spec_uint("network-warning-timeout-ms", "", "", 0, G_MAXUINT32, 0, rwco);
  connection_properties[CONNECTION_PROP_NETWORK_STATUS] =
      g_param_spec_enum("network-status", "", "", ZUL_TYPE_NETWORK_STATUS, ZUL_NETWORK_STATUS_ONLINE,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS));
  // Installs the array in one call; entry 0 stays null, as GObject expects.
  g_object_class_install_properties(object_class, CONNECTION_N_PROPS, connection_properties);

  // The parameter types given for each signal must match what the g_signal_emit calls pass, since
  // those arguments are variadic and the compiler does not check them.
  const GType type = G_TYPE_FROM_CLASS(klass);
  connection_signals[CONNECTION_SIGNAL_CLOSED] = g_signal_new("closed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                              nullptr, G_TYPE_NONE, 1, ZUL_TYPE_DISCONNECTION_REASON);
  connection_signals[CONNECTION_SIGNAL_DATA_CHANNEL_CONNECTED] =
      g_signal_new("data-channel-connected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   ZUL_TYPE_CHANNEL);
  connection_signals[CONNECTION_SIGNAL_DATA_CHANNEL_DISCONNECTED] =
      g_signal_new("data-channel-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   ZUL_TYPE_CHANNEL, ZUL_TYPE_DISCONNECTION_REASON);
  // Carries the sample's `sent` time, not the duration; listeners get the moment the ping left.
  connection_signals[CONNECTION_SIGNAL_MAIN_CHANNEL_ROUND_TRIP] = g_signal_new(
      "main-channel-round-trip", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_INT64);
  connection_signals[CONNECTION_SIGNAL_IDLE_WARNING_NOTIFICATION] =
      g_signal_new("idle-warning-notification", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   G_TYPE_DATE_TIME);
  // The arguments are the channel name, the ChannelTrouble value as an unsigned integer, and a
  // detail text, which is empty for "restored".
  connection_signals[CONNECTION_SIGNAL_CHANNEL_TROUBLE] =
      g_signal_new("channel-trouble", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_STRING, G_TYPE_UINT, G_TYPE_STRING);
}

// --- Operations ---

namespace zul::session {

namespace {

// Common entry check of the operations below: a null connection is stopped here, before the
// private struct is looked up.
ZulConnectionPrivate *checked(ZulConnection *connection) {
  ZUL_REQUIRE_NON_NULL(connection);
  return priv_of(connection);
}

// Expected failures are returned as a GError in the generic G_IO_ERROR_FAILED code, so callers
// tell them apart by the message. Misuse ends in zul::fatal or the null check instead.
wuk::Err<wuk::capi::GErrorPtr> connection_failed(const std::string &message) {
  return wuk::err(wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str())));
}

}  // namespace

// A borrowed pointer, null once closing has begun. A caller that keeps it must take its own
// reference.
ZulChannel *connection_main_channel(ZulConnection *connection) { return checked(connection)->main_channel; }

// Fatal without a main channel, so it must not be called after connection_close, which clears the
// field at once. Code that may run later should keep the id it read earlier.
std::uint32_t connection_id(ZulConnection *connection) {
  ZulConnectionPrivate *priv = checked(connection);
  if (priv->main_channel == nullptr) zul::fatal("main channel not established");
  return main_connection_id(priv->main_channel);
}

// The result of g_object_get belongs to the caller, who has to release it. Null without a main
// channel.
ZulSoftwareInfo *connection_server_info(ZulConnection *connection) {
  ZulConnectionPrivate *priv = checked(connection);
  if (priv->main_channel == nullptr) return nullptr;
  ZulSoftwareInfo *info = nullptr;
  g_object_get(priv->main_channel, "server-info", &info, nullptr);
  return info;
}

// Goes through the property so that the missing main channel is handled in one place. nullopt
// means no data, which differs from an empty string.
std::optional<std::string> connection_server_extension_data(ZulConnection *connection) {
  char *text = nullptr;
  g_object_get(connection, "server-extension-data", &text, nullptr);
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  g_free(text);
  return result;
}

bool connection_extensions_enabled(ZulConnection *connection) {
  gboolean enabled = FALSE;
  g_object_get(connection, "extensions-enabled", &enabled, nullptr);
  return enabled != FALSE;
}

std::optional<std::string> connection_extension_data(ZulConnection *connection) {
  return checked(connection)->extension_data;
}

// nullopt is passed as null and clears the data. Setting through the property, not the field, is
// what makes listeners hear of it.
void connection_set_extension_data(ZulConnection *connection, std::optional<std::string> data) {
  ZUL_REQUIRE_NON_NULL(connection);
  g_object_set(connection, "extension-data", data ? data->c_str() : nullptr, nullptr);
}

// Reads the value last written by the binding, so it costs no call to the monitor and keeps its
// last state after dispose.
ZulNetworkStatus connection_network_status(ZulConnection *connection) {
  return static_cast<ZulNetworkStatus>(checked(connection)->network_status);
}

// Borrowed: the target is released with the connection, so a longer-lived user needs
// zul_session_target_ref.
ZulSessionTarget *connection_session_target(ZulConnection *connection) { return checked(connection)->session_target; }

std::shared_ptr<StreamOpener> connection_connector(ZulConnection *connection) {
  return checked(connection)->connector;
}

std::shared_ptr<ResourceDownloader> connection_resource_handler(ZulConnection *connection) {
  return checked(connection)->resource_handler;
}

ZulStats *connection_stats(ZulConnection *connection) { return checked(connection)->stats; }

// Does nothing when there is no main channel, when the needed calls are not installed, or when the
// version check for 1.4 fails. The caller gets no sign of which it was.
void connection_reset_idle_timeout(ZulConnection *connection) {
  ZulConnectionPrivate *priv = checked(connection);
  if (priv->main_channel == nullptr) return;
  const auto &calls = detail::main_channel_calls();
  if (!calls.version_at_least || !calls.reset_idle_timeout) return;
  if (calls.version_at_least(priv->main_channel, 1, 4)) calls.reset_idle_timeout(priv->main_channel);
}

// Claims a name for one kind of component. Repeating a claim with the same definition succeeds
// without effect, and a claim by another definition is refused, so two components cannot share a
// channel.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_register_custom_channel(
    ZulConnection *connection, const ZulChannelName *name, CustomChannelDefinition definition) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  const std::string key = name_text(name);
  auto found = priv->custom_channels.find(key);
  if (found != priv->custom_channels.end()) {
    if (found->second == definition) {
      ZUL_LOG_DEBUG(kConnectionTarget, "Custom channel {} is already registered", key);
      return wuk::ok;
    }
    return connection_failed(fmt::format("Custom channel {} is already registered by another component", key));
  }
  // Stored before the deferred opening is started, so that connection_custom_definition already
  // finds the owner when the opening code asks.
  priv->custom_channels.emplace(key, definition);
  auto pending = priv->pending_notifications.find(key);
  if (pending != priv->pending_notifications.end()) {
    // The notification is moved out and its entry erased before the opening starts, so one
    // announcement is used once and a new deferral made during the opening is not wiped out.
    ChannelNotification notification = std::move(pending->second);
    priv->pending_notifications.erase(pending);
    spawn_open_channel(connection, std::move(notification));
  }
  return wuk::ok;
}

// The registration of a custom channel that `definition` made, or an error:
// not registered, or registered by another component (`other_owner` says how).
static wuk::Result<std::map<std::string, CustomChannelDefinition>::iterator, wuk::capi::GErrorPtr>
owned_custom_channel(ZulConnectionPrivate *priv, const std::string &key, CustomChannelDefinition definition,
                     const char *other_owner) {
  // Shared by sending and unregistering, so both apply the same ownership test. The iterator
  // returned is valid until that entry is erased.
  auto found = priv->custom_channels.find(key);
  if (found == priv->custom_channels.end())
    return connection_failed(fmt::format("Custom channel {} is not registered", key));
  if (found->second != definition) return connection_failed(fmt::format("Custom channel {} {}", key, other_owner));
  return found;
}

// Gives up a name and closes its channel if one is open. A name that was registered but not opened
// is simply removed.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_unregister_custom_channel(
    ZulConnection *connection, const ZulChannelName *name, CustomChannelDefinition definition) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  auto found = owned_custom_channel(priv, name_text(name), definition, "is already registered by another component");
  if (found.is_err()) return wuk::err(std::move(found).error());
  // Erased before the channel is closed, so code that runs as a result of the close already sees
  // the name as free.
  priv->custom_channels.erase(found.value());
  if (ZulChannel *channel = connection_channel(connection, name); channel != nullptr) {
    zul_channel_close(channel, ZUL_DISCONNECTION_REASON_NORMAL);
    g_object_unref(channel);
  }
  return wuk::ok;
}

// Sends through the component's hook after checking that the caller owns the name and that the
// channel is open. An ok result says those checks passed, not that the server received the
// message.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_send_custom_channel_message(
    ZulConnection *connection, const ZulChannelName *name, wuk::Bytes payload, CustomChannelDefinition definition) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  const std::string key = name_text(name);
  if (auto owned = owned_custom_channel(priv, key, definition, "belongs to another component"); owned.is_err())
    return wuk::err(std::move(owned).error());
  ZulChannel *channel = connection_channel(connection, name);
  if (channel == nullptr) return connection_failed(fmt::format("Custom channel {} is not established", key));
  ComponentHooks hooks = component_hooks();
  if (hooks.send_custom_message) hooks.send_custom_message(channel, std::move(payload));
  // connection_channel returned a strong reference; it keeps the channel alive during the hook and
  // has to be dropped here.
  g_object_unref(channel);
  return wuk::ok;
}

// Returns a new strong reference that the caller must release, or null when the name has no entry
// or its slot no longer holds a channel.
ZulChannel *connection_channel(ZulConnection *connection, const ZulChannelName *name) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  auto found = priv->channels.find(name_text(name));
  return found != priv->channels.end() ? found->second->channel() : nullptr;
}

// The state is shared with its other holders; on_rtt_sample writes the minimum round trip into it.
// An empty pointer stops those updates.
void connection_set_frame_responsiveness_state(ZulConnection *connection,
                                               std::shared_ptr<FrameResponsivenessState> state) {
  checked(connection)->frame_responsiveness = std::move(state);
}

// Maps the server's value to a buffer size from 1 to 1000: 0 gives 100, 250 stays 250, and 5000 is
// cut to 1000.
std::size_t flow_stats_limit(std::uint32_t max_flow_stats) {
  // 0: the server gave no limit; the drainer holds at most 1000 records.
  return max_flow_stats == 0 ? 100 : std::min<std::size_t>(max_flow_stats, 1000);
}

// Collects datagram statistics from the open data channels and passes them to the main channel in
// one call. The result tells traffic_report_tick whether anything was found, which decides the
// next interval.
bool connection_unreliable_traffic_report(ZulConnection *connection) {
  ZulConnectionPrivate *priv = checked(connection);
  if (priv->main_channel == nullptr) return false;
  guint max_flow_stats = 0;
  g_object_get(priv->main_channel, "max-flow-stats", &max_flow_stats, nullptr);
  const std::size_t limit = flow_stats_limit(max_flow_stats);
  std::vector<WukDatagramFlowStats> records;
  // One buffer is reused for all channels; the records read from a channel are copied into
  // `records` before the next one overwrites them.
  std::vector<WukDatagramFlowStats> buffer(limit);
  for (auto &[name, slot] : priv->channels) {
    ZulChannel *channel = slot->channel();
    if (channel == nullptr) continue;
    WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
    // Only network streams have datagram statistics, so a channel that has no stream yet or runs
    // over another kind is passed over.
    if (stream != nullptr && WUK_IS_NETWORK_STREAM(stream)) {
      const gssize n = wuk_network_stream_get_dgram_flow_stats(WUK_NETWORK_STREAM(stream), buffer.data(), limit);
      // A negative count signals an error and 0 means nothing new; both add no records, and the
      // other channels are still read.
      if (n > 0) records.insert(records.end(), buffer.begin(), buffer.begin() + n);
    }
    g_object_unref(channel);
  }
  if (records.empty()) return false;
  const auto &calls = detail::main_channel_calls();
  if (calls.send_flow_stats) calls.send_flow_stats(priv->main_channel, records);
  return true;
}

// Reports 0 when no timer is running, because the stored interval keeps its last value after
// dispose.
guint connection_traffic_report_interval_ms(ZulConnection *connection) {
  ZulConnectionPrivate *priv = checked(connection);
  return priv->traffic_report_source != 0 ? priv->traffic_report_interval_ms : 0;
}

void connection_close(ZulConnection *connection) {
  connection_close_with_reason(connection, ZUL_DISCONNECTION_REASON_NORMAL);
}

// Starts the shutdown and returns without waiting for it; "closed" marks its end. A second call
// cancels the already cancelled object again and returns at the null check.
void connection_close_with_reason(ZulConnection *connection, ZulDisconnectionReason reason) {
  ZulConnectionPrivate *priv = checked(connection);
  // Cancelled first, so channel openings that watch this object are told to stop before the
  // channels are closed.
  g_cancellable_cancel(priv->cancellable);
  ZulChannel *main_channel = priv->main_channel;
  if (main_channel == nullptr) return;
  // The reference moves to the local variable and is released at the end. With the field null,
  // other operations treat the connection as closed from here on.
  priv->main_channel = nullptr;
  ZUL_LOG_INFO(kConnectionTarget, "Closing connection {}", main_connection_id(main_channel));
  // The server closes the data channels once the main channel is closed,
  // often before this side's close of them begins: that is the end asked
  // for here, not a failure of theirs.
  zul::channel::expect_end(main_channel, reason);
  // Data channels are only marked here, not closed. on_main_disconnected closes them once the main
  // channel is down.
  for (auto &[name, slot] : priv->channels) {
    if (ZulChannel *channel = slot->channel(); channel != nullptr) {
      zul::channel::expect_end(channel, reason);
      g_object_unref(channel);
    }
  }
  detach_components(priv);
  // The handlers stay on the channel: its "disconnected" runs the
  // disconnection handler, which closes the data channels and leads to
  // "closed". Until then no data channel may end the session by itself.
  priv->main_handlers.clear();
  // Set before zul_channel_close, so the flag is already right if the disconnection is delivered
  // during that call. If the last data channel goes first, the flag holds back "closed" until
  // on_main_disconnected clears it and emits the signal itself.
  priv->main_closing = true;
  zul_channel_close(main_channel, reason);
  g_object_unref(main_channel);
}

// --- Extension virtual channels ---

GObject *connection_extensions_virtual_channel(ZulConnection *connection, const ZulChannelName *name) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  auto found = priv->relays.find(name_text(name));
  return found != priv->relays.end() ? G_OBJECT(g_object_ref(found->second)) : nullptr;
}

namespace {

// Works on a copy of the hooks and does nothing when no close hook is set. It does not release the
// relay; callers still drop their reference.
void close_relay(GObject *relay) {
  ComponentHooks hooks = component_hooks();
  if (hooks.relay_close) hooks.relay_close(relay);
}

// The relay is ready and asks for its channel. Registering the name also opens the channel at once
// if the server's announcement had arrived earlier and was deferred.
void on_relay_request_channel(GObject *relay, guint, guint, ZulChannelName *name, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (!self || name == nullptr) return;
  auto registered = connection_register_custom_channel(self.get(), name, CustomChannelDefinition::Extension);
  if (registered.is_ok()) return;
  ZUL_LOG_WARN(kConnectionTarget, "Failed to register extension virtual channel '{}': {}", name_text(name),
               registered.error()->message);
  ZulConnectionPrivate *priv = priv_of(self.get());
  auto found = priv->relays.find(name_text(name));
  // Dropped only if the entry is still this relay: another one may have taken the name since, and
  // it must stay.
  if (found != priv->relays.end() && found->second == relay) {
    GObject *held = found->second;
    priv->relays.erase(found);
    g_object_unref(held);
  }
}

// Tears down both halves of an extension channel: the relay held under the name and the custom
// channel registration. Either may be missing already.
void on_relay_channel_disconnected(GObject *, guint, guint, ZulChannelName *name, gpointer data) {
  ConnectionRef self(weak_get(data));
  if (!self || name == nullptr) return;
  ZulConnectionPrivate *priv = priv_of(self.get());
  auto found = priv->relays.find(name_text(name));
  if (found != priv->relays.end()) {
    GObject *relay = found->second;
    // Taken out of the map before it is closed, so a callback that comes back here during the
    // close finds no entry and cannot release the relay twice.
    priv->relays.erase(found);
    close_relay(relay);
    g_object_unref(relay);
  }
  // A failure is logged at info level, since the relay can end before it ever asked for its
  // channel, and then no registration exists.
  if (auto unregistered = connection_unregister_custom_channel(self.get(), name, CustomChannelDefinition::Extension);
      unregistered.is_err()) {
    ZUL_LOG_INFO(kConnectionTarget, "Failed to unregister custom channel '{}': {}", name_text(name),
                 unregistered.error()->message);
  }
}

}  // namespace

wuk::Result<GObjectPtr<GObject>, wuk::capi::GErrorPtr> connection_open_extensions_virtual_channel(
    ZulConnection *connection, const ZulChannelName *name, std::uint32_t extension_id, std::uint32_t conn_id,
    std::uint32_t pid, ExtensionRelayInfo *info) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  const std::string key = name_text(name);
  // One relay for each name; the caller has to close the open one before opening another.
  if (priv->relays.contains(key)) return connection_failed(fmt::format("Virtual channel '{}' is already open", key));
  ComponentHooks hooks = component_hooks();
  if (hooks.extensions_virtual_channel_type == G_TYPE_INVALID)
    return connection_failed("Extension virtual channels are not available");
  GError *error = nullptr;
  // The casts matter: these are variadic arguments, and each must have the exact width its
  // property expects. The process id is passed as 64 bits, the two other ids as 32.
  GObject *relay = G_OBJECT(g_initable_new(hooks.extensions_virtual_channel_type, nullptr, &error, "channel-name",
                                           name, "extension-id", guint(extension_id), "connection-id", guint(conn_id),
                                           "pid", gint64(pid), nullptr));
  if (relay == nullptr) return wuk::err(wuk::capi::GErrorPtr(error));
  // Connected after the relay has been initialised, so both handlers are in place before the
  // caller receives it.
  g_signal_connect_data(relay, "request-channel", G_CALLBACK(on_relay_request_channel), weak_new(connection), weak_free,
                        GConnectFlags(0));
  g_signal_connect_data(relay, "channel-disconnected", G_CALLBACK(on_relay_channel_disconnected),
                        weak_new(connection), weak_free, GConnectFlags(0));
  // The map takes a reference of its own; the one from creation goes to the caller through the
  // returned pointer. The relay therefore stays alive until both are dropped.
  priv->relays[key] = G_OBJECT(g_object_ref(relay));
  if (info != nullptr) {
    ExtensionRelayInfo result;
    result.relay_path = hooks.relay_path ? hooks.relay_path(relay) : std::string();
    if (hooks.relay_auth_token) result.auth_token = hooks.relay_auth_token(relay);
    // This is the id of the current process, not the `pid` argument, which was handed to the relay
    // above.
    result.pid = static_cast<std::uint32_t>(getpid());
    *info = std::move(result);
  }
  return GObjectPtr<GObject>(relay);
}

// Closes the relay first and then gives up the name. The returned result is that of the
// unregistering, so an error can come back although the relay itself has been closed.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> connection_close_extensions_virtual_channel(
    ZulConnection *connection, const ZulChannelName *name) {
  ZulConnectionPrivate *priv = checked(connection);
  ZUL_REQUIRE_NON_NULL(name);
  const std::string key = name_text(name);
  auto found = priv->relays.find(key);
  if (found == priv->relays.end()) return connection_failed(fmt::format("Virtual channel '{}' not found", key));
  GObject *relay = found->second;
  priv->relays.erase(found);
  close_relay(relay);
  g_object_unref(relay);
  return connection_unregister_custom_channel(connection, name, CustomChannelDefinition::Extension);
}

// --- Hooks for the opening code (connection_channels.cc) ---

ConnectionInternals connection_internals(ZulConnection *connection) {
  // Hands the opening code what it needs without exposing the private struct. The cancellable in
  // it is the one a close cancels, which ties openings in progress to the end of the session.
  ZulConnectionPrivate *priv = checked(connection);
  return ConnectionInternals{priv->connector,
                             priv->stats,
                             priv->extension_data,
                             priv->cancellable,
                             priv->failure_retry_attempts,
                             priv->block_retry_attempts};
}

// nullopt means no component has claimed the name; a deferred announcement waits for exactly that
// claim.
std::optional<CustomChannelDefinition> connection_custom_definition(ZulConnection *connection,
                                                                    const ZulChannelName *name) {
  ZulConnectionPrivate *priv = checked(connection);
  auto found = priv->custom_channels.find(name_text(name));
  if (found == priv->custom_channels.end()) return std::nullopt;
  return found->second;
}

void connection_defer_notification(ZulConnection *connection, ChannelNotification notification) {
  ZulConnectionPrivate *priv = checked(connection);
  // The key is built before the notification is moved, as the name is read from it. A later
  // announcement replaces an earlier one, so the newest details are used when the channel is
  // registered.
  const std::string key = name_text(notification.name());
  priv->pending_notifications.insert_or_assign(key, std::move(notification));
}

bool connection_has_pending_notification(ZulConnection *connection, const ZulChannelName *name) {
  return checked(connection)->pending_notifications.contains(name_text(name));
}

// Common end of a data channel: removes its entry, tells listeners, and finishes the session if
// this was the last one. Called by the handler that add_data_channel connects.
void on_data_channel_disconnected(ZulConnection *connection, ZulChannel *channel, ZulDisconnectionReason reason) {
  ZulConnectionPrivate *priv = checked(connection);
  // Removing the slot may drop the last other reference, and the channel is still needed for the
  // signal and the trouble text below.
  g_object_ref(channel);
  ZulChannelName *name = zul_channel_get_name(channel);
  const std::string key = name != nullptr ? name_text(name) : std::string("<null>");
  ZUL_LOG_INFO(kConnectionTarget, "Disconnected channel {} with reason {}", key, reason_name(reason));
  auto found = priv->channels.find(key);
  std::unique_ptr<ChannelSlot> removed;
  ZulChannel *held = found != priv->channels.end() ? found->second->channel() : nullptr;
  // The entry is removed only if it still holds this very channel; under the same name there may
  // already be a newer one that must stay open.
  const bool same = held == channel;
  if (held != nullptr) g_object_unref(held);
  if (same) {
    // The slot leaves the map before the signals are sent, so listeners see the channel as gone,
    // but it is destroyed only near the end, once the emissions are done.
    removed = std::move(found->second);
    priv->channels.erase(found);
  }
  g_signal_emit(connection, connection_signals[CONNECTION_SIGNAL_DATA_CHANNEL_DISCONNECTED], 0, channel, reason);
  // A channel the server's data broke while the session goes on: the person
  // is told why it stopped (a display layout past what the server
  // announced, refused). Not when the session is ending anyway.
  if (reason == ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR && same && priv->main_channel != nullptr &&
      !priv->main_closing)
    emit_channel_trouble(connection, key, ChannelTrouble::Refused, zul::channel::protocol_error_text(channel));
  // Three conditions end the session: no data channel left, no main channel, and no main
  // disconnection still awaited. After a main disconnection with channels A and B open, A's end
  // finds B in the map and B's end emits "closed".
  if (priv->channels.empty() && priv->main_channel == nullptr && !priv->main_closing) {
    ZUL_LOG_INFO(kConnectionTarget, "Connection closed (last disconnected channel: {})", key);
    // Taken and cleared in one step, so the stored reason serves a single "closed".
    std::optional<ZulDisconnectionReason> main_reason = std::exchange(priv->main_disconnection_reason, std::nullopt);
    if (!main_reason) {
      ZUL_LOG_WARN(kConnectionTarget, "Main disconnection reason missing, using last disconnected channel reason");
      main_reason = reason;
    }
    emit_closed(connection, *main_reason);
  }
  removed.reset();
  g_object_unref(channel);
}

// Puts a channel under its name and connects the handler that will remove it again. A channel
// already held under that name is replaced and closed.
void add_data_channel(ZulConnection *connection, const ZulChannelName *name, ZulChannel *channel) {
  ZulConnectionPrivate *priv = checked(connection);
  const std::string key = name_text(name);
  auto slot = std::make_unique<ChannelSlot>();
  // The slot receives the handler ids from this function, so it can detach them when it is
  // destroyed. The handler holds a weak reference, so an open channel does not keep the connection
  // alive.
  slot->set(channel, [connection](ZulChannel *c) {
    return std::vector<gulong>{g_signal_connect_data(
        c, "disconnected",
        G_CALLBACK(+[](ZulChannel *ch, ZulDisconnectionReason reason, gpointer data) {
          ConnectionRef self(weak_get(data));
          if (self) on_data_channel_disconnected(self.get(), ch, reason);
        }),
        weak_new(connection), weak_free, GConnectFlags(0))};
  });
  auto found = priv->channels.find(key);
  if (found != priv->channels.end()) {
    // A second announcement of an open channel: the old channel is closed
    // first, its handlers detached so that its disconnection no longer
    // touches the entry that replaces it.
    std::unique_ptr<ChannelSlot> old = std::move(found->second);
    priv->channels.erase(found);
    // A strong reference is taken before the slot is destroyed, since the channel must still be
    // alive to be closed afterwards.
    ZulChannel *previous = old->channel();
    old.reset();
    if (previous != nullptr) {
      ZUL_LOG_INFO(kConnectionTarget, "Channel {} announced again, closing the open one ({})", key,
                   zul_channel_get_id(previous));
      zul_channel_close(previous, ZUL_DISCONNECTION_REASON_NORMAL);
      g_object_unref(previous);
    }
  }
  // The old entry was erased above, which matters because emplace leaves an existing entry in
  // place and would drop the new slot.
  priv->channels.emplace(key, std::move(slot));
}

// Logs and signals a change in a channel's availability. "Unavailable" is also remembered by name,
// so repeated failures leave one entry and lead to a single "restored".
void emit_channel_trouble(ZulConnection *connection, const std::string &channel, ChannelTrouble trouble,
                          const std::string &detail) {
  if (trouble == ChannelTrouble::Unavailable) checked(connection)->unavailable_channels.insert(channel);
  ZUL_LOG_WARN(kConnectionTarget, "Channel {} {}: {}", channel,
               trouble == ChannelTrouble::Refused       ? "refused"
               : trouble == ChannelTrouble::Unavailable ? "unavailable, trying again"
                                                        : "restored",
               detail);
  g_signal_emit(connection, connection_signals[CONNECTION_SIGNAL_CHANNEL_TROUBLE], 0, channel.c_str(),
                static_cast<guint>(trouble), detail.c_str());
}

// Listeners first hear that the channel is connected and then, if it had been reported
// unavailable, that it is restored.
void emit_data_channel_connected(ZulConnection *connection, ZulChannel *channel) {
  g_signal_emit(connection, connection_signals[CONNECTION_SIGNAL_DATA_CHANNEL_CONNECTED], 0, channel);
  ZulChannelName *name = zul_channel_get_name(channel);
  if (name == nullptr) return;
  const std::string key = name_text(name);
  // erase returns the number of names removed, so testing and clearing the mark are one step; a
  // channel opened without earlier trouble returns 0 and sends nothing more.
  if (checked(connection)->unavailable_channels.erase(key) != 0)
    emit_channel_trouble(connection, key, ChannelTrouble::Restored, "");
}

// Borrowed from the connection, which holds its reference until finalize.
GMainContext *connection_context(ZulConnection *connection) { return checked(connection)->context; }

// Null brings back the monotonic clock, so priv->clock can be called without a check. The clock
// must count microseconds, as on_rtt_sample compares its values with the ten-second limit in that
// unit.
void set_round_trip_clock(ZulConnection *connection, std::int64_t (*clock)()) {
  checked(connection)->clock = clock != nullptr ? clock : &g_get_monotonic_time;
}

}  // namespace zul::session
