// The P-384 method's own slots: it is the built-in group's method, its
// field encoding round-trips and refuses wrong lengths and values not below
// p, its products agree with the generic Montgomery method's, and the
// point at infinity has no affine form.
#include <gtest/gtest.h>
#include <quzlc/ec.h>
#include <quzlc/err.h>

#include <cstring>

#include "ec/internal.h"
#include "ec_test_util.h"

using namespace ec_test;

TEST(P384Method, IsTheBuiltInGroupsMethod) {
  EXPECT_EQ(EC_group_p384()->meth, EC_GFp_nistp384_method());
}

TEST(P384Method, FieldEncodingRoundTripsAndRefusesBadInput) {
  const EC_GROUP *g = EC_group_p384();
  const EC_METHOD *m = g->meth;
  uint8_t bytes[49] = {0};
  struct {
    const char *name;
    uint8_t fill;
    size_t len;
    bool ok;
  } cases[] = {{"zero", 0x00, 48, true},
               {"small", 0x5a, 48, true},
               {"all ones", 0xff, 48, false},
               {"47 bytes", 0x01, 47, false},
               {"49 bytes", 0x01, 49, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    memset(bytes, c.fill, sizeof(bytes));
    EC_FELEM fe;
    ERR_clear_error();
    ASSERT_EQ(c.ok, m->felem_from_bytes(g, &fe, bytes, c.len) == 1);
    if (!c.ok)
      continue;
    uint8_t back[48];
    size_t len = 0;
    m->felem_to_bytes(g, back, &len, &fe);
    ASSERT_EQ(48u, len);
    EXPECT_EQ(0, memcmp(back, bytes, 48));
  }
  // p itself is not a field element; p - 1 is.
  const BIGNUM *p = &g->field.N;
  ASSERT_TRUE(BN_bn2bin_padded(bytes, 48, p));
  EC_FELEM fe;
  EXPECT_EQ(0, m->felem_from_bytes(g, &fe, bytes, 48));
  bytes[47] -= 1;
  EXPECT_EQ(1, m->felem_from_bytes(g, &fe, bytes, 48));
  ERR_clear_error();
}

TEST(P384Method, ProductsAgreeWithTheGenericMethod) {
  const EC_GROUP *g = EC_group_p384();
  const EC_METHOD *generic = EC_GFp_mont_method();
  const uint8_t zeros[32] = {0};
  for (int i = 0; i < 8; i++) {
    EC_SCALAR a, b, k;
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &a, zeros));
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &b, zeros));
    ASSERT_TRUE(ec_random_nonzero_scalar(g, &k, zeros));
    EC_JACOBIAN pa, want, got;
    g->meth->mul_base(g, &pa, &a);
    generic->mul_base(g, &want, &a);
    EXPECT_TRUE(ec_GFp_simple_points_equal(g, &pa, &want));
    g->meth->mul(g, &got, &pa, &k);
    generic->mul(g, &want, &pa, &k);
    EXPECT_TRUE(ec_GFp_simple_points_equal(g, &got, &want));
    g->meth->mul_public(g, &got, &b, &pa, &k);
    EC_JACOBIAN bg;
    generic->mul_base(g, &bg, &b);
    generic->add(g, &want, &want, &bg);
    EXPECT_TRUE(ec_GFp_simple_points_equal(g, &got, &want));
    g->meth->dbl(g, &got, &pa);
    generic->dbl(g, &want, &pa);
    EXPECT_TRUE(ec_GFp_simple_points_equal(g, &got, &want));
    EC_FELEM x1, y1, x2, y2;
    ASSERT_TRUE(g->meth->point_get_affine_coordinates(g, &got, &x1, &y1));
    ASSERT_TRUE(generic->point_get_affine_coordinates(g, &want, &x2, &y2));
    // Six words each; the method leaves the words above them alone.
    EXPECT_EQ(0, memcmp(x1.words, x2.words, 48));
    EXPECT_EQ(0, memcmp(y1.words, y2.words, 48));
  }
  EC_JACOBIAN inf;
  ec_GFp_simple_point_set_to_infinity(g, &inf);
  EC_FELEM x;
  EXPECT_EQ(0, g->meth->point_get_affine_coordinates(g, &inf, &x, nullptr));
  EXPECT_EQ(EC_R_POINT_AT_INFINITY, ERR_GET_REASON(ERR_get_error()));
  ERR_clear_error();
}
