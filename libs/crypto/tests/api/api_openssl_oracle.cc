/*
 * Computes reference results with OpenSSL's EVP interface for tests to compare against, taking and
 * returning plain byte vectors. The block, named-cipher and ChaCha20 functions each choose an
 * EVP_CIPHER and hand over to oracle_run_cipher, while aead_seal drives its own context because it
 * needs extra steps for the nonce, the associated data and the tag. The KDF functions describe
 * their inputs in an OSSL_PARAM array and share oracle_kdf. A failure reported by OpenSSL becomes
 * a std::runtime_error, thrown after the contexts are freed, and nothing is kept between calls.
 */
#include "api_openssl_oracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <stdexcept>

namespace api_oracle {

namespace {
// One-shot encryption with padding off, so a block mode such as ECB or CBC throws when the input
// is not a whole number of blocks. Only pointers are passed on: key and iv must already have the
// lengths the cipher expects. A null iv is for modes that take none.
Bytes oracle_run_cipher(const EVP_CIPHER *cipher, const Bytes &key, const uint8_t *iv, const Bytes &in) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // Leaves one block of slack for the EVP calls; the resize at the end cuts it back to the bytes
  // really written.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  // The chain stops at the first failure, so a null ctx is never used. Padding is switched off
  // after the init, which sets up the context.
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv) != 1 || EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1) {
    // Freeing a null context is allowed, so this also covers a failed allocation.
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("OpenSSL cipher failed");
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}
}  // namespace

Bytes aes_block(const Bytes &key, const Bytes &block) {
  // A size other than 16 or 24 selects AES-256, which reads 32 key bytes, so callers must pass 16,
  // 24 or 32.
  const EVP_CIPHER *c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  return oracle_run_cipher(c, key, nullptr, block);
}

Bytes cipher(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in) {
  const EVP_CIPHER *c = EVP_get_cipherbyname(name.c_str());
  if (c == nullptr) throw std::runtime_error("no OpenSSL cipher " + name);
  return oracle_run_cipher(c, key, iv.empty() ? nullptr : iv.data(), in);
}

Bytes chacha20(const Bytes &key, uint32_t counter, const Bytes &nonce, const Bytes &in) {
  uint8_t iv[16];
  // OpenSSL takes a 16-byte IV here: the block counter in little-endian order, then the nonce.
  // Counter 0x01020304 gives 04 03 02 01. The nonce must hold at least 12 bytes.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<uint8_t>(counter >> (8 * i));
  for (int i = 0; i < 12; ++i) iv[4 + i] = nonce[i];
  return oracle_run_cipher(EVP_chacha20(), key, iv, in);
}

Bytes aead_seal(const std::string &name, const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &pt) {
  const EVP_CIPHER *c = EVP_get_cipherbyname(name.c_str());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0, m = 0;
  // The order matters: the cipher is set first, then the nonce length, and only then the key and
  // nonce, which are read at that length. A null output marks associated data; the n it sets is
  // overwritten by the plaintext call. The tag exists only after the final call and goes right
  // behind the ciphertext, which is as long as pt.
  bool ok = c && ctx && EVP_EncryptInit_ex(ctx, c, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("OpenSSL AEAD seal failed");
  return out;
}

namespace {
// Params must end with the end marker. Both free calls accept null, so an unknown name takes the
// same path to the throw.
Bytes oracle_kdf(const char *name, OSSL_PARAM *params, size_t len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  Bytes out(len);
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) throw std::runtime_error(std::string("OpenSSL KDF failed: ") + name);
  return out;
}
// OSSL_PARAM constructors want non-const pointers even for inputs; the derivation only reads them.
void *oracle_ptr(const Bytes &b) { return const_cast<uint8_t *>(b.data()); }
}  // namespace

Bytes tls1_prf(const std::string &md, const Bytes &secret, const Bytes &label_and_seed, size_t len) {
  // Length 0 makes OpenSSL measure the string itself. The array only points at the arguments,
  // which outlive the derivation.
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md.c_str()), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, oracle_ptr(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, oracle_ptr(label_and_seed),
                                                      label_and_seed.size()),
                    OSSL_PARAM_construct_end()};
  return oracle_kdf("TLS1-PRF", p, len);
}

Bytes hkdf(const std::string &md, const Bytes &secret, const Bytes &salt, const Bytes &info, size_t len) {
  // Empty salt and info are left out (OpenSSL refuses null octet strings).
  OSSL_PARAM p[5];
  size_t n = 0;
  p[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md.c_str()), 0);
  p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, oracle_ptr(secret), secret.size());
  if (!salt.empty()) p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, oracle_ptr(salt), salt.size());
  if (!info.empty()) p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, oracle_ptr(info), info.size());
  // With salt and info the marker lands in p[4], the last slot; with neither it lands in p[2].
  p[n] = OSSL_PARAM_construct_end();
  return oracle_kdf("HKDF", p, len);
}

Bytes sskdf_digest(const std::string &md, const Bytes &secret, const Bytes &info, size_t len) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md.c_str()), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, oracle_ptr(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, oracle_ptr(info), info.size()),
                    OSSL_PARAM_construct_end()};
  return oracle_kdf("SSKDF", p, len);
}

// Naming a MAC turns the single-step KDF from a plain hash to HMAC, keyed by the salt. Info comes
// before salt here, the reverse of hkdf, and swapped arguments would still compile.
Bytes sskdf_hmac(const std::string &md, const Bytes &secret, const Bytes &info, const Bytes &salt, size_t len) {
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md.c_str()), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, oracle_ptr(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, oracle_ptr(info), info.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, oracle_ptr(salt), salt.size()),
                    OSSL_PARAM_construct_end()};
  return oracle_kdf("SSKDF", p, len);
}

Bytes kbkdf_ctr_hmac(const std::string &md, const Bytes &secret, const Bytes &info, size_t len) {
  // Both switches below point at this variable. They drop the length field and the zero separator
  // that OpenSSL adds by default.
  int no = 0;
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>("counter"), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>("HMAC"), 0),
                    OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(md.c_str()), 0),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, oracle_ptr(secret), secret.size()),
                    OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, oracle_ptr(info), info.size()),
                    OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_L, &no),
                    OSSL_PARAM_construct_int(OSSL_KDF_PARAM_KBKDF_USE_SEPARATOR, &no),
                    OSSL_PARAM_construct_end()};
  return oracle_kdf("KBKDF", p, len);
}

}  // namespace api_oracle
