// ML-DSA against vectors of an independent implementation (vectors/oracle.txt,
// written by make_vectors.mjs): public keys from seeds, deterministic and
// fixed-randomness signatures with and without contexts byte for byte, and
// the oracle's signatures verified here, with the right and a wrong context.
// Every case runs on the portable and on the AVX2 backend.
#include <quzlc/keccak.h>
#include <quzlc/mldsa.h>

#include "test_util.h"

using namespace mldsa_test;

namespace {

class MldsaOracle : public ::testing::TestWithParam<bool> {};

TEST_P(MldsaOracle, KeysFromSeedMatch) {
  Backend backend(GetParam());
  int keys = 0;
  for (const auto &row : read_vectors()) {
    if (row[0] != "key") continue;
    const Set &s = set_for(std::stoi(row[1]));
    const Bytes seed = from_hex(row[2]);
    Bytes pk(s.pk), sk(s.sk);
    ASSERT_EQ(1, s.keypair_internal(pk.data(), sk.data(), seed.data()));
    EXPECT_EQ(from_hex(row[3]), pk) << "ML-DSA-" << s.n << " seed " << row[2];
    Bytes digest(32);
    SHAKE256(sk.data(), sk.size(), digest.data(), digest.size());
    EXPECT_EQ(from_hex(row[4]), digest) << "ML-DSA-" << s.n << " private key of seed " << row[2];
    // The private key alone gives the same public key back.
    Bytes pk2(s.pk);
    EXPECT_EQ(1, s.pack_pk_from_sk(pk2.data(), sk.data()));
    EXPECT_EQ(pk, pk2);
    keys++;
  }
  EXPECT_EQ(9, keys);
}

TEST_P(MldsaOracle, SignaturesMatchAndVerifyBothWays) {
  Backend backend(GetParam());
  int sigs = 0;
  for (const auto &row : read_vectors()) {
    if (row[0] != "sig") continue;
    const Set &s = set_for(std::stoi(row[1]));
    const Bytes seed = from_hex(row[2]), msg = from_hex(row[3]), ctx = from_hex(row[4]);
    Bytes rnd = from_hex(row[5]);
    if (rnd.empty()) rnd.assign(32, 0);  // the deterministic variant
    const Bytes want = from_hex(row[6]), other = from_hex(row[7]);
    Bytes pk(s.pk), sk(s.sk);
    s.keypair_internal(pk.data(), sk.data(), seed.data());
    Bytes pre = {0, static_cast<uint8_t>(ctx.size())};
    pre.insert(pre.end(), ctx.begin(), ctx.end());
    Bytes sig(s.sig);
    size_t len = 0;
    ASSERT_EQ(1, s.sign_internal(sk.data(), sig.data(), &len, msg.data(), msg.size(), pre.data(), pre.size(),
                                 rnd.data()));
    EXPECT_EQ(s.sig, len);
    EXPECT_EQ(want, sig) << "ML-DSA-" << s.n << " message " << row[3] << " context " << row[4];
    EXPECT_EQ(1, s.verify(pk.data(), want.data(), want.size(), msg.data(), msg.size(), ctx.data(), ctx.size()));
    EXPECT_EQ(0, s.verify(pk.data(), want.data(), want.size(), msg.data(), msg.size(), other.data(), other.size()));
    sigs++;
  }
  EXPECT_EQ(24, sigs);
}

INSTANTIATE_TEST_SUITE_P(Backends, MldsaOracle, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Avx2" : "Portable"; });

}  // namespace
