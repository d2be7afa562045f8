// Internal interface of the RSA code. Not installed.
#pragma once

#include <quzlc/rsa.h>

#include "bn/internal.h"

namespace quzlc::rsa {

enum KeyKind {
  kPublicKey = 0,
  kPrivateKeyNoFactors = 1,
  kPrivateKeyNoCrt = 2,
  kPrivateKeyWithCrt = 3,
  kPrivateKeyNoE = 4,
  kInvalidKey = 5,
};

constexpr unsigned kMaxModulusBits = 16384;
constexpr size_t kMaxBlindings = 1024;

KeyKind determine_key_type_for_checking(const RSA *rsa);
int is_public_component_of_rsa_key_good(const RSA *rsa);
void rsa_invalidate_key(RSA *rsa);
unsigned rsa_default_size(const RSA *rsa);

// The private-key operation (rsa_impl.cc).
int rsa_private_transform(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len);
int rsa_default_private_transform(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len);
int freeze_private_key(RSA *rsa, BN_CTX *ctx);
int rsa_default_sign_raw(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                         const uint8_t *in, size_t in_len, int padding);
int rsa_verify_raw_no_self_test(RSA *rsa, size_t *out_len, uint8_t *out, size_t max_out,
                                const uint8_t *in, size_t in_len, int padding);
// c^e mod n into k bytes (encryption and verification share it).
int rsa_public_op(RSA *rsa, uint8_t *out, const uint8_t *block, size_t k);

// Blinding (blinding.cc).
BN_BLINDING *BN_BLINDING_new();
void BN_BLINDING_free(BN_BLINDING *b);
void BN_BLINDING_invalidate(BN_BLINDING *b);
int BN_BLINDING_convert(BIGNUM *x, BN_BLINDING *b, const BIGNUM *e, const BN_MONT_CTX *mont,
                        BN_CTX *ctx);
int BN_BLINDING_invert(BIGNUM *x, const BN_BLINDING *b, BN_MONT_CTX *mont, BN_CTX *ctx);
uint32_t BN_BLINDING_counter(const BN_BLINDING *b);
BN_BLINDING *rsa_blinding_get(RSA *rsa, size_t *out_index);
void rsa_blinding_release(RSA *rsa, BN_BLINDING *b, size_t index);

// Padding (padding.cc).
int rsa_pss_max_saltlen(const RSA *rsa, size_t hash_len);
int rsa_verify_PKCS1_PSS_mgf1(const RSA *rsa, const uint8_t *m_hash, const EVP_MD *md,
                              const EVP_MD *mgf1_md, const uint8_t *EM, int salt_len,
                              int min_salt_len);
int rsa_padding_add_PKCS1_type_2(uint8_t *to, size_t to_len, const uint8_t *from,
                                 size_t from_len);
int rsa_padding_check_PKCS1_type_2(uint8_t *out, size_t *out_len, size_t max_out,
                                   const uint8_t *from, size_t from_len);
int rsa_check_digest_size(int hash_nid, size_t digest_len);

// Signatures (sign.cc). The digest forms hash msg with md and sign or
// verify the digest with PKCS#1 v1.5.
int rsa_digestsign_no_self_test(const EVP_MD *md, const uint8_t *msg, size_t msg_len,
                                uint8_t *out, unsigned *out_len, RSA *rsa);
int rsa_digestverify_no_self_test(const EVP_MD *md, const uint8_t *msg, size_t msg_len,
                                  const uint8_t *sig, size_t sig_len, RSA *rsa);
int rsa_verify_pss_mgf1(RSA *rsa, const uint8_t *digest, size_t digest_len, const EVP_MD *md,
                        const EVP_MD *mgf1_md, int salt_len, int min_salt_len,
                        const uint8_t *sig, size_t sig_len);

// Key generation (keygen.cc).
int RSA_generate_key_ex_maybe_fips(RSA *rsa, int bits, const BIGNUM *e_value, BN_GENCB *cb,
                                   int check_fips);
// The signing pairwise test, through the key envelope (SHA-256, PKCS#1 v1.5).
int rsa_key_fips_pairwise_consistency_test_signing(RSA *rsa);
// Test hook: while set on the calling thread, each prime candidate comes
// from fn (prime_bits wide, as BN_rand would draw it) instead of BN_rand, so
// tests can hand large sizes known primes and see every later step run;
// fn returning 0 fails the draw. Setting *known_prime skips only the
// Miller-Rabin test for that candidate (16 or more exponentiations: 20 s
// for two 8256-bit primes); the size, distance, trial-division and
// coprimality tests still run. Null restores the random draws.
using PrimeCandidateSource = int (*)(BIGNUM *out, int prime_bits, int *known_prime, void *arg);
void set_prime_candidate_source_for_testing(PrimeCandidateSource fn, void *arg);

// Runs a method slot of the int-returning kind: lengths at or above 2^31
// are refused with "overflow", a negative result is a failure.
int call_int_slot(int (*slot)(int, const uint8_t *, uint8_t *, RSA *, int), RSA *rsa,
                  size_t *out_len, uint8_t *out, const uint8_t *in, size_t in_len,
                  int padding);

// The constant kQuzLcRSASqrtTwo: floor(sqrt(2) * 2^2047), 32 words.
extern const BN_ULONG kQuzLcRSASqrtTwo[32];
constexpr size_t kQuzLcRSASqrtTwoLen = 32;
// The product of the odd primes from 3 to 751 (17 words).
const BIGNUM *small_factors();

}  // namespace quzlc::rsa

// PKCS#1 v1.5 signatures of a digest: RSA_sign and RSA_verify without
// the self-test hook this build does not have (sign.cc).
extern "C" int rsa_sign_no_self_test(int hash_nid, const uint8_t *digest, size_t digest_len,
                                     uint8_t *out, unsigned *out_len, RSA *rsa);
// The private-key transform without the self-test hook: the same call as
// rsa_private_transform (rsa_impl.cc).
extern "C" int rsa_private_transform_no_self_test(RSA *rsa, uint8_t *out, const uint8_t *in, size_t len);
extern "C" int rsa_verify_no_self_test(int hash_nid, const uint8_t *digest, size_t digest_len,
                                       const uint8_t *sig, size_t sig_len, RSA *rsa);
