#include "wuk/runtime/quote.h"
#include "protocol/protocol.h"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>
#include <wuk/wire/protobuf_decode.h>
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

// "WINDOWDATA_STATE_DESTROYED" -> "WindowdataStateDestroyed".
std::string camel_case(std::string_view upper_snake) {
  std::string out;
  bool start = true;
  for (char c : upper_snake) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start ? g_ascii_toupper(c) : g_ascii_tolower(c);
    start = false;
  }
  return out;
}

void append_quoted(std::string &out, std::string_view text) { out += wuk::debug_quoted(text); }

void append_message(std::string &out, const ProtobufCMessage &message);

void append_value(std::string &out, const ProtobufCFieldDescriptor &field, const void *p) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32: case PROTOBUF_C_TYPE_SINT32: case PROTOBUF_C_TYPE_SFIXED32:
      out += std::to_string(*static_cast<const std::int32_t *>(p)); break;
    case PROTOBUF_C_TYPE_UINT32: case PROTOBUF_C_TYPE_FIXED32:
      out += std::to_string(*static_cast<const std::uint32_t *>(p)); break;
    case PROTOBUF_C_TYPE_INT64: case PROTOBUF_C_TYPE_SINT64: case PROTOBUF_C_TYPE_SFIXED64:
      out += std::to_string(*static_cast<const std::int64_t *>(p)); break;
    case PROTOBUF_C_TYPE_UINT64: case PROTOBUF_C_TYPE_FIXED64:
      out += std::to_string(*static_cast<const std::uint64_t *>(p)); break;
    case PROTOBUF_C_TYPE_FLOAT: out += fmt::format("{}", *static_cast<const float *>(p)); break;
    case PROTOBUF_C_TYPE_DOUBLE: out += fmt::format("{}", *static_cast<const double *>(p)); break;
    case PROTOBUF_C_TYPE_BOOL: out += *static_cast<const protobuf_c_boolean *>(p) ? "true" : "false"; break;
    case PROTOBUF_C_TYPE_ENUM: {
      const int value = *static_cast<const int *>(p);
      const auto *values = static_cast<const ProtobufCEnumDescriptor *>(field.descriptor);
      if (const ProtobufCEnumValue *v = protobuf_c_enum_descriptor_get_value(values, value))
        out += camel_case(v->name);
      else
        out += std::to_string(value);
      break;
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = *static_cast<char *const *>(p);
      append_quoted(out, s ? s : "");
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto &b = *static_cast<const ProtobufCBinaryData *>(p);
      out += '[';
      for (std::size_t i = 0; i < b.len; ++i) out += (i ? ", " : "") + std::to_string(b.data[i]);
      out += ']';
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const ProtobufCMessage *m = *static_cast<const ProtobufCMessage *const *>(p);
      if (m) append_message(out, *m);
      break;
    }
  }
}

void append_message(std::string &out, const ProtobufCMessage &message) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  out += d->short_name;
  if (d->n_fields == 0) return;
  out += " { ";
  bool first = true;
  bool choice_written = false;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    if (f.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) {
      if (choice_written) continue;
      choice_written = true;
      if (!first) out += ", ";
      first = false;
      out += kChoiceName;
      out += ": ";
      const ProtobufCFieldDescriptor *set = nullptr;
      for (unsigned j = i; j < d->n_fields; ++j)
        if ((d->fields[j].flags & PROTOBUF_C_FIELD_FLAG_ONEOF) && oneof_member_set(message, d->fields[j]))
          set = &d->fields[j];
      if (!set) {
        out += "None";
        continue;
      }
      // The case is named after its message type.
      const auto *case_type = static_cast<const ProtobufCMessageDescriptor *>(set->descriptor);
      out += "Some(";
      out += set->type == PROTOBUF_C_TYPE_MESSAGE ? case_type->short_name : set->name;
      out += '(';
      append_value(out, *set, element(message, *set, 0));
      out += "))";
      continue;
    }
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      out += '[';
      for (std::size_t k = 0, n = repeated_count(message, f); k < n; ++k) {
        if (k) out += ", ";
        append_value(out, f, element(message, f, k));
      }
      out += ']';
    } else if (f.type == PROTOBUF_C_TYPE_MESSAGE) {
      const ProtobufCMessage *m = member<const ProtobufCMessage *>(message, f.offset);
      if (!m) {
        out += "None";
      } else {
        out += "Some(";
        append_message(out, *m);
        out += ')';
      }
    } else {
      append_value(out, f, element(message, f, 0));
    }
  }
  out += " }";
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

namespace {
bool display_protocol_utf8_valid(std::string_view text) noexcept { return zul::utf8_valid(text); }
}  // namespace

wuk::Result<OwnedServerMessage, std::string> decode_server_message(std::span<const std::uint8_t> body) {
  // The checked decode the channels share: the walker's errors, repeated
  // members merged as protobuf does, unknown fields dropped, strings UTF-8.
  auto decoded = wuk::wire::protobuf::decode_checked(&zul__display__server_message__descriptor, body, kChoiceName,
                                                     display_protocol_utf8_valid);
  if (decoded.is_err()) return wuk::err(std::move(decoded).error());
  return OwnedServerMessage(reinterpret_cast<ServerMessage *>(std::move(decoded).value().release()));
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
  std::string out;
  append_message(out, message);
  return out;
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
