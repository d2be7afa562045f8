// The connection layer as the client uses it: building the connector,
// opening the connection with it, and the operations of a live connection.
#include <atomic>
#include <limits>
#include <memory>

#include <zul/session/connection.hpp>
#include <zul/session/connector.hpp>
#include <zul/session/resource_handler.hpp>
#include <zul/zul-main-channel.h>

#include "client_private.h"

namespace zul::session::detail {

namespace {

// What the client keeps of the connection layer between connects.
struct Flow {
  // The connector of the latest connect whose connector was built; it stays
  // after a failed open so the caller can read the certificate it saw.
  std::optional<Connector> connector;
  // The resource handler of the latest opening.
  std::optional<ResourceHandler> resource_handler;
  // Made together with the Flow, so it exists before a connection does. share_frame_responsiveness
  // hands this same object to a connection, and client_frame_responsiveness_state returns it to
  // other readers.
  std::shared_ptr<FrameResponsivenessState> frame_responsiveness = std::make_shared<FrameResponsivenessState>();
  // The audio playback offset, INT64_MIN while nothing plays.
  std::shared_ptr<std::atomic<std::int64_t>> audio_anchor =
      std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::min());
};

// Creates the Flow on first use and keeps it type-erased in ClientPrivate::flow, so
// client_private.h needs no connector types. The cast back is unchecked: nothing but a Flow may be
// stored in that slot. The returned reference is valid as long as the slot keeps its object.
Flow &flow(ZulClient *client) {
  auto &slot = priv(client).flow;
  if (!slot) slot = std::make_shared<Flow>();
  return *std::static_pointer_cast<Flow>(slot);
}

ZulConnection *as_connection(GObject *object) { return ZUL_CONNECTION(object); }

// Carries one connect across the asynchronous connector build. The client is held weakly, so a
// slow connect does not keep it alive. A GWeakRef must stay at the address it was initialised at,
// so the context lives on the heap and is not moved once the reference is set.
struct OpenContext {
  GWeakRef client;
  OpenRequest request;
  std::function<std::string()> connector_built;
  OpenDone done;
  ~OpenContext() { g_weak_ref_clear(&client); }
};

// Second half of `open`: takes over the context, stores the connector and starts the opening. A
// failed build, a vanished client and a finished opening each report through `done`.
void connector_ready(GObject *, GAsyncResult *result, gpointer data) {
  // Shared ownership, because the completion callback of the opening also holds the context and a
  // std::function needs copyable captures. An early return frees it at once.
  std::shared_ptr<OpenContext> context(static_cast<OpenContext *>(data));
  auto connector = Connector::create_finish(result);
  if (!connector.is_ok()) {
    context->done(nullptr, std::move(connector).error().release(), false);
    return;
  }
  // A strong reference, or null when the client went away during the build. That case is reported
  // as a cancellation with `built` false, although a connector exists by then.
  auto *client = static_cast<ZulClient *>(g_weak_ref_get(&context->client));
  if (client == nullptr) {
    context->done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation cancelled"), false);
    return;
  }
  // Stored before connector_built runs, so code called from there already gets the new connector's
  // certificate through https_status.
  flow(client).connector = connector.value();
  g_object_unref(client);
  std::string download_folder = context->connector_built();

  const OpenRequest &r = context->request;
  OpenSettings settings;
  // The target and the software info are plain pointers in the settings, so both references are
  // held until the completion callback releases them.
  ZulSessionTarget *target = zul_session_target_new(r.target.session_id.c_str(), r.target.authentication_token.c_str());
  ZulSoftwareInfo *info = client::client_info();
  settings.session_target = target;
  settings.connector = connector_stream_opener(connector.value());
  settings.client_info = info;
  settings.stats = r.stats;
  settings.collaboration = r.collaboration;
  settings.timezone = r.timezone;
  settings.notification_store = r.notification_store;
  ResourceHandlerSettings downloads;
  downloads.proxy = r.proxy;
  downloads.host = r.host;
  downloads.web_port = r.web_port;
  downloads.session_port = r.port;
  downloads.web_url_path = r.web_url_path;
  downloads.session_id = r.target.session_id;
  downloads.download_folder = std::move(download_folder);
  downloads.failure_retry_attempts = r.failure_retry_attempts;
  downloads.block_retry_attempts = r.block_retry_attempts;
  downloads.certificate_store = r.certificate_store;
  ResourceHandler handler(std::move(downloads));
  // Asks the weak reference again: the strong one was dropped before connector_built ran, so the
  // client may be gone by now. The opening then goes on without storing the handler.
  if (auto *owner = static_cast<ZulClient *>(g_weak_ref_get(&context->client)); owner != nullptr) {
    // The copy has to be taken before the handler is moved into the settings below.
    flow(owner).resource_handler = handler;
    g_object_unref(owner);
  }
  settings.resource_handler = as_resource_downloader(std::move(handler));
  settings.extension_data = r.extension_data;
  settings.metadata = r.metadata;
  settings.cancellable = r.cancellable;
  settings.connection_failure_retry_attempts = r.failure_retry_attempts;
  settings.connection_block_retry_attempts = r.block_retry_attempts;
  settings.network_warning_timeout_ms = r.network_warning_timeout_ms;
  // The borrowed inputs live until the opening is over. The opening keeps
  // what it reports: the client takes its own reference and copy.
  session::open_connection(std::move(settings), [context, target, info](ZulConnection *connection, GError *error) {
    // `built` is true here even when the opening failed, which tells the caller that the stored
    // connector belongs to this attempt.
    context->done(connection != nullptr ? G_OBJECT(g_object_ref(connection)) : nullptr,
                  error != nullptr ? g_error_copy(error) : nullptr, true);
    zul_session_target_unref(target);
    zul_software_info_unref(info);
  });
}

}  // namespace

// The result is the number of types passed in: an empty list gives 0, and a type listed twice
// counts twice.
std::size_t register_builtin_channels(const std::vector<GType> &types) {
  for (GType type : types) register_data_channel_class(type);
  return types.size();
}

// Used by register_channel_wiring for a channel class whose wiring arrives after the client class
// was initialised.
void register_builtin_channel(GType type) { register_data_channel_class(type); }

// The functions capture nothing and reach per-client state through flow(client), so one table
// serves all clients and can be copied freely.
ConnectionLayer real_connection_layer() {
  ConnectionLayer layer;
  layer.open = [](ZulClient *client, OpenRequest request, std::function<std::string()> built, OpenDone done) {
    // Filled by copying, since connector_ready still needs the whole request for the second step.
    ConnectorSettings settings;
    settings.host = request.host;
    settings.port = request.port;
    settings.web_port = request.web_port;
    settings.transport = request.transport;
    settings.proxy = request.proxy;
    settings.web_url_path = request.web_url_path;
    settings.alpn_versions = request.fwx_alpn_versions;
    settings.certificate_store = request.certificate_store;
    // Read out before the request is moved into the context on the next line.
    GCancellable *cancellable = request.cancellable;
    // Ownership passes through the callback's user data to connector_ready, which wraps the
    // pointer in a shared_ptr. The weak reference starts zeroed and is initialised only once the
    // context has its final address.
    auto *context = new OpenContext{{}, std::move(request), std::move(built), std::move(done)};
    g_weak_ref_init(&context->client, client);
    Connector::create_async(std::move(settings), cancellable, connector_ready, context);
  };
  // Without a connector the default status is returned. After a failed open the certificate of
  // that attempt is still available here.
  layer.https_status = [](ZulClient *client) {
    client::HttpsStatus status;
    if (const auto &connector = flow(client).connector) {
      PeerCertificate peer = connector->peer_certificate();
      status.certificate = std::move(peer.certificate);
      status.flags = peer.flags;
    }
    return status;
  };
  layer.id = [](GObject *c) { return session::connection_id(as_connection(c)); };
  layer.main_channel = [](GObject *c) { return session::connection_main_channel(as_connection(c)); };
  layer.server_info = [](GObject *c) { return session::connection_server_info(as_connection(c)); };
  layer.share_frame_responsiveness = [](ZulClient *client, GObject *c) {
    session::connection_set_frame_responsiveness_state(as_connection(c), flow(client).frame_responsiveness);
  };
  // Registering, unregistering and sending all pass the Application definition, so the three
  // operations address the same kind of custom channel.
  layer.register_custom = [](GObject *c, const ZulChannelName *name) {
    return session::connection_register_custom_channel(as_connection(c), name, CustomChannelDefinition::Application);
  };
  layer.unregister_custom = [](GObject *c, const ZulChannelName *name) {
    return session::connection_unregister_custom_channel(as_connection(c), name, CustomChannelDefinition::Application);
  };
  layer.send_custom = [](GObject *c, const ZulChannelName *name, wuk::Bytes payload) {
    return session::connection_send_custom_channel_message(as_connection(c), name, std::move(payload),
                                                           CustomChannelDefinition::Application);
  };
  layer.channel = [](GObject *c, const ZulChannelName *name) { return session::connection_channel(as_connection(c), name); };
  layer.reset_idle_timeout = [](GObject *c) { session::connection_reset_idle_timeout(as_connection(c)); };
  layer.close = [](GObject *c) { session::connection_close(as_connection(c)); };
  // Does nothing while the printer component, the handler or the hook is missing. The handler
  // first exists once an opening has got past its connector.
  layer.give_printer_resource_handler = [](ZulClient *client) {
    GObject *printer = client::component(client, ClientComponent::Printer);
    const auto &handler = flow(client).resource_handler;
    if (printer != nullptr && handler && hooks().set_printer_resource_handler)
      hooks().set_printer_resource_handler(printer, *handler);
  };
  return layer;
}

// Allocated once and never destroyed, so it stays usable during process exit. The reference is
// mutable: a replaced function takes effect for all clients at once.
ConnectionLayer &connection_layer() {
  static ConnectionLayer *layer = new ConnectionLayer(real_connection_layer());
  return *layer;
}

}  // namespace zul::session::detail

namespace zul::session {

std::shared_ptr<FrameResponsivenessState> client_frame_responsiveness_state(ZulClient *client) {
  return detail::flow(client).frame_responsiveness;
}

// The caller shares ownership, so the value outlives the client if need be. It can be fetched
// before the first connect and then reads INT64_MIN.
std::shared_ptr<std::atomic<std::int64_t>> client_audio_anchor(ZulClient *client) {
  return detail::flow(client).audio_anchor;
}

}  // namespace zul::session
