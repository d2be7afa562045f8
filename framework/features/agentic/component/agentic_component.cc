// ZulAgentic: the client's front of the agent channel. Forwards input and
// telemetry, relays the channel's reports, and tells a closed agent channel
// from one dropped while the connection stayed up (for a loss whose kind
// leaves that open, by waiting for a main-channel round trip that started
// after it).
#include <zul/features/agentic.hpp>

#include <fmt/format.h>

#include <optional>

#include <wuk/wuk-errors.h>
#include <zul/channel/channel_handle.hpp>
#include <zul/core/enum_text.hpp>
#include <zul/log.hpp>
#include <zul/zul-channel-enum-types.h>

namespace agc = zul::features::agentic_channel;

namespace {

constexpr const char *kAgComponentTarget = "ZUL:agentic";

enum {
  AG_SIGNAL_PERMISSIONS,
  AG_SIGNAL_MANIFEST,
  AG_SIGNAL_CLOSED,
  AG_SIGNAL_DROPPED,
  AG_N_SIGNALS
};
// Filled once by zul_agentic_class_init; every emission in this code looks its signal up here by
// enum index, so the enum order and the registrations must stay in step.
guint ag_signals[AG_N_SIGNALS];

}  // namespace

// Heap value made with new in closure_new and released with delete in
// zul_agentic_channel_closure_free, so it must never go through g_free. It owns its error.
struct _ZulAgenticChannelClosure {
  // A number: reasons the enumeration does not name pass through.
  int reason;
  // Private copy of the channel's error, or null when the loss came with none.
  GError *stream_error;
};

// Goes through closure_new, so the error is duplicated too and each copy is freed on its own. The
// source must not be null.
ZulAgenticChannelClosure *zul_agentic_channel_closure_copy(const ZulAgenticChannelClosure *c) {
  return zul::features::agentic::closure_new(static_cast<ZulDisconnectionReason>(c->reason), c->stream_error);
}

// Accepts null, which ag_drop_pending relies on when no loss is waiting.
void zul_agentic_channel_closure_free(ZulAgenticChannelClosure *c) {
  if (c == nullptr) return;
  if (c->stream_error != nullptr) g_error_free(c->stream_error);
  delete c;
}

ZulDisconnectionReason zul_agentic_channel_closure_get_reason(const ZulAgenticChannelClosure *c) {
  return static_cast<ZulDisconnectionReason>(c->reason);
}
// Borrowed: the error lives only as long as the closure, so a caller that keeps it must copy it.
const GError *zul_agentic_channel_closure_get_stream_error(const ZulAgenticChannelClosure *c) { return c->stream_error; }

// The boxed type lets the two closure signals carry this struct. Emitting does not take the
// emitter's closure, which still has to be freed or stored afterwards.
G_DEFINE_BOXED_TYPE(ZulAgenticChannelClosure, zul_agentic_channel_closure, zul_agentic_channel_closure_copy,
                    zul_agentic_channel_closure_free)

struct AgenticPrivate {
  // Its channel() hands out a new reference, or null when nothing is held, so each non-null result
  // needs a g_object_unref.
  zul::channel::ChannelHandle<ZulAgenticChannel> channel;
  // The loss waiting for a round trip, and when it was handled.
  ZulAgenticChannelClosure *pending = nullptr;
  // Monotonic microseconds, comparable with the start_us of main_channel_round_trip. Meaningful
  // only while pending is set, and reset to 0 with it.
  std::int64_t pending_time_us = 0;
};

struct _ZulAgentic {
  GObject parent_instance;
  // Allocated in zul_agentic_init and deleted in finalize rather than dispose, because GObject may
  // run dispose more than once and calls can still arrive between the two.
  AgenticPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulAgentic, zul_agentic, G_TYPE_OBJECT)

namespace {

// Clears closure and time together, so a stale time never outlives its loss. Does nothing harmful
// when no loss is waiting.
void ag_drop_pending(AgenticPrivate &p) {
  zul_agentic_channel_closure_free(p.pending);
  p.pending = nullptr;
  p.pending_time_us = 0;
}

void ag_on_permissions(ZulAgenticChannel *, guint flags, gpointer data) {
  // The handler data is a weak target, not the component, so a connected channel does not keep the
  // component alive. The upgrade yields a strong reference, or null once the component is gone;
  // holding it across the emission keeps self valid even if a handler drops the last outside
  // reference.
  GObject *self = zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                    "permissions-received");
  if (self == nullptr) return;
  // Bits outside kAllPermissions are cleared, so listeners see only flags the mask covers.
  g_signal_emit(self, ag_signals[AG_SIGNAL_PERMISSIONS], 0, flags & agc::kAllPermissions);
  g_object_unref(self);
}

void ag_on_manifest(ZulAgenticChannel *, const char *payload, const GError *error, gpointer data) {
  GObject *self = zul::channel::weak_target_upgrade(static_cast<zul::channel::WeakTarget *>(data),
                                                    "mcp-redirection-manifest-received");
  if (self == nullptr) return;
  g_signal_emit(self, ag_signals[AG_SIGNAL_MANIFEST], 0, payload, error);
  g_object_unref(self);
}

// Whether a loss may have come from the whole connection going down, so
// that only a later round trip can tell.
bool ag_should_wait(ZulDisconnectionReason reason, const GError *e) {
  // Tested before the null check: a protocol error waits even when no stream error came with it,
  // while any other reason without an error is settled at once.
  if (reason == ZUL_DISCONNECTION_REASON_PROTOCOL_ERROR) return true;
  if (e == nullptr) return false;
  // Ended by this side: its own close (a write that met it says
  // G_IO_ERROR_CLOSED), or cancelled.
  if (g_error_matches(e, WUK_STREAM_ERROR, 0) || g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    return false;
  // Must follow the check for an end from this side. A transport error with G_IO_ERROR_CLOSED has
  // already returned false, while one with G_IO_ERROR_FAILED returns true here and never reaches
  // the next test.
  if (reason == ZUL_DISCONNECTION_REASON_TRANSPORT_ERROR) return true;
  // For the remaining reasons these errors settle the matter without a wait. Anything else, such
  // as G_IO_ERROR_TIMED_OUT, falls through and waits.
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_FAILED) || g_error_matches(e, WUK_STREAM_ERROR, 1) ||
      g_error_matches(e, WUK_STREAM_ERROR, 2))
    return false;
  return true;
}

// Lets go of the channel and forgets a waiting loss without emitting "channel-dropped". The
// parent's dispose comes last, once this object's own state is released.
void ag_dispose(GObject *object) {
  AgenticPrivate &p = *ZUL_AGENTIC(object)->priv;
  p.channel.set(nullptr, {});
  ag_drop_pending(p);
  ZUL_LOG_DEBUG(kAgComponentTarget, "Agentic component disposed");
  G_OBJECT_CLASS(zul_agentic_parent_class)->dispose(object);
}

void ag_finalize(GObject *object) {
  delete ZUL_AGENTIC(object)->priv;
  G_OBJECT_CLASS(zul_agentic_parent_class)->finalize(object);
}

}  // namespace

static void zul_agentic_class_init(ZulAgenticClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = ag_dispose;
  object_class->finalize = ag_finalize;
  const GType type = G_TYPE_FROM_CLASS(klass);
  ag_signals[AG_SIGNAL_PERMISSIONS] = g_signal_new("permissions-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                                   nullptr, G_TYPE_NONE, 1, ZUL_TYPE_AGENTIC_PERMISSIONS);
  // Two arguments, payload and error, passed on just as the channel gave them.
  ag_signals[AG_SIGNAL_MANIFEST] = g_signal_new("mcp-redirection-manifest-received", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                nullptr, nullptr, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_ERROR);
  // Emitted for each loss of a held channel, whatever its cause. "channel-dropped" may follow
  // later for the same loss, but only after a qualifying round trip.
  ag_signals[AG_SIGNAL_CLOSED] = g_signal_new("channel-closed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                              G_TYPE_NONE, 1, ZUL_TYPE_AGENTIC_CHANNEL_CLOSURE);
  ag_signals[AG_SIGNAL_DROPPED] = g_signal_new("channel-dropped", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                                               G_TYPE_NONE, 1, ZUL_TYPE_AGENTIC_CHANNEL_CLOSURE);
}

static void zul_agentic_init(ZulAgentic *self) { self->priv = new AgenticPrivate(); }

namespace zul::features::agentic {

// Copies the error, so the caller keeps ownership of its own. The result belongs to the caller,
// who frees it with zul_agentic_channel_closure_free.
ZulAgenticChannelClosure *closure_new(ZulDisconnectionReason reason, const GError *stream_error) {
  return new ZulAgenticChannelClosure{static_cast<int>(reason),
                                      stream_error != nullptr ? g_error_copy(stream_error) : nullptr};
}

// Text for the log. A reason without a nick is printed as its number: if 99 has none and there is
// no error, the result is "AgenticChannelClosure { reason: 99, stream_error: None }".
std::string closure_debug_text(const ZulAgenticChannelClosure *c) {
  const char *nick = zul::enum_nick(zul_disconnection_reason_get_type(), c->reason, nullptr);
  const std::string reason = nick != nullptr ? nick : std::to_string(c->reason);
  std::string error = "None";
  if (c->stream_error != nullptr) {
    error = fmt::format("Some(GError {{ domain: {}, code: {}, message: \"{}\" }})",
                        g_quark_to_string(c->stream_error->domain), c->stream_error->code, c->stream_error->message);
  }
  return fmt::format("AgenticChannelClosure {{ reason: {}, stream_error: {} }}", reason, error);
}

ZulAgentic *agentic_new() { return ZUL_AGENTIC(g_object_new(ZUL_TYPE_AGENTIC, nullptr)); }

void set_agentic_channel(ZulAgentic *self, ZulAgenticChannel *channel) {
  AgenticPrivate &p = *self->priv;
  if (p.channel.is_set()) ZUL_LOG_INFO(kAgComponentTarget, "Closing existing agentic channel (received new channel notification)");
  // A new channel ends the wait for the old one, so that earlier loss will not be reported as
  // dropped.
  ag_drop_pending(p);
  // The callback connects both signals and returns their handler ids to the handle. Each
  // connection gets its own weak target, which GLib releases through weak_target_free when that
  // handler goes away, so the two must not share one.
  p.channel.set(channel, [self](ZulAgenticChannel *c) {
    return std::vector<gulong>{
        g_signal_connect_data(c, "permissions-received", G_CALLBACK(ag_on_permissions),
                              zul::channel::weak_target_new(G_OBJECT(self), kAgComponentTarget),
                              zul::channel::weak_target_free, GConnectFlags(0)),
        g_signal_connect_data(c, "mcp-redirection-manifest-received", G_CALLBACK(ag_on_manifest),
                              zul::channel::weak_target_new(G_OBJECT(self), kAgComponentTarget),
                              zul::channel::weak_target_free, GConnectFlags(0))};
  });
}

void agentic_channel_disconnected(ZulAgentic *self, ZulDisconnectionReason reason) {
  AgenticPrivate &p = *self->priv;
  ZulAgenticChannel *held = p.channel.channel();
  // With no channel held there is nothing to report. Since the handle is cleared at the end, a
  // repeated notice for the same loss stops here and emits nothing.
  if (held == nullptr) return;
  // The error is copied while the reference is still held, because it belongs to the channel.
  ZulAgenticChannelClosure *closure = closure_new(reason, agc::stream_error(held));
  g_object_unref(held);
  // Taken before the handlers run, so a round trip started while they are still working already
  // counts as later than the loss.
  const std::int64_t now = g_get_monotonic_time();
  ZUL_LOG_INFO(kAgComponentTarget, "Closing existing agentic channel (disconnected: {})", closure_debug_text(closure));
  // Handlers run while the handle still holds the lost channel; it is let go only at the end of
  // this function.
  g_signal_emit(self, ag_signals[AG_SIGNAL_CLOSED], 0, closure);
  if (ag_should_wait(reason, closure->stream_error)) {
    ZUL_LOG_INFO(kAgComponentTarget, "Waiting for a main channel round trip to tell whether the connection is up");
    // An earlier loss still waiting is freed first, since only one can be kept and the assignment
    // below would leak it.
    ag_drop_pending(p);
    // Ownership of the closure moves to pending; the other branch frees it, so exactly one of the
    // two happens.
    p.pending = closure;
    p.pending_time_us = now;
  } else {
    zul_agentic_channel_closure_free(closure);
  }
  p.channel.set(nullptr, {});
}

void main_channel_round_trip(ZulAgentic *self, std::int64_t start_us) {
  AgenticPrivate &p = *self->priv;
  // Strictly later, because a trip begun before the loss proves nothing about the time after it.
  // With a loss at 5000000, a start of 4900000 or 5000000 leaves it waiting, and 5000001 reports
  // it.
  if (p.pending == nullptr || !(p.pending_time_us < start_us)) return;
  // Taken out of the shared state before emitting, so a handler that calls back into the component
  // finds nothing pending and cannot free the closure in use or report it twice.
  ZulAgenticChannelClosure *closure = std::exchange(p.pending, nullptr);
  p.pending_time_us = 0;
  ZUL_LOG_INFO(kAgComponentTarget, "Connection outlived the agentic channel ({})", closure_debug_text(closure));
  g_signal_emit(self, ag_signals[AG_SIGNAL_DROPPED], 0, closure);
  zul_agentic_channel_closure_free(closure);
}

// The loss turned out to be part of the whole connection ending, so the wait stops without
// "channel-dropped"; "channel-closed" was already emitted when the channel went.
void connection_closed(ZulAgentic *self) {
  AgenticPrivate &p = *self->priv;
  if (p.pending == nullptr) return;
  ZUL_LOG_INFO(kAgComponentTarget, "Agentic channel closed as part of the connection closure ({})",
               closure_debug_text(p.pending));
  ag_drop_pending(p);
}

namespace {

// Builds a fresh error each time, because the returned result owns it.
wuk::Err<wuk::capi::GErrorPtr> ag_not_connected() {
  return wuk::err(
      wuk::capi::GErrorPtr(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "Channel not connected")));
}

}  // namespace

// Every pointer and key helper below ends here, so the connection check and the reference handling
// live in one place. The reference is held across the send, so the channel survives even if the
// handle lets go of it meanwhile.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> input(ZulAgentic *self, const agc::InputEvent &event) {
  ZulAgenticChannel *channel = self->priv->channel.channel();
  if (channel == nullptr) return ag_not_connected();
  auto sent = agc::input(channel, event);
  g_object_unref(channel);
  return sent;
}

namespace {

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ag_button(ZulAgentic *self, bool press, std::uint32_t button,
                                                     bool update_position, std::uint32_t x, std::uint32_t y) {
  agc::InputEvent e;
  e.kind = agc::InputEvent::Kind::PointerButton;
  // The coordinates are passed even when update_position is false; the flag tells the channel
  // whether to use them. The last two fields are left at 0.
  e.button = agc::PointerButton{press, button, x, y, update_position, 0, 0};
  return input(self, e);
}

// Serves text and special keys alike: the text field holds typed text or a key name, and kind
// tells which. A missing physical name stays an empty optional.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> ag_key(ZulAgentic *self, agc::KeyKind kind, const std::string &text,
                                                  agc::KeyLocation location, const std::optional<std::string> &physical,
                                                  std::uint32_t code) {
  agc::InputEvent e;
  e.kind = agc::InputEvent::Kind::Key;
  e.key.kind = kind;
  e.key.text = text;
  e.key.location = location;
  e.key.physical_key_name = physical;
  e.key.macos_key_code = code;
  return input(self, e);
}

}  // namespace

wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_motion(ZulAgentic *self, std::uint32_t x, std::uint32_t y) {
  agc::InputEvent e;
  e.kind = agc::InputEvent::Kind::PointerMotion;
  e.motion.x = x;
  e.motion.y = y;
  return input(self, e);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_button_press(
    ZulAgentic *self, std::uint32_t button, bool update_position, std::uint32_t x, std::uint32_t y) {
  return ag_button(self, true, button, update_position, x, y);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_button_release(
    ZulAgentic *self, std::uint32_t button, bool update_position, std::uint32_t x, std::uint32_t y) {
  return ag_button(self, false, button, update_position, x, y);
}
// The signed value is passed on unscaled, so its sign and unit are whatever the caller and the
// channel agree on.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> pointer_axis(ZulAgentic *self, agc::Axis axis, std::int32_t value) {
  agc::InputEvent e;
  e.kind = agc::InputEvent::Kind::PointerAxis;
  e.axis.axis = axis;
  e.axis.value = value;
  return input(self, e);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> key_down(ZulAgentic *self, const std::string &text,
                                                    agc::KeyLocation location,
                                                    const std::optional<std::string> &physical, std::uint32_t code) {
  return ag_key(self, agc::KeyKind::KeyDown, text, location, physical, code);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> key_up(ZulAgentic *self, const std::string &text, agc::KeyLocation location,
                                                  const std::optional<std::string> &physical, std::uint32_t code) {
  return ag_key(self, agc::KeyKind::KeyUp, text, location, physical, code);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> special_key_down(ZulAgentic *self, const std::string &name,
                                                            agc::KeyLocation location,
                                                            const std::optional<std::string> &physical,
                                                            std::uint32_t code) {
  return ag_key(self, agc::KeyKind::SpecialKeyDown, name, location, physical, code);
}
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> special_key_up(ZulAgentic *self, const std::string &name,
                                                          agc::KeyLocation location,
                                                          const std::optional<std::string> &physical,
                                                          std::uint32_t code) {
  return ag_key(self, agc::KeyKind::SpecialKeyUp, name, location, physical, code);
}

// The only error is a missing channel. Ok means the metric was handed to the channel, not that it
// was delivered.
wuk::Result<wuk::Ok, wuk::capi::GErrorPtr> send_telemetry(ZulAgentic *self, const std::string &metric_name,
                                                          double value, const std::string &unit,
                                                          const agc::Dimensions &dimensions, std::int32_t metric_type) {
  ZulAgenticChannel *channel = self->priv->channel.channel();
  if (channel == nullptr) return ag_not_connected();
  agc::send_telemetry(channel, metric_name, value, unit, dimensions, metric_type);
  g_object_unref(channel);
  return wuk::ok;
}

ZulAgenticChannel *channel(ZulAgentic *self) {
  ZulAgenticChannel *c = self->priv->channel.channel();
  // Drops the reference just obtained, so the caller gets a borrowed pointer that lasts only while
  // something else, normally the handle, holds the channel. Take a reference before keeping it.
  if (c != nullptr) g_object_unref(c);
  return c;
}

// True from a loss that has to wait until a later round trip, the connection's closure, a new
// channel or dispose ends the wait.
bool has_pending_closure(ZulAgentic *self) { return self->priv->pending != nullptr; }

}  // namespace zul::features::agentic
