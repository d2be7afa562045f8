// The connect flow with the framework's client against our own test server
// over WebSocket/TLS: a session target with a token connects, configures on
// the server's first layout and goes live; a server certificate the store
// does not hold fails the framework connect with the TLS error, the prompt
// trusts it and one retry connects; the server's end of the session and a
// cancel during the connect end the attempt as the window expects.
#include <gtest/gtest.h>

#include <support/temp_dir.h>
#include <zul/cocoa/client.hpp>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/display_first_layout.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "app/command_line.hpp"
#include "bridge/cocoa_flow_client.hpp"
#include "flow/session_coordinator.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "platform/search_index.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer {
namespace {

namespace srv = zul::testing;
namespace sd = zul::testing::display;

class FlowServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zul::display::component::register_client_wiring();
    zul::cocoa::set_main_queue_context(main_.context());
    srv::SessionServer::Handlers handlers = srv::display_session_handlers(display_);
    handlers.main.on_request = [this](const Zul__Setup__ConnectionRequest *) {
      ++connections_;
      srv::Confirm confirm;
      confirm.connection_id = 7;
      return srv::SetupReply::confirm_with(confirm);
    };
    session_ = std::make_unique<srv::SessionServer>(handlers);
    server_ = srv::TestServer::start();
    ASSERT_NE(server_, nullptr);
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
  }
  void TearDown() override {
    coordinator_.reset();
    display_.reset();
    session_.reset();
    server_.reset();
    main_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }

  void TrustServer() {
    auto cert = zul::session::Certificate::from_der(server_->certificate_der());
    ASSERT_TRUE(cert.is_ok());
    zul::session::CertificateStore::open(dir_ / "known_hosts.json").add("localhost", cert.value(), true);
  }

  void Make(CommandLineOptions cli) {
    cli.auth_token = "secret";
    cli.transport = Transport::Websocket;
    preferences_ = std::make_unique<Preferences>(cli, defaults_, secrets_);
    settings_ = std::make_unique<Settings>(cli, defaults_);
    history_ = std::make_unique<ConnectionHistory>(dir_.path() + "/connections.plist", index_);
    store_ = std::make_unique<CertificateStore>(dir_.path() + "/known_hosts.json");
    state_ = WindowState::create(loop_, nullptr);
    state_->set_flow_listener([this](const FlowState &f) { flows_.emplace_back(f.name()); });
    CoordinatorServices s;
    s.context = main_.context();
    s.loop = &loop_;
    s.window_state = state_;
    s.history = history_.get();
    s.preferences = preferences_.get();
    s.settings = settings_.get();
    s.status = status_;
    s.certificate_store = store_.get();
    s.close_window = [this] { ++closes_; };
    s.make_client = make_cocoa_flow_client;
    s.safe_download_roots = {dir_.path()};
    s.save_panel = [this](SavePanelRequest request, std::function<void(std::optional<std::string>)> done) {
      panels_.push_back(request.proposed_name);
      done(dir_.path() + "/" + request.proposed_name);
    };
    coordinator_ = SessionCoordinator::create(std::move(s));
  }

  ConnectionData Target() {
    ConnectionConfig config;
    config.host = "localhost";
    config.port = server_->port();
    config.session = "session-1";
    return ConnectionData::from_config(config);
  }

  bool Wait(const std::function<bool()> &done) { return main_.run_until(done, std::chrono::seconds(15)); }

  // Waits for the configure step, then serves the display channel up to its
  // first layout.
  void ServeTheFirstLayout() {
    ASSERT_TRUE(Wait([&] { return state_->flow().get().is<flow::Configuring>(); }));
    ASSERT_TRUE(srv::serve_first_layout(main_, *session_, display_));
  }

  zul::testing::MainLoop main_;
  GlibMainLoop loop_{main_.context()};
  zul::test::TempDir dir_;
  UserDefaults defaults_{dir_ / "defaults.ini"};
  MemorySecretStore secrets_;
  SearchIndex index_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ConnectionHistory> history_;
  std::unique_ptr<CertificateStore> store_;
  std::shared_ptr<WindowState> state_;
  std::shared_ptr<SessionStatus> status_ = std::make_shared<SessionStatus>();
  std::vector<std::string> flows_;
  int closes_ = 0;
  int connections_ = 0;
  std::vector<std::string> panels_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::shared_ptr<SessionCoordinator> coordinator_;
};

TEST_F(FlowServer, ATokenConnectsConfiguresAndEndsWithTheServer) {
  TrustServer();
  Make({});
  coordinator_->connect(Target());
  ServeTheFirstLayout();
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is_connected(); })) << ::testing::PrintToString(flows_);
  EXPECT_EQ(flows_, (std::vector<std::string>{"connecting", "configuring", "connected"}));
  EXPECT_EQ(status_->session_id.get(), "session-1");
  ASSERT_TRUE(status_->connection_info().get());
  EXPECT_EQ(status_->connection_info().get()->port, server_->port());
  // The rows of the objects this process has (client, display, info, ...).
  EXPECT_GE(coordinator_->subscription_count(), 10u);
  EXPECT_NE(status_->status.get(), 5u);  // the client's status reached the status model

  // The server ends the session: the start view with the result's banner.
  session_->main_channel()->send(srv::connection_close(40));
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is_start(); })) << ::testing::PrintToString(flows_);
  ASSERT_TRUE(state_->last_session_result().get());
  EXPECT_TRUE(std::holds_alternative<SessionResult::Disconnected>(state_->last_session_result().get()->value()));
  EXPECT_FALSE(coordinator_->client());
  EXPECT_EQ(history_->all().size(), 1u);
  EXPECT_EQ(coordinator_->subscription_count(), 0u);
}

TEST_F(FlowServer, AnUnknownCertificatePromptsAndOneRetryConnects) {
  Make({});
  coordinator_->connect(Target());
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is<flow::CertificatePrompt>(); })) << ::testing::PrintToString(flows_);
  const auto *prompt = state_->flow().get().get_if<flow::CertificatePrompt>();
  EXPECT_EQ(prompt->host, "localhost");
  EXPECT_FALSE(prompt->flags.none);
  prompt->completion(true);
  ServeTheFirstLayout();
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is_connected(); })) << ::testing::PrintToString(flows_);
  // Trusted from now on: the store holds the fingerprint.
  EXPECT_TRUE(CertificateStore(dir_.path() + "/known_hosts.json").find("localhost", server_->port()).has_value());
}

TEST_F(FlowServer, StrictRefusesAnUnknownCertificateWithTheTlsError) {
  CommandLineOptions cli;
  cli.certificate_policy = CertificatePolicy::Strict;
  Make(cli);
  coordinator_->connect(Target());
  ASSERT_TRUE(Wait([&] { return state_->last_session_result().get().has_value(); }));
  EXPECT_EQ(*state_->last_session_result().get(), SessionResult::connection_error(SessionResult::kTlsErrorCode));
  EXPECT_TRUE(state_->flow().get().is_start());
}

TEST_F(FlowServer, ACancelDuringTheConnectEndsTheAttempt) {
  TrustServer();
  Make({});
  coordinator_->connect(Target());
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is<flow::Configuring>(); }));
  coordinator_->disconnect();
  EXPECT_EQ(*state_->last_session_result().get(), SessionResult::cancelled());
  EXPECT_TRUE(state_->flow().get().is_start());
  main_.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_TRUE(state_->flow().get().is_start());
}

// The server's screenshot reaches the file the save panel names, byte for
// byte; a second request while one is open is the alert.
TEST_F(FlowServer, AScreenshotFromTheServerIsSavedWhereThePanelSays) {
  zul::test::use_pictures_folder(dir_.path() + "/Pictures");
  TrustServer();
  Make({});
  coordinator_->connect(Target());
  ServeTheFirstLayout();
  ASSERT_TRUE(Wait([&] { return state_->flow().get().is_connected(); }));
  display_->send(sd::status_update(ZUL__DISPLAY__DISPLAY_SERVICE__SCREENSHOT, ZUL__DISPLAY__DISPLAY_STATUS__ACTIVE));
  // Until the status has reached the client, a request fails at once.
  for (;;) {
    state_->set_banner(std::nullopt);
    coordinator_->take_screenshot();
    ASSERT_TRUE(Wait([&] {
      return state_->banner().get() || display_->count(ZUL__DISPLAY__CLIENT_MESSAGE__MSG_SCREENSHOT_REQUEST) == 1;
    }));
    if (!state_->banner().get()) break;
  }
  coordinator_->take_screenshot();
  ASSERT_TRUE(Wait([&] { return state_->banner().get().has_value(); }));
  EXPECT_EQ(state_->banner().get()->message, "Screenshot Failed");
  EXPECT_TRUE(panels_.empty());

  const std::string png("\x89PNG\r\n\x1a\n\0\x01", 10);
  display_->send(sd::screenshot_result(0, 2, 2), std::vector<std::uint8_t>(png.begin(), png.end()));
  ASSERT_TRUE(Wait([&] { return !panels_.empty(); }));
  EXPECT_EQ(panels_, (std::vector<std::string>{"Screenshot.png"}));
  std::string saved;
  if (FILE *f = std::fopen((dir_.path() + "/Screenshot.png").c_str(), "rb")) {
    char buf[64];
    saved.append(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ(saved, png);
}

}  // namespace
}  // namespace zul::viewer
