// The SDK connection: the clonable per-connection handle whose command queue
// carries every viewer command of one connection to the SDK thread, where
// the connection's command loop hands each message to the dispatcher.
#pragma once

#include <zul/zul-export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include <wuk/runtime/bytes.h>
#include <wuk/runtime/result.h>
#include <wuk/runtime/sync.h>
#include <zul/cocoa/connect.hpp>
#include <zul/cocoa/feature_commands.hpp>
#include <zul/cocoa/property_value.hpp>
#include <zul/display/display_mapper.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/display/focus_tracker.hpp>
#include <zul/session/client.hpp>

namespace zul::cocoa {

// Called with the disconnection reason when the client's connection closed.
using DisconnectCallback = std::function<void(std::uint32_t reason)>;

// The object on the SDK thread that owns a property.
enum class Component : std::uint8_t {
  None, Audio, Webcam, Display, Smartcard, Filestorage, Pointer, Printer, Keyboard, Timezone, Collaboration, Usb,
};
inline constexpr std::size_t kComponentCount = 12;
// "None", "Audio", ...
const char *to_text(Component component) noexcept;
// The client's component behind the tag (None: the client itself), or null
// when it is absent or not of the class registered for it (borrowed).
GObject *component_object(ZulClient *client, Component component);

// A property's value as the SDK thread reads it (the core form).
using PropertyValue = properties::PropertyValue;
// May be called any number of times, on the SDK thread.
using PropertyCallback = std::function<void(const std::string &name, const PropertyValue &value)>;

// One display head of a layout request.
struct DisplayHeadRecord {
  std::string name;
  bool primary = false;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0, dpi = 0;
};

// One display view that shows a stream, for the extension interface.
struct StreamingViewData {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double zoom_factor = 1.0;
  std::int32_t remote_offset_x = 0, remote_offset_y = 0;
  std::uint64_t handle = 0;
  std::uint32_t view_id = 0;
  bool has_focus = false;
};

struct ExtensionVirtualChannelRecord {
  std::string name;
  std::int32_t status = 0;
  std::uint64_t read_bytes = 0, written_bytes = 0;
};
struct ExtensionInfoRecord {
  std::string name, description, path;
  std::optional<std::string> virtual_channel_namespace, pid;
  bool start_on_client = false, start_on_server = false;
  std::vector<ExtensionVirtualChannelRecord> virtual_channels;
};

// Screenshot outcome: the bytes, or the error (borrowed for the call).
using ScreenshotDone = std::function<void(std::optional<wuk::Bytes> data, const GError *error)>;

namespace message {
struct Disconnect {};
struct RequestLayout {
  std::vector<DisplayHeadRecord> heads;
};
struct TrackUserActive {
  zul::display::FocusChangeStream events;
  bool focused = false;
};
struct CustomChannelMessage {
  std::string channel_namespace, channel_name;
  wuk::Bytes data;
};
struct ExtensionsInfo {
  std::function<void(std::vector<ExtensionInfoRecord>)> done;
};
struct ResetIdleTimeout {};
struct UpdateStreamingViews {
  std::vector<StreamingViewData> views;
};
struct PauseDisplay {};
struct ResumeDisplay {};
struct EnableSeamless {};
struct DisableSeamless {};
struct RequestDisplayConfiguration {
  bool high_color_accuracy = false;
};
struct GetScreenshot {
  ScreenshotDone done;
};
// Property monitoring: call `callback` on the SDK thread with the current
// value and on each change of the property of the component.
struct MonitorProperty {
  std::string name;
  Component component = Component::None;
  PropertyCallback callback;
};
// Writes a property of the component; its own "notify" brings the value back.
struct SetProperty {
  std::string name;
  Component component = Component::None;
  PropertyValue value;
};
using PropertiesEvent = std::variant<MonitorProperty, SetProperty>;
std::string debug_text(const PropertiesEvent &event);
}  // namespace message

namespace feature {
// The extension host's commands: the streaming views and the extensions
// query (whose callback the handler calls once).
using ExtensionsCommand = std::variant<message::UpdateStreamingViews, message::ExtensionsInfo>;
}  // namespace feature

// Every feature's commands, one alternative per feature: each feature's
// handler takes its own alternative only, so a command handed to the wrong
// feature does not compile.
using FeatureCommand = std::variant<feature::KeyboardCommand, feature::PointerCommand, feature::FilestorageCommand,
                                    feature::UsbCommand, feature::PrinterCommand, feature::WebauthnCommand,
                                    feature::TimezoneCommand, feature::SessionCommand,
                                    feature::CollaborationCommand, feature::WebcamCommand, feature::SmartcardCommand,
                                    feature::ExtensionsCommand>;

// One of the features' command sets (an alternative of FeatureCommand).
template <class C, class Set = FeatureCommand>
inline constexpr bool kIsFeatureCommandSet = false;
template <class C, class... Sets>
inline constexpr bool kIsFeatureCommandSet<C, std::variant<Sets...>> = (std::is_same_v<C, Sets> || ...);
template <class C>
concept FeatureCommandSet = kIsFeatureCommandSet<C>;

namespace detail {
template <class Command, class Set>
inline constexpr bool kCommandOf = false;
template <class Command, class... Commands>
inline constexpr bool kCommandOf<Command, std::variant<Commands...>> = (std::is_same_v<Command, Commands> || ...);
// The feature whose set holds the command (the number of features: none).
template <class Command, std::size_t I = 0>
constexpr std::size_t command_feature() {
  if constexpr (I == std::variant_size_v<FeatureCommand>) return I;
  else if constexpr (kCommandOf<Command, std::variant_alternative_t<I, FeatureCommand>>) return I;
  else return command_feature<Command, I + 1>();
}
}  // namespace detail

// One command of one feature's set.
template <class Command>
concept FeatureCommandType = detail::command_feature<Command>() < std::variant_size_v<FeatureCommand>;

namespace message {
// The commands of the feature objects (keyboard, pointer, printer, time
// zone, smart card, webcam, USB, security keys, collaboration, file storage,
// idle warnings), handed to the handler the feature registers
// (`set_feature_handler`).
struct Feature {
  template <FeatureCommandSet C>
  explicit Feature(C commands) : command(std::in_place_type<C>, std::move(commands)) {}
  template <FeatureCommandType C>
  explicit Feature(C one) : command(std::in_place_index<detail::command_feature<C>()>, std::move(one)) {}
  FeatureCommand command;
};
}  // namespace message

using Message = std::variant<message::Disconnect, message::RequestLayout, message::TrackUserActive,
                             message::CustomChannelMessage, message::ExtensionsInfo, message::ResetIdleTimeout,
                             message::UpdateStreamingViews, message::PauseDisplay, message::ResumeDisplay,
                             message::EnableSeamless, message::DisableSeamless, message::RequestDisplayConfiguration,
                             message::GetScreenshot, message::PropertiesEvent, message::Feature>;

// A feature's handler of its commands, called on the SDK thread with the
// client. Without one, the command is logged and dropped (its callbacks are
// released uncalled).
template <FeatureCommandSet C>
using FeatureHandler = std::function<void(ZulClient *client, C command)>;
// Whether `Handler` takes the commands of the feature set `C`.
template <class Handler, class C>
concept HandlesFeatureCommands = FeatureCommandSet<C> && std::is_invocable_v<Handler, ZulClient *, C>;

namespace detail {
using ErasedFeatureHandler = std::function<void(ZulClient *client, FeatureCommand &command)>;
void set_feature_handler_at(std::size_t feature, bool fallback, ErasedFeatureHandler handler);
template <class C, std::size_t I = 0>
constexpr std::size_t feature_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, FeatureCommand>, C>) return I;
  else return feature_index<C, I + 1>();
}
template <FeatureCommandSet C>
ErasedFeatureHandler erase_feature_handler(FeatureHandler<C> handler) {
  return [handler = std::move(handler)](ZulClient *client, FeatureCommand &command) {
    handler(client, std::get<C>(std::move(command)));
  };
}
}  // namespace detail

// The handler of one feature's commands; a later one replaces it.
template <FeatureCommandSet C>
void set_feature_handler(FeatureHandler<C> handler) {
  detail::set_feature_handler_at(detail::feature_index<C>(), false, detail::erase_feature_handler<C>(std::move(handler)));
}
// Takes out the handler `set_feature_handler` set for the feature: its
// commands go to the fallback again (the handler it held is released, and
// with it what the handler captured).
template <FeatureCommandSet C>
void clear_feature_handler() {
  detail::set_feature_handler_at(detail::feature_index<C>(), false, {});
}
// The handler a feature's commands get when no handler set with
// `set_feature_handler` takes them: the framework's own defaults, which a
// test or a viewer replaces whenever it sets its own.
template <FeatureCommandSet C>
void set_fallback_feature_handler(FeatureHandler<C> handler) {
  detail::set_feature_handler_at(detail::feature_index<C>(), true, detail::erase_feature_handler<C>(std::move(handler)));
}

// "Sender in None"
extern const char kSenderInNone[];

// How the list-valued properties are read from their components, which
// live in layers above this one (each feature installs its readers; the
// defaults find nothing).
struct ListReaders {
  // The webcam's local cameras.
  std::function<std::vector<properties::WebcamDevice>(GObject *webcam)> webcam_devices;
  // The USB manager's device list model (borrowed) and a device's
  // automatic-sharing support.
  std::function<GListModel *(GObject *usb)> usb_device_list;
  std::function<bool(GObject *device)> usb_supports_auto_share;
  // The collaboration's collaborator list model (borrowed) and a
  // collaborator's number of clients.
  std::function<GListModel *(GObject *collaboration)> collaborator_list;
  std::function<std::uint32_t(GObject *collaborator)> collaborator_num_clients;
  // The notification store's list model (borrowed) and a notice's
  // identifier.
  std::function<GListModel *(GObject *store)> notice_list;
  std::function<std::uint64_t(GObject *notice)> notice_id;
  // Takes the notice with that identifier out of the store.
  std::function<void(GObject *store, std::uint64_t id)> notice_remove;
  // The GType of the USB device objects and of the collaborator objects.
  GType usb_device_type = G_TYPE_INVALID;
  GType collaborator_type = G_TYPE_INVALID;
};
// Member by member: an empty member keeps what was installed before.
void set_list_readers(const ListReaders &readers);

// The per-connection registry of property callbacks (SDK thread). Clones
// share the registry; registrations are never removed.
class MonitoredProperties {
 public:
  explicit MonitoredProperties(ZulClient *client);
  void add_property(std::string name, Component component, PropertyCallback callback);
  // A "notify" of the component's object: each callback of (name,
  // component) gets the current value (nothing when none is registered).
  wuk::Result<wuk::Ok, std::string> handle_property_update(const std::string &name, Component component);
  wuk::Result<wuk::Ok, std::string> handle_webcam_devices_changed();
  wuk::Result<wuk::Ok, std::string> handle_usb_devices_changed();
  wuk::Result<wuk::Ok, std::string> handle_collaborators_changed();
  wuk::Result<wuk::Ok, std::string> handle_layout_received(const ZulDisplayLayout *layout);
  void handle_configuration_received(bool high_color_accuracy);
  // The disconnection callback taken by the first "status" monitor of the
  // client; it is called at most once per connection.
  void set_disconnect_callback(DisconnectCallback callback);
  // The MonitorProperty and SetProperty events.
  void process_event(message::PropertiesEvent event);
  ZulClient *client() const noexcept { return client_; }

 private:
  struct Registry;
  void deliver(const std::string &key, Component component, const std::string &name, const PropertyValue &value);
  ZulClient *client_;  // borrowed: the loop holds the client
  std::shared_ptr<Registry> registry_;
};

// True exactly for "status" with the viewer's disconnected value (5).
ZUL_API bool zul_cocoa_properties_cache_disconnect_event_received(std::string_view key,
                                                          const properties::cache::PropertyValue &value);

class MessageDispatcher {
 public:
  MessageDispatcher(ZulClient *client, std::shared_ptr<MonitoredProperties> properties);
  void dispatch_message(Message message);

 private:
  ZulClient *client_;  // borrowed: the loop holds the client
  std::shared_ptr<MonitoredProperties> properties_;
};

class Connection {
 public:
  // An SDK connection without a sender (every send fails "Sender in None").
  Connection() = default;
  // On the SDK thread, once the client has connected: starts the command
  // loop on the thread-default main context.
  static Connection create(ZulClient *client, DisconnectCallback on_disconnect,
                           CustomChannelDispatcher custom_channels, std::array<std::uint32_t, 4> quality_bounds);

  // Any thread, never blocks.
  wuk::Result<wuk::Ok, std::string> send_message(Message message) const;

  struct ServerInfo {
    std::optional<std::string> extension_data;
    std::shared_ptr<ZulSoftwareInfo> software;
  };
  const ServerInfo &server_info() const noexcept { return server_info_; }
  const std::shared_ptr<zul::display::RenderSystemCell> &render_system() const noexcept { return render_system_; }
  const std::array<std::uint32_t, 4> &quality_bounds() const noexcept { return quality_bounds_; }
  bool seamless_is_active() const;
  // Whether the client had the component when the connection was made
  // (None, the client itself, always).
  bool has_component(zul::session::ClientComponent which) const noexcept {
    return components_[static_cast<std::size_t>(which)];
  }
  // Drops the handle held before and stores the new one (weak: the input
  // translator holds a clone of this connection); the display component
  // hands it to the seamless windows when seamless mode starts.
  void set_seamless_input_handle(std::weak_ptr<zul::seamless::SeamlessInput> handle) const;

 private:
  // Shared by the clones (each clone is one more sender on the queue).
  std::shared_ptr<wuk::rt::UnboundedSender<Message>> sender_;
  ServerInfo server_info_;
  std::shared_ptr<zul::display::RenderSystemCell> render_system_;
  struct SeamlessSlots {
    std::mutex lock;
    std::weak_ptr<zul::seamless::SeamlessInput> input_handle;
    // The same handle as the display component reads it.
    std::shared_ptr<zul::seamless::SeamlessInputCell> cell = std::make_shared<zul::seamless::SeamlessInputCell>();
    // The display object whose seamless slot holds this connection's
    // platform handler (weak: the client owns the display, and a clone of
    // this connection may outlive it).
    std::shared_ptr<GWeakRef> display;
  };
  std::shared_ptr<SeamlessSlots> seamless_;
  std::array<std::uint32_t, 4> quality_bounds_{};
  std::array<bool, zul::session::kClientComponentCount> components_{};
};

}  // namespace zul::cocoa
