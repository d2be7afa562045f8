#include "quzlc/gnutls/private_key.h"

#include <gnutls/gnutls.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include <cstring>
#include <memory>

namespace quzlc::gnutls {

namespace {

// What GnuTLS's callbacks are handed: the library's key object (its
// numbers are wiped when it is freed, as every block of the library's
// allocator is) and what GnuTLS asks about it.
struct ExternalKey {
  EVP_PKEY *pkey = nullptr;
  gnutls_pk_algorithm_t pk = GNUTLS_PK_UNKNOWN;
  unsigned bits = 0;
  ~ExternalKey() { EVP_PKEY_free(pkey); }
};

const EVP_MD *md_of(gnutls_digest_algorithm_t h) {
  switch (h) {
    case GNUTLS_DIG_SHA1: return EVP_sha1();
    case GNUTLS_DIG_SHA224: return EVP_sha224();
    case GNUTLS_DIG_SHA256: return EVP_sha256();
    case GNUTLS_DIG_SHA384: return EVP_sha384();
    case GNUTLS_DIG_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

// RSA-PSS with the key's own (rsaEncryption) identifier: the TLS 1.3 and
// TLS 1.2 "rsae" schemes. The schemes for keys whose identifier restricts
// them to PSS belong to keys that GnuTLS imports itself.
bool is_pss_rsae(gnutls_sign_algorithm_t s) {
  return s == GNUTLS_SIGN_RSA_PSS_RSAE_SHA256 || s == GNUTLS_SIGN_RSA_PSS_RSAE_SHA384 ||
         s == GNUTLS_SIGN_RSA_PSS_RSAE_SHA512;
}

// Hands a signature the library made to GnuTLS, in GnuTLS's allocator.
int give(const std::uint8_t *sig, std::size_t len, gnutls_datum_t *out) {
  out->data = static_cast<unsigned char *>(gnutls_malloc(len));
  if (!out->data) return GNUTLS_E_MEMORY_ERROR;
  std::memcpy(out->data, sig, len);
  out->size = static_cast<unsigned>(len);
  return 0;
}

int failed() {
  ERR_clear_error();
  return GNUTLS_E_PK_SIGN_FAILED;
}

// Signs a digest (for PKCS#1 v1.5 with algorithm GNUTLS_SIGN_RSA_RAW, the
// DigestInfo that encodes it, which is what GnuTLS hands an external RSA
// key).
int sign_digest(const ExternalKey &k, gnutls_sign_algorithm_t algo, const std::uint8_t *digest, std::size_t len,
                gnutls_datum_t *out) {
  if (k.pk == GNUTLS_PK_RSA) {
    RSA *rsa = EVP_PKEY_get0_RSA(k.pkey);
    std::uint8_t sig[1024];  // up to 8192-bit keys
    std::size_t sig_len = 0;
    const std::size_t max = RSA_size(rsa);
    if (max > sizeof sig) return GNUTLS_E_PK_SIGN_FAILED;
    if (algo == GNUTLS_SIGN_RSA_RAW) {
      if (!RSA_sign_raw(rsa, &sig_len, sig, max, digest, len, RSA_PKCS1_PADDING)) return failed();
      return give(sig, sig_len, out);
    }
    if (!supports(k.pk, algo)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    const EVP_MD *md = md_of(gnutls_sign_get_hash_algorithm(algo));
    if (!md || EVP_MD_size(md) != len) return GNUTLS_E_INVALID_REQUEST;
    if (is_pss_rsae(algo)) {
      // TLS fixes the salt at the digest's length.
      if (!RSA_sign_pss_mgf1(rsa, &sig_len, sig, max, digest, len, md, md, RSA_PSS_SALTLEN_DIGEST)) return failed();
      return give(sig, sig_len, out);
    }
    unsigned ulen = 0;
    if (!RSA_sign(EVP_MD_type(md), digest, len, sig, &ulen, rsa)) return failed();
    return give(sig, ulen, out);
  }
  if (k.pk == GNUTLS_PK_ECDSA) {
    // GnuTLS hands the digest of the scheme it negotiated; the signature is
    // the DER ECDSA-Sig-Value TLS carries.
    const EC_KEY *ec = EVP_PKEY_get0_EC_KEY(k.pkey);
    std::uint8_t sig[160];  // ECDSA_size of P-521 is 139
    if (ECDSA_size(ec) > sizeof sig) return GNUTLS_E_PK_SIGN_FAILED;
    unsigned sig_len = 0;
    if (!ECDSA_sign(0, digest, len, sig, &sig_len, ec)) return failed();
    return give(sig, sig_len, out);
  }
  // Ed25519 signs the message itself, never a digest.
  return GNUTLS_E_INVALID_REQUEST;
}

int sign_hash_cb(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void *userdata, unsigned int,
                 const gnutls_datum_t *hash, gnutls_datum_t *signature) {
  return sign_digest(*static_cast<ExternalKey *>(userdata), algo, hash->data, hash->size, signature);
}

int sign_data_cb(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void *userdata, unsigned int,
                 const gnutls_datum_t *data, gnutls_datum_t *signature) {
  auto &k = *static_cast<ExternalKey *>(userdata);
  if (!supports(k.pk, algo)) return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
  if (k.pk == GNUTLS_PK_EDDSA_ED25519) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx) return GNUTLS_E_MEMORY_ERROR;
    std::uint8_t sig[64];
    std::size_t sig_len = sizeof sig;
    bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.pkey) &&
              EVP_DigestSign(ctx, sig, &sig_len, data->data, data->size);
    EVP_MD_CTX_free(ctx);
    if (!ok) return failed();
    return give(sig, sig_len, signature);
  }
  // GnuTLS hashes for the other key types itself; a caller that hands the
  // message gets the same signature.
  const EVP_MD *md = md_of(gnutls_sign_get_hash_algorithm(algo));
  if (!md) return GNUTLS_E_INVALID_REQUEST;
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(data->data, data->size, digest, &len, md, nullptr)) return failed();
  int r = sign_digest(k, algo, digest, len, signature);
  ZIDUVUD_cleanse(digest, sizeof digest);
  return r;
}

int info_cb(gnutls_privkey_t, unsigned int flags, void *userdata) {
  auto &k = *static_cast<ExternalKey *>(userdata);
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return supports(k.pk, static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags))) ? 1 : 0;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return k.pk;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return static_cast<int>(k.bits);
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_UNKNOWN;  // no preference
  return -1;
}

void deinit_cb(gnutls_privkey_t, void *userdata) { delete static_cast<ExternalKey *>(userdata); }

// The key's SubjectPublicKeyInfo as GnuTLS writes it (the form a
// certificate's key is compared in).
std::vector<std::uint8_t> spki_of(const EVP_PKEY *pkey) {
  CBB cbb;
  std::uint8_t *der = nullptr;
  std::size_t len = 0;
  if (!CBB_init(&cbb, 0)) return {};
  if (!EVP_marshal_public_key(&cbb, pkey) || !CBB_finish(&cbb, &der, &len)) {
    CBB_cleanup(&cbb);
    ERR_clear_error();
    return {};
  }
  gnutls_pubkey_t pub;
  std::vector<std::uint8_t> out;
  if (gnutls_pubkey_init(&pub) == 0) {
    gnutls_datum_t d{der, static_cast<unsigned>(len)};
    if (gnutls_pubkey_import(pub, &d, GNUTLS_X509_FMT_DER) == 0) out = public_key_der(pub);
    gnutls_pubkey_deinit(pub);
  }
  ZIDUVUD_free(der);
  return out;
}

}  // namespace

bool supports(gnutls_pk_algorithm_t pk, gnutls_sign_algorithm_t sign) {
  const gnutls_digest_algorithm_t hash = gnutls_sign_get_hash_algorithm(sign);
  switch (pk) {
    case GNUTLS_PK_RSA:
      if (sign == GNUTLS_SIGN_RSA_RAW || is_pss_rsae(sign)) return true;
      return gnutls_sign_get_pk_algorithm(sign) == GNUTLS_PK_RSA && md_of(hash) != nullptr;
    case GNUTLS_PK_ECDSA: return gnutls_sign_get_pk_algorithm(sign) == GNUTLS_PK_ECDSA && md_of(hash) != nullptr;
    case GNUTLS_PK_EDDSA_ED25519: return sign == GNUTLS_SIGN_EDDSA_ED25519;
    default: return false;
  }
}

std::vector<std::uint8_t> public_key_der(gnutls_pubkey_t pub) {
  gnutls_datum_t d{};
  if (gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d) < 0) return {};
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

ImportedKey import_pkcs8(gnutls_privkey_t key, std::span<const std::uint8_t> pkcs8_der) {
  ImportedKey result;
  auto k = std::make_unique<ExternalKey>();
  CBS cbs;
  CBS_init(&cbs, pkcs8_der.data(), pkcs8_der.size());
  k->pkey = EVP_parse_private_key(&cbs);
  if (k->pkey && CBS_len(&cbs) == 0) {
    switch (EVP_PKEY_id(k->pkey)) {
      case EVP_PKEY_RSA:
        k->pk = GNUTLS_PK_RSA;
        k->bits = RSA_bits(EVP_PKEY_get0_RSA(k->pkey));
        break;
      case EVP_PKEY_EC:
        switch (EC_GROUP_get_curve_name(EC_KEY_get0_group(EVP_PKEY_get0_EC_KEY(k->pkey)))) {
          case NID_X9_62_prime256v1: k->pk = GNUTLS_PK_ECDSA, k->bits = 256; break;
          case NID_secp384r1: k->pk = GNUTLS_PK_ECDSA, k->bits = 384; break;
          case NID_secp521r1: k->pk = GNUTLS_PK_ECDSA, k->bits = 521; break;
          default: break;  // a curve GnuTLS has no TLS scheme for
        }
        break;
      case EVP_PKEY_ED25519:
        k->pk = GNUTLS_PK_EDDSA_ED25519;
        k->bits = 256;
        break;
      default: break;
    }
  }
  ERR_clear_error();
  if (k->pk != GNUTLS_PK_UNKNOWN) result.public_key_der = spki_of(k->pkey);
  if (k->pk != GNUTLS_PK_UNKNOWN && !result.public_key_der.empty()) {
    ExternalKey *raw = k.release();
    int r = gnutls_privkey_import_ext4(key, raw, sign_data_cb, sign_hash_cb, nullptr, deinit_cb, info_cb,
                                       GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE);
    if (r == 0) {
      result.provider = KeyProvider::kOurs;
      return result;
    }
    delete raw;  // refused: GnuTLS did not take it
    result.public_key_der.clear();
  }
  // No decryption callback: the TLS configurations offer only ECDHE key
  // exchange, and an RSA key never decrypts for a network peer.
  k.reset();
  gnutls_datum_t d{const_cast<unsigned char *>(pkcs8_der.data()), static_cast<unsigned>(pkcs8_der.size())};
  result.error = gnutls_privkey_import_x509_raw(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  result.provider = KeyProvider::kGnuTls;
  return result;
}

}  // namespace quzlc::gnutls
