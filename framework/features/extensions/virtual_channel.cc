// ZulExtensionsVirtualChannel: one extension virtual channel between a
// private local socket and the server's custom channel.
#include <zul/zul-extensions-virtual-channel.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <quzlc/mem.h>
#include <quzlc/rand.h>
#include <zul/core/main-context.hpp>
#include <zul/core/unix_utils.hpp>
#include <zul/core/utf8.hpp>
#include <zul/log.hpp>
#include <zul/zul-custom-channel.h>
#include <zul/zul-metrics.h>

#include "virtual_channel_private.hpp"

namespace {

constexpr const char *kVcTarget = "ZUL:extensions-virtual-channel";
// Used for making the token, for the length of the first read on a connection and for the
// comparison, so an extension must send exactly this many bytes first.
constexpr gsize kVcTokenSize = 32;
// The most that one read takes from the extension, and so the largest single message passed to the
// custom channel.
constexpr gsize kVcReadSize = 1024;

// GObject property ids start at 1, so VC_PROP_0 only fills slot 0.
enum { VC_PROP_0, VC_PROP_CHANNEL_NAME, VC_PROP_EXTENSION_ID, VC_PROP_CONNECTION_ID, VC_PROP_PID, VC_PROP_ACL, VC_N_PROPS };
GParamSpec *vc_props[VC_N_PROPS];

// The order must match the names array in class_init, which registers the signals by index.
enum { VC_SIGNAL_REQUEST_CHANNEL, VC_SIGNAL_CHANNEL_CONNECTED, VC_SIGNAL_CHANNEL_DISCONNECTED, VC_N_SIGNALS };
guint vc_signals[VC_N_SIGNALS];

}  // namespace

// GObject allocates this as zeroed memory and runs no C++ constructor, so the initializers written
// here do not take effect. A member with a constructor needs a placement new in
// zul_extensions_virtual_channel_init, and a default other than zero must be assigned there.
struct _ZulExtensionsVirtualChannel {
  GObject parent_instance;
  ZulChannelName *channel_name = nullptr;
  guint32 extension_id = 0;
  guint32 connection_id = 0;
  gint64 pid = 0;
  char *acl = nullptr;
  std::string log_prefix;
  GBytes *auth_token = nullptr;
  // Set in vc_constructed from the channel's namespace; it decides how many timer periods a slow
  // reader gets in vc_push.
  bool first_party = false;
  // The socket's file path. It is set after the bind succeeds, and a non-empty value tells dispose
  // that there is a file to remove.
  std::string relay_path;
  // Set once a connection has passed authentication. It is not reset by close, so it means "has
  // connected", not "is connected now".
  bool extension_connected = false;
  // Goes from false to true once. Callbacks that arrive late test it before they touch the
  // connection or report a disconnect.
  bool closed = false;
  GObject *custom_channel = nullptr;
  // Slot 0 is the channel's "channel-disconnected" handler, slot 1 its "message-received" handler;
  // 0 means not connected.
  gulong custom_handlers[2] = {0, 0};
  GSocketConnection *socket_connection = nullptr;
  // Cancelled by close. Pipe reads and writes use it directly, and each authentication links its
  // own cancellable to it.
  GCancellable *cancellable = nullptr;
  guint send_timeout_id = 0;
  // The source is kept besides its id because it is attached to zul::main_context(), and
  // g_source_remove searches only GLib's default context.
  GSource *send_timeout = nullptr;
  int timeout_strikes = 0;
  GSocketService *socket_service = nullptr;
  // True while a write is under way. It keeps writes to one at a time, as GIO allows a single
  // pending operation on a stream.
  bool sending = false;
  // Messages waiting for the extension, oldest first; the queue owns one reference to each.
  std::deque<GBytes *> outgoing;
  std::vector<std::string> metric_dimensions;
  ZulMetricsCounter *written_counter = nullptr;
  ZulMetricsCounter *read_counter = nullptr;
  // Totals since the custom channel was attached: written is server to extension, read is
  // extension to server.
  guint64 written_bytes = 0;
  guint64 read_bytes = 0;
  // Connections that have not sent their token yet.
  unsigned pending_auth = 0;
  guint strike_period_ms = zul::features::extensions::kRelayStrikePeriodMs;
  guint auth_timeout_ms = zul::features::extensions::kRelayTokenTimeoutMs;
};

static void vc_initable_iface_init(GInitableIface *iface);

// The socket is created through GInitable because a GObject constructor cannot return an error.
G_DEFINE_FINAL_TYPE_WITH_CODE(ZulExtensionsVirtualChannel, zul_extensions_virtual_channel, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, vc_initable_iface_init))

namespace {

using Relay = ZulExtensionsVirtualChannel;

// Gives empty text without a channel name, so it can be formatted directly.
const char *vc_name_text(const Relay *self) {
  return self->channel_name != nullptr ? zul_channel_name_get_representation(self->channel_name) : "";
}

// The argument order must match the parameter types given to g_signal_new. A handler may drop the
// relay's last reference, so callers that use the relay afterwards hold one of their own.
void vc_emit(Relay *self, guint signal) {
  g_signal_emit(self, vc_signals[signal], 0, self->connection_id, self->extension_id, self->channel_name);
}

// Does nothing when no timer is set, so the write, close and dispose paths can all call it.
// Destroying detaches the source from its context; the unref drops the relay's own reference.
void vc_remove_timer(Relay *self) {
  if (self->send_timeout != nullptr) {
    g_source_destroy(self->send_timeout);
    g_source_unref(self->send_timeout);
    self->send_timeout = nullptr;
    self->send_timeout_id = 0;
  }
}

// Ends listening for good but leaves the socket file in place; dispose removes it. A second call
// does nothing.
void vc_drop_service(Relay *self) {
  if (self->socket_service == nullptr) return;
  g_socket_service_stop(self->socket_service);
  g_socket_listener_close(G_SOCKET_LISTENER(self->socket_service));
  g_clear_object(&self->socket_service);
}

// Closes the relay and tells the connection it is gone.
void vc_close_and_report(Relay *self) {
  // Closing comes first, so signal handlers already see the relay closed.
  zul_extensions_virtual_channel_close(self);
  vc_emit(self, VC_SIGNAL_CHANNEL_DISCONNECTED);
}

// --- Authentication of an incoming connection ---

struct VcAuth {
  // Holds a reference taken in vc_incoming, so the relay outlives the token read.
  Relay *relay;
  GSocketConnection *connection;
  GCancellable *cancellable;  // this read's own: the relay's close or the 5 s limit end it
  gulong relay_cancel_id = 0;
  GSource *timer = nullptr;
  bool timed_out = false;
  // The asynchronous read writes straight into this array, so the struct must live until
  // vc_on_token_read runs.
  guint8 token[kVcTokenSize] = {};
};

void vc_auth_free(VcAuth *auth) {
  if (auth->timer != nullptr) {
    g_source_destroy(auth->timer);
    g_source_unref(auth->timer);
  }
  // g_cancellable_disconnect waits for a running handler, so vc_on_relay_cancelled cannot touch
  // the struct after it is deleted. For the same reason this must not be called from inside that
  // handler, where it would wait for itself.
  g_cancellable_disconnect(auth->relay->cancellable, auth->relay_cancel_id);
  g_object_unref(auth->cancellable);
  g_object_unref(auth->connection);
  auth->relay->pending_auth -= 1;
  // The relay is released last because the lines above still use its cancellable and its counter.
  g_object_unref(auth->relay);
  delete auth;
}

// Ends one authentication: a null error means accepted. It takes ownership of both the struct and
// the error, so callers return right after it.
void vc_auth_done(VcAuth *auth, GError *error) {
  Relay *self = auth->relay;
  if (error == nullptr) {
    // Several connections can be authenticating at once. The first to succeed wins, and a later
    // one, or one that finishes after close, is dropped without a signal.
    if (self->extension_connected || self->closed) {
      vc_auth_free(auth);
      return;
    }
    ZUL_LOG_INFO(kVcTarget, "{} - Accepted connection from authorized process", self->log_prefix);
    // One relay serves one extension, so listening ends with the first accepted connection.
    vc_drop_service(self);
    self->socket_connection = G_SOCKET_CONNECTION(g_object_ref(auth->connection));
    ZUL_LOG_INFO(kVcTarget, "{} - Extension connected", self->log_prefix);
    self->extension_connected = true;
    // vc_auth_free gives up the struct's reference to the relay, which could be the last one
    // before the signal is emitted.
    g_object_ref(self);
    vc_auth_free(auth);
    vc_emit(self, VC_SIGNAL_REQUEST_CHANNEL);
    g_object_unref(self);
    return;
  }
  // A wrong process or a wrong token leaves the service listening, so the expected process can
  // still connect. Other failures take the branch below, which stops listening.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) {
    ZUL_LOG_WARN(kVcTarget, "{} - Unauthorized process ({}) connected to the pipe, rejecting it", self->log_prefix,
                 error->message);
  } else if (!self->closed) {
    ZUL_LOG_WARN(kVcTarget, "{} - Accept pipe connection failed ({})", self->log_prefix, error->message);
    vc_drop_service(self);
  }
  g_io_stream_close(G_IO_STREAM(auth->connection), nullptr, nullptr);
  g_error_free(error);
  vc_auth_free(auth);
}

void vc_on_token_read(GObject *source, GAsyncResult *result, gpointer data) {
  auto *auth = static_cast<VcAuth *>(data);
  gsize n = 0;
  GError *error = nullptr;
  if (!g_input_stream_read_all_finish(G_INPUT_STREAM(source), result, &n, &error)) {
    // The timer ends the read by cancelling it, so the plain "cancelled" error is replaced with
    // one that names the time limit.
    if (auth->timed_out) {
      g_clear_error(&error);
      error = g_error_new(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "No token within %u ms", auth->relay->auth_timeout_ms);
    }
    vc_auth_done(auth, error);
    return;
  }
  // The read succeeds with a short count when the peer closes early, for example after 10 of the
  // 32 bytes.
  if (n < kVcTokenSize) {
    vc_auth_done(auth, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Received less bytes than expected"));
    return;
  }
  gsize size = 0;
  const void *expected = g_bytes_get_data(auth->relay->auth_token, &size);
  // Compared in constant time: the time taken tells nothing of the token.
  if (size != kVcTokenSize || CRYPTO_memcmp(expected, auth->token, kVcTokenSize) != 0) {
    vc_auth_done(auth, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Auth token does not match"));
    return;
  }
  vc_auth_done(auth, nullptr);
}

gboolean vc_on_auth_timeout(gpointer data) {
  auto *auth = static_cast<VcAuth *>(data);
  // Only marks and cancels; the read then finishes through vc_on_token_read, which frees the
  // struct. The flag must be set first so that the callback can tell a timeout from a close.
  auth->timed_out = true;
  g_cancellable_cancel(auth->cancellable);
  return G_SOURCE_REMOVE;
}

void vc_on_relay_cancelled(GCancellable *, gpointer data) {
  // Passes the relay's close on to this one read. The struct is not freed here, since the read
  // still has to finish.
  g_cancellable_cancel(static_cast<VcAuth *>(data)->cancellable);
}

// Checks the peer's process id first and reads the token only if it matches. TRUE tells GIO that
// the connection has been handled.
gboolean vc_incoming(GSocketService *, GSocketConnection *connection, GObject *, gpointer data) {
  auto *self = static_cast<Relay *>(data);
  // No reference is taken on this path, so the connection closes when the service releases it.
  if (self->extension_connected || self->closed) return TRUE;
  // Counts connections between accept and vc_auth_free, so peers that send nothing cannot pile up
  // without limit.
  if (self->pending_auth >= zul::features::extensions::kRelayMaxPendingConnections) {
    ZUL_LOG_WARN(kVcTarget, "{} - Too many unauthenticated connections, rejecting one", self->log_prefix);
    return TRUE;
  }
  auto *auth = new VcAuth{self, G_SOCKET_CONNECTION(g_object_ref(connection)), g_cancellable_new()};
  // Balanced in vc_auth_free, like the counter below; from here on each path must end in
  // vc_auth_done.
  g_object_ref(self);
  self->pending_auth += 1;
  auth->relay_cancel_id = g_cancellable_connect(self->cancellable, G_CALLBACK(vc_on_relay_cancelled), auth, nullptr);
  GError *error = nullptr;
  // The credentials come from the operating system, not from data that the peer sends.
  GCredentials *credentials = g_socket_get_credentials(g_socket_connection_get_socket(connection), &error);
  if (credentials == nullptr) {
    vc_auth_done(auth, error);
    return TRUE;
  }
  const pid_t peer = g_credentials_get_unix_pid(credentials, &error);
  g_object_unref(credentials);
  if (peer < 0) {
    vc_auth_done(auth, error);
    return TRUE;
  }
  if (static_cast<gint64>(peer) != self->pid) {
    vc_auth_done(auth, g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Invalid PID, expected %lli, actual %lli",
                                   static_cast<long long>(self->pid), static_cast<long long>(peer)));
    return TRUE;
  }
  // Runs once; the struct keeps its own reference to the source until vc_auth_free.
  auth->timer = g_timeout_source_new(self->auth_timeout_ms);
  g_source_set_callback(auth->timer, vc_on_auth_timeout, auth, nullptr);
  g_source_attach(auth->timer, zul::main_context());
  // Completes when all 32 bytes are in, the peer closes, or the read is cancelled by the timer or
  // by close.
  g_input_stream_read_all_async(g_io_stream_get_input_stream(G_IO_STREAM(connection)), auth->token, kVcTokenSize,
                                G_PRIORITY_DEFAULT, auth->cancellable, vc_on_token_read, auth);
  return TRUE;
}

// --- Extension to server ---

void vc_read_from_pipe(Relay *self);

void vc_on_data_from_extension(GObject *source, GAsyncResult *result, gpointer data) {
  // Carries the reference taken in vc_read_from_pipe; each return below releases it.
  auto *self = static_cast<Relay *>(data);
  GError *error = nullptr;
  GBytes *bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (bytes == nullptr) {
    // Close cancels the read, so the relay is already closed here and there is nothing to report.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      ZUL_LOG_DEBUG(kVcTarget, "{} - Read from extension pipe connection ({}) has been cancelled", self->log_prefix,
                    static_cast<const void *>(source));
    } else {
      ZUL_LOG_WARN(kVcTarget, "{} - Failed to read from extension pipe connection ({}): {}", self->log_prefix,
                   static_cast<const void *>(source), error->message);
      ZUL_LOG_INFO(kVcTarget, "{} - Extension disconnected", self->log_prefix);
      vc_close_and_report(self);
    }
    g_error_free(error);
    g_object_unref(self);
    return;
  }
  const gsize n = g_bytes_get_size(bytes);
  // An empty result is end of input: the extension closed its side.
  if (n == 0) {
    g_bytes_unref(bytes);
    // Without this test a relay that is already closed would report its disconnect again.
    if (!self->closed) {
      ZUL_LOG_INFO(kVcTarget, "{} - Extension pipe connection ({}) has been closed", self->log_prefix,
                   static_cast<const void *>(source));
      ZUL_LOG_INFO(kVcTarget, "{} - Extension disconnected", self->log_prefix);
      vc_close_and_report(self);
    }
    g_object_unref(self);
    return;
  }
  if (!self->closed && self->custom_channel != nullptr) {
    // Each read is forwarded as one message. The socket is a byte stream, so 3000 bytes from the
    // extension arrive as three or more messages, and the boundaries carry no meaning.
    zul_extension_custom_channel_send_message(ZUL_EXTENSION_CUSTOM_CHANNEL(self->custom_channel), bytes);
    self->read_bytes += n;
    if (self->read_counter != nullptr) zul_metrics_counter_increment(self->read_counter, n);
    ZUL_LOG_DEBUG(kVcTarget, "{} - Sent message to custom channel", self->log_prefix);
  }
  g_bytes_unref(bytes);
  // The next read starts after this one is forwarded, which keeps the bytes in order. It takes its
  // own reference before the one below is dropped.
  vc_read_from_pipe(self);
  g_object_unref(self);
}

void vc_read_from_pipe(Relay *self) {
  // This test ends the read loop after a close.
  if (self->socket_connection == nullptr || self->closed) return;
  g_input_stream_read_bytes_async(g_io_stream_get_input_stream(G_IO_STREAM(self->socket_connection)), kVcReadSize,
                                  G_PRIORITY_DEFAULT, self->cancellable, vc_on_data_from_extension,
                                  g_object_ref(self));
}

// --- Server to extension ---

void vc_push(Relay *self);

gboolean vc_on_send_timeout(gpointer data) {
  auto *self = static_cast<Relay *>(data);
  // A first-party channel starts with 10 strikes, so nine firings wait on and the tenth closes. A
  // third-party channel starts with 1 and closes on the first.
  self->timeout_strikes -= 1;
  const bool last = self->timeout_strikes <= 0;
  ZUL_LOG_WARN(kVcTarget, "{} - Extension did not read the data in a reasonable amount of time, {}", self->log_prefix,
               last ? "closing virtual channel" : "waiting more");
  if (!last) return G_SOURCE_CONTINUE;
  // The source ends with this return; forget it first.
  g_source_unref(self->send_timeout);
  // Cleared so that close, called below, does not destroy the source that is running now.
  self->send_timeout = nullptr;
  self->send_timeout_id = 0;
  // The timer holds no reference of its own, and a handler of the disconnect signal could drop the
  // last one.
  g_object_ref(self);
  vc_close_and_report(self);
  g_object_unref(self);
  return G_SOURCE_REMOVE;
}

// Keeps the relay and the message alive for one asynchronous write, which reads the message's
// memory directly and does not copy it.
struct VcWrite {
  Relay *relay;
  GBytes *bytes;
};

void vc_on_written(GObject *source, GAsyncResult *result, gpointer data) {
  auto *write = static_cast<VcWrite *>(data);
  Relay *self = write->relay;
  GError *error = nullptr;
  gsize written = 0;
  const bool ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, &written, &error);
  // The timer covers a single write; vc_push sets a new one for the next message.
  vc_remove_timer(self);
  if (ok) {
    self->written_bytes += written;
    if (self->written_counter != nullptr) zul_metrics_counter_increment(self->written_counter, written);
    ZUL_LOG_DEBUG(kVcTarget, "{} - Written {} bytes to extension pipe connection", self->log_prefix, written);
    // Starts the next queued message, or clears `sending` when none is left.
    vc_push(self);
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    ZUL_LOG_DEBUG(kVcTarget, "{} - Write to extension pipe connection has been cancelled", self->log_prefix);
  } else {
    ZUL_LOG_WARN(kVcTarget, "{} - Failed to write to extension pipe connection: {}", self->log_prefix, error->message);
    ZUL_LOG_INFO(kVcTarget, "{} - Extension disconnected", self->log_prefix);
    // The timer may have closed and reported the relay before this failure arrived.
    if (!self->closed) vc_close_and_report(self);
  }
  if (error != nullptr) g_error_free(error);
  g_bytes_unref(write->bytes);
  g_object_unref(self);
  delete write;
}

void vc_push(Relay *self) {
  if (self->socket_connection == nullptr || self->closed) return;
  // Clearing the flag lets the next incoming message start a write again.
  if (self->outgoing.empty()) {
    self->sending = false;
    return;
  }
  // The queue's reference moves to VcWrite below and is released in vc_on_written.
  GBytes *bytes = self->outgoing.front();
  self->outgoing.pop_front();
  // The strikes are set afresh for each message, so an extension that is slow but keeps reading is
  // not closed for the sum of its delays.
  self->timeout_strikes = self->first_party ? 10 : 1;
  vc_remove_timer(self);
  self->send_timeout = g_timeout_source_new(self->strike_period_ms);
  // Passes the relay without a reference. That holds because the pending write owns one, and
  // vc_on_written removes the timer before releasing it.
  g_source_set_callback(self->send_timeout, vc_on_send_timeout, self, nullptr);
  self->send_timeout_id = g_source_attach(self->send_timeout, zul::main_context());
  auto *write = new VcWrite{ZUL_EXTENSIONS_VIRTUAL_CHANNEL(g_object_ref(self)), bytes};
  gsize size = 0;
  const void *data = g_bytes_get_data(bytes, &size);
  g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(self->socket_connection)), data, size,
                                  G_PRIORITY_DEFAULT, self->cancellable, vc_on_written, write);
}

void vc_on_custom_message(GObject *, GBytes *payload, gpointer data) {
  auto *self = static_cast<Relay *>(data);
  // The payload belongs to the signal's emitter, so the queue takes its own reference.
  self->outgoing.push_back(g_bytes_ref(payload));
  // If three messages arrive together, the first starts a write and the other two wait until
  // vc_on_written calls vc_push.
  if (!self->sending) {
    self->sending = true;
    vc_push(self);
  }
}

void vc_disconnect_custom(Relay *self) {
  if (self->custom_channel == nullptr) return;
  // The handlers were connected with a plain pointer to the relay, so they must be gone before the
  // channel can outlive it.
  for (gulong &id : self->custom_handlers) {
    if (id != 0) g_signal_handler_disconnect(self->custom_channel, id);
    id = 0;
  }
  g_clear_object(&self->custom_channel);
}

void vc_on_custom_disconnected(GObject *channel, gpointer data) {
  auto *self = static_cast<Relay *>(data);
  ZUL_LOG_INFO(kVcTarget, "{} - Custom channel disconnected", self->log_prefix);
  if (channel != self->custom_channel) return;
  // The calls below drop the channel and run signal handlers, any of which may release the relay.
  g_object_ref(self);
  zul_extensions_virtual_channel_close(self);
  vc_disconnect_custom(self);
  vc_emit(self, VC_SIGNAL_CHANNEL_DISCONNECTED);
  g_object_unref(self);
}

// Clears both pointers, so it can be called before the counters are opened and again from dispose.
void vc_close_counters(Relay *self) {
  if (self->written_counter != nullptr) zul_metrics_counter_close(self->written_counter);
  if (self->read_counter != nullptr) zul_metrics_counter_close(self->read_counter);
  self->written_counter = nullptr;
  self->read_counter = nullptr;
}

// --- GObject ---

void vc_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(object);
  switch (id) {
    case VC_PROP_CHANNEL_NAME:
      if (self->channel_name != nullptr) zul_channel_name_unref(self->channel_name);
      // The relay holds its own boxed copy or reference, released in dispose.
      self->channel_name = static_cast<ZulChannelName *>(g_value_dup_boxed(value));
      return;
    case VC_PROP_EXTENSION_ID: self->extension_id = g_value_get_uint(value); return;
    case VC_PROP_CONNECTION_ID: self->connection_id = g_value_get_uint(value); return;
    case VC_PROP_PID: self->pid = g_value_get_int64(value); return;
    case VC_PROP_ACL:
      g_free(self->acl);
      self->acl = g_value_dup_string(value);
      return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void vc_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(object);
  switch (id) {
    case VC_PROP_CHANNEL_NAME: g_value_set_boxed(value, self->channel_name); return;
    case VC_PROP_EXTENSION_ID: g_value_set_uint(value, self->extension_id); return;
    case VC_PROP_CONNECTION_ID: g_value_set_uint(value, self->connection_id); return;
    case VC_PROP_PID: g_value_set_int64(value, self->pid); return;
    case VC_PROP_ACL: g_value_set_string(value, self->acl); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void vc_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_extensions_virtual_channel_parent_class)->constructed(object);
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(object);
  // Built here because the construct-only properties are set by this point; in the init function
  // the ids and the name would still be empty.
  self->log_prefix = fmt::format("cid={} extid={} vc='{}'", self->connection_id, self->extension_id, vc_name_text(self));
  self->first_party = self->channel_name != nullptr && zul_channel_name_is_namespace_reserved(self->channel_name);
  ZUL_LOG_INFO(kVcTarget, "{} - Creating {} party extension virtual channel", self->log_prefix,
               self->first_party ? "1st" : "3rd");
}

gboolean vc_init(GInitable *initable, GCancellable *, GError **error) {
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(initable);
  self->socket_service = g_socket_service_new();
  g_signal_connect(self->socket_service, "incoming", G_CALLBACK(vc_incoming), self);
  GRand *rand = g_rand_new();
  for (;;) {
    // Eight hexadecimal digits: the random value 42 gives "zulextensions_0000002A".
    const std::string name = fmt::format("zulextensions_{:08X}", g_rand_int(rand));
    std::string path;
    auto address = zul::unix_utils::unix_socket_address_new(name, path);
    if (address.is_err()) {
      g_rand_free(rand);
      vc_drop_service(self);
      g_propagate_error(error, address.error().release());
      return FALSE;
    }
    GError *local = nullptr;
    const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(self->socket_service),
                                                         address.value().get(), G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_DEFAULT,
                                                         // No source object: the listener would keep the
                                                         // relay alive and it could never be disposed.
                                                         nullptr, nullptr, &local);
    if (added) {
      // Stored only after the bind, so dispose cannot remove a socket file that belongs to another
      // relay.
      self->relay_path = path;
      // Only this user may connect; the peer's process and the token are
      // checked on top.
      if (::chmod(path.c_str(), 0600) != 0)
        ZUL_LOG_WARN(kVcTarget, "{} - Failed to set file {} permissions", self->log_prefix, path);
      break;
    }
    // The name is taken, so the loop draws another one; a different error ends construction.
    if (g_error_matches(local, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
      ZUL_LOG_DEBUG(kVcTarget, "{} - Failed to create unix socket listener: socket already exists", self->log_prefix);
      g_error_free(local);
      continue;
    }
    g_rand_free(rand);
    vc_drop_service(self);
    // Hands the error over to the caller, so it is not freed here.
    g_propagate_error(error, local);
    return FALSE;
  }
  g_rand_free(rand);
  g_socket_service_start(self->socket_service);
  return TRUE;
}

// GObject may run dispose more than once, so each step clears what it releases.
void vc_dispose(GObject *object) {
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(object);
  ZUL_LOG_DEBUG(kVcTarget, "{} - Dispose ExtensionVirtualChannel", self->log_prefix);
  // Cancels pending work and closes the connection before the members are released below.
  zul_extensions_virtual_channel_close(self);
  if (!self->relay_path.empty()) {
    zul::unix_utils::unix_socket_unlink(self->relay_path);
    self->relay_path.clear();
  }
  vc_remove_timer(self);
  g_clear_pointer(&self->acl, g_free);
  g_clear_pointer(&self->channel_name, zul_channel_name_unref);
  // Close leaves the handlers connected, so they are removed here.
  vc_disconnect_custom(self);
  g_clear_object(&self->socket_connection);
  vc_close_counters(self);
  self->metric_dimensions.clear();
  g_clear_pointer(&self->auth_token, g_bytes_unref);
  vc_drop_service(self);
  // Messages that were never written still hold the queue's references.
  for (GBytes *b : self->outgoing) g_bytes_unref(b);
  self->outgoing.clear();
  G_OBJECT_CLASS(zul_extensions_virtual_channel_parent_class)->dispose(object);
}

void vc_finalize(GObject *object) {
  Relay *self = ZUL_EXTENSIONS_VIRTUAL_CHANNEL(object);
  ZUL_LOG_DEBUG(kVcTarget, "{} - Finalize ExtensionVirtualChannel", self->log_prefix);
  g_clear_object(&self->cancellable);
  // Ends the C++ members created by placement new in the init function; GObject frees the memory
  // itself, so delete would be wrong.
  self->~Relay();
  G_OBJECT_CLASS(zul_extensions_virtual_channel_parent_class)->finalize(object);
}

}  // namespace

static void vc_initable_iface_init(GInitableIface *iface) { iface->init = vc_init; }

static void zul_extensions_virtual_channel_class_init(ZulExtensionsVirtualChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = vc_set_property;
  object_class->get_property = vc_get_property;
  object_class->constructed = vc_constructed;
  object_class->dispose = vc_dispose;
  object_class->finalize = vc_finalize;
  // Construct-only: the ids, the pid and the name cannot change after creation, so the log prefix
  // and the pid check stay valid.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  vc_props[VC_PROP_CHANNEL_NAME] = g_param_spec_boxed("channel-name", nullptr, nullptr, ZUL_TYPE_CHANNEL_NAME, flags);
  vc_props[VC_PROP_EXTENSION_ID] = g_param_spec_uint("extension-id", nullptr, nullptr, 0, G_MAXUINT32, 0, flags);
  vc_props[VC_PROP_CONNECTION_ID] = g_param_spec_uint("connection-id", nullptr, nullptr, 0, G_MAXUINT32, 0, flags);
  vc_props[VC_PROP_PID] = g_param_spec_int64("pid", nullptr, nullptr, 0, G_MAXINT64, 0, flags);
  vc_props[VC_PROP_ACL] = g_param_spec_string("acl", nullptr, nullptr, nullptr, flags);
  g_object_class_install_properties(object_class, VC_N_PROPS, vc_props);
  const char *names[VC_N_SIGNALS] = {"request-channel", "channel-connected", "channel-disconnected"};
  for (int i = 0; i < VC_N_SIGNALS; ++i) {
    // The three arguments are the connection id, the extension id and the channel name.
    vc_signals[i] = g_signal_new(names[i], G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                 G_TYPE_NONE, 3, G_TYPE_UINT, G_TYPE_UINT, ZUL_TYPE_CHANNEL_NAME);
  }
}

static void zul_extensions_virtual_channel_init(ZulExtensionsVirtualChannel *self) {
  // The memory is zeroed but these objects are not constructed yet; using them before this would
  // be undefined.
  new (&self->log_prefix) std::string();
  new (&self->relay_path) std::string();
  new (&self->outgoing) std::deque<GBytes *>();
  new (&self->metric_dimensions) std::vector<std::string>();
  self->strike_period_ms = zul::features::extensions::kRelayStrikePeriodMs;
  self->auth_timeout_ms = zul::features::extensions::kRelayTokenTimeoutMs;
  self->cancellable = g_cancellable_new();
  guint8 token[kVcTokenSize];
  zul_rand_array(token, sizeof token);
  // g_bytes_new copies the array, so the local one is no longer needed.
  self->auth_token = g_bytes_new(token, sizeof token);
  std::memset(token, 0, sizeof token);
}

// Returns NULL with `error` set when vc_init fails. On success the relay is already listening, and
// the caller reads its path and token to pass them on.
ZulExtensionsVirtualChannel *zul_extensions_virtual_channel_new(ZulChannelName *channel_name, guint32 extension_id,
                                                                guint32 connection_id, gint64 pid, const char *acl,
                                                                GError **error) {
  return ZUL_EXTENSIONS_VIRTUAL_CHANNEL(g_initable_new(ZUL_TYPE_EXTENSIONS_VIRTUAL_CHANNEL, nullptr, error,
                                                       "channel-name", channel_name, "extension-id", extension_id,
                                                       "connection-id", connection_id, "pid", pid, "acl", acl,
                                                       nullptr));
}

// Meant to follow the "request-channel" signal, since it refuses a channel until an extension has
// authenticated.
void zul_extensions_virtual_channel_add_custom_channel(ZulExtensionsVirtualChannel *self, GObject *custom_channel) {
  g_return_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self));
  g_return_if_fail(ZUL_IS_EXTENSION_CUSTOM_CHANNEL(custom_channel));
  if (!self->extension_connected) {
    ZUL_LOG_WARN(kVcTarget, "{} - Cannot add custom channel ({}) because the extension is not connected",
                 self->log_prefix, static_cast<const void *>(custom_channel));
    return;
  }
  if (self->custom_channel != nullptr) {
    // One relay carries one channel: a second one is refused.
    ZUL_LOG_WARN(kVcTarget, "{} - Cannot add custom channel ({}): custom channel ({}) is already attached",
                 self->log_prefix, static_cast<const void *>(custom_channel),
                 static_cast<const void *>(self->custom_channel));
    return;
  }
  ZUL_LOG_INFO(kVcTarget, "{} - Custom channel ({}) connected", self->log_prefix,
               static_cast<const void *>(custom_channel));
  self->custom_channel = G_OBJECT(g_object_ref(custom_channel));
  self->custom_handlers[0] =
      g_signal_connect(custom_channel, "channel-disconnected", G_CALLBACK(vc_on_custom_disconnected), self);
  self->custom_handlers[1] =
      g_signal_connect(custom_channel, "message-received", G_CALLBACK(vc_on_custom_message), self);
  // The ids are written as signed 32-bit numbers, so 4294967295 becomes "-1".
  self->metric_dimensions = {"connection", fmt::format("{}", static_cast<gint32>(self->connection_id)),
                             "extension", fmt::format("{}", static_cast<gint32>(self->extension_id)),
                             "channel", vc_name_text(self)};
  std::vector<const char *> dims;
  // The pointers refer to the strings in metric_dimensions, which must not change until both
  // counters are opened.
  for (const auto &d : self->metric_dimensions) dims.push_back(d.c_str());
  dims.push_back(nullptr);
  self->written_bytes = 0;
  self->read_bytes = 0;
  vc_close_counters(self);
  self->written_counter = zul_metrics_counter_open("vc_written_bytes", dims.data());
  self->read_counter = zul_metrics_counter_open("vc_read_bytes", dims.data());
  // Reading starts here and not at authentication, so bytes the extension sent earlier wait in the
  // socket instead of being lost.
  vc_read_from_pipe(self);
  vc_emit(self, VC_SIGNAL_CHANNEL_CONNECTED);
}

// Ends the traffic but emits no signal itself; code that must tell the connection uses
// vc_close_and_report.
void zul_extensions_virtual_channel_close(ZulExtensionsVirtualChannel *self) {
  g_return_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self));
  if (self->closed) {
    ZUL_LOG_DEBUG(kVcTarget, "{} - Virtual channel already closed", self->log_prefix);
    return;
  }
  ZUL_LOG_DEBUG(kVcTarget, "{} - Closing virtual channel", self->log_prefix);
  // Set before the steps below, because closing the custom channel can lead back here through
  // vc_on_custom_disconnected.
  self->closed = true;
  // Stops the token reads as well as the pipe's read and write; their callbacks release the
  // references they hold.
  g_cancellable_cancel(self->cancellable);
  if (self->custom_channel != nullptr)
    zul_extension_custom_channel_close(ZUL_EXTENSION_CUSTOM_CHANNEL(self->custom_channel));
  if (self->socket_connection != nullptr) {
    g_io_stream_close(G_IO_STREAM(self->socket_connection), nullptr, nullptr);
    g_clear_object(&self->socket_connection);
  }
  vc_drop_service(self);
  vc_remove_timer(self);
  ZUL_LOG_INFO(kVcTarget, "{} - Closed", self->log_prefix);
}

// The name still belongs to the relay; a caller that keeps it needs its own reference.
ZulChannelName *zul_extensions_virtual_channel_get_channel_name(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), nullptr);
  return self->channel_name;
}
guint32 zul_extensions_virtual_channel_get_extension_id(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), 0);
  return self->extension_id;
}
guint32 zul_extensions_virtual_channel_get_connection_id(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), 0);
  return self->connection_id;
}
// Points into the relay's own string, so it is valid until dispose clears the path.
const char *zul_extensions_virtual_channel_get_relay_path(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), nullptr);
  return self->relay_path.c_str();
}
gboolean zul_extensions_virtual_channel_is_extension_connected(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), FALSE);
  return self->extension_connected;
}
// Still owned by the relay, and NULL after dispose.
GBytes *zul_extensions_virtual_channel_get_auth_token(ZulExtensionsVirtualChannel *self) {
  g_return_val_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self), nullptr);
  return self->auth_token;
}
// Tells whether a custom channel is attached, not whether the extension has connected. NULL gives
// FALSE.
gboolean zul_extensions_virtual_channel_is_connected(ZulExtensionsVirtualChannel *self) {
  return self != nullptr && self->custom_channel != nullptr;
}

void zul_extensions_virtual_channel_update_info(ZulExtensionsVirtualChannel *self, ZulVirtualChannelInfo *info) {
  g_return_if_fail(ZUL_IS_EXTENSIONS_VIRTUAL_CHANNEL(self));
  g_return_if_fail(info != nullptr);
  zul_virtual_channel_info_update(
      info, self->custom_channel != nullptr ? ZUL_VIRTUAL_CHANNEL_STATUS_CONNECTED : ZUL_VIRTUAL_CHANNEL_STATUS_WAITING,
      self->read_bytes, self->written_bytes);
}

namespace zul::features::extensions {

// The strike period applies from the next vc_push and the token limit from the next incoming
// connection; running timers keep their values.
void relay_set_timing_for_tests(ZulExtensionsVirtualChannel *self, guint strike_period_ms, guint token_timeout_ms) {
  self->strike_period_ms = strike_period_ms;
  self->auth_timeout_ms = token_timeout_ms;
}

}  // namespace zul::features::extensions

// `path` may be NULL. The returned address and the path text belong to the caller, and the path is
// freed with g_free.
GSocketAddress *zul_unix_socket_address_new(const char *name, char **path, GError **error) {
  std::string found;
  auto address = zul::unix_utils::unix_socket_address_new(zul::utf8_lossy(name), found);
  if (address.is_err()) {
    g_propagate_error(error, address.error().release());
    return nullptr;
  }
  if (path != nullptr) *path = g_strdup(found.c_str());
  return address.value().release();
}

// NULL gives FALSE without touching the file system.
gboolean zul_unix_socket_unlink(const char *path) {
  return path != nullptr && zul::unix_utils::unix_socket_unlink(path);
}

gboolean zul_rand_array(guint8 *buffer, gsize length) {
  RAND_bytes(buffer, length);
  return TRUE;
}

// The text is a copy for g_free; on failure the result is NULL and `error` takes over the details.
char *zul_get_realpath_from_pid(gint64 pid, GError **error) {
  auto path = zul::unix_utils::realpath_from_pid(static_cast<pid_t>(pid));
  if (path.is_err()) {
    g_propagate_error(error, path.error().release());
    return nullptr;
  }
  return g_strdup(path.value().c_str());
}
