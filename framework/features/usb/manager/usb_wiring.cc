// The USB manager and the usb channel class in the client's tables.
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/notification.hpp>
#include <zul/features/usb_manager.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>

namespace zul::features {
namespace {

std::atomic<bool> usb_features_registered{false};

ZulUsbManager *usb_wiring_manager(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Usb);
  return c != nullptr && ZUL_IS_USB_MANAGER(c) ? ZUL_USB_MANAGER(c) : nullptr;
}

}  // namespace

void register_usb_features() {
  if (usb_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Usb, zul_usb_manager_get_type());
  session::register_client_component(session::ClientComponent::NotificationStore, zul_notification_store_get_type());
  session::ChannelWiring wiring;
  wiring.type = zul_usb_channel_get_type();
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulUsbManager *m = usb_wiring_manager(client)) usb_manager::set_usb_channel(m, ZUL_USB_CHANNEL(channel));
  };
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) {
    if (ZulUsbManager *m = usb_wiring_manager(client)) usb_manager::set_usb_channel(m, nullptr);
  };
  session::register_channel_wiring(session::WiredChannel::Usb, std::move(wiring));

  session::ClientFeatureHooks hooks;
  hooks.constructed = [](ZulClient *client) {
    GObject *store = session::client::component(client, session::ClientComponent::NotificationStore);
    ZulUsbManager *m = usb_wiring_manager(client);
    if (m != nullptr && store != nullptr && ZUL_IS_NOTIFICATION_STORE(store))
      usb_manager::set_notification_store(m, ZUL_NOTIFICATION_STORE(store));
  };
  hooks.dispose = [](ZulClient *client) {
    if (ZulUsbManager *m = usb_wiring_manager(client)) usb_manager::set_usb_channel(m, nullptr);
  };
  session::set_client_feature_hooks(hooks);
}

void reset_usb_features_for_tests() { usb_features_registered = false; }

}  // namespace zul::features
