// The extension host in the client's and the connection's hook tables.
#include <zul/features/extensions_wiring.hpp>

#include <atomic>

#include <zul/core/gbytes.hpp>
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/zul-custom-channel.h>
#include <zul/zul-extensions-virtual-channel.h>

namespace zul::features {
namespace {

std::atomic<bool> extensions_features_registered{false};
constexpr const char *kApiManagerKey = "zul-extensions-api-manager";
constexpr const char *kManagerKey = "zul-extensions-manager";

}  // namespace

ZulExtensionsApiManager *client_extensions_api_manager(ZulClient *client) {
  return static_cast<ZulExtensionsApiManager *>(g_object_get_data(G_OBJECT(client), kApiManagerKey));
}

ZulExtensionsManager *client_extensions_manager(ZulClient *client) {
  return static_cast<ZulExtensionsManager *>(g_object_get_data(G_OBJECT(client), kManagerKey));
}

void register_extensions_features() {
  if (extensions_features_registered.exchange(true)) return;
  session::ChannelWiring wiring;
  wiring.type = zul_custom_channel_get_type();
  session::register_channel_wiring(session::WiredChannel::Custom, std::move(wiring));

  session::ComponentHooks component_hooks;
  component_hooks.send_custom_message = [](ZulChannel *channel, wuk::Bytes payload) {
    // The channel's C function takes a GBytes (transfer full) over the same storage.
    if (ZUL_IS_CUSTOM_CHANNEL(channel))
      zul_custom_channel_send_message(ZUL_CUSTOM_CHANNEL(channel), zul::gbytes_from_bytes(std::move(payload)));
  };
  component_hooks.extensions_virtual_channel_type = zul_extensions_virtual_channel_get_type();
  component_hooks.relay_path = [](GObject *relay) {
    return std::string(zul_extensions_virtual_channel_get_relay_path(ZUL_EXTENSIONS_VIRTUAL_CHANNEL(relay)));
  };
  component_hooks.relay_auth_token = [](GObject *relay) {
    return zul::bytes_from_gbytes(zul_extensions_virtual_channel_get_auth_token(ZUL_EXTENSIONS_VIRTUAL_CHANNEL(relay)));
  };
  component_hooks.relay_close = [](GObject *relay) {
    zul_extensions_virtual_channel_close(ZUL_EXTENSIONS_VIRTUAL_CHANNEL(relay));
  };
  session::set_component_hooks(component_hooks);

  session::ClientFeatureHooks hooks;
  hooks.constructed = [](ZulClient *client) {
    ZulExtensionsApiManager *api = zul_extensions_api_manager_new();
    ZulExtensionsManager *manager = zul_extensions_manager_new(ZUL_EXTENSIONS_API_PROCESSOR(api), FALSE);
    g_object_set_data_full(G_OBJECT(client), kApiManagerKey, api, g_object_unref);
    g_object_set_data_full(G_OBJECT(client), kManagerKey, manager, g_object_unref);
  };
  hooks.start_extensions = [](ZulClient *client, std::uint32_t connection_id, bool third_party) {
    ZulExtensionsManager *manager = client_extensions_manager(client);
    if (manager == nullptr) return;
    ZulSoftwareInfo *server = session::client::server_info(client);
    ZulSoftwareInfo *local = session::client::client_info();
    // The session's id tags the extensions' log lines (handed to them in
    // their environment), so that a person reading an extension's log can
    // tell which session each line belongs to.
    const std::string tag = session::client::session_id(client).value_or(std::string());
    zul_extensions_manager_start_extensions(manager, connection_id, server, local,
                                            session::client::extensions_load_policy(client), 0, third_party,
                                            tag.c_str());
    if (server != nullptr) zul_software_info_unref(server);
    if (local != nullptr) zul_software_info_unref(local);
  };
  hooks.stop_extensions = [](ZulClient *client, std::uint32_t connection_id, bool third_party_only) {
    if (ZulExtensionsManager *manager = client_extensions_manager(client))
      zul_extensions_manager_stop_extensions(manager, connection_id, third_party_only);
  };
  hooks.extensions_api_set_connection = [](ZulClient *client, GObject *connection) {
    if (ZulExtensionsApiManager *api = client_extensions_api_manager(client))
      zul_extensions_api_manager_set_connection(api, connection);
  };
  hooks.extensions_api_add_custom_channel = [](ZulClient *client, ZulChannel *channel) {
    if (ZulExtensionsApiManager *api = client_extensions_api_manager(client))
      zul_extensions_api_manager_add_custom_channel(api, zul_channel_get_name(channel), G_OBJECT(channel));
  };
  hooks.custom_channel_is_extension = [](ZulChannel *channel) {
    return ZUL_IS_CUSTOM_CHANNEL(channel) && zul_custom_channel_is_extension(ZUL_CUSTOM_CHANNEL(channel));
  };
  session::set_client_feature_hooks(hooks);
}

void reset_extensions_features_for_tests() { extensions_features_registered = false; }

}  // namespace zul::features
