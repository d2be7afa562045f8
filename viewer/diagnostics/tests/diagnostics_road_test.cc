// The diagnostics checks against real peers on loopback: TCP probes to a
// listener and a refused port, the resolver, the TLS check through our
// stand-in of the authentication library at the test server's sign-in
// endpoint (its self-signed certificate under each policy, the temporary
// store), the sign-in step, the connect and streaming steps with the
// framework's client, a whole run, and the report read back with jq.
#include <algorithm>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <support/oracle.hpp>
#include <support/peer_skip.hpp>
#include <support/temp_dir.h>
#include <zul/cocoa/sdk.hpp>
#include <zul/display/component/display.hpp>
#include <zul/testing/auth_server.hpp>
#include <zul/testing/display_channel_server.hpp>
#include <zul/testing/display_first_layout.hpp>
#include <zul/testing/main_channel_server.hpp>
#include <zul/testing/main_loop.hpp>
#include <zul/testing/server.hpp>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/temp_dir.hpp"
#include "bridge/cocoa_flow_client.hpp"
#include "diagnostics/model/diagnostics_report.hpp"
#include "diagnostics/model/system_probes.hpp"
#include "flow/zulauth/zulauth_binding.hpp"
#include "tests/fake_flow_client.hpp"
#include "wuk/runtime/main_context.h"

namespace zul::viewer {
namespace {

namespace srv = zul::testing;

// GIO's desktop proxy resolver needs settings schemas this machine lacks.
[[maybe_unused]] const bool kRoadDirectProxy = g_setenv("GIO_USE_PROXY_RESOLVER", "dummy", TRUE);

ClientParams RoadClientParams(std::string host) {
  ClientParams params;
  params.host = std::move(host);
  return params;
}

std::uint16_t RoadFreePort() {
  GSocket *probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *any = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(probe, any, FALSE, nullptr);
  GSocketAddress *bound = g_socket_get_local_address(probe, nullptr);
  const auto port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(loopback);
  g_socket_close(probe, nullptr);
  g_object_unref(probe);
  return port;
}

class DiagnosticsRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto api = zulauth::load_shared_library(ZULAUTH_STANDIN_PATH);
    ASSERT_TRUE(api.has_value()) << dlerror();
    zulauth::install_api(*api);
    static zul::test::TempDir runtime_dir;
    g_setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), TRUE);
    AppTempDir::setup();
  }

  void SetUp() override {
    zul::display::component::register_client_wiring();
    zul::cocoa::set_main_queue_context(main_.context());
    auth_.users["ann"] = {"pw", {"s1"}, false};
    auth_.users["bob"] = {"pw", {"a", "b"}, false};
    srv::SessionServer::Handlers handlers;
    handlers.main.on_request = [](const Zul__Setup__ConnectionRequest *) {
      srv::Confirm confirm;
      confirm.connection_id = 9;
      return srv::SetupReply::confirm_with(confirm);
    };
    handlers.on_channel_request = [](const srv::ChannelRequest &) {
      srv::ChannelReply reply;
      reply.version = std::make_pair(1u, 12u);
      return reply;
    };
    handlers.on_channel_open = [this](WukStream *stream, const srv::ChannelRequest &r) {
      if (r.name == "display") display_ = std::make_unique<srv::DisplayChannelServer>(stream);
    };
    session_ = std::make_unique<srv::SessionServer>(handlers);
    srv::TestServerOptions options;
    options.auth_handler = auth_.handler();
    options.quic = true;
    server_ = srv::TestServer::start(std::move(options));
    ASSERT_NE(server_, nullptr);
    server_->set_handler([this](WukNetworkStream *stream) { session_->serve(WUK_STREAM(stream)); });
    store_ = std::make_unique<CertificateStore>(dir_ / "known_hosts.json");
    MakeProbes();
  }

  void TearDown() override {
    controller_.reset();
    probes_.reset();
    display_.reset();
    session_.reset();
    server_.reset();
    main_.run_until([] { return false; }, std::chrono::milliseconds(20));
  }

  void MakeProbes() {
    SystemProbeServices s;
    s.context = main_.context();
    s.targets.internet_host = "127.0.0.1";
    s.targets.internet_port = server_->port();
    s.targets.dns_name = "localhost";
    s.make_client = make_cocoa_flow_client;
    s.network_path = [] { return NetworkPath{true, false, {"Loopback", "Ethernet", "Loopback"}}; };
    probes_ = make_system_probes(s);
  }

  // Drives one check on the main context to its end.
  CheckResult Run(wuk::rt::Task<CheckResult> task) {
    auto out = std::make_shared<std::optional<CheckResult>>();
    wuk::rt::spawn_local(main_.context(), [](wuk::rt::Task<CheckResult> t,
                                             std::shared_ptr<std::optional<CheckResult>> o) -> wuk::rt::Task<void> {
      auto r = co_await std::move(t);
      o->emplace(std::move(r));
    }(std::move(task), out));
    EXPECT_TRUE(main_.run_until([&] { return out->has_value(); }, std::chrono::seconds(20)));
    if (!out->has_value()) return failure("did not end");
    return std::move(**out);
  }

  static std::string Message(const CheckResult &r) { return r ? std::string("(success)") : r.error().message; }

  TlsStepInput Tls(CertificatePolicy policy, std::optional<std::string> stored = std::nullopt) {
    TlsStepInput in;
    in.address = "127.0.0.1";
    in.configured_host = "localhost";
    in.port = server_->port();
    in.stored_fingerprint = std::move(stored);
    in.policy = policy;
    in.cert_path = cert_path_;
    return in;
  }

  DiagnosticInfo Info(std::optional<std::string> session = std::nullopt) {
    DiagnosticInfo info;
    info.host = "localhost";
    info.web_port = server_->port();
    info.quic_port = server_->port();
    info.transport_selection = 1;
    info.session = std::move(session);
    info.policy = CertificatePolicy::AcceptUntrusted;
    return info;
  }

  zul::testing::MainLoop main_;
  zul::test::TempDir dir_;
  std::string cert_path_ = *AppTempDir::path() + "/zul_diag_certs_ROAD.json";
  MemorySecretStore secrets_;
  srv::AuthServer auth_;
  std::unique_ptr<srv::SessionServer> session_;
  std::unique_ptr<srv::TestServer> server_;
  std::unique_ptr<srv::DisplayChannelServer> display_;
  std::unique_ptr<CertificateStore> store_;
  std::shared_ptr<DiagnosticProbes> probes_;
  std::shared_ptr<DiagnosticsController> controller_;
};

TEST_F(DiagnosticsRoad, TcpProbesAndTheResolver) {
  EXPECT_TRUE(Run(probes_->check_tcp_port("127.0.0.1", server_->port())));
  auto refused = Run(probes_->check_tcp_port("127.0.0.1", RoadFreePort()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
  EXPECT_EQ(Message(Run(probes_->check_tcp_port("127.0.0.1", 0))), "Invalid port: 0");
  EXPECT_EQ(Message(Run(probes_->check_udp_port("127.0.0.1", 0, 2, "ff"))), "Invalid port: 0");
  // The QUIC server's self-signed certificate: accepted by the fingerprint
  // the TLS step saw, refused by another.
  EXPECT_TRUE(Run(probes_->check_udp_port("127.0.0.1", server_->port(), 2, server_->fingerprint_text())));
  const auto stranger = Message(Run(probes_->check_udp_port("127.0.0.1", server_->port(), 2, std::string(64, 'a'))));
  EXPECT_NE(stranger, "(success)");
  EXPECT_NE(stranger, "QUIC is not available");
  for (std::uint32_t selection : {0u, 1u}) {
    auto skipped = Run(probes_->check_udp_port("127.0.0.1", 443, selection, "ff"));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped.value()->detail, "Skipped");
  }

  auto internet = Run(probes_->check_internet());
  ASSERT_TRUE(internet) << Message(internet);
  EXPECT_EQ(internet.value()->detail, "127.0.0.1");

  for (const char *literal : {"127.0.0.1", "::1"}) {
    auto r = Run(probes_->check_host_resolution(literal));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value()->detail, "Skipped");
    EXPECT_EQ(std::any_cast<std::string>(r.value()->result), literal);
  }
  auto local = Run(probes_->check_host_resolution("localhost"));
  ASSERT_TRUE(local) << Message(local);
  const auto address = std::any_cast<std::string>(local.value()->result);
  EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
  EXPECT_EQ(local.value()->detail, address);
  auto unknown = Run(probes_->check_host_resolution("no-such-host.invalid"));
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message.empty());

  auto proxy = Run(probes_->check_system_proxy(std::nullopt));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy.value()->detail, "Skipped");
  for (std::uint32_t type : {0u, 2u, 3u, 4u}) EXPECT_EQ(Run(probes_->check_system_proxy(type)).value()->detail, "Skipped");
  auto system = Run(probes_->check_system_proxy(1u));
  ASSERT_TRUE(system) << Message(system);
  EXPECT_EQ(system.value()->detail, internet.value()->detail);
}

TEST_F(DiagnosticsRoad, NetworkDetailAndInterfaceKinds) {
  EXPECT_EQ(network_detail({true, false, {"Wi-Fi"}}), "Wi-Fi");
  EXPECT_EQ(network_detail({true, false, {"Wi-Fi", "Ethernet", "Wi-Fi"}}), "Ethernet, Wi-Fi");
  EXPECT_EQ(network_detail({true, true, {"Wi-Fi"}}), "Wi-Fi, expensive");
  EXPECT_EQ(network_detail({true, false, {}}), "");
  auto ok = Run(probes_->check_network());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value()->detail, "Ethernet, Loopback");
  SystemProbeServices offline;
  offline.context = main_.context();
  offline.network_path = [] { return NetworkPath{false, false, {"Wi-Fi"}}; };
  EXPECT_EQ(Message(Run(make_system_probes(offline)->check_network())), "No network connection");

  // A fake /sys/class/net with one interface of each kind.
  auto make = [&](const std::string &name, const std::string &type, std::initializer_list<const char *> dirs,
                  const std::string &uevent = "") {
    const std::string base = dir_ / ("net/" + name);
    g_mkdir_with_parents(base.c_str(), 0700);
    std::ofstream(base + "/type") << type << "\n";
    std::ofstream(base + "/uevent") << uevent;
    for (const char *d : dirs) g_mkdir_with_parents((base + "/" + d).c_str(), 0700);
  };
  make("lo", "772", {});
  make("eth0", "1", {"device"});
  make("wlan0", "1", {"device", "wireless"});
  make("wwan0", "1", {"device"}, "DEVTYPE=wwan\n");
  make("br0", "1", {"bridge"});
  make("tun0", "65534", {});
  const std::string net = dir_ / "net";
  EXPECT_EQ(interface_label(net, "lo"), "Loopback");
  EXPECT_EQ(interface_label(net, "eth0"), "Ethernet");
  EXPECT_EQ(interface_label(net, "wlan0"), "Wi-Fi");
  EXPECT_EQ(interface_label(net, "wwan0"), "Cellular");
  EXPECT_EQ(interface_label(net, "br0"), "Other");
  EXPECT_EQ(interface_label(net, "tun0"), "Other");
  EXPECT_EQ(interface_label(net, "missing"), "Other");

  // The live path: the interfaces that carry it, never the loopback that
  // every machine has up.
  const NetworkPath live = current_network_path();
  if (live.satisfied) {
    EXPECT_FALSE(network_detail(live).empty());
    EXPECT_EQ(std::count(live.interface_labels.begin(), live.interface_labels.end(), "Loopback"), 0)
        << network_detail(live);
  }
}

TEST_F(DiagnosticsRoad, TlsUnderEachPolicyWithTheTemporaryStore) {
  struct Case {
    const char *name;
    CertificatePolicy policy;
    std::optional<std::string> stored;
    const char *message;  // none: passes
  };
  const std::string right = server_->fingerprint_text();
  const Case cases[] = {
      {"accept untrusted", CertificatePolicy::AcceptUntrusted, std::nullopt, nullptr},
      {"accept untrusted, stored matches", CertificatePolicy::AcceptUntrusted, right, nullptr},
      {"strict, stored matches (trusted at once)", CertificatePolicy::Strict, right, nullptr},
      {"ask user", CertificatePolicy::AskUser, std::nullopt, "Certificate requires manual approval"},
      {"strict", CertificatePolicy::Strict, std::nullopt, "Certificate requires manual approval"},
      {"stored differs", CertificatePolicy::AcceptUntrusted, std::string(64, 'a'),
       "Certificate requires manual approval"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    AppTempDir::unregister_file(cert_path_);
    auto r = Run(probes_->check_tls(Tls(c.policy, c.stored)));
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_NE(::access(cert_path_.c_str(), F_OK), 0);  // a failed step leaves no file
      continue;
    }
    ASSERT_TRUE(r) << Message(r);
    const auto tls = std::any_cast<TlsStepResult>(r.value()->result);
    EXPECT_EQ(tls.fingerprint, right);
    EXPECT_NE(tls.authenticator, nullptr);
    auto cert = Certificate::from_der(server_->certificate_der());
    ASSERT_TRUE(cert);
    EXPECT_EQ(r.value()->detail, cert->sha1_label());
    struct stat st {};
    ASSERT_EQ(::stat(cert_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(cert_path_);
    auto doc = nlohmann::json::parse(in);
    EXPECT_EQ(doc["127.0.0.1"]["fingerprint"], right);
    EXPECT_TRUE(doc["127.0.0.1"]["date"].is_string());
    EXPECT_EQ(doc["localhost"]["fingerprint"], right);
  }
  auto no_dir = Tls(CertificatePolicy::AcceptUntrusted);
  no_dir.cert_path.reset();
  EXPECT_EQ(Message(Run(probes_->check_tls(no_dir))), "Certificate store unavailable");
  auto closed = Tls(CertificatePolicy::AcceptUntrusted);
  closed.port = RoadFreePort();
  EXPECT_EQ(Message(Run(probes_->check_tls(closed))), description(AuthenticationError::Connection));
  AppTempDir::unregister_file(cert_path_);
}

TEST_F(DiagnosticsRoad, SignInChoosesTheSessionOrSaysWhy) {
  auto tls = Run(probes_->check_tls(Tls(CertificatePolicy::AcceptUntrusted)));
  ASSERT_TRUE(tls) << Message(tls);
  auto authenticator = std::any_cast<TlsStepResult>(tls.value()->result).authenticator;
  DiagnosticsCredentialStore credentials(&secrets_, "W1");
  auto input = [&](std::optional<std::string> session) {
    return AuthStepInput{authenticator, credentials, Info(std::move(session)), cert_path_};
  };

  EXPECT_EQ(Message(Run(probes_->check_auth(input(std::nullopt)))), "Credentials not available (keychain: -25300)");
  ASSERT_TRUE(secrets_.set("W1", DiagnosticsCredentialStore::encode({"ann", "pw", "x"})));
  EXPECT_EQ(Message(Run(probes_->check_auth(input(std::nullopt)))), "Credentials parsing failed");

  credentials.store("bob", "pw");
  EXPECT_EQ(Message(Run(probes_->check_auth(input("zz")))), "Session 'zz' not found");
  auto first = Run(probes_->check_auth(input(std::nullopt)));
  ASSERT_TRUE(first) << Message(first);
  EXPECT_EQ(first.value()->detail, "a");
  auto named = Run(probes_->check_auth(input("b")));
  ASSERT_TRUE(named);
  const auto chosen = std::any_cast<AuthStepResult>(named.value()->result);
  EXPECT_EQ(chosen.target.session_id, "b");
  EXPECT_TRUE(auth_.issued("b", chosen.target.authentication_token));
  EXPECT_EQ(chosen.client->host(), "localhost");

  credentials.store("bob", "wrong");
  EXPECT_EQ(Message(Run(probes_->check_auth(input(std::nullopt)))),
            description(AuthenticationError::WrongCredentials));
  auth_.users["nobody"] = {"pw", {}, false};
  credentials.store("nobody", "pw");
  const auto none = Message(Run(probes_->check_auth(input(std::nullopt))));
  EXPECT_TRUE(none == "No sessions available" || none == description(AuthenticationError::NoSessions)) << none;
  AppTempDir::unregister_file(cert_path_);
}

TEST_F(DiagnosticsRoad, StreamingWaitsForStreamingOrDisconnected) {
  struct Case {
    std::vector<std::uint32_t> statuses;
    const char *message;  // none: passes
  };
  for (const Case &c : {Case{{3}, nullptr}, Case{{1, 2, 3}, nullptr}, Case{{1, 5}, "Disconnected"},
                        Case{{1, 6, 5, 3}, "Disconnected"}}) {
    auto client = std::make_shared<testing_fake::FakeFlowClient>(RoadClientParams("h"));
    client->set("status", c.statuses.front());
    auto out = std::make_shared<std::optional<CheckResult>>();
    wuk::rt::spawn_local(main_.context(), [](wuk::rt::Task<CheckResult> t,
                                             std::shared_ptr<std::optional<CheckResult>> o) -> wuk::rt::Task<void> {
      auto r = co_await std::move(t);
      o->emplace(std::move(r));
    }(probes_->check_streaming(client), out));
    for (std::size_t i = 1; i < c.statuses.size(); ++i) {
      main_.run_until([] { return false; }, std::chrono::milliseconds(5));
      client->set("status", c.statuses[i]);
    }
    ASSERT_TRUE(main_.run_until([&] { return out->has_value(); }));
    if (c.message) {
      ASSERT_FALSE(**out);
      EXPECT_EQ((*out)->error().message, c.message);
    } else {
      EXPECT_TRUE(**out);
    }
    EXPECT_EQ(client->live_observations(), 0u);
  }
}

TEST_F(DiagnosticsRoad, AWholeRunAgainstTheTestServerAndItsReport) {
  DiagnosticsController::Services s;
  s.context = main_.context();
  s.certificate_store = store_.get();
  s.secrets = &secrets_;
  s.probes = probes_;
  controller_ = DiagnosticsController::create(s);
  ASSERT_TRUE(controller_->connect_cert_path());
  controller_->set(Info("s1"));
  controller_->set_credentials("ann", "pw");
  const auto port = server_->port();
  controller_->run();
  auto states = [&] {
    std::string out;
    for (const auto &c : controller_->checks()) {
      out += std::string(c.id()) + "=" + std::string(status_name(c.status)) + " " + c.detail.value_or("") + "; ";
    }
    return out;
  };
  // The diagnostics client is never shown, so it connects but does not
  // stream; the server ending the session ends the streaming step.
  ASSERT_TRUE(main_.run_until([&] {
    return check_of(controller_->checks(), DiagnosticStep::Streaming).status == DiagnosticStatus::Running ||
           !controller_->running();
  }, std::chrono::seconds(30))) << states();
  ASSERT_TRUE(controller_->running()) << states();
  session_.reset();
  server_.reset();
  ASSERT_TRUE(main_.run_until([&] { return !controller_->running(); }, std::chrono::seconds(20))) << states();
  for (std::size_t i = 0; i + 1 < controller_->checks().size(); ++i) {
    const auto &check = controller_->checks()[i];
    EXPECT_EQ(check.status, DiagnosticStatus::Success) << check.id() << ": " << check.detail.value_or("");
    EXPECT_TRUE(check.time_ms);
  }
  const auto &streaming = check_of(controller_->checks(), DiagnosticStep::Streaming);
  EXPECT_EQ(streaming.status, DiagnosticStatus::Failure);
  EXPECT_EQ(streaming.detail, "Disconnected");
  EXPECT_EQ(check_of(controller_->checks(), DiagnosticStep::Auth).detail, "s1");
  EXPECT_EQ(check_of(controller_->checks(), DiagnosticStep::QuicPort).detail, "Skipped");
  EXPECT_EQ(secrets_.size(), 0u);  // the run's clean-up deleted the credentials
  EXPECT_NE(::access(controller_->connect_cert_path()->c_str(), F_OK), 0);

  ReportServices report;
  report.log_directory = dir_ / "logs";
  std::string opened;
  report.open = [&](const std::string &uri) { opened = uri; };
  const std::string path = generate_report(*controller_, report);
  EXPECT_EQ(opened.rfind("file://", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("ann"), std::string::npos);
  if (zul::testing::peer_for_part(zul::test::find_program("jq").has_value(),
                                  "jq is not installed (Debian package jq): the report not read back")) {
    const std::string command = "jq -r '[.input.host, (.input.webPort|tostring), .input.transport, "
                                "(.checks|length|tostring), .checks[6].step, .system.os[0:6]] | join(\"|\")' " + path;
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(std::string(line), "localhost|" + std::to_string(port) + "|WebSocket|11|TLS Certificate|Linux \n");
  }
}

TEST_F(DiagnosticsRoad, ReportOfAnUnfinishedRunAndWithoutInput) {
  DiagnosticsController::Services s;
  s.context = main_.context();
  s.secrets = &secrets_;
  s.probes = probes_;
  controller_ = DiagnosticsController::create(s);
  ui::SystemInfo system;
  system.os = "Linux 6.1";
  auto empty = nlohmann::json::parse(diagnostics_report_json(*controller_, system));
  EXPECT_EQ(empty["input"], nlohmann::json({{"host", "unknown"}}));
  EXPECT_TRUE(empty["checks"].empty());
  EXPECT_FALSE(empty.contains("server"));
  EXPECT_EQ(empty["system"]["os"], "Linux 6.1");

  auto info = Info("s1");
  info.transport_selection = 0;
  info.proxy = std::make_shared<ProxyConfig>();
  controller_->set(info);
  auto doc = nlohmann::json::parse(diagnostics_report_json(*controller_, system));
  EXPECT_EQ(doc["input"]["transport"], "Auto");
  EXPECT_TRUE(doc["input"]["webPort"].is_number());
  EXPECT_FALSE(doc["input"].contains("proxy"));
  EXPECT_EQ(doc["input"]["session"], "s1");
  info.proxy->type = 4;
  info.proxy->host = "p.example";
  info.proxy->port = 8443;
  info.transport_selection = 2;
  controller_->set(info);
  doc = nlohmann::json::parse(diagnostics_report_json(*controller_, system));
  EXPECT_EQ(doc["input"]["proxy"], "HTTPS (p.example:8443)");
  EXPECT_EQ(doc["input"]["transport"], "QUIC");
  EXPECT_EQ(diagnostics_report_file_name(std::chrono::system_clock::from_time_t(0)).rfind("zul-diagnostics-19", 0),
            0u);
}

}  // namespace
}  // namespace zul::viewer
