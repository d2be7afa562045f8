/*
 * Puts typed C++ calls in front of the schema's generated protobuf-c code. Received bytes go
 * through the checked decoder and come out as a unique_ptr whose deleter frees them through
 * protobuf-c; outgoing messages are measured first, then packed into a vector of that size. Debug
 * texts and name lookups work from the generated descriptors, so no tables are kept here.
 */
#include "protocol/protocol.h"

#include <wuk/wire/protobuf_debug.h>
#include <wuk/wire/protobuf_decode.h>
#include <zul/core/utf8.hpp>

namespace zul::display::protocol {
namespace {

// The schema's only choice is the envelopes' `msg`; errors and debug texts
// name a member by it.
constexpr const char *kChoiceName = "msg";

// Labels a member of the oneof "msg" in debug texts, in place of its own field name.
const char *field_label(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *field) {
  return (field->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) ? kChoiceName : field->name;
}

std::optional<std::int32_t> lookup(const ProtobufCEnumDescriptor &descriptor, std::string_view name) {
  // protobuf-c's lookup takes a C string: a text with a NUL inside is no name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, so the name is copied to get a terminated C string.
  const std::string text(name);
  if (const ProtobufCEnumValue *v = protobuf_c_enum_descriptor_get_value_by_name(&descriptor, text.c_str()))
    return v->value;
  return std::nullopt;
}

}  // namespace

void MessageDeleter::operator()(Zul__Display__ServerMessage *message) const noexcept {
  zul__display__server_message__free_unpacked(message, nullptr);
}

namespace {
bool display_protocol_utf8_valid(std::string_view text) noexcept { return zul::utf8_valid(text); }
}  // namespace

wuk::Result<OwnedServerMessage, std::string> decode_server_message(std::span<const std::uint8_t> body) {
  // The checked decode the channels share: the walker's errors, repeated
  // members merged as protobuf does, unknown fields dropped, strings UTF-8.
  auto decoded = wuk::wire::protobuf::decode_checked(&zul__display__server_message__descriptor, body, kChoiceName,
                                                     display_protocol_utf8_valid);
  if (decoded.is_err()) return wuk::err(std::move(decoded).error());
  // The generated struct starts with its ProtobufCMessage base, so the cast keeps the address;
  // release() hands the message to MessageDeleter, leaving one owner.
  return OwnedServerMessage(reinterpret_cast<ServerMessage *>(std::move(decoded).value().release()));
}

std::size_t encoded_length(const ProtobufCMessage &message) { return protobuf_c_message_get_packed_size(&message); }

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> out(encoded_length(message));
  // With 0 bytes to write there is nothing to pack, and an empty vector's data() may be null.
  if (!out.empty()) protobuf_c_message_pack(&message.base, out.data());
  return out;
}

void clear(ProtobufCMessage &message) { protobuf_c_message_init(message.descriptor, &message); }

void clear(OwnedServerMessage &message) {
  static const std::uint8_t empty = 0;
  // Unpacking zero bytes yields a fresh default message; the static byte only gives that call a
  // non-null pointer. reset() then frees the previous message.
  message.reset(zul__display__server_message__unpack(nullptr, 0, &empty));
}

std::string debug_text(const ProtobufCMessage &message) {
  return wuk::wire::protobuf::debug_text(message, field_label);
}

std::optional<std::int32_t> window_data_update_from_text_name(std::string_view name) {
  return lookup(zul__display__seamless_data__window_data_update__descriptor, name);
}
std::optional<std::int32_t> window_data_attributes_from_text_name(std::string_view name) {
  return lookup(zul__display__seamless_data__window_data_attributes__descriptor, name);
}
std::optional<std::int32_t> seamless_command_from_text_name(std::string_view name) {
  return lookup(zul__display__seamless_command__command__descriptor, name);
}
std::optional<std::int32_t> seamless_server_command_from_text_name(std::string_view name) {
  return lookup(zul__display__seamless_server_command__command__descriptor, name);
}

}  // namespace zul::display::protocol
