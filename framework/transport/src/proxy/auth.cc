// What a 407 answer offers (RFC 7235 challenges), the NTLM challenge in it,
// base64, and NTLMv2 tokens computed with our crypto library.
#include <glib.h>
#include <string.h>

#include <chrono>
#include <random>

#include "net/net_log.h"
#include "quzlc/evp_md.h"
#include "quzlc/hmac.h"
#include "quzlc/md_other.h"
#include "wuk/net/proxy.h"

namespace wuk::net {

const char *auth_scheme_text(HttpProxyAuthScheme s) noexcept { return s == HttpProxyAuthScheme::Basic ? "Basic" : "Ntlm"; }

std::vector<std::string> HttpResponseHead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto &[k, v] : headers)
    if (g_ascii_strncasecmp(k.c_str(), std::string(name).c_str(), name.size() + 1) == 0) out.push_back(v);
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

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> d) {
  std::string o;
  o.reserve((d.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < d.size(); i += 3) {
    std::uint32_t v = d[i] << 16;
    if (i + 1 < d.size()) v |= d[i + 1] << 8;
    if (i + 2 < d.size()) v |= d[i + 2];
    o += kB64[(v >> 18) & 63];
    o += kB64[(v >> 12) & 63];
    o += i + 1 < d.size() ? kB64[(v >> 6) & 63] : '=';
    o += i + 2 < d.size() ? kB64[v & 63] : '=';
  }
  return o;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode_strict(std::string_view t) {
  std::vector<std::uint8_t> out;
  // Symbols before the padding.
  std::size_t pad = 0;
  while (pad < t.size() && pad < 3 && t[t.size() - 1 - pad] == '=') ++pad;
  std::size_t body = t.size() - pad;
  for (std::size_t i = 0; i < body; ++i)
    if (b64val(t[i]) < 0) return err("invalid symbol at " + std::to_string(i));
  if (t.size() % 4 != 0) return err("invalid length at " + std::to_string(t.size()));
  if (pad > 2) return err("invalid padding length at " + std::to_string(body));
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64val(t[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return err("non-zero trailing bits at " + std::to_string(body - 1));
  return out;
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

// ---- NTLMv2 ---------------------------------------------------------------------

// HMAC-MD5 (RFC 2104), from the crypto library.
std::array<std::uint8_t, 16> hmac_md5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), key.size(), data.data(), data.size(), out.data(), &len);
  return out;
}

namespace {
// UTF-8 to UTF-16LE, in a wiped buffer.
SecretBytes utf16le(std::string_view s) {
  glong n = 0;
  gunichar2 *w = g_utf8_to_utf16(s.data(), static_cast<glong>(s.size()), nullptr, &n, nullptr);
  if (!w) return SecretBytes();
  SecretBytes out(static_cast<std::size_t>(n) * 2);
  for (glong i = 0; i < n; ++i) {
    out.data()[2 * i] = static_cast<std::uint8_t>(w[i] & 0xFF);
    out.data()[2 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
  }
  explicit_bzero(w, static_cast<std::size_t>(n) * 2);
  g_free(w);
  return out;
}

void put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

constexpr std::uint8_t kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Unicode, OEM, request target, NTLM, always sign, extended session
// security, target info, 128- and 56-bit. No key exchange: the tunnel never
// signs or seals, so no session key travels.
constexpr std::uint32_t kFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 |
                                 0x00800000 | 0x20000000 | 0x80000000;

// Upper case of the user name as NTOWFv2 takes it.
std::string upper(std::string_view s) {
  gchar *u = g_utf8_strup(s.data(), static_cast<gssize>(s.size()));
  std::string r(u);
  g_free(u);
  return r;
}
}  // namespace

std::array<std::uint8_t, 16> ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  auto pw = utf16le(password);
  std::uint8_t nt[16];
  MD4(pw.data(), pw.size(), nt);
  auto ud = utf16le(upper(user) + std::string(domain));
  auto r = hmac_md5({nt, 16}, ud.span());
  explicit_bzero(nt, sizeof nt);
  return r;
}

Result<Ok, IoError> NtlmTokenBuilder::with_credentials(const ProxyCredentials &c) {
  NtlmIdentity id;
  const std::string &name = c.username();
  auto bs = name.find('\\');
  auto at = name.rfind('@');
  if (bs != std::string::npos) {
    id.domain = name.substr(0, bs);
    id.user = name.substr(bs + 1);
  } else if (at != std::string::npos) {
    id.user = name.substr(0, at);
    id.domain = name.substr(at + 1);
  } else {
    id.user = name;
  }
  if (id.user.empty()) return err(IoError(IoErrorKind::InvalidInput, "invalid username: empty account name"));
  id.password = SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(c.expose_password().data()),
                                                          c.expose_password().size()));
  identity_ = std::move(id);
  return ok;
}

void NtlmTokenBuilder::set_fixed_randomness_for_testing(std::array<std::uint8_t, 8> cc, std::uint64_t ts) {
  fixed_ = std::pair(cc, ts);
}

Result<std::vector<std::uint8_t>, IoError> NtlmTokenBuilder::build_type1_token() {
  if (state_ != 0) return err(IoError(IoErrorKind::Other, "NTLM InitializeSecurityContext operation failed: used twice"));
  state_ = 1;
  // Signature, type, flags, empty domain and workstation fields, and the
  // (unused, zero) version field that acceptors expect in the header.
  std::vector<std::uint8_t> t(40, 0);
  std::copy(kSig, kSig + 8, t.begin());
  put32(t, 8, 1);
  put32(t, 12, kFlags);
  put32(t, 20, 40);
  put32(t, 28, 40);
  ZUL_LOG_INFO(wuk::transport::log_target(), "NTLM initialized security context with result status: {}", "ContinueNeeded");
  return t;
}

Result<SecretBytes, IoError> NtlmTokenBuilder::build_type3_token(std::vector<std::uint8_t> ch) {
  // The identity is wiped however this ends.
  struct Wipe {
    std::optional<NtlmIdentity> &id;
    ~Wipe() { id.reset(); }
  } wipe{identity_};
  auto fail = [](const char *why) {
    return err(IoError(IoErrorKind::Other, std::string("NTLM InitializeSecurityContext operation could not resolve: ") + why));
  };
  if (state_ != 1) return fail("no type-1 step");
  state_ = 2;
  std::span<const std::uint8_t> c(ch);
  if (c.size() < 32 || !std::equal(kSig, kSig + 8, c.begin()) || get32(c, 8) != 2) return fail("not a challenge message");
  std::array<std::uint8_t, 8> server_challenge;
  std::copy(c.begin() + 24, c.begin() + 32, server_challenge.begin());
  std::uint32_t flags = get32(c, 20) & kFlags;
  std::span<const std::uint8_t> target_info;
  if (c.size() >= 48) {
    std::uint16_t len = get16(c, 40);
    std::uint32_t off = get32(c, 44);
    if (len && (off > c.size() || len > c.size() - off)) return fail("target information outside the message");
    if (len) target_info = c.subspan(off, len);
  }
  // The server's time stamp, when it sent one, else now (100 ns since 1601).
  std::uint64_t ts = 0;
  bool server_ts = false;
  for (std::size_t i = 0; i + 4 <= target_info.size();) {
    std::uint16_t id = get16(target_info, i), len = get16(target_info, i + 2);
    if (id == 0 || i + 4 + len > target_info.size()) break;
    if (id == 7 && len == 8) {
      for (int k = 7; k >= 0; --k) ts = (ts << 8) | target_info[i + 4 + k];
      server_ts = true;
    }
    i += 4 + len;
  }
  std::array<std::uint8_t, 8> cc;
  if (fixed_) {
    cc = fixed_->first;
    if (!server_ts) ts = fixed_->second;
  } else {
    std::random_device rd;
    for (auto &b : cc) b = static_cast<std::uint8_t>(rd());
    if (!server_ts) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      ts = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 10 +
           116444736000000000ULL;
    }
  }
  std::string user = identity_ ? identity_->user : std::string();
  std::string domain = identity_ ? identity_->domain : std::string();
  std::array<std::uint8_t, 16> key{};
  if (identity_) key = ntowf_v2(identity_->password.view(), user, domain);
  // temp = 1, 1, 6 zero bytes, time stamp, client challenge, 4 zero, target info, 4 zero.
  std::vector<std::uint8_t> temp(28, 0);
  temp[0] = 1;
  temp[1] = 1;
  for (int k = 0; k < 8; ++k) temp[8 + k] = (ts >> (8 * k)) & 0xFF;
  std::copy(cc.begin(), cc.end(), temp.begin() + 16);
  temp.insert(temp.end(), target_info.begin(), target_info.end());
  temp.insert(temp.end(), 4, 0);
  std::vector<std::uint8_t> msg(server_challenge.begin(), server_challenge.end());
  msg.insert(msg.end(), temp.begin(), temp.end());
  auto proof = hmac_md5(key, msg);
  std::vector<std::uint8_t> nt(proof.begin(), proof.end());
  nt.insert(nt.end(), temp.begin(), temp.end());
  std::vector<std::uint8_t> lm(24, 0);
  if (!server_ts) {
    std::vector<std::uint8_t> m2(server_challenge.begin(), server_challenge.end());
    m2.insert(m2.end(), cc.begin(), cc.end());
    auto l = hmac_md5(key, m2);
    std::copy(l.begin(), l.end(), lm.begin());
    std::copy(cc.begin(), cc.end(), lm.begin() + 16);
  }
  explicit_bzero(key.data(), key.size());
  explicit_bzero(proof.data(), proof.size());
  auto wdomain = utf16le(domain), wuser = utf16le(user);
  // Header of 72 bytes (with the zero version field), then LM, NT, domain,
  // user, workstation (empty), session key (empty).
  std::vector<std::uint8_t> t(72, 0);
  std::copy(kSig, kSig + 8, t.begin());
  put32(t, 8, 3);
  std::size_t off = 72;
  auto field = [&](std::size_t at, std::span<const std::uint8_t> data) {
    put16(t, at, static_cast<std::uint16_t>(data.size()));
    put16(t, at + 2, static_cast<std::uint16_t>(data.size()));
    put32(t, at + 4, static_cast<std::uint32_t>(off));
    t.insert(t.end(), data.begin(), data.end());
    off += data.size();
  };
  field(12, lm);
  field(20, nt);
  field(28, wdomain.span());
  field(36, wuser.span());
  field(44, {});
  field(52, {});
  put32(t, 60, flags);
  ZUL_LOG_INFO(wuk::transport::log_target(), "NTLM initialized security context with result status: {}", "Ok");
  SecretBytes out(t);
  explicit_bzero(t.data(), t.size());
  explicit_bzero(nt.data(), nt.size());
  return out;
}

}  // namespace wuk::net
