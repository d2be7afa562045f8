// Feeds arbitrary text to every parser of the network layer's names: URLs,
// endpoints (from text and from URLs), server names, wildcard domain names,
// bind addresses and Unix socket names. Invariants: nothing crashes, an
// accepted URL serialises to a text that parses to the same serialisation,
// and a sanitised URL shows "[REDACTED]" in place of any password.
//
// Build as the other fuzzers of this folder (see datagram_reader_fuzzer.cc),
// target wuk_net_names_fuzzer. Seeds (net_names_corpus, replayed by the
// sanitizer stage): URLs with a password, an IPv6, an internationalised and
// a punycode host, a proxy URL, dot segments and a bad escape; endpoints
// (a port too large among them), an IPv4 server name, a wildcard, a label
// too long, bind addresses, an abstract and a path Unix socket name, empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wuk/net/names.h"
#include "wuk/net/socket.h"
#include "wuk/net/unix.h"

using namespace wuk::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto url = Url::parse(text);
  if (url.is_ok()) {
    std::string s = url.value().serialize();
    auto again = Url::parse(s);
    if (again.is_err() || again.value().serialize() != s) std::abort();
    (void)Endpoint::parse_url(url.value());
    if (url.value().password()) {
      auto hidden = SanitizedUrl(url.value()).url().password();
      if (hidden != std::optional<std::string>("%5BREDACTED%5D")) std::abort();
    }
  }
  (void)Endpoint::parse(text);
  (void)ServerName::parse(text);
  (void)DomainName<WildcardAllowed>::parse(text);
  (void)BindSocketAddr::parse(text);
  (void)UnixSocketName::parse(text).to_sock_addr();
  return 0;
}
