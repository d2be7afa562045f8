// ZulChannel: identity, initialisation, close, and the one "disconnected".
#include <zul/zul-channel.h>

#include <wuk/wuk-errors.h>
#include <zul/channel/session_end.hpp>
#include <zul/zul-channel-utils.h>

#include "c_preconditions.h"

namespace {

enum Status { STATUS_NEW = 0, STATUS_STARTED = 1, STATUS_DISCONNECTED = 2 };

struct ZulChannelPrivate {
  guint id;
  char *session_id;
  char *authentication_token;
  char *extension_data;
  ZulStats *stats;
  GCancellable *cancellable;
  int status;
  char **metric_dimensions;
  ZulDisconnectionReason close_reason;
  // Set by zul::channel::expect_end: the session is ending (the client
  // ends it, or its main channel ended).
  ZulDisconnectionReason expected_end_reason;
  // What the channel's protocol error said (zul_channel_handle_protocol_error).
  char *protocol_error;
};

enum { CHANNEL_PROP_0, PROP_ID, PROP_SESSION_ID, PROP_AUTHENTICATION_TOKEN, PROP_EXTENSION_DATA, PROP_STATS, CHANNEL_N_PROPS };
GParamSpec *channel_properties[CHANNEL_N_PROPS];

enum { SIGNAL_DISCONNECTED, N_SIGNALS };
guint signals[N_SIGNALS];

void async_initable_iface_init(GAsyncInitableIface *iface);

}  // namespace

G_DEFINE_ABSTRACT_TYPE_WITH_CODE(ZulChannel, zul_channel, ZUL_TYPE_MESSAGE_STREAM,
                                 G_ADD_PRIVATE(ZulChannel)
                                     G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_INITABLE, async_initable_iface_init))

namespace {

ZulChannelPrivate *priv_of(ZulChannel *self) {
  return static_cast<ZulChannelPrivate *>(zul_channel_get_instance_private(self));
}

// The one transition to STATUS_DISCONNECTED: "disconnected" is emitted there
// and nowhere else, so at most once per channel.
void disconnect(ZulChannel *self, ZulDisconnectionReason reason) {
  ZulChannelPrivate *priv = priv_of(self);
  if (priv->status == STATUS_DISCONNECTED) return;
  priv->status = STATUS_DISCONNECTED;
  g_signal_emit(self, signals[SIGNAL_DISCONNECTED], 0, reason);
}

void on_connected(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  g_assert(ZUL_IS_CHANNEL(g_task_get_source_object(task)));
  (void)source;
  GError *error = nullptr;
  if (g_task_propagate_boolean(G_TASK(result), &error))
    g_task_return_boolean(task, TRUE);
  else if (error != nullptr)
    g_task_return_error(task, error);
  else
    g_task_return_boolean(task, FALSE);
  g_object_unref(task);
}

void init_async(GAsyncInitable *initable, int io_priority, GCancellable *cancellable, GAsyncReadyCallback callback,
                gpointer user_data) {
  auto *self = ZUL_CHANNEL(initable);
  ZulChannelPrivate *priv = priv_of(self);
  ZulChannelName *name = zul_channel_get_name(self);
  if (name != nullptr) {
    const char *representation = zul_channel_name_get_representation(name);
    g_info("Channel %s (%u, %p) created", representation, priv->id, static_cast<void *>(self));
    g_strfreev(priv->metric_dimensions);
    const char *dimensions[] = {"session",
                                priv->session_id != nullptr ? priv->session_id : "",
                                "connection",
                                zul_message_stream_get_remote_address(ZUL_MESSAGE_STREAM(self)),
                                "channel",
                                representation};
    priv->metric_dimensions = zul_strv_from_array(dimensions, G_N_ELEMENTS(dimensions));
  }
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  g_set_object(&priv->cancellable, cancellable);
  priv->status = STATUS_STARTED;
  ZulChannelClass *klass = ZUL_CHANNEL_GET_CLASS(self);
  if (klass->connect_async == nullptr) {
    g_task_return_boolean(task, TRUE);
    g_object_unref(task);
    return;
  }
  klass->connect_async(self, cancellable, on_connected, task);
}

void async_initable_iface_init(GAsyncInitableIface *iface) { iface->init_async = init_async; }

void on_closed(GObject *source, GAsyncResult *result, gpointer) {
  auto *self = ZUL_CHANNEL(source);
  GError *error = nullptr;
  zul_message_stream_close_finish(ZUL_MESSAGE_STREAM(self), result, &error);
  if (error != nullptr) {
    g_debug("Channel %p connection closed by the client: %s", static_cast<void *>(self), error->message);
    g_error_free(error);
  } else {
    g_debug("Channel %p connection closed by the client", static_cast<void *>(self));
  }
  disconnect(self, priv_of(self)->close_reason);
  g_object_unref(self);
}

void zul_channel_real_bytes_read(ZulMessageStream *stream, gsize count) {
  ZulChannelPrivate *priv = priv_of(ZUL_CHANNEL(stream));
  if (priv->stats != nullptr) zul_stats_add_bytes_received(priv->stats, count);
}

void zul_channel_real_disconnected(ZulChannel *self, ZulDisconnectionReason reason) {
  ZulChannelPrivate *priv = priv_of(self);
  g_return_if_fail(priv->status == STATUS_DISCONNECTED);
  ZulChannelName *name = zul_channel_get_name(self);
  // A channel that ends with its session (the client's own end, or the
  // main channel's end closing the data channels with its reason) repeats
  // what the session's end has told once: a server's end for a reason (idle,
  // evicted) warned as often as the session had channels.
  const bool with_the_session = priv->expected_end_reason != ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED;
  const GLogLevelFlags level = reason == ZUL_DISCONNECTION_REASON_NORMAL ||
                                       reason == ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR || with_the_session
                                   ? G_LOG_LEVEL_INFO
                                   : G_LOG_LEVEL_WARNING;
  g_log(G_LOG_DOMAIN, level, "Channel %s (%u, %p) disconnected from client %s for reason %s",
        name != nullptr ? zul_channel_name_get_representation(name) : "<null>", priv->id, static_cast<void *>(self),
        zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self)),
        zul_enum_get_nick_by_value(ZUL_TYPE_DISCONNECTION_REASON, reason));
}

}  // namespace

static void zul_channel_init(ZulChannel *) {}

static void zul_channel_dispose(GObject *object) {
  auto *self = ZUL_CHANNEL(object);
  disconnect(self, ZUL_DISCONNECTION_REASON_NORMAL);
  ZulChannelPrivate *priv = priv_of(self);
  g_clear_object(&priv->cancellable);
  g_clear_object(&priv->stats);
  g_clear_pointer(&priv->metric_dimensions, g_strfreev);
  G_OBJECT_CLASS(zul_channel_parent_class)->dispose(object);
}

static void zul_channel_finalize(GObject *object) {
  ZulChannelPrivate *priv = priv_of(ZUL_CHANNEL(object));
  g_free(priv->session_id);
  g_free(priv->authentication_token);
  g_free(priv->extension_data);
  g_free(priv->protocol_error);
  G_OBJECT_CLASS(zul_channel_parent_class)->finalize(object);
}

static void zul_channel_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  ZulChannelPrivate *priv = priv_of(ZUL_CHANNEL(object));
  switch (prop_id) {
    case PROP_ID: g_value_set_uint(value, priv->id); break;
    case PROP_SESSION_ID: g_value_set_string(value, priv->session_id); break;
    case PROP_AUTHENTICATION_TOKEN: g_value_set_string(value, priv->authentication_token); break;
    case PROP_EXTENSION_DATA: g_value_set_string(value, priv->extension_data); break;
    case PROP_STATS: g_value_set_object(value, priv->stats); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_channel_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  ZulChannelPrivate *priv = priv_of(ZUL_CHANNEL(object));
  switch (prop_id) {
    case PROP_ID: priv->id = g_value_get_uint(value); break;
    case PROP_SESSION_ID: g_free(priv->session_id); priv->session_id = g_value_dup_string(value); break;
    case PROP_AUTHENTICATION_TOKEN:
      g_free(priv->authentication_token);
      priv->authentication_token = g_value_dup_string(value);
      break;
    case PROP_EXTENSION_DATA: g_free(priv->extension_data); priv->extension_data = g_value_dup_string(value); break;
    case PROP_STATS:
      g_clear_object(&priv->stats);
      priv->stats = static_cast<ZulStats *>(g_value_dup_object(value));
      break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_channel_class_init(ZulChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = zul_channel_dispose;
  object_class->finalize = zul_channel_finalize;
  object_class->get_property = zul_channel_get_property;
  object_class->set_property = zul_channel_set_property;
  ZUL_MESSAGE_STREAM_CLASS(klass)->bytes_read = zul_channel_real_bytes_read;
  klass->disconnected = zul_channel_real_disconnected;
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  channel_properties[PROP_ID] = g_param_spec_uint("id", "ID", "ID", 0, G_MAXUINT32, 0, flags);
  channel_properties[PROP_SESSION_ID] = g_param_spec_string("session-id", "session id", "session id", nullptr, flags);
  channel_properties[PROP_AUTHENTICATION_TOKEN] =
      g_param_spec_string("authentication-token", "authentication-token", "authentication-token", nullptr, flags);
  channel_properties[PROP_EXTENSION_DATA] =
      g_param_spec_string("extension-data", "extension-data", "extension_data", nullptr, flags);
  channel_properties[PROP_STATS] = g_param_spec_object("stats", "stats", "stats", ZUL_TYPE_STATS, flags);
  g_object_class_install_properties(object_class, CHANNEL_N_PROPS, channel_properties);
  signals[SIGNAL_DISCONNECTED] =
      g_signal_new("disconnected", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST,
                   G_STRUCT_OFFSET(ZulChannelClass, disconnected), nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   ZUL_TYPE_DISCONNECTION_REASON);
}

extern "C" {

guint zul_channel_get_id(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), 0);
  return priv_of(channel)->id;
}

const char *zul_channel_get_session_id(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->session_id;
}

const char *zul_channel_get_authentication_token(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->authentication_token;
}

const char *zul_channel_get_extension_data(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->extension_data;
}

ZulStats *zul_channel_get_stats(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->stats;
}

const char *const *zul_channel_get_metric_dimensions(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->metric_dimensions;
}

GCancellable *zul_channel_get_cancellable(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  return priv_of(channel)->cancellable;
}

ZulChannelName *zul_channel_get_name(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), NULL);
  ZulChannelClass *klass = ZUL_CHANNEL_GET_CLASS(channel);
  if (klass->get_channel_name != nullptr) return klass->get_channel_name(channel);
  return klass->channel_name;
}

void zul_channel_run(ZulChannel *channel) {
  g_return_if_fail(ZUL_IS_CHANNEL(channel));
  ZulChannelClass *klass = ZUL_CHANNEL_GET_CLASS(channel);
  if (klass->run != nullptr) klass->run(channel);
}

void zul_channel_close(ZulChannel *channel, ZulDisconnectionReason reason) {
  g_return_if_fail(ZUL_IS_CHANNEL(channel));
  ZulChannelPrivate *priv = priv_of(channel);
  if (priv->status != STATUS_STARTED) {
    g_debug("Channel %d is already closed or not yet connected... ignoring close command", priv->id);
    return;
  }
  // A close already under way keeps its reason: the first cause ends the
  // channel. A later failure (a data channel that could not open once the
  // server is gone, a missed ping) is a consequence of that end, and taking
  // its reason would report the server's own close as an error.
  if (priv->close_reason != ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED) {
    g_debug("Channel %u is closing already (reason %s), not for reason %s", priv->id,
            zul_enum_get_nick_by_value(ZUL_TYPE_DISCONNECTION_REASON, priv->close_reason),
            zul_enum_get_nick_by_value(ZUL_TYPE_DISCONNECTION_REASON, reason));
    return;
  }
  priv->close_reason = reason;
  zul_message_stream_close_async(ZUL_MESSAGE_STREAM(channel),
                                 zul_message_stream_get_io_priority(ZUL_MESSAGE_STREAM(channel)), nullptr, on_closed,
                                 g_object_ref(channel));
}

void zul_channel_handle_stream_error(ZulChannel *channel, const GError *error, const char *format, ...) {
  ZulChannelPrivate *priv = priv_of(channel);
  ZulDisconnectionReason reason = ZUL_DISCONNECTION_REASON_NORMAL;
  GLogLevelFlags level = G_LOG_LEVEL_WARNING;
  // The stream ended from the other side: closed by the application or
  // interrupted by the peer (a WebSocket's close, a QUIC stream's end).
  const bool ended_by_peer =
      error != nullptr && (g_error_matches(error, WUK_STREAM_ERROR, 0) || g_error_matches(error, WUK_STREAM_ERROR, 2));
  const bool end_expected = priv->expected_end_reason != ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED;
  // A write into the stream this side had closed already (the message
  // stream's G_IO_ERROR_CLOSED).
  const bool written_after_close = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
  if (priv->close_reason != ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED) {
    reason = priv->close_reason;
    // The client closed the channel and the stream ended by that close
    // (code 0, "application closed the stream", or a write met that end):
    // the end it asked for, not a failure. So is the server's close once
    // the client ends the session. Any other error during the close is
    // still worth a warning.
    if (end_expected && (ended_by_peer || written_after_close))
      level = G_LOG_LEVEL_DEBUG;
    // The session's end the client asked for, and the server did not
    // answer the close in time (it hangs, or went away unnoticed: the very
    // reason a person disconnects): the session ended all the same, on
    // this side's word; one line in the log, no fault for the terminal.
    else if (end_expected && error != nullptr && g_error_matches(error, WUK_STREAM_ERROR, 1))
      level = G_LOG_LEVEL_INFO;
    else if (error != nullptr && (g_error_matches(error, WUK_STREAM_ERROR, 0) || written_after_close))
      level = G_LOG_LEVEL_INFO;
    // Closed because the connection was lost (the server went away or
    // stopped answering): the stream's interruption or time-out is that
    // same loss seen once more, already reported, not a fault of its own
    // for the terminal.
    else if (reason == ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR && error != nullptr &&
             (g_error_matches(error, WUK_STREAM_ERROR, 1) || g_error_matches(error, WUK_STREAM_ERROR, 2)))
      level = G_LOG_LEVEL_INFO;
  } else if (end_expected && ended_by_peer) {
    // The server closed its side before the client's close of this channel
    // began: the session's end the client asked for.
    reason = priv->expected_end_reason;
    level = G_LOG_LEVEL_DEBUG;
  } else if (error != nullptr &&
             (g_error_matches(error, ZUL_PROTOCOL_ERROR, 1) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || written_after_close ||
              g_error_matches(error, WUK_STREAM_ERROR, 1) || g_error_matches(error, WUK_STREAM_ERROR, 2))) {
    reason = ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR;
    level = G_LOG_LEVEL_INFO;
  }
  va_list args;
  va_start(args, format);
  g_logv(G_LOG_DOMAIN, level, format, args);
  va_end(args);
  disconnect(channel, reason);
}

void zul_channel_handle_protocol_error(ZulChannel *channel, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_log(G_LOG_DOMAIN, G_LOG_LEVEL_WARNING, "%s", text);
  // The first error is the one that ended the channel.
  ZulChannelPrivate *priv = priv_of(channel);
  if (priv->protocol_error == nullptr)
    priv->protocol_error = text;
  else
    g_free(text);
  zul_channel_close(channel, ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
  disconnect(channel, ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR);
}

}  // extern "C"

std::string zul::channel::protocol_error_text(ZulChannel *channel) {
  g_return_val_if_fail(ZUL_IS_CHANNEL(channel), std::string());
  const char *text = priv_of(channel)->protocol_error;
  return text != nullptr ? text : "";
}

void zul::channel::expect_end(ZulChannel *channel, ZulDisconnectionReason reason) {
  g_return_if_fail(ZUL_IS_CHANNEL(channel));
  ZulChannelPrivate *priv = priv_of(channel);
  if (priv->expected_end_reason == ZUL_DISCONNECTION_REASON_NOT_DISCONNECTED) priv->expected_end_reason = reason;
}
