// Decoding a peer's protobuf message with protobuf-c as protobuf itself
// would: the walker of protobuf_check.h first (errors that name the field
// path), keys and lengths given to protobuf-c in their shortest form,
// repeated occurrences of a one-of case and of singular message fields
// merged, and strings checked for UTF-8 (protobuf-c checks none of this).
// The channel protocols above the transport decode their server envelopes
// through it.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <wuk/runtime/result.h>

namespace wuk::wire::protobuf {

// An enumeration field as the int32 the wire carried, read through its
// bytes: protobuf-c keeps any number a peer sends, also one the C
// enumeration does not list, and such a number is no value of the enum type
// (reading the field as one is undefined behaviour).
template <typename E>
std::int32_t enum_field_value(const E &field) noexcept {
  static_assert(sizeof(E) == sizeof(std::int32_t));
  std::int32_t value = 0;
  std::memcpy(&value, &field, sizeof value);
  return value;
}

// Frees with the allocator the message was decoded with (null: protobuf-c's
// default).
struct UnpackedDeleter {
  ProtobufCAllocator *allocator = nullptr;
  void operator()(ProtobufCMessage *message) const noexcept { protobuf_c_message_free_unpacked(message, allocator); }
};
using UnpackedMessage = std::unique_ptr<ProtobufCMessage, UnpackedDeleter>;

// Decodes `bytes` as a top-level message of `descriptor` whose one-of (if
// any) is named `choice` in error paths. An empty body gives the message
// with every field at its default. Failures read
// "failed to decode Protobuf message: {Message}.{field}: ...: {problem}";
// a string that is not UTF-8 (as `utf8_valid` judges) fails with
// "invalid string value: data is not UTF-8 encoded" at its path.
__attribute__((visibility("default"))) wuk::Result<UnpackedMessage, std::string> decode_checked(const ProtobufCMessageDescriptor *descriptor,
                                                         std::span<const std::uint8_t> bytes, const char *choice,
                                                         bool (*utf8_valid)(std::string_view) noexcept,
                                                         ProtobufCAllocator *allocator = nullptr);

// The same in the raw form a channel's message stream takes: the message
// (freed with `allocator`), or null with the failure's text in `error`.
ProtobufCMessage *decode_checked_raw(const ProtobufCMessageDescriptor *descriptor, const std::uint8_t *body,
                                     std::size_t size, const char *choice,
                                     bool (*utf8_valid)(std::string_view) noexcept, ProtobufCAllocator *allocator,
                                     std::string &error);

}  // namespace wuk::wire::protobuf
