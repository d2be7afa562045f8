// Errors shared by the TLS layer: the TLS library's error as callers see it,
// TLS alerts, I/O errors that may carry a TLS error, and the GLib domain of
// the transport's TLS errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <glib.h>

namespace wuk::tls {

// A TLS alert description (RFC 8446 names) or an unnamed code.
struct TlsAlert {
  std::uint8_t code = 0;
  static constexpr std::uint8_t HANDSHAKE_FAILURE = 40;
  static constexpr std::uint8_t BAD_CERTIFICATE = 42;
  static constexpr std::uint8_t CERTIFICATE_REVOKED = 44;
  static constexpr std::uint8_t CERTIFICATE_EXPIRED = 45;
  static constexpr std::uint8_t CERTIFICATE_UNKNOWN = 46;
  static constexpr std::uint8_t UNKNOWN_CA = 48;
  static constexpr std::uint8_t CERTIFICATE_REQUIRED = 116;
  // The alert's name ("HandshakeFailure", "CertificateRequired", ...) or
  // "Unknown(<code>)".
  std::string name() const;
  friend bool operator==(const TlsAlert &, const TlsAlert &) = default;
};

// Why a certificate check refused a certificate. One reason per refusal:
// when the check finds several problems, the one a user can act on first
// (revocation, validity dates, an unknown issuer) is named.
enum class CertificateErrorKind : std::uint8_t {
  BadEncoding,
  Expired,
  NotValidYet,
  Revoked,
  UnhandledCriticalExtension,
  UnknownIssuer,
  UnknownRevocationStatus,
  ExpiredRevocationList,
  BadSignature,
  UnsupportedSignatureAlgorithm,
  NotValidForName,
  InvalidPurpose,
  InvalidOcspResponse,
  ApplicationVerificationFailure,
  Other,
};

// The verification status carried by a certificate refusal. `details` holds
// what the check reported with it, when it did: the validity period and the
// time of the check, the names the certificate presents, or the signature
// algorithm ("signature algorithm: RSA-SHA1"). A weak signature is only told
// apart from one we cannot check by its details.
struct CertificateError {
  CertificateErrorKind kind = CertificateErrorKind::Other;
  std::optional<std::string> details;
  // "Expired", "NotValidForName", ...
  std::string name() const;
  friend bool operator==(const CertificateError &, const CertificateError &) = default;
};

// An error of the TLS library: its text, the alert the peer sent when the
// error reports one, and for a refused certificate the alert sent for it and
// the verification status.
struct TlsError {
  std::string text;
  std::optional<TlsAlert> received_alert;
  std::optional<TlsAlert> invalid_certificate_alert;
  int library_code = 0;  // the TLS library's error code, 0 when not from it
  std::optional<CertificateError> invalid_certificate = std::nullopt;
  std::string display() const { return text; }
  friend bool operator==(const TlsError &, const TlsError &) = default;
};

// An I/O error of a TLS connection: the underlying stream's error, a time-out,
// or a TLS protocol failure carried inside (the TLS error then set).
struct IoError {
  std::error_code code;
  std::string text;
  std::optional<TlsError> tls;
  static IoError from_code(std::error_code c);
  static IoError other(std::string text) { return IoError{std::make_error_code(std::errc::io_error), std::move(text), {}}; }
  static IoError timed_out(std::string text) {
    return IoError{std::make_error_code(std::errc::timed_out), std::move(text), {}};
  }
  static IoError unexpected_eof(std::string text);
  static IoError from_tls(TlsError e);
  bool is_timed_out() const { return code == std::errc::timed_out; }
  std::string display() const { return text; }
};

// "wuk-tls-error-quark": 0 certificate, 1 private key, 2 revocation list,
// 3 server name of a proxy URL, 4 fingerprint, 5 cipher-suite list.
GQuark tls_error_quark();

}  // namespace wuk::tls
