// a^-1 mod n on W plain words by the binary extended Euclidean algorithm,
// for n odd: 1 and out in [1, n - 1], or 0 with out untouched exactly when
// gcd(a, n) != 1 (so a = 0 gives 0). Branches and loop counts follow the
// values: public inputs only (a signature's s in verification).
#pragma once

#include <cstdint>

#include "ec/kernels/p256_field.h"

namespace quzlc::ecvt {

template <int W>
inline int mod_inverse_vartime(uint64_t out[W], const uint64_t a[W], const uint64_t n[W]) {
  using quzlc::p256f::adc;
  using quzlc::p256f::sbb;
  uint64_t B[W], A[W], N[W], X[W + 1] = {1}, Y[W + 1] = {0};
  for (int i = 0; i < W; i++) B[i] = a[i], A[i] = n[i], N[i] = n[i];
  auto is_zero = [](const uint64_t v[W]) {
    uint64_t acc = 0;
    for (int i = 0; i < W; i++) acc |= v[i];
    return acc == 0;
  };
  auto halve = [&N](uint64_t v[W + 1]) {  // v / 2 mod n over W + 1 words
    if (v[0] & 1) {
      unsigned char c = 0;
      for (int i = 0; i < W; i++) c = adc(c, v[i], N[i], &v[i]);
      adc(c, v[W], 0, &v[W]);
    }
    for (int i = 0; i < W; i++) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
    v[W] >>= 1;
  };
  auto shr = [](uint64_t v[W], int k) {
    if (k == 0) return;
    for (int i = 0; i < W - 1; i++) v[i] = (v[i] >> k) | (v[i + 1] << (64 - k));
    v[W - 1] >>= k;
  };
  auto ge = [](const uint64_t x[W], const uint64_t y[W]) {
    for (int i = W - 1; i >= 0; i--) {
      if (x[i] != y[i]) return x[i] > y[i];
    }
    return true;
  };
  auto sub = [](uint64_t x[W], const uint64_t y[W]) {
    unsigned char b = 0;
    for (int i = 0; i < W; i++) b = sbb(b, x[i], y[i], &x[i]);
  };
  auto add = [](uint64_t x[W + 1], const uint64_t y[W + 1]) {
    unsigned char c = 0;
    for (int i = 0; i <= W; i++) c = adc(c, x[i], y[i], &x[i]);
  };
  while (!is_zero(B)) {
    int k = 0;
    while (k < 27 && ((B[0] >> k) & 1) == 0) {
      halve(X);
      k++;
    }
    shr(B, k);
    k = 0;
    while (k < 27 && ((A[0] >> k) & 1) == 0) {
      halve(Y);
      k++;
    }
    shr(A, k);
    if (ge(B, A)) {
      sub(B, A);
      add(X, Y);
    } else {
      sub(A, B);
      add(Y, X);
    }
  }
  bool one = A[0] == 1;
  for (int i = 1; i < W; i++) one = one && A[i] == 0;
  if (!one) return 0;
  // Y mod n, then out = n - Y.
  auto ge_n = [&N](const uint64_t v[W + 1]) {
    if (v[W] != 0) return true;
    for (int i = W - 1; i >= 0; i--) {
      if (v[i] != N[i]) return v[i] > N[i];
    }
    return true;
  };
  while (ge_n(Y)) {
    unsigned char b = 0;
    for (int i = 0; i < W; i++) b = sbb(b, Y[i], N[i], &Y[i]);
    sbb(b, Y[W], 0, &Y[W]);
  }
  unsigned char b = 0;
  uint64_t r[W];
  for (int i = 0; i < W; i++) b = sbb(b, N[i], Y[i], &r[i]);
  for (int i = 0; i < W; i++) out[i] = r[i];
  return 1;
}

}  // namespace quzlc::ecvt
