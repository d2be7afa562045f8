// The errors of deriving a QUIC connector's endpoint from a URL: a table of
// bad URLs with their exact texts and GLib domains and codes, and the
// resolver's failures in the same form.
#include <gtest/gtest.h>

#include <wuk/wuk-errors.h>

#include "quic/endpoints.h"

#include "quic_error_check.h"

namespace wuk::quic {
namespace {

TEST(QuicUrlErrors, BadUrlsAndTheirErrors) {
  struct Case {
    const char *url;
    const char *text;
    GQuark domain;
    int code;
  };
  const Case cases[] = {
      {"wss://example.com:443/", "cannot parse QUIC config from url (url: 'wss://example.com/'): scheme not supported",
       wuk_config_error_quark(), 0},
      {"https://example.com:8443/", "cannot parse QUIC config from url (url: 'https://example.com:8443/'): scheme not supported",
       wuk_config_error_quark(), 0},
      {"quic://example.com",
       "cannot parse QUIC config from url (url: 'quic://example.com'): cannot parse endpoint from url (url: "
       "'quic://example.com'): missing port",
       static_cast<GQuark>(net::network_error_quark()), 2},
      {"quic://user:secret@example.com",
       "cannot parse QUIC config from url (url: 'quic://user:%5BREDACTED%5D@example.com'): cannot parse endpoint from url "
       "(url: 'quic://user:%5BREDACTED%5D@example.com'): missing port",
       static_cast<GQuark>(net::network_error_quark()), 2},
      {"quic:///path",
       "cannot parse QUIC config from url (url: 'quic:///path'): cannot parse endpoint from url (url: 'quic:///path'): "
       "invalid server name: empty",
       static_cast<GQuark>(net::tls_error_quark()), 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url.is_ok());
    auto r = parse_quic_url_endpoint(url.value());
    ASSERT_TRUE(r.is_err());
    test::expect_quic_error(r.error(), c.text, c.domain, c.code);
  }
  auto good = net::Url::parse("quic://example.com:4433");
  ASSERT_TRUE(good.is_ok());
  auto r = parse_quic_url_endpoint(good.value());
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  EXPECT_EQ(r.value().to_string(), "example.com:4433");
}

// A failed resolution: the dns-resolve domain with the resolver's kind as
// the code (1 for a time-out).
TEST(QuicUrlErrors, ResolutionFailures) {
  using E = QuicConnectorConfigParseUrlError;
  auto url = net::Url::parse("quic://zul.example:4433");
  ASSERT_TRUE(url.is_ok());
  auto name = net::DomainName<>::parse("zul.example");
  ASSERT_TRUE(name.is_ok());
  struct Case {
    net::DnsResolveError error;
    int code;
  };
  const Case cases[] = {{net::DnsResolveError::no_records_found(name.value()), 0},
                        {net::DnsResolveError::timeout(name.value()), 1}};
  for (const Case &c : cases) {
    E e{E::DnsResolve{c.error}, net::SanitizedUrl(url.value())};
    test::expect_quic_error(e,
                            "cannot parse QUIC config from url (url: 'quic://zul.example:4433'): error on dns "
                            "resolution (domain: 'zul.example'): " +
                                c.error.kind_text(),
                            static_cast<GQuark>(net::dns_resolve_error_quark()), c.code);
  }
}

}  // namespace
}  // namespace wuk::quic
