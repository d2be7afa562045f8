// The packed divstep runs give the one-step matrix and counter exactly, on
// random and edge (f, g, d); and the inversion built on them is the inverse.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "curve25519/divstep.h"

namespace {

using quzlc::divstep::Matrix;

// The counter is both input and output, so each routine gets its own copy of d; sharing one
// variable would start the second run from the first run's result.
void expect_same_divsteps(int64_t d, uint64_t f, uint64_t g) {
  int64_t d1 = d, d2 = d;
  const Matrix a = quzlc::divstep::matrix59(d1, f, g);
  const Matrix b = quzlc::divstep::matrix59_packed(d2, f, g);
  EXPECT_EQ(d1, d2) << d << " " << f << " " << g;
  EXPECT_TRUE(a.m00 == b.m00 && a.m01 == b.m01 && a.m10 == b.m10 && a.m11 == b.m11)
      << "d=" << d << " f=" << f << " g=" << g << ": " << a.m00 << " " << a.m01 << " "
      << a.m10 << " " << a.m11 << " vs " << b.m00 << " " << b.m01 << " " << b.m10 << " "
      << b.m11;
}

TEST(Divstep, PackedRunsEqualOneStepMatrix) {
  const int64_t ds[] = {1, -1, 3, -3, 59, -59, 1181, -1181, (1ll << 40) + 1, -(1ll << 40) - 1};
  // Every f here is odd, and the random ones are made odd too, while g ranges over zero, odd
  // values and values with long runs of trailing zeros.
  const uint64_t fs[] = {1, 3, ~0ull, 0x8000000000000001ull, 0xffffffffffffffedull,
                         0x7fffffffffffffffull, 0x5555555555555555ull};
  const uint64_t gs[] = {0, 1, 2, ~0ull, 1ull << 63, 0xfffffffffff00000ull, 0x00000000000fffffull,
                         0x5555555555555555ull, 0xaaaaaaaaaaaaaaaaull};
  for (int64_t d : ds) {
    for (uint64_t f : fs) {
      for (uint64_t g : gs) expect_same_divsteps(d, f, g);
    }
  }
  std::mt19937_64 rng(47120);
  for (int i = 0; i < 20000; i++) {
    // Gives -2000 to 2000, and setting bit 0 then makes the counter odd, so -2000 becomes -1999
    // and 2000 becomes 2001.
    int64_t d = static_cast<int64_t>(rng() % 4001) - 2000;
    d |= 1;
    const uint64_t f = rng() | 1;
    uint64_t g = rng();
    // The shift is 0 to 63, never 64, so it stays defined and at least the top bit of g survives
    // the mask.
    if (i % 4 == 0) g &= ~0ull << (rng() % 64);  // many trailing zeros
    expect_same_divsteps(d, f, g);
    if (HasFailure()) break;
  }
}

// z z^-1 = 1 mod p through the packed inversion, plus the edge inputs.
TEST(Divstep, InverseP25519OnPackedRuns) {
  using u128 = unsigned __int128;
  const uint64_t p[4] = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};
  // Independent check multiplication: a schoolbook 4 by 4 word product, then folding by 2^256 = 38
  // mod p, which follows from 2^255 = 19.
  auto mulmod = [&](const uint64_t a[4], const uint64_t b[4], uint64_t out[4]) {
    uint64_t r[8] = {0};
    for (int i = 0; i < 4; i++) {
      u128 c = 0;
      for (int j = 0; j < 4; j++) {
        // Cannot overflow 128 bits: (2^64 - 1)^2 plus a full word and a full carry is exactly
        // 2^128 - 1.
        c += (u128)a[i] * b[j] + r[i + j];
        r[i + j] = (uint64_t)c;
        c >>= 64;
      }
      r[i + 4] = (uint64_t)c;
    }
    // lo + 38 hi, twice, then full reduction.
    uint64_t t[4];
    u128 c = 0;
    for (int i = 0; i < 4; i++) {
      c += (u128)r[i + 4] * 38 + r[i];
      t[i] = (uint64_t)c;
      c >>= 64;
    }
    // The first fold can carry past 256 bits; each unit of that carry is again worth 38, hence the
    // second fold into the low word.
    uint64_t top = (uint64_t)c;
    c = (u128)t[0] + top * 38;
    t[0] = (uint64_t)c;
    c >>= 64;
    for (int i = 1; i < 4; i++) {
      c += t[i];
      t[i] = (uint64_t)c;
      c >>= 64;
    }
    quzlc::divstep::reduce_p25519(out, t);
  };
  std::mt19937_64 rng(1);
  // The fixed inputs are 1, 2, p - 1 and 2^256 - 1. The last is above p and stands for 37.
  std::vector<std::array<uint64_t, 4>> zs = {{1, 0, 0, 0}, {2, 0, 0, 0}, {p[0] - 1, p[1], p[2], p[3]},
                                             {~0ull, ~0ull, ~0ull, ~0ull}};
  for (int i = 0; i < 200; i++) zs.push_back({rng(), rng(), rng(), rng()});
  for (const auto &z : zs) {
    uint64_t inv[4], one[4], zr[4];
    quzlc::divstep::inverse_p25519(inv, z.data());
    // The inversion gets z as it is, possibly above p; only the check product uses the reduced
    // copy.
    quzlc::divstep::reduce_p25519(zr, z.data());
    mulmod(zr, inv, one);
    EXPECT_TRUE(one[0] == 1 && (one[1] | one[2] | one[3]) == 0) << z[0];
    // Result fully reduced: below p.
    EXPECT_LT(inv[3], 0x8000000000000000ull);
  }
  // Multiples of p have no inverse, and the routine answers 0 for them. The last entry's low word
  // is 2^64 - 38, which makes it 2^256 - 38 = 2p.
  for (const std::array<uint64_t, 4> &z :
       {std::array<uint64_t, 4>{0, 0, 0, 0}, std::array<uint64_t, 4>{p[0], p[1], p[2], p[3]},
        std::array<uint64_t, 4>{p[0] - 19, p[1], p[2], ~0ull}}) {  // 0, p, 2p
    uint64_t inv[4];
    quzlc::divstep::inverse_p25519(inv, z.data());
    EXPECT_EQ(inv[0] | inv[1] | inv[2] | inv[3], 0u);
  }
}

}  // namespace
