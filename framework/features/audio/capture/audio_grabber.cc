// ZulAudioGrabber: the capture bin (source, optional echo canceller,
// converter, resampler, optional level and cutter, Opus encoder, app sink)
// on an audio engine; encoded buffers become audio packets on the main
// context, stamped with the capture time the source pad recorded.
#include <gio/gio.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <wuk/runtime/main_context.h>
#include <wuk/runtime/task.h>
#include <zul/core/fatal.hpp>
#include <zul/core/gobject.hpp>
#include <zul/core/main-context.hpp>
#include <zul/log.hpp>
#include <zul/zul-audio-enum-types.h>
#include <zul/zul-audio-grabber.h>

#include "capture/audio_grabber_ops.h"
#include "playback/audio_bin.h"
#include "playback/audio_channel_masks.h"
#include "playback/audio_handoff_queue.h"

namespace {

using zul::features::audio::AudioBinKind;
using zul::features::audio::AudioBinRun;
using zul::features::audio::AudioBusSeen;
using zul::features::audio::AudioEngine;
using zul::features::audio::AudioHandoffQueue;
using zul::features::audio::ErrorPtr;
using GrabberRunState = zul::features::audio::AudioRunState;

// Records audio through a GStreamer bin written as launch text and hands Opus packets out through
// a GObject signal. Setup builds the text from the current settings, adds the bin to an engine,
// puts probes on the source pad and spawns a receive task. After that the source probe stamps raw
// buffers, the app sink callback queues encoded ones with their arrival time, and the task turns
// them into packets on the main context. The queue is the hand-over from GStreamer's streaming
// thread. Settings changed after setup do not reach the bin already built.
constexpr const char *kGrabberTarget = "ZUL:audio";
constexpr AudioBinKind kGrabberKind{kGrabberTarget, "grabber", "Grabber"};
// The stamp probe writes this meta and grabber_create_packet looks it up, both by this name, after
// class_init has registered it.
constexpr const char *kGrabberMetaName = "zul-audio-in-meta";

struct GrabberBufferUnref {
  void operator()(GstBuffer *buffer) const noexcept { gst_buffer_unref(buffer); }
};
// Owns one buffer reference, so an entry discarded unread still releases its buffer. The time is
// monotonic microseconds taken in the sink callback, which keeps delays on the main context out of
// it.
struct GrabberPending {
  std::unique_ptr<GstBuffer, GrabberBufferUnref> buffer;
  std::int64_t sink_time = 0;
};
using GrabberQueue = AudioHandoffQueue<GrabberPending>;

// Holds C++ members inside GObject's raw private memory, so init must construct it and finalize
// must destroy it.
struct ZulAudioGrabberPrivate {
  std::optional<std::string> source = std::string("pulsesrc");
  std::optional<std::string> echo_probe_name;
  // Owned reference to the latest emitted audio packet; silence notices borrow its bytes.
  ZulAudioPacket *last_packet = nullptr;
  // Last number handed out. Audio packets and silence notices share the sequence, and the first
  // after a start is 1.
  std::int64_t index = 0;
  // The run state and the engine the bin runs on.
  AudioBinRun pipeline;
  // Owned reference, given back in grabber_clear_pipeline.
  GstElement *bin = nullptr;
  guint sample_rate = 48000;
  guint device_channels = 0;
  guint num_channels = 2;
  // In kbit/s; 0 derives the rate from the channel count.
  guint bitrate = 0;
  // In milliseconds, stored as given and rounded to an encoder size only when the launch text is
  // built.
  guint frame_length = 40;
  // In milliseconds; 0 leaves the level and cutter elements out of the bin.
  guint silence_length = 5000;
  guint flags = 0;
  // Shared with the app sink callback and the receive task, so either may still hold it after this
  // share is dropped.
  std::shared_ptr<GrabberQueue> queue;
};

}  // namespace

struct _ZulAudioGrabber {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(ZulAudioGrabber, zul_audio_grabber, G_TYPE_OBJECT)

namespace {

enum {
  GRABBER_PROP_0,
  GRABBER_PROP_SOURCE,
  GRABBER_PROP_SAMPLE_RATE,
  GRABBER_PROP_DEVICE_CHANNELS,
  GRABBER_PROP_NUM_CHANNELS,
  GRABBER_PROP_BITRATE,
  GRABBER_PROP_FRAME_LENGTH,
  GRABBER_PROP_SILENCE_LENGTH,
  GRABBER_PROP_FLAGS,
  GRABBER_N_PROPS
};
GParamSpec *grabber_properties[GRABBER_N_PROPS];

enum { GRABBER_SIGNAL_NEW_SAMPLE, GRABBER_SIGNAL_PIPELINE_FAIL, GRABBER_N_SIGNALS };
guint grabber_signals[GRABBER_N_SIGNALS];

ZulAudioGrabberPrivate &grabber_data(ZulAudioGrabber *self) {
  return *static_cast<ZulAudioGrabberPrivate *>(zul_audio_grabber_get_instance_private(self));
}

// Takes down whatever was built before. Queue and bin are checked and nulled, so setup and a
// repeated dispose can both call it without knowing the state.
void grabber_clear_pipeline(ZulAudioGrabberPrivate &d) {
  zul::features::audio::audio_bin_release(kGrabberKind, d.pipeline);
  if (d.queue) {
    // Closing is needed as well as dropping the share: the receive task holds its own share and
    // would otherwise go on waiting.
    d.queue->close();
    d.queue.reset();
  }
  if (d.bin != nullptr) {
    gst_object_unref(d.bin);
    d.bin = nullptr;
  }
}

// ---- launch description -----------------------------------------------------

const char *grabber_channel_mask(guint channels) {
  return zul::features::audio::kAudioChannelMaskTexts.c_str(channels, nullptr);
}

// Each optional part brings its own link marks, so leaving one out still gives a valid chain. The
// element names matter: grabber_build finds the two ends of the bin through grabber_src and
// grabber_sink.
std::string grabber_launch_description(const ZulAudioGrabberPrivate &d) {
  // The source text is pasted in unquoted and the two properties are appended, so they apply to
  // its last element: "pulsesrc" becomes "pulsesrc do-timestamp=true name=grabber_src". The
  // timestamps are needed later, since a buffer without one yields no packet.
  std::string text = d.source.value_or("");
  text += " do-timestamp=true name=grabber_src";
  // A channel count with no mask text adds no filter, and the source negotiates its own layout.
  if (const char *mask = grabber_channel_mask(d.device_channels))
    text += fmt::format(" ! audio/x-raw,channels={},channel-mask=(bitmask)0x{}", d.device_channels, mask);
  text += " ! ";
  // The probe name must be that of an echo probe element in the playback path, from which the
  // canceller takes its reference signal.
  if (d.echo_probe_name)
    text += fmt::format(
        "webrtcdsp name=grabber_webrtcdsp probe={} echo-cancel=true high-pass-filter=true noise-suppression=false "
        "gain-control=false !",
        *d.echo_probe_name);
  text += fmt::format(
      " queue name=grabber_queue ! audioconvert name=grabber_convert  ! audioresample name=grabber_resample ! "
      "audio/x-raw,format=S16LE,layout=interleaved,rate={},channels={} ! ",
      d.sample_rate, d.num_channels);
  // The level element attaches the meta that grabber_create_packet reads, and the cutter posts the
  // messages that announce silence. Without them packets carry level 0 and no silence is detected.
  // The run length is in nanoseconds: 5000 ms becomes 5000000000, which overflows 32 bits, hence
  // the cast before multiplying.
  if (d.silence_length != 0)
    text += fmt::format(
        "level audio-level-meta=true post-messages=false ! cutter threshold-dB=-90 leaky=true pre-length=5000000 "
        "run-length={} name=grabber_cutter ! ",
        static_cast<guint64>(d.silence_length) * 1000000u);
  // A set bitrate of 96 gives 96000 bit/s; with 0, two channels give 64000 and six give 192000.
  const guint bits = d.bitrate != 0 ? d.bitrate * 1000u : d.num_channels * 32000u;
  // With sync off the sink hands buffers over as they arrive instead of waiting for the clock to
  // reach their timestamps.
  text += fmt::format(
      " opusenc frame-size={} bitrate={} {} name=grabber_encoder ! appsink caps=\"audio/x-opus\" sync=false "
      "async=false name=grabber_sink",
      zul::features::audio_grabber::opus_frame_size(d.frame_length), bits,
      (d.flags & ZUL_AUDIO_GRABBER_FLAG_VOICE_PROFILE) != 0 ? "audio-type=voice" : "");
  return text;
}

// ---- packets ----------------------------------------------------------------

void grabber_emit(ZulAudioGrabber *self, ZulAudioPacket *packet) {
  g_signal_emit(self, grabber_signals[GRABBER_SIGNAL_NEW_SAMPLE], 0, packet);
}

// Keeps a buffer mapped for as long as a GBytes points into it, so the encoded data is not copied.
// It does not depend on the grabber and may outlive it.
struct GrabberMapped {
  GstBuffer *buffer;
  GstMapInfo map;
};

void grabber_release_mapped(gpointer data) {
  auto *mapped = static_cast<GrabberMapped *>(data);
  // Unmapping must come before the unref, which may free the buffer.
  gst_buffer_unmap(mapped->buffer, &mapped->map);
  gst_buffer_unref(mapped->buffer);
  delete mapped;
}

// None when the buffer cannot become a packet (no presentation time, no
// usable capture meta, not mappable).
ZulAudioPacket *grabber_create_packet(ZulAudioGrabberPrivate &d, GstBuffer *buffer, std::int64_t sink_time) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return nullptr;
  // Starting from the sink time means a stamp counts only if it is strictly earlier than the
  // buffer's arrival.
  std::int64_t smallest_ts = sink_time;
  std::int64_t capture_time = 0;
  bool have_capture = false;
  guint8 level = 0;
  const GstMetaInfo *capture_info = gst_meta_get_info(kGrabberMetaName);
  gpointer state = nullptr;
  // One encoded buffer can carry the metas of several raw buffers, so the loop picks the earliest
  // stamp and the lowest level among them.
  while (GstMeta *meta = gst_buffer_iterate_meta(buffer, &state)) {
    if (meta->info->api == GST_AUDIO_LEVEL_META_API_TYPE) {
      const guint8 meta_level = reinterpret_cast<GstAudioLevelMeta *>(meta)->level;
      // Level 0 stands for "none yet": subtracting 1 wraps it to 255, so the first reading is
      // accepted. Readings of 40, 25 and 60 give 40, then 25 (39 >= 25), and 60 is refused (24 <
      // 60). The meta counts decibels below full scale, so the lowest is the loudest.
      if (static_cast<guint8>(level - 1) >= meta_level) level = meta_level;
    } else if (capture_info != nullptr && meta->info == capture_info) {
      const GstStructure *s = gst_custom_meta_get_structure(reinterpret_cast<GstCustomMeta *>(meta));
      gint64 ts = 0, pts = 0, duration = 0;
      if (!gst_structure_get_int64(s, "ts", &ts) || !gst_structure_get_int64(s, "pts", &pts) ||
          !gst_structure_get_int64(s, "duration", &duration))
        continue;
      if (ts < smallest_ts) {
        // The stamp was taken when the raw buffer was complete, so ts - (pts + duration) is the
        // offset from stream time to the monotonic clock; adding this buffer's own timestamp, in
        // microseconds, gives its capture time. With ts 10050000, pts 2000000 and duration 10000
        // the offset is 8040000, and a timestamp of 2000000000 ns gives 10040000.
        capture_time = ts - (pts + duration) + static_cast<std::int64_t>(GST_BUFFER_PTS(buffer) / 1000);
        smallest_ts = ts;
        have_capture = true;
      }
    }
  }
  // Reached when no stamp is attached, complete and earlier than the sink time.
  if (!have_capture) {
    ZUL_LOG_WARN(kGrabberTarget, "Dropping captured buffer without a capture time");
    return nullptr;
  }
  // The extra reference belongs to the mapping, because the caller drops its own once the packet
  // is made.
  auto *mapped = new GrabberMapped{gst_buffer_ref(buffer), {}};
  if (!gst_buffer_map(buffer, &mapped->map, GST_MAP_READ)) {
    gst_buffer_unref(mapped->buffer);
    delete mapped;
    return nullptr;
  }
  GBytes *bytes = g_bytes_new_with_free_func(mapped->map.data, mapped->map.size, &grabber_release_mapped, mapped);
  // Counted only after the mapping succeeded, so dropped buffers leave no gap in the numbering.
  ++d.index;
  ZulAudioPacket *packet =
      zul_audio_packet_new_full(bytes, capture_time, d.index, smallest_ts, sink_time, static_cast<gfloat>(level));
  g_bytes_unref(bytes);
  return packet;
}

// Holds the grabber only weakly while it waits and takes a strong reference per buffer, so a
// suspended task does not keep the grabber alive. It ends when the queue yields nothing, the
// grabber is gone or it has been stopped.
wuk::rt::Task<void> grabber_receive_task(std::shared_ptr<GrabberQueue> queue, std::shared_ptr<GWeakRef> weak) {
  for (;;) {
    auto next = queue->next();
    std::optional<GrabberPending> pending = co_await std::move(next);
    if (!pending) break;
    auto *self = static_cast<ZulAudioGrabber *>(g_weak_ref_get(weak.get()));
    if (self == nullptr) break;
    ZulAudioGrabberPrivate &d = grabber_data(self);
    // A buffer that was still queued when the grabber stopped is dropped here, not emitted after
    // the stop.
    if (d.pipeline.run == GrabberRunState::Stopped) {
      g_object_unref(self);
      break;
    }
    // The signal goes out before last_packet changes, so a handler that stops the grabber gets a
    // silence notice with the previous packet's bytes. The strong reference on self keeps the
    // private data valid through such handlers. Afterwards last_packet takes over the reference
    // from creation.
    if (ZulAudioPacket *packet = grabber_create_packet(d, pending->buffer.get(), pending->sink_time)) {
      grabber_emit(self, packet);
      if (d.last_packet != nullptr) zul_audio_packet_unref(d.last_packet);
      d.last_packet = packet;
    }
    g_object_unref(self);
  }
}

// Runs on a streaming thread, so it touches the queue and not the grabber's private data. A failed
// pull still returns OK, because an error value here would stop the stream.
GstFlowReturn grabber_on_new_sample(GstAppSink *sink, gpointer data) {
  auto *queue = static_cast<GrabberQueue *>(data);
  // Read before the pull so that it marks the arrival; it becomes the packet's sink time.
  const std::int64_t now = g_get_monotonic_time();
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) {
    if (!gst_app_sink_is_eos(sink)) ZUL_LOG_WARN(kGrabberTarget, "Could not pull sample");
    return GST_FLOW_OK;
  }
  // The sample owns its buffer, so the queue entry needs a reference of its own before the sample
  // is released.
  if (GstBuffer *buffer = gst_sample_get_buffer(sample))
    queue->push_displacing(GrabberPending{std::unique_ptr<GstBuffer, GrabberBufferUnref>(gst_buffer_ref(buffer)), now});
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The app sink's user data is a heap-allocated shared_ptr; this destroy notify gives up the sink's
// share of the queue.
void grabber_free_queue_ref(gpointer data) { delete static_cast<std::shared_ptr<GrabberQueue> *>(data); }

GstFlowReturn grabber_on_new_sample_shared(GstAppSink *sink, gpointer data) {
  return grabber_on_new_sample(sink, static_cast<std::shared_ptr<GrabberQueue> *>(data)->get());
}

// Logs the first caps event and then removes itself; other events pass through and leave it
// installed.
GstPadProbeReturn grabber_caps_probe(GstPad *, GstPadProbeInfo *info, gpointer) {
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps *caps = nullptr;
  gst_event_parse_caps(event, &caps);
  gchar *text = caps != nullptr ? gst_caps_to_string(caps) : g_strdup("");
  ZUL_LOG_INFO(kGrabberTarget, "Audio source capabilities: {}", text);
  g_free(text);
  return GST_PAD_PROBE_REMOVE;
}

// Runs on the source pad, before conversion and encoding, and so records the clock as near to the
// capture as the bin allows.
GstPadProbeReturn grabber_stamp_probe(GstPad *, GstPadProbeInfo *info, gpointer) {
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  // This consumes the old reference and may return a different buffer, so the result has to be
  // stored back in the probe info for the pad to push it on.
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  if (GstCustomMeta *meta = gst_buffer_add_custom_meta(buffer, kGrabberMetaName)) {
    // Nanoseconds are cut to microseconds to match the monotonic clock stored as "ts"; an invalid
    // time or duration is recorded as 0.
    const gint64 pts = GST_BUFFER_PTS_IS_VALID(buffer) ? static_cast<gint64>(GST_BUFFER_PTS(buffer) / 1000) : 0;
    const gint64 duration =
        GST_BUFFER_DURATION_IS_VALID(buffer) ? static_cast<gint64>(GST_BUFFER_DURATION(buffer) / 1000) : 0;
    gst_structure_set(gst_custom_meta_get_structure(meta), "pts", G_TYPE_INT64, pts, "duration", G_TYPE_INT64,
                      duration, "ts", G_TYPE_INT64, g_get_monotonic_time(), nullptr);
  }
  return GST_PAD_PROBE_OK;
}

// ---- bus --------------------------------------------------------------------

void grabber_on_bus_message(ZulAudioGrabber *self, GstElement *bin, GstMessage *message) {
  ZulAudioGrabberPrivate &d = grabber_data(self);
  // The engine hands every bin each error: only those of this bin count.
  if (!zul::features::audio::audio_message_from_bin(GST_MESSAGE_SRC(message), bin)) return;
  const AudioBusSeen seen =
      zul::features::audio::audio_bin_bus_message(kGrabberKind, d.pipeline, bin, message, [self](GError *error) {
        // Stopping first puts any silence notice ahead of the failure signal.
        zul_audio_grabber_stop(self);
        g_signal_emit(self, grabber_signals[GRABBER_SIGNAL_PIPELINE_FAIL], 0, error);
      });
  if (seen != AudioBusSeen::Other) return;
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT: {
      // Element messages may still be waiting on the bus after a stop; they must not raise another
      // silence notice.
      if (d.pipeline.run == GrabberRunState::Stopped) return;
      const GstStructure *s = gst_message_get_structure(message);
      if (s == nullptr || !gst_structure_has_name(s, "cutter")) return;
      gboolean above = FALSE;
      if (!gst_structure_get_boolean(s, "above", &above)) return;
      if (above) {
        ZUL_LOG_DEBUG(kGrabberTarget, "Silence finished");
        return;
      }
      ZUL_LOG_DEBUG(kGrabberTarget, "Silence detected");
      // Flushing discards data still held inside the bin. FALSE keeps the running time, so later
      // timestamps continue instead of starting again from zero.
      gst_element_send_event(bin, gst_event_new_flush_start());
      gst_element_send_event(bin, gst_event_new_flush_stop(FALSE));
      zul::features::audio_grabber::notify_silence_start(self);
      return;
    }
    default:
      return;
  }
}

// ---- setup ------------------------------------------------------------------

// Builds the bin and adds it through `add_bin`.
wuk::Result<GstElement *, ErrorPtr> grabber_build(ZulAudioGrabber *self, const zul::features::audio::AudioAddBin &add_bin) {
  ZulAudioGrabberPrivate &d = grabber_data(self);
  // A repeated setup replaces the old bin, queue and task.
  grabber_clear_pipeline(d);
  auto parsed = zul::features::audio::audio_bin_parse(kGrabberKind, grabber_launch_description(d), "grabber_src",
                                                      "grabber_sink");
  if (!parsed) return wuk::err(std::move(parsed.error()));
  zul::features::audio::AudioBinEnds ends = parsed.value();
  GstElement *bin = ends.bin;
  GstElement *src = ends.src;
  GstElement *sink = ends.sink;
  // One weak reference serves both the bus callback and the receive task, so neither the engine
  // nor the task keeps the grabber alive.
  auto weak = zul::shared_weak_ref(self);
  auto added = add_bin(bin, zul::features::audio::audio_bus_callback(weak, &grabber_on_bus_message));
  if (!added) {
    ends.release();
    return wuk::err(std::move(added.error()));
  }
  auto queue = std::make_shared<GrabberQueue>(100);
  if (!GST_IS_APP_SINK(sink)) {
    ends.release();
    return wuk::err(zul::features::audio::audio_failed_error("grabber_sink is not an Appsink"));
  }
  // Zeroed because the sink reads the whole struct; callbacks not set here must be null.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &grabber_on_new_sample_shared;
  // The sink gets its own share of the queue, so a callback running during teardown still has a
  // valid queue.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new std::shared_ptr<GrabberQueue>(queue),
                             &grabber_free_queue_ref);
  // Spawned on the main context, which is where new-sample is therefore emitted for captured
  // audio.
  wuk::rt::spawn_local(zul::main_context(), grabber_receive_task(queue, weak));
  if (GstPad *pad = gst_element_get_static_pad(src, "src")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &grabber_caps_probe, nullptr, nullptr);
    // Packets depend on this probe: without its stamp, grabber_create_packet drops the buffer.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &grabber_stamp_probe, nullptr, nullptr);
    gst_object_unref(pad);
  }
  // Only the two ends are released; the bin's reference moves into the private data.
  gst_object_unref(src);
  gst_object_unref(sink);
  d.queue = queue;
  d.bin = bin;
  return bin;
}

// ---- properties -------------------------------------------------------------

void grabber_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  ZulAudioGrabberPrivate &d = grabber_data(ZUL_AUDIO_GRABBER(object));
  // For the properties installed with explicit notify: GObject then sends no notification itself,
  // so this sends one, and only on a change. Setting a frame length of 40 over 40 is silent.
  auto store_notify = [&](guint &slot) {
    const guint v = g_value_get_uint(value);
    if (slot == v) return;
    slot = v;
    g_object_notify_by_pspec(object, pspec);
  };
  switch (id) {
    case GRABBER_PROP_SOURCE: {
      const gchar *s = g_value_get_string(value);
      d.source = s != nullptr ? std::optional<std::string>(s) : std::nullopt;
      break;
    }
    case GRABBER_PROP_SAMPLE_RATE: store_notify(d.sample_rate); break;
    case GRABBER_PROP_DEVICE_CHANNELS: d.device_channels = g_value_get_uint(value); break;
    case GRABBER_PROP_NUM_CHANNELS: store_notify(d.num_channels); break;
    case GRABBER_PROP_BITRATE: d.bitrate = g_value_get_uint(value); break;
    case GRABBER_PROP_FRAME_LENGTH: store_notify(d.frame_length); break;
    case GRABBER_PROP_SILENCE_LENGTH: d.silence_length = g_value_get_uint(value); break;
    // Bits other than the voice profile are discarded.
    case GRABBER_PROP_FLAGS: d.flags = g_value_get_flags(value) & ZUL_AUDIO_GRABBER_FLAG_VOICE_PROFILE; break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void grabber_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  ZulAudioGrabberPrivate &d = grabber_data(ZUL_AUDIO_GRABBER(object));
  switch (id) {
    case GRABBER_PROP_SOURCE: g_value_set_string(value, d.source ? d.source->c_str() : nullptr); break;
    case GRABBER_PROP_SAMPLE_RATE: g_value_set_uint(value, d.sample_rate); break;
    case GRABBER_PROP_DEVICE_CHANNELS: g_value_set_uint(value, d.device_channels); break;
    case GRABBER_PROP_NUM_CHANNELS: g_value_set_uint(value, d.num_channels); break;
    case GRABBER_PROP_BITRATE: g_value_set_uint(value, d.bitrate); break;
    case GRABBER_PROP_FRAME_LENGTH: g_value_set_uint(value, d.frame_length); break;
    case GRABBER_PROP_SILENCE_LENGTH: g_value_set_uint(value, d.silence_length); break;
    case GRABBER_PROP_FLAGS: g_value_set_flags(value, d.flags); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// GObject may run dispose more than once, so the packet pointer is nulled after its release.
void grabber_dispose(GObject *object) {
  ZulAudioGrabberPrivate &d = grabber_data(ZUL_AUDIO_GRABBER(object));
  ZUL_LOG_DEBUG(kGrabberTarget, "Disposing audio grabber");
  grabber_clear_pipeline(d);
  if (d.last_packet != nullptr) {
    zul_audio_packet_unref(d.last_packet);
    d.last_packet = nullptr;
  }
  G_OBJECT_CLASS(zul_audio_grabber_parent_class)->dispose(object);
}

void grabber_finalize(GObject *object) {
  // Must precede the parent's finalize and the freeing of the instance, as the private memory goes
  // with it.
  zul::destroy_private<ZulAudioGrabberPrivate>(zul_audio_grabber_get_instance_private(ZUL_AUDIO_GRABBER(object)));
  G_OBJECT_CLASS(zul_audio_grabber_parent_class)->finalize(object);
}

}  // namespace

static void zul_audio_grabber_init(ZulAudioGrabber *self) {
  // Init runs before the construct properties are set, so the setters find constructed members.
  zul::construct_private<ZulAudioGrabberPrivate>(zul_audio_grabber_get_instance_private(self));
}

static void zul_audio_grabber_class_init(ZulAudioGrabberClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = grabber_set_property;
  object_class->get_property = grabber_get_property;
  object_class->dispose = grabber_dispose;
  object_class->finalize = grabber_finalize;
  // Construct properties are set on every new object, so the defaults given here are assigned over
  // the field initialisers and the two should agree.
  const auto plain = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
  const auto explicit_notify = static_cast<GParamFlags>(plain | G_PARAM_EXPLICIT_NOTIFY);
  grabber_properties[GRABBER_PROP_SOURCE] = g_param_spec_string("source", nullptr, nullptr, "pulsesrc", plain);
  grabber_properties[GRABBER_PROP_SAMPLE_RATE] =
      g_param_spec_uint("sample-rate", nullptr, nullptr, 8000, 48000, 48000, explicit_notify);
  grabber_properties[GRABBER_PROP_DEVICE_CHANNELS] =
      g_param_spec_uint("device-channels", nullptr, nullptr, 0, 8, 0, plain);
  grabber_properties[GRABBER_PROP_NUM_CHANNELS] =
      g_param_spec_uint("num-channels", nullptr, nullptr, 2, 8, 2, explicit_notify);
  grabber_properties[GRABBER_PROP_BITRATE] = g_param_spec_uint("bitrate", nullptr, nullptr, 0, 256, 0, plain);
  grabber_properties[GRABBER_PROP_FRAME_LENGTH] =
      g_param_spec_uint("frame-length", nullptr, nullptr, 2, 60, 40, explicit_notify);
  grabber_properties[GRABBER_PROP_SILENCE_LENGTH] =
      g_param_spec_uint("silence-length", nullptr, nullptr, 0, G_MAXUINT, 5000, plain);
  grabber_properties[GRABBER_PROP_FLAGS] = g_param_spec_flags("flags", nullptr, nullptr, ZUL_TYPE_AUDIO_GRABBER_FLAGS,
                                                              ZUL_AUDIO_GRABBER_FLAG_NONE, plain);
  g_object_class_install_properties(object_class, GRABBER_N_PROPS, grabber_properties);
  grabber_signals[GRABBER_SIGNAL_NEW_SAMPLE] =
      g_signal_new("new-sample", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, ZUL_TYPE_AUDIO_PACKET);
  grabber_signals[GRABBER_SIGNAL_PIPELINE_FAIL] =
      g_signal_new("pipeline-fail", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
                   G_TYPE_NONE, 1, G_TYPE_ERROR);
  // The checking form of init reports failure instead of ending the process.
  if (gst_init_check(nullptr, nullptr, nullptr)) zul::features::audio::audio_register_meta(kGrabberMetaName);
}

// ---- C++ operations ---------------------------------------------------------

namespace zul::features::audio_grabber {

// Rounds down to the nearest size in the list: 59 gives 40 and 35 gives 20. Zero means the default
// of 40, and 1, below the smallest entry, gives 2.
unsigned opus_frame_size(unsigned ms) noexcept {
  if (ms == 0) return 40;
  constexpr unsigned kSizes[] = {60, 40, 20, 10, 5, 2};
  // The list must stay in descending order, since the first size that fits is returned.
  for (unsigned size : kSizes)
    if (ms >= size) return size;
  return 2;
}

// Writes the field directly, so unlike the property it sends no notification. Null leaves the
// source part of the launch text empty.
void set_source_string(ZulAudioGrabber *self, const char *source) {
  grabber_data(self).source = source != nullptr ? std::optional<std::string>(source) : std::nullopt;
}

// Takes effect at the next setup; null leaves the echo canceller out.
void set_echo_probe_name(ZulAudioGrabber *self, const char *name) {
  grabber_data(self).echo_probe_name = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

// Both setup functions pass the same grabber_build and differ only in the engine argument, so the
// bin is built alike.
wuk::Result<wuk::Ok, ErrorPtr> setup(ZulAudioGrabber *self) {
  return audio::audio_bin_setup(kGrabberKind, grabber_data(self).pipeline, nullptr,
                                [self](const audio::AudioAddBin &add) { return grabber_build(self, add); });
}

wuk::Result<wuk::Ok, ErrorPtr> setup_with_existing_engine(ZulAudioGrabber *self, AudioEngine &engine) {
  return audio::audio_bin_setup(kGrabberKind, grabber_data(self).pipeline, &engine,
                                [self](const audio::AudioAddBin &add) { return grabber_build(self, add); });
}

// Each call uses up a number, so it cannot serve to peek at the next one.
std::int64_t get_next_index(ZulAudioGrabber *self) { return ++grabber_data(self).index; }

// Tells listeners that sound has stopped by emitting a packet marked with level -1, which captured
// packets cannot have as theirs come from an unsigned byte. It is not kept as last_packet, so the
// next notice again refers to real audio.
void notify_silence_start(ZulAudioGrabber *self) {
  ZulAudioGrabberPrivate &d = grabber_data(self);
  const std::int64_t now = g_get_monotonic_time();
  const std::int64_t index = get_next_index(self);
  GBytes *bytes = nullptr;
  // Both branches end with a reference to release, so the single unref below fits either. Before
  // any audio the payload is one zero byte, not an empty block.
  if (d.last_packet != nullptr) {
    bytes = zul_audio_packet_get_bytes(d.last_packet);
  } else {
    const guint8 zero = 0;
    bytes = g_bytes_new(&zero, 1);
  }
  ZulAudioPacket *notice = zul_audio_packet_new_full(bytes, now, index, 0, 0, -1.0f);
  g_bytes_unref(bytes);
  grabber_emit(self, notice);
  zul_audio_packet_unref(notice);
}

ZulAudioPacket *create_packet(ZulAudioGrabber *self, GstBuffer *buffer, std::int64_t sink_time) {
  return grabber_create_packet(grabber_data(self), buffer, sink_time);
}

std::string launch_description(ZulAudioGrabber *self) { return grabber_launch_description(grabber_data(self)); }

}  // namespace zul::features::audio_grabber

// ---- C interface ------------------------------------------------------------

ZulAudioGrabber *zul_audio_grabber_new(void) {
  return ZUL_AUDIO_GRABBER(g_object_new(ZUL_TYPE_AUDIO_GRABBER, nullptr));
}

gboolean zul_audio_grabber_setup(ZulAudioGrabber *grabber, GError **error) {
  ZUL_REQUIRE_NON_NULL(grabber);
  auto done = zul::features::audio_grabber::setup(grabber);
  if (done) return TRUE;
  // Ownership of the error passes to GLib, which frees it if the caller gave no place for it.
  g_propagate_error(error, done.error().release());
  return FALSE;
}

void zul_audio_grabber_start(ZulAudioGrabber *grabber) {
  ZUL_REQUIRE_NON_NULL(grabber);
  ZulAudioGrabberPrivate &d = grabber_data(grabber);
  const bool started = zul::features::audio::audio_bin_start(kGrabberKind, d.pipeline, [&d] {
    ZUL_LOG_INFO(kGrabberTarget, "Starting audio grabber.");
    // Numbering restarts with each run, so an index identifies a packet only within one run.
    d.index = 0;
  });
  if (started) ZUL_LOG_INFO(kGrabberTarget, "Triggered grabber bin start");
}

void zul_audio_grabber_stop(ZulAudioGrabber *grabber) {
  ZUL_REQUIRE_NON_NULL(grabber);
  // The notice is sent only when the helper reports true, and it closes the run for listeners.
  if (zul::features::audio::audio_bin_stop(kGrabberKind, grabber_data(grabber).pipeline))
    zul::features::audio_grabber::notify_silence_start(grabber);
}

gboolean zul_audio_grabber_is_started(ZulAudioGrabber *grabber) {
  ZUL_REQUIRE_NON_NULL(grabber);
  return grabber_data(grabber).pipeline.run != GrabberRunState::Stopped;
}

void zul_audio_grabber_set_frame_length(ZulAudioGrabber *grabber, guint ms) {
  ZUL_REQUIRE_NON_NULL(grabber);
  // Repeats the range of the property; a value outside it logs a critical message and changes
  // nothing.
  g_return_if_fail(ms >= 2 && ms <= 60);
  g_object_set(grabber, "frame-length", ms, nullptr);
}

void zul_audio_grabber_set_sample_rate(ZulAudioGrabber *grabber, guint rate) {
  ZUL_REQUIRE_NON_NULL(grabber);
  g_return_if_fail(rate >= 8000 && rate <= 48000);
  g_object_set(grabber, "sample-rate", rate, nullptr);
}

void zul_audio_grabber_set_num_channels(ZulAudioGrabber *grabber, guint channels) {
  ZUL_REQUIRE_NON_NULL(grabber);
  // The lower bound is 2, as in the property, so mono cannot be requested here.
  g_return_if_fail(channels >= 2 && channels <= 8);
  g_object_set(grabber, "num-channels", channels, nullptr);
}
