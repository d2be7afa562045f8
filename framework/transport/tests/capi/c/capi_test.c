/* The transport's C interface used from C: compiled as C against the public
 * headers and linked with libZulCocoaFramework.so. */
#include <gio/gio.h>
#include <string.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-features.h>
#include <wuk/wuk-identity.h>
#include <wuk/wuk-logging.h>
#include <wuk/wuk-message.h>
#include <wuk/wuk-network-stream.h>
#include <wuk/wuk-stream.h>
#include <wuk/wuk-throttler.h>

#include "support/loopback.h"

/* The first three cases and the last three call plain functions, while the five stream cases run
   on a connected WebSocket pair made afresh by fixture_set_up. Asynchronous calls there follow one
   path: on_done stores the result in a Wait and quits the loop, wait_for returns once the result
   is there, and the test passes it to the matching finish function. A Wait has to be emptied
   before it is used again. Errors are checked by domain and code, often by their exact text too,
   so rewording a message in the library breaks a test here. */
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
      /* Equal on both calls, or a comparison with a stored domain would fail from one error to the
         next. */
      g_assert_cmpuint (domains[i].fn (), ==, domains[i].fn ());
      g_assert_cmpstr (g_quark_to_string (domains[i].fn ()), ==, domains[i].name);
    }
  /* The macro and the registered name must lead to the same quark, so code that looks the domain
     up by name agrees with code that uses the macro. */
  g_assert_cmpuint (WUK_STREAM_ERROR, ==, g_quark_from_string ("wuk-stream-error-quark"));
}

static void
test_message (void)
{
  static const guint8 body[] = { 1, 2, 3, 4, 5 };
  static const guint8 payload[] = { 7, 8, 9 };
  /* The expected header and body: lengths 5 and 3 as 32-bit numbers, low byte first, the body,
     then zeros from 13 up to 16 bytes. The payload's bytes are not part of it, only its length. */
  static const guint8 framed[] = { 5, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0 };
  WukMessage *message = wuk_message_new (g_bytes_new_static (body, sizeof body),
                                         g_bytes_new_static (payload, sizeof payload),
                                         WUK_DELIVERY_STRATEGY_UNRELIABLE);
  GBytes *header_body = wuk_message_header_body (message);
  gsize size = 0;
  const guint8 *data = g_bytes_get_data (header_body, &size);
  WukMessage *again;
  GBytes *out;

  g_assert_cmpmem (data, size, framed, sizeof framed);
  /* 5 + 3 = 8, against 16 framed bytes: the total covers body and payload only. */
  g_assert_cmpuint (wuk_message_total_len (message), ==, 8);
  g_assert_cmpint (wuk_message_delivery_status (message), ==, WUK_DELIVERY_STATUS_COMPLETE);
  /* Rebuilds a message from the framed bytes, the way a receiver would, to show that the header
     alone is enough to find the body again. */
  again = wuk_message_new_with_header (header_body, wuk_message_payload (message),
                                       wuk_message_delivery_strategy (message));
  out = wuk_message_body (again);
  data = g_bytes_get_data (out, &size);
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

  /* The unknown 9 is left out and the order of the other two is kept. The endpoint codes have no
     part in this list. */
  g_assert_cmpuint (len, ==, 2);
  g_assert_cmpuint (codes[0], ==, 2);
  g_assert_cmpuint (codes[1], ==, 1);
  g_free (codes);
  g_assert_true (wuk_features_contains_intermediate_forced_basic_alpn (features));
  g_object_unref (features);
}


/* ---- streams on a GLib main loop ------------------------------------------ */

typedef struct {
  /* The loop that the callback quits. Two waits may share it. */
  GMainLoop *loop;
  /* NULL while the call is pending. The test clears it after each finish, since wait_for refuses a
     Wait that is already filled. */
  GAsyncResult *result;
} Wait;

static void
on_done (GObject *source, GAsyncResult *result, gpointer data)
{
  Wait *wait = data;
  (void) source;
  /* The reference keeps the result alive after the callback returns, and it is stored before the
     loop is told to stop, so wait_for finds it. */
  wait->result = g_object_ref (result);
  g_main_loop_quit (wait->loop);
}

/* Runs the loop until the callback fired (another wait on the same loop
 * may stop it first); the result is the caller's. */
static GAsyncResult *
wait_for (Wait *wait)
{
  g_assert_null (wait->result); /* never called back inside the _async call */
  while (wait->result == NULL)
    g_main_loop_run (wait->loop);
  /* The field keeps the same pointer and there is just one reference, so callers release it by
     clearing wait.result and not the returned pointer as well. */
  return wait->result;
}

/* What one stream case owns: a context of its own, the loop that runs it, and both ends of one
   connection. */
typedef struct {
  GMainContext *context;
  GMainLoop *loop;
  WukNetworkStream *client;
  WukNetworkStream *server;
} Fixture;

static void
fixture_set_up (Fixture *f, gconstpointer data)
{
  (void) data;
  f->context = g_main_context_new ();
  /* Pushed before the streams are made and used, because asynchronous calls complete on the
     thread-default context and only this one is run by f->loop. */
  g_main_context_push_thread_default (f->context);
  f->loop = g_main_loop_new (f->context, FALSE);
  g_assert_true (wuk_test_websocket_pair (&f->client, &f->server));
}

static void
fixture_tear_down (Fixture *f, gconstpointer data)
{
  (void) data;
  /* Streams go first, then the context is turned until nothing is ready, so that jobs still queued
     can release what they hold while the context exists. */
  g_clear_object (&f->client);
  g_clear_object (&f->server);
  while (g_main_context_iteration (f->context, FALSE))
    ;
  g_main_loop_unref (f->loop);
  /* Popped by the thread that pushed it, and before the last reference is given up. */
  g_main_context_pop_thread_default (f->context);
  g_main_context_unref (f->context);
}

/* Copies both texts without their closing zero byte. A NULL payload makes a message that has none. */
static WukMessage *
text_message (const char *body, const char *payload)
{
  return wuk_message_new (g_bytes_new (body, strlen (body)),
                          payload ? g_bytes_new (payload, strlen (payload)) : NULL,
                          WUK_DELIVERY_STRATEGY_RELIABLE);
}

/* Consumes the reference it is given, so a getter's result can be passed in directly without
   leaking. */
static void
assert_bytes (GBytes *bytes, const char *text)
{
  gsize size = 0;
  const void *data = g_bytes_get_data (bytes, &size);
  g_assert_cmpmem (data, size, text, strlen (text));
  g_bytes_unref (bytes);
}

/* All three writes complete before the first read starts, so finishing a write does not depend on
   the other end reading. */
static void
test_write_and_read (Fixture *f, gconstpointer data)
{
  WukStream *client = WUK_STREAM (f->client), *server = WUK_STREAM (f->server);
  Wait wait = { f->loop, NULL };
  GError *error = NULL;
  WukMessage *message;
  int i;
  (void) data;

  wuk_stream_set_name (client, "c-client");
  {
    char *name = wuk_stream_name (client);
    g_assert_cmpstr (name, ==, "c-client");
    g_free (name);
  }
  /* The name belongs to the local stream object: naming the client end tells the server end
     nothing. */
  g_assert_null (wuk_stream_name (server));
  /* Done before the first read, since the limits on what an ordinary peer may send also cover
     payloads. */
  wuk_stream_mark_peer_as_trusted (server);

  for (i = 0; i < 3; i++)
    {
      wuk_stream_write_async (client, text_message ("body", "payload"), NULL, on_done, &wait);
      g_assert_true (wuk_stream_write_finish (client, wait_for (&wait), &error));
      g_assert_no_error (error);
      /* Without this the next round would trip the NULL check in wait_for. */
      g_clear_object (&wait.result);
    }
  for (i = 0; i < 3; i++)
    {
      wuk_stream_read_async (server, NULL, on_done, &wait);
      message = wuk_stream_read_finish (server, wait_for (&wait), &error);
      g_assert_no_error (error);
      g_assert_nonnull (message);
      g_clear_object (&wait.result);
      assert_bytes (wuk_message_body (message), "body");
      assert_bytes (wuk_message_payload (message), "payload");
      /* 4 bytes of "body" + 7 of "payload" = 11. */
      g_assert_cmpuint (wuk_message_total_len (message), ==, 11);
      g_object_unref (message);
    }
}

static void
test_capacities_and_try_write (Fixture *f, gconstpointer data)
{
  WukStream *client = WUK_STREAM (f->client);
  static char big[60000];
  GBytes *body;
  GError *error = NULL;
  int queued = 0;
  (void) data;

  /* Nothing has been written yet, so the free capacity equals the maximum. */
  g_assert_cmpuint (wuk_stream_max_write_capacity (client), ==, 1024);
  g_assert_cmpuint (wuk_stream_write_capacity (client), ==, 1024);
  g_assert_true (wuk_stream_try_write (client, text_message ("one", NULL), NULL));

  /* The server reads nothing: the queue fills up. */
  memset (big, 'b', sizeof big);
  /* One static buffer serves all the messages, each with its own reference. 1024 separate copies
     would take 1024 x 60000 bytes, about 61 MB. */
  body = g_bytes_new_static (big, sizeof big);
  /* The count is only a stop for a queue that never fills; in that case error stays NULL and the
     check after the loop fails. */
  while (queued < 100000
         && wuk_stream_try_write (client, wuk_message_new (g_bytes_ref (body), NULL, WUK_DELIVERY_STRATEGY_RELIABLE),
                                  &error))
    queued++;
  g_bytes_unref (body);
  /* Code 0 stands for a full queue. The closing test below expects code 1 for a stream that has
     ended. */
  g_assert_error (error, WUK_TRY_WRITE_STREAM_ERROR, 0);
  g_assert_cmpstr (error->message, ==, "cannot write on stream: full");
  g_clear_error (&error);
  /* Full: the writer may have taken one more since, never many. */
  g_assert_cmpuint (wuk_stream_write_capacity (client), <, 1024);
}

static void
test_close_with_codes (Fixture *f, gconstpointer data)
{
  WukStream *client = WUK_STREAM (f->client), *server = WUK_STREAM (f->server);
  /* Both waits quit the same loop, so either callback can stop a run that was started for the
     other; wait_for then simply runs the loop again. */
  Wait wait = { f->loop, NULL }, server_end = { f->loop, NULL };
  GError *ended, *error = NULL;
  (void) data;

  /* The server end watches for the end while the client closes, so it
   * answers the close at once: the client's close does not sit out its
   * close timeout waiting for a reader. */
  wuk_stream_closed_async (server, NULL, on_done, &server_end);
  wuk_stream_close_async (client, 0, NULL, on_done, &wait);
  /* Finishing a close returns the reason the stream ended as an error value, so a non-NULL result
     is the normal outcome here and the test owns it. */
  ended = wuk_stream_close_finish (client, wait_for (&wait));
  g_clear_object (&wait.result);
  g_assert_error (ended, WUK_STREAM_ERROR, 0);
  g_assert_cmpstr (ended->message, ==, "application closed the stream (origin: Local): application has been closed");
  g_error_free (ended);

  /* The server's callback may already have fired while the client was being waited for, and
     wait_for would then abort on the filled result. */
  if (server_end.result == NULL)
    wait_for (&server_end);
  ended = wuk_stream_closed_finish (server, server_end.result);
  g_clear_object (&server_end.result);
  /* A WebSocket peer sees the connection closed under it. */
  g_assert_error (ended, WUK_STREAM_ERROR, 2);
  g_assert_cmpstr (ended->message, ==,
                   "stream has been interrupted by the peer: websocket connection closed: (code: 1000)");
  g_error_free (ended);

  /* Reading after the end does not hang: it reports the same code 2 that the closed call gave. */
  wuk_stream_read_async (server, NULL, on_done, &wait);
  g_assert_null (wuk_stream_read_finish (server, wait_for (&wait), &error));
  g_clear_object (&wait.result);
  g_assert_error (error, WUK_STREAM_ERROR, 2);
  g_clear_error (&error);

  /* The client closed its own side, so the message is refused at once, without a callback, in the
     try-write domain. */
  g_assert_false (wuk_stream_try_write (client, text_message ("late", NULL), &error));
  g_assert_error (error, WUK_TRY_WRITE_STREAM_ERROR, 1);
  g_assert_cmpstr (error->message, ==, "cannot write on stream: stream ended");
  g_clear_error (&error);
}

/* Cancelled before the read begins, yet the answer still comes through the callback. No message is
   ever sent, so a read that ignored the cancellable would wait for good. */
static void
test_cancelled_read (Fixture *f, gconstpointer data)
{
  WukStream *server = WUK_STREAM (f->server);
  Wait wait = { f->loop, NULL };
  GCancellable *cancellable = g_cancellable_new ();
  GError *error = NULL;
  (void) data;

  g_cancellable_cancel (cancellable);
  wuk_stream_read_async (server, cancellable, on_done, &wait);
  g_assert_null (wuk_stream_read_finish (server, wait_for (&wait), &error));
  g_clear_object (&wait.result);
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  g_clear_error (&error);
  g_object_unref (cancellable);
}

static void
test_connection_facts (Fixture *f, gconstpointer data)
{
  /* The address, the certificate and the capabilities below belong to the caller; the first two
     are objects, the capabilities have a free function of their own. */
  GInetSocketAddress *peer = wuk_network_stream_peer_address (f->client);
  GTlsCertificate *certificate = wuk_network_stream_peer_end_entity_certificate (f->client);
  WukCapabilities *capabilities = wuk_stream_capabilities (WUK_STREAM (f->client));
  guint64 rtt = 0;
  (void) data;

  g_assert_nonnull (peer);
  g_assert_cmpuint (g_inet_socket_address_get_port (peer), >, 0);
  g_object_unref (peer);
  g_assert_nonnull (certificate);
  g_object_unref (certificate);
  /* A WebSocket runs over a reliable byte stream and offers no unreliable delivery. */
  g_assert_false (wuk_capabilities_is_unreliable_supported (capabilities));
  wuk_capabilities_free (capabilities);
  g_assert_null (wuk_network_stream_client_origin (f->server));
  /* The answer is an enum with a separate value for an undetermined time, so it must not be read
     as a plain yes or no. */
  g_assert_cmpint (wuk_network_stream_end_to_end_rtt (f->client, &rtt), ==, WUK_END_TO_END_RTT_UNDETERMINED);
  g_assert_cmpint (wuk_network_stream_get_dgram_flow_stats (f->client, NULL, 1), ==, -1);
  g_assert_true (G_TYPE_IS_ENUM (WUK_TYPE_END_TO_END_RTT));
}

/* ---- identities, throttlers, logging ---------------------------------------- */

static void
test_identity_and_digest (void)
{
  GError *error = NULL;
  WukIdentity *identity = wuk_identity_new_self_signed (7, &error);
  GTlsCertificate *certificate;
  WukClientAuth *client_auth;
  char *digest;

  g_assert_no_error (error);
  certificate = wuk_identity_to_tls_certificate (identity, &error);
  g_assert_no_error (error);
  digest = wuk_tls_compute_certificate_digest (certificate, &error);
  g_assert_no_error (error);
  /* A fixed length of 95 characters, which the shortened digest below relies on. */
  g_assert_cmpuint (strlen (digest), ==, 95);

  /* Each refusal must return NULL and set the error, and the error is cleared after it because
     GLib expects an empty one on the next call. */
  g_assert_null (wuk_client_auth_new ("no certificate here", NULL, &error));
  g_assert_error (error, WUK_TLS_ERROR, 0);
  g_assert_cmpstr (error->message, ==, "no certificate section found in PEM data");
  g_clear_error (&error);
  g_assert_null (wuk_identity_new_from_pem ("nothing", "nothing", &error));
  g_assert_error (error, WUK_TLS_ERROR, 0);
  g_clear_error (&error);
  {
    /* The certificate made above supplies valid PEM text, so the call that just refused plain
       words is now seen to succeed. */
    gchar *pem = NULL;
    g_object_get (certificate, "certificate-pem", &pem, NULL);
    client_auth = wuk_client_auth_new (pem, NULL, &error);
    g_free (pem);
  }
  g_assert_no_error (error);
  g_assert_true (wuk_client_auth_add_trusted_certificate (client_auth, digest, &error));
  /* Skipping three characters leaves 92 of the 95, no longer a whole digest, and it must be turned
     down with code 4. */
  g_assert_false (wuk_client_auth_add_trusted_certificate (client_auth, digest + 3, &error));
  g_assert_error (error, WUK_TLS_ERROR, 4);
  g_clear_error (&error);

  g_free (digest);
  g_object_unref (client_auth);
  g_object_unref (certificate);
  g_object_unref (identity);
}

static void
test_throttler (void)
{
  GError *error = NULL;
  WukThrottler *throttler = wuk_throttler_new (2.0, 5, &error);
  g_assert_no_error (error);
  g_assert_nonnull (throttler);
  g_object_unref (throttler);
  /* The lower edges: a rate of 0.0 is refused, and further down a burst of 0, there with a NULL
     error argument to show that it may be left out. */
  g_assert_null (wuk_throttler_new (0.0, 5, &error));
  g_assert_error (error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT);
  g_assert_cmpstr (error->message, ==, "WukThrottler: rate_hz must be positive and finite, burst must be >= 1");
  g_clear_error (&error);
  g_assert_null (wuk_throttler_new (1.0, 0, NULL));
}

/* Logging can be installed once per process, so this case has to make the first call in the
   program; a second case doing the same would fail. */
static void
test_logging (void)
{
  GError *error = NULL;
  WukMaxLevelHandle *handle = wuk_logging_init_tracing (FALSE, &error);
  g_assert_no_error (error);
  g_assert_nonnull (handle);
  g_assert_true (wuk_max_level_handle_update (handle, WUK_TRACING_LEVEL_WARN));
  /* Refused while the first handle is still held, even though the argument differs. */
  g_assert_null (wuk_logging_init_tracing (TRUE, &error));
  g_assert_error (error, WUK_LOGGING_ERROR, 0);
  g_clear_error (&error);
  g_assert_true (G_TYPE_IS_ENUM (WUK_TYPE_TRACING_LEVEL));
  g_object_unref (handle);
}

int
main (int argc, char **argv)
{
  /* Cases added with g_test_add each get a zero-filled Fixture with set-up and tear-down around
     them, so no connection passes from one case to the next. The plain cases get neither. */
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/wuk/errors/domains", test_error_domains);
  g_test_add_func ("/wuk/message/framed", test_message);
  g_test_add_func ("/wuk/features/codes", test_features);
  g_test_add ("/wuk/stream/write-read", Fixture, NULL, fixture_set_up, test_write_and_read, fixture_tear_down);
  g_test_add ("/wuk/stream/try-write", Fixture, NULL, fixture_set_up, test_capacities_and_try_write,
              fixture_tear_down);
  g_test_add ("/wuk/stream/close", Fixture, NULL, fixture_set_up, test_close_with_codes, fixture_tear_down);
  g_test_add ("/wuk/stream/cancelled-read", Fixture, NULL, fixture_set_up, test_cancelled_read, fixture_tear_down);
  g_test_add ("/wuk/stream/facts", Fixture, NULL, fixture_set_up, test_connection_facts, fixture_tear_down);
  g_test_add_func ("/wuk/identity/digest", test_identity_and_digest);
  g_test_add_func ("/wuk/throttler/new", test_throttler);
  g_test_add_func ("/wuk/logging/install", test_logging);
  return g_test_run ();
}
