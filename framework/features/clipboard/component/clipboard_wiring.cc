// The clipboard component and channel in the client's tables.
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/clipboard.hpp>
#include <zul/session/client_features.hpp>

namespace zul::features {
namespace {

// Ties the clipboard component, its channel and the client together by registering callbacks with
// the session tables. The callbacks that get a client look the component up when they run, so they
// hold no pointer between calls and do nothing when it is absent. The component gets the channel
// on connect, and null on disconnect or client dispose.
std::atomic<bool> clipboard_features_registered{false};

// Null stands both for a missing component and for an object of another type, so callers need one
// check.
ZulClipboard *clipboard_wiring_component(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Clipboard);
  return c != nullptr && ZUL_IS_CLIPBOARD(c) ? ZUL_CLIPBOARD(c) : nullptr;
}

}  // namespace

void register_clipboard_features() {
  // The exchange sets the flag and reads its old value in one step, so of two threads calling at
  // once only one registers.
  if (clipboard_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Clipboard, zul_clipboard_get_type());
  session::ChannelWiring wiring;
  wiring.type = zul_clipboard_channel_get_type();
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulClipboard *component = clipboard_wiring_component(client))
      clipboard_component::set_clipboard_channel(component, ZUL_CLIPBOARD_CHANNEL(channel));
  };
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    if (ZulClipboard *component = clipboard_wiring_component(client))
      clipboard_component::set_clipboard_channel(component, nullptr);
  };
  session::register_channel_wiring(session::WiredChannel::Clipboard, std::move(wiring));
  session::ClientFeatureHooks hooks;
  hooks.constructed = [](ZulClient *client) {
    GObject *store = session::client::component(client, session::ClientComponent::NotificationStore);
    ZulClipboard *component = clipboard_wiring_component(client);
    if (component != nullptr && store != nullptr && ZUL_IS_NOTIFICATION_STORE(store))
      clipboard_component::set_notification_store(component, ZUL_NOTIFICATION_STORE(store));
  };
  hooks.dispose = [](ZulClient *client) {
    if (ZulClipboard *component = clipboard_wiring_component(client))
      clipboard_component::set_clipboard_channel(component, nullptr);
  };
  // This hook and the next get the component itself as a plain GObject, hence the type check here.
  hooks.set_clipboard_sync_mode = [](GObject *clipboard, ZulClipboardSyncMode mode) {
    if (clipboard != nullptr && ZUL_IS_CLIPBOARD(clipboard))
      clipboard_component::set_clipboard_sync_mode(ZUL_CLIPBOARD(clipboard), mode);
  };
  hooks.set_clipboard_user_active = [](GObject *clipboard, bool active) {
    if (clipboard != nullptr && ZUL_IS_CLIPBOARD(clipboard))
      clipboard_component::set_user_active(ZUL_CLIPBOARD(clipboard), active);
  };
  session::set_client_feature_hooks(hooks);
}

// Undoes none of the registrations, so the next call runs them all again.
void reset_clipboard_features_for_tests() { clipboard_features_registered = false; }

}  // namespace zul::features
