// The glue between the client's feature components and the channels of its
// connection: the registration tables, construction and disposal, which
// component receives each data channel, custom-channel signals, user
// activity, keyboard modes for macOS servers and the small path helpers.
#include <mutex>

#include <zul/channel/stats.hpp>
#include <zul/log.hpp>

#include "client_private.h"

namespace zul::session {

namespace {

using detail::ClientPrivate;
using detail::kClientTarget;

// Process-wide tables that the features fill and all clients read, indexed by the enum's numeric
// value. An entry whose type is G_TYPE_INVALID counts as absent, so a feature that was never
// registered is skipped.
struct Registry {
  std::mutex mutex;
  std::array<GType, kClientComponentCount> components{};
  std::array<ChannelWiring, kWiredChannelCount> channels{};
  ClientFeatureHooks hooks;
  // Decides who enters a built-in channel class in the data-channel table:
  // mark_client_class_initialised while this is false, register_channel_wiring itself afterwards.
  bool class_initialised = false;
};

// Never destroyed, so registrations and lookups stay valid whatever the order of static
// construction and destruction.
Registry &registry() {
  static Registry *r = new Registry();
  return *r;
}

// The built-in data-channel classes, in the order the client registers them.
constexpr WiredChannel kBuiltinOrder[] = {
    WiredChannel::Audio,       WiredChannel::Clipboard, WiredChannel::Display,  WiredChannel::Filestorage,
    WiredChannel::Input,       WiredChannel::Redirection, WiredChannel::Smartcard, WiredChannel::UrlRedir,
    WiredChannel::Usb,
};

// The two kinds excluded here are the ones absent from kBuiltinOrder. A kind added to one place
// must be handled in the other, or early and late registration would differ.
bool is_builtin(WiredChannel kind) { return kind != WiredChannel::Agentic && kind != WiredChannel::Custom; }

// A borrowed pointer, null when the component's class is not built in; callers check it before
// use.
GObject *component_of(ZulClient *client, ClientComponent which) {
  return detail::priv(client).components[static_cast<std::size_t>(which)];
}

// The client lowers on-connection clipboard sync to on-focus once the session
// is shared with collaborators.
void on_has_collaborators(GObject *collaboration, GParamSpec *, gpointer weak_client) {
  auto *weak = static_cast<GWeakRef *>(weak_client);
  auto *client = static_cast<ZulClient *>(g_weak_ref_get(weak));
  if (client == nullptr) return;
  gboolean has = FALSE;
  g_object_get(collaboration, "has-collaborators", &has, nullptr);
  // Works in one direction only: when the collaborators leave, the property changes back but the
  // mode stays on-focus.
  if (has && detail::priv(client).clipboard_sync_mode != ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS) {
    ZUL_LOG_INFO(kClientTarget, "Collaborative session detected, disabling on connection clipboard sync");
    client::set_clipboard_sync_mode(client, ZUL_CLIPBOARD_SYNC_MODE_ON_FOCUS);
  }
  g_object_unref(client);
}

// Counterpart of new_weak_ref, run by GObject when the signal handler is released. That happens on
// disconnection or when the emitting component is finalised.
void free_weak_ref(gpointer data, GClosure *) {
  auto *weak = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(weak);
  g_free(weak);
}

// Allocated separately because GObject records the address of a GWeakRef. Each signal connection
// gets its own, so free_weak_ref can release it without affecting another handler.
GWeakRef *new_weak_ref(gpointer object) {
  auto *weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, object);
  return weak;
}

// Both display signals come on the client's context, as the render
// system's status does (the display wiring brings it there): the status
// changes in the order these happen.
void on_layout_requested(GObject *, gpointer client) {
  ClientPrivate &p = detail::priv(ZUL_CLIENT(client));
  // Counted in every status, not just while streaming: two requests sent while configuring leave 2
  // here, and on_display_layout_received waits for both to be answered.
  p.unanswered_layout_requests += 1;
  if (p.status == ClientStatus::ConnectedStreaming)
    client::set_status(ZUL_CLIENT(client), ClientStatus::ConnectedConfiguring);
}

// "layout-received" carries the display's layout when the layout event is
// handled (a later one than the event's when layouts came back to back) and
// the layout the event replaced. The client reads the first: the replaced
// one is an older size whenever the server's answer changed the layout.
void on_layout_received(GObject *, gpointer current, gpointer, gpointer weak_client) {
  // The strong reference keeps the client alive through the call below, which may change its
  // status.
  auto *client = static_cast<ZulClient *>(g_weak_ref_get(static_cast<GWeakRef *>(weak_client)));
  if (client == nullptr) return;
  client::on_display_layout_received(client, current);
  g_object_unref(client);
}

// Lets a component or channel class without the signal be wired without a GLib warning; signals
// inherited from a parent class are found too.
bool has_signal(GObject *object, const char *name) {
  return g_signal_lookup(name, G_OBJECT_TYPE(object)) != 0;
}

// Custom channels: the client re-emits their events under its own signals.
void on_custom_message(ZulChannel *channel, GBytes *bytes, gpointer client) {
  detail::emit_custom_message(ZUL_CLIENT(client), zul_channel_get_name(channel), bytes);
}

void on_custom_disconnected(ZulChannel *channel, gpointer client) {
  ZulChannelName *name = zul_channel_get_name(channel);
  ZUL_LOG_INFO(kClientTarget, "Notifying custom channel {} disconnected", zul_channel_name_get_representation(name));
  detail::emit_custom_disconnected(ZUL_CLIENT(client), name);
}

// Announces a new custom channel. One that belongs to an extension is first given to the
// extensions API, but the client's own signal follows for it as well.
void custom_channel_connected(ZulClient *client, ZulChannel *channel) {
  const ClientFeatureHooks &h = detail::hooks();
  ZulChannelName *name = zul_channel_get_name(channel);
  const char *text = zul_channel_name_get_representation(name);
  if (h.custom_channel_is_extension && h.custom_channel_is_extension(channel)) {
    ZUL_LOG_INFO(kClientTarget, "Adding custom channel (client): {} {}", text,
                 fmt::format("{}#{}", G_OBJECT_TYPE_NAME(channel), zul_channel_get_id(channel)));
    if (h.extensions_api_add_custom_channel) h.extensions_api_add_custom_channel(client, channel);
  }
  ZUL_LOG_INFO(kClientTarget, "Notifying custom channel {} connected", text);
  detail::emit_custom_connected(client, name);
  // Connected after the announcement, so the client emits "connected" before it passes on a
  // message of this channel. The handlers get the client as a plain pointer, which holds because
  // g_signal_connect_object drops them when the client is finalised.
  if (has_signal(G_OBJECT(channel), "message-received"))
    g_signal_connect_object(channel, "message-received", G_CALLBACK(on_custom_message), client, G_CONNECT_DEFAULT);
  if (has_signal(G_OBJECT(channel), "channel-disconnected"))
    g_signal_connect_object(channel, "channel-disconnected", G_CALLBACK(on_custom_disconnected), client,
                            G_CONNECT_DEFAULT);
}

}  // namespace

// A second registration for the same component replaces the first.
void register_client_component(ClientComponent which, GType type) {
  std::lock_guard lock(registry().mutex);
  registry().components[static_cast<std::size_t>(which)] = type;
}

// Gives G_TYPE_INVALID for a component nobody registered.
GType client_component_type(ClientComponent which) {
  std::lock_guard lock(registry().mutex);
  return registry().components[static_cast<std::size_t>(which)];
}

// Stores the wiring and, when the client class is already initialised, enters the channel class at
// once. Before that, storing is enough: mark_client_class_initialised collects the stored types
// later.
void register_channel_wiring(WiredChannel kind, ChannelWiring wiring) {
  // Taken out now because the wiring is moved into the table below.
  GType type = wiring.type;
  bool register_now = false;
  {
    std::lock_guard lock(registry().mutex);
    registry().channels[static_cast<std::size_t>(kind)] = std::move(wiring);
    // Decided under the same lock that stores the wiring, so a concurrent class initialisation
    // either finds the type in the table or has already set the flag seen here.
    register_now = registry().class_initialised && is_builtin(kind) && type != G_TYPE_INVALID;
  }
  // Runs after the registry lock is released, so the data-channel table is not entered with this
  // mutex held.
  if (register_now) detail::register_builtin_channel(type);
}

GType wired_channel_type(WiredChannel kind) {
  std::lock_guard lock(registry().mutex);
  return registry().channels[static_cast<std::size_t>(kind)].type;
}

void set_client_feature_hooks(const ClientFeatureHooks &hooks) {
  std::lock_guard lock(registry().mutex);
  // Member by member: each feature installs only its own steps, and a later
  // feature keeps the earlier ones. Where two features give the same step,
  // both run (the earlier first); for the steps with a result, the later one
  // answers.
  ClientFeatureHooks &h = registry().hooks;
  // Folds one step of the new hooks into the stored ones; an empty step leaves the stored one
  // alone.
  auto merge = [](auto &into, const auto &from) {
    if (!from) return;
    if (!into) {
      into = from;
      return;
    }
    using F = std::decay_t<decltype(into)>;
    // The result type of the std::function picks the branch at compile time: void steps are
    // chained, steps with an answer are replaced.
    if constexpr (std::is_void_v<typename F::result_type>) {
      // Both functions are copied into the new one before it is assigned, so it does not call
      // itself. The arguments are passed on as lvalues, so the first step cannot use up what the
      // second needs. Installing A, then B, then C nests as (A, B), C and runs in that order;
      // installing A twice runs it twice.
      into = [first = into, second = from](auto &&...args) {
        first(args...);
        second(args...);
      };
    } else {
      into = from;
    }
  };
  // Each hook needs its own line here. A member added to ClientFeatureHooks without one would be
  // dropped silently when a feature sets it.
  merge(h.constructed, hooks.constructed);
  merge(h.dispose, hooks.dispose);
  merge(h.set_display_avsync, hooks.set_display_avsync);
  merge(h.set_audio_channel_avsync, hooks.set_audio_channel_avsync);
  merge(h.set_clipboard_sync_mode, hooks.set_clipboard_sync_mode);
  merge(h.set_clipboard_user_active, hooks.set_clipboard_user_active);
  merge(h.set_printer_resource_handler, hooks.set_printer_resource_handler);
  merge(h.set_seamless_main_channel, hooks.set_seamless_main_channel);
  merge(h.agentic_main_channel_round_trip, hooks.agentic_main_channel_round_trip);
  merge(h.agentic_connection_closed, hooks.agentic_connection_closed);
  merge(h.display_layout_equals_current, hooks.display_layout_equals_current);
  merge(h.display_layout_is_requested, hooks.display_layout_is_requested);
  merge(h.render_system_complete, hooks.render_system_complete);
  merge(h.start_extensions, hooks.start_extensions);
  merge(h.stop_extensions, hooks.stop_extensions);
  merge(h.extensions_api_set_connection, hooks.extensions_api_set_connection);
  merge(h.extensions_api_add_custom_channel, hooks.extensions_api_add_custom_channel);
  merge(h.custom_channel_is_extension, hooks.custom_channel_is_extension);
}

// The class_initialised flag is kept, because GObject initialises a class once per process.
// Wirings registered after a reset are therefore entered directly if the client class already
// exists.
void reset_client_features_for_tests() {
  std::lock_guard lock(registry().mutex);
  registry().components = {};
  registry().channels = {};
  registry().hooks = {};
}

namespace detail {

// Read on the main context only; registrations happen before clients exist.
const ClientFeatureHooks &hooks() { return registry().hooks; }

// The order comes from kBuiltinOrder, not from the order of registration, and unwired kinds are
// left out: if Usb was wired first and Audio second, the result is Audio, Usb.
std::vector<GType> builtin_channel_types() {
  std::vector<GType> types;
  std::lock_guard lock(registry().mutex);
  for (WiredChannel kind : kBuiltinOrder) {
    GType type = registry().channels[static_cast<std::size_t>(kind)].type;
    if (type != G_TYPE_INVALID) types.push_back(type);
  }
  return types;
}

void mark_client_class_initialised() {
  {
    // The flag is set before the types are collected. In the reverse order, a wiring stored
    // between the two steps would be missed by both this function and register_channel_wiring.
    std::lock_guard lock(registry().mutex);
    registry().class_initialised = true;
  }
  std::size_t count = register_builtin_channels(builtin_channel_types());
  ZUL_LOG_INFO("ZUL:connection", "Registered {} builtin channel types", count);
}

void wire_constructed(ZulClient *client) {
  const ClientFeatureHooks &h = hooks();
  // Runs before the signals are connected, so what the features set up in their components comes
  // first.
  if (h.constructed) h.constructed(client);
  if (GObject *collaboration = component_of(client, ClientComponent::Collaboration);
      collaboration != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(collaboration), "has-collaborators")) {
    // The handler owns a weak reference, freed through free_weak_ref, so the collaboration
    // component may outlive the client.
    g_signal_connect_data(collaboration, "notify::has-collaborators", G_CALLBACK(on_has_collaborators),
                          new_weak_ref(client), free_weak_ref, G_CONNECT_DEFAULT);
  }
  if (GObject *display = component_of(client, ClientComponent::Display); display != nullptr) {
    if (has_signal(display, "layout-requested"))
      g_signal_connect_object(display, "layout-requested", G_CALLBACK(on_layout_requested), client, G_CONNECT_DEFAULT);
    if (has_signal(display, "layout-received"))
      g_signal_connect_data(display, "layout-received", G_CALLBACK(on_layout_received), new_weak_ref(client),
                            free_weak_ref, G_CONNECT_DEFAULT);
  }
}

void wire_dispose(ZulClient *client) {
  ClientPrivate &p = priv(client);
  if (p.host) ZUL_LOG_INFO(kClientTarget, "Disposing client for '{}:{}'", *p.host, p.port);
  // A connect still in progress is ended as well as a live connection. This comes before the
  // dispose hook, so the features are still in place while the connection is torn down.
  if (p.connection != nullptr || p.pending) client::internal_disconnect(client);
  const ClientFeatureHooks &h = hooks();
  if (h.dispose) h.dispose(client);
}

// Finds the wiring for a new channel and runs its connected step. The table is searched in enum
// order and the first matching type wins; subclasses match too, so a wiring for a base class would
// also catch channels of derived ones. A channel without a match is ignored.
void on_data_channel_connected(ZulClient *client, GObject *connection, ZulChannel *channel) {
  for (std::size_t i = 0; i < kWiredChannelCount; ++i) {
    ChannelWiring wiring;
    {
      // The entry is copied under the lock and used after it is released. A step may therefore
      // call the registration functions, which would deadlock on this non-recursive mutex
      // otherwise.
      std::lock_guard lock(registry().mutex);
      wiring = registry().channels[i];
    }
    if (wiring.type == G_TYPE_INVALID || !G_TYPE_CHECK_INSTANCE_TYPE(channel, wiring.type)) continue;
    // Custom channels take the fixed path through the client's signals; a connected step in their
    // wiring is not called.
    if (static_cast<WiredChannel>(i) == WiredChannel::Custom) {
      custom_channel_connected(client, channel);
    } else if (wiring.connected) {
      wiring.connected(client, connection, channel);
    }
    // Comes after the connected step, so the feature has taken the channel before the setting
    // reaches it. It applies even if the wiring has no such step.
    if (static_cast<WiredChannel>(i) == WiredChannel::Audio && hooks().set_audio_channel_avsync)
      hooks().set_audio_channel_avsync(channel, priv(client).enable_enhanced_avsync);
    // The key modes depend on the server's operating system, so they are chosen again with each
    // input channel.
    if (static_cast<WiredChannel>(i) == WiredChannel::Input)
      client::set_keyboard_mapping_options(client, client::server_os_family(client));
    return;
  }
}

// Uses the same first-match search as on_data_channel_connected, so a channel reaches the same
// wiring on both occasions as long as the table is unchanged.
void on_data_channel_disconnected(ZulClient *client, ZulChannel *channel, ZulDisconnectionReason reason) {
  for (std::size_t i = 0; i < kWiredChannelCount; ++i) {
    ChannelWiring wiring;
    {
      std::lock_guard lock(registry().mutex);
      wiring = registry().channels[i];
    }
    if (wiring.type == G_TYPE_INVALID || !G_TYPE_CHECK_INSTANCE_TYPE(channel, wiring.type)) continue;
    // Custom channels report through their own "channel-disconnected".
    if (static_cast<WiredChannel>(i) == WiredChannel::Custom) return;
    // With two requests still open when the display channel closes, a kept count would make the
    // next channel's first layout leave 1, and the client would go on waiting for an answer that
    // cannot come. The status is lowered before the display's own disconnected step runs.
    if (static_cast<WiredChannel>(i) == WiredChannel::Display) {
      // A later channel answers none of this one's requests.
      priv(client).unanswered_layout_requests = 0;
      if (client::status(client) == ClientStatus::ConnectedStreaming)
        client::set_status(client, ClientStatus::ConnectedConfiguring);
    }
    if (wiring.disconnected) wiring.disconnected(client, channel, reason);
    return;
  }
}

}  // namespace detail

namespace client {

void set_user_active(ZulClient *client, bool active) {
  ClientPrivate &p = detail::priv(client);
  // Repeated reports of the same state stop here, so the clipboard hears of changes only.
  if (p.user_active == active) return;
  ZUL_LOG_DEBUG(kClientTarget, "User {} on client", active ? "active" : "not active");
  // Remembered even when there is no clipboard component or hook to tell.
  p.user_active = active;
  GObject *clipboard = component_of(client, ClientComponent::Clipboard);
  if (clipboard != nullptr && detail::hooks().set_clipboard_user_active)
    detail::hooks().set_clipboard_user_active(clipboard, active);
}

void set_keyboard_mapping_options(ZulClient *client, ZulOsFamily family) {
  // Other systems leave the modes as they are, which also means that modes set for an earlier
  // macOS server are not undone here.
  if (family != ZUL_OS_FAMILY_MACOS) return;
  ZUL_LOG_INFO(kClientTarget, "Forcing option-as-local-modifier and command-as-remote-meta key modes");
  GObject *keyboard = component_of(client, ClientComponent::Keyboard);
  if (keyboard == nullptr) return;
  // Both properties are looked up first, since g_object_set warns about a property the class does
  // not have.
  GObjectClass *klass = G_OBJECT_GET_CLASS(keyboard);
  // Local option key (0), command key as the remote meta key (1).
  if (g_object_class_find_property(klass, "option-key-mode")) g_object_set(keyboard, "option-key-mode", 0, nullptr);
  if (g_object_class_find_property(klass, "command-key-mode")) g_object_set(keyboard, "command-key-mode", 1, nullptr);
}

// Settles the open layout requests and starts streaming once nothing is outstanding. With three
// requests open, an in-between layout leaves 2 and the requested one then sets 0. If that layout
// is also the current one and rendering is complete, the status becomes ConnectedStreaming.
void on_display_layout_received(ZulClient *client, gconstpointer layout) {
  if (layout == nullptr) return;
  ClientPrivate &p = detail::priv(client);
  GObject *display = component_of(client, ClientComponent::Display);
  // Without a display or the display_layout_is_requested hook, each layout answers one request.
  // The count is unsigned, so it is lowered only when above zero; an unrequested layout would
  // otherwise wrap it to 4294967295.
  const ClientFeatureHooks &h = detail::hooks();
  // The layout asked for answers every request sent; any other layout (an
  // in-between size, a size the server kept or chose) answers one of them.
  if (display != nullptr && h.display_layout_is_requested && h.display_layout_is_requested(display, layout))
    p.unanswered_layout_requests = 0;
  else if (p.unanswered_layout_requests > 0)
    p.unanswered_layout_requests -= 1;
  // Checked after the counting, because requests have to be settled in every status, not just
  // while configuring.
  if (p.status != ClientStatus::ConnectedConfiguring || p.unanswered_layout_requests != 0) return;
  // If one of these hooks is missing, a layout alone never starts streaming;
  // on_render_status_changed can still do so.
  if (display == nullptr || !h.display_layout_equals_current || !h.render_system_complete) return;
  if (h.display_layout_equals_current(display, layout) && h.render_system_complete(display))
    set_status(client, ClientStatus::ConnectedStreaming);
}

// Moves between configuring and streaming as rendering completes or stops being complete. In other
// statuses the report has no effect, so a late one cannot revive a closed connection.
void on_render_status_changed(ZulClient *client, bool complete) {
  ClientStatus now = status(client);
  if (now == ClientStatus::ConnectedConfiguring && complete) {
    set_status(client, ClientStatus::ConnectedStreaming);
    // Reached on each change from configuring to streaming, so the stats call is repeated after a
    // reconfiguration. Without a session id it gets nullopt.
    auto id = session_id(client);
    zul::channel::stats::register_first_frame(detail::priv(client).stats,
                                              id ? std::optional<std::string_view>(*id) : std::nullopt);
  } else if (now == ClientStatus::ConnectedStreaming && !complete) {
    set_status(client, ClientStatus::ConnectedConfiguring);
  }
}

}  // namespace client

// Tells network, name lookup and TLS failures from the rest. An error without a connection error
// code is not one, and a new ConnectionError value counts as false until it is listed here.
bool is_transport_error(const GError *error) {
  auto code = connection_error_code(error);
  if (!code) return false;
  switch (*code) {
    case ConnectionError::NetworkIoError:
    case ConnectionError::DnsNameNotFound:
    case ConnectionError::DnsInternalError:
    case ConnectionError::TlsError: return true;
    default: return false;
  }
}

// Gives either an empty string or a path with one leading slash and no trailing one: "//a/b//"
// becomes "/a/b" and "a" becomes "/a". Repeated slashes inside the path are kept.
std::string normalize_web_url_path(std::string_view path) {
  std::size_t start = path.find_first_not_of('/');
  // Covers the empty path and one made of slashes only, such as "///": both give an empty string
  // rather than "/".
  if (start == std::string_view::npos) return std::string();
  std::string out = "/";
  out.append(path.substr(start));
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string default_download_folder() {
  // GLib returns null when the user has no such directory configured. The string belongs to GLib
  // and is copied into the result, so it must not be freed here.
  const char *downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads != nullptr) {
    ZUL_LOG_INFO(kClientTarget, "Using user's default 'Downloads' directory as download folder");
    return downloads;
  }
  ZUL_LOG_INFO(kClientTarget, "Using user's home directory as download folder");
  return g_get_home_dir();
}

}  // namespace zul::session
