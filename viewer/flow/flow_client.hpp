// What the connect flow and the session use of the framework's client
// object, in the viewer's own terms: creation values, the connect with its
// completion and disconnection callbacks, the certificate store of the next
// attempt, and observations of the client's and its feature objects'
// properties by key path ("status", "display.layout", "usb.devices", ...).
// The framework's client is one implementation; tests drive a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/metrics.hpp"
#include "platform/client_readers.hpp"
#include "platform/client_settings.hpp"

namespace zul::viewer {

// The server's software; os_family 0 other, 1 Linux, 2 Windows, 3 macOS.
struct ServerInfo {
  std::optional<std::string> version, os, hostname, arch, extension_data;
  std::int32_t os_family = 0;
  bool operator==(const ServerInfo &) const = default;
};

struct Collaborator {
  std::string username;
  std::uint32_t num_clients = 0;
  bool operator==(const Collaborator &) const = default;
};

// One virtual channel of an extension; status 0 waiting, 1 connected.
struct VirtualChannelInfo {
  std::string name;
  std::int32_t status = 0;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
  bool operator==(const VirtualChannelInfo &) const = default;
};

struct ExtensionInfo {
  std::string name, desc, path;
  std::optional<std::string> virtual_channel_namespace, pid;
  bool start_on_client = false;
  bool start_on_server = false;
  std::vector<VirtualChannelInfo> virtual_channels;
  bool operator==(const ExtensionInfo &) const = default;
};

// One local USB device as the framework lists it.
struct UsbDeviceInfo {
  std::string device_spec, name;
  std::uint32_t vendor_id = 0, product_id = 0, status = 0;
  bool supports_auto_share = false;
  std::string auto_share_key, filter_string;
  bool operator==(const UsbDeviceInfo &) const = default;
};

// The display layout as the flow reads it: the whole remote desktop's size.
// One head of a layout the server sent, in the layout's pixels.
struct DisplayHeadRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const DisplayHeadRect &) const = default;
};
struct DisplayLayoutInfo {
  double width = 0;
  double height = 0;
  std::uint32_t heads = 0;
  // The heads themselves, in the server's order: the answer to a layout
  // request is judged by these, since the display's own layout may not
  // have taken it yet when the answer is handed on.
  std::vector<DisplayHeadRect> head_rects{};
  bool operator==(const DisplayLayoutInfo &) const = default;
};

// One notice of the client's own notification store (level 0 info, 1
// warning, 2 error); the identifier is unique within the process.
struct ClientNoticeAction {
  std::string label;
  std::string detailed_name;  // what it does, "notification.dismiss(uint64 7)"
  bool operator==(const ClientNoticeAction &) const = default;
};
struct ClientNotice {
  std::uint64_t id = 0;
  std::string heading, text;
  std::int32_t level = 0;
  std::vector<ClientNoticeAction> actions;  // the primary one first
  bool operator==(const ClientNotice &) const = default;
};

// A property value reported by an observation.
using ClientValue = std::variant<std::monostate, bool, std::uint32_t, std::vector<std::string>, DisplayLayoutInfo,
                                 std::vector<Collaborator>, std::vector<UsbDeviceInfo>, std::string>;

// A failed connect: a connection error code (4: TLS), with the server
// certificate (DER) and its verification flags when the failure has them.
struct ConnectFailure {
  std::uint32_t code = 11;
  std::optional<std::vector<std::uint8_t>> der;
  std::optional<std::uint32_t> flags;
  // The framework's own words for it ("connection refused"), or empty.
  std::string message = {};
  // The port the certificate was shown on; 0 when not said.
  std::uint16_t certificate_port = 0;
};

// A failed framework operation (screenshot, file storage): whether the
// error is of the framework's own domain, its code and its description.
struct OperationError {
  bool framework_domain = true;
  std::int64_t code = 0;
  std::string description;
};

// A screenshot's outcome: PNG bytes, or the error.
using ScreenshotDone =
    std::function<void(std::optional<std::vector<std::uint8_t>> png, std::optional<OperationError> error)>;

// Ends its observation when released.
class ClientObservation {
 public:
  virtual ~ClientObservation() = default;
};

// The values a client is created with.
struct ClientParams {
  std::string host;
  std::uint16_t web_port = 0;
  std::uint16_t quic_port = 0;
  std::uint32_t transport_selection = 0;
  ProxyConfigRef proxy;
  std::optional<std::string> web_url_path;
  std::optional<std::string> alpn_versions;
  std::optional<std::string> certificate_store;
  std::optional<std::string> download_folder;
};

class FlowClient : public ClientSettings {
 public:
  // As given at creation.
  virtual std::string host() const = 0;
  virtual std::uint16_t web_port() const = 0;
  virtual std::optional<std::string> web_url_path() const = 0;
  virtual ProxyConfigRef proxy() const = 0;
  virtual bool seamless_windows() const = 0;

  // The known-hosts file the next connect verifies the server with.
  virtual void set_certificate_store(std::optional<std::string> path) = 0;
  // One attempt; the completion runs once (none: connected), the
  // disconnection callback at most once per connection, both on the main
  // context.
  virtual void connect_async(const std::string &session_id, const std::string &auth_token,
                             std::optional<std::string> extension_data,
                             std::function<void(std::uint32_t reason)> on_disconnect,
                             std::function<void(std::optional<ConnectFailure>)> completion) = 0;
  virtual void disconnect() = 0;
  // Stops a connect that has not completed (its completion then reports
  // the cancel); nothing otherwise.
  virtual void cancel_connect() {}

  // The current value at once, then every change, on the main context; a
  // key the client has no object for reports nothing. Released: no more.
  virtual std::unique_ptr<ClientObservation> observe(std::string_view key_path,
                                                     std::function<void(const ClientValue &)> handler) = 0;
  // Whether a feature object that may be missing exists ("usb",
  // "filestorage", "collaboration", "webauthn", "printer").
  virtual bool has_feature(std::string_view name) const = 0;

  virtual std::optional<ServerInfo> server_info() const = 0;
  virtual std::uint32_t transport_type() const = 0;

  virtual void register_configuration_received_handler(std::function<void(bool)> handler) = 0;
  virtual void request_configuration(bool high_color_accuracy) = 0;
  virtual void register_layout_received_handler(std::function<void(const DisplayLayoutInfo &)> handler) = 0;
  virtual void register_collaboration_event_handler(std::function<void(const std::string &, bool left)> handler) = 0;
  virtual void register_timezone_event_handler(std::function<void(const std::string &)> handler) = 0;
  // The server's idle warning: the time it disconnects (microseconds since
  // 1970), none when it withdraws the warning. A client without idle
  // warnings never calls it.
  virtual void register_idle_warning_handler(std::function<void(std::optional<std::int64_t>)> handler) {
    (void)handler;
  }
  virtual void reset_idle_timeout() {}
  // A data channel the session needs in trouble: its name text
  // ("zul::input"), the framework's kind (0 refused, 1 not opened and tried
  // again, 2 open again) and what it said, on the main context. A client
  // without it never calls it.
  virtual void register_channel_trouble_handler(
      std::function<void(const std::string &channel, std::uint32_t trouble, const std::string &detail)> handler) {
    (void)handler;
  }
  // The notices the client's feature components raise (a USB device that
  // could not be shared, time-zone and collaboration notices): every
  // notice the store holds, at once and after each change, on the main
  // context. A client without a store never calls it.
  virtual void register_notices_handler(std::function<void(const std::vector<ClientNotice> &)> handler) {
    (void)handler;
  }
  // Takes a notice out of the client's store (the user dismissed it); the
  // handler above then hears the store without it.
  virtual void remove_notice(std::uint64_t id) { (void)id; }
  // The secure attention sequence (Ctrl+Alt+Del) and the request to lock the
  // remote operating-system session, through the session's keyboard.
  virtual void send_sas() {}
  virtual void send_lock_session() {}
  // The remote asks for the local security key, each on the main context:
  // `touch` (0 insert and touch, 1 touch, 2 the touch is over, with the
  // site's name), `pin` (the key's PIN: retry after a wrong one, with the
  // attempts left), `pin_blocked` (the key takes no more PINs; the message
  // the request ends with), `timed_out` (a wait for the person's answer ran
  // out; what to tell them), `removed` (the key went away during the
  // request; what to tell them), `credential_selection` (the key holds several
  // credentials for the site: their user names), `confirmation` (the
  // person's consent to register the key with a site for a user name),
  // `pin_setup` (a new PIN for a key that has none) and `complete` (the
  // prompt shown is over). `set_security_key_pin` answers a PIN or new-PIN
  // prompt, `select_security_key_credential` the choice,
  // `confirm_security_key` the consent; `cancel_security_key`
  // ends the running request's wait for the person, and the remote hears
  // the step's end ("Request cancelled (pin input)" and the like; "Cannot
  // get device" while no key was found). A client without the security-key
  // feature never calls them.
  struct SecurityKeyHandlers {
    std::function<void(std::uint32_t, const std::string &)> touch;
    std::function<void(bool retry, std::uint64_t attempts_left)> pin;
    std::function<void(const std::string &message)> pin_blocked;
    std::function<void(const std::string &message)> timed_out;
    std::function<void(const std::string &message)> removed;
    std::function<void(const std::vector<std::string> &user_names, const std::string &site)> credential_selection;
    std::function<void(const std::string &site, const std::string &user_name)> confirmation;
    std::function<void()> pin_setup;
    std::function<void()> complete;
  };
  virtual void register_security_key_handlers(SecurityKeyHandlers handlers) { (void)handlers; }
  virtual void set_security_key_pin(const std::string &pin) { (void)pin; }
  virtual void select_security_key_credential(std::int32_t index) { (void)index; }
  virtual void confirm_security_key() {}
  virtual void cancel_security_key() {}
  virtual bool is_seamless_windows_active() const = 0;
  virtual void switch_to_seamless_windows() = 0;
  virtual void switch_to_classic() = 0;
  virtual void disconnect_collaborator(const std::optional<std::string> &username) = 0;
  virtual void get_extensions_info(std::function<void(std::vector<ExtensionInfo>)> block) = 0;
  // The remote desktop as a PNG image; `done` runs once, on the main
  // context, with the data or with an error.
  virtual void get_screenshot(ScreenshotDone done) = 0;
  // The connection's statistics now (frame rate, latency, bytes received,
  // time to the first frame); none without a connection.
  virtual std::optional<ConnectionStats> statistics() const { return std::nullopt; }
};

using ClientFactory = std::function<std::shared_ptr<FlowClient>(const ClientParams &)>;

}  // namespace zul::viewer
