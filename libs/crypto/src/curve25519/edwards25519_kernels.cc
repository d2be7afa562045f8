// Word kernels on edwards25519 (and its Montgomery twin): fixed-base
// multiplication for X25519 public values and for Ed25519, double-scalar
// multiplication for verification, point encoding and decoding.
//
// Each kernel is one always-inlined body instantiated twice: under
// target("bmi2,adx") (MULX and the two carry chains) and for the base
// instruction set (the `_alt` names). Both compute the same words step for
// step and read byte-identical copies of their tables.
//
// Constant time: no branch and no memory address depends on a scalar or a
// point. Table look-ups read every entry of the window's block and keep one
// by masks; digit signs act through masks; the only branches are the fixed
// window loops and the inversion's pass counter.
#include <quzlc/mem.h>

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "curve25519/divstep.h"
#include "curve25519/field64.h"
#include "curve25519/internal.h"

extern "C" {

// The tables: element words fully reduced, written by
// tools/make_curve25519_tables.py --kernel-tables (the file comments give
// each table's rule). One copy per form.
alignas(64) const uint64_t curve25519_x25519base_constant[kFixedBaseTableWords] = {
#include "curve25519/x25519base_table.inc"
};
alignas(64) const uint64_t curve25519_x25519base_alt_constant[kFixedBaseTableWords] = {
#include "curve25519/x25519base_table.inc"
};
alignas(64) const uint64_t edwards25519_scalarmulbase_constant[kFixedBaseTableWords] = {
#include "curve25519/scalarmulbase_table.inc"
};
alignas(64) const uint64_t edwards25519_scalarmulbase_alt_constant[kFixedBaseTableWords] = {
#include "curve25519/scalarmulbase_table.inc"
};
alignas(64) const uint64_t edwards25519_scalarmuldouble_constant[kDoubleTableWords] = {
#include "curve25519/scalarmuldouble_table.inc"
};
alignas(64) const uint64_t edwards25519_scalarmuldouble_alt_constant[kDoubleTableWords] = {
#include "curve25519/scalarmuldouble_table.inc"
};

}  // extern "C"

namespace {

using namespace quzlc::f25519;

// Extended point (X : Y : Z : T), x = X/Z, y = Y/Z, x y = T/Z.
struct Ext {
  W4 x, y, z, t;
};
// Table entry: (y - x, y + x, 2 d x y) of an affine point, or (x, y, x y)
// for the initial entries of the fixed-base tables.
struct Pre {
  W4 a, b, c;
};

constexpr W4 kOne{{1, 0, 0, 0}};
// 2 d mod p.
constexpr W4 k2d{{0xebd69b9426b2f159ull, 0x00e0149a8283b156ull, 0x198e80f2eef3d130ull,
                  0x2406d9dc56dffce7ull}};
// d mod p.
constexpr W4 kD{{0x75eb4dca135978a3ull, 0x00700a4d4141d8abull, 0x8cc740797779e898ull,
                 0x52036cee2b6ffe73ull}};
// 2^((p - 1) / 4), a square root of -1.
constexpr W4 kSqrtM1{{0xc4ee1b274a0ea0b0ull, 0x2f431806ad2fe478ull, 0x2b4d00993dfbd7a7ull,
                      0x2b8324804fc1df0bull}};

F64_INLINE Pre load_pre(const uint64_t *e) { return Pre{load4(e), load4(e + 4), load4(e + 8)}; }

// Entry `mag` (1 to 8) of an 8-entry table of kWords-word entries, or the
// given neutral entry for 0: every entry is read whole and kept by a mask
// (SSE2, part of the base instruction set, so both forms use it).
template <int kWords>
F64_INLINE void select_entry(uint64_t out[kWords], const uint64_t *table, uint64_t mag,
                             const uint64_t *neutral) {
  static_assert(kWords % 2 == 0);
  __m128i r[kWords / 2];
  const __m128i m0 = _mm_set1_epi64x(static_cast<long long>(quzlc::value_barrier(eq_mask(mag, 0))));
  for (int i = 0; i < kWords / 2; i++) {
    r[i] = _mm_and_si128(m0, _mm_loadu_si128(reinterpret_cast<const __m128i *>(neutral + 2 * i)));
  }
  for (uint64_t j = 1; j <= 8; j++) {
    const __m128i m =
        _mm_set1_epi64x(static_cast<long long>(quzlc::value_barrier(eq_mask(mag, j))));
    const uint64_t *e = table + kWords * (j - 1);
    for (int i = 0; i < kWords / 2; i++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e + 2 * i));
      r[i] = _mm_or_si128(r[i], _mm_and_si128(m, v));
    }
  }
  for (int i = 0; i < kWords / 2; i++) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), r[i]);
  }
}

// Entry `mag` of an 8-entry block of 12-word entries; (1, 1, 0) for 0.
F64_INLINE Pre select_block(const uint64_t *block, uint64_t mag) {
  static constexpr uint64_t kNeutral[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  uint64_t r[12];
  select_entry<12>(r, block, mag, kNeutral);
  return load_pre(r);
}

F64_INLINE void cswap(W4 &a, W4 &b, uint64_t m) {
  for (int i = 0; i < 4; i++) {
    const uint64_t t = m & (a.w[i] ^ b.w[i]);
    a.w[i] ^= t;
    b.w[i] ^= t;
  }
}

// Mixed addition of a (y - x, y + x, 2 d x y) entry: 7 products, complete
// on edwards25519 (also for the neutral entry).
template <bool M>
F64_INLINE void madd(Ext &p, const Pre &m) {
  const W4 d = add(p.z, p.z);
  const W4 ymx = sub(p.y, p.x), ypx = add(p.y, p.x);
  const W4 c = fmul<M>(m.c, p.t), r = fmul<M>(m.a, ymx), s = fmul<M>(m.b, ypx);
  const W4 f = sub(d, c), g = add(d, c), e = sub(s, r), h = add(r, s);
  p.z = fmul<M>(g, f);
  p.x = fmul<M>(f, e);
  p.y = fmul<M>(g, h);
  p.t = fmul<M>(h, e);
}

template <bool M>
F64_INLINE W4 mul_reduced(const W4 &a, const W4 &b) {
  const W4 r = fmul<M>(a, b);
  W4 o;
  quzlc::divstep::reduce_p25519(o.w, r.w);
  return o;
}

template <bool kMulx>
F64_INLINE W4 invert(const W4 &z) {
  W4 o;
  if (kMulx) {
    quzlc::c25519::inverse_p25519_mulx(o.w, z.w);
  } else {
    quzlc::c25519::inverse_p25519_alt(o.w, z.w);
  }
  return o;
}

// Signed 4-bit digit of a window: v = nibble + carry; for v >= 9 the digit
// is v - 16 (magnitude 16 - v, carry 1 to the next window).
F64_INLINE uint64_t signed_digit(uint64_t nibble, uint64_t &carry, uint64_t &neg_mask) {
  const uint64_t v = nibble + carry;
  carry = (v + 7) >> 4;
  neg_mask = 0 - carry;
  return (v & ~neg_mask) | ((16 - v) & neg_mask);
}

// ---- X25519 fixed base ----------------------------------------------------

template <bool kMulx>
F64_INLINE void x25519base_body(uint64_t res[4], const uint64_t scalar[4],
                                const uint64_t *table) {
  uint64_t k[4] = {scalar[0], scalar[1], scalar[2], scalar[3] & 0x3fffffffffffffffull};
  // Bit 254 is implied by both initial entries; bit 3 picks between them.
  const uint64_t first = 0 - ((k[0] >> 3) & 1);
  uint64_t e[12];
  for (int i = 0; i < 12; i++) e[i] = (table[i] & ~first) | (table[12 + i] & first);
  Ext acc{load4(e), load4(e + 4), kOne, load4(e + 8)};
  uint64_t carry = 0;
  for (int j = 0; j < 63; j++) {
    const int pos = 4 + 4 * j;
    uint64_t neg;
    const uint64_t mag = signed_digit((k[pos >> 6] >> (pos & 63)) & 15, carry, neg);
    Pre m = select_block(table + 24 + 96 * j, mag);
    cswap(m.a, m.b, neg);
    m.c = select(m.c, neg_reduced(m.c), neg);
    madd<kMulx>(acc, m);
  }
  // u = (1 + y) / (1 - y) = (X + T) / (X - T).
  const W4 n = add(acc.x, acc.t), d = sub(acc.x, acc.t);
  const W4 u = mul_reduced<kMulx>(n, invert<kMulx>(d));
  for (int i = 0; i < 4; i++) res[i] = u.w[i];
  ZIDUVUD_cleanse(k, sizeof(k));
}

// ---- edwards25519 fixed base ----------------------------------------------

// State of one fixed-base multiplication: the recoded scalar |k1|, its
// sign, the digit carry and the accumulator.
struct BaseMul {
  uint64_t k[4];
  uint64_t neg, carry;
  Ext acc;
};

F64_INLINE void base_start(BaseMul &st, const uint64_t scalar[4], const uint64_t *table) {
  // k1 = k - q n with q the top four bits: (k mod 2^252) - q c, then its
  // absolute value and sign (-2^252 < k1 < 2^252).
  const uint64_t q = scalar[3] >> 60;
  uint64_t *k = st.k;
  k[0] = scalar[0], k[1] = scalar[1], k[2] = scalar[2], k[3] = scalar[3] & 0x0fffffffffffffffull;
  const u128 qc0 = static_cast<u128>(q) * quzlc::c25519::kOrder[0];
  const u128 qc1 = static_cast<u128>(q) * quzlc::c25519::kOrder[1] + (qc0 >> 64);
  unsigned char b = sbb(0, k[0], static_cast<uint64_t>(qc0), &k[0]);
  b = sbb(b, k[1], static_cast<uint64_t>(qc1), &k[1]);
  b = sbb(b, k[2], static_cast<uint64_t>(qc1 >> 64), &k[2]);
  sbb(b, k[3], 0, &k[3]);
  const uint64_t neg = 0 - (k[3] >> 63);
  for (int i = 0; i < 4; i++) k[i] ^= neg;
  unsigned char c = adc(0, k[0], neg & 1, &k[0]);
  c = adc(c, k[1], 0, &k[1]);
  c = adc(c, k[2], 0, &k[2]);
  adc(c, k[3], 0, &k[3]);
  st.neg = neg;
  st.carry = 0;

  const uint64_t top = 0 - ((k[3] >> 59) & 1);
  k[3] &= ~(uint64_t{1} << 59);
  uint64_t e[12];
  for (int i = 0; i < 12; i++) e[i] = (table[i] & ~top) | (table[12 + i] & top);
  st.acc = Ext{load4(e), load4(e + 4), kOne, load4(e + 8)};
}

template <bool M>
F64_INLINE void base_window(BaseMul &st, int i, const uint64_t *table) {
  const int pos = 4 * i;
  uint64_t dneg;
  const uint64_t mag = signed_digit((st.k[pos >> 6] >> (pos & 63)) & 15, st.carry, dneg);
  Pre m = select_block(table + 24 + 96 * i, mag);
  cswap(m.a, m.b, dneg);
  m.c = select(m.c, neg_reduced(m.c), dneg);
  madd<M>(st.acc, m);
}

F64_INLINE void base_end(BaseMul &st) {
  st.acc.x = select(st.acc.x, neg2p(st.acc.x), st.neg);
  ZIDUVUD_cleanse(st.k, sizeof(st.k));
}

// (k mod n) B in extended coordinates, before the inversion.
template <bool M>
F64_INLINE Ext scalarmulbase_ext(const uint64_t scalar[4], const uint64_t *table) {
  BaseMul st;
  base_start(st, scalar, table);
  for (int i = 0; i < 63; i++) base_window<M>(st, i, table);
  base_end(st);
  return st.acc;
}

template <bool kMulx>
F64_INLINE void scalarmulbase_body(uint64_t res[8], const uint64_t scalar[4],
                                   const uint64_t *table) {
  Ext acc = scalarmulbase_ext<kMulx>(scalar, table);
  const W4 zi = invert<kMulx>(acc.z);
  const W4 x = mul_reduced<kMulx>(acc.x, zi), y = mul_reduced<kMulx>(acc.y, zi);
  for (int i = 0; i < 4; i++) res[i] = x.w[i], res[4 + i] = y.w[i];
  ZIDUVUD_cleanse(&acc, sizeof(acc));
}

// Two fixed-base products sharing one inversion (Montgomery's trick): the
// public key check and the nonce point of signing. Same words as two calls.
// The two run window by window side by side: their independent products
// fill each other's latencies.
template <bool kMulx>
F64_INLINE void scalarmulbase_pair_body(uint64_t res1[8], const uint64_t k1[4],
                                        uint64_t res2[8], const uint64_t k2[4],
                                        const uint64_t *table) {
  BaseMul s1, s2;
  base_start(s1, k1, table);
  base_start(s2, k2, table);
  for (int i = 0; i < 63; i++) {
    base_window<kMulx>(s1, i, table);
    base_window<kMulx>(s2, i, table);
  }
  base_end(s1);
  base_end(s2);
  Ext &a = s1.acc, &b = s2.acc;
  const W4 inv = invert<kMulx>(fmul<kMulx>(a.z, b.z));
  const W4 za = fmul<kMulx>(inv, b.z), zb = fmul<kMulx>(inv, a.z);
  const W4 xa = mul_reduced<kMulx>(a.x, za), ya = mul_reduced<kMulx>(a.y, za);
  const W4 xb = mul_reduced<kMulx>(b.x, zb), yb = mul_reduced<kMulx>(b.y, zb);
  for (int i = 0; i < 4; i++) {
    res1[i] = xa.w[i], res1[4 + i] = ya.w[i];
    res2[i] = xb.w[i], res2[4 + i] = yb.w[i];
  }
  ZIDUVUD_cleanse(&a, sizeof(a));
  ZIDUVUD_cleanse(&b, sizeof(b));
}

// ---- edwards25519 double-scalar multiplication ----------------------------

// 2 P with all four coordinates (T of the input is not read).
template <bool M>
F64_INLINE Ext epdouble(const Ext &p) {
  W4 s = add(p.x, p.y);
  W4 c = fsqr<M>(p.z);
  const W4 a = fsqr<M>(p.x), b = fsqr<M>(p.y);
  c = add(c, c);
  s = fsqr<M>(s);
  const W4 h = add(a, b), g = sub(a, b);
  const W4 f = add(c, g), e = sub(h, s);
  return Ext{fmul<M>(f, e), fmul<M>(h, g), fmul<M>(g, f), fmul<M>(h, e)};
}

// 2 P without T (the result only feeds another doubling).
template <bool M>
F64_INLINE Ext pdouble(const Ext &p) {
  W4 s = add(p.x, p.y);
  W4 c = fsqr<M>(p.z);
  const W4 a = fsqr<M>(p.x), b = fsqr<M>(p.y);
  c = add(c, c);
  s = fsqr<M>(s);
  const W4 h = add(a, b), g = sub(a, b);
  const W4 f = add(c, g), e = sub(h, s);
  return Ext{fmul<M>(f, e), fmul<M>(h, g), fmul<M>(g, f), p.t};
}

template <bool M>
F64_INLINE Ext epadd(const Ext &p, const Ext &q) {
  const W4 t = fmul<M>(p.t, q.t);
  const W4 ymx1 = sub(p.y, p.x), ymx2 = sub(q.y, q.x);
  const W4 ypx1 = add(p.y, p.x), ypx2 = add(q.y, q.x);
  const W4 z = add(q.z, q.z);
  const W4 a = fmul<M>(ymx1, ymx2), b = fmul<M>(ypx1, ypx2);
  const W4 c = fmul<M>(t, k2d), dd = fmul<M>(p.z, z);
  const W4 e = sub(b, a), h = add(a, b), f = sub(dd, c), g = add(c, dd);
  return Ext{fmul<M>(e, f), fmul<M>(h, g), fmul<M>(f, g), fmul<M>(e, h)};
}

template <bool M>
F64_INLINE Ext pepadd(const Ext &p, const Pre &q) {
  const W4 z = add(p.z, p.z);
  const W4 ymx1 = sub(p.y, p.x), ypx1 = add(p.x, p.y);
  const W4 c = fmul<M>(p.t, q.c);
  const W4 a = fmul<M>(q.a, ymx1), b = fmul<M>(q.b, ypx1);
  const W4 f = sub(z, c), g = add(z, c), e = sub(b, a), h = add(a, b);
  return Ext{fmul<M>(f, e), fmul<M>(g, h), fmul<M>(f, g), fmul<M>(e, h)};
}

// r = s + W (or s + W - 8n when the top word exceeds 2^63), W the number
// whose 63 low hexadecimal digits are 8: digits r_i - 8 in [-8, 7] below
// the top one, the top digit in [0, 8].
F64_INLINE void recode(uint64_t r[4], const uint64_t s[4]) {
  static constexpr uint64_t kW[4] = {0x8888888888888888ull, 0x8888888888888888ull,
                                     0x8888888888888888ull, 0x0888888888888888ull};
  static constexpr uint64_t kW8n[4] = {0xc7f56fb5a0d9e920ull, 0xe190b99370cba1d5ull,
                                       0x8888888888888887ull, 0x8888888888888888ull};
  unsigned long long scratch;
  const uint64_t big = 0 - static_cast<uint64_t>(_subborrow_u64(0, uint64_t{1} << 63, s[3],
                                                                &scratch));
  uint64_t a[4];
  for (int i = 0; i < 4; i++) a[i] = (kW[i] & ~big) | (kW8n[i] & big);
  unsigned char c = adc(0, s[0], a[0], &r[0]);
  c = adc(c, s[1], a[1], &r[1]);
  c = adc(c, s[2], a[2], &r[2]);
  adc(c, s[3], a[3], &r[3]);
}

F64_INLINE uint64_t nibble(const uint64_t r[4], int pos) { return (r[pos >> 6] >> (pos & 63)) & 15; }

// Both coordinates below 2p: v - 2p when v >= 2^256 - 38.
F64_INLINE W4 prepare(const uint64_t *v) {
  W4 t;
  unsigned char c = adc(0, v[0], 38, &t.w[0]);
  c = adc(c, v[1], 0, &t.w[1]);
  c = adc(c, v[2], 0, &t.w[2]);
  c = adc(c, v[3], 0, &t.w[3]);
  return select(load4(v), t, 0 - static_cast<uint64_t>(c));
}

F64_INLINE Ext select_ext(const Ext tab[8], uint64_t mag) {
  static_assert(sizeof(Ext) == 16 * sizeof(uint64_t));
  static constexpr uint64_t kNeutral[16] = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  uint64_t r[16];
  select_entry<16>(r, tab[0].x.w, mag, kNeutral);
  return Ext{load4(r), load4(r + 4), load4(r + 8), load4(r + 12)};
}

// Digit of r at a position below 252: magnitude, and an all-ones mask when
// negative (r_i < 8).
F64_INLINE uint64_t low_digit(const uint64_t r[4], int pos, uint64_t &neg) {
  const uint64_t d = nibble(r, pos) - 8;
  neg = 0 - (d >> 63);
  return (d ^ neg) - neg;
}

template <bool kMulx>
F64_INLINE void scalarmuldouble_body(uint64_t res[8], const uint64_t scalar[4],
                                     const uint64_t point[8], const uint64_t bscalar[4],
                                     const uint64_t *table) {
  uint64_t rs[4], rb[4];
  recode(rs, scalar);
  recode(rb, bscalar);
  Ext tab[8];
  tab[0].x = prepare(point);
  tab[0].y = prepare(point + 4);
  tab[0].z = kOne;
  tab[0].t = fmul<kMulx>(tab[0].x, tab[0].y);
  tab[1] = epdouble<kMulx>(tab[0]);
  tab[2] = epadd<kMulx>(tab[0], tab[1]);
  tab[3] = epdouble<kMulx>(tab[1]);
  tab[4] = epadd<kMulx>(tab[0], tab[3]);
  tab[5] = epdouble<kMulx>(tab[2]);
  tab[6] = epadd<kMulx>(tab[0], tab[5]);
  tab[7] = epdouble<kMulx>(tab[3]);

  Ext acc = pepadd<kMulx>(select_ext(tab, nibble(rs, 252)), select_block(table, nibble(rb, 252)));
  for (int pos = 248; pos >= 0; pos -= 4) {
    acc = pdouble<kMulx>(acc);
    uint64_t bneg, pneg;
    Pre cs = select_block(table, low_digit(rb, pos, bneg));
    cswap(cs.a, cs.b, bneg);
    cs.c = select(cs.c, neg2p(cs.c), bneg);
    Ext ps = select_ext(tab, low_digit(rs, pos, pneg));
    ps.x = select(ps.x, neg2p(ps.x), pneg);
    ps.t = select(ps.t, neg2p(ps.t), pneg);
    acc = pdouble<kMulx>(acc);
    ps = pepadd<kMulx>(ps, cs);
    acc = pdouble<kMulx>(acc);
    acc = epdouble<kMulx>(acc);
    acc = epadd<kMulx>(acc, ps);
  }
  const W4 zi = invert<kMulx>(acc.z);
  const W4 x = mul_reduced<kMulx>(acc.x, zi), y = mul_reduced<kMulx>(acc.y, zi);
  for (int i = 0; i < 4; i++) res[i] = x.w[i], res[4 + i] = y.w[i];
}

// ---- decoding ---------------------------------------------------------------

template <bool M>
F64_INLINE W4 nsqr_reduced(W4 x, int n) {
  for (int i = 0; i < n; i++) x = fsqr<M>(x);
  W4 o;
  quzlc::divstep::reduce_p25519(o.w, x.w);
  return o;
}

F64_INLINE uint64_t is_zero_mask(const W4 &v) {
  const uint64_t any = v.w[0] | v.w[1] | v.w[2] | v.w[3];
  return ((any | (0 - any)) >> 63) - 1;
}

F64_INLINE uint64_t equal_mask(const W4 &a, const W4 &b) {
  W4 d;
  for (int i = 0; i < 4; i++) d.w[i] = a.w[i] ^ b.w[i];
  return is_zero_mask(d);
}

template <bool M>
F64_INLINE uint64_t decode_body(uint64_t z[8], const uint8_t c[32]) {
  W4 y;
  std::memcpy(y.w, c, 32);
  const uint64_t s = y.w[3] >> 63;
  y.w[3] &= 0x7fffffffffffffffull;
  // y >= p exactly when y + 19 reaches 2^255.
  W4 t19;
  unsigned char cy = adc(0, y.w[0], 19, &t19.w[0]);
  cy = adc(cy, y.w[1], 0, &t19.w[1]);
  cy = adc(cy, y.w[2], 0, &t19.w[2]);
  adc(cy, y.w[3], 0, &t19.w[3]);
  uint64_t bad = t19.w[3] >> 63;

  const W4 y2 = nsqr_reduced<M>(y, 1);
  // u = y^2 - 1 as y2 + p - 1: y2 - 20 with bit 255 flipped.
  W4 u;
  unsigned char bw = sbb(0, y2.w[0], 20, &u.w[0]);
  bw = sbb(bw, y2.w[1], 0, &u.w[1]);
  bw = sbb(bw, y2.w[2], 0, &u.w[2]);
  sbb(bw, y2.w[3], 0, &u.w[3]);
  u.w[3] ^= uint64_t{1} << 63;
  // v = d y^2 + 1 (the product reduced, the 1 added without reduction).
  W4 v = mul_reduced<M>(kD, y2);
  cy = adc(0, v.w[0], 1, &v.w[0]);
  cy = adc(cy, v.w[1], 0, &v.w[1]);
  cy = adc(cy, v.w[2], 0, &v.w[2]);
  adc(cy, v.w[3], 0, &v.w[3]);
  const W4 w = mul_reduced<M>(u, v);

  // r = w^(2^252 - 3).
  W4 a = mul_reduced<M>(nsqr_reduced<M>(w, 1), w);      // 3
  a = mul_reduced<M>(nsqr_reduced<M>(a, 2), a);          // 15
  W4 cc = mul_reduced<M>(nsqr_reduced<M>(a, 1), w);      // 2^5 - 1
  a = mul_reduced<M>(nsqr_reduced<M>(cc, 5), cc);        // 2^10 - 1
  a = mul_reduced<M>(nsqr_reduced<M>(a, 10), a);         // 2^20 - 1
  cc = mul_reduced<M>(nsqr_reduced<M>(a, 5), cc);        // 2^25 - 1
  a = mul_reduced<M>(nsqr_reduced<M>(cc, 25), cc);       // 2^50 - 1
  a = mul_reduced<M>(nsqr_reduced<M>(a, 50), a);         // 2^100 - 1
  cc = mul_reduced<M>(nsqr_reduced<M>(a, 25), cc);       // 2^125 - 1
  cc = mul_reduced<M>(nsqr_reduced<M>(cc, 125), cc);     // 2^250 - 1
  const W4 r = mul_reduced<M>(nsqr_reduced<M>(cc, 2), w);  // 2^252 - 3
  const W4 t = mul_reduced<M>(nsqr_reduced<M>(r, 1), w);   // 2^253 - 5 = (p - 1) / 4 + ...
  W4 x = mul_reduced<M>(u, r);

  static constexpr W4 kPm1{{0xffffffffffffffecull, ~0ull, ~0ull, 0x7fffffffffffffffull}};
  const uint64_t t0 = is_zero_mask(t), t1 = equal_mask(t, kOne), tm1 = equal_mask(t, kPm1);
  x = select(mul_reduced<M>(x, kSqrtM1), x, t0 | t1);
  bad |= 1 & ~(t0 | t1 | tm1);

  const uint64_t xz = is_zero_mask(x);
  const uint64_t flip = (0 - ((x.w[0] & 1) ^ s)) & ~xz;
  x = select(x, neg_reduced(x), flip);
  bad |= s & xz & 1;

  for (int i = 0; i < 4; i++) z[i] = x.w[i], z[4 + i] = y.w[i];
  return bad;
}

}  // namespace

namespace quzlc::c25519 {

__attribute__((target("bmi2,adx"))) static void scalarmulbase_pair_mulx(
    uint64_t res1[8], const uint64_t k1[4], uint64_t res2[8], const uint64_t k2[4]) {
  scalarmulbase_pair_body<true>(res1, k1, res2, k2, edwards25519_scalarmulbase_constant);
}

void scalarmulbase_pair(uint64_t res1[8], const uint64_t k1[4], uint64_t res2[8],
                        const uint64_t k2[4], Form form) {
  if (form == Form::kMulx) {
    scalarmulbase_pair_mulx(res1, k1, res2, k2);
  } else {
    scalarmulbase_pair_body<false>(res1, k1, res2, k2, edwards25519_scalarmulbase_alt_constant);
  }
}

}  // namespace quzlc::c25519

extern "C" {

__attribute__((target("bmi2,adx"))) void curve25519_x25519base(uint64_t res[4],
                                                                const uint64_t scalar[4]) {
  x25519base_body<true>(res, scalar, curve25519_x25519base_constant);
}
void curve25519_x25519base_alt(uint64_t res[4], const uint64_t scalar[4]) {
  x25519base_body<false>(res, scalar, curve25519_x25519base_alt_constant);
}
void curve25519_x25519base_byte(uint8_t res[32], const uint8_t scalar[32]) {
  uint64_t r[4], s[4];
  std::memcpy(s, scalar, 32);
  curve25519_x25519base(r, s);
  std::memcpy(res, r, 32);
  ZIDUVUD_cleanse(s, sizeof(s));
}
void curve25519_x25519base_byte_alt(uint8_t res[32], const uint8_t scalar[32]) {
  uint64_t r[4], s[4];
  std::memcpy(s, scalar, 32);
  curve25519_x25519base_alt(r, s);
  std::memcpy(res, r, 32);
  ZIDUVUD_cleanse(s, sizeof(s));
}

__attribute__((target("bmi2,adx"))) void edwards25519_scalarmulbase(uint64_t res[8],
                                                                     const uint64_t scalar[4]) {
  scalarmulbase_body<true>(res, scalar, edwards25519_scalarmulbase_constant);
}
void edwards25519_scalarmulbase_alt(uint64_t res[8], const uint64_t scalar[4]) {
  scalarmulbase_body<false>(res, scalar, edwards25519_scalarmulbase_alt_constant);
}

__attribute__((target("bmi2,adx"))) void edwards25519_scalarmuldouble(
    uint64_t res[8], const uint64_t scalar[4], const uint64_t point[8],
    const uint64_t bscalar[4]) {
  scalarmuldouble_body<true>(res, scalar, point, bscalar, edwards25519_scalarmuldouble_constant);
}
void edwards25519_scalarmuldouble_alt(uint64_t res[8], const uint64_t scalar[4],
                                      const uint64_t point[8], const uint64_t bscalar[4]) {
  scalarmuldouble_body<false>(res, scalar, point, bscalar,
                              edwards25519_scalarmuldouble_alt_constant);
}

void edwards25519_encode(uint8_t z[32], const uint64_t p[8]) {
  uint64_t w[4] = {p[4], p[5], p[6], (p[7] & 0x7fffffffffffffffull) | (p[0] << 63)};
  std::memcpy(z, w, 32);
}

__attribute__((target("bmi2,adx"))) uint64_t edwards25519_decode(uint64_t z[8],
                                                                  const uint8_t c[32]) {
  return decode_body<true>(z, c);
}
uint64_t edwards25519_decode_alt(uint64_t z[8], const uint8_t c[32]) {
  return decode_body<false>(z, c);
}

void bignum_neg_p25519(uint64_t z[4], const uint64_t x[4]) {
  const uint64_t any = x[0] | x[1] | x[2] | x[3];
  const uint64_t m = 0 - ((any | (0 - any)) >> 63);
  static constexpr uint64_t kP2[4] = {0xffffffffffffffedull, ~0ull, ~0ull, ~0ull};
  uint64_t o[4];
  unsigned char b = sbb(0, kP2[0] & m, x[0], &o[0]);
  b = sbb(b, kP2[1] & m, x[1], &o[1]);
  b = sbb(b, kP2[2] & m, x[2], &o[2]);
  sbb(b, kP2[3] & m, x[3], &o[3]);
  o[3] &= 0x7fffffffffffffffull;
  for (int i = 0; i < 4; i++) z[i] = o[i];
}

}  // extern "C"
