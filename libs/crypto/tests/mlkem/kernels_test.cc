// The AVX2 kernels against the portable code: exact equality where the two
// compute the same values (forward transform, reorder, coding, reduction,
// Montgomery form, compression, sampling), equality modulo q where they pick
// other representatives (inverse transform, cache, base multiplication), on
// random and extreme inputs, plus the anchors of each operation.
#include <string.h>

#include <random>

#include "test_util.h"

namespace {

using namespace quzlc::mlkem;

constexpr int kQ = MLKEM_Q;

// The C++ remainder takes the sign of the dividend, so q is added before the second remainder.
// modq(-1) gives 3328, and -3329 gives 0.
int modq(int v) { return ((v % kQ) + kQ) % kQ; }

class Kernels : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test bodies, which call the kernels directly, from running on a
  // CPU without these instructions.
  void SetUp() override {
    if (!mlkem_test::avx2_available()) GTEST_SKIP() << "no AVX2/BMI2 here";
  }
  std::mt19937 rng{12345};
  int16_t any16() { return static_cast<int16_t>(rng()); }
  // Both ends are included. The cast to int comes before the addition, so a negative lo works.
  int16_t range(int lo, int hi) { return static_cast<int16_t>(lo + static_cast<int>(rng() % (hi - lo + 1))); }
};

// Returns a copy of a polynomial in the coefficient order the kernels use in the transform domain.
// Portable results need this before they can be compared slot by slot.
mlk_poly native(const mlk_poly &p) {
  mlk_poly r = p;
  to_native_order(r.coeffs);
  return r;
}

// Polynomials for the forward transform: random within |c| <= q - 1 and the
// extremes.
std::vector<mlk_poly> ntt_inputs(std::mt19937 &rng) {
  std::vector<mlk_poly> v;
  mlk_poly p{};
  for (int16_t fill : {static_cast<int16_t>(kQ - 1), static_cast<int16_t>(-(kQ - 1)), static_cast<int16_t>(0)}) {
    for (auto &c : p.coeffs) c = fill;
    v.push_back(p);
  }
  // Neighbours at opposite extremes, for sums and differences that equal fills don't reach.
  for (int i = 0; i < 256; i++) p.coeffs[i] = static_cast<int16_t>((i & 1) ? kQ - 1 : -(kQ - 1));
  v.push_back(p);
  for (int t = 0; t < 50; t++) {
    // The remainder lies in 0 to 6656, and subtracting 3328 centres it on zero. Without the cast
    // to int the subtraction would be unsigned and wrap.
    for (auto &c : p.coeffs) c = static_cast<int16_t>(static_cast<int>(rng() % (2 * kQ - 1)) - (kQ - 1));
    v.push_back(p);
  }
  return v;
}

TEST_F(Kernels, ForwardTransformEqualsPortableInNativeOrder) {
  for (const auto &in : ntt_inputs(rng)) {
    mlk_poly a = in, b = in;
    mlkem_ntt_avx2_asm(a.coeffs, mlkem_qdata);
    ntt_portable(b.coeffs);
    const mlk_poly nb = native(b);
    // Exact equality, not equality modulo q: both versions must pick the same representatives in
    // the forward direction.
    ASSERT_EQ(0, memcmp(a.coeffs, nb.coeffs, sizeof(a.coeffs)));
    // The output is not reduced below q, but this bound leaves it well inside 16 bits.
    for (int16_t c : a.coeffs) ASSERT_LE(std::abs(c), 16184);
  }
}

TEST_F(Kernels, TransformAnchors) {
  mlk_poly one{};
  one.coeffs[0] = 1;
  mlk_poly a = one;
  mlkem_ntt_avx2_asm(a.coeffs, mlkem_qdata);
  // The constant 1 transforms to 128 pairs (1, 0). The kernel order keeps sixteen first members
  // together and then the sixteen second members, so ones and zeros alternate in blocks of 16.
  for (int i = 0; i < 256; i++) ASSERT_EQ(a.coeffs[i], ((i / 16) % 2 == 0) ? 1 : 0) << i;
  mlkem_invntt_avx2_asm(a.coeffs, mlkem_qdata);
  // The inverse leaves a factor of 2^16, which is 2285 modulo q. The kernel returns it as 5614 =
  // 2285 + 3329 and the portable code below as -1044 = 2285 - 3329.
  EXPECT_EQ(a.coeffs[0], 5614);
  for (int i = 1; i < 256; i++) ASSERT_EQ(a.coeffs[i], 0) << i;

  mlk_poly b = one;
  ntt_portable(b.coeffs);
  for (int i = 0; i < 128; i++) ASSERT_TRUE(b.coeffs[2 * i] == 1 && b.coeffs[2 * i + 1] == 0) << i;
  invntt_portable(b.coeffs);
  EXPECT_EQ(b.coeffs[0], -1044);
  for (int i = 1; i < 256; i++) ASSERT_EQ(b.coeffs[i], 0) << i;
}

TEST_F(Kernels, InverseTransformEqualsPortableModQ) {
  std::vector<mlk_poly> inputs;
  mlk_poly p{};
  // The inverse transform has to accept any 16-bit input, so the extremes are those of the type
  // and not of q.
  for (int16_t fill : {int16_t{INT16_MIN}, int16_t{INT16_MAX}, int16_t{-1}}) {
    for (auto &c : p.coeffs) c = fill;
    inputs.push_back(p);
  }
  for (int i = 0; i < 256; i++) p.coeffs[i] = static_cast<int16_t>((i & 1) ? INT16_MIN : INT16_MAX);
  inputs.push_back(p);
  for (int t = 0; t < 50; t++) {
    for (auto &c : p.coeffs) c = any16();
    inputs.push_back(p);
  }
  for (const auto &in : inputs) {
    // The kernel reads its own order and the portable code the standard one, yet both write
    // standard order, so the outputs are compared index by index.
    mlk_poly a = native(in), b = in;
    mlkem_invntt_avx2_asm(a.coeffs, mlkem_qdata);
    invntt_portable(b.coeffs);
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(modq(a.coeffs[i]), modq(b.coeffs[i])) << i;
      // The kernel leaves the first half less reduced than the second, whereas each portable
      // coefficient stays below q in absolute value. Code that uses the kernel's result can't
      // assume the tighter bound.
      ASSERT_LE(std::abs(a.coeffs[i]), i < 128 ? 14935 : 1837) << i;
      ASSERT_LT(std::abs(b.coeffs[i]), kQ) << i;
    }
  }
}

TEST_F(Kernels, TransformRoundTripMultipliesBy2To16) {
  for (const auto &in : ntt_inputs(rng)) {
    for (bool avx : {true, false}) {
      mlk_poly a = in;
      if (avx) {
        mlkem_ntt_avx2_asm(a.coeffs, mlkem_qdata);
        mlkem_invntt_avx2_asm(a.coeffs, mlkem_qdata);
      } else {
        ntt_portable(a.coeffs);
        invntt_portable(a.coeffs);
      }
      // The extra 2^16 is deliberate: it cancels the 2^-16 that Montgomery base multiplication
      // brings in. The product fits an int, since 3328 * 65536 is about 218 million.
      for (int i = 0; i < 256; i++) ASSERT_EQ(modq(a.coeffs[i]), modq(in.coeffs[i] * 65536)) << i;
    }
  }
}

TEST_F(Kernels, ReorderAnchorsAndEquality) {
  mlk_poly p;
  // Each coefficient holds its own index, so the output spells out the permutation.
  for (int i = 0; i < 256; i++) p.coeffs[i] = static_cast<int16_t>(i);
  mlk_poly a = p;
  mlkem_nttunpack_avx2_asm(a.coeffs);
  for (int k = 0; k < 16; k++) {
    // The first sixteen slots take coefficients 0, 8, 16 up to 120, and the next sixteen their odd
    // partners 1, 9, 17 and so on. The second half repeats the pattern from 128.
    EXPECT_EQ(a.coeffs[k], 8 * k);
    EXPECT_EQ(a.coeffs[16 + k], 8 * k + 1);
    EXPECT_EQ(a.coeffs[128 + k], 128 + 8 * k);
  }
  const mlk_poly n = native(p);
  EXPECT_EQ(0, memcmp(a.coeffs, n.coeffs, sizeof(a.coeffs)));
}

TEST_F(Kernels, TwelveBitCodingEqualsPortable) {
  std::vector<std::vector<uint8_t>> inputs = {std::vector<uint8_t>(384, 0xFF), std::vector<uint8_t>(384, 0)};
  for (int t = 0; t < 50; t++) {
    std::vector<uint8_t> b(384);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    inputs.push_back(b);
  }
  for (const auto &b : inputs) {
    mlk_poly a, p;
    mlkem_nttfrombytes_avx2_asm(a.coeffs, b.data());
    frombytes_portable(p.coeffs, b.data());
    const mlk_poly np = native(p);
    ASSERT_EQ(0, memcmp(a.coeffs, np.coeffs, sizeof(a.coeffs)));
    // Decoding does not reduce: fields from q to 4095 come through as they are.
    for (int16_t c : p.coeffs) ASSERT_TRUE(c >= 0 && c <= 4095);
    uint8_t out1[384], out2[384];
    mlkem_ntttobytes_avx2_asm(out1, a.coeffs);
    tobytes_portable(out2, p.coeffs);
    // Encoding packs the same 12 bits back without reducing them, so even bytes that hold values
    // above q survive the round trip.
    ASSERT_EQ(0, memcmp(out1, b.data(), 384));
    ASSERT_EQ(0, memcmp(out2, b.data(), 384));
  }
  // FF FF FF decodes to 4095, 4095.
  mlk_poly p;
  frombytes_portable(p.coeffs, inputs[0].data());
  EXPECT_EQ(p.coeffs[0], 4095);
  EXPECT_EQ(p.coeffs[1], 4095);
}

TEST_F(Kernels, ReductionAndMontgomeryFormOverEveryInput) {
  // 256 blocks of 256 consecutive values cover every 16-bit input once, the last block running
  // from 32512 to 32767.
  for (int base = -32768; base < 32768; base += 256) {
    alignas(32) mlk_poly a, b;
    for (int i = 0; i < 256; i++) a.coeffs[i] = static_cast<int16_t>(base + i);
    b = a;
    mlkem_reduce_avx2_asm(b.coeffs);
    for (int i = 0; i < 256; i++) ASSERT_EQ(b.coeffs[i], canonical(a.coeffs[i])) << base + i;
    b = a;
    mlkem_tomont_avx2_asm(b.coeffs);
    for (int i = 0; i < 256; i++) {
      // 1353 is 2^32 modulo q. The Montgomery product divides by 2^16, so multiplying by it leaves
      // the input times 2^16.
      ASSERT_EQ(b.coeffs[i], fqmul(a.coeffs[i], 1353)) << base + i;
      ASSERT_LE(std::abs(b.coeffs[i]), 2321);
    }
  }
  // The expected values follow by adding multiples of q: -32768 + 10 * 3329 = 522, and 32767 - 9 *
  // 3329 = 2806.
  const std::pair<int16_t, int16_t> reduce_cases[] = {{-32768, 522}, {32767, 2806}, {-1, 3328}, {3329, 0},
                                                      {-3329, 0},    {1665, 1665},  {-1665, 1664}};
  for (auto [in, want] : reduce_cases) EXPECT_EQ(canonical(in), want) << in;
  const std::pair<int16_t, int16_t> mont_cases[] = {{1, -1044}, {-1, 1044}, {3329, 0}, {-32768, 988}, {32767, 56}};
  for (auto [in, want] : mont_cases) {
    alignas(32) mlk_poly a{};
    for (auto &c : a.coeffs) c = in;
    mlkem_tomont_avx2_asm(a.coeffs);
    EXPECT_EQ(a.coeffs[7], want) << in;
    EXPECT_EQ(fqmul(in, 1353), want) << in;
  }
}

TEST_F(Kernels, CacheAndBaseMultiplicationEqualPortableModQ) {
  for (int t = 0; t < 40; t++) {
    mlk_poly a[4], b[4], na[4], nb[4];
    mlk_poly_mulcache pc[4], ac[4];
    for (int n = 0; n < 4; n++) {
      for (int i = 0; i < 256; i++) {
        // The first round uses the largest 12-bit a with alternating extremes of b; later rounds
        // are random. Operand a stays within 0 to 4095, while b may be any 16-bit value.
        a[n].coeffs[i] = t == 0 ? 4095 : range(0, 4095);
        b[n].coeffs[i] = t == 0 ? ((i & 1) ? INT16_MIN : INT16_MAX) : any16();
      }
      na[n] = native(a[n]);
      nb[n] = native(b[n]);
      mulcache_portable(pc[n].coeffs, b[n].coeffs);
      mlkem_poly_mulcache_compute_avx2_asm(ac[n].coeffs, nb[n].coeffs, mlkem_qdata);
      for (int g = 0; g < 8; g++)
        for (int k = 0; k < 16; k++) {
          // Maps a slot of the kernel's cache to the portable pair: g picks the half and one of
          // four interleaved positions, k the lane. Slot 83 has g = 5 and k = 3, so h = 1, m = 1
          // and the pair is 64 + 12 + 1 = 77.
          const int h = g / 4, m = g % 4, pair = 64 * h + 4 * k + m;
          const int16_t got = ac[n].coeffs[16 * g + k];
          ASSERT_LE(std::abs(got), 2494);
          // For odd m the kernel holds the negated value, so the two caches can't be exchanged
          // even after reordering.
          ASSERT_EQ(modq(got), modq((m % 2 == 0 ? 1 : -1) * pc[n].coeffs[pair]));
        }
    }
    for (int k = 2; k <= 4; k++) {
      mlk_poly want, got;
      for (auto &c : got.coeffs) c = any16();  // previous contents are ignored
      basemul_acc_portable(want.coeffs, a, b, pc, k);
      auto *fn = k == 2 ? mlkem_polyvec_basemul_acc_montgomery_cached_k2_avx2_asm
                 : k == 3 ? mlkem_polyvec_basemul_acc_montgomery_cached_k3_avx2_asm
                          : mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm;
      // The kernel gets one pointer per operand and finds the k polynomials one after another in
      // memory, so they must lie in contiguous arrays.
      fn(got.coeffs, na[0].coeffs, nb[0].coeffs, ac[0].coeffs);
      const mlk_poly nw = native(want);
      for (int i = 0; i < 256; i++) {
        ASSERT_EQ(modq(got.coeffs[i]), modq(nw.coeffs[i])) << "k=" << k << " i=" << i;
        // The bound grows with the number of products added. At k = 4 it is 29696, still within
        // the 16-bit limit of 32767.
        ASSERT_LE(std::abs(got.coeffs[i]), 7424 * k);
      }
    }
  }
}

TEST_F(Kernels, BaseMultiplicationBoundsAtExtremeCaches) {
  // Any 16-bit b and cache, a = 4095: the K = 4 result stays within 29696.
  for (int16_t ext : {int16_t{INT16_MIN}, int16_t{INT16_MAX}}) {
    mlk_poly a[4], b[4], r;
    mlk_poly_mulcache c[4];
    for (int n = 0; n < 4; n++) {
      for (auto &x : a[n].coeffs) x = 4095;
      for (auto &x : b[n].coeffs) x = ext;
      // The cache is set on its own here, not computed from b, so the bound is tested for values a
      // real cache doesn't reach.
      for (auto &x : c[n].coeffs) x = ext;
    }
    mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm(r.coeffs, a[0].coeffs, b[0].coeffs, c[0].coeffs);
    for (int16_t x : r.coeffs) ASSERT_LE(std::abs(x), 29696);
    for (int n = 0; n < 4; n++)
      for (auto &x : a[n].coeffs) x = 0;
    // With a at zero the result must be exactly zero, so a leftover 1234 would show that the
    // kernel adds to its output instead of replacing it.
    for (auto &x : r.coeffs) x = 1234;
    mlkem_polyvec_basemul_acc_montgomery_cached_k4_avx2_asm(r.coeffs, a[0].coeffs, b[0].coeffs, c[0].coeffs);
    for (int16_t x : r.coeffs) ASSERT_EQ(x, 0);
  }
}

TEST_F(Kernels, CompressionEqualsPortableForEveryCoefficient) {
  using Fn = void (*)(uint8_t *, const int16_t *, const uint8_t *);
  const struct {
    int d;
    Fn fn;
    const uint8_t *data;
  } cases[] = {{4, mlkem_poly_compress_d4_avx2_asm, mlkem_compress_d4_data},
               {5, mlkem_poly_compress_d5_avx2_asm, mlkem_compress_d5_data},
               {10, mlkem_poly_compress_d10_avx2_asm, mlkem_compress_d10_data},
               {11, mlkem_poly_compress_d11_avx2_asm, mlkem_compress_d11_data}};
  for (const auto &c : cases) {
    for (int base = 0; base < kQ; base += 256) {
      mlk_poly p;
      // Clamped to q - 1, because compression expects reduced input. The last block starts at 3328
      // and holds that value throughout.
      for (int i = 0; i < 256; i++) p.coeffs[i] = static_cast<int16_t>(std::min(base + i, kQ - 1));
      // 256 coefficients of d bits fill 32 * d bytes, 320 for d = 10. The eight extra bytes reveal
      // a kernel that stores past the end.
      std::vector<uint8_t> a(32 * c.d + 8, 0xA5), b(32 * c.d + 8, 0xA5);
      c.fn(a.data(), p.coeffs, c.data);
      compress_portable(b.data(), p.coeffs, c.d);
      ASSERT_EQ(a, b) << "d=" << c.d << " base=" << base;  // includes the untouched tail
    }
  }
}

TEST_F(Kernels, DecompressionEqualsPortable) {
  using Fn = void (*)(int16_t *, const uint8_t *, const uint8_t *);
  const struct {
    int d;
    Fn fn;
    const uint8_t *data;
  } cases[] = {{4, mlkem_poly_decompress_d4_avx2_asm, mlkem_decompress_d4_data},
               {5, mlkem_poly_decompress_d5_avx2_asm, mlkem_decompress_d5_data},
               {10, mlkem_poly_decompress_d10_avx2_asm, mlkem_decompress_d10_data},
               {11, mlkem_poly_decompress_d11_avx2_asm, mlkem_decompress_d11_data}};
  for (const auto &c : cases) {
    for (int t = 0; t < 30; t++) {
      std::vector<uint8_t> in(32 * c.d);
      for (auto &x : in) x = t == 0 ? 0xFF : t == 1 ? 0 : static_cast<uint8_t>(rng());
      mlk_poly a, b;
      c.fn(a.coeffs, in.data(), c.data);
      decompress_portable(b.coeffs, in.data(), c.d);
      ASSERT_EQ(0, memcmp(a.coeffs, b.coeffs, sizeof(a.coeffs))) << "d=" << c.d;
      if (t == 0) {
        // Indexed by d, with zeros for sizes not tested. Each entry is q * (2^d - 1) / 2^d
        // rounded: for d = 4, 3329 * 15 / 16 = 3120.9 gives 3121.
        const int top[] = {0, 0, 0, 0, 3121, 3225, 0, 0, 0, 0, 3326, 3327};
        EXPECT_EQ(a.coeffs[0], top[c.d]);
      }
    }
  }
}

TEST_F(Kernels, RejectionSamplerEqualsPortable) {
  auto check = [&](const std::vector<uint8_t> &buf) {
    alignas(32) int16_t a[256], b[256];
    // Accepted samples are never negative, so -7 marks the entries that were not written.
    for (int i = 0; i < 256; i++) a[i] = b[i] = -7;
    const uint64_t n = mlkem_rej_uniform_avx2_asm(a, buf.data(), buf.size(), mlkem_rej_uniform_table);
    const unsigned m = rej_uniform_portable(b, 0, buf.data(), static_cast<unsigned>(buf.size()));
    EXPECT_EQ(n, m);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));  // entries past the count untouched
    return n;
  };
  EXPECT_EQ(check(std::vector<uint8_t>(504, 0xFF)), 0u);
  // 504 bytes hold 336 candidates, all zero and acceptable, so the sampler has to stop at 256.
  EXPECT_EQ(check(std::vector<uint8_t>(504, 0x00)), 256u);
  EXPECT_EQ(check(std::vector<uint8_t>(0)), 0u);
  std::vector<uint8_t> twelve(12);
  for (auto &x : twelve) x = static_cast<uint8_t>(rng() & 0x7F);
  // Twelve bytes hold eight candidates. Clearing the top bits keeps the second one of each triple
  // at 2047 or less, so at least four are accepted.
  EXPECT_LE(check(twelve), 8u);
  for (int t = 0; t < 200; t++) {
    // Both lengths are multiples of 12: 14 and 42 groups.
    std::vector<uint8_t> buf(t % 2 ? 168 : 504);
    for (auto &x : buf) x = static_cast<uint8_t>(rng());
    check(buf);
  }
}

TEST(MlkemPortable, RejectionSamplingEdges) {
  int16_t r[256];
  const uint8_t a[] = {0x00, 0x0D, 0x00};
  EXPECT_EQ(rej_uniform_portable(r, 0, a, 3), 2u);
  // The first candidate is 0x00 plus the low nibble of 0x0D shifted up, 0xD00 = 3328, the largest
  // accepted value. The second takes the remaining bits and is 0.
  EXPECT_EQ(r[0], 3328);
  EXPECT_EQ(r[1], 0);
  const uint8_t b[] = {0x01, 0x0D, 0x00};
  EXPECT_EQ(rej_uniform_portable(r, 0, b, 3), 1u);
  // 0xD01 is q itself and is rejected, so the second candidate moves into slot 0.
  EXPECT_EQ(r[0], 0);
  const uint8_t c[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(rej_uniform_portable(r, 0, c, 3), 0u);
  // At 255, a group with two acceptable candidates stores only the first.
  const uint8_t d[] = {0x05, 0x70, 0x00};  // 5 and 7
  r[255] = -1;
  EXPECT_EQ(rej_uniform_portable(r, 255, d, 3), 256u);
  EXPECT_EQ(r[255], 5);
  // The array is already full, so the count comes back without any input being read.
  EXPECT_EQ(mlk_rej_uniform(r, 256, nullptr, 0), 256u);
  // A length that is not a multiple of 12, or a non-zero offset, takes the
  // portable loop on any backend with the same result.
  std::vector<uint8_t> buf(171);
  for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i * 37);
  int16_t x[256], y[256];
  EXPECT_EQ(mlk_rej_uniform(x, 0, buf.data(), 171), rej_uniform_portable(y, 0, buf.data(), 171));
  // Compares just the accepted entries, as the rest of both arrays was never set.
  EXPECT_EQ(0, memcmp(x, y, sizeof(int16_t) * rej_uniform_portable(y, 0, buf.data(), 171)));
}

TEST(MlkemPortable, CompressionThresholdsAndDecompression) {
  // Compresses a single value by placing it in coefficient 0 and reading back the lowest d bits.
  // For d = 1 it goes through the message encoder, which applies the same rounding.
  auto comp = [](int x, int d) {
    mlk_poly p{};
    p.coeffs[0] = static_cast<int16_t>(x);
    // Large enough for the widest case, 32 * 11 bytes.
    uint8_t out[352];
    if (d == 1) {
      mlkem_poly_tomsg(out, &p);
      return out[0] & 1;
    }
    compress_portable(out, p.coeffs, d);
    unsigned v = out[0] | (out[1] << 8);
    return static_cast<int>(v & ((1u << d) - 1));
  };
  EXPECT_EQ(comp(832, 1), 0);
  EXPECT_EQ(comp(833, 1), 1);
  EXPECT_EQ(comp(2496, 1), 1);
  // 2 * 2497 / 3329 is just above 1.5 and rounds to 2, which wraps to 0 modulo 2. At 2496 it is
  // just below and gives 1.
  EXPECT_EQ(comp(2497, 1), 0);
  EXPECT_EQ(comp(3224, 4), 15);
  // The same wrap at d = 4: 16 * 3225 / 3329 is slightly over 15.5, rounds to 16 and becomes 0.
  EXPECT_EQ(comp(3225, 4), 0);
  EXPECT_EQ(comp(3276, 5), 31);
  EXPECT_EQ(comp(3277, 5), 0);
  EXPECT_EQ(comp(1, 10), 0);
  EXPECT_EQ(comp(2, 10), 1);
  EXPECT_EQ(comp(3327, 10), 1023);
  EXPECT_EQ(comp(3328, 10), 0);
  EXPECT_EQ(comp(3328, 11), 2047);
  for (int d : {4, 5, 10, 11}) {
    EXPECT_EQ(comp(0, d), 0);
    EXPECT_EQ(comp(1664, d), 1 << (d - 1));
    EXPECT_EQ(comp(1665, d), 1 << (d - 1));
    // Every input against the FIPS 203 definition, round(2^d x / q) mod 2^d.
    for (int x = 0; x < kQ; x++) {
      // Rounds in integers by adding half the divisor: numerator and denominator are doubled so
      // that this half is q itself.
      const int want = static_cast<int>(((static_cast<long>(x) << (d + 1)) + kQ) / (2 * kQ)) & ((1 << d) - 1);
      ASSERT_EQ(comp(x, d), want) << "d=" << d << " x=" << x;
    }
  }
  uint8_t four[128] = {0x08};
  mlk_poly p;
  decompress_portable(p.coeffs, four, 4);
  // The low nibble is 8, and 8 * 3329 / 16 = 1664.5 rounds up to 1665.
  EXPECT_EQ(p.coeffs[0], 1665);
}

TEST(MlkemPortable, MessageCodingAndBinomialSampling) {
  uint8_t msg[32], back[32];
  for (int i = 0; i < 32; i++) msg[i] = static_cast<uint8_t>(i * 73 + 5);
  mlk_poly p;
  mlkem_poly_frommsg(&p, msg);
  // A message bit of 1 becomes 1665, q / 2 rounded up, and a 0 stays 0. The decoder picks the
  // nearer of the two.
  for (int16_t c : p.coeffs) ASSERT_TRUE(c == 0 || c == 1665);
  mlkem_poly_tomsg(back, &p);
  EXPECT_EQ(0, memcmp(msg, back, 32));

  uint8_t buf[192] = {0};
  buf[0] = 0x03;
  mlkem_poly_cbd2(&p, buf);
  // Each coefficient uses four bits: the sum of the lower two minus the sum of the upper two. 0x03
  // gives 2 - 0, and 0x0C gives 0 - 2.
  EXPECT_EQ(p.coeffs[0], 2);
  buf[0] = 0x0C;
  mlkem_poly_cbd2(&p, buf);
  EXPECT_EQ(p.coeffs[0], -2);
  memset(buf, 0xFF, sizeof(buf));
  mlkem_poly_cbd2(&p, buf);
  // With all bits set the two sums cancel.
  for (int16_t c : p.coeffs) ASSERT_EQ(c, 0);
  memset(buf, 0, sizeof(buf));
  buf[0] = 0x07;
  cbd3_portable(p.coeffs, buf);
  // Here three bits are added and three subtracted, so 0x07 gives 3 and 0x38 gives -3.
  EXPECT_EQ(p.coeffs[0], 3);
  buf[0] = 0x38;
  cbd3_portable(p.coeffs, buf);
  EXPECT_EQ(p.coeffs[0], -3);
}

TEST(MlkemPortable, ProductOfTransformsIsRingProduct) {
  std::mt19937 rng(7);
  for (int t = 0; t < 5; t++) {
    mlk_poly a, b, r;
    mlk_poly_mulcache bc;
    for (auto &c : a.coeffs) c = static_cast<int16_t>(rng() % kQ);
    for (auto &c : b.coeffs) c = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
    long want[256] = {0};
    for (int i = 0; i < 256; i++)
      for (int j = 0; j < 256; j++) {
        const long prod = static_cast<long>(a.coeffs[i]) * b.coeffs[j];
        // Multiplication is modulo X^256 + 1, so a term of degree 256 or more wraps around with
        // its sign changed: X^255 * X contributes -1 to coefficient 0.
        if (i + j < 256) want[i + j] += prod; else want[i + j - 256] -= prod;
      }
    mlk_poly at = a, bt = b;
    ntt_portable(bt.coeffs);
    // The cache must come from the transformed b, so it is computed after ntt_portable has run on
    // bt.
    mulcache_portable(bc.coeffs, bt.coeffs);
    ntt_portable(at.coeffs);
    reduce_portable(at.coeffs);  // operand a of base multiplication is canonical
    basemul_acc_portable(r.coeffs, &at, &bt, &bc, 1);
    invntt_portable(r.coeffs);
    // No correction factor is needed: the 2^-16 from base multiplication and the 2^16 from the
    // inverse transform cancel.
    for (int i = 0; i < 256; i++) ASSERT_EQ(modq(r.coeffs[i]), modq(static_cast<int>(want[i] % kQ))) << i;
  }
}

}  // namespace
