// The HTTP answer head of a CONNECT and what a 407 answer offers: the
// challenges (RFC 7235 syntax, by hand), the NTLM challenge in them (strict
// base64) and the NTLM challenge message itself.
#include <glib.h>

#include <algorithm>

#include "http/status_line/status_line.h"
#include "wuk/net/net_log.h"
#include "proxy/replies/replies.h"
#include "wuk/net/proxy.h"
#include "zul/core/base64.hpp"

namespace wuk::net {

namespace proxy_detail {

std::optional<HttpResponseHead> parse_head(std::string_view h) {
  HttpResponseHead r;
  auto eol = h.find("\r\n");
  const auto line = wuk::http::parse_status_line(h.substr(0, eol));
  if (!line || line->major != 1) return std::nullopt;
  r.status = line->status;
  std::size_t pos = eol + 2;
  while (pos < h.size()) {
    auto e = h.find("\r\n", pos);
    if (e == std::string_view::npos) e = h.size();
    auto l = h.substr(pos, e - pos);
    pos = e + 2;
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto v = l.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    r.headers.emplace_back(std::string(l.substr(0, colon)), std::string(v));
  }
  return r;
}

}  // namespace proxy_detail

std::vector<std::string> HttpResponseHead::values(std::string_view name) const {
  // The whole name, byte for byte but for ASCII case: a name with a NUL in
  // it ("Proxy-Authenticate\0x") is another name, not a shorter one.
  auto same = [name](std::string_view k) {
    return k.size() == name.size() &&
           std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return g_ascii_tolower(a) == g_ascii_tolower(b); });
  };
  std::vector<std::string> out;
  for (auto &[k, v] : headers)
    if (same(k)) out.push_back(v);
  return out;
}

std::string status_text(int status) {
  const char *reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

// ---- challenges ----------------------------------------------------------------

namespace {
bool tchar(char c) {
  return g_ascii_isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool t68char(char c) { return g_ascii_isalnum(c) || std::string_view("-._~+/").find(c) != std::string_view::npos; }

// Scheme names of a challenge list, or nothing when any part is malformed.
std::optional<std::vector<std::string>> parse_challenges(std::string_view v) {
  std::vector<std::string> schemes;
  std::size_t i = 0, n = v.size();
  auto ows = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&]() -> std::string_view {
    auto s = i;
    while (i < n && tchar(v[i])) ++i;
    return v.substr(s, i - s);
  };
  // A parameter: token BWS "=" BWS (token / quoted-string).
  auto param = [&]() -> bool {
    if (token().empty()) return false;
    ows();
    if (i >= n || v[i] != '=') return false;
    ++i;
    ows();
    if (i < n && v[i] == '"') {
      ++i;
      while (i < n && v[i] != '"') {
        if (v[i] == '\\') ++i;
        ++i;
      }
      if (i >= n) return false;
      ++i;
      return true;
    }
    return !token().empty();
  };
  // Is a parameter (name "=") ahead, rather than a new challenge?
  auto param_ahead = [&]() {
    auto j = i;
    while (j < n && tchar(v[j])) ++j;
    if (j == i) return false;
    while (j < n && (v[j] == ' ' || v[j] == '\t')) ++j;
    return j < n && v[j] == '=';
  };
  for (;;) {
    ows();
    while (i < n && v[i] == ',') {
      ++i;
      ows();
    }
    if (i >= n) break;
    auto scheme = token();
    if (scheme.empty()) return std::nullopt;
    schemes.emplace_back(scheme);
    if (i >= n) break;
    if (v[i] == ',') continue;
    if (v[i] != ' ' && v[i] != '\t') return std::nullopt;
    ows();
    if (i >= n || v[i] == ',') continue;
    // token68: its characters, then "=" padding, then the end or a comma.
    auto save = i;
    while (i < n && t68char(v[i])) ++i;
    if (i > save) {
      while (i < n && v[i] == '=') ++i;
      auto after = i;
      ows();
      if (i >= n || v[i] == ',') continue;
      i = after;
    }
    i = save;
    // One or more parameters.
    for (;;) {
      if (!param()) return std::nullopt;
      ows();
      if (i >= n) break;
      if (v[i] != ',') return std::nullopt;
      auto comma = i;
      ++i;
      ows();
      while (i < n && v[i] == ',') {
        ++i;
        ows();
      }
      if (i >= n) break;
      if (!param_ahead()) {
        i = comma;
        break;
      }
    }
  }
  return schemes;
}
}  // namespace

std::vector<HttpProxyAuthScheme> parse_http_proxy_auth_header(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
      ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy-Authenticate header could not be converted to utf-8 string and will be ignored");
      return {};
    }
  auto schemes = parse_challenges(value);
  if (!schemes) {
    ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy-Authenticate header failed to parse");
    return {};
  }
  std::vector<HttpProxyAuthScheme> out;
  for (auto s : *schemes) {
    for (auto &c : s) c = g_ascii_tolower(c);
    if (s == "basic")
      out.push_back(HttpProxyAuthScheme::Basic);
    else if (s == "ntlm")
      out.push_back(HttpProxyAuthScheme::Ntlm);
    else
      ZUL_LOG_INFO(wuk::transport::log_target(), "Proxy-Authenticate schemes have been skipped as unsupported: {}", s);
  }
  return out;
}

std::vector<HttpProxyAuthScheme> parse_http_proxy_auth_headers(const HttpResponseHead &response) {
  std::vector<HttpProxyAuthScheme> out;
  for (auto &v : response.values("Proxy-Authenticate")) {
    auto one = parse_http_proxy_auth_header(v);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

// ---- base64 -----------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> d) { return zul::base64::encode(d); }

Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view t) {
  auto d = zul::base64::decode(t);
  if (d.is_ok()) return std::move(d).value();
  const auto &e = d.error();
  const std::string at = std::to_string(e.offset);
  switch (e.fault) {
    case zul::base64::DecodeFault::InvalidSymbol: return err("invalid symbol at " + at);
    case zul::base64::DecodeFault::InvalidLength: return err("invalid length at " + at);
    case zul::base64::DecodeFault::InvalidPadding: return err("invalid padding length at " + at);
    case zul::base64::DecodeFault::TrailingBits: break;
  }
  return err("non-zero trailing bits at " + at);
}

Result<std::vector<std::uint8_t>, IoError> extract_ntlm_type_2_challenge(const HttpResponseHead &response) {
  for (auto &v : response.values("Proxy-Authenticate")) {
    if (v.size() < 6 || g_ascii_strncasecmp(v.c_str(), "NTLM ", 5) != 0) continue;
    std::string_view t(v);
    t.remove_prefix(5);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!t.empty() && ws(t.front())) t.remove_prefix(1);
    while (!t.empty() && ws(t.back())) t.remove_suffix(1);
    auto d = base64_decode_strict(t);
    if (d.is_err()) return err(IoError(IoErrorKind::InvalidData, "error decoding base-64; error is: " + d.error()));
    return std::move(d.value());
  }
  return err(IoError(IoErrorKind::Other, "could not find NTLM type 2 Proxy-Authenticate header"));
}

// ---- NTLM challenge message ---------------------------------------------------------

namespace {
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
constexpr std::uint8_t kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
}  // namespace

Result<proxy_detail::NtlmChallenge, const char *> proxy_detail::parse_ntlm_challenge(std::span<const std::uint8_t> c) {
  if (c.size() < 32 || !std::equal(kNtlmSignature, kNtlmSignature + 8, c.begin()) || get32(c, 8) != 2)
    return err("not a challenge message");
  NtlmChallenge out;
  std::copy(c.begin() + 24, c.begin() + 32, out.server_challenge.begin());
  out.flags = get32(c, 20);
  if (c.size() >= 48) {
    std::uint16_t len = get16(c, 40);
    std::uint32_t off = get32(c, 44);
    if (len && (off > c.size() || len > c.size() - off)) return err("target information outside the message");
    if (len) out.target_info = c.subspan(off, len);
  }
  const auto &info = out.target_info;
  for (std::size_t i = 0; i + 4 <= info.size();) {
    std::uint16_t id = get16(info, i), len = get16(info, i + 2);
    if (id == 0 || i + 4 + len > info.size()) break;
    if (id == 7 && len == 8) {
      std::uint64_t ts = 0;
      for (int k = 7; k >= 0; --k) ts = (ts << 8) | info[i + 4 + k];
      out.timestamp = ts;
    }
    i += 4 + len;
  }
  return out;
}

}  // namespace wuk::net
