// The P-521 method's own slots: it is the built-in group's method, its
// products agree with the generic Montgomery method's, its field slots read
// only the 66 low bytes of an element and write all nine words, and the
// point at infinity has no affine form.
#include <gtest/gtest.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>

#include <cstring>

#include "ec/internal.h"
#include "ec_test_util.h"

using namespace ec_test;

namespace {

// A copy of the P-521 group on the generic method (plain field elements
// converted into its Montgomery form and back through bytes).
struct P521Generic {
  EC_GROUP group;
  P521Generic() {
    // The copy starts out byte for byte as the built-in group, so once the method is swapped its
    // generator and b are still plain residues. They have to be converted before the generic
    // method first uses them.
    memcpy(&group, EC_group_p521(), sizeof(group));
    group.meth = EC_GFp_mont_method();
  }
};

// Each coordinate leaves through one method's encoder and enters through the other's decoder, so
// X, Y and Z keep their values and only the internal form changes. Z is carried over as it stands,
// so a point with Z = 0 keeps it. A failed ASSERT here ends only this helper, not the test that
// called it.
void P521ToGeneric(const EC_GROUP *g, const EC_GROUP *gen, const EC_JACOBIAN *in,
                   EC_JACOBIAN *out) {
  uint8_t b[66];
  size_t len;
  const EC_FELEM *src[3] = {&in->X, &in->Y, &in->Z};
  EC_FELEM *dst[3] = {&out->X, &out->Y, &out->Z};
  for (int i = 0; i < 3; i++) {
    g->meth->felem_to_bytes(g, b, &len, src[i]);
    // 521 bits need 66 bytes: 65 full ones and one more for the top bit.
    ASSERT_EQ(66u, len);
    ASSERT_TRUE(gen->meth->felem_from_bytes(gen, dst[i], b, len));
  }
}

}  // namespace

TEST(P521Method, IsTheBuiltInGroupsMethod) {
  EXPECT_EQ(EC_group_p521()->meth, EC_GFp_nistp521_method());
}

TEST(P521Method, ProductsAgreeWithTheGenericMethod) {
  const EC_GROUP *g = EC_group_p521();
  static P521Generic generic_copy;
  const EC_GROUP *gen = &generic_copy.group;
  // The generic copy's constants in its own (Montgomery) form.
  uint8_t b[66];
  size_t len;
  const EC_FELEM *consts[3] = {&g->generator.jacobian.X, &g->generator.jacobian.Y, &g->b};
  EC_FELEM *gconsts[3] = {&generic_copy.group.generator.jacobian.X,
                          &generic_copy.group.generator.jacobian.Y, &generic_copy.group.b};
  for (int i = 0; i < 3; i++) {
    g->meth->felem_to_bytes(g, b, &len, consts[i]);
    ASSERT_TRUE(gen->meth->felem_from_bytes(gen, gconsts[i], b, len));
  }
  // The generator's Z is one. The encoding is big-endian, so a 1 in the last of the 66 bytes is
  // the number 1, which the decoder brings into Montgomery form.
  memset(b, 0, sizeof(b));
  b[65] = 1;
  ASSERT_TRUE(gen->meth->felem_from_bytes(gen, &generic_copy.group.generator.jacobian.Z, b, 66));
  ec_group_set_a_minus3(&generic_copy.group);
  const uint8_t zeros[32] = {0};
  for (int i = 0; i < 6; i++) {
    EC_SCALAR a, bs, k;
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &a, zeros));
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &bs, zeros));
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &k, zeros));
    EC_JACOBIAN pa, got, got_g, want;
    g->meth->mul_base(g, &pa, &a);
    EC_JACOBIAN pa_g;
    // The generic side goes on from the converted pa, so both methods start the next operations
    // from the same point.
    P521ToGeneric(g, gen, &pa, &pa_g);
    gen->meth->mul_base(gen, &want, &a);
    EXPECT_TRUE(ec_GFp_simple_points_equal(gen, &pa_g, &want));
    g->meth->mul(g, &got, &pa, &k);
    P521ToGeneric(g, gen, &got, &got_g);
    gen->meth->mul(gen, &want, &pa_g, &k);
    EXPECT_TRUE(ec_GFp_simple_points_equal(gen, &got_g, &want));
    g->meth->mul_public(g, &got, &bs, &pa, &k);
    P521ToGeneric(g, gen, &got, &got_g);
    EC_JACOBIAN bg;
    gen->meth->mul_base(gen, &bg, &bs);
    // mul_public gives bs G + k pa. want still holds k pa from the mul step, so only bs G has to
    // be added, and this must happen before the doubling overwrites want.
    gen->meth->add(gen, &want, &want, &bg);
    EXPECT_TRUE(ec_GFp_simple_points_equal(gen, &got_g, &want));
    g->meth->dbl(g, &got, &pa);
    P521ToGeneric(g, gen, &got, &got_g);
    gen->meth->dbl(gen, &want, &pa_g);
    EXPECT_TRUE(ec_GFp_simple_points_equal(gen, &got_g, &want));
    // Both sides hold 2 pa at this point, so the sum is 3 pa, stored over the first operand.
    g->meth->add(g, &got, &got, &pa);
    P521ToGeneric(g, gen, &got, &got_g);
    gen->meth->add(gen, &want, &want, &pa_g);
    EXPECT_TRUE(ec_GFp_simple_points_equal(gen, &got_g, &want));
    EC_FELEM x1, y1, x2, y2;
    ASSERT_TRUE(g->meth->point_get_affine_coordinates(g, &got, &x1, &y1));
    ASSERT_TRUE(gen->meth->point_get_affine_coordinates(gen, &want, &x2, &y2));
    // The words of x1 are plain and those of x2 are in Montgomery form, so the coordinates are
    // compared as encoded bytes.
    uint8_t b1[66], b2[66];
    size_t l1, l2;
    g->meth->felem_to_bytes(g, b1, &l1, &x1);
    gen->meth->felem_to_bytes(gen, b2, &l2, &x2);
    EXPECT_EQ(0, memcmp(b1, b2, 66));
    g->meth->felem_to_bytes(g, b1, &l1, &y1);
    gen->meth->felem_to_bytes(gen, b2, &l2, &y2);
    EXPECT_EQ(0, memcmp(b1, b2, 66));
  }
  EC_JACOBIAN inf;
  ec_GFp_simple_point_set_to_infinity(g, &inf);
  EC_FELEM x;
  EXPECT_EQ(0, g->meth->point_get_affine_coordinates(g, &inf, &x, nullptr));
  EXPECT_EQ(EC_R_POINT_AT_INFINITY, ERR_GET_REASON(ERR_get_error()));
  ERR_clear_error();
}

TEST(P521Method, FieldSlotsReadSixtySixBytesAndWriteNineWords) {
  const EC_GROUP *g = EC_group_p521();
  EC_FELEM a = g->generator.jacobian.X, b = g->generator.jacobian.Y, want, got;
  // The expected product is taken while both operands are still clean.
  g->meth->felem_mul(g, &want, &a, &b);
  // Bits 16 and up of word 8 are not part of the kernel layout.
  a.words[8] |= 0xabcd0000ull;
  b.words[8] |= 0xffffffffffff0000ull;
  // The fill makes any of the nine words that the slot leaves unwritten show up in the comparison.
  memset(&got, 0x5a, sizeof(got));
  g->meth->felem_mul(g, &got, &a, &b);
  EXPECT_EQ(0, memcmp(got.words, want.words, 72));
  // Word 8 holds bits 512 to 520, nine bits, so anything above them would mean a value of 2^521 or
  // more.
  EXPECT_EQ(0u, got.words[8] >> 9);
  g->meth->felem_sqr(g, &want, &g->generator.jacobian.X);
  memset(&got, 0x5a, sizeof(got));
  // a still carries the extra high bits here, while want was squared from the untouched generator
  // coordinate.
  g->meth->felem_sqr(g, &got, &a);
  EXPECT_EQ(0, memcmp(got.words, want.words, 72));
  EC_FELEM x, y;
  memset(&x, 0x5a, sizeof(x));
  memset(&y, 0x5a, sizeof(y));
  ASSERT_TRUE(g->meth->point_get_affine_coordinates(g, &g->generator.jacobian, &x, &y));
  EXPECT_EQ(0, memcmp(x.words, g->generator.jacobian.X.words, 72));
  EXPECT_EQ(0, memcmp(y.words, g->generator.jacobian.Y.words, 72));
}
