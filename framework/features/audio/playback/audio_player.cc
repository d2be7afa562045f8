// ZulAudioPlayer: the playback bin (app source, Opus decoder, converter,
// resampler, volume, one-buffer queue, optional echo probe, audio sink) on an
// audio engine, the scheduling of received packets on the pipeline clock,
// and the report of every scheduled buffer that reaches the sink.
#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/audio/streamvolume.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/core/fatal.hpp>
#include <zul/core/gobject.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>
#include <zul/zul-audio-player.h>

#include "playback/audio_bin.h"
#include "playback/audio_channel_masks.h"
#include "playback/audio_handoff_queue.h"
#include "playback/audio_player_ops.h"
#include "playback/audio_scheduler.h"

namespace {

using zul::features::audio::AudioBinKind;
using zul::features::audio::AudioBinRun;
using zul::features::audio::AudioBusSeen;
using zul::features::audio::AudioEngine;
using zul::features::audio::AudioHandoffQueue;
using zul::features::audio::AudioScheduler;
using zul::features::audio::ErrorPtr;

constexpr const char *kPlayerTarget = "ZUL:audio";
constexpr AudioBinKind kPlayerKind{kPlayerTarget, "player", "Player"};
// Registered in class_init, attached in push_packet and read in player_sink_probe: all three must
// use this one name.
constexpr const char *kPlayerMetaName = "zul-player-meta";
// The app source holds at most this many bytes; a push beyond is a drop.
constexpr guint64 kPlayerSourceMaxBytes = 1024 * 1024;
// The sink buffer is capped at 10 s.
constexpr guint64 kPlayerSinkBufferMaxUs = 10000000;

using PlayerRunState = zul::features::audio::AudioRunState;

// One buffer as it passed the sink pad. `pts` and `duration` are nanoseconds of pipeline time; the
// other three are microseconds, with `source_time` and `injection_time` on the monotonic clock and
// `packet_timestamp` on the sender's scale.
struct PlayerInjectedPacket {
  guint64 pts = 0;
  guint64 duration = 0;
  gint64 packet_timestamp = 0;
  gint64 source_time = 0;
  gint64 injection_time = 0;
};

using PlayerInjectedQueue = AudioHandoffQueue<PlayerInjectedPacket>;

// The newest buffer that reached the sink, as the sink's streaming thread
// saw it. The playback position is read against it rather than against the
// main loop's report of the injections, which comes later and, on a loaded
// machine, several buffers behind the sink.
struct PlayerNewestInjected {
  std::mutex mutex;
  std::optional<PlayerInjectedPacket> packet;

  void set(const PlayerInjectedPacket &p) {
    std::lock_guard lock(mutex);
    packet = p;
  }
  void reset() {
    std::lock_guard lock(mutex);
    packet.reset();
  }
  // Returns a copy, so the caller works on one consistent record while the sink's thread may
  // already be storing the next.
  std::optional<PlayerInjectedPacket> get() {
    std::lock_guard lock(mutex);
    return packet;
  }
};

// What the sink-pad probe shares with the player (it runs on the sink's
// streaming thread).
struct PlayerProbeShared {
  // Shared ownership, because the probe lives as long as the sink's pad does, which can be longer
  // than the player. It holds no pointer to the player itself.
  std::shared_ptr<PlayerInjectedQueue> queue;
  std::shared_ptr<std::atomic<std::int32_t>> queued_time;
  std::shared_ptr<PlayerNewestInjected> newest;
};

struct ZulAudioPlayerPrivate {
  // Times are kept in microseconds, while the properties that set them take milliseconds.
  guint64 buffer_time_us = 20000;
  guint64 resync_interval_us = 10000000;
  std::optional<std::string> sink = std::string("pulsesink");
  guint sample_rate = 48000;
  guint num_channels = 2;
  guint64 sink_buffer_us = 40000;
  gdouble volume = 1.0;

  // The run state and the engine the bin runs on.
  AudioBinRun pipeline;
  GstElement *bin = nullptr;  // the player's own bin (one reference)
  GstElement *src = nullptr;
  GstElement *sink_element = nullptr;
  GstElement *volume_element = nullptr;
  // Read when the launch description is built, so a change takes effect at the next setup.
  std::optional<std::string> echo_probe_name;

  AudioScheduler scheduler;
  std::int64_t sink_latency_us = 0;
  // Zero stands for "no base time seen since the start".
  guint64 last_base_time = 0;
  // Zero lets the next packet through the order check in push_packet, whatever its (non-negative)
  // timestamp.
  gint64 last_packet_timestamp = 0;
  std::shared_ptr<PlayerNewestInjected> newest_injected = std::make_shared<PlayerNewestInjected>();
  // Starts as NONE rather than 0, so that a first position of 0 still counts as new.
  guint64 last_position = GST_CLOCK_TIME_NONE;
  std::shared_ptr<PlayerInjectedQueue> injected_queue;
  // Source times come from here and injection times from g_get_monotonic_time, so a replacement
  // must run on the same scale for the reported latency to mean anything.
  std::function<std::int64_t()> monotonic = [] { return g_get_monotonic_time(); };
};

}  // namespace

struct _ZulAudioPlayer {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(ZulAudioPlayer, zul_audio_player, G_TYPE_OBJECT)

namespace {

enum {
  PLAYER_PROP_0,
  PLAYER_PROP_BUFFER_TIME,
  PLAYER_PROP_BUFFER_RESYNC_INTERVAL,
  PLAYER_PROP_SINK,
  PLAYER_PROP_SAMPLE_RATE,
  PLAYER_PROP_NUM_CHANNELS,
  PLAYER_PROP_SINK_BUFFER,
  PLAYER_PROP_VOLUME,
  PLAYER_N_PROPS
};
GParamSpec *player_properties[PLAYER_N_PROPS];

enum { PLAYER_SIGNAL_SAMPLE_INJECTED, PLAYER_SIGNAL_PIPELINE_FAIL, PLAYER_N_SIGNALS };
guint player_signals[PLAYER_N_SIGNALS];

ZulAudioPlayerPrivate &player_data(ZulAudioPlayer *self) {
  return *static_cast<ZulAudioPlayerPrivate *>(zul_audio_player_get_instance_private(self));
}

// Takes over the caller's reference to `element` and drops the one the slot held; null just
// empties the slot.
void player_set_element(GstElement *&slot, GstElement *element) {
  if (slot != nullptr) gst_object_unref(slot);
  slot = element;
}

void player_restart_scheduler(ZulAudioPlayerPrivate &d) { d.scheduler.restart(); }

// Every step copes with members that are already empty, since this runs before each build and
// again in dispose, which GObject may call more than once.
void player_clear_pipeline(ZulAudioPlayerPrivate &d) {
  // Comes first: with the bin in NULL the sink's thread pushes no more records into the queue and
  // the newest-buffer slot emptied below.
  zul::features::audio::audio_bin_release(kPlayerKind, d.pipeline);
  if (d.injected_queue) {
    // Closing wakes player_injected_task, which drains what is left and then ends. Dropping the
    // pointer alone would leave it waiting, as the task holds the queue too.
    d.injected_queue->close();
    d.injected_queue.reset();
  }
  player_set_element(d.src, nullptr);
  player_set_element(d.sink_element, nullptr);
  player_set_element(d.volume_element, nullptr);
  player_set_element(d.bin, nullptr);
  player_restart_scheduler(d);
  d.newest_injected->reset();
}

// The volume is on the cubic scale, which follows hearing more closely than a linear factor.
// Without a volume element the value just stays stored.
void player_apply_volume(ZulAudioPlayerPrivate &d) {
  if (d.volume_element != nullptr)
    gst_stream_volume_set_volume(GST_STREAM_VOLUME(d.volume_element), GST_STREAM_VOLUME_FORMAT_CUBIC, d.volume);
}

// ---- launch description ------------------------------------------------------

struct PlayerChannelLayout {
  // `coupled` counts the Opus streams that carry two channels; the others carry one. For 6
  // channels, 2 coupled streams give 4 channels and 2 single ones the rest, so the stream count is
  // 6 - 2 = 4.
  guint channels;
  guint coupled;
  const char *mapping;
};
constexpr PlayerChannelLayout kPlayerLayouts[] = {
    {4, 2, "0, 1, 2, 3"},
    {6, 2, "0, 4, 1, 2, 3, 5"},
    {8, 3, "0, 4, 1, 2, 3, 6, 7, 5"},
};
// player_caps_text looks a mask up for every layout of this table, so a row added here without a
// mask must not compile.
static_assert([] {
  for (const auto &layout : kPlayerLayouts)
    if (!zul::features::audio::kAudioChannelMaskTexts.contains(layout.channels)) return false;
  return true;
}());

// Stereo needs no explicit mapping (family 0). For 8 channels the text gets mask 0x63F,
// stream-count 5 and coupled-count 3. Counts outside 2, 4, 6 and 8 give an empty string, which
// player_launch_description turns into an error.
std::string player_caps_text(guint channels, guint rate) {
  if (channels == 2) return fmt::format("audio/x-opus,channels=2,rate={},channel-mapping-family=0", rate);
  for (const auto &layout : kPlayerLayouts) {
    if (layout.channels != channels) continue;
    return fmt::format(
        "audio/x-opus,channels={},channel-mask=(bitmask)0x{},rate={},channel-mapping-family=(int)1, "
        "stream-count={}, coupled-count=(int){}, channel-mapping=(int)< {} >",
        channels, zul::features::audio::kAudioChannelMaskTexts.text(layout.channels), rate,
        channels - layout.coupled, layout.coupled, layout.mapping);
  }
  return {};
}

wuk::Result<std::string, std::string> player_launch_description(ZulAudioPlayerPrivate &d) {
  const std::string caps = player_caps_text(d.num_channels, d.sample_rate);
  if (caps.empty()) return wuk::err(fmt::format("Unsupported number of channels ({})", d.num_channels));
  if (!d.sink) return wuk::err(std::string("Sink string not set"));
  const std::string &s = *d.sink;
  std::string sink_part;
  // These sink strings are taken as they stand: one already sets its buffer time, and an fdsink
  // has no such property, so adding it would make the parse fail. Otherwise "pulsesink" with 40000
  // us becomes "pulsesink buffer-time=40000 latency-time=20000".
  if (s.find(" ! fdsink fd=") != std::string::npos || s.find(" buffer-time=") != std::string::npos)
    sink_part = s;
  else
    sink_part = fmt::format("{} buffer-time={} latency-time={}", s, d.sink_buffer_us, d.sink_buffer_us / 2);
  std::string echo;
  if (d.echo_probe_name) echo = fmt::format("webrtcechoprobe name={} !", *d.echo_probe_name);
  // The trailing sync=true and name apply to the last element of the sink string. The schedule
  // depends on sync=true, which makes the sink hold each buffer until its PTS; player_build finds
  // the ends again by the names player_src and player_sink.
  return fmt::format(
      "appsrc is-live=1 do-timestamp=true format=time caps=\"{}\" name=\"player_src\" ! opusdec plc=false "
      "name=player_decoder ! audioconvert name=player_convert ! audioresample name=player_resample ! "
      "volume name=player_volume ! queue max-size-buffers=1 silent=true name=player_queue ! {} {} sync=true "
      "name=\"player_sink\"",
      caps, echo, sink_part);
}

// ---- injected samples -------------------------------------------------------

GstPadProbeReturn player_sink_probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
  auto *shared = static_cast<PlayerProbeShared *>(data);
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // Only buffers tagged in push_packet are counted; the Opus header buffers carry no meta and pass
  // through unnoticed.
  GstCustomMeta *meta = gst_buffer_get_custom_meta(buffer, kPlayerMetaName);
  if (meta == nullptr) return GST_PAD_PROBE_OK;
  GstStructure *s = gst_custom_meta_get_structure(meta);
  PlayerInjectedPacket record;
  gst_structure_get_int64(s, "pkt_ts", &record.packet_timestamp);
  gst_structure_get_int64(s, "source_time", &record.source_time);
  // A missing PTS or duration is recorded as 0, because GST_CLOCK_TIME_NONE is the largest 64-bit
  // value and would wreck the sums made from the record.
  record.pts = GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : 0;
  record.duration = GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0;
  record.injection_time = g_get_monotonic_time();
  // Takes back what push_packet added for this packet, in microseconds as there: a duration of
  // 20000000 ns subtracts 20000.
  shared->queued_time->fetch_sub(static_cast<std::int32_t>(record.duration / 1000));
  shared->newest->set(record);
  // Never waits for the main loop: when that falls behind, the oldest reports are lost and the
  // audio goes on.
  shared->queue->push_displacing(record);
  return GST_PAD_PROBE_OK;
}

void player_free_probe_shared(gpointer data) { delete static_cast<PlayerProbeShared *>(data); }

void player_on_injected(ZulAudioPlayer *self, const PlayerInjectedPacket &record) {
  ZulAudioPlayerPrivate &d = player_data(self);
  // Drops reports that were still queued when the player stopped, and those that arrive before the
  // bus has announced Playing and the sink's latency has been asked for.
  if (d.pipeline.run != PlayerRunState::Playing) return;
  // Time from the packet's scheduling until it is heard: scheduled at 1000000, at the sink at
  // 1060000 and a sink latency of 20000 give 80000 us.
  const std::int64_t latency = record.injection_time + d.sink_latency_us - record.source_time;
  // Read when the report is handled, not when the buffer passed the sink, so it shows the queue as
  // it is now.
  const std::int64_t queue_length = d.scheduler.queued_time()->load();
  g_signal_emit(self, player_signals[PLAYER_SIGNAL_SAMPLE_INJECTED], 0, static_cast<guint64>(latency),
                static_cast<guint64>(queue_length));
}

// Owns the queue, which next() refers to while it waits, but the player only weakly. It ends when
// the queue is closed and drained or the player is gone.
wuk::rt::Task<void> player_injected_task(std::shared_ptr<PlayerInjectedQueue> queue, std::shared_ptr<GWeakRef> weak) {
  for (;;) {
    auto next = queue->next();
    std::optional<PlayerInjectedPacket> record = co_await std::move(next);
    if (!record) break;
    auto *self = static_cast<ZulAudioPlayer *>(g_weak_ref_get(weak.get()));
    if (self == nullptr) break;
    player_on_injected(self, *record);
    // The reference is held for one report and never across the co_await. Otherwise the task would
    // keep the player alive while waiting for a queue that only the player closes.
    g_object_unref(self);
  }
}

// ---- bus --------------------------------------------------------------------

void player_on_bus_message(ZulAudioPlayer *self, GstElement *bin, GstMessage *message) {
  ZulAudioPlayerPrivate &d = player_data(self);
  const AudioBusSeen seen =
      zul::features::audio::audio_bin_bus_message(kPlayerKind, d.pipeline, bin, message, [self](GError *error) {
        // Stops first, so that a handler of pipeline-fail normally finds the player stopped. The
        // error belongs to the bus code; a handler that wants to keep it must copy it.
        zul_audio_player_stop(self);
        g_signal_emit(self, player_signals[PLAYER_SIGNAL_PIPELINE_FAIL], 0, error);
      });
  if (seen != AudioBusSeen::Started) return;
  // Playing: the sink's latency counts in every injection's report.
  d.sink_latency_us = 0;
  if (d.sink_element != nullptr) {
    GstQuery *query = gst_query_new_latency();
    // A sink that does not answer leaves the latency at 0, and the reports then cover only the way
    // to the sink's pad.
    if (gst_element_query(d.sink_element, query)) {
      GstClockTime min_latency = 0;
      gst_query_parse_latency(query, nullptr, &min_latency, nullptr);
      // The query answers in nanoseconds, the reports use microseconds: 20000000 becomes 20000.
      if (GST_CLOCK_TIME_IS_VALID(min_latency)) d.sink_latency_us = static_cast<std::int64_t>(min_latency / 1000);
    }
    gst_query_unref(query);
  }
  ZUL_LOG_DEBUG(kPlayerTarget, "Sink latency = {} usec", d.sink_latency_us);
}

// ---- setup ------------------------------------------------------------------

// Builds the bin and adds it through `add_bin`.
wuk::Result<GstElement *, ErrorPtr> player_build(ZulAudioPlayer *self, const zul::features::audio::AudioAddBin &add_bin) {
  ZulAudioPlayerPrivate &d = player_data(self);
  // Lets go of any earlier bin and controller, so a repeated setup replaces them. If a later step
  // fails, the player is left without a pipeline and start refuses.
  player_clear_pipeline(d);
  if (d.num_channels % 2 != 0)
    ZUL_LOG_WARN(kPlayerTarget, "Unexpected number of channels ({}), capabilities will be incorrect", d.num_channels);
  // Sample rate, channel count, sink and sink buffer are read here; changing them afterwards has
  // no effect until the next setup.
  auto description = player_launch_description(d);
  if (!description) return wuk::err(zul::features::audio::audio_failed_error(description.error().c_str()));
  // The source must really be an appsrc, because push_packet casts to it and calls its functions.
  auto parsed = zul::features::audio::audio_bin_parse(kPlayerKind, description.value(), "player_src", "player_sink",
                                                      [](GstElement *e) -> bool { return GST_IS_APP_SRC(e); });
  if (!parsed) return wuk::err(std::move(parsed.error()));
  zul::features::audio::AudioBinEnds ends = parsed.value();
  GstElement *bin = ends.bin;
  GstElement *src = ends.src;
  GstElement *sink = ends.sink;
  // The sink string decides which element this is, so a property is set only if the element has
  // it; g_object_set on an unknown one just logs a warning.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "processing-deadline") != nullptr)
    g_object_set(sink, "processing-deadline", static_cast<guint64>(0), nullptr);
  // max-lateness is in nanoseconds, so 1000 is one microsecond.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "max-lateness") != nullptr)
    g_object_set(sink, "max-lateness", static_cast<gint64>(1000), nullptr);
  // An appsrc that does not block still accepts buffers above max-bytes, so the limit is enforced
  // by the check in push_packet.
  g_object_set(src, "max-bytes", kPlayerSourceMaxBytes, nullptr);
  if (GstElement *decoder = gst_bin_get_by_name(GST_BIN(bin), "player_decoder")) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decoder), "phase-inversion") != nullptr)
      g_object_set(decoder, "phase-inversion", TRUE, nullptr);
    else
      ZUL_LOG_DEBUG(kPlayerTarget, "'player_decoder' element has no 'phase-inversion' property");
    gst_object_unref(decoder);
  }
  // Finds an element by its interface, not by name, and returns a reference that d.volume_element
  // takes over. Null is allowed: player_apply_volume then does nothing.
  GstElement *volume = gst_bin_get_by_interface(GST_BIN(bin), GST_TYPE_STREAM_VOLUME);
  if (volume == nullptr) ZUL_LOG_INFO(kPlayerTarget, "Player pipeline does not support volume change");

  // One weak reference serves both the bus callback and the task. A strong one in the callback
  // would close a ring from engine to callback to player to controller and back to the engine, and
  // none of them would ever be freed.
  auto weak = zul::shared_weak_ref(self);
  auto added = add_bin(bin, zul::features::audio::audio_bus_callback(weak, &player_on_bus_message));
  // The references are not in the player's fields yet, so player_clear_pipeline could not drop
  // them; they have to go here.
  if (!added) {
    ends.release();
    if (volume != nullptr) gst_object_unref(volume);
    return wuk::err(std::move(added.error()));
  }
  // With 20 ms packets, 100 records are two seconds of reports that the main loop may lag behind
  // before the oldest are lost.
  d.injected_queue = std::make_shared<PlayerInjectedQueue>(100);
  // The sink's own pad is the last point where a buffer can be seen before it is played.
  GstPad *pad = gst_element_get_static_pad(sink, "sink");
  if (pad != nullptr) {
    // The pad takes over the PlayerProbeShared and frees it through player_free_probe_shared when
    // the probe goes.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &player_sink_probe,
                      new PlayerProbeShared{d.injected_queue, d.scheduler.queued_time(), d.newest_injected}, &player_free_probe_shared);
    gst_object_unref(pad);
  }
  wuk::rt::spawn_local(zul::main_context(), player_injected_task(d.injected_queue, weak));
  // The references move into the fields as they are. player_clear_pipeline emptied the slots
  // above, so nothing is overwritten.
  d.src = src;
  d.sink_element = sink;
  d.volume_element = volume;
  d.bin = bin;
  // The pointer is borrowed: an AudioController made from it takes a reference of its own.
  return bin;
}

// ---- properties -------------------------------------------------------------

void player_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  auto *self = ZUL_AUDIO_PLAYER(object);
  ZulAudioPlayerPrivate &d = player_data(self);
  // With G_PARAM_EXPLICIT_NOTIFY GObject sends no notify by itself, so this sends one, and only
  // when the value really changes.
  auto store = [&](auto &slot, auto v) {
    if (slot == v) return;
    slot = v;
    g_object_notify_by_pspec(object, pspec);
  };
  switch (id) {
    case PLAYER_PROP_BUFFER_TIME: {
      const guint ms = g_value_get_uint(value);
      // Milliseconds to microseconds with 0 as "default": 0 gives 20000, 150 gives 150000, and the
      // cap is one second.
      const guint64 us = ms == 0 ? 20000 : std::min<guint64>(guint64{ms} * 1000, 1000000);
      store(d.buffer_time_us, us);
      // Called even if the value is unchanged, so that the setting made during construction
      // reaches the scheduler although it equals the field's initial value.
      d.scheduler.set_buffer_minimum_us(static_cast<std::uint32_t>(d.buffer_time_us));
      break;
    }
    case PLAYER_PROP_BUFFER_RESYNC_INTERVAL: {
      const guint ms = g_value_get_uint(value);
      // Zero again means the default, here ten seconds. The product is formed in 64 bits, so even
      // G_MAXUINT milliseconds does not overflow.
      store(d.resync_interval_us, ms == 0 ? guint64{10000000} : guint64{ms} * 1000);
      d.scheduler.set_resync_interval_us(d.resync_interval_us);
      break;
    }
    case PLAYER_PROP_SINK: {
      const gchar *s = g_value_get_string(value);
      // Null clears the sink, and the next setup then fails with "Sink string not set". This
      // property lacks the explicit-notify flag, so GObject sends the notify itself.
      d.sink = s != nullptr ? std::optional<std::string>(s) : std::nullopt;
      break;
    }
    case PLAYER_PROP_SAMPLE_RATE: store(d.sample_rate, g_value_get_uint(value)); break;
    case PLAYER_PROP_NUM_CHANNELS: store(d.num_channels, g_value_get_uint(value)); break;
    case PLAYER_PROP_SINK_BUFFER: {
      // Clamped to 40 ms up to 10 s: 0 and 10 both give 40000 us, 60 gives 60000. Multiplying in
      // 64 bits keeps large values from wrapping before the clamp.
      const guint64 us = std::clamp<guint64>(guint64{g_value_get_uint(value)} * 1000, 40000, kPlayerSinkBufferMaxUs);
      store(d.sink_buffer_us, us);
      break;
    }
    case PLAYER_PROP_VOLUME: {
      const gdouble v = std::clamp(g_value_get_double(value), 0.0, 1.0);
      // Steps of up to 0.001 are ignored altogether: neither stored nor notified.
      if (std::abs(v - d.volume) <= 0.001) break;
      d.volume = v;
      // While stopped the value is only stored; zul_audio_player_start applies it after the
      // switch.
      if (d.pipeline.run != PlayerRunState::Stopped) player_apply_volume(d);
      g_object_notify_by_pspec(object, pspec);
      break;
    }
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void player_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulAudioPlayerPrivate &d = player_data(ZUL_AUDIO_PLAYER(object));
  switch (id) {
    // Reads back the effective value, not the one passed in: after setting 0 this gives 20.
    case PLAYER_PROP_BUFFER_TIME: g_value_set_uint(value, static_cast<guint>(d.buffer_time_us / 1000)); break;
    case PLAYER_PROP_BUFFER_RESYNC_INTERVAL:
      g_value_set_uint(value, static_cast<guint>(d.resync_interval_us / 1000));
      break;
    case PLAYER_PROP_SINK: g_value_set_string(value, d.sink ? d.sink->c_str() : nullptr); break;
    case PLAYER_PROP_SAMPLE_RATE: g_value_set_uint(value, d.sample_rate); break;
    case PLAYER_PROP_NUM_CHANNELS: g_value_set_uint(value, d.num_channels); break;
    case PLAYER_PROP_SINK_BUFFER: g_value_set_uint(value, static_cast<guint>(d.sink_buffer_us)); break;
    case PLAYER_PROP_VOLUME: g_value_set_double(value, d.volume); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void player_dispose(GObject *object) {
  ZulAudioPlayerPrivate &d = player_data(ZUL_AUDIO_PLAYER(object));
  ZUL_LOG_DEBUG(kPlayerTarget, "Disposing audio player");
  // Releases the pipeline while the object is still intact; the C++ members themselves stay valid
  // until finalize.
  player_clear_pipeline(d);
  G_OBJECT_CLASS(zul_audio_player_parent_class)->dispose(object);
}

void player_finalize(GObject *object) {
  // GObject frees the private memory without running C++ destructors, so the struct is destroyed
  // here, before the parent's finalize.
  zul::destroy_private<ZulAudioPlayerPrivate>(zul_audio_player_get_instance_private(ZUL_AUDIO_PLAYER(object)));
  G_OBJECT_CLASS(zul_audio_player_parent_class)->finalize(object);
}

}  // namespace

static void zul_audio_player_init(ZulAudioPlayer *self) {
  // GObject hands out zeroed memory, not a constructed struct. This must happen here because the
  // construct properties are set right after init and already use the strings and the scheduler.
  zul::construct_private<ZulAudioPlayerPrivate>(zul_audio_player_get_instance_private(self));
}

static void zul_audio_player_class_init(ZulAudioPlayerClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = player_set_property;
  object_class->get_property = player_get_property;
  object_class->dispose = player_dispose;
  object_class->finalize = player_finalize;
  // G_PARAM_CONSTRUCT sends each default through player_set_property when a player is created,
  // which is how a default of 0 turns into the real one, such as 20 ms for buffer-time.
  const auto flags =
      static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS);
  const auto sink_flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  player_properties[PLAYER_PROP_BUFFER_TIME] = g_param_spec_uint("buffer-time", nullptr, nullptr, 0, 1000, 0, flags);
  player_properties[PLAYER_PROP_BUFFER_RESYNC_INTERVAL] =
      g_param_spec_uint("buffer-resync-interval", nullptr, nullptr, 0, G_MAXUINT, 0, flags);
  player_properties[PLAYER_PROP_SINK] = g_param_spec_string("sink", nullptr, nullptr, "pulsesink", sink_flags);
  player_properties[PLAYER_PROP_SAMPLE_RATE] =
      g_param_spec_uint("sample-rate", nullptr, nullptr, 8000, 96000, 48000, flags);
  player_properties[PLAYER_PROP_NUM_CHANNELS] = g_param_spec_uint("num-channels", nullptr, nullptr, 1, 8, 2, flags);
  player_properties[PLAYER_PROP_SINK_BUFFER] =
      g_param_spec_uint("sink-buffer", nullptr, nullptr, 0, G_MAXUINT, 0, flags);
  player_properties[PLAYER_PROP_VOLUME] = g_param_spec_double("volume", nullptr, nullptr, 0.0, 1.0, 1.0, flags);
  g_object_class_install_properties(object_class, PLAYER_N_PROPS, player_properties);

  // The two arguments are the latency and the queued time, both in microseconds, as computed in
  // player_on_injected.
  player_signals[PLAYER_SIGNAL_SAMPLE_INJECTED] =
      g_signal_new("sample-injected", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 2, G_TYPE_UINT64, G_TYPE_UINT64);
  player_signals[PLAYER_SIGNAL_PIPELINE_FAIL] =
      g_signal_new("pipeline-fail", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, G_TYPE_ERROR);
  // GStreamer must be initialised before a meta can be registered, and class_init runs before any
  // player can be set up. A failure is passed over here and comes up again as an error from
  // AudioEngine::create.
  if (gst_init_check(nullptr, nullptr, nullptr)) zul::features::audio::audio_register_meta(kPlayerMetaName);
}

// ---- C++ operations ---------------------------------------------------------

namespace zul::features::audio_player {

void set_sink_string(ZulAudioPlayer *self, const char *sink) {
  // Stores the string without a notify, unlike the "sink" property.
  player_data(self).sink = sink != nullptr ? std::optional<std::string>(sink) : std::nullopt;
}

void set_echo_probe_name(ZulAudioPlayer *self, const char *name) {
  player_data(self).echo_probe_name = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

wuk::Result<wuk::Ok, ErrorPtr> setup(ZulAudioPlayer *self) {
  // The null engine makes audio_bin_setup create a private one, whose whole pipeline start and
  // stop then switch.
  return audio::audio_bin_setup(kPlayerKind, player_data(self).pipeline, nullptr,
                                [self](const audio::AudioAddBin &add) { return player_build(self, add); });
}

wuk::Result<wuk::Ok, ErrorPtr> setup_with_existing_engine(ZulAudioPlayer *self, AudioEngine &engine) {
  // The engine is only used during this call and the player keeps just its bin. Starting the
  // shared pipeline stays with the engine's owner.
  return audio::audio_bin_setup(kPlayerKind, player_data(self).pipeline, &engine,
                                [self](const audio::AudioAddBin &add) { return player_build(self, add); });
}

void push_packet(ZulAudioPlayer *self, ZulAudioPacket *packet) {
  ZulAudioPlayerPrivate &d = player_data(self);
  // Takes over one reference to the packet and drops it on every way out.
  std::unique_ptr<ZulAudioPacket, decltype(&zul_audio_packet_unref)> held(packet, &zul_audio_packet_unref);
  if (d.pipeline.run == PlayerRunState::Stopped || d.src == nullptr) return;
  // A negative strength marks the start of silence. Such a packet is never played; it only tells
  // the scheduler that the gap which follows is intended.
  if (zul_audio_packet_get_strength(packet) < 0.0f) {
    ZUL_LOG_DEBUG(kPlayerTarget, "Playback discontinuity: received silence start notification");
    d.scheduler.set_silence();
    return;
  }
  const gint64 timestamp = zul_audio_packet_get_timestamp(packet);
  if (timestamp < d.last_packet_timestamp) {
    // While older audio is still queued, a late packet has missed its place and is dropped. With
    // an empty queue a smaller timestamp is taken as a new beginning: after 5000000, a packet with
    // 4980000 is then played.
    if (d.scheduler.queued_time()->load() > 0) {
      ZUL_LOG_INFO(kPlayerTarget, "Dropped out-of-order packet with timestamp {} and last packet timestamp {}",
                   timestamp, d.last_packet_timestamp);
      return;
    }
    ZUL_LOG_INFO(kPlayerTarget, "Detected out-of-order packet with timestamp {} and last packet timestamp {}",
                 timestamp, d.last_packet_timestamp);
  }
  d.last_packet_timestamp = timestamp;

  GBytes *bytes = zul_audio_packet_get_bytes(packet);
  gsize size = 0;
  const auto *data = static_cast<const std::uint8_t *>(g_bytes_get_data(bytes, &size));
  // A packet without bytes (the server may send one) has nothing to play,
  // and GStreamer wraps no empty bytes into a buffer.
  if (size == 0 || data == nullptr) {
    ZUL_LOG_DEBUG(kPlayerTarget, "Ignoring audio packet {} without bytes", zul_audio_packet_get_index(packet));
    g_bytes_unref(bytes);
    return;
  }
  // The app source takes over the buffer whether or not it accepts it, so the buffer must not be
  // touched or unreferenced afterwards.
  auto push = [&](GstBuffer *buffer) {
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(d.src), buffer);
    if (flow != GST_FLOW_OK)
      ZUL_LOG_WARN(kPlayerTarget, "Could not push the audio buffer: {}", gst_flow_get_name(flow));
    return flow == GST_FLOW_OK;
  };
  // The Opus header packets go to the decoder without a PTS and past the scheduler, since they
  // hold no audio. The size test comes first so that memcmp never reads past a short packet.
  if (size >= 8 && (std::memcmp(data, "OpusHead", 8) == 0 || std::memcmp(data, "OpusTags", 8) == 0)) {
    // The buffer holds its own reference to the bytes, so ours is dropped in either case.
    push(gst_buffer_new_wrapped_bytes(bytes));
    g_bytes_unref(bytes);
    return;
  }

  const std::int64_t now = d.monotonic();
  // The sink has a base time once a playing pipeline has given it a clock.
  // Zero is a valid base time: a capture source's clock (the pipeline picks
  // it when the microphone runs) reads 0 when the pipeline starts playing.
  GstClock *clock = gst_element_get_clock(d.sink_element);
  if (clock == nullptr) {
    ZUL_LOG_WARN(kPlayerTarget, "invalid playback base clock - pipeline is not playing?");
    g_bytes_unref(bytes);
    return;
  }
  const GstClockTime base_time = gst_element_get_base_time(d.sink_element);
  if (base_time != d.last_base_time) {
    // After a start the field is 0, so the first base time is taken up without a warning; a later
    // change means the time origin moved while playing.
    if (d.last_base_time != 0) ZUL_LOG_WARN(kPlayerTarget, "playback base clock changed mid-playback");
    d.last_base_time = base_time;
    // The scheduler's planned times count from the old base time and would be off by the
    // difference.
    player_restart_scheduler(d);
  }
  const GstClockTime clock_now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  // Both values are unsigned: with the clock behind the base time, the subtraction below would
  // wrap to a huge running time.
  if (!GST_CLOCK_TIME_IS_VALID(clock_now) || clock_now < base_time) {
    ZUL_LOG_WARN(kPlayerTarget, "invalid playback clock - pipeline is not playing?");
    g_bytes_unref(bytes);
    return;
  }
  // `now` is in microseconds, the running time in nanoseconds: clock 5 s and base time 3 s give
  // 2000000000.
  const auto decision = d.scheduler.schedule(now, clock_now - base_time, timestamp, data, size);
  if (!decision.play) {
    // After a drop the order check starts afresh, so the next packet is judged by the scheduler
    // alone.
    d.last_packet_timestamp = 0;
    g_bytes_unref(bytes);
    return;
  }
  // With 1048000 bytes waiting, a packet of 576 just fits the 1048576 allowed, while one of 577 is
  // dropped and counted.
  if (gst_app_src_get_current_level_bytes(GST_APP_SRC(d.src)) + size > kPlayerSourceMaxBytes) {
    d.scheduler.count_drop();
    d.last_packet_timestamp = 0;
    g_bytes_unref(bytes);
    return;
  }
  GstBuffer *buffer = gst_buffer_new_wrapped_bytes(bytes);
  g_bytes_unref(bytes);
  // The PTS is running time, the scale on which the sink waits.
  GST_BUFFER_PTS(buffer) = decision.pts_ns;
  GST_BUFFER_DURATION(buffer) = decision.duration_ns;
  GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, kPlayerMetaName);
  // Has to be filled in before the push, which gives the buffer away. The probe reads "pkt_ts" and
  // "source_time" back under the same names and types.
  if (meta != nullptr)
    gst_structure_set(gst_custom_meta_get_structure(meta), "pkt_ts", G_TYPE_INT64, timestamp, "source_time",
                      G_TYPE_INT64, now, "pkt_id", G_TYPE_INT64, zul_audio_packet_get_index(packet), nullptr);
  // Counted only if the source accepted the buffer, because only then will the probe subtract it
  // again.
  if (push(buffer)) d.scheduler.queued_time()->fetch_add(static_cast<std::int32_t>(d.scheduler.last_duration_us()));
}

PlaybackPosition playback_position(ZulAudioPlayer *self) {
  ZulAudioPlayerPrivate &d = player_data(self);
  if (d.pipeline.run != PlayerRunState::Playing || d.sink_element == nullptr) return {};
  const std::optional<PlayerInjectedPacket> newest = d.newest_injected->get();
  if (!newest) return {};
  gint64 position = 0;
  // The sink may not know its position yet; this is reported as nothing new rather than as an
  // error.
  if (!gst_element_query_position(d.sink_element, GST_FORMAT_TIME, &position) || position < 0)
    return {PlaybackPosition::Kind::NoNewPosition, 0};
  const auto pos = static_cast<guint64>(position);
  if (pos == d.last_position) return {PlaybackPosition::Kind::NoNewPosition, 0};
  // A sink whose buffers come late (or that ran dry) holds its position at
  // the end of the newest one: still a point of the stream. Past it the
  // position belongs to no buffer the player knows.
  if (pos > newest->pts + newest->duration) return {PlaybackPosition::Kind::NoNewPosition, 0};
  // Remembered only once a position is really returned, so a rejected one is judged again next
  // time.
  d.last_position = pos;
  // Shifts the sink's position onto the packet's time scale. A newest buffer with timestamp
  // 5000000 us and PTS 2000000000 ns, and a position of 2005000000 ns, give 5000000 - 2000000 +
  // 2005000 = 5005000 us. A position before that PTS gives an earlier time in the same way.
  return {PlaybackPosition::Kind::Position, newest->packet_timestamp - static_cast<std::int64_t>(newest->pts / 1000) +
                                                static_cast<std::int64_t>(pos / 1000)};
}

wuk::Result<std::string, std::string> launch_description(ZulAudioPlayer *self) {
  // Builds the text from the present settings without touching the pipeline, so it also works
  // before a setup.
  return player_launch_description(player_data(self));
}

std::string caps_text(unsigned channels, unsigned rate) { return player_caps_text(channels, rate); }

void set_monotonic_clock(ZulAudioPlayer *self, std::function<std::int64_t()> clock) {
  player_data(self).monotonic = std::move(clock);
}

const char *pending_discontinuity(ZulAudioPlayer *self) {
  return audio::audio_discontinuity_name(player_data(self).scheduler.discontinuity());
}
std::uint64_t ideal_delay_ns(ZulAudioPlayer *self) { return player_data(self).scheduler.ideal_delay_ns(); }
std::uint64_t next_pts_ns(ZulAudioPlayer *self) { return player_data(self).scheduler.next_pts_ns(); }
std::int32_t queued_time_us(ZulAudioPlayer *self) { return player_data(self).scheduler.queued_time()->load(); }
std::uint64_t sink_buffer_us(ZulAudioPlayer *self) { return player_data(self).sink_buffer_us; }
// Borrowed and null before a setup; it is valid only until the next setup or dispose.
GstElement *sink_element(ZulAudioPlayer *self) { return player_data(self).sink_element; }

}  // namespace zul::features::audio_player

// ---- C interface ------------------------------------------------------------

ZulAudioPlayer *zul_audio_player_new(void) {
  return ZUL_AUDIO_PLAYER(g_object_new(ZUL_TYPE_AUDIO_PLAYER, nullptr));
}

gboolean zul_audio_player_setup(ZulAudioPlayer *player, GError **error) {
  ZUL_REQUIRE_NON_NULL(player);
  auto done = zul::features::audio_player::setup(player);
  if (done) return TRUE;
  // Ownership of the error passes to the caller; with a null `error`, g_propagate_error frees it.
  g_propagate_error(error, done.error().release());
  return FALSE;
}

void zul_audio_player_start(ZulAudioPlayer *player) {
  ZUL_REQUIRE_NON_NULL(player);
  ZulAudioPlayerPrivate &d = player_data(player);
  const bool started = zul::features::audio::audio_bin_start(kPlayerKind, d.pipeline, [&d] {
    ZUL_LOG_INFO(kPlayerTarget, "Starting audio player with volume = {}.", d.volume);
    // Forgets what belonged to the last run: its base time would cause a false "changed
    // mid-playback" warning, its schedule no longer fits, and its newest buffer would yield a
    // position before anything has been played.
    d.last_base_time = 0;
    player_restart_scheduler(d);
    d.newest_injected->reset();
  });
  // Volume changes made while stopped were only stored, so the element gets the current value now.
  if (started) player_apply_volume(d);
}

void zul_audio_player_stop(ZulAudioPlayer *player) {
  ZUL_REQUIRE_NON_NULL(player);
  // The bin and its elements are kept, so a later start needs no new setup.
  zul::features::audio::audio_bin_stop(kPlayerKind, player_data(player).pipeline);
}

gboolean zul_audio_player_is_started(ZulAudioPlayer *player) {
  ZUL_REQUIRE_NON_NULL(player);
  // Starting counts as started, although no buffer may have been played yet.
  return player_data(player).pipeline.run != PlayerRunState::Stopped;
}

void zul_audio_player_push_packet(ZulAudioPlayer *player, ZulAudioPacket *packet) {
  ZUL_REQUIRE_NON_NULL(player);
  ZUL_REQUIRE_NON_NULL(packet);
  // push_packet consumes a reference, so it gets one of its own and the caller keeps theirs.
  zul::features::audio_player::push_packet(player, zul_audio_packet_ref(packet));
}

guint zul_audio_player_get_dropped(ZulAudioPlayer *player) {
  ZUL_REQUIRE_NON_NULL(player);
  // Reading resets the count: each call returns the drops since the previous one.
  return player_data(player).scheduler.get_dropped_and_reset();
}

void zul_audio_player_set_buffer_time(ZulAudioPlayer *player, guint ms) {
  ZUL_REQUIRE_NON_NULL(player);
  // A value out of range is logged and leaves the old setting in place; 0 is accepted and selects
  // the default.
  g_return_if_fail(ms <= 1000);
  g_object_set(player, "buffer-time", ms, nullptr);
}

void zul_audio_player_set_buffer_resync_interval(ZulAudioPlayer *player, guint ms) {
  ZUL_REQUIRE_NON_NULL(player);
  g_object_set(player, "buffer-resync-interval", ms, nullptr);
}

void zul_audio_player_set_sample_rate(ZulAudioPlayer *player, guint rate) {
  ZUL_REQUIRE_NON_NULL(player);
  g_return_if_fail(rate >= 8000 && rate <= 96000);
  g_object_set(player, "sample-rate", rate, nullptr);
}

void zul_audio_player_set_num_channels(ZulAudioPlayer *player, guint channels) {
  ZUL_REQUIRE_NON_NULL(player);
  // Admits 1 to 8 like the property, but only 2, 4, 6 and 8 have caps: with 3 the setup fails with
  // "Unsupported number of channels (3)".
  g_return_if_fail(channels >= 1 && channels <= 8);
  g_object_set(player, "num-channels", channels, nullptr);
}

void zul_audio_player_set_sink_buffer(ZulAudioPlayer *player, guint ms) {
  ZUL_REQUIRE_NON_NULL(player);
  // Goes through the property's clamp, so anything below 40 ms becomes 40 ms.
  g_object_set(player, "sink-buffer", ms, nullptr);
}

void zul_audio_player_set_volume(ZulAudioPlayer *player, gdouble volume) {
  ZUL_REQUIRE_NON_NULL(player);
  // NaN fails both comparisons and is refused here, before it could reach the clamp.
  g_return_if_fail(volume >= 0.0 && volume <= 1.0);
  g_object_set(player, "volume", volume, nullptr);
}
