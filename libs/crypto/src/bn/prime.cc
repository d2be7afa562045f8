// Prime generation and primality tests: trial division by the first 1024
// primes, the Miller-Rabin test hardened against timing (FIPS 186-4 C.3.1),
// the enhanced Miller-Rabin test (C.3.2) for public numbers, and the
// progress callback of long generations.
#include <quzlc/bn.h>
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "bn/internal.h"
#include "bn/prime_internal.h"

namespace {

// The first 1024 primes, computed at build time by trial division.
constexpr quzlc::PrimeTable make_primes() {
  quzlc::PrimeTable t{};
  size_t n = 0;
  for (uint32_t c = 2; n < t.size(); c++) {
    bool prime = true;
    // A composite c has a prime factor whose square is at most c, so larger primes need no trial:
    // 49 is tried with 2, 3, 5 and 7. The primes needed are in the table already because c only
    // grows.
    for (size_t i = 0; i < n && t[i] * t[i] <= c; i++)
      if (c % t[i] == 0) {
        prime = false;
        break;
      }
    if (prime) t[n++] = (uint16_t)c;
  }
  return t;
}

}  // namespace

namespace quzlc {

constexpr PrimeTable kPrimes = make_primes();
static_assert(kPrimes[0] == 2 && kPrimes[1] == 3);
// These are the last primes reached under the two limits of trial_division_limit, 512 and 1024
// entries.
static_assert(kPrimes[511] == 3671 && kPrimes[1023] == 8161);

const PrimeTable &bn_small_primes() { return kPrimes; }

}  // namespace quzlc

using quzlc::kPrimes;
// The masked helpers of core/constant_time.h (through bn/internal.h).
using quzlc::constant_time_eq_int;
using quzlc::constant_time_eq_w;
using quzlc::constant_time_is_zero_w;
using quzlc::constant_time_lt_w;
using quzlc::constant_time_select_w;
using quzlc::crypto_word_t;

namespace {

// Rounds used when the caller passes 0, and for generated candidates. The count falls with size
// because a large random composite passes a round far more rarely: 256 bits take 27 rounds, 1024
// bits 5 and 2048 bits 4.
int checks_for_bits(unsigned bits) {
  if (bits >= 3747) return 3;
  if (bits >= 1345) return 4;
  if (bits >= 476) return 5;
  if (bits >= 400) return 6;
  if (bits >= 347) return 7;
  if (bits >= 308) return 8;
  if (bits >= 55) return 27;
  return 34;
}

// Up to 16 words, or 1024 bits, the first half of the table is used. The stored width decides, not
// the value.
size_t trial_division_limit(const BIGNUM *bn) { return bn->width <= 16 ? 512 : 1024; }

// Facts about a number that may be a secret prime, computed without
// branching on its words. Each is declassified where it is branched on: a
// number that fails one of them is not a usable prime, which makes it
// public.
crypto_word_t words_above_zero(const BIGNUM *bn, int from) {
  // The mask returned is all ones when every word from index from upwards is zero. All words are
  // read, and an index past the width gives all ones as well.
  BN_ULONG any = 0;
  for (int i = from; i < bn->width; i++) any |= bn->d[i];
  return constant_time_is_zero_w(any);
}
// All ones when bn equals w. A number of width 0 counts as 0, and a negative one never matches.
crypto_word_t is_word_mask(const BIGNUM *bn, BN_ULONG w) {
  const BN_ULONG low = bn->width > 0 ? bn->d[0] : 0;
  return constant_time_eq_w(low, w) & words_above_zero(bn, 1) &
         ~constant_time_eq_w((crypto_word_t)(bn->neg != 0), 1);
}
bool is_word_public(const BIGNUM *bn, BN_ULONG w) {
  return quzlc::constant_time_declassify_int((int)(is_word_mask(bn, w) & 1));
}
// True for 0, 1 and all negative numbers, the inputs that BN_primality_test answers at once.
bool at_most_one_public(const BIGNUM *bn) {
  const BN_ULONG low = bn->width > 0 ? bn->d[0] : 0;
  const crypto_word_t small = constant_time_lt_w(low, 2) & words_above_zero(bn, 1);
  return bn->neg || quzlc::constant_time_declassify_int((int)(small & 1));
}
bool is_odd_public(const BIGNUM *bn) {
  return bn->width > 0 && quzlc::constant_time_declassify_int((int)(bn->d[0] & 1));
}

// The first table prime that divides bn (index 1 up), or 0. A prime never
// stops the loop early; a number that does is composite or a table prime.
uint16_t first_divisor(const BIGNUM *bn) {
  // Starts at index 1, so 2 is never tried and callers must rule out even numbers themselves. A
  // small prime is found as its own divisor: 7 and 49 both return 7, and the caller then asks
  // whether the number is that prime.
  const size_t limit = trial_division_limit(bn);
  for (size_t i = 1; i < limit; i++) {
    if (quzlc::constant_time_declassify_int(bn_mod_u16_consttime(bn, kPrimes[i]) == 0))
      return kPrimes[i];
  }
  return 0;
}

// An all-ones mask when a and b are equal; time depends only on the widths.
crypto_word_t equal_mask(const BIGNUM *a, const BIGNUM *b) {
  return 0 - (crypto_word_t)BN_equal_consttime(a, b);
}

// Miller-Rabin state (numbers borrowed from the caller's BN_CTX frame).
struct MillerRabin {
  // For the odd number w under test, w1 is w - 1 = 2^a * m with m odd. one_mont and w1_mont are 1
  // and w - 1 in Montgomery form, and w_bits is the bit length of w. For w = 13, w1 = 12, a = 2, m
  // = 3 and w_bits = 4.
  BIGNUM *w1, *m, *one_mont, *w1_mont;
  int w_bits, a;
};

// Must run inside a BN_CTX_start frame of the caller, and the state is valid only until that frame
// ends. mont must be the context of w.
int miller_rabin_init(MillerRabin *mr, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  const BIGNUM *w = &mont->N;
  mr->w1 = BN_CTX_get(ctx);
  mr->m = BN_CTX_get(ctx);
  mr->one_mont = BN_CTX_get(ctx);
  mr->w1_mont = BN_CTX_get(ctx);
  if (mr->w1 == nullptr || mr->m == nullptr || mr->one_mont == nullptr || mr->w1_mont == nullptr)
    return 0;
  // w is odd, so w - 1 needs no borrow past bit 0.
  if (!bn_usub_consttime(mr->w1, w, BN_value_one())) return 0;
  mr->a = BN_count_low_zero_bits(mr->w1);
  // The shift amount depends on w, which may be secret, so a shift that hides its amount is used.
  if (!bn_rshift_secret_shift(mr->m, mr->w1, (unsigned)mr->a, ctx)) return 0;
  mr->w_bits = (int)quzlc::bn_num_bits_public(w);
  // Subtracting the Montgomery form of 1 from w gives that of -1, so later comparisons need no
  // conversion back.
  if (!bn_one_to_montgomery(mr->one_mont, mont, ctx) ||
      !bn_usub_consttime(mr->w1_mont, w, mr->one_mont))
    return 0;
  return 1;
}

// Runs one round with witness b. The return value reports only whether the arithmetic worked; the
// verdict goes to out_is_possibly_prime.
int miller_rabin_iteration(const MillerRabin *mr, int *out_is_possibly_prime, const BIGNUM *b,
                           const BN_MONT_CTX *mont, BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *z = BN_CTX_get(ctx);
  // z = b^m mod w is moved into Montgomery form and to full width, so it can be compared directly
  // with one_mont and w1_mont in a time set by the width.
  if (z == nullptr || !BN_mod_exp_mont_consttime(z, b, mr->m, &mont->N, ctx, mont) ||
      !BN_to_montgomery(z, z, mont, ctx) || !bn_resize_words(z, (size_t)mont->N.width)) {
    goto err;
  }
  {
    crypto_word_t possibly_prime = equal_mask(z, mr->one_mont) | equal_mask(z, mr->w1_mont);
    // The loop runs to the bit length of w unless the witness proves w
    // composite (which makes w public): a prime takes the same time
    // whatever a is.
    for (int j = 1; j < mr->w_bits; j++) {
      // Reaching j = a without having met -1 proves w composite. For w = 13 and b = 2, z starts as
      // 8, and the square at j = 1 is 64 mod 13 = 12, so the round is passed; j = 2 and j = 3 run
      // on only to keep the time the same.
      if (quzlc::constant_time_declassify_int((int)(constant_time_eq_int(j, mr->a) &
                                                     ~possibly_prime & 1))) {
        break;
      }
      if (!BN_mod_mul_montgomery(z, z, z, mont, ctx) ||
          !bn_resize_words(z, (size_t)mont->N.width))
        goto err;
      possibly_prime |= equal_mask(z, mr->w1_mont);
      // A z of 1 that did not come from -1 is the square of some other root of 1, which a prime
      // modulus does not have. The mask excludes rounds already passed, where squaring -1 gives 1
      // as a matter of course.
      if (quzlc::constant_time_declassify_int(
              (int)(equal_mask(z, mr->one_mont) & ~possibly_prime & 1))) {
        break;
      }
    }
    *out_is_possibly_prime = (int)(possibly_prime & 1);
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

}  // namespace

extern "C" {

BN_GENCB *BN_GENCB_new(void) {
  return static_cast<BN_GENCB *>(ZIDUVUD_zalloc(sizeof(BN_GENCB)));
}

void BN_GENCB_free(BN_GENCB *cb) { ZIDUVUD_free(cb); }

// The type field records which of the two callback signatures is stored; BN_GENCB_call relies on
// it to make the right call.
void BN_GENCB_set(BN_GENCB *cb, int (*callback)(int event, int n, BN_GENCB *), void *arg) {
  cb->type = BN_GENCB_TYPE_NEW;
  cb->arg = arg;
  cb->callback.new_style = callback;
}

void BN_GENCB_set_old(BN_GENCB *cb, void (*callback)(int event, int n, BN_GENCB *), void *arg) {
  cb->type = BN_GENCB_TYPE_OLD;
  cb->arg = arg;
  cb->callback.old_style = callback;
}

void *BN_GENCB_get_arg(const BN_GENCB *cb) { return cb->arg; }

// A result of 0 asks the caller to stop, and the tests and the generator then return failure. No
// callback means go on, and an old-style callback cannot stop anything as it returns nothing.
// Event 0 reports a candidate with its number; event 1 reports a finished round, or trial division
// when n is -1.
int BN_GENCB_call(BN_GENCB *cb, int event, int n) {
  if (cb == nullptr) return 1;
  switch (cb->type) {
    case BN_GENCB_TYPE_NEW:
      return cb->callback.new_style(event, n, cb);
    case BN_GENCB_TYPE_OLD:
      cb->callback.old_style(event, n, cb);
      return 1;
    default:
      return 0;
  }
}

// Finds the position of the lowest set bit without branching on the words, which may belong to a
// secret number. The result for zero is 0.
int BN_count_low_zero_bits(const BIGNUM *bn) {
  crypto_word_t ret = 0;
  // All ones until the first non-zero word has been seen.
  crypto_word_t saw_zero = ~crypto_word_t(0);
  for (int i = 0; i < bn->width; i++) {
    const crypto_word_t w = bn->d[i];
    const crypto_word_t is_zero = constant_time_is_zero_w(w);
    // Trailing zeros of w by halving, without branches; 0 for w = 0 (the
    // mask below drops that case).
    crypto_word_t count = 0, x = w;
    for (unsigned shift : {32u, 16u, 8u, 4u, 2u, 1u}) {
      // Whenever the low shift bits are all zero they are counted and shifted out. For 12 the
      // steps 32 to 4 do nothing, step 2 counts 2 and leaves 3, and step 1 finds a set bit, so the
      // count is 2.
      const crypto_word_t low_zero =
          constant_time_is_zero_w(x & ((crypto_word_t(1) << shift) - 1));
      count += low_zero & shift;
      x = constant_time_select_w(low_zero, x >> shift, x);
    }
    // Only the first non-zero word gets through the masks. With words {0, 12} the result is 2 + 64
    // = 66.
    ret |= ~is_zero & saw_zero & (count + 64 * (crypto_word_t)i);
    saw_zero &= is_zero;
  }
  return (int)(ret & ~saw_zero);
}

// Expects an odd number. A result of 0 means only that no small prime divides it, or that it is
// one of the table primes itself.
int bn_odd_number_is_obviously_composite(const BIGNUM *bn) {
  const uint16_t prime = first_divisor(bn);
  if (prime == 0) return 0;
  return !is_word_public(bn, prime);
}

// Returns 0 when the test could not be finished, through an error or a callback that stopped it,
// and 1 when the verdict in out_is_probably_prime counts. checks = 0 picks a count from the bit
// length.
int BN_primality_test(int *out_is_probably_prime, const BIGNUM *w, int checks, BN_CTX *ctx,
                      int do_trial_division, BN_GENCB *cb) {
  *out_is_probably_prime = 0;
  if (at_most_one_public(w)) return 1;
  if (!is_odd_public(w)) {
    *out_is_probably_prime = is_word_public(w, 2);
    return 1;
  }
  // Witnesses are drawn from 2 up to but not including w - 1, a range that is empty for w = 3, so
  // 3 has to be settled here.
  if (is_word_public(w, 3)) {
    *out_is_probably_prime = 1;
    return 1;
  }
  if (do_trial_division) {
    const uint16_t prime = first_divisor(w);
    // The divisor found may be w itself, which is then prime.
    if (prime != 0) {
      *out_is_probably_prime = is_word_public(w, prime);
      return 1;
    }
    if (!BN_GENCB_call(cb, 1, -1)) return 0;
  }
  if (checks == 0) checks = checks_for_bits(quzlc::bn_num_bits_public(w));

  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    new_ctx = BN_CTX_new();
    if (new_ctx == nullptr) return 0;
    ctx = new_ctx;
  }
  int ret = 0;
  BN_MONT_CTX *mont = nullptr;
  BN_CTX_start(ctx);
  BIGNUM *b = BN_CTX_get(ctx);
  MillerRabin mr;
  if (b == nullptr || (mont = BN_MONT_CTX_new_consttime(w, ctx)) == nullptr ||
      !miller_rabin_init(&mr, mont, ctx)) {
    goto err;
  }
  {
    // At least 16 iterations, and until `checks` of them drew a uniform
    // witness: the fixed minimum hides how many were not uniform.
    crypto_word_t uniform_iterations = 0;
    for (int i = 1;; i++) {
      int is_uniform;
      if (!bn_rand_secret_range(b, &is_uniform, 2, mr.w1)) goto err;
      uniform_iterations += (crypto_word_t)is_uniform;
      int possibly_prime = 0;
      if (!miller_rabin_iteration(&mr, &possibly_prime, b, mont, ctx)) goto err;
      if (!quzlc::constant_time_declassify_int(possibly_prime)) {
        // w is composite, so it is public.
        *out_is_probably_prime = 0;
        ret = 1;
        goto err;
      }
      if (!BN_GENCB_call(cb, 1, i - 1)) goto err;
      // Both conditions are joined as masks before one bit is revealed, so the exit does not tell
      // which one held the loop. With checks = 5 and every draw uniform there are 16 rounds; with
      // checks = 27 there are at least 27.
      const crypto_word_t more = constant_time_lt_w((crypto_word_t)i, 16) |
                                 constant_time_lt_w(uniform_iterations, (crypto_word_t)checks);
      if (!quzlc::constant_time_declassify_int((int)(more & 1))) break;
    }
    QUZLC_CHECK_SECRET(uniform_iterations >= (crypto_word_t)checks);
    *out_is_probably_prime = 1;
    ret = 1;
  }
err:
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  BN_CTX_free(new_ctx);
  return ret;
}

// Has three results: 1 for probably prime, 0 for composite and -1 for an error. A plain truth test
// would take the error for a prime.
int BN_is_prime_fasttest_ex(const BIGNUM *w, int checks, BN_CTX *ctx, int do_trial_division,
                            BN_GENCB *cb) {
  int is_prime;
  if (!BN_primality_test(&is_prime, w, checks, ctx, do_trial_division, cb)) return -1;
  return is_prime;
}

int BN_is_prime_ex(const BIGNUM *w, int checks, BN_CTX *ctx, BN_GENCB *cb) {
  return BN_is_prime_fasttest_ex(w, checks, ctx, 0, cb);
}

// Besides finding composites, this tells whether w may be a power of a prime. It branches on the
// values, so w must not be secret. out_result is meaningful only when 1 is returned.
int BN_enhanced_miller_rabin_primality_test(enum bn_primality_result_t *out_result,
                                            const BIGNUM *w, int checks, BN_CTX *ctx,
                                            BN_GENCB *cb) {
  if (!BN_is_odd(w) || BN_is_negative(w) || BN_cmp_word(w, 3) <= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INVALID_INPUT);
    return 0;
  }
  if (checks == 0) checks = checks_for_bits(BN_num_bits(w));

  int ret = 0;
  BN_MONT_CTX *mont = nullptr;
  BN_CTX_start(ctx);
  BIGNUM *w1 = BN_CTX_get(ctx);
  BIGNUM *m = BN_CTX_get(ctx);
  BIGNUM *b = BN_CTX_get(ctx);
  BIGNUM *g = BN_CTX_get(ctx);
  BIGNUM *z = BN_CTX_get(ctx);
  BIGNUM *x = BN_CTX_get(ctx);
  BIGNUM *x1 = BN_CTX_get(ctx);
  int a = 0;
  // Testing x1 alone relies on BN_CTX_get continuing to fail once it has failed.
  if (x1 == nullptr || !BN_copy(w1, w) || !BN_sub_word(w1, 1)) goto err;
  while (!BN_is_bit_set(w1, a)) a++;
  if (!BN_rshift(m, w1, a) || (mont = BN_MONT_CTX_new_for_modulus(w, ctx)) == nullptr) goto err;

  *out_result = bn_probably_prime;
  for (int i = 1; i <= checks; i++) {
    if (!BN_rand_range_ex(b, 2, w1) || !BN_gcd(g, b, w, ctx)) goto err;
    // The witness is smaller than w, so a common divisor above 1 is a proper factor.
    if (BN_cmp_word(g, 1) > 0) {
      *out_result = bn_composite;
      ret = 1;
      goto err;
    }
    if (!BN_mod_exp_mont(z, b, m, w, ctx, mont)) goto err;
    bool passed = BN_is_one(z) || BN_cmp(z, w1) == 0;
    bool composite_with_x = false;
    if (!passed) {
      for (int j = 1; j < a; j++) {
        // x keeps the value before the squaring. If z then becomes 1, x is a square root of 1
        // other than 1 and w - 1, and the gcd below needs exactly that root.
        if (!BN_copy(x, z) || !BN_mod_mul(z, x, x, w, ctx)) goto err;
        if (BN_cmp(z, w1) == 0) {
          passed = true;
          break;
        }
        if (BN_is_one(z)) {
          composite_with_x = true;
          break;
        }
      }
      if (!passed && !composite_with_x) {
        // One more squaring gives z = b^(w - 1). If that is 1, x is again such a root; if not, w
        // fails Fermat's test and x takes z itself. Either way w is composite.
        if (!BN_copy(x, z) || !BN_mod_mul(z, x, x, w, ctx)) goto err;
        if (!BN_is_one(z) && !BN_copy(x, z)) goto err;
        composite_with_x = true;
      }
    }
    if (composite_with_x) {
      // If w were a power of a prime p, p would divide x - 1, so a gcd of 1 rules that out. For w
      // = 9 and b = 2, x ends as 4 and gcd(3, 9) = 3 gives bn_composite; for w = 35 and b = 2, x
      // is 9 and gcd(8, 35) = 1 gives bn_non_prime_power_composite.
      if (!BN_copy(x1, x) || !BN_sub_word(x1, 1) || !BN_gcd(g, x1, w, ctx)) goto err;
      *out_result = BN_cmp_word(g, 1) > 0 ? bn_composite : bn_non_prime_power_composite;
      ret = 1;
      goto err;
    }
    if (!BN_GENCB_call(cb, 1, i - 1)) goto err;
  }
  ret = 1;
err:
  BN_MONT_CTX_free(mont);
  BN_CTX_end(ctx);
  return ret;
}

// Draws candidates until one passes. With safe set, (ret - 1) / 2 must be prime too; with add
// given, ret is congruent to rem, or to 1 if rem is null, modulo add. When 0 is returned, ret may
// hold an untested or rejected candidate.
int BN_generate_prime_ex(BIGNUM *ret, int bits, int safe, const BIGNUM *add, const BIGNUM *rem,
                         BN_GENCB *cb) {
  // The two-bit primes are 2 and 3, and neither has a prime half, so a search with safe set would
  // never end.
  if (bits < 2 || (bits == 2 && safe)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BITS_TOO_SMALL);
    return 0;
  }
  const int checks = checks_for_bits((unsigned)bits);
  BN_CTX *ctx = BN_CTX_new();
  if (ctx == nullptr) return 0;
  int found = 0;
  BN_CTX_start(ctx);
  BIGNUM *t = BN_CTX_get(ctx);
  BIGNUM *q = BN_CTX_get(ctx);
  BIGNUM *qadd = BN_CTX_get(ctx);
  if (qadd == nullptr) goto err;
  for (int c = 0;; c++) {
    if (add == nullptr) {
      for (;;) {
        // With the two top bits set, the product of two such primes of equal size always has the
        // full double length.
        if (!BN_rand(ret, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD)) goto err;
        if (!bn_odd_number_is_obviously_composite(ret)) break;
      }
    } else if (!safe) {
      // Clearing the remainder and adding rem puts ret in the wanted class. For add = 12, rem = 11
      // and a draw of 77, the remainder is 5, and 72 + 11 = 83.
      if (!BN_rand(ret, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) ||
          !BN_div(nullptr, t, ret, add, ctx) || !BN_sub(ret, ret, t) ||
          !(rem == nullptr ? BN_add_word(ret, 1) : BN_add(ret, ret, rem)))
        goto err;
      const size_t limit = trial_division_limit(ret);
      for (size_t i = 1; i < limit; i++) {
        // A remainder of 1 is refused as well as 0, so ret - 1 has no small odd prime factor among
        // those tried.
        if (BN_mod_word(ret, kPrimes[i]) <= 1) {
          if (!BN_add(ret, ret, add)) goto err;
          // The loop's increment follows, so the scan starts again at index 1: after a step by
          // add, every prime has to be tried afresh.
          i = 0;
        }
      }
    } else {
      // Builds q first, in its class modulo add / 2, and takes ret = 2q + 1. For add = 24, rem =
      // 23 and a draw of 77, qadd is 12, q becomes 72 + 11 = 83 and ret is 167, which is 23 modulo
      // 24.
      if (!BN_rshift1(qadd, add) ||
          !BN_rand(q, bits - 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) ||
          !BN_div(nullptr, t, q, qadd, ctx) || !BN_sub(q, q, t))
        goto err;
      if (rem == nullptr) {
        if (!BN_add_word(q, 1)) goto err;
      } else if (!BN_rshift1(t, rem) || !BN_add(q, q, t)) {
        goto err;
      }
      if (!BN_lshift1(ret, q) || !BN_add_word(ret, 1)) goto err;
      const size_t limit = trial_division_limit(ret);
      for (size_t i = 1; i < limit; i++) {
        if (BN_mod_word(ret, kPrimes[i]) == 0 || BN_mod_word(q, kPrimes[i]) == 0) {
          // Both numbers step together, by add and by half of it, which keeps ret = 2q + 1 for an
          // even add.
          if (!BN_add(ret, ret, add) || !BN_add(q, q, qadd)) goto err;
          i = 0;
        }
      }
    }
    if (!BN_GENCB_call(cb, 0, c)) goto err;

    if (!safe) {
      int is_prime;
      // Trial division is switched off because the candidate has already been through it above.
      if (!BN_primality_test(&is_prime, ret, checks, ctx, 0, cb)) goto err;
      if (is_prime) break;
      continue;
    }
    // Interleave the tests of p and (p - 1) / 2, so that a composite half
    // is found after one test of p.
    if (!BN_rshift1(t, ret)) goto err;
    bool both_prime = true;
    for (int i = 0; i < checks && both_prime; i++) {
      int is_prime;
      // A count of 1 still means at least 16 rounds inside BN_primality_test. The callback is left
      // out here so that progress is reported once per pair of tests, by this loop.
      if (!BN_primality_test(&is_prime, ret, 1, ctx, 0, nullptr)) goto err;
      if (!is_prime) {
        both_prime = false;
        break;
      }
      if (!BN_primality_test(&is_prime, t, 1, ctx, 0, nullptr)) goto err;
      if (!is_prime) {
        both_prime = false;
        break;
      }
      if (!BN_GENCB_call(cb, 1, i)) goto err;
    }
    if (both_prime) break;
  }
  found = 1;
err:
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return found;
}

}  // extern "C"
