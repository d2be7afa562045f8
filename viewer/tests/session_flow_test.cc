// The connect flow against a fake framework client and scripted
// authenticators: states in order, sign-in, certificates, session choice,
// the framework connect with its TLS retry, cancels, the registrations of
// a live session and the session's end.
#include <gtest/gtest.h>

#include <thread>
#include <sys/stat.h>

#include "app/command_line.hpp"
#include "app/run_outcome.hpp"
#include "platform/temp_dir.hpp"
#include "fake_flow_client.hpp"
#include "flow/session_coordinator.hpp"
#include "model/connection_history.hpp"
#include "model/preferences.hpp"
#include "model/settings.hpp"
#include "platform/secret_store.hpp"
#include "platform/user_defaults.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.h"
#include "wuk/runtime/runtime.h"
#include "zul/testing/main_loop.hpp"

namespace zul::viewer {
namespace {

// Whether the known hosts hold trust for the host, for any port.
bool trust_stored_in(const std::string &file, const std::string &host) {
  for (const auto &[key, fingerprint] : CertificateStore(file).entries())
    if (key == host || key.rfind(host + ":", 0) == 0) return true;
  return false;
}


using testing_fake::AuthScript;
using testing_fake::FakeFlowClient;
using zulauth::AuthError;
using zulauth::BindingError;
using zulauth::SessionTarget;

std::string flow_read_file(const std::string &path) {
  std::string out;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

struct FakeDiagnostics final : Diagnostics {
  std::vector<DiagnosticInfo> infos;
  std::vector<std::pair<std::string, std::string>> credentials;
  void set(const DiagnosticInfo &info) override { infos.push_back(info); }
  void set_credentials(const std::string &u, const std::string &p) override { credentials.emplace_back(u, p); }
};

struct FakeNotifications final : FlowNotifications {
  struct Entry {
    std::string id, title, message;
    std::optional<std::string> subtitle, resource;
    bool system_only;
    bool pinned = false;
    std::optional<NotificationAction> action;
    std::vector<NoticeButton> buttons;
    std::function<void()> dismissed;
  };
  std::vector<Entry> entries;
  int next = 0;
  int clears = 0;
  std::string add(NotificationSeverity, const std::string &title, const std::string &message,
                  const std::optional<std::string> &subtitle, const std::optional<std::string> &resource, bool pinned,
                  bool system_only) override {
    std::string id = "n" + std::to_string(next++);
    entries.push_back({id, title, message, subtitle, resource, system_only, pinned, std::nullopt, {}, {}});
    return id;
  }
  std::string add_with_action(NotificationSeverity severity, const std::string &title, const std::string &message,
                              const std::optional<std::string> &subtitle, const NotificationAction &action,
                              bool pinned) override {
    auto id = add(severity, title, message, subtitle, std::nullopt, pinned, false);
    entries.back().action = action;
    return id;
  }
  std::string add_with_buttons(NotificationSeverity severity, const std::string &title, const std::string &message,
                               const std::optional<std::string> &resource, std::vector<NoticeButton> buttons,
                               std::function<void()> dismissed) override {
    auto id = add(severity, title, message, std::nullopt, resource, false, false);
    entries.back().buttons = std::move(buttons);
    entries.back().dismissed = std::move(dismissed);
    return id;
  }
  void remove(std::optional<std::string> &id) override {
    if (!id) return;
    std::erase_if(entries, [&](const Entry &e) { return e.id == *id; });
    id.reset();
  }
  void clear() override { ++clears; }
};

class SessionFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new zul::test::TempDir();
    const std::string make = std::string(ZULVIEWER_TEST_DATA "/make-cert.sh ") + certs_->path() + " ";
    ASSERT_EQ(std::system((make + "self h.test").c_str()), 0);
    AppTempDir::setup();
  }
  static void TearDownTestSuite() {
    AppTempDir::teardown();
    delete certs_;
  }
  // Each test's window goes with it, and so does what it failed with.
  ~SessionFlow() override {
    if (state_) RunOutcome::forget(state_.get());
  }
  static std::string pem() { return flow_read_file(certs_->path() + "/self.pem"); }
  static std::vector<std::uint8_t> der() {
    std::string d = flow_read_file(certs_->path() + "/self.der");
    return {d.begin(), d.end()};
  }

  void Make(CommandLineOptions cli = {}) {
    flows_.clear();
    preferences_ = std::make_unique<Preferences>(cli, defaults_, secrets_);
    settings_ = std::make_unique<Settings>(cli, defaults_);
    history_ = std::make_unique<ConnectionHistory>(dir_.path() + "/connections.plist", index_);
    store_ = std::make_unique<CertificateStore>(dir_.path() + "/known_hosts.json");
    // The window made before goes, and with it what it failed with, as the
    // program forgets a closed window's failure.
    if (state_) RunOutcome::forget(state_.get());
    state_ = WindowState::create(loop_, nullptr);
    state_->set_flow_listener([this](const FlowState &f) { flows_.emplace_back(f.name()); });
    status_ = std::make_shared<SessionStatus>();
    auth_ = std::make_shared<AuthScript>();
    CoordinatorServices s;
    s.context = main_.context();
    s.loop = &loop_;
    s.window_state = state_;
    s.history = history_.get();
    s.preferences = preferences_.get();
    s.settings = settings_.get();
    s.status = status_;
    s.certificate_store = store_.get();
    s.diagnostics = &diagnostics_;
    s.notifications = &notifications_;
    s.close_window = [this] { ++closes_; };
    s.make_client = [this](const ClientParams &p) {
      auto client = std::make_shared<FakeFlowClient>(p);
      client->outcomes = next_outcomes_;
      for (auto &[k, v] : next_values_) client->values[k] = v;
      if (client_setup_) client_setup_(*client);
      clients_.push_back(client);
      return client;
    };
    s.make_authenticator = testing_fake::scripted_authenticators(auth_);
    s.hooks.resolve_keyboard_shortcuts = [this](const ConnectionConfig &) { hooks_.push_back("resolveShortcuts"); };
    s.hooks.bind_settings = [this](const std::shared_ptr<FlowClient> &) { hooks_.push_back("bindSettings"); };
    s.hooks.handle_display_layout_change = [this](const DisplayLayoutInfo &l) {
      hooks_.push_back("layout " + std::to_string(static_cast<int>(l.width)));
    };
    s.hooks.handle_configuration_received = [this](bool) { hooks_.push_back("configurationReceived"); };
    s.hooks.handle_layout_received = [this](const DisplayLayoutInfo &l) { layouts_answered_.push_back(l.width); };
    s.hooks.restore_microphone = [this] { hooks_.push_back("restoreMicrophone"); };
    s.hooks.restore_webcam = [this] { hooks_.push_back("restoreWebcam"); };
    s.hooks.update_webcam_in_use = [this](std::uint32_t v) { hooks_.push_back("webcamInUse " + std::to_string(v)); };
    s.hooks.register_notification_handlers = [this](const std::shared_ptr<FlowClient> &) { hooks_.push_back("notifications"); };
    s.hooks.register_webauthn_handlers = [this](const std::shared_ptr<FlowClient> &) { hooks_.push_back("webauthn"); };
    s.hooks.transfers_running = [this] { return transfers_running_; };
    if (alert_) s.hooks.confirm_disconnect_alert = alert_;
    s.save_panel = [this](SavePanelRequest request, std::function<void(std::optional<std::string>)> done) {
      panels_.push_back(std::move(request));
      panel_done_ = std::move(done);
    };
    s.safe_download_roots = {dir_.path() + "/Downloads"};
    s.default_download_folder = dir_.path() + "/Downloads";
    s.reconnect_limit = reconnect_limit_;
    s.reconnect_pause = reconnect_pause_;
    coordinator_ = SessionCoordinator::create(std::move(s));
  }

  static ConnectionConfig Config(std::string host = "h.test") {
    ConnectionConfig c;
    c.host = std::move(host);
    c.port = 8443;
    return c;
  }

  // A usable first layout, so the configure step ends.
  void WithLayout() { next_values_["display.layout"] = DisplayLayoutInfo{1920, 1080, 1}; }

  bool RunUntil(const std::function<bool()> &done) { return main_.run_until(done, std::chrono::seconds(5)); }

  // Session "s1" of h.test connected with a token once its first layout
  // came: where most cases about a running session start.
  void ConnectSession(CommandLineOptions cli = {}) {
    cli.auth_token = "tok";
    Make(cli);
    WithLayout();
    auto config = Config();
    config.session = "s1";
    coordinator_->connect(ConnectionData::from_config(config));
    ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  }
  void Settle() {
    for (int i = 0; i < 20; ++i) g_main_context_iteration(main_.context(), FALSE);
  }
  FakeFlowClient &Client() { return *clients_.back(); }
  const FlowState &Flow() { return state_->flow().get(); }
  template <class Case>
  const Case *Prompt() {
    return Flow().get_if<Case>();
  }
  std::optional<SessionResult> Last() { return state_->last_session_result().get(); }

  static zul::test::TempDir *certs_;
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
  std::shared_ptr<SessionStatus> status_;
  std::shared_ptr<AuthScript> auth_;
  FakeDiagnostics diagnostics_;
  FakeNotifications notifications_;
  std::deque<std::optional<ConnectFailure>> next_outcomes_{std::nullopt};
  std::map<std::string, ClientValue> next_values_;
  std::vector<std::shared_ptr<FakeFlowClient>> clients_;
  std::function<void(FakeFlowClient &)> client_setup_;
  std::vector<std::string> flows_;
  std::vector<std::string> hooks_;
  std::function<void(const std::string &, std::function<void(bool)>)> alert_;
  bool transfers_running_ = false;  // what the window's queues say
  int closes_ = 0;
  std::vector<double> layouts_answered_;  // widths that reached the hook
  std::vector<SavePanelRequest> panels_;
  std::function<void(std::optional<std::string>)> panel_done_;
  std::shared_ptr<SessionCoordinator> coordinator_;
  std::chrono::milliseconds reconnect_limit_{30000};
  std::chrono::milliseconds reconnect_pause_{1000};
};

zul::test::TempDir *SessionFlow::certs_ = nullptr;

TEST_F(SessionFlow, SignInWithOneSessionRunsTheStatesInOrder) {
  Make();
  WithLayout();
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "tok1"}});
  auto config = Config();
  config.username = "ann";
  coordinator_->connect(ConnectionData{config, "pw"});
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(flows_, (std::vector<std::string>{"authenticating", "authenticating", "connecting", "configuring",
                                              "connected"}));
  EXPECT_EQ(Client().calls.front(), "connect s1 tok1");
  EXPECT_EQ(auth_->credentials_sent, (decltype(auth_->credentials_sent){{"ann", "pw"}}));
  EXPECT_EQ(auth_->configs[0].host, "h.test");
  EXPECT_EQ(auth_->configs[0].port, 8443);
  EXPECT_EQ(auth_->configs[0].no_tls_verify, false);
  EXPECT_TRUE(auth_->configs[0].trusted_certificates.empty());
  EXPECT_TRUE(state_->can_diagnose.get());
  EXPECT_EQ(coordinator_->client(), clients_.back());
  EXPECT_FALSE(coordinator_->connection_task());
  EXPECT_EQ(status_->username.get(), "ann");
  EXPECT_EQ(status_->session_id.get(), "s1");
  ASSERT_TRUE(status_->connection_info().get());
  EXPECT_EQ(status_->connection_info().get()->host, "h.test");
  EXPECT_EQ(diagnostics_.credentials, (decltype(diagnostics_.credentials){{"ann", "pw"}}));
  // Every observation is held by the coordinator (with the layout debounce).
  EXPECT_EQ(Client().live_observations() + 1, coordinator_->subscription_count());
}

TEST_F(SessionFlow, ATokenAndASessionSkipTheSignIn) {
  CommandLineOptions cli;
  cli.auth_token = "direct";
  Make(cli);
  WithLayout();
  auto config = Config();
  config.session = "s9";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(flows_, (std::vector<std::string>{"connecting", "configuring", "connected"}));
  EXPECT_TRUE(auth_->calls.empty());
  EXPECT_FALSE(state_->can_diagnose.get());
  EXPECT_EQ(Client().calls.front(), "connect s9 direct");

  // A token without a session signs in as usual.
  clients_.clear();
  flows_.clear();
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "t"}});
  coordinator_->disconnect();
  flows_.clear();
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(flows_.front(), "authenticating");
  EXPECT_EQ(Client().calls.front(), "connect s1 t");
}

TEST_F(SessionFlow, TheCredentialsLoop) {
  Make();
  WithLayout();
  auth_->authenticate_results.push_back(wuk::err(BindingError(AuthError{AuthError::Kind::CredentialsRequired, "x"})));
  auth_->authenticate_results.push_back(wuk::err(BindingError(AuthError{AuthError::Kind::WrongCredentials, "x"})));
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "t"}});
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Prompt<flow::AuthenticationPrompt>() != nullptr; }));
  // Empty user name and password are sent as absent.
  EXPECT_EQ(auth_->credentials_sent.back(), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  EXPECT_FALSE(Prompt<flow::AuthenticationPrompt>()->failed);
  EXPECT_EQ(Prompt<flow::AuthenticationPrompt>()->host, "h.test");
  Prompt<flow::AuthenticationPrompt>()->model->set_username("bob");
  Prompt<flow::AuthenticationPrompt>()->model->set_password("1");
  Prompt<flow::AuthenticationPrompt>()->completion(true);
  ASSERT_TRUE(RunUntil([&] { return auth_->credentials_sent.size() == 2 && Prompt<flow::AuthenticationPrompt>(); }));
  EXPECT_TRUE(Prompt<flow::AuthenticationPrompt>()->failed);
  EXPECT_EQ(auth_->credentials_sent[1].first, "bob");
  auto completion = Prompt<flow::AuthenticationPrompt>()->completion;
  completion(true);
  completion(false);  // a second answer is ignored
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(status_->username.get(), "bob");
  EXPECT_EQ(coordinator_->connection_config()->username, "bob");
  EXPECT_EQ(diagnostics_.credentials.size(), 3u);
}

TEST_F(SessionFlow, SessionChoice) {
  struct Case {
    const char *name;
    std::optional<std::string> requested;
    std::vector<SessionTarget> offered;
    std::optional<std::optional<std::string>> answer;  // prompt answer, when a prompt is expected
    std::optional<SessionResult> result;               // none: connected
    std::string connected_with;
  };
  const Case cases[] = {
      {"requested and offered", "b", {{"a", "ta"}, {"b", "tb"}}, std::nullopt, std::nullopt, "connect b tb"},
      {"requested, not offered", "c", {{"a", "ta"}}, std::nullopt,
       SessionResult::connection_error(SessionResult::kInvalidSessionCode), ""},
      {"two offered: the prompt", std::nullopt, {{"a", "ta"}, {"b", "tb"}}, std::optional<std::string>("b"),
       std::nullopt, "connect b tb"},
      {"two offered, none chosen", std::nullopt, {{"a", "ta"}, {"b", "tb"}}, std::optional<std::string>(),
       SessionResult::cancelled(), ""},
      {"one offered", std::nullopt, {{"a", "ta"}}, std::nullopt, std::nullopt, "connect a ta"},
      {"none offered", std::nullopt, {}, std::nullopt,
       SessionResult::authentication_error(AuthenticationError::NoSessions), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    next_values_.clear();
    clients_.clear();
    Make();
    WithLayout();
    auth_->authenticate_results.push_back(c.offered);
    auto config = Config();
    config.session = c.requested;
    coordinator_->connect(ConnectionData::from_config(config));
    if (c.answer) {
      ASSERT_TRUE(RunUntil([&] { return Prompt<flow::SessionPrompt>() != nullptr; }));
      EXPECT_EQ(Prompt<flow::SessionPrompt>()->session_ids, (std::vector<std::string>{"a", "b"}));
      Prompt<flow::SessionPrompt>()->completion(*c.answer);
    }
    if (c.result) {
      ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
      EXPECT_EQ(*Last(), *c.result);
      EXPECT_TRUE(Flow().is_start());
    } else {
      ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
      EXPECT_EQ(Client().calls.front(), c.connected_with);
    }
  }
}

// A handshake failure of the sign-in: policy x certificate problem x a
// fingerprint already stored, giving a prompt, stored or one-attempt trust,
// and the result.
TEST_F(SessionFlow, CertificateDecisions) {
  CertificateFlags unknown_ca;
  unknown_ca.unknown_ca = true;
  CertificateFlags expired;
  expired.expired = true;
  CertificateFlags not_yet;
  not_yet.not_activated = true;
  CertificateFlags wrong_name;
  wrong_name.bad_identity = true;
  CertificateFlags revoked_unknown;
  revoked_unknown.revoked = true;
  revoked_unknown.unknown_ca = true;
  enum class Trust { None, Stored, OneAttempt };
  struct Case {
    const char *name;
    CertificatePolicy policy;
    CertificateFlags flags;
    bool stored;      // the store already trusts the host
    bool prompt;      // a certificate prompt is shown
    bool accept;      // the prompt's answer
    Trust trust;
    std::optional<SessionResult> result;  // none: connected
  };
  const auto cancelled = SessionResult::cancelled();
  const auto handshake = SessionResult::authentication_error(AuthenticationError::Handshake);
  const Case cases[] = {
      {"valid, stored", CertificatePolicy::Strict, {}, true, false, false, Trust::None, std::nullopt},
      {"self-signed, ask, accepted", CertificatePolicy::AskUser, unknown_ca, false, true, true, Trust::Stored, std::nullopt},
      {"self-signed, ask, rejected", CertificatePolicy::AskUser, unknown_ca, false, true, false, Trust::None, cancelled},
      {"self-signed, accept-untrusted", CertificatePolicy::AcceptUntrusted, unknown_ca, false, false, false,
       Trust::Stored, std::nullopt},
      {"self-signed, strict", CertificatePolicy::Strict, unknown_ca, false, false, false, Trust::None, handshake},
      {"expired, accept-untrusted: prompt", CertificatePolicy::AcceptUntrusted, expired, false, true, true,
       Trust::OneAttempt, std::nullopt},
      {"expired, ask", CertificatePolicy::AskUser, expired, false, true, true, Trust::OneAttempt, std::nullopt},
      {"not yet valid, accept-untrusted", CertificatePolicy::AcceptUntrusted, not_yet, false, true, true,
       Trust::Stored, std::nullopt},
      {"wrong name, accept-untrusted", CertificatePolicy::AcceptUntrusted, wrong_name, false, false, false,
       Trust::Stored, std::nullopt},
      {"wrong name, ask, rejected", CertificatePolicy::AskUser, wrong_name, false, true, false, Trust::None, cancelled},
      {"revoked with unknown issuer, accept-untrusted", CertificatePolicy::AcceptUntrusted, revoked_unknown, false,
       false, false, Trust::None, cancelled},
      {"revoked with unknown issuer, strict", CertificatePolicy::Strict, revoked_unknown, false, false, false,
       Trust::None, handshake},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    next_values_.clear();
    clients_.clear();
    std::remove((dir_.path() + "/known_hosts.json").c_str());
    CommandLineOptions cli;
    cli.certificate_policy = c.policy;
    Make(cli);
    WithLayout();
    const std::string fingerprint = Certificate::from_pem(pem())->sha256_fingerprint;
    if (c.stored) {
      store_->add("h.test", fingerprint);
    } else {
      auth_->connect_results.push_back(BindingError(AuthError{AuthError::Kind::Handshake, "untrusted"}));
      auth_->https = zulauth::HttpStatus{pem(), c.flags};
    }
    auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "t"}});
    coordinator_->connect(ConnectionData::from_config(Config()));
    if (c.prompt) {
      ASSERT_TRUE(RunUntil([&] { return Prompt<flow::CertificatePrompt>() != nullptr; }));
      EXPECT_EQ(Prompt<flow::CertificatePrompt>()->flags, c.flags);
      EXPECT_EQ(Prompt<flow::CertificatePrompt>()->info.sha256_fingerprint, fingerprint);
      Prompt<flow::CertificatePrompt>()->completion(c.accept);
    }
    if (c.result) {
      ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
      EXPECT_EQ(*Last(), *c.result);
    } else {
      ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
    }
    if (c.stored) {
      EXPECT_EQ(auth_->configs[0].trusted_certificates, std::vector<std::string>{fingerprint});
    }
    const bool stored_now = trust_stored_in(dir_.path() + "/known_hosts.json", "h.test");
    EXPECT_EQ(stored_now, c.trust == Trust::Stored || c.stored);
    if (c.trust != Trust::None) {
      // The second authenticator trusts it and is strict.
      ASSERT_EQ(auth_->configs.size(), 2u);
      EXPECT_EQ(auth_->configs[1].trusted_certificates, std::vector<std::string>{fingerprint});
    }
    if (c.trust == Trust::OneAttempt) {
      // The framework connect ran with a temporary store, then the permanent
      // one came back.
      ASSERT_FALSE(Client().stores_at_connect.empty());
      ASSERT_TRUE(Client().stores_at_connect[0]);
      EXPECT_NE(*Client().stores_at_connect[0], store_->path());
      EXPECT_EQ(Client().certificate_store, store_->path());
    }
  }
}

// An expired certificate the person trusted holds for the session alone
// (never stored), and for its reconnections' sign-ins too: their sign-in
// trusted only the store and asked about the same certificate again after
// every loss.
TEST_F(SessionFlow, AnExpiredCertificateTrustedForTheSessionHoldsForTheReconnectionsSignIn) {
  CertificateFlags expired;
  expired.expired = true;
  CommandLineOptions cli;
  cli.certificate_policy = CertificatePolicy::AskUser;
  Make(cli);
  WithLayout();
  const std::string fingerprint = Certificate::from_pem(pem())->sha256_fingerprint;
  auth_->connect_results.push_back(BindingError(AuthError{AuthError::Kind::Handshake, "untrusted"}));
  auth_->https = zulauth::HttpStatus{pem(), expired};
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "t"}});
  auto config = Config();
  config.username = "ann";
  coordinator_->connect(ConnectionData{config, "pw"});
  ASSERT_TRUE(RunUntil([&] { return Prompt<flow::CertificatePrompt>() != nullptr; }));
  Prompt<flow::CertificatePrompt>()->completion(true);
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_FALSE(trust_stored_in(dir_.path() + "/known_hosts.json", "h.test"));
  const std::size_t signed_in = auth_->configs.size();

  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "t2"}});
  Client().disconnect_handler(4);
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected() || Prompt<flow::CertificatePrompt>() != nullptr; }));
  EXPECT_TRUE(Flow().is_connected()) << "the reconnection asked about the certificate again";
  ASSERT_EQ(auth_->configs.size(), signed_in + 1);
  EXPECT_EQ(auth_->configs.back().trusted_certificates, std::vector<std::string>{fingerprint});
  // The session's own connection trusts it through a temporary store, as
  // at the first attempt.
  const auto &calls = clients_.back()->calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "connect s1 t2"), calls.end());
}

TEST_F(SessionFlow, AFingerprintTheLibraryCannotReadEndsTheAttempt) {
  Make();
  auth_->create_results.push_back(BindingError(zulauth::ConfigError{zulauth::ConfigError::Kind::ParseDigestError, "x"}));
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
  EXPECT_EQ(*Last(), SessionResult::authentication_error(AuthenticationError::ParseDigestError));
  // No certificate in the status after a handshake failure: handshake error.
  clients_.clear();
  Make();
  auth_->connect_results.push_back(BindingError(AuthError{AuthError::Kind::Handshake, "x"}));
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
  EXPECT_EQ(*Last(), SessionResult::authentication_error(AuthenticationError::Handshake));
  // A fault of the binding itself ends the sequence without a result.
  clients_.clear();
  Make();
  auth_->connect_results.push_back(
      BindingError(zulauth::FfiInternalError{zulauth::FfiInternalError::Kind::LibraryPanic, "boom"}));
  coordinator_->connect(ConnectionData::from_config(Config()));
  Settle();
  EXPECT_FALSE(Last().has_value());
  EXPECT_TRUE(coordinator_->connection_task());
}

// TLS code 4 from the framework connect: the prompt, one retry.
TEST_F(SessionFlow, ATlsFailureOfTheFrameworkConnectPromptsAndRetriesOnce) {
  for (bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "expired" : "self-signed");
    clients_.clear();
    std::remove((dir_.path() + "/known_hosts.json").c_str());
    CommandLineOptions cli;
    cli.auth_token = "tok";
    Make(cli);
    WithLayout();
    next_outcomes_ = {ConnectFailure{4, der(), expired ? 8u : 16u, {}}, std::nullopt};
    auto config = Config();
    config.session = "s1";
    coordinator_->connect(ConnectionData::from_config(config));
    ASSERT_TRUE(RunUntil([&] { return Prompt<flow::CertificatePrompt>() != nullptr; }));
    EXPECT_EQ(Prompt<flow::CertificatePrompt>()->flags.expired, expired);
    Prompt<flow::CertificatePrompt>()->completion(true);
    ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
    EXPECT_EQ(std::count(Client().calls.begin(), Client().calls.end(), "connect s1 tok"), 2);
    const bool stored = trust_stored_in(dir_.path() + "/known_hosts.json", "h.test");
    EXPECT_EQ(stored, !expired);
    EXPECT_EQ(Client().certificate_store.value_or(store_->path()), store_->path());
  }
  // A second failure is not prompted again.
  clients_.clear();
  CommandLineOptions cli;
  cli.auth_token = "tok";
  Make(cli);
  next_outcomes_ = {ConnectFailure{4, der(), 16u, {}}, ConnectFailure{4, der(), 16u, {}}};
  auto config = Config();
  config.session = "s1";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Prompt<flow::CertificatePrompt>() != nullptr; }));
  Prompt<flow::CertificatePrompt>()->completion(true);
  ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
  EXPECT_EQ(*Last(), SessionResult::connection_error(4));
  // Strict: no prompt; a failure without certificate data is thrown as is.
  clients_.clear();
  cli.certificate_policy = CertificatePolicy::Strict;
  Make(cli);
  next_outcomes_ = {ConnectFailure{4, der(), 16u, {}}};
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Last().has_value(); }));
  EXPECT_EQ(*Last(), SessionResult::connection_error(4));
  EXPECT_EQ(std::count(flows_.begin(), flows_.end(), "certificatePrompt"), 0);
}

TEST_F(SessionFlow, CancelAtEachPromptAndDuringTheConnect) {
  // SignIn: the sign-in's request to a server that does not answer.
  enum class Where { SignIn, Credentials, Certificate, Session, Connect, Configure };
  for (Where where :
       {Where::SignIn, Where::Credentials, Where::Certificate, Where::Session, Where::Connect, Where::Configure}) {
    SCOPED_TRACE(static_cast<int>(where));
    next_values_.clear();
    clients_.clear();
    Make();
    if (where == Where::SignIn) auth_->hold_connect = true;
    if (where == Where::Credentials)
      auth_->authenticate_results.push_back(wuk::err(BindingError(AuthError{AuthError::Kind::CredentialsRequired, ""})));
    if (where == Where::Certificate) {
      auth_->connect_results.push_back(BindingError(AuthError{AuthError::Kind::Handshake, ""}));
      CertificateFlags f;
      f.unknown_ca = true;
      auth_->https = zulauth::HttpStatus{pem(), f};
    }
    if (where == Where::Session)
      auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"a", "1"}, {"b", "2"}});
    else
      auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"a", "1"}});
    next_outcomes_ = {std::nullopt};
    if (where == Where::Connect) next_outcomes_.clear();  // the connect stays pending
    coordinator_->connect(ConnectionData::from_config(Config()));
    std::function<bool()> reached;
    switch (where) {
      case Where::SignIn:
        reached = [&] { return !auth_->calls.empty() && auth_->calls.back() == "connect"; };
        break;
      case Where::Credentials: reached = [&] { return Prompt<flow::AuthenticationPrompt>() != nullptr; }; break;
      case Where::Certificate: reached = [&] { return Prompt<flow::CertificatePrompt>() != nullptr; }; break;
      case Where::Session: reached = [&] { return Prompt<flow::SessionPrompt>() != nullptr; }; break;
      case Where::Connect: reached = [&] { return Flow().is<flow::Connecting>(); }; break;
      case Where::Configure: reached = [&] { return Flow().is<flow::Configuring>(); }; break;
    }
    ASSERT_TRUE(RunUntil(reached));
    auto task = coordinator_->connection_task();
    coordinator_->disconnect();
    EXPECT_EQ(*Last(), SessionResult::cancelled());
    EXPECT_TRUE(Flow().is_start());
    Settle();
    EXPECT_TRUE(Flow().is_start());
    EXPECT_TRUE(task->is_cancelled());
    const bool disconnected =
        std::find(Client().calls.begin(), Client().calls.end(), "disconnect") != Client().calls.end();
    EXPECT_EQ(disconnected, where == Where::Connect || where == Where::Configure);
    // The request is dropped with the cancel, not left to run on (to a
    // time-out reported as the attempt's failure).
    if (where == Where::SignIn) {
      EXPECT_NE(std::find(auth_->calls.begin(), auth_->calls.end(), "connect dropped"), auth_->calls.end());
    }
    // The configure step's observation ended with the cancel.
    if (where == Where::Configure) {
      EXPECT_EQ(Client().live_observations(), 0u);
    }
  }
}

TEST_F(SessionFlow, ConnectingAgainWhileAPromptIsOpenReplacesTheAttempt) {
  Make();
  WithLayout();
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"a", "1"}, {"b", "2"}});
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Prompt<flow::SessionPrompt>() != nullptr; }));
  auto first = coordinator_->connection_task();
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"c", "3"}});
  coordinator_->connect(ConnectionData::from_config(Config("other.test")));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_TRUE(first->is_cancelled());
  // The old attempt's stop changed nothing.
  EXPECT_FALSE(Last().has_value());
  EXPECT_EQ(Client().calls.front(), "connect c 3");
}

TEST_F(SessionFlow, AStoppedAttemptWithoutReconnectPromptClosesTheWindowOnce) {
  CommandLineOptions cli;
  cli.enable_prompt_reconnect = false;
  Make(cli);
  auth_->authenticate_results.push_back(wuk::err(BindingError(AuthError{AuthError::Kind::AuthenticationDenied, ""})));
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return closes_ == 1; }));
  EXPECT_EQ(*Last(), SessionResult::authentication_error(AuthenticationError::AuthenticationDenied));
  auth_->authenticate_results.push_back(wuk::err(BindingError(AuthError{AuthError::Kind::AuthenticationDenied, ""})));
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return !coordinator_->connection_task(); }));
  EXPECT_EQ(closes_, 1);
}

TEST_F(SessionFlow, InvalidUrlAndUnsafeDownloadFolder) {
  Make();
  coordinator_->connect(std::string_view("::not a url::"));
  ASSERT_TRUE(state_->sheet().get());
  EXPECT_EQ(state_->sheet().get()->id(), "alert");
  EXPECT_FALSE(coordinator_->connection_task());

  // A configured folder outside the safe roots asks first; answering with
  // nothing uses the Downloads folder.
  WithLayout();
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"a", "1"}});
  auto config = Config();
  config.download_path = "/tmp";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(state_->sheet().get());
  const auto *sheet = state_->sheet().get()->get_if<sheet::UnsafeDownloadPath>();
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(coordinator_->connection_task());
  sheet->completion(std::nullopt);
  EXPECT_FALSE(state_->sheet().get());
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(Client().params.download_folder, dir_.path() + "/Downloads");
}

TEST(SessionFlowDownloadFolder, SafeRootsAndTheirSiblings) {
  zul::test::TempDir dir;
  const std::string root = dir.path() + "/Downloads";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "2").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(root.c_str(), (dir.path() + "/link").c_str()), 0);
  const std::vector<std::string> roots{root};
  EXPECT_TRUE(SessionCoordinator::resolve_download_folder(root, roots).safe);
  EXPECT_TRUE(SessionCoordinator::resolve_download_folder(root + "/x/../y", roots).safe);
  EXPECT_EQ(SessionCoordinator::resolve_download_folder(root + "/x/../y", roots).path, root + "/y");
  EXPECT_FALSE(SessionCoordinator::resolve_download_folder(root + "2", roots).safe);
  EXPECT_TRUE(SessionCoordinator::resolve_download_folder(dir.path() + "/link/a", roots).safe);
  EXPECT_EQ(SessionCoordinator::resolve_download_folder(dir.path() + "/link", roots).path, root);
}

// A Downloads folder that the user-dirs tool reset to the home folder must
// not make the home's hidden folders safe; ".." and links are resolved as
// the file system does before the decision.
TEST(SessionFlowDownloadFolder, NeitherTheHomeNorItsPrivateFoldersAreSafe) {
  const std::string home = SessionCoordinator::resolve_download_folder(g_get_home_dir(), {}).path;
  const std::string config = SessionCoordinator::resolve_download_folder(g_get_user_config_dir(), {}).path;
  const std::string data = SessionCoordinator::resolve_download_folder(g_get_user_data_dir(), {}).path;
  const std::vector<std::string> reset{home};
  struct Case {
    std::string path;
    std::vector<std::string> roots;
  };
  const std::vector<Case> cases = {
      {config + "/autostart", reset},
      {"~/.config/autostart", reset},
      {home, reset},
      {"~", reset},
      {home + "/Documents", reset},
      {data + "/applications", reset},
      {config + "/autostart", {"/"}},
      {config, {config}},
      {home + "/.local/state/x", reset},
  };
  for (const auto &c : cases)
    EXPECT_FALSE(SessionCoordinator::resolve_download_folder(c.path, c.roots).safe) << c.path;
}

TEST(SessionFlowDownloadFolder, DotDotAndLinksAreResolvedBeforeTheDecision) {
  zul::test::TempDir dir;
  const std::string root = dir.path() + "/Downloads";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/elsewhere/deep").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere/deep").c_str(), (root + "/out").c_str()), 0);
  const std::vector<std::string> roots{root};
  // "out/.." is "elsewhere" on the disk, whatever the text says.
  EXPECT_FALSE(SessionCoordinator::resolve_download_folder(root + "/out/../y", roots).safe);
  EXPECT_EQ(SessionCoordinator::resolve_download_folder(root + "/out/../y", roots).path, dir.path() + "/elsewhere/y");
  EXPECT_FALSE(SessionCoordinator::resolve_download_folder(root + "/out/x", roots).safe);
  // A folder not made yet is taken as written, its ".." parts standardised.
  EXPECT_TRUE(SessionCoordinator::resolve_download_folder(root + "/new/../later", roots).safe);
  EXPECT_FALSE(SessionCoordinator::resolve_download_folder(root + "/new/../../x", roots).safe);
}

// The registrations of a live session: what is observed, in order, and the
// values the first reports leave behind.
TEST_F(SessionFlow, TheLiveSessionsRegistrationsWithTheirInitialValues) {
  CommandLineOptions cli;
  cli.auth_token = "tok";
  Make(cli);
  WithLayout();
  next_values_["status"] = std::uint32_t{3};
  next_values_["display.isSeamlessWindowsActive"] = false;
  next_values_["audio.playbackStatus"] = std::uint32_t{6};
  next_values_["audio.recordingStatus"] = std::uint32_t{2};
  next_values_["webcam.devices"] = std::vector<std::string>{"cam A", "cam B"};
  next_values_["webcam.currentStatus"] = std::uint32_t{2};
  next_values_["usb.sharingAllowed"] = true;
  next_values_["usb.serviceStatus"] = std::uint32_t{3};
  next_values_["pointer.supportsRelativePosition"] = true;
  next_values_["display.supportsResize"] = true;
  next_values_["display.supportsReconfigure"] = true;
  next_values_["smartcard.smartcardStatus"] = std::uint32_t{2};
  next_values_["keyboard.sasStatus"] = std::uint32_t{2};
  next_values_["keyboard.lockSessionStatus"] = std::uint32_t{2};
  next_values_["display.displayStatus"] = std::uint32_t{6};
  next_values_["display.screenshotDownloadStatus"] = std::uint32_t{2};
  next_values_["collaboration.collaborators"] = std::vector<Collaborator>{{"ann", 1}, {"bob", 1}};
  next_values_["collaboration.isOwner"] = true;
  // The server's list names this connection's user: a session opened
  // with a token has no other name for the person.
  next_values_["collaboration.username"] = std::string("ann");
  next_values_["filestorage.status"] = std::uint32_t{2};
  next_values_["filestorage.downloadStatus"] = std::uint32_t{2};
  next_values_["filestorage.uploadStatus"] = std::uint32_t{2};
  next_values_["timezone.redirectionSetting"] = std::uint32_t{1};
  auto config = Config();
  config.session = "s1";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));

  const std::vector<std::string> observed{
      "display.layout",  // the configure step's wait
      "display.seamlessFailed", "networkStatus", "display.isSeamlessWindowsActive", "info.statistics",
      "info.transportType", "status", "audio.playbackStatus", "audio.recordingStatus",
      "audio.recordingStatus",  // the microphone restore, preserved statuses being on by default
      "webcam.devices", "webcam.currentStatus", "webcam.currentStatus", "usb.devices", "usb.sharingAllowed", "usb.serviceStatus", "usb.sharingAvailable",
      "pointer.supportsRelativePosition", "timezone.redirectionSetting", "display.supportsResize",
      "display.supportsReconfigure", "pointer.relativePositionActive", "smartcard.smartcardStatus", "keyboard.sasStatus",
      "keyboard.lockSessionStatus", "display.layout", "display.displayStatus", "display.screenshotDownloadStatus",
      "collaboration.collaborators", "collaboration.isOwner", "collaboration.username", "filestorage.status",
      "filestorage.downloadStatus", "filestorage.uploadStatus"};
  EXPECT_EQ(Client().observed, observed);
  EXPECT_EQ(Client().registered,
            (std::vector<std::string>{"configurationReceived", "layoutReceived", "collaborationEvent", "timezoneEvent",
                                      "idleWarning"}));
  // The configuration handler is registered before it is requested.
  auto reg = std::find(Client().calls.begin(), Client().calls.end(), "registerConfigurationReceived");
  auto req = std::find(Client().calls.begin(), Client().calls.end(), "requestConfiguration 0");
  EXPECT_LT(reg, req);
  // Everything but the configure step's wait is held by the coordinator,
  // with the layout debounce.
  EXPECT_EQ(coordinator_->subscription_count(), observed.size());

  EXPECT_EQ(status_->status.get(), 3u);
  EXPECT_EQ(status_->audio.get(), 6u);
  EXPECT_EQ(status_->mic.get(), 2u);
  EXPECT_EQ(status_->webcams.get(), (std::vector<std::string>{"cam A", "cam B"}));
  EXPECT_EQ(status_->cam.get(), 2u);
  EXPECT_TRUE(status_->usb_sharing_allowed.get());
  EXPECT_TRUE(status_->usb_service_installed.get());
  EXPECT_TRUE(status_->relative_mode.get());
  EXPECT_TRUE(status_->supports_resize.get());
  EXPECT_TRUE(status_->supports_reconfigure.get());
  EXPECT_EQ(status_->timezone_setting.get(), 1u);  // the server keeps the redirection on
  EXPECT_EQ(status_->smartcard.get(), 2u);
  EXPECT_EQ(status_->sas.get(), 2u);
  EXPECT_EQ(status_->lock_session.get(), 2u);
  EXPECT_EQ(status_->display.get(), 6u);
  EXPECT_FALSE(status_->is_exclusive().get());
  EXPECT_TRUE(status_->is_owner.get());
  EXPECT_EQ(status_->username.get(), std::optional<std::string>("ann"));
  EXPECT_EQ(hooks_, (std::vector<std::string>{"resolveShortcuts", "bindSettings", "restoreMicrophone", "webcamInUse 2",
                                              "restoreWebcam", "layout 1920", "notifications", "webauthn"}));
  // Restored once: a later status of 2 does not restore again.
  Client().set("audio.recordingStatus", std::uint32_t{0});
  Client().set("audio.recordingStatus", std::uint32_t{2});
  EXPECT_EQ(std::count(hooks_.begin(), hooks_.end(), "restoreMicrophone"), 1);

  // Later changes reach the same places; a relative-pointer change to true
  // raises its banner, to false leaves it.
  Client().set("status", std::uint32_t{4});
  EXPECT_EQ(status_->status.get(), 4u);
  Client().set("pointer.relativePositionActive", true);
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->message, "Relative Mouse Mode");
  Client().set("pointer.relativePositionActive", false);
  EXPECT_TRUE(state_->banner().get());
  Client().collaboration_handler("carl", true);
  EXPECT_EQ(state_->banner().get()->submessage, "Disconnected");
  EXPECT_EQ(state_->banner().get()->icon, "person.badge.minus");
  Client().timezone_handler("no zone");
  EXPECT_EQ(state_->banner().get()->message, "Time Zone Redirection Failed");
  ASSERT_FALSE(notifications_.entries.empty());
  // The host is the notice's subtitle, as every session notice has it; it
  // is no resource (nothing to open).
  EXPECT_EQ(notifications_.entries.back().subtitle, "h.test");
  EXPECT_EQ(notifications_.entries.back().resource, std::nullopt);
}

// High color accuracy asked for and a server whose configuration lacks it:
// a banner and a notice under the server's host say so; a server that has
// it, or a session that did not ask, hears nothing.
TEST_F(SessionFlow, AServerWithoutHighColorAccuracyIsSaidWhenItWasAskedFor) {
  struct Case {
    bool asked, server_has;
    bool told;
  };
  for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(std::to_string(c.asked) + std::to_string(c.server_has));
    clients_.clear();
    CommandLineOptions cli;
    cli.auth_token = "tok";
    cli.enable_high_color_accuracy = c.asked;
    Make(cli);
    WithLayout();
    notifications_.entries.clear();
    auto config = Config();
    config.session = "s1";
    coordinator_->connect(ConnectionData::from_config(config));
    ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
    state_->set_banner(std::nullopt);
    const auto before = notifications_.entries.size();
    ASSERT_TRUE(Client().configuration_handler);
    Client().configuration_handler(c.server_has);
    if (!c.told) {
      EXPECT_FALSE(state_->banner().get());
      EXPECT_EQ(notifications_.entries.size(), before);
      continue;
    }
    ASSERT_TRUE(state_->banner().get());
    EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Error);
    EXPECT_EQ(state_->banner().get()->icon, "exclamationmark.circle");
    EXPECT_EQ(state_->banner().get()->message, "Can't Use High Color Accuracy");
    EXPECT_EQ(state_->banner().get()->submessage, "The server doesn't support high color accuracy");
    ASSERT_EQ(notifications_.entries.size(), before + 1);
    EXPECT_EQ(notifications_.entries.back().title, "Can't Use High Color Accuracy");
    EXPECT_EQ(notifications_.entries.back().message, "The server doesn't support high color accuracy");
    EXPECT_EQ(notifications_.entries.back().subtitle, std::optional<std::string>("h.test"));
    EXPECT_FALSE(notifications_.entries.back().pinned);
  }
}

TEST_F(SessionFlow, AMacServerNeverUpdatesTheSecureAttentionStatus) {
  for (std::optional<int> family : {std::optional<int>(), std::optional<int>(1), std::optional<int>(3)}) {
    SCOPED_TRACE(family ? *family : -1);
    clients_.clear();
    CommandLineOptions cli;
    cli.auth_token = "tok";
    Make(cli);
    WithLayout();
    next_values_["keyboard.sasStatus"] = std::uint32_t{2};
    client_setup_ = [family](FakeFlowClient &c) {
      if (!family) return;
      c.server = ServerInfo{};
      c.server->os_family = *family;
    };
    auto config = Config();
    config.session = "s1";
    coordinator_->connect(ConnectionData::from_config(config));
    ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
    EXPECT_EQ(status_->sas.get(), family == 3 ? 0u : 2u);
  }
}

// The end of a running session.
TEST_F(SessionFlow, TheSessionEnds) {
  for (bool reconnect_prompt : {true, false}) {
    SCOPED_TRACE(reconnect_prompt ? "prompt reconnect" : "close");
    clients_.clear();
    closes_ = 0;
    std::remove((dir_.path() + "/connections.plist").c_str());
    CommandLineOptions cli;
    cli.enable_prompt_reconnect = reconnect_prompt;
    ASSERT_NO_FATAL_FAILURE(ConnectSession(cli));
    // Recorded as it connects: a session the viewer's crash or a kill ends
    // hours later is among the recent connections all the same.
    ASSERT_FALSE(history_->all().empty());
    EXPECT_EQ(history_->all().front().host, "h.test");
    const std::size_t before = history_->all().size();
    Client().disconnect_handler(9);  // idle timeout
    EXPECT_EQ(*Last(), SessionResult::disconnected(9));
    EXPECT_EQ(history_->all().size(), before);
    EXPECT_EQ(history_->all().front().host, "h.test");
    EXPECT_FALSE(coordinator_->client());
    EXPECT_EQ(Client().live_observations(), 0u);
    ASSERT_FALSE(notifications_.entries.empty());
    EXPECT_EQ(notifications_.entries.back().title, "Disconnected");
    EXPECT_EQ(notifications_.entries.back().message, "Idle Timeout Expired");
    EXPECT_EQ(notifications_.entries.back().subtitle, "h.test");
    EXPECT_TRUE(notifications_.entries.back().system_only);
    if (reconnect_prompt) {
      EXPECT_TRUE(Flow().is_start());
      ASSERT_TRUE(state_->banner().get());
      EXPECT_EQ(state_->banner().get()->message, "Disconnected: Idle Timeout Expired");
      EXPECT_EQ(closes_, 0);
    } else {
      EXPECT_EQ(closes_, 1);
      EXPECT_TRUE(coordinator_->disconnect_confirmed());
    }
    // A second end finds nothing to end.
    const std::size_t notices = notifications_.entries.size();
    coordinator_->connection_did_disconnect(SessionResult::disconnected(1));
    EXPECT_EQ(notifications_.entries.size(), notices);
  }
}

// The recent connections cannot be saved (a full disk; here a folder where
// the file goes): the person is told once, with why and what to do, not
// only the log; a later save that fails the same way tells nothing new.
TEST_F(SessionFlow, RecentConnectionsThatCannotBeSavedAreTold) {
  ASSERT_EQ(::mkdir((dir_.path() + "/connections.plist").c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  const auto told = [&] {
    return std::count_if(notifications_.entries.begin(), notifications_.entries.end(),
                         [](const auto &e) { return e.title == "Recent Connections Not Saved"; });
  };
  ASSERT_EQ(told(), 1);
  const auto it = std::find_if(notifications_.entries.begin(), notifications_.entries.end(),
                               [](const auto &e) { return e.title == "Recent Connections Not Saved"; });
  EXPECT_NE(it->message.find("could not be saved ("), std::string::npos) << it->message;
  EXPECT_NE(it->message.find("Free some disk space"), std::string::npos) << it->message;
  Client().disconnect_handler(9);
  EXPECT_EQ(told(), 1);
}

// A running session lost with the network: connected again by itself with
// the sign-in the user typed, the window meanwhile on the loading view with
// the strip's notice; nothing is reported until it is given up.
TEST_F(SessionFlow, ALostSessionConnectsAgainWithTheSameSignIn) {
  reconnect_pause_ = std::chrono::milliseconds(10);
  Make();
  WithLayout();
  auth_->authenticate_results.push_back(wuk::err(zulauth::BindingError(
      zulauth::AuthError{zulauth::AuthError::Kind::WrongCredentials, "who"})));
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "tok1"}});
  coordinator_->connect(ConnectionData::from_config(Config()));
  ASSERT_TRUE(RunUntil([&] { return Prompt<flow::AuthenticationPrompt>() != nullptr; }));
  Prompt<flow::AuthenticationPrompt>()->model->set_username("ann");
  Prompt<flow::AuthenticationPrompt>()->model->set_password("typed");
  Prompt<flow::AuthenticationPrompt>()->completion(true);
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  const std::size_t history = history_->all().size();
  auto lost = clients_.back();

  // The server is still away for the first attempt (the sign-in cannot
  // reach it), back for the second.
  auth_->authenticate_results.push_back(
      wuk::err(zulauth::BindingError(zulauth::AuthError{zulauth::AuthError::Kind::Io, "refused"})));
  auth_->authenticate_results.push_back(std::vector<SessionTarget>{{"s1", "tok2"}});
  flows_.clear();
  lost->disconnect_handler(4);
  EXPECT_TRUE(coordinator_->reconnecting());
  EXPECT_TRUE(Flow().is<flow::Connecting>());
  ASSERT_TRUE(state_->reconnect_notice.get());
  EXPECT_EQ(state_->reconnect_notice.get()->message, "Reconnecting to h.test\u2026");
  EXPECT_FALSE(coordinator_->client());
  EXPECT_EQ(lost->live_observations(), 0u);
  EXPECT_FALSE(Last()) << "nothing is reported while reconnecting";
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_FALSE(coordinator_->reconnecting());
  EXPECT_FALSE(state_->reconnect_notice.get());
  EXPECT_EQ(state_->banner().get()->message, "Reconnected");
  // Three sign-ins, each with what the user typed once.
  ASSERT_EQ(auth_->credentials_sent.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(auth_->credentials_sent[i], (std::pair<std::optional<std::string>, std::optional<std::string>>{"ann", "typed"}));
  EXPECT_EQ(clients_.back()->calls.front(), "connect s1 tok2");
  EXPECT_EQ(coordinator_->client(), clients_.back());
  EXPECT_EQ(history_->all().size(), history);
  EXPECT_FALSE(Last());
  EXPECT_EQ(std::count(flows_.begin(), flows_.end(), "start"), 0) << "the window never went back to its start view";
}

TEST_F(SessionFlow, ReconnectingGivesUpAtItsLimitAndConnectAgainStartsOver) {
  reconnect_pause_ = std::chrono::milliseconds(20);
  reconnect_limit_ = std::chrono::milliseconds(300);
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  const std::size_t before = clients_.size();
  // Every attempt finds the server unreachable.
  next_outcomes_ = {ConnectFailure{8, std::nullopt, std::nullopt, "connection refused"}};
  Client().disconnect_handler(4);
  ASSERT_TRUE(RunUntil([&] { return Flow().is_start(); }));
  EXPECT_FALSE(coordinator_->reconnecting());
  EXPECT_FALSE(state_->reconnect_notice.get());
  EXPECT_GE(clients_.size(), before + 2) << "tried more than once, with pauses";
  EXPECT_LE(clients_.size(), before + 6) << "the pauses grow";
  ASSERT_TRUE(Last());
  EXPECT_EQ(*Last(), SessionResult::disconnected(4));
  EXPECT_NE(Last()->advice().find("Tried to reconnect"), std::string::npos) << Last()->advice();
  EXPECT_NE(Last()->advice().find("went away"), std::string::npos);
  EXPECT_EQ(history_->all().size(), 1u);
  EXPECT_EQ(state_->banner().get()->message, "Disconnected: Transport Error");
  const std::size_t tried = clients_.size();
  Settle();
  EXPECT_EQ(clients_.size(), tried) << "no attempt after giving up";

  // Connect Again: the same connection, at once.
  ASSERT_TRUE(coordinator_->can_connect_again());
  next_outcomes_ = {std::nullopt};
  coordinator_->connect_again();
  EXPECT_FALSE(coordinator_->can_connect_again());
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  EXPECT_EQ(clients_.back()->calls.front(), "connect s1 tok");
  // A normal end offers nothing to connect again.
  coordinator_->disconnect();
  EXPECT_FALSE(coordinator_->can_connect_again());
}

// A path that stalls holds an attempt's TLS hello back until the server
// closes the connection: the handshake meets its end, an I/O failure, not
// what a server said. The outage going on: tried again, and the session
// comes back once the path passes.
TEST_F(SessionFlow, AHandshakeCutOffByTheStalledPathIsTriedAgain) {
  reconnect_pause_ = std::chrono::milliseconds(20);
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  const std::size_t before = clients_.size();
  next_outcomes_ = {ConnectFailure{4, std::nullopt, std::nullopt,
                                   "cannot connect a new stream: handshake error: tls handshake eof (I/O) "
                                   "(certificate validation error: N/A)"}};
  Client().disconnect_handler(4);
  ASSERT_TRUE(RunUntil([&] { return clients_.size() > before; }));
  next_outcomes_ = {std::nullopt};
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected() || Flow().is_start(); }));
  EXPECT_TRUE(Flow().is_connected()) << (Last() ? Last()->advice() : std::string());
  EXPECT_GE(clients_.size(), before + 2);
}

TEST_F(SessionFlow, WhatEndsAReconnection) {
  reconnect_pause_ = std::chrono::milliseconds(20);
  // Cancel while waiting: the loss is what happened, nothing more is tried.
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  std::size_t clients = clients_.size();
  Client().disconnect_handler(4);
  ASSERT_TRUE(coordinator_->reconnecting());
  coordinator_->disconnect();
  EXPECT_FALSE(coordinator_->reconnecting());
  EXPECT_TRUE(Flow().is_start());
  EXPECT_EQ(*Last(), SessionResult::disconnected(4));
  // The strip had said it would try again: the start screen says it did not.
  EXPECT_NE(Last()->advice().find("Reconnecting stopped before its first attempt"), std::string::npos)
      << Last()->advice();
  EXPECT_TRUE(coordinator_->can_connect_again());
  Settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  Settle();
  EXPECT_EQ(clients_.size(), clients);

  // The window closing (the program quitting) while waiting and with an
  // attempt started: the person's end, so the loss is no failure to report
  // (the exit status stays 0) and nothing more is tried.
  for (const bool attempted : {false, true}) {
    clients_.clear();
    next_outcomes_ = {std::nullopt};
    ASSERT_NO_FATAL_FAILURE(ConnectSession());
    next_outcomes_ = {ConnectFailure{8, std::nullopt, std::nullopt, "connection refused"}};
    Client().disconnect_handler(4);
    ASSERT_TRUE(coordinator_->reconnecting());
    if (attempted) {
      ASSERT_TRUE(RunUntil([&] { return clients_.size() > 1; }));
    }
    clients = clients_.size();
    coordinator_->close();
    EXPECT_FALSE(coordinator_->reconnecting()) << attempted;
    EXPECT_FALSE(state_->reconnect_notice.get()) << attempted;
    EXPECT_EQ(RunOutcome::status(), ExitStatus::Success) << attempted;
    EXPECT_EQ(*Last(), SessionResult::cancelled()) << attempted;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Settle();
    EXPECT_EQ(clients_.size(), clients) << attempted;
  }
  next_outcomes_ = {std::nullopt};

  // An attempt that fails for another reason than the outage (a TLS
  // failure) ends it with that reason.
  clients_.clear();
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  next_outcomes_ = {ConnectFailure{4, std::nullopt, std::nullopt, "bad certificate"}};
  Client().disconnect_handler(4);
  ASSERT_TRUE(RunUntil([&] { return Flow().is_start(); }));
  EXPECT_EQ(*Last(), SessionResult::connection_error(4));
  EXPECT_FALSE(coordinator_->can_connect_again());

  // Not a loss with the network (the server ended it), or no time given:
  // the window says so at once.
  for (auto [reason, limit] : {std::pair<std::uint32_t, int>{3, 30000}, {4, 0}}) {
    clients_.clear();
    reconnect_limit_ = std::chrono::milliseconds(limit);
    next_outcomes_ = {std::nullopt};
    ASSERT_NO_FATAL_FAILURE(ConnectSession());
    Client().disconnect_handler(reason);
    EXPECT_FALSE(coordinator_->reconnecting());
    EXPECT_TRUE(Flow().is_start());
    EXPECT_EQ(*Last(), SessionResult::disconnected(reason));
    EXPECT_TRUE(coordinator_->can_connect_again());
  }
}

TEST_F(SessionFlow, TheUserDisconnects) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  auto client = clients_.back();
  coordinator_->disconnect();
  EXPECT_EQ(*Last(), SessionResult::disconnected(1));
  EXPECT_TRUE(Flow().is_start());
  EXPECT_EQ(client->calls.back(), "disconnect");
  EXPECT_EQ(history_->all().size(), 1u);
  // A disconnection reported after the user's changes nothing.
  client->disconnect_handler(12);
  EXPECT_EQ(*Last(), SessionResult::disconnected(1));

  // Without reconnect prompting the user is asked first; Cancel keeps the
  // session, Disconnect closes the window.
  clients_.clear();
  CommandLineOptions cli;
  cli.enable_prompt_reconnect = false;
  ASSERT_NO_FATAL_FAILURE(ConnectSession(cli));
  coordinator_->disconnect();
  ASSERT_TRUE(state_->sheet().get());
  const auto *confirm = state_->sheet().get()->get_if<sheet::ConfirmDisconnect>();
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->host, "h");  // the connected state's display name
  auto answer = confirm->completion;
  answer(false);
  EXPECT_FALSE(state_->sheet().get());
  EXPECT_TRUE(coordinator_->client());
  coordinator_->disconnect();
  state_->sheet().get()->get_if<sheet::ConfirmDisconnect>()->completion(true);
  ASSERT_TRUE(RunUntil([&] { return closes_ == 1; }));
  // The window's clean-up then ends the session without asking again.
  coordinator_->disconnect();
  EXPECT_FALSE(coordinator_->client());
  EXPECT_EQ(*Last(), SessionResult::disconnected(1));
}

// While the seamless toolbar stands in for the hidden window the question is
// an alert over the toolbar, not a sheet nobody sees; Cancel keeps the
// session, Disconnect closes the window.
TEST_F(SessionFlow, DisconnectFromTheSeamlessToolbarAsksInAnAlert) {
  CommandLineOptions cli;
  cli.enable_prompt_reconnect = false;
  std::vector<std::pair<std::string, std::function<void(bool)>>> asked;
  alert_ = [&](const std::string &host, std::function<void(bool)> answer) { asked.emplace_back(host, answer); };
  ASSERT_NO_FATAL_FAILURE(ConnectSession(cli));
  state_->seamless_toolbar_active.set(true);
  coordinator_->disconnect();
  EXPECT_FALSE(state_->sheet().get());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "h");
  asked[0].second(false);
  main_.run_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(coordinator_->client());
  coordinator_->disconnect();
  ASSERT_EQ(asked.size(), 2u);
  asked[1].second(true);
  ASSERT_TRUE(RunUntil([&] { return closes_ == 1; }));
  coordinator_->disconnect();
  EXPECT_FALSE(coordinator_->client());
  EXPECT_EQ(asked.size(), 2u) << "the confirmed close does not ask again";
}

TEST_F(SessionFlow, ATaskCancelledBeforeTheStepsNeverTouchesTheClient) {
  Make();
  auto task = ConnectionTask::create(ConnectionData::from_config(Config()), *preferences_, std::nullopt, "/k",
                                     [this](const ClientParams &p) {
                                       auto c = std::make_shared<FakeFlowClient>(p);
                                       clients_.push_back(c);
                                       return c;
                                     });
  task->cancel();
  task->cancel();
  bool presented = false;
  auto result = wuk::rt::with_runtime_sync(task->prompt<bool>([&](std::function<void(bool)>) { presented = true; }));
  EXPECT_FALSE(presented);
  ASSERT_FALSE(result.is_ok());
  EXPECT_EQ(result.error(), SessionResult::cancelled());
  EXPECT_TRUE(Client().calls.empty());

  // A presenting action that answers at once.
  auto quick = ConnectionTask::create(ConnectionData::from_config(Config()), *preferences_, std::nullopt, "/k",
                                      [](const ClientParams &p) { return std::make_shared<FakeFlowClient>(p); });
  auto answered = wuk::rt::with_runtime_sync(quick->prompt<bool>([](std::function<void(bool)> reply) {
    reply(true);
    reply(false);
  }));
  ASSERT_TRUE(answered.is_ok());
  EXPECT_TRUE(answered.value());
}

TEST_F(SessionFlow, TheClientsValuesComeFromTheConfiguration) {
  Make();
  struct Case {
    const char *name;
    std::optional<std::string> transport;
    std::optional<std::uint16_t> port, web_port;
    std::optional<std::string> path;
    std::uint16_t quic, web;
    std::optional<std::string> web_url_path;
  };
  const Case cases[] = {
      {"port for both", std::nullopt, 4000, std::nullopt, std::nullopt, 4000, 4000, std::nullopt},
      {"websocket: port is the web port only", "WebSocket", 4000, std::nullopt, "/", 0, 4000, std::nullopt},
      {"web port wins", std::nullopt, 4000, 5000, "/a//", 4000, 5000, "/a/"},
  };
  for (const auto &c : cases) {
    auto config = Config();
    config.transport = c.transport;
    config.port = c.port;
    config.web_port = c.web_port;
    config.path = c.path;
    auto params = ConnectionTask::resolve_params(config, *preferences_, std::nullopt, "/k");
    if (c.quic) {
      EXPECT_EQ(params.quic_port, c.quic) << c.name;
    }
    EXPECT_EQ(params.web_port, c.web) << c.name;
    EXPECT_EQ(params.web_url_path, c.web_url_path) << c.name;
    EXPECT_EQ(params.certificate_store, "/k") << c.name;
  }
}

}  // namespace
}  // namespace zul::viewer

namespace zul::viewer {
namespace {

mode_t flow_file_mode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(SessionFlow, SavingTheConnectionFile) {
  CommandLineOptions cli;
  cli.auth_token = "tok";
  Make(cli);
  // Nothing to save before a connection.
  coordinator_->save_connection_file();
  EXPECT_TRUE(panels_.empty());

  WithLayout();
  auto config = Config("alpha");
  config.session = "s1";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));
  const std::string expected = coordinator_->connection_config()->file_content().value();

  coordinator_->save_connection_file();
  ASSERT_EQ(panels_.size(), 1u);
  EXPECT_EQ(panels_[0].proposed_name, "alpha.zul");
  EXPECT_EQ(panels_[0].extension, "zul");
  const std::string path = dir_.path() + "/saved.zul";
  panel_done_(path);
  EXPECT_EQ(flow_read_file(path), expected);
  EXPECT_EQ(flow_file_mode(path), 0600u);

  // Cancelled: nothing is written.
  coordinator_->save_connection_file();
  panel_done_(std::nullopt);
  EXPECT_EQ(flow_read_file(path), expected);

  // A write that fails is logged and said: the person would take the file
  // for saved. No sheet comes in the way.
  zul::testing::LogCapture capture;
  coordinator_->save_connection_file();
  const std::string missing = dir_.path() + "/missing/folder/x.zul";
  panel_done_(missing);
  bool logged = false;
  for (const auto &r : capture.records())
    if (r.message.starts_with("Failed to write .zul file: ")) logged = true;
  EXPECT_TRUE(logged);
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->message, "Connection File Not Saved");
  EXPECT_EQ(state_->banner().get()->submessage,
            missing + " was not saved: No such file or directory. Choose a folder you can write to.");
  ASSERT_FALSE(notifications_.entries.empty());
  EXPECT_EQ(notifications_.entries.back().title, "Connection File Not Saved");
  EXPECT_FALSE(state_->sheet().get());
}

// A lost network raises a critical banner and a pinned notice together;
// recovery (online or warning) withdraws exactly that pair, and a banner
// raised since by something else stays.
TEST_F(SessionFlow, NetworkLossAlerts) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  state_->set_banner(std::nullopt);
  const std::size_t before = notifications_.entries.size();

  coordinator_->handle_network_status_change(0);  // no loss before: nothing
  EXPECT_FALSE(state_->banner().get());
  EXPECT_EQ(notifications_.entries.size(), before);

  for (std::uint32_t recovery : {0u, 1u}) {
    SCOPED_TRACE(recovery);
    coordinator_->handle_network_status_change(2);
    ASSERT_TRUE(state_->banner().get());
    EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Critical);
    EXPECT_EQ(state_->banner().get()->icon, "network.slash");
    EXPECT_EQ(state_->banner().get()->message, "Connection Lost");
    EXPECT_EQ(state_->banner().get()->submessage, "The network connection was lost");
    ASSERT_EQ(notifications_.entries.size(), before + 1);
    EXPECT_EQ(notifications_.entries.back().title, "Connection Lost");
    EXPECT_EQ(notifications_.entries.back().subtitle, "h.test");
    EXPECT_TRUE(notifications_.entries.back().pinned);
    coordinator_->handle_network_status_change(recovery);
    // Back to warning, the loss's banner gives way to the one saying the
    // server is not answering (below); online, nothing shows.
    if (recovery == 1) {
      ASSERT_TRUE(state_->banner().get());
      EXPECT_EQ(state_->banner().get()->message, "Connection Status: Unstable");
      coordinator_->handle_network_status_change(0);
    }
    EXPECT_FALSE(state_->banner().get());
    EXPECT_EQ(notifications_.entries.size(), before);
  }

  // Two losses: the ids name the newest pair; then a file error's banner
  // outlives the recovery, the loss notices go.
  coordinator_->handle_network_status_change(2);
  coordinator_->handle_network_status_change(2);
  EXPECT_EQ(notifications_.entries.size(), before + 2);
  coordinator_->handle_error(OperationError{true, 6, "gone"}, "Download Failed");
  coordinator_->handle_network_status_change(0);
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->message, "Download Failed");
  ASSERT_EQ(notifications_.entries.size(), before + 2);  // the first loss notice and the error's
  EXPECT_EQ(notifications_.entries.back().title, "Download Failed");
}

// The server stops answering (the network monitor's warning): the window
// says so with the dashboard's texts until the server answers again, the
// loss replaces it or the session ends; a banner raised since stays.
TEST_F(SessionFlow, AServerNotAnsweringIsSaidUntilItAnswers) {
  struct Case {
    const char *what;
    std::function<void()> after;  // what follows the warning
    const char *shown;            // the banner then, or nullptr
  };
  const Case cases[] = {
      {"answers again", [this] { coordinator_->handle_network_status_change(0); }, nullptr},
      {"warned twice, one banner", [this] {
         const std::string id = state_->banner().get()->id;
         coordinator_->handle_network_status_change(1);
         EXPECT_EQ(state_->banner().get()->id, id);
       }, "Connection Status: Unstable"},
      {"lost, then back", [this] {
         coordinator_->handle_network_status_change(2);
         EXPECT_EQ(state_->banner().get()->message, "Connection Lost");
         coordinator_->handle_network_status_change(0);
       }, nullptr},
      {"a later banner outlives it", [this] {
         coordinator_->handle_error(OperationError{true, 6, "gone"}, "Download Failed");
         coordinator_->handle_network_status_change(0);
       }, "Download Failed"},
      {"the session is lost", [this] {
         Client().disconnect_handler(4);
         EXPECT_TRUE(coordinator_->reconnecting());
       }, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    clients_.clear();
    ASSERT_NO_FATAL_FAILURE(ConnectSession());
    state_->set_banner(std::nullopt);
    const std::size_t notices = notifications_.entries.size();
    coordinator_->handle_network_status_change(1);
    ASSERT_TRUE(state_->banner().get());
    EXPECT_EQ(state_->banner().get()->message, "Connection Status: Unstable");
    EXPECT_EQ(state_->banner().get()->submessage, "Your network connection may cause some issues.");
    EXPECT_EQ(state_->banner().get()->icon, "exclamationmark.triangle");
    EXPECT_FALSE(Banner::duration(state_->banner().get()->kind)) << "it stays while the server is silent";
    EXPECT_EQ(notifications_.entries.size(), notices);
    c.after();
    if (c.shown) {
      ASSERT_TRUE(state_->banner().get());
      EXPECT_EQ(state_->banner().get()->message, c.shown);
    } else {
      EXPECT_EQ(state_->banner().get() ? state_->banner().get()->message : std::string("none"), "none");
    }
    coordinator_->disconnect();
  }
}

// A channel the session needs in trouble, as the framework tells it: not
// opened, a banner that stays with what does not work and what to do, and a
// pinned notice, both gone once it opens (a short banner says it works
// again); refused, an error banner and notice with what the channel's
// protocol error said; the alerts of a missing channel end with the session.
TEST_F(SessionFlow, AChannelInTroubleIsToldUntilItWorksAgain) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().channel_trouble_handler);
  state_->set_banner(std::nullopt);
  const std::size_t before = notifications_.entries.size();

  Client().channel_trouble_handler("zul::input", 1, "Too many open files");
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Critical);
  EXPECT_EQ(state_->banner().get()->message, "Keyboard and Mouse Not Available");
  EXPECT_EQ(state_->banner().get()->submessage,
            "What you type and click does not reach the remote desktop. It could not be opened (Too many open "
            "files). The viewer keeps trying; if this goes on, close the viewer's other sessions or disconnect "
            "and connect again.");
  ASSERT_EQ(notifications_.entries.size(), before + 1);
  EXPECT_EQ(notifications_.entries.back().title, "Keyboard and Mouse Not Available");
  EXPECT_EQ(notifications_.entries.back().subtitle, "h.test");
  EXPECT_TRUE(notifications_.entries.back().pinned);

  Client().channel_trouble_handler("zul::input", 2, "");
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Info);
  EXPECT_EQ(state_->banner().get()->message, "Keyboard and Mouse Working Again");
  EXPECT_EQ(notifications_.entries.size(), before);

  // Refused: what the server sent, one line and bounded; a notice that is
  // not pinned.
  Client().channel_trouble_handler("zul::display", 0, "Display layout refused: 16 heads\nannounced 1");
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Error);
  EXPECT_EQ(state_->banner().get()->message, "Remote Screen Stopped");
  EXPECT_EQ(state_->banner().get()->submessage,
            "The remote desktop's picture no longer changes. The server sent what this viewer does not accept "
            "(Display layout refused: 16 heads announced 1). Disconnect and connect again; if it happens again, "
            "tell the server's administrator.");
  ASSERT_EQ(notifications_.entries.size(), before + 1);
  EXPECT_FALSE(notifications_.entries.back().pinned);
  Client().channel_trouble_handler("zul::display", 0, std::string("a\nb") + std::string(1000, 'x'));
  const std::string shown = *state_->banner().get()->submessage;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_LT(shown.size(), 600u) << "the detail bounded";

  // A channel the viewer has no words for is named; a kind it does not
  // know is not shown.
  Client().channel_trouble_handler("app::chat", 1, "refused");
  EXPECT_EQ(state_->banner().get()->message, "A Part of the Session (app::chat) Not Available");
  const std::string id = state_->banner().get()->id;
  Client().channel_trouble_handler("zul::input", 7, "");
  EXPECT_EQ(state_->banner().get()->id, id);

  // The session ends: the missing channel's banner and notice go with it.
  const std::size_t with_missing = notifications_.entries.size();
  coordinator_->disconnect();
  EXPECT_FALSE(state_->banner().get() && state_->banner().get()->id == id);
  EXPECT_LT(notifications_.entries.size(), with_missing);
}

// The server's idle warning: a banner with the time left and a pinned
// notice whose action resets the idle timer; withdrawn, the notice goes (the
// banner stays); a later warning posts a new notice.
TEST_F(SessionFlow, IdleWarning) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().idle_handler);
  const std::size_t before = notifications_.entries.size();

  Client().idle_handler(g_get_real_time() + 125'700'000);  // 125.7 s
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Info);
  EXPECT_EQ(state_->banner().get()->icon, "clock");
  EXPECT_EQ(state_->banner().get()->message, "Idle Timeout");
  EXPECT_EQ(state_->banner().get()->submessage, "You'll be disconnected in 2:05");
  ASSERT_EQ(notifications_.entries.size(), before + 1);
  const auto first = notifications_.entries.back();
  EXPECT_EQ(first.title, "Idle Timeout");
  EXPECT_EQ(first.message, "You'll be disconnected in 2:05");
  EXPECT_EQ(first.subtitle, "h.test");
  EXPECT_TRUE(first.pinned);
  EXPECT_EQ(first.action, std::optional<NotificationAction>(ResetAction{}));
  EXPECT_EQ(coordinator_->idle_notification_id(), std::optional<std::string>(first.id));

  coordinator_->reset_idle_timeout();
  EXPECT_EQ(Client().idle_resets, 1);

  Client().idle_handler(std::nullopt);
  EXPECT_EQ(notifications_.entries.size(), before);
  EXPECT_FALSE(coordinator_->idle_notification_id());
  EXPECT_TRUE(state_->banner().get());  // the banner is not touched

  Client().idle_handler(g_get_real_time() - 5'000'000);  // already past: 0:00
  EXPECT_EQ(state_->banner().get()->submessage, "You'll be disconnected in 0:00");
  ASSERT_EQ(notifications_.entries.size(), before + 1);
  EXPECT_NE(notifications_.entries.back().id, first.id);
}

// The client's notification store as the window's board shows it: each
// notice filed once (the store's list arrives whole after every change),
// with the framework's heading and text, and taken off the board when the
// store lets it go.
TEST_F(SessionFlow, ClientStoreNoticesReachTheBoard) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().notices_handler);
  const std::size_t before = notifications_.entries.size();
  const ClientNotice refused{7, "Could not share 'Demo Flash Drive'.", "The remote session refused the device.", 1, {}};
  const ClientNotice joined{9, "Collaborator joined", "alice", 0, {}};
  struct Step {
    std::vector<ClientNotice> store;
    std::vector<std::string> titles;  // on the board after the step, in filing order
  };
  const std::vector<Step> steps = {
      {{refused}, {refused.heading}},
      {{joined, refused}, {refused.heading, joined.heading}},  // the store sorts by level; only the info is new
      {{joined, refused}, {refused.heading, joined.heading}},
      {{joined}, {joined.heading}},
      {{}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Client().notices_handler(steps[i].store);
    std::vector<std::string> titles;
    for (std::size_t k = before; k < notifications_.entries.size(); ++k)
      titles.push_back(notifications_.entries[k].title);
    EXPECT_EQ(titles, steps[i].titles) << "step " << i;
    if (i == 0) {
      EXPECT_EQ(notifications_.entries.back().message, refused.text);
      EXPECT_FALSE(notifications_.entries.back().pinned);
    }
  }
}

// A client notice's actions as the board's buttons: the store's dismissal
// ("notification.dismiss(uint64 N)") takes notice N out of the client's
// store; an action the viewer cannot carry out is not offered. Dismissed on
// the board, a notice leaves the store too.
TEST_F(SessionFlow, ClientNoticeActionsAndDismissalReachTheStore) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().notices_handler);
  const ClientNotice joined{12, "New client connected.", "Collaborator 'ann' has connected to this session.", 0,
                            {{"Dismiss", "notification.dismiss(uint64 12)"}, {"Open", "app.open-something"}}};
  const ClientNotice refused{13, "Could not share 'Drive'.", "The remote session refused the device.", 1, {}};
  Client().notices_handler({joined, refused});
  ASSERT_GE(notifications_.entries.size(), 2u);
  auto &first = notifications_.entries[notifications_.entries.size() - 2];
  auto &second = notifications_.entries.back();
  ASSERT_EQ(first.buttons.size(), 1u);
  EXPECT_EQ(first.buttons[0].label, "Dismiss");
  EXPECT_TRUE(second.buttons.empty());
  first.buttons[0].press();
  EXPECT_EQ(Client().removed_notices, std::vector<std::uint64_t>{12});
  ASSERT_TRUE(second.dismissed);
  second.dismissed();
  EXPECT_EQ(Client().removed_notices, (std::vector<std::uint64_t>{12, 13}));

  const struct {
    const char *detailed;
    std::optional<std::uint64_t> id;
  } names[] = {
      {"notification.dismiss(uint64 7)", 7},
      {"notification.dismiss(uint64 18446744073709551615)", UINT64_MAX},
      {"notification.dismiss(7)", 7},  // GVariant text reads a bare number as the type asked for
      {"notification.dismiss('7')", std::nullopt},
      {"notification.dismiss", std::nullopt},
      {"notification.dismiss(uint64 7", std::nullopt},
      {"app.dismiss(uint64 7)", std::nullopt},
  };
  for (const auto &n : names) EXPECT_EQ(client_notice_dismissal(n.detailed), n.id) << n.detailed;
}

// While a file transfer or a print fetch is listed, an idle warning resets
// the server's idle timer and shows nothing; once the queues are empty the
// next warning counts down again.
TEST_F(SessionFlow, RunningTransfersKeepTheSessionAlive) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().idle_handler);
  state_->set_banner(std::nullopt);
  const std::size_t before = notifications_.entries.size();

  transfers_running_ = true;
  Client().idle_handler(g_get_real_time() + 125'700'000);
  EXPECT_EQ(Client().idle_resets, 1);
  EXPECT_FALSE(state_->banner().get());
  EXPECT_EQ(notifications_.entries.size(), before);
  EXPECT_FALSE(coordinator_->idle_notification_id());
  Client().idle_handler(g_get_real_time() + 60'000'000);
  EXPECT_EQ(Client().idle_resets, 2);

  transfers_running_ = false;
  Client().idle_handler(g_get_real_time() + 125'700'000);
  EXPECT_EQ(Client().idle_resets, 2);
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->submessage, "You'll be disconnected in 2:05");
  EXPECT_EQ(notifications_.entries.size(), before + 1);
}

TEST_F(SessionFlow, OnlyTheAnswerToTheLastOutstandingLayoutRequestIsExamined) {
  ASSERT_NO_FATAL_FAILURE(ConnectSession());
  ASSERT_TRUE(Client().layout_handler);
  EXPECT_EQ(coordinator_->pending_layouts(), 0u);
  // An answer nobody asked for (the server's own change) is examined and
  // leaves the count at 0.
  Client().layout_handler(DisplayLayoutInfo{800, 600, 1});
  EXPECT_EQ(coordinator_->pending_layouts(), 0u);
  EXPECT_EQ(layouts_answered_, (std::vector<double>{800}));
  for (int i = 0; i < 3; ++i) coordinator_->layout_requested();
  EXPECT_EQ(coordinator_->pending_layouts(), 3u);
  for (double width : {1001.0, 1002.0, 1003.0}) Client().layout_handler(DisplayLayoutInfo{width, 700, 1});
  EXPECT_EQ(coordinator_->pending_layouts(), 0u);
  EXPECT_EQ(layouts_answered_, (std::vector<double>{800, 1003}));
  // The session's end drops what is still awaited.
  coordinator_->layout_requested();
  coordinator_->disconnect();
  EXPECT_TRUE(Flow().is_start());
  EXPECT_EQ(coordinator_->pending_layouts(), 0u);
}

TEST_F(SessionFlow, TakingAScreenshot) {
  // A pictures folder of the test's own: the proposed name depends on what it holds.
  zul::test::use_pictures_folder(dir_.path() + "/Pictures");
  CommandLineOptions cli;
  cli.auth_token = "tok";
  Make(cli);
  coordinator_->take_screenshot();  // no client: nothing asked
  EXPECT_TRUE(clients_.empty());

  WithLayout();
  auto config = Config();
  config.session = "s1";
  coordinator_->connect(ConnectionData::from_config(config));
  ASSERT_TRUE(RunUntil([&] { return Flow().is_connected(); }));

  // Errors: the framework's own code keeps its label, another domain's
  // reads as the system's words; each one a banner and a notice.
  struct ErrorCase {
    OperationError error;
    const char *label;
  } errors[] = {
      {{true, 6, "gone"}, "Resource Not Found"},
      {{false, 6, "denied"}, "denied"},
      {{false, 12, "Failed to create file \u201c/p/.x.png.ABCDEF\u201d: No space left on device"},
       "No space left on device"},
  };
  for (const auto &c : errors) {
    SCOPED_TRACE(c.label);
    const std::size_t notices = notifications_.entries.size();
    coordinator_->take_screenshot();
    ASSERT_EQ(Client().screenshot_requests.size(), 1u);
    auto done = std::move(Client().screenshot_requests.back());
    Client().screenshot_requests.clear();
    done(std::nullopt, c.error);
    ASSERT_TRUE(state_->banner().get());
    EXPECT_EQ(state_->banner().get()->kind, Banner::Kind::Error);
    EXPECT_EQ(state_->banner().get()->icon, "xmark.circle");
    EXPECT_EQ(state_->banner().get()->message, "Screenshot Failed");
    EXPECT_EQ(state_->banner().get()->submessage, c.label);
    ASSERT_EQ(notifications_.entries.size(), notices + 1);
    EXPECT_EQ(notifications_.entries.back().title, "Screenshot Failed");
    EXPECT_EQ(notifications_.entries.back().message, c.label);
    EXPECT_FALSE(notifications_.entries.back().system_only);
  }
  EXPECT_TRUE(panels_.empty());

  // Data: the panel proposes "Screenshot.png"; the bytes are written as
  // they came.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1, 2, 0xFF};
  state_->set_banner(std::nullopt);
  coordinator_->take_screenshot();
  Client().screenshot_requests.back()(png, std::nullopt);
  Client().screenshot_requests.clear();
  ASSERT_EQ(panels_.size(), 1u);
  EXPECT_EQ(panels_[0].proposed_name, "Screenshot.png");
  EXPECT_EQ(panels_[0].extension, "png");
  EXPECT_EQ(panels_[0].mime_type, "image/png");
  const std::string path = dir_.path() + "/shot.png";
  panel_done_(path);
  EXPECT_EQ(flow_read_file(path), std::string(png.begin(), png.end()));
  EXPECT_FALSE(state_->banner().get());

  // Cancelled: nothing; a write that fails: the alert.
  coordinator_->take_screenshot();
  Client().screenshot_requests.back()(png, std::nullopt);
  Client().screenshot_requests.clear();
  panel_done_(std::nullopt);
  EXPECT_FALSE(state_->banner().get());
  coordinator_->take_screenshot();
  Client().screenshot_requests.back()(png, std::nullopt);
  Client().screenshot_requests.clear();
  panel_done_(dir_.path() + "/missing/shot.png");
  ASSERT_TRUE(state_->banner().get());
  EXPECT_EQ(state_->banner().get()->message, "Screenshot Failed");
  EXPECT_EQ(state_->banner().get()->submessage, "No such file or directory");

  // A reply after the coordinator is gone changes nothing.
  coordinator_->take_screenshot();
  auto late = std::move(Client().screenshot_requests.back());
  auto keep = clients_.back();
  coordinator_.reset();
  late(png, std::nullopt);
}

}  // namespace
}  // namespace zul::viewer
