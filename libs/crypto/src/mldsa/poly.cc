// ML-DSA polynomial arithmetic over Z_q[X]/(X^256 + 1): the number-theoretic
// transform with Montgomery arithmetic (R = 2^32), pointwise products,
// reductions and the infinity-norm check. The constant tables are computed at
// compile time from q and the root of unity 1753.
#include <array>

#include "mldsa/internal.h"

namespace {

// Works on polynomials of 256 coefficients modulo q, choosing between portable loops and AVX2
// kernels at each call. The twiddle and constant tables are built by constexpr code and exported
// with C linkage, so that the kernels and the loops here draw on the same values. The usual path
// is a forward transform, a pointwise product that leaves a factor 1/R, then an inverse transform
// whose final scaling puts that R back. Transformed data stays in the coefficient order of the
// backend that made it, so the two backends must not be mixed on one polynomial.
constexpr int64_t kDsaQ = MLD_Q;

constexpr int64_t pow_mod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kDsaQ;
  while (e > 0) {
    // Both factors are below q, which is under 2^23, so the product stays under 2^46 and cannot
    // overflow int64_t.
    if (e & 1) r = r * b % kDsaQ;
    b = b * b % kDsaQ;
    e >>= 1;
  }
  return r;
}
constexpr int brv8(int k) {
  int r = 0;
  // Bit i moves to bit 7 - i, so brv8(1) = 128, brv8(2) = 64 and brv8(3) = 192.
  for (int i = 0; i < 8; i++) r |= ((k >> i) & 1) << (7 - i);
  return r;
}
constexpr int32_t centred(int64_t v) {
  // The remainder takes the sign of v, so negatives are lifted first and the upper half is then
  // folded down. The result lies in -(q-1)/2..(q-1)/2; for example q - 1 becomes -1.
  v %= kDsaQ;
  if (v < 0) v += kDsaQ;
  if (v > (kDsaQ - 1) / 2) v -= kDsaQ;
  return static_cast<int32_t>(v);
}
// 2^32 mod q is 4193792. Multiplying by it puts a constant in Montgomery form, which cancels the
// 1/R of a later Montgomery reduction.
constexpr int64_t kMont = (int64_t{1} << 32) % kDsaQ;
// The twiddle of butterfly group m (1..255), Montgomery form, centred.
constexpr int32_t zeta_m(int m) { return centred(kMont * pow_mod(1753, brv8(m))); }
constexpr int32_t times_qinv(int32_t z) {
  // The product is wanted modulo 2^32. Unsigned operands make that wraparound well defined, where
  // a signed product could overflow.
  return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(MLD_QINV));
}

constexpr std::array<int32_t, 256> make_dsa_zetas() {
  // Entry 0 stays zero and is not read by the portable transforms: the forward one increments its
  // index before the first load, and the inverse one stops at 1.
  std::array<int32_t, 256> t{};
  for (int k = 1; k < 256; k++) t[k] = zeta_m(k);
  return t;
}

// The AVX2 kernels' twiddles, grouped by the order in which the forward
// transform consumes them (see native/x86_64/src/mldsa_ntt_avx2_asm.cc).
constexpr std::array<int32_t, 296> make_avx2_zetas() {
  std::array<int32_t, 296> z{};
  // 1753^brv8(1) * 2^64 / 256 mod q.
  z[0] = centred(pow_mod(1753, brv8(1)) * (pow_mod(2, 56)));
  for (int m = 1; m <= 7; m++) z[m] = zeta_m(m);
  // Twiddles of the wider layers are repeated to fill vector lanes: four copies for groups 8..15,
  // then two copies for groups 16..31. From index 72 on there is one copy per group.
  for (int k = 0; k < 8; k++)
    for (int r = 0; r < 4; r++) z[8 + 4 * k + r] = zeta_m(8 + k);
  for (int k = 0; k < 16; k++)
    for (int r = 0; r < 2; r++) z[40 + 2 * k + r] = zeta_m(16 + k);
  for (int k = 0; k < 32; k++) z[72 + k] = zeta_m(32 + k);
  // The 64 groups of this layer are split into even ones here and odd ones in the next loop. The
  // 128 groups of the last layer are split by index modulo 4 in the same way, which ends the table
  // at 168 + 128 = 296.
  for (int k = 0; k < 32; k++) z[104 + k] = zeta_m(64 + 2 * k);
  for (int k = 0; k < 32; k++) z[136 + k] = zeta_m(65 + 2 * k);
  for (int r = 0; r < 4; r++)
    for (int k = 0; k < 32; k++) z[168 + 32 * r + k] = zeta_m(128 + 4 * k + r);
  return z;
}

constexpr std::array<int32_t, 624> make_dsa_qdata() {
  // Four constants of eight lanes take 32 entries and the two twiddle tables take 2 * 296, which
  // gives 624.
  std::array<int32_t, 624> d{};
  const int32_t scale = static_cast<int32_t>((pow_mod(2, 64 - 8 - 32) * kMont) % kDsaQ);  // 2^64/256 mod q
  for (int i = 0; i < 8; i++) {
    d[MLD_QDATA_Q + i] = MLD_Q;
    d[MLD_QDATA_QINV + i] = MLD_QINV;
    d[MLD_QDATA_SCALE_QINV + i] = times_qinv(scale);
    d[MLD_QDATA_SCALE + i] = scale;
  }
  const auto z = make_avx2_zetas();
  for (int k = 0; k < 296; k++) {
    d[MLD_QDATA_ZETAS + k] = z[k];
    // Each twiddle is stored with its product by MLD_QINV modulo 2^32, so that factor need not be
    // computed at run time.
    d[MLD_QDATA_ZETAS_QINV + k] = times_qinv(z[k]);
  }
  return d;
}

constexpr auto kDsaZetas = make_dsa_zetas();
constexpr auto kDsaQdata = make_dsa_qdata();
// These checks pin entries of the generated tables at compile time, so a slip in the root, the bit
// reversal or the centring stops the build.
static_assert(kDsaZetas[1] == 25847 && kDsaZetas[2] == -2608894 && kDsaZetas[255] == 1976782);
static_assert(kDsaQdata[MLD_QDATA_SCALE] == 41978 && kDsaQdata[MLD_QDATA_SCALE_QINV] == -8395782);
static_assert(kDsaQdata[MLD_QDATA_ZETAS] == -3975713 && kDsaQdata[MLD_QDATA_ZETAS_QINV] == -151046689);

constexpr std::array<std::array<uint8_t, 8>, 256> make_dsa_rej_table() {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int m = 0; m < 256; m++) {
    // n counts the set bits met so far, so row m lists their positions packed to the front, with
    // zeros behind. For m = 38 (bits 1, 2 and 5) the row starts 1, 2, 5.
    int n = 0;
    for (int b = 0; b < 8; b++)
      if ((m >> b) & 1) t[m][n++] = static_cast<uint8_t>(b);
  }
  return t;
}
constexpr auto kRejTable = make_dsa_rej_table();

}  // namespace

extern "C" {
alignas(32) const int32_t mld_zetas[MLD_N] = {
#define E(i) kDsaZetas[i]
#define R8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef E
#define E(i) kDsaQdata[i]
};
// R8 and R64 expand E at the point of use, so redefining E makes the same macros read the other
// table. Nine blocks of 64 and six of 8 give the 624 entries.
alignas(32) const int32_t mldsa_qdata[624] = {R64(0), R64(64), R64(128), R64(192), R64(256), R64(320),
                                               R64(384), R64(448), R64(512), R8(576), R8(584), R8(592),
                                               R8(600), R8(608), R8(616)};
#undef E
#undef R8
#undef R64
alignas(32) const uint8_t mldsa_mld_rej_uniform_table[256][8] = {
#define T(m) {kRejTable[m][0], kRejTable[m][1], kRejTable[m][2], kRejTable[m][3], \
              kRejTable[m][4], kRejTable[m][5], kRejTable[m][6], kRejTable[m][7]}
#define T8(m) T(m), T(m + 1), T(m + 2), T(m + 3), T(m + 4), T(m + 5), T(m + 6), T(m + 7)
#define T64(m) T8(m), T8(m + 8), T8(m + 16), T8(m + 24), T8(m + 32), T8(m + 40), T8(m + 48), T8(m + 56)
    T64(0), T64(64), T64(128), T64(192)
#undef T
#undef T8
#undef T64
};
}

namespace quzlc::mldsa {

// Eight layers run with len from 128 down to 1, and k moves on by one twiddle per group, 255 in
// total. The sums are not reduced, so coefficients grow from layer to layer and must start small
// enough to stay within int32_t.
void ntt_portable(int32_t a[MLD_N]) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < MLD_N; start += 2 * len) {
      const int64_t z = mld_zetas[++k];
      for (unsigned j = start; j < start + len; j++) {
        const int32_t t = montgomery_reduce(z * a[j + len]);
        // The upper half is written first because both results need the old a[j].
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont_portable(int32_t a[MLD_N]) {
  const int64_t f = 41978;  // 2^64 / 256 mod q
  unsigned k = 256;
  for (unsigned len = 1; len < MLD_N; len <<= 1) {
    for (unsigned start = 0; start < MLD_N; start += 2 * len) {
      // Reading the table backwards with a minus sign yields the inverse twiddles, since 1753^256
      // = -1 modulo q. The first group needs 1753^-1 = -1753^255, and brv8(255) is 255.
      const int64_t z = -static_cast<int64_t>(mld_zetas[--k]);
      for (unsigned j = start; j < start + len; j++) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montgomery_reduce(z * (t - a[j + len]));
      }
    }
  }
  // The reduction divides by 2^32, so multiplying by 2^64 / 256 leaves a net factor of 2^32 / 256.
  // That undoes the 256 gathered over eight layers and supplies the R that a pointwise product
  // lost.
  for (unsigned j = 0; j < MLD_N; j++) a[j] = montgomery_reduce(f * a[j]);
}

void mldsa_poly_ntt(mld_poly *a) {
  if (use_avx2()) return mldsa_ntt_avx2_asm(a->coeffs, mldsa_qdata);
  ntt_portable(a->coeffs);
}

void mldsa_poly_invntt_tomont(mld_poly *a) {
  if (use_avx2()) return mldsa_invntt_avx2_asm(a->coeffs, mldsa_qdata);
  invntt_tomont_portable(a->coeffs);
}

void pointwise_portable(int32_t c[MLD_N], const int32_t b[MLD_N]) {
  for (unsigned i = 0; i < MLD_N; i++) c[i] = montgomery_reduce(static_cast<int64_t>(c[i]) * b[i]);
}

// The l products are summed in 64 bits and reduced once. With u in [0, q) and v below 9q in
// magnitude, seven products stay under 63 * q^2, about 2^52.
void pointwise_acc_portable(int32_t w[MLD_N], const mld_poly *u, const mld_poly *v, int l) {
  for (unsigned i = 0; i < MLD_N; i++) {
    int64_t t = 0;
    for (int j = 0; j < l; j++) t += static_cast<int64_t>(u[j].coeffs[i]) * v[j].coeffs[i];
    w[i] = montgomery_reduce(t);
  }
}

void caddq_portable(int32_t a[MLD_N]) {
  for (unsigned i = 0; i < MLD_N; i++) a[i] = caddq(a[i]);
}

uint32_t chknorm_portable(const int32_t a[MLD_N], int32_t bound) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < MLD_N; i++) {
    // sign is -1 for a negative coefficient and 0 otherwise, so the next line gives the absolute
    // value without a branch on the data.
    const int32_t sign = a[i] >> 31;
    const int32_t absv = a[i] - (sign & (2 * a[i]));
    // The difference is negative exactly when the absolute value reaches the bound. With bound
    // 100, -100 gives 99 - 100 = -1 and sets all mask bits, while 99 gives 0 and sets none.
    mask |= static_cast<uint32_t>((bound - 1 - absv) >> 31);
  }
  return mask;
}

void poly_pointwise(mld_poly *c, const mld_poly *b) {
  if (use_avx2()) return mldsa_pointwise_avx2_asm(c->coeffs, b->coeffs, mldsa_qdata);
  pointwise_portable(c->coeffs, b->coeffs);
}

void poly_pointwise_acc(mld_poly *w, const mld_poly *u, const mld_poly *v, int l) {
  if (use_avx2()) {
    switch (l) {
      case 4: return mldsa_pointwise_acc_l4_avx2_asm(w->coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      case 5: return mldsa_pointwise_acc_l5_avx2_asm(w->coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      case 7: return mldsa_pointwise_acc_l7_avx2_asm(w->coeffs, u[0].coeffs, v[0].coeffs, mldsa_qdata);
      // Other values of l fall through to the portable loop, which works position by position and
      // so does not depend on the coefficient order.
      default: break;
    }
  }
  pointwise_acc_portable(w->coeffs, u, v, l);
}

void poly_caddq(mld_poly *a) {
  if (use_avx2()) return mldsa_poly_caddq_avx2_asm(a->coeffs);
  caddq_portable(a->coeffs);
}

void poly_reduce(mld_poly *a) {
  for (unsigned i = 0; i < MLD_N; i++) a->coeffs[i] = reduce32(a->coeffs[i]);
}

uint32_t poly_chknorm(const mld_poly *a, int32_t bound) {
  // The subtraction turns 1 into 0xFFFFFFFF and leaves 0 alone, matching the mask form of the
  // portable check.
  if (use_avx2()) return 0u - mldsa_poly_chknorm_avx2_asm(a->coeffs, bound);
  return chknorm_portable(a->coeffs, bound);
}

uint32_t polyvec_chknorm(const mld_poly *v, int n, int32_t bound) {
  uint32_t mask = 0;
  // All n polynomials are checked even after one exceeds the bound, so the running time does not
  // show which one it was. With n = 0 the mask is 0.
  for (int i = 0; i < n; i++) mask |= poly_chknorm(&v[i], bound);
  return mask;
}

}  // namespace quzlc::mldsa
