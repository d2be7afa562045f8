// Portable Curve25519 field and group arithmetic. Everything that can see a
// secret (field operations, table selection, base-point multiplication, the
// ladder, scalar reduction) is straight-line code: no branch and no memory
// index depends on a value. Only decoding and the double multiplication of
// verification, which see public data, run in variable time.
#include "curve25519/internal.h"

#include <quzlc/mem.h>

#include <cstring>

#include "core/cpucap.h"
#include "core/internal.h"

// The field and group steps are inlined into each of the two forms of the
// secret-path routines below (MULX/ADX and base instruction set), so one
// source gives both and their words are equal by construction.
#define C25519_INLINE [[gnu::always_inline]] inline

namespace quzlc::c25519 {

namespace {

using u128 = unsigned __int128;
// Five 51-bit limbs make 255 bits, so a carry out of the top limb has weight 2^255, which is 19
// mod p. That is why the code below multiplies by 19 whenever something wraps round to limb 0.
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

#include "curve25519/tables.inc"

// Limb bound: an internal invariant, never reachable from input.
constexpr uint64_t kTightBound = 0x8ccccccccccccull;
// The limbs are secret: the comparison is arithmetic and only its verdict
// is declassified.
inline void assert_bound(const fe &f, uint64_t bound) {
  // A limb above the bound makes bound - l wrap, which sets bit 63. The verdicts of all five limbs
  // are ORed, so the check reveals no more than whether some limb was too large.
  uint64_t over = 0;
  for (uint64_t l : f.v) over |= (bound - l) >> 63;
  QUZLC_CHECK(declassify(over) == 0);
}

C25519_INLINE void fe_0(fe &h) { h = fe{{0, 0, 0, 0, 0}}; }
C25519_INLINE void fe_1(fe &h) { h = fe{{1, 0, 0, 0, 0}}; }

// No carry is made here: two tight operands give limbs up to about 2.2 * 2^51. The products accept
// that, but fe_tobytes needs fe_carry first.
C25519_INLINE void fe_add(fe &h, const fe &f, const fe &g) {
  for (int i = 0; i < 5; i++) h.v[i] = f.v[i] + g.v[i];
}
// f - g + 2p, limb-wise.
C25519_INLINE void fe_sub(fe &h, const fe &f, const fe &g) {
  // The constants are 2 (2^51 - 19) and 2 (2^51 - 1), the limbs of 2p. Adding them before
  // subtracting keeps each limb from going below zero as long as g is tight; a g that is itself a
  // raw sum or difference could wrap.
  h.v[0] = f.v[0] + 0xfffffffffffdaull - g.v[0];
  for (int i = 1; i < 5; i++) h.v[i] = f.v[i] + 0xffffffffffffeull - g.v[i];
}
C25519_INLINE void fe_neg(fe &h, const fe &f) {
  fe z;
  fe_0(z);
  // Gives 2p - f with loose limbs, so callers here run fe_carry on it.
  fe_sub(h, z, f);
}

// Loose to tight.
C25519_INLINE void fe_carry(fe &h, const fe &f) {
  uint64_t a[5];
  for (int i = 0; i < 5; i++) a[i] = f.v[i];
  a[1] += a[0] >> 51; a[0] &= kMask51;
  a[2] += a[1] >> 51; a[1] &= kMask51;
  a[3] += a[2] >> 51; a[2] &= kMask51;
  a[4] += a[3] >> 51; a[3] &= kMask51;
  // The top carry re-enters at limb 0 as 19 times itself; a[4] = 2^51, for example, becomes 0 and
  // adds 19 to a[0]. This can push limb 0 over 51 bits again, hence the two further steps. Limb 2
  // may end slightly above the mask, which the tight bound allows.
  a[0] += 19 * (a[4] >> 51); a[4] &= kMask51;
  a[1] += a[0] >> 51; a[0] &= kMask51;
  a[2] += a[1] >> 51; a[1] &= kMask51;
  for (int i = 0; i < 5; i++) h.v[i] = a[i];
}

// Carries the five 128-bit column sums down to tight limbs. Each shifted carry is cut to 64 bits,
// so a column must stay below 2^115; operands with limbs under 2^53 keep it near 2^112.
C25519_INLINE void fe_reduce_wide(fe &h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  uint64_t h0 = static_cast<uint64_t>(r0) & kMask51;
  r2 += static_cast<uint64_t>(r1 >> 51);
  uint64_t h1 = static_cast<uint64_t>(r1) & kMask51;
  r3 += static_cast<uint64_t>(r2 >> 51);
  uint64_t h2 = static_cast<uint64_t>(r2) & kMask51;
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t h3 = static_cast<uint64_t>(r3) & kMask51;
  uint64_t c = static_cast<uint64_t>(r4 >> 51);
  uint64_t h4 = static_cast<uint64_t>(r4) & kMask51;
  // The wrap is taken from r4 because that column has no products scaled by 19. Its carry is
  // therefore small enough (about 2^57) for c * 19 to fit in 64 bits.
  h0 += c * 19;
  h1 += h0 >> 51;
  h0 &= kMask51;
  h.v[0] = h0; h.v[1] = h1; h.v[2] = h2; h.v[3] = h3; h.v[4] = h4;
}

// Loose inputs, tight output.
C25519_INLINE void fe_mul(fe &h, const fe &f, const fe &g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  // Limb products i + j >= 5 have weight 2^255 or more and come back 5 places lower times 19: f1 *
  // g4 lands in r0 as f1 * 19 g4. Scaling g beforehand fits in 64 bits because loose limbs are
  // below 2^53.
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
            (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
            (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
            (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 +
            (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

C25519_INLINE void fe_sq(fe &h, const fe &f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  // Mixed products occur twice in a square, so each is computed once with a doubled factor, and 38
  // = 2 * 19 covers those that also wrap. In r0, f1 f4 + f4 f1 becomes 38 f1 * f4. This takes 15
  // wide multiplications where fe_mul takes 25.
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
  u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
  u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// f * 121666 (f loose; result tight).
C25519_INLINE void fe_mul121666(fe &h, const fe &f) {
  u128 r[5];
  for (int i = 0; i < 5; i++) r[i] = (u128)f.v[i] * 121666;
  fe_reduce_wide(h, r[0], r[1], r[2], r[3], r[4]);
}

// Constant-time conditional move and swap (b is 0 or 1).
C25519_INLINE void fe_cmov(fe &f, const fe &g, uint64_t b) {
  // b = 1 gives a mask of all ones and b = 0 a mask of zero. Another value would mix bits of the
  // two elements.
  const uint64_t mask = 0 - b;
  for (int i = 0; i < 5; i++) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}
C25519_INLINE void fe_cswap(fe &f, fe &g, uint64_t b) {
  const uint64_t mask = 0 - b;
  for (int i = 0; i < 5; i++) {
    uint64_t t = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= t;
    g.v[i] ^= t;
  }
}

// z^(2^250 - 1) and z^11, the common head of both exponentiation chains.
C25519_INLINE void fe_pow_head(fe &t250, fe &z11, const fe &z) {
  fe t0, t1, t2, t3;
  fe_sq(t0, z);                                  // 2
  fe_sq(t1, t0); fe_sq(t1, t1);                  // 8
  fe_mul(t1, z, t1);                             // 9
  fe_mul(t0, t0, t1);                            // 11
  z11 = t0;
  fe_sq(t2, t0);                                 // 22
  // The exponents add up as 9 + 22 = 31 = 2^5 - 1. From here each stage squares n times and
  // multiplies: (2^n - 1) 2^n + (2^n - 1) = 2^(2n) - 1.
  fe_mul(t1, t1, t2);                            // 2^5 - 1
  // The squaring before the loop counts as the first, so the loop starts at 1 and there are five
  // in all.
  fe_sq(t2, t1); for (int i = 1; i < 5; i++) fe_sq(t2, t2);
  fe_mul(t1, t2, t1);                            // 2^10 - 1
  fe_sq(t2, t1); for (int i = 1; i < 10; i++) fe_sq(t2, t2);
  fe_mul(t2, t2, t1);                            // 2^20 - 1
  fe_sq(t3, t2); for (int i = 1; i < 20; i++) fe_sq(t3, t3);
  fe_mul(t2, t3, t2);                            // 2^40 - 1
  // Ten squarings in place, so this loop starts at 0. t1 still holds the power 2^10 - 1 and must
  // not be overwritten before the next product; the last stage relies on t1 = 2^50 - 1 in the same
  // way.
  for (int i = 0; i < 10; i++) fe_sq(t2, t2);
  fe_mul(t1, t2, t1);                            // 2^50 - 1
  fe_sq(t2, t1); for (int i = 1; i < 50; i++) fe_sq(t2, t2);
  fe_mul(t2, t2, t1);                            // 2^100 - 1
  fe_sq(t3, t2); for (int i = 1; i < 100; i++) fe_sq(t3, t3);
  fe_mul(t2, t3, t2);                            // 2^200 - 1
  for (int i = 0; i < 50; i++) fe_sq(t2, t2);
  fe_mul(t250, t2, t1);                          // 2^250 - 1
}

// z^(p - 2); 0 for z = 0.
C25519_INLINE void fe_invert(fe &out, const fe &z) {
  fe t, z11;
  fe_pow_head(t, z11, z);
  // Five squarings turn 2^250 - 1 into 2^255 - 32, and multiplying by z^11 gives 2^255 - 21 = p -
  // 2. The output is written last, so out may be the same object as z, as the ladder uses it.
  for (int i = 0; i < 5; i++) fe_sq(t, t);       // 2^255 - 2^5
  fe_mul(out, t, z11);                           // 2^255 - 21
}

// z^((p - 5) / 8) = z^(2^252 - 3).
C25519_INLINE void fe_pow22523(fe &out, const fe &z) {
  fe t, z11;
  fe_pow_head(t, z11, z);
  fe_sq(t, t); fe_sq(t, t);                      // 2^252 - 4
  fe_mul(out, t, z);                             // 2^252 - 3
}

C25519_INLINE int fe_isnonzero(const fe &f) {
  uint8_t s[32];
  // One element has several limb forms, such as 0 and p, so the test has to go through the
  // canonical bytes. That also means f must be tight.
  fe_tobytes(s, f);
  static const uint8_t zero[32] = {0};
  return CRYPTO_memcmp(s, zero, 32) != 0;
}
C25519_INLINE int fe_isnegative(const fe &f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  // The sign of an element is the lowest bit of its canonical value. Since p is odd, x and p - x
  // differ in this bit for nonzero x.
  return s[0] & 1;
}

// Group operations (ref. the extended twisted Edwards formulas with a = -1).
C25519_INLINE void ge_p3_0(ge_p3 &h) {
  fe_0(h.X); fe_1(h.Y); fe_1(h.Z); fe_0(h.T);
}
C25519_INLINE void ge_precomp_0(ge_precomp &h) {
  // This is the neutral point x = 0, y = 1 in the form y + x, y - x, 2dxy. Adding it leaves a
  // point unchanged, so a zero digit needs no special case.
  fe_1(h.yplusx); fe_1(h.yminusx); fe_0(h.xy2d);
}
C25519_INLINE void ge_p3_to_p2(ge_p2 &r, const ge_p3 &p) {
  r.X = p.X; r.Y = p.Y; r.Z = p.Z;
}
C25519_INLINE void ge_p3_to_cached(ge_cached &r, const ge_p3 &p) {
  fe t;
  // Prepares the factors that ge_add_sub takes from its second operand, so a point used in several
  // additions pays for the product with 2d once.
  fe_add(t, p.Y, p.X); fe_carry(r.YplusX, t);
  fe_sub(t, p.Y, p.X); fe_carry(r.YminusX, t);
  r.Z = p.Z;
  fe_mul(r.T2d, p.T, k25519d2);
}
C25519_INLINE void ge_p1p1_to_p2(ge_p2 &r, const ge_p1p1 &p) {
  // The completed form stands for x = X/Z and y = Y/T. Bringing both over the common denominator Z
  // T gives X T : Y Z : Z T for three multiplications.
  fe_mul(r.X, p.X, p.T);
  fe_mul(r.Y, p.Y, p.Z);
  fe_mul(r.Z, p.Z, p.T);
}
C25519_INLINE void ge_p1p1_to_p3(ge_p3 &r, const ge_p1p1 &p) {
  fe_mul(r.X, p.X, p.T);
  fe_mul(r.Y, p.Y, p.Z);
  fe_mul(r.Z, p.Z, p.T);
  // T = X Y is the one extra product compared with ge_p1p1_to_p2. Additions read T and doublings
  // do not, so the cheaper conversion is used where a doubling comes next.
  fe_mul(r.T, p.X, p.Y);
}
C25519_INLINE void ge_p2_dbl(ge_p1p1 &r, const ge_p2 &p) {
  fe A, B, C, E, t0, t1;
  fe_sq(A, p.X);
  fe_sq(B, p.Y);
  fe_sq(t0, p.Z); fe_add(t1, t0, t0); fe_carry(C, t1);
  // E is (X + Y)^2, and taking A + B = X^2 + Y^2 from it leaves 2 X Y for one squaring instead of
  // a product.
  fe_add(t0, p.X, p.Y); fe_sq(E, t0);
  fe BpA, BmA;
  fe_add(t0, B, A); fe_carry(BpA, t0);
  fe_sub(t0, B, A); fe_carry(BmA, t0);
  fe_sub(t0, E, BpA); fe_carry(r.X, t0);
  r.Y = BpA;
  r.Z = BmA;
  fe_sub(t0, C, BmA); fe_carry(r.T, t0);
}
C25519_INLINE void ge_p3_dbl(ge_p1p1 &r, const ge_p3 &p) {
  ge_p2 q;
  ge_p3_to_p2(q, p);
  ge_p2_dbl(r, q);
}

// r = p + q (sub: p - q) with q cached.
C25519_INLINE void ge_add_sub(ge_p1p1 &r, const ge_p3 &p, const ge_cached &q, bool sub) {
  fe YpX, YmX, A, B, C, D, t;
  fe_add(t, p.Y, p.X); fe_carry(YpX, t);
  fe_sub(t, p.Y, p.X); fe_carry(YmX, t);
  // Negating q exchanges its Y + X and Y - X and flips the sign of T. Subtraction therefore swaps
  // these two factors and, further down, the places of D - C and D + C. The flag selects by a
  // branch, so it must not depend on a secret.
  fe_mul(A, YmX, sub ? q.YplusX : q.YminusX);
  fe_mul(B, YpX, sub ? q.YminusX : q.YplusX);
  fe_mul(C, q.T2d, p.T);
  fe_mul(t, p.Z, q.Z); fe_add(D, t, t); fe_carry(D, D);
  fe_sub(t, B, A); fe_carry(r.X, t);
  fe_add(t, B, A); fe_carry(r.Y, t);
  if (sub) {
    fe_sub(t, D, C); fe_carry(r.Z, t);
    fe_add(t, D, C); fe_carry(r.T, t);
  } else {
    fe_add(t, D, C); fe_carry(r.Z, t);
    fe_sub(t, D, C); fe_carry(r.T, t);
  }
}
// r = p + q (sub: p - q) with q affine precomputed. `sub` is public.
C25519_INLINE void ge_madd_sub(ge_p1p1 &r, const ge_p3 &p, const ge_precomp &q, bool sub) {
  fe YpX, YmX, A, B, C, D, t;
  fe_add(t, p.Y, p.X); fe_carry(YpX, t);
  fe_sub(t, p.Y, p.X); fe_carry(YmX, t);
  fe_mul(A, YmX, sub ? q.yplusx : q.yminusx);
  fe_mul(B, YpX, sub ? q.yminusx : q.yplusx);
  fe_mul(C, q.xy2d, p.T);
  // An affine q has Z = 1, so D = 2 Z needs no multiplication, unlike in ge_add_sub.
  fe_add(D, p.Z, p.Z); fe_carry(D, D);
  fe_sub(t, B, A); fe_carry(r.X, t);
  fe_add(t, B, A); fe_carry(r.Y, t);
  if (sub) {
    fe_sub(t, D, C); fe_carry(r.Z, t);
    fe_add(t, D, C); fe_carry(r.T, t);
  } else {
    fe_add(t, D, C); fe_carry(r.Z, t);
    fe_sub(t, D, C); fe_carry(r.T, t);
  }
}

C25519_INLINE void cmov_precomp(ge_precomp &t, const ge_precomp &u, uint64_t b) {
  fe_cmov(t.yplusx, u.yplusx, b);
  fe_cmov(t.yminusx, u.yminusx, b);
  fe_cmov(t.xy2d, u.xy2d, b);
}

// 1 when b == c (both small), without a branch.
inline uint64_t equal_mask_bit(uint64_t b, uint64_t c) {
  // Equal inputs give 0 - 1, which wraps and sets bit 63. Otherwise the result stays small: for 3
  // and 5, (6 - 1) >> 63 = 0.
  return ((b ^ c) - 1) >> 63;
}

// t = b * row entry (b in [-8, 8]); every entry of the row is read.
C25519_INLINE void table_select(ge_precomp &t, int pos, int8_t b) {
  const uint64_t bnegative = static_cast<uint8_t>(b) >> 7;
  // Absolute value without a branch. For b = -3, bnegative is 1 and the masked term is -3, so babs
  // = -3 - (-6) = 3; for b >= 0 the term is 0.
  const uint64_t babs = static_cast<uint64_t>(static_cast<int64_t>(b) -
                                              ((-static_cast<int64_t>(bnegative) & b) << 1));
  // Digit 0 matches none of the entries 1 to 8, so the neutral point set here remains as the
  // result.
  ge_precomp_0(t);
  for (int j = 0; j < 8; j++) cmov_precomp(t, k25519Precomp[pos][j], equal_mask_bit(babs, j + 1));
  ge_precomp minust;
  // The negated entry is built whatever the sign and then moved in by mask, so the work is the
  // same for both signs.
  minust.yplusx = t.yminusx;
  minust.yminusx = t.yplusx;
  fe n;
  fe_neg(n, t.xy2d);
  fe_carry(minust.xy2d, n);
  cmov_precomp(t, minust, bnegative);
}

}  // namespace

void fe_frombytes_strict(fe &h, const uint8_t s[32]) {
  // The top bit has to be cleared by the caller. Values from p to 2^255 - 1 still pass and are
  // held unreduced, so a caller that must refuse them has to compare the re-encoded bytes.
  QUZLC_CHECK(declassify(s[31] >> 7) == 0);
  uint64_t w[4];
  std::memcpy(w, s, 32);  // little-endian host
  h.v[0] = w[0] & kMask51;
  // Limb 1 starts at bit 51: the top 13 bits of w[0] and the low 38 bits of w[1]. The later limbs
  // straddle the words in the same way.
  h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h.v[4] = (w[3] >> 12) & kMask51;
}

void fe_tobytes(uint8_t s[32], const fe &f) {
  assert_bound(f, kTightBound);
  fe h;
  fe_carry(h, f);
  // q = 1 exactly when h >= p.
  uint64_t q = (h.v[0] + 19) >> 51;
  // The chain follows the carry of h + 19 up to bit 255, which is set just when h >= 2^255 - 19.
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  // Adding 19 and then dropping bit 255 with the last mask subtracts p. For h = p, q is 1 and all
  // limbs become 0; with q = 0 nothing changes.
  h.v[0] += 19 * q;
  h.v[1] += h.v[0] >> 51; h.v[0] &= kMask51;
  h.v[2] += h.v[1] >> 51; h.v[1] &= kMask51;
  h.v[3] += h.v[2] >> 51; h.v[2] &= kMask51;
  h.v[4] += h.v[3] >> 51; h.v[3] &= kMask51;
  h.v[4] &= kMask51;
  uint64_t w[4];
  w[0] = h.v[0] | (h.v[1] << 51);
  w[1] = (h.v[1] >> 13) | (h.v[2] << 38);
  w[2] = (h.v[2] >> 26) | (h.v[3] << 25);
  w[3] = (h.v[3] >> 39) | (h.v[4] << 12);
  std::memcpy(s, w, 32);
}

C25519_INLINE void scalarmult_base_body(ge_p3 &h, const uint8_t a[32]) {
  // A scalar below 2^255 keeps the top digit at 7 or less, so with the incoming carry it is at
  // most 8, the largest digit table_select accepts.
  QUZLC_CHECK(declassify(a[31] >> 7) == 0);
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = a[i] & 15;
    e[2 * i + 1] = (a[i] >> 4) & 15;
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; i++) {
    e[i] += carry;
    // Digits 0 to 15 become -8 to 7 by passing 16 upward: 9 gives carry 1 and digit -7, while 7
    // stays. This lets a row of eight multiples serve every digit.
    carry = static_cast<int8_t>(e[i] + 8);
    carry >>= 4;
    e[i] -= static_cast<int8_t>(carry * 16);
  }
  e[63] += carry;

  ge_p1p1 r;
  ge_p2 s;
  ge_precomp t;
  ge_p3_0(h);
  // Digit i has weight 16^i. Odd digits are added first, the sum is multiplied by 16, then the
  // even digits follow, so both halves share the 32 rows of weight 256^(i/2). For the scalar 0x35:
  // 3 B, then 48 B, then 53 B.
  for (int i = 1; i < 64; i += 2) {
    table_select(t, i / 2, e[i]);
    ge_madd_sub(r, h, t, false);
    ge_p1p1_to_p3(h, r);
  }
  ge_p3_dbl(r, h); ge_p1p1_to_p2(s, r);
  ge_p2_dbl(r, s); ge_p1p1_to_p2(s, r);
  ge_p2_dbl(r, s); ge_p1p1_to_p2(s, r);
  // The fourth doubling goes to the form with T because the next step is an addition; the three
  // before it can do without T.
  ge_p2_dbl(r, s); ge_p1p1_to_p3(h, r);
  for (int i = 0; i < 64; i += 2) {
    table_select(t, i / 2, e[i]);
    ge_madd_sub(r, h, t, false);
    ge_p1p1_to_p3(h, r);
  }
  // The digits give away the scalar, and the temporaries hold entries and sums picked by it.
  ZIDUVUD_cleanse(e, sizeof(e));
  ZIDUVUD_cleanse(&t, sizeof(t));
  ZIDUVUD_cleanse(&r, sizeof(r));
  ZIDUVUD_cleanse(&s, sizeof(s));
}

namespace {
// The body is inlined here, so it is compiled with these instruction sets allowed. Running this on
// a CPU without them can fault, so the form must have been checked beforehand.
__attribute__((target("bmi2,adx"))) void scalarmult_base_mulx(ge_p3 &h, const uint8_t a[32]) {
  scalarmult_base_body(h, a);
}
void scalarmult_base_alt(ge_p3 &h, const uint8_t a[32]) { scalarmult_base_body(h, a); }
}  // namespace

void ge_scalarmult_base_form(ge_p3 &h, const uint8_t a[32], Form form) {
  if (form == Form::kMulx) {
    scalarmult_base_mulx(h, a);
  } else {
    scalarmult_base_alt(h, a);
  }
}

void ge_scalarmult_base(ge_p3 &h, const uint8_t a[32]) { ge_scalarmult_base_form(h, a, current_form()); }

void ge_p3_tobytes(uint8_t s[32], const ge_p3 &h) {
  fe recip, x, y;
  fe_invert(recip, h.Z);
  fe_mul(x, h.X, recip);
  fe_mul(y, h.Y, recip);
  fe_tobytes(s, y);
  // The canonical y is below 2^255, so bit 7 of the last byte is free and the XOR simply stores
  // the sign of x there.
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
  ZIDUVUD_cleanse(&recip, sizeof(recip));
  ZIDUVUD_cleanse(&x, sizeof(x));
  ZIDUVUD_cleanse(&y, sizeof(y));
}

// Returns 1 for a valid encoding and 0 otherwise. h is written from the start, so after a 0 its
// contents are partial and must not be used.
int ge_frombytes_vartime(ge_p3 &h, const uint8_t s[32]) {
  uint8_t masked[32], check[32];
  std::memcpy(masked, s, 32);
  // The sign bit is taken off first, since fe_frombytes_strict checks that it is clear; it is read
  // again from s further down.
  masked[31] &= 0x7f;
  fe_frombytes_strict(h.Y, masked);
  fe_tobytes(check, h.Y);
  if (CRYPTO_memcmp(check, masked, 32) != 0) return 0;  // y >= p
  fe_1(h.Z);
  fe u, v, v3, vxx, t;
  fe_sq(u, h.Y);
  fe_mul(v, u, k25519d);
  fe one;
  fe_1(one);
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2 gives x^2 = u / v. The steps below find a root
  // candidate with one exponentiation and no separate inversion.
  fe_sub(t, u, one); fe_carry(u, t);          // y^2 - 1
  fe_add(t, v, one); fe_carry(v, t);          // d y^2 + 1
  fe_sq(v3, v); fe_mul(v3, v3, v);            // v^3
  fe_sq(h.X, v3); fe_mul(h.X, h.X, v); fe_mul(h.X, h.X, u);  // u v^7
  fe_pow22523(h.X, h.X);
  fe_mul(h.X, h.X, v3); fe_mul(h.X, h.X, u);  // u v^3 (u v^7)^((p-5)/8)
  // For the candidate x, v x^2 = u means it is a root, and v x^2 = -u means it is off by the
  // square root of -1. Anything else shows that u / v has no root, so no point has this y.
  fe_sq(vxx, h.X); fe_mul(vxx, vxx, v);
  fe check_fe;
  fe_sub(t, vxx, u); fe_carry(check_fe, t);
  if (fe_isnonzero(check_fe)) {
    fe_add(t, vxx, u); fe_carry(check_fe, t);
    if (fe_isnonzero(check_fe)) return 0;
    fe_mul(h.X, h.X, k25519sqrtm1);
  }
  if (fe_isnegative(h.X) != (s[31] >> 7)) {
    if (!fe_isnonzero(h.X)) return 0;  // x = 0 with the sign bit set
    fe_neg(t, h.X);
    // The negation left loose limbs, and x must be tight again for later users such as fe_tobytes.
    fe_carry(h.X, t);
  }
  fe_mul(h.T, h.X, h.Y);
  return 1;
}

}  // namespace quzlc::c25519

// ---- Scalars modulo L ----------------------------------------------------

namespace quzlc::c25519 {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kC0 = 0x5812631a5cf5d3edull;  // L = 2^252 + c, c = c1:c0
constexpr uint64_t kC1 = 0x14def9dea2f79cd6ull;
constexpr uint64_t kLow60 = (uint64_t{1} << 60) - 1;

// r -= q c over four words (q c below 2^189); then adds L when that borrowed.
inline void sub_qc_fix(uint64_t r[4], uint64_t q) {
  u128 p0 = (u128)q * kC0;
  u128 p1 = (u128)q * kC1 + (uint64_t)(p0 >> 64);
  // q is below 2^64 and c below 2^125, so the product fits in three words and the fourth is 0.
  const uint64_t m[4] = {(uint64_t)p0, (uint64_t)p1, (uint64_t)(p1 >> 64), 0};
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 d = (u128)r[i] - m[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  // Callers keep the difference at -L or above, so one masked addition of L brings it back to
  // range. The carry out of the last word is dropped because it cancels the earlier borrow.
  const uint64_t mask = 0 - borrow;
  uint64_t carry = 0;
  for (int i = 0; i < 4; i++) {
    u128 s = (u128)r[i] + (kOrder[i] & mask) + carry;
    r[i] = (uint64_t)s;
    carry = (uint64_t)(s >> 64);
  }
}

}  // namespace

// Reduces k little-endian words from the top down, one word at a time, keeping r below L after
// each step. z is written at the end, after the last read of x.
void mod_n25519(uint64_t z[4], size_t k, const uint64_t *x) {
  if (k < 4) {  // public length: below 2^192 already
    uint64_t r[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < k; i++) r[i] = x[i];
    for (int i = 0; i < 4; i++) z[i] = r[i];
    return;
  }
  uint64_t r[4] = {x[k - 4], x[k - 3], x[k - 2], x[k - 1]};
  // 2^252 is -c mod L, so the bits from 252 up (at most 15) are cut off and q0 c is subtracted in
  // their place.
  const uint64_t q0 = r[3] >> 60;
  r[3] &= kLow60;
  sub_qc_fix(r, q0);
  for (size_t i = k - 4; i-- > 0;) {
    // V = r 2^64 + x[i]; estimate the quotient from bits 252 and up.
    const uint64_t hi = r[3] >> 60;  // bit 316 of V
    // r < L may still have bit 252 set, and then the estimate would be 2^64, one more than a word
    // holds. The OR clamps it to 2^64 - 1, and the 2^252 left over goes back into v as hi << 60.
    // Without both changes the quotient would wrap to a small number.
    const uint64_t q = ((r[3] << 4) | (r[2] >> 60)) | (0 - hi);
    uint64_t v[4] = {x[i], r[0], r[1], (r[2] & kLow60) | (hi << 60)};
    sub_qc_fix(v, q);
    for (int j = 0; j < 4; j++) r[j] = v[j];
  }
  for (int i = 0; i < 4; i++) z[i] = r[i];
}

void madd_n25519(uint64_t z[4], const uint64_t x[4], const uint64_t y[4],
                 const uint64_t c[4]) {
  // The accumulator starts with c, so product and sum are formed in one pass. x y + c stays below
  // 2^512 even for full 256-bit inputs.
  uint64_t w[8] = {c[0], c[1], c[2], c[3], 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; j++) {
      // The largest possible value is (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1, so this sum cannot
      // overflow.
      u128 t = (u128)x[i] * y[j] + w[i + j] + carry;
      w[i + j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
    for (int j = i + 4; j < 8 && true; j++) {  // propagate (fixed count)
      u128 t = (u128)w[j] + carry;
      w[j] = (uint64_t)t;
      carry = (uint64_t)(t >> 64);
    }
  }
  mod_n25519(z, 8, w);
  ZIDUVUD_cleanse(w, sizeof(w));
}

}  // namespace quzlc::c25519

// ---- X25519 and the double multiplication --------------------------------

namespace quzlc::c25519 {

C25519_INLINE void ladder_body(uint8_t out[32], const uint8_t e[32], const uint8_t point[32]) {
  uint8_t u[32];
  std::memcpy(u, point, 32);
  // The top bit of the given coordinate is ignored, which also meets the condition of
  // fe_frombytes_strict.
  u[31] &= 0x7f;
  fe x1, x2, z2, x3, z3, tmp0, tmp1, t;
  fe_frombytes_strict(x1, u);
  // The pairs start as the neutral element (1 : 0) and the input point. Their difference stays
  // equal to the input point, which is why x1 appears in each step.
  fe_1(x2);
  fe_0(z2);
  x3 = x1;
  fe_1(z3);
  uint64_t swap = 0;
  // Starts at bit 254, so bit 255 of e has no effect. The other bits are used as given; nothing is
  // clamped here.
  for (int pos = 254; pos >= 0; --pos) {
    const uint64_t b = 1 & (e[pos / 8] >> (pos & 7));
    // The pairs are not swapped back after each step, so a swap is needed when this bit differs
    // from the one before. Bits 1, 1 give swap 1, then 0.
    swap ^= b;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = b;
    fe x3mz3, x3pz3, x2mz2, x2pz2, DA, CB, AA, BB, E;
    // Sums and differences stay loose: the products accept loose operands.
    fe_sub(x3mz3, x3, z3);
    fe_add(x3pz3, x3, z3);
    fe_sub(x2mz2, x2, z2);
    fe_add(x2pz2, x2, z2);
    fe_mul(DA, x3mz3, x2pz2);
    fe_mul(CB, x3pz3, x2mz2);
    fe_sq(AA, x2pz2);
    fe_sq(BB, x2mz2);
    fe_sub(E, AA, BB);
    fe_add(t, DA, CB); fe_sq(x3, t);
    fe_sub(t, DA, CB); fe_sq(tmp0, t); fe_mul(z3, x1, tmp0);
    fe_mul(x2, AA, BB);
    fe_mul121666(tmp1, E);
    // As E = AA - BB, BB + 121666 E equals AA + 121665 E, so z2 comes out as E times that value.
    fe_add(t, BB, tmp1); fe_mul(z2, E, t);
  }
  // swap still holds bit 0 of e, so this undoes the exchange left open by the last step.
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  // A result with z2 = 0 is inverted to 0, so the output is then 32 zero bytes and no error is
  // reported here.
  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_tobytes(out, x2);
  ZIDUVUD_cleanse(&x2, sizeof(x2));
  ZIDUVUD_cleanse(&z2, sizeof(z2));
  ZIDUVUD_cleanse(&x3, sizeof(x3));
  ZIDUVUD_cleanse(&z3, sizeof(z3));
  ZIDUVUD_cleanse(&t, sizeof(t));
  ZIDUVUD_cleanse(&tmp0, sizeof(tmp0));
  ZIDUVUD_cleanse(&tmp1, sizeof(tmp1));
}

namespace {
__attribute__((target("bmi2,adx"))) void ladder_mulx(uint8_t out[32], const uint8_t e[32],
                                                   const uint8_t point[32]) {
  ladder_body(out, e, point);
}
void ladder_alt(uint8_t out[32], const uint8_t e[32], const uint8_t point[32]) {
  ladder_body(out, e, point);
}
}  // namespace

void x25519_ladder_form(uint8_t out[32], const uint8_t e[32], const uint8_t point[32], Form form) {
  if (form == Form::kMulx) {
    ladder_mulx(out, e, point);
  } else {
    ladder_alt(out, e, point);
  }
}

void x25519_ladder(uint8_t out[32], const uint8_t e[32], const uint8_t point[32]) {
  x25519_ladder_form(out, e, point, current_form());
}

void x25519_base(uint8_t out[32], const uint8_t e[32]) {
  ge_p3 A;
  ge_scalarmult_base(A, e);
  fe zplusy, zminusy, inv, t;
  // Uses the fixed-base tables on the Edwards curve and maps the result over with u = (Z + Y) / (Z
  // - Y), which needs no x. e is subject to the check on its top bit in the base multiplication.
  fe_add(t, A.Z, A.Y); fe_carry(zplusy, t);
  fe_sub(t, A.Z, A.Y); fe_carry(zminusy, t);
  fe_invert(inv, zminusy);
  fe_mul(zplusy, zplusy, inv);
  fe_tobytes(out, zplusy);
  ZIDUVUD_cleanse(&A, sizeof(A));
  ZIDUVUD_cleanse(&zplusy, sizeof(zplusy));
  ZIDUVUD_cleanse(&zminusy, sizeof(zminusy));
  ZIDUVUD_cleanse(&inv, sizeof(inv));
  ZIDUVUD_cleanse(&t, sizeof(t));
}

void ge_p3_neg(ge_p3 &h) {
  fe t;
  fe_neg(t, h.X); fe_carry(h.X, t);
  // T equals X Y / Z, so it has to change sign along with X or later additions would be wrong.
  fe_neg(t, h.T); fe_carry(h.T, t);
}

namespace {

// Signed sliding-window recoding: odd digits in [-15, 15] or 0.
void slide(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; i++) r[i] = 1 & (a[i >> 3] >> (i & 7));
  for (int i = 0; i < 256; i++) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; b++) {
      if (!r[i + b]) continue;
      // Absorbs a later bit while the digit stays within 15: bits 1, 1, 1, 1 become the single
      // digit 15 at the lowest place.
      if (r[i] + (r[i + b] << b) <= 15) {
        r[i] = static_cast<int8_t>(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -15) {
        // Subtracts instead and carries 2^(i+b+1) upward. For 31 the digit is 15 after four bits,
        // then 15 - 16 = -1 with a carry to bit 5: -1 + 32.
        r[i] = static_cast<int8_t>(r[i] - (r[i + b] << b));
        // Ripples the carry through bits not yet recoded, which are still 0 or 1. A scalar below
        // 2^255 leaves index 255 free to receive it.
        for (int k = i + b; k < 256; k++) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

void ge_p2_tobytes(uint8_t s[32], const ge_p2 &h) {
  fe recip, x, y;
  fe_invert(recip, h.Z);
  fe_mul(x, h.X, recip);
  fe_mul(y, h.Y, recip);
  fe_tobytes(s, y);
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

}  // namespace

// Encodes a A + b B with B the base point, both scalars sharing one run of doublings. Branches and
// table indices follow the digits, so both scalars must be public.
void ge_double_scalarmult_vartime_tobytes(uint8_t out[32], const uint8_t a[32], const ge_p3 &A,
                                          const uint8_t b[32]) {
  int8_t aslide[256], bslide[256];
  slide(aslide, a);
  slide(bslide, b);
  ge_cached Ai[8];
  ge_p1p1 t;
  ge_p3 u, A2;
  ge_p3_to_cached(Ai[0], A);
  ge_p3_dbl(t, A);
  ge_p1p1_to_p3(A2, t);
  for (int i = 0; i < 7; i++) {
    // Fills Ai with the odd multiples A, 3 A, up to 15 A by adding 2 A each time. A digit d is
    // then found at |d| / 2: 1 at 0, 15 at 7.
    ge_add_sub(t, A2, Ai[i], false);
    ge_p1p1_to_p3(u, t);
    ge_p3_to_cached(Ai[i + 1], u);
  }
  ge_p2 r;
  // If both scalars are zero the main loop does not run and this neutral point is what gets
  // encoded.
  fe_0(r.X); fe_1(r.Y); fe_1(r.Z);
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) i--;
  for (; i >= 0; i--) {
    ge_p2_dbl(t, r);
    if (aslide[i] > 0) {
      // T is computed just when an addition follows; for the many zero digits the cheaper
      // conversion at the end of the loop is enough.
      ge_p1p1_to_p3(u, t);
      ge_add_sub(t, u, Ai[aslide[i] / 2], false);
    } else if (aslide[i] < 0) {
      ge_p1p1_to_p3(u, t);
      ge_add_sub(t, u, Ai[(-aslide[i]) / 2], true);
    }
    if (bslide[i] > 0) {
      ge_p1p1_to_p3(u, t);
      ge_madd_sub(t, u, k25519Bi[bslide[i] / 2], false);
    } else if (bslide[i] < 0) {
      ge_p1p1_to_p3(u, t);
      ge_madd_sub(t, u, k25519Bi[(-bslide[i]) / 2], true);
    }
    ge_p1p1_to_p2(r, t);
  }
  ge_p2_tobytes(out, r);
}

}  // namespace quzlc::c25519

namespace quzlc::c25519 {

// Both bits 8 and 19 of the capability word must be set to choose the MULX form; one of them alone
// gives kAlt.
Form current_form() {
  return (cpucap_word(2) & 0x80100u) == 0x80100u ? Form::kMulx : Form::kAlt;
}

}  // namespace quzlc::c25519

namespace quzlc::c25519 {

void fe_mul_loose(fe &h, const fe &f, const fe &g) { fe_mul(h, f, g); }
void fe_sq_loose(fe &h, const fe &f) { fe_sq(h, f); }

}  // namespace quzlc::c25519

// ---- exported group operations ---------------------------------------------

namespace quzlc::c25519 {
namespace {

// h = a P from 15 precomputed combinations of P, 2^64 P, 2^128 P and
// 2^192 P (entry j - 1: bit k of j selects 2^(64 k) P), constant time.
void scalarmult_small_precomp(ge_p3 &h, const uint8_t a[32], const uint8_t table[15 * 2 * 32]) {
  ge_precomp multiples[15];
  for (int i = 0; i < 15; i++) {
    const uint8_t *bytes = &table[i * 2 * 32];
    fe x, y, t;
    // Each table entry is x followed by y, 32 bytes each with the top bit clear. The point is not
    // checked against the curve equation here.
    fe_frombytes_strict(x, bytes);
    fe_frombytes_strict(y, bytes + 32);
    fe_add(t, y, x); fe_carry(multiples[i].yplusx, t);
    fe_sub(t, y, x); fe_carry(multiples[i].yminusx, t);
    fe_mul(t, x, y);
    fe_mul(multiples[i].xy2d, t, k25519d2);
  }
  ge_p3_0(h);
  for (int i = 63; i >= 0; i--) {
    uint64_t index = 0;
    for (int j = 0; j < 4; j++) {
      const int bit = 64 * j + i;
      // Gathers bit i of each 64-bit quarter of the scalar. If bits i and i + 128 are set, index
      // is 5 and the entry used is P + 2^128 P. Sixty-four rounds thus cover all 256 bits.
      index |= static_cast<uint64_t>((a[bit >> 3] >> (bit & 7)) & 1) << j;
    }
    ge_precomp e;
    ge_precomp_0(e);
    for (uint64_t j = 1; j < 16; j++) cmov_precomp(e, multiples[j - 1], equal_mask_bit(index, j));
    ge_cached cached;
    ge_p1p1 r;
    ge_p3_to_cached(cached, h);
    // Doubles h by adding it to itself; the addition formula also holds for equal points on this
    // curve.
    ge_add_sub(r, h, cached, false);
    ge_p1p1_to_p3(h, r);
    ge_madd_sub(r, h, e, false);
    ge_p1p1_to_p3(h, r);
  }
  ZIDUVUD_cleanse(multiples, sizeof(multiples));
}

C25519_INLINE void cmov_cached(ge_cached &t, const ge_cached &u, uint64_t b) {
  fe_cmov(t.YplusX, u.YplusX, b);
  fe_cmov(t.YminusX, u.YminusX, b);
  fe_cmov(t.Z, u.Z, b);
  fe_cmov(t.T2d, u.T2d, b);
}

// r = a A, constant time: 4-bit windows over a table of 16 multiples.
void scalarmult(ge_p2 &r, const uint8_t a[32], const ge_p3 &A) {
  ge_p2 Ai_p2[8];
  ge_cached Ai[16];
  ge_p1p1 t;
  ge_p3 u;
  // Entry 0 is the neutral point, so a zero nibble goes through the same addition as the others.
  fe_1(Ai[0].YplusX); fe_1(Ai[0].YminusX); fe_1(Ai[0].Z); fe_0(Ai[0].T2d);
  ge_p3_to_cached(Ai[1], A);
  ge_p3_to_p2(Ai_p2[1], A);
  // In pairs: i A by doubling, then (i + 1) A = i A + A. Written so, the
  // compiler sees that the addition reads what the doubling wrote.
  for (int i = 2; i < 16; i += 2) {
    ge_p2_dbl(t, Ai_p2[i / 2]);
    ge_p1p1_to_p3(u, t);
    ge_p3_to_cached(Ai[i], u);
    // A doubling reads entry i / 2, at most 7, so the forms without T are kept just for indices
    // below 8.
    if (i < 8) ge_p1p1_to_p2(Ai_p2[i], t);
    ge_add_sub(t, u, Ai[1], false);
    ge_p1p1_to_p3(u, t);
    ge_p3_to_cached(Ai[i + 1], u);
    if (i + 1 < 8) ge_p1p1_to_p2(Ai_p2[i + 1], t);
  }
  fe_0(r.X); fe_1(r.Y); fe_1(r.Z);
  for (int i = 0; i < 32; i++) {
    for (int half = 0; half < 2; half++) {
      // Runs from the last byte down, high nibble first, so each new nibble enters after the sum
      // so far is multiplied by 16.
      const uint8_t nibble = static_cast<uint8_t>((a[31 - i] >> (4 - 4 * half)) & 15);
      ge_p2_dbl(t, r); ge_p1p1_to_p2(r, t);
      ge_p2_dbl(t, r); ge_p1p1_to_p2(r, t);
      ge_p2_dbl(t, r); ge_p1p1_to_p2(r, t);
      ge_p2_dbl(t, r); ge_p1p1_to_p3(u, t);
      ge_cached selected;
      fe_1(selected.YplusX); fe_1(selected.YminusX); fe_1(selected.Z); fe_0(selected.T2d);
      // Reads all sixteen entries whatever the nibble, so the memory access pattern does not show
      // it.
      for (uint64_t j = 0; j < 16; j++) cmov_cached(selected, Ai[j], equal_mask_bit(nibble, j));
      ge_add_sub(t, u, selected, false);
      ge_p1p1_to_p2(r, t);
    }
  }
}

}  // namespace
}  // namespace quzlc::c25519

extern "C" {

using namespace quzlc::c25519;

// These wrappers give the C++ routines C linkage. They dereference their pointers directly, so
// null is not allowed, and the conditions on scalars and limbs are those of the routines they
// call.
void x25519_ge_p3_to_cached(ge_cached *r, const ge_p3 *p) { ge_p3_to_cached(*r, *p); }
void x25519_ge_p1p1_to_p2(ge_p2 *r, const ge_p1p1 *p) { ge_p1p1_to_p2(*r, *p); }
void x25519_ge_p1p1_to_p3(ge_p3 *r, const ge_p1p1 *p) { ge_p1p1_to_p3(*r, *p); }
void x25519_ge_add(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q) { ge_add_sub(*r, *p, *q, false); }
void x25519_ge_sub(ge_p1p1 *r, const ge_p3 *p, const ge_cached *q) { ge_add_sub(*r, *p, *q, true); }
void x25519_ge_tobytes(uint8_t s[32], const ge_p2 *h) { ge_p2_tobytes(s, *h); }
int x25519_ge_frombytes_vartime(ge_p3 *h, const uint8_t s[32]) {
  return ge_frombytes_vartime(*h, s);
}
void x25519_ge_scalarmult_base(ge_p3 *h, const uint8_t a[32]) { ge_scalarmult_base(*h, a); }
void x25519_ge_scalarmult_small_precomp(ge_p3 *h, const uint8_t a[32],
                                        const uint8_t precomp_table[15 * 2 * 32]) {
  scalarmult_small_precomp(*h, a, precomp_table);
}
void x25519_ge_scalarmult(ge_p2 *r, const uint8_t a[32], const ge_p3 *A) { scalarmult(*r, a, *A); }

}  // extern "C"
