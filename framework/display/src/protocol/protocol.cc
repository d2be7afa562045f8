#include "protocol/protocol.h"


#include <algorithm>
#include <map>

#include <wuk/wire/protobuf_check.h>
#include <wuk/wire/protobuf_debug.h>
#include <zul/core/utf8.hpp>

namespace zul::display::protocol {
namespace {

// The schema's only choice is the envelopes' `msg`; errors and debug texts
// name a member by it.
constexpr const char *kChoiceName = "msg";

const char *field_label(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *field) {
  return (field->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) ? kChoiceName : field->name;
}

template <class T>
const T &member(const ProtobufCMessage &message, unsigned offset) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&message) + offset);
}

bool oneof_member_set(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  return member<std::uint32_t>(message, field.quantifier_offset) == field.id;
}

std::size_t repeated_count(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  return member<std::size_t>(message, field.quantifier_offset);
}

// Address of element i of a field (i = 0 for a singular field).
const void *element(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field, std::size_t i) {
  if (field.label != PROTOBUF_C_LABEL_REPEATED) return reinterpret_cast<const char *>(&message) + field.offset;
  const char *array = member<const char *>(message, field.offset);
  std::size_t size = 0;
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32: case PROTOBUF_C_TYPE_SINT32: case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32: case PROTOBUF_C_TYPE_FIXED32: case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_ENUM: size = 4; break;
    case PROTOBUF_C_TYPE_BOOL: size = sizeof(protobuf_c_boolean); break;
    case PROTOBUF_C_TYPE_INT64: case PROTOBUF_C_TYPE_SINT64: case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64: case PROTOBUF_C_TYPE_FIXED64: case PROTOBUF_C_TYPE_DOUBLE: size = 8; break;
    case PROTOBUF_C_TYPE_STRING: size = sizeof(char *); break;
    case PROTOBUF_C_TYPE_BYTES: size = sizeof(ProtobufCBinaryData); break;
    case PROTOBUF_C_TYPE_MESSAGE: size = sizeof(ProtobufCMessage *); break;
  }
  return array + i * size;
}

// Strings must be UTF-8; protobuf-c does not check. The path names the field
// at fault as the walker's errors do, innermost level first
// ("DisplayHead.name: DisplayLayout.display_heads: ServerMessage.msg: ").
std::optional<std::string> invalid_utf8_path(const ProtobufCMessage &message) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    if (f.type != PROTOBUF_C_TYPE_STRING && f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) && !oneof_member_set(message, f)) continue;
    const std::size_t n = f.label == PROTOBUF_C_LABEL_REPEATED ? repeated_count(message, f) : 1;
    for (std::size_t k = 0; k < n; ++k) {
      const void *p = element(message, f, k);
      std::optional<std::string> inner;
      if (f.type == PROTOBUF_C_TYPE_STRING) {
        const char *s = *static_cast<char *const *>(p);
        if (s && !zul::utf8_valid(s)) inner = "";
      } else if (const auto *m = *static_cast<const ProtobufCMessage *const *>(p)) {
        inner = invalid_utf8_path(*m);
      }
      if (inner) return *inner + d->short_name + "." + field_label(d, &f) + ": ";
    }
  }
  return std::nullopt;
}

// ---- merging repeated singular message fields ---------------------------
//
// protobuf merges a singular message field that occurs more than once (the
// second body into the first); protobuf-c keeps the last occurrence. For
// bodies that passed the walker, the occurrences are joined into one (a
// merge is the parse of the concatenated bodies), recursively. Choice members
// are left to merge_oneof_messages: a change of case clears.

struct Field {
  std::uint32_t tag;
  int wire;
  std::span<const std::uint8_t> raw;   // key and value as received
  std::span<const std::uint8_t> body;  // length-delimited value
};

std::uint64_t read_varint(std::span<const std::uint8_t> &in) {
  std::uint64_t v = 0;
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    v |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

void put_varint(std::vector<std::uint8_t> &out, std::uint64_t n) {
  do {
    const std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
}

// The next field of a body that passed the walker.
std::optional<Field> next_field(std::span<const std::uint8_t> &in) {
  if (in.empty()) return std::nullopt;
  const auto start = in;
  const std::uint64_t key = read_varint(in);
  Field f{static_cast<std::uint32_t>(key >> 3), static_cast<int>(key & 7), {}, {}};
  switch (f.wire) {
    case 0: read_varint(in); break;
    case 1: in = in.subspan(std::min<std::size_t>(8, in.size())); break;
    case 5: in = in.subspan(std::min<std::size_t>(4, in.size())); break;
    case 2: {
      const std::uint64_t len = read_varint(in);
      f.body = in.subspan(0, std::min<std::uint64_t>(len, in.size()));
      in = in.subspan(f.body.size());
      break;
    }
    default: in = {}; break;
  }
  f.raw = start.subspan(0, start.size() - in.size());
  return f;
}

std::vector<Field> split_fields(std::span<const std::uint8_t> in) {
  std::vector<Field> fields;
  while (auto f = next_field(in)) fields.push_back(*f);
  return fields;
}

const ProtobufCFieldDescriptor *message_field(const ProtobufCMessageDescriptor *d, const Field &f) {
  if (f.wire != 2) return nullptr;
  const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(d, f.tag);
  return fd && fd->type == PROTOBUF_C_TYPE_MESSAGE ? fd : nullptr;
}

bool singular(const ProtobufCFieldDescriptor *fd) {
  return fd->label != PROTOBUF_C_LABEL_REPEATED && !(fd->flags & PROTOBUF_C_FIELD_FLAG_ONEOF);
}

// Whether some singular message field occurs twice at any depth. Runs on
// every received message, so it allocates nothing: a field's index in its
// descriptor marks it as seen.
bool needs_merge(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> body) {
  std::uint64_t seen = 0;
  while (auto f = next_field(body)) {
    const ProtobufCFieldDescriptor *fd = message_field(d, *f);
    if (!fd) continue;
    if (singular(fd)) {
      const auto index = static_cast<unsigned>(fd - d->fields);
      const std::uint64_t bit = index < 64 ? std::uint64_t{1} << index : 0;
      if (!bit || (seen & bit)) return true;  // (a descriptor of 64+ fields: take the slow path)
      seen |= bit;
    }
    if (needs_merge(static_cast<const ProtobufCMessageDescriptor *>(fd->descriptor), f->body)) return true;
  }
  return false;
}

void append_merged(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> body,
                   std::vector<std::uint8_t> &out) {
  const std::vector<Field> fields = split_fields(body);
  // Each singular message field is written once, where its last occurrence
  // stands, holding the bodies of all its occurrences in order.
  struct Occurrences {
    std::size_t last = 0;
    std::vector<std::span<const std::uint8_t>> bodies;
  };
  std::map<std::uint32_t, Occurrences> singular_fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ProtobufCFieldDescriptor *fd = message_field(d, fields[i]);
    if (!fd || !singular(fd)) continue;
    auto &o = singular_fields[fields[i].tag];
    o.last = i;
    o.bodies.push_back(fields[i].body);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field &f = fields[i];
    const ProtobufCFieldDescriptor *fd = message_field(d, f);
    if (!fd) {
      out.insert(out.end(), f.raw.begin(), f.raw.end());
      continue;
    }
    std::vector<std::uint8_t> joined;
    if (singular(fd)) {
      const auto &o = singular_fields[f.tag];
      if (o.last != i) continue;
      for (const auto &piece : o.bodies) joined.insert(joined.end(), piece.begin(), piece.end());
    } else {
      joined.assign(f.body.begin(), f.body.end());
    }
    std::vector<std::uint8_t> inner;
    append_merged(static_cast<const ProtobufCMessageDescriptor *>(fd->descriptor), joined, inner);
    put_varint(out, (std::uint64_t{f.tag} << 3) | 2);
    put_varint(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
  }
}

std::optional<std::int32_t> lookup(const ProtobufCEnumDescriptor &descriptor, std::string_view name) {
  // protobuf-c's lookup takes a C string: a text with a NUL inside is no name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(name);
  if (const ProtobufCEnumValue *v = protobuf_c_enum_descriptor_get_value_by_name(&descriptor, text.c_str()))
    return v->value;
  return std::nullopt;
}

}  // namespace

void MessageDeleter::operator()(Zul__Display__ServerMessage *message) const noexcept {
  zul__display__server_message__free_unpacked(message, nullptr);
}

wuk::Result<OwnedServerMessage, std::string> decode_server_message(std::span<const std::uint8_t> body) {
  const ProtobufCMessageDescriptor *descriptor = &zul__display__server_message__descriptor;
  if (auto error = wuk::wire::protobuf::check(descriptor, body, field_label)) return wuk::err(std::move(*error));
  // Keys and lengths in the longer forms protobuf allows, which protobuf-c
  // does not read, are given to it in their shortest form.
  const auto shortened = wuk::wire::protobuf::shorten_prefixes(descriptor, body);
  if (shortened) body = *shortened;
  // A case sent more than once merges into the one held, as protobuf does.
  static const std::vector<std::uint32_t> cases = [descriptor] {
    std::vector<std::uint32_t> tags;
    for (unsigned i = 0; i < descriptor->n_fields; ++i) tags.push_back(descriptor->fields[i].id);
    return tags;
  }();
  auto merged = wuk::wire::protobuf::merge_oneof_messages(body, cases);
  if (merged) body = *merged;
  std::vector<std::uint8_t> fields_merged;
  if (needs_merge(descriptor, body)) {
    append_merged(descriptor, body, fields_merged);
    body = fields_merged;
  }
  // protobuf-c reads a NULL pointer of length 0 as an empty message.
  static const std::uint8_t empty = 0;
  OwnedServerMessage message(
      zul__display__server_message__unpack(nullptr, body.size(), body.empty() ? &empty : body.data()));
  if (!message) return wuk::err(std::string("failed to decode Protobuf message: ServerMessage: invalid encoding"));
  if (auto path = invalid_utf8_path(message->base))
    return wuk::err("failed to decode Protobuf message: " + *path + "invalid string value: data is not UTF-8 encoded");
  return message;
}

std::size_t encoded_length(const ProtobufCMessage &message) { return protobuf_c_message_get_packed_size(&message); }

std::vector<std::uint8_t> encode(const ClientMessage &message) {
  std::vector<std::uint8_t> out(encoded_length(message));
  if (!out.empty()) protobuf_c_message_pack(&message.base, out.data());
  return out;
}

void clear(ProtobufCMessage &message) { protobuf_c_message_init(message.descriptor, &message); }

void clear(OwnedServerMessage &message) {
  static const std::uint8_t empty = 0;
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
