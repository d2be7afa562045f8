// The "usb" channel's envelopes (package zul.usb) over protobuf-c: decoding
// either direction through the wire layer's checked walk, both directions'
// messages as owned C++ values with their encoders (the client sends
// ClientMessage; the test server's half sends ServerMessage), and the
// allow-list entry the channel keeps.
//
// Encoding is protobuf-c's proto3 form: zero numbers and empty strings are
// left out, a negative int32 takes ten bytes, and the chosen envelope member
// is always written (RemoveVirtualDevice {7} is 22 02 08 07).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/channel/schema.hpp>

#include <zul/features/usb_device_info.hpp>

#include "usb.pb-c.h"

namespace zul::features::usb::protocol {

using ServerMessageC = Zul__Usb__ServerMessage;
using ClientMessageC = Zul__Usb__ClientMessage;

using UsbDeviceInfo = zul::features::usb::UsbDeviceInfo;

// Both envelopes, decoded as every channel decodes a peer's bytes (unknown
// fields skipped; a body of unknown fields only gives an envelope without a
// member).
inline constexpr zul::channel::Schema<ServerMessageC, ClientMessageC> kSchema{
    &zul__usb__server_message__descriptor, &zul__usb__client_message__descriptor};

// ---- client messages ------------------------------------------------------

struct DataPacket { std::int32_t id = 0; };
struct AddVirtualDeviceRequest {
  std::int32_t id = 0;
  std::string device_name;
  std::uint32_t vendor_id = 0, product_id = 0, base_class = 0, sub_class = 0, protocol = 0;
};
struct RemoveVirtualDevice { std::int32_t id = 0; };
using ClientMessage = std::variant<DataPacket, AddVirtualDeviceRequest, RemoveVirtualDevice>;

// The request for a virtual device of `info` under `id` (its flags stay home).
AddVirtualDeviceRequest add_request_for(std::int32_t id, const UsbDeviceInfo &info);
// Builds the protobuf-c envelope (pointing into `message`) and hands it to
// `use` while it is valid.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use);
std::vector<std::uint8_t> encode(const ClientMessage &message);
const char *message_name(const ClientMessage &message) noexcept;
// A decoded client envelope as a value; nothing when no member is set.
std::optional<ClientMessage> client_message_from(const ClientMessageC &envelope);

// ---- server messages ------------------------------------------------------

struct HandshakeStart { std::uint64_t negotiation_id = 0; };
struct Allowlist { std::vector<UsbDeviceInfo> entries; };
struct AddVirtualDeviceResponse {
  std::int32_t id = 0, result = 0;
  std::string error;
};
struct RemoveVirtualDeviceResponse {
  std::int32_t id = 0, result = 0;
  std::string error;
};
// The envelope with no member set (what a faulty peer may send).
struct NoMember {};
using ServerMessage = std::variant<HandshakeStart, Allowlist, DataPacket, AddVirtualDeviceResponse,
                                   RemoveVirtualDeviceResponse, NoMember>;

std::vector<std::uint8_t> encode_server(const ServerMessage &message);
// A decoded server envelope as a value: the five numbers of an entry keep
// their 32-bit patterns (-1 gives 4294967295), a flag is set when non-zero.
ServerMessage server_message_from(const ServerMessageC &envelope);

}  // namespace zul::features::usb::protocol
