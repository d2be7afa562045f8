// Display commands through the connection proxy against our own server: the
// display channel the server announces binds to the client's display; pause,
// resume, layout and configuration requests reach the server's display
// channel; the screenshot outcomes ("Already requested", a result, the 20 s
// timeout on injected timers).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <support/temp_dir.h>
#include <wuk/runtime/main_context.h>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/channel/environment.hpp>
#include <zul/display/component/display.hpp>
#include <zul/display/component/render_glue.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

using namespace zul::cocoa;
namespace srv = zul::testing;
namespace sd = zul::testing::display;

namespace {

// Timers the test fires by hand (started on the SDK thread).
class RoadTimers final : public zul::display::TimerSource {
 public:
  // Shared by the source's list and the Handle. Clearing alive is what cancels a timer; the entry
  // itself stays in the list.
  struct Entry {
    std::uint32_t delay;
    std::function<bool()> fire;
    bool alive = true;
  };
  // The display code owns this object, and destroying it cancels the timer, as fire() skips
  // entries that are not alive.
  class Handle final : public zul::display::PendingTimer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    ~Handle() override { e_->alive = false; }

   private:
    std::shared_ptr<Entry> e_;
  };
  // No clock is involved: the delay is only kept as the key by which fire() later picks its
  // timers.
  std::unique_ptr<zul::display::PendingTimer> start(std::uint32_t delay_ms, std::function<bool()> fire) override {
    auto e = std::make_shared<Entry>(Entry{delay_ms, std::move(fire)});
    std::lock_guard lock(m_);
    entries_.push_back(e);
    return std::make_unique<Handle>(e);
  }
  // Fires every live timer of `delay_ms` once (call on the SDK thread).
  int fire(std::uint32_t delay_ms) {
    // Due timers are gathered under the lock but called after it is released, because a callback
    // may start a new timer and start() takes the same non-recursive mutex.
    std::vector<std::shared_ptr<Entry>> due;
    {
      std::lock_guard lock(m_);
      for (auto &e : entries_)
        if (e->alive && e->delay == delay_ms) due.push_back(e);
    }
    // alive is checked again since an earlier callback in this round may have cancelled a later
    // timer. A callback that returns false ends its timer; true keeps it for the next call.
    for (auto &e : due)
      if (e->alive && !e->fire()) e->alive = false;
    // The number of timers that were due, including one cancelled during the round.
    return static_cast<int>(due.size());
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

class CocoaDisplayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    timers_ = std::make_shared<RoadTimers>();
    // Installed before any connection is made, so that the display's timers come from timers_ and
    // wait for the test to fire them.
    zul::display::set_display_environment({{}, timers_});
    zul::display::component::register_client_wiring();
    set_main_queue_context(loop_.context());
    // The handlers are given display_ itself and fill it when the client opens the display
    // channel; connect() waits for that.
    srv::SessionServer::Handlers handlers = srv::display_session_handlers(display_);
    session_ = std::make_unique<srv::SessionServer>(handlers);
    server_ = srv::TestServer::start();
    ASSERT_NE(server_, nullptr);
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
    proxy_ = std::make_unique<ZulCocoaProxy>();
  }
  void TearDown() override {
    // The connection handle is freed before the proxy it came from. It is still null when
    // connect() failed before its completion delivered one.
    if (handle_ != nullptr) zul_cocoa_connection_proxy_free(handle_);
    proxy_.reset();
    display_.reset();
    session_.reset();
    server_.reset();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
    set_main_queue_context(nullptr);
  }

  // Connects and takes the display channel through its handshake up to the client's settings. It
  // uses ASSERT and so returns void; a failure ends only this function, hence the
  // ASSERT_NO_FATAL_FAILURE around calls that must stop the test.
  void connect(const std::function<void(RawConnectionConfig &)> &tweak = {}) {
    auto cert = zul::session::Certificate::from_der(server_->certificate_der());
    ASSERT_TRUE(cert.is_ok());
    // The server's own certificate is stored under the host name used below, before connecting, in
    // the directory that the connection gets as its certificate store.
    zul::session::CertificateStore::open(dir_ / "known_hosts.json").add("localhost", cert.value(), true);
    RawConnectionConfig raw;
    raw.host = "localhost";
    raw.web_port = server_->port();
    raw.transport_selection = ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET;
    raw.certificate_store = dir_.path().c_str();
    raw.smooth_quality_min = 30;
    raw.smooth_quality_max = 90;
    // Applied last, so a test can override any of the settings above.
    if (tweak) tweak(raw);
    bool done = false;
    zul_cocoa_proxy_connect(proxy_.get(), &raw, "session-1", "secret", nullptr, nullptr,
                            [](_ZulCocoaDisconnectionReason) {},
                            [&](std::optional<ObjcError> e, ZulCocoaConnectionProxyHandle *h) {
                              ASSERT_FALSE(e.has_value()) << e->localized_description();
                              handle_ = h;
                              done = true;
                            });
    ASSERT_TRUE(wait([&] { return done; }));
    ASSERT_NE(session_->main_channel(), nullptr);
    session_->main_channel()->send(srv::channel_notification({{"display", "display-token", "zul"}}));
    ASSERT_TRUE(wait([&] { return display_ != nullptr; }));
    display_->send(sd::handshake_start(11));
    ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_CLIENT_CODECS) == 1; }));
    display_->send(sd::server_codecs({{1, "lz4", {"codec_lossless", "codec_tiles", "colorspace_rgb"}}}));
    ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SETTINGS) == 1; }));
  }
  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(15)); }
  // Runs on the SDK thread and waits for it.
  int fire_on_sdk(std::uint32_t delay_ms) {
    std::optional<int> fired;
    std::mutex m;
    wuk::rt::invoke_on(proxy_->sdk.context(), [&] {
      int n = timers_->fire(delay_ms);
      std::lock_guard lock(m);
      fired = n;
    });
    EXPECT_TRUE(wait([&] {
      std::lock_guard lock(m);
      return fired.has_value();
    }));
    std::lock_guard lock(m);
    return fired.value_or(0);
  }

  // The outcome of one request; data and error mean something only once done is true.
  struct Shot {
    bool done = false;
    std::optional<wuk::Bytes> data;
    std::optional<ObjcError> error;
  };
  // The completion writes through the reference, so the Shot must stay alive, and must not be
  // reused, until done is true.
  void screenshot(Shot &shot) {
    zul_cocoa_connection_proxy_get_screenshot(handle_, [&shot](std::optional<wuk::Bytes> d, std::optional<ObjcError> e) {
      shot.data = std::move(d);
      shot.error = std::move(e);
      shot.done = true;
    });
  }

  srv::MainLoop loop_;
  zul::test::TempDir dir_;
  std::shared_ptr<RoadTimers> timers_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::unique_ptr<ZulCocoaProxy> proxy_;
  ZulCocoaConnectionProxyHandle *handle_ = nullptr;
};

TEST_F(CocoaDisplayRoad, DisplayCommandsReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(connect());
  zul_cocoa_connection_proxy_pause_display(handle_);
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_PAUSE) == 1; }));
  zul_cocoa_connection_proxy_resume_display(handle_);
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_RESUME) == 1; }));
  // A layout request waits its second on the display's timers.
  zul_cocoa_connection_proxy_request_layout(handle_, {DisplayHeadRecord{"left", true, 0, 0, 1280, 720, 96}});
  // The request is handled on the SDK thread, so its timer may not exist at the first try. Firing
  // is repeated until at least one 1000 ms timer was due.
  ASSERT_TRUE(wait([&] { return fire_on_sdk(1000) > 0; }));
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST) == 1; }));
  const auto *request = display_->last(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_DISPLAY_LAYOUT_REQUEST);
  ASSERT_NE(request->display_layout_request, nullptr);
}

TEST_F(CocoaDisplayRoad, ScreenshotOutcomes) {
  ASSERT_NO_FATAL_FAILURE(connect());
  display_->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
  // Repeat until the status has reached the client's channel.
  Shot first, second;
  // A request made before the status update has arrived ends with an error and is tried again. The
  // loop ends when one has reached the server and is still unanswered, which the next step needs.
  for (;;) {
    first = Shot{};
    screenshot(first);
    ASSERT_TRUE(wait([&] { return first.done || display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST) == 1; }));
    if (!first.done) break;
    ASSERT_TRUE(first.error.has_value());
  }
  // The first request is still open, so this one is refused. It never reaches the server: the
  // later request brings the count to 2, not 3.
  screenshot(second);
  ASSERT_TRUE(wait([&] { return second.done; }));
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->localized_description(), "Already requested");
  EXPECT_EQ(second.error->code, ZUL_COCOA_MAP_ERROR_FAILED);
  display_->send(sd::screenshot_result(0, 2, 2), {'P', 'N', 'G'});
  ASSERT_TRUE(wait([&] { return first.done; }));
  ASSERT_TRUE(first.data.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.data->data()), first.data->size()), "PNG");

  // No answer: the 20 s timer ends the request as timed out.
  Shot late;
  screenshot(late);
  // Ensures that the request is under way before its timer is fired.
  ASSERT_TRUE(wait([&] { return display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST) == 2; }));
  EXPECT_FALSE(late.done);
  // Exactly one timer may be due: the answered first request must have dropped its own 20 s timer,
  // otherwise this would be 2.
  EXPECT_EQ(fire_on_sdk(20000), 1);
  ASSERT_TRUE(wait([&] { return late.done; }));
  ASSERT_TRUE(late.error.has_value());
  EXPECT_EQ(late.error->localized_description(), "Timed out");
  EXPECT_EQ(late.error->code, ZUL_COCOA_MAP_ERROR_TIMED_OUT);
}

// The viewer's smooth-playback buffer reaches the display's frame provider:
// a length of its own is a fixed buffer (mode 1, microseconds), none (0)
// the adaptive one (mode 0), and so is a negative length, which names no
// buffer (it was taken as some 71 minutes of buffering).
struct BufferCase {
  // Given in milliseconds, but expected as a pair of mode and microseconds: 200 becomes {1,
  // 200000}, while 0 and -5 both become {0, 0}.
  std::int32_t buffer_ms;
  std::pair<std::uint32_t, std::uint32_t> reached;
};

class CocoaDisplayRoadBuffer : public CocoaDisplayRoad, public ::testing::WithParamInterface<BufferCase> {
 protected:
  void SetUp() override {
    // The backend has to be in place before connect() leads to a display asking for its frame
    // provider. The factory keeps the provider it made, so the test can read the calls recorded on
    // it.
    zul::display::component::RenderBackend backend;
    backend.make_frame_provider = [this](zul::display::pipeline::SharedServerClock,
                                         zul::display::pipeline::SharedServerClock) {
      auto made = std::make_shared<zul::display::component::RecordingFrameProvider>();
      std::lock_guard lock(provider_mutex_);
      provider_ = made;
      return made;
    };
    zul::display::component::set_render_backend(std::move(backend));
    CocoaDisplayRoad::SetUp();
  }
  void TearDown() override {
    // The client is torn down first, and then the backend is replaced, because its factory
    // captures this fixture and must not outlive it.
    CocoaDisplayRoad::TearDown();
    zul::display::component::set_render_backend({});
  }
  // Empty until a provider exists and has been given a smooth-playback setting; after that, the
  // latest one. The setting is itself optional, so the outer level says "arrived" and the inner
  // one "switched on".
  std::optional<zul::display::component::SmoothPlayback> reached() {
    std::lock_guard lock(provider_mutex_);
    if (!provider_ || provider_->calls.smooth_playback.empty()) return std::nullopt;
    return provider_->calls.smooth_playback.back();
  }
  std::mutex provider_mutex_;
  std::shared_ptr<zul::display::component::RecordingFrameProvider> provider_;
};

TEST_P(CocoaDisplayRoadBuffer, SmoothPlaybackBufferReachesTheFrameProvider) {
  connect([](RawConnectionConfig &raw) {
    raw.smooth_playback = true;
    raw.smooth_playback_buffer_ms = GetParam().buffer_ms;
  });
  // connect() returns once the server has the client's settings, which says nothing about the
  // frame provider, so its call is awaited separately.
  ASSERT_TRUE(wait([&] { return reached().has_value(); }));
  const auto setting = *reached();
  ASSERT_TRUE(setting.has_value()) << "smooth playback is on";
  EXPECT_EQ(*setting, GetParam().reached);
}

INSTANTIATE_TEST_SUITE_P(Buffers, CocoaDisplayRoadBuffer,
                         ::testing::Values(BufferCase{200, {1, 200'000}}, BufferCase{0, {0, 0}},
                                           BufferCase{-5, {0, 0}}),
                         [](const auto &info) {
                           const std::int32_t v = info.param.buffer_ms;
                           // GoogleTest needs a unique name for each case. A second positive
                           // length would also be called "OfItsOwn" and clash, so adding one means
                           // extending this choice.
                           return v < 0 ? "Negative" : v == 0 ? "None" : "OfItsOwn";
                         });

}  // namespace
