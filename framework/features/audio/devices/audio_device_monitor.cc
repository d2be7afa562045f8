// ZulAudioDeviceMonitor: the lists of "Audio/Source" and "Audio/Sink"
// devices of a GStreamer device monitor, updated from its bus.
#include <gst/gst.h>

#include <memory>
#include <vector>

#include <zul/core/gobject.hpp>
#include <zul/log.hpp>
#include <zul/zul-audio-device-monitor.h>

#include "devices/audio_device_monitor_ops.h"

namespace {

using zul::features::audio::AudioDevice;

constexpr const char *kMonitorTarget = "ZUL:audio-device-monitor";

struct ZulAudioDeviceMonitorPrivate {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  GstDeviceMonitor *monitor = nullptr;
  GSource *watch = nullptr;
};

}  // namespace

struct _ZulAudioDeviceMonitor {
  GObject parent_instance;
};

G_DEFINE_TYPE_WITH_PRIVATE(ZulAudioDeviceMonitor, zul_audio_device_monitor, G_TYPE_OBJECT)

namespace {

enum { MONITOR_SIGNAL_INPUTS_UPDATED, MONITOR_SIGNAL_OUTPUTS_UPDATED, MONITOR_N_SIGNALS };
guint monitor_signals[MONITOR_N_SIGNALS];

ZulAudioDeviceMonitorPrivate &monitor_data(ZulAudioDeviceMonitor *self) {
  return *static_cast<ZulAudioDeviceMonitorPrivate *>(zul_audio_device_monitor_get_instance_private(self));
}

gboolean monitor_on_bus(GstBus *, GstMessage *message, gpointer data) {
  auto *self = static_cast<ZulAudioDeviceMonitor *>(g_weak_ref_get(static_cast<GWeakRef *>(data)));
  if (self == nullptr) return G_SOURCE_REMOVE;
  GstDevice *device = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED) {
    gst_message_parse_device_added(message, &device);
    zul::features::audio_device_monitor::add_device(self, device);
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED) {
    gst_message_parse_device_removed(message, &device);
    zul::features::audio_device_monitor::remove_device(self, device);
  }
  if (device != nullptr) gst_object_unref(device);
  g_object_unref(self);
  return G_SOURCE_CONTINUE;
}

void monitor_free_weak(gpointer data) {
  auto *ref = static_cast<GWeakRef *>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

void monitor_remove_watch(ZulAudioDeviceMonitorPrivate &d) {
  if (d.watch == nullptr) return;
  g_source_destroy(d.watch);
  g_source_unref(d.watch);
  d.watch = nullptr;
}

void monitor_dispose(GObject *object) {
  zul::features::audio_device_monitor::stop(ZUL_AUDIO_DEVICE_MONITOR(object));
  G_OBJECT_CLASS(zul_audio_device_monitor_parent_class)->dispose(object);
}

void monitor_finalize(GObject *object) {
  zul::destroy_private<ZulAudioDeviceMonitorPrivate>(
      zul_audio_device_monitor_get_instance_private(ZUL_AUDIO_DEVICE_MONITOR(object)));
  G_OBJECT_CLASS(zul_audio_device_monitor_parent_class)->finalize(object);
}

}  // namespace

static void zul_audio_device_monitor_init(ZulAudioDeviceMonitor *self) {
  zul::construct_private<ZulAudioDeviceMonitorPrivate>(zul_audio_device_monitor_get_instance_private(self));
}

static void zul_audio_device_monitor_class_init(ZulAudioDeviceMonitorClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->dispose = monitor_dispose;
  object_class->finalize = monitor_finalize;
  monitor_signals[MONITOR_SIGNAL_INPUTS_UPDATED] =
      g_signal_new("input-device-list-updated", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
  monitor_signals[MONITOR_SIGNAL_OUTPUTS_UPDATED] =
      g_signal_new("output-device-list-updated", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                   nullptr, G_TYPE_NONE, 0);
}

ZulAudioDeviceMonitor *zul_audio_device_monitor_new(void) {
  return ZUL_AUDIO_DEVICE_MONITOR(g_object_new(ZUL_TYPE_AUDIO_DEVICE_MONITOR, nullptr));
}

namespace zul::features::audio_device_monitor {

void start(ZulAudioDeviceMonitor *self) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  if (d.monitor != nullptr) return;
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    ZUL_LOG_WARN(kMonitorTarget, "Failed init gstreamer");
    return;
  }
  ZUL_LOG_DEBUG(kMonitorTarget, "Initializing audio device monitor");
  GstDeviceMonitor *monitor = gst_device_monitor_new();
  GstBus *bus = gst_device_monitor_get_bus(monitor);
  GSource *watch = bus != nullptr ? gst_bus_create_watch(bus) : nullptr;
  if (bus != nullptr) gst_object_unref(bus);
  if (watch == nullptr) {
    ZUL_LOG_WARN(kMonitorTarget, "Failed to watch bus");
    gst_object_unref(monitor);
    return;
  }
  auto *ref = new GWeakRef;
  g_weak_ref_init(ref, self);
  g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&monitor_on_bus)), ref,
                        &monitor_free_weak);
  GMainContext *context = g_main_context_ref_thread_default();
  g_source_attach(watch, context);
  g_main_context_unref(context);
  monitor_remove_watch(d);
  d.watch = watch;
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
  if (!gst_device_monitor_start(monitor)) {
    ZUL_LOG_WARN(kMonitorTarget, "Unable to start audio device monitor");
    gst_object_unref(monitor);
    stop(self);
    return;
  }
  std::vector<AudioDevice> inputs, outputs;
  GList *devices = gst_device_monitor_get_devices(monitor);
  for (GList *l = devices; l != nullptr; l = l->next) {
    AudioDevice device = AudioDevice::create(GST_DEVICE(l->data));
    const std::string klass = device.device_class();
    if (klass == "Audio/Sink")
      outputs.push_back(device);
    else if (klass == "Audio/Source")
      inputs.push_back(device);
  }
  g_list_free_full(devices, gst_object_unref);
  ZUL_LOG_INFO(kMonitorTarget, "Initialized audio device monitor (inputs: {}, outputs: {})", inputs.size(),
               outputs.size());
  d.monitor = monitor;
  d.inputs = std::move(inputs);
  d.outputs = std::move(outputs);
}

void stop(ZulAudioDeviceMonitor *self) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  if (d.monitor != nullptr) {
    ZUL_LOG_INFO(kMonitorTarget, "Stopping audio device monitor");
    gst_device_monitor_stop(d.monitor);
  }
  monitor_remove_watch(d);
  if (d.monitor != nullptr) gst_object_unref(d.monitor);
  d.monitor = nullptr;
  d.inputs.clear();
  d.outputs.clear();
}

std::vector<AudioDevice> input_devices(ZulAudioDeviceMonitor *self) { return monitor_data(self).inputs; }
std::vector<AudioDevice> output_devices(ZulAudioDeviceMonitor *self) { return monitor_data(self).outputs; }

void add_device(ZulAudioDeviceMonitor *self, GstDevice *gst_device) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  AudioDevice device = AudioDevice::create(gst_device);
  const std::string klass = device.device_class();
  const bool output = klass == "Audio/Sink";
  if (!output && klass != "Audio/Source") return;
  auto &list = output ? d.outputs : d.inputs;
  const std::string id = device.device_id();
  for (const auto &known : list)
    if (known.device_id() == id) return;
  if (output)
    ZUL_LOG_DEBUG(kMonitorTarget, "Added output device: {}", device.name());
  else
    ZUL_LOG_DEBUG(kMonitorTarget, "Added input device: {}", device.name());
  list.push_back(device);
  g_signal_emit(self, monitor_signals[output ? MONITOR_SIGNAL_OUTPUTS_UPDATED : MONITOR_SIGNAL_INPUTS_UPDATED], 0);
}

void remove_device(ZulAudioDeviceMonitor *self, GstDevice *gst_device) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  gchar *klass_text = gst_device_get_device_class(gst_device);
  const std::string klass = klass_text != nullptr ? klass_text : "";
  g_free(klass_text);
  const bool output = klass == "Audio/Sink";
  if (!output && klass != "Audio/Source") return;
  auto &list = output ? d.outputs : d.inputs;
  std::erase_if(list, [&](const AudioDevice &known) { return known.wraps_gst_device(gst_device); });
  g_signal_emit(self, monitor_signals[output ? MONITOR_SIGNAL_OUTPUTS_UPDATED : MONITOR_SIGNAL_INPUTS_UPDATED], 0);
}

}  // namespace zul::features::audio_device_monitor
