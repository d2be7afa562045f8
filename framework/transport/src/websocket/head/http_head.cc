// The HTTP/1.1 head of the opening handshake, as either side receives it:
// the server's answer on the client side, the client's request on the
// acceptor's. Only text parsing here (no I/O, no TLS), in a target of its
// own so that its fuzz target links only the parser.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "http/status_line/status_line.h"
#include "websocket/head/head_text.h"
#include "wuk/websocket/handshake.h"
#include "zul/core/ascii.hpp"

namespace wuk::websocket {

namespace detail {

bool handshake_iequals(std::string_view a, std::string_view b) {
  return zul::ascii_iequals(a, b);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace detail

using detail::handshake_iequals;
using detail::trim;

namespace {

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '[' (0x5B)
// becomes 0x7B, just past 'z', and stays out.
bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating zero, so a NUL byte would count as a token
  // character without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Splits a head into its first line and its header fields.
Result<std::pair<std::string_view, HeaderList>, std::string> split_head(std::string_view head) {
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return err(std::string("malformed HTTP head"));
  // A view into the caller's buffer, unlike the headers, which are copied; it is valid only as
  // long as that buffer.
  std::string_view first = head.substr(0, eol);
  HeaderList headers;
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string_view::npos) return err(std::string("malformed HTTP head"));
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    // The empty line ends the fields; bytes after it are not looked at.
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return err(std::string("malformed HTTP header line"));
    std::string_view name = line.substr(0, colon);
    // This also refuses a space before the colon and a line that starts with a blank, since
    // neither blank is a token character.
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return err(std::string("invalid HTTP header name"));
    std::string_view value = trim(line.substr(colon + 1));
    // Lines are split at CR LF pairs only, so a lone CR or LF can still be inside a value and is
    // refused here. The cast keeps bytes from 0x80 up from comparing as negative where char is
    // signed.
    for (char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        return err(std::string("invalid HTTP header value"));
    // Repeated names stay separate entries in order of arrival, which header(), last_header() and
    // header_has_token() rely on.
    headers.emplace_back(std::string(name), std::string(value));
  }
  return std::pair{first, std::move(headers)};
}

}  // namespace

// The first match, or null if there is none. The pointer goes into headers and dangles once that
// list is changed or destroyed.
const std::string *HttpHead::header(std::string_view name) const {
  for (const auto &[n, v] : headers)
    if (handshake_iequals(n, name)) return &v;
  return nullptr;
}

const std::string *HttpHead::last_header(std::string_view name) const {
  const std::string *r = nullptr;
  for (const auto &[n, v] : headers)
    if (handshake_iequals(n, name)) r = &v;
  return r;
}

// Searches the comma-separated lists of all fields with this name, not just the first. With
// "keep-alive, Upgrade" and the token "upgrade", the first piece fails, 11 characters are dropped,
// and " Upgrade" matches once trimmed.
bool HttpHead::header_has_token(std::string_view name, std::string_view token) const {
  for (const auto &[n, v] : headers) {
    if (!handshake_iequals(n, name)) continue;
    std::string_view s = v;
    while (!s.empty()) {
      auto c = s.find(',');
      if (handshake_iequals(trim(s.substr(0, c)), token)) return true;
      if (c == std::string_view::npos) break;
      s.remove_prefix(c + 1);
    }
  }
  return false;
}

// Length of the head including its blank line, or 0 while the end has not arrived; a found end
// gives at least 4, so 0 is unambiguous. "GET / HTTP/1.1" has 14 characters, so with its two line
// ends the result is 18.
std::size_t find_head_end(std::span<const std::uint8_t> buf) {
  static constexpr std::uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(buf.begin(), buf.end(), std::begin(kEnd), std::end(kEnd));
  if (it == buf.end()) return 0;
  return static_cast<std::size_t>(it - buf.begin()) + 4;
}

Result<HttpHead, std::string> parse_request_head(std::string_view head) {
  auto s = split_head(head);
  if (s.is_err()) return err(std::move(s.error()));
  auto [first, headers] = std::move(s.value());
  HttpHead h;
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  // Equal positions mean a single space, so one of the three parts is missing. For "GET /chat
  // HTTP/1.1" the spaces are at 3 and 9, and the target is the 5 characters from 4.
  if (sp1 == std::string_view::npos || sp1 == sp2) return err(std::string("malformed HTTP request line"));
  h.method = std::string(first.substr(0, sp1));
  h.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(first.substr(sp2 + 1));
  // rfind from position 0 can match only there, so it tests the prefix. Two adjacent spaces get
  // this far and fail on the empty target.
  if (h.version.rfind("HTTP/", 0) != 0 || h.target.empty()) return err(std::string("malformed HTTP request line"));
  h.headers = std::move(headers);
  return h;
}

Result<HttpHead, std::string> parse_response_head(std::string_view head) {
  auto s = split_head(head);
  if (s.is_err()) return err(std::move(s.error()));
  auto [first, headers] = std::move(s.value());
  const auto line = wuk::http::parse_status_line(first);
  if (!line) return err(std::string("malformed HTTP status line"));
  HttpHead h;
  // "HTTP/1.1" is eight characters long.
  h.version = std::string(first.substr(0, 8));
  h.status = line->status;
  h.reason = std::string(trim(line->reason));
  h.headers = std::move(headers);
  return h;
}

}  // namespace wuk::websocket
