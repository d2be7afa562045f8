// ZulAudioDeviceMonitor: the lists of "Audio/Source" and "Audio/Sink"
// devices, kept from the process's one device monitor of those classes
// (devices/shared_device_monitor.h: a monitor stopped as its user goes is
// what freed PipeWire's registry proxy twice).
#include <gst/gst.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <zul/core/gobject.hpp>
#include <zul/log.hpp>
#include <zul/zul-audio-device-monitor.h>

#include "devices/audio_device_monitor_ops.h"
#include "devices/shared_device_monitor.h"

namespace {

using zul::features::audio::AudioDevice;

constexpr const char *kMonitorTarget = "ZUL:audio-device-monitor";

constexpr const char *kMonitorClasses = "Audio/Source,Audio/Sink";

// GObject only zeroes the private memory, so init constructs this struct in place and finalize
// destroys it. The lists have no lock; changes reach them on the main context that start picked
// up.
struct ZulAudioDeviceMonitorPrivate {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  guint listening = 0;  // the shared monitor's token, 0 while stopped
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

void monitor_dispose(GObject *object) {
  // Dispose may run more than once, which stop allows: the second time the token is 0 and the
  // lists are empty. It has to come before finalize, because the listener callbacks hold plain
  // pointers to this object and its private data.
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
  // The signals carry no arguments; a handler fetches the new list with input_devices or
  // output_devices.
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

namespace {

// Lists the device in its class's list unless one of its id is there;
// returns whether it was output (true), input (false), or neither.
std::optional<bool> monitor_list(ZulAudioDeviceMonitorPrivate &d, GstDevice *gst_device) {
  // The handle is made before the class is known; if the device is turned down, the handle goes
  // out of scope and drops its device reference.
  AudioDevice device = AudioDevice::create(gst_device);
  const std::string klass = device.device_class();
  const bool output = klass == "Audio/Sink";
  if (!output && klass != "Audio/Source") return std::nullopt;
  auto &list = output ? d.outputs : d.inputs;
  const std::string id = device.device_id();
  // A known id gives the same empty result as a foreign class, so the first entry stays and
  // add_device emits nothing.
  for (const auto &known : list)
    if (known.device_id() == id) return std::nullopt;
  if (output)
    ZUL_LOG_DEBUG(kMonitorTarget, "Added output device: {}", device.name());
  else
    ZUL_LOG_DEBUG(kMonitorTarget, "Added input device: {}", device.name());
  list.push_back(std::move(device));
  return output;
}

}  // namespace

void start(ZulAudioDeviceMonitor *self) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  // One token is held at a time; a second registration would overwrite the first, which could then
  // not be unlistened.
  if (d.listening != 0) return;
  // On failure the token is still 0, so a later start tries again.
  if (!gst_init_check(nullptr, nullptr, nullptr)) {
    ZUL_LOG_WARN(kMonitorTarget, "Failed init gstreamer");
    return;
  }
  ZUL_LOG_DEBUG(kMonitorTarget, "Initializing audio device monitor");
  // This returns a reference to the calling thread's default context, or the global one if none is
  // set, and it is released below.
  GMainContext *context = g_main_context_ref_thread_default();
  // The changes come on this context, and none after `stop` (which dispose
  // runs) returns here: the monitor itself is what they reach.
  d.listening = zul::features::devices::listen(
      kMonitorClasses, context, [&d](GstDevice *device) { (void)monitor_list(d, device); },
      [self](GstDevice *device, bool added) {
        // These two calls update a list and then emit its signal. The callback passed before this
        // one only fills the lists, so devices listed through it cause no signal.
        if (added)
          add_device(self, device);
        else
          remove_device(self, device);
      });
  g_main_context_unref(context);
  // The first callback may already have listed devices when listening fails, so both lists are
  // emptied to match the stopped state.
  if (d.listening == 0) {
    ZUL_LOG_WARN(kMonitorTarget, "Unable to start audio device monitor");
    d.inputs.clear();
    d.outputs.clear();
    return;
  }
  ZUL_LOG_INFO(kMonitorTarget, "Initialized audio device monitor (inputs: {}, outputs: {})", d.inputs.size(),
               d.outputs.size());
}

void stop(ZulAudioDeviceMonitor *self) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  if (d.listening != 0) {
    // The process's monitor runs on for the next user.
    ZUL_LOG_INFO(kMonitorTarget, "Stopping audio device monitor");
    // The exchange zeroes the field before unlisten is entered, so a nested stop would find
    // nothing left to unlisten.
    zul::features::devices::unlisten(std::exchange(d.listening, 0));
  }
  // Clearing emits no signal, so users of the lists are not told of a stop.
  d.inputs.clear();
  d.outputs.clear();
}

// The caller gets its own vector, which later changes don't touch, though its handles share their
// records with the ones kept here.
std::vector<AudioDevice> input_devices(ZulAudioDeviceMonitor *self) { return monitor_data(self).inputs; }
std::vector<AudioDevice> output_devices(ZulAudioDeviceMonitor *self) { return monitor_data(self).outputs; }

void add_device(ZulAudioDeviceMonitor *self, GstDevice *gst_device) {
  const std::optional<bool> output = monitor_list(monitor_data(self), gst_device);
  // This tests for an empty optional, not for false: a new input device yields an optional holding
  // false and goes on to emit the input signal.
  if (!output) return;
  g_signal_emit(self, monitor_signals[*output ? MONITOR_SIGNAL_OUTPUTS_UPDATED : MONITOR_SIGNAL_INPUTS_UPDATED], 0);
}

void remove_device(ZulAudioDeviceMonitor *self, GstDevice *gst_device) {
  ZulAudioDeviceMonitorPrivate &d = monitor_data(self);
  gchar *klass_text = gst_device_get_device_class(gst_device);
  const std::string klass = klass_text != nullptr ? klass_text : "";
  g_free(klass_text);
  const bool output = klass == "Audio/Sink";
  if (!output && klass != "Audio/Source") return;
  auto &list = output ? d.outputs : d.inputs;
  // Entries are matched by device pointer, not id. The reference held by each record keeps that
  // address from being reused while the entry is listed.
  std::erase_if(list, [&](const AudioDevice &known) { return known.wraps_gst_device(gst_device); });
  // The signal follows the erase, so handlers see the shortened list; it is also sent when no
  // entry matched.
  g_signal_emit(self, monitor_signals[output ? MONITOR_SIGNAL_OUTPUTS_UPDATED : MONITOR_SIGNAL_INPUTS_UPDATED], 0);
}

}  // namespace zul::features::audio_device_monitor
