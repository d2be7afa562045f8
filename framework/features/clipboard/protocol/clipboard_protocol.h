// The clipboard channel's protocol (package zul.clipboard) over protobuf-c:
// the decoder of the server's envelope, the client's messages as owned C++
// values with their encoder, and the target texts both sides use.
//
// The encoding is protobuf-c's proto3 form: defaults left out, one entry per
// repeated string, and the chosen envelope member always written, also when
// its message is empty (an empty UpdateEvent is A2 01 00).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <wuk/runtime/result.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/channel/schema.hpp>

#include "clipboard.pb-c.h"

namespace zul::features::clipboard::protocol {

// Protocol targets, and the raw-mode marker of a SupportedTargets list
// (never a clipboard target). Every other text is a raw target: a native
// clipboard format name passed through unchanged. Compared as exact bytes.
inline constexpr std::string_view kTargetText = "zul/text";
inline constexpr std::string_view kTargetImage = "zul/image";
inline constexpr std::string_view kTargetImageEmf = "zul/image-emf";
inline constexpr std::string_view kTargetRtf = "zul/rtf";
inline constexpr std::string_view kTargetHtml = "zul/html";
inline constexpr std::string_view kRawMode = "zul/raw-windows";

// ClipboardData.Error; the client sends any integer unchanged.
enum class DataError : std::int32_t {
  None = 0,
  Generic = 1,
  EmptyClipboard = 2,
  ConversionError = 3,
  DataExceedsLimit = 4,
};

// The wire name of an error value ("GENERIC"); values outside 0..4 read as
// GENERIC.
const char *data_error_name(std::int32_t value) noexcept;
bool data_error_known(std::int32_t value) noexcept;

using ServerMessage = Zul__Clipboard__ServerMessage;

// Both envelopes, decoded as every channel decodes a peer's bytes (unknown
// fields skipped, strings checked for UTF-8, nesting limited). A body of
// unknown fields only gives a message without a member (a protocol error to
// the channel, not a decode failure).
inline constexpr zul::channel::Schema<ServerMessage, Zul__Clipboard__ClientMessage> kSchema{
    &zul__clipboard__server_message__descriptor, &zul__clipboard__client_message__descriptor};
using OwnedServerMessage = decltype(kSchema)::OwnedServer;

// ---- client messages ------------------------------------------------------

struct SupportedTargets {
  std::vector<std::string> reading;
  std::vector<std::string> writing;
  bool operator==(const SupportedTargets &) const = default;
};
struct UpdateEvent {
  std::vector<std::string> targets;
  bool operator==(const UpdateEvent &) const = default;
};
struct RequestData {
  std::string target;
  std::uint32_t id = 0;
  bool operator==(const RequestData &) const = default;
};
struct ClipboardData {
  std::string target;
  std::uint32_t id = 0;
  std::int32_t error = 0;
  bool operator==(const ClipboardData &) const = default;
};
using ClientMessage = std::variant<SupportedTargets, UpdateEvent, RequestData, ClipboardData>;

// The client's fixed answer to every HandshakeStart: both lists hold
// "zul/text", "zul/image", "zul/rtf", "zul/html", "zul/raw-windows".
SupportedTargets client_supported_targets();

// Builds the protobuf-c envelope of `message` (pointing into it) and hands
// it to `use` while it is valid: the channel queues it from there.
void with_envelope(const ClientMessage &message, const std::function<void(const ProtobufCMessage *)> &use);

// The envelope's bytes.
std::vector<std::uint8_t> encode(const ClientMessage &message);

// The name of a client message's member in logs ("UpdateEvent").
const char *message_name(const ClientMessage &message) noexcept;

}  // namespace zul::features::clipboard::protocol
