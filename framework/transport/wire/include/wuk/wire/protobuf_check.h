// What the protobuf-c codec leaves to us when decoding peer input: an error
// that names the message and field at fault (protobuf-c only says "failed"),
// and the protobuf rule that repeated occurrences of one message field merge,
// which protobuf-c does not follow inside a one-of (it keeps the last one).
// Shared by the stream control messages, the legacy control datagram and the
// channel protocols above the transport.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wuk::wire::protobuf {

// The name errors give a field: a one-of member is named by its one-of.
using FieldLabel = const char *(*)(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *);

// Walks the encoding against the descriptor (wire types, lengths, nesting up
// to a depth of 100). Nothing when it is sound; otherwise the text
// "failed to decode Protobuf message: {Message}.{field}: ...: {problem}".
std::optional<std::string> check(const ProtobufCMessageDescriptor *descriptor, std::span<const std::uint8_t> bytes,
                                 FieldLabel label);

// What the walk saw that decoding has to repair, so that a sound body in the
// usual form is read once before protobuf-c unpacks it.
struct CheckedShape {
  bool long_prefixes = false;        // a key or length longer than protobuf-c reads
  bool repeated_or_unknown = false;  // a singular message field twice, or a field the schema lacks, at any depth
  bool oneof_repeated = false;       // a top-level one-of member twice in a row (length-delimited)
  bool strings = false;              // a string field occurs, at any depth (its text needs a UTF-8 check)
};
std::optional<std::string> check(const ProtobufCMessageDescriptor *descriptor, std::span<const std::uint8_t> bytes,
                                 FieldLabel label, CheckedShape &shape);

// For an encoding that passed `check`: the same encoding with every key and
// every length prefix in its shortest form, in nested messages the
// descriptor knows too; nothing when none is longer than protobuf-c reads
// (5 bytes) and the bytes serve as they are. The walk accepts the up to
// 10-byte forms that protobuf allows; protobuf-c would refuse them.
std::optional<std::vector<std::uint8_t>> shorten_prefixes(const ProtobufCMessageDescriptor *descriptor,
                                                          std::span<const std::uint8_t> bytes);

// For an encoding that passed `check`: where the top-level one-of made of
// `oneof_tags` (message fields) ends on a member that occurs more than once
// since the last change of member, the bytes protobuf-c must be given to
// merge those occurrences as protobuf does; nothing when the bytes serve as
// they are.
std::optional<std::vector<std::uint8_t>> merge_oneof_messages(std::span<const std::uint8_t> bytes,
                                                              std::span<const std::uint32_t> oneof_tags);

}  // namespace wuk::wire::protobuf
