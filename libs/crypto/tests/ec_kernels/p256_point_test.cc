// P-256 point kernels: exact words against the Python model of their
// formulas (double, add with its equal and opposite branches, mixed add,
// infinity in each place), both forms, aliasing; and the table look-ups in
// both forms for every index.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "constant_time.h"
#include "ec/kernels/p256_kernels.h"
#include "oracle.h"

namespace {

bool p256pt_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b & 0x80100u) == 0x80100u;
}
// AVX2 is bit 5 of EBX in the same CPUID leaf.
bool p256pt_has_avx2() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return (b >> 5) & 1;
}

// Turns colon-separated coordinates of 64 hex digits, most significant digit first, into words
// with the least significant first. The loop runs from i = 3 down, so digits 48 to 63 become word
// 0 of the coordinate. A field that is too short makes substr or stoull throw.
std::vector<uint64_t> p256pt_parse(const std::string &s) {
  std::vector<uint64_t> w;
  std::stringstream ss(s);
  std::string e;
  while (std::getline(ss, e, ':')) {
    for (int i = 3; i >= 0; i--) w.push_back(std::stoull(e.substr(16 * i, 16), nullptr, 16));
  }
  return w;
}

// One line of model output. b is empty for a doubling, holds x and y for a mixed addition, and
// starts with the four-word scalar for a scalar multiplication.
struct P256ModelCase {
  std::string op;
  std::vector<uint64_t> a, b, want;
};

std::vector<P256ModelCase> p256pt_run_model() {
  // The script is read as text and handed to run_python, so the model directory macro must point
  // at the source folder when the tests run.
  std::ifstream in(std::string(QUZLC_EC_KERNEL_MODEL_DIR) + "/p256_point_model.py");
  std::stringstream prog;
  prog << in.rdbuf();
  std::stringstream out(quzlc_test::run_python(prog.str(), ""));
  std::vector<P256ModelCase> cases;
  std::string line;
  while (std::getline(out, line)) {
    std::stringstream ls(line);
    std::vector<std::string> f;
    std::string t;
    while (ls >> t) f.push_back(t);
    P256ModelCase c;
    c.op = f[0];
    c.a = p256pt_parse(f[1]);
    // Four columns are op, a, b, want; three are op, a, want, as for a doubling, which has one
    // operand.
    if (f.size() == 4) {
      c.b = p256pt_parse(f[2]);
      c.want = p256pt_parse(f[3]);
    } else {
      c.want = p256pt_parse(f[2]);
    }
    cases.push_back(c);
  }
  return cases;
}

// The model runs once per program.
const std::vector<P256ModelCase> &p256pt_model_cases() {
  // The function-local static is filled on the first call, and later calls get the same vector.
  // Tests that need the model therefore share a single Python run.
  static const std::vector<P256ModelCase> cases = p256pt_run_model();
  return cases;
}

// The three point operations of one implementation. Results are twelve words, x, y and z of four
// each; the second operand of add_affine has just x and y, eight words.
struct P256PointForm {
  const char *name;
  void (*dbl)(uint64_t *, const uint64_t *);
  void (*add)(uint64_t *, const uint64_t *, const uint64_t *);
  void (*add_affine)(uint64_t *, const uint64_t *, const uint64_t *);
};

std::vector<P256PointForm> p256pt_forms() {
  std::vector<P256PointForm> f = {
      {"base", quzlc::p256f::point_double_base, quzlc::p256f::point_add_base,
       quzlc::p256f::point_add_affine_base},
      {"entry", ecp_nistz256_point_double, ecp_nistz256_point_add, ecp_nistz256_point_add_affine}};
  // The forms that need BMI2 and ADX join the list after the check, so a CPU without them still
  // tests the other two.
  if (p256pt_has_mulx_adx()) {
    f.push_back({"mulx", quzlc::p256f::point_double_x, quzlc::p256f::point_add_x,
                 quzlc::p256f::point_add_affine_x});
  } else {
    printf("no BMI2/ADX: the MULX point forms are not run\n");
  }
  return f;
}

TEST(P256Point, ExactWordsAgainstModel) {
  const auto cases = p256pt_model_cases();
  // Without a lower bound, a model that printed nothing would let the loop pass with no case
  // tested.
  ASSERT_GE(cases.size(), 20u);
  for (const auto &f : p256pt_forms()) {
    for (size_t i = 0; i < cases.size(); i++) {
      const auto &c = cases[i];
      // The filler makes a word that the kernel fails to write show up as a mismatch.
      std::vector<uint64_t> r(12, 0xdead);
      if (c.op == "double") {
        f.dbl(r.data(), c.a.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        std::vector<uint64_t> x = c.a;
        f.dbl(x.data(), x.data());
        EXPECT_EQ(x, c.want) << f.name << " in place, case " << i;
      } else if (c.op == "add") {
        f.add(r.data(), c.a.data(), c.b.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        // Both operands are copied because each aliased call destroys one of them. y survives the
        // first call, x is then restored from the case, and the second call writes over y.
        std::vector<uint64_t> x = c.a, y = c.b;
        f.add(x.data(), x.data(), y.data());
        EXPECT_EQ(x, c.want) << f.name << " r = a, case " << i;
        x = c.a;
        f.add(y.data(), x.data(), y.data());
        EXPECT_EQ(y, c.want) << f.name << " r = b, case " << i;
      } else if (c.op == "scalarmul") {
        continue;  // P256ScalarMul below
      } else {
        // Any op not named above lands here and is run as a mixed addition, so a new op in the
        // model needs its own branch before this one.
        f.add_affine(r.data(), c.a.data(), c.b.data());
        ASSERT_EQ(r, c.want) << f.name << " case " << i;
        std::vector<uint64_t> x = c.a;
        // Aliasing is tried with the first operand only: b has eight words, too few to hold a
        // twelve-word result.
        f.add_affine(x.data(), x.data(), c.b.data());
        EXPECT_EQ(x, c.want) << f.name << " r = a, case " << i;
      }
    }
  }
}

// The mixed addition of a point to itself gives all zeros (not the double):
// its callers must double instead.
TEST(P256Point, MixedAdditionOfEqualPointsIsZeros) {
  const auto cases = p256pt_model_cases();
  int seen = 0;
  for (const auto &c : cases) {
    if (c.op != "add_affine") continue;
    // An expected result of zeros picks out the equal-points case; the model's lines carry no
    // other mark for it.
    if (c.want == std::vector<uint64_t>(12, 0)) {
      // Starting from ones proves that the zeros are written by the kernel and were not there
      // before.
      std::vector<uint64_t> r(12, 1);
      ecp_nistz256_point_add_affine(r.data(), c.a.data(), c.b.data());
      EXPECT_EQ(r, std::vector<uint64_t>(12, 0));
      seen++;
    }
  }
  // Exactly one model case may expect all zeros. This fails both when that case is dropped and
  // when another mixed addition with a zero result is added to the model.
  EXPECT_EQ(seen, 1);
}

TEST(P256ScalarMul, ExactWordsAgainstModelBothForms) {
  const auto cases = p256pt_model_cases();
  using M = void (*)(uint64_t *, const uint64_t *, const uint64_t *);
  // The argument order is result, scalar, point, whereas the model's line has the point in a and
  // the scalar in b. That is why b and a swap places in the calls below.
  std::vector<std::pair<const char *, M>> forms = {{"alt", p256_montjscalarmul_alt}};
  if (p256pt_has_mulx_adx()) {
    forms.push_back({"mulx", p256_montjscalarmul});
  } else {
    printf("no BMI2/ADX: p256_montjscalarmul not run\n");
  }
  // The field prime p, used to negate y, and the group order n, used to recognise the edge
  // scalars; both least significant word first.
  const uint64_t p[4] = {0xffffffffffffffffull, 0x00000000ffffffffull, 0, 0xffffffff00000001ull};
  const std::vector<uint64_t> n = {0xf3b9cac2fc632551ull, 0xbce6faada7179e84ull,
                                   0xffffffffffffffffull, 0xffffffff00000000ull};
  int seen = 0;
  for (const auto &c : cases) {
    if (c.op != "scalarmul") continue;
    seen++;
    const std::vector<uint64_t> k(c.b.begin(), c.b.begin() + 4);
    for (const auto &f : forms) {
      std::vector<uint64_t> r(12, 0xdead);
      f.second(r.data(), k.data(), c.a.data());
      ASSERT_EQ(r, c.want) << f.first << " scalar " << k[3] << ":" << k[0];
      std::vector<uint64_t> pt = c.a;  // res = point
      f.second(pt.data(), k.data(), pt.data());
      EXPECT_EQ(pt, c.want) << f.first;
      // The scalar has four words but the result twelve, so the aliased buffer is made full size
      // with the scalar at its start.
      std::vector<uint64_t> ks(12, 0);  // res = scalar
      std::copy(k.begin(), k.end(), ks.begin());
      f.second(ks.data(), ks.data(), c.a.data());
      EXPECT_EQ(ks, c.want) << f.first;
    }
    // The rules the words must follow: 0 and n give zeros, 1 and n + 1 the
    // point itself, n - 1 the point with p - y.
    std::vector<uint64_t> nm1 = n, np1 = n;
    // Neither step needs a carry or borrow into the next word, because the low word of n is
    // neither 0 nor all ones.
    nm1[0] -= 1;
    np1[0] += 1;
    // Words 8 to 11 are z. The rules below hold for a finite point; when z = 0 the result must be
    // zeros whatever the scalar is.
    if (c.a[8] | c.a[9] | c.a[10] | c.a[11]) {
      if (k == std::vector<uint64_t>{0, 0, 0, 0} || k == n) {
        EXPECT_EQ(c.want, std::vector<uint64_t>(12, 0));
      }
      if (k == std::vector<uint64_t>{1, 0, 0, 0} || k == np1) {
        // The result must equal the input in all three coordinates, not merely be the same point
        // with another z.
        EXPECT_EQ(c.want, c.a);
      }
      if (k == nm1) {
        std::vector<uint64_t> w = c.a;
        unsigned __int128 bo = 0;
        for (int i = 0; i < 4; i++) {
          // Word-by-word p - y with a borrow. When p[i] is too small the 128-bit value wraps and
          // its bit 64 is set: p[2] = 0 minus 5 gives the low word 2^64 - 5 and a borrow of 1 for
          // the next word.
          unsigned __int128 t = (unsigned __int128)p[i] - c.a[4 + i] - (uint64_t)bo;
          w[4 + i] = (uint64_t)t;
          bo = (t >> 64) & 1;
        }
        EXPECT_EQ(c.want, w);
      }
    } else {
      EXPECT_EQ(c.want, std::vector<uint64_t>(12, 0)) << "z = 0 gives zeros";
    }
  }
  // Pins the number of scalar cases, so that a change in the model cannot silently shrink this
  // test.
  EXPECT_EQ(seen, 17);
}

// Sixteen entries of twelve words (x, y, z), 1536 bytes. The heap copies made with make_unique
// keep the 64-byte alignment through C++17 aligned new.
struct alignas(64) W5Table {
  uint64_t w[16 * 12];
};
// Sixty-four affine entries of eight words (x, y), 4096 bytes.
struct alignas(64) W7Table {
  uint64_t w[64 * 8];
};

TEST(P256Select, EveryIndexBothForms) {
  std::mt19937_64 rng(47103);
  auto t5 = std::make_unique<W5Table>();
  auto t7 = std::make_unique<W7Table>();
  for (auto &x : t5->w) x = rng();
  for (auto &x : t7->w) x = rng();
  using S = void (*)(uint64_t *, const uint64_t *, int);
  std::vector<std::pair<const char *, std::pair<S, S>>> forms = {
      {"sse2", {quzlc::p256f::select_w5_sse2, quzlc::p256f::select_w7_sse2}},
      {"entry", {ecp_nistz256_select_w5, ecp_nistz256_select_w7}}};
  if (p256pt_has_avx2()) {
    forms.push_back({"avx2", {quzlc::p256f::select_w5_avx2, quzlc::p256f::select_w7_avx2}});
  } else {
    printf("no AVX2: the AVX2 look-ups are not run\n");
  }
  for (const auto &f : forms) {
    // Indexes count from 1: index 2 must return words 12 to 23. Index 0, negative ones and those
    // above 16 must give zeros, and 1 << 20 checks that high bits of the index are not ignored.
    for (int idx : {-1, 0, 1, 2, 15, 16, 17, 100, 1 << 20}) {
      uint64_t v[12];
      memset(v, 0x5a, sizeof(v));
      f.second.first(v, t5->w, idx);
      std::vector<uint64_t> want(12, 0);
      if (idx >= 1 && idx <= 16) want.assign(t5->w + 12 * (idx - 1), t5->w + 12 * idx);
      EXPECT_EQ(std::vector<uint64_t>(v, v + 12), want) << f.first << " w5 " << idx;
    }
    // The same rule for the larger table, run through the whole range 1 to 64 and two steps beyond
    // each end of it, counting 0 and -1 below.
    for (int idx = -1; idx <= 66; idx++) {
      uint64_t v[8];
      memset(v, 0x5a, sizeof(v));
      f.second.second(v, t7->w, idx);
      std::vector<uint64_t> want(8, 0);
      if (idx >= 1 && idx <= 64) want.assign(t7->w + 8 * (idx - 1), t7->w + 8 * idx);
      EXPECT_EQ(std::vector<uint64_t>(v, v + 8), want) << f.first << " w7 " << idx;
    }
  }
}

TEST(P256PointConstantTime, DoubleMixedAddAndSelect) {
  const auto cases = p256pt_model_cases();
  std::vector<uint64_t> a, b;
  for (const auto &c : cases) {
    // Takes the first mixed addition whose result has a nonzero low word of z, so the kernel runs
    // on a case that does not end at infinity.
    if (c.op == "add_affine" && c.want[8] != 0) {
      a = c.a;
      b = c.b;
      break;
    }
  }
  ASSERT_FALSE(a.empty());
  uint64_t r[12];
  CONSTTIME_SECRET(a.data(), 96);
  CONSTTIME_SECRET(b.data(), 64);
  // point_add_base is not called in this test, because its branch on equal x-coordinates depends
  // on the data; the disabled test below covers it.
  quzlc::p256f::point_double_base(r, a.data());
  CONSTTIME_DECLASSIFY(r, 96);
  quzlc::p256f::point_add_affine_base(r, a.data(), b.data());
  CONSTTIME_DECLASSIFY(r, 96);
  if (p256pt_has_mulx_adx()) {
    quzlc::p256f::point_double_x(r, a.data());
    CONSTTIME_DECLASSIFY(r, 96);
    quzlc::p256f::point_add_affine_x(r, a.data(), b.data());
    CONSTTIME_DECLASSIFY(r, 96);
  }
  {
    // The top word is below that of n, so this is a reduced scalar. The scalar and the point are
    // both secret in this call.
    uint64_t k[4] = {0x0123456789abcdefull, 0xfedcba9876543210ull, 0x1111222233334444ull,
                     0xf555666677778888ull};
    CONSTTIME_SECRET(k, sizeof(k));
    p256_montjscalarmul_alt(r, k, a.data());
    CONSTTIME_DECLASSIFY(r, 96);
    if (p256pt_has_mulx_adx()) {
      p256_montjscalarmul(r, k, a.data());
      CONSTTIME_DECLASSIFY(r, 96);
    }
  }
  auto t5 = std::make_unique<W5Table>();
  auto t7 = std::make_unique<W7Table>();
  // The table contents stay public and idx alone is secret, so a report here would point to a
  // branch or an address taken from the index.
  for (int i = 0; i < 16 * 12; i++) t5->w[i] = i * 0x9e3779b97f4a7c15ull;
  for (int i = 0; i < 64 * 8; i++) t7->w[i] = i * 0xbf58476d1ce4e5b9ull;
  int idx = 7;
  CONSTTIME_SECRET(&idx, sizeof(idx));
  quzlc::p256f::select_w5_sse2(r, t5->w, idx);
  CONSTTIME_DECLASSIFY(r, 96);
  quzlc::p256f::select_w7_sse2(r, t7->w, idx);
  // A w7 entry is eight words, so 64 bytes are declassified here against 96 for w5.
  CONSTTIME_DECLASSIFY(r, 64);
  if (p256pt_has_avx2()) {
    quzlc::p256f::select_w5_avx2(r, t5->w, idx);
    CONSTTIME_DECLASSIFY(r, 96);
    quzlc::p256f::select_w7_avx2(r, t7->w, idx);
    CONSTTIME_DECLASSIFY(r, 64);
  }
}

// The addition's one expected report: its branch on equal x-coordinates
// depends on the secret values (run with a secret point, the checker must
// flag it). Kept out of the constant-time run by name; run by hand with
//   valgrind quzlc_ec_kernel_tests --gtest_filter='*DISABLED_AddBranch*'
//     --gtest_also_run_disabled_tests
TEST(P256PointTiming, DISABLED_AddBranchOnEqualX) {
  const auto cases = p256pt_model_cases();
  for (const auto &c : cases) {
    // One addition is enough: the first add case is run with a secret and b public, then the loop
    // stops.
    if (c.op != "add") continue;
    std::vector<uint64_t> a = c.a, b = c.b;
    uint64_t r[12];
    CONSTTIME_SECRET(a.data(), 96);
    quzlc::p256f::point_add_base(r, a.data(), b.data());
    CONSTTIME_DECLASSIFY(r, 96);
    break;
  }
}

}  // namespace
