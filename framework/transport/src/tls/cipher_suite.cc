/*
 * Answers questions about cipher suites from one constant table of nine. A CipherSuite holds just
 * an index into it, so the name, version, registry code and GnuTLS ids of a suite come from the
 * same row. Parsing matches each name of a comma-separated list in one naming style, then turns
 * the row's registry code into a suite. The table is never modified, so calls may come in any
 * order.
 */
#include "wuk/tls/cipher_suite.h"

#include <gnutls/gnutls.h>

#include "tls/text.h"
#include "wuk/tls/error.h"

namespace wuk::tls {

namespace {
// One suite under three spellings, with its registry code, its single protocol version and its
// GnuTLS ids. TLS 1.3 rows carry GNUTLS_KX_UNKNOWN because those suites do not fix a key exchange.
struct Row {
  const char *iana, *zidu, *native;
  std::uint16_t code;
  TlsVersion version;
  gnutls_cipher_algorithm_t cipher;
  gnutls_kx_algorithm_t kx;
};
// Position matters: the CipherSuite constants below and the array in from_registry_code refer to
// rows by index, and default_ciphers returns them in this order. A new row also needs the literal
// 9 raised here and in the loops.
const Row kRows[9] = {
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", "TLS13_AES_256_GCM_SHA384", 0x1302, TlsVersion::Tls13,
     GNUTLS_CIPHER_AES_256_GCM, GNUTLS_KX_UNKNOWN},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256", 0x1301, TlsVersion::Tls13,
     GNUTLS_CIPHER_AES_128_GCM, GNUTLS_KX_UNKNOWN},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", "TLS13_CHACHA20_POLY1305_SHA256", 0x1303,
     TlsVersion::Tls13, GNUTLS_CIPHER_CHACHA20_POLY1305, GNUTLS_KX_UNKNOWN},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C, TlsVersion::Tls12, GNUTLS_CIPHER_AES_256_GCM,
     GNUTLS_KX_ECDHE_ECDSA},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
     "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B, TlsVersion::Tls12, GNUTLS_CIPHER_AES_128_GCM,
     GNUTLS_KX_ECDHE_ECDSA},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
     "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9, TlsVersion::Tls12, GNUTLS_CIPHER_CHACHA20_POLY1305,
     GNUTLS_KX_ECDHE_ECDSA},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
     0xC030, TlsVersion::Tls12, GNUTLS_CIPHER_AES_256_GCM, GNUTLS_KX_ECDHE_RSA},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
     0xC02F, TlsVersion::Tls12, GNUTLS_CIPHER_AES_128_GCM, GNUTLS_KX_ECDHE_RSA},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305",
     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8, TlsVersion::Tls12, GNUTLS_CIPHER_CHACHA20_POLY1305,
     GNUTLS_KX_ECDHE_RSA},
};
const char *name_of(const Row &r, CipherSuiteFmt f) {
  return f == CipherSuiteFmt::IANA ? r.iana : f == CipherSuiteFmt::ZiduVUD ? r.zidu : r.native;
}
}  // namespace

const CipherSuite CipherSuite::TLS13_AES_256_GCM_SHA384{0}, CipherSuite::TLS13_AES_128_GCM_SHA256{1},
    CipherSuite::TLS13_CHACHA20_POLY1305_SHA256{2}, CipherSuite::TLS12_ECDHE_ECDSA_AES_256_GCM{3},
    CipherSuite::TLS12_ECDHE_ECDSA_AES_128_GCM{4}, CipherSuite::TLS12_ECDHE_ECDSA_CHACHA20{5},
    CipherSuite::TLS12_ECDHE_RSA_AES_256_GCM{6}, CipherSuite::TLS12_ECDHE_RSA_AES_128_GCM{7},
    CipherSuite::TLS12_ECDHE_RSA_CHACHA20{8};

std::string_view to_text(CipherSuiteFmt f) {
  switch (f) {
    case CipherSuiteFmt::IANA: return "IANA";
    case CipherSuiteFmt::ZiduVUD: return "ZiduVUD";
    default: return "GnuTLS";
  }
}

std::string_view to_text(TlsVersion v) { return v == TlsVersion::Tls12 ? "TLSv1_2" : "TLSv1_3"; }

std::string CipherSuite::fmt(CipherSuiteFmt style) const { return name_of(kRows[index_], style); }
TlsVersion CipherSuite::version() const { return kRows[index_].version; }
std::uint16_t CipherSuite::registry_code() const { return kRows[index_].code; }
TlsCipherSuiteDescriptor CipherSuite::into_tls_cipher_suite() const {
  const Row &r = kRows[index_];
  return {r.cipher, r.kx, r.version, r.code};
}

// The pointer refers to a static array, so it stays valid after the call and must not be deleted.
// Code 0xC02F matches at i = 7 and gives &all[7]; an unlisted code gives nullptr.
const CipherSuite *CipherSuite::from_registry_code(std::uint16_t code) {
  static const CipherSuite all[9] = {CipherSuite(0), CipherSuite(1), CipherSuite(2), CipherSuite(3), CipherSuite(4),
                                     CipherSuite(5), CipherSuite(6), CipherSuite(7), CipherSuite(8)};
  for (int i = 0; i < 9; ++i)
    if (kRows[i].code == code) return &all[i];
  return nullptr;
}

std::string ParseCipherSuiteError::display() const {
  return "cannot parse " + std::string(to_text(format)) + " ciphersuite ('" + entry + "')";
}

// The literal variant keeps a percent sign in the user's entry from being read as a format. The
// caller must free the returned GError.
GError *to_gerror(const ParseCipherSuiteError &e) {
  return g_error_new_literal(tls_error_quark(), 5, e.display().c_str());
}

// Order and duplicates are kept, and names must match exactly, including case. The first unknown
// name discards the suites found so far and returns an error holding that name and the style.
Result<std::vector<CipherSuite>, ParseCipherSuiteError> parse_ciphers_string_list(std::string_view text,
                                                                                  CipherSuiteFmt style) {
  std::vector<CipherSuite> out;
  for (auto piece : detail::split(text, ',')) {
    piece = detail::trim_unicode_space(piece);
    // Blank pieces are skipped, so "A,,B" has two entries and empty text yields an empty list, not
    // an error.
    if (piece.empty()) continue;
    const CipherSuite *found = nullptr;
    for (int i = 0; i < 9 && !found; ++i)
      if (piece == name_of(kRows[i], style)) found = CipherSuite::from_registry_code(kRows[i].code);
    if (!found) return err(ParseCipherSuiteError{std::string(piece), style});
    out.push_back(*found);
  }
  return out;
}

std::vector<CipherSuite> default_ciphers() {
  std::vector<CipherSuite> out;
  for (int i = 0; i < 9; ++i) out.push_back(*CipherSuite::from_registry_code(kRows[i].code));
  return out;
}

}  // namespace wuk::tls
