// The device monitor's operations (C++). Main-context thread only.
#pragma once

#include <vector>

#include <zul/zul-audio-device-monitor.h>

#include "devices/audio_device.h"

namespace zul::features::audio_device_monitor {

using audio::AudioDevice;

// Starts watching (no signal for the initial lists); nothing when started.
void start(ZulAudioDeviceMonitor *self);
// Stops watching and empties both lists, without signals.
void stop(ZulAudioDeviceMonitor *self);
std::vector<AudioDevice> input_devices(ZulAudioDeviceMonitor *self);
std::vector<AudioDevice> output_devices(ZulAudioDeviceMonitor *self);
// What the bus watch does with a device-added / device-removed message.
void add_device(ZulAudioDeviceMonitor *self, GstDevice *device);
void remove_device(ZulAudioDeviceMonitor *self, GstDevice *device);

}  // namespace zul::features::audio_device_monitor
