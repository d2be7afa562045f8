// The debug text of any protobuf-c message, read from its descriptor (the
// walker of protobuf_check.h reads the same descriptors): what errors and
// log lines show of a decoded peer message.
#pragma once

#include <protobuf-c/protobuf-c.h>

#include <string>

#include <wuk/wire/protobuf_check.h>

namespace wuk::wire::protobuf {

// "Type { field: value, ... }" with every field in declaration order
// ("Type" alone for a message without fields); message fields as Some(...)
// or None, lists in brackets, strings quoted and escaped, bytes as a list of
// numbers, enumerations by value name in camel case ("LAYER_TILES" ->
// "LayerTiles"; the plain number when it is not a listed value). A one-of
// is written once, where its first member stands, under the name `label`
// gives its members: "msg: Some(Case(Case { ... }))" (a message case, named
// by its type) or "msg: Some(field(value))", or "msg: None".
std::string debug_text(const ProtobufCMessage &message, FieldLabel label);

}  // namespace wuk::wire::protobuf
