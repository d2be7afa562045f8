// The P-224 method's field slots on plain residues: products and squares
// always come out fully reduced (below p), including those whose folded
// value lands in [p, 2^224) or in [2^224, 2p), with the result stored over
// an operand, and they agree with the generic big-number product.
#include <gtest/gtest.h>
#include <quzlc/bn.h>
#include <quzlc/ec.h>

#include <cstring>
#include <random>

#include "ec/internal.h"

namespace {

// A residue from its four little-endian words (the words above are zero).
EC_FELEM P224Felem(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) {
  EC_FELEM f;
  memset(&f, 0, sizeof(f));
  f.words[0] = w0;
  f.words[1] = w1;
  f.words[2] = w2;
  f.words[3] = w3;
  return f;
}

BIGNUM *P224ToBn(const EC_FELEM &f) {
  uint8_t be[32];
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) be[31 - (8 * i + j)] = static_cast<uint8_t>(f.words[i] >> (8 * j));
  return BN_bin2bn(be, sizeof(be), nullptr);
}

const EC_FELEM kP224P = P224Felem(1, 0xffffffff00000000ull, ~0ull, 0xffffffffull);
const EC_FELEM kP224PMinus1 = P224Felem(0, 0xffffffff00000000ull, ~0ull, 0xffffffffull);

}  // namespace

TEST(P224Field, ProductsAreFullyReduced) {
  const EC_GROUP *g = EC_group_p224();
  const EC_FELEM zero = P224Felem(0, 0, 0, 0), one = P224Felem(1, 0, 0, 0);
  const EC_FELEM x = g->generator.jacobian.X;
  // 2^96 + 1: folds into [2^224, 2p) on its way to the residue.
  const EC_FELEM two96p1 = P224Felem(1, 0x100000000ull, 0, 0);
  struct Case {
    const char *what;
    EC_FELEM a, b, want;
  } cases[] = {
      {"times zero", x, zero, zero},
      {"times one", x, one, x},
      {"(p - 1)^2, folded into [p, 2^224)", kP224PMinus1, kP224PMinus1, one},
      {"(2^96 + 1) * 1", two96p1, one, two96p1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EC_FELEM r;
    memset(&r, 0x5a, sizeof(r));
    g->meth->felem_mul(g, &r, &c.a, &c.b);
    EXPECT_EQ(0, memcmp(r.words, c.want.words, 4 * sizeof(uint64_t)));
    // The result may be stored over either operand.
    EC_FELEM a = c.a;
    g->meth->felem_mul(g, &a, &a, &c.b);
    EXPECT_EQ(0, memcmp(a.words, c.want.words, 4 * sizeof(uint64_t)));
    EC_FELEM b = c.b;
    g->meth->felem_mul(g, &b, &c.a, &b);
    EXPECT_EQ(0, memcmp(b.words, c.want.words, 4 * sizeof(uint64_t)));
  }
  EC_FELEM s = kP224PMinus1;
  g->meth->felem_sqr(g, &s, &s);
  EXPECT_EQ(0, memcmp(s.words, one.words, 4 * sizeof(uint64_t)));
}

TEST(P224Field, AgreesWithTheBigNumberProduct) {
  const EC_GROUP *g = EC_group_p224();
  BIGNUM *p = P224ToBn(kP224P);
  BN_CTX *ctx = BN_CTX_new();
  ASSERT_NE(p, nullptr);
  ASSERT_NE(ctx, nullptr);
  std::mt19937_64 rng(224);
  for (int i = 0; i < 2000; i++) {
    // Residues near 0, near p and anywhere between.
    EC_FELEM a, b;
    for (EC_FELEM *f : {&a, &b}) {
      switch (rng() % 3) {
        case 0: *f = P224Felem(rng() % 4, 0, 0, 0); break;
        case 1: {
          // p - 1 - k for k below 4.
          const uint64_t k = rng() % 4;
          *f = k == 0 ? kP224PMinus1 : P224Felem(0 - k, 0xfffffffeffffffffull, ~0ull, 0xffffffffull);
          break;
        }
        default: *f = P224Felem(rng(), rng(), rng(), rng() % 0xffffffffull); break;
      }
    }
    EC_FELEM r;
    g->meth->felem_mul(g, &r, &a, &b);
    BIGNUM *ba = P224ToBn(a), *bb = P224ToBn(b), *want = BN_new(), *got = P224ToBn(r);
    ASSERT_TRUE(BN_mod_mul(want, ba, bb, p, ctx));
    EXPECT_EQ(0, BN_cmp(want, got)) << "product " << i;
    EXPECT_LT(BN_cmp(got, p), 0);
    g->meth->felem_sqr(g, &r, &a);
    BN_free(got);
    got = P224ToBn(r);
    ASSERT_TRUE(BN_mod_sqr(want, ba, p, ctx));
    EXPECT_EQ(0, BN_cmp(want, got)) << "square " << i;
    BN_free(ba);
    BN_free(bb);
    BN_free(want);
    BN_free(got);
  }
  BN_CTX_free(ctx);
  BN_free(p);
}
