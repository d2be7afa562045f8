// Constant-time modular inversion by divsteps (Bernstein-Yang safegcd, the
// variant whose counter starts at one half and is kept doubled, so it is
// always odd). The engine works for any odd modulus: passes of 59 divsteps
// are summarised in a 2x2 matrix computed from the low words alone, then
// applied to the full-width f and g. The modular update of u and v is the
// only modulus-specific part; p = 2^255 - 19 is provided here.
//
// Everything is header-only and always inlined so that each kernel that
// ends in an inversion carries its own copy, compiled for its instruction
// set. No branch and no memory index depends on the values.
#pragma once

#include <cstddef>
#include <cstdint>

#define DIVSTEP_INLINE [[gnu::always_inline]] inline

namespace quzlc::divstep {

using i128 = __int128;
using u128 = unsigned __int128;

// Matrix of a run of divsteps: 2^k (f', g') = (m00 f + m01 g, m10 f + m11 g).
struct Matrix {
  int64_t m00, m01, m10, m11;
};

// 59 divsteps on the doubled counter d (odd) and the low words of f (odd)
// and g. Returns the matrix; d is updated. Entries stay within 2^59. One
// divstep at a time on full words: the reference that the packed runs below
// (which the inversions use, about a sixth faster) are tested against.
DIVSTEP_INLINE Matrix matrix59(int64_t &d, uint64_t f, uint64_t g) {
  int64_t m00 = 1, m01 = 0, m10 = 0, m11 = 1;
  uint64_t dd = static_cast<uint64_t>(d);
  for (int i = 0; i < 59; i++) {
    // swap when d > 0 and g is odd: (d, f, g) -> (-d, g, -f), then the
    // odd-g step below finishes (2 - d, g, (g - f) / 2).
    const uint64_t odd = 0 - (g & 1);
    const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(0 - dd) >> 63);
    const uint64_t sw = odd & pos;
    dd = (dd ^ sw) - sw;
    uint64_t t = (f ^ g) & sw;
    f ^= t;
    g ^= t;
    g = (g ^ sw) - sw;
    uint64_t a0 = static_cast<uint64_t>(m00), a1 = static_cast<uint64_t>(m01);
    uint64_t b0 = static_cast<uint64_t>(m10), b1 = static_cast<uint64_t>(m11);
    t = (a0 ^ b0) & sw; a0 ^= t; b0 ^= t;
    t = (a1 ^ b1) & sw; a1 ^= t; b1 ^= t;
    b0 = (b0 ^ sw) - sw;
    b1 = (b1 ^ sw) - sw;
    g = (g + (f & odd)) >> 1;
    b0 += a0 & odd;
    b1 += a1 & odd;
    a0 <<= 1;
    a1 <<= 1;
    dd += 2;
    m00 = static_cast<int64_t>(a0); m01 = static_cast<int64_t>(a1);
    m10 = static_cast<int64_t>(b0); m11 = static_cast<int64_t>(b1);
  }
  d = static_cast<int64_t>(dd);
  return Matrix{m00, m01, m10, m11};
}

// The same 59 divsteps in packed runs of 20, 20 and 19. A run works on one
// word per operand: the operand's low 20 bits at the bottom and the two
// coefficients of its row of the run's matrix above them, started from the
// identity by the offsets -2^41 (f word) and -2^62 (g word). One divstep is
// then a few whole-word operations: a temporary holds the f word, negated
// when the step swaps (XOR with -2 negates an odd word, and negates the odd
// counter the same way) and zero when g is even; on a swap the f word takes
// the g word; the temporary is added to the g word, which is halved
// arithmetically, and the counter grows by 2.
//
// The coefficients read back are those of the negated run matrix; three
// runs multiply into minus the 59-step matrix, which is negated once at the
// end so that the result equals matrix59's entry for entry.
namespace packed_detail {

template <int kSteps>
DIVSTEP_INLINE void run(uint64_t &dd, uint64_t &F, uint64_t &G) {
  for (int i = 0; i < kSteps; i++) {
    const uint64_t odd = 0 - (G & 1);
    const uint64_t pos = static_cast<uint64_t>(static_cast<int64_t>(0 - dd) >> 63);
    const uint64_t sw = odd & pos;
    const uint64_t neg = sw & ~static_cast<uint64_t>(1);
    const uint64_t t = (F ^ neg) & odd;
    dd ^= neg;
    F ^= (F ^ G) & sw;
    G = static_cast<uint64_t>(static_cast<int64_t>(G + t) >> 1);
    dd += 2;
  }
}

// Signed field of `bits` bits at `shift` of x.
DIVSTEP_INLINE int64_t field(uint64_t x, int shift, int bits) {
  return static_cast<int64_t>(x << (64 - shift - bits)) >> (64 - bits);
}

// One run from the low words (f, g): its matrix as read (minus the true
// one), and the low words advanced by it.
template <int kSteps>
DIVSTEP_INLINE Matrix packed_run(uint64_t &dd, uint64_t &f, uint64_t &g) {
  uint64_t F = (f & 0xfffff) - (static_cast<uint64_t>(1) << 41);
  uint64_t G = (g & 0xfffff) - (static_cast<uint64_t>(1) << 62);
  run<kSteps>(dd, F, G);
  constexpr int lo = 21 + (20 - kSteps);
  constexpr int hi = 42 + (20 - kSteps);
  const uint64_t a = F + (static_cast<uint64_t>(1) << 20);
  const uint64_t b = a + (static_cast<uint64_t>(1) << 41);
  const uint64_t c = G + (static_cast<uint64_t>(1) << 20);
  const uint64_t e = c + (static_cast<uint64_t>(1) << 41);
  const Matrix m{field(a, lo, hi - lo), field(b, hi, 64 - hi), field(c, lo, hi - lo),
                 field(e, hi, 64 - hi)};
  const uint64_t nf = static_cast<uint64_t>(m.m00) * f + static_cast<uint64_t>(m.m01) * g;
  const uint64_t ng = static_cast<uint64_t>(m.m10) * f + static_cast<uint64_t>(m.m11) * g;
  f = static_cast<uint64_t>(static_cast<int64_t>(nf) >> kSteps);
  g = static_cast<uint64_t>(static_cast<int64_t>(ng) >> kSteps);
  return m;
}

DIVSTEP_INLINE Matrix mul(const Matrix &x, const Matrix &y) {  // x y, wrapping
  auto m = [](int64_t p, int64_t q, int64_t r, int64_t s) {
    return static_cast<int64_t>(static_cast<uint64_t>(p) * static_cast<uint64_t>(q) +
                                static_cast<uint64_t>(r) * static_cast<uint64_t>(s));
  };
  return Matrix{m(x.m00, y.m00, x.m01, y.m10), m(x.m00, y.m01, x.m01, y.m11),
                m(x.m10, y.m00, x.m11, y.m10), m(x.m10, y.m01, x.m11, y.m11)};
}

}  // namespace packed_detail

DIVSTEP_INLINE Matrix matrix59_packed(int64_t &d, uint64_t f, uint64_t g) {
  uint64_t dd = static_cast<uint64_t>(d);
  const Matrix m1 = packed_detail::packed_run<20>(dd, f, g);
  const Matrix m2 = packed_detail::packed_run<20>(dd, f, g);
  const Matrix m3 = packed_detail::packed_run<19>(dd, f, g);
  const Matrix q = packed_detail::mul(m3, packed_detail::mul(m2, m1));
  d = static_cast<int64_t>(dd);
  return Matrix{-q.m00, -q.m01, -q.m10, -q.m11};
}

// out = (a f + b g) / 2^59 for N-word two's-complement f and g; the division
// is exact by construction of the matrix. out may alias neither input.
template <size_t N>
DIVSTEP_INLINE void update_fg(uint64_t out[N], int64_t a, int64_t b, const uint64_t f[N],
                              const uint64_t g[N]) {
  uint64_t w[N + 1];
  i128 acc = 0;
  for (size_t i = 0; i + 1 < N; i++) {
    acc += static_cast<i128>(a) * static_cast<i128>(f[i]);
    acc += static_cast<i128>(b) * static_cast<i128>(g[i]);
    w[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  acc += static_cast<i128>(a) * static_cast<int64_t>(f[N - 1]);
  acc += static_cast<i128>(b) * static_cast<int64_t>(g[N - 1]);
  w[N - 1] = static_cast<uint64_t>(acc);
  w[N] = static_cast<uint64_t>(static_cast<uint64_t>(acc >> 64));
  for (size_t i = 0; i < N; i++) out[i] = (w[i] >> 59) | (w[i + 1] << 5);
}

// ---- p = 2^255 - 19 ----------------------------------------------------

// out = (a u + b v) mod p, loosely: any 4-word value congruent to it.
DIVSTEP_INLINE void update_uv_p25519(uint64_t out[4], int64_t a, int64_t b, const uint64_t u[4],
                                     const uint64_t v[4]) {
  uint64_t w[4];
  i128 acc = 0;
  for (int i = 0; i < 4; i++) {
    acc += static_cast<i128>(a) * static_cast<i128>(u[i]);
    acc += static_cast<i128>(b) * static_cast<i128>(v[i]);
    w[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  // The sum is top * 2^256 + w with |top| < 2^61. q = floor(sum / 2^255),
  // lowered by one when negative, so that (sum mod 2^255) + 19 q (+ 2^255
  // when lowered) lands in [0, 2^256).
  const int64_t top = static_cast<int64_t>(acc);
  const int64_t q = static_cast<int64_t>((static_cast<uint64_t>(top) << 1) | (w[3] >> 63));
  const uint64_t neg = static_cast<uint64_t>(q >> 63);
  w[3] = (w[3] & 0x7fffffffffffffffull) | (neg << 63);
  i128 c = static_cast<i128>(w[0]) + static_cast<i128>(19) * (q - static_cast<int64_t>(neg & 1));
  out[0] = static_cast<uint64_t>(c);
  c >>= 64;
  for (int i = 1; i < 4; i++) {
    c += w[i];
    out[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
}

// Fully reduces a 4-word value modulo p.
DIVSTEP_INLINE void reduce_p25519(uint64_t z[4], const uint64_t x[4]) {
  // x < 2^256 = 2 * 2^255: fold bit 255 once (x < 2^255 + 19 after), then
  // subtract p when x + 19 reaches 2^255.
  uint64_t t[4];
  u128 c = static_cast<u128>(x[0]) + 19 * (x[3] >> 63);
  t[0] = static_cast<uint64_t>(c); c >>= 64;
  c += x[1]; t[1] = static_cast<uint64_t>(c); c >>= 64;
  c += x[2]; t[2] = static_cast<uint64_t>(c); c >>= 64;
  c += x[3] & 0x7fffffffffffffffull; t[3] = static_cast<uint64_t>(c);
  uint64_t s[4];
  c = static_cast<u128>(t[0]) + 19;
  s[0] = static_cast<uint64_t>(c); c >>= 64;
  c += t[1]; s[1] = static_cast<uint64_t>(c); c >>= 64;
  c += t[2]; s[2] = static_cast<uint64_t>(c); c >>= 64;
  c += t[3]; s[3] = static_cast<uint64_t>(c);
  const uint64_t ge = 0 - (s[3] >> 63);
  s[3] &= 0x7fffffffffffffffull;
  for (int i = 0; i < 4; i++) z[i] = (s[i] & ge) | (t[i] & ~ge);
}

// z^-1 mod p for any 4-word z, fully reduced; 0 when z is a multiple of p.
// 590 divsteps in 10 passes of 59 suffice for every 255-bit g with f = p.
DIVSTEP_INLINE void inverse_p25519(uint64_t out[4], const uint64_t z[4]) {
  // 2^-590 mod p.
  static constexpr uint64_t kInv2_590[4] = {0xa0f99e2375022099ull, 0xa8c68f3f1d132595ull,
                                            0x6c6c893805ac5242ull, 0x276508b241770615ull};
  uint64_t f[4] = {0xffffffffffffffedull, 0xffffffffffffffffull, 0xffffffffffffffffull,
                   0x7fffffffffffffffull};
  uint64_t g[4], u[4] = {0, 0, 0, 0}, v[4];
  reduce_p25519(g, z);
  for (int i = 0; i < 4; i++) v[i] = kInv2_590[i];
  int64_t d = 1;
  for (int pass = 0; pass < 10; pass++) {
    const Matrix m = matrix59_packed(d, f[0], g[0]);
    uint64_t nf[4], ng[4], nu[4], nv[4];
    update_fg<4>(nf, m.m00, m.m01, f, g);
    update_fg<4>(ng, m.m10, m.m11, f, g);
    update_uv_p25519(nu, m.m00, m.m01, u, v);
    update_uv_p25519(nv, m.m10, m.m11, u, v);
    for (int i = 0; i < 4; i++) f[i] = nf[i], g[i] = ng[i], u[i] = nu[i], v[i] = nv[i];
  }
  // f = +-1 now (or p when z = 0, where u = 0): the inverse is sign(f) u.
  uint64_t r[4];
  reduce_p25519(r, u);
  const uint64_t neg = 0 - (f[3] >> 63);
  // p - r, then back to 0 when r = 0 (p - 0 = p reduces to 0).
  uint64_t n[4];
  u128 b = 0;
  static constexpr uint64_t kP[4] = {0xffffffffffffffedull, 0xffffffffffffffffull,
                                     0xffffffffffffffffull, 0x7fffffffffffffffull};
  for (int i = 0; i < 4; i++) {
    u128 diff = static_cast<u128>(kP[i]) - r[i] - b;
    n[i] = static_cast<uint64_t>(diff);
    b = (diff >> 64) & 1;
  }
  reduce_p25519(n, n);
  for (int i = 0; i < 4; i++) out[i] = (n[i] & neg) | (r[i] & ~neg);
}

}  // namespace quzlc::divstep
