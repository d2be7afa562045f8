/*
 * Renders a protobuf-c message as log text by walking its descriptor, so no message type needs a
 * printer of its own. envelope_text finds the chosen one-of member and passes its body to
 * text_message_fields, which goes through text_field and text_value and comes back to itself for
 * nested messages. Values are read as raw bytes at the offsets the descriptor gives, so the C
 * types read in text_value and the sizes in text_element_size must agree with the generated
 * structs. Hiding is decided in text_field, before a value is formatted.
 */
#include "protocol/message_text.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include <wuk/runtime/quote.h>

#include "protocol/input.pb-c.h"

namespace zul::input::protocol {
namespace {

// Fields whose values stay out of logs: what the user typed, and the
// security key's answer.
struct HiddenField {
  // Compared by address, as a message type has one generated descriptor object.
  const ProtobufCMessageDescriptor *message;
  // The field's name in the schema; a rename there needs the same rename here, or the value is
  // printed again.
  const char *field;
};
const HiddenField kTextHiddenFields[] = {
    {&zul__input__key_down_event__descriptor, "character"},
    {&zul__input__key_down_event__descriptor, "physical_key"},
    {&zul__input__key_up_event__descriptor, "character"},
    {&zul__input__key_up_event__descriptor, "physical_key"},
    {&zul__input__webauthn_response__descriptor, "response"},
};

bool text_hidden(const ProtobufCMessageDescriptor *message, const ProtobufCFieldDescriptor &field) {
  for (const HiddenField &h : kTextHiddenFields)
    if (h.message == message && std::strcmp(h.field, field.name) == 0) return true;
  return false;
}

// Copies bytes out instead of casting the pointer, which keeps to the aliasing and alignment
// rules. T must be the member's exact C type, since its size decides how much is read.
template <typename T>
T text_read(const void *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// KEYBOARD -> Keyboard, LOCK_OS_SESSION -> LockOsSession; other names as
// they are.
std::string text_enum_name(const char *name) {
  // One lower-case letter is enough to return the name untouched.
  const std::string_view n(name);
  for (char c : n)
    if ((c >= 'a' && c <= 'z')) return std::string(n);
  std::string out;
  bool word_start = true;
  for (char c : n) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // Only the first character after a start or underscore keeps its case; digits pass through and
    // count as that first character, so KEY_2D becomes Key2d.
    out.push_back(word_start || c < 'A' || c > 'Z' ? c : static_cast<char>(c - 'A' + 'a'));
    word_start = false;
  }
  return out;
}

// A result of only digits and sign, such as "3", gets ".0"; "0.5", "1e+20", "inf" and "nan"
// contain another character and stay as they are.
void text_double(std::string &out, double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  out += s;
}

void text_message_fields(std::string &out, const ProtobufCMessage &message);

// One value of `field` at `at` (an element of a repeated field or the field
// itself).
void text_value(std::string &out, const ProtobufCFieldDescriptor &field, const void *at) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_SINT32:
    case PROTOBUF_C_TYPE_SFIXED32: out += fmt::format("{}", text_read<std::int32_t>(at)); break;
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_FIXED32: out += fmt::format("{}", text_read<std::uint32_t>(at)); break;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64: out += fmt::format("{}", text_read<std::int64_t>(at)); break;
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64: out += fmt::format("{}", text_read<std::uint64_t>(at)); break;
    // The float widens to double first, so 0.1f prints as 0.10000000149011612.
    case PROTOBUF_C_TYPE_FLOAT: text_double(out, text_read<float>(at)); break;
    case PROTOBUF_C_TYPE_DOUBLE: text_double(out, text_read<double>(at)); break;
    case PROTOBUF_C_TYPE_BOOL: out += text_read<protobuf_c_boolean>(at) ? "true" : "false"; break;
    case PROTOBUF_C_TYPE_ENUM: {
      // The number the wire carried, also one the list does not hold.
      const std::int32_t v = text_read<std::int32_t>(at);
      const auto *e = static_cast<const ProtobufCEnumDescriptor *>(field.descriptor);
      const ProtobufCEnumValue *named = protobuf_c_enum_descriptor_get_value(e, v);
      out += named != nullptr ? text_enum_name(named->name) : fmt::format("{}", v);
      break;
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = text_read<const char *>(at);
      out += wuk::debug_quoted(s != nullptr ? s : "");
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: out += fmt::format("<{} bytes>", text_read<ProtobufCBinaryData>(at).len); break;
    case PROTOBUF_C_TYPE_MESSAGE: {
      const auto *m = text_read<const ProtobufCMessage *>(at);
      if (m == nullptr) {
        out += "none";
        break;
      }
      // Built apart so that a message that yields no text reads "{}" without inner spaces.
      std::string inner;
      text_message_fields(inner, *m);
      out += inner.empty() ? std::string("{}") : "{ " + inner + " }";
      break;
    }
  }
}

// The stride through a repeated field's array. Strings and messages are stored as pointers; the
// default of 4 covers 32-bit integers, floats and enumerations.
std::size_t text_element_size(const ProtobufCFieldDescriptor &field) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_SINT64:
    case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64:
    case PROTOBUF_C_TYPE_FIXED64:
    case PROTOBUF_C_TYPE_DOUBLE: return 8;
    case PROTOBUF_C_TYPE_STRING:
    case PROTOBUF_C_TYPE_MESSAGE: return sizeof(void *);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    default: return 4;
  }
}

void text_field(std::string &out, const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  const auto *base = reinterpret_cast<const std::uint8_t *>(&message);
  out += field.name;
  out += ": ";
  if (field.label == PROTOBUF_C_LABEL_REPEATED) {
    const std::size_t n = text_read<std::size_t>(base + field.quantifier_offset);
    // Tested before the brackets are opened, so a hidden list does not even reveal its length.
    if (text_hidden(message.descriptor, field)) {
      out += "<hidden>";
      return;
    }
    const auto *elements = text_read<const std::uint8_t *>(base + field.offset);
    const std::size_t size = text_element_size(field);
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      text_value(out, field, elements + i * size);
    }
    out += ']';
    return;
  }
  // A hidden sub-message is replaced whole here; its inner fields have no table entries and would
  // be printed if the walk went into it.
  if (text_hidden(message.descriptor, field)) {
    // An absent sub-message hides nothing.
    const bool absent = field.type == PROTOBUF_C_TYPE_MESSAGE && text_read<const void *>(base + field.offset) == nullptr;
    out += absent ? "none" : "<hidden>";
    return;
  }
  text_value(out, field, base + field.offset);
}

// "a: 1, b: 2" (members of a one-of only when chosen).
void text_message_fields(std::string &out, const ProtobufCMessage &message) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  const auto *base = reinterpret_cast<const std::uint8_t *>(&message);
  bool first = true;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &field = d->fields[i];
    // The members of a one-of share storage, and the quantifier holds the number of the chosen
    // one. Reading another member would take the chosen one's bytes for the wrong type.
    if ((field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) != 0 &&
        text_read<std::uint32_t>(base + field.quantifier_offset) != field.id)
      continue;
    if (!first) out += ", ";
    first = false;
    text_field(out, message, field);
  }
}

}  // namespace

std::string envelope_text(const ProtobufCMessage &message) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  const auto *base = reinterpret_cast<const std::uint8_t *>(&message);
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &field = d->fields[i];
    if ((field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF) == 0 || field.type != PROTOBUF_C_TYPE_MESSAGE ||
        text_read<std::uint32_t>(base + field.quantifier_offset) != field.id)
      continue;
    const auto *body = text_read<const ProtobufCMessage *>(base + field.offset);
    // The name comes from the field's descriptor, not from the body, so it is available even when
    // the body pointer is null.
    const auto *body_type = static_cast<const ProtobufCMessageDescriptor *>(field.descriptor);
    std::string out = body_type->short_name;
    out += '(';
    if (body != nullptr) text_message_fields(out, *body);
    out += ')';
    return out;
  }
  return "None";
}

}  // namespace zul::input::protocol
