// The connection road against our own server over WebSocket/TLS: the SDK
// thread runs the client, the test thread runs the server and the main
// queue. A connect from the raw configuration, the QUIC probe's fallback,
// a refused certificate, server close reasons, a disconnect during the
// connect, and one-way proxy operations reaching the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <support/log_capture.hpp>
#include <support/temp_dir.h>
#include <zul/cocoa/connection_proxy.hpp>
#include <zul/cocoa/platform/notifications.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/session/certificate.hpp>
#include <zul/seamless/conn_state.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

using namespace zul::cocoa;
using zul::testing::MainChannelServer;

namespace {

class CocoaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    set_main_queue_context(loop_.context());
    server_ = zul::testing::TestServer::start();
    ASSERT_NE(server_, nullptr);
    server_->set_handler([this](WukNetworkStream *stream) {
      if (hold_streams_) {
        held_.push_back(WUK_STREAM(g_object_ref(stream)));
        return;
      }
      serve(WUK_STREAM(stream));
    });
    proxy_ = std::make_unique<ZulCocoaProxy>();
    raw_.host = "localhost";
    raw_.web_port = server_->port();
    raw_.transport_selection = ZUL_COCOA_TRANSPORT_SELECTION_WEBSOCKET;
  }
  void TearDown() override {
    if (handle_ != nullptr) zul_cocoa_connection_proxy_free(handle_);
    proxy_.reset();
    peers_.clear();
    for (WukStream *s : held_) g_object_unref(s);
    server_.reset();
    loop_.run_until([] { return false; }, std::chrono::milliseconds(20));
    set_main_queue_context(nullptr);
  }

  void serve(WukStream *stream) {
    MainChannelServer::Handlers handlers;
    handlers.on_request = [this](const Zul__Setup__ConnectionRequest *) {
      ++requests_;
      zul::testing::Confirm confirm;
      confirm.connection_id = 7;
      return zul::testing::SetupReply::confirm_with(confirm);
    };
    handlers.on_client_message = [this](const Zul__Main__ClientMessage *m) {
      client_messages_.push_back(static_cast<int>(m->msg_case));
    };
    handlers.on_end = [this](const std::string &) { ++ended_; };
    peers_.push_back(std::make_unique<MainChannelServer>(stream, handlers));
  }

  // The server's certificate in a known-hosts file of the store path.
  void pin_certificate() {
    auto cert = zul::session::Certificate::from_der(server_->certificate_der());
    ASSERT_TRUE(cert.is_ok());
    store_path_ = dir_ / "known_hosts.json";
    zul::session::CertificateStore::open(store_path_).add("localhost", cert.value(), true);
    raw_.certificate_store = dir_.path().c_str();
  }

  void connect() {
    done_ = false;
    error_.reset();
    zul_cocoa_proxy_connect(
        proxy_.get(), &raw_, "session-1", "secret", nullptr, nullptr,
        [this](_ZulCocoaDisconnectionReason r) { reasons_.push_back(r); },
        [this](std::optional<ObjcError> e, ZulCocoaConnectionProxyHandle *h) {
          done_ = true;
          error_ = std::move(e);
          handle_ = h;
        });
  }
  static void read_until_end(WukStream *stream, bool *closed) {
    struct Reader {
      WukStream *stream;
      bool *closed;
    };
    wuk_stream_read_async(
        stream, nullptr,
        +[](GObject *source, GAsyncResult *result, gpointer data) {
          auto *r = static_cast<Reader *>(data);
          GError *error = nullptr;
          WukMessage *m = wuk_stream_read_finish(WUK_STREAM(source), result, &error);
          if (m == nullptr) {
            if (error != nullptr) g_error_free(error);
            *r->closed = true;
          } else {
            g_object_unref(m);
            read_until_end(r->stream, r->closed);
          }
          delete r;
        },
        new Reader{stream, closed});
  }
  bool wait(const std::function<bool()> &pred) { return loop_.run_until(pred, std::chrono::seconds(15)); }

  zul::testing::MainLoop loop_;
  zul::test::TempDir dir_;
  std::string store_path_;
  std::unique_ptr<zul::testing::TestServer> server_;
  std::vector<std::unique_ptr<MainChannelServer>> peers_;
  std::vector<WukStream *> held_;
  bool hold_streams_ = false;
  std::unique_ptr<ZulCocoaProxy> proxy_;
  RawConnectionConfig raw_;
  bool done_ = false;
  std::optional<ObjcError> error_;
  ZulCocoaConnectionProxyHandle *handle_ = nullptr;
  std::vector<_ZulCocoaDisconnectionReason> reasons_;
  std::vector<int> client_messages_;
  int ended_ = 0, requests_ = 0;
};

TEST_F(CocoaEndToEnd, ConnectsAndTheServerCloseReasonReachesTheDisconnectionBlock) {
  pin_certificate();
  connect();
  ASSERT_TRUE(wait([&] { return done_; }));
  ASSERT_FALSE(error_.has_value()) << error_->localized_description();
  ASSERT_NE(handle_, nullptr);
  EXPECT_FALSE(proxy_->guard.is_held());
  ASSERT_EQ(peers_.size(), 1u);
  peers_.back()->send(zul::testing::connection_close(40));
  ASSERT_TRUE(wait([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_, (std::vector<_ZulCocoaDisconnectionReason>{ZUL_COCOA_DISCONNECTION_REASON_IDLE_TIMEOUT_EXPIRED}));
}

TEST_F(CocoaEndToEnd, QuicProbeToAClosedPortFallsBackToWebSocket) {
  pin_certificate();
  raw_.transport_selection = ZUL_COCOA_TRANSPORT_SELECTION_AUTO;
  raw_.enable_quic_probe = true;
  raw_.quic_port = server_->port();  // nothing answers UDP there
  connect();
  ASSERT_TRUE(wait([&] { return done_; }));
  ASSERT_FALSE(error_.has_value()) << error_->localized_description();
  EXPECT_EQ(server_->accepted(), 1u) << "the WebSocket port carried the session";
}

TEST_F(CocoaEndToEnd, UntrustedCertificateGivesCode4WithTheCertificate) {
  connect();
  ASSERT_TRUE(wait([&] { return done_; }));
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->code, ZUL_COCOA_CONNECTION_ERROR_TLS);
  const UserInfoValue *der = error_->find(kDerKey);
  const UserInfoValue *flags = error_->find(kFlagsKey);
  ASSERT_NE(der, nullptr);
  ASSERT_NE(flags, nullptr);
  const auto &bytes = std::get<wuk::Bytes>(*der);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.data(), bytes.data() + bytes.size()), server_->certificate_der());
  EXPECT_NE(std::get<std::uint32_t>(*flags), 0u);
  EXPECT_FALSE(error_->localized_description().empty());
}

TEST_F(CocoaEndToEnd, DisconnectDuringConnectGivesCode3AndLeavesNoConnection) {
  pin_certificate();
  hold_streams_ = true;  // the server does not answer the setup request yet
  connect();
  ASSERT_TRUE(wait([&] { return !held_.empty(); }));
  zul_cocoa_proxy_cancel_connect(proxy_.get());
  ASSERT_TRUE(wait([&] { return done_; }));
  ASSERT_TRUE(error_.has_value());
  EXPECT_EQ(error_->code, ZUL_COCOA_CONNECTION_ERROR_CANCELLED) << error_->localized_description();
  EXPECT_EQ(handle_, nullptr);
  // The server's end of the held stream sees it closed: nothing stays
  // connected.
  // The server answers late: the client closes the connection that
  // completes after the request, and the server sees its end.
  serve(held_.back());
  ASSERT_TRUE(wait([&] { return ended_ == 1; })) << "requests " << requests_;
  EXPECT_TRUE(wait([&] { return !proxy_->guard.is_held(); }));
}

TEST_F(CocoaEndToEnd, OneWayOperationsReachTheServer) {
  pin_certificate();
  connect();
  ASSERT_TRUE(wait([&] { return done_; }));
  ASSERT_NE(handle_, nullptr) << (error_ ? error_->localized_description() : "");
  zul_cocoa_connection_proxy_reset_idle_timeout(handle_);
  ASSERT_TRUE(wait([&] { return !client_messages_.empty(); }));
  EXPECT_EQ(client_messages_.back(), ZUL__MAIN__CLIENT_MESSAGE__MSG_RESET_IDLE_TIMEOUT);

  // Without a display channel a screenshot fails at once.
  std::optional<ObjcError> shot_error;
  bool shot = false;
  zul_cocoa_connection_proxy_get_screenshot(handle_, [&](std::optional<wuk::Bytes> data, std::optional<ObjcError> e) {
    EXPECT_FALSE(data.has_value());
    shot_error = std::move(e);
    shot = true;
  });
  ASSERT_TRUE(wait([&] { return shot; }));
  ASSERT_TRUE(shot_error.has_value());
  EXPECT_EQ(shot_error->localized_description(), "Channel not available");

  // A custom-channel message without such a channel is only logged; the
  // call still answers YES.
  EXPECT_TRUE(zul_cocoa_connection_proxy_send_custom_channel_message(handle_, "ns", "chan", nullptr));
  EXPECT_FALSE(zul_cocoa_connection_proxy_send_custom_channel_message(handle_, nullptr, "chan", nullptr));

  // A PIN that is not UTF-8 is refused, nothing is posted for it; a valid
  // one reaches the security-key feature's handler on the SDK thread.
  auto pins = std::make_shared<std::vector<std::string>>();
  auto pins_lock = std::make_shared<std::mutex>();
  set_feature_handler<feature::WebauthnCommand>([pins, pins_lock](ZulClient *, feature::WebauthnCommand command) {
    const auto *set = std::get_if<feature::SetWebauthnPin>(&command);
    if (set == nullptr) return;
    auto pin = set->pin;
    std::lock_guard lock(*pins_lock);
    pins->push_back(pin->reveal());
  });
  zul_cocoa_connection_proxy_webauthn_set_pin(handle_, "\xff\xfe");
  zul_cocoa_connection_proxy_webauthn_set_pin(handle_, "1234");
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(*pins_lock);
    return !pins->empty();
  }));
  {
    std::lock_guard lock(*pins_lock);
    EXPECT_EQ(*pins, (std::vector<std::string>{"1234"}));
  }

  zul_cocoa_connection_proxy_disconnect(handle_);
  ASSERT_TRUE(wait([&] { return ended_ == 1; }));
  ASSERT_TRUE(wait([&] { return !reasons_.empty(); }));
  EXPECT_EQ(reasons_.back(), ZUL_COCOA_DISCONNECTION_REASON_NORMAL);
}

}  // namespace

namespace {

// A proxy whose connection has no sender: every post fails. USB share
// reports it to its block at once; other handlers are dropped uncalled.
TEST(CocoaProxyOffline, SendFailuresReachOnlyTheUsbCompletion) {
  zul::testing::MainLoop loop;
  set_main_queue_context(loop.context());
  ZulCocoaConnectionProxyHandle *h = zul_cocoa_connection_proxy_new_handle(Connection());
  EXPECT_EQ(zul_cocoa_connection_proxy_clone(h), h);
  zul_cocoa_connection_proxy_free(h);
  std::optional<ObjcError> usb;
  bool usb_called = false, shot_called = false;
  zul_cocoa_connection_proxy_share_usb_device(h, "1-2", [&](std::optional<ObjcError> e) {
    usb = std::move(e);
    usb_called = true;
  });
  zul_cocoa_connection_proxy_get_screenshot(h, [&](std::optional<wuk::Bytes>, std::optional<ObjcError>) {
    shot_called = true;
  });
  // Window notifications with no mapped view post an (empty) streaming-view
  // list and report the focus.
  zul::cocoa::platform::post(zul::cocoa::platform::kWindowDidResize);
  zul::cocoa::platform::post(zul::cocoa::platform::kApplicationDidBecomeActive);
  ASSERT_TRUE(loop.run_until([&] { return usb_called; }));
  ASSERT_TRUE(usb.has_value());
  EXPECT_EQ(usb->code, ZUL_COCOA_MAP_ERROR_FAILED);
  EXPECT_EQ(usb->localized_description(), "Unable to send USB share request: Sender in None");
  loop.run_until([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_FALSE(shot_called);

  // Display mapping acts on the main thread: nothing to map unmaps all; a
  // mapping before any layout is the mapper's failure, code 0.
  EXPECT_EQ(zul_cocoa_connection_proxy_map(h, nullptr), std::nullopt);
  std::vector<zul::display::DisplayMapping> one = {{reinterpret_cast<ZulDisplayView *>(&usb_called), 0}};
  auto mapped = zul_cocoa_connection_proxy_map(h, &one);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->code, ZUL_COCOA_MAP_ERROR_FAILED);
  EXPECT_FALSE(mapped->localized_description().empty());
  {
    // Capture protection is applied once per change: a change of the flag
    // reaches the windows once, the same value again not at all.
    zul::testing::LogCapture capture;
    zul_cocoa_connection_proxy_set_capture_protection(h, properties::cache::PropertyValue(properties::cache::String{"no"}));  // wrong kind: ignored
    zul_cocoa_connection_proxy_set_capture_protection(h, properties::cache::PropertyValue(properties::cache::Boolean{true}));
    zul_cocoa_connection_proxy_set_capture_protection(h, properties::cache::PropertyValue(properties::cache::Boolean{true}));
    const auto lines = capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.find("capture protection to") != std::string::npos; }),
              1)
        << ::testing::PrintToString(lines);
  }
  zul_cocoa_connection_proxy_request_scaling(h, true);
  zul_cocoa_connection_proxy_free(h);
  // A notification after the proxy is gone finds nothing to do.
  zul::cocoa::platform::post(zul::cocoa::platform::kWindowDidMove);
  set_main_queue_context(nullptr);
}


// The swallowing of the Super release that follows Super+H is cleared
// whenever the viewer is, or becomes, the active program (a window of it
// may take the next key), never as it stops being active: a table of the
// notifications, each with the viewer active or not when it comes.
TEST(CocoaProxyOffline, SuperReleaseSwallowingClearedWhileTheViewerIsActive) {
  namespace pf = zul::cocoa::platform;
  zul::testing::MainLoop loop;
  set_main_queue_context(loop.context());
  ZulCocoaConnectionProxyHandle *h = zul_cocoa_connection_proxy_new_handle(Connection());
  auto state = std::make_shared<zul::seamless::ConnState>();
  const std::uint64_t id = zul::seamless::register_state(state);
  struct Case {
    const char *notification;
    bool active;
    bool cleared;
  } cases[] = {
      {pf::kApplicationDidBecomeActive, true, true},   {pf::kApplicationDidResignActive, false, false},
      {pf::kWindowDidBecomeKey, true, true},           {pf::kWindowDidResignKey, true, true},
      {pf::kWindowDidMove, true, true},                {pf::kWindowDidResize, true, true},
      {pf::kWindowDidBecomeKey, false, false},         {pf::kWindowDidResignKey, false, false},
      {pf::kWindowDidMove, false, false},              {pf::kWindowDidResize, false, false},
  };
  for (const Case &c : cases) {
    state->cmd_up_suppressed.store(true);
    pf::set_application_active(c.active);
    pf::post(c.notification);
    EXPECT_EQ(!state->cmd_up_suppressed.load(), c.cleared) << c.notification << " active=" << c.active;
  }
  pf::set_application_active(false);
  zul::seamless::unregister(id);
  zul_cocoa_connection_proxy_free(h);
  set_main_queue_context(nullptr);
}

}  // namespace
