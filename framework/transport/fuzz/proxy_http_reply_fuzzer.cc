// Feeds arbitrary bytes to what reads an HTTP proxy's answer to CONNECT:
// the answer head, the challenges of a 407 (Proxy-Authenticate), the NTLM
// challenge in them (base64) and the NTLM challenge message it decodes to.
//
// The head is cut as the conversation cuts it (up to its first empty line,
// the final CR LF kept); without an empty line the input is taken as one
// head line by line. Invariants: a parsed status is the three digits after
// "HTTP/1.x " and before a space or the end of the line; no
// header holds a CR LF (a lone CR or LF stays in its value, where what reads
// the values refuses it), no value a space or tab at either end; strictly
// decoded base64 encodes back to the same text; a challenge message's
// target information lies inside it.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_proxy_http_reply_fuzzer, seeds in framework/transport/fuzz/proxy_http_reply_corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "proxy/replies/replies.h"
#include "wuk/net/proxy.h"

using namespace wuk::net;

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_challenge(std::span<const std::uint8_t> message) {
  auto c = proxy_detail::parse_ntlm_challenge(message);
  if (c.is_err()) return;
  const auto info = c.value().target_info;
  if (!info.empty() && (info.data() < message.data() || info.data() + info.size() > message.data() + message.size()))
    fail("target information outside the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const auto end = text.find("\r\n\r\n");
  if (end != std::string::npos) {
    text.resize(end + 2);
  } else if (!text.ends_with("\r\n")) {
    text += "\r\n";
  }
  auto head = proxy_detail::parse_head(text);
  // The challenge message alone, as the input itself.
  check_challenge({data, size});
  if (!head) return 0;
  const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
  if (line.size() < 12 || (line.size() > 12 && line[12] != ' ') ||
      head->status != (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'))
    fail("status not the line's three digits");
  (void)status_text(head->status);
  for (const auto &[name, value] : head->headers) {
    if (name.find("\r\n") != std::string::npos || value.find("\r\n") != std::string::npos)
      fail("line break inside a header");
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      fail("header value not trimmed");
  }
  (void)parse_http_proxy_auth_headers(*head);
  for (const auto &v : head->values("Proxy-Authenticate")) {
    (void)parse_http_proxy_auth_header(v);
    auto decoded = base64_decode_strict(v);
    if (decoded.is_ok() && base64_encode(decoded.value()) != v) fail("strict base64 does not encode back to itself");
  }
  auto challenge = extract_ntlm_type_2_challenge(*head);
  if (challenge.is_ok()) check_challenge(challenge.value());
  return 0;
}
