// Scalar multiplication: EC_POINT_mul on BIGNUM scalars, the internal
// entries on EC_SCALARs (each checking its secret-scalar result on the
// curve), and the generic method's routines: fixed 5-bit windows, signed
// windows over up to three points, comb tables, and width-4 NAFs for public
// multi-scalar products.
#include <quzlc/err.h>
#include <quzlc/mem.h>

#include "ec/internal.h"

namespace {

// Multiplies points by scalars on two levels. The entry points convert BIGNUMs, check arguments
// and dispatch through group->meth; those for secret scalars then test that the result lies on the
// curve. The ec_GFp_mont_ routines are what the generic table dispatches to: they prepare small
// tables of multiples, then walk the scalars from the top, doubling an accumulator and adding
// table entries. Secret digits pick entries by masked scans of the full table, while the public
// batch indexes its tables directly and skips zero digits.
int ec_mul_arbitrary_bignum_to_scalar(const EC_GROUP *group, EC_SCALAR *out, const BIGNUM *in,
                                      BN_CTX *ctx) {
  if (ec_bignum_to_scalar(group, out, in)) return 1;
  // The failed conversion may have queued an error, which must not outlive a reduction that
  // succeeds. This empties the whole queue, earlier errors included.
  ERR_clear_error();
  // Negative or too long: reduce (not in constant time).
  BN_CTX_start(ctx);
  BIGNUM *tmp = BN_CTX_get(ctx);
  int ok = tmp != nullptr && BN_nnmod(tmp, in, &group->order.N, ctx) &&
           ec_bignum_to_scalar(group, out, tmp);
  BN_CTX_end(ctx);
  return ok;
}

crypto_word_t ec_mul_scalar_bit(const EC_GROUP *group, const EC_SCALAR *scalar, size_t i) {
  // Bits past the words of the order read as 0, so windows may run over the top: with four words,
  // bit 259 gives 0 instead of reaching for words[4].
  if (i >= static_cast<size_t>(group->order.N.width) * 64) return 0;
  return (scalar->words[i / 64] >> (i % 64)) & 1;
}

// Turns a result off the curve, such as a faulty computation or an input off the curve could give,
// into an error. r keeps its value, so callers must heed the 0.
int ec_mul_check_result(const EC_GROUP *group, const EC_JACOBIAN *r) {
  // The verdict alone is public (the point may be secret).
  if (!constant_time_declassify_int(ec_GFp_simple_is_on_curve(group, r))) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  return 1;
}

// Entry i of a table of 0P, 1P, ...: T[1] = p, odd entries by addition,
// even ones by doubling.
void ec_mul_fill_table(const EC_GROUP *group, EC_JACOBIAN *table, size_t size,
                       const EC_JACOBIAN *p) {
  ec_GFp_simple_point_set_to_infinity(group, &table[0]);
  ec_GFp_simple_point_copy(&table[1], p);
  // Both sources are filled before they are needed: T[6] is twice T[3], and T[7] is T[1] + T[6].
  for (size_t j = 2; j < size; j++) {
    if (j & 1) {
      group->meth->add(group, &table[j], &table[1], &table[j - 1]);
    } else {
      group->meth->dbl(group, &table[j], &table[j / 2]);
    }
  }
}

// Reads every entry and keeps the matching one by mask, so the memory accesses do not depend on
// index. An index of size or more matches nothing and leaves infinity.
void ec_mul_select_point(const EC_GROUP *group, EC_JACOBIAN *out, const EC_JACOBIAN *table,
                         size_t size, crypto_word_t index) {
  ec_GFp_simple_point_set_to_infinity(group, out);
  for (size_t j = 0; j < size; j++) {
    crypto_word_t mask = constant_time_eq_w(j, index);
    ec_point_select(group, out, mask, &table[j], out);
  }
}

// Window w picks comb[w - 1], again by a full scan. Affine entries carry no Z, so it is supplied
// here: one for windows 1 to 31, and 0, meaning infinity, for window 0, which matches no entry.
void ec_mul_select_precomp(const EC_GROUP *group, EC_JACOBIAN *out, const EC_PRECOMP *precomp,
                           crypto_word_t window) {
  EC_AFFINE sel;
  memset(&sel, 0, sizeof(sel));
  for (size_t j = 0; j < 31; j++) {
    crypto_word_t mask = constant_time_eq_w(j + 1, window);
    ec_affine_select(group, &sel, mask, &precomp->comb[j], &sel);
  }
  out->X = sel.X;
  out->Y = sel.Y;
  EC_FELEM zero;
  memset(&zero, 0, sizeof(zero));
  ec_felem_select(group, &out->Z, ~constant_time_is_zero_w(window), ec_felem_one(group), &zero);
}

// Table of odd multiples P, 3P, ..., 15P.
void ec_mul_odd_multiples(const EC_GROUP *group, EC_JACOBIAN *out, const EC_JACOBIAN *p) {
  EC_JACOBIAN two_p;
  group->meth->dbl(group, &two_p, p);
  out[0] = *p;
  for (size_t j = 1; j < 8; j++) group->meth->add(group, &out[j], &out[j - 1], &two_p);
}

// An odd digit d lives at index |d| >> 1: 7 reads table[3] = 7P, and -7 reads the same entry and
// negates Y. Digit 0 has no entry, so callers skip zeros first. The index depends on the digit,
// which limits this to public scalars.
void ec_mul_lookup_naf(const EC_GROUP *group, EC_JACOBIAN *out, const EC_JACOBIAN *table,
                       int digit) {
  if (digit < 0) {
    *out = table[(-digit) >> 1];
    ec_felem_neg(group, &out->Y, &out->Y);
  } else {
    *out = table[digit >> 1];
  }
}

}  // namespace

extern "C" {

int ec_point_mul_no_self_test(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar,
                              const EC_POINT *p, const BIGNUM *p_scalar, BN_CTX *ctx) {
  // At least one scalar is required, and p and p_scalar come as a pair or not at all.
  if ((g_scalar == nullptr && p_scalar == nullptr) || (p == nullptr) != (p_scalar == nullptr)) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  if (EC_GROUP_cmp(group, r->group, nullptr) != 0 ||
      (p != nullptr && EC_GROUP_cmp(group, p->group, nullptr) != 0)) {
    ZIDUVUD_PUT_ERROR(EC, EC_R_INCOMPATIBLE_OBJECTS);
    return 0;
  }
  int ret = 0;
  BN_CTX *new_ctx = nullptr;
  if (ctx == nullptr) {
    // A context made here is freed at err. With a caller's context new_ctx stays null and the
    // caller keeps ownership.
    new_ctx = BN_CTX_new();
    if (new_ctx == nullptr) return 0;
    ctx = new_ctx;
  }
  if (g_scalar != nullptr) {
    EC_SCALAR scalar;
    if (!ec_mul_arbitrary_bignum_to_scalar(group, &scalar, g_scalar, ctx) ||
        !ec_point_mul_scalar_base(group, &r->jacobian, &scalar)) {
      goto err;
    }
  }
  if (p_scalar != nullptr) {
    EC_SCALAR scalar;
    // A separate result is needed because r may already hold the generator's product, to which
    // this one is added.
    EC_JACOBIAN tmp;
    if (!ec_mul_arbitrary_bignum_to_scalar(group, &scalar, p_scalar, ctx) ||
        !ec_point_mul_scalar(group, &tmp, &p->jacobian, &scalar)) {
      goto err;
    }
    if (g_scalar == nullptr) {
      ec_GFp_simple_point_copy(&r->jacobian, &tmp);
    } else {
      group->meth->add(group, &r->jacobian, &r->jacobian, &tmp);
    }
  }
  ret = 1;
err:
  BN_CTX_free(new_ctx);
  return ret;
}

int EC_POINT_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *g_scalar, const EC_POINT *p,
                 const BIGNUM *p_scalar, BN_CTX *ctx) {
  return ec_point_mul_no_self_test(group, r, g_scalar, p, p_scalar, ctx);
}

int ec_point_mul_scalar(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                        const EC_SCALAR *scalar) {
  if (p == nullptr || scalar == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  group->meth->mul(group, r, p, scalar);
  return ec_mul_check_result(group, r);
}

int ec_point_mul_scalar_base(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *scalar) {
  if (scalar == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  group->meth->mul_base(group, r, scalar);
  return ec_mul_check_result(group, r);
}

int ec_point_mul_scalar_batch(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p0,
                              const EC_SCALAR *scalar0, const EC_JACOBIAN *p1,
                              const EC_SCALAR *scalar1, const EC_JACOBIAN *p2,
                              const EC_SCALAR *scalar2) {
  if (group->meth->mul_batch == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  group->meth->mul_batch(group, r, p0, scalar0, p1, scalar1, p2, scalar2);
  return ec_mul_check_result(group, r);
}

int ec_point_mul_scalar_public(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *g_scalar,
                               const EC_JACOBIAN *p, const EC_SCALAR *p_scalar) {
  if (g_scalar == nullptr || p_scalar == nullptr || p == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
  }
  // A method without a single-point routine is served by a batch of one. The on-curve test of the
  // secret-scalar entries is not applied here.
  if (group->meth->mul_public == nullptr) {
    return group->meth->mul_public_batch(group, r, g_scalar, p, p_scalar, 1);
  }
  group->meth->mul_public(group, r, g_scalar, p, p_scalar);
  return 1;
}

int ec_point_mul_scalar_public_batch(const EC_GROUP *group, EC_JACOBIAN *r,
                                     const EC_SCALAR *g_scalar, const EC_JACOBIAN *points,
                                     const EC_SCALAR *scalars, size_t num) {
  if (group->meth->mul_public_batch == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  return group->meth->mul_public_batch(group, r, g_scalar, points, scalars, num);
}

int ec_init_precomp(const EC_GROUP *group, EC_PRECOMP *out, const EC_JACOBIAN *p) {
  if (group->meth->init_precomp == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  return group->meth->init_precomp(group, out, p);
}

int ec_point_mul_scalar_precomp(const EC_GROUP *group, EC_JACOBIAN *r, const EC_PRECOMP *p0,
                                const EC_SCALAR *scalar0, const EC_PRECOMP *p1,
                                const EC_SCALAR *scalar1, const EC_PRECOMP *p2,
                                const EC_SCALAR *scalar2) {
  if (group->meth->mul_precomp == nullptr) {
    ZIDUVUD_PUT_ERROR(EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
  }
  group->meth->mul_precomp(group, r, p0, scalar0, p1, scalar1, p2, scalar2);
  return ec_mul_check_result(group, r);
}

// Walks the scalar in fixed 5-bit windows: one addition per window, even when it is 0. With a
// 256-bit order the windows start at bits 255, 250, ..., 0, which makes 52. The table is complete
// before r is first written, so r may be p.
void ec_GFp_mont_mul(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p,
                     const EC_SCALAR *scalar) {
  EC_JACOBIAN precomp[32];
  ec_mul_fill_table(group, precomp, 32, p);
  // The infinity flag is a property of the loop (before the first window),
  // never a test of point values.
  int r_is_at_infinity = 1;
  ec_GFp_simple_point_set_to_infinity(group, r);
  unsigned bits = EC_GROUP_order_bits(group);
  // i is unsigned: after 0 it wraps to a value that is not below bits, which ends the loop.
  for (unsigned i = bits - 1; i < bits; i--) {
    if (!r_is_at_infinity) group->meth->dbl(group, r, r);
    if (i % 5 == 0) {
      const size_t width = group->order.N.width;
      crypto_word_t window = ec_mul_scalar_bit(group, scalar, i + 4) << 4;
      window |= ec_mul_scalar_bit(group, scalar, i + 3) << 3;
      window |= ec_mul_scalar_bit(group, scalar, i + 2) << 2;
      window |= ec_mul_scalar_bit(group, scalar, i + 1) << 1;
      window |= ec_mul_scalar_bit(group, scalar, i);
      (void)width;
      EC_JACOBIAN tmp;
      // Window 0 selects infinity, which the addition absorbs, so the sequence of point operations
      // does not reveal zero windows.
      ec_mul_select_point(group, &tmp, precomp, 32, window);
      if (r_is_at_infinity) {
        ec_GFp_simple_point_copy(r, &tmp);
        r_is_at_infinity = 0;
      } else {
        group->meth->add(group, r, r, &tmp);
      }
    }
  }
  ZIDUVUD_cleanse(precomp, sizeof(precomp));
}

void ec_GFp_mont_mul_base(const EC_GROUP *group, EC_JACOBIAN *r, const EC_SCALAR *scalar) {
  ec_GFp_mont_mul(group, r, &group->generator.jacobian, scalar);
}

// Packs bits i + 4 down to i - 1. The lowest one overlaps the window beneath and carries its
// borrow, so the digit is -16, 8, 4, 2, 1 times the five upper bits plus that lowest bit. For
// scalar 19 (binary 10011) the window at i = 0 packs to 38, digit -16 + 2 + 1 = -13; the one at i
// = 5 packs to 1, digit 1; and 32 - 13 = 19.
static crypto_word_t ec_mul_signed_window(const EC_GROUP *group, const EC_SCALAR *scalar,
                                          size_t i) {
  crypto_word_t window = ec_mul_scalar_bit(group, scalar, i + 4) << 5;
  window |= ec_mul_scalar_bit(group, scalar, i + 3) << 4;
  window |= ec_mul_scalar_bit(group, scalar, i + 2) << 3;
  window |= ec_mul_scalar_bit(group, scalar, i + 1) << 2;
  window |= ec_mul_scalar_bit(group, scalar, i) << 1;
  if (i > 0) window |= ec_mul_scalar_bit(group, scalar, i - 1);
  return window;
}

// Sums two or three products over one shared run of doublings. Signed digits from -16 to 16 need
// the multiples 0 to 16, hence 17 entries per point instead of 32. p0 and p1 must be present; with
// a null p2, scalar2 is not read.
void ec_GFp_mont_mul_batch(const EC_GROUP *group, EC_JACOBIAN *r, const EC_JACOBIAN *p0,
                           const EC_SCALAR *scalar0, const EC_JACOBIAN *p1,
                           const EC_SCALAR *scalar1, const EC_JACOBIAN *p2,
                           const EC_SCALAR *scalar2) {
  EC_JACOBIAN precomp[3][17];
  ec_mul_fill_table(group, precomp[0], 17, p0);
  ec_mul_fill_table(group, precomp[1], 17, p1);
  if (p2 != nullptr) ec_mul_fill_table(group, precomp[2], 17, p2);
  const EC_SCALAR *scalars[3] = {scalar0, scalar1, scalar2};
  size_t num = p2 == nullptr ? 2 : 3;
  int r_is_at_infinity = 1;
  unsigned bits = EC_GROUP_order_bits(group);
  // Starts at bits rather than bits - 1 so that a borrow from the top window has a place to land:
  // when bits is a multiple of 5, the window at i = bits holds just bit i - 1. The loop ends when
  // i wraps past 0.
  for (unsigned i = bits; i <= bits; i--) {
    if (!r_is_at_infinity) group->meth->dbl(group, r, r);
    if (i % 5 == 0) {
      for (size_t j = 0; j < num; j++) {
        crypto_word_t sign, digit;
        ec_GFp_nistp_recode_scalar_bits(&sign, &digit, ec_mul_signed_window(group, scalars[j], i));
        EC_JACOBIAN tmp;
        ec_mul_select_point(group, &tmp, precomp[j], 17, digit);
        EC_FELEM neg_y;
        ec_felem_neg(group, &neg_y, &tmp.Y);
        // 0 - sign is all ones for sign 1 and zero for sign 0, so the negated Y is chosen without
        // a branch.
        ec_felem_select(group, &tmp.Y, 0u - sign, &neg_y, &tmp.Y);
        if (r_is_at_infinity) {
          ec_GFp_simple_point_copy(r, &tmp);
          r_is_at_infinity = 0;
        } else {
          group->meth->add(group, r, r, &tmp);
        }
      }
    }
  }
  if (r_is_at_infinity) ec_GFp_simple_point_set_to_infinity(group, r);
  ZIDUVUD_cleanse(precomp, sizeof(precomp));
}

// Divides the field's bit length by five teeth, rounding up: 256 bits give 52 and 521 give 105.
// Table building and multiplication must agree on this value, or the entries stand for the wrong
// powers of two.
static size_t ec_mul_comb_stride(const EC_GROUP *group) {
  return (BN_num_bits(&group->field.N) + 4) / 5;
}

int ec_GFp_mont_init_precomp(const EC_GROUP *group, EC_PRECOMP *out, const EC_JACOBIAN *p) {
  // comb[i - 1] stores the ith element of the comb: C[j] for j in 1..31.
  EC_JACOBIAN comb[31];
  const size_t stride = ec_mul_comb_stride(group);
  comb[0] = *p;
  // Entry w, at comb[w - 1], is the sum of 2^(b * stride) P over the bits b set in w. Each round
  // doubles the previous power stride times, then adds it to all earlier entries: for i = 2,
  // comb[3] is the new power and comb[4] to comb[6] are its sums with comb[0] to comb[2].
  for (unsigned i = 1; i < 5; i++) {
    const size_t bit = static_cast<size_t>(1) << i;
    group->meth->dbl(group, &comb[bit - 1], &comb[bit / 2 - 1]);
    for (size_t j = 1; j < stride; j++) group->meth->dbl(group, &comb[bit - 1], &comb[bit - 1]);
    for (size_t j = 1; j < bit; j++) {
      group->meth->add(group, &comb[bit + j - 1], &comb[bit - 1], &comb[j - 1]);
    }
  }
  // Under the generic method an entry at infinity, as p at infinity would give, makes the
  // conversion fail, and ok passes that on.
  int ok = ec_jacobian_to_affine_batch(group, out->comb, comb, 31);
  ZIDUVUD_cleanse(comb, sizeof(comb));
  return ok;
}

// Takes one comb column per step: five scalar bits, stride apart, form the window, so stride - 1
// doublings cover the whole scalar. With stride 52, column 3 reads bits 3, 55, 107, 159 and 211. A
// null table is skipped and its scalar is not read; with three null tables r is infinity.
void ec_GFp_mont_mul_precomp(const EC_GROUP *group, EC_JACOBIAN *r, const EC_PRECOMP *p0,
                             const EC_SCALAR *scalar0, const EC_PRECOMP *p1,
                             const EC_SCALAR *scalar1, const EC_PRECOMP *p2,
                             const EC_SCALAR *scalar2) {
  const EC_PRECOMP *tables[3] = {p0, p1, p2};
  const EC_SCALAR *scalars[3] = {scalar0, scalar1, scalar2};
  const size_t stride = ec_mul_comb_stride(group);
  int r_is_at_infinity = 1;
  for (size_t i = stride - 1; i < stride; i--) {
    if (!r_is_at_infinity) group->meth->dbl(group, r, r);
    for (size_t t = 0; t < 3; t++) {
      if (tables[t] == nullptr) continue;
      crypto_word_t window = 0;
      for (size_t b = 0; b < 5; b++) {
        window |= ec_mul_scalar_bit(group, scalars[t], i + b * stride) << b;
      }
      EC_JACOBIAN tmp;
      ec_mul_select_precomp(group, &tmp, tables[t], window);
      if (r_is_at_infinity) {
        ec_GFp_simple_point_copy(r, &tmp);
        r_is_at_infinity = 0;
      } else {
        group->meth->add(group, r, r, &tmp);
      }
    }
  }
  if (r_is_at_infinity) ec_GFp_simple_point_set_to_infinity(group, r);
}

// Rewrites the scalar as bits + 1 digits, lowest first, that are 0 or odd and below 2^w in
// magnitude; below the top, w zeros follow a non-zero digit, which keeps additions few. Take w =
// 4, scalar 27 and bits = 20: the window is 27 with bit 4 set, so the digit is 27 - 32 = -5. The
// 32 left in the window is halved at each step and comes out as digit 1 at j = 5, and 32 - 5 = 27.
void ec_compute_wNAF(const EC_GROUP *group, int8_t *out, const EC_SCALAR *scalar, size_t bits,
                     int w) {
  (void)group;
  // With w at most 7 the digits lie between -127 and 127, which int8_t can hold.
  QUZLC_CHECK(0 < w && w <= 7);
  QUZLC_CHECK(bits != 0);
  int bit = 1 << w;          // 2^w
  int next_bit = bit << 1;   // 2^(w+1)
  int mask = next_bit - 1;   // 2^(w+1) - 1
  int window_val = scalar->words[0] & mask;
  const size_t num_words = (bits + 63) / 64;
  auto bit_at = [&](size_t i) -> int {
    if (i / 64 >= num_words) return 0;
    return static_cast<int>((scalar->words[i / 64] >> (i % 64)) & 1);
  };
  for (size_t j = 0; j < bits + 1; j++) {
    QUZLC_CHECK(0 <= window_val && window_val <= next_bit);
    int digit = 0;
    if (window_val & 1) {
      QUZLC_CHECK(0 < window_val && window_val < next_bit);
      // A set bit w calls for a negative digit, which leaves 2^(w+1) in the window to be emitted
      // later. Near the top the digit stays positive instead: with w = 4 and bits = 5, 27 becomes
      // 11 at j = 0 and 1 at j = 4.
      if (window_val & bit) {
        digit = window_val - next_bit;
        // Near the top, a positive digit keeps the NAF within bits + 1.
        if (j + w + 1 >= bits) digit = window_val & (mask >> 1);
      } else {
        digit = window_val;
      }
      window_val -= digit;
      QUZLC_CHECK(window_val == 0 || window_val == next_bit || window_val == bit);
    }
    out[j] = static_cast<int8_t>(digit);
    window_val >>= 1;
    // The halved window takes in the next scalar bit at weight 2^w. Together with a pending carry
    // the sum can reach 2^(w+1), which is why the check at the loop's start allows equality.
    window_val += bit * bit_at(j + w + 1);
  }
  // A remainder would mean that the digits do not add up to the scalar.
  QUZLC_CHECK(window_val == 0);
}

// Adds g_scalar times the generator and num products over one run of doublings. g_scalar may be
// null and num may be 0. Branches and table indexes follow the digits, so the scalars must be
// public. A failed allocation returns 0 with r untouched.
int ec_GFp_mont_mul_public_batch(const EC_GROUP *group, EC_JACOBIAN *r,
                                 const EC_SCALAR *g_scalar, const EC_JACOBIAN *points,
                                 const EC_SCALAR *scalars, size_t num) {
  size_t bits = EC_GROUP_order_bits(group);
  size_t wNAF_len = bits + 1;
  // Bounds the digit arrays: a 521-bit order needs 522 entries.
  QUZLC_CHECK(wNAF_len <= 529);
  int8_t g_wNAF[529];
  EC_JACOBIAN g_precomp[8];
  int8_t wNAF_stack[3][529];
  EC_JACOBIAN precomp_stack[3][8];
  int8_t (*wNAF)[529] = wNAF_stack;
  EC_JACOBIAN (*precomp)[8] = precomp_stack;
  int8_t (*wNAF_alloc)[529] = nullptr;
  EC_JACOBIAN (*precomp_alloc)[8] = nullptr;
  // Up to three points fit the stack arrays; larger batches move both arrays to the heap.
  if (num > 3) {
    wNAF_alloc = static_cast<int8_t(*)[529]>(ZIDUVUD_calloc(num, sizeof(wNAF_alloc[0])));
    precomp_alloc = static_cast<EC_JACOBIAN(*)[8]>(ZIDUVUD_calloc(num, sizeof(precomp_alloc[0])));
    if (wNAF_alloc == nullptr || precomp_alloc == nullptr) {
      ZIDUVUD_free(wNAF_alloc);
      ZIDUVUD_free(precomp_alloc);
      return 0;
    }
    wNAF = wNAF_alloc;
    precomp = precomp_alloc;
  }
  if (g_scalar != nullptr) {
    // Width 4 gives odd digits up to 15 in magnitude, matching the eight odd multiples P to 15P in
    // the table.
    ec_compute_wNAF(group, g_wNAF, g_scalar, bits, 4);
    ec_mul_odd_multiples(group, g_precomp, &group->generator.jacobian);
  }
  for (size_t i = 0; i < num; i++) {
    ec_compute_wNAF(group, wNAF[i], &scalars[i], bits, 4);
    ec_mul_odd_multiples(group, precomp[i], &points[i]);
  }
  EC_JACOBIAN tmp;
  int r_is_at_infinity = 1;
  // Digits are consumed from the highest position down, all scalars at the same position before
  // the next doubling. Doublings are skipped until the first non-zero digit sets r.
  for (size_t k = wNAF_len - 1; k < wNAF_len; k--) {
    if (!r_is_at_infinity) group->meth->dbl(group, r, r);
    if (g_scalar != nullptr && g_wNAF[k] != 0) {
      ec_mul_lookup_naf(group, &tmp, g_precomp, g_wNAF[k]);
      if (r_is_at_infinity) {
        ec_GFp_simple_point_copy(r, &tmp);
        r_is_at_infinity = 0;
      } else {
        group->meth->add(group, r, r, &tmp);
      }
    }
    for (size_t i = 0; i < num; i++) {
      if (wNAF[i][k] != 0) {
        ec_mul_lookup_naf(group, &tmp, precomp[i], wNAF[i][k]);
        if (r_is_at_infinity) {
          ec_GFp_simple_point_copy(r, &tmp);
          r_is_at_infinity = 0;
        } else {
          group->meth->add(group, r, r, &tmp);
        }
      }
    }
  }
  // With no non-zero digit r has not been written yet, so the empty sum is stored here.
  if (r_is_at_infinity) ec_GFp_simple_point_set_to_infinity(group, r);
  ZIDUVUD_free(wNAF_alloc);
  ZIDUVUD_free(precomp_alloc);
  return 1;
}

}  // extern "C"
