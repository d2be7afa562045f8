// The redirection channel, the printer, battery and time-zone components
// and the notification store in the client's tables.
#include <zul/features/client_wiring.hpp>

#include <atomic>

#include <zul/features/battery.hpp>
#include <zul/features/notification.hpp>
#include <zul/features/printer.hpp>
#include <zul/features/redirection_channel.hpp>
#include <zul/features/timezone.hpp>
#include <zul/session/client_features.hpp>
#include <zul/session/connection.hpp>

namespace zul::features {
namespace {

// Registers the redirection components with the client's tables and supplies the hooks that join
// them to each other and to the channel. Registration runs once per process, guarded by this flag;
// the stored lambdas then run per client. Construction links the notification store to the
// time-zone and printer components, connection hands the channel to the printer and battery
// components, and disconnection or disposal takes it away again.
std::atomic<bool> redirection_features_registered{false};

// An empty slot and an object of another type both give null, so callers need a single test before
// using the component.
ZulBattery *redirection_wiring_battery(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Battery);
  return c != nullptr && ZUL_IS_BATTERY(c) ? ZUL_BATTERY(c) : nullptr;
}

ZulPrinter *redirection_wiring_printer(ZulClient *client) {
  GObject *c = session::client::component(client, session::ClientComponent::Printer);
  return c != nullptr && ZUL_IS_PRINTER(c) ? ZUL_PRINTER(c) : nullptr;
}

// Runs on disconnection and again on client disposal, so the components may be told to drop a
// channel they no longer have. The battery lets go first, the reverse of the order in which the
// channel was handed out.
void redirection_wiring_detach(ZulClient *client) {
  if (ZulBattery *battery = redirection_wiring_battery(client)) {
    battery_component::set_redirection_channel(battery, nullptr);
  }
  if (ZulPrinter *printer = redirection_wiring_printer(client)) {
    printer_component::set_redirection_channel(printer, nullptr);
  }
}

}  // namespace

void register_redirection_features() {
  // The exchange sets the flag and reads its old value in one step, so of two threads calling at
  // once only one registers. The other returns at once, possibly before the first has finished.
  if (redirection_features_registered.exchange(true)) return;
  session::register_client_component(session::ClientComponent::Timezone, zul_timezone_get_type());
  session::register_client_component(session::ClientComponent::NotificationStore,
                                     zul_notification_store_get_type());
  session::register_client_component(session::ClientComponent::Battery, zul_battery_get_type());
  session::register_client_component(session::ClientComponent::Printer, zul_printer_get_type());
  // The printer component takes the channel first (and gives it back
  // last); the battery component follows it.
  session::ChannelWiring wiring;
  wiring.type = zul_redirection_channel_get_type();
  wiring.connected = [](ZulClient *client, GObject *, ZulChannel *channel) {
    if (ZulPrinter *printer = redirection_wiring_printer(client)) {
      printer_component::set_redirection_channel(printer, ZUL_REDIRECTION_CHANNEL(channel));
    }
    if (ZulBattery *battery = redirection_wiring_battery(client)) {
      battery_component::set_redirection_channel(battery, ZUL_REDIRECTION_CHANNEL(channel));
    }
  };
  wiring.disconnected = [](ZulClient *client, ZulChannel *, ZulDisconnectionReason) { redirection_wiring_detach(client); };
  session::register_channel_wiring(session::WiredChannel::Redirection, std::move(wiring));

  session::ClientFeatureHooks hooks;
  hooks.dispose = [](ZulClient *client) { redirection_wiring_detach(client); };
  hooks.set_printer_resource_handler = [](GObject *printer, const session::ResourceHandler &handler) {
    if (ZUL_IS_PRINTER(printer)) printer_component::set_resource_handler(ZUL_PRINTER(printer), handler);
  };
  // Each link is made only if both ends exist and have the expected type. A client without a
  // notification store therefore still comes up, with neither component linked.
  hooks.constructed = [](ZulClient *client) {
    GObject *tz = session::client::component(client, session::ClientComponent::Timezone);
    GObject *store = session::client::component(client, session::ClientComponent::NotificationStore);
    if (tz != nullptr && ZUL_IS_TIMEZONE(tz) && store != nullptr && ZUL_IS_NOTIFICATION_STORE(store)) {
      timezone_component::set_notification_store(ZUL_TIMEZONE(tz), ZUL_NOTIFICATION_STORE(store));
    }
    GObject *printer = session::client::component(client, session::ClientComponent::Printer);
    if (printer != nullptr && ZUL_IS_PRINTER(printer) && store != nullptr && ZUL_IS_NOTIFICATION_STORE(store)) {
      printer_component::set_notification_store(ZUL_PRINTER(printer), ZUL_NOTIFICATION_STORE(store));
    }
  };
  session::set_client_feature_hooks(hooks);

  install_main_channel_hook();
}

// Clears only the flag and removes no registration, so the next register call runs the whole
// sequence again.
void reset_redirection_features_for_tests() { redirection_features_registered = false; }

}  // namespace zul::features
