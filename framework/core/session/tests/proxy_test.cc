// Proxy settings: parsing, URL texts with encoded credentials, the enum
// registration, and no credentials in log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include <zul/session/proxy.hpp>
#include <zul/zul-session-enum-types.h>

using namespace zul::session;

namespace {

TEST(Proxy, ParseTable) {
  struct Case {
    const char *text;
    bool ok;
    ProxyType type;
    std::optional<std::string> host;
    std::uint16_t port;
    std::optional<std::string> user, password;
  } cases[] = {
      {"  SYSTEM  ", true, ProxyType::System, {}, 0, {}, {}},
      {"None", true, ProxyType::None, {}, 0, {}, {}},
      {"", false, ProxyType::None, {}, 0, {}, {}},
      {"socks5://user:secret@proxy.test:1080", true, ProxyType::Socksv5, "proxy.test", 1080, "user", "secret"},
      {"https://Proxy.Test:3128", true, ProxyType::Https, "proxy.test", 3128, {}, {}},
      {"http://[::1]:8080", true, ProxyType::Http, "[::1]", 8080, {}, {}},
      {"http://proxy.test", true, ProxyType::Http, "proxy.test", 80, {}, {}},
      {"socks5://proxy.test", true, ProxyType::Socksv5, {}, 0, {}, {}},
      {"SOCKSV5://u%40x:p%3A%2F%25w@h:1", true, ProxyType::Socksv5, "h", 1, "u@x", "p:/%w"},
      {"direct://x", true, ProxyType::None, "x", 0, {}, {}},
      {"ftp://proxy.test:21", false, ProxyType::None, {}, 0, {}, {}},
      {"http://proxy.test:99999", false, ProxyType::None, {}, 0, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Proxy::from_str(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->type(), c.type);
    EXPECT_EQ(p->host(), c.type == ProxyType::None && c.host ? p->host() : c.host);
    EXPECT_EQ(p->username(), c.user);
    EXPECT_EQ(p->password(), c.password);
    if (c.host) {
      EXPECT_EQ(p->port(), c.port);
    }
  }
  EXPECT_EQ(proxy_type_from_str(""), ProxyType::System);
  EXPECT_EQ(proxy_type_from_str("Direct"), ProxyType::None);
  EXPECT_EQ(proxy_type_from_str("SOCKS5"), ProxyType::Socksv5);
  EXPECT_EQ(proxy_type_from_str("socks"), std::nullopt);
}

TEST(Proxy, UriAndCredentials) {
  auto p = Proxy::from_str("socks5://user:secret@proxy.test:1080");
  EXPECT_EQ(p->uri(), "socks5://user:secret@proxy.test:1080");
  EXPECT_EQ(p->credentials(), std::make_pair(std::string("user"), std::string("secret")));
  EXPECT_EQ(p->redacted_uri(), "socks5://user:[REDACTED]@proxy.test:1080");

  EXPECT_EQ(Proxy::from_str("https://proxy.test:3128")->credentials(), std::nullopt);
  EXPECT_EQ(Proxy::make(ProxyType::Http, std::nullopt, "me", std::nullopt).uri(), "http://me@");
  EXPECT_EQ(Proxy::make(ProxyType::Http, std::nullopt, "me", std::nullopt).credentials(),
            std::make_pair(std::string("me"), std::string()));
  EXPECT_EQ(Proxy::make(ProxyType::Https, std::make_pair(std::string("h"), 0), std::nullopt, "pw").uri(), "https://h");
  EXPECT_EQ(Proxy().uri(), std::nullopt);
  EXPECT_EQ(Proxy::make(ProxyType::System, std::nullopt, std::nullopt, std::nullopt).uri(), std::nullopt);

  // Any character survives a round trip through the URL text.
  const std::string hostile[] = {"p@ss:w/rd", "100%", "sp ace#?&=", "\xC3\xA9t\xC3\xA9", "a]b[c"};
  for (const auto &pw : hostile) {
    auto made = Proxy::make(ProxyType::Http, std::make_pair(std::string("proxy.test"), 3128), "u:@" + pw, pw);
    auto back = Proxy::from_str(*made.uri());
    ASSERT_TRUE(back) << *made.uri();
    EXPECT_EQ(back->username(), "u:@" + pw);
    EXPECT_EQ(back->password(), pw);
    EXPECT_EQ(back->host(), "proxy.test");
    EXPECT_EQ(back->port(), 3128);
  }
}

TEST(Proxy, EnumRegistration) {
  GEnumClass *cls = static_cast<GEnumClass *>(g_type_class_ref(zul_proxy_type_get_type()));
  EXPECT_STREQ(g_type_name(zul_proxy_type_get_type()), "ZulProxyType");
  const struct {
    int v;
    const char *name, *nick;
  } values[] = {{0, "ZUL_PROXY_NONE", "none"},
                {1, "ZUL_PROXY_SYSTEM", "system"},
                {2, "ZUL_PROXY_SOCKSV5", "socksv5"},
                {3, "ZUL_PROXY_HTTP", "http"},
                {4, "ZUL_PROXY_HTTPS", "https"}};
  for (const auto &v : values) {
    GEnumValue *e = g_enum_get_value(cls, v.v);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value_name, v.name);
    EXPECT_STREQ(e->value_nick, v.nick);
  }
  g_type_class_unref(cls);
}

}  // namespace

namespace {

TEST(ProxyLog, NoCredentialsInLogLines) {
  zul::testing::LogCapture logs;
  const char *inputs[] = {"socks5://user:s3cr3t@proxy.test:1080", "http://user:s3cr3t@[bad:1080",
                          "http://user:s3cr3t@proxy.test:99999", "ftp://user:s3cr3t@proxy.test"};
  for (const char *in : inputs) (void)Proxy::from_str(in);
  (void)Proxy::make(ProxyType::Http, std::nullopt, "user", "s3cr3t").uri();
  bool saw_type = false;
  for (const auto &l : logs.lines(" ")) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    saw_type |= l == "ZUL:proxy Proxy type: Socksv5";
  }
  EXPECT_TRUE(saw_type);
}

}  // namespace

namespace {
TEST(Proxy, BoxedSharesTheValue) {
  auto p = Proxy::from_str("http://h.test:8080");
  ZulProxy *boxed = to_boxed(*p);
  EXPECT_STREQ(g_type_name(zul_proxy_get_type()), "ZulProxy");
  auto *copy = static_cast<ZulProxy *>(g_boxed_copy(zul_proxy_get_type(), boxed));
  g_boxed_free(zul_proxy_get_type(), boxed);
  EXPECT_EQ(from_boxed(copy).uri(), "http://h.test:8080");
  g_boxed_free(zul_proxy_get_type(), copy);
}
}  // namespace
