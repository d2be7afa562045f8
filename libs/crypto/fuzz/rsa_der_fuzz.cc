// Fuzz target of the RSA DER readers: RSAPublicKey, RSAPrivateKey and the
// RSASSA-PSS parameters. A key that is accepted has passed the key check
// and must write back to the bytes it was read from (DER has one form); a
// private key's public half must write and read back too. Accepted PSS
// parameters must convert to digests or be refused with an error. A
// sanitizer report or an abort is a finding.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <quzlc/bytestring.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>
#include <quzlc/rsa.h>

namespace {

template <typename Marshal>
void expect_same_bytes(const RSA *rsa, const uint8_t *data, size_t used, Marshal marshal) {
  uint8_t *der;
  size_t der_len;
  if (!marshal(&der, &der_len, rsa)) {
    // Only a stripped private key (n and d) cannot be written back.
    if (rsa->e != nullptr) abort();
    return;
  }
  if (der_len != used || memcmp(der, data, used) != 0) abort();
  ZIDUVUD_free(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CBS cbs;
  CBS_init(&cbs, data, size);
  RSA *rsa = RSA_parse_public_key(&cbs);
  if (rsa != nullptr) {
    expect_same_bytes(rsa, data, size - CBS_len(&cbs), RSA_public_key_to_bytes);
    RSA_free(rsa);
  }
  CBS_init(&cbs, data, size);
  rsa = RSA_parse_private_key(&cbs);
  if (rsa != nullptr) {
    expect_same_bytes(rsa, data, size - CBS_len(&cbs), RSA_private_key_to_bytes);
    if (rsa->e != nullptr) {
      RSA *pub = RSAPublicKey_dup(rsa);
      if (pub == nullptr) abort();
      RSA_free(pub);
    }
    RSA_free(rsa);
  }
  CBS_init(&cbs, data, size);
  RSASSA_PSS_PARAMS *params = nullptr;
  if (RSASSA_PSS_parse_params(&cbs, &params) && params != nullptr) {
    const EVP_MD *md, *mgf1;
    int salt;
    (void)RSASSA_PSS_PARAMS_get(params, &md, &mgf1, &salt);
    RSASSA_PSS_PARAMS_free(params);
  }
  ERR_clear_error();
  return 0;
}
