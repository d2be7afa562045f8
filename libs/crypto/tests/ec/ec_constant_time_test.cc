// Constant-time checks (run under valgrind by quzlc_ec_constant_time):
// scalar arithmetic, the generic Montgomery field and point multiplication,
// the shared NIST-curve multiplications (portable P-256), the P-384 and P-521
// methods, the ECDSA signing core, ECDH and the P-224 multiplications. Each
// marks its secrets, runs the code, and declassifies the results before
// comparing them.
#include <gtest/gtest.h>
#include <quzlc/ec.h>
#include <quzlc/rand.h>

#include "constant_time.h"
#include "ec/internal.h"
#include "ec_test_util.h"

using namespace ec_test;

namespace {

// Runs curve arithmetic on inputs marked secret, so that valgrind can report a branch or memory
// index that depends on them. The tests draw scalars or keys first, mark them, compute, and clear
// the marks before checking an answer, because the checks themselves branch on the values.
// Correctness is tested alongside, mostly by reaching one result in two ways: general against
// fixed-base multiplication, or the two sides of a key exchange.
void RandomScalar(const EC_GROUP *group, EC_SCALAR *out) {
  const uint8_t zeros[32] = {0};
  ASSERT_TRUE(ec_random_nonzero_scalar(group, out, zeros));
}

void Declassify(EC_JACOBIAN *p) { CONSTTIME_DECLASSIFY(p, sizeof(*p)); }

}  // namespace

TEST(EcConstantTime, ScalarArithmetic) {
  for (const EC_GROUP *group : {EC_group_p256(), EC_group_p521()}) {
    EC_SCALAR a, b, sum, diff, neg, mont, prod, inv, check;
    RandomScalar(group, &a);
    RandomScalar(group, &b);
    CONSTTIME_SECRET(&a, sizeof(a));
    CONSTTIME_SECRET(&b, sizeof(b));
    ec_scalar_add(group, &sum, &a, &b);
    // Taking b away again must give back a, which is checked once the marks are gone.
    ec_scalar_sub(group, &diff, &sum, &b);
    ec_scalar_neg(group, &neg, &a);
    ec_scalar_to_montgomery(group, &mont, &a);
    // The factor R in mont cancels the R^-1 of Montgomery multiplication, so prod is the plain
    // product a * b.
    ec_scalar_mul_montgomery(group, &prod, &mont, &b);
    ec_scalar_inv0_montgomery(group, &inv, &mont);
    ec_scalar_mul_montgomery(group, &check, &inv, &a);  // a^-1 R a R^-1 = 1
    // An all-ones mask picks the first candidate, so neg keeps its value while the selection still
    // runs on secret data.
    ec_scalar_select(group, &neg, ~static_cast<BN_ULONG>(0), &neg, &a);
    const int zero = ec_scalar_is_zero(group, &a);
    CONSTTIME_DECLASSIFY(&diff, sizeof(diff));
    CONSTTIME_DECLASSIFY(&a, sizeof(a));
    CONSTTIME_DECLASSIFY(&check, sizeof(check));
    CONSTTIME_DECLASSIFY(&prod, sizeof(prod));
    // The flag was computed from a secret, so it is unmarked before the expectation branches on
    // it.
    CONSTTIME_DECLASSIFY(&zero, sizeof(zero));
    EXPECT_TRUE(ec_scalar_equal_vartime(group, &diff, &a));
    EC_SCALAR one;
    ASSERT_TRUE(ec_bignum_to_scalar(group, &one, BN_value_one()));
    EXPECT_TRUE(ec_scalar_equal_vartime(group, &check, &one));
    EXPECT_FALSE(zero);
  }
}

TEST(EcConstantTime, MontgomeryFieldAndPointMultiplication) {
  // secp256k1 and brainpool run on the generic Montgomery method.
  for (const EC_GROUP *group : {EC_group_secp256k1(), EC_group_brainpoolP256r1()}) {
    EC_FELEM x = group->generator.jacobian.X, y = group->generator.jacobian.Y, r;
    CONSTTIME_SECRET(&x, sizeof(x));
    CONSTTIME_SECRET(&y, sizeof(y));
    group->meth->felem_mul(group, &r, &x, &y);
    group->meth->felem_sqr(group, &r, &r);
    // r serves as input and output from here on, so these field functions must allow the two to
    // overlap.
    ec_felem_sub(group, &r, &r, &x);
    ec_felem_add(group, &r, &r, &y);
    ec_felem_neg(group, &r, &r);
    CONSTTIME_DECLASSIFY(&r, sizeof(r));
    EC_SCALAR k;
    RandomScalar(group, &k);
    EC_JACOBIAN p1, p2;
    CONSTTIME_SECRET(&k, sizeof(k));
    // The generator is passed here as an ordinary point, while the next call uses the fixed-base
    // routine. With the same k, both must reach the same point.
    ASSERT_TRUE(ec_point_mul_scalar(group, &p1, &group->generator.jacobian, &k));
    ASSERT_TRUE(ec_point_mul_scalar_base(group, &p2, &k));
    Declassify(&p1);
    Declassify(&p2);
    CONSTTIME_DECLASSIFY(&k, sizeof(k));
    // One point has many Jacobian forms, so the two results may differ in their coordinates and
    // need a comparison that allows for Z.
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &p1, &p2));
  }
}

TEST(EcConstantTime, NistpMultiplicationsPortableP256) {
  const EC_GROUP *group = EC_group_p256();
  EC_SCALAR k;
  RandomScalar(group, &k);
  // The mark is set after the scalar has been drawn, so random generation stays outside the check.
  CONSTTIME_SECRET(&k, sizeof(k));
  EC_JACOBIAN p1, p2;
  ASSERT_TRUE(ec_point_mul_scalar(group, &p1, &group->generator.jacobian, &k));
  ASSERT_TRUE(ec_point_mul_scalar_base(group, &p2, &k));
  Declassify(&p1);
  Declassify(&p2);
  CONSTTIME_DECLASSIFY(&k, sizeof(k));
  EXPECT_TRUE(ec_GFp_simple_points_equal(group, &p1, &p2));
}

TEST(EcConstantTime, P384AndP521MethodMultiplicationsAndAffineForm) {
  for (const EC_GROUP *group : {EC_group_p384(), EC_group_p521()}) {
    EC_SCALAR k;
    RandomScalar(group, &k);
    CONSTTIME_SECRET(&k, sizeof(k));
    EC_JACOBIAN p1, p2;
    ASSERT_TRUE(ec_point_mul_scalar(group, &p1, &group->generator.jacobian, &k));
    ASSERT_TRUE(ec_point_mul_scalar_base(group, &p2, &k));
    EC_FELEM x, y;
    // The conversion runs while p1 is still marked, as its Z coordinate depends on k and dividing
    // by it must not reveal anything.
    ASSERT_TRUE(group->meth->point_get_affine_coordinates(group, &p1, &x, &y));
    CONSTTIME_DECLASSIFY(&x, sizeof(x));
    CONSTTIME_DECLASSIFY(&y, sizeof(y));
    Declassify(&p1);
    Declassify(&p2);
    CONSTTIME_DECLASSIFY(&k, sizeof(k));
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &p1, &p2));
  }
}

TEST(EcConstantTime, P224Multiplications) {
  const EC_GROUP *group = EC_group_p224();
  EC_SCALAR k;
  RandomScalar(group, &k);
  CONSTTIME_SECRET(&k, sizeof(k));
  EC_JACOBIAN p1, p2;
  ASSERT_TRUE(ec_point_mul_scalar(group, &p1, &group->generator.jacobian, &k));
  ASSERT_TRUE(ec_point_mul_scalar_base(group, &p2, &k));
  Declassify(&p1);
  Declassify(&p2);
  // k is unmarked along with the points, so nothing used after this line still counts as secret.
  CONSTTIME_DECLASSIFY(&k, sizeof(k));
  EXPECT_TRUE(ec_GFp_simple_points_equal(group, &p1, &p2));
}

TEST(EcConstantTime, EcdsaSigningCore) {
  for (const EC_GROUP *group :
       {EC_group_p224(), EC_group_p256(), EC_group_p384(), EC_group_p521()}) {
    UniqueKey key(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(key.get()));
    const size_t len = BN_num_bytes(EC_GROUP_get0_order(group));
    // The order takes 28, 32, 48 or 66 bytes on these curves. Since 0x11 & 0x01 is 0x01, the nonce
    // starts with 01 11 11, which is nonzero and below each of the four orders.
    Bytes nonce(len, 0x11), digest(32, 0x42);
    nonce[0] &= 0x01;  // below n on P-521 too (its top byte is 0x01)
    CONSTTIME_SECRET(nonce.data(), nonce.size());
    CONSTTIME_SECRET(&key->priv_key->scalar, sizeof(EC_SCALAR));
    // Passing the nonce in lets the test mark it as secret, just like the private scalar.
    ECDSA_SIG *sig = ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), digest.size(),
                                                                 key.get(), nonce.data(), len);
    CONSTTIME_DECLASSIFY(&sig, sizeof(sig));
    // The key is unmarked because verification takes the same key object and may run in variable
    // time.
    CONSTTIME_DECLASSIFY(&key->priv_key->scalar, sizeof(EC_SCALAR));
    ASSERT_NE(nullptr, sig);
    UniqueSig owned(sig);
    EXPECT_TRUE(ECDSA_do_verify(digest.data(), digest.size(), sig, key.get()));
  }
}

TEST(EcConstantTime, Ecdh) {
  for (const EC_GROUP *group :
       {EC_group_p224(), EC_group_p256(), EC_group_p384(), EC_group_p521()}) {
    UniqueKey a(EC_KEY_new()), b(EC_KEY_new());
    ASSERT_TRUE(EC_KEY_set_group(a.get(), group));
    ASSERT_TRUE(EC_KEY_set_group(b.get(), group));
    ASSERT_TRUE(EC_KEY_generate_key(a.get()));
    ASSERT_TRUE(EC_KEY_generate_key(b.get()));
    // 66 bytes hold a P-521 coordinate, the longest here. Each length goes in as the capacity and
    // comes back as the size written, 28 for P-224.
    uint8_t z1[66], z2[66];
    size_t l1 = sizeof(z1), l2 = sizeof(z2);
    // Only the first side is marked; the second computation runs on plain data and serves as the
    // reference.
    CONSTTIME_SECRET(&a->priv_key->scalar, sizeof(EC_SCALAR));
    int ok = ECDH_compute_shared_secret(z1, &l1, EC_KEY_get0_public_key(b.get()), a.get());
    CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
    // The whole buffer is unmarked, beyond l1 as well, before its bytes are compared.
    CONSTTIME_DECLASSIFY(z1, sizeof(z1));
    CONSTTIME_DECLASSIFY(&a->priv_key->scalar, sizeof(EC_SCALAR));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(ECDH_compute_shared_secret(z2, &l2, EC_KEY_get0_public_key(a.get()), b.get()));
    EXPECT_EQ(Bytes(z1, z1 + l1), Bytes(z2, z2 + l2));
  }
}
