// Feeds an HTTP proxy's bytes, cut into arbitrary reads, to the CONNECT
// conversation's steps on one kept connection, as NTLM drives them: a
// request and its answer head, the 407 answer's body skipped, then the next
// request and its answer head.
//
// Input: a reads byte (seeding the read lengths from a table of small and
// large reads), then the proxy's bytes. Invariants: a skipped body leaves the
// connection exactly after it: after the first head, plus the Content-Length
// when there is one (the same plain digits in every field, no transfer
// coding; any other 407 is refused with a reason), so the next head read is
// the one that starts there; nothing is read past the bytes a step needs
// but what a read brought along, which stays for the next step; every
// request is written whole.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_proxy_407_body_fuzzer, seeds in framework/transport/fuzz/proxy_407_body_corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "proxy/http_tunnel.h"

using namespace wuk;
using namespace wuk::net::proxy_detail;
using wuk::net::HttpResponseHead;

namespace {

constexpr std::size_t kReads[16] = {1, 1, 2, 3, 5, 8, 13, 64, 255, 700, 1024, 4096, 9000, 16384, 40000, 70000};

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The proxy's side of the connection: its bytes come in reads of the lengths
// the input chooses, then the end of the stream; what the client writes is
// counted. It never makes the caller wait.
struct ScriptedProxy {
  std::string_view bytes;
  std::size_t pos = 0;
  std::uint32_t seed;
  std::size_t written = 0;

  rt::Poll<Result<std::size_t, std::error_code>> poll_read(rt::Context &, std::span<std::uint8_t> buf) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min({kReads[(seed >> 16) & 15], bytes.size() - pos, buf.size()});
    std::memcpy(buf.data(), bytes.data() + pos, n);
    pos += n;
    return Result<std::size_t, std::error_code>(n);
  }
  rt::Poll<Result<std::size_t, std::error_code>> poll_write(rt::Context &, std::span<const std::uint8_t> data) {
    // Short writes: at most 7 bytes at a time.
    const std::size_t n = std::min<std::size_t>(data.size(), 7);
    written += n;
    return Result<std::size_t, std::error_code>(n);
  }
};

// Runs a step to its end: the proxy never makes it wait.
template <class T>
T run(rt::Task<T> task) {
  rt::Waker waker;
  rt::Context cx(waker);
  auto p = task.poll(cx);
  if (p.is_pending()) fail("a step waits on a proxy that never makes it wait");
  return p.take();
}

// The length a kept 407 answer's body has by its head, or none when the head
// does not say it plainly.
std::optional<std::size_t> plain_body_length(const HttpResponseHead &h) {
  if (!h.values("Transfer-Encoding").empty()) return std::nullopt;
  const auto cl = h.values("Content-Length");
  if (cl.empty()) return 0;
  for (const auto &v : cl)
    if (v != cl.front()) return std::nullopt;
  const std::string &t = cl.front();
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Leading zeros are digits too; a length over 1 MiB is refused.
  const std::size_t digits = t.find_first_not_of('0');
  if (digits == std::string::npos) return 0;
  if (t.size() - digits > 7) return std::nullopt;
  const std::size_t n = std::stoul(t.substr(digits));
  if (n > (1u << 20)) return std::nullopt;
  return n;
}

// Where the answer head that starts at `from` ends (after its empty line).
std::optional<std::size_t> head_end(std::string_view bytes, std::size_t from) {
  const auto e = bytes.find("\r\n\r\n", from);
  if (e == std::string_view::npos) return std::nullopt;
  return e + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  ScriptedProxy proxy{std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1), 0,
                      data[0] * 2654435761u + 1};
  HttpConn<ScriptedProxy> conn{proxy, {}};
  // Where the connection stands in the proxy's bytes: read, less what waits
  // in `extra` for the next step.
  auto position = [&conn] { return conn.stream.pos - conn.extra.size(); };

  const std::string request = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
  auto first = run(exchange(conn, request));
  if (first.is_err()) return 0;
  if (conn.stream.written != request.size()) fail("the request was not written whole");
  const auto end1 = head_end(conn.stream.bytes, 0);
  if (!end1 || position() != *end1) fail("the first head did not end at its empty line");

  auto skipped = run(skip_body(conn, first.value()));
  const auto length = plain_body_length(first.value());
  if (skipped.is_err()) {
    if (skipped.error().display().empty()) fail("a body refused without a reason");
    // Refused for its head, or the proxy closed inside the body.
    if (length && *end1 + *length <= conn.stream.bytes.size()) fail("a plainly framed body was refused");
    return 0;
  }
  if (!length) fail("a body whose length is not plain was skipped");
  if (position() != *end1 + *length) fail("the body skipped was not the body's length");

  // The next answer is read from right after the body.
  auto second = run(exchange(conn, request));
  if (second.is_err()) return 0;
  const auto end2 = head_end(conn.stream.bytes, *end1 + *length);
  if (!end2 || position() != *end2) fail("the second head did not start after the body");
  const auto expected = parse_head(conn.stream.bytes.substr(*end1 + *length, *end2 - 2 - (*end1 + *length)));
  if (!expected || expected->status != second.value().status || expected->headers != second.value().headers)
    fail("the second head read is not the one after the body");
  return 0;
}
