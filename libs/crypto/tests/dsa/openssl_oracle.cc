// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace dsa_oracle {

namespace {

// Lets OpenSSL sign and verify with a DER key so that another implementation can be compared with
// it. Both public functions decode the key through load, build a context on it and release both
// objects before returning. A failed step skips the later ones and yields false.
EVP_PKEY *load(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_PrivateKey(EVP_PKEY_DSA, nullptr, &p, (long)der.size());
}

}  // namespace

bool sign(const Bytes &key_der, const Bytes &digest, Bytes *sig) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  // The null output only asks for the largest size. The second call stores the real length in len,
  // and the buffer is then cut to it.
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
            EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) > 0;
  if (ok) {
    sig->resize(len);
    ok = EVP_PKEY_sign(ctx, sig->data(), &len, digest.data(), digest.size()) > 0;
    sig->resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool verify(const Bytes &key_der, const Bytes &digest, const Bytes &sig) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace dsa_oracle
