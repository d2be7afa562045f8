// The P-256 method over the nistz256 kernels: every entry of its 37 x 64
// generator table against Debian's Python cryptography (derive_private_key),
// and its multiplications against the portable P-256 method on edge and
// random scalars (equal affine points), with the capability choices forced.
#include <gtest/gtest.h>
#include <quzlc/ec.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ec/internal.h"
#include "ec/kernels/p256_kernels.h"
#include "oracle.h"

// Each entry is an affine point in Montgomery form, four words of x and then four of y. Entry j of
// row i is (j + 1) 2^(7i) G, and 37 windows of 7 bits span 259 bits, enough for a 256-bit scalar.
extern "C" const uint64_t ecp_nistz256_precomputed[37][64 * 8];

namespace {

std::string nistz_hex(const uint64_t w[4]) {
  char b[80];
  snprintf(b, sizeof(b), "%016llx%016llx%016llx%016llx", (unsigned long long)w[3],
           (unsigned long long)w[2], (unsigned long long)w[1], (unsigned long long)w[0]);
  std::string s(b);
  // Python's %x prints no leading zeros, so they are stripped here too, and zero becomes a single
  // 0.
  const size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

TEST(P256Nistz, EveryTableEntryAgainstPythonCryptography) {
  // Prints the points in the order the loops below read them; row 1, entry 2 is 3 * 128 = 384
  // times G. The reduction mod n is needed because the last row reaches 64 * 2^252 = 2^258, beyond
  // the range of a private key.
  const char *prog = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
n = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
for i in range(37):
    for j in range(64):
        k = (j + 1) * 2**(7 * i) % n
        q = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
        print('%x %x' % (q.x, q.y))
)";
  std::stringstream out(quzlc_test::run_python(prog, ""));
  const uint64_t one[4] = {1, 0, 0, 0};
  int count = 0;
  for (int i = 0; i < 37; i++) {
    for (int j = 0; j < 64; j++) {
      std::string wx, wy;
      // If the output ends early the strings stay empty, and the first comparison fails because
      // nistz_hex never returns an empty string.
      out >> wx >> wy;
      uint64_t x[4], y[4];
      // The product with a plain 1 takes the coordinate out of Montgomery form.
      ecp_nistz256_mul_mont(x, ecp_nistz256_precomputed[i] + 8 * j, one);
      ecp_nistz256_mul_mont(y, ecp_nistz256_precomputed[i] + 8 * j + 4, one);
      ASSERT_EQ(nistz_hex(x), wx) << "row " << i << " entry " << j;
      ASSERT_EQ(nistz_hex(y), wy) << "row " << i << " entry " << j;
      count++;
    }
  }
  EXPECT_EQ(count, 37 * 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ecp_nistz256_precomputed) % 4096, 0u);
}

struct NistzAffineXY {
  std::string x, y;
  bool inf;
  bool operator==(const NistzAffineXY &o) const {
    // Two points at infinity are equal whatever their coordinate strings hold.
    return inf == o.inf && (inf || (x == o.x && y == o.y));
  }
};

// The results of both methods are converted by the portable one, so equal points give equal
// strings even when their Jacobian coordinates differ. A failed conversion is taken as infinity,
// and its error is cleared so that it does not stay in the queue for a later check.
NistzAffineXY nistz_affine(const EC_GROUP *g, const EC_JACOBIAN &p) {
  EC_FELEM x, y;
  if (!EC_GFp_nistp256_method()->point_get_affine_coordinates(g, &p, &x, &y)) {
    ERR_clear_error();
    return {"", "", true};
  }
  return {nistz_hex(x.words), nistz_hex(y.words), false};
}

std::vector<std::vector<uint64_t>> nistz_scalars() {
  const std::vector<uint64_t> n = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull,
                                   0xffffffffffffffffull, 0xffffffff00000000ull};
  std::vector<std::vector<uint64_t>> s = {
      {0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}, {n[0] - 1, n[1], n[2], n[3]},
      {n[0] - 2, n[1], n[2], n[3]},
      // every 7-bit window (and 5-bit window) with its sign bit set
      {0x8102040810204080ull, 0x0408102040810204ull, 0x2040810204081020ull, 0x0102040810204081ull},
      {0xc0c0c0c0c0c0c0c0ull, 0xc0c0c0c0c0c0c0c0ull, 0xc0c0c0c0c0c0c0c0ull, 0x40c0c0c0c0c0c0c0ull},
      {0, 0, 0, 0x0800000000000000ull},  // bits 251.. in the last window
      {~0ull, ~0ull, ~0ull, 0x7fffffffffffffffull}};
  std::mt19937_64 rng(42203);
  for (int i = 0; i < 12; i++) {
    // The shift keeps the scalar below 2^255 and so below n.
    std::vector<uint64_t> k = {rng(), rng(), rng(), rng() >> 1};
    s.push_back(k);
  }
  return s;
}

EC_SCALAR nistz_scalar(const std::vector<uint64_t> &k) {
  EC_SCALAR s;
  // Only four words are filled, so any words above them must be zero.
  memset(&s, 0, sizeof(s));
  for (int i = 0; i < 4; i++) s.words[i] = k[i];
  return s;
}

TEST(P256Nistz, MultiplicationsMatchPortableMethod) {
  const EC_GROUP *g = EC_group_p256();
  ASSERT_EQ(g->meth, EC_GFp_nistz256_method());
  const EC_METHOD *z = EC_GFp_nistz256_method(), *q = EC_GFp_nistp256_method();
  const EC_JACOBIAN G = g->generator.jacobian;
  EC_JACOBIAN P;
  {
    EC_SCALAR s = nistz_scalar({0x1234567, 0x89abcdef, 0x55, 0x77});
    // P is a fixed point other than the generator, made by the portable method so that both
    // methods multiply the same input.
    q->mul_base(g, &P, &s);
  }
  for (const auto &kv : nistz_scalars()) {
    const EC_SCALAR k = nistz_scalar(kv);
    EC_JACOBIAN a, b;
    z->mul_base(g, &a, &k);
    q->mul_base(g, &b, &k);
    EXPECT_EQ(nistz_affine(g, a), nistz_affine(g, b)) << "base " << kv[3] << ":" << kv[0];
    z->mul(g, &a, &P, &k);
    q->mul(g, &b, &P, &k);
    EXPECT_EQ(nistz_affine(g, a), nistz_affine(g, b)) << "mul " << kv[3] << ":" << kv[0];
    // The second scalar reuses the words of the first in another order: 1 becomes 2^64, and 0
    // stays 0, which makes the whole sum infinity. The shift again keeps it below n.
    const EC_SCALAR k2 = nistz_scalar({kv[1], kv[0], kv[3], kv[2] >> 1});
    z->mul_public(g, &a, &k, &P, &k2);
    q->mul_public(g, &b, &k, &P, &k2);
    EXPECT_EQ(nistz_affine(g, a), nistz_affine(g, b)) << "public " << kv[3] << ":" << kv[0];
  }
  // g_scalar G + g_scalar (-G) is infinity.
  EC_JACOBIAN negG = G, r;
  // Negating Y alone gives -G, so 77 G + 77 (-G) must cancel inside one mul_public call.
  ecp_nistz256_neg(negG.Y.words, G.Y.words);
  const EC_SCALAR k = nistz_scalar({77, 0, 0, 0});
  z->mul_public(g, &r, &k, &negG, &k);
  EXPECT_TRUE(nistz_affine(g, r).inf);
  // The affine conversion of infinity fails with POINT_AT_INFINITY.
  EC_FELEM x;
  EC_JACOBIAN inf;
  // Z = 0 is what makes a Jacobian point infinity.
  memset(&inf, 0, sizeof(inf));
  EXPECT_EQ(0, z->point_get_affine_coordinates(g, &inf, &x, nullptr));
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), EC_R_POINT_AT_INFINITY);
}

TEST(P256Nistz, OrderInversionAndXCoordinate) {
  const EC_GROUP *g = EC_group_p256();
  const EC_METHOD *z = EC_GFp_nistz256_method();
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20; i++) {
    EC_SCALAR a = nistz_scalar({rng(), rng(), rng(), rng() >> 1}), r1, r2;
    z->scalar_inv0_montgomery(g, &r1, &a);
    ec_simple_scalar_inv0_montgomery(g, &r2, &a);
    EXPECT_EQ(0, memcmp(r1.words, r2.words, 32));
    ASSERT_EQ(1, z->scalar_to_montgomery_inv_vartime(g, &r1, &a));
    ASSERT_EQ(1, ec_simple_scalar_to_montgomery_inv_vartime(g, &r2, &a));
    EXPECT_EQ(0, memcmp(r1.words, r2.words, 32));
  }
  EC_SCALAR zero = nistz_scalar({0, 0, 0, 0}), r;
  // The two slots treat zero differently: this one returns zero as the result, the variable-time
  // one reports failure.
  z->scalar_inv0_montgomery(g, &r, &zero);
  EXPECT_EQ(r.words[0] | r.words[1] | r.words[2] | r.words[3], 0u);
  EXPECT_EQ(0, z->scalar_to_montgomery_inv_vartime(g, &r, &zero));
  const EC_SCALAR rm = nistz_scalar({0x0c46353d039cdaafull, 0x4319055258e8617bull, 0,
                                     0x00000000ffffffffull});  // R mod n
  // R mod n is 1 in Montgomery form, so inverting it must give the same words back.
  z->scalar_inv0_montgomery(g, &r, &rm);
  EXPECT_EQ(0, memcmp(r.words, rm.words, 32));
}

}  // namespace
