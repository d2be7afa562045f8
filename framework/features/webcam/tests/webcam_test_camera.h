// Test cameras for the webcam tests: GStreamer devices of class
// "Video/Source" whose element ("zultestcamsrc") is a live `videotestsrc`
// carrying the string "device-unique-id"; a unique id beginning with
// "jpeg:" makes it deliver JPEG through `jpegenc`.
#pragma once

#include <gst/gst.h>

#include <string>

namespace zul::features::webcam::test {

// A device with `caps` (a caps string; empty for none at all), the display
// name, an optional "device.nick" property and the unique id its element
// reports (empty: the element has none). `element` false: the device makes
// no element.
GstDevice *make_test_camera(const std::string &name, const std::string &caps, const std::string &unique_id,
                            const std::string &nick = {}, bool element = true);

}  // namespace zul::features::webcam::test
