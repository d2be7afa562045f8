// ZulClipboardChannel: the object, its "ready" property and three signals,
// connection, sending, and the host the server-message dispatch works
// through.
#include <zul/features/clipboard_channel.hpp>

#include <memory>

#include <zul/channel/channel_stream.hpp>
#include <zul/channel/signal.hpp>
#include <zul/core/gbytes.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-utils.h>
#include <zul/zul-message-stream.h>
#include <zul/core/gbytes.hpp>

#include "protocol/clipboard_dispatch.h"
#include "protocol/clipboard_protocol.h"

namespace clipboard_proto = zul::features::clipboard::protocol;
namespace cdispatch = zul::features::clipboard::dispatch;

namespace {

// Turns clipboard messages from the server into GObject signals, and calls from the clipboard
// component into protobuf envelopes on the channel's stream. An incoming message goes to
// cdispatch::on_message together with the shared IterationState and the host, through which the
// dispatch emits signals, notifies "ready" or replies. Outgoing calls end in clipboard_enqueue,
// which needs the handles made when the channel connects and drops the message before that. The
// functions at the end read the same state and let C++ callers attach std::function handlers to
// the signals.
constexpr const char *kClipboardChannelTarget = "ZUL:clipboard";

// GObject reserves property id 0, so the real ids start at 1 and slot 0 of the array stays null.
enum { CLIPBOARD_CHANNEL_PROP_0, CLIPBOARD_CHANNEL_PROP_READY, CLIPBOARD_CHANNEL_N_PROPS };
GParamSpec *clipboard_channel_props[CLIPBOARD_CHANNEL_N_PROPS];

enum {
  CLIPBOARD_CHANNEL_REQUEST_DATA,
  CLIPBOARD_CHANNEL_STORE_DATA,
  CLIPBOARD_CHANNEL_UPDATE_EVENT,
  CLIPBOARD_CHANNEL_N_SIGNALS,
};
guint clipboard_channel_signals[CLIPBOARD_CHANNEL_N_SIGNALS];

class ClipboardChannelHost;

}  // namespace

// Kept behind a pointer and made with new: GObject hands out zeroed instance memory without
// running C++ constructors, which these members need.
struct ClipboardChannelPrivate {
  cdispatch::IterationState state;
  // Null until the channel connects; clipboard_enqueue and queue_length both test for that.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  // The host class is still incomplete here, so code that creates or deletes this struct has to
  // stay below the class definition.
  std::unique_ptr<ClipboardChannelHost> host;
  // The payload of the message being dispatched (borrowed).
  GBytes *current_payload = nullptr;
};

struct _ZulClipboardChannel {
  ZulDataChannel parent_instance;
  ClipboardChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulClipboardChannel, zul_clipboard_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

ClipboardChannelPrivate &clipboard_priv(ZulClipboardChannel *self) { return *self->priv; }

std::string clipboard_remote(ZulClipboardChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// Drops the message with a log line when there is no stream yet, so a caller gets no failure back.
// An enqueue error goes to the channel's stream error handling instead.
void clipboard_enqueue(ZulClipboardChannel *self, const clipboard_proto::ClientMessage &message,
                       wuk::Bytes payload = {}) {
  ClipboardChannelPrivate &p = clipboard_priv(self);
  if (!p.handles) {
    ZUL_LOG_ERROR(kClipboardChannelTarget, "Dropping {}: the clipboard channel is not connected yet",
                  clipboard_proto::message_name(message));
    return;
  }
  GError *error = nullptr;
  clipboard_proto::with_envelope(message, [&](const ProtobufCMessage *envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, envelope, payload);
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + clipboard_remote(self);
    // The text contains the remote's description, so it is passed as an argument to "%s"; used as
    // the format itself, a percent sign in it would be interpreted.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    // The error is still owned here after being reported, hence the free.
    g_error_free(error);
  }
}

class ClipboardChannelHost final : public cdispatch::DispatchHost {
 public:
  explicit ClipboardChannelHost(ZulClipboardChannel *self) : self_(self) {}
  // Replies made by the dispatch carry no payload; clipboard_enqueue's empty default is used.
  void enqueue(clipboard_proto::ClientMessage message) override { clipboard_enqueue(self_, message); }
  // The new value is ignored: listeners read it back through the property getter, which looks at
  // state.ready.
  void ready_changed(bool) override {
    g_object_notify_by_pspec(G_OBJECT(self_), clipboard_channel_props[CLIPBOARD_CHANNEL_PROP_READY]);
  }
  void update_event(std::vector<std::string> targets) override {
    // Builds the null-terminated array that G_TYPE_STRV expects, pointing into the strings of
    // `targets`. Two targets give three entries, the last null; no targets give an array holding
    // just the null, not a null pointer.
    std::vector<char *> strv;
    for (std::string &t : targets) strv.push_back(t.data());
    strv.push_back(nullptr);
    g_signal_emit(self_, clipboard_channel_signals[CLIPBOARD_CHANNEL_UPDATE_EVENT], 0, strv.data());
  }
  void request_data(std::uint32_t id, const std::string &target) override {
    g_signal_emit(self_, clipboard_channel_signals[CLIPBOARD_CHANNEL_REQUEST_DATA], 0, guint{id}, target.c_str());
  }
  // The payload is not a parameter but comes from current_payload, so this has to be called from
  // within on_message; outside a dispatch that pointer is null.
  void store_data(std::uint32_t id, const std::string &target) override {
    g_signal_emit(self_, clipboard_channel_signals[CLIPBOARD_CHANNEL_STORE_DATA], 0, guint{id}, target.c_str(),
                  clipboard_priv(self_).current_payload);
  }
  void protocol_error(const std::string &text) override {
    zul_channel_handle_protocol_error(ZUL_CHANNEL(self_), "%s", text.c_str());
  }
  std::string remote_description() const override { return clipboard_remote(self_); }

 private:
  ZulClipboardChannel *self_;
};

void clipboard_channel_connected(ZulChannel *channel) {
  ZulClipboardChannel *self = ZUL_CLIPBOARD_CHANNEL(channel);
  ClipboardChannelPrivate &p = clipboard_priv(self);
  // Lets go of an earlier stream before the new one is started. With the assignment alone, the old
  // handles would be destroyed after start_channel_stream had already run.
  p.handles.reset();
  p.handles = zul::channel::start_channel_stream(
      channel, clipboard_proto::kSchema,
      [self](const clipboard_proto::ServerMessage &message, const wuk::Bytes &payload, ZulReliabilityFlags) {
        ClipboardChannelPrivate &priv = clipboard_priv(self);
        // Only ClipboardData hands its payload on; any other is dropped
        // unread with the message.
        const zul::GBytesPtr lent = zul::gbytes_or_null(payload);
        // Borrowed from `lent`, which holds its reference until the callback returns. A signal
        // handler that needs the bytes longer must take its own.
        priv.current_payload = lent.get();
        cdispatch::on_message(priv.state, message, *priv.host);
        // Cleared while `lent` still exists, so the pointer never outlives the bytes it refers to.
        priv.current_payload = nullptr;
      });
}

void clipboard_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulClipboardChannel *self = ZUL_CLIPBOARD_CHANNEL(object);
  switch (id) {
    case CLIPBOARD_CHANNEL_PROP_READY: g_value_set_boolean(value, clipboard_priv(self).state.ready); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Dispose can run more than once and the object may still be used afterwards, so the private part
// is left for finalize.
void clipboard_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kClipboardChannelTarget, "ClipboardChannel disposed");
  G_OBJECT_CLASS(zul_clipboard_channel_parent_class)->dispose(object);
}

void clipboard_channel_finalize(GObject *object) {
  // Freed before chaining up, because the instance that holds `priv` is gone once the parent chain
  // has finished.
  delete ZUL_CLIPBOARD_CHANNEL(object)->priv;
  G_OBJECT_CLASS(zul_clipboard_channel_parent_class)->finalize(object);
}

}  // namespace

static void zul_clipboard_channel_class_init(ZulClipboardChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = clipboard_channel_get_property;
  object_class->dispose = clipboard_channel_dispose;
  object_class->finalize = clipboard_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "clipboard");
  channel_class->protocol_version = zul_protocol_version_new(1, 0);
  channel_class->connected = clipboard_channel_connected;

  // Readable but not writable: the value follows the protocol state, and a change is announced by
  // an explicit notify.
  clipboard_channel_props[CLIPBOARD_CHANNEL_PROP_READY] =
      g_param_spec_boolean("ready", nullptr, nullptr, FALSE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
  g_object_class_install_properties(object_class, CLIPBOARD_CHANNEL_N_PROPS, clipboard_channel_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The parameter types here must agree with the arguments of the host's g_signal_emit calls and
  // with the callbacks in the connect functions. Neither is checked by the compiler: emission is
  // variadic and G_CALLBACK casts the signature away.
  clipboard_channel_signals[CLIPBOARD_CHANNEL_REQUEST_DATA] =
      g_signal_new("request-data", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_UINT, G_TYPE_STRING);
  clipboard_channel_signals[CLIPBOARD_CHANNEL_STORE_DATA] =
      g_signal_new("store-data", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_UINT, G_TYPE_STRING, G_TYPE_BYTES);
  clipboard_channel_signals[CLIPBOARD_CHANNEL_UPDATE_EVENT] = g_signal_new(
      "update-event", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRV);
}

static void zul_clipboard_channel_init(ZulClipboardChannel *self) {
  self->priv = new ClipboardChannelPrivate();
  // The host keeps a plain pointer to the channel. A reference would form a cycle, since the
  // channel owns the host through `priv`, and finalize would never be reached.
  self->priv->host = std::make_unique<ClipboardChannelHost>(self);
}

namespace zul::features::clipboard_channel {

void send_update(ZulClipboardChannel *self, const std::vector<std::string> &targets,
                 const std::vector<std::string> &raw_targets) {
  clipboard_proto::UpdateEvent event{targets};
  // Raw targets are appended after the ordinary ones, in raw mode alone. With one ordinary and two
  // raw targets, the event lists three in raw mode and one otherwise; duplicates are not removed.
  if (clipboard_priv(self).state.raw_mode) event.targets.insert(event.targets.end(), raw_targets.begin(), raw_targets.end());
  ZUL_LOG_DEBUG(kClipboardChannelTarget, "Send update with {} targets", event.targets.size());
  clipboard_enqueue(self, event);
}

// The id is passed on as given. The component sets the top bit on ids of texts it fetches by
// itself (the first is 0x80000001), which tells them apart from the monitor's when data arrives.
void request_data(ZulClipboardChannel *self, std::uint32_t id, const std::string &target) {
  ZUL_LOG_DEBUG(kClipboardChannelTarget, "Request data (request id {})", id);
  clipboard_enqueue(self, clipboard_proto::RequestData{target, id});
}

void send_data(ZulClipboardChannel *self, std::uint32_t id, const std::string &target, std::optional<wuk::Bytes> data,
               std::int32_t error) {
  ZUL_LOG_DEBUG(kClipboardChannelTarget, "Send data (request id {})", id);
  // Absent data and empty data both go out as an empty payload, so a refusal has to be told by
  // `error`: the component passes ZUL_CLIPBOARD_ERROR_GENERIC when copying to the remote is not
  // allowed.
  clipboard_enqueue(self, clipboard_proto::ClipboardData{target, id, error}, data ? std::move(*data) : wuk::Bytes());
}

bool paste_enabled(ZulClipboardChannel *self) { return clipboard_priv(self).state.paste_enabled; }
bool server_reads(ZulClipboardChannel *self) { return clipboard_priv(self).state.server_reads; }
bool raw_mode_enabled(ZulClipboardChannel *self) { return clipboard_priv(self).state.raw_mode; }
bool ready(ZulClipboardChannel *self) { return clipboard_priv(self).state.ready; }
// Emits the notification without touching the state, so handlers may run with the value unchanged.
void notify_ready(ZulClipboardChannel *self) {
  g_object_notify_by_pspec(G_OBJECT(self), clipboard_channel_props[CLIPBOARD_CHANNEL_PROP_READY]);
}
std::size_t queue_length(ZulClipboardChannel *self) {
  const auto &h = clipboard_priv(self).handles;
  return h ? h->queue_length() : 0;
}

// The callback casts its data pointer back to F, so F must stay identical to the type of
// `handler`; the compiler would not catch a difference. The lambda captures nothing, which is what
// lets the plus sign turn it into a C function pointer.
gulong connect_request_data(ZulClipboardChannel *self, std::function<void(std::uint32_t, const char *)> handler) {
  using F = std::function<void(std::uint32_t, const char *)>;
  return zul::channel::connect_signal(self, "request-data",
                           G_CALLBACK(+[](ZulClipboardChannel *, guint id, const char *target, gpointer data) {
                             (*static_cast<F *>(data))(id, target);
                           }),
                           std::move(handler));
}

gulong connect_store_data(ZulClipboardChannel *self,
                          std::function<void(std::uint32_t, const char *, const std::optional<wuk::Bytes> &)> handler) {
  using F = std::function<void(std::uint32_t, const char *, const std::optional<wuk::Bytes> &)>;
  return zul::channel::connect_signal(
      self, "store-data",
      G_CALLBACK(+[](ZulClipboardChannel *, guint id, const char *target, GBytes *bytes, gpointer data) {
        std::optional<wuk::Bytes> view;
        // Null bytes become an empty optional, which a handler can tell from a payload of zero
        // length.
        if (bytes != nullptr) view = zul::bytes_from_gbytes(bytes);
        (*static_cast<F *>(data))(id, target, view);
      }),
      std::move(handler));
}

// The array belongs to the emission; a handler that keeps the targets must copy them, as the
// component does into strings.
gulong connect_update_event(ZulClipboardChannel *self, std::function<void(char **)> handler) {
  using F = std::function<void(char **)>;
  return zul::channel::connect_signal(self, "update-event", G_CALLBACK(+[](ZulClipboardChannel *, char **targets, gpointer data) {
                             (*static_cast<F *>(data))(targets);
                           }),
                           std::move(handler));
}

// Reports later notifications, not the present value. The component therefore runs its ready
// handling once itself after connecting, in case the channel is ready already.
gulong connect_ready_notify(ZulClipboardChannel *self, std::function<void()> handler) {
  using F = std::function<void()>;
  return zul::channel::connect_signal(self, "notify::ready", G_CALLBACK(+[](ZulClipboardChannel *, GParamSpec *, gpointer data) {
                             (*static_cast<F *>(data))();
                           }),
                           std::move(handler));
}

}  // namespace zul::features::clipboard_channel
