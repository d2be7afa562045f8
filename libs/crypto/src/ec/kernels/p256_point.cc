// P-256 point operations in Jacobian coordinates (a = -3), Montgomery form,
// over the field kernels of one form: doubling, addition with its one
// data-dependent branch (equal or opposite finite inputs), and the
// branch-free mixed addition. Each entry point picks the MULX/ADX or the
// base form at every call; the forms run the same field operations, so
// their words are equal.
#include <cstring>

#include "ec/kernels/p256_field.h"
#include "ec/kernels/p256_kernels.h"

namespace {

namespace f = quzlc::p256f;

// All-ones when the n words are zero.
[[gnu::always_inline]] inline uint64_t p256p_zero_mask(const uint64_t *w, int n) {
  uint64_t acc = 0;
  for (int i = 0; i < n; i++) acc |= w[i];
  // For a nonzero acc, either acc or its negation has bit 63 set: acc = 1 gives 0 - 1 = all ones,
  // so nz = 1 and the mask is 0. For acc = 0 both are zero, and 0 - 1 yields the all-ones mask.
  // Only the words are tested, so a field value left equal to p would not count as zero.
  const uint64_t nz = (acc | (0 - acc)) >> 63;  // 1 when acc != 0
  return nz - 1;
}

// Takes b where mask is all-ones and a where it is zero, without a branch; any other mask would
// mix bits of both. Each word is read before it is written, so r may be a or b itself, which the
// chained selects below rely on.
[[gnu::always_inline]] inline void p256p_select(uint64_t r[4], const uint64_t a[4],
                                                const uint64_t b[4], uint64_t mask) {
  for (int i = 0; i < 4; i++) r[i] = (a[i] & ~mask) | (b[i] & mask);
}

// a / 2 mod p for a < p: add p when odd (five words), shift right.
[[gnu::always_inline]] inline void p256p_div_by_2(uint64_t r[4], const uint64_t a[4]) {
  // Adding the odd p makes an odd a even without changing it mod p: a = 1 becomes p + 1, and (p +
  // 1) / 2 doubled is 1 mod p.
  const uint64_t odd = 0 - (a[0] & 1);
  uint64_t t[4];
  unsigned char c = f::adc(0, a[0], f::kP[0] & odd, &t[0]);
  c = f::adc(c, a[1], f::kP[1] & odd, &t[1]);
  c = f::adc(c, a[2], f::kP[2] & odd, &t[2]);
  c = f::adc(c, a[3], f::kP[3] & odd, &t[3]);
  // a + p can pass 2^256; this carry is bit 256 of the sum and must return as bit 255 after the
  // shift.
  const uint64_t top = c;
  for (int i = 0; i < 3; i++) r[i] = (t[i] >> 1) | (t[i + 1] << 63);
  r[3] = (t[3] >> 1) | (top << 63);
}

// With S = 4xy^2 and M = 3(x^2 - z^4), computes x' = M^2 - 2S, y' = M(S - x') - 8y^4 and z' = 2yz.
// An input with z = 0 gives z' = 0, so infinity needs no special case. r is written only at the
// end and may be a.
template <bool kMulx>
[[gnu::always_inline]] inline void p256p_double(uint64_t r[12], const uint64_t a[12]) {
  const uint64_t *x = a, *y = a + 4, *z = a + 8;
  uint64_t S[4], M[4], Zsqr[4], tmp0[4], rx[4], ry[4], rz[4];
  f::mul_by_2(S, y);
  f::sqr_mont<kMulx>(Zsqr, z);
  f::sqr_mont<kMulx>(S, S);
  f::mul_mont<kMulx>(rz, z, y);
  f::mul_by_2(rz, rz);
  // Because the curve's a is -3, 3x^2 + a z^4 factors as 3(x + z^2)(x - z^2). The sum must be
  // formed first, since the next line overwrites z^2.
  f::add(M, x, Zsqr);
  f::sub(Zsqr, x, Zsqr);
  f::sqr_mont<kMulx>(ry, S);
  // S held 4y^2, so its square is 16y^4 and the half is the 8y^4 subtracted at the end.
  p256p_div_by_2(ry, ry);
  f::mul_mont<kMulx>(M, M, Zsqr);
  f::mul_by_2(tmp0, M);
  f::add(M, M, tmp0);
  f::mul_mont<kMulx>(S, S, x);
  f::mul_by_2(tmp0, S);
  f::sqr_mont<kMulx>(rx, M);
  f::sub(rx, rx, tmp0);
  f::sub(S, S, rx);
  f::mul_mont<kMulx>(S, S, M);
  f::sub(ry, S, ry);
  std::memcpy(r, rx, 32);
  std::memcpy(r + 4, ry, 32);
  std::memcpy(r + 8, rz, 32);
}

template <bool kMulx>
[[gnu::always_inline]] inline void p256p_add(uint64_t r[12], const uint64_t a_in[12],
                                             const uint64_t b_in[12]) {
  // Working on copies lets r overlap either input.
  uint64_t a[12], b[12];
  std::memcpy(a, a_in, 96);
  std::memcpy(b, b_in, 96);
  const uint64_t *x1 = a, *y1 = a + 4, *z1 = a + 8;
  const uint64_t *x2 = b, *y2 = b + 4, *z2 = b + 8;
  const uint64_t inf1 = p256p_zero_mask(z1, 4), inf2 = p256p_zero_mask(z2, 4);
  uint64_t Z1sqr[4], Z2sqr[4], S1[4], S2[4], U1[4], U2[4], R[4], H[4], Rsqr[4], Hsqr[4],
      Hcub[4], rx[4], ry[4], rz[4];
  f::sqr_mont<kMulx>(Z2sqr, z2);
  f::sqr_mont<kMulx>(Z1sqr, z1);
  f::mul_mont<kMulx>(S1, Z2sqr, z2);
  f::mul_mont<kMulx>(S2, Z1sqr, z1);
  f::mul_mont<kMulx>(S1, S1, y1);
  f::mul_mont<kMulx>(S2, S2, y2);
  // R and H are the differences of the y and x coordinates brought to the common denominators (z1
  // z2)^3 and (z1 z2)^2, so finite points share an affine x exactly when H = 0.
  f::sub(R, S2, S1);
  f::mul_mont<kMulx>(U1, x1, Z2sqr);
  f::mul_mont<kMulx>(U2, x2, Z1sqr);
  f::sub(H, U2, U1);
  // Same affine x with both finite: the one data-dependent branch.
  if ((p256p_zero_mask(H, 4) & ~inf1 & ~inf2) != 0) {
    // Equal points need the tangent, as the chord formulas would give z = 0 here. Opposite points
    // sum to infinity, written as all zeros.
    if (p256p_zero_mask(R, 4) != 0) {
      p256p_double<kMulx>(r, a);
    } else {
      std::memset(r, 0, 96);
    }
    return;
  }
  f::sqr_mont<kMulx>(Rsqr, R);
  f::mul_mont<kMulx>(rz, H, z1);
  f::sqr_mont<kMulx>(Hsqr, H);
  f::mul_mont<kMulx>(rz, rz, z2);
  f::mul_mont<kMulx>(Hcub, Hsqr, H);
  f::mul_mont<kMulx>(U2, U1, Hsqr);
  uint64_t t[4];
  f::mul_by_2(t, U2);
  f::sub(rx, Rsqr, t);
  f::sub(rx, rx, Hcub);
  f::sub(ry, U2, rx);
  f::mul_mont<kMulx>(S2, S1, Hcub);
  f::mul_mont<kMulx>(ry, R, ry);
  f::sub(ry, ry, S2);
  uint64_t out[12];
  // The formulas' result means nothing if an input is infinity, so it is replaced by the other
  // input. When both are, the later inf2 selects win and return a, whose z is 0.
  p256p_select(out, rx, x2, inf1);
  p256p_select(out + 4, ry, y2, inf1);
  p256p_select(out + 8, rz, z2, inf1);
  p256p_select(out, out, x1, inf2);
  p256p_select(out + 4, out + 4, y1, inf2);
  p256p_select(out + 8, out + 8, z1, inf2);
  std::memcpy(r, out, 96);
}

// Addition with z2 = 1, so x1 and y1 serve directly as U1 and S1. There is no doubling path: equal
// finite inputs give H = R = 0 and an output with z = 0, so they must not be passed. Opposite
// inputs correctly give z = 0.
template <bool kMulx>
[[gnu::always_inline]] inline void p256p_add_affine(uint64_t r[12], const uint64_t a_in[12],
                                                    const uint64_t b_in[8]) {
  uint64_t a[12], b[8];
  std::memcpy(a, a_in, 96);
  std::memcpy(b, b_in, 64);
  const uint64_t *x1 = a, *y1 = a + 4, *z1 = a + 8;
  const uint64_t *x2 = b, *y2 = b + 4;
  // An affine point has no z, so infinity is encoded as x = y = 0, which is not on the curve.
  const uint64_t inf1 = p256p_zero_mask(z1, 4), inf2 = p256p_zero_mask(b, 8);
  uint64_t Z1sqr[4], U2[4], H[4], S2[4], R[4], Hsqr[4], Rsqr[4], Hcub[4], rx[4], ry[4], rz[4];
  f::sqr_mont<kMulx>(Z1sqr, z1);
  f::mul_mont<kMulx>(U2, x2, Z1sqr);
  f::sub(H, U2, x1);
  // Reused for z1^3 from here on; U2 has already taken z1^2.
  f::mul_mont<kMulx>(Z1sqr, Z1sqr, z1);
  f::mul_mont<kMulx>(rz, H, z1);
  f::mul_mont<kMulx>(S2, y2, Z1sqr);
  f::sub(R, S2, y1);
  f::sqr_mont<kMulx>(Hsqr, H);
  f::sqr_mont<kMulx>(Rsqr, R);
  f::mul_mont<kMulx>(Hcub, Hsqr, H);
  f::mul_mont<kMulx>(U2, x1, Hsqr);
  uint64_t t[4];
  f::mul_by_2(t, U2);
  f::sub(rx, Rsqr, t);
  f::sub(rx, rx, Hcub);
  f::sub(ry, U2, rx);
  f::mul_mont<kMulx>(S2, y1, Hcub);
  f::mul_mont<kMulx>(ry, R, ry);
  f::sub(ry, ry, S2);
  uint64_t out[12];
  p256p_select(out, rx, x2, inf1);
  p256p_select(out + 4, ry, y2, inf1);
  // If a is infinity the result is b, which needs a z of one to become Jacobian.
  p256p_select(out + 8, rz, f::kOne, inf1);
  p256p_select(out, out, x1, inf2);
  p256p_select(out + 4, out + 4, y1, inf2);
  p256p_select(out + 8, out + 8, z1, inf2);
  std::memcpy(r, out, 96);
}

}  // namespace

namespace quzlc::p256f {

// The target attribute lets the inlined kernels use BMI2 and ADX, so this may run only after
// use_mulx() has approved the CPU.
__attribute__((target("bmi2,adx"))) void point_double_x(uint64_t r[12], const uint64_t a[12]) {
  p256p_double<true>(r, a);
}
void point_double_base(uint64_t r[12], const uint64_t a[12]) { p256p_double<false>(r, a); }
__attribute__((target("bmi2,adx"))) void point_add_x(uint64_t r[12], const uint64_t a[12],
                                                      const uint64_t b[12]) {
  p256p_add<true>(r, a, b);
}
void point_add_base(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
  p256p_add<false>(r, a, b);
}
__attribute__((target("bmi2,adx"))) void point_add_affine_x(uint64_t r[12], const uint64_t a[12],
                                                             const uint64_t b[8]) {
  p256p_add_affine<true>(r, a, b);
}
void point_add_affine_base(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]) {
  p256p_add_affine<false>(r, a, b);
}

}  // namespace quzlc::p256f

extern "C" {

void ecp_nistz256_point_double(uint64_t r[12], const uint64_t a[12]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::point_double_x(r, a);
  } else {
    quzlc::p256f::point_double_base(r, a);
  }
}

void ecp_nistz256_point_add(uint64_t r[12], const uint64_t a[12], const uint64_t b[12]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::point_add_x(r, a, b);
  } else {
    quzlc::p256f::point_add_base(r, a, b);
  }
}

void ecp_nistz256_point_add_affine(uint64_t r[12], const uint64_t a[12], const uint64_t b[8]) {
  if (quzlc::p256f::use_mulx()) {
    quzlc::p256f::point_add_affine_x(r, a, b);
  } else {
    quzlc::p256f::point_add_affine_base(r, a, b);
  }
}

}  // extern "C"
