// P-384 field arithmetic on six 64-bit words: Montgomery product and square
// (R = 2^384), conversions into and out of Montgomery form, sum,
// difference, negation, the zero test and the byte copy; and the
// constant-time divstep inversion in Montgomery form. The multiplying
// kernels come in a MULX form (BMI2/ADX; callers check) and an `_alt` form
// with equal words: both compute t = (x y + M p) / 2^384 for the unique M
// and subtract p once when t >= p. No branch and no index depends on the
// values.
#include "ec/kernels/p384_field.h"
#include "curve25519/divstep.h"
#include "ec/kernels/p256_field.h"
#include "ec/kernels/p384_kernels.h"

namespace {

using quzlc::divstep::i128;
using quzlc::divstep::Matrix;
using quzlc::p256f::adc;
using quzlc::p256f::sbb;
using quzlc::p256f::u128;
using namespace quzlc::p384f;

// (a u + b v + 2^61 p) 2^-64 mod p, below 2^384: one Montgomery word.
constexpr uint64_t kP384Bias[7] = {0xe000000000000000ull, 0x000000001fffffffull,
                                   0xdfffffffe0000000ull, 0xffffffffffffffffull,
                                   0xffffffffffffffffull, 0xffffffffffffffffull,
                                   0x1fffffffffffffffull};
inline void p384_inv_update_uv(uint64_t out[6], int64_t a, int64_t b,
                               const uint64_t u[6], const uint64_t v[6]) {
  uint64_t w[7];
  i128 acc = 0;
  for (int i = 0; i < 6; i++) {
    acc += static_cast<i128>(a) * static_cast<i128>(u[i]);
    acc += static_cast<i128>(b) * static_cast<i128>(v[i]);
    const u128 s = static_cast<u128>(static_cast<uint64_t>(acc)) + kP384Bias[i];
    w[i] = static_cast<uint64_t>(s);
    acc >>= 64;
    acc += static_cast<i128>(static_cast<uint64_t>(s >> 64));
  }
  w[6] = static_cast<uint64_t>(acc) + kP384Bias[6];
  const uint64_t m = w[0] * kP384N0;
  u128 c = static_cast<u128>(m) * kP384[0] + w[0];
  c >>= 64;
  for (int i = 1; i < 6; i++) {
    c += static_cast<u128>(m) * kP384[i] + w[i];
    w[i - 1] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  c += w[6];
  w[5] = static_cast<uint64_t>(c);
  const uint64_t top = static_cast<uint64_t>(c >> 64);
  uint64_t d[6];
  unsigned char bo = 0;
  for (int i = 0; i < 6; i++)
    bo = sbb(bo, w[i], kP384[i], &d[i]);
  const uint64_t over = 0 - (top & 1);
  for (int i = 0; i < 6; i++)
    out[i] = (d[i] & over) | (w[i] & ~over);
}

} // namespace

extern "C" {

void bignum_add_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  uint64_t s[6];
  unsigned char c = 0;
  for (int i = 0; i < 6; i++)
    c = adc(c, x[i], y[i], &s[i]);
  p384_reduce_once(z, s, c);
}

void bignum_sub_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  uint64_t d[6];
  unsigned char b = 0;
  for (int i = 0; i < 6; i++)
    b = sbb(b, x[i], y[i], &d[i]);
  const uint64_t m = 0 - static_cast<uint64_t>(b);
  b = 0;
  for (int i = 0; i < 6; i++)
    b = sbb(b, d[i], kP384C[i] & m, &z[i]);
}

void bignum_neg_p384(uint64_t z[6], const uint64_t x[6]) {
  uint64_t acc = 0;
  for (int i = 0; i < 6; i++)
    acc |= x[i];
  const uint64_t m = 0 - ((acc | (0 - acc)) >> 63);
  unsigned char b = 0;
  for (int i = 0; i < 6; i++)
    b = sbb(b, kP384[i] & m, x[i], &z[i]);
}

__attribute__((target("bmi2,adx"))) void
bignum_montmul_p384(uint64_t z[6], const uint64_t x[6], const uint64_t y[6]) {
  p384_montmul<true>(z, x, y);
}
void bignum_montmul_p384_alt(uint64_t z[6], const uint64_t x[6],
                             const uint64_t y[6]) {
  p384_montmul<false>(z, x, y);
}
__attribute__((target("bmi2,adx"))) void
bignum_montsqr_p384(uint64_t z[6], const uint64_t x[6]) {
  p384_montmul<true>(z, x, x);
}
void bignum_montsqr_p384_alt(uint64_t z[6], const uint64_t x[6]) {
  p384_montmul<false>(z, x, x);
}
__attribute__((target("bmi2,adx"))) void
bignum_tomont_p384(uint64_t z[6], const uint64_t x[6]) {
  p384_montmul<true>(z, x, kP384RR);
}
void bignum_tomont_p384_alt(uint64_t z[6], const uint64_t x[6]) {
  p384_montmul<false>(z, x, kP384RR);
}
__attribute__((target("bmi2,adx"))) void
bignum_deamont_p384(uint64_t z[6], const uint64_t x[6]) {
  static constexpr uint64_t kOne[6] = {1, 0, 0, 0, 0, 0};
  p384_montmul<true>(z, x, kOne);
}
void bignum_deamont_p384_alt(uint64_t z[6], const uint64_t x[6]) {
  static constexpr uint64_t kOne[6] = {1, 0, 0, 0, 0, 0};
  p384_montmul<false>(z, x, kOne);
}

void bignum_littleendian_6(uint64_t z[6], const uint64_t x[6]) {
  for (int i = 0; i < 6; i++)
    z[i] = x[i];
}
void bignum_fromlebytes_6(uint64_t z[6], const uint64_t x[6]) {
  bignum_littleendian_6(z, x);
}
void bignum_tolebytes_6(uint64_t z[6], const uint64_t x[6]) {
  bignum_littleendian_6(z, x);
}

uint64_t bignum_nonzero_6(const uint64_t x[6]) {
  uint64_t acc = 0;
  for (int i = 0; i < 6; i++)
    acc |= x[i];
  return (acc | (0 - acc)) >> 63;
}

// x^-1 2^768 mod p (0 for multiples of p) by 885 divsteps in 15 batches.
void bignum_montinv_p384(uint64_t z[6], const uint64_t x[6]) {
  static constexpr uint64_t kV0[6] = {
      0x0000000000000000ull, 0xfffff00000000800ull, 0x00001000000007ffull,
      0xfffff00000000000ull, 0x00001000000007ffull, 0x0000000000000800ull};
  uint64_t f[7], g[7], u[6] = {0, 0, 0, 0, 0, 0}, v[6];
  for (int i = 0; i < 6; i++)
    f[i] = kP384[i], v[i] = kV0[i];
  f[6] = 0;
  // g = x mod p: keep x + (2^384 - p) when it carries.
  uint64_t t[6];
  unsigned char c = 0;
  for (int i = 0; i < 6; i++)
    c = adc(c, x[i], kP384C[i], &t[i]);
  const uint64_t ge = 0 - static_cast<uint64_t>(c);
  for (int i = 0; i < 6; i++)
    g[i] = (t[i] & ge) | (x[i] & ~ge);
  g[6] = 0;
  int64_t d = 1;
  for (int batch = 0; batch < 14; batch++) {
    const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
    uint64_t nf[7], ng[7], nu[6], nv[6];
    quzlc::divstep::update_fg<7>(nf, m.m00, m.m01, f, g);
    quzlc::divstep::update_fg<7>(ng, m.m10, m.m11, f, g);
    p384_inv_update_uv(nu, m.m00, m.m01, u, v);
    p384_inv_update_uv(nv, m.m10, m.m11, u, v);
    for (int i = 0; i < 7; i++)
      f[i] = nf[i], g[i] = ng[i];
    for (int i = 0; i < 6; i++)
      u[i] = nu[i], v[i] = nv[i];
  }
  const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
  const uint64_t low =
      static_cast<uint64_t>(m.m00) * f[0] + static_cast<uint64_t>(m.m01) * g[0];
  const int64_t sign = static_cast<int64_t>(low) >> 63;
  const int64_t a = (m.m00 ^ sign) - sign, b = (m.m01 ^ sign) - sign;
  uint64_t r[6];
  p384_inv_update_uv(r, a, b, u, v);
  c = 0;
  for (int i = 0; i < 6; i++)
    c = adc(c, r[i], kP384C[i], &t[i]);
  const uint64_t ge2 = 0 - static_cast<uint64_t>(c);
  for (int i = 0; i < 6; i++)
    z[i] = (t[i] & ge2) | (r[i] & ~ge2);
}

} // extern "C"
