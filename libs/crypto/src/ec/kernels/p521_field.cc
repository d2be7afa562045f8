// P-521 field arithmetic on nine 64-bit words (p = 2^521 - 1, elements held
// plainly): product and square in the row form compiled for MULX and the
// column form, sum, difference, negation, the byte conversions, and the
// constant-time divstep inversion. No branch and no index depends on the
// values.
#include <cstring>

#include "curve25519/divstep.h"
#include "ec/kernels/p521_field.h"
#include "ec/kernels/p521_kernels.h"

namespace {

using quzlc::divstep::i128;
using quzlc::divstep::Matrix;
using namespace quzlc::p521f;

// (a u + b v) mod p for u, v below 2^522 and |a|, |b| <= 2^59: the signed
// ten-word sum V, then V - q p with q = floor(V / 2^521) (one less when V is
// negative), that is the low 521 bits of V, plus 2^521 when V < 0, plus q.
// The result is non-negative and below 2^522.
[[gnu::always_inline]] inline void p521_inv_update_uv(uint64_t out[9], int64_t a, int64_t b,
                                                      const uint64_t u[9], const uint64_t v[9]) {
  uint64_t w[10];
  i128 acc = 0;
  for (int i = 0; i < 9; i++) {
    acc += static_cast<i128>(a) * static_cast<i128>(u[i]);
    acc += static_cast<i128>(b) * static_cast<i128>(v[i]);
    w[i] = static_cast<uint64_t>(acc);
    acc >>= 64;
  }
  w[9] = static_cast<uint64_t>(acc);
  const int64_t negative = static_cast<int64_t>(w[9]) >> 63;
  const int64_t q = static_cast<int64_t>((w[8] >> 9) | (w[9] << 55)) + negative;
  const uint64_t qs = static_cast<uint64_t>(q >> 63);
  uint64_t s[9];
  for (int i = 0; i < 8; i++) s[i] = w[i];
  s[8] = (w[8] & 511) | (static_cast<uint64_t>(negative) & 512);
  unsigned char cy = add_carry(0, s[0], static_cast<uint64_t>(q), &out[0]);
  for (int i = 1; i < 9; i++) cy = add_carry(cy, s[i], qs, &out[i]);
}

} // namespace

extern "C" {

void bignum_add_p521(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) { add(z, x, y); }
void bignum_sub_p521(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) { sub(z, x, y); }
void bignum_neg_p521(uint64_t z[9], const uint64_t x[9]) { neg(z, x); }

__attribute__((target("bmi2,adx"))) void bignum_mul_p521(uint64_t z[9], const uint64_t x[9],
                                                         const uint64_t y[9]) {
  mul<true>(z, x, y);
}
void bignum_mul_p521_alt(uint64_t z[9], const uint64_t x[9], const uint64_t y[9]) {
  mul<false>(z, x, y);
}
__attribute__((target("bmi2,adx"))) void bignum_sqr_p521(uint64_t z[9], const uint64_t x[9]) {
  sqr<true>(z, x);
}
void bignum_sqr_p521_alt(uint64_t z[9], const uint64_t x[9]) { sqr<false>(z, x); }

void bignum_fromlebytes_p521(uint64_t z[9], const uint8_t x[66]) {
  uint64_t w[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 66; i++) w[i / 8] |= static_cast<uint64_t>(x[i]) << (8 * (i % 8));
  std::memcpy(z, w, sizeof(w));
}
void bignum_tolebytes_p521(uint8_t z[66], const uint64_t x[9]) {
  uint8_t b[66];
  for (int i = 0; i < 66; i++) b[i] = static_cast<uint8_t>(x[i / 8] >> (8 * (i % 8)));
  std::memcpy(z, b, sizeof(b));
}

// 1239 divsteps in 21 batches of 59 from f = p, g = x mod p, u = 0,
// v = 2^324 = 2^-1239 (mod p); the last batch forms u with the sign of f.
void bignum_inv_p521(uint64_t z[9], const uint64_t x[9]) {
  uint64_t f[9], g[9], u[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0}, v[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; i++) f[i] = ~0ull;
  f[8] = 511;
  v[5] = 1ull << 4;  // 2^324
  reduce_any(g, x);
  int64_t d = 1;
  for (int batch = 0; batch < 20; batch++) {
    const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
    uint64_t nf[9], ng[9], nu[9], nv[9];
    quzlc::divstep::update_fg<9>(nf, m.m00, m.m01, f, g);
    quzlc::divstep::update_fg<9>(ng, m.m10, m.m11, f, g);
    p521_inv_update_uv(nu, m.m00, m.m01, u, v);
    p521_inv_update_uv(nv, m.m10, m.m11, u, v);
    std::memcpy(f, nf, sizeof(f));
    std::memcpy(g, ng, sizeof(g));
    std::memcpy(u, nu, sizeof(u));
    std::memcpy(v, nv, sizeof(v));
  }
  const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
  const uint64_t low = static_cast<uint64_t>(m.m00) * f[0] + static_cast<uint64_t>(m.m01) * g[0];
  const int64_t sign = static_cast<int64_t>(low) >> 63;
  const int64_t a = (m.m00 ^ sign) - sign, b = (m.m01 ^ sign) - sign;
  uint64_t r[9], t[9];
  p521_inv_update_uv(r, a, b, u, v);
  // r < 2^522: less p once when r >= p (no borrow).
  unsigned char bo = 0;
  for (int i = 0; i < 8; i++) bo = sub_borrow(bo, r[i], ~0ull, &t[i]);
  bo = sub_borrow(bo, r[8], 511, &t[8]);
  const uint64_t keep = 0 - static_cast<uint64_t>(bo);
  for (int i = 0; i < 9; i++) z[i] = (r[i] & keep) | (t[i] & ~keep);
}

} // extern "C"
