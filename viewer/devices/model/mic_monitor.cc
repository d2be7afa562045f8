#include "devices/model/mic_monitor.hpp"

#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>

#include "devices/model/device_prompts.hpp"
#include "zul/log.hpp"

namespace zul::viewer::devices {

namespace {
constexpr const char *kMicLogTarget = "ZUL:viewer";

struct MicLevelPost {
  std::weak_ptr<bool> alive;
  std::function<void(float)> *on_change;
  float level;
};
}  // namespace

MicMonitor::MicMonitor(GMainContext *context, std::function<void(float)> on_change)
    : context_(context), on_change_(std::move(on_change)) {
  gst_init(nullptr, nullptr);
}

MicMonitor::~MicMonitor() {
  stop();
  *alive_ = false;
}

bool MicMonitor::start() {
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  GList *devices = gst_device_monitor_get_devices(monitor);
  GstElement *source = devices ? gst_device_create_element(GST_DEVICE(devices->data), nullptr) : nullptr;
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(monitor);
  if (!source) {
    ZUL_LOG_WARN(kMicLogTarget, "Mic level monitor: no audio input");
    return false;
  }
  return start_from(source);
}

bool MicMonitor::start_with_source(const std::string &description) {
  GError *error = nullptr;
  GstElement *source = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
  if (!source) {
    ZUL_LOG_WARN(kMicLogTarget, "Mic level monitor: {}", error ? error->message : "no source");
    g_clear_error(&error);
    return false;
  }
  return start_from(source);
}

namespace {

// What the source gives before anything plays: raw audio with a rate and
// at least one channel, once its choices are narrowed to one.
bool mic_source_format_valid(GstElement *source) {
  GstPad *pad = gst_element_get_static_pad(source, "src");
  if (!pad) return false;
  GstCaps *caps = gst_pad_query_caps(pad, nullptr);
  gst_object_unref(pad);
  bool valid = false;
  if (caps && !gst_caps_is_empty(caps) && !gst_caps_is_any(caps)) {
    GstCaps *one = gst_caps_fixate(gst_caps_copy(caps));
    GstAudioInfo info;
    valid = gst_audio_info_from_caps(&info, one) && GST_AUDIO_INFO_RATE(&info) > 0 &&
            GST_AUDIO_INFO_CHANNELS(&info) > 0;
    gst_caps_unref(one);
  }
  if (caps) gst_caps_unref(caps);
  return valid;
}

// The code of the error the pipeline posted as it failed to start (0 when
// it posted none).
int mic_start_error_code(GstElement *pipeline) {
  GstBus *bus = gst_element_get_bus(pipeline);
  int code = 0;
  while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError *error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    if (error && code == 0) code = error->code;
    g_clear_error(&error);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return code;
}

}  // namespace

bool MicMonitor::start_from(GstElement *source) {
  stop();
  GstElement *pipeline = gst_pipeline_new("zul-mic-level");
  GstElement *convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement *sink = gst_element_factory_make("appsink", nullptr);
  if (!convert || !sink) {
    ZUL_LOG_WARN(kMicLogTarget, "Mic level monitor: missing GStreamer elements");
    if (convert) gst_object_unref(convert);
    if (sink) gst_object_unref(sink);
    gst_object_unref(source);
    gst_object_unref(pipeline);
    return false;
  }
  gst_bin_add(GST_BIN(pipeline), source);
  // The input's format is checked before the pipeline plays: a source that
  // gives no audio starts nothing (no buffer is ever looked at).
  gst_element_set_state(pipeline, GST_STATE_READY);
  if (!mic_source_format_valid(source)) {
    ZUL_LOG_WARN(kMicLogTarget, "Mic level monitor: invalid input format");
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(convert);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return false;
  }
  GstCaps *caps = gst_caps_from_string("audio/x-raw,format=F32LE,layout=interleaved");
  g_object_set(sink, "caps", caps, "emit-signals", TRUE, "sync", FALSE, "max-buffers", 4, "drop", TRUE, nullptr);
  gst_caps_unref(caps);
  g_signal_connect(sink, "new-sample", G_CALLBACK(&MicMonitor::on_sample), this);
  gst_bin_add_many(GST_BIN(pipeline), convert, sink, nullptr);
  int code = 0;
  if (!gst_element_link_many(source, convert, sink, nullptr)) {
    code = GST_PAD_LINK_NOFORMAT;
  } else if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    code = mic_start_error_code(pipeline);
  } else {
    pipeline_ = pipeline;
    return true;
  }
  ZUL_LOG_WARN(kMicLogTarget, "Mic level engine start failed: {}", code);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return false;
}

void MicMonitor::stop() {
  if (!pipeline_) return;
  // Stopping joins the streaming thread: no sample callback runs after it.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
  pipeline_ = nullptr;
}

// The streaming thread: one pass over the buffer, one post to the main
// context.
GstFlowReturn MicMonitor::on_sample(GstElement *sink, gpointer data) {
  auto *self = static_cast<MicMonitor *>(data);
  GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  if (!sample) return GST_FLOW_OK;
  GstAudioInfo info;
  float level = 0.0f;
  // A buffer without float samples reads as silence.
  const bool audio = gst_audio_info_from_caps(&info, gst_sample_get_caps(sample)) && GST_AUDIO_INFO_CHANNELS(&info) > 0;
  GstMapInfo map;
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  if (audio && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    auto channels = static_cast<std::size_t>(GST_AUDIO_INFO_CHANNELS(&info));
    std::size_t frames = map.size / (sizeof(float) * channels);
    level = microphone_level(reinterpret_cast<const float *>(map.data), frames, channels);
    gst_buffer_unmap(buffer, &map);
  }
  gst_sample_unref(sample);
  auto *post = new MicLevelPost{self->alive_, &self->on_change_, level};
  // Always through a source of the context: invoking would run the
  // handler right here, on the streaming thread, whenever no thread holds
  // the context at this moment.
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto *post = static_cast<MicLevelPost *>(p);
        if (!post->alive.expired() && *post->on_change) (*post->on_change)(post->level);
        return G_SOURCE_REMOVE;
      },
      post, [](gpointer p) { delete static_cast<MicLevelPost *>(p); });
  g_source_attach(source, self->context_);
  g_source_unref(source);
  return GST_FLOW_OK;
}

}  // namespace zul::viewer::devices
