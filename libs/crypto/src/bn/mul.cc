// Multiplication and squaring: word primitives, column-wise kernels,
// schoolbook and Karatsuba. The path depends only on the operand widths.
#include <string.h>

#include "bn/internal.h"

using namespace quzlc;

namespace {

using bn_u128 = unsigned __int128;

// From this many words on, products of near-equal widths are split in halves. It also bounds how
// many words an operand may lack in bn_mul_recursive, and sizes the stack buffer in
// bn_sqr_consttime.
constexpr int kRecursiveSizeNormal = 16;

// (c2, c1, c0) += a * b
inline void mul_add_c(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
  // The 128-bit product is added in halves, so each partial sum fits in 65 bits and its carry
  // moves on to the next word. c2 collects the carries of a column; the at most 8 products of a
  // column here cannot overflow it.
  bn_u128 t = static_cast<bn_u128>(a) * b;
  bn_u128 s = static_cast<bn_u128>(c0) + static_cast<BN_ULONG>(t);
  c0 = static_cast<BN_ULONG>(s);
  s = static_cast<bn_u128>(c1) + static_cast<BN_ULONG>(t >> 64) + static_cast<BN_ULONG>(s >> 64);
  c1 = static_cast<BN_ULONG>(s);
  c2 += static_cast<BN_ULONG>(s >> 64);
}

// (c2, c1, c0) += 2 * a * b
inline void mul_add_c2(BN_ULONG a, BN_ULONG b, BN_ULONG &c0, BN_ULONG &c1, BN_ULONG &c2) {
  // Adding the product twice avoids doubling it first, since 2 * a * b can need 129 bits.
  mul_add_c(a, b, c0, c1, c2);
  mul_add_c(a, b, c0, c1, c2);
}

// Builds the product column by column: column k sums the a[i] * b[k - i], so column 1 is a[0] *
// b[1] + a[1] * b[0]. Words of r are stored while a and b are still being read, so r must not
// overlap them. The branch tests indices, never data.
template <int N>
inline void comba_mul(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b) {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
      int j = k - i;
      if (j >= 0 && j < N) mul_add_c(a[i], b[j], c0, c1, c2);
    }
    r[k] = c0;
    // Moves the accumulator down one word: what is left above r[k] is the start of column k + 1.
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

// Same columns as comba_mul, but a[i] * a[j] and a[j] * a[i] are equal, so each pair is computed
// for j > i and counted twice. Column 2 is 2 * a[0] * a[2] + a[1]^2.
template <int N>
inline void comba_sqr(BN_ULONG *r, const BN_ULONG *a) {
  BN_ULONG c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
  for (int k = 0; k < 2 * N - 1; k++) {
#pragma GCC unroll 8
    for (int i = 0; i < N; i++) {
      int j = k - i;
      if (j > i && j < N) mul_add_c2(a[i], a[j], c0, c1, c2);
    }
    // Only even columns hold a square on the diagonal, and it counts once.
    if ((k & 1) == 0) mul_add_c(a[k / 2], a[k / 2], c0, c1, c2);
    r[k] = c0;
    c0 = c1;
    c1 = c2;
    c2 = 0;
  }
  r[2 * N - 1] = c0;
}

}  // namespace

extern "C" {

// r may be a itself, as in BN_mul_word, because a[i] is read before r[i] is written. The returned
// word is the part above r[n - 1].
BN_ULONG bn_mul_words(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  for (size_t i = 0; i < n; i++) {
    bn_u128 t = static_cast<bn_u128>(a[i]) * w + c;
    r[i] = static_cast<BN_ULONG>(t);
    c = static_cast<BN_ULONG>(t >> 64);
  }
  return c;
}

BN_ULONG bn_mul_add_words(BN_ULONG *r, const BN_ULONG *a, size_t n, BN_ULONG w) {
  BN_ULONG c = 0;
  for (size_t i = 0; i < n; i++) {
    // The sum cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
    bn_u128 t = static_cast<bn_u128>(a[i]) * w + r[i] + c;
    r[i] = static_cast<BN_ULONG>(t);
    c = static_cast<BN_ULONG>(t >> 64);
  }
  return c;
}

// Writes the separate squares side by side into 2n words; each fills its own two words, so there
// is no carry between them.
void bn_sqr_words(BN_ULONG *r, const BN_ULONG *a, size_t n) {
  for (size_t i = 0; i < n; i++) {
    bn_u128 t = static_cast<bn_u128>(a[i]) * a[i];
    r[2 * i] = static_cast<BN_ULONG>(t);
    r[2 * i + 1] = static_cast<BN_ULONG>(t >> 64);
  }
}

void bn_mul_comba4(BN_ULONG r[8], const BN_ULONG a[4], const BN_ULONG b[4]) {
  comba_mul<4>(r, a, b);
}
void bn_mul_comba8(BN_ULONG r[16], const BN_ULONG a[8], const BN_ULONG b[8]) {
  comba_mul<8>(r, a, b);
}
void bn_sqr_comba4(BN_ULONG r[8], const BN_ULONG a[4]) { comba_sqr<4>(r, a); }
void bn_sqr_comba8(BN_ULONG r[16], const BN_ULONG a[8]) { comba_sqr<8>(r, a); }

// Subtracts numbers of unequal length. They share cl words; a positive dl means a has dl more, a
// negative one that b has -dl more, and the shorter one counts as zero there. For 8 words minus 7,
// cl = 7 and dl = 1.
BN_ULONG bn_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int cl, int dl) {
  QUZLC_CHECK(cl >= 0);
  BN_ULONG borrow = bn_sub_words(r, a, b, cl);
  if (dl == 0) return borrow;
  r += cl;
  a += cl;
  b += cl;
  if (dl < 0) {
    for (int i = 0; i < -dl; i++) r[i] = subc(0, b[i], borrow, &borrow);
  } else {
    for (int i = 0; i < dl; i++) r[i] = subc(a[i], 0, borrow, &borrow);
  }
  return borrow;
}

// r = |a - b| over cl + |dl| words; returns the all-ones mask when a < b. tmp
// receives the rejected difference.
static BN_ULONG bn_abs_sub_part_words(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b,
                                      int cl, int dl, BN_ULONG *tmp) {
  // Both a - b and b - a are computed in full and one is chosen by mask, so the time does not show
  // which operand was larger.
  BN_ULONG borrow = bn_sub_part_words(tmp, a, b, cl, dl);
  bn_sub_part_words(r, b, a, cl, -dl);
  int r_len = cl + (dl < 0 ? -dl : dl);
  // A borrow from a - b means a < b. The mask then keeps r = b - a, otherwise tmp = a - b is
  // copied in.
  borrow = 0u - borrow;
  bn_select_words(r, borrow, r, tmp, r_len);
  return borrow;
}

// Schoolbook product into na + nb words of r, which must not overlap the operands. The longer
// operand goes to the inner loop, and an empty one gives zeros.
void bn_mul_normal(BN_ULONG *r, const BN_ULONG *a, int na, const BN_ULONG *b, int nb) {
  if (na < nb) {
    int itmp = na;
    na = nb;
    nb = itmp;
    const BN_ULONG *ltmp = a;
    a = b;
    b = ltmp;
  }
  BN_ULONG *rr = &r[na];
  if (nb <= 0) {
    if (na > 0) memset(r, 0, na * sizeof(BN_ULONG));
    return;
  }
  rr[0] = bn_mul_words(r, a, na, b[0]);
  // Row i adds into words already written by the rows before it and puts its carry in r[na + i],
  // which no row has touched yet. That is why r needs no clearing first.
  for (int i = 1; i < nb; i++) rr[i] = bn_mul_add_words(r + i, a, na, b[i]);
}

// Sums the products a[i] * a[j] with i < j once, doubles the sum and then adds the squares. tmp
// needs 2n words.
void bn_sqr_normal(BN_ULONG *r, const BN_ULONG *a, int n, BN_ULONG *tmp) {
  int max = n * 2;
  const BN_ULONG *ap = a;
  BN_ULONG *rp = r;
  // The rows below write only r[1] to r[max - 2], so the two end words must be cleared by hand.
  // With n = 1 there are no rows and these are the whole sum.
  rp[0] = rp[max - 1] = 0;
  rp++;
  int j = n;
  if (--j > 0) {
    ap++;
    rp[j] = bn_mul_words(rp, ap, j, ap[-1]);
    rp += 2;
  }
  for (int i = n - 2; i > 0; i--) {
    j--;
    ap++;
    rp[j] = bn_mul_add_words(rp, ap, j, ap[-1]);
    rp += 2;
  }
  // Neither addition can carry out: the doubled sum is at most a^2, which fits in 2n words.
  bn_add_words(r, r, r, max);
  bn_sqr_words(tmp, a, n);
  bn_add_words(r, r, tmp, max);
}

// Karatsuba product for a of n2 + dna and b of n2 + dnb words, with n2 a power of two. It fills 2
// * n2 words of r, three half-size products replace four, and t must hold 4 * n2 words, of which
// the deeper levels use the part from 2 * n2 on.
void bn_mul_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n2, int dna,
                      int dnb, BN_ULONG *t) {
  QUZLC_CHECK(n2 != 0 && (n2 & (n2 - 1)) == 0);
  QUZLC_CHECK(-kRecursiveSizeNormal / 2 <= dna && dna <= 0);
  QUZLC_CHECK(-kRecursiveSizeNormal / 2 <= dnb && dnb <= 0);
  if (n2 == 8 && dna == 0 && dnb == 0) {
    bn_mul_comba8(r, a, b);
    return;
  }
  if (n2 < kRecursiveSizeNormal) {
    bn_mul_normal(r, a, n2 + dna, b, n2 + dnb);
    // Short operands leave the top of the product unwritten, but the caller adds up full halves.
    // For n2 = 8 with one word missing on each side, 14 words are written and r[14] and r[15] are
    // cleared.
    if (dna + dnb < 0) {
      memset(&r[2 * n2 + dna + dnb], 0, sizeof(BN_ULONG) * -(dna + dnb));
    }
    return;
  }
  int n = n2 / 2;
  int tna = n + dna;
  int tnb = n + dnb;
  // t[0..n) = |a0 - a1|, t[n..2n) = |b1 - b0|.
  BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], tna, n - tna, &t[n2]);
  neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, tnb, tnb - n, &t[n2]);
  BN_ULONG *p = &t[n2 * 2];
  if (n == 8 && dna == 0 && dnb == 0) {
    bn_mul_comba8(&t[n2], t, &t[n]);
    bn_mul_comba8(r, a, b);
    bn_mul_comba8(&r[n2], &a[n], &b[n]);
  } else {
    bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
    bn_mul_recursive(r, a, b, n, 0, 0, p);
    bn_mul_recursive(&r[n2], &a[n], &b[n], n, dna, dnb, p);
  }
  // t[0..n2) = low + high; middle is added when the signs agree, subtracted
  // otherwise (|a0 - a1| * |b1 - b0| carries the product of both signs).
  BN_ULONG c = bn_add_words(t, r, &r[n2], n2);
  // Difference and sum are both formed and then selected by the sign mask. The difference must
  // come first, because the sum overwrites t[n2..], which it reads.
  BN_ULONG c_neg = c - bn_sub_words(&t[n2 * 2], t, &t[n2], n2);
  BN_ULONG c_pos = c + bn_add_words(&t[n2], t, &t[n2], n2);
  bn_select_words(&t[n2], neg, &t[n2 * 2], &t[n2], n2);
  c = constant_time_select_w(neg, c_neg, c_pos);
  c += bn_add_words(&r[n], &r[n], &t[n2], n2);
  // The carry is pushed through all remaining words even when it is zero, so the time does not
  // depend on it. It ends as 0 because the product fits in 2 * n2 words.
  for (int i = n + n2; i < n2 + n2; i++) r[i] = addc(r[i], c, 0, &c);
  QUZLC_CHECK_SECRET(c == 0);
}

// Handles operands a little longer than a power of two: 24 words are n = 16 with tna = tnb = 8.
// The low halves have n words, the high ones tna and tnb. r gets 4n words, zero-padded at the top,
// and bn_mul_impl supplies 8n words of t.
void bn_mul_part_recursive(BN_ULONG *r, const BN_ULONG *a, const BN_ULONG *b, int n, int tna,
                           int tnb, BN_ULONG *t) {
  QUZLC_CHECK(n != 0 && (n & (n - 1)) == 0);
  QUZLC_CHECK(0 <= tna && tna < n);
  QUZLC_CHECK(0 <= tnb && tnb < n);
  QUZLC_CHECK(-1 <= tna - tnb && tna - tnb <= 1);
  int n2 = n * 2;
  if (n < 8) {
    bn_mul_normal(r, a, n + tna, b, n + tnb);
    memset(r + n2 + tna + tnb, 0, sizeof(BN_ULONG) * (n2 - tna - tnb));
    return;
  }
  BN_ULONG neg = bn_abs_sub_part_words(t, a, &a[n], tna, n - tna, &t[n2]);
  neg ^= bn_abs_sub_part_words(&t[n], &b[n], b, tnb, tnb - n, &t[n2]);
  BN_ULONG *p = &t[n2 * 2];
  bn_mul_recursive(&t[n2], t, &t[n], n, 0, 0, p);
  bn_mul_recursive(r, a, b, n, 0, 0, p);
  // The product of the short high halves may write fewer than n2 words, while the additions below
  // read all of them.
  memset(&r[n2], 0, sizeof(BN_ULONG) * n2);
  if (tna < kRecursiveSizeNormal && tnb < kRecursiveSizeNormal) {
    bn_mul_normal(&r[n2], &a[n], tna, &b[n], tnb);
  } else {
    int i = n;
    for (;;) {
      // Looks for the largest power of two that does not exceed the longer high half. For n = 32
      // and 20 words i stops at 16 and the call is again partial with 4 words over; for 16 words i
      // = 16 fits exactly and goes to bn_mul_recursive.
      i /= 2;
      if (i < tna || i < tnb) {
        bn_mul_part_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
        break;
      }
      if (i == tna || i == tnb) {
        bn_mul_recursive(&r[n2], &a[n], &b[n], i, tna - i, tnb - i, p);
        break;
      }
    }
  }
  BN_ULONG c = bn_add_words(t, r, &r[n2], n2);
  BN_ULONG c_neg = c - bn_sub_words(&t[n2 * 2], t, &t[n2], n2);
  BN_ULONG c_pos = c + bn_add_words(&t[n2], t, &t[n2], n2);
  bn_select_words(&t[n2], neg, &t[n2 * 2], &t[n2], n2);
  c = constant_time_select_w(neg, c_neg, c_pos);
  c += bn_add_words(&r[n], &r[n], &t[n2], n2);
  for (int i = n + n2; i < n2 + n2; i++) r[i] = addc(r[i], c, 0, &c);
  QUZLC_CHECK_SECRET(c == 0);
}

// Squares n2 words, a power of two, into 2 * n2 words, with 4 * n2 words of scratch in t.
void bn_sqr_recursive(BN_ULONG *r, const BN_ULONG *a, int n2, BN_ULONG *t) {
  QUZLC_CHECK(n2 != 0 && (n2 & (n2 - 1)) == 0);
  if (n2 == 4) {
    bn_sqr_comba4(r, a);
    return;
  }
  if (n2 == 8) {
    bn_sqr_comba8(r, a);
    return;
  }
  if (n2 < kRecursiveSizeNormal) {
    bn_sqr_normal(r, a, n2, t);
    return;
  }
  int n = n2 / 2;
  BN_ULONG *p = &t[n2 * 2];
  // The sign is dropped because the difference is squared: 2 * a0 * a1 = a0^2 + a1^2 - (a0 -
  // a1)^2. For a0 = 5 and a1 = 2 that is 25 + 4 - 9 = 20. So the middle part always subtracts and
  // needs no selection.
  bn_abs_sub_part_words(t, a, &a[n], n, 0, &t[n]);
  bn_sqr_recursive(&t[n2], t, n, p);
  bn_sqr_recursive(r, a, n, p);
  bn_sqr_recursive(&r[n2], &a[n], n, p);
  BN_ULONG c = bn_add_words(t, r, &r[n2], n2);
  c -= bn_sub_words(&t[n2], t, &t[n2], n2);
  c += bn_add_words(&r[n], &r[n], &t[n2], n2);
  for (int i = n + n2; i < n2 + n2; i++) r[i] = addc(r[i], c, 0, &c);
  QUZLC_CHECK_SECRET(c == 0);
}

}  // extern "C"

// Leaves r at the full width al + bl, leading zeros included, so that the width tells nothing
// about the values. BN_mul trims it afterwards; bn_mul_consttime does not.
static int bn_mul_impl(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  int al = a->width, bl = b->width;
  if (al == 0 || bl == 0) {
    BN_zero(r);
    return 1;
  }
  int ret = 0;
  BIGNUM *rr;
  BN_CTX_start(ctx);
  // The kernels write the result while still reading the operands, so a product into one of its
  // own operands goes through a temporary.
  if (r == a || r == b) {
    rr = BN_CTX_get(ctx);
    if (rr == nullptr) goto err;
  } else {
    rr = r;
  }
  rr->neg = a->neg ^ b->neg;
  {
    int i = al - bl;
    if (i == 0 && al == 8) {
      if (!bn_wexpand(rr, 16)) goto err;
      rr->width = 16;
      bn_mul_comba8(rr->d, a->d, b->d);
      goto end;
    }
    int top = al + bl;
    if (al >= kRecursiveSizeNormal && bl >= kRecursiveSizeNormal && i >= -1 && i <= 1) {
      // j is the largest power of two not above the longer width. Widths 32 and 31 give j = 32 and
      // a full recursion with one word missing; 24 and 24 give j = 16 with 8 words over, hence the
      // partial one.
      int j = 1 << (BN_num_bits_word(al > bl ? al : bl) - 1);
      QUZLC_CHECK(j <= al || j <= bl);
      BIGNUM *t = BN_CTX_get(ctx);
      if (t == nullptr) goto err;
      if (al > j || bl > j) {
        QUZLC_CHECK(al >= j && bl >= j);
        if (!bn_wexpand(t, j * 8) || !bn_wexpand(rr, j * 4)) goto err;
        bn_mul_part_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      } else {
        if (!bn_wexpand(t, j * 4) || !bn_wexpand(rr, j * 2)) goto err;
        bn_mul_recursive(rr->d, a->d, b->d, j, al - j, bl - j, t->d);
      }
      // The kernels may have filled more words than this, but those above al + bl are zero.
      rr->width = top;
      goto end;
    }
    if (!bn_wexpand(rr, top)) goto err;
    rr->width = top;
    bn_mul_normal(rr->d, a->d, al, b->d, bl);
  }
end:
  if (r != rr && !BN_copy(r, rr)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

extern "C" {

// Trimming makes the width of r depend on its value; secret numbers belong in bn_mul_consttime.
int BN_mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  if (!bn_mul_impl(r, a, b, ctx)) return 0;
  bn_set_minimal_width(r);
  return 1;
}

int bn_mul_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  if (a->neg || b->neg) {
    ZIDUVUD_PUT_ERROR(BN, BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  return bn_mul_impl(r, a, b, ctx);
}

void bn_mul_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a,
                  const BN_ULONG *b, size_t num_b) {
  if (num_r != num_a + num_b) abort();
  if (num_a == 8 && num_b == 8) {
    bn_mul_comba8(r, a, b);
  } else {
    bn_mul_normal(r, a, static_cast<int>(num_a), b, static_cast<int>(num_b));
  }
}

// Picks the kernel from the width alone and leaves r at 2 * al words. Widths of 16 and up recurse
// only when they are powers of two: 32 words do, 24 take the schoolbook path.
int bn_sqr_consttime(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
  int al = a->width;
  if (al <= 0) {
    r->width = 0;
    r->neg = 0;
    return 1;
  }
  int ret = 0;
  BN_CTX_start(ctx);
  BIGNUM *rr = (a != r) ? r : BN_CTX_get(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  if (rr == nullptr || tmp == nullptr) goto err;
  {
    int max = 2 * al;
    if (!bn_wexpand(rr, max)) goto err;
    if (al == 4) {
      bn_sqr_comba4(rr->d, a->d);
    } else if (al == 8) {
      bn_sqr_comba8(rr->d, a->d);
    } else if (al < kRecursiveSizeNormal) {
      // Only widths below 16 come here, so at most 30 of these 32 words are needed.
      BN_ULONG t[kRecursiveSizeNormal * 2];
      bn_sqr_normal(rr->d, a->d, al, t);
    } else if ((al & (al - 1)) == 0) {
      if (!bn_wexpand(tmp, al * 4)) goto err;
      bn_sqr_recursive(rr->d, a->d, al, tmp->d);
    } else {
      if (!bn_wexpand(tmp, max)) goto err;
      bn_sqr_normal(rr->d, a->d, al, tmp->d);
    }
    rr->neg = 0;
    rr->width = max;
  }
  if (rr != r && !BN_copy(r, rr)) goto err;
  ret = 1;
err:
  BN_CTX_end(ctx);
  return ret;
}

int BN_sqr(BIGNUM *r, const BIGNUM *a, BN_CTX *ctx) {
  if (!bn_sqr_consttime(r, a, ctx)) return 0;
  bn_set_minimal_width(r);
  return 1;
}

void bn_sqr_small(BN_ULONG *r, size_t num_r, const BN_ULONG *a, size_t num_a) {
  if (num_r != 2 * num_a || num_a > 9) abort();
  if (num_a == 4) {
    bn_sqr_comba4(r, a);
  } else if (num_a == 8) {
    bn_sqr_comba8(r, a);
  } else {
    BN_ULONG tmp[2 * 9];
    bn_sqr_normal(r, a, static_cast<int>(num_a), tmp);
    ZIDUVUD_cleanse(tmp, 2 * num_a * sizeof(BN_ULONG));
  }
}

// Leaves |a - b| in r at the larger of the two widths, untrimmed, and does not report which
// operand was larger.
int bn_abs_sub_consttime(BIGNUM *r, const BIGNUM *a, const BIGNUM *b, BN_CTX *ctx) {
  int cl = a->width < b->width ? a->width : b->width;
  int dl = a->width - b->width;
  int r_len = a->width < b->width ? b->width : a->width;
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  int ok = tmp != nullptr && bn_wexpand(r, r_len) && bn_wexpand(tmp, r_len);
  if (ok) {
    bn_abs_sub_part_words(r->d, a->d, b->d, cl, dl, tmp->d);
    r->width = r_len;
  }
  BN_CTX_end(ctx);
  return ok;
}

int BN_mul_word(BIGNUM *bn, BN_ULONG w) {
  if (!bn->width) return 1;
  if (w == 0) {
    BN_zero(bn);
    return 1;
  }
  BN_ULONG ll = bn_mul_words(bn->d, bn->d, bn->width, w);
  // A word left over extends the number: 2^64 - 1 times 2 leaves 2^64 - 2 in place and 1 as a new
  // top word.
  if (ll) {
    if (!bn_wexpand(bn, bn->width + 1)) return 0;
    bn->d[bn->width++] = ll;
  }
  return 1;
}

}  // extern "C"
