// The field product and square at and near the loose limb bound, against
// Python's integers.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "curve25519/internal.h"
#include "oracle.h"
#include "test_util.h"

using namespace quzlc::c25519;
using c25519_test::to_hex;

namespace {

// Largest limb these tests pass to the loose product and square. It is about 3.3 times 2^51, so
// neighbouring limbs overlap and the value is not a plain base-2^51 number.
constexpr uint64_t kLoose = 0x1a666666666664ull;

TEST(Curve25519Field, MulAndSquareAtLooseBoundsAgainstPython) {
  std::mt19937_64 rng(42205);
  std::vector<std::pair<fe, fe>> cases;
  // Values on both sides of the 51-bit limb size and at the bound itself. Each pair fills all five
  // limbs of f and of g, which gives 36 cases.
  const uint64_t edges[] = {0, 1, (uint64_t{1} << 51) - 1, uint64_t{1} << 51, kLoose - 1, kLoose};
  for (uint64_t a : edges) {
    for (uint64_t b : edges) cases.push_back({fe{{a, a, a, a, a}}, fe{{b, b, b, b, b}}});
  }
  for (int i = 0; i < 64; i++) {
    fe f, g;
    // The + 1 lets the bound itself be drawn.
    for (int j = 0; j < 5; j++) f.v[j] = rng() % (kLoose + 1), g.v[j] = rng() % (kLoose + 1);
    cases.push_back({f, g});
  }
  std::string input;
  // One line per case: five limbs of f, then five of g, in decimal. Python sums the shifted limbs,
  // so limbs over 51 bits need no carrying first.
  for (const auto &c : cases) {
    for (int j = 0; j < 5; j++) input += std::to_string(c.first.v[j]) + " ";
    for (int j = 0; j < 5; j++) input += std::to_string(c.second.v[j]) + " ";
    input += "\n";
  }
  const std::string prog =
      "import sys\n"
      "p = 2**255 - 19\n"
      "v = lambda l: sum(x << (51 * i) for i, x in enumerate(l))\n"
      "for line in sys.stdin:\n"
      "  n = [int(x) for x in line.split()]\n"
      "  f, g = v(n[:5]), v(n[5:])\n"
      "  print((f * g % p).to_bytes(32, 'little').hex(), (f * f % p).to_bytes(32, 'little').hex())\n";
  // Answers come back in case order, two words a line, so this loop must walk the cases as the
  // writing loop did.
  std::stringstream out(quzlc_test::run_python(prog, input));
  for (const auto &c : cases) {
    std::string want_mul, want_sq;
    out >> want_mul >> want_sq;
    fe h;
    uint8_t s[32];
    fe_mul_loose(h, c.first, c.second);
    fe_tobytes(s, h);
    EXPECT_EQ(to_hex(s, 32), want_mul);
    fe_sq_loose(h, c.first);
    fe_tobytes(s, h);
    EXPECT_EQ(to_hex(s, 32), want_sq);
  }
}

// Encoding reduces fully: p and 2^255 - 1 (as tight limbs) encode as 0 and 18.
TEST(Curve25519Field, ToBytesIsCanonical) {
  const uint64_t m = (uint64_t{1} << 51) - 1;
  // The low limb m - 18 is 2^51 - 19, which makes the first value p. The second is p + 18, and 18
  // is 0x12, the first byte in little-endian order.
  fe p{{m - 18, m, m, m, m}}, top{{m, m, m, m, m}};
  uint8_t s[32];
  fe_tobytes(s, p);
  EXPECT_EQ(to_hex(s, 32), std::string(64, '0'));
  fe_tobytes(s, top);
  EXPECT_EQ(to_hex(s, 32), "12" + std::string(62, '0'));
}

}  // namespace
