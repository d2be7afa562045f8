/*
 * Computes a one-shot digest through OpenSSL's EVP interface and returns whether OpenSSL reported
 * success; out_len is used for SHAKE128 alone, while the other algorithms write their full fixed
 * length.
 */
#include "openssl_reference.h"

#include <openssl/evp.h>

namespace openssl_reference {

bool digest(Algo algo, const uint8_t *data, size_t len, uint8_t *out, size_t out_len) {
  switch (algo) {
    case Algo::kSha256:
      return EVP_Digest(data, len, out, nullptr, EVP_sha256(), nullptr) == 1;
    case Algo::kSha384:
      return EVP_Digest(data, len, out, nullptr, EVP_sha384(), nullptr) == 1;
    case Algo::kSha512:
      return EVP_Digest(data, len, out, nullptr, EVP_sha512(), nullptr) == 1;
    case Algo::kSha3_256:
      return EVP_Digest(data, len, out, nullptr, EVP_sha3_256(), nullptr) == 1;
    case Algo::kShake128: {
      // EVP_Digest cannot choose an output length for an extendable function.
      EVP_MD_CTX *ctx = EVP_MD_CTX_new();
      // The && chain stops at the first failure, a null context included, and the context is freed
      // on both outcomes.
      bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr) == 1 &&
                EVP_DigestUpdate(ctx, data, len) == 1 && EVP_DigestFinalXOF(ctx, out, out_len) == 1;
      EVP_MD_CTX_free(ctx);
      return ok;
    }
  }
  return false;
}

}  // namespace openssl_reference
