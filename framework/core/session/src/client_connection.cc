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

void open_connection(ZulClient *, OpenRequest, std::function<void()>, OpenDone done) {
  done(nullptr, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Connections are not available yet"),
       false);
}

client::HttpsStatus connector_https_status(ZulClient *) { return {}; }
std::uint32_t connection_id(GObject *) { return 0; }
ZulChannel *connection_main_channel(GObject *) { return nullptr; }
ZulSoftwareInfo *connection_server_info(GObject *) { return nullptr; }
void connection_share_frame_responsiveness(ZulClient *, GObject *) {}
bool connection_register_custom(GObject *, const ZulChannelName *, GError **) { return true; }
bool connection_unregister_custom(GObject *, const ZulChannelName *, GError **) { return true; }
bool connection_send_custom(GObject *, const ZulChannelName *, GBytes *, GError **) { return true; }
ZulChannel *connection_open_channel(GObject *, const ZulChannelName *) { return nullptr; }
void connection_reset_idle_timeout(GObject *) {}
void connection_close(GObject *) {}

}  // namespace zul::session::detail
