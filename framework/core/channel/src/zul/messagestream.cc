// ZulMessageStream: ZulMessages over a WukStream.
#include <zul/zul-message-stream.h>

#include <wuk/wuk-network-stream.h>

#include "c_preconditions.h"
#include "zul/message-private.h"

namespace {

struct ZulMessageStreamPrivate {
  WukStream *stream;
  int io_priority;
  char *remote_address;
  char *remote_description;
};

enum { MESSAGESTREAM_PROP_0, PROP_STREAM, PROP_IO_PRIORITY, MESSAGESTREAM_N_PROPS };
GParamSpec *messagestream_properties[MESSAGESTREAM_N_PROPS];

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(ZulMessageStream, zul_message_stream, G_TYPE_OBJECT)

namespace {

ZulMessageStreamPrivate *priv_of(ZulMessageStream *self) {
  return static_cast<ZulMessageStreamPrivate *>(zul_message_stream_get_instance_private(self));
}

void on_written(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  GError *error = nullptr;
  if (wuk_stream_write_finish(WUK_STREAM(source), result, &error))
    g_task_return_boolean(task, TRUE);
  else
    g_task_return_error(task, error);
  g_object_unref(task);
}

void on_read(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  GError *error = nullptr;
  WukMessage *received = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
  if (received == nullptr) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  auto *self = ZUL_MESSAGE_STREAM(g_task_get_source_object(task));
  const bool unreliable = wuk_message_delivery_strategy(received) == WUK_DELIVERY_STRATEGY_UNRELIABLE;
  GBytes *header_and_body = wuk_message_header_body(received);
  GBytes *payload = wuk_message_payload(received);
  const gsize payload_size = g_bytes_get_size(payload);
  ZulMessageStreamClass *klass = ZUL_MESSAGE_STREAM_GET_CLASS(self);
  if (klass->bytes_read != nullptr)
    klass->bytes_read(self, g_bytes_get_size(header_and_body) + payload_size - ZUL_MESSAGE_HEADER_LEN);
  auto *descriptor = static_cast<const ProtobufCMessageDescriptor *>(g_task_get_task_data(task));
  ZulMessage *message = zul_message_new_from_data(
      unreliable ? ZUL_RELIABILITY_FLAGS_UNRELIABLE : ZUL_RELIABILITY_FLAGS_RELIABLE, header_and_body,
      payload_size > 0 ? payload : nullptr, nullptr, descriptor);
  g_bytes_unref(header_and_body);
  g_bytes_unref(payload);
  g_object_unref(received);
  g_task_return_pointer(task, message, reinterpret_cast<GDestroyNotify>(zul_message_unref));
  g_object_unref(task);
}

void messagestream_on_closed(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  GError *end = wuk_stream_close_finish(WUK_STREAM(source), result);
  g_task_return_pointer(task, end, reinterpret_cast<GDestroyNotify>(g_error_free));
  g_object_unref(task);
}

}  // namespace

static void zul_message_stream_init(ZulMessageStream *) {}

static void zul_message_stream_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_message_stream_parent_class)->constructed(object);
  ZulMessageStreamPrivate *priv = priv_of(ZUL_MESSAGE_STREAM(object));
  if (priv->stream != nullptr && WUK_IS_NETWORK_STREAM(priv->stream)) {
    GInetSocketAddress *peer = wuk_network_stream_peer_address(WUK_NETWORK_STREAM(priv->stream));
    if (peer != nullptr) {
      priv->remote_address = g_socket_connectable_to_string(G_SOCKET_CONNECTABLE(peer));
      g_object_unref(peer);
    }
  }
}

static void zul_message_stream_dispose(GObject *object) {
  ZulMessageStreamPrivate *priv = priv_of(ZUL_MESSAGE_STREAM(object));
  g_clear_object(&priv->stream);
  g_clear_pointer(&priv->remote_address, g_free);
  g_clear_pointer(&priv->remote_description, g_free);
  G_OBJECT_CLASS(zul_message_stream_parent_class)->dispose(object);
}

static void zul_message_stream_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  ZulMessageStreamPrivate *priv = priv_of(ZUL_MESSAGE_STREAM(object));
  switch (prop_id) {
    case PROP_STREAM: g_value_set_object(value, priv->stream); break;
    case PROP_IO_PRIORITY: g_value_set_int(value, priv->io_priority); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_message_stream_set_property(GObject *object, guint prop_id, const GValue *value,
                                            GParamSpec *pspec) {
  ZulMessageStreamPrivate *priv = priv_of(ZUL_MESSAGE_STREAM(object));
  switch (prop_id) {
    case PROP_STREAM:
      g_clear_object(&priv->stream);
      priv->stream = static_cast<WukStream *>(g_value_dup_object(value));
      break;
    case PROP_IO_PRIORITY: priv->io_priority = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_message_stream_class_init(ZulMessageStreamClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = zul_message_stream_constructed;
  object_class->dispose = zul_message_stream_dispose;
  object_class->get_property = zul_message_stream_get_property;
  object_class->set_property = zul_message_stream_set_property;
  messagestream_properties[PROP_STREAM] =
      g_param_spec_object("stream", "stream", "stream", WUK_TYPE_STREAM,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  messagestream_properties[PROP_IO_PRIORITY] =
      g_param_spec_int("io-priority", "io-priority", "io-priority", -100, 300, 0,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, MESSAGESTREAM_N_PROPS, messagestream_properties);
}

extern "C" {

WukStream *zul_message_stream_get_stream(ZulMessageStream *self) {
  g_return_val_if_fail(ZUL_IS_MESSAGE_STREAM(self), NULL);
  return priv_of(self)->stream;
}

int zul_message_stream_get_io_priority(ZulMessageStream *self) {
  g_return_val_if_fail(ZUL_IS_MESSAGE_STREAM(self), 0);
  return priv_of(self)->io_priority;
}

void zul_message_stream_write_parts_async(ZulMessageStream *self, const ProtobufCMessageDescriptor *union_descriptor,
                                          const ProtobufCMessage *body, GBytes *binary_payload,
                                          ZulReliabilityFlags reliability_flags, GCancellable *cancellable,
                                          GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(ZUL_IS_MESSAGE_STREAM(self));
  ZulMessage *message =
      union_descriptor != nullptr
          ? zul_message_new_wrapped(reliability_flags, union_descriptor, body, binary_payload, nullptr)
          : zul_message_new(reliability_flags, body, binary_payload, nullptr);
  g_return_if_fail(message != NULL);
  zul_message_stream_write_message_async(self, message, cancellable, callback, user_data);
  zul_message_unref(message);
}

gboolean zul_message_stream_write_parts_finish(ZulMessageStream *self, GAsyncResult *result, GError **error) {
  return zul_message_stream_write_message_finish(self, result, error);
}

void zul_message_stream_write_message_async(ZulMessageStream *self, ZulMessage *message, GCancellable *cancellable,
                                            GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(ZUL_IS_MESSAGE_STREAM(self));
  g_return_if_fail(message != NULL);
  ZulMessageStreamPrivate *priv = priv_of(self);
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_priority(task, priv->io_priority);
  g_task_set_source_tag(task, reinterpret_cast<gpointer>(zul_message_stream_write_message_async));
  GBytes *payload = zul_message_get_binary_payload(message);
  const bool unreliable = (zul_message_get_reliability_flags(message) & ZUL_RELIABILITY_FLAGS_UNRELIABLE) != 0;
  WukMessage *out = wuk_message_new_with_header(g_bytes_ref(zul_message_get_header_and_body(message)),
                                                payload != nullptr ? g_bytes_ref(payload) : nullptr,
                                                unreliable ? WUK_DELIVERY_STRATEGY_UNRELIABLE
                                                           : WUK_DELIVERY_STRATEGY_RELIABLE);
  wuk_stream_write_async(priv->stream, out, cancellable, on_written, task);
}

gboolean zul_message_stream_write_message_finish(ZulMessageStream *self, GAsyncResult *result, GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, self), FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}

void zul_message_stream_read_message_async(ZulMessageStream *self, const ProtobufCMessageDescriptor *descriptor,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data) {
  g_return_if_fail(ZUL_IS_MESSAGE_STREAM(self));
  ZulMessageStreamPrivate *priv = priv_of(self);
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_priority(task, priv->io_priority);
  g_task_set_task_data(task, const_cast<ProtobufCMessageDescriptor *>(descriptor), nullptr);
  wuk_stream_read_async(priv->stream, cancellable, on_read, task);
}

ZulMessage *zul_message_stream_read_message_finish(ZulMessageStream *self, GAsyncResult *result, GError **error) {
  g_return_val_if_fail(g_task_is_valid(result, self), NULL);
  return static_cast<ZulMessage *>(g_task_propagate_pointer(G_TASK(result), error));
}

void zul_message_stream_close_async(ZulMessageStream *self, int io_priority, GCancellable *cancellable,
                                    GAsyncReadyCallback callback, gpointer user_data) {
  g_return_if_fail(ZUL_IS_MESSAGE_STREAM(self));
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  g_task_set_priority(task, io_priority);
  wuk_stream_close_async(priv_of(self)->stream, 0, cancellable, messagestream_on_closed, task);
}

void zul_message_stream_close_finish(ZulMessageStream *self, GAsyncResult *result, GError **error) {
  g_return_if_fail(g_task_is_valid(result, self));
  GError *local = nullptr;
  auto *end = static_cast<GError *>(g_task_propagate_pointer(G_TASK(result), &local));
  if (local != nullptr) {
    g_propagate_error(error, local);
    if (end != nullptr) g_error_free(end);
    return;
  }
  if (end != nullptr) g_propagate_error(error, end);
}

const char *zul_message_stream_get_remote_address(ZulMessageStream *self) {
  g_return_val_if_fail(ZUL_IS_MESSAGE_STREAM(self), "Unknown");
  const char *address = priv_of(self)->remote_address;
  return address != nullptr ? address : "Unknown";
}

const char *zul_message_stream_get_remote_description(ZulMessageStream *self) {
  g_return_val_if_fail(ZUL_IS_MESSAGE_STREAM(self), "Unknown");
  ZulMessageStreamPrivate *priv = priv_of(self);
  g_clear_pointer(&priv->remote_description, g_free);
  const char *address = zul_message_stream_get_remote_address(self);
  char *name = priv->stream != nullptr ? wuk_stream_name(priv->stream) : nullptr;
  priv->remote_description = name != nullptr ? g_strdup_printf("%s (%s)", address, name) : g_strdup(address);
  g_free(name);
  return priv->remote_description;
}

}  // extern "C"
