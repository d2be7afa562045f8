// ZulUsbChannel: the object, its four signals, connection, what each server
// message does, and the sending operations of the USB manager.
#include <zul/features/usb_channel.hpp>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <zul/channel/channel_stream.hpp>
#include <zul/channel/connect_context.hpp>
#include <zul/channel/signal.hpp>
#include <zul/core/gbytes.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>

#include "channel/usb_channel_private.hpp"
#include "protocol/usb_protocol.h"

namespace usbproto = zul::features::usb::protocol;

namespace {

// Log target shared by the logging calls of this channel.
constexpr const char *kUsbChannelTarget = "ZUL:usb";

// The values index usb_channel_signals, so a new signal goes before USB_CHANNEL_N_SIGNALS, which
// gives the array its length, and class_init must fill its slot.
enum {
  USB_CHANNEL_ALLOWLIST_UPDATED,
  USB_CHANNEL_DATA_PACKET,
  USB_CHANNEL_ADD_RESPONSE,
  USB_CHANNEL_REMOVE_RESPONSE,
  USB_CHANNEL_N_SIGNALS
};
// Signal ids, filled once in class_init and the same for each channel object. The emitting code
// uses these ids, while the connect functions at the end look signals up by name, so the names
// there must match those registered.
guint usb_channel_signals[USB_CHANNEL_N_SIGNALS];

}  // namespace

// C++ state kept out of the GObject instance: GObject hands out zero-filled memory and runs no C++
// constructors, so these members need an object made with new.
struct UsbChannelPrivate {
  // Null until the channel has connected, which is how the sending path and queue_length tell that
  // there is no stream yet.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  // The entries of the last allowlist received, empty before the first one.
  std::vector<zul::features::usb::UsbDeviceInfo> allowlist;
};

// The parent instance must stay the first member, because GObject casts between the two types by
// address alone.
struct _ZulUsbChannel {
  ZulDataChannel parent_instance;
  UsbChannelPrivate *priv;
};

// Defines the type function and zul_usb_channel_parent_class, and declares the class_init and init
// functions defined below. It stands ahead of the overrides because they chain up through that
// parent pointer.
G_DEFINE_FINAL_TYPE(ZulUsbChannel, zul_usb_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

// Valid from init until finalize, the two places that create and delete the private object.
UsbChannelPrivate &usb_channel_priv(ZulUsbChannel *self) { return *self->priv; }

// Building a std::string from a null pointer is undefined, so a missing description becomes
// "Unknown".
std::string usb_channel_remote(ZulUsbChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// Common path of the three sending operations. It returns nothing, so a caller learns of a failed
// send only through the channel's own stream error handling; a message sent before connecting is
// logged and dropped, not kept for later.
void usb_channel_enqueue(ZulUsbChannel *self, const usbproto::ClientMessage &message, wuk::Bytes payload = {}) {
  UsbChannelPrivate &p = usb_channel_priv(self);
  if (!p.handles) {
    // The manager only sends on channels the connection handed it after
    // they connected; anything else is a programming error.
    ZUL_LOG_ERROR(kUsbChannelTarget, "Dropping {}: the usb channel is not connected yet",
                  usbproto::message_name(message));
    return;
  }
  GError *error = nullptr;
  // The envelope is used only inside the callback, and the enqueue result leaves it through the
  // captured error variable.
  usbproto::with_envelope(message, [&](const ProtobufCMessage *envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, envelope, payload);
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + usb_channel_remote(self);
    // The text goes through "%s" so that a percent sign in the remote description is not read as a
    // format. The error stays ours across the call and is freed right after it.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

// Takes the list by value so that its entries can be moved into the stored copy. The logging loop
// has to run before that move, which leaves the local list without its contents.
void usb_channel_on_allowlist(ZulUsbChannel *self, usbproto::Allowlist list) {
  ZUL_LOG_INFO(kUsbChannelTarget, "Received allowlist with {} device(s)", list.entries.size());
  for (const auto &e : list.entries)
    ZUL_LOG_DEBUG(kUsbChannelTarget,
                  "  allowlist entry: '{}' class={}/{}/{} vid=0x{:04x} pid=0x{:04x} autoshare={} skip_reset={}", e.name,
                  e.base_class, e.sub_class, e.protocol, e.vendor_id, e.product_id, e.supports_automatic_share,
                  e.skip_reset);
  // The stored list is replaced as a whole, not merged, so an empty message clears it. This
  // happens before the signal, so a handler that calls allowlist() already sees the new entries.
  usb_channel_priv(self).allowlist = std::move(list.entries);
  g_signal_emit(self, usb_channel_signals[USB_CHANNEL_ALLOWLIST_UPDATED], 0);
}

// Turns the decoded C message into a variant and handles the alternative it holds. Signals are
// emitted synchronously, so handlers have finished by the time this returns.
void usb_channel_on_message(ZulUsbChannel *self, const usbproto::ServerMessageC &envelope, const wuk::Bytes &payload) {
  usbproto::ServerMessage message = usbproto::server_message_from(envelope);
  // The visitor takes a non-const reference because the allowlist branch moves its member out; the
  // variant is a local, so nothing else sees it emptied.
  std::visit(
      [&](auto &m) {
        using T = std::decay_t<decltype(m)>;
        // An envelope with no member set is reported as a protocol error, not skipped.
        if constexpr (std::is_same_v<T, usbproto::NoMember>) {
          const std::string text = "Unexpected data on usb channel with server " + usb_channel_remote(self);
          zul_channel_handle_protocol_error(ZUL_CHANNEL(self), "%s", text.c_str());
        } else if constexpr (std::is_same_v<T, usbproto::HandshakeStart>) {
          // Only logged: the stored allowlist and the stream handles stay as they are.
          ZUL_LOG_INFO(kUsbChannelTarget, "Received Handshake Start {}, begin new protocol iteration", m.negotiation_id);
        } else if constexpr (std::is_same_v<T, usbproto::Allowlist>) {
          usb_channel_on_allowlist(self, std::move(m));
        } else if constexpr (std::is_same_v<T, usbproto::DataPacket>) {
          // The wire does not tell an empty payload from none: both carry no URB.
          if (payload.empty()) {
            // Returns from the visitor without emitting, so data-packet handlers do not see an
            // empty payload.
            ZUL_LOG_WARN(kUsbChannelTarget, "Received data packet with no payload (id {})", m.id);
            return;
          }
          // Holds our reference until the emission has returned; a handler that wants the bytes
          // for longer must take its own.
          const zul::GBytesPtr bytes(zul::gbytes_from_bytes(payload));
          // The arguments pass through C varargs, which check no types: each must be exactly what
          // class_init registered. The braces also make the compiler reject a narrowing conversion
          // to gint.
          g_signal_emit(self, usb_channel_signals[USB_CHANNEL_DATA_PACKET], 0, gint{m.id}, bytes.get());
        } else if constexpr (std::is_same_v<T, usbproto::AddVirtualDeviceResponse>) {
          ZUL_LOG_DEBUG(kUsbChannelTarget, "Add virtual device response (id {}, result {}, error '{}')", m.id, m.result,
                        m.error);
          // The error text belongs to the variant, which outlives the emission, so its pointer is
          // good for the whole call.
          g_signal_emit(self, usb_channel_signals[USB_CHANNEL_ADD_RESPONSE], 0, gint{m.id}, gint{m.result},
                        m.error.c_str());
        } else {
          // This last branch takes every alternative not named above. A new message type with the
          // same three fields would compile and be announced as a removal, so give it a branch of
          // its own.
          ZUL_LOG_DEBUG(kUsbChannelTarget, "Remove virtual device response (id {}, result {}, error '{}')", m.id,
                        m.result, m.error);
          g_signal_emit(self, usb_channel_signals[USB_CHANNEL_REMOVE_RESPONSE], 0, gint{m.id}, gint{m.result},
                        m.error.c_str());
        }
      },
      message);
}

// The setup handshake runs on the thread-default main context, which the
// calling thread must own.
void usb_channel_connect_async(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback,
                               gpointer user_data) {
  // A true result ends the attempt here, before the parent class starts the handshake.
  if (zul::channel::refuse_connect_off_context(channel, cancellable, callback, user_data)) return;
  ZUL_CHANNEL_CLASS(zul_usb_channel_parent_class)->connect_async(channel, cancellable, callback, user_data);
}

// Runs once the connection stands and starts the message stream; from here on sending works and
// server messages arrive.
void usb_channel_connected(ZulChannel *channel) {
  ZulUsbChannel *self = ZUL_USB_CHANNEL(channel);
  UsbChannelPrivate &p = usb_channel_priv(self);
  // Drops an earlier stream before the new one starts. The assignment alone would destroy the old
  // handles only after start_channel_stream had returned, leaving two streams on one channel
  // meanwhile.
  p.handles.reset();
  // The callback keeps a plain pointer to the channel, so it takes no reference and does not keep
  // the channel alive.
  p.handles = zul::channel::start_channel_stream(
      channel, usbproto::kSchema, [self](const usbproto::ServerMessageC &message, const wuk::Bytes &payload, ZulReliabilityFlags) {
        usb_channel_on_message(self, message, payload);
      });
}

// GObject may run dispose more than once, and the object can still be called afterwards, so the
// private state is left for finalize.
void usb_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kUsbChannelTarget, "UsbChannel disposed");
  G_OBJECT_CLASS(zul_usb_channel_parent_class)->dispose(object);
}

// Runs once, after the last reference has gone. The private object, and the stream handles with
// it, is deleted before chaining up, while the parent part is still intact.
void usb_channel_finalize(GObject *object) {
  delete ZUL_USB_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_usb_channel_parent_class)->finalize(object);
}

}  // namespace

// Runs once, before the first instance exists. The overrides that have a parent version chain up
// to it where that is needed.
static void zul_usb_channel_class_init(ZulUsbChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = usb_channel_dispose;
  object_class->finalize = usb_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "usb");
  channel_class->protocol_version = zul_protocol_version_new(1, 1);
  channel_class->connect_async = usb_channel_connect_async;
  channel_class->connected = usb_channel_connected;

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The parameter types given to g_signal_new are a contract with two other places: the arguments
  // of each g_signal_emit and the parameters of the callbacks below. Change all three together.
  usb_channel_signals[USB_CHANNEL_ALLOWLIST_UPDATED] =
      g_signal_new("allowlist-updated", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  usb_channel_signals[USB_CHANNEL_DATA_PACKET] = g_signal_new("data-packet", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                              nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_INT, G_TYPE_BYTES);
  usb_channel_signals[USB_CHANNEL_ADD_RESPONSE] =
      g_signal_new("add-virtual-device-response", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   3, G_TYPE_INT, G_TYPE_INT, G_TYPE_STRING);
  usb_channel_signals[USB_CHANNEL_REMOVE_RESPONSE] =
      g_signal_new("remove-virtual-device-response", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 3, G_TYPE_INT, G_TYPE_INT, G_TYPE_STRING);
}

// The instance memory is zeroed, not constructed, so this makes the C++ members usable.
static void zul_usb_channel_init(ZulUsbChannel *self) { self->priv = new UsbChannelPrivate(); }

namespace zul::features::usb_channel {

// The payload travels beside the message, not inside it; only the id is a field of DataPacket.
void send_data_packet(ZulUsbChannel *self, std::int32_t id, wuk::Bytes payload) {
  usb_channel_enqueue(self, usbproto::DataPacket{id}, std::move(payload));
}

// Returns without waiting for the server: the outcome comes later through
// add-virtual-device-response, which carries an id to match it by.
void add_virtual_device(ZulUsbChannel *self, std::int32_t id, const UsbDeviceInfo &info) {
  usb_channel_enqueue(self, usbproto::add_request_for(id, info));
}

void remove_virtual_device(ZulUsbChannel *self, std::int32_t id) {
  usb_channel_enqueue(self, usbproto::RemoveVirtualDevice{id});
}

// Returns a copy, so a later allowlist message does not change what the caller holds.
std::vector<UsbDeviceInfo> allowlist(ZulUsbChannel *self) { return usb_channel_priv(self).allowlist; }

void on_message(ZulUsbChannel *self, const Zul__Usb__ServerMessage &message, const wuk::Bytes &payload) {
  usb_channel_on_message(self, message, payload);
}

// Gives 0 both for an empty queue and for a channel that has not connected, so it cannot serve as
// a connection test.
std::size_t queue_length(ZulUsbChannel *self) {
  const auto &h = usb_channel_priv(self).handles;
  return h ? h->queue_length() : 0;
}

// The handler travels as the signal's user data. The lambda captures nothing and so converts to a
// plain C callback, which casts the data back; F must therefore be the exact type of the handler
// passed in.
gulong connect_allowlist_updated(ZulUsbChannel *self, std::function<void(ZulUsbChannel *)> handler) {
  using F = std::function<void(ZulUsbChannel *)>;
  return zul::channel::connect_signal(self, "allowlist-updated", G_CALLBACK(+[](ZulUsbChannel *c, gpointer data) {
                               (*static_cast<F *>(data))(c);
                             }),
                             std::move(handler));
}

// Works as above, and turns the GBytes of the signal into the wuk::Bytes the handler expects.
gulong connect_data_packet(ZulUsbChannel *self,
                           std::function<void(ZulUsbChannel *, std::int32_t, const wuk::Bytes &)> handler) {
  using F = std::function<void(ZulUsbChannel *, std::int32_t, const wuk::Bytes &)>;
  return zul::channel::connect_signal(self, "data-packet", G_CALLBACK(+[](ZulUsbChannel *c, gint id, GBytes *p, gpointer data) {
                               (*static_cast<F *>(data))(c, id, zul::bytes_from_gbytes(p));
                             }),
                             std::move(handler));
}

namespace {
using UsbResponseHandler = std::function<void(ZulUsbChannel *, std::int32_t, std::int32_t, const std::string &)>;
// Serves both response signals, since they have the same parameters: id, result, error text, then
// the user data. A null error reaches the handler as an empty string.
void usb_channel_response_trampoline(ZulUsbChannel *c, gint id, gint result, const char *error, gpointer data) {
  (*static_cast<UsbResponseHandler *>(data))(c, id, result, error != nullptr ? std::string(error) : std::string());
}
}  // namespace

gulong connect_add_virtual_device_response(ZulUsbChannel *self, UsbResponseHandler handler) {
  return zul::channel::connect_signal(self, "add-virtual-device-response", G_CALLBACK(usb_channel_response_trampoline),
                             std::move(handler));
}

gulong connect_remove_virtual_device_response(ZulUsbChannel *self, UsbResponseHandler handler) {
  return zul::channel::connect_signal(self, "remove-virtual-device-response", G_CALLBACK(usb_channel_response_trampoline),
                             std::move(handler));
}

}  // namespace zul::features::usb_channel
