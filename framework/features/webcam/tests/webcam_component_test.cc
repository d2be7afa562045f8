// The webcam component against the test server's audio half over a real
// WebSocket/TLS pair, with test cameras from the program's own device
// provider: the device list, attach outcomes, streaming frames that decode
// at the requested size, and the switch when the attached camera goes.
#include <gtest/gtest.h>


#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wuk/wuk-network-stream.h>
#include <zul/core/main-context.hpp>
#include <zul/testing/audio_channel_server.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>

#include <zul/features/webcam.hpp>

#include "component/webcam_component.h"
#include "support/log_capture.hpp"
#include "support/loopback.h"
#include "webcam_test_camera.h"
#include "support/peer_skip.hpp"

namespace {

namespace wcc = zul::features::webcam_component;
namespace srv = zul::testing;
namespace cam = zul::features::webcam::test;

// Each test steps one main loop by hand and waits on it for an effect to show. SetUp leaves the
// component without a channel; tests that need the server call connect() and then play its part by
// sending status updates. The server's received messages are picked out by type number: 60 asks to
// attach, 61 detaches and 62 carries a frame.
class WebcamComponentTest : public ::testing::Test {
 protected:
  // The cameras are in place before the component is made, because it takes its starting list from
  // what the provider holds then. cam_b_ is made but not plugged in, so that tests can add it
  // later. The two infrared cameras cover both filters: one has the name, the other only the GRAY8
  // caps.
  void SetUp() override {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    zul::set_main_context(loop_.context());
    cam_a_ = cam::make_test_camera("Cam A", "video/x-raw,width=320,height=240,framerate=30/1", "cam-a");
    cam_b_ = cam::make_test_camera("Cam B", "video/x-raw,width=640,height=480,framerate=30/1", "cam-b");
    GstDevice *ir = cam::make_test_camera("IR Camera", "video/x-raw,width=320,height=240,framerate=30/1", "cam-ir");
    GstDevice *grey =
        cam::make_test_camera("Grey", "video/x-raw,format=GRAY8,width=320,height=240,framerate=30/1", "cam-grey");
    cam::test_cameras_set({cam_a_, ir, grey});
    gst_object_unref(ir);
    gst_object_unref(grey);
    webcam_ = ZUL_WEBCAM(g_object_new(ZUL_TYPE_WEBCAM, nullptr));
  }
  // The component lets go of the channel while both are alive; then both go, and only then the
  // server objects and the streams under them. The provider is emptied last, when the fixture has
  // no component left to react to it.
  void TearDown() override {
    if (channel_ != nullptr) wcc::set_audio_channel(webcam_, nullptr);
    g_clear_object(&webcam_);
    g_clear_object(&channel_);
    server_.reset();
    session_.reset();
    g_clear_object(&server_stream_);
    g_clear_object(&client_);
    // The predicate is never true, so this runs the loop for 50 ms and lets work still queued
    // finish while the context is set.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
    cam::test_cameras_set({});
    gst_object_unref(cam_a_);
    gst_object_unref(cam_b_);
    zul::set_main_context(nullptr);
  }
  // Joins the component to a server over a fresh stream pair. The component gets the channel only
  // after the channel's initialisation has finished and server_ exists, so a test can use server_
  // straight after this call.
  void connect() {
    ASSERT_TRUE(wuk_test_websocket_pair(&client_, &server_stream_));
    srv::SessionServer::Handlers handlers;
    // server_ stays null until the client's channel opens. The wait below therefore checks for it
    // as well as for the end of the client's initialisation, and relies on no order between the
    // two.
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &) {
      server_ = std::make_unique<srv::AudioChannelServer>(stream, srv::AudioChannelServer::Options{});
    };
    session_ = std::make_unique<srv::SessionServer>(std::move(handlers));
    session_->serve(WUK_STREAM(server_stream_));
    channel_ = ZUL_AUDIO_CHANNEL(g_object_new(ZUL_TYPE_AUDIO_CHANNEL, "stream", client_, "id", 3u, "session-id",
                                              "s-1", "authentication-token", "tok", "connection-id", 7u, nullptr));
    bool init_done = false;
    g_async_initable_init_async(G_ASYNC_INITABLE(channel_), G_PRIORITY_DEFAULT, nullptr,
                                +[](GObject *source, GAsyncResult *result, gpointer data) {
                                  EXPECT_TRUE(g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, nullptr));
                                  *static_cast<bool *>(data) = true;
                                },
                                &init_done);
    ASSERT_TRUE(loop_.run_until([&] { return init_done && server_ != nullptr; }));
    wuk_stream_mark_peer_as_trusted(WUK_STREAM(client_));
    wcc::set_audio_channel(webcam_, channel_);
  }
  // Returns once the component itself reports the expected value. The tests pair 1 with busy, 2
  // with available and 3 with attached. If that value holds already, the wait shows nothing about
  // the new update, so the expected status should differ from the present one.
  void webcam_status(std::int32_t status, ZulFeatureStatus expected) {
    server_->send(srv::audio::webcam_status_update(status));
    ASSERT_TRUE(loop_.run_until([&] { return wcc::status(webcam_) == expected; })) << status;
  }
  // Runs an attach to its end.
  GError *attach() {
    // A null error means success, so the result alone cannot tell a finished attach from a waiting
    // one; done does that. The caller owns the returned error and frees it.
    bool done = false;
    GError *result = nullptr;
    wcc::attach(webcam_, [&](GError *e) {
      result = e;
      done = true;
    });
    EXPECT_TRUE(loop_.run_until([&] { return done; }));
    return result;
  }

  srv::MainLoop loop_;
  GstDevice *cam_a_ = nullptr;
  GstDevice *cam_b_ = nullptr;
  ZulWebcam *webcam_ = nullptr;
  WukNetworkStream *client_ = nullptr;
  WukNetworkStream *server_stream_ = nullptr;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::AudioChannelServer> server_;
  ZulAudioChannel *channel_ = nullptr;
};

TEST_F(WebcamComponentTest, ListsCamerasWithoutInfraredOnes) {
  const auto list = wcc::devices(webcam_);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name(), "Cam A");
  // No channel: not available, and an attach fails at once.
  EXPECT_EQ(wcc::status(webcam_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  GError *e = attach();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, ZUL_SHARED_DEVICE_ERROR_NOT_AVAILABLE);
  g_error_free(e);
}

TEST_F(WebcamComponentTest, AttachStreamsFramesThatDecodeAtTheRequestedSize) {
  connect();
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  // "device-id" 0 names no camera: the first one is taken.
  bool done = false;
  GError *result = nullptr;
  // The attach() helper cannot serve here: it runs the loop until the attach ends, and this one
  // succeeds only when the server answers with status 3. The test has to see the request, reply,
  // and then wait for done.
  wcc::attach(webcam_, [&](GError *e) {
    result = e;
    done = true;
  });
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(60).empty(); }));
  const auto a = server_->messages_of(60)[0];
  EXPECT_EQ(a.name, "Cam A");
  EXPECT_EQ(a.resolutions, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}}));
  EXPECT_EQ(a.codecs, (std::vector<std::string>{"vp8", "jpeg"}));
  EXPECT_TRUE(a.videoscale);
  server_->send(srv::audio::webcam_status_update(3));
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  EXPECT_EQ(result, nullptr);
  const auto id = wcc::attached(webcam_);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, wcc::devices(webcam_)[0].id());
  // Attached already: succeeds and sends nothing.
  EXPECT_EQ(attach(), nullptr);
  EXPECT_EQ(server_->messages_of(60).size(), 1u);

  // The camera has only a 320x240 mode, so a 160x120 stream shows that frames are scaled. Stream
  // id 7 must come back on the frames. The configuration goes out before status 4, after which the
  // frames are awaited.
  server_->send(srv::audio::webcam_stream_configuration(7, 160, 120, "vp8", 200, 30));
  server_->send(srv::audio::webcam_status_update(4));
  ASSERT_TRUE(loop_.run_until([&] { return server_->messages_of(62).size() >= 5; }));
  // Active elsewhere is refused.
  GError *busy = attach();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->code, ZUL_SHARED_DEVICE_ERROR_ATTACHED_TO_OTHER_CONNECTION);
  g_error_free(busy);
  webcam_status(3, ZUL_FEATURE_STATUS_ATTACHED);
  const auto frames = server_->messages_of(62);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].frame_index, i + 1);
    EXPECT_EQ(frames[i].stream_id, 7u);
    payloads.push_back(frames[i].payload);
  }
  // The payloads are decoded as one run and in order, because a VP8 frame may be coded as a
  // difference from earlier ones and then cannot be decoded alone.
  EXPECT_EQ(cam::vp8_decoded_size(payloads), (std::pair<int, int>{160, 120}));
}

// A JPEG's size as djpeg (libjpeg-turbo-progs) reads it: "P6\n<w> <h>\n".
std::pair<int, int> webcam_component_djpeg_size(const std::string &jpeg) {
  // A failed temporary file, spawn or djpeg run gives 0x0, which matches no real picture, so the
  // caller needs no separate error path.
  gchar *path = nullptr;
  const int fd = g_file_open_tmp("webcam-XXXXXX.jpg", &path, nullptr);
  if (fd < 0) return {0, 0};
  close(fd);
  g_file_set_contents(path, jpeg.data(), static_cast<gssize>(jpeg.size()), nullptr);
  const gchar *argv[] = {"djpeg", "-pnm", path, nullptr};
  gchar *out = nullptr;
  gint status = 0;
  std::pair<int, int> size{0, 0};
  // The command must both start and exit with 0 before its output is read. The %*d skips the digit
  // after P, so a header of P6, 200 150 and 255 gives 200 and 150, and the scan stops before the
  // binary pixels.
  if (g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                   &status, nullptr) &&
      status == 0 && out != nullptr)
    std::sscanf(out, "P%*d %d %d", &size.first, &size.second);
  g_free(out);
  g_unlink(path);
  g_free(path);
  return size;
}

TEST_F(WebcamComponentTest, JpegStreamFramesDecodeAtTheRequestedSize) {
  // The tool is looked up before connect(), so a machine without it skips the test before a server
  // is started.
  gchar *djpeg = g_find_program_in_path("djpeg");
  const bool have_djpeg = djpeg != nullptr;
  g_free(djpeg);
  if (!have_djpeg) ZUL_SKIP_WITHOUT_PEER("djpeg (libjpeg-turbo-progs) is not installed");
  connect();
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  bool done = false;
  wcc::attach(webcam_, [&](GError *e) {
    EXPECT_EQ(e, nullptr);
    done = true;
  });
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(60).empty(); }));
  server_->send(srv::audio::webcam_status_update(3));
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  // The codec is in capitals here while the attach request offers "jpeg", so the name has to match
  // without regard to case. The size again differs from the camera's 320x240.
  server_->send(srv::audio::webcam_stream_configuration(2, 200, 150, "JPEG", 0, 10));
  server_->send(srv::audio::webcam_status_update(4));
  ASSERT_TRUE(loop_.run_until([&] { return server_->messages_of(62).size() >= 2; }));
  webcam_status(3, ZUL_FEATURE_STATUS_ATTACHED);
  const auto frames = server_->messages_of(62);
  EXPECT_EQ(frames[0].frame_index, 1u);
  EXPECT_EQ(frames[0].stream_id, 2u);
  EXPECT_EQ(webcam_component_djpeg_size(frames[0].payload), (std::pair<int, int>{200, 150}));
}

TEST_F(WebcamComponentTest, AnnouncementsNotificationsAndLateDevicesWithoutModes) {
  int updates = 0, bitrate_notes = 0;
  // The handlers write to counters local to this test, while webcam_ lives on until TearDown. They
  // are disconnected at the end so that no later signal writes to a dead local.
  g_signal_connect(webcam_, "device-list-updated", G_CALLBACK(+[](ZulWebcam *, gpointer d) { ++*static_cast<int *>(d); }),
                   &updates);
  g_signal_connect(webcam_, "notify::target-bitrate",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer d) { ++*static_cast<int *>(d); }), &bitrate_notes);
  // GObject by default notifies on each set, even of an equal value. The count of 1 shows that the
  // property compares before it notifies.
  g_object_set(webcam_, "target-bitrate", 500u, nullptr);
  g_object_set(webcam_, "target-bitrate", 500u, nullptr);
  EXPECT_EQ(bitrate_notes, 1);
  // A camera without modes plugged in later is not listed.
  GstDevice *bare = cam::make_test_camera("Bare", "video/x-h264,width=320,height=240,framerate=30/1", "cam-bare");
  cam::test_camera_plug(bare);
  // Nothing signals that a camera was left out, so the loop gets a fixed 100 ms before the list
  // and the counter are checked for no change.
  loop_.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(wcc::devices(webcam_).size(), 1u);
  // Nothing announced before the first status other than not-available.
  EXPECT_EQ(updates, 0);
  connect();
  EXPECT_EQ(updates, 0);
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  EXPECT_EQ(updates, 1);
  webcam_status(1, ZUL_FEATURE_STATUS_BUSY);
  EXPECT_EQ(updates, 1);
  // From then on every device change announces.
  cam::test_camera_plug(cam_b_);
  // The server still says busy at this point, so the announcement follows from the camera and does
  // not need the service to be available.
  ASSERT_TRUE(loop_.run_until([&] { return updates == 2; }));
  EXPECT_EQ(wcc::devices(webcam_).size(), 2u);
  // A stream configuration without an attached camera changes nothing.
  zul::testing::LogCapture logs(zul::log::Level::Warn);
  server_->send(srv::audio::webcam_stream_configuration(1, 320, 240, "vp8", 100, 30));
  // A configuration that changes nothing leaves no state to look at, so the log message is the
  // sign that it has arrived and been handled.
  ASSERT_TRUE(loop_.run_until([&] {
    const auto r = logs.records();
    return std::any_of(r.begin(), r.end(), [](const auto &x) { return x.message == "No webcam attached when configuring"; });
  }));
  // A camera never listed goes without an announcement; a listed one
  // announces its going.
  cam::test_camera_unplug(bare);
  gst_object_unref(bare);
  loop_.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(updates, 2);
  cam::test_camera_unplug(cam_b_);
  EXPECT_TRUE(loop_.run_until([&] { return updates == 3; }));
  EXPECT_EQ(wcc::devices(webcam_).size(), 1u);
  g_signal_handlers_disconnect_by_data(webcam_, &updates);
  g_signal_handlers_disconnect_by_data(webcam_, &bitrate_notes);
}

// No camera while the server offers the service: nothing announced; the
// first camera plugged in then is announced (and listed) at once, not only
// at the server's next status.
TEST_F(WebcamComponentTest, FirstCameraPluggedInWhileOfferedIsAnnounced) {
  // The fixture's component already knows Cam A, so it is replaced by one made after the provider
  // was emptied.
  g_clear_object(&webcam_);
  cam::test_cameras_set({});
  webcam_ = ZUL_WEBCAM(g_object_new(ZUL_TYPE_WEBCAM, nullptr));
  int updates = 0;
  g_signal_connect(webcam_, "device-list-updated", G_CALLBACK(+[](ZulWebcam *, gpointer d) { ++*static_cast<int *>(d); }),
                   &updates);
  connect();
  server_->send(srv::audio::webcam_status_update(2));
  // The wait is on the channel's status because the component, having no camera, reports
  // not-available both before and after this update. webcam_status() would have nothing to wait
  // for.
  ASSERT_TRUE(loop_.run_until(
      [&] { return zul_audio_channel_get_webcam_status(channel_) == ZUL_FEATURE_STATUS_AVAILABLE; }));
  EXPECT_EQ(wcc::status(webcam_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  EXPECT_EQ(updates, 0);
  cam::test_camera_plug(cam_b_);
  ASSERT_TRUE(loop_.run_until([&] { return updates == 1; }));
  EXPECT_EQ(wcc::devices(webcam_).size(), 1u);
  EXPECT_EQ(wcc::status(webcam_), ZUL_FEATURE_STATUS_AVAILABLE);
  cam::test_camera_unplug(cam_b_);
  ASSERT_TRUE(loop_.run_until([&] { return updates == 2; }));
  g_signal_handlers_disconnect_by_data(webcam_, &updates);
}

TEST_F(WebcamComponentTest, ACameraWithoutModesAtStartIsListed) {
  GstDevice *bare = cam::make_test_camera("Bare", "video/x-h264,width=320,height=240,framerate=30/1", "cam-bare");
  cam::test_camera_plug(bare);
  loop_.run_until([] { return false; }, std::chrono::milliseconds(100));
  // Plugged in while this component runs: left out.
  EXPECT_EQ(wcc::devices(webcam_).size(), 1u);
  // Present when a component starts: listed, without modes.
  auto *later = ZUL_WEBCAM(g_object_new(ZUL_TYPE_WEBCAM, nullptr));
  const auto list = wcc::devices(later);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name(), "Bare");
  EXPECT_FALSE(list[1].has_modes());
  g_object_unref(later);
  cam::test_camera_unplug(bare);
  gst_object_unref(bare);
}

TEST_F(WebcamComponentTest, UnansweredAttachTimesOut) {
  connect();
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  // The clock counts microseconds, so the bound of 900000 is 0.9 s. It is read before the request,
  // so the measured span cannot be shorter than the component's own wait.
  const gint64 t0 = g_get_monotonic_time();
  GError *e = attach();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, ZUL_SHARED_DEVICE_ERROR_TIMEOUT);
  EXPECT_STREQ(e->message, "Unable to attach, timeout");
  EXPECT_GE(g_get_monotonic_time() - t0, 900000);
  g_error_free(e);
  EXPECT_FALSE(wcc::attached(webcam_).has_value());
}

TEST_F(WebcamComponentTest, AttachRefusals) {
  connect();
  // Busy at the server: another connection has it.
  webcam_status(1, ZUL_FEATURE_STATUS_BUSY);
  GError *busy = attach();
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->code, ZUL_SHARED_DEVICE_ERROR_ATTACHED_TO_OTHER_CONNECTION);
  EXPECT_STREQ(busy->message, "Remote device already attached to another connection");
  g_error_free(busy);
  EXPECT_TRUE(server_->messages_of(60).empty());

  // A second attach while the first waits; the server refuses the first.
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  bool done = false;
  GError *first = nullptr;
  wcc::attach(webcam_, [&](GError *e) {
    first = e;
    done = true;
  });
  // The loop runs until the second request ends, which gives the first a chance to end as well.
  // That done is still false afterwards shows that the duplicate left the first one waiting.
  GError *second = attach();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->code, ZUL_SHARED_DEVICE_ERROR_GENERIC);
  EXPECT_STREQ(second->message, "Duplicated attach request");
  g_error_free(second);
  EXPECT_FALSE(done);
  server_->send(srv::audio::webcam_error_response(6, "in use"));
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->domain, ZUL_SHARED_DEVICE_ERROR);
  g_error_free(first);
  EXPECT_FALSE(wcc::attached(webcam_).has_value());

  // A detach while an attach waits: no error, nothing remembered.
  done = false;
  GError *waited = nullptr;
  wcc::attach(webcam_, [&](GError *e) {
    waited = e;
    done = true;
  });
  // The count is 2 because the attach refused above sent the first request. Waiting for this one
  // makes sure that the detach meets a request already sent.
  ASSERT_TRUE(loop_.run_until([&] { return server_->messages_of(60).size() == 2; }));
  wcc::detach(webcam_);
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  EXPECT_EQ(waited, nullptr);
  EXPECT_FALSE(wcc::attached(webcam_).has_value());
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(61).empty(); }));

  // No camera left: device not found, nothing sent.
  cam::test_camera_unplug(cam_a_);
  ASSERT_TRUE(loop_.run_until([&] { return wcc::devices(webcam_).empty(); }));
  EXPECT_EQ(wcc::status(webcam_), ZUL_FEATURE_STATUS_NOT_AVAILABLE);
  GError *none = attach();
  ASSERT_NE(none, nullptr);
  // The status reads not-available just as it does without a channel, but the error tells the two
  // apart: with a channel and no camera it is device-not-found.
  EXPECT_EQ(none->code, ZUL_SHARED_DEVICE_ERROR_DEVICE_NOT_FOUND);
  EXPECT_STREQ(none->message, "No webcam devices available");
  g_error_free(none);
  EXPECT_EQ(server_->messages_of(60).size(), 2u);
}

TEST_F(WebcamComponentTest, UnpluggingTheAttachedCameraSwitchesToTheOther) {
  connect();
  cam::test_camera_plug(cam_b_);
  ASSERT_TRUE(loop_.run_until([&] { return wcc::devices(webcam_).size() == 2; }));
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  bool done = false;
  wcc::attach(webcam_, [&](GError *e) {
    EXPECT_EQ(e, nullptr);
    done = true;
  });
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(60).empty(); }));
  server_->send(srv::audio::webcam_status_update(3));
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  // The test calls no attach after this. The component itself has to send the detach and, once the
  // server reports available again, a second request, which is entry 1 of the type 60 messages.
  cam::test_camera_unplug(cam_a_);
  // The attached camera is gone: Detach, then the other on Available.
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(61).empty(); }));
  server_->send(srv::audio::webcam_status_update(2));
  ASSERT_TRUE(loop_.run_until([&] { return server_->messages_of(60).size() == 2; }));
  EXPECT_EQ(server_->messages_of(60)[1].name, "Cam B");
}

// The face the client interface's commands use: the cameras by id and
// name, an attach of the camera an id names, a detach; anything that is no
// webcam component is refused without a call.
TEST_F(WebcamComponentTest, CommandsAttachTheCameraTheirIdNames) {
  namespace wc = zul::features::webcam_commands;
  connect();
  cam::test_camera_plug(cam_b_);
  ASSERT_TRUE(loop_.run_until([&] { return wc::cameras(G_OBJECT(webcam_)).size() == 2; }));
  const auto list = wc::cameras(G_OBJECT(webcam_));
  // Ids are counted process-wide, so their values depend on earlier tests; the camera is found by
  // name and its id passed on. Choosing Cam B sets the result apart from the default, which takes
  // the first camera.
  const auto b = std::find_if(list.begin(), list.end(), [](const wc::Camera &c) { return c.name == "Cam B"; });
  ASSERT_NE(b, list.end());
  webcam_status(2, ZUL_FEATURE_STATUS_AVAILABLE);
  bool done = false;
  ASSERT_TRUE(wc::attach(G_OBJECT(webcam_), b->id, [&](GError *e) {
    EXPECT_EQ(e, nullptr);
    done = true;
  }));
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(60).empty(); }));
  EXPECT_EQ(server_->messages_of(60)[0].name, "Cam B");
  server_->send(srv::audio::webcam_status_update(3));
  ASSERT_TRUE(loop_.run_until([&] { return done; }));
  EXPECT_EQ(wcc::attached(webcam_), std::optional<std::uint32_t>(b->id));
  ASSERT_TRUE(wc::detach(G_OBJECT(webcam_)));
  ASSERT_TRUE(loop_.run_until([&] { return !server_->messages_of(61).empty(); }));

  // A plain GObject stands for an object of the wrong type. The refusal has to be the false return
  // alone, so the callback fails the test if it runs.
  GObject *other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  EXPECT_TRUE(wc::cameras(other).empty());
  EXPECT_FALSE(wc::attach(other, 1, [](GError *) { ADD_FAILURE() << "called for no webcam"; }));
  EXPECT_FALSE(wc::detach(other));
  EXPECT_FALSE(wc::detach(nullptr));
  g_object_unref(other);
}

}  // namespace
