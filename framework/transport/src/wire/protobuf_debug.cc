/*
 * Renders a protobuf-c message as readable text, using its descriptor to find the fields in the
 * generated struct. debug_append_message writes the name and the fields in descriptor order, and
 * debug_append_value writes one value, calling back for nested messages. The debug_* helpers turn
 * descriptor offsets into typed reads. The message must have its descriptor set and match it,
 * because the offsets are followed without checks.
 */
#include <wuk/wire/protobuf_debug.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <wuk/runtime/quote.h>

namespace wuk::wire::protobuf {
namespace {

// T must be the type actually stored at the offset, since nothing here can verify it. The
// reference points into the message and lives no longer than it does.
template <class T>
const T &debug_member(const ProtobufCMessage &message, unsigned offset) {
  return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(&message) + offset);
}

// Members of one one-of share the word that holds its case.
bool debug_in_oneof(const ProtobufCFieldDescriptor &field) { return field.flags & PROTOBUF_C_FIELD_FLAG_ONEOF; }

// For a one-of member, the quantifier is the shared 32-bit case word holding the tag of the member
// that is set, so at most one member matches.
bool debug_oneof_member_set(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  return debug_member<std::uint32_t>(message, field.quantifier_offset) == field.id;
}

// Valid for repeated fields only: there the quantifier is a size_t count, while for one-of members
// the same descriptor entry leads to the case word.
std::size_t debug_repeated_count(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field) {
  return debug_member<std::size_t>(message, field.quantifier_offset);
}

// Stride of a repeated field's array. Strings and messages are stored as pointers, so their stride
// is that of a pointer and not of the content.
std::size_t debug_element_size(const ProtobufCFieldDescriptor &field) {
  switch (field.type) {
    case PROTOBUF_C_TYPE_INT32: case PROTOBUF_C_TYPE_SINT32: case PROTOBUF_C_TYPE_SFIXED32:
    case PROTOBUF_C_TYPE_UINT32: case PROTOBUF_C_TYPE_FIXED32: case PROTOBUF_C_TYPE_FLOAT:
    case PROTOBUF_C_TYPE_ENUM: return 4;
    case PROTOBUF_C_TYPE_BOOL: return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_INT64: case PROTOBUF_C_TYPE_SINT64: case PROTOBUF_C_TYPE_SFIXED64:
    case PROTOBUF_C_TYPE_UINT64: case PROTOBUF_C_TYPE_FIXED64: case PROTOBUF_C_TYPE_DOUBLE: return 8;
    case PROTOBUF_C_TYPE_STRING: return sizeof(char *);
    case PROTOBUF_C_TYPE_BYTES: return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE: return sizeof(ProtobufCMessage *);
  }
  return 0;
}

// Address of element i of a field (i = 0 for a singular field).
const void *debug_element(const ProtobufCMessage &message, const ProtobufCFieldDescriptor &field, std::size_t i) {
  // A singular value lies in the struct itself. A repeated field holds a pointer to a separate
  // array: element 3 of an int32 field is 12 bytes past that pointer.
  if (field.label != PROTOBUF_C_LABEL_REPEATED) return reinterpret_cast<const char *>(&message) + field.offset;
  return debug_member<const char *>(message, field.offset) + i * debug_element_size(field);
}

// "WINDOWDATA_STATE_DESTROYED" -> "WindowdataStateDestroyed".
std::string debug_camel_case(std::string_view upper_snake) {
  std::string out;
  bool start = true;
  for (char c : upper_snake) {
    if (c == '_') {
      start = true;
      continue;
    }
    const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
    // A letter that starts a word is raised, later ones are lowered. A digit passes unchanged but
    // ends the word start, so "STATE_2D" becomes "State2d". Underscores vanish, even doubled or
    // leading ones.
    if (start && lower) c = static_cast<char>(c - 'a' + 'A');
    if (!start && upper) c = static_cast<char>(c - 'A' + 'a');
    out += c;
    start = false;
  }
  return out;
}

// Declared ahead because messages and values call each other.
void debug_append_message(std::string &out, const ProtobufCMessage &message, FieldLabel label);

// p is the address of the stored value. For strings and messages that is the address of a pointer,
// hence the extra dereference in those cases.
void debug_append_value(std::string &out, const ProtobufCFieldDescriptor &field, const void *p, FieldLabel label) {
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
      // Read through its bytes: a peer's number need not be a listed value.
      std::int32_t value = 0;
      std::memcpy(&value, p, sizeof value);
      const auto *values = static_cast<const ProtobufCEnumDescriptor *>(field.descriptor);
      if (const ProtobufCEnumValue *v = protobuf_c_enum_descriptor_get_value(values, value))
        out += debug_camel_case(v->name);
      else
        out += std::to_string(value);
      break;
    }
    case PROTOBUF_C_TYPE_STRING: {
      const char *s = *static_cast<char *const *>(p);
      // A null string pointer prints like an empty string.
      out += wuk::debug_quoted(s ? s : "");
      break;
    }
    case PROTOBUF_C_TYPE_BYTES: {
      const auto &b = *static_cast<const ProtobufCBinaryData *>(p);
      out += '[';
      for (std::size_t i = 0; i < b.len; ++i) {
        if (i) out += ", ";
        // The bytes print as decimal numbers: the two bytes 0x0A 0xFF give [10, 255].
        out += std::to_string(b.data[i]);
      }
      out += ']';
      break;
    }
    case PROTOBUF_C_TYPE_MESSAGE: {
      const ProtobufCMessage *m = *static_cast<const ProtobufCMessage *const *>(p);
      if (m) debug_append_message(out, *m, label);
      break;
    }
  }
}

void debug_append_message(std::string &out, const ProtobufCMessage &message, FieldLabel label) {
  const ProtobufCMessageDescriptor *d = message.descriptor;
  out += d->short_name;
  // A message without fields is just its name, with no braces.
  if (d->n_fields == 0) return;
  out += " { ";
  bool first = true;
  for (unsigned i = 0; i < d->n_fields; ++i) {
    const ProtobufCFieldDescriptor &f = d->fields[i];
    if (debug_in_oneof(f)) {
      // Written once, at its first member.
      bool seen = false;
      // Members belong to the same one-of when they share the offset of the case word. An earlier
      // member with that offset has already written the group.
      for (unsigned j = 0; j < i && !seen; ++j)
        seen = debug_in_oneof(d->fields[j]) && d->fields[j].quantifier_offset == f.quantifier_offset;
      if (seen) continue;
      if (!first) out += ", ";
      first = false;
      out += label(d, &f);
      out += ": ";
      const ProtobufCFieldDescriptor *set = nullptr;
      // The search can start at i, since the loop above found no earlier member of this one-of.
      for (unsigned j = i; j < d->n_fields; ++j)
        if (debug_in_oneof(d->fields[j]) && d->fields[j].quantifier_offset == f.quantifier_offset &&
            debug_oneof_member_set(message, d->fields[j]))
          set = &d->fields[j];
      if (!set) {
        out += "None";
        continue;
      }
      // A message case is named after its type.
      out += "Some(";
      // The type name appears twice for a message case, as in Some(Ping(Ping { id: 1 })), because
      // the value writes its own name too. Other cases use the field name, as in Some(count(5)).
      out += set->type == PROTOBUF_C_TYPE_MESSAGE ? static_cast<const ProtobufCMessageDescriptor *>(set->descriptor)->short_name
                                                  : set->name;
      out += '(';
      debug_append_value(out, *set, debug_element(message, *set, 0), label);
      out += "))";
      continue;
    }
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    if (f.label == PROTOBUF_C_LABEL_REPEATED) {
      out += '[';
      // An empty repeated field never reads its array pointer and prints as [].
      for (std::size_t k = 0, n = debug_repeated_count(message, f); k < n; ++k) {
        if (k) out += ", ";
        debug_append_value(out, f, debug_element(message, f, k), label);
      }
      out += ']';
    } else if (f.type == PROTOBUF_C_TYPE_MESSAGE) {
      // For a singular message, presence is the pointer itself: null prints None. Scalars further
      // down print bare, without Some or None.
      const ProtobufCMessage *m = debug_member<const ProtobufCMessage *>(message, f.offset);
      if (!m) {
        out += "None";
      } else {
        out += "Some(";
        debug_append_message(out, *m, label);
        out += ')';
      }
    } else {
      debug_append_value(out, f, debug_element(message, f, 0), label);
    }
  }
  out += " }";
}

}  // namespace

std::string debug_text(const ProtobufCMessage &message, FieldLabel label) {
  std::string out;
  debug_append_message(out, message, label);
  return out;
}

}  // namespace wuk::wire::protobuf
