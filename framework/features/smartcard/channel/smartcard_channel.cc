// ZulSmartcardChannel: the object, its "status" and "cache-enabled"
// properties and two signals, connection, what each server message does,
// and the sending operations of the component and the card-type probes.
#include <zul/features/smartcard_channel.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/channel/signal.hpp>
#include <zul/core/gbytes.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>

#include "protocol/smartcard_protocol.h"

namespace scproto = zul::features::smartcard::protocol;

namespace {

constexpr const char *kSmartcardChannelTarget = "ZUL:smartcard";

// GObject reserves property id 0, so the first entry is a placeholder and slot 0 of the array
// below stays null, as g_object_class_install_properties expects.
enum { SMARTCARD_CHANNEL_PROP_0, SMARTCARD_CHANNEL_PROP_STATUS, SMARTCARD_CHANNEL_PROP_CACHE_ENABLED, SMARTCARD_CHANNEL_N_PROPS };
GParamSpec *smartcard_channel_props[SMARTCARD_CHANNEL_N_PROPS];

enum { SMARTCARD_CHANNEL_PCSC_REQUEST, SMARTCARD_CHANNEL_APP_DISCONNECTED, SMARTCARD_CHANNEL_N_SIGNALS };
guint smartcard_channel_signals[SMARTCARD_CHANNEL_N_SIGNALS];

}  // namespace

// Kept on the heap behind a plain pointer because GObject allocates instances as zeroed memory and
// runs no C++ constructors or destructors; init creates it and finalize deletes it.
struct SmartcardChannelPrivate {
  // Null until the channel connects; until then sends are logged and dropped, and the queue length
  // reads 0.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  // Written from two sides: attach and detach put in the transitional values, and server updates
  // put in the reported ones.
  ZulFeatureStatus status = ZUL_FEATURE_STATUS_NOT_AVAILABLE;
  bool cache_enabled = false;
};

struct _ZulSmartcardChannel {
  ZulDataChannel parent_instance;
  SmartcardChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulSmartcardChannel, zul_smartcard_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

SmartcardChannelPrivate &smartcard_priv(ZulSmartcardChannel *self) { return *self->priv; }

// Falls back to "Unknown" because building a std::string from a null pointer is undefined
// behaviour.
std::string smartcard_remote(ZulSmartcardChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// Every connected data channel has one; its absence is a programming error.
const ZulProtocolVersion &smartcard_version(ZulSmartcardChannel *self) {
  const ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(self));
  if (v == nullptr) {
    ZUL_LOG_ERROR(kSmartcardChannelTarget, "No protocol version negotiated");
    std::abort();
  }
  return *v;
}

// The negotiated version goes into the id along with the two numbers from the wire. Requests and
// disconnects both go through here, so a disconnect carries the same id as the earlier requests of
// that application.
std::uint64_t smartcard_app_id(ZulSmartcardChannel *self, std::uint32_t source_id, std::uint64_t process_id) {
  const ZulProtocolVersion &v = smartcard_version(self);
  return scproto::application_id(zul_protocol_version_get_major(&v), zul_protocol_version_get_minor(&v), source_id,
                               process_id);
}

// The single way out for all client messages. It returns nothing to the caller: a message sent
// before connection is logged and dropped, and a stream failure is reported through the channel's
// error handling.
void smartcard_enqueue(ZulSmartcardChannel *self, const scproto::ClientMessage &message, wuk::Bytes payload = {}) {
  SmartcardChannelPrivate &p = smartcard_priv(self);
  if (!p.handles) {
    ZUL_LOG_ERROR(kSmartcardChannelTarget, "Dropping {}: the smartcard channel is not connected yet",
                  scproto::message_name(message));
    return;
  }
  GError *error = nullptr;
  // The envelope is used only inside this callback, so the enqueue happens there and its error is
  // carried out through the captured variable.
  scproto::with_envelope(message, [&](const ProtobufCMessage *envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, envelope, payload);
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + smartcard_remote(self);
    // The text is passed as an argument to "%s" so that a percent sign in the remote description
    // is not read as a format directive.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

// Stores first and notifies second, so a handler that reads the property sees the new value. It
// notifies even for an equal value; callers that want silence on repeats compare beforehand.
void smartcard_set_status(ZulSmartcardChannel *self, ZulFeatureStatus status) {
  smartcard_priv(self).status = status;
  g_object_notify_by_pspec(G_OBJECT(self), smartcard_channel_props[SMARTCARD_CHANNEL_PROP_STATUS]);
}

// Attaching and detaching are never results here: they exist only on the client side, between a
// request and the server's next report. The return after the switch covers a value outside the
// enumerators.
ZulFeatureStatus smartcard_channel_status_of(scproto::ServiceStatus s) {
  switch (s) {
    case scproto::ServiceStatus::NotAvailable: return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
    case scproto::ServiceStatus::Available: return ZUL_FEATURE_STATUS_AVAILABLE;
    case scproto::ServiceStatus::Active: return ZUL_FEATURE_STATUS_ACTIVE;
    case scproto::ServiceStatus::Busy: return ZUL_FEATURE_STATUS_BUSY;
  }
  return ZUL_FEATURE_STATUS_NOT_AVAILABLE;
}

void smartcard_on_status_update(ZulSmartcardChannel *self, const scproto::StatusUpdate &u) {
  const auto s = scproto::service_status_from_wire(u.smartcard);
  // An unknown status discards the whole update, so its cache flag is not applied either.
  if (!s) {
    ZUL_LOG_WARN(kSmartcardChannelTarget, "Invalid smartcard status: {}", u.smartcard);
    return;
  }
  ZUL_LOG_INFO(kSmartcardChannelTarget, "Received status update: {} (enable cache: {})",
               scproto::service_status_name(*s), u.enable_cache);
  SmartcardChannelPrivate &p = smartcard_priv(self);
  const ZulFeatureStatus status = smartcard_channel_status_of(*s);
  // The comparison is with the local value, which may be transitional. After attach() the status
  // is ATTACHING, so a report of Active stores ACTIVE and notifies; a second report of Active does
  // nothing.
  if (status != p.status) smartcard_set_status(self, status);
  // Checked separately from the status, so an update that changes only the cache flag notifies
  // "cache-enabled" alone.
  if (u.enable_cache != p.cache_enabled) {
    p.cache_enabled = u.enable_cache;
    g_object_notify_by_pspec(G_OBJECT(self), smartcard_channel_props[SMARTCARD_CHANNEL_PROP_CACHE_ENABLED]);
  }
}

void smartcard_on_message(ZulSmartcardChannel *self, const scproto::ServerMessageC &envelope,
                          const wuk::Bytes &payload) {
  // Turns the wire envelope into a variant, so the branches below are chosen at compile time by
  // message type; an envelope with no known member arrives as NoMember and is a protocol error.
  const scproto::ServerMessage message = scproto::server_message_from(envelope);
  std::visit(
      [&](const auto &m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, scproto::NoMember>) {
          const std::string text = "Unexpected data on smartcard channel with server " + smartcard_remote(self);
          zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
        } else if constexpr (std::is_same_v<T, scproto::HandshakeStart>) {
          // Only logged: the status, the cache flag and the stream handles stay as they are when a
          // handshake starts.
          ZUL_LOG_INFO(kSmartcardChannelTarget, "Received Handshake Start {}, begin new protocol iteration",
                       m.negotiation_id);
        } else if constexpr (std::is_same_v<T, scproto::StatusUpdate>) {
          smartcard_on_status_update(self, m);
        } else if constexpr (std::is_same_v<T, scproto::PcscRequest>) {
          // The wire does not tell an empty payload from none: both carry no call.
          if (payload.empty()) {
            ZUL_LOG_WARN(kSmartcardChannelTarget, "Received PCSC request with no payload");
            return;
          }
          const std::uint64_t app_id = smartcard_app_id(self, m.source_id, m.process_id);
          ZUL_LOG_DEBUG(kSmartcardChannelTarget, "Received request with app id {} (source id {}) and command id {}",
                        app_id, m.source_id, m.command_id);
          // Owns the GBytes for the duration of the emission; a handler that needs the payload
          // afterwards has to take its own reference.
          const zul::GBytesPtr bytes(zul::gbytes_from_bytes(payload));
          // g_signal_emit is variadic and converts nothing, so the braces pin each argument to the
          // exact width declared for the signal in class_init.
          g_signal_emit(self, smartcard_channel_signals[SMARTCARD_CHANNEL_PCSC_REQUEST], 0, guint64{app_id},
                        guint{m.source_id}, guint{m.command_id}, bytes.get());
        } else {
          // The last branch takes whatever type is left, here the application disconnect. A new
          // message type with the same two id fields would compile and land here, so give it its
          // own branch.
          const std::uint64_t app_id = smartcard_app_id(self, m.source_id, m.process_id);
          ZUL_LOG_DEBUG(kSmartcardChannelTarget, "Remote application with app id {} (source id {}) disconnected",
                        app_id, m.source_id);
          g_signal_emit(self, smartcard_channel_signals[SMARTCARD_CHANNEL_APP_DISCONNECTED], 0, guint64{app_id});
        }
      },
      message);
}

void smartcard_channel_connected(ZulChannel *channel) {
  ZulSmartcardChannel *self = ZUL_SMARTCARD_CHANNEL(channel);
  SmartcardChannelPrivate &p = smartcard_priv(self);
  // The old handles are released before the new stream is started, so the two never coexist when
  // the channel connects again.
  p.handles.reset();
  // The callback holds a plain pointer to the channel and takes no reference, so the stream does
  // not keep its own channel alive.
  p.handles = zul::channel::start_channel_stream(
      channel, scproto::kSchema, [self](const scproto::ServerMessageC &message, const wuk::Bytes &payload, ZulReliabilityFlags) {
        smartcard_on_message(self, message, payload);
      });
}

void smartcard_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulSmartcardChannel *self = ZUL_SMARTCARD_CHANNEL(object);
  switch (id) {
    case SMARTCARD_CHANNEL_PROP_STATUS: g_value_set_enum(value, smartcard_priv(self).status); return;
    case SMARTCARD_CHANNEL_PROP_CACHE_ENABLED: g_value_set_boolean(value, smartcard_priv(self).cache_enabled); return;
    // Both properties are read-only, so there is no setter; their values change only through the
    // functions of this file, which notify by themselves.
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void smartcard_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kSmartcardChannelTarget, "SmartcardChannel disposed");
  G_OBJECT_CLASS(zul_smartcard_channel_parent_class)->dispose(object);
}

void smartcard_channel_finalize(GObject *object) {
  // Freed here and not in dispose, because dispose can run more than once and the object may still
  // be used after it. It has to precede the parent's finalize, after which the instance must not
  // be touched.
  delete ZUL_SMARTCARD_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_smartcard_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_smartcard_channel_class_init(ZulSmartcardChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = smartcard_channel_get_property;
  object_class->dispose = smartcard_channel_dispose;
  object_class->finalize = smartcard_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "smartcard");
  // The version this client states for the channel. The negotiated one is read separately at run
  // time and can be lower, which is why card_identified checks it before sending.
  channel_class->protocol_version = zul_protocol_version_new(1, 4);
  channel_class->connected = smartcard_channel_connected;

  // The static-strings flag tells GObject not to copy the names, which holds because they are
  // literals.
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  smartcard_channel_props[SMARTCARD_CHANNEL_PROP_STATUS] = g_param_spec_enum(
      "status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  smartcard_channel_props[SMARTCARD_CHANNEL_PROP_CACHE_ENABLED] =
      g_param_spec_boolean("cache-enabled", nullptr, nullptr, FALSE, ro);
  g_object_class_install_properties(object_class, SMARTCARD_CHANNEL_N_PROPS, smartcard_channel_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The four arguments are application id, source id, command id and payload. The emission and the
  // callback in connect_pcsc_request rely on this order and these types, so change all three
  // together.
  smartcard_channel_signals[SMARTCARD_CHANNEL_PCSC_REQUEST] =
      g_signal_new("pcsc-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 4,
                   G_TYPE_UINT64, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_BYTES);
  smartcard_channel_signals[SMARTCARD_CHANNEL_APP_DISCONNECTED] = g_signal_new(
      "app-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT64);
}

// Runs for each new instance before anyone can use it, so smartcard_priv may dereference the
// pointer unchecked.
static void zul_smartcard_channel_init(ZulSmartcardChannel *self) { self->priv = new SmartcardChannelPrivate(); }

namespace zul::features::smartcard_channel {

// True means that the request was made, not that the server agreed: ACTIVE comes only with a later
// status update. Only ATTACHING and ACTIVE are refused, which keeps a second call from sending a
// second request.
bool attach(ZulSmartcardChannel *self) {
  const ZulFeatureStatus s = smartcard_priv(self).status;
  if (s == ZUL_FEATURE_STATUS_ATTACHING || s == ZUL_FEATURE_STATUS_ACTIVE) return false;
  // Set before the message is queued, so a status handler that calls attach() again gets false.
  smartcard_set_status(self, ZUL_FEATURE_STATUS_ATTACHING);
  smartcard_enqueue(self, scproto::Attach{});
  return true;
}

// Works only from ACTIVE: during ATTACHING it returns false and sends nothing. The status stays
// DETACHING until the server reports a new one.
bool detach(ZulSmartcardChannel *self) {
  if (smartcard_priv(self).status != ZUL_FEATURE_STATUS_ACTIVE) return false;
  smartcard_set_status(self, ZUL_FEATURE_STATUS_DETACHING);
  smartcard_enqueue(self, scproto::Release{});
  return true;
}

void send_pcsc_response(ZulSmartcardChannel *self, std::uint64_t app_id, std::uint32_t connection_id,
                        std::uint32_t command_id, wuk::Bytes payload) {
  // The message takes its fields in another order than the parameters: connection, command, then
  // application id. All are integers, so a swap would compile unnoticed.
  smartcard_enqueue(self, scproto::PcscResponse{connection_id, command_id, app_id}, std::move(payload));
}

// Reports the ATR of a recognised card as a one-entry cache update: type 1 fills the piv list and
// type 2 the idmp list. Any other type is logged and nothing is sent.
void card_identified(ZulSmartcardChannel *self, int card_type, std::span<const std::uint8_t> atr) {
  const ZulProtocolVersion &v = smartcard_version(self);
  // Below version 1.2 the report is skipped silently: with 1.1 negotiated nothing goes out, with
  // 1.2 or 1.4 it does.
  if (!zul_protocol_version_is_at_least(&v, 1, 2)) return;
  scproto::AtrCacheUpdate update;
  // The span only borrows the caller's memory, so the bytes are copied into a vector that the
  // update can own.
  std::vector<std::uint8_t> bytes(atr.begin(), atr.end());
  if (card_type == 1) {
    update.piv.push_back(std::move(bytes));
  } else if (card_type == 2) {
    update.idmp.push_back(std::move(bytes));
  } else {
    ZUL_LOG_ERROR(kSmartcardChannelTarget, "Card type {} is never reported", card_type);
    return;
  }
  smartcard_enqueue(self, update);
}

ZulFeatureStatus status(ZulSmartcardChannel *self) { return smartcard_priv(self).status; }
bool cache_enabled(ZulSmartcardChannel *self) { return smartcard_priv(self).cache_enabled; }
// Announces the property without changing it, so listeners read the current value again.
void notify_status(ZulSmartcardChannel *self) {
  g_object_notify_by_pspec(G_OBJECT(self), smartcard_channel_props[SMARTCARD_CHANNEL_PROP_STATUS]);
}
void notify_cache_enabled(ZulSmartcardChannel *self) {
  g_object_notify_by_pspec(G_OBJECT(self), smartcard_channel_props[SMARTCARD_CHANNEL_PROP_CACHE_ENABLED]);
}
std::size_t queue_length(ZulSmartcardChannel *self) {
  const auto &h = smartcard_priv(self).handles;
  // Before the first connection there are no handles, and an empty queue is reported instead of an
  // error.
  return h ? h->queue_length() : 0;
}

// Lets a C++ callable serve as a signal handler: the callable is handed to connect_signal, and the
// captureless lambda gets it back as its data pointer. F must match the handler's type exactly,
// since the cast from gpointer is unchecked.
gulong connect_pcsc_request(ZulSmartcardChannel *self,
                            std::function<void(std::uint64_t, std::uint32_t, std::uint32_t, const wuk::Bytes &)> handler) {
  using F = std::function<void(std::uint64_t, std::uint32_t, std::uint32_t, const wuk::Bytes &)>;
  return zul::channel::connect_signal(self, "pcsc-request",
                           G_CALLBACK(+[](ZulSmartcardChannel *, guint64 app, guint conn, guint cmd, GBytes *payload,
                                          gpointer data) {
                             (*static_cast<F *>(data))(app, conn, cmd, zul::bytes_from_gbytes(payload));
                           }),
                           std::move(handler));
}

// Passes on only the application id, computed as for the requests, so a listener can use it to
// find what it keeps for that application.
gulong connect_app_disconnected(ZulSmartcardChannel *self, std::function<void(std::uint64_t)> handler) {
  using F = std::function<void(std::uint64_t)>;
  return zul::channel::connect_signal(self, "app-disconnected", G_CALLBACK(+[](ZulSmartcardChannel *, guint64 app, gpointer data) {
                             (*static_cast<F *>(data))(app);
                           }),
                           std::move(handler));
}

// The "::status" detail filters out changes of "cache-enabled". The handler gets no value and has
// to call status(); it also runs for notify_status(), when nothing has changed.
gulong connect_status_notify(ZulSmartcardChannel *self, std::function<void()> handler) {
  using F = std::function<void()>;
  return zul::channel::connect_signal(self, "notify::status", G_CALLBACK(+[](ZulSmartcardChannel *, GParamSpec *, gpointer data) {
                             (*static_cast<F *>(data))();
                           }),
                           std::move(handler));
}

}  // namespace zul::features::smartcard_channel
