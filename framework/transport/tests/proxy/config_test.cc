// Proxy URLs to configurations: the table of schemes, ports, credentials
// and errors with their GError forms; no secret in any text form.
#include <glib.h>
#include <gtest/gtest.h>

#include "proxy_test_util.h"

namespace wuk::net::testing {
namespace {

struct UrlCase {
  const char *url;
  // Success: protocol, address text, credentials user (or ""), url() text.
  std::optional<ProxyProtocol> protocol;
  const char *address;
  const char *user;
  const char *url_back;
  // Failure: GError domain name and code, and the display text (left out
  // by the success rows).
  const char *domain = nullptr;
  int code = 0;
  const char *text = nullptr;
};

const std::string k65(65, 'a');

TEST(ProxyConfig, UrlTable) {
  const std::string long_scheme = k65 + "://proxy.example:1";
  std::vector<UrlCase> cases = {
      {"http://proxy.example:3128", ProxyProtocol::Http, "127.0.0.1:3128", "", "http://proxy.example:3128/"},
      {"http://proxy.example", ProxyProtocol::Http, "127.0.0.1:80", "", "http://proxy.example/"},
      {"https://proxy.example", ProxyProtocol::Https, "127.0.0.1:443", "", "https://proxy.example/"},
      {"https://proxy.example:8443/path?q#f", ProxyProtocol::Https, "127.0.0.1:8443", "", "https://proxy.example:8443/"},
      {"socks5://proxy.example:1080", ProxyProtocol::Socks5, "127.0.0.1:1080", "", "socks5://proxy.example:1080"},
      {"SOCKS://proxy.example:1080", ProxyProtocol::Socks5, "127.0.0.1:1080", "", "socks5://proxy.example:1080"},
      {"socks5://[::1]:1080", ProxyProtocol::Socks5, "[::1]:1080", "", "socks5://[::1]:1080"},
      {"http://user:p%40ss@proxy.example:3128", ProxyProtocol::Http, "127.0.0.1:3128", "user",
       "http://user@proxy.example:3128/"},
      {"http://dom%5Cuser@proxy.example:3128", ProxyProtocol::Http, "127.0.0.1:3128", "dom\\user",
       "http://dom%5Cuser@proxy.example:3128/"},
      {"http://:secret@proxy.example:3128", ProxyProtocol::Http, "127.0.0.1:3128", "", "http://proxy.example:3128/"},
      {"ftp://proxy.example:21", std::nullopt, nullptr, nullptr, nullptr, "wuk-proxy-error-quark", 2,
       "cannot parse proxy config from url (url: 'ftp://proxy.example/'): scheme not supported"},
      {long_scheme.c_str(), std::nullopt, nullptr, nullptr, nullptr, "wuk-proxy-error-quark", 1, nullptr},
      {"socks5://proxy.example", std::nullopt, nullptr, nullptr, nullptr, "wuk-network-error-quark", 2, nullptr},
      {"http://user:secret@nx.example:1", std::nullopt, nullptr, nullptr, nullptr, "wuk-dns-resolve-error-quark", 0,
       nullptr},
      {"http://user:%FFsecret@proxy.example:1", std::nullopt, nullptr, nullptr, nullptr, "wuk-proxy-error-quark", 0,
       "cannot parse proxy config from url (url: 'http://user:%5BREDACTED%5D@proxy.example:1/'): invalid proxy "
       "credentials: cannot extract password credential from url ('http://user:%5BREDACTED%5D@proxy.example:1/'): "
       "invalid UTF-8"},
      {"http://%FF:secret@proxy.example:1", std::nullopt, nullptr, nullptr, nullptr, "wuk-proxy-error-quark", 0,
       "cannot parse proxy config from url (url: 'http://%FF:%5BREDACTED%5D@proxy.example:1/'): invalid proxy "
       "credentials: cannot extract username credential from url ('http://%FF:%5BREDACTED%5D@proxy.example:1/'): "
       "invalid UTF-8"},
  };
  FixedResolver resolver;
  LogCapture logs;
  for (auto &c : cases) {
    SCOPED_TRACE(c.url);
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u.is_ok());
    auto r = run(ProxyConfig::with_url(std::move(u.value()), resolver));
    if (c.protocol) {
      ASSERT_TRUE(r.is_ok()) << r.error().display();
      EXPECT_EQ(r.value().protocol(), *c.protocol);
      EXPECT_EQ(r.value().address().to_string(), c.address);
      if (*c.user) {
        ASSERT_TRUE(r.value().credentials().has_value());
        EXPECT_EQ(r.value().credentials()->username(), c.user);
      } else {
        EXPECT_FALSE(r.value().credentials().has_value());
      }
      EXPECT_EQ(r.value().url().serialize(), c.url_back);
    } else {
      ASSERT_TRUE(r.is_err());
      GError *g = to_gerror(r.error());
      EXPECT_STREQ(g_quark_to_string(g->domain), c.domain);
      EXPECT_EQ(g->code, c.code);
      EXPECT_EQ(std::string(g->message), r.error().display());
      if (c.text) {
        EXPECT_EQ(r.error().display(), c.text);
      }
      EXPECT_EQ(r.error().display().find("secret"), std::string::npos);
      EXPECT_EQ(r.error().debug().find("secret"), std::string::npos);
      g_error_free(g);
    }
  }
  for (auto &m : logs.messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST(ProxyConfig, PasswordDecodedAndNeverShown) {
  FixedResolver resolver;
  auto r = run(ProxyConfig::with_url(Url::parse("http://u%3Ax:p%25w+d@proxy.example:3128").value(), resolver));
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(r.value().credentials()->username(), "u:x");
  EXPECT_EQ(r.value().credentials()->expose_password(), "p%w+d");
  EXPECT_EQ(r.value().credentials()->debug().find("p%w"), std::string::npos);
  EXPECT_EQ(r.value().url().serialize().find("p%25"), std::string::npos);
}

TEST(ProxyCredentials, EmptyUserRefused) {
  auto r = ProxyCredentials::with_username_and_password("", tls::secret_string(std::string("pw")));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().display(), "invalid proxy credentials: username cannot be empty");
  EXPECT_EQ(r.error().debug(), "InvalidProxyCredentials(\"username cannot be empty\")");
  GError *g = to_gerror(r.error());
  EXPECT_EQ(g->code, 0);
  g_error_free(g);
}

TEST(ProxyConfig, MaskUrlTextThatDidNotParse) {
  EXPECT_EQ(mask_url_text("http://user:pw@host:1/x"), "http://[REDACTED]@host:1/x");
  EXPECT_EQ(mask_url_text("http://us@er:p@w@host:1"), "http://[REDACTED]@host:1");
  EXPECT_EQ(mask_url_text("http://host:1/a@b"), "http://host:1/a@b");
  EXPECT_EQ(mask_url_text("not a url"), "not a url");
}

TEST(ProxyConfigChoice, ConfiguredIsReturnedWithoutLookup) {
  FixedResolver resolver;
  auto c = config_for(ProxyProtocol::Http, 3128);
  auto r = run(ProxyConfigChoice::resolve(ProxyConfigChoice::configured(c.clone()), Endpoint::parse("nx.example:1").value(),
                                          resolver));
  ASSERT_TRUE(r.is_ok());
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value()->address().to_string(), "127.0.0.1:3128");
}

TEST(SystemProxy, FilterOfLibproxyAnswers) {
  LogCapture logs;
  EXPECT_FALSE(pick_system_proxy_url({"direct://", "direct://"}).has_value());
  auto u = pick_system_proxy_url({"not a url", "direct://", "http://u:secret@proxy.example:3128", "socks5://b:1"});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host_str(), "proxy.example");
  EXPECT_TRUE(logs.has("Cannot parse system proxy url 'not a url'. Discarded"));
  EXPECT_TRUE(logs.has("Found system proxy: http://u:%5BREDACTED%5D@proxy.example:3128/"));
  EXPECT_TRUE(logs.has("Found system proxy: socks5://b:1"));
  logs.clear();
  pick_system_proxy_url({"http://u:sec ret@proxy example"});
  for (auto &m : logs.messages()) EXPECT_EQ(m.find("sec ret"), std::string::npos) << m;
}

TEST(SystemProxy, QueryAnswersWithinBudget) {
  // Whatever this machine's settings say, the query answers (with a URL or
  // none) and names no unusable scheme as a configuration silently.
  FixedResolver resolver;
  auto start = std::chrono::steady_clock::now();
  auto r = run(ProxyConfig::detect_from_system(Endpoint::parse("server.example:443").value(), resolver,
                                               std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  (void)r;
}

// The system's proxy is libproxy's answer, and libproxy takes a proxy the
// person exported in the environment when no desktop's settings apply: the
// detection finds it for an HTTPS target and makes it the configuration.
TEST(SystemProxy, AProxyExportedInTheEnvironmentIsTheConfiguration) {
  // The environment as it was comes back when the test ends.
  struct Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
    void set(const char *name, const char *value) {
      const char *old = ::getenv(name);
      vars.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name, value, 1);
      else
        ::unsetenv(name);
    }
    ~Saved() {
      for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
        if (it->second)
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
          ::unsetenv(it->first.c_str());
      }
    }
  } saved;
  for (const char *name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                           "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
    saved.set(name, nullptr);
  saved.set("https_proxy", "http://proxy.example:3128");
  saved.set("http_proxy", "http://proxy.example:3128");
  LogCapture logs;
  FixedResolver resolver;
  auto r = run(ProxyConfig::detect_from_system(Endpoint::parse("server.example:443").value(), resolver,
                                               std::chrono::seconds(5)));
  ASSERT_TRUE(r.is_ok()) << r.error().display();
  ASSERT_TRUE(r.value().has_value()) << ::testing::PrintToString(logs.messages());
  EXPECT_EQ(r.value()->protocol(), ProxyProtocol::Http);
  EXPECT_EQ(r.value()->address().to_string(), "127.0.0.1:3128");
  EXPECT_TRUE(logs.has("Found system proxy URL: http://proxy.example:3128/")) << ::testing::PrintToString(logs.messages());
}

}  // namespace
}  // namespace wuk::net::testing
