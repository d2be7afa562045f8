// The scalar kernels modulo the group order (reduction of any length, both
// multiply-add forms) against Python's integers, and the word-kernel entry
// points against the portable cores on the published vectors.
#include <gtest/gtest.h>
#include <quzlc/curve25519.h>
#include <quzlc/sha.h>

#include <array>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "constant_time.h"
#include "curve25519/internal.h"
#include "oracle.h"
#include "test_util.h"
#include "vectors.h"

using namespace c25519_test;

namespace {

// Queries CPUID leaf 7, subleaf 0, where EBX bit 8 reports BMI2 (MULX) and bit 19 reports ADX.
// Both must be set before a caller may run the MULX form of a kernel.
bool scalar_has_mulx_adx() {
  unsigned a, b, c, d;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
  return ((b >> 8) & 1) && ((b >> 19) & 1);
}

using Madd = void (*)(uint64_t *, const uint64_t *, const uint64_t *, const uint64_t *);
// Pairs a kernel with a label for failure messages, so one loop can drive every form with the same
// inputs.
struct MaddForm {
  const char *name;
  Madd fn;
};
// The alt form is listed unconditionally and the MULX form only when the CPU has it. On other
// machines the test still passes with one form, so the printed note is the only sign of the
// reduced coverage.
std::vector<MaddForm> scalar_madd_forms() {
  std::vector<MaddForm> f = {{"alt", bignum_madd_n25519_alt}};
  if (scalar_has_mulx_adx()) {
    f.push_back({"mulx", bignum_madd_n25519});
  } else {
    printf("no BMI2/ADX: bignum_madd_n25519 (MULX form) not run\n");
  }
  return f;
}

// Joins words stored least significant first into one big-endian number, so {1, 2} prints 2 before
// 1. Each word keeps its 16 digits, since dropping inner zeros would change the value. Zero words
// give "0", because Python's int() rejects an empty string.
std::string scalar_words_hex(const uint64_t *w, size_t k) {
  std::string s;
  char buf[17];
  // The index is tested and then decremented, so the body sees k - 1 down to 0 and the unsigned
  // counter never enters the loop for k = 0.
  for (size_t i = k; i-- > 0;) {
    snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)w[i]);
    s += buf;
  }
  return s.empty() ? "0" : s;
}

// Each case: k words of input; Python answers x mod n for every case.
TEST(Curve25519ScalarKernels, ModN25519TableAgainstPython) {
  std::mt19937_64 rng(47107);
  // The group order n as little-endian words; the top word is 2^60, which puts n just above 2^252.
  const uint64_t n[4] = {0x5812631a5cf5d3edull, 0x14def9dea2f79cd6ull, 0,
                         0x1000000000000000ull};
  std::vector<std::vector<uint64_t>> cases;
  // Inputs of zero to three words are below 2^192 and so below n: the kernel must return them
  // unchanged, padded with zeros to four words.
  for (size_t k = 0; k <= 3; k++) {
    std::vector<uint64_t> v(k);
    for (auto &w : v) w = rng();
    cases.push_back(v);
  }
  // The values around n must reduce to n - 1, 0 and 1. The low word of n is neither zero nor all
  // ones, so changing it by one needs no borrow or carry.
  cases.push_back({n[0] - 1, n[1], n[2], n[3]});
  cases.push_back({n[0], n[1], n[2], n[3]});
  cases.push_back({n[0] + 1, n[1], n[2], n[3]});
  // 2^256 - 1 lies just under 16n, so the quotient to remove is 15, the largest that four words
  // allow.
  cases.push_back({~0ull, ~0ull, ~0ull, ~0ull});
  cases.push_back(std::vector<uint64_t>(8, ~0ull));
  // Multiples of n (by Python below) plus 0, 1, n - 1 would need n's
  // multiples in words: q n for a few q below 2^256, computed here.
  for (uint64_t q : {1ull, 15ull, 16ull, 0xffffffffffffffffull}) {
    for (int add = 0; add < 3; add++) {
      // (q * 2^192 + q) n + {0, 1, n - 1}: eight words, computed exactly.
      std::vector<uint64_t> m(8, 0);
      // The multiplier q * 2^192 + q as little-endian words. It is below 2^256 and n is below
      // 2^253, so the product fits in eight words.
      const uint64_t qs[4] = {q, 0, 0, q};
      for (int i = 0; i < 4; i++) {
        unsigned __int128 carry = 0;
        for (int j = 0; j < 4; j++) {
          // This cannot overflow 128 bits: the worst case is (2^64 - 1)^2 + 2(2^64 - 1) = 2^128 -
          // 1.
          unsigned __int128 t = (unsigned __int128)qs[i] * n[j] + m[i + j] + carry;
          m[i + j] = (uint64_t)t;
          carry = t >> 64;
        }
        // Carries the end of row i into the words above it; without this the top word of the row
        // would be lost.
        for (int j = i + 4; j < 8; j++) {
          unsigned __int128 t = (unsigned __int128)m[j] + carry;
          m[j] = (uint64_t)t;
          carry = t >> 64;
        }
      }
      uint64_t extra[4] = {0, 0, 0, 0};
      if (add == 1) extra[0] = 1;
      // Word 2 of n is zero, so extra[2] can stay as it is. Adding n - 1 to a multiple of n gives
      // the largest residue, one step before the next multiple.
      if (add == 2) extra[0] = n[0] - 1, extra[1] = n[1], extra[3] = n[3];
      unsigned __int128 carry = 0;
      for (int j = 0; j < 8; j++) {
        // extra has only four words, so the upper half of m receives nothing but the carry.
        unsigned __int128 t = (unsigned __int128)m[j] + (j < 4 ? extra[j] : 0) + carry;
        m[j] = (uint64_t)t;
        carry = t >> 64;
      }
      cases.push_back(m);
    }
  }
  // Random inputs at the four-word result size, at the eight-word product size, and at lengths on
  // either side of it up to 17 words.
  for (size_t k : {4, 5, 8, 8, 8, 9, 12, 17}) {
    std::vector<uint64_t> v(k);
    for (auto &w : v) w = rng();
    cases.push_back(v);
  }
  std::string input;
  // All cases go through a single Python process, one number a line. The answers come back in the
  // same order, so line i belongs to case i.
  for (const auto &c : cases) input += scalar_words_hex(c.data(), c.size()) + "\n";
  const std::string prog =
      "import sys\n"
      "n = 2**252 + 27742317777372353535851937790883648493\n"
      "for line in sys.stdin:\n"
      "  print('%064x' % (int(line, 16) % n))\n";
  std::stringstream out(quzlc_test::run_python(prog, input));
  for (size_t i = 0; i < cases.size(); i++) {
    std::string want;
    out >> want;
    const auto &c = cases[i];
    // Starting from all ones makes a result word that the kernel failed to write show up in the
    // comparison.
    uint64_t z[4] = {~0ull, ~0ull, ~0ull, ~0ull};
    // For k = 0 the pointer is null, so the kernel has to produce zero without reading x.
    bignum_mod_n25519(z, c.size(), c.empty() ? nullptr : c.data());
    EXPECT_EQ(scalar_words_hex(z, 4), want) << "case " << i << " k=" << c.size();
    // The result always takes four words, so a shorter vector could not hold it in place.
    if (c.size() >= 4) {  // in place: z is the first four words of x
      std::vector<uint64_t> in = c;
      bignum_mod_n25519(in.data(), in.size(), in.data());
      EXPECT_EQ(scalar_words_hex(in.data(), 4), want) << "in place, case " << i;
    }
  }
}

// Each case packs x, y and c, four words each, into one array. The operands are full 256-bit
// values, not reduced modulo n first, and the result must still be the canonical residue.
TEST(Curve25519ScalarKernels, MaddBothFormsAgainstPython) {
  std::mt19937_64 rng(47108);
  std::vector<std::array<uint64_t, 12>> cases;
  std::array<uint64_t, 12> ones;
  ones.fill(~0ull);
  // The largest operands: (2^256 - 1)^2 + 2^256 - 1 = 2^256 (2^256 - 1), which still fits in eight
  // words.
  cases.push_back(ones);
  std::array<uint64_t, 12> zeros{};
  cases.push_back(zeros);
  for (int i = 0; i < 40; i++) {
    std::array<uint64_t, 12> c;
    for (auto &w : c) w = rng();
    // Applies to eight of the forty random cases and fills the top words of x and y, which
    // stresses the upper end of the product.
    if (i % 5 == 1) c[3] = c[7] = ~0ull;  // high words full
    cases.push_back(c);
  }
  std::string input;
  for (const auto &c : cases) {
    input += scalar_words_hex(c.data(), 4) + " " + scalar_words_hex(c.data() + 4, 4) + " " +
             scalar_words_hex(c.data() + 8, 4) + "\n";
  }
  const std::string prog =
      "import sys\n"
      "n = 2**252 + 27742317777372353535851937790883648493\n"
      "for line in sys.stdin:\n"
      "  x, y, c = (int(v, 16) for v in line.split())\n"
      "  print('%064x %064x' % ((x*y + c) % n, (x*x + x) % n))\n";
  std::stringstream out(quzlc_test::run_python(prog, input));
  const auto forms = scalar_madd_forms();
  for (size_t i = 0; i < cases.size(); i++) {
    std::string want, want_same;
    out >> want >> want_same;
    const uint64_t *x = cases[i].data(), *y = x + 4, *c = x + 8;
    for (const auto &f : forms) {
      uint64_t z[4];
      f.fn(z, x, y, c);
      EXPECT_EQ(scalar_words_hex(z, 4), want) << f.name << " case " << i;
      // z coinciding with each input in turn.
      for (int which = 0; which < 3; which++) {
        // Fresh copies are needed on every pass, because the aliased call overwrites one of its
        // own inputs.
        uint64_t a[4], b[4], d[4];
        memcpy(a, x, 32), memcpy(b, y, 32), memcpy(d, c, 32);
        uint64_t *dst = which == 0 ? a : which == 1 ? b : d;
        f.fn(dst, a, b, d);
        EXPECT_EQ(scalar_words_hex(dst, 4), want) << f.name << " aliased " << which << " case " << i;
      }
      // z = x = y = c at once.
      uint64_t s[4];
      memcpy(s, x, 32);
      // With a single buffer the answer is x*x + x, the second number on the model's line. It
      // comes out right only if no input word is overwritten before its last use.
      f.fn(s, s, s, s);
      EXPECT_EQ(scalar_words_hex(s, 4), want_same) << f.name << " all aliased, case " << i;
    }
  }
}

TEST(Curve25519JovEntries, X25519Rfc7748EqualsPortable) {
  auto recs = quzlc_test::read_vectors("asymmetric/X25519/rfc7748.txt");
  // Without the exact count, an empty or shortened vector file would let the loop pass with
  // nothing checked.
  ASSERT_EQ(recs.size(), 3u);
  for (const auto &r : recs) {
    Bytes k = hex(r.get("INPUT_SCALAR")), u = hex(r.get("INPUT_U"));
    Bytes a(32), b(32);
    x25519_scalar_mult_generic_jov_bignum(a.data(), k.data(), u.data());
    x25519_scalar_mult_generic_nohw(b.data(), k.data(), u.data());
    EXPECT_EQ(to_hex(a), r.get("OUTPUT_U"));
    EXPECT_EQ(a, b);
    // The vectors are not consulted for the fixed-base entry; here the two implementations only
    // check each other on the same private key.
    x25519_public_from_private_jov_bignum(a.data(), k.data());
    x25519_public_from_private_nohw(b.data(), k.data());
    EXPECT_EQ(a, b);
  }
  // The ladder entry has no zero test: u = 0 gives 32 zero bytes.
  Bytes k(32, 0x55), zero(32, 0), out(32, 1);
  // out starts as 0x01 bytes, so the comparison with zero also proves that the call wrote its
  // result.
  x25519_scalar_mult_generic_jov_bignum(out.data(), k.data(), zero.data());
  EXPECT_EQ(out, zero);
}

// Every line of sign.input through the word-kernel cores and the portable
// ones: the same signatures, the same recomputed R, the same key checks.
TEST(Curve25519JovEntries, SignInputEqualsPortable) {
  const std::string path = quzlc_test::vectors_dir() + "/asymmetric/Ed25519/sign.input";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    while (f.size() < 4) f.push_back("");
    // The fields are secret key, public key, message and signature. Only the first 32 bytes of the
    // secret key and the first 64 of the signature field are used below.
    Bytes sk = hex(f[0]), pk = hex(f[1]), msg = hex(f[2]), sigmsg = hex(f[3]);
    uint8_t az[64];
    SHA512(sk.data(), 32, az);
    // Ed25519 clamping: clear the low three bits, clear bits 254 and 255, then set bit 254. The
    // mask has to precede the OR: a last byte of 0xff becomes 0x3f and then 0x7f.
    az[0] &= 248, az[31] &= 63, az[31] |= 64;
    uint8_t pub_j[32], pub_n[32];
    ed25519_public_key_from_hashed_seed_jov_bignum(pub_j, az);
    ed25519_public_key_from_hashed_seed_nohw(pub_n, az);
    ASSERT_EQ(0, memcmp(pub_j, pk.data() + (pk.size() == 64 ? 32 : 0), 32)) << count;
    ASSERT_EQ(0, memcmp(pub_j, pub_n, 32)) << count;
    uint8_t nonce_j[64], nonce_n[64];
    SHA512_CONTEXT ctx;
    SHA512_Init(&ctx);
    SHA512_Update(&ctx, az + 32, 32);
    SHA512_Update(&ctx, msg.data(), msg.size());
    // The deterministic nonce is SHA-512 over the upper half of az and the message. Each signer
    // gets its own copy, since the buffers are compared again after signing.
    SHA512_Final(nonce_j, &ctx);
    memcpy(nonce_n, nonce_j, 64);
    uint8_t sig_j[64], sig_n[64];
    ed25519_sign_jov_bignum(sig_j, nonce_j, az, pub_j, msg.data(), msg.size(), nullptr, 0);
    ed25519_sign_nohw(sig_n, nonce_n, az, pub_n, msg.data(), msg.size(), nullptr, 0);
    ASSERT_EQ(to_hex(sig_j, 64), to_hex(sigmsg.data(), 64)) << count;
    ASSERT_EQ(0, memcmp(sig_j, sig_n, 64)) << count;
    ASSERT_EQ(0, memcmp(nonce_j, nonce_n, 64)) << "reduced nonce, line " << count;
    // Recomputed R for the valid signature and for one with S changed.
    for (int bad = 0; bad < 2; bad++) {
      uint8_t S[32];
      memcpy(S, sig_j + 32, 32);
      // Flipping bit 2 moves S by 4, so the recomputed R moves by 4B and can no longer equal the
      // signature's R.
      if (bad) S[0] ^= 4;
      uint8_t r_j[32], r_n[32];
      // A return of 1 does not mean that the signature is valid; it is also 1 for the altered S.
      // The verdict comes from comparing the recomputed R with the signature's R, as done below.
      ASSERT_EQ(1, ed25519_verify_jov_bignum(r_j, pub_j, sig_j, S, msg.data(), msg.size(),
                                             nullptr, 0));
      ASSERT_EQ(1, ed25519_verify_nohw(r_n, pub_n, sig_j, S, msg.data(), msg.size(), nullptr,
                                       0));
      EXPECT_EQ(0, memcmp(r_j, r_n, 32)) << count;
      EXPECT_EQ(bad == 0, memcmp(r_j, sig_j, 32) == 0) << count;
    }
    EXPECT_EQ(1, ed25519_check_public_key_jov_bignum(pub_j));
    count++;
  }
  // Guards against a truncated input file, which would otherwise pass with fewer lines checked.
  EXPECT_EQ(count, 1024);
}

TEST(Curve25519JovEntries, KeyCheckAndUndecodableKey) {
  // y = p (non-canonical zero), and x = 0 with the sign bit set.
  uint8_t ypk[32], neg0[32] = {1};
  // Builds p = 2^255 - 19 in little-endian bytes: 0xed, thirty bytes of 0xff, then 0x7f.
  memset(ypk, 0xff, 32);
  ypk[0] = 0xed;
  ypk[31] = 0x7f;
  neg0[31] = 0x80;
  uint8_t ident[32] = {1};
  for (const uint8_t *k : {(const uint8_t *)ypk, (const uint8_t *)neg0}) {
    EXPECT_EQ(0, ed25519_check_public_key_jov_bignum(k));
    EXPECT_EQ(0, ed25519_check_public_key_nohw(k));
    uint8_t out[32], R[32] = {0}, S[32] = {0};
    EXPECT_EQ(0, ed25519_verify_jov_bignum(out, k, R, S, nullptr, 0, nullptr, 0));
  }
  // The neutral point, y = 1 with the sign bit clear, decodes properly and is accepted. The check
  // is therefore about decoding, and a small order alone does not make it fail.
  EXPECT_EQ(1, ed25519_check_public_key_jov_bignum(ident));
}

// No result is compared here; the kernels run only so that the constant-time check can observe
// them on marked inputs. Correct values are covered by the Python comparisons above.
TEST(Curve25519ScalarConstantTime, ReduceAndMaddKernels) {
  uint64_t w[8], x[4], y[4], c[4], z[4];
  for (int i = 0; i < 8; i++) w[i] = 0x9e3779b97f4a7c15ull * (i + 3);
  // x, y and c are derived before anything is marked, and each array is then marked on its own.
  for (int i = 0; i < 4; i++) x[i] = w[i] ^ 7, y[i] = w[i + 4] ^ 9, c[i] = w[i] + w[i + 4];
  CONSTTIME_SECRET(w, sizeof(w));
  CONSTTIME_SECRET(x, sizeof(x));
  CONSTTIME_SECRET(y, sizeof(y));
  CONSTTIME_SECRET(c, sizeof(c));
  bignum_mod_n25519(z, 8, w);
  // z is reused as the output of the next kernel, so it is declassified after each call.
  CONSTTIME_DECLASSIFY(z, sizeof(z));
  bignum_madd_n25519_alt(z, x, y, c);
  CONSTTIME_DECLASSIFY(z, sizeof(z));
  if (scalar_has_mulx_adx()) {
    bignum_madd_n25519(z, x, y, c);
    CONSTTIME_DECLASSIFY(z, sizeof(z));
  }
}

}  // namespace
