// What a 407 answer offers (RFC 7235 challenges), the NTLM challenge in it,
// base64, and NTLMv2 tokens computed with our crypto library.
#include <glib.h>
#include <string.h>

#include <chrono>
#include <random>

#include "wuk/net/net_log.h"
#include "proxy/replies/replies.h"
#include "quzlc/evp_md.h"
#include "quzlc/hmac.h"
#include "quzlc/md_other.h"
#include "wuk/net/proxy.h"
#include "zul/core/ascii.hpp"

namespace wuk::net {

const char *auth_scheme_text(HttpProxyAuthScheme s) noexcept { return s == HttpProxyAuthScheme::Basic ? "Basic" : "Ntlm"; }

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

constexpr std::uint8_t kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Unicode, OEM, request target, NTLM, always sign, extended session
// security, target info, 128- and 56-bit. No key exchange: the tunnel never
// signs or seals, so no session key travels.
constexpr std::uint32_t kFlags = 0x00000001 | 0x00000002 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 |
                                 0x00800000 | 0x20000000 | 0x80000000;

}  // namespace

std::array<std::uint8_t, 16> ntowf_v2(std::string_view password, std::string_view user, std::string_view domain) {
  auto pw = utf16le(password);
  std::uint8_t nt[16];
  MD4(pw.data(), pw.size(), nt);
  // The user name upper-cased as NTOWFv2 takes it, alike in every locale.
  auto ud = utf16le(zul::invariant_utf8_upper(user) + std::string(domain));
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
  auto parsed = proxy_detail::parse_ntlm_challenge(ch);
  if (parsed.is_err()) return fail(parsed.error());
  const auto &server_challenge = parsed.value().server_challenge;
  const std::uint32_t flags = parsed.value().flags & kFlags;
  const std::span<const std::uint8_t> target_info = parsed.value().target_info;
  // The server's time stamp, when it sent one, else now (100 ns since 1601).
  std::uint64_t ts = parsed.value().timestamp.value_or(0);
  const bool server_ts = parsed.value().timestamp.has_value();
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
