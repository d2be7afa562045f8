// ZulDataChannel: the setup handshake of a data channel.
#include <zul/zul-channel.h>

#include <zul/channel/setup.hpp>
#include <zul/setup.pb-c.h>

#include "c_preconditions.h"

namespace {

struct ZulDataChannelPrivate {
  guint connection_id;
  // Copied from the interpreted answer before success is checked, so a refused answer overwrites
  // it too.
  guint channel_connection_id;
  // Owned here and freed in finalize. It stays null until the server has confirmed the channel,
  // since GObject zero-fills private data.
  ZulProtocolVersion *negotiated_version;
  gboolean encryption;
};

enum { DATACHANNEL_PROP_0, PROP_CONNECTION_ID, DATACHANNEL_N_PROPS };
GParamSpec *datachannel_properties[DATACHANNEL_N_PROPS];

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(ZulDataChannel, zul_data_channel, ZUL_TYPE_CHANNEL)

namespace {

ZulDataChannelPrivate *priv_of(ZulDataChannel *self) {
  return static_cast<ZulDataChannelPrivate *>(zul_data_channel_get_instance_private(self));
}

// The cast only satisfies protobuf-c's non-const string fields. The text is still borrowed from
// its owner, and null becomes an empty string.
char *text_or_empty(const char *text) { return const_cast<char *>(text != nullptr ? text : ""); }

// Last step of the handshake. It holds the task reference created in connect_async, so each path
// completes the task exactly once and then drops that reference.
void on_answer(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  auto *self = ZUL_DATA_CHANNEL(source);
  GError *error = nullptr;
  ZulMessage *message = zul_message_stream_read_message_finish(ZUL_MESSAGE_STREAM(self), result, &error);
  if (message == nullptr) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  ZulDataChannelPrivate *priv = priv_of(self);
  // A message without a body is replaced by an empty one. Its msg_case matches no member, so the
  // interpreter ends in its default branch and returns an error instead of reading through null.
  const auto *answer = reinterpret_cast<const Zul__Setup__ServerMessage *>(zul_message_get_body(message));
  Zul__Setup__ServerMessage empty = ZUL__SETUP__SERVER_MESSAGE__INIT;
  zul::channel::setup::ChannelConnectionAnswer outcome;
  auto interpreted = zul::channel::setup::interpret_channel_answer(answer != nullptr ? answer : &empty, outcome);
  priv->channel_connection_id = outcome.channel_connection_id;
  if (interpreted.is_ok()) {
    g_clear_pointer(&priv->negotiated_version, zul_protocol_version_free);
    // Dereferencing major relies on the interpreter setting it before it returns ok.
    priv->negotiated_version = zul_protocol_version_new(*outcome.major, outcome.minor);
    priv->encryption = outcome.encryption;
    ZulChannelName *name = zul_channel_get_name(ZUL_CHANNEL(self));
    g_info("%s channel connected (id: %d, protocol version %u.%u)",
           name != nullptr ? zul_channel_name_get_representation(name) : "<null>",
           static_cast<int>(priv->channel_connection_id), *outcome.major, outcome.minor);
    // The subclass hook runs before the task is completed, so whatever it sets up synchronously is
    // in place when the connect callback learns of success.
    ZulChannelClass *klass = ZUL_CHANNEL_GET_CLASS(self);
    if (klass->connected != nullptr) klass->connected(ZUL_CHANNEL(self));
    g_task_return_boolean(task, TRUE);
  } else {
    // g_task_return_error takes ownership of the error, hence the release from its smart pointer.
    g_task_return_error(task, interpreted.error().release());
  }
  // The answer points into this message, so the reference is dropped only after the last use of
  // the body.
  zul_message_unref(message);
  g_object_unref(task);
}

// Middle step: the answer is read only once the request has been written. On success the task
// reference passes on to on_answer; on failure it ends here.
void on_request_written(GObject *source, GAsyncResult *result, gpointer data) {
  GTask *task = G_TASK(data);
  GError *error = nullptr;
  if (!zul_message_stream_write_parts_finish(ZUL_MESSAGE_STREAM(source), result, &error)) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  // Reusing the task's cancellable lets one cancellation cover both the write and the read.
  zul_message_stream_read_message_async(ZUL_MESSAGE_STREAM(source), &zul__setup__server_message__descriptor,
                                        g_task_get_cancellable(task), on_answer, task);
}

// Starts the handshake: the request is filled from the channel's properties and class, then
// written, and on_request_written and on_answer carry the same task to its result.
void connect_async(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  auto *self = ZUL_DATA_CHANNEL(channel);
  ZulChannelClass *klass = ZUL_CHANNEL_GET_CLASS(channel);
  ZulChannelName *name = zul_channel_get_name(channel);

  Zul__Setup__ProtocolVersionNumber version = ZUL__SETUP__PROTOCOL_VERSION_NUMBER__INIT;
  // A class without a protocol version sends the INIT values of the version message; the field
  // itself is still present.
  if (klass->protocol_version != nullptr) {
    version.major = zul_protocol_version_get_major(klass->protocol_version);
    version.minor = zul_protocol_version_get_minor(klass->protocol_version);
  }
  Zul__Setup__ChannelConnectionRequest request = ZUL__SETUP__CHANNEL_CONNECTION_REQUEST__INIT;
  request.session_id = text_or_empty(zul_channel_get_session_id(channel));
  request.connection_id = priv_of(self)->connection_id;
  // For an unnamed channel, name and namespace keep their INIT defaults.
  if (name != nullptr) {
    request.channel_name = text_or_empty(zul_channel_name_get_name(name));
    request.channel_namespace = text_or_empty(zul_channel_name_get_namespace(name));
  }
  request.authentication_token = text_or_empty(zul_channel_get_authentication_token(channel));
  request.max_protocol_version = &version;
  request.extension_data = text_or_empty(zul_channel_get_extension_data(channel));

  // The task holds a reference to the channel, which keeps it alive until the handshake has
  // finished.
  GTask *task = g_task_new(self, cancellable, callback, user_data);
  // The request and its version live on this stack frame, so the write must not need them after
  // this call returns. The strings inside are borrowed from the channel and its name.
  zul_message_stream_write_parts_async(ZUL_MESSAGE_STREAM(self), &zul__setup__client_message__descriptor,
                                       &request.base, nullptr, ZUL_RELIABILITY_FLAGS_RELIABLE, cancellable,
                                       on_request_written, task);
}

}  // namespace

static void zul_data_channel_init(ZulDataChannel *) {}

static void zul_data_channel_finalize(GObject *object) {
  g_clear_pointer(&priv_of(ZUL_DATA_CHANNEL(object))->negotiated_version, zul_protocol_version_free);
  G_OBJECT_CLASS(zul_data_channel_parent_class)->finalize(object);
}

static void zul_data_channel_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec) {
  switch (prop_id) {
    case PROP_CONNECTION_ID: g_value_set_uint(value, priv_of(ZUL_DATA_CHANNEL(object))->connection_id); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_data_channel_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec) {
  switch (prop_id) {
    case PROP_CONNECTION_ID: priv_of(ZUL_DATA_CHANNEL(object))->connection_id = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
  }
}

static void zul_data_channel_class_init(ZulDataChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->finalize = zul_data_channel_finalize;
  object_class->get_property = zul_data_channel_get_property;
  object_class->set_property = zul_data_channel_set_property;
  ZUL_CHANNEL_CLASS(klass)->connect_async = connect_async;
  // Construct-only, so the id is fixed before connect_async copies it into the request.
  datachannel_properties[PROP_CONNECTION_ID] = g_param_spec_uint(
      "connection-id", "connection-id", "connection-id", 0, G_MAXUINT32, 0,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, DATACHANNEL_N_PROPS, datachannel_properties);
}

// Returns a borrowed pointer that the channel frees in finalize, or null while no confirm has been
// accepted. Callers must not free it.
extern "C" ZulProtocolVersion *zul_data_channel_get_negotiated_protocol_version(ZulDataChannel *self) {
  g_return_val_if_fail(ZUL_IS_DATA_CHANNEL(self), NULL);
  return priv_of(self)->negotiated_version;
}
