// The QUIC acceptor's configuration: defaults, the builder's states and the
// client-authentication lists.
#include "quic/acceptor_config.h"

#include <gtest/gtest.h>

#include <wuk/wuk-errors.h>

#include "quic_error_check.h"

namespace {

using wuk::quic::ApplicationProtocol;
using wuk::quic::QuicAcceptorConfigBuilder;
namespace tls = wuk::tls;
namespace net = wuk::net;

// Builds QUIC acceptor configurations through the staged builder and checks the resulting fields.
// The builder starts from bind addresses, config_ready() adds a fresh self-signed identity to
// reach the state that has build(), and the tests then chain options or change the built
// configuration through its setters. Options that can fail, such as parsing addresses or adding
// client authentication, return a result that has to be unwrapped before the chain goes on. No
// socket is opened here; port 0 is merely stored.
tls::Identity config_identity() {
  auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({tls::ServerName::parse("localhost").value()})
                   .with_not_before_now_utc()
                   .with_offset_days(1);
  return std::move(ready.value()).build();
}

QuicAcceptorConfigBuilder::Ready config_ready() {
  return QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 0)
      .with_identity(config_identity());
}

// The burst becomes the capacity of the throttler's bucket, so a test can tell two throttlers
// apart by that number while the rate stays at 1 Hz.
net::Throttler config_throttler(std::uint64_t burst) {
  return net::ThrottlerBuilder().with_rate_hz(1.0).with_burst(burst).build().value();
}

TEST(QuicAcceptorConfig, Defaults) {
  auto cfg = config_ready().build();
  EXPECT_EQ(cfg.connect_timeout, wuk::quic::io::Duration::from_secs(10));
  EXPECT_EQ(cfg.idle_timeout, wuk::quic::io::Duration::from_secs(10));
  EXPECT_EQ(cfg.close_timeout, wuk::wire::Duration::from_secs(10));
  ASSERT_EQ(cfg.supported_alpns.size(), 2u);
  EXPECT_EQ(wuk::quic::as_bytes(cfg.supported_alpns[0]), "fwx/1.0");
  EXPECT_EQ(wuk::quic::as_bytes(cfg.supported_alpns[1]), "zul/20.0");
  EXPECT_EQ(cfg.ciphers, tls::default_ciphers());
  EXPECT_FALSE(cfg.client_authentication);
  EXPECT_FALSE(cfg.throttler);
  // Without client authentication the build succeeds with a null verifier, so callers must tell
  // null, meaning no client certificates are checked, from an error.
  auto verifier = cfg.build_client_certificate_verifier();
  ASSERT_TRUE(verifier.is_ok());
  EXPECT_EQ(verifier.value(), nullptr);
}

TEST(QuicAcceptorConfig, BindAddresses) {
  // Dual stack is a single IPv6 wildcard address with the dual-stack flag set to Allow, not a pair
  // of IPv4 and IPv6 addresses.
  auto dual = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::AnyDualStack, 8443);
  ASSERT_EQ(dual.bind_addrs().size(), 1u);
  EXPECT_EQ(dual.bind_addrs()[0].socket_addr().to_string(), "[::]:8443");
  EXPECT_EQ(dual.bind_addrs()[0].dual_stack(), net::Ipv6DualStackConfig::Allow);
  auto v4 = QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv4, 8443);
  EXPECT_EQ(v4.bind_addrs()[0].socket_addr().to_string(), "127.0.0.1:8443");

  auto parsed = QuicAcceptorConfigBuilder::with_parsing_bind_addrs({"0.0.0.0:8443", "[::1]:0"});
  ASSERT_TRUE(parsed.is_ok());
  ASSERT_EQ(parsed.value().bind_addrs().size(), 2u);
  EXPECT_EQ(parsed.value().bind_addrs()[1].socket_addr().to_string(), "[::1]:0");
  // One bad entry fails the whole list, even after a good one. "localhost:8443" is bad because
  // entries must be literal IP addresses with a port; names are not resolved.
  EXPECT_TRUE(QuicAcceptorConfigBuilder::with_parsing_bind_addrs({"0.0.0.0:1", "localhost:8443"}).is_err());
  EXPECT_TRUE(QuicAcceptorConfigBuilder::with_parsing_bind_addrs({}).is_ok()) << "an empty list is accepted";
}

TEST(QuicAcceptorConfig, TimeoutsAndLists) {
  // The close timeout is clamped to 1 to 60 seconds, in the builder and in the setter alike: 0 s
  // becomes 1 s, 120 s becomes 60 s, and 60000 ms sits on the upper bound and stays.
  auto cfg = config_ready().with_close_timeout(wuk::wire::Duration::from_secs(0)).build();
  EXPECT_EQ(cfg.close_timeout, wuk::wire::Duration::from_secs(1));
  cfg.set_close_timeout(wuk::wire::Duration::from_secs(120));
  EXPECT_EQ(cfg.close_timeout, wuk::wire::Duration::from_secs(60));
  cfg.set_close_timeout(wuk::wire::Duration::from_millis(60000));
  EXPECT_EQ(cfg.close_timeout, wuk::wire::Duration::from_secs(60));
  // The idle timeout is a plain field with no clamp, so zero is kept as it is.
  cfg.idle_timeout = wuk::quic::io::Duration();
  EXPECT_TRUE(cfg.idle_timeout.is_zero());
  cfg.set_supported_alpns({ApplicationProtocol::WukProbe});
  EXPECT_EQ(cfg.supported_alpns, std::vector{ApplicationProtocol::WukProbe});
  cfg.set_ciphers({tls::CipherSuite::TLS13_AES_128_GCM_SHA256});
  EXPECT_EQ(cfg.ciphers, std::vector{tls::CipherSuite::TLS13_AES_128_GCM_SHA256});

  auto connect = config_ready().with_connect_timeout(wuk::quic::io::Duration::from_secs(3)).build();
  EXPECT_EQ(connect.connect_timeout, wuk::quic::io::Duration::from_secs(3));
  // A zero connect timeout panics instead of being clamped or returned as an error.
  EXPECT_THROW(config_ready().with_connect_timeout(wuk::quic::io::Duration()), wuk::Panic);
}

TEST(QuicAcceptorConfig, SecondThrottlerReplacesTheFirst) {
  auto cfg = config_ready().with_throttler(config_throttler(3)).with_throttler(config_throttler(7)).build();
  ASSERT_TRUE(cfg.throttler);
  // The throttler is stored next to its own mutex, which is held while its bucket is read.
  std::lock_guard lock(cfg.throttler->mutex);
  EXPECT_EQ(cfg.throttler->throttler.bucket().capacity(), 7u);
}

TEST(QuicAcceptorConfig, ClientAuthentication) {
  const tls::Identity root = config_identity();
  const tls::Certificate root_cert = root.chain().end_entity();
  const tls::Digest digest = tls::Digest::compute(root_cert.der());

  auto refused = config_ready().with_client_authentication({}, {}, {digest});
  ASSERT_TRUE(refused.is_err()) << "digests alone never do";
  wuk::quic::test::expect_quic_error(refused.error(),
                                     "at least one root certificate is required for client authentication",
                                     WUK_TLS_ERROR, 0);

  // The second call replaces the settings of the first instead of merging them: the two digests
  // given here are gone afterwards, and the root list has the two entries of the second call, not
  // three. Equal roots are not folded into one.
  auto first = config_ready().with_client_authentication({root_cert}, {}, {digest, digest});
  ASSERT_TRUE(first.is_ok());
  auto second = std::move(first).value().with_client_authentication({root_cert, root_cert}, {}, {});
  ASSERT_TRUE(second.is_ok());
  auto cfg = std::move(second).value().build();
  ASSERT_TRUE(cfg.client_authentication);
  EXPECT_EQ(cfg.client_authentication->root_certificates.size(), 2u);
  EXPECT_TRUE(cfg.client_authentication->trusted_certificates.empty());

  // Building twice shows that the verifier is made from the lists without using them up, so one
  // configuration can serve more than once.
  auto a = cfg.build_client_certificate_verifier();
  auto b = cfg.build_client_certificate_verifier();
  ASSERT_TRUE(a.is_ok() && b.is_ok());
  ASSERT_NE(a.value(), nullptr);
  EXPECT_NE(a.value(), b.value()) << "two distinct verifiers";
  EXPECT_EQ(cfg.client_authentication->root_certificates.size(), 2u) << "the configuration keeps its lists";
}

}  // namespace
