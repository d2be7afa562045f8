// Connection URLs: the scheme rule, the URL Standard parse, and the fields
// decoded on demand; the C record for the client interface.
#include "zul/session/connection_url.hpp"

#include <cstring>

#include <glib.h>

#include <zul/core/fatal.hpp>
#include <zul/core/gtype.h>
#include <zul/log.hpp>
#include <zul/core/utf8.hpp>
#include <zul/zul-connection-url.h>

namespace zul::session {

namespace {

constexpr std::string_view kConnectionUrlTarget = "ZUL:connection-url";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes replaced by their bytes, whatever the result encodes.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the percent sign, so a cut-off escape is copied as it
    // stands: "%41%4" gives "A%4", and "%zz" stays "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// U+0085 is listed because GLib classes it as a control character, not as a space.
bool is_unicode_space(gunichar c) { return g_unichar_isspace(c) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000; }

// Unicode white space removed from both ends (the text is valid UTF-8 or
// treated byte by byte where it is not).
std::string_view trim_unicode(std::string_view text) {
  auto valid = utf8_valid(text);
  if (!valid) {
    while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
    while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
    return text;
  }
  while (!text.empty()) {
    gunichar c = g_utf8_get_char(text.data());
    if (!is_unicode_space(c)) break;
    text.remove_prefix(g_utf8_next_char(text.data()) - text.data());
  }
  while (!text.empty()) {
    const char *end = text.data() + text.size();
    // Steps back over a whole character, so a multi-byte space such as U+3000 goes as three bytes
    // at once.
    const char *prev = g_utf8_find_prev_char(text.data(), end);
    if (!prev || !is_unicode_space(g_utf8_get_char(prev))) break;
    text.remove_suffix(end - prev);
  }
  return text;
}

}  // namespace

// All or nothing: when the decoded bytes are not valid UTF-8, the text comes back with its escapes
// untouched. "a%20b" gives "a b", while "a%20%FF" stays as written.
std::string try_percent_decode(std::string_view text) {
  std::string decoded = percent_decode_bytes(text);
  if (utf8_valid(decoded)) return decoded;
  return std::string(text);
}

namespace {

// Plus signs become blanks before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
// gives "a b+c". Bytes that are not UTF-8 are replaced here, unlike in try_percent_decode, which
// falls back to the raw text.
std::string form_decode(std::string_view part) {
  std::string plus(part);
  for (char &c : plus)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode_bytes(plus));
}

// The value of the first pair whose decoded name is `name`, as written.
std::optional<std::string_view> form_urlencoded_find(std::string_view query, std::string_view name) {
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      // Splits at the first equals sign only, so "k=a=b" has the value "a=b". A name with no
      // equals sign counts as present with an empty value, which differs from the nullopt for a
      // missing name.
      std::string_view key = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (form_decode(key) == name) return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::string> form_urlencoded_get(std::string_view query, std::string_view name) {
  auto raw = form_urlencoded_find(query, name);
  if (!raw) return std::nullopt;
  return form_decode(*raw);
}

wuk::Result<ConnectionUrl, std::string> ConnectionUrl::parse(std::string_view input) {
  std::string_view trimmed = trim_unicode(input);
  if (trimmed.empty()) return wuk::err(std::string("empty address"));
  std::string text;
  if (trimmed.starts_with("zul://") || trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    text = trimmed;
  } else if (auto at = trimmed.find("://"); at != std::string_view::npos) {
    return wuk::err("unsupported scheme \"" + std::string(trimmed.substr(0, std::min<std::size_t>(at, 32))) +
                    "\" (use zul://host:port)");
  } else {
    text = "zul://" + std::string(trimmed);
  }
  auto parsed = wuk::net::Url::parse(text);
  if (!parsed) return wuk::err(parsed.error().display());
  wuk::net::Url url = std::move(parsed).value();
  // Guarantees a non-empty host in a ConnectionUrl returned from here, which host() reads without
  // checking.
  if (!url.host() || url.host()->is_empty()) return wuk::err(std::string("missing host"));
  return ConnectionUrl(std::move(url));
}

// Blank input is a quiet nullopt; only input with content that fails to parse is logged.
std::optional<ConnectionUrl> ConnectionUrl::from_str(std::string_view input) {
  if (trim_unicode(input).empty()) return std::nullopt;
  auto parsed = parse(input);
  if (!parsed) {
    ZUL_LOG_WARN(kConnectionUrlTarget, "Invalid URL: {}", parsed.error());
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// The URL Standard keeps the host of a scheme such as zul as opaque, percent-encoded text, so
// escapes can remain after parsing.
std::string ConnectionUrl::host() const { return try_percent_decode(url_.host_str()); }

std::optional<std::uint16_t> ConnectionUrl::port() const { return url_.port_or_known_default(); }

std::string ConnectionUrl::path() const { return try_percent_decode(url_.path()); }

std::string ConnectionUrl::username() const { return try_percent_decode(url_.username()); }

std::optional<std::string> ConnectionUrl::password() const {
  auto p = url_.password();
  if (!p) return std::nullopt;
  return try_percent_decode(*p);
}

std::optional<std::string> ConnectionUrl::session_id() const {
  const auto &f = url_.fragment();
  if (!f) return std::nullopt;
  return try_percent_decode(*f);
}

std::optional<std::string> ConnectionUrl::query_value(std::string_view name) const {
  const auto &q = url_.query();
  if (!q) return std::nullopt;
  return form_urlencoded_get(*q, name);
}

std::optional<std::uint16_t> ConnectionUrl::web_port() const {
  const auto &q = url_.query();
  if (!q) return std::nullopt;
  auto raw = form_urlencoded_find(*q, "webPort");
  if (!raw) return std::nullopt;
  // The sign may be written plainly ("+8080", which form decoding alone
  // would read as a blank) or escaped ("%2B8080").
  const bool plain_sign = raw->starts_with('+');
  const std::string v = form_decode(plain_sign ? raw->substr(1) : *raw);
  std::string_view s = v;
  // At most one sign is dropped: "+8080" and "%2B8080" both give 8080, but in "+%2B8080" the
  // second plus stays and the loop refuses it.
  if (!plain_sign && s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so n is at most 65535 before the next step and cannot exceed
    // 655359, well within 32 bits. "65536" fails at its last digit.
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace zul::session

// ---- C interface ---------------------------------------------------------------

struct _ZulConnectionUrl {
  // The record owns its strings. A null pointer means the URL lacks that part; host, path and
  // username are never null after parsing, only possibly empty.
  char *host;
  guint16 port;
  char *path;
  char *username;
  char *password;
  char *session_id;
  char *auth_token;
  char *gateway_token;
  char *extension_data;
  // 0 both when webPort is absent or unusable and when it is written as 0.
  guint16 web_port;
  char *transport;
};

namespace {

// A NUL inside a decoded text cuts it there: a C string cannot carry it.
char *dup_text(const std::string &s) { return g_strdup(s.c_str()); }
char *dup_opt(const std::optional<std::string> &s) { return s ? g_strdup(s->c_str()) : nullptr; }

}  // namespace

extern "C" {

ZUL_DEFINE_BOXED_GET_TYPE(zul_connection_url_get_type, "ZulConnectionUrl", zul_connection_url_copy,
                          zul_connection_url_free)

ZulConnectionUrl *zul_connection_url_parse(const char *url) {
  ZUL_REQUIRE_NON_NULL(url);
  auto parsed = zul::session::ConnectionUrl::from_str(zul::utf8_lossy(url));
  if (!parsed) return nullptr;
  // The caller owns the result and releases it with zul_connection_url_free. Blank or invalid
  // input has already returned null.
  auto *r = g_new0(ZulConnectionUrl, 1);
  r->host = dup_text(parsed->host());
  r->port = parsed->port().value_or(0);
  r->path = dup_text(parsed->path());
  r->username = dup_text(parsed->username());
  r->password = dup_opt(parsed->password());
  r->session_id = dup_opt(parsed->session_id());
  r->auth_token = dup_opt(parsed->auth_token());
  r->gateway_token = dup_opt(parsed->gateway_token());
  r->extension_data = dup_opt(parsed->extension_data());
  r->web_port = parsed->web_port().value_or(0);
  r->transport = dup_opt(parsed->transport());
  return r;
}

// Copies numbers and pointers in one assignment, then replaces each pointer with its own
// duplicate, so that two records never share a string. g_strdup passes null through, which keeps
// absent parts absent. A new string field must join both this list and the one in
// zul_connection_url_free; missing only here, it would be freed twice.
ZulConnectionUrl *zul_connection_url_copy(const ZulConnectionUrl *url) {
  ZUL_REQUIRE_THIS(url);
  auto *r = g_new0(ZulConnectionUrl, 1);
  *r = *url;
  for (char **p : {&r->host, &r->path, &r->username, &r->password, &r->session_id, &r->auth_token,
                   &r->gateway_token, &r->extension_data, &r->transport})
    *p = g_strdup(*p);
  return r;
}

void zul_connection_url_free(ZulConnectionUrl *url) {
  ZUL_REQUIRE_THIS(url);
  for (char *p : {url->host, url->path, url->username, url->password, url->session_id, url->auth_token,
                  url->gateway_token, url->extension_data, url->transport})
    g_free(p);
  g_free(url);
}

#define ZUL_URL_GETTER(type, field)                                          \
  type zul_connection_url_get_##field(const ZulConnectionUrl *url) {         \
    ZUL_REQUIRE_THIS(url);                                                   \
    return url->field;                                                       \
  }
// String getters lend the record's own pointer: it is valid until the record is freed, and the
// caller must not free it.
ZUL_URL_GETTER(const char *, host)
ZUL_URL_GETTER(guint16, port)
ZUL_URL_GETTER(guint16, web_port)
ZUL_URL_GETTER(const char *, path)
ZUL_URL_GETTER(const char *, username)
ZUL_URL_GETTER(const char *, password)
ZUL_URL_GETTER(const char *, session_id)
ZUL_URL_GETTER(const char *, auth_token)
ZUL_URL_GETTER(const char *, gateway_token)
ZUL_URL_GETTER(const char *, extension_data)
ZUL_URL_GETTER(const char *, transport)
#undef ZUL_URL_GETTER

}  // extern "C"
