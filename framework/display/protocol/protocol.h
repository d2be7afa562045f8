// The display channel protocol (package zul.display) over protobuf-c: the
// decoder of the server's envelope, the encoder of the client's, exact
// encoded lengths, clearing, the debug text of every message, and the
// text-name lookups of the seamless-window enumerations.
//
// Messages are the generated protobuf-c structures (display.pb-c.h). Where a
// message type shares its name with a model type (Rect, DisplayLayout,
// DisplayHead), the protocol's is always written qualified, e.g.
// `protocol::Rect`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wuk/runtime/result.h>

#include "protocol/display.pb-c.h"

namespace zul::display::protocol {

using ServerMessage = Zul__Display__ServerMessage;
using ClientMessage = Zul__Display__ClientMessage;
using Rect = Zul__Display__Rect;
using DisplayHead = Zul__Display__DisplayHead;
using DisplayLayout = Zul__Display__DisplayLayout;

// A decoded message, freed with protobuf-c's allocator.
struct MessageDeleter {
  void operator()(Zul__Display__ServerMessage *message) const noexcept;
};
using OwnedServerMessage = std::unique_ptr<ServerMessage, MessageDeleter>;

// Decodes the protobuf body of one received channel message. An empty body
// gives a message without a case. A decode error rejects the whole message;
// its text names the path of message types and fields down to the fault:
// "failed to decode Protobuf message: ServerMessage.msg: TileUpdate.rect: ...".
wuk::Result<OwnedServerMessage, std::string> decode_server_message(std::span<const std::uint8_t> body);

// The exact encoded size of any message of the schema.
std::size_t encoded_length(const ProtobufCMessage &message);
inline std::size_t encoded_length(const ClientMessage &message) { return encoded_length(message.base); }

// Encodes into one buffer of exactly the encoded length; a message without a
// case gives no bytes. Cannot fail.
std::vector<std::uint8_t> encode(const ClientMessage &message);

// Resets a message to its defaults (numbers 0, flags false, strings empty,
// lists empty, message fields absent, choices unset). For messages built by
// the caller, whose parts the caller owns: nothing is freed.
void clear(ProtobufCMessage &message);
// Clears a decoded message, freeing what it held.
void clear(OwnedServerMessage &message);

// "Type { field: value, ... }" with every field in declaration order; message
// fields as Some(...) or None, lists in brackets, strings quoted, enumerations
// by value name (or the plain number when it is not a listed value), and a
// choice as "msg: Some(Case(Case { ... }))" or "msg: None".
std::string debug_text(const ProtobufCMessage &message);
inline std::string debug_text(const ServerMessage &message) { return debug_text(message.base); }
inline std::string debug_text(const ClientMessage &message) { return debug_text(message.base); }

// Text-name lookups, exact (case-sensitive, whole text): "WINDOW_CLOSE" -> 2.
std::optional<std::int32_t> window_data_update_from_text_name(std::string_view name);
std::optional<std::int32_t> window_data_attributes_from_text_name(std::string_view name);
std::optional<std::int32_t> seamless_command_from_text_name(std::string_view name);
std::optional<std::int32_t> seamless_server_command_from_text_name(std::string_view name);

}  // namespace zul::display::protocol
