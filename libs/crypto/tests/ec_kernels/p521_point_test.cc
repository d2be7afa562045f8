// P-521 point kernels: exact words against the Python model of their
// formulas (the doubling, the scalar multiplication's addition with its
// infinity and equal/opposite cases, the scalar multiplication on edge,
// 576-bit and random scalars and unreduced coordinates), every form,
// aliasing; the private reductions mod n and mod p against GMP.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p521_kernels.h"
#include "oracle.h"

namespace {

using P521Words = std::vector<uint64_t>;

// CPUID leaf 7, subleaf 0 reports BMI2 in EBX bit 8 and ADX in bit 19. The mask 0x80100 is those
// two bits together, and both must be set, because the MULX kernels would fault on a CPU that
// lacks either.
bool p521pt_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}

// Turns ':'-separated field elements into words. Each element is 144 hex digits, most significant
// first, so the last 16 digits (i = 8) are the lowest word and go in first. A point of three
// elements becomes 27 little-endian words, the layout the kernels take.
P521Words p521pt_parse(const std::string &s) {
  P521Words w;
  std::stringstream ss(s);
  std::string e;
  while (std::getline(ss, e, ':')) {
    for (int i = 8; i >= 0; i--) w.push_back(std::stoull(e.substr(16 * i, 16), nullptr, 16));
  }
  return w;
}

// One line of the model's output. For "scalarmul" the point is in a and the scalar in the first
// nine words of b; for "double" b stays empty.
struct P521ModelCase {
  std::string op;
  P521Words a, b, want;
};

// The model runs once, on the first call, and its cases are kept for the life of the process, so
// both tests that use them share one Python run.
const std::vector<P521ModelCase> &p521pt_model_cases() {
  static const std::vector<P521ModelCase> cases = [] {
    const std::string prog = std::string("import runpy; runpy.run_path('") +
                             QUZLC_EC_KERNEL_MODEL_DIR +
                             "/p521_point_model.py', run_name='__main__')";
    std::stringstream out(quzlc_test::run_python(prog, ""));
    std::vector<P521ModelCase> v;
    std::string line;
    while (std::getline(out, line)) {
      std::stringstream ls(line);
      std::vector<std::string> f;
      std::string t;
      while (ls >> t) f.push_back(t);
      P521ModelCase c;
      c.op = f[0];
      c.a = p521pt_parse(f[1]);
      // Four fields are op, a, b and the result; a doubling has no second operand, so its result
      // is already the third field.
      if (f.size() == 4) {
        c.b = p521pt_parse(f[2]);
        c.want = p521pt_parse(f[3]);
      } else {
        c.want = p521pt_parse(f[2]);
      }
      v.push_back(c);
    }
    return v;
  }();
  return cases;
}

// One build of the three point kernels. The output comes first in each, and mul takes the scalar
// before the point.
struct P521PointForm {
  const char *name;
  void (*dbl)(uint64_t *, const uint64_t *);
  void (*add)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*mul)(uint64_t *, const uint64_t *, const uint64_t *);
};

// The portable form is always listed; the MULX form joins it only where the CPU can execute it.
std::vector<P521PointForm> p521pt_forms() {
  std::vector<P521PointForm> f = {
      {"alt", p521_jdouble_alt, quzlc::p521f::scalarmul_jadd_alt, p521_jscalarmul_alt}};
  if (p521pt_has_mulx_adx())
    f.push_back({"mulx", p521_jdouble, quzlc::p521f::scalarmul_jadd, p521_jscalarmul});
  else
    printf("no BMI2/ADX: the MULX P-521 point forms are not run\n");
  return f;
}

TEST(P521Point, ExactWordsAgainstModel) {
  const auto &cases = p521pt_model_cases();
  // Without a floor on the count, a model that printed nothing would let the loops below pass with
  // no work done.
  ASSERT_GE(cases.size(), 40u);
  for (const auto &f : p521pt_forms()) {
    for (size_t i = 0; i < cases.size(); i++) {
      const auto &c = cases[i];
      // The filler makes a word the kernel fails to write show up as a mismatch.
      P521Words r(27, 0xdead);
      if (c.op == "double") {
        f.dbl(r.data(), c.a.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        P521Words x = c.a;
        f.dbl(x.data(), x.data());
        EXPECT_EQ(x, c.want) << f.name << " in place, case " << i;
      } else if (c.op == "add") {
        f.add(r.data(), c.a.data(), c.b.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        P521Words x = c.a, y = c.b;
        f.add(x.data(), x.data(), y.data());
        EXPECT_EQ(x, c.want) << f.name << " out = in1, case " << i;
        // The call above overwrote x, so the first input is restored before the output goes over
        // the second.
        x = c.a;
        f.add(y.data(), x.data(), y.data());
        EXPECT_EQ(y, c.want) << f.name << " out = in2, case " << i;
      } else {
        ASSERT_EQ(c.op, "scalarmul");
        const uint64_t *k = c.b.data();  // the first element of its group
        f.mul(r.data(), k, c.a.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        P521Words pt = c.a;
        f.mul(pt.data(), k, pt.data());
        EXPECT_EQ(pt, c.want) << f.name << " res = point, case " << i;
        // The result is 27 words but a scalar is nine, so the buffer is widened before the kernel
        // writes the point over its own scalar.
        P521Words s(c.b.begin(), c.b.begin() + 9);
        s.resize(27);
        f.mul(s.data(), s.data(), c.a.data());
        EXPECT_EQ(s, c.want) << f.name << " res = scalar, case " << i;
      }
    }
  }
}

TEST(P521Point, PrivateReductionsMatchGmp) {
  mpz_t p, n, x;
  mpz_inits(p, n, x, nullptr);
  mpz_ui_pow_ui(p, 2, 521);
  mpz_sub_ui(p, p, 1);
  mpz_set_str(n,
              "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f96"
              "6b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
              16);
  std::vector<std::vector<uint64_t>> xs = {std::vector<uint64_t>(9, 0),
                                           std::vector<uint64_t>(9, ~0ull)};
  std::vector<uint64_t> w(9);
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, n);
  xs.push_back(w);  // n
  // The low word of n ends in 6409, so neither this step down nor the later step up by two carries
  // into the next word.
  w[0] -= 1;
  xs.push_back(w);  // n - 1
  w[0] += 2;
  xs.push_back(w);  // n + 1
  w.assign(9, 0);
  mpz_export(w.data(), nullptr, -1, 8, 0, 0, p);
  xs.push_back(w);  // p
  std::mt19937_64 rng(521);
  for (int i = 0; i < 100; i++) {
    for (auto &v : w) v = rng();
    // Odd cases keep 10 bits of the top word, giving values below 2^522, close to the moduli; even
    // cases span all 576 bits.
    if (i % 2) w[8] &= 0x3ff;
    xs.push_back(w);
  }
  for (const auto &a : xs) {
    // mpz_export writes nothing for zero and no leading zero words, so want must start cleared,
    // and is cleared again before the second modulus. For the input n, the expected residue is
    // nine zero words.
    uint64_t z[9], want[9] = {0};
    mpz_import(x, 9, -1, 8, 0, 0, a.data());
    mpz_mod(x, x, n);
    mpz_export(want, nullptr, -1, 8, 0, 0, x);
    quzlc::p521f::scalarmul_mod_n(z, a.data());
    EXPECT_EQ(std::vector<uint64_t>(z, z + 9), std::vector<uint64_t>(want, want + 9));
    for (auto &v : want) v = 0;
    mpz_import(x, 9, -1, 8, 0, 0, a.data());
    mpz_mod(x, x, p);
    mpz_export(want, nullptr, -1, 8, 0, 0, x);
    quzlc::p521f::scalarmul_mod_p(z, a.data());
    EXPECT_EQ(std::vector<uint64_t>(z, z + 9), std::vector<uint64_t>(want, want + 9));
  }
  mpz_clears(p, n, x, nullptr);
}

// The doubling, the addition and the scalar multiplication on secret
// inputs: no branch or address may depend on them (valgrind).
TEST(P521PointConstantTime, DoubleAddAndScalarMul) {
  const auto &cases = p521pt_model_cases();
  const P521ModelCase *pt = nullptr;
  for (const auto &c : cases) {
    // Words 18 to 26 are Z. A nonzero low word there rules out the point at infinity; the last
    // matching case wins.
    if (c.op == "scalarmul" && c.a[18] != 0) pt = &c;
  }
  ASSERT_NE(pt, nullptr);
  for (const auto &f : p521pt_forms()) {
    P521Words in = pt->a, out(27), sum(27);
    // The top word 0x1ff makes this a full 521-bit scalar.
    uint64_t k[9] = {0x0123456789abcdefull, 1, 2, 3, 4, 5, 6, 7, 0x1ff};
    CONSTTIME_SECRET(in.data(), 216);
    CONSTTIME_SECRET(k, sizeof(k));
    f.dbl(out.data(), in.data());
    // out holds the double of in, so this adds 2P and P instead of two equal points.
    f.add(sum.data(), out.data(), in.data());
    f.mul(out.data(), k, in.data());
    // Results computed from secret inputs are marked too, so they are released along with the
    // inputs before the buffers are used again.
    CONSTTIME_DECLASSIFY(sum.data(), 216);
    CONSTTIME_DECLASSIFY(out.data(), 216);
    CONSTTIME_DECLASSIFY(in.data(), 216);
    CONSTTIME_DECLASSIFY(k, sizeof(k));
  }
}

}  // namespace
