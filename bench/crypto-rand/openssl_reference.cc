/*
 * Gives the benchmark plain functions over OpenSSL's random generator and its TLS13-KDF, each
 * returning true on success. The algorithm is fetched once per process and every thread keeps its
 * own context, so repeated calls pay for the derivation and its parameters, not for the set-up.
 */
#include "openssl_reference.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace openssl_reference {

bool rand_bytes(uint8_t *out, size_t len) { return RAND_bytes(out, static_cast<int>(len)) == 1; }

// The "key" label with an empty context, as a TLS 1.3 traffic-key step.
bool tls13_expand_label(uint8_t *out, size_t out_len, const uint8_t *secret, size_t secret_len) {
  static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  // A context holds state and must not be shared between threads; the fetched algorithm can be.
  thread_local EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  char prefix[] = "tls13 ";
  char label[] = "key";
  OSSL_PARAM p[] = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(secret), secret_len),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label, 3),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, const_cast<char *>(""), 0),
                    OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx, out, out_len, p) == 1;
}

}  // namespace openssl_reference
