// The session core's certificate value (a shared handle on a transport
// certificate), the flags that say why a server certificate was not
// trusted, and the process-wide root certificates from the system trust
// store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "wuk/capi/errors.hpp"
#include "wuk/runtime/result.h"
#include "wuk/tls/certificate.h"
#include "wuk/tls/digest.h"

namespace zul::session {

class Certificate {
 public:
  // GIO G_IO_ERROR_INVALID_DATA with the transport's error text on failure.
  static wuk::Result<Certificate, wuk::capi::GErrorPtr> from_der(std::span<const std::uint8_t> der);
  // The first certificate of the PEM text.
  static wuk::Result<Certificate, wuk::capi::GErrorPtr> from_pem(std::string_view pem);
  static Certificate with_transport_certificate(wuk::tls::Certificate c) { return Certificate(std::move(c)); }

  // SHA-1 of the DER bytes: 20 upper-case hex pairs joined by "-".
  std::string fingerprint() const;
  // SHA-256 of the DER bytes.
  wuk::tls::Digest digest() const { return cert_.digest(); }
  // The digest as 64 lower-case hex digits (the known-hosts form).
  std::string digest_hex() const;
  std::string subject() const { return cert_.data().subject; }
  std::string issuer() const { return cert_.data().issuer; }
  std::int64_t not_before() const { return cert_.data().not_before; }
  std::int64_t not_after() const { return cert_.data().not_after; }
  const wuk::tls::Certificate &transport_certificate() const { return cert_; }

 private:
  explicit Certificate(wuk::tls::Certificate c) : cert_(std::move(c)) {}
  wuk::tls::Certificate cert_;
};

// Why a server certificate was not trusted.
class CertificateFlags {
 public:
  static constexpr std::uint32_t NONE = 0, REVOKED = 0x01, BAD_IDENTITY = 0x02, NOT_ACTIVATED = 0x04,
                                 EXPIRED = 0x08, UNKNOWN_CA = 0x10, INSECURE = 0x20, GENERIC_ERROR = 0x40;

  constexpr CertificateFlags() = default;
  constexpr explicit CertificateFlags(std::uint32_t bits) : bits_(bits) {}
  constexpr std::uint32_t bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr bool contains(CertificateFlags o) const { return (bits_ & o.bits_) == o.bits_; }
  constexpr bool intersects(CertificateFlags o) const { return (bits_ & o.bits_) != 0; }
  void insert(CertificateFlags o) { bits_ |= o.bits_; }
  void remove(CertificateFlags o) { bits_ &= ~o.bits_; }
  static std::optional<CertificateFlags> from_name(std::string_view name);
  // The names of the named flags that are set, in table order.
  std::vector<std::string_view> names() const;
  // "BAD_IDENTITY | EXPIRED | 0x100"; empty for the empty set.
  std::string display() const;
  // As display, "0x0" for the empty set.
  std::string debug() const;
  // The 32-bit value in base 2, 8 and 16 (lower and upper case), without
  // prefix: the number forms of the flags in logs.
  std::string binary() const;
  std::string octal() const;
  std::string lower_hex() const;
  std::string upper_hex() const;
  static std::optional<CertificateFlags> parse(std::string_view text);
  friend constexpr bool operator==(CertificateFlags, CertificateFlags) = default;

 private:
  std::uint32_t bits_ = 0;
};

// Loads the system's root certificates once (later calls keep the first
// list); `bundle` overrides the trust store's file (tests).
void root_certificates_init(const char *bundle = nullptr);
// The loaded roots; empty before a successful init.
const std::vector<wuk::tls::Certificate> &root_certificates();

}  // namespace zul::session
