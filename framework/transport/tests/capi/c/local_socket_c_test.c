/* Local socket streams and the splice from C: an acceptor and a connector on
 * a private directory, messages both ways, capacities, try-write, names,
 * credentials, close with its code, errors in their domains, and a splice
 * between two local socket connections, all on a GLib main loop.
 * Exit status 0 when every check holds. */
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-message.h>
#include <wuk/wuk-splice.h>
#include <wuk/wuk-stream.h>
#include <wuk/wuk-unix-socket-acceptor.h>
#include <wuk/wuk-unix-socket-connector.h>
#include <wuk/wuk-unix-socket-stream.h>

/* One process plays both ends of every connection and shares two acceptors, one main loop and this
   failure count. An asynchronous call is given on_ready and a Slot, and await_slot turns the loop
   until that slot is filled, so the checks read as a straight sequence. Helpers make pairs of
   streams and move text over them; the check functions build on these. A failed check is counted
   and the run goes on, which main turns into exit status 1, while a wait that lasts ten seconds
   ends the process with status 2. */
static int failures = 0;
/* Runs the default main context. It is shared because on_ready receives only its Slot and still
   has to stop the loop. */
static GMainLoop *loop = NULL;

/* Evaluates its condition once, so a finish call may stand inside it. It does not return or abort
   on failure. */
#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf (stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                          \
    }                                                                      \
  } while (0)

/* Where one asynchronous call's result lands. */
typedef struct {
  /* NULL while the call is pending. await_slot empties it again, so one Slot can serve several
     calls in turn. */
  GAsyncResult *result;
} Slot;

/* The Slot usually lies on the caller's stack, so the caller must wait for it before returning.
   The result is stored before the loop is stopped, since the waiting code looks at it next. */
static void
on_ready (GObject *source, GAsyncResult *result, gpointer data)
{
  (void) source;
  ((Slot *) data)->result = g_object_ref (result);
  g_main_loop_quit (loop);
}

static gboolean
on_timeout (gpointer data)
{
  (void) data;
  fprintf (stderr, "timed out waiting for a result\n");
  /* Leaves at once without running exit handlers, so the temporary directory is not removed on
     this path. The return below is never reached. */
  _exit (2);
  return G_SOURCE_REMOVE;
}

/* Runs the main loop until the slot holds its result; the caller unrefs it. */
static GAsyncResult *
await_slot (Slot *slot)
{
  /* Counted anew for each wait. If it fires the process is gone, so the source is still there to
     be removed after the loop. */
  guint timeout = g_timeout_add_seconds (10, on_timeout, NULL);
  /* Another call's callback may stop the loop first, hence the repeat. If the result is already
     there the loop is not run at all. */
  while (slot->result == NULL)
    g_main_loop_run (loop);
  g_source_remove (timeout);
  GAsyncResult *r = slot->result;
  /* Hands the only reference to the caller and leaves the slot ready for the next call. */
  slot->result = NULL;
  return r;
}

static WukStream *
connect_to (WukUnixSocketConnector *connector)
{
  Slot slot = { NULL };
  GError *error = NULL;
  wuk_unix_socket_connector_connect_async (connector, NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  WukUnixSocketStream *s = wuk_unix_socket_connector_connect_finish (connector, r, &error);
  /* Released only after the finish function has read it; the other helpers keep the same order. */
  g_object_unref (r);
  CHECK (s != NULL && error == NULL);
  return WUK_STREAM (s);
}

/* Connects and accepts at once: the client end and the server end. */
static void
connect_pair (WukUnixSocketAcceptor *acceptor, WukUnixSocketConnector *connector, WukStream **client,
              WukStream **server)
{
  Slot accepted = { NULL };
  GError *error = NULL;
  /* Started but not waited for, so that connecting and accepting are under way together on the
     single thread. */
  wuk_unix_socket_acceptor_accept_async (acceptor, NULL, on_ready, &accepted);
  *client = connect_to (connector);
  /* The accept may have completed while the connect was awaited; then this returns without turning
     the loop. */
  GAsyncResult *r = await_slot (&accepted);
  *server = WUK_STREAM (wuk_unix_socket_acceptor_accept_finish (acceptor, r, &error));
  g_object_unref (r);
  CHECK (*server != NULL && error == NULL);
}

/* Returns NULL with the error set on failure and makes no check itself, because check_errors calls
   it expecting to be refused. */
static WukUnixSocketAcceptor *
listen_at (const char *path, GError **error)
{
  Slot slot = { NULL };
  wuk_unix_socket_acceptor_new_async (wuk_unix_socket_acceptor_config_new (path), NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  WukUnixSocketAcceptor *a = wuk_unix_socket_acceptor_new_finish (r, error);
  g_object_unref (r);
  return a;
}

/* Returns once the write has completed. A NULL payload sends a message that has only a body. */
static void
write_text (WukStream *stream, const char *body, const char *payload)
{
  Slot slot = { NULL };
  GError *error = NULL;
  GBytes *p = payload ? g_bytes_new (payload, strlen (payload)) : NULL;
  WukMessage *m = wuk_message_new (g_bytes_new (body, strlen (body)), p, WUK_DELIVERY_STRATEGY_RELIABLE);
  wuk_stream_write_async (stream, m, NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  CHECK (wuk_stream_write_finish (stream, r, &error));
  CHECK (error == NULL);
  g_object_unref (r);
}

/* The next message's body as text (g_free), or NULL with the error. */
static char *
read_text (WukStream *stream, GError **error)
{
  Slot slot = { NULL };
  wuk_stream_read_async (stream, NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  WukMessage *m = wuk_stream_read_finish (stream, r, error);
  g_object_unref (r);
  if (m == NULL)
    return NULL;
  GBytes *body = wuk_message_body (m);
  gsize len = 0;
  const char *data = g_bytes_get_data (body, &len);
  /* The message bytes carry no closing zero, so the text is copied with its length, and before the
     body is released. */
  char *text = g_strndup (data, len);
  g_bytes_unref (body);
  g_object_unref (m);
  return text;
}

/* A failed read counts as one failure, since strcmp is skipped for NULL, and the reason is printed
   to help find it. */
static void
expect_text (WukStream *stream, const char *expected)
{
  GError *error = NULL;
  char *text = read_text (stream, &error);
  CHECK (text != NULL && strcmp (text, expected) == 0);
  if (error)
    {
      fprintf (stderr, "read failed: %s\n", error->message);
      g_error_free (error);
    }
  g_free (text);
}

static void
check_streams (const char *path, WukStream *client, WukStream *server)
{
  char *name;
  /* The connecting end is not bound to a path; the accepting end is. */
  CHECK (wuk_unix_socket_stream_local_name (WUK_UNIX_SOCKET_STREAM (client)) == NULL);
  /* The client sees the path it connected to, which is the one the server end is bound to. */
  name = wuk_unix_socket_stream_peer_name (WUK_UNIX_SOCKET_STREAM (client));
  CHECK (name != NULL && strcmp (name, path) == 0);
  g_free (name);
  name = wuk_unix_socket_stream_local_name (WUK_UNIX_SOCKET_STREAM (server));
  CHECK (name != NULL && strcmp (name, path) == 0);
  g_free (name);

  WukPeerCredentials *c = wuk_unix_socket_stream_try_peer_credentials (WUK_UNIX_SOCKET_STREAM (server));
  guint32 pid = 0;
  CHECK (c != NULL);
  CHECK (wuk_peer_credentials_user_id (c) == (guint32) getuid ());
  /* The stored value is compared only when the call says the id is known. It equals this process's
     own id because the client end lives here too. */
  CHECK (wuk_peer_credentials_process_id (c, &pid) && pid == (guint32) getpid ());
  wuk_peer_credentials_free (c);

  /* The same credentials through the asynchronous call. */
  Slot slot = { NULL };
  GError *error = NULL;
  /* Asked of the other end this time. NULL without an error would mean that the system gave no
     credentials, which this test counts as a failure. */
  wuk_unix_socket_stream_peer_credentials_async (WUK_UNIX_SOCKET_STREAM (client), NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  c = wuk_unix_socket_stream_peer_credentials_finish (WUK_UNIX_SOCKET_STREAM (client), r, &error);
  g_object_unref (r);
  CHECK (c != NULL && error == NULL);
  if (c)
    {
      char *d = wuk_peer_credentials_description (c);
      /* Only the start is fixed; the ids after it differ from one machine and run to the next. */
      CHECK (g_str_has_prefix (d, "uid: "));
      g_free (d);
      wuk_peer_credentials_free (c);
    }

  /* The peer is this very process: trust it, which lifts the limits on
   * what it may send (payloads, large bodies). */
  wuk_stream_mark_peer_as_trusted (client);
  wuk_stream_mark_peer_as_trusted (server);

  /* Messages both ways, a payload, capacities and a try-write. */
  write_text (client, "hello", NULL);
  expect_text (server, "hello");
  write_text (server, "and back", "with a payload");
  expect_text (client, "and back");
  CHECK (wuk_stream_max_write_capacity (client) == 1024);
  /* An upper bound only, as the check does not insist that the queue is already empty again. */
  CHECK (wuk_stream_write_capacity (client) <= 1024);
  /* Returns at once and needs no slot. TRUE says only that the message was accepted; the read
     after it shows that it arrived. */
  CHECK (wuk_stream_try_write (client,
                               wuk_message_new (g_bytes_new_static ("queued", 6), NULL,
                                                WUK_DELIVERY_STRATEGY_RELIABLE),
                               NULL));
  expect_text (server, "queued");

  wuk_stream_set_name (client, "c-client");
  name = wuk_stream_name (client);
  CHECK (name != NULL && strcmp (name, "c-client") == 0);
  g_free (name);
}

static void
check_close (WukStream *client, WukStream *server)
{
  Slot slot = { NULL };
  wuk_stream_close_async (client, 0, NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  /* A close always has a reason to report, so the finish returns it as an error value that the
     test must free. */
  GError *end = wuk_stream_close_finish (client, r);
  g_object_unref (r);
  /* Closed by the application, here, with the close code. */
  CHECK (end != NULL && end->domain == wuk_stream_error_quark () && end->code == 0);
  /* Only this part of the text is compared, so what follows it may vary. */
  CHECK (end != NULL && strstr (end->message, "application closed the stream (origin: Local)") != NULL);
  g_clear_error (&end);

  GError *error = NULL;
  /* The server end did not close anything itself; its next read has to report the end in place of
     waiting. */
  char *text = read_text (server, &error);
  CHECK (text == NULL);
  CHECK (error != NULL && error->domain == wuk_stream_error_quark ());
  g_clear_error (&error);
}

static void
check_errors (const char *dir, const char *path)
{
  GError *error = NULL;
  char *missing = g_build_filename (dir, "nobody.sock", NULL);
  /* Making a connector for a path where nobody listens succeeds; the error appears only when it
     connects. */
  WukUnixSocketConnector *connector = wuk_unix_socket_connector_new (missing, 0);
  Slot slot = { NULL };
  wuk_unix_socket_connector_connect_async (connector, NULL, on_ready, &slot);
  GAsyncResult *r = await_slot (&slot);
  CHECK (wuk_unix_socket_connector_connect_finish (connector, r, &error) == NULL);
  g_object_unref (r);
  CHECK (error != NULL && error->domain == wuk_connector_error_quark () && error->code == 2);
  /* The reason after the prefix comes from the failed open, so it is not compared. */
  CHECK (error != NULL && g_str_has_prefix (error->message, "cannot connect a new stream: cannot open stream: "));
  g_clear_error (&error);
  g_object_unref (connector);
  g_free (missing);

  /* A second acceptor on a live path. */
  CHECK (listen_at (path, &error) == NULL);
  /* Binding has a domain of its own, so a caller can tell a path in use from a failed connect. */
  CHECK (error != NULL && error->domain == wuk_bind_error_quark () && error->code == 0);
  g_clear_error (&error);
}

/* Used for both endings: a value that says which stream ended first, or NULL with an error after a
   cancel. */
static WukSpliceEnd *
finish_splice (Slot *slot, GError **error)
{
  GAsyncResult *r = await_slot (slot);
  WukSpliceEnd *end = wuk_splice_finish (r, error);
  g_object_unref (r);
  return end;
}

static void
check_splice (WukUnixSocketAcceptor *a, WukUnixSocketConnector *to_a, WukUnixSocketAcceptor *b,
              WukUnixSocketConnector *to_b)
{
  /* client -> [server | relay | near] -> far */
  WukStream *client, *server, *near, *far;
  connect_pair (a, to_a, &client, &server);
  connect_pair (b, to_b, &near, &far);
  /* Named so that the end report can be recognised by it further down. */
  wuk_stream_set_name (server, "server");

  Slot spliced = { NULL };
  /* From here on the splice reads and writes server and near, and the test touches only client and
     far. Being the first argument makes server the first side in the report. The slot stays
     pending while the helpers wait on slots of their own. */
  wuk_splice_async (server, near, NULL, on_ready, &spliced);
  write_text (client, "through", NULL);
  expect_text (far, "through");
  write_text (far, "and back", NULL);
  expect_text (client, "and back");

  /* The client goes: the first stream's read ends the splice. */
  Slot closed = { NULL };
  wuk_stream_close_async (client, 0, NULL, on_ready, &closed);
  GAsyncResult *r = await_slot (&closed);
  GError *gone = wuk_stream_close_finish (client, r);
  g_clear_error (&gone);
  g_object_unref (r);
  GError *error = NULL;
  WukSpliceEnd *end = finish_splice (&spliced, &error);
  CHECK (end != NULL && error == NULL);
  if (end)
    {
      /* The client was connected to server, so its going away ends the read on that side and not
         on near. */
      CHECK (wuk_splice_end_side (end) == WUK_SPLICE_SIDE_FIRST);
      CHECK (g_strcmp0 (wuk_splice_end_stream_name (end), "server") == 0);
      CHECK (strlen (wuk_splice_end_message (end)) > 0);
      /* The original is freed before the copy is read, which shows that the copy stands on its
         own. */
      WukSpliceEnd *copy = wuk_splice_end_copy (end);
      wuk_splice_end_free (end);
      CHECK (wuk_splice_end_side (copy) == WUK_SPLICE_SIDE_FIRST);
      wuk_splice_end_free (copy);
    }
  /* The splice closed both of its streams: the far end sees the end. */
  char *text = read_text (far, &error);
  CHECK (text == NULL && error != NULL && error->domain == wuk_stream_error_quark ());
  g_clear_error (&error);
  g_object_unref (client);
  g_object_unref (server);
  g_object_unref (near);
  g_object_unref (far);

  /* Cancelled: both streams closed, the splice's own text. */
  connect_pair (a, to_a, &client, &server);
  connect_pair (b, to_b, &near, &far);
  GCancellable *cancellable = g_cancellable_new ();
  /* The slot can be used again because finish_splice left it empty. */
  wuk_splice_async (server, near, cancellable, on_ready, &spliced);
  write_text (client, "before", NULL);
  expect_text (far, "before");
  /* Cancelled only after a message has come through, so that the splice is known to be running. */
  g_cancellable_cancel (cancellable);
  end = finish_splice (&spliced, &error);
  CHECK (end == NULL);
  CHECK (g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  /* Compared in full to make sure that the text is the splice's and not GLib's general one for a
     cancelled operation. */
  CHECK (error != NULL && strcmp (error->message, "the splice was cancelled") == 0);
  g_clear_error (&error);
  /* The test closed nothing here, so the end that the client sees comes from the splice closing
     server. */
  text = read_text (client, &error);
  CHECK (text == NULL && error != NULL);
  g_clear_error (&error);
  g_object_unref (cancellable);
  g_object_unref (client);
  g_object_unref (server);
  g_object_unref (near);
  g_object_unref (far);
}

int
main (void)
{
  GError *error = NULL;
  loop = g_main_loop_new (NULL, FALSE);
  /* GLib replaces the six X characters to get a new name, so runs side by side do not meet on the
     same socket paths. */
  char *dir = g_dir_make_tmp ("wuk-c-XXXXXX", &error);
  CHECK (dir != NULL);
  char *path_a = g_build_filename (dir, "a.sock", NULL);
  char *path_b = g_build_filename (dir, "b.sock", NULL);

  WukUnixSocketAcceptor *a = listen_at (path_a, &error);
  CHECK (a != NULL && error == NULL);
  char *name = wuk_unix_socket_acceptor_local_name (a);
  CHECK (strcmp (name, path_a) == 0);
  g_free (name);
  WukUnixSocketAcceptor *b = listen_at (path_b, &error);
  CHECK (b != NULL && error == NULL);
  WukUnixSocketConnector *to_a = wuk_unix_socket_connector_new (path_a, 0);
  WukUnixSocketConnector *to_b = wuk_unix_socket_connector_new (path_b, 1500);

  WukStream *client, *server;
  connect_pair (a, to_a, &client, &server);
  check_streams (path_a, client, server);
  /* Leaves both streams ended but still referenced; they are released here, since this function
     made the pair. */
  check_close (client, server);
  g_object_unref (client);
  g_object_unref (server);

  check_splice (a, to_a, b, to_b);
  /* Last: the refused second acceptor probes the live one with a connection
   * of its own, which the live acceptor then hands out like any other. */
  check_errors (dir, path_a);

  g_object_unref (to_a);
  g_object_unref (to_b);
  /* Released before the check on the socket file below, because giving up an acceptor is what
     removes its file. */
  g_object_unref (a);
  g_object_unref (b);
  /* The acceptors removed their socket files. */
  CHECK (!g_file_test (path_a, G_FILE_TEST_EXISTS));
  /* Only an empty directory can be removed, so both socket files have to be gone by now. */
  g_rmdir (dir);
  g_free (path_a);
  g_free (path_b);
  g_free (dir);
  g_main_loop_unref (loop);
  if (failures == 0)
    printf ("local socket C test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
