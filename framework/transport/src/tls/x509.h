// GnuTLS helpers shared by certificates and revocation lists: distinguished
// name texts, parser error descriptions, handles that free themselves.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuk/runtime/result.h"
#include "wuk/tls/certificate.h"

namespace wuk::tls::detail {

// Initialises GnuTLS once per process (thread-safe; GnuTLS counts).
void ensure_gnutls();

inline gnutls_datum_t datum(std::span<const std::uint8_t> s) {
  return gnutls_datum_t{const_cast<unsigned char *>(s.data()), static_cast<unsigned>(s.size())};
}

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::vector<std::uint8_t> bytes() const { return {d.data, d.data + d.size}; }
};

struct Crt {
  gnutls_x509_crt_t h = nullptr;
  Crt() { gnutls_x509_crt_init(&h); }
  ~Crt() { gnutls_x509_crt_deinit(h); }
  Crt(const Crt &) = delete;
};

// A certificate parsed once for a check that needs both the value and
// GnuTLS's handle of it (the certificate decisions of a handshake): what
// Certificate::with_der gives, with `crt` holding the parse.
struct ImportedCertificate {
  static Result<Certificate, InvalidCertificateError> import(std::vector<std::uint8_t> der, Crt &crt);
};

// The names of a subject alternative name extension (its DER value). The
// plain reading handles the usual extension (DNS names of printable ASCII and
// IP addresses, in canonical DER) without the library's ASN.1 decoder, which
// costs about a tenth of a signature check per certificate; for anything
// else it gives nullopt and the library's reading (every name form) decides:
// both give the same names for what the plain one accepts. Nullopt from the
// library's reading: it refused the extension.
std::optional<std::vector<X509GeneralName>> plain_general_names(std::span<const std::uint8_t> ext);
std::optional<std::vector<X509GeneralName>> library_general_names(std::span<const std::uint8_t> ext);

// The text of a distinguished name (RDNs in certificate order, ", " and
// " + " separators, abbreviations for the usual attribute types).
std::string name_text(const gnutls_datum_t &raw_dn);
// The first common name of a name, when it is a readable string.
std::optional<std::string> first_common_name(const gnutls_datum_t &raw_dn);
// What the X.509 parser's error reads as in our error texts.
std::string parser_description(int gnutls_error);

}  // namespace wuk::tls::detail
