// ZulWebcam: the client's webcam feature. It lists the local cameras
// ("Video/Source" devices, infrared ones left out), binds to the "audio"
// channel (the webcam sub-protocol travels there), attaches the chosen
// camera and keeps it attached across a drop of the service, switches to
// another camera when the attached one is unplugged, and runs the grabber
// while the server streams. Main context (`zul::main_context()`) only.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <wuk/runtime/result.h>
#include <zul/core/gobject.hpp>
#include <zul/zul-audio-channel.h>
#include <zul/zul-channel-enums.h>

#include "devices/webcam_device.h"

G_BEGIN_DECLS
#define ZUL_TYPE_WEBCAM (zul_webcam_get_type())
G_DECLARE_FINAL_TYPE(ZulWebcam, zul_webcam, ZUL, WEBCAM, GObject)
G_END_DECLS

namespace zul::features::webcam_component {

// Attaches the camera "device-id" names (else the first one); `done` gets
// null on success or a "zul-shared-device-error" it owns.
void attach(ZulWebcam *self, std::function<void(GError *)> done);
void detach(ZulWebcam *self);
std::vector<webcam::WebcamDevice> devices(ZulWebcam *self);
std::optional<webcam::WebcamDevice> device_by_id(ZulWebcam *self, std::uint32_t id);
void set_audio_channel(ZulWebcam *self, ZulAudioChannel *channel);
std::optional<std::uint32_t> attached(ZulWebcam *self);
ZulFeatureStatus status(ZulWebcam *self);
// One resolution per mode, in mode order; a camera without modes gives
// the error "Local device {} does not provide any resolution.".
wuk::Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>, GErrorPtr> collect_resolutions(
    const webcam::WebcamDevice &device);

}  // namespace zul::features::webcam_component
