// Each transport error type as a GError: its domain, code and text.
#include <gtest/gtest.h>
#include <wuk/wuk-errors.h>

#include <functional>
#include <string>

#include "wuk/capi/errors.hpp"
#include "wuk/net/dns.h"
#include "wuk/net/names.h"
#include "wuk/net/proxy.h"
#include "wuk/net/socket.h"
#include "wuk/tls/cipher_suite.h"
#include "wuk/tls/digest.h"
#include "wuk/stream/error.h"

namespace wuk::capi {
namespace {

using transport::StreamError;

struct Row {
  const char *what;
  std::function<GError *()> make;
  GQuark (*domain)();
  int code;
  std::string message;  // a prefix when it ends with "..."
};

TEST(ErrorTable, EveryTransportErrorHasItsDomainCodeAndText) {
  auto domain = net::DomainName<>::parse("example.com").value();
  const Row rows[] = {
      {"stream app closed", [] { return transport::to_gerror(StreamError::application_closed(Origin::Local)); },
       wuk_stream_error_quark, 0, "application closed the stream (origin: Local): application has been closed"},
      {"stream protocol closed",
       [] {
         return transport::to_gerror(
             StreamError::protocol_closed(Origin::Remote, wire::StreamProtocolCode::InvalidMessage));
       },
       wuk_stream_error_quark, 1, "protocol closed the stream (origin: Remote): ..."},
      {"stream interrupted", [] { return transport::to_gerror(StreamError::interrupted("gone")); },
       wuk_stream_error_quark, 2, "stream has been interrupted by the peer: gone"},
      {"try-write ended", [] { return transport::to_gerror(transport::TryWriteStreamError::Ended{}); },
       wuk_try_write_stream_error_quark, 1, "cannot write on stream: stream ended"},
      {"unreachable",
       [] { return transport::to_gerror(transport::ConnectorError(transport::ConnectorError::EndpointUnreachable{})); },
       wuk_connector_error_quark, 0, "cannot connect a new stream: endpoint is unreachable"},
      {"open stream",
       [] {
         return transport::to_gerror(transport::ConnectorError(
             transport::OpenStreamError::from_io_kind(transport::OpenStreamErrorKind::Other, "refused")));
       },
       wuk_connector_error_quark, 2, "cannot connect a new stream: cannot open stream: refused"},
      {"no record", [&] { return net::to_gerror(net::DnsResolveError::no_records_found(domain)); },
       wuk_dns_resolve_error_quark, 0, "error on dns resolution (domain: 'example.com'): no record found"},
      {"dns timeout", [&] { return net::to_gerror(net::DnsResolveError::timeout(domain)); },
       wuk_dns_resolve_error_quark, 1, "error on dns resolution (domain: 'example.com'): request timed out"},
      {"missing port", [] { return net::to_gerror(net::Endpoint::parse("example.com").error()); },
       wuk_network_error_quark, 2, "cannot parse endpoint (input: 'example.com'): missing port"},
      {"invalid port", [] { return net::to_gerror(net::Endpoint::parse("example.com:99999").error()); },
       wuk_network_error_quark, 3, "cannot parse endpoint (input: 'example.com:99999'): invalid port: ..."},
      {"invalid domain", [] { return net::to_gerror(net::InvalidDomainNameError{"a..b", false}); },
       wuk_network_error_quark, 0, "invalid domain name (name: 'a..b', wildcard allowed: false)"},
      {"bind address", [] { return net::to_gerror(net::BindAddrParseError{}); }, wuk_network_error_quark, 1,
       "cannot parse bind socket address"},
      {"proxy credentials", [] { return net::to_gerror(net::InvalidProxyCredentials{"bad"}); },
       wuk_proxy_error_quark, 0, "invalid proxy credentials: bad"},
      {"server name", [] { return net::to_gerror(net::InvalidServerNameError{net::InvalidServerNameError::Empty{}}); },
       wuk_tls_error_quark, 3, "invalid server name: empty"},
      {"digest", [] { return tls::to_gerror(tls::ParseDigestError{}); }, wuk_tls_error_quark, 4,
       "cannot parse string as digest"},
      {"cipher suite",
       [] { return tls::to_gerror(tls::parse_ciphers_string_list("NOPE", tls::CipherSuiteFmt::IANA).error()); },
       wuk_tls_error_quark, 5, "cannot parse IANA ciphersuite ('NOPE')"},
  };
  for (const Row &row : rows) {
    GErrorPtr e(row.make());
    ASSERT_TRUE(e) << row.what;
    EXPECT_EQ(e->domain, row.domain()) << row.what;
    EXPECT_EQ(e->code, row.code) << row.what;
    const std::string text = e->message;
    if (row.message.size() > 3 && row.message.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(row.message.substr(0, row.message.size() - 3))) << row.what << ": " << text;
    } else {
      EXPECT_EQ(text, row.message) << row.what;
    }
  }
}

}  // namespace
}  // namespace wuk::capi
