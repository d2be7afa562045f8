// The only translation unit of these tests that includes OpenSSL's headers.
#include "openssl_oracle.h"

#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace evp_oracle {

namespace {

// Runs reference key operations through OpenSSL's EVP interface and reports each result as a bool,
// with output in byte vectors. Callers pass encoded keys. Every call decodes its own EVP_PKEY,
// works on it and frees it before returning, so nothing is shared between calls. Raw and
// type-specific keys are decoded by oracle_load, while the der_ functions take PKCS#8 and
// SubjectPublicKeyInfo. Operations with output of unknown length call OpenSSL twice, first with a
// null buffer for the size and then for the bytes. Cleanup sits on one path after the work,
// relying on OpenSSL's free functions accepting null.
EVP_PKEY *oracle_load(Kind kind, const Bytes &key) {
  // d2i functions advance the pointer they are given, so they get this local copy.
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

// Applies the RSA padding choice, which other key kinds do not have. It must run after the init
// call, because that call creates pctx.
bool oracle_setup(EVP_PKEY_CTX *pctx, Kind kind, const SignOptions &o) {
  if (kind != Kind::kRsa) return true;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, o.pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) <= 0)
    return false;
  if (o.pss) {
    // -1 passes through unchanged and means a salt as long as the digest, 32 bytes with SHA256.
    // AUTO means the longest salt that fits when signing, and a length read from the signature
    // when verifying.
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
  // Ed25519 hashes internally and accepts no separate digest, hence the null for an empty name.
  const EVP_MD *md = o.md.empty() ? nullptr : EVP_get_digestbyname(o.md.c_str());
  size_t len = 0;
  // pctx belongs to md_ctx and is released with it, so it has no free call of its own below.
  bool ok = EVP_DigestSignInit(md_ctx, &pctx, md, nullptr, pkey) > 0 &&
            oracle_setup(pctx, kind, o) &&
            EVP_DigestSign(md_ctx, nullptr, &len, msg.data(), msg.size()) > 0;
  if (ok) {
    sig->resize(len);
    ok = EVP_DigestSign(md_ctx, sig->data(), &len, msg.data(), msg.size()) > 0;
    // The size query gives an upper bound. A DER-coded ECDSA signature on P-256 can take 72 bytes
    // but often comes out at 70 or 71, so the vector is cut to what was written.
    sig->resize(len);
  }
  EVP_MD_CTX_free(md_ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// key is the private encoding here too, since oracle_load reads nothing else; checking uses only
// its public half.
bool verify(Kind kind, const Bytes &key, const SignOptions &o, const Bytes &msg,
            const Bytes &sig) {
  EVP_PKEY *pkey = oracle_load(kind, key);
  if (pkey == nullptr) return false;
  EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  const EVP_MD *md = o.md.empty() ? nullptr : EVP_get_digestbyname(o.md.c_str());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for an error, so
  // only 1 counts. The caller sees false for both cases.
  bool ok = EVP_DigestVerifyInit(md_ctx, &pctx, md, nullptr, pkey) > 0 &&
            oracle_setup(pctx, kind, o) &&
            EVP_DigestVerify(md_ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md_ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool derive(Kind kind, const Bytes &key, const Bytes &peer_key, Bytes *secret) {
  EVP_PKEY *pkey = oracle_load(kind, key);
  // The peer also arrives as a private key of the same kind, though the derivation needs only its
  // public part.
  EVP_PKEY *peer = oracle_load(kind, peer_key);
  EVP_PKEY_CTX *pctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  // The order is fixed: init selects the operation, the peer comes next, and the length can be
  // asked only when both are in place.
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

// Shared body of rsa_encrypt and rsa_decrypt, with enc choosing the direction. Both directions
// load the RSAPrivateKey, which also holds the public numbers that encryption needs.
bool oracle_crypt(const Bytes &key, bool oaep, const Bytes &in, Bytes *out, bool enc) {
  EVP_PKEY *pkey = oracle_load(Kind::kRsa, key);
  EVP_PKEY_CTX *pctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  // Padding can be set only after init has chosen the operation.
  bool ok = pctx != nullptr && (enc ? EVP_PKEY_encrypt_init(pctx) : EVP_PKEY_decrypt_init(pctx)) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) > 0;
  // OpenSSL's OAEP default is SHA-1, so both the label digest and the mask digest are set to
  // SHA-256 explicitly.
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
    // Matters most for decryption: with a 2048-bit key the query answers 256, yet a 5-byte message
    // leaves len at 5.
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

namespace {

bool oracle_i2d_pubkey(EVP_PKEY *pkey, Bytes *out) {
  // Must start as null: i2d_PUBKEY then allocates the buffer itself, and it has to go back through
  // OPENSSL_free.
  unsigned char *der = nullptr;
  const int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) return false;
  out->assign(der, der + len);
  OPENSSL_free(der);
  return true;
}

}  // namespace

bool generate(const std::string &kind, Bytes *spki, Bytes *pkcs8) {
  EVP_PKEY *pkey = nullptr;
  const auto colon = kind.find(':');
  // Without a colon, find gives npos and substr takes the whole string, so "RSA" works as it is;
  // "EC:P-256" gives "EC".
  const std::string type = kind.substr(0, colon);
  if (type == "RSA") {
    pkey = EVP_RSA_gen(2048);
  } else if (type == "RSA-PSS") {
    // "RSA-PSS:<digest>:<salt>": a key restricted to one digest (also the
    // mask digest) and a least salt length.
    const auto second = kind.find(':', colon + 1);
    // For "RSA-PSS:SHA256:32", colon is 7 and second is 14, so this takes 14 - 7 - 1 = 6
    // characters, "SHA256", and the salt text starts at 15. Both colons must be present, and
    // std::stoi throws when the salt is not a number.
    const std::string md = kind.substr(colon + 1, second - colon - 1);
    const int salt = std::stoi(kind.substr(second + 1));
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    if (gen != nullptr && EVP_PKEY_keygen_init(gen) > 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(gen, 2048) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(gen, md.c_str(), nullptr) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md_name(gen, md.c_str()) > 0 &&
        EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(gen, salt) > 0) {
      // Success is read from pkey, which stays null if any step here fails.
      EVP_PKEY_keygen(gen, &pkey);
    }
    EVP_PKEY_CTX_free(gen);
  } else if (type == "ED25519") {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (type == "X25519") {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (type == "EC" || type == "EC-explicit") {
    const std::string curve = kind.substr(colon + 1);
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str());
    if (pkey != nullptr && type == "EC-explicit") {
      // OpenSSL 3 has no provider call that makes a key carry its curve's
      // explicit parameters; the old EC_KEY interface is the one way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      EC_KEY *ec = EVP_PKEY_get1_EC_KEY(pkey);
      // The flag makes the encoder write the curve's parameters in full instead of its name.
      EC_KEY_set_asn1_flag(ec, OPENSSL_EC_EXPLICIT_CURVE);
      // EVP_PKEY_get1_EC_KEY took its own reference, so ec outlives the key it came from.
      EVP_PKEY_free(pkey);
      pkey = EVP_PKEY_new();
      // Assigning hands ec over to pkey, so there is no EC_KEY_free here.
      EVP_PKEY_assign_EC_KEY(pkey, ec);
#pragma GCC diagnostic pop
    }
  }
  // An unknown kind ends up here as well as a failed generation.
  if (pkey == nullptr) return false;
  bool ok = oracle_i2d_pubkey(pkey, spki);
  PKCS8_PRIV_KEY_INFO *p8 = ok ? EVP_PKEY2PKCS8(pkey) : nullptr;
  unsigned char *der = nullptr;
  const int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
  // Covers the earlier steps too: if the public encoding failed, p8 is null and len is -1. When
  // only the PKCS#8 step fails, spki has already been written.
  ok = len > 0;
  if (ok) pkcs8->assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  return ok;
}

bool generate_on_params(bool dsa, const Bytes &params, Bytes *spki, Bytes *pkcs8) {
  const unsigned char *p = params.data();
  // Holds domain parameters only, no key pair. Key generation on a context made from it draws a
  // new pair in that same group.
  EVP_PKEY *param_key =
      d2i_KeyParams(dsa ? EVP_PKEY_DSA : EVP_PKEY_DH, nullptr, &p, (long)params.size());
  EVP_PKEY_CTX *pctx = param_key != nullptr ? EVP_PKEY_CTX_new(param_key, nullptr) : nullptr;
  EVP_PKEY *pkey = nullptr;
  bool ok = pctx != nullptr && EVP_PKEY_keygen_init(pctx) > 0 && EVP_PKEY_keygen(pctx, &pkey) > 0 &&
            oracle_i2d_pubkey(pkey, spki);
  PKCS8_PRIV_KEY_INFO *p8 = ok ? EVP_PKEY2PKCS8(pkey) : nullptr;
  unsigned char *der = nullptr;
  const int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
  ok = len > 0;
  if (ok) pkcs8->assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(param_key);
  return ok;
}

namespace {

// Detects the key type from the DER itself and takes PKCS#8 as well as the traditional forms, so
// callers pass no Kind.
EVP_PKEY *oracle_private_der(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_AutoPrivateKey(nullptr, &p, (long)der.size());
}

EVP_PKEY *oracle_public_der(const Bytes &der) {
  const unsigned char *p = der.data();
  return d2i_PUBKEY(nullptr, &p, (long)der.size());
}

}  // namespace

// Sets no padding options, so a plain RSA key signs with OpenSSL's default, PKCS#1 v1.5.
bool der_sign(const Bytes &pkcs8, const std::string &md_name, const Bytes &msg, Bytes *sig) {
  EVP_PKEY *pkey = oracle_private_der(pkcs8);
  EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = pkey != nullptr &&
            EVP_DigestSignInit(md_ctx, nullptr, EVP_get_digestbyname(md_name.c_str()), nullptr,
                               pkey) > 0 &&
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

bool der_verify(const Bytes &spki, const std::string &md_name, const Bytes &msg,
                const Bytes &sig) {
  EVP_PKEY *pkey = oracle_public_der(spki);
  EVP_MD_CTX *md_ctx = EVP_MD_CTX_new();
  const bool ok = pkey != nullptr &&
                  EVP_DigestVerifyInit(md_ctx, nullptr, EVP_get_digestbyname(md_name.c_str()),
                                       nullptr, pkey) > 0 &&
                  EVP_DigestVerify(md_ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md_ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

bool der_derive(const Bytes &pkcs8, const Bytes &peer_spki, bool pad, Bytes *secret) {
  EVP_PKEY *pkey = oracle_private_der(pkcs8);
  EVP_PKEY *peer = oracle_public_der(peer_spki);
  EVP_PKEY_CTX *pctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
  size_t len = 0;
  // The pad control exists only for DH, so other key types skip it. Unpadded DH drops leading zero
  // bytes: with a 2048-bit prime, a secret whose top byte is zero has 255 bytes, or 256 when
  // padded.
  bool ok = pctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(pctx) > 0 &&
            (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_DH ||
             EVP_PKEY_CTX_set_dh_pad(pctx, pad ? 1 : 0) > 0) &&
            EVP_PKEY_derive_set_peer(pctx, peer) > 0 && EVP_PKEY_derive(pctx, nullptr, &len) > 0;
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

bool public_of(const Bytes &der, bool is_private, Bytes *spki) {
  const unsigned char *p = der.data();
  EVP_PKEY *pkey = is_private ? d2i_AutoPrivateKey(nullptr, &p, (long)der.size())
                              : d2i_PUBKEY(nullptr, &p, (long)der.size());
  if (pkey == nullptr) return false;
  // Encoding the decoded key again gives the same SubjectPublicKeyInfo form whichever form came
  // in.
  const bool ok = oracle_i2d_pubkey(pkey, spki);
  EVP_PKEY_free(pkey);
  return ok;
}

bool pem_file_der(const std::string &path, Bytes *der) {
  BIO *bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return false;
  char *name = nullptr, *header = nullptr;
  unsigned char *data = nullptr;
  long len = 0;
  // Undoes only the base64 layer. The block's label and header lines are read and dropped, so an
  // encrypted block would come back still encrypted.
  const bool ok = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  if (ok) der->assign(data, data + len);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return ok;
}

bool md_names(const std::string &name, std::string *short_name, int *pkey_type) {
  const EVP_MD *md = EVP_get_digestbyname(name.c_str());
  // Both outputs stay untouched when this returns false.
  if (md == nullptr || EVP_MD_get0_name(md) == nullptr) return false;
  *short_name = EVP_MD_get0_name(md);
  *pkey_type = EVP_MD_get_pkey_type(md);
  return true;
}

}  // namespace evp_oracle
