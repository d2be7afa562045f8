// The webcam grabber: its exact pipeline descriptions, and real capture
// from test cameras (live videotestsrc) encoded as VP8 (decoded again with
// vp8dec) and JPEG, at the size the server asked for.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <string>
#include <vector>

#include <zul/core/main-context.hpp>
#include <zul/testing/main_loop.hpp>

#include "capture/webcam_grabber.h"
#include "devices/webcam_device.h"
#include "support/log_capture.hpp"
#include "webcam_test_camera.h"

namespace {

namespace wc = zul::features::webcam;
namespace wg = zul::features::webcam_grabber;
using zul::features::webcam::test::make_test_camera;
namespace cam = zul::features::webcam::test;

wc::WebcamDevice webcam_grabber_camera(const std::string &caps, const std::string &id = "cam-1") {
  GstDevice *d = make_test_camera("Test Cam", caps, id);
  auto device = wc::WebcamDevice::create(d);
  gst_object_unref(d);
  return device;
}

TEST(WebcamGrabberPipeline, Descriptions) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const auto raw = webcam_grabber_camera("video/x-raw,width=640,height=480,framerate=30/1");
  auto d = wg::describe_pipeline(raw, 640, 480, 30, "vp8", 500);
  ASSERT_TRUE(d.is_ok());
  EXPECT_EQ(d.value(),
            "zultestcamsrc device-unique-id=\"cam-1\" name=camera_src  ! video/x-raw,width=640,height=480,"
            "framerate=30/1 ! videorate drop-only=true max-rate=30 name=grabber !  videoconvert ! queue ! "
            "vp8enc target-bitrate=500000 deadline=1 name=encoder ! appsink sync=false name=appsink "
            "caps=\"video/x-vp8,width=640,height=480,pixel-aspect-ratio=1/1\"");
  // Upper case is the same codec; the bitrate is kept within vp8enc's range.
  EXPECT_EQ(wg::describe_pipeline(raw, 640, 480, 30, "VP8", 500).value(), d.value());
  EXPECT_NE(wg::describe_pipeline(raw, 640, 480, 30, "vp8", 1).value().find("target-bitrate=10000 "),
            std::string::npos);
  EXPECT_NE(wg::describe_pipeline(raw, 640, 480, 30, "vp8", 4000000).value().find("target-bitrate=100000000 "),
            std::string::npos);
  EXPECT_EQ(wg::describe_pipeline(raw, 640, 480, 30, "h264", 500).error(), "Unsupported codec h264");

  const auto jpeg = webcam_grabber_camera("image/jpeg,width=1280,height=720,framerate=30/1", "jpeg:cam-2");
  EXPECT_EQ(wg::describe_pipeline(jpeg, 640, 480, 15, "jpeg", 0).value(),
            "zultestcamsrc device-unique-id=\"jpeg:cam-2\" name=camera_src ! decodebin ! video/x-raw,width=1280,"
            "height=720,framerate=30/1 ! videorate drop-only=true max-rate=15 name=grabber ! videoscale !  "
            "videoconvert ! queue ! jpegenc name=encoder ! appsink sync=false name=appsink "
            "caps=\"image/jpeg,width=640,height=480,pixel-aspect-ratio=1/1\"");

  const auto none = webcam_grabber_camera("");
  EXPECT_EQ(wg::describe_pipeline(none, 640, 480, 30, "vp8", 500).error(),
            "Resolution 640x480 not supported by device " + std::to_string(none.id()));
  // A camera with modes whose element names nothing: not blamed on the size.
  const auto unnamed = webcam_grabber_camera("video/x-raw,width=640,height=480,framerate=30/1", "");
  EXPECT_EQ(wg::describe_pipeline(unnamed, 640, 480, 30, "vp8", 500).error(),
            "Device " + std::to_string(unnamed.id()) + " (Test Cam) cannot be opened: its capture element names no camera");
}

class WebcamGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    zul::set_main_context(loop_.context());
    grabber_ = wg::create();
    g_signal_connect(grabber_, "new-sample", G_CALLBACK(+[](ZulWebcamGrabber *, ZulWebcamPacket *p, gpointer data) {
                       static_cast<std::vector<ZulWebcamPacket *> *>(data)->push_back(zul_webcam_packet_ref(p));
                     }),
                     &packets_);
  }
  void TearDown() override {
    g_signal_handlers_disconnect_by_data(grabber_, &packets_);
    g_object_unref(grabber_);
    for (auto *p : packets_) zul_webcam_packet_unref(p);
    loop_.run_until([] { return false; }, std::chrono::milliseconds(0));
    zul::set_main_context(nullptr);
  }
  static std::string bytes_of(ZulWebcamPacket *p) {
    GBytes *b = zul_webcam_packet_get_bytes(p);
    gsize n = 0;
    const char *d = static_cast<const char *>(g_bytes_get_data(b, &n));
    std::string out(d, n);
    g_bytes_unref(b);
    return out;
  }

  zul::testing::MainLoop loop_;
  zul::testing::LogCapture logs_{zul::log::Level::Debug};
  ZulWebcamGrabber *grabber_ = nullptr;
  std::vector<ZulWebcamPacket *> packets_;
};

// A JPEG's size from its first start-of-frame marker.
std::pair<int, int> webcam_jpeg_size(const std::string &j) {
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0};
    const unsigned char marker = static_cast<unsigned char>(j[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2)
      return {(static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]),
              (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6])};
    i += 2 + len;
  }
  return {0, 0};
}

TEST_F(WebcamGrabberTest, Vp8FramesDecodeAtTheRequestedSize) {
  const auto cam = webcam_grabber_camera("video/x-raw,width=320,height=240,framerate=30/1");
  // 160x120 is below the camera's only mode: scaled.
  ASSERT_TRUE(wg::setup(grabber_, cam, 160, 120, 30, "VP8", 300).is_ok());
  EXPECT_FALSE(wg::is_started(grabber_));
  wg::start(grabber_);
  wg::start(grabber_);
  EXPECT_TRUE(wg::is_started(grabber_));
  ASSERT_TRUE(loop_.run_until([&] { return packets_.size() >= 5; }));
  // Setup while streaming is refused and leaves the pipeline running.
  auto again = wg::setup(grabber_, cam, 320, 240, 30, "vp8", 300);
  ASSERT_TRUE(again.is_err());
  EXPECT_STREQ(again.error()->message, "Unable to configure grabber while streaming");
  const std::size_t before = packets_.size();
  ASSERT_TRUE(loop_.run_until([&] { return packets_.size() >= before + 2; }));
  wg::stop(grabber_);
  EXPECT_FALSE(wg::is_started(grabber_));
  std::vector<std::string> frames;
  for (auto *p : packets_) {
    frames.push_back(bytes_of(p));
    EXPECT_EQ(zul_webcam_packet_get_frame_index(p), 0u);
    EXPECT_GT(zul_webcam_packet_get_timestamp(p), 0);
  }
  EXPECT_EQ(cam::vp8_decoded_size(frames), (std::pair<int, int>{160, 120}));
  // Timestamps follow the capture: increasing.
  for (std::size_t i = 1; i < packets_.size(); ++i)
    EXPECT_GE(zul_webcam_packet_get_timestamp(packets_[i]), zul_webcam_packet_get_timestamp(packets_[i - 1]));
  const auto records = logs_.records();
  const auto has = [&](const std::string &text) {
    return std::any_of(records.begin(), records.end(), [&](const auto &r) { return r.message == text; });
  };
  EXPECT_TRUE(has("Grabber already started."));
  EXPECT_TRUE(has("Configuring grabber: device=Test Cam, resolution=160x120 (videoscale), fps=30, codec=VP8, "
                  "bitrate=300 kbps"));
}

TEST_F(WebcamGrabberTest, JpegCameraToJpegFrames) {
  const auto cam = webcam_grabber_camera("image/jpeg,width=320,height=240,framerate=30/1", "jpeg:cam-3");
  ASSERT_TRUE(wg::setup(grabber_, cam, 320, 240, 15, "jpeg", 0).is_ok());
  wg::start(grabber_);
  ASSERT_TRUE(loop_.run_until([&] { return packets_.size() >= 3; }));
  wg::stop(grabber_);
  for (auto *p : packets_) {
    const std::string j = bytes_of(p);
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(j[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(j[1]), 0xD8);
    EXPECT_EQ(webcam_jpeg_size(j), (std::pair<int, int>{320, 240}));
  }
}

// Cameras whose frames come without a presentation time after the first
// (a PipeWire node that sends no timestamps) stream on, with increasing
// capture times: videorate dropped every untimed frame, and such a camera
// sent one frame.
TEST_F(WebcamGrabberTest, FramesWithoutTimesStreamOn) {
  struct Case {
    const char *codec;
    std::uint32_t fps;
  };
  for (const Case &c : {Case{"vp8", 15}, Case{"jpeg", 30}}) {
    const auto cam = webcam_grabber_camera("video/x-raw,width=160,height=120,framerate=30/1", "untimed:cam-4");
    ASSERT_TRUE(wg::setup(grabber_, cam, 160, 120, c.fps, c.codec, 300).is_ok()) << c.codec;
    const std::size_t before = packets_.size();
    wg::start(grabber_);
    EXPECT_TRUE(loop_.run_until([&] { return packets_.size() >= before + 8; }, std::chrono::seconds(10)))
        << c.codec << ": " << packets_.size() - before << " frames";
    wg::stop(grabber_);
    for (std::size_t i = before + 1; i < packets_.size(); ++i)
      EXPECT_GE(zul_webcam_packet_get_timestamp(packets_[i]), zul_webcam_packet_get_timestamp(packets_[i - 1]))
          << c.codec;
  }
}

// Samples queued when the grabber goes are dropped with it: the forwarder
// sees it gone and ends.
TEST_F(WebcamGrabberTest, QueuedSamplesDieWithTheGrabber) {
  const auto cam = webcam_grabber_camera("video/x-raw,width=160,height=120,framerate=30/1");
  ASSERT_TRUE(wg::setup(grabber_, cam, 160, 120, 30, "jpeg", 0).is_ok());
  wg::start(grabber_);
  ASSERT_TRUE(loop_.run_until([&] { return !packets_.empty(); }));
  // Frames pile up while the main context does not run.
  g_usleep(200000);
  g_signal_handlers_disconnect_by_data(grabber_, &packets_);
  const std::size_t seen = packets_.size();
  GObject *alive = G_OBJECT(grabber_);
  g_object_add_weak_pointer(alive, reinterpret_cast<gpointer *>(&alive));
  g_clear_object(&grabber_);
  EXPECT_EQ(alive, nullptr);
  loop_.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(packets_.size(), seen);
  grabber_ = wg::create();
}

TEST_F(WebcamGrabberTest, StartAndStopWithoutAPipeline) {
  wg::stop(grabber_);
  wg::start(grabber_);
  EXPECT_FALSE(wg::is_started(grabber_));
  const auto records = logs_.records();
  const auto has = [&](const std::string &text) {
    return std::any_of(records.begin(), records.end(), [&](const auto &r) { return r.message == text; });
  };
  EXPECT_TRUE(has("Grabber already stopped."));
  EXPECT_TRUE(has("Unable to start grabber: pipeline not configured."));
  // A sample without a presentation time takes the time of packet creation.
  GstBuffer *b = gst_buffer_new_memdup("abc", 3);
  GstSample *s = gst_sample_new(b, nullptr, nullptr, nullptr);
  gst_buffer_unref(b);
  const gint64 t0 = g_get_monotonic_time();
  ZulWebcamPacket *p = wg::create_packet(grabber_, s);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(zul_webcam_packet_get_timestamp(p), t0);
  EXPECT_EQ(bytes_of(p), "abc");
  zul_webcam_packet_unref(p);
  gst_sample_unref(s);
}

}  // namespace
