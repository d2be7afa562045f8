// The word kernels of X25519 and edwards25519: their tables against the
// rules (recomputed here in Python), every kernel against a Python model or
// the portable code on edge and random inputs, the two forms against each
// other, and the secret paths under the constant-time check.
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>

#include <x86intrin.h>

#include <array>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "constant_time.h"
#include "curve25519/internal.h"
#include "oracle.h"
#include "test_util.h"

using namespace quzlc::c25519;
using c25519_test::to_hex;

namespace {

// The mask 0x80100 is bit 19 (ADX) plus bit 8 (BMI2) of EBX from CPUID leaf 7. Comparing with the
// whole mask, not with zero, demands both features.
bool word_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// edwards25519 in Python's integers. Commands on the first line:
//   tables: the three kernel tables, one 12-word entry a line;
//   double: lines "scalar px py bscalar" (hex) -> x and y of
//           scalar (px, py) + bscalar B (the point's coordinates mod p);
//   base:   lines "k" (hex) -> x and y of k B.
const char kWordModel[] = R"PY(
import sys
p = 2**255 - 19
n = 2**252 + 27742317777372353535851937790883648493
d = -121665 * pow(121666, p - 2, p) % p
def inv(x): return pow(x, p - 2, p)
def add(P, Q):
    A, B = (P[1] - P[0]) * (Q[1] - Q[0]) % p, (P[1] + P[0]) * (Q[1] + Q[0]) % p
    C, D = 2 * P[3] * Q[3] * d % p, 2 * P[2] * Q[2] % p
    E, F, G, H = B - A, D - C, D + C, B + A
    return (E * F % p, G * H % p, F * G % p, E * H % p)
def mul(k, P):
    R = (0, 1, 1, 0)
    while k:
        if k & 1: R = add(R, P)
        P = add(P, P); k >>= 1
    return R
def ext(x, y): return (x % p, y % p, 1, x * y % p)
def aff(P):
    zi = inv(P[2]); return (P[0] * zi % p, P[1] * zi % p)
By = 4 * inv(5) % p
x2 = (By * By - 1) * inv(d * By * By + 1) % p
Bx = pow(x2, (p + 3) // 8, p)
if (Bx * Bx - x2) % p: Bx = Bx * pow(2, (p - 1) // 4, p) % p
if Bx & 1: Bx = p - Bx
B = ext(Bx, By)
W = lambda v: ' '.join('%016x' % ((v % p >> (64 * i)) & (2**64 - 1)) for i in range(4))
def plain(P):
    x, y = aff(P); return W(x) + ' ' + W(y) + ' ' + W(x * y)
def pre(P):
    x, y = aff(P); return W(y - x) + ' ' + W(y + x) + ' ' + W(2 * d * x * y)
def blocks(first):
    out, w = [], mul(2**first, B)
    for j in range(63):
        q = w
        for k in range(8):
            out.append(pre(q)); q = add(q, w)
        w = mul(16, w)
    return out
cmd = sys.stdin.readline().strip()
if cmd == 'tables':
    for e in [plain(mul(2**254, B)), plain(mul(2**254 + 8, B))] + blocks(4): print(e)
    for e in [plain((0, 1, 1, 0)), plain(mul(2**251, B))] + blocks(0): print(e)
    q = B
    for j in range(8): print(pre(q)); q = add(q, B)
else:
    for line in sys.stdin:
        f = [int(t, 16) for t in line.split()]
        if cmd == 'double': R = add(mul(f[0], ext(f[1], f[2])), mul(f[3], B))
        else: R = mul(f[0], B)
        x, y = aff(R); print(W(x), W(y))
)PY";

using Words = std::vector<uint64_t>;

// Prints words least significant first with spaces between them, the same layout as W in the
// Python model, so results can be compared as strings. num_hex uses the opposite order, because it
// writes one number for the model to parse.
std::string words_hex(const uint64_t *w, size_t n) {
  std::string s;
  char buf[20];
  for (size_t i = 0; i < n; i++) {
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)w[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

// A 256-bit number as hex for the model (most significant first).
std::string num_hex(const uint64_t w[4]) {
  // Four words need 64 digits and a terminator, so the buffer has room to spare.
  char buf[80];
  snprintf(buf, sizeof(buf), "%016llx%016llx%016llx%016llx", (unsigned long long)w[3],
           (unsigned long long)w[2], (unsigned long long)w[1], (unsigned long long)w[0]);
  return buf;
}

// Sends the command as the first line and the cases after it, and returns one string per output
// line. Every call runs the whole script again, so the tests batch their cases into one call.
std::vector<std::string> model_lines(const std::string &cmd, const std::string &input) {
  std::stringstream out(quzlc_test::run_python(kWordModel, cmd + "\n" + input));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// p = 2^255 - 19, least significant word first: the low word is 2^64 - 19 and the top word 2^63 -
// 1.
constexpr uint64_t kWordP[4] = {0xffffffffffffffedull, ~0ull, ~0ull, 0x7fffffffffffffffull};
// The order of the base point B, also least significant word first, with 2^60 in the top word.
constexpr uint64_t kN[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0, 0x1000000000000000ull};

// Compares from the top word down, and the first difference decides. Equality returns false, so p
// itself does not count as reduced.
bool below_p(const uint64_t v[4]) {
  for (int i = 3; i >= 0; i--) {
    if (v[i] != kWordP[i]) return v[i] < kWordP[i];
  }
  return false;
}

// ---- tables ----------------------------------------------------------------

TEST(Curve25519WordTables, EveryEntryMatchesItsRuleAndCopiesAgree) {
  const auto lines = model_lines("tables", "");
  // 506 is two starting points plus 63 blocks of eight multiples. The last eight lines are B to 8B
  // for the double-scalar table.
  ASSERT_EQ(lines.size(), 506u + 506u + 8u);
  // first_line is where a table's entries begin in the model output: 0, 506 and 1012. These
  // offsets depend on the order in which the script prints the tables.
  struct Table {
    const char *name;
    const uint64_t *words, *alt;
    size_t entries, first_line;
  } tables[] = {
      {"x25519base", curve25519_x25519base_constant, curve25519_x25519base_alt_constant, 506, 0},
      {"scalarmulbase", edwards25519_scalarmulbase_constant,
       edwards25519_scalarmulbase_alt_constant, 506, 506},
      {"scalarmuldouble", edwards25519_scalarmuldouble_constant,
       edwards25519_scalarmuldouble_alt_constant, 8, 1012},
  };
  for (const Table &t : tables) {
    // An entry is twelve words, or 96 bytes. Once the two copies are known to be equal, checking
    // one of them against the model covers both.
    EXPECT_EQ(0, memcmp(t.words, t.alt, t.entries * 96)) << t.name;
    for (size_t e = 0; e < t.entries; e++) {
      // The two starting points hold x, y and xy, while block entries hold y - x, y + x and 2dxy.
      // The model prints every value reduced modulo p, so an unreduced table word fails too.
      ASSERT_EQ(words_hex(t.words + 12 * e, 12), lines[t.first_line + e])
          << t.name << " entry " << e;
    }
  }
}

// ---- edwards25519 fixed base -----------------------------------------------

TEST(Curve25519WordKernels, ScalarMulBaseEdgeScalarsAgainstModel) {
  // 0 and n must both give the neutral point, and 1 and n + 1 must both give B. The rows of 8 and
  // 9 digits sit on either side of the largest multiple in a table block, which is 8 times its
  // base; 9 has no entry of its own.
  std::vector<std::array<uint64_t, 4>> ks = {
      {0, 0, 0, 0},
      {kN[0], kN[1], kN[2], kN[3]},
      {1, 0, 0, 0},
      {kN[0] + 1, kN[1], kN[2], kN[3]},
      {~0ull, ~0ull, ~0ull, ~0ull},
      {0, 0, 0, 1ull << 60},  // 2^252: k - q n negative
      {0, 0, 0, 1ull << 63},  // 2^255
      {0, 0, 0, 1ull << 59},  // 2^251: starts from the second initial entry
      {0x8888888888888888ull, 0x8888888888888888ull, 0x8888888888888888ull, 0x0888888888888888ull},
      {0x9999999999999999ull, 0x9999999999999999ull, 0x9999999999999999ull, 0x0999999999999999ull},
  };
  std::mt19937_64 rng(47111);
  for (int i = 0; i < 6; i++) {  // clamped key-generation scalars, not reduced
    // Clears the low three bits and the top two, then sets bit 254. Draws inside braces are
    // evaluated left to right, so the seed fixes which word gets which value.
    ks.push_back({rng() & ~7ull, rng(), rng(), (rng() & 0x3fffffffffffffffull) | (1ull << 62)});
  }
  std::string input;
  for (auto &k : ks) input += num_hex(k.data()) + "\n";
  const auto want = model_lines("base", input);
  // The loop indexes want by case, so a model run that printed too few lines has to stop the test
  // here.
  ASSERT_EQ(want.size(), ks.size());
  for (size_t i = 0; i < ks.size(); i++) {
    uint64_t r1[8], r2[8];
    edwards25519_scalarmulbase_alt(r2, ks[i].data());
    EXPECT_EQ(words_hex(r2, 8), want[i]) << "k = " << num_hex(ks[i].data());
    // Both coordinates must come out fully reduced, not merely correct modulo p.
    EXPECT_TRUE(below_p(r2) && below_p(r2 + 4));
    if (word_has_mulx_adx()) {
      edwards25519_scalarmulbase(r1, ks[i].data());
      EXPECT_EQ(words_hex(r1, 8), want[i]);
    }
  }
}

TEST(Curve25519WordKernels, ScalarMulBaseMatchesPortableCode) {
  std::mt19937_64 rng(4711);
  for (int i = 0; i < 300; i++) {
    // The top bit is cleared, so both implementations receive a scalar below 2^255.
    uint64_t k[4] = {rng(), rng(), rng(), rng() & 0x7fffffffffffffffull};
    uint8_t kb[32], want[32], got[32];
    memcpy(kb, k, 32);
    // The portable function uses these bytes as the scalar just as they are. If it clamped them,
    // its result would not match a kernel given the raw k.
    ed25519_public_key_from_hashed_seed_nohw(want, kb);
    uint64_t r[8];
    edwards25519_scalarmulbase_alt(r, k);
    // The kernel returns affine x and y words while the portable function returns the 32-byte
    // encoding, so the point is encoded before the comparison.
    edwards25519_encode(got, r);
    ASSERT_EQ(to_hex(got, 32), to_hex(want, 32));
    if (word_has_mulx_adx()) {
      uint64_t r1[8];
      memcpy(r1, k, 32);  // the output may overlap the scalar
      edwards25519_scalarmulbase(r1, r1);
      ASSERT_EQ(words_hex(r1, 8), words_hex(r, 8));
    }
  }
}

// Signing's pair of fixed-base products with one shared inversion gives the
// words of two separate calls, in both forms.
TEST(Curve25519WordKernels, ScalarMulBasePairMatchesSingleCalls) {
  std::mt19937_64 rng(47113);
  const bool mulx = word_has_mulx_adx();
  for (int i = 0; i < 50; i++) {
    uint64_t k1[4] = {rng(), rng(), rng(), rng()}, k2[4] = {rng(), rng(), rng(), rng()};
    // A shared inversion works on the product of both denominators, so a zero on one side would
    // spoil both results. The neutral point is therefore tried on each side: first as k1 = 0, then
    // as k2 = n.
    if (i == 0) memset(k1, 0, sizeof(k1));  // the neutral point on one side
    if (i == 1) memcpy(k2, kN, sizeof(k2));
    uint64_t w1[8], w2[8];
    // Two single calls of the alt form give the expected words for both pair forms, which also
    // ties the MULX pair to the alt code.
    edwards25519_scalarmulbase_alt(w1, k1);
    edwards25519_scalarmulbase_alt(w2, k2);
    for (Form form : {Form::kAlt, Form::kMulx}) {
      if (form == Form::kMulx && !mulx) continue;
      uint64_t r1[8], r2[8];
      scalarmulbase_pair(r1, k1, r2, k2, form);
      ASSERT_EQ(words_hex(r1, 8), words_hex(w1, 8));
      ASSERT_EQ(words_hex(r2, 8), words_hex(w2, 8));
    }
  }
}

// ---- X25519 fixed base -----------------------------------------------------

TEST(Curve25519WordKernels, X25519BaseMatchesLadder) {
  // The ladder and the fixed-base kernel clamp the scalar themselves, so raw values are passed.
  // Entries 1 and 4 both clamp to 2^255 - 8, and entries 0 and 5 both clamp to 2^254.
  std::vector<std::array<uint64_t, 4>> ks = {
      {0, 0, 0, 0},
      {~0ull, ~0ull, ~0ull, ~0ull},
      {0x8888888888888888ull, 0x8888888888888888ull, 0x8888888888888888ull, 0x8888888888888888ull},
      {0x9999999999999999ull, 0x9999999999999999ull, 0x9999999999999999ull, 0x9999999999999999ull},
      {~0ull, ~0ull, ~0ull, 0x3fffffffffffffffull},  // bits 0 to 253 set
      {7, 0, 0, 1ull << 63},                          // differs from 0 only in clamped bits
  };
  std::mt19937_64 rng(47109);
  for (int i = 0; i < 200; i++) ks.push_back({rng(), rng(), rng(), rng()});
  // 9 is the u-coordinate of the X25519 base point, so the general ladder started from it computes
  // the same product as the fixed-base kernel.
  const uint64_t nine[4] = {9, 0, 0, 0};
  uint64_t zero_result[4];
  curve25519_x25519_alt(zero_result, ks[0].data(), nine);
  for (auto &k : ks) {
    uint64_t want[4], got[4];
    curve25519_x25519_alt(want, k.data(), nine);
    curve25519_x25519base_alt(got, k.data());
    ASSERT_EQ(words_hex(got, 4), words_hex(want, 4)) << num_hex(k.data());
    ASSERT_TRUE(below_p(got));
    if (word_has_mulx_adx()) {
      uint64_t r[4];
      // The MULX call writes over its own scalar, which checks that form for overlap as well as
      // for its value.
      memcpy(r, k.data(), 32);
      curve25519_x25519base(r, r);
      ASSERT_EQ(words_hex(r, 4), words_hex(want, 4));
    }
  }
  uint64_t r[4];
  // Index 5 is the entry {7, 0, 0, 2^63}. Inserting a case before it in the list would make this
  // check a different scalar.
  curve25519_x25519base_alt(r, ks[5].data());
  EXPECT_EQ(words_hex(r, 4), words_hex(zero_result, 4));
}

// ---- double-scalar multiplication ------------------------------------------

struct DoubleCase {
  // More than a label: when the name contains "bscalar" and point is 0 or 1, the test also demands
  // the neutral point. Renaming a case can therefore change what is checked.
  const char *name;
  std::array<uint64_t, 4> scalar;
  int point;  // index into the points below
  std::array<uint64_t, 4> bscalar;
};

TEST(Curve25519WordKernels, ScalarMulDoubleAgainstModel) {
  // Points as affine words: B, -B, a point of order 2, one of order 4, B
  // plus that point of order 4, and non-canonical forms.
  uint64_t b[8], bneg[8], t4b[8];
  const uint64_t one[4] = {1, 0, 0, 0};
  // Scalar 1 yields B itself, with x in words 0 to 3 and y in words 4 to 7.
  edwards25519_scalarmulbase_alt(b, one);
  memcpy(bneg, b, 64);
  // Only the first four words are negated. On this curve -(x, y) is (-x, y), so y stays as copied.
  bignum_neg_p25519(bneg, bneg);
  // (sqrt(-1), 0) has order 4; B + it, from the model.
  const uint64_t sqrtm1[4] = {0xc4ee1b274a0ea0b0ull, 0x2f431806ad2fe478ull, 0x2b4d00993dfbd7a7ull,
                              0x2b8324804fc1df0bull};
  {
    const uint64_t zero[4] = {0, 0, 0, 0};
    // Asks the model for 1 * (sqrt(-1), 0) + 1 * B, the sum needed for the mixed-order point.
    std::string in = num_hex(one) + " " + num_hex(sqrtm1) + " " + num_hex(zero) + " " +
                     num_hex(one) + "\n";
    const auto l = model_lines("double", in);
    ASSERT_EQ(l.size(), 1u);
    std::stringstream ss(l[0]);
    for (int i = 0; i < 8; i++) {
      std::string w;
      ss >> w;
      t4b[i] = std::stoull(w, nullptr, 16);
    }
  }
  // The cases below pick points by position, so the order matters: 0 is B, 1 is -B, 4 is B plus
  // the order-4 point, and 5 and 6 are the non-canonical forms. Add new points at the end.
  std::vector<std::array<uint64_t, 8>> points = {
      {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]},
      {bneg[0], bneg[1], bneg[2], bneg[3], bneg[4], bneg[5], bneg[6], bneg[7]},
      {0, 0, 0, 0, kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3]},                 // (0, -1), order 2
      {sqrtm1[0], sqrtm1[1], sqrtm1[2], sqrtm1[3], 0, 0, 0, 0},      // order 4
      {t4b[0], t4b[1], t4b[2], t4b[3], t4b[4], t4b[5], t4b[6], t4b[7]},
      // (0, -1) with x = 2p (at or above 2^256 - 38) and B with y + p.
      {~0ull - 37, ~0ull, ~0ull, ~0ull, kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3]},
      {b[0], b[1], b[2], b[3], 0, 0, 0, 0},
  };
  {  // B's y + p (B's y is small enough that it fits).
    // The carry runs through all four words. B's y is 4/5 mod p with top word 0x6666666666666666,
    // so the sum's top word is about 0xe666666666666666 and the last carry is zero.
    unsigned char c = _addcarry_u64(0, b[4], kWordP[0], (unsigned long long *)&points[6][4]);
    c = _addcarry_u64(c, b[5], kWordP[1], (unsigned long long *)&points[6][5]);
    c = _addcarry_u64(c, b[6], kWordP[2], (unsigned long long *)&points[6][6]);
    _addcarry_u64(c, b[7], kWordP[3], (unsigned long long *)&points[6][7]);
  }
  const std::array<uint64_t, 4> z{0, 0, 0, 0}, o{1, 0, 0, 0}, n{kN[0], kN[1], kN[2], kN[3]},
      ones{~0ull, ~0ull, ~0ull, ~0ull};
  // Shifts n left by three bits across the words. Word 2 of n is zero, so the third result word
  // receives only the bits pushed out of word 1, and the fourth receives none from below.
  const std::array<uint64_t, 4> n8{kN[0] << 3, (kN[1] << 3) | (kN[0] >> 61), kN[1] >> 61,
                                   kN[3] << 3};
  // The low word of 8n is not zero, so subtracting 1 needs no borrow.
  const std::array<uint64_t, 4> n8m1{n8[0] - 1, n8[1], n8[2], n8[3]};
  const std::array<uint64_t, 4> top63{5, 6, 7, 1ull << 63}, top63p1{5, 6, 7, (1ull << 63) + 1};
  const std::array<uint64_t, 4> s7{0x1234567890abcdefull, 0xfedcba0987654321ull,
                                   0x0f1e2d3c4b5a6978ull, 0x0123456789abcdefull};
  const std::array<uint64_t, 4> n_minus_s7{kN[0] - s7[0], 0, 0, 0};  // filled below
  // The whole curve group has order 8n, so a scalar must not be reduced modulo n for every point.
  // With n mod 4 = 1, n times point 4 leaves the order-4 part and not the neutral point, whereas
  // 8n times it is neutral. Cases with scalars n and 8n - 1 tell these apart.
  std::vector<DoubleCase> cases = {
      {"both zero", z, 0, z},
      {"only bscalar 1", z, 3, o},
      {"scalar n", n, 4, s7},
      {"scalar 8n", n8, 4, o},
      {"scalar 8n - 1", n8m1, 4, s7},
      {"scalar 2^256 - 1", ones, 0, ones},
      {"top word 2^63", top63, 4, top63},
      {"top word 2^63 + 1", top63p1, 4, top63p1},
      {"order 2 alone, odd", o, 2, z},
      {"order 2 alone, 2^256 - 1", ones, 2, s7},
      {"order 4 alone", s7, 3, z},
      {"B plus order 4", s7, 4, s7},
      {"x = 2p", s7, 5, o},
      {"y + p", s7, 6, s7},
      {"-B with scalar = bscalar", s7, 1, s7},
      {"B with scalar = n - bscalar", n_minus_s7, 0, s7},
  };
  {  // n - s7 for the last case.
    // back() relies on the "n - bscalar" case being the last one at this moment. The random cases
    // are appended only afterwards.
    std::array<uint64_t, 4> &d = cases.back().scalar;
    // The top word of s7 is 0x0123456789abcdef, below n's 0x1000000000000000, so the final borrow
    // is zero.
    unsigned char bw = _subborrow_u64(0, kN[0], s7[0], (unsigned long long *)&d[0]);
    bw = _subborrow_u64(bw, kN[1], s7[1], (unsigned long long *)&d[1]);
    bw = _subborrow_u64(bw, kN[2], s7[2], (unsigned long long *)&d[2]);
    _subborrow_u64(bw, kN[3], s7[3], (unsigned long long *)&d[3]);
    // s7 > n's top would wrap: s7 is below n here.
  }
  std::mt19937_64 rng(47112);
  for (int i = 0; i < 8; i++) {
    std::array<uint64_t, 4> s{rng(), rng(), rng(), rng()}, t{rng(), rng(), rng(), rng()};
    // Eight random cases over seven points use each point once and the first one twice.
    cases.push_back({"random", s, (int)(i % points.size()), t});
  }
  std::string input;
  for (auto &c : cases) {
    const auto &pt = points[c.point];
    input += num_hex(c.scalar.data()) + " " + num_hex(pt.data()) + " " + num_hex(pt.data() + 4) +
             " " + num_hex(c.bscalar.data()) + "\n";
  }
  const auto want = model_lines("double", input);
  ASSERT_EQ(want.size(), cases.size());
  // The neutral point in affine words: x = 0 in the first four, then y = 1.
  const std::string identity = words_hex(std::array<uint64_t, 8>{0, 0, 0, 0, 1, 0, 0, 0}.data(), 8);
  for (size_t i = 0; i < cases.size(); i++) {
    const DoubleCase &c = cases[i];
    uint64_t r[8];
    edwards25519_scalarmuldouble_alt(r, c.scalar.data(), points[c.point].data(), c.bscalar.data());
    EXPECT_EQ(words_hex(r, 8), want[i]) << c.name;
    // Here scalar * point and bscalar * B cancel, so the sum must be the neutral point. This is
    // checked without relying on the model's answer.
    if (strstr(c.name, "bscalar") != nullptr && c.point <= 1) { EXPECT_EQ(words_hex(r, 8), identity); }
    if (word_has_mulx_adx()) {
      uint64_t r1[8];
      memcpy(r1, points[c.point].data(), 64);  // the output may be the point
      // Result and point share one buffer, so the kernel must have finished with the point before
      // it stores its result.
      edwards25519_scalarmuldouble(r1, c.scalar.data(), r1, c.bscalar.data());
      EXPECT_EQ(words_hex(r1, 8), want[i]) << c.name << " (MULX form)";
    }
  }
}

// ---- decoding, encoding, negation ------------------------------------------

struct DecodeCase {
  const char *name;
  std::array<uint64_t, 4> in;
  // The exact return value expected from the decode kernels: 0 for an accepted encoding, 1 for a
  // refused one.
  uint64_t bad;
  std::array<uint64_t, 4> x;  // checked when valid
};

TEST(Curve25519WordKernels, DecodeEdgeTable) {
  // Bit 255 of the encoding carries the parity of x, leaving 255 bits for y. In words it is the
  // top bit of word 3.
  const uint64_t sign = 1ull << 63;
  uint64_t b[8];
  const uint64_t one[4] = {1, 0, 0, 0};
  edwards25519_scalarmulbase_alt(b, one);
  uint64_t bx_neg[4];
  // B's x is even, so its normal encoding has the sign bit clear. Setting that bit must decode to
  // p - x, which is odd.
  bignum_neg_p25519(bx_neg, b);
  std::vector<DecodeCase> cases = {
      {"neutral", {1, 0, 0, 0}, 0, {0, 0, 0, 0}},
      {"neutral with sign", {1, 0, 0, sign}, 1, {}},
      {"order 2", {kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3]}, 0, {0, 0, 0, 0}},
      {"order 2 with sign", {kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3] | sign}, 1, {}},
      {"y = p + 1", {kWordP[0] + 1, kWordP[1], kWordP[2], kWordP[3]}, 1, {}},
      {"base point", {b[4], b[5], b[6], b[7]}, 0, {b[0], b[1], b[2], b[3]}},
      {"base point, sign flipped", {b[4], b[5], b[6], b[7] | sign}, 0,
       {bx_neg[0], bx_neg[1], bx_neg[2], bx_neg[3]}},
      {"no square root (y = 2)", {2, 0, 0, 0}, 1, {}},
  };
  // There are 19 values from p to 2^255 - 1. The low word goes from 0x...ed to 0x...ff, so adding
  // k up to 18 does not carry.
  for (uint64_t k = 0; k < 19; k++) {  // y = p .. 2^255 - 1, both signs
    cases.push_back({"y >= p", {kWordP[0] + k, kWordP[1], kWordP[2], kWordP[3]}, 1, {}});
    cases.push_back({"y >= p with sign", {kWordP[0] + k, kWordP[1], kWordP[2], kWordP[3] | sign}, 1, {}});
  }
  for (const DecodeCase &c : cases) {
    uint8_t in[32];
    memcpy(in, c.in.data(), 32);
    uint64_t z[8], z1[8];
    const uint64_t bad = edwards25519_decode_alt(z, in);
    EXPECT_EQ(bad, c.bad) << c.name;
    // The portable decoder reports success as 1 while the kernel reports it as 0, so the two
    // verdicts are compared as booleans.
    ge_p3 h;
    EXPECT_EQ(bad == 0, ge_frombytes_vartime(h, in) == 1) << c.name;
    // y as read, also on failure.
    EXPECT_EQ(words_hex(z + 4, 4),
              words_hex(std::array<uint64_t, 4>{c.in[0], c.in[1], c.in[2], c.in[3] & ~sign}.data(),
                        4))
        << c.name;
    if (bad == 0) {
      EXPECT_EQ(words_hex(z, 4), words_hex(c.x.data(), 4)) << c.name;
      uint8_t again[32];
      // A canonical encoding is unique, so encoding the decoded point again must restore every
      // input byte, including the sign bit.
      edwards25519_encode(again, z);
      EXPECT_EQ(to_hex(again, 32), to_hex(in, 32)) << c.name;
    }
    if (word_has_mulx_adx()) {
      EXPECT_EQ(edwards25519_decode(z1, in), bad) << c.name;
      // All eight words are compared even when decoding failed, so both forms must also agree on
      // the x words they leave behind for a refused input.
      EXPECT_EQ(words_hex(z1, 8), words_hex(z, 8)) << c.name;
    }
  }
}

TEST(Curve25519WordKernels, DecodeRandomAgreesWithPortableCode) {
  std::mt19937_64 rng(47110);
  int valid = 0;
  for (int i = 0; i < 400; i++) {
    uint8_t in[32];
    // Only the low byte of each draw is used, so filling the input takes 32 draws.
    for (auto &v : in) v = (uint8_t)rng();
    if (i % 2) {  // half of them valid encodings
      uint64_t k[4] = {rng(), rng(), rng(), rng()}, pt[8];
      // The scalar needs no reduction: the fixed-base kernel accepts any 256-bit value, and its
      // result is a valid point to encode.
      edwards25519_scalarmulbase_alt(pt, k);
      edwards25519_encode(in, pt);
    }
    uint64_t z[8], z1[8];
    const uint64_t bad = edwards25519_decode_alt(z, in);
    ge_p3 h;
    ASSERT_EQ(bad == 0, ge_frombytes_vartime(h, in) == 1) << to_hex(in, 32);
    if (bad == 0) {
      valid++;
      uint8_t again[32];
      edwards25519_encode(again, z);
      ASSERT_EQ(to_hex(again, 32), to_hex(in, 32));
    }
    if (word_has_mulx_adx()) {
      ASSERT_EQ(edwards25519_decode(z1, in), bad);
      ASSERT_EQ(words_hex(z1, 8), words_hex(z, 8));
    }
  }
  // The 200 odd rounds decode by construction, so passing this bound requires random strings to
  // decode as well. About half of those should, as roughly every second y has a matching x.
  EXPECT_GT(valid, 200);
}

TEST(Curve25519WordKernels, NegP25519Table) {
  // Zero must stay zero and not become p. The input p, though not reduced, must also give zero;
  // otherwise the result is p - x, as in 1 to p - 1.
  const struct {
    std::array<uint64_t, 4> x, want;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{1, 0, 0, 0}, {kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3]}},
      {{kWordP[0] - 1, kWordP[1], kWordP[2], kWordP[3]}, {1, 0, 0, 0}},
      {{kWordP[0], kWordP[1], kWordP[2], kWordP[3]}, {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    uint64_t z[4];
    bignum_neg_p25519(z, c.x.data());
    EXPECT_EQ(words_hex(z, 4), words_hex(c.want.data(), 4));
    uint64_t in_place[4] = {c.x[0], c.x[1], c.x[2], c.x[3]};
    bignum_neg_p25519(in_place, in_place);
    EXPECT_EQ(words_hex(in_place, 4), words_hex(c.want.data(), 4));
  }
}

// ---- constant time ---------------------------------------------------------

TEST(Curve25519WordKernelsConstantTime, SecretPathsBothForms) {
  const bool mulx = word_has_mulx_adx();
  // Form 0 is alt and form 1 is MULX. Without CPU support the loop ends after form 0.
  for (int form = 0; form < (mulx ? 2 : 1); form++) {
    uint64_t k[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                     0xf555666677778888ull};
    uint64_t out4[4], out8[8];
    CONSTTIME_SECRET(k, sizeof(k));
    if (form) {
      curve25519_x25519base(out4, k);
      edwards25519_scalarmulbase(out8, k);
    } else {
      curve25519_x25519base_alt(out4, k);
      edwards25519_scalarmulbase_alt(out8, k);
    }
    // The outputs derive from the secret k, so they are declassified before use; out8 is encoded
    // next.
    CONSTTIME_DECLASSIFY(out4, sizeof(out4));
    CONSTTIME_DECLASSIFY(out8, sizeof(out8));
    // Decoding and the double multiplication run in constant time too,
    // though verification only feeds them public values.
    uint8_t enc[32];
    edwards25519_encode(enc, out8);
    uint64_t pt[8], res[8], s2[4] = {5, 6, 7, 8};
    // The encoding is marked secret again, so the decode kernel is checked as if its input were
    // private. pt is not declassified and carries that mark on into the double multiplication,
    // along with k and s2.
    CONSTTIME_SECRET(enc, sizeof(enc));
    CONSTTIME_SECRET(s2, sizeof(s2));
    uint64_t bad = form ? edwards25519_decode(pt, enc) : edwards25519_decode_alt(pt, enc);
    // EXPECT_EQ branches on bad, which comes from secret input, so it has to be declassified
    // first.
    CONSTTIME_DECLASSIFY(&bad, sizeof(bad));
    EXPECT_EQ(bad, 0u);
    if (form) {
      edwards25519_scalarmuldouble(res, k, pt, s2);
    } else {
      edwards25519_scalarmuldouble_alt(res, k, pt, s2);
    }
    // The product itself is not compared with anything; the model test covers its value, and this
    // run is only about timing.
    CONSTTIME_DECLASSIFY(res, sizeof(res));
  }
}

}  // namespace
