#include <zul/session/connector.hpp>

#include <zul/core/fatal.hpp>

namespace zul::session {
namespace {

// TLS alert descriptions (RFC 8446) the flags distinguish.
constexpr std::uint8_t kBadCertificate = 42;
constexpr std::uint8_t kCertificateRevoked = 44;
constexpr std::uint8_t kCertificateExpired = 45;
constexpr std::uint8_t kUnknownCa = 48;
constexpr std::uint8_t kInsufficientSecurity = 71;

}  // namespace

wuk::websocket::WebSocketUrlPath websocket_url_path(std::optional<std::string_view> path) {
  std::string text(path.value_or(std::string_view{}));
  if ((!text.empty() && text.front() != '/') || (!text.empty() && text.back() == '/'))
    zul::fatal("the web URL path must be empty or start with '/' and not end with '/': '" + text + "'");
  text += "/ws";
  auto parsed = wuk::websocket::WebSocketUrlPath::create(text);
  if (parsed.is_err()) zul::fatal(parsed.error().display());
  return std::move(parsed).value();
}

std::optional<wuk::tls::Digest> trusted_certificate_by_hostname(const CertificateStore *store,
                                                                std::string_view host) {
  if (store == nullptr) return std::nullopt;
  return store->lookup_digest_by_hostname(host);
}

CertificateFlags certificate_flags_for(const wuk::tls::TlsError &error) {
  // Our own certificate check names the problem by the alert it sends for it.
  if (error.invalid_certificate_alert) {
    switch (error.invalid_certificate_alert->code) {
      case kCertificateRevoked: return CertificateFlags(CertificateFlags::REVOKED);
      case kCertificateExpired: return CertificateFlags(CertificateFlags::EXPIRED);
      case kUnknownCa: return CertificateFlags(CertificateFlags::UNKNOWN_CA);
      default: return CertificateFlags(CertificateFlags::GENERIC_ERROR);
    }
  }
  if (error.received_alert) {
    switch (error.received_alert->code) {
      case kBadCertificate: return CertificateFlags(CertificateFlags::BAD_IDENTITY);
      case kCertificateRevoked: return CertificateFlags(CertificateFlags::REVOKED);
      case kCertificateExpired: return CertificateFlags(CertificateFlags::EXPIRED);
      case kUnknownCa: return CertificateFlags(CertificateFlags::UNKNOWN_CA);
      case kInsufficientSecurity: return CertificateFlags(CertificateFlags::INSECURE);
      default: return CertificateFlags(CertificateFlags::GENERIC_ERROR);
    }
  }
  return CertificateFlags(CertificateFlags::GENERIC_ERROR);
}

}  // namespace zul::session
