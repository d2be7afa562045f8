// ZulMessage: the framed form of a channel-layer message.
#include <zul/zul-message.h>

#include <cstring>

#include <zul/core/gtype.h>
#include <zul/zul-channel-utils.h>

#include "c_preconditions.h"
#include "zul/message-private.h"

struct _ZulMessage {
  gint ref_count;
  const ProtobufCMessageDescriptor *descriptor;
  GBytes *header_and_body;
  GBytes *binary_payload;
  GBytes *binary_payload_padding;
  ZulReliabilityFlags reliability_flags;
  guint32 valid_ranges_length;
  GBytes *binary_payload_valid_ranges;
  GBytes *valid_ranges_padding;
  ProtobufCMessage *unpacked_body;
};

namespace {

const guint8 kZeros[8] = {0};

// Static zero bytes: padding costs no allocation of content.
GBytes *padding_for(gsize length) { return g_bytes_new_static(kZeros, ZUL_MESSAGE_PAD_LENGTH(length)); }

guint32 read_word(GBytes *bytes, gsize offset) {
  const auto *data = static_cast<const guint8 *>(g_bytes_get_data(bytes, nullptr));
  return static_cast<guint32>(data[offset]) | (static_cast<guint32>(data[offset + 1]) << 8) |
         (static_cast<guint32>(data[offset + 2]) << 16) | (static_cast<guint32>(data[offset + 3]) << 24);
}

void write_word(guint8 *data, guint32 value) {
  for (int i = 0; i < 4; i++) data[i] = static_cast<guint8>(value >> (8 * i));
}

ZulMessage *allocate() {
  auto *message = g_slice_new0(ZulMessage);
  message->ref_count = 1;
  return message;
}

void attach_valid_ranges(ZulMessage *message, GBytes *valid_ranges) {
  if (valid_ranges == nullptr || message->reliability_flags == 0) return;
  const gsize length = g_bytes_get_size(valid_ranges);
  message->binary_payload_valid_ranges = g_bytes_ref(valid_ranges);
  message->valid_ranges_padding = padding_for(length);
  message->valid_ranges_length = static_cast<guint32>(length);
}

void attach_payload(ZulMessage *message, GBytes *binary_payload) {
  g_assert(message->binary_payload == nullptr);
  if (binary_payload == nullptr || g_bytes_get_size(binary_payload) == 0) return;
  message->binary_payload = g_bytes_ref(binary_payload);
  message->binary_payload_padding = padding_for(g_bytes_get_size(binary_payload));
}

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_message_get_type, "ZulMessage", zul_message_ref, zul_message_unref)

ZulMessage *zul_message_new(ZulReliabilityFlags reliability_flags, const ProtobufCMessage *body,
                            GBytes *binary_payload, GBytes *valid_ranges) {
  ZulMessage *message = allocate();
  ZulProtobufCBuffer *buffer = zul_protobuf_c_buffer_new();
  g_byte_array_append(buffer->data, kZeros, ZUL_MESSAGE_HEADER_LEN);
  gsize body_length = 0;
  if (body != nullptr) {
    message->descriptor = body->descriptor;
    body_length = protobuf_c_message_pack_to_buffer(body, &buffer->base);
    g_byte_array_append(buffer->data, kZeros, ZUL_MESSAGE_PAD_LENGTH(body_length));
  }
  const gsize payload_length = binary_payload != nullptr ? g_bytes_get_size(binary_payload) : 0;
  // The header words are written before the bytes become immutable.
  write_word(buffer->data->data, static_cast<guint32>(body_length));
  write_word(buffer->data->data + 4, static_cast<guint32>(payload_length));
  message->header_and_body = zul_protobuf_c_buffer_free_to_bytes(buffer);
  message->reliability_flags = reliability_flags;
  attach_payload(message, binary_payload);
  attach_valid_ranges(message, valid_ranges);
  return message;
}

ZulMessage *zul_message_new_wrapped(ZulReliabilityFlags reliability_flags,
                                    const ProtobufCMessageDescriptor *union_descriptor, const ProtobufCMessage *body,
                                    GBytes *binary_payload, GBytes *valid_ranges) {
  g_return_val_if_fail(body != NULL, NULL);
  g_return_val_if_fail(union_descriptor != NULL, NULL);
  const ProtobufCFieldDescriptor *body_field_descriptor = nullptr;
  for (unsigned i = 0; i < union_descriptor->n_fields; i++) {
    const ProtobufCFieldDescriptor *field = &union_descriptor->fields[i];
    if (field->type == PROTOBUF_C_TYPE_MESSAGE && field->descriptor == body->descriptor) {
      body_field_descriptor = field;
      break;
    }
  }
  g_return_val_if_fail(body_field_descriptor != NULL, NULL);

  ProtobufCAllocator *allocator = zul_protobuf_c_allocator_get_default();
  auto *union_msg = static_cast<ProtobufCMessage *>(allocator->alloc(allocator->allocator_data,
                                                                     union_descriptor->sizeof_message));
  protobuf_c_message_init(union_descriptor, union_msg);
  auto *base = reinterpret_cast<guint8 *>(union_msg);
  *reinterpret_cast<guint32 *>(base + body_field_descriptor->quantifier_offset) = body_field_descriptor->id;
  *reinterpret_cast<const ProtobufCMessage **>(base + body_field_descriptor->offset) = body;
  ZulMessage *message = nullptr;
  if (protobuf_c_message_check(union_msg))
    message = zul_message_new(reliability_flags, union_msg, binary_payload, valid_ranges);
  else
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "protobuf_c_message_check(union_msg)");
  allocator->free(allocator->allocator_data, union_msg);  // only the shell: the body stays the caller's
  return message;
}

ZulMessage *zul_message_new_from_data(ZulReliabilityFlags reliability_flags, GBytes *header_and_body,
                                      GBytes *binary_payload, GBytes *valid_ranges,
                                      const ProtobufCMessageDescriptor *descriptor) {
  g_return_val_if_fail(header_and_body != NULL, NULL);
  ZulMessage *message = allocate();
  message->descriptor = descriptor;
  message->header_and_body = g_bytes_ref(header_and_body);
  message->reliability_flags = reliability_flags;
  attach_payload(message, binary_payload);
  attach_valid_ranges(message, valid_ranges);
  return message;
}

ZulMessage *zul_message_ref(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  g_atomic_int_inc(&message->ref_count);
  return message;
}

void zul_message_unref(ZulMessage *message) {
  g_return_if_fail(message != NULL);
  if (!g_atomic_int_dec_and_test(&message->ref_count)) return;
  g_clear_pointer(&message->header_and_body, g_bytes_unref);
  g_clear_pointer(&message->binary_payload, g_bytes_unref);
  g_clear_pointer(&message->binary_payload_padding, g_bytes_unref);
  if (message->unpacked_body != nullptr)
    protobuf_c_message_free_unpacked(message->unpacked_body, zul_protobuf_c_allocator_get_default());
  g_clear_pointer(&message->binary_payload_valid_ranges, g_bytes_unref);
  g_clear_pointer(&message->valid_ranges_padding, g_bytes_unref);
  g_slice_free(ZulMessage, message);
}

const ProtobufCMessage *zul_message_get_body(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  if (message->unpacked_body != nullptr) return message->unpacked_body;
  const gsize size = g_bytes_get_size(message->header_and_body);
  if (size < ZUL_MESSAGE_HEADER_LEN) {
    g_warning("Message of %" G_GSIZE_FORMAT " bytes has no complete header", size);
    return nullptr;
  }
  guint32 body_length = read_word(message->header_and_body, 0);
  if (body_length == 0xFFFFFFFFu) body_length = read_word(message->header_and_body, 4);
  // Received bytes come from the peer: a framing that does not add up is a
  // malformed message, never a reason to stop.
  const guint64 expected = guint64{ZUL_MESSAGE_HEADER_LEN} + body_length + ZUL_MESSAGE_PAD_LENGTH(body_length);
  if (size != expected) {
    g_warning("Message framing does not match its size (body length %u, %" G_GSIZE_FORMAT " bytes)", body_length,
              size);
    return nullptr;
  }
  if (body_length == 0) return nullptr;
  if (message->descriptor == nullptr) {
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "message->descriptor != NULL");
    return nullptr;
  }
  const auto *data = static_cast<const guint8 *>(g_bytes_get_data(message->header_and_body, nullptr));
  message->unpacked_body = protobuf_c_message_unpack(message->descriptor, zul_protobuf_c_allocator_get_default(),
                                                     body_length, data + ZUL_MESSAGE_HEADER_LEN);
  return message->unpacked_body;
}

const ProtobufCMessage *zul_message_get_body_unwrapped(ZulMessage *message, guint32 *message_type) {
  g_return_val_if_fail(message != NULL, NULL);
  g_return_val_if_fail(message_type != NULL, NULL);
  const ProtobufCMessage *body = zul_message_get_body(message);
  if (body == nullptr || body->descriptor->n_fields == 0) return nullptr;
  const ProtobufCFieldDescriptor *first = &body->descriptor->fields[0];
  const auto *base = reinterpret_cast<const guint8 *>(body);
  *message_type = *reinterpret_cast<const guint32 *>(base + first->quantifier_offset);
  return *reinterpret_cast<ProtobufCMessage *const *>(base + first->offset);
}

GBytes *zul_message_get_header_and_body(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  return message->header_and_body;
}

GBytes *zul_message_get_binary_payload(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  return message->binary_payload;
}

GBytes *zul_message_get_binary_payload_valid_ranges(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  return message->binary_payload_valid_ranges;
}

gsize zul_message_get_size(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, 0);
  gsize size = g_bytes_get_size(message->header_and_body);
  if (message->binary_payload != nullptr) size += g_bytes_get_size(message->binary_payload);
  if (message->binary_payload_padding != nullptr) size += g_bytes_get_size(message->binary_payload_padding);
  return size;
}

char *zul_message_get_description(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, NULL);
  const gulong msg = g_bytes_get_size(message->header_and_body);
  const gulong bin = message->binary_payload != nullptr ? g_bytes_get_size(message->binary_payload) : 0;
  const gulong pad = message->binary_payload_padding != nullptr ? g_bytes_get_size(message->binary_payload_padding) : 0;
  return g_strdup_printf("[(msg: %lu)(bin: %lu)(pad: %lu)]", msg, bin, pad);
}

ZulReliabilityFlags zul_message_get_reliability_flags(ZulMessage *message) {
  g_return_val_if_fail(message != NULL, ZUL_RELIABILITY_FLAGS_RELIABLE);
  return message->reliability_flags;
}

}  // extern "C"
