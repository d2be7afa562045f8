// Verification's variable-time scalar inverse (each NIST group's method
// slot) gives the constant-time exponentiation's words on random and edge
// scalars, and refuses zero.
#include <gtest/gtest.h>
#include <quzlc/ec.h>

#include <cstring>
#include <random>
#include <vector>

#include "ec/internal.h"

namespace {

EC_SCALAR scinv_scalar(const EC_GROUP *g, std::mt19937_64 &rng) {
  EC_SCALAR s;
  memset(&s, 0, sizeof(s));
  const int w = g->order.N.width;
  for (int i = 0; i < w; i++) s.words[i] = rng();
  // Below n: clear the top word's bits above the order's.
  const int top_bits = BN_num_bits(&g->order.N) - 64 * (w - 1);
  if (top_bits < 64) s.words[w - 1] &= (1ull << top_bits) - 1;
  s.words[w - 1] >>= 1;
  return s;
}

TEST(ScalarInverseVartime, MatchesTheConstantTimeInverseOnEveryNistGroup) {
  std::mt19937_64 rng(4711);
  for (const EC_GROUP *g : {EC_group_p256(), EC_group_p384(), EC_group_p521()}) {
    const int w = g->order.N.width;
    std::vector<EC_SCALAR> cases;
    EC_SCALAR e;
    memset(&e, 0, sizeof(e));
    for (uint64_t small : {1ull, 2ull, 3ull}) {
      e.words[0] = small;
      cases.push_back(e);
    }
    // n - 1 and n - 2, a power of two (long runs of halvings).
    memcpy(e.words, g->order.N.d, 8 * w);
    e.words[0] -= 1;
    cases.push_back(e);
    e.words[0] -= 1;
    cases.push_back(e);
    memset(&e, 0, sizeof(e));
    e.words[w - 1] = 1ull << 5;
    cases.push_back(e);
    for (int i = 0; i < 40; i++) cases.push_back(scinv_scalar(g, rng));
    for (const EC_SCALAR &a : cases) {
      EC_SCALAR fast, slow;
      ASSERT_EQ(1, g->meth->scalar_to_montgomery_inv_vartime(g, &fast, &a));
      ASSERT_EQ(1, ec_simple_scalar_to_montgomery_inv_vartime(g, &slow, &a));
      EXPECT_EQ(0, memcmp(fast.words, slow.words, 8 * w)) << "width " << w << " a0 " << a.words[0];
    }
    EC_SCALAR zero, out;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, g->meth->scalar_to_montgomery_inv_vartime(g, &out, &zero)) << "width " << w;
  }
}

}  // namespace
