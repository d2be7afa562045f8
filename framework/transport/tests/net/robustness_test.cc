// Bad input never crashes the parsers: seeded mutations of valid URLs and
// endpoint texts (bytes inserted, dropped, replaced, including NUL, high
// bytes and the URL delimiters) go through every parser of the names layer,
// and whatever they accept serialises to a text they accept again.
#include <gtest/gtest.h>

#include <random>

#include "wuk/net/names.h"
#include "wuk/net/socket.h"
#include "wuk/net/unix.h"

using namespace wuk::net;

namespace {

std::string mutate(std::string s, std::mt19937 &rng) {
  static const char alphabet[] = ":/?#[]@%.\\ \t\n\x00\x7f\xc3\xbc\xff-_+0123456789abcxX";
  std::uniform_int_distribution<int> op(0, 3), ch(0, sizeof alphabet - 2);
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0: s.insert(s.begin() + static_cast<long>(at), alphabet[ch(rng)]); break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 2:
        if (at < s.size()) s[at] = alphabet[ch(rng)];
        break;
      default: s.insert(at, s.substr(0, at)); break;
    }
  }
  return s;
}

TEST(Robustness, MutatedTextsNeverBreakTheParsers) {
  const char *seeds[] = {"https://user:pw@Host.Test:8443/a/../b?q#f", "wss://[::1]:443/", "quic://h.test:9",
                         "http://0x7f.1/", "file:///C|/x", "host.test:443", "[::1]:8443", "bücher.test:80",
                         "*.host.test", "127.0.0.1:0", "[fe80::1%4]:80", "foo://a/b"};
  std::mt19937 rng(20261217);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = mutate(seeds[i % std::size(seeds)], rng);
    auto url = Url::parse(text);
    if (url.is_ok()) {
      ++accepted;
      auto again = Url::parse(url.value().serialize());
      ASSERT_TRUE(again.is_ok()) << "'" << text << "' -> '" << url.value().serialize() << "'";
      EXPECT_EQ(again.value().serialize(), url.value().serialize());
      (void)Endpoint::parse_url(url.value());
      (void)SanitizedUrl(url.value()).debug();
    }
    auto e = Endpoint::parse(text);
    if (e.is_ok()) {
      EXPECT_TRUE(Endpoint::parse(e.value().to_string()).is_ok()) << text;
    }
    (void)ServerName::parse(text);
    (void)DomainName<WildcardAllowed>::parse(text);
    (void)BindSocketAddr::parse(text);
    (void)UnixSocketName::parse(text).into_absolute();
  }
  EXPECT_GT(accepted, 1000);
}

}  // namespace
