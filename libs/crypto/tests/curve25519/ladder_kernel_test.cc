// The 4-word X25519 ladder (both forms) against the portable 51-bit ladder,
// its edge inputs, and the divstep inversion modulo p.
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>
#include <quzlc/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "dead_stack.h"
#include "constant_time.h"
#include "curve25519/divstep.h"
#include "curve25519/internal.h"
#include "test_util.h"

using namespace quzlc::c25519;
using c25519_test::hex;
using c25519_test::to_hex;

namespace {

// Both EBX bits of CPUID leaf 7, 8 for BMI2 and 19 for ADX, must be set; one alone is not enough
// for the MULX/ADX code.
bool ladder_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

using Kernel = void (*)(uint8_t *, const uint8_t *, const uint8_t *);

// The base-instruction kernel is always in the list. The other joins only where the processor has
// its instructions, since calling it elsewhere would stop the test program with an illegal
// instruction. Loops over this list thus run once or twice.
std::vector<Kernel> kernels() {
  std::vector<Kernel> k{curve25519_x25519_byte_alt};
  if (ladder_has_mulx_adx()) k.push_back(curve25519_x25519_byte);
  return k;
}

// The portable ladder with the clamping the kernel implies.
std::string portable(const uint8_t scalar[32], const uint8_t point[32]) {
  // Works on a copy, as the caller's scalar must stay unclamped for the kernel it is compared
  // with. The point goes through untouched, bit 255 included.
  uint8_t e[32], out[32];
  memcpy(e, scalar, 32);
  e[0] &= 248;
  e[31] = (e[31] & 63) | 64;
  x25519_ladder_form(out, e, point, Form::kAlt);
  return to_hex(out, 32);
}

std::string kernel_hex(Kernel k, const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t out[32];
  k(out, scalar, point);
  return to_hex(out, 32);
}

TEST(X25519Kernel, Rfc7748SingleSteps) {
  struct {
    const char *k, *u, *want;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (Kernel kern : kernels()) {
    // These inputs also need the implied steps. The first scalar starts with a5 and ends with c4,
    // so clamping changes both ends, and the second point ends with 93, so its bit 255 is set and
    // has to be ignored.
    for (const auto &c : cases) {
      auto k = hex(c.k), u = hex(c.u);
      EXPECT_EQ(kernel_hex(kern, k.data(), u.data()), c.want);
    }
  }
}

TEST(X25519Kernel, EqualsPortableOnRandomAndEdgeInputs) {
  std::mt19937_64 rng(47108);
  const char *edge_points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "0000000000000000000000000000000000000000000000000000000000000080",  // 2^255
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 2^255 - 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "0900000000000000000000000000000000000000000000000000000000000000",
  };
  // The generator is not reseeded between kernels, so each kernel sees its own random inputs;
  // agreement is with the portable ladder, not directly between kernels.
  for (Kernel kern : kernels()) {
    for (int i = 0; i < 300; i++) {
      uint8_t k[32], u[32];
      for (int j = 0; j < 32; j++) k[j] = (uint8_t)rng(), u[j] = (uint8_t)rng();
      // Rounds 0 to 10 use the edge points with random scalars. The 11 must equal the length of
      // edge_points: a larger number would read past the array, a smaller one would leave points
      // out.
      if (i < 11) memcpy(u, hex(edge_points[i]).data(), 32);
      // After clamping, the all-zero scalar is 2^254 and the all-ones scalar is 2^255 - 8, the
      // smallest and largest a clamped scalar can be.
      if (i == 11) memset(k, 0, 32);
      if (i == 12) memset(k, 0xff, 32);
      const std::string got = kernel_hex(kern, k, u);
      ASSERT_EQ(got, portable(k, u)) << i;
      // Every output is canonical: below p.
      uint8_t out[32];
      kern(out, k, u);
      EXPECT_EQ(out[31] & 0x80, 0);
    }
  }
}

// A clamped scalar is a multiple of 8, and the order of each of these points divides 8, so the
// product is the neutral element, which the ladder gives out as 0. p, p + 1 and 2^255 (after
// masking) are other spellings of 0, 1 and 0.
TEST(X25519Kernel, SmallOrderPointsGiveZeros) {
  const std::string zeros(64, '0');
  const char *pts[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
  };
  uint8_t k[32];
  // Not clamped here: the zeros depend on the kernel clearing the low three bits itself.
  for (int i = 0; i < 32; i++) k[i] = (uint8_t)(i * 37 + 11);
  for (Kernel kern : kernels()) {
    for (const char *p : pts) EXPECT_EQ(kernel_hex(kern, k, hex(p).data()), zeros) << p;
  }
}

TEST(X25519Kernel, ImpliedClampingAndMasking) {
  uint8_t k[32], u[32];
  for (int i = 0; i < 32; i++) k[i] = (uint8_t)(i * 5 + 9), u[i] = (uint8_t)(i * 3 + 1);
  u[31] &= 127;
  for (Kernel kern : kernels()) {
    const std::string ref = kernel_hex(kern, k, u);
    uint8_t k2[32], u2[32];
    memcpy(k2, k, 32);
    // Flips exactly the bits that clamping overrides. k[0] goes from 9 to 14 and both clamp to 8;
    // k[31] goes from 0xa4 to 0x64 and both clamp to 0x64.
    k2[0] ^= 7;
    k2[31] ^= 0xc0;
    memcpy(u2, u, 32);
    // Sets bit 255, which was clear in u, so the two points differ only in the bit to be masked.
    u2[31] |= 128;
    EXPECT_EQ(kernel_hex(kern, k2, u2), ref);
    // 2^255 - 1 stands for 18.
    uint8_t top[32], eighteen[32] = {18};
    memset(top, 0xff, 32);
    top[31] = 0x7f;
    EXPECT_EQ(kernel_hex(kern, k, top), kernel_hex(kern, k, eighteen));
  }
}

// A kernel that stored any output before it had finished reading its inputs would fail here. Each
// case overwrites a fresh copy, so k and u are intact for the next kernel.
TEST(X25519Kernel, OutputMayAliasInputs) {
  uint8_t k[32], u[32];
  for (int i = 0; i < 32; i++) k[i] = (uint8_t)(i * 5 + 9), u[i] = (uint8_t)(i * 3 + 1);
  for (Kernel kern : kernels()) {
    const std::string ref = kernel_hex(kern, k, u);
    uint8_t a[32], b[32];
    memcpy(a, k, 32);
    kern(a, a, u);
    EXPECT_EQ(to_hex(a, 32), ref);
    memcpy(b, u, 32);
    kern(b, k, b);
    EXPECT_EQ(to_hex(b, 32), ref);
  }
}

// Uses the word entry points, with scalars and points left as any 256-bit values, and compares the
// result words directly. It needs both forms, hence the skip.
TEST(X25519Kernel, FormsGiveIdenticalWords) {
  if (!ladder_has_mulx_adx()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  std::mt19937_64 rng(59);
  for (int i = 0; i < 200; i++) {
    uint64_t k[4], u[4], r1[4], r2[4];
    for (int j = 0; j < 4; j++) k[j] = rng(), u[j] = rng();
    curve25519_x25519(r1, k, u);
    curve25519_x25519_alt(r2, k, u);
    ASSERT_EQ(0, memcmp(r1, r2, 32)) << i;
  }
}

// ---- divstep inversion ------------------------------------------------------

constexpr uint64_t kP[4] = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};

// Viewing words as bytes gives the little-endian encoding only on a little-endian machine, which
// x86 is.
std::string words_hex(const uint64_t w[4]) {
  return to_hex(reinterpret_cast<const uint8_t *>(w), 32);
}

// a b mod p through the portable field (both operands below p).
std::string mulmod(const uint64_t a[4], const uint64_t b[4]) {
  fe fa, fb, fh;
  fe_frombytes_strict(fa, reinterpret_cast<const uint8_t *>(a));
  fe_frombytes_strict(fb, reinterpret_cast<const uint8_t *>(b));
  fe_mul_loose(fh, fa, fb);
  uint8_t s[32];
  fe_tobytes(s, fh);
  return to_hex(s, 32);
}

TEST(DivstepInverseP25519, EdgeValues) {
  const uint64_t zero[4] = {0, 0, 0, 0}, one[4] = {1, 0, 0, 0}, two[4] = {2, 0, 0, 0};
  // p - 1 is -1 modulo p and so its own inverse.
  const uint64_t pm1[4] = {kP[0] - 1, kP[1], kP[2], kP[3]};
  // 2p = 2^256 - 38 still fits in four words, so zero modulo p can arrive in three spellings: 0, p
  // and 2p.
  const uint64_t twop[4] = {0xffffffffffffffdaull, ~0ull, ~0ull, ~0ull};
  // 2^254 - 9, and twice that is 2^255 - 18 = p + 1, which is 1 modulo p.
  const uint64_t half[4] = {0xfffffffffffffff7ull, ~0ull, ~0ull, 0x3fffffffffffffffull};
  uint64_t r[4];
  quzlc::divstep::inverse_p25519(r, one);
  EXPECT_EQ(words_hex(r), words_hex(one));
  quzlc::divstep::inverse_p25519(r, pm1);
  EXPECT_EQ(words_hex(r), words_hex(pm1));
  quzlc::divstep::inverse_p25519(r, two);
  EXPECT_EQ(words_hex(r), words_hex(half));  // (p + 1) / 2
  for (const uint64_t *z : {zero, kP, twop}) {
    quzlc::divstep::inverse_p25519(r, z);
    EXPECT_EQ(words_hex(r), words_hex(zero));
  }
}

TEST(DivstepInverseP25519, RandomAndHighInputs) {
  std::mt19937_64 rng(120);
  const std::string one_hex = words_hex(std::array<uint64_t, 4>{1, 0, 0, 0}.data());
  for (int i = 0; i < 500; i++) {
    uint64_t z[4], r[4], zr[4];
    for (int j = 0; j < 4; j++) z[j] = rng();
    // Round 0 takes the largest four-word value and round 1 forces bit 255, so inputs above p
    // occur for certain and not just by chance.
    if (i == 0) memset(z, 0xff, 32);
    if (i == 1) z[3] |= 0x8000000000000000ull;
    quzlc::divstep::inverse_p25519(r, z);
    // The multiplication wants operands below p, but the inversion is given z unreduced; only the
    // copy for the check is reduced.
    quzlc::divstep::reduce_p25519(zr, z);
    EXPECT_EQ(r[3] >> 63, 0u);
    EXPECT_EQ(mulmod(zr, r), one_hex) << i;
  }
}

TEST(X25519KernelConstantTime, BothForms) {
  uint8_t k[32], u[32], out[32];
  for (int i = 0; i < 32; i++) k[i] = (uint8_t)(i * 7 + 1), u[i] = (uint8_t)(i * 13 + 5);
  for (Kernel kern : kernels()) {
    // Marks are set anew for each kernel and all removed after it, so the second kernel starts
    // from the same state as the first.
    CONSTTIME_SECRET(k, 32);
    CONSTTIME_SECRET(u, 32);
    kern(out, k, u);
    CONSTTIME_DECLASSIFY(out, 32);
    CONSTTIME_DECLASSIFY(k, 32);
    CONSTTIME_DECLASSIFY(u, 32);
  }
  // The inversion is run on its own as well, so a finding in it can be told from one in the
  // ladder.
  uint64_t z[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 42, 0x7000000000000001ull};
  uint64_t r[4];
  CONSTTIME_SECRET(z, 32);
  quzlc::divstep::inverse_p25519(r, z);
  CONSTTIME_DECLASSIFY(r, 32);
}

}  // namespace

namespace {

// X25519 and its public-key derivation leave no 16-byte half of the
// private scalar, as given or clamped, in the stack they used.
TEST(X25519Stack, PrivateScalarLeavesNoCopyOnTheStack) {
  uint8_t priv[32], clamped[32], peer[32], out[32];
  for (int i = 0; i < 32; i++) priv[i] = (uint8_t)(i * 37 + 11);
  memcpy(clamped, priv, 32);
  clamped[0] &= 248;
  clamped[31] = (uint8_t)((clamped[31] & 127) | 64);
  // The peer key is derived from bytes other than priv: the own public key, with one bit flipped,
  // serves as a second scalar. The second call writes over its own input.
  X25519_public_from_private(peer, priv);
  peer[0] ^= 1;
  X25519_public_from_private(peer, peer);
  // Searching for halves also finds a copy of which only 16 bytes remain. Both spellings are
  // needed because clamping changes each half: priv[0] goes from 11 to 8 and priv[31] from 0x86 to
  // 0x46.
  const std::vector<std::vector<uint8_t>> needles = {
      {priv, priv + 16}, {priv + 16, priv + 32}, {clamped, clamped + 16}, {clamped + 16, clamped + 32}};
  EXPECT_FALSE(quzlc_test::dead_stack_holds(needles, [&] { X25519(out, priv, peer); })) << "X25519";
  EXPECT_FALSE(quzlc_test::dead_stack_holds(needles, [&] { X25519_public_from_private(out, priv); })) << "public from private";
}

// Ed25519's key derivation and signing leave no 16-byte half of the secret
// scalar (the clamped first half of SHA-512 of the seed) in the stack they
// used.
TEST(Ed25519Stack, SecretScalarLeavesNoCopyOnTheStack) {
  uint8_t seed[32], pub[32], priv[64], h[64], sig[64];
  for (int i = 0; i < 32; i++) seed[i] = (uint8_t)(i * 53 + 5);
  ED25519_keypair_from_seed(pub, priv, seed);
  // Rebuilds the secret scalar outside the library so that the test knows what to look for. Only
  // the first 32 bytes of the hash are the scalar; the second half is not searched for.
  SHA512(seed, 32, h);
  h[0] &= 248;
  h[31] = (uint8_t)((h[31] & 127) | 64);
  const std::vector<std::vector<uint8_t>> needles = {{h, h + 16}, {h + 16, h + 32}};
  // Derives the same seed again, so pub and priv keep their values and priv is still the right key
  // for the signing call below.
  EXPECT_FALSE(quzlc_test::dead_stack_holds(needles, [&] { ED25519_keypair_from_seed(pub, priv, seed); })) << "keypair";
  const uint8_t msg[3] = {'a', 'b', 'c'};
  EXPECT_FALSE(quzlc_test::dead_stack_holds(needles, [&] { ED25519_sign(sig, msg, sizeof(msg), priv); })) << "sign";
}

}  // namespace
