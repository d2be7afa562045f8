// ZulDisplayChannel: the display channel object. Its behaviour is the
// dispatch core's (src/dispatch/); this file is the GObject around it: the
// properties and signals, the message stream, the frame assembly and its
// three streams, the 1 s responsiveness timer.
#include <zul/display/channel/display_channel.hpp>

#include <gio/gio.h>

#include <zul/channel/channel_stream.hpp>
#include <zul/channel/connect_context.hpp>
#include <zul/channel/message_stream.hpp>
#include <zul/channel/stats.hpp>
#include <zul/core/fatal.hpp>
#include <zul/core/gbytes.hpp>
#include <zul/core/gtype.h>
#include <zul/display/channel/environment.hpp>
#include <zul/log.hpp>
#include <zul/session/connection.hpp>
#include <zul/zul-metrics.h>
#include <wuk/runtime/main_context.h>
#include <wuk/wuk-features.h>
#include <wuk/wuk-stream.h>

#include "dispatch/display_dispatch.hpp"

// GCC 12 warns about optionals of small types inside the runtime's Poll
// (-Wmaybe-uninitialized, a known false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace dd = zul::display::dispatch;
namespace dp = zul::display::pipeline;

namespace {

constexpr const char *kDisplayChannelTarget = "ZUL:display";

// The values double as GObject property ids and as indexes into display_channel_props. Id 0 is
// reserved by GObject, hence the placeholder. DisplayChannelHost::notify() casts a dd::Property
// straight to an index, so the numbering here and in dd::Property must stay in step.
enum {
  DISPLAY_CHANNEL_PROP_0,
  DISPLAY_CHANNEL_PROP_SUPPORTS_RECONFIGURE,
  DISPLAY_CHANNEL_PROP_SUPPORTS_RESIZE,
  DISPLAY_CHANNEL_PROP_HIGH_COLOR_ACCURACY,
  DISPLAY_CHANNEL_PROP_DISPLAY_CAPS,
  DISPLAY_CHANNEL_PROP_SCREENSHOT_DOWNLOAD_STATUS,
  DISPLAY_CHANNEL_PROP_PROTECT_CAPTURES,
  DISPLAY_CHANNEL_PROP_READY,
  DISPLAY_CHANNEL_N_PROPS
};
GParamSpec *display_channel_props[DISPLAY_CHANNEL_N_PROPS];

// Plain array indexes, with no reserved zero. The real signal ids are what g_signal_new() returns
// in class_init.
enum {
  DISPLAY_CHANNEL_SIGNAL_CONFIGURATION_RECEIVED,
  DISPLAY_CHANNEL_SIGNAL_SCREENSHOT_RECEIVED,
  DISPLAY_CHANNEL_SIGNAL_SEAMLESS_DATA_RECEIVED,
  DISPLAY_CHANNEL_SIGNAL_SEAMLESS_COMMAND_RECEIVED,
  DISPLAY_CHANNEL_SIGNAL_SEAMLESS_TRACKING_AVAILABLE,
  DISPLAY_CHANNEL_N_SIGNALS
};
guint display_channel_signals[DISPLAY_CHANNEL_N_SIGNALS];

// Created on the first call and never freed, so the class field and the get_channel_name hook hand
// out the same object.
ZulChannelName *display_channel_name() {
  static ZulChannelName *name = zul_channel_name_new("zul", "display");
  return name;
}

}  // namespace

struct DisplayChannelData;

// GObject allocates this struct as raw zeroed memory and runs no C++ constructors on it, so
// members that need construction live behind d. It is created in zul_display_channel_init() and
// deleted in finalize.
struct _ZulDisplayChannel {
  ZulDataChannel parent_instance;
  DisplayChannelData *d;
};

G_DEFINE_FINAL_TYPE(ZulDisplayChannel, zul_display_channel, ZUL_TYPE_DATA_CHANNEL)

namespace {

// The core's way back to the GObject: signals, notifications, sending and errors. It keeps a plain
// pointer because it lives inside the channel's own data, and a reference would form a cycle that
// keeps the channel alive. Methods that need DisplayChannelData are only declared here, as that
// type is still incomplete.
class DisplayChannelHost final : public dd::DispatchHost {
 public:
  explicit DisplayChannelHost(ZulDisplayChannel *self) : self_(self) {}
  bool has_protocol_version() override { return version() != nullptr; }
  // False both for an older protocol and when no version has been negotiated yet;
  // has_protocol_version() tells the two apart.
  bool protocol_is_at_least(std::uint32_t major, std::uint32_t minor) override {
    const ZulProtocolVersion *v = version();
    return v != nullptr && zul_protocol_version_is_at_least(v, major, minor);
  }
  std::string remote_description() override {
    const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self_));
    return d != nullptr ? d : "Unknown";
  }
  // The capabilities object is owned by this call, so the answer is read out before it is freed.
  // No stream or no capabilities counts as unsupported.
  bool unreliable_supported() override {
    WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(self_));
    if (stream == nullptr) return false;
    WukCapabilities *caps = wuk_stream_capabilities(stream);
    const bool out = caps != nullptr && wuk_capabilities_is_unreliable_supported(caps);
    if (caps != nullptr) wuk_capabilities_free(caps);
    return out;
  }
  std::int64_t now_us() override;
  void enqueue(const zul::display::protocol::ClientMessage &message) override;
  // The text goes through "%s" so that a percent sign inside it is not taken as a format
  // directive.
  void protocol_error(const std::string &text) override {
    zul_channel_handle_protocol_error(ZUL_CHANNEL(self_), "%s", text.c_str());
  }
  void notify(dd::Property property) override {
    g_object_notify_by_pspec(G_OBJECT(self_), display_channel_props[static_cast<int>(property)]);
  }
  void display_configuration_received(bool high) override {
    g_signal_emit(self_, display_channel_signals[DISPLAY_CHANNEL_SIGNAL_CONFIGURATION_RECEIVED], 0, high);
  }
  // The emission holds its own reference to the GBytes while handlers run, so the one made here is
  // dropped afterwards. A handler that needs the bytes later must take a reference.
  void screenshot_received(std::optional<wuk::Bytes> bytes) override {
    // The signal's argument is a GBytes (null for a failure) over the
    // received bytes.
    GBytes *shared = bytes ? zul::gbytes_from_bytes(std::move(*bytes)) : nullptr;
    g_signal_emit(self_, display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SCREENSHOT_RECEIVED], 0, shared);
    if (shared != nullptr) g_bytes_unref(shared);
  }
  // The signal's argument type has static scope, so handlers see this very object and not a copy.
  // The pointer is good only during the emission.
  void seamless_data_received(const dd::SeamlessWindowData &data) override {
    g_signal_emit(self_, display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_DATA_RECEIVED], 0, &data);
  }
  // The arguments pass through C varargs, so their widths must match the G_TYPE_UINT and
  // G_TYPE_UINT64 declared for the signal; hence the cast.
  void seamless_command_received(std::uint32_t command, std::uint64_t window_id) override {
    g_signal_emit(self_, display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_COMMAND_RECEIVED], 0, command,
                  static_cast<guint64>(window_id));
  }
  void seamless_tracking_available() override {
    g_signal_emit(self_, display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_TRACKING_AVAILABLE], 0);
  }
  std::vector<std::pair<std::string, std::string>> metric_labels() override {
    return zul::display::channel::metric_labels(self_);
  }
  void set_stats_frame_responsiveness(double ms) override {
    if (ZulStats *stats = zul_channel_get_stats(ZUL_CHANNEL(self_)); stats != nullptr)
      zul::channel::stats::set_frame_responsiveness(stats, ms);
  }
  void maybe_log_responsiveness_summary(std::int64_t now_us) override;
  std::pair<std::int64_t, std::uint32_t> input_signals() override;

 private:
  const ZulProtocolVersion *version() {
    return zul_data_channel_get_negotiated_protocol_version(ZUL_DATA_CHANNEL(self_));
  }
  ZulDisplayChannel *self_;
};

}  // namespace

// Member order matters. The assembly is built from frames, and the core keeps using host and
// assembly, so they must come first. Destruction runs in reverse: timer and handles, then the
// core, then what it refers to. While this constructor runs, self->d is still null, so the core's
// constructor must not call host methods that go through display_channel_data().
struct DisplayChannelData {
  explicit DisplayChannelData(ZulDisplayChannel *self)
      : environment(zul::display::display_environment()),
        frames(std::make_unique<dp::ReceivedFrames>()),
        assembly(dd::received_frames_assembly(*frames)),
        host(self),
        core(std::make_unique<dd::DisplayChannelCore>(host, *assembly)) {}

  zul::display::Environment environment;
  std::unique_ptr<dp::ReceivedFrames> frames;
  std::unique_ptr<dd::FrameAssembly> assembly;
  DisplayChannelHost host;
  std::unique_ptr<dd::DisplayChannelCore> core;
  // Null until the first connected step; enqueue() reports an error instead of sending while it is
  // empty.
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
  std::unique_ptr<zul::display::PendingTimer> no_frame_timer;
  std::shared_ptr<zul::channel::InputSignals> input_signals;
  std::shared_ptr<zul::session::FrameResponsivenessState> client_responsiveness;
  // Zero means the "disconnected" handler is not attached yet, which keeps a reconnect from adding
  // a second one.
  gulong disconnected_handler = 0;
  // Time of the last summary in microseconds, with 0 meaning that no baseline has been taken.
  std::int64_t last_summary_us = 0;
  std::uint64_t last_undelivered = 0;
};

namespace {

DisplayChannelData &display_channel_data(ZulDisplayChannel *self) { return *self->d; }

}  // namespace

std::int64_t DisplayChannelHost::now_us() { return display_channel_data(self_).environment.now_us(); }

// Sends each message on the reliable path. A missing stream and a failed send both become a
// GError, so they reach the channel's stream error handling the same way; the error is freed here
// once reported.
void DisplayChannelHost::enqueue(const zul::display::protocol::ClientMessage &message) {
  DisplayChannelData &d = display_channel_data(self_);
  GError *error = nullptr;
  if (d.handles) {
    error = d.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &message.base);
  } else {
    error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                "Failed to enqueue message: the channel is not connected");
  }
  if (error == nullptr) return;
  zul_channel_handle_stream_error(ZUL_CHANNEL(self_), error, "Can't send message to %s", remote_description().c_str());
  g_error_free(error);
}

std::pair<std::int64_t, std::uint32_t> DisplayChannelHost::input_signals() {
  DisplayChannelData &d = display_channel_data(self_);
  std::shared_ptr<zul::channel::InputSignals> s = d.input_signals;
  // Signals set directly on the channel win over those of the client's state. The fallback is
  // looked up at each call, so input signals attached to the client's state later are picked up
  // without setting anything again. With neither present the result is {0, 0}.
  if (!s && d.client_responsiveness) s = d.client_responsiveness->input_signals;
  if (!s) return {0, 0};
  return {s->last_input_us(), s->delay_us()};
}

// Logs a debug line of responsiveness figures at most once per 30 s. The first call with an
// observer only records a baseline. With a baseline at 5,000,000 us, a call at 34,999,999 returns
// early and one at 35,000,000 goes on.
void DisplayChannelHost::maybe_log_responsiveness_summary(std::int64_t now_us) {
  DisplayChannelData &d = display_channel_data(self_);
  ZulMetricsObserver *observer = zul_metrics_get_observer();
  if (observer == nullptr) return;
  // Runs at every swap: nothing is looked up until a summary is due.
  if (d.last_summary_us != 0 && now_us - d.last_summary_us < 30'000'000) return;
  std::vector<std::string> dims;
  for (auto &[k, v] : metric_labels()) {
    dims.push_back(k);
    dims.push_back(v);
  }
  // The observer takes a flat, null-terminated list of key, value, key, value. The pointers are
  // taken only after dims is complete, because growing that vector moves its strings and would
  // leave earlier c_str() results dangling.
  std::vector<const gchar *> dimensions;
  for (const auto &s : dims) dimensions.push_back(s.c_str());
  dimensions.push_back(nullptr);
  guint64 undelivered = 0;
  const bool has_undelivered =
      zul_metrics_observer_read_counter(observer, "undelivered_frames", dimensions.data(), &undelivered) != FALSE;
  if (d.last_summary_us == 0) {
    d.last_summary_us = now_us;
    // An unreadable counter gives a baseline of 0, so the first later summary that can read it
    // reports its whole value.
    d.last_undelivered = has_undelivered ? undelivered : 0;
    return;
  }
  ZulMetricsSnapshot *total = zul_metrics_observer_get_histogram_snapshot(observer, "frame_responsiveness", dimensions.data());
  // Without a snapshot or samples, last_summary_us stays as it is, so each later call looks again
  // until there is something to report.
  if (total == nullptr) return;
  const gsize n = zul_metrics_snapshot_get_n_samples(total);
  if (n == 0) {
    zul_metrics_snapshot_unref(total);
    return;
  }
  d.last_summary_us = now_us;
  std::string line = fmt::format("frame_responsiveness (last {}s): mean={:.2f} p50={:.2f} p99={:.2f} max={:.2f}ms over {} samples",
                                 30, zul_metrics_snapshot_get_average(total), zul_metrics_snapshot_get_quantile(total, 0.5),
                                 zul_metrics_snapshot_get_quantile(total, 0.99), zul_metrics_snapshot_get_max(total), n);
  zul_metrics_snapshot_unref(total);
  std::string parts;
  // The sample count printed for the components is that of the first one that has samples; the
  // others may differ. For example, 40 samples of capture_staleness averaging 3.5 and 38 of
  // client_processing averaging 1.25 give ", components over 40: capture_staleness=3.50
  // processing=1.25 (mean ms)".
  std::optional<gsize> first_count;
  for (const char *name : {"capture_staleness", "server_processing", "ack_wait", "client_processing", "client_input_delay"}) {
    ZulMetricsSnapshot *s = zul_metrics_observer_get_histogram_snapshot(observer, name, dimensions.data());
    if (s == nullptr) continue;
    const gsize count = zul_metrics_snapshot_get_n_samples(s);
    if (count != 0) {
      if (!first_count) first_count = count;
      std::string_view shown(name);
      // Drops the 7 characters of "client_", so client_input_delay is shown as input_delay.
      if (shown.starts_with("client_")) shown.remove_prefix(7);
      parts += fmt::format(" {}={:.2f}", shown, zul_metrics_snapshot_get_average(s));
    }
    zul_metrics_snapshot_unref(s);
  }
  if (first_count) line += fmt::format(", components over {}:{} (mean ms)", *first_count, parts);
  if (has_undelivered) {
    // The counter is cumulative, so the difference since the last summary is shown: 120 then 127
    // gives 7. If it went down, the result is 0, since the unsigned subtraction would wrap to a
    // huge number.
    line += fmt::format(", undelivered={}", undelivered > d.last_undelivered ? undelivered - d.last_undelivered : 0);
    d.last_undelivered = undelivered;
  }
  ZUL_LOG_DEBUG(kDisplayChannelTarget, "{}", line);
}

namespace {

// ---- the frame pipeline's streams ------------------------------------------

std::shared_ptr<GWeakRef> display_channel_weak(ZulDisplayChannel *self) {
  // GObject records the address of an initialized GWeakRef, so it must not be moved or copied
  // bytewise. It therefore sits on the heap, callbacks share it through the pointer, and the
  // deleter clears it before freeing the memory.
  auto *ref = new GWeakRef;
  g_weak_ref_init(ref, self);
  return std::shared_ptr<GWeakRef>(ref, [](GWeakRef *r) {
    g_weak_ref_clear(r);
    delete r;
  });
}

// Hands each item of a stream to the channel until the stream ends or the channel is gone. The
// parameters are taken by value because the coroutine outlives the call that starts it.
template <class T, class F>
wuk::rt::Task<void> display_channel_drain(wuk::rt::Receiver<T> stream, std::shared_ptr<GWeakRef> weak, F handle) {
  for (;;) {
    auto next = stream.recv();
    std::optional<T> item = co_await std::move(next);
    if (!item) break;
    // A strong reference is held only while one item is handled. Holding it across the wait would
    // let an idle stream keep the channel alive forever.
    auto *self = static_cast<ZulDisplayChannel *>(g_weak_ref_get(weak.get()));
    if (self == nullptr) break;
    handle(self, *item);
    g_object_unref(self);
  }
}

// ---- GObject ---------------------------------------------------------------

void display_channel_disconnected(ZulChannel *channel, gint, gpointer) {
  auto *self = ZUL_DISPLAY_CHANNEL(channel);
  DisplayChannelData &d = display_channel_data(self);
  // The core hears of the disconnection first, then the timer is destroyed. A later connect starts
  // a new one.
  d.core->disconnected();
  d.no_frame_timer.reset();
}

// Starts the message stream, then tells the core. The handles must be stored before
// core->connected(), or a message sent from there would fail as not connected.
void display_channel_connected(ZulChannel *channel) {
  auto *self = ZUL_DISPLAY_CHANNEL(channel);
  DisplayChannelData &d = display_channel_data(self);
  ZUL_LOG_DEBUG(kDisplayChannelTarget, "Display channel connected");
  WukStream *stream = zul_message_stream_get_stream(ZUL_MESSAGE_STREAM(channel));
  zul::require_non_null(stream, "stream");
  d.handles = zul::channel::start_channel_stream(
      channel,
      [](const std::uint8_t *body, std::size_t size, std::string &error) -> ProtobufCMessage * {
        // Decoding failures return null with the reason in error.
        auto decoded = zul::display::protocol::decode_server_message(std::span<const std::uint8_t>(body, size));
        if (decoded.is_err()) {
          error = decoded.error();
          return nullptr;
        }
        // release() gives up ownership of the message, which the deleter callback below then has
        // to free. The casts between the message and its base work because base is the first
        // member of a protobuf-c struct.
        return &std::move(decoded).value().release()->base;
      },
      [](ProtobufCMessage *m) { zul::display::protocol::MessageDeleter()(reinterpret_cast<Zul__Display__ServerMessage *>(m)); },
      [self](const ProtobufCMessage *m, const wuk::Bytes &payload, ZulReliabilityFlags flags) {
        // The lambda holds self without a reference, so it must not run once the channel has been
        // finalized.
        display_channel_data(self).core->dispatch_message(
            static_cast<std::uint32_t>(flags), *reinterpret_cast<const Zul__Display__ServerMessage *>(m), payload);
      });
  d.core->connected();
  // The check needs a negotiated version of at least 1.12; for older peers no timer exists. The
  // weak reference keeps the timer from prolonging the channel's life. Returning true repeats the
  // tick after another 1000 ms, false ends it.
  if (d.host.protocol_is_at_least(1, 12)) {
    auto weak = display_channel_weak(self);
    d.no_frame_timer = d.environment.timers->start(1000, [weak] {
      auto *alive = static_cast<ZulDisplayChannel *>(g_weak_ref_get(weak.get()));
      if (alive == nullptr) return false;
      display_channel_data(alive).core->update_responsiveness_when_no_frames();
      // This may be the last reference, in which case the channel and this very timer are
      // destroyed inside the callback. Nothing may touch the channel after this line.
      g_object_unref(alive);
      return true;
    });
  }
  if (d.disconnected_handler == 0)
    d.disconnected_handler =
        g_signal_connect(channel, "disconnected", G_CALLBACK(display_channel_disconnected), nullptr);
}

// The setup handshake runs on the thread-default main context, which the
// calling thread must own.
void display_channel_connect_async(ZulChannel *channel, GCancellable *cancellable, GAsyncReadyCallback callback,
                                   gpointer user_data) {
  // When this returns true the request ends here, and the parent's handshake is not started.
  if (zul::channel::refuse_connect_off_context(channel, cancellable, callback, user_data)) return;
  ZUL_CHANNEL_CLASS(zul_display_channel_parent_class)->connect_async(channel, cancellable, callback, user_data);
}

void display_channel_run(ZulChannel *channel) {
  ZulChannelClass *parent = ZUL_CHANNEL_CLASS(zul_display_channel_parent_class);
  if (parent->run != nullptr) parent->run(channel);
}

ZulChannelName *display_channel_get_name(ZulChannel *) { return display_channel_name(); }

// Starts one drain for each of the three frame streams on the context that is thread-default at
// construction, so the core's handlers for acks, decode errors and tile events run there. The core
// already exists, since instance init comes before constructed.
void display_channel_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_display_channel_parent_class)->constructed(object);
  auto *self = ZUL_DISPLAY_CHANNEL(object);
  DisplayChannelData &d = display_channel_data(self);
  GMainContext *context = g_main_context_ref_thread_default();
  auto weak = display_channel_weak(self);
  wuk::rt::spawn_local(context, display_channel_drain(d.frames->acks(), weak,
                                                      [](ZulDisplayChannel *s, const std::pair<std::uint64_t, std::uint32_t> &ack) {
                                                        display_channel_data(s).core->send_ack(ack.first, ack.second);
                                                      }));
  // The event's content is ignored: any decode error asks the core for the software fallback.
  wuk::rt::spawn_local(context, display_channel_drain(d.frames->decode_errors(), weak,
                                                      [](ZulDisplayChannel *s, const dp::DecodeErrorEvent &) {
                                                        display_channel_data(s).core->trigger_software_fallback();
                                                      }));
  wuk::rt::spawn_local(context, display_channel_drain(d.frames->tile_events(), weak,
                                                      [](ZulDisplayChannel *s, const dp::TileDecodeResult &event) {
                                                        display_channel_data(s).core->handle_tile_event(event);
                                                      }));
  g_main_context_unref(context);
}

// GObject may dispose an object more than once, and resetting an empty timer does nothing. The
// rest of d stays until finalize, because methods can still be called on a disposed object.
void display_channel_dispose(GObject *object) {
  auto *self = ZUL_DISPLAY_CHANNEL(object);
  DisplayChannelData &d = display_channel_data(self);
  ZUL_LOG_DEBUG(kDisplayChannelTarget, "DisplayChannel disposed");
  d.no_frame_timer.reset();
  G_OBJECT_CLASS(zul_display_channel_parent_class)->dispose(object);
}

void display_channel_finalize(GObject *object) {
  auto *self = ZUL_DISPLAY_CHANNEL(object);
  // Deleted before chaining up, while the parent part of the instance that the host points to is
  // still intact.
  delete self->d;
  self->d = nullptr;
  G_OBJECT_CLASS(zul_display_channel_parent_class)->finalize(object);
}

// Allocated with GLib because zul_display_caps_free() releases it with g_free(). The caller owns
// the result.
ZulDisplayCaps *display_caps_new(const dd::DisplayCaps &c) {
  auto *out = g_new0(ZulDisplayCaps, 1);
  out->max_heads = c.max_heads;
  out->max_head_width = c.max_head_width;
  out->max_head_height = c.max_head_height;
  return out;
}

void display_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  dd::DisplayChannelCore &c = *display_channel_data(ZUL_DISPLAY_CHANNEL(object)).core;
  switch (id) {
    case DISPLAY_CHANNEL_PROP_SUPPORTS_RECONFIGURE: g_value_set_boolean(value, c.supports_reconfigure()); break;
    case DISPLAY_CHANNEL_PROP_SUPPORTS_RESIZE: g_value_set_boolean(value, c.supports_resize()); break;
    case DISPLAY_CHANNEL_PROP_HIGH_COLOR_ACCURACY: g_value_set_boolean(value, c.high_color_accuracy()); break;
    // take_boxed hands the fresh copy to the value without copying it again; set_boxed would leak
    // it. Unknown caps read as null.
    case DISPLAY_CHANNEL_PROP_DISPLAY_CAPS:
      if (c.display_caps())
        g_value_take_boxed(value, display_caps_new(*c.display_caps()));
      else
        g_value_set_boxed(value, nullptr);
      break;
    case DISPLAY_CHANNEL_PROP_SCREENSHOT_DOWNLOAD_STATUS:
      // A plain cast, so the core's status values must equal those of the public enum.
      g_value_set_enum(value, static_cast<gint>(c.screenshot_download_status()));
      break;
    case DISPLAY_CHANNEL_PROP_PROTECT_CAPTURES: g_value_set_boolean(value, c.protect_captures()); break;
    case DISPLAY_CHANNEL_PROP_READY: g_value_set_boolean(value, c.ready()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Setting a property emits no notification by itself, since the specs carry
// G_PARAM_EXPLICIT_NOTIFY. Listeners hear of a change when the core calls the host's notify().
void display_channel_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  dd::DisplayChannelCore &c = *display_channel_data(ZUL_DISPLAY_CHANNEL(object)).core;
  switch (id) {
    case DISPLAY_CHANNEL_PROP_HIGH_COLOR_ACCURACY: c.set_high_color_accuracy(g_value_get_boolean(value)); break;
    case DISPLAY_CHANNEL_PROP_DISPLAY_CAPS: {
      // The boxed value stays owned by the GValue, so its fields are copied out. Null clears the
      // caps.
      const auto *caps = static_cast<const ZulDisplayCaps *>(g_value_get_boxed(value));
      c.set_display_caps(caps != nullptr ? std::optional<dd::DisplayCaps>(dd::DisplayCaps{
                                               caps->max_heads, caps->max_head_width, caps->max_head_height})
                                         : std::nullopt);
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// Copy and free for the boxed type. They pair new with delete, so such a pointer must never go to
// g_free().
gpointer seamless_window_data_copy(gpointer p) { return new dd::SeamlessWindowData(*static_cast<dd::SeamlessWindowData *>(p)); }
void seamless_window_data_free(gpointer p) { delete static_cast<dd::SeamlessWindowData *>(p); }

}  // namespace

extern "C" {
ZUL_API ZulDisplayCaps *zul_display_caps_copy(const ZulDisplayCaps *caps) {
  // A bytewise copy: a pointer field added to ZulDisplayCaps would be shared by both copies and
  // need its own handling here.
  return caps != nullptr ? static_cast<ZulDisplayCaps *>(g_memdup2(caps, sizeof *caps)) : nullptr;
}
ZUL_API void zul_display_caps_free(ZulDisplayCaps *caps) { g_free(caps); }
ZUL_DEFINE_BOXED_GET_TYPE(zul_display_caps_get_type, "ZulDisplayCaps", zul_display_caps_copy, zul_display_caps_free)
}

// Runs before any property is set on the new object, so the property functions can rely on d.
static void zul_display_channel_init(ZulDisplayChannel *self) { self->d = new DisplayChannelData(self); }

static void zul_display_channel_class_init(ZulDisplayChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->constructed = display_channel_constructed;
  object_class->dispose = display_channel_dispose;
  object_class->finalize = display_channel_finalize;
  object_class->get_property = display_channel_get_property;
  object_class->set_property = display_channel_set_property;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = display_channel_name();
  // The same 1.12 that display_channel_connected() requires before it starts the responsiveness
  // timer.
  channel_class->protocol_version = zul_protocol_version_new(1, 12);
  channel_class->connect_async = display_channel_connect_async;
  channel_class->connected = display_channel_connected;
  channel_class->run = display_channel_run;
  channel_class->get_channel_name = display_channel_get_name;

  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);
  display_channel_props[DISPLAY_CHANNEL_PROP_SUPPORTS_RECONFIGURE] =
      g_param_spec_boolean("supports-reconfigure", nullptr, nullptr, FALSE, ro);
  display_channel_props[DISPLAY_CHANNEL_PROP_SUPPORTS_RESIZE] =
      g_param_spec_boolean("supports-resize", nullptr, nullptr, FALSE, ro);
  display_channel_props[DISPLAY_CHANNEL_PROP_HIGH_COLOR_ACCURACY] =
      g_param_spec_boolean("high-color-accuracy", nullptr, nullptr, FALSE, rw);
  display_channel_props[DISPLAY_CHANNEL_PROP_DISPLAY_CAPS] =
      g_param_spec_boxed("display-caps", nullptr, nullptr, ZUL_TYPE_DISPLAY_CAPS, rw);
  display_channel_props[DISPLAY_CHANNEL_PROP_SCREENSHOT_DOWNLOAD_STATUS] = g_param_spec_enum(
      "screenshot-download-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE, ro);
  display_channel_props[DISPLAY_CHANNEL_PROP_PROTECT_CAPTURES] =
      g_param_spec_boolean("protect-captures", nullptr, nullptr, FALSE, ro);
  display_channel_props[DISPLAY_CHANNEL_PROP_READY] = g_param_spec_boolean("ready", nullptr, nullptr, FALSE, ro);
  // Each spec is installed under its array index as id. Entry 0 must stay null.
  g_object_class_install_properties(object_class, DISPLAY_CHANNEL_N_PROPS, display_channel_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  display_channel_signals[DISPLAY_CHANNEL_SIGNAL_CONFIGURATION_RECEIVED] = g_signal_new(
      "display-configuration-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BOOLEAN);
  display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SCREENSHOT_RECEIVED] = g_signal_new(
      "screenshot-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_BYTES);
  // Static scope spares a copy of the data per emission, on the condition that the object outlives
  // it. seamless_data_received() meets that by passing a reference its caller holds.
  display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_DATA_RECEIVED] =
      g_signal_new("seamless-data-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   zul::display::channel::seamless_window_data_get_type() | G_SIGNAL_TYPE_STATIC_SCOPE);
  display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_COMMAND_RECEIVED] =
      g_signal_new("seamless-command-received", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                   G_TYPE_UINT, G_TYPE_UINT64);
  display_channel_signals[DISPLAY_CHANNEL_SIGNAL_SEAMLESS_TRACKING_AVAILABLE] = g_signal_new(
      "seamless-tracking-available", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

namespace zul::display::channel {

// The reference is valid only as long as the channel; callers that keep it must keep the channel
// too.
dispatch::DisplayChannelCore &core(ZulDisplayChannel *channel) { return *display_channel_data(channel).core; }

pipeline::ReceivedFrames &received_frames(ZulDisplayChannel *channel) { return *display_channel_data(channel).frames; }

// Turns the flat key, value list into pairs, stopping at the first null. A key without a value is
// dropped: {"a", "1", "b", null} gives only ("a", "1"). Checking dims[i] first keeps dims[i + 1]
// from being read past the terminator.
std::vector<std::pair<std::string, std::string>> metric_labels(ZulDisplayChannel *channel) {
  std::vector<std::pair<std::string, std::string>> out;
  const char *const *dims = zul_channel_get_metric_dimensions(ZUL_CHANNEL(channel));
  for (std::size_t i = 0; dims != nullptr && dims[i] != nullptr && dims[i + 1] != nullptr; i += 2)
    out.emplace_back(dims[i], dims[i + 1]);
  return out;
}

void set_frame_responsiveness_state(ZulDisplayChannel *channel, std::shared_ptr<dispatch::FrameResponsivenessState> state) {
  display_channel_data(channel).core->set_frame_responsiveness_state(std::move(state));
}

// Kept here and not in the core, which asks for it through the host's input_signals(). Passing
// null returns to the client's state as the source.
void set_input_signals(ZulDisplayChannel *channel, std::shared_ptr<zul::channel::InputSignals> signals) {
  display_channel_data(channel).input_signals = std::move(signals);
}

void set_client_responsiveness(ZulDisplayChannel *channel,
                               std::shared_ptr<zul::session::FrameResponsivenessState> state) {
  display_channel_data(channel).client_responsiveness = std::move(state);
}

GType seamless_window_data_get_type() {
  static gsize type = 0;
  // Type names can be registered only once per process, so g_once_init_enter() lets one thread
  // register while others wait for the result.
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_boxed_type_register_static("ZulSeamlessWindowData", seamless_window_data_copy,
                                                          seamless_window_data_free));
  return type;
}

// Nothing is copied. For a signal argument the reference must not be kept past the handler.
const dispatch::SeamlessWindowData &seamless_window_data(gconstpointer boxed) {
  return *static_cast<const dispatch::SeamlessWindowData *>(boxed);
}

}  // namespace zul::display::channel
