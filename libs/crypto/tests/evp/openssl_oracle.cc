// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace evp_oracle {

namespace {

EVP_PKEY *oracle_load(Kind kind, const Bytes &key) {
  const unsigned char *p = key.data();
  switch (kind) {
    case Kind::kRsa: return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)key.size());
    case Kind::kEc: return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, (long)key.size());
    case Kind::kEd25519:
      return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    case Kind::kX25519:
      return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  }
  return nullptr;
}

bool oracle_setup(EVP_PKEY_CTX *pctx, Kind kind, const SignOptions &o) {
  if (kind != Kind::kRsa) return true;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, o.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) <= 0)
    return false;
  if (o.pss) {
    const int salt = o.salt_len == -2 ? RSA_PSS_SALTLEN_AUTO : o.salt_len;
    if (EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) <= 0) return false;
  }
  return true;
}

}  // namespace

bool sign(Kind kind, const Bytes &key, const SignOptions &o, const Bytes &msg, Bytes *sig) {
  EVP_PKEY *pkey = oracle_load(kind, key);
  if (pkey == nullptr) return false;
  EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  const EVP_MD *md = o.md.empty() ? nullptr : EVP_get_digestbyname(o.md.c_str());
  size_t len = 0;
  bool ok = EVP_DigestSignInit(md_ctx, &pctx, md, nullptr, pkey) > 0 &&
            oracle_setup(pctx, kind, o) &&
            EVP_DigestSign(md_ctx, nullptr, &len, msg.data(), msg.size()) > 0;
  if (ok) {
    sig->resize(len);
    ok = EVP_DigestSign(md_ctx, sig->data(), &len, msg.data(), msg.size()) > 0;
    sig->resize(len);
  }
  EVP_MD_CTX_free(md_ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool verify(Kind kind, const Bytes &key, const SignOptions &o, const Bytes &msg,
            const Bytes &sig) {
  EVP_PKEY *pkey = oracle_load(kind, key);
  if (pkey == nullptr) return false;
  EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  const EVP_MD *md = o.md.empty() ? nullptr : EVP_get_digestbyname(o.md.c_str());
  bool ok = EVP_DigestVerifyInit(md_ctx, &pctx, md, nullptr, pkey) > 0 &&
            oracle_setup(pctx, kind, o) &&
            EVP_DigestVerify(md_ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md_ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool derive(Kind kind, const Bytes &key, const Bytes &peer_key, Bytes *secret) {
  EVP_PKEY *pkey = oracle_load(kind, key);
  EVP_PKEY *peer = oracle_load(kind, peer_key);
  EVP_PKEY_CTX *pctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = pctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(pctx) > 0 &&
            EVP_PKEY_derive_set_peer(pctx, peer) > 0 &&
            EVP_PKEY_derive(pctx, nullptr, &len) > 0;
  if (ok) {
    secret->resize(len);
    ok = EVP_PKEY_derive(pctx, secret->data(), &len) > 0;
    secret->resize(len);
  }
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(pkey);
  return ok;
}

namespace {

bool oracle_crypt(const Bytes &key, bool oaep, const Bytes &in, Bytes *out, bool enc) {
  EVP_PKEY *pkey = oracle_load(Kind::kRsa, key);
  EVP_PKEY_CTX *pctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  bool ok = pctx != nullptr && (enc ? EVP_PKEY_encrypt_init(pctx) : EVP_PKEY_decrypt_init(pctx)) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) > 0;
  if (ok && oaep) {
    ok = EVP_PKEY_CTX_set_rsa_oaep_md(pctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
  }
  if (ok) {
    ok = (enc ? EVP_PKEY_encrypt(pctx, nullptr, &len, in.data(), in.size())
              : EVP_PKEY_decrypt(pctx, nullptr, &len, in.data(), in.size())) > 0;
  }
  if (ok) {
    out->resize(len);
    ok = (enc ? EVP_PKEY_encrypt(pctx, out->data(), &len, in.data(), in.size())
              : EVP_PKEY_decrypt(pctx, out->data(), &len, in.data(), in.size())) > 0;
    out->resize(len);
  }
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

bool rsa_encrypt(const Bytes &key, bool oaep, const Bytes &msg, Bytes *ct) {
  return oracle_crypt(key, oaep, msg, ct, true);
}

bool rsa_decrypt(const Bytes &key, bool oaep, const Bytes &ct, Bytes *msg) {
  return oracle_crypt(key, oaep, ct, msg, false);
}

}  // namespace evp_oracle
