// The connectors against a fake proxy (what no real proxy does on demand)
// and against real ones on loopback: tinyproxy, microsocks, stunnel in
// front of tinyproxy. Every captured log line and error text is searched
// for the secrets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "proxy_test_util.h"
#include "tls/platform/trust.h"
#include "wuk/net/proxy_https.h"
#include "support/peer_skip.hpp"

namespace wuk::net::testing {
namespace {

using namespace std::chrono_literals;

const std::string kUser = "alice";
const std::string kPass = "Sup3r-secret";
// The forms a secret could leak in: the password, and Basic's base64 of it.
std::vector<std::string> secret_forms() {
  std::string joined = kUser + ":" + kPass;
  return {kPass, base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(joined.data()), joined.size()))};
}

void expect_no_secret(LogCapture &logs, const std::string &error_text = {}) {
  for (auto &l : logs.lines())
    for (auto &s : secret_forms()) {
      EXPECT_EQ(l.message.find(s), std::string::npos) << l.message;
      EXPECT_EQ(l.message.find("NTLM TlRMTVNT"), std::string::npos) << l.message;
    }
  for (auto &s : secret_forms()) EXPECT_EQ(error_text.find(s), std::string::npos) << error_text;
}

Endpoint target(std::uint16_t port) { return Endpoint(ServerName(IpAddr::v4(127, 0, 0, 1)), port); }

// Reads the bytes back through the tunnel.
template <class S>
std::string echo_through(S &s, std::string text) {
  return run([&]() -> rt::Task<std::string> {
    auto w = rt::poll_fn([&](rt::Context &cx) {
      return s.poll_write(cx, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
    });
    co_await std::move(w);
    if constexpr (requires(rt::Context &cx) { s.poll_flush(cx); }) {
      auto f = rt::poll_fn([&](rt::Context &cx) { return s.poll_flush(cx); });
      co_await std::move(f);
    }
    std::string got;
    std::uint8_t buf[256];
    while (got.size() < text.size()) {
      auto r = rt::poll_fn([&](rt::Context &cx) { return s.poll_read(cx, std::span<std::uint8_t>(buf, sizeof buf)); });
      auto n = co_await std::move(r);
      if (n.is_err() || n.value() == 0) break;
      got.append(reinterpret_cast<const char *>(buf), n.value());
    }
    co_return got;
  }());
}

// After the proxy's answer, the fake relays to itself: it echoes.
void echo(int fd) {
  char b[1024];
  for (;;) {
    auto n = read(fd, b, sizeof b);
    if (n <= 0) return;
    send_all(fd, std::string_view(b, static_cast<std::size_t>(n)));
  }
}

std::string header_value(const std::string &head, const std::string &name) {
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

struct Recorded {
  std::mutex m;
  std::vector<std::pair<int, std::string>> heads;  // connection index, request head
  void add(int i, std::string h) {
    std::lock_guard g(m);
    heads.emplace_back(i, std::move(h));
  }
};

Result<TcpStream, IoError> http_connect(const ProxyConfig &c, Endpoint t, std::chrono::nanoseconds limit = 5s) {
  return run(HttpProxy(c, std::move(t)).connect(limit));
}

TEST(HttpProxyFake, OpenProxyNeedsNoCredentials) {
  Recorded rec;
  FakeServer proxy([&](int i, int fd) {
    rec.add(i, read_head(fd));
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    echo(fd);
  });
  LogCapture logs;
  auto cfg = config_for(ProxyProtocol::Http, proxy.port(), std::pair(kUser, kPass));
  auto s = http_connect(cfg, Endpoint::parse("[2001:db8::1]:8443").value());
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  EXPECT_EQ(echo_through(s.value(), "ping"), "ping");
  ASSERT_EQ(rec.heads.size(), 1u);
  EXPECT_TRUE(rec.heads[0].second.starts_with("CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n"));
  EXPECT_EQ(header_value(rec.heads[0].second, "Host"), "[2001:db8::1]:8443");
  EXPECT_EQ(header_value(rec.heads[0].second, "User-Agent"), "WUK/1.0");
  EXPECT_EQ(header_value(rec.heads[0].second, "Proxy-Connection"), "Keep-Alive");
  EXPECT_EQ(header_value(rec.heads[0].second, "Proxy-Authorization"), "");
  EXPECT_TRUE(logs.has("Proxy connected without credentials"));
  EXPECT_TRUE(logs.has("Proxy credentials: yes"));
  expect_no_secret(logs);
}

struct FailCase {
  const char *name;
  std::string answer;
  bool with_credentials;
  IoErrorKind kind;
  std::string text;
  int connections;
};

TEST(HttpProxyFake, RefusalsAndFailedSchemes) {
  using namespace std::string_literals;
  std::vector<FailCase> cases = {
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, IoErrorKind::ConnectionRefused,
       "proxy refused connect (code: 403 Forbidden)", 1},
      {"407 without offer", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, IoErrorKind::PermissionDenied,
       "all authentication schemes failed", 1},
      {"407 Negotiate only", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n", true,
       IoErrorKind::PermissionDenied, "all authentication schemes failed", 1},
      {"407 Basic without credentials",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", false,
       IoErrorKind::PermissionDenied, "all authentication schemes failed", 1},
      {"407 Basic refused twice",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", true,
       IoErrorKind::PermissionDenied, "all authentication schemes failed", 2},
      {"200 with bytes after", "HTTP/1.1 200 OK\r\n\r\nhello", true, IoErrorKind::Other,
       "server sent unexpected data after proxy connect", 1},
      // A header whose name only starts with "Proxy-Authenticate" offers
      // nothing: no second connection tries Basic.
      {"407 Basic behind a NUL in the name",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate\0: Basic realm=\"p\"\r\n\r\n"s,
       true, IoErrorKind::PermissionDenied, "all authentication schemes failed", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer proxy([&](int, int fd) {
      read_head(fd);
      send_all(fd, c.answer);
    });
    LogCapture logs;
    auto cfg = c.with_credentials ? config_for(ProxyProtocol::Http, proxy.port(), std::pair(kUser, kPass))
                                  : config_for(ProxyProtocol::Http, proxy.port());
    auto r = http_connect(cfg, target(443));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(proxy.connections(), c.connections);
    EXPECT_TRUE(logs.has("Proxy connection failed: " + c.text));
    expect_no_secret(logs, r.error().display());
  }
}

TEST(HttpProxyFake, BasicAloneOverPlainIsSentAndLoggedOnce) {
  Recorded rec;
  FakeServer proxy([&](int i, int fd) {
    auto h = read_head(fd);
    rec.add(i, h);
    if (header_value(h, "Proxy-Authorization").empty()) {
      send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    echo(fd);
  });
  LogCapture logs;
  auto cfg = config_for(ProxyProtocol::Http, proxy.port(), std::pair(std::string("dom:al"), kPass));
  auto s = http_connect(cfg, target(443));
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  ASSERT_EQ(rec.heads.size(), 2u);
  std::string joined = "dom:al:" + kPass;
  EXPECT_EQ(header_value(rec.heads[1].second, "Proxy-Authorization"),
            "Basic " + base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(joined.data()), joined.size())));
  int warnings = 0;
  for (auto &l : logs.lines())
    if (l.message.starts_with("The proxy offers only Basic authentication")) ++warnings;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logs.has("Proxy connected with Basic authentication"));
  for (auto &l : logs.lines()) EXPECT_EQ(l.message.find(kPass), std::string::npos) << l.message;
}

// The published example's challenge message.
std::string ntlm_challenge_b64() {
  std::vector<std::uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                                 0x33, 0x82, 0x8a, 0xe2, 1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 0,
                                 4, 0, 4, 0, 48, 0, 0, 0, 0, 0, 0, 0};
  return base64_encode(m);
}

TEST(HttpProxyFake, NtlmPreferredOverBasicOnPlainAndRunsOnOneConnection) {
  Recorded rec;
  FakeServer proxy([&](int i, int fd) {
    for (;;) {
      auto h = read_head(fd);
      if (h.empty()) return;
      rec.add(i, h);
      auto auth = header_value(h, "Proxy-Authorization");
      if (auth.empty()) {
        send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                     "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      if (auth.starts_with("Basic")) {
        send_all(fd, "HTTP/1.1 500 Basic must not come\r\n\r\n");
        return;
      }
      auto token = base64_decode_strict(auth.substr(5)).value();
      if (token[8] == 1) {
        send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + ntlm_challenge_b64() +
                         "\r\nContent-Length: 5\r\n\r\nabcde");
        continue;
      }
      send_all(fd, token[8] == 3 ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 400 Bad\r\n\r\n");
      echo(fd);
      return;
    }
  });
  LogCapture logs;
  auto cfg = config_for(ProxyProtocol::Http, proxy.port(), std::pair("EXAMPLE\\" + kUser, kPass));
  auto s = http_connect(cfg, target(443));
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  EXPECT_EQ(echo_through(s.value(), "tunnel"), "tunnel");
  ASSERT_EQ(rec.heads.size(), 3u);
  EXPECT_EQ(rec.heads[0].first, 0);
  EXPECT_EQ(rec.heads[1].first, 1);
  EXPECT_EQ(rec.heads[2].first, 1);  // type-3 on the type-1 connection
  for (auto &[i, h] : rec.heads) EXPECT_EQ(header_value(h, "Proxy-Authorization").find("Basic"), std::string::npos);
  EXPECT_TRUE(logs.has("Trying Ntlm authentication"));
  EXPECT_FALSE(logs.has("Trying Basic authentication"));
  EXPECT_TRUE(logs.has("Proxy connected with Ntlm authentication"));
  expect_no_secret(logs);
}

// The 407 before the type-3 request is kept with its connection: its body
// must be skipped exactly, or the type-3 answer would be read from the
// middle of it. A body whose length is not plainly given fails the attempt.
TEST(HttpProxyFake, NtlmChallengeBodyLengths) {
  using namespace std::string_literals;
  struct BodyCase {
    const char *name;
    std::string tail;  // the type-2 answer after its challenge header
    bool connects;
    std::string why;  // the NTLM attempt's error otherwise
  };
  const BodyCase cases[] = {
      {"length", "\r\nContent-Length: 5\r\n\r\nabcde", true, ""},
      {"the same length twice", "\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", true, ""},
      {"leading zeros", "\r\nContent-Length: 005\r\n\r\nabcde", true, ""},
      {"a NUL after the digits", "\r\nContent-Length: 5\0 9\r\n\r\nabcde"s, false, "invalid Content-Length"},
      {"a sign", "\r\nContent-Length: +5\r\n\r\nabcde", false, "invalid Content-Length"},
      {"differing lengths", "\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\nabcde", false,
       "differing Content-Length values"},
      {"chunked", "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", false,
       "407 body with a transfer coding on a kept connection"},
      {"a coding before chunked, and a length", "\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\nabcde",
       false, "407 body with a transfer coding on a kept connection"},
      {"chunked behind a NUL", "\r\nTransfer-Encoding: chunked\0x\r\nContent-Length: 5\r\n\r\nabcde"s, false,
       "407 body with a transfer coding on a kept connection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer proxy([&](int, int fd) {
      for (;;) {
        auto h = read_head(fd);
        if (h.empty()) return;
        auto auth = header_value(h, "Proxy-Authorization");
        if (auth.empty()) {
          send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n");
          return;
        }
        auto token = base64_decode_strict(auth.substr(5)).value();
        if (token[8] == 1) {
          send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + ntlm_challenge_b64() +
                           c.tail);
          continue;
        }
        send_all(fd, token[8] == 3 ? "HTTP/1.1 200 OK\r\n\r\n" : "HTTP/1.1 400 Bad\r\n\r\n");
        echo(fd);
        return;
      }
    });
    LogCapture logs;
    auto r = http_connect(config_for(ProxyProtocol::Http, proxy.port(), std::pair("EXAMPLE\\" + kUser, kPass)), target(443));
    if (c.connects) {
      ASSERT_TRUE(r.is_ok()) << r.error().display();
      EXPECT_EQ(echo_through(r.value(), "tunnel"), "tunnel");
      continue;
    }
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "all authentication schemes failed");
    EXPECT_TRUE(logs.has("Ntlm authentication failed, moving to next authentication scheme, if any. Error was: "
                         "HTTP CONNECT failed: " + c.why));
  }
}

TEST(HttpProxyFake, TimeOutWhileProxyHoldsItsAnswer) {
  FakeServer proxy([&](int, int fd) {
    read_head(fd);
    hold_silently(fd, 600ms);
  });
  auto cfg = config_for(ProxyProtocol::Http, proxy.port());
  auto r = http_connect(cfg, target(443), 200ms);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().display(), "connect HTTP tunnel timed-out");
}

// ---- SOCKS5 -------------------------------------------------------------------------

// A scripted SOCKS5 proxy: method choice, optional auth status, reply code.
struct SocksScript {
  std::uint8_t method = 0;
  std::uint8_t auth_status = 0;
  std::uint8_t reply = 0;
  std::uint8_t atyp = 1;
};

struct SocksSeen {
  std::mutex m;
  std::string hello, auth, request;
};

std::unique_ptr<FakeServer> socks_fake(SocksScript sc, SocksSeen &seen) {
  return std::make_unique<FakeServer>([sc, &seen](int, int fd) {
    auto hello = read_n(fd, 2);
    if (hello.size() < 2) return;
    hello += read_n(fd, static_cast<std::uint8_t>(hello[1]));
    {
      std::lock_guard g(seen.m);
      seen.hello = hello;
    }
    send_all(fd, std::string{5, static_cast<char>(sc.method)});
    if (sc.method == 2) {
      auto a = read_n(fd, 2);
      a += read_n(fd, static_cast<std::uint8_t>(a[1]));
      auto pl = read_n(fd, 1);
      a += pl + read_n(fd, static_cast<std::uint8_t>(pl[0]));
      {
        std::lock_guard g(seen.m);
        seen.auth = a;
      }
      send_all(fd, std::string{1, static_cast<char>(sc.auth_status)});
      if (sc.auth_status) return;
    }
    if (sc.method != 0 && sc.method != 2) return;
    auto req = read_n(fd, 4);
    if (req.size() < 4) return;
    std::size_t rest = req[3] == 1 ? 6 : req[3] == 4 ? 18 : 0;
    if (req[3] == 3) {
      auto l = read_n(fd, 1);
      req += l;
      rest = static_cast<std::uint8_t>(l[0]) + 2u;
    }
    req += read_n(fd, rest);
    {
      std::lock_guard g(seen.m);
      seen.request = req;
    }
    std::string reply{5, static_cast<char>(sc.reply), 0, static_cast<char>(sc.atyp)};
    reply += std::string(sc.atyp == 4 ? 18 : 6, '\0');
    send_all(fd, reply);
    if (sc.reply == 0) echo(fd);
  });
}

TEST(Socks5Fake, ReplyCodes) {
  const char *texts[] = {"General SOCKS server failure", "Connection not allowed by ruleset", "Network unreachable",
                         "Host unreachable", "Connection refused", "TTL expired", "Command not supported",
                         "Address type not supported"};
  for (int code = 1; code <= 8; ++code) {
    SocksSeen seen;
    auto proxy = socks_fake({0, 0, static_cast<std::uint8_t>(code)}, seen);
    auto cfg = config_for(ProxyProtocol::Socks5, proxy->port());
    auto r = run(Socks5Proxy(cfg).connect(target(443), 5s));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().display(), std::string("connect SOCKS5 tunnel error: ") + texts[code - 1]);
  }
}

TEST(Socks5Fake, AddressesMethodsAndAuthentication) {
  {
    // A name goes to the proxy unresolved; no credentials offer method 0 only.
    SocksSeen seen;
    auto proxy = socks_fake({0, 0, 0}, seen);
    auto cfg = config_for(ProxyProtocol::Socks5, proxy->port());
    auto s = run(Socks5Proxy(cfg).connect(Endpoint::parse("server.example:8443").value(), 5s));
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    EXPECT_EQ(echo_through(s.value(), "x"), "x");
    EXPECT_EQ(seen.hello, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(seen.request, std::string("\x05\x01\x00\x03\x0eserver.example\x20\xfb", 21));
  }
  {
    // IPv6 target; credentials but the proxy wants none: nothing is sent.
    SocksSeen seen;
    auto proxy = socks_fake({0, 0, 0, 4}, seen);
    auto cfg = config_for(ProxyProtocol::Socks5, proxy->port(), std::pair(kUser, kPass));
    auto s = run(Socks5Proxy(cfg).connect(Endpoint::parse("[::1]:80").value(), 5s));
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    EXPECT_EQ(seen.hello, std::string("\x05\x02\x00\x02", 4));
    EXPECT_TRUE(seen.auth.empty());
    EXPECT_EQ(seen.request.substr(0, 4), std::string("\x05\x01\x00\x04", 4));
    EXPECT_EQ(seen.request.size(), 22u);
  }
  {
    // A user name without a password offers no authentication.
    SocksSeen seen;
    auto proxy = socks_fake({0, 0, 0}, seen);
    auto cfg = config_for(ProxyProtocol::Socks5, proxy->port(), std::pair(kUser, std::string()));
    auto s = run(Socks5Proxy(cfg).connect(target(1), 5s));
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    EXPECT_EQ(seen.hello, std::string("\x05\x01\x00", 3));
  }
  struct Bad {
    const char *name;
    SocksScript script;
    std::optional<std::pair<std::string, std::string>> creds;
    std::string text;
  };
  std::vector<Bad> bad = {
      {"auth without credentials", {2, 0, 0}, std::nullopt, "Authorization required"},
      {"auth refused", {2, 1, 0}, std::pair(kUser, kPass), "Password auth failure, code: 1"},
      {"no acceptable method", {0xFF, 0, 0}, std::nullopt, "No acceptable auth methods"},
      {"unknown method", {1, 0, 0}, std::nullopt, "Unknown auth method"},
      {"long user", {0, 0, 0}, std::pair(std::string(256, 'u'), kPass),
       "Invalid auth values: username length should between 1 to 255"},
      {"bad address type", {0, 0, 0, 9}, std::nullopt, "Unknown address type"},
  };
  LogCapture logs;
  for (auto &b : bad) {
    SCOPED_TRACE(b.name);
    SocksSeen seen;
    auto proxy = socks_fake(b.script, seen);
    auto cfg = b.creds ? config_for(ProxyProtocol::Socks5, proxy->port(), b.creds) : config_for(ProxyProtocol::Socks5, proxy->port());
    auto r = run(Socks5Proxy(cfg).connect(target(1), 5s));
    ASSERT_TRUE(r.is_err());
    EXPECT_EQ(r.error().display(), "connect SOCKS5 tunnel error: " + b.text);
    if (b.text.starts_with("Invalid auth")) { EXPECT_TRUE(seen.hello.empty()); }
    expect_no_secret(logs, r.error().display());
  }
}

TEST(Socks5Fake, TimesOutWhenProxyIsSilent) {
  FakeServer proxy([](int, int fd) {
    read_n(fd, 3);
    hold_silently(fd, 500ms);
  });
  auto cfg = config_for(ProxyProtocol::Socks5, proxy.port());
  auto r = run(Socks5Proxy(cfg).connect(target(1), 150ms));
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().display(), "connect SOCKS5 tunnel timed-out");
}

// ---- real proxies -------------------------------------------------------------------

std::unique_ptr<Process> start_tinyproxy(const std::filesystem::path &dir, std::uint16_t port, bool basic) {
  std::ofstream conf(dir / "tinyproxy.conf");
  conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
       << "LogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\nPidFile \""
       << (dir / "tinyproxy.pid").string() << "\"\n";
  if (basic) conf << "BasicAuth " << kUser << " " << kPass << "\n";
  conf.close();
  return std::make_unique<Process>(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                                   dir.string());
}

TEST(RealProxies, TinyproxyWithAndWithoutBasic) {
  if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/proxy.txt)");
  auto dir = temp_dir("tinyproxy");
  auto target_server = echo_server();
  for (bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "BasicAuth" : "open");
    auto port = free_port();
    auto p = start_tinyproxy(dir, port, basic);
    ASSERT_TRUE(wait_listening(port)) << "tinyproxy did not start";
    LogCapture logs;
    auto cfg = basic ? config_for(ProxyProtocol::Http, port, std::pair(kUser, kPass)) : config_for(ProxyProtocol::Http, port);
    auto s = http_connect(cfg, target(target_server->port()));
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    EXPECT_EQ(echo_through(s.value(), "through tinyproxy"), "through tinyproxy");
    EXPECT_TRUE(logs.has(basic ? "Proxy connected with Basic authentication" : "Proxy connected without credentials"));
    expect_no_secret(logs);
    if (basic) {
      auto wrong = config_for(ProxyProtocol::Http, port, std::pair(kUser, std::string("wrong")));
      auto r = http_connect(wrong, target(target_server->port()));
      ASSERT_TRUE(r.is_err());
      EXPECT_EQ(r.error().display(), "all authentication schemes failed");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(RealProxies, MicrosocksWithAndWithoutPassword) {
  if (!have_program("microsocks")) ZUL_SKIP_WITHOUT_PEER("microsocks is not installed (scripts/deps/tests/proxy.txt)");
  auto target_server = echo_server();
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "password" : "open");
    auto port = free_port();
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", kUser, "-P", kPass});
    Process p(argv);
    ASSERT_TRUE(wait_listening(port)) << "microsocks did not start";
    LogCapture logs;
    auto cfg = auth ? config_for(ProxyProtocol::Socks5, port, std::pair(kUser, kPass)) : config_for(ProxyProtocol::Socks5, port);
    auto s = run(Socks5Proxy(cfg).connect(target(target_server->port()), 5s));
    ASSERT_TRUE(s.is_ok()) << s.error().display();
    EXPECT_EQ(echo_through(s.value(), "through socks"), "through socks");
    expect_no_secret(logs);
    if (auth) {
      auto wrong = config_for(ProxyProtocol::Socks5, port, std::pair(kUser, std::string("wrong")));
      auto r = run(Socks5Proxy(wrong).connect(target(target_server->port()), 5s));
      ASSERT_TRUE(r.is_err());
      EXPECT_TRUE(r.error().display().starts_with("connect SOCKS5 tunnel error: ")) << r.error().display();
    }
  }
}

std::string file_text(const std::filesystem::path &p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class SquidStart { Accepting, Ended, TimedOut };

// Squid's own word that it has the port, from its log. A connection that
// succeeds is no proof: another program may have taken the port between
// free_port() and squid's bind (squid then ends with "Unable to open HTTP
// Socket"), and a CONNECT sent there waits for an answer that never comes.
// The line is written once the port is bound, before squid listens on it.
SquidStart wait_squid_accepting(const std::filesystem::path &log, std::uint16_t port, Process &squid,
                                std::chrono::milliseconds limit) {
  const std::string local = " local=127.0.0.1:" + std::to_string(port) + " ";
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream lines(file_text(log));
    for (std::string l; std::getline(lines, l);)
      if (l.find("Accepting HTTP Socket connections at ") != std::string::npos && l.find(local) != std::string::npos)
        return SquidStart::Accepting;
    if (!squid.running()) return SquidStart::Ended;
    if (std::chrono::steady_clock::now() >= end) return SquidStart::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(RealProxies, SquidOpenProxy) {
  if (!have_program("squid")) ZUL_SKIP_WITHOUT_PEER("squid is not installed (scripts/deps/tests/proxy.txt)");
  auto dir = temp_dir("squid");
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  auto target_server = echo_server();
  // A port taken before squid binds it ends squid: it is started again on
  // another one.
  std::unique_ptr<Process> squid;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && !squid; ++attempt) {
    port = free_port();
    {
      std::ofstream conf(dir / "squid.conf");
      conf << "http_port 127.0.0.1:" << port << "\npid_filename " << (dir / "squid.pid").string()
           << "\ncache deny all\ncache_mem 8 MB\ncache_log " << (dir / "cache.log").string()
           << "\naccess_log none\ncache_store_log none\ncoredump_dir " << dir.string()
           << "\nacl local src 127.0.0.1\nhttp_access allow local\nhttp_access deny all\nshutdown_lifetime 0 seconds\n";
    }
    std::filesystem::remove(dir / "cache.log");
    auto started = std::make_unique<Process>(std::vector<std::string>{"squid", "-N", "-f", (dir / "squid.conf").string()},
                                             dir.string());
    auto state = wait_squid_accepting(dir / "cache.log", port, *started, std::chrono::milliseconds(10000));
    if (state == SquidStart::Accepting) squid = std::move(started);
    if (state == SquidStart::TimedOut) break;
  }
  ASSERT_NE(squid, nullptr) << "squid did not start:\n" << file_text(dir / "cache.log");
  ASSERT_TRUE(wait_listening(port, std::chrono::milliseconds(10000))) << "squid does not listen";
  auto cfg = config_for(ProxyProtocol::Http, port);
  auto s = http_connect(cfg, target(target_server->port()));
  ASSERT_TRUE(s.is_ok()) << s.error().display();
  EXPECT_EQ(echo_through(s.value(), "through squid"), "through squid");
  squid.reset();
  std::filesystem::remove_all(dir);
}

std::string stunnel_binary() {
  if (have_program("stunnel4")) return "stunnel4";
  if (have_program("stunnel")) return "stunnel";
  return {};
}

// stunnel terminates TLS for the proxy and hands the bytes to tinyproxy.
TEST(RealProxies, HttpsProxyThroughStunnelAndTinyproxy) {
  if (!have_program("tinyproxy")) ZUL_SKIP_WITHOUT_PEER("tinyproxy is not installed (scripts/deps/tests/proxy.txt)");
  if (stunnel_binary().empty()) ZUL_SKIP_WITHOUT_PEER("stunnel4 is not installed (scripts/deps/tests/proxy.txt)");
  tls::platform::set_trust_anchors_for_testing(WUK_PROXY_PKI_DIR "/ca.pem");
  auto dir = temp_dir("stunnel");
  auto target_server = echo_server();
  auto tiny_port = free_port();
  auto tiny = start_tinyproxy(dir, tiny_port, true);
  ASSERT_TRUE(wait_listening(tiny_port)) << "tinyproxy did not start";
  for (const char *cert : {"server", "self"}) {
    SCOPED_TRACE(cert);
    auto tls_port = free_port();
    {
      std::ofstream conf(dir / "stunnel.conf");
      conf << "foreground = yes\npid =\noutput = " << (dir / "stunnel.log").string() << "\n[proxy]\naccept = 127.0.0.1:" << tls_port << "\nconnect = 127.0.0.1:" << tiny_port
           << "\ncert = " WUK_PROXY_PKI_DIR "/" << cert << ".pem\nkey = " WUK_PROXY_PKI_DIR "/" << cert << ".key\n";
    }
    Process st({stunnel_binary(), (dir / "stunnel.conf").string()}, dir.string());
    ASSERT_TRUE(wait_listening(tls_port)) << "stunnel did not start";
    LogCapture logs;
    auto cfg = ProxyConfig::builder(ProxyProtocol::Https, Endpoint::parse("localhost:" + std::to_string(tls_port)).value(),
                                    SocketAddr(IpAddr::v4(127, 0, 0, 1), tls_port))
                   .with_proxy_credentials(
                       ProxyCredentials::with_username_and_password(kUser, tls::secret_string(std::string(kPass))).value());
    auto s = run(HttpsProxy::builder(cfg).with_target(target(target_server->port())).build().connect(5s));
    if (std::string(cert) == "server") {
      ASSERT_TRUE(s.is_ok()) << s.error().display();
      EXPECT_EQ(echo_through(s.value(), "inside TLS"), "inside TLS");
      EXPECT_TRUE(logs.has("Proxy connected with Basic authentication"));
      // The proxy's certificate check logs inside the proxy's span.
      bool in_span = false;
      for (const auto &l : logs.lines())
        if (l.message == "Certificate validation against server name: 'localhost'")
          in_span = l.span.find("HttpsProxy") != std::string::npos;
      EXPECT_TRUE(in_span);
    } else {
      // A proxy certificate the platform does not trust ends the call.
      ASSERT_TRUE(s.is_err());
      EXPECT_TRUE(s.error().display().starts_with("TLS handshake failed")) << s.error().display();
    }
    expect_no_secret(logs);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wuk::net::testing
