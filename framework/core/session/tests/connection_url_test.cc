// Connection URLs: the table of fields, the refusals, the C record, and a
// differential test against Node's URL with the same decoding rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <zul/session/connection_url.hpp>
#include <zul/zul-connection-url.h>

#include "support/oracle.hpp"
#include "support/temp_dir.h"

using zul::session::ConnectionUrl;
using zul::session::try_percent_decode;

namespace {

using OptS = std::optional<std::string>;
using OptP = std::optional<std::uint16_t>;

struct UrlCase {
  const char *input;
  const char *host;
  OptP port;
  const char *path;
  const char *username;
  OptS password;
  OptS session_id;
};

TEST(ConnectionUrl, FieldsTable) {
  const UrlCase cases[] = {
      {"server", "server", std::nullopt, "", "", std::nullopt, std::nullopt},
      {"  server:8443#console  ", "server", 8443, "", "", std::nullopt, "console"},
      {"https://Server.Example", "server.example", 443, "/", "", std::nullopt, std::nullopt},
      {"http://server:80", "server", 80, "/", "", std::nullopt, std::nullopt},
      {"zul://[::1]:8443", "[::1]", 8443, "", "", std::nullopt, std::nullopt},
      {"zul://MixedCase:0/a%20b", "MixedCase", 0, "/a b", "", std::nullopt, std::nullopt},
      {"zul://us%40er:pa%3Ass@host", "host", std::nullopt, "", "us@er", "pa:ss", std::nullopt},
      {"zul://user@host", "host", std::nullopt, "", "user", std::nullopt, std::nullopt},
      {"zul://server#sess%FF", "server", std::nullopt, "", "", std::nullopt, "sess%FF"},
      {"zul://server#", "server", std::nullopt, "", "", std::nullopt, ""},
      {"zul://h%C3%A9st/p", "h\xC3\xA9st", std::nullopt, "/p", "", std::nullopt, std::nullopt},
      {"zul://h\xC3\xA9st", "h\xC3\xA9st", std::nullopt, "", "", std::nullopt, std::nullopt},
      {"\xE2\x80\x83server\xE3\x80\x80", "server", std::nullopt, "", "", std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    auto url = ConnectionUrl::from_str(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->session_id(), c.session_id);
  }
}

TEST(ConnectionUrl, QueryKeys) {
  auto url = ConnectionUrl::from_str(
      "zul://server/?authToken=a%2Bb+c&gatewayToken=g%26h&extensionData=%7B%7D&transport=quic"
      "&authToken=second&AuthToken=case&webPort=%2B8080&x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->auth_token(), "a+b c");
  EXPECT_EQ(url->gateway_token(), "g&h");
  EXPECT_EQ(url->extension_data(), "{}");
  EXPECT_EQ(url->transport(), "quic");
  EXPECT_EQ(url->web_port(), 8080);

  struct WebPort {
    const char *query;
    OptP expected;
  } ports[] = {{"webPort=70000&webPort=8443", std::nullopt}, {"webPort=%2B8080", 8080}, {"webPort=+8080", 8080}, {"webPort=65535", 65535},
               {"webPort=65536", std::nullopt},               {"webPort=", std::nullopt},  {"webPort=-1", std::nullopt},
               {"webPort=8%30", 80},                          {"webPort=0", 0},            {"webport=80", std::nullopt},
               {"webPort=1%202", std::nullopt},              {"webPort=++8080", std::nullopt},
               {"webPort=+%2B8080", std::nullopt},           {"webPort=+", std::nullopt},
               {"webPort=%2B", std::nullopt},                {"webPort=+8080+", std::nullopt}};
  for (const auto &p : ports) {
    SCOPED_TRACE(p.query);
    auto u = ConnectionUrl::from_str(std::string("zul://s?") + p.query);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->web_port(), p.expected);
  }
  auto none = ConnectionUrl::from_str("zul://s");
  EXPECT_EQ(none->auth_token(), std::nullopt);
  EXPECT_EQ(none->transport(), std::nullopt);
  // Invalid UTF-8 in a query value becomes U+FFFD.
  EXPECT_EQ(ConnectionUrl::from_str("zul://s?transport=%FFx")->transport(), "\xEF\xBF\xBDx");
}

TEST(ConnectionUrl, Refusals) {
  const char *refused[] = {"", "   ", "ftp://host", "HTTPS://host", "ws://server", "zul://host:70000",
                           "zul:///path", "a://b", "zul://[::1", "http://"};
  for (const char *text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ConnectionUrl::from_str(text).has_value());
    EXPECT_EQ(zul_connection_url_parse(text), nullptr);
  }
}

TEST(ConnectionUrl, RefusalsSayWhy) {
  struct Case {
    const char *text;
    const char *reason;
  };
  const Case cases[] = {
      {"  ", "empty address"},
      {"ftp://host", "unsupported scheme \"ftp\" (use zul://host:port)"},
      {"zul://host:70000", "invalid port number"},
      {"zul://[::1", "invalid IPv6 address"},
      {"zul:///path", "missing host"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ConnectionUrl::parse(c.text);
    ASSERT_TRUE(parsed.is_err());
    EXPECT_EQ(parsed.error(), c.reason);
  }
  EXPECT_EQ(ConnectionUrl::parse("desk.example.com:8443").value().host(), "desk.example.com");
}

TEST(ConnectionUrl, PercentDecode) {
  EXPECT_EQ(try_percent_decode("a%20b%zz%4"), "a b%zz%4");
  EXPECT_EQ(try_percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(try_percent_decode("x%FF"), "x%FF");
}

TEST(ConnectionUrl, CRecord) {
  ZulConnectionUrl *u = zul_connection_url_parse(" zul://me:p%3Aw@host:9/p?webPort=1&authToken=t#sid ");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(zul_connection_url_get_host(u), "host");
  EXPECT_EQ(zul_connection_url_get_port(u), 9);
  EXPECT_EQ(zul_connection_url_get_web_port(u), 1);
  EXPECT_STREQ(zul_connection_url_get_path(u), "/p");
  EXPECT_STREQ(zul_connection_url_get_username(u), "me");
  EXPECT_STREQ(zul_connection_url_get_password(u), "p:w");
  EXPECT_STREQ(zul_connection_url_get_session_id(u), "sid");
  EXPECT_STREQ(zul_connection_url_get_auth_token(u), "t");
  EXPECT_EQ(zul_connection_url_get_gateway_token(u), nullptr);
  EXPECT_EQ(zul_connection_url_get_extension_data(u), nullptr);
  EXPECT_EQ(zul_connection_url_get_transport(u), nullptr);
  auto *copy = static_cast<ZulConnectionUrl *>(g_boxed_copy(zul_connection_url_get_type(), u));
  zul_connection_url_free(u);
  EXPECT_STREQ(zul_connection_url_get_password(copy), "p:w");
  g_boxed_free(zul_connection_url_get_type(), copy);

  ZulConnectionUrl *plain = zul_connection_url_parse("server");
  EXPECT_EQ(zul_connection_url_get_port(plain), 0);
  EXPECT_STREQ(zul_connection_url_get_path(plain), "");
  EXPECT_STREQ(zul_connection_url_get_username(plain), "");
  EXPECT_EQ(zul_connection_url_get_password(plain), nullptr);
  zul_connection_url_free(plain);

  // A NUL from "%00" cuts the C text; the parse itself does not fail.
  ZulConnectionUrl *nul = zul_connection_url_parse("zul://s?transport=a%00b");
  ASSERT_NE(nul, nullptr);
  EXPECT_STREQ(zul_connection_url_get_transport(nul), "a");
  zul_connection_url_free(nul);
}

TEST(ConnectionUrlDeathTest, NullArguments) {
  EXPECT_DEATH(zul_connection_url_parse(nullptr), "assertion failed: !url.is_null\\(\\)");
  EXPECT_DEATH(zul_connection_url_get_host(nullptr), "assertion failed: !this.is_null\\(\\)");
}

// ---- differential test against Node's URL ----------------------------------------

std::string run_node(const std::string &script, const std::string &input_json) {
  zul::test::TempDir dir;
  const std::string script_path = dir / "oracle.js", input_path = dir / "input.json";
  zul::test::write_file(script_path, script);
  zul::test::write_file(input_path, input_json);
  auto result = zul::test::run_oracle({"node", script_path, input_path});
  return result ? result->out : std::string();
}

TEST(ConnectionUrl, MatchesNodeUrl) {
  if (std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_FAIL() << "node is missing: install the package nodejs (scripts/deps/tests/session.txt)";
  std::vector<std::string> inputs;
  const char *prefixes[] = {"", "zul://", "http://", "https://"};
  const char *users[] = {"", "u@", "u%3A1:p%40ss@", "us%FFer:@"};
  const char *hosts[] = {"Server", "10.0.0.1", "[::1]", "[0:0::0:1]", "b\xC3\xBC" "cher.test", "h%41st", "a.b.c"};
  const char *ports[] = {"", ":0", ":80", ":443", ":8443", ":65535"};
  const char *tails[] = {"",
                         "/",
                         "/p%20q/r",
                         "?authToken=a%2Bb+c&webPort=+80",
                         "?webPort=70000&webPort=1&transport=quic",
                         "#sess%FF",
                         "/x?gatewayToken=%26&extensionData=e%3D1&authToken=1&authToken=2#id%20x",
                         "#"};
  for (auto pre : prefixes)
    for (auto u : users)
      for (auto h : hosts)
        for (auto p : ports)
          for (auto t : tails) inputs.push_back(std::string(pre) + u + h + p + t);

  // Node's side applies the same scheme rule and decoding rules.
  const std::string script = R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
function dec(s) {
  const bytes = [];
  const b = Buffer.from(s, 'utf8');
  const hex = c => (c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102);
  for (let i = 0; i < b.length; i++) {
    if (b[i] === 37 && i + 2 < b.length && hex(b[i + 1]) && hex(b[i + 2])) {
      bytes.push(parseInt(String.fromCharCode(b[i + 1], b[i + 2]), 16)); i += 2;
    } else bytes.push(b[i]);
  }
  try { return new TextDecoder('utf-8', {fatal: true}).decode(Buffer.from(bytes)); } catch (e) { return s; }
}
const out = inputs.map(s0 => {
  let s = s0.trim();
  if (!(s.startsWith('zul://') || s.startsWith('http://') || s.startsWith('https://'))) {
    if (s.includes('://')) return null;
    s = 'zul://' + s;
  }
  let u;
  try { u = new URL(s); } catch (e) { return null; }
  if (u.hostname === '') return null;
  const defaults = {'http:': 80, 'https:': 443};
  const port = u.port !== '' ? Number(u.port) : (defaults[u.protocol] ?? null);
  const q = n => u.searchParams.get(n);
  // A plainly written leading "+" is the number's sign, not a blank.
  const rawPair = (u.search.slice(1).split('&').find(p => p !== '' && dec(p.split('=')[0].replace(/\+/g, ' ')) === 'webPort'));
  const rawWp = rawPair === undefined ? null : (rawPair.includes('=') ? rawPair.slice(rawPair.indexOf('=') + 1) : '');
  let wp = q('webPort');
  if (rawWp !== null && rawWp.startsWith('+')) wp = '+' + wp.slice(1);
  let webPort = null;
  if (wp !== null && /^\+?[0-9]+$/.test(wp) && Number(wp.replace('+', '')) <= 65535) webPort = Number(wp.replace('+', ''));
  return {host: dec(u.hostname), port, path: dec(u.pathname), username: dec(u.username),
          password: u.password === '' ? null : dec(u.password),
          session_id: u.hash === '' ? (u.href.endsWith('#') ? '' : null) : dec(u.hash.slice(1)),
          authToken: q('authToken'), gatewayToken: q('gatewayToken'), extensionData: q('extensionData'),
          transport: q('transport'), webPort};
});
process.stdout.write(JSON.stringify(out));
)JS";
  nlohmann::json in = inputs;
  auto text = run_node(script, in.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto expected = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(expected.is_array()) << "node gave no answer";
  ASSERT_EQ(expected.size(), inputs.size());
  auto opt = [](const std::optional<std::string> &s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  auto optp = [](const std::optional<std::uint16_t> &p) { return p ? nlohmann::json(*p) : nlohmann::json(); };
  int mismatches = 0;
  for (std::size_t i = 0; i < inputs.size() && mismatches < 10; ++i) {
    SCOPED_TRACE(inputs[i]);
    auto url = ConnectionUrl::from_str(inputs[i]);
    nlohmann::json ours;
    if (url)
      ours = {{"host", url->host()},
              {"port", optp(url->port())},
              {"path", url->path()},
              {"username", url->username()},
              {"password", opt(url->password())},
              {"session_id", opt(url->session_id())},
              {"authToken", opt(url->auth_token())},
              {"gatewayToken", opt(url->gateway_token())},
              {"extensionData", opt(url->extension_data())},
              {"transport", opt(url->transport())},
              {"webPort", optp(url->web_port())}};
    if (ours != expected[i]) {
      ++mismatches;
      ADD_FAILURE() << "ours " << ours.dump() << "\nnode " << expected[i].dump();
    }
  }
}

}  // namespace

extern "C" int zul_session_c_headers_check(void);
TEST(SessionCHeaders, UsableFromC) { EXPECT_EQ(zul_session_c_headers_check(), 1); }
