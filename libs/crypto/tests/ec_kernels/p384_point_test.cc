// P-384 point kernels: exact words against the Python model of their
// formulas (doubling, the scalar multiplication's local addition with its
// infinity and equal/opposite cases, the scalar multiplication on edge and
// random scalars), every form, aliasing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p384_kernels.h"
#include "oracle.h"

namespace {

using P384Words = std::vector<uint64_t>;

// Both EBX bits of CPUID leaf 7, 8 for BMI2 and 19 for ADX, must be set before a MULX form may be
// called.
bool p384pt_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// Each coordinate is 96 hex digits with the most significant first. Going from i = 5 to 0 reads
// digits 80 to 95 first, so the words come out least significant first; three coordinates give
// eighteen words.
P384Words p384pt_parse(const std::string &s) {
  P384Words w;
  std::stringstream ss(s);
  std::string e;
  while (std::getline(ss, e, ':')) {
    for (int i = 5; i >= 0; i--)
      w.push_back(std::stoull(e.substr(16 * i, 16), nullptr, 16));
  }
  return w;
}

// One parsed model line. b is empty for a doubling; for a scalar multiplication its first six
// words are the scalar.
struct P384ModelCase {
  std::string op;
  P384Words a, b, want;
};

const std::vector<P384ModelCase> &p384pt_model_cases() {
  // The lambda runs when the function is first called, and the vector then lives until the program
  // ends. Tests can therefore keep pointers to its elements.
  static const std::vector<P384ModelCase> cases = [] {
    std::ifstream in(std::string(QUZLC_EC_KERNEL_MODEL_DIR) +
                     "/p384_point_model.py");
    std::stringstream prog;
    prog << in.rdbuf();
    std::stringstream out(quzlc_test::run_python(prog.str(), ""));
    std::vector<P384ModelCase> v;
    std::string line;
    while (std::getline(out, line)) {
      std::stringstream ls(line);
      std::vector<std::string> f;
      std::string t;
      while (ls >> t)
        f.push_back(t);
      P384ModelCase c;
      c.op = f[0];
      c.a = p384pt_parse(f[1]);
      // The column count tells the layouts apart: four columns have a second operand, three do
      // not.
      if (f.size() == 4) {
        c.b = p384pt_parse(f[2]);
        c.want = p384pt_parse(f[3]);
      } else {
        c.want = p384pt_parse(f[2]);
      }
      v.push_back(c);
    }
    return v;
  }();
  return cases;
}

// The operations of one implementation. mul takes result, scalar, point in that order; add is the
// addition that the scalar multiplication uses internally, tested here on its own.
struct P384PointForm {
  const char *name;
  void (*dbl)(uint64_t *, const uint64_t *);
  void (*add)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*mul)(uint64_t *, const uint64_t *, const uint64_t *);
};

std::vector<P384PointForm> p384pt_forms() {
  std::vector<P384PointForm> f = {{"alt", p384_montjdouble_alt,
                                   quzlc::p384f::scalarmul_add_alt,
                                   p384_montjscalarmul_alt}};
  if (p384pt_has_mulx_adx()) {
    f.push_back({"mulx", p384_montjdouble, quzlc::p384f::scalarmul_add_x,
                 p384_montjscalarmul});
  } else {
    printf("no BMI2/ADX: the MULX P-384 point forms are not run\n");
  }
  return f;
}

TEST(P384Point, ExactWordsAgainstModel) {
  const auto &cases = p384pt_model_cases();
  // Guards against a model run that prints few or no lines, which the loop below would otherwise
  // accept.
  ASSERT_GE(cases.size(), 40u);
  for (const auto &f : p384pt_forms()) {
    for (size_t i = 0; i < cases.size(); i++) {
      const auto &c = cases[i];
      // Eighteen words are x, y and z of six each; the filler exposes words that were not written.
      P384Words r(18, 0xdead);
      if (c.op == "double") {
        f.dbl(r.data(), c.a.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        P384Words x = c.a;
        f.dbl(x.data(), x.data());
        EXPECT_EQ(x, c.want) << f.name << " in place, case " << i;
      } else if (c.op == "add") {
        f.add(r.data(), c.a.data(), c.b.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        // Each aliased call destroys one operand. y is still intact after the first, and x is
        // reloaded before the second one writes to y.
        P384Words x = c.a, y = c.b;
        f.add(x.data(), x.data(), y.data());
        EXPECT_EQ(x, c.want) << f.name << " out = in1, case " << i;
        x = c.a;
        f.add(y.data(), x.data(), y.data());
        EXPECT_EQ(y, c.want) << f.name << " out = in2, case " << i;
      } else {
        // An op name that is not known here stops the test instead of being run as something else.
        ASSERT_EQ(c.op, "scalarmul");
        const uint64_t *k = c.b.data(); // the first element of its group
        f.mul(r.data(), k, c.a.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        P384Words pt = c.a;
        f.mul(pt.data(), k, pt.data());
        EXPECT_EQ(pt, c.want) << f.name << " res = point, case " << i;
        P384Words s(c.b.begin(), c.b.begin() + 6);
        // The buffer must hold the eighteen-word result although the scalar takes just the first
        // six; resize fills the rest with zeros.
        s.resize(18);
        f.mul(s.data(), s.data(), c.a.data());
        EXPECT_EQ(s, c.want) << f.name << " res = scalar, case " << i;
      }
    }
  }
}

// Scalars 1 and n + 1 give the point itself, 2 and n + 2 its double, word
// for word.
TEST(P384Point, SmallScalarsGiveThePointAndItsDouble) {
  const auto &cases = p384pt_model_cases();
  const P384ModelCase *pt = nullptr;
  for (const auto &c : cases) {
    // Word 12 is the lowest word of z. A nonzero one means the point is not at infinity, where
    // each scalar would give the same answer and the test would show nothing.
    if (c.op == "scalarmul" && c.a[12] != 0) {
      pt = &c;
      break;
    }
  }
  ASSERT_NE(pt, nullptr);
  // The group order n, least significant word first.
  const uint64_t n[6] = {0xecec196accc52973ull,
                         0x581a0db248b0a77aull,
                         0xc7634d81f4372ddfull,
                         ~0ull,
                         ~0ull,
                         ~0ull};
  for (const auto &f : p384pt_forms()) {
    P384Words dbl(18), r(18);
    // The reference double comes from the same form as the scalar multiplication;
    // ExactWordsAgainstModel is what ties that doubling to the model.
    f.dbl(dbl.data(), pt->a.data());
    for (uint64_t small = 1; small <= 2; small++) {
      uint64_t k[6] = {small, 0, 0, 0, 0, 0};
      f.mul(r.data(), k, pt->a.data());
      EXPECT_EQ(r, small == 1 ? pt->a : dbl) << f.name << " k = " << small;
      uint64_t kn[6];
      for (int i = 0; i < 6; i++)
        kn[i] = n[i];
      // Adding 1 or 2 does not overflow the low word of n, so no carry is needed. The scalars n +
      // 1 and n + 2 check that an unreduced scalar acts as its residue.
      kn[0] += small;
      f.mul(r.data(), kn, pt->a.data());
      EXPECT_EQ(r, small == 1 ? pt->a : dbl) << f.name << " k = n + " << small;
    }
  }
}

// The doubling, the local addition and the scalar multiplication on secret
// inputs: no branch or address may depend on them (valgrind).
TEST(P384PointConstantTime, DoubleAndScalarMul) {
  const auto &cases = p384pt_model_cases();
  const P384ModelCase *pt = nullptr;
  // There is no break here, so the last matching case is used, not the first as in the test above.
  for (const auto &c : cases) {
    if (c.op == "scalarmul" && c.a[12] != 0)
      pt = &c;
  }
  ASSERT_NE(pt, nullptr);
  for (const auto &f : p384pt_forms()) {
    P384Words in = pt->a, out(18);
    // Set afresh for each form; the top word is below that of n, so the scalar is reduced.
    uint64_t k[6] = {0x0123456789abcdefull, 1, 2, 3, 4, 0x8000000000000001ull};
    CONSTTIME_SECRET(in.data(), 144);
    CONSTTIME_SECRET(k, sizeof(k));
    f.dbl(out.data(), in.data());
    P384Words sum(18);
    // Takes the doubling's result while it is still secret, so the addition of 2P and P has two
    // secret operands. It must come before the next call, which writes over out.
    f.add(sum.data(), out.data(), in.data());
    f.mul(out.data(), k, in.data());
    CONSTTIME_DECLASSIFY(sum.data(), 144);
    CONSTTIME_DECLASSIFY(out.data(), 144);
    // The inputs are cleared of their mark too, because this memory is released or used again
    // after the pass.
    CONSTTIME_DECLASSIFY(in.data(), 144);
    CONSTTIME_DECLASSIFY(k, sizeof(k));
  }
}

} // namespace
