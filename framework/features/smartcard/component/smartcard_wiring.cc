// The smart-card component and channel in the client's tables.
#include <atomic>

#include <zul/features/smartcard.hpp>
#include "pcsc/pcsc_api.hpp"
#include <zul/session/client.hpp>
#include <zul/session/client_features.hpp>

namespace zul::features {
namespace {

// Connects the smart-card component to the client's life cycle through tables of callbacks. When a
// channel connects, it is handed to the client's component; when it disconnects or the client is
// disposed, the component gets null instead, which ends its work. Registration happens once per
// process, guarded by the flag below.
std::atomic<bool> smartcard_features_registered{false};

// Returns null when the client has no such component or it has another type; the callbacks then do
// nothing.
ZulSmartcard *smartcard_wiring_component(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Smartcard);
  return c != nullptr && ZUL_IS_SMARTCARD(c) ? ZUL_SMARTCARD(c) : nullptr;
}

}  // namespace

void register_smartcard_features() {
  // exchange returns the previous value, so of several concurrent callers exactly one sees false
  // and registers.
  if (smartcard_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Smartcard, zul_smartcard_get_type());
  session::ChannelWiring wiring;
  wiring.type = zul_smartcard_channel_get_type();
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulSmartcard *component = smartcard_wiring_component(client))
      smartcard_component::set_smartcard_channel(component, ZUL_SMARTCARD_CHANNEL(channel));
  };
  // set_smartcard_channel runs the cleanup before it takes the channel away.
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    if (ZulSmartcard *component = smartcard_wiring_component(client))
      smartcard_component::set_smartcard_channel(component, nullptr);
  };
  session::register_channel_wiring(session::WiredChannel::Smartcard, std::move(wiring));
  session::ClientFeatureHooks hooks;
  hooks.dispose = [](ZulClient *client) {
    if (ZulSmartcard *component = smartcard_wiring_component(client))
      smartcard_component::set_smartcard_channel(component, nullptr);
  };
  session::set_client_feature_hooks(hooks);
}

// Resets only the flag; entries already registered stay, and the next call registers again.
void reset_smartcard_features_for_tests() { smartcard_features_registered = false; }

// Probes the service by opening a context and releasing it at once. Returns 0 on success,
// otherwise the code from establish_context.
std::uint32_t smartcard_service_check() {
  namespace sc = smartcard;
  const auto api = sc::pcsclite_api();
  sc::Handle context{};
  const sc::Rv rv = api->establish_context(sc::kScopeSystem, &context);
  if (rv != sc::rv::kSuccess) return rv;
  (void)api->release_context(context);
  return 0;
}

}  // namespace zul::features
