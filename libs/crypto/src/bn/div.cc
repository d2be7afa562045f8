// Division, remainders and modular arithmetic: variable-time long division,
// constant-time bit-serial division, word division, power-of-two remainders,
// the 16-bit constant-time remainder, reduced modular operations and the
// reciprocal reduction.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

using bn_u128 = unsigned __int128;

// (n0:n1) / d0 for n0 < d0: quotient and remainder.
inline BN_ULONG div_2by1(BN_ULONG *rem, BN_ULONG n0, BN_ULONG n1, BN_ULONG d0) {
  bn_u128 n = (static_cast<bn_u128>(n0) << 64) | n1;
  BN_ULONG q;
  BN_ULONG r;
  // divq: the quotient fits because n0 < d0.
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(n1), "d"(n0), "rm"(d0) : "cc");
  (void)n;
  *rem = r;
  return q;
}

}  // namespace

extern "C" {

// Schoolbook long division that truncates toward zero, with the remainder taking the numerator's
// sign: -7 / 3 gives -2 and -1. Either output may be null. The running time depends on the
// operands.
int BN_div(BIGNUM *quotient, BIGNUM *rem, const BIGNUM *numerator, const BIGNUM *divisor,
           BN_CTX *ctx) {
  if (BN_is_zero(divisor)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  BIGNUM *snum = BN_CTX_get(ctx);
  BIGNUM *sdiv = BN_CTX_get(ctx);
  BIGNUM *res = quotient == nullptr ? BN_CTX_get(ctx) : quotient;
  if (tmp == nullptr || snum == nullptr || sdiv == nullptr || res == nullptr) goto err;
  {
    // Normalise so that the divisor's top word has its top bit set.
    int norm_shift = 64 - (BN_num_bits(divisor) % 64);
    if (!BN_lshift(sdiv, divisor, norm_shift)) goto err;
    bn_set_minimal_width(sdiv);
    sdiv->neg = 0;
    // The numerator gets one more zero word at the bottom than the divisor. No quotient digit uses
    // it, since the last window starts at word 1, but it keeps wnumtop[-2] inside the array for a
    // one-word divisor. The final right shift by norm_shift removes it again.
    norm_shift += 64;
    if (!BN_lshift(snum, numerator, norm_shift)) goto err;
    bn_set_minimal_width(snum);
    snum->neg = 0;

    int div_n = sdiv->width;
    // Both branches leave a zero word on top, so the first window starts below the divisor, and at
    // least div_n + 2 words, so there is at least one quotient digit even when the numerator is
    // shorter than the divisor.
    if (snum->width <= div_n + 1) {
      if (!bn_wexpand(snum, div_n + 2)) goto err;
      for (int i = snum->width; i < div_n + 2; i++) snum->d[i] = 0;
      snum->width = div_n + 2;
    } else {
      if (!bn_wexpand(snum, snum->width + 1)) goto err;
      snum->d[snum->width] = 0;
      snum->width++;
    }
    int num_n = snum->width;
    // For 7 / 3, sdiv is 3 << 62 in one word and snum is 7 << 126 padded to four words, so loop is
    // 3 and two digits are produced, 0 and then 2. The word left over is 1 << 62, and the shift by
    // 126 turns it into the remainder 1.
    int loop = num_n - div_n;
    BN_ULONG d0 = sdiv->d[div_n - 1];
    // With a one-word divisor d1 is 0, so the correction loop below ends on its first test.
    BN_ULONG d1 = (div_n == 1) ? 0 : sdiv->d[div_n - 2];
    // Both signs are read before res is written, because quotient may be the same object as
    // numerator or divisor.
    int num_neg = numerator->neg;
    int res_neg = num_neg ^ divisor->neg;
    if (!bn_wexpand(res, loop - 1)) goto err;
    res->neg = res_neg;
    res->width = loop - 1;
    if (!bn_wexpand(tmp, div_n + 1)) goto err;

    // wnum is the window of snum; resp walks the quotient from the top.
    BN_ULONG *wnum = &snum->d[loop];
    BN_ULONG *wnumtop = &snum->d[num_n - 1];
    BN_ULONG *resp = &res->d[loop - 1];
    for (int i = 0; i < loop - 1; i++, wnumtop--) {
      BN_ULONG q, l0;
      BN_ULONG n0 = wnumtop[0];
      BN_ULONG n1 = wnumtop[-1];
      // Here the quotient of the top two words would not fit in 64 bits and divq would fault, so
      // the largest digit is used as the estimate and the subtraction step corrects it.
      if (n0 == d0) {
        q = ~static_cast<BN_ULONG>(0);
      } else {
        BN_ULONG n2 = (wnumtop == wnum) ? 0 : wnumtop[-2];
        BN_ULONG rm;
        q = div_2by1(&rm, n0, n1, d0);
        // Refines the estimate with the next word of each operand: q is lowered while d1 * q
        // exceeds rm:n2. Once rm overflows, the product can no longer exceed it, so the loop
        // stops.
        for (;;) {
          bn_u128 t2 = static_cast<bn_u128>(d1) * q;
          BN_ULONG t2h = static_cast<BN_ULONG>(t2 >> 64), t2l = static_cast<BN_ULONG>(t2);
          if (t2h < rm || (t2h == rm && t2l <= n2)) break;
          q--;
          rm += d0;
          if (rm < d0) break;  // rm overflowed
        }
      }
      // The carry out of the product becomes word div_n of tmp, which is why tmp was given div_n +
      // 1 words.
      l0 = bn_mul_words(tmp->d, sdiv->d, div_n, q);
      tmp->d[div_n] = l0;
      wnum--;
      // wnum[0..div_n] -= tmp
      if (bn_sub_words(wnum, wnum, tmp->d, div_n + 1)) {
        // A borrow means q was still one too large. The divisor is added back once, and the carry
        // from that addition goes into the window's top word, where it cancels the borrow.
        q--;
        if (bn_add_words(wnum, wnum, sdiv->d, div_n)) (*wnumtop)++;
      }
      resp--;
      *resp = q;
    }
    bn_set_minimal_width(snum);
    if (rem != nullptr) {
      if (!BN_rshift(rem, snum, norm_shift)) goto err;
      if (!BN_is_zero(rem)) rem->neg = num_neg;
    }
    bn_set_minimal_width(res);
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Returns the remainder in the range 0 to |d| - 1. BN_div can leave a negative remainder, and
// adding |d| once is enough: -7 mod 3 goes from -1 to 2, and with d = -3 the subtraction also
// gives 2. d is read after r is written, so r must not be d.
int BN_nnmod(BIGNUM *r, const BIGNUM *m, const BIGNUM *d, BN_CTX *ctx) {
  if (!BN_div(nullptr, r, m, d, ctx)) return 0;
  if (!r->neg) return 1;
  return (d->neg ? BN_sub : BN_add)(r, r, d);
}

// Returns a view of bn with at least width words. If bn is already wide enough it is returned
// itself despite the const, so callers must only read the result. Otherwise it is a copy from ctx
// that lasts until the caller's BN_CTX_end, so BN_CTX_start must come first.
BIGNUM *bn_resized_from_ctx(const BIGNUM *bn, size_t width, BN_CTX *ctx) {
  if (static_cast<size_t>(bn->width) >= width) {
    // Words beyond width must be zero, because the word loops in the callers look only at the
    // first width words.
    QUZLC_CHECK(bn_fits_in_words(bn, width));
    return const_cast<BIGNUM *>(bn);
  }
  BIGNUM *ret = BN_CTX_get(ctx);
  if (ret == nullptr || !BN_copy(ret, bn) || !bn_resize_words(ret, width)) return nullptr;
  return ret;
}

// Reduces the value carry:a, which must be below 2m, by subtracting m at most once. With m = 7 in
// one word, 9 gives 2 and returns 0, while 5 borrows, stays 5 and returns all ones. Both
// candidates are computed and one is selected by mask, so there is no branch on the data.
BN_ULONG bn_reduce_once(BN_ULONG *r, const BN_ULONG *a, BN_ULONG carry, const BN_ULONG *m,
                        size_t num) {
  // a is read again by the selection after r has been overwritten.
  QUZLC_CHECK(r != a);
  carry -= bn_sub_words(r, a, m, num);
  // carry is 0 (keep r = a - m) or all ones (a < m: keep a).
  bn_select_words(r, carry, a, r, num);
  return carry;
}

// The same reduction with the difference held in tmp, which needs num words apart from r.
// bn_div_consttime uses the returned mask to derive a quotient bit.
BN_ULONG bn_reduce_once_in_place(BN_ULONG *r, BN_ULONG carry, const BN_ULONG *m,
                                 BN_ULONG *tmp, size_t num) {
  carry -= bn_sub_words(tmp, r, m, num);
  bn_select_words(r, carry, r, tmp, num);
  return carry;
}

// Requires a and b below m. The sum with m is always computed and is selected only after a borrow:
// with m = 7, 3 - 5 wraps to -2 and 5 is chosen.
void bn_mod_sub_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, const BN_ULONG *m,
                      BN_ULONG *tmp, size_t num) {
  BN_ULONG borrow = bn_sub_words(r, a, b, num);
  bn_add_words(tmp, r, m, num);
  bn_select_words(r, 0u - borrow, tmp, r, num);
}

// With a and b below m the sum is below 2m, so one conditional subtraction reduces it fully.
void bn_mod_add_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, const BN_ULONG *m,
                      BN_ULONG *tmp, size_t num) {
  BN_ULONG carry = bn_add_words(r, a, b, num);
  bn_reduce_once_in_place(r, carry, m, tmp, num);
}

// Shift-and-subtract division that handles one numerator bit per step. The number of steps depends
// only on the operand widths and divisor_min_bits, not on the values.
int bn_div_consttime(BIGNUM *quotient, BIGNUM *remainder, const BIGNUM *numerator,
                     const BIGNUM *divisor, unsigned divisor_min_bits, BN_CTX *ctx) {
  if (BN_is_negative(numerator) || BN_is_negative(divisor)) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  // A zero divisor is refused; that fact is public.
  if (constant_time_declassify_int(BN_is_zero(divisor))) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_DIV_BY_ZERO);
    return 0;
  }
  // The caller's lower bound on the divisor's length lets the top words of
  // the numerator skip the loop; a bound the divisor does not meet would give
  // a wrong quotient, so it stops the process. Only the verdict is public.
  if (divisor_min_bits > 0) {
    const size_t bit = divisor_min_bits - 1;
    const size_t word = bit / 64;
    // high gathers the divisor bits from position divisor_min_bits - 1 upward and is nonzero
    // exactly when the bound holds. For a bound of 65 that means any bit outside the lowest word.
    BN_ULONG high = 0;
    if (word < static_cast<size_t>(divisor->width)) {
      high = divisor->d[word] >> (bit % 64);
      for (size_t i = word + 1; i < static_cast<size_t>(divisor->width); i++) high |= divisor->d[i];
    }
    QUZLC_CHECK(constant_time_declassify_int(static_cast<int>(~constant_time_is_zero_w(high) & 1)));
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *q = quotient, *r = remainder;
  // The numerator and divisor are read throughout the loop, so an output that aliases either one
  // is built in scratch space and copied at the end.
  if (quotient == nullptr || quotient == numerator || quotient == divisor) q = BN_CTX_get(ctx);
  if (remainder == nullptr || remainder == numerator || remainder == divisor) {
    r = BN_CTX_get(ctx);
  }
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (q == nullptr || r == nullptr || tmp == nullptr || !bn_wexpand(q, numerator->width) ||
      !bn_wexpand(r, divisor->width) || !bn_wexpand(tmp, divisor->width)) {
    goto err;
  }
  {
    memset(q->d, 0, numerator->width * sizeof(BN_ULONG));
    q->width = numerator->width;
    q->neg = 0;
    memset(r->d, 0, divisor->width * sizeof(BN_ULONG));
    r->width = divisor->width;
    r->neg = 0;

    int initial_words = 0;
    if (divisor_min_bits > 0) {
      // A bound of 128 gives one word: the numerator's top word is below 2^64 and so below the
      // divisor, which is at least 2^127. It can start as the remainder, and its quotient word
      // stays at the zero set above.
      initial_words = static_cast<int>((divisor_min_bits - 1) / 64);
      // If the numerator has no more words than may be skipped, all of it is the remainder, the
      // loop does not run and the quotient is 0.
      if (initial_words > numerator->width) initial_words = numerator->width;
      // The top words form a value below the divisor.
      QUZLC_CHECK(initial_words <= divisor->width);
      memcpy(r->d, numerator->d + numerator->width - initial_words,
             initial_words * sizeof(BN_ULONG));
    }
    for (int i = numerator->width - initial_words - 1; i >= 0; i--) {
      for (int bit = 63; bit >= 0; bit--) {
        // r = 2r + bit, as a (width + 1)-word value with the carry on top.
        BN_ULONG carry = bn_add_words(r->d, r->d, r->d, divisor->width);
        r->d[0] |= (numerator->d[i] >> bit) & 1;
        // tmp = r - divisor; keep it when 2r + bit >= divisor.
        BN_ULONG subtracted = bn_reduce_once_in_place(r->d, carry, divisor->d, tmp->d,
                                                      divisor->width);
        // subtracted is all ones when r was kept (no subtraction).
        q->d[i] |= (~subtracted & 1) << bit;
      }
    }
  }
  if ((quotient != nullptr && !BN_copy(quotient, q)) ||
      (remainder != nullptr && !BN_copy(remainder, r))) {
    goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

// Divides a in place by w and returns the remainder. All ones reports a zero w or a failed shift,
// so callers must use a divisor for which that value cannot be a remainder.
BN_ULONG BN_div_word(BIGNUM *a, BN_ULONG w) {
  if (w == 0) return ~static_cast<BN_ULONG>(0);
  if (a->width == 0) return 0;
  // div_2by1 needs its high word below the divisor. That holds because ret is always a remainder
  // of w. Shifting both operands by j leaves the quotient unchanged and scales the remainder by
  // 2^j, which is undone at the end. For 7 / 3, j is 62, the words of a become 2, and the final 1
  // << 62 shifts back to 1.
  unsigned j = 64 - BN_num_bits_word(w);
  w <<= j;
  if (!BN_lshift(a, a, j)) return ~static_cast<BN_ULONG>(0);
  BN_ULONG ret = 0;
  for (int i = a->width - 1; i >= 0; i--) {
    BN_ULONG l = a->d[i];
    BN_ULONG unused_rem;
    BN_ULONG d = div_2by1(&unused_rem, ret, l, w);
    // The product may wrap, but the true remainder fits in one word, so the wrapped difference is
    // exact.
    ret = l - d * w;
    a->d[i] = d;
  }
  bn_set_minimal_width(a);
  ret >>= j;
  return ret;
}

// Folds the words in from the top as ret = (ret * 2^64 + word) mod w and leaves a unchanged. The
// sign is ignored, so the result is the remainder of |a|.
BN_ULONG BN_mod_word(const BIGNUM *a, BN_ULONG w) {
  if (w == 0) return ~static_cast<BN_ULONG>(0);
  BN_ULONG ret = 0;
  for (int i = a->width - 1; i >= 0; i--) {
    bn_u128 n = (static_cast<bn_u128>(ret) << 64) | a->d[i];
    ret = static_cast<BN_ULONG>(n % w);
  }
  return ret;
}

// Keeps the low e bits of the magnitude together with the sign of a, so the result is a truncated
// remainder and can be negative.
int BN_mod_pow2(BIGNUM *r, const BIGNUM *a, size_t e) {
  if (e == 0 || a->width == 0) {
    BN_zero(r);
    return 1;
  }
  // Rounds e up to whole words: 64 bits need one word and 65 need two.
  size_t num_words = 1 + ((e - 1) / 64);
  if (static_cast<size_t>(a->width) < num_words) return BN_copy(r, a) != nullptr;
  if (!bn_wexpand(r, num_words)) return 0;
  if (r != a) memcpy(r->d, a->d, num_words * sizeof(BN_ULONG));
  size_t top_word_exponent = e % 64;
  // When e is a multiple of 64 the top word is kept whole. The mask formula would give 0 there and
  // clear it.
  if (top_word_exponent != 0) r->d[num_words - 1] &= (static_cast<BN_ULONG>(1) << top_word_exponent) - 1;
  r->neg = a->neg;
  r->width = static_cast<int>(num_words);
  bn_set_minimal_width(r);
  return 1;
}

int BN_nnmod_pow2(BIGNUM *r, const BIGNUM *a, size_t e) {
  if (!BN_mod_pow2(r, a, e)) return 0;
  if (BN_is_zero(r) || !r->neg) return 1;
  size_t num_words = 1 + (e - 1) / 64;
  // The inversion has to cover all e bits, so the leading zero words that were trimmed are put
  // back first.
  if (!bn_resize_words(r, num_words)) return 0;
  r->neg = 0;
  // For a negative remainder this forms 2^e - |r| as the inverted bits plus one. With e = 4 and r
  // = -3, inverting gives 12 and the addition gives 13. r is not zero here, so the final addition
  // cannot reach 2^e.
  for (int i = 0; i < r->width; i++) r->d[i] = ~r->d[i];
  size_t top_word_exponent = e % 64;
  if (top_word_exponent != 0) r->d[r->width - 1] &= (static_cast<BN_ULONG>(1) << top_word_exponent) - 1;
  bn_set_minimal_width(r);
  return BN_add(r, r, BN_value_one());
}

// Computes n mod d by multiplying with a precomputed reciprocal, so no division instruction sees
// the secret n. The real multiplier is 2^32 + m. The halved sum adds the missing 2^32 * n without
// overflowing 32 bits. For d = 3, p is 2 and m is 0x55555556; n = 10 gives q = 3, t = 6, then 3,
// and a remainder of 1.
static uint16_t mod_u16(uint32_t n, uint16_t d, uint32_t p, uint32_t m) {
  uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(m) * n) >> 32);
  uint32_t t = ((n - q) >> 1) + q;
  t = t >> (p - 1);
  n -= d * t;
  QUZLC_CHECK_SECRET(n < d);
  return static_cast<uint16_t>(n);
}

// Feeds the number in from the top, 16 bits at a time. The running remainder is below d and so
// fits 16 bits, which keeps each value passed to mod_u16 within 32 bits. The divisor itself is
// treated as public.
uint16_t bn_mod_u16_consttime(const BIGNUM *bn, uint16_t d) {
  // For d = 1 the value p would be 0 and the shift by p - 1 in mod_u16 would be invalid.
  if (d <= 1) return 0;
  uint32_t p = BN_num_bits_word(d - 1);
  // The rounded-up quotient lies between 2^32 and 2^33. The cast drops its top bit, which mod_u16
  // adds back.
  uint32_t m = static_cast<uint32_t>(((static_cast<uint64_t>(1) << (32 + p)) + d - 1) / d);
  uint16_t ret = 0;
  for (int i = bn->width - 1; i >= 0; i--) {
    for (int s = 48; s >= 0; s -= 16) {
      ret = mod_u16((static_cast<uint32_t>(ret) << 16) | static_cast<uint16_t>(bn->d[i] >> s), d,
                    p, m);
    }
  }
  return ret;
}

// Accepts operands of any size or sign, because BN_nnmod does a full division. r must not be m,
// which is read after r is written.
int BN_mod_add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_add(r, a, b)) return 0;
  return BN_nnmod(r, r, m, ctx);
}

// Requires a and b in the range 0 to m - 1, since only one subtraction of m is made. The result
// keeps the full width of m, so its width does not reveal its size.
int bn_mod_add_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                         BN_CTX *ctx) {
  BN_CTX_start(ctx);
  a = bn_resized_from_ctx(a, m->width, ctx);
  b = bn_resized_from_ctx(b, m->width, ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  int ok = a != nullptr && b != nullptr && tmp != nullptr && bn_wexpand(tmp, m->width) &&
           bn_wexpand(r, m->width);
  if (ok) {
    bn_mod_add_words(r->d, a->d, b->d, m->d, tmp->d, m->width);
    r->width = m->width;
    r->neg = 0;
  }
  BN_CTX_end(ctx);
  return ok;
}

// Allocates its own context but has the same requirement as the constant-time form: both inputs
// must already be reduced.
int BN_mod_add_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
  BN_CTX *ctx = BN_CTX_new();
  int ok = ctx != nullptr && bn_mod_add_consttime(r, a, b, m, ctx);
  BN_CTX_free(ctx);
  return ok;
}

int BN_mod_sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_sub(r, a, b)) return 0;
  return BN_nnmod(r, r, m, ctx);
}

// Inputs must be reduced, as for the addition. A failed allocation still passes through BN_CTX_end
// before returning.
int bn_mod_sub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m,
                         BN_CTX *ctx) {
  BN_CTX_start(ctx);
  a = bn_resized_from_ctx(a, m->width, ctx);
  b = bn_resized_from_ctx(b, m->width, ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  int ok = a != nullptr && b != nullptr && tmp != nullptr && bn_wexpand(tmp, m->width) &&
           bn_wexpand(r, m->width);
  if (ok) {
    bn_mod_sub_words(r->d, a->d, b->d, m->d, tmp->d, m->width);
    r->width = m->width;
    r->neg = 0;
  }
  BN_CTX_end(ctx);
  return ok;
}

int BN_mod_sub_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m) {
  BN_CTX *ctx = BN_CTX_new();
  int ok = ctx != nullptr && bn_mod_sub_consttime(r, a, b, m, ctx);
  BN_CTX_free(ctx);
  return ok;
}

int BN_mod_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, const BIGNUM *m, BN_CTX *ctx) {
  BN_CTX_start(ctx);
  // The product goes into scratch space, so r may be the same object as a or b.
  BIGNUM *t = BN_CTX_get(ctx);
  int ret = 0;
  if (t == nullptr) goto err;
  if (a == b) {
    if (!BN_sqr(t, a, ctx)) goto err;
  } else {
    if (!BN_mul(t, a, b, ctx)) goto err;
  }
  if (!BN_nnmod(r, t, m, ctx)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

int BN_mod_sqr(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_sqr(r, a, ctx)) return 0;
  // A square is never negative, so the plain remainder needs no correction by BN_nnmod.
  return BN_div(nullptr, r, r, m, ctx);
}

int BN_mod_lshift(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_nnmod(r, a, m, ctx)) return 0;
  BIGNUM *abs_m = nullptr;
  // The doubling loop works on magnitudes, so a negative modulus is replaced by its absolute
  // value. BN_nnmod has already brought r below |m|.
  if (m->neg) {
    abs_m = BN_dup(m);
    if (abs_m == nullptr) return 0;
    abs_m->neg = 0;
  }
  int ret = bn_mod_lshift_consttime(r, r, n, (abs_m ? abs_m : m), ctx);
  BN_free(abs_m);
  return ret;
}

// Doubles r modulo m n times, so the time depends on n and the width of m but not on the value. a
// must be reduced.
int bn_mod_lshift_consttime(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_copy(r, a) || !bn_resize_words(r, m->width)) return 0;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  int ok = tmp != nullptr && bn_wexpand(tmp, m->width);
  if (ok) {
    for (int i = 0; i < n; i++) bn_mod_add_words(r->d, r->d, r->d, m->d, tmp->d, m->width);
    r->neg = 0;
  }
  BN_CTX_end(ctx);
  return ok;
}

int BN_mod_lshift_quick(BIGNUM *r, const BIGNUM *a, int n, const BIGNUM *m) {
  BN_CTX *ctx = BN_CTX_new();
  int ok = ctx != nullptr && bn_mod_lshift_consttime(r, a, n, m, ctx);
  BN_CTX_free(ctx);
  return ok;
}

int BN_mod_lshift1(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) {
  if (!BN_lshift1(r, a)) return 0;
  return BN_nnmod(r, r, m, ctx);
}

int bn_mod_lshift1_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *m, BN_CTX *ctx) {
  return bn_mod_add_consttime(r, a, a, m, ctx);
}

int BN_mod_lshift1_quick(BIGNUM *r, const BIGNUM *a, const BIGNUM *m) {
  BN_CTX *ctx = BN_CTX_new();
  int ok = ctx != nullptr && bn_mod_lshift1_consttime(r, a, m, ctx);
  BN_CTX_free(ctx);
  return ok;
}

// Reciprocal reduction.

int BN_RECP_CTX_set(BN_RECP_CTX *recp, const BIGNUM *d) {
  if (!BN_copy(&recp->modulus, d)) return 0;
  // The reciprocal is computed on first use. Shift 0 marks it as missing, because
  // BN_mod_mul_reciprocal never asks for shift 0 with a nonzero modulus.
  BN_zero(&recp->reciprocal);
  recp->modulus_bits = static_cast<int>(BN_num_bits(d));
  recp->reciprocal_shift = 0;
  return 1;
}

// Computes x * y mod N, or x mod N when y is null, replacing the division by a multiplication with
// a cached floor(2^i / N). The result takes the sign of the value being reduced.
int BN_mod_mul_reciprocal(BIGNUM *r, const BIGNUM *x, const BIGNUM *y, BN_RECP_CTX *recp,
                          BN_CTX *ctx) {
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *a = BN_CTX_get(ctx), *b = BN_CTX_get(ctx), *d = BN_CTX_get(ctx);
  BIGNUM *rr = BN_CTX_get(ctx);
  const BIGNUM *v = x;
  if (a == nullptr || b == nullptr || d == nullptr || rr == nullptr) goto err;
  if (y != nullptr) {
    if (x == y) {
      if (!BN_sqr(a, x, ctx)) goto err;
    } else {
      if (!BN_mul(a, x, y, ctx)) goto err;
    }
    v = a;
  }
  if (BN_ucmp(v, &recp->modulus) < 0) {
    if (!BN_copy(r, v)) goto err;
    ret = 1;
    goto err;
  }
  {
    const BIGNUM *N = &recp->modulus;
    int i = static_cast<int>(BN_num_bits(v));
    int j = recp->modulus_bits << 1;
    // i is the larger of the value's bit length and twice the modulus's. Products of reduced
    // operands never exceed the latter, so i stays the same and the division below runs only once
    // for a series of multiplications.
    if (j > i) i = j;
    if (i != recp->reciprocal_shift) {
      BIGNUM *t = BN_CTX_get(ctx);
      if (t == nullptr) goto err;
      BN_zero(t);
      if (!BN_set_bit(t, i) || !BN_div(&recp->reciprocal, nullptr, t, N, ctx)) {
        // No real shift is -1, so a failed computation is retried on the next call.
        recp->reciprocal_shift = -1;
        goto err;
      }
      recp->reciprocal_shift = i;
    }
    // d ~= v / N
    BIGNUM *t1 = BN_CTX_get(ctx);
    // For N = 7 and v = 35, i is 6 and the reciprocal is 9. Then 35 >> 3 is 4, 4 * 9 = 36, and 36
    // >> 3 gives d = 4. Each step rounds down, so d never exceeds the true quotient and the
    // subtraction below cannot go negative.
    if (t1 == nullptr || !BN_rshift(t1, v, recp->modulus_bits)) goto err;
    t1->neg = 0;
    if (!BN_mul(b, t1, &recp->reciprocal, ctx)) goto err;
    if (!BN_rshift(d, b, i - recp->modulus_bits)) goto err;
    d->neg = 0;
    if (!BN_mul(b, N, d, ctx)) goto err;
    {
      // rr = |v| - N*d
      BIGNUM vabs = *v;
      vabs.neg = 0;
      vabs.flags = BN_FLAG_STATIC_WORDS;
      if (!BN_usub(rr, &vabs, b)) goto err;
    }
    int k = 0;
    while (BN_ucmp(rr, N) >= 0) {
      // Rounding leaves the estimate only slightly low; in the example above 35 - 28 = 7 needs one
      // more subtraction. At most three are allowed before the reciprocal is reported as bad.
      if (k++ > 2) {
        ZIDUVUD_PUT_ERROR(BN, BN_R_BAD_RECIPROCAL);
        goto err;
      }
      if (!BN_usub(rr, rr, N) || !BN_add_word(d, 1)) goto err;
    }
    rr->neg = BN_is_zero(rr) ? 0 : v->neg;
    if (!BN_copy(r, rr)) goto err;
  }
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

}  // extern "C"
