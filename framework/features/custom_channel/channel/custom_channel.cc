// ZulCustomChannel: opaque payloads on a data channel of its own name, and
// the ZulExtensionCustomChannel face an extension relay sends through.
#include <zul/zul-custom-channel.h>

#include <memory>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>
#include <zul/core/gbytes.hpp>

namespace {

constexpr const char *kCustomTarget = "ZUL:custom";

enum { CUSTOM_PROP_0, CUSTOM_PROP_CHANNEL_NAME, CUSTOM_PROP_IS_EXTENSION, CUSTOM_N_PROPS };
GParamSpec *custom_props[CUSTOM_N_PROPS];

enum { ECC_SIGNAL_MESSAGE_RECEIVED, ECC_SIGNAL_CHANNEL_DISCONNECTED, ECC_N_SIGNALS };
guint ecc_signals[ECC_N_SIGNALS];

}  // namespace

G_DEFINE_INTERFACE(ZulExtensionCustomChannel, zul_extension_custom_channel, G_TYPE_OBJECT)

static void zul_extension_custom_channel_default_init(ZulExtensionCustomChannelInterface *iface) {
  ecc_signals[ECC_SIGNAL_MESSAGE_RECEIVED] =
      g_signal_new("message-received", G_TYPE_FROM_INTERFACE(iface), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, G_TYPE_BYTES);
  ecc_signals[ECC_SIGNAL_CHANNEL_DISCONNECTED] =
      g_signal_new("channel-disconnected", G_TYPE_FROM_INTERFACE(iface), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
}

void zul_extension_custom_channel_send_message(ZulExtensionCustomChannel *self, GBytes *payload) {
  if (!ZUL_IS_EXTENSION_CUSTOM_CHANNEL(self)) zul::fatal("ZUL_IS_EXTENSION_CUSTOM_CHANNEL(self)");
  ZulExtensionCustomChannelInterface *iface = ZUL_EXTENSION_CUSTOM_CHANNEL_GET_IFACE(self);
  if (iface->send_message != nullptr) iface->send_message(self, payload);
}

void zul_extension_custom_channel_close(ZulExtensionCustomChannel *self) {
  if (!ZUL_IS_EXTENSION_CUSTOM_CHANNEL(self)) zul::fatal("ZUL_IS_EXTENSION_CUSTOM_CHANNEL(self)");
  ZulExtensionCustomChannelInterface *iface = ZUL_EXTENSION_CUSTOM_CHANNEL_GET_IFACE(self);
  if (iface->close != nullptr) iface->close(self);
}

struct CustomChannelPrivate {
  ZulChannelName *channel_name = nullptr;
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  bool is_extension = false;
  gulong disconnected_handler = 0;
};

struct _ZulCustomChannel {
  ZulDataChannel parent_instance;
  CustomChannelPrivate *priv;
};

static void custom_channel_iface_init(ZulExtensionCustomChannelInterface *iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(ZulCustomChannel, zul_custom_channel, ZUL_TYPE_DATA_CHANNEL,
                              G_IMPLEMENT_INTERFACE(ZUL_TYPE_EXTENSION_CUSTOM_CHANNEL, custom_channel_iface_init))

namespace {

std::string custom_remote(ZulCustomChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

const char *custom_short_name(ZulCustomChannel *self) {
  ZulChannelName *n = self->priv->channel_name;
  return n != nullptr ? zul_channel_name_get_name(n) : "";
}

std::string custom_flags_text(ZulReliabilityFlags flags) {
  char *text = g_flags_to_string(ZUL_TYPE_RELIABILITY_FLAGS, flags);
  std::string out = text != nullptr ? text : std::to_string(static_cast<unsigned>(flags));
  g_free(text);
  return out;
}

void custom_on_message(ZulCustomChannel *self, GBytes *payload, ZulReliabilityFlags flags) {
  if ((flags & (ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE | ZUL_RELIABILITY_FLAGS_RECEIVED_LOST)) != 0) {
    ZUL_LOG_DEBUG(kCustomTarget, "Dropped custom message with flags : {}", custom_flags_text(flags));
    return;
  }
  if (payload != nullptr && g_bytes_get_size(payload) > 0) {
    g_signal_emit(self, ecc_signals[ECC_SIGNAL_MESSAGE_RECEIVED], 0, payload);
    return;
  }
  const std::string text = "Unexpected empty message received from server " + custom_remote(self) +
                           " on custom data channel " + custom_short_name(self);
  zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
}

void custom_emit_disconnected(ZulChannel *channel, ZulDisconnectionReason, gpointer) {
  g_signal_emit(channel, ecc_signals[ECC_SIGNAL_CHANNEL_DISCONNECTED], 0);
}

void custom_channel_connected(ZulChannel *channel) {
  ZulCustomChannel *self = ZUL_CUSTOM_CHANNEL(channel);
  CustomChannelPrivate &p = *self->priv;
  p.handles.reset();
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::channel::StreamConfig config;
  config.channel = G_OBJECT(channel);
  config.remote_description = [self] { return custom_remote(self); };
  config.metric_channel = p.channel_name != nullptr ? zul_channel_name_get_representation(p.channel_name) : "";
  zul::channel::MessageStreamCallbacks callbacks;
  callbacks.on_message = [self](const ProtobufCMessage *, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
    // The message signal's argument is a GBytes over the received bytes.
    custom_on_message(self, zul::gbytes_or_null(payload).get(), flags);
  };
  auto stream_error = [channel](const GError *error, const std::string &text) {
    zul_channel_handle_stream_error(channel, error, "%s", text.c_str());
  };
  callbacks.on_error = stream_error;
  // A body that is not protobuf data is a stream error: the channel ends.
  callbacks.on_protocol_error = stream_error;
  callbacks.on_bytes_read = zul::channel::bytes_read_forwarder(channel);
  p.handles = zul::channel::start_stream(zul::channel::wuk_stream_port(stream), std::move(config),
                                         std::move(callbacks));
  ZUL_LOG_INFO(kCustomTarget, "Custom channel {} connected", custom_short_name(self));
  if (p.disconnected_handler == 0)
    p.disconnected_handler = g_signal_connect(channel, "disconnected", G_CALLBACK(custom_emit_disconnected), nullptr);
}

ZulChannelName *custom_channel_get_name(ZulChannel *channel) {
  ZulChannelName *name = ZUL_CUSTOM_CHANNEL(channel)->priv->channel_name;
  if (name == nullptr) zul::fatal("channel name must have already been set at this time");
  return name;
}

void custom_iface_send(ZulExtensionCustomChannel *self, GBytes *payload) {
  zul_custom_channel_send_message(ZUL_CUSTOM_CHANNEL(self), g_bytes_ref(payload));
}

void custom_iface_close(ZulExtensionCustomChannel *self) {
  ZulChannelName *n = ZUL_CUSTOM_CHANNEL(self)->priv->channel_name;
  ZUL_LOG_INFO(kCustomTarget, "Closing custom channel {}", n != nullptr ? zul_channel_name_get_representation(n) : "");
}

void custom_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  CustomChannelPrivate &p = *ZUL_CUSTOM_CHANNEL(object)->priv;
  switch (id) {
    case CUSTOM_PROP_CHANNEL_NAME: {
      auto *name = static_cast<ZulChannelName *>(g_value_dup_boxed(value));
      if (p.channel_name != nullptr) zul_channel_name_unref(p.channel_name);
      p.channel_name = name;
      return;
    }
    case CUSTOM_PROP_IS_EXTENSION: p.is_extension = g_value_get_boolean(value); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void custom_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  CustomChannelPrivate &p = *ZUL_CUSTOM_CHANNEL(object)->priv;
  switch (id) {
    case CUSTOM_PROP_IS_EXTENSION: g_value_set_boolean(value, p.is_extension); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void custom_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kCustomTarget, "CustomChannel disposed");
  G_OBJECT_CLASS(zul_custom_channel_parent_class)->dispose(object);
}

void custom_finalize(GObject *object) {
  CustomChannelPrivate *p = ZUL_CUSTOM_CHANNEL(object)->priv;
  p->handles.reset();
  if (p->channel_name != nullptr) zul_channel_name_unref(p->channel_name);
  delete p;
  G_OBJECT_CLASS(zul_custom_channel_parent_class)->finalize(object);
}

}  // namespace

static void custom_channel_iface_init(ZulExtensionCustomChannelInterface *iface) {
  iface->send_message = custom_iface_send;
  iface->close = custom_iface_close;
}

static void zul_custom_channel_class_init(ZulCustomChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = custom_set_property;
  object_class->get_property = custom_get_property;
  object_class->dispose = custom_dispose;
  object_class->finalize = custom_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "custom");
  channel_class->protocol_version = zul_protocol_version_new(1, 0);
  channel_class->connected = custom_channel_connected;
  channel_class->get_channel_name = custom_channel_get_name;
  custom_props[CUSTOM_PROP_CHANNEL_NAME] =
      g_param_spec_boxed("channel-name", nullptr, nullptr, ZUL_TYPE_CHANNEL_NAME,
                         static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  custom_props[CUSTOM_PROP_IS_EXTENSION] = g_param_spec_boolean(
      "is-extension", nullptr, nullptr, FALSE,
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, CUSTOM_N_PROPS, custom_props);
}

static void zul_custom_channel_init(ZulCustomChannel *self) { self->priv = new CustomChannelPrivate(); }

gboolean zul_custom_channel_is_extension(ZulCustomChannel *self) {
  g_return_val_if_fail(ZUL_IS_CUSTOM_CHANNEL(self), FALSE);
  return self->priv->is_extension;
}

void zul_custom_channel_send_message(ZulCustomChannel *self, GBytes *payload) {
  g_return_if_fail(ZUL_IS_CUSTOM_CHANNEL(self));
  wuk::Bytes owned = zul::bytes_adopting_gbytes(payload);
  CustomChannelPrivate &p = *self->priv;
  if (!p.handles) {
    // Callers send only on connected channels; one that does not is told.
    ZUL_LOG_WARN(kCustomTarget, "Dropping a message for custom channel {}: not connected", custom_short_name(self));
    return;
  }
  GError *error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, nullptr, std::move(owned));
  if (error != nullptr) {
    const std::string text = "Can't send message to " + custom_remote(self);
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}
