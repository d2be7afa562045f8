// A WebSocket connector configuration made from a "wss" URL: what it holds
// (destination, server name, path), and every way the URL can be unusable,
// with its exact text and the GError it becomes at the C edge.
#include <gtest/gtest.h>
#include <glib.h>

#include <map>

#include <wuk/wuk-errors.h>

#include "wuk/websocket/connector.h"

namespace wuk::websocket {
namespace {

// Names and their addresses, as a hosts file lists them; "slow.test" times
// out. Counts the lookups.
class TableResolver final : public net::DnsResolver {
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

using Made = Result<WebSocketConnectorConfigBuilder::Ready, WebSocketConnectorConfigParseUrlError>;

Made url_config(const std::string &text, const net::DnsResolver &r, std::optional<std::string> proxy = std::nullopt) {
  auto url = net::Url::parse(text);
  EXPECT_TRUE(url.is_ok()) << text;
  std::optional<net::Url> proxy_url;
  if (proxy) {
    auto p = net::Url::parse(*proxy);
    EXPECT_TRUE(p.is_ok()) << *proxy;
    proxy_url.emplace(std::move(p).value());
  }
  return rt::runtime().block_on(websocket_connector_config_from_url(std::move(url).value(), r, std::move(proxy_url)));
}

void expect_error(const Made &made, const std::string &text, GQuark domain, int code) {
  ASSERT_TRUE(made.is_err()) << text;
  const auto &error = made.error();
  EXPECT_EQ(error.display(), text);
  GError *e = error.into_glib_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->domain, domain) << g_quark_to_string(e->domain);
  EXPECT_EQ(e->code, code);
  EXPECT_STREQ(e->message, text.c_str());
  g_error_free(e);
}

TEST(WebSocketUrlConfig, UnusableUrlsAndTheirErrors) {
  TableResolver r;
  struct Case {
    const char *url;
    const char *proxy;
    const char *text;
    GQuark domain;
    int code;
  };
  const Case cases[] = {
      // Only "wss" names a WebSocket server; the URL is shown without its password.
      {"quic://example.com:4433", nullptr,
       "cannot parse WebSocket config from url (url: 'quic://example.com:4433'): scheme not supported",
       wuk_config_error_quark(), 0},
      {"https://user:secret@example.com/", nullptr,
       "cannot parse WebSocket config from url (url: 'https://user:%5BREDACTED%5D@example.com/'): scheme not supported",
       wuk_config_error_quark(), 0},
      // A name nobody resolves, and a resolver that runs out of time: the
      // resolver's kind is the code.
      {"wss://nowhere.test/ws", nullptr,
       "cannot parse WebSocket config from url (url: 'wss://nowhere.test/ws'): error on dns resolution (domain: "
       "'nowhere.test'): no record found",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 0},
      {"wss://slow.test:8443/", nullptr,
       "cannot parse WebSocket config from url (url: 'wss://slow.test:8443/'): error on dns resolution (domain: "
       "'slow.test'): request timed out",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 1},
      // A proxy URL that names no proxy: the proxy configuration's own
      // domain and code, under the WebSocket text.
      {"wss://10.0.0.1/", "ftp://proxy.test:21",
       "cannot parse WebSocket config from url (url: 'wss://10.0.0.1/'): cannot parse proxy config from url (url: "
       "'ftp://proxy.test/'): scheme not supported",
       static_cast<GQuark>(net::proxy_error_quark()), 2},
      {"wss://10.0.0.1/", "socks5://proxy.test",
       "cannot parse WebSocket config from url (url: 'wss://10.0.0.1/'): cannot parse proxy config from url (url: "
       "'socks5://proxy.test'): cannot parse endpoint from url (url: 'socks5://proxy.test'): missing port",
       static_cast<GQuark>(net::network_error_quark()), 2},
      {"wss://10.0.0.1/", "http://nowhere.test:3128",
       "cannot parse WebSocket config from url (url: 'wss://10.0.0.1/'): cannot parse proxy config from url (url: "
       "'http://nowhere.test:3128/'): error on dns resolution (domain: 'nowhere.test'): no record found",
       static_cast<GQuark>(net::dns_resolve_error_quark()), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto made = url_config(c.url, r, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt);
    expect_error(made, c.text, c.domain, c.code);
  }
}

// A host that names no server: the endpoint's own text, the TLS domain's
// invalid server name.
TEST(WebSocketUrlConfig, AnEndpointErrorKeepsItsCode) {
  using E = WebSocketConnectorConfigParseUrlError;
  auto url = net::Url::parse("wss://example.com/");
  ASSERT_TRUE(url.is_ok());
  net::EndpointParseUrlError endpoint{net::InvalidServerNameError{net::InvalidServerNameError::Empty{}},
                                      net::SanitizedUrl(url.value())};
  const Made made = Made(err(E{E::EndpointParseUrl{endpoint}, net::SanitizedUrl(url.value())}));
  expect_error(made,
               "cannot parse WebSocket config from url (url: 'wss://example.com/'): " + endpoint.display(),
               static_cast<GQuark>(net::tls_error_quark()), 3);
}

TEST(WebSocketUrlConfig, WhatAUrlNames) {
  TableResolver r;
  r.table["both.test"] = {net::IpAddr::v6_segments({0, 0, 0, 0, 0, 0, 0, 1}), net::IpAddr::v4(127, 0, 0, 1)};
  r.table["proxy.test"] = {net::IpAddr::v4(192, 0, 2, 9)};
  struct Case {
    const char *url;
    const char *proxy;
    const char *connector_url;  // the connector's own URL: server name, port, path
    const char *address;        // the direct destination, or the proxy's address
    int lookups;
  };
  const Case cases[] = {
      // The first address in the resolver's order; 443 when the URL has no port.
      {"wss://both.test/gateway/ws", nullptr, "wss://both.test:443/gateway/ws", "[::1]:443", 1},
      {"wss://both.test:8443", nullptr, "wss://both.test:8443/", "[::1]:8443", 1},
      // An address is used as it is.
      {"wss://192.0.2.1:9000/ws?ignored=1", nullptr, "wss://192.0.2.1:9000/ws", "192.0.2.1:9000", 0},
      // Through a proxy the server's name is left to the proxy: only the
      // proxy's is resolved.
      {"wss://unknown.test:8443/ws", "http://proxy.test:3128", "wss://unknown.test:8443/ws", "192.0.2.9:3128", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    r.lookups = 0;
    auto made = url_config(c.url, r, c.proxy ? std::optional<std::string>(c.proxy) : std::nullopt);
    ASSERT_TRUE(made.is_ok()) << made.error().display();
    auto config = std::move(made).value().build();
    ASSERT_TRUE(config.is_ok()) << config.error().display();
    const WebSocketConnectorConfig &cfg = config.value();
    EXPECT_EQ(r.lookups, c.lookups);
    if (c.proxy) {
      const auto *via = std::get_if<ProxyDestination>(&cfg.destination);
      ASSERT_NE(via, nullptr);
      EXPECT_EQ(via->proxy.address().to_string(), c.address);
    } else {
      const auto *direct = std::get_if<DirectDestination>(&cfg.destination);
      ASSERT_NE(direct, nullptr);
      EXPECT_EQ(direct->address.to_string(), c.address);
    }
    // Every other setting keeps its default.
    EXPECT_EQ(cfg.connect_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(cfg.no_validation);
    EXPECT_TRUE(cfg.trusted_certificates.empty());
    rt::runtime().block_on([&]() -> rt::Task<void> {
      WebSocketConnector connector(std::move(config).value());
      EXPECT_EQ(connector.url(), c.connector_url);
      co_return;
    }());
  }
}

}  // namespace
}  // namespace wuk::websocket
