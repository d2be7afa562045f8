/* The transport's C interface used from C: compiled as C against the public
 * headers and linked with libZulCocoaFramework.so. */
#include <gio/gio.h>
#include <string.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-features.h>
#include <wuk/wuk-message.h>

/* Three separate GLib test cases call the error-quark, message and feature functions directly and
   need no main loop or connected stream. Each builds its input from static tables and compares
   what comes back with bytes, counts or names written out by hand. A failed assertion aborts the
   program, so the checks and cases after it do not run. */
static void
test_error_domains (void)
{
  static const struct {
    GQuark (*fn) (void);
    const char *name;
  } domains[] = {
    { wuk_bind_error_quark, "wuk-bind-error-quark" },
    { wuk_config_error_quark, "wuk-config-error-quark" },
    { wuk_connector_error_quark, "wuk-connector-error-quark" },
    { wuk_dns_resolve_error_quark, "wuk-dns-resolve-error-quark" },
    { wuk_logging_error_quark, "wuk-logging-error-quark" },
    { wuk_network_error_quark, "wuk-network-error-quark" },
    { wuk_proxy_error_quark, "wuk-proxy-error-quark" },
    { wuk_stream_error_quark, "wuk-stream-error-quark" },
    { wuk_tls_error_quark, "wuk-tls-error-quark" },
    { wuk_try_write_stream_error_quark, "wuk-try-write-stream-error-quark" },
  };
  gsize i;
  for (i = 0; i < G_N_ELEMENTS (domains); i++)
    {
      /* Called twice, a domain function must give the same number, because callers tell error
         domains apart by comparing quarks. */
      g_assert_cmpuint (domains[i].fn (), ==, domains[i].fn ());
      g_assert_cmpstr (g_quark_to_string (domains[i].fn ()), ==, domains[i].name);
    }
  g_assert_cmpuint (WUK_STREAM_ERROR, ==, g_quark_from_string ("wuk-stream-error-quark"));
}

static void
test_message (void)
{
  static const guint8 body[] = { 1, 2, 3, 4, 5 };
  static const guint8 payload[] = { 7, 8, 9 };
  /* Two 32-bit lengths, low byte first (body 5, payload 3), then the five body bytes. Three zero
     bytes fill the 13 bytes up to 16. */
  static const guint8 framed[] = { 5, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0 };
  WukMessage *message = wuk_message_new (g_bytes_new_static (body, sizeof body),
                                         g_bytes_new_static (payload, sizeof payload),
                                         WUK_DELIVERY_STRATEGY_UNRELIABLE);
  GBytes *header_body = wuk_message_header_body (message);
  gsize size = 0;
  const guint8 *data = g_bytes_get_data (header_body, &size);
  WukMessage *again;
  GBytes *out;

  /* data points into header_body, so it is compared before header_body is passed on below. */
  g_assert_cmpmem (data, size, framed, sizeof framed);
  /* 5 body bytes + 3 payload bytes = 8: the length fields and the zero fill are not counted. */
  g_assert_cmpuint (wuk_message_total_len (message), ==, 8);
  g_assert_cmpint (wuk_message_delivery_status (message), ==, WUK_DELIVERY_STATUS_COMPLETE);
  again = wuk_message_new_with_header (header_body, wuk_message_payload (message),
                                       wuk_message_delivery_strategy (message));
  out = wuk_message_body (again);
  data = g_bytes_get_data (out, &size);
  /* The body comes back as 5 bytes, cut by the length in the header, without the zero fill. */
  g_assert_cmpmem (data, size, body, sizeof body);
  g_bytes_unref (out);
  g_assert_cmpint (wuk_message_delivery_strategy (again), ==, WUK_DELIVERY_STRATEGY_UNRELIABLE);
  g_assert_true (G_TYPE_IS_ENUM (WUK_TYPE_DELIVERY_STATUS));
  g_object_unref (again);
  g_object_unref (message);
}

static void
test_features (void)
{
  static const guint32 endpoint[] = { 4, 4, 7, 1 };
  static const guint32 intermediate[] = { 2, 1, 9 };
  WukFeatures *features = wuk_features_decode (endpoint, 4, intermediate, 3);
  gsize len = 0;
  guint32 *codes = wuk_features_encode_intermediate_features (features, &len);

  /* Of the intermediate codes 2, 1 and 9 two come back, in their order: 9 is dropped at decoding
     and causes no failure. */
  g_assert_cmpuint (len, ==, 2);
  g_assert_cmpuint (codes[0], ==, 2);
  g_assert_cmpuint (codes[1], ==, 1);
  g_free (codes);
  g_assert_true (wuk_features_contains_intermediate_forced_basic_alpn (features));
  g_object_unref (features);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/wuk/errors/domains", test_error_domains);
  g_test_add_func ("/wuk/message/framed", test_message);
  g_test_add_func ("/wuk/features/codes", test_features);
  return g_test_run ();
}
