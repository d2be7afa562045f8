// Test cameras for the webcam tests: GStreamer devices of class
// "Video/Source" whose element ("zultestcamsrc") is a live `videotestsrc`
// carrying the string "device-unique-id"; a unique id beginning with
// "jpeg:" makes it deliver JPEG through `jpegenc`; "v4l2:<path>" makes the
// element a `v4l2src` with that "device" instead.
#pragma once

#include <gst/gst.h>

#include <string>
#include <utility>
#include <vector>

namespace zul::features::webcam::test {

// A device with `caps` (a caps string; empty for none at all), the display
// name, an optional "device.nick" property and the unique id its element
// reports (empty: the element has none). `element` false: the device makes
// no element.
GstDevice *make_test_camera(const std::string &name, const std::string &caps, const std::string &unique_id,
                            const std::string &nick = {}, bool element = true);

// The test program's "Video/Source" device provider (registered on first
// use, primary rank): the devices it lists and reports as plugged in or
// unplugged on command.
void test_cameras_set(const std::vector<GstDevice *> &devices);  // unplugs the set before
void test_camera_plug(GstDevice *device);
void test_camera_unplug(GstDevice *device);

// The size vp8dec reads from a stream of VP8 frames ({0, 0}: none decoded).
std::pair<int, int> vp8_decoded_size(const std::vector<std::string> &frames);

}  // namespace zul::features::webcam::test
