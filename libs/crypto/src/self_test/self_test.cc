// Known-answer self tests: fixed inputs, stored expected outputs (written
// once by tools/gen_self_test_vectors.py from independent implementations).
// Nothing runs at load time; a failure is reported and the caller gets 0.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include <quzlc/aead.h>
#include <quzlc/aes.h>
#include <quzlc/bn.h>
#include <quzlc/crypto.h>
#include <quzlc/curve25519.h>
#include <quzlc/dh.h>
#include <quzlc/ec.h>
#include <quzlc/evp_md.h>
#include <quzlc/hmac.h>
#include <quzlc/kdf.h>
#include <quzlc/keccak.h>
#include <quzlc/mem.h>
#include <quzlc/mldsa.h>
#include <quzlc/mlkem.h>
#include <quzlc/obj.h>
#include <quzlc/rand.h>
#include <quzlc/rsa.h>
#include <quzlc/self_test.h>

#include "dh/internal.h"
#include "ec/internal.h"
#include "rsa/internal.h"
#include "self_test/internal.h"

namespace {

#include "self_test/vectors.inc"

// Name of the comparison to spoil, or null for normal operation. Only the pointer is held, so the
// string must outlive its use. It is atomic because a test may set it while another thread runs a
// comparison.
std::atomic<const char *> g_self_test_corrupt{nullptr};

// The longest value compared: the ML-DSA-44 signature.
constexpr size_t kSelfTestMaxCompare = 2420;
// self_test_drbg compares a whole CTR_DRBG_CTX, which has to fit the dump buffers of check_test or
// its failure message would be cut short.
static_assert(sizeof(CTR_DRBG_CTX) <= kSelfTestMaxCompare);

// Writes two lowercase digits per byte and a final NUL, so out needs 2 * len + 1 bytes. The byte
// 0xa5 gives index 10 and then 5, hence "a5".
void self_test_hex(char *out, const uint8_t *in, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = kDigits[in[i] >> 4];
    out[2 * i + 1] = kDigits[in[i] & 15];
  }
  out[2 * len] = '\0';
}

// Constant time over every byte, last to first, no early exit.
int check_test(const uint8_t *expected, const uint8_t *actual, size_t len, const char *name) {
  // The hook is read once, so the comparison and the failure text below agree even if another
  // thread changes it in between.
  const char *corrupt = g_self_test_corrupt.load();
  const uint8_t flip = (corrupt != nullptr && strcmp(corrupt, name) == 0) ? 1 : 0;
  uint8_t diff = 0;
  // Each byte pair is XORed and any difference stays in diff. When the hook names this test, flip
  // is 1 and only byte 0 of the expected value changes, so 0x3c counts as 0x3d and a correct
  // result fails.
  for (size_t i = len; i-- > 0;) {
    diff |= static_cast<uint8_t>(expected[i] ^ (i == 0 ? flip : 0) ^ actual[i]);
  }
  if (diff == 0) {
    return 1;
  }
  // Only the dump is limited; the comparison above has covered the full length.
  if (len > kSelfTestMaxCompare) {
    len = kSelfTestMaxCompare;
  }
  // The dump shows the expected value as it was compared, flip included. The buffers on this
  // failure path take 2420 + 2 * 4841 + 9810 bytes, about 22 KB of stack.
  uint8_t shown[kSelfTestMaxCompare];
  memcpy(shown, expected, len);
  if (len > 0) {
    shown[0] ^= flip;
  }
  char expected_hex[2 * kSelfTestMaxCompare + 1];
  char actual_hex[2 * kSelfTestMaxCompare + 1];
  self_test_hex(expected_hex, shown, len);
  self_test_hex(actual_hex, actual, len);
  // The 128 spare bytes hold the 35 fixed characters of the format and the test name. snprintf
  // would cut a longer name's text and not overrun the buffer.
  char text[sizeof(expected_hex) + sizeof(actual_hex) + 128];
  snprintf(text, sizeof(text), "%s failed.\nExpected:   %s\nCalculated: %s\n", name, expected_hex,
           actual_hex);
  QUZ_LC_FIPS_failure(text);
  return 0;
}

// Used for setup steps that fail before there is a value to compare. The flush gets the line out
// even if the process ends right afterwards.
void self_test_stderr(const char *line) {
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

// Encrypts and decrypts separate stored vectors, so an error that cancels itself out in a round
// trip is still found. AES_set_encrypt_key and AES_set_decrypt_key return 0 on success, unlike
// most calls here.
int self_test_aes_cbc() {
  AES_KEY key;
  if (AES_set_encrypt_key(kAesKey, 128, &key) != 0) {
    self_test_stderr("AES_set_encrypt_key failed.");
    return 0;
  }
  uint8_t iv[16] = {0};
  uint8_t out[32];
  AES_cbc_encrypt(kAesCbcPlaintext, out, sizeof(out), &key, iv, AES_ENCRYPT);
  if (!check_test(kAesCbcEncryptExpected, out, sizeof(out), "AES-CBC-encrypt KAT")) {
    return 0;
  }
  // Decryption uses a different key schedule, so the same key bytes are expanded again into key.
  if (AES_set_decrypt_key(kAesKey, 128, &key) != 0) {
    self_test_stderr("AES_set_decrypt_key failed.");
    return 0;
  }
  // AES_cbc_encrypt leaves the last ciphertext block in iv for chaining. Without this reset the
  // first decrypted block would be wrong.
  memset(iv, 0, sizeof(iv));
  AES_cbc_encrypt(kAesCbcCiphertext, out, sizeof(out), &key, iv, AES_DECRYPT);
  return check_test(kAesCbcDecryptExpected, out, sizeof(out), "AES-CBC-decrypt KAT");
}

// Seals one stored message and opens another. Once the context is initialized, failures leave
// through done so that it is cleaned up.
int self_test_aes_gcm() {
  EVP_AEAD_CTX ctx;
  EVP_AEAD_CTX_zero(&ctx);
  if (!EVP_AEAD_CTX_init(&ctx, EVP_aead_aes_128_gcm(), kAesKey, sizeof(kAesKey), 0, nullptr)) {
    self_test_stderr("EVP_AEAD_CTX_init for AES-128-GCM failed.");
    return 0;
  }
  const uint8_t nonce[12] = {0};
  // Room for the 32-byte plaintext that the CBC test also uses, followed by the 16-byte tag.
  uint8_t sealed[48];
  size_t len = 0;
  int ok = 0;
  if (!EVP_AEAD_CTX_seal(&ctx, sealed, &len, sizeof(sealed), nonce, sizeof(nonce),
                         kAesCbcPlaintext, sizeof(kAesCbcPlaintext), nullptr, 0) ||
      !check_test(kAesGcmSealExpected, sealed, sizeof(sealed), "AES-GCM-encrypt KAT")) {
    self_test_stderr("EVP_AEAD_CTX_seal for AES-128-GCM failed.");
    goto done;
  }
  {
    uint8_t opened[32];
    if (!EVP_AEAD_CTX_open(&ctx, opened, &len, sizeof(opened), nonce, sizeof(nonce),
                           kAesGcmOpenInput, sizeof(kAesGcmOpenInput), nullptr, 0)) {
      QUZ_LC_FIPS_failure("AES-GCM-decrypt KAT failed because EVP_AEAD_CTX_open failed");
      goto done;
    }
    ok = check_test(kAesGcmOpenExpected, opened, sizeof(opened), "AES-GCM-decrypt KAT");
  }
done:
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok;
}

// Unwrapping comes first and needs the decryption schedule; wrapping then needs the encryption
// schedule, so key is set up twice. Both directions use stored inputs and do not feed each other.
int self_test_aes_kwp() {
  AES_KEY key;
  if (AES_set_decrypt_key(kAesKwpUnwrapKey, 128, &key) != 0) {
    self_test_stderr("AES_set_decrypt_key failed.");
    return 0;
  }
  uint8_t unwrapped[sizeof(kAesKwpUnwrapInput)];
  size_t len = 0;
  if (!AES_unwrap_key_padded(&key, unwrapped, &len, sizeof(unwrapped), kAesKwpUnwrapInput,
                             sizeof(kAesKwpUnwrapInput)) ||
      len != 32) {
    QUZ_LC_FIPS_failure("AES-KWP-unwrap KAT failed because AES_unwrap_key_padded failed");
    return 0;
  }
  if (!check_test(kAesKwpUnwrapExpected, unwrapped, 32, "AES-KWP-unwrap")) {
    return 0;
  }
  if (AES_set_encrypt_key(kAesKwpWrapKey, 128, &key) != 0) {
    self_test_stderr("AES_set_encrypt_key failed.");
    return 0;
  }
  // Padded wrapping rounds the input up to a multiple of 8 and adds 8 bytes, so it grows by at
  // most 7 + 8 = 15 bytes and 16 are enough. The expected length of 40 is 32 bytes of padded data
  // plus those 8.
  uint8_t wrapped[sizeof(kAesKwpWrapInput) + 16];
  if (!AES_wrap_key_padded(&key, wrapped, &len, sizeof(wrapped), kAesKwpWrapInput,
                           sizeof(kAesKwpWrapInput)) ||
      len != 40) {
    QUZ_LC_FIPS_failure("AES-KWP-wrap KAT failed because AES_wrap_key_padded failed");
    return 0;
  }
  return check_test(kAesKwpWrapExpected, wrapped, 40, "AES-KWP-wrap");
}

// Hashes the shared input kHashInput with md. The length is tested before the comparison, so a
// digest of another size is reported under name and bytes that were never written are not read.
int self_test_digest(const EVP_MD *md, const uint8_t *expected, size_t len, const char *name) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned out_len = 0;
  if (!EVP_Digest(kHashInput, sizeof(kHashInput), out, &out_len, md, nullptr) || out_len != len) {
    QUZ_LC_FIPS_failure(name);
    return 0;
  }
  const int ok = check_test(expected, out, len, name);
  ZIDUVUD_cleanse(out, sizeof(out));
  return ok;
}

// The calls form one chain: each generate and the reseed change the state that the next step
// starts from, so the second expected output is right only after exactly these steps. Reordering
// them or adding a generate call would break the stored values.
int self_test_drbg() {
  CTR_DRBG_CTX drbg;
  uint8_t out[64];
  if (!CTR_DRBG_init(&drbg, kDrbgEntropy, kDrbgPersonalization, sizeof(kDrbgPersonalization)) ||
      !CTR_DRBG_generate(&drbg, out, sizeof(out), kDrbgAdditional, sizeof(kDrbgAdditional)) ||
      !check_test(kDrbgExpected, out, sizeof(out), "DRBG Generate KAT") ||
      !CTR_DRBG_reseed(&drbg, kDrbgReseedEntropy, kDrbgAdditional, sizeof(kDrbgAdditional)) ||
      !CTR_DRBG_generate(&drbg, out, sizeof(out), kDrbgAdditional, sizeof(kDrbgAdditional)) ||
      !check_test(kDrbgReseedExpected, out, sizeof(out), "DRBG-reseed KAT")) {
    QUZ_LC_FIPS_failure("CTR-DRBG failed");
    ZIDUVUD_cleanse(&drbg, sizeof(drbg));
    return 0;
  }
  // The wipe is itself under test: the whole structure is afterwards compared byte by byte with a
  // zeroed one. Nothing may write to drbg between the wipe and the comparison.
  ZIDUVUD_cleanse(&drbg, sizeof(drbg));
  static const CTR_DRBG_CTX kZeroDrbg = {};
  return check_test(reinterpret_cast<const uint8_t *>(&kZeroDrbg),
                    reinterpret_cast<const uint8_t *>(&drbg), sizeof(drbg), "DRBG Clear KAT");
}

// Runs five key derivations in turn over the same buffer. It has 256 bytes because SSKDF, the
// longest, fills all of it; each other test compares only the bytes it asked for.
int self_test_kdfs() {
  uint8_t out[256];
  static const char kTlsLabel[] = "master secret!!";
  // The label is passed without its closing NUL, 15 bytes for "master secret!!". Counting the NUL
  // would change the derived value.
  if (!CRYPTO_tls1_prf(EVP_sha256(), out, 32, kTlsSecret, sizeof(kTlsSecret), kTlsLabel,
                       sizeof(kTlsLabel) - 1, kTlsSeed1, sizeof(kTlsSeed1), kTlsSeed2,
                       sizeof(kTlsSeed2)) ||
      !check_test(kTlsExpected, out, 32, "TLS-KDF KAT")) {
    return 0;
  }
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prk_len = 0;
  static const uint8_t kTls13Label[] = "c e traffic";
  // Extract and expand are tested as a pair: prk from the first call is the key of the second, so
  // an error in either shows up in the one comparison. prk is wiped on both ways out.
  if (!HKDF_extract(prk, &prk_len, EVP_sha256(), kTls13Secret, sizeof(kTls13Secret), kTls13Salt,
                    sizeof(kTls13Salt)) ||
      prk_len != 32 ||
      !CRYPTO_tls13_hkdf_expand_label(out, 32, EVP_sha256(), prk, prk_len, kTls13Label,
                                      sizeof(kTls13Label) - 1, kTls13Hash, sizeof(kTls13Hash)) ||
      !check_test(kTls13Expected, out, 32, "TLS13-KDF KAT")) {
    ZIDUVUD_cleanse(prk, sizeof(prk));
    return 0;
  }
  ZIDUVUD_cleanse(prk, sizeof(prk));
  static const char kPassword[] = "passwordPASSWORDpa";
  static const char kSalt[] = "saltSALTsaltSALTsaltSALTsaltSALTsalt";
  // Two iterations make the loop run past its first round, and 25 bytes of output cut a 32-byte
  // SHA-256 block short, so truncation is covered too.
  if (!PKCS5_PBKDF2_HMAC(kPassword, sizeof(kPassword) - 1, reinterpret_cast<const uint8_t *>(kSalt),
                         sizeof(kSalt) - 1, 2, EVP_sha256(), 25, out) ||
      !check_test(kPbkdf2Expected, out, 25, "PBKDF2 KAT")) {
    return 0;
  }
  // 256 bytes take eight SHA-256 blocks of 32 bytes, so the block counter is tested beyond its
  // first value.
  if (!SSKDF_digest(out, 256, EVP_sha256(), kSskdfSecret, sizeof(kSskdfSecret), kSskdfInfo,
                    sizeof(kSskdfInfo))) {
    self_test_stderr("SSKDF_digest failed.");
    return 0;
  }
  if (!check_test(kSskdfExpected, out, 256, "SSKDF_digest KAT")) {
    return 0;
  }
  return KBKDF_ctr_hmac(out, 16, EVP_sha256(), kKbkdfSecret, sizeof(kKbkdfSecret), kKbkdfInfo,
                        sizeof(kKbkdfInfo)) &&
         check_test(kKbkdfExpected, out, 16, "KBKDF-CTR-HMAC-SHA-256 KAT");
}

// Builds the fixed key from its stored numbers, with the CRT values given so that nothing has to
// be derived from the primes. The caller frees the result; null means that a number or the key
// could not be made.
RSA *self_test_rsa_key() {
  BIGNUM *n = BN_bin2bn(kRsaN, sizeof(kRsaN), nullptr);
  BIGNUM *e = BN_bin2bn(kRsaE, sizeof(kRsaE), nullptr);
  BIGNUM *d = BN_bin2bn(kRsaD, sizeof(kRsaD), nullptr);
  BIGNUM *p = BN_bin2bn(kRsaP, sizeof(kRsaP), nullptr);
  BIGNUM *q = BN_bin2bn(kRsaQ, sizeof(kRsaQ), nullptr);
  BIGNUM *dmp1 = BN_bin2bn(kRsaDmp1, sizeof(kRsaDmp1), nullptr);
  BIGNUM *dmq1 = BN_bin2bn(kRsaDmq1, sizeof(kRsaDmq1), nullptr);
  BIGNUM *iqmp = BN_bin2bn(kRsaIqmp, sizeof(kRsaIqmp), nullptr);
  RSA *rsa = nullptr;
  if (n && e && d && p && q && dmp1 && dmq1 && iqmp) {
    rsa = RSA_new_private_key(n, e, d, p, q, dmp1, dmq1, iqmp);
  }
  if (rsa != nullptr) {
    // With blinding off the signature does not depend on random numbers being available. The check
    // of the result against e still takes place.
    RSA_set_flags(rsa, RSA_FLAG_BLINDING_OFF);
  }
  // The numbers are released on success and failure alike, so the key must hold its own copies.
  // The secret ones are wiped as they go, while n and e are public.
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  BN_clear_free(p);
  BN_clear_free(q);
  BN_clear_free(dmp1);
  BN_clear_free(dmq1);
  BN_clear_free(iqmp);
  return rsa;
}

// Builds the fixed P-256 key with both halves, since self_test_ecdsa signs and verifies with the
// same object. The setters leave x, y and d with this function, which frees them either way.
EC_KEY *self_test_p256_key() {
  EC_KEY *key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM *x = BN_bin2bn(kP256X, sizeof(kP256X), nullptr);
  BIGNUM *y = BN_bin2bn(kP256Y, sizeof(kP256Y), nullptr);
  BIGNUM *d = BN_bin2bn(kP256D, sizeof(kP256D), nullptr);
  const bool ok = key != nullptr && x != nullptr && y != nullptr && d != nullptr &&
                  EC_KEY_set_public_key_affine_coordinates(key, x, y) &&
                  EC_KEY_set_private_key(key, d);
  BN_free(x);
  BN_free(y);
  BN_clear_free(d);
  if (!ok) {
    EC_KEY_free(key);
    return nullptr;
  }
  return key;
}

// Signs one message and verifies the stored signature of another, so neither half depends on the
// other's output.
int self_test_ecdsa(EC_KEY *key) {
  uint8_t digest[32];
  unsigned digest_len = 0;
  uint8_t sig_bytes[64];
  EVP_Digest(kEcdsaSignMessage, sizeof(kEcdsaSignMessage), digest, &digest_len, EVP_sha256(),
             nullptr);
  // An ECDSA signature changes with its nonce, so the nonce is fixed here to make the result
  // comparable with a stored value.
  ECDSA_SIG *sig = ecdsa_sign_with_nonce_for_known_answer_test(digest, sizeof(digest), key,
                                                              kEcdsaNonce, sizeof(kEcdsaNonce));
  const BIGNUM *r = nullptr;
  const BIGNUM *s = nullptr;
  if (sig != nullptr) {
    ECDSA_SIG_get0(sig, &r, &s);
  }
  // r and s are each written as 32 bytes with leading zeros, r first, so a short number does not
  // shift the other. The null test on sig comes first because r and s are set only when sig
  // exists.
  if (sig == nullptr || !BN_bn2bin_padded(sig_bytes, 32, r) ||
      !BN_bn2bin_padded(sig_bytes + 32, 32, s) ||
      !check_test(kEcdsaSignExpected, sig_bytes, sizeof(sig_bytes), "ECDSA-sign signature")) {
    ECDSA_SIG_free(sig);
    QUZ_LC_FIPS_failure("ECDSA-sign KAT failed");
    return 0;
  }
  ECDSA_SIG_free(sig);
  EVP_Digest(kEcdsaVerifyMessage, sizeof(kEcdsaVerifyMessage), digest, &digest_len, EVP_sha256(),
             nullptr);
  sig = ECDSA_SIG_new();
  BIGNUM *vr = BN_bin2bn(kEcdsaVerifySignature, 32, nullptr);
  BIGNUM *vs = BN_bin2bn(kEcdsaVerifySignature + 32, 32, nullptr);
  int ok = sig != nullptr && vr != nullptr && vs != nullptr && ECDSA_SIG_set0(sig, vr, vs);
  // ECDSA_SIG_set0 takes over vr and vs only when it succeeds. After a failure they still belong
  // here; after a success ECDSA_SIG_free releases them.
  if (!ok) {
    BN_free(vr);
    BN_free(vs);
  }
  ok = ok && ecdsa_do_verify_no_self_test(digest, sizeof(digest), sig, key);
  ECDSA_SIG_free(sig);
  if (!ok) {
    QUZ_LC_FIPS_failure("ECDSA-verify KAT failed");
  }
  return ok;
}

// Multiplies a stored point by a stored scalar, the step at the heart of an ECDH exchange. The
// generator's scalar is null, so only point * scalar is computed.
int self_test_z_computation() {
  const EC_GROUP *group = EC_group_p256();
  EC_POINT *point = EC_POINT_new(group);
  EC_POINT *result = EC_POINT_new(group);
  BIGNUM *scalar = BN_bin2bn(kZScalar, sizeof(kZScalar), nullptr);
  // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
  uint8_t out[65];
  int ok = point != nullptr && result != nullptr && scalar != nullptr &&
           EC_POINT_oct2point(group, point, kZPoint, sizeof(kZPoint), nullptr) &&
           EC_POINT_mul(group, result, nullptr, point, scalar, nullptr) &&
           EC_POINT_point2oct(group, result, POINT_CONVERSION_UNCOMPRESSED, out, sizeof(out),
                              nullptr) == sizeof(out);
  // A failed step is turned into zero bytes, so it is reported through check_test under the usual
  // name. Zeros cannot match, because an uncompressed point starts with the byte 4.
  if (!ok) {
    memset(out, 0, sizeof(out));
  }
  ok = check_test(kZExpected, out, sizeof(out), "Z-computation");
  EC_POINT_free(point);
  EC_POINT_free(result);
  BN_clear_free(scalar);
  return ok;
}

// Padded shared secret of `dh` (which takes ownership of nothing) with the
// peer's value; 256 bytes are compared under `name`.
int self_test_dh_padded(DH *dh, const uint8_t *peer, const uint8_t *expected, const char *name) {
  BIGNUM *peer_bn = BN_bin2bn(peer, 256, nullptr);
  uint8_t out[256];
  // A null dh is accepted and counts as failure, so callers can pass on a key they could not
  // build. DH_size is tested before the computation because out has room for exactly 256 bytes.
  if (dh == nullptr || peer_bn == nullptr || DH_size(dh) != sizeof(out) ||
      dh_compute_key_padded_no_self_test(out, peer_bn, dh) != static_cast<int>(sizeof(out))) {
    memset(out, 0, sizeof(out));
  }
  BN_free(peer_bn);
  const int ok = check_test(expected, out, sizeof(out), name);
  ZIDUVUD_cleanse(out, sizeof(out));
  return ok;
}

}  // namespace

namespace quzlc {

// Stores the pointer and not a copy; passing nullptr ends the effect.
void self_test_corrupt_for_testing(const char *name) { g_self_test_corrupt.store(name); }

}  // namespace quzlc

extern "C" {

int quzlc_self_test_sha256(void) {
  return self_test_digest(EVP_sha256(), kSha256Expected, sizeof(kSha256Expected), "SHA-256 KAT");
}

int quzlc_self_test_sha512(void) {
  return self_test_digest(EVP_sha512(), kSha512Expected, sizeof(kSha512Expected), "SHA-512 KAT");
}

int quzlc_self_test_sha3_256(void) {
  return self_test_digest(EVP_sha3_256(), kSha3_256Expected, sizeof(kSha3_256Expected),
                          "SHA3-256 KAT");
}

int quzlc_self_test_hmac_sha256(void) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned out_len = 0;
  // kHashInput serves as both the key and the message.
  if (HMAC(EVP_sha256(), kHashInput, sizeof(kHashInput), kHashInput, sizeof(kHashInput), out,
           &out_len) == nullptr ||
      out_len != 32) {
    return 0;
  }
  return check_test(kHmacSha256Expected, out, 32, "HMAC-SHA-256 KAT");
}

int quzlc_self_test_hkdf_sha256(void) {
  // 42 bytes are one full 32-byte block and 10 bytes of a second, so HKDF's chaining from block to
  // block is tested as well.
  uint8_t out[42];
  if (!HKDF(out, sizeof(out), EVP_sha256(), kHkdfKey, sizeof(kHkdfKey), kHkdfSalt,
            sizeof(kHkdfSalt), kHkdfInfo, sizeof(kHkdfInfo))) {
    return 0;
  }
  return check_test(kHkdfExpected, out, sizeof(out), "HKDF-SHA-256 KAT");
}

// Stops at the first failure, so later tests are then not run. quzlc_self_test_sha256 and
// quzlc_self_test_hmac_sha256 are not in this chain; a caller that wants those comparisons has to
// call them itself.
int quzlc_self_test_fast(void) {
  return self_test_aes_cbc() && self_test_aes_gcm() && self_test_aes_kwp() &&
         self_test_digest(EVP_sha1(), kSha1Expected, sizeof(kSha1Expected), "SHA-1 KAT") &&
         quzlc_self_test_sha512() && quzlc_self_test_sha3_256() && quzlc_self_test_hkdf_sha256() &&
         self_test_drbg() && self_test_kdfs();
}

// Ed25519 signatures are deterministic, so the signature can be compared without fixing a nonce.
// Verification yields only yes or no, which is why its failure is reported directly and not
// through check_test.
int quzlc_self_test_eddsa(void) {
  uint8_t sig[64];
  if (!ED25519_sign(sig, kEd25519SignMessage, sizeof(kEd25519SignMessage), kEd25519PrivateKey)) {
    QUZ_LC_FIPS_failure("ED25519-sign failed");
    return 0;
  }
  if (!check_test(kEd25519SignExpected, sig, sizeof(sig), "ED25519-sign")) {
    return 0;
  }
  if (!ED25519_verify(kEd25519VerifyMessage, sizeof(kEd25519VerifyMessage),
                      kEd25519VerifySignature, kEd25519PublicKey)) {
    QUZ_LC_FIPS_failure("ED25519-verify failed");
    return 0;
  }
  return 1;
}

int quzlc_self_test_rsa(void) {
  RSA *rsa = self_test_rsa_key();
  if (rsa == nullptr) {
    self_test_stderr("RSA key construction failed");
    return 0;
  }
  uint8_t sig[256];
  unsigned sig_len = 0;
  // A signing error or an odd length clears sig, and the comparison below then reports it under
  // the test's name.
  if (!quzlc::rsa::rsa_digestsign_no_self_test(EVP_sha256(), kRsaSignMessage,
                                               sizeof(kRsaSignMessage), sig,
                                               &sig_len, rsa) ||
      sig_len != sizeof(sig)) {
    memset(sig, 0, sizeof(sig));
  }
  int ok = check_test(kRsaSignExpected, sig, sizeof(sig), "RSA-sign KAT");
  // The verification uses a stored message and signature, not the one just made, so signing and
  // verifying cannot hide each other's errors.
  if (ok && !quzlc::rsa::rsa_digestverify_no_self_test(
                EVP_sha256(), kRsaVerifyMessage, sizeof(kRsaVerifyMessage),
                kRsaVerifySignature, sizeof(kRsaVerifySignature), rsa)) {
    QUZ_LC_FIPS_failure("RSA-verify KAT failed");
    ok = 0;
  }
  RSA_free(rsa);
  return ok;
}

// Both parts have to pass; the key is used by self_test_ecdsa only, as the Z computation brings
// its own point and scalar.
int quzlc_self_test_ecc(void) {
  EC_KEY *key = self_test_p256_key();
  if (key == nullptr) {
    self_test_stderr("ECDSA KeyGen failed");
    return 0;
  }
  const int ok = self_test_ecdsa(key) && self_test_z_computation();
  EC_KEY_free(key);
  return ok;
}

// Tests the shared secret twice, first in the built-in 2048-bit group and then in a group given by
// its own p, q and g. A key that cannot be built is passed on as null, so self_test_dh_padded
// reports it under the name of that test.
int quzlc_self_test_ffdh(void) {
  DH *dh = DH_get_rfc7919_2048();
  BIGNUM *priv = BN_bin2bn(kFfdhPrivate, sizeof(kFfdhPrivate), nullptr);
  // Only the private value is set, which is enough to compute a shared secret. DH_set0_key takes
  // priv over on success, so it is freed here only when that did not happen.
  if (dh == nullptr || priv == nullptr || !DH_set0_key(dh, nullptr, priv)) {
    BN_clear_free(priv);
    DH_free(dh);
    dh = nullptr;
  }
  int ok = self_test_dh_padded(dh, kFfdhPeerPublic, kFfdhExpected, "FFC DH");
  DH_free(dh);
  if (!ok) {
    return 0;
  }
  dh = DH_new();
  BIGNUM *p = BN_bin2bn(kFfdhFbP, sizeof(kFfdhFbP), nullptr);
  BIGNUM *q = BN_bin2bn(kFfdhFbQ, sizeof(kFfdhFbQ), nullptr);
  BIGNUM *g = BN_bin2bn(kFfdhFbG, sizeof(kFfdhFbG), nullptr);
  BIGNUM *pub = BN_bin2bn(kFfdhFbPublic, sizeof(kFfdhFbPublic), nullptr);
  priv = BN_bin2bn(kFfdhFbPrivate, sizeof(kFfdhFbPrivate), nullptr);
  bool built = dh != nullptr && p != nullptr && q != nullptr && g != nullptr && pub != nullptr &&
               priv != nullptr && DH_set0_pqg(dh, p, q, g);
  // Ownership moves in two steps, and the pointers are cleared after each step that succeeds. The
  // frees below then release just what dh did not take: if DH_set0_key fails, pub and priv are
  // freed while p, q and g stay with dh.
  if (built) {
    p = q = g = nullptr;  // owned by dh now
    built = DH_set0_key(dh, pub, priv);
    if (built) {
      pub = priv = nullptr;
    }
  }
  BN_free(p);
  BN_free(q);
  BN_free(g);
  BN_free(pub);
  BN_clear_free(priv);
  // DH_size counts whole bytes, so a 2041-bit prime would also give 256. This test insists on
  // exactly 2048 bits.
  if (built && BN_num_bits(DH_get0_p(dh)) != 2048) {
    built = false;
  }
  if (!built) {
    DH_free(dh);
    dh = nullptr;
  }
  ok = self_test_dh_padded(dh, kFfdhFbPeerPublic, kFfdhFbExpected, "FFC DH FB");
  DH_free(dh);
  return ok;
}

// Tests key generation with two seeds, then encapsulation and decapsulation with stored keys, so
// an error in one step does not show up in the next. These calls return 0 on success, unlike the
// ML-DSA calls, which return 1.
int quzlc_self_test_ml_kem(void) {
  uint8_t ek[800];
  uint8_t dk[1632];
  size_t ek_len = sizeof(ek);
  size_t dk_len = sizeof(dk);
  int ok = ml_kem_512_keypair_deterministic_no_self_test(ek, &ek_len, dk, &dk_len, kMlKemSeed1) ==
               0 &&
           ek_len == sizeof(ek);
  if (!ok) {
    memset(ek, 0, sizeof(ek));
  }
  if (!check_test(kMlKemEk1, ek, sizeof(ek), "ML-KEM-keyGen-encaps")) {
    ZIDUVUD_cleanse(dk, sizeof(dk));
    return 0;
  }
  // The lengths are both input and output: they give the room on entry and the size written on
  // return, so they are set again before reuse.
  ek_len = sizeof(ek);
  dk_len = sizeof(dk);
  ok = ml_kem_512_keypair_deterministic_no_self_test(ek, &ek_len, dk, &dk_len, kMlKemSeed2) == 0 &&
       dk_len == sizeof(dk);
  if (!ok) {
    memset(dk, 0, sizeof(dk));
  }
  if (!check_test(kMlKemDk2, dk, sizeof(dk), "ML-KEM-keyGen-decaps")) {
    ZIDUVUD_cleanse(dk, sizeof(dk));
    return 0;
  }
  uint8_t ct[768];
  uint8_t ss[32];
  size_t ct_len = sizeof(ct);
  size_t ss_len = sizeof(ss);
  // Encapsulation normally draws a random message. The fixed one makes ciphertext and shared
  // secret repeatable.
  if (ml_kem_512_encapsulate_deterministic_no_self_test(ct, &ct_len, ss, &ss_len, kMlKemEk1,
                                                        kMlKemMessage1) != 0) {
    memset(ct, 0, sizeof(ct));
    memset(ss, 0, sizeof(ss));
  }
  ok = check_test(kMlKemCt1, ct, sizeof(ct), "ML-KEM-encapsulate-ciphertext") &&
       check_test(kMlKemSs1, ss, sizeof(ss), "ML-KEM-encapsulate-shared-secret");
  if (ok) {
    ss_len = sizeof(ss);
    if (ml_kem_512_decapsulate_no_self_test(ss, &ss_len, kMlKemCt2, kMlKemDk2) != 0) {
      // ss still holds the secret from encapsulation, so it is cleared on failure and an old value
      // is never compared.
      memset(ss, 0, sizeof(ss));
    }
    ok = check_test(kMlKemSs2, ss, sizeof(ss), "ML-KEM-decapsulate-non-rejection");
  }
  if (ok) {
    ss_len = sizeof(ss);
    // ML-KEM does not report a bad ciphertext: decapsulation still succeeds and returns a
    // different secret derived from the key and the ciphertext. The test therefore expects return
    // value 0 and compares that substitute secret.
    if (ml_kem_512_decapsulate_no_self_test(ss, &ss_len, kMlKemBadCt2, kMlKemDk2) != 0) {
      memset(ss, 0, sizeof(ss));
    }
    ok = check_test(kMlKemBadSs2, ss, sizeof(ss), "ML-KEM-decapsulate-rejection");
  }
  ZIDUVUD_cleanse(dk, sizeof(dk));
  ZIDUVUD_cleanse(ss, sizeof(ss));
  return ok;
}

// The private key is compared through its SHAKE256 digest (the stored form
// of the independent vectors), under its own name.
int quzlc_self_test_ml_dsa(void) {
  uint8_t pk[1312];
  uint8_t sk[2560];
  uint8_t digest[32];
  // On failure both keys are cleared, and the comparison of the public key reports it.
  if (ml_dsa_44_keypair_internal_no_self_test(pk, sk, kMlDsaSeed) != 1) {
    memset(pk, 0, sizeof(pk));
    memset(sk, 0, sizeof(sk));
  }
  SHAKE256(sk, sizeof(sk), digest, sizeof(digest));
  int ok = check_test(kMlDsaPublicKey, pk, sizeof(pk), "ML-DSA-keyGen") &&
           check_test(kMlDsaPrivateKeyDigest, digest, sizeof(digest), "ML-DSA-keyGen-private");
  if (ok) {
    // Pure signing with an empty context: the message carries 0, 0 in front.
    static const uint8_t kPre[2] = {0, 0};
    uint8_t sig[2420];
    size_t sig_len = sizeof(sig);
    // Signs with the private key generated above, which is why this runs only after both key
    // comparisons have passed. The randomness is fixed so that the signature can be compared.
    if (ml_dsa_44_sign_internal_no_self_test(sk, sig, &sig_len, kMlDsaSignMessage,
                                             sizeof(kMlDsaSignMessage), kPre, sizeof(kPre),
                                             kMlDsaSignRandomness) != 1 ||
        sig_len != sizeof(sig)) {
      memset(sig, 0, sizeof(sig));
    }
    ok = check_test(kMlDsaSignExpected, sig, sizeof(sig), "ML-DSA-sign");
    // The stored signature covers an empty message, so only the two prefix bytes are passed, and
    // pk is the key generated above.
    if (ok && ml_dsa_44_verify_internal_no_self_test(pk, kMlDsaVerifySignature,
                                                     sizeof(kMlDsaVerifySignature), nullptr, 0,
                                                     kPre, sizeof(kPre)) != 1) {
      QUZ_LC_FIPS_failure("ML-DSA-verify failed");
      ok = 0;
    }
  }
  ZIDUVUD_cleanse(sk, sizeof(sk));
  return ok;
}

// Covers the prehashed variant of Ed25519 with the same key pair as quzlc_self_test_eddsa. Signing
// and verifying must use the same context, since it is part of what is signed.
int quzlc_self_test_hasheddsa(void) {
  uint8_t sig[64];
  if (!ED25519ph_sign(sig, kEd25519phSignMessage, sizeof(kEd25519phSignMessage),
                      kEd25519PrivateKey, kEd25519phContext, sizeof(kEd25519phContext)) ||
      !check_test(kEd25519phSignExpected, sig, sizeof(sig), "ED25519ph-sign")) {
    return 0;
  }
  if (!ED25519ph_verify(kEd25519phVerifyMessage, sizeof(kEd25519phVerifyMessage),
                        kEd25519phVerifySignature, kEd25519PublicKey, kEd25519phContext,
                        sizeof(kEd25519phContext))) {
    QUZ_LC_FIPS_failure("ED25519ph-verify failed");
    return 0;
  }
  return 1;
}

// Runs the groups in order and stops at the first failure, so a result of 1 means that each of
// them passed. The groups build their own keys and can also be called singly.
int QUZLC_self_test(void) {
  return quzlc_self_test_fast() && quzlc_self_test_rsa() && quzlc_self_test_ecc() &&
         quzlc_self_test_ffdh() && quzlc_self_test_ml_kem() && quzlc_self_test_ml_dsa() &&
         quzlc_self_test_eddsa() && quzlc_self_test_hasheddsa();
}

}  // extern "C"
