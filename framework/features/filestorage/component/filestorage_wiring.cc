// The file-storage component and channel in the client's tables.
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/filestorage.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>
#include <zul/session/resource_handler.hpp>

namespace zul::features {
namespace {

std::atomic<bool> filestorage_features_registered{false};

// Null when the client has no such component or it is of another type; the callbacks below then do
// nothing.
ZulFilestorage *filestorage_wiring_component(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Filestorage);
  return c != nullptr && ZUL_IS_FILESTORAGE(c) ? ZUL_FILESTORAGE(c) : nullptr;
}

}  // namespace

void register_filestorage_features() {
  // exchange returns the previous value, so even with concurrent callers only the first goes on to
  // register.
  if (filestorage_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Filestorage, zul_filestorage_get_type());
  session::ChannelWiring wiring;
  wiring.type = zul_filestorage_channel_get_type();
  // Hands the new channel to the component. The resource handler is looked up only when there is a
  // connection; otherwise the component gets an empty optional.
  wiring.connected = [](ZulClient *client, GObject *connection, ZulChannel *channel) {
    ZulFilestorage *component = filestorage_wiring_component(client);
    if (component == nullptr) return;
    std::optional<session::ResourceHandler> handler;
    if (connection != nullptr) {
      handler = session::resource_handler_of(session::connection_resource_handler(ZUL_CONNECTION(connection)));
    }
    filestorage_component::set_filestorage_channel(component, ZUL_FILESTORAGE_CHANNEL(channel), std::move(handler));
  };
  // Clears channel and handler together, so the component does not keep using a channel that has
  // gone.
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    if (ZulFilestorage *component = filestorage_wiring_component(client)) {
      filestorage_component::set_filestorage_channel(component, nullptr, std::nullopt);
    }
  };
  session::register_channel_wiring(session::WiredChannel::Filestorage, std::move(wiring));
  session::ClientFeatureHooks hooks;
  // Does the same detaching when the client is disposed, which covers a channel that is still set
  // at that point.
  hooks.dispose = [](ZulClient *client) {
    if (ZulFilestorage *component = filestorage_wiring_component(client)) {
      filestorage_component::set_filestorage_channel(component, nullptr, std::nullopt);
    }
  };
  session::set_client_feature_hooks(hooks);
}

// Clears just the flag and removes nothing already registered; the next register call runs the
// whole registration again.
void reset_filestorage_features_for_tests() { filestorage_features_registered = false; }

}  // namespace zul::features
