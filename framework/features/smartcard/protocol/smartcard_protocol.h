// The "smartcard" channel's envelopes (package zul.smartcard) over
// protobuf-c: decoding either direction through the wire layer's checked
// walk, both directions' messages as owned C++ values with their encoders
// (the client sends ClientMessage; the test server's half sends
// ServerMessage), the service statuses and the application id rule.
//
// The encoding is protobuf-c's proto3 form: defaults left out and the chosen
// envelope member always written, also when its message is empty (an empty
// Attach is 52 00).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "smartcard.pb-c.h"

namespace zul::features::smartcard::protocol {

using ServerMessageC = Zul__Smartcard__ServerMessage;
using ClientMessageC = Zul__Smartcard__ClientMessage;

// SmartcardServiceStatus by number; the wire keeps any number.
enum class ServiceStatus : std::int32_t { NotAvailable = 0, Available = 1, Active = 2, Busy = 3 };
// The status a StatusUpdate's number names, nothing for a number outside 0..3.
std::optional<ServiceStatus> service_status_from_wire(std::int32_t value) noexcept;
// "NotAvailable", "Available", "Active", "Busy".
const char *service_status_name(ServiceStatus status) noexcept;

// The key of a remote application: the process id from protocol 1.2 on, the
// source id widened below it. Versions compare as (major, minor) in order.
bool version_at_least(std::uint32_t major, std::uint32_t minor, std::uint32_t want_major,
                      std::uint32_t want_minor) noexcept;
std::uint64_t application_id(std::uint32_t major, std::uint32_t minor, std::uint32_t source_id,
                             std::uint64_t process_id) noexcept;

// Both envelopes, decoded as every channel decodes a peer's bytes (unknown
// fields skipped, nesting limited; a body of unknown fields only gives an
// envelope without a member).
inline constexpr zul::channel::Schema<ServerMessageC, ClientMessageC> kSchema{
    &zul__smartcard__server_message__descriptor, &zul__smartcard__client_message__descriptor};

// ---- client messages ------------------------------------------------------

struct AtrCacheUpdate {
  std::vector<std::vector<std::uint8_t>> piv;
  std::vector<std::vector<std::uint8_t>> idmp;
};
// This client never fills an Attach: no ATR cache, no status cache.
struct Attach {};
struct Release {};
struct PcscResponse {
  std::uint32_t destination_id = 0;
  std::uint32_t command_id = 0;
  std::uint64_t process_id = 0;
};
using ClientMessage = std::variant<Attach, Release, PcscResponse, AtrCacheUpdate>;

// Builds the protobuf-c envelope (pointing into `message`) and hands it to
// `use` while it is valid.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use);
std::vector<std::uint8_t> encode(const ClientMessage &message);
const char *message_name(const ClientMessage &message) noexcept;
// A decoded client envelope as a value; nothing when no member is set.
std::optional<ClientMessage> client_message_from(const ClientMessageC &envelope);

// ---- server messages (the test server's half) -----------------------------

struct HandshakeStart { std::uint64_t negotiation_id = 0; };
struct StatusUpdate {
  std::int32_t smartcard = 0;  // any number: a peer may send one outside the enumeration
  bool enable_cache = false;
};
struct PcscRequest {
  std::uint32_t source_id = 0;
  std::uint32_t command_id = 0;
  std::uint64_t process_id = 0;
};
struct PcscAppDisconnected {
  std::uint32_t source_id = 0;
  std::uint64_t process_id = 0;
};
// The envelope with no member set (what a faulty peer may send).
struct NoMember {};
using ServerMessage = std::variant<HandshakeStart, StatusUpdate, PcscRequest, PcscAppDisconnected, NoMember>;

void with_envelope(const ServerMessage &message, const std::function<void(const ProtobufCMessage *)> &use);
std::vector<std::uint8_t> encode(const ServerMessage &message);
// A decoded server envelope as a value; NoMember when no member is set.
ServerMessage server_message_from(const ServerMessageC &envelope);

}  // namespace zul::features::smartcard::protocol
