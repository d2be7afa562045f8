/* WukMessage: one transport message (a body, an optional payload, how to
 * deliver it and, once read, how it was delivered). Immutable; its bytes are
 * shared with the transport, not copied. */
#ifndef WUK_MESSAGE_H
#define WUK_MESSAGE_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

typedef enum {
  WUK_DELIVERY_STRATEGY_RELIABLE = 0,
  WUK_DELIVERY_STRATEGY_UNRELIABLE = 1,
} WukDeliveryStrategy;

typedef enum {
  WUK_DELIVERY_STATUS_COMPLETE = 0,
  WUK_DELIVERY_STATUS_INCOMPLETE = 1,
  WUK_DELIVERY_STATUS_LOST = 2,
} WukDeliveryStatus;

#define WUK_TYPE_MESSAGE (wuk_message_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukMessage, wuk_message, WUK, MESSAGE, GObject)

/* body and payload: transfer full, NULL means empty. */
ZUL_API WukMessage *wuk_message_new (GBytes *body, GBytes *payload, WukDeliveryStrategy strategy);
/* header_body (transfer full, not NULL): an 8-byte application header (body
 * length, payload length, little-endian) then the body and any padding. The
 * payload length of the header is not read: the payload is `payload` alone. */
ZUL_API WukMessage *wuk_message_new_with_header (GBytes *header_body, GBytes *payload,
                                                 WukDeliveryStrategy strategy);
/* The header, the body and zero padding to a multiple of 8 bytes. */
ZUL_API GBytes *wuk_message_header_body (WukMessage *message);
ZUL_API GBytes *wuk_message_body (WukMessage *message);
/* Empty, never NULL, when the message has no payload. */
ZUL_API GBytes *wuk_message_payload (WukMessage *message);
ZUL_API gsize wuk_message_total_len (WukMessage *message);
ZUL_API WukDeliveryStrategy wuk_message_delivery_strategy (WukMessage *message);
ZUL_API WukDeliveryStatus wuk_message_delivery_status (WukMessage *message);

G_END_DECLS

#include <wuk/wuk-enum-types.h>

#endif /* WUK_MESSAGE_H */
