#include <gtest/gtest.h>

#include "platform/helpers.hpp"
#include "flow/auth_proxy_config.hpp"

namespace zul::viewer {
namespace {

TEST(ViewerHelpers, HostNames) {
  EXPECT_TRUE(is_ip_address("192.168.0.1"));
  EXPECT_TRUE(is_ip_address("::1"));
  EXPECT_TRUE(is_ip_address("[fe80::1]"));
  EXPECT_FALSE(is_ip_address("host.local"));
  EXPECT_FALSE(is_ip_address("[host]"));
  EXPECT_EQ(short_host("ws1.corp.local"), "ws1");
  EXPECT_EQ(short_host("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(short_host("plain"), "plain");
  EXPECT_EQ(punycode_host("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(punycode_host("b\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
  EXPECT_EQ(wrappable("abc"), "a\u200Bb\u200Bc");
  EXPECT_EQ(wrappable(""), "");
}

// A name made wrappable breaks only between the characters a person sees:
// a letter keeps its accent written as a mark after it (as a Mac's file
// system stores names), a flag its two letters, an emoji its skin tone and
// the emoji joined to it, a Hangul syllable its jamo.
TEST(ViewerHelpers, WrappableBreaksOnlyBetweenCharactersAsSeen) {
  const struct {
    const char *text, *wrapped;
  } cases[] = {
      {"e\u0301x", "e\u0301\u200Bx"},
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", "\U0001F1E9\U0001F1EA\u200B\U0001F1EB\U0001F1F7"},
      {"\U0001F44D\U0001F3FDa", "\U0001F44D\U0001F3FD\u200Ba"},
      {"\U0001F469\u200D\U0001F4BBx", "\U0001F469\u200D\U0001F4BB\u200Bx"},
      {"\u2764\uFE0Fa", "\u2764\uFE0F\u200Ba"},
      {"\u1100\u1161\u11A8\uAC00", "\u1100\u1161\u11A8\u200B\uAC00"},
      {"\u00e9t\u00e9", "\u00e9\u200Bt\u200B\u00e9"},
  };
  for (const auto &c : cases) EXPECT_EQ(wrappable(c.text), c.wrapped) << c.text;
}

// The host before ":port": an IPv6 address (scoped too) in brackets, as a
// person reads it and as a URL needs it.
// A name set into a title or an address keeps its own direction there, and
// only a right-to-left one needs the isolate.
TEST(ViewerHelpers, RightToLeftNamesIsolated) {
  EXPECT_EQ(bidi_isolated("box.example"), "box.example");
  EXPECT_EQ(bidi_isolated("\u00e9t\u00e9"), "\u00e9t\u00e9");
  EXPECT_EQ(bidi_isolated("\u05d3\u05e0\u05d9"), "\u2068\u05d3\u05e0\u05d9\u2069");          // Hebrew
  EXPECT_EQ(bidi_isolated("lab-\u0645\u062e\u062f\u0645"), "\u2068lab-\u0645\u062e\u062f\u0645\u2069");  // Arabic
  EXPECT_EQ(bidi_isolated(""), "");
  EXPECT_FALSE(has_right_to_left("\xff\xfe"));  // no UTF-8: nothing to isolate
}

TEST(ViewerHelpers, BracketedHostAndPort) {
  struct Case {
    const char *host;
    const char *shown, *in_url;
  };
  const Case cases[] = {
      {"::1", "[::1]", "[::1]"},
      {"[::1]", "[::1]", "[::1]"},
      {"2001:db8::5", "[2001:db8::5]", "[2001:db8::5]"},
      {"fe80::1%eth0", "[fe80::1%eth0]", "[fe80::1%25eth0]"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"host.example", "host.example", "host.example"},
      {"not:an:address", "not:an:address", "not:an:address"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bracketed_host(c.host), c.shown) << c.host;
    EXPECT_EQ(bracketed_host(c.host, true), c.in_url) << c.host;
  }
  EXPECT_EQ(host_and_port("::1", 8443), "[::1]:8443");
  EXPECT_EQ(host_and_port("h", 443), "h:443");
}

TEST(ViewerHelpers, TransferNamesAndTimes) {
  auto five = format_transfer_names("a\nb\nc\nd\ne");
  EXPECT_EQ(five.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(five.overflow, 2u);
  auto two = format_transfer_names("a\nb");
  EXPECT_EQ(two.names.size(), 2u);
  EXPECT_EQ(two.overflow, 0u);
  EXPECT_EQ(format_transfer_names("a\n").names, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(format_eta(3600), "1h left");
  EXPECT_EQ(format_eta(3725), "1h 2m left");
}

TEST(ViewerHelpers, ProxyTexts) {
  // The host and port only where the session goes through them: the
  // system's proxy keeps the stored manual ones (127.0.0.1:1080 by default)
  // but does not use them.
  const struct {
    std::uint32_t type;
    std::optional<std::string> host;
    const char *label;
  } cases[] = {
      {3, "h", "HTTP (h:3128)"}, {3, "", "HTTP"},      {2, "s", "SOCKS (s:3128)"},
      {4, "t", "HTTPS (t:3128)"}, {1, "127.0.0.1", "System"}, {1, std::nullopt, "System"},
  };
  for (const auto &c : cases) {
    ProxyConfig proxy;
    proxy.type = c.type;
    proxy.host = c.host;
    proxy.port = 3128;
    EXPECT_EQ(proxy_label(proxy), c.label) << c.type << " " << c.host.value_or("(none)");
  }
  EXPECT_EQ(transport_label(1), "QUIC");
  EXPECT_EQ(transport_label(0), "TCP");
}

// The framework's proxy types cross to the library by meaning.
TEST(ViewerHelpers, AuthProxyConfig) {
  const std::pair<std::uint32_t, zulauth::ProxyType> types[] = {
      {0, zulauth::ProxyType::None},  {1, zulauth::ProxyType::System}, {2, zulauth::ProxyType::Socks5},
      {3, zulauth::ProxyType::Http},  {4, zulauth::ProxyType::Https},  {9, zulauth::ProxyType::None},
  };
  for (auto [framework, library] : types) {
    ProxyConfig p;
    p.type = framework;
    EXPECT_EQ(auth_proxy_config(p).type, library) << framework;
  }
  ProxyConfig full;
  full.type = 2;
  full.host = "proxy";
  full.port = 1080;
  full.username = "u";
  full.password = "p";
  auto out = auth_proxy_config(full);
  EXPECT_EQ(out.host, "proxy");
  EXPECT_EQ(out.port, 1080);
  EXPECT_EQ(out.username, "u");
  EXPECT_EQ(out.password, "p");
  EXPECT_EQ(auth_proxy_config(ProxyConfig{}).port, std::nullopt);
}

TEST(ViewerHelpers, BoundedTexts) {
  EXPECT_EQ(bounded_text("short", 10), "short");
  EXPECT_EQ(bounded_text("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(bounded_text("abcdefghijk", 10), "abcdefg\u2026");
  // Never half a character: "é" is two bytes.
  EXPECT_EQ(bounded_text("abcdef\u00e9\u00e9\u00e9", 10), "abcdef\u2026");
  EXPECT_EQ(bounded_text(std::string_view("a\xff" "b", 3), 10), "a\ufffdb");
  const std::string huge(1000000, 'x');
  EXPECT_EQ(bounded_text(huge, 1000).size(), 1000u);
}

}  // namespace
}  // namespace zul::viewer

