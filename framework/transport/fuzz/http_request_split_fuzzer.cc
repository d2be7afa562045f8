// Feeds the same client bytes to the HTTPS server's request reader three
// times: whole, a byte at a time, and cut at random points, each run driven
// as a connection drives it (http_request_transcript.h). Invariant: the
// three transcripts (every request's method, target, version, fields and
// body, then how reading ended: refused with which status and reason, an
// upgrade with the bytes after it, the connection closed, or the end of the
// input) are the same. The reader's verdict must not depend on where TLS
// records or reads cut the bytes. One difference is allowed: a field
// section (a head, or the trailers after a chunked body) that is both over
// one of its limits and malformed is refused either way, but which of the
// two is found first depends on the cuts (llhttp checks each byte as it
// comes; the limits are checked on each piece of a field it hands over, and
// it hands one over at the end of every read: a field name's first byte
// read alone is a new field, over the count, before its next byte is
// found to be no token), so a refusal for a limit there counts as the same
// as another refusal at the same point. A head's limits are its 414 and
// 431; the trailers' are the field count and the head size they count on.
//
// Input: a seed byte for the random read lengths (from a table of small and
// large reads), then the client's bytes; the request fuzzer's seeds have the
// same form.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_http_request_split_fuzzer, seeds in
// framework/transport/fuzz/http_request_split_corpus and
// framework/transport/fuzz/http_request_corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http_request_transcript.h"

using wuk::http::detail::RequestReader;
using wuk::http::detail::transcript::read_requests;

namespace {

constexpr std::size_t kReads[16] = {1, 1, 2, 2, 3, 4, 5, 7, 8, 13, 16, 64, 255, 700, 4096, 20000};

// How a transcript ends when it ends with a refusal of a field section:
// where the refusal's reason starts (all before it must be the same in the
// runs compared) and whether the reason is one of the section's limits.
struct Refusal {
  std::size_t reason;
  bool over_limit;
};

std::optional<Refusal> refusal(const std::string &t) {
  const std::size_t line = t.rfind('\n') + 1;  // 0 when there is one line
  if (t.compare(line, 8, "refused ") == 0) {
    const std::size_t at = line + 8;
    return Refusal{at, t.compare(at, 4, "414:") == 0 || t.compare(at, 4, "431:") == 0};
  }
  // A body's refusal is the line's last words (the reason holds no quote).
  constexpr std::string_view kBody = "' body refused: ";
  const std::size_t body = t.rfind(kBody);
  if (body == std::string::npos || body < line) return std::nullopt;
  const std::string_view reason = std::string_view(t).substr(body + kBody.size());
  return Refusal{body + kBody.size(),
                 reason == "HPE_USER: too many header fields" || reason == "HPE_USER: request head too large"};
}

bool same_outcome(const std::string &a, const std::string &b) {
  if (a == b) return true;
  const auto ra = refusal(a), rb = refusal(b);
  if (!ra || !rb || ra->reason != rb->reason || a.compare(0, ra->reason, b, 0, rb->reason) != 0) return false;
  return ra->over_limit || rb->over_limit;
}

[[noreturn]] void differ(const char *run, const std::string &whole, const std::string &other) {
  std::fprintf(stderr, "read whole:\n%s\nread %s:\n%s\n", whole.c_str(), run, other.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  // Limits far below the server's (in the same order: target below head),
  // so that refusals are met often.
  const RequestReader::Limits limits{2048, 12, 300};

  const std::string whole = read_requests(input, limits, [] { return std::size_t{0}; });
  const std::string bytewise = read_requests(input, limits, [] { return std::size_t{1}; });
  if (!same_outcome(whole, bytewise)) differ("a byte at a time", whole, bytewise);
  const std::string cut = read_requests(input, limits, [&] {
    seed = seed * 1103515245u + 12345u;
    return kReads[(seed >> 16) & 15];
  });
  if (!same_outcome(whole, cut)) differ("cut at random points", whole, cut);
  return 0;
}
