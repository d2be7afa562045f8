// ZulWebcamGrabber: captures one camera, encodes VP8 or JPEG at the size,
// rate and bitrate the server asked for, and emits every encoded frame as
// "new-sample" (a ZulWebcamPacket). One GStreamer pipeline built from a
// text description; everything but the app sink's callback runs on the
// client's main context (`zul::main_context()`).
#pragma once

#include <glib-object.h>
#include <gst/gst.h>

#include <cstdint>
#include <string>

#include <wuk/runtime/result.h>
#include <zul/channel/message_stream.hpp>
#include <zul/zul-audio-packet.h>

#include "devices/webcam_device.h"

G_BEGIN_DECLS
#define ZUL_TYPE_WEBCAM_GRABBER (zul_webcam_grabber_get_type())
G_DECLARE_FINAL_TYPE(ZulWebcamGrabber, zul_webcam_grabber, ZUL, WEBCAM_GRABBER, GObject)
G_END_DECLS

namespace zul::features::webcam_grabber {

using ErrorPtr = zul::channel::ErrorPtr;

ZulWebcamGrabber *create();
// Builds the pipeline (left in NULL); refused while started.
wuk::Result<wuk::Ok, ErrorPtr> setup(ZulWebcamGrabber *self, const webcam::WebcamDevice &camera, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps, const std::string &codec,
                                     std::uint32_t bitrate_kbps);
void start(ZulWebcamGrabber *self);
void stop(ZulWebcamGrabber *self);
bool is_started(ZulWebcamGrabber *self);
// The packet of one sample (its buffer wrapped, not copied), or null.
ZulWebcamPacket *create_packet(ZulWebcamGrabber *self, GstSample *sample);
// The description the last setup parsed (empty before one).
std::string pipeline_description(ZulWebcamGrabber *self);
// The pipeline description `setup` builds, or the error text (for the
// tests and setup).
wuk::Result<std::string, std::string> describe_pipeline(const webcam::WebcamDevice &camera, std::uint32_t width,
                                                        std::uint32_t height, std::uint32_t fps,
                                                        const std::string &codec, std::uint32_t bitrate_kbps);

}  // namespace zul::features::webcam_grabber
