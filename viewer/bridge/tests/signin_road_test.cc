// The whole road: the connect flow signs in through our stand-in of the
// authentication library at the test server's sign-in endpoint, decides on
// the server's certificate, chooses the session, and connects the
// framework's client with the token the endpoint issued.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <support/temp_dir.h>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/session/certificate.hpp>
#include <zul/session/certificate_store.hpp>
#include <zul/testing/auth_server.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_session.hpp>
#include <zul/testing/display_first_layout.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include "app/command_line.hpp"
#include "bridge/cocoa_flow_client.hpp"
#include "flow/session_coordinator.hpp"
#include "flow/zulauth/zulauth_binding.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "platform/search_index.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"

namespace zul::viewer {
namespace {

namespace srv = zul::testing;

// GIO's system proxy resolver of this machine's desktop module needs
// settings schemas the test machine lacks (and aborts without them); every
// HTTP session asks for it, so the tests take GIO's direct one.
[[maybe_unused]] const bool kSignInDirectProxy = g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", TRUE);

class SignInRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = zulauth::load_shared_library(ZULAUTH_STANDIN_PATH);
    ASSERT_TRUE(api.has_value()) << dlerror();
    zulauth::install_api(*api);
  }

  void SetUp() override {
    zul::display::component::register_client_wiring();
    zul::cocoa::set_main_queue_context(main_.context());
    auth_.users["ann"] = {"pw", {"s1"}, false};
    auth_.users["bob"] = {"pw", {"a", "b"}, false};
    auth_.users["eve"] = {"pw", {"s1"}, true};
    srv::SessionServer::Handlers handlers = srv::display_session_handlers(display_);
    handlers.main.on_request = [this](const Zul__Setup__ConnectionRequest *request) {
      // Only a token the endpoint issued for the session is let in.
      const bool known = auth_.issued(request->session_id ? request->session_id : "",
                                      request->authentication_token ? request->authentication_token : "");
      tokens_.push_back(known);
      srv::Confirm confirm;
      confirm.connection_id = 7;
      return srv::SetupReply::confirm_with(confirm);
    };
    session_ = std::make_unique<srv::SessionServer>(handlers);
    Start(std::nullopt);
  }
  // (Re)starts the server with the identity TLS presents.
  void Start(std::optional<wuk::tls::Identity> identity) {
    server_.reset();
    srv::TestServerOptions options;
    options.identity = std::move(identity);
    options.auth_handler = auth_.handler();
    server_ = srv::TestServer::start(std::move(options));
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

  void Make(CommandLineOptions cli = {}) {
    cli.transport = Transport::Websocket;
    preferences_ = std::make_unique<Preferences>(cli, defaults_, secrets_);
    // No proxy: the system's depends on the machine's desktop settings.
    preferences_->set_proxy_type(Proxy::None);
    settings_ = std::make_unique<Settings>(cli, defaults_);
    history_ = std::make_unique<ConnectionHistory>(dir_.path() + "/connections.plist", index_);
    store_ = std::make_unique<CertificateStore>(known_hosts_);
    state_ = WindowState::create(loop_, nullptr);
    CoordinatorServices s;
    s.context = main_.context();
    s.loop = &loop_;
    s.window_state = state_;
    s.history = history_.get();
    s.preferences = preferences_.get();
    s.settings = settings_.get();
    s.status = status_;
    s.certificate_store = store_.get();
    s.make_client = make_cocoa_flow_client;
    s.safe_download_roots = {dir_.path()};
    coordinator_ = SessionCoordinator::create(std::move(s));
  }

  // A case of its own known-hosts file, none there yet: the framework
  // client of the case before releases its store (which writes back the
  // file it read) on its own thread, maybe after this case has begun.
  void FreshKnownHosts() {
    known_hosts_ = dir_.path() + "/known_hosts-" + std::to_string(++known_hosts_cases_) + ".json";
  }

  void TrustServer() { store_->add("localhost", server_->fingerprint_text()); }

  ConnectionData Target(std::optional<std::string> user, std::optional<std::string> password,
                        std::optional<std::uint16_t> port = std::nullopt) {
    ConnectionConfig config;
    config.host = "localhost";
    config.port = port ? *port : server_->port();
    config.username = std::move(user);
    return ConnectionData{config, std::move(password)};
  }

  bool Wait(const std::function<bool()> &done) { return main_.run_until(done, std::chrono::seconds(20)); }
  const FlowState &Flow() { return state_->flow().get(); }
  std::string Where() {
    auto last = state_->last_session_result().get();
    return std::string(Flow().name()) + (last ? " after " + last->description() : "");
  }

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
  srv::AuthServer auth_;
  std::vector<bool> tokens_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<ConnectionHistory> history_;
  std::unique_ptr<CertificateStore> store_;
  std::shared_ptr<WindowState> state_;
  std::shared_ptr<SessionStatus> status_ = std::make_shared<SessionStatus>();
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::shared_ptr<SessionCoordinator> coordinator_;
  std::string known_hosts_ = dir_.path() + "/known_hosts.json";
  int known_hosts_cases_ = 0;
};

TEST_F(SignInRoad, TheCredentialsLoopThenTheIssuedTokenConnects) {
  Make();
  TrustServer();
  coordinator_->connect(Target(std::nullopt, std::nullopt));
  ASSERT_TRUE(Wait([&] { return Flow().is<flow::AuthenticationPrompt>(); })) << Where();
  EXPECT_FALSE(Flow().get_if<flow::AuthenticationPrompt>()->failed);
  Flow().get_if<flow::AuthenticationPrompt>()->model->set_username("ann");
  Flow().get_if<flow::AuthenticationPrompt>()->model->set_password("nope");
  Flow().get_if<flow::AuthenticationPrompt>()->completion(true);
  ASSERT_TRUE(Wait([&] {
    auto *p = Flow().get_if<flow::AuthenticationPrompt>();
    return p && p->failed;
  })) << Where();
  Flow().get_if<flow::AuthenticationPrompt>()->model->set_password("pw");
  Flow().get_if<flow::AuthenticationPrompt>()->completion(true);
  ServeTheFirstLayout();
  ASSERT_TRUE(Wait([&] { return Flow().is_connected(); })) << Where();
  EXPECT_EQ(tokens_, std::vector<bool>{true});
  EXPECT_EQ(status_->username.get(), "ann");
  EXPECT_EQ(status_->session_id.get(), "s1");
  EXPECT_EQ(auth_.requests(), (std::vector<std::string>{"GET hello", "POST sessions", "POST sessions", "POST sessions"}));
}

TEST_F(SignInRoad, AnUntrustedCertificateIsPromptedThenTrustedForBothRoutes) {
  Make();
  coordinator_->connect(Target("bob", "pw"));
  ASSERT_TRUE(Wait([&] { return Flow().is<flow::CertificatePrompt>(); })) << Where();
  const auto *prompt = Flow().get_if<flow::CertificatePrompt>();
  EXPECT_EQ(prompt->info.sha256_fingerprint, server_->fingerprint_text());
  EXPECT_TRUE(prompt->flags.unknown_ca);
  prompt->completion(true);
  // Two sessions: the prompt lists them in the server's order.
  ASSERT_TRUE(Wait([&] { return Flow().is<flow::SessionPrompt>(); })) << Where();
  EXPECT_EQ(Flow().get_if<flow::SessionPrompt>()->session_ids, (std::vector<std::string>{"a", "b"}));
  Flow().get_if<flow::SessionPrompt>()->completion(std::string("b"));
  ServeTheFirstLayout();
  ASSERT_TRUE(Wait([&] { return Flow().is_connected(); })) << Where();
  EXPECT_EQ(tokens_, std::vector<bool>{true});
  EXPECT_EQ(status_->session_id.get(), "b");
  // Trusted for the server's host and port.
  const auto trusted = CertificateStore(known_hosts_).find("localhost", server_->port());
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->fingerprint, server_->fingerprint_text());
}

TEST_F(SignInRoad, RefusalsEndTheAttemptWithTheirResults) {
  struct Case {
    const char *name;
    std::optional<CertificatePolicy> policy;
    bool trusted;
    const char *user;
    SessionResult result;
    bool closed_port = false;
  };
  const Case cases[] = {
      {"strict, unknown certificate", CertificatePolicy::Strict, false, "ann",
       SessionResult::authentication_error(AuthenticationError::Handshake)},
      {"denied user", std::nullopt, true, "eve",
       SessionResult::authentication_error(AuthenticationError::AuthenticationDenied)},
      {"nothing listening", std::nullopt, true, "ann",
       SessionResult::authentication_error(AuthenticationError::Connection), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FreshKnownHosts();
    CommandLineOptions cli;
    cli.certificate_policy = c.policy;
    Make(cli);
    if (c.trusted) TrustServer();
    std::optional<std::uint16_t> port;
    if (c.closed_port) {
      // A port that was free a moment ago: bind, read it, close.
      GSocket *probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
      GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
      GSocketAddress *any = g_inet_socket_address_new(loopback, 0);
      ASSERT_TRUE(g_socket_bind(probe, any, FALSE, nullptr));
      GSocketAddress *bound = g_socket_get_local_address(probe, nullptr);
      port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      g_object_unref(bound);
      g_object_unref(any);
      g_object_unref(loopback);
      g_socket_close(probe, nullptr);
      g_object_unref(probe);
    }
    coordinator_->connect(Target(c.user, "pw", port));
    ASSERT_TRUE(Wait([&] { return state_->last_session_result().get().has_value(); })) << Where();
    EXPECT_EQ(*state_->last_session_result().get(), c.result);
    EXPECT_TRUE(Flow().is_start());
  }
  EXPECT_TRUE(tokens_.empty());
}

// The server's certificate problems under each policy, through the stand-in
// (GIO's verification flags) and the framework's connect.
TEST_F(SignInRoad, CertificateProblemsUnderEachPolicy) {
  enum class Kind { SelfSigned, Expired, NotYetValid, WrongName };
  struct Case {
    const char *name;
    Kind kind;
    CertificatePolicy policy;
    bool prompt;  // a certificate prompt (answered: trust)
    bool stored;  // trusted for later connections
    std::optional<SessionResult> result;  // none: connected
    bool framework_may_refuse = false;
  };
  const auto handshake = SessionResult::authentication_error(AuthenticationError::Handshake);
  const Case cases[] = {
      {"self-signed, accept-untrusted", Kind::SelfSigned, CertificatePolicy::AcceptUntrusted, false, true, std::nullopt},
      {"self-signed, strict", Kind::SelfSigned, CertificatePolicy::Strict, false, false, handshake},
      {"wrong name, accept-untrusted", Kind::WrongName, CertificatePolicy::AcceptUntrusted, false, true, std::nullopt},
      {"wrong name, ask", Kind::WrongName, CertificatePolicy::AskUser, true, true, std::nullopt},
      {"not yet valid, accept-untrusted", Kind::NotYetValid, CertificatePolicy::AcceptUntrusted, true, true,
       std::nullopt},
      {"expired, strict", Kind::Expired, CertificatePolicy::Strict, false, false, handshake},
      // Signed in with the one-attempt trust; the framework's own check then
      // refuses the expired certificate whatever its store holds (code 4),
      // and no second prompt follows.
      {"expired, accept-untrusted", Kind::Expired, CertificatePolicy::AcceptUntrusted, true, false,
       SessionResult::connection_error(SessionResult::kTlsErrorCode), true},
  };
  const std::int64_t now = g_get_real_time() / 1000000;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    switch (c.kind) {
      case Kind::SelfSigned: Start(std::nullopt); break;
      case Kind::Expired: Start(srv::localhost_identity(now - 10 * 86400, 2)); break;
      case Kind::NotYetValid: Start(srv::localhost_identity(now + 10 * 86400, 2)); break;
      case Kind::WrongName: Start(srv::identity_for_names({"elsewhere.test"})); break;
    }
    FreshKnownHosts();
    display_.reset();
    tokens_.clear();
    CommandLineOptions cli;
    cli.certificate_policy = c.policy;
    Make(cli);
    coordinator_->connect(Target("ann", "pw"));
    if (c.prompt) {
      ASSERT_TRUE(Wait([&] { return Flow().is<flow::CertificatePrompt>(); })) << Where();
      const auto &flags = Flow().get_if<flow::CertificatePrompt>()->flags;
      EXPECT_EQ(flags.expired, c.kind == Kind::Expired);
      EXPECT_EQ(flags.not_activated, c.kind == Kind::NotYetValid);
      EXPECT_EQ(flags.bad_identity, c.kind == Kind::WrongName);
      Flow().get_if<flow::CertificatePrompt>()->completion(true);
    }
    if (c.framework_may_refuse) {
      ASSERT_TRUE(Wait([&] {
        return state_->last_session_result().get().has_value() || Flow().is<flow::Configuring>();
      })) << Where();
      EXPECT_FALSE(Flow().is<flow::CertificatePrompt>());
      if (state_->last_session_result().get()) { EXPECT_EQ(*state_->last_session_result().get(), *c.result); }
      EXPECT_EQ(auth_.requests().back(), "POST sessions");  // the sign-in went through
    } else if (c.result) {
      ASSERT_TRUE(Wait([&] { return state_->last_session_result().get().has_value(); })) << Where();
      EXPECT_EQ(*state_->last_session_result().get(), *c.result);
    } else {
      ServeTheFirstLayout();
      ASSERT_TRUE(Wait([&] { return Flow().is_connected(); })) << Where();
      EXPECT_EQ(tokens_, std::vector<bool>{true});
    }
    EXPECT_EQ(CertificateStore(known_hosts_).find("localhost", server_->port()).has_value(), c.stored);
    coordinator_.reset();
    main_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace zul::viewer
