/* A protocol message of the channel layer in its framed form: an 8-byte
 * header (body length, payload length; little-endian 32-bit words), the
 * packed protobuf-c body padded to a multiple of 8 bytes, and an optional
 * binary payload, with the reliability flags it travels with. Reference
 * counted (atomically); immutable after creation but for the lazily unpacked
 * body. */
#ifndef ZUL_MESSAGE_H
#define ZUL_MESSAGE_H

#include <glib-object.h>
#include <protobuf-c/protobuf-c.h>
#include <zul/zul-channel-enums.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define ZUL_MESSAGE_HEADER_LEN 8
#define ZUL_MESSAGE_PAD_LENGTH(len) ((8 - ((len) % 8)) % 8)

typedef struct _ZulMessage ZulMessage;

#define ZUL_TYPE_MESSAGE (zul_message_get_type ())
ZUL_API GType zul_message_get_type (void) G_GNUC_CONST;

ZUL_API ZulMessage *zul_message_new (ZulReliabilityFlags reliability_flags,
                                     const ProtobufCMessage *body,
                                     GBytes *binary_payload,
                                     GBytes *valid_ranges);
/* `body` becomes the set member of a one-member union message of type
 * `union_descriptor` (the first member of the body's type). */
ZUL_API ZulMessage *zul_message_new_wrapped (ZulReliabilityFlags reliability_flags,
                                             const ProtobufCMessageDescriptor *union_descriptor,
                                             const ProtobufCMessage *body,
                                             GBytes *binary_payload,
                                             GBytes *valid_ranges);
/* Over received bytes, without copying; the body is unpacked with
 * `descriptor` when asked for. */
ZUL_API ZulMessage *zul_message_new_from_data (ZulReliabilityFlags reliability_flags,
                                               GBytes *header_and_body,
                                               GBytes *binary_payload,
                                               GBytes *valid_ranges,
                                               const ProtobufCMessageDescriptor *descriptor);
ZUL_API ZulMessage *zul_message_ref (ZulMessage *message);
ZUL_API void zul_message_unref (ZulMessage *message);

/* The unpacked body (borrowed), or NULL without a body or for bytes that do
 * not decode. */
ZUL_API const ProtobufCMessage *zul_message_get_body (ZulMessage *message);
/* The set member of a union body (borrowed); its field number goes to
 * `message_type`. */
ZUL_API const ProtobufCMessage *zul_message_get_body_unwrapped (ZulMessage *message, guint32 *message_type);
ZUL_API GBytes *zul_message_get_binary_payload (ZulMessage *message);
ZUL_API GBytes *zul_message_get_binary_payload_valid_ranges (ZulMessage *message);
ZUL_API gsize zul_message_get_size (ZulMessage *message);
ZUL_API char *zul_message_get_description (ZulMessage *message);
ZUL_API ZulReliabilityFlags zul_message_get_reliability_flags (ZulMessage *message);

G_END_DECLS

#endif /* ZUL_MESSAGE_H */
