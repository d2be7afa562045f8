// Edge tables: SEC 1 encodings, ECDSA-Sig-Value strictness, scalars at 0, 1,
// n - 1 and n, NAF and regular digits, explicit parameters, the x-coordinate
// test at r + n, invalid-curve peers in ECDH, the generator's additional
// input, and the group, key and DER edge cases.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/bytestring.h>
#include <quzlc/ec.h>
#include <quzlc/rand.h>
#include <quzlc/sha.h>

#include "bn/internal.h"
#include "ec/internal.h"
#include "ec_test_util.h"

using namespace ec_test;

namespace {

// The mix covers different shapes of arithmetic: P-224 and P-521 have orders that do not fill
// whole 64-bit words, secp256k1 has a = 0, and brainpoolP320r1 has an a that is neither 0 nor -3.
// A loop over this table therefore meets more than one code path; name the curve with
// SCOPED_TRACE, or a failure does not say where it came from.
const EC_GROUP *const kTestGroups[] = {EC_group_p224(), EC_group_p256(), EC_group_p384(),
                                       EC_group_p521(), EC_group_secp256k1(),
                                       EC_group_brainpoolP320r1()};

// Works on a duplicate, so the group's own order is never changed, and hands the caller a number
// it owns. A negative k goes the other way: OrderMinus(group, -5) is n + 5. The two branches exist
// because the word functions take an unsigned amount.
UniqueBn OrderMinus(const EC_GROUP *group, int k) {
  UniqueBn n(BN_dup(EC_GROUP_get0_order(group)));
  if (k >= 0) {
    BN_sub_word(n.get(), static_cast<BN_ULONG>(k));
  } else {
    BN_add_word(n.get(), static_cast<BN_ULONG>(-k));
  }
  return n;
}

// The same point with its Jacobian coordinates scaled by l (Z := l Z).
EC_JACOBIAN Rescale(const EC_GROUP *group, const EC_JACOBIAN &p, uint64_t l_word) {
  EC_FELEM l, l2, l3;
  UniqueBn lbn(BN_new());
  BN_set_word(lbn.get(), l_word);
  // Affine x is X / Z^2 and y is Y / Z^3, so X takes l^2 and Y takes l^3 to stay on the same
  // point: (x, y, 1) with l = 2 becomes (4x, 8y, 2). l must not be 0 modulo p, since Z = 0 is
  // infinity. EXPECT is used because gtest's ASSERT macros cannot return from a function with a
  // result.
  EXPECT_TRUE(ec_bignum_to_felem(group, &l, lbn.get()));
  group->meth->felem_sqr(group, &l2, &l);
  group->meth->felem_mul(group, &l3, &l2, &l);
  EC_JACOBIAN out;
  group->meth->felem_mul(group, &out.X, &p.X, &l2);
  group->meth->felem_mul(group, &out.Y, &p.Y, &l3);
  group->meth->felem_mul(group, &out.Z, &p.Z, &l);
  return out;
}

// The conversion refuses a value outside 0 to n - 1 instead of reducing it. That differs from Mul,
// where n + 5 and -5 are accepted and act modulo n.
bool ScalarFromBn(const EC_GROUP *group, EC_SCALAR *s, const BIGNUM *bn) {
  return ec_bignum_to_scalar(group, s, bn);
}

}  // namespace

TEST(EcEdges, PointEncodings) {
  for (const EC_GROUP *group : kTestGroups) {
    SCOPED_TRACE(EC_GROUP_get_curve_name(group));
    // L is the byte length of the field, not of the order, because an encoding holds coordinates.
    // For P-521 it is 66, so the compressed form has 67 bytes and the uncompressed one 133.
    const size_t L = BN_num_bytes(&group->field.N);
    const EC_POINT *g = EC_GROUP_get0_generator(group);
    UniquePoint p(EC_POINT_new(group));
    // Infinity: one byte in every form.
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
    // A new point starts at infinity, and infinity counts as on the curve although it has no
    // affine coordinates.
    EXPECT_TRUE(EC_POINT_is_on_curve(group, p.get(), nullptr));
    for (auto form : {POINT_CONVERSION_COMPRESSED, POINT_CONVERSION_UNCOMPRESSED,
                      POINT_CONVERSION_HYBRID}) {
      EXPECT_EQ(Bytes{0}, Encode(group, p.get(), form));
    }
    uint8_t buf[1 + 2 * EC_MAX_BYTES];
    // A buffer of length 0 cannot take even the single byte of infinity, so the result is 0 and
    // not 1.
    EXPECT_EQ(0u, EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, buf, 0, nullptr));
    const Bytes u = Encode(group, g, POINT_CONVERSION_UNCOMPRESSED);
    const Bytes c = Encode(group, g, POINT_CONVERSION_COMPRESSED);
    const Bytes h = Encode(group, g, POINT_CONVERSION_HYBRID);
    ASSERT_EQ(1 + 2 * L, u.size());
    ASSERT_EQ(1 + L, c.size());
    EXPECT_EQ(4, u[0]);
    // Coordinates are big-endian, so the last byte of the uncompressed form carries the parity of
    // y. An odd y gives 3 in the compressed and 7 in the hybrid form, an even y gives 2 and 6.
    EXPECT_EQ(2 + (u.back() & 1), c[0]);
    EXPECT_EQ(6 + (u.back() & 1), h[0]);
    // The order matters: the one-byte infinity comes last, so the check after the loop also shows
    // that a decode overwrites the generator left by the three before it.
    for (const Bytes &enc : {u, c, h, Bytes{0}}) {
      EXPECT_TRUE(EC_POINT_oct2point(group, p.get(), enc.data(), enc.size(), nullptr));
    }
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
    // Form 3 writes nothing and fails.
    EXPECT_EQ(0u, EC_POINT_point2oct(group, g, static_cast<point_conversion_form_t>(3), nullptr, 0,
                                     nullptr));
    // The marker byte shows that a refused form leaves the output alone even when the buffer is
    // large enough.
    buf[0] = 0xaa;
    EXPECT_EQ(0u, EC_POINT_point2oct(group, g, static_cast<point_conversion_form_t>(3), buf,
                                     sizeof(buf), nullptr));
    EXPECT_EQ(0xaa, buf[0]);
    EXPECT_EQ(EC_R_INVALID_FORM, LastReason());
    // Bad encodings; the uncompressed and hybrid failures leave the generator.
    struct Bad {
      Bytes enc;
      // False only means that the test claims nothing about the output point. It does not promise
      // that the point is still at infinity.
      bool leaves_generator;
    };
    // The tag switches between 6 and 7 while y stays the same, so the tag contradicts the y that
    // follows it. Only the hybrid form can disagree with itself in this way.
    Bytes wrong_parity = h;
    wrong_parity[0] ^= 1;
    Bytes five = u;
    // 5 belongs to no form. The valid first bytes are 0, 2, 3, 4, 6 and 7.
    five[0] = 5;
    // For one x only y and p - y satisfy the curve equation, so changing the lowest bit of y moves
    // the point off the curve while its length and tag stay right.
    Bytes off_curve = u;
    off_curve.back() ^= 1;
    // The value p is 0 modulo p but is not a reduced coordinate. It must be refused and not
    // reduced, or one x would have two encodings.
    Bytes x_is_p(1 + L);
    x_is_p[0] = 2;
    BN_bn2bin_padded(x_is_p.data() + 1, L, &group->field.N);
    const std::vector<Bad> bad = {
        {Bytes{0, 0}, false},
        {Bytes(c.begin(), c.end() - 1), false},
        {Bytes(u.begin(), u.end() - 1), true},
        {Bytes(h.begin(), h.end() - 1), true},
        {wrong_parity, true},
        {five, false},
        {off_curve, true},
        {x_is_p, false},
        {Bytes{1}, false},
        {Bytes{8, 1, 2}, false},
    };
    for (const auto &b : bad) {
      SCOPED_TRACE(testing::PrintToString(b.enc.size()) + " bytes, first " +
                   std::to_string(b.enc.empty() ? -1 : b.enc[0]));
      // The reset makes each round independent. Without it, a generator left by the previous bad
      // encoding would satisfy the comparison below even if this decode wrote nothing.
      ASSERT_TRUE(EC_POINT_set_to_infinity(group, p.get()));
      EXPECT_FALSE(EC_POINT_oct2point(group, p.get(), b.enc.data(), b.enc.size(), nullptr));
      if (b.leaves_generator) {
        EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), g, nullptr));
      }
    }
    // The pointer is valid here and only the length is 0, so the refusal rests on the length.
    EXPECT_FALSE(EC_POINT_oct2point(group, p.get(), u.data(), 0, nullptr));
    EXPECT_EQ(EC_R_BUFFER_TOO_SMALL, LastReason());
    ERR_clear_error();
  }
}

TEST(EcEdges, CompressedPointWithoutRootClearsQueue) {
  const EC_GROUP *group = EC_group_p256();
  UniquePoint p(EC_POINT_new(group));
  // Find an x with no square root of x^3 - 3x + b.
  for (uint8_t x = 1; x < 50; x++) {
    Bytes enc(33, 0);
    enc[0] = 2;
    enc[32] = x;
    // The queue is seeded before each decode, so it is not empty when the failing one starts.
    // Rounds that decode simply go on, and the records they leave are also older errors for the
    // next round.
    ZIDUVUD_PUT_ERROR(EC, EC_R_DECODE_ERROR);  // an earlier error
    if (EC_POINT_oct2point(group, p.get(), enc.data(), enc.size(), nullptr)) continue;
    EXPECT_EQ(EC_R_INVALID_COMPRESSED_POINT, LastReason());
    // This takes the oldest record off the queue. If the seeded error had survived the failed
    // decode, it would be removed here and the square-root error would remain, so the empty queue
    // below proves that exactly one record was left.
    ERR_get_error();
    EXPECT_EQ(0u, ERR_peek_error());
    return;
  }
  FAIL() << "no x without a root";
}

TEST(EcEdges, AffineCoordinatesAndInversion) {
  const EC_GROUP *group = EC_group_p256();
  const EC_POINT *g = EC_GROUP_get0_generator(group);
  UniqueBn x(BN_new()), y(BN_new());
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, g, x.get(), y.get(), nullptr));
  UniquePoint p(EC_POINT_new(group));
  // x = p is refused as out of range and not read as 0. The point was at infinity before the call,
  // so comparing equal to the generator shows that the failed call itself wrote it.
  EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, p.get(), &group->field.N, y.get(), nullptr));
  EXPECT_EQ(EC_R_COORDINATES_OUT_OF_RANGE, LastReason());
  EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), g, nullptr));
  UniqueBn y1(BN_dup(y.get()));
  BN_add_word(y1.get(), 1);
  // The point holds the generator from the previous failure. Without this reset the second
  // comparison would pass even if the off-curve case left the point untouched.
  ASSERT_TRUE(EC_POINT_set_to_infinity(group, p.get()));
  EXPECT_FALSE(EC_POINT_set_affine_coordinates_GFp(group, p.get(), x.get(), y1.get(), nullptr));
  EXPECT_EQ(EC_R_POINT_IS_NOT_ON_CURVE, LastReason());
  EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), g, nullptr));
  // P + (-P) = infinity; -infinity = infinity.
  UniquePoint neg(EC_POINT_dup(g, group));
  // Inversion works in place, so it is done on a duplicate; g belongs to the shared built-in
  // group.
  ASSERT_TRUE(EC_POINT_invert(group, neg.get(), nullptr));
  ASSERT_TRUE(EC_POINT_add(group, p.get(), g, neg.get(), nullptr));
  EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
  ASSERT_TRUE(EC_POINT_invert(group, p.get(), nullptr));
  EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
  // Infinity has no affine x and y, so the getter fails instead of returning made-up coordinates.
  EXPECT_FALSE(EC_POINT_get_affine_coordinates_GFp(group, p.get(), x.get(), y.get(), nullptr));
  EXPECT_EQ(EC_R_POINT_AT_INFINITY, LastReason());
  // A point of another group.
  UniquePoint other(EC_POINT_new(EC_group_p384()));
  // The comparison has three results: 0 for equal, 1 for different and -1 for an error such as
  // mixed groups. Code that only tests for nonzero takes the error as "different".
  EXPECT_EQ(-1, EC_POINT_cmp(group, g, other.get(), nullptr));
  EXPECT_FALSE(EC_POINT_mul(group, p.get(), nullptr, other.get(), BN_value_one(), nullptr));
  EXPECT_EQ(EC_R_INCOMPATIBLE_OBJECTS, LastReason());
  ERR_clear_error();
}

TEST(EcEdges, ScalarsAtTheEdges) {
  for (const EC_GROUP *group : kTestGroups) {
    SCOPED_TRACE(EC_GROUP_get_curve_name(group));
    const EC_POINT *g = EC_GROUP_get0_generator(group);
    UniquePoint neg_g(EC_POINT_dup(g, group));
    EC_POINT_invert(group, neg_g.get(), nullptr);
    UniqueBn zero(BN_new());
    BN_zero(zero.get());
    // 0 G is infinity, 1 G = G, (n - 1) G = -G, n G = infinity (reduced).
    UniquePoint p = Mul(group, zero.get());
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
    p = Mul(group, BN_value_one());
    EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), g, nullptr));
    // n - 1 is -1 modulo n, so the product must be the inverted generator. It is also the largest
    // reduced scalar, which puts the highest values through the digit recoding.
    p = Mul(group, OrderMinus(group, 1).get());
    EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), neg_g.get(), nullptr));
    p = Mul(group, OrderMinus(group, 0).get());
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
    // n + 5 and 5 agree; -5 and n - 5 agree.
    UniqueBn five(BN_new());
    BN_set_word(five.get(), 5);
    UniqueBn minus_five(BN_new());
    BN_set_word(minus_five.get(), 5);
    BN_set_negative(minus_five.get(), 1);
    EXPECT_EQ(0, EC_POINT_cmp(group, Mul(group, OrderMinus(group, -5).get()).get(),
                              Mul(group, five.get()).get(), nullptr));
    EXPECT_EQ(0, EC_POINT_cmp(group, Mul(group, minus_five.get()).get(),
                              Mul(group, OrderMinus(group, 5).get()).get(), nullptr));
    // The same products through the point multiplication.
    UniquePoint q(EC_POINT_new(group));
    // Here g is passed as an ordinary point with no generator scalar, so the result cannot come
    // from the generator argument of the call.
    ASSERT_TRUE(EC_POINT_mul(group, q.get(), nullptr, g, OrderMinus(group, 1).get(), nullptr));
    EXPECT_EQ(0, EC_POINT_cmp(group, q.get(), neg_g.get(), nullptr));
    ASSERT_TRUE(EC_POINT_mul(group, q.get(), nullptr, g, zero.get(), nullptr));
    EXPECT_TRUE(EC_POINT_is_at_infinity(group, q.get()));
    // 2G both ways, and G + G through the equal-point path.
    UniqueBn two(BN_new());
    BN_set_word(two.get(), 2);
    ASSERT_TRUE(EC_POINT_mul(group, q.get(), nullptr, g, two.get(), nullptr));
    // The general addition formula gives Z = 0 when both inputs are the same point. The addition
    // has to notice this and double instead, or G + G would come out as infinity.
    ASSERT_TRUE(EC_POINT_add(group, p.get(), g, Mul(group, BN_value_one()).get(), nullptr));
    EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), q.get(), nullptr));
    // Scalar conversions: n - 1 is in range, n is not, L - 1 bytes is refused.
    EC_SCALAR s;
    EXPECT_TRUE(ScalarFromBn(group, &s, OrderMinus(group, 1).get()));
    EXPECT_FALSE(ScalarFromBn(group, &s, OrderMinus(group, 0).get()));
    EXPECT_FALSE(ScalarFromBn(group, &s, minus_five.get()));
    // This L comes from the order, unlike the one in the encoding test, because scalars are as
    // wide as n.
    const size_t L = BN_num_bytes(EC_GROUP_get0_order(group));
    Bytes bytes(L);
    BN_bn2bin_padded(bytes.data(), L, OrderMinus(group, 1).get());
    EXPECT_TRUE(ec_scalar_from_bytes(group, &s, bytes.data(), L));
    // The bytes are still those of n - 1, but a scalar must arrive with exactly the width of the
    // order; a shorter string is refused and not padded.
    EXPECT_FALSE(ec_scalar_from_bytes(group, &s, bytes.data(), L - 1));
    // n has the same byte length as n - 1, so this input passes the length rule and is refused for
    // its value alone.
    BN_bn2bin_padded(bytes.data(), L, OrderMinus(group, 0).get());
    EXPECT_FALSE(ec_scalar_from_bytes(group, &s, bytes.data(), L));
    // Arithmetic: (n - 1) + 1 = 0, 0 - 1 = n - 1, -0 = 0, inv0(0) = 0.
    EC_SCALAR one, nm1, r, zero_s;
    ASSERT_TRUE(ScalarFromBn(group, &one, BN_value_one()));
    ASSERT_TRUE(ScalarFromBn(group, &nm1, OrderMinus(group, 1).get()));
    ASSERT_TRUE(ScalarFromBn(group, &zero_s, zero.get()));
    ec_scalar_add(group, &r, &nm1, &one);
    EXPECT_TRUE(ec_scalar_is_zero(group, &r));
    // The difference borrows below zero, so n has to be added back once: 0 - 1 + n = n - 1.
    ec_scalar_sub(group, &r, &zero_s, &one);
    EXPECT_TRUE(ec_scalar_equal_vartime(group, &r, &nm1));
    // A plain n - 0 would give n, which is not a reduced scalar; negating zero has to stay at 0.
    ec_scalar_neg(group, &r, &zero_s);
    EXPECT_TRUE(ec_scalar_is_zero(group, &r));
    // This inversion has no way to report failure and maps 0 to 0, so a caller for whom 0 matters
    // must test for it. The variable-time inversion below reports the same input through its
    // result.
    ec_scalar_inv0_montgomery(group, &r, &zero_s);
    EXPECT_TRUE(ec_scalar_is_zero(group, &r));
    EXPECT_FALSE(ec_scalar_to_montgomery_inv_vartime(group, &r, &zero_s));
    // (n - 1)^-1 = n - 1 (it is -1).
    EC_SCALAR mont;
    // The inversion takes and returns Montgomery form, so the value is converted before it and
    // back after it. The expected result follows from (n - 1)^2 = n^2 - 2n + 1, which is 1 modulo
    // n.
    ec_scalar_to_montgomery(group, &mont, &nm1);
    ec_scalar_inv0_montgomery(group, &r, &mont);
    ec_scalar_from_montgomery(group, &r, &r);
    EXPECT_TRUE(ec_scalar_equal_vartime(group, &r, &nm1));
    ERR_clear_error();
  }
}

// The records a refused private key leaves, oldest first: the number's own
// complaint (a negative value, one wider than the order), then the scalar's,
// then the key's; zero is refused by the key alone.
TEST(EcEdges, RefusedPrivateKeysLeaveEveryRecord) {
  const EC_GROUP *p256 = EC_group_p256();
  UniqueBn zero(BN_new());
  BN_zero(zero.get());
  UniqueBn minus1(BN_dup(BN_value_one()));
  BN_set_negative(minus1.get(), 1);
  UniqueBn wide(BN_new());
  // 2^256 needs 257 bits, one more than the order of P-256 has, so it already fails as a number
  // that is too wide. n itself fits the width and is refused only by the range check, hence its
  // shorter list.
  ASSERT_TRUE(BN_set_bit(wide.get(), 256));
  using Record = std::pair<int, int>;
  const Record bad_scalar{ERR_LIB_EC, EC_R_INVALID_SCALAR};
  const Record bad_key{ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY};
  struct Case {
    const char *name;
    const BIGNUM *value;
    // The records expected from the scalar conversion, oldest first. An empty list also means that
    // the conversion succeeds, which is how zero is treated as a valid scalar.
    std::vector<Record> scalar_records;
  } cases[] = {
      {"-1", minus1.get(), {{ERR_LIB_BN, BN_R_NEGATIVE_NUMBER}, bad_scalar}},
      {"2^256", wide.get(), {{ERR_LIB_BN, BN_R_BIGNUM_TOO_LONG}, bad_scalar}},
      {"n", EC_GROUP_get0_order(p256), {bad_scalar}},
      {"0", zero.get(), {}},
  };
  // Empties the queue from the oldest record on, so the comparison covers the order and the exact
  // number of records, and the next call starts with a clean queue.
  auto drain = [] {
    std::vector<Record> out;
    for (uint32_t e; (e = ERR_get_error()) != 0;) out.emplace_back(ERR_GET_LIB(e), ERR_GET_REASON(e));
    return out;
  };
  UniqueKey key(EC_KEY_new_by_curve_name(415));
  // The key starts with d = 1, so the check at the end of each round can tell a refused value from
  // one that replaced or erased the old key.
  ASSERT_TRUE(EC_KEY_set_private_key(key.get(), BN_value_one()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    EC_SCALAR s;
    EXPECT_EQ(c.scalar_records.empty(), ec_bignum_to_scalar(p256, &s, c.value) == 1);
    EXPECT_EQ(c.scalar_records, drain());
    // Setting a key goes through the same scalar conversion and then adds its own record. For -1
    // that gives three records, for n two and for 0 one.
    std::vector<Record> key_records = c.scalar_records;
    key_records.push_back(bad_key);
    EXPECT_FALSE(EC_KEY_set_private_key(key.get(), c.value));
    EXPECT_EQ(key_records, drain());
    EXPECT_TRUE(BN_is_one(EC_KEY_get0_private_key(key.get())));
  }
}

TEST(EcEdges, DigestToScalar) {
  const EC_GROUP *p256 = EC_group_p256();
  EC_SCALAR s, want;
  Bytes d64(64, 0xff);
  // P-256 uses the leftmost 32 bytes of the 64, which here are 2^256 - 1. That is above n but
  // below 2n, so one subtraction of n gives the reduced value built as all_ones.
  digest_to_scalar(p256, &s, d64.data(), 64);
  UniqueBn all_ones = Hex(std::string(64, 'f'));
  BN_sub(all_ones.get(), all_ones.get(), EC_GROUP_get0_order(p256));
  ASSERT_TRUE(ec_bignum_to_scalar(p256, &want, all_ones.get()));
  EXPECT_TRUE(ec_scalar_equal_vartime(p256, &s, &want));
  // An empty digest stands for the number 0, and the null pointer is allowed because no byte is
  // read.
  digest_to_scalar(p256, &s, nullptr, 0);
  EXPECT_TRUE(ec_scalar_is_zero(p256, &s));
  // P-521: a 66-byte input is shifted right by 7 bits.
  const EC_GROUP *p521 = EC_group_p521();
  // 66 bytes are 528 bits and the order has 521. The only set bit is number 527, so the shift by 7
  // must bring it to 520, which is the value built in top.
  Bytes d66(66, 0);
  d66[0] = 0x80;
  digest_to_scalar(p521, &s, d66.data(), 66);
  UniqueBn top(BN_new());
  BN_set_bit(top.get(), 520);
  ASSERT_TRUE(ec_bignum_to_scalar(p521, &want, top.get()));
  EXPECT_TRUE(ec_scalar_equal_vartime(p521, &s, &want));
}

TEST(EcEdges, NafAndRegularDigits) {
  EC_SCALAR s;
  memset(&s, 0, sizeof(s));
  int8_t naf[530];
  s.words[0] = 3;
  // Digit i has the weight 2^i, so 1, 1, 0 is 1 + 2 = 3. The form -1, 0, 1 has the same value but
  // is one digit longer, and the routine keeps the shorter one. For bits = 2 the output has three
  // digits, one more than the bit count.
  ec_compute_wNAF(nullptr, naf, &s, 2, 1);
  EXPECT_EQ(1, naf[0]);
  EXPECT_EQ(1, naf[1]);
  EXPECT_EQ(0, naf[2]);
  s.words[0] = 15;
  ec_compute_wNAF(nullptr, naf, &s, 4, 2);
  // 15 is written as 16 - 1: one digit -1 at weight 1 and one digit 1 at weight 16, with zeros
  // between them that cost no addition.
  const int8_t want15[] = {-1, 0, 0, 0, 1};
  for (int i = 0; i < 5; i++) EXPECT_EQ(want15[i], naf[i]) << i;
  // Width-4 NAF of random scalars sums back to them; digits odd and small.
  for (int round = 0; round < 20; round++) {
    // Only the low four words are random. The rest stay 0 from the memset above, which keeps the
    // scalar within the 256 bits given to the recoding.
    RAND_bytes(reinterpret_cast<uint8_t *>(s.words), 4 * 8);
    ec_compute_wNAF(nullptr, naf, &s, 256, 4);
    UniqueBn sum(BN_new()), term(BN_new()), want(BN_new());
    BN_zero(sum.get());
    // Digits are read from the highest down, doubling the sum before each one is taken in. There
    // are 257 of them because a 256-bit value may carry into one further position.
    for (int i = 256; i >= 0; i--) {
      BN_lshift1(sum.get(), sum.get());
      EXPECT_TRUE(naf[i] == 0 || ((naf[i] & 1) && naf[i] < 16 && naf[i] > -16));
      // BN_set_word takes an unsigned word, so the magnitude is set first and the sign decides
      // between adding and subtracting.
      BN_set_word(term.get(), static_cast<BN_ULONG>(naf[i] < 0 ? -naf[i] : naf[i]));
      if (naf[i] < 0) {
        BN_sub(sum.get(), sum.get(), term.get());
      } else {
        BN_add(sum.get(), sum.get(), term.get());
      }
    }
    bn_set_words(want.get(), s.words, 4);
    EXPECT_EQ(0, BN_cmp(sum.get(), want.get()));
  }
  // Regular digits: odd, in -31..31, summing to the scalar with bit 0 set.
  int16_t rw[52];
  for (uint64_t low : {0ull, 1ull, 2ull}) {
    for (int ones = 0; ones < 2; ones++) {
      memset(&s, ones ? 0xff : 0, sizeof(s));
      s.words[0] = ones ? ~0ull : low;
      scalar_rwnaf(rw, 5, &s, 256);
      UniqueBn sum(BN_new()), term(BN_new()), want(BN_new());
      BN_zero(sum.get());
      for (int i = 51; i >= 0; i--) {
        BN_lshift(sum.get(), sum.get(), 5);
        // A table built for these digits needs only odd multiples, and no digit is ever 0. For a
        // scalar of 0 or 1 the 51 lower digits are all -31 and the top one is 1, because 32^51 -
        // (32^51 - 1) = 1.
        EXPECT_TRUE(rw[i] & 1);
        if (i < 51) {
          EXPECT_TRUE(rw[i] >= -31 && rw[i] <= 31);
        }
        BN_set_word(term.get(), static_cast<BN_ULONG>(rw[i] < 0 ? -rw[i] : rw[i]));
        if (rw[i] < 0) {
          BN_sub(sum.get(), sum.get(), term.get());
        } else {
          BN_add(sum.get(), sum.get(), term.get());
        }
      }
      // Since every digit is odd, the sum is odd too, so the digits of an even scalar stand for
      // the scalar plus one. Code that uses them for an even scalar has to take the point away
      // once more afterwards.
      s.words[0] |= 1;
      bn_set_words(want.get(), s.words, 4);
      EXPECT_EQ(0, BN_cmp(sum.get(), want.get()));
      // With all bits set, the 51 lower digits are 31 each and add up to 2^255 - 1. The top window
      // holds only bit 255, so its digit is 1.
      if (ones) {
        EXPECT_EQ(1, rw[51]);
      }
    }
  }
  // Window recoding.
  crypto_word_t sign, digit;
  // The input is a 5-bit window with the highest bit of the window below as its lowest bit. Its
  // value is (in >> 1) + (in & 1), less 32 when bit 5 is set: 31 gives 15 + 1 = 16, 33 gives 16 +
  // 1 - 32 = -15, and 63 gives 0 with the sign set. Digits therefore stay within 0 to 16, and a
  // user must accept a negative zero.
  const struct {
    crypto_word_t in, sign, digit;
  } kRecode[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 1}, {31, 0, 16}, {32, 1, 16}, {33, 1, 15}, {63, 1, 0}};
  for (const auto &c : kRecode) {
    ec_GFp_nistp_recode_scalar_bits(&sign, &digit, c.in);
    EXPECT_EQ(c.sign, sign) << c.in;
    EXPECT_EQ(c.digit, digit) << c.in;
  }
}

// The shared point routines size their tables and temporaries for nine limbs:
// a field of more limbs stops each multiplication before anything is written.
namespace inert {
void op2(uint64_t *, const uint64_t *, const uint64_t *) {}
void op1(uint64_t *, const uint64_t *) {}
uint64_t nz(const uint64_t *) { return 1; }
void dbl(uint64_t *, uint64_t *, uint64_t *, const uint64_t *, const uint64_t *,
         const uint64_t *) {}
void add(uint64_t *, uint64_t *, uint64_t *, const uint64_t *, const uint64_t *,
         const uint64_t *, const int, const uint64_t *, const uint64_t *, const uint64_t *) {}
uint64_t limbs[27 * 16 * 2 * 10];
}  // namespace inert

TEST(EcEdgesDeathTest, MultiplicationsStopOnTooManyLimbs) {
  // The table and the arrays below are static because the lambdas must convert to plain function
  // pointers. That is possible only without captures, and static objects can be used without one.
  static const ec_nistp_meth ten = {10,        530,       inert::op2, inert::op2, inert::op2,
                                    inert::op1, inert::op1, inert::nz, inert::limbs, inert::dbl,
                                    inert::add, inert::limbs};
  static uint64_t x[3 * 10], y[3 * 10], z[3 * 10];
  static EC_SCALAR s;
  const struct {
    const char *name;
    void (*run)();
  } kCalls[] = {
      {"point", [] { ec_nistp_scalar_mul(&ten, x, y, z, inert::limbs, inert::limbs, inert::limbs, &s); }},
      {"base", [] { ec_nistp_scalar_mul_base(&ten, x, y, z, &s); }},
      {"public", [] {
         ec_nistp_scalar_mul_public(&ten, x, y, z, &s, inert::limbs, inert::limbs, inert::limbs, &s);
       }},
  };
  for (const auto &c : kCalls) {
    // The call runs in a child process, and its error output must match this text. A crash for
    // another reason does not pass, and rewording the assertion breaks the test.
    EXPECT_DEATH(c.run(), "assertion failed: NISTP_TABLE_LIMBS") << c.name;
  }
}

TEST(EcEdges, XCoordinateTestAtRPlusN) {
  // x(P) mod n = r without an inversion: the candidates r and r + n, the
  // latter only below p.
  for (const EC_GROUP *group : {EC_group_p256(), EC_group_secp256k1(), EC_group_p224(),
                                EC_group_brainpoolP256r1(), EC_group_p384()}) {
    SCOPED_TRACE(EC_GROUP_get_curve_name(group));
    const BIGNUM *n = EC_GROUP_get0_order(group);
    const BIGNUM *p = &group->field.N;
    UniquePoint pt(EC_POINT_new(group));
    // A point with x in [n, p).
    UniqueBn x(BN_dup(n));
    int found = 0;
    for (int i = 0; i < 200 && BN_cmp(x.get(), p) < 0; i++, BN_add_word(x.get(), 1)) {
      if (EC_POINT_set_compressed_coordinates_GFp(group, pt.get(), x.get(), 0, nullptr)) {
        found = 1;
        break;
      }
    }
    // Each x without a point left an error behind. The queue is cleared here so that these
    // failures do not stay in it.
    ERR_clear_error();
    if (!found) continue;  // brainpool: p - n is too small to find one quickly
    UniqueBn r(BN_new());
    BN_sub(r.get(), x.get(), n);
    EC_SCALAR rs, xs;
    ASSERT_TRUE(ec_bignum_to_scalar(group, &rs, r.get()));
    // Z is no longer 1, so the comparison has to bring Z^2 into account, that is compare X with r
    // Z^2. With Z = 1 a missing factor would go unnoticed.
    const EC_JACOBIAN scaled = Rescale(group, pt->jacobian, 0x1234567);
    EXPECT_TRUE(ec_cmp_x_coordinate(group, &scaled, &rs));
    // The method's own comparison and the general one are given the same inputs, so a difference
    // between them shows up here.
    EXPECT_TRUE(ec_GFp_simple_cmp_x_coordinate(group, &scaled, &rs));
    // r + n >= p: a point with x = r + n - p must not match r.
    UniqueBn x0(BN_new());
    BN_set_word(x0.get(), 1);
    while (!EC_POINT_set_compressed_coordinates_GFp(group, pt.get(), x0.get(), 0, nullptr)) {
      BN_add_word(x0.get(), 1);
    }
    ERR_clear_error();
    // r2 is x0 + p - n, so r2 + n is x0 + p and equals x0 in the field. A comparison that adds n
    // without first checking that the sum stays below p would wrap round and accept this point.
    UniqueBn r2(BN_new());
    BN_add(r2.get(), x0.get(), p);
    BN_sub(r2.get(), r2.get(), n);
    ASSERT_TRUE(ec_bignum_to_scalar(group, &rs, r2.get()));
    const EC_JACOBIAN scaled0 = Rescale(group, pt->jacobian, 77);
    EXPECT_FALSE(ec_cmp_x_coordinate(group, &scaled0, &rs));
    EXPECT_FALSE(ec_GFp_simple_cmp_x_coordinate(group, &scaled0, &rs));
    // The counterpart to the two refusals: the same scaled point does match its true x, so they
    // are not caused by a broken point.
    ASSERT_TRUE(ec_bignum_to_scalar(group, &xs, x0.get()));
    EXPECT_TRUE(ec_cmp_x_coordinate(group, &scaled0, &xs));
    // Infinity never matches and leaves no error.
    EC_JACOBIAN inf;
    // All coordinates 0 means Z = 0. Then X and r Z^2 are both 0 for every r, so infinity must be
    // sorted out before the comparison or it would match any scalar.
    memset(&inf, 0, sizeof(inf));
    EXPECT_FALSE(ec_cmp_x_coordinate(group, &inf, &xs));
    EXPECT_EQ(0u, ERR_peek_error());
  }
}

TEST(EcEdges, EcdsaSigValueStrictness) {
  const EC_GROUP *group = EC_group_p256();
  UniqueKey key(EC_KEY_new());
  ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
  ASSERT_TRUE(EC_KEY_generate_key(key.get()));
  Bytes digest(32, 7);
  // ECDSA_size gives an upper bound. The real length comes back in len and varies with the leading
  // bits of r and s, so the buffer is cut before it is compared or verified.
  Bytes sig(ECDSA_size(key.get()));
  unsigned len;
  ASSERT_TRUE(ECDSA_sign(0, digest.data(), digest.size(), sig.data(), &len, key.get()));
  sig.resize(len);
  ASSERT_TRUE(ECDSA_verify(0, digest.data(), 32, sig.data(), sig.size(), key.get()));
  // SEQUENCE { INTEGER r, INTEGER s } with r padded, negative, trailing data.
  UniqueSig parsed(ECDSA_SIG_from_bytes(sig.data(), sig.size()));
  ASSERT_NE(parsed, nullptr);
  // Both lengths are written as single bytes, which DER allows only below 128. The longest body
  // built here has 72 bytes: a 35-byte r and a 33-byte s with two header bytes each.
  auto der_of = [](const Bytes &r, const Bytes &s) {
    Bytes body;
    for (const Bytes *i : {&r, &s}) {
      body.push_back(2);
      body.push_back(static_cast<uint8_t>(i->size()));
      body.insert(body.end(), i->begin(), i->end());
    }
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // One byte more than the order needs gives every number a leading zero, so minimal decides alone
  // whether a sign byte stays.
  Bytes r(33), s(33);
  BN_bn2bin_padded(r.data(), 33, ECDSA_SIG_get0_r(parsed.get()));
  BN_bn2bin_padded(s.data(), 33, ECDSA_SIG_get0_s(parsed.get()));
  // Drops leading zeros while the next byte has its top bit clear, and keeps at least one byte. 00
  // 00 7f becomes 7f, but 00 80 stays, since 80 alone would be a negative INTEGER.
  auto minimal = [](Bytes v) {
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    return v;
  };
  // Rebuilding the library's own signature byte for byte shows that the helpers are right, so each
  // bad variant below differs only in the one place that was changed.
  EXPECT_EQ(sig, der_of(minimal(r), minimal(s)));
  Bytes padded_r = minimal(r);
  // Extra zeros do not change the number, only its encoding. If the parser ignored them, this
  // would be a valid signature with a second spelling.
  padded_r.insert(padded_r.begin(), 0);
  padded_r.insert(padded_r.begin(), 0);
  Bytes negative_s = minimal(s);
  // The sign byte is dropped and the top bit set, which makes the INTEGER negative in two's
  // complement.
  if (negative_s[0] == 0) negative_s.erase(negative_s.begin());
  negative_s[0] |= 0x80;
  Bytes trailing = sig;
  trailing.push_back(0);
  for (const Bytes &bad : {der_of(padded_r, minimal(s)), der_of(minimal(r), negative_s), trailing,
                           Bytes(sig.begin(), sig.end() - 1)}) {
    EXPECT_FALSE(ECDSA_verify(0, digest.data(), 32, bad.data(), bad.size(), key.get()));
  }
  // r or s of 0 or n; r = n - 1 passes the range check (and then mismatches).
  const Bytes zero = {0};
  Bytes n_bytes(33);
  BN_bn2bin_padded(n_bytes.data(), 33, EC_GROUP_get0_order(group));
  // These are well-formed DER, so parsing succeeds and the refusal has to come from the range
  // check in the verification. n of P-256 starts with 0xff, so its INTEGER keeps the sign byte and
  // has 33 bytes.
  for (const Bytes &bad : {der_of(zero, minimal(s)), der_of(minimal(r), zero),
                           der_of(minimal(r), minimal(n_bytes))}) {
    UniqueSig bs(ECDSA_SIG_from_bytes(bad.data(), bad.size()));
    ASSERT_NE(bs, nullptr);
    EXPECT_FALSE(ECDSA_do_verify(digest.data(), 32, bs.get(), key.get()));
    EXPECT_EQ(ECDSA_R_BAD_SIGNATURE, LastReason());
  }
  UniqueSig nm1(ECDSA_SIG_new());
  // The signature takes ownership of both numbers. That is why the first is released from its
  // holder and the second is a duplicate; passing the pointer held by parsed would free it twice.
  ECDSA_SIG_set0(nm1.get(), OrderMinus(group, 1).release(), BN_dup(ECDSA_SIG_get0_s(parsed.get())));
  EXPECT_FALSE(ECDSA_do_verify(digest.data(), 32, nm1.get(), key.get()));
  EXPECT_EQ(ECDSA_R_MISMATCHED_SIGNATURE, LastReason());
  // A digest longer than n is cut: SHA-512 length over P-256.
  Bytes long_digest(64, 9);
  UniqueSig ls(ECDSA_do_sign(long_digest.data(), 64, key.get()));
  ASSERT_NE(ls, nullptr);
  // Signing gets 64 bytes and verifying only the first 32. Both must reduce to the same scalar,
  // because only the leftmost 256 bits count for a 256-bit order.
  EXPECT_TRUE(ECDSA_do_verify(long_digest.data(), 32, ls.get(), key.get()));
  // Sizes and the DER helpers.
  EXPECT_EQ(72u, ECDSA_size(key.get()));
  // Each INTEGER needs the order's bytes, one sign byte and two header bytes. For 28 that is 2 *
  // 31 + 2 = 64, and for 0 it is 2 * 3 + 2 = 8. For 66 the body is 138 bytes, whose length takes
  // two bytes, so the header grows to 3 and the total is 141.
  EXPECT_EQ(64u, ECDSA_SIG_max_len(28));
  EXPECT_EQ(104u, ECDSA_SIG_max_len(48));
  EXPECT_EQ(141u, ECDSA_SIG_max_len(66));
  EXPECT_EQ(8u, ECDSA_SIG_max_len(0));
  const uint8_t *p = trailing.data();
  EXPECT_EQ(nullptr, d2i_ECDSA_SIG(nullptr, &p, -1));
  // Unlike ECDSA_verify, this call accepts bytes after the signature: it reads one element and
  // leaves the pointer just behind it, so the caller has to look for a remainder.
  UniqueSig d2i(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(trailing.size())));
  EXPECT_NE(d2i, nullptr);
  EXPECT_EQ(trailing.data() + sig.size(), p);
  UniqueBn kept(BN_new());
  // A refused call takes no ownership, so kept is still freed by its own holder.
  EXPECT_FALSE(ECDSA_SIG_set0(d2i.get(), kept.get(), nullptr));
  // Given nonces: wrong length fails, the same nonce signs identically.
  Bytes nonce(32, 1);
  EXPECT_EQ(nullptr, ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), 32, key.get(),
                                                                 nonce.data(), 31));
  EXPECT_EQ(EC_R_INVALID_SCALAR, LastReason());
  UniqueSig k1(ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), 32, key.get(),
                                                           nonce.data(), 32));
  UniqueSig k2(ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), 32, key.get(),
                                                           nonce.data(), 32));
  ASSERT_NE(k1, nullptr);
  ASSERT_NE(k2, nullptr);
  // With the same key, digest and nonce nothing random is left in s, so two runs must agree.
  EXPECT_EQ(0, BN_cmp(ECDSA_SIG_get0_s(k1.get()), ECDSA_SIG_get0_s(k2.get())));
  ERR_clear_error();
}

TEST(EcEdges, EcdhRefusesInvalidPeers) {
  const EC_GROUP *group = EC_group_p256();
  UniqueKey key(EC_KEY_new());
  ASSERT_TRUE(EC_KEY_set_group(key.get(), group));
  ASSERT_TRUE(EC_KEY_generate_key(key.get()));
  uint8_t z[66];
  // The length is the buffer's capacity on entry and the secret's size on return. The secret is
  // the 32-byte x of P-256, so 31 is one byte short, and the variable must be set again before the
  // next call.
  size_t z_len = 31;
  EXPECT_FALSE(ECDH_compute_shared_secret(z, &z_len, EC_KEY_get0_public_key(key.get()), key.get()));
  EXPECT_EQ(ECDH_R_POINT_ARITHMETIC_FAILURE, LastReason());
  z_len = sizeof(z);
  EXPECT_TRUE(ECDH_compute_shared_secret(z, &z_len, EC_KEY_get0_public_key(key.get()), key.get()));
  EXPECT_EQ(32u, z_len);
  // Infinity and an off-curve point (written in directly, as a caller that
  // ignored a failed decode could not) are refused before any product.
  UniquePoint bad(EC_POINT_new(group));
  z_len = sizeof(z);
  EXPECT_FALSE(ECDH_compute_shared_secret(z, &z_len, bad.get(), key.get()));
  EXPECT_EQ(EC_R_PUBLIC_KEY_VALIDATION_FAILED, LastReason());
  ASSERT_TRUE(EC_POINT_copy(bad.get(), EC_GROUP_get0_generator(group)));
  // b does not appear in the doubling and addition formulas, so a multiplication would run through
  // with this point and give a result for another curve. Only an explicit on-curve check can
  // notice it.
  bad->jacobian.Y.words[0] ^= 1;  // a point of a different curve (b changed)
  EXPECT_FALSE(ECDH_compute_shared_secret(z, &z_len, bad.get(), key.get()));
  EXPECT_EQ(EC_R_PUBLIC_KEY_VALIDATION_FAILED, LastReason());
  // A point of another group.
  UniqueKey other(EC_KEY_new_by_curve_name(715));
  ASSERT_TRUE(EC_KEY_generate_key(other.get()));
  EXPECT_FALSE(ECDH_compute_shared_secret(z, &z_len, EC_KEY_get0_public_key(other.get()), key.get()));
  EXPECT_EQ(EC_R_INCOMPATIBLE_OBJECTS, LastReason());
  uint8_t out[64];
  // The output length selects the hash, so a length without a supported digest is an error and not
  // a truncation.
  EXPECT_FALSE(ECDH_compute_key_fips(out, 20, EC_KEY_get0_public_key(key.get()), key.get()));
  EXPECT_EQ(ECDH_R_UNKNOWN_DIGEST_LENGTH, LastReason());
  EXPECT_TRUE(ECDH_compute_key_fips(out, 64, EC_KEY_get0_public_key(key.get()), key.get()));
  ERR_clear_error();
}

namespace {

// One draw from the generator: how many bytes were asked for and which 32 bytes of additional
// input came with the request.
struct RandRecord {
  size_t len;
  Bytes additional;
};
// Global because the hook is a plain function pointer with no argument for context.
std::vector<RandRecord> g_ec_rand_records;

int RecordingDraw(uint8_t *out, size_t out_len, const uint8_t additional[32]) {
  g_ec_rand_records.push_back({out_len, Bytes(additional, additional + 32)});
  // After recording, the draw is passed on to the real generator with the same additional input,
  // so keys and nonces stay random.
  return RAND_bytes_with_user_prediction_resistance(out, out_len, additional);
}

}  // namespace

TEST(EcEdges, AdditionalInputReachesTheGenerator) {
  quzlc::bn_set_rand_with_additional_data_for_testing(RecordingDraw);
  g_ec_rand_records.clear();
  UniqueKey key(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_generate_key(key.get()));
  ASSERT_FALSE(g_ec_rand_records.empty());
  // A loop and not a fixed count, because a draw that lands outside the permitted range is
  // repeated. Key generation has no message to mix in and passes 32 zero bytes each time.
  for (const auto &r : g_ec_rand_records) {
    EXPECT_EQ(32u, r.len);
    EXPECT_EQ(Bytes(32, 0), r.additional);
  }
  // The records of the key generation are dropped here, or their zero inputs would fail the
  // comparison made for signing.
  g_ec_rand_records.clear();
  Bytes digest(32, 0x5a);
  UniqueSig sig(ECDSA_do_sign(digest.data(), digest.size(), key.get()));
  ASSERT_NE(sig, nullptr);
  quzlc::bn_set_rand_with_additional_data_for_testing(nullptr);
  // SHA-512 of the private scalar's words (little-endian) and the digest;
  // the generator takes the first 32 bytes, on every draw.
  Bytes priv(32);
  // Little-endian gives the scalar's bytes in the order of its words in memory; the usual
  // big-endian export would hash to something else.
  BN_bn2le_padded(priv.data(), 32, EC_KEY_get0_private_key(key.get()));
  Bytes h(64);
  SHA512_CONTEXT ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, priv.data(), priv.size());
  SHA512_Update(&ctx, digest.data(), digest.size());
  SHA512_Final(h.data(), &ctx);
  ASSERT_FALSE(g_ec_rand_records.empty());
  for (const auto &r : g_ec_rand_records) {
    EXPECT_EQ(32u, r.len);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 32), r.additional);
  }
}

TEST(EcEdges, GroupsKeysAndDer) {
  // Built-in groups: free is harmless, dup is the same pointer, a mutable
  // copy compares equal and takes a conversion form.
  EC_GROUP *p256 = EC_GROUP_new_by_curve_name(415);
  EC_GROUP_free(p256);
  EXPECT_EQ(p256, EC_GROUP_dup(p256));
  UniqueGroup copy(EC_GROUP_new_by_curve_name_mutable(415));
  EXPECT_NE(p256, copy.get());
  EXPECT_EQ(0, EC_GROUP_cmp(p256, copy.get(), nullptr));
  // The built-in group is shared by the whole process, so the call is ignored for it. If it took
  // effect, every later user of P-256 would write compressed points.
  EC_GROUP_set_point_conversion_form(p256, POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ(POINT_CONVERSION_UNCOMPRESSED, EC_GROUP_get_point_conversion_form(p256));
  EC_GROUP_set_point_conversion_form(copy.get(), POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ(POINT_CONVERSION_COMPRESSED, EC_GROUP_get_point_conversion_form(copy.get()));
  EXPECT_EQ(406, EC_METHOD_get_field_type(EC_GROUP_method_of(p256)));
  EXPECT_EQ(nullptr, EC_GROUP_new_by_curve_name(0));
  EXPECT_EQ(EC_R_UNKNOWN_GROUP, LastReason());
  EXPECT_EQ(EC_group_brainpoolP224r1(), EC_GROUP_new_by_curve_name(925));
  EXPECT_EQ(10u, EC_get_builtin_curves(nullptr, 0));
  EC_BUILTIN_CURVE curves[3];
  // The result is the number of curves that exist, not of entries written. A caller can ask with
  // null and 0 first, and with a smaller array only the first entries are filled.
  EXPECT_EQ(10u, EC_get_builtin_curves(curves, 3));
  EXPECT_EQ(713, curves[0].nid);
  EXPECT_STREQ("NIST P-224", curves[0].description);
  EXPECT_EQ(415, curves[1].nid);
  EXPECT_STREQ("NIST P-256", curves[1].description);
  EXPECT_EQ(715, curves[2].nid);
  EXPECT_EQ(415, EC_curve_nist2nid("P-256"));
  // Names are compared exactly, and an unknown one gives 0.
  EXPECT_EQ(0, EC_curve_nist2nid("p-256"));
  EXPECT_EQ(nullptr, EC_curve_nid2nist(714));
  // A custom curve equal to P-256, completed with its generator.
  UniqueBn p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  ASSERT_TRUE(EC_GROUP_get_curve_GFp(p256, p.get(), a.get(), b.get(), nullptr));
  UniqueBn minus3(BN_new());
  BN_set_word(minus3.get(), 3);
  BN_set_negative(minus3.get(), 1);
  // a is passed as -3 here and as p - 3 below. Both must be reduced to the same field element, or
  // the flag for the faster doubling and the comparison of the two groups would go wrong.
  UniqueGroup custom(EC_GROUP_new_curve_GFp(p.get(), minus3.get(), b.get(), nullptr));
  ASSERT_NE(custom, nullptr);
  EXPECT_TRUE(custom->a_is_minus3);
  UniqueGroup custom2(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr));
  EXPECT_EQ(0, EC_GROUP_cmp(custom.get(), custom2.get(), nullptr));
  ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(p256, EC_GROUP_get0_generator(p256), x.get(),
                                                  y.get(), nullptr));
  UniquePoint gen(EC_POINT_new(custom.get()));
  ASSERT_TRUE(EC_POINT_set_affine_coordinates_GFp(custom.get(), gen.get(), x.get(), y.get(), nullptr));
  UniqueBn two(BN_new());
  BN_set_word(two.get(), 2);
  // Only a cofactor of 1 is accepted, so every point on a custom curve lies in the group of the
  // generator.
  EXPECT_FALSE(EC_GROUP_set_generator(custom.get(), gen.get(), EC_GROUP_get0_order(p256), two.get()));
  EXPECT_EQ(EC_R_INVALID_COFACTOR, LastReason());
  UniqueBn small(BN_new());
  // With cofactor 1 the order is the number of points on the curve, which is always close to p. A
  // value near p / 4 therefore cannot be right.
  BN_rshift(small.get(), p.get(), 2);
  EXPECT_FALSE(EC_GROUP_set_generator(custom.get(), gen.get(), small.get(), BN_value_one()));
  EXPECT_EQ(EC_R_INVALID_GROUP_ORDER, LastReason());
  // The two refused attempts left the group without a generator, so this one still succeeds. It
  // can succeed only once: the same call below fails even with identical values.
  ASSERT_TRUE(EC_GROUP_set_generator(custom.get(), gen.get(), EC_GROUP_get0_order(p256),
                                     BN_value_one()));
  EXPECT_NE(0, EC_GROUP_cmp(custom.get(), custom2.get(), nullptr));
  EXPECT_FALSE(EC_GROUP_set_generator(custom.get(), gen.get(), EC_GROUP_get0_order(p256),
                                      BN_value_one()));
  EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, LastReason());
  // The custom group signs like P-256 but has no name to write.
  UniqueKey ck(EC_KEY_new());
  ASSERT_TRUE(EC_KEY_set_group(ck.get(), custom.get()));
  ASSERT_TRUE(EC_KEY_generate_key(ck.get()));
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  EXPECT_FALSE(EC_KEY_marshal_private_key(&cbb, ck.get(), 0));
  EXPECT_EQ(EC_R_ENCODE_ERROR, LastReason());
  CBB_cleanup(&cbb);
  ASSERT_TRUE(CBB_init(&cbb, 0));
  // Leaving out the parameters removes the only part that needs the curve's name, so the same key
  // can now be written. A reader must then be told the group.
  EXPECT_TRUE(EC_KEY_marshal_private_key(&cbb, ck.get(), EC_PKEY_NO_PARAMETERS));
  CBB_cleanup(&cbb);
  // Custom curve field limits.
  UniqueBn three(BN_new());
  BN_set_word(three.get(), 3);
  // The curve form y^2 = x^3 + ax + b needs a prime above 3.
  EXPECT_EQ(nullptr, EC_GROUP_new_curve_GFp(three.get(), a.get(), b.get(), nullptr));
  EXPECT_EQ(EC_R_INVALID_FIELD, LastReason());
  // Private keys: 0, n and -1 fail and keep the earlier key; n - 1 is taken.
  UniqueKey key(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_set_private_key(key.get(), BN_value_one()));
  UniqueBn zero(BN_new());
  BN_zero(zero.get());
  UniqueBn minus1(BN_dup(BN_value_one()));
  BN_set_negative(minus1.get(), 1);
  // The casts give all elements one type, as the braced list in a range-based for requires.
  for (const BIGNUM *bad : {static_cast<const BIGNUM *>(zero.get()), EC_GROUP_get0_order(p256), static_cast<const BIGNUM *>(minus1.get())}) {
    EXPECT_FALSE(EC_KEY_set_private_key(key.get(), bad));
    EXPECT_EQ(EC_R_INVALID_PRIVATE_KEY, LastReason());
    EXPECT_TRUE(BN_is_one(EC_KEY_get0_private_key(key.get())));
  }
  EXPECT_TRUE(EC_KEY_set_private_key(key.get(), OrderMinus(p256, 1).get()));
  EXPECT_TRUE(EC_KEY_set_group(key.get(), p256));
  // A key's group is fixed once it is set. Setting the same group again succeeds, as the line
  // above shows, but another one is refused, since the stored scalar and point belong to the
  // first.
  EXPECT_FALSE(EC_KEY_set_group(key.get(), EC_group_p384()));
  EXPECT_EQ(EC_R_GROUP_MISMATCH, LastReason());
  // Public keys: infinity refused and the old one kept; null removes it.
  UniquePoint inf(EC_POINT_new(p256));
  // The setter does not compare the point with the private key, which is n - 1 here and belongs to
  // -G. Only EC_KEY_check_key finds the mismatch.
  ASSERT_TRUE(EC_KEY_set_public_key(key.get(), EC_GROUP_get0_generator(p256)));
  EXPECT_FALSE(EC_KEY_set_public_key(key.get(), inf.get()));
  EXPECT_EQ(EC_R_POINT_AT_INFINITY, LastReason());
  EXPECT_NE(nullptr, EC_KEY_get0_public_key(key.get()));
  EXPECT_FALSE(EC_KEY_check_key(key.get()));  // d = n - 1, Q = G
  EXPECT_EQ(EC_R_INVALID_PRIVATE_KEY, LastReason());
  // The call returns 0 although it does its work and removes the public key, so for null the
  // result does not mean that nothing changed.
  EXPECT_FALSE(EC_KEY_set_public_key(key.get(), nullptr));
  EXPECT_EQ(nullptr, EC_KEY_get0_public_key(key.get()));
  uint8_t *buf = nullptr;
  ERR_clear_error();
  // A key without a public point gives length 0 and leaves no error record; the queue is cleared
  // first so that this can be seen.
  EXPECT_EQ(0u, EC_KEY_key2buf(key.get(), POINT_CONVERSION_UNCOMPRESSED, &buf, nullptr));
  EXPECT_EQ(0u, ERR_peek_error());
  EC_KEY_METHOD *meth = EC_KEY_METHOD_new(nullptr);
  EXPECT_EQ(0, EC_KEY_METHOD_set_flags(meth, 2));
  EXPECT_EQ(1, EC_KEY_METHOD_set_flags(meth, ECDSA_FLAG_OPAQUE));
  UniqueKey gen_key(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_generate_key(gen_key.get()));
  EXPECT_TRUE(EC_KEY_check_fips(gen_key.get()));
  EC_KEY_set_method(gen_key.get(), meth);
  // The same key passed a moment ago. Only the opaque flag of its new method makes the difference,
  // as the private scalar then counts as out of reach.
  EXPECT_FALSE(EC_KEY_check_fips(gen_key.get()));
  EXPECT_EQ(EC_R_PUBLIC_KEY_VALIDATION_FAILED, LastReason());
  // The duplicate gets the key material but not the custom method, so it is not opaque.
  UniqueKey dup(EC_KEY_dup(gen_key.get()));
  EXPECT_FALSE(EC_KEY_is_opaque(dup.get()));
  // The table must outlive the keys that use it.
  EC_KEY_set_method(gen_key.get(), EC_KEY_get_default_method());
  EC_KEY_METHOD_free(meth);
  ERR_clear_error();
}

TEST(EcEdges, PrivateKeyAndParameterDer) {
  const EC_GROUP *p256 = EC_group_p256();
  UniqueKey key(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_set_private_key(key.get(), BN_value_one()));
  ASSERT_TRUE(EC_KEY_set_public_key(key.get(), EC_GROUP_get0_generator(p256)));
  uint8_t *der = nullptr;
  int len = i2d_ECPrivateKey(key.get(), &der);
  ASSERT_GT(len, 0);
  // Offsets used below: 0 and 1 are the SEQUENCE header, 2 to 4 the version INTEGER with its value
  // at 4, 5 the OCTET STRING tag and 6 its length. They hold because the whole body stays under
  // 128 bytes and so has a one-byte length.
  Bytes full(der, der + len);
  ZIDUVUD_free(der);
  // d = 1 is written in 32 bytes.
  ASSERT_EQ(0x04, full[5]);
  ASSERT_EQ(32, full[6]);
  auto parse = [](const Bytes &in, const EC_GROUP *group) {
    CBS cbs;
    CBS_init(&cbs, in.data(), in.size());
    return UniqueKey(EC_KEY_parse_private_key(&cbs, group));
  };
  EXPECT_NE(parse(full, nullptr), nullptr);
  // Version 0 and 2.
  for (uint8_t v : {0, 2}) {
    Bytes bad = full;
    bad[4] = v;
    EXPECT_EQ(parse(bad, nullptr), nullptr);
    EXPECT_EQ(EC_R_DECODE_ERROR, LastReason());
  }
  // Without parameters and public key: needs a group, computes the key.
  UniqueKey bare(EC_KEY_new_by_curve_name(415));
  // Only the scalar is set, so there is no public key to write and the parser has to compute it.
  // As d = 1, the result must be the generator.
  ASSERT_TRUE(EC_KEY_set_private_key(bare.get(), BN_value_one()));
  CBB cbb;
  ASSERT_TRUE(CBB_init(&cbb, 0));
  ASSERT_TRUE(EC_KEY_marshal_private_key(&cbb, bare.get(), EC_PKEY_NO_PARAMETERS));
  Bytes no_params(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
  CBB_cleanup(&cbb);
  EXPECT_EQ(parse(no_params, nullptr), nullptr);
  EXPECT_EQ(EC_R_MISSING_PARAMETERS, LastReason());
  UniqueKey computed = parse(no_params, p256);
  ASSERT_NE(computed, nullptr);
  EXPECT_EQ(0, EC_POINT_cmp(p256, EC_KEY_get0_public_key(computed.get()),
                            EC_GROUP_get0_generator(p256), nullptr));
  // Bit string with an initial octet of 1; a public key that is not d G;
  // the infinity encoding; a P-384 group against embedded P-256.
  Bytes bad_bits = full;
  // The public key ends the structure: one octet for the unused bits and 65 bytes of uncompressed
  // point, 66 in all. The assertion confirms the place before the byte is changed.
  const size_t bit_pos = full.size() - 66;
  ASSERT_EQ(0x00, bad_bits[bit_pos]);
  bad_bits[bit_pos] = 1;
  EXPECT_EQ(parse(bad_bits, nullptr), nullptr);
  EXPECT_EQ(EC_R_DECODE_ERROR, LastReason());
  // A group given by the caller does not override the one in the data; the two must agree.
  EXPECT_EQ(parse(full, EC_group_p384()), nullptr);
  EXPECT_EQ(EC_R_GROUP_MISMATCH, LastReason());
  UniqueKey other(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_set_private_key(other.get(), BN_value_one()));
  UniquePoint two_g = Mul(p256, Hex("2").get());
  // d is 1 but the stored point is 2G. Each part is valid alone, so the parser must multiply and
  // compare to refuse the pair.
  ASSERT_TRUE(EC_KEY_set_public_key(other.get(), two_g.get()));
  der = nullptr;
  len = i2d_ECPrivateKey(other.get(), &der);
  Bytes mismatched(der, der + len);
  ZIDUVUD_free(der);
  EXPECT_EQ(parse(mismatched, nullptr), nullptr);
  EXPECT_EQ(EC_R_INVALID_PRIVATE_KEY, LastReason());
  // Leading zero in privateKey: 00 01 is d = 1.
  const Bytes lead = {0x30, 0x0f, 0x02, 0x01, 0x01, 0x04, 0x02, 0x00, 0x01, 0xa0, 0x0a, 0x06, 0x08,
                      0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  Bytes lead_fixed = lead;
  // The outer length is computed from the array: 21 bytes less the two of the header is 19. The
  // structure names its curve but has no public key, so parsing works without a group and derives
  // the point.
  lead_fixed[1] = static_cast<uint8_t>(lead.size() - 2);
  UniqueKey led = parse(lead_fixed, nullptr);
  ASSERT_NE(led, nullptr);
  EXPECT_TRUE(BN_is_one(EC_KEY_get0_private_key(led.get())));
  // ECPKParameters: P-384's OID, round trip.
  uint8_t *params = nullptr;
  len = i2d_ECPKParameters(EC_group_p384(), &params);
  EXPECT_EQ(Bytes({0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}), Bytes(params, params + len));
  // Parsing advances the pointer it is given, so a copy is used and params stays valid for the
  // free below. The result is the shared built-in group and needs no free.
  const uint8_t *pp = params;
  EXPECT_EQ(EC_group_p384(), d2i_ECPKParameters(nullptr, &pp, len));
  ZIDUVUD_free(params);
  ERR_clear_error();
}

TEST(EcEdges, ExplicitParameters) {
  // SEQUENCE { 1, {prime-field, p}, {a, b [, seed]}, base, n [, h] } built
  // from a built-in curve, with changes.
  const EC_GROUP *group = EC_group_p256();
  UniqueBn p(BN_new()), a(BN_new()), b(BN_new());
  ASSERT_TRUE(EC_GROUP_get_curve_GFp(group, p.get(), a.get(), b.get(), nullptr));
  const Bytes base = Encode(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED);
  const Bytes cbase = Encode(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_COMPRESSED);
  struct Variant {
    const char *name;
    bool seed, cofactor, lead_zero_a, change_b, compressed;
    int cofactor_value;
    // The parser does not build a group from the numbers. It looks for a built-in curve with the
    // same parameters, so a changed value gives "unknown group" and a match gives the built-in
    // pointer itself.
    int want;  // 0 ok, else reason
  };
  const Variant variants[] = {
      {"plain", false, false, false, false, false, 1, 0},
      {"seed and cofactor", true, true, false, false, false, 1, 0},
      {"a with leading zeros", false, true, true, false, false, 1, 0},
      {"cofactor 2", false, true, false, false, false, 2, EC_R_UNKNOWN_GROUP},
      {"changed b", false, false, false, true, false, 1, EC_R_UNKNOWN_GROUP},
      {"compressed base", false, false, false, false, true, 1, EC_R_INVALID_FORM},
  };
  for (const auto &v : variants) {
    SCOPED_TRACE(v.name);
    CBB cbb, seq, field, curve, oct;
    ASSERT_TRUE(CBB_init(&cbb, 0));
    ASSERT_TRUE(CBB_add_asn1(&cbb, &seq, CBS_ASN1_SEQUENCE));
    ASSERT_TRUE(CBB_add_asn1_uint64(&seq, 1));
    ASSERT_TRUE(CBB_add_asn1(&seq, &field, CBS_ASN1_SEQUENCE));
    CBB oid;
    // An element stays open until something else is written to its parent. Writing p into field
    // therefore closes the OID, and opening curve in seq closes field, so the order of these calls
    // is the order of the encoding.
    ASSERT_TRUE(CBB_add_asn1(&field, &oid, CBS_ASN1_OBJECT));
    ASSERT_TRUE(CBB_add_asn1_oid_from_text(&oid, "1.2.840.10045.1.1", 17));
    ASSERT_TRUE(BN_marshal_asn1(&field, p.get()));
    ASSERT_TRUE(CBB_add_asn1(&seq, &curve, CBS_ASN1_SEQUENCE));
    Bytes ab(32);
    BN_bn2bin_padded(ab.data(), 32, a.get());
    // Two zero bytes in front leave the value of a unchanged. The parser has to compare numbers
    // and not byte strings to accept it.
    if (v.lead_zero_a) ab.insert(ab.begin(), 2, 0);
    ASSERT_TRUE(CBB_add_asn1_octet_string(&curve, ab.data(), ab.size()));
    Bytes bb(32);
    BN_bn2bin_padded(bb.data(), 32, b.get());
    if (v.change_b) bb[31] ^= 1;
    ASSERT_TRUE(CBB_add_asn1_octet_string(&curve, bb.data(), bb.size()));
    if (v.seed) {
      ASSERT_TRUE(CBB_add_asn1(&curve, &oct, CBS_ASN1_BITSTRING));
      // The first octet of a BIT STRING counts its unused bits, and the 20 zero bytes after it are
      // the seed. The seed takes no part in the match.
      ASSERT_TRUE(CBB_add_u8(&oct, 0));
      ASSERT_TRUE(CBB_add_zeros(&oct, 20));
    }
    const Bytes &g = v.compressed ? cbase : base;
    ASSERT_TRUE(CBB_add_asn1_octet_string(&seq, g.data(), g.size()));
    ASSERT_TRUE(BN_marshal_asn1(&seq, EC_GROUP_get0_order(group)));
    if (v.cofactor) {
      ASSERT_TRUE(CBB_add_asn1_uint64(&seq, static_cast<uint64_t>(v.cofactor_value)));
    }
    // The flush closes all open elements and fills in their lengths; before it the data is not yet
    // a complete encoding.
    ASSERT_TRUE(CBB_flush(&cbb));
    CBS cbs;
    CBS_init(&cbs, CBB_data(&cbb), CBB_len(&cbb));
    // Neither expected value is -1, so both the success and the failure branch prove that the call
    // set the type.
    int type = -1;
    const EC_GROUP *got = EC_KEY_parse_parameters_and_type(&cbs, &type);
    if (v.want == 0) {
      EXPECT_EQ(group, got);
      EXPECT_EQ(2, type);
    } else {
      EXPECT_EQ(nullptr, got);
      EXPECT_EQ(0, type);
      EXPECT_EQ(v.want, LastReason());
    }
    CBB_cleanup(&cbb);
  }
  ERR_clear_error();
}

TEST(EcEdges, GenericBatchCombAndPublicMultiplications) {
  for (const EC_GROUP *group : {EC_group_secp256k1(), EC_group_p384()}) {
    SCOPED_TRACE(EC_GROUP_get_curve_name(group));
    const uint8_t zeros[32] = {0};
    EC_SCALAR s[4];
    EC_JACOBIAN p[4];
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(ec_random_nonzero_scalar(group, &s[i], zeros));
      EC_SCALAR t;
      ASSERT_TRUE(ec_random_nonzero_scalar(group, &t, zeros));
      // Each point is a random nonzero multiple of G, so it lies in the group and is not infinity.
      ASSERT_TRUE(ec_point_mul_scalar_base(group, &p[i], &t));
    }
    // The sum of single products.
    EC_JACOBIAN want, term;
    ec_GFp_simple_point_set_to_infinity(group, &want);
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(ec_point_mul_scalar(group, &term, &p[i], &s[i]));
      // The sum is both an input and the output here, so the addition has to allow that overlap.
      group->meth->add(group, &want, &want, &term);
    }
    EC_JACOBIAN got;
    ASSERT_TRUE(ec_point_mul_scalar_batch(group, &got, &p[0], &s[0], &p[1], &s[1], &p[2], &s[2]));
    // The same point has many Jacobian forms, and the routines reach it by different ways. The
    // comparison must allow for Z; comparing the words would fail for equal points.
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &got, &want));
    // Comb tables: three of them, and G's against the generator product.
    EC_PRECOMP pre[3];
    for (int i = 0; i < 3; i++) ASSERT_TRUE(ec_init_precomp(group, &pre[i], &p[i]));
    ASSERT_TRUE(ec_point_mul_scalar_precomp(group, &got, &pre[0], &s[0], &pre[1], &s[1], &pre[2],
                                            &s[2]));
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &got, &want));
    EC_PRECOMP g_pre;
    ASSERT_TRUE(ec_init_precomp(group, &g_pre, &group->generator.jacobian));
    // The second and third pair are optional and are passed as null when unused.
    ASSERT_TRUE(ec_point_mul_scalar_precomp(group, &got, &g_pre, &s[3], nullptr, nullptr, nullptr,
                                            nullptr));
    ASSERT_TRUE(ec_point_mul_scalar_base(group, &term, &s[3]));
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &got, &term));
    // Four public points take the heap arrays.
    group->meth->add(group, &want, &want, &term);  // + s3 G
    // term still held s3 G for the addition above, so that addition has to come before this
    // product overwrites it.
    ASSERT_TRUE(ec_point_mul_scalar(group, &term, &p[3], &s[3]));
    group->meth->add(group, &want, &want, &term);
    EC_SCALAR four[4] = {s[0], s[1], s[2], s[3]};
    // Computes s3 G plus the sum of four[i] p[i]. s[3] serves twice, for G and for the last point,
    // and want was extended by exactly these two terms.
    ASSERT_TRUE(ec_point_mul_scalar_public_batch(group, &got, &s[3], p, four, 4));
    EXPECT_TRUE(ec_GFp_simple_points_equal(group, &got, &want));
    // A batch conversion with a point at infinity in the middle fails.
    EC_JACOBIAN in[3] = {p[0], p[1], p[2]};
    // A batch conversion can share one inversion of the product of all Z values. One Z of 0 would
    // make that product 0 and spoil every result, so the whole call has to fail.
    memset(&in[1], 0, sizeof(in[1]));
    EC_AFFINE out[3];
    EXPECT_FALSE(ec_jacobian_to_affine_batch(group, out, in, 3));
    EXPECT_EQ(EC_R_POINT_AT_INFINITY, LastReason());
    // A count of 0 is a valid empty request, even though the array still contains infinity.
    EXPECT_TRUE(ec_jacobian_to_affine_batch(group, out, in, 0));
    ERR_clear_error();
  }
  // The tuned methods leave the batch slots empty.
  EC_JACOBIAN r;
  EC_SCALAR s;
  memset(&s, 0, sizeof(s));
  EXPECT_FALSE(ec_point_mul_scalar_batch(EC_group_p256(), &r, &r, &s, &r, &s, nullptr, nullptr));
  EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, LastReason());
  ERR_clear_error();
}

TEST(EcEdges, DoublingFormulasAgree) {
  // P-384 takes the a = -3 formula; with the flag cleared the general one
  // must give the same point.
  const EC_GROUP *p384 = EC_group_p384();
  EC_GROUP copy;
  // A shallow copy: it shares every pointer with the built-in group, so it must not be freed and
  // is good only for calls that read the group.
  memcpy(&copy, p384, sizeof(copy));
  copy.a_is_minus3 = 0;
  EC_JACOBIAN two, two_generic;
  ec_GFp_mont_dbl(p384, &two, &p384->generator.jacobian);
  // The special formula writes 3X^2 + aZ^4 as 3(X - Z^2)(X + Z^2), which holds only for a = -3.
  // P-384 has that a, so both ways must agree.
  ec_GFp_mont_dbl(&copy, &two_generic, &p384->generator.jacobian);
  EXPECT_TRUE(ec_GFp_simple_points_equal(p384, &two, &two_generic));
  EXPECT_TRUE(ec_GFp_simple_is_on_curve(p384, &two));
  EC_JACOBIAN inf;
  memset(&inf, 0, sizeof(inf));
  // The new Z is 2YZ, so doubling infinity must give Z = 0 again without a special case by the
  // caller.
  ec_GFp_mont_dbl(&copy, &two_generic, &inf);
  EXPECT_TRUE(ec_GFp_simple_is_at_infinity(p384, &two_generic));
}

namespace {

int g_ec_custom_sign_calls = 0;

// Writes one byte that cannot be a DER signature, so a length of 1 shows that the callback's
// output reached the caller unchanged. The count is global because the callback gets no context of
// its own.
int EcCustomSign(int, const uint8_t *, int, uint8_t *sig, unsigned int *siglen, const BIGNUM *k_inv,
                 const BIGNUM *r, EC_KEY *) {
  g_ec_custom_sign_calls++;
  EXPECT_EQ(nullptr, k_inv);
  EXPECT_EQ(nullptr, r);
  sig[0] = 0x42;
  *siglen = 1;
  return 1;
}

}  // namespace

TEST(EcEdges, KeyMethodCallbacksAndBignumPoints) {
  const EC_GROUP *group = EC_group_p256();
  UniqueKey key(EC_KEY_new_by_curve_name(415));
  ASSERT_TRUE(EC_KEY_generate_key(key.get()));
  // The new table starts from the default one, so only the sign callback differs. The key uses
  // this table until the default is put back, which must happen before the table is freed.
  EC_KEY_METHOD *meth = EC_KEY_METHOD_new(EC_KEY_get_default_method());
  EC_KEY_METHOD_set_sign_quzlc(meth, EcCustomSign, nullptr);
  ASSERT_TRUE(EC_KEY_set_method(key.get(), meth));
  // ECDSA_sign goes to the callback; ECDSA_do_sign (no do_sign callback)
  // signs with the built-in code; a given nonce is refused.
  Bytes digest(32, 3), sig(ECDSA_size(key.get()));
  unsigned len = 0;
  ASSERT_TRUE(ECDSA_sign(0, digest.data(), 32, sig.data(), &len, key.get()));
  EXPECT_EQ(1, g_ec_custom_sign_calls);
  EXPECT_EQ(1u, len);
  UniqueSig builtin(ECDSA_do_sign(digest.data(), 32, key.get()));
  ASSERT_NE(builtin, nullptr);
  EXPECT_TRUE(ECDSA_do_verify(digest.data(), 32, builtin.get(), key.get()));
  Bytes nonce(32, 1);
  EXPECT_EQ(nullptr, ecdsa_sign_with_nonce_for_known_answer_test(digest.data(), 32, key.get(),
                                                                 nonce.data(), 32));
  EXPECT_EQ(ECDSA_R_NOT_IMPLEMENTED, LastReason());
  EC_KEY_set_method(key.get(), EC_KEY_get_default_method());
  EC_KEY_METHOD_free(meth);
  // Points as numbers: 0 is infinity; a bad encoding gives null also into
  // the caller's point.
  UniqueBn zero(BN_new());
  BN_zero(zero.get());
  UniquePoint p(EC_POINT_bn2point(group, zero.get(), nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(EC_POINT_is_at_infinity(group, p.get()));
  UniqueBn g_bn(EC_POINT_point2bn(group, EC_GROUP_get0_generator(group),
                                  POINT_CONVERSION_COMPRESSED, nullptr, nullptr));
  ASSERT_NE(g_bn, nullptr);
  // Given a point, the call fills it and returns the same pointer. It must not go into a second
  // owner, so only the raw pointers are compared.
  ASSERT_EQ(p.get(), EC_POINT_bn2point(group, g_bn.get(), p.get(), nullptr));
  EXPECT_EQ(0, EC_POINT_cmp(group, p.get(), EC_GROUP_get0_generator(group), nullptr));
  UniqueBn five(BN_new());
  // As bytes this is 05 01, and 5 is not a valid first byte of a point.
  BN_set_word(five.get(), 0x0501);
  EXPECT_EQ(nullptr, EC_POINT_bn2point(group, five.get(), p.get(), nullptr));
  // The conversion form of a key reaches a mutable group copy only.
  UniqueGroup copy(EC_GROUP_new_by_curve_name_mutable(415));
  UniqueKey mk(EC_KEY_new());
  ASSERT_TRUE(EC_KEY_set_group(mk.get(), copy.get()));
  EC_KEY_set_conv_form(mk.get(), POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ(POINT_CONVERSION_COMPRESSED, EC_GROUP_get_point_conversion_form(EC_KEY_get0_group(mk.get())));
  // This key uses the shared built-in group, so its own form changes while the group's stays
  // uncompressed.
  EC_KEY_set_conv_form(key.get(), POINT_CONVERSION_COMPRESSED);
  EXPECT_EQ(POINT_CONVERSION_UNCOMPRESSED, EC_GROUP_get_point_conversion_form(group));
  // o2i sets the form from a compressed input and advances by the length.
  const Bytes c = Encode(group, EC_KEY_get0_public_key(key.get()), POINT_CONVERSION_COMPRESSED);
  UniqueKey pub(EC_KEY_new_by_curve_name(415));
  EC_KEY *raw = pub.get();
  const uint8_t *in = c.data();
  // The key that raw points to is filled in place and returned, so pub remains its only owner. It
  // needs its group beforehand, because the input is a bare point that names no curve.
  ASSERT_EQ(raw, o2i_ECPublicKey(&raw, &in, static_cast<long>(c.size())));
  EXPECT_EQ(c.data() + c.size(), in);
  EXPECT_EQ(POINT_CONVERSION_COMPRESSED, EC_KEY_get_conv_form(pub.get()));
  uint8_t *out = nullptr;
  // With a null output pointer the call allocates the buffer. It writes the compressed form
  // because the parse above set that form on the key.
  EXPECT_EQ(static_cast<int>(c.size()), i2o_ECPublicKey(pub.get(), &out));
  EXPECT_EQ(c, Bytes(out, out + c.size()));
  ZIDUVUD_free(out);
  ERR_clear_error();
}

extern "C" {
void ec_GFp_nistp224_felem_mul(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a, const EC_FELEM *b);
void ec_GFp_nistp224_felem_sqr(const EC_GROUP *, EC_FELEM *r, const EC_FELEM *a);
void fiat_p256_add(uint64_t out[4], const uint64_t a[4], const uint64_t b[4]);
// Numbers are four 64-bit words with the least significant first, and inputs must already be below
// p.
void fiat_p256_sub(uint64_t out[4], const uint64_t a[4], const uint64_t b[4]);
void fiat_p256_opp(uint64_t out[4], const uint64_t a[4]);
}

TEST(EcEdges, FieldArithmeticOfTheTunedMethods) {
  // P-224 products in plain form against BN_mod_mul, edges and random values
  // (aliased output included).
  const EC_GROUP *p224 = EC_group_p224();
  const BIGNUM *p = &p224->field.N;
  UniqueBn pm1(BN_dup(p)), r96(BN_new()), one(BN_dup(BN_value_one()));
  // The fixed values are 0, 1, p - 1 and 2^96 + 1. The last lies at the middle term of p = 2^224 -
  // 2^96 + 1, and (p - 1)^2 must reduce to 1.
  BN_sub_word(pm1.get(), 1);
  BN_set_bit(r96.get(), 96);
  BN_add_word(r96.get(), 1);
  std::vector<UniqueBn> values;
  values.push_back(UniqueBn(BN_new()));  // 0
  values.push_back(UniqueBn(BN_dup(one.get())));
  values.push_back(UniqueBn(BN_dup(pm1.get())));
  values.push_back(UniqueBn(BN_dup(r96.get())));
  for (int i = 0; i < 20; i++) {
    UniqueBn v(BN_new());
    BN_rand_range(v.get(), p);
    values.push_back(std::move(v));
  }
  BN_CTX *ctx = BN_CTX_new();
  for (const auto &a : values) {
    // Every ordered pair is tried, 24 * 24 = 576 products, so each value stands on both sides of
    // the multiplication.
    for (const auto &b : values) {
      EC_FELEM fa, fb, fr;
      memset(&fa, 0, sizeof(fa));
      memset(&fb, 0, sizeof(fb));
      ASSERT_TRUE(ec_bignum_to_felem(p224, &fa, a.get()));
      ASSERT_TRUE(ec_bignum_to_felem(p224, &fb, b.get()));
      ec_GFp_nistp224_felem_mul(p224, &fr, &fa, &fb);
      UniqueBn got(BN_new()), want(BN_new());
      ASSERT_TRUE(ec_felem_to_bignum(p224, got.get(), &fr));
      ASSERT_TRUE(BN_mod_mul(want.get(), a.get(), b.get(), p, ctx));
      EXPECT_EQ(0, BN_cmp(got.get(), want.get())) << ToHex(a.get()) << " * " << ToHex(b.get());
      // This overwrites fa, so it comes after the first product has been checked; the next round
      // converts a again. If the routine wrote its result before it had finished reading a, the
      // words would differ.
      ec_GFp_nistp224_felem_mul(p224, &fa, &fa, &fb);  // r = a
      EXPECT_EQ(0, memcmp(fa.words, fr.words, 32));
    }
    EC_FELEM fa, fr;
    memset(&fa, 0, sizeof(fa));
    ASSERT_TRUE(ec_bignum_to_felem(p224, &fa, a.get()));
    ec_GFp_nistp224_felem_sqr(p224, &fr, &fa);
    UniqueBn got(BN_new()), want(BN_new());
    ASSERT_TRUE(ec_felem_to_bignum(p224, got.get(), &fr));
    ASSERT_TRUE(BN_mod_sqr(want.get(), a.get(), p, ctx));
    EXPECT_EQ(0, BN_cmp(got.get(), want.get()));
  }
  BN_CTX_free(ctx);
  // The P-224 affine conversion of Z = 1 returns X and Y unchanged.
  EC_FELEM x, y;
  ASSERT_TRUE(p224->meth->point_get_affine_coordinates(p224, &p224->generator.jacobian, &x, &y));
  // The generator is stored with Z = 1, so no division is needed and the words themselves must
  // match, not just the values they stand for.
  EXPECT_EQ(0, memcmp(x.words, p224->generator.jacobian.X.words, 32));
  EXPECT_EQ(0, memcmp(y.words, p224->generator.jacobian.Y.words, 32));
  // Portable P-256 field edges.
  const uint64_t zero[4] = {0, 0, 0, 0}, one4[4] = {1, 0, 0, 0};
  const BN_ULONG *p256 = EC_group_p256()->field.N.d;
  // p is odd, so taking 1 from its lowest word cannot borrow from the next one. Raw integers will
  // do here because adding, subtracting and negating modulo p work the same whatever form the
  // elements are in.
  uint64_t pm1_4[4] = {p256[0] - 1, p256[1], p256[2], p256[3]}, out[4];
  // The result has to be 0 and not p, which would be the same element in unreduced form.
  fiat_p256_opp(out, zero);
  EXPECT_EQ(0, memcmp(out, zero, 32));
  fiat_p256_sub(out, zero, one4);
  EXPECT_EQ(0, memcmp(out, pm1_4, 32));
  // p - 1 + 1 is exactly p, the smallest sum that still needs the final subtraction.
  fiat_p256_add(out, pm1_4, one4);
  EXPECT_EQ(0, memcmp(out, zero, 32));
}
