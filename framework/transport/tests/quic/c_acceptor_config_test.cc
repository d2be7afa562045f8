// WukQuicAcceptorConfig and WukQuicAcceptorMetrics through the C interface.
#include <gtest/gtest.h>

#include <wuk/wuk-errors.h>
#include <wuk/wuk-quic-acceptor.h>

#include "capi/quic/quic_acceptor.hpp"
#include "wuk/tls/identity.h"

namespace {

using wuk::quic::ApplicationProtocol;

// Drives the acceptor configuration and metrics through their C functions, then looks at the C++
// values behind them with quic_acceptor_config_peek. The constructor takes over the identity,
// client authentication and throttler passed to it, on failure as well as on success, so the tests
// never release those themselves. The configuration object stays the test's own and ends with
// g_object_unref, even after its contents were taken. Failures arrive as a GError, which is
// cleared before the next call that might set it.
WukIdentity *c_config_identity() {
  GError *error = nullptr;
  WukIdentity *identity = wuk_identity_new_self_signed(30, &error);
  EXPECT_NE(identity, nullptr) << error->message;
  return identity;
}

// Makes a self-signed certificate and hands its PEM text over as the root list. The caller owns
// the result until it passes it to wuk_quic_acceptor_config_new. The error message is streamed
// only when the expectation fails, so a null error on success is not dereferenced.
WukClientAuth *c_config_client_auth() {
  auto identity = wuk::tls::SelfSignedIdentityBuilder::with_subject_alt_names(
                      {wuk::tls::ServerName::parse("client.example").value()})
                      .with_not_before_now_utc()
                      .with_offset_days(1)
                      .value()
                      .build();
  GError *error = nullptr;
  WukClientAuth *auth = wuk_client_auth_new(identity.chain().to_pem().c_str(), nullptr, &error);
  EXPECT_NE(auth, nullptr) << error->message;
  return auth;
}

// Without addresses it uses loopback with port 0. The address array must end with a null pointer.
// A new identity is made for each call because the constructor consumes it; the caller unrefs the
// returned configuration.
WukQuicAcceptorConfig *c_config_new(const char *const *addrs = nullptr) {
  static const char *const loopback[] = {"127.0.0.1:0", nullptr};
  GError *error = nullptr;
  WukQuicAcceptorConfig *config =
      wuk_quic_acceptor_config_new(addrs ? addrs : loopback, c_config_identity(), nullptr, nullptr, &error);
  EXPECT_NE(config, nullptr) << error->message;
  return config;
}

TEST(WukQuicAcceptorConfig, DefaultsAsCallersSeeThem) {
  const char *const addrs[] = {"0.0.0.0:8443", "[::1]:0", nullptr};
  WukQuicAcceptorConfig *config = c_config_new(addrs);
  // Peek lends a pointer into the configuration object, so the fields are checked before the take
  // below empties it.
  const auto *cfg = wuk::capi::quic_acceptor_config_peek(config);
  ASSERT_NE(cfg, nullptr);
  ASSERT_EQ(cfg->bind_addrs.size(), 2u);
  EXPECT_EQ(cfg->bind_addrs[0].socket_addr().to_string(), "0.0.0.0:8443");
  EXPECT_EQ(cfg->bind_addrs[1].socket_addr().to_string(), "[::1]:0");
  EXPECT_EQ(cfg->connect_timeout, wuk::quic::io::Duration::from_secs(10));
  EXPECT_EQ(cfg->idle_timeout, wuk::quic::io::Duration::from_secs(10));
  EXPECT_EQ(cfg->close_timeout, wuk::wire::Duration::from_secs(10));
  EXPECT_EQ(cfg->supported_alpns, (std::vector{ApplicationProtocol::Fwx10, ApplicationProtocol::Zul20Basic}));
  EXPECT_EQ(cfg->ciphers, wuk::tls::default_ciphers());
  EXPECT_FALSE(cfg->client_authentication);
  EXPECT_FALSE(cfg->throttler);

  // Taking moves the contents out but leaves the object alive: peek then gives null, a second take
  // gives nothing, and the object's own reference still has to be dropped.
  auto taken = wuk::capi::quic_acceptor_config_take(config);
  ASSERT_TRUE(taken);
  EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config), nullptr);
  EXPECT_FALSE(wuk::capi::quic_acceptor_config_take(config)) << "taken at most once";
  g_object_unref(config);
}

TEST(WukQuicAcceptorConfig, BadBindAddressReleasesEverything) {
  // The bad forms are a host name, an address without a port, and a bracketed IPv6 address without
  // a port. A valid address comes first, so the failure happens partway through the list.
  for (const char *bad : {"localhost:8443", "127.0.0.1", "[::1]"}) {
    const char *const addrs[] = {"127.0.0.1:0", bad, nullptr};
    WukIdentity *identity = c_config_identity();
    WukClientAuth *auth = c_config_client_auth();
    GError *error = nullptr;
    WukThrottler *throttler = wuk_throttler_new(5.0, 2, &error);
    ASSERT_NE(throttler, nullptr);
    // GObject sets a weak pointer to null when its object goes away. The watches must be
    // registered before the constructor call, since the plain pointers may dangle afterwards.
    gpointer watch_identity = identity, watch_auth = auth, watch_throttler = throttler;
    g_object_add_weak_pointer(G_OBJECT(identity), &watch_identity);
    g_object_add_weak_pointer(G_OBJECT(auth), &watch_auth);
    g_object_add_weak_pointer(G_OBJECT(throttler), &watch_throttler);
    EXPECT_EQ(wuk_quic_acceptor_config_new(addrs, identity, auth, throttler, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, wuk_network_error_quark());
    EXPECT_EQ(error->code, 1);
    EXPECT_STREQ(error->message, "cannot parse bind socket address");
    g_clear_error(&error);
    // The test held the only references and passed them on, so null here proves that the failed
    // call dropped them. A watch that is still set would mean a leak.
    EXPECT_EQ(watch_identity, nullptr) << bad;
    EXPECT_EQ(watch_auth, nullptr) << bad;
    EXPECT_EQ(watch_throttler, nullptr) << bad;
  }
}

TEST(WukQuicAcceptorConfig, ConsumesClientAuthAndThrottler) {
  static const char *const addrs[] = {"[::]:0", nullptr};
  GError *error = nullptr;
  WukClientAuth *auth = c_config_client_auth();
  WukThrottler *throttler = wuk_throttler_new(5.0, 2, &error);
  gpointer watch_auth = auth, watch_throttler = throttler;
  g_object_add_weak_pointer(G_OBJECT(auth), &watch_auth);
  g_object_add_weak_pointer(G_OBJECT(throttler), &watch_throttler);
  WukQuicAcceptorConfig *config = wuk_quic_acceptor_config_new(addrs, c_config_identity(), auth, throttler, &error);
  ASSERT_NE(config, nullptr) << error->message;
  // The three objects do not live on inside the configuration. Both watches are already null while
  // it is still alive, yet the checks below find the root certificate and the bucket capacity of
  // 2, so their contents were carried over and not the GObjects.
  EXPECT_EQ(watch_auth, nullptr);
  EXPECT_EQ(watch_throttler, nullptr);
  const auto *cfg = wuk::capi::quic_acceptor_config_peek(config);
  ASSERT_TRUE(cfg->client_authentication);
  EXPECT_EQ(cfg->client_authentication->root_certificates.size(), 1u);
  ASSERT_TRUE(cfg->throttler);
  EXPECT_EQ(cfg->throttler->throttler.bucket().capacity(), 2u);
  g_object_unref(config);
}

TEST(WukQuicAcceptorConfig, Ciphers) {
  WukQuicAcceptorConfig *config = c_config_new();
  GError *error = nullptr;
  // Names are trimmed and empty pieces skipped, so this text yields two suites in the order
  // written.
  ASSERT_TRUE(wuk_quic_acceptor_config_set_ciphers(config, " TLS_AES_128_GCM_SHA256 , ,TLS_AES_256_GCM_SHA384", &error));
  const std::vector two{wuk::tls::CipherSuite::TLS13_AES_128_GCM_SHA256, wuk::tls::CipherSuite::TLS13_AES_256_GCM_SHA384};
  EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->ciphers, two);
  // Neither a lower-case IANA name nor an OpenSSL-style name is accepted. Each follows a valid
  // name, so a setter that applied pieces as it parsed them would leave one suite behind instead
  // of the earlier two.
  for (const char *bad : {"tls_aes_128_gcm_sha256", "ECDHE-RSA-AES128-GCM-SHA256"}) {
    EXPECT_FALSE(wuk_quic_acceptor_config_set_ciphers(config, (std::string("TLS_AES_128_GCM_SHA256,") + bad).c_str(),
                                                      &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, wuk_tls_error_quark());
    EXPECT_EQ(error->code, 5);
    EXPECT_EQ(std::string(error->message), std::string("cannot parse IANA ciphersuite ('") + bad + "')");
    // GLib expects the error to be null when it is set, so it is cleared before the next round
    // reuses the variable.
    g_clear_error(&error);
    EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->ciphers, two) << "unchanged";
  }
  // A text of separators alone succeeds and stores an empty list; it neither fails nor brings the
  // defaults back.
  ASSERT_TRUE(wuk_quic_acceptor_config_set_ciphers(config, " , ", &error));
  EXPECT_TRUE(wuk::capi::quic_acceptor_config_peek(config)->ciphers.empty());
  g_object_unref(config);
}

TEST(WukQuicAcceptorConfig, Alpns) {
  WukQuicAcceptorConfig *config = c_config_new();
  GError *error = nullptr;
  ASSERT_TRUE(wuk_quic_acceptor_config_set_supported_alpns(config, "WukProbe", &error));
  EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->supported_alpns, std::vector{ApplicationProtocol::WukProbe});
  // "zul/20.0" is the wire name, while this setter wants variant names. The valid Fwx10 before it
  // must not be stored either, so the list is still the WukProbe set above.
  EXPECT_FALSE(wuk_quic_acceptor_config_set_supported_alpns(config, "Fwx10, zul/20.0", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, WUK_CONFIG_ERROR, 1));
  EXPECT_STREQ(error->message, "cannot parse ALPN ('zul/20.0')");
  g_clear_error(&error);
  EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->supported_alpns, std::vector{ApplicationProtocol::WukProbe});
  ASSERT_TRUE(wuk_quic_acceptor_config_set_supported_alpns(config, "Fwx10,Zul20Basic", &error));
  EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->supported_alpns, wuk::quic::default_alpns());
  // As with the ciphers, an empty text is a valid way to clear the list, not a request for the
  // defaults.
  ASSERT_TRUE(wuk_quic_acceptor_config_set_supported_alpns(config, "", &error));
  EXPECT_TRUE(wuk::capi::quic_acceptor_config_peek(config)->supported_alpns.empty());
  g_object_unref(config);
}

TEST(WukQuicAcceptorConfig, Timeouts) {
  WukQuicAcceptorConfig *config = c_config_new();
  struct Row {
    guint64 ms;
    wuk::wire::Duration close;
  };
  // Close timeouts are clamped to 1 to 60 seconds: 0 and 500 ms rise to 1 s, and 60001 ms falls to
  // 60 s. 2500 ms passes through unchanged, so values within the range are not rounded to whole
  // seconds.
  for (const Row &row : {Row{0, wuk::wire::Duration::from_secs(1)}, Row{500, wuk::wire::Duration::from_secs(1)},
                         Row{60000, wuk::wire::Duration::from_secs(60)}, Row{60001, wuk::wire::Duration::from_secs(60)},
                         Row{2500, wuk::wire::Duration::from_millis(2500)}}) {
    wuk_quic_acceptor_config_set_close_timeout_ms(config, row.ms);
    EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->close_timeout, row.close) << row.ms;
  }
  // The idle timeout has no such bounds: zero, values under a second and the largest 64-bit number
  // are stored as given.
  for (guint64 ms : {guint64{0}, guint64{1}, guint64{500}, G_MAXUINT64}) {
    wuk_quic_acceptor_config_set_idle_timeout_ms(config, ms);
    EXPECT_EQ(wuk::capi::quic_acceptor_config_peek(config)->idle_timeout, wuk::quic::io::Duration::from_millis(ms)) << ms;
  }
  g_object_unref(config);
}

TEST(WukQuicAcceptorMetrics, RecordCopyAndLostConnections) {
  wuk::quic::QuicAcceptorMetrics live;
  // The C record is built from a snapshot, so events counted on the live metrics later do not
  // change it. Each record needs its own free.
  WukQuicAcceptorMetrics *fresh = wuk::capi::quic_acceptor_metrics_new(live.snapshot());
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_connection_attempts(fresh), 0u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_refused_connections(fresh), 0u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_started_connections(fresh), 0u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_incoming_connections(fresh), 0u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_accepted_streams(fresh), 0u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_lost_connections(fresh), 0u);
  wuk_quic_acceptor_metrics_free(fresh);

  for (int i = 0; i < 3; ++i) live.on_connection_attempt();
  live.on_refused_connection();
  live.on_started_connection();
  live.on_incoming_connection();
  live.on_accepted_stream();
  live.on_accepted_stream();
  WukQuicAcceptorMetrics *m = wuk::capi::quic_acceptor_metrics_new(live.snapshot());
  WukQuicAcceptorMetrics *copy = wuk_quic_acceptor_metrics_copy(m);
  // The original is freed before the copy is read, which shows that the copy does not depend on
  // it.
  wuk_quic_acceptor_metrics_free(m);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_connection_attempts(copy), 3u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_refused_connections(copy), 1u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_started_connections(copy), 1u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_incoming_connections(copy), 1u);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_accepted_streams(copy), 2u);
  // Lost connections are derived, not counted: 3 attempts less 1 incoming connection gives 2.
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_lost_connections(copy), 2u);
  wuk_quic_acceptor_metrics_free(copy);

  // A reading that saw a connection before its attempt.
  wuk::quic::QuicAcceptorMetricsSnapshot skewed;
  // Here 4 attempts less 5 incoming connections would be negative. The result stops at 0 instead
  // of wrapping round to a huge unsigned number, both in the snapshot and through the C getter.
  skewed.connection_attempts = 4;
  skewed.incoming_connections = 5;
  WukQuicAcceptorMetrics *s = wuk::capi::quic_acceptor_metrics_new(skewed);
  EXPECT_EQ(wuk_quic_acceptor_metrics_get_lost_connections(s), 0u);
  EXPECT_EQ(skewed.lost_connections(), 0u);
  wuk_quic_acceptor_metrics_free(s);
}

}  // namespace
