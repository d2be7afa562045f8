// The connection layer as the client uses it: building the connector,
// opening the connection with it, and the operations of a live connection.
#include <memory>

#include <zul/session/connection.hpp>

#include "client_private.h"

namespace zul::session::detail {

namespace {

// What the client keeps of the connection layer between connects.
struct Flow {
  std::shared_ptr<FrameResponsivenessState> frame_responsiveness = std::make_shared<FrameResponsivenessState>();
};

Flow &flow(ZulClient *client) {
  auto &slot = priv(client).flow;
  if (!slot) slot = std::make_shared<Flow>();
  return *std::static_pointer_cast<Flow>(slot);
}

ZulConnection *as_connection(GObject *object) { return ZUL_CONNECTION(object); }

}  // namespace

std::size_t register_builtin_channels(const std::vector<GType> &types) {
  for (GType type : types) register_data_channel_class(type);
  return types.size();
}

void register_builtin_channel(GType type) { register_data_channel_class(type); }

ConnectionLayer real_connection_layer() {
  ConnectionLayer layer;
  layer.open = [](ZulClient *, OpenRequest, std::function<void()>, OpenDone done) {
    done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Connections are not available yet"),
         false);
  };
  layer.https_status = [](ZulClient *) { return client::HttpsStatus{}; };
  layer.id = [](GObject *c) { return session::connection_id(as_connection(c)); };
  layer.main_channel = [](GObject *c) { return session::connection_main_channel(as_connection(c)); };
  layer.server_info = [](GObject *c) { return session::connection_server_info(as_connection(c)); };
  layer.share_frame_responsiveness = [](ZulClient *client, GObject *c) {
    session::connection_set_frame_responsiveness_state(as_connection(c), flow(client).frame_responsiveness);
  };
  layer.register_custom = [](GObject *c, const ZulChannelName *name, GError **error) {
    return session::connection_register_custom_channel(as_connection(c), name, CustomChannelDefinition::Application, error);
  };
  layer.unregister_custom = [](GObject *c, const ZulChannelName *name, GError **error) {
    return session::connection_unregister_custom_channel(as_connection(c), name, CustomChannelDefinition::Application, error);
  };
  layer.send_custom = [](GObject *c, const ZulChannelName *name, GBytes *payload, GError **error) {
    return session::connection_send_custom_channel_message(as_connection(c), name, payload,
                                                  CustomChannelDefinition::Application, error);
  };
  layer.channel = [](GObject *c, const ZulChannelName *name) { return session::connection_channel(as_connection(c), name); };
  layer.reset_idle_timeout = [](GObject *c) { session::connection_reset_idle_timeout(as_connection(c)); };
  layer.close = [](GObject *c) { session::connection_close(as_connection(c)); };
  return layer;
}

ConnectionLayer &connection_layer() {
  static ConnectionLayer *layer = new ConnectionLayer(real_connection_layer());
  return *layer;
}

}  // namespace zul::session::detail
