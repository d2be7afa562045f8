// The connection layer as the client uses it: building the connector and
// the resource handler, opening the connection, and the operations of a
// live connection.
#include <mutex>
#include <set>

#include "client_private.h"

namespace zul::session::detail {

namespace {
std::mutex builtin_mutex;
std::set<GType> *builtin_types = new std::set<GType>();
}  // namespace

std::size_t register_builtin_channels(const std::vector<GType> &types) {
  std::lock_guard lock(builtin_mutex);
  for (GType type : types) builtin_types->insert(type);
  return builtin_types->size();
}

void register_builtin_channel(GType type) { register_builtin_channels({type}); }

ConnectionLayer real_connection_layer() {
  ConnectionLayer layer;
  layer.open = [](ZulClient *, OpenRequest, std::function<void()>, OpenDone done) {
    done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Connections are not available yet"),
         false);
  };
  layer.https_status = [](ZulClient *) { return client::HttpsStatus{}; };
  layer.id = [](GObject *) { return std::uint32_t{0}; };
  layer.main_channel = [](GObject *) -> ZulChannel * { return nullptr; };
  layer.server_info = [](GObject *) -> ZulSoftwareInfo * { return nullptr; };
  layer.share_frame_responsiveness = [](ZulClient *, GObject *) {};
  layer.register_custom = [](GObject *, const ZulChannelName *, GError **) { return true; };
  layer.unregister_custom = [](GObject *, const ZulChannelName *, GError **) { return true; };
  layer.send_custom = [](GObject *, const ZulChannelName *, GBytes *, GError **) { return true; };
  layer.channel = [](GObject *, const ZulChannelName *) -> ZulChannel * { return nullptr; };
  layer.reset_idle_timeout = [](GObject *) {};
  layer.close = [](GObject *) {};
  return layer;
}

ConnectionLayer &connection_layer() {
  static ConnectionLayer *layer = new ConnectionLayer(real_connection_layer());
  return *layer;
}

}  // namespace zul::session::detail
