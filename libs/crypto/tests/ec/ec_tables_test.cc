// The generator tables of the P-256, P-384, P-521 and P-224 methods, every
// entry, and
// k G for scalars whose digits hit every window value of every subtable
// (both signs, bit 0 set and clear), all against Debian's Python cryptography
// (derive_private_key). One Python run answers every point.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <quzlc/ec.h>

#include "ec/internal.h"
#include "ec_test_util.h"
#include "oracle.h"

using namespace ec_test;

extern "C" const uint64_t *ec_p224_generator_table_for_testing(void);

namespace {

const char kDerivePython[] = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
curves = {'P-224': ec.SECP224R1(), 'P-256': ec.SECP256R1(), 'P-384': ec.SECP384R1(),
          'P-521': ec.SECP521R1()}
for line in sys.stdin:
    name, k = line.split()
    n = ec.derive_private_key(int(k, 16), curves[name]).public_key().public_numbers()
    print('%x %x' % (n.x, n.y))
)";

struct Query {
  std::string curve;
  UniqueBn k;
};

std::vector<std::pair<std::string, std::string>>
DeriveAll(const std::vector<Query> &queries) {
  std::string input;
  for (const auto &q : queries)
    input += q.curve + " " + ToHex(q.k.get()) + "\n";
  std::istringstream out(quzlc_test::run_python(kDerivePython, input));
  std::vector<std::pair<std::string, std::string>> points;
  std::string x, y;
  while (out >> x >> y)
    points.emplace_back(x, y);
  EXPECT_EQ(points.size(), queries.size());
  return points;
}

UniqueBn Shifted(uint64_t small, int shift) {
  UniqueBn k(BN_new());
  BN_set_word(k.get(), small);
  BN_lshift(k.get(), k.get(), shift);
  return k;
}

// 4-word Montgomery (R = 2^256) limbs of P-256 to a plain number.
UniqueBn FromMont256(const uint64_t *limbs) {
  const EC_GROUP *g = EC_group_p256();
  EC_FELEM fe;
  memset(&fe, 0, sizeof(fe));
  memcpy(fe.words, limbs, 32);
  UniqueBn out(BN_new());
  ec_felem_to_bignum(g, out.get(), &fe);
  return out;
}

// 6-word Montgomery (R = 2^384) limbs of P-384 to a plain number.
UniqueBn FromMont384(const uint64_t *limbs) {
  const EC_GROUP *g = EC_group_p384();
  EC_FELEM fe;
  memset(&fe, 0, sizeof(fe));
  memcpy(fe.words, limbs, 48);
  UniqueBn out(BN_new());
  ec_felem_to_bignum(g, out.get(), &fe);
  return out;
}

// The scalar of regular 5-bit digits v, -v, v, ... (or the opposite signs)
// in windows 0..top - 1 under a top digit 1: every subtable's entry |v|
// (P-384: top 76; P-521: top 104).
UniqueBn NistpDigitScalar(int v, bool even_negative, int top) {
  UniqueBn k(BN_new()), term(BN_new());
  BN_zero(k.get());
  for (int j = top - 1; j >= 0; j--) {
    const bool negative = ((j % 2) == 0) == even_negative;
    BN_set_word(term.get(), static_cast<BN_ULONG>(v));
    BN_lshift(term.get(), term.get(), 5 * j);
    if (negative) {
      BN_sub(k.get(), k.get(), term.get());
    } else {
      BN_add(k.get(), k.get(), term.get());
    }
  }
  BN_set_word(term.get(), 1);
  BN_lshift(term.get(), term.get(), 5 * top);
  BN_add(k.get(), k.get(), term.get());
  return k;
}

// Nine plain words of P-521 to a number.
UniqueBn FromPlain521(const uint64_t *limbs) {
  const EC_GROUP *g = EC_group_p521();
  EC_FELEM fe;
  memset(&fe, 0, sizeof(fe));
  memcpy(fe.words, limbs, 72);
  UniqueBn out(BN_new());
  ec_felem_to_bignum(g, out.get(), &fe);
  return out;
}

UniqueBn From56(const uint64_t *limbs) {
  UniqueBn out(BN_new()), t(BN_new());
  for (int i = 3; i >= 0; i--) {
    BN_lshift(out.get(), out.get(), 56);
    BN_set_word(t.get(), limbs[i]);
    BN_add(out.get(), out.get(), t.get());
  }
  return out;
}

// The scalar of regular digits d_j = v for even j and -v for odd j below the
// top digit 1 (or the opposite signs), 52 digits of 5 bits.
UniqueBn P256DigitScalar(int v, bool even_negative) {
  UniqueBn k(BN_new()), term(BN_new());
  BN_zero(k.get());
  for (int j = 50; j >= 0; j--) {
    const bool negative = ((j % 2) == 0) == even_negative;
    BN_set_word(term.get(), static_cast<BN_ULONG>(v));
    BN_lshift(term.get(), term.get(), 5 * j);
    if (negative) {
      BN_sub(k.get(), k.get(), term.get());
    } else {
      BN_add(k.get(), k.get(), term.get());
    }
  }
  BN_set_word(term.get(), 1);
  BN_lshift(term.get(), term.get(), 5 * 51);
  BN_add(k.get(), k.get(), term.get());
  return k;
}

// Bits i, i + 56, i + 112, i + 168 are b0..b3 for every i of one table's 28
// positions (table 0: i in 0..27, table 1: i in 28..55).
UniqueBn P224CombScalar(int b, int table) {
  UniqueBn k(BN_new());
  BN_zero(k.get());
  for (int i = 28 * table; i < 28 * table + 28; i++) {
    for (int t = 0; t < 4; t++) {
      if ((b >> t) & 1)
        BN_set_bit(k.get(), i + 56 * t);
    }
  }
  return k;
}

} // namespace

TEST(EcTables, EveryEntryAndEveryWindowValueAgainstPython) {
  std::vector<Query> queries;
  // P-256 comb: subtable j entry i = (2i + 1) 2^(20 j) G.
  for (int j = 0; j < 13; j++) {
    for (int i = 0; i < 16; i++)
      queries.push_back({"P-256", Shifted(2 * i + 1, 20 * j)});
  }
  // P-224: table 0 entry b, table 1 entry b = 2^28 times it (entry 0 is zero).
  for (int t = 0; t < 2; t++) {
    for (int b = 1; b < 16; b++) {
      UniqueBn k(BN_new());
      BN_zero(k.get());
      for (int bit = 0; bit < 4; bit++) {
        if ((b >> bit) & 1)
          BN_set_bit(k.get(), 56 * bit + 28 * t);
      }
      queries.push_back({"P-224", std::move(k)});
    }
  }
  const size_t table_queries = queries.size();
  // Scalars for the multiplications: every entry of every subtable, both
  // signs, and the even neighbour (the final correction).
  std::vector<std::pair<const EC_GROUP *, size_t>> mul_queries;
  for (int i = 0; i < 16; i++) {
    for (bool even_negative : {false, true}) {
      UniqueBn k = P256DigitScalar(2 * i + 1, even_negative);
      UniqueBn k_even(BN_dup(k.get()));
      BN_sub_word(k_even.get(), 1);
      mul_queries.push_back({EC_group_p256(), queries.size()});
      queries.push_back({"P-256", std::move(k)});
      mul_queries.push_back({EC_group_p256(), queries.size()});
      queries.push_back({"P-256", std::move(k_even)});
    }
  }
  for (int t = 0; t < 2; t++) {
    for (int b = 1; b < 16; b++) {
      mul_queries.push_back({EC_group_p224(), queries.size()});
      queries.push_back({"P-224", P224CombScalar(b, t)});
    }
  }
  const size_t p384_table_start = queries.size();
  for (int j = 0; j < 20; j++) {
    for (int i = 0; i < 16; i++)
      queries.push_back({"P-384", Shifted(2 * i + 1, 20 * j)});
  }
  for (int i = 0; i < 16; i++) {
    for (bool even_negative : {false, true}) {
      UniqueBn k = NistpDigitScalar(2 * i + 1, even_negative, 76);
      UniqueBn k_even(BN_dup(k.get()));
      BN_sub_word(k_even.get(), 1);
      mul_queries.push_back({EC_group_p384(), queries.size()});
      queries.push_back({"P-384", std::move(k)});
      mul_queries.push_back({EC_group_p384(), queries.size()});
      queries.push_back({"P-384", std::move(k_even)});
    }
  }
  const size_t p521_table_start = queries.size();
  for (int j = 0; j < 27; j++) {
    for (int i = 0; i < 16; i++)
      queries.push_back({"P-521", Shifted(2 * i + 1, 20 * j)});
  }
  for (int i = 0; i < 16; i++) {
    for (bool even_negative : {false, true}) {
      UniqueBn k = NistpDigitScalar(2 * i + 1, even_negative, 104);
      UniqueBn k_even(BN_dup(k.get()));
      BN_sub_word(k_even.get(), 1);
      mul_queries.push_back({EC_group_p521(), queries.size()});
      queries.push_back({"P-521", std::move(k)});
      mul_queries.push_back({EC_group_p521(), queries.size()});
      queries.push_back({"P-521", std::move(k_even)});
    }
  }
  const auto points = DeriveAll(queries);
  ASSERT_EQ(points.size(), queries.size());
  // The stored entries.
  const uint64_t *p256 = p256_methods()->scalar_mul_base_table;
  for (size_t e = 0; e < 13 * 16; e++) {
    SCOPED_TRACE("P-256 entry " + std::to_string(e));
    EXPECT_EQ(points[e].first, ToHex(FromMont256(p256 + e * 8).get()));
    EXPECT_EQ(points[e].second, ToHex(FromMont256(p256 + e * 8 + 4).get()));
  }
  const uint64_t *p384 = p384_methods()->scalar_mul_base_table;
  for (size_t e = 0; e < 20 * 16; e++) {
    SCOPED_TRACE("P-384 entry " + std::to_string(e));
    EXPECT_EQ(points[p384_table_start + e].first,
              ToHex(FromMont384(p384 + e * 12).get()));
    EXPECT_EQ(points[p384_table_start + e].second,
              ToHex(FromMont384(p384 + e * 12 + 6).get()));
  }
  const uint64_t *p521 = p521_methods()->scalar_mul_base_table;
  for (size_t e = 0; e < 27 * 16; e++) {
    SCOPED_TRACE("P-521 entry " + std::to_string(e));
    EXPECT_EQ(points[p521_table_start + e].first, ToHex(FromPlain521(p521 + e * 18).get()));
    EXPECT_EQ(points[p521_table_start + e].second,
              ToHex(FromPlain521(p521 + e * 18 + 9).get()));
  }
  const uint64_t *p224 = ec_p224_generator_table_for_testing();
  for (int t = 0; t < 2; t++) {
    const uint64_t *zero = p224 + (t * 16) * 12;
    for (int l = 0; l < 12; l++)
      EXPECT_EQ(0u, zero[l]);
    for (int b = 1; b < 16; b++) {
      SCOPED_TRACE("P-224 table " + std::to_string(t) + " entry " +
                   std::to_string(b));
      const uint64_t *entry = p224 + (t * 16 + b) * 12;
      const auto &want = points[13 * 16 + t * 15 + (b - 1)];
      EXPECT_EQ(want.first, ToHex(From56(entry).get()));
      EXPECT_EQ(want.second, ToHex(From56(entry + 4).get()));
      EXPECT_EQ("1", ToHex(From56(entry + 8).get()));
    }
  }
  EXPECT_EQ(table_queries, 13u * 16 + 30);
  // The multiplications through the methods' generator routines.
  for (const auto &[group, index] : mul_queries) {
    SCOPED_TRACE("scalar " + ToHex(queries[index].k.get()));
    ASSERT_LT(BN_cmp(queries[index].k.get(), EC_GROUP_get0_order(group)), 0);
    UniquePoint p = Mul(group, queries[index].k.get());
    UniqueBn x(BN_new()), y(BN_new());
    ASSERT_TRUE(EC_POINT_get_affine_coordinates_GFp(group, p.get(), x.get(),
                                                    y.get(), nullptr));
    EXPECT_EQ(points[index].first, ToHex(x.get()));
    EXPECT_EQ(points[index].second, ToHex(y.get()));
  }
}
