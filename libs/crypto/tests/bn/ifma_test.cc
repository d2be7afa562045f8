// The AVX-512 IFMA kernels on a processor that has them: every product
// width (20, 30 and 40 digits) against GMP and digit for digit against the
// scalar model, x1 against both halves of x2 and swapped halves, aliasing,
// the edge cases of the product and its carry pass, the table extraction
// (also in the pair layout the exponentiation keeps), and whole exponentiations (IFMA hook, scalar model, MULX path, GMP) with
// edge exponents. Skips, naming what is missing, without IFMA (raw CPUID).
#include <random>
#include <vector>

#include "bn_test_util.h"
#include "bn/kernels/rsaz_ifma.h"

using namespace bn_test;

namespace {

// Operands start as GMP numbers, are cut into 52-bit digits, pass through a kernel taken from
// kIfmaWidths, and are checked in GMP or against the scalar model. The tests build on one another:
// the single product is checked first and then serves as the reference for the dual one, the table
// lookups are checked on made-up words, and the last test runs complete exponentiations. A digit
// array has the slot length of its width, and a dual operand is two such slots end to end, except
// in the pair layout.
constexpr uint64_t kIfmaMask52 = (uint64_t{1} << 52) - 1;

// GTEST_SKIP returns from the function it stands in, so the macro belongs directly in a test body;
// in a helper it would leave only the helper.
#define SKIP_WITHOUT_IFMA()                                                 \
  do {                                                                      \
    if (const std::string miss = quzlc_test::missing_ifma(); !miss.empty()) \
      GTEST_SKIP() << miss;                                                 \
  } while (0)

struct IfmaWidth {
  // d counts the digits and slot the words that store them. 1024 bits need 20 digits, since 20 *
  // 52 = 1040; 1536 bits need 30 and 2048 need 40. The 30 digits lie in 32 words, which leaves two
  // spare words that must be zero.
  int bits, d, slot;
  void (*x1)(BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *, BN_ULONG);
  // The last argument points to two k0 values, one per half, where x1 takes a single value.
  void (*x2)(BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *, const BN_ULONG *);
  void (*extract)(BN_ULONG *, const BN_ULONG *, int, int);
};

const IfmaWidth kIfmaWidths[] = {
    {1024, 20, 20, rsaz_amm52x20_x1_ifma256, rsaz_amm52x20_x2_ifma256, extract_multiplier_2x20_win5},
    {1536, 30, 32, rsaz_amm52x30_x1_ifma256, rsaz_amm52x30_x2_ifma256, extract_multiplier_2x30_win5},
    {2048, 40, 40, rsaz_amm52x40_x1_ifma256, rsaz_amm52x40_x2_ifma256, extract_multiplier_2x40_win5},
};

using IfmaDigits = std::vector<uint64_t>;

// Takes the low 52 bits as a digit and shifts them out, lowest digit first: 2^52 + 5 becomes 5, 1,
// 0 and so on. Bits from 52 * slot upwards are dropped, so the value has to fit.
IfmaDigits ifma_to_digits(const mpz_t z, int slot) {
  IfmaDigits out(slot, 0);
  mpz_t t;
  mpz_init_set(t, z);
  for (int k = 0; k < slot && mpz_sgn(t) != 0; k++) {
    out[k] = mpz_getlimbn(t, 0) & kIfmaMask52;
    mpz_fdiv_q_2exp(t, t, 52);
  }
  mpz_clear(t);
  return out;
}

// Works from the top digit down and shifts by 52 bits before each addition: the digits 5, 1 give 1
// * 2^52 + 5.
void ifma_from_digits(mpz_t out, const uint64_t *d, int n) {
  mpz_set_ui(out, 0);
  for (int k = n - 1; k >= 0; k--) {
    mpz_mul_2exp(out, out, 52);
    mpz_add_ui(out, out, d[k]);
  }
}

struct IfmaOperands {
  Mpz m, two_m;
  uint64_t k0 = 0;
  IfmaDigits md;
};

void ifma_random_modulus(gmp_randstate_t rs, int bits, int slot, IfmaOperands &o) {
  mpz_urandomb(o.m.v, rs, bits);
  // The top bit fixes the length at exactly bits, and bit 0 makes m odd, without which the inverse
  // modulo 2^64 does not exist.
  mpz_setbit(o.m.v, bits - 1);
  mpz_setbit(o.m.v, 0);
  mpz_mul_2exp(o.two_m.v, o.m.v, 1);
  Mpz r64, inv;
  mpz_setbit(r64.v, 64);
  mpz_invert(inv.v, o.m.v, r64.v);
  // Unsigned wrap-around negates the inverse, so k0 * m is -1 modulo 2^64. If the low limb of m is
  // 3, the inverse is 0xaaaaaaaaaaaaaaab and k0 is 0x5555555555555555; three times that is 2^64 -
  // 1.
  o.k0 = 0 - (uint64_t)mpz_getlimbn(inv.v, 0);
  o.md = ifma_to_digits(o.m.v, slot);
}

// res * 2^(52 d) == a * b (mod m), res < 2m, every digit below 2^52 and the
// slot's spare words zero.
void ifma_expect_amm(const IfmaWidth &w, const IfmaOperands &o, const IfmaDigits &a, const IfmaDigits &b, const uint64_t *res,
                const std::string &where) {
  for (int k = 0; k < w.slot; k++) {
    EXPECT_LE(res[k], kIfmaMask52) << where << " digit " << k;
    if (k >= w.d) {
      EXPECT_EQ(0u, res[k]) << where << " spare word " << k;
    }
  }
  Mpz za, zb, zr, lhs, rhs;
  ifma_from_digits(za.v, a.data(), w.d);
  ifma_from_digits(zb.v, b.data(), w.d);
  ifma_from_digits(zr.v, res, w.d);
  // An almost-Montgomery product may lie between m and 2m, so the range is checked here and the
  // value only by congruence.
  EXPECT_LT(mpz_cmp(zr.v, o.two_m.v), 0) << where;
  // Multiplying the result by 2^(52d) avoids computing an inverse: for d = 20, res * 2^1040 is
  // compared with a * b modulo m.
  mpz_mul_2exp(lhs.v, zr.v, 52 * w.d);
  mpz_mod(lhs.v, lhs.v, o.m.v);
  mpz_mul(rhs.v, za.v, zb.v);
  mpz_mod(rhs.v, rhs.v, o.m.v);
  EXPECT_EQ(0, mpz_cmp(lhs.v, rhs.v)) << where;
}

IfmaDigits ifma_random_below(gmp_randstate_t rs, const mpz_t bound, int slot) {
  Mpz v;
  mpz_urandomm(v.v, rs, bound);
  return ifma_to_digits(v.v, slot);
}

TEST(BnIfma, ProductsMatchGmpAndScalarModel) {
  SKIP_WITHOUT_IFMA();
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  gmp_randseed_ui(rs, 133);
  for (const IfmaWidth &w : kIfmaWidths) {
    for (int round = 0; round < 40; round++) {
      IfmaOperands o;
      ifma_random_modulus(rs, w.bits, w.slot, o);
      // Inputs range up to 2m like the results, so a product can be fed back without a final
      // subtraction. That holds because 2^(52d) exceeds 4m: at 1024 bits, 2^1040 against less than
      // 2^1026.
      IfmaDigits a = ifma_random_below(rs, o.two_m.v, w.slot), b = ifma_random_below(rs, o.two_m.v, w.slot);
      Mpz mm1;
      mpz_sub_ui(mm1.v, o.m.v, 1);
      if (round == 1) a = b = ifma_to_digits(mm1.v, w.slot);  // m - 1 squared
      if (round == 2) {
        b.assign(w.slot, 0);
        b[0] = 1;  // a / R
      }
      // Digits 0 to d - 3 become 2^52 - 1 and the top two keep their random values; for d = 20
      // that is a run of 18 digits.
      if (round == 3) {
        // A long run of all-ones digits below the top: the carry pass.
        for (int k = 0; k + 2 < w.d; k++) a[k] = kIfmaMask52;
      }
      const std::string where = std::to_string(w.bits) + " round " + std::to_string(round);
      // The filler 0xdead exposes a word that the kernel fails to write, including the spare words
      // of the 30-digit form.
      IfmaDigits r(w.slot, 0xdead), model(w.slot);
      quzlc::rsaz_amm52_model(model.data(), a.data(), b.data(), o.md.data(), o.k0, w.d, w.slot);
      w.x1(r.data(), a.data(), b.data(), o.md.data(), o.k0);
      ifma_expect_amm(w, o, a, b, r.data(), where);
      // Stricter than the check before it: x and x + m can both be below 2m and congruent, yet
      // only one of them equals the model's digits.
      EXPECT_TRUE(r == model) << where << " (scalar model)";
      // Aliasing: res = a, and a squaring in place.
      IfmaDigits al = a;
      w.x1(al.data(), al.data(), b.data(), o.md.data(), o.k0);
      EXPECT_TRUE(al == r) << where << " res == a";
      IfmaDigits sq = a, sq_model(w.slot);
      quzlc::rsaz_amm52_model(sq_model.data(), a.data(), a.data(), o.md.data(), o.k0, w.d, w.slot);
      w.x1(sq.data(), sq.data(), sq.data(), o.md.data(), o.k0);
      EXPECT_TRUE(sq == sq_model) << where << " square in place";
      if (HasFailure()) break;
    }
  }
  gmp_randclear(rs);
}

TEST(BnIfma, DualProductsEqualSingleOnesAndSwap) {
  SKIP_WITHOUT_IFMA();
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  gmp_randseed_ui(rs, 134);
  for (const IfmaWidth &w : kIfmaWidths) {
    for (int round = 0; round < 20; round++) {
      IfmaOperands o1, o2;
      ifma_random_modulus(rs, w.bits, w.slot, o1);
      ifma_random_modulus(rs, w.bits, w.slot, o2);
      const IfmaDigits a1 = ifma_random_below(rs, o1.two_m.v, w.slot), b1 = ifma_random_below(rs, o1.two_m.v, w.slot);
      const IfmaDigits a2 = ifma_random_below(rs, o2.two_m.v, w.slot), b2 = ifma_random_below(rs, o2.two_m.v, w.slot);
      // Puts the second operand one full slot after the first, so the second half of the 30-digit
      // form starts at word 32, not 30.
      auto cat = [](const IfmaDigits &x, const IfmaDigits &y) {
        IfmaDigits z = x;
        z.insert(z.end(), y.begin(), y.end());
        return z;
      };
      const uint64_t k0[2] = {o1.k0, o2.k0}, k0s[2] = {o2.k0, o1.k0};
      IfmaDigits a = cat(a1, a2), b = cat(b1, b2), m = cat(o1.md, o2.md), r(2 * w.slot);
      w.x2(r.data(), a.data(), b.data(), m.data(), k0);
      IfmaDigits r1(w.slot), r2(w.slot);
      w.x1(r1.data(), a1.data(), b1.data(), o1.md.data(), o1.k0);
      w.x1(r2.data(), a2.data(), b2.data(), o2.md.data(), o2.k0);
      const std::string where = std::to_string(w.bits) + " round " + std::to_string(round);
      EXPECT_TRUE(std::equal(r1.begin(), r1.end(), r.begin())) << where;
      EXPECT_TRUE(std::equal(r2.begin(), r2.end(), r.begin() + w.slot)) << where;
      // The same two problems with the halves exchanged, k0 values included. Each result must move
      // with its operands, which exposes any dependence on position or on the other half.
      IfmaDigits sa = cat(a2, a1), sb = cat(b2, b1), sm = cat(o2.md, o1.md), sr(2 * w.slot);
      w.x2(sr.data(), sa.data(), sb.data(), sm.data(), k0s);
      EXPECT_TRUE(std::equal(r2.begin(), r2.end(), sr.begin())) << where << " swapped";
      EXPECT_TRUE(std::equal(r1.begin(), r1.end(), sr.begin() + w.slot)) << where << " swapped";
      // In place: res = a = b (the squarings of the exponentiation).
      IfmaDigits sq = a, want(2 * w.slot);
      w.x2(want.data(), a.data(), a.data(), m.data(), k0);
      w.x2(sq.data(), sq.data(), sq.data(), m.data(), k0);
      EXPECT_TRUE(sq == want) << where << " in place";
    }
  }
  gmp_randclear(rs);
}

TEST(BnIfma, ExtractionTakesTheRightHalves) {
  SKIP_WITHOUT_IFMA();
  for (const IfmaWidth &w : kIfmaWidths) {
    const int s = w.slot;
    std::vector<BN_ULONG> table(32 * 2 * s);
    // The words are distinct and not below 0x1000000, which is above the filler 0xabcdef, so
    // neither a wrong word nor an unwritten one can match.
    for (size_t i = 0; i < table.size(); i++) table[i] = 0x1000000 + i * 7919;
    const int pairs[][2] = {{0, 0}, {0, 31}, {31, 0}, {17, 17}, {5, 9}, {31, 31}};
    for (const auto &p : pairs) {
      std::vector<BN_ULONG> out(2 * s, 0xabcdef);
      w.extract(out.data(), table.data(), p[0], p[1]);
      for (int j = 0; j < s; j++) {
        // An entry is 2s words, first half then second. For s = 20 and the indices 5 and 9, the
        // first half comes from word 40 * 5 = 200 and the second from 40 * 9 + 20 = 380.
        EXPECT_EQ(table[2 * s * p[0] + j], out[j]) << w.bits << " idx1 " << p[0] << " word " << j;
        EXPECT_EQ(table[2 * s * p[1] + s + j], out[s + j]) << w.bits << " idx2 " << p[1] << " word " << j;
      }
    }
  }
}

// The pair layout (both halves in one 512-bit register) round-trips, and
// its lookup gives entry idx1's first half and entry idx2's second half.
TEST(BnIfma, PairLayoutLookupTakesTheRightHalves) {
  SKIP_WITHOUT_IFMA();
  for (const IfmaWidth &w : kIfmaWidths) {
    const int s = w.slot;
    std::vector<uint64_t> plain(32 * 2 * s), pair(32 * 2 * s);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = 0x2000000 + i * 104729;
    // Packing goes entry by entry, so entry e keeps its place at word 2 * s * e and only the order
    // inside it changes.
    for (int e = 0; e < 32; e++) quzlc::rsaz_pair_pack(pair.data() + 2 * s * e, plain.data() + 2 * s * e, s);
    std::vector<uint64_t> back(2 * s);
    quzlc::rsaz_pair_unpack(back.data(), pair.data() + 2 * s * 9, s);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), plain.begin() + 2 * s * 9)) << w.bits << " round trip";
    // Words 8 (k / 4) + k % 4 and + 4: digit k of each half.
    EXPECT_EQ(plain[2 * s * 9 + 5], pair[2 * s * 9 + 8 + 1]) << w.bits;
    // For digit 5 of the second half the formula gives 8 * (5 / 4) + 5 % 4 + 4 = 13.
    EXPECT_EQ(plain[2 * s * 9 + s + 5], pair[2 * s * 9 + 8 + 4 + 1]) << w.bits;
    const int pairs[][2] = {{0, 0}, {0, 31}, {31, 0}, {17, 17}, {5, 9}, {31, 31}};
    for (const auto &p : pairs) {
      std::vector<uint64_t> out(2 * s, 0xabcdef), want(2 * s), got(2 * s);
      quzlc::rsaz_pair_lookup(out.data(), pair.data(), p[0], p[1], s);
      // The lookup leaves its result in pair layout, so it is unpacked before being compared with
      // the plain halves.
      quzlc::rsaz_pair_unpack(got.data(), out.data(), s);
      std::copy(plain.begin() + 2 * s * p[0], plain.begin() + 2 * s * p[0] + s, want.begin());
      std::copy(plain.begin() + 2 * s * p[1] + s, plain.begin() + 2 * s * p[1] + 2 * s, want.begin() + s);
      EXPECT_TRUE(got == want) << w.bits << " idx " << p[0] << ", " << p[1];
    }
  }
}

// Whole exponentiations at each width: the IFMA path (test hook), the same
// algorithm on the scalar model, the MULX path and GMP agree, for random and
// edge exponents and bases; the result may be the base's own record.
TEST(BnIfma, ExponentiationsAgreeWithModelMulxAndGmp) {
  SKIP_WITHOUT_IFMA();
  UniqueCTX ctx(BN_CTX_new());
  std::mt19937_64 rng(135);
  for (int n : {16, 24, 32}) {
    for (int round = 0; round < 6; round++) {
      UniqueBN m1 = RandomOddModulus(rng, 64 * n), m2 = RandomOddModulus(rng, 64 * n);
      UniqueMont mont1(BN_MONT_CTX_new_consttime(m1.get(), ctx.get()));
      UniqueMont mont2(BN_MONT_CTX_new_consttime(m2.get(), ctx.get()));
      UniqueBN a1 = RandomBelow(m1.get()), a2 = RandomBelow(m2.get());
      UniqueBN p1 = RandomBN(rng, n), p2 = RandomBN(rng, n);
      if (round == 1) {
        BN_zero(p1.get());  // x^0 = 1
        ASSERT_TRUE(BN_sub(p2.get(), m2.get(), BN_value_one()));
      }
      if (round == 2) {
        BN_zero(a1.get());
        ASSERT_TRUE(BN_one(p2.get()));
      }
      if (round == 3) {
        // The base is -1 modulo m1, so the result is 1 for an even p1 and m1 - 1 for an odd one.
        ASSERT_TRUE(BN_sub(a1.get(), m1.get(), BN_value_one()));
      }
      // Edge values such as zero and one take fewer words, yet the model is handed bare ->d
      // pointers for n-word numbers, so bases and exponents are padded first.
      for (BIGNUM *v : {a1.get(), a2.get(), p1.get(), p2.get()}) ASSERT_TRUE(bn_resize_words(v, n));
      Mpz w1, w2, za1(a1.get()), za2(a2.get()), zp1(p1.get()), zp2(p2.get()), zm1(m1.get()), zm2(m2.get());
      mpz_powm(w1.v, za1.v, zp1.v, zm1.v);
      mpz_powm(w2.v, za2.v, zp2.v, zm2.v);
      const std::string where = std::to_string(64 * n) + " round " + std::to_string(round);
      // The MULX path (the hook off: two single exponentiations).
      UniqueBN x1 = New(), x2 = New();
      ASSERT_TRUE(BN_mod_exp_mont_consttime(x1.get(), a1.get(), p1.get(), m1.get(), ctx.get(), mont1.get()));
      ASSERT_TRUE(BN_mod_exp_mont_consttime(x2.get(), a2.get(), p2.get(), m2.get(), ctx.get(), mont2.get()));
      EXPECT_TRUE(EqualsMpz(x1.get(), w1.v)) << where << " MULX";
      EXPECT_TRUE(EqualsMpz(x2.get(), w2.v)) << where << " MULX";
      // The scalar model.
      std::vector<uint64_t> r1(n), r2(n);
      ASSERT_TRUE(quzlc::rsaz_mod_exp_x2_model(r1.data(), a1->d, p1->d, m1->d, mont1->RR.d, mont1->n0[0],
                                               r2.data(), a2->d, p2->d, m2->d, mont2->RR.d, mont2->n0[0],
                                               64 * n));
      Mpz g1, g2;
      mpz_import(g1.v, n, -1, 8, 0, 0, r1.data());
      mpz_import(g2.v, n, -1, 8, 0, 0, r2.data());
      EXPECT_EQ(0, mpz_cmp(g1.v, w1.v)) << where << " model";
      EXPECT_EQ(0, mpz_cmp(g2.v, w2.v)) << where << " model";
      // The IFMA path, the first result written over its own base.
      quzlc::bn_force_ifma_for_testing(true);
      UniqueBN b1(BN_dup(a1.get())), r2b = New();
      ASSERT_TRUE(bn_resize_words(b1.get(), n));
      const bool ok = BN_mod_exp_mont_consttime_x2(b1.get(), b1.get(), p1.get(), m1.get(), mont1.get(),
                                                   r2b.get(), a2.get(), p2.get(), m2.get(), mont2.get(), ctx.get());
      // The outcome is kept in ok so that the hook is off before ASSERT_TRUE can leave the test;
      // the next round's MULX comparison also relies on it being off.
      quzlc::bn_force_ifma_for_testing(false);
      ASSERT_TRUE(ok) << where;
      EXPECT_TRUE(EqualsMpz(b1.get(), w1.v)) << where << " IFMA";
      EXPECT_TRUE(EqualsMpz(r2b.get(), w2.v)) << where << " IFMA";
    }
  }
}

}  // namespace
