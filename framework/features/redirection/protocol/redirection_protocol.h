// The "redirection" channel's protocol (package zul.redirection with the
// sub-packages pr, fs and battery) over protobuf-c: the decoder of the
// server's envelope, the client messages this system sends as owned C++
// values with their encoder, and the names of the wire's enumerations.
//
// Encoding is protobuf-c's proto3 form: defaults left out, fields in
// ascending number order, the envelope's member written even when empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "redirection.pb-c.h"

namespace zul::features::redirection::protocol {

using ServerMessage = Zul__Redirection__ServerMessage;

// Both envelopes, decoded as every channel decodes a peer's bytes (repeated
// members merged, strings checked for UTF-8, enumeration fields keeping any
// number). An empty body, or one of unknown fields only, gives a message
// without a member: the channel, not this layer, refuses it.
inline constexpr zul::channel::Schema<ServerMessage, Zul__Redirection__ClientMessage> kSchema{
    &zul__redirection__server_message__descriptor, &zul__redirection__client_message__descriptor};
using OwnedServerMessage = decltype(kSchema)::OwnedServer;

// ---- enumerations ----------------------------------------------------------

// The names records show ("Battery", "Available", "Discharging",
// "DeviceNameAlreadyExists"); nothing for a number outside the enumeration.
std::optional<std::string_view> redirection_service_name(std::int32_t value) noexcept;
std::optional<std::string_view> service_status_name(std::int32_t value) noexcept;
std::optional<std::string_view> battery_state_name(std::int32_t value) noexcept;
std::optional<std::string_view> error_code_name(std::int32_t value) noexcept;

// The record name, or the plain number for a value outside the enumeration.
std::string enum_text(std::optional<std::string_view> name, std::int32_t value);

// `ErrorCode` by its protobuf name ("DEVICE_NAME_ALREADY_EXISTS" -> 7),
// exactly; any other text, the record names included, gives nothing.
std::optional<std::int32_t> error_code_from_str_name(std::string_view name) noexcept;

// The server envelope's members, by field number, and their names.
enum class ServerCase : std::uint32_t {
  None = 0,
  HandshakeStart = 1,
  StatusUpdate = 2,
  DeviceIdResponse = 10,
  AddDeviceResponse = 11,
  RemoveDeviceResponse = 12,
  DeviceRemoved = 13,
  FsCommandRequest = 20,
  PrJobReady = 30,
  PrOpenPreferences = 31,
  PrServerCapabilities = 32,
  PrPaperMarginsRequest = 33,
};
ServerCase server_case(const ServerMessage &message) noexcept;
const char *server_case_name(ServerCase c) noexcept;

// ---- client messages ---------------------------------------------------------

// The members this system sends, by field number.
enum class Case : std::uint32_t {
  None = 0,
  PrInitRequest = 30,
  PrConfigurationUpdate = 31,
  PrRetrieveJobResource = 32,
  PrUninitRequest = 33,
  BatteryStatusUpdate = 40,
};
const char *case_name(Case c) noexcept;

// The client's printer configuration: the default printer (empty when there
// is none), the host name and every local printer in the platform's order.
struct ConfigurationUpdate {
  std::string default_printer;
  std::string machine_name;
  std::vector<std::string> printer_names;
};
struct RetrieveJobResource {
  std::string resource_id;
};
// One battery reading as it travels; `state` has the wire's numbers
// (Unknown 0, Charging 1, Discharging 2, Full 3, NotPresent 4).
struct BatteryStatus {
  std::uint32_t battery_percent = 0;
  std::uint32_t time_remaining_seconds = 0;
  std::uint32_t time_until_full_seconds = 0;
  std::int32_t state = 0;
  bool energy_saver_on = false;
};
struct Empty {};

using Body = std::variant<Empty, ConfigurationUpdate, RetrieveJobResource, BatteryStatus>;

struct ClientMessage {
  Case kind = Case::None;
  Body body;
};

ClientMessage make_pr_init_request();
ClientMessage make_pr_uninit_request();
ClientMessage make(ConfigurationUpdate m);
ClientMessage make(RetrieveJobResource m);
ClientMessage make(BatteryStatus m);

// The identity the client gives its one power source.
inline constexpr const char *kBatteryDeviceId = "internal_battery";
inline constexpr const char *kBatteryDeviceName = "client";

// The envelope's bytes (empty for a message without a member).
std::vector<std::uint8_t> encode(const ClientMessage &message);

// Hands the envelope's protobuf-c form to `use`, valid during the call (the
// message stream encodes it when queueing).
void with_envelope(const ClientMessage &message,
                   const std::function<void(const Zul__Redirection__ClientMessage &)> &use);

}  // namespace zul::features::redirection::protocol

namespace zul::features::redirection::protocol {

// The debug text of one message: its name followed by its fields with their
// names ("DeviceRemoved { device_id: 3 }"); an enumeration field by its
// record name when the number is in the enumeration, the plain number
// otherwise; nested messages the same way.
std::string debug_text(const ProtobufCMessage &message);

// The debug text of the server envelope's member ("None" without one).
std::string member_debug_text(const ServerMessage &message);

}  // namespace zul::features::redirection::protocol
