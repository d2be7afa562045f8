/* Stream features agreed in the setup handshake (WukFeatures), the
 * capability flags of a stream (WukCapabilities) and the origin of an
 * accepted connection as an intermediary reported it (WukClientOrigin). */
#ifndef WUK_FEATURES_H
#define WUK_FEATURES_H

#include <glib-object.h>
#include <zul/zul-export.h>

G_BEGIN_DECLS

#define WUK_TYPE_FEATURES (wuk_features_get_type ())
ZUL_API G_DECLARE_FINAL_TYPE (WukFeatures, wuk_features, WUK, FEATURES, GObject)

/* Endpoint code 4 is ControlMessagesV2; intermediate codes 1 ForcedBasicAlpn
 * and 2 TransportNetworkStats. Unknown codes are skipped, order and
 * duplicates kept. An array may be NULL when its count is 0. */
ZUL_API WukFeatures *wuk_features_decode (const guint32 *endpoint_codes, gsize n_endpoint_codes,
                                          const guint32 *intermediate_codes, gsize n_intermediate_codes);
/* The codes in list order (free with g_free); NULL and *len 0 for an empty list. */
ZUL_API guint32 *wuk_features_encode_endpoint_features (WukFeatures *features, gsize *len);
ZUL_API guint32 *wuk_features_encode_intermediate_features (WukFeatures *features, gsize *len);
ZUL_API gboolean wuk_features_contains_intermediate_forced_basic_alpn (WukFeatures *features);

/* One byte of capability flags; bit 0: unreliable delivery supported. */
typedef struct _WukCapabilities WukCapabilities;
ZUL_API WukCapabilities *wuk_capabilities_copy (const WukCapabilities *capabilities);
ZUL_API void wuk_capabilities_free (WukCapabilities *capabilities);
ZUL_API gboolean wuk_capabilities_is_unreliable_supported (const WukCapabilities *capabilities);

/* The client address an intermediary reported (X-Forwarded-For). */
typedef struct _WukClientOrigin WukClientOrigin;
ZUL_API WukClientOrigin *wuk_client_origin_copy (const WukClientOrigin *origin);
ZUL_API void wuk_client_origin_free (WukClientOrigin *origin);
/* "192.0.2.7 (x-forwarded-for)"; free with g_free. */
ZUL_API char *wuk_client_origin_description (const WukClientOrigin *origin);

G_END_DECLS

#endif /* WUK_FEATURES_H */
