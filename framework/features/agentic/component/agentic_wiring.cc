// The agent and collaboration components and the agentic and
// URL-redirection channel classes in the client's tables.
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/agentic.hpp>
#include <zul/features/collaboration.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/url_redir_channel.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>

namespace zul::features {
namespace {

std::atomic<bool> agentic_features_registered{false};

ZulAgentic *agentic_wiring_component(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Agentic);
  return c != nullptr && ZUL_IS_AGENTIC(c) ? ZUL_AGENTIC(c) : nullptr;
}

}  // namespace

void register_agentic_features() {
  if (agentic_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Agentic, zul_agentic_get_type());
  session::register_client_component(session::ClientComponent::Collaboration, zul_collaboration_get_type());

  session::ChannelWiring agentic_wiring;
  agentic_wiring.type = zul_agentic_channel_get_type();
  agentic_wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulAgentic *agentic = agentic_wiring_component(client))
      agentic::set_agentic_channel(agentic, ZUL_AGENTIC_CHANNEL(channel));
  };
  agentic_wiring.disconnected = [](ZulClient *client, ZulChannel *channel, ZulDisconnectionReason reason) {
    ZulAgentic *agentic = agentic_wiring_component(client);
    if (agentic == nullptr) return;
    // Null: the client is being disposed; the channel just goes.
    if (channel == nullptr) {
      agentic::set_agentic_channel(agentic, nullptr);
      return;
    }
    agentic::agentic_channel_disconnected(agentic, reason);
  };
  session::register_channel_wiring(session::WiredChannel::Agentic, std::move(agentic_wiring));
  // The connection opens the channels the server announces from its table
  // of data-channel classes; the agentic class is not among the built-in
  // ones the client enters there, so it enters itself.
  session::register_data_channel_class(zul_agentic_channel_get_type());

  // The URL-redirection channel stands alone: the connection opens it from
  // the table of built-in data channels and nothing else talks to it.
  session::ChannelWiring url_wiring;
  url_wiring.type = zul_url_redir_channel_get_type();
  session::register_channel_wiring(session::WiredChannel::UrlRedir, std::move(url_wiring));

  session::ClientFeatureHooks hooks;
  hooks.constructed = [](ZulClient *client) {
    GObject *collab = session::client::component(client, session::ClientComponent::Collaboration);
    GObject *store = session::client::component(client, session::ClientComponent::NotificationStore);
    if (collab != nullptr && ZUL_IS_COLLABORATION(collab) && store != nullptr && ZUL_IS_NOTIFICATION_STORE(store))
      collaboration::set_notification_store(ZUL_COLLABORATION(collab), ZUL_NOTIFICATION_STORE(store));
  };
  hooks.dispose = [](ZulClient *client) {
    if (ZulAgentic *agentic = agentic_wiring_component(client)) agentic::set_agentic_channel(agentic, nullptr);
  };
  hooks.agentic_main_channel_round_trip = [](GObject *component, std::int64_t sent_us) {
    if (component != nullptr && ZUL_IS_AGENTIC(component)) agentic::main_channel_round_trip(ZUL_AGENTIC(component), sent_us);
  };
  hooks.agentic_connection_closed = [](GObject *component) {
    if (component != nullptr && ZUL_IS_AGENTIC(component)) agentic::connection_closed(ZUL_AGENTIC(component));
  };
  session::set_client_feature_hooks(hooks);
  install_main_channel_hook();
}

void reset_agentic_features_for_tests() { agentic_features_registered = false; }

}  // namespace zul::features
