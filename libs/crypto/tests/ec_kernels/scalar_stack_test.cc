// The variable-point scalar multiplications of P-256, P-384 and P-521 leave
// no copy of the secret scalar (as given, or P-256's recoded form) in the
// stack they used.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "vector_registers.h"
#include "dead_stack.h"
#include "core/cpucap.h"
#include "ec/kernels/p256_kernels.h"
#include "ec/kernels/p384_kernels.h"
#include "ec/kernels/p521_kernels.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 16-byte runs of a little-endian word array.
std::vector<Bytes> runs(const uint64_t *w, size_t words) {
  std::vector<Bytes> out;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(w);
  for (size_t i = 0; i + 16 <= 8 * words; i += 8) out.emplace_back(b + i, b + i + 16);
  return out;
}

bool has_mulx_adx() { return quzlc::cpucap_bit(2, 8) && quzlc::cpucap_bit(2, 19); }

TEST(ScalarMulStack, SecretScalarLeavesNoCopyOnTheStack) {
  // Below each group order and with the top bit of P-256's clear, so that
  // its reduced and recoded forms are the scalar and scalar + 0x88..88
  // with bit 255 flipped.
  const uint64_t k256[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                            0x3555666677778888ull};
  uint64_t rec[4];
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; i++) {
    c += (unsigned __int128)k256[i] + 0x8888888888888888ull;
    rec[i] = (uint64_t)c;
    c >>= 64;
  }
  rec[3] ^= 1ull << 63;
  std::vector<Bytes> n256 = runs(k256, 4), r256 = runs(rec, 4);
  n256.insert(n256.end(), r256.begin(), r256.end());
  uint64_t pt[27], res[27];
  for (int i = 0; i < 27; i++) pt[i] = 0x0102030405060708ull * (i + 1) >> 8;
  EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n256, [&] { p256_montjscalarmul_alt(res, k256, pt); })) << "P-256 alt";
  if (has_mulx_adx()) {
    EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n256, [&] { p256_montjscalarmul(res, k256, pt); })) << "P-256";
  }

  const uint64_t k384[6] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                            0x5555666677778888ull, 0x99990000aaaabbbbull, 0x0cccddddeeeeffffull};
  const std::vector<Bytes> n384 = runs(k384, 6);
  EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n384, [&] { p384_montjscalarmul_alt(res, k384, pt); })) << "P-384 alt";
  if (has_mulx_adx()) {
    EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n384, [&] { p384_montjscalarmul(res, k384, pt); })) << "P-384";
  }

  const uint64_t k521[9] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                            0x5555666677778888ull, 0x99990000aaaabbbbull, 0xccccddddeeeeffffull,
                            0x1357913579135791ull, 0x2468024680246802ull, 0xffull};
  const std::vector<Bytes> n521 = runs(k521, 9);
  for (int i = 0; i < 9; i++) pt[18 + i] = i == 0 ? 1 : 0;
  EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n521, [&] { p521_jscalarmul_alt(res, k521, pt); })) << "P-521 alt";
  if (has_mulx_adx()) {
    EXPECT_FALSE(quzlc_test::dead_stack_holds<24576>(n521, [&] { p521_jscalarmul(res, k521, pt); })) << "P-521";
  }
}

}  // namespace


namespace {

// The group-order Montgomery kernels (ECDSA inverts its secret nonce with
// them) leave no 16-byte half of an operand or of the result in a vector
// register on return, in either form.
TEST(P256OrderRegisters, HoldNoOperandWordsOnReturn) {
  const uint64_t a[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                         0x3555666677778888ull};
  const uint64_t b[4] = {0x9999aaaabbbbccccull, 0x1357913579135791ull, 0x2468024680246802ull,
                         0x0fedcba987654321ull};
  const uint32_t saved = ZIDUVUD_ia32cap_P[2];
  for (bool mulx : {false, true}) {
    if (mulx && (saved & 0x80100u) != 0x80100u) {
      printf("no BMI2/ADX: the MULX order kernels not checked\n");
      continue;
    }
    // The entry points choose the form from word 2 at every call.
    ZIDUVUD_ia32cap_P[2] = mulx ? saved : saved & ~0x80100u;
    uint64_t r[4];
    ecp_nistz256_ord_mul_mont(r, a, b);
    std::vector<Bytes> needles = runs(a, 4), nb = runs(b, 4), nr = runs(r, 4);
    needles.insert(needles.end(), nb.begin(), nb.end());
    needles.insert(needles.end(), nr.begin(), nr.end());
    uint64_t s4[4];
    ecp_nistz256_ord_sqr_mont(s4, a, 3);
    const std::vector<Bytes> ns = runs(s4, 4);
    needles.insert(needles.end(), ns.begin(), ns.end());
    struct Call {
      const char *name;
      const void *fn;
      uintptr_t x, y, z;
    } calls[] = {{"ord_mul_mont", (const void *)ecp_nistz256_ord_mul_mont, (uintptr_t)r, (uintptr_t)a, (uintptr_t)b},
                 {"ord_sqr_mont", (const void *)ecp_nistz256_ord_sqr_mont, (uintptr_t)s4, (uintptr_t)a, 3}};
    for (const Call &c : calls) {
      uint8_t regs[256];
      quzlc_test_regs_after(regs, c.fn, c.x, c.y, c.z, 0, 0, 0);
      for (int reg = 0; reg < 16; reg++)
        for (const Bytes &n : needles)
          EXPECT_NE(0, memcmp(regs + 16 * reg, n.data(), 16)) << c.name << (mulx ? " mulx" : " base") << ": xmm" << reg;
    }
  }
  ZIDUVUD_ia32cap_P[2] = saved;
}

}  // namespace
