// RSA key generation by the probable-prime method (FIPS 186-4 B.3.3) and
// the FIPS key check (SP 800-89 partial public-key validation plus a
// pairwise signing test).
#include <string.h>

#include <quzlc/err.h>
#include <quzlc/evp.h>
#include <quzlc/evp_md.h>
#include <quzlc/mem.h>
#include <quzlc/obj.h>
#include <quzlc/rsa.h>

#include "rsa/internal.h"

using namespace quzlc;

namespace quzlc::rsa {

// floor(sqrt(2) * 2^2047), least significant word first (a test recomputes
// it).
const BN_ULONG kQuzLcRSASqrtTwo[32] = {
    0x4d7c60a5e633e3e1ULL, 0x5fcf8f7bca3ea33bULL, 0xc246785e92957023ULL,
    0xf9acce41797f2805ULL, 0xfdfe170fd3b1f780ULL, 0xd24f4a763facb882ULL,
    0x18838a2eaff5f3b2ULL, 0xc1fcbddea2f7dc33ULL, 0xdea06241f7aa81c2ULL,
    0xf6a1be3fca221307ULL, 0x332a5e9f7bda1ebfULL, 0x0104dc01fe32352fULL,
    0xb8cf341b6f8236c7ULL, 0x4264dabcd528b651ULL, 0xf4d3a02cebc93e0cULL,
    0x81394ab6d8fd0efdULL, 0xeaa4a0899040ca4aULL, 0xf52f120f836e582eULL,
    0xcb2a634331f3c84dULL, 0xc6d5a8a38bb7e9dcULL, 0x460abc722f7c4e33ULL,
    0xcab1bc911688458aULL, 0x53059c6011bc337bULL, 0xd2202e8742af1f4eULL,
    0x780487363dfa2768ULL, 0x0f74a85e439c7b4aULL, 0xa8b1fe6fdc83db39ULL,
    0x4afc83043ab8a2c3ULL, 0xed17ac8583339915ULL, 0x1d6f60ba893ba84cULL,
    0x597d89b3754abe9fULL, 0xb504f333f9de6484ULL,
};

namespace {

// The product of the 132 odd primes from 3 to 751 (a test recomputes it).
const BN_ULONG kSmallFactorsLimbs[17] = {
    0xc43093333ef4e3e1ULL, 0x71161eb6cd2d655fULL, 0x95e2238c0bf94862ULL,
    0x3eb233d324f7912bULL, 0x6b55514bbf26c483ULL, 0x0a84d8175a144871ULL,
    0x77d12fee9b82210aULL, 0xdb5b93c297f050b3ULL, 0x4acad6b94d6c026bULL,
    0xeb7751f354aec893ULL, 0xdba5336836bc85c4ULL, 0xd85a1b287f5ec78eULL,
    0x2eb072d86b322244ULL, 0xbba511125e2b3aeaULL, 0x36ed1a6c0e2486bfULL,
    0x5f270460ec0c5727ULL, 0x00000000000017b1ULL,
};

// One shared object, filled on first use through g_small_factors_once, so concurrent first callers
// of small_factors() see it fully built. It wraps the constant limb table and is meant to be read
// only; callers must not free or change the pointer they get.
BIGNUM g_small_factors;
CRYPTO_once_t g_small_factors_once = CRYPTO_ONCE_INIT;
void g_small_factors_init() {
  BN_init(&g_small_factors);
  bn_set_static_words(&g_small_factors, kSmallFactorsLimbs, 17);
}

// Per thread, so a test that installs a source leaves key generation on other threads drawing
// random candidates.
thread_local PrimeCandidateSource t_keygen_candidate_source = nullptr;
thread_local void *t_keygen_candidate_arg = nullptr;

// Clears *known_prime before anything else, so a random draw, or a source that leaves the flag
// alone, still goes through the Miller-Rabin test. The random path forces the top bit, which fixes
// the width at prime_bits, and the low bit, which makes the candidate odd.
int draw_candidate(BIGNUM *out, int prime_bits, int *known_prime) {
  *known_prime = 0;
  if (t_keygen_candidate_source != nullptr)
    return t_keygen_candidate_source(out, prime_bits, known_prime, t_keygen_candidate_arg);
  return BN_rand(out, prime_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
}

constexpr int kMaxAttempts = 4;
constexpr int kMaxPrimeBits = 67108863;

// Draws until a candidate passes each test, cheapest first: distance from p, lower bound, trial
// division, gcd(out - 1, e) = 1, then primality. p is null for the first prime, which skips the
// distance test. sqrt2 must already be scaled to prime_bits. A 0 return leaves the last candidate
// in out, so the caller must not use it.
int generate_prime(BIGNUM *out, int prime_bits, const BIGNUM *e, const BIGNUM *p,
                   const BIGNUM *sqrt2, const BIGNUM *pow2_prime_bits_100, BN_CTX *ctx,
                   BN_GENCB *cb) {
  if (prime_bits % 64 != 0) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // This bound also keeps the limit below within int: even the factor 8 gives less than 67108863 *
  // 8 = 536870904.
  if (prime_bits >= kMaxPrimeBits) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_MODULUS_TOO_LARGE);
    return 0;
  }
  // Tries allowed before giving up: 5120 for a 1024-bit prime, or 8192 when e is 3. The larger
  // allowance is there because about half of all primes p have p - 1 divisible by 3 and fail the
  // coprimality test.
  const int limit = BN_is_word(e, 3) ? prime_bits * 8 : prime_bits * 5;
  int ret = 0, tries = 0, draws = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (tmp == nullptr) goto err;
  for (;;) {
    int known_prime;
    // draws counts every draw for the progress callback, while tries counts only candidates that
    // reached trial division. A callback returning 0 cancels the generation.
    if (!draw_candidate(out, prime_bits, &known_prime) ||
        !BN_GENCB_call(cb, 0, draws++))
      goto err;
    if (p != nullptr) {
      // |p - q| must exceed 2^(prime_bits - 100); the comparison only
      // decides to draw again.
      if (!bn_abs_sub_consttime(tmp, out, p, ctx)) goto err;
      if (BN_cmp(tmp, pow2_prime_bits_100) <= 0) continue;
    }
    // Both primes must exceed sqrt(2) * 2^(prime_bits - 1), so that their product exceeds 2^(2 *
    // prime_bits - 1) and n gets its full length. Like the distance test, this one goes round
    // again without using up a try.
    if (BN_cmp(out, sqrt2) <= 0) continue;
    bool accept = false;
    if (!bn_odd_number_is_obviously_composite(out)) {
      int relatively_prime, is_prime;
      // e is invertible modulo lcm(p - 1, q - 1) only if it shares no factor with either term.
      // With e = 3, p = 7 would fail, as 3 divides 6. tmp is free for reuse here, since the
      // distance test is finished with it.
      if (!bn_usub_consttime(tmp, out, BN_value_one()) ||
          !bn_is_relatively_prime(&relatively_prime, tmp, e, ctx))
        goto err;
      // Branching on this bit gives away nothing about a kept prime: the answer is yes for each
      // one accepted, and a rejected candidate is thrown away.
      if (constant_time_declassify_int(relatively_prime)) {
        if (known_prime) {
          is_prime = 1;
        } else if (!BN_primality_test(&is_prime, out, 0, ctx, 0, cb)) {
          goto err;
        }
        accept = is_prime != 0;
      }
    }
    if (accept) break;
    // The check comes before the increment, so exactly limit candidates are tested.
    // RSA_generate_key_ex_maybe_fips looks for this reason code to decide whether to start over.
    if (tries == limit - 1) {
      ZIDUVUD_PUT_ERROR(RSA, RSA_R_TOO_MANY_ITERATIONS);
      goto err;
    }
    tries++;
    if (!BN_GENCB_call(cb, 2, tries)) goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Fills an empty key: primes, then d, n and the CRT exponents, then the frozen form, then a full
// check. It allocates straight into rsa and does not undo that on failure, so the caller passes a
// scratch key and frees it.
int rsa_generate_key_impl(RSA *rsa, int bits, const BIGNUM *e_value, BN_GENCB *cb) {
  // Rounds down to a multiple of 128, so that each half is a multiple of 64 as generate_prime
  // demands: 1100 becomes 1024, with two 512-bit primes. Sizes that round to less than 256 are
  // refused, which also keeps prime_bits - 100 positive below.
  bits -= bits % 128;
  if (bits < 256) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_KEY_SIZE_TOO_SMALL);
    return 0;
  }
  // An exponent below 3 makes d = 1 (e = 1) and the search for d > 2^(bits/2)
  // never ends; refuse it before any work.
  if (BN_num_bits(e_value) > 32 || BN_is_negative(e_value) || BN_cmp_word(e_value, 3) < 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_E_VALUE);
    return 0;
  }
  const int prime_bits = bits / 2;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
    return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *totient = BN_CTX_get(ctx), *pm1 = BN_CTX_get(ctx), *qm1 = BN_CTX_get(ctx);
  BIGNUM *sqrt2 = BN_CTX_get(ctx), *pow2_100 = BN_CTX_get(ctx), *pow2 = BN_CTX_get(ctx);
  // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last pointer
  // covers all six.
  if (pow2 == nullptr || !BN_set_bit(pow2_100, prime_bits - 100) ||
      !BN_set_bit(pow2, prime_bits) || (rsa->n = BN_new()) == nullptr ||
      (rsa->d = BN_new()) == nullptr || (rsa->e = BN_dup(e_value)) == nullptr ||
      (rsa->p = BN_new()) == nullptr || (rsa->q = BN_new()) == nullptr ||
      (rsa->dmp1 = BN_new()) == nullptr || (rsa->dmq1 = BN_new()) == nullptr ||
      !bn_set_words(sqrt2, kQuzLcRSASqrtTwo, kQuzLcRSASqrtTwoLen))
    goto bn_err;
  // Scales the 2048-bit constant to the prime size. Shifting right keeps the floor, which suffices
  // because a candidate must be strictly greater. Shifting left would fill in zero bits and fall
  // below the true bound, so the constant is first rounded up by one.
  if (prime_bits < 2048) {
    if (!BN_rshift(sqrt2, sqrt2, 2048 - prime_bits)) goto bn_err;
  } else if (prime_bits > 2048) {
    if (!BN_add_word(sqrt2, 1) || !BN_lshift(sqrt2, sqrt2, prime_bits - 2048)) goto bn_err;
  }
  QUZLC_CHECK(BN_num_bits(sqrt2) == (unsigned)prime_bits);
  for (;;) {
    if (!generate_prime(rsa->p, prime_bits, rsa->e, nullptr, sqrt2, pow2_100, ctx, cb) ||
        !BN_GENCB_call(cb, 3, 0) ||
        !generate_prime(rsa->q, prime_bits, rsa->e, rsa->p, sqrt2, pow2_100, ctx, cb) ||
        !BN_GENCB_call(cb, 3, 1))
      goto bn_err;
    // Makes p the larger prime by swapping pointers, without copying. This has to wait until q is
    // drawn, since q is tested against p.
    if (BN_cmp(rsa->p, rsa->q) < 0) {
      BIGNUM *t = rsa->p;
      rsa->p = rsa->q;
      rsa->q = t;
    }
    int no_inverse;
    // d is the inverse of e modulo lcm(p - 1, q - 1). The inverse exists because generate_prime
    // accepted only primes whose p - 1 is coprime to e. The constant-time variants are used since
    // these values are all secret.
    if (!bn_usub_consttime(pm1, rsa->p, BN_value_one()) ||
        !bn_usub_consttime(qm1, rsa->q, BN_value_one()) ||
        !bn_lcm_consttime(totient, pm1, qm1, ctx) ||
        !bn_mod_inverse_consttime(rsa->d, &no_inverse, rsa->e, totient, ctx))
      goto bn_err;
    // A d of 2^prime_bits or less is too short; both primes are then thrown away and drawn again.
    if (BN_cmp(rsa->d, pow2) > 0) break;
  }
  // An odd prime with its top bit set keeps its length when 1 is subtracted. The two divisions
  // below are handed prime_bits as the divisor's size and rely on this.
  QUZLC_CHECK(BN_num_bits(pm1) == (unsigned)prime_bits && BN_num_bits(qm1) == (unsigned)prime_bits);
  if (!bn_mul_consttime(rsa->n, rsa->p, rsa->q, ctx) ||
      !bn_div_consttime(nullptr, rsa->dmp1, rsa->d, pm1, (unsigned)prime_bits, ctx) ||
      !bn_div_consttime(nullptr, rsa->dmq1, rsa->d, qm1, (unsigned)prime_bits, ctx))
    goto bn_err;
  // n is public, so trimming it to its real width reveals nothing, unlike for the secret values.
  bn_set_minimal_width(rsa->n);
  if (BN_num_bits(rsa->n) != (unsigned)bits) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
    goto err;
  }
  if (!freeze_private_key(rsa, ctx)) goto bn_err;
  // Runs last, over the finished key, so a faulty computation is caught before the key is handed
  // out.
  if (!RSA_check_key(rsa)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_INTERNAL_ERROR);
    goto err;
  }
  ret = 1;
  goto err;
// Failures in the bignum steps add a general entry on top of the specific one already queued;
// paths that queued their own final error jump to err instead.
bn_err:
  ZIDUVUD_PUT_ERROR(RSA, ERR_LIB_BN);
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return ret;
}

// Hands ownership over: the old target is freed and the source cleared, so that freeing the
// scratch key later does not free the moved number as well.
void move_bn(BIGNUM **to, BIGNUM **from) {
  BN_free(*to);
  *to = *from;
  *from = nullptr;
}

void move_mont(BN_MONT_CTX **to, BN_MONT_CTX **from) {
  BN_MONT_CTX_free(*to);
  *to = *from;
  *from = nullptr;
}

}  // namespace

void set_prime_candidate_source_for_testing(PrimeCandidateSource fn, void *arg) {
  t_keygen_candidate_source = fn;
  t_keygen_candidate_arg = arg;
}

const BIGNUM *small_factors() {
  CRYPTO_once(&g_small_factors_once, g_small_factors_init);
  return &g_small_factors;
}

// Generates into a scratch key and moves the parts into rsa only after everything has succeeded,
// so a failed call leaves rsa as it was. Running out of tries restarts with a fresh key, up to
// kMaxAttempts attempts; other failures return at once.
int RSA_generate_key_ex_maybe_fips(RSA *rsa, int bits, const BIGNUM *e_value, BN_GENCB *cb,
                                   int check_fips) {
  RSA *tmp = nullptr;
  for (int attempt = 1;; attempt++) {
    // ERR_peek_error below returns the oldest entry. Without clearing the queue first, a stale
    // error would hide the reason for this attempt's failure. The oldest entry is the right one to
    // read, because generate_prime queues its reason before the bn_err path adds another.
    ERR_clear_error();
    tmp = RSA_new_method(nullptr);
    if (tmp == nullptr) return 0;
    if (rsa_generate_key_impl(tmp, bits, e_value, cb)) break;
    const uint32_t err = ERR_peek_error();
    RSA_free(tmp);
    if (attempt >= kMaxAttempts || ERR_GET_LIB(err) != ERR_LIB_RSA ||
        ERR_GET_REASON(err) != RSA_R_TOO_MANY_ITERATIONS)
      return 0;
  }
  if (check_fips && !RSA_check_fips(tmp)) {
    RSA_free(tmp);
    return 0;
  }
  // From here on nothing can fail, so rsa cannot end up half replaced.
  rsa_invalidate_key(rsa);
  move_bn(&rsa->n, &tmp->n);
  move_bn(&rsa->e, &tmp->e);
  move_bn(&rsa->d, &tmp->d);
  move_bn(&rsa->p, &tmp->p);
  move_bn(&rsa->q, &tmp->q);
  move_bn(&rsa->dmp1, &tmp->dmp1);
  move_bn(&rsa->dmq1, &tmp->dmq1);
  move_bn(&rsa->iqmp, &tmp->iqmp);
  move_mont(&rsa->mont_n, &tmp->mont_n);
  move_mont(&rsa->mont_p, &tmp->mont_p);
  move_mont(&rsa->mont_q, &tmp->mont_q);
  move_bn(&rsa->d_fixed, &tmp->d_fixed);
  move_bn(&rsa->dmp1_fixed, &tmp->dmp1_fixed);
  move_bn(&rsa->dmq1_fixed, &tmp->dmq1_fixed);
  move_bn(&rsa->iqmp_mont, &tmp->iqmp_mont);
  // The flag must travel with the Montgomery contexts and fixed-width values moved above, as it
  // describes their state.
  rsa->private_key_frozen = tmp->private_key_frozen;
  RSA_free(tmp);
  return 1;
}

// Returns 1 only if the signature just made verifies under the same key. The contexts are
// initialised before the first step that can fail, so the one cleanup path serves all outcomes.
// The pkey holds its own reference to rsa, and freeing it leaves the caller's key alive.
int rsa_key_fips_pairwise_consistency_test_signing(RSA *rsa) {
  // Signs and verifies one byte through the key envelope (SHA-256, PKCS#1
  // v1.5), the road every caller's signatures take.
  static const uint8_t kMessage[1] = {0};
  EVP_PKEY *pkey = EVP_PKEY_new();
  EVP_MD_CTX sign_ctx, verify_ctx;
  EVP_MD_CTX_init(&sign_ctx);
  EVP_MD_CTX_init(&verify_ctx);
  const size_t k = RSA_size(rsa);
  uint8_t *sig = static_cast<uint8_t *>(ZIDUVUD_malloc(k == 0 ? 1 : k));
  size_t sig_len = k;
  int ok = 0;
  if (pkey == nullptr || sig == nullptr || !EVP_PKEY_set1_RSA(pkey, rsa) ||
      !EVP_DigestSignInit(&sign_ctx, nullptr, EVP_sha256(), nullptr, pkey) ||
      !EVP_DigestSign(&sign_ctx, sig, &sig_len, kMessage, sizeof(kMessage))) {
    ZIDUVUD_PUT_ERROR(RSA, ERR_R_INTERNAL_ERROR);
  } else {
    ok = EVP_DigestVerifyInit(&verify_ctx, nullptr, EVP_sha256(), nullptr, pkey) &&
         EVP_DigestVerify(&verify_ctx, sig, sig_len, kMessage, sizeof(kMessage));
  }
  EVP_MD_CTX_cleanup(&sign_ctx);
  EVP_MD_CTX_cleanup(&verify_ctx);
  EVP_PKEY_free(pkey);
  ZIDUVUD_free(sig);
  return ok;
}

}  // namespace quzlc::rsa

using namespace quzlc::rsa;

extern "C" {

int RSA_generate_key_ex(RSA *rsa, int bits, const BIGNUM *e_value, BN_GENCB *cb) {
  return RSA_generate_key_ex_maybe_fips(rsa, bits, e_value, cb, 0);
}

// Unlike RSA_generate_key_ex, which rounds the size down, this refuses a size that is not a
// multiple of 128. The exponent is fixed at RSA_F4 and RSA_check_fips must pass before rsa is
// touched.
int RSA_generate_key_fips(RSA *rsa, int bits, BN_GENCB *cb) {
  if (bits < 2048 || bits % 128 != 0) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  BIGNUM *e = BN_new();
  const int ok = e != nullptr && BN_set_word(e, RSA_F4) &&
                 RSA_generate_key_ex_maybe_fips(rsa, bits, e, cb, 1);
  BN_free(e);
  return ok;
}

// Checks the key's consistency first, then the public half, and for private keys finishes with a
// signature round trip. A public key stops before that, since it cannot sign.
int RSA_check_fips(RSA *rsa) {
  if (rsa == nullptr) {
    ZIDUVUD_PUT_ERROR(CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  const KeyKind kind = determine_key_type_for_checking(rsa);
  if (kind == kPrivateKeyNoE || kind == kInvalidKey) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_BAD_RSA_PARAMETERS);
    return 0;
  }
  if (!RSA_check_key(rsa)) return 0;
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  BIGNUM g;
  BN_init(&g);
  // e must have 17 to 256 bits: 65537 has 17 and passes, 3 does not.
  bool valid = BN_num_bits(rsa->e) > 16 && BN_num_bits(rsa->e) <= 256 && BN_is_odd(rsa->n) &&
               BN_is_odd(rsa->e);
  if (valid) {
    // A gcd of 1 shows that n has no prime factor from 3 to 751; the factor 2 was ruled out by the
    // oddness test.
    valid = BN_gcd(&g, rsa->n, small_factors(), ctx) && !BN_is_negative(&g) && BN_is_one(&g);
  }
  if (valid) {
    bn_primality_result_t result;
    // Only a composite that is not a prime power will do: a prime n, or one such as p * p, is
    // refused.
    valid = BN_enhanced_miller_rabin_primality_test(&result, rsa->n, 0, ctx, nullptr) &&
            result == bn_non_prime_power_composite;
  }
  BN_free(&g);
  BN_CTX_free(ctx);
  if (!valid) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_PUBLIC_KEY_VALIDATION_FAILED);
    return 0;
  }
  if (kind == kPublicKey) return 1;
  if (!rsa_key_fips_pairwise_consistency_test_signing(rsa)) {
    ZIDUVUD_PUT_ERROR(RSA, RSA_R_PUBLIC_KEY_VALIDATION_FAILED);
    return 0;
  }
  return 1;
}

}  // extern "C"
