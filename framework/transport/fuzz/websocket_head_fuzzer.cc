// Feeds arbitrary bytes to the opening handshake's HTTP head parser, both as
// the server's answer (client side) and as the client's request (acceptor
// side), and looks up the headers the handshake checks.
//
// The head is cut where the reader would cut it (the first empty line);
// without one, the whole input is parsed as is. Invariants: a parsed head
// has a version starting "HTTP/", a request a non-empty target, an answer a
// status of the three digits after the version and a space, followed by a
// space or the end of the line; every header name is a non-empty token, every
// value holds no control character but tab and no space or tab at either
// end; a header found by name is one of the parsed values.
//
// Build and run as the datagram fuzzer (see its header), target
// zul_websocket_head_fuzzer, seeds in framework/transport/fuzz/websocket_head_corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "wuk/websocket/handshake.h"

using namespace wuk::websocket;

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_tchar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether `status` is what the status line holds: the three digits after
// "HTTP/x.y ", then a space or the end of the line.
bool three_digits(std::string_view line, int status) {
  if (line.size() < 12 || (line.size() > 12 && line[12] != ' ')) return false;
  for (std::size_t i = 9; i < 12; ++i)
    if (line[i] < '0' || line[i] > '9') return false;
  return status == (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

void check_headers(const HttpHead &h) {
  for (const auto &[name, value] : h.headers) {
    if (name.empty()) fail("empty header name");
    for (char c : name)
      if (!is_tchar(c)) fail("header name with a character outside the token set");
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) fail("control character in a header value");
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
      fail("header value not trimmed");
  }
  for (std::string_view name : {"upgrade", "connection", "sec-websocket-key", "sec-websocket-accept",
                                "sec-websocket-version", "sec-websocket-extensions", "x-forwarded-for", "server"}) {
    const std::string *first = h.header(name);
    const std::string *last = h.last_header(name);
    if ((first == nullptr) != (last == nullptr)) fail("first and last lookups disagree");
    if (first && (first < &h.headers.front().second || last < first || last > &h.headers.back().second))
      fail("a found header is not one of the parsed ones");
  }
  (void)h.header_has_token("upgrade", "websocket");
  (void)h.header_has_token("connection", "upgrade");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::size_t end = find_head_end(std::span<const std::uint8_t>(data, size));
  if (end > size || (end != 0 && (end < 4 || std::string_view(reinterpret_cast<const char *>(data) + end - 4, 4) != "\r\n\r\n")))
    fail("head end not after an empty line");
  const std::string_view head(reinterpret_cast<const char *>(data), end != 0 ? end : size);

  auto request = parse_request_head(head);
  if (request.is_ok()) {
    const HttpHead &h = request.value();
    if (h.target.empty()) fail("request without a target");
    if (h.version.rfind("HTTP/", 0) != 0) fail("request version not HTTP/");
    check_headers(h);
  }
  auto answer = parse_response_head(head);
  if (answer.is_ok()) {
    const HttpHead &h = answer.value();
    if (!three_digits(head.substr(0, head.find("\r\n")), h.status)) fail("status not the line's three digits");
    if (h.version.rfind("HTTP/", 0) != 0) fail("answer version not HTTP/");
    check_headers(h);
  }
  return 0;
}
