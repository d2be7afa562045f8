// Feeds arbitrary bytes to the reader of a SOCKS5 proxy's answers, as the
// tunnel reads them: exactly the bytes it wants, step after step.
//
// Input: a flags byte (bit 0: a password was offered), then the proxy's
// bytes. Invariants: it never wants more than its largest answer, never
// nothing before it is done or failed, asks for the credentials only when
// they were offered and at most once, for the request once, and finishes in
// at most six reads.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_socks5_reply_fuzzer, seeds in framework/transport/fuzz/socks5_reply_corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "proxy/replies/socks5_replies.h"

using wuk::net::proxy_detail::Socks5Replies;

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  const bool offered = data[0] & 1;
  std::size_t pos = 1;
  Socks5Replies replies(offered);
  int reads = 0, credentials = 0, requests = 0;
  for (;;) {
    const std::size_t want = replies.want();
    if (want == 0) fail("wants nothing before it is done");
    if (want > Socks5Replies::kMaxWant) fail("wants more than its largest answer");
    if (want > size - pos) break;
    if (++reads > 6) fail("more than six reads");
    auto next = replies.take({data + pos, want});
    pos += want;
    if (next.is_err()) {
      if (next.error().empty()) fail("error without a description");
      if (replies.want() != 0) fail("wants more after an error");
      break;
    }
    if (next.value() == Socks5Replies::Next::Done) {
      if (requests != 1) fail("done without the request sent once");
      if (replies.want() != 0) fail("wants more once done");
      break;
    }
    if (next.value() == Socks5Replies::Next::SendCredentials && (!offered || ++credentials > 1 || requests))
      fail("asks for credentials not offered, twice, or after the request");
    if (next.value() == Socks5Replies::Next::SendRequest && ++requests > 1) fail("asks for the request twice");
  }
  return 0;
}
