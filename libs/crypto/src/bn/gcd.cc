// Modular inverses, GCD and LCM, the Jacobi symbol, modular and integer
// square roots.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

// Turns the low bit into a full-word mask: 5 gives all ones, because 0 - 1 wraps, and 4 gives 0.
// The constant-time loops below feed such masks to bn_select_words instead of branching.
BN_ULONG word_is_odd_mask(BN_ULONG a) { return 0u - (a & 1); }

// Shifts into tmp every time and lets the mask pick which copy lands in a, so the work is the same
// either way. mask must be all ones or all zeros, and tmp needs num words that the caller can
// lose.
void maybe_rshift1_words(BN_ULONG *a, BN_ULONG mask, BN_ULONG *tmp, size_t num) {
  bn_rshift1_words(tmp, a, num);
  bn_select_words(a, mask, tmp, a, num);
}

// Halves a value one bit wider than num words. carry is the bit that overflowed from a preceding
// addition, and it becomes the top bit of the shifted result.
void maybe_rshift1_words_carry(BN_ULONG *a, BN_ULONG carry, BN_ULONG mask, BN_ULONG *tmp,
                               size_t num) {
  maybe_rshift1_words(a, mask, tmp, num);
  if (num != 0) {
    // With a zero mask a was not shifted, so the carry must not be merged into it either.
    carry &= mask;
    a[num - 1] |= carry << 63;
  }
}

// Performs the addition regardless of mask and keeps the sum only when mask is set. The returned
// carry is masked too, so it is 0 when a was left as it was.
BN_ULONG maybe_add_words(BN_ULONG *a, BN_ULONG mask, const BN_ULONG *b, BN_ULONG *tmp,
                         size_t num) {
  BN_ULONG carry = bn_add_words(tmp, a, b, num);
  bn_select_words(a, mask, tmp, a, num);
  return carry & mask;
}

// Constant-time binary GCD: r = odd part, *out_shift = power of two.
int bn_gcd_consttime(BIGNUM *r, unsigned *out_shift, const BIGNUM *x, const BIGNUM *y,
                     BN_CTX *ctx) {
  size_t width = x->width > y->width ? x->width : y->width;
  // The loop reads word 0 of both values, so two zero-width inputs are answered here, with gcd(0,
  // 0) = 0.
  if (width == 0) {
    *out_shift = 0;
    BN_zero(r);
    return 1;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *u = BN_CTX_get(ctx), *v = BN_CTX_get(ctx), *tmp = BN_CTX_get(ctx);
  if (u == nullptr || v == nullptr || tmp == nullptr || !BN_copy(u, x) || !BN_copy(v, y) ||
      !bn_resize_words(u, width) || !bn_resize_words(v, width) ||
      !bn_resize_words(tmp, width)) {
    goto err;
  }
  {
    unsigned x_bits = x->width * 64, y_bits = y->width * 64;
    // Every pass halves at least one of u and v, so the combined bit width is enough passes to
    // bring one of them to zero. The count depends on the widths alone, not on the values.
    unsigned num_iters = x_bits + y_bits;
    // An unsigned sum that wrapped is smaller than either operand, which is how the overflow
    // shows.
    if (num_iters < x_bits) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
      goto err;
    }
    unsigned shift = 0;
    // Traced for 12 and 18: both are even, giving 6 and 9 with shift 1; then 3 and 9; then v = (9
    // - 3) / 2 = 3; then u = 3 - 3 = 0. The odd part 3 and shift 1 stand for 6. Further passes
    // change nothing, since v is odd and u is zero.
    for (unsigned i = 0; i < num_iters; i++) {
      BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
      // The borrow of u - v doubles as the comparison, so tmp already holds the difference used
      // when u >= v.
      BN_ULONG u_less_than_v = 0u - bn_sub_words(tmp->d, u->d, v->d, width);
      bn_select_words(u->d, both_odd & ~u_less_than_v, tmp->d, u->d, width);
      // u may just have changed, but then u_less_than_v is zero and this difference is thrown
      // away. When it is used, u still has its old value.
      bn_sub_words(tmp->d, v->d, u->d, width);
      bn_select_words(v->d, both_odd & u_less_than_v, tmp->d, v->d, width);
      BN_ULONG u_is_odd = word_is_odd_mask(u->d[0]);
      BN_ULONG v_is_odd = word_is_odd_mask(v->d[0]);
      // A factor of two counts towards the GCD only if both values have it. Halving just one of
      // them leaves the odd part of the GCD as it was.
      shift += 1 & (~u_is_odd & ~v_is_odd);
      maybe_rshift1_words(u->d, ~u_is_odd, tmp->d, width);
      maybe_rshift1_words(v->d, ~v_is_odd, tmp->d, width);
    }
    // One of the two is zero by now, but which one depends on the inputs. ORing them yields the
    // survivor without asking.
    for (size_t i = 0; i < width; i++) v->d[i] |= u->d[i];
    *out_shift = shift;
    ret = bn_set_words(r, v->d, width);
  }
err:
  BN_CTX_end(ctx);
  return ret;
}

}  // namespace

extern "C" {

// Puts back the power of two that bn_gcd_consttime splits off, by shifting r left in place by nw
// whole words and lb bits.
int BN_gcd(BIGNUM *r, const BIGNUM *x, const BIGNUM *y, BN_CTX *ctx) {
  unsigned shift;
  if (!bn_gcd_consttime(r, &shift, x, y, ctx)) return 0;
  // The final shift is public. The result is left at its minimal width like
  // every public arithmetic result; the width is found without branching on
  // the (secret) words and only then made public.
  const int s = constant_time_declassify_int(static_cast<int>(shift));
  const int width = r->width;
  if (width == 0) return 1;
  const int nw = s / 64, lb = s % 64;
  // The extra word takes the bits pushed out of the top word. It is cleared before the loop
  // because the loop ORs into it.
  if (!bn_wexpand(r, width + nw + 1)) return 0;
  BN_ULONG *d = r->d;
  d[width + nw] = 0;
  // Goes from the top word down because source and destination overlap: each write lands above the
  // words still to be read.
  for (int i = width - 1; i >= 0; i--) {
    const BN_ULONG w = d[i];
    // A shift by 64 is undefined for a 64-bit word, so lb == 0 has to skip this spill into the
    // next word.
    if (lb != 0) d[nw + i + 1] |= w >> (64 - lb);
    d[nw + i] = w << lb;
  }
  for (int i = 0; i < nw; i++) d[i] = 0;
  r->width = width + nw + 1;
  r->width = bn_minimal_width_public(r);
  r->neg = 0;
  return 1;
}

int bn_is_relatively_prime(int *out_relatively_prime, const BIGNUM *x, const BIGNUM *y,
                           BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  unsigned shift;
  BIGNUM *gcd = BN_CTX_get(ctx);
  if (gcd == nullptr || !bn_gcd_consttime(gcd, &shift, x, y, ctx)) goto err;
  // A zero-width GCD is zero, not one, and has no word 0 to examine below.
  if (gcd->width == 0) {
    *out_relatively_prime = 0;
  } else {
    // Collects every deviation from "odd part is 1 and shift is 0". For 4 and 6 the odd part is 1
    // but shift is 1, so mask is nonzero and they are not coprime. There is no early exit on a
    // differing word.
    BN_ULONG mask = shift | (gcd->d[0] ^ 1);
    for (int i = 1; i < gcd->width; i++) mask |= gcd->d[i];
    *out_relatively_prime = mask == 0;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Computes a * b, divides by the odd part of the GCD, then shifts out its power of two. For 4 and
// 6 that is 24 / 1 >> 1 = 12. r must be neither a nor b, because both are read again after r has
// received the product.
int bn_lcm_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  BN_CTX_start(ctx);
  unsigned shift;
  BIGNUM *gcd = BN_CTX_get(ctx);
  int ret = gcd != nullptr && bn_mul_consttime(r, a, b, ctx) &&
            bn_gcd_consttime(gcd, &shift, a, b, ctx) &&
            bn_div_consttime(r, nullptr, r, gcd, /*divisor_min_bits=*/0, ctx) &&
            bn_rshift_secret_shift(r, r, shift, ctx);
  BN_CTX_end(ctx);
  return ret;
}

// Runs a binary extended GCD on u = a and v = n; when u ends as 1, the invariant u = A*a - B*n
// makes A the inverse. An even n is fine as long as a is odd. *out_no_inverse is 1 only where no
// inverse exists, so a caller can tell that from other failures.
int bn_mod_inverse_consttime(BIGNUM *r, int *out_no_inverse, const BIGNUM *a, const BIGNUM *n,
                             BN_CTX *ctx) {
  *out_no_inverse = 0;
  if (BN_is_negative(a) || constant_time_declassify_int(BN_ucmp(a, n)) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  // gcd(0, n) is n, so zero is invertible only modulo 1, where the answer is 0.
  if (constant_time_declassify_int(BN_is_zero(a))) {
    if (constant_time_declassify_int(BN_is_one(n))) {
      BN_zero(r);
      return 1;
    }
    *out_no_inverse = 1;
    ZIDUVUD_PUT_ERROR(BN, BN_R_NO_INVERSE);
    return 0;
  }
  // Stein's algorithm needs one of the two to be odd.
  if (!constant_time_declassify_int(BN_is_odd(a) | BN_is_odd(n))) {
    *out_no_inverse = 1;
    ZIDUVUD_PUT_ERROR(BN, BN_R_NO_INVERSE);
    return 0;
  }
  size_t n_width = n->width, a_width = a->width;
  // a < n was checked above, so words of a beyond n's width are zero and can be dropped.
  if (a_width > n_width) a_width = n_width;
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *u = BN_CTX_get(ctx), *v = BN_CTX_get(ctx), *A = BN_CTX_get(ctx),
         *B = BN_CTX_get(ctx), *C = BN_CTX_get(ctx), *D = BN_CTX_get(ctx),
         *tmp = BN_CTX_get(ctx), *tmp2 = BN_CTX_get(ctx);
  if (u == nullptr || v == nullptr || A == nullptr || B == nullptr || C == nullptr ||
      D == nullptr || tmp == nullptr || tmp2 == nullptr || !BN_copy(u, a) || !BN_copy(v, n) ||
      !BN_one(A) || !BN_one(D) ||
      // For convenience, jointly resize everything to the widest.
      !bn_resize_words(u, n_width) || !bn_resize_words(v, n_width) ||
      !bn_resize_words(A, n_width) || !bn_resize_words(C, n_width) ||
      !bn_resize_words(B, a_width) || !bn_resize_words(D, a_width) ||
      !bn_resize_words(tmp, n_width) || !bn_resize_words(tmp2, n_width)) {
    goto err;
  }
  {
    // Invariants: u = A*a - B*n, v = D*n - C*a, 0 < u <= a, 0 <= v <= n,
    // 0 <= A, C < n, 0 <= B, D <= a.
    unsigned a_bits = static_cast<unsigned>(a_width) * 64,
             n_bits = static_cast<unsigned>(n_width) * 64;
    unsigned num_iters = a_bits + n_bits;
    if (num_iters < a_bits) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_BIGNUM_TOO_LONG);
      goto err;
    }
    // Traced for a = 3, n = 4: v goes 4, 2, 1 while (C, D) goes (0, 1), (2, 2), (1, 1). Then u = 3
    // - 1 = 2 with (A, B) = (2, 1), which halves to u = 1 with (3, 2). Next v becomes 0, and A = 3
    // is the inverse, as 3 * 3 = 9 = 2 * 4 + 1.
    for (unsigned i = 0; i < num_iters; i++) {
      BN_ULONG both_odd = word_is_odd_mask(u->d[0]) & word_is_odd_mask(v->d[0]);
      // If both are odd, subtract the smaller from the larger.
      BN_ULONG v_less_than_u = 0u - bn_sub_words(tmp->d, v->d, u->d, n_width);
      // On a tie the subtraction goes to v, so v is the one that reaches zero and u is left
      // holding the GCD.
      bn_select_words(v->d, both_odd & ~v_less_than_u, tmp->d, v->d, n_width);
      bn_sub_words(tmp->d, u->d, v->d, n_width);
      bn_select_words(u->d, both_odd & v_less_than_u, tmp->d, u->d, n_width);
      // A + C mod n and B + D mod a; the selection mask comes from A + C.
      BN_ULONG carry = bn_add_words(tmp->d, A->d, C->d, n_width);
      // carry becomes a mask. No carry with a borrow gives all ones: the sum is below n and is
      // kept. No carry and no borrow, or both together, gives 0: the sum reached n and the reduced
      // copy is taken.
      carry -= bn_sub_words(tmp2->d, tmp->d, n->d, n_width);
      bn_select_words(tmp->d, carry, tmp->d, tmp2->d, n_width);
      bn_select_words(A->d, both_odd & v_less_than_u, tmp->d, A->d, n_width);
      bn_select_words(C->d, both_odd & ~v_less_than_u, tmp->d, C->d, n_width);
      // B and D must be reduced exactly when A and C are, since taking n from one coefficient and
      // a from the other cancels out in the invariant. That is why the mask from A + C is reused
      // here.
      bn_add_words(tmp->d, B->d, D->d, a_width);
      bn_sub_words(tmp2->d, tmp->d, a->d, a_width);
      bn_select_words(tmp->d, carry, tmp->d, tmp2->d, a_width);
      bn_select_words(B->d, both_odd & v_less_than_u, tmp->d, B->d, a_width);
      bn_select_words(D->d, both_odd & ~v_less_than_u, tmp->d, D->d, a_width);
      // Exactly one of u and v is now even.
      BN_ULONG u_is_even = ~word_is_odd_mask(u->d[0]);
      BN_ULONG v_is_even = ~word_is_odd_mask(v->d[0]);
      // Halve u, adjusting A and B so that the invariant holds.
      maybe_rshift1_words(u->d, u_is_even, tmp->d, n_width);
      // Both coefficients must be even before they can be halved. Adding n to A and a to B leaves
      // A*a - B*n unchanged, and with u even and at least one of a and n odd it makes both even.
      BN_ULONG A_or_B_is_odd = word_is_odd_mask(A->d[0]) | word_is_odd_mask(B->d[0]);
      BN_ULONG A_carry = maybe_add_words(A->d, A_or_B_is_odd & u_is_even, n->d, tmp->d, n_width);
      BN_ULONG B_carry = maybe_add_words(B->d, A_or_B_is_odd & u_is_even, a->d, tmp->d, a_width);
      maybe_rshift1_words_carry(A->d, A_carry, u_is_even, tmp->d, n_width);
      maybe_rshift1_words_carry(B->d, B_carry, u_is_even, tmp->d, a_width);
      // The same for v with C and D.
      maybe_rshift1_words(v->d, v_is_even, tmp->d, n_width);
      BN_ULONG C_or_D_is_odd = word_is_odd_mask(C->d[0]) | word_is_odd_mask(D->d[0]);
      BN_ULONG C_carry = maybe_add_words(C->d, C_or_D_is_odd & v_is_even, n->d, tmp->d, n_width);
      BN_ULONG D_carry = maybe_add_words(D->d, C_or_D_is_odd & v_is_even, a->d, tmp->d, a_width);
      maybe_rshift1_words_carry(C->d, C_carry, v_is_even, tmp->d, n_width);
      maybe_rshift1_words_carry(D->d, D_carry, v_is_even, tmp->d, a_width);
    }
    // u is now gcd(a, n), and A is an inverse only if that is 1.
    if (!constant_time_declassify_int(BN_is_one(u))) {
      *out_no_inverse = 1;
      ZIDUVUD_PUT_ERROR(BN, BN_R_NO_INVERSE);
      goto err;
    }
    ret = BN_copy(r, A) != nullptr;
  }
err:
  BN_CTX_end(ctx);
  return ret;
}

// Binary inversion for odd n, branching on the values, so its timing depends on a and n. out is
// written only at the end, after a has been copied, so out may be the same object as a.
int BN_mod_inverse_odd(BIGNUM *out, int *out_no_inverse, const BIGNUM *a, const BIGNUM *n,
                       BN_CTX *ctx) {
  *out_no_inverse = 0;
  if (!BN_is_odd(n)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return 0;
  }
  if (BN_is_negative(a) || BN_is_negative(n) || BN_cmp(a, n) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *A = BN_CTX_get(ctx), *B = BN_CTX_get(ctx), *X = BN_CTX_get(ctx),
         *Y = BN_CTX_get(ctx);
  if (Y == nullptr || !BN_copy(B, a) || !BN_copy(A, n)) goto err;
  A->neg = 0;
  BN_zero(Y);
  // The start values X = 1, Y = 0 with B = a, A = n set up what the loop keeps: X*a is B and -Y*a
  // is A, both modulo n. For a = 3, n = 7 the loop ends with A = 1 and Y = 2, so the inverse is 7
  // - 2 = 5, and 3 * 5 = 15 = 1 (mod 7).
  if (!BN_one(X)) goto err;
  // -X*a == B (mod n), Y*a == A (mod n), 0 <= B < A.
  while (!BN_is_zero(B)) {
    int shift = 0;
    while (!BN_is_bit_set(B, shift)) {
      shift++;
      // Each factor of two removed from B must be divided out of X as well. If X is odd, adding
      // the odd n makes it even without changing it modulo n.
      if (BN_is_odd(X) && !BN_uadd(X, X, n)) goto err;
      if (!BN_rshift1(X, X)) goto err;
    }
    if (shift > 0 && !BN_rshift(B, B, shift)) goto err;
    shift = 0;
    while (!BN_is_bit_set(A, shift)) {
      shift++;
      if (BN_is_odd(Y) && !BN_uadd(Y, Y, n)) goto err;
      if (!BN_rshift1(Y, Y)) goto err;
    }
    if (shift > 0 && !BN_rshift(A, A, shift)) goto err;
    // Both are odd here, so the difference is even and the next pass can strip it. A is reduced
    // only when strictly larger than B, so it never reaches zero and ends as the GCD.
    if (BN_ucmp(B, A) >= 0) {
      if (!BN_uadd(X, X, Y) || !BN_usub(B, B, A)) goto err;
    } else {
      if (!BN_uadd(Y, Y, X) || !BN_usub(A, A, B)) goto err;
    }
  }
  if (!BN_is_one(A)) {
    *out_no_inverse = 1;
    ZIDUVUD_PUT_ERROR(BN, BN_R_NO_INVERSE);
    goto err;
  }
  // Y*a == 1 (mod n) up to sign: the inverse is n - Y.
  if (!BN_sub(Y, n, Y)) goto err;
  // X and Y are not reduced inside the loop, so n - Y can be negative. It can also equal n when Y
  // is 0, as for n = 1. The full reduction handles both.
  if (!Y->neg && BN_ucmp(Y, n) < 0) {
    if (!BN_copy(out, Y)) goto err;
  } else {
    if (!BN_nnmod(out, Y, n, ctx)) goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Returns out, or a new BIGNUM that the caller owns if out is null. On failure the result is null,
// and only a BIGNUM allocated here is freed.
BIGNUM *BN_mod_inverse(BIGNUM *out, const BIGNUM *a, const BIGNUM *n, BN_CTX *ctx) {
  BIGNUM *new_out = nullptr;
  if (out == nullptr) {
    new_out = BN_new();
    if (new_out == nullptr) return nullptr;
    out = new_out;
  }
  int ok = 0;
  BIGNUM *a_reduced = nullptr;
  // Both inversion routines reject a negative or unreduced a, so it is reduced into a private copy
  // and the caller's a stays untouched.
  if (a->neg || BN_ucmp(a, n) >= 0) {
    a_reduced = BN_dup(a);
    if (a_reduced == nullptr || !BN_nnmod(a_reduced, a_reduced, n, ctx)) goto err;
    a = a_reduced;
  }
  {
    int no_inverse;
    // BN_mod_inverse_odd cannot take an even modulus; the constant-time routine can, provided a is
    // odd.
    if (!BN_is_odd(n)) {
      if (!bn_mod_inverse_consttime(out, &no_inverse, a, n, ctx)) goto err;
    } else if (!BN_mod_inverse_odd(out, &no_inverse, a, n, ctx)) {
      goto err;
    }
  }
  ok = 1;
err:
  if (!ok) {
    BN_free(new_out);
    out = nullptr;
  }
  BN_free(a_reduced);
  return out;
}

// Inverts a random multiple of a, so that the variable-time BN_mod_inverse_odd does not work on a
// itself.
int BN_mod_inverse_blinded(BIGNUM *out, int *out_no_inverse, const BIGNUM *a,
                           const BN_MONT_CTX *mont, BN_CTX *ctx) {
  *out_no_inverse = 0;
  if (BN_is_negative(a) || BN_is_negative(&mont->N) ||
      constant_time_declassify_int(BN_cmp(a, &mont->N)) >= 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_INPUT_NOT_REDUCED);
    return 0;
  }
  int ret = 0;
  BIGNUM blinding_factor;
  BN_init(&blinding_factor);
  // With Montgomery factor R and blinding factor f, the first product is f*a/R, its inverse is
  // R/(f*a), and multiplying by f and dividing by R again leaves 1/a. No conversion into or out of
  // Montgomery form is needed. The lower bound 1 keeps f from being zero.
  if (!BN_rand_range_ex(&blinding_factor, 1, &mont->N) ||
      !BN_mod_mul_montgomery(out, &blinding_factor, a, mont, ctx) ||
      !BN_mod_inverse_odd(out, out_no_inverse, out, &mont->N, ctx) ||
      !BN_mod_mul_montgomery(out, &blinding_factor, out, mont, ctx)) {
    goto err;
  }
  ret = 1;
err:
  BN_free(&blinding_factor);
  return ret;
}

// Uses Fermat's little theorem: a^(p-2) is the inverse modulo a prime p. For a = 3, p = 7 it is
// 3^5 = 243 = 5 (mod 7). A zero a is not reported as an error; for p above 2 the power is simply
// 0.
int bn_mod_inverse_prime(BIGNUM *out, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx,
                         const BN_MONT_CTX *mont_p) {
  BN_CTX_start(ctx);
  BIGNUM *p_minus_2 = BN_CTX_get(ctx);
  int ok = p_minus_2 != nullptr && BN_copy(p_minus_2, p) && BN_sub_word(p_minus_2, 2) &&
           BN_mod_exp_mont(out, a, p_minus_2, p, ctx, mont_p);
  BN_CTX_end(ctx);
  return ok;
}

int bn_mod_inverse_secret_prime(BIGNUM *out, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx,
                                const BN_MONT_CTX *mont_p) {
  BN_CTX_start(ctx);
  // p - 2 at p's width with a borrow chain over every word: the prime is
  // secret, so no branch on its words (the exponent then may carry a zero top
  // word, which the exponentiation processes like any other).
  BIGNUM *p_minus_2 = BN_CTX_get(ctx);
  int ok = p_minus_2 != nullptr && BN_copy(p_minus_2, p);
  if (ok && p_minus_2->width > 0) {
    BN_ULONG borrow = 0;
    // The low word borrows only if it is below 2: words {1, 5}, lowest first, become {2^64 - 1,
    // 4}. The loop still visits all the higher words when there is no borrow.
    p_minus_2->d[0] = subc(p_minus_2->d[0], 2, 0, &borrow);
    for (int i = 1; i < p_minus_2->width; i++) {
      p_minus_2->d[i] = subc(p_minus_2->d[i], 0, borrow, &borrow);
    }
  }
  ok = ok && BN_mod_exp_mont_consttime(out, a, p_minus_2, p, ctx, mont_p);
  BN_CTX_end(ctx);
  return ok;
}

// Returns 1, -1, or 0 when a and b share a factor, and -2 on error, so callers must test for -2
// separately from -1. For a = 3, b = 7 the reciprocity step flips the sign once, then 7 mod 3 = 1
// ends it with -1: 3 is not a square modulo 7.
int bn_jacobi(const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  // (-1)^((b^2 - 1) / 8) for odd b, indexed by b mod 8.
  static const int tab[8] = {0, 1, 0, -1, 0, -1, 0, 1};
  if (!BN_is_odd(b)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_CALLED_WITH_EVEN_MODULUS);
    return -2;
  }
  if (BN_is_negative(b)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return -2;
  }
  int ret = -2;
  BN_CTX_start(ctx);
  BIGNUM *A = BN_CTX_get(ctx), *B = BN_CTX_get(ctx);
  if (B == nullptr || !BN_copy(A, a) || !BN_copy(B, b)) goto end;
  ret = 1;
  for (;;) {
    // The Euclidean steps have ended and B holds the GCD. Unless that is 1, the symbol is 0.
    if (BN_is_zero(A)) {
      ret = BN_is_one(B) ? ret : 0;
      goto end;
    }
    int i = 0;
    while (!BN_is_bit_set(A, i)) i++;
    if (i > 0) {
      bn_rshift_words(A->d, A->d, static_cast<unsigned>(i), A->width);
      bn_set_minimal_width(A);
    }
    // Pairs of twos cancel, so only an odd count applies the factor for 2. B is odd on each pass,
    // so the zero entries of tab are not reached.
    if (i & 1) ret = ret * tab[B->d[0] & 7];
    // Quadratic reciprocity: the sign flips when A and B are both 3 modulo 4, which bit 1 of each
    // odd value shows. For a negative A the complement gives that bit of its two's complement
    // form: -1 has magnitude 1, and ~1 has bit 1 set, matching 3 modulo 4.
    if ((A->neg ? ~A->d[0] : A->d[0]) & B->d[0] & 2) ret = -ret;
    if (!BN_nnmod(B, B, A, ctx)) {
      ret = -2;
      goto end;
    }
    BIGNUM *tmp = A;
    // The next pass works on (B mod |A|, |A|). The old A becomes B, so its sign is dropped; it is
    // already odd since its twos were removed.
    A = B;
    B = tmp;
    tmp->neg = 0;
  }
end:
  BN_CTX_end(ctx);
  return ret;
}

// Picks a method by the power of two dividing p - 1, then squares the root to check it. Returns
// the root, in a new BIGNUM if in is null, or null on failure. If in was supplied it may already
// have been overwritten when null comes back.
BIGNUM *BN_mod_sqrt(BIGNUM *in, const BIGNUM *a, const BIGNUM *p, BN_CTX *ctx) {
  // The root is taken modulo |p|: the exponentiations below refuse a
  // negative modulus, so a negative p works on its magnitude.
  if (p->neg) {
    BIGNUM *magnitude = BN_dup(p);
    if (magnitude == nullptr) return nullptr;
    magnitude->neg = 0;
    BIGNUM *root = BN_mod_sqrt(in, a, magnitude, ctx);
    BN_free(magnitude);
    return root;
  }
  BIGNUM *ret = in;
  int err = 1;
  int r;
  BIGNUM *A, *b, *q, *t, *x, *y;
  int e, i, j;
  if (!BN_is_odd(p) || BN_abs_is_word(p, 1)) {
    // Modulo 2 every value is its own square root, so the low bit of a is the answer.
    if (BN_abs_is_word(p, 2)) {
      if (ret == nullptr) ret = BN_new();
      if (ret == nullptr) goto end;
      if (!BN_set_word(ret, BN_is_bit_set(a, 0))) {
        if (ret != in) BN_free(ret);
        return nullptr;
      }
      return ret;
    }
    ZIDUVUD_PUT_ERROR(BN, BN_R_P_IS_NOT_PRIME);
    return nullptr;
  }
  if (BN_is_zero(a) || BN_is_one(a)) {
    if (ret == nullptr) ret = BN_new();
    if (ret == nullptr) goto end;
    if (!BN_set_word(ret, BN_is_one(a))) {
      if (ret != in) BN_free(ret);
      return nullptr;
    }
    return ret;
  }
  BN_CTX_start(ctx);
  A = BN_CTX_get(ctx);
  b = BN_CTX_get(ctx);
  q = BN_CTX_get(ctx);
  t = BN_CTX_get(ctx);
  x = BN_CTX_get(ctx);
  y = BN_CTX_get(ctx);
  if (y == nullptr) goto end;
  if (ret == nullptr) ret = BN_new();
  if (ret == nullptr) goto end;
  if (!BN_nnmod(A, a, p, ctx)) goto end;
  // Finds the lowest set bit above bit 0, so that p - 1 = 2^e * odd. This ends because p is odd
  // and not 1.
  e = 1;
  while (!BN_is_bit_set(p, e)) e++;
  if (e == 1) {
    // p == 3 (mod 4): A^((p+1)/4).
    if (!BN_rshift(q, p, 2)) goto end;
    // p >> 2 is (p - 3) / 4, and adding 1 gives (p + 1) / 4. For p = 7, a = 2 the exponent is 2
    // and the root is 4, as 16 = 2 (mod 7).
    q->neg = 0;
    if (!BN_add_word(q, 1) || !BN_mod_exp_mont(ret, A, q, p, ctx, nullptr)) goto end;
    err = 0;
    goto vrfy;
  }
  if (e == 2) {
    // p == 5 (mod 8), Atkin: b = (2A)^((p-5)/8), y = b^2, t = 2A y - 1,
    // x = A b t.
    if (!bn_mod_add_consttime(t, A, A, p, ctx)) goto end;
    // Dropping three bits gives (p - 5) / 8. For p = 13, a = 3: t = 6, b = 6^1 = 6, y = 10, t = 60
    // - 1 = 7 (mod 13), and x = 3 * 6 * 7 = 9, whose square 81 is 3.
    if (!BN_rshift(q, p, 3)) goto end;
    q->neg = 0;
    if (!BN_mod_exp_mont(b, t, q, p, ctx, nullptr)) goto end;
    if (!BN_mod_sqr(y, b, p, ctx)) goto end;
    if (!BN_mod_mul(t, t, y, p, ctx)) goto end;
    if (!BN_sub_word(t, 1)) goto end;
    if (!BN_mod_mul(x, A, b, p, ctx)) goto end;
    if (!BN_mod_mul(x, x, t, p, ctx)) goto end;
    if (!BN_copy(ret, x)) goto end;
    err = 0;
    goto vrfy;
  }
  // e >= 3: Tonelli-Shanks; first a non-residue y.
  if (!BN_copy(q, p)) goto end;
  q->neg = 0;
  i = 2;
  do {
    // Tries 2 to 21 first, then random values up to a total of 80 candidates. Half of the nonzero
    // residues of a prime are non-squares, so running out suggests that p is not prime.
    if (i < 22) {
      if (!BN_set_word(y, i)) goto end;
    } else {
      if (!BN_rand(y, BN_num_bits(p), 0, 0)) goto end;
      if (BN_ucmp(y, p) >= 0) {
        if (!(p->neg ? BN_add : BN_sub)(y, y, p)) goto end;
      }
      if (BN_is_zero(y) && !BN_set_word(y, i)) goto end;
    }
    r = bn_jacobi(y, q, ctx);
    if (r < -1) goto end;
    if (r == 0) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_P_IS_NOT_PRIME);
      goto end;
    }
  } while (r == 1 && ++i < 82);
  if (r != -1) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_TOO_MANY_ITERATIONS);
    goto end;
  }
  // Leaves the odd q with p - 1 = 2^e * q. Raising the non-residue to q then gives y of order 2^e
  // when p is prime, so y == 1 exposes a composite p.
  if (!BN_rshift(q, q, e)) goto end;
  if (!BN_mod_exp_mont(y, y, q, p, ctx, nullptr)) goto end;
  if (BN_is_one(y)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_P_IS_NOT_PRIME);
    goto end;
  }
  // x = A^((q-1)/2) (or A mod p when that exponent is zero), b = A x^2,
  // x = A x.
  if (!BN_rshift1(t, q)) goto end;
  if (BN_is_zero(t)) {
    if (!BN_nnmod(t, A, p, ctx)) goto end;
    if (BN_is_zero(t)) {
      BN_zero(ret);
      err = 0;
      goto end;
    }
    if (!BN_one(x)) goto end;
  } else {
    if (!BN_mod_exp_mont(x, A, t, p, ctx, nullptr)) goto end;
    if (BN_is_zero(x)) {
      BN_zero(ret);
      err = 0;
      goto end;
    }
  }
  if (!BN_mod_sqr(b, x, p, ctx) || !BN_mod_mul(b, b, A, p, ctx)) goto end;
  if (!BN_mod_mul(x, x, A, p, ctx)) goto end;
  // Keeps x^2 = A * b (mod p), so x is the root once b is 1. For p = 17, a = 2: e = 4, q = 1, y =
  // 3, x = b = 2. The inner search finds i = 3, so t = 3, y = 9, x = 6 and b = 18 = 1. The root is
  // 6, as 36 = 2 (mod 17).
  for (;;) {
    if (BN_is_one(b)) {
      if (!BN_copy(ret, x)) goto end;
      err = 0;
      goto vrfy;
    }
    // Smallest i with b^(2^i) == 1.
    i = 1;
    if (!BN_mod_sqr(t, b, p, ctx)) goto end;
    while (!BN_is_one(t)) {
      i++;
      // A square A has b of order below 2^e, so reaching e means there is no root. The test also
      // bounds the search if p is composite.
      if (i >= e) {
        ZIDUVUD_PUT_ERROR(BN, BN_R_NOT_A_SQUARE);
        goto end;
      }
      if (!BN_mod_mul(t, t, t, p, ctx)) goto end;
    }
    if (!BN_copy(t, y)) goto end;
    // Squares y until t has order 2^(i+1), so t^2 has order 2^i, as b does. Multiplying b by it
    // lowers b's order, which is why e can shrink to i and the outer loop ends.
    for (j = e - i - 1; j > 0; j--) {
      if (!BN_mod_sqr(t, t, p, ctx)) goto end;
    }
    if (!BN_mod_mul(y, t, t, p, ctx) || !BN_mod_mul(x, x, t, p, ctx) ||
        !BN_mod_mul(b, b, y, p, ctx)) {
      goto end;
    }
    e = i;
  }
vrfy:
  if (!err) {
    // Verify, since p may not be prime or a may not be a square.
    if (!BN_mod_sqr(x, ret, p, ctx)) err = 1;
    if (!err && 0 != BN_cmp(x, A)) {
      ZIDUVUD_PUT_ERROR(BN, BN_R_NOT_A_SQUARE);
      err = 1;
    }
  }
end:
  if (err) {
    if (ret != in) BN_clear_free(ret);
    ret = nullptr;
  }
  BN_CTX_end(ctx);
  return ret;
}

// Newton iteration that succeeds only for perfect squares; other inputs fail with
// BN_R_NOT_A_SQUARE. Unless out_sqrt is in, out_sqrt is itself the working estimate, so its
// contents change even on failure.
int BN_sqrt(BIGNUM *out_sqrt, const BIGNUM *in, BN_CTX *ctx) {
  if (BN_is_negative(in)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  if (BN_is_zero(in)) {
    BN_zero(out_sqrt);
    return 1;
  }
  int ok = 0, last_delta_valid = 0;
  BN_CTX_start(ctx);
  BIGNUM *estimate = (out_sqrt == in) ? BN_CTX_get(ctx) : out_sqrt;
  BIGNUM *tmp = BN_CTX_get(ctx), *last_delta = BN_CTX_get(ctx), *delta = BN_CTX_get(ctx);
  if (estimate == nullptr || tmp == nullptr || last_delta == nullptr || delta == nullptr) {
    ZIDUVUD_PUT_ERROR(BN, ERR_LIB_BN);
    goto err;
  }
  // Starts at a power of two near the root: 25 has 5 bits, so the first estimate is 4, and the
  // next is (4 + 6) / 2 = 5.
  if (!BN_lshift(estimate, BN_value_one(), BN_num_bits(in) / 2)) goto err;
  for (;;) {
    // estimate' = (estimate + in/estimate) / 2
    if (!BN_div(tmp, nullptr, in, estimate, ctx) || !BN_add(tmp, tmp, estimate) ||
        !BN_rshift1(estimate, tmp) || !BN_sqr(tmp, estimate, ctx) ||
        !BN_sub(delta, in, tmp)) {
      ZIDUVUD_PUT_ERROR(BN, ERR_LIB_BN);
      goto err;
    }
    delta->neg = 0;
    // Stops as soon as |in - estimate^2| no longer shrinks. For 25 the second pass gives delta 0
    // again. For 24 the estimates 5 and 4 give 1 and then 8, and the final square 16 differs from
    // 24, so it is rejected below.
    if (last_delta_valid && BN_cmp(delta, last_delta) >= 0) break;
    last_delta_valid = 1;
    BIGNUM *swap = last_delta;
    last_delta = delta;
    delta = swap;
  }
  if (BN_cmp(tmp, in) != 0) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NOT_A_SQUARE);
    goto err;
  }
  ok = 1;
err:
  // When out_sqrt is in, the estimate lives in ctx, so it has to be copied out before BN_CTX_end.
  // Copying this late also keeps in readable throughout the loop.
  if (ok && out_sqrt == in && !BN_copy(out_sqrt, estimate)) ok = 0;
  BN_CTX_end(ctx);
  return ok;
}

}  // extern "C"
