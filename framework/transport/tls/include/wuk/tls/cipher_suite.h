// The closed vocabulary of the nine TLS cipher suites, their names in three
// styles, and the parser of comma-separated suite lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

#include "wuk/runtime/result.h"

namespace wuk::tls {

enum class CipherSuiteFmt : std::uint8_t { IANA = 0, ZiduVUD = 1, Native = 2 };
// "IANA", "ZiduVUD", or the TLS library's short name for Native.
std::string_view to_text(CipherSuiteFmt f);

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };
// "TLSv1_2" or "TLSv1_3".
std::string_view to_text(TlsVersion v);

// What the TLS library needs to know of a suite.
struct TlsCipherSuiteDescriptor {
  int cipher;    // gnutls_cipher_algorithm_t
  int kx;        // gnutls_kx_algorithm_t (0 for TLS 1.3)
  TlsVersion version;
  std::uint16_t registry_code;
};

class CipherSuite {
 public:
  // The suites of the default list, in order.
  static const CipherSuite TLS13_AES_256_GCM_SHA384, TLS13_AES_128_GCM_SHA256, TLS13_CHACHA20_POLY1305_SHA256,
      TLS12_ECDHE_ECDSA_AES_256_GCM, TLS12_ECDHE_ECDSA_AES_128_GCM, TLS12_ECDHE_ECDSA_CHACHA20,
      TLS12_ECDHE_RSA_AES_256_GCM, TLS12_ECDHE_RSA_AES_128_GCM, TLS12_ECDHE_RSA_CHACHA20;

  std::string fmt(CipherSuiteFmt style) const;
  TlsVersion version() const;
  bool is_tls13() const { return version() == TlsVersion::Tls13; }
  bool supports_quic() const { return is_tls13(); }
  std::uint16_t registry_code() const;
  TlsCipherSuiteDescriptor into_tls_cipher_suite() const;
  // The suite a TLS library negotiated, when it is one of the nine.
  static const CipherSuite *from_registry_code(std::uint16_t code);

  friend bool operator==(const CipherSuite &a, const CipherSuite &b) { return a.index_ == b.index_; }
  std::uint8_t index() const { return index_; }

 private:
  constexpr explicit CipherSuite(std::uint8_t i) : index_(i) {}
  std::uint8_t index_;
};

struct ParseCipherSuiteError {
  std::string entry;
  CipherSuiteFmt format;
  std::string display() const;
};
GError *to_gerror(const ParseCipherSuiteError &e);

Result<std::vector<CipherSuite>, ParseCipherSuiteError> parse_ciphers_string_list(std::string_view text,
                                                                                  CipherSuiteFmt style);
std::vector<CipherSuite> default_ciphers();

}  // namespace wuk::tls
