// Montgomery contexts, conversions, products and the word-level reduction,
// plus the fixed-width (at most 9 words) family for the curve code.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

extern "C" {

// Gives back an empty context, or nullptr when allocation fails. N has width 0 until a set
// function fills it, and the caller releases the result with BN_MONT_CTX_free.
BN_MONT_CTX *BN_MONT_CTX_new(void) {
  BN_MONT_CTX *ret = static_cast<BN_MONT_CTX *>(ZIDUVUD_malloc(sizeof(BN_MONT_CTX)));
  if (ret == nullptr) return nullptr;
  bn_mont_ctx_init(ret);
  return ret;
}

void bn_mont_ctx_init(BN_MONT_CTX *mont) {
  memset(mont, 0, sizeof(BN_MONT_CTX));
  BN_init(&mont->RR);
  BN_init(&mont->N);
}

void bn_mont_ctx_cleanup(BN_MONT_CTX *mont) {
  BN_free(&mont->RR);
  BN_free(&mont->N);
}

void BN_MONT_CTX_free(BN_MONT_CTX *mont) {
  if (mont == nullptr) return;
  bn_mont_ctx_cleanup(mont);
  ZIDUVUD_free(mont);
}

// When this returns nullptr, to may already hold the new RR beside its old N and n0, so it must be
// set again or freed before use.
BN_MONT_CTX *BN_MONT_CTX_copy(BN_MONT_CTX *to, const BN_MONT_CTX *from) {
  if (to == from) return to;
  if (!BN_copy(&to->RR, &from->RR) || !BN_copy(&to->N, &from->N)) return nullptr;
  to->n0[0] = from->n0[0];
  to->n0[1] = from->n0[1];
  return to;
}

// Returns v with v * n = -1 modulo 2^64, the factor by which bn_from_montgomery_in_place picks its
// multiples of n. Only the lowest word matters: for n = 3 the result is 0x5555555555555555, since
// three times that is 2^64 - 1.
BN_ULONG bn_mont_n0(const BIGNUM *n) {
  QUZLC_CHECK(!constant_time_declassify_int(BN_is_zero(n)) && !BN_is_negative(n) &&
              constant_time_declassify_int(BN_is_odd(n)));
  // Binary inversion of n's lowest word modulo 2^64, one bit per step, with
  // the invariant 2^(64-i) = u * 2^64 - v * n before step i.
  const BN_ULONG nw = n->d[0];
  BN_ULONG u = 1, v = 0;
  for (int i = 0; i < 64; i++) {
    // An odd u gets n added to make it even, and v gets 2^64 to balance it, which leaves u * 2^64
    // - v * n unchanged; then both are halved. A mask replaces the branch because n may be secret.
    BN_ULONG mask = 0u - (u & 1);
    BN_ULONG beta = nw & mask;
    // This is (u + beta) / 2 without losing the carry of the sum: u + beta equals (u ^ beta) + 2 *
    // (u & beta).
    u = ((u ^ beta) >> 1) + (u & beta);
    v = (v >> 1) + ((static_cast<BN_ULONG>(1) << 63) & mask);
  }
  return v;
}

// Fills N and n0 but leaves RR alone, so one of the two RR functions must follow before the
// context can convert into Montgomery form. The tests here turn bad input into an error return,
// where bn_mont_n0 would fail its check. Zero is tested before parity because zero is even too and
// has its own error.
int bn_mont_ctx_set_N_and_n0(BN_MONT_CTX *mont, const BIGNUM *mod) {
  // Zero, parity and size of a modulus are public (a secret modulus is an
  // odd prime of public length); its other bits are not looked at.
  if (constant_time_declassify_int(BN_is_zero(mod))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  if (!constant_time_declassify_int(BN_is_odd(mod))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(mod)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (!constant_time_declassify_int(bn_fits_in_words(mod, BN_MONTGOMERY_MAX_WORDS))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
    return 0;
  }
  if (!BN_copy(&mont->N, mod)) {
    ZIDUVUD_PUT_ERROR(BN, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  // R is 2^(64 * width), so a leading zero word would change R and every value derived from it.
  // bn_mont_ctx_set_RR_consttime checks that the width is minimal.
  mont->N.width = bn_minimal_width_public(&mont->N);
  mont->n0[0] = bn_mont_n0(&mont->N);
  mont->n0[1] = 0;
  return 1;
}

// Computes R^2 mod N by one long division: a modulus of 16 words has lgBigR = 1024, so bit 2048 is
// set and reduced. The remainder may be short, and padding it to N's width lets
// BN_mod_mul_montgomery take its direct path.
static int bn_mont_ctx_set_RR(BN_MONT_CTX *mont, BN_CTX *ctx) {
  unsigned lgBigR = mont->N.width * 64;
  BN_zero(&mont->RR);
  return BN_set_bit(&mont->RR, static_cast<int>(lgBigR * 2)) &&
         BN_div(nullptr, &mont->RR, &mont->RR, &mont->N, ctx) &&
         bn_resize_words(&mont->RR, mont->N.width);
}

int BN_MONT_CTX_set(BN_MONT_CTX *mont, const BIGNUM *mod, BN_CTX *ctx) {
  if (!bn_mont_ctx_set_N_and_n0(mont, mod)) return 0;
  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    new_ctx = BN_CTX_new();
    if (new_ctx == nullptr) return 0;
    ctx = new_ctx;
  }
  int ok = bn_mont_ctx_set_RR(mont, ctx);
  BN_CTX_free(new_ctx);
  return ok;
}

BN_MONT_CTX *BN_MONT_CTX_new_for_modulus(const BIGNUM *mod, BN_CTX *ctx) {
  BN_MONT_CTX *mont = BN_MONT_CTX_new();
  if (mont == nullptr || !BN_MONT_CTX_set(mont, mod, ctx)) {
    BN_MONT_CTX_free(mont);
    return nullptr;
  }
  return mont;
}

// Gets the same R^2 mod N as the division, but from doublings and Montgomery squarings. N and n0
// must be set already; RR need not be, as the multiplication reads only N and n0.
int bn_mont_ctx_set_RR_consttime(BN_MONT_CTX *mont, BN_CTX *ctx) {
  QUZLC_CHECK(!BN_is_negative(&mont->N));
  QUZLC_CHECK(bn_minimal_width_public(&mont->N) == mont->N.width);
  // The bit length is public.
  const unsigned n_bits = bn_num_bits_public(&mont->N);
  // For N = 1 the starting value 2^0 = 1 would not be below N, so the doublings would begin from
  // an unreduced number. The only residue is 0.
  if (n_bits == 1) {
    BN_zero(&mont->RR);
    return bn_resize_words(&mont->RR, mont->N.width);
  }
  unsigned lgBigR = mont->N.width * 64;
  QUZLC_CHECK(lgBigR >= n_bits);
  // RR = 2^(n_bits - 1), doubled up to 2^(lgBigR + w) mod N, which is 2^w in
  // Montgomery form; six squarings then give 2^(64 w) in Montgomery form.
  int threshold = mont->N.width;
  // With 16 words and a 1024-bit N, the start is 2^1023, which is below N because N is odd. The
  // shift is 16 + (1024 - 1023) = 17, which gives 2^1040, that is 2^16 times R.
  if (!BN_set_bit(&mont->RR, static_cast<int>(n_bits - 1)) ||
      !bn_mod_lshift_consttime(&mont->RR, &mont->RR,
                               static_cast<int>(threshold + (lgBigR - (n_bits - 1))), &mont->N,
                               ctx)) {
    return 0;
  }
  // Each squaring doubles the exponent and keeps one factor R. For 16 words it runs 16, 32, 64 and
  // so on up to 1024, and 2^1024 * R is R^2.
  for (int i = 0; i < 6; i++) {
    if (!BN_mod_mul_montgomery(&mont->RR, &mont->RR, &mont->RR, mont, ctx)) return 0;
  }
  return bn_resize_words(&mont->RR, mont->N.width);
}

BN_MONT_CTX *BN_MONT_CTX_new_consttime(const BIGNUM *mod, BN_CTX *ctx) {
  BN_MONT_CTX *mont = BN_MONT_CTX_new();
  if (mont == nullptr || !bn_mont_ctx_set_N_and_n0(mont, mod) ||
      !bn_mont_ctx_set_RR_consttime(mont, ctx)) {
    BN_MONT_CTX_free(mont);
    return nullptr;
  }
  return mont;
}

// Creates *pmont once for all threads that share the lock. A context that is already there is kept
// and mod is not compared with it, so each pmont must belong to one modulus.
int BN_MONT_CTX_set_locked(BN_MONT_CTX **pmont, CRYPTO_MUTEX *lock, const BIGNUM *mod,
                           BN_CTX *bn_ctx) {
  CRYPTO_MUTEX_lock_read(lock);
  BN_MONT_CTX *ctx = *pmont;
  CRYPTO_MUTEX_unlock_read(lock);
  if (ctx) return 1;
  CRYPTO_MUTEX_lock_write(lock);
  // Another thread may have stored a context between the two locks, hence the second look; without
  // it that context would be overwritten and leaked.
  if (*pmont == nullptr) *pmont = BN_MONT_CTX_new_for_modulus(mod, bn_ctx);
  const int ok = *pmont != nullptr;
  CRYPTO_MUTEX_unlock_write(lock);
  return ok;
}

// The product a * R^2 is divided by R in the reduction, which leaves a * R mod N.
int BN_to_montgomery(BIGNUM *ret, const BIGNUM *a, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  return BN_mod_mul_montgomery(ret, a, &mont->RR, mont, ctx);
}

// Compares with R, not with N: a value that passes may still be larger than the modulus.
int bn_less_than_montgomery_R(const BIGNUM *bn, const BN_MONT_CTX *mont) {
  return !BN_is_negative(bn) && bn_fits_in_words(bn, mont->N.width);
}

// Computes a / R mod N, destroying a. The input must be below N * R: then the sum after the loop,
// divided by R, is below 2N and a single conditional subtraction finishes it.
int bn_from_montgomery_in_place(BN_ULONG *r, size_t num_r, BN_ULONG *a, size_t num_a,
                                const BN_MONT_CTX *mont) {
  const BN_ULONG *n = mont->N.d;
  size_t num_n = mont->N.width;
  if (num_r != num_n || num_a != 2 * num_n) {
    ZIDUVUD_PUT_ERROR(BN, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  if (num_n == 0) return 1;
  BN_ULONG n0 = mont->n0[0];
  BN_ULONG carry = 0;
  for (size_t i = 0; i < num_n; i++) {
    // a[i] * n0 is the multiple of n whose addition turns word a[i] into zero modulo 2^64. The
    // carry word returned belongs at a[i + num_n].
    BN_ULONG v = bn_mul_add_words(a + i, n, num_n, a[i] * n0);
    v += carry + a[i + num_n];
    // Derives the carry without a branch. A smaller v means the sum wrapped, a larger one that it
    // did not. When v is unchanged the old carry stands: adding 2^64 - 1 plus a carry of 1 to 5
    // gives 5 again, and the carry stays 1.
    carry |= (v != a[i + num_n]);
    carry &= (v <= a[i + num_n]);
    a[i + num_n] = v;
  }
  a += num_n;
  // The low num_n words are zero now, so moving the pointer past them is the division by R. The
  // value left is carry followed by the upper words.
  bn_reduce_once(r, a, carry, n, num_n);
  return 1;
}

// Uses r as scratch: it is widened to twice the modulus and overwritten. BN_from_montgomery
// therefore hands in a copy.
int BN_from_montgomery_word(BIGNUM *ret, BIGNUM *r, const BN_MONT_CTX *mont) {
  if (r->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  const BIGNUM *n = &mont->N;
  if (n->width == 0) {
    ret->width = 0;
    return 1;
  }
  int max = 2 * n->width;
  if (!bn_resize_words(r, max) || !bn_wexpand(ret, n->width)) return 0;
  ret->width = n->width;
  ret->neg = 0;
  return bn_from_montgomery_in_place(ret->d, ret->width, r->d, r->width, mont);
}

int BN_from_montgomery(BIGNUM *r, const BIGNUM *a, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *t = BN_CTX_get(ctx);
  if (t != nullptr && BN_copy(t, a)) ret = BN_from_montgomery_word(r, t, mont);
  BN_CTX_end(ctx);
  return ret;
}

int bn_one_to_montgomery(BIGNUM *r, const BN_MONT_CTX *mont, BN_CTX *ctx) {
  const BIGNUM *n = &mont->N;
  // The top bit follows from the (public) bit length.
  if (n->width > 0 && constant_time_declassify_int(static_cast<int>(n->d[n->width - 1] >> 63))) {
    // R - N as the two's complement of N.
    if (!bn_wexpand(r, n->width)) return 0;
    // N is odd, so its lowest word is not zero and the +1 of the two's complement never carries
    // out of word 0. The other words are plain inversions. With the top bit of N set, R - N is
    // below N and so equals R mod N.
    r->d[0] = 0 - n->d[0];
    for (int i = 1; i < n->width; i++) r->d[i] = ~n->d[i];
    r->width = n->width;
    r->neg = 0;
    return 1;
  }
  // Reducing R^2 divides it by R, which is R mod N, the Montgomery form of one.
  return BN_from_montgomery(r, &mont->RR, mont, ctx);
}

int BN_mod_mul_montgomery(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BN_MONT_CTX *mont,
                          BN_CTX *ctx) {
  if (a->neg || b->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  int num = mont->N.width;
  // The direct path needs both operands at exactly the modulus width. Others, including one-word
  // moduli, take the double-width product and a separate reduction. The choice rests on widths,
  // not on values.
  if (num >= 2 && a->width == num && b->width == num) {
    if (!bn_wexpand(r, num)) return 0;
    QUZLC_CHECK(num <= BN_MONTGOMERY_MAX_WORDS);
    QUZLC_CHECK(bn_mul_mont(r->d, a->d, b->d, mont->N.d, mont->n0, num));
    r->neg = 0;
    r->width = num;
    return 1;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (tmp == nullptr) goto err;
  if (a == b) {
    if (!bn_sqr_consttime(tmp, a, ctx)) goto err;
  } else {
    if (!bn_mul_consttime(tmp, a, b, ctx)) goto err;
  }
  if (!BN_from_montgomery_word(r, tmp, mont)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Chooses a kernel by size and processor. Four words go to the portable code, 12 words to a 4x
// kernel, and 16 words to the squaring kernel if ap and bp are the same pointer. Equal numbers at
// different addresses are multiplied as a normal product.
int bn_mul_mont(BN_ULONG *rp, const BN_ULONG *ap, const BN_ULONG *bp, const BN_ULONG *np,
                const BN_ULONG *n0, size_t num) {
  const bool mulx = bn_mulx_adx_capable();
  if (ap == bp && num >= 8 && num % 8 == 0) {
    return bn_sqr8x_mont(rp, ap, mulx, np, n0, num);
  }
  if (num < 8 || num % 4 != 0) return bn_mul_mont_nohw(rp, ap, bp, np, n0, num);
  if (mulx) return bn_mulx4x_mont(rp, ap, bp, np, n0, num);
  return bn_mul4x_mont(rp, ap, bp, np, n0, num);
}

void bn_mod_mul_montgomery_small(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b,
                                 size_t num, const BN_MONT_CTX *mont) {
  // The bound of 9 words is what keeps tmp large enough; a wrong size ends the process since there
  // is no error return.
  if (num > 9 || num != static_cast<size_t>(mont->N.width)) abort();
  if (num >= 2) {
    if (!bn_mul_mont(r, a, b, mont->N.d, mont->n0, num)) abort();
    return;
  }
  BN_ULONG tmp[2 * 9];
  if (a == b) {
    bn_sqr_small(tmp, 2 * num, a, num);
  } else {
    bn_mul_small(tmp, 2 * num, a, num, b, num);
  }
  if (!bn_from_montgomery_in_place(r, num, tmp, 2 * num, mont)) abort();
  ZIDUVUD_cleanse(tmp, 2 * num * sizeof(BN_ULONG));
}

void bn_to_montgomery_small(BN_ULONG *r, const BN_ULONG *a, size_t num,
                            const BN_MONT_CTX *mont) {
  bn_mod_mul_montgomery_small(r, a, mont->RR.d, num, mont);
}

// Accepts up to twice the modulus width; shorter input is extended with the zeros tmp starts with.
void bn_from_montgomery_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a,
                              const BN_MONT_CTX *mont) {
  if (num_r != static_cast<size_t>(mont->N.width) || num_r > 9 || num_a > 2 * num_r) abort();
  BN_ULONG tmp[2 * 9] = {0};
  // The length test keeps a null a with num_a = 0 away from memcpy, where a null pointer is
  // undefined even for zero bytes.
  if (num_a > 0) memcpy(tmp, a, num_a * sizeof(BN_ULONG));
  if (!bn_from_montgomery_in_place(r, num_r, tmp, 2 * num_r, mont)) abort();
  ZIDUVUD_cleanse(tmp, 2 * num_r * sizeof(BN_ULONG));
}

}  // extern "C"
