// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ec_oracle {

namespace {

// Answers elliptic-curve questions through OpenSSL, so that its results can be set against those
// of another implementation. Keys arrive as DER and are parsed afresh in each call that takes one,
// so no state is kept between calls. The operations chain their steps in one condition, where the
// first failure skips the rest, and then release everything on a single path, relying on OpenSSL's
// free functions to accept null. Output arguments are meaningful only when the result is true.
EVP_PKEY *load(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
}

// A public-only key of the private key's curve holding the point.
EVP_PKEY *peer_key(EVP_PKEY *like, const Bytes &point) {
  char group[64];
  size_t len = 0;
  // The curve name is taken from the private key, so the point is read on the same curve.
  if (!EVP_PKEY_get_utf8_string_param(like, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                      &len)) {
    return nullptr;
  }
  // The array only points at group and point, so both must stay alive until EVP_PKEY_fromdata has
  // run. The 0 makes OpenSSL measure the name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<unsigned char *>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY *out = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    out = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace

bool has_curve(int nid) {
  EC_GROUP *g = EC_GROUP_new_by_curve_name(nid);
  EC_GROUP_free(g);
  return g != nullptr;
}

bool generate(int nid, Bytes *key_der) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY *pkey = nullptr;
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid) > 0 &&
            EVP_PKEY_keygen(ctx, &pkey) > 0;
  if (ok) {
    // Given a null pointer, i2d_PrivateKey allocates the buffer, which therefore goes back through
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int len = i2d_PrivateKey(pkey, &der);
    ok = len > 0;
    if (ok) key_der->assign(der, der + len);
    OPENSSL_free(der);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

bool sign(const Bytes &key_der, const Bytes &digest, Bytes *sig) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 &&
            EVP_PKEY_sign(ctx, nullptr, &len, digest.data(), digest.size()) > 0;
  if (ok) {
    sig->resize(len);
    ok = EVP_PKEY_sign(ctx, sig->data(), &len, digest.data(), digest.size()) > 0;
    // The first length is an upper bound, as a DER signature shrinks when r or s is short; the
    // second call reports the true size.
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

bool public_point(const Bytes &key_der, Bytes *point) {
  EVP_PKEY *pkey = load(key_der);
  size_t len = 0;
  bool ok = pkey && EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0,
                                                    &len);
  if (ok) {
    point->resize(len);
    ok = EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point->data(), len, &len);
  }
  EVP_PKEY_free(pkey);
  return ok;
}

bool derive(const Bytes &key_der, const Bytes &peer_point, Bytes *secret) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY *peer = pkey ? peer_key(pkey, peer_point) : nullptr;
  // A point that OpenSSL refuses leaves peer null, so no context is made and the function returns
  // false.
  EVP_PKEY_CTX *ctx = peer ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
            EVP_PKEY_derive(ctx, nullptr, &len) > 0;
  if (ok) {
    secret->resize(len);
    ok = EVP_PKEY_derive(ctx, secret->data(), &len) > 0;
    secret->resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace ec_oracle
