/*
 * Gives printable names to TLS alerts and certificate failures, and builds the IoError values that
 * the TLS layer hands upwards. An IoError pairs a standard error code with text and, when it comes
 * from a TLS failure, carries the full TlsError as well. The error domain itself is borrowed from
 * the network layer, so both layers report under one quark.
 */
#include "wuk/tls/error.h"

#include <cerrno>

#include "wuk/net/names.h"

namespace wuk::tls {

std::string TlsAlert::name() const {
  switch (code) {
    case 0: return "CloseNotify";
    case 10: return "UnexpectedMessage";
    case 20: return "BadRecordMac";
    case 21: return "DecryptionFailed";
    case 22: return "RecordOverflow";
    case 30: return "DecompressionFailure";
    case 40: return "HandshakeFailure";
    case 41: return "NoCertificate";
    case 42: return "BadCertificate";
    case 43: return "UnsupportedCertificate";
    case 44: return "CertificateRevoked";
    case 45: return "CertificateExpired";
    case 46: return "CertificateUnknown";
    case 47: return "IllegalParameter";
    case 48: return "UnknownCA";
    case 49: return "AccessDenied";
    case 50: return "DecodeError";
    case 51: return "DecryptError";
    case 60: return "ExportRestriction";
    case 70: return "ProtocolVersion";
    case 71: return "InsufficientSecurity";
    case 80: return "InternalError";
    case 86: return "InappropriateFallback";
    case 90: return "UserCanceled";
    case 100: return "NoRenegotiation";
    case 109: return "MissingExtension";
    case 110: return "UnsupportedExtension";
    case 111: return "CertificateUnobtainable";
    case 112: return "UnrecognisedName";
    case 113: return "BadCertificateStatusResponse";
    case 114: return "BadCertificateHashValue";
    case 115: return "UnknownPSKIdentity";
    case 116: return "CertificateRequired";
    case 120: return "NoApplicationProtocol";
    // Codes without a name keep their number, so 1 becomes "Unknown(1)" and no information is
    // lost.
    default: return "Unknown(" + std::to_string(code) + ")";
  }
}

std::string CertificateError::name() const {
  using K = CertificateErrorKind;
  // There is no default label, which lets compilers warn when a new kind is added without a name.
  // The return after the switch covers values outside the enumerators.
  switch (kind) {
    case K::BadEncoding: return "BadEncoding";
    case K::Expired: return "Expired";
    case K::NotValidYet: return "NotValidYet";
    case K::Revoked: return "Revoked";
    case K::UnhandledCriticalExtension: return "UnhandledCriticalExtension";
    case K::UnknownIssuer: return "UnknownIssuer";
    case K::UnknownRevocationStatus: return "UnknownRevocationStatus";
    case K::ExpiredRevocationList: return "ExpiredRevocationList";
    case K::BadSignature: return "BadSignature";
    case K::UnsupportedSignatureAlgorithm: return "UnsupportedSignatureAlgorithm";
    case K::NotValidForName: return "NotValidForName";
    case K::InvalidPurpose: return "InvalidPurpose";
    case K::InvalidOcspResponse: return "InvalidOcspResponse";
    case K::ApplicationVerificationFailure: return "ApplicationVerificationFailure";
    case K::Other: return "Other";
  }
  return "Other";
}

IoError IoError::from_code(std::error_code c) {
  std::string text = c.message();
  // The number is added just for the system and generic categories, where it is an errno value: on
  // Linux, code 2 ends in "(os error 2)". In other categories the value has its own meaning, so
  // the message stands alone.
  if (c.category() == std::system_category() || c.category() == std::generic_category())
    text += " (os error " + std::to_string(c.value()) + ")";
  return IoError{c, std::move(text), {}};
}

IoError IoError::unexpected_eof(std::string text) {
  // The code is the same as for a real connection abort; the caller's text is what tells the two
  // apart. The TLS part stays empty.
  return IoError{std::make_error_code(std::errc::connection_aborted), std::move(text), {}};
}

IoError IoError::from_tls(TlsError e) {
  // Copies the text out before the next line moves e into the result. In the opposite order the
  // text would be read from a moved-from object.
  IoError io{std::make_error_code(std::errc::protocol_error), e.text, {}};
  io.tls = std::move(e);
  return io;
}

// One quark for the domain, owned by the network layer's error domains.
GQuark tls_error_quark() { return net::tls_error_quark(); }

}  // namespace wuk::tls
