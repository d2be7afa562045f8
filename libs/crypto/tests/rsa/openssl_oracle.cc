// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace rsa_oracle {

namespace {

EVP_PKEY *load(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)der.size());
}

int pad_id(Pad p) {
  switch (p) {
    case Pad::kPkcs1: return RSA_PKCS1_PADDING;
    case Pad::kPss: return RSA_PKCS1_PSS_PADDING;
    case Pad::kOaep: return RSA_PKCS1_OAEP_PADDING;
    case Pad::kNone: return RSA_NO_PADDING;
  }
  return 0;
}

bool setup(EVP_PKEY_CTX *ctx, const Options &o, bool signature) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, pad_id(o.pad)) <= 0) return false;
  if (signature && EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(o.md.c_str())) <= 0)
    return false;
  if (o.pad == Pad::kPss) {
    const int salt = o.salt_len == -2 ? RSA_PSS_SALTLEN_MAX : o.salt_len;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(o.mgf1.c_str())) <= 0)
      return false;
  }
  if (o.pad == Pad::kOaep) {
    if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(o.md.c_str())) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(o.mgf1.c_str())) <= 0)
      return false;
    if (!o.label.empty()) {
      unsigned char *copy = (unsigned char *)OPENSSL_memdup(o.label.data(), o.label.size());
      if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, (int)o.label.size()) <= 0) return false;
    }
  }
  return true;
}

}  // namespace

Bytes generate_key(int bits, unsigned long e) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY *pkey = nullptr;
  BIGNUM *bn = BN_new();
  BN_set_word(bn, e);
  Bytes out;
  if (EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) > 0 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, bn) > 0 && EVP_PKEY_keygen(ctx, &pkey) > 0) {
    unsigned char *der = nullptr;
    const int len = i2d_PrivateKey(pkey, &der);
    if (len > 0) out.assign(der, der + len);
    OPENSSL_free(der);
  }
  BN_free(bn);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

bool sign(const Bytes &key_der, const Options &o, const Bytes &digest, Bytes *sig) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_sign_init(ctx) > 0 && setup(ctx, o, true) &&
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

bool verify(const Bytes &key_der, const Options &o, const Bytes &digest, const Bytes &sig) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  Options v = o;
  if (v.salt_len == -2) v.salt_len = RSA_PSS_SALTLEN_AUTO;
  const bool ok = ctx && EVP_PKEY_verify_init(ctx) > 0 && setup(ctx, v, true) &&
                  EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool encrypt(const Bytes &key_der, const Options &o, const Bytes &msg, Bytes *ct) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) > 0 && setup(ctx, o, false) &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, msg.data(), msg.size()) > 0;
  if (ok) {
    ct->resize(len);
    ok = EVP_PKEY_encrypt(ctx, ct->data(), &len, msg.data(), msg.size()) > 0;
    ct->resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool decrypt(const Bytes &key_der, const Options &o, const Bytes &ct, Bytes *msg) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 && setup(ctx, o, false) &&
            EVP_PKEY_decrypt(ctx, nullptr, &len, ct.data(), ct.size()) > 0;
  if (ok) {
    msg->resize(len);
    ok = EVP_PKEY_decrypt(ctx, msg->data(), &len, ct.data(), ct.size()) > 0;
    msg->resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool check_key(const Bytes &key_der) {
  EVP_PKEY *pkey = load(key_der);
  EVP_PKEY_CTX *ctx = pkey ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  const bool ok = ctx && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace rsa_oracle
