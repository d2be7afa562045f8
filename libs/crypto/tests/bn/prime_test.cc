// Prime generation and the primality tests, against GMP's test and the
// edge tables.
#include <gmp.h>

#include <vector>

#include "bn/prime_internal.h"
#include "bn_test_util.h"
#include "constant_time.h"

using namespace bn_test;

namespace {

int Verdict(const BIGNUM *w, bool trial_division, int checks = 0) {
  UniqueCTX ctx(BN_CTX_new());
  int v = -1;
  EXPECT_TRUE(BN_primality_test(&v, w, checks, ctx.get(), trial_division, nullptr));
  return v;
}

UniqueBN Word(int64_t v) {
  UniqueBN bn = New();
  BN_set_word(bn.get(), (BN_ULONG)(v < 0 ? -v : v));
  BN_set_negative(bn.get(), v < 0);
  return bn;
}

bool GmpPrime(const BIGNUM *bn) {
  mpz_t z;
  mpz_init(z);
  ToMpz(z, bn);
  const bool prime = mpz_probab_prime_p(z, 40) != 0;
  mpz_clear(z);
  return prime;
}

// Counts events; `stop_at` makes the callback refuse that call.
struct Events {
  std::vector<std::pair<int, int>> seen;
  int stop_at = -1;
};
int Record(int event, int n, BN_GENCB *cb) {
  auto *e = static_cast<Events *>(BN_GENCB_get_arg(cb));
  e->seen.push_back({event, n});
  return (int)e->seen.size() - 1 == e->stop_at ? 0 : 1;
}

TEST(PrimeTable, FirstPrimesRecomputed) {
  const auto &t = quzlc::bn_small_primes();
  std::vector<uint16_t> want;
  for (uint32_t c = 2; want.size() < 1024; c++) {
    bool prime = true;
    for (uint32_t d = 2; d * d <= c; d++) prime = prime && c % d != 0;
    if (prime) want.push_back((uint16_t)c);
  }
  EXPECT_EQ(want, std::vector<uint16_t>(t.begin(), t.end()));
  EXPECT_EQ(3671, t[511]);
  EXPECT_EQ(8161, t[1023]);
}

TEST(Primality, EdgeTable) {
  struct Case {
    int64_t w;
    int prime;
  };
  const Case cases[] = {{-7, 0}, {0, 0},     {1, 0},     {2, 1},     {3, 1},    {4, 0}, {5, 1}, {7, 1}, {13, 1},
                        {9, 0},  {3671, 1}, {11013, 0}, {8161, 1},  {8163, 0}, {65537, 1},
                        {1 << 20, 0}, {4294967291, 1}, {4294967297, 0}};
  for (const Case &c : cases) {
    UniqueBN w = Word(c.w);
    EXPECT_EQ(c.prime, Verdict(w.get(), true)) << c.w;
    EXPECT_EQ(c.prime, Verdict(w.get(), false)) << c.w;
    EXPECT_EQ(c.prime, BN_is_prime_ex(w.get(), 0, nullptr, nullptr)) << c.w;
  }
}

TEST(Primality, TrialDivisionDecidesWithoutIterations) {
  Events e;
  BN_GENCB cb;
  BN_GENCB_set(&cb, Record, &e);
  int v;
  // 3671 is the last prime tried for a one-word number; 11013 = 3 * 3671.
  UniqueBN w = Word(3671);
  ASSERT_TRUE(BN_primality_test(&v, w.get(), 0, nullptr, 1, &cb));
  EXPECT_EQ(1, v);
  w = Word(11013);
  ASSERT_TRUE(BN_primality_test(&v, w.get(), 0, nullptr, 1, &cb));
  EXPECT_EQ(0, v);
  EXPECT_TRUE(e.seen.empty());
  // 8161 is beyond the one-word limit: trial division passes (event 1, -1)
  // and the Miller-Rabin iterations run (at least 16 of them).
  w = Word(8161);
  ASSERT_TRUE(BN_primality_test(&v, w.get(), 0, nullptr, 1, &cb));
  EXPECT_EQ(1, v);
  ASSERT_GE(e.seen.size(), 17u);
  EXPECT_EQ(std::make_pair(1, -1), e.seen[0]);
  for (size_t i = 1; i < e.seen.size(); i++) EXPECT_EQ(std::make_pair(1, (int)i - 1), e.seen[i]);
}

TEST(Primality, AgreesWithGmpOnRandomOddNumbers) {
  std::mt19937_64 rng(41);
  UniqueCTX ctx(BN_CTX_new());
  int primes = 0;
  for (int words : {1, 2, 4, 8, 17}) {
    for (int i = 0; i < 60; i++) {
      UniqueBN w = RandomBN(rng, words);
      BN_set_bit(w.get(), 0);
      const bool want = GmpPrime(w.get());
      primes += want;
      EXPECT_EQ(want, Verdict(w.get(), i % 2 == 0)) << ToHex(w.get());
    }
  }
  // Products of two primes: only Miller-Rabin can tell.
  for (int bits : {64, 200, 520}) {
    UniqueBN p = New(), q = New(), n = New();
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BN_generate_prime_ex(q.get(), bits, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BN_mul(n.get(), p.get(), q.get(), ctx.get()));
    EXPECT_EQ(0, Verdict(n.get(), true));
    EXPECT_EQ(1, Verdict(p.get(), false));
  }
  // Carmichael numbers and a strong pseudoprime to base 2.
  for (const char *hex : {"231" /* 561 */, "6C1" /* 1729 */, "3A6D1" /* 239041 */,
                          "1FDF7" /* 130561 */, "C2F" /* 3117? composite */}) {
    UniqueBN w = Hex(hex);
    EXPECT_EQ(GmpPrime(w.get()), Verdict(w.get(), false)) << hex;
  }
}

TEST(Primality, EnhancedMillerRabin) {
  UniqueCTX ctx(BN_CTX_new());
  bn_primality_result_t r;
  for (int64_t bad : {1, 3, 4, 10, -7, 0}) {
    UniqueBN w = Word(bad);
    ERR_clear_error();
    EXPECT_FALSE(BN_enhanced_miller_rabin_primality_test(&r, w.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ((uint32_t)BN_R_INVALID_INPUT, LastErrorReason()) << bad;
  }
  ERR_clear_error();
  struct Case {
    const char *hex;
    bn_primality_result_t want;
  };
  // 9 = 3^2 and 3^7: every witness shares the factor or is a power.
  const Case cases[] = {{"9", bn_composite},        {"88B", bn_composite},
                        {"1FE1", bn_probably_prime}, {"D", bn_probably_prime},
                        {"F", bn_composite}};
  for (const Case &c : cases) {
    UniqueBN w = Hex(c.hex);
    ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&r, w.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(c.want, r) << c.hex;
  }
  // A product of two large primes is composite and not a prime power, as
  // almost every witness shows.
  UniqueBN p = New(), q = New(), n = New();
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 256, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(BN_generate_prime_ex(q.get(), 256, 0, nullptr, nullptr, nullptr));
  ASSERT_TRUE(BN_mul(n.get(), p.get(), q.get(), ctx.get()));
  ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&r, n.get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(bn_non_prime_power_composite, r);
  ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&r, p.get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(bn_probably_prime, r);
  // A prime power p^2.
  ASSERT_TRUE(BN_mul(n.get(), p.get(), p.get(), ctx.get()));
  ASSERT_TRUE(BN_enhanced_miller_rabin_primality_test(&r, n.get(), 0, ctx.get(), nullptr));
  EXPECT_EQ(bn_composite, r);
}

TEST(PrimeGeneration, SmallAndConditioned) {
  UniqueBN p = New();
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 2, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(BN_is_word(p.get(), 3));
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 3, 1, nullptr, nullptr, nullptr));
  EXPECT_TRUE(BN_is_word(p.get(), 7));
  for (int bits : {1, 0, -5}) {
    ERR_clear_error();
    EXPECT_FALSE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ((uint32_t)BN_R_BITS_TOO_SMALL, LastErrorReason());
  }
  ERR_clear_error();
  EXPECT_FALSE(BN_generate_prime_ex(p.get(), 2, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ((uint32_t)BN_R_BITS_TOO_SMALL, LastErrorReason());
  ERR_clear_error();

  for (int bits : {16, 64, 256, 1024}) {
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ((unsigned)bits, BN_num_bits(p.get()));
    EXPECT_TRUE(BN_is_bit_set(p.get(), bits - 2));  // both top bits
    EXPECT_TRUE(GmpPrime(p.get()));
  }
  // p = 3 mod 4 and p = 5 mod 12. (With a rem that is 1 modulo a table
  // prime dividing add, p = 1 mod 12 say, the candidate search never ends:
  // every step keeps p mod 3 = 1, which the search rejects.)
  UniqueBN add = Word(4), rem = Word(3), r = New(), half = New();
  UniqueCTX ctx(BN_CTX_new());
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128, 0, add.get(), rem.get(), nullptr));
  EXPECT_EQ(3u, BN_mod_word(p.get(), 4));
  EXPECT_TRUE(GmpPrime(p.get()));
  add = Word(12);
  rem = Word(5);
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128, 0, add.get(), rem.get(), nullptr));
  EXPECT_EQ(5u, BN_mod_word(p.get(), 12));
  // Without rem: p = 1 mod add, for an add that no small prime divides.
  add = Word(1 << 10);
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128, 0, add.get(), nullptr, nullptr));
  EXPECT_EQ(1u, BN_mod_word(p.get(), 1 << 10));
  // Safe primes, plain and with the congruence Diffie-Hellman asks for
  // generator 2 (p = 11 mod 24).
  for (int bits : {64, 256}) {
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 1, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BN_rshift1(half.get(), p.get()));
    EXPECT_TRUE(GmpPrime(p.get()) && GmpPrime(half.get())) << ToHex(p.get());
  }
  add = Word(24);
  rem = Word(11);
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128, 1, add.get(), rem.get(), nullptr));
  EXPECT_EQ(11u, BN_mod_word(p.get(), 24));
  ASSERT_TRUE(BN_rshift1(half.get(), p.get()));
  EXPECT_TRUE(GmpPrime(p.get()) && GmpPrime(half.get()));
}

TEST(PrimeGeneration, CallbackEventsAndStopping) {
  Events e;
  BN_GENCB *cb = BN_GENCB_new();
  ASSERT_NE(nullptr, cb);
  // Never set: the first event stops the generation, without an error.
  UniqueBN p = New();
  ERR_clear_error();
  EXPECT_EQ(0, BN_GENCB_call(cb, 0, 0));
  EXPECT_FALSE(BN_generate_prime_ex(p.get(), 64, 0, nullptr, nullptr, cb));
  EXPECT_EQ(0u, ERR_peek_error());

  BN_GENCB_set(cb, Record, &e);
  EXPECT_EQ(&e, BN_GENCB_get_arg(cb));
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128, 0, nullptr, nullptr, cb));
  ASSERT_FALSE(e.seen.empty());
  EXPECT_EQ(std::make_pair(0, 0), e.seen[0]);
  int candidates = 0;
  for (auto [event, n] : e.seen) {
    if (event == 0) {
      EXPECT_EQ(candidates++, n);
    }
  }
  // Stopped at its third event.
  e = Events();
  e.stop_at = 2;
  EXPECT_FALSE(BN_generate_prime_ex(p.get(), 128, 0, nullptr, nullptr, cb));
  EXPECT_EQ(3u, e.seen.size());
  EXPECT_EQ(0u, ERR_peek_error());

  // Old style: always goes on.
  static int old_calls;
  old_calls = 0;
  BN_GENCB_set_old(cb, [](int, int, BN_GENCB *) { old_calls++; }, nullptr);
  EXPECT_EQ(1, BN_GENCB_call(cb, 1, 0));
  EXPECT_EQ(1, old_calls);
  EXPECT_EQ(1, BN_GENCB_call(nullptr, 0, 0));
  BN_GENCB_free(cb);
  BN_GENCB_free(nullptr);
}

TEST(PrimeBits, CountLowZeroBits) {
  struct Case {
    const char *hex;
    int want;
  };
  const Case cases[] = {{"0", 0},
                        {"1", 0},
                        {"8", 3},
                        {"10000000000000000", 64},
                        {"30000000000000000", 64},
                        {"8000000000000000", 63},
                        {"100000000000000000000000000000000", 128},
                        {"-40", 6}};
  for (const Case &c : cases) EXPECT_EQ(c.want, BN_count_low_zero_bits(Hex(c.hex).get())) << c.hex;
  // Extra zero words above the value change nothing.
  UniqueBN w = Hex("10000000000000000");
  ASSERT_TRUE(bn_resize_words(w.get(), 6));
  EXPECT_EQ(64, BN_count_low_zero_bits(w.get()));
  BN_zero(w.get());
  ASSERT_TRUE(bn_resize_words(w.get(), 4));
  EXPECT_EQ(0, BN_count_low_zero_bits(w.get()));
}

TEST(PrimeBits, ObviouslyComposite) {
  EXPECT_FALSE(bn_odd_number_is_obviously_composite(Word(3).get()));
  EXPECT_FALSE(bn_odd_number_is_obviously_composite(Word(3671).get()));
  EXPECT_TRUE(bn_odd_number_is_obviously_composite(Word(11013).get()));
  // 8161 * 8161 is a one-word number: 8161 is beyond its limit.
  EXPECT_FALSE(bn_odd_number_is_obviously_composite(Word(8161LL * 8161).get()));
  // A 17-word multiple of 8161 is caught.
  UniqueBN w = New();
  ASSERT_TRUE(BN_set_bit(w.get(), 64 * 16 + 3));
  ASSERT_TRUE(BN_mul_word(w.get(), 8161));
  EXPECT_EQ(17, w->width);
  EXPECT_TRUE(bn_odd_number_is_obviously_composite(w.get()));
}

// A prime under test is secret: the whole Miller-Rabin test of a prime
// (trial division, set-up, every iteration) must not branch on it.
TEST(PrimeConstantTime, PrimalityTestOfSecretPrime) {
  UniqueBN p = New();
  ASSERT_TRUE(BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr));
  UniqueCTX ctx(BN_CTX_new());
  CONSTTIME_SECRET(p->d, sizeof(BN_ULONG) * p->width);
  int v = 0;
  const int ok = BN_primality_test(&v, p.get(), 0, ctx.get(), 1, nullptr);
  CONSTTIME_DECLASSIFY(&ok, sizeof(ok));
  CONSTTIME_DECLASSIFY(&v, sizeof(v));
  EXPECT_EQ(1, ok);
  EXPECT_EQ(1, v);
  CONSTTIME_DECLASSIFY(p->d, sizeof(BN_ULONG) * p->width);
  UniqueBN w = Hex("10000000000000000000000000000000000");
  CONSTTIME_SECRET(w->d, sizeof(BN_ULONG) * w->width);
  const int z = BN_count_low_zero_bits(w.get());
  CONSTTIME_DECLASSIFY(&z, sizeof(z));
  EXPECT_EQ(136, z);
}

}  // namespace
