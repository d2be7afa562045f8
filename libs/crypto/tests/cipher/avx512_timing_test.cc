// Fixed-against-random timing of the AVX-512 GCM engine, the AVX-512 XTS
// kernel and the VAES/AVX2 GCM kernel (10^6 interleaved samples a class,
// Welch's |t| under 4.5). Disabled by default: cycle counts of a shared
// machine are noisy and the runs take some seconds; run them with
// --gtest_also_run_disabled_tests --gtest_filter='*Timing*'.
#include <random>

#include "cipher_test_util.h"
#include "timing.h"

using namespace cipher_test;

namespace {

constexpr size_t kTimingSamples = 1000000;
constexpr size_t kTimingKeys = 64;

constexpr size_t kTimingPool = 1024;

// Inputs of both classes from one array of the same size (class 0: a fixed
// pattern, class 1: random bytes), so that memory behaves alike for both.
std::vector<uint8_t> timing_pool(std::mt19937_64 &rng, size_t len) {
  std::vector<uint8_t> pool(2 * kTimingPool * len, 0x5a);
  for (size_t i = kTimingPool * len; i < pool.size(); i++) pool[i] = (uint8_t)rng();
  return pool;
}

void expect_no_leak(const quzlc_test::WelchResult &r, const char *what) {
  printf("%s: t = %.2f (means %.1f / %.1f cycles, %zu / %zu samples)\n", what, r.t, r.mean0, r.mean1, r.n0,
         r.n1);
  EXPECT_LT(fabs(r.t), 4.5) << what;
}

TEST(Avx512Timing, DISABLED_GcmEngineKeyAndPlaintext) {
  if (const std::string miss = quzlc_test::missing_avx512_gcm(); !miss.empty()) GTEST_SKIP() << miss;
  quzlc_test::Avx512Scope hook;
  ASSERT_TRUE(hook.ok());
  std::mt19937_64 rng(1);
  struct Keyed {
    AES_KEY aes;
    GCM_CTX ctx;
  };
  std::vector<Keyed> keys(2 * kTimingKeys);
  const uint8_t iv[12] = {1};
  for (size_t k = 0; k < keys.size(); k++) {
    uint8_t key[32];
    for (auto &b : key) b = k < kTimingKeys ? 0x42 : (uint8_t)rng();
    memset(&keys[k].ctx, 0, sizeof(GCM_CTX));
    aes_ctr_set_key(&keys[k].aes, &keys[k].ctx.key, nullptr, key, 32);
    CRYPTO_gcm128_setiv(&keys[k].ctx, &keys[k].aes, iv, sizeof(iv));
  }
  constexpr size_t kLen = 300;
  std::vector<uint8_t> in(kLen), out(kLen), pool = timing_pool(rng, kLen);
  // Both classes run on the same buffers: the secrets are copied in from
  // arrays of the same size (class 0: copies of one fixed key).
  GCM_CTX ctx;
  AES_KEY aes;
  auto prepare = [&](int cls, size_t i) {
    const Keyed &k = keys[cls * kTimingKeys + i % kTimingKeys];
    memcpy(&ctx, &k.ctx, sizeof(ctx));
    memcpy(&aes, &k.aes, sizeof(aes));
    memcpy(in.data(), pool.data() + kLen * (cls * kTimingPool + i % kTimingPool), kLen);
  };
  auto run = [&] { aes_gcm_encrypt_avx512(&aes, &ctx, &ctx.msg_partial, in.data(), kLen, out.data()); };
  expect_no_leak(quzlc_test::welch_fixed_vs_random(kTimingSamples, prepare, run), "AVX-512 GCM, 300 bytes");
}

TEST(Avx512Timing, DISABLED_XtsKernelKeyAndPlaintext) {
  if (const std::string miss = quzlc_test::missing_avx512_xts(); !miss.empty()) GTEST_SKIP() << miss;
  std::mt19937_64 rng(2);
  std::vector<AES_KEY> k1(2 * kTimingKeys), k2(2 * kTimingKeys);
  for (size_t k = 0; k < k1.size(); k++) {
    uint8_t key[64];
    for (auto &b : key) b = k < kTimingKeys ? 0x42 : (uint8_t)rng();
    aes_hw_set_encrypt_key(key, 256, &k1[k]);
    aes_hw_set_encrypt_key(key + 32, 256, &k2[k]);
  }
  constexpr size_t kLen = 600;
  std::vector<uint8_t> in(kLen), out(kLen), pool = timing_pool(rng, kLen);
  const uint8_t iv[16] = {3};
  AES_KEY key1, key2;
  auto prepare = [&](int cls, size_t i) {
    const size_t key = cls * kTimingKeys + i % kTimingKeys;
    memcpy(&key1, &k1[key], sizeof(key1));
    memcpy(&key2, &k2[key], sizeof(key2));
    memcpy(in.data(), pool.data() + kLen * (cls * kTimingPool + i % kTimingPool), kLen);
  };
  auto run = [&] { aes_hw_xts_encrypt_avx512(in.data(), out.data(), kLen - 5, &key1, &key2, iv); };
  expect_no_leak(quzlc_test::welch_fixed_vs_random(kTimingSamples, prepare, run), "AVX-512 XTS, 595 bytes");
}

TEST(Avx512Timing, DISABLED_VaesGcmKernelKeyAndPlaintext) {
  if (!has_vaes_gcm()) GTEST_SKIP() << "missing: VAES, VPCLMULQDQ or AVX2";
  std::mt19937_64 rng(3);
  std::vector<AES_KEY> aes(2 * kTimingKeys);
  std::vector<GCM_KEY> gk(2 * kTimingKeys);
  for (size_t k = 0; k < aes.size(); k++) {
    uint8_t key[32];
    for (auto &b : key) b = k < kTimingKeys ? 0x42 : (uint8_t)rng();
    aes_ctr_set_key(&aes[k], &gk[k], nullptr, key, 32);
  }
  constexpr size_t kLen = 512;
  std::vector<uint8_t> in(kLen), out(kLen), pool = timing_pool(rng, kLen);
  AES_KEY key_now;
  GCM_KEY gk_now;
  uint8_t ivec[16], xi[16];
  auto prepare = [&](int cls, size_t i) {
    const size_t key = cls * kTimingKeys + i % kTimingKeys;
    memcpy(&key_now, &aes[key], sizeof(key_now));
    memcpy(&gk_now, &gk[key], sizeof(gk_now));
    memcpy(in.data(), pool.data() + kLen * (cls * kTimingPool + i % kTimingPool), kLen);
    memset(ivec, 7, 16);
    memset(xi, 0, 16);
  };
  auto run = [&] { aes_gcm_encrypt_vaes_avx2(in.data(), out.data(), kLen, &key_now, ivec, gk_now.key_table, xi); };
  expect_no_leak(quzlc_test::welch_fixed_vs_random(kTimingSamples, prepare, run), "VAES/AVX2 GCM, 512 bytes");
}

}  // namespace
