#include "flow/zulauth/zulauth_records.hpp"

#include <glib.h>

#include <limits>

#include "zul/core/enum_text.hpp"

namespace zul::viewer::zulauth {

namespace {

using AuthKind = AuthError::Kind;
constexpr auto kAuthErrorNames = zul::enum_texts<AuthKind>({
    {AuthKind::Connection, "Connection"},
    {AuthKind::Handshake, "Handshake"},
    {AuthKind::AuthenticationFailed, "AuthenticationFailed"},
    {AuthKind::AuthenticationRejected, "AuthenticationRejected"},
    {AuthKind::AuthenticationDenied, "AuthenticationDenied"},
    {AuthKind::WrongCredentials, "WrongCredentials"},
    {AuthKind::CredentialsRequired, "CredentialsRequired"},
    {AuthKind::NoSessions, "NoSessions"},
    {AuthKind::Sasl, "Sasl"},
    {AuthKind::Protocol, "Protocol"},
    {AuthKind::Io, "Io"},
    {AuthKind::Transport, "Transport"},
});
static_assert(kAuthErrorNames.covers(AuthKind::Connection, AuthKind::Transport));

using ConfigKind = ConfigError::Kind;
constexpr auto kConfigErrorNames = zul::enum_texts<ConfigKind>({
    {ConfigKind::ParseDigestError, "ParseDigestError"},
    {ConfigKind::ProxyConfigError, "ProxyConfigError"},
    {ConfigKind::RuntimeError, "RuntimeError"},
    {ConfigKind::AuthConfigError, "AuthConfigError"},
});
static_assert(kConfigErrorNames.covers(ConfigKind::ParseDigestError, ConfigKind::AuthConfigError));

// The binding's own faults; a library panic shows its message instead.
using FfiKind = FfiInternalError::Kind;
constexpr auto kFfiInternalErrorTexts = zul::enum_texts<FfiKind>({
    {FfiKind::BufferOverflow, "Reading the requested value would read past the end of the buffer"},
    {FfiKind::IncompleteData, "The buffer still has data after lifting its containing value"},
    {FfiKind::UnexpectedOptionalTag, "Unexpected optional tag; should be 0 or 1"},
    {FfiKind::UnexpectedEnumCase, "Raw enum value doesn't match any cases"},
    {FfiKind::UnexpectedCallStatusCode, "Unexpected call status code"},
    {FfiKind::UnexpectedCallError, "CALL_ERROR but no errorClass specified"},
    {FfiKind::UnexpectedStaleHandle, "The object in the handle map has been dropped already"},
});

// Invalid UTF-8 sequences become U+FFFD.
std::string records_valid_utf8(const std::uint8_t *data, std::size_t len) {
  const char *text = reinterpret_cast<const char *>(data);
  if (g_utf8_validate_len(text, len, nullptr)) return std::string(text, len);
  gchar *fixed = g_utf8_make_valid(text, static_cast<gssize>(len));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

std::string_view kind_name(AuthError::Kind kind) { return kAuthErrorNames.text(kind, ""); }
std::string_view kind_name(ConfigError::Kind kind) { return kConfigErrorNames.text(kind, ""); }

std::string AuthError::display() const { return std::string(kind_name(kind)) + ": " + message; }
std::string ConfigError::display() const { return std::string(kind_name(kind)) + ": " + message; }

std::string FfiInternalError::display() const {
  return std::string(kFfiInternalErrorTexts.text(kind, message));
}

std::string display(const BindingError &error) {
  return std::visit([](const auto &e) { return e.display(); }, error);
}

void ByteWriter::u16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(v));
}

void ByteWriter::i32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(u >> shift));
}

void ByteWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void ByteWriter::string(std::string_view v) {
  // Callers never pass more than fits a signed 32-bit length.
  i32(static_cast<std::int32_t>(v.size()));
  bytes_.insert(bytes_.end(), v.begin(), v.end());
}

void ByteWriter::optional_string(const std::optional<std::string> &v) {
  boolean(v.has_value());
  if (v) string(*v);
}

void ByteReader::fail(FfiInternalError::Kind kind) {
  if (!error_) error_ = FfiInternalError{kind, {}};
}

bool ByteReader::take(std::size_t n, const std::uint8_t **at) {
  if (error_) return false;
  if (n > bytes_.size() - pos_) {
    fail(FfiInternalError::Kind::BufferOverflow);
    return false;
  }
  *at = bytes_.data() + pos_;
  pos_ += n;
  return true;
}

std::int8_t ByteReader::i8() {
  const std::uint8_t *p = nullptr;
  return take(1, &p) ? static_cast<std::int8_t>(p[0]) : 0;
}

std::uint16_t ByteReader::u16() {
  const std::uint8_t *p = nullptr;
  return take(2, &p) ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : 0;
}

std::int32_t ByteReader::i32() {
  const std::uint8_t *p = nullptr;
  if (!take(4, &p)) return 0;
  std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  return static_cast<std::int32_t>(u);
}

std::uint64_t ByteReader::u64() {
  const std::uint8_t *p = nullptr;
  if (!take(8, &p)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::string ByteReader::string() {
  std::int32_t len = i32();
  if (error_) return {};
  // A negative length can never be satisfied by the bytes there are.
  if (len < 0) {
    fail(FfiInternalError::Kind::BufferOverflow);
    return {};
  }
  const std::uint8_t *p = nullptr;
  if (!take(static_cast<std::size_t>(len), &p)) return {};
  return records_valid_utf8(p, static_cast<std::size_t>(len));
}

bool ByteReader::tag() {
  std::int8_t t = i8();
  if (error_) return false;
  if (t != 0 && t != 1) {
    fail(FfiInternalError::Kind::UnexpectedOptionalTag);
    return false;
  }
  return t == 1;
}

std::optional<std::string> ByteReader::optional_string() {
  if (!tag()) return std::nullopt;
  std::string s = string();
  if (error_) return std::nullopt;
  return s;
}

std::size_t ByteReader::count(std::size_t min_element_size) {
  std::int32_t n = i32();
  if (error_) return 0;
  if (n < 0 || (min_element_size > 0 && static_cast<std::size_t>(n) > (bytes_.size() - pos_) / min_element_size)) {
    fail(FfiInternalError::Kind::BufferOverflow);
    return 0;
  }
  return static_cast<std::size_t>(n);
}

int ByteReader::variant(int cases) {
  std::int32_t v = i32();
  if (error_) return 0;
  if (v < 1 || v > cases) {
    fail(FfiInternalError::Kind::UnexpectedEnumCase);
    return 0;
  }
  return v - 1;
}

std::optional<FfiInternalError> ByteReader::finish() {
  if (error_) return error_;
  if (pos_ != bytes_.size()) return FfiInternalError{FfiInternalError::Kind::IncompleteData, {}};
  return std::nullopt;
}

void write(ByteWriter &w, const ProxyConfig &v) {
  w.i32(static_cast<std::int32_t>(v.type) + 1);
  w.optional_string(v.host);
  w.boolean(v.port.has_value());
  if (v.port) w.u16(*v.port);
  w.optional_string(v.username);
  w.optional_string(v.password);
}

void write(ByteWriter &w, const AuthenticatorConfig &v) {
  w.optional_string(v.host);
  w.boolean(v.port.has_value());
  if (v.port) w.u16(*v.port);
  w.optional_string(v.web_url_path);
  w.i32(static_cast<std::int32_t>(v.trusted_certificates.size()));
  for (const auto &c : v.trusted_certificates) w.string(c);
  w.boolean(v.no_tls_verify.has_value());
  if (v.no_tls_verify) w.boolean(*v.no_tls_verify);
  w.boolean(v.proxy.has_value());
  if (v.proxy) write(w, *v.proxy);
}

void write(ByteWriter &w, const CertificateFlags &v) {
  for (bool b : {v.none, v.revoked, v.bad_identity, v.not_activated, v.expired, v.unknown_ca, v.insecure,
                 v.generic_error})
    w.boolean(b);
}

void write(ByteWriter &w, const HttpStatus &v) {
  w.optional_string(v.certificate);
  write(w, v.flags);
}

void write(ByteWriter &w, const std::vector<SessionTarget> &v) {
  w.i32(static_cast<std::int32_t>(v.size()));
  for (const auto &t : v) {
    w.string(t.session_id);
    w.string(t.authentication_token);
  }
}

void write(ByteWriter &w, const AuthError &v) {
  w.i32(static_cast<std::int32_t>(v.kind) + 1);
  w.string(v.message);
}

void write(ByteWriter &w, const ConfigError &v) {
  w.i32(static_cast<std::int32_t>(v.kind) + 1);
  w.string(v.message);
}

namespace {
std::optional<std::uint16_t> records_optional_u16(ByteReader &r) {
  if (!r.tag()) return std::nullopt;
  std::uint16_t v = r.u16();
  if (r.failed()) return std::nullopt;
  return v;
}
}  // namespace

ProxyConfig read_proxy_config(ByteReader &r) {
  ProxyConfig v;
  v.type = static_cast<ProxyType>(r.variant(5));
  v.host = r.optional_string();
  v.port = records_optional_u16(r);
  v.username = r.optional_string();
  v.password = r.optional_string();
  return v;
}

AuthenticatorConfig read_authenticator_config(ByteReader &r) {
  AuthenticatorConfig v;
  v.host = r.optional_string();
  v.port = records_optional_u16(r);
  v.web_url_path = r.optional_string();
  std::size_t n = r.count(4);
  for (std::size_t i = 0; i < n && !r.failed(); ++i) v.trusted_certificates.push_back(r.string());
  if (r.tag()) v.no_tls_verify = r.boolean();
  if (r.tag()) v.proxy = read_proxy_config(r);
  return v;
}

CertificateFlags read_certificate_flags(ByteReader &r) {
  CertificateFlags f;
  f.none = r.boolean();
  f.revoked = r.boolean();
  f.bad_identity = r.boolean();
  f.not_activated = r.boolean();
  f.expired = r.boolean();
  f.unknown_ca = r.boolean();
  f.insecure = r.boolean();
  f.generic_error = r.boolean();
  return f;
}

HttpStatus read_http_status(ByteReader &r) {
  HttpStatus v;
  v.certificate = r.optional_string();
  v.flags = read_certificate_flags(r);
  return v;
}

std::vector<SessionTarget> read_session_targets(ByteReader &r) {
  std::vector<SessionTarget> v;
  std::size_t n = r.count(8);
  for (std::size_t i = 0; i < n && !r.failed(); ++i) {
    SessionTarget t;
    t.session_id = r.string();
    t.authentication_token = r.string();
    v.push_back(std::move(t));
  }
  return v;
}

AuthError read_auth_error(ByteReader &r) {
  AuthError e;
  e.kind = static_cast<AuthError::Kind>(r.variant(12));
  e.message = r.string();
  return e;
}

ConfigError read_config_error(ByteReader &r) {
  ConfigError e;
  e.kind = static_cast<ConfigError::Kind>(r.variant(4));
  e.message = r.string();
  return e;
}

}  // namespace zul::viewer::zulauth
