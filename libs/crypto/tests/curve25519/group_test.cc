// The exported portable group operations: variable-base and small-table
// multiplications against the base-point multiplication, addition and
// subtraction against each other.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "constant_time.h"
#include "curve25519/internal.h"
#include "test_util.h"

using namespace quzlc::c25519;
using c25519_test::to_hex;

namespace {

// Drops T, which the encoding does not need. Comparing encodings rather than coordinates matters
// in these tests, since two routes to one point may end with different Z.
std::string encode_p3(const ge_p3 &p) {
  ge_p2 q{p.X, p.Y, p.Z};
  uint8_t s[32];
  x25519_ge_tobytes(s, &q);
  return to_hex(s, 32);
}

// Clears only bit 255, so scalars are below 2^255 but neither clamped nor reduced by the group
// order.
void random_scalar(std::mt19937_64 &rng, uint8_t a[32]) {
  for (int i = 0; i < 32; i++) a[i] = (uint8_t)rng();
  a[31] &= 127;
}

TEST(Curve25519Group, BaseMultiplicationAnchors) {
  uint8_t zero[32] = {0}, one[32] = {1};
  ge_p3 h;
  // Scalar 1 must give the base point, whose y is 4/5, and scalar 0 the neutral point (0, 1),
  // which encodes as 1.
  x25519_ge_scalarmult_base(&h, one);
  EXPECT_EQ(encode_p3(h), "5866666666666666666666666666666666666666666666666666666666666666");
  x25519_ge_scalarmult_base(&h, zero);
  EXPECT_EQ(encode_p3(h), "0100000000000000000000000000000000000000000000000000000000000000");
}

TEST(Curve25519Group, VariableBaseAndSmallTableMatchBase) {
  ge_p3 B;
  uint8_t one[32] = {1};
  x25519_ge_scalarmult_base(&B, one);
  // Entry j - 1 of the small table: (sum over the bits k of j of 2^(64 k)) B.
  uint8_t table[15 * 64];
  for (int j = 1; j < 16; j++) {
    // For j = 5, bits 0 and 2 are set, so s is {1, 0, 1, 0, 0}, that is 1 + 2^128, and the point
    // lands at byte 4 * 64 = 256 of the table.
    uint64_t s[5] = {0, 0, 0, 0, 0}, r[4], pt[8];
    for (int k = 0; k < 4; k++) {
      if (j & (1 << k)) s[k] = 1;
    }
    mod_n25519(r, 5, s);
    edwards25519_scalarmulbase_alt(pt, r);
    memcpy(&table[(j - 1) * 64], pt, 64);
  }
  std::mt19937_64 rng(42113);
  for (int i = 0; i < 40; i++) {
    uint8_t a[32];
    random_scalar(rng, a);
    // The zero scalar makes all three routines produce the neutral point.
    if (i == 0) memset(a, 0, 32);
    ge_p3 want, small;
    ge_p2 var;
    x25519_ge_scalarmult_base(&want, a);
    x25519_ge_scalarmult(&var, a, &B);
    x25519_ge_scalarmult_small_precomp(&small, a, table);
    uint8_t vb[32];
    x25519_ge_tobytes(vb, &var);
    // The variable-base result is already a ge_p2 and is encoded directly; the other two go
    // through encode_p3.
    EXPECT_EQ(to_hex(vb, 32), encode_p3(want));
    EXPECT_EQ(encode_p3(small), encode_p3(want));
  }
}

TEST(Curve25519Group, AddThenSubtractReturns) {
  std::mt19937_64 rng(42114);
  for (int i = 0; i < 20; i++) {
    uint8_t a[32], b[32];
    random_scalar(rng, a);
    random_scalar(rng, b);
    ge_p3 p, q, sum, back;
    x25519_ge_scalarmult_base(&p, a);
    x25519_ge_scalarmult_base(&q, b);
    ge_cached qc;
    // Addition and subtraction take their second operand in cached form and return a ge_p1p1,
    // which must be converted to ge_p3 before it can be an operand again. One cached q serves both
    // steps.
    x25519_ge_p3_to_cached(&qc, &q);
    ge_p1p1 t;
    x25519_ge_add(&t, &p, &qc);
    x25519_ge_p1p1_to_p3(&sum, &t);
    x25519_ge_sub(&t, &sum, &qc);
    x25519_ge_p1p1_to_p3(&back, &t);
    EXPECT_EQ(encode_p3(back), encode_p3(p));
    // p + q decodes back to the same point.
    uint8_t enc[32];
    ge_p2 s2{sum.X, sum.Y, sum.Z};
    x25519_ge_tobytes(enc, &s2);
    ge_p3 decoded;
    // Decoding returns 1 only for a valid point, so it is asserted before the decoded point is
    // used.
    ASSERT_EQ(1, x25519_ge_frombytes_vartime(&decoded, enc));
    EXPECT_EQ(encode_p3(decoded), to_hex(enc, 32));
  }
}

TEST(Curve25519GroupConstantTime, VariableBaseAndSmallTable) {
  ge_p3 B;
  uint8_t one[32] = {1};
  x25519_ge_scalarmult_base(&B, one);
  uint8_t table[15 * 64];
  // Filled with 2B to 16B and not with the 2^(64 k) sums used above. The product is therefore not
  // a times B, which is fine because only the handling of the secret scalar matters here.
  for (int j = 0; j < 15; j++) {
    uint64_t r[4] = {(uint64_t)j + 2, 0, 0, 0}, pt[8];
    edwards25519_scalarmulbase_alt(pt, r);
    memcpy(&table[j * 64], pt, 64);
  }
  uint8_t a[32];
  for (int i = 0; i < 32; i++) a[i] = (uint8_t)(i * 7 + 3);
  a[31] &= 127;
  // The table and B stay unmarked: only the scalar is secret.
  CONSTTIME_SECRET(a, 32);
  ge_p2 r;
  x25519_ge_scalarmult(&r, a, &B);
  ge_p3 h;
  x25519_ge_scalarmult_small_precomp(&h, a, table);
  CONSTTIME_DECLASSIFY(&r, sizeof(r));
  CONSTTIME_DECLASSIFY(&h, sizeof(h));
}

}  // namespace
