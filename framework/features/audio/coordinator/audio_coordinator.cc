// ZulAudio: the audio coordinator (see zul-audio.h). Every trigger rebuilds
// from scratch: start always stops first, builds a new engine, sets up the
// player and the grabber the server and the user want, and starts them.
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/core/gobject.hpp>
#include <zul/core/main-context.hpp>
#include <zul/features/audio_channel.hpp>
#include <zul/log.hpp>
#include <zul/metrics/facade.h>
#include <zul/zul-audio.h>
#include <zul/zul-channel-enum-types.h>

#include "capture/audio_grabber_ops.h"
#include <zul/features/feature_status_texts.hpp>
#include "coordinator/audio_coordinator_ops.h"
#include "platform/audio_default_device.h"
#include "playback/audio_engine.h"
#include "playback/audio_handoff_queue.h"

namespace {

namespace coord = zul::features::audio_coordinator;
using zul::features::audio::AudioDevice;
using zul::features::audio::AudioEngine;
using zul::features::audio::AudioHandoffQueue;
using zul::features::audio::DefaultDeviceChangedListener;
using zul::features::audio::DeviceType;

constexpr const char *kCoordinatorTarget = "ZUL:audio";
// The name the player and the grabber share for echo cancellation. start() gives the same constant
// to both, because the grabber finds the player's probe by it.
constexpr const char *kCoordinatorEchoProbe = "player_echoprobe";

// One default-device change waiting for the main context. (A user-written
// destructor keeps GCC 12 from a false "maybe uninitialized" on the queue's
// empty answer.)
struct CoordinatorDeviceEvent {
  explicit CoordinatorDeviceEvent(DeviceType t) : type(t) {}
  ~CoordinatorDeviceEvent() {}
  CoordinatorDeviceEvent(const CoordinatorDeviceEvent &) = default;
  CoordinatorDeviceEvent &operator=(const CoordinatorDeviceEvent &) = default;
  DeviceType type;
};
using CoordinatorDeviceQueue = AudioHandoffQueue<CoordinatorDeviceEvent>;

// The GLib timeout sources of the restart checks, on the coordinator's
// context.
class CoordinatorGlibTimers final : public coord::RestartTimers {
 public:
  // Holds its own reference on the context, as a timer may be added or removed long after the
  // constructor's caller has released its reference.
  explicit CoordinatorGlibTimers(GMainContext *context) : context_(g_main_context_ref(context)) {}
  ~CoordinatorGlibTimers() override { g_main_context_unref(context_); }
  // The callback moves to the heap and belongs to the source, whose destroy notify deletes it
  // whether the timer fires or is removed first. GLib ids are greater than zero, so the
  // coordinator can use 0 for "no timer".
  unsigned add_oneshot(std::uint32_t delay_ms, std::function<void()> fire) override {
    GSource *source = g_timeout_source_new(delay_ms);
    auto *held = new std::function<void()>(std::move(fire));
    g_source_set_callback(
        source,
        [](gpointer data) {
          (*static_cast<std::function<void()> *>(data))();
          // Makes the timer one-shot: GLib destroys the source after this call, and its id is no
          // longer valid.
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    const unsigned id = g_source_attach(source, context_);
    // The context holds its own reference since the attach, so this one can go.
    g_source_unref(source);
    return id;
  }
  void remove(unsigned id) override {
    // Looks in this context, whereas g_source_remove would search the default one. An id that has
    // already fired is not found, and the call does nothing.
    if (GSource *source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
  }

 private:
  GMainContext *context_;
};

// The coordinator's whole state. The settings the user made and the values the server sent are
// kept apart from the running engine, so that start() can rebuild everything from them.
struct ZulAudioPrivate {
  // Set just while audio runs: start() stores it as its last step and stop() clears it.
  std::unique_ptr<AudioEngine> engine;
  // An owned reference, taken in set_audio_channel and released in audio_disconnect_channel
  // together with the handlers listed below.
  ZulAudioChannel *channel = nullptr;
  std::vector<gulong> channel_handlers;
  ZulAudioPlayer *player = nullptr;
  ZulAudioGrabber *grabber = nullptr;
  std::unique_ptr<DefaultDeviceChangedListener> output_listener;
  std::unique_ptr<DefaultDeviceChangedListener> input_listener;
  // The coordinator and the device task share ownership, while the listeners hold it weakly.
  std::shared_ptr<CoordinatorDeviceQueue> device_queue;
  std::optional<AudioDevice> playback_device;
  std::optional<AudioDevice> recording_device;
  // The volume in force, 0.0 while muted. The field below remembers the level to return to.
  double volume = 1.0;
  double unmuted_volume = 1.0;
  std::optional<zul::metrics::Histogram> recording_time;
  std::optional<zul::metrics::Histogram> playback_time;
  std::optional<zul::metrics::Histogram> inject_queue_time;
  // Where the playback position is published for others to read, as an offset from the local
  // monotonic clock; see audio_publish_position.
  coord::AudioAnchor anchor;
  std::shared_ptr<coord::RestartTimers> timers;
  // Zero when no restart check is pending. stop() also uses this to decide whether to reset the
  // attempt count.
  unsigned restart_timer = 0;
  std::uint32_t restart_attempts = 0;
  // The channel count the user asks for, which is passed to the channel. The count the player is
  // set up with is playback_channel_count below, which the server sends.
  guint playback_channels = 0;
  guint buffer_time = 0;
  guint avsync_buffer_time = 0;
  guint frame_length = 0;
  // This and the next three fields come from the server's configuration and are zero until it
  // arrives. start() therefore checks their ranges before it uses them.
  std::uint32_t sample_rate = 0;
  std::uint32_t playback_channel_count = 0;
  std::uint32_t recording_channel_count = 0;
  std::uint32_t recording_frame_length = 0;
  bool mute = false;
  bool microphone = false;
  bool echo_cancellation = false;
  bool datagrams = false;
  // Selects which of the two buffer times the player gets.
  bool avsync = false;
};

}  // namespace

struct _ZulAudio {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(ZulAudio, zul_audio, G_TYPE_OBJECT)

namespace {

enum {
  AUDIO_PROP_0,
  AUDIO_PROP_PLAYBACK_STATUS,
  AUDIO_PROP_RECORDING_STATUS,
  AUDIO_PROP_AVSYNC_STATUS,
  AUDIO_PROP_PLAYBACK_CHANNELS,
  AUDIO_PROP_BUFFER_TIME,
  AUDIO_PROP_AVSYNC_BUFFER_TIME,
  AUDIO_PROP_FRAME_LENGTH,
  AUDIO_PROP_PLAYBACK_VOLUME,
  AUDIO_PROP_MUTE_PLAYBACK,
  AUDIO_PROP_ENABLE_MICROPHONE,
  AUDIO_PROP_ENABLE_ECHO_CANCELLATION,
  AUDIO_PROP_ENABLE_DATAGRAMS,
  AUDIO_N_PROPS
};
GParamSpec *audio_properties[AUDIO_N_PROPS];

ZulAudioPrivate &audio_data(ZulAudio *self) {
  return *static_cast<ZulAudioPrivate *>(zul_audio_get_instance_private(self));
}

const char *audio_status_name(ZulFeatureStatus status) {
  return zul::features::kFeatureStatusTexts.c_str(status, "NotAvailable");
}

// Without a channel the status is 0, the default the properties declare, so neither playback nor
// recording counts as wanted.
ZulFeatureStatus audio_channel_status(ZulAudioPrivate &d, const char *property) {
  if (d.channel == nullptr) return static_cast<ZulFeatureStatus>(0);
  gint value = 0;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, ZUL_TYPE_FEATURE_STATUS);
  g_object_get_property(G_OBJECT(d.channel), property, &v);
  value = g_value_get_enum(&v);
  g_value_unset(&v);
  return static_cast<ZulFeatureStatus>(value);
}

constexpr int kAudioStatusActive = 6;

// A volume of zero counts as not wanting playback, so a muted coordinator sets up no player at its
// next start.
bool audio_playback_wanted(ZulAudioPrivate &d) {
  return d.volume > 0.0 && static_cast<int>(audio_channel_status(d, "playback-status")) == kAudioStatusActive;
}

// Needs both sides: the user has switched the microphone on, and the server reports recording as
// active.
bool audio_recording_wanted(ZulAudioPrivate &d) {
  return d.microphone && static_cast<int>(audio_channel_status(d, "recording-status")) == kAudioStatusActive;
}

// Runs `fn` with the coordinator when it still exists.
template <class Fn>
void audio_with(GWeakRef *weak, Fn fn) {
  // The weak reference yields a strong one, which keeps the coordinator alive while fn runs even
  // if a handler drops the last outside reference. In that case the unref below disposes it.
  auto *self = static_cast<ZulAudio *>(g_weak_ref_get(weak));
  if (self == nullptr) {
    ZUL_LOG_DEBUG(kCoordinatorTarget, "Audio component is gone, ignoring its event");
    return;
  }
  fn(self);
  g_object_unref(self);
}

// ---- restarts ---------------------------------------------------------------

void audio_on_restart(ZulAudio *self);

// The timer holds the coordinator weakly, so a pending check does not keep it alive. The new id
// overwrites the old one, so callers have to have cleared or removed an earlier timer.
void audio_schedule_restart(ZulAudio *self, std::uint32_t delay_ms) {
  ZulAudioPrivate &d = audio_data(self);
  auto weak = zul::shared_weak_ref(self);
  d.restart_timer = d.timers->add_oneshot(delay_ms, [weak] { audio_with(weak.get(), audio_on_restart); });
}

// Replaces a pending check instead of adding a second one, so a burst of failures from the player
// and the grabber ends in a single restart.
void audio_restart_delayed(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  if (d.restart_timer != 0) d.timers->remove(d.restart_timer);
  // Cleared by hand and not through stop(), which would also reset the attempt count and so the
  // growing delay.
  d.restart_timer = 0;
  // The delay grows with the failed attempts: 100 ms at none, 400 ms after three, 1100 ms after
  // ten.
  audio_schedule_restart(self, 100 * d.restart_attempts + 100);
}

// Compares what should run with what does run, and rebuilds if they differ. Each rebuild schedules
// this check again, so the cycle ends when both sides agree or the retries are used up.
void audio_on_restart(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  // This timer has just fired, so its id is spent. Clearing it here also matters for the start()
  // below: its stop() resets restart_attempts when it finds a pending timer, and the retry limit
  // would then not be reached.
  d.restart_timer = 0;
  // A missing player counts as not started, so there is a mismatch exactly when playback is
  // wanted. The bool conversion lets a gboolean be compared with a C++ bool.
  const bool playback_mismatch = d.player != nullptr
                                     ? audio_playback_wanted(d) != bool(zul_audio_player_is_started(d.player))
                                     : audio_playback_wanted(d);
  const bool recording_mismatch = d.grabber != nullptr
                                      ? audio_recording_wanted(d) != bool(zul_audio_grabber_is_started(d.grabber))
                                      : audio_recording_wanted(d);
  if (!playback_mismatch && !recording_mismatch) {
    ZUL_LOG_DEBUG(kCoordinatorTarget, "Restart of audio completed");
    d.restart_attempts = 0;
    return;
  }
  ++d.restart_attempts;
  // The counter is raised before the test, so attempts 1 to 10 rebuild and the eleventh check
  // gives up. The reset lets a later failure begin a new series, and no timer is left behind.
  if (d.restart_attempts > 10) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Restart of audio aborted: too many retries");
    d.restart_attempts = 0;
    return;
  }
  ZUL_LOG_INFO(kCoordinatorTarget, "Restarting audio (retry: {})", d.restart_attempts);
  coord::start(self);
  // Scheduled even if start() returned early, for example because no engine could be created. The
  // next check sees the mismatch and counts another attempt.
  audio_schedule_restart(self, 500);
}

// ---- player and grabber events -----------------------------------------------

void audio_publish_position(ZulAudioPrivate &d) {
  // The anchor arrives through set_audio_anchor after construction; until then there is nowhere to
  // publish.
  if (!d.anchor) return;
  if (d.player == nullptr) {
    d.anchor->store(coord::kNoAudioPosition);
    return;
  }
  // A position that is neither given nor marked as not available leaves the last stored offset in
  // place.
  const auto position = zul::features::audio_player::playback_position(d.player);
  using Kind = zul::features::audio_player::PlaybackPosition::Kind;
  // Stores the difference between the sender's clock and the local one, so that a reader can work
  // out the current position without another update. Sender time 5000000 at local time 3000000
  // stores 2000000; a reader at local time 3040000 adds it and gets 5040000.
  if (position.kind == Kind::Position)
    d.anchor->store(position.sender_time_us - g_get_monotonic_time());
  else if (position.kind == Kind::NotAvailable)
    d.anchor->store(coord::kNoAudioPosition);
}

void audio_on_sample_injected(ZulAudioPlayer *, guint64 latency, guint64 queue_length, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) {
    ZulAudioPrivate &d = audio_data(self);
    // Comes before the latency check, so a sample without a latency still refreshes the published
    // position.
    audio_publish_position(d);
    // Zero stands for no measurement here; recording it would pull both histograms down.
    if (latency == 0) return;
    if (d.playback_time) d.playback_time->record(static_cast<double>(latency));
    if (d.inject_queue_time) d.inject_queue_time->record(static_cast<double>(queue_length));
  });
}

// Leaves the restart to a timer, so the player is not stopped and rebuilt from inside its own
// signal emission.
void audio_on_player_fail(ZulAudioPlayer *, GError *error, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Restarting audio player: playback failed with error {}",
                 error != nullptr ? error->message : "");
    audio_restart_delayed(self);
  });
}

void audio_on_new_sample(ZulAudioGrabber *, ZulAudioPacket *packet, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) {
    ZulAudioPrivate &d = audio_data(self);
    if (d.recording_time) {
      // Sink minus source: how long the sample took from capture to the app
      // sink.
      const std::int64_t took =
          zul_audio_packet_get_sink_timestamp(packet) - zul_audio_packet_get_source_timestamp(packet);
      // A sink time before the source time is recorded as zero: sink 1000 and source 1200 would
      // otherwise give -200.
      d.recording_time->record(took > 0 ? static_cast<double>(took) : 0.0);
    }
    // Without a channel the packet goes nowhere, though its capture time has been recorded.
    if (d.channel != nullptr) zul::features::audio_channel::send_audio_packet(d.channel, packet);
  });
}

void audio_on_grabber_fail(ZulAudioGrabber *, GError *error, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Restarting audio grabber: recording failed with error {}",
                 error != nullptr ? error->message : "");
    audio_restart_delayed(self);
  });
}

template <class Handler>
void audio_connect(gpointer instance, const char *signal, Handler handler, ZulAudio *self) {
  // The handler gets the raw GWeakRef, while the shared pointer that owns it is stored on the
  // instance under the signal's name. Connecting the same signal twice on one instance would
  // replace that entry and free the first handler's data, so each signal is connected once.
  auto *weak = new std::shared_ptr<GWeakRef>(zul::shared_weak_ref(self));
  g_signal_connect_data(instance, signal, G_CALLBACK(handler), weak->get(),
                        [](gpointer, GClosure *) {}, static_cast<GConnectFlags>(0));
  // The weak reference lives as long as the instance's handler.
  g_object_set_data_full(G_OBJECT(instance), signal, weak,
                         [](gpointer data) { delete static_cast<std::shared_ptr<GWeakRef> *>(data); });
}

// ---- channel events --------------------------------------------------------

void audio_on_status(GObject *, GParamSpec *pspec, gpointer data) {
  // Serves all three status notifications and tells them apart by property name. The coordinator
  // first notifies its own property of the same name and then rebuilds. A status that stops being
  // active also leads to start(), which then leaves that side stopped.
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) {
    ZulAudioPrivate &d = audio_data(self);
    const std::string name = g_param_spec_get_name(pspec);
    if (name == "playback-status") {
      ZUL_LOG_INFO(kCoordinatorTarget, "Notifying Speakers playback status: {}",
                   audio_status_name(audio_channel_status(d, "playback-status")));
      g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_PLAYBACK_STATUS]);
      coord::start(self);
    } else if (name == "recording-status") {
      ZUL_LOG_INFO(kCoordinatorTarget, "Notifying Microphone recording status: {}",
                   audio_status_name(audio_channel_status(d, "recording-status")));
      g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_RECORDING_STATUS]);
      coord::start(self);
    } else {
      ZUL_LOG_INFO(kCoordinatorTarget, "Notifying AVSync status: {}",
                   audio_status_name(audio_channel_status(d, "avsync-status")));
      // The AV sync status is passed on to listeners without a rebuild; the player's buffer
      // changes through reconfigure_player instead.
      g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_AVSYNC_STATUS]);
    }
  });
}

// The last argument is the recording frame length, although the channel's host gives it another
// name.
void audio_on_configure(ZulAudioChannel *, guint rate, guint playback, guint recording, guint frame, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data),
             [&](ZulAudio *self) { coord::configure_audio(self, rate, playback, recording, frame); });
}

void audio_on_reconfigure(ZulAudioChannel *, guint playback, gboolean avsync, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) { coord::reconfigure_player(self, playback, avsync); });
}

void audio_on_packet(ZulAudioChannel *, ZulAudioPacket *packet, gpointer data) {
  audio_with(static_cast<GWeakRef *>(data), [&](ZulAudio *self) { coord::play_packet(self, packet); });
}

// Does nothing without a channel, so dispose and set_audio_channel can call it freely.
void audio_disconnect_channel(ZulAudioPrivate &d) {
  if (d.channel == nullptr) return;
  // The channel may live on after this reference is released, so its handlers have to be removed
  // one by one. The ids are meaningless for the next channel and are cleared with them.
  for (gulong id : d.channel_handlers) g_signal_handler_disconnect(d.channel, id);
  d.channel_handlers.clear();
  g_object_unref(d.channel);
  d.channel = nullptr;
}

// Used when the channel itself changes: all three statuses are read through it, so each of them
// may now have another value.
void audio_notify_statuses(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  ZUL_LOG_INFO(kCoordinatorTarget, "Notifying Speakers playback status: {}",
               audio_status_name(audio_channel_status(d, "playback-status")));
  g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_PLAYBACK_STATUS]);
  ZUL_LOG_INFO(kCoordinatorTarget, "Notifying Microphone recording status: {}",
               audio_status_name(audio_channel_status(d, "recording-status")));
  g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_RECORDING_STATUS]);
  ZUL_LOG_INFO(kCoordinatorTarget, "Notifying AVSync status: {}",
               audio_status_name(audio_channel_status(d, "avsync-status")));
  g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_AVSYNC_STATUS]);
}

// ---- default devices --------------------------------------------------------

wuk::rt::Task<void> audio_device_task(std::shared_ptr<CoordinatorDeviceQueue> queue, std::shared_ptr<GWeakRef> weak) {
  // Handles device changes one after the other on the coordinator's context. The task owns a share
  // of the queue but holds the coordinator weakly, so waiting here does not keep the coordinator
  // alive.
  for (;;) {
    auto next = queue->next();
    std::optional<CoordinatorDeviceEvent> event = co_await std::move(next);
    // An empty answer ends the task; dispose closes the queue for this purpose.
    if (!event) break;
    const std::optional<DeviceType> type = event->type;
    // The strong reference lasts for one event and is released before the next wait.
    auto *self = static_cast<ZulAudio *>(g_weak_ref_get(weak.get()));
    if (self == nullptr) break;
    coord::default_device_changed(self, *type == DeviceType::Output);
    g_object_unref(self);
  }
}

// ---- GObject ----------------------------------------------------------------

void audio_constructed(GObject *object) {
  G_OBJECT_CLASS(zul_audio_parent_class)->constructed(object);
  auto *self = ZUL_AUDIO(object);
  ZulAudioPrivate &d = audio_data(self);
  // Falls back to the global default context when the thread has none of its own. The restart
  // timers and the device task both run on this context.
  GMainContext *context = g_main_context_ref_thread_default();
  // Created before GStreamer is checked, so the timers exist on the early return below as well.
  d.timers = std::make_shared<CoordinatorGlibTimers>(context);
  GError *error = nullptr;
  // After a failure the player, the grabber and the device queue stay null. The object remains
  // usable: the operations check for null, and start() finds nothing ready and returns.
  if (!gst_init_check(nullptr, nullptr, &error)) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Failed to init gstreamer: {}", error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_main_context_unref(context);
    return;
  }
  guint major, minor, micro, nano;
  gst_version(&major, &minor, &micro, &nano);
  ZUL_LOG_INFO(kCoordinatorTarget, "gstreamer version: {}.{}.{}.{}", major, minor, micro, nano);
  d.player = zul_audio_player_new();
  audio_connect(d.player, "sample-injected", audio_on_sample_injected, self);
  audio_connect(d.player, "pipeline-fail", audio_on_player_fail, self);
  d.grabber = zul_audio_grabber_new();
  audio_connect(d.grabber, "new-sample", audio_on_new_sample, self);
  audio_connect(d.grabber, "pipeline-fail", audio_on_grabber_fail, self);
  d.volume = 1.0;
  d.unmuted_volume = 1.0;
  d.device_queue = std::make_shared<CoordinatorDeviceQueue>(10);
  // From here on default_device_changed runs on the coordinator's context, wherever the listeners
  // are called.
  wuk::rt::spawn_local(context, audio_device_task(d.device_queue, zul::shared_weak_ref(self)));
  g_main_context_unref(context);
  // The listeners hold the queue weakly, so a late callback after dispose cannot keep it alive or
  // push into a freed one.
  std::weak_ptr<CoordinatorDeviceQueue> queue = d.device_queue;
  auto listen = [&](DeviceType type, const char *warning) -> std::unique_ptr<DefaultDeviceChangedListener> {
    // The device id in the notification is ignored; the event carries just the direction.
    auto created = DefaultDeviceChangedListener::create(type, [queue, type](std::optional<std::uint32_t>) {
      if (auto q = queue.lock()) q->try_push(CoordinatorDeviceEvent(type));
    });
    // A listener that cannot be registered is logged and left null. Audio still works, but a
    // change of that default device goes unnoticed.
    if (created.is_err()) {
      ZUL_LOG_WARN(kCoordinatorTarget, "Unable to register DefaultDeviceChanged {} listener: error code {}", warning,
                   created.error().code);
      return nullptr;
    }
    return std::move(created.value());
  };
  d.output_listener = listen(DeviceType::Output, "output");
  d.input_listener = listen(DeviceType::Input, "input");
}

void audio_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_AUDIO(object);
  ZulAudioPrivate &d = audio_data(self);
  switch (id) {
    // The channel count and the two buffer times are just stored. The count is sent when the next
    // channel is set, and the buffer times are read at the next start().
    case AUDIO_PROP_PLAYBACK_CHANNELS: d.playback_channels = g_value_get_uint(value); break;
    case AUDIO_PROP_BUFFER_TIME: d.buffer_time = g_value_get_uint(value); break;
    case AUDIO_PROP_AVSYNC_BUFFER_TIME: d.avsync_buffer_time = g_value_get_uint(value); break;
    case AUDIO_PROP_FRAME_LENGTH: {
      const guint v = g_value_get_uint(value);
      // The property uses explicit notification, so setting the same value again tells neither the
      // channel nor the listeners.
      if (v == d.frame_length) break;
      d.frame_length = v;
      if (d.channel != nullptr) zul::features::audio_channel::set_frame_length(d.channel, v);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    case AUDIO_PROP_PLAYBACK_VOLUME: coord::set_playback_volume(self, g_value_get_double(value)); break;
    case AUDIO_PROP_MUTE_PLAYBACK: {
      const bool mute = g_value_get_boolean(value);
      ZUL_LOG_INFO(kCoordinatorTarget, "Playback set to {}", mute ? "muted" : "unmuted");
      // Has to come before the volume call, which saves the level as unmuted_volume when mute is
      // off. At 0.6, muting sets the volume to 0.0 and keeps 0.6; unmuting passes the 0.6 back in.
      d.mute = mute;
      coord::set_playback_volume(self, mute ? 0.0 : d.unmuted_volume);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    case AUDIO_PROP_ENABLE_MICROPHONE: {
      const bool on = g_value_get_boolean(value);
      if (on == d.microphone) break;
      ZUL_LOG_INFO(kCoordinatorTarget, "Microphone set to {}", on ? "unmuted" : "muted");
      // Nothing is started here. The channel is told, and recording begins or ends when its
      // recording-status notification reaches audio_on_status. Without a channel the value is kept
      // and handed over by set_audio_channel.
      d.microphone = on;
      if (d.channel != nullptr) zul::features::audio_channel::set_recording_enabled(d.channel, on);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    case AUDIO_PROP_ENABLE_ECHO_CANCELLATION: {
      const bool on = g_value_get_boolean(value);
      if (on == d.echo_cancellation) break;
      ZUL_LOG_INFO(kCoordinatorTarget, "Echo Cancellation set to {}", on ? "on" : "off");
      // The probe names are given to the player and the grabber before their setup, so a change
      // needs a full rebuild. The old setup is stopped before the flag changes.
      coord::stop(self);
      d.echo_cancellation = on;
      coord::start(self);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    case AUDIO_PROP_ENABLE_DATAGRAMS: {
      const bool on = g_value_get_boolean(value);
      if (on == d.datagrams) break;
      ZUL_LOG_INFO(kCoordinatorTarget, "Datagrams audio set to {}", on ? "on" : "off");
      d.datagrams = on;
      // Passed on at once when connected; otherwise set_audio_channel hands the stored value to
      // the next channel.
      if (d.channel != nullptr) zul::features::audio_channel::set_datagrams_enabled(d.channel, on);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void audio_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  // The three statuses are read live from the channel; the other properties return the
  // coordinator's own stored values.
  ZulAudioPrivate &d = audio_data(ZUL_AUDIO(object));
  switch (id) {
    case AUDIO_PROP_PLAYBACK_STATUS: g_value_set_enum(value, audio_channel_status(d, "playback-status")); break;
    case AUDIO_PROP_RECORDING_STATUS: g_value_set_enum(value, audio_channel_status(d, "recording-status")); break;
    case AUDIO_PROP_AVSYNC_STATUS: g_value_set_enum(value, audio_channel_status(d, "avsync-status")); break;
    case AUDIO_PROP_PLAYBACK_CHANNELS: g_value_set_uint(value, d.playback_channels); break;
    case AUDIO_PROP_BUFFER_TIME: g_value_set_uint(value, d.buffer_time); break;
    case AUDIO_PROP_AVSYNC_BUFFER_TIME: g_value_set_uint(value, d.avsync_buffer_time); break;
    case AUDIO_PROP_FRAME_LENGTH: g_value_set_uint(value, d.frame_length); break;
    case AUDIO_PROP_PLAYBACK_VOLUME: g_value_set_double(value, d.volume); break;
    case AUDIO_PROP_MUTE_PLAYBACK: g_value_set_boolean(value, d.mute); break;
    case AUDIO_PROP_ENABLE_MICROPHONE: g_value_set_boolean(value, d.microphone); break;
    case AUDIO_PROP_ENABLE_ECHO_CANCELLATION: g_value_set_boolean(value, d.echo_cancellation); break;
    case AUDIO_PROP_ENABLE_DATAGRAMS: g_value_set_boolean(value, d.datagrams); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// May run more than once, so each step copes with having been done: stop() checks what exists, the
// channel and the queue are tested for null, and the object pointers are cleared as they are
// released.
void audio_dispose(GObject *object) {
  auto *self = ZUL_AUDIO(object);
  ZulAudioPrivate &d = audio_data(self);
  // Comes first, while the player, the grabber and the timers that it uses still exist. It also
  // cancels a pending restart.
  coord::stop(self);
  audio_disconnect_channel(d);
  d.output_listener.reset();
  d.input_listener.reset();
  if (d.device_queue) {
    // The device task has its own share of the queue, so dropping this one would leave it waiting.
    // Closing the queue ends the wait and with it the task.
    d.device_queue->close();
    d.device_queue.reset();
  }
  g_clear_object(&d.player);
  g_clear_object(&d.grabber);
  ZUL_LOG_DEBUG(kCoordinatorTarget, "Audio component disposed");
  G_OBJECT_CLASS(zul_audio_parent_class)->dispose(object);
}

// Destroys the C++ members in place; the memory itself belongs to the GObject instance and is
// freed with it.
void audio_finalize(GObject *object) {
  zul::destroy_private<ZulAudioPrivate>(zul_audio_get_instance_private(ZUL_AUDIO(object)));
  G_OBJECT_CLASS(zul_audio_parent_class)->finalize(object);
}

}  // namespace

static void zul_audio_init(ZulAudio *self) {
  // GObject gives the private data zeroed memory without running constructors. The containers and
  // smart pointers, and defaults such as a volume of 1.0, need this call before constructed or a
  // property setter uses them.
  zul::construct_private<ZulAudioPrivate>(zul_audio_get_instance_private(self));
}

static void zul_audio_class_init(ZulAudioClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = audio_set_property;
  object_class->get_property = audio_get_property;
  object_class->dispose = audio_dispose;
  object_class->constructed = audio_constructed;
  object_class->finalize = audio_finalize;
  const auto ro = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // With explicit notification GObject sends no notify of its own on a set, so the setters above
  // decide. Properties declared with rw alone are notified on each set.
  const auto rwe = static_cast<GParamFlags>(rw | G_PARAM_EXPLICIT_NOTIFY);
  audio_properties[AUDIO_PROP_PLAYBACK_STATUS] =
      g_param_spec_enum("playback-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, ro);
  audio_properties[AUDIO_PROP_RECORDING_STATUS] =
      g_param_spec_enum("recording-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, ro);
  audio_properties[AUDIO_PROP_AVSYNC_STATUS] =
      g_param_spec_enum("avsync-status", nullptr, nullptr, ZUL_TYPE_FEATURE_STATUS, 0, ro);
  // GObject clamps a value outside the declared range, so a count above 8 is stored as 8.
  audio_properties[AUDIO_PROP_PLAYBACK_CHANNELS] = g_param_spec_uint("playback-channels", nullptr, nullptr, 0, 8, 0, rw);
  audio_properties[AUDIO_PROP_BUFFER_TIME] = g_param_spec_uint("buffer-time", nullptr, nullptr, 0, G_MAXUINT, 0, rw);
  audio_properties[AUDIO_PROP_AVSYNC_BUFFER_TIME] =
      g_param_spec_uint("avsync-buffer-time", nullptr, nullptr, 0, G_MAXUINT, 0, rw);
  audio_properties[AUDIO_PROP_FRAME_LENGTH] = g_param_spec_uint("frame-length", nullptr, nullptr, 0, G_MAXUINT, 0, rwe);
  // A new coordinator holds 1.0; the declared default is 1.0 as well, so
  // that a property reset does not silence playback.
  audio_properties[AUDIO_PROP_PLAYBACK_VOLUME] =
      g_param_spec_double("playback-volume", nullptr, nullptr, 0.0, 1.0, 1.0, rwe);
  audio_properties[AUDIO_PROP_MUTE_PLAYBACK] = g_param_spec_boolean("mute-playback", nullptr, nullptr, FALSE, rwe);
  audio_properties[AUDIO_PROP_ENABLE_MICROPHONE] =
      g_param_spec_boolean("enable-microphone", nullptr, nullptr, FALSE, rwe);
  audio_properties[AUDIO_PROP_ENABLE_ECHO_CANCELLATION] =
      g_param_spec_boolean("enable-echo-cancellation", nullptr, nullptr, FALSE, rwe);
  audio_properties[AUDIO_PROP_ENABLE_DATAGRAMS] =
      g_param_spec_boolean("enable-datagrams", nullptr, nullptr, FALSE, rwe);
  // The stored specs are what the notify calls in this file use, so each property needs its entry
  // before this call.
  g_object_class_install_properties(object_class, AUDIO_N_PROPS, audio_properties);
}

// ---- operations -------------------------------------------------------------

namespace zul::features::audio_coordinator {

// Replaces the timers made in constructed. A timer id has meaning just for the object that issued
// it, so the swap belongs at a time when no restart is pending.
void set_restart_timers(ZulAudio *self, std::shared_ptr<RestartTimers> timers) {
  audio_data(self).timers = std::move(timers);
}

// Can be called in any state, also when nothing runs. It keeps the settings and the channel, so a
// later start() can rebuild from them.
void stop(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  // A stop with a check pending ends that series of retries, so the next failure counts from zero.
  // audio_on_restart clears the id beforehand to keep its count across its own start().
  if (d.restart_timer != 0) {
    d.timers->remove(d.restart_timer);
    d.restart_timer = 0;
    d.restart_attempts = 0;
  }
  // A stale offset would make readers go on computing a position for audio that no longer plays.
  if (d.anchor) d.anchor->store(kNoAudioPosition);
  // The player and the grabber are set up on the engine, so both are stopped before it is stopped
  // and destroyed.
  if (d.player != nullptr) zul_audio_player_stop(d.player);
  if (d.grabber != nullptr) zul_audio_grabber_stop(d.grabber);
  if (d.engine) {
    d.engine->stop();
    d.engine.reset();
  }
}

void start(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  stop(self);
  auto created = AudioEngine::create();
  // Returns with everything stopped. A retry comes just from a restart check, not from here.
  if (!created) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Audio engine creation failed: {}", created.error()->message);
    return;
  }
  // Stays local until the end, so the early return below destroys it and running() does not report
  // an engine without a player or grabber.
  std::unique_ptr<AudioEngine> engine = std::move(created.value());
  // Both wishes are read before any setup, because the player's echo probe depends on whether
  // recording is wanted.
  const bool playback = audio_playback_wanted(d);
  const bool recording = audio_recording_wanted(d);
  bool player_ready = false;
  if (playback) {
    // Playback cannot be set up without channels, so the server is told that playback is disabled.
    // Recording can still go ahead.
    if (d.playback_channel_count == 0) {
      ZUL_LOG_WARN(kCoordinatorTarget, "Unexpected player configuration: num-channel=0");
      if (d.channel != nullptr) audio_channel::set_playback_enabled(d.channel, false);
    } else if (d.player != nullptr) {
      // Values outside the player's ranges (no configuration yet) keep its own.
      if (d.sample_rate >= 8000 && d.sample_rate <= 96000) g_object_set(d.player, "sample-rate", d.sample_rate, nullptr);
      if (d.playback_channel_count <= 8) g_object_set(d.player, "num-channels", d.playback_channel_count, nullptr);
      // The buffer time property accepts any unsigned value, so it is capped here: 5000 is passed
      // on as 1000, and 200 stays 200.
      g_object_set(d.player, "buffer-time", std::min<guint>(d.avsync ? d.avsync_buffer_time : d.buffer_time, 1000),
                   nullptr);
      if (d.playback_device)
        if (auto line = d.playback_device->launch_line()) audio_player::set_sink_string(d.player, line->c_str());
      // The probe is of use just when a grabber will listen to it. Otherwise null clears the name
      // left from an earlier start.
      audio_player::set_echo_probe_name(d.player, d.echo_cancellation && recording ? kCoordinatorEchoProbe : nullptr);
      auto setup = audio_player::setup_with_existing_engine(d.player, *engine);
      if (!setup)
        ZUL_LOG_WARN(kCoordinatorTarget, "Player setup failed: {}", setup.error()->message);
      else
        player_ready = true;
    }
  }
  bool grabber_ready = false;
  if (recording && d.grabber != nullptr) {
    // The accepted range is narrower than the player's: at 96000 the player takes the new rate
    // while the grabber keeps the one it has.
    if (d.sample_rate >= 8000 && d.sample_rate <= 48000) g_object_set(d.grabber, "sample-rate", d.sample_rate, nullptr);
    if (d.recording_channel_count >= 2 && d.recording_channel_count <= 8)
      g_object_set(d.grabber, "num-channels", d.recording_channel_count, nullptr);
    // The server's length is rounded down to a size the encoder supports, so 25 becomes 20.
    g_object_set(d.grabber, "frame-length", audio_grabber::opus_frame_size(d.recording_frame_length), nullptr);
    if (d.recording_device)
      if (auto line = d.recording_device->launch_line()) audio_grabber::set_source_string(d.grabber, line->c_str());
    // Tests player_ready and not just the wish for playback: if the player's setup failed there is
    // no probe of that name in the engine for the grabber to use.
    audio_grabber::set_echo_probe_name(d.grabber,
                                       d.echo_cancellation && player_ready ? kCoordinatorEchoProbe : nullptr);
    auto setup = audio_grabber::setup_with_existing_engine(d.grabber, *engine);
    if (!setup)
      ZUL_LOG_WARN(kCoordinatorTarget, "Grabber setup failed: {}", setup.error()->message);
    else
      grabber_ready = true;
  }
  // One side is enough to go on, so a failed player setup does not prevent recording, nor a failed
  // grabber playback. With neither, the new engine is dropped.
  if (!player_ready && !grabber_ready) return;
  if (player_ready) zul_audio_player_start(d.player);
  if (grabber_ready) zul_audio_grabber_start(d.grabber);
  // Follows the two starts above, so the engine begins with its player and grabber already
  // started.
  engine->start();
  d.engine = std::move(engine);
}

// A null channel means disconnected. Audio is not started here even with a new channel; that
// follows from its status notifications or its configure-audio signal.
void set_audio_channel(ZulAudioChannel *channel, ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  if (d.channel != nullptr && channel != nullptr)
    ZUL_LOG_INFO(kCoordinatorTarget, "Closing existing audio channel (received new channel notification)");
  else if (d.channel != nullptr)
    ZUL_LOG_INFO(kCoordinatorTarget, "Closing existing audio channel (disconnected)");
  // Stops what was running for the old channel before its reference is released.
  stop(self);
  audio_disconnect_channel(d);
  if (channel != nullptr) {
    d.channel = ZUL_AUDIO_CHANNEL(g_object_ref(channel));
    // The new channel knows nothing of the stored settings, so they are all handed over. This
    // precedes the connects below, so status changes that these calls cause do not each trigger a
    // rebuild; the notification at the end announces the result.
    audio_channel::set_frame_length(channel, d.frame_length);
    audio_channel::set_playback_channels(channel, d.playback_channels);
    audio_channel::set_playback_enabled(channel, d.volume > 0.0);
    audio_channel::set_recording_enabled(channel, d.microphone);
    audio_channel::set_datagrams_enabled(channel, d.datagrams);
    // Registered with the first channel and then kept, so the session label is that of the first
    // channel.
    if (!d.recording_time) {
      const char *session = zul_channel_get_session_id(ZUL_CHANNEL(channel));
      const std::vector<zul::metrics::Label> labels = {{"session", session != nullptr ? session : ""}};
      d.recording_time = zul::metrics::register_histogram(zul::metrics::Key("audio_recording_time", labels));
      d.playback_time = zul::metrics::register_histogram(zul::metrics::Key("audio_playback_time", labels));
      d.inject_queue_time = zul::metrics::register_histogram(zul::metrics::Key("audio_inject_queue_time", labels));
    }
    // Each handler holds a weak reference of its own, released with it.
    auto connect = [&](const char *signal, GCallback callback) {
      auto *weak = new std::shared_ptr<GWeakRef>(zul::shared_weak_ref(self));
      // The ids are kept so that audio_disconnect_channel can remove exactly these handlers and
      // leave those of other listeners alone.
      d.channel_handlers.push_back(g_signal_connect_data(
          channel, signal, callback, weak->get(),
          [](gpointer, GClosure *) {}, static_cast<GConnectFlags>(0)));
      // GObject turns the key into a quark with its own copy of the text, so the temporary string
      // may go. When the same channel is set again the entry is replaced, which is harmless as its
      // old handlers are disconnected by then.
      g_object_set_data_full(G_OBJECT(channel), (std::string("zul-audio-") + signal).c_str(), weak,
                             [](gpointer data) { delete static_cast<std::shared_ptr<GWeakRef> *>(data); });
    };
    connect("notify::playback-status", G_CALLBACK(audio_on_status));
    connect("notify::recording-status", G_CALLBACK(audio_on_status));
    connect("notify::avsync-status", G_CALLBACK(audio_on_status));
    connect("configure-audio", G_CALLBACK(audio_on_configure));
    connect("reconfigure-audio-playback", G_CALLBACK(audio_on_reconfigure));
    connect("play-audio-packet", G_CALLBACK(audio_on_packet));
  }
  // Also runs for a null channel, where each status now reads as 0, so listeners learn of the
  // disconnect.
  audio_notify_statuses(self);
}

// Takes over the server's values unchecked; start() applies those within range.
void configure_audio(ZulAudio *self, std::uint32_t sample_rate, std::uint32_t playback_channels,
                     std::uint32_t recording_channels, std::uint32_t recording_frame_length) {
  ZulAudioPrivate &d = audio_data(self);
  d.sample_rate = sample_rate;
  d.playback_channel_count = playback_channels;
  d.recording_channel_count = recording_channels;
  d.recording_frame_length = recording_frame_length;
  // A new configuration starts without AV sync, so the player gets the plain buffer time until
  // reconfigure_player switches it.
  d.avsync = false;
  start(self);
}

// Changes just the playback values, but the player and the grabber share an engine, so recording
// is interrupted and rebuilt too.
void reconfigure_player(ZulAudio *self, std::uint32_t playback_channels, bool avsync) {
  ZulAudioPrivate &d = audio_data(self);
  stop(self);
  d.playback_channel_count = playback_channels;
  d.avsync = avsync;
  start(self);
}

void play_packet(ZulAudio *self, ZulAudioPacket *packet) {
  ZulAudioPrivate &d = audio_data(self);
  // Without a player, as when GStreamer could not be initialised, the packet is dropped.
  if (d.player != nullptr) zul_audio_player_push_packet(d.player, packet);
}

namespace {
// No device gives an empty id; the callers below compare ids just when both devices exist.
std::string coordinator_device_id(const std::optional<audio::AudioDevice> &device) {
  return device ? device->device_id() : std::string();
}
}  // namespace

void set_playback_device(ZulAudio *self, std::optional<audio::AudioDevice> device) {
  ZulAudioPrivate &d = audio_data(self);
  // Avoids an audible rebuild when nothing changes: either there is no device before and after, or
  // both have the same id. Going from a device to none, or back, does rebuild.
  if ((!d.playback_device && !device) || (d.playback_device && device &&
                                          coordinator_device_id(d.playback_device) == coordinator_device_id(device)))
    return;
  d.playback_device = std::move(device);
  start(self);
}

// Follows the same rule as the playback device. Playback is interrupted as well, since start()
// rebuilds both sides.
void set_recording_device(ZulAudio *self, std::optional<audio::AudioDevice> device) {
  ZulAudioPrivate &d = audio_data(self);
  if ((!d.recording_device && !device) || (d.recording_device && device &&
                                           coordinator_device_id(d.recording_device) == coordinator_device_id(device)))
    return;
  d.recording_device = std::move(device);
  start(self);
}

std::optional<audio::AudioDevice> playback_device(ZulAudio *self) { return audio_data(self).playback_device; }
std::optional<audio::AudioDevice> recording_device(ZulAudio *self) { return audio_data(self).recording_device; }

void set_audio_anchor(ZulAudio *self, AudioAnchor anchor) {
  ZulAudioPrivate &d = audio_data(self);
  // The first anchor stays for the coordinator's life. Readers may already hold it, and a second
  // one is refused with a warning.
  if (d.anchor) {
    ZUL_LOG_WARN(kCoordinatorTarget, "Audio anchor already set");
    return;
  }
  d.anchor = std::move(anchor);
}

audio_player::PlaybackPosition playback_position(ZulAudio *self) {
  ZulAudioPrivate &d = audio_data(self);
  // Without a player the answer is a default-constructed position.
  if (d.player == nullptr) return {};
  return audio_player::playback_position(d.player);
}

void set_playback_volume(ZulAudio *self, double volume) {
  ZulAudioPrivate &d = audio_data(self);
  // The server is told to enable playback for any level above zero and to disable it at zero, so a
  // change from 0.5 to 0.0 does more than turn down the player.
  if (d.channel != nullptr) audio_channel::set_playback_enabled(d.channel, volume > 0.0);
  // Takes effect on the player directly; a change of level needs no rebuild.
  if (d.player != nullptr) g_object_set(d.player, "volume", volume, nullptr);
  d.volume = volume;
  // While muted the saved level is left alone, so that unmuting can restore it.
  if (!d.mute) d.unmuted_volume = volume;
  g_object_notify_by_pspec(G_OBJECT(self), audio_properties[AUDIO_PROP_PLAYBACK_VOLUME]);
}

// Only an output change rebuilds. An input change is logged, and recording goes on as it is.
void default_device_changed(ZulAudio *self, bool output) {
  if (output) {
    ZUL_LOG_INFO(kCoordinatorTarget, "Received notification for changed default output device, triggering reset");
    start(self);
  } else {
    ZUL_LOG_INFO(kCoordinatorTarget, "Received notification for changed default input device");
  }
}

// This and the next accessor lend their pointers without adding a reference. They return null when
// GStreamer could not be initialised and after dispose.
ZulAudioPlayer *player(ZulAudio *self) { return audio_data(self).player; }
ZulAudioGrabber *grabber(ZulAudio *self) { return audio_data(self).grabber; }
// True once start() has got at least one side going, until the next stop().
bool running(ZulAudio *self) { return audio_data(self).engine != nullptr; }
std::uint32_t restart_attempts(ZulAudio *self) { return audio_data(self).restart_attempts; }
bool restart_pending(ZulAudio *self) { return audio_data(self).restart_timer != 0; }

}  // namespace zul::features::audio_coordinator
