// CTR-DRBG against an independent model of SP 800-90A (ctr_drbg_model.py,
// run with Debian's python3-cryptography), with the CAVP shape (instantiate,
// reseed, two generates, the second compared) on every AES implementation the
// capability vector can choose, plus the limits and counter rules.
#include <gtest/gtest.h>
#include <quzlc/rand.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "core/cpucap.h"
#include "oracle.h"
#include "test_util.h"

using namespace kdf_test;

namespace {

std::string model_source() {
  std::ifstream in(QUZLC_KDF_RAND_TEST_DIR "/ctr_drbg_model.py");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DrbgCase {
  Bytes entropy, pers, reseed_entropy, reseed_add, add1, add2;
  size_t len;
};

std::string hex_or_dash(const Bytes &b) { return b.empty() ? "-" : hex(b); }

Bytes run(const DrbgCase &c) {
  CTR_DRBG_CTX drbg;
  EXPECT_EQ(1, CTR_DRBG_init(&drbg, c.entropy.data(), c.pers.data(), c.pers.size()));
  EXPECT_EQ(1, CTR_DRBG_reseed(&drbg, c.reseed_entropy.data(), c.reseed_add.data(), c.reseed_add.size()));
  Bytes out(c.len);
  EXPECT_EQ(1, CTR_DRBG_generate(&drbg, out.data(), c.len, c.add1.data(), c.add1.size()));
  EXPECT_EQ(1, CTR_DRBG_generate(&drbg, out.data(), c.len, c.add2.data(), c.add2.size()));
  EXPECT_EQ(3u, drbg.reseed_counter);
  return out;
}

std::vector<DrbgCase> make_cases() {
  std::vector<DrbgCase> cases;
  uint32_t x = 12345;
  auto rnd = [&x](size_t n) {
    Bytes b(n);
    for (auto &v : b) {
      x = x * 1103515245u + 12345u;
      v = static_cast<uint8_t>(x >> 16);
    }
    return b;
  };
  // CAVP shapes: personalization and additional input of 0 or 48 bytes, 64
  // bytes out; then odd lengths and several 8 KiB chunks.
  for (size_t pers : {0, 48})
    for (size_t add : {0, 48}) cases.push_back({rnd(48), rnd(pers), rnd(48), rnd(add), rnd(add), rnd(add), 64});
  for (size_t len : {1, 15, 16, 17, 1000, 8192, 8193, 65536})
    cases.push_back({rnd(48), rnd(13), rnd(48), rnd(7), rnd(31), rnd(0), len});
  return cases;
}

class CtrDrbgModel : public testing::TestWithParam<int> {};

TEST_P(CtrDrbgModel, MatchesIndependentModel) {
  static const std::vector<DrbgCase> cases = make_cases();
  static std::vector<std::string> want;
  if (want.empty()) {
    std::string input;
    for (const auto &c : cases) {
      input += hex_or_dash(c.entropy) + " " + hex_or_dash(c.pers) + " " + hex_or_dash(c.reseed_entropy) + " " +
               hex_or_dash(c.reseed_add) + " " + hex_or_dash(c.add1) + " " + hex_or_dash(c.add2) + " " +
               std::to_string(c.len) + "\n";
    }
    std::stringstream out(quzlc_test::run_python(model_source(), input));
    for (std::string line; std::getline(out, line);) want.push_back(line);
    ASSERT_EQ(cases.size(), want.size()) << "the model (python3-cryptography) gave no answer";
  }
  // Row 0: this processor; 1: without AES-NI (byte-shuffle AES); 2: portable.
  const uint32_t saved[4] = {ZIDUVUD_ia32cap_P[0], ZIDUVUD_ia32cap_P[1], ZIDUVUD_ia32cap_P[2],
                             ZIDUVUD_ia32cap_P[3]};
  if (GetParam() >= 1) ZIDUVUD_ia32cap_P[1] &= ~(1u << 25);
  if (GetParam() >= 2) ZIDUVUD_ia32cap_P[1] &= ~(1u << 9);
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(want[i], hex(run(cases[i]))) << "case " << i;
  memcpy(ZIDUVUD_ia32cap_P, saved, sizeof(saved));
}

INSTANTIATE_TEST_SUITE_P(Implementations, CtrDrbgModel, testing::Values(0, 1, 2));

TEST(CtrDrbg, LimitsAndCounters) {
  uint8_t entropy[48] = {1, 2, 3};
  uint8_t pers[49] = {};
  CTR_DRBG_CTX drbg;
  EXPECT_EQ(0, CTR_DRBG_init(&drbg, entropy, pers, 49));
  // Personalization overlapping the entropy buffer is refused.
  EXPECT_EQ(0, CTR_DRBG_init(&drbg, entropy, entropy + 10, 16));
  ASSERT_EQ(1, CTR_DRBG_init(&drbg, entropy, nullptr, 0));
  EXPECT_EQ(1u, drbg.reseed_counter);
  std::vector<uint8_t> big(65537);
  EXPECT_EQ(1, CTR_DRBG_generate(&drbg, big.data(), 65536, nullptr, 0));
  EXPECT_EQ(0, CTR_DRBG_generate(&drbg, big.data(), 65537, nullptr, 0));
  EXPECT_EQ(2u, drbg.reseed_counter);  // the refused call changed nothing
  uint8_t add[49] = {};
  EXPECT_EQ(0, CTR_DRBG_generate(&drbg, big.data(), 16, add, 49));
  EXPECT_EQ(0, CTR_DRBG_reseed(&drbg, entropy, add, 49));

  // 15 bytes: the first 15 bytes of AES(Key, V+1), V advanced by one block.
  CTR_DRBG_CTX a, b;
  ASSERT_EQ(1, CTR_DRBG_init(&a, entropy, nullptr, 0));
  b = a;
  uint8_t out15[15], out16[16];
  ASSERT_EQ(1, CTR_DRBG_generate(&a, out15, 15, nullptr, 0));
  ASSERT_EQ(1, CTR_DRBG_generate(&b, out16, 16, nullptr, 0));
  EXPECT_EQ(hex(out16, 15), hex(out15, 15));
  EXPECT_EQ(0, memcmp(a.counter, b.counter, 16));

  // The reseed interval: 2^48 generates, then refusal until reseeded.
  drbg.reseed_counter = uint64_t{1} << 48;
  EXPECT_EQ(1, CTR_DRBG_generate(&drbg, out16, 16, nullptr, 0));
  EXPECT_EQ(0, CTR_DRBG_generate(&drbg, out16, 16, nullptr, 0));
  ASSERT_EQ(1, CTR_DRBG_reseed(&drbg, entropy, nullptr, 0));
  EXPECT_EQ(1u, drbg.reseed_counter);
  EXPECT_EQ(1, CTR_DRBG_generate(&drbg, out16, 0, nullptr, 0));
  EXPECT_EQ(2u, drbg.reseed_counter);

  CTR_DRBG_CTX *heap = CTR_DRBG_new(entropy, nullptr, 0);
  ASSERT_NE(nullptr, heap);
  EXPECT_EQ(nullptr, CTR_DRBG_new(entropy, pers, 49));
  CTR_DRBG_clear(heap);
  CTR_DRBG_free(heap);
  CTR_DRBG_free(nullptr);
}

}  // namespace
