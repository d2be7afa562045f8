// The QUIC connector's settings object and their check, a connect to a
// QUIC acceptor on loopback, the validation flags of stored certificate checks, and
// the WebSocket connector object's bookkeeping after a failed connect.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-quic-connector.h>

#include "main_loop.h"
#include "wuk/capi/connectors.hpp"
#include "quic/endpoints.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"
#include "websocket/ws_test_util.h"
#include <wuk/wuk-network-stream.h>

namespace {

using wuk::capi::ApplicationProtocol;
using wuk::capi::test::MainLoopFixture;

WukQuicConnectorConfig *new_config(const char *server_name = "example.com") {
  GInetAddress *ip = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress *addr = g_inet_socket_address_new(ip, 4433);
  auto *config = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(addr), server_name);
  g_object_unref(addr);
  g_object_unref(ip);
  return config;
}

TEST(QuicConnectorConfig, Defaults) {
  WukQuicConnectorConfig *config = new_config();
  guint64 idle = 0, close = 0;
  gboolean no_verification = TRUE;
  char *name = nullptr;
  GInetSocketAddress *addr = nullptr;
  g_object_get(config, "idle-timeout-ms", &idle, "close-timeout-ms", &close, "no-server-verification",
               &no_verification, "server-name", &name, "remote-socket-addr", &addr, nullptr);
  EXPECT_EQ(idle, 10000u);  // although the param-spec default is 0
  EXPECT_EQ(close, 10000u);
  EXPECT_FALSE(no_verification);
  EXPECT_STREQ(name, "example.com");
  ASSERT_NE(addr, nullptr);
  EXPECT_EQ(g_inet_socket_address_get_port(addr), 4433);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(config), "idle-timeout-ms");
  EXPECT_EQ(G_PARAM_SPEC_UINT64(spec)->default_value, 0u);
  auto values = wuk::capi::quic_connector_config_values(config);
  EXPECT_EQ(values.alpns, (std::vector{ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}));
  EXPECT_TRUE(values.trusted_certificates.empty());
  g_free(name);
  g_object_unref(addr);
  g_object_unref(config);
}

TEST(QuicConnectorConfig, AlpnLists) {
  struct Case {
    const char *text;
    bool ok;
    std::vector<ApplicationProtocol> list;
    const char *message;
  };
  const std::vector<ApplicationProtocol> two{ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic};
  const Case cases[] = {
      {"Fwx10, Zul20Basic", true, two, nullptr},
      {" Fwx10 ,, Zul20Basic,", true, two, nullptr},
      {"WukProbe", true, {ApplicationProtocol::WukProbe}, nullptr},
      {"", true, {}, nullptr},
      {"Fwx10, fwx/1.0", false, {}, "cannot parse ALPN ('fwx/1.0')"},
      {"fwx10", false, {}, "cannot parse ALPN ('fwx10')"},
  };
  for (const auto &c : cases) {
    WukQuicConnectorConfig *config = new_config();
    ASSERT_TRUE(wuk_quic_connector_config_set_supported_alpns(config, "WukProbe", nullptr));
    GError *error = nullptr;
    EXPECT_EQ(wuk_quic_connector_config_set_supported_alpns(config, c.text, &error), c.ok) << c.text;
    auto alpns = wuk::capi::quic_connector_config_values(config).alpns;
    if (c.ok) {
      EXPECT_EQ(alpns, c.list) << c.text;
      EXPECT_EQ(error, nullptr);
    } else {
      EXPECT_EQ(alpns, std::vector{ApplicationProtocol::WukProbe}) << "unchanged";
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, wuk_config_error_quark());
      EXPECT_EQ(error->code, 1);
      EXPECT_STREQ(error->message, c.message);
      g_error_free(error);
    }
    g_object_unref(config);
  }
}

TEST(QuicConnectorConfig, TrustedDigests) {
  WukQuicConnectorConfig *config = new_config();
  std::string digest;
  for (int i = 0; i < 32; ++i) digest += (i ? ":" : "") + std::string("a") + std::to_string(i % 10);
  EXPECT_TRUE(wuk_quic_connector_config_add_trusted_certificate(config, digest.c_str(), nullptr));
  EXPECT_TRUE(wuk_quic_connector_config_add_trusted_certificate(config, digest.c_str(), nullptr));
  EXPECT_EQ(wuk::capi::quic_connector_config_values(config).trusted_certificates.size(), 2u);  // duplicates kept
  GError *error = nullptr;
  EXPECT_FALSE(wuk_quic_connector_config_add_trusted_certificate(config, "not a digest", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_tls_error_quark());
  EXPECT_EQ(error->code, 4);
  g_error_free(error);
  EXPECT_EQ(wuk::capi::quic_connector_config_values(config).trusted_certificates.size(), 2u);
  g_object_unref(config);
}

TEST(QuicConnector, CloseTimeoutsAreClamped) {
  const std::pair<guint64, std::uint64_t> cases[] = {{0, 1},         {500, 1},       {999, 1},      {30000, 30},
                                                     {60000, 60},    {60001, 60},    {120000, 60}};
  for (auto [ms, secs] : cases) {
    WukQuicConnectorConfig *config = new_config();
    g_object_set(config, "close-timeout-ms", ms, nullptr);
    WukQuicConnector *c = wuk_quic_connector_new(config, nullptr);
    ASSERT_NE(c, nullptr);
    auto d = wuk::capi::quic_connector_config(c).close_timeout;
    EXPECT_EQ(d.secs, secs) << ms;
    EXPECT_EQ(d.nanos, ms == 30000 || ms >= 60000 || ms < 1000 ? 0u : d.nanos) << ms;
    g_object_unref(c);
  }
}

TEST(QuicConnector, ConversionFailures) {
  GError *error = nullptr;
  auto *bare = WUK_QUIC_CONNECTOR_CONFIG(g_object_new(WUK_TYPE_QUIC_CONNECTOR_CONFIG, nullptr));
  EXPECT_EQ(wuk_quic_connector_new(bare, &error), nullptr);
  ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "remote-socket-addr property not set");
  g_clear_error(&error);
  EXPECT_EQ(wuk_quic_connector_new(new_config("bad name!"), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_tls_error_quark());
  EXPECT_EQ(error->code, 3);
  g_clear_error(&error);
}

class QuicConnect : public ::testing::Test, public MainLoopFixture {};

// The connector object against a QUIC acceptor on loopback: without
// verification the connect gives a network stream with the QUIC stream's
// addresses; the stored check is the accepted chain.
TEST_F(QuicConnect, ConnectsToAnAcceptorOnLoopback) {
  auto identity = wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(
                      {wuk::net::ServerName::parse("localhost").value()})
                      .with_not_before_now_utc()
                      .with_offset_days(1);
  auto cfg = wuk::quic::QuicAcceptorConfigBuilder::with_ip_bind_config(wuk::net::IpBindConfig::LocalhostIpv4, 0)
                 .with_identity(std::move(identity.value()).build())
                 .build();
  auto acceptor = wuk::rt::runtime().block_on(wuk::quic::QuicAcceptor::create(std::move(cfg)));
  ASSERT_TRUE(acceptor.is_ok());
  const auto port = acceptor.value()->local_addrs().front().port();
  GInetAddress *ip = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress *addr = g_inet_socket_address_new(ip, port);
  auto *config = wuk_quic_connector_config_new(G_INET_SOCKET_ADDRESS(addr), "localhost");
  g_object_unref(addr);
  g_object_unref(ip);
  g_object_set(config, "no-server-verification", TRUE, nullptr);
  WukQuicConnector *c = wuk_quic_connector_new(config, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(wuk_quic_connector_latest_peer_end_entity_certificate(c), nullptr);
  GAsyncResult *result = nullptr;
  wuk_quic_connector_connect_async(
      c, nullptr, [](GObject *, GAsyncResult *r, gpointer data) { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(r)); },
      &result);
  ASSERT_TRUE(run_until([&] { return result != nullptr; }));
  GError *error = nullptr;
  WukNetworkStream *stream = wuk_quic_connector_connect_finish(result, &error);
  ASSERT_NE(stream, nullptr) << (error ? error->message : "");
  GInetSocketAddress *peer = wuk_network_stream_peer_address(stream);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(g_inet_socket_address_get_port(peer), port);
  g_object_unref(peer);
  g_object_unref(stream);
  g_object_unref(result);
  g_object_unref(c);
}

// A self-signed certificate made with GnuTLS, as the peer's chain.
wuk::tls::CertificateChain self_signed_chain() {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial = 7;
  gnutls_x509_crt_set_serial(crt, &serial, 1);
  gnutls_x509_crt_set_activation_time(crt, time(nullptr) - 60);
  gnutls_x509_crt_set_expiration_time(crt, time(nullptr) + 3600);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "peer.test", 9);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::vector<std::uint8_t> bytes(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return wuk::tls::CertificateChain::single(wuk::tls::Certificate::with_der(std::move(bytes)).value());
}

TEST(ValidationFlags, ByTheAlertTheServerSent) {
  auto rejected = [](std::optional<std::uint8_t> alert) {
    wuk::tls::TlsError e{"refused", std::nullopt, std::nullopt, 0};
    if (alert) e.received_alert = wuk::tls::TlsAlert{*alert};
    return std::optional(wuk::tls::CertificateVerifyResult::rejected(std::move(e), self_signed_chain()));
  };
  const std::pair<std::uint8_t, GTlsCertificateFlags> cases[] = {
      {42, G_TLS_CERTIFICATE_BAD_IDENTITY}, {44, G_TLS_CERTIFICATE_REVOKED},  {45, G_TLS_CERTIFICATE_EXPIRED},
      {48, G_TLS_CERTIFICATE_UNKNOWN_CA},   {71, G_TLS_CERTIFICATE_INSECURE}, {40, G_TLS_CERTIFICATE_GENERIC_ERROR},
  };
  for (auto [alert, flags] : cases) EXPECT_EQ(wuk::capi::validation_flags(rejected(alert)), flags) << int(alert);
  EXPECT_EQ(wuk::capi::validation_flags(rejected(std::nullopt)), G_TLS_CERTIFICATE_GENERIC_ERROR);
  EXPECT_EQ(wuk::capi::validation_flags(wuk::tls::CertificateVerifyResult::accepted(self_signed_chain())),
            static_cast<GTlsCertificateFlags>(0));
  EXPECT_FALSE(wuk::capi::validation_flags(std::nullopt).has_value());
}

class WebsocketConnect : public ::testing::Test, public MainLoopFixture {};

TEST_F(WebsocketConnect, AFailureBeforeTheCheckLeavesNoResult) {
  // Nothing listens on this port of the loopback address.
  GSocket *probe = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress *any = g_inet_socket_address_new(lo, 0);
  ASSERT_TRUE(g_socket_bind(probe, any, FALSE, nullptr));
  GSocketAddress *bound = g_socket_get_local_address(probe, nullptr);
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  auto config = wuk::websocket::WebSocketConnectorConfigBuilder::create(
                    wuk::websocket::DirectDestination{wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), port)},
                    wuk::net::ServerName::parse("peer.test").value())
                    .with_empty_path()
                    .build();
  ASSERT_TRUE(config.is_ok());
  WukWebsocketConnector *c = wuk::capi::websocket_connector_new(
      std::make_unique<wuk::websocket::WebSocketConnector>(std::move(config).value()));
  EXPECT_EQ(wuk::capi::debug_text(c).rfind("WukWebsocketConnector { inner: ", 0), 0u);
  GAsyncResult *result = nullptr;
  wuk::capi::websocket_connector_connect_async(
      c, nullptr, [](GObject *, GAsyncResult *r, gpointer data) { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(r)); },
      &result);
  ASSERT_TRUE(run_until([&] { return result != nullptr; }));
  GError *error = nullptr;
  EXPECT_EQ(wuk::capi::websocket_connector_connect_finish(result, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_connector_error_quark());
  g_clear_error(&error);
  g_object_unref(result);
  EXPECT_FALSE(wuk::capi::latest_verification_result(c).has_value());
  EXPECT_EQ(wuk::capi::latest_peer_end_entity_certificate(c), nullptr);
  EXPECT_FALSE(wuk::capi::latest_certificate_validation_flags(c).has_value());
  g_object_unref(c);
  g_object_unref(bound);
  g_object_unref(any);
  g_object_unref(lo);
  g_object_unref(probe);
}

// An upgrade that fails after the TLS handshake (a TLS server answering
// 404): the connect fails as an open-stream error, and the stored check is
// the accepted chain it carries, so a certificate can still be shown.
TEST_F(WebsocketConnect, AFailedUpgradeKeepsTheAcceptedChain) {
  namespace tu = wuk::websocket::test_util;
  auto chain = wuk::rt::runtime().block_on(wuk::tls::CertificateChain::load_pemfile(tu::tmpdir() + "/cert.pem"));
  ASSERT_TRUE(chain.is_ok());
  std::uint16_t port = 0;
  auto server = tu::start_peer_server(tu::peer_command("python"), port, "refuse");
  ASSERT_TRUE(server) << "the Python TLS server did not start";
  auto config = wuk::websocket::WebSocketConnectorConfigBuilder::create(
                    wuk::websocket::DirectDestination{wuk::net::SocketAddr(wuk::net::IpAddr::v4(127, 0, 0, 1), port)},
                    wuk::net::ServerName::parse("localhost").value())
                    .with_empty_path()
                    .without_validation()
                    .build();
  ASSERT_TRUE(config.is_ok());
  WukWebsocketConnector *c = wuk::capi::websocket_connector_new(
      std::make_unique<wuk::websocket::WebSocketConnector>(std::move(config).value()));
  GAsyncResult *result = nullptr;
  wuk::capi::websocket_connector_connect_async(
      c, nullptr, [](GObject *, GAsyncResult *r, gpointer data) { *static_cast<GAsyncResult **>(data) = G_ASYNC_RESULT(g_object_ref(r)); },
      &result);
  ASSERT_TRUE(run_until([&] { return result != nullptr; }));
  GError *error = nullptr;
  EXPECT_EQ(wuk::capi::websocket_connector_connect_finish(result, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, wuk_connector_error_quark());
  EXPECT_EQ(error->code, 2) << error->message;
  g_clear_error(&error);
  g_object_unref(result);
  auto latest = wuk::capi::latest_verification_result(c);
  ASSERT_TRUE(latest.has_value());
  EXPECT_TRUE(latest->is_accepted());
  EXPECT_TRUE(latest->peer_certificate_chain == chain.value());
  GTlsCertificate *shown = wuk::capi::latest_peer_end_entity_certificate(c);
  EXPECT_NE(shown, nullptr);
  if (shown) g_object_unref(shown);
  EXPECT_EQ(wuk::capi::latest_certificate_validation_flags(c), static_cast<GTlsCertificateFlags>(0));
  g_object_unref(c);
}

}  // namespace

namespace {

TEST(QuicConnectorDeathTest, NullArgumentsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(wuk_quic_connector_config_new(nullptr, "x"), "assertion failed: !remote_socket_addr.is_null\\(\\)");
  EXPECT_DEATH(wuk_quic_connector_new(nullptr, nullptr), "assertion failed: !config.is_null\\(\\)");
  EXPECT_DEATH(wuk_quic_connector_connect_async(nullptr, nullptr, nullptr, nullptr),
               "assertion failed: !quic_connector.is_null\\(\\)");
  EXPECT_DEATH(wuk_quic_connector_connect_finish(nullptr, nullptr), "assertion failed: !result.is_null\\(\\)");
  WukQuicConnectorConfig *config = new_config();
  EXPECT_DEATH(wuk_quic_connector_config_set_supported_alpns(config, nullptr, nullptr),
               "assertion failed: !alpns_csl.is_null\\(\\)");
  g_object_unref(config);
}

}  // namespace
