#include <wuk/wire/protobuf_decode.h>

#include <algorithm>
#include <map>
#include <vector>

#include <wuk/wire/protobuf_check.h>

namespace wuk::wire::protobuf {
namespace {

thread_local const char *decode_choice_name = "msg";

const char *decode_field_label(const ProtobufCMessageDescriptor *, const ProtobufCFieldDescriptor *field) {
  return (field->flags & PROTOBUF_C_FIELD_FLAG_ONEOF) ? decode_choice_name : field->name;
}

template <class T>
const T &decode_member(const ProtobufCMessage &message, unsigned offset) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&message) + offset);
}

bool decode_oneof_set(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  return decode_member<std::uint32_t>(message, field.quantifier_offset) == field.id;
}

// Element i of a string or message field (i = 0 for a singular field).
const void *decode_element(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field, std::size_t i) {
  if (field.label != PROTOBUF_C_LABEL_REPEATED) return reinterpret_cast<const char *>(&message) + field.offset;
  const char *array = decode_member<const char *>(message, field.offset);
  return array + i * sizeof(void *);
}

// The path of the first string that is not UTF-8, innermost level first
// ("CursorImage.name: PointerCursors.cursor_images: ServerMessage.msg: ").
std::optional<std::string> invalid_utf8_path(const ProtobufCMessage &message,
                                             bool (*utf8_valid)(std::string_view) noexcept) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    if (f.type != PROTOBUF_C_TYPE_STRING && f.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if ((f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) && !decode_oneof_set(message, f)) continue;
    const std::size_t n =
        f.label == PROTOBUF_C_LABEL_REPEATED ? decode_member<std::size_t>(message, f.quantifier_offset) : 1;
    for (std::size_t k = 0; k < n; ++k) {
      const void *p = decode_element(message, f, k);
      std::optional<std::string> inner;
      if (f.type == PROTOBUF_C_TYPE_STRING) {
        const char *s = *static_cast<char *const *>(p);
        if (s && !utf8_valid(s)) inner = "";
      } else if (const auto *m = *static_cast<const ProtobufCMessage *const *>(p)) {
        inner = invalid_utf8_path(*m, utf8_valid);
      }
      if (inner) return *inner + d->short_name + "." + decode_field_label(d, &f) + ": ";
    }
  }
  return std::nullopt;
}

// ---- merging repeated singular message fields, dropping unknown ones ------
//
// protobuf merges a singular message field that occurs more than once (the
// second body into the first); protobuf-c keeps the last occurrence. For
// bodies that passed the walker, the occurrences are joined into one (a
// merge is the parse of the concatenated bodies), recursively. Choice members
// are left to merge_oneof_messages: a change of case clears.

struct DecodeField {
  std::uint32_t tag;
  int wire;
  std::span<const std::uint8_t> raw;   // key and value as received
  std::span<const std::uint8_t> body;  // length-delimited value
};

std::uint64_t decode_read_varint(std::span<const std::uint8_t> &in) {
  std::uint64_t v = 0;
  for (int shift = 0; !in.empty() && shift < 64; shift += 7) {
    const std::uint8_t b = in[0];
    in = in.subspan(1);
    v |= std::uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

void decode_put_varint(std::vector<std::uint8_t> &out, std::uint64_t n) {
  do {
    const std::uint8_t b = n & 0x7F;
    n >>= 7;
    out.push_back(n ? (b | 0x80) : b);
  } while (n);
}

std::optional<DecodeField> decode_next_field(std::span<const std::uint8_t> &in) {
  if (in.empty()) return std::nullopt;
  const auto start = in;
  const std::uint64_t key = decode_read_varint(in);
  DecodeField f{static_cast<std::uint32_t>(key >> 3), static_cast<int>(key & 7), {}, {}};
  switch (f.wire) {
    case 0: decode_read_varint(in); break;
    case 1: in = in.subspan(std::min<std::size_t>(8, in.size())); break;
    case 5: in = in.subspan(std::min<std::size_t>(4, in.size())); break;
    case 2: {
      const std::uint64_t len = decode_read_varint(in);
      f.body = in.subspan(0, std::min<std::uint64_t>(len, in.size()));
      in = in.subspan(f.body.size());
      break;
    }
    default: in = {}; break;
  }
  f.raw = start.subspan(0, start.size() - in.size());
  return f;
}

const ProtobufCFieldDescriptor *decode_message_field(const ProtobufCMessageDescriptor *d, const DecodeField &f) {
  if (f.wire != 2) return nullptr;
  const ProtobufCFieldDescriptor *fd = protobuf_c_message_descriptor_get_field(d, f.tag);
  return fd && fd->type == PROTOBUF_C_TYPE_MESSAGE ? fd : nullptr;
}

bool decode_singular(const ProtobufCFieldDescriptor *fd) {
  return fd->label != PROTOBUF_C_LABEL_REPEATED && !(fd->flags & PROTOBUF_C_FIELD_FLAG_ONEOF);
}

// Whether some singular message field occurs twice, or a field the schema
// does not know occurs, at any depth; allocates nothing (a field's index in
// its descriptor marks it as seen). Unknown fields are dropped before
// protobuf-c sees them: it would keep each as a record of its own (some 25
// bytes for a two-byte field), which nothing here reads, so a peer could
// make a message decode into many times its size.
bool needs_merge(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> body) {
  std::uint64_t seen = 0;
  while (auto f = decode_next_field(body)) {
    if (protobuf_c_message_descriptor_get_field(d, f->tag) == nullptr) return true;
    const ProtobufCFieldDescriptor *fd = decode_message_field(d, *f);
    if (!fd) continue;
    if (decode_singular(fd)) {
      const auto index = static_cast<unsigned>(fd - d->fields);
      const std::uint64_t bit = index < 64 ? std::uint64_t{1} << index : 0;
      if (!bit || (seen & bit)) return true;
      seen |= bit;
    }
    if (needs_merge(static_cast<const ProtobufCMessageDescriptor *>(fd->descriptor), f->body)) return true;
  }
  return false;
}

void append_merged(const ProtobufCMessageDescriptor *d, std::span<const std::uint8_t> body,
                   std::vector<std::uint8_t> &out) {
  std::vector<DecodeField> fields;
  while (auto f = decode_next_field(body)) fields.push_back(*f);
  struct Occurrences {
    std::size_t last = 0;
    std::vector<std::span<const std::uint8_t>> bodies;
  };
  std::map<std::uint32_t, Occurrences> singular_fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ProtobufCFieldDescriptor *fd = decode_message_field(d, fields[i]);
    if (!fd || !decode_singular(fd)) continue;
    auto &o = singular_fields[fields[i].tag];
    o.last = i;
    o.bodies.push_back(fields[i].body);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const DecodeField &f = fields[i];
    const ProtobufCFieldDescriptor *fd = decode_message_field(d, f);
    if (!fd) {
      if (protobuf_c_message_descriptor_get_field(d, f.tag) != nullptr) out.insert(out.end(), f.raw.begin(), f.raw.end());
      continue;
    }
    std::vector<std::uint8_t> joined;
    if (decode_singular(fd)) {
      const auto &o = singular_fields[f.tag];
      if (o.last != i) continue;
      for (const auto &piece : o.bodies) joined.insert(joined.end(), piece.begin(), piece.end());
    } else {
      joined.assign(f.body.begin(), f.body.end());
    }
    std::vector<std::uint8_t> inner;
    append_merged(static_cast<const ProtobufCMessageDescriptor *>(fd->descriptor), joined, inner);
    decode_put_varint(out, (std::uint64_t{f.tag} << 3) | 2);
    decode_put_varint(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
  }
}

}  // namespace

wuk::Result<UnpackedMessage, std::string> decode_checked(const ProtobufCMessageDescriptor *descriptor,
                                                         std::span<const std::uint8_t> bytes, const char *choice,
                                                         bool (*utf8_valid)(std::string_view) noexcept,
                                                         ProtobufCAllocator *allocator) {
  decode_choice_name = choice;
  CheckedShape shape;
  if (auto error = check(descriptor, bytes, decode_field_label, shape)) return wuk::err(std::move(*error));
  // The repairs below run only where the walk saw their need: a body in the
  // usual form goes to protobuf-c as received.
  std::optional<std::vector<std::uint8_t>> shortened;
  if (shape.long_prefixes) shortened = shorten_prefixes(descriptor, bytes);
  if (shortened) bytes = *shortened;
  std::optional<std::vector<std::uint8_t>> merged;
  if (shape.oneof_repeated) {
    std::vector<std::uint32_t> cases;
    for (unsigned i = 0; i < descriptor->n_fields; ++i)
      if (descriptor->fields[i].flags & PROTOBUF_C_FIELD_FLAG_ONEOF) cases.push_back(descriptor->fields[i].id);
    merged = merge_oneof_messages(bytes, cases);
  }
  if (merged) bytes = *merged;
  std::vector<std::uint8_t> fields_merged;
  const bool rewritten = shortened.has_value() || merged.has_value();
  if (rewritten ? needs_merge(descriptor, bytes) : shape.repeated_or_unknown) {
    append_merged(descriptor, bytes, fields_merged);
    bytes = fields_merged;
  }
  // protobuf-c reads a NULL pointer of length 0 as an empty message.
  static const std::uint8_t empty = 0;
  UnpackedMessage message(
      protobuf_c_message_unpack(descriptor, allocator, bytes.size(), bytes.empty() ? &empty : bytes.data()),
      UnpackedDeleter{allocator});
  if (!message)
    return wuk::err("failed to decode Protobuf message: " + std::string(descriptor->short_name) +
                    ": invalid encoding");
  if (auto path = invalid_utf8_path(*message, utf8_valid))
    return wuk::err("failed to decode Protobuf message: " + *path + "invalid string value: data is not UTF-8 encoded");
  return message;
}

ProtobufCMessage *decode_checked_raw(const ProtobufCMessageDescriptor *descriptor, const std::uint8_t *body,
                                     std::size_t size, const char *choice,
                                     bool (*utf8_valid)(std::string_view) noexcept, ProtobufCAllocator *allocator,
                                     std::string &error) {
  auto decoded = decode_checked(descriptor, std::span<const std::uint8_t>(body, size), choice, utf8_valid, allocator);
  if (decoded.is_err()) {
    error = std::move(decoded).error();
    return nullptr;
  }
  return std::move(decoded).value().release();
}

}  // namespace wuk::wire::protobuf
