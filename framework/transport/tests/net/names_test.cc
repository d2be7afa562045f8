// Domain names, server names, endpoints and sanitised URLs: the edge-case
// tables of their parsers and the exact texts of their errors.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "wuk/net/names.h"

using namespace wuk::net;

namespace {

Url url(std::string_view s) {
  auto u = Url::parse(s);
  EXPECT_TRUE(u.is_ok()) << s;
  return std::move(u).value();
}

struct EndpointCase {
  const char *input;
  const char *expected;  // text form, or the error text
  bool ok;
};

class EndpointParse : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointParse, TextOrError) {
  const auto &c = GetParam();
  auto r = Endpoint::parse(c.input);
  ASSERT_EQ(r.is_ok(), c.ok) << c.input;
  if (c.ok)
    EXPECT_EQ(r.value().to_string(), c.expected);
  else
    EXPECT_EQ(r.error().display(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointParse,
    ::testing::Values(
        EndpointCase{"Server.TEST:443", "server.test:443", true},
        EndpointCase{"bücher.test:80", "xn--bcher-kva.test:80", true},
        EndpointCase{"[::1]:8443", "[::1]:8443", true},
        EndpointCase{"10.0.0.1:80", "10.0.0.1:80", true},
        EndpointCase{"host:+80", "host:80", true},
        EndpointCase{"host:0", "host:0", true},
        EndpointCase{"host.test.:1", "host.test.:1", true},
        EndpointCase{"1.host.test:1", "1.host.test:1", true},
        EndpointCase{"1-2:1", "1-2:1", true},
        EndpointCase{"::1:8443",
                     "cannot parse endpoint (input: '::1:8443'): invalid domain name (name: '::1', wildcard allowed: "
                     "false)",
                     false},
        EndpointCase{"[::1]",
                     "cannot parse endpoint (input: '[::1]'): invalid domain name (name: '[:', wildcard allowed: false)",
                     false},
        EndpointCase{"10.0.0.1:99999",
                     "cannot parse endpoint (input: '10.0.0.1:99999'): invalid domain name (name: '10.0.0.1', wildcard "
                     "allowed: false)",
                     false},
        EndpointCase{"host", "cannot parse endpoint (input: 'host'): missing port", false},
        EndpointCase{"host:", "cannot parse endpoint (input: 'host:'): invalid port: cannot parse integer from empty string",
                     false},
        EndpointCase{"host:-80", "cannot parse endpoint (input: 'host:-80'): invalid port: invalid digit found in string",
                     false},
        EndpointCase{"host:8a", "cannot parse endpoint (input: 'host:8a'): invalid port: invalid digit found in string",
                     false},
        EndpointCase{"host:+", "cannot parse endpoint (input: 'host:+'): invalid port: invalid digit found in string",
                     false},
        EndpointCase{"host:65536",
                     "cannot parse endpoint (input: 'host:65536'): invalid port: number too large to fit in target type",
                     false},
        EndpointCase{"a:b:80",
                     "cannot parse endpoint (input: 'a:b:80'): invalid domain name (name: 'a:b', wildcard allowed: false)",
                     false},
        EndpointCase{"bad host:1",
                     "cannot parse endpoint (input: 'bad host:1'): invalid domain name (name: 'bad host', wildcard "
                     "allowed: false)",
                     false}));

TEST(Endpoint, GErrorCodesFollowTheKind) {
  struct {
    const char *input;
    int code;
  } cases[] = {{"bad!:1", 0}, {"host", 2}, {"host:x", 3}};
  for (auto c : cases) {
    auto r = Endpoint::parse(c.input);
    ASSERT_TRUE(r.is_err());
    GError *g = to_gerror(r.error());
    EXPECT_EQ(g->domain, g_quark_from_string("wuk-network-error-quark"));
    EXPECT_EQ(g->code, c.code);
    EXPECT_EQ(std::string(g->message), r.error().display());
    g_error_free(g);
  }
  auto s = ServerName::parse("");
  GError *g = to_gerror(s.error());
  EXPECT_EQ(g->domain, g_quark_from_string("wuk-tls-error-quark"));
  EXPECT_EQ(g->code, 3);
  g_error_free(g);
}

TEST(Endpoint, FromUrlTakesTheSchemesDefaultPort) {
  struct {
    const char *url;
    const char *expected;
  } cases[] = {
      {"https://host.test", "host.test:443"}, {"wss://host.test/path", "host.test:443"}, {"ws://h", "h:80"},
      {"ftp://h", "h:21"},                    {"http://h", "h:80"},                     {"quic://h:9", "h:9"},
      {"https://user:pw@[::1]:8443/p", "[::1]:8443"}, {"quic://HOST.test:1", "host.test:1"},
  };
  for (auto c : cases) {
    auto r = Endpoint::parse_url(url(c.url));
    ASSERT_TRUE(r.is_ok()) << c.url;
    EXPECT_EQ(r.value().to_string(), c.expected);
  }
  auto missing = Endpoint::parse_url(url("socks5://user:secret@h"));
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().display(),
            "cannot parse endpoint from url (url: 'socks5://user:%5BREDACTED%5D@h'): missing port");
  auto empty = Endpoint::parse_url(url("foo:///x"));
  ASSERT_TRUE(empty.is_err());
  EXPECT_EQ(empty.error().kind_text(), "invalid server name: empty");
  auto nohost = Endpoint::parse_url(url("mailto:x@y"));
  EXPECT_EQ(nohost.error().kind_text(), "invalid server name: empty");
  auto bad = Endpoint::parse_url(url("quic://bad_name!:1"));
  EXPECT_EQ(bad.error().kind_text(), "invalid server name (name: 'bad_name!')");
}

TEST(SanitizedUrl, HidesOnlyThePassword) {
  SanitizedUrl s(url("http://user:secret@proxy:3128/"));
  EXPECT_EQ(s.to_string(), "http://user:%5BREDACTED%5D@proxy:3128/");
  EXPECT_EQ(s.debug().find("secret"), std::string::npos);
  EXPECT_NE(s.debug().find("password: Some(\"%5BREDACTED%5D\")"), std::string::npos);
  EXPECT_NE(s.debug().find("cannot_be_a_base: false"), std::string::npos);
  SanitizedUrl plain(url("http://user@proxy:3128/?q=1"));
  EXPECT_EQ(plain.to_string(), "http://user@proxy:3128/?q=1");
  EXPECT_NE(SanitizedUrl(url("mailto:x")).debug().find("cannot_be_a_base: true"), std::string::npos);
}

TEST(ServerName, IpOrDomainOrInvalid) {
  EXPECT_TRUE(ServerName::parse("::1").value().is_ip());
  EXPECT_TRUE(ServerName::parse("10.0.0.1").value().is_ip());
  EXPECT_EQ(ServerName::parse("Host.Test").value().to_string(), "host.test");
  EXPECT_EQ(ServerName::parse("[::1]").error().display(), "invalid server name (name: '[::1]')");
  EXPECT_EQ(ServerName::parse("").error().display(), "invalid server name (name: '')");
  EXPECT_EQ(ServerName::parse("::1").value().debug(), "IpAddress(::1)");
  EXPECT_EQ(ServerName::parse("a.test").value().debug(), "DomainName(DomainName(\"a.test\"))");
  auto tls = ServerName::parse("host.test.").value().tls_server_name();
  EXPECT_EQ(std::get<std::string>(tls), "host.test");
  auto h = ServerName::hostname();
  if (h.is_err()) GTEST_SKIP() << h.error().display();
  EXPECT_FALSE(h.value().to_string().empty());
}

TEST(DomainName, Wildcards) {
  auto w = DomainName<WildcardAllowed>::parse("*.host.test");
  ASSERT_TRUE(w.is_ok());
  EXPECT_TRUE(w.value().is_wildcard());
  EXPECT_EQ(w.value().name(), "host.test");
  EXPECT_EQ(w.value().to_string(), "*.host.test");
  EXPECT_EQ(w.value().debug(), "DomainNameWildcard(*.host.test)");
  EXPECT_EQ(w.value().to_plain().error(), (InvalidDomainNameError{"*.host.test", false}));
  EXPECT_EQ(DomainName<WildcardAllowed>::parse("plain.test").value().to_plain().value().name(), "plain.test");
  EXPECT_EQ(DomainName<WildcardAllowed>::parse("*.bad_name!").error(), (InvalidDomainNameError{"bad_name!", true}));
  EXPECT_TRUE(DomainName<WildcardAllowed>::parse("a.*.host.test").is_err());
  EXPECT_EQ(DomainName<WildcardAllowed>::parse("*").error(), (InvalidDomainNameError{"*", true}));
  EXPECT_EQ(DomainName<>::parse("*.host.test").error(), (InvalidDomainNameError{"*.host.test", false}));
  EXPECT_EQ(DomainName<>::parse("*.host.test").error().display(),
            "invalid domain name (name: '*.host.test', wildcard allowed: false)");
}

TEST(DomainName, ValidationTable) {
  std::string l63(63, 'a'), l64(64, 'a');
  // 253 bytes: four labels of 63 bytes (with dots: 255) trimmed to size.
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  std::string n254 = n253 + "c";
  ASSERT_EQ(n253.size(), 253u);
  struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"host.test", true}, {"host.test.", true},   {"a..b", false},       {".a", false},      {"a..", false},
      {"10.0.0.1", false}, {"host.0x1f", false},   {"host.0x", false},    {"1.host.test", true}, {"1-2", true},
      {"-a.test", false},  {"a-.test", false},     {"a_b.test", true},    {l63, true},        {l64, false},
      {n253, true},        {n254, false},          {"", false},           {".", false},       {"a b", false},
      {"a%41", false},     {"bücher.test", true},  {"xn--bcher-kva.test", true}, {"xn--zz--.test", false},
      {"A.TEST", true},    {"h#x", false},         {"0x1f.test", true},   {"123", false},
  };
  for (const auto &c : cases) EXPECT_EQ(DomainName<>::parse(c.text).is_ok(), c.ok) << "'" << c.text << "'";
  EXPECT_EQ(DomainName<>::parse("bücher.test").value().name(), "xn--bcher-kva.test");
  EXPECT_EQ(DomainName<>::parse("host.test.").value().to_string(), "host.test.");
  EXPECT_EQ(DomainName<>::parse("host.test.").value().tls_server_name(), "host.test");
  EXPECT_EQ(DomainName<>::parse("A.Test").value().debug(), "DomainName(\"a.test\")");
  EXPECT_NE(DomainName<>::parse("host.test.").value(), DomainName<>::parse("host.test").value());
}

TEST(Url, PartsOfAParsedUrl) {
  auto u = url("HTTPS://User:Pw@Host.Test:8443/a/../b?q=1#f");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "Pw");
  EXPECT_EQ(u.host_str(), "host.test");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/b");
  EXPECT_EQ(u.query(), "q=1");
  EXPECT_EQ(u.fragment(), "f");
  EXPECT_EQ(url("wss://h:443").port(), std::nullopt);
  EXPECT_EQ(url("wss://h:443").port_or_known_default(), 443);
  EXPECT_EQ(url("http://[::1]/").host()->kind, UrlHost::Kind::Ipv6);
  EXPECT_EQ(url("quic://HOST/").host()->name, "HOST");
  EXPECT_EQ(Url::parse("word").error().display(), "relative URL without a base");
  EXPECT_EQ(Url::parse("http://h:99999").error().display(), "invalid port number");
  EXPECT_EQ(Url::parse("http://[::1").error().display(), "invalid IPv6 address");
  EXPECT_EQ(Url::parse("http://1.2.3.256/").error().display(), "invalid IPv4 address");
  EXPECT_EQ(Url::parse("http://a<b/").error().display(), "invalid domain character");
  EXPECT_EQ(Url::parse("http:///").error().display(), "empty host");
}

}  // namespace
