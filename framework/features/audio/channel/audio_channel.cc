// ZulAudioChannel: the object, its properties and signals, connection and
// the message stream, and the host the message handling works through.
#include <zul/features/audio_channel.hpp>

#include <memory>
#include <string>

#include <zul/channel/channel_stream.hpp>
#include <zul/core/fatal.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-channel-enum-types.h>
#include <zul/zul-channel-utils.h>

#include "protocol/dispatch.h"
#include "protocol/protocol.h"

namespace audio_proto = zul::features::audio::protocol;
namespace dispatch = zul::features::audio::dispatch;

namespace {

// Log target for this channel's messages.
constexpr const char *kAudioChannelTarget = "ZUL:audio";

// GObject reserves property id 0, so the first entry is a placeholder and audio_channel_props[0]
// stays null. The ids double as indexes into audio_channel_props, which class_init fills.
enum {
  AUDIO_CHANNEL_PROP_0,
  AUDIO_CHANNEL_PROP_PLAYBACK_STATUS,
  AUDIO_CHANNEL_PROP_RECORDING_STATUS,
  AUDIO_CHANNEL_PROP_WEBCAM_STATUS,
  AUDIO_CHANNEL_PROP_AVSYNC_STATUS,
  AUDIO_CHANNEL_N_PROPS,
};
GParamSpec *audio_channel_props[AUDIO_CHANNEL_N_PROPS];

// Indexes into audio_channel_signals. The host emits by these indexes, so each one needs its
// g_signal_new call in class_init.
enum {
  AUDIO_CHANNEL_CONFIGURE_AUDIO,
  AUDIO_CHANNEL_RECONFIGURE_AUDIO_PLAYBACK,
  AUDIO_CHANNEL_PLAY_AUDIO_PACKET,
  AUDIO_CHANNEL_CONFIGURE_WEBCAM,
  AUDIO_CHANNEL_N_SIGNALS,
};
guint audio_channel_signals[AUDIO_CHANNEL_N_SIGNALS];

// Statuses and device errors cross between the core's enums and the C enums by plain static_cast,
// without a table. These asserts stop the build if one of the checked values drifts apart.
static_assert(static_cast<int>(dispatch::Status::Active) == ZUL_FEATURE_STATUS_ACTIVE);
static_assert(static_cast<int>(dispatch::Status::Attached) == ZUL_FEATURE_STATUS_ATTACHED);
static_assert(static_cast<int>(dispatch::DeviceError::Timeout) == ZUL_SHARED_DEVICE_ERROR_TIMEOUT);

class AudioChannelHost;

}  // namespace

// The order of the members matters, because they are destroyed in reverse: first the stream
// handles, then the core, then the host. The core is built on a reference to the host, so the host
// has to be the last to go.
struct AudioChannelPrivate {
  std::unique_ptr<AudioChannelHost> host;
  std::unique_ptr<dispatch::ChannelCore> core;
  std::unique_ptr<zul::channel::MessageStreamHandles> handles;
};

// The parent instance has to be the first member, as GObject casts between the two. The C++ state
// sits behind a pointer because GObject allocates this struct as raw zeroed memory and runs no
// constructors.
struct _ZulAudioChannel {
  ZulDataChannel parent_instance;
  AudioChannelPrivate *priv;
};

G_DEFINE_FINAL_TYPE(ZulAudioChannel, zul_audio_channel, ZUL_TYPE_DATA_CHANNEL)
G_DEFINE_QUARK(zul-shared-device-error, zul_shared_device_error)

namespace {

AudioChannelPrivate &audio_priv(ZulAudioChannel *self) { return *self->priv; }

// Returns a copy, with "Unknown" in place of a null description, so that callers can build log and
// error texts without a check of their own.
std::string audio_remote(ZulAudioChannel *self) {
  const char *d = zul_message_stream_get_remote_description(ZUL_MESSAGE_STREAM(self));
  return d != nullptr ? d : "Unknown";
}

// Sends one message on the connected stream. Before audio_channel_connected has stored the handles
// there is nowhere to send it, so the message is logged and dropped; it is not queued for later,
// and the caller is not told.
void audio_enqueue(ZulAudioChannel *self, audio_proto::ClientMessage message, wuk::Bytes payload) {
  AudioChannelPrivate &p = audio_priv(self);
  if (!p.handles) {
    ZUL_LOG_ERROR(kAudioChannelTarget, "Dropping {}: the audio channel is not connected yet",
                  audio_proto::case_name(message.kind));
    return;
  }
  GError *error = nullptr;
  // The lambda writes the local error by reference and the check below reads it straight away, so
  // this relies on with_envelope calling the lambda before it returns. The payload is moved out,
  // so the lambda can run once.
  audio_proto::with_envelope(message, [&](const Zul__Audio__ClientMessage &envelope) {
    error = p.handles->enqueue_inner(ZUL_RELIABILITY_FLAGS_RELIABLE, &envelope.base, std::move(payload));
  });
  if (error != nullptr) {
    const std::string text = "Can't send message to " + audio_remote(self);
    // The text goes in as an argument to "%s", so a percent sign in the remote description is not
    // taken for a format directive. The error is still owned here and is freed afterwards.
    zul_channel_handle_stream_error(ZUL_CHANNEL(self), error, "%s", text.c_str());
    g_error_free(error);
  }
}

// The core's way out to GObject and the stream: what the core decides comes back here as a message
// to send, a property notification or a signal emission. It keeps a plain pointer to the channel,
// which owns it, so there is no reference cycle.
class AudioChannelHost final : public dispatch::ChannelHost {
 public:
  explicit AudioChannelHost(ZulAudioChannel *self) : self_(self) {}

  void enqueue(audio_proto::ClientMessage message, wuk::Bytes payload) override {
    audio_enqueue(self_, std::move(message), std::move(payload));
  }
  void protocol_error(const std::string &text) override {
    zul_channel_handle_protocol_error(ZUL_CHANNEL(self_), "%s", text.c_str());
  }
  std::string remote_description() const override { return audio_remote(self_); }
  // Announces a change without carrying the value. Handlers read it back through
  // audio_channel_get_property, which asks the core, so the core has to have stored the new status
  // before it calls this.
  void notify(dispatch::Property property) override {
    int id = AUDIO_CHANNEL_PROP_PLAYBACK_STATUS;
    switch (property) {
      case dispatch::Property::PlaybackStatus: id = AUDIO_CHANNEL_PROP_PLAYBACK_STATUS; break;
      case dispatch::Property::RecordingStatus: id = AUDIO_CHANNEL_PROP_RECORDING_STATUS; break;
      case dispatch::Property::WebcamStatus: id = AUDIO_CHANNEL_PROP_WEBCAM_STATUS; break;
      case dispatch::Property::AvsyncStatus: id = AUDIO_CHANNEL_PROP_AVSYNC_STATUS; break;
    }
    g_object_notify_by_pspec(G_OBJECT(self_), audio_channel_props[id]);
  }
  void configure_audio(unsigned rate, unsigned playback, unsigned recording, unsigned inject) override {
    g_signal_emit(self_, audio_channel_signals[AUDIO_CHANNEL_CONFIGURE_AUDIO], 0, rate, playback, recording, inject);
  }
  // The signal declares its second argument as G_TYPE_BOOLEAN, which is collected from the
  // variable arguments as an int, hence the gboolean.
  void reconfigure_audio_playback(unsigned channels, bool av_sync) override {
    g_signal_emit(self_, audio_channel_signals[AUDIO_CHANNEL_RECONFIGURE_AUDIO_PLAYBACK], 0, channels,
                  static_cast<gboolean>(av_sync));
  }
  void play_audio_packet(ZulAudioPacket *packet) override {
    g_signal_emit(self_, audio_channel_signals[AUDIO_CHANNEL_PLAY_AUDIO_PACKET], 0, packet);
  }
  // The codec argument is a plain G_TYPE_STRING, without the static scope flag, so GLib copies the
  // text for the emission.
  void configure_webcam(unsigned w, unsigned h, unsigned fps, const std::string &codec, unsigned bitrate) override {
    g_signal_emit(self_, audio_channel_signals[AUDIO_CHANNEL_CONFIGURE_WEBCAM], 0, w, h, fps, codec.c_str(), bitrate);
  }
  void record_receive_interval(std::int64_t us) override {
    // The histogram is registered with the first recorded interval, not in the constructor, which
    // runs while the channel is still being initialised. The labels are read that one time and
    // kept for the channel's life.
    if (!histogram_) {
      std::vector<zul::metrics::Label> labels;
      const char *const *dims = zul_channel_get_metric_dimensions(ZUL_CHANNEL(self_));
      // The dimensions are a null-terminated list of alternating names and values. A name without
      // a value ends the loop: "a", "1", "b", null gives the single label a=1.
      for (const char *const *d = dims; d != nullptr && d[0] != nullptr && d[1] != nullptr; d += 2)
        labels.push_back({d[0], d[1]});
      histogram_ = zul::metrics::register_histogram(zul::metrics::Key("audio_receive_interval_time", labels));
    }
    histogram_->record(static_cast<double>(us));
  }
  // Monotonic time, so changes to the wall clock do not distort intervals measured with it.
  std::int64_t monotonic_us() override { return g_get_monotonic_time(); }

 private:
  ZulAudioChannel *self_;
  std::optional<zul::metrics::Histogram> histogram_;
};

// Runs when the channel connects. It opens the message stream and stores its handles, and from
// then on audio_enqueue can send. Incoming messages go to the core, which answers through the
// host.
void audio_channel_connected(ZulChannel *channel) {
  ZulAudioChannel *self = ZUL_AUDIO_CHANNEL(channel);
  AudioChannelPrivate &p = audio_priv(self);
  p.handles = zul::channel::start_channel_stream(
      channel, audio_proto::kSchema,
      [self](const audio_proto::ServerMessage &message, const wuk::Bytes &payload, ZulReliabilityFlags reliability) {
        audio_priv(self).core->handle_message(static_cast<unsigned>(reliability), message, payload);
      });
}

// The statuses are read from the core on each call and no copy is kept here. There is no
// set_property counterpart, as the properties are read-only.
void audio_channel_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  const dispatch::ChannelCore &core = *audio_priv(ZUL_AUDIO_CHANNEL(object)).core;
  switch (id) {
    case AUDIO_CHANNEL_PROP_PLAYBACK_STATUS: g_value_set_enum(value, static_cast<int>(core.playback_status())); return;
    case AUDIO_CHANNEL_PROP_RECORDING_STATUS: g_value_set_enum(value, static_cast<int>(core.recording_status())); return;
    case AUDIO_CHANNEL_PROP_WEBCAM_STATUS: g_value_set_enum(value, static_cast<int>(core.webcam_status())); return;
    case AUDIO_CHANNEL_PROP_AVSYNC_STATUS: g_value_set_enum(value, static_cast<int>(core.avsync_status())); return;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once, and the object can still be used afterwards. The private
// data therefore stays until finalize, and the getters keep working in between.
void audio_channel_dispose(GObject *object) {
  ZUL_LOG_DEBUG(kAudioChannelTarget, "AudioChannel disposed");
  G_OBJECT_CLASS(zul_audio_channel_parent_class)->dispose(object);
}

// Frees the private data before chaining up, so the stream handles, the core and the host are
// destroyed while the parent part of the channel is still intact.
void audio_channel_finalize(GObject *object) {
  ZulAudioChannel *self = ZUL_AUDIO_CHANNEL(object);
  delete self->priv;
  G_OBJECT_CLASS(zul_audio_channel_parent_class)->finalize(object);
}

// G_PARAM_STATIC_STRINGS makes GObject keep the name pointer without a copy, so callers have to
// pass a string literal.
GParamSpec *audio_status_spec(const char *name) {
  return g_param_spec_enum(name, nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, ZUL_FEATURE_STATUS_NOT_AVAILABLE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
}

}  // namespace

// Playback is enabled from the start (the core's initial state).
static void zul_audio_channel_init(ZulAudioChannel *self) {
  self->priv = new AudioChannelPrivate();
  // The host comes first because the core's constructor takes a reference to it.
  self->priv->host = std::make_unique<AudioChannelHost>(self);
  self->priv->core = std::make_unique<dispatch::ChannelCore>(*self->priv->host);
}

static void zul_audio_channel_class_init(ZulAudioChannelClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = audio_channel_get_property;
  object_class->dispose = audio_channel_dispose;
  object_class->finalize = audio_channel_finalize;
  ZulChannelClass *channel_class = ZUL_CHANNEL_CLASS(klass);
  channel_class->channel_name = zul_channel_name_new("zul", "audio");
  channel_class->protocol_version = zul_protocol_version_new(1, 4);
  channel_class->connected = audio_channel_connected;

  audio_channel_props[AUDIO_CHANNEL_PROP_PLAYBACK_STATUS] = audio_status_spec("playback-status");
  audio_channel_props[AUDIO_CHANNEL_PROP_RECORDING_STATUS] = audio_status_spec("recording-status");
  audio_channel_props[AUDIO_CHANNEL_PROP_WEBCAM_STATUS] = audio_status_spec("webcam-status");
  audio_channel_props[AUDIO_CHANNEL_PROP_AVSYNC_STATUS] = audio_status_spec("avsync-status");
  // The count includes the empty slot 0, which GObject skips. After this call the stored specs
  // serve g_object_notify_by_pspec in the host.
  g_object_class_install_properties(object_class, AUDIO_CHANNEL_N_PROPS, audio_channel_props);

  const GType type = G_TYPE_FROM_CLASS(klass);
  // All four arguments have the same type, so only their order tells them apart: sample rate,
  // playback channels, recording channels and, last, the value the coordinator takes as the
  // recording frame length.
  audio_channel_signals[AUDIO_CHANNEL_CONFIGURE_AUDIO] =
      g_signal_new("configure-audio", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 4,
                   G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT);
  audio_channel_signals[AUDIO_CHANNEL_RECONFIGURE_AUDIO_PLAYBACK] =
      g_signal_new("reconfigure-audio-playback", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE,
                   2, G_TYPE_UINT, G_TYPE_BOOLEAN);
  audio_channel_signals[AUDIO_CHANNEL_PLAY_AUDIO_PACKET] =
      // The packet outlives the emission (the channel holds it until the
      // handlers return), so it is passed without a copy: a handler that
      // keeps it takes its own reference.
      g_signal_new("play-audio-packet", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1,
                   ZUL_TYPE_AUDIO_PACKET | G_SIGNAL_TYPE_STATIC_SCOPE);
  // Width, height, frames per second, codec name and bitrate, in the order in which the host emits
  // them.
  audio_channel_signals[AUDIO_CHANNEL_CONFIGURE_WEBCAM] =
      g_signal_new("configure-webcam", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 5,
                   G_TYPE_UINT, G_TYPE_UINT, G_TYPE_UINT, G_TYPE_STRING, G_TYPE_UINT);
}

extern "C" {

// The C getters return the same core values as the GObject properties. The cast relies on the two
// status enums having equal numbers.
ZulFeatureStatus zul_audio_channel_get_playback_status(ZulAudioChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return static_cast<ZulFeatureStatus>(audio_priv(self).core->playback_status());
}
ZulFeatureStatus zul_audio_channel_get_recording_status(ZulAudioChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return static_cast<ZulFeatureStatus>(audio_priv(self).core->recording_status());
}
ZulFeatureStatus zul_audio_channel_get_webcam_status(ZulAudioChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return static_cast<ZulFeatureStatus>(audio_priv(self).core->webcam_status());
}
ZulFeatureStatus zul_audio_channel_get_avsync_status(ZulAudioChannel *self) {
  ZUL_REQUIRE_THIS(self);
  return static_cast<ZulFeatureStatus>(audio_priv(self).core->avsync_status());
}

}  // extern "C"

namespace zul::features::audio_channel {

// The setters and senders below hand their arguments to the core unchanged. The state lives there,
// so the channel has no second copy to keep in step.
void set_playback_enabled(ZulAudioChannel *self, bool enabled) { audio_priv(self).core->set_playback_enabled(enabled); }
void set_recording_enabled(ZulAudioChannel *self, bool enabled) {
  audio_priv(self).core->set_recording_enabled(enabled);
}
void set_avsync(ZulAudioChannel *self, bool enabled) { audio_priv(self).core->set_avsync(enabled); }
void set_frame_length(ZulAudioChannel *self, std::uint32_t ms) { audio_priv(self).core->set_frame_length(ms); }
void set_playback_channels(ZulAudioChannel *self, std::uint32_t count) {
  audio_priv(self).core->set_playback_channels(count);
}
void set_datagrams_enabled(ZulAudioChannel *self, bool enabled) {
  audio_priv(self).core->set_datagrams_enabled(enabled);
}
void set_webcam_target_bitrate(ZulAudioChannel *self, std::uint32_t kbps) {
  audio_priv(self).core->set_webcam_target_bitrate(kbps);
}
void send_audio_packet(ZulAudioChannel *self, const ZulAudioPacket *packet) {
  audio_priv(self).core->send_audio_packet(packet);
}
void send_webcam_packet(ZulAudioChannel *self, const ZulWebcamPacket *packet) {
  audio_priv(self).core->send_webcam_packet(packet);
}
void webcam_detach(ZulAudioChannel *self) { audio_priv(self).core->webcam_detach(); }

// Adapts the core's outcome to a GError callback: done gets null on success, or a new error in the
// shared device domain with the outcome's code and message. Nothing here frees that error, so it
// becomes the callback's to free.
void set_pending_attach(ZulAudioChannel *self, std::function<void(GError *)> done) {
  audio_priv(self).core->set_pending_attach([done = std::move(done)](dispatch::AttachOutcome outcome) {
    if (outcome.ok)
      done(nullptr);
    else
      done(g_error_new_literal(ZUL_SHARED_DEVICE_ERROR, static_cast<int>(outcome.code), outcome.message.c_str()));
  });
}
bool attach_pending(ZulAudioChannel *self) { return audio_priv(self).core->attach_pending(); }
void clear_pending_attach(ZulAudioChannel *self) { audio_priv(self).core->set_pending_attach(nullptr); }
// Goes straight to the stream and bypasses the core. The callback for the answer is not set here
// but by set_pending_attach. On a channel that is not connected the request is logged and dropped
// like any other message.
void send_webcam_attach(ZulAudioChannel *self, const std::string &name,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>> &resolutions) {
  audio_proto::WebcamAttach attach;
  attach.name = name;
  attach.resolutions = resolutions;
  // The codec list is the same for each camera; just the name and the resolutions come from the
  // caller.
  attach.codecs = {"vp8", "jpeg"};
  attach.videoscale = true;
  audio_enqueue(self, audio_proto::make(std::move(attach)), {});
}

}  // namespace zul::features::audio_channel
