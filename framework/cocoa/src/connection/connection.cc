// The SDK connection, its command loop, the message dispatcher and the
// property monitoring that carries changes (and the disconnection) back.
//
// GCC 12 reports the runtime's optional poll results as maybe uninitialised
// once they are inlined into the coroutines below; they are always
// constructed before they are read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <zul/cocoa/connection.hpp>

#include "connection/properties_private.hpp"
#include "sdk/sdk_private.hpp"

#include <algorithm>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <zul/core/gbytes.hpp>

#include <zul/session/client_features.hpp>
#include <zul/zul-display-layout.h>

#include <wuk/runtime/combinators.h>
#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/channel/signal.hpp>
#include <zul/display/component/display.hpp>
#include <zul/log.hpp>
#include <zul/zul-display.h>

namespace zul::cocoa {

const char kSenderInNone[] = "Sender in None";

namespace {
constexpr const char *kConnectionTarget = "ZUL:connection";
constexpr const char *kMessageTarget = "ZUL:message";
constexpr const char *kClientLogTarget = "ZUL:client";
constexpr const char *kDisplayLogTarget = "ZUL:display";

std::mutex connection_feature_lock;
constexpr std::size_t kFeatureCount = std::variant_size_v<FeatureCommand>;
// Per feature: the handler set for it, and the fallback.
struct ConnectionFeatureSlots {
  std::array<detail::ErasedFeatureHandler, kFeatureCount> own, fallback;
};
ConnectionFeatureSlots &connection_feature_slots() {
  static ConnectionFeatureSlots slots;
  return slots;
}
// The handler of a feature: its own, else the default.
detail::ErasedFeatureHandler connection_handler_of(std::size_t feature) {
  std::lock_guard lock(connection_feature_lock);
  const ConnectionFeatureSlots &slots = connection_feature_slots();
  return slots.own[feature] ? slots.own[feature] : slots.fallback[feature];
}
// The features' names in the log, in the order of FeatureCommand.
constexpr std::array<const char *, kFeatureCount> kFeatureNames = {"keyboard", "pointer", "file-storage", "USB", "printer", "security-key", "time-zone", "session", "collaboration", "webcam", "smart-card", "extensions"};

struct ConnectionNotifyData {
  std::shared_ptr<MonitoredProperties> properties;
  Component component;
};

// A failed update is lost for that one notification; the handler stays.
void connection_report(const wuk::Result<wuk::Ok, std::string> &r, std::string_view what) {
  if (r.is_err()) ZUL_LOG_WARN(kConnectionTarget, "Couldn't send update for {}: {}", what, r.error());
}
void connection_on_notify(GObject *, GParamSpec *pspec, gpointer data) {
  auto *d = static_cast<ConnectionNotifyData *>(data);
  const auto r = d->properties->handle_property_update(pspec->name, d->component);
  if (r.is_err()) ZUL_LOG_WARN(kConnectionTarget, "Couldn't send update for property '{}': {}", pspec->name, r.error());
}
void connection_on_device_list(GObject *, gpointer data) {
  auto *d = static_cast<ConnectionNotifyData *>(data);
  if (d->component == Component::Usb)
    connection_report(d->properties->handle_usb_devices_changed(), "signal 'usb-devices'");
  else
    connection_report(d->properties->handle_webcam_devices_changed(), "signal 'webcam-devices'");
}
void connection_on_collaborators(GListModel *, guint, guint, guint, gpointer data) {
  connection_report(static_cast<ConnectionNotifyData *>(data)->properties->handle_collaborators_changed(),
                    "signal 'collaborators'");
}
void connection_on_layout_received(GObject *, ZulDisplayLayout *layout, ZulDisplayLayout *, gpointer data) {
  connection_report(static_cast<ConnectionNotifyData *>(data)->properties->handle_layout_received(layout),
                    "signal 'layout-received'");
}
void connection_on_configuration_received(GObject *, gboolean high_color_accuracy, gpointer data) {
  static_cast<ConnectionNotifyData *>(data)->properties->handle_configuration_received(high_color_accuracy != FALSE);
}

// What the loop owns: the dispatcher, the handlers it disconnects at its end
// and the client reference.
struct ConnectionLoopState {
  ZulClient *client = nullptr;
  std::shared_ptr<MonitoredProperties> properties;
  std::optional<MessageDispatcher> dispatcher;
  std::vector<std::pair<GObject *, gulong>> handlers;
  std::vector<gulong> custom_channel_ids;
  // Set by the process's end (end_connections): the loop ends without
  // waiting for the last sender to go.
  wuk::rt::Event end;
  ~ConnectionLoopState() {
    dispatcher.reset();
    for (auto &[object, id] : handlers) g_object_unref(object);
    if (client != nullptr) g_object_unref(client);
  }
  void disconnect_handlers() {
    for (auto &[object, id] : handlers) {
      if (id != 0 && g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
      g_object_unref(object);
    }
    handlers.clear();
    for (gulong id : custom_channel_ids)
      if (g_signal_handler_is_connected(client, id)) g_signal_handler_disconnect(client, id);
    custom_channel_ids.clear();
  }
};

// What runs on the SDK thread (only that thread reads or changes these):
// the connection loops, the sessions not yet disconnected (each client with
// a reference and its status handler), and what the process's end waits for
// once neither is left.
std::vector<ConnectionLoopState *> connection_live_loops;
struct ConnectionLiveSession {
  ZulClient *client;
  gulong status_handler;
};
std::vector<ConnectionLiveSession> connection_live_sessions;
std::function<void()> connection_all_ended;

// Told from the context's next turn, once the last loop's frame (and with
// it its client's reference) is gone.
void connection_check_all_ended() {
  if (!connection_live_loops.empty() || !connection_live_sessions.empty() || !connection_all_ended) return;
  GMainContext *context = g_main_context_ref_thread_default();
  wuk::rt::invoke_on(context, std::exchange(connection_all_ended, nullptr));
  g_main_context_unref(context);
}

// Stops following the session: its reference goes (a status emission
// holds its own).
void connection_forget_session(ZulClient *client) {
  auto found = std::find_if(connection_live_sessions.begin(), connection_live_sessions.end(),
                            [client](const ConnectionLiveSession &s) { return s.client == client; });
  if (found == connection_live_sessions.end()) return;
  g_signal_handler_disconnect(client, found->status_handler);
  connection_live_sessions.erase(found);
  g_object_unref(client);
  connection_check_all_ended();
}

void connection_on_status(GObject *object, GParamSpec *, gpointer) {
  auto *client = ZUL_CLIENT(object);
  if (zul::session::client::status(client) != zul::session::ClientStatus::Disconnected) return;
  if (connection_all_ended) ZUL_LOG_INFO(kConnectionTarget, "Connection closed for the shut-down");
  connection_forget_session(client);
}

void connection_follow_session(ZulClient *client) {
  if (zul::session::client::status(client) == zul::session::ClientStatus::Disconnected) return;
  const gulong handler = g_signal_connect(client, "notify::status", G_CALLBACK(connection_on_status), nullptr);
  connection_live_sessions.push_back({ZUL_CLIENT(g_object_ref(client)), handler});
}

// An ended connection frees its frames, queues and decoders in many
// threads' arenas, and glibc keeps the pages it freed: over twenty
// reconnections a viewer held some 35 MB more than malloc_trim leaves it.
// A moment after a connection's loop ends (its client and what hangs on it
// are let go meanwhile) the free pages go back to the system; endings close
// together share one trim.
void connection_give_back_memory() {
#if defined(__GLIBC__)
  static bool pending = false;  // only the SDK thread reads or changes it
  if (std::exchange(pending, true)) return;
  GSource *later = g_timeout_source_new_seconds(2);
  g_source_set_callback(
      later,
      [](gpointer) -> gboolean {
        pending = false;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  GMainContext *context = g_main_context_ref_thread_default();
  g_source_attach(later, context);
  g_main_context_unref(context);
  g_source_unref(later);
#endif
}

// A loop's place in the list, for as long as its frame lives (a loop
// destroyed unfinished leaves it too).
struct ConnectionLiveEntry {
  ConnectionLoopState *state;
  explicit ConnectionLiveEntry(ConnectionLoopState *s) : state(s) { connection_live_loops.push_back(s); }
  ~ConnectionLiveEntry() {
    std::erase(connection_live_loops, state);
    // A session the viewer let go of without a disconnect is not kept: its
    // client goes as before (its disposal ends it); one closing is
    // followed to its end.
    if (!connection_all_ended &&
        zul::session::client::status(state->client) != zul::session::ClientStatus::Disconnecting)
      connection_forget_session(state->client);
    connection_check_all_ended();
    connection_give_back_memory();
  }
  ConnectionLiveEntry(const ConnectionLiveEntry &) = delete;
  ConnectionLiveEntry &operator=(const ConnectionLiveEntry &) = delete;
};

wuk::rt::Task<void> connection_command_loop(wuk::rt::Receiver<Message> rx, std::shared_ptr<ConnectionLoopState> state) {
  ConnectionLiveEntry live(state.get());
  for (;;) {
    // The end first: messages still queued then are dropped with the loop.
    auto next = wuk::rt::select(state->end.wait(), rx.recv());
    auto got = co_await std::move(next);
    if (got.index() == 0) break;
    std::optional<Message> &message = std::get<1>(got);
    if (!message) break;
    state->dispatcher->dispatch_message(std::move(*message));
  }
  ZUL_LOG_INFO(kConnectionTarget, "Connection loop terminated, disposing signal handlers");
  state->disconnect_handlers();
  ZUL_LOG_INFO(kConnectionTarget, "Connection task terminated");
}

wuk::rt::Task<void> connection_forward_focus(zul::display::FocusChangeStream events,
                                             wuk::rt::UnboundedSender<bool> out) {
  for (;;) {
    auto next = events.next();
    std::optional<bool> focused = co_await std::move(next);
    if (!focused) break;
    if (out.send(*focused).is_err()) break;
  }
}

ZulDisplay *connection_display(ZulClient *client) {
  GObject *d = zul::session::client::component(client, zul::session::ClientComponent::Display);
  // A display slot that holds another class (a stand-in) has no display.
  return d != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(d, ZUL_TYPE_DISPLAY) ? ZUL_DISPLAY(d) : nullptr;
}

void connection_custom_message(ZulClient *, ZulChannelName *name, GBytes *bytes, gpointer data) {
  auto *dispatcher = static_cast<CustomChannelDispatcher *>(data);
  CustomChannelEvent event{CustomChannelEventKind::Message, zul::bytes_from_gbytes(bytes)};
  (**dispatcher)(name, event);
}
void connection_custom_connected(ZulClient *, ZulChannelName *name, gpointer data) {
  (**static_cast<CustomChannelDispatcher *>(data))(name, CustomChannelEvent{CustomChannelEventKind::Connected, {}});
}
void connection_custom_disconnected(ZulClient *, ZulChannelName *name, gpointer data) {
  (**static_cast<CustomChannelDispatcher *>(data))(name, CustomChannelEvent{CustomChannelEventKind::Disconnected, {}});
}

}  // namespace

void end_connections(std::function<void()> done) {
  connection_all_ended = std::move(done);
  // Every loop ends now (its client released), without waiting for the
  // viewer to drop its handle: nothing is sent to a closing session.
  for (ConnectionLoopState *state : connection_live_loops) state->end.set();
  // A copy: a session may leave the list as it is closed.
  const std::vector<ConnectionLiveSession> sessions = connection_live_sessions;
  for (const ConnectionLiveSession &session : sessions) {
    // A session still up is closed as a person's disconnect closes it; one
    // already closing is waited for.
    if (zul::session::client::status(session.client) == zul::session::ClientStatus::Disconnecting) continue;
    ZUL_LOG_INFO(kClientLogTarget, "Disconnection requested for the shut-down");
    zul::session::client::internal_disconnect(session.client);
  }
  connection_check_all_ended();
}

void detail::set_feature_handler_at(std::size_t feature, bool fallback, ErasedFeatureHandler handler) {
  std::lock_guard lock(connection_feature_lock);
  ConnectionFeatureSlots &slots = connection_feature_slots();
  (fallback ? slots.fallback : slots.own).at(feature) = std::move(handler);
}

// --- MessageDispatcher ---

MessageDispatcher::MessageDispatcher(ZulClient *client, std::shared_ptr<MonitoredProperties> properties)
    : client_(client), properties_(std::move(properties)) {}

void MessageDispatcher::dispatch_message(Message message) {
  namespace m = message;
  namespace comp = zul::display::component;
  ZulDisplay *display = connection_display(client_);
  std::visit(
      [&](auto &msg) {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, m::Disconnect>) {
          ZUL_LOG_INFO(kClientLogTarget, "Disconnection requested");
          zul::session::client::internal_disconnect(client_);
        } else if constexpr (std::is_same_v<T, m::RequestLayout>) {
          std::vector<zul::display::DisplayHead> heads;
          for (const auto &h : msg.heads)
            heads.push_back(zul::display::make_head(
                h.name,
                zul::display::Rect{static_cast<std::uint32_t>(h.x), static_cast<std::uint32_t>(h.y), h.width, h.height},
                h.primary, h.dpi));
          if (display != nullptr) comp::request_layout(display, zul::display::DisplayLayout(std::move(heads)));
        } else if constexpr (std::is_same_v<T, m::TrackUserActive>) {
          auto [tx, rx] = wuk::rt::unbounded_channel<bool>();
          if (msg.focused) (void)tx.send(true);
          GMainContext *ctx = g_main_context_ref_thread_default();
          wuk::rt::spawn_local(ctx, connection_forward_focus(std::move(msg.events), std::move(tx)));
          g_main_context_unref(ctx);
          zul::session::client::track_user_active(client_, std::move(rx));
        } else if constexpr (std::is_same_v<T, m::CustomChannelMessage>) {
          ZulChannelName *name = zul_channel_name_new(msg.channel_namespace.c_str(), msg.channel_name.c_str());
          if (auto sent = zul::session::client::send_custom_channel_message(client_, name, std::move(msg.data));
              sent.is_err()) {
            ZUL_LOG_WARN(kMessageTarget, "Failed to send message on custom channel {}: {}",
                         zul_channel_name_get_representation(name),
                         sent.error() != nullptr ? sent.error()->message : "");
          }
          zul_channel_name_unref(name);
        } else if constexpr (std::is_same_v<T, m::ExtensionsInfo>) {
          // The extension host keeps its records with the client's
          // extensions manager (the extensions' handler); a client without
          // one has none. The callback is called either way.
          constexpr std::size_t extensions = detail::feature_index<feature::ExtensionsCommand>();
          if (detail::ErasedFeatureHandler handler = connection_handler_of(extensions)) {
            FeatureCommand command(std::in_place_index<extensions>, std::move(msg));
            handler(client_, command);
          } else if (msg.done) {
            msg.done({});
          }
        } else if constexpr (std::is_same_v<T, m::ResetIdleTimeout>) {
          zul::session::client::reset_idle_timeout(client_);
        } else if constexpr (std::is_same_v<T, m::UpdateStreamingViews>) {
          // To the client's extensions API manager (the extensions' handler).
          constexpr std::size_t extensions = detail::feature_index<feature::ExtensionsCommand>();
          if (detail::ErasedFeatureHandler handler = connection_handler_of(extensions)) {
            FeatureCommand command(std::in_place_index<extensions>, std::move(msg));
            handler(client_, command);
          } else {
            ZUL_LOG_DEBUG(kMessageTarget, "{} streaming views and no extension host for them", msg.views.size());
          }
        } else if constexpr (std::is_same_v<T, m::PauseDisplay>) {
          if (display != nullptr) comp::pause(display);
        } else if constexpr (std::is_same_v<T, m::ResumeDisplay>) {
          if (display != nullptr) comp::resume(display);
        } else if constexpr (std::is_same_v<T, m::EnableSeamless>) {
          if (display != nullptr) comp::enable_seamless_live(display);
        } else if constexpr (std::is_same_v<T, m::DisableSeamless>) {
          if (display != nullptr) comp::disable_seamless(display);
        } else if constexpr (std::is_same_v<T, m::RequestDisplayConfiguration>) {
          if (display != nullptr) comp::request_configuration(display, msg.high_color_accuracy);
        } else if constexpr (std::is_same_v<T, m::GetScreenshot>) {
          auto done = std::move(msg.done);
          if (display == nullptr) {
            ZUL_LOG_INFO(kDisplayLogTarget, "Requesting screenshot");
            GError *e = g_error_new_literal(zul_connection_error_quark(), ZUL_CONNECTION_ERROR_NO_CHANNEL,
                                            "Channel not available");
            if (done) done(std::nullopt, e);
            g_error_free(e);
            return;
          }
          comp::screenshot(display, [done](std::optional<wuk::Bytes> bytes, const GError *error) {
            if (done) done(std::move(bytes), error);
          });
        } else if constexpr (std::is_same_v<T, m::PropertiesEvent>) {
          properties_->process_event(std::move(msg));
        } else if constexpr (std::is_same_v<T, m::Feature>) {
          if (detail::ErasedFeatureHandler handler = connection_handler_of(msg.command.index())) {
            handler(client_, msg.command);
          } else {
            ZUL_LOG_WARN(kMessageTarget, "No {} handler, dropping its command", kFeatureNames[msg.command.index()]);
          }
        }
      },
      message);
}

// --- Connection ---

Connection Connection::create(ZulClient *client, DisconnectCallback on_disconnect,
                              CustomChannelDispatcher custom_channels, std::array<std::uint32_t, 4> quality_bounds) {
  Connection c;
  c.render_system_ = std::make_shared<zul::display::RenderSystemCell>();
  // The mapper's views draw with the display's render system once it exists.
  if (ZulDisplay *display = connection_display(client))
    zul::display::component::share_render_system(display, c.render_system_);
  c.seamless_ = std::make_shared<SeamlessSlots>();
  if (ZulDisplay *display = connection_display(client)) {
    zul::display::component::share_seamless_input(display, c.seamless_->cell);
    c.seamless_->display = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef *w) {
      g_weak_ref_clear(w);
      delete w;
    });
    g_weak_ref_init(c.seamless_->display.get(), display);
  }
  c.quality_bounds_ = quality_bounds;
  for (std::size_t i = 0; i < zul::session::kClientComponentCount; ++i) {
    auto which = static_cast<zul::session::ClientComponent>(i);
    GObject *object = zul::session::client::component(client, which);
    GType registered = zul::session::client_component_type(which);
    c.components_[i] = object != nullptr && registered != G_TYPE_INVALID && g_type_is_a(G_OBJECT_TYPE(object), registered);
  }
  auto [tx, rx] = wuk::rt::unbounded_channel<Message>();
  c.sender_ = std::make_shared<wuk::rt::UnboundedSender<Message>>(std::move(tx));

  auto state = std::make_shared<ConnectionLoopState>();
  state->client = ZUL_CLIENT(g_object_ref(client));
  state->properties = std::make_shared<MonitoredProperties>(client);
  state->properties->set_disconnect_callback(std::move(on_disconnect));
  state->dispatcher.emplace(client, state->properties);

  struct Wire {
    GObject *object;
    const char *signal;
    GCallback handler;
    Component tag;
  };
  auto comp_of = [client](Component which) { return component_object(client, which); };
  std::vector<Wire> wires;
  for (std::size_t i = 0; i < kComponentCount; ++i) {
    auto tag = static_cast<Component>(i);
    if (GObject *object = comp_of(tag)) wires.push_back({object, "notify", G_CALLBACK(connection_on_notify), tag});
  }
  if (GObject *webcam = comp_of(Component::Webcam))
    wires.push_back({webcam, "device-list-updated", G_CALLBACK(connection_on_device_list), Component::Webcam});
  if (GObject *usb = comp_of(Component::Usb))
    wires.push_back({usb, "device-list-updated", G_CALLBACK(connection_on_device_list), Component::Usb});
  if (GObject *collaboration = comp_of(Component::Collaboration)) {
    if (GListModel *list = collaborator_list_of(collaboration))
      wires.push_back({G_OBJECT(list), "items-changed", G_CALLBACK(connection_on_collaborators),
                       Component::Collaboration});
  }
  if (GObject *display = comp_of(Component::Display)) {
    wires.push_back({display, "layout-received", G_CALLBACK(connection_on_layout_received), Component::Display});
    wires.push_back(
        {display, "configuration-received", G_CALLBACK(connection_on_configuration_received), Component::Display});
  }
  for (const Wire &w : wires) {
    // A component class without the signal (a feature's stand-in) is
    // skipped rather than warned about by GLib.
    if (g_signal_lookup(w.signal, G_OBJECT_TYPE(w.object)) == 0 && std::string_view(w.signal) != "notify") continue;
    gulong id =
        zul::channel::connect_signal(w.object, w.signal, w.handler, ConnectionNotifyData{state->properties, w.tag});
    state->handlers.emplace_back(G_OBJECT(g_object_ref(w.object)), id);
  }
  if (custom_channels) {
    auto connect_custom = [&](const char *signal, GCallback cb) {
      state->custom_channel_ids.push_back(zul::channel::connect_signal(client, signal, cb, custom_channels));
    };
    connect_custom("custom-channel-message-received", G_CALLBACK(connection_custom_message));
    connect_custom("custom-channel-connected", G_CALLBACK(connection_custom_connected));
    connect_custom("custom-channel-disconnected", G_CALLBACK(connection_custom_disconnected));
  }
  c.server_info_.extension_data = zul::session::client::server_extension_data(client);
  if (ZulSoftwareInfo *info = zul::session::client::server_info(client))
    c.server_info_.software = std::shared_ptr<ZulSoftwareInfo>(info, &zul_software_info_unref);

  // Followed until it is disconnected: the process's end waits for that
  // (a close still under way when the viewer let go of the connection).
  connection_follow_session(client);
  GMainContext *ctx = g_main_context_ref_thread_default();
  wuk::rt::spawn_local(ctx, connection_command_loop(std::move(rx), std::move(state)));
  g_main_context_unref(ctx);
  return c;
}

wuk::Result<wuk::Ok, std::string> Connection::send_message(Message message) const {
  if (!sender_) return wuk::err(std::string(kSenderInNone));
  if (sender_->send(std::move(message)).is_err()) return wuk::err(std::string("send failed because receiver is gone"));
  return wuk::ok;
}

bool Connection::seamless_is_active() const {
  if (!seamless_ || !seamless_->display) return false;
  // The display's own seamless slot, read under its lock by the display:
  // active while it holds a handler whose active flag is set.
  auto *display = static_cast<ZulDisplay *>(g_weak_ref_get(seamless_->display.get()));
  if (display == nullptr) return false;
  const auto handle = zul::display::component::seamless_handle(display);
  g_object_unref(display);
  return handle && handle->is_active();
}

void Connection::set_seamless_input_handle(std::weak_ptr<zul::seamless::SeamlessInput> handle) const {
  if (!seamless_) return;
  seamless_->cell->set(handle);
  std::weak_ptr<zul::seamless::SeamlessInput> old;
  {
    std::lock_guard lock(seamless_->lock);
    old = std::exchange(seamless_->input_handle, std::move(handle));
  }
}

}  // namespace zul::cocoa
