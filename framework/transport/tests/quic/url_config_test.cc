// A QUIC connector configuration from a URL: the host's addresses from a
// resolver (a hosts-like table here, the system's for "localhost"), both
// families, addresses in the URL taken as they are, and every failure with
// its exact text and GLib domain and code.
#include <gtest/gtest.h>

#include <map>

#include <wuk/wuk-errors.h>

#include "quic/endpoints.h"
#include "quic/quic_connection.h"
#include "wuk/runtime/runtime.h"
#include "wuk/tls/identity.h"

#include "quic_error_check.h"

namespace wuk::quic {
namespace {

// Names and their addresses, as a hosts file lists them; "slow.test" times
// out. Counts the lookups.
class UrlConfigTableResolver final : public net::DnsResolver {
 public:
  std::map<std::string, net::IpList> table;
  mutable int lookups = 0;
  rt::Task<net::DnsResult> lookup_ip(net::DomainName<> name) const override {
    ++lookups;
    return answer(table, std::move(name));
  }

 private:
  static rt::Task<net::DnsResult> answer(const std::map<std::string, net::IpList> &table, net::DomainName<> name) {
    if (name.to_string() == "slow.test") co_return net::DnsResult(err(net::DnsResolveError::timeout(name)));
    auto it = table.find(name.to_string());
    if (it == table.end()) co_return net::DnsResult(err(net::DnsResolveError::no_records_found(name)));
    co_return net::DnsResult(it->second);
  }
};

const net::IpAddr kUrlConfigV6Loopback = net::IpAddr::v6_segments({0, 0, 0, 0, 0, 0, 0, 1});

Result<QuicConnectorConfigBuilder::Ready, QuicConnectorConfigParseUrlError> url_config(const std::string &text,
                                                                                     const net::DnsResolver &r) {
  auto url = net::Url::parse(text);
  EXPECT_TRUE(url.is_ok()) << text;
  return rt::runtime().block_on(quic_connector_config_from_url(std::move(url).value(), r));
}

TEST(QuicUrlConfig, AddressesFromTheResolver) {
  UrlConfigTableResolver r;
  r.table["both.test"] = {kUrlConfigV6Loopback, net::IpAddr::v4(127, 0, 0, 1)};
  r.table["four.test"] = {net::IpAddr::v4(192, 0, 2, 7), net::IpAddr::v4(192, 0, 2, 8)};
  r.table["six.test"] = {net::IpAddr::v6_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5})};
  struct Case {
    const char *url;
    net::SocketAddr remote;
    const char *server_name;
    int lookups;
  };
  const Case cases[] = {
      // The first address in the resolver's order, whichever its family.
      {"quic://both.test:4433", net::SocketAddr(kUrlConfigV6Loopback, 4433), "both.test", 1},
      {"quic://four.test:1", net::SocketAddr(net::IpAddr::v4(192, 0, 2, 7), 1), "four.test", 1},
      {"quic://six.test:65535/ignored?path", net::SocketAddr(net::IpAddr::v6_segments({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), 65535),
       "six.test", 1},
      // Names are matched without case.
      {"quic://BOTH.test:9", net::SocketAddr(kUrlConfigV6Loopback, 9), "both.test", 1},
      // An address is used as written: nothing to look up.
      {"quic://127.0.0.1:8443", net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), 8443), "127.0.0.1", 0},
      {"quic://[::1]:8443", net::SocketAddr(kUrlConfigV6Loopback, 8443), "::1", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    r.lookups = 0;
    auto made = url_config(c.url, r);
    ASSERT_TRUE(made.is_ok()) << made.error().display();
    const QuicConnectorConfig cfg = std::move(made).value().build();
    EXPECT_EQ(cfg.remote_socket_addr, c.remote);
    EXPECT_EQ(cfg.server_name.to_string(), c.server_name);
    EXPECT_EQ(r.lookups, c.lookups);
    // The rest are the defaults.
    EXPECT_EQ(cfg.connect_timeout, io::Duration::from_secs(10));
    EXPECT_TRUE(cfg.trusted_certificates.empty());
    EXPECT_EQ(cfg.receive_buffer_size, 0u);
    EXPECT_FALSE(cfg.dangerous_no_validation);
    EXPECT_FALSE(cfg.key_log_for_debugging);
  }
}

TEST(QuicUrlConfig, FailuresAndTheirErrors) {
  UrlConfigTableResolver r;
  r.table["empty.test"] = {};
  struct Case {
    const char *url;
    const char *text;
    GQuark domain;
    int code;
  };
  const Case cases[] = {
      {"quic://nowhere.test:4433",
       "cannot parse QUIC config from url (url: 'quic://nowhere.test:4433'): error on dns resolution (domain: "
       "'nowhere.test'): no record found",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 0},
      // A resolver answering with no address has found none.
      {"quic://empty.test:4433",
       "cannot parse QUIC config from url (url: 'quic://empty.test:4433'): error on dns resolution (domain: "
       "'empty.test'): no record found",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 0},
      {"quic://slow.test:4433",
       "cannot parse QUIC config from url (url: 'quic://slow.test:4433'): error on dns resolution (domain: "
       "'slow.test'): request timed out",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 1},
      // Credentials never reach the text.
      {"quic://alice:s3cret@nowhere.test:4433",
       "cannot parse QUIC config from url (url: 'quic://alice:%5BREDACTED%5D@nowhere.test:4433'): error on dns "
       "resolution (domain: 'nowhere.test'): no record found",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 0},
      {"wss://nowhere.test:4433", "cannot parse QUIC config from url (url: 'wss://nowhere.test:4433/'): scheme not supported",
       wuk_config_error_quark(), 0},
      {"quic://nowhere.test",
       "cannot parse QUIC config from url (url: 'quic://nowhere.test'): cannot parse endpoint from url (url: "
       "'quic://nowhere.test'): missing port",
       static_cast<GQuark>(net::network_error_quark()), 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    r.lookups = 0;
    auto made = url_config(c.url, r);
    ASSERT_TRUE(made.is_err());
    test::expect_quic_error(made.error(), c.text, c.domain, c.code);
    // Nothing is looked up for a URL that names no endpoint.
    if (c.domain != static_cast<GQuark>(net::dns_resolve_error_quark())) {
      EXPECT_EQ(r.lookups, 0);
    }
  }
}

// The connector's own URL: the server name as its host, whatever address
// the datagrams go to, and the remote address's port.
TEST(QuicUrlConfig, ConnectorUrl) {
  struct Case {
    net::SocketAddr remote;
    const char *server_name;
    const char *url;
  };
  const Case cases[] = {
      {net::SocketAddr(net::IpAddr::v4(192, 0, 2, 1), 8443), "zul.test", "quic://zul.test:8443"},
      {net::SocketAddr(kUrlConfigV6Loopback, 8443), "zul.test", "quic://zul.test:8443"},
      {net::SocketAddr(kUrlConfigV6Loopback, 1), "::1", "quic://[::1]:1"},
      {net::SocketAddr(net::IpAddr::v4(127, 0, 0, 1), 65535), "127.0.0.1", "quic://127.0.0.1:65535"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto connector = QuicConnectorConfigBuilder::builder(c.remote)
                         .with_server_name(net::ServerName::parse(c.server_name).value())
                         .build_connector();
    EXPECT_EQ(connector->url(), c.url);
    EXPECT_TRUE(net::Url::parse(connector->url()).is_ok());
  }
}

// "localhost" through the system's resolver (the hosts file, no network):
// a loopback address of either family.
TEST(QuicUrlConfig, LocalhostThroughTheSystemResolver) {
  const net::StdDnsResolver resolver = net::StdDnsResolverBuilder().with_timeout(std::chrono::seconds(5)).build();
  auto made = url_config("quic://localhost:4433", resolver);
  ASSERT_TRUE(made.is_ok()) << made.error().display();
  const QuicConnectorConfig cfg = std::move(made).value().build();
  const net::IpAddr &ip = cfg.remote_socket_addr.ip();
  EXPECT_TRUE(ip == net::IpAddr::v4(127, 0, 0, 1) || ip == kUrlConfigV6Loopback) << ip.to_string();
  EXPECT_EQ(cfg.remote_socket_addr.port(), 4433);
  EXPECT_EQ(cfg.server_name.to_string(), "localhost");
}

// The configuration a URL gives reaches a server: a name listed with both
// families (IPv6 first) takes the connector to an acceptor on ::1, where
// one message goes each way.
TEST(QuicUrlConfig, ConnectsToTheAddressItResolved) {
  rt::runtime().block_on([]() -> rt::Task<void> {
    auto ready = tls::SelfSignedIdentityBuilder::with_subject_alt_names({net::ServerName::parse("zul.test").value()})
                     .with_not_before_now_utc()
                     .with_offset_days(1);
    tls::Identity id = std::move(ready.value()).build();
    const tls::Digest pin = id.chain().digests().front();
    auto creating = QuicAcceptor::create(
        QuicAcceptorConfigBuilder::with_ip_bind_config(net::IpBindConfig::LocalhostIpv6, 0).with_identity(std::move(id)).build());
    auto a = co_await std::move(creating);
    if (a.is_err()) ADD_FAILURE() << a.error().display();
    if (a.is_err()) co_return;
    std::shared_ptr<QuicAcceptor> acceptor = a.value();
    const std::uint16_t port = acceptor->local_addrs().front().port();

    UrlConfigTableResolver r;
    r.table["zul.test"] = {kUrlConfigV6Loopback, net::IpAddr::v4(127, 0, 0, 1)};
    auto url = net::Url::parse("quic://zul.test:" + std::to_string(port));
    auto making = quic_connector_config_from_url(std::move(url).value(), r);
    auto made = co_await std::move(making);
    if (made.is_err()) ADD_FAILURE() << made.error().display();
    if (made.is_err()) co_return;
    auto connector = std::move(made).value().with_trusted_certificate(pin).build_connector();
    EXPECT_EQ(connector->url(), "quic://zul.test:" + std::to_string(port));

    auto connecting = connector->connect();
    auto c = co_await std::move(connecting);
    if (c.is_err()) ADD_FAILURE() << c.error().text();
    if (c.is_err()) co_return;
    wire::Metadata m;
    auto writing = c.value()->write_message(
        wire::ApplicationMessage(m, MemoryChunks::single(Bytes::copy_from(std::string("hello"))), MemoryChunks()));
    auto w = co_await std::move(writing);
    EXPECT_TRUE(w.is_ok());
    auto accepting = acceptor->accept();
    auto s = co_await std::move(accepting);
    if (s.is_err()) ADD_FAILURE() << "no stream accepted";
    if (s.is_err()) co_return;
    auto reading = s.value()->read_message();
    auto got = co_await std::move(reading);
    EXPECT_TRUE(got.is_ok());
    if (got.is_ok()) {
      Bytes b = got.value().body().to_contiguous();
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data()), b.size()), "hello");
    }
    auto peer = s.value()->connection()->remote_addr();
    EXPECT_TRUE(peer && peer->ip() == kUrlConfigV6Loopback);
  }());
}

}  // namespace
}  // namespace wuk::quic
