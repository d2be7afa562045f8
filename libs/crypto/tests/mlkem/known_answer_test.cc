// Known answers from an independent implementation (gen_vectors.mjs): keys
// from seeds, encapsulation with a fixed message, decapsulation both ways, and
// the implicit-rejection secret J(z || c) of a changed ciphertext. Every case
// runs on the portable backend and, where the processor allows it, on AVX2.
#include <string.h>

#include <quzlc/keccak.h>

#include "test_util.h"

namespace {

using mlkem_test::Backend;

struct Set {
  const char *file;
  int k;
  size_t ek, dk, ct;
  void (*keypair)(uint8_t *, uint8_t *, const uint8_t *);
  int (*enc)(uint8_t *, uint8_t *, const uint8_t *, const uint8_t *);
  int (*dec)(uint8_t *, const uint8_t *, const uint8_t *);
};

const Set kSets[] = {
    {"mlkem512.txt", 2, 800, 1632, 768, mlkem512_keypair_derand, mlkem512_enc_derand, mlkem512_dec},
    {"mlkem768.txt", 3, 1184, 2400, 1088, mlkem768_keypair_derand, mlkem768_enc_derand, mlkem768_dec},
    {"mlkem1024.txt", 4, 1568, 3168, 1568, mlkem1024_keypair_derand, mlkem1024_enc_derand, mlkem1024_dec},
};

class KnownAnswer : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(KnownAnswer, MatchesIndependentImplementation) {
  const Set &set = kSets[std::get<0>(GetParam())];
  const bool portable = std::get<1>(GetParam());
  if (!portable && !mlkem_test::avx2_available()) GTEST_SKIP() << "no AVX2/BMI2 here";
  Backend backend(portable);
  const auto records = mlkem_test::read_records(set.file);
  ASSERT_GE(records.size(), 6u);
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE(std::string(set.file) + " record " + std::to_string(i));
    auto r = records[i];
    ASSERT_EQ(r["seed"].size(), 64u);
    ASSERT_EQ(r["ek"].size(), set.ek);
    ASSERT_EQ(r["dk"].size(), set.dk);
    ASSERT_EQ(r["ct"].size(), set.ct);

    std::vector<uint8_t> ek(set.ek), dk(set.dk);
    set.keypair(ek.data(), dk.data(), r["seed"].data());
    EXPECT_EQ(ek, r["ek"]);
    EXPECT_EQ(dk, r["dk"]);
    // dk ends with z and holds ek at 384k.
    EXPECT_EQ(0, memcmp(dk.data() + set.dk - 32, r["seed"].data() + 32, 32));
    EXPECT_EQ(0, memcmp(dk.data() + 384 * set.k, ek.data(), set.ek));

    std::vector<uint8_t> ct(set.ct), ss(32);
    ASSERT_EQ(0, set.enc(ct.data(), ss.data(), r["ek"].data(), r["m"].data()));
    EXPECT_EQ(ct, r["ct"]);
    EXPECT_EQ(ss, r["ss"]);

    // Decapsulation of the oracle's ciphertext under the oracle's key.
    std::vector<uint8_t> back(32);
    ASSERT_EQ(0, set.dec(back.data(), r["ct"].data(), r["dk"].data()));
    EXPECT_EQ(back, r["ss"]);

    // A changed byte: implicit rejection, equal to the oracle and to
    // J(z || c) computed here.
    std::vector<uint8_t> rej(32);
    ASSERT_EQ(0, set.dec(rej.data(), r["bad_ct"].data(), r["dk"].data()));
    EXPECT_EQ(rej, r["bad_ss"]);
    std::vector<uint8_t> zc(r["dk"].end() - 32, r["dk"].end());
    zc.insert(zc.end(), r["bad_ct"].begin(), r["bad_ct"].end());
    std::vector<uint8_t> j(32);
    SHAKE256(zc.data(), zc.size(), j.data(), j.size());
    EXPECT_EQ(rej, j);
    EXPECT_NE(rej, r["ss"]);
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, bool>> &info) {
  static const char *const names[] = {"MLKEM512", "MLKEM768", "MLKEM1024"};
  return std::string(names[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "_portable" : "_avx2");
}

INSTANTIATE_TEST_SUITE_P(Sets, KnownAnswer, ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()),
                         case_name);

}  // namespace
