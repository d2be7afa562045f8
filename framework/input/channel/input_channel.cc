// ZulInputChannel: the object, its properties and signals, the version
// gates, connection, the idle timer, the two send paths with every send
// operation, and the host the server-message dispatch works through.
#include <zul/input/input_channel.hpp>

#include <array>

#include <fmt/format.h>

#include <wuk/runtime/quote.h>
#include <zul/channel/channel_stream.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>
#include <zul/session/connection.hpp>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>

#include "protocol/dispatch.h"
#include "protocol/protocol.h"

namespace proto = zul::input::protocol;
namespace dispatch = zul::input::dispatch;

namespace {

constexpr const char *kInputTarget = "ZUL:input";

// GObject reserves property id 0, so the first entry is a placeholder and real ids start at 1. The
// last entry is the array size, so new ids go before it. A new status id also needs a place in
// kServiceProperty, because the getter finds statuses through that table.
enum {
  INPUT_CHANNEL_PROP_0,
  INPUT_CHANNEL_PROP_SUPPORTS_CLIENT_POINTER,
  INPUT_CHANNEL_PROP_SUPPORTS_SERVER_POINTER,
  INPUT_CHANNEL_PROP_SUPPORTS_RELATIVE_MOUSE,
  INPUT_CHANNEL_PROP_KEYBOARD_STATUS,
  INPUT_CHANNEL_PROP_MOUSE_STATUS,
  INPUT_CHANNEL_PROP_TOUCH_STATUS,
  INPUT_CHANNEL_PROP_POINTER_STATUS,
  INPUT_CHANNEL_PROP_STYLUS_STATUS,
  INPUT_CHANNEL_PROP_SAS_STATUS,
  INPUT_CHANNEL_PROP_WEBAUTHN_STATUS,
  INPUT_CHANNEL_PROP_LOCK_OS_SESSION_STATUS,
  INPUT_CHANNEL_PROP_GAMEPAD_STATUS,
  INPUT_CHANNEL_PROP_RAW_KEY_INJECTION_ENABLED,
  INPUT_CHANNEL_N_PROPS,
};
// Filled once in class_init and indexed by property id; slot 0 stays null. input_notify emits
// through these specs directly, which spares a lookup by name.
GParamSpec *input_channel_props[INPUT_CHANNEL_N_PROPS];

// These are indexes into input_channel_signals, not GLib signal ids, so counting from 0 is fine
// here, unlike for the properties.
enum {
  INPUT_CHANNEL_POINTER_POSITION_CHANGED,
  INPUT_CHANNEL_WEBAUTHN_REQUEST,
  INPUT_CHANNEL_WEBAUTHN_CANCEL_REQUEST,
  INPUT_CHANNEL_CURSOR_RECEIVED,
  INPUT_CHANNEL_CURSOR_INVALIDATED,
  INPUT_CHANNEL_CURSOR_UPDATE,
  INPUT_CHANNEL_GAMEPAD_CONNECTION_RESPONSE,
  INPUT_CHANNEL_GAMEPAD_DISCONNECTED,
  INPUT_CHANNEL_GAMEPAD_VIBRATION,
  INPUT_CHANNEL_N_SIGNALS,
};
// Holds the ids g_signal_new returns in class_init. ChannelHost emits through them, and an
// instance exists only after its class is initialised, so the slots are filled by the first
// emission.
guint input_channel_signals[INPUT_CHANNEL_N_SIGNALS];

// The property of each service, in the dispatch's service order.
constexpr std::array<int, dispatch::kServiceCount> kServiceProperty = {
    INPUT_CHANNEL_PROP_KEYBOARD_STATUS, INPUT_CHANNEL_PROP_MOUSE_STATUS,  INPUT_CHANNEL_PROP_TOUCH_STATUS,
    INPUT_CHANNEL_PROP_POINTER_STATUS,  INPUT_CHANNEL_PROP_STYLUS_STATUS, INPUT_CHANNEL_PROP_GAMEPAD_STATUS,
    INPUT_CHANNEL_PROP_SAS_STATUS,      INPUT_CHANNEL_PROP_LOCK_OS_SESSION_STATUS,
    INPUT_CHANNEL_PROP_WEBAUTHN_STATUS,
};

// The getters and get_property turn a dispatch status into the public enum with a bare
// static_cast. These checks stop the build if the numbers drift apart, where the cast would
// otherwise report the wrong status silently.
static_assert(static_cast<int>(dispatch::Status::Active) == ZUL_FEATURE_STATUS_ACTIVE);
static_assert(static_cast<int>(dispatch::Status::Busy) == ZUL_FEATURE_STATUS_BUSY);
static_assert(static_cast<int>(dispatch::Status::Available) == ZUL_FEATURE_STATUS_AVAILABLE);
// The dispatcher, which does not link the channel layer, keeps its own copy
// of the reliability bits it reads.
static_assert(dispatch::kUnreliable == ZUL_RELIABILITY_FLAGS_UNRELIABLE);
// input_on_message passes the flags on as a plain unsigned, so the compiler could not notice
// differing bits; these checks do.
static_assert(dispatch::kReceivedIncomplete == ZUL_RELIABILITY_FLAGS_RECEIVED_INCOMPLETE);
static_assert(dispatch::kReceivedLost == ZUL_RELIABILITY_FLAGS_RECEIVED_LOST);

// Declared ahead because the private struct owns one through a unique_ptr, while the class body
// needs the finished struct. The struct's constructor and destructor are first used in init and
// finalize, where the class is complete.
class ChannelHost;

}  // namespace

// The C++ state of the object. GObject allocates instances as zeroed memory and runs no C++
// constructors, so members such as shared_ptr and optional can't sit in the instance itself; they
// live here, created in init and deleted in finalize.
struct InputChannelPrivate {
  // Made with the object, before any connection, so that the stream and the frame responsiveness
  // state can be handed the same instance in whichever order they turn up.
  std::shared_ptr<zul::channel::InputSignals> input_signals = std::make_shared<zul::channel::InputSignals>();
  // Indexed by dispatch::Service, in the same order as kServiceProperty.
  std::array<dispatch::Status, dispatch::kServiceCount> statuses{};
  bool supports_client_pointer = false;
  bool supports_server_pointer = false;
  bool supports_relative_mouse = false;
  bool raw_key_injection_enabled = false;
  // The newest motion that found the window full. A later one overwrites it, so at most one
  // position waits.
  std::optional<proto::PointerMotion> pending_motion;
  // Motions counted since the window was last reopened, from 0 up to kMotionWindow. An ack sets it
  // back to 0 instead of subtracting one.
  std::uint64_t unacknowledged_motions = 0;
  // Runs from 0 to 4; at 4 the next motion asks for an ack.
  std::uint64_t ack_request_counter = 0;
  // Null until the channel connects; input_enqueue uses that as its test for being connected.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  std::shared_ptr<zul::session::FrameResponsivenessState> frame_responsiveness;
  // Monotonic time in microseconds. It starts at 0, so before the first input the idle check
  // measures the whole clock reading.
  std::int64_t last_input_time = 0;
  GSource *idle_source = nullptr;  // attached to the framework's main context
  GSource *motion_ack_timer = nullptr;  // armed while a motion is held back
  std::unique_ptr<ChannelHost> host;
};

// The parent must stay the first member: GObject casts between the instance and its base types by
// address alone.
struct _ZulInputChannel {
  ZulDataChannel parent_instance;
  InputChannelPrivate *priv;
};

// Generates the type registration and the zul_input_channel_parent_class pointer that dispose and
// finalize chain up through. It also expects the init and class_init functions under exactly the
// names used below.
G_DEFINE_FINAL_TYPE(ZulInputChannel, zul_input_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

InputChannelPrivate &input_priv(ZulInputChannel *self) { return *self->priv; }

// Empty while no version has been negotiated. input_at_least then answers false for every version,
// so features gated through it stay off until the version is known.
std::optional<dispatch::Version> input_version(ZulInputChannel *self) {
  ZulProtocolVersion *v = zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(self));
  if (v == nullptr) return std::nullopt;
  return dispatch::Version{zul_protocol_version_get_major(v), zul_protocol_version_get_minor(v)};
}

bool input_at_least(ZulInputChannel *self, std::uint32_t major, std::uint32_t minor) {
  auto v = input_version(self);
  return v && v->at_least(major, minor);
}

std::string input_remote(ZulInputChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

void input_notify(ZulInputChannel *self, int prop) {
  g_object_notify_by_pspec(G_OBJECT(self), input_channel_props[prop]);
}

// Queues one message; encoded when the writer takes it (after it filled the
// processing delay of a timed input event).
void input_enqueue(ZulInputChannel *self, proto::ClientMessage message, std::optional<std::int64_t> enqueued_at) {
  InputChannelPrivate &p = input_priv(self);
  if (!p.handles) {
    // A send before the channel connected is its caller's error; the
    // channel itself stays as it is.
    ZUL_LOG_ERROR(kInputTarget, "Dropping {}: the input channel is not connected yet", proto::text_form(message));
    // The message is lost here; nothing keeps it for sending after the connection comes up.
    return;
  }
  GError *error = nullptr;
  {
    // The callback runs after this function may have returned, and it still has to write the delay
    // into the message. The lambda is not mutable, so a message captured by value would be const
    // inside it; through the shared pointer it can be changed and stays alive.
    auto shared = std::make_shared<proto::ClientMessage>(std::move(message));
    error = p.handles->enqueue_deferred(
        ZUL_RELIABILITY_FLAGS_RELIABLE,
        [shared](std::optional<std::uint32_t> delay) {
          // The delay goes in before the trace and the encoding, so that both show the message as
          // it is sent.
          if (delay) proto::set_processing_delay(*shared, *delay);
          ZUL_LOG_TRACE(kInputTarget, "Sending {}", proto::text_form(*shared));
          return wuk::Bytes::from_vector(proto::encode(*shared));
        },
        enqueued_at);
  }
  // The error belongs to this function: it is reported to the channel and then freed here. The
  // text is passed through "%s" because the remote description may contain a percent sign, which
  // must not be read as a format.
  if (error != nullptr) {
    const std::string text = "Can't send message to " + input_remote(self);
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

// The dispatch's view of the channel.
class ChannelHost final : public dispatch::DispatchHost {
 public:
  // Keeps a plain pointer without a reference. The channel owns this host through its private
  // struct, so a strong reference back would form a cycle and the channel would never be
  // finalized.
  explicit ChannelHost(ZulInputChannel *self) : self_(self) {}

  std::optional<dispatch::Version> negotiated_version() const override { return input_version(self_); }
  dispatch::Status status(dispatch::Service s) const override { return p().statuses[static_cast<int>(s)]; }
  // The value is stored before the notification, since notify handlers normally run at once and
  // read the property back. The table turns the service index into its property id: Stylus, at
  // index 4, notifies stylus-status.
  void set_status(dispatch::Service s, dispatch::Status v) override {
    p().statuses[static_cast<int>(s)] = v;
    input_notify(self_, kServiceProperty[static_cast<int>(s)]);
  }
  // This flag and the next can only go from false to true, and setting them emits no property
  // notification. An observer has to read the property or call the getter.
  void set_supports_client_pointer() override { p().supports_client_pointer = true; }
  void set_supports_server_pointer() override { p().supports_server_pointer = true; }
  bool supports_server_pointer() const override { return p().supports_server_pointer; }
  bool supports_relative_mouse() const override { return p().supports_relative_mouse; }
  // Unlike the two pointer flags this one can be switched off again. It also decides whether
  // send_pointer_relative_motion_event sends at all.
  void set_supports_relative_mouse(bool v) override {
    p().supports_relative_mouse = v;
    input_notify(self_, INPUT_CHANNEL_PROP_SUPPORTS_RELATIVE_MOUSE);
  }
  bool raw_key_injection_enabled() const override { return p().raw_key_injection_enabled; }
  void set_raw_key_injection_enabled(bool v) override {
    p().raw_key_injection_enabled = v;
    input_notify(self_, INPUT_CHANNEL_PROP_RAW_KEY_INJECTION_ENABLED);
  }
  void enqueue_control(proto::ClientMessage m) override { zul::input::input_channel::enqueue_control(self_, std::move(m)); }
  void on_motion_ack() override { zul::input::input_channel::reopen_motion_window(self_); }
  void protocol_error(const std::string &text) override {
    zul_channel_handle_protocol_error(ZUL_CHANNEL(self_), "%s", text.c_str());
  }
  std::string remote_description() const override { return input_remote(self_); }
  void pointer_position_changed(std::int32_t x, std::int32_t y) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_POINTER_POSITION_CHANGED], 0, x, y);
  }
  // g_bytes_new copies the pixels, so the image data only has to last for this call. The
  // references created here are dropped again by the end, so a handler that wants the cursor after
  // the emission must take its own.
  void cursor_received(const dispatch::CursorImageData &image) override {
    GBytes *pixels = g_bytes_new(image.pixels.data(), image.pixels.size());
    ZulCursor *cursor =
        zul_cursor_new(image.id, image.width, image.height, image.hotspot_x, image.hotspot_y, pixels);
    g_bytes_unref(pixels);
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_CURSOR_RECEIVED], 0, cursor);
    zul_cursor_unref(cursor);
  }
  void cursor_invalidated(std::uint64_t id) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_CURSOR_INVALIDATED], 0, guint64(id));
  }
  // Updates are dropped unless the pointer service is active. New and invalidated cursors are
  // passed on whatever the status, so a listener can see those without seeing any update.
  void cursor_update(std::uint64_t id, bool hidden) override {
    if (status(dispatch::Service::Pointer) != dispatch::Status::Active) return;
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_CURSOR_UPDATE], 0, guint64(id), gboolean(hidden));
  }
  void gamepad_connection_response(std::uint32_t id, bool accepted) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_GAMEPAD_CONNECTION_RESPONSE], 0, guint(id),
                  gboolean(accepted));
  }
  void gamepad_disconnected(std::uint32_t id) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_GAMEPAD_DISCONNECTED], 0, guint(id));
  }
  void gamepad_vibration(std::uint32_t id, double first, double second) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_GAMEPAD_VIBRATION], 0, guint(id), first, second);
  }
  void webauthn_request(const char *id, const char *request, int type) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_WEBAUTHN_REQUEST], 0, id, request, type);
  }
  void webauthn_cancel_request(const char *id) override {
    g_signal_emit(self_, input_channel_signals[INPUT_CHANNEL_WEBAUTHN_CANCEL_REQUEST], 0, id);
  }

 private:
  InputChannelPrivate &p() const { return input_priv(self_); }
  ZulInputChannel *self_;
};

// Stops a timer and drops the reference input_timer handed out. The slot is emptied first, so a
// second call does nothing and code reached through the destroy never sees a dying source.
// Destroying the source also releases its weak reference through input_free_weak.
void input_remove_source(GSource *&slot) {
  GSource *source = std::exchange(slot, nullptr);
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
}

// Stops both timers, the idle one and the one for overdue motion acks. It runs on disconnect and
// again in dispose; the second run finds empty slots.
void input_remove_idle_timer(ZulInputChannel *self) {
  input_remove_source(input_priv(self).idle_source);
  input_remove_source(input_priv(self).motion_ack_timer);
}

// g_weak_ref_get returns a strong reference or null, so the channel can't be finalized in the
// middle of the tick. Once it is gone the timer ends itself. Otherwise it keeps running, whether
// or not this tick sent an idle message.
gboolean input_idle_tick(gpointer data) {
  auto *weak = static_cast<GWeakRef *>(data);
  auto *self = static_cast<ZulInputChannel *>(g_weak_ref_get(weak));
  if (self == nullptr) return G_SOURCE_REMOVE;
  zul::input::input_channel::maybe_send_idle(self);
  g_object_unref(self);
  return G_SOURCE_CONTINUE;
}

// Called by GLib when the source lets go of its callback data. The weak reference must be cleared
// before its memory is freed, because GObject keeps track of its address.
void input_free_weak(gpointer data) {
  auto *weak = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(weak);
  g_free(weak);
}

// A timer on the framework's main context that holds the channel weakly.
GSource *input_timer(ZulInputChannel *self, guint ms, GSourceFunc tick) {
  // On the heap because a GWeakRef may not move once initialised and has to outlive this call. The
  // source owns it from g_source_set_callback on.
  auto *weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, self);
  GSource *source = g_timeout_source_new(ms);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, tick, weak, input_free_weak);
  g_source_attach(source, zul::main_context());
  // Attaching gives the main context its own reference, so the one from creation goes to the
  // caller. It has to be released, normally through input_remove_source.
  return source;
}

// Treats a missing ack as if it had arrived, so that one lost ack can't hold back pointer motion
// for good. It fires once per arming; the next motion that is held back arms a new timer.
gboolean input_motion_ack_overdue(gpointer data) {
  auto *self = static_cast<ZulInputChannel *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
  if (self == nullptr) return G_SOURCE_REMOVE;
  InputChannelPrivate &p = input_priv(self);
  // The source ends with this call; the slot lets go of its reference.
  if (p.motion_ack_timer != nullptr) {
    g_source_unref(p.motion_ack_timer);
    p.motion_ack_timer = nullptr;
  }
  // Logged before the window reopens, because reopening sets the count to 0.
  ZUL_LOG_DEBUG(kInputTarget,
                "Pointer motion ack not received within {} ms after {} motions: sending the latest position and "
                "reopening the motion window",
                zul::input::input_channel::kMotionAckTimeoutMs, p.unacknowledged_motions);
  zul::input::input_channel::reopen_motion_window(self);
  // Has to come last: this may be the final reference, and p points into the object it keeps
  // alive.
  g_object_unref(self);
  return G_SOURCE_REMOVE;
}

void input_on_disconnected(ZulInputChannel *self, gint, gpointer) { input_remove_idle_timer(self); }

void input_on_message(ZulInputChannel *self, const proto::ServerMessage &message, const wuk::Bytes &payload,
                      ZulReliabilityFlags reliability) {
  // The span only views the payload, so it is valid during this dispatch call and no longer. An
  // empty payload is passed as a null pointer, not as an empty span.
  const std::span<const std::uint8_t> bytes = payload.span();
  dispatch::on_message(*input_priv(self).host, static_cast<unsigned>(reliability),
                       &message, !payload.empty() ? &bytes : nullptr);
}

// The order matters. Counter and statuses are set before the stream starts, so that the first
// server message finds them in place. The capability message comes after the handles are stored,
// since input_enqueue drops everything while they are null.
void input_channel_connected(ZulChannel *channel) {
  ZulInputChannel *self = ZUL_INPUT_CHANNEL(channel);
  InputChannelPrivate &p = input_priv(self);
  // Starting at the limit makes the very first motion ask for an ack.
  p.ack_request_counter = 4;
  const auto version = input_version(self);
  // Below 1.1 these four services count as active from the start; from 1.1 on a status changes
  // only through ChannelHost::set_status. The array is written directly here, so no property
  // notification goes out. An unknown version takes neither this branch nor the gated ones below.
  if (version && !version->at_least(1, 1)) {
    for (dispatch::Service s : {dispatch::Service::Keyboard, dispatch::Service::Mouse, dispatch::Service::Pointer,
                                dispatch::Service::Sas})
      p.statuses[static_cast<int>(s)] = dispatch::Status::Active;
  }
  p.handles = zul::channel::start_channel_stream(
      channel, proto::kSchema,
      [self](const proto::ServerMessage &message, const wuk::Bytes &payload, ZulReliabilityFlags reliability) {
        input_on_message(self, message, payload, reliability);
      },
      p.input_signals);
  // Version 1.3 or 1.4 announces capability 1, and 1.5 or later announces 2. With 1.2 nothing is
  // sent.
  if (version && version->at_least(1, 3))
    zul::input::input_channel::send_webauthn_client_capability(self, version->at_least(1, 5) ? 2 : 1);
  // Ticks once a second; maybe_send_idle decides on each tick whether the channel has been quiet
  // long enough.
  if (version && version->at_least(1, 8)) p.idle_source = input_timer(self, 1000, input_idle_tick);
  // The object can live on after a disconnect, so the timers are stopped here and not left until
  // dispose.
  g_signal_connect(self, "disconnected", G_CALLBACK(input_on_disconnected), nullptr);
}

void input_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  InputChannelPrivate &p = input_priv(ZUL_INPUT_CHANNEL(object));
  switch (id) {
    case INPUT_CHANNEL_PROP_SUPPORTS_CLIENT_POINTER: g_value_set_boolean(value, p.supports_client_pointer); return;
    case INPUT_CHANNEL_PROP_SUPPORTS_SERVER_POINTER: g_value_set_boolean(value, p.supports_server_pointer); return;
    case INPUT_CHANNEL_PROP_SUPPORTS_RELATIVE_MOUSE: g_value_set_boolean(value, p.supports_relative_mouse); return;
    case INPUT_CHANNEL_PROP_RAW_KEY_INJECTION_ENABLED: g_value_set_boolean(value, p.raw_key_injection_enabled); return;
    default:
      // The remaining ids are statuses, found by searching the service table. For touch-status the
      // match is at index 2, so statuses[2] is returned. Only an id missing from the table reaches
      // the warning.
      for (int s = 0; s < dispatch::kServiceCount; ++s) {
        if (kServiceProperty[s] == static_cast<int>(id)) {
          g_value_set_enum(value, static_cast<int>(p.statuses[s]));
          return;
        }
      }
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once and methods can still be called afterwards. So only the
// timers go here, which is repeatable, and the private struct stays until finalize.
void input_channel_dispose(GObject *object) {
  ZulInputChannel *self = ZUL_INPUT_CHANNEL(object);
  input_remove_idle_timer(self);
  ZUL_LOG_DEBUG(kInputTarget, "InputChannel disposed");
  G_OBJECT_CLASS(zul_input_channel_parent_class)->dispose(object);
}

void input_channel_finalize(GObject *object) {
  ZulInputChannel *self = ZUL_INPUT_CHANNEL(object);
  // Also destroys the host, the stream handles and a motion still held back. GObject has cleared
  // weak references by now, so a timer tick gets null and can't reach the deleted struct.
  delete self->priv;
  G_OBJECT_CLASS(zul_input_channel_parent_class)->finalize(object);
}

// Read-only, and not available by default. G_PARAM_STATIC_STRINGS makes GLib keep the name pointer
// without copying it, so the name must be a string literal or live equally long; the same goes for
// input_bool_spec.
GParamSpec *input_status_spec(const char *name) {
  return g_param_spec_enum(name, nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
}

GParamSpec *input_bool_spec(const char *name) {
  return g_param_spec_boolean(name, nullptr, nullptr, FALSE,
                              static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
}

}  // namespace

static void zul_input_channel_init(ZulInputChannel *self) {
  self->priv = new InputChannelPrivate();
  // Must follow the line above, because the host is stored in the private struct and reaches all
  // its state through it.
  self->priv->host = std::make_unique<ChannelHost>(self);
}

static void zul_input_channel_class_init(ZulInputChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  // There is no set_property, since every property is read-only; values change through ChannelHost
  // or in input_channel_connected.
  object_class->get_property = input_channel_get_property;
  object_class->dispose = input_channel_dispose;
  object_class->finalize = input_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "input");
  // Equal to the highest version this code tests for, the 1.8 gate on idle messages and processing
  // delays. A feature gated on a later version needs this raised as well.
  channel_class->protocol_version = zul_protocol_version_new(1, 8);
  channel_class->connected = input_channel_connected;

  input_channel_props[INPUT_CHANNEL_PROP_SUPPORTS_CLIENT_POINTER] = input_bool_spec("supports-client-pointer");
  input_channel_props[INPUT_CHANNEL_PROP_SUPPORTS_SERVER_POINTER] = input_bool_spec("supports-server-pointer");
  input_channel_props[INPUT_CHANNEL_PROP_SUPPORTS_RELATIVE_MOUSE] = input_bool_spec("supports-relative-mouse");
  input_channel_props[INPUT_CHANNEL_PROP_KEYBOARD_STATUS] = input_status_spec("keyboard-status");
  input_channel_props[INPUT_CHANNEL_PROP_MOUSE_STATUS] = input_status_spec("mouse-status");
  input_channel_props[INPUT_CHANNEL_PROP_TOUCH_STATUS] = input_status_spec("touch-status");
  input_channel_props[INPUT_CHANNEL_PROP_POINTER_STATUS] = input_status_spec("pointer-status");
  input_channel_props[INPUT_CHANNEL_PROP_STYLUS_STATUS] = input_status_spec("stylus-status");
  input_channel_props[INPUT_CHANNEL_PROP_SAS_STATUS] = input_status_spec("sas-status");
  input_channel_props[INPUT_CHANNEL_PROP_WEBAUTHN_STATUS] = input_status_spec("webauthn-status");
  input_channel_props[INPUT_CHANNEL_PROP_LOCK_OS_SESSION_STATUS] = input_status_spec("lock-os-session-status");
  input_channel_props[INPUT_CHANNEL_PROP_GAMEPAD_STATUS] = input_status_spec("gamepad-status");
  input_channel_props[INPUT_CHANNEL_PROP_RAW_KEY_INJECTION_ENABLED] = input_bool_spec("raw-key-injection-enabled");
  // Installs ids 1 up to the count, so each of those slots must have been filled above.
  g_object_class_install_properties(object_class, INPUT_CHANNEL_N_PROPS, input_channel_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // The parameter types of these signals must match the arguments ChannelHost emits. g_signal_emit
  // reads its variable arguments by the types registered here, and the compiler can't check them;
  // that is why the host casts to guint, guint64 and gboolean.
  input_channel_signals[INPUT_CHANNEL_POINTER_POSITION_CHANGED] =
      g_signal_new("pointer-position-changed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_INT, G_TYPE_INT);
  input_channel_signals[INPUT_CHANNEL_WEBAUTHN_REQUEST] =
      g_signal_new("webauthn-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  input_channel_signals[INPUT_CHANNEL_WEBAUTHN_CANCEL_REQUEST] = g_signal_new(
      "webauthn-cancel-request", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_STRING);
  input_channel_signals[INPUT_CHANNEL_CURSOR_RECEIVED] = g_signal_new(
      "cursor-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, ZUL_TYPE_CURSOR);
  input_channel_signals[INPUT_CHANNEL_CURSOR_INVALIDATED] = g_signal_new(
      "cursor-invalidated", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT64);
  input_channel_signals[INPUT_CHANNEL_CURSOR_UPDATE] =
      g_signal_new("cursor-update", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_UINT64, G_TYPE_BOOLEAN);
  input_channel_signals[INPUT_CHANNEL_GAMEPAD_CONNECTION_RESPONSE] =
      g_signal_new("gamepad-connection-response", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_UINT, G_TYPE_BOOLEAN);
  input_channel_signals[INPUT_CHANNEL_GAMEPAD_DISCONNECTED] = g_signal_new(
      "gamepad-disconnected", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_UINT);
  input_channel_signals[INPUT_CHANNEL_GAMEPAD_VIBRATION] =
      g_signal_new("gamepad-vibration", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 3,
                   G_TYPE_UINT, G_TYPE_DOUBLE, G_TYPE_DOUBLE);
}

extern "C" {

// Writes one C getter per service. The cast to the public enum relies on the static_asserts near
// the top.
#define INPUT_CHANNEL_STATUS_GETTER(fn, service)                                     \
  ZulFeatureStatus fn(ZulInputChannel *self) {                                       \
    ZUL_REQUIRE_THIS(self);                                                          \
    return static_cast<ZulFeatureStatus>(                                            \
        input_priv(self).statuses[static_cast<int>(dispatch::Service::service)]);     \
  }
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_keyboard_status, Keyboard)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_mouse_status, Mouse)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_touch_status, Touch)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_pointer_status, Pointer)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_stylus_status, Stylus)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_sas_status, Sas)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_webauthn_status, Webauthn)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_lock_os_session_status, LockOsSession)
INPUT_CHANNEL_STATUS_GETTER(zul_input_channel_get_gamepad_status, Gamepad)
#undef INPUT_CHANNEL_STATUS_GETTER

gboolean zul_input_channel_get_supports_client_pointer(ZulInputChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return input_priv(self).supports_client_pointer;
}
gboolean zul_input_channel_get_supports_server_pointer(ZulInputChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return input_priv(self).supports_server_pointer;
}
gboolean zul_input_channel_get_supports_relative_mouse(ZulInputChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return input_priv(self).supports_relative_mouse;
}
gboolean zul_input_channel_get_raw_key_injection_enabled(ZulInputChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return input_priv(self).raw_key_injection_enabled;
}

}  // extern "C"

namespace zul::input::input_channel {

namespace {

bool input_status_active(ZulInputChannel *self, dispatch::Service s) {
  return input_priv(self).statuses[static_cast<int>(s)] == dispatch::Status::Active;
}

// A send against its precondition is the caller's error: logged, not sent.
bool input_require(bool ok, const char *what) {
  // Returns its argument unchanged, so a send can test and log in one condition and leave early.
  if (!ok) ZUL_LOG_ERROR(kInputTarget, "Dropping {}: the server does not accept it now", what);
  return ok;
}

proto::KeyEvent input_key_event(ZulInputChannel *self, const Key &key, const LockRecord &locks) {
  proto::KeyEvent event;
  event.text = key.text;
  event.location = key.location;
  for (auto [k, active] : lock_state_array(locks)) event.locks.push_back({k, active});
  // The physical key is added only if the key has a name for it, the version is at least 1.4 and
  // raw key injection is enabled. Otherwise the event carries just the text, location and locks.
  if (key.physical_key_name && input_at_least(self, 1, 4) && input_priv(self).raw_key_injection_enabled)
    event.physical_key = proto::PhysicalKey{*key.physical_key_name, 0, 0, key.mac_virtual_key_code};
  return event;
}

void input_button(ZulInputChannel *self, bool press, std::int32_t button, std::optional<std::pair<int, int>> at) {
  if (!input_require(input_status_active(self, dispatch::Service::Mouse), "a button event")) return;
  proto::PointerButton b;
  b.button = static_cast<std::uint32_t>(button);
  // Without a position, update_position is left alone and no coordinates are filled in. Negative
  // coordinates wrap in the unsigned fields, so -1 is stored as 4294967295 with its bits
  // unchanged.
  if (at) {
    b.update_position = true;
    b.x = static_cast<std::uint32_t>(at->first);
    b.y = static_cast<std::uint32_t>(at->second);
  }
  enqueue_input(self, proto::make_button(press, b));
}

// Both unknown kinds become 0. The switch has no default, so compilers that check enum switches
// can point out a new keyboard type; the final return covers a value outside the enum.
std::int32_t input_protocol_keyboard_type(KeyboardType type) {
  switch (type) {
    case KeyboardType::UnknownUnsupportedPlatform:
    case KeyboardType::Unknown: return 0;
    case KeyboardType::Ansi: return 1;
    case KeyboardType::Iso: return 2;
    case KeyboardType::Jis: return 3;
    case KeyboardType::Ks: return 4;
    case KeyboardType::Abnt: return 5;
  }
  return 0;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> negotiated_protocol_version(ZulInputChannel *self) {
  auto v = input_version(self);
  if (!v) return std::nullopt;
  return std::make_pair(v->major, v->minor);
}

// The same 1.4 gate that send_keyboard_layout_update applies, for callers that want to know
// beforehand whether an update would go out.
bool supports_keyboard_layout_update(ZulInputChannel *self) { return input_at_least(self, 1, 4); }
// send_stylus_event checks only the stylus status, not this version.
bool supports_stylus_middle_click(ZulInputChannel *self) { return input_at_least(self, 1, 2); }

// The path for user input. It restarts the idle period, and it does so even if the message is then
// dropped for want of a connection. The enqueue time is passed only from version 1.8 on, which is
// what lets the writer work out a processing delay.
void enqueue_input(ZulInputChannel *self, proto::ClientMessage message) {
  InputChannelPrivate &p = input_priv(self);
  p.last_input_time = g_get_monotonic_time();
  std::optional<std::int64_t> enqueued_at;
  if (input_at_least(self, 1, 8)) enqueued_at = g_get_monotonic_time();
  input_enqueue(self, std::move(message), enqueued_at);
}

// Leaves last_input_time alone, so idle messages, layout updates and other control traffic don't
// count as user activity. No enqueue time is passed either.
void enqueue_control(ZulInputChannel *self, proto::ClientMessage message) {
  input_enqueue(self, std::move(message), std::nullopt);
}

// A lock whose state is not set is left out, which differs from reporting it as off. With caps
// lock on, num lock unset and scroll lock off the result is {1, true}, {3, false}.
std::vector<std::pair<std::int32_t, bool>> lock_state_array(const LockRecord &locks) {
  std::vector<std::pair<std::int32_t, bool>> out;
  if (locks.caps_lock) out.emplace_back(1, *locks.caps_lock);
  if (locks.num_lock) out.emplace_back(2, *locks.num_lock);
  if (locks.scroll_lock) out.emplace_back(3, *locks.scroll_lock);
  return out;
}

void send_key_press_event(ZulInputChannel *self, const Key &key, const LockRecord &locks) {
  enqueue_input(self, proto::make_key(true, key.special, input_key_event(self, key, locks)));
}

void send_key_release_event(ZulInputChannel *self, const Key &key, const LockRecord &locks) {
  enqueue_input(self, proto::make_key(false, key.special, input_key_event(self, key, locks)));
}

// Limits how many motions are under way. While fewer than kMotionWindow are counted, each is sent
// at once; after that only the newest is kept, until an ack or the timeout reopens the window.
void send_pointer_motion_event(ZulInputChannel *self, std::int32_t x, std::int32_t y) {
  if (!input_require(input_status_active(self, dispatch::Service::Mouse), "a pointer motion")) return;
  InputChannelPrivate &p = input_priv(self);
  bool ask = false;
  // Every fifth motion is due to ask for an ack. After connecting the counter is 4, so motion 1
  // asks and resets it to 0; motions 2 to 5 raise it to 4, and motion 6 asks again. Motions that
  // end up held back advance it too.
  if (p.ack_request_counter >= 4) {
    ask = true;
    p.ack_request_counter = 0;
  } else {
    ++p.ack_request_counter;
  }
  proto::PointerMotion motion;
  motion.x = static_cast<std::uint32_t>(x);
  motion.y = static_cast<std::uint32_t>(y);
  if (p.unacknowledged_motions < kMotionWindow) {
    ++p.unacknowledged_motions;
    // A position still held back is older than the one being sent. If it stayed, the next
    // reopening would send it afterwards and move the pointer back.
    p.pending_motion.reset();
    motion.request_ack = ask;
    enqueue_input(self, proto::make(motion));
  } else {
    // Positions are absolute, so the newest replaces whatever was waiting and the ones between can
    // be skipped.
    p.pending_motion = motion;
    // Only the first motion held back arms the timer. Later ones leave it running, so a steady
    // stream of motions can't keep pushing the timeout away.
    if (p.motion_ack_timer == nullptr) p.motion_ack_timer = input_timer(self, kMotionAckTimeoutMs, input_motion_ack_overdue);
  }
}

// Runs on an ack and on the timeout. Either one frees the whole window, however many motions were
// counted. If (10, 20) and then (30, 40) were held back, only (30, 40) is sent.
void reopen_motion_window(ZulInputChannel *self) {
  InputChannelPrivate &p = input_priv(self);
  input_remove_source(p.motion_ack_timer);
  p.unacknowledged_motions = 0;
  // Taken out of the slot before sending, so the same motion can't go out twice.
  std::optional<proto::PointerMotion> pending = std::exchange(p.pending_motion, std::nullopt);
  // The mouse service may have stopped being active while the motion waited; the motion is then
  // discarded without a log line.
  if (pending && p.statuses[static_cast<int>(dispatch::Service::Mouse)] == dispatch::Status::Active)
    enqueue_input(self, proto::make(*pending));
}

void send_pointer_relative_motion_event(ZulInputChannel *self, std::int32_t dx, std::int32_t dy) {
  // Depends on relative mouse support, not on the mouse status. Relative motions also bypass the
  // window: each is a step from the last, so keeping only the newest would lose movement.
  if (!input_require(input_priv(self).supports_relative_mouse, "a relative motion")) return;
  enqueue_input(self, proto::make(proto::PointerRelativeMotion{dx, dy}));
}

void send_button_press_event(ZulInputChannel *self, std::int32_t button) {
  input_button(self, true, button, std::nullopt);
}
void send_button_release_event(ZulInputChannel *self, std::int32_t button) {
  input_button(self, false, button, std::nullopt);
}
void send_button_press_event_with_position(ZulInputChannel *self, std::int32_t button, std::int32_t x,
                                           std::int32_t y) {
  input_button(self, true, button, std::make_pair(x, y));
}
void send_button_release_event_with_position(ZulInputChannel *self, std::int32_t button, std::int32_t x,
                                             std::int32_t y) {
  input_button(self, false, button, std::make_pair(x, y));
}

void send_scroll_event(ZulInputChannel *self, std::int32_t axis, std::int32_t value) {
  if (!input_require(input_status_active(self, dispatch::Service::Mouse), "a scroll event")) return;
  enqueue_input(self, proto::make(proto::PointerAxis{axis, value, 0, 0}));
}

void send_touch_event(ZulInputChannel *self, std::uint32_t group_id, std::vector<proto::SingleTouch> touches) {
  if (!input_require(input_status_active(self, dispatch::Service::Touch), "a touch event")) return;
  proto::Touch t;
  t.group_id = group_id;
  t.touches = std::move(touches);
  enqueue_input(self, proto::make(std::move(t)));
}

void send_stylus_event(ZulInputChannel *self, proto::Stylus event) {
  if (!input_require(input_status_active(self, dispatch::Service::Stylus), "a stylus event")) return;
  enqueue_input(self, proto::make(std::move(event)));
}

void send_gamepad_event(ZulInputChannel *self, std::uint32_t device_id, std::vector<std::uint32_t> buttons,
                        std::vector<std::pair<std::uint32_t, double>> axes) {
  proto::Gamepad g;
  g.device_id = device_id;
  g.buttons_pressed = std::move(buttons);
  g.axes_moved = std::move(axes);
  enqueue_input(self, proto::make(std::move(g)));
}

void send_lock_os_session(ZulInputChannel *self) {
  // Refused with a warning, where input_require would log an error.
  if (!input_status_active(self, dispatch::Service::LockOsSession)) {
    ZUL_LOG_WARN(kInputTarget, "Server does not accept lock OS session requests");
    return;
  }
  enqueue_control(self, proto::make_lock_os_session());
}

void send_webauthn_response(ZulInputChannel *self, const std::string &request_id, const std::string &response) {
  enqueue_control(self, proto::make(proto::WebauthnResponse{request_id, response}));
}

void send_webauthn_client_capability(ZulInputChannel *self, std::uint32_t version) {
  enqueue_control(self, proto::make(proto::WebauthnClientCapability{version}));
}

void send_gamepad_connection_request(ZulInputChannel *self, std::uint32_t device_id, std::int32_t gamepad_type) {
  ZUL_LOG_INFO(kInputTarget, "Sending gamepad connection request for device '{}'", device_id);
  enqueue_control(self, proto::make(proto::GamepadConnectionRequest{device_id, gamepad_type}));
}

void send_gamepad_disconnection_request(ZulInputChannel *self, std::uint32_t device_id) {
  ZUL_LOG_INFO(kInputTarget, "Sending gamepad disconnection request for device '{}'", device_id);
  enqueue_control(self, proto::make(proto::GamepadDisconnectionRequest{device_id}));
}

// Goes the control way, so fetching a cursor doesn't restart the idle period.
void request_cursor(ZulInputChannel *self, std::uint64_t cursor_id) {
  ZUL_LOG_DEBUG(kInputTarget, "Requesting cursor {} from server", cursor_id);
  enqueue_control(self, proto::make(proto::RequireCursorImages{{cursor_id}, 1}));
}

void send_keyboard_layout_update(ZulInputChannel *self, const std::string &native_identifier, KeyboardType type,
                                 const KeyboardLanguage &language, const std::string &platform) {
  // An exact, case-sensitive match; any other platform string takes the macOS branches below.
  const bool linux_layout = platform == "Linux";
  // Below 1.4 the function ends before the layout is stored, so neither the record nor the server
  // sees it.
  if (!input_at_least(self, 1, 4)) return;
  const std::int32_t keyboard_type = input_protocol_keyboard_type(type);
  // The record is kept on the dispatch side and the call names no channel, so it isn't tied to
  // this one.
  dispatch::store_current_keyboard_layout(
      {native_identifier, language.language_code, language.country_code, language.script_tag, keyboard_type});
  ZUL_LOG_INFO(kInputTarget,
               "Sending keyboard layout update: native identifier {} ({}), language code = {}, country code = {}, "
               "script tag = {}, keyboard type = \"{}\"",
               wuk::debug_quoted(native_identifier), linux_layout ? "Linux" : "macOS",
               wuk::debug_quoted(language.language_code),
               wuk::debug_quoted(language.country_code), wuk::debug_quoted(language.script_tag),
               dispatch::keyboard_type_name(keyboard_type));
  proto::KeyboardLayoutUpdate m;
  m.keyboard_type = keyboard_type;
  m.language_code = language.language_code;
  m.country_code = language.country_code;
  m.script_tag = language.script_tag;
  // The field of the platform the identifier is named in: an XKB layout is
  // a Linux one.
  if (input_at_least(self, 1, 6)) {
    if (linux_layout)
      m.native_layout_identifier_linux = native_identifier;
    else
      m.native_layout_identifier_macos = native_identifier;
  } else {
    // Versions 1.4 and 1.5 have a single field for both platforms, so the platform goes in front
    // of the identifier: "us" on Linux becomes "Linux/us".
    m.deprecated_native_layout_identifier = (linux_layout ? "Linux/" : "macOS/") + native_identifier;
  }
  enqueue_control(self, proto::make(std::move(m)));
}

void maybe_send_idle(ZulInputChannel *self) {
  // With whole microseconds, more than the threshold minus 1 means at least the threshold, so a
  // gap of exactly kIdleThresholdUs already counts as idle. Sending idle doesn't reset the input
  // time, so while the user stays inactive it is repeated on every tick.
  if (g_get_monotonic_time() - input_priv(self).last_input_time > kIdleThresholdUs - 1)
    enqueue_control(self, proto::make_idle());
}

void set_frame_responsiveness_state(ZulInputChannel *self, std::shared_ptr<session::FrameResponsivenessState> state) {
  // Makes the state share the signals object the stream was given, so both work on the same data.
  // It must happen before the move on the next line empties the pointer. A null state is allowed
  // and just clears the stored one.
  if (state) state->input_signals = input_priv(self).input_signals;
  input_priv(self).frame_responsiveness = std::move(state);
}

std::shared_ptr<channel::InputSignals> input_signals(ZulInputChannel *self) { return input_priv(self).input_signals; }

// A copy of the window's counters at this moment; it doesn't follow later changes. The held motion
// is reported only as present or not.
MotionWindowState motion_window_state(ZulInputChannel *self) {
  const InputChannelPrivate &p = input_priv(self);
  return {p.unacknowledged_motions, p.ack_request_counter, p.pending_motion.has_value()};
}

}  // namespace zul::input::input_channel
