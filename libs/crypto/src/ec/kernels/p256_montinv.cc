// Constant-time inversion modulo the P-256 prime in Montgomery form:
// 590 divsteps in 10 batches of 59 (the packed runs of divstep.h), f and g
// on five signed words, u and v tracked modulo p with one word of
// Montgomery reduction per batch, so that the factor 2^-5 each batch leaves
// is absorbed by v's start value 2^562 mod p. Base instructions only: one
// form for every processor.
#include "curve25519/divstep.h"
#include "ec/kernels/p256_field.h"
#include "ec/kernels/p256_kernels.h"

namespace {

using quzlc::divstep::i128;
using quzlc::divstep::Matrix;
using quzlc::p256f::kP;
using quzlc::p256f::u128;

constexpr uint64_t kMontinvV0[4] = {0x000c000000140000ull, 0xffe8000000000000ull,
                                    0xfffbffffffefffffull, 0x000bffffffebffffull};
// 2^61 p: added to each signed combination to make it positive.
constexpr uint64_t kMontinvBias[5] = {0xe000000000000000ull, 0xffffffffffffffffull,
                                      0x000000001fffffffull, 0x2000000000000000ull,
                                      0x1fffffffe0000000ull};

// (a u + b v + 2^61 p) 2^-64 mod p, below 2^256 (not always below p).
inline void montinv_update_uv(uint64_t out[4], int64_t a, int64_t b, const uint64_t u[4],
                              const uint64_t v[4]) {
  uint64_t w[6];
  i128 acc = 0;
  for (int i = 0; i < 4; i++) {
    acc += static_cast<i128>(a) * static_cast<i128>(u[i]);
    acc += static_cast<i128>(b) * static_cast<i128>(v[i]);
    const u128 s = static_cast<u128>(static_cast<uint64_t>(acc)) + kMontinvBias[i];
    w[i] = static_cast<uint64_t>(s);
    acc >>= 64;
    acc += static_cast<i128>(static_cast<uint64_t>(s >> 64));
  }
  // The top: signed, |.| < 2^60, plus the bias' fifth word; the total is
  // positive and below 2^318.
  w[4] = static_cast<uint64_t>(acc) + kMontinvBias[4];
  w[5] = 0;
  // One word of Montgomery reduction: p = -1 mod 2^64, so m = w[0] and
  // w + m p has a zero low word.
  const uint64_t m = w[0];
  u128 c = static_cast<u128>(m) * kP[0] + w[0];
  c >>= 64;
  for (int i = 1; i < 4; i++) {
    c += static_cast<u128>(m) * kP[i] + w[i];
    w[i - 1] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  c += w[4];
  w[3] = static_cast<uint64_t>(c);
  const uint64_t top = static_cast<uint64_t>(c >> 64);  // below 2^257 in all
  // Subtract p once when the value reaches 2^256.
  uint64_t d[4];
  u128 bo = 0;
  for (int i = 0; i < 4; i++) {
    const u128 t = static_cast<u128>(w[i]) - kP[i] - static_cast<uint64_t>(bo);
    d[i] = static_cast<uint64_t>(t);
    bo = (t >> 64) & 1;
  }
  const uint64_t over = 0 - (top & 1);
  for (int i = 0; i < 4; i++) out[i] = (d[i] & over) | (w[i] & ~over);
}

// x below 2^256 to [0, p): keep x + (2^256 - p) when it carries.
inline void montinv_reduce(uint64_t z[4], const uint64_t x[4]) {
  uint64_t t[4];
  // 2^256 - p in words.
  constexpr uint64_t kC[4] = {1, 0xffffffff00000000ull, 0xffffffffffffffffull,
                              0x00000000fffffffeull};
  u128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += static_cast<u128>(x[i]) + kC[i];
    t[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  const uint64_t carry = 0 - static_cast<uint64_t>(c);
  for (int i = 0; i < 4; i++) z[i] = (t[i] & carry) | (x[i] & ~carry);
}

}  // namespace

extern "C" void bignum_montinv_p256(uint64_t z[4], const uint64_t x[4]) {
  uint64_t f[5] = {kP[0], kP[1], kP[2], kP[3], 0}, g[5];
  montinv_reduce(g, x);
  g[4] = 0;
  uint64_t u[4] = {0, 0, 0, 0}, v[4];
  for (int i = 0; i < 4; i++) v[i] = kMontinvV0[i];
  int64_t d = 1;
  for (int batch = 0; batch < 9; batch++) {
    const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
    uint64_t nf[5], ng[5], nu[4], nv[4];
    quzlc::divstep::update_fg<5>(nf, m.m00, m.m01, f, g);
    quzlc::divstep::update_fg<5>(ng, m.m10, m.m11, f, g);
    montinv_update_uv(nu, m.m00, m.m01, u, v);
    montinv_update_uv(nv, m.m10, m.m11, u, v);
    for (int i = 0; i < 5; i++) f[i] = nf[i], g[i] = ng[i];
    for (int i = 0; i < 4; i++) u[i] = nu[i], v[i] = nv[i];
  }
  // Tenth batch: only the sign of the new f (+-2^59 in the low word of
  // m00 f + m01 g) and the new u, with that sign folded into the row.
  const Matrix m = quzlc::divstep::matrix59_packed(d, f[0], g[0]);
  const uint64_t low = static_cast<uint64_t>(m.m00) * f[0] + static_cast<uint64_t>(m.m01) * g[0];
  const int64_t sign = static_cast<int64_t>(low) >> 63;  // 0 or -1
  const int64_t a = (m.m00 ^ sign) - sign, b = (m.m01 ^ sign) - sign;
  uint64_t r[4];
  montinv_update_uv(r, a, b, u, v);
  montinv_reduce(z, r);
}
