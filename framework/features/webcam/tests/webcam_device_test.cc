// Webcam devices over test cameras: modes from caps, the mode choice, the
// launch line and identity, and the infrared-camera rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/webcam_device.h"
#include "support/peer_skip.hpp"
#include "webcam_test_camera.h"

namespace {

namespace wc = zul::features::webcam;
using wc::MediaType;

// Puts modes on one line so that they compare as text, such as "VideoRaw 320x240@30/1; VideoRaw
// 640x480@30/1". Width is written first although modes sort by height first. No modes give an
// empty string, which the tables use for refused caps.
std::string webcam_modes_text(const std::vector<wc::StreamingMode> &modes) {
  std::string out;
  for (const auto &m : modes) {
    if (!out.empty()) out += "; ";
    out += std::string(wc::media_type_name(m.media_type)) + " " + std::to_string(m.width) + "x" +
           std::to_string(m.height) + "@" + std::to_string(m.fps_n) + "/" + std::to_string(m.fps_d);
  }
  return out;
}

// Caps that do not parse fail the test and return a mark that equals no expected text. The modes
// are plain values, so the caps can be released before the text is made.
std::string webcam_modes_of(const std::string &caps_text) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstCaps *caps = gst_caps_from_string(caps_text.c_str());
  EXPECT_NE(caps, nullptr) << caps_text;
  if (caps == nullptr) return "(bad caps)";
  const auto modes = wc::modes_of_caps(caps);
  gst_caps_unref(caps);
  return webcam_modes_text(modes);
}

TEST(WebcamDeviceModes, FromCaps) {
  struct Case {
    const char *caps;
    const char *modes;
  };
  // 9/2 is 4.5 fps and yet refused, so the limit works on whole frames: 9 / 2 gives 4, while 5/1
  // passes. For a range the result is the rate in it nearest to 30: 15 for 1 to 15, 60 for 60 to
  // 120, and 30 itself for 5 to 60.
  const std::vector<Case> cases = {
      // One mode per size: the higher rate, raw on equal rates.
      {"video/x-raw,width=1280,height=720,framerate=30/1; image/jpeg,width=1280,height=720,framerate=30/1",
       "VideoRaw 1280x720@30/1"},
      {"image/jpeg,width=1280,height=720,framerate=30/1; video/x-raw,width=1280,height=720,framerate=30/1",
       "VideoRaw 1280x720@30/1"},
      {"video/x-raw,width=1280,height=720,framerate=30/1; image/jpeg,width=1280,height=720,framerate=60/1",
       "ImageJpeg 1280x720@60/1"},
      // Ranges clamp 30/1 into them.
      {"video/x-raw,width=640,height=480,framerate=[1/1,15/1]", "VideoRaw 640x480@15/1"},
      {"video/x-raw,width=640,height=480,framerate=[60/1,120/1]", "VideoRaw 640x480@60/1"},
      {"video/x-raw,width=640,height=480,framerate=[5/1,60/1]", "VideoRaw 640x480@30/1"},
      // Normalising splits a list of rates: the highest one stays.
      {"video/x-raw,width=640,height=480,framerate={15/1,25/1,60/1}", "VideoRaw 640x480@60/1"},
      // Rates of 4 fps or less are refused; reduced fractions.
      {"video/x-raw,width=640,height=480,framerate=4/1", ""},
      {"video/x-raw,width=640,height=480,framerate=9/2", ""},
      {"video/x-raw,width=640,height=480,framerate=5/1", "VideoRaw 640x480@5/1"},
      {"video/x-raw,width=640,height=480,framerate=60/2", "VideoRaw 640x480@30/1"},
      // Bad sizes, other media types, no rate.
      {"video/x-raw,width=-1,height=480,framerate=30/1", ""},
      {"video/x-raw,width=640,framerate=30/1", ""},
      {"video/x-h264,width=640,height=480,framerate=30/1", ""},
      {"video/x-raw,width=640,height=480", ""},
      // Sorted by height, then width.
      {"video/x-raw,width=1280,height=720,framerate=30/1; video/x-raw,width=320,height=240,framerate=30/1; "
       "video/x-raw,width=640,height=480,framerate=30/1",
       "VideoRaw 320x240@30/1; VideoRaw 640x480@30/1; VideoRaw 1280x720@30/1"},
  };
  for (const Case &c : cases) EXPECT_EQ(webcam_modes_of(c.caps), c.modes) << c.caps;
}

// A single structure whose rate is a list: nearest to 30/1 by the truncated
// difference, the earlier one on a tie; ranges in it clamp.
TEST(WebcamDeviceModes, RateListsOfOneStructure) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  struct Case {
    const char *structure;
    const char *mode;
  };
  // In the first row the rates are 15, 5 and 30 away from 30, so 25/1 wins. 61/2 is half a frame
  // away, which truncates to 0 and ties with 30/1, so the earlier entry stays. The range up to
  // 20/1 clamps to 20, which is 10 away against 30 for 60/1. In the last row neither rate passes
  // the limit.
  const std::vector<Case> cases = {
      {"video/x-raw,width=640,height=480,framerate={15/1,25/1,60/1}", "VideoRaw 640x480@25/1"},
      {"video/x-raw,width=640,height=480,framerate={61/2,30/1}", "VideoRaw 640x480@61/2"},
      {"video/x-raw,width=640,height=480,framerate={60/1,[1/1,20/1]}", "VideoRaw 640x480@20/1"},
      {"video/x-raw,width=640,height=480,framerate={4/1,3/1}", ""},
  };
  for (const Case &c : cases) {
    GstStructure *s = gst_structure_from_string(c.structure, nullptr);
    ASSERT_NE(s, nullptr) << c.structure;
    // parse_mode takes the structure with its list intact. Through modes_of_caps the same
    // {15/1,25/1,60/1} would first be split into one structure per rate and give 60/1 instead of
    // 25/1.
    const auto mode = wc::parse_mode(s);
    gst_structure_free(s);
    EXPECT_EQ(mode ? webcam_modes_text({*mode}) : "", c.mode) << c.structure;
  }
}

TEST(WebcamDeviceModes, ChoiceForARequestedSize) {
  GstDevice *cam = zul::features::webcam::test::make_test_camera(
      "Cam", "video/x-raw,width=320,height=240,framerate=30/1; video/x-raw,width=1280,height=720,framerate=30/1",
      "cam-1");
  const auto device = wc::WebcamDevice::create(cam);
  // 1920x1080 exceeds both modes and falls back to the largest, 0x0 is met by the first, and
  // 640x480 needs the second. 320x241 is one row too tall for 320x240, which shows that both
  // dimensions have to fit.
  EXPECT_EQ(device.mode(1920, 1080)->width, 1280u);
  EXPECT_EQ(device.mode(0, 0)->width, 320u);
  EXPECT_EQ(device.mode(640, 480)->height, 720u);
  EXPECT_EQ(device.mode(320, 241)->height, 720u);
  gst_object_unref(cam);
  GstDevice *bare = zul::features::webcam::test::make_test_camera("Bare", "", "cam-2");
  const auto none = wc::WebcamDevice::create(bare);
  EXPECT_FALSE(none.has_modes());
  EXPECT_FALSE(none.mode(640, 480).has_value());
  gst_object_unref(bare);
}

TEST(WebcamDevice, IdsCountFromOneAndAreNotReused) {
  GstDevice *cam = zul::features::webcam::test::make_test_camera("A", "", "a");
  std::uint32_t first = 0;
  {
    // This handle goes out of scope before the next is made, so its record is gone, and the same
    // GstDevice still gets a new id. The next id is compared with first + 1 and not with 2,
    // because other tests in the process may have drawn ids before.
    const auto a = wc::WebcamDevice::create(cam);
    first = a.id();
    EXPECT_GE(first, 1u);
  }
  const auto b = wc::WebcamDevice::create(cam);
  EXPECT_EQ(b.id(), first + 1);
  gst_object_unref(cam);
}

TEST(WebcamDevice, LaunchLineAndIdentity) {
  // The id holds spaces, quotes and a backslash, which would break the launch line if written as
  // they are. In the expected text the value stands in quotes, and each inner quote or backslash
  // has a backslash in front.
  GstDevice *cam = zul::features::webcam::test::make_test_camera(
      "Cam", "video/x-raw,width=640,height=480,framerate=30/1", "usb-0000:00:14.0-1 \"front\" \\ cam");
  const auto device = wc::WebcamDevice::create(cam);
  EXPECT_EQ(device.launch_line(), std::optional<std::string>(
                                      "zultestcamsrc device-unique-id=\"usb-0000:00:14.0-1 \\\"front\\\" \\\\ cam\""));
  // The line parses back to an element with the same identity.
  GError *error = nullptr;
  // The launch line is only the source, so a sink is added to complete the pipeline, and a name to
  // find the element again. The bin hands out a new reference to it, which is released apart from
  // the pipeline.
  GstElement *parsed = gst_parse_launch((*device.launch_line() + " name=s ! fakesink").c_str(), &error);
  ASSERT_NE(parsed, nullptr) << (error ? error->message : "");
  GstElement *s = gst_bin_get_by_name(GST_BIN(parsed), "s");
  gchar *id = nullptr;
  g_object_get(s, "device-unique-id", &id, nullptr);
  EXPECT_STREQ(id, "usb-0000:00:14.0-1 \"front\" \\ cam");
  g_free(id);
  gst_object_unref(s);
  gst_object_unref(parsed);

  // Identity: the same object, or another device with the same unique id.
  GstDevice *same = zul::features::webcam::test::make_test_camera("Other", "", "usb-0000:00:14.0-1 \"front\" \\ cam");
  GstDevice *other = zul::features::webcam::test::make_test_camera("Cam", "", "usb-2");
  // The id decides and the name does not: same has another name but an equal id, while other has
  // an equal name and another id.
  EXPECT_TRUE(device.wraps_gst_device(cam));
  EXPECT_TRUE(device.wraps_gst_device(same));
  EXPECT_FALSE(device.wraps_gst_device(other));
  gst_object_unref(same);
  gst_object_unref(other);
  gst_object_unref(cam);

  // Without an element: no unique id, no launch line, identity by object.
  GstDevice *dead = zul::features::webcam::test::make_test_camera("Dead", "", "x", {}, false);
  GstDevice *dead2 = zul::features::webcam::test::make_test_camera("Dead", "", "x", {}, false);
  // Both devices were made with the id "x", but without an element there is nothing to read it
  // from. Equal names and ids therefore do not make them the same camera.
  const auto d = wc::WebcamDevice::create(dead);
  EXPECT_FALSE(d.launch_line().has_value());
  EXPECT_TRUE(d.wraps_gst_device(dead));
  EXPECT_FALSE(d.wraps_gst_device(dead2));
  gst_object_unref(dead);
  gst_object_unref(dead2);

  // A value with control characters gives no launch line.
  GstDevice *ctl = zul::features::webcam::test::make_test_camera("Ctl", "", "a\nb");
  EXPECT_FALSE(wc::WebcamDevice::create(ctl).launch_line().has_value());
  gst_object_unref(ctl);
}

// The capture elements of the system's device providers, none of which
// has a "device-unique-id": v4l2src names its camera by "device", PipeWire's
// pipewiresrc by "target-object" (the node's serial; its "path" is empty).
// A camera without an identity had no launch line and could not stream.
TEST(WebcamDevice, SystemSourceIdentities) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  struct Case {
    const char *factory, *package, *id, *identity, *launch;
  };
  // The prefix of the test id is not part of the identity: "v4l2:/dev/video9" becomes the device
  // path and "pipewire:48" the serial 48. The launch line shows which property the value came
  // from.
  const std::vector<Case> cases = {
      {"v4l2src", "gstreamer1.0-plugins-good", "v4l2:/dev/video9", "/dev/video9", "v4l2src device=\"/dev/video9\""},
      {"pipewiresrc", "gstreamer1.0-pipewire", "pipewire:48", "48", "pipewiresrc target-object=\"48\""},
  };
  for (const Case &c : cases) {
    GstElementFactory *factory = gst_element_factory_find(c.factory);
    // The factory is looked up only to learn whether the plugin is installed. A missing one leaves
    // out its own row, and the loop goes on.
    if (!zul::testing::peer_for_part(factory != nullptr, std::string("no ") + c.factory + " (Debian " + c.package + ")"))
      continue;
    gst_object_unref(factory);
    GstDevice *cam = zul::features::webcam::test::make_test_camera(c.factory, "", c.id);
    EXPECT_EQ(wc::device_unique_id(cam), std::optional<std::string>(c.identity)) << c.factory;
    const auto device = wc::WebcamDevice::create(cam);
    EXPECT_EQ(device.launch_line(), std::optional<std::string>(c.launch)) << c.factory;
    gst_object_unref(cam);
  }
}

TEST(WebcamDevice, InfraredCameras) {
  struct Case {
    const char *name;
    const char *caps;
    const char *nick;
    bool ir;
  };
  const char *raw = "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1";
  // Rows that use raw have a colour format, so the name or nick alone decides them. IR has to
  // stand in capitals as a word of its own, which leaves out "IRIS", "IRX" and "ir". Mixed is not
  // infrared because a JPEG structure stands beside the grey one. EMPTY caps hold no structure
  // that is not grey and so count as infrared, while a camera with no caps does not.
  const std::vector<Case> cases = {
      {"IR Camera", raw, "", true},
      {"Front IR Sensor", raw, "", true},
      {"Integrated IR", raw, "", true},
      {"IRIS camera", raw, "", false},
      {"Camera IRX", raw, "", false},
      {"ir camera", raw, "", false},
      {"Integrated Camera", raw, "Integrated IR", true},
      {"Integrated Camera", raw, "", false},
      {"Grey", "video/x-raw,format=GRAY8,width=640,height=360,framerate=30/1", "", true},
      {"Grey16", "video/x-raw,format=GRAY16_LE,width=640,height=360,framerate=30/1", "", true},
      {"Mixed", "video/x-raw,format=GRAY8,width=640,height=360,framerate=30/1; image/jpeg,width=640,height=360", "",
       false},
      {"Empty caps", "EMPTY", "", true},
      {"No caps", "", "", false},
  };
  for (const Case &c : cases) {
    GstDevice *cam = zul::features::webcam::test::make_test_camera(c.name, c.caps, "id", c.nick);
    EXPECT_EQ(wc::is_ir_camera(cam), c.ir) << c.name;
    gst_object_unref(cam);
  }
}

}  // namespace
